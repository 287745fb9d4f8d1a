// The virtual disk's command interpreter: identification, mode pages,
// sense and capacity from the disk's own data; reads, writes, verify,
// format and cache synchronisation to the mirroring engine.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "board/sysvpd.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "scsi/scsintTape.h"

namespace {

// The most bytes one command carries: its transfer length is a signed
// 32-bit count.
constexpr UINT64 kMaxTransfer = 0x7FFFFFFF;

// Covers the 6, 10 and 12-byte reads and writes and the two write-and-verify commands. vDiskParse
// uses it to keep this bulk traffic out of the command log.
bool isReadWrite(UINT8 op) {
    switch (op) {
        case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0xA8: case 0xAA: case 0xAE: return true;
        default: return false;
    }
}

// Mode pages: code, length byte, current values (bytes from 2 on).
struct Page {
    UINT8 code, len;
};
// The length leaves out the two header bytes, so page 08h takes 20 bytes in all. The table order
// is the order in which a request for all pages returns them. A new page must fit, header
// included, in the 32-byte buffer of vDiskModeSelect, and the full list must still fit the
// one-byte length of MODE SENSE(6); today that list comes to 120 bytes.
const Page kPages[] = {{0x01, 10}, {0x02, 14}, {0x03, 22}, {0x04, 22}, {0x08, 18}, {0x0A, 10}};

const Page* pageOf(int code) {
    for (const Page& p : kPages)
        if (p.code == code) return &p;
    return nullptr;
}

// Fills one page for page control pc (0 current, 1 changeable, 2 default,
// 3 saved); its total size.
int pageFill(const Page& p, int pc, const TDEV* t, UINT8* o) {
    // The page is cleared first, so the cases below set just the bytes that are not zero. The
    // buffer must hold len + 2 bytes.
    memset(o, 0, (size_t)p.len + 2);
    o[0] = p.code;
    o[1] = p.len;
    if (pc == 3) return p.len + 2;
    if (pc == 1) {
        if (p.code == 0x0A) o[2] = 0x01;
        return p.len + 2;
    }
    switch (p.code) {
        case 0x01: o[2] = 0xC0; break;
        case 0x03:
            bfPutBe16(o + 10, 64);
            // The format page has 16 bits for the block size: 512 is stored as 02 00.
            bfPutBe16(o + 12, (UINT16)t->blockSize);
            o[20] = 0x40;
            break;
        case 0x04: o[5] = 1; break;
        case 0x08: o[2] = 0x01; break;
        case 0x0A: o[2] = 0x01; break;
    }
    return p.len + 2;
}

// Returns cleared memory, so bytes the callers do not fill go out as zero. The caller frees it,
// and must handle null.
UINT8* ioAlloc(int n) { return static_cast<UINT8*>(amemcalloc(1, n, AMEM_PCI)); }

// Uses the command's own buffer when there is one and allocates otherwise, freeing just what it
// allocated. A buffer passed in must hold at least 256 bytes, since that much is cleared.
int inquiry(SNO* sno) {
    UINT8* cdb = sno->cdb;
    UINT8* own = nullptr;
    UINT8* buf = static_cast<UINT8*>(sno->buffer);
    if (buf == nullptr && (buf = own = ioAlloc(256)) == nullptr) {
        logMsg("amemalloc fails\n");
        vcmHwError(sno, 0x80, 0x20, 0);
        return 2;
    }
    memset(buf, 0, 256);
    int n = vDiskInquiryData(sno, buf);
    int rc;
    // vDiskInquiryData has already prepared the sense data, so what is left is to report that
    // nothing was transferred and return check condition.
    if (n < 0) {
        rpqTrace(2, "vdiskInquiryData returns %d, cdb[1] %02xh, cdb[2] %02xh\n", n, cdb[1], cdb[2]);
        sno->xact.residual = cdb[4];
        rc = 2;
    } else {
        // The shorter of request and data is sent. A request of 255 bytes for page 00h, which is 7
        // bytes long, sends 7 and leaves 248 as residual.
        int len = cdb[4] < n ? cdb[4] : n;
        sno->xferLen = cdb[4];  // the residual is what the host asked for beyond the data
        sno->done = len;
        rc = vcmCmdEntry(sno, cdb, sno->cdbLen, 14, buf, len, 0, 240);
    }
    if (own) amemfree(own);
    return rc;
}

// Sends the sense data kept in the nexus, or builds a NO SENSE answer when none is marked valid.
// The parser passes markSeen true; vDiskRequestSense passes false and leaves that flag alone.
int requestSense(SNO* sno, bool markSeen) {
    ITL* itl = sno->itl;
    UINT32 s = fastIntLock();
    if (markSeen) itl->flags |= ITL_FLAG_RS_SEEN;
    fastIntUnlock(s);
    int stored = (int)itl->senseLen;
    if (!(itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT))) {
        // Nothing to report: NO SENSE, sent whole (SPC), not an empty
        // transfer.
        vcmLoadSense(sno, 0, 0, 0, 0, 0, 0, 0);
        s = fastIntLock();
        itl->flags |= ITL_FLAG_SENSE_REPEAT;
        if (itl->senseLen < 18) itl->senseLen = 18;
        fastIntUnlock(s);
        stored = (int)itl->senseLen;
    }
    int len = sno->cdb[4] < stored ? sno->cdb[4] : stored;
    sno->xferLen = sno->cdb[4];
    sno->done = len;
    int rc = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, 6, itl->sense, len, 0, 120);
    s = fastIntLock();
    // Cleared after the transfer, because the data is sent straight from the nexus. The repeat
    // flag is not cleared here, so a following request sends the stored data again.
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING);
    fastIntUnlock(s);
    return rc;
}

