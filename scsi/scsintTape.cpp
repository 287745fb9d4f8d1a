// The tape handler: quirk rows, setup, the parse of every host command
// that did not take the fast path, the per-host drive settings, the
// data-path check step, the all-pages MODE SENSE of Kor drives and the
// shell routines.
#include "scsi/scsintTape.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "routing/cdblog.h"
#include "routing/comctl.h"
#include "routing/maplib.h"
#include "scsi/scsint.h"
#include "scsi/scsintTapeFast.h"

// Carries a host command from check to final status and keeps each host's tape settings across
// reservations. Setup fills the TDEV's operations from the first matching quirk row; afterwards
// scsintTapeParse deals with deferred errors, CDB validity and unit attentions, in that order,
// before dispatch picks a routine by opcode. Most routines end in one vcmCmdEntry step; those that
// must alter the data split it into a drive step and a host step. Shared state is the TDEV's flags
// and block size plus the TapeCtx of each ITL, which RELEASE saves and RESERVE writes back to the
// drive.
int scsintTapeDebug = 0;

namespace {

constexpr int kGood = 0, kCheck = 2;
constexpr UINT32 kToDrive = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;  // 0x14
constexpr UINT32 kRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                         XACT_SEND_STATUS_TO_HOST;  // 0x36
constexpr UINT32 kWrite = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET |
                          XACT_SEND_STATUS_TO_HOST;  // 0x55
// Neither drive-only combination sends status to the host. A caller must finish the command
// itself, or use the step for internal work the host never sees.
constexpr UINT32 kDriveIn = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;  // the drive alone, data in
constexpr UINT32 kDriveOut = XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET;  // the drive alone, data out

// Prefix compare with first match winning makes the order matter: 07Q26C must precede 07Q26, and
// both must precede 07Q, or the shorter pattern would take their drives. Flags 0x87 include
// TAPE_INFO_ACCEL (0x80) and TAPE_INFO_ALL_PAGES_MS (0x04); 0x82 has only the first of these, and
// the closing row's 0x06 only the second.
const TapeProductRow kor_tapes[] = {
    {"07Q41E", "Trevant E", 0x87, kor7QXXSetup},
    {"07Q41B", "Trevant B", 0x87, kor7QXXSetup},
    {"07Q26C", "Trevant MP 7Q26 C", 0x87, kor7QXXSetup},
    {"07Q26", "Trevant MP 7Q26", 0x87, kor7QXXSetup},
    {"07Q28", "Trevant MP 7Q28", 0x85, kor7QXXSetup},
    {"07Q", "Trevant Unknown", 0x87, kor7QXXSetup},
    {"06W13CA", "QVL", 0x82, kor7QXXSetup},
    {"06W13C2A", "QVL", 0x82, kor7QXXSetup},
    {"ULTRIUM", "Ultrium", 0x82, nullptr},
    {"Ultrium", "Ultrium", 0x82, nullptr},
    {"ULT7Q33", "Ultrium", 0x82, nullptr},
    {"ULT", "Ultrium", 0x82, nullptr},
    {nullptr, nullptr, 0x06, kor7QXXSetup},
};
const TapeProductRow quantum_tapes[] = {
    {"DLT4500", "DLT4500 Mini-Library", 0x20000003, nullptr},
    {"DLT4500", "DLT4500 Mini-Library", 0x20000003, nullptr},
    {"DLT4000", "DLT4000", 0x20000002, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const TapeProductRow archive_tapes[] = {
    {"Python 04106", "Archive(Segate) Python", 0x02, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const TapeProductRow seagate_tapes[] = {{nullptr, nullptr, 0, nullptr}};
const TapeProductRow sony_tapes[] = {
    {"GY-2120", "GY-2120 Digital Information Recorder", 0x8A, nullptr},
    {"GY-8240", "GY-8240 Digital Information Recorder", 0x8A, nullptr},
    {"GY-", "Digital Information Recorder", 0x8A, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const TapeProductRow stk_tapes[] = {
    {"9490", "STK 9490", 0x82, stkSetup},
    {nullptr, nullptr, 0x82, stkSetup},
};
// 0x4000002 contains TAPE_INFO_NO_ALT_ID but not TAPE_INFO_ACCEL, so reads and writes of these
// drives stay on the plain path.
const TapeProductRow hp_tapes[] = {
    {"ULTRIUM", "Ultrium", 0x4000002, nullptr},
    {"Ultrium", "Ultrium", 0x4000002, nullptr},
    {nullptr, "Generic SCSI Tape", 0, nullptr},
};
const TapeProductRow generic_tapes[] = {{nullptr, "Generic SCSI Tape", 0, nullptr}};

// korTapeMS asks for these pages in this order. Page 01h must stay first, because its answer also
// supplies the header and block descriptor of the assembled result.
const UINT8 korTape7Q41PageList[] = {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1D,
                                     0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25};
const UINT8 korTape7Q26PageList[] = {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25};

// INQUIRY fields are not NUL-terminated, so the compare is bounded by the pattern's length: "07Q"
// accepts a field starting "07Q26". The compare is case-sensitive.
bool matches(const char* pattern, const UINT8* field) {
    return strncmp(pattern, reinterpret_cast<const char*>(field), strlen(pattern)) == 0;
}

// The TDEV flags change from task and interrupt level: one locked
// read-modify-write each.
void flagsChange(TDEV* t, UINT32 set, UINT32 clear) {
    int key = intLock();
    // Clearing comes before setting, so a bit named in both masks ends up set.
    t->t_info = (t->t_info & ~clear) | set;
    intUnlock(key);
}

// A command let through another nexus's reservation goes under the
// channel's alternate initiator id.
void altIdWhenLetThrough(SNO* sno) {
    if (sno->flags & SNO_FLAG_RESERVED) sno->flags |= SNO_FLAG_ALT_HOST_ID;
}

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }
void putBe24(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 16);
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)v;
}

// One step on the SNO's CDB.
int step(SNO* sno, int cdbLen, UINT32 flags, void* buf, int len, int timeout) {
    // The SNO's own CDB is sent, so a change a caller makes to sno->cdb beforehand reaches the
    // drive.
    return vcmCmdEntry(sno, sno->cdb, cdbLen, flags, buf, len, kGood, timeout);
}

// The data-path check, then one step with the SNO's buffer.
int checkedStep(SNO* sno, int cdbLen, UINT32 flags, int len, int timeout) {
    // A failed check has already reported HARDWARE ERROR to the host, so the command ends here
    // without another status.
    int r = tapeDdfTest(sno);
    if (r != 0) return r;
    return step(sno, cdbLen, flags, scsintHostBuf(sno, len), len, timeout);
}

int clearEomThenStep(SNO* sno, int cdbLen, UINT32 flags, int len, int timeout) {
    // The end-of-medium mark is dropped before the check and the step, so it stays cleared even
    // when either of them fails.
    flagsChange(sno->itl->tdev, 0, TAPE_INFO_EOM);
    return checkedStep(sno, cdbLen, flags, len, timeout);
}

// Identification by the activity light is not supported for tapes.
int notSupported(TDEV*, int, int, int, int, int, int, int) { return badfunc(); }

// ASC 24h is INVALID FIELD IN CDB, and the 2 points at the byte where the transfer length starts.
// The comma expression makes the result CHECK CONDITION whatever vcmIllReq returns.
int tooLong(SNO* sno) { return vcmIllReq(sno, 0x24, 0, 1, 2, -1), kCheck; }

// READ(6), READ REVERSE(6) and RECOVER BUFFERED DATA.
int readParse(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    const UINT8* c = sno->cdb;
    UINT32 n = be24(c + 2);
    bool plainRead = c[0] == 0x08;
    // Byte 1 bit 0 selects fixed blocks. When it is clear, the length counts bytes of one variable
    // block; when set, it counts blocks.
    if (!(c[1] & 0x01)) {  // variable
        if (n > TAPE_MAX_XFER) return tooLong(sno);
        sno->xferLen = (INT32)n;
        void* own = nullptr;
        // A pool buffer is borrowed only when the SNO's own cannot hold the transfer, and it must
        // go back with the same size. A zero length needs no buffer at all.
        if (n && !scsintHolds(sno->buffer, (int)n)) {
            own = plainRead ? lbufPoolGetTimeout((int)n, 60) : lbufPoolGet((int)n);
            if (own == nullptr) {
                vcmCmdAborted(sno, 0x80, 0x91, 0);
                cleLog(sno, CLE_SENSE);
                return kCheck;
            }
        }
        int r = step(sno, 6, kRead, own ? own : sno->buffer, (int)n, 900);
        if (own) lbufPoolFree(own, (int)n);
        return r;
    }
    // The accelerated read needs more than one block, an initiator device with a fast entry, a
    // known block size and the ACCEL flag. A single-block read stays on the ordinary path below.
    if (n > 1 && itl->idev && itl->idev->ops.fastEntry && t->blockSize && (t->t_info & TAPE_INFO_ACCEL))
        return scsintTapeFixedRead(sno);
    INT64 fixedBytes = tapeFixedBytes(n, t->blockSize);
    // A negative byte count marks a request too large to move in one piece. It must be caught
    // before the cast to unsigned, which would turn it into a huge length.
    if (fixedBytes < 0) return tooLong(sno);
    UINT32 bytes = (UINT32)fixedBytes;
    sno->xferLen = (INT32)bytes;
    void* own = nullptr;
    if (bytes && !scsintHolds(sno->buffer, (int)bytes)) {
        own = lbufPoolGet((int)bytes);
        if (own == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    }
    if (plainRead) {
        char note[64];
        snprintf(note, sizeof note, "READ %d bytes", (int)bytes);
        cleNote(sno, note);
    }
    int r = step(sno, 6, kRead, own ? own : sno->buffer, (int)bytes, 900);
    if (own) lbufPoolFree(own, (int)bytes);
    return r;
}

int writeParse(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    const UINT8* c = sno->cdb;
    UINT32 n = be24(c + 2);
    bool fast = itl->idev && itl->idev->ops.fastEntry && (t->t_info & TAPE_INFO_ACCEL);
    UINT32 bytes;
    if (!(c[1] & 0x01)) {
        if (n > TAPE_MAX_XFER) return tooLong(sno);
        // In variable mode n is a byte count, so only writes of zero or one byte miss the
        // accelerated path when it is available. Unlike a fixed write, this one needs no known
        // block size.
        if (n > 1 && fast) return scsintTapeWrite(sno);
        bytes = n;
    } else {
        // A block size of 0 means none is in force or it has not been learned, so the accelerated
        // path has nothing to split the data by.
        if (n > 1 && fast && t->blockSize) return scsintTapeWrite(sno);
        INT64 fixedBytes = tapeFixedBytes(n, t->blockSize);
        if (fixedBytes < 0) return tooLong(sno);
        bytes = (UINT32)fixedBytes;
    }
    sno->xferLen = (INT32)bytes;
    void* own = nullptr;
    if (bytes && !scsintHolds(sno->buffer, (int)bytes)) {
        own = lbufPoolGet((int)bytes);
        if (own == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    }
    int r = step(sno, 6, kWrite, own ? own : sno->buffer, (int)bytes, 900);
    if (own) lbufPoolFree(own, (int)bytes);
    return r;
}

// The drive is read first and the host answered separately, because the maximum block length may
// have to be lowered in between.
int readBlockLimits(SNO* sno) {
    altIdWhenLetThrough(sno);
    sno->xferLen = 6;
    UINT8* buf = static_cast<UINT8*>(scsintHostBuf(sno, 6));
    bool own = buf == nullptr;
    if (own && (buf = static_cast<UINT8*>(amemalloc(6, AMEM_IO))) == nullptr)
        return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    int st = step(sno, 6, kDriveIn, buf, 6, 300);
    int r;
    if (st == kGood) {
        // Bytes 1-3 hold the maximum block length. It is capped because longer transfers are
        // refused: a drive reporting FFFFFFh (16777215) is shown to the host as 200000h (2097152).
        if (be24(buf + 1) > TAPE_MAX_XFER) putBe24(buf + 1, TAPE_MAX_XFER);
        sno->done = 6;
        r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, 6, st, 300);
        // Once the host step has gone through, the drive's status is the result; a negative value
        // from the host step is passed on instead.
        if (r >= 0) r = st;
    } else {
        // The drive-only step sent no status, so a CHECK CONDITION or BUSY is forwarded here. A
        // negative result is no SCSI status and goes only to the caller.
        r = st < 0 ? st : (vcmSendStatus(sno, st), st);
    }
    if (own) amemfree(buf);
    return r;
}

int reportDensity(SNO* sno) {
    altIdWhenLetThrough(sno);
    int alloc = bfGetBe16(sno->cdb + 7);
    // An allocation length of 0 is legal: no buffer is taken, the drive still runs the command and
    // the host gets status alone.
    UINT8* buf = alloc ? static_cast<UINT8*>(amemalloc(alloc, AMEM_IO)) : nullptr;
    if (alloc && buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    sno->xferLen = alloc;
    int st = step(sno, 10, kDriveIn, buf, alloc, 180);
    int len = 0;
    if (st == kGood && alloc >= 2) {
        // The length field does not count its own two bytes. A value of 54 means 56 bytes in all;
        // with an allocation length of 32, only 32 are sent. Below two bytes of allocation the
        // field cannot be read, hence the test above.
        len = bfGetBe16(buf) + 2;
        if (len > alloc) len = alloc;
    }
    int r;
    if (st < 0) {
        r = st;
    } else if (len) {
        sno->done = len;
        r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, len, st, 60);
        if (r >= 0) r = st;
    } else {
        vcmSendStatus(sno, st);
        r = st;
    }
    amemfree(buf);
    return r;
}

// A MODE data buffer of I/O memory; NULL after HARDWARE ERROR 80h/20h went
// to the host.
UINT8* modeBuffer(SNO* sno, int size) {
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, size, AMEM_IO));
    if (buf == nullptr) vcmHwError(sno, 0x80, 0x20, 0);
    return buf;
}

// The tape context takes what a current-values MODE SENSE answer or a
// MODE SELECT list says (header of hdr bytes, then the block descriptor).
void ctxFromModeData(TDEV* t, TapeCtx* ctx, const UINT8* d, int len, int hdr, bool tenByte, bool select) {
    // The ten-byte header has a two-byte data length, which moves the medium type and
    // device-specific bytes up by one and puts the descriptor length in bytes 6-7 instead of byte
    // 3.
    int bdl = tenByte ? bfGetBe16(d + 6) : d[3];
    if (bdl == 8 && len < hdr + 8) bdl = 0;  // the descriptor did not come whole
    UINT8 medium = d[1 + (tenByte ? 1 : 0)];
    UINT8 dev = d[2 + (tenByte ? 1 : 0)];
    if (bdl == 8) {
        // The block length is the last three bytes of the eight-byte descriptor, at offset 5. The
        // TDEV takes it even when no context could be allocated, since fixed-block transfers are
        // sized by it.
        UINT32 bl = be24(d + hdr + 5);
        t->blockSize = bl;
        if (ctx) ctx->blockLength = bl;
    }
    if (!ctx) return;
    ctx->mediumType = medium;
    // The device-specific byte holds the buffered mode in bits 4-6 and the speed in bits 0-3: 10h
    // gives mode 1, speed 0. Bit 7, write protect, is masked off.
    ctx->bufferedMode = (UINT8)((dev >> 4) & 0x07);
    ctx->speed = (UINT8)(dev & 0x0F);
    if (bdl == 8) {
        UINT8 density = d[hdr];
        // In a MODE SELECT, density 7Fh means "no change", so the stored code must survive it.
        if (!select || density != 0x7F) ctx->density = density;
    }
    ctx->valid = 1;
}

int modeSense(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT8* c = sno->cdb;
    bool ten = c[0] == 0x5A;
    int page = c[2] & 0x3F, pc = c[2] & 0xC0;
    if (page == 0x0E) return bnxccModeSense(sno);
    // The host's allocation length is taken before the CDB is overwritten with the handler's own.
    // The drive is asked for 2048 or 254 bytes so that the rewrite sees whole pages, and the
    // answer is cut to the host's length at the end.
    int alloc = ten ? bfGetBe16(c + 7) : c[4];
    if (ten) {
        bfPutBe16(c + 7, 2048);
    } else {
        c[4] = 254;
    }
    int ask = ten ? 2048 : 254;
    sno->xferLen = alloc;
    // The drive's whole answer and the room its rewrite may take, whatever
    // the host's own buffer holds.
    UINT8* buf = modeBuffer(sno, (alloc > ask ? alloc : ask) + 2048 + SCSICOMM_MODE_ROOM);
    if (buf == nullptr) return kCheck;
    int st, got;
    if ((t->t_info & TAPE_INFO_ALL_PAGES_MS) && page == 0x3F) {
        st = korTapeMS(sno, buf, alloc, c[1] & 0x08, pc, ten ? 10 : 6);
        // korTapeMS sets the residual as a real transfer would, so this subtraction gives the
        // number of bytes it assembled, or 0 after a failure.
        got = alloc - sno->xact.residual;
    } else {
        UINT8 saved = c[2];
        // The drive is asked for page 10h in place of 18h, keeping the page control bits: 58h
        // becomes 50h. The byte is put back after the step because the rewrite below works from
        // the page the host named.
        if (page == 0x18) c[2] = (UINT8)(pc | 0x10);
        st = step(sno, ten ? 10 : 6, kDriveIn, buf, ask, 600);
        c[2] = saved;
        got = ask - sno->xact.residual;
    }
    int send = 0;
    if (st == kGood && alloc) {
        send = scsicommProcessModeSense(itl, buf, c, got);
        // Only current values (page control 0) describe the drive's real state. Changeable,
        // default or saved values would corrupt the stored settings and the block size.
        if (pc == 0 && got >= (ten ? 8 : 4))
            ctxFromModeData(t, scsintTapeGetTsp(itl), buf, got, ten ? 8 : 4, ten, false);
    }
    if (send > alloc) send = alloc;
    int r;
    if (st < 0) {
        r = st;
    } else if (send > 0) {
        sno->done = send;
        r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, send, st, 120);
        if (r >= 0) r = st;
    } else {
        vcmSendStatus(sno, st);
        r = st;
    }
    amemfree(buf);
    return r;
}

// The list is fetched from the host before the drive sees the command, because the rewrite may
// change its pages and length.
int modeSelect(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT8* c = sno->cdb;
    bool ten = c[0] == 0x55;
    int len = ten ? bfGetBe16(c + 7) : c[4];
    sno->xferLen = len;
    UINT8* buf = modeBuffer(sno, len + 2048);
    if (buf == nullptr) return kCheck;
    int r;
    if (len > 0) {
        r = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, kGood, ten ? 60 : 180);
        if (r != 0) {
            // Parameters that did not all arrive never reach the drive; the
            // host still gets the status of its command.
            amemfree(buf);
            return r == -1 ? -1 : (vcmSendStatus(sno, r) == -1 ? -1 : r);
        }
        // The host's header and block descriptor, as sent: the drive may
        // still refuse them, so they are learned only after its GOOD.
        int hdr = ten ? 8 : 4;
        // Sixteen bytes hold the larger case, an eight-byte header plus an eight-byte descriptor.
        // The copy is taken now because the rewrite works in buf itself.
        UINT8 sent[16] = {};
        int sentLen = len < (int)sizeof sent ? len : (int)sizeof sent;
        memcpy(sent, buf, (size_t)sentLen);
        if (c[2] < 0x40) {
            len = scsicommProcessModeSelect(itl, buf, c, len);
            if (ten) {
                // The CDB must state the length after the rewrite, since that is how many bytes
                // the drive will be sent.
                bfPutBe16(c + 7, (UINT16)len);
            } else {
                c[4] = (UINT8)len;
            }
        }
        r = vcmCmdEntry(sno, c, ten ? 10 : 6, XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET | XACT_SEND_STATUS_TO_HOST,
                        buf, len, kGood, 600);
        if (r == kGood && sentLen >= hdr) ctxFromModeData(t, scsintTapeGetTsp(itl), sent, sentLen, hdr, ten, true);
    } else {
        r = step(sno, ten ? 10 : 6, kToDrive, nullptr, 0, 600);
    }
    amemfree(buf);
    return r;
}

// A new holder gets its earlier drive settings back once the reservation has succeeded. A failure
// to restore them does not change the status returned.
int reserve(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    int st = scsicommParse(sno);
    if (st != kGood) return st;
    // RESERVE(10) can reserve on behalf of another nexus. Its settings may then have changed
    // without its doing, so the holder gets a unit attention (sense key 6) with 2Ah/01h, MODE
    // PARAMETERS CHANGED.
    if (scsintTapeRestore(sno) == 0 && sno->cdb[0] == 0x56 && t->ResvITL != t->reservingITL) {
        UINT8 ua[18] = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x2A, 0x01};
        vcmPostUa(t->ResvITL, ua, sizeof ua);
    }
    return st;
}

