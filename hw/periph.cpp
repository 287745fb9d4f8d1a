// The board's peripherals: their part of the board description and their
// construction (see periph.h).
#include "hw/periph.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/fpga.h"
#include "hw/i2c.h"
#include "hw/lm87.h"
#include "hw/rtc.h"

namespace {

// Nominal readings of the board's monitors.
struct Reading {
    int addr, reg, value;
};
constexpr Reading nominal[] = {
    {0x2C, 0x20, 30},   // air outlet, degrees C
    {0x2C, 0x21, 234},  // +3.3 V
    {0x2C, 0x23, 192},  // +5 V
    {0x2C, 0x24, 192},  // +12 V
    {0x2C, 0x26, 45},   // I/O processor, degrees C
    {0x2C, 0x27, 30},   // inside the unit, degrees C
    {0x2C, 0x28, 225},  // fan 1 count (3000 RPM at divisor 2)
    {0x2C, 0x47, 0x50}, // fan divisors
    {0x2E, 0x21, 234},  // +3.3 V auxiliary
    {0x2E, 0x25, 177},  // +2.5 V
    {0x2E, 0x27, 25},   // air inlet, degrees C
};

HwLm87Readings* chipFor(HwPeriphDesc* d, int addr) {
    for (int k = 0; k < d->lm87Count; k++)
        if (d->lm87[k].addr == addr) return &d->lm87[k];
    if (d->lm87Count == HW_PERIPH_LM87_MAX) return nullptr;
    HwLm87Readings* c = &d->lm87[d->lm87Count++];
    memset(c, 0, sizeof *c);
    c->addr = addr;
    return c;
}

bool setReading(HwLm87Readings* c, int reg, int value) {
    for (int k = 0; k < c->count; k++)
        if (c->reg[k] == reg) {
            c->value[k] = (UINT8)value;
            return true;
        }
    if (c->count == HW_PERIPH_READINGS_MAX) return false;
    c->reg[c->count] = (UINT8)reg;
    c->value[c->count++] = (UINT8)value;
    return true;
}

// "rXX": register 0xXX, or -1.
int readingKey(const std::string& k) {
    if (k.size() != 3 || k[0] != 'r' || !isxdigit((unsigned char)k[1]) || !isxdigit((unsigned char)k[2])) return -1;
    return (int)strtol(k.c_str() + 1, nullptr, 16);
}

const char* const boardKeys[] = {"memory_board.dimm_mib", "memory_board.dimm_width", "memory_board.dimm_banks",
                                 "memory_board.dimm_ecc", "memory_board.core_reset", "memory_board.stuck_at",
                                 "memory_board.stuck_bit", "memory_board.stuck_value", "fpga.show_leds"};

// The stuck data bit: stuck_at names the word, stuck_bit the bit; neither
// goes without the other.
bool stuckBit(TomlReader& r, HwIopConfig* mb) {
    const TomlValue* at = r.doc.find("memory_board.stuck_at");
    const TomlValue* bit = r.doc.find("memory_board.stuck_bit");
    const TomlValue* value = r.doc.find("memory_board.stuck_value");
    if (!at) {
        if (bit || value)
            return r.fail(bit ? bit : value, "a stuck data bit needs memory_board.stuck_at, the word's offset");
        return true;
    }
    if (!r.num("memory_board.stuck_at", 0, 0xFFFFFFFFLL, &mb->stuckAt)) return false;
    if (mb->stuckAt % 4) return r.fail(at, "memory_board.stuck_at must be a multiple of 4");
    if (mb->stuckAt >= (UINT32)mb->dimmMiB << 20) {
        char what[96];
        snprintf(what, sizeof what, "memory_board.stuck_at 0x%x lies beyond the DIMM's %d MiB", mb->stuckAt,
                 mb->dimmMiB);
        return r.fail(at, what);
    }
    if (!bit) return r.fail(at, "a stuck data bit needs memory_board.stuck_bit, 0 to 31");
    if (!r.num("memory_board.stuck_bit", 0, 31, &mb->stuckBit) ||
        !r.num("memory_board.stuck_value", 0, 1, &mb->stuckValue))
        return false;
    mb->stuck = 1;
    return true;
}

}  // namespace

