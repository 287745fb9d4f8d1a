// Copy target I/O: the block and stream transfers, the probe, the no-data
// command and REQUEST SENSE that the copy manager sends to its targets
// through the router's own internal initiator, with their retries and the
// COPY ABORTED sense of a failed target.
#include <string.h>

#include "core/amem.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/sem.h"
#include "xcopy/dmv.h"

namespace {

// Tries for a probe, a block transfer and a stream transfer; copySendSimple gets its number from
// the caller.
constexpr int kTries = 3;

// Bytes 4 and 5 of the segment descriptor index the source in the target list, bytes 6 and 7 the
// destination.
int srcIndex(const CTP* c) { return (int)dmvGet16(c->curSeg + 4); }
int dstIndex(const CTP* c) { return (int)dmvGet16(c->curSeg + 6); }

// Role 1 is the source; other values select the destination. An index beyond the target list gives
// nullptr, which callers must test.
const CtpTarget* roleTarget(const CTP* c, int role) {
    int i = role == 1 ? srcIndex(c) : dstIndex(c);
    return i >= 0 && (UINT32)i < c->tgtCount ? &c->tgt[i] : nullptr;
}

// A null target exists in the T10 form alone, marked by bit 20h in byte 1 of its descriptor. It
// passes as good without a command being sent.
bool nulTarget(const CtpTarget* t, const CTP* c) {
    return c->t10 && t != nullptr && t->descT10 != nullptr && (t->descT10[1] & 0x20);
}

// One command to a target through sno; its status (scSnoCmd). Block and
// stream data moves straight to or from buf; other data in (copyIn) is
// copied by the internal host side into buf, at most bytes of it.
int send(SNO* sno, ITL* itl, const UINT8* cdb, int len, void* buf, UINT32 bytes, int dir, bool copyIn = false) {
    sno->itl = itl;
    sno->tag = 0;
    sno->taskAttr = SNO_TASK_SIMPLE;
    sno->reqType = SCSIREQ_CMD;
    // Shorter commands are padded with zeros, so nothing of the previous CDB in this reused SNO
    // remains. The 16 bytes match the CDB buffer that dmvSnoGet allocates.
    memset(sno->cdb, 0, 16);
    memcpy(sno->cdb, cdb, (size_t)len);
    sno->cdbLen = (UINT8)len;
    // The destination travels in one of two ways: as the direct buffer, or through idev_data[2]
    // and [3] as address and limit. The unused way is cleared.
    sno->buffer = copyIn ? nullptr : buf;
    sno->idev_data[2] = copyIn ? (UINT32)(uintptr_t)buf : 0;
    sno->idev_data[3] = copyIn ? bytes : 0;
    sno->xferLen = (INT32)bytes;
    // Direction is 0 for no data, 1 for data from the target and 2 for data to it.
    sno->direction = (UINT8)dir;
    sno->done = 0;
    int r = scSnoCmd(sno);
    // The caller's buffer is its own again once the command has ended.
    sno->idev_data[2] = sno->idev_data[3] = 0;
    return r;
}

// The copy recovered: no COPY ABORTED sense of the recovered attempt stays.
void recovered(CTP* c) {
    // This is the nexus of the host's own command, where the copy's sense is reported, not that of
    // the target.
    ITL* itl = c->sno->itl;
    UINT32 key = fastIntLock();
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    itl->senseLen = 0;
    fastIntUnlock(key);
    c->savedSenseLen = 0;
    c->senseSet = 0;
}

enum Verdict { kGood, kRetry, kFail };

// Reads the sense key that dmvReqSenseOn left on the target's nexus, so it must follow a
// successful call of it. Key 1, recovered error, counts as good; 6, unit attention, and 0Bh,
// aborted command, are worth another try; the rest fail.
Verdict byKey(CTP* c, ITL* tgt) {
    int key = tgt->sense[2] & 0x0F;
    if (key == 1) {
        // Callers store the COPY ABORTED sense before asking for the verdict, so it is taken back
        // here.
        recovered(c);
        return kGood;
    }
    return key == 6 || key == 0x0B ? kRetry : kFail;
}

int unreachable(CTP* c, int index) {
    DMV_TRACE(1, "DMV: Unreachable target %d\n", index);
    copySenseData(c, 0x08, 0x04, 0, 0, 0);
    return 2;
}

}  // namespace

