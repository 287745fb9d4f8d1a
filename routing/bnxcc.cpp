// The command-and-control LUN: its TDEV and start, the parse of its
// commands, INQUIRY with the vital product data pages, the identification
// descriptors every handler reports, REPORT LUNS, REQUEST SENSE and the
// asynchronous event notification of device map changes.
#include "routing/bnxcc.h"

#include <errno.h>

#include <initializer_list>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board/bnx.h"
#include "board/bnxversion.h"
#include "board/filesys.h"
#include "board/firmwareMode.h"
#include "board/sysvpd.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "pf/hostLib.h"
#include "pf/ifLib.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "routing/bnxccBuf.h"
#include "routing/cdblog.h"
#include "routing/comctl.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"
#include "scsi/scCmd.h"

extern "C" {

// Answers the SCSI commands addressed to the router itself. bnxccInit builds a zeroed TDEV, fills
// its handler table and maps it; bnxccParse is then its command handler, which checks the CDB and
// any unit attention before it dispatches by opcode to a handler here or in routing/bnxccBuf.cpp.
// A handler finishes its own command and returns the status, with data going out through
// bnxccSendData. Beside this command path, nexuses that enable event notification are kept in
// bnxccAenList under intLock, and bnxccAenChange goes through that list when the device map
// changes.
int bnxNoCC = 0;
int bnxCCLun = 0;
int bnxcc_id = 1;
int bnxcc_lun = 0;
int bnxccDevType = 0x0C;
int bnxccDebug = 0;
TDEV* bnxCCTdev = nullptr;
LIST bnxccAenList;

}  // extern "C"

namespace {

// Set once bnxccInit has initialised bnxccAenList. The enable, disable and event functions test it
// first, because they can be called while the list head is still unset.
bool aenListMade = false;

// link has to stay the first member: the list functions hand back NODE pointers, and the code
// casts them straight to AenNode.
struct AenNode {
    NODE link;
    ITL* itl;
    UINT32 sent;  // the last announcement this nexus was sent
};
// Number of the latest announcement. It is changed and compared under intLock, and a node whose
// sent differs from the current round still has to be served.
UINT32 aenRound = 0;

const int kGood = 0, kCheck = 2;


// The control LUN sits at channel, id and LUN 0, and its name is the router's Fibre Channel name
// with bit 0x10000000 set in the high word. A high word of 0x00000060, for example, is reported as
// 0x10000060. The out values are untouched when tdev is null.
int bnxccInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* hi, UINT32* lo) {
    if (tdev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *chan = *id = *lun = 0;
    *hi = fc_wwn_hi | 0x10000000u;
    *lo = fc_wwn_lo;
    return 0;
}

int bnxccEntry(XACT*) { return -1; }
int bnxccIdentify(TDEV*, int n, int, int, int, int, int, int) { return bnxIdDisplay(n); }
int bnxccDevShow(TDEV* tdev) { return printf("Cmd/Cntrl Status %xh", (unsigned)tdev->blocks); }
int bnxccAbort(XACT*) { return 0; }
int bnxccPostSense(SNO*, TDEV*, UINT8*, int) { return 0; }
int bnxccReset(TDEV*, ITL*) { return 0; }
int bnxccSetup() { return 0; }

// Writes exactly 36 bytes. Byte 4 counts what follows it, so 31 is 36 - 5 and has to change with
// the size. The names and revision are read afresh on each call, so an INQUIRY reply follows a
// name change at once, while the copy in the TDEV needs bnxccReloadInqNames.
void fillStandardInquiry(UINT8* q) {
    memset(q, 0, 36);
    q[0] = (UINT8)bnxccDevType;
    q[2] = 3;
    q[3] = 0xB2;
    q[4] = 31;
    q[5] = 0xC0;
    q[7] = 0x32;
    memcpy(q + 8, inqVendorName, 8);
    memcpy(q + 16, inqProductName, 16);
    char rev[8];
    sprintFwareRev(rev);
    memcpy(q + 32, rev, 4);
}

// sn needs room for 17 bytes: b is cut at 16 characters before the copy. When the board data
// cannot be read the result is an empty string, which callers pad with blanks or send as a page
// without data.
void unitSerial(char* sn) {
    char b[18] = {};
    if (sysVpdSnGet(b) != OK) b[0] = 0;
    b[16] = 0;
    strcpy(sn, b);
}

// Returns only the host's type and channel; the other values are dropped. The outputs count only
// when the result is 0, so callers test that before they look at the type.
int hostInfo(SNO* sno, int* type, int* chan) {
    int id, ht;
    UINT32 hi, lo;
    if (sno->itl == nullptr || vcmGetInitiatorInfo(sno->itl->idev, type, chan, &id, &hi, &lo, &ht) != 0) return -1;
    return 0;
}

}  // namespace

