// The staging buffer of a copy: making room, the stream and block writers
// that drain it to the destination, and the end checks that apply the PAD
// and CAT rules to what a segment leaves behind.
#include <string.h>

#include "xcopy/dmv.h"

namespace {

// Keeps the account of the bytes between disk reads and destination writes. The writers take whole
// units from WOf as long as both the data at hand (BfA) and the allowance (BTT) cover one, so a
// short remainder or an excess over BTT stays in the buffer. The end checks then decide from the
// CAT bit, sPad, dPad and whether the list is T10 whether that remainder is kept for the next
// segment, dropped, filled with zeros or refused. ROf must equal WOf plus BfA whenever more data
// is to be appended.
bool cat(const CTP* c) { return (c->curSeg[1] & 1) != 0; }
// A negative lastSeg matches no segment, so the last-segment rules stay off until it is set.
bool lastSeg(const CTP* c) { return c->lastSeg >= 0 && (UINT32)c->lastSeg == c->CuSeg; }

// Posts sense 26h/0Ah, inexact segment, and returns 2 for the caller to pass on.
int inexact(CTP* c) {
    copySenseData(c, 0x26, 0x0A, 0, 0, 0);
    return 2;
}

void clearAll(CTP* c) { c->ROf = c->WOf = c->BfA = c->BTT = c->IDR = 0; }

// Zeros in front of the input residue, after making room.
int pad(CTP* c, UINT32 zeros) {
    if (zeros == 0) return 0;
    if (copyShiftBuffer(c, zeros) != 0) return 2;
    // In a T10 copy copyShiftBuffer has just moved the residue up by this many bytes, so the zeros
    // fill the gap between output data and residue. With no residue they simply go at the end.
    memset(c->Buf + c->ROf - c->IDR, 0, zeros);
    c->BfA += zeros;
    c->ROf += zeros;
    return 0;
}

}  // namespace

