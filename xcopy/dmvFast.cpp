// The pipelined block-to-stream path: the copy task cuts a disk-to-tape
// segment into chunks of the staging buffer, reader tasks "aux_read" read
// them from the disk in parallel and the writer task "auxWrite" writes them
// to the tape strictly in order. Each reader and the writer use an SNO of
// their own; the tear-down waits for commands still in flight.
#include <string.h>

#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/msgq.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "xcopy/dmv.h"

namespace {

// Moves chunks round a ring of three queues: the copy task takes a record from freeQ and sends it
// to readQ, a reader fills it and passes it to writeQ, and the writer puts it back on freeQ. While
// chunks are out the copy task advances ROf and BkN, and the writer owns WOf, BfA and BTT. Readers
// finish in any order, so sequence numbers restore it. Comparing issued with doneChunks tells when
// the pipeline is empty. kxrFastInitialize must have run before a copy, and kxrFastCleanup ends
// the tasks.
constexpr UINT32 kChunkOk = CHK_READ_REQ | CHK_READ_DONE | CHK_TAKEN;

// Counts the commands in flight. All readers and the writer change it, so the lock keeps updates
// from being lost; kxrFastCleanup waits for it to reach zero.
void busy(CTP* c, int d) {
    UINT32 key = fastIntLock();
    c->busy = c->busy + (UINT32)d;
    fastIntUnlock(key);
}

// Posts sense 55h/00h, system resource failure, and returns 2 for the caller to pass on.
int resource(CTP* c) {
    ctpIllReqSeg(c, 0x55, 0, 1, 0, -1);
    return 2;
}

void chunkLog(const CtpChunk* k, const char* name) {
    DMV_TRACE(0, "%s: \n\t\tSeq %d, Flags %08X, Adr %p, Len %u, Block %u, Count %u\n", name, (int)k->seq,
              (unsigned)k->flags, (void*)k->addr, k->length, k->firstBlock, k->blocks);
}

int readerBody(int ctpArg, int rq, int wq, int, int snoArg) {
    // Task arguments are ints, so the pointers travel as 32-bit values.
    CTP* c = reinterpret_cast<CTP*>(ctpArg);
    MSG_Q_ID readQ = reinterpret_cast<MSG_Q_ID>(rq), writeQ = reinterpret_cast<MSG_Q_ID>(wq);
    SNO* sno = reinterpret_cast<SNO*>(snoArg);
    for (;;) {
        CtpChunk* k = nullptr;
        // The message is the four-byte address of the chunk record, not the record itself.
        if (msgQReceive(readQ, reinterpret_cast<char*>(&k), 4, WAIT_FOREVER) != 4) {
            logMsg("XfrBT: QReceive error %0xh\n", errnoGet());
            logMsg("DMV XfrBT: Abnormal Termination\n");
            return 0;
        }
        if (k == nullptr) {
            logMsg("XfrBT: NULL Chunk\n");
            continue;
        }
        if (k->flags & CHK_READ_REQ) {
            int r = 0;
            // When the read is skipped, r stays 0 and the chunk is still marked as read, so it
            // goes on to the writer and is counted there.
            if (!kxrDiskBypass && !dmvAborted(c) && !c->pipeStop) {
                busy(c, 1);
                r = copyBlkRW(c, 1, k->srcItl, k->blocks, k->length, k->firstBlock, 0, k->addr, sno);
                busy(c, -1);
            }
            if (r != 0) {
                DMV_TRACE(1, "XfrBT: Read Fails Status %d\n", r);
                k->flags |= CHK_READ_FAIL;
            } else {
                k->flags |= CHK_READ_DONE;
            }
            k->status = (UINT32)r;
        } else {
            chunkLog(k, "XfrBT: Chunk Flag Error: ");
        }
        // A failed chunk is passed on too; the writer has to count it, or doneChunks would never
        // catch up with issued.
        if (msgQSend(writeQ, reinterpret_cast<char*>(&k), 4, WAIT_FOREVER, MSG_PRI_NORMAL) != 0)
            logMsg("XfBT: QSend error %d, done\n", errnoGet());
    }
}

// The chunk of the next expected sequence among the records, when it has
// come back from its reader (read done or failed).
CtpChunk* heldNext(CTP* c) {
    for (UINT32 i = 0; i < c->chunkCount; i++) {
        CtpChunk* k = &c->chunk[i];
        // CHK_TAKEN is needed here: a chunk that has been read but still waits in writeQ would
        // otherwise be picked up now and handled a second time when its message arrives.
        if (k->seq == c->nextSeq && (k->flags & (CHK_READ_REQ | CHK_TAKEN)) == (CHK_READ_REQ | CHK_TAKEN) &&
            (k->flags & (CHK_READ_DONE | CHK_READ_FAIL)))
            return k;
    }
    return nullptr;
}

// Takes chunks in sequence, writes whole units and returns each record to freeQ. After the first
// error it writes nothing more and only finishes the chunks that come in, in whatever order, so
// that the copy task can stop waiting.
int writerBody(int ctpArg, int wq, int fq, int snoArg) {
    CTP* c = reinterpret_cast<CTP*>(ctpArg);
    MSG_Q_ID writeQ = reinterpret_cast<MSG_Q_ID>(wq), freeQ = reinterpret_cast<MSG_Q_ID>(fq);
    SNO* sno = reinterpret_cast<SNO*>(snoArg);
    // Matches no segment number in use, so the first chunk loads its parameters.
    UINT32 lastParamSeg = 0xFFFFFFFFu;
    int held = 0;
    CtpChunk* ready = nullptr;
    for (;;) {
        CtpChunk* k = ready;
        ready = nullptr;
        if (k == nullptr) {
            if (msgQReceive(writeQ, reinterpret_cast<char*>(&k), 4, WAIT_FOREVER) != 4) {
                logMsg("WtoST: QReceive Status %d, error %xh\n", -1, errnoGet());
                DMV_TRACE(5, "WtoST: terminating\n");
                return 0;
            }
            if (k == nullptr) {
                logMsg("WtoST: NULL CHUNK ERROR!\n");
                continue;
            }
            k->flags |= CHK_TAKEN;
        }
        bool error = c->pipeError != 0;
        if (!error && k->seq != c->nextSeq) {
            DMV_TRACE(2, "  WtoST: Chunk %d out of sequence, hold\n", (int)k->seq);
            // A chunk that comes early is not queued again; it stays in its record, only counted
            // here, until heldNext finds it by its sequence number.
            held++;
            continue;
        }
        if (!error && ((k->flags & kChunkOk) != kChunkOk || (k->flags & CHK_ERRORS))) {
            if (!(k->flags & (CHK_READ_FAIL | CHK_WRITE_FAIL))) {
                k->flags |= CHK_FLAG_ERR;
                k->status = 2;
                DMV_TRACE(1, "wTSt(%02x/%02x): error condition or flag mess up\n", 0x55, 0);
                ctpIllReqSeg(c, 0x55, 0, 1, 0, -1);
            }
            chunkLog(k, "  WtoST - Check or Chunk Error:");
            // pipeError doubles as the error switch, so it must not be zero even if the chunk's
            // status is.
            c->pipeError = k->status != 0 ? k->status : 2;
            error = true;
        }
        if (!error) {
            // Only the first chunk of a segment is given segRead and segWrite, which works because
            // chunks are handled in sequence. BTT then counts down over all chunks of the segment.
            bool first = k->paramSeg != lastParamSeg;
            if (first) {
                DMV_TRACE(4, "  WtoST: Load parameters for Segment %d\n", (int)k->paramSeg);
                c->BRq = k->segRead;
                c->BTT = k->segWrite;
                lastParamSeg = k->paramSeg;
            }
            c->bytesIn += k->length;
            if (c->WOf + k->length > DMV_STAGE_SIZE) c->WOf = 0;
            // Bytes left before the chunk (carried into the segment) lie
            // just in front of it.
            UINT8* wa = k->addr - c->BfA;
            c->BfA += k->length;
            UINT32 ws = k->writeSize;
            while (ws != 0 && c->BTT >= ws && c->BfA >= ws && !dmvAborted(c)) {
                // In fixed mode (bit 0) units can go out as one command: with 256000 bytes at hand
                // and a write size of 10240, 25 units are joined and the transfer count is
                // multiplied by 25. BTT caps the number in the next line.
                UINT32 units = (kxrJoinFixedWrites && (k->tapeDev[0] & 1)) ? c->BfA / ws : 1;
                if (units > c->BTT / ws) units = c->BTT / ws;
                UINT32 n = ws * units;
                // The count is raised before pipeStop is read, so the tear-down either finds this
                // write counted or the write does not start.
                busy(c, 1);
                int r = c->pipeStop ? 2 : copyStrmRW(c, 2, k->tapeDev[0], k->dstItl, n, k->xferLen * units, 1, sno, wa);
                busy(c, -1);
                if (r != 0) {
                    logMsg("WtoST: Write Fails\n");
                    k->flags |= CHK_WRITE_FAIL;
                    k->status = (UINT32)r;
                    c->pipeError = (UINT32)r;
                    error = true;
                    break;
                }
                c->WOf += n;
                c->bytesOut += n;
                wa += n;
                c->BfA -= n;
                c->BTT -= n;
            }
        }
        // Counted for good and failed chunks alike; the copy task's wait ends when this equals
        // issued.
        c->doneChunks = c->doneChunks + 1;
        c->nextSeq++;
        bool signal;
        if (!error) {
            signal = false;
            if (k->flags & CHK_LAST_SEG) {
                c->lastSegDone = k->paramSeg;
                signal = kxrFastEnable == 1 || (k->flags & CHK_LAST_LIST);
            }
            if ((k->flags & CHK_LAST_LIST) && kxrFastEnable != 1) signal = true;
            // Cleared before the record is sent back, because from then on the copy task may
            // refill it. Zero flags also keep heldNext from matching it.
            k->flags = 0;
            if (msgQSend(freeQ, reinterpret_cast<char*>(&k), 4, NO_WAIT, MSG_PRI_NORMAL) != 0) {
                logMsg("WtoST: QSend error %xh, chunk done\n", errnoGet());
                return 0;
            }
        } else {
            k->flags |= CHK_ERRORS;
            signal = c->issued == c->doneChunks;
            // The record goes back even after an error: the copy task may be blocked on freeQ and
            // sees pipeError only once it receives one.
            if (msgQSend(freeQ, reinterpret_cast<char*>(&k), 4, NO_WAIT, MSG_PRI_NORMAL) != 0)
                logMsg("WtoST: QSend error %xh, SCSI Stat %xh\n", errnoGet(), (int)k->status);
        }
        if (held > 0) {
            DMV_TRACE(2, "  WtoST: Look for chunk %d\n", (int)c->nextSeq);
            // One finished chunk can release a held one: if 2 arrives before 1, it is held, and
            // after 1 is done it is handled without waiting for a message.
            ready = heldNext(c);
            if (ready != nullptr) held--;
        }
        // With an error every chunk still out is finished as it comes; a
        // copy task waiting for the last chunk out is woken by it.
        if (signal || c->issued == c->doneChunks) semGive(c->endSem);
    }
}

}  // namespace