extern "C" {

// The shorter of n and alloc is sent, while xferLen keeps what the host asked for. With n = 36 and
// alloc = 255, 36 bytes go out against a request of 255; with alloc = 5 only 5 go out. Callers
// free buf, or leave the stack frame that holds it, as soon as this returns, so the transfer must
// not need it afterwards.
int bnxccSendData(SNO* sno, const void* buf, int n, UINT32 alloc) {
    int len = n <= 0 ? 0 : (UINT32)n < alloc ? n : (int)alloc;
    if (len <= 0) return vcmSendStatus(sno, kGood), kGood;
    // xferLen is signed, so a four-byte allocation length above 0x7FFFFFFF is capped here instead
    // of turning negative.
    sno->xferLen = alloc > 0x7FFFFFFFu ? 0x7FFFFFFF : (INT32)alloc;
    sno->done = len;
    int r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, const_cast<void*>(buf),
                        len, kGood, 30);
    return r < 0 ? kCheck : kGood;
}

// buf needs 5 bytes: four characters and the NUL. The inquiry builders copy just the first four,
// because the revision field in the data has no terminator.
int sprintFwareRev(char* buf) {
    int minor = ((fware_min_rev >> 4) & 0xF) * 10 + (fware_min_rev & 0xF);
    char sub;
    if (fware_sub_rev <= 9) {
        sub = (char)('0' + fware_sub_rev);
    } else {
        // From 10 up, the two nibbles are read as decimal digits and mapped to a letter: 0x10
        // gives 10, and 10 + 55 is 'A'; 0x35 gives 35, which is 'Z'.
        int d = ((fware_sub_rev >> 4) & 0xF) * 10 + (fware_sub_rev & 0xF);
        sub = d <= 36 ? (char)(d + 55) : '*';
    }
    char t[16];
    snprintf(t, sizeof t, "%d%02x%c", fware_maj_rev, minor & 0xFF, sub);
    memcpy(buf, t, 4);
    buf[4] = 0;
    return 4;
}

int tRev(int major, int minor, int sub) {
    int m = ((minor >> 4) & 0xF) * 10 | (minor & 0xF);
    char c = sub <= 9 ? (char)sub : sub <= 36 ? (char)(sub + 55) : '*';
    printf("%d%02x%c\n", major, m & 0xFF, c);
    return 0;
}

int bnxccFwLoadCheck(int) { return chdir(ffsRoot) == 0 ? 0 : -1; }

// Refreshes the name and revision fields of the inquiry data held in the TDEV after the product
// strings have changed. Before bnxccInit has made the TDEV there is nothing to refresh, and the
// call succeeds.
int bnxccReloadInqNames(void) {
    if (bnxCCTdev == nullptr) return 0;
    memcpy(bnxCCTdev->inquiry + 8, inqVendorName, 8);
    memcpy(bnxCCTdev->inquiry + 16, inqProductName, 16);
    char rev[8];
    sprintFwareRev(rev);
    memcpy(bnxCCTdev->inquiry + 32, rev, 4);
    return 0;
}

