// Inline, embedded, discard and positioning segments: inline data of the
// parameter list (04h) and data embedded in the descriptor (05h) to a stream
// device, a stream read to discard or to held data (06h, 0Fh), the target
// probe (07h) and the tape positioning commands (10h, 11h, 12h).
#include <string.h>

#include <algorithm>

#include "core/lbuf.h"
#include "xcopy/dmv.h"

namespace {

// Caps both the device unit a segment may use and the piece of data that dataToStream stages in
// one pass, here 1 MiB.
constexpr UINT32 kMaxUnit = 0x100000;

// Returns 2, the CHECK CONDITION status, so a caller can load the sense and leave in a single
// statement. A bit of -1 is passed where there is no particular bit to point at.
int paramError(CTP* c, int asc, int ascq, int field, int bit) {
    ctpIllReqSeg(c, asc, ascq, 1, field, bit);
    return 2;
}

// Rounds IOf up to a multiple of 4 and charges the skipped bytes to IDA, which stops at 0 instead
// of wrapping. With IOf 1030 and IDA 1, IOf becomes 1032 and IDA becomes 0.
void alignInline(CTP* c) {
    UINT32 a = (c->IOf + 3) & ~3u;
    UINT32 d = a - c->IOf;
    c->IOf = a;
    c->IDA -= d < c->IDA ? d : c->IDA;
}

// Inline (04h) or embedded (05h) data to the destination stream.
int dataToStream(CTP* c, bool embedded) {
    int dst;
    // Bytes 12-15 of a T10 inline segment give the offset of its data. IOf moves there now, while
    // IDA is reduced by the same offset only after the length check below.
    if (!embedded && c->t10) c->IOf += dmvGet32(c->curSeg + 12);
    if (copyCheckSegTargets(c, nullptr, &dst) != 0) return 2;
    c->sPad = 0;
    c->dPad = c->tgt[dst].devSpec[0] & 0x04;
    UINT32 nbytes = copyGetXferLen(c);
    c->BRq = nbytes;
    UINT32 xfer = copyGetStrmDevXferLen(c);
    UINT32 ws = dmvUnitSize(c, dst, xfer);
    c->activeBlockSize = c->t10 ? ws : 0;
    UINT8* dflags = c->tgt[dst].devSpec;
    ITL* dItl = c->tgt[dst].itl;
    const UINT8* emb = c->curSeg + 16;
    if (embedded) {
        UINT32 dl = dmvGet16(c->curSeg + 2);
        // The descriptor length leaves out the first four bytes and the embedded data starts at
        // byte 16, so 12 of the counted bytes are fixed fields. A length of 20 leaves 8 bytes of
        // data, and a length under 12 counts as none.
        c->embAvail = dl > 12 ? dl - 12 : 0;
        DMV_TRACE(2, "  EtoS: %d bytes, (%d bytes available) to %d byte blocks\n", (int)nbytes, (int)c->embAvail,
                  (int)ws);
        if (nbytes > c->embAvail) {
            DMV_TRACE(1, "EtoS(%02x/%02x): Insufficient Data %d, %d needed\n", 0x26, 0x0B, (int)c->embAvail,
                      (int)nbytes);
            c->embAvail = 0;
            return paramError(c, 0x26, 0x0B, 4, -1);
        }
    } else {
        // In the T10 format IDA still counts from the start of the inline data.
        UINT32 inOff = c->t10 ? dmvGet32(c->curSeg + 12) : 0;
        // The sum is taken in 64 bits because a large offset would wrap in 32: 0xFFFFFFF0 plus
        // 0x20 would become 0x10 and pass the check.
        bool shortData = (UINT64)inOff + nbytes > (UINT64)c->IDA;
        if (shortData) {
            DMV_TRACE(1, "ItoS(%02x/%02x): Insufficient Data %d, inline offset %d, %d requested\n", 0x26, 0x0B,
                      (int)c->IDA, (int)inOff, (int)nbytes);
            return paramError(c, 0x26, 0x0B, 12, -1);
        }
        // Cannot underflow, since the check above has shown that the offset plus nbytes fits in
        // IDA.
        if (c->t10) c->IDA -= inOff;
    }
    int rc = 0;
    // A unit size of 0 is accepted only for a segment that moves no bytes; otherwise there would
    // be no size to write with.
    if (ws > kMaxUnit || (ws == 0 && nbytes != 0)) {
        if (!embedded) DMV_TRACE(1, "ItoS(%02x/%02x): Illegal writeSize %d\n", 0x26, 2, (int)ws);
        rc = paramError(c, 0x26, 0x02, 9, -1);
    }
    if (rc == 0) {
        // Bytes left by earlier segments go out ahead of the new ones, without the IDR bytes that
        // are still input. BfA 700, IDR 200 and nbytes 1000 give 1500.
        c->BTT = c->BfA - c->IDR + nbytes;
        c->bytesWillTransfer = c->BTT;
        if (!embedded) DMV_TRACE(2, "  ItoS: %u bytes To TGT %d writeSize %d bytes\n", nbytes, dst, (int)ws);
        // Writes out whole units that are already waiting before more data is staged. BfA is
        // lowered by IDR for the call, so the writer does not count those bytes as output, and
        // raised again afterwards.
        if (ws != 0 && c->BfA - c->IDR >= ws) {
            DMV_TRACE(4, "Preparing to write %d bytes of CAT data with a writeSize of %d bytes.\n",
                      (int)(c->BfA - c->IDR), (int)ws);
            UINT32 keep = c->IDR;
            c->BfA -= keep;
            rc = copyWriteToStream(c, ws, dflags, dItl, xfer);
            c->BfA += keep;
        }
    }
    UINT32 left = nbytes;
    // Each pass stages at most kMaxUnit bytes and hands them to the writer. What is too short for
    // a whole unit can stay in the buffer for the next pass or for the end check.
    while (rc == 0 && left > 0 && !dmvAborted(c)) {
        DMV_TRACE(4, "  %s: Read %u, Write %u\n", embedded ? "EtoS" : "ItoS", left, c->BTT);
        UINT32 n = left < kMaxUnit ? left : kMaxUnit;
        // With bytes still staged, copyShiftBuffer has to make room for n more; an empty buffer
        // simply starts again at offset 0.
        if (c->BfA != 0) {
            if (copyShiftBuffer(c, n) != 0) {
                rc = 2;
                break;
            }
        } else {
            c->ROf = c->WOf = 0;
            if (!embedded) c->IDR = 0;
        }
        UINT8* to = c->Buf + c->ROf - c->IDR;
        if (embedded) {
            memcpy(to, emb, n);
            emb += n;
            c->embAvail -= n;
            DMV_TRACE(4, "EtoS %d Bytes to Transfer, %d Embedded left\n", (int)(left - n), (int)c->embAvail);
        } else {
            int r = vcmCmdEntryOffset(c->sno, c->sno->cdb, c->sno->cdbLen, XACT_GET_DATA_FROM_HOST, to, (int)n, c->IOf,
                                      0, 20);
            if (r != 0) {
                DMV_TRACE(1, "ItoS: Read Fails\n");
                copySenseData(c, 0x0D, 0x01, 0, 0, 0);
                rc = 2;
                break;
            }
            if (kxrDebug >= 3) logMemDump(to, n < 32 ? (int)n : 32);
            c->IDA -= n;
            c->IOf += n;
        }
        // ROf and BfA must include the new bytes before copyWriteToStream runs, as it works from
        // those counters.
        c->ROf += n;
        c->BfA += n;
        c->bytesIn += n;
        rc = copyWriteToStream(c, ws, dflags, dItl, xfer);
        left -= n;
    }
    c->embAvail = 0;
    if (rc == 0) rc = copyEndCheckToStream(c, dItl, dflags, ws, xfer, nbytes);
    // Inline data outside the T10 format has no offset field, so the next inline segment finds its
    // data at the following 4-byte boundary. This also runs after a failed write.
    if (!embedded && !c->t10) alignInline(c);
    return rc;
}

// The last DMV_HELD_SIZE bytes read are kept, oldest dropped first. While
// the copy runs they form a ring from heldStart, so that each piece costs its
// own length however small the pieces are; dmvHeldLinear puts them in order
// for RECEIVE COPY RESULTS.
void toHeld(CTP* c, const UINT8* p, UINT32 len) {
    if (c->heldBuf == nullptr || len == 0) return;
    UINT8* h = static_cast<UINT8*>(c->heldBuf);
    const UINT32 size = DMV_HELD_SIZE;
    // A piece at least as large as the buffer replaces all that was held: only its last
    // DMV_HELD_SIZE bytes are copied, and the ring restarts at 0.
    if (len >= size) {
        memcpy(h, p + len - size, size);
        c->heldStart = 0;
        c->heldLen = size;
        if (len > size) c->heldDiscarded = 1;
    } else {
        // Drops just enough of the oldest bytes to fit the new piece. With a size of 100,
        // heldStart 95, heldLen 100 and len 10, ten bytes go, leaving heldStart 5 and heldLen 90.
        if (c->heldLen + len > size) {
            UINT32 drop = c->heldLen + len - size;
            c->heldStart = (c->heldStart + drop) % size;
            c->heldLen -= drop;
            c->heldDiscarded = 1;
        }
        // The write position follows the newest byte and may wrap, so the copy has two parts. In
        // the same example tail is 95: five bytes go to the end and five to the front. The second
        // memcpy has length 0 when nothing wraps.
        UINT32 tail = (c->heldStart + c->heldLen) % size;
        UINT32 first = len < size - tail ? len : size - tail;
        memcpy(h + tail, p, first);
        memcpy(h, p + first, len - first);
        c->heldLen += len;
    }
    DMV_TRACE(4, "copyToHeldBuf: heldLen = %u, xferSize=%u\n", c->heldLen, len);
}

// Shared by the three positioning commands. The byte counters are cleared because no data moves,
// and the target index comes from bytes 6-7 of the segment. Returns 2 if that target fails its
// check, otherwise the result of the command.
int position(CTP* c, const char* name, const UINT8 cdb[10]) {
    DMV_TRACE(2, "%s", name);
    c->BRq = c->BTT = c->activeBlockSize = 0;
    int dst = (int)dmvGet16(c->curSeg + 6);
    if (copyVerifyDevice(c, dst, 2, 0) != 0) {
        DMV_TRACE(1, "Bad Destination\n");
        return 2;
    }
    UINT8 io[10];
    memcpy(io, cdb, 10);
    return copySendSimple(c, 2, dst, io, 3);
}

}  // namespace

