// Host record editing and LUN maps: names, host type, WWN, access bytes,
// maps and LUN type of the persistent records, and the apply step that
// carries changed access and maps into the online records and makes the
// changed nexuses decide again.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "routing/maplib.h"

namespace {

// A used record of a valid index, NULL otherwise.
PvlHostRecord* usedRec(int index) {
    // Also NULL while the mutex does not exist. Editors call this with the mutex held, since a
    // record may be freed before they get it.
    PvlHostRecord* r = pvlRec(index);
    return r != nullptr && pvlRecUsed(r) && pvlPerMutex != nullptr ? r : nullptr;
}

// Shared by the text setters, with field choosing the member to change. The copy is cut to 32
// characters before strcpy, so it fits the 36-byte members. Text that comes out the same leaves
// the file unmarked.
int textSet(int index, const char* text, char* (*field)(PvlHostRecord*)) {
    if (!pvlReady() || text == nullptr || pvlRec(index) == nullptr) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = usedRec(index);
    if (r == nullptr) return -1;
    char t[36];
    strncpy(t, text, 35);
    t[35] = 0;
    pvlStringTrim(t, 32);
    char* f = field(r);
    if (strcmp(f, t) != 0) {
        strcpy(f, t);
        pvlMarkFile(2);
    }
    return 0;
}

// Sets one access byte and keeps the map in step in mapping mode.
bool accessPut(PvlHostRecord* r, int lun, int access) {
    UINT16 m = r->map[lun];
    UINT8 a = (UINT8)access;
    // Taking access away also unmaps the LUN, and granting it maps an unmapped LUN to itself: LUN
    // 5 at 0xFFFF becomes 5. A mapping already made, such as 5 to 9, is kept.
    if (epvlFeatureEnabled) {
        if (access <= 0)
            m = PVL_UNMAPPED;
        else if (m == PVL_UNMAPPED)
            m = (UINT16)lun;
    }
    if (m == r->map[lun] && a == r->access[lun]) return false;
    r->map[lun] = m;
    r->access[lun] = a;
    r->change |= PVL_REC_CHANGED;
    return true;
}

}  // namespace