// The order matters. The default of bnxNoCC goes in before systemRegister, since bnxNoCC is read
// right after that call and a later assignment would wipe what it left there. setProductStrings
// must precede fillStandardInquiry, which copies the names.
int bnxccInit(void) {
    bnxNoCC = 0;
    systemRegister();
    // Mode 1 keeps device type 0x0C in the low five bits and adds 0x20 in the qualifier bits above
    // them, giving 0x2C. The same value later becomes byte 0 of the INQUIRY replies.
    bnxccDevType = bnxNoCC == 1 ? 0x2C : 0x0C;
    setProductStrings();
    TDEV* t = static_cast<TDEV*>(amemcalloc(1, (int)sizeof(TDEV), AMEM_PCI));
    if (t == nullptr) {
        printf("bnxccInit: calloc Failed for tdev\n");
        return -1;
    }
    t->CtrlType = TDEV_CTRL_INTERNAL;
    t->DeviceType = (UINT32)bnxccDevType;
    t->ops.entry = bnxccEntry;
    t->ops.getInfo = bnxccInfo;
    t->ops.abort = bnxccAbort;
    t->ops.postSense = bnxccPostSense;
    t->ops.setup = PF_FUNC(bnxccSetup);
    t->ops.devReset = bnxccReset;
    t->ops.parse = bnxccParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = bnxccIdentify;
    t->ops.enableAEN = bnxccEnableAEN;
    t->ops.disableAEN = bnxccDisableAEN;
    t->ops.devShow = bnxccDevShow;
    fillStandardInquiry(t->inquiry);
    t->UaQueue = uaQCreate();
    if (t->CLE == nullptr) t->CLE = amemcalloc(1, (int)sizeof(CLE), AMEM_SYSTEM);
    bnxCCTdev = t;
    // In mode 2 the TDEV is still built and bnxCCTdev is set, but it is not entered in the device
    // map.
    if (bnxNoCC != 2)
        mapAddBnxDevice(t, bnxcc_id, bnxcc_lun, bnxCCLun);
    else
        printf("Running without CC\n");
    lstInit(&bnxccAenList);
    aenListMade = true;
    int h;
    // Registered last, so that the list is ready before the first map event can reach
    // bnxccAenChange.
    csRegEventNotify(MAP_EVCLASS, CS_ANY, bnxccAenChange, nullptr, CS_NOTIFY_ASAP, &h);
    return 0;
}

// On -1, *bad is the index of the offending CDB byte, which the caller passes on as the field
// pointer. A page code without the EVPD bit, as in 12 00 80, fails with *bad = 2; a byte 1 other
// than 0 or 1 fails with *bad = 1. Standard data is 0x100, a value no one-byte page code can take.
int bnxccInquiryPage(const UINT8* cdb, int cdbLen, int* bad) {
    *bad = 0;
    if (cdb == nullptr || cdbLen < 6) return *bad = 0, -1;
    if (cdb[1] == 0) {
        if (cdb[2] != 0) return *bad = 2, -1;
        return 0x100;  // standard data
    }
    if (cdb[1] != 1) return *bad = 1, -1;
    switch (cdb[2]) {
        case 0x00: case 0x80: case 0x83: case 0xC0: case 0xC1: case 0xC2: case 0xE0: return cdb[2];
        default: return *bad = 2, -1;
    }
}

