// The EXTENDED COPY data mover: the copy slots and their table, the copy
// context of a running command (CTP) with its target table and staging
// buffer counters, and the operations that the copy task, the engines and
// the rest of the router call.
//
// Every descriptor, header and result field the data mover reads or writes
// is big-endian on the wire; the accessors below assemble them byte by byte.
#pragma once

#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"
#include "routing/vcmExt.h"

#define DMV_SLOTS 16
#define DMV_MAX_TARGETS 128
#define DMV_MAX_SEGMENTS 256
#define DMV_STAGE_SIZE 0x200000u       // the 2 MB staging buffer
#define DMV_LIST_MAX 0x100000u         // 1 MB: descriptor lists, inline data
#define DMV_HELD_SIZE 0x8000u          // 32 KB of held data
#define DMV_SENSE_KEEP 235             // target sense kept for FAILED SEGMENT DETAILS
#define DMV_MAX_CHUNKS 8

// Bits of a slot's status word.
#define DMV_ST_MASK 0x7Fu
#define DMV_ST_RUNNING 0u
#define DMV_ST_GOOD 1u
#define DMV_ST_ERROR 2u
#define DMV_ST_HDD 0x80u               // held data discarded

// CTP flags.
#define CTP_ABORTED 0x80000000u
#define CTP_CONTINUE 0x08000000u       // continue after error

// Chunk flags of the pipelined path.
#define CHK_READ_REQ 0x001u
#define CHK_READ_DONE 0x002u
#define CHK_TAKEN 0x004u
#define CHK_LAST_LIST 0x020u
#define CHK_FIRST_SEG 0x040u
#define CHK_LAST_SEG 0x080u
#define CHK_READ_FAIL 0x100u
#define CHK_WRITE_FAIL 0x200u
#define CHK_FLAG_ERR 0x400u
#define CHK_ERRORS 0x700u

typedef struct {
    INT32 handle;          // own index while a copy task owns the slot; -1 free
    UINT32 copyId;         // -1 when none installed
    struct ctp* context;
    UINT32 useCount;
    UINT32 segments;
    UINT32 status;
    UINT64 bytesOut;       // a copy may write more than 4 GiB
    UINT32 startTick;
    UINT32 lastTick;
    UINT8 senseLen;
    UINT8 sense[DMV_SENSE_KEEP];
    UINT32 t10;
    void* heldBuf;
    UINT32 heldLen;
    UINT32 nrcr;
    INT32 monitor;
    // The host that sent the copy: its host side and port name. Results and
    // held data are given only to the same host.
    IDEV* hostIdev;
    UINT32 hostHi, hostLo;
} DmvTask;

// One target descriptor as the copy reaches it.
typedef struct {
    TDEV* tdev;
    ITL* itl;
    UINT8* desc143;        // descriptor, 143r1 format
    UINT8* descT10;        // descriptor, T10 format
    UINT8* devSpec;        // its four device-type-specific bytes
} CtpTarget;

// A chunk of the pipelined block-to-stream path.
typedef struct {
    UINT32 seq;
    UINT32 flags;
    UINT8* addr;
    UINT32 length;
    UINT32 firstBlock;
    UINT32 blocks;
    ITL* srcItl;
    UINT32 writeSize;
    UINT8* tapeDev;
    ITL* dstItl;
    UINT32 xferLen;
    UINT32 status;
    UINT32 paramSeg;
    UINT32 segRead;
    UINT32 diskBlock;
    UINT32 segWrite;
} CtpChunk;