extern "C" {

// Usable outside a segment as well: without a current segment the answer is 0.
int dmvNulTarget(const CTP* c, int role) { return c->curSeg != nullptr && nulTarget(roleTarget(c, role), c) ? 1 : 0; }

// Gives an SNO with its own CDB buffer and semaphore, or nullptr with nothing left allocated. It
// goes back through dmvSnoPut, which releases all three.
SNO* dmvSnoGet(void) {
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) return nullptr;
    sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (sno->cdb == nullptr || sem == nullptr) {
        if (sno->cdb != nullptr) amemfree(sno->cdb);
        if (sem != nullptr) semDelete(sem);
        vcmFreeSno(sno);
        return nullptr;
    }
    // Marks the command as the router's own; dmvHostMayReach lets such commands past its access
    // check.
    sno->flags |= SNO_FLAG_INTERNAL;
    sno->idev_data[0] = (UINT32)(uintptr_t)sem;
    return sno;
}

void dmvSnoPut(SNO* sno) {
    if (sno == nullptr) return;
    if (sno->idev_data[0] != 0) semDelete(reinterpret_cast<SEM_ID>((uintptr_t)sno->idev_data[0]));
    if (sno->cdb != nullptr) amemfree(sno->cdb);
    // The fields are cleared before the SNO returns to its pool, so the next user finds no pointer
    // to freed memory.
    sno->cdb = nullptr;
    sno->idev_data[0] = 0;
    sno->flags = 0;
    vcmFreeSno(sno);
}

// Brings the failed target's sense to two places: the target's nexus, which the key checks read,
// and the host's sense area from byte 19, which tgtSense points to. Returns 0 when sense was
// found; other results tell the caller that there is none to judge.
int dmvReqSenseOn(CTP* c, ITL* itl, SNO* sno) {
    static const UINT8 cdb[6] = {0x03, 0, 0, 0, DMV_SENSE_KEEP, 0};
    UINT8* area = c->sno->itl->sense + 19;
    c->tgtSense = area;
    // The routing core loads a target's sense onto the nexus with the CHECK
    // CONDITION: that is the failed command's sense, and the device has
    // none left to give. A REQUEST SENSE is sent only when none was loaded.
    UINT32 n = 0;
    // The flag and the sense bytes are taken in one step with interrupts locked, so new sense
    // cannot arrive halfway through the copy.
    UINT32 key = fastIntLock();
    // Eight bytes are the least that hold the fixed header up to the additional length.
    if ((itl->flags & ITL_FLAG_SENSE_VALID) && itl->senseLen >= 8) {
        n = itl->senseLen < DMV_SENSE_KEEP ? itl->senseLen : DMV_SENSE_KEEP;
        memset(area, 0, DMV_SENSE_KEEP);
        memcpy(area, itl->sense, n);
        itl->flags &= ~ITL_FLAG_SENSE_VALID;  // delivered
    }
    fastIntUnlock(key);
    if (n == 0) {
        UINT8* tmp = static_cast<UINT8*>(amemcalloc(1, DMV_SENSE_KEEP, AMEM_IO));
        if (tmp == nullptr) return -1;
        int r = send(sno, itl, cdb, 6, tmp, DMV_SENSE_KEEP, 1, true);
        // Only sense data that came is used: a response code of 70h-73h.
        if (r == 0 && (tmp[0] & 0x7F) >= 0x70 && (tmp[0] & 0x7F) <= 0x73) {
            // Byte 7 counts the bytes that follow the first eight, so a value of 10 means 18 bytes
            // in total. The result is capped at the size of the buffer.
            n = (UINT32)tmp[7] + 8;
            if (n > DMV_SENSE_KEEP) n = DMV_SENSE_KEEP;
            memcpy(area, tmp, DMV_SENSE_KEEP);
            // The checks read the key, ASC and ASCQ on the target's nexus.
            memcpy(itl->sense, tmp, 18);
        }
        amemfree(tmp);
        if (r != 0) return r;
        if (n == 0) return -1;
    }
    // The target's own sense length, as FAILED SEGMENT DETAILS gives it.
    c->savedSenseLen = (UINT8)n;
    return 0;
}

// For callers that work on the copy's own isno. The block and stream transfers pass the SNO they
// were given instead, as the writer task has its own.
int copyReqSense(CTP* c, ITL* itl) { return dmvReqSenseOn(c, itl, c->isno); }

