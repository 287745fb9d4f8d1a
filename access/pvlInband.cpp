// In-band access management through the control LUN: the MAINTENANCE IN
// reports (identities, access lists, LUN maps, devices, router LUNs) and the
// MAINTENANCE OUT edits (access list, LUN map, add, delete). Every report is
// built whole, then cut to the allocation length; all fields big-endian.
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"

namespace {

TDEV* device(int lun) { return static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun)); }

int badIndex() {
    csLogMsg(pvlPCode, "ID Get: Bad host index");
    return -1;
}

// A report written straight into the caller's buffer of len bytes: entries
// are built one at a time and only the part of them below len is stored, so
// a report of any length needs no room beyond the caller's.
struct Report {
    UINT8* buf;
    int len;
    int n;  // bytes of the whole report so far
    Report(UINT8* b, int l, int hdr) : buf(b), len(l < 0 ? 0 : l), n(hdr) {}
    // The only place that writes to buf. With len 20, an entry of 10 bytes at offset 12 would end
    // at 22, so its first 8 bytes are copied; one at offset 22 is dropped whole.
    void at(int off, const UINT8* p, int size) {
        if (off >= len) return;
        memcpy(buf + off, p, (size_t)(off + size <= len ? size : len - off));
    }
    void put(const UINT8* e, int size) {
        at(n, e, size);
        n += size;
    }
    // Stores the header of headSize bytes, its length field (width 2 or 4
    // at offset 0) counting what is returned minus hdr; the count returned.
    int end(UINT8* head, int headSize, int hdr, int lenWidth) {
        if (len < 1) return 0;
        int out = n < len ? n : len;
        if (lenWidth == 2)
            bfPutBe16(head, (UINT16)(out - hdr));
        else
            bfPutBe32(head, (UINT32)(out - hdr));
        at(0, head, headSize);
        return out;
    }
};

// Packs two values into one byte: the interface type in the high four bits, the channel counted
// from 1 in the low four. Type 4 on channel 0 gives 0x41; channel 15 wraps to a low half of 0. No
// online record gives 0.
UINT8 ifByte(const PvlOnlineRecord* o) {
    return o == nullptr ? 0 : (UINT8)(o->ifType * 16 + ((o->channel + 1) % 16));
}

}  // namespace

extern "C" {

int pvlInitiatorIdGet(int index, UINT8* buf, int len) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) return badIndex();
    UINT8 id[156] = {};
    PvlBothGuard lock;
    PvlOnlineRecord* o = r->online;
    id[2] = o ? (UINT8)o->period : 0;
    id[3] = ifByte(o);
    bfPutBe32(id + 4, r->wwnHi);
    bfPutBe32(id + 8, r->wwnLo);
    pvlStringPad(reinterpret_cast<char*>(id + 12), r->hostType, 32);
    pvlStringPad(reinterpret_cast<char*>(id + 44), r->name, 32);
    pvlStringPad(reinterpret_cast<char*>(id + 76), r->deviceId, 32);
    if (o != nullptr) {
        memcpy(id + 112, o->regAddr, 4);
        bfPutBe32(id + 116, o->regWord1);
        bfPutBe32(id + 120, o->regWord2);
        pvlStringPad(reinterpret_cast<char*>(id + 124), o->regText, 32);
    }
    Report rep(buf, len, 0);
    rep.put(id, (int)sizeof id);
    return rep.end(id, 2, 2, 2);
}

int pvlAllInitiatorIdGet(UINT8* buf, int len) {
    if (pvlPerTab == nullptr) return 0;
    UINT8 head[8] = {};
    Report rep(buf, len, 8);
    PvlBothGuard lock;
    int used = 0;
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (!pvlRecUsed(r)) continue;
        used++;
        UINT8 e[24] = {};
        PvlOnlineRecord* o = r->online;
        bfPutBe16(e, (UINT16)(i + 1));
        e[3] = ifByte(o);
        if (o) memcpy(e + 4, o->regAddr, 4);
        bfPutBe32(e + 8, r->wwnHi);
        bfPutBe32(e + 12, r->wwnLo);
        if (o) bfPutBe32(e + 16, o->regWord1), bfPutBe32(e + 20, o->regWord2);
        rep.put(e, 24);
    }
    // The host count covers the whole table while the length covers only what fits: two hosts make
    // 8 + 48 = 56 bytes, and a buffer of 40 returns length 32 with a count of 2. A caller can tell
    // from this that the report was cut.
    bfPutBe16(head + 6, (UINT16)used);
    return rep.end(head, 8, 8, 4);
}

static void hostHeader(UINT8* head, int index, const PvlHostRecord* r) {
    memset(head, 0, 12);
    bfPutBe16(head + 2, (UINT16)index);
    bfPutBe32(head + 4, r->wwnHi);
    bfPutBe32(head + 8, r->wwnLo);
}

