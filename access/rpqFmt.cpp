// Verify, format and restore of a whole mirrored disk: a host's VERIFY is
// answered by the primary member, FORMAT UNIT becomes WRITE SAME on every
// writable member, and the operator's restore brings a disk that went
// offline back on a good member while the others are synchronised again.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"

namespace {

// A longer verify is refused with ILLEGAL REQUEST, because a byte check stages the host's data in
// one buffer and, unlike reads and writes, is not split. Exactly 0x200000 bytes still pass, and
// the limit holds without a byte check too.
constexpr UINT32 kMaxVerify = 0x200000;

// The flag is read under the device mutex, but the answer can be out of date as soon as the guard
// is released, so long operations ask again between their steps.
bool online(RpqDevice* d) {
    RpqSemGuard dlock(d->mutex);
    return (d->flags & RPQ_D_ONLINE) != 0;
}

// A piece of FORMAT UNIT parameter data from the host at offset; false when
// the transfer failed.
bool hostData(SNO* sno, void* buf, int len, UINT32 offset) {
    int r = offset == 0 ? vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, 30)
                        : vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, offset, 0, 30);
    return r == 0;
}

// The member becomes the disk's primary, online and synchronised.
void makePrimary(RpqMember* m) {
    {
        RpqSemGuard mlock(m->mutex);
        // Earlier suspended and failed marks are dropped in the same update, under the member's
        // mutex. The primary mark of another member is not touched here; rpqDevRestore takes it
        // away from the members it asks to resynchronise.
        m->flags = (m->flags & ~(RPQ_M_SUSPENDED | RPQ_M_FAILED)) | RPQ_M_PRIMARY | RPQ_M_ONLINE | RPQ_M_SYNCED;
    }
    rpqPerMbrFlagSet(m);
    rpqFileFlush();
}

}  // namespace