// Appends identification descriptors to buf and returns their total length, without the page
// header. The most it writes is 124 bytes: 60 for the text descriptor, 32 for the device address
// and names, and 32 for the port. With no nexus or no device it returns 0 and the page is empty.
int inqPage83(SNO* sno, UINT8* buf) {
    TDEV* t = sno->itl != nullptr ? sno->itl->tdev : nullptr;
    if (t == nullptr) return 0;
    int n = 0;
    char text[64];
    if (t->CtrlType != TDEV_CTRL_INTERNAL) {
        char sn[40] = {};
        char page[36] = {};
        int htype = -1, chan = 0;
        if (hostInfo(sno, &htype, &chan) == 0 && htype == IDEV_TYPE_INTERNAL) {
            // The router's own command: an internal command for the serial
            // number would wait behind this one on the same nexus. Only the
            // number already read serves.
            int len = t->serial[3] < 32 ? t->serial[3] : 32;
            memcpy(sn, t->serial + 4, (size_t)len);
        } else if (scsiGetSn(t, reinterpret_cast<UINT8*>(page), 36) > 4) {
            memcpy(sn, page + 4, 32);
        }
        // The identity fields are not NUL-terminated: cut them to their width.
        char v[9], p[17];
        memcpy(v, t->inquiry + 8, 8), v[8] = 0;
        memcpy(p, t->inquiry + 16, 16), p[16] = 0;
        // Fixed widths give 8 + 16 + 32 = 56 characters, which with the NUL fit text; the control
        // LUN's own form below has 8 + 16 + 16 = 40.
        snprintf(text, sizeof text, "%-8.8s%-16.16s%-32.32s", v, p, sn);
    } else {
        char sn[20];
        unitSerial(sn);
        snprintf(text, sizeof text, "%-8s%-16s%-16s", inqVendorName, inqProductName, sn);
    }
    int tl = (int)strlen(text);
    buf[n++] = 2, buf[n++] = 0, buf[n++] = 0, buf[n++] = (UINT8)tl;
    memcpy(buf + n, text, (size_t)tl);
    n += tl;
    int chan, id, lun;
    UINT32 hi, lo;
    if (vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo) == 0) {
        const UINT8 a[8] = {1, 0, 0, 4, (UINT8)t->CtrlType, (UINT8)chan, (UINT8)id, (UINT8)lun};
        memcpy(buf + n, a, 8);
        n += 8;
        // The same eight-byte name is given twice, once under each identifier type, so a host that
        // looks for just one of them finds it.
        for (int type : {2, 3}) {
            buf[n++] = 1, buf[n++] = (UINT8)type, buf[n++] = 0, buf[n++] = 8;
            bfPutBe32(buf + n, hi), bfPutBe32(buf + n + 4, lo);
            n += 8;
        }
    }
    int htype, port;
    // Only Fibre Channel hosts get these descriptors. They describe the router port the command
    // came in on, which the 0x10 in the second byte marks, where the ones above describe the
    // device.
    if (hostInfo(sno, &htype, &port) == 0 && htype == IDEV_TYPE_FC) {
        const UINT8 a[8] = {1, 0x14, 0, 4, 0, 0, 0, (UINT8)port};
        memcpy(buf + n, a, 8);
        n += 8;
        UINT32 nh = 0, nl = 0, ph = 0, pl = 0;
        fcPortNamesGet(port, &nh, &nl, &ph, &pl);
        for (int type : {2, 3}) {
            buf[n++] = 1, buf[n++] = (UINT8)(0x10 | type), buf[n++] = 0, buf[n++] = 8;
            bfPutBe32(buf + n, ph), bfPutBe32(buf + n + 4, pl);
            n += 8;
        }
    }
    return n;
}

// Returns the reply length, or -1 when the request has already been refused through vcmIllReq, so
// the caller must not answer again. buf needs 256 zeroed bytes. For the vital pages n counts from
// the start of buf, header included.
int bnxccInquiryData(SNO* sno, UINT8* buf) {
    int bad;
    int page = bnxccInquiryPage(sno->cdb, sno->cdbLen, &bad);
    if (page < 0) {
        vcmIllReq(sno, 0x24, 0, 1, bad, -1);
        return -1;
    }
    if (page == 0x100) {
        fillStandardInquiry(buf);
        return 36;
    }
    buf[0] = (UINT8)bnxccDevType;
    buf[1] = (UINT8)page;
    buf[2] = 0;
    int n = 4;
    char t[256];
    switch (page) {
        case 0x00: {
            const UINT8 pages[] = {0x00, 0x80, 0x83, 0xC0, 0xC1, 0xC2};
            memcpy(buf + 4, pages, sizeof pages);
            n += (int)sizeof pages;
            break;
        }
        case 0x80: {
            unitSerial(t);
            memcpy(buf + 4, t, strlen(t));
            n += (int)strlen(t);
            break;
        }
        case 0x83: n += inqPage83(sno, buf + 4); break;
        case 0xC0: {
            char sn[20];
            unitSerial(sn);
            char v[9], p[17];
            memcpy(v, bnxProduct[0].vendor, 8), v[8] = 0;
            memcpy(p, inqProductName, 16), p[16] = 0;
            snprintf(t, sizeof t, "%-8.8s%-16.16s%-16.16s", v, p, sn);
            memcpy(buf + 4, t, 40);
            n += 40;
            break;
        }
        case 0xC1: {
            const char* name = getFirmwareName();
            int len = snprintf(t, sizeof t, "%s %c%04x.%02x Built %s", name ? name : "", fware_varient, fware_xrev,
                               fware_sub_rev, bnxCreationDate ? bnxCreationDate : "");
            // snprintf returns the length the text would have had, which can exceed t. The cap at
            // 200 keeps the copy inside t and the page length inside its single byte.
            if (len > 200) len = 200;
            memcpy(buf + 4, t, (size_t)len);
            n += len;
            break;
        }
        case 0xC2: {
            snprintf(t, sizeof t, "%08x%08x", (unsigned)my_id_hi, (unsigned)my_id_lo);
            memcpy(buf + 4, t, 16);
            // The address field is always 16 wide, at bytes 20 to 35, and stays blank when the
            // interface has no address; the host name therefore starts at 36 in either case.
            memset(buf + 20, ' ', 16);
            char ip[32] = {};
            if (ifAddrGet(const_cast<char*>("korEmac0"), ip) == OK) memcpy(buf + 20, ip, strnlen(ip, 16));
            char host[256] = {};
            if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
            // At 215 characters the page ends at 36 + 215 = 251, within the 256-byte buffer, and
            // its length byte is 247.
            int hl = (int)strnlen(host, 215);
            memcpy(buf + 36, host, (size_t)hl);
            n = 36 + hl;
            break;
        }
        case 0xE0:
            // A whole page, header and all: its length byte is set again below.
            n = kt900PageE0(sno, buf, 200);
            buf[0] = (UINT8)bnxccDevType;
            buf[1] = (UINT8)page;
            break;
    }
    // The length byte leaves out the 4-byte header: page 00 lists six codes, so n is 10 and this
    // is 6.
    buf[3] = (UINT8)(n - 4);
    return n;
}

