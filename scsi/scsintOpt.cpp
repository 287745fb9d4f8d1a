// The optical and write-once disk handler (see scsintOpt.h).
#include "scsi/scsintOpt.h"

#include <stdio.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/cdblog.h"
#include "scsi/scsicomm.h"
#include "scsi/scsint.h"
#include "scsi/scsintCd.h"
#include "scsi/scsintDisk.h"

// Handles commands for optical disks, from device setup to the status the host receives.
// scsintOpticalSetup looks up the product, installs the operations and reads the capacity; after
// that scsintoptParse checks each command and dispatch picks a handler by opcode. Handlers move
// data through the host side's buffer if it is large enough, or through one they borrow and return
// before leaving. Reads and writes above 1 MiB are cut into pieces by scsintoptRWBreak. Results
// share one convention: 0 is good, a positive value is a SCSI status and a negative one means the
// step itself failed.
int scsintOptDebug = 0;

namespace {

constexpr int kTimeout = 120;
// Largest transfer carried by one buffer and one device command, 1 MiB.
constexpr int kPiece = 0x100000;
constexpr UINT32 kMediumBlock = 2048;
// This and kToDevice cover the device side alone. The host sees nothing until a later step, so an
// answer can be examined or cut first.
constexpr UINT32 kFromDevice = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;
constexpr UINT32 kToDevice = XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET;
constexpr UINT32 kDataAndStatus = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;

const SvlProductRow sony_optical[] = {
    {"SMO", "SONY M-O", 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Rows with null names close the search. scsintOpticalSetup uses the row it gets without a null
// test, so the lookup has to end on a usable row such as this one.
const SvlProductRow generic_optical[] = {{nullptr, "Generic SCSI Disk", 0, nullptr}};

// For these opcodes scsintoptParse makes no log entry at all, not even when the command is
// refused.
bool unlogged(UINT8 op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0xA8: case 0xAA: case 0xAE: return true;
        default: return false;
    }
}

// Valid only for opcodes already known to be reads or writes: MODE SENSE (1Ah) also ends in Ah and
// would pass.
bool isWrite(UINT8 op) { return (op & 0x0F) == 0x0A || op == 0x2E || op == 0xAE; }

// Covers the 6, 10 and 12-byte groups; a 16-byte opcode such as 88h would be given 10.
int cdbLenOf(UINT8 op) { return op < 0x20 ? 6 : op < 0xA0 ? 10 : 12; }

// No large buffer came: ABORTED COMMAND with the router's code for the path.
int noBuffer(SNO* sno, int ascq) {
    vcmLoadSense(sno, 0x0B, 0, 0, 0x80, ascq, 0, 0);
    // CHECK CONDITION is returned whatever the sending of the status gave.
    return vcmSendStatus(sno, 2), 2;
}

// The SNO's own buffer when it holds len bytes, else a large one taken here
// (*own set).
void* bufferFor(SNO* sno, int len, void** own) {
    *own = nullptr;
    // With nothing to move no large buffer is taken, and own stays null so that giveBack does
    // nothing.
    if (len == 0) return sno->buffer;
    if (void* b = scsintHostBuf(sno, len)) return b;
    *own = lbufPoolGet(len);
    return *own;
}

void giveBack(void* own, int len) {
    // len must be the length passed to bufferFor, because the pool is told the size again.
    if (own != nullptr) lbufPoolFree(own, len);
}

// Bytes the device's last step delivered of len.
int movedOf(SNO* sno, int len) {
    // A residual outside 0 to len is ignored and the full length assumed: for len 252, a residual
    // of 240 gives 12 bytes and one of -1 gives 252.
    int res = sno->xact.residual;
    return res >= 0 && res <= len ? len - res : len;
}

// Data to the host as the device answered it: count bytes (the header's
// count, the allocation length and what arrived, whichever is least) with
// status, or the status alone.
int answer(SNO* sno, void* buf, int count, int status) {
    sno->done = count;
    if (count > 0) return vcmCmdEntry(sno, nullptr, 0, kDataAndStatus, buf, count, status, kTimeout);
    return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, kTimeout);
}

int least(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

int noData(SNO* sno, int cdbLen, int timeout) {
    return vcmCmdEntry(sno, sno->cdb, cdbLen, SVL_NO_DATA_THROUGH, nullptr, 0, 0, timeout);
}

int pass(SNO* sno, int cdbLen, UINT32 flags, int len, int timeout) {
    sno->xferLen = len;
    return vcmCmdEntry(sno, sno->cdb, cdbLen, flags, scsintHostBuf(sno, len), len, 0, timeout);
}

int readWrite(SNO* sno, UINT32 blocks, int lenByte) {
    UINT8 op = sno->cdb[0];
    // A negative result ends the command with 2, and no status is sent from here.
    long long n = scsintCdBlockBytes(sno, blocks, lenByte);
    if (n < 0) return 2;
    // With 2048-byte blocks, 512 blocks are exactly 1 MiB and still go in one command; 513 are
    // split.
    if (n > kPiece) return scsintoptRWBreak(sno, sno->itl, sno->itl->tdev);
    void* own;
    void* buf = bufferFor(sno, (int)n, &own);
    // A transfer of zero blocks is valid and may go on without a buffer.
    if (n > 0 && buf == nullptr) return noBuffer(sno, isWrite(op) ? 0x90 : 0x91);
    sno->xferLen = (int)n;
    int r = vcmCmdEntry(sno, sno->cdb, cdbLenOf(op), isWrite(op) ? SVL_WRITE_THROUGH : SVL_READ_THROUGH, buf, (int)n,
                        0, kTimeout);
    giveBack(own, (int)n);
    // A positive status is turned into 0 here; only a failure of the step itself reaches the
    // caller.
    return r < 0 ? r : 0;
}

// MODE SELECT: the parameter list from the host, then with the CDB to the
// device. A list that did not arrive is not sent on: the host gets the
// status of its transfer.
int modeSelect(SNO* sno) {
    UINT8* c = sno->cdb;
    bool ten = c[0] == 0x55;
    int len = ten ? bfGetBe16(c + 7) : c[4];
    sno->xferLen = len;
    // An empty parameter list is answered GOOD without the device seeing the command.
    if (len == 0) return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, kTimeout);
    void* buf = lbufPoolGet(len);
    if (buf == nullptr) return noBuffer(sno, 0x92);
    // The list is fetched in full before the CDB is sent, so a failed host transfer leaves the
    // device's mode settings untouched.
    int r = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, kTimeout);
    if (r == 0) {
        r = vcmCmdEntry(sno, c, ten ? 10 : 6, XACT_SEND_STATUS_TO_HOST | kToDevice, buf, len, 0, kTimeout);
    } else if (r > 0) {
        vcmSendStatus(sno, r);
    }
    lbufPoolFree(buf, len);
    return r;
}

