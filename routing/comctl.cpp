// Mode pages of the command-and-control LUN: MODE SENSE (6) and (10) with
// the router's pages, MODE SELECT of the identify switch and of pages sent
// back unchanged, the device information record, and the web map shows.
#include "routing/comctl.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "board/bnx.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"

extern "C" {

// Above 0 it traces pages and device list entries; above 1 it also prints the final status of each
// MODE SENSE.
int comctl_debug = 0;
UINT16 comctl_host_id_mask = 0;
// Set to 0 or 1 by comctlModeSelect and reported back in byte 4 of page 0.
int comctl_led_control = 0;

}  // extern "C"

namespace {

const int kGood = 0, kCheck = 2;
// Size in bytes of the reply buffer, the page scratch buffers and the web map buffer. The length
// checks on these buffers rest on it.
const int kBuf = 2048;

// Page control 1 asks which bits can be changed; current, default and saved values (0, 2 and 3)
// are treated alike by the pages that use this test.
bool current(int pc) { return pc == 0 || pc == 2 || pc == 3; }


// The device list entry of a device, into e; its size (0: none).
int listEntry(TDEV* t, int d, int flags, UINT8* e) {
    int chan = 0, id = 0, lun = 0;
    UINT32 hi = 0, lo = 0;
    vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo);
    switch (t->CtrlType) {
        case TDEV_CTRL_SCSI: {
            // Byte 3 of an entry counts the bytes after it: 3 here, giving 7 in all, and 9 for an
            // SSA device, giving 13.
            const UINT8 a[7] = {0, (UINT8)d, 2, 3, (UINT8)chan, (UINT8)id, (UINT8)lun};
            memcpy(e, a, 7);
            if (comctl_debug > 0) printf("SCSI Dev at LUN %d (%d %d)\n", d, chan, id);
            return 7;
        }
        case 3: {
            const UINT8 a[7] = {0, (UINT8)d, 2, 3, 0, 0, 1};
            memcpy(e, a, 7);
            return 7;
        }
        case TDEV_CTRL_SSA:
            // The low four bits of flags are the asking host's port. A device on that same channel
            // is left out of the list, and the 0 makes comctl_page_21 skip it.
            if (chan == (flags & 0xF)) return 0;
            e[0] = 0, e[1] = (UINT8)d, e[2] = 4, e[3] = 9;
            bfPutBe32(e + 4, hi), bfPutBe32(e + 8, lo);
            e[12] = (UINT8)lun;
            if (comctl_debug > 0) printf("SSA Dev at LUN %d (slot %d, slot %d)\n", d, chan, flags & 0xF);
            return 13;
        default:
            if (comctl_debug > 0)
                printf(t->CtrlType == TDEV_CTRL_INTERNAL ? "Internal Dev at LUN %d\n" : "Fibre Channel Dev at LUN %d\n",
                       d);
            return 0;
    }
}

}  // namespace