extern "C" {

// The host's CDB goes to the primary alone, tried at most five times. The host's status is settled
// in here on every path, and the return value tells the caller the result: 0 for GOOD, otherwise a
// SCSI status.
int rpqVerify(SNO* sno, ITL*, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int, int byteCheck) {
    RpqDevice* d = rpqDevOf(tdev);
    rpqTrace(3, "rpqVerify: Dev %d: Block %u, Bytes %u, Flag %d\n", (int)d->id, (int)lba, (int)bytes, byteCheck);
    if (bytes > kMaxVerify) {
        rpqTrace(1, "rpqVerify: Dev %d Verify > 2MB; Status = %d\n", (int)d->id, 2);
        vcmIllReq(sno, 0x24, 0, 1, 4, -1);
        return 2;
    }
    RpqMember* primary;
    // The hold keeps the member taken from the write list in use until this command ends, as
    // rpqListDrain waits for it.
    const UINT32 epoch = rpqListTake(d);
    // The destructor gives the hold back on every return. The early returns below leave the inner
    // block first, so the device mutex is already released when rpqListGive takes it again.
    struct Give {
        RpqDevice* d;
        UINT32 e;
        ~Give() { rpqListGive(d, e); }
    } give{d, epoch};
    {
        RpqSemGuard dlock(d->mutex);
        if (!(d->flags & RPQ_D_ONLINE)) {
            rpqCheckCondition(sno, 0x0B, 0x3E, 0x01);
            rpqTrace(1, "rpqVerify: Dev %d offline; Status = %d\n", (int)d->id, 2);
            return 2;
        }
        // The sum is made in 64 bits: block 0xFFFFFFFF with 2 blocks would wrap to 1 in 32 bits
        // and pass the test.
        if ((UINT64)lba + blocks > tdev->blocks) {
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            rpqTrace(1, "rpqVerify: Dev %d: LBA %u Out of Range\n", (int)d->id, (int)lba);
            return 2;
        }
        // The head of the write list is used as the primary. An empty list gives null, which skips
        // the command loop and ends in the failure branch below.
        primary = d->writeCount > 0 ? d->writeList[0] : nullptr;
    }
    void* own = nullptr;
    void* buf = nullptr;
    // The host's data is fetched once, ahead of the loop, so that each retry compares against the
    // same buffer. The own pointer is set only for a pool buffer, and only that one is freed here.
    if (byteCheck) {
        buf = sno->buffer;
        if (buf == nullptr && (buf = own = lbufPoolGetTimeout((int)bytes, 20)) == nullptr)
            return rpqCheckCondition(sno, 0x0B, 0x80, 0x91);
        if (vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, (int)bytes, 0, sysClkRateGet() * 120) != 0) {
            logMsg("rpqVerify: Dev %d: Get Host Data fails; Status = %d\n", (int)d->id, 2);
            if (own != nullptr) lbufPoolFree(own, (int)bytes);
            return rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
        }
    }
    // Without a primary, its nexus or a command block, ms stays null and rc stays -1, so the host
    // gets HARDWARE ERROR without a command having been sent.
    SNO* ms = primary != nullptr && primary->itl != nullptr ? rpqSnoGet() : nullptr;
    int last = -1, rc = -1;
    bool reached = false;
    for (int tries = 0; ms != nullptr && !(d->flags & RPQ_D_NO_IO) && tries < 5 && rc < 0; tries++) {
        rpqSnoSet(ms, primary->itl, sno->tag, sno->cdb, 10, byteCheck ? buf : nullptr, byteCheck ? bytes : 0,
                  byteCheck ? 2 : 0);
        int r = scSnoCmd(ms);
        last = r;
        reached = true;
        if (r == 0) {
            // A status that does not reach the host is only logged; the verify itself still counts
            // as done.
            int s = vcmSendStatus(sno, 0);
            if (s != 0) logMsg("rpqVerify: Dev %d: Status to Host Fails %d\n", (int)d->id, s);
            rc = 0;
            break;
        }
        rpqTrace(1, "rpqVerify: Dev %d, Mbr %d - SCSIStatus %d, retry %d\n", (int)d->id, (int)primary->slot + 1, r,
                 tries);
        int key = 0, asc = 0, ascq = 0;
        bool again = false;
        if (r == 2) {
            // Without sense data there is nothing to decide a retry on, so the loop ends with rc
            // at -1 and the failure branch answers the host.
            if (rpqReqSense(ms) != 0) {
                logMsg("rpqVerify: Request Sense Fails\n");
                break;
            }
            const UINT8* s = rpqMbrSense(primary->itl);
            if (s != nullptr) key = s[2] & 0x0F, asc = s[12], ascq = s[13];
            rpqTrace(2, "rpqVerify: Sense Key %02x %02xh/%02xh, retry %d\n", key, asc, ascq, tries);
            if (key == 5) {
                // The command itself is refused: the host learns why.
                rpqSensePass(sno, s);
                vcmSendStatus(sno, 2);
                rc = 2;
                break;
            }
            // Sense key 1 is a recovered error: the member did the work, so the host gets GOOD and
            // only the event records it.
            if (key == 1) {
                rpqRetryEvent(d, primary, tries, RPQ_OP_VERIFY, r, key, asc, ascq);
                vcmSendStatus(sno, 0);
                rc = 0;
                break;
            }
            // The information field counts only when the valid bit 0x80 of sense byte 0 is set.
            // Bytes 3 to 6 of 00 00 02 00 then report offset 512; without the bit the host gets 0.
            if (key == 14) {
                rpqTrace(3, "rpqVerify: miscompare during verify operation\n");
                rpqRetryEvent(d, primary, tries, RPQ_OP_VERIFY, r, key, asc, ascq);
                // The primary verified the host's own data: its information
                // field (the offset of the first byte that differs) holds for
                // the host too.
                UINT32 info = (s[0] & 0x80) ? bfGetBe32(s + 3) : 0;
                vcmLoadSense(sno, key, info, 0, asc, ascq, 0, 0);
                vcmSendStatus(sno, 2);
                rc = 2;
                break;
            }
            // UNIT ATTENTION (6) and ABORTED COMMAND (11) are passing conditions and worth another
            // try. Another key, such as 3 for a medium error, or no usable sense at all (key 0),
            // ends the loop.
            again = key == 6 || key == 11;
        } else if (r == 8) {
            logMsg("rpqVerify: Busy\n");
            again = true;
        } else {
            logMsg("rpqVerify: scSnoCmd returns %d: %s\n", r, (int)(uintptr_t)strerror(errno));
            if (rpqDebug > 1) {
                taskDelay(300);
                rpqDump(primary->itl, primary->itl->idev, primary->itl->tdev, ms);
                taskDelay(900);
            }
            // The task is aborted by its tag before the next try, which sends the same command
            // under that same tag.
            vcmAbortTask(primary->itl, sno->tag);
            again = true;
        }
        if (!again) break;
        rpqRetryEvent(d, primary, tries + 1, RPQ_OP_VERIFY, r, key, asc, ascq);
    }
    if (rc < 0) {
        rpqTrace(1, "rpqVerify: Dev %d, Mbr %d Failed\n", (int)d->id, primary != nullptr ? (int)primary->slot + 1 : 0);
        vcmLoadSense(sno, 0x04, 0, 0, 0x3E, 0x01, 0, 0);
        // A member's own status from 1 to 0xFE is handed on, so a member that stayed BUSY gives
        // the host 8. A result of -1, or no command sent, becomes CHECK CONDITION (2).
        int status = reached && last > 0 && last < 0xFF ? last : 2;
        vcmSendStatus(sno, status);
        rc = status;
        bool off = false;
        {
            RpqSemGuard dlock(d->mutex);
            // A failed verify does not take the primary out of service. The disk goes offline here
            // only if the rebuilt order has no writable member, and only the caller that clears
            // the online flag raises the event.
            if (rpqOrderSet(d) == 0 && (d->flags & RPQ_D_ONLINE)) {
                d->flags = (d->flags & ~RPQ_D_ONLINE) | RPQ_D_READ_FAIL;
                rpqPerFlagSet(d);
                off = true;
            }
        }
        if (off) {
            UINT32 w[4] = {d->id, 0, d->lun, 0};
            rpqEvent(49, 4, w);
        }
        rpqFileFlush();
    }
    rpqSnoPut(ms);
    if (own != nullptr) lbufPoolFree(own, (int)bytes);
    return rc;
}