int release(SNO* sno) {
    if (sno->flags & SNO_FLAG_RESERVED) {
        altIdWhenLetThrough(sno);
    } else {
        // The settings must be read while this host still holds the drive; after the release
        // another host could change them. The result is ignored, so a failed save does not block
        // the release. When another nexus holds the drive nothing is saved, as its settings are
        // not this host's.
        scsintTapePreserve(sno);
    }
    return scsicommParse(sno);
}

// Opcode 2Fh: length CDB bytes 2-4 (blocks when byte 1 bit 0 is set).
int verifyParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    INT64 n = be24(c + 2);
    if (c[1] & 0x01) n = tapeFixedBytes((UINT32)n, sno->itl->tdev->blockSize);
    int r = tapeDdfTest(sno);
    if (r != 0) return r;
    // Only with byte 1 bit 1 set does the host send data to compare, so the length is checked in
    // this case alone.
    if (c[1] & 0x02) {
        if (n < 0 || n > TAPE_MAX_XFER) return tooLong(sno);
        sno->xferLen = (INT32)n;
        return step(sno, 6, kWrite, scsintHostBuf(sno, (int)n), (int)n, 900);
    }
    return step(sno, 6, kToDrive, nullptr, 0, 900);
}

int readPosition(SNO* sno) {
    const UINT8* c = sno->cdb;
    int sa = c[1] & 0x1F;
    // Service actions 0 and 1 return the 20-byte short form and 6 the 32-byte long form, all of
    // fixed size. Other forms take their length from the CDB's allocation length.
    int len = sa <= 1 ? 20 : sa == 6 ? 32 : bfGetBe16(c + 7);
    sno->xferLen = len;
    return checkedStep(sno, 10, kRead, len, 300);
}

