// The CD/DVD handler (see scsintCd.h). Every command is passed through
// with a 480 s time-out; the block commands move blocks times the block
// size the last READ CAPACITY gave.
#include "scsi/scsintCd.h"

#include <stdio.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/cdblog.h"
#include "scsi/scsicomm.h"
#include "scsi/scsint.h"
#include "scsi/scsintDisk.h"

// Passes host commands to the drive after working out from the CDB how many bytes move and in
// which direction. scsintCdromSetup installs scsintCdParse, which checks the CDB and any pending
// unit attention before dispatch picks the transfer; opcodes that dispatch does not know go to
// scsicommParse. Block commands depend on the TDEV's blockSize, which set-up, READ CAPACITY and
// the refresh after a unit attention renew, and which is read on demand while it is 0. A result of
// 2 is CHECK CONDITION, and refusals made here return it.
int scsintCdDebug = 0;

namespace {

constexpr int kTimeout = 480;

const SvlProductRow sony_cdroms[] = {
    {"CD-ROM", "SONY CDROM", 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const SvlProductRow generic_cds[] = {{nullptr, "Generic SCSI Cd", 0, nullptr}};

// Commands kept out of the command log: the block reads and writes.
bool unlogged(UINT8 op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0x2F: case 0xA8: case 0xAA: case 0xAE:
            return true;
        default: return false;
    }
}


// The buffer may be null when the host's is too small for len. With setLen false xferLen stays as
// it was, which opcode 0x54 asks for.
int pass(SNO* sno, int cdbLen, UINT32 flags, int len, bool setLen = true) {
    if (setLen) sno->xferLen = len;
    return vcmCmdEntry(sno, sno->cdb, cdbLen, flags, scsintHostBuf(sno, len), len, 0, kTimeout);
}

int noData(SNO* sno, int cdbLen) { return vcmCmdEntry(sno, sno->cdb, cdbLen, SVL_NO_DATA_THROUGH, nullptr, 0, 0, kTimeout); }


// lenByte is the CDB offset of the block count, used in the sense data if the transfer is too
// long. That refusal is made in scsintCdBlockBytes, so a negative size just becomes status 2 here.
int blockPass(SNO* sno, int cdbLen, UINT32 flags, UINT32 blocks, int lenByte) {
    long long n = scsintCdBlockBytes(sno, blocks, lenByte);
    if (n < 0) return 2;
    return pass(sno, cdbLen, flags, (int)n);
}

// VERIFY(10) with BYTCHK: the host's data goes to the drive for comparing.
int verify(SNO* sno) {
    UINT8* c = sno->cdb;
    // Without BYTCHK the drive verifies the medium by itself and no data moves.
    if (!(c[1] & 0x02)) return noData(sno, 10);
    long long n = scsintCdBlockBytes(sno, bfGetBe16(c + 7), 7);
    if (n < 0) return 2;
    void* own = nullptr;
    void* saved = sno->buffer;
    // The SNO borrows a pool buffer for this one pass when its own is too small. The old pointer
    // is put back before the buffer is freed, so the SNO is not left pointing at freed memory.
    if (n > 0 && !scsintHolds(saved, (int)n)) {
        own = lbufPoolGet((int)n);
        if (own == nullptr) {
            // Sense key 0Bh, ABORTED COMMAND, lets the host try again once buffers are free.
            vcmLoadSense(sno, 0x0B, 0, 0, 0x80, 0x90, 0, 0);
            return vcmSendStatus(sno, 2), 2;
        }
        sno->buffer = own;
    }
    int r = pass(sno, 10, SVL_WRITE_THROUGH, (int)n);
    if (own != nullptr) {
        sno->buffer = saved;
        lbufPoolFree(own, (int)n);
    }
    return r;
}

// GET EVENT STATUS NOTIFICATION: only the polled form can be carried; the
// asynchronous form would need events the router does not forward.
int eventStatus(SNO* sno) {
    // Refused as an invalid field in the CDB, pointing at byte 1, bit 0, the polled bit.
    if (!(sno->cdb[1] & 0x01)) return vcmIllReq(sno, 0x24, 0x00, 1, 1, 0), 2;
    return pass(sno, 10, SVL_READ_THROUGH, bfGetBe16(sno->cdb + 7));
}

int getPerformance(SNO* sno) {
    UINT8* c = sno->cdb;
    int n = sno->hostLen;
    // A length announced by the host wins. Otherwise it is an 8-byte header plus the descriptors:
    // ten of them make 168 bytes at 16 each, or 68 at 6 each when either low bit of byte 1 is set.
    if (n == 0) n = bfGetBe16(c + 8) * ((c[1] & 0x03) ? 6 : 16) + 8;
    return pass(sno, 12, SVL_READ_THROUGH, n);
}

int readCd(SNO* sno) {
    UINT8* c = sno->cdb;
    // A sector is 2352 bytes, plus 294 or 296 when byte 9 asks for error data: ten sectors with
    // bit 02h make 26460 bytes.
    UINT32 sector = (c[9] & 0x04) ? 2648 : (c[9] & 0x02) ? 2646 : 2352;
    // Computed in 64 bits because a 24-bit sector count can overflow the int length: 1000000
    // sectors of 2352 bytes are 2352000000, above the limit of 2147483647.
    long long n = (long long)((UINT32)c[6] << 16 | (UINT32)c[7] << 8 | c[8]) * sector;
    if (n > 0x7FFFFFFF) return vcmIllReq(sno, 0x24, 0x00, 1, 6, -1), 2;
    return pass(sno, 12, SVL_READ_THROUGH, (int)n);
}

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

int dispatch(SNO* sno) {
    UINT8* c = sno->cdb;
    switch (c[0]) {
        case 0x04: return scsintdFormat(sno);
        // READ(6): a length of 0 asks for 256 blocks.
        case 0x08: return blockPass(sno, 6, SVL_READ_THROUGH, c[4] == 0 ? 256 : c[4], 4);
        case 0x23: case 0x3E: case 0x42: case 0x43: case 0x44: case 0x46: case 0x51: case 0x52: case 0x5C:
            return pass(sno, 10, SVL_READ_THROUGH, bfGetBe16(c + 7));
        // Not a plain pass, because the TDEV's capacity is taken from the answer.
        case 0x25: return scsintCdCapacity(sno, kTimeout);
        case 0x28: return blockPass(sno, 10, SVL_READ_THROUGH, bfGetBe16(c + 7), 7);
        case 0x2A: case 0x2E: return blockPass(sno, 10, SVL_WRITE_THROUGH, bfGetBe16(c + 7), 7);
        case 0x2C: case 0x35: case 0x45: case 0x47: case 0x48: case 0x49: case 0x4B: case 0x4E: case 0x53:
        case 0x58: case 0x5B:
            return noData(sno, 10);
        case 0xB9: return noData(sno, 12);
        case 0x2F: return verify(sno);
        case 0x4A: return eventStatus(sno);
        case 0x54: return pass(sno, 10, SVL_WRITE_THROUGH, bfGetBe16(c + 7), false);
        // This opcode and 0x5D carry a 24-bit length in bytes 6 to 8, while the 16-bit lengths of
        // the other 10-byte commands here start at byte 7.
        case 0x59: return pass(sno, 10, SVL_READ_THROUGH, (int)be24(c + 6));
        case 0x5D: return pass(sno, 10, SVL_WRITE_THROUGH, (int)be24(c + 6));
        case 0xA1: case 0xA5: case 0xA6: case 0xA7: case 0xA9: case 0xBA: case 0xBB: case 0xBC:
            return noData(sno, 12);
        case 0xA2: case 0xA3: case 0xB6: case 0xBF: return pass(sno, 12, SVL_WRITE_THROUGH, bfGetBe16(c + 8));
        case 0xA4: case 0xAD: case 0xBD: return pass(sno, 12, SVL_READ_THROUGH, bfGetBe16(c + 8));
        // The 12-byte block commands carry a 32-bit count, so here the size limit in
        // scsintCdBlockBytes can really be reached.
        case 0xA8: return blockPass(sno, 12, SVL_READ_THROUGH, bfGetBe32(c + 6), 6);
        case 0xAA: case 0xAE: return blockPass(sno, 12, SVL_WRITE_THROUGH, bfGetBe32(c + 6), 6);
        case 0xAC: return getPerformance(sno);
        case 0xBE: return readCd(sno);
        default: return scsicommParse(sno);
    }
}

}  // namespace

const SvlVendorRow cd_svl[] = {
    {"SONY    ", sony_cdroms},
    {nullptr, generic_cds},
};

extern "C" {

// ---- shared with the optical handler

void scsintCdCapacityRefresh(TDEV* t) {
    // Zeroing both makes the next block command read the capacity again instead of using the size
    // of a medium that may be gone.
    if (scsintdReadCapacity(t) != 0) {
        t->blocks = 0;
        t->blockSize = 0;
    }
}

long long scsintCdBlockBytes(SNO* sno, UINT32 blocks, int lenByte) {
    TDEV* t = sno->itl->tdev;
    if (t->blockSize == 0) scsintCdCapacityRefresh(t);
    // Sixteen blocks of 2048 make 32768 bytes. The count is widened before multiplying, since
    // 200000h blocks of 2048 would wrap to 0 in 32 bits and slip past the limit.
    long long n = t->blockSize != 0 ? (long long)blocks * t->blockSize : sno->hostLen;
    if (n > 0x7FFFFFFF) {
        vcmIllReq(sno, 0x24, 0x00, 1, lenByte, -1);
        return -1;
    }
    return n;
}

int scsintCdCapacity(SNO* sno, int timeout) {
    TDEV* t = sno->itl->tdev;
    sno->xferLen = 8;
    UINT8* area = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
    if (area == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    // Done in two steps, drive to area and then area to host, so that the values can be picked out
    // in between.
    int r = vcmCmdEntry(sno, sno->cdb, 10, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET, area, 8, 0, timeout);
    if (r == 0) {
        t->blocks = bfGetBe32(area);
        t->blockSize = bfGetBe32(area + 4);
        r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, area, 8, 0, timeout);
    } else if (r > 0) {
        // A positive result is the drive's SCSI status. done is cleared and a second step sends
        // that status to the host without data; a negative result goes back with nothing sent
        // here.
        sno->done = 0;
        r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, r, timeout);
    }
    amemfree(area);
    return r;
}

int scsintCdromSetup(TDEV* t) {
    const SvlProductRow* row = svlProduct(svlVendor(cd_svl, t), t);
    t->t_info = row->flags;
    // Bit 5 of INQUIRY byte 3 is NormACA, the drive's own statement that it supports ACA.
    if (t->inquiry[3] & 0x20) t->t_info |= TDEV_INFO_NACA;
    t->ops.parse = scsintCdParse;
    t->ops.fastParse = nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = svlNoIdentify;
    t->ops.devShow = scsintCdShow;
    int r = scsintdReadCapacity(t);
    // A drive whose capacity cannot be read fails set-up, with ops.setup null but the other
    // handlers already in place.
    if (r != 0) {
        t->blocks = 0;
        t->blockSize = 0;
        t->ops.setup = nullptr;
        return r;
    }
    if (row->setup == nullptr) {
        // A row without a routine of its own gets nullfunc, so after success ops.setup can be
        // called without a test.
        t->ops.setup = PF_FUNC(nullfunc);
        return 0;
    }
    t->ops.setup = PF_FUNC(row->setup);
    return row->setup(t);
}

int scsintCdParse(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    bool logged = !unlogged(op);
    // Mark 0 opens the log entry. Each way out closes it, with 2 for a command answered here and 1
    // for one that was dispatched.
    if (logged) cleLog(sno, 0);
    if (vcmCdbCheck(sno) != 0) {
        vcmSendStatus(sno, 2);
        if (logged) cleLog(sno, 2);
        return 2;
    }
    // A nonzero result is the status to send in place of running the command, so the host has to
    // issue it again.
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) {
        // A unit attention tells of a new medium: its capacity first
        // (not on the router's own nexus: the capacity read would queue
        // behind the command that is waiting for it).
        if (ua == 2 && itl != itl->tdev->internalITL) scsintCdCapacityRefresh(itl->tdev);
        vcmSendStatus(sno, ua);
        if (logged) cleLog(sno, 2);
        return ua;
    }
    int r = op >= 0xC5 ? scsicommParse(sno) : dispatch(sno);
    if (r != 0 && scsintCdDebug > 1) printf("scd: %d\n", r);
    if (logged) cleLog(sno, 1);
    return r;
}

int scsintCdShow(TDEV* t) {
    printf("CD/DVD %d blks of %d bytes, flags %xh", (int)t->blocks, (int)t->blockSize, (unsigned)t->t_info);
    return 0;
}

}  // extern "C"