typedef struct ctp {
    UINT32 listId;
    UINT32 priority;
    SNO* sno;              // the host's EXTENDED COPY
    SNO* isno;             // the copy task's own SNO for target commands
    UINT8 hdr143[8];
    UINT8 hdrT10[16];
    UINT8* curSeg;
    UINT8* lists;          // target descriptors, then segment descriptors
    UINT32 tgtLen;
    UINT8* segList;
    UINT32 segLen;
    UINT32 inlineLen;
    UINT32 IDA;
    UINT32 embAvail;
    UINT32 IOf;
    UINT32 sPad, dPad;
    UINT8 savedSenseLen;
    UINT8* tgtSense;       // the command's sense area from byte 19
    UINT32 tgtCount;
    CtpTarget tgt[DMV_MAX_TARGETS];
    UINT8* Buf;
    UINT32 CuSeg;
    UINT32 activeBlockSize;
    UINT32 BRq;
    UINT32 BTT;
    UINT32 bytesWillTransfer;
    UINT32 ROf, WOf, BfA, IDR;
    volatile UINT32 flags;
    UINT32 bytesIn;
    UINT64 bytesOut;
    UINT32 BkN;
    UINT32 slot;
    UINT32 hdrLen;
    UINT32 t10;
    // pipelined block-to-stream path
    MSG_Q_ID freeQ, readQ, writeQ;
    SEM_ID endSem;
    INT32 writer;
    UINT32 readers;
    volatile UINT32 issued, doneChunks;
    UINT32 seqCounter;
    UINT32 nextSeq;
    UINT32 chunkSize;
    UINT32 chunkCount;
    UINT32 lastSegDone;
    INT32 lastSeg;
    volatile UINT32 pipeError;
    INT32 readerTask[DMV_MAX_CHUNKS];
    SNO* readerSno[DMV_MAX_CHUNKS];
    CtpChunk chunk[DMV_MAX_CHUNKS];
    SNO* writerSno;        // the pipeline writer's own SNO
    volatile UINT32 busy;  // auxiliary tasks in the middle of a target command
    volatile UINT32 pipeStop;  // tear-down: the auxiliary tasks start no command
    SEM_ID writerSem;      // stream-to-block writer
    void* heldBuf;
    UINT32 heldLen;
    UINT32 heldStart;      // while the copy runs the held data is a ring from here
    UINT32 heldDiscarded;
    UINT32 nrcr;
    UINT32 senseSet;       // sense of this command was loaded
} CTP;

PF_BEGIN_DECLS

extern DmvTask dmvTaskTab[DMV_SLOTS];
extern SEM_ID dmvTaskTabMutex;
extern int dmvCmdsRunning, dmvCmdsTotal, dmvConcurrentMax, dmvBufferCount;
extern int kxrDebug, kxrFastEnable, kxrBufDivisor, kxrFastChunkCount, kxrJoinFixedWrites, ILI_switch;
extern int kxrTapeBypass, kxrDiskBypass, kxrEOMFake, kxrFakeSenseBig, kxrFastCount;
// Ticks a copy waits for its 2 MB staging buffer and for a 32 KB held-data
// buffer before it gives up (BUSY, or the data is not held).
extern int dmvBufWaitTries;

// ---- slots and tasks
int dmvMonInit(void);
int dmvTaskSpawn(SNO* sno);
int dmvTaskAllocate(void);
int dmvTaskInstall(int slot, CTP* ctp);
int dmvIdSearch(UINT32 id, int mode);
int dmvTaskUpdate(int slot);
// Under dmvTaskTabMutex: the update, and the look-up of mode 1 among the
// copies of the host that sent sno.
void dmvTaskUpdateLocked(int slot);
int dmvHostSearchLocked(SNO* sno, UINT32 id);
int dmvTaskFree(int slot, int status);
void* dmvHeldBufGet(void);
int dmvHeldBufMon(int slot, UINT32 tick);
int dmvItlAbort(ITL* itl, int all, UINT32 tag);
UINT32 dmvMakeId(SNO* sno, int listId);
int dmvShow(int mode);
int dmv(void);
int dmva(void);
int dmvl(void);
int ctpShow(CTP* ctp, int toLog);
void logMemDump(const void* addr, int len);
void dmvShowSense(SNO* sno);
int sniaCopy(SNO* sno, int slot);
int dmvAborted(const CTP* ctp);
// Sets or clears CTP flag bits under the interrupt lock.
void dmvFlagSet(CTP* ctp, UINT32 bits, int on);
// The requesting host's identity as kept in the slot.
void dmvHostOf(SNO* sno, IDEV** idev, UINT32* hi, UINT32* lo);
// 1 when the host of sno may reach router LUN lun under access control.
int dmvHostMayReach(SNO* sno, int lun);

