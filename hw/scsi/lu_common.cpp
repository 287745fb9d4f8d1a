// The commands every logical unit answers the same way, the checks made
// before each command, and the answer helpers of the unit kinds.
#include "hw/scsi/lu_common.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// Says what happens to data out once it has arrived. luCollect stores COLLECT_KIND in aux[3], and
// a shared command overwrites it with its own value after luCollect succeeds; luDataOutDone
// switches on it. COLLECT_KIND leaves the data to the unit kind's own dataOut.
enum { COLLECT_KIND = 0, COLLECT_MODE_SELECT = 1, COLLECT_DIAG, COLLECT_BUFFER, COLLECT_DISCARD };

// The echo buffer lies directly behind the LU_RW_BUFFER data bytes in the same allocation, so
// luCommonInit must size rwBuffer for both. The size has to fit in one byte, because the echo
// descriptor reports it in d[3] alone.
const UINT32 ECHO_SIZE = 252;

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }
void putBe24(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 16);
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)v;
}

// Qualifier in the top three bits, device type in the low five: qualifier 3 with type 0x1F gives
// 0x7F.
UINT8 peripheral(const HwLu* lu) { return (UINT8)((lu->id.qualifier & 7) << 5 | (lu->id.type & 0x1F)); }

// ---- INQUIRY

void inquiry(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    UINT32 alloc = (UINT32)c[3] << 8 | c[4];
    const HwLuIdentity& id = lu->id;
    if (c[1] & 0x02) {  // CmdDt
        luBadField(t, 1, 1, 1);
        return;
    }
    UINT8 d[256] = {};
    if (!(c[1] & 0x01)) {
        if (c[2]) {
            luBadField(t, 1, 2, -1);
            return;
        }
        // The standard data is 36 bytes plus up to 20 vendor bytes; a negative vendorLen counts as
        // 0 and a larger one is cut to 20. The additional length leaves out the first five bytes,
        // so n = 36 gives 31 and n = 56 gives 51.
        int n = 36 + std::min(std::max(id.vendorLen, 0), 20);
        d[0] = peripheral(lu);
        d[1] = id.removable ? 0x80 : 0;
        d[2] = (UINT8)id.ansi;
        d[3] = (UINT8)((id.normaca ? 0x20 : 0) | (id.hisup ? 0x10 : 0) | (id.ansi >= 2 ? 2 : 1));
        d[4] = (UINT8)(n - 5);
        d[6] = (UINT8)(id.mchngr ? 0x08 : 0);
        d[7] = (UINT8)((id.reladr ? 0x80 : 0) | (id.wbus16 ? 0x20 : 0) | (id.sync ? 0x10 : 0) |
                       (id.linked ? 0x08 : 0) | (id.cmdque ? 0x02 : 0) | (id.sftre ? 0x01 : 0));
        luPadCopy(d + 8, id.vendor, 8);
        luPadCopy(d + 16, id.product, 16);
        luPadCopy(d + 32, id.revision, 4);
        if (n > 36) memcpy(d + 36, id.vendorBytes, (size_t)(n - 36));
        luDataIn(t, d, (UINT32)n, alloc);
        return;
    }
    d[0] = peripheral(lu);
    d[1] = c[2];
    // Stays -1 until a page is produced, which is how an unknown page or a missing serial number
    // ends in the bad field answer below. For the pages built here it counts the bytes after the
    // four byte header.
    int len = -1;
    switch (c[2]) {
    case 0x00: {
        UINT8 list[16];
        int k = 0;
        list[k++] = 0x00;
        if (id.serial[0]) list[k++] = 0x80;
        list[k++] = 0x83;
        for (int i = 0; i < lu->type->pageCount && k < 16; i++) list[k++] = lu->type->pages[i];
        // The unit kind's pages come in whatever order its table has; the list is sorted so that
        // the page codes go out ascending.
        std::sort(list, list + k);
        memcpy(d + 4, list, (size_t)k);
        len = k;
        break;
    }
    case 0x80:
        if (!id.serial[0]) break;
        len = (int)strlen(id.serial);
        memcpy(d + 4, id.serial, (size_t)len);
        break;
    case 0x83: {
        UINT8* p = d + 4;
        // NAA name of the logical unit.
        p[0] = 0x01;  // binary
        p[1] = 0x03;  // associated with the logical unit, NAA
        p[3] = 8;
        UINT64 w = id.wwn;
        for (int i = 0; i < 8; i++) p[4 + i] = (UINT8)(w >> (56 - 8 * i));
        p += 12;
        // T10 vendor identification: vendor, product, serial.
        int sl = (int)strlen(id.serial);
        p[0] = 0x02;  // ASCII
        p[1] = 0x01;  // T10 vendor ID
        p[3] = (UINT8)(24 + sl);
        luPadCopy(p + 4, id.vendor, 8);
        luPadCopy(p + 12, id.product, 16);
        memcpy(p + 28, id.serial, (size_t)sl);
        p += 28 + sl;
        // The first designator takes 12 bytes and the second 28 plus the serial, so a serial of 10
        // characters gives 12 + 38 = 50.
        len = (int)(p - (d + 4));
        break;
    }
    default:
        // A unit kind's vpd writes the whole page, header included, and returns the total length.
        // That is why its answer is sent here directly and does not pass through the code below,
        // which fills in the length field and adds 4. A negative return means the page is not
        // supported.
        if (lu->type->vpd) len = lu->type->vpd(lu, c[2], d);
        if (len >= 0) {
            luDataIn(t, d, (UINT32)len, alloc);
            return;
        }
    }
    if (len < 0) {
        luBadField(t, 1, 2, -1);
        return;
    }
    d[2] = (UINT8)(len >> 8);
    d[3] = (UINT8)len;
    luDataIn(t, d, (UINT32)len + 4, alloc);
}