extern "C" {

int comctl_page_0(UINT8* b, int pc) {
    memset(b, 0, 7);
    b[0] = 0x00;
    b[1] = 5;
    if (pc == 0) {
        // Only page control 0 reports the stored values. Defaults and saved values (2 and 3) stay
        // zero from the memset.
        bfPutBe16(b + 2, comctl_host_id_mask);
        b[4] = (UINT8)comctl_led_control;
    } else if (pc == 1) {
        // The changeable mask: all 16 bits of the host mask and bit 0 of the LED byte.
        b[2] = 0xFF, b[3] = 0xFF, b[4] = 0x01;
    }
    return 7;
}

int comctl_page_2(UINT8* b, int pc) {
    memset(b, 0, 16);
    b[0] = 0x02;
    b[1] = 14;
    // For page control 1 the body stays zero, meaning that nothing can be changed.
    // comctlSelectWalk enforces this by comparing a page sent back with the values built here.
    if (current(pc)) b[11] = 4, b[12] = 0x80;
    return 16;
}

int comctl_page_18(UINT8* b, int) {
    memset(b, 0, 8);
    b[0] = 0x18;
    b[1] = 6;
    return 8;
}

int comctl_page_19(UINT8* b, int pc) {
    memset(b, 0, 8);
    b[0] = 0x19;
    b[1] = 6;
    // As in page 2, a zero body for page control 1 says that no field can be changed.
    if (current(pc)) b[6] = 3, b[7] = 20;
    return 8;
}

int comctl_page_20(UINT8* b, int pc, int flags) {
    memset(b, 0, 24);
    b[0] = 0x20;
    b[1] = 22;
    if (!current(pc)) return 24;
    // Both names start as the router's own. For a Fibre Channel host they are replaced by the
    // names of the port it came in on, but only when fcPortNamesGet succeeds, so the page has a
    // name either way.
    UINT32 nh = my_id_hi, nl = my_id_lo, ph = my_id_hi, pl = my_id_lo;
    if (flags & COMCTL_HOST_FC) {
        UINT32 a, c, d, e;
        if (fcPortNamesGet(flags & 0xF, &a, &c, &d, &e) == 0) nh = a, nl = c, ph = d, pl = e;
    }
    bfPutBe32(b + 2, nh), bfPutBe32(b + 6, nl);
    int si = 0, st = 0, ssa = 0;
    comctlChannelCounts(&si, &st, &ssa);
    // Bytes 10, 11 and 13 are counts from comctlChannelCounts, which are zero while its weak
    // default is linked; the other three are constants.
    b[10] = (UINT8)si, b[11] = (UINT8)st, b[12] = 3, b[13] = (UINT8)ssa, b[14] = 1, b[15] = 0;
    bfPutBe32(b + 16, ph), bfPutBe32(b + 20, pl);
    return 24;
}

int comctl_page_21(UINT8* buf, int pc, int flags, int space) {
    // With nothing changeable, the reply is one empty page header. A1h is page code 21h with bit 7
    // set.
    if (pc == 1) {
        if (space < 2) return 0;
        buf[0] = 0xA1, buf[1] = 0;
        return 2;
    }
    if (pc > 3) return 0;
    // open is the offset of the page header being filled, or -1 for none, and ilen the bytes
    // behind it. One reply may hold several pages 21h, because the length of each is a single
    // byte.
    int total = 0, open = -1, ilen = 0;
    // Stops at 256 because an entry stores its router LUN in one byte.
    for (int d = 0; d < 256; d++) {
        TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(d));
        if (t == nullptr) continue;
        UINT8 e[16];
        int n = listEntry(t, d, flags, e);
        if (n == 0) continue;
        // Two more bytes are needed when the entry must open a page. After 36 SCSI entries ilen is
        // 252; another 7 would make 259, over 254, so the 37th needs 9 bytes and starts a second
        // page.
        int need = n + (open < 0 || ilen + n > 254 ? 2 : 0);
        // Tested before anything is written, so no entry is cut in half. The first entry that does
        // not fit ends the list.
        if (total + need > space) break;
        if (open >= 0 && ilen + n > 254) {
            buf[open + 1] = (UINT8)ilen;
            if (comctl_debug > 0) printf("Length is %d bytes\n", ilen);
            open = -1;
        }
        if (open < 0) {
            open = total;
            buf[total++] = 0xA1;
            buf[total++] = 0;
            ilen = 0;
        }
        memcpy(buf + total, e, (size_t)n);
        total += n;
        ilen += n;
    }
    // The last page gets its length here, once it is known. With no device listed no page was
    // opened, and the result is 0 bytes.
    if (open >= 0) buf[open + 1] = (UINT8)ilen;
    return total;
}

