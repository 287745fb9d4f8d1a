// The EXTENDED COPY command: the CDB check, the parameter list header in
// either list format with its flags and lengths, the target descriptors, and
// the copy task that runs a command from its CDB to its final status.
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "xcopy/dmv.h"

namespace {

constexpr int kParamTimeout = 20;

// Completes the slot with 2 and sends ILLEGAL REQUEST.
int refuse(SNO* sno, int slot, int asc, int ascq, int inCdb, int field, int bit) {
    // The slot is completed before the status goes out, so a host that has seen the status finds
    // the operation finished. The other exits of the copy task keep this order too.
    dmvTaskFree(slot, 2);
    vcmIllReq(sno, asc, ascq, inCdb, field, bit);
    return 2;
}

// Reads len bytes at offset of the host's parameter list.
int fetch(SNO* sno, void* buf, int len, UINT32 offset) {
    // The offset counts from the start of the parameter list, header included. A result other than
    // 0 means the transfer failed.
    return vcmCmdEntryOffset(sno, sno->cdb, sno->cdbLen, XACT_GET_DATA_FROM_HOST, buf, len, offset, 0,
                             kParamTimeout);
}

// The router LUN a T10 or 143r1 E0h descriptor names, -1 for none.
int e0Lun(UINT32 hi, UINT32 lo, int lun) {
    DMV_TRACE(2, "   WWN %08x.%08x LUN %d\n", hi, lo, lun);
    // With no WWN given, the LUN field of the descriptor is itself the router LUN.
    if (hi == 0 && lo == 0) return lun;
    if (lo == fc_wwn_lo && (hi & 0xFFFF) == (fc_wwn_hi & 0xFFFF)) {
        // A WWN of the router itself can carry a LUN in bits 20-27 of its high word, provided the
        // top nibble is 2 and bits 16-19 are 0. A high half of 2050h gives LUN 5. Any other form
        // falls back to the LUN field.
        if ((hi & 0xF00F0000u) == 0x20000000u) {
            int l = (int)((hi >> 20) & 0xFF);
            DMV_TRACE(2, "  Local Fabricated WWN: Mapped to LUN %d\n", l);
            return l;
        }
        return lun;
    }
    int found = mapGetDevLun(hi, 0xFFFFFFFFu, lo, lun);
    // The name is tried as a port name first. On a miss it is taken as a node name, translated to
    // its port name and looked up once more.
    if (found < 0) {
        UINT32 phi = 0, plo = 0;
        if (fcNodeNameToPortName(hi, lo, &phi, &plo) == 0 && (phi != 0 || plo != 0)) {
            DMV_TRACE(2, "   Node %08x:%08x To Port %08x:%08x\n", hi, lo, phi, plo);
            found = mapGetDevLun(phi, 0xFFFFFFFFu, plo, lun);
        }
    }
    DMV_TRACE(2, "  Find Target by WWN: Mapped LUN = %d\n", found);
    return found;
}

// Binds table entry n to tdev when the requesting host may reach it.
void bind(CTP* ctp, int n, TDEV* tdev, ITL* itl, int lun) {
    // Every failure here leaves the entry null, as the zeroed CTP had it, and reports nothing; the
    // parse goes on to the next descriptor.
    if (tdev == nullptr || itl == nullptr) return;
    // Callers that found the device by bus address or identifier pass -1. The LUN is then derived
    // from the device, because the host's access is checked by LUN.
    if (lun < 0) lun = mapGetDevLunByHandle(tdev);
    if (lun < 0 || !dmvHostMayReach(ctp->sno, lun)) return;
    ctp->tgt[n].tdev = tdev;
    ctp->tgt[n].itl = itl;
}

// Binds entry n to router LUN lun: its nexus is looked up once, and only
// for a LUN that has a device (an absent one logs nothing).
void bindLun(CTP* ctp, int n, int lun) {
    if (mapGetDeviceFromSsaLun(lun) == nullptr) return;
    ITL* itl = t_itlGet(lun);
    if (itl != nullptr) bind(ctp, n, itl->tdev, itl, lun);
}

}  // namespace