// ---- REQUEST SENSE

void requestSense(HwLu* lu, HwLuTask* t) {
    if (t->cdb[1] & 0x01) {  // descriptor format
        luBadField(t, 1, 1, 0);
        return;
    }
    UINT32 alloc = t->cdb[4];
    // Up to SCSI-2 an allocation length of zero asks for four bytes of sense; from SCSI-3 on it
    // means no data.
    if (!alloc && lu->id.ansi <= 2) alloc = 4;
    LuInitiator* in = luInitiator(lu, t->initiator);
    UINT8 s[HW_LU_SENSE_LEN] = {};
    if (in->hasSense) {
        memcpy(s, in->sense, sizeof s);
        in->hasSense = 0;
    } else if (in->uaCount) {
        s[0] = 0x70;
        s[2] = HW_LU_UNIT_ATTENTION;
        s[7] = 10;
        s[12] = (UINT8)(in->ua[0] >> 8);
        s[13] = (UINT8)in->ua[0];
        memmove(in->ua, in->ua + 1, sizeof in->ua[0] * (size_t)--in->uaCount);
    } else if (in->hasDeferred) {
        memcpy(s, in->deferred, sizeof s);
        in->hasDeferred = 0;
    } else {
        // What the unit would say of itself now (no medium, becoming ready).
        HwLuTask probe;
        memset(&probe, 0, sizeof probe);
        if (lu->type->ready && lu->type->ready(lu, &probe) != 0 && probe.senseLen) {
            memcpy(s, probe.sense, sizeof s);
        } else {
            s[0] = 0x70;
            s[7] = 10;
        }
    }
    luDataIn(t, s, sizeof s, alloc);
}

// ---- MODE SENSE and MODE SELECT

void modeSense(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    bool ten = c[0] == 0x5A;
    // pc picks the set of values: 0 current, 1 changeable mask, 2 default, 3 saved. The one
    // subpage accepted is FFh together with page 3Fh, which here returns the same pages as 3Fh
    // alone.
    int pc = c[2] >> 6, code = c[2] & 0x3F, sub = c[3];
    UINT32 alloc = ten ? bfGetBe16(c + 7) : c[4];
    bool dbd = c[1] & 0x08;
    if (sub && !(code == 0x3F && sub == 0xFF)) {
        luBadField(t, 1, 3, -1);
        return;
    }
    UINT8 d[1024] = {};
    int hdr = ten ? 8 : 4, n = hdr;
    UINT8 devSpec = lu->type->devSpecific ? lu->type->devSpecific(lu) : 0;
    UINT8 medium = lu->type->mediumType ? lu->type->mediumType(lu) : 0;
    if (lu->type->blockDesc && !dbd) {
        lu->type->blockDesc(lu, d + n);
        n += 8;
    }
    int bdl = n - hdr;
    bool any = false;
    for (int pass = 0; pass < 2; pass++)  // page 00h goes last
        for (int i = 0; i < lu->pageCount; i++) {
            LuPage& p = lu->pages[i];
            if ((p.code == 0) != (pass == 1)) continue;
            if (code != 0x3F && p.code != code) continue;
            const UINT8* src = pc == 0 ? p.cur : pc == 1 ? p.chg : pc == 2 ? p.def : p.sav;
            memcpy(d + n, src, p.len);
            // The header is written again over the copied bytes, since the stored page code lacks
            // the savable bit. The length leaves out the two header bytes: a 20 byte page reports
            // 18.
            d[n] = (UINT8)(p.code | 0x80);  // parameters savable
            d[n + 1] = (UINT8)(p.len - 2);
            n += p.len;
            any = true;
        }
    if (!any && code != 0x3F && code != 0) {  // page 0: header and block descriptor
        luBadField(t, 1, 2, 5);
        return;
    }
    if (ten) {
        bfPutBe16(d, (UINT16)(n - 2));
        d[2] = medium;
        d[3] = devSpec;
        bfPutBe16(d + 6, (UINT16)bdl);
    } else {
        // The 6 byte form has a single length byte that does not count itself, so 255 is its
        // highest value and 256 bytes the most it can describe.
        if (n > 256) n = 256;
        d[0] = (UINT8)(n - 1);
        d[1] = medium;
        d[2] = devSpec;
        d[3] = (UINT8)bdl;
    }
    luDataIn(t, d, (UINT32)n, alloc);
}

