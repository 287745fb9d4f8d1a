// Copy status and sense: the COPY ABORTED sense of a failed segment, the
// segment-relative sense, the residual, RECEIVE COPY RESULTS with its four
// service actions, and the copy manager mode page 0Eh.
#include <string.h>

#include "core/amem.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "pf/log.h"
#include "pf/task.h"
#include "xcopy/dmv.h"

namespace {

// Target sense from byte 19 may fill the sense area up to its capacity.
constexpr int kTgtAddMax = ITL_SENSE_CAPACITY - 8 - 19;

// Order matters: mode page 0Eh copies the first 15 entries and RECEIVE COPY RESULTS copies all 16,
// so E4h appears only in the latter. The literal counts beside those two copies must change along
// with this table.
const UINT8 kCodes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x10, 0x11, 0x12, 0x0F, 0xE0, 0xE3, 0xE4};

// The result is in blocks when activeBlockSize is set and in bytes otherwise. Signed division
// keeps a negative BTT negative and drops a part block: 1000 bytes at 512 gives 1, and -1024 bytes
// gives FFFFFFFEh.
UINT32 residual(const CTP* c) {
    if (c->BTT == c->bytesWillTransfer) return 0;
    if (c->activeBlockSize != 0) return (UINT32)((INT32)c->BTT / (INT32)c->activeBlockSize);
    return c->BTT;
}

int sendData(SNO* sno, UINT8* buf, int len, UINT32 alloc) {
    // xferLen takes the length the host asked for, capped so that the cast cannot turn negative,
    // while done takes the length really sent. The two differ on a short transfer.
    sno->xferLen = alloc > 0x7FFFFFFFu ? 0x7FFFFFFF : (INT32)alloc;
    sno->done = len;
    if (len < 1) return vcmSendStatus(sno, 0);
    return vcmCmdEntry(sno, sno->cdb, 16, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, len, 0, 240);
}

}  // namespace

extern "C" {

// Works in place on the ITL sense area. For which 1 (source) or 2 (destination) the target's own
// sense must already stand at byte 19, because nothing past byte 18 is written here.
int copySenseData(CTP* ctp, int asc, int ascq, int which, int, int tgtStatus) {
    ITL* itl = ctp->sno->itl;
    UINT8* s = itl->sense;
    UINT32 res = residual(ctp);
    s[0] = ctp->BTT == ctp->bytesWillTransfer ? 0x70 : 0xF0;
    dmvPut32(s + 3, ctp->BTT == ctp->bytesWillTransfer ? 0 : res);
    s[1] = 0;
    dmvPut16(s + 10, ctp->CuSeg & 0xFFFF);
    s[2] = 0x0A;
    s[12] = (UINT8)asc;
    s[13] = (UINT8)ascq;
    memset(s + 14, 0, 4);
    if (which == 1 || which == 2) {
        // Byte 8 or byte 9 holds the offset of the failed target's status and sense, which start
        // at byte 18. The other byte stays 0, and this tells the host which side failed.
        s[8] = which == 1 ? 18 : 0;
        s[9] = which == 2 ? 18 : 0;
        s[18] = (UINT8)tgtStatus;
        // Byte 26 is byte 7 of the target sense, its additional length. A value of 10 gives s[7] =
        // 29 and 37 bytes in all: 19 in front and 18 of target sense. The cap keeps the total
        // within ITL_SENSE_CAPACITY.
        int add = s[26];
        if (add > kTgtAddMax) add = kTgtAddMax;
        s[7] = (UINT8)(19 + add);
    } else {
        s[8] = s[9] = 0;
        s[18] = 0;
        s[7] = 10;
    }
    DMV_TRACE(2, "copySenseData: bytesToTransfer=%d, activeBlockSize=%d, residual=%d, bytesWillTransfer=%d\n",
              (int)ctp->BTT, (int)ctp->activeBlockSize, (int)res, (int)ctp->bytesWillTransfer);
    DMV_TRACE(1, "DMV Sense Data: %d bytes\n", s[7] + 8);
    if (kxrDebug >= 5) logMemDump(s, s[7] + 8);
    // Length and valid flag change under one interrupt lock, so interrupt code cannot find the
    // flag set with an old length, and the read-modify-write of flags loses no other bit.
    UINT32 key = fastIntLock();
    itl->senseLen = (UINT32)s[7] + 8;
    itl->flags |= ITL_FLAG_SENSE_VALID;
    fastIntUnlock(key);
    ctp->senseSet = 1;
    return 0;
}

int illReqSeg(SNO* sno, int asc, int ascq, int seg, int sd, int field, int bit) {
    // Bit 23 marks the field pointer valid and bit 21 says it counts from the segment descriptor.
    // With sd set, field 2 and no bit number this gives A00002h; bit number 3 makes it AB0002h.
    UINT32 sks = 0x800000u | (sd ? 0x200000u : 0) | ((UINT32)field & 0xFFFF);
    if (bit >= 0) sks |= 0x080000u | ((UINT32)(bit & 7) << 16);
    return vcmLoadSense(sno, 0x0A, 0, (UINT32)seg, asc, ascq, 0, sks);
}

int ctpIllReqSeg(CTP* ctp, int asc, int ascq, int sd, int field, int bit) {
    // The segment number comes from CuSeg as it stands, so a failure has to be reported before the
    // descriptor loop moves on.
    ctp->senseSet = 1;
    return illReqSeg(ctp->sno, asc, ascq, (int)ctp->CuSeg, sd, field, bit);
}

// Rewrites only the information field, bytes 3 to 6, of sense that is already built. With cont
// equal to 1 it also sets CTP_CONTINUE, which lets copyParseSegments go on to a following 0Fh
// descriptor.
int recomputeResidual(CTP* ctp, int cont) {
    dmvPut32(ctp->sno->itl->sense + 3, residual(ctp));
    if (cont == 1) dmvFlagSet(ctp, CTP_CONTINUE, 1);
    return 0;
}

int sniaCopyModeSense(UINT8* buf, int pageControl) {
    // The caller's buffer must hold 68 bytes, although at most 51 are reported as used.
    memset(buf, 0, 68);
    buf[0] = 0x0E;
    // Page control 1 asks which values can be changed. The zeroed body answers that none can, and
    // the length 22h plus the 2 header bytes makes 36.
    if (pageControl != 0 && pageControl != 2 && pageControl != 3) {
        buf[1] = 0x22;
        return 36;
    }
    // 31h is 49, the bytes after the two-byte header: 36 fixed bytes plus 15 codes make the 51
    // returned.
    buf[1] = 0x31;
    buf[3] = (UINT8)dmvBufferCount;
    dmvPut16(buf + 4, DMV_MAX_TARGETS);
    dmvPut16(buf + 6, DMV_MAX_SEGMENTS);
    dmvPut32(buf + 8, DMV_LIST_MAX);
    dmvPut32(buf + 12, 0xFFFFFFFFu);
    dmvPut32(buf + 16, DMV_LIST_MAX);
    dmvPut32(buf + 20, DMV_LIST_MAX);
    dmvPut32(buf + 24, DMV_LIST_MAX);
    buf[28] = buf[29] = buf[30] = 1;
    buf[35] = 15;
    memcpy(buf + 36, kCodes, 15);
    return 51;
}

// Scales by 1024 until the count fits 32 bits and returns the number of steps as the unit code.
// 5368709120 bytes become count 5242880 with unit 1; any remainder is rounded down.
int dmvTransferCount(UINT64 bytes, UINT32* count) {
    int units = 0;
    for (; bytes > 0xFFFFFFFFull; units++) bytes >>= 10;
    *count = (UINT32)bytes;
    return units;
}

UINT32 dmvBytes32(UINT64 bytes) { return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)bytes; }