// Passing nullptr for src or dst leaves out that side. This checks indexes and nexus state and
// sends no command.
int copyCheckSegTargets(CTP* c, int* src, int* dst) {
    if (src != nullptr) {
        *src = srcIndex(c);
        if (copyVerifyDevice(c, *src, 1, 0) != 0) {
            DMV_TRACE(1, "DMV: Bad Source %d\n", *src);
            return 2;
        }
    }
    if (dst != nullptr) {
        *dst = dstIndex(c);
        if (copyVerifyDevice(c, *dst, 2, 0) != 0) {
            DMV_TRACE(1, "DMV: Bad Destination %d\n", *dst);
            return 2;
        }
    }
    return 0;
}

int copyVerifyDevice(CTP* c, int index, int role, int probe) {
    if (index < 0 || (UINT32)index >= c->tgtCount) return unreachable(c, index);
    CtpTarget* t = &c->tgt[index];
    int tur = 0;
    if (c->t10) {
        // A null target is accepted before the device and nexus are looked at, since it may have
        // neither.
        if (nulTarget(t, c)) return 0;
        // In the T10 form bit 0 of segment byte 8 asks for TEST UNIT READY, whose CDB is all
        // zeros. Otherwise the probe is an INQUIRY for 32 bytes.
        if (probe) tur = c->curSeg[8] & 1;
    }
    if (t->tdev == nullptr || t->itl == nullptr || !(t->itl->flags & ITL_FLAG_VALID)) return unreachable(c, index);
    if (!probe) return 0;
    UINT8* scratch = static_cast<UINT8*>(amemcalloc(1, 32, AMEM_IO));
    int rc = 2;
    for (int a = 0; a < kTries; a++) {
        UINT8 cdb[6] = {0, 0, 0, 0, 0, 0};
        if (!tur) {
            cdb[0] = 0x12;
            cdb[4] = 32;
        }
        int r = send(c->isno, t->itl, cdb, 6, tur ? nullptr : scratch, tur ? 0 : 32, tur ? 0 : 1, !tur);
        if (r == 0) {
            rc = 0;
            break;
        }
        // Status 2 is CHECK CONDITION. Unless its sense allows another try, the loop ends here;
        // other failures, BUSY among them, go straight to the next try.
        if (r == 2) {
            if (copyReqSense(c, t->itl) != 0) {
                DMV_TRACE(1, "DMV: copyVerifyDevice: Target Fails\n");
                copySenseData(c, 0x3E, 0x3E, 0, 0, 0);
                break;
            }
            ITL* ti = t->itl;
            DMV_TRACE(1, "DMV: copyVerifyDevice: Key %02x %02xh/%02xh\n", ti->sense[2] & 0x0F, ti->sense[12],
                      ti->sense[13]);
            copySenseData(c, 0x3E, 0x3E, role, 0, 2);
            Verdict v = byKey(c, ti);
            if (v == kGood) rc = 0;
            if (v != kRetry) break;
        } else if (r == -1) {
            logMsg("vcmCmdEntry: %d\n", errnoGet());
        } else if (r != 8) {
            DMV_TRACE(1, "%d returned by vcmCmdEntry\n", r);
        }
    }
    if (scratch != nullptr) amemfree(scratch);
    return rc;
}

// Sends a command without data up to attempts times and returns 0 or 2.
int copySendSimple(CTP* c, int, int index, UINT8* cdb, int attempts) {
    if (attempts <= 0) return 2;
    if (index < 0 || (UINT32)index >= c->tgtCount) return unreachable(c, index);
    CtpTarget* t = &c->tgt[index];
    // No command goes through a nexus that was never resolved.
    if (t->itl == nullptr || !(t->itl->flags & ITL_FLAG_VALID)) return unreachable(c, index);
    for (int a = 0; a < attempts; a++) {
        // The top three bits of the opcode are its group: 10h is in group 0 and takes 6 bytes, 2Bh
        // is in group 1 and takes 10.
        int r = send(c->isno, t->itl, cdb, (cdb[0] >> 5) == 0 ? 6 : 10, nullptr, 0, 0);
        if (r == 0) return 0;
        if (r == 2) {
            // Without sense there is no key to judge, so the attempt is used up and the next one
            // starts.
            if (copyReqSense(c, t->itl) != 0) continue;
            copySenseData(c, 0x3E, 0x01, 2, 0, 2);
            Verdict v = byKey(c, t->itl);
            if (v == kGood) return 0;
            if (v == kFail) return 2;
        } else if (r != 8) {
            copySenseData(c, 0x3E, 0x01, 0, 0, 0);
        }
    }
    return 2;
}