// Runs once the parameter list is in the buffer. The first pass only checks, then the unit kind
// sees the header and block descriptor, and the second pass stores. A list refused at any check
// leaves the pages untouched.
void modeSelectRun(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    bool ten = c[0] == 0x55, save = c[1] & 0x01;
    const UINT8* p = t->buf;
    int len = (int)t->len, hdr = ten ? 8 : 4;
    if (len < hdr) {
        luIllegal(t, 0x1A, 0x00);
        return;
    }
    int bdl = ten ? bfGetBe16(p + 6) : p[3];
    UINT8 devSpec = ten ? p[3] : p[2];
    if (bdl != 0 && bdl != 8) {
        luBadField(t, 0, ten ? 7 : 3, -1);
        return;
    }
    if (hdr + bdl > len) {
        luIllegal(t, 0x1A, 0x00);
        return;
    }
    // Every page is checked before any is taken.
    for (int off = hdr + bdl; off < len;) {
        if (len - off < 2) return (void)luIllegal(t, 0x1A, 0x00);
        if (p[off] & 0x40) return (void)luBadField(t, 0, off, 6);
        // The mask drops the savable bit, so a page obtained by MODE SENSE can be sent back as it
        // came.
        LuPage* pg = luPage(lu, p[off] & 0x3F);
        if (!pg) return (void)luBadField(t, 0, off, 5);
        int pl = p[off + 1] + 2;
        if (pl != pg->len) return (void)luBadField(t, 0, off + 1, -1);
        // Must come before the byte loop, which reads pl bytes from off and would otherwise run
        // past the end of a truncated list.
        if (off + pl > len) return (void)luIllegal(t, 0x1A, 0x00);
        for (int i = 2; i < pl; i++) {
            // Bits that differ from the current value and are not marked changeable. With 0x10
            // current and 0x14 sent the difference is 0x04: a mask of 0x04 lets it through, a mask
            // of 0 leaves bad = 0x04 and the answer points at bit 2. Unchangeable bits sent with
            // their current value are accepted.
            UINT8 bad = (UINT8)((p[off + i] ^ pg->cur[i]) & ~pg->chg[i]);
            if (bad) {
                int bit = 7;
                while (!(bad & (1 << bit))) bit--;
                return (void)luBadField(t, 0, off + i, bit);
            }
        }
        off += pl;
    }
    if (lu->type->select) {
        // A nonzero return ends the command here without setting a status, so select must have
        // answered the task itself. Without a select hook a block descriptor is refused, as
        // nothing could apply it.
        if (lu->type->select(lu, t, devSpec, bdl ? p + hdr : nullptr) != 0) return;
    } else if (bdl) {
        return (void)luBadField(t, 0, hdr, -1);
    }
    bool changed = false;
    for (int off = hdr + bdl; off < len;) {
        LuPage* pg = luPage(lu, p[off] & 0x3F);
        int pl = pg->len;
        // The two header bytes are skipped because the sent one may carry the savable bit. Sending
        // back identical values neither calls pageChanged nor raises a unit attention for the
        // other initiators.
        if (memcmp(pg->cur + 2, p + off + 2, (size_t)pl - 2)) {
            memcpy(pg->cur + 2, p + off + 2, (size_t)pl - 2);
            changed = true;
            if (lu->type->pageChanged) lu->type->pageChanged(lu, pg->code);
        }
        // Saving copies the current page even if this command changed nothing in it, so values set
        // earlier without the save bit become saved too.
        if (save) memcpy(pg->sav, pg->cur, sizeof pg->sav);
        off += pl;
    }
    if (changed) luUaAll(lu, t->initiator, 0x2A, 0x01);  // MODE PARAMETERS CHANGED
    luGood(t);
}

void modeSelect(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    UINT32 len = c[0] == 0x55 ? bfGetBe16(c + 7) : c[4];
    // An empty parameter list is not an error; it changes nothing.
    if (!len) return luGood(t);
    if (luCollect(t, len) == 0) t->aux[3] = COLLECT_MODE_SELECT;
    (void)lu;
}

// ---- RESERVE and RELEASE (the SCSI-2 kind)

void reserve(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    if (c[1] & 0x01) return (void)luBadField(t, 1, 1, 0);  // extents
    UINT64 who = t->initiator;
    if (c[1] & 0x10) {  // third party
        if (c[0] == 0x56 && (c[1] & 0x02)) return (void)luBadField(t, 1, 1, 1);  // long ids
        // The third party's id sits in bits 1 to 3 of byte 1 in the 6 byte form and in byte 3 in
        // the 10 byte form. For RESERVE(6) with byte 1 = 0x1A, (0x1A >> 1) & 7 gives 5.
        who = c[0] == 0x16 ? (UINT64)((c[1] >> 1) & 7) : c[3];
    }
    // The holder may reserve again, and the new reservation replaces the old one, which can hand
    // the unit to a third party.
    if (lu->reserved && lu->holder != who && lu->holder != t->initiator) {
        luStatus(t, HW_LU_RESERVATION_CONFLICT);
        return;
    }
    lu->reserved = 1;
    lu->holder = who;
    luGood(t);
}

void release(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    if (c[1] & 0x01) return (void)luBadField(t, 1, 1, 0);
    UINT64 who = t->initiator;
    if (c[1] & 0x10) who = c[0] == 0x17 ? (UINT64)((c[1] >> 1) & 7) : c[3];
    // A release by an initiator that does not match the reservation still ends GOOD and leaves the
    // reservation in place.
    if (lu->reserved && (lu->holder == who || lu->holder == t->initiator)) lu->reserved = 0;
    luGood(t);
}

// Commands that run whatever the reservation.
bool reservationFree(const HwLuTask* t) {
    switch (t->cdb[0]) {
    case 0x12:  // INQUIRY
    case 0x03:  // REQUEST SENSE
    case 0xA0:  // REPORT LUNS
    case 0x17:  // RELEASE(6)
    case 0x57:  // RELEASE(10)
        return true;
    // Allowing removal passes a reservation, while preventing it conflicts like an ordinary
    // command.
    case 0x1E: return !(t->cdb[4] & 0x03);  // ALLOW MEDIUM REMOVAL
    }
    return false;
}

// ---- diagnostics

