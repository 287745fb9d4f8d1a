// The segment descriptor loop: each descriptor in list order to the engine of
// its type code, the continue-after-error rule, the end of the list, and the
// accessors through which the engines read the fields of the current
// descriptor in either list format.
#include <string.h>

#include "core/lbuf.h"
#include "pf/log.h"
#include "pf/msgq.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "xcopy/dmv.h"

namespace {

UINT32 code(const CTP* c) { return c->curSeg[0]; }

// Descriptor length (bytes after the first four).
UINT32 segLength(const CTP* c, const UINT8* d) {
    // T10 lists, and code 05h in either format, have a 16-bit length at bytes 2 and 3. Other
    // descriptors have a single length byte at byte 3.
    if (c->t10 || d[0] == 0x05) return dmvGet16(d + 2);
    return d[3];
}

// Bytes a descriptor of this code must hold for its fixed fields.
UINT32 minimum(const CTP* c, UINT32 code) {
    // Sizes include the first four bytes, so they compare with 4 + segLength. A T10 02h descriptor
    // needs 28 because the low half of its destination LBA ends at byte 27, while the other format
    // ends at byte 19.
    switch (code) {
        case 0x00: case 0x01: return c->t10 ? 24 : 20;
        case 0x02: return c->t10 ? 28 : 20;
        case 0x03: return 20;
        case 0x04: return c->t10 ? 20 : 16;
        case 0x05: case 0x06: case 0x0F: return 16;
        case 0x07: return c->t10 ? 12 : 8;
        case 0x08: return c->t10 ? 28 : 24;
        case 0x10: case 0x11: case 0x12: return 12;
        default: return 4;
    }
}

// ILLEGAL REQUEST sense of the list, pointer into the parameter list.
int listError(CTP* c, int asc, int ascq, UINT32 field) {
    c->senseSet = 1;
    vcmLoadSense(c->sno, 0x05, 0, 0, asc, ascq, 0, 0x800000u | (field & 0xFFFF));
    return 2;
}

// Counts the descriptors and checks that each lies inside the list.
int prescan(CTP* c) {
    UINT32 off = 0, n = 0;
    // Field pointers count from the start of the parameter list. With a 16-byte header, 64 bytes
    // of targets and a bad T10 descriptor at offset 28, the sense points to byte 16 + 64 + 28 + 2
    // = 110.
    UINT32 base = c->hdrLen + c->tgtLen;
    while (off < c->segLen) {
        const UINT8* d = c->segList + off;
        if (n >= DMV_MAX_SEGMENTS) {
            DMV_TRACE(1, "DMV: Too many segment descriptors(%02x/%02x)\n", 0x26, 8);
            return listError(c, 0x26, 0x08, base + off);
        }
        // The four-byte test has to come first, since segLength reads bytes 2 and 3. Subtracting
        // from segLen rather than adding to off also rules out wraparound.
        if (c->segLen - off < 4 || c->segLen - off < 4 + segLength(c, d)) {
            DMV_TRACE(1, "DMV: Segment descriptor beyond the list(%02x/%02x)\n", 0x26, 0);
            return listError(c, 0x26, 0x00, base + off + (c->t10 || d[0] == 0x05 ? 2 : 3));
        }
        off += 4 + segLength(c, d);
        n++;
    }
    // Only a list that passes as a whole reaches the engines, so a malformed last descriptor stops
    // the copy before the first one moves data.
    return 0;
}

// Offset of an eight-byte LBA field of the current T10 descriptor whose
// high half is set, -1 when none.
int wideLba(const CTP* c) {
    // The accessors return only the low 32 bits of an LBA, so a nonzero high half has to be caught
    // before an engine runs. The other format has four-byte LBAs and cannot exceed the range. For
    // 02h the source field is tested before the destination.
    if (!c->t10) return -1;
    const UINT8* d = c->curSeg;
    switch (d[0]) {
        case 0x00: case 0x01: return dmvGet32(d + 16) ? 16 : -1;
        case 0x02: return dmvGet32(d + 12) ? 12 : dmvGet32(d + 20) ? 20 : -1;
        case 0x08: return dmvGet32(d + 16) ? 16 : -1;
        default: return -1;
    }
}

int waitPipeline(CTP* c, int status) {
    // A chunkSize of 0 means the pipeline was not set up, so there is nothing to wait for or clean
    // up.
    if (c->chunkSize == 0) return status;
    if (kxrFastEnable == 2 && c->issued != c->doneChunks) {
        if (kxrFastWait(c, 108000) != 0) {
            DMV_TRACE(1, "DMV Parse Seg(%02x/%02x): SemTake error %d\n", 0x55, 0, errnoGet());
            // Sense is built here only if the pipeline has recorded no error of its own.
            if (c->pipeError == 0) {
                ctpIllReqSeg(c, 0x55, 0, 1, 0, -1);
                status = 2;
            }
        }
    }
    // A pipeline error becomes the result only when the segments themselves succeeded, so an
    // earlier failure keeps its status. Cleanup follows in either case.
    if (status == 0 && c->pipeError != 0) status = (int)c->pipeError;
    kxrFastCleanup(c);
    return status;
}

}  // namespace