int dispatch(SNO* sno) {
    UINT8* c = sno->cdb;
    // Timeouts are in seconds and follow how long the tape may move: 900 for a rewind, 10800 (3
    // hours) for a locate, 12600 (3.5 hours) for a space or an erase. Commands that depend on
    // position or the data path go through checkedStep. Opcodes without a case fall to the common
    // parser.
    switch (c[0]) {
        case 0x00: case 0x12: case 0x1E:
            altIdWhenLetThrough(sno);
            return scsicommParse(sno);
        case 0x01: case 0x1B: return clearEomThenStep(sno, 6, kToDrive, 0, 900);
        case 0x03: {
            altIdWhenLetThrough(sno);
            int key = intLock();
            // The mark is set before the sense is processed, so that the answer given below
            // already counts as stored sense to be repeated.
            sno->itl->flags |= ITL_FLAG_KEEP_SENSE;
            intUnlock(key);
            return scsicommProcessSense(sno);
        }
        case 0x04:
            sno->xferLen = bfGetBe16(c + 3);
            return clearEomThenStep(sno, 6, kWrite, 0, 10800);
        case 0x05: return readBlockLimits(sno);
        case 0x06: case 0xC0:
            sno->xferLen = c[4];
            return step(sno, 6, kWrite, scsintHostBuf(sno, c[4]), c[4], 200);
        case 0x07: return step(sno, 6, kToDrive, nullptr, 0, 600);
        case 0x08: case 0x0F: case 0x14: return readParse(sno);
        case 0x0A: return writeParse(sno);
        case 0x10: return checkedStep(sno, 6, kToDrive, 0, 900);
        case 0x11: return checkedStep(sno, 6, kToDrive, 0, 12600);
        case 0x15: case 0x55: return modeSelect(sno);
        case 0x16: case 0x56: return reserve(sno);
        case 0x17: case 0x57: return release(sno);
        case 0x19: return clearEomThenStep(sno, 6, kToDrive, 0, 12600);
        case 0x1A: case 0x5A: return modeSense(sno);
        case 0x2B: return checkedStep(sno, 10, kToDrive, 0, 10800);
        case 0x2F: return verifyParse(sno);
        case 0x34: return readPosition(sno);
        case 0x44: return reportDensity(sno);
        case 0xA5: case 0xA6: case 0xA7: return step(sno, 12, kToDrive, nullptr, 0, 900);
        case 0xB6:
            sno->xferLen = bfGetBe16(c + 8);
            return step(sno, 12, kWrite, scsintHostBuf(sno, bfGetBe16(c + 8)), bfGetBe16(c + 8), 900);
        case 0xE4:
            sno->xferLen = c[8];
            return step(sno, 10, kRead, scsintHostBuf(sno, c[8]), c[8], 900);
        case 0xE5:
            sno->xferLen = c[8];
            return step(sno, 10, kWrite, scsintHostBuf(sno, c[8]), c[8], 900);
        case 0xE9: case 0xEA: case 0xEB: return step(sno, 10, kToDrive, nullptr, 0, 900);
        default: return scsicommParse(sno);
    }
}