// One WRITE SAME piece takes the same route as a mirrored write, with its retries and member
// failures. The text table has no fatal entry, so a piece that no member took loads no general
// sense here; vDiskFormat does that for the whole command.
int rpqVdiskFormat(SNO* sno, TDEV* tdev, UINT8* cdb, void* buffer) {
    static const RpqWriteText kText = {
        RPQ_OP_WRITE,
        "rpqVdiskFormat: Dev %d, Mbr %d: Cmd Issue Fails, status = %d\n",
        "rpqVdiskFormat: Complete: Dev %d, Mbr %d, Retries %d, Status %d\n",
        "rpqVdiskFormat: Completion ERROR: %s\n",
        "rpqVdiskFormat: Req. Sense Fails: Status %d\n",
        "rpqVdiskFormat: Dev %d, Mbr %d: Sense Key %02x %02xh/%02xh, Retry %d\n",
        "rpqVdiskFormat: BUSY\n",
        "lrwrite: Unknown Status returned %d\n",
        "rpqWrite: Dev %d, Mbr %d, Cmd Re-issue Fails: Status %d\n",
        nullptr,
    };
    void* hostBuf = sno->buffer;
    // rpqIssueWrite sends whatever sno->buffer points to, so the pattern block stands in for the
    // host's buffer during the call and the host's pointer is put back afterwards.
    sno->buffer = buffer;
    // The transfer length is a single block, while the block count comes from the CDB. The count
    // is what the check against a running synchronisation needs, as the members write that many
    // blocks.
    int r = rpqIssueWrite(sno, tdev, cdb, tdev->blockSize, bfGetBe32(cdb + 2), bfGetBe16(cdb + 7), &kText);
    sno->buffer = hostBuf;
    return r;
}