extern "C" {

// Cuts first and strips trailing blanks and tabs afterwards, because the cut can expose new ones.
// Leading blanks stay. The buffer must be writable.
void pvlStringTrim(char* text, int n) {
    if (text == nullptr) return;
    if ((int)strlen(text) > n) text[n] = 0;
    for (int k = (int)strlen(text) - 1; k >= 0 && (text[k] == ' ' || text[k] == '\t'); k--) text[k] = 0;
}

int pvlNameSet(int index, const char* text) {
    return textSet(index, text, [](PvlHostRecord* r) { return r->name; });
}

int pvlDevIdSet(int index, const char* text) {
    return textSet(index, text, [](PvlHostRecord* r) { return r->deviceId; });
}

int pvlConnectionSet(int index, const char* text) { return pvlDevIdSet(index, text); }

int pvlTypeSet(int index, const char* text) {
    if (!pvlReady() || text == nullptr || pvlRec(index) == nullptr) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = usedRec(index);
    if (r == nullptr) return -1;
    char t[36];
    strncpy(t, text, 35);
    t[35] = 0;
    pvlStringTrim(t, 32);
    if (strcmp(t, r->hostType) == 0) return -1;
    // The type number and its name are stored together, and only after the lookup succeeds; a
    // negative result goes back to the caller and the record stays as it was.
    int type = fcHostLookup(t);
    if (type < 0) {
        printf("%s: Invalid Host Type '%s'\n", pvlNameString, t);
        return type;
    }
    r->osType = (UINT32)type;
    strcpy(r->hostType, t);
    pvlMarkFile(2);
    return 0;
}

// Also works on a free slot, which a non-zero name turns into a used record. The name 0:0 frees
// the slot again.
int pvlWwnSet(int index, UINT32 hi, UINT32 lo) {
    PvlHostRecord* r = pvlRec(index);
    if (!pvlReady() || r == nullptr) return -1;
    PvlPerGuard lock;
    if (r->wwnHi == hi && r->wwnLo == lo) return 0;
    // The online record still points back to this one, so the slot cannot be freed until the host
    // is offline.
    if (hi == 0 && lo == 0 && r->online != nullptr) {
        printf("%s: Host %d Online: Cannot Delete\n", pvlNameString, index);
        return -1;
    }
    // A name another record holds would make two records of one host.
    if ((hi != 0 || lo != 0) && pvlInitFind(hi, lo) != 0) return -1;
    r->wwnHi = hi;
    r->wwnLo = lo;
    pvlMarkFile(2);
    return 0;
}

// Changes the persistent record only; online hosts see it after pvlAccessApply. LUN 0 is refused,
// a range running past 255 is cut there, and an empty range gives 0.
int pvlAccessSet(int index, int first, int last, int access) {
    if (!pvlReady() || pvlRec(index) == nullptr || first < 1) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = usedRec(index);
    if (r == nullptr) return -1;
    for (int lun = first; lun <= last && lun <= 255; lun++) {
        // Only the low byte is stored, so 256 would be stored as 0. Passing 0 in that case makes
        // accessPut drop the mapping too.
        accessPut(r, lun, access & 0xFF ? access : 0);
        pvlMarkFile(2);
        r->change |= PVL_REC_CHANGED;
    }
    return 0;
}

// Takes every run of digits as one LUN and anything else as a separator, so "3-5,9" sets 3, 5 and
// 9 but not 4. Numbers above 255 are skipped, and pvlAccessSet turns away 0.
int pvlSparseAccessSet(int index, const char* text, int access) {
    if (pvlRec(index) == nullptr) return -1;
    if (text == nullptr) return 0;
    const char* p = text;
    for (;;) {
        while (*p && !isdigit((unsigned char)*p)) p++;
        if (!*p) break;
        long n = 0;
        while (isdigit((unsigned char)*p)) {
            // Growth stops once the number reaches 100000, so a long run of digits cannot overflow
            // and is still too large to be taken as a LUN.
            if (n < 100000) n = n * 10 + (*p - '0');
            p++;
        }
        if (n < 256) pvlAccessSet(index, (int)n, (int)n, access);
    }
    return 0;
}

// Takes one byte for each of the 256 LUNs, LUN 0 included, and touches only those that differ. The
// caller applies the change.
int pvlAccessCopy(int index, const UINT8* bytes) {
    if (pvlRec(index) == nullptr || bytes == nullptr || pvlPerMutex == nullptr) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = pvlRec(index);
    for (int lun = 0; lun < PVL_LUNS; lun++) {
        if (bytes[lun] == r->access[lun]) continue;
        accessPut(r, lun, bytes[lun]);
        r->access[lun] = bytes[lun];
        pvlMarkFile(2);
    }
    return 0;
}

// Carries the pending edits of all hosts, not just one, into the online records and then flushes
// the file.
int pvlAccessApply(void) {
    if (!pvlReady()) return -1;
    {
        PvlPerGuard lock;
        // The guard above already holds pvlPerMutex, which keeps the order the install path uses.
        semTake(pvlDynMutex, WAIT_FOREVER);
        for (int i = 0; i < PVL_MAX_HOSTS; i++) {
            PvlHostRecord* r = &pvlPerTab[i];
            if (!(r->change & PVL_REC_CHANGED)) continue;
            PvlOnlineRecord* o = r->online;
            if (o != nullptr) {
                bool fc = o->ifType == PVL_IF_FC && o->init != nullptr && o->init != reinterpret_cast<Fcinit*>(-1);
                for (int n = 0; n < PVL_LUNS; n++) {
                    // LUNs that did not change are passed over, so their nexuses carry on
                    // undisturbed.
                    if (o->access[n] == r->access[n] && o->map[n] == r->map[n]) continue;
                    // The new binding first, then the nexus is told to decide again.
                    o->access[n] = r->access[n];
                    o->map[n] = r->map[n];
                    if (fc) pvlItlFlag(&o->init->itl[n], ITL_FLAG_LOGGED_OUT);
                }
            }
            // Cleared for offline hosts too: their next login copies access and map afresh from
            // this record, so nothing is left to carry over.
            r->change &= ~PVL_REC_CHANGED;
        }
        semGive(pvlDynMutex);
    }
    pvlFileFlush();
    return 0;
}

int pvlAccessClear(UINT32 guard) {
    if (!pvlReady()) return -1;
    if (guard != PVL_ACCESS_CLEAR_GUARD) {
        printf("%s: Invalid code for Access Clear Function\n", pvlNameString);
        return -1;
    }
    {
        PvlPerGuard lock;
        for (int i = 0; i < PVL_MAX_HOSTS; i++) {
            PvlHostRecord* r = &pvlPerTab[i];
            if (!pvlRecUsed(r)) continue;
            pvlMarkFile(2);
            // Starts at 1, so access to LUN 0 survives. The records are only marked as changed;
            // online hosts keep their access until pvlAccessApply runs.
            for (int n = 1; n < PVL_LUNS; n++)
                if (r->access[n]) r->access[n] = 0, r->change |= PVL_REC_CHANGED;
        }
    }
    pvlFileFlush();
    return 0;
}

int pvlMapAdd(int index, int hostLun, int routerLun) {
    if (!epvlFeatureEnabled) {
        printf("E%s is not enabled\n", pvlNameString);
        return -1;
    }
    if (index == 0) {
        printf("Usage:  %sMapAdd <index>,<mappedLun>,<deviceId>\n", pvlNameString_lowercase);
        return 0;
    }
    if (!pvlReady() || pvlRec(index) == nullptr) return -1;
    {
        PvlPerGuard lock;
        PvlHostRecord* r = usedRec(index);
        if (r == nullptr || hostLun < 0 || hostLun > 255 || routerLun < 0 || routerLun > PVL_MAX_ROUTER_LUN) return -1;
        // If the router LUN is still shown under its own number, that entry goes, so the host does
        // not see the device twice. With 9 mapped to 9, adding host LUN 3 for router LUN 9 unmaps
        // 9 and maps 3 to 9. The test against 256 also keeps the index inside the map.
        if (routerLun < 256 && hostLun != routerLun && r->map[routerLun] == routerLun) {
            r->map[routerLun] = PVL_UNMAPPED;
            r->access[routerLun] = 0;
            r->change |= PVL_REC_CHANGED;
            pvlMarkFile(1);
        }
        if (r->map[hostLun] != routerLun || r->access[hostLun] != 1) {
            r->access[hostLun] = 1;
            r->map[hostLun] = (UINT16)routerLun;
            r->change |= PVL_REC_CHANGED;
            pvlMarkFile(1);
        }
    }
    // Runs even if nothing changed here, and also puts into effect edits still pending from
    // pvlAccessSet on any host.
    pvlAccessApply();
    return 0;
}

int pvlMapDelete(int index, int hostLun) {
    if (!epvlFeatureEnabled) {
        printf("E%s is not enabled\n", pvlNameString);
        return -1;
    }
    if (index == 0) {
        printf("Usage:  %sMapAdd <index>,<mappedLun>,<deviceId>\n", pvlNameString_lowercase);
        return 0;
    }
    if (!pvlReady() || pvlRec(index) == nullptr || hostLun < 0 || hostLun > 255) return -1;
    {
        PvlPerGuard lock;
        PvlHostRecord* r = usedRec(index);
        if (r == nullptr) return -1;
        // Both the map entry and the access byte are cleared, since either one left behind would
        // make the pair disagree.
        if (r->map[hostLun] != PVL_UNMAPPED || r->access[hostLun]) {
            r->map[hostLun] = PVL_UNMAPPED;
            r->access[hostLun] = 0;
            r->change |= PVL_REC_CHANGED;
            pvlMarkFile(1);
        }
    }
    pvlAccessApply();
    return 0;
}

int pvlMapClear(int index) {
    if (!epvlFeatureEnabled) {
        printf("E%s is not active\n", pvlNameString);
        return -1;
    }
    if (index == 0) {
        printf("Usage:  %sMapClear <index>\n", pvlNameString_lowercase);
        return 0;
    }
    if (!pvlReady() || pvlRec(index) == nullptr) return -1;
    {
        PvlPerGuard lock;
        PvlHostRecord* r = pvlRec(index);
        if (r->wwnHi == 0 || r->wwnLo == 0) return -2;
        UINT16 map[PVL_LUNS];
        UINT8 access[PVL_LUNS] = {};
        // The new map is built in local arrays because entries move: writing in place could
        // overwrite a host LUN not yet read.
        for (int n = 0; n < PVL_LUNS; n++) map[n] = PVL_UNMAPPED;
        for (int h = 0; h < PVL_LUNS; h++) {
            int rl = r->map[h];
            // Kept are entries with access whose router LUN is below 256 and has a device. Host
            // LUN 5 mapped to 9 becomes 9 mapped to 9; if two host LUNs share a router LUN, the
            // later one's access byte stays.
            if (!r->access[h] || rl >= 256 || mapGetDeviceFromSsaLun(rl) == nullptr) continue;
            map[rl] = (UINT16)rl;
            access[rl] = r->access[h];
        }
        memcpy(r->map, map, sizeof map);
        memcpy(r->access, access, sizeof access);
        r->change |= PVL_REC_CHANGED;
        pvlMarkFile(1);
    }
    pvlAccessApply();
    return 0;
}

// The map argument must hold 512 bytes, two for each LUN with the high byte first, so 01 02 reads
// as 258.
int pvlMapCopy(int index, const UINT8* map, int mode) {
    if (pvlRec(index) == nullptr || map == nullptr || pvlPerMutex == nullptr) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = pvlRec(index);
    for (int n = 0; n < PVL_LUNS; n++) {
        UINT16 v = bfGetBe16(map + 2 * n);
        // Bit 8 wins if both bits are set and stores the map word alone. With bit 4 the access
        // byte follows the map: 0xFFFF takes access away and any other value grants it.
        if (mode & 8) {
            r->map[n] = v;
        } else if ((mode & 4) && v != r->map[n]) {
            r->map[n] = v;
            r->access[n] = v < PVL_UNMAPPED ? 1 : 0;
            r->change |= PVL_REC_CHANGED;
            pvlMarkFile(2);
        }
    }
    return 0;
}

int pvlLunTypeSet(int index, int type) {
    if (pvlRec(index) == nullptr || (type != 0 && type != 1) || pvlPerMutex == nullptr) return -1;
    PvlPerGuard lock;
    PvlHostRecord* r = usedRec(index);
    if (r == nullptr) return -1;
    if (r->lunType != (UINT32)type) r->lunType = (UINT32)type, pvlMarkFile(2);
    return 0;
}

// Rebuilds the maps from the access bytes: each LUN with access maps to itself and the rest become
// unmapped, so earlier custom mappings are lost.
void pvlDefaultMapping(void) {
    if (pvlPerTab == nullptr || pvlPerMutex == nullptr) return;
    PvlPerGuard lock;
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (!pvlRecUsed(r)) continue;
        for (int n = 0; n < PVL_LUNS; n++) r->map[n] = r->access[n] ? (UINT16)n : PVL_UNMAPPED;
    }
}

}  // extern "C"