// The web map as the adapter writes it: big-endian words.
int zrn_sdi_fixup_web_map(UINT32* map) {
    UINT8* m = reinterpret_cast<UINT8*>(map);
    auto get = [m](int i) { return bfGetBe32(m + 4 * i); };
    auto set = [m](int i, UINT32 v) { bfPutBe32(m + 4 * i, v); };
    // Word 0 counts the units, and each unit takes 7 words from word 1 on. Within a unit, word 0
    // is its number, word 4 the number of links and words 5 and 6 the links.
    int count = (int)get(0);
    // Empty links must become FFFFFFFFh before the renumbering below: unit 0 of the list gets
    // number 0, and a link left at 0 would then point at it.
    for (int i = 0; i < count; i++) {
        int w = 1 + 7 * i;
        // Capped at 2, so that a larger count in the map cannot lead into the next unit's words.
        int n = (int)(get(w + 4) > 2 ? 2 : get(w + 4));
        for (int k = 0; k < n; k++)
            if (get(w + 5 + k) == 0) set(w + 5 + k, 0xFFFFFFFFu);
    }
    for (int i = 0; i < count; i++) {
        // The old number is saved before it is overwritten, because the links that name this unit
        // still carry it. If record 2 is unit 9, its number becomes 2 and links holding 9 become
        // 2.
        UINT32 old = get(1 + 7 * i);
        set(1 + 7 * i, (UINT32)i);
        for (int j = 0; j < count; j++) {
            int w = 1 + 7 * j;
            int n = (int)(get(w + 4) > 2 ? 2 : get(w + 4));
            for (int k = 0; k < n; k++)
                if (get(w + 5 + k) == old) set(w + 5 + k, (UINT32)i);
        }
    }
    return 0;
}

int comctl_page_23(UINT8* buf, int pc, int space) {
    if (space < 2) return 0;
    buf[0] = 0x23;
    buf[1] = 0;
    if (!current(pc)) return 2;
    // The page length is one byte: the page ends at 257 bytes, and an
    // adapter whose map does not fit is left out whole.
    int limit = space < 257 ? space : 257;
    int total = 2;
    UINT32* map = static_cast<UINT32*>(amemcalloc(1, kBuf, AMEM_SYSTEM));
    // Without memory the reply is still a valid page, with a length of 0.
    if (map == nullptr) return 2;
    // Adapters are taken from 0 up to the first index without a controller.
    for (int a = 0; ssaCtrlGet(a) != nullptr; a++) {
        int count = 0, length = 0;
        // An adapter whose map cannot be read, or whose length is out of range, still gets its
        // two-byte entry, with a count of 0 and no map bytes.
        bool ok = ssaGetWebMap(a, map, kBuf, &count, &length) == 0 && length >= 0 && length <= kBuf;
        if (ok && count > 0) zrn_sdi_fixup_web_map(map);
        int n = ok ? length : 0;
        // The break also drops the adapters after this one. Up to 255 bytes can follow the header,
        // which keeps the length byte below exact.
        if (total + 2 + n > limit) break;
        buf[total] = (UINT8)a;
        buf[total + 1] = ok ? (UINT8)count : 0;
        if (n > 0) memcpy(buf + total + 2, map, (size_t)n);
        total += 2 + n;
    }
    amemfree(map);
    buf[1] = (UINT8)(total - 2);
    return total;
}

int comctl_mode_sense(UINT8* buf, int page, int pc, int flags, int* length, int space) {
    bool fc = (flags & COMCTL_HOST_FC) != 0;
    if (comctl_debug > 0) printf("Page %xh, PC %d, size %d\n", page, pc, space);
    UINT8 tmp[kBuf];
    // Builds one page in tmp and copies at most room bytes of it to out. It gives the bytes
    // copied, or -1 for a page that is unknown or not offered to this kind of host.
    auto one = [&](int p, UINT8* out, int room) -> int {
        int n;
        switch (p) {
            case 0x00: n = comctl_page_0(tmp, pc); break;
            case 0x02: n = fc ? comctl_page_2(tmp, pc) : -1; break;
            case 0x0E: n = sniaCopyModeSense(tmp, pc); break;
            case 0x18: n = fc ? comctl_page_18(tmp, pc) : -1; break;
            case 0x19: n = fc ? comctl_page_19(tmp, pc) : -1; break;
            case 0x20: n = comctl_page_20(tmp, pc, flags); break;
            case 0x21: n = comctl_page_21(tmp, pc, flags, room); break;
            case 0x22: n = scsintModePage22(tmp, pc, flags, room); break;
            case 0x23: n = comctl_page_23(tmp, pc, room); break;
            case 0x30: n = mapCreateBnxAwareMap(tmp, flags & 0xF); break;
            default: n = -1; break;
        }
        if (n < 0) return -1;
        if (n > room) n = room;
        memcpy(out, tmp, (size_t)n);
        return n;
    };
    if (page > 63) return -1;
    // Page 3Fh asks for all pages. Page 30h is not in the list and is sent only when asked for by
    // number. A page that gives -1 adds nothing and is no error here, unlike in a request for that
    // page alone.
    if (page == 0x3F) {
        int total = 0;
        for (int p : {0x00, 0x02, 0x0E, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23}) {
            if (!fc && (p == 0x02 || p == 0x18 || p == 0x19)) continue;
            int n = one(p, buf + total, space - total);
            if (n > 0) total += n;
        }
        *length = total;
        return 0;
    }
    int n = one(page, buf, space);
    if (n < 0) return -1;
    *length = n;
    return 0;
}

