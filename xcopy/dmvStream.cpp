// Stream-source copy engines: tape to disk (01h) with its writer task
// "auxWriteBlock", and tape to tape (03h), both accepting a record of
// incorrect length as the end of the source data.
#include <string.h>

#include "pf/log.h"
#include "pf/msgq.h"
#include "pf/task.h"
#include "xcopy/dmv.h"

namespace {

// Upper limit of a read or write unit, 1 MiB. Both engines refuse a larger unit before the
// segment's first read or write.
constexpr UINT32 kMaxUnit = 0x100000;

// Gives the largest multiple of unit that is not above v, so 9000 with unit 4096 gives 8192. A
// unit of zero returns v unchanged instead of dividing by zero.
UINT32 roundDown(UINT32 v, UINT32 unit) { return unit != 0 ? v / unit * unit : v; }

// Reports the bad segment field and returns 2, the engines' failure result, so a caller can end
// the segment in one statement.
int paramError(CTP* c, int field, int bit) {
    ctpIllReqSeg(c, 0x26, 0x02, 1, field, bit);
    return 2;
}

// One READ(6) of a read unit into Buf + ROf. Returns the bytes received, or
// -1 when the segment fails; an incorrect-length record sets *ili.
INT32 readUnit(CTP* c, int src, UINT32 rs, UINT32 xfer, int* ili, const char* what) {
    // The caller sets ROf and leaves rs bytes of room behind it. Neither BfA nor ROf moves here;
    // the caller adds the returned count to both.
    UINT8* sf = c->tgt[src].devSpec;
    if (copyStrmRW(c, 1, sf[0], c->tgt[src].itl, rs, xfer, 0, c->isno, c->Buf + c->ROf) == 0) return (INT32)rs;
    DMV_TRACE(1, "%s: Read Fails\n", what);
    const UINT8* ts = c->tgtSense;
    // A failed read still counts when the target's sense has its VALID bit (80h of byte 0) and its
    // ILI bit (20h of byte 2) set. With ILI_switch at zero a failed read ends the segment.
    if (!ILI_switch || ts == nullptr || !(ts[0] & 0x80) || !(ts[2] & 0x20)) return -1;
    INT32 info = (INT32)dmvGet32(ts + 3);
    *ili = 1;
    // The information field is the requested length minus the record's length. With rs 65536 and
    // info 1024 the record held 64512 bytes; a negative value means a longer record, of which rs
    // bytes are counted.
    return info > 0 ? (INT32)rs - info : (INT32)rs;
}

// Writer side of the piped copy. The engine sends 0 for a unit that is both first and last, 1 for
// the first of the segment, 2 for a middle one and 3 for the last of a chunk. The writer answers 4
// for a failed write and 5 once the last unit of a chunk is handled.
int copyWriteToBlockTask(int ctpArg, int snoArg, int q1Arg, int q2Arg) {
    CTP* c = reinterpret_cast<CTP*>(ctpArg);
    SNO* sno = reinterpret_cast<SNO*>(snoArg);
    MSG_Q_ID toWriter = reinterpret_cast<MSG_Q_ID>(q1Arg);
    MSG_Q_ID fromWriter = reinterpret_cast<MSG_Q_ID>(q2Arg);
    ITL* itl = nullptr;
    UINT32 bs = 0;
    int total = 0;
    for (;;) {
        UINT32 msg = 0;
        // The task sleeps here between units; a message of another length than 4 bytes ends it.
        if (msgQReceive(toWriter, reinterpret_cast<char*>(&msg), 4, WAIT_FOREVER) != 4) return 0;
        total++;
        DMV_TRACE(5, "CWBT: get msg %d, total Msg=%d\n", (int)msg, total);
        bool last = msg == 0 || msg == 3;
        // Messages 0 and 1 open a segment, so the destination nexus and sector size are looked up
        // again. Messages 2 and 3 go on with the values kept from then.
        if (msg == 0 || msg == 1) {
            int d = (int)dmvGet16(c->curSeg + 6);
            itl = c->tgt[d].itl;
            bs = copyGetSectorSize(c, d);
            DMV_TRACE(5, "copyWriteToBlockTask: dId=%d,sctorSize=%u\n", d, bs);
        }
        if (last) DMV_TRACE(5, "copyWriteToBlockTask: get last message\n");
        // Whole sectors are written, bounded by both the bytes still owed and the bytes buffered.
        // With 65700 bytes available and 512-byte sectors that is 128 blocks, and 164 bytes wait
        // for the next unit.
        UINT32 blocks = bs != 0 ? (c->BTT < c->BfA ? c->BTT : c->BfA) / bs : 0;
        // The block count goes into a 16-bit CDB field. What exceeds it stays in the buffer, as
        // the counters below move by the blocks written.
        if (blocks > 0xFFFF) blocks = 0xFFFF;
        int r = 0;
        if (blocks != 0 && !dmvNulTarget(c, 2)) r = copyBlkRW(c, 2, itl, blocks, blocks * bs, c->BkN, 1, c->Buf + c->WOf, sno);
        if (r != 0) {
            DMV_TRACE(1, "WtoB: Write Fails\n");
            UINT32 m = 4;
            msgQSend(fromWriter, reinterpret_cast<char*>(&m), 4, WAIT_FOREVER, MSG_PRI_NORMAL);
            // The counters stay as they were, so the failed bytes are not counted as written. The
            // task itself lives on and waits for the next message.
            continue;
        }
        if (dmvNulTarget(c, 2)) blocks = 0;
        // The engine changes BfA, ROf and WOf under the same semaphore. The counters must move
        // together, or it would work out a wrong read position from WOf + BfA.
        semTake(c->writerSem, 10800);
        c->BkN += blocks;
        c->BTT -= blocks * bs;
        c->BfA -= blocks * bs;
        c->bytesOut += blocks * bs;
        c->WOf += blocks * bs;
        semGive(c->writerSem);
        // One answer per chunk is enough: the engine waits for it before it moves buffered data or
        // starts the next chunk.
        if (last) {
            DMV_TRACE(5, "copywritetoblocktask: send msg end\n");
            UINT32 m = 5;
            msgQSend(fromWriter, reinterpret_cast<char*>(&m), 4, WAIT_FOREVER, MSG_PRI_NORMAL);
        }
    }
}

}  // namespace

