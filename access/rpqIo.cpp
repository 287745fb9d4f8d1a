// Mirrored reads and writes: a read is served by the primary member, a
// write goes to every writable member at once; a member that keeps failing
// leaves service and, when no member is left for writing, the virtual disk
// goes offline. Member commands run as internal SNOs on each member's own
// nexus with the host's CDB unchanged, so member and virtual block numbers
// are the same. Also the retry event and the member failure routine that
// synchronisation, verify and format share.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scCmd.h"
#include "xcopy/dmv.h"

namespace {

constexpr UINT32 kPiece = 0x200000;  // 2 MB: the most one host command stages at a time

// The limit is 120 seconds expressed in clock ticks: at 60 ticks a second it is 7200.
int ioTimeout() { return sysClkRateGet() * 120; }

// The 64-bit sum keeps a block number near the 32-bit limit from wrapping round to a small value.
// A request that ends exactly at the last block is in range.
bool outOfRange(UINT32 lba, UINT32 blocks, const TDEV* t) { return (UINT64)lba + blocks > t->blocks; }

// The host command's status when no member could do the I/O: a member's
// SCSI status as it was (BUSY stays BUSY), else CHECK CONDITION.
int failStatus(int last, bool tried) {
    // Only 1 to 0xFE count as a SCSI status: 8 is returned as 8, while -1 for a time-out, or no
    // member tried, becomes 2.
    if (!tried || last <= 0 || last > 0xFF || last == 0xFF) return 2;
    return last;
}

// The device goes offline when a failure leaves no writable member.
void offlineIfNoWriter(RpqDevice* d, UINT32 why) {
    // Only the call that clears the online flag raises the event, so several failing commands
    // report the loss once. The event goes out after the mutex is released, and the flush runs in
    // either case.
    bool off = false;
    {
        RpqSemGuard dlock(d->mutex);
        if (rpqOrderSet(d) == 0 && (d->flags & RPQ_D_ONLINE)) {
            d->flags = (d->flags & ~RPQ_D_ONLINE) | why;
            rpqPerFlagSet(d);
            rpqFileChanged();
            off = true;
        }
    }
    if (off) {
        UINT32 w[4] = {d->id, 0, d->lun, why == RPQ_D_WRITE_FAIL ? 1u : 0u};
        rpqEvent(49, 4, w);
    }
    rpqFileFlush();
}

// A command of one piece: READ or WRITE in the shortest form that holds it.
UINT8* pieceCdb(bool write, UINT32 lba, UINT32 blocks) {
    // The CDB starts zeroed, so the fields not set below are 0. The caller owns it and frees it
    // with amemfree once the members are done.
    UINT8* c = static_cast<UINT8*>(amemcalloc(1, 15, AMEM_IO));
    if (c == nullptr) return nullptr;
    // The limits decide the form: 65536 blocks need the 12-byte command, 300 blocks the 10-byte
    // one. At most 256 blocks at a block number up to 8191 fit the 6-byte one, where 256 is
    // written as 0.
    if (blocks > 65535) {
        c[0] = write ? 0xAA : 0xA8;
        bfPutBe32(c + 2, lba);
        bfPutBe32(c + 6, blocks);
    } else if (blocks > 256 || lba > 8191) {
        c[0] = write ? 0x2A : 0x28;
        bfPutBe32(c + 2, lba);
        bfPutBe16(c + 7, (UINT16)blocks);
    } else {
        c[0] = write ? 0x0A : 0x08;
        c[1] = (UINT8)(lba >> 16);
        c[2] = (UINT8)(lba >> 8);
        c[3] = (UINT8)lba;
        c[4] = (UINT8)(blocks == 256 ? 0 : blocks);
    }
    return c;
}

// The length follows from the opcode, so the host's own CDB and those built by pieceCdb can both
// be sent through the same code.
int cdbLenOf(const UINT8* c) { return scCdbLen(c[0]); }

}  // namespace