// Moves blocks with READ(10) or WRITE(10) and returns 0 or 2. bytes is the size of the caller's
// buffer; the length sent comes from the device's block size.
int copyBlkRW(CTP* c, int role, ITL* itl, UINT32 blocks, UINT32 bytes, UINT32 lba, int write, void* buf, SNO* sno) {
    if (kxrDiskBypass) return 0;
    const CtpTarget* t = roleTarget(c, role);
    TDEV* td = t != nullptr ? t->tdev : nullptr;
    bool nul = nulTarget(t, c);
    // The device moves blocks of its own size: never more than the caller's
    // buffer holds.
    UINT64 len = (UINT64)blocks * (td != nullptr ? td->blockSize : 0);
    if (!nul && (td == nullptr || td->blockSize == 0 || len > bytes)) {
        DMV_TRACE(1, "copyBlkRW: %u blocks of %u bytes exceed %u\n", blocks, td != nullptr ? td->blockSize : 0, bytes);
        ctpIllReqSeg(c, 0x26, 0x02, 1, role == 1 ? 4 : 6, 0);
        return 2;
    }
    // The reservation belongs to the host that sent the copy command, so its own copy must not be
    // stopped by it. The flag is cleared after the loop, because the SNO is used again for other
    // targets.
    if (td != nullptr && td->ResvITL != nullptr && td->ResvITL->idev == c->sno->itl->idev)
        sno->flags |= SNO_FLAG_RESV_EXEMPT;
    int rc = 2;
    // The abort flag is looked at before each try. A copy aborted beforehand sends nothing and
    // returns 2.
    for (int a = 0; a < kTries && !dmvAborted(c); a++) {
        if (nul) {
            // A null source gives zeros: what the buffer held before stays in.
            if (!write && buf != nullptr) memset(buf, 0, bytes);
            rc = 0;
            break;
        }
        UINT8 cdb[10] = {(UINT8)(write ? 0x2A : 0x28), 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The block address fills bytes 2 to 5 and the block count bytes 7 and 8, high byte first.
        dmvPut32(cdb + 2, lba);
        dmvPut16(cdb + 7, blocks);
        int r = send(sno, itl, cdb, 10, buf, (UINT32)len, write ? 2 : 1);
        if (r == 0) {
            rc = 0;
            break;
        }
        DMV_TRACE(1, "copyBlkRW: scSnoCmd status %d\n", r);
        if (r == -1) {
            logMsg("vcmCmdEntry: %d\n", errnoGet());
            copySenseData(c, 0x08, 0x04, 0, 0, 0);
            // The command could not be issued at all; a block transfer gives up here, while
            // copyStrmRW uses its remaining tries.
            break;
        }
        if (r == 2) {
            if (dmvReqSenseOn(c, itl, sno) != 0) continue;
            DMV_TRACE(1, "copyBlkRW: Key %02x %02xh/%02xh\n", itl->sense[2] & 0x0F, itl->sense[12], itl->sense[13]);
            copySenseData(c, 0x3E, 0x01, role, 0, 2);
            Verdict v = byKey(c, itl);
            if (v == kGood) rc = 0;
            if (v != kRetry) break;
        } else if (r == 0x18) {
            DMV_TRACE(1, "cpyBlkRW: reservation conflict returned by vcmCmdEntry\n");
        } else if (r != 8) {
            DMV_TRACE(1, "copyBlkRW: %d returned by vcmCmdEntry\n", r);
        }
    }
    sno->flags &= ~SNO_FLAG_RESV_EXEMPT;
    return rc;
}

// Builds 18 bytes of sense with the VALID and EOM bits set. The additional length can claim more
// than that, but no more than 18 bytes are written.
int copyFakeSense(UINT8* buf) {
    int add = kxrFakeSenseBig > 0 ? kxrFakeSenseBig : 10;
    memset(buf, 0, 18);
    buf[0] = 0xF0;
    buf[2] = 0x40;
    buf[7] = (UINT8)add;
    logMsg("copyFakeSense: add_len = 0x%0xh\n", add);
    return 0;
}

// Moves one unit with READ(6) or WRITE(6). bytes is the size in buf; count is the number of blocks
// and goes into the CDB when bit 0 of flags selects fixed blocks.
int copyStrmRW(CTP* c, int role, int flags, ITL* itl, UINT32 bytes, UINT32 count, int write, SNO* sno, void* buf) {
    if (kxrTapeBypass) return 0;
    const CtpTarget* t = roleTarget(c, role);
    TDEV* td = t != nullptr ? t->tdev : nullptr;
    if (td != nullptr && td->ResvITL != nullptr && td->ResvITL->idev == c->sno->itl->idev)
        sno->flags |= SNO_FLAG_RESV_EXEMPT;
    bool fixed = (flags & 1) != 0;
    int rc = 2;
    for (int a = 0; a < kTries && !dmvAborted(c); a++) {
        if (nulTarget(t, c)) {
            if (!write && buf != nullptr) memset(buf, 0, bytes);
            rc = 0;
            break;
        }
        // Bit 1 of the flags, suppress incorrect length, has a meaning for reads alone and is
        // masked off for writes.
        UINT8 cdb[6] = {(UINT8)(write ? 0x0A : 0x08), (UINT8)(write ? (flags & 1) : (flags & 3)), 0, 0, 0, 0};
        // The length field has 24 bits and counts blocks in fixed mode, bytes otherwise. A
        // variable record of 65536 bytes is sent as 01h 00h 00h.
        UINT32 n = fixed ? count : bytes;
        cdb[2] = (UINT8)(n >> 16);
        cdb[3] = (UINT8)(n >> 8);
        cdb[4] = (UINT8)n;
        int r = send(sno, itl, cdb, 6, buf, bytes, write ? 2 : 1);
        // A test switch that counts down good transfers. At zero, a transfer that did succeed is
        // reported as failed with end-of-medium sense.
        if (r == 0 && kxrEOMFake > 0) {
            logMsg("kxrEOMFake %d\n", kxrEOMFake);
            if (--kxrEOMFake == 0) {
                copyFakeSense(itl->sense);
                UINT8* area = c->sno->itl->sense + 19;
                c->tgtSense = area;
                if (kxrFakeSenseBig > 0) {
                    // A counting pattern fills the area behind the host's sense, so a long sense
                    // can be recognised byte by byte.
                    for (int i = 0; i < ITL_SENSE_SIZE - 19; i++) area[i] = (UINT8)i;
                } else {
                    memcpy(area, itl->sense, 18);
                }
                c->savedSenseLen = 18;
                copySenseData(c, 0x3E, 0x01, role, 0, 2);
                break;
            }
        }
        if (r == 0) {
            rc = 0;
            break;
        }
        if (r == -1) {
            copySenseData(c, 0x08, 0x04, 0, 0, 0);
            logMsg("vcmCmdEntry: %d\n", errnoGet());
            continue;
        }
        if (r == 2) {
            if (dmvReqSenseOn(c, itl, sno) != 0) continue;
            const UINT8* ts = c->tgtSense;
            // The target states how much it did not write. With 65536 bytes in 128 fixed blocks
            // and 28 blocks left, 14336 bytes are missing, so 51200 are taken off BTT.
            if (write && (ts[0] & 0x80)) {
                UINT32 info = dmvGet32(ts + 3);
                // The residue, in blocks when FIXED, is at most what was sent.
                UINT64 left = fixed ? (UINT64)info * (count != 0 ? bytes / count : 0) : info;
                UINT32 reached = left < bytes ? bytes - (UINT32)left : 0;
                c->BTT -= reached < c->BTT ? reached : c->BTT;
            }
            DMV_TRACE(1, "DMV copyStrmRW: Key %02x %02xh/%02xh\n", itl->sense[2] & 0x0F, itl->sense[12],
                      itl->sense[13]);
            copySenseData(c, 0x3E, 0x01, role, 0, 2);
            Verdict v = byKey(c, itl);
            if (v == kGood) rc = 0;
            // A read that ends on an incorrect length with key 0 leaves here without another try,
            // and readUnit then finds the ILI bit in tgtSense.
            if (v != kRetry) break;
        } else if (r == 0x18) {
            DMV_TRACE(1, "cpyStrmRW: reservation conflict returned by vcmCmdEntry\n");
        } else if (r != 8) {
            DMV_TRACE(1, "cpyStrmRW: %d returned by vcmCmdEntry\n", r);
        }
    }
    sno->flags &= ~SNO_FLAG_RESV_EXEMPT;
    return rc;
}

}  // extern "C"