void sendDiagnostic(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    UINT32 len = bfGetBe16(c + 3);
    if (c[1] & 0x04) {  // self-test
        if (c[1] & 0xE0) return (void)luBadField(t, 1, 1, 7);
        lu->diagPage[0] = 1;
        return luGood(t);
    }
    if (c[1] & 0xE0) {  // a self-test code: the background and foreground tests
        int code = c[1] >> 5;
        // The code is the top three bits of byte 1, so 0x20 is code 1. Codes 1, 2, 4, 5 and 6 end
        // GOOD at once with no test running behind them; 3 and 7 are refused.
        if (code == 3 || code > 6) return (void)luBadField(t, 1, 1, 7);
        return luGood(t);
    }
    if (!len) return luGood(t);
    if (luCollect(t, len) == 0) t->aux[3] = COLLECT_DIAG;
}

void sendDiagnosticRun(HwLu* lu, HwLuTask* t) {
    if (t->len < 4 || t->buf[0] != 0x00) return (void)luBadField(t, 0, 0, -1);
    lu->diagPage[0] = 1;
    luGood(t);
}

void receiveDiagnostic(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    UINT32 alloc = bfGetBe16(c + 3);
    if ((c[1] & 0x01) && c[2] != 0x00) return (void)luBadField(t, 1, 2, -1);
    static const UINT8 supported[] = {0x00, 0x00, 0x00, 0x01, 0x00};
    (void)lu;
    luDataIn(t, supported, sizeof supported, alloc);
}

// ---- READ BUFFER and WRITE BUFFER

void readBuffer(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    int mode = c[1] & 0x1F;
    UINT32 off = be24(c + 3), alloc = be24(c + 6);
    if (c[2] && mode != 0x0A && mode != 0x0B) return (void)luBadField(t, 1, 2, -1);
    UINT8 d[4] = {};
    switch (mode) {
    case 0x00:  // header and data
        if (off) return (void)luBadField(t, 1, 3, -1);
        {
            // The answer is built straight in the task's buffer, as header and data come from two
            // places. An allocation below four bytes gets a cut header and no data, hence the
            // minimum on the first copy and the test before the second.
            UINT32 n = std::min<UINT32>(alloc, LU_RW_BUFFER + 4);
            UINT8* b = luBuffer(t, n);
            if (!b) return;
            UINT8 h[4] = {};
            putBe24(h + 1, LU_RW_BUFFER);
            memcpy(b, h, std::min<UINT32>(n, 4));
            if (n > 4) memcpy(b + 4, lu->rwBuffer, n - 4);
            t->len = t->left = n;
            t->phase = n ? HW_LU_DATA_IN : HW_LU_STATUS;
        }
        return;
    case 0x02:  // data
        // The offset is tested first so that the unsigned subtraction cannot wrap; the sum of
        // offset and length is never formed.
        if (off > LU_RW_BUFFER || alloc > LU_RW_BUFFER - off) return (void)luBadField(t, 1, 3, -1);
        luDataIn(t, lu->rwBuffer + off, alloc, alloc);
        return;
    case 0x03:  // descriptor
        putBe24(d + 1, LU_RW_BUFFER);
        luDataIn(t, d, 4, alloc);
        return;
    case 0x0A:  // echo buffer
        luDataIn(t, lu->rwBuffer + LU_RW_BUFFER, ECHO_SIZE, alloc);
        return;
    case 0x0B:  // echo buffer descriptor
        d[3] = (UINT8)ECHO_SIZE;
        luDataIn(t, d, 4, alloc);
        return;
    }
    luBadField(t, 1, 1, 4);
}

void writeBuffer(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    int mode = c[1] & 0x1F;
    UINT32 off = be24(c + 3), len = be24(c + 6);
    switch (mode) {
    case 0x00:
        // Mode 0 data starts with a four byte header that is not stored, so a length of 1 to 3
        // cannot be valid and the largest is the buffer size plus 4.
        if (off || (len && len < 4) || len > LU_RW_BUFFER + 4) return (void)luBadField(t, 1, 6, -1);
        break;
    case 0x02:
        if (c[2]) return (void)luBadField(t, 1, 2, -1);
        if (off > LU_RW_BUFFER || len > LU_RW_BUFFER - off) return (void)luBadField(t, 1, 3, -1);
        break;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        break;
    case 0x0A:
        if (len > ECHO_SIZE) return (void)luBadField(t, 1, 6, -1);
        break;
    default: return (void)luBadField(t, 1, 1, 4);
    }
    if (!len) {
        // With no data writeBufferRun is not reached, so the microcode modes that announce a
        // change must do it here.
        if (mode == 0x05 || mode == 0x07) luUaAll(lu, t->initiator, 0x3F, 0x01);
        return luGood(t);
    }
    if (luCollect(t, len) == 0) t->aux[3] = COLLECT_BUFFER;
}

// Reads mode and offset from the CDB again, so the CDB must stay unchanged until the data is in.
// The copies have no bounds checks of their own and rely on those in writeBuffer. Modes 4 to 7
// drop the image.
void writeBufferRun(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    int mode = c[1] & 0x1F;
    UINT32 off = be24(c + 3);
    switch (mode) {
    case 0x00:
        if (t->len > 4) memcpy(lu->rwBuffer, t->buf + 4, t->len - 4);
        break;
    case 0x02: memcpy(lu->rwBuffer + off, t->buf, t->len); break;
    case 0x05:
    case 0x07:
        // A new microcode image: the others hear of it.
        luUaAll(lu, t->initiator, 0x3F, 0x01);  // MICROCODE HAS BEEN CHANGED
        break;
    case 0x0A: memcpy(lu->rwBuffer + LU_RW_BUFFER, t->buf, t->len); break;
    }
    luGood(t);
}

