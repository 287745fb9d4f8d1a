// The disk parse: what each host command that missed the fast path sends
// to the disk, in how many pieces and with which time-out, and what the
// router answers itself; the pass-through parse of the array disks; FORMAT
// UNIT and REASSIGN BLOCKS with their parameter lists.
#include "scsi/scsintDisk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/cdblog.h"
#include "scsi/scsicomm.h"
#include "scsi/scsint.h"
#include "xcopy/dmv.h"

// Takes a command from its first checks to the status the host sees. After the CDB check and the
// unit attention check, an opcode switch picks a helper. The helper either moves data and status
// in one step, or separates the host side from the disk side where the router must read a length,
// gather a list or cut a transfer into pieces. The SNO is the shared state: xferLen is the
// expected length, done the count moved, and buffer the memory in use, which is put back after a
// temporary swap. A return of -1 means that a step itself failed, while other values are SCSI
// statuses or 0.
int scsintDiskDebug = 0;

namespace {

// The three pass masks include the status phase, so the disk's status reaches the host within the
// step and the caller must not send another.
constexpr UINT32 kReadPass = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET |
                             XACT_GET_DATA_FROM_TARGET;  // 36h
constexpr UINT32 kWritePass = XACT_GET_DATA_FROM_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET |
                              XACT_SEND_DATA_TO_TARGET;  // 55h
constexpr UINT32 kNoDataPass = XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET;  // 14h
// The device-only masks leave the host out. Whoever uses them still owes the host its data or
// status afterwards.
constexpr UINT32 kDeviceIn = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;   // 30h
constexpr UINT32 kDeviceOut = XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET;   // 50h
constexpr UINT32 kDataStatus = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;   // 06h
constexpr UINT32 kOutStatus = XACT_SEND_STATUS_TO_HOST | kDeviceOut;                // 54h
constexpr int kCheck = 2;

// ASCQs of ABORTED COMMAND 80h when no large buffer could be had.
constexpr int kNoBufRead = 0x91, kNoBufWrite = 0x90, kNoBufSelect = 0x92;

// VERIFY (2Fh) is not in this list although it can carry data, so it is logged like the control
// commands.
bool isReadWrite(UINT8 op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0xA8: case 0xAA: case 0xAE: return true;
        default: return false;
    }
}

// Sends the CHECK CONDITION itself, so a caller just returns the result. The ASCQ tells which kind
// of command ran short of memory.
int noBuffer(SNO* sno, int ascq) {
    vcmLoadSense(sno, 0x0B, 0, 0, 0x80, ascq, 0, 0);
    vcmSendStatus(sno, kCheck);
    return kCheck;
}

// The SNO's buffer when it holds len bytes (a host side's small buffer may
// not), else a large buffer taken for the command.
struct Lease {
    // Stays null when the SNO's own buffer was good enough, which turns giveBack into a no-op.
    void* own = nullptr;
    void* saved = nullptr;
    // The pool is given the same length on free as on allocation, so it is kept here.
    int len = 0;
};

// For len <= 0 this hands back sno->buffer as it is, possibly null, which is why callers treat
// null as a failure only when len > 0. When the pool gives nothing, sno->buffer is unchanged and
// there is nothing to give back.
void* bufferFor(SNO* sno, int len, Lease* l) {
    l->saved = sno->buffer;
    if (len <= 0 || scsintHolds(sno->buffer, len)) return sno->buffer;
    l->own = lbufPoolGetTimeout(len, 20);
    l->len = len;
    if (l->own != nullptr) sno->buffer = l->own;
    return l->own;
}

// Must run after the last step that uses the buffer. Clearing own makes a second call harmless.
void giveBack(SNO* sno, Lease* l) {
    if (l->own == nullptr) return;
    lbufPoolFree(l->own, l->len);
    l->own = nullptr;
    sno->buffer = l->saved;
}