int comctlHostFlags(SNO* sno) {
    int type, chan, id, ht;
    UINT32 hi, lo;
    if (sno->itl == nullptr || vcmGetInitiatorInfo(sno->itl->idev, &type, &chan, &id, &hi, &lo, &ht) != 0) return 0;
    // A Fibre Channel host on channel 1 gives 11h. A host that cannot be identified gives 0 above
    // and so is treated as a non-Fibre Channel host on port 0.
    return (chan & 0xF) | (type == IDEV_TYPE_FC ? COMCTL_HOST_FC : 0);
}

int bnxccModeSense(SNO* sno) {
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, kBuf, AMEM_IO));
    if (buf == nullptr) {
        printf("bnxccModeSense: amemalloc fails\n");
        vcmHwError(sno, 0x80, 0x20, 0);
        return kCheck;  // the status is sent: the caller adds none
    }
    const UINT8* c = sno->cdb;
    // 5Ah is MODE SENSE (10); anything else is read as the 6-byte form.
    bool ten = c[0] == 0x5A;
    int page = c[2] & 0x3F, pc = c[2] >> 6;
    // The pages are built behind the space for the header, which is filled in afterwards because
    // it holds their length.
    int hdr = ten ? 8 : 4;
    int alloc = ten ? (c[7] << 8 | c[8]) : c[4];
    int L = 0;
    int st;
    // The room is reduced by 8 even for the 4-byte header, so the pages fit the buffer in both
    // forms.
    if (comctl_mode_sense(buf + hdr, page, pc, comctlHostFlags(sno), &L, kBuf - 8) != 0) {
        printf("bnxccModeSense: Error (1)\n");
        // Additional sense code 24h is "invalid field in CDB"; the page code is in byte 2.
        vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        st = kCheck;
    } else {
        int n;
        if (ten) {
            // The mode data length does not count itself: the other 6 header bytes plus the pages
            // here, and 3 header bytes plus the pages in the short form. For L = 20 these are 26
            // and 23.
            bfPutBe16(buf, (UINT16)(L + 6));
            n = L + 8;
        } else if (L + 3 < 256) {
            buf[0] = (UINT8)(L + 3);
            n = L + 4;
        } else {
            // The mode data length byte tops out at 254: what is sent is
            // cut to match it.
            buf[0] = 254;
            n = 255;
        }
        // The transfer is rounded up to an even count. Even the largest reply, 8 + 2040 bytes,
        // stays inside the buffer.
        if (n & 1) n++;
        st = bnxccSendData(sno, buf, n, alloc);
    }
    if (comctl_debug > 1) printf("bnxccModeSense: Status %d\n", st);
    amemfree(buf);
    return st;
}