int bnxccReportLuns(SNO* sno) {
    ITL* itl = sno->itl;
    if (itl->flags & 0x8000u) return vcmIllReq(sno, 0x20, 0, 1, 0, -1), kCheck;
    const UINT8* c = sno->cdb;
    UINT32 alloc = bfGetBe32(c + 6);
    // A reply needs 16 bytes for the 8-byte header and one 8-byte entry, so 1 to 15 is refused.
    // Zero is not an error and ends with GOOD and no data.
    if (alloc >= 1 && alloc <= 15) return vcmIllReq(sno, 0x24, 0, 1, 6, -1), kCheck;
    if (alloc == 0) return vcmSendStatus(sno, kGood), kGood;
    const int size = 8 + 8 * MAP_MAX_DEVS;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, size, AMEM_IO));
    if (buf == nullptr) {
        printf("amemalloc fails\n");
        return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    }
    int mode = (itl->flags & ITL_FLAG_SOIP) ? 1 : (itl->flags & ITL_FLAG_FC_HOST4) ? 2 : 0;
    int len = vcmIdevGetLuns(sno, buf, size, mode);
    int st;
    // errno is still the one vcmIdevGetLuns set; a call added between the two would have to
    // preserve it. ENOTSUP falls back to the router's own list only if the host side has no
    // getLuns handler at all. If it has one and that reports ENOTSUP, the command is refused.
    if (len < 0 && errno == ENOTSUP && itl->idev != nullptr && itl->idev->ops.getLuns == nullptr) {
        // A host side without its own list: every presented router LUN.
        mapGetLuns(0, buf, &len);
        st = bnxccSendData(sno, buf, len, alloc);
    } else if (len < 0) {
        st = errno == ENOTSUP ? (vcmIllReq(sno, 0x20, 0, 1, 0, -1), kCheck)
                              : (vcmLoadSense(sno, 3, 0, 0, 0x08, 0, 0, 0), vcmSendStatus(sno, kCheck), kCheck);
    } else {
        st = bnxccSendData(sno, buf, len, alloc);
    }
    amemfree(buf);
    return st;
}

// Without stored sense it builds an empty 18-byte record, whose byte 7 is 10 = 18 - 8.
// ITL_FLAG_SENSE_REPEAT then stays set after the reply, so the next request finds that record
// instead of building another. The flag word is changed under fastIntLock because each update is a
// read and a write back.
int bnxccRequestSense(SNO* sno) {
    ITL* itl = sno->itl;
    UINT32 key = fastIntLock();
    if ((itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT)) == 0) {
        memset(itl->sense, 0, 18);
        itl->sense[0] = 0x70;
        itl->sense[7] = 10;
        itl->senseLen = 18;
        itl->flags |= ITL_FLAG_SENSE_REPEAT;
    }
    fastIntUnlock(key);
    UINT8* buf = static_cast<UINT8*>(amemalloc(ITL_SENSE_SIZE, AMEM_IO));
    if (buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    // The stored length is cut to ITL_SENSE_CAPACITY before the copy, and bnxccSendData cuts it
    // again to the one-byte allocation length in the CDB.
    int len = (int)(itl->senseLen > ITL_SENSE_CAPACITY ? ITL_SENSE_CAPACITY : itl->senseLen);
    memcpy(buf, itl->sense, (size_t)len);
    int st = bnxccSendData(sno, buf, len, sno->cdb[4]);
    amemfree(buf);
    key = fastIntLock();
    // The sense just reported, and the pending unit attention with it, is used up here.
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING);
    fastIntUnlock(key);
    return st;
}