// The status alone to the host, the residual from the moved count.
int statusStep(SNO* sno, int status, int timeout) {
    return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, timeout);
}

// Length field of a READ or WRITE CDB, for the sense-key specific pointer.
int lengthField(int cdbLen) { return cdbLen == 6 ? 4 : cdbLen == 10 ? 7 : 6; }

// A transfer that fits one piece goes out with the host's own CDB, and a longer one is handed to
// scsintDiskRWBreak.
int readWrite(SNO* sno, UINT32 blocks, int cdbLen, bool write) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    // The product needs 64 bits: 8388608 blocks of 512 bytes are exactly 2^32 and would become 0
    // in 32 bits. With no block size known yet, the length the host announced is used instead.
    UINT64 len = t->blockSize != 0 ? (UINT64)blocks * t->blockSize : (UINT64)(UINT32)sno->hostLen;
    if (len > DISK_MAX_PIECE) return scsintDiskRWBreak(sno, itl, t);
    sno->xferLen = (INT32)len;
    Lease own;
    void* buf = bufferFor(sno, (int)len, &own);
    if (buf == nullptr && len > 0) return noBuffer(sno, write ? kNoBufWrite : kNoBufRead);
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, write ? kWritePass : kReadPass, buf, (int)len, 0, 1200);
    giveBack(sno, &own);
    // The pass has already given the host the disk's status, so a CHECK CONDITION also comes back
    // as 0 here and only -1 is told apart.
    return r == -1 ? -1 : 0;
}

// A pass-through of len bytes in the SNO's buffer or one the step takes.
int passThrough(SNO* sno, int cdbLen, UINT32 flags, int len, int timeout) {
    sno->xferLen = len;
    void* buf = len > 0 ? scsintHostBuf(sno, len) : nullptr;  // else the step takes memory
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, flags, buf, len, 0, timeout);
    return r == -1 ? -1 : 0;
}

int verify(SNO* sno) {
    const UINT8* c = sno->cdb;
    // With the byte check bit clear the disk verifies its medium alone and no data comes from the
    // host.
    if (!(c[1] & 0x02)) return passThrough(sno, 10, kNoDataPass, 0, 1200);
    TDEV* t = sno->itl->tdev;
    UINT32 blocks = bfGetBe16(c + 7);
    UINT64 len = t->blockSize != 0 ? (UINT64)blocks * t->blockSize : (UINT64)(UINT32)sno->hostLen;
    sno->xferLen = (INT32)len;
    Lease own;
    // VERIFY is not cut into pieces. A length above DISK_MAX_PIECE leaves buf null and ends in the
    // no-buffer answer below.
    void* buf = len <= DISK_MAX_PIECE ? bufferFor(sno, (int)len, &own) : nullptr;
    if (buf == nullptr && len > 0) return noBuffer(sno, kNoBufWrite);
    int r = vcmCmdEntry(sno, sno->cdb, 10, kWritePass, buf, (int)len, 0, 1200);
    giveBack(sno, &own);
    return r == -1 ? -1 : 0;
}

// Works in two steps, first the list from the host, then CDB and list to the disk, so that the
// disk sees the command only once the parameters are complete.
int modeSelect(SNO* sno, int cdbLen) {
    const UINT8* c = sno->cdb;
    int len = cdbLen == 6 ? c[4] : bfGetBe16(c + 7);
    sno->xferLen = len;
    // An empty list is answered with GOOD by the router, and the disk is not asked.
    if (len == 0) return statusStep(sno, 0, 30) == -1 ? -1 : 0;
    Lease own;
    void* buf = bufferFor(sno, len, &own);
    if (buf == nullptr) return noBuffer(sno, kNoBufSelect);
    int r = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, 30);
    if (r == 0) {
        r = vcmCmdEntry(sno, sno->cdb, cdbLen, kOutStatus, buf, len, 0, 120);
    } else if (r != -1) {
        // Parameters that did not all arrive never reach the disk.
        r = statusStep(sno, r, 30) == -1 ? -1 : r;
    }
    giveBack(sno, &own);
    return r;
}