int comctlSelectWalk(const UINT8* data, int len, int offset, int flags, int* errOffset, int* led) {
    *led = -1;
    *errOffset = 0;
    UINT8 cur[kBuf];
    // A page needs its two header bytes to be looked at; a single byte left over is ignored.
    for (int p = offset; p + 2 <= len;) {
        int code = data[p] & 0x3F, plen = data[p + 1];
        // Besides codes above 25h this refuses a page byte with bit 7 or bit 6 set, so a page must
        // come back with both bits clear. The error offset points at the page byte.
        if ((data[p] & 0x3F) > 0x25 || data[p] > 0x3F) return *errOffset = p, 1;
        if (p + 2 + plen > len) break;  // runs past the end of the list
        if (code == 0x00) {
            // A wrong length is reported at the length byte, one after the page code.
            if (plen != 5) return *errOffset = p + 1, 1;
            // Mask and LED byte as sent; the mask is not stored.
            *led = (data[p + 2] << 16 | data[p + 3] << 8 | data[p + 4]) & 0xFFFFFF;
        } else if (code == 0x02 || code == 0x0E || code == 0x18 || code == 0x19) {
            int n = 0;
            bool fc = (flags & COMCTL_HOST_FC) != 0;
            switch (code) {
                // The page is rebuilt as MODE SENSE reports it now. Pages offered only to Fibre
                // Channel hosts are refused from other hosts, as they are when read.
                case 0x02: n = fc ? comctl_page_2(cur, 0) : -1; break;
                case 0x0E: n = sniaCopyModeSense(cur, 0); break;
                case 0x18: n = fc ? comctl_page_18(cur, 0) : -1; break;
                default: n = fc ? comctl_page_19(cur, 0) : -1; break;
            }
            if (n < 0) return *errOffset = p, 1;
            // Any byte that differs is an error at its own offset. Page 18h is 8 bytes long; sent
            // with a length of 8 it runs to byte 9 and fails at byte 8 at the latest.
            for (int i = 2; i < 2 + plen; i++)
                if (i >= n || data[p + i] != cur[i]) return *errOffset = p + i, 1;
        } else {
            return *errOffset = p, 1;
        }
        p += 2 + plen;
    }
    return 0;
}

int comctlModeSelect(SNO* sno, UINT8* data, int, int pagesLength, int pagesOffset) {
    int err, led;
    // The whole list is checked before anything is applied, so a bad later page leaves the LED
    // setting as it was.
    if (comctlSelectWalk(data, pagesLength, pagesOffset, comctlHostFlags(sno), &err, &led) != 0) {
        // Additional sense code 26h is "invalid field in parameter list"; err is the offset of the
        // byte at fault.
        vcmIllReq(sno, 0x26, 0, 0, err, -1);
        return kCheck;
    }
    // led is -1 when no page 0 was sent. For data bytes 12h 34h 01h it is 123401h, printed as mask
    // 1234h and LED byte 01h; only bit 0 of the LED byte has an effect.
    if (led >= 0) {
        printf("Select ID Mask of %04xh  ", (unsigned)(led >> 8));
        printf("LED Set of %02xh\n", (unsigned)(led & 0xFF));
        bnxIdDisplay(led & 1 ? -1 : 0);
        comctl_led_control = led & 1;
    }
    vcmSendStatus(sno, kGood);
    return kGood;
}

int bnxccModeSelect(SNO* sno) {
    const UINT8* c = sno->cdb;
    bool ten = c[0] == 0x55;
    int len = ten ? (c[7] << 8 | c[8]) : c[4];
    // A parameter list length of 0 is not an error in SCSI and means that no data is sent.
    if (len == 0) return vcmSendStatus(sno, kGood), kGood;
    UINT8* data = static_cast<UINT8*>(amemcalloc(1, len, AMEM_IO));
    if (data == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    sno->xferLen = len;
    int r = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, data, len, 0, 30);
    int st;
    if (r != 0) {
        vcmCmdAborted(sno, 0x05, 0, 0);
        st = kCheck;
    } else {
        // The block descriptor length is read only from a whole header.
        int hdr = ten ? 8 : 4;
        // The pages start after the header and the block descriptors. A 6-byte command with one
        // 8-byte descriptor gives 4 + 8 = 12. A list shorter than its header sets the offset to
        // its length and is accepted as holding no pages.
        int off = len < hdr ? len : ten ? 8 + (data[6] << 8 | data[7]) : 4 + data[3];
        if (off >= len) {
            vcmSendStatus(sno, kGood);
            st = kGood;
        } else {
            st = comctlModeSelect(sno, data, c[1], len, off);
        }
    }
    amemfree(data);
    return st;
}

