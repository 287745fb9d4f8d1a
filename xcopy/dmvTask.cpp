// Copy slots, copy tasks and held data: the slot table with its mutex and
// counters, the copy id, slot choice, installation, look-up, update and
// completion, the held-data monitor and borrowing, the abort entry of task
// management, the copy task from spawn to completion and the displays.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "core/util.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/cdblog.h"
#include "xcopy/dmv.h"

// One entry per running or remembered copy. A handle of -1 marks a free slot, which can still
// carry the results and held data of its last copy until it is reused.
DmvTask dmvTaskTab[DMV_SLOTS];
// Guards the table and the counters. It is null until dmvMonInit has run, which several entry
// points test.
SEM_ID dmvTaskTabMutex = nullptr;
int dmvCmdsRunning, dmvCmdsTotal, dmvConcurrentMax, dmvBufferCount;
int kxrDebug = 1, kxrFastEnable = 1, kxrBufDivisor = 8, kxrFastChunkCount = 4, kxrJoinFixedWrites = 1,
    ILI_switch = 1;
// The bypass switches make tape or disk transfers report success without I/O. kxrEOMFake counts
// good tape transfers down to a faked end of medium, and kxrFastCount counts the piped segments.
int kxrTapeBypass, kxrDiskBypass, kxrEOMFake, kxrFakeSenseBig, kxrFastCount;
int dmvBufWaitTries = 5;

namespace {

UINT32 now() { return (UINT32)tickGet(); }

void lock() { semTake(dmvTaskTabMutex, WAIT_FOREVER); }
void unlock() { semGive(dmvTaskTabMutex); }

bool validSlot(int slot) { return slot >= 0 && slot < DMV_SLOTS; }

// Drops the held data of a slot: buffer back to the 32 KB pool, monitor
// gone, held data discarded. Under the mutex.
void dropHeld(DmvTask* t) {
    if (t->heldBuf != nullptr) lbufPoolFree(t->heldBuf, (int)DMV_HELD_SIZE);
    // A monitor must not delete itself while it holds the mutex, hence the comparison with the
    // calling task.
    if (t->monitor != -1 && t->monitor != taskIdSelf()) taskDelete(t->monitor);
    t->monitor = -1;
    t->heldBuf = nullptr;
    t->heldLen = 0;
    t->status |= DMV_ST_HDD;
}

void updateLocked(DmvTask* t) {
    CTP* c = t->context;
    // An ended copy has no context any more, so its final counts and end tick stay as dmvTaskFree
    // left them. The held-data monitor relies on that tick.
    if (c == nullptr) return;
    t->lastTick = now();
    t->segments = c->CuSeg;
    t->bytesOut = c->bytesOut;
}

// Host side and 64-bit name must both match, since the copy id alone can be the same for two
// hosts.
bool sameHost(const DmvTask* t, IDEV* idev, UINT32 hi, UINT32 lo) {
    return t->hostIdev == idev && t->hostHi == hi && t->hostLo == lo;
}

// Adapters from the integer arguments of a spawned task to the real signatures.
int monitorBody(int slot, int tick) { return dmvHeldBufMon(slot, (UINT32)tick); }
int copyBody(int sno, int slot) { return sniaCopy(reinterpret_cast<SNO*>(sno), slot); }

}  // namespace