extern "C" {

// The position is the operation code given to rpqRetryEvent: reads pass 0 and writes pass 1, so
// the order must not change.
const char* const rpqRetryEventLabels[6] = {"Read", "Write", "Sync", "SyncR", "SyncW", "Verify"};

// Six words carry the event, the last three with two 16-bit halves each: retry 2 of a write gives
// 0x00020001. The masks keep a negative status within its half, so -1 appears as 0xFFFF. Members
// are numbered from 1.
void rpqRetryEvent(RpqDevice* d, RpqMember* m, int retry, int op, int status, int key, int asc, int ascq) {
    UINT32 w[6] = {d->id,
                   m->slot + 1,
                   m->lun,
                   ((UINT32)(retry & 0xFFFF) << 16) | (UINT32)(op & 0xFFFF),
                   ((UINT32)(status & 0xFFFF) << 16) | (UINT32)(key & 0xFFFF),
                   ((UINT32)(asc & 0xFFFF) << 16) | (UINT32)(ascq & 0xFFFF)};
    rpqEvent(56, 6, w);
}

// Each command block gets its own empty semaphore, kept as a 32-bit value in idev_data[0]. If the
// semaphore cannot be made the block is returned, so the caller gets both or null. rpqSnoPut
// releases the pair.
SNO* rpqSnoGet(void) {
    SNO* s = vcmAllocSno();
    if (s == nullptr) return nullptr;
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (sem == nullptr) {
        vcmFreeSno(s);
        return nullptr;
    }
    s->idev_data[0] = (UINT32)(uintptr_t)sem;
    return s;
}

// Null is accepted, so callers can release without a test. The semaphore goes first and its word
// is cleared, so the block returns to the pool without a stale handle.
void rpqSnoPut(SNO* s) {
    if (s == nullptr) return;
    if (s->idev_data[0] != 0) semDelete(reinterpret_cast<SEM_ID>((uintptr_t)s->idev_data[0]));
    s->idev_data[0] = 0;
    vcmFreeSno(s);
}

// This runs before each issue, retries included, because a used block still holds the previous
// result. Word 0 with the semaphore is left alone, which is what lets a block be reused. Word 1 is
// where the completion status is read from, and words 2 and 3 carry the receive address and length
// for REQUEST SENSE. Direction is 1 for data in, 2 for data out and 0 for none.
void rpqSnoSet(SNO* s, ITL* itl, UINT32 tag, UINT8* cdb, int cdbLen, void* buf, UINT32 bytes, int dir) {
    s->itl = itl;
    s->flags = SNO_FLAG_INTERNAL;
    s->tag = tag;
    s->taskAttr = SNO_TASK_SIMPLE;
    s->reqType = SCSIREQ_CMD;
    s->cdb = cdb;
    s->cdbLen = (UINT8)cdbLen;
    s->buffer = buf;
    s->xferLen = (INT32)bytes;
    s->done = 0;
    s->direction = (UINT8)dir;
    s->idev_data[1] = 0;
    s->idev_data[2] = 0;
    s->idev_data[3] = 0;
}

// The request runs on the failed command's nexus but in a block of its own, so the caller's block
// stays usable for a retry. The result is 0 when the sense has arrived, -1 for no memory or no
// answer, otherwise the member's status.
int rpqReqSense(SNO* sno) {
    ITL* itl = sno->itl;
    SNO* rs = rpqSnoGet();
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (rs == nullptr || cdb == nullptr) {
        if (cdb != nullptr) amemfree(cdb);
        rpqSnoPut(rs);
        return -1;
    }
    // The allocation length 0xEB is 235, the same as the transfer length and the receive length
    // set below; the three must stay equal.
    static const UINT8 kCdb[6] = {0x03, 0, 0, 0, 0xEB, 0};
    memcpy(cdb, kCdb, 6);
    rpqSnoSet(rs, itl, 0, cdb, 6, nullptr, 235, 1);
    // The data is received into the nexus's sense store from byte 19 on;
    // the member's own sense stays at the start, where its CHECK CONDITION
    // left it.
    rs->flags = 0;
    rs->idev_data[2] = (UINT32)(uintptr_t)(itl->sense + 19);
    rs->idev_data[3] = 235;
    // Bounded as the reads are: a member that does not answer is failed, not
    // waited for.
    int r = scSnoCmdTimeout(rs, ioTimeout());
    if (r == -1) {
        // The aborted command may still hold its block and CDB: both stay.
        vcmAbortTask(itl, 0);
        return r;
    }
    amemfree(cdb);
    rpqSnoPut(rs);
    return r;
}

// Sense that came with the failed command wins; otherwise the answer to rpqReqSense is used. The
// mask ignores the valid bit and accepts response codes 70h and 71h, so F0h passes and 72h does
// not. The pointer leads into the nexus's store and holds only until the next sense arrives there,
// and callers must be ready for null.
const UINT8* rpqMbrSense(const ITL* itl) {
    if (itl == nullptr) return nullptr;
    if (itl->flags & ITL_FLAG_SENSE_VALID) return itl->sense;
    const UINT8* rs = itl->sense + 19;
    return (rs[0] & 0x7E) == 0x70 ? rs : nullptr;
}

// The sense must not be null: callers get here with sense key 5, which can only have been read
// from real sense data.
void rpqSensePass(SNO* sno, const UINT8* s) {
    ITL* itl = sno->itl;
    // Byte 7 counts the bytes after the first eight: a value of 10 makes 18 bytes in all. The cap
    // matches the most that rpqReqSense asks for.
    int len = 8 + s[7];
    if (len > 235) len = 235;
    // Data, length and valid flag change together under the interrupt lock, so nobody sees the
    // flag with half the data. The copy is a memmove because the source may lie in the same store.
    UINT32 key = fastIntLock();
    memmove(itl->sense, s, (size_t)len);
    itl->senseLen = (UINT32)len;
    itl->flags |= ITL_FLAG_SENSE_VALID;
    fastIntUnlock(key);
}

// Users of the member lists are counted in two slots, chosen by the low bit of the epoch. The slot
// is returned because the epoch may have moved on by the time the user finishes, and rpqListGive
// must count down the same one.
UINT32 rpqListTake(RpqDevice* d) {
    RpqSemGuard dlock(d->mutex);
    UINT32 e = d->listEpoch & 1;
    d->listUsers[e]++;
    return e;
}

void rpqListGive(RpqDevice* d, UINT32 e) {
    RpqSemGuard dlock(d->mutex);
    d->listUsers[e]--;
}

// On return, every user that took the lists before the epoch turned has given them back; later
// users do not delay it. The caller must not have a hold of its own, or it would wait for itself.
void rpqListDrain(RpqDevice* d) {
    // The epoch is turned once the one before has drained (another drain may
    // be waiting for it), so that every earlier user counts in the old one.
    // Member commands end on their own time-outs at the latest.
    UINT32 old;
    for (;;) {
        {
            RpqSemGuard dlock(d->mutex);
            // With the epoch at 4, new users count in slot 0. Once slot 1 is empty the epoch
            // becomes 5, newcomers count in slot 1, and the wait below is for slot 0 to reach
            // zero.
            if (d->listUsers[(d->listEpoch + 1) & 1] <= 0) {
                old = d->listEpoch++ & 1;
                break;
            }
        }
        // The delay lies outside the guard's block, so rpqListGive can take the mutex and count
        // down between two looks.
        taskDelay(1);
    }
    for (;;) {
        {
            RpqSemGuard dlock(d->mutex);
            if (d->listUsers[old] <= 0) return;
        }
        taskDelay(1);
    }
}

// The device mutex is taken before the member's, and both are held while online count, primary
// role and failure marks change together.
int rpqMbrError(RpqDevice* d, RpqMember* m, UINT32 failureFlag, int status) {
    RpqSemGuard dlock(d->mutex);
    RpqSemGuard mlock(m->mutex);
    // A member already out of service is left as it is, so two commands failing on it at once do
    // not lower the online count twice or raise the event twice.
    if (!(m->flags & (RPQ_M_ONLINE | RPQ_M_SYNCING))) return 0;
    UINT32 w[4] = {d->id, m->slot + 1, m->lun, failureFlag == RPQ_M_READ_FAIL ? 0u : 1u};
    rpqEvent(57, 4, w);
    // A member still synchronising is not part of the online count and skips this block; it only
    // gets the failure flag and status below.
    if (m->flags & RPQ_M_ONLINE) {
        if (d->onlineCount > 0) d->onlineCount--;
        // The last member online keeps its synchronised mark: it holds every
        // write the hosts were told had succeeded, so a restore takes it as
        // the primary.
        bool others = false;
        for (int s = 0; s < RPQ_MAX_MBRS; s++) {
            const RpqMember* o = &d->members[s];
            if (o != m && (o->flags & (RPQ_M_VALID | RPQ_M_ONLINE)) == (RPQ_M_VALID | RPQ_M_ONLINE)) others = true;
        }
        m->flags &= ~(RPQ_M_ONLINE | (others ? RPQ_M_SYNCED : 0));
        // The role goes to the first other online member in slot order. With none left, the disk
        // has no primary until a restore names one.
        if (m->flags & RPQ_M_PRIMARY) {
            m->flags &= ~RPQ_M_PRIMARY;
            for (int s = 0; s < RPQ_MAX_MBRS; s++) {
                RpqMember* o = &d->members[s];
                if (o == m || (o->flags & (RPQ_M_VALID | RPQ_M_ONLINE)) != (RPQ_M_VALID | RPQ_M_ONLINE)) continue;
                RpqSemGuard olock(o->mutex);
                o->flags |= RPQ_M_PRIMARY;
                rpqPerMbrFlagSet(o);
                rpqFileChanged();
                break;
            }
        }
    }
    m->flags |= failureFlag;
    m->status = (UINT32)status;
    rpqPerMbrFlagSet(m);
    rpqFileChanged();
    rpqFileFlush();
    return 0;
}

// Unlike offlineIfNoWriter, this takes the disk offline without looking at its members, and raises
// an event even if it was offline already.
int rpqDeviceOffline(RpqDevice* d, UINT32 flags) {
    {
        RpqSemGuard dlock(d->mutex);
        d->flags = (d->flags & ~RPQ_D_ONLINE) | flags;
        rpqPerFlagSet(d);
        rpqFileChanged();
    }
    rpqFileFlush();
    // A failure is reported as event 49, with 0 in the last word for reading and 1 for writing;
    // reading wins if both flags are given. Without a failure flag it is event 48.
    if (flags & (RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL)) {
        UINT32 w[4] = {d->id, 0, d->lun, (flags & RPQ_D_READ_FAIL) ? 0u : 1u};
        rpqEvent(49, 4, w);
    } else {
        UINT32 w[4] = {d->id, 0, d->lun, 0};
        rpqEvent(48, 4, w);
    }
    return 0;
}

// The sense data starts at byte 12 of the given buffer, so its length byte is byte 19: a value of
// 10 there gives 18 bytes. The length is cut to what the nexus can store.
int rpqSenseCopy(SNO* sno, UINT8* sense) {
    ITL* itl = sno->itl;
    int len = sense[12 + 7] + 8;
    if (len > ITL_SENSE_CAPACITY) len = ITL_SENSE_CAPACITY;
    rpqTrace(1, "rpq Sense Data: %d bytes\n", len);
    if (rpqDebug >= 5) logMemDump(sense + 12, len);
    UINT32 key = fastIntLock();
    memcpy(itl->sense, sense + 12, (size_t)len);
    itl->senseLen = (UINT32)len;
    itl->flags |= ITL_FLAG_SENSE_VALID;
    fastIntUnlock(key);
    return 0;
}

// Each of the four pointers may be null, as failing commands are dumped in whatever state they
// are.
int rpqDump(ITL* itl, IDEV* idev, TDEV* tdev, SNO* sno) {
    printf("ITL  %p: CmdPend %d, Flags 0x%x tdev %p idev %p\n", (void*)itl, itl ? (int)itl->CmdPend : 0,
           itl ? (unsigned)itl->flags : 0u, itl ? (void*)itl->tdev : nullptr, itl ? (void*)itl->idev : nullptr);
    printf("IDEV %p:  Handle   %p\n", (void*)idev, idev ? idev->handle : nullptr);
    printf("TDEV %p:  Device Type %d Ctrl Type %d, Handle %p\n", (void*)tdev, tdev ? (int)tdev->DeviceType : 0,
           tdev ? (int)tdev->CtrlType : 0, tdev ? tdev->Handle : nullptr);
    if (sno == nullptr) return 0;
    printf("SNO  %p: ITL %p Flags %08xh Tag %04xh Type %02xh\n", (void*)sno, (void*)sno->itl, (unsigned)sno->flags,
           (unsigned)sno->tag, (unsigned)sno->taskAttr);
    printf("      idev_data: 0x%08x  0x%08x  0x%08x  0x%08x\n", (unsigned)sno->idev_data[0],
           (unsigned)sno->idev_data[1], (unsigned)sno->idev_data[2], (unsigned)sno->idev_data[3]);
    const XACT* x = &sno->xact;
    printf("SNO->XACT %p: SNO %p Flags %08xh IDEV %p TDEV %p ITL %p\n", (const void*)x, (void*)x->sno,
           (unsigned)x->flags, (void*)x->idev, (void*)x->tdev, (void*)x->itl);
    if (x->itl != nullptr)
        printf("SNO->XACT->ITL %p: CmdPend %d, Flags 0x%x tdev  %p   idev %p\n", (void*)x->itl, (int)x->itl->CmdPend,
               (unsigned)x->itl->flags, (void*)x->itl->tdev, (void*)x->itl->idev);
    // Twelve bytes are printed whatever the command's length, so a CDB buffer must be at least
    // that long; for a shorter command the rest is not part of it.
    if (sno->cdb != nullptr) {
        const UINT8* c = sno->cdb;
        printf("SNO->cdb: (tdev %p): CDB %02x %02x %02x %02x %02x %02xh ", (void*)tdev, c[0], c[1], c[2], c[3], c[4],
               c[5]);
        printf("       : %02x %02x %02x %02x %02x %02x\n", c[6], c[7], c[8], c[9], c[10], c[11]);
    }
    return 0;
}

// On success the data is in sno->buffer and no status has been sent, because the caller sends it
// with the data. On failure the sense is loaded and the status already sent, so the caller must
// only pass the result on.
int rpqDevRead(SNO* sno, ITL*, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32) {
    RpqDevice* d = rpqDevOf(tdev);
    SNO* ms = rpqSnoGet();
    int last = -1;
    bool tried = false, ok = false, failed = false, refused = false;
    // The readers in the order they are tried; a member that takes over
    // the primary role while this read runs is appended.
    RpqMember* order[2 * RPQ_MAX_MBRS] = {};
    int count = 0;
    const UINT32 epoch = rpqListTake(d);
    {
        RpqSemGuard dlock(d->mutex);
        int n = d->readCount, first = 0;
        // Rotation spreads the reads: with three readers and an index of 2, the order is 2, 0, 1
        // and the next read starts at 0. The modulo also covers an index left from a longer list.
        if ((d->flags & RPQ_D_ROTATE) && n > 0) {
            first = d->readIndex % n;
            d->readIndex = (d->readIndex + 1) % n;
        }
        for (int i = 0; i < n; i++) order[count++] = d->readList[(first + i) % n];
    }
    // The count can grow while the loop runs, as a new primary is appended at the end of the body.
    // Without a command block no member is tried and the host gets an error.
    for (int i = 0; ms != nullptr && !ok && i < count; i++) {
        RpqMember* m = order[i];
        if (m == nullptr) continue;
        rpqTrace(3, "rpqDevRead: Dev %d, Mbr %d, Block %u, Bytes %u\n", (int)d->id, (int)m->slot + 1, (int)lba,
              (int)bytes);
        // A member that lacks one of these flags is passed over without being failed, and does not
        // count as tried.
        if ((m->flags & RPQ_M_READY_TEST) != RPQ_M_READY_TEST) {
            rpqTrace(3, "rpqDevRead: Dev %d Mbr %d: Not Available: Flags %08xh\n", (int)d->id, (int)m->slot + 1,
                  (int)m->flags);
            continue;
        }
        tried = true;
        bool bad = (d->flags & (RPQ_D_NO_IO | RPQ_D_REMOVED)) != 0;
        for (int retry = 0; !bad && !ok && retry < 5; retry++) {
            rpqSnoSet(ms, m->itl, sno->tag, cdb, cdbLenOf(cdb), sno->buffer, bytes, 1);
            int r = scSnoCmdTimeout(ms, ioTimeout());
            last = r;
            if (r == 0) {
                sno->done = ms->done;
                ok = true;
                break;
            }
            rpqTrace(1, "rpqDevRead: Dev %d, Mbr %d - SCSIStatus %d, retry %d\n", (int)d->id, (int)m->slot + 1, r,
                  retry);
            int key = 0, asc = 0, ascq = 0;
            bool again = false;
            if (r == 2) {
                // A member that cannot give its sense is not asked again: it is failed, and the
                // read moves on to the next one.
                if (rpqReqSense(ms) != 0) {
                    logMsg("rpqDevRead: Request Sense Fails\n");
                    bad = true;
                    break;
                }
                const UINT8* s = rpqMbrSense(m->itl);
                if (s != nullptr) key = s[2] & 0x0F, asc = s[12], ascq = s[13];
                rpqTrace(2, "rpqDevRead: Sense Key %02x %02xh/%02xh, retry %d\n", key, asc, ascq, retry);
                // The member refuses the command itself: every member would,
                // so the host learns why and no member is to blame.
                if (key == 5) {
                    rpqSensePass(sno, s);
                    refused = true;
                    break;
                }
                // A recovered error still delivered the data, so the read counts as good and only
                // the event records the retry.
                if (key == 1) {
                    rpqRetryEvent(d, m, retry, 0, r, key, asc, ascq);
                    sno->done = ms->done;
                    ok = true;
                    break;
                }
                // UNIT ATTENTION and ABORTED COMMAND may pass on the next try. Other keys, or no
                // usable sense, fail the member at once.
                again = key == 6 || key == 11;
            } else if (r == 8) {
                logMsg("rpqDevRead: Busy\n");
                again = true;
            } else {
                logMsg("rpqDevRead: scSnoCmd returns %d: %s\n", r, (int)(uintptr_t)strerror(errno));
                vcmAbortTask(m->itl, sno->tag);
                if (r == -1) {
                    // No answer in time: the member is not asked again, and
                    // the aborted command may still hold its block, so the
                    // next member's read takes a new one.
                    ms = rpqSnoGet();
                    rpqRetryEvent(d, m, retry + 1, 0, r, 0, 0, 0);
                    bad = true;
                    break;
                }
                again = true;
            }
            rpqRetryEvent(d, m, retry + 1, 0, r, key, asc, ascq);
            // The device flags are looked at again after each failure, so that a disk being
            // removed does not run through the remaining tries.
            if (!again || (d->flags & (RPQ_D_NO_IO | RPQ_D_REMOVED))) bad = true;
        }
        // This must come before the failure handling, so that neither a served read nor a refused
        // command takes the member out of service.
        if (ok || refused) break;
        rpqTrace(1, "rpqDevRead: Dev %d, Mbr %d Failed\n", (int)d->id, (int)m->slot + 1);
        rpqMbrError(d, m, RPQ_M_READ_FAIL, last);
        failed = true;
        // The primary role has passed on: the new primary serves this read
        // too, unless it was tried already.
        RpqSemGuard dlock(d->mutex);
        // rpqMbrError changed the flags, and the lists follow only when the order is rebuilt. The
        // scan over the earlier entries keeps the same member from being tried twice.
        rpqOrderSet(d);
        RpqMember* next = d->readList[0];
        bool seen = next == nullptr;
        for (int k = 0; k < count && !seen; k++) seen = order[k] == next;
        if (!seen && count < 2 * RPQ_MAX_MBRS) order[count++] = next;
    }
    if (refused) {
        vcmSendStatus(sno, 2);
        last = 2;
    } else if (!ok) {
        vcmLoadSense(sno, 0x04, 0, 0, 0x3E, 0x01, 0, 0);
        if (vcmSendStatus(sno, failStatus(last, tried)) != 0)
            logMsg("rpqRead: Dev %d: Status to Host Fails %d\n", (int)d->id, last);
    }
    // This is done only after a member really failed; members that were merely not ready do not
    // lead to it.
    if (failed) offlineIfNoWriter(d, RPQ_D_READ_FAIL);
    rpqSnoPut(ms);
    rpqListGive(d, epoch);
    if (ok) return 0;
    // The result here is never 0: a positive status is returned as it is, and a time-out becomes
    // 2.
    return last != 0 ? (last > 0 ? last : 2) : 2;
}

// The command is issued to all members first and then collected, so they work in parallel. One
// member that took it is enough for a result of 0; otherwise it is 2. No status is sent to the
// host, which is left to the caller, and the buffer and CDB must stay valid until the return.
int rpqIssueWrite(SNO* sno, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32 blocks, const RpqWriteText* tx) {
    RpqDevice* d = rpqDevOf(tdev);
    sno->xferLen = (INT32)bytes;
    struct Pend {
        RpqMember* m;
        SNO* s;
        int retries;
    } pend[RPQ_MAX_MBRS];
    int npend = 0;
    RpqMember* list[RPQ_MAX_MBRS] = {};
    int count;
    const UINT32 epoch = rpqListTake(d);
    {
        // The list is copied under the mutex and used without it, so the mutex is not held during
        // I/O. The hold taken above makes rpqListDrain wait for this command.
        RpqSemGuard dlock(d->mutex);
        count = d->writeCount;
        memcpy(list, d->writeList, sizeof list);
    }
    // A command without data, such as SYNCHRONIZE CACHE, runs with no transfer direction.
    int dir = bytes != 0 ? 2 : 0;
    for (int i = 0; i < count; i++) {
        RpqMember* m = list[i];
        if (m == nullptr || m->itl == nullptr || !(m->flags & (RPQ_M_ONLINE | RPQ_M_SYNCING))) continue;
        SNO* s = rpqSnoGet();
        if (s == nullptr) continue;
        if (m->flags & RPQ_M_SYNCING) {
            RpqSemGuard mlock(m->mutex);
            UINT32 p = m->syncPoint;
            // With the synchronisation at block 1000 and a chunk of 100, a write of 10 blocks at
            // 990 touches, because ending right at the point counts. So does one at 1099, while
            // one at 1100 does not. The mark is set before the write is issued.
            bool touches = (lba < p && (UINT64)lba + blocks >= p) || (lba >= p && (UINT64)lba < (UINT64)p + m->chunk);
            if (touches && !m->hit) {
                m->hit = 1;
                rpqTrace(3, "rpqDevWrite: Dev %d, Mbr %d: COLLISION: Block %u, Count %u\n", (int)d->id,
                      (int)m->slot + 1, (int)lba, (int)blocks);
            }
        }
        rpqSnoSet(s, m->itl, sno->tag, cdb, cdbLenOf(cdb), sno->buffer, bytes, dir);
        int r = scSnoCmdNoWait(s);
        if (r != 0) {
            logMsg(tx->issueFails, (int)d->id, (int)m->slot + 1, r);
            rpqSnoPut(s);
            continue;
        }
        pend[npend++] = {m, s, 0};
    }
    // Completions from the head of the pending list: members without write
    // option 1 are waited for; the others are polled while such members
    // remain, then waited for.
    int queue[16];
    // Both indexes only count up and are reduced modulo 16 on use, so the ring is empty when they
    // are equal. Each member has at most one entry, so RPQ_MAX_MBRS must not exceed 16.
    int head = 0, tail = 0, counted = 0;
    for (int i = 0; i < npend; i++) {
        queue[tail++ % 16] = i;
        if (!(pend[i].m->flags & RPQ_M_WRITE_OPT)) counted++;
    }
    int last = -1;
    bool any = false, failed = false;
    RpqMember* refusal = nullptr;  // the first member that refused the command, and its sense
    UINT8 refusedSense[235];
    RpqMember* refusers[RPQ_MAX_MBRS] = {};
    int nrefused = 0;
    while (head != tail) {
        int i = queue[head++ % 16];
        Pend& p = pend[i];
        RpqMember* m = p.m;
        int r;
        if (!(m->flags & RPQ_M_WRITE_OPT)) {
            r = scSnoCmdComplete(p.s);
            counted--;
        } else if (counted > 0) {
            // A member that is not finished goes to the back of the ring. While counted is above 0
            // a member that is waited for is also in the ring, so the loop soon comes to a real
            // wait.
            if (scWait(p.s, NO_WAIT) != OK) {
                queue[tail++ % 16] = i;
                continue;
            }
            r = (INT32)p.s->idev_data[1];
        } else {
            r = scSnoCmdComplete(p.s);
        }
        last = r;
        if (r != 0) rpqTrace(1, tx->complete, (int)d->id, (int)m->slot + 1, p.retries, r);
        else rpqTrace(4, tx->complete, (int)d->id, (int)m->slot + 1, p.retries, r);
        int key = 0, asc = 0, ascq = 0;
        bool good = r == 0, again = false, noAnswer = r == -1;
        if (r == -1) {
            logMsg(tx->completionError, (int)(uintptr_t)strerror(errno));
            if (rpqDebug > 0) {
                taskDelay(300);
                rpqDump(m->itl, m->itl ? m->itl->idev : nullptr, m->itl ? m->itl->tdev : nullptr, p.s);
                taskDelay(900);
            }
            // The time-out was noted in noAnswer before r is changed. From here on r is 2 for the
            // retry event, while last keeps -1 as the status recorded for the member.
            vcmAbortTask(m->itl, sno->tag);
            r = 2;
        }
        if (noAnswer) {
            // No answer in time: neither its sense nor a retry is asked of
            // the member; it leaves service below.
        } else if (!good && r == 2) {
            // If the sense cannot be fetched, key and retry mark stay clear and the member is
            // failed below, with the result of the sense request as its status.
            int rs = rpqReqSense(p.s);
            if (rs != 0) {
                logMsg(tx->senseFails, rs);
                last = rs;
            } else {
                const UINT8* s = rpqMbrSense(m->itl);
                if (s != nullptr) key = s[2] & 0x0F, asc = s[12], ascq = s[13];
                rpqTrace(1, tx->senseKey, (int)d->id, (int)m->slot + 1, key, asc, ascq, p.retries);
                if (key == 5) {
                    // Refused as a command: decided once every member answered.
                    if (refusal == nullptr) memcpy(refusedSense, s, sizeof refusedSense), refusal = m;
                    // Nothing is decided about this member yet. The first refusal's sense has been
                    // copied, as the nexus's store can be overwritten before the other members
                    // have answered.
                    refusers[nrefused++] = m;
                    last = 2;
                    rpqSnoPut(p.s);
                    continue;
                }
                if (key == 1) good = true;
                else again = key == 6 || key == 11;
                last = 2;
            }
        } else if (!good && r == 8) {
            logMsg(tx->busy);
            again = true;
        } else if (!good) {
            logMsg(tx->unknown, r);
            again = true;
        }
        // The count starts at 0 and may reach 5, so a member gets the command at most six times. A
        // read differs: there a member gets it at most five times.
        if (!good && again && p.retries <= 4 && !(d->flags & (RPQ_D_NO_IO | RPQ_D_REMOVED))) {
            p.retries++;
            rpqSnoSet(p.s, m->itl, sno->tag, cdb, cdbLenOf(cdb), sno->buffer, bytes, dir);
            int ri = scSnoCmdNoWait(p.s);
            if (ri == 0) {
                // The retry joins the back of the ring, and its member is counted again if it is
                // one that is waited for; without that, the polled members would be waited for too
                // early.
                queue[tail++ % 16] = i;
                if (!(m->flags & RPQ_M_WRITE_OPT)) counted++;
                rpqRetryEvent(d, m, p.retries, tx->op, r, key, asc, ascq);
                continue;
            }
            logMsg(tx->reissueFails, (int)d->id, (int)m->slot + 1, ri);
        }
        if (good) {
            // The byte count reported for the host's command comes from the first member that
            // succeeded.
            if (!any) sno->done = p.s->done;
            any = true;
        } else {
            rpqRetryEvent(d, m, p.retries, tx->op, r, key, asc, ascq);
            rpqMbrError(d, m, RPQ_M_WRITE_FAIL, last);
            failed = true;
        }
        // An aborted command that never answered may still hold its block.
        if (!noAnswer) rpqSnoPut(p.s);
    }
    // Members that refused what others took no longer hold the same data;
    // refused by all, the command goes back to the host with the refusal.
    for (int k = 0; any && k < nrefused; k++) {
        rpqMbrError(d, refusers[k], RPQ_M_WRITE_FAIL, 2);
        failed = true;
    }
    int rc = any ? 0 : 2;
    // A refusal goes before the general error: the host gets the member's own sense, even if other
    // members failed in another way. With no success at all, the refusing members stay in service.
    if (!any && refusal != nullptr) {
        rpqSensePass(sno, refusedSense);
    } else if (!any && tx->fatal != nullptr) {
        // The format's text table has null here, so its caller loads the sense itself.
        logMsg(tx->fatal, (int)d->id, last);
        vcmLoadSense(sno, 0x04, 0, 0, 0x3E, 0x01, 0, 0);
    }
    // The check also runs when no member could be given the command, since the write list may
    // already have been empty.
    if (failed || npend == 0) offlineIfNoWriter(d, RPQ_D_WRITE_FAIL);
    rpqListGive(d, epoch);
    return rc;
}

// Like rpqIssueWrite it sends no status; the callers send GOOD or CHECK CONDITION from the result.
int rpqDevWrite(SNO* sno, ITL*, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32 blocks) {
    static const RpqWriteText kText = {
        1,
        "rpqDevWrite: Dev %d, Mbr %d: Cmd Issue Fails, status = %d\n",
        "rpqDevWrite: Complete: Dev %d, Mbr %d, Retries %d, Status %d\n",
        "rpqDevWrite: Completion ERROR: %s\n",
        "rpqDevWrite: Req. Sense Fails: Status %d\n",
        "rpqDevWrite: Dev %d, Mbr %d: Sense Key %02x %02xh/%02xh, Retry %d\n",
        "rpqDevWrite: BUSY\n",
        "rpqDevwrite: Unknown Status returned %d\n",
        "rpqDevWrite: Dev %d, Mbr %d, Cmd Re-issue Fails: Status %d\n",
        "rpqDevWrite: FATAL ERROR Dev %d, Status %d\n",
    };
    rpqTrace(3, "rpqDevWrite: Dev %d: Block %u, Bytes %u\n", (int)rpqDevOf(tdev)->id, (int)lba, (int)bytes);
    return rpqIssueWrite(sno, tdev, cdb, bytes, lba, blocks, &kText);
}

// A piece needs a CDB of its own, since the host's CDB describes the whole transfer. It is freed
// after rpqDevRead returns.
int rpqDiskDoRead(SNO* sno, ITL* itl, TDEV* tdev, UINT32 lba, UINT32 blocks, UINT32 bytes) {
    UINT8* c = pieceCdb(false, lba, blocks);
    if (c == nullptr) return rpqCheckCondition(sno, 0x0B, 0x80, 0x91);
    rpqTrace(3, "rpqDiskDoRead: cdb= %02x, Block %u, Bytes %u\n", c[0], (int)lba, (int)bytes);
    int r = rpqDevRead(sno, itl, tdev, c, bytes, lba, blocks);
    rpqTrace(3, "rpqDiskDoRead: cdb= %02x, Block %u, Bytes %u\n", c[0], (int)lba, (int)bytes);
    amemfree(c);
    return r;
}

int rpqDiskDoWrite(SNO* sno, ITL* itl, TDEV* tdev, UINT32 lba, UINT32 blocks, UINT32 bytes) {
    UINT8* c = pieceCdb(true, lba, blocks);
    if (c == nullptr) {
        // Only the sense is loaded here: rpqDevRWBreak sends the status for a failed write,
        // whereas a failed read has its status sent further down.
        vcmLoadSense(sno, 0x0B, 0, 0, 0x80, 0x90, 0, 0);
        return 2;
    }
    rpqTrace(3, "rpqDiskDoWrite: cdb= %02x, Block %u, Bytes %u\n", c[0], (int)lba, (int)bytes);
    int r = rpqDevWrite(sno, itl, tdev, c, bytes, lba, blocks);
    rpqTrace(3, "rpqDiskDoWrite: cdb= %02x, Block %u, Bytes %u\n", c[0], (int)lba, (int)bytes);
    amemfree(c);
    return r;
}

int rpqDevRWBreak(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int) {
    rpqTrace(3, "rpqDevRWBreak: Block %u, Bytes %u\n", (int)lba, (int)bytes);
    (void)blocks;
    // The low four bits are the same in all lengths: 08h, 28h and A8h read, and 0Ah, 2Ah and AAh
    // write.
    int dir = sno->cdb[0] & 0x0F;
    if (dir != 0x08 && dir != 0x0A) {
        printf("Bad CDB in RWBreak %02xh\n", sno->cdb[0]);
        vcmIllReq(sno, 0x20, 0, 1, 1, -1);
        return 2;
    }
    void* own = nullptr;
    void* hostBuf = sno->buffer;
    if (hostBuf == nullptr) {
        own = lbufPoolGetTimeout((int)kPiece, 20);
        if (own == nullptr) return rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
        sno->buffer = own;
    }
    // Every piece holds whole blocks: as many as fit in the buffer.
    const UINT32 bs = tdev->blockSize;
    // For 520-byte blocks this is 4032 blocks or 2096640 bytes; for 512-byte blocks it is the full
    // 2 MB.
    const UINT32 piece = bs != 0 ? kPiece / bs * bs : kPiece;
    // A block larger than the buffer gives a piece of 0, with which the loop below would never
    // advance.
    if (piece == 0) {
        if (own != nullptr) {
            lbufPoolFree(own, (int)kPiece);
            sno->buffer = hostBuf;
        }
        vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        return 2;
    }
    int rc = 0;
    for (UINT32 off = 0; off < bytes;) {
        UINT32 n = bytes - off < piece ? bytes - off : piece;
        UINT32 nb = bs != 0 ? n / bs : 0;
        UINT32 at = lba + (bs != 0 ? off / bs : 0);
        // A transfer of 5 MB in 512-byte blocks runs as 2, 2 and 1 MB, and only the third piece
        // brings the status with it.
        bool lastPiece = off + n >= bytes;
        if (dir == 0x0A) {
            if (vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, sno->buffer, (int)n, off, 0, ioTimeout()) !=
                0) {
                logMsg("rpqDevRWBreak: Get Host Data fails; Status = %d, errno = %d\n", 2, errno);
                rc = rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
                break;
            }
            rpqTrace(3, " rpqDevRWBreak: getting data from host,cdb Length=%d, transferSize=%d, offset=%d\n",
                     sno->cdbLen, (int)n, (int)off);
            // The first piece that fails ends the transfer with CHECK CONDITION. Pieces written
            // before it stay on the members.
            if (rpqDiskDoWrite(sno, itl, tdev, at, nb, n) != 0) {
                vcmSendStatus(sno, 2);
                rc = 2;
                break;
            }
            if (lastPiece) {
                // Each piece put its own length into the SNO, so the totals of the whole command
                // are set again before the status goes out.
                sno->xferLen = (INT32)bytes;
                sno->done = (INT32)bytes;
                if (vcmSendStatus(sno, 0) != 0) rpqTrace(1, "rpqDevRWBreak: Status %d to Host Fails\n", 0);
            }
        } else {
            int r = rpqDiskDoRead(sno, itl, tdev, at, nb, n);
            // rpqDevRead has already sent the status, so here the loop just ends.
            if (r != 0) {
                rc = r;
                break;
            }
            sno->xferLen = (INT32)bytes;
            // The count covers everything sent so far, because rpqDevRead left only this piece's
            // count there.
            sno->done = (INT32)(off + n);
            UINT32 fl = lastPiece ? (XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST) : XACT_SEND_DATA_TO_HOST;
            if (vcmCmdEntryOffset(sno, nullptr, 0, fl, sno->buffer, (int)n, off, 0, ioTimeout()) < 0) {
                rc = 2;
                break;
            }
        }
        off += n;
    }
    rpqTrace(2, "Done big rw\n");
    if (own != nullptr) {
        lbufPoolFree(own, (int)kPiece);
        sno->buffer = hostBuf;
    }
    return rc;
}