// The host's parameter data is taken in first, then the disk is written piece by piece with one
// pattern block. The call returns only when all pieces are written or one has failed, and sends
// one status for the lot.
int vDiskFormat(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    RpqDevice* d = rpqDevOf(t);
    const UINT32 bs = t->blockSize;
    const UINT8* c = sno->cdb;
    // The block is zeroed, so zeros are written when the host gives no pattern. A block size of 0
    // still asks for one byte, and is turned down later by the chunk calculation.
    UINT8* block = static_cast<UINT8*>(amemcalloc(1, bs != 0 ? (int)bs : 1, AMEM_IO));
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    auto release = [&]() {
        if (block != nullptr) amemfree(block);
        if (cdb != nullptr) amemfree(cdb);
    };
    if (block == nullptr || cdb == nullptr) {
        release();
        vcmHwError(sno, 0x80, 0x20, 0);
        return 2;
    }
    // Bit 0x10 of CDB byte 1 announces a parameter list: a 4-byte header, then, if header bit 0x08
    // is set, a pattern descriptor with its pattern, then the defect list.
    if (c[1] & 0x10) {
        UINT8 hdr[4], ipd[4];
        UINT32 off = 4;
        bool ok = hostData(sno, hdr, 4, 0);
        if (ok && (hdr[1] & 0x08)) {
            ok = hostData(sno, ipd, 4, 4);
            off = 8;
            if (ok) {
                UINT32 plen = bfGetBe16(ipd + 2);
                if (ipd[0] & 0xC0) {
                    release();
                    vcmIllReq(sno, 0x26, 0, 0, 4, -1);
                    return 2;
                }
                // A default pattern (type 0) may not bring bytes of its own, and a pattern longer
                // than one block would overrun the buffer.
                if ((ipd[1] == 0 && plen != 0) || plen > bs) {
                    release();
                    vcmIllReq(sno, 0x26, 0, 0, 6, -1);
                    return 2;
                }
                if (plen != 0) {
                    ok = hostData(sno, block, (int)plen, 8);
                    // The pattern is repeated from its own first bytes: with a 4-byte pattern,
                    // byte 4 copies byte 0 and byte 511 copies byte 3.
                    for (UINT32 i = plen; ok && i < bs; i++) block[i] = block[i % plen];
                    off += plen;
                }
            }
        }
        UINT32 dll = bfGetBe16(hdr + 2);
        // The defect list is fetched from the host and then dropped. It starts at offset 4 without
        // a pattern descriptor, or at 8 plus the pattern's length: 12 after a 4-byte pattern.
        if (ok && dll != 0) {
            UINT8* skip = static_cast<UINT8*>(amemalloc((int)dll, AMEM_IO));
            ok = skip != nullptr && hostData(sno, skip, (int)dll, off);
            if (skip != nullptr) amemfree(skip);
        }
        if (!ok) {
            logMsg("vDiskFormat: Get Host Data fails; Status = %d\n", 2);
            release();
            return rpqCheckCondition(sno, 0x0B, 0x80, 0x90);
        }
    }
    if (!online(d)) {
        release();
        rpqCheckCondition(sno, 0x0B, 0x3E, 0x01);
        rpqTrace(1, "rpqFormat: Dev %d offline; Status = %d\n", (int)d->id, 2);
        return 2;
    }
    // A piece covers up to 2 MB: 4096 blocks of 512 bytes. The count is capped because the CDB
    // holds it in 16 bits. A block size of 0 or above 2 MB gives 0, and the format fails without
    // writing.
    UINT32 chunk = bs != 0 ? 0x200000u / bs : 0;
    if (chunk > 0xFFFF) chunk = 0xFFFF;
    bool good = chunk != 0;
    for (UINT32 lba = 0; good && lba < t->blocks;) {
        // The last piece takes the rest: 10000 blocks in chunks of 4096 are written as 4096, 4096
        // and 1808.
        UINT32 n = t->blocks - lba < chunk ? t->blocks - lba : chunk;
        memset(cdb, 0, 16);
        // WRITE SAME(10) carries one block of data, which the member repeats over the n blocks
        // from lba.
        cdb[0] = 0x41;
        bfPutBe32(cdb + 2, lba);
        bfPutBe16(cdb + 7, (UINT16)n);
        if (rpqVdiskFormat(sno, t, cdb, block) != 0) good = false;
        // A disk that went offline takes no further pieces.
        if (!online(d)) good = false;
        lba += n;
    }
    release();
    // rpqIssueWrite left the length and count of its last piece in the host's SNO; both are
    // cleared before the status goes out.
    sno->xferLen = 0;
    sno->done = 0;
    if (good) return vcmSendStatus(sno, 0);
    // The host learns why: no member could do the I/O.
    vcmLoadSense(sno, 0x04, 0, 0, 0x3E, 0x01, 0, 0);
    vcmSendStatus(sno, 2);
    return 2;
}