// Page p's bytes in a MODE SENSE answer (header hdr bytes, block
// descriptor length at bdlAt).
const UINT8* pageIn(const UINT8* d, int size, bool ten, int* len) {
    int hdr = ten ? 8 : 4;
    int bdl = ten ? bfGetBe16(d + 6) : d[3];
    // The extra 2 covers the page's code and length bytes, which are read next. With a six-byte
    // header and an eight-byte descriptor the page starts at offset 12; a page length of 0Eh then
    // gives 16 bytes. That length is not checked here, so the caller must clip it.
    if (hdr + bdl + 2 > size) {  // block descriptors past the answer: no page
        *len = 0;
        return d;
    }
    const UINT8* pg = d + hdr + bdl;
    *len = pg[1] + 2;
    return pg;
}

// A drive-only step of the tape context: the 6-byte CDB with its 12-byte
// list (in I/O memory for the step), 480 s. The drive's status, or -1
// with ENOMEM.
int contextStep(SNO* sno, const UINT8* cdb6, UINT32 flags, UINT8* list) {
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 12, AMEM_IO));
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 6, AMEM_IO));
    int st = -1;
    if (buf && cdb) {
        memcpy(cdb, cdb6, 6);
        memcpy(buf, list, 12);
        st = vcmCmdEntry(sno, cdb, 6, flags, buf, 12, kGood, 480);
        // An unreachable drive becomes FFh, which keeps -1 for lack of memory. Callers then see a
        // status other than GOOD and report EIO.
        if (st < 0) st = 0xFF;  // the drive could not be reached
        memcpy(list, buf, 12);
    } else {
        errno = ENOMEM;
    }
    amemfree(buf);
    amemfree(cdb);
    return st;
}

}  // namespace