// MODE SENSE: the block descriptor of the answer gives the medium's block
// count; its block size is 2048 whatever the descriptor says.
int modeSense(SNO* sno) {
    UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    bool ten = c[0] == 0x5A;
    int alloc = ten ? bfGetBe16(c + 7) : c[4];
    sno->xferLen = alloc;
    void* buf = nullptr;
    if (alloc != 0) {
        buf = lbufPoolGetTimeout(alloc, 20);
        if (buf == nullptr) return noBuffer(sno, 0x90);
    }
    // The host gets no status in this step; answer sends it together with the data once the length
    // is known.
    int r = vcmCmdEntry(sno, c, ten ? 10 : 6, alloc != 0 ? kFromDevice : XACT_SEND_CDB_TO_TARGET, buf, alloc, 0,
                        kTimeout);
    int count = 0;
    if (alloc != 0 && r == 0) {
        const UINT8* a = static_cast<const UINT8*>(buf);
        int moved = movedOf(sno, alloc);
        int header = ten ? 8 : 4;
        // The length field itself must have arrived: one byte for MODE SENSE (6), two for (10).
        if (moved >= (ten ? 2 : 1)) {
            int dataLen = ten ? bfGetBe16(a) : a[0];
            int descLen = moved >= header ? (ten ? a[7] : a[3]) : 0;
            if (descLen == 8 && dataLen > (ten ? 15 : 10) && moved >= header + 8) {
                const UINT8* d = a + header;
                // Bytes 5 to 7 of the descriptor hold the block length and bytes 1 to 3 the number
                // of blocks.
                UINT32 size = (UINT32)d[5] << 16 | (UINT32)d[6] << 8 | d[7];
                UINT32 blocks = (UINT32)d[1] << 16 | (UINT32)d[2] << 8 | d[3];
                char note[32];
                snprintf(note, sizeof note, "%d: %d", (int)size, (int)blocks);
                cleNote(sno, note);
                t->blocks = blocks;
                // Only the TDEV's record is forced to 2048. The host receives the descriptor as
                // the device sent it.
                t->blockSize = size == kMediumBlock ? size : kMediumBlock;
            }
            // The mode data length does not count its own field, so that is added back. In a (6)
            // answer, a length byte of 11 with 255 allocated and 12 bytes moved gives 12.
            count = least(dataLen + (ten ? 2 : 1), alloc, moved);
        }
    }
    // After a device error count is still 0, so the host gets the status alone. A negative result
    // sends nothing.
    if (r >= 0) r = answer(sno, buf, count, r);
    if (buf != nullptr) lbufPoolFree(buf, alloc);
    return r;
}