// The copy manager's page 0Eh is the router's own: answered here, after a
// mode parameter header without block descriptors.
int copyManagerPage(SNO* sno, int cdbLen, int len) {
    const UINT8* c = sno->cdb;
    // Room for the longer of the two headers, 8 bytes, and a page of 68.
    UINT8 data[8 + 68];
    memset(data, 0, sizeof data);
    int hdr = cdbLen == 6 ? 4 : 8;
    int total = hdr + sniaCopyModeSense(data + hdr, c[2] >> 6);
    // The mode data length does not count its own field, one byte in the short header and two in
    // the long one. A 68-byte page gives 72 - 1 = 71 or 76 - 2 = 74.
    if (cdbLen == 6) data[0] = (UINT8)(total - 1);
    else bfPutBe16(data, (UINT16)(total - 2));
    // The reply is cut to the allocation length, but the header still states the full length, so
    // the host can see that there was more.
    int n = total < len ? total : len;
    sno->done = n;
    if (n <= 0) return statusStep(sno, 0, 20) == -1 ? -1 : 0;
    return vcmCmdEntry(sno, nullptr, 0, kDataStatus, data, n, 0, 20) == -1 ? -1 : 0;
}

// The disk's answer is first collected in the buffer, because the count for the host depends on
// the length in the mode header.
int modeSense(SNO* sno, int cdbLen) {
    const UINT8* c = sno->cdb;
    int len = cdbLen == 6 ? c[4] : bfGetBe16(c + 7);
    sno->xferLen = len;
    if ((c[2] & 0x3F) == 0x0E && c[3] == 0) return copyManagerPage(sno, cdbLen, len);
    Lease own;
    void* buf = len > 0 ? bufferFor(sno, len, &own) : nullptr;
    if (buf == nullptr && len > 0) return noBuffer(sno, kNoBufWrite);
    // Cleared first, so that the count read after the step belongs to this command.
    sno->done = 0;
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, len > 0 ? kDeviceIn : XACT_SEND_CDB_TO_TARGET, buf, len, 0, 120);
    if (r == -1) {
        giveBack(sno, &own);
        return -1;
    }
    // Saved now because done is overwritten below with the count meant for the host.
    int moved = sno->done;
    int answered = 0;
    if (len > 0 && r == 0) {
        const UINT8* b = static_cast<const UINT8*>(buf);
        // Adds the length field's own size: a first byte of 23 means 24 bytes in the short form.
        // After a bad status answered stays 0 and the host gets the status alone.
        answered = cdbLen == 6 ? b[0] + 1 : bfGetBe16(b) + 2;
    }
    int s;
    if (answered > 0) {
        // The smallest of three counts wins. With 255 allowed, 24 announced and 12 moved, 12 bytes
        // go to the host.
        int n = answered < len ? answered : len;
        if (n > moved) n = moved;  // never more than the disk gave
        sno->done = n;
        s = vcmCmdEntry(sno, nullptr, 0, kDataStatus, buf, n, r, 20);
    } else {
        sno->done = 0;
        s = statusStep(sno, r, 20);
    }
    giveBack(sno, &own);
    return s == -1 ? -1 : r;
}

// Besides answering the host, this refreshes the TDEV's geometry, from which later reads, writes
// and verifies compute their byte counts.
int readCapacity(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    UINT8* area = static_cast<UINT8*>(amemcalloc(1, 1024, AMEM_IO));
    if (area == nullptr) {
        vcmHwError(sno, 0x80, 0x20, 0);
        return kCheck;
    }
    sno->xferLen = 8;
    int r = vcmCmdEntry(sno, sno->cdb, 10, kDeviceIn, area, 8, 0, 10);
    int s;
    if (r == 0) {
        // READ CAPACITY reports the address of the last block, so a disk of 1000 blocks stores 999
        // here. The fields change only after GOOD, so a failed command keeps the earlier values.
        t->blocks = bfGetBe32(area);
        t->blockSize = bfGetBe32(area + 4);
        sno->done = 8;
        s = vcmCmdEntry(sno, nullptr, 0, kDataStatus, area, 8, 0, 10);
    } else if (r == -1) {
        s = -1;
    } else {
        sno->done = 0;
        s = statusStep(sno, r, 10);
    }
    amemfree(area);
    return s == -1 ? -1 : r;
}