// ---- LOG SENSE and LOG SELECT: the supported pages, temperature, and a
// tape's TapeAlert flags (none raised); the error counters stay at 0.

void logSense(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    int page = c[2] & 0x3F;
    UINT32 alloc = bfGetBe16(c + 7);
    if (c[1] & 0x02) return (void)luBadField(t, 1, 1, 1);  // PPC
    if (c[1] & 0x01) return (void)luBadField(t, 1, 1, 0);  // saving
    if (c[3]) return (void)luBadField(t, 1, 3, -1);
    bool tape = lu->kind == HW_LU_TAPE;
    // Sized for the largest page, TapeAlert: 64 parameters of four header bytes and one flag byte,
    // 320 bytes after the page header. A page with more data needs a larger array, because param
    // does not check for room.
    UINT8 d[4 + 64 * 5] = {};
    d[0] = (UINT8)page;
    int n = 4;
    auto param = [&](UINT16 code, UINT8 control, const UINT8* v, int len) {
        bfPutBe16(d + n, code);
        d[n + 2] = control;
        d[n + 3] = (UINT8)len;
        memcpy(d + n + 4, v, (size_t)len);
        n += 4 + len;
    };
    switch (page) {
    case 0x00:
        d[n++] = 0x00;
        d[n++] = 0x02;
        d[n++] = 0x03;
        d[n++] = 0x0D;
        if (tape) d[n++] = 0x2E;
        break;
    case 0x02:  // write error counters
    case 0x03: {  // read error counters
        UINT8 zero[4] = {};
        for (UINT16 code : {0, 1, 2, 3, 4, 5, 6}) param(code, 0x02, zero, 4);
        break;
    }
    case 0x0D: {  // temperature
        UINT8 now[2] = {0, 35}, ref[2] = {0, 65};
        param(0x0000, 0x03, now, 2);
        param(0x0001, 0x03, ref, 2);
        break;
    }
    case 0x2E: {  // TapeAlert
        if (!tape) return (void)luBadField(t, 1, 2, 5);
        UINT8 flag = 0;
        for (UINT16 code = 1; code <= 64; code++) param(code, 0x03, &flag, 1);
        break;
    }
    default: return (void)luBadField(t, 1, 2, 5);
    }
    bfPutBe16(d + 2, (UINT16)(n - 4));
    luDataIn(t, d, (UINT32)n, alloc);
}

void logSelect(HwLu* lu, HwLuTask* t) {
    (void)lu;
    const UINT8* c = t->cdb;
    if (bfGetBe16(c + 7)) return (void)luBadField(t, 1, 7, -1);  // no parameters to set
    luGood(t);  // PCR: the counters are at 0
}

// CHANGE DEFINITION: the unit answers as SCSI-1, CCS, SCSI-2 or SCSI-3
// from now on (until a power cycle); the others hear of it.
void changeDefinition(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    int def = c[3] & 0x7F;
    static const int version[] = {-1, 1, 1, 2, 3};
    if (c[2] & 0x01) return (void)luBadField(t, 1, 2, 0);  // no saved definition
    if (def > 4) return (void)luBadField(t, 1, 3, 6);
    // Definition 0 keeps the present version. Definitions 1 and 2 both map to version 1, so going
    // from one to the other changes nothing and raises no attention. The new version shows in
    // INQUIRY and also decides how REQUEST SENSE treats a zero length.
    if (def && version[def] != lu->id.ansi) {
        lu->id.ansi = version[def];
        luUaAll(lu, t->initiator, 0x3F, 0x02);  // CHANGED OPERATING DEFINITION
    }
    if (c[8]) {  // vendor parameter data: taken and not kept
        if (luCollect(t, c[8]) == 0) t->aux[3] = COLLECT_DISCARD;
        return;
    }
    luGood(t);
}

void preventAllow(HwLu* lu, HwLuTask* t) {
    if (t->cdb[4] & 0x02) return (void)luBadField(t, 1, 4, 1);  // changer-wide prevention
    // One flag for the unit, not one per initiator: the latest command decides. The changer tests
    // it on a drive before taking the cartridge out.
    lu->prevent = t->cdb[4] & 0x01;
    luGood(t);
}

}  // namespace

// ---- answers

int luCdbLength(UINT8 op) {
    switch (op >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    }
    return 0;
}

int luControl(const HwLuTask* t) {
    int n = luCdbLength(t->cdb[0]);
    if (!n) n = t->cdbLen;
    return n > 0 && n <= HW_LU_MAX_CDB ? t->cdb[n - 1] : 0;
}

// Adds the information field to a CHECK CONDITION. luCheck has to run first because it clears the
// sense. Bit 7 of byte 0 marks the field valid, turning 0x70 into 0xF0, and only the top three
// bits of flags are kept so that they cannot alter the sense key.
int luCheckInfo(HwLuTask* t, int key, int asc, int ascq, UINT32 info, int flags) {
    luCheck(t, key, asc, ascq);
    t->sense[0] |= 0x80;
    t->sense[2] |= (UINT8)(flags & 0xE0);
    bfPutBe32(t->sense + 3, info);
    return -1;
}