int rpqRead(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen) {
    RpqDevice* d = rpqDevOf(tdev);
    {
        // Online state and range are checked under one hold of the mutex. An offline disk answers
        // ABORTED COMMAND even when the block number is out of range.
        RpqSemGuard dlock(d->mutex);
        if (!(d->flags & RPQ_D_ONLINE)) {
            rpqCheckCondition(sno, 0x0B, 0x3E, 0x01);
            rpqTrace(1, "rpqRead: Dev %d offline; Status = %d\n", (int)d->id, 2);
            return 2;
        }
        if (outOfRange(lba, blocks, tdev)) {
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            rpqTrace(1, "rpqRead: Dev %d: LBA %u Out of Range\n", (int)d->id, (int)lba);
            return 2;
        }
    }
    // A read of no blocks is answered with GOOD without asking a member.
    if (bytes == 0) return vcmSendStatus(sno, 0);
    if (bytes > kPiece) return rpqDevRWBreak(sno, itl, tdev, bytes, blocks, lba, cdbLen);
    sno->xferLen = (INT32)bytes;
    void* own = nullptr;
    if (sno->buffer == nullptr) {
        own = lbufPoolGetTimeout((int)bytes, 20);
        if (own == nullptr) return rpqCheckCondition(sno, 0x0B, 0x80, 0x91);
        sno->buffer = own;
    }
    // On failure the host has its status already; on success data and status go out together
    // below.
    int r = rpqDevRead(sno, itl, tdev, sno->cdb, bytes, lba, blocks);
    if (r == 0) {
        int s = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, sno->buffer,
                            (int)bytes, 0, ioTimeout());
        r = s < 0 ? 2 : 0;
    }
    // The buffer is only on loan to the SNO, so its pointer is set back to null, as it was on
    // entry.
    if (own != nullptr) {
        lbufPoolFree(own, (int)bytes);
        sno->buffer = nullptr;
    }
    return r;
}

