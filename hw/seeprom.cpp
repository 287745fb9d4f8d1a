// Model of the two-wire serial EEPROM: edge detection on the two wires,
// START and STOP, the byte shifter with its acknowledge clock, the device,
// word-address and data states, the page buffer and the write cycle.
#include "hw/seeprom.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

enum State {
    IDLE,     // waiting for START
    DEVICE,   // receiving the device address
    WORD,     // receiving the word address
    WDATA,    // receiving data to write
    RDATA,    // sending data
    IGNORE,   // not addressed: waiting for START or STOP
};

}  // namespace

struct HwSeeprom {
    UINT8 mem[HW_SEEPROM_SIZE];
    std::string file;
    int scl = 1, sda = 1;  // bus levels last seen
    int out = 1;           // what the device drives
    State st = IDLE;
    int n = 0;             // clocks of the current byte (rising edges)
    UINT8 shift = 0;
    bool ack = false;      // acknowledge the byte just received
    bool masterAck = false;
    bool readNext = false;  // the device address asked for a read
    UINT8 addr = 0;
    UINT8 page[HW_SEEPROM_PAGE];
    UINT8 pageDirty = 0;   // bit k: page byte k written
    UINT8 pageBase = 0;
    Clock::time_point busyUntil{};
    bool neverAck = false;
};

namespace {

bool busy(const HwSeeprom* e) { return Clock::now() < e->busyUntil; }

void save(HwSeeprom* e) {
    if (e->file.empty()) return;
    FILE* f = fopen(e->file.c_str(), "wb");
    if (!f) return;
    fwrite(e->mem, 1, sizeof e->mem, f);
    fclose(f);
}

void commit(HwSeeprom* e) {
    if (!e->pageDirty) return;
    for (int k = 0; k < HW_SEEPROM_PAGE; k++)
        if (e->pageDirty & (1 << k)) e->mem[e->pageBase + k] = e->page[k];
    e->pageDirty = 0;
    save(e);
    e->busyUntil = Clock::now() + std::chrono::microseconds(HW_SEEPROM_WRITE_US);
}

// A whole byte came in (8 clocks): decide the acknowledge and the next state.
void received(HwSeeprom* e) {
    UINT8 b = e->shift;
    e->ack = false;
    switch (e->st) {
        case DEVICE:
            if ((b & 0xFE) != 0xA0 || busy(e) || e->neverAck) {
                e->st = IGNORE;
                return;
            }
            e->ack = true;
            if (b & 1) e->readNext = true;
            else e->st = WORD;
            return;
        case WORD:
            e->addr = b & 0x7F;
            e->ack = !e->neverAck;
            e->st = WDATA;
            e->pageBase = e->addr & ~(HW_SEEPROM_PAGE - 1);
            e->pageDirty = 0;
            return;
        case WDATA: {
            // Within the page the address rolls over.
            int k = e->addr & (HW_SEEPROM_PAGE - 1);
            e->page[k] = b;
            e->pageDirty |= (UINT8)(1 << k);
            e->addr = (UINT8)(e->pageBase | ((k + 1) & (HW_SEEPROM_PAGE - 1)));
            e->ack = !e->neverAck;
            return;
        }
        default:
            return;
    }
}

void rising(HwSeeprom* e, int sda) {
    if (e->st == IDLE || e->st == IGNORE) return;
    if (e->st == RDATA) {
        if (e->n < 8) e->n++;
        else if (e->n == 8) {
            e->masterAck = sda == 0;
            e->n = 9;
        }
        return;
    }
    if (e->n < 8) {
        e->shift = (UINT8)(e->shift << 1 | (sda & 1));
        e->n++;
    } else if (e->n == 8) {
        e->n = 9;
    }
}

void falling(HwSeeprom* e) {
    if (e->st == IDLE || e->st == IGNORE) {
        e->out = 1;
        return;
    }
    if (e->st == RDATA) {
        if (e->n == 9) {
            if (!e->masterAck) {
                e->st = IGNORE;
                e->out = 1;
                return;
            }
            e->addr = (e->addr + 1) & 0x7F;
            e->n = 0;
        }
        e->out = e->n < 8 ? (e->mem[e->addr] >> (7 - e->n)) & 1 : 1;
        return;
    }
    if (e->n == 8) {
        received(e);
        e->out = e->ack ? 0 : 1;
    } else if (e->n == 9) {
        e->n = 0;
        e->shift = 0;
        e->out = 1;
        if (e->readNext) {
            // After the acknowledge of a read address the first data bit.
            e->readNext = false;
            e->st = RDATA;
            e->out = (e->mem[e->addr] >> 7) & 1;
        }
    }
}

}  // namespace

extern "C" {

HwSeeprom* hwSeepromCreate(const char* stateFile) {
    auto* e = new HwSeeprom;
    memset(e->mem, 0xFF, sizeof e->mem);
    if (stateFile && *stateFile) {
        e->file = stateFile;
        FILE* f = fopen(stateFile, "rb");
        if (f) {
            size_t got = fread(e->mem, 1, sizeof e->mem, f);
            (void)got;
            fclose(f);
        } else {
            save(e);
            FILE* g = fopen(stateFile, "rb");
            if (!g) {
                int err = errno;
                delete e;
                errno = err;
                return nullptr;
            }
            fclose(g);
        }
    }
    return e;
}

int hwSeepromLines(HwSeeprom* e, int scl, int sda) {
    scl = scl ? 1 : 0;
    sda = sda ? 1 : 0;
    int busSda = sda & e->out;
    if (scl && e->scl) {
        // Data changing while the clock is high: START or STOP.
        if (e->sda && !busSda && sda == 0) {
            if (e->st == WDATA) commit(e);
            e->st = DEVICE;
            e->n = 0;
            e->shift = 0;
            e->out = 1;
            e->readNext = false;
        } else if (!e->sda && busSda && sda == 1) {
            if (e->st == WDATA) commit(e);
            e->st = IDLE;
            e->out = 1;
        }
    } else if (scl && !e->scl) {
        rising(e, busSda);
    } else if (!scl && e->scl) {
        falling(e);
    }
    e->scl = scl;
    e->sda = sda & e->out;
    return e->out;
}

void hwSeepromFree(HwSeeprom* e) { delete e; }

UINT8* hwSeepromData(HwSeeprom* e) { return e->mem; }
void hwSeepromNeverAck(HwSeeprom* e, BOOL on) { e->neverAck = on != 0; }
BOOL hwSeepromBusy(HwSeeprom* e) { return busy(e); }

}  // extern "C"