int comctlGetLunInfo(IDEV* idev, int lun, UINT8* buf, int max) {
    int type, port, hid, ht;
    UINT32 nh, nl;
    // A host side that cannot name its host is no SSA adapter: the record
    // is the same for it.
    if (vcmGetInitiatorInfo(idev, &type, &port, &hid, &nh, &nl, &ht) != 0) type = -1, port = 0;
    TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    if (t == nullptr) return -1;
    int chan = 0, id = 0, l = 0;
    UINT32 hi = 0, lo = 0;
    vcmGetTargetInfo(t, &chan, &id, &l, &hi, &lo);
    if (t->CtrlType == TDEV_CTRL_SSA) {
        // Device channels count from 1 and adapter indexes from 0, hence the subtraction.
        int slot = ssaGetPmcSlot(chan - 1);  // the adapter number is the device's channel
        // A host on the same SSA adapter as the device gets 0 bytes, which differs from the -1 for
        // a LUN without a device.
        if (type == IDEV_TYPE_SSA && port + 1 == slot) return 0;
        chan = slot;
    }
    UINT8 r[70] = {};
    r[1] = 0x44;
    r[4] = 1;
    r[5] = (UINT8)t->CtrlType;
    r[6] = (UINT8)chan;
    r[7] = (UINT8)id;
    bfPutBe16(r + 8, (UINT16)l);
    bfPutBe32(r + 10, hi);
    bfPutBe32(r + 14, lo);
    memcpy(r + 18, t->inquiry, 36);
    // The serial number field is padded with spaces, so a short or absent number leaves spaces and
    // not zeros.
    memset(r + 54, ' ', 16);
    char sn[24] = {};
    int n = scsiGetSn(t, reinterpret_cast<UINT8*>(sn), 20);
    // The first 4 bytes of the answer are skipped and up to 16 copied: a result of 12 gives 8
    // characters followed by 8 spaces.
    if (n > 4) memcpy(r + 54, sn + 4, (size_t)(n - 4 > 16 ? 16 : n - 4));
    // The caller gets the front part of the record that fits; a negative max copies nothing.
    int out = max < 70 ? max : 70;
    if (out < 0) out = 0;
    memcpy(buf, r, (size_t)out);
    return out;
}

int showWebmap(int adapter, int fixup) {
    UINT32* map = static_cast<UINT32*>(amemcalloc(1, kBuf, AMEM_SYSTEM));
    if (map == nullptr) return -1;
    int count = 0, length = 0;
    int st = ssaGetWebMap(adapter, map, kBuf, &count, &length);
    // An adapter that fails or reports no units gives -1, which also ends the loop in showWebs.
    if (st != 0 || bfGetBe32(map) == 0) {
        amemfree(map);
        return -1;
    }
    if (fixup) zrn_sdi_fixup_web_map(map);
    printf("SSA %d\n", adapter);
    printf("Unit   Flags  UID          Port1 Port2\n");
    printf("--------------------------------------\n");
    int total = (int)bfGetBe32(map);
    // The buffer has 512 words: one for the count and room for 73 whole units of 7, so a larger
    // count is cut to 73.
    int units = total > (kBuf / 4 - 1) / 7 ? (kBuf / 4 - 1) / 7 : total;
    for (int i = 0; i < units; i++) {
        const UINT8* w = reinterpret_cast<const UINT8*>(map + 1 + 7 * i);
        auto word = [w](int k) { return (unsigned)bfGetBe32(w + 4 * k); };
        printf("%x: %04x ", word(0), word(1) & 0xFFFF);
        printf("%x.%x ", word(2), word(3));
        printf("%x  %x\n", word(5), word(6));
    }
    amemfree(map);
    return st;
}

int showWebs(void) {
    for (int a = 0; a < 4; a++)
        if (showWebmap(a, 1) != 0) break;
    return 0;
}

}  // extern "C"