bool hwPeriphKnownKey(const std::string& key) {
    for (const char* k : boardKeys)
        if (key == k) return true;
    if (key.rfind("lm87.", 0) != 0) return false;
    size_t dot = key.find('.', 5);
    if (dot == std::string::npos) return false;
    std::string rest = key.substr(dot + 1);
    return rest == "address" || readingKey(rest) >= 0;
}

bool hwPeriphParse(const TomlDoc& doc, const std::string& name, HwPeriphDesc* d, std::string& err) {
    TomlReader r{doc, name, err};
    HwIopConfig& mb = d->memoryBoard;
    if (!r.num("memory_board.dimm_mib", 64, 512, &mb.dimmMiB) ||
        !r.num("memory_board.dimm_width", 8, 16, &mb.dimmWidth) ||
        !r.num("memory_board.dimm_banks", 1, 2, &mb.dimmBanks) || !r.flag("memory_board.dimm_ecc", &mb.dimmEcc) ||
        !r.flag("memory_board.core_reset", &mb.coreReset) || !r.flag("fpga.show_leds", &d->showLeds))
        return false;
    if (hwIopDimmGeometry(mb.dimmMiB, mb.dimmWidth, mb.dimmBanks, nullptr, nullptr) != OK) {
        const TomlValue* v = doc.find("memory_board.dimm_mib");
        return r.fail(v ? v : doc.find("memory_board.dimm_width"),
                    "no supported DIMM of " + std::to_string(mb.dimmMiB) + " MiB with " +
                        std::to_string(mb.dimmWidth) + "-bit devices in " + std::to_string(mb.dimmBanks) +
                        " bank(s)");
    }
    if (!stuckBit(r, &mb)) return false;
    int n = doc.count("lm87");
    for (int k = 0; k < n; k++) {
        std::string p = "lm87." + std::to_string(k) + ".";
        const TomlValue* at = doc.find(p + "address");
        if (!at || at->kind != TomlValue::INTEGER || at->num < 1 || at->num > 127)
            return r.fail(at, "every [[lm87]] entry needs address = an I2C address from 1 to 127");
        HwLm87Readings* c = chipFor(d, (int)at->num);
        if (!c) return r.fail(at, "too many monitors");
        for (const auto& e : doc.entries) {
            if (e.first.rfind(p, 0) != 0) continue;
            int reg = readingKey(e.first.substr(p.size()));
            if (reg < 0) continue;
            if (e.second.kind != TomlValue::INTEGER || e.second.num < 0 || e.second.num > 255)
                return r.fail(&e.second, e.first + " must be a byte (0 to 255)");
            if (!setReading(c, reg, (int)e.second.num)) return r.fail(&e.second, "too many readings");
        }
    }
    return true;
}

extern "C" {

void hwPeriphDefaults(HwPeriphDesc* d) {
    memset(d, 0, sizeof *d);
    d->memoryBoard = {256, 8, 2, 1, 1, 0, 0, 0, 0};
    for (const Reading& r : nominal) setReading(chipFor(d, r.addr), r.reg, r.value);
}

STATUS hwPeriphInit(const HwPeriphDesc* d, const char* stateDir) {
    if (hwI2cInit() != OK || hwRtcInit(stateDir) != OK) return ERROR;
    for (int k = 0; k < d->lm87Count; k++) {
        const HwLm87Readings& c = d->lm87[k];
        UINT8 reg[256] = {}, set[256] = {};
        for (int j = 0; j < c.count; j++) {
            reg[c.reg[j]] = c.value[j];
            set[c.reg[j]] = 1;
        }
        if (hwLm87Attach(c.addr, reg, set) != OK) return ERROR;
    }
    if (hwFpgaInit(d->showLeds) != OK) return ERROR;
    return hwIopRegister(&d->memoryBoard);
}

}  // extern "C"