int dmvReceiveCopyResults(SNO* sno) {
    const UINT8* c = sno->cdb;
    int action = c[1] & 0x1F;
    UINT32 alloc = dmvGet32(c + 10);
    UINT32 id = dmvMakeId(sno, c[2]);
    DMV_TRACE(4, "   DMV: make id for returns 0x%08X\n", id);
    // The extra byte at the end backs the pad byte added to an odd length, so the final copy stays
    // inside the array and the pad is zero.
    UINT8 data[60 + DMV_SENSE_KEEP + 1];
    memset(data, 0, sizeof data);
    int dlen = 0;
    if (dmvTaskTabMutex == nullptr) return vcmIllReq(sno, 0x24, 0, 1, 2, -1), 2;
    if (action == 0x03) {
        DMV_TRACE(2, "RCR_ACTION_PARAMETERS for T10 only\n");
        // The length field leaves out its own 4 bytes: 44 fixed bytes plus 16 codes are 60, less 4
        // is 56. This action needs no task entry and so takes no mutex.
        dmvPut32(data, 56);
        dmvPut16(data + 8, DMV_MAX_TARGETS);
        dmvPut16(data + 10, DMV_MAX_SEGMENTS);
        dmvPut32(data + 12, DMV_LIST_MAX);
        dmvPut32(data + 16, 0xFFFFFFFFu);
        dmvPut32(data + 20, DMV_LIST_MAX);
        dmvPut32(data + 24, DMV_HELD_SIZE);
        dmvPut32(data + 28, DMV_LIST_MAX);
        data[36] = (UINT8)dmvBufferCount;
        data[37] = data[38] = data[39] = 1;
        data[43] = 16;
        memcpy(data + 44, kCodes, 16);
        dlen = 60;
    } else if (action == 0x00 || action == 0x01 || action == 0x04) {
        // The slot found stays valid only while the mutex is held, so each exit from this branch
        // has to give it back.
        semTake(dmvTaskTabMutex, WAIT_FOREVER);
        int slot = dmvHostSearchLocked(sno, id);
        DMV_TRACE(4, "   DMV: search for id 0x%08X returns %d\n", id, slot);
        if (action == 0x00) DMV_TRACE(2, "DMV: RCR Action %d, List Id 0x%08x, Length %d\n", action, id, (int)alloc);
        if (slot < 0) {
            semGive(dmvTaskTabMutex);
            if (action == 0x01) {
                DMV_TRACE(1, "DMV: receive data invalid list ID(%02x/%02x)\n", 0x24, 0);
            } else {
                DMV_TRACE(1, "DMV: RCR command id 0x%08X Not Found!(%02x/%02x)\n", id, 0x24, 0);
            }
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            return 2;
        }
        DmvTask* t = &dmvTaskTab[slot];
        if (action == 0x01) {
            if (t->handle >= 0 || t->nrcr == 1) {
                semGive(dmvTaskTabMutex);
                DMV_TRACE(1, "DMV: receive data invalid field(%02x/%02x)\n", 0x24, 0);
                vcmIllReq(sno, 0x24, 0, 1, 2, -1);
                return 2;
            }
            // The reply is a 4-byte length followed by the held data. With 100 bytes held and an
            // allocation of 50, the host gets the length field, still saying 100, and 46 data
            // bytes.
            UINT32 want = t->heldLen + 4;
            UINT32 len = alloc < want ? alloc : want;
            DMV_TRACE(4, "dmvReceiveResult: aLength=%u, heldLen=%u, length=%u\n", alloc, t->heldLen, len);
            int r;
            if (len == 0) {
                sno->xferLen = 0;
                r = vcmSendStatus(sno, 0);
            } else {
                UINT8* buf = static_cast<UINT8*>(amemcalloc(1, (int)len, AMEM_IO));
                if (buf == nullptr) {
                    semGive(dmvTaskTabMutex);
                    vcmHwError(sno, 0x80, 0x20, 0);
                    return 2;
                }
                UINT8 avail[4];
                dmvPut32(avail, t->heldLen);
                memcpy(buf, avail, len < 4 ? len : 4);
                if (len > 4) memcpy(buf + 4, t->heldBuf, len - 4);
                r = sendData(sno, buf, (int)len, alloc);
                amemfree(buf);
            }
            // Held data is released once it was sent whole, or when the host asks with allocation
            // length 0. A short read or a failed transfer keeps it, so the host can ask again.
            if (t->heldBuf != nullptr && (alloc == 0 || alloc >= want) && r == 0) {
                lbufPoolFree(t->heldBuf, (int)DMV_HELD_SIZE);
                if (t->monitor != -1) taskDelete(t->monitor);
                t->monitor = -1;
                t->heldBuf = nullptr;
                t->heldLen = 0;
                t->status |= DMV_ST_HDD;
            }
            semGive(dmvTaskTabMutex);
            return r;
        }
        // Refreshes the entry first, so that the status and counts below are current.
        dmvTaskUpdateLocked(slot);
        if (action == 0x00) {
            if (t->t10) {
                dmvPut32(data, 8);
                data[4] = (UINT8)t->status;
                dmvPut16(data + 5, t->segments);
                UINT32 count;
                data[7] = (UINT8)dmvTransferCount(t->bytesOut, &count);
                dmvPut32(data + 8, count);
                dlen = 12;
            } else {
                data[0] = (UINT8)t->status;
                dmvPut16(data + 1, t->segments);
                // This format has no units: a count past 32 bits shows as FFFFFFFFh.
                dmvPut32(data + 4, dmvBytes32(t->bytesOut));
                dlen = 8;
            }
        } else {
            // The clamp matches the room in the local array. The reply is copied there, so the
            // mutex can be released before the transfer to the host starts.
            int n = t->senseLen;
            if (n > DMV_SENSE_KEEP) n = DMV_SENSE_KEEP;
            dmvPut32(data, (UINT32)(56 + n));
            data[56] = (UINT8)t->status;
            dmvPut16(data + 58, (UINT32)n);
            memcpy(data + 60, t->sense, (size_t)n);
            dlen = 60 + n;
            DMV_TRACE(2, "RCR Failed: Avail Data %d, Status = %d(0x%02xh), Sense Size = %d\n", 56 + n,
                      (int)(t->status & 0xFF), (int)(t->status & 0xFF), n);
        }
        semGive(dmvTaskTabMutex);
    } else {
        DMV_TRACE(1, "DMV: RCR command Invalid Action 0x%X - (%02x/%02x)\n", action, 0x24, 0);
        vcmIllReq(sno, 0x24, 0, 1, 1, -1);
        return 2;
    }
    // Never more than the host asked for; an odd length gains a pad byte
    // only when the allocation length leaves room for it.
    UINT32 len = alloc < (UINT32)dlen ? alloc : (UINT32)dlen;
    if ((len & 1) && len + 1 <= alloc) len++;
    UINT8* buf = nullptr;
    if (len > 0) {
        buf = static_cast<UINT8*>(amemcalloc(1, (int)len, AMEM_IO));
        if (buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
        memcpy(buf, data, len);
    }
    int r = sendData(sno, buf, (int)len, alloc);
    if (buf != nullptr) amemfree(buf);
    return r;
}

}  // extern "C"