// READ CAPACITY answers the last block's address (the block figure less
// one) and the block size, as SBC defines them.
int readCapacity(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    UINT8* buf = ioAlloc(8);
    if (buf == nullptr) {
        vcmHwError(sno, 0x80, 0x20, 0);
        return 2;
    }
    // 1000 blocks are answered as 999. The test for 0 keeps an unsized disk from wrapping round to
    // FFFFFFFFh.
    bfPutBe32(buf, t->blocks ? t->blocks - 1 : 0);
    bfPutBe32(buf + 4, t->blockSize);
    int rc = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, 6, buf, 8, 0, 10);
    amemfree(buf);
    return rc;
}

// The commands served on the members.
bool usesMembers(UINT8 op) {
    // These opcodes raise the disk's count of running commands in vDiskParse. One that reaches the
    // members but is missing here would go unnoticed by a removal.
    switch (op) {
        case 0x04: case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x2E: case 0x2F: case 0x35: case 0xA8: case 0xAA:
        case 0xAE:
            return true;
        default: return false;
    }
}

// LBA, blocks and CDB length of a read or write.
void rwArgs(const UINT8* c, UINT32* lba, UINT32* blocks, int* len) {
    // The 6-byte form has a 21-bit address, and a count of 0 stands for 256 blocks: 08 01 02 03 00
    // reads 256 blocks from 10203h. In the longer forms a count of 0 really means none.
    if (c[0] == 0x08 || c[0] == 0x0A) {
        *lba = (UINT32)(c[1] & 0x1F) << 16 | (UINT32)c[2] << 8 | c[3];
        *blocks = c[4] ? c[4] : 256;
        *len = 6;
    } else if (c[0] >= 0xA0) {
        *lba = bfGetBe32(c + 2);
        *blocks = bfGetBe32(c + 6);
        *len = 12;
    } else {
        *lba = bfGetBe32(c + 2);
        *blocks = bfGetBe16(c + 7);
        *len = 10;
    }
}

int readWrite(SNO* sno, bool write) {
    TDEV* t = sno->itl->tdev;
    UINT32 lba, blocks;
    int len;
    rwArgs(sno->cdb, &lba, &blocks, &len);
    // Computed in 64 bits so that the product cannot wrap before the limit is tested. With
    // 512-byte blocks, 4194304 blocks make 2147483648 bytes and are refused, while 4194303 blocks
    // pass. A disk without a block size falls back on the length given by the host side.
    UINT64 bytes = t->blockSize ? (UINT64)blocks * t->blockSize : (UINT64)(UINT32)sno->hostLen;
    // A transfer the host side cannot carry in one command is refused at
    // its transfer length, never cut short.
    if (bytes > kMaxTransfer) {
        // The offset points the host at the transfer length field, which starts at byte 4, 7 or 6
        // of the 6, 10 and 12-byte forms.
        vcmIllReq(sno, 0x24, 0, 1, len == 6 ? 4 : len == 10 ? 7 : 6, -1);
        return 2;
    }
    return write ? rpqWrite(sno, sno->itl, t, (UINT32)bytes, blocks, lba, len)
                 : rpqRead(sno, sno->itl, t, (UINT32)bytes, blocks, lba, len);
}