// The id counts from 1, so id 1 is table entry 0, and an entry whose id is 0 is free. A primaryLun
// of 0 leaves the choice of primary to this routine. It returns 0 when the disk is online and -1
// otherwise.
int rpqDevRestore(int id, int primaryLun) {
    if (rpqState != RPQ_STATE_RUNNING) {
        printf("RPQ Not Initialized\n");
        return -1;
    }
    RpqDevice* d = nullptr;
    if (id >= 1 && id <= RPQ_MAX_DEVS) {
        RpqSemGuard tlock(rpqPerTabMutex);
        if (rpqPerTab[id - 1].id != 0) d = rpqPerTab[id - 1].pInfo;
    }
    if (d == nullptr) {
        printf("USAGE:\nrpqDevRestore <valid RPQ Id>\n");
        return -1;
    }
    // An online disk has nothing to restore; an offline one is restored even
    // when a member shows online (a member can be marked so with no disk
    // behind it serving).
    if (online(d)) return 0;
    // A member whose disk is there and can be reached again.
    auto available = [d](RpqMember* m) {
        // The test can change state: a member that is mapped but has no nexus gets one through
        // rpqTdevMbrRestore, and counts as available only if that succeeds.
        if (mapGetDeviceFromSsaLun((int)m->lun) == nullptr) return false;
        return m->itl != nullptr || rpqTdevMbrRestore(d, m) == 0;
    };
    RpqMember* chosen = nullptr;
    if (primaryLun != 0) {
        if (mapGetDeviceFromSsaLun(primaryLun) == nullptr) {
            printf("rpqDevRestore: primary lun is not available\n");
            return -1;
        }
        for (int s = 0; s < RPQ_MAX_MBRS && chosen == nullptr; s++) {
            RpqMember* m = &d->members[s];
            if ((m->flags & RPQ_M_VALID) && (int)m->lun == primaryLun) chosen = m;
        }
        if (chosen == nullptr) {
            printf("primary lun is not a member for this rpq device\n");
            return -1;
        }
        if (!available(chosen)) {
            printf("rpqDevRestore: primary lun is not available\n");
            return -1;
        }
        // The operator's choice is taken even if this member was not synchronised. It is marked
        // synchronised, and the others will be brought to its contents.
        makePrimary(chosen);
        rpqTdevOnline(d);
    } else {
        // The member that was online last holds the newest data: it becomes
        // the primary before any other.
        for (int s = 0; s < RPQ_MAX_MBRS && chosen == nullptr; s++) {
            RpqMember* m = &d->members[s];
            // Both marks must be set. rpqMbrError leaves the synchronised mark on the last member
            // to go offline, which is how that member is recognised here.
            if ((m->flags & (RPQ_M_VALID | RPQ_M_SYNCED)) != (RPQ_M_VALID | RPQ_M_SYNCED) || !available(m)) continue;
            chosen = m;
            makePrimary(m);
            rpqTdevOnline(d);
        }
    }
    for (int s = 0; s < RPQ_MAX_MBRS; s++) {
        RpqMember* m = &d->members[s];
        if (!(m->flags & RPQ_M_VALID) || m == chosen || mapGetDeviceFromSsaLun((int)m->lun) == nullptr) continue;
        {
            RpqSemGuard mlock(m->mutex);
            m->flags &= ~RPQ_M_FAILED;
        }
        if (!available(m)) continue;
        // No synchronised member could be reached, so the first available one in slot order
        // becomes the primary, whatever the age of its data.
        if (chosen == nullptr) {
            chosen = m;
            makePrimary(m);
            // A suspended member is not asked to resynchronise and keeps its flags as they are.
            rpqTdevOnline(d);
        } else if (!(m->flags & RPQ_M_SUSPENDED)) {
            RpqSemGuard mlock(m->mutex);
            m->flags = (m->flags & ~RPQ_M_PRIMARY) | RPQ_M_RESYNC_REQ;
        }
        rpqPerMbrFlagSet(m);
    }
    rpqFileFlush();
    if (chosen == nullptr) {
        printf("rpqDevRestore: no primary member\n");
        return -1;
    }
    // The semaphore is given only after the resynchronisation requests are set and filed, so a
    // task woken by it finds them.
    if (d->monSem != nullptr) semGive(d->monSem);
    if (!online(d)) return -1;
    // Back online: the cause it went offline for no longer holds.
    {
        RpqSemGuard dlock(d->mutex);
        d->flags &= ~(RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL);
        RpqSemGuard tlock(rpqPerTabMutex);
        // The table record keeps its own copy of the failure flags. The file is marked as changed
        // only if that copy really held one of them.
        if (d->rec != nullptr && (d->rec->flags & (RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL))) {
            d->rec->flags &= ~(RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL);
            rpqFileChanged();
        }
    }
    rpqFileFlush();
    UINT32 w[3] = {d->id, 0, d->lun};
    rpqEvent(RPQ_EV_LOADED, 3, w);
    return 0;
}

}  // extern "C"