extern "C" {

// Makes sure that need bytes fit behind ROf, moving the data to the front only when they do not.
// BfA stays as it is; the caller adds the new bytes to BfA and ROf itself.
int copyShiftBuffer(CTP* c, UINT32 need) {
    if (need > DMV_STAGE_SIZE - c->ROf) {
        memmove(c->Buf, c->Buf + c->WOf, c->BfA);
        c->ROf = c->BfA;
        c->WOf = 0;
        if (DMV_STAGE_SIZE - c->ROf < need) {
            DMV_TRACE(1, "DMV: Shift Buffer out of space! Got %u, Needed %u\n", DMV_STAGE_SIZE - c->ROf, need);
            copySenseData(c, 0x55, 0x00, 0, 0, 0);
            return 2;
        }
    }
    // Opens a gap of need bytes in front of the residue, which has to remain the last thing in the
    // buffer. The check above guarantees that the moved residue still ends inside it.
    if (c->t10 && c->IDR != 0 && (c->IDA != 0 || c->embAvail != 0 || c->dPad != 0)) {
        DMV_TRACE(4, "ShftBuf T10: Shifting IDR (%d) by %d bytes\n", (int)c->IDR, (int)need);
        memmove(c->Buf + c->ROf - c->IDR + need, c->Buf + c->ROf - c->IDR, c->IDR);
    }
    return 0;
}

int copyWriteToStream(CTP* c, UINT32 writeSize, UINT8* flags, ITL* itl, UINT32 count) {
    if (dmvNulTarget(c, 2)) {
        DMV_TRACE(2, "WtoS: This is a null target and we are not writing out the data.\n");
        return 0;
    }
    if (writeSize == 0) return 0;
    // BTT is tested as well as BfA: bytes beyond the segment's allowance must stay in the buffer,
    // where the end check can turn them into residue.
    while (c->BfA >= writeSize && c->BTT >= writeSize) {
        if (copyStrmRW(c, 2, flags != nullptr ? flags[0] : 0, itl, writeSize, count, 1, c->isno, c->Buf + c->WOf) !=
            0) {
            DMV_TRACE(1, "WtoS: Write Fails\n");
            return 2;
        }
        c->BTT -= writeSize;
        c->BfA -= writeSize;
        c->WOf += writeSize;
        c->bytesOut += writeSize;
    }
    return 0;
}

int copyWriteToBlock(CTP* c, UINT32 blockSize, ITL* itl) {
    if (dmvNulTarget(c, 2)) {
        DMV_TRACE(2, "WtoB: This is a null target and we are not writing out the data.\n");
        return 0;
    }
    if (blockSize == 0) return 0;
    while (c->BfA >= blockSize && c->BTT >= blockSize && !dmvAborted(c)) {
        // With BfA 5000, BTT 4096 and blocks of 512, eight blocks go out in one command and 904
        // bytes stay.
        UINT32 blocks = (c->BfA < c->BTT ? c->BfA : c->BTT) / blockSize;
        // One WRITE(10) moves at most 65535 blocks.
        if (blocks > 0xFFFF) blocks = 0xFFFF;
        int r = copyBlkRW(c, 2, itl, blocks, blocks * blockSize, c->BkN, 1, c->Buf + c->WOf, c->isno);
        if (r != 0) {
            DMV_TRACE(1, "WtoB: Write Fails\n");
            return r;
        }
        // The counters move only after a successful write, so on a failure they still describe the
        // data that was not written.
        UINT32 n = blocks * blockSize;
        c->BkN += blocks;
        c->BTT -= n;
        c->BfA -= n;
        c->bytesOut += n;
        c->WOf += n;
    }
    return 0;
}

// Settles what the last write left. With neither CAT nor a pad bit any remainder is an error; CAT
// is tested before the pad bits and so overrides them.
int copyEndCheckToStream(CTP* c, ITL* itl, UINT8* flags, UINT32 writeSize, UINT32 count, UINT32 input) {
    if (c->BfA == 0 || dmvAborted(c)) {
        DMV_TRACE(2, "NtoS: Output Data = %d or CMD_ABORT = %d\n", (int)c->BfA, dmvAborted(c));
        return 0;
    }
    DMV_TRACE(2, "  NtoS: Inexact Seg, DR = %u, IDR= %u \n", c->BfA - c->IDR, c->IDR);
    if (!cat(c) && !c->sPad && !c->dPad) return inexact(c);
    // What exceeds the allowance was read only to complete a sector, and becomes residue for the
    // next segment. If nothing was read, the IDR set by the engine stands.
    if (c->t10 && input > 0 && c->BfA > c->BTT) c->IDR = c->BfA - c->BTT;
    if (cat(c)) {
        if (!c->t10 || !lastSeg(c)) return 0;
        DMV_TRACE(4, "NtoS T10 Last Seg: Preparing to discard %d bytes of data.\n", (int)c->BfA);
        clearAll(c);
        return 0;
    }
    DMV_TRACE(4, "NtoS: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    if (c->t10) {
        // Residue survives only if the source does not pad and another segment may follow.
        if (c->sPad || lastSeg(c)) {
            c->BfA -= c->IDR;
            c->ROf -= c->IDR;
            c->IDR = 0;
        }
        if (!c->dPad) {
            DMV_TRACE(4, "NtoS T10(3): Discarding %d bytes.\n", (int)c->BfA);
            // IDR is already zero here: without CAT and dPad only sPad gets this far, and it
            // cleared the residue above.
            c->BfA = c->BTT = c->ROf = c->WOf = 0;
            return 0;
        }
        if (c->BfA == c->IDR) return 0;
        UINT32 out = c->BfA - c->IDR;
        // Only the output part is padded, not the residue: 1500 bytes with a write size of 1024
        // become 2048 by adding 548 zeros.
        UINT32 total = dmvRoundUp(out, writeSize);
        DMV_TRACE(4, "NtoS T10(1): Pad Output with %d zeros.\n", (int)(total - out));
        if (total > out) {
            if (pad(c, total - out) != 0) return 2;
            c->BTT = total;
        }
        if (copyWriteToStream(c, writeSize, flags, itl, count) != 0) {
            DMV_TRACE(1, "NtoS: Write Failes\n");
            return 2;
        }
        return 0;
    }
    if (!c->dPad) {
        DMV_TRACE(4, "NtoS: Preparing to discard %d bytes of remaining data.\n", (int)c->BfA);
        c->ROf = c->WOf = c->BfA = 0;
        return 0;
    }
    UINT32 total = dmvRoundUp(c->BfA, writeSize);
    DMV_TRACE(2, "  NtoS 143r1(1): Pad Output with %d zeros.\n", (int)(total - c->BfA));
    if (pad(c, total - c->BfA) != 0) return 2;
    // The allowance has to be raised to the padded size, or the writer would stop short of the
    // last unit.
    c->BTT = total;
    if (copyWriteToStream(c, writeSize, flags, itl, count) != 0) {
        DMV_TRACE(1, "NtoS: Write Failes\n");
        return 2;
    }
    if (c->BfA != 0) {
        DMV_TRACE(1, "NtoS 143r1: Too Much Data to Pad: %d\n", (int)c->BfA);
        return inexact(c);
    }
    return 0;
}

// Follows the stream check except that a T10 destination gets no zeros: output data left over with
// dPad set is refused.
int copyEndCheckToBlock(CTP* c, ITL* itl, UINT32 blockSize, UINT32 input) {
    if ((c->BfA == 0 || dmvAborted(c)) && c->IDR == 0) {
        DMV_TRACE(2, "NtoB: Output Data = %d or CMD_ABORT = %d\n", (int)c->BfA, dmvAborted(c));
        return 0;
    }
    if (dmvAborted(c)) return 0;
    if (!cat(c) && !c->sPad && !c->dPad) return inexact(c);
    if (c->t10 && input > 0 && c->BfA > c->BTT) c->IDR = c->BfA - c->BTT;
    DMV_TRACE(2, "  NtoB: Inexact Seg, DR = %u, IDR = %u\n", c->BfA - c->IDR, c->IDR);
    if (cat(c)) {
        if (!c->t10 || !lastSeg(c)) return 0;
        DMV_TRACE(4, "NtoB T10 Last Seg: Preparing to discard %d bytes of data.\n", (int)c->BfA);
        clearAll(c);
        return 0;
    }
    DMV_TRACE(4, "NtoB T10: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    if (c->t10) {
        // A T10 block destination is never padded; the failing segment
        // carries sense of its own whatever its type.
        if (c->dPad && c->BfA > c->IDR) return inexact(c);
        if (c->sPad || lastSeg(c)) {
            c->BfA -= c->IDR;
            c->ROf -= c->IDR;
            c->IDR = 0;
        }
        if (!c->dPad) {
            c->BfA = c->BTT = c->ROf = c->WOf = 0;
            return 0;
        }
        return 0;
    }
    if (!c->dPad) {
        if (c->sPad) c->ROf = c->WOf = c->BfA = 0;
        return 0;
    }
    DMV_TRACE(2, "NtoB: Pad Output\n");
    UINT32 total = dmvRoundUp(c->BfA, blockSize);
    int r = pad(c, total - c->BfA);
    if (r != 0) return r;
    // BTT may already include the padding from the engine's own rounding, so it is only ever
    // raised.
    if (c->BTT < total) c->BTT = total;
    if (copyWriteToBlock(c, blockSize, itl) != 0) {
        DMV_TRACE(1, "NtoB: Write Fails\n");
        return 2;
    }
    if (c->BfA != 0) {
        DMV_TRACE(1, "NtoB: Too Much Data to Pad: %d\n", (int)c->BfA);
        return inexact(c);
    }
    return 0;
}

}  // extern "C"