int pvlMainInInitAccessGet(int index, UINT8* buf, int len) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) return badIndex();
    PvlBothGuard lock;
    if (!pvlRecUsed(r)) return 0;
    UINT8 head[12];
    hostHeader(head, index, r);
    Report rep(buf, len, 12);
    auto entry = [&](int lun, UINT8 access) {
        UINT8 e[10] = {};
        e[1] = (UINT8)lun;
        e[9] = access;
        rep.put(e, 10);
    };
    // The LUN in an entry changes meaning with this test. With mapping in force it is the LUN the
    // host sees; otherwise it is the router LUN itself, and the map is not consulted.
    if (pvlState == PVL_STATE_ACTIVE && epvlFeatureEnabled) {
        for (int h = 0; h < PVL_LUNS; h++)
            if (r->map[h] != PVL_UNMAPPED && device(r->map[h]) != nullptr) entry(h, r->access[h]);
    } else {
        // Router LUNs from PVL_LUNS upwards have no byte in r->access, so they are reported with
        // access 0 instead of being read past the array.
        for (int l = 0; l <= PVL_MAX_ROUTER_LUN; l++)
            if (device(l) != nullptr) entry(l, l < PVL_LUNS ? r->access[l] : 0);
    }
    return rep.end(head, 12, 2, 2);
}

int pvlMainInInitMapGet(int index, UINT8* buf, int len) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) return badIndex();
    PvlBothGuard lock;
    if (!pvlRecUsed(r)) return 0;
    UINT8 head[12];
    hostHeader(head, index, r);
    Report rep(buf, len, 12);
    for (int h = 0; h < PVL_LUNS; h++) {
        if (r->map[h] == PVL_UNMAPPED || device(r->map[h]) == nullptr) continue;
        UINT8 e[18] = {};
        e[1] = (UINT8)h;
        e[9] = r->access[h];
        bfPutBe16(e + 10, r->map[h]);
        rep.put(e, 18);
    }
    return rep.end(head, 12, 2, 2);
}

int pvlMainInReportDev(int index, UINT8* buf, int len) {
    PvlHostRecord* r = pvlRec(index);
    // 24 bytes is the 8-byte header plus one 16-byte entry; anything shorter is refused with the
    // same log text as a bad index.
    if (r == nullptr || len < 24) return badIndex();
    PvlBothGuard lock;
    if (!pvlRecUsed(r)) return 0;
    UINT8 head[8] = {};
    Report rep(buf, len, 8);
    int count = 0;
    for (int l = 0; l <= PVL_MAX_ROUTER_LUN; l++) {
        if (device(l) == nullptr) continue;
        UINT16 seen = PVL_UNMAPPED;
        if (epvlFeatureEnabled) {
            // The search does not stop at a match: if host LUNs 2 and 7 both map to this device, 7
            // is reported. With no match the device is still listed, as PVL_UNMAPPED.
            for (int h = 0; h < PVL_LUNS; h++)
                if (r->map[h] == l) seen = (UINT16)h;
        } else if (l < PVL_LUNS && r->access[l]) {
            seen = (UINT16)l;
        }
        UINT8 e[16] = {};
        e[1] = (UINT8)l;
        bfPutBe16(e + 8, seen);
        rep.put(e, 16);
        count++;
    }
    bfPutBe32(head + 4, (UINT32)count);
    return rep.end(head, 8, 8, 4);
}

int pvlAllLunGet(UINT8* buf, int len) {
    UINT8 head[8] = {};
    Report rep(buf, len, 8);
    int count = 0;
    for (int l = 0; l <= PVL_MAX_ROUTER_LUN; l++) {
        TDEV* t = device(l);
        if (t == nullptr || t->DeviceType == TDEV_TYPE_NONE || t->CtrlType == TDEV_CTRL_INVALID) continue;
        UINT8 e[8] = {};
        // The address form follows the nexus holding the device's reservation:
        // by device address (0x20000) or flat (0x10000); else peripheral.
        UINT32 f = t->ResvITL != nullptr ? t->ResvITL->flags : 0;
        enum { kPeripheral, kFlat, kAddress } form = (f & 0x20000u) ? kAddress : (f & 0x10000u) ? kFlat : kPeripheral;
        e[1] = (UINT8)(l % 256);
        if (form == kAddress) {
            int chan, id, lun;
            UINT32 uh, ul;
            // Falls back before the lookup: if the target is not found, or its controller type is
            // not handled below, the entry stays peripheral with the router LUN in byte 1.
            form = kPeripheral;
            if (vcmGetTargetInfo(t, &chan, &id, &lun, &uh, &ul) == 0) {
                switch (t->CtrlType) {
                    case TDEV_CTRL_SCSI:
                        // Id 5 on channel 1 with LUN 3 becomes 0x85, 0x23: the channel sits above
                        // the low five bits, which hold the LUN.
                        e[0] = (UINT8)(0x80 + id), e[1] = (UINT8)(chan * 32 + lun), form = kAddress;
                        break;
                    case TDEV_CTRL_SSA:
                    case TDEV_CTRL_FC:
                        // Only five bits are free beneath 0xA0, so id 31 gives 0xBF and a larger
                        // id uses the flat form instead.
                        if (id >= 0 && id <= 31)
                            e[0] = (UINT8)(0xA0 + id), e[1] = (UINT8)(chan * 32 + lun), form = kAddress;
                        else
                            form = kFlat;
                        break;
                    case TDEV_CTRL_INTERNAL: e[0] = 0x80, e[1] = 0, form = kAddress; break;
                    default: break;
                }
            }
        }
        if (form == kFlat) {
            if (l == 0) continue;
            e[0] = 0x40;
        }
        rep.put(e, 8);
        count++;
    }
    bfPutBe32(head + 4, (UINT32)count);
    return rep.end(head, 8, 8, 4);
}

