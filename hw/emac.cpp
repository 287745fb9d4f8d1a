// Model of the Ethernet controller's address and station management
// registers. A management read or write completes at once: the STA register
// reads back with STACR_OC set and, for a read of a PHY that answers, the
// register's value in its upper half-word. A PHY that does not answer sets
// STACR_PHYE. The PHY has the standard control and status registers and a
// vendor status register 17 whose bit 0x4000 tells a 100 Mbit/s link.
#include <cstdio>
#include <mutex>

#include "hw/bus.h"
#include "hw/emac.h"
#include "pf/kernel.h"

namespace {

struct Emac {
    std::mutex m;
    bool claimed = false;
    UINT32 regs[0x70 / 4] = {};
    int phyAddr = 1;
    int speed = 100;
    bool stuck = false;
    bool wireLoop = false;
    UINT16 phy[32] = {};
    bool reported[0x70 / 4] = {};
};

Emac& E = *new Emac;

void phyResetLocked() {
    for (auto& r : E.phy) r = 0;
    E.phy[0] = 0x3100;  // auto-negotiation enabled, 100 Mbit/s, full duplex
    E.phy[1] = 0x782D;  // link up, negotiation complete
    E.phy[2] = 0x0022;  // identifier
    E.phy[3] = 0x1619;
}

UINT16 phyReg17Locked() { return E.speed == 100 ? 0x4000 : 0x0000; }

UINT32 regRead(void*, UINT32 off, int) {
    std::lock_guard<std::mutex> lk(E.m);
    if (off >= sizeof E.regs) return 0;
    UINT32 v = E.regs[off / 4];
    if (off == EMAC_STACR && !E.stuck) v |= STACR_OC;
    if (off == EMAC_STACR && E.stuck) v &= ~STACR_OC;
    return v;
}

void regWrite(void*, UINT32 off, UINT32 v, int) {
    std::lock_guard<std::mutex> lk(E.m);
    if (off >= sizeof E.regs) return;
    if (off == EMAC_STACR) {
        int addr = (int)((v >> 5) & 0x1F), reg = (int)(v & 0x1F);
        UINT32 r = v & 0xFFFF & ~(STACR_OC | STACR_PHYE);
        if (addr != E.phyAddr) {
            r |= STACR_PHYE;
        } else if (v & STACR_READ) {
            UINT16 data = reg == 17 ? phyReg17Locked() : E.phy[reg];
            r |= (UINT32)data << 16;
        } else if (v & STACR_WRITE) {
            E.phy[reg] = (UINT16)(v >> 16);
            if (reg == 0 && (v >> 16) & 0x8000) phyResetLocked();
        }
        E.regs[off / 4] = r;
        return;
    }
    E.regs[off / 4] = v;
    if (off != EMAC_IAHR && off != EMAC_IALR && off != EMAC_MR1 && !E.reported[off / 4]) {
        E.reported[off / 4] = true;
        char buf[80];
        snprintf(buf, sizeof buf, "emac: register 0x%02x is not emulated (stored only)\n", off);
        kernelPolledPuts(buf);
    }
}

}  // namespace

extern "C" {

STATUS hwEmacInit(int phyAddr, int speed) {
    std::lock_guard<std::mutex> lk(E.m);
    E.phyAddr = phyAddr;
    E.speed = speed;
    E.stuck = false;
    phyResetLocked();
    if (E.claimed) return OK;
    if (hwRegClaim(HW_EMAC_BASE, 0x70, HW_BIG_ENDIAN, regRead, regWrite, nullptr, "emac0") != OK)
        return ERROR;
    E.claimed = true;
    return OK;
}

void hwEmacLinkSet(int speed) {
    std::lock_guard<std::mutex> lk(E.m);
    E.speed = speed;
}

void hwEmacWireLoopSet(BOOL loop) {
    std::lock_guard<std::mutex> lk(E.m);
    E.wireLoop = loop != 0;
}

BOOL hwEmacWireLoop(void) {
    std::lock_guard<std::mutex> lk(E.m);
    return E.wireLoop;
}

void hwEmacStaStuck(BOOL stuck) {
    std::lock_guard<std::mutex> lk(E.m);
    E.stuck = stuck != 0;
}

}  // extern "C"