extern "C" {

// The offset counts from the start of Buf. The result is 0 even when no held buffer exists, in
// which case nothing is stored.
int copyToHeldBuf(CTP* c, UINT32 offset, UINT32 len) {
    toHeld(c, c->Buf + offset, len);
    return 0;
}

void dmvHeldLinear(CTP* c) {
    if (c->heldBuf == nullptr || c->heldStart == 0) return;
    UINT8* h = static_cast<UINT8*>(c->heldBuf);
    // Rotates the whole buffer, not just heldLen bytes, so the oldest byte lands at offset 0 and a
    // wrapped ring becomes one run.
    std::rotate(h, h + c->heldStart, h + DMV_HELD_SIZE);
    c->heldStart = 0;
}

int copyInlineToStream(CTP* c) { return dataToStream(c, false); }
int copyEmbeddedToStream(CTP* c) { return dataToStream(c, true); }

// Uses up bytes left over from earlier reads first, then reads whole units until BTT reaches 0.
// Bytes read past the end of the segment are kept, dropped or refused depending on the cat and pad
// bits.
int copyStreamToDiscard(CTP* c, int continuing) {
    int src;
    bool cat = (c->curSeg[1] & 1) != 0;
    // Data is held only for segment type 0Fh, and only while the NRCR bit of the list header is
    // clear.
    bool hold = c->curSeg[0] == 0x0F && !c->nrcr;
    if (copyCheckSegTargets(c, &src, nullptr) != 0) return 2;
    UINT8* sflags = c->tgt[src].devSpec;
    c->sPad = sflags[0] & 0x04;
    c->dPad = 0;
    c->BTT = c->bytesWillTransfer = c->BRq = copyGetXferLen(c);
    c->activeBlockSize = 0;
    UINT32 xfer = copyGetStrmDevXferLen(c);
    UINT32 rs = dmvUnitSize(c, src, xfer);
    // When continuing, a segment that needs more than the IDR bytes already read fails here,
    // before the device is touched.
    if (continuing && ILI_switch && c->IDR < c->BTT) return 2;
    if (rs > kMaxUnit || (rs == 0 && c->BTT != 0)) {
        DMV_TRACE(1, "StoD(%02x/%02x): Illegal readSize %d\n", 0x26, 2, (int)rs);
        return paramError(c, 0x26, 0x02, 9, 0);
    }
    DMV_TRACE(2, "  StoD: %d bytes using %d byte blocks\n", (int)c->BTT, (int)rs);
    // The buffer stays in the CTP for later segments. If neither source can supply one, the
    // segment still runs, but its data is only discarded.
    if (hold && c->heldBuf == nullptr) {
        c->heldBuf = lbufPoolGetTimeout((int)DMV_HELD_SIZE, 1);
        if (c->heldBuf == nullptr) c->heldBuf = dmvHeldBufGet();
        c->heldStart = 0;
        if (c->heldBuf == nullptr) {
            DMV_TRACE(1, "copyStreamToDiscard: couldn't get held data buffer\n");
            hold = false;
        }
    }
    if (c->heldBuf == nullptr) hold = false;
    UINT32 take;
    if (!c->t10) {
        take = c->BfA < c->BTT ? c->BfA : c->BTT;
        if (hold) toHeld(c, c->Buf + c->WOf, take);
        if (c->BfA > c->BTT) {
            c->WOf += take;
            c->BfA -= take;
        } else {
            c->BfA = c->WOf = c->ROf = 0;
        }
    } else {
        // In the T10 format the unread input is the last IDR bytes before ROf, and staged output
        // may lie ahead of it. With IDR 1000 and BTT 600, the first 600 are taken, the other 400
        // move down to start, and ROf and BfA drop by 600.
        take = c->IDR < c->BTT ? c->IDR : c->BTT;
        UINT8* start = c->Buf + c->ROf - c->IDR;
        if (hold) toHeld(c, start, take);
        if (c->IDR > take) {
            memmove(start, start + take, c->IDR - take);
            c->IDR -= take;
        } else {
            c->IDR = 0;
        }
        c->ROf -= take;
        c->BfA -= take;
    }
    c->BTT -= take;
    c->bytesOut += take;
    int ili = 0;
    while (c->BTT != 0 && !dmvAborted(c)) {
        // The previous read met a record of another length and the segment still lacks bytes.
        // Raising ili records that, and no further read is issued.
        if (ili != 0) {
            ili++;
            break;
        }
        if (c->BfA != 0) {
            c->ROf = c->WOf + c->BfA;
            if (copyShiftBuffer(c, rs) != 0) return 2;
        } else {
            c->ROf = c->WOf = 0;
        }
        UINT32 got = rs;
        if (copyStrmRW(c, 1, sflags[0], c->tgt[src].itl, rs, xfer, 0, c->isno, c->Buf + c->ROf) != 0) {
            DMV_TRACE(1, "StoD: Read Fails\n");
            const UINT8* ts = c->tgtSense;
            // Looks for fixed format sense with a valid information field and the ILI bit. That
            // field is the requested length minus the real one: 65536 asked and 1536 reported
            // means 64000 bytes arrived. A negative value means a longer record, so the whole unit
            // was filled.
            if (ILI_switch && ts != nullptr && (ts[0] & 0x80) && (ts[2] & 0x20)) {
                INT32 info = (INT32)dmvGet32(ts + 3);
                // A residue beyond the read unit is no record this read had.
                if ((UINT32)info > rs && info > 0) return 2;
                if (info > 0) {
                    got = rs - (UINT32)info;
                    ili = 2;
                } else {
                    ili = 1;
                }
            } else {
                return 2;
            }
        }
        c->bytesIn += got;
        if (!c->t10) {
            c->BfA += got;
            c->ROf += got;
            take = c->BfA < c->BTT ? c->BfA : c->BTT;
            if (hold) toHeld(c, c->Buf + c->WOf, take);
            if (take == c->BfA) {
                c->BfA = c->WOf = c->ROf = 0;
            } else {
                c->WOf += take;
                c->BfA -= take;
            }
        } else {
            take = got < c->BTT ? got : c->BTT;
            if (hold) toHeld(c, c->Buf + c->ROf, take);
            UINT32 excess = got - take;
            // Staged output must stay in one run, so the excess closes up over the bytes taken.
            // With nothing staged, the excess stays put and WOf skips the taken part: got 1024 and
            // take 600 leave 424 bytes at WOf.
            if (c->BfA != 0) {
                memmove(c->Buf + c->ROf, c->Buf + c->ROf + take, excess);
                c->ROf += excess;
            } else {
                c->ROf += got;
                c->WOf += take;
            }
            c->BfA += excess;
        }
        c->BTT -= take;
        c->bytesOut += take;
        if (kxrDebug >= 3) logMemDump(c->Buf + c->WOf, 32);
    }
    // The segment ended inside a read unit. Without cat or pad that is an inexact segment
    // (26h/0Ah); pad alone drops the rest; cat keeps it for the next segment, and the T10 format
    // also records it as unread input in IDR.
    if (c->BfA != 0 && ili <= 1) {
        if (!cat && !c->sPad) {
            DMV_TRACE(1, "DMV: Illegal Inexact Segment\n");
            copySenseData(c, 0x26, 0x0A, 0, 0, 0);
            return 2;
        }
        if (!cat) {
            c->BTT = c->BfA = c->WOf = c->ROf = 0;
        } else if (c->t10) {
            c->IDR = c->BfA;
        }
    }
    DMV_TRACE(4, "strTodiscard: bufAvailable=%u,inBufAvail=%u, readOffset=%u,writeOffset=%u\n", c->BfA, c->IDR, c->ROf,
              c->WOf);
    // The data has been accounted for by now, but a record of the wrong length still ends the
    // segment with 2 once the residual has been worked out.
    if (ILI_switch && ili != 0) {
        recomputeResidual(c, ili);
        return 2;
    }
    return 0;
}

// Takes the target index from bytes 4-5 of the segment, not from bytes 6-7 as the positioning
// commands do.
int copyVerifyTarget(CTP* c) {
    DMV_TRACE(2, " VerifyTgt:\n");
    c->BRq = c->BTT = c->activeBlockSize = 0;
    return copyVerifyDevice(c, (int)dmvGet16(c->curSeg + 4), 1, 1);
}

int copyWriteFilemarks(CTP* c) {
    const UINT8* s = c->curSeg;
    DMV_TRACE(2, c->t10 ? "T10 WFMARK: Flags:%4x, Count0:%4x, Count1:%4x, Count2:%4x\n"
                        : "143r1 WFMARK: Flags:%4x, Count0:%4x, Count1:%4x, Count2:%4x\n",
              s[8], s[9], s[10], s[11]);
    // Only bit 1 of segment byte 8 reaches the CDB. Bit 0, the Immed bit of WRITE FILEMARKS, is
    // masked out, so the drive reports status after the marks are done.
    UINT8 cdb[10] = {0x10, (UINT8)(s[8] & 0x02), s[9], s[10], s[11], 0, 0, 0, 0, 0};
    return position(c, " WriteFmark:\n", cdb);
}

int copySpace(CTP* c) {
    const UINT8* s = c->curSeg;
    DMV_TRACE(2, c->t10 ? "T10 SPACE: Code: %d, Count0: %4x, Count1: %4x, Count2: %4x\n"
                        : "143r1 SPACE: Code: %d, Count0: %4x, Count1: %4x, Count2: %4x\n",
              s[8] & 7, s[9], s[10], s[11]);
    // The 24-bit count is copied unchanged. SPACE treats it as signed, so FFh FFh FFh moves back
    // by one.
    UINT8 cdb[10] = {0x11, (UINT8)(s[8] & 0x07), s[9], s[10], s[11], 0, 0, 0, 0, 0};
    return position(c, " Space:\n", cdb);
}

int copyLocate(CTP* c) {
    const UINT8* s = c->curSeg;
    DMV_TRACE(2, "T10 Locate: Dest: %d, LBA0: %4x, LBA1:%4x,  LBA2:%4x,  LBA3:%4x\n", (int)dmvGet16(s + 6), s[8], s[9],
              s[10], s[11]);
    // LOCATE(10) carries its block address in bytes 3-6, hence the two zero bytes after the
    // opcode. It is also why position takes a ten-byte array, although the other two commands have
    // six-byte CDBs.
    UINT8 cdb[10] = {0x2B, 0, 0, s[8], s[9], s[10], s[11], 0, 0, 0};
    return position(c, " Locate:\n", cdb);
}

}  // extern "C"