extern "C" {

void dmvTrace(const char* fmt, ...) {
    char line[256];
    // Text beyond 255 characters is cut off.
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    logMsg("%s", (int)line);
}

// A host side that gives no information leaves the name at 0:0, so comparisons still work on the
// idev alone.
void dmvHostOf(SNO* sno, IDEV** idev, UINT32* hi, UINT32* lo) {
    int type = 0, chan = 0, id = 0, hostType = 0;
    *idev = sno->itl != nullptr ? sno->itl->idev : nullptr;
    *hi = *lo = 0;
    if (*idev != nullptr && vcmGetInitiatorInfo(*idev, &type, &chan, &id, hi, lo, &hostType) != 0) *hi = *lo = 0;
}

UINT32 dmvMakeId(SNO* sno, int listId) {
    int type = 0, chan = 0, id = 0, hostType = 0;
    UINT32 hi = 0, lo = 0;
    if (sno->itl != nullptr && sno->itl->idev != nullptr)
        vcmGetInitiatorInfo(sno->itl->idev, &type, &chan, &id, &hi, &lo, &hostType);
    // One byte each for type, channel, initiator and list id: type 1, channel 2, id 3 and list 10h
    // make 01020310h. Larger values are cut to their low byte, so sameHost is checked besides.
    return ((UINT32)(type & 0xFF) << 24) | ((UINT32)(chan & 0xFF) << 16) | ((UINT32)(id & 0xFF) << 8) |
           (UINT32)(listId & 0xFF);
}

// Returns 1 when the host of sno may use the LUN and 0 when not. A command without a host side is
// refused.
int dmvHostMayReach(SNO* sno, int lun) {
    IDEV* idev = sno->itl != nullptr ? sno->itl->idev : nullptr;
    int type = 0, chan = 0, id = 0, hostType = 0;
    UINT32 hi = 0, lo = 0;
    if (idev == nullptr) return 0;
    // The router's own copies (mirror resynchronisation) and hosts outside
    // Fibre Channel are not under access control; a host side that tells
    // nothing of its hosts (SCSI over IP) is none of Fibre Channel's.
    if (vcmGetInitiatorInfo(idev, &type, &chan, &id, &hi, &lo, &hostType) != 0) return 1;
    if (type != IDEV_TYPE_FC || (sno->flags & SNO_FLAG_INTERNAL)) return 1;
    // While access control is not active, Fibre Channel hosts are not restricted either.
    if (pvlState != PVL_STATE_ACTIVE) return 1;
    // Walks the LUNs granted to this host name. -2 ends the list early; other values that do not
    // match are passed over.
    for (int h = 0; h < 256; h++) {
        int r = pvlAccessGet(hi, lo, h);
        if (r == -2) return 0;
        if (r == lun) return 1;
    }
    return 0;
}

int dmvMonInit(void) {
    // A second call leaves the table alone, so copies in progress are not wiped out.
    if (dmvTaskTabMutex != nullptr) {
        csLogMsg(2, "DMV: Already initialized!");
        return 0;
    }
    dmvTaskTabMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (dmvTaskTabMutex == nullptr) {
        csLogMsg(2, "DMV: Mutex initialization failed!");
        return -1;
    }
    dmvCmdsRunning = dmvCmdsTotal = dmvConcurrentMax = 0;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        memset(t, 0, sizeof *t);
        // The zeros of memset would mean slot 0 in use; -1 is the mark for a free slot and for no
        // monitor.
        t->handle = -1;
        t->copyId = 0xFFFFFFFFu;
        t->status = 0xFFFFFFFFu;
        t->monitor = -1;
    }
    int n = lbufPool[LBUF_POOL_A].count;
    // No more buffers are counted than there are slots to use them.
    dmvBufferCount = n < DMV_SLOTS ? n : DMV_SLOTS;
    return 0;
}

