// Block-source copy engines: block to stream (00h), block with byte offset to
// stream (08h) and block to block (02h), each reading the disk with READ(10)
// through the staging buffer and finishing with the segment end check.
#include <string.h>

#include "core/amem.h"
#include "xcopy/dmv.h"

namespace {

// Runs one copy segment whose source is a disk. Each engine resolves the targets, works out the
// bytes to read and the bytes that may be written (BTT), checks the block sizes and drains whole
// units carried in from earlier segments before alternating reads with writes. The buffered data
// is BfA bytes from WOf up to ROf: reads append at ROf and the writers consume from WOf. In a T10
// copy the last IDR bytes of it may be input residue. What fills no whole destination unit is left
// to the end check, which must therefore come last.
constexpr UINT32 kMaxWrite = 0x100000;
// Upper bound of one disk read in a block to block copy; a source sector larger than this is read
// one at a time.
constexpr UINT32 kBlockChunk = 262144;

UINT8* devSpec(CTP* c, int i) { return c->tgt[i].devSpec; }
// The result is 0 or 4, not 0 or 1, so test it only against zero.
UINT32 padOf(CTP* c, int i) { return devSpec(c, i)[0] & 0x04; }

// Posts sense 26h/02h, parameter value invalid, against a field of the segment and returns 2, so a
// caller can refuse the segment in one statement.
int paramError(CTP* c, int field, int bit) {
    ctpIllReqSeg(c, 0x26, 0x02, 1, field, bit);
    return 2;
}

// Write size of a stream destination.
UINT32 writeSizeOf(CTP* c, int dst) { return dmvUnitSize(c, dst, copyGetStrmDevXferLen(c)); }

// Room for n more bytes at ROf (an empty buffer starts again at 0).
int room(CTP* c, UINT32 n) {
    // An empty buffer is rewound without comparing n to its size, so n must not exceed
    // DMV_STAGE_SIZE.
    if (c->BfA == 0) {
        c->ROf = c->WOf = 0;
        return 0;
    }
    return copyShiftBuffer(c, n);
}

}  // namespace