extern "C" {

// Waits until every issued chunk is finished, or returns -1 after the given ticks. The counters
// decide; the semaphore only wakes the loop, so an early or leftover give does no harm.
int kxrFastWait(CTP* c, int ticks) {
    ULONG end = tickGet() + (ULONG)ticks;
    while (c->doneChunks != c->issued) {
        ULONG now = tickGet();
        if (now >= end) return -1;
        semTake(c->endSem, (int)(end - now));
    }
    // Takes a give that is still pending, so that it does not wake the next wait for nothing.
    semTake(c->endSem, NO_WAIT);
    return 0;
}

// Sets up the queues, tasks and chunk records. It returns 0 without doing anything when the
// pipeline is disabled or already set up, which a nonzero chunkSize shows.
int kxrFastInitialize(CTP* c) {
    if (kxrFastEnable == 0 || c->chunkSize != 0) return 0;
    UINT32 div = kxrBufDivisor > 0 ? (UINT32)kxrBufDivisor : 1;
    UINT32 size = DMV_STAGE_SIZE / div;
    UINT32 count = DMV_STAGE_SIZE / size;
    UINT32 want = kxrFastChunkCount > 0 ? (UINT32)kxrFastChunkCount : 1;
    // The chunks must fit in the buffer together: a divisor of 8 gives eighths, and a wanted count
    // of 5 then uses five of them, unless DMV_MAX_CHUNKS is lower.
    if (want < count) count = want;
    if (count > DMV_MAX_CHUNKS) count = DMV_MAX_CHUNKS;
    c->freeQ = msgQCreate(16, 4, MSG_Q_FIFO);
    c->readQ = msgQCreate(16, 4, MSG_Q_FIFO);
    c->writeQ = msgQCreate(16, 4, MSG_Q_FIFO);
    c->endSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    c->writer = -1;
    // Set before the checks below because kxrFastCleanup does nothing while chunkSize is zero, and
    // the failure paths rely on it.
    c->chunkSize = size;
    c->chunkCount = count;
    if (c->freeQ == nullptr || c->readQ == nullptr || c->writeQ == nullptr || c->endSem == nullptr) {
        DMV_TRACE(1, "cBtSF: QCreate error %d - %02x/%02x\n", errnoGet(), 0x55, 0);
        kxrFastCleanup(c);
        return resource(c);
    }
    c->readers = 0;
    for (UINT32 i = 0; i < DMV_MAX_CHUNKS; i++) c->readerTask[i] = -1;
    for (UINT32 i = 0; i < count; i++) {
        c->readerSno[i] = dmvSnoGet();
        // Fewer readers than chunks are enough, since all of them serve the same queue. Only
        // having none at all is an error.
        if (c->readerSno[i] == nullptr) break;
        c->readerTask[i] = taskSpawn("aux_read", 64, 0, 8192, PF_FUNC(readerBody), (int)(uintptr_t)c,
                                     (int)(uintptr_t)c->readQ, (int)(uintptr_t)c->writeQ, (int)(uintptr_t)c->freeQ,
                                     (int)(uintptr_t)c->readerSno[i]);
        if (c->readerTask[i] == -1) {
            logMsg("DMV: Cannot spawn rTask, errno %d\n", errnoGet());
            continue;
        }
        c->readers++;
    }
    c->writerSno = dmvSnoGet();
    if (c->writerSno != nullptr)
        c->writer = taskSpawn("auxWrite", 63, 0, 8192, PF_FUNC(writerBody), (int)(uintptr_t)c, (int)(uintptr_t)c->writeQ,
                              (int)(uintptr_t)c->freeQ, (int)(uintptr_t)c->writerSno);
    if (c->writer == -1 || c->readers == 0) {
        if (c->writer == -1) logMsg("DMV: Cannot spawn auxilliary task!\n");
        DMV_TRACE(1, "cBtSF(%02x/%02x): task error\n", 0x55, 0);
        kxrFastCleanup(c);
        return resource(c);
    }
    // The tasks are already running but block on empty queues until a chunk is issued, so the
    // counters can still be set here. seqCounter is raised before use, so the first chunk gets 1,
    // the value nextSeq starts with.
    c->seqCounter = 0;
    c->nextSeq = 1;
    c->issued = 0;
    c->doneChunks = 0;
    c->pipeError = 0;
    c->lastSegDone = 0xFFFFFFFFu;
    for (UINT32 i = 0; i < count; i++) {
        CtpChunk* k = &c->chunk[i];
        memset(k, 0, sizeof *k);
        k->seq = 0xFFFFFFFFu;
        // Differs from any segment number in use, so the copy task fills in the segment's
        // parameters when it first takes the record.
        k->paramSeg = 0xFFFFFFFFu;
        if (msgQSend(c->freeQ, reinterpret_cast<char*>(&k), 4, NO_WAIT, MSG_PRI_NORMAL) != 0) {
            DMV_TRACE(1, "cBtSF(%02x/%02x): QSend error %d\n", 0x55, 0, errnoGet());
            kxrFastCleanup(c);
            return resource(c);
        }
    }
    return 0;
}

// Cuts the segment into chunks and returns when the writer has finished them all. The result is 0
// or the first pipeline error; bytes short of a write unit remain in the buffer for the caller's
// end check.
int copyBlockToStreamFast(CTP* c, ITL* src, ITL* dst, UINT32 bytesToRead, UINT32 diskBlock, UINT32 ws,
                          UINT8* tapeDev, UINT32 xferLen, UINT32 bytesToWrite) {
    if (kxrFastEnable == 1 && c->ROf == c->WOf) c->ROf = c->WOf = 0;
    UINT32 big = c->chunkSize > ws ? c->chunkSize : ws;
    // Whole write units per chunk keep units from straddling two chunks, which matters where the
    // buffer wraps. If ws is larger than the configured chunk, a chunk is one unit.
    UINT32 ts = ws != 0 ? big / ws * ws : big;
    // The first chunk is shortened by the carried bytes in front of it.
    if (c->BfA != 0 && copyShiftBuffer(c, c->BfA < ts ? ts - c->BfA : 0) != 0) return 2;
    UINT32 remaining = bytesToRead;
    bool first = true;
    while (remaining > 0) {
        CtpChunk* k = nullptr;
        // With all records in use this blocks until the writer returns one, which limits how far
        // reading runs ahead.
        if (msgQReceive(c->freeQ, reinterpret_cast<char*>(&k), 4, WAIT_FOREVER) != 4 || k == nullptr) {
            DMV_TRACE(1, "BtoSF(%02x/%02x): QReceive error %xh, read\n", 0x55, 0, errnoGet());
            return resource(c);
        }
        if (c->pipeError != 0) {
            msgQSend(c->freeQ, reinterpret_cast<char*>(&k), 4, NO_WAIT, MSG_PRI_NORMAL);
            break;
        }
        if (k->paramSeg != c->CuSeg) {
            k->paramSeg = c->CuSeg;
            k->srcItl = src;
            k->writeSize = ws;
            k->tapeDev = tapeDev;
            k->dstItl = dst;
            k->xferLen = xferLen;
        }
        k->flags = CHK_READ_REQ;
        UINT32 len = remaining < ts ? remaining : ts;
        if (first) {
            k->flags |= CHK_FIRST_SEG;
            k->segRead = bytesToRead;
            k->diskBlock = diskBlock;
            // With ts 256000 and 6144 bytes carried in, the first read is 249856 bytes, and
            // together they make up 25 units of 10240.
            k->segWrite = bytesToWrite;
            // The carried bytes in front of the first chunk complete its units.
            if (c->BfA != 0 && c->BfA < len) len -= c->BfA;
        }
        // A chunk must lie in one piece, so one that would pass the end goes to offset 0. It first
        // waits until WOf shows that the writer is past the first len bytes, as they would be
        // overwritten otherwise; an error or an abort ends the wait.
        if (c->ROf + len > DMV_STAGE_SIZE) {
            while (c->WOf < len && c->pipeError == 0 && !dmvAborted(c)) taskDelay(sysClkRateGet() / 10 + 1);
            c->ROf = 0;
        }
        k->addr = c->Buf + c->ROf;
        k->firstBlock = c->BkN;
        k->blocks = len / diskBlock;
        k->length = len;
        k->status = 0;
        remaining -= len;
        c->BkN += k->blocks;
        c->ROf += len;
        // An abort also makes this the last chunk, so the segment ends with a properly marked
        // chunk.
        bool stop = remaining == 0 || dmvAborted(c);
        if (stop) {
            k->flags |= CHK_LAST_SEG;
            if (c->lastSeg >= 0 || dmvAborted(c)) k->flags |= CHK_LAST_LIST;
        }
        // Raised before the chunk is sent: the writer outranks this task and could otherwise
        // finish the chunk before it is counted as issued.
        c->issued = c->issued + 1;
        c->seqCounter++;
        k->seq = c->seqCounter;
        if (msgQSend(c->readQ, reinterpret_cast<char*>(&k), 4, WAIT_FOREVER, MSG_PRI_NORMAL) != 0) {
            DMV_TRACE(1, "BtoSF(%02x/%02x): QSend-readBQ error %d\n", 0x55, 0, errnoGet());
            return resource(c);
        }
        first = false;
        if (stop) break;
    }
    // The end check and the next segment work on the counters the writer
    // changes: they wait until it has written every chunk out.
    if (kxrFastWait(c, 21600) != 0) {
        DMV_TRACE(1, " DMV BtoSF(%02x/%02x): SemTake error 0x%08xh\n", 0x55, 0, errnoGet());
        // A recorded error takes precedence over the time-out, so the real cause is returned.
        if (c->pipeError != 0) return (int)c->pipeError;
        return resource(c);
    }
    return (int)c->pipeError;
}

// Ends the pipeline in an order that matters: stop new commands, wait for those in flight, delete
// the tasks, then release the SNOs and queues they used. A second call returns at once because
// chunkSize is zero.
void kxrFastCleanup(CTP* c) {
    if (c->chunkSize == 0) return;
    // Commands of the readers and the writer still in flight end first.
    c->pipeStop = 1;
    // Waits one tick at a time for at most about 60 seconds, so a command that never ends cannot
    // block the tear-down for good.
    for (int waited = 0; c->busy != 0 && waited < 60 * sysClkRateGet(); waited++) taskDelay(1);
    if (c->writer != -1) taskDelete(c->writer);
    c->writer = -1;
    for (UINT32 i = 0; i < c->chunkCount; i++) {
        if (c->readerTask[i] != -1) taskDelete(c->readerTask[i]);
        c->readerTask[i] = -1;
        if (c->readerSno[i] != nullptr) dmvSnoPut(c->readerSno[i]);
        c->readerSno[i] = nullptr;
    }
    if (c->writerSno != nullptr) dmvSnoPut(c->writerSno);
    c->writerSno = nullptr;
    if (c->readQ != nullptr) msgQDelete(c->readQ);
    if (c->freeQ != nullptr) msgQDelete(c->freeQ);
    if (c->writeQ != nullptr) msgQDelete(c->writeQ);
    if (c->endSem != nullptr) semDelete(c->endSem);
    c->readQ = c->freeQ = c->writeQ = nullptr;
    c->endSem = nullptr;
    // Lets kxrFastInitialize set the pipeline up again; pipeStop has to be cleared as well, or the
    // new tasks would skip their commands.
    c->chunkSize = 0;
    c->pipeStop = 0;
    c->readers = 0;
}

}  // extern "C"