// ---- command, header and target descriptors
int copyCdbCheck(SNO* sno, int* cdbLen, int slot);
int copyCheckFlags(SNO* sno, CTP* ctp, int slot);
int copyParseTargets(CTP* ctp, int slot);
UINT32 bswapl(UINT32 x);
UINT32 bswaps(UINT32 x);
int scanBit(UINT32 value, int width);
// Big-endian fields.
UINT32 dmvGet16(const UINT8* p);
UINT32 dmvGet24(const UINT8* p);
UINT32 dmvGet32(const UINT8* p);
void dmvPut16(UINT8* p, UINT32 v);
void dmvPut32(UINT8* p, UINT32 v);

// ---- status, sense and RECEIVE COPY RESULTS
int copySenseData(CTP* ctp, int asc, int ascq, int which, int unused, int tgtStatus);
int illReqSeg(SNO* sno, int asc, int ascq, int seg, int sd, int field, int bit);
int ctpIllReqSeg(CTP* ctp, int asc, int ascq, int sd, int field, int bit);
int recomputeResidual(CTP* ctp, int cont);
int dmvReceiveCopyResults(SNO* sno);
int sniaCopyModeSense(UINT8* buf, int pageControl);
// A byte count as a TRANSFER COUNT: in bytes while it fits in 32 bits, else
// in the smallest power-of-1024 unit in which it does (units code 01h KiB,
// 02h MiB, ...); the units code is returned.
int dmvTransferCount(UINT64 bytes, UINT32* count);
// The same count in 32 bits, FFFFFFFFh for more.
UINT32 dmvBytes32(UINT64 bytes);

// ---- target I/O
int copyReqSense(CTP* ctp, ITL* itl);
// The same through a given SNO (auxiliary tasks).
int dmvReqSenseOn(CTP* ctp, ITL* itl, SNO* sno);
int copyVerifyDevice(CTP* ctp, int index, int role, int probe);
int copySendSimple(CTP* ctp, int role, int index, UINT8* cdb, int attempts);
int copyBlkRW(CTP* ctp, int role, ITL* itl, UINT32 blocks, UINT32 bytes, UINT32 lba, int write, void* buf, SNO* sno);
int copyStrmRW(CTP* ctp, int role, int flags, ITL* itl, UINT32 bytes, UINT32 count, int write, SNO* sno, void* buf);
int copyCheckSegTargets(CTP* ctp, int* src, int* dst);
// 1 when the source (role 1) or destination (role 2) of the current segment
// is a null target (T10 format, NUL bit): nothing is sent to it.
int dmvNulTarget(const CTP* ctp, int role);
int copyFakeSense(UINT8* buf);
// An SNO of the pool prepared for target commands (CDB area in I/O memory,
// binary semaphore); NULL when the pool is empty. Released with dmvSnoPut.
SNO* dmvSnoGet(void);
void dmvSnoPut(SNO* sno);

// ---- staging buffer
int copyShiftBuffer(CTP* ctp, UINT32 need);
int copyWriteToStream(CTP* ctp, UINT32 writeSize, UINT8* flags, ITL* itl, UINT32 count);
int copyWriteToBlock(CTP* ctp, UINT32 blockSize, ITL* itl);
int copyEndCheckToStream(CTP* ctp, ITL* itl, UINT8* flags, UINT32 writeSize, UINT32 count, UINT32 input);
int copyEndCheckToBlock(CTP* ctp, ITL* itl, UINT32 blockSize, UINT32 input);