extern "C" {

// Sizes the segment, then either hands the reading to the pipeline or loops here over read and
// write. Both ways leave the remainder in the buffer and end in copyEndCheckToStream.
int copyBlockToStream(CTP* c) {
    int src, dst;
    if (copyCheckSegTargets(c, &src, &dst) != 0) return 2;
    c->sPad = padOf(c, src);
    c->dPad = padOf(c, dst);
    DMV_TRACE(5, "BtoS: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    UINT32 sector = copyGetSectorSize(c, src);
    UINT32 blocks = copyGetNumBlocks(c);
    c->BRq = blocks * sector;
    // The carried input residue is taken out of the sum because it is used as input of this
    // segment: with BfA and IDR both 700 and BRq 2048, BTT is 2048.
    c->BTT = c->BRq + c->BfA - c->IDR;
    UINT32 toRead = c->BRq;
    if (c->t10 && c->IDR != 0) {
        if (c->IDR < c->BRq) {
            // Residue stands in for part of the input, but the disk only gives whole sectors. With
            // 512-byte sectors, BRq 2048 and IDR 700, the missing 1348 bytes become 1536; 700 +
            // 1536 exceeds the 2048 to be written by 188, which become the new residue.
            toRead = dmvRoundUp(c->BRq - c->IDR, sector);
        } else {
            // The residue covers the whole request, so nothing is read: IDR 3000 and BRq 2048
            // leave a residue of 952.
            c->IDR -= c->BRq;
            toRead = 0;
        }
    }
    c->BkN = copyGetSourceLBA(c);
    UINT8* dflags = devSpec(c, dst);
    UINT32 ws = writeSizeOf(c, dst);
    UINT32 xfer = copyGetStrmDevXferLen(c);
    c->activeBlockSize = c->t10 ? ws : sector;
    c->bytesWillTransfer = c->BTT;
    DMV_TRACE(2, "  BtoS: %u bytes Tgt %d Block %d To Tgt %d WriteSize %d Fixed = 0x%0x\n", c->BRq, src, (int)c->BkN,
              dst, (int)ws, dflags[0] & 1);
    TDEV* st = c->tgt[src].tdev;
    UINT32 tdevBlock = st != nullptr ? st->blockSize : sector;
    // The length in the segment must match the device's own. A null source is spared the
    // comparison, and a source with no device is compared with itself, but a zero length is
    // refused in every case because it is divided by below.
    if (sector == 0 || (!dmvNulTarget(c, 1) && sector != tdevBlock)) {
        DMV_TRACE(1, "BtoS(%02x/%02x): Bad Sector Size: %d(seg) != %d(tdev)\n", 0x26, 2, (int)sector, (int)tdevBlock);
        return paramError(c, 4, 0);
    }
    // A zero write size is accepted only when there is nothing to write.
    if (ws > kMaxWrite || (ws == 0 && c->BTT != 0)) {
        DMV_TRACE(1, "BtoS(%02x/%02x): Illegal writeSize %d\n", 0x26, 2, (int)ws);
        return paramError(c, 9, -1);
    }
    ITL* sItl = c->tgt[src].itl;
    ITL* dItl = c->tgt[dst].itl;
    // Whole units already carried in are written first, which frees buffer space before the first
    // read and leaves less than a unit in front of it as long as BTT allows.
    if (ws != 0 && c->BfA >= ws) {
        DMV_TRACE(4, "Preparing to write %d bytes of CAT data with a writeSize of %d bytes.\n", (int)c->BfA, (int)ws);
        if (copyWriteToStream(c, ws, dflags, dItl, xfer) != 0) return 2;
    }
    UINT32 fastChunk = DMV_STAGE_SIZE / (UINT32)(kxrBufDivisor > 0 ? kxrBufDivisor : 1);
    // The pipeline keeps whole sectors in every chunk: write units and
    // carried bytes must be whole sectors.
    bool aligned = ws != 0 && ws % sector == 0 && c->BfA % sector == 0;
    // A nonzero chunkSize means that the pipeline tasks are set up. Mode 2 uses them for every
    // aligned segment, mode 1 only when the segment needs more than one chunk.
    if (c->chunkSize != 0 && aligned && (kxrFastEnable == 2 || (kxrFastEnable == 1 && toRead > fastChunk))) {
        DMV_TRACE(4, "  BtoS: Fast: writeSize %u, sectorSize %d, bytesToWrite %u\n", ws, (int)sector, c->BTT);
        kxrFastCount++;
        int r = copyBlockToStreamFast(c, sItl, dItl, toRead, sector, ws, dflags, xfer, c->BTT);
        if (r != 0) return r;
        return copyEndCheckToStream(c, dItl, dflags, ws, xfer, toRead);
    }
    UINT32 chunk = fastChunk < ws ? ws : fastChunk;
    // Where possible a read is cut to whole write units so that little is left over: a chunk of
    // 262144 with a write size of 10240 becomes 25 units, 256000 bytes. Otherwise it is kept to
    // whole sectors, which the division by sector below relies on.
    chunk = ws != 0 && ws % sector == 0 ? chunk / ws * ws : dmvRoundUp(chunk, sector);
    while (toRead > 0 && !dmvAborted(c)) {
        DMV_TRACE(4, "  BtoS: Read %u, Write %u\n", toRead, c->BTT);
        UINT32 n = chunk < toRead ? chunk : toRead;
        if (room(c, n) != 0) return 2;
        UINT32 nb = n / sector;
        if (copyBlkRW(c, 1, sItl, nb, n, c->BkN, 0, c->Buf + c->ROf, c->isno) != 0) {
            DMV_TRACE(1, "BtoS: Read Fails\n");
            return 2;
        }
        c->BkN += nb;
        // Keep ROf and BfA in step; the writer works from BfA and WOf, and the next read lands at
        // ROf.
        c->ROf += n;
        c->BfA += n;
        c->bytesIn += n;
        toRead -= n;
        if (copyWriteToStream(c, ws, dflags, dItl, xfer) != 0) return 2;
    }
    // The loop has counted toRead down, so BRq is passed instead; the end check only compares this
    // value with zero.
    return copyEndCheckToStream(c, dItl, dflags, ws, xfer, c->BRq);
}

// The wanted bytes may start inside a sector, so whole sectors are read and the bytes in front of
// the offset are dropped from the first read only. The surplus behind the last wanted byte is cut
// off as the data is counted in.
int copyBlockToStreamOffset(CTP* c) {
    int src, dst;
    if (copyCheckSegTargets(c, &src, &dst) != 0) return 2;
    c->sPad = padOf(c, src);
    c->dPad = padOf(c, dst);
    DMV_TRACE(5, "BtoSO: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    UINT32 nbytes = copyGetNumBytes(c);
    UINT32 offset = copyGetByteOffset(c);
    UINT32 sector = copyGetSectorSize(c, src);
    c->BRq = nbytes;
    c->BkN = copyGetBlockLBA(c);
    UINT8* dflags = devSpec(c, dst);
    UINT32 ws = writeSizeOf(c, dst);
    UINT32 xfer = copyGetStrmDevXferLen(c);
    c->activeBlockSize = c->t10 ? ws : sector;
    DMV_TRACE(2, "  BtoSO: %u Bytes from Tgt %d Off %d Block %d To Tgt %d WriteSize %d", nbytes, src, (int)offset,
              (int)c->BkN, dst, (int)ws);
    DMV_TRACE(2, "bufAvailable =%d, inbufAvailable=%d\n", (int)c->BfA, (int)c->IDR);
    TDEV* st = c->tgt[src].tdev;
    UINT32 tdevBlock = st != nullptr ? st->blockSize : sector;
    if (sector == 0 || (!dmvNulTarget(c, 1) && sector != tdevBlock)) {
        DMV_TRACE(1, "BtoSO(%02x/%02x): Bad Sector Size: %d != %d\n", 0x26, 2, (int)sector, (int)tdevBlock);
        return paramError(c, 4, 0);
    }
    if (offset > sector) {
        DMV_TRACE(1, "BtoSO(%02x/%02x): Bad Byte Offset %d\n", 0x26, 2, (int)offset);
        return paramError(c, c->t10 ? 26 : 22, 0);
    }
    UINT32 toRead;
    if (c->t10 && c->IDR != 0) {
        if (c->IDR > offset + nbytes) {
            toRead = 0;
            c->IDR -= nbytes;
        } else {
            toRead = dmvRoundUp(offset + nbytes - c->IDR, sector);
            c->IDR = 0;
        }
    } else {
        // Offset 100 and 1000 bytes with 512-byte sectors need 1100 bytes from the start of the
        // sector, so 1536 are read.
        toRead = dmvRoundUp(offset + nbytes, sector);
    }
    c->BTT = c->BfA - c->IDR + nbytes;
    if (ws > kMaxWrite || (ws == 0 && c->BTT != 0)) {
        DMV_TRACE(1, "BtoSO(%02x/%02x): Illegal Size %d\n", 0x26, 2, (int)ws);
        return paramError(c, 9, -1);
    }
    c->bytesWillTransfer = c->BTT;
    if (offset != 0 && c->IDR != 0) {
        // The offset skips input, and the residue counts as input that comes before the disk data.
        // If it is no longer than the offset it is dropped entirely, and the rest of the offset
        // applies to the first sector read.
        if (offset >= c->IDR) {
            c->BfA -= c->IDR;
            c->ROf -= c->IDR;
            offset -= c->IDR;
            c->IDR = 0;
        } else {
            // Only the front of the residue is skipped: with IDR 1000 and offset 200, its last 800
            // bytes slide down by 200 to close up with the data before them.
            UINT8* start = c->Buf + c->ROf - c->IDR;
            memmove(start, start + offset, c->IDR - offset);
            c->BfA -= offset;
            c->ROf -= offset;
            c->IDR -= offset;
            offset = 0;
        }
    }
    ITL* sItl = c->tgt[src].itl;
    ITL* dItl = c->tgt[dst].itl;
    if (ws != 0 && c->BfA >= ws) {
        DMV_TRACE(4, "Preparing to write %d bytes of CAT data with a writeSize of %d bytes.\n", (int)c->BfA, (int)ws);
        if (copyWriteToStream(c, ws, dflags, dItl, xfer) != 0) return 2;
    }
    UINT32 notTaken = nbytes;
    UINT32 readTotal = toRead;
    while (toRead > 0 && !dmvAborted(c)) {
        DMV_TRACE(4, "  BtoSO: Read %u, Write %u\n", toRead, c->BTT);
        UINT32 n = toRead < kMaxWrite ? toRead : kMaxWrite;
        if (room(c, n) != 0) return 2;
        UINT8* scratch = nullptr;
        UINT32 nb;
        // With more carried bytes than the offset, the skipped part of the sector is too small to
        // hold them. One sector then goes through a scratch buffer and only its wanted tail is
        // appended; later passes read straight into the staging buffer.
        if (offset != 0 && c->BfA > offset) {
            scratch = static_cast<UINT8*>(ioMalloc((int)sector));
            if (scratch == nullptr) {
                DMV_TRACE(1, "copyBlockToStreamOffset: no memory for tmpBuf\n");
                return 8;
            }
            n = sector;
            nb = 1;
        } else {
            nb = n / sector;
        }
        int r = copyBlkRW(c, 1, sItl, nb, n, c->BkN, 0, scratch != nullptr ? scratch : c->Buf + c->ROf, c->isno);
        if (r != 0) {
            if (scratch != nullptr) ioFree(scratch);
            DMV_TRACE(1, "BtoSO: Read Fails\n");
            return 2;
        }
        toRead -= n;
        c->BkN += nb;
        c->bytesIn += n;
        if (offset != 0) {
            if (scratch != nullptr) {
                memcpy(c->Buf + c->ROf, scratch + offset, sector - offset);
            } else if (c->BfA == 0) {
                // With nothing carried, both offsets step over the unwanted bytes and no data has
                // to move.
                c->ROf += offset;
                c->WOf += offset;
            } else {
                // The carried bytes move up into the skipped part, right in front of the wanted
                // data. With WOf 0, ROf 50, BfA 50 and offset 100, they land at 100 to 149 and the
                // wanted data starts at 150.
                memmove(c->Buf + c->ROf + offset - c->BfA, c->Buf + c->WOf, c->BfA);
                c->ROf += offset;
                c->WOf = c->ROf - c->BfA;
            }
            n -= offset;
            offset = 0;
        }
        if (scratch != nullptr) ioFree(scratch);
        // Sectors read beyond the request are not counted in: of 1536 bytes read at offset 100,
        // 1436 remain and a request of 1000 takes only 1000.
        UINT32 k = n < notTaken ? n : notTaken;
        c->BfA += k;
        c->ROf = c->WOf + c->BfA;
        if (copyWriteToStream(c, ws, dflags, dItl, xfer) != 0) return 2;
        notTaken -= k;
    }
    return copyEndCheckToStream(c, dItl, dflags, ws, xfer, readTotal);
}

// The DC bit decides which side the block count refers to, destination blocks when set and source
// blocks when clear; the other side's byte count is derived from it and the carried data.
int copyBlockToBlock(CTP* c) {
    int src, dst;
    if (copyCheckSegTargets(c, &src, &dst) != 0) return 2;
    c->sPad = padOf(c, src);
    c->dPad = padOf(c, dst);
    DMV_TRACE(5, "BtoB: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    UINT32 srcLba = copyGetSourceLBA(c);
    // BkN is the destination address here, advanced by copyWriteToBlock, whereas the stream
    // engines keep the source address in it. The source address stays in a local.
    c->BkN = copyGetDestLBA(c);
    UINT32 blocks = copyGetNumBlocks(c);
    UINT32 ss = copyGetSectorSize(c, src);
    UINT32 ds = copyGetSectorSize(c, dst);
    bool dc = (c->curSeg[1] & 2) != 0, cat = (c->curSeg[1] & 1) != 0;
    UINT32 toRead, active;
    if (dc) {
        c->BTT = blocks * ds;
        if (c->BTT == 0) return 0;
        toRead = c->BTT > c->BfA ? c->BTT - c->BfA : 0;
        // Ten destination blocks of 512 are 5120 bytes. With source sectors of 2048 this rounds up
        // to 6144, or down to 4096 when padding a copy that is neither T10 nor CAT.
        if (ss != 0) toRead = (!c->t10 && !cat && c->dPad) ? toRead / ss * ss : dmvRoundUp(toRead, ss);
        active = ds;
    } else {
        toRead = blocks * ss;
        c->BTT = c->BfA + toRead;
        // Leaves room for the padding: three source sectors of 512 going to blocks of 2048 raise
        // BTT from 1536 to 2048.
        if (!cat && c->dPad) c->BTT = dmvRoundUp(c->BTT, ds);
        active = ss;
    }
    c->BRq = blocks * active;
    c->activeBlockSize = c->t10 ? ds : active;
    c->bytesWillTransfer = c->BTT;
    DMV_TRACE(2, "  BtoB: %u bytes from Tgt %d Block %d To Tgt %d Block %d: DC %d\n", c->BRq, src, (int)srcLba, dst,
              (int)c->BkN, dc);
    TDEV* st = c->tgt[src].tdev;
    TDEV* dt = c->tgt[dst].tdev;
    if ((ss == 0 && toRead != 0) || (st != nullptr && (st->blockSize == 0 || st->blockSize != ss))) {
        DMV_TRACE(1, "BtoB(%02x/%02x): Bad Source Sector Size: %d(seg) != %d(tdev)\n", 0x26, 2, (int)ss,
                  st != nullptr ? (int)st->blockSize : 0);
        return paramError(c, 4, 0);
    }
    if ((ds == 0 && c->BTT != 0) || (dt != nullptr && (dt->blockSize == 0 || dt->blockSize != ds)))
        return paramError(c, 6, 0);
    ITL* sItl = c->tgt[src].itl;
    ITL* dItl = c->tgt[dst].itl;
    if (copyWriteToBlock(c, ds, dItl) != 0) return 2;
    UINT32 readTotal = toRead;
    // Nothing to read when the source block length is 0 (refused above otherwise).
    UINT32 chunk = ss == 0 ? 0 : ss >= kBlockChunk ? ss : kBlockChunk / ss * ss;
    while (toRead > 0 && !dmvAborted(c)) {
        DMV_TRACE(4, "  BtoB: Read %u, Write %u\n", toRead, c->BTT);
        // The chunk is a whole number of source sectors, for example 504 sectors of 520 bytes,
        // 262080 in all, so the division by ss below leaves no remainder.
        UINT32 n = toRead < chunk ? toRead : chunk;
        if (c->BfA == 0) {
            c->ROf = c->WOf = 0;
        } else {
            c->ROf = c->WOf + c->BfA;
            if (copyShiftBuffer(c, n) != 0) return 2;
        }
        UINT32 nb = n / ss;
        if (copyBlkRW(c, 1, sItl, nb, n, srcLba, 0, c->Buf + c->ROf, c->isno) != 0) {
            DMV_TRACE(1, "BtoB: Read Fails\n");
            return 2;
        }
        c->ROf += n;
        c->BfA += n;
        c->bytesIn += n;
        toRead -= n;
        srcLba += nb;
        if (copyWriteToBlock(c, ds, dItl) != 0) {
            DMV_TRACE(1, "BtoB: Write Failes\n");
            return 2;
        }
    }
    return copyEndCheckToBlock(c, dItl, ds, readTotal);
}

}  // extern "C"