extern "C" {

// Starts the writer for one copy and returns its task id, or -1 when the spawn fails. The writer
// gets its own SNO, so its writes can run while the engine reads through the copy's isno.
int dmvStreamWriterSpawn(CTP* c, SNO* sno, MSG_Q_ID q1, MSG_Q_ID q2) {
    int t = taskSpawn("auxWriteBlock", 64, 0, 8192, PF_FUNC(copyWriteToBlockTask), (int)(uintptr_t)c,
                      (int)(uintptr_t)sno, (int)(uintptr_t)q1, (int)(uintptr_t)q2);
    return t;
}

// Accepts the id from dmvStreamWriterSpawn, including -1, and skips a task that has already ended.
// The queues are left to the caller.
void dmvStreamWriterStop(CTP*, int task, MSG_Q_ID, MSG_Q_ID) {
    // The engine waits for the writer's answer to every chunk, so the writer
    // is idle in its receive here.
    if (task != -1 && taskIdVerify(task) == 0) taskDelete(task);
}

// Works out how many bytes to read beyond those carried over in the buffer, writes what is already
// there, then reads the rest either piped through the writer task or one unit at a time. Returns 0
// for good and 2 for a failed segment; -1 reports a broken exchange with the writer.
int copyStreamToBlock(CTP* c, SNO* wsno, MSG_Q_ID toWriter, MSG_Q_ID fromWriter) {
    int src, dst;
    if (copyCheckSegTargets(c, &src, &dst) != 0) return 2;
    bool cat = (c->curSeg[1] & 1) != 0;
    c->sPad = c->tgt[src].devSpec[0] & 0x04;
    c->dPad = c->tgt[dst].devSpec[0] & 0x04;
    DMV_TRACE(5, "StoB: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    UINT32 ss = copyGetSectorSize(c, dst);
    UINT32 bytes = copyGetNumBlocks(c) * ss;
    // A segment without data ends well here, before the transfer counters are touched.
    if (bytes == 0) return 0;
    // BTT counts down as sectors are written, while BRq keeps the requested amount.
    c->BRq = c->BTT = c->bytesWillTransfer = bytes;
    c->activeBlockSize = ss;
    // Whatever the call is named, this is the first block on the destination: the writer task
    // passes BkN as the LBA of its writes and moves it on by the blocks written.
    c->BkN = copyGetSourceLBA(c);
    UINT32 xfer = copyGetStrmDevXferLen(c);
    UINT32 rs = dmvUnitSize(c, src, xfer);
    DMV_TRACE(2, "  StoB: %u bytes from Tgt %d readSize %d To Tgt %d Block %d IDR %d\n", bytes, src, (int)rs, dst,
              (int)c->BkN, (int)c->IDR);
    if (rs == 0 || rs > kMaxUnit) {
        DMV_TRACE(1, "StoB(%02x/%02x): Illegal readSize %d\n", 0x26, 2, (int)rs);
        return paramError(c, 9, 0);
    }
    TDEV* dt = c->tgt[dst].tdev;
    // The segment's sector size must match the device's, because copyBlkRW takes its transfer
    // length from the device's block size and refuses one that exceeds the given bytes.
    if (ss == 0 || (dt != nullptr && dt->blockSize != ss)) {
        DMV_TRACE(1, "StoB(%02x/%02x): Bad Sector Size: %d(seg) != %d(tdev)\n", 0x26, 2, (int)ss,
                  dt != nullptr ? (int)dt->blockSize : 0);
        return paramError(c, 6, 0);
    }
    UINT32 toRead = 0;
    // The carried data already covers the segment, so toRead stays zero and just the write and the
    // end check follow.
    if (bytes <= c->BfA) {
        DMV_TRACE(2, "StoB: Not reading any more data in bufAvailable = %d.\n", (int)c->BfA);
        // IDR is the part of BfA not yet committed to output. With BfA 4096, IDR 2048 and a
        // segment of 3072 bytes, 2048 committed bytes do not suffice, so IDR drops to 1024 and
        // 3072 become writable.
        if (c->t10 && c->IDR != 0 && c->BfA - c->IDR < bytes) {
            c->IDR = c->BfA - bytes;
            DMV_TRACE(4, "StoB T10: We have %d bytes of IDR that is being committed to output.\n", (int)c->IDR);
        }
    } else if (c->t10) {
        // Tape is read in whole units, so the shortfall is rounded up. For 10000 bytes with 1000
        // buffered and a unit of 4096, 9000 missing bytes become 12288, and the surplus stays in
        // the buffer.
        toRead = dmvRoundUp(bytes - c->BfA, rs);
        c->IDR = 0;
    } else {
        // Without CAT and with destination padding the shortfall is rounded down instead: 9000
        // missing bytes give 8192 to read.
        toRead = (!cat && c->dPad) ? roundDown(bytes - c->BfA, rs) : dmvRoundUp(bytes - c->BfA, rs);
    }
    ITL* dItl = c->tgt[dst].itl;
    // Carried data goes out first, which frees staging space and keeps the bytes on disk in the
    // order they were read.
    if (copyWriteToBlock(c, ss, dItl) != 0) {
        DMV_TRACE(1, "StoB: Write Failes\n");
        return 2;
    }
    DMV_TRACE(4, "current segment %d, bytesToRead=%d, readSize=%d\n", (int)c->CuSeg, (int)toRead, (int)rs);
    // The end check needs the planned amount, and toRead runs down during the loop.
    UINT32 readTotal = toRead;
    int ili = 0, due = 0;
    // Piping pays off from two read units on. It also needs the queues of a running writer and a
    // destination that takes real writes.
    bool piped = kxrFastEnable != 0 && toWriter != nullptr && toRead > rs && !dmvNulTarget(c, 2);
    if (piped) {
        kxrFastCount++;
        bool first = true;
        int result = 0;
        while (toRead > 0 && !dmvAborted(c) && ili == 0 && result == 0) {
            UINT32 chunk = toRead;
            // A chunk is as many whole units as fit in the staging buffer beside the bytes still
            // unwritten.
            if (chunk > DMV_STAGE_SIZE - c->BfA) chunk = roundDown(DMV_STAGE_SIZE - c->BfA, rs);
            // Not even one unit fits, so the loop could not move on; the segment fails with sense
            // data instead.
            if (chunk == 0) {
                copySenseData(c, 0x55, 0x00, 0, 0, 0);
                return 2;
            }
            semTake(c->writerSem, 10800);
            c->ROf = c->WOf + c->BfA;
            // The chunk would run past the end of the buffer, so the unwritten bytes move to the
            // front. This is possible because the writer has answered the previous chunk and is
            // not writing from the buffer.
            if (c->ROf + chunk > DMV_STAGE_SIZE) {
                memmove(c->Buf, c->Buf + c->WOf, c->BfA);
                c->ROf = c->BfA;
                c->WOf = 0;
            }
            semGive(c->writerSem);
            // The whole chunk is taken off at once; a short record is noticed through ili, not
            // through what is left in toRead.
            toRead -= chunk;
            UINT32 inChunk = chunk;
            while (inChunk > 0) {
                DMV_TRACE(4, "  StoB: Read %u, Write %u\n", inChunk, c->BTT);
                // An abort skips the read but still sends a closing message, so that the wait for
                // the writer's answer below is not left hanging.
                bool stop = dmvAborted(c);
                INT32 got = stop ? 0 : readUnit(c, src, rs, xfer, &ili, "StoB");
                if (got < 0) {
                    // The writer still answers the chunk before the segment ends.
                    result = 2;
                    got = 0;
                }
                if (semTake(c->writerSem, 10800) != 0) {
                    logMsg("CSTB: semaphore take error\n");
                    return -1;
                }
                c->BfA += (UINT32)got;
                c->ROf += (UINT32)got;
                semGive(c->writerSem);
                c->bytesIn += (UINT32)got;
                inChunk -= inChunk < rs ? inChunk : rs;
                bool ends = inChunk == 0 || ili != 0 || result != 0 || stop;
                // A first chunk of three units sends 1, 2, 3 and a later one 2, 2, 3. If the first
                // chunk is a single unit, or ends at its first read, it sends 0.
                UINT32 m = first ? (ends ? 0u : 1u) : (ends ? 3u : 2u);
                first = false;
                DMV_TRACE(5, "CSTB:message %d is send\n", (int)m);
                msgQSend(toWriter, reinterpret_cast<char*>(&m), 4, WAIT_FOREVER, MSG_PRI_NORMAL);
                if (ends) break;
            }
            UINT32 ans = 0;
            if (msgQReceive(fromWriter, reinterpret_cast<char*>(&ans), 4, WAIT_FOREVER) != 4) {
                logMsg("CBTS: QReceive Status %d, error %xh\n", -1, errnoGet());
                break;
            }
            // The write failed. The writer's copyBlkRW has dealt with the sense data, so the
            // engine just ends the segment.
            if (ans == 4) return 2;
            if (ans != 5) {
                logMsg("CBTS: wrong msg %d\n", (int)ans);
                return -1;
            }
            DMV_TRACE(5, "copyStreamToBlock:readOffset=%d, writeOffset=%d, bufAvailable=%d,bytesToTransfer=%d\n",
                      (int)c->ROf, (int)c->WOf, (int)c->BfA, (int)c->BTT);
            if (ili) due = toRead > 0 || inChunk > rs ? 2 : 1;
        }
        if (result != 0) return result;
        (void)wsno;
    } else {
        // Unpiped path: each round reads one unit and writes the whole sectors it completes before
        // the next read.
        while (toRead > 0 && !dmvAborted(c)) {
            // The previous round met a record of incorrect length, which ends the source data even
            // though bytes were still planned.
            if (ili != 0) {
                due++;
                break;
            }
            DMV_TRACE(4, "  StoB: Read %u, Write %u\n", toRead, c->BTT);
            // A partial sector left from the last write stays in front, and the new record is
            // placed right behind it.
            if (c->BfA != 0) {
                c->ROf = c->WOf + c->BfA;
                if (copyShiftBuffer(c, rs) != 0) return 2;
            } else {
                c->ROf = c->WOf = 0;
            }
            INT32 got = readUnit(c, src, rs, xfer, &ili, "StoB");
            if (got < 0) return 2;
            // A short record takes off just the bytes received, and the bound keeps the unsigned
            // count from wrapping below zero.
            toRead -= (UINT32)got < toRead ? (UINT32)got : toRead;
            c->BfA += (UINT32)got;
            c->ROf += (UINT32)got;
            c->bytesIn += (UINT32)got;
            if (copyWriteToBlock(c, ss, dItl) != 0) {
                DMV_TRACE(1, "StoB: Write Failes\n");
                return 2;
            }
        }
        if (ili && due == 0) due = 1;
    }
    DMV_TRACE(2, "strToblock: bufAvailable=%u,inBufAvail=%u, readOffset=%u,writeOffset=%u\n", c->BfA, c->IDR, c->ROf,
              c->WOf);
    if (ili) {
        // The result of the end check is dropped here, because a segment that ended on an
        // incorrect length returns 2 either way.
        if (due <= 1) copyEndCheckToBlock(c, dItl, ss, readTotal);
        recomputeResidual(c, due <= 1 ? 1 : due);
        return 2;
    }
    return copyEndCheckToBlock(c, dItl, ss, readTotal);
}

// Derives the bytes to read and to write from the count, whose meaning depends on the command form
// and the DC bit, then alternates reads of rs bytes with writes of ws bytes through the one
// staging buffer.
int copyStreamToStream(CTP* c) {
    int src, dst;
    if (copyCheckSegTargets(c, &src, &dst) != 0) return 2;
    bool cat = (c->curSeg[1] & 1) != 0, dc = (c->curSeg[1] & 2) != 0;
    c->sPad = c->tgt[src].devSpec[0] & 0x04;
    c->dPad = c->tgt[dst].devSpec[0] & 0x04;
    DMV_TRACE(5, "StoS: sPad = %d dPad = %d\n", (int)c->sPad, (int)c->dPad);
    UINT32 sx = copyGetSrcDevXferLen(c), dx = copyGetDstDevXferLen(c);
    UINT32 rs = dmvUnitSize(c, src, sx), ws = dmvUnitSize(c, dst, dx);
    UINT32 count = copyGetXferCount(c);
    if (c->t10 && dc) {
        DMV_TRACE(1, "StoS(%02x/%02x): This is a T10 command with the DC bit set to one which is illegal.\n", 0x26, 2);
        return paramError(c, 1, 1);
    }
    UINT32 toRead = 0;
    if (!c->t10) {
        // With DC the count is in destination units. Count 10 and ws 1000 make BTT 10000; with 500
        // bytes buffered and rs 4096, the 9500 missing bytes are read as 12288, or as 8192 when
        // padding without CAT.
        if (dc) {
            c->BTT = count * ws;
            c->activeBlockSize = ws;
            toRead = c->BTT > c->BfA ? c->BTT - c->BfA : 0;
            toRead = (cat || !c->dPad) ? dmvRoundUp(toRead, rs) : roundDown(toRead, rs);
        } else {
            // Without DC the count is in source units, so the read size is exact and the output is
            // what is buffered plus what is read, padded to a full destination unit if padding
            // applies without CAT.
            toRead = count * rs;
            c->activeBlockSize = rs;
            c->BTT = c->BfA + toRead;
            if (!cat && c->dPad) c->BTT = dmvRoundUp(c->BTT, ws);
        }
        c->BRq = count * c->activeBlockSize;
    } else {
        c->BRq = count;
        // In the T10 form the count is in bytes. With BfA 5000, IDR 3000 and count 8000, 2000
        // bytes are carried output, BTT is 10000, and the 5000 bytes that IDR does not cover are
        // read as 8192 with rs 4096.
        UINT32 carried = c->BfA - c->IDR;
        c->BTT = count + carried;
        c->activeBlockSize = ws;
        if (c->IDR >= count) {
            // The unprocessed input already buffered covers the count: it becomes output by
            // lowering IDR, with no read.
            c->IDR -= count;
        } else {
            toRead = dmvRoundUp(count - c->IDR, rs);
            c->IDR = 0;
        }
        DMV_TRACE(4, "StoS T10: bytesToProcess %d OCD %d bytesToTransfer %d ICD %d bytesToRead %d bytesToWrite %d\n",
                  (int)count, (int)carried, (int)c->BTT, (int)c->IDR, (int)toRead, (int)c->BTT);
    }
    c->bytesWillTransfer = c->BTT;
    DMV_TRACE(4,
              "StoS: BytesToRead = %d, BytesToWrite = %d, bufAvailable = %d InBufAvail = %d readsize = %d writeSize = "
              "%d\n",
              (int)toRead, (int)c->BTT, (int)c->BfA, (int)c->IDR, (int)rs, (int)ws);
    // A unit of zero is accepted as long as nothing has to be read; the destination check below
    // allows the same when nothing is to be written.
    if (rs > kMaxUnit || (rs == 0 && toRead != 0)) {
        DMV_TRACE(1, "StoS(%02x/%02x): Illegal %s Xfer Size %d\n", 0x26, 2, "Source", (int)rs);
        return paramError(c, 9, 0);
    }
    if (ws > kMaxUnit || (ws == 0 && c->BTT != 0)) {
        DMV_TRACE(1, "StoS(%02x/%02x): Illegal %s Xfer Size %d\n", 0x26, 2, "Dest.", (int)ws);
        return paramError(c, 13, 0);
    }
    DMV_TRACE(2, "  StoS: Read %u TGT %d readSize %u; Write %u TGT %d writeSize %u\n", toRead, src, rs, c->BTT, dst, ws);
    UINT8* df = c->tgt[dst].devSpec;
    ITL* dItl = c->tgt[dst].itl;
    if (ws != 0 && c->BfA - c->IDR >= ws) {
        DMV_TRACE(4, "Preparing to write %d bytes of output CAT data with a writeSize of %d bytes.\n",
                  (int)(c->BfA - c->IDR), (int)ws);
        UINT32 keep = c->IDR;
        // The IDR bytes are hidden from the write, as they are not yet output. They are added back
        // before the result is tested, so BfA is right on failure too.
        c->BfA -= keep;
        int r = copyWriteToStream(c, ws, df, dItl, dx);
        c->BfA += keep;
        if (r != 0) return r;
    }
    UINT32 readTotal = toRead;
    int ili = 0, due = 0;
    while (toRead > 0 && !dmvAborted(c)) {
        if (ili != 0) {
            due++;
            break;
        }
        DMV_TRACE(4, "  StoS: Read %u, Write %u\n", toRead, c->BTT);
        if (c->BfA != 0 || c->IDR != 0) {
            if (copyShiftBuffer(c, rs) != 0) return 2;
        } else {
            c->ROf = c->WOf = 0;
        }
        INT32 got = readUnit(c, src, rs, sx, &ili, "StoS");
        if (got < 0) return 2;
        c->BfA += (UINT32)got;
        c->ROf += (UINT32)got;
        c->bytesIn += (UINT32)got;
        toRead -= (UINT32)got < toRead ? (UINT32)got : toRead;
        int r = copyWriteToStream(c, ws, df, dItl, dx);
        if (r != 0) return r;
    }
    if (ili) {
        // due is still zero when the odd record completed the planned reads, so the end check can
        // run. Otherwise reads were outstanding and just the residual is worked out, with a count
        // of 2.
        if (due == 0) {
            copyEndCheckToStream(c, dItl, df, ws, dx, readTotal);
            recomputeResidual(c, 1);
        } else {
            recomputeResidual(c, due + 1);
        }
        return 2;
    }
    return copyEndCheckToStream(c, dItl, df, ws, dx, readTotal);
}

}  // extern "C"