// ---- segment loop and accessors
int copyParseSegments(CTP* ctp);
int sniaCopyShowSeg(const UINT8* d);
UINT32 copyGetNumBlocks(CTP* ctp);
UINT32 copyGetSourceLBA(CTP* ctp);
UINT32 copyGetDestLBA(CTP* ctp);
UINT32 copyGetStrmDevXferLen(CTP* ctp);
UINT32 copyGetSrcDevXferLen(CTP* ctp);
UINT32 copyGetDstDevXferLen(CTP* ctp);
UINT32 copyGetXferCount(CTP* ctp);
UINT32 copyGetXferLen(CTP* ctp);
UINT32 copyGetBlockLBA(CTP* ctp);
UINT32 copyGetNumBytes(CTP* ctp);
UINT32 copyGetByteOffset(CTP* ctp);
UINT32 copyGetSectorSize(CTP* ctp, int index);
// The read or write unit of stream target index: the transfer length, in
// blocks of the target's fixed length when its FIXED bit is set; a unit
// past 32 bits is given as FFFFFFFFh (and refused by every engine).
UINT32 dmvUnitSize(const CTP* ctp, int index, UINT32 xfer);
// v rounded up to a whole number of units (v itself for unit 0), at most
// the largest such number within 32 bits.
UINT32 dmvRoundUp(UINT32 v, UINT32 unit);
// 1 when an eight-byte LBA field of the current segment has high bits set.
int copyLbaTooLarge(CTP* ctp);

// ---- engines
int copyBlockToStream(CTP* ctp);
int copyBlockToStreamOffset(CTP* ctp);
int copyBlockToBlock(CTP* ctp);
int copyStreamToBlock(CTP* ctp, SNO* sno, MSG_Q_ID q1, MSG_Q_ID q2);
int copyStreamToStream(CTP* ctp);
// The stream-to-block writer task "auxWriteBlock": spawned by the segment
// loop (its id, -1 on failure) and stopped at the end of the list.
int dmvStreamWriterSpawn(CTP* ctp, SNO* sno, MSG_Q_ID q1, MSG_Q_ID q2);
void dmvStreamWriterStop(CTP* ctp, int task, MSG_Q_ID q1, MSG_Q_ID q2);
int copyInlineToStream(CTP* ctp);
int copyEmbeddedToStream(CTP* ctp);
int copyStreamToDiscard(CTP* ctp, int continuing);
// Puts the held data of a copy in order from the buffer's start.
void dmvHeldLinear(CTP* ctp);
int copyVerifyTarget(CTP* ctp);
int copyWriteFilemarks(CTP* ctp);
int copySpace(CTP* ctp);
int copyLocate(CTP* ctp);
int kxrFastInitialize(CTP* ctp);
int copyBlockToStreamFast(CTP* ctp, ITL* src, ITL* dst, UINT32 bytesToRead, UINT32 diskBlockSize, UINT32 writeSize,
                          UINT8* tapeDev, UINT32 xferLen, UINT32 bytesToWrite);
void kxrFastCleanup(CTP* ctp);
// Waits at most ticks until every issued chunk is finished; 0, -1 on expiry.
int kxrFastWait(CTP* ctp, int ticks);

// ---- what the data mover calls in its neighbours
ITL* t_itlGet(int lun);
int scSnoCmd(SNO* sno);
int fcNodeNameToPortName(UINT32 nodeHi, UINT32 nodeLo, UINT32* portHi, UINT32* portLo);

PF_END_DECLS

// Trace at a level.
#define DMV_TRACE(level, ...)                          \
    do {                                               \
        if (kxrDebug >= (level)) dmvTrace(__VA_ARGS__); \
    } while (0)
PF_BEGIN_DECLS
void dmvTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PF_END_DECLS