// VERIFY with BYTCHK: the host's data goes to the device to be compared.
int verify(SNO* sno, int cdbLen, UINT32 blocks, int lenByte) {
    // Without BYTCHK the device checks its medium by itself and no data is moved.
    if (!(sno->cdb[1] & 0x02)) return noData(sno, cdbLen, kTimeout);
    long long n = scsintCdBlockBytes(sno, blocks, lenByte);
    if (n < 0) return 2;
    // A byte compare of zero blocks is refused, while a plain VERIFY of zero blocks has already
    // gone to the device above.
    if (n == 0) return vcmIllReq(sno, 0x21, 0x01, 1, 0, -1), 2;
    void* own;
    void* buf = bufferFor(sno, (int)n, &own);
    if (buf == nullptr) return noBuffer(sno, 0x90);
    sno->xferLen = (int)n;
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, SVL_WRITE_THROUGH, buf, (int)n, 0, kTimeout);
    giveBack(own, (int)n);
    return r;
}

// READ DEFECT DATA: the list header's length (lenBytes wide at byte 2 or 4)
// plus the header is what the device answered.
int defects(SNO* sno, int cdbLen, UINT32 alloc, int allocByte, bool twelve) {
    // The limit is tested before the cast to int, and allocByte names the CDB field at fault.
    if (alloc > LBUF_MAX_SIZE) return vcmIllReq(sno, 0x24, 0x00, 1, allocByte, -1), 2;
    sno->xferLen = (int)alloc;
    void* own = nullptr;
    void* buf = scsintHostBuf(sno, (int)alloc);
    if (buf == nullptr && alloc != 0) {
        // This buffer comes from amemalloc rather than the large buffer pool, so it must go back
        // through amemfree.
        own = buf = amemalloc((int)alloc, AMEM_IO);
        if (buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    }
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, alloc != 0 ? kFromDevice : XACT_SEND_CDB_TO_TARGET, buf, (int)alloc,
                        0, kTimeout);
    int count = 0;
    int moved = movedOf(sno, (int)alloc);
    const UINT8* a = static_cast<const UINT8*>(buf);
    if (r == 0 && moved >= (twelve ? 8 : 4)) {
        // The (12) header is 8 bytes with a four-byte length at byte 4; the (10) header is 4 bytes
        // with a two-byte length at byte 2. A (10) list length of 16 thus means 20 bytes. The
        // 64-bit sum keeps a length near the 32-bit limit from wrapping.
        long long answered = twelve ? (long long)bfGetBe32(a + 4) + 8 : bfGetBe16(a + 2) + 4;
        count = least(answered > (long long)alloc ? (int)alloc : (int)answered, (int)alloc, moved);
    }
    if (r >= 0) r = answer(sno, buf, count, r);
    if (own != nullptr) amemfree(own);
    return r;
}

int writeSame(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    printf("Write same: size is %d\n", (int)t->blockSize);
    // The host sends a single block, which the device repeats over the range itself; hence the
    // longer timeout.
    return pass(sno, 10, SVL_WRITE_THROUGH, (int)t->blockSize, 480);
}

