// The device monitor and member synchronisation. Each mirrored disk has one
// monitor task that carries out what operators and the I/O paths ask of its
// members: suspension, the primary role, and bringing a member up to date.
// A synchronisation copies the whole disk from the primary to the member,
// chunk by chunk, through the router's own EXTENDED COPY on router LUN 0,
// while the member already receives every host write; a host write into the
// chunk being copied makes that chunk be copied again, in smaller steps.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "xcopy/dmv.h"

namespace {

constexpr UINT32 kChunkMax = 4096;
constexpr int kListLen = 76;
constexpr int kCopyBuf = 128;
constexpr int kSyncStarting = -2;

void memberEvent(int code, RpqDevice* d, RpqMember* m) {
    UINT32 w[3] = {d->id, m->slot + 1, m->lun};
    rpqEvent(code, 3, w);
}

void wake(RpqDevice* d) {
    if (d->monSem != nullptr) semGive(d->monSem);
}

int monEntry(int dev, int, int, int, int, int, int, int, int, int) {
    return rpqDevMon(reinterpret_cast<RpqDevice*>((uintptr_t)(UINT32)dev));
}

int syncEntry(int dev, int mbr, int, int, int, int, int, int, int, int) {
    return rpqMbrSync(reinterpret_cast<RpqDevice*>((uintptr_t)(UINT32)dev),
                      reinterpret_cast<RpqMember*>((uintptr_t)(UINT32)mbr));
}

// The EXTENDED COPY of one synchronisation: CDB, then the 143r1 parameter
// list with the primary as source and the member as destination.
void copyBuild(UINT8* b, const RpqDevice* d, UINT32 srcLun, UINT32 dstLun) {
    memset(b, 0, kCopyBuf);
    b[0] = 0x83;
    bfPutBe32(b + 10, kListLen);
    UINT8* l = b + 16;
    l[0] = (UINT8)d->id;
    bfPutBe16(l + 2, 48);
    bfPutBe32(l + 4, 20);
    UINT32 bs = d->tdev->blockSize;
    for (int t = 0; t < 2; t++) {
        UINT8* td = l + 8 + 24 * t;
        td[0] = 0xE0;
        td[3] = 20;
        bfPutBe16(td + 12, (UINT16)(t == 0 ? srcLun : dstLun));
        td[21] = (UINT8)(bs >> 16);
        td[22] = (UINT8)(bs >> 8);
        td[23] = (UINT8)bs;
    }
    UINT8* sd = l + 56;
    sd[0] = 0x02;
    bfPutBe16(sd + 2, 16);
    bfPutBe16(sd + 4, 0);
    bfPutBe16(sd + 6, 1);
}

void copySegment(UINT8* b, UINT32 blocks, UINT32 lba) {
    UINT8* sd = b + 16 + 56;
    bfPutBe16(sd + 10, (UINT16)blocks);
    bfPutBe32(sd + 12, lba);
    bfPutBe32(sd + 16, lba);
}

// The longest one chunk's copy may take: the data mover's read of the
// primary and write of the member, each bounded as a member command is.
int copyTimeout() { return sysClkRateGet() * 300; }

constexpr int kCopyLost = -2;  // the copy did not end in time; its SNO stays with it

// One copy of a chunk, up to two attempts; 0 when it was copied.
int copyChunk(RpqDevice* d, RpqMember* m, SNO* sno, ITL* itl, UINT8* b) {
    int r = -1;
    for (int left = 3; --left >= 1;) {
        rpqSnoSet(sno, itl, 0, b, 16, nullptr, kListLen, 2);
        sno->flags = 0;  // the list is data the copy takes from this side
        sno->idev_data[2] = (UINT32)(uintptr_t)(b + 16);
        sno->idev_data[3] = kListLen;
        sno->hostLen = kListLen;
        UINT32 key = fastIntLock();
        itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
        fastIntUnlock(key);
        r = scSnoCmdTimeout(sno, copyTimeout());
        rpqTrace(r != 0 ? 1 : 4, "rpqMbrSync: Dev %d, Mbr %d, Retries %d, Status %d\n", (int)d->id, (int)m->slot + 1,
                 left, r);
        if (r == 0) return 0;
        int op = RPQ_OP_SYNC, skey = 0, asc = 0, ascq = 0, status = r;
        bool again = true;
        if (r == -1) {
            logMsg("rpqMbrSync: scSno ERROR: %s\n", (int)(uintptr_t)strerror(errno));
            // No answer in time: the copy is aborted and not tried again, as
            // the aborted command may still hold its SNO.
            vcmAbortTask(itl, 0);
            rpqRetryEvent(d, m, 0, op, 2, 0, 0, 0);
            return kCopyLost;
        } else if (r == 8) {
            logMsg("rpqMbrSync: BUSY\n");
        } else if (r != 2) {
            logMsg("rpqMbrSync: Unknown Status returned %d\n", r);
        } else {
            if (!(itl->flags & ITL_FLAG_SENSE_VALID)) {
                int rs = rpqReqSense(sno);
                if (rs != 0) logMsg("rpqMbrSync: Request Sense Fails: Status %d\n", rs);
            }
            static const UINT8 kNone[ITL_SENSE_SIZE] = {};
            const UINT8* s = rpqMbrSense(itl);
            if (s == nullptr) s = kNone;
            const int room = s == kNone ? ITL_SENSE_SIZE : ITL_SENSE_SIZE - (int)(s - itl->sense);
            rpqTrace(2, "Sync: Dev %d, Mbr %d: Itl Sense Data @ 0x%p, len %d\n", (int)d->id, (int)m->slot + 1,
                  (int)(uintptr_t)s, (int)itl->senseLen);
            if (rpqDebug > 1) logMemDump(s, (int)itl->senseLen < room ? (int)itl->senseLen : room);
            int ckey = s[2] & 0x0F;
            skey = ckey, asc = s[12], ascq = s[13];
            if (ckey == 0x0A && s[12] == 0x3E && s[13] == 0x01) {
                int off = 0;
                if (s[8] != 0) off = s[8], op = RPQ_OP_SYNCR;
                else if (s[9] != 0) off = s[9], op = RPQ_OP_SYNCW;
                if (off != 0 && off + 14 < room && s[off] == 2) {
                    const UINT8* t = s + off + 1;
                    skey = t[2] & 0x0F, asc = t[12], ascq = t[13];
                }
            }
            if (ckey == 1) return 0;
            again = ckey == 0 || ckey == 6 || ckey == 11;
            status = 2;
        }
        if (!again) left = 0;
        rpqRetryEvent(d, m, left, op, status, skey, asc, ascq);
        if (!again) break;
    }
    return r == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int rpqBlockMark(void) { return 0; }

int rpqMonTaskSpawn(RpqDevice* d) {
    if (d->monTid != 0 && taskIdVerify(d->monTid) == OK) return 0;
    if (d->monSem == nullptr) d->monSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    d->monStop = 0;
    char name[24];
    snprintf(name, sizeof name, "rpqDevMon%02d", (int)d->id);
    int tid = d->monSem != nullptr
                  ? taskSpawn(name, 80, 0, 8192, reinterpret_cast<FUNCPTR>(monEntry), (int)(uintptr_t)d)
                  : -1;
    if (d->monSem == nullptr || tid == -1) {
        logMsg("   rpqMonTaskSpawn: BAD Sem %p, or Task Id %d\n", (int)(uintptr_t)d->monSem, tid);
        return -1;
    }
    d->monTid = tid;
    rpqTrace(2, "   rpqMonTaskSpawn: Dev %d, Id %p\n", (int)d->id, tid);
    return 0;
}

int rpqMonTaskStop(RpqDevice* d) {
    if (d->monTid == 0 || taskIdVerify(d->monTid) != OK) {
        d->monTid = 0;
        return 0;
    }
    SEM_ID gone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (gone == nullptr) return -1;
    d->monGone = gone;
    d->monStop = 1;
    wake(d);
    semTake(gone, WAIT_FOREVER);
    semDelete(gone);
    d->monGone = nullptr;
    d->monTid = 0;
    return 0;
}

int rpqDevMonRun(void) {
    for (RpqDevice* d = rpqCtrl; d != nullptr; d = d->next) wake(d);
    return 0;
}

int rpqDevMon(RpqDevice* d) {
    for (;;) {
        if (semTake(d->monSem, WAIT_FOREVER) != OK) break;
        if (d->monStop || (d->flags & RPQ_D_REMOVED)) break;
        rpqTrace(2, "rpqDevMon: Dev %d: Wakeup\n", (int)d->id);
        int seen = 0;
        for (int s = 0; s < RPQ_MAX_MBRS && seen < d->memberCount; s++) {
            RpqMember* m = &d->members[s];
            if (!(m->flags & RPQ_M_VALID)) continue;
            seen++;
            if (m->flags & RPQ_M_SYNCING) continue;
            if (m->flags & RPQ_M_SUSPEND_REQ) rpqMbrSuspend(d, m);
            if (d->syncTid != -1) continue;
            if (m->flags & RPQ_M_RESYNC_REQ) {
                char name[24];
                snprintf(name, sizeof name, "rpqSync_%02d_%d", (int)d->id, s);
                // Starting: the new task may end before its id is stored.
                d->syncTid = kSyncStarting;
                int tid = taskSpawn(name, 81, 0, 8192, reinterpret_cast<FUNCPTR>(syncEntry), (int)(uintptr_t)d,
                                    (int)(uintptr_t)m);
                UINT32 key = fastIntLock();
                if (tid == -1 || d->syncTid == kSyncStarting) d->syncTid = tid;
                fastIntUnlock(key);
                continue;
            }
            if (m->flags & RPQ_M_PRI_REQ) rpqMbrPriSelect(d, m);
        }
        if (seen < d->memberCount) {
            rpqTrace(1, "rpqDevMon: Dev %d: mcount changed: %d to %d!\n", (int)d->id, d->memberCount, seen);
            RpqSemGuard dlock(d->mutex);
            d->memberCount = seen;
            RpqSemGuard tlock(rpqPerTabMutex);
            if (d->rec != nullptr && d->rec->memberCount != (UINT32)seen) {
                d->rec->memberCount = (UINT32)seen;
                rpqFileChanged();
            }
        }
        rpqFileFlush();
    }
    // The stopping task may release the device as soon as it is told.
    SEM_ID gone = d->monGone;
    d->monTid = 0;
    if (gone != nullptr) semGive(gone);
    return 0;
}

int rpqMbrSuspend(RpqDevice* d, RpqMember* m) {
    {
        RpqSemGuard dlock(d->mutex);
        rpqTrace(2, "rpqMbrSuspend: Dev %d, Mbr %d\n", (int)d->id, (int)m->slot + 1);
        {
            RpqSemGuard mlock(m->mutex);
            bool primary = (m->flags & RPQ_M_PRIMARY) != 0;
            m->flags &= ~(RPQ_M_ONLINE | RPQ_M_SYNCED | RPQ_M_RESYNC_REQ | RPQ_M_SUSPEND_REQ | RPQ_M_PRIMARY);
            m->flags |= RPQ_M_SUSPENDED;
            if (primary) rpqPriSet(d);
            rpqPerMbrFlagSet(m);
            rpqFileChanged();
            rpqFileFlush();
        }
        rpqOrderSet(d);
    }
    memberEvent(51, d, m);
    wake(d);
    return 0;
}

int rpqMbrPriSelect(RpqDevice* d, RpqMember* m) {
    RpqSemGuard dlock(d->mutex);
    rpqTrace(2, "rpqMbrPriSelect: Select Mbr %d as primary for Dev %d\n", (int)m->slot + 1, (int)d->id);
    RpqMember* old = d->readList[0];
    if (d->readCount == 0 || old == nullptr) {
        rpqTrace(1, "rpqMbrPriSelect: No Primary Selected for Dev %d\n", (int)d->id);
        return -1;
    }
    rpqTrace(2, "rpqMbrPriSelect: Deselect Mbr %d as Primary for Dev %d\n", (int)old->slot + 1, (int)d->id);
    {
        RpqSemGuard olock(old->mutex);
        old->flags &= ~RPQ_M_PRIMARY;
        rpqPerMbrFlagSet(old);
    }
    {
        RpqSemGuard mlock(m->mutex);
        m->flags = (m->flags & ~RPQ_M_PRI_REQ) | RPQ_M_PRIMARY;
        rpqPerMbrFlagSet(m);
    }
    rpqOrderSet(d);
    return 0;
}

int rpqMbrSync(RpqDevice* d, RpqMember* m) {
    memberEvent(53, d, m);
    int result = -1;
    {
        RpqSemGuard dlock(d->mutex);
        {
            RpqSemGuard mlock(m->mutex);
            m->flags &= ~(RPQ_M_WRITE_FAIL | RPQ_M_READ_FAIL | RPQ_M_ONLINE | RPQ_M_SUSPENDED | RPQ_M_SYNCED);
            m->flags |= RPQ_M_SYNCING;
            m->syncPoint = 0;
            m->hit = 0;
            m->chunk = kChunkMax;
        }
        rpqOrderSet(d);
    }
    // Writes that took the lists before the member was on them are not
    // written to it and may not have reached the primary yet: the copy reads
    // the primary once they have ended.
    rpqListDrain(d);
    UINT8* b = static_cast<UINT8*>(amemcalloc(1, kCopyBuf, AMEM_IO));
    SNO* sno = b != nullptr ? rpqSnoGet() : nullptr;
    TDEV* lun0 = static_cast<TDEV*>(mapGetDeviceFromSsaLun(0));
    ITL* itl = nullptr;
    bool copied = false;
    if (b == nullptr || sno == nullptr) {
        rpqTrace(1, "rpqMbrSync: no buffer\n");
    } else if (lun0 == nullptr) {
        rpqTrace(1, "rpqMbrSync: Dev %d, No Tdev for LUN %d\n", (int)d->id, 0);
    } else if ((itl = scItlGet(lun0)) == nullptr) {
        rpqTrace(1, "rpqMbrSync:  Dev %d, No Itl for LUN %d\n", (int)d->id, 0);
    } else {
        rpqTrace(2, "rpqMbrSync: Dev %d, Mbr %d, Itl 0x%p: Start Sync\n", (int)d->id, (int)m->slot + 1,
              (int)(uintptr_t)itl);
        RpqMember* primary;
        {
            RpqSemGuard dlock(d->mutex);
            primary = d->readList[0];
        }
        // Without a primary there is nothing to copy from: the member is not
        // brought up to date, whatever it holds.
        if (primary == nullptr || primary == m) {
            rpqTrace(1, "rpqMbrSync: Dev %d, Mbr %d: No Primary\n", (int)d->id, (int)m->slot + 1);
        } else {
            copyBuild(b, d, primary->lun, m->lun);
            copied = true;
        }
        UINT32 remaining = copied ? d->tdev->blocks : 0, point = 0, size = kChunkMax, current = kChunkMax;
        int clean = 0;
        const UINT32 stop = RPQ_M_FAILED | RPQ_M_SUSPEND_REQ;
        while (remaining != 0 && !(m->flags & stop) && !(d->flags & RPQ_D_REMOVED)) {
            if (remaining < current) {
                current = remaining;
                RpqSemGuard mlock(m->mutex);
                m->chunk = remaining;
            }
            copySegment(b, current, point);
            int r = copyChunk(d, m, sno, itl, b);
            RpqSemGuard mlock(m->mutex);
            if (r != 0) {
                if (r == kCopyLost) sno = nullptr, b = nullptr;
                copied = false;
                break;
            }
            if (m->hit) {
                clean = 0;
                if (size > 1) size /= 2, current = size;
                rpqTrace(2, "rpqMbrSync: Dev %2d, Mbr %d: HIT - ReSync %u Blocks @ lba %u\n", (int)d->id,
                      (int)m->slot + 1, (int)current, (int)point);
                m->hit = 0;
                m->chunk = size;
            } else {
                remaining -= current;
                point += current;
                if (++clean >= 2 && size < kChunkMax) {
                    size *= 2;
                    current = size;
                    m->chunk = size;
                    clean = 0;
                    rpqTrace(2, "rpqMbrSync: Dev %2d, Mbr %d: Increase Size to %u blocks\n", (int)d->id,
                          (int)m->slot + 1, (int)size);
                }
            }
            m->syncPoint = point;
        }
        if (d->flags & RPQ_D_REMOVED) copied = false;
    }
    {
        RpqSemGuard mlock(m->mutex);
        m->flags &= ~(RPQ_M_SYNCING | RPQ_M_RESYNC_REQ);
        if (copied) {
            result = 0;
            if (!(m->flags & (RPQ_M_FAILED | RPQ_M_SUSPENDED | RPQ_M_SUSPEND_REQ)))
                m->flags |= RPQ_M_ONLINE | RPQ_M_SYNCED;
            else
                rpqTrace(2, "rpqMbrSync: Dev %d Mbr %d: Sync Suspended\n", (int)d->id, (int)m->slot + 1);
        } else {
            m->flags |= RPQ_M_SUSPENDED;
        }
        rpqPerMbrFlagSet(m);
        rpqFileFlush();
    }
    rpqSnoPut(sno);
    if (b != nullptr) amemfree(b);
    {
        RpqSemGuard dlock(d->mutex);
        rpqOrderSet(d);
    }
    UINT32 w[6] = {d->id, m->slot + 1, m->lun, 0, 0, 0};
    rpqEvent(result == 0 ? 54 : 55, 6, w);
    d->syncTid = -1;
    wake(d);
    return result;
}

}  // extern "C"