extern "C" {

int scsintSequentialSetup(TDEV* t) {
    const UINT8* vendor = t->inquiry + 8;
    const UINT8* product = t->inquiry + 16;
    // The precision in %8.8s and %16.16s stops printf at the field's end, as INQUIRY text has no
    // terminator.
    if (scsintTapeDebug > 0) printf("TAPE: %8.8s %16.16s\n", vendor, product);
    const TapeVendorRow* v = tape_svl;
    while (v->pattern && !matches(v->pattern, vendor)) v++;
    if (scsintTapeDebug > 0) {
        if (v->pattern) {
            printf("Vendor %s\n", v->pattern);
        } else {
            printf("Tape: Vendor Unknown %8.8s\n", vendor);
        }
    }
    const TapeProductRow* p = v->products;
    while (p->pattern && !matches(p->pattern, product)) p++;
    // The whole flag word is replaced, so run-time marks such as end of medium or a due data-path
    // check vanish when setup runs again. It must precede the transport test and the product's
    // setup, which build on it.
    t->t_info = p->flags;
    t->ops.parse = scsintTapeParse;
    if (t->CtrlType == TDEV_CTRL_SCSI) {
        t->ops.fastParse = scsintTapeFastParse;
    } else {
        t->ops.fastParse = nullptr;
        // Without the SCSI transport there is no fast parse, and dropping ACCEL also keeps
        // readParse and writeParse away from the accelerated routines.
        flagsChange(t, 0, TAPE_INFO_ACCEL);
    }
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = notSupported;
    t->ops.devShow = scsintTapeShow;
    if (p->setup) {
        // The operation is replaced by the product's own setup, so the rerun after a unit
        // attention does not repeat the table search or reset the flags.
        t->ops.setup = PF_FUNC(p->setup);
        p->setup(t);
    } else {
        t->ops.setup = PF_FUNC(nullfunc);
    }
    return 0;
}

int scsintTapeParse(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT8 op = sno->cdb[0];
    if (scsintTapeDebug > 1) vcmCdbShow(sno);
    cleLog(sno, CLE_CDB);
    // The drive failed a write already reported as GOOD, so the error lands on the next command.
    // That command is answered with CHECK CONDITION and not run, unless it is REQUEST SENSE, which
    // goes on to fetch the sense. Both flags change under one lock, so the mark is used up as the
    // sense becomes valid.
    if (itl->flags & ITL_FLAG_TAPE_DEFERRED) {
        int key = intLock();
        itl->flags = (itl->flags & ~ITL_FLAG_TAPE_DEFERRED) | ITL_FLAG_SENSE_VALID;
        intUnlock(key);
        if (op != 0x03) {
            vcmSendStatus(sno, kCheck);
            cleLog(sno, CLE_SENSE);
            return kCheck;
        }
    }
    // These opcodes lie in a vendor-specific group, whose CDB length cannot be derived from the
    // opcode, so the check is told 10 bytes.
    bool vendor = op == 0xE4 || op == 0xE5 || (op >= 0xE9 && op <= 0xEB);
    if ((vendor ? vcmCdbCheckVU(sno, 10) : vcmCdbCheck(sno)) != 0) {
        vcmSendStatus(sno, kCheck);
        cleLog(sno, CLE_SENSE);
        return kCheck;
    }
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) {
        // A unit attention can mean a reset or a changed medium, so the product's setup runs again
        // and the end-of-medium mark is dropped. The host's command is not run; the status in ua
        // is its answer.
        if (t->ops.setup) t->ops.setup((int)(intptr_t)t);
        flagsChange(t, 0, TAPE_INFO_EOM);
        vcmSendStatus(sno, ua);
        cleLog(sno, CLE_SENSE);
        return ua;
    }
    int r = dispatch(sno);
    if (r != 0 && scsintTapeDebug > 1) printf("sct: %d\n", r);
    if (!(sno->flags & SNO_FLAG_NO_IDEV_DONE)) cleLog(sno, CLE_STATUS);
    return r;
}

