// Access-control operator commands under both prefixes ("pvl" and "xfq")
// and the SNMP host-table hooks.
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "snmp/paHostMib.h"

namespace {

const char* stateName() { return pvlState == PVL_STATE_ACTIVE ? "Active" : "Inactive"; }

const char* regName(const PvlHostRecord* r) {
    return r->online != nullptr ? pvlRegStateToString(r->online->regState) : "Offline";
}

// The device's INQUIRY texts and serial number after the channel, id, LUN.
void deviceTail(TDEV* t, char* out, int size, const char* fmt) {
    int chan = -1, id = -1, lun = -1;
    UINT32 uh, ul;
    // A failed lookup may have written some of the three, so all go back to -1 and the line shows
    // no half-valid address.
    if (vcmGetTargetInfo(t, &chan, &id, &lun, &uh, &ul) != 0) chan = id = lun = -1;
    char sn[84] = "";
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 84, AMEM_IO));
    if (buf != nullptr) {
        int n = scsiGetSn(t, buf, 80);
        // The serial number starts behind four header bytes, so a reply of 20 bytes gives 16
        // characters. With no buffer or a shorter reply sn stays empty and the line is still
        // built.
        if (n > 4) {
            memcpy(sn, buf + 4, (size_t)(n - 4));
            sn[n - 4] = 0;
        }
        amemfree(buf);
    }
    // fmt must take three integers and four strings in this order. The INQUIRY texts are fixed
    // fields of 8, 16 and 4 characters with no terminator, so their conversions need a precision,
    // as in %8.8s.
    snprintf(out, (size_t)size, fmt, chan, id, lun, (const char*)t->inquiry + 8, (const char*)t->inquiry + 16,
             (const char*)t->inquiry + 32, sn);
}

}  // namespace