int rpqWrite(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen) {
    RpqDevice* d = rpqDevOf(tdev);
    // The range is checked before the online state, the reverse of rpqRead, so a bad block number
    // gets ILLEGAL REQUEST even while the disk is offline.
    if (outOfRange(lba, blocks, tdev)) {
        vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        rpqTrace(1, "rpqWrite: Dev %d: LBA %u Out of Range\n", (int)d->id, (int)lba);
        return 2;
    }
    {
        RpqSemGuard dlock(d->mutex);
        if (!(d->flags & RPQ_D_ONLINE)) {
            rpqCheckCondition(sno, 0x0B, 0x3E, 0x01);
            rpqTrace(1, "rpqWrite: Dev %d offline; Status = %d\n", (int)d->id, 2);
            return 2;
        }
    }
    rpqTrace(3, "rpqWrite: Dev %d: Block %u, Bytes %u\n", (int)d->id, (int)lba, (int)bytes);
    if (bytes == 0) return vcmSendStatus(sno, 0);
    if (bytes > kPiece) return rpqDevRWBreak(sno, itl, tdev, bytes, blocks, lba, cdbLen);
    void* own = nullptr;
    if (sno->buffer == nullptr) {
        own = lbufPoolGetTimeout((int)bytes, 20);
        if (own == nullptr) {
            logMsg("rpqWrite: Dev %d: No Buffer avaialable; Status = %d\n", (int)d->id, 2);
            return rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
        }
        sno->buffer = own;
    }
    int r;
    // The data is staged in full before a member is written, so a failed transfer from the host
    // leaves the members untouched.
    if (vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, sno->buffer, (int)bytes, 0, ioTimeout()) != 0) {
        logMsg("rpqWrite: Dev %d: Get Host Data fails; Status = %d, errno = %d\n", (int)d->id, 2, errno);
        r = rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
    } else if (rpqDevWrite(sno, itl, tdev, sno->cdb, bytes, lba, blocks) == 0) {
        int s = vcmSendStatus(sno, 0);
        // The data is on the members by now, so a status that does not arrive is traced but does
        // not turn the write into a failure.
        if (s != 0) rpqTrace(1, "rpqWrite: Dev %d : Status to Host Fails %d\n", (int)d->id, s);
        r = 0;
    } else {
        vcmSendStatus(sno, 2);
        r = 2;
    }
    if (own != nullptr) {
        lbufPoolFree(own, (int)bytes);
        sno->buffer = nullptr;
    }
    return r;
}