int scsintTapeShow(TDEV* t) {
    if (!t) {
        errno = EINVAL;
        return -1;
    }
    printf("Tape: Blk Size %d , flags %xh", (int)t->blockSize, (unsigned)t->t_info);
    return 0;
}

TapeCtx* scsintTapeGetTsp(ITL* itl) {
    // The context is created on first use and stays with the ITL. Zeroed memory leaves valid at 0,
    // so a new context is never mistaken for saved settings.
    if (itl->tapeCtx == nullptr) {
        itl->tapeCtx = amemcalloc(1, (int)sizeof(TapeCtx), AMEM_IO);
        if (itl->tapeCtx == nullptr) errno = ENOMEM;
    }
    return static_cast<TapeCtx*>(itl->tapeCtx);
}

int scsintTapePreserve(SNO* sno) {
    TapeCtx* ctx = scsintTapeGetTsp(sno->itl);
    if (ctx == nullptr) return -1;
    // Marking the context invalid first means a failed read leaves no stale settings that a later
    // restore would write to the drive.
    ctx->valid = 0;
    // Twelve bytes are the four-byte header plus one block descriptor. All pages are requested,
    // but the allocation length cuts them off.
    static const UINT8 ms[6] = {0x1A, 0x00, 0x3F, 0x00, 0x0C, 0x00};
    UINT8 list[12] = {};
    int st = contextStep(sno, ms, kDriveIn, list);
    if (st < 0) return -1;
    if (st != kGood) {
        if (scsintTapeDebug) printf("MODE SENSE failed in Tape Preserve. Status %02xh\n", st & 0xFF);
        errno = EIO;
        return -1;
    }
    ctx->mediumType = list[1];
    ctx->bufferedMode = (UINT8)((list[2] >> 4) & 0x07);
    ctx->speed = (UINT8)(list[2] & 0x0F);
    ctx->density = list[4];
    ctx->blockLength = be24(list + 9);
    ctx->valid = 1;
    if (scsintTapeDebug)
        printf("Stored: Medium %02xh Mode %d Speed %d Density %02xh Block Size %d\n", ctx->mediumType,
               ctx->bufferedMode, ctx->speed, ctx->density, (int)ctx->blockLength);
    return 0;
}