extern "C" {

int sniaCopyShowSeg(const UINT8* d) {
    logMsg("  Code %02xh, Flags %02xh, Len %d Source %d Dest %d\n", d[0], d[1], d[3], d[5], d[7]);
    if (d[3] > 4) logMemDump(d + 8, d[3] - 4);
    return 0;
}

// Reads the current descriptor without a length check, so curSeg must already point to one that
// holds its fixed fields.
int copyLbaTooLarge(CTP* c) { return wideLba(c) >= 0; }

// Runs the list in order with c->curSeg and c->CuSeg as the shared position, which the accessors
// and sense builders read. It returns 0 on success and nonzero on failure; the resources of the
// stream writer live until the list ends.
int copyParseSegments(CTP* c) {
    int status = 0;
    bool continuing = false;
    UINT32 off = 0;
    SNO* wsno = nullptr;
    MSG_Q_ID q1 = nullptr, q2 = nullptr;
    int wtask = -1;
    bool writerTried = false;
    if (prescan(c) != 0) return 2;
    while (off < c->segLen) {
        if (dmvAborted(c)) break;
        // After a failure the loop goes on only if CTP_CONTINUE was set, and then only into 0Fh
        // descriptors. For a list 01h, 0Fh, 00h where the first fails, the second discards, the
        // third is not run, and status stays 2.
        if (status == 2 && (c->flags & CTP_CONTINUE)) continuing = true;
        if (status != 0 && !continuing) break;
        c->curSeg = c->segList + off;
        UINT32 cd = code(c);
        UINT32 len = segLength(c, c->curSeg);
        if (continuing && cd != 0x0F) {
            dmvFlagSet(c, CTP_CONTINUE, 0);
            break;
        }
        if (c->t10) {
            DMV_TRACE(2, "\nT10 SEG %d @ %p: Code %02xh, SegLen %d, Flags 0x%X\n", (int)c->CuSeg, (void*)c->curSeg,
                      (int)cd, (int)len + 4, c->curSeg[1]);
        } else {
            DMV_TRACE(2, "\nSEG %d @ %p: Code %02xh, SegLen %d, Flags 0x%X\n", (int)c->CuSeg, (void*)c->curSeg, (int)cd,
                      (int)len + 4, c->curSeg[1]);
        }
        if (kxrDebug >= 6) {
            dmvTrace(c->t10 ? "  T10 Segment Dump:\n" : "  Segment Dump:\n");
            logMemDump(c->curSeg, 4 + len < 24 ? (int)(4 + len) : 24);
        }
        // The offset moves before the engine is called, so lastSeg is already known when the last
        // descriptor runs.
        off += 4 + len;
        if (off >= c->segLen) {
            c->lastSeg = (INT32)c->CuSeg;
            // Bit 0 of byte 1 carries leftover bytes over to the next segment, and the last
            // descriptor has none after it. T10 lists accept the bit here; the other format ends
            // with sense 26h/0Ah.
            if (c->curSeg[1] & 1) {
                if (!c->t10) {
                    copySenseData(c, 0x26, 0x0A, 0, 0, 0);
                    status = 2;
                    break;
                }
                DMV_TRACE(2, "T10: This is the last segment and the cat bit is set.\n");
            }
        }
        // No accessor reads past the descriptor, the LBA check included.
        bool whole = 4 + len >= minimum(c, cd);
        int wide = whole ? wideLba(c) : -1;
        if (!whole) {
            // The pointer goes to the length field, at byte 2 for T10 and byte 3 otherwise, since
            // the length is what is too small.
            ctpIllReqSeg(c, 0x26, 0x02, 1, c->t10 ? 2 : 3, -1);
            status = 2;
        } else if (wide >= 0) {
            DMV_TRACE(1, "DMV: LBA above 32 bits(%02x/%02x)\n", 0x26, 2);
            ctpIllReqSeg(c, 0x26, 0x02, 1, wide, -1);
            status = 2;
        } else {
            switch (cd) {
                case 0x00:
                    status = 0;
                    // Setup is tried only while chunkSize is 0, so later 00h descriptors use the
                    // same pipeline. With kxrFastEnable at 0 the engine runs without it.
                    if (c->chunkSize == 0 && kxrFastEnable != 0) status = kxrFastInitialize(c);
                    if (status == 0) status = copyBlockToStream(c);
                    break;
                case 0x01:
                    status = 0;
                    // The writer task, its SNO, the semaphore and both queues are created once, at
                    // the first 01h descriptor, and shared by later ones. With kxrFastEnable at 0
                    // the engine gets null handles instead.
                    if (!writerTried && kxrFastEnable != 0) {
                        writerTried = true;
                        wsno = dmvSnoGet();
                        c->writerSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
                        q1 = msgQCreate(20, 4, MSG_Q_FIFO);
                        q2 = msgQCreate(20, 4, MSG_Q_FIFO);
                        if (wsno == nullptr || c->writerSem == nullptr || q1 == nullptr || q2 == nullptr) {
                            logMsg("couldn't create queue\n");
                        } else {
                            wtask = dmvStreamWriterSpawn(c, wsno, q1, q2);
                            if (wtask == -1) logMsg("couldn't spawn auxWriteBlock Task\n");
                        }
                        // A missing resource and a failed spawn both leave wtask at -1. What was
                        // created is released and the handles are cleared, so the cleanup after
                        // the loop does not release them twice.
                        if (wtask == -1) {
                            if (wsno != nullptr) dmvSnoPut(wsno);
                            if (c->writerSem != nullptr) semDelete(c->writerSem);
                            if (q1 != nullptr) msgQDelete(q1);
                            if (q2 != nullptr) msgQDelete(q2);
                            wsno = nullptr;
                            c->writerSem = nullptr;
                            q1 = q2 = nullptr;
                            ctpIllReqSeg(c, 0x55, 0, 1, 0, -1);
                            status = 2;
                        }
                    }
                    if (status == 0) status = copyStreamToBlock(c, wsno, q1, q2);
                    break;
                case 0x02: status = copyBlockToBlock(c); break;
                case 0x03: status = copyStreamToStream(c); break;
                case 0x04: {
                    UINT32 ida = c->IDA, iof = c->IOf;
                    status = copyInlineToStream(c);
                    // For T10 lists IDA and IOf go back to their values from before the call, so
                    // one inline descriptor does not shift the starting point of the next. In the
                    // other format the engine's changes carry over.
                    if (c->t10) {
                        c->IDA = ida;
                        c->IOf = iof;
                    }
                    break;
                }
                case 0x05: status = copyEmbeddedToStream(c); break;
                case 0x06:
                case 0x0F:
                    // The discard result is ignored because the copy has already failed: status
                    // stays 2 and the first error is what gets reported. Clearing the flag uses up
                    // the permission to continue.
                    if (continuing) {
                        copyStreamToDiscard(c, 1);
                        status = 2;
                        dmvFlagSet(c, CTP_CONTINUE, 0);
                    } else {
                        status = copyStreamToDiscard(c, 0);
                    }
                    break;
                case 0x07: status = copyVerifyTarget(c); break;
                case 0x08: status = copyBlockToStreamOffset(c); break;
                case 0x10: status = copyWriteFilemarks(c); break;
                case 0x11: status = copySpace(c); break;
                case 0x12: status = copyLocate(c); break;
                default:
                    DMV_TRACE(1, "DMV: Illegal Seg Code %02xh - %02x/%02x\n", (int)cd, 0x26, 9);
                    ctpIllReqSeg(c, 0x26, 0x09, 1, 0, -1);
                    status = 2;
                    break;
            }
        }
        if (status != 0 && !continuing) {
            logMsg("Segment %d Failed.\n", (int)c->CuSeg);
            // The show reads the fixed fields up to byte 7 and the bytes
            // its length byte gives, all inside a descriptor of 8 or more.
            if (4 + len >= 8) sniaCopyShowSeg(c->curSeg);
        }
        c->CuSeg++;
    }
    // The pipeline is drained first because it can still turn success into failure, which the
    // leftover check below depends on.
    status = waitPipeline(c, status);
    // The writer is stopped before its SNO, semaphore and queues go, as the task may still be
    // using them.
    if (wtask != -1) dmvStreamWriterStop(c, wtask, q1, q2);
    if (wsno != nullptr) dmvSnoPut(wsno);
    if (c->writerSem != nullptr) semDelete(c->writerSem);
    c->writerSem = nullptr;
    if (q1 != nullptr) msgQDelete(q1);
    if (q2 != nullptr) msgQDelete(q2);
    // Bytes left in BTT after an otherwise good list were read but found no place in a
    // destination, so the copy ends with 26h/0Ah. An aborted copy skips this, since leftovers are
    // expected there.
    if (!dmvAborted(c) && status == 0 && c->BTT != 0) {
        DMV_TRACE(1, "  Inexact Ending Segment %d bytes\n", (int)c->BTT);
        copySenseData(c, 0x26, 0x0A, 0, 0, 0);
        status = 2;
    }
    return status;
}

// ---- accessors

UINT32 copyGetNumBlocks(CTP* c) {
    // These accessors return 0 when the current code has no such field, so an engine for one code
    // cannot pick up bytes that mean something else in another.
    switch (code(c)) {
        case 0x00: case 0x01: return dmvGet16(c->curSeg + 14);
        case 0x02: return dmvGet16(c->curSeg + 10);
        default: return 0;
    }
}

UINT32 copyGetSourceLBA(CTP* c) {
    switch (code(c)) {
        // The T10 field is eight bytes from byte 16, so byte 20 is its low half; the loop has
        // already refused a nonzero high half.
        case 0x00: case 0x01: return dmvGet32(c->curSeg + (c->t10 ? 20 : 16));
        case 0x02: return dmvGet32(c->curSeg + (c->t10 ? 16 : 12));
        default: return 0;
    }
}

UINT32 copyGetDestLBA(CTP* c) { return code(c) == 0x02 ? dmvGet32(c->curSeg + (c->t10 ? 24 : 16)) : 0; }

UINT32 copyGetStrmDevXferLen(CTP* c) {
    switch (code(c)) {
        case 0x00: case 0x01: case 0x04: case 0x05: case 0x08: return dmvGet24(c->curSeg + 9);
        case 0x06: case 0x0F: return dmvGet32(c->curSeg + 8);
        default: return 0;
    }
}

UINT32 copyGetSrcDevXferLen(CTP* c) { return code(c) == 0x03 ? dmvGet24(c->curSeg + 9) : 0; }
UINT32 copyGetDstDevXferLen(CTP* c) { return code(c) == 0x03 ? dmvGet24(c->curSeg + 13) : 0; }
UINT32 copyGetXferCount(CTP* c) { return code(c) == 0x03 ? dmvGet32(c->curSeg + 16) : 0; }

UINT32 copyGetXferLen(CTP* c) {
    switch (code(c)) {
        case 0x04: return dmvGet32(c->curSeg + (c->t10 ? 16 : 12));
        // The embedded length is 16 bits wide in T10 lists and 32 bits in the other format, though
        // both start at byte 12.
        case 0x05: return c->t10 ? dmvGet16(c->curSeg + 12) : dmvGet32(c->curSeg + 12);
        case 0x06: case 0x0F: return dmvGet32(c->curSeg + 12);
        default: return 0;
    }
}

UINT32 copyGetBlockLBA(CTP* c) { return code(c) == 0x08 ? dmvGet32(c->curSeg + (c->t10 ? 20 : 16)) : 0; }
UINT32 copyGetNumBytes(CTP* c) { return code(c) == 0x08 ? dmvGet32(c->curSeg + 12) : 0; }
UINT32 copyGetByteOffset(CTP* c) { return code(c) == 0x08 ? dmvGet16(c->curSeg + (c->t10 ? 26 : 22)) : 0; }

UINT32 dmvUnitSize(const CTP* c, int index, UINT32 xfer) {
    const UINT8* ds = c->tgt[index].devSpec;
    // With bit 0 set, xfer counts blocks and is multiplied by the 24-bit block length: 128 blocks
    // of 512 give 65536. Otherwise xfer is already in bytes. The product needs 64 bits before it
    // is capped. Neither index nor devSpec is checked here.
    UINT64 n = (ds[0] & 1) ? (UINT64)xfer * dmvGet24(ds + 1) : xfer;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : (UINT32)n;
}

UINT32 dmvRoundUp(UINT32 v, UINT32 unit) {
    // A unit of 0 means no rounding and avoids a division by zero.
    if (unit == 0) return v;
    UINT64 n = ((UINT64)v + unit - 1) / unit * unit;
    // 1000 with unit 512 gives 1536. When the next multiple does not fit 32 bits, the largest one
    // that does is returned, which may be below v: FFFFFFFFh with unit 512 gives FFFFFE00h.
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu / unit * unit : (UINT32)n;
}

UINT32 copyGetSectorSize(CTP* c, int index) {
    switch (code(c)) {
        case 0x00: case 0x01: case 0x02: case 0x08: break;
        default: return 0;
    }
    // The negative test comes before the unsigned comparison. A result of 0 covers a bad index, a
    // missing devSpec and a code without a block device, so a caller must check for it before
    // dividing.
    if (index < 0 || (UINT32)index >= c->tgtCount || c->tgt[index].devSpec == nullptr) return 0;
    return dmvGet24(c->tgt[index].devSpec + 1);
}

}  // extern "C"