int defectData(SNO* sno) {
    const UINT8* c = sno->cdb;
    int len = bfGetBe16(c + 7);
    sno->xferLen = len;
    void* own = nullptr;
    void* buf = scsintHostBuf(sno, len);
    // Falls back to zeroed memory that belongs to this function. It is not entered in sno->buffer
    // and is freed at the end.
    if (buf == nullptr && len > 0) {
        buf = own = amemcalloc(1, len, AMEM_IO);
        if (own == nullptr) {
            vcmHwError(sno, 0x80, 0x20, 0);
            return kCheck;
        }
    }
    sno->done = 0;
    int r = vcmCmdEntry(sno, sno->cdb, 10, kDeviceIn, buf, len, 0, 120);
    int s = -1;
    if (r != -1) {
        int n = 0;
        // The list length sits in bytes 2 and 3 of a 4-byte header, so a shorter allocation cannot
        // be evaluated and ends with the status alone.
        if (r == 0 && len >= 4) {
            // A list of 16 bytes makes 20 with its header. That is then limited to the allocation
            // length and to what the disk delivered.
            n = bfGetBe16(static_cast<const UINT8*>(buf) + 2) + 4;
            if (n > len) n = len;
            if (n > sno->done) n = sno->done;
        }
        sno->done = n;
        s = n > 0 ? vcmCmdEntry(sno, nullptr, 0, kDataStatus, buf, n, r, 120) : statusStep(sno, r, 120);
    }
    if (own != nullptr) amemfree(own);
    return s == -1 ? -1 : r;
}

int illegalOpcode(SNO* sno) {
    // Sense-key specific: the operation code, CDB byte 0.
    const UINT8* c = sno->cdb;
    vcmLoadSense(sno, 0x05, bfGetBe32(c), bfGetBe32(c + 4), 0x20, 0x00, 0, 0xC00000u);
    vcmSendStatus(sno, kCheck);
    return kCheck;
}

// Each branch sends the host its answer itself, so the caller has only to log and return.
int dispatch(SNO* sno) {
    const UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    switch (c[0]) {
        case 0x01: return passThrough(sno, 6, kNoDataPass, 0, 180);
        case 0x04: return scsintdFormat(sno);
        case 0x07: return scsintdReassign(sno);
        // In a 6-byte CDB a block count of 0 means 256. The 10- and 12-byte forms have no such
        // rule, and there 0 moves nothing.
        case 0x08: return readWrite(sno, c[4] == 0 ? 256 : c[4], 6, false);
        case 0x0A: return readWrite(sno, c[4] == 0 ? 256 : c[4], 6, true);
        case 0x15: return modeSelect(sno, 6);
        case 0x55: return modeSelect(sno, 10);
        case 0x1A: return modeSense(sno, 6);
        case 0x5A: return modeSense(sno, 10);
        case 0x25: return readCapacity(sno);
        case 0x28: return readWrite(sno, bfGetBe16(c + 7), 10, false);
        case 0x2A:
        case 0x2E: return readWrite(sno, bfGetBe16(c + 7), 10, true);
        case 0x2F: return verify(sno);
        case 0x33:
        case 0x34:
        case 0x35:
        case 0x36:
            sno->xferLen = 0;
            return vcmCmdEntry(sno, sno->cdb, 10, kNoDataPass, nullptr, 0, 0, 20) == -1 ? -1 : 0;
        case 0x37: return defectData(sno);
        // For 3Eh and 3Fh the CDB's length field counts bytes, so it is not multiplied by the
        // block size.
        case 0x3E: return passThrough(sno, 10, kReadPass, bfGetBe16(c + 7), 1200);
        case 0x3F: return passThrough(sno, 10, kWritePass, bfGetBe16(c + 7), 480);
        // WRITE SAME takes a single block from the host however many blocks the CDB covers, hence
        // the length of one block.
        case 0x41: return passThrough(sno, 10, kWritePass, t->blockSize != 0 ? (int)t->blockSize : sno->hostLen, 480);
        // Without the capability bit the command is refused here and does not reach the disk.
        case 0x5E: return (t->t_info & DISK_INFO_PRES_IN) ? presIn(sno) : illegalOpcode(sno);
        case 0xA8: return readWrite(sno, bfGetBe32(c + 6), 12, false);
        case 0xAA:
        case 0xAE: return readWrite(sno, bfGetBe32(c + 6), 12, true);
        case 0xC0:
        case 0xC1: return passThrough(sno, 12, kNoDataPass, 0, 240);
        default: return scsicommParse(sno);
    }
}