int scsintTapeRestore(SNO* sno) {
    TapeCtx* ctx = scsintTapeGetTsp(sno->itl);
    if (ctx == nullptr) return -1;
    // With nothing saved there is nothing to write back, so the drive's present settings become
    // the stored ones.
    if (!ctx->valid) return scsintTapePreserve(sno);
    static const UINT8 sel[6] = {0x15, 0x10, 0x00, 0x00, 0x0C, 0x00};
    // The list mirrors the saved header and descriptor: buffered mode 1 with speed 0 gives 10h,
    // and 8 is the descriptor length. The medium type is left 0 and not taken from the context.
    UINT8 list[12] = {0, 0, (UINT8)(ctx->bufferedMode << 4 | ctx->speed), 8, ctx->density};
    putBe24(list + 9, ctx->blockLength);
    int st = contextStep(sno, sel, kDriveOut, list);
    if (st < 0) return -1;
    if (st != kGood) {
        if (scsintTapeDebug) printf("MODE SELECT failed in Tape Restore. Status %02xh\n", st & 0xFF);
        errno = EIO;
        return -1;
    }
    sno->itl->tdev->blockSize = ctx->blockLength;  // the drive now has the length just written
    return 0;
}

int tapeDdfTest(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    if (!(t->t_info & TAPE_INFO_DDF_DUE)) return 0;
    // The mark is cleared before the check runs, so each request leads to a single check and a
    // failure stops only the command that met it.
    flagsChange(t, 0, TAPE_INFO_DDF_DUE);
    int r = ddfc(1);
    if (r == 0) return 0;
    vcmHwError(sno, 0x41, 0x00, 0);
    return r;
}

int korTapeMS(SNO* sno, UINT8* buf, int allocLen, int dbd, int pageControl, int cdbLen) {
    // The caller's buffer must hold at least allocLen bytes, since all of them are filled before
    // any page is copied.
    memset(buf, 0x55, (size_t)allocLen);
    UINT8* work = static_cast<UINT8*>(amemalloc(2048, AMEM_IO));
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 10, AMEM_IO));
    if (work == nullptr || cdb == nullptr) {
        amemfree(work);
        amemfree(cdb);
        vcmHwError(sno, 0x80, 0x20, 0);
        return kCheck;
    }
    TDEV* t = sno->itl->tdev;
    const UINT8* list = korTape7Q26PageList;
    size_t count = sizeof korTape7Q26PageList;
    // The four characters cover both 07Q41 rows. Other products flagged for this path, the
    // vendor's closing row included, get the list without pages 1Dh and 1Fh.
    if (strncmp(reinterpret_cast<const char*>(t->inquiry + 16), "07Q4", 4) == 0) {
        list = korTape7Q41PageList;
        count = sizeof korTape7Q41PageList;
    }
    bool ten = cdbLen == 10;
    int have = 0, st = kGood;
    bool failed = false;
    for (size_t k = 0; k < count && have < allocLen; k++) {
        memset(cdb, 0, 10);
        cdb[0] = ten ? 0x5A : 0x1A;
        cdb[1] = (UINT8)(dbd ? 0x08 : 0);
        cdb[2] = (UINT8)(pageControl | list[k]);
        if (ten) {
            cdb[7] = 0x08;
        } else {
            cdb[4] = 254;
        }
        int ask = ten ? 2048 : 254;
        st = vcmCmdEntry(sno, cdb, cdbLen, kDriveIn, work, ask, kGood, 120);
        if (st != kGood) {
            ITL* itl = sno->itl;
            // ILLEGAL REQUEST with 24h means the drive does not have this page, so it is left out
            // and the status returns to GOOD. Any other error ends the whole answer.
            if (st == kCheck && (itl->sense[2] & 0x0F) == 5 && itl->sense[12] == 0x24) {
                st = kGood;
                continue;
            }
            failed = true;
            break;
        }
        const UINT8* from;
        int n;
        // For page 01h the entire answer is taken, header and descriptor included; later pages add
        // only their own bytes. The length field does not count itself: 23 in the six-byte form
        // means 24 bytes, such as 4 of header, 8 of descriptor and 12 of page.
        if (list[k] == 0x01) {
            from = work;
            n = ten ? bfGetBe16(work) + 2 : work[0] + 1;
        } else {
            from = pageIn(work, ask, ten, &n);
        }
        // Never more than the drive's answer holds after the page's start,
        // whatever the page says its length is.
        int avail = ask - (int)(from - work);
        if (n > avail) n = avail;
        if (n < 0) n = 0;
        if (n > allocLen - have) n = allocLen - have;
        memcpy(buf + have, from, (size_t)n);
        have += n;
    }
    if (ten) {
        // The copied header still holds page 01h's length, so it is rewritten for the joined
        // pages. Forty bytes in all give 38 here, or 39 in the six-byte form, whose length field
        // is one byte.
        bfPutBe16(buf, (UINT16)(have - 2));
    } else {
        buf[0] = (UINT8)(have - 1);
    }
    // The last drive step left its own residual here, so it is replaced with one measured against
    // the host's allocation length, which modeSense relies on.
    sno->xact.residual = failed ? allocLen : allocLen - have;
    amemfree(work);
    amemfree(cdb);
    return st;
}