// Claims a slot and returns its index, or -1 when all are busy. The total counts the request even
// if it fails.
int dmvTaskAllocate(void) {
    if (dmvTaskTabMutex == nullptr) return -1;
    lock();
    dmvCmdsTotal++;
    int pick = -1;
    bool fromHeld = false;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (t->handle != -1 || t->heldBuf != nullptr) continue;
        // First choice is a free slot without held data, the least used one. On equal counts the
        // lowest index wins, and spreading the use keeps old results readable longer.
        if (pick < 0 || t->useCount < dmvTaskTab[pick].useCount) pick = i;
    }
    if (pick < 0) {
        for (int i = 0; i < DMV_SLOTS; i++) {
            DmvTask* t = &dmvTaskTab[i];
            if (t->handle != -1 || t->heldBuf == nullptr) continue;
            // If that finds nothing, the slot whose copy ended longest ago gives up its held data.
            if (pick < 0 || t->lastTick < dmvTaskTab[pick].lastTick) pick = i;
        }
        fromHeld = pick >= 0;
    }
    if (pick < 0) {
        unlock();
        return -1;
    }
    DmvTask* t = &dmvTaskTab[pick];
    // Noted before the increment below turns the highest count into 0, which would make this slot
    // look unused.
    bool wrapped = t->useCount == 0xFFFFFFFFu;
    t->handle = pick;
    t->copyId = 0xFFFFFFFFu;
    t->segments = 0;
    t->status = 0;
    t->useCount++;
    t->bytesOut = 0;
    t->startTick = now();
    t->lastTick = 0;
    t->t10 = 0;
    t->senseLen = 0;
    if (t->heldBuf != nullptr) {
        lbufPoolFree(t->heldBuf, (int)DMV_HELD_SIZE);
        // The monitor still sleeps on the old copy's data; with that freed it has nothing left to
        // do.
        if (t->monitor != -1) taskDelete(t->monitor);
    }
    t->heldBuf = nullptr;
    t->heldLen = 0;
    t->nrcr = 0;
    t->monitor = -1;
    t->hostIdev = nullptr;
    t->hostHi = t->hostLo = 0;
    // After held data was sacrificed or a count wrapped, all slots start again with equal use.
    if (fromHeld || wrapped)
        for (auto& s : dmvTaskTab) s.useCount = 0;
    dmvCmdsRunning++;
    if (dmvCmdsRunning > dmvConcurrentMax) dmvConcurrentMax = dmvCmdsRunning;
    unlock();
    return pick;
}

// Ties the copy to its slot. Returns -1 when the id is free, or the slot of a running copy of the
// same host with the same id, which means the new copy is a duplicate.
int dmvTaskInstall(int slot, CTP* ctp) {
    if (!validSlot(slot)) return -1;
    IDEV* idev;
    UINT32 hi, lo;
    dmvHostOf(ctp->sno, &idev, &hi, &lo);
    UINT32 id = dmvMakeId(ctp->sno, (int)ctp->listId);
    lock();
    DmvTask* me = &dmvTaskTab[slot];
    // The context is set before the duplicate check, so dmvTaskFree can record the results of a
    // refused copy too. Its copyId stays unset, so a search does not find it in place of the
    // running one.
    me->context = ctp;
    ctp->slot = (UINT32)slot;
    me->hostIdev = idev;
    me->hostHi = hi;
    me->hostLo = lo;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (i != slot && t->handle >= 0 && t->copyId == id && sameHost(t, idev, hi, lo)) {
            unlock();
            return i;
        }
    }
    int last = -1;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        // A start tick of 0 marks a slot that has not held a copy.
        if (i == slot || t->handle >= 0 || t->copyId != id || t->startTick == 0 || !sameHost(t, idev, hi, lo)) continue;
        if (last < 0 || t->startTick > dmvTaskTab[last].startTick) last = i;
    }
    // The host is reusing the id, so the held data of its latest ended copy under that id is given
    // up.
    if (last >= 0 && dmvTaskTab[last].heldBuf != nullptr) dropHeld(&dmvTaskTab[last]);
    me->copyId = id;
    unlock();
    return -1;
}

// Mode 0: the running copy with this id; mode 1: else the latest ended one.
// Only copies of the same host count (a caller without host passes NULL
// and the name 0:0 of its own side).
static int searchLocked(UINT32 id, int mode, IDEV* idev, UINT32 hi, UINT32 lo, bool anyHost) {
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (t->handle >= 0 && t->copyId == id && (anyHost || sameHost(t, idev, hi, lo))) return i;
    }
    if (mode != 1) return -1;
    int last = -1;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (t->handle >= 0 || t->copyId != id || t->startTick == 0) continue;
        if (!anyHost && !sameHost(t, idev, hi, lo)) continue;
        // Among ended copies with the same id the one started last wins, so a reader gets the most
        // recent result.
        if (last < 0 || t->startTick > dmvTaskTab[last].startTick) last = i;
    }
    return last;
}