// The pieces' CDB: the shortest READ or WRITE that holds lba and blocks.
int pieceStep(SNO* sno, bool write, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    // The memory must be zeroed, since scsintRwPieceCdb fills in only opcode, address and count
    // and leaves the other bytes alone.
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cdb == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int len = scsintRwPieceCdb(cdb, write, lba, blocks);
    int r = vcmCmdEntry(sno, cdb, len, write ? kDeviceOut : kDeviceIn, buf, bytes, 0, 1200);
    amemfree(cdb);
    return r;
}

// FORMAT UNIT and REASSIGN BLOCKS: one piece of the parameter list from the
// host into the work area at its offset.
int fetch(SNO* sno, UINT8* area, UINT32 offset, int len) {
    // The offset is used twice, as the place in the work area and as the place in the host's data,
    // so the area mirrors the list byte for byte.
    return vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, area + offset, len, offset, 0, 30);
}

// A list piece that did not arrive ends the command with its status and
// nothing goes to the disk; -1 when nothing could be sent.
int fetchFailed(SNO* sno, int r) { return r == -1 ? -1 : (statusStep(sno, r, 30) == -1 ? -1 : r); }

// A parameter list longer than the work area: ILLEGAL REQUEST, INVALID
// FIELD IN PARAMETER LIST, pointing at the length field.
int listTooLong(SNO* sno, int field) {
    vcmIllReq(sno, 0x26, 0x00, 0, field, -1);
    return kCheck;
}

}  // namespace

