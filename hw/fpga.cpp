// Model of the general-purpose I/O pins and the FPGA they configure, with
// the FPGA's LED and NMI status registers (see fpga.h).
#include "hw/fpga.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/nmi.h"

namespace {

constexpr int READY_AFTER_READS = 2;  // input reads after the program line rises before ready shows
constexpr int LED_LOG_MAX = 4096;

// After power-on the FPGA clears itself and waits for data, as after a pulse.
enum State { CLEARING, INITIALISING, LOADING, DONE };

struct Fpga {
    std::mutex m;
    bool claimed = false;
    bool showLeds = false;
    // GPIO
    UINT32 out = 0, tcr = 0, odr = 0, other[16] = {};
    bool progLow = false, clkHigh = false;
    // configuration
    State state = LOADING;
    int initReads = 0;
    bool neverReady = false;
    int bits = 0;
    std::vector<UINT8> data;
    // registers on the bank
    UINT32 bankBase = 0, bankSize = 0;
    UINT32 leds = 0;
    std::deque<UINT32> ledLog;
};

Fpga& F = *new Fpga;

bool progDrivenLow() {
    bool driven = ((F.tcr | F.odr) & HW_GPIO_PROG) != 0;
    return driven && !(F.out & HW_GPIO_PROG);
}

bool pinLevel(UINT32 bit) {
    // An undriven pin is pulled high.
    return !(F.tcr & bit) || (F.out & bit);
}

void pinsChangedLocked() {
    bool low = progDrivenLow();
    if (low && !F.progLow) {
        F.state = CLEARING;
        F.bits = 0;
        F.data.clear();
        F.leds = 0;
    } else if (!low && F.progLow) {
        F.state = INITIALISING;
        F.initReads = 0;
    }
    F.progLow = low;
    bool clk = (F.tcr & HW_GPIO_CCLK) && (F.out & HW_GPIO_CCLK);
    if (clk && !F.clkHigh && F.state == LOADING) {
        int bit = pinLevel(HW_GPIO_DIN) ? 1 : 0;
        if ((size_t)(F.bits / 8) >= F.data.size()) F.data.push_back(0);
        F.data[(size_t)(F.bits / 8)] |= (UINT8)(bit << (F.bits % 8));
        if (++F.bits == HW_FPGA_CONFIG_BITS) F.state = DONE;
    }
    F.clkHigh = clk;
}

UINT32 readyLocked() {
    if (F.state == INITIALISING && !F.neverReady && ++F.initReads >= READY_AFTER_READS) F.state = LOADING;
    return F.state == LOADING || F.state == DONE ? HW_GPIO_READY : 0;
}

UINT32 gpioRead(void*, UINT32 off, int width) {
    if (width != 4 || (off & 3)) {
        hwUnimp("gpio", "%d-byte access at offset 0x%02x", width, off);
        return 0xFFFFFFFFu;
    }
    std::lock_guard<std::mutex> lk(F.m);
    switch (off) {
        case 0x00: return F.out;
        case 0x04: return F.tcr;
        case 0x18: return F.odr;
        case 0x1C: return readyLocked() | (F.out & F.tcr & ~HW_GPIO_READY);
    }
    return F.other[off / 4];
}

void gpioWrite(void*, UINT32 off, UINT32 v, int width) {
    if (width != 4 || (off & 3)) {
        hwUnimp("gpio", "%d-byte access at offset 0x%02x", width, off);
        return;
    }
    std::lock_guard<std::mutex> lk(F.m);
    switch (off) {
        case 0x00: F.out = v; break;
        case 0x04: F.tcr = v; break;
        case 0x18: F.odr = v; break;
        case 0x1C: return;  // input: read only
        default:
            hwUnimp("gpio", "register 0x%02x (stored only)", off);
            F.other[off / 4] = v;
            return;
    }
    pinsChangedLocked();
}

// A 32-bit register reached with any width (the bus is big-endian).
UINT32 laneRead(UINT32 reg, UINT32 off, int width) {
    int shift = 8 * (4 - (int)(off & 3) - width);
    return width == 4 ? reg : (reg >> shift) & ((1u << (8 * width)) - 1);
}

UINT32 laneWrite(UINT32 reg, UINT32 off, UINT32 v, int width) {
    if (width == 4) return v;
    int shift = 8 * (4 - (int)(off & 3) - width);
    UINT32 mask = ((1u << (8 * width)) - 1) << shift;
    return (reg & ~mask) | ((v << shift) & mask);
}

void showLedsLocked() {
    char pattern[10];
    for (int k = 0; k < 9; k++) pattern[k] = (F.leds & (0x100u >> k)) ? '*' : '.';
    pattern[9] = 0;
    hwReport("LEDs %s (0x%03x)\n", pattern, F.leds);
}

UINT32 regRead(void*, UINT32 off, int width) {
    std::lock_guard<std::mutex> lk(F.m);
    if (F.state != DONE) return 0xFFFFFFFFu;
    if ((off & ~3u) == HW_FPGA_NMI_OFFSET) return laneRead(hwNmiLatched() ? 1u : 0u, off, width);
    if ((off & ~3u) == HW_FPGA_LED_OFFSET) {
        hwUnimp("fpga", "reading the LED register (it is write only)");
        return 0xFFFFFFFFu;
    }
    hwUnimp("fpga", "register 0x%05x", off);
    return 0xFFFFFFFFu;
}

void regWrite(void*, UINT32 off, UINT32 v, int width) {
    std::lock_guard<std::mutex> lk(F.m);
    if (F.state != DONE) {
        hwUnimp("fpga", "a write before the FPGA is configured (dropped)");
        return;
    }
    if ((off & ~3u) == HW_FPGA_LED_OFFSET) {
        UINT32 old = F.leds;
        F.leds = laneWrite(F.leds, off, v, width) & 0x1FF;
        if ((int)F.ledLog.size() >= LED_LOG_MAX) F.ledLog.pop_front();
        F.ledLog.push_back(F.leds);
        if (F.showLeds && F.leds != old) showLedsLocked();
    } else if ((off & ~3u) == HW_FPGA_NMI_OFFSET) {
        if (laneWrite(0, off, v, width) & 1) hwNmiClear();
    } else {
        hwUnimp("fpga", "register 0x%05x", off);
    }
}

// The FPGA answers on bank 2 wherever its configuration puts it.
void claimBankLocked(UINT32 cfg) {
    if (F.bankSize) hwRegRelease(F.bankBase);
    F.bankBase = F.bankSize = 0;
    if (!(cfg & 0x18000)) return;  // bank unused
    UINT32 base = cfg & 0xFFF00000u, size = (1u << 20) << ((cfg >> 17) & 7);
    if (hwRegClaim(base, size, HW_BIG_ENDIAN, regRead, regWrite, nullptr, "fpga") != OK) return;
    F.bankBase = base;
    F.bankSize = size;
}

void bankHook(int, UINT32, UINT32 cfg, void*) {
    std::lock_guard<std::mutex> lk(F.m);
    claimBankLocked(cfg);
}

}  // namespace