static int setList(int index, const UINT8* list, int len, int entrySize, bool map) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || list == nullptr) {
        if (map) printf("Invalid hostID\n");
        return -1;
    }
    {
        PvlBothGuard lock;
        if (!pvlRecUsed(r)) return -1;
        // len counts ten bytes beyond the entries: a length of 30 with 10-byte entries gives 2. A
        // length under ten gives no entry at all.
        int count = (len - 10) / entrySize;
        for (int k = 0; k < count; k++) {
            const UINT8* e = list + k * entrySize;
            int lun = fctLunParse(bfGetBe16(e));
            if (lun < 0 || lun >= PVL_LUNS) continue;
            if (map) {
                r->map[lun] = bfGetBe16(e + 10);
                r->access[lun] = e[9];
            } else {
                int a = e[9] & 1;
                r->access[lun] = (UINT8)a;
                // Keeps map and access in step. Taking access away unmaps the LUN; granting it
                // maps the LUN to the router LUN of the same number only if it had no mapping, so
                // LUN 5 already mapped to 9 stays on 9.
                if (epvlFeatureEnabled) {
                    if (a == 0)
                        r->map[lun] = PVL_UNMAPPED;
                    else if (r->map[lun] == PVL_UNMAPPED)
                        r->map[lun] = (UINT16)lun;
                }
            }
        }
        r->change |= PVL_REC_CHANGED;
        pvlMarkFile(2);
    }
    pvlAccessApply();
    return 0;
}

int pvlSetInitAccess(int index, const UINT8* list, int len) { return setList(index, list, len, 10, false); }
int pvlSetInitMap(int index, const UINT8* list, int len) { return setList(index, list, len, 18, true); }

// Returns the new host's index counted from 1; 0 when there is no table, no name, no free slot or
// the name is already present; and -1 when the name cannot be set.
int pvlInitAdd(UINT32 hi, UINT32 lo) {
    if (pvlPerTab == nullptr || (hi == 0 && lo == 0)) return 0;
    PvlPerGuard lock;
    if (pvlInitFind(hi, lo) > 0) {
        printf("Initiator %u.%u already exist\n", hi, lo);
        return 0;
    }
    int index = 0;
    for (int i = 0; i < PVL_MAX_HOSTS && index == 0; i++)
        if (!pvlRecUsed(&pvlPerTab[i])) index = i + 1;
    if (index != 0) {
        PvlHostRecord* r = &pvlPerTab[index - 1];
        memset(r, 0, sizeof *r);
        // The memset alone is not enough, since 0 in the map means router LUN 0 and would read as
        // a mapping.
        for (int n = 0; n < PVL_LUNS; n++) r->map[n] = PVL_UNMAPPED;
        // The name given is a port name; the host gets what an installed
        // host gets: the default in-band rights and the control LUN.
        UINT32 def = 0;
        // The option mutex is taken inside the host table guard; other code needing both must keep
        // that order or the two can deadlock.
        semTake(pvlOptMutex, WAIT_FOREVER);
        if (pvlDefaultInband != nullptr) def = *pvlDefaultInband;
        semGive(pvlOptMutex);
        r->flags = PVL_FLAG_PORTNAME | ((def & 0xF) << PVL_INBAND_SHIFT);
        if (bnxNoCC <= 1 && bnxCCLun >= 0 && bnxCCLun < PVL_LUNS) r->access[bnxCCLun] = 1, r->map[bnxCCLun] = (UINT16)bnxCCLun;
        if (pvlWwnSet(index, hi, lo) != 0) index = -1;
    }
    return index;
}

int pvlInitDelete(int index) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) {
        printf(" Invalid host ID\n");
        return -1;
    }
    PvlBothGuard lock;
    if (!pvlRecUsed(r)) return -1;
    if (r->online != nullptr) {
        printf(" host is online, couldn't delete\n");
        return -1;
    }
    // Only the name is cleared. Access, map and flags keep their old values until pvlInitAdd()
    // wipes the record for its next host.
    r->wwnHi = r->wwnLo = 0;
    pvlMarkFile(2);
    return 0;
}

int pvlValidateHost(int index, UINT32 hi, UINT32 lo) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || !pvlRecUsed(r)) return -1;
    // A name of 0, 0 means the caller has none to compare, so a used record is enough.
    if ((hi != 0 || lo != 0) && (r->wwnHi != hi || r->wwnLo != lo)) return -1;
    return 0;
}

}  // extern "C"