extern "C" {

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
UINT32 bswapl(UINT32 x) { return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24); }
// Swaps the low two bytes and drops the upper half: 0xAABB1122 becomes 0x2211.
UINT32 bswaps(UINT32 x) { return ((x >> 8) & 0xFFu) | ((x & 0xFFu) << 8); }

// Returns the lowest set bit plus 8, or -1 for no set bit or a width above 8. For 14h the result
// is 10, and the callers here subtract 8 to get bit 2.
int scanBit(UINT32 value, int width) {
    if (width > 8) return -1;
    for (int i = 0; i < width; i++)
        if (value & (1u << i)) return i + 8;
    return -1;
}

UINT32 dmvGet16(const UINT8* p) { return bfGetBe16(p); }
// Big endian, so bytes 00h 02h 00h give 512.
UINT32 dmvGet24(const UINT8* p) { return ((UINT32)p[0] << 16) | ((UINT32)p[1] << 8) | p[2]; }
UINT32 dmvGet32(const UINT8* p) { return bfGetBe32(p); }
void dmvPut16(UINT8* p, UINT32 v) { bfPutBe16(p, (UINT16)v); }
void dmvPut32(UINT8* p, UINT32 v) { bfPutBe32(p, v); }

// Returns the parameter list length, which may be 0. On -1 the slot has been completed and the
// status sent, so the caller must do neither again. C3h is taken as a 12-byte CDB, any other
// opcode as a 16-byte one.
int copyCdbCheck(SNO* sno, int* cdbLength, int slot) {
    const UINT8* c = sno->cdb;
    bool twelve = c[0] == 0xC3;
    int len = twelve ? 12 : 16;
    UINT32 plen = twelve ? dmvGet32(c + 6) : dmvGet32(c + 10);
    *cdbLength = len;
    if (kxrDebug >= 6) {
        dmvTrace("\nCDB: OP = %0x(%d bytes), PLen = %0d\nDUMP:\n", c[0], len, (int)plen);
        logMemDump(c, len);
    }
    int bad = -1;
    // Only the low five bits of byte 1 must be zero; the upper three are not examined.
    if (c[1] & 0x1F) bad = 1;
    for (int i = 2; i <= 5 && bad < 0; i++)
        if (c[i]) bad = i;
    int second = -1;
    const int late[] = {6, 7, 8, 9, twelve ? 10 : 14};
    for (int i : late) {
        if (twelve && i != 10) continue;  // bytes 6-9 hold the length of a C3h CDB
        if (c[i]) {
            second = i;
            break;
        }
    }
    // A nonzero byte from the later group replaces one found earlier. With bytes 3 and 14 both
    // set, the host is pointed at byte 14.
    if (second >= 0) bad = second;
    if (bad >= 0) {
        UINT8 v = bad == 1 ? (UINT8)(c[1] & 0x1F) : c[bad];
        DMV_TRACE(1, "DMV: CDB Bad Byte(%02x/%02x): %d \n", 0x24, 0, bad);
        // scanBit adds 8 to the bit number, so that is taken off before the sense is built. The
        // masked value is used for byte 1, to keep its upper three bits from being reported.
        int bit = scanBit(v, 8);
        refuse(sno, slot, 0x24, 0, 1, bad, bit >= 0 ? bit - 8 : -1);
        return -1;
    }
    // This bound is the size of the staging buffer; the copy task applies the limit for parameter
    // lists afterwards.
    if (plen > DMV_STAGE_SIZE) {
        DMV_TRACE(1, "DMV: CDB Length Error(%02x/%02x): %d bytes\n", 0x1A, 0, (int)plen);
        refuse(sno, slot, 0x1A, 0, 0, 0, -1);
        return -1;
    }
    return (int)plen;
}