extern "C" {

// Fills exactly n bytes and adds no terminator: abc with n 8 becomes three letters and five
// spaces. A longer text is cut at n.
void pvlStringPad(char* dst, const char* text, int n) {
    int len = text != nullptr ? (int)strnlen(text, (size_t)n) : 0;
    memcpy(dst, text, (size_t)len);
    memset(dst + len, ' ', (size_t)(n - len));
}

// bytes must have 256 entries, as no length is passed. A row takes 5 + 16 * 3 = 53 characters,
// which fits in line.
void pvlAccessShow(const UINT8* bytes) {
    printf("  LUN Access:\n");
    for (int l = 0; l < 256; l += 16) {
        char line[96];
        int n = snprintf(line, sizeof line, "%3d: ", l);
        for (int k = 0; k < 16; k++) n += snprintf(line + n, sizeof line - (size_t)n, "%02x ", bytes[l + k]);
        printf("%s\n", line);
    }
}

void pvlMapRecShow(const UINT16* map) {
    printf("  LUN MAP:\n");
    for (int l = 0; l < 256; l += 16) {
        char line[120];
        int n = snprintf(line, sizeof line, "%4d: ", l);
        for (int k = 0; k < 16; k++) n += snprintf(line + n, sizeof line - (size_t)n, "%04x ", map[l + k]);
        printf("%s\n", line);
    }
}

void pvlPRecShow(const PvlHostRecord* r) {
    printf("  State = %d, Type = %d, Flags = 0x%08x, %s\n", (int)r->change, (int)r->osType, r->flags,
           r->online ? "Online" : "Offline");
    printf("  WWN:       %08x:%08x\n", r->wwnHi, r->wwnLo);
    printf("  Name:      '%s'\n", r->name);
    printf("  Host Type: '%s'\n", r->hostType);
    printf("  Device Id: '%s'\n", r->deviceId);
    pvlAccessShow(r->access);
    pvlMapRecShow(r->map);
}

// The index chooses the form: -1 for the one-line table, 0 for the details of every used host, 1
// to PVL_MAX_HOSTS for one host. Other values return -1.
int pvlShow(int index) {
    if (!pvlReady()) return -1;
    printf("%s State: %s\n", pvlNameString, stateName());
    if (index == -1) {
        printf("Id  World Wide Name   St. Typ HexFlags   Status    Host Name    Host Type   Host Connection \n");
        printf("--- ----------------- --- --- -------- ---------- ------------ ------------ ----------------\n");
        // Host records first, online records second: pvlHostDevsShow() takes the guards in the
        // same order, and turning it round in one place could deadlock the two.
        PvlPerGuard p;
        PvlDynGuard d;
        for (int i = 0; i < PVL_MAX_HOSTS; i++) {
            PvlHostRecord* r = &pvlPerTab[i];
            if (!pvlRecUsed(r)) continue;
            printf("%03d %08x.%08x %03d %03d %08x %-10s %-12s %-12s %-16s\n", i + 1, r->wwnHi, r->wwnLo, (int)r->change,
                   (int)r->osType, r->flags, regName(r), r->name, r->hostType, r->deviceId);
        }
        return 0;
    }
    if (index == 0) {
        for (int i = 0; i < PVL_MAX_HOSTS; i++)
            if (pvlRecUsed(&pvlPerTab[i])) pvlHostDevsShow(i);
        return 0;
    }
    if (index >= 1 && index <= PVL_MAX_HOSTS) return pvlHostDevsShow(index - 1);
    return -1;
}

int pvl(void) { return pvlShow(-1); }

int pvlHostShow(int index) {
    if (!pvlReady()) return -1;
    if (index < 1 || index > PVL_MAX_HOSTS) {
        printf("Usage: \n     pvlHostShow <HostIndex>\n");
        return -1;
    }
    printf("Host(%d):\n", index);
    PvlPerGuard p;
    pvlPRecShow(pvlRec(index));
    return 0;
}

int pvlHostStatusShow(int index) {
    if (!pvlReady()) return -1;
    if (index < 1 || index > PVL_MAX_HOSTS) {
        printf("Usage: \n     pvlHostStatusShow HostIndex\n");
        return -1;
    }
    PvlPerGuard p;
    PvlHostRecord* r = pvlRec(index);
    printf("Host(%d) '%s': %s\n", index, r->name, r->online ? "Online" : "Offline");
    if (r->online != nullptr) {
        PvlDynGuard d;
        PvlOnlineRecord* o = r->online;
        printf("  WWN %08x:%08x\n", o->wwnHi, o->wwnLo);
        printf("  Interface Type = %d, iCtrl = 0x%p, iChan = %d\n", (int)o->ifType, (void*)o->init, (int)o->channel + 1);
        printf("  Reg. State = %02x, Period = %u, Tick = %u\n", o->regState, o->period, o->tick);
        // This is the access table of the online record; pvlHostShow() prints the one in the host
        // record.
        pvlAccessShow(o->access);
    }
    return 0;
}

// slot counts from 0, whereas pvlShow() and pvlHostShow() take an index from 1; pvlShow()
// subtracts 1 before it calls here.
int pvlHostDevsShow(int slot) {
    if (!pvlReady() || slot < 0 || slot >= PVL_MAX_HOSTS) return -1;
    PvlPerGuard p;
    PvlDynGuard d;
    PvlHostRecord* r = &pvlPerTab[slot];
    printf("Host Index %d: '%s' WWN = %08x:%08x\n", slot + 1, r->name, r->wwnHi, r->wwnLo);
    printf("  Host State:   %s, OS Type = %d, Flags = 0x%08x\n", regName(r), (int)r->osType, r->flags);
    printf("  Host Type:    '%s'\n", r->hostType);
    printf("  Device Id:    '%s'\n", r->deviceId);
    // Each right fills its own place: flags 0x01400000 have bits 22 and 24 set and print Self rw,
    // 3rd Party --.
    char self[3] = "--", third[3] = "--";
    if (r->flags & (1u << 22)) self[0] = 'r';
    if (r->flags & (1u << 24)) self[1] = 'w';
    if (r->flags & (1u << 23)) third[0] = 'r';
    if (r->flags & (1u << 25)) third[1] = 'w';
    printf("  In-band Access:  Self : %s  | 3rd Party : %s\n", self, third);
    PvlOnlineRecord* o = r->online;
    if (o == nullptr) return 0;
    // The period is turned back from ticks by dividing by 3600, so a host registered with 2 shows
    // 3, the unit added by pvlRegister() included.
    printf("  Interface Type = %d, Channel = %d, Registration Period = %d\n", (int)o->ifType, (int)o->channel + 1,
           (int)(o->period / 3600));
    if (o->ifType == PVL_IF_FC && o->channel < 2 && fctCtrls[o->channel] != nullptr) {
        Sctrl* s = fctCtrls[o->channel];
        bool head = false;
        for (int n = 0; n < fctMaxLuns && n < PVL_LUNS; n++) {
            // With mapping on, n is the LUN the host sees and the map gives the router LUN;
            // without it both are the same number.
            int rl = epvlFeatureEnabled ? o->map[n] : n;
            if (rl == PVL_UNMAPPED) {
                if (epvlFeatureEnabled) continue;
                rl = n;
            }
            // Bounds the index into tdevByDevId, as a 16-bit map entry can hold a number above the
            // highest router LUN.
            if (rl > PVL_MAX_ROUTER_LUN) continue;
            TDEV* t = s->tdevByDevId[rl];
            if (t == nullptr || !o->access[n]) continue;
            // The heading waits for the first device to list, so a host that can reach none prints
            // no empty table.
            if (!head) {
                printf(" Host Int. \n");
                printf("  LUN, LUN Chan  Id  Lun  Vendor   Product          Rev   SN\n");
                printf("  --- ---- ----  --  ---  ------   -------          --------\n");
                head = true;
            }
            char tail[160];
            deviceTail(t, tail, sizeof tail, "%3d  %3d  %3d  %8.8s %16.16s %4.4s  %s");
            printf("  %3d,%4d %s\n", n, rl, tail);
        }
    } else if (o->ifType == PVL_IF_SCSI) {
        printf("  SCSI Host Registration Services Only, No Device List\n");
    }
    return 0;
}

int pvlMapShow(int index) {
    if (!epvlFeatureEnabled) {
        printf("E%s is not enabled\n", pvlNameString);
        return -1;
    }
    if (pvlPerTab == nullptr || index < 0 || index > PVL_MAX_HOSTS) return -1;
    printf("Host  Lun  Internal ");
    printf("Chan  Id  Lun  Vendor   Product          Rev   SN\n");
    printf("----  ---  -------  ----  --  ---  ------   -------          --------\n");
    PvlPerGuard p;
    // Index 0 runs over the whole table; index 3 starts at slot 2 and stops before 3, so one host
    // is shown.
    for (int i = index ? index - 1 : 0; i < (index ? index : PVL_MAX_HOSTS); i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (r->wwnHi == 0 || r->wwnLo == 0) continue;
        for (int h = 0; h < PVL_LUNS; h++) {
            if (r->map[h] == PVL_UNMAPPED) continue;
            printf("%3d  %3d  %5d", i + 1, h, r->map[h]);
            TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(r->map[h]));
            // A mapping to a router LUN without a device still gets its line, with the device
            // columns left blank.
            if (t != nullptr) {
                char tail[160];
                deviceTail(t, tail, sizeof tail, "%7d  %3d  %3d  %8.8s %16.16s %4.4s  %s");
                printf("%s", tail);
            }
            printf("\n");
        }
    }
    return 0;
}

