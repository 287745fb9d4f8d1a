// Common command parse: per operation code the transfer steps, the router's
// rewrites of INQUIRY, MODE SENSE, MODE SELECT and REQUEST SENSE, and what
// the router answers itself.
#include "scsi/scsicomm.h"

#include <stdio.h>
#include <string.h>

#include "board/firmwareMode.h"
#include "board/sysvpd.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/comctl.h"
#include "routing/uaQueue.h"
#include "routing/vcmExt.h"
#include "scsi/scsint.h"
#include "scsi/scsintScan.h"

// Rows of four bytes that kt900PageE0 copies unchanged into the router's own INQUIRY page. A row
// whose first byte is 0xFF ends the list, so a new row goes before that one, and the terminator
// has to stay.
UINT8 itdRemapList[56][4] = {
    {0x05, 0x00, 0x82, 0x59}, {0x08, 0x00, 0x82, 0x59}, {0x08, 0x01, 0x82, 0x59}, {0x08, 0x02, 0x82, 0x59},
    {0x08, 0x84, 0x82, 0x59}, {0x08, 0x85, 0x82, 0x59}, {0x08, 0x86, 0x82, 0x59}, {0x08, 0x87, 0x82, 0x59},
    {0x08, 0x88, 0x82, 0x59}, {0x44, 0x00, 0x82, 0x56}, {0x4B, 0x00, 0x82, 0x58}, {0x55, 0x00, 0x82, 0x56},
    {0x80, 0x20, 0x82, 0x56}, {0x80, 0x90, 0x82, 0x56}, {0x80, 0x91, 0x82, 0x56}, {0x80, 0x92, 0x82, 0x56},
    {0x80, 0x93, 0x82, 0x56}, {0x83, 0x00, 0x82, 0x56}, {0xFF, 0xFF, 0xFF, 0xFF},
};