// Returns 0 when the flags are accepted. Otherwise it returns 2 with the slot completed and the
// status sent. The tests run in order and the first match is reported, so T10 flags of 48h point
// at bit 3, not bit 6.
int copyCheckFlags(SNO* sno, CTP* ctp, int slot) {
    UINT8 f = ctp->t10 ? ctp->hdrT10[1] : ctp->hdr143[1];
    int bit = -1;
    if (!ctp->t10 && (f & 0x08)) {
        DMV_TRACE(1, "DMV: Illegal Flags Combination OOE AND NRC %02xh- %02x/%02x\n", f, 0x26, 0);
        bit = 4;
    } else if (ctp->t10 && (f & 0x08)) {
        DMV_TRACE(1, "DMV: Illegal Flag Reserved for T10 SPC2 %02xh - %02x/%02x\n", f, 0x26, 0);
        bit = 3;
    } else if (f & 0x40) {
        DMV_TRACE(1, "DMV: Illegal Flag %02xh - %02x/%02x\n", f, 0x26, 0);
        bit = 6;
    } else if (f & 0x80) {
        DMV_TRACE(1, "DMV: Illegal Flag %02xh\n - %02x/%02x", f, 0x26, 0);
        bit = 7;
    }
    if (bit < 0) return 0;
    return refuse(sno, slot, 0x26, 0, 0, 1, bit);
}