// Ends the task with fixed format sense and drops data still to be moved. The constant -1 lets a
// caller fail and report it in one return statement.
int luCheck(HwLuTask* t, int key, int asc, int ascq) {
    memset(t->sense, 0, sizeof t->sense);
    t->sense[0] = 0x70;
    t->sense[2] = (UINT8)(key & 0x0F);
    t->sense[7] = HW_LU_SENSE_LEN - 8;
    t->sense[12] = (UINT8)asc;
    t->sense[13] = (UINT8)ascq;
    t->senseLen = HW_LU_SENSE_LEN;
    t->status = HW_LU_CHECK_CONDITION;
    t->phase = HW_LU_STATUS;
    t->left = 0;
    return -1;
}

// Valid only after luCheck, which zeroes the whole sense.
void luSenseKeySpecific(HwLuTask* t, UINT32 v) { putBe24(t->sense + 15, v); }

int luBadField(HwLuTask* t, int inCdb, int byte, int bit) {
    luCheck(t, HW_LU_ILLEGAL_REQUEST, inCdb ? 0x24 : 0x26, 0x00);
    // Packs the field pointer into three bytes: 0x800000 marks it valid, 0x400000 says CDB rather
    // than parameter list, and 0x08 with the bit number goes in the top byte's low half. Byte 2,
    // bit 5 of the CDB gives 0xCD0002; a bit of -1 names the whole byte, 0xC00002.
    UINT32 sks = 0x800000 | (inCdb ? 0x400000 : 0) | (bit >= 0 ? (UINT32)(0x08 | bit) << 16 : 0) |
                 ((UINT32)byte & 0xFFFF);
    luSenseKeySpecific(t, sks);
    return -1;
}

int luIllegal(HwLuTask* t, int asc, int ascq) { return luCheck(t, HW_LU_ILLEGAL_REQUEST, asc, ascq); }

void luStatus(HwLuTask* t, int status) {
    t->status = status;
    t->senseLen = 0;
    t->phase = HW_LU_STATUS;
    t->left = 0;
}

void luGood(HwLuTask* t) { luStatus(t, HW_LU_GOOD); }

// Gives the task a buffer of at least n bytes, trying its present heap buffer, the small one
// inside the task, the unit's spare, then malloc. The contents are not cleared. On failure the
// task is already answered BUSY, so a caller simply returns.
UINT8* luBuffer(HwLuTask* t, UINT32 n) {
    HwLu* lu = t->lu;
    if (t->buf && t->buf != t->small) {
        if (t->bufCap >= n) {
            t->bufSize = n;
            t->status = HW_LU_GOOD;
            return t->buf;
        }
        free(t->buf);
    }
    t->buf = nullptr;
    t->bufCap = 0;
    if (n <= sizeof t->small) {
        t->buf = t->small;
    } else if (lu && lu->spare && lu->spareSize >= n) {
        // Ownership moves from the unit to the task, so the unit's pointer is cleared and no
        // second task can pick up the same memory. bufCap keeps the real size, which may exceed
        // the n asked for.
        t->buf = lu->spare;
        t->bufCap = lu->spareSize;
        lu->spare = nullptr;
        lu->spareSize = 0;
    } else if (!(t->buf = (UINT8*)malloc(n))) {
        luStatus(t, HW_LU_BUSY);
        return nullptr;
    } else {
        t->bufCap = n;
    }
    t->bufSize = n;
    t->status = HW_LU_GOOD;
    return t->buf;
}

// Copies the shorter of the data and the initiator's allocation length; cutting is not an error.
// data must not point into the task's own buffer, which luBuffer may free. With nothing to send
// the task goes directly to its status.
void luDataIn(HwLuTask* t, const void* data, UINT32 len, UINT32 alloc) {
    UINT32 n = std::min(len, alloc);
    UINT8* b = luBuffer(t, n);
    if (!b) return;
    memcpy(b, data, n);
    t->stream = 0;
    t->len = t->left = n;
    t->phase = n ? HW_LU_DATA_IN : HW_LU_STATUS;
}

// Only records position and length: unlike luDataIn, a streamed transfer takes no buffer here.
void luStreamIn(HwLuTask* t, UINT64 pos, UINT32 len) {
    t->stream = 1;
    t->pos = pos;
    t->len = t->left = len;
    t->status = HW_LU_GOOD;
    t->phase = len ? HW_LU_DATA_IN : HW_LU_STATUS;
}

void luStreamOut(HwLuTask* t, UINT64 pos, UINT32 len) {
    t->stream = 1;
    t->pos = pos;
    t->len = t->left = len;
    t->status = HW_LU_GOOD;
    t->phase = len ? HW_LU_DATA_OUT : HW_LU_STATUS;
}

int luCollect(HwLuTask* t, UINT32 len) {
    if (!luBuffer(t, len)) return -1;
    t->stream = 0;
    // Resets the tag to the unit kind's own, so a shared command must set its COLLECT value after
    // this call, not before.
    t->aux[3] = COLLECT_KIND;
    t->len = t->left = len;
    t->phase = len ? HW_LU_DATA_OUT : HW_LU_STATUS;
    return 0;
}

void luPadCopy(UINT8* dst, const char* src, int n) {
    memset(dst, ' ', (size_t)n);
    // strnlen stops at n, so a source that fills the field needs no terminator. "ABC" into four
    // bytes gives "ABC" and one blank.
    size_t l = strnlen(src, (size_t)n);
    memcpy(dst, src, l);
}