// Looks across all hosts, unlike dmvHostSearchLocked. The slot may change owner as soon as the
// mutex is released.
int dmvIdSearch(UINT32 id, int mode) {
    if (dmvTaskTabMutex == nullptr) return -1;
    lock();
    int r = searchLocked(id, mode, nullptr, 0, 0, true);
    unlock();
    return r;
}

// The same for the host of sno; under the mutex (RECEIVE COPY RESULTS).
int dmvHostSearchLocked(SNO* sno, UINT32 id) {
    IDEV* idev;
    UINT32 hi, lo;
    dmvHostOf(sno, &idev, &hi, &lo);
    return searchLocked(id, 1, idev, hi, lo, false);
}

void dmvTaskUpdateLocked(int slot) {
    if (validSlot(slot)) updateLocked(&dmvTaskTab[slot]);
}

int dmvTaskUpdate(int slot) {
    if (!validSlot(slot) || dmvTaskTabMutex == nullptr) return -1;
    lock();
    updateLocked(&dmvTaskTab[slot]);
    unlock();
    return 0;
}

// Ends a copy: moves what must outlive it from the CTP into the slot and frees the slot for reuse.
// It also serves a copy that failed to spawn and has no context yet.
int dmvTaskFree(int slot, int status) {
    if (!validSlot(slot)) return -1;
    lock();
    DmvTask* t = &dmvTaskTab[slot];
    dmvCmdsRunning--;
    t->lastTick = now();
    // The SCSI status goes into the upper half: status 8 gives 80000h plus DMV_ST_ERROR.
    t->status = status == 0 ? DMV_ST_GOOD : (((UINT32)status << 16) + DMV_ST_ERROR);
    CTP* c = t->context;
    if (c != nullptr) {
        t->segments = c->CuSeg;
        t->bytesOut = c->bytesOut;
        t->senseLen = c->savedSenseLen;
        t->nrcr = c->nrcr;
        if (c->heldBuf != nullptr) {
            dmvHeldLinear(c);
            t->heldBuf = c->heldBuf;
            t->heldLen = c->heldLen;
            // The slot owns the held buffer from here on. Clearing the CTP's pointer keeps the
            // buffer from having two owners.
            c->heldBuf = nullptr;
            c->heldLen = 0;
            if (c->heldDiscarded) t->status |= DMV_ST_HDD;
            char name[24];
            snprintf(name, sizeof name, "bMon%d", slot);
            // The end tick identifies this copy to the monitor, so a later copy in the same slot
            // is not mistaken for it.
            t->monitor = taskSpawn(name, 80, 0, 500, PF_FUNC(monitorBody), slot, (int)t->lastTick);
        }
        if (t->senseLen != 0 && c->tgtSense != nullptr) {
            // The target's sense lies in the host sense area from byte 19.
            size_t avail = ITL_SENSE_SIZE - 19;
            memset(t->sense, 0, sizeof t->sense);
            // The host's sense area is reused by later commands, so the target's sense is copied
            // into the slot, limited by what fits behind byte 19.
            memcpy(t->sense, c->tgtSense, avail < DMV_SENSE_KEEP ? avail : DMV_SENSE_KEEP);
        }
    }
    DMV_TRACE(4, "dmvTaskFree: Status = %d Segment = %d XferCount = %d Sense Len = %d\n", status, (int)t->segments,
              (int)dmvBytes32(t->bytesOut), t->senseLen);
    // The context goes once its values have been copied, so later look-ups no longer touch the
    // CTP.
    t->context = nullptr;
    t->handle = -1;
    unlock();
    return 0;
}