// Switches access control off and on for as long as the task lives: once started with a nonzero
// delay it does not return.
int pvlTest1(int ticks) {
    if (ticks == 0) {
        printf("Usage:\n   pvlTest1 <Ticks to Delay>\n");
        return 0;
    }
    for (;;) {
        printf("Inactive:");
        pvlInactiveSet();
        taskDelay(ticks);
        printf("  Active:");
        pvlActiveSet();
        taskDelay(ticks);
    }
    return 0;
}

int pvlSnmpGet(HostTableEntry* e, int index, int next) {
    // Set before the checks, so the address reads as all ones even when the call fails.
    memset(e->hostIPAddr, 0xFF, 4);
    if (pvlPerTab == nullptr || index < 0 || index > PVL_MAX_HOSTS) return -1;
    int at = 0;
    if (next) {
        // index counts from 1, so slot index is the one after it. With hosts 1, 3 and 7 in use, a
        // next from 3 begins at slot 3 and ends with host 7; a next from 0 finds host 1.
        for (int i = index; i < PVL_MAX_HOSTS && at == 0; i++)
            if (pvlRecUsed(&pvlPerTab[i])) at = i + 1;
    } else if (index >= 1 && pvlRecUsed(&pvlPerTab[index - 1])) {
        at = index;
    }
    if (at == 0) return -1;
    PvlPerGuard p;
    PvlHostRecord* r = &pvlPerTab[at - 1];
    e->hostIndex = (UINT32)at;
    e->hostRowStatus = 0;
    snprintf(e->hostWWName, sizeof e->hostWWName, "%08x:%08x", r->wwnHi, r->wwnLo);
    snprintf(e->hostName, sizeof e->hostName, "%.32s", r->name);
    snprintf(e->hostType, sizeof e->hostType, "%.32s", r->hostType);
    snprintf(e->hostPortID, sizeof e->hostPortID, "%.32s", r->deviceId);
    memcpy(e->hostITLData, r->access, PVL_LUNS);
    e->hostLunType = r->lunType;
    if (epvlFeatureEnabled)
        for (int n = 0; n < PVL_LUNS; n++) e->hostLunMap[n].set(r->map[n]);
    e->hostInbandAccess = ((r->flags & PVL_INBAND_MASK) >> PVL_INBAND_SHIFT);
    PvlDynGuard d;
    if (r->online != nullptr) {
        e->hostSANConnection = r->online->channel + 1;
        e->hostConnectionType = r->online->ifType;
    } else {
        e->hostSANConnection = e->hostConnectionType = (UINT32)-1;
    }
    return 0;
}