int dispatch(SNO* sno) {
    UINT8* c = sno->cdb;
    switch (c[0]) {
        case 0x04: return scsintdFormat(sno);
        case 0x07: return scsintdReassign(sno);
        // In the 6-byte commands a count of 0 means 256 blocks; in the longer ones it means none.
        // The last argument is the CDB byte where the count field starts.
        case 0x08: case 0x0A: return readWrite(sno, c[4] == 0 ? 256 : c[4], 4);
        case 0x28: case 0x2A: case 0x2E: return readWrite(sno, bfGetBe16(c + 7), 7);
        case 0xA8: case 0xAA: case 0xAE: return readWrite(sno, bfGetBe32(c + 6), 6);
        case 0x15: case 0x55: return modeSelect(sno);
        case 0x1A: case 0x5A: return modeSense(sno);
        case 0x25: return scsintCdCapacity(sno, 240);
        case 0x2C: case 0x33: case 0x34: case 0x35: case 0x36: return noData(sno, 10, kTimeout);
        // ERASE (12) is allowed thirty times the usual timeout.
        case 0xAC: return noData(sno, 12, 3600);
        case 0x2F: return verify(sno, 10, bfGetBe16(c + 7), 7);
        case 0xAF: return verify(sno, 12, bfGetBe32(c + 6), 6);
        case 0x37: return defects(sno, 10, bfGetBe16(c + 7), 7, false);
        case 0xB7: return defects(sno, 12, bfGetBe32(c + 6), 6, true);
        case 0x3E: return pass(sno, 10, SVL_READ_THROUGH, bfGetBe16(c + 7), kTimeout);
        case 0x3F: return pass(sno, 10, SVL_WRITE_THROUGH, bfGetBe16(c + 7), 480);
        case 0x41: return writeSame(sno);
        default: return scsicommParse(sno);
    }
}

// One piece as READ or WRITE (6), (10) or (12), whichever is the smallest
// that holds it.
int piece(SNO* sno, bool write, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    // A piece needs its own CDB, since the host's describes the whole transfer. It is freed right
    // after vcmCmdEntry, which must therefore be finished with it on return.
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cdb == nullptr) return -1;
    int len = scsintRwPieceCdb(cdb, write, lba, blocks);
    int r = vcmCmdEntry(sno, cdb, len, write ? kToDevice : kFromDevice, buf, bytes, 0, kTimeout);
    amemfree(cdb);
    return r;
}

}  // namespace

const SvlVendorRow optical_svl[] = {
    {"SONY", sony_optical},
    {nullptr, generic_optical},
};

extern "C" {

// Adapts diskIdentify to the longer argument list of the identify operation; only the seconds are
// passed on.
static int optIdentify(TDEV* t, int seconds, int, int, int, int, int, int) { return diskIdentify(t, seconds); }

int scsintOpticalSetup(TDEV* t) {
    const SvlProductRow* row = svlProduct(svlVendor(optical_svl, t), t);
    t->t_info = row->flags;
    // Bit 5 of INQUIRY byte 3 is NormACA: the device supports the NACA control bit.
    if (t->inquiry[3] & 0x20) t->t_info |= TDEV_INFO_NACA;
    t->ops.parse = scsintoptParse;
    // Without a fast parse, commands for these devices go through scsintoptParse.
    t->ops.fastParse = nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = optIdentify;
    t->ops.devShow = scsintoptShow;
    // If the capacity cannot be read, setup stops here with a zero block size, and the product's
    // own setup and the cache check are not run.
    int r = scsintdReadCapacity(t);
    if (r != 0) {
        t->blocks = 0;
        t->blockSize = 0;
        return r;
    }
    t->ops.setup = row->setup != nullptr ? PF_FUNC(row->setup) : PF_FUNC(nullfunc);
    if (row->setup != nullptr) row->setup(t);
    return checkCache(t);
}

int scsintoptParse(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    bool logged = !unlogged(op);
    if (logged) cleLog(sno, 0);
    // The CDB check comes first, so a malformed command is refused before the unit attention check
    // is made.
    if (vcmCdbCheck(sno) != 0) {
        vcmSendStatus(sno, 2);
        if (logged) cleLog(sno, 2);
        return 2;
    }
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) {
        // (Not on the router's own nexus: the capacity read would queue
        // behind the command that is waiting for it.)
        if (ua == 2 && itl != itl->tdev->internalITL) scsintCdCapacityRefresh(itl->tdev);
        vcmSendStatus(sno, ua);
        if (logged) cleLog(sno, 2);
        return ua;
    }
    int r = op >= 0xC5 ? scsicommParse(sno) : dispatch(sno);
    if (r != 0 && scsintOptDebug > 1) printf("scd: %d\n", r);
    if (logged) cleLog(sno, 1);
    return r;
}