namespace {

constexpr UINT8 itdPage[9] = {0x00, 0xE0, 0x00, 0x00, 0x04, 'S', 'C', 'D', 'D'};
// One less than the rows of itdRemapList, which leaves a place for the terminator. At 55 rows the
// table takes 220 bytes, so its length still fits the one-byte count in page[11].
constexpr int kRemapMax = 55;
constexpr UINT32 kToHost = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;         // 06h
// kDevRead and kToHost are separate so that a handler can rewrite the data between the two calls.
// Commands that need no rewrite pass both masks in one call.
constexpr UINT32 kDevRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;      // 30h
constexpr UINT32 kNoData = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;        // 14h
constexpr UINT32 kWithData = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET |
                             XACT_SEND_DATA_TO_TARGET | XACT_SEND_STATUS_TO_HOST;     // 55h

// These modes let INQUIRY be answered from data cached in the TDEV and make operation code 0xDF
// acceptable. In other modes the device is asked, and 0xDF is an illegal request.
bool vendorMode() {
    int m = getFirmwareMode();
    return m == 3 || m == 8 || m == 12;
}

int minInt(int a, int b) { return a < b ? a : b; }

// Frees an answer buffer on every return.
struct Buffer {
    UINT8* p;
    // A size of zero allocates nothing and leaves p null. Callers whose length may be zero
    // therefore test len > 0 before they take a null p for a failed allocation.
    explicit Buffer(int size, int kind = AMEM_IO) : p(size > 0 ? static_cast<UINT8*>(amemcalloc(1, size, (AmemType)kind)) : nullptr) {}
    ~Buffer() {
        if (p != nullptr) amemfree(p);
    }
};

// Returns 2, the SCSI CHECK CONDITION status, so a caller can hand the result straight back as the
// command's status.
int illegal(SNO* sno, int asc, int field, int bit) {
    vcmIllReq(sno, asc, 0, 1, field, bit);
    return 2;
}

// CDB to the device, data from it into a buffer of len, the answer to the
// host cut to min(transferred, len) with the device's status. lenAt: the
// answer's own byte count at offset, plus add.
int readAndAnswer(SNO* sno, int cdbLen, int len, int devTimeout, int countAt, int countBytes, int add) {
    Buffer b(len);
    if (len > 0 && b.p == nullptr) {
        vcmHwError(sno, 0x80, 0x20, 0);
        return 2;
    }
    sno->xferLen = len;
    int status = vcmCmdEntry(sno, sno->cdb, cdbLen, kDevRead, b.p, len, 0, devTimeout);
    // A negative result goes back at once with no further step to the host. A positive device
    // status goes on below, with n left at 0, so the host gets that status and no data.
    if (status < 0) return status;
    int n = 0;
    if (status == 0 && len > 0) {
        UINT32 count = 0;
        // The count is big-endian, and the bound keeps a very short answer from being read past
        // its end. For LOG SENSE (countAt 2, countBytes 2, add 4), bytes 00 10 give 16 + 4 = 20
        // bytes, cut to len.
        for (int k = 0; k < countBytes && countAt + k < len; k++) count = count << 8 | b.p[countAt + k];
        n = minInt((int)count + add, len);
    }
    sno->done = n;
    return vcmCmdEntry(sno, nullptr, 0, n > 0 ? kToHost : XACT_SEND_STATUS_TO_HOST, b.p, n, status, 60);
}

// Length of a 6- or 10-byte CDB's length field.
int cdbAllocLen(const UINT8* cdb, int bytesAt, int count) {
    // Big-endian: bytes 01 00 give 256. The callers pass a count of two or three, which cannot
    // overflow an int; the three-byte form also serves 12-byte CDBs.
    int v = 0;
    for (int k = 0; k < count; k++) v = v << 8 | cdb[bytesAt + k];
    return v;
}

// Builds the 12-byte control mode page from the nexus's controlMode, which
// scsicommProcessModeSelect stores, and not from the device. Page control 1 gets the mask of
// changeable bits; the other page control values all get the current settings. With just GLTSD and
// QERR set, bytes 2 and 3 are both 0x02.
int controlPage(ITL* itl, UINT8* out, int pc) {
    static const UINT8 changeable[12] = {0x0A, 0x0A, 0x03, 0xF3, 0, 0, 0, 0, 0, 0, 0, 0};
    if (pc == 1) {
        memcpy(out, changeable, 12);
        return 12;
    }
    UINT8 cm = itl->controlMode;
    UINT8 b2 = (UINT8)(((cm & ITL_CM_GLTSD) ? 2 : 0) | ((cm & ITL_CM_RLEC) ? 1 : 0));
    UINT8 b3 = (UINT8)(((cm & ITL_CM_QAM_MASK) >> ITL_CM_QAM_SHIFT) << 4 | ((cm & ITL_CM_QERR) ? 2 : 0) |
                       ((cm & ITL_CM_DQUE) ? 1 : 0));
    const UINT8 page[12] = {0x0A, 0x0A, b2, b3, 0x20, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    memcpy(out, page, 12);
    return 12;
}

// Offset of the first mode page: the fixed header plus the block descriptors. High nibble 5 covers
// both 0x55 and 0x5A. With one 8-byte descriptor the result is 12 for the 6-byte commands and 16
// for the 10-byte ones. The length comes from the data itself, so callers clamp it to what
// arrived.
int headerLen(const UINT8* buf, const UINT8* cdb) {
    if ((cdb[0] >> 4) == 5) return 8 + (buf[6] << 8 | buf[7]);
    return 4 + buf[3];
}

}  // namespace

// Builds INQUIRY page 0xE0 in a local buffer, copies at most max bytes and returns the number
// copied. With the 18 rows now in itdRemapList, page[11] is 72, the second section starts at byte
// 84, the page ends at 103 and page[3] is 99. A full table would end at 251, still inside the
// buffer and the one-byte length.
int kt900PageE0(SNO* sno, UINT8* buf, int max) {
    UINT8 page[16 + 4 * kRemapMax + 3 + 16];
    memcpy(page, itdPage, sizeof itdPage);
    TDEV* t = sno->itl != nullptr ? sno->itl->tdev : nullptr;
    page[0] = t != nullptr ? (UINT8)t->DeviceType : 0;
    page[9] = 0x40;
    page[10] = 0x01;
    int n = 0;
    while (n < kRemapMax && itdRemapList[n][0] != 0xFF) {
        memcpy(page + 12 + 4 * n, itdRemapList[n], 4);
        n++;
    }
    page[11] = (UINT8)(4 * n);
    int at = 12 + 4 * n;
    page[at++] = 0x40;
    page[at++] = 0x02;
    page[at++] = 0x10;
    // Zero-filled, so a serial number shorter than 16 characters is padded with zero bytes. Each
    // hex digit becomes its value in a byte of its own, 'A' giving 10; other characters become 0.
    char sn[32] = {};
    sysVpdSnGet(sn);
    for (int k = 0; k < 16; k++) {
        char c = sn[k];
        page[at++] = (UINT8)(c >= '0' && c <= '9' ? c - '0'
                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : 0);
    }
    page[3] = (UINT8)(at - 4);
    int r = minInt(at, max);
    memcpy(buf, page, (size_t)r);
    return r;
}

// Answers INQUIRY from one of three places: the TDEV's cached data in the vendor modes, page 0xE0
// built here, or the device, whose data is adjusted before the host sees it. The paths share one
// 2048-byte buffer, and own is set just when that buffer was allocated here, so the exit frees
// nothing that belongs to scsintHostBuf.
int scsicommInquiry(SNO* sno) {
    UINT8* cdb = sno->cdb;
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    int alloc = cdb[4];
    sno->xferLen = alloc;
    UINT8* own = nullptr;
    UINT8* buf = static_cast<UINT8*>(scsintHostBuf(sno, 2048));
    if (buf == nullptr) buf = own = static_cast<UINT8*>(amemalloc(2048, AMEM_PCI));
    if (buf == nullptr) {
        vcmHwError(sno, 0x80, 0x20, 0);
        return 2;
    }
    int r;
    bool evpd = (cdb[1] & 1) != 0;
    if (vendorMode() && (cdb[1] & 3) == 0 && cdb[2] == 0) {
        memcpy(buf, t->inquiry, TDEV_INQUIRY_SIZE);
        buf[5] |= 0x40;
        // Byte 4 counts the bytes after itself, hence the 5. A value of 0x1F means 36 bytes; a
        // host that allows 5 gets 5.
        int n = minInt(alloc, minInt(t->inquiry[4] + 5, TDEV_INQUIRY_SIZE));
        sno->done = n;
        r = vcmCmdEntry(sno, nullptr, 0, kToHost, buf, n, 0, 120);
    } else if (vendorMode() && evpd && memcmp(t->inquiry + 8, "HP", 2) == 0 && t->inquiry[0] == 1 &&
               scsintVpdCached(t)) {
        // Once the drive's pages are cached, the cache decides alone: a page code that is not in
        // it is refused with the page code field (CDB byte 2) named, and the device is not asked.
        ScsintVpdPage* p = scsintVpdFind(t, cdb[2]);
        if (p == nullptr) {
            r = illegal(sno, 0x24, 2, -1);
        } else {
            // The cached page within what was stored and what the host allows.
            int n = minInt(alloc, (int)p->length + 4);
            memcpy(buf, p->header, 4);
            if (n > 4) memcpy(buf + 4, p->data, (size_t)(n - 4));
            sno->done = n;
            r = vcmCmdEntry(sno, nullptr, 0, kToHost, buf, n, 0, 120);
        }
    } else {
        memset(buf, 0, TDEV_INQUIRY_SIZE);
        if (evpd && cdb[2] == 0xE0) {
            int n = kt900PageE0(sno, buf, TDEV_INQUIRY_SIZE);
            n = minInt(n, alloc);
            sno->done = n;
            r = vcmCmdEntry(sno, nullptr, 0, kToHost, buf, n, 0, 200);
        } else {
            // The device is asked for 254 bytes whatever the host allowed, so that the length
            // fields and the page list can be rewritten from a fuller answer. The host's own value
            // goes back into the CDB straight after the call, and the cut to it comes last.
            cdb[4] = 0xFE;
            int status = vcmCmdEntry(sno, cdb, 6, kDevRead, buf, TDEV_INQUIRY_SIZE, 0, 200);
            cdb[4] = (UINT8)alloc;
            int len = 0;
            if (status < 0) {
                r = status;
                goto out;
            }
            // A device that rejects the device identification page gets one made by inqPage83, and
            // the failure is turned into good status. This matches the page list below, where 0x83
            // is added if the device does not name it.
            if (status != 0 && evpd && cdb[2] == 0x83) {
                buf[0] = (UINT8)t->DeviceType;
                buf[1] = 0x83;
                buf[2] = 0;
                buf[3] = (UINT8)inqPage83(sno, buf + 4);
                len = minInt(buf[3] + 4, TDEV_INQUIRY_SIZE);
                status = 0;
            } else if (status != 0) {
                r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, 200);
                goto out;
            } else if (!evpd) {
                // Each standard INQUIRY that reaches the device refreshes the ANSI version kept in
                // the TDEV. Bit 0x40 of byte 5 is set here as in the cached answer, so both paths
                // show the host the same bit.
                t->ansiVersion = buf[2] & 7;
                if (vcmIdevScsiOptions(itl->idev, buf) != 0) buf[7] = 0;
                buf[5] |= 0x40;
                len = buf[4] + 5;
            } else if (cdb[2] == 0) {
                int count = buf[3];
                // Leaves room for the 4 header bytes and for one more page code, so the insertion
                // below stays within TDEV_INQUIRY_SIZE.
                if (count > TDEV_INQUIRY_SIZE - 5) count = TDEV_INQUIRY_SIZE - 5;
                bool has83 = memchr(buf + 4, 0x83, (size_t)count) != nullptr;
                if (!has83) {
                    int at = count;
                    // Finds the first code above 0x83, so that an ascending list stays ascending.
                    // For 00 80 C0, count is 3 and at becomes 2; C0 moves up one place, the list
                    // reads 00 80 83 C0 and buf[3] becomes 4.
                    for (int k = 0; k < count; k++)
                        if (buf[4 + k] > 0x80) {
                            at = k;
                            break;
                        }
                    memmove(buf + 5 + at, buf + 4 + at, (size_t)(count - at));
                    buf[4 + at] = 0x83;
                    buf[3] = (UINT8)(count + 1);
                }
                len = buf[3] + 4;
            } else {
                len = (buf[2] << 8 | buf[3]) + 4;
            }
            len = minInt(len, TDEV_INQUIRY_SIZE);
            int n = minInt(len, alloc);
            sno->done = len;
            r = vcmCmdEntry(sno, nullptr, 0, kToHost, buf, n, status, 200);
        }
    }
out:
    if (own != nullptr) amemfree(own);
    return r;
}