int kor7QXXSetup(TDEV* t) {
    t->ops.getSn = kor7QXXgetSn;
    return 0;
}

int stkSetup(TDEV*) { return 0; }

int kor7QXXgetSn(TDEV* t, char* out, int max) {
    UINT8* inq = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (inq == nullptr) return 0;
    int n = 0;
    // The 16-byte result has the form of vital product data page 80h: a four-byte header with
    // length 12, then the 12 serial characters from bytes 38-49 of the standard INQUIRY data. A
    // failed INQUIRY or too small a buffer returns 0.
    if (sendInq(t, inq, 60, 0, 0) == 0 && max >= 16) {
        UINT8 page[16] = {inq[0], 0x80, 0, 12};
        memcpy(page + 4, inq + 38, 12);
        memcpy(out, page, sizeof page);
        n = 16;
    }
    amemfree(inq);
    return n;
}

int kortapeSetEW(TDEV* t) {
    if (t == nullptr || t->DeviceType != TDEV_TYPE_SEQUENTIAL) return 0;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 6, AMEM_IO));
    if (buf == nullptr || cdb == nullptr) {
        amemfree(buf);
        amemfree(cdb);
        return -1;
    }
    bool done = false, noNexus = false;
    // Two attempts are made because the first command may only collect a pending condition such as
    // a unit attention. A missing nexus ends the loop at once, as trying again would not help.
    for (int attempt = 0; attempt < 2 && !done; attempt++) {
        const UINT8 ms[6] = {0x1A, 0x08, 0x25, 0x00, 0xC8, 0x00};
        memcpy(cdb, ms, sizeof ms);
        memset(buf, 0, 200);
        int resid = 0;
        int st = sendScsiCdb(t, cdb, buf, 200, &resid);
        if (st == -1) {  // no internal nexus or SNO
            noNexus = true;
            break;
        }
        if (st != 0) continue;
        int len = buf[0] + 1;
        buf[0] = 0;  // mode data length and medium type are reserved in a MODE SELECT
        buf[1] = 0;
        // DBD was set in the MODE SENSE, so the page starts right after the four-byte header.
        // Writing the bare page code clears the PS bit, which is reserved in a MODE SELECT.
        buf[4] = 0x25;
        // Bytes 10-11 form a big-endian value. A nonzero high byte means at least 256, so it
        // passes without looking at the low byte; otherwise a value below 20 is raised to 20.
        if (buf[10] != 0 || buf[11] >= 20) {
            done = true;  // early warning already set far enough
            break;
        }
        buf[11] = 20;
        const UINT8 sel[6] = {0x15, 0x10, 0x00, 0x00, (UINT8)len, 0x00};
        memcpy(cdb, sel, sizeof sel);
        done = sendScsiCdb(t, cdb, buf, len, &resid) == 0;
    }
    if (!done && !noNexus) logMsg("Failed LEOP Set\n");
    amemfree(buf);
    amemfree(cdb);
    // -1 reports only missing memory or a missing nexus. A drive that refused both attempts is
    // logged and still gives 0.
    return noNexus ? -1 : 0;
}

int tapeEOT(int devId, int on) {
    // The index is range-checked before the table is touched, and an entry counts only when it is
    // linked and in use.
    MapDevice* e = devId >= 0 && devId < MAP_MAX_DEVS ? mapDevTable[devId].linked : nullptr;
    TDEV* t = e && e->inUse ? static_cast<TDEV*>(e->handle) : nullptr;
    if (t == nullptr) {
        printf("No device\n");
        return -1;
    }
    if (t->DeviceType != TDEV_TYPE_SEQUENTIAL) {
        printf("Type %02xh is not a tape drive\n", (unsigned)t->DeviceType);
        return -1;
    }
    if (on) {
        flagsChange(t, TAPE_INFO_EOM, 0);
    } else {
        flagsChange(t, 0, TAPE_INFO_EOM);
    }
    return (int)t->t_info;
}

}  // extern "C"

// Names are padded to the full eight-byte vendor field, so the whole field must match. The compare
// is case-sensitive, hence the two Quantum rows sharing one table. The NULL row must stay last,
// since it accepts every vendor.
const TapeVendorRow tape_svl[] = {
    {"KOR     ", kor_tapes},    {"QUANTUM ", quantum_tapes}, {"Quantum ", quantum_tapes},
    {"ARCHIVE ", archive_tapes}, {"SEAGATE ", seagate_tapes}, {"SONY    ", sony_tapes},
    {"STK     ", stk_tapes},    {"HP      ", hp_tapes},      {nullptr, generic_tapes},
};