extern "C" {

// Needs a zeroed cdb of at least 12 bytes and returns the length used. Address 8191 with 256
// blocks takes 6 bytes, address 8192 takes 10, and 70000 blocks take 12. The count must be at
// least 1, because a 0 in the 6-byte form asks for 256 blocks.
int scsintRwPieceCdb(UINT8* cdb, bool write, UINT32 lba, UINT32 blocks) {
    if (blocks > 65535) {
        cdb[0] = write ? 0xAA : 0xA8;
        bfPutBe32(cdb + 2, lba);
        bfPutBe32(cdb + 6, blocks);
        return 12;
    }
    if (blocks > 256 || lba > 8191) {
        cdb[0] = write ? 0x2A : 0x28;
        bfPutBe32(cdb + 2, lba);
        bfPutBe16(cdb + 7, (UINT16)blocks);
        return 10;
    }
    cdb[0] = write ? 0x0A : 0x08;
    cdb[1] = (UINT8)(lba >> 16);
    cdb[2] = (UINT8)(lba >> 8);
    cdb[3] = (UINT8)lba;
    cdb[4] = (UINT8)blocks;  // 256 is written as 0
    return 6;
}

void scsintdiskRwCdb(const UINT8* c, UINT32* lba, UINT32* blocks, int* cdbLen) {
    // The top three bits of the opcode give the CDB group: 08h is group 0, 28h group 1 and A8h
    // group 5. Other groups yield zeros, including a CDB length of 0.
    switch (c[0] >> 5) {
        case 0:
            *lba = (UINT32)(c[1] & 0x1F) << 16 | (UINT32)c[2] << 8 | c[3];
            *blocks = c[4] == 0 ? 256 : c[4];
            *cdbLen = 6;
            break;
        case 1:
            *lba = bfGetBe32(c + 2);
            *blocks = bfGetBe16(c + 7);
            *cdbLen = 10;
            break;
        case 5:
            *lba = bfGetBe32(c + 2);
            *blocks = bfGetBe32(c + 6);
            *cdbLen = 12;
            break;
        default: *lba = 0, *blocks = 0, *cdbLen = 0; break;
    }
}

int scsintdiskDoRead(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    return pieceStep(sno, false, lba, blocks, bytes, buf);
}

int scsintdiskDoWrite(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    return pieceStep(sno, true, lba, blocks, bytes, buf);
}

// Handles one piece after another through a single buffer, each with a CDB of its own. Status is
// held back until the last piece, so the host sees one command.
int scsintDiskRWBreak(SNO* sno, ITL*, TDEV* t) {
    UINT32 lba = 0, blocks = 0;
    int cdbLen = 0;
    scsintdiskRwCdb(sno->cdb, &lba, &blocks, &cdbLen);
    // The low digit tells the direction: 08h, 28h and A8h read, 0Ah, 2Ah and AAh write. Other
    // digits are refused.
    int dir = sno->cdb[0] & 0x0F;
    if (dir != 0x08 && dir != 0x0A) {
        printf("Bad CDB in RWBreak %02xh\n", sno->cdb[0]);
        return illegalOpcode(sno);
    }
    bool write = dir == 0x0A;
    UINT32 bs = t->blockSize;
    // Pieces end on block boundaries: a disk whose block size is unknown,
    // or larger than one piece, cannot be split.
    UINT32 maxPiece = bs != 0 ? DISK_MAX_PIECE / bs * bs : 0;
    UINT64 total = (UINT64)blocks * bs;
    // The upper limit keeps total within the signed 32-bit xferLen and done. With 512-byte blocks,
    // 4194303 blocks pass and 4194304 are refused.
    if (maxPiece == 0 || total == 0 || total > 0x7FFFFFFFu) {
        vcmIllReq(sno, 0x24, 0x00, 1, lengthField(cdbLen), -1);
        return kCheck;
    }
    void* own = nullptr;
    void* saved = sno->buffer;
    // The present buffer needs to hold just one piece, or the whole transfer when that is smaller.
    void* buf = scsintHolds(saved, (int)(total < maxPiece ? total : maxPiece)) ? saved : nullptr;
    if (buf == nullptr) {
        buf = own = lbufPoolGetTimeout(DISK_MAX_PIECE, 20);
        if (own == nullptr) return noBuffer(sno, kNoBufWrite);
        sno->buffer = own;
    }
    UINT32 remaining = (UINT32)total, offset = 0;
    int r = 0;
    while (remaining > 0) {
        UINT32 piece = remaining < maxPiece ? remaining : maxPiece;
        UINT32 pieceBlocks = piece / bs;
        bool last = piece == remaining;
        if (write) {
            r = vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, (int)piece, offset, 0, 1200);
            // The disk is written only after the piece has fully arrived from the host.
            if (r == 0) r = scsintdiskDoWrite(sno, lba, pieceBlocks, (int)piece, buf);
        } else {
            r = scsintdiskDoRead(sno, lba, pieceBlocks, (int)piece, buf);
            if (r == 0) {
                // The last read piece carries the status too, so both counts are set to the whole
                // transfer before it is sent. Otherwise the residual would be worked out from that
                // piece alone.
                if (last) {
                    sno->xferLen = (INT32)total;
                    sno->done = (INT32)total;
                }
                r = vcmCmdEntryOffset(sno, nullptr, 0, last ? kDataStatus : XACT_SEND_DATA_TO_HOST, buf, (int)piece,
                                      offset, 0, 1200);
                if (r == 0 && last) break;
            }
        }
        if (r != 0) {
            // The piece failed: the host hears of it with the piece's status
            // (its sense is in the nexus) and what was moved before it.
            if (r != -1) {
                sno->xferLen = (INT32)total;
                // At this point offset counts the pieces completed before the failing one. If the
                // third piece fails, done is the size of the first two.
                sno->done = (INT32)offset;
                if (statusStep(sno, r, 1200) == -1) r = -1;
            }
            break;
        }
        // Address, offset and remainder move on together, and only after a piece has succeeded.
        remaining -= piece;
        lba += pieceBlocks;
        offset += piece;
        // GOOD for a write waits until the last piece is on the disk. Equal counts and a cleared
        // residual report a complete transfer.
        if (write && remaining == 0) {
            sno->xferLen = (INT32)piece;
            sno->done = (INT32)piece;
            sno->xact.residual = 0;
            r = statusStep(sno, 0, 1200);
        }
    }
    if (own != nullptr) {
        // Freed with the size it was taken with, not with the size of the last piece.
        lbufPoolFree(own, DISK_MAX_PIECE);
        sno->buffer = saved;
    }
    return r;
}