int dmvHeldBufMon(int slot, UINT32 tick) {
    // The host has three minutes to fetch the held data.
    taskDelay(180 * sysClkRateGet());
    if (!validSlot(slot)) return 0;
    lock();
    DmvTask* t = &dmvTaskTab[slot];
    // All three conditions are tested again after the wait: the slot may have been reused, or its
    // data dropped in the meantime.
    if (t->handle == -1 && t->lastTick == tick && t->heldBuf != nullptr) {
        lbufPoolFree(t->heldBuf, (int)DMV_HELD_SIZE);
        t->heldBuf = nullptr;
        t->heldLen = 0;
        t->status |= DMV_ST_HDD;
        // The task is about to end by itself, so its id must not remain for someone to delete
        // later.
        t->monitor = -1;
    }
    unlock();
    return 0;
}

// Takes the buffer of the copy that ended longest ago for a new use, at the price of its held
// data. The caller owns the DMV_HELD_SIZE bytes afterwards; nullptr means that no ended copy holds
// any.
void* dmvHeldBufGet(void) {
    if (dmvTaskTabMutex == nullptr) return nullptr;
    lock();
    int pick = -1;
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (t->handle != -1 || t->heldBuf == nullptr) continue;
        if (pick < 0 || t->lastTick < dmvTaskTab[pick].lastTick) pick = i;
    }
    void* buf = nullptr;
    if (pick >= 0) {
        DmvTask* t = &dmvTaskTab[pick];
        if (t->monitor != -1) taskDelete(t->monitor);
        buf = t->heldBuf;
        t->heldBuf = nullptr;
        t->heldLen = 0;
        t->status |= DMV_ST_HDD;
        t->monitor = -1;
    }
    unlock();
    return buf;
}

// Marks copies for abort and returns at once. The engines and transfer loops notice the flag
// through dmvAborted.
int dmvItlAbort(ITL* itl, int all, UINT32 tag) {
    // Interrupts are locked instead of taking the mutex, so the abort does not wait for a task
    // that holds the table.
    UINT32 key = fastIntLock();
    for (auto& t : dmvTaskTab) {
        CTP* c = t.context;
        if (t.handle < 0 || c == nullptr || c->sno == nullptr || c->sno->itl != itl) continue;
        // With all at 1 the copies on this nexus are marked whatever their tag; with 0 just the
        // one whose tag matches.
        if (all == 1 || (all == 0 && c->sno->tag == tag)) c->flags = c->flags | CTP_ABORTED;
    }
    fastIntUnlock(key);
    return 0;
}

int dmvAborted(const CTP* ctp) { return (ctp->flags & CTP_ABORTED) != 0; }

void dmvFlagSet(CTP* ctp, UINT32 bits, int on) {
    // dmvItlAbort changes the same word, so reading and writing it back must not be interrupted or
    // an abort could be lost.
    UINT32 key = fastIntLock();
    if (on) {
        ctp->flags = ctp->flags | bits;
    } else {
        ctp->flags = ctp->flags & ~bits;
    }
    fastIntUnlock(key);
}

// Runs the copy in a task of its own. Returns 0 once it is started; otherwise BUSY has already
// been sent to the host and 8 is returned.
int dmvTaskSpawn(SNO* sno) {
    int slot = dmvTaskAllocate();
    if (slot < 0) {
        DMV_TRACE(1, "DMV: Too Many Tasks!\n");
        vcmSendStatus(sno, 8);
        return 8;
    }
    char name[24];
    snprintf(name, sizeof name, "dmvTask%d", slot);
    // Set before the spawn, because the new task may run at once. It is taken back if the spawn
    // fails.
    sno->flags |= SNO_FLAG_NO_IDEV_DONE;
    if (taskSpawn(name, 65, 0, 8192, PF_FUNC(copyBody), (int)(uintptr_t)sno, slot) == -1) {
        sno->flags &= ~SNO_FLAG_NO_IDEV_DONE;
        dmvTaskFree(slot, 8);
        vcmSendStatus(sno, 8);
        return 8;
    }
    return 0;
}