// Fills ctp->tgt in list order, so the index that a segment uses is the position of the
// descriptor. A nonzero result means the command has already been answered and only cleanup is
// left. The entries point into ctp->lists, which must outlive them.
int copyParseTargets(CTP* ctp, int slot) {
    SNO* sno = ctp->sno;
    UINT32 hl = ctp->hdrLen;
    UINT32 off = 0;
    int n = 0;
    while (off < ctp->tgtLen) {
        UINT8* d = ctp->lists + off;
        UINT32 room = ctp->tgtLen - off;
        // Field pointers sent to the host count from the start of the parameter list. The third
        // T10 descriptor is at 16 + 64 = 80.
        UINT32 fp = hl + off;
        if (n >= DMV_MAX_TARGETS) {
            DMV_TRACE(1, "DMV: Too many target descriptors(%02x/%02x)\n", 0x26, 6);
            return refuse(sno, slot, 0x26, 6, 0, (int)fp, -1);
        }
        // Every field read below must lie inside the target list.
        UINT32 need = ctp->t10 ? 32 : 4;
        // T10 descriptors have a fixed 32 bytes. The others give their length in byte 3, so at
        // first only the four-byte head can be required.
        if (room < need) {
            DMV_TRACE(1, "  Target %d: Dev Specific Fields Missing(%02x/%02x)\n", n, 0x26, 0);
            return refuse(sno, slot, 0x26, 0, 0, (int)fp, -1);
        }
        UINT8 code = d[0];
        UINT8 type = d[1] & 0x1F;
        if (ctp->t10) {
            DMV_TRACE(2, "  T10 Target %d: Code %02xh, Type 0x%0x, Len (none for T10) \n", n, code, type);
            DMV_TRACE(7, "  T10 Target Code: %d\n", code);
        } else {
            DMV_TRACE(2, "  Target %d: Code %02xh, Type 0x%0x, Len %d (+4)\n", n, code, type, d[3]);
            if (kxrDebug >= 7) {
                dmvTrace("  Target Desc. dump %d bytes:\n", 4 + d[3]);
                logMemDump(d, (int)(4u + d[3] < room ? 4u + d[3] : room));
            }
        }
        // Shortest length byte allowed for the descriptor code, used only outside the T10 format.
        // Those codes just set it here and are resolved further down, once their length has been
        // checked.
        UINT32 minimum = 0;
        if (code == 0xE0 && ctp->t10) {
            int lun = (int)dmvGet16(d + 4);
            // The T10 layout has the LUN at bytes 4-5 and the WWN at 12-19; the other format has
            // the WWN at 4-11 and the LUN at 12-13.
            int r = e0Lun(dmvGet32(d + 12), dmvGet32(d + 16), lun);
            if (r >= 0) bindLun(ctp, n, r);
        } else if (code == 0xE0) {
            minimum = 20;
        } else if (code == 0xE3 && ctp->t10) {
            DMV_TRACE(2, "  T10 BTL %d, %d, %d\n", d[12], d[13], (int)dmvGet16(d + 4));
            TDEV* t = static_cast<TDEV*>(mapFindScsiDev(d[12], d[13], (int)dmvGet16(d + 4)));
            if (t != nullptr) bind(ctp, n, t, scItlGet(t), -1);
        } else if (code == 0xE3) {
            minimum = 8;
        } else if (code == 0xE4 && ctp->t10) {
            int codeSet = d[4] & 0x0F, assoc = (d[5] >> 4) & 3, idType = d[5] & 0x0F, idLen = d[7];
            DMV_TRACE(2,
                      "copyParseTargets: deviceType=%d, codeSet = %d, association = %d, identifierType=%d, idenLen = "
                      "%d\n",
                      d[1], codeSet, assoc, idType, idLen);
            // The identifier must name the logical unit itself, so an association other than 0 and
            // type 4, a relative port, are refused. More than 20 bytes starting at byte 8 would
            // run into the device-specific field at byte 28.
            if (assoc != 0 || idType == 4 || idLen > 20) {
                DMV_TRACE(1, "copyParseTarget: association or identifier type or identifier len not correct\n");
                return refuse(sno, slot, 0x08, 4, 0, 0, -1);
            }
            TDEV* t = mapFindDevByIden(d[1], codeSet, assoc, idType, idLen, d + 8);
            // An identifier that matches no device ends the command at once, whereas an E0h or E3h
            // descriptor without a device merely leaves its entry unbound.
            if (t == nullptr) {
                DMV_TRACE(1, "copyParseTarget: failed on finding the device with e4 target\n");
                return refuse(sno, slot, 0x08, 4, 0, (int)(fp + 8), -1);
            }
            bind(ctp, n, t, scItlGet(t), -1);
        } else {
            if (ctp->t10) {
                DMV_TRACE(1, "  T10 Target %d: Illegal Code %02xh\n", n, code);
            } else {
                DMV_TRACE(1, "  Target %d: Illegal Code %02xh\n", n, code);
            }
            return refuse(sno, slot, 0x26, 7, 0, (int)fp, -1);
        }
        if (!ctp->t10) {
            // The device-type-specific bytes lie at 20-23 whatever the length.
            if (d[3] < minimum || room < 4u + d[3] || room < 24) {
                DMV_TRACE(1, "  Target %d: Dev Specific Fields Missing(%02x/%02x)\n", n, 0x26, 0);
                return refuse(sno, slot, 0x26, 0, 0, (int)(fp + minimum), -1);
            }
            if (code == 0xE0) {
                int lun = (int)dmvGet16(d + 12);
                int r = e0Lun(dmvGet32(d + 4), dmvGet32(d + 8), lun);
                if (r >= 0) bindLun(ctp, n, r);
            } else {
                DMV_TRACE(2, "   BTL %d, %d, %d\n", d[5], d[6], d[7]);
                TDEV* t = static_cast<TDEV*>(mapFindScsiDev(d[5], d[6], d[7]));
                if (t != nullptr) bind(ctp, n, t, scItlGet(t), -1);
            }
        }
        CtpTarget* e = &ctp->tgt[n];
        if (ctp->t10) {
            e->descT10 = d;
        } else {
            e->desc143 = d;
        }
        // The flags and the 24-bit block length sit at the end of a T10 descriptor, at bytes
        // 28-31, and at bytes 20-23 in the other format.
        UINT32 dsOff = ctp->t10 ? 28 : 20;
        e->devSpec = d + dsOff;
        UINT8 flags = e->devSpec[0];
        UINT32 blk = dmvGet24(e->devSpec + 1);
        UINT8 bad;
        // For these device types only bit 2, the pad bit, may be set in the flags.
        if (type == 0 || type == 4 || type == 5 || type == 7) {
            bad = flags & (UINT8)~0x04;
        } else if (type == 1 || type == 3 || type == 9) {
            // For stream devices the fixed bit and the block length must agree: fixed with 512 or
            // variable with 0 passes, while fixed with 0 or variable with 512 is refused.
            if (((flags & 1) == 0) != (blk == 0)) {
                DMV_TRACE(1, "  Target(%02x/%02x): Invalid Block Length (%d) and Fixed bit (%d) combination.\n", 5, 0,
                          (int)blk, flags & 1);
                illReqSeg(sno, 0x05, 0, 0, 0, 0, 0);
                dmvTaskFree(slot, 2);
                vcmSendStatus(sno, 2);
                return 2;
            }
            // Stream devices may use bits 0-2, which include the fixed bit and the pad bit.
            bad = flags & 0xF8;
        } else {
            DMV_TRACE(1, "  Target %d: Illegal Device Type 0x%0x(%02x/%02x)\n", n, type, 0x26, 1);
            return refuse(sno, slot, 0x26, 1, 0, (int)(fp + 1), 4);
        }
        if (bad) {
            DMV_TRACE(1, "  Target %d: Invalid Flags 0x%0x(%02x/%02x)\n", n, flags, 0x26, 0);
            int bit = scanBit(bad, 8);
            return refuse(sno, slot, 0x26, 0, 0, (int)(fp + dsOff), bit >= 0 ? bit - 8 : -1);
        }
        DMV_TRACE(2, "   Device Specific: Flags = 0x%0x, Block Size = 0x%0x\n", flags, (int)blk);
        // The room checks above ensure that this step ends at or before tgtLen, so the subtraction
        // that gives room cannot wrap on the next pass.
        off += ctp->t10 ? 32 : 4u + d[3];
        n++;
    }
    // Set only after every descriptor has passed; a refused list leaves the count at 0.
    ctp->tgtCount = (UINT32)n;
    return 0;
}