int verify(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    const UINT8* c = sno->cdb;
    // Without the byte-check bit the host sends no data to compare, so the length and count are 0.
    if (!(c[1] & 0x02)) return rpqVerify(sno, sno->itl, t, 0, 0, 0, 10, 0);
    UINT32 blocks = bfGetBe16(c + 7);
    if (blocks == 0) return vcmSendStatus(sno, 0);
    UINT64 bytes = (UINT64)blocks * t->blockSize;
    return rpqVerify(sno, sno->itl, t, bytes > kMaxTransfer ? (UINT32)kMaxTransfer : (UINT32)bytes, blocks,
                     bfGetBe32(c + 2), 10, 1);
}

}  // namespace

extern "C" {

// Fills b, which must hold TDEV_INQUIRY_SIZE bytes, with the standard inquiry data. It serves both
// the copy kept in the TDEV and the answer to a host. The strnlen limits keep a long name from
// running into the next field.
int vdiskInqLoad(UINT8* b) {
    memset(b, 0, TDEV_INQUIRY_SIZE);
    const UINT8 head[8] = {0x00, 0x00, 0x03, 0xB2, 31, 0xC0, 0x00, 0x32};
    memcpy(b, head, 8);
    memcpy(b + 8, inqVendorName, strnlen(inqVendorName, 8));
    memcpy(b + 16, inqProductName, strnlen(inqProductName, 16));
    char rev[32] = {};
    sprintFwareRev(rev);
    memcpy(b + 32, rev, strnlen(rev, 4));
    return TDEV_INQUIRY_SIZE;
}

// Builds the answer in b and returns its length, or -1 with the sense data already prepared. The
// vital product pages write just some of their bytes, so the caller must have cleared the buffer,
// as inquiry does.
int vDiskInquiryData(SNO* sno, UINT8* b) {
    const UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    if (c[1] == 0) {
        // A page code is legal just when vital product data is requested.
        if (c[2] != 0) {
            logMsg("RPQ: Illegal Inq Page %d\n", c[2]);
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            return -1;
        }
        return vdiskInqLoad(b);
    }
    if (c[1] != 1) {
        vcmIllReq(sno, 0x24, 0, 1, 1, -1);
        return -1;
    }
    switch (c[2]) {
        case 0x00:
            // Byte 3 counts the page codes that follow, so 3 codes after a 4-byte header make 7. A
            // page added to the switch belongs in this list too.
            b[3] = 3, b[4] = 0x00, b[5] = 0x80, b[6] = 0x83;
            return 7;
        case 0x80: {
            b[1] = 0x80;
            int n = t->serial[3];
            // The text comes from fillInquiry. A length that is zero or larger than the field is
            // not used; the board serial, cut at 17 characters, is sent instead.
            if (n > 0 && n <= TDEV_SERIAL_SIZE - 4) {
                memcpy(b + 4, t->serial + 4, (size_t)n);
            } else {
                char sn[24] = {};
                sysVpdSnGet(sn);
                n = (int)strnlen(sn, 17);
                memcpy(b + 4, sn, (size_t)n);
            }
            b[3] = (UINT8)n;
            return n + 4;
        }
        case 0x83: {
            b[1] = 0x83;
            int n = inqPage83(sno, b + 4);
            b[3] = (UINT8)n;
            return n + 4;
        }
        default:
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            return -1;
    }
}

// Builds the complete answer first, as header, optional block descriptor and pages, and cuts it to
// the host's allocation at the end. The variable n is both the size so far and the place where the
// next part goes.
int vDiskModeSense(SNO* sno) {
    const UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    bool ten = c[0] == 0x5A;
    UINT8* b = ioAlloc(2048);
    if (b == nullptr) {
        vcmHwError(sno, 0x80, 0x20, 0);
        logMsg("vDiskModeSense: amemalloc fails\n");
        return -1;
    }
    int dbd = c[1] & 0x08, code = c[2] & 0x3F, pc = c[2] >> 6;
    int alloc = ten ? bfGetBe16(c + 7) : c[4];
    int n = ten ? 8 : 4;
    if (!dbd) {
        if (ten)
            b[7] = 8;
        else
            b[3] = 8;
        UINT8* d = b + n;
        d[1] = (UINT8)(t->blocks >> 16), d[2] = (UINT8)(t->blocks >> 8), d[3] = (UINT8)t->blocks;
        d[5] = (UINT8)(t->blockSize >> 16), d[6] = (UINT8)(t->blockSize >> 8), d[7] = (UINT8)t->blockSize;
        n += 8;
    }
    int rc;
    if (code == 0x3F) {
        for (const Page& p : kPages) n += pageFill(p, pc, t, b + n);
    } else if (const Page* p = pageOf(code)) {
        n += pageFill(*p, pc, t, b + n);
    } else {
        rc = vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        amemfree(b);
        return 2;
    }
    if (ten)
        bfPutBe16(b, (UINT16)(n - 2));
    else
        b[0] = (UINT8)(n - 1);
    // The length field set above describes the full data even when less is sent. Page 08h with a
    // descriptor in the 6-byte form is 4 + 8 + 20 = 32 bytes: a host that allocates 4 gets the
    // header with 31 in it and can ask again for the rest.
    int len = alloc < n ? alloc : n;
    sno->xferLen = alloc;
    sno->done = len;
    // An allocation of 0 is no error; it ends with good status and no data phase.
    if (len == 0)
        rc = vcmSendStatus(sno, 0);
    else
        rc = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, 6, b, len, 0, 240);
    amemfree(b);
    return rc;
}