// Answers REQUEST SENSE from the sense stored for the nexus if there is some, and otherwise from
// the device. Sense that came from the device is also posted to vcmPostSense and vcmPostUa after
// the host has been answered.
int scsicommProcessSense(SNO* sno) {
    ITL* itl = sno->itl;
    int n = sno->cdb[4] == 255 ? 254 : sno->cdb[4];
    sno->xferLen = n;
    if (itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT)) {
        Buffer b(ITL_SENSE_SIZE);
        if (b.p == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
        int len = minInt(n, (int)itl->senseLen);
        memcpy(b.p, itl->sense, (size_t)len);
        sno->done = (int)itl->senseLen;
        // Stored sense is normally handed out once. When ITL_FLAG_RS_SEEN is set,
        // ITL_FLAG_SENSE_REPEAT is set below, and the test above then lets the same sense answer
        // the next REQUEST SENSE too.
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
        TDEV* t = itl->tdev;
        // A unit attention this nexus has not taken yet comes next; one it
        // already took (its sequence in uaIndex) does not come again.
        int seq = itl->uaIndex;
        if (t != nullptr && t->UaQueue != nullptr && uaQPending(static_cast<UaQueue*>(t->UaQueue), itl, &seq))
            itl->flags |= ITL_FLAG_UA_PENDING;
        if (itl->flags & ITL_FLAG_RS_SEEN) itl->flags |= ITL_FLAG_SENSE_REPEAT;
        return vcmCmdEntry(sno, nullptr, 0, kToHost, b.p, len, 0, 120);
    }
    Buffer b(1024);
    if (b.p == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    int status = vcmCmdEntry(sno, sno->cdb, 6, kDevRead, b.p, n, 0, 200);
    if (status < 0) return status;
    int got = n - sno->xact.residual;
    int transferred;
    if (status != 0) {
        // The device could not even deliver its sense, so the router makes up key 0x0B, code 0x08
        // and returns it as 18 bytes of data. The valid flag is cleared afterwards because this
        // command already delivers that sense; left set, the next REQUEST SENSE would report it
        // again.
        vcmLoadSense(sno, 0x0B, 0, 0, 0x08, 0x00, 0, 0);
        csLogMsg(0, "Logical Unit Communications Error: key = %02x, code = %02x, qual = %02x\n", 11, 8, 0);
        memcpy(b.p, itl->sense, 18);
        transferred = 18;
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
    } else {
        // Byte 7 is the additional sense length, counted from byte 8: 0x0A means 18 bytes. It is
        // used if at least 8 bytes came; otherwise senseCap stands in.
        transferred = got >= 8 ? b.p[7] + 8 : (int)itl->senseCap;
    }
    int len = minInt(n, transferred);
    sno->done = transferred;
    int r = vcmCmdEntry(sno, nullptr, 0, kToHost, b.p, len, 0, 200);
    // The status test keeps the sense made up above from being posted as if the device had
    // reported it.
    if (len > 0 && b.p[2] != 0 && status == 0) {
        vcmPostSense(sno, itl->tdev, b.p, len);
        vcmPostUa(itl, b.p, len);
    }
    return r;
}

// Rewrites a device's mode pages in place and returns the new total length, or 0 when memory runs
// out. Pages are gathered in out and copied back behind the header, since an inserted or longer
// page written directly into buf would overwrite pages not yet read. The caller's buffer must have
// SCSICOMM_MODE_ROOM bytes beyond len.
int scsicommProcessModeSense(ITL* itl, UINT8* buf, UINT8* cdb, int len) {
    UINT8* out = static_cast<UINT8*>(amemcalloc(1, len + 2048, AMEM_IO));
    if (out == nullptr) return 0;
    bool ten = (cdb[0] >> 4) == 5;
    int hdr = minInt(headerLen(buf, cdb), len);
    int pc = cdb[2] >> 6, want = cdb[2] & 0x3F;
    int type = -1;
    vcmGetInitiatorInfo(itl->idev, &type, nullptr, nullptr, nullptr, nullptr, nullptr);
    TDEV* t = itl->tdev;
    // Pages the router owes even if the device does not return them. The loop inserts an owed page
    // ahead of the first higher code, and whatever is still owed after the loop is appended.
    bool owe18 = (type == IDEV_TYPE_FC || type == IDEV_TYPE_INTERNAL) && (want == 0x18 || want == 0x3F);
    bool owe0E = want == 0x3F && t != nullptr && t->inquiry[0] == 1;
    // The rewritten pages stay within the answer's buffer: what came plus
    // SCSICOMM_MODE_ROOM bytes (rewritten pages may be longer than the
    // device's).
    int room = len + SCSICOMM_MODE_ROOM - hdr;
    // MODE SENSE(6) says its data length in one byte: 256 bytes at most.
    if (!ten && room > 256 - hdr) room = 256 - hdr;
    int at = 0;
    UINT8 page[256];
    // A page goes in whole or not at all, so running out of room cannot leave a truncated page in
    // the answer.
    auto put = [&](const UINT8* p, int n) {
        if (n <= 0 || at + n > room) return false;
        memcpy(out + at, p, (size_t)n);
        at += n;
        return true;
    };
    auto put18 = [&]() {
        int n = comctl_page_18(page, pc);
        // Cleared before the attempt, so a page that does not fit is not tried again after the
        // loop.
        owe18 = false;
        return put(page, n);
    };
    auto put0E = [&]() {
        int n = sniaCopyModeSense(page, pc);
        owe0E = false;
        return put(page, n);
    };
    bool full = false;
    // For page 0x18, scsicommParse asked the device for page 0x0A instead, so the pages that came
    // back are not what the host wanted. They are skipped, and put18 supplies the answer below.
    if (want != 0x18) {
        for (int p = hdr; p + 2 <= len && !full;) {
            int code = buf[p] & 0x3F, plen = buf[p + 1];
            if (p + 2 + plen > len) break;
            // Example with both pages owed and a device that returns 0x0F and 0x1C: the router's
            // 0x0E goes in before 0x0F and its 0x18 before 0x1C.
            if (owe18 && code > 0x18 && !put18()) break;
            if (owe0E && code > 0x0E && !put0E()) break;
            switch (code) {
                case 0x02:
                    memset(page, 0, 16);
                    page[0] = 0x02;
                    page[1] = 0x0E;
                    full = !put(page, 16);
                    break;
                case 0x09: {
                    const UINT8 p9[4] = {0x09, 0x02, 0, 0};
                    full = !put(p9, 4);
                    break;
                }
                case 0x0A: full = !put(page, controlPage(itl, page, pc)); break;
                // The router's page takes the place of the device's while owe0E is set, that is,
                // when all pages were requested from a type 1 device. Otherwise the device's page
                // passes unchanged.
                case 0x0E: full = owe0E ? !put0E() : !put(buf + p, plen + 2); break;
                case 0x18: full = !put18(); break;
                default: full = !put(buf + p, plen + 2); break;
            }
            p += plen + 2;
        }
    }
    if (owe18 && !full) put18();
    if (owe0E && !full) put0E();
    int total = hdr + at;
    memcpy(buf + hdr, out, (size_t)at);
    // The mode data length does not count its own field, which is two bytes or one. A 4-byte
    // header, an 8-byte descriptor and a 12-byte page make 24 bytes, so byte 0 says 23.
    if (ten) bfPutBe16(buf, (UINT16)(total - 2));
    else buf[0] = (UINT8)(total - 1);
    amemfree(out);
    return total;
}

// Takes out of the host's parameter list the pages that the router handles itself, and stores the
// control page's settings in the nexus. Header and block descriptors stay. Returns the new length,
// which the caller must put into the CDB before it goes to the device, or 0 when memory runs out.
int scsicommProcessModeSelect(ITL* itl, UINT8* buf, UINT8* cdb, int len) {
    UINT8* out = static_cast<UINT8*>(amemcalloc(1, len + 2048, AMEM_IO));
    if (out == nullptr) return 0;
    bool ten = (cdb[0] >> 4) == 5;
    int hdr = minInt(headerLen(buf, cdb), len);
    TDEV* t = itl->tdev;
    int at = 0;
    for (int p = hdr; p + 2 <= len;) {
        int code = buf[p] & 0x3F, plen = buf[p + 1];
        if (p + 2 + plen > len) break;
        bool keep = true;
        if (code == 0x02 || code == 0x09 || code == 0x18) keep = false;
        if (code == 0x0A) {
            keep = false;
            // Bytes 2 and 3 of the page are read below, so a shorter page changes nothing. A host
            // that sends 0x02 in byte 2 gets 0x02 back from controlPage.
            if (plen >= 2) {
                UINT8 b2 = buf[p + 2], b3 = buf[p + 3];
                itl->controlMode = (UINT8)(((b2 & 2) ? ITL_CM_GLTSD : 0) | ((b2 & 1) ? ITL_CM_RLEC : 0) |
                                           (((b3 >> 4) << ITL_CM_QAM_SHIFT) & ITL_CM_QAM_MASK) |
                                           ((b3 & 2) ? ITL_CM_QERR : 0) | ((b3 & 1) ? ITL_CM_DQUE : 0));
            }
        }
        if (code == 0x0E && t != nullptr && t->inquiry[0] == 1) keep = false;
        if (keep) {
            memcpy(out + at, buf + p, (size_t)(plen + 2));
            at += plen + 2;
        }
        p += plen + 2;
    }
    memcpy(buf + hdr, out, (size_t)at);
    // The mode data length is reserved in MODE SELECT. A host that sends back what it got from
    // MODE SENSE would leave the old length here, so it is zeroed.
    if (ten) bfPutBe16(buf, 0);
    else buf[0] = 0;
    amemfree(out);
    return hdr + at;
}

// The new definition may change the version the device reports, so a successful command is
// followed by an 8-byte INQUIRY that refreshes ansiVersion. By then the host has its status, and
// the INQUIRY runs with device steps alone. Its failure leaves the old version and does not change
// the result.
int scsicommChangeDefinition(SNO* sno) {
    int r = vcmCmdEntry(sno, sno->cdb, 10, kWithData, scsintHostBuf(sno, sno->cdb[8]), sno->cdb[8], 0, 200);
    if (r != 0) return r;
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    UINT8 inq[8] = {};
    if (cdb != nullptr) {
        cdb[0] = 0x12;
        cdb[4] = 8;
        Buffer b(8);
        if (b.p != nullptr && vcmCmdEntry(sno, cdb, 6, kDevRead, b.p, 8, 0, 200) == 0) {
            memcpy(inq, b.p, 8);
            sno->itl->tdev->ansiVersion = inq[2] & 7;
        }
        amemfree(cdb);
    }
    return r;
}

// Passes READ ELEMENT STATUS through and edits the drive descriptors on the way. The walk goes
// over the 8-byte header, then over status pages that each have an 8-byte header of their own, and
// stays within the bytes the device reported and the host allowed.
int scsicommElemStatus(SNO* sno) {
    UINT8* cdb = sno->cdb;
    int len = cdbAllocLen(cdb, 7, 3);
    sno->xferLen = len;
    Buffer b(len);
    if (len > 0 && b.p == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    int status = vcmCmdEntry(sno, cdb, 12, kDevRead, b.p, len, 0, 600);
    if (status < 0) return status;
    int n = 0;
    if (status == 0 && len >= 8) {
        n = minInt((int)((b.p[5] << 16 | b.p[6] << 8 | b.p[7]) + 8), len);
        for (int p = 8; p + 8 <= n;) {
            int type = b.p[p] & 0x0F;
            int dlen = b.p[p + 2] << 8 | b.p[p + 3];
            int bytes = b.p[p + 5] << 16 | b.p[p + 6] << 8 | b.p[p + 7];
            int end = minInt(p + 8 + bytes, n);
            // Element type 4 is a data transfer element, a drive. The mask 0xC8 clears the
            // ID-valid and LU-valid bits and the LUN, and byte 7 is the bus address: these
            // describe the drive's place on its own bus, not the address a host uses through the
            // router. A dlen of at least 8 keeps both bytes inside the descriptor and makes the
            // loop advance.
            if (type == 4 && dlen >= 8)
                for (int d = p + 8; d + dlen <= end; d += dlen) {
                    b.p[d + 6] &= 0xC8;
                    b.p[d + 7] = 0;
                }
            if (bytes <= 0) break;
            p = end;
        }
    }
    sno->done = n;
    return vcmCmdEntry(sno, nullptr, 0, n > 0 ? kToHost : XACT_SEND_STATUS_TO_HOST, b.p, n, status, 60);
}

// Sends the command without data, then polls with TEST UNIT READY until the drive answers again,
// and gives the host its status last. There are at most 20 polls, each after taskDelay(300). The
// CDB in sno is overwritten by the poll, so the original command cannot be read from it
// afterwards.
int scsicommHPLTOFWLoad(SNO* sno) {
    UINT8* cdb = sno->cdb;
    int r = vcmCmdEntry(sno, cdb, 10, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 600);
    if (r == 0) {
        memset(cdb, 0, 10);
        for (int k = 0; k < 20; k++) {
            taskDelay(300);
            r = vcmCmdEntry(sno, cdb, 6, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 60);
            if (r == 0) break;
            UINT8 key = sno->itl->sense[2];
            // CHECK CONDITION with key 2 (not ready) or 6 (unit attention) also ends the wait as a
            // success, because a drive that reports either is responding again. If the polls run
            // out, the last failure goes to the host, a negative one as status 2.
            if (r == 2 && (key == 0x02 || key == 0x06)) {
                r = 0;
                break;
            }
        }
    }
    return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, r < 0 ? 2 : r, 60);
}

// The command-and-control LUN's copy commands: EXTENDED COPY and RECEIVE
// COPY RESULTS go to the data mover, as on every other router LUN.
int scsiCmdParse(SNO* sno) {
    switch (sno->cdb[0]) {
        case 0x83:
        case 0xC3: return dmvTaskSpawn(sno);
        case 0x84:
        case 0xC4: return dmvReceiveCopyResults(sno);
        default: return vcmIllReq(sno, 0x20, 0, 1, 0, -1), 2;
    }
}

// Dispatches on the operation code. Commands that need no change run as one vcmCmdEntry call with
// the steps combined; those the router rewrites are split into a device part and a host part. The
// last argument is the time limit, longer for operations that move the medium, such as 1200 for
// REWIND and 4200 for LOCATE.
int scsicommParse(SNO* sno) {
    UINT8* cdb = sno->cdb;
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    switch (cdb[0]) {
        case 0x00: return vcmCmdEntry(sno, cdb, 6, kNoData, nullptr, 0, 0, 60);
        case 0x01:
        case 0x1B: return vcmCmdEntry(sno, cdb, 6, kNoData, nullptr, 0, 0, 1200);
        case 0x0B:
        case 0x0C:
        case 0x1E: return vcmCmdEntry(sno, cdb, 6, kNoData, nullptr, 0, 0, 200);
        case 0x03: return scsicommProcessSense(sno);
        case 0x12: return scsicommInquiry(sno);
        case 0x16: return vcmReserve(sno);
        case 0x17: return vcmRelease(sno);
        case 0x56: return vcmReserve10(sno);
        case 0x57: return vcmRelease10(sno);
        case 0x15:
        case 0x55: {
            bool ten = cdb[0] == 0x55;
            int len = ten ? cdbAllocLen(cdb, 7, 2) : cdb[4];
            int cdbLen = ten ? 10 : 6;
            if (len == 0) return vcmCmdEntry(sno, cdb, cdbLen, kNoData, nullptr, 0, 0, 200);
            Buffer b(len + 256);
            if (b.p == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
            sno->xferLen = len;
            // Takes the parameters from the host without starting the device, as the pages must be
            // filtered first.
            int r = vcmCmdEntry(sno, cdb, cdbLen, XACT_GET_DATA_FROM_HOST, b.p, len, 0, 60);
            // Parameters that did not all arrive never reach the device; the
            // host still gets the status of its command.
            if (r != 0) return r == -1 ? -1 : (vcmSendStatus(sno, r) == -1 ? -1 : r);
            int n = scsicommProcessModeSelect(itl, b.p, cdb, len);
            // The device must expect the filtered length. In MODE SELECT(6), a 4-byte header with
            // a 12-byte control page and a 16-byte page 0x10 arrives as 32 bytes and leaves as 20,
            // so cdb[4] becomes 0x14.
            if (ten) bfPutBe16(cdb + 7, (UINT16)n);
            else cdb[4] = (UINT8)n;
            return vcmCmdEntry(sno, cdb, cdbLen,
                               XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET | XACT_SEND_STATUS_TO_HOST, b.p, n,
                               0, 200);
        }
        case 0x1A:
        case 0x5A: {
            bool ten = cdb[0] == 0x5A;
            int alloc = ten ? cdbAllocLen(cdb, 7, 2) : cdb[4];
            // More than the host may have asked for, so that whole pages can be rewritten even
            // when the host wants just the header. The cut to alloc comes with the answer, while
            // the header still gives the full length.
            int ask = ten ? 2048 : 254;
            int cdbLen = ten ? 10 : 6;
            sno->xferLen = alloc;
            Buffer b(ask + 256);
            if (b.p == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
            UINT8 saved[10];
            memcpy(saved, cdb, (size_t)cdbLen);
            if (ten) bfPutBe16(cdb + 7, 0x0800);
            else cdb[4] = 0xFE;
            // The router answers page 0x18 itself. The device is asked for its control page
            // instead, which brings a header and any block descriptors without needing the device
            // to support 0x18.
            if ((cdb[2] & 0x3F) == 0x18) cdb[2] = (UINT8)((cdb[2] & 0xC0) | 0x0A);
            int status = vcmCmdEntry(sno, cdb, cdbLen, kDevRead, b.p, ask, 0, 200);
            // Must come before scsicommProcessModeSense, which reads the requested page from the
            // CDB: with 0x0A still there it would not see that the host wanted 0x18.
            memcpy(cdb, saved, (size_t)cdbLen);
            if (status != 0) {
                if (status < 0) return status;
                return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, 60);
            }
            int got = ask - sno->xact.residual;
            int n = scsicommProcessModeSense(itl, b.p, cdb, got);
            sno->done = n;
            return vcmCmdEntry(sno, nullptr, 0, kToHost, b.p, minInt(n, alloc), status, 60);
        }
        case 0x1C: {
            int len = cdbAllocLen(cdb, 3, 2);
            sno->xferLen = len;
            return vcmCmdEntry(sno, cdb, 6, kDevRead | kToHost, scsintHostBuf(sno, len), len, 0, 1800);
        }
        case 0x1D: {
            int len = cdbAllocLen(cdb, 3, 2);
            return vcmCmdEntry(sno, cdb, 6, kWithData, scsintHostBuf(sno, len), len, 0, 1800);
        }
        case 0x2B: return vcmCmdEntry(sno, cdb, 10, kNoData, nullptr, 0, 0, 4200);
        case 0xA7: return vcmCmdEntry(sno, cdb, 12, kNoData, nullptr, 0, 0, 600);
        case 0x3B: {
            int len = cdbAllocLen(cdb, 6, 3);
            int mode = cdb[1] & 0x0F;
            if (mode == 10 || mode == 11) return illegal(sno, 0x24, 1, 0);
            // A WRITE BUFFER without data in this form gets the handler that waits for the drive
            // to respond again before the host is given its status.
            if (len == 0 && cdb[1] == 0x05 && cdb[2] == 1 && memcmp(t->inquiry + 8, "HP", 2) == 0 &&
                t->DeviceType == 1)
                return scsicommHPLTOFWLoad(sno);
            Buffer b(len, AMEM_SYSTEM);
            if (len > 0 && b.p == nullptr) return vcmHwError(sno, 0x83, 0x07, 0), 2;
            return vcmCmdEntry(sno, cdb, 10, kWithData, b.p, len, 0, 600);
        }
        case 0x3C: {
            int mode = cdb[1] & 0x0F;
            if (mode == 10 || mode == 11) return illegal(sno, 0x24, 1, 0);
            int len = cdbAllocLen(cdb, 6, 3);
            sno->xferLen = len;
            return vcmCmdEntry(sno, cdb, 10, kDevRead | kToHost, scsintHostBuf(sno, len), len, 0, 300);
        }
        case 0x40: return scsicommChangeDefinition(sno);
        case 0x4C: {
            int len = cdbAllocLen(cdb, 7, 2);
            return vcmCmdEntry(sno, cdb, 10, len > 0 ? kWithData : kNoData, scsintHostBuf(sno, len), len, 0, 200);
        }
        case 0x4D: return readAndAnswer(sno, 10, cdbAllocLen(cdb, 7, 2), 200, 2, 2, 4);
        case 0x83:
        case 0xC3: return dmvTaskSpawn(sno);
        case 0x84:
        case 0xC4: return dmvReceiveCopyResults(sno);
        case 0xA0: return bnxccReportLuns(sno);
        case 0xB4:
        case 0xB5:
        // Three count bytes at offset 5 plus the 8-byte header: 00 00 34 gives 52 + 8 = 60 bytes,
        // cut to the host's length.
        case 0xB8: return readAndAnswer(sno, 12, cdbAllocLen(cdb, 7, 3), 1200, 5, 3, 8);
        case 0xDF:
            if (vendorMode()) {
                // With no reservation there is nothing to release; the host gets good status and
                // the device is not contacted.
                if (t->ResvITL == nullptr) {
                    csLogMsg(0, "Rcvd & Prcsd Lun Release WO/Reservation");
                    return vcmSendStatus(sno, 0);
                }
                // Only the holder of the reservation may release it.
                if (t->ResvITL != itl) return vcmSendStatus(sno, 0x18);
                // The queued commands of the nexus go; the task with this
                // command's own tag is the release itself, which must still
                // be answered, so it is not aborted.
                vcmClearQueue(itl);
                pvlClearQueue(itl);
                t->ResvITL = nullptr;
                t->reservingITL = nullptr;
                static const UINT8 release[6] = {0x17, 0, 0, 0, 0, 0};
                // The device gets a plain RELEASE(6) in place of this code, so its own reservation
                // goes along with the router's record cleared above. Its status is what the host
                // receives for the command.
                memcpy(cdb, release, 6);
                int r = vcmCmdEntry(sno, cdb, 6, kNoData, nullptr, 0, 0, 60);
                csLogMsg(0, "Rcvd & Prcsd Lun Release w/Reservation");
                return r;
            }
            return illegal(sno, 0x20, 0, -1);
        default: return illegal(sno, 0x20, 0, -1);
    }
}