// SYNCHRONIZE CACHE goes to every writable member, like a write without
// data: GOOD when a member took it, a member that fails it leaves service,
// and HARDWARE ERROR 3Eh/01h when none took it.
int rpqSyncCache(SNO* sno) {
    TDEV* tdev = sno->itl->tdev;
    RpqDevice* d = rpqDevOf(tdev);
    const UINT8* c = sno->cdb;
    // The range is read from the 10-byte layout: the block number in bytes 2 to 5 and the count in
    // bytes 7 and 8.
    UINT32 lba = bfGetBe32(c + 2), blocks = bfGetBe16(c + 7);
    {
        RpqSemGuard dlock(d->mutex);
        if (!(d->flags & RPQ_D_ONLINE)) {
            rpqCheckCondition(sno, 0x0B, 0x3E, 0x01);
            rpqTrace(1, "rpqSyncCache: Dev %d offline; Status = %d\n", (int)d->id, 2);
            return 2;
        }
    }
    if (outOfRange(lba, blocks, tdev)) {
        vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        return 2;
    }
    static const RpqWriteText kText = {
        1,
        "rpqSyncCache: Dev %d, Mbr %d: Cmd Issue Fails, status = %d\n",
        "rpqSyncCache: Complete: Dev %d, Mbr %d, Retries %d, Status %d\n",
        "rpqSyncCache: Completion ERROR: %s\n",
        "rpqSyncCache: Req. Sense Fails: Status %d\n",
        "rpqSyncCache: Dev %d, Mbr %d: Sense Key %02x %02xh/%02xh, Retry %d\n",
        "rpqSyncCache: BUSY\n",
        "rpqSyncCache: Unknown Status returned %d\n",
        "rpqSyncCache: Dev %d, Mbr %d, Cmd Re-issue Fails: Status %d\n",
        "rpqSyncCache: FATAL ERROR Dev %d, Status %d\n",
    };
    void* hostBuf = sno->buffer;
    // rpqIssueWrite hands sno->buffer to each member command, so it is hidden during the call to
    // keep this one without data.
    sno->buffer = nullptr;
    int r = rpqIssueWrite(sno, tdev, sno->cdb, 0, lba, blocks, &kText);
    sno->buffer = hostBuf;
    sno->xferLen = 0;
    // The sense for a failure was loaded by rpqIssueWrite, either a member's refusal or the
    // HARDWARE ERROR, so only the status is left to send.
    vcmSendStatus(sno, r == 0 ? 0 : 2);
    return r;
}

}  // extern "C"