void logMemDump(const void* addr, int len) {
    const UINT8* p = static_cast<const UINT8*>(addr);
    // At most 27 lines of 16 bytes are printed. A full line needs about 72 characters, well within
    // the buffer.
    if (len > 432) len = 432;
    for (int off = 0; off < len; off += 16) {
        char line[128];
        int n = snprintf(line, sizeof line, "  %04d: ", off);
        for (int i = off; i < len && i < off + 16; i++) n += snprintf(line + n, sizeof line - (size_t)n, "%02xh ", p[i]);
        snprintf(line + n, sizeof line - (size_t)n, "\n");
        logMsg("%s", (int)line);
    }
    checkOutputBuf();
}

void dmvShowSense(SNO* sno) {
    const UINT8* s = sno->itl->sense;
    DMV_TRACE(1, "DMV return sensen data %02xh %02xh/%02xh back to host\n", s[2] & 0x0F, s[12], s[13]);
    if (kxrDebug >= 3) {
        dmvTrace(" residual = %d, additional sense len = %d\n", (int)bfGetBe32(s + 3), s[7]);
        // Byte 7 gives the number of sense bytes from byte 8 on.
        logMemDump(s + 8, s[7]);
    }
}

int ctpShow(CTP* c, int toLog) {
    char a[160], b[160];
    snprintf(a, sizeof a, "   Id %d, Pri %d, IDA %d, IOf %d, Buf %p, CuSeg %d\n", (int)c->listId, (int)c->priority,
             (int)c->IDA, (int)c->IOf, (void*)c->Buf, (int)c->CuSeg);
    snprintf(b, sizeof b, "   BfA %d, WOf %d, ROf %d, BRq %d, BTT %d, BkN %d\n", (int)c->BfA, (int)c->WOf,
             (int)c->ROf, (int)c->BRq, (int)c->BTT, (int)c->BkN);
    if (toLog) {
        logMsg("%s", (int)a);
        logMsg("%s", (int)b);
    } else {
        printf("%s%s", a, b);
    }
    return 0;
}

// Mode -1 lists the running copies as a table, -2 the ended ones too, and 0 or more prints details
// of the running ones. The mutex is held while printing, so the rows belong together.
int dmvShow(int mode) {
    if (dmvTaskTabMutex == nullptr) return -1;
    lock();
    printf("DMV: Active = %d, Max Active = %d, Total = %d, Fast Segs = %d\n\n", dmvCmdsRunning, dmvConcurrentMax,
           dmvCmdsTotal, kxrFastCount);
    if (mode < 0) {
        printf("  Indx Hndl   TyChHsLi T10 Seg. Bytes Out  Status     Start      Duration Count      KB/Sec   HeldBuf\n");
        printf("  ---- ---- ---------- --- ---- ---------- ---------- ---------- -------- ---------- ------  --------\n");
    }
    for (int i = 0; i < DMV_SLOTS; i++) {
        DmvTask* t = &dmvTaskTab[i];
        if (t->handle < 0 && mode != -2) continue;
        updateLocked(t);
        if (mode >= 0) {
            printf("\nIndex = %d, id = 0x%08X\n", i, t->copyId);
            if (t->context != nullptr) ctpShow(t->context, 0);
            continue;
        }
        UINT32 dur = t->lastTick != 0 ? t->lastTick - t->startTick : 0;
        // KB per second at 60 ticks a second: bytes / 1024 * 60 / ticks is the same as bytes / 256
        // * 15 / ticks. 6144000 bytes in 600 ticks give 600.
        UINT32 rate = dur != 0 ? (UINT32)((t->bytesOut / 256) * 15 / dur) : 0;
        printf("  %4d %4d 0x%08x %3d %4d %10u 0x%08X %10u %8u %10u %6d    %u\n", i, t->handle, t->copyId, (int)t->t10,
               (int)t->segments, dmvBytes32(t->bytesOut), t->status, t->startTick, dur, t->useCount, (int)rate,
               t->heldLen);
    }
    unlock();
    return 0;
}

int dmv(void) { return dmvShow(-1); }
int dmva(void) { return dmvShow(-2); }
int dmvl(void) { return dmvShow(0); }

}  // extern "C"