extern "C" {

STATUS hwFpgaInit(BOOL showLeds) {
    std::lock_guard<std::mutex> lk(F.m);
    F.showLeds = showLeds != 0;
    if (F.claimed) return OK;
    if (hwRegClaim(HW_GPIO_BASE, 0x40, HW_BIG_ENDIAN, gpioRead, gpioWrite, nullptr, "gpio") != OK) return ERROR;
    F.claimed = true;
    claimBankLocked(hwEbcBankCfg(HW_FPGA_BANK));
    hwEbcBankHookSet(HW_FPGA_BANK, bankHook, nullptr);
    return OK;
}

BOOL hwFpgaConfigured(void) {
    std::lock_guard<std::mutex> lk(F.m);
    return F.state == DONE;
}

int hwFpgaConfigBits(void) {
    std::lock_guard<std::mutex> lk(F.m);
    return F.bits;
}

int hwFpgaConfigData(UINT8* out, int max) {
    std::lock_guard<std::mutex> lk(F.m);
    int n = 0;
    for (; n < max && (size_t)n < F.data.size(); n++) out[n] = F.data[(size_t)n];
    return n;
}

void hwFpgaNeverReady(BOOL on) {
    std::lock_guard<std::mutex> lk(F.m);
    F.neverReady = on != 0;
}

UINT32 hwFpgaLeds(void) {
    std::lock_guard<std::mutex> lk(F.m);
    return F.leds;
}

int hwFpgaLedWrites(UINT32* out, int max) {
    std::lock_guard<std::mutex> lk(F.m);
    int n = 0;
    for (UINT32 v : F.ledLog)
        if (n < max) out[n++] = v;
    F.ledLog.clear();
    return n;
}

}  // extern "C"