void luPath(const HwLu* lu, const char* file, char* out, int n) {
    // A board without a state folder (none named, or none there) keeps its
    // media in memory, as its flash and NVRAM do.
    struct stat st;
    bool folder = lu->stateDir[0] && stat(lu->stateDir, &st) == 0 && S_ISDIR(st.st_mode);
    // An absolute path needs no state folder, a relative one does. The empty result is the sign
    // for callers to do without a file.
    if (!file || !*file || (file[0] != '/' && !folder))
        out[0] = 0;
    else if (file[0] == '/')
        snprintf(out, (size_t)n, "%s", file);
    else
        snprintf(out, (size_t)n, "%s/%s", lu->stateDir, file);
}

// Finds the record of an initiator or makes one, so the result is never null. The pointer stays
// good only until a later call reuses the slot.
LuInitiator* luInitiator(HwLu* lu, UINT64 id) {
    for (auto& in : lu->init)
        if (in.used && in.id == id) return &in;
    LuInitiator* in = nullptr;
    for (auto& i : lu->init)
        if (!i.used && !in) in = &i;
    if (!in) {
        in = &lu->init[lu->initNext];
        // With every slot taken, records are recycled in turn, and the displaced initiator loses
        // its sense, attentions and deferred error. If it returns it is treated as new and, with
        // powerOnUa set, gets the power on attention.
        lu->initNext = (lu->initNext + 1) % LU_MAX_INITIATORS;
    }
    memset(in, 0, sizeof *in);
    in->used = 1;
    in->id = id;
    if (lu->powerOnUa) in->ua[in->uaCount++] = 0x2900;  // POWER ON, RESET, OR BUS DEVICE RESET OCCURRED
    return in;
}

// Queues a unit attention for the known initiators other than the one named. Code and qualifier
// share 16 bits, 0x2A and 0x01 making 0x2A01. One already queued is not repeated, and a full queue
// loses its oldest entry.
void luUaAll(HwLu* lu, UINT64 except, int asc, int ascq) {
    UINT16 ua = (UINT16)(asc << 8 | ascq);
    for (auto& in : lu->init) {
        if (!in.used || in.id == except) continue;
        bool dup = false;
        for (int i = 0; i < in.uaCount; i++) dup |= in.ua[i] == ua;
        if (dup) continue;
        if (in.uaCount == LU_MAX_UA) memmove(in.ua, in.ua + 1, sizeof in.ua[0] * --in.uaCount);
        in.ua[in.uaCount++] = ua;
    }
}

void luDeferred(HwLu* lu, UINT64 initiator, const UINT8* sense) {
    LuInitiator* in = luInitiator(lu, initiator);
    memcpy(in->deferred, sense, sizeof in->deferred);
    // Response code 71h marks a deferred error; the valid bit is kept, so 0xF0 becomes 0xF1. There
    // is one place per initiator, and a newer error replaces one not yet reported.
    in->deferred[0] = (UINT8)((in->deferred[0] & 0x80) | 0x71);
    in->hasDeferred = 1;
}

// Inserts a page so that the table stays sorted by code, which gives MODE SENSE its order. A page
// that does not fit is dropped without notice. The header is rebuilt from code and length, so the
// caller's byte 1 does not matter, and a null chg leaves no bit changeable.
void luAddPage(HwLu* lu, const UINT8* def, const UINT8* chg, int len) {
    if (lu->pageCount >= LU_MAX_PAGES || len > LU_PAGE_MAX || len < 2) return;
    int at = lu->pageCount;
    while (at > 0 && lu->pages[at - 1].code > (def[0] & 0x3F)) at--;
    memmove(&lu->pages[at + 1], &lu->pages[at], sizeof(LuPage) * (size_t)(lu->pageCount - at));
    lu->pageCount++;
    LuPage& p = lu->pages[at];
    memset(&p, 0, sizeof p);
    p.code = def[0] & 0x3F;
    p.len = (UINT8)len;
    memcpy(p.def, def, (size_t)len);
    p.def[0] = p.code;
    p.def[1] = (UINT8)(len - 2);
    if (chg) memcpy(p.chg + 2, chg + 2, (size_t)len - 2);
    p.chg[0] = p.code;
    p.chg[1] = p.def[1];
    memcpy(p.cur, p.def, sizeof p.cur);
    memcpy(p.sav, p.def, sizeof p.sav);
}

LuPage* luPage(HwLu* lu, int code) {
    for (int i = 0; i < lu->pageCount; i++)
        if (lu->pages[i].code == code) return &lu->pages[i];
    return nullptr;
}

// Finds the lowest faulty block in lba up to, but not including, lba + n, since the fault list
// need not be sorted. *bad is written only on a hit; a length of 0 finds nothing.
int luMediumFault(HwLu* lu, UINT64 lba, UINT64 n, UINT64* bad) {
    bool hit = false;
    for (int i = 0; i < lu->faultCount; i++) {
        const HwLuFault& f = lu->faults[i].f;
        if (f.kind != HW_LU_FAULT_MEDIUM || f.lba < lba || f.lba >= lba + n) continue;
        if (!hit || f.lba < *bad) *bad = f.lba;
        hit = true;
    }
    return hit;
}

// ---- the shared commands

void luCommonInit(HwLu* lu) {
    lu->rwBuffer = (UINT8*)calloc(1, LU_RW_BUFFER + ECHO_SIZE);
    if (!lu->id.wwn) {
        // A locally assigned name (NAA 3h) from the identity.
        UINT64 h = 1469598103934665603ULL;
        for (const char* s : {lu->id.vendor, lu->id.product, lu->id.serial})
            for (; *s; s++) h = (h ^ (UINT8)*s) * 1099511628211ULL;
        // The top four bits become 3 and the low 60 come from an FNV-1a hash of vendor, product
        // and serial. The name is therefore the same at each start, and units without a configured
        // wwn need different serials to get different names.
        lu->id.wwn = 0x3000000000000000ULL | (h & 0x0FFFFFFFFFFFFFFFULL);
    }
}