// Receives the parameter list and accepts its pages when their contents equal the current values.
// Nothing is stored, so success means that nothing had to change. The first byte that differs is
// reported to the host by its offset.
int vDiskModeSelect(SNO* sno) {
    const UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    bool ten = c[0] == 0x55;
    int plen = ten ? bfGetBe16(c + 7) : c[4];
    if (plen == 0) return vcmSendStatus(sno, 0);
    UINT8* b = ioAlloc(plen);
    if (b == nullptr) {
        logMsg("vdiskModeSelect: amemalloc: %s\n", (int)strerror(errno));
        return -1;
    }
    int rc = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, 1, b, plen, 0, 240);
    if (rc != 0) {
        amemfree(b);
        return rc;
    }
    int bad = -1;  // offset of the first refused byte
    int hdr = ten ? 8 : 4;
    int bdl = 0;
    // A list too short for its header is blamed on its last byte, as the truncated cases below
    // are.
    if (plen < hdr) {
        bad = plen > 0 ? plen - 1 : 0;
    } else if (ten) {
        for (int i = 0; i < 6 && bad < 0; i++)
            if (b[i]) bad = i;
        bdl = bfGetBe16(b + 6);
        if (bad < 0 && bdl != 0 && bdl != 8) bad = b[6] ? 6 : 7;
    } else {
        for (int i = 0; i < 3 && bad < 0; i++)
            if (b[i]) bad = i;
        bdl = b[3];
        if (bad < 0 && bdl != 0 && bdl != 8) bad = 3;
    }
    int off = hdr;
    if (bad < 0 && bdl == 8) {
        if (plen < hdr + 8)
            bad = plen - 1;
        else if (b[hdr + 4] != 0)
            bad = hdr + 4;
        off = hdr + 8;
    }
    while (bad < 0 && off < plen) {
        // The whole byte is looked up, so a page code with either of its two top bits set is not
        // found and is refused.
        const Page* p = pageOf(b[off]);
        if (p == nullptr) {
            bad = off;
            break;
        }
        if (off + 1 >= plen || b[off + 1] != p->len) {
            bad = off + 1 < plen ? off + 1 : off;
            break;
        }
        // Checked before the compare loop, which would otherwise read beyond the received data.
        if (off + 2 + p->len > plen) {
            bad = plen - 1;
            break;
        }
        UINT8 cur[32];
        pageFill(*p, 0, t, cur);
        // In the 6-byte form without a descriptor, page 08h starts at offset 4. If its byte 2
        // holds 04h where the current value is 01h, bad becomes 6.
        for (int i = 2; i < p->len + 2 && bad < 0; i++)
            if (b[off + i] != cur[i]) bad = off + i;
        off += p->len + 2;
    }
    amemfree(b);
    if (bad >= 0) {
        // The 0 before the offset says that it counts in the parameter list; errors in the command
        // block pass 1 there.
        vcmIllReq(sno, 0x26, 0, 0, bad, -1);
        return 2;
    }
    return vcmSendStatus(sno, 0);
}