// The copy task of one EXTENDED COPY.
int sniaCopy(SNO* sno, int slot) {
    int cdbLen = 16;
    CTP* ctp = nullptr;
    int status = 2;
    bool aborted = false;
    // The host sees the sense of this command only.
    UINT32 key = fastIntLock();
    // The flag and the length are cleared together with interrupts locked, so interrupt code
    // cannot see one changed without the other.
    sno->itl->flags &= ~ITL_FLAG_SENSE_VALID;
    sno->itl->senseLen = 0;
    fastIntUnlock(key);

    int plen = copyCdbCheck(sno, &cdbLen, slot);
    // The check has already answered the host. At done the null ctp skips the release of
    // resources, but the closing steps for the command still run.
    if (plen < 0) goto done;
    DMV_TRACE(2, "DMV: CDB Param Len = %d bytes\n", plen);
    // A length of zero is no error: the command ends with good status and nothing is copied.
    if (plen == 0) {
        dmvTaskFree(slot, 0);
        vcmSendStatus(sno, 0);
        goto done;
    }
    if ((UINT32)plen > DMV_LIST_MAX) {
        DMV_TRACE(1, "DMV: Parameter List Length Error(%02x/%02x): %d\n", 0x1A, 0, plen);
        refuse(sno, slot, 0x1A, 0, 0, 0, -1);
        goto done;
    }
    // The zeroed block matters twice: cleanup frees only the pointers that are set, and a target
    // entry that was not bound reads as null.
    ctp = static_cast<CTP*>(amemcalloc(1, (int)sizeof(CTP), AMEM_IO));
    if (ctp == nullptr) {
        csLogMsg(1, "DMV: CTP allocation error\n");
        DMV_TRACE(1, "DMV: CTP allocation error(%02x/%02x)\n", 0x55, 3);
        refuse(sno, slot, 0x55, 3, 0, 0, -1);
        goto done;
    }
    ctp->sno = sno;
    ctp->lastSeg = -1;
    ctp->writer = -1;
    ctp->isno = dmvSnoGet();
    // Without an SNO for the commands to the devices the copy cannot run, so the host gets status
    // 8, BUSY, and may try again.
    if (ctp->isno == nullptr) {
        dmvTaskFree(slot, 8);
        vcmSendStatus(sno, 8);
        goto done;
    }
    {
        int rs = fetch(sno, ctp->hdr143, 8, 0);
        // Bytes 4-7 tell the formats apart: they are zero in a T10 header, while a 143r1 header
        // holds its segment list length there. A 143r1 header whose segment length is zero is
        // therefore read as T10.
        bool t10 = rs == 0 && dmvGet32(ctp->hdr143 + 4) == 0;
        if (t10) {
            memcpy(ctp->hdrT10, ctp->hdr143, 8);
            // The rest of the T10 header comes in two fetches of four bytes, the second being
            // skipped if the first fails. A failure is handled together with the length check
            // below.
            if (rs == 0) rs = fetch(sno, ctp->hdrT10 + 8, 4, 8);
            if (rs == 0) rs = fetch(sno, ctp->hdrT10 + 12, 4, 12);
            ctp->t10 = 1;
            ctp->hdrLen = 16;
            DMV_TRACE(2, "sniaCopy: SegDescLen(0-4) = 0x%0xh 0x%0xh 0x%0xh 0x%0xh\n", ctp->hdrT10[8], ctp->hdrT10[9],
                      ctp->hdrT10[10], ctp->hdrT10[11]);
            DMV_TRACE(2, "sniaCopy: InLineDataLen(0-4) = 0x%0xh 0x%0xh 0x%0xh 0x%0xh\n", ctp->hdrT10[12],
                      ctp->hdrT10[13], ctp->hdrT10[14], ctp->hdrT10[15]);
            DMV_TRACE(2, "\nProcessing a T10 SPC2 Rev 18 compliant command.\n");
        } else {
            ctp->hdrLen = 8;
            DMV_TRACE(2, "\nProcessing a 143r1 compliant command.\n");
        }
        semTake(dmvTaskTabMutex, WAIT_FOREVER);
        dmvTaskTab[slot].t10 = ctp->t10;
        semGive(dmvTaskTabMutex);
        // Covers a failed transfer as well as a list shorter than its header, such as 12 bytes for
        // a T10 header of 16. Later code relies on plen being at least hdrLen.
        if (rs != 0 || (UINT32)plen < ctp->hdrLen) {
            DMV_TRACE(1, "DMV: Read Param. header, Status = %d, %02x/%02x\n", rs, 0x44, 0);
            vcmLoadSense(sno, 0x0B, 0, 0, 0x44, 0, 0, 0);
            dmvTaskFree(slot, 2);
            dmvShowSense(sno);
            vcmSendStatus(sno, 2);
            goto done;
        }
    }
    {
        const UINT8* h = ctp->t10 ? ctp->hdrT10 : ctp->hdr143;
        ctp->listId = h[0];
        int other = dmvTaskInstall(slot, ctp);
        // Another slot already uses this list ID. The copyId of this slot is set to a value that a
        // one-byte list ID cannot equal, so a search by ID finds the running copy and not this
        // refused one.
        if (other >= 0) {
            semTake(dmvTaskTabMutex, WAIT_FOREVER);
            dmvTaskTab[slot].copyId = 0xFFFFFFFFu;
            semGive(dmvTaskTabMutex);
            DMV_TRACE(1, "DMV: Op in Progress: Duplicate List Id %d, %02x/%02x\n", h[0], 0, 0x16);
            refuse(sno, slot, 0x00, 0x16, 0, 0, -1);
            goto done;
        }
        ctp->priority = h[1] & 7;
        ctp->nrcr = (h[1] >> 4) & 1;
        if (copyCheckFlags(sno, ctp, slot) != 0) goto done;
        // The target list length is at bytes 2-3 in both formats. The segment list length is at
        // 8-11 for T10 and at 4-7 otherwise, and only T10 states an inline length.
        ctp->tgtLen = dmvGet16(h + 2);
        ctp->segLen = ctp->t10 ? dmvGet32(h + 8) : dmvGet32(h + 4);
        ctp->inlineLen = ctp->t10 ? dmvGet32(h + 12) : 0;
        // Added in 64 bits, because segLen is a full 32-bit field from the host and could wrap the
        // sum to a small value that passes the limits.
        UINT64 lists = (UINT64)ctp->tgtLen + ctp->segLen;
        if (lists > DMV_LIST_MAX || lists > (UINT64)plen - ctp->hdrLen) {
            DMV_TRACE(1, "DMV: target + seg List Length Error(%02x/%02x): %d\n", 0x1A, 0, (int)lists);
            refuse(sno, slot, 0x1A, 0, 0, 4, -1);
            goto done;
        }
        DMV_TRACE(2, " Header: List ID %d, Pri %d, TgtLen %d, SegLen %d InLnLen %d.\n", (int)ctp->listId,
                  (int)ctp->priority, (int)ctp->tgtLen, (int)ctp->segLen, (int)ctp->inlineLen);
        // Whatever follows the two lists is inline data. A T10 command with plen 200, tgtLen 64
        // and segLen 56 gets IOf 136 and IDA 64.
        ctp->IOf = ctp->hdrLen + (UINT32)lists;
        ctp->IDA = (UINT32)plen - ctp->IOf;
        if (ctp->IDA != 0) {
            DMV_TRACE(2, " INLINE DATA: %d bytes  (%d - %d - %d )\n", (int)ctp->IDA, plen, (int)ctp->hdrLen,
                      (int)lists);
            if (ctp->t10 && ctp->IDA != ctp->inlineLen) {
                DMV_TRACE(1,
                          "DMV: T10 Inline data length incorrect(%02x/%02x): %d (Data Avail: %d, InLn Data Len: %d)\n",
                          0x1A, 0, (int)ctp->IDA, (int)ctp->IDA, (int)ctp->inlineLen);
                refuse(sno, slot, 0x1A, 0, 0, 8, -1);
                goto done;
            }
            if (ctp->IDA > DMV_LIST_MAX) {
                DMV_TRACE(1, "DMV: Inline data too large(%02x/%02x): %d\n", 0x1A, 0, (int)ctp->IDA);
                refuse(sno, slot, 0x1A, 0, 0, 8, -1);
                goto done;
            }
        }
    }
    // List priorities 0-7 become task priorities 65-72. In VxWorks a lower number is more urgent,
    // so priority 0 runs first.
    taskPrioritySet(taskIdSelf(), 65 + (int)ctp->priority);
    // Taken only after the header checks, so a command refused for its header does not occupy a
    // staging buffer. If none comes free within the allowed tries, the host gets BUSY.
    ctp->Buf = static_cast<UINT8*>(lbufPoolGetTimeout((int)DMV_STAGE_SIZE, dmvBufWaitTries));
    if (ctp->Buf == nullptr) {
        DMV_TRACE(1, "DMV: no buffers\n");
        dmvTaskFree(slot, 8);
        vcmSendStatus(sno, 8);
        goto done;
    }
    // Both lists share one block and are read in one transfer, target descriptors first. No block
    // is allocated when both are empty.
    if (ctp->tgtLen + ctp->segLen != 0) {
        ctp->lists = static_cast<UINT8*>(ioMalloc((int)(ctp->tgtLen + ctp->segLen)));
        if (ctp->lists == nullptr) {
            DMV_TRACE(1, "DMV: no memory\n");
            dmvTaskFree(slot, 8);
            vcmSendStatus(sno, 8);
            goto done;
        }
        int rs = fetch(sno, ctp->lists, (int)(ctp->tgtLen + ctp->segLen), ctp->hdrLen);
        if (rs != 0) {
            DMV_TRACE(1, "DMV: Read Param list status %d\n", rs);
            vcmLoadSense(sno, 0x0B, 0, 0, 0x2C, 0, 0, 0);
            dmvTaskFree(slot, 2);
            dmvShowSense(sno);
            vcmSendStatus(sno, 2);
            goto done;
        }
        if (kxrDebug >= 7) {
            dmvTrace("  Parameter List %d bytes:\n", (int)(ctp->tgtLen + ctp->segLen));
            logMemDump(ctp->lists, (int)(ctp->tgtLen + ctp->segLen));
        }
    }
    // The segments start right after the target descriptors. The pointer is null if both lists are
    // empty.
    ctp->segList = ctp->lists != nullptr ? ctp->lists + ctp->tgtLen : nullptr;
    if (copyParseTargets(ctp, slot) != 0) {
        DMV_TRACE(1, "DMV: copyParseTargets Status %d\n", 2);
        goto done;
    }
    status = copyParseSegments(ctp);
    // Only 0 and 8 go to the host unchanged; any other result becomes CHECK CONDITION. If no sense
    // was stored for it, a general copy failure is loaded, so that the status does not go out
    // without a reason.
    if (status != 0 && status != 8) {
        status = 2;
        // A CHECK CONDITION carries sense of this command.
        if (!(sno->itl->flags & ITL_FLAG_SENSE_VALID) || sno->itl->senseLen == 0) copySenseData(ctp, 0x0D, 0x01, 0, 0, 0);
    }
    // The abort state is read once, so the slot result and the choice to send a status agree even
    // if an abort arrives in between.
    aborted = dmvAborted(ctp);
    if (!aborted) {
        dmvTaskFree(slot, status);
        if (status == 2) dmvShowSense(sno);
        int r = vcmSendStatus(sno, status);
        if (r != 0) DMV_TRACE(1, " DMV: vcmSendStatus Returns %d\n", r);
    } else {
        DMV_TRACE(2, "DMV: command aborted\n");
        // An aborted command gets no status from here. Its slot is finished with 8000h added to
        // the status, so 2 becomes 8002h.
        dmvTaskFree(slot, status + 0x8000);
    }
done:
    // All exits come through here, some of them early, so each resource is tested before it is
    // released. The CTP goes last because it holds the pointers to the others.
    if (ctp != nullptr) {
        if (ctp->Buf != nullptr) lbufPoolFree(ctp->Buf, (int)DMV_STAGE_SIZE);
        if (ctp->lists != nullptr) ioFree(ctp->lists);
        if (ctp->heldBuf != nullptr) lbufPoolFree(ctp->heldBuf, (int)DMV_HELD_SIZE);
        if (ctp->isno != nullptr) dmvSnoPut(ctp->isno);
        amemfree(ctp);
    }
    cleLog(sno, 1);
    // The routing task that handed the command over takes it off its
    // nexus's active list first.
    for (int w = 0; (sno->flags & SNO_FLAG_ACTIVE) && w < 10 * sysClkRateGet(); w++) taskDelay(1);
    // The wait above ends when the active flag clears or after ten seconds' worth of clock ticks,
    // and the device's done routine is then called in either case. Its failure is only logged,
    // since the host has already been answered.
    if (sno->itl->idev != nullptr && sno->itl->idev->ops.done != nullptr && sno->itl->idev->ops.done(sno) != 0) {
        logMsg("dmvTask: idevDone fails\n");
        csLogMsg(0, "dmvTask: idevDone fails\n");
    }
    // The result is 0 for every outcome; the real one went into the task slot and the status.
    return 0;
}

}  // extern "C"