// The checks come before the dispatch, so a malformed CDB or an outstanding unit attention ends
// the command before a handler changes anything. Handlers have already answered the host when they
// return; st serves only the log and the caller.
int bnxccParse(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    if (bnxccDebug > 1) printf("Command %02xh\n", op);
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
    int st;
    switch (op) {
        case 0x00:
            if (bnxccDebug > 1) printf("bnxcc: TUR GOOD\n");
            vcmSendStatus(sno, kGood);
            st = kGood;
            break;
        case 0x03: {
            UINT32 key = fastIntLock();
            itl->flags |= ITL_FLAG_RS_SEEN;
            fastIntUnlock(key);
            st = bnxccRequestSense(sno);
            break;
        }
        case 0x08: {
            const UINT8* c = sno->cdb;
            // Only a read of one block at address 0 (08 00 00 00 01) is served, with 512 zero
            // bytes. Other reads are refused like an unknown opcode.
            if ((c[1] & 0x1F) == 0 && c[2] == 0 && c[3] == 0 && c[4] == 1) {
                UINT8* z = static_cast<UINT8*>(amemcalloc(1, 512, AMEM_IO));
                if (z == nullptr) {
                    st = (vcmHwError(sno, 0x80, 0x20, 0), kCheck);
                    break;
                }
                st = bnxccSendData(sno, z, 512, 512);
                amemfree(z);
            } else {
                st = (vcmIllReq(sno, 0x20, 0, 1, 0, -1), kCheck);
            }
            break;
        }
        case 0x12: {
            int alloc = (sno->cdb[3] << 8) | sno->cdb[4];
            UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
            if (buf == nullptr) {
                printf("amemalloc fails\n");
                st = (vcmHwError(sno, 0x80, 0x20, 0), kCheck);
                break;
            }
            int n = bnxccInquiryData(sno, buf);
            // bnxccInquiryData has already refused the command, so nothing is sent here.
            if (n < 0) {
                if (bnxccDebug > 0) printf("bnxccInquiryData returns %d\n", n);
                st = kCheck;
            } else {
                st = bnxccSendData(sno, buf, n, alloc);
            }
            amemfree(buf);
            break;
        }
        case 0xA0: st = bnxccReportLuns(sno); break;
        case 0x1A:
        case 0x5A: st = bnxccModeSense(sno); break;
        case 0x15:
        case 0x55: st = bnxccModeSelect(sno); break;
        case 0x3B: st = bnxccWriteBuffer(sno); break;
        case 0x3C: st = bnxccReadBuffer(sno); break;
        case 0xA3: st = bnxccMaintenanceIn(sno); break;
        case 0xA4: st = bnxccMaintenanceOut(sno); break;
        case 0xC0: st = bnxccVendorReboot(sno); break;
        case 0x83:
        case 0x84:
        case 0xC3:
        case 0xC4: st = scsiCmdParse(sno); break;
        default:
            if (bnxccDebug > 0) printf("Unknown cmd %02xh in BNX parse\n", op);
            st = (vcmIllReq(sno, 0x20, 0, 1, 0, -1), kCheck);
            break;
    }
    cleLog(sno, CLE_STATUS);
    if (bnxccDebug > 1) printf("bnxcc: Status %02xh\n", st);
    return st;
}

// ---- asynchronous event notification

ITL* bnxccGetAenItl(ITL* itl) {
    int key = intLock();
    ITL* found = nullptr;
    for (NODE* n = lstFirst(&bnxccAenList); n != nullptr && aenListMade; n = lstNext(n))
        if (reinterpret_cast<AenNode*>(n)->itl == itl) found = itl;
    intUnlock(key);
    return found;
}