// Collects the parameter list in steps, because each length becomes known only from the part
// before it. The disk then gets the whole list with one CDB.
int scsintdFormat(SNO* sno) {
    const UINT8* c = sno->cdb;
    // Without the format data bit there is no list to fetch, and the CDB goes straight through.
    if (!(c[1] & 0x10)) {
        sno->xferLen = 0;
        return vcmCmdEntry(sno, sno->cdb, 6, kNoDataPass, nullptr, 0, 0, 86400);
    }
    UINT8* area = static_cast<UINT8*>(amemcalloc(1, DISK_WORK_AREA, AMEM_IO));
    if (area == nullptr) return noBuffer(sno, kNoBufWrite);
    int r = fetch(sno, area, 0, 4);
    UINT32 got = 4;
    // This header bit announces an initialization pattern: a 4-byte descriptor whose last two
    // bytes give the length of the pattern after it.
    if (r == 0 && (area[1] & 0x08)) {
        r = fetch(sno, area, 4, 4);
        got = 8;
        UINT32 patternLen = bfGetBe16(area + 6);
        if (r == 0 && patternLen != 0) {
            // Checked before the fetch, so the pattern cannot run past the work area.
            if (got + patternLen > DISK_WORK_AREA) {
                amemfree(area);
                return listTooLong(sno, 6);
            }
            r = fetch(sno, area, got, (int)patternLen);
            got += patternLen;
        }
    }
    UINT32 defects = bfGetBe16(area + 2);
    if (r == 0 && defects != 0) {
        if (got + defects > DISK_WORK_AREA) {
            amemfree(area);
            return listTooLong(sno, 2);
        }
        // The defect list follows whatever came before it. A header with descriptor (8), a 4-byte
        // pattern and 16 bytes of defects add up to 28.
        r = fetch(sno, area, got, (int)defects);
        got += defects;
    }
    if (r != 0) {
        amemfree(area);
        return fetchFailed(sno, r);
    }
    sno->xferLen = (INT32)got;
    r = vcmCmdEntry(sno, sno->cdb, 6, kOutStatus, area, (int)got, 0, 86400);
    amemfree(area);
    return r;
}

