// The SIOP's SCRIPTS processor: fetch and decode of the chip's instruction
// words (block moves, I/O, register, transfer control, memory move, load
// and store), executed from wherever DSP points (normally the on-chip RAM),
// fetched afresh for every instruction so that a program that rewrites its
// own operands sees the new words. Memory is reached by bus address through
// the board's DMA calls; an address nothing answers is a bus fault.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "pf/cpu.h"
#include "pf/kernel.h"

#include "hw/bus.h"
#include "hw/siop_priv.h"

namespace {

// Instructions run in the starting context before the chip's own thread
// carries a long stretch on.
constexpr UINT64 STRETCH = 200000;
constexpr UINT32 CHUNK = 4096;
// A data phase moves through a bounce buffer of its own, large enough that
// a long move takes few bus transfers (each one a call into the unit and,
// for a unit backed by a file, a host read or write).
constexpr UINT32 MOVE_CHUNK = 65536;

// Long data moves run beside the processor, as a chip's DMA does. The
// program stops at a long move's instruction and leaves it for the
// processor (posted). The idle processor runs it, with the rest of the
// program, as a register write would have; but when moves wait on several
// chips at once it runs the first and hands each other one to its chip's
// own thread. That thread makes only the move, with the world's lock let
// go during the unit's file I/O, and leaves what follows for the
// processor again; it then spins a while for the next move, and the idle
// processor spins for what the thread leaves it: on a host whose idle
// cores take a long time to wake, a sleep would cost more than the move.
constexpr UINT32 OFFLOAD_MIN = 65536;
constexpr auto SPIN = std::chrono::microseconds(200);
thread_local bool onWorker = false;
thread_local bool inlineOnly = false;  // the processor runs what was left
std::atomic<bool> anyPosted{false};
std::atomic<int> handedOut{0};  // moves handed to chips' threads, not yet made

// Spins until done() or the deadline; true when done.
template <class Done>
bool spinUntil(std::chrono::steady_clock::time_point till, Done done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= till) return false;
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

UINT8* moveBuffer() {
    thread_local std::vector<UINT8> b(MOVE_CHUNK);
    return b.data();
}

bool inRam(HwSiop* s, UINT32 a, UINT32 n);
bool inRegs(HwSiop* s, UINT32 a, UINT32 n);

// Memory (processor RAM or a memory board) under a data move's range, which
// the bytes then move into (write) or out of directly; NULL for the chip's
// own RAM and registers and for anything else.
UINT8* directRam(HwSiop* s, UINT32 a, UINT32 n, bool write) {
    if (inRam(s, a, n) || inRegs(s, a, n)) return nullptr;
    return static_cast<UINT8*>(hwDmaHost(a, n, write));
}

UINT32 sext24(UINT32 v) { return (v & 0x800000) ? (v | 0xFF000000u) : (v & 0xFFFFFFu); }

bool inRam(HwSiop* s, UINT32 a, UINT32 n) {
    return s->ramBase && a >= s->ramBase && a - s->ramBase <= 8192 && n <= 8192 - (a - s->ramBase);
}
bool inRegs(HwSiop* s, UINT32 a, UINT32 n) {
    return s->regBase && a >= s->regBase && a - s->regBase <= 256 && n <= 256 - (a - s->regBase);
}

bool memRead(HwSiop* s, UINT32 a, void* buf, UINT32 n) {
    if (inRam(s, a, n)) {
        memcpy(buf, s->ram + (a - s->ramBase), n);
        return true;
    }
    if (inRegs(s, a, n)) {
        for (UINT32 k = 0; k < n; k++) static_cast<UINT8*>(buf)[k] = siopPeek(s, (int)(a - s->regBase + k));
        return true;
    }
    return hwDmaRead(a, buf, n) == OK;
}

bool memWrite(HwSiop* s, UINT32 a, const void* buf, UINT32 n) {
    if (inRam(s, a, n)) {
        memcpy(s->ram + (a - s->ramBase), buf, n);
        return true;
    }
    if (inRegs(s, a, n)) {
        for (UINT32 k = 0; k < n; k++) siopPoke(s, (int)(a - s->regBase + k), static_cast<const UINT8*>(buf)[k]);
        return true;
    }
    return hwDmaWrite(a, buf, n) == OK;
}

bool read32(HwSiop* s, UINT32 a, UINT32* v) {
    UINT8 b[4];
    if (!memRead(s, a, b, 4)) return false;
    *v = hwLeGet(b, 4);
    return true;
}

UINT32 dsp(HwSiop* s) { return siopGet32(s, SIOP_DSP); }
void dspSet(HwSiop* s, UINT32 v) { siopSet32(s, SIOP_DSP, v); }
UINT8 ownId(HwSiop* s) { return s->r[SIOP_SCID] & 0x0F; }

void ensureWorker(HwSiop* s);

// Waiting for REQ: the handshake timer (STIME0 bits 7-4: 125 us doubled
// per step) runs out in the chip's own thread.
void waitReq(HwSiop* s) {
    dspSet(s, s->instr);
    s->run = SIOP_WAIT_REQ;
    int n = s->r[SIOP_STIME0] >> 4;
    if (!n) return;
    s->hthArmed = true;
    s->hthDeadline = std::chrono::steady_clock::now() + std::chrono::microseconds(125u << (n - 1));
    ensureWorker(s);
    s->cv->notify_all();
}

void releaseAck(HwSiop* s) {
    if (!s->ackHeld) return;
    s->ackHeld = false;
    hwScsiBusAck(s->bus);
}

// Strikes an armed fault on a move in phase; true when it did (the move
// is over).
bool faultStrikes(HwSiop* s, int phase) {
    int f = s->fault;
    if (!f || (s->faultPhase >= 0 && s->faultPhase != phase)) return false;
    s->fault = SIOP_FAULT_NONE;
    switch (f) {
        case SIOP_FAULT_PARITY:
            if ((s->r[SIOP_SCNTL0] & 0x02) && !siopTargetMode(s)) hwScsiBusAtn(s->bus, TRUE);
            siopScsiInt(s, 0, SIOP_SIST0_PAR, true);
            break;
        case SIOP_FAULT_HANDSHAKE: siopScsiInt(s, 1, SIOP_SIST1_HTH, true); break;
        case SIOP_FAULT_GROSS: siopScsiInt(s, 0, SIOP_SIST0_SGE, true); break;
        case SIOP_FAULT_DISCONNECT:
            hwScsiBusRelease(s->bus);
            siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
            break;
        default: siopDmaInt(s, SIOP_DSTAT_BF); break;
    }
    return true;
}

// ---- block moves

void moveDone(HwSiop* s, UINT32 left, UINT32 addr) {
    hwLePut(s->r + SIOP_DBC, left, 3);
    siopSet32(s, SIOP_DNAD, addr);
}

BOOL runLeft();

// Leaves the program, from DSP on, for the processor.
void post(HwSiop* s) {
    s->offloaded = true;
    s->posted = true;
    anyPosted.store(true, std::memory_order_release);
}

// Stops the program at the instruction executing and leaves it there.
void leave(HwSiop* s) {
    cpuIdleWorkSet(runLeft);
    dspSet(s, s->instr);
    post(s);
}

void initiatorMove(HwSiop* s, int phase, UINT32 count, UINT32 addr, bool chained) {
    releaseAck(s);
    int ph = hwScsiBusPhase(s->bus);
    if (ph == HW_SCSI_BUS_FREE) {
        siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
        return;
    }
    if (ph == HW_SCSI_NO_REQ) {  // wait for REQ, then run the move again
        waitReq(s);
        return;
    }
    s->lastPhase = ph;
    if (ph != phase) {
        siopScsiInt(s, 0, SIOP_SIST0_MA, true);
        return;
    }
    bool in = hwScsiPhaseIn(phase);
    bool data = phase == HW_SCSI_DATA_IN || phase == HW_SCSI_DATA_OUT;
    if (!onWorker && !inlineOnly && cpuIdleWorkHere() && data && count >= OFFLOAD_MIN && !(s->r[SIOP_DCNTL] & 0x10) &&
        directRam(s, addr, count, in)) {
        leave(s);  // the instruction runs again from its start
        return;
    }
    if (faultStrikes(s, phase)) return;
    bool wide = (s->r[SIOP_SCNTL3] & 0x08) && data;
    UINT8* buf = moveBuffer();
    UINT32 left = count, cur = addr;
    bool first = true;
    if (in && wide && s->wsr) {  // the odd byte of the last word comes first
        UINT8 b = s->r[SIOP_SWIDE];
        if (!memWrite(s, cur, &b, 1)) {
            moveDone(s, left, cur);
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        s->wsr = false;
        s->r[SIOP_SFBR] = b;
        first = false;
        left--, cur++;
    }
    if (!in && wide && s->wss) {  // the byte a chained move held back
        UINT8 b = s->wssByte;
        s->wss = false;
        if (hwScsiBusXfer(s->bus, &b, 1) != 1) {
            siopScsiInt(s, 1, SIOP_SIST1_HTH, true);
            return;
        }
    }
    UINT32 hold = (!in && wide && chained && (left & 1)) ? 1 : 0;  // kept for the next chained move
    while (left > hold) {
        UINT8* direct = directRam(s, cur, left - hold, in);
        UINT32 n = direct || left - hold < MOVE_CHUNK ? left - hold : MOVE_CHUNK;
        UINT8* b = direct ? direct : buf;
        int got;
        hwScsiXferUnlockAllow((onWorker || inlineOnly) && direct && data && n >= OFFLOAD_MIN);
        if (in) {
            got = hwScsiBusXfer(s->bus, b, (int)n);
            if (got > 0) {
                if (!direct && !memWrite(s, cur, buf, (UINT32)got)) {
                    moveDone(s, left, cur);
                    siopDmaInt(s, SIOP_DSTAT_BF);
                    return;
                }
                if (first) s->r[SIOP_SFBR] = b[0];
                first = false;
            }
        } else {
            if (!direct && !memRead(s, cur, buf, n)) {
                moveDone(s, left, cur);
                siopDmaInt(s, SIOP_DSTAT_BF);
                return;
            }
            // ATN goes off with the last message-out byte.
            if (phase == HW_SCSI_MSG_OUT && n == left) hwScsiBusAtn(s->bus, FALSE);
            got = hwScsiBusXfer(s->bus, b, (int)n);
        }
        hwScsiXferUnlockAllow(FALSE);
        if (got < 0) {
            moveDone(s, left, cur);
            siopScsiInt(s, 1, SIOP_SIST1_HTH, true);
            return;
        }
        left -= (UINT32)got;
        cur += (UINT32)got;
        if ((UINT32)got < n && in && phase == HW_SCSI_MSG_IN && got > 0) {
            // Inside a move the chip takes ACK off every message byte, the
            // last one the target sent too: the target acts on it and sends
            // more of the message or goes to another phase.
            hwScsiBusAck(s->bus);
            if (hwScsiBusPhase(s->bus) == HW_SCSI_MSG_IN) continue;
        }
        if ((UINT32)got < n) {  // the target changed phase
            moveDone(s, left, cur);
            s->lastPhase = hwScsiBusPhase(s->bus);
            siopScsiInt(s, 0, s->lastPhase == HW_SCSI_BUS_FREE ? SIOP_SIST0_UDC : SIOP_SIST0_MA, true);
            return;
        }
    }
    if (hold) {
        if (!memRead(s, cur, &s->wssByte, 1)) {
            moveDone(s, left, cur);
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        s->wss = true;
        cur++;
    }
    // A wide data-in move of odd length leaves the other byte of its last
    // word in SWIDE.
    if (in && wide && (count & 1)) {
        UINT8 b = 0;
        if (hwScsiBusPhase(s->bus) == HW_SCSI_DATA_IN && hwScsiBusXfer(s->bus, &b, 1) != 1) b = 0;
        s->r[SIOP_SWIDE] = b;
        s->wsr = true;
    }
    moveDone(s, 0, cur);
    if (phase == HW_SCSI_MSG_IN) s->ackHeld = true;
}

void targetMove(HwSiop* s, int phase, UINT32 count, UINT32 addr) {
    s->lastPhase = phase;
    if (faultStrikes(s, phase)) return;
    HwScsiConn c = hwScsiBusConn(s->bus);
    if (c.connected && !c.initiator->ops->ixfer) {
        // The initiator is another chip: it moves the bytes through this
        // chip's transfer operation, and the move ends when it has them all.
        s->post = {true, phase, addr, count, true};
        s->run = SIOP_WAIT_XFER;
        hwScsiBusReq(s->bus);
        return;
    }
    bool send = hwScsiPhaseIn(phase);
    UINT8* buf = moveBuffer();
    UINT32 left = count, cur = addr;
    bool first = true;
    while (left) {
        UINT8* direct = directRam(s, cur, left, !send);
        UINT32 n = direct || left < MOVE_CHUNK ? left : MOVE_CHUNK;
        UINT8* b = direct ? direct : buf;
        int got;
        if (send) {
            if (!direct && !memRead(s, cur, buf, n)) {
                moveDone(s, left, cur);
                siopDmaInt(s, SIOP_DSTAT_BF);
                return;
            }
            got = hwScsiBusIxfer(s->bus, phase, b, (int)n);
        } else {
            got = hwScsiBusIxfer(s->bus, phase, b, (int)n);
            if (got > 0 && !direct && !memWrite(s, cur, buf, (UINT32)got)) {
                moveDone(s, left, cur);
                siopDmaInt(s, SIOP_DSTAT_BF);
                return;
            }
            if (got > 0 && first) s->r[SIOP_SFBR] = b[0];
            if (got > 0) first = false;
        }
        if (got < 0) {
            moveDone(s, left, cur);
            siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
            return;
        }
        left -= (UINT32)got;
        cur += (UINT32)got;
        if ((UINT32)got < n) {  // the initiator stopped answering REQ
            moveDone(s, left, cur);
            siopScsiInt(s, 1, SIOP_SIST1_HTH, true);
            return;
        }
    }
    moveDone(s, 0, cur);
    // The initiator raised ATN: the target's ATN interrupt, when enabled.
    if ((s->r[SIOP_SIEN0] & SIOP_SIST0_MA) && hwScsiBusIatn(s->bus)) siopScsiInt(s, 0, SIOP_SIST0_MA, true);
}

void blockMove(HwSiop* s, UINT32 w0, UINT32 w1) {
    int phase = (int)(w0 >> 24) & 7;
    UINT32 count = w0 & 0xFFFFFF, addr = w1;
    if (w0 & 0x10000000) {  // table indirect: {count, address} at DSA + offset
        UINT32 e = siopGet32(s, SIOP_DSA) + sext24(w1);
        if (!read32(s, e, &count) || !read32(s, e + 4, &addr)) {
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        count &= 0xFFFFFF;
    } else if (w0 & 0x20000000) {  // indirect: the address word holds the address
        if (!read32(s, w1, &addr)) {
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
    }
    moveDone(s, count, addr);
    if (count == 0) {
        siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    bool target = siopTargetMode(s);
    bool chained = target ? (w0 & 0x08000000) != 0 : (w0 & 0x08000000) == 0;
    if (!siopConnected(s)) {
        siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
        return;
    }
    if (target) targetMove(s, phase, count, addr);
    else initiatorMove(s, phase, count, addr, chained);
}

// ---- I/O instructions

void jumpTo(HwSiop* s, UINT32 a) { dspSet(s, a); }

// WAIT RESELECT and WAIT SELECT: a connection the other side already made
// (taken is its not-yet-seen mark) ends the wait at once, one made otherwise
// is an illegal instruction; SIGP jumps to the alternate; else the program
// waits in state run.
void waitFor(HwSiop* s, bool* taken, UINT32 alt, SiopRun run) {
    if (siopConnected(s)) {
        if (*taken) *taken = false;
        else siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    if (s->sigp) {
        jumpTo(s, alt);
        return;
    }
    s->alt = alt;
    s->run = run;
}

void ioInstr(HwSiop* s, UINT32 w0, UINT32 w1, UINT32 start) {
    int opc = (int)(w0 >> 27) & 7;
    UINT32 next = dsp(s);
    UINT32 alt = (w0 & 0x04000000) ? next + sext24(w1) : w1;
    int id = (int)(w0 >> 16) & 0x0F;
    if ((opc == 0) && (w0 & 0x02000000)) {  // table indirect: {-, SXFER, id, SCNTL3} at DSA + offset
        UINT8 t[4];
        if (!memRead(s, siopGet32(s, SIOP_DSA) + sext24(w0 & 0xFFFFFF), t, 4)) {
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        s->r[SIOP_SXFER] = t[1];
        id = t[2] & 0x0F;
        s->r[SIOP_SCNTL3] = t[3];
    }
    bool target = siopTargetMode(s);
    if (opc == 3 || opc == 4) {  // SET / CLEAR
        bool on = opc == 3;
        if (w0 & 0x008) {
            s->r[SIOP_SOCL] = (UINT8)(on ? s->r[SIOP_SOCL] | 0x08 : s->r[SIOP_SOCL] & ~0x08);
            if (!target && siopConnected(s)) hwScsiBusAtn(s->bus, on);
        }
        if (w0 & 0x040) {
            if (on) s->ackHeld = siopConnected(s);
            else releaseAck(s);
        }
        if (w0 & 0x200) s->r[SIOP_SCNTL0] = (UINT8)(on ? s->r[SIOP_SCNTL0] | 1 : s->r[SIOP_SCNTL0] & ~1);
        if (w0 & 0x400) s->carry = on;
        return;
    }
    if (!target) {
        switch (opc) {
            case 0: {  // SELECT [ATN]
                if (siopConnected(s)) {
                    if (s->reselected) {  // reselected during arbitration
                        s->reselected = false;
                        jumpTo(s, alt);
                    } else {
                        siopDmaInt(s, SIOP_DSTAT_IID);
                    }
                    return;
                }
                s->r[SIOP_SDID] = (UINT8)id;
                bool atn = (w0 & 0x01000000) != 0;
                int r = hwScsiSelect(s->bus, &s->dev, ownId(s), id, atn);
                if (r == 0) {
                    if (atn) s->r[SIOP_SOCL] |= 0x08;
                    return;
                }
                if (s->reselected && siopConnected(s)) {  // reselected meanwhile
                    s->reselected = false;
                    jumpTo(s, alt);
                    return;
                }
                if (r == -2) {  // the bus is busy: arbitrate again when it is free
                    dspSet(s, start);
                    s->alt = alt;
                    s->run = SIOP_WAIT_ARB;
                    return;
                }
                if ((s->r[SIOP_STIME0] & 0x0F) == 0) {  // no selection time-out: wait forever
                    s->run = SIOP_WAIT_SELTO;
                    return;
                }
                siopScsiInt(s, 1, SIOP_SIST1_STO, true);
                return;
            }
            case 1:  // WAIT DISCONNECT
                // A reselection may already have taken the bus again.
                if (!siopConnected(s) || s->reselected) return;
                releaseAck(s);
                if (siopConnected(s)) s->run = SIOP_WAIT_DISC;
                return;
            case 2:  // WAIT RESELECT
                waitFor(s, &s->reselected, alt, SIOP_WAIT_RESEL);
                return;
        }
    } else {
        switch (opc) {
            case 0: {  // RESELECT
                if (siopConnected(s)) {
                    if (s->selected) {  // selected during arbitration
                        s->selected = false;
                        jumpTo(s, alt);
                    } else {
                        siopDmaInt(s, SIOP_DSTAT_IID);
                    }
                    return;
                }
                int r = hwScsiReselect(s->bus, &s->dev, ownId(s), id);
                if (r == 0) return;
                if (s->selected && siopConnected(s)) {
                    s->selected = false;
                    jumpTo(s, alt);
                    return;
                }
                if (r == -2) {
                    dspSet(s, start);
                    s->alt = alt;
                    s->run = SIOP_WAIT_ARB;
                    return;
                }
                siopScsiInt(s, 1, SIOP_SIST1_STO, true);
                return;
            }
            case 1:  // DISCONNECT
                if (siopConnected(s)) hwScsiBusRelease(s->bus);
                return;
            case 2:  // WAIT SELECT
                waitFor(s, &s->selected, alt, SIOP_WAIT_SEL);
                return;
        }
    }
}

// ---- register operations

void regOp(HwSiop* s, UINT32 w0) {
    int opc = (int)(w0 >> 27) & 7, op = (int)(w0 >> 24) & 7, reg = (int)(w0 >> 16) & 0x7F;
    UINT8 data = (UINT8)(w0 >> 8);
    UINT8 sfbr = s->r[SIOP_SFBR];
    UINT8 x, y;
    if (opc == 5) x = sfbr, y = data;                       // MOVE FROM SFBR: reg = SFBR op data
    else if (opc == 6) x = siopPeek(s, reg), y = data;      // MOVE TO SFBR: SFBR = reg op data
    else x = siopPeek(s, reg), y = (w0 & 0x800000) ? sfbr : data;  // reg = reg op data / SFBR
    unsigned r;
    switch (op) {
        case 0: r = y; break;  // the data (or SFBR) itself, in every form
        case 1: r = (unsigned)(x << 1) | (s->carry ? 1 : 0), s->carry = x & 0x80; break;
        case 2: r = x | y; break;
        case 3: r = x ^ y; break;
        case 4: r = x & y; break;
        case 5: r = (unsigned)(x >> 1) | (s->carry ? 0x80 : 0), s->carry = x & 1; break;
        case 6: r = (unsigned)x + y, s->carry = r > 0xFF; break;
        default: r = (unsigned)x + y + (s->carry ? 1 : 0), s->carry = r > 0xFF; break;
    }
    if (opc == 6) s->r[SIOP_SFBR] = (UINT8)r;
    else siopPoke(s, reg, (UINT8)r);
}

// ---- transfer control

void transfer(HwSiop* s, UINT32 w0, UINT32 w1) {
    int opc = (int)(w0 >> 27) & 7;
    if (opc > 3) {
        siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    bool cond = true;
    if (w0 & 0x200000) {
        cond = s->carry;
    } else {
        if (w0 & 0x20000) {
            if (siopTargetMode(s)) {
                cond = hwScsiBusIatn(s->bus);  // target mode: IF ATN
            } else {
                bool wait = w0 & 0x10000;
                if (wait) releaseAck(s);
                int ph = siopConnected(s) ? hwScsiBusPhase(s->bus) : HW_SCSI_BUS_FREE;
                if (ph == HW_SCSI_BUS_FREE && wait) {
                    siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
                    return;
                }
                if (ph == HW_SCSI_NO_REQ && wait) {
                    waitReq(s);
                    return;
                }
                if (ph >= 0) s->lastPhase = ph;
                cond = ph == (int)((w0 >> 24) & 7);
            }
        }
        if (w0 & 0x40000) {
            UINT8 mask = (UINT8)(w0 >> 8);
            cond = cond && ((s->r[SIOP_SFBR] & ~mask) == ((UINT8)w0 & ~mask));
        }
    }
    if (cond != ((w0 & 0x80000) != 0)) return;
    UINT32 next = dsp(s);
    UINT32 target = (w0 & 0x800000) ? next + sext24(w1) : w1;
    switch (opc) {
        case 0: dspSet(s, target); break;
        case 1:
            siopSet32(s, SIOP_TEMP, next);
            dspSet(s, target);
            break;
        case 2: dspSet(s, siopGet32(s, SIOP_TEMP)); break;
        default:
            siopSet32(s, SIOP_DSPS, w1);
            if (w0 & 0x100000) {  // INTFLY: the program goes on
                s->intf = true;
                siopLineUpdate(s);
            } else {
                siopDmaInt(s, SIOP_DSTAT_SIR);
            }
    }
}

// ---- memory move, load and store

void memoryMove(HwSiop* s, UINT32 w0, UINT32 w1) {
    UINT32 dst;
    if (w0 & 0x1E000000) {
        siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    if (!read32(s, dsp(s), &dst)) {
        siopDmaInt(s, SIOP_DSTAT_BF);
        return;
    }
    dspSet(s, dsp(s) + 4);
    siopSet32(s, SIOP_DNAD, dst);
    UINT32 left = w0 & 0xFFFFFF, src = w1;
    UINT8 buf[CHUNK];
    while (left) {
        UINT32 n = left < CHUNK ? left : CHUNK;
        if (!memRead(s, src, buf, n) || !memWrite(s, dst, buf, n)) {
            hwLePut(s->r + SIOP_DBC, left, 3);
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        left -= n, src += n, dst += n;
    }
    hwLePut(s->r + SIOP_DBC, 0, 3);
}

void loadStore(HwSiop* s, UINT32 w0, UINT32 w1) {
    int reg = (int)(w0 >> 16) & 0xFF, n = (int)(w0 & 7);
    if ((w0 & 0x0C000000) || n < 1 || n > 4 || (reg & 3) + n > 4 || (w0 & 0xFFF8)) {
        siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    UINT32 a = (w0 & 0x10000000) ? siopGet32(s, SIOP_DSA) + sext24(w1) : w1;
    UINT8 b[4];
    if (w0 & 0x01000000) {  // LOAD
        if (!memRead(s, a, b, (UINT32)n)) {
            siopDmaInt(s, SIOP_DSTAT_BF);
            return;
        }
        for (int k = 0; k < n; k++) siopPoke(s, reg + k, b[k]);
    } else {  // STORE
        for (int k = 0; k < n; k++) b[k] = siopPeek(s, reg + k);
        if (!memWrite(s, a, b, (UINT32)n)) siopDmaInt(s, SIOP_DSTAT_BF);
    }
}

// ---- the processor

void step(HwSiop* s) {
    UINT32 at = dsp(s);
    UINT8 b[8];
    s->steps++;
    if (at & 3) {
        siopDmaInt(s, SIOP_DSTAT_IID);
        return;
    }
    // Programs normally run from the chip's own RAM: its words are read in
    // place; anywhere else goes through the bus.
    const UINT8* w = inRam(s, at, 8) ? s->ram + (at - s->ramBase) : b;
    if (w == b && !memRead(s, at, b, 8)) {
        siopDmaInt(s, SIOP_DSTAT_BF);
        return;
    }
    UINT32 w0 = hwLeGet(w, 4), w1 = hwLeGet(w + 4, 4);
    s->instr = at;
    HW_SCSI_TRACE("%s: %08x: %08x %08x", s->busName, at, w0, w1);
    siopSet32(s, SIOP_DBC, w0);  // DBC and DCMD
    siopSet32(s, SIOP_DSPS, w1);
    dspSet(s, at + 8);
    switch (w0 >> 30) {
        case 0: blockMove(s, w0, w1); break;
        case 1:
            if (((w0 >> 27) & 7) >= 5) regOp(s, w0);
            else ioInstr(s, w0, w1, at);
            break;
        case 2: transfer(s, w0, w1); break;
        default:
            if ((w0 >> 29) == 6) memoryMove(s, w0, w1);
            else loadStore(s, w0, w1);
    }
    if (s->run == SIOP_RUNNING && (s->r[SIOP_DCNTL] & 0x10)) siopDmaInt(s, SIOP_DSTAT_SSI);  // single step
}

struct WorldLock {
    void lock() { hwScsiLock(); }
    void unlock() { hwScsiUnlock(); }
};

// The handed move: the instruction alone, then the rest left for the
// processor, which is woken for it.
void makeHanded(HwSiop* s) {
    s->handed.store(false);
    if (s->run == SIOP_RUNNING) {
        step(s);
        if (s->run == SIOP_RUNNING) post(s);
    }
    if (!s->posted) s->offloaded = false;
    handedOut.fetch_sub(1);
    cpuIdleWorkKick();
    s->cv->notify_all();
}

void workerMain(HwSiop* s) {
    kernelHostThreadInit();  // off the processor's core, like every model thread
    onWorker = true;
    WorldLock w;
    std::unique_lock<WorldLock> lk(w);
    auto spinTill = std::chrono::steady_clock::time_point{};
    for (;;) {
        while (!(s->offloaded && !s->posted)) {
            if (s->handed.load()) break;
            if (std::chrono::steady_clock::now() < spinTill) {
                s->spinning.store(true);
                lk.unlock();
                spinUntil(spinTill, [s] { return s->handed.load(); });
                lk.lock();
                s->spinning.store(false);
                continue;
            }
            if (!s->hthArmed) {
                s->cv->wait(lk);
            } else if (std::chrono::steady_clock::now() < s->hthDeadline) {
                s->cv->wait_until(lk, s->hthDeadline);
            } else {
                s->hthArmed = false;
                if (s->run == SIOP_WAIT_REQ) siopScsiInt(s, 1, SIOP_SIST1_HTH, true);
                s->cv->notify_all();
            }
        }
        if (s->handed.load()) {
            makeHanded(s);
            spinTill = std::chrono::steady_clock::now() + SPIN;
            continue;
        }
        while (s->run == SIOP_RUNNING) {
            s->inRun = true;
            for (int k = 0; k < 10000 && s->run == SIOP_RUNNING; k++) step(s);
            s->inRun = false;
            lk.unlock();
            std::this_thread::yield();
            lk.lock();
        }
        s->offloaded = false;
        s->cv->notify_all();
    }
}

void ensureWorker(HwSiop* s) {
    if (!s->worker) s->worker = new std::thread(workerMain, s);
}

// The bus phase of the data move a chip left, or -1 when what it left is
// not such a move (the rest of a program after one).
int leftMovePhase(HwSiop* s) {
    UINT32 at = dsp(s);
    if (!s->posted || !inRam(s, at, 8)) return -1;
    UINT32 w0 = hwLeGet(s->ram + (at - s->ramBase), 4);
    int phase = (int)(w0 >> 24) & 7;
    if ((w0 >> 30) != 0 || (phase != HW_SCSI_DATA_IN && phase != HW_SCSI_DATA_OUT)) return -1;
    return phase;
}

void handOff(HwSiop* s) {
    ensureWorker(s);
    s->posted = false;
    handedOut.fetch_add(1);
    s->handed.store(true);
    if (!s->spinning.load()) s->cv->notify_all();
}

// The idle processor's share: what chips left for it. With long moves
// waiting on several chips it keeps one and hands the others to their
// chips' threads, which run beside it. It keeps a move out of memory where
// there is one: a unit's host file write is the longer (it does the file
// system's work too), so the processor is still busy with it when a read
// beside it ends, rather than idle waiting for a write. With only moves out
// on the chips' threads it spins for what they leave.
BOOL runLeft() {
    if (anyPosted.load(std::memory_order_acquire)) {
        HwScsiGuard g;
        anyPosted.store(false);
        HwSiop* mine = nullptr;
        bool mineOut = false;
        for (int k = 0;; k++) {
            HwSiop* c = hwSiopAt(k);
            if (!c) break;
            if (!c->posted) continue;
            bool out = leftMovePhase(c) == HW_SCSI_DATA_OUT;
            if (!mine || (!mineOut && out)) mine = c, mineOut = out;
        }
        for (int k = 0;; k++) {
            HwSiop* c = hwSiopAt(k);
            if (!c) break;
            if (c == mine || !c->posted) continue;
            if (leftMovePhase(c) >= 0) handOff(c);
            else anyPosted.store(true);  // left for the next round
        }
        if (mine) return siopTakePosted(mine);
    }
    if (handedOut.load() == 0) return FALSE;
    return spinUntil(std::chrono::steady_clock::now() + SPIN, [] {
        if (anyPosted.load() || handedOut.load() == 0) return true;
        for (int line = 0; line < CPU_IRQ_LINES; line++)
            if (cpuIrqGet(line)) return true;  // an interrupt, the tick's among them, goes first
        return false;
    }) ? TRUE : FALSE;
}

}  // namespace

BOOL siopTakePosted(HwSiop* s) {
    if (!s->posted || s->inRun) return FALSE;
    s->posted = false;
    s->offloaded = false;
    if (s->run == SIOP_RUNNING) {  // the instruction left, here; what follows as usual
        bool was = inlineOnly;
        inlineOnly = true;
        s->inRun = true;
        step(s);
        s->inRun = false;
        inlineOnly = was;
    }
    siopKick(s);
    return TRUE;
}

void siopKick(HwSiop* s) {
    if (s->inRun || s->offloaded) return;
    s->inRun = true;
    UINT64 n = 0;
    while (s->run == SIOP_RUNNING && !s->offloaded) {
        if (++n > STRETCH) {
            s->offloaded = true;
            ensureWorker(s);
            s->cv->notify_all();
            break;
        }
        step(s);
    }
    s->inRun = false;
}

void siopStart(HwSiop* s) {
    s->run = SIOP_RUNNING;
    s->hthArmed = false;
    siopKick(s);
}

void siopHalt(HwSiop* s) {
    s->run = SIOP_HALTED;
    s->hthArmed = false;
    s->post.active = false;
}

void siopSigp(HwSiop* s) {
    s->sigp = true;
    if (s->run == SIOP_WAIT_RESEL || s->run == SIOP_WAIT_SEL) {
        dspSet(s, s->alt);
        siopStart(s);
    }
}

void siopAbort(HwSiop* s) { siopDmaInt(s, SIOP_DSTAT_ABRT); }

void siopScsiInt(HwSiop* s, int reg, UINT8 bits, bool fatal) {
    HW_SCSI_TRACE("%s: SIST%d %02x%s", s->busName, reg, bits, fatal ? ", halted" : "");
    if (reg == 0) s->sist0 |= bits;
    else s->sist1 |= bits;
    if (fatal) siopHalt(s);
    siopLineUpdate(s);
}

void siopDmaInt(HwSiop* s, UINT8 bits) {
    HW_SCSI_TRACE("%s: DSTAT %02x, halted at %08x", s->busName, bits, dsp(s));
    s->dstat |= bits;
    siopHalt(s);
    siopLineUpdate(s);
}

namespace {

// ---- the chip on its bus

int devSelect(void* ctx, int tid, int iid, BOOL) {
    auto* s = static_cast<HwSiop*>(ctx);
    UINT16 resp = (UINT16)(s->r[SIOP_RESPID0] | s->r[SIOP_RESPID1] << 8);
    if (!(s->r[SIOP_SCID] & 0x20) || !(resp & (1u << tid))) return -1;
    s->r[SIOP_SSID] = (UINT8)(0x80 | iid);
    s->r[SIOP_STEST0] = (UINT8)((tid & 0x0F) << 4);  // SSAID: selected as
    s->selected = true;
    if (s->run == SIOP_WAIT_SEL) {
        s->selected = false;
        siopStart(s);
    } else if (s->run == SIOP_WAIT_ARB) {
        s->selected = false;
        dspSet(s, s->alt);
        siopStart(s);
    } else if (s->run == SIOP_HALTED) {
        siopScsiInt(s, 0, SIOP_SIST0_SEL, false);
    }
    return 0;
}

int devReselected(void* ctx, int iid, int tid) {
    auto* s = static_cast<HwSiop*>(ctx);
    if (!(s->r[SIOP_SCID] & 0x40) || !(s->dev.initiatorIds & (1u << iid))) return -1;
    s->r[SIOP_SSID] = (UINT8)(0x80 | tid);
    s->r[SIOP_STEST0] = (UINT8)((iid & 0x0F) << 4);  // SSAID: reselected as
    s->reselected = true;
    if (s->run == SIOP_WAIT_RESEL) {
        s->reselected = false;
        siopStart(s);
    } else if (s->run == SIOP_WAIT_ARB) {
        s->reselected = false;
        dspSet(s, s->alt);
        siopStart(s);
    } else if (s->run == SIOP_HALTED) {
        siopScsiInt(s, 0, SIOP_SIST0_RSL, false);
    }
    return 0;
}

void devReset(void* ctx) {
    auto* s = static_cast<HwSiop*>(ctx);
    s->post.active = false;
    s->ackHeld = false;
    s->reselected = s->selected = false;
    s->wsr = s->wss = false;
    siopScsiInt(s, 0, SIOP_SIST0_RST, s->run != SIOP_HALTED);
}

// ---- in target mode, facing a chip that pulls

int devPhase(void* ctx) {
    auto* s = static_cast<HwSiop*>(ctx);
    HwScsiConn c = hwScsiBusConn(s->bus);
    if (!c.connected || c.target != &s->dev) return HW_SCSI_BUS_FREE;
    return s->post.active ? s->post.phase : HW_SCSI_NO_REQ;
}

int devXfer(void* ctx, UINT8* buf, int len) {
    auto* s = static_cast<HwSiop*>(ctx);
    if (!s->post.active || len <= 0) return 0;
    UINT32 n = s->post.left < (UINT32)len ? s->post.left : (UINT32)len;
    bool send = hwScsiPhaseIn(s->post.phase);
    bool ok = send ? memRead(s, s->post.addr, buf, n) : memWrite(s, s->post.addr, buf, n);
    if (!ok) {
        s->post.active = false;
        moveDone(s, s->post.left, s->post.addr);
        siopDmaInt(s, SIOP_DSTAT_BF);
        return -1;
    }
    if (!send && s->post.first && n) s->r[SIOP_SFBR] = buf[0];
    s->post.first = false;
    s->post.addr += n;
    s->post.left -= n;
    if (s->post.left == 0) {
        s->post.active = false;
        moveDone(s, 0, s->post.addr);
        s->run = SIOP_RUNNING;
        if ((s->r[SIOP_SIEN0] & SIOP_SIST0_MA) && hwScsiBusIatn(s->bus)) siopScsiInt(s, 0, SIOP_SIST0_MA, true);
        siopKick(s);
    }
    return (int)n;
}

BOOL devIatn(void* ctx) {
    auto* s = static_cast<HwSiop*>(ctx);
    HwScsiConn c = hwScsiBusConn(s->bus);
    return c.connected && c.initiator == &s->dev && c.atn;
}

void devReq(void* ctx) {
    auto* s = static_cast<HwSiop*>(ctx);
    if (s->run == SIOP_WAIT_REQ) siopStart(s);
}

void devBusFree(void* ctx) {
    auto* s = static_cast<HwSiop*>(ctx);
    if (s->run == SIOP_WAIT_XFER && !siopConnected(s)) {  // the initiator let go: unexpected disconnect
        s->post.active = false;
        siopScsiInt(s, 0, SIOP_SIST0_UDC, true);
        return;
    }
    if (s->run == SIOP_WAIT_DISC || s->run == SIOP_WAIT_ARB || s->run == SIOP_WAIT_REQ) siopStart(s);
}

}  // namespace

const HwScsiDevOps siopDevOps = {devSelect, devPhase, devXfer, nullptr,  nullptr, devReselected,
                                 nullptr,   devIatn,  devReq,  devReset, devBusFree, nullptr};

extern "C" BOOL hwSiopSettle(HwSiop* s, int ms) {
    WorldLock w;
    std::unique_lock<WorldLock> lk(w);
    siopTakePosted(s);
    return s->cv->wait_for(lk, std::chrono::milliseconds(ms), [s] {
        siopTakePosted(s);
        return !s->offloaded && s->run != SIOP_RUNNING;
    });
}