int bnxccEnableAEN(SNO* sno) {
    if (aenListMade && bnxccGetAenItl(sno->itl) == nullptr) {
        AenNode* n = static_cast<AenNode*>(amemcalloc(1, (int)sizeof(AenNode), AMEM_SYSTEM));
        if (n != nullptr) {
            n->itl = sno->itl;
            int key = intLock();
            // Marks the nexus as already served for the current round, so it hears only of later
            // changes. With the zero left by amemcalloc, a round under way would pick it up as
            // unserved.
            n->sent = aenRound;
            lstAdd(&bnxccAenList, &n->link);
            intUnlock(key);
        }
    }
    // Called whether or not a node was added, so a repeated enable adds no second node but still
    // reaches the common layer.
    return vcmEnableAEN(sno);
}

// The node is unlinked under the lock and freed after it, when no list walk can reach it any more.
// Returns -1 for a nexus that is not in the list.
int bnxccDisableAEN(ITL* itl) {
    if (!aenListMade) return -1;
    AenNode* found = nullptr;
    int key = intLock();
    for (NODE* n = lstFirst(&bnxccAenList); n != nullptr; n = lstNext(n))
        if (reinterpret_cast<AenNode*>(n)->itl == itl) {
            found = reinterpret_cast<AenNode*>(n);
            lstDelete(&bnxccAenList, n);
            break;
        }
    intUnlock(key);
    if (found == nullptr) return -1;
    amemfree(found);
    return 0;
}

void bnxccAenChange(CsEventMessage* msg, void*) {
    if (!aenListMade) return;
    int code = msg->evCode.get();
    UINT8 sense[254] = {};
    bool lun = code == MAP_EV_PRESENTED || code == MAP_EV_WITHDRAWN;
    // A LUN event sets the top bit of byte 0 and puts the low byte of the event's first word in
    // byte 6, so LUN 5 gives 0xF0 and 5. Other map events send 0x70 and 0.
    sense[0] = lun ? 0xF0 : 0x70;
    sense[2] = 6;
    sense[6] = lun ? (UINT8)csEvWord(msg, 0) : 0;
    sense[7] = 10;
    sense[12] = 0x2A;
    sense[13] = code == MAP_EV_PRESENTED ? 0x81 : code == MAP_EV_WITHDRAWN ? 0x82 : 0x01;
    // The nexuses are taken one at a time, the list searched again under the
    // lock for one not yet sent this announcement: a node freed by a disable
    // during a send is never stepped through, and no nexus is left out.
    int key = intLock();
    UINT32 round = ++aenRound;
    intUnlock(key);
    for (;;) {
        key = intLock();
        ITL* itl = nullptr;
        for (NODE* n = lstFirst(&bnxccAenList); n != nullptr && itl == nullptr; n = lstNext(n)) {
            AenNode* a = reinterpret_cast<AenNode*>(n);
            if (a->sent != round) {
                // Marked before the send and under the same lock, so the next search passes over
                // this node even when the send fails; otherwise the loop would not end.
                a->sent = round;
                itl = a->itl;
            }
        }
        intUnlock(key);
        if (itl == nullptr) break;
        vcmAenSend(itl, sense, 18);
    }
}

// Each entry is looked up again by position under the lock and its words are copied out, so printf
// runs unlocked and no node pointer is kept across it. If the list shrinks meanwhile, the lookup
// gives null and the listing stops. lstNth counts from 1.
int bnxccAenShow(void) {
    int key = intLock();
    int count = lstCount(&bnxccAenList);
    intUnlock(key);
    for (int i = 0; i < count && aenListMade; i++) {
        key = intLock();
        NODE* n = lstNth(&bnxccAenList, i + 1);
        ITL* itl = n != nullptr ? reinterpret_cast<AenNode*>(n)->itl : nullptr;
        UINT32 w0 = itl ? itl->hostWords[0] : 0, w1 = itl ? itl->hostWords[1] : 0, w2 = itl ? itl->hostWords[2] : 0;
        intUnlock(key);
        if (itl == nullptr) break;
        printf("Host %08x Tag %04x Port %d\n", (unsigned)w0, (unsigned)w1, (int)w2);
    }
    return 0;
}

}  // extern "C"