void luReportLuns(HwLuTarget* tg, HwLuTask* t) {
    const UINT8* c = t->cdb;
    UINT32 alloc = bfGetBe32(c + 6);
    if (c[2] > 2) return (void)luBadField(t, 1, 2, -1);
    if (alloc < 16) return (void)luBadField(t, 1, 6, -1);
    int luns[HW_LU_MAX_LUNS];
    int n = luTargetLuns(tg, luns, HW_LU_MAX_LUNS);
    if (!n) luns[n++] = 0;  // LUN 0 is always reported
    UINT8 d[8 + 8 * HW_LU_MAX_LUNS] = {};
    // The length field leaves out its own eight byte header: three LUNs give 24 in the field and
    // 32 bytes in all.
    bfPutBe32(d, (UINT32)(8 * n));
    for (int i = 0; i < n; i++) d[8 + 8 * i + 1] = (UINT8)luns[i];
    luDataIn(t, d, (UINT32)(8 + 8 * n), alloc);
}

// The order of the checks matters. INQUIRY and REPORT LUNS are answered before pending conditions
// and so do not use them up; REQUEST SENSE fetches them as data. For other commands a unit
// attention comes first, then a deferred error, then the reservation, and each of these ends the
// command without running it.
void luCommand(HwLu* lu, HwLuTask* t) {
    UINT8 op = t->cdb[0];
    LuInitiator* in = luInitiator(lu, t->initiator);
    // Kept sense lasts until the initiator's next command; only REQUEST SENSE may still read it.
    if (op != 0x03) in->hasSense = 0;
    int control = luControl(t);
    int at = (luCdbLength(op) ? luCdbLength(op) : t->cdbLen) - 1;
    if ((control & 0x04) && !lu->id.normaca) return (void)luBadField(t, 1, at, 2);
    if ((control & 0x01) && !lu->id.linked) return (void)luBadField(t, 1, at, 0);
    if (op == 0x12) return inquiry(lu, t);
    if (op == 0xA0) return luReportLuns(lu->target, t);
    if (lu->id.qualifier) {  // a LUN the target could have, with nothing there
        if (op == 0x03) return requestSense(lu, t);
        return (void)luIllegal(t, 0x25, 0x00);
    }
    if (op == 0x03) return requestSense(lu, t);
    if (in->uaCount) {
        int ua = in->ua[0];
        memmove(in->ua, in->ua + 1, sizeof in->ua[0] * (size_t)--in->uaCount);
        luCheck(t, HW_LU_UNIT_ATTENTION, ua >> 8, ua & 0xFF);
        return;
    }
    if (in->hasDeferred) {
        // Called for its status, phase and sense length; the zero sense it writes is replaced by
        // the stored deferred one on the next line.
        luCheck(t, 0, 0, 0);
        memcpy(t->sense, in->deferred, sizeof t->sense);
        in->hasDeferred = 0;
        return;
    }
    if (lu->reserved && lu->holder != t->initiator && !reservationFree(t)) {
        luStatus(t, HW_LU_RESERVATION_CONFLICT);
        return;
    }
    // The unit kind goes first, so it can take over a command from the shared list below. A
    // nonzero return means it has dealt with the task.
    if (lu->type->command && lu->type->command(lu, t)) return;
    switch (op) {
    case 0x00:  // TEST UNIT READY
        if (!lu->type->ready || lu->type->ready(lu, t) == 0) luGood(t);
        return;
    case 0x1A:
    case 0x5A: return modeSense(lu, t);
    case 0x15:
    case 0x55: return modeSelect(lu, t);
    case 0x16:
    case 0x56: return reserve(lu, t);
    case 0x17:
    case 0x57: return release(lu, t);
    case 0x1D: return sendDiagnostic(lu, t);
    case 0x1C: return receiveDiagnostic(lu, t);
    case 0x3C: return readBuffer(lu, t);
    case 0x3B: return writeBuffer(lu, t);
    case 0x1E: return preventAllow(lu, t);
    case 0x4D: return logSense(lu, t);
    case 0x4C: return logSelect(lu, t);
    case 0x40: return changeDefinition(lu, t);
    }
    luIllegal(t, 0x20, 0x00);  // INVALID COMMAND OPERATION CODE
    luSenseKeySpecific(t, 0xC00000);
}

bool luDataOutInPlace(const HwLu* lu, const HwLuTask* t) {
    // True only for a unit kind's own collected data while none of it has been moved, as left
    // still equals len. Shared commands are excluded because their run functions read the list
    // from the task's buffer.
    return !t->stream && t->aux[3] == COLLECT_KIND && lu->type->dataOutFrom && t->left == t->len;
}

// Must run after the whole transfer, since the run functions treat t->len bytes of the buffer as
// filled. A kind without a dataOut hook has its data dropped and gets GOOD.
void luDataOutDone(HwLu* lu, HwLuTask* t) {
    switch (t->aux[3]) {
    case COLLECT_MODE_SELECT: return modeSelectRun(lu, t);
    case COLLECT_DIAG: return sendDiagnosticRun(lu, t);
    case COLLECT_BUFFER: return writeBufferRun(lu, t);
    case COLLECT_DISCARD: return luGood(t);
    }
    if (lu->type->dataOut)
        lu->type->dataOut(lu, t);
    else
        luGood(t);
}