int vDiskRequestSense(SNO* sno) { return requestSense(sno, false); }

int vDiskShow(TDEV* t) {
    printf("vDisk %d blks of %d bytes", (int)t->blocks, (int)t->blockSize);
    if (t->t_info & 1) printf(" WCE");
    if (t->t_info & 2) printf(" RCE");
    return 0;
}

// Installs the command handlers that rpqTdevCreate also sets, but leaves identify and getInfo as
// they are.
int scsintVdiskSetup(TDEV* t) {
    t->t_info = 0;
    t->ops.parse = vDiskParse;
    t->ops.fastParse = nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.devShow = vDiskShow;
    return 0;
}

int vDiskEntry(void) { return -1; }

// Runs one command: check the CDB, report a pending unit attention, hold the disk against removal
// if members are needed, then dispatch. The result is the status the command ended with, 0 for
// good. Commands other than reads and writes are logged at the start and at the end.
int vDiskParse(SNO* sno) {
    UINT8 op = sno->cdb[0];
    if (rpqDebug >= 5) vcmCdbShow(sno);
    bool log = !isReadWrite(op);
    if (log) cleLog(sno, 0);
    int rc;
    if (vcmCdbCheck(sno) != 0) {
        rc = vcmSendStatus(sno, 2);
        if (log) cleLog(sno, 2);
        return 2;
    }
    if ((rc = vcmCheckUa(sno->itl, sno, op)) != 0) {
        vcmSendStatus(sno, rc);
        if (log) cleLog(sno, 2);
        return rc;
    }
    // A disk being removed takes no further I/O; the commands that reach
    // its members keep it until they end.
    RpqDevice* d = usesMembers(op) ? rpqDevOf(sno->itl->tdev) : nullptr;
    if (d != nullptr) {
        // The removed flag is tested and the count raised under one hold of the mutex, so a
        // removal cannot slip in between the two.
        RpqSemGuard dlock(d->mutex);
        if (!(d->flags & RPQ_D_REMOVED)) d->inside++;
        else op = 0xFF;
    }
    if (op == 0xFF) {
        // The count was not raised on this path, so returning early leaves it balanced.
        vcmLoadSense(sno, 0x0B, 0, 0, 0x3E, 0x01, 0, 0);
        vcmSendStatus(sno, 2);
        if (log) cleLog(sno, 1);
        return 2;
    }
    switch (op) {
        // Answered with good status without reaching the members.
        case 0x00: case 0x16: case 0x17: case 0x1B: case 0x1D: case 0x1E: rc = vcmSendStatus(sno, 0); break;
        case 0x35: rc = rpqSyncCache(sno); break;
        case 0x03: rc = requestSense(sno, true); break;
        case 0x04: rc = vDiskFormat(sno); break;
        case 0x08: case 0x28: case 0xA8: rc = readWrite(sno, false); break;
        case 0x0A: case 0x2A: case 0x2E: case 0xAA: case 0xAE: rc = readWrite(sno, true); break;
        case 0x12: rc = inquiry(sno); break;
        case 0x15: case 0x55: rc = vDiskModeSelect(sno); break;
        case 0x1A: case 0x5A: rc = vDiskModeSense(sno); break;
        case 0x25: rc = readCapacity(sno); break;
        case 0x2F: rc = verify(sno); break;
        case 0x83: case 0x84: case 0xA0: case 0xC3: case 0xC4: rc = scsicommParse(sno); break;
        default:
            rpqTrace(1, "Unknown cmd %02xh in vDisk parse\n", op);
            vcmIllReq(sno, 0x20, 0, 1, 1, -1);
            rc = 2;
    }
    // d is set here just when the count was raised above. A return added inside the switch would
    // skip this and leave the disk looking busy for good.
    if (d != nullptr) {
        RpqSemGuard dlock(d->mutex);
        d->inside--;
    }
    if (rc != 0) rpqTrace(2, "vDiskParse: Opcode %d Returns %02xh\n", op, rc);
    if (log) cleLog(sno, 1);
    return rc;
}

}  // extern "C"