int scsintoptRWBreak(SNO* sno, ITL*, TDEV* t) {
    UINT8 op = sno->cdb[0];
    UINT32 lba = 0, blocks = 0;
    int cdbLen = 0;
    scsintdiskRwCdb(sno->cdb, &lba, &blocks, &cdbLen);
    bool write = (op & 0x0F) == 0x0A;
    if (!write && (op & 0x0F) != 0x08) {
        printf("Bad CDB in RWBreak %02xh\n", op);
        return vcmIllReq(sno, 0x20, 0x00, 1, 1, -1), 2;
    }
    UINT32 size = t->blockSize;
    long long total = (long long)blocks * size;
    // Pieces of whole blocks; a medium without a block size, or with blocks
    // larger than a piece, cannot be moved in pieces.
    int most = size != 0 ? (int)(kPiece / size * size) : 0;
    if (total == 0 || most == 0) return vcmIllReq(sno, 0x24, 0x00, 1, 0, -1), 2;
    void* own = nullptr;
    void* buf = scsintHostBuf(sno, most);
    if (buf == nullptr) {
        // The pool buffer has the full piece size even if most is smaller, and it is returned with
        // that same size.
        own = buf = lbufPoolGetTimeout(kPiece, 20);
        if (buf == nullptr) return noBuffer(sno, 0x90);
    }
    UINT32 offset = 0;
    long long remaining = total;
    int r = 0;
    // Example: 1200 blocks of 2048 bytes run as 512, 512 and 176 blocks at host offsets 0,
    // 1,048,576 and 2,097,152.
    while (remaining > 0) {
        int bytes = remaining < most ? (int)remaining : most;
        UINT32 n = (UINT32)bytes / size;
        bool last = remaining == bytes;
        if (write) {
            r = vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, bytes, offset, 0, kTimeout);
            // The device is written only after the host's data for this piece has arrived. Pieces
            // already written stay on the medium if a later one fails.
            if (r == 0) r = scsintoptDoWrite(sno, lba, n, bytes, buf);
        } else {
            r = scsintoptDoRead(sno, lba, n, bytes, buf);
            if (r == 0) {
                if (last) sno->xferLen = sno->done = bytes;
                // Status travels with the last piece's data; sent earlier, it would end the
                // command before all data had moved.
                r = vcmCmdEntryOffset(sno, nullptr, 0, last ? kDataAndStatus : XACT_SEND_DATA_TO_HOST, buf, bytes,
                                      offset, 0, kTimeout);
                if (r != 0) break;  // the host side failed: nothing more to tell it
            }
        }
        // A piece that failed ends the transfer with its status.
        if (r > 0) vcmSendStatus(sno, r);
        if (r != 0) break;
        remaining -= bytes;
        lba += n;
        offset += (UINT32)bytes;
        // A write gets its GOOD status only now, when the device has accepted the final piece.
        if (write && last) {
            sno->xferLen = sno->done = bytes;
            r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, kTimeout);
        }
    }
    // The loop's error exits also pass through here, so the borrowed buffer is returned on failure
    // too.
    if (own != nullptr) lbufPoolFree(own, kPiece);
    return r;
}

// Reads one piece into buf and returns the device's result; telling the host is left to the
// caller.
int scsintoptDoRead(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    return piece(sno, false, lba, blocks, bytes, buf);
}

int scsintoptDoWrite(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf) {
    return piece(sno, true, lba, blocks, bytes, buf);
}

int scsintoptShow(TDEV* t) {
    printf("Optical Disk %d blks of %d bytes", (int)t->blocks, (int)t->blockSize);
    // These bits share t_info with the product row's flags and the NACA bit stored at setup.
    if (t->t_info & 0x1) printf(" WCE");
    if (t->t_info & 0x2) printf(" RCE");
    return 0;
}

}  // extern "C"