// Once the record is found, a refused edit does not stop the call: the fields after it are still
// tried, and rc remembers the failure.
int pvlSnmpSet(HostTableEntry* e, int mode) {
    int index = (int)e->hostIndex;
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) return -1;
    // An edit the request asks for that is refused fails the set; a field
    // left as it stands is no error.
    int rc = 0;
    unsigned hi = 0, lo = 0;
    char name[36];
    // Trims a copy of the wanted text before comparing, so a value that differs only in padding
    // does not count as an edit.
    auto differs = [](const char* want, const char* have) {
        char t[36];
        snprintf(t, sizeof t, "%s", want);
        pvlStringTrim(t, 32);
        return strcmp(t, have) != 0;
    };
    // Both halves must parse, in the form pvlSnmpGet() writes. A name that does not parse fails
    // the set, and an unchanged one skips pvlWwnSet().
    if (sscanf(e->hostWWName, "%08x:%08x", &hi, &lo) == 2) {
        if ((hi != r->wwnHi || lo != r->wwnLo) && pvlWwnSet(index, hi, lo) != 0) rc = -1;
    } else {
        rc = -1;
    }
    snprintf(name, sizeof name, "%s", e->hostName);
    if (differs(name, r->name) && pvlNameSet(index, name) != 0) rc = -1;
    if (differs(e->hostType, r->hostType) && pvlTypeSet(index, e->hostType) != 0) rc = -1;
    if (differs(e->hostPortID, r->deviceId) && pvlDevIdSet(index, e->hostPortID) != 0) rc = -1;
    // Copied without a comparison first, unlike the text fields above.
    if (pvlAccessCopy(index, e->hostITLData) != 0) rc = -1;
    if (epvlFeatureEnabled) {
        if (e->hostLunType != r->lunType && pvlLunTypeSet(index, (int)e->hostLunType) != 0) rc = -1;
        if (pvlMapCopy(index, reinterpret_cast<const UINT8*>(e->hostLunMap), mode) != 0) rc = -1;
    }
    // Mode 1 applies the edits and then flushes the file, even when one of them was refused. Other
    // modes leave both steps undone.
    if (mode == 1) {
        pvlAccessApply();
        pvlFileFlush();
    }
    return rc;
}

int xfqShow(int index) { return pvlShow(index); }
int xfqHostDevsShow(int slot) { return pvlHostDevsShow(slot); }
int xfqActiveSet(void) { return pvlActiveSet(), 0; }
int xfqInactiveSet(void) { return pvlInactiveSet(), 0; }
int xfqAccessApply(void) { return pvlAccessApply(); }
int xfqAccessClear(UINT32 guard) { return pvlAccessClear(guard); }
int xfqConnectionSet(int index, const char* text) { return pvlConnectionSet(index, text); }
int xfqMapAdd(int index, int hostLun, int routerLun) { return pvlMapAdd(index, hostLun, routerLun); }
int xfqMapShow(int index) { return pvlMapShow(index); }
int xfqMapClear(int index) { return pvlMapClear(index); }
int xfqSparseAccessSet(int index, const char* text, int access) { return pvlSparseAccessSet(index, text, access); }

// Stricter than the plain forwards above: index and text are checked here before anything is
// called.
int xfqTypeSet(int index, const char* text) {
    return index >= 1 && index <= PVL_MAX_HOSTS && text != nullptr ? pvlTypeSet(index, text) : -1;
}
int xfqNameSet(int index, const char* text) {
    return index >= 1 && index <= PVL_MAX_HOSTS && text != nullptr ? pvlNameSet(index, text) : -1;
}
int xfqAccessSet(int index, int first, int last, int access) {
    return index >= 1 && index <= PVL_MAX_HOSTS && first >= 1 ? pvlAccessSet(index, first, last, access) : -1;
}
int xfqMapDelete(int index, int hostLun) { return pvlMapDelete(index, (INT16)hostLun); }
int xfqHostShow(int index) {
    // Tested here, ahead of the same test in pvlHostShow(), so the usage text names the command
    // the operator typed.
    if (index < 1 || index > PVL_MAX_HOSTS) {
        printf("Usage: \n     xfqHostShow <HostIndex>\n");
        return -1;
    }
    return pvlHostShow(index);
}
int xfqHostStatusShow(int index) {
    if (index < 1 || index > PVL_MAX_HOSTS) {
        printf("Usage: \n     xfqHostStatusShow HostIndex\n");
        return -1;
    }
    return pvlHostStatusShow(index);
}

}  // extern "C"