// Fetches the 4-byte header, then the defect list it announces, and sends both in one command. A
// list of 8 bytes makes 12 in all.
int scsintdReassign(SNO* sno) {
    UINT8* area = static_cast<UINT8*>(amemcalloc(1, DISK_WORK_AREA, AMEM_IO));
    if (area == nullptr) return noBuffer(sno, kNoBufWrite);
    int r = fetch(sno, area, 0, 4);
    // Harmless even when the fetch failed, because the area is zeroed and the value is used only
    // after r has been checked.
    UINT32 defects = bfGetBe16(area + 2);
    if (r == 0) {
        printf("Defect List Size is %d\n", (int)defects);
        if (4 + defects > DISK_WORK_AREA) {
            amemfree(area);
            return listTooLong(sno, 2);
        }
        if (defects != 0) r = fetch(sno, area, 4, (int)defects);
    }
    if (r != 0) {
        amemfree(area);
        return fetchFailed(sno, r);
    }
    sno->xferLen = (INT32)(4 + defects);
    r = vcmCmdEntry(sno, sno->cdb, 6, kOutStatus, area, (int)(4 + defects), 0, 3600);
    printf("Device returns status %02xh\n", r);
    amemfree(area);
    return r;
}

// The order matters: a malformed CDB is refused first, then a pending unit attention is reported
// in place of the command, and only then can anything reach the disk.
int scsintDiskParse(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    // Reads and writes stay out of the CDB log, even when they end in an error.
    bool logged = !isReadWrite(op);
    if (logged) cleLog(sno, CLE_CDB);
    if (vcmCdbCheck(sno) != 0) {
        vcmSendStatus(sno, kCheck);
        if (logged) cleLog(sno, CLE_SENSE);
        return kCheck;
    }
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) {
        vcmSendStatus(sno, ua);
        if (logged) cleLog(sno, CLE_SENSE);
        return ua;
    }
    int r = dispatch(sno);
    if (logged) cleLog(sno, CLE_STATUS);
    if (r != 0 && scsintDiskDebug > 1) printf("scd: %02xh\n", r);
    return r;
}

// Makes no distinction by opcode after the checks. Direction comes from the SNO's flags and the
// byte count from the host's length. Unlike readWrite it returns the disk's status to the caller.
int scsintDiskMParse(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    cleLog(sno, CLE_CDB);
    if (vcmCdbCheck(sno) != 0) {
        vcmSendStatus(sno, kCheck);
        cleLog(sno, CLE_SENSE);
        return kCheck;
    }
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) {
        vcmSendStatus(sno, ua);
        cleLog(sno, CLE_SENSE);
        return ua;
    }
    // Indexed by the CDB group: 12h is group 0 with 6 bytes, 88h is group 4 with 16. Groups 3 and
    // 7 have no length here and give 0.
    static const int lens[8] = {6, 10, 10, 0, 16, 12, 12, 0};
    int cdbLen = lens[op >> 5];
    int len = sno->hostLen;
    sno->xferLen = len;
    int r;
    if (len > 0) {
        void* buf = lbufPoolGet(len);
        if (buf == nullptr) return noBuffer(sno, (sno->flags & SNO_FLAG_HOST_WRITE) ? kNoBufWrite : kNoBufRead);
        void* saved = sno->buffer;
        sno->buffer = buf;
        r = vcmCmdEntry(sno, sno->cdb, cdbLen, (sno->flags & SNO_FLAG_HOST_WRITE) ? kWritePass : kReadPass, buf,
                        len, 0, 1200);
        // The old buffer is restored before the pool gets its memory back, so the SNO is not left
        // pointing at freed memory.
        sno->buffer = saved;
        lbufPoolFree(buf, len);
    } else {
        r = vcmCmdEntry(sno, sno->cdb, cdbLen, kNoDataPass, nullptr, 0, 0, 1200);
    }
    cleLog(sno, CLE_STATUS);
    if (r != 0 && scsintDiskDebug > 1) printf("scdM: %02xh\n", r);
    return r;
}

}  // extern "C"
