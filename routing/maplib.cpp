// The device map's live table and persistent records: start, the adds and
// removes of the device providers, the router-LUN assignment with its
// matching rules, the lookups and the class 12 events.
#include "routing/maplib.h"
#include "scsi/scCmd.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/amemExt.h"
#include "core/util.h"
#include "pf/lstLib.h"
#include "pf/log.h"

extern "C" {

// One array in two roles: an element stores a device in whatever slot was free, while its linked
// pointer belongs to the router LUN equal to the element's index. A device in slot 2 that was
// given LUN 9 is reached through mapDevTable[9].linked.
MapDevice mapDevTable[MAP_MAX_DEVS];
// Number of slots in use. takeSlot raises it, but clearEntry does not lower it, so its callers
// must do that themselves.
int mapNumDevices = 0;
// Indexed by router LUN and allocated by mapInit. A record outlives its device's entry, so a
// device that returns can get its old router LUN again.
MapRecord* mapDatabase = nullptr;
// Clearing this map is how mapClearDatabase empties the database; the records themselves are not
// touched.
UINT32 devIdBitMap[MAP_MAX_DEVS / 32];
int mapNumMaps = 0;
// 0 until mapInit gets as far as the map file, then 1 when reading it failed and 2 when it was
// read.
int mapState = 0;
// Copied into entries and records when they are made; the matching rules use those copies.
int mapPathMode = 0;
// When 0, new assignments and removed records change memory only and the map file stays as it is.
int mapUpdateMapFile = 1;
int mapMapOnFileRead = 1;
CnfProducer mapProducer = CNF_PRODUCER(13, 1);
// Code that needs both mutexes takes this one first and mapDevMapMutex second, as addEntry does.
// The opposite order could deadlock.
SEM_ID mapDevTableMutex = nullptr;
SEM_ID mapDevMapMutex = nullptr;

}  // extern "C"

namespace {

// Identifier of a device kept for the identifier lookup (page 83h).
struct MapIden {
    // Must stay the first member, because the list walks cast a NODE pointer straight to MapIden.
    NODE node;
    UINT8 codeSet, assoc, idType, len;
    UINT8 id[20];
};

void post(int code, int devId, void* handle) { mapPostEvent(code, devId, handle); }

void lockTable() { semTake(mapDevTableMutex, WAIT_FOREVER); }
void unlockTable() { semGive(mapDevTableMutex); }
void lockMap() { semTake(mapDevMapMutex, WAIT_FOREVER); }
void unlockMap() { semGive(mapDevMapMutex); }


// Looks up by router LUN, not by slot, and gives null for a number out of range. It takes no
// mutex.
MapDevice* presented(int d) { return d >= 0 && d < MAP_MAX_DEVS ? mapDevTable[d].linked : nullptr; }

void clearEntry(MapDevice* e) {
    // The link is dropped only when it still leads to this entry. The linked member of the entry's
    // own slot is left alone, since it serves the router LUN of that index.
    if (e->devId >= 0 && e->devId < MAP_MAX_DEVS && mapDevTable[e->devId].linked == e)
        mapDevTable[e->devId].linked = nullptr;
    e->handle = nullptr;
    e->inUse = 0;
    e->type = 0;
    e->devId = -1;
}

// Lowest free slot, taken; NULL when the table is full. Table mutex held.
MapDevice* takeSlot() {
    MapDevice* e = nullptr;
    if (mapNumDevices <= MAP_MAX_DEVS - 1) {
        for (auto& s : mapDevTable)
            if (!s.inUse) {
                e = &s;
                // This slot's linked pointer may lead to another device, stored elsewhere but
                // presented at this index. Clearing it with the rest would make that device vanish
                // from its router LUN.
                MapDevice* link = s.linked;
                memset(&s, 0, sizeof s);
                s.linked = link;
                s.inUse = 1;
                s.devId = -1;
                mapNumDevices++;
                break;
            }
    }
    return e;
}

// The serial rule over two identifications, as unit serial number pages.
bool serialMatch(const MapSerial& a, const MapSerial& b) {
    UINT8 pa[4 + MAP_SERIAL_MAX] = {}, pb[4 + MAP_SERIAL_MAX] = {};
    // Builds the layout of a unit serial number page, with the length in byte 3 and the text from
    // byte 4. The length is clamped first, so the copies stay inside the arrays.
    pa[3] = a.len > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : a.len;
    pb[3] = b.len > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : b.len;
    memcpy(pa + 4, a.text, pa[3]);
    memcpy(pb + 4, b.text, pb[3]);
    return serialNumberMatch(pa, pb) != 0;
}

bool fcRecordMatch(const MapRecord& r, const MapDevice* e) {
    // Manual mode ties a record to name, LUN and channel, automatic mode to the serial number
    // alone, and any other mode to name and LUN on any channel. The manufacturing test forces
    // manual matching.
    int mode = amemx::mfgTest() ? MAP_PATH_MANUAL : (int)r.pathMode;
    if (mode == MAP_PATH_MANUAL)
        return r.uidHi == e->uidHi && r.uidLo == e->uidLo && r.tLun == e->lun && r.chan == e->chan;
    if (mode == MAP_PATH_AUTO) return serialMatch(r.serial, e->serial);
    return r.uidHi == e->uidHi && r.uidLo == e->uidLo && r.tLun == e->lun;
}

void makeRecord(MapRecord* r, const MapDevice* e, int d, int lun) {
    memset(r, 0, sizeof *r);
    r->type = e->type;
    r->chan = e->chan;
    r->tId = e->id;
    // The LUN is passed in rather than read from the entry because the second record of a pair is
    // for e->lun + 1.
    r->tLun = (UINT32)lun;
    r->uidLo = e->uidLo;
    switch (e->type) {
        case MAP_TYPE_FCAL: r->uidHi = e->uidHi; break;
        // The router LUN goes into the name from bit 20 up, over the low 16 bits of the original:
        // LUN 3 gives 20300000h plus those bits.
        case MAP_TYPE_SCSI: r->uidHi = (e->uidHi & 0xFFFFu) | ((UINT32)d << 20) | 0x20000000u; break;
        default: r->uidHi = e->uidHi & 0x000FFFFFu; break;
    }
    r->devId = (UINT32)d;
    r->serial = e->serial;
    r->pathMode = (UINT32)mapPathMode;
}

// The common add: a slot, the assignment under both mutexes, the event.
int addEntry(const MapDevice& proto, int devId, int pair) {
    // The slot is taken and filled under one hold of the table mutex, so
    // that nobody meets it in use and empty.
    lockTable();
    MapDevice* e = takeSlot();
    // The mutex is released before the event is posted, as on the other ways out of this function.
    if (e == nullptr) {
        unlockTable();
        post(MAP_EV_TABLE_FULL, 0, nullptr);
        return -1;
    }
    lockMap();
    // The assignment from proto overwrites the whole entry, so the slot's own link is saved and
    // put back and inUse is set again.
    MapDevice* link = e->linked;
    *e = proto;
    e->linked = link;
    e->inUse = 1;
    e->devId = -1;
    int r = mapMapDevice(e, 1, pair, devId);
    if (r != 0 || e->devId < 0) {
        // The slot goes back: a device that got no router LUN holds none.
        clearEntry(e);
        mapNumDevices--;
        unlockMap();
        unlockTable();
        post(MAP_EV_NO_LUN, 0, nullptr);
        return -1;
    }
    // Copied while the mutexes are held, because another task may clear the entry as soon as they
    // are released.
    int d = e->devId;
    void* h = e->handle;
    unlockMap();
    unlockTable();
    post(MAP_EV_PRESENTED, d, h);
    return 0;
}

MapDevice proto(void* handle, UINT32 type, int chan, int id, int lun, UINT32 hi, UINT32 lo) {
    MapDevice p;
    memset(&p, 0, sizeof p);
    // FFh stands in these three until mapAddDevice puts real numbers there.
    p.ccDevId = p.ccId = p.ccLun = 0xFF;
    p.chan = (UINT8)chan;
    p.id = (UINT8)id;
    p.lun = (UINT8)lun;
    p.uidHi = hi;
    p.uidLo = lo;
    p.handle = handle;
    p.type = type;
    p.pathMode = (UINT32)mapPathMode;
    return p;
}

// Removes every presented entry accepted by match, posting while the table
// mutex is held; the count.
template <typename Match>
int removeWhere(Match match) {
    int n = 0;
    lockTable();
    // Walks router LUNs, so a device in use without one is not met. Clearing the current entry
    // does not disturb the walk.
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = presented(d);
        if (e == nullptr || !match(e)) continue;
        // Read before clearEntry sets it to null, since the event still has to name the device.
        void* h = e->handle;
        clearEntry(e);
        mapNumDevices--;
        post(MAP_EV_WITHDRAWN, d, h);
        n++;
    }
    unlockTable();
    return n;
}

template <typename Match>
MapDevice* findWhere(Match match) {
    // When several entries match, the lowest router LUN wins. Locking is left to the caller.
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = presented(d);
        if (e != nullptr && match(e)) return e;
    }
    return nullptr;
}

template <typename Match>
void* findHandle(Match match) {
    lockTable();
    MapDevice* e = findWhere(match);
    // The handle is read before the mutex is released, while the entry cannot be cleared by a task
    // that holds it.
    void* h = e != nullptr ? e->handle : nullptr;
    unlockTable();
    return h;
}

bool lunIs(int want, int lun) { return want == MAP_ANY_LUN || want == lun; }

}  // namespace

extern "C" {

// Weak, so a definition elsewhere replaces these two. They supply the name for devices added here
// without one of their own: SCSI, RPQ and BNX.
UINT32 fc_wwn_hi __attribute__((weak)) = 0x20000000u;
UINT32 fc_wwn_lo __attribute__((weak)) = 0;

int mapPostEvent(int code, int devId, void* handle) {
    CsEventMessage m;
    csEvInit(&m, mapProducer, MAP_EVCLASS, code);
    // Only these two codes carry the router LUN and handle; other events are posted without them,
    // and the arguments are ignored.
    if (code == MAP_EV_PRESENTED || code == MAP_EV_WITHDRAWN) {
        csEvWordSet(&m, 0, (UINT32)devId);
        csEvWordSet(&m, 1, (UINT32)(uintptr_t)handle);
    }
    return csPostEvent(&m);
}

int mapClearDatabase(void) {
    memset(devIdBitMap, 0, sizeof devIdBitMap);
    mapNumMaps = 0;
    return 0;
}

int mapInit(void) {
    // EEXIST means that the producer is already registered, as on a second call of mapInit, and is
    // accepted.
    if (CNFregister(nullptr, mapSetOpt, nullptr, nullptr, &mapProducer, "maplib") != 0 && errno != EEXIST)
        logMsg("maplib CNFregister failed; errno=0x%x", errno);
    int v = 0, len = 4;
    // An option that does not come back as exactly 4 bytes leaves the path mode at 0.
    mapPathMode = CNFget(&mapProducer, 0, &v, &len) == 4 ? getInt(&v, 4) : 0;
    for (auto& e : mapDevTable) {
        memset(&e, 0, sizeof e);
        e.devId = -1;
    }
    mapNumDevices = 0;
    // Mutexes and database buffer are created only when absent, so another mapInit resets the
    // tables but keeps these.
    if (mapDevTableMutex == nullptr) mapDevTableMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (mapDevMapMutex == nullptr) mapDevMapMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    mapClearDatabase();
    if (mapDatabase == nullptr)
        mapDatabase = static_cast<MapRecord*>(amemcalloc(MAP_MAX_DEVS, (int)sizeof(MapRecord), AMEM_IO));
    if (mapDatabase == nullptr) {
        logMsg("mapInit: Cannot allocate %d byte map database buffer\n", MAP_MAX_DEVS * (int)sizeof(MapRecord));
        return -1;
    }
    // A failed read returns -1 but leaves tables, mutexes and buffer in place; mapState tells this
    // case from success.
    if (mapReadMapFile(nullptr, 1) == -1) {
        mapState = 1;
        return -1;
    }
    mapState = 2;
    return 0;
}

int mapGetState(void) { return mapState; }

int mapMapDevice(MapDevice* e, int create, int pair, int devId) {
    if (mapDatabase == nullptr || devId < -1 || devId >= MAP_MAX_DEVS) return -1;
    // A given devId narrows the search to that one router LUN; -1 searches them all.
    int lo = devId == -1 ? 0 : devId, hi = devId == -1 ? MAP_MAX_DEVS - 1 : devId;
    int cand = -1, found = -1;
    for (int d = lo; d <= hi && found < 0; d++) {
        if (!mapHasRecord(d)) {
            // Remembers the first free router LUN but keeps searching, so a device with a record
            // further on gets its old number back. A pair needs an even number with the next one
            // free: with 3, 4 and 5 free it gets 4 and 5.
            if (cand < 0 && (!pair || (d % 2 == 0 && d + 1 < MAP_MAX_DEVS && !mapHasRecord(d + 1)))) cand = d;
            continue;
        }
        const MapRecord& r = mapDatabase[d];
        switch (e->type) {
            case MAP_TYPE_SCSI:
            case MAP_TYPE_RPQ:
                if (r.type == e->type && r.chan == e->chan && r.tId == e->id && r.tLun == e->lun) found = d;
                break;
            case MAP_TYPE_SSA:
                // An SSA device is known by its name alone, so it keeps its router LUN when it
                // appears on another channel.
                if (r.type == MAP_TYPE_SSA && r.uidHi == e->uidHi && r.uidLo == e->uidLo) found = d;
                break;
            case MAP_TYPE_BNX:
                if (r.type == MAP_TYPE_BNX) {
                    // The control LUN's record at the router LUN it was
                    // asked for is its own.
                    if (d != 0 && d != devId) {
                        // A control LUN record anywhere else ends the whole assignment with -1,
                        // and no second one is made.
                        logMsg("BNX type but NOT device ID zero !!!!\n");
                        return -1;
                    }
                    found = d;
                }
                break;
            case MAP_TYPE_FCAL:
                if (r.type == MAP_TYPE_FCAL && fcRecordMatch(r, e)) found = d;
                break;
            default: logMsg("Unknown device type %d, devID = %d !!!!\n", (int)e->type, d); break;
        }
    }
    int d = found;
    if (d < 0) {
        // With create off, an unknown device is no error: the result is 0 and e->devId is
        // unchanged. Callers must therefore test devId as well as the result.
        if (!create) return 0;
        // Reached when no router LUN is free, no free pair is left, or the one asked for belongs
        // to another device.
        if (cand < 0) return -1;
        d = cand;
        MapRecord* second = nullptr;
        if (pair) {
            // The second record reserves the next router LUN for the following LUN of the same
            // target. No entry is linked to it here; that device finds the record when it is added
            // itself.
            makeRecord(&mapDatabase[d + 1], e, d + 1, e->lun + 1);
            mapSetRecord(d + 1);
            mapNumMaps++;
            second = &mapDatabase[d + 1];
        }
        makeRecord(&mapDatabase[d], e, d, e->lun);
        mapSetRecord(d);
        mapNumMaps++;
        // Written only after both records are filled, so that a pair goes to the file in one call.
        if (mapUpdateMapFile) mapAppendMapFile(&mapDatabase[d], second);
    }
    e->devId = d;
    mapDevTable[d].linked = e;
    // These types share one base name, so the router LUN is put into bits 20 to 27 to tell them
    // apart: LUN 5 gives 20500000h plus the low 16 bits.
    if (e->type == MAP_TYPE_BNX || e->type == MAP_TYPE_SCSI || e->type == MAP_TYPE_RPQ)
        e->uidHi = 0x20000000u | (((UINT32)d << 20) & 0x0FF00000u) | (e->uidHi & 0xFFFFu);
    return 0;
}

int mapMapAllDevices(int create) {
    for (auto& s : mapDevTable) {
        // All links and numbers are dropped before any is assigned again, so no stale link
        // survives from the former map. With create off, devices without a record end up without a
        // router LUN.
        s.linked = nullptr;
        if (s.inUse) s.devId = -1;
    }
    int n = 0;
    for (auto& s : mapDevTable)
        if (s.inUse && mapMapDevice(&s, create, 0, -1) == 0 && s.devId >= 0) n++;
    return n;
}

// ---- adds

int mapScsiDev(int chan, int id, int lun, int, int, void* handle) {
    if (id < 0 || id > 15 || lun < 0 || lun > 31) return -1;
    // The -1 lets the device take its recorded router LUN or the lowest free one. mapScsiSeqDev
    // differs only in asking for a pair.
    return addEntry(proto(handle, MAP_TYPE_SCSI, chan, id, lun, fc_wwn_hi, fc_wwn_lo), -1, 0);
}

int mapScsiSeqDev(int chan, int id, int lun, int, int, void* handle) {
    if (id < 0 || id > 15 || lun < 0 || lun > 31) return -1;
    return addEntry(proto(handle, MAP_TYPE_SCSI, chan, id, lun, fc_wwn_hi, fc_wwn_lo), -1, 1);
}

int mapSsaDev(int chan, int index, int lun, int, int, void* handle, UINT32 uidHi, UINT32 uidLo) {
    // The index is only checked for range and not stored; the device is identified by its name.
    if (index < 0 || index > 47) return -1;
    return addEntry(proto(handle, MAP_TYPE_SSA, chan, 0, lun, uidHi, uidLo), -1, 0);
}

int mapAddFcalDev(int chan, int loopId, void* handle, UINT32 uidHi, UINT32 uidLo, int lun, const UINT8* snPage,
                  MapRemoveFn removeFn) {
    // Loop IDs 126 to 128 are refused as well as values outside 0 to 255.
    if (loopId < 0 || loopId > 255 || (loopId >= 126 && loopId <= 128)) return -1;
    MapDevice p = proto(handle, MAP_TYPE_FCAL, chan, loopId, lun, uidHi, uidLo);
    if (snPage != nullptr) {
        // Byte 3 of the page is the length and the text starts at byte 4; a longer text is cut.
        // Without a page the length stays 0.
        int n = snPage[3] > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : snPage[3];
        p.serial.len = (UINT8)n;
        memcpy(p.serial.text, snPage + 4, (size_t)n);
    }
    p.removeFn = removeFn;
    return addEntry(p, -1, 0);
}

int mapAddLrpDev(int vdId, void* handle) {
    if (vdId < 0 || vdId > 16) return -1;
    // The vdId is stored as the LUN, with channel and ID fixed at 1, and the two Lrp lookups
    // compare that field.
    return addEntry(proto(handle, MAP_TYPE_RPQ, 1, 1, vdId, fc_wwn_hi, fc_wwn_lo), -1, 0);
}

int mapAddDevice(int devId, void* handle, int ccDevId, int ccId, int ccLun, UINT32 uidHi, UINT32 uidLo, int chan,
                 int id, int lun, int type, int pair, const MapSerial* serial, MapRemoveFn removeFn) {
    if (devId < -1 || devId >= MAP_MAX_DEVS) return -1;
    MapDevice p = proto(handle, (UINT32)type, chan, id, lun, uidHi, uidLo);
    p.ccDevId = (UINT8)ccDevId;
    p.ccId = (UINT8)ccId;
    p.ccLun = (UINT8)ccLun;
    if (serial != nullptr) {
        // The caller's serial is copied first and then clamped, so the original is not changed.
        p.serial = *serial;
        if (p.serial.len > MAP_SERIAL_MAX) p.serial.len = MAP_SERIAL_MAX;
    }
    p.removeFn = removeFn;
    return addEntry(p, devId, pair);
}

int mapAddBnxDevice(void* handle, int ccId, int ccLun, int devId) {
    // devId is passed both as the router LUN wanted and as ccDevId. Channel, ID and LUN are all
    // 127.
    if (mapAddDevice(devId, handle, devId, ccId, ccLun, fc_wwn_hi, fc_wwn_lo, 127, 127, 127, MAP_TYPE_BNX, 0,
                     nullptr, nullptr) != 0) {
        logMsg("mapAddDevice (devId = %02xh) failed for BNX Device\n", devId);
        return -1;
    }
    return 0;
}

// ---- removes

void mapDeleteDevice(void* handle) {
    if (handle == nullptr) return;
    // The first 8 router LUNs are kept so that their events go out after the mutex is released;
    // further ones are posted while it is held.
    int gone[8], n = 0;
    lockTable();
    // Walks the slots rather than the router LUNs, so it also finds a device in use that has no
    // router LUN.
    for (auto& s : mapDevTable)
        if (s.inUse && s.handle == handle) {
            if (n < 8)
                gone[n++] = s.devId;
            else
                post(MAP_EV_WITHDRAWN, s.devId, handle);
            clearEntry(&s);
            mapNumDevices--;
        }
    unlockTable();
    for (int i = 0; i < n; i++) post(MAP_EV_WITHDRAWN, gone[i], handle);
}

void* mapDeleteScsiDev(int chan, int id, int lun) {
    void* h = nullptr;
    lockTable();
    // Every field must match, and only the first hit is removed. Its handle goes back to the
    // caller, or null when nothing matched.
    MapDevice* e = findWhere([&](MapDevice* x) { return x->chan == chan && x->id == id && x->lun == lun; });
    if (e != nullptr) {
        h = e->handle;
        int d = e->devId;
        clearEntry(e);
        mapNumDevices--;
        post(MAP_EV_WITHDRAWN, d, h);
    }
    unlockTable();
    return h;
}

int mapRemoveSsaDev(UINT32 hi, UINT32 lo) {
    // Compares the name without looking at the type or LUN, and gives the number of entries
    // removed.
    return removeWhere([&](MapDevice* e) { return e->uidHi == hi && e->uidLo == lo; });
}

int mapRemoveFcalDevByUidAndLun(UINT32 hi, UINT32 lo, int lun) {
    // MAP_ANY_LUN as lun removes every LUN presented under this name.
    return removeWhere([&](MapDevice* e) { return e->uidHi == hi && e->uidLo == lo && lunIs(lun, e->lun); });
}

int mapRemoveFcalDevByChanUidAndLun(int chan, UINT32 hi, UINT32 lo, int lun) {
    return removeWhere(
        [&](MapDevice* e) { return e->chan == chan && e->uidHi == hi && e->uidLo == lo && lunIs(lun, e->lun); });
}

int mapRemoveFcalDevByUnitAndLun(int loopId, int lun) {
    return removeWhere([&](MapDevice* e) { return e->id == loopId && lunIs(lun, e->lun); });
}

int mapRemoveDatabaseEntry(int devId) {
    if (devId < 0 || devId >= MAP_MAX_DEVS) return -1;
    lockMap();
    // Only the record goes; a device presented at this router LUN stays there. A missing record
    // still gives 0 and leaves the file alone.
    if (mapHasRecord(devId)) {
        mapDropRecord(devId);
        if (mapUpdateMapFile) mapWriteMapFile(nullptr);
    }
    unlockMap();
    return 0;
}

int mapRemoveBnxDevice(void) {
    int ids[4], k = 0;
    int n = removeWhere([&](MapDevice* e) {
        if (e->type != MAP_TYPE_BNX) return false;
        // The router LUNs are collected inside the match because clearEntry resets devId right
        // after it. Their records are dropped once the table mutex is free again.
        if (k < 4) ids[k++] = e->devId;
        return true;
    });
    for (int i = 0; i < k; i++) mapRemoveDatabaseEntry(ids[i]);
    return n;
}

// ---- lookups

void* mapGetDeviceFromSsaLun(int devId) {
    MapDevice* e = presented(devId);
    // Null covers both a number out of range and a router LUN without a device.
    return e != nullptr ? e->handle : nullptr;
}

int mapGetPathModeFromLun(int devId) {
    MapDevice* e = presented(devId);
    return e != nullptr ? (int)e->pathMode : 0;
}

int mapGetDevice(int devId, MapDevice* buf) {
    MapDevice* e = presented(devId);
    if (e == nullptr) return -1;
    if (buf != nullptr) *buf = *e;
    return devId;
}

int mapGetNextDevice(int devId, MapDevice* buf, int type) {
    if (devId > MAP_MAX_DEVS - 2) return -1;
    // Start with -1 and pass each result back in to walk the map in rising order until -1 comes
    // back; type -1 accepts every type.
    for (int d = devId < 0 ? 0 : devId + 1; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = presented(d);
        if (e == nullptr || (type != -1 && e->type != (UINT32)type)) continue;
        if (buf != nullptr) *buf = *e;
        return d;
    }
    return -1;
}

MapDevice* mapFindHandle(void* handle) {
    if (handle == nullptr) return nullptr;
    lockTable();
    // The result points into the live table, not at a copy, so it describes this device only until
    // the entry is cleared or its slot taken again.
    MapDevice* e = findWhere([&](MapDevice* x) { return x->handle == handle; });
    unlockTable();
    return e;
}

int mapGetDevLunByHandle(void* handle) {
    // The test for the mutex makes the call usable before mapInit has run, with -1 as the answer.
    if (handle == nullptr || mapDevTableMutex == nullptr) return -1;
    lockTable();
    MapDevice* e = findWhere([&](MapDevice* x) { return x->handle == handle; });
    int d = e != nullptr ? e->devId : -1;
    unlockTable();
    return d;
}

int mapGetDevUid(void* handle, UINT32* hi, UINT32* lo) {
    MapDevice* e = handle != nullptr ? findWhere([&](MapDevice* x) { return x->handle == handle; }) : nullptr;
    // An unknown handle gives 0 for both halves of the name and -1 as the result; either pointer
    // may be null.
    if (hi) *hi = e ? e->uidHi : 0;
    if (lo) *lo = e ? e->uidLo : 0;
    return e ? e->devId : -1;
}

void* mapFindScsiDev(int chan, int id, int lun) {
    return findHandle([&](MapDevice* e) {
        // The low 20 bits of the node name's high word on both sides: the
        // word's top bits (the name's format) never match a masked value.
        return e->chan == chan && e->id == id && e->lun == lun &&
               (e->uidHi & 0xFFFFFu) == (fc_wwn_hi & 0xFFFFFu) && e->uidLo == fc_wwn_lo;
    });
}

void* mapFindSsaDev(UINT32 hi, UINT32 lo) {
    return findHandle([&](MapDevice* e) { return e->uidHi == hi && e->uidLo == lo; });
}

int mapFCDeviceMatch(const MapDevice* e, int chan, UINT32 hi, UINT32 lo, int lun, const MapSerial* serial) {
    // The same three rules as fcRecordMatch, but taken from the entry's own path mode. In
    // automatic mode a call without a serial number cannot match.
    int mode = amemx::mfgTest() ? MAP_PATH_MANUAL : (int)e->pathMode;
    if (mode == MAP_PATH_MANUAL) return e->uidHi == hi && e->uidLo == lo && e->lun == lun && e->chan == chan;
    if (mode == MAP_PATH_AUTO) return serial != nullptr && serialMatch(e->serial, *serial);
    return e->uidHi == hi && e->uidLo == lo && e->lun == lun;
}

void* mapFindFcalDev(int chan, UINT32 hi, UINT32 lo, int lun, UINT32* pathMode, const MapSerial* serial) {
    lockTable();
    MapDevice* e = findWhere([&](MapDevice* x) {
        return x->type == MAP_TYPE_FCAL && mapFCDeviceMatch(x, chan, hi, lo, lun, serial);
    });
    void* h = e ? e->handle : nullptr;
    // Written only when a device was found; otherwise the caller's variable keeps its value.
    if (e && pathMode) *pathMode = e->pathMode;
    unlockTable();
    return h;
}

void* mapFindFcalDevByUnitAndLun(int loopId, int lun) {
    return findHandle([&](MapDevice* e) { return e->id == loopId && lunIs(lun, e->lun); });
}

void* mapFindFcalDevByChanUidLun(int chan, UINT32 hi, UINT32 lo, int lun) {
    return findHandle(
        [&](MapDevice* e) { return e->chan == chan && e->uidHi == hi && e->uidLo == lo && lunIs(lun, e->lun); });
}

int mapGetDevLun(UINT32 hi, UINT32 mask, UINT32 lo, int lun) {
    lockTable();
    // The mask is applied to the entry's word only, so hi must already have the masked-out bits
    // clear. A bit set in hi but not in mask can never match.
    MapDevice* e =
        findWhere([&](MapDevice* x) { return (x->uidHi & mask) == hi && x->uidLo == lo && lunIs(lun, x->lun); });
    int d = e ? e->devId : -1;
    unlockTable();
    return d;
}

void* mapFindLrpDevById(int vdId) {
    return findHandle([&](MapDevice* e) { return e->type == MAP_TYPE_RPQ && e->lun == vdId; });
}

int mapFindLrpLunById(int vdId) {
    lockTable();
    MapDevice* e = findWhere([&](MapDevice* x) { return x->type == MAP_TYPE_RPQ && x->lun == vdId; });
    int d = e ? e->devId : -1;
    unlockTable();
    return d;
}

TDEV* mapFindDevByIden(int devType, int codeSet, int assoc, int idType, int len, const UINT8* ident) {
    if (len <= 0 || ident == nullptr) return nullptr;
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        // The mutex is taken anew for each router LUN, so other users of the map get their turn
        // during a long search.
        lockTable();
        MapDevice* e = presented(d);
        TDEV* t = e ? static_cast<TDEV*>(e->handle) : nullptr;
        if (t == nullptr || t->DeviceType != (UINT32)devType) {
            unlockTable();
            continue;
        }
        // An empty list means that the device has not been asked yet, or gave nothing worth
        // keeping, and it is asked now. Later searches use the stored identifiers.
        if (lstCount(&t->page83List) == 0) {
            // The device is asked without the table mutex held, so that a
            // slow device holds up no other map user; what it answers is
            // kept only when the device is still presented here.
            unlockTable();
            UINT8* page = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
            int ok = page != nullptr ? sendInq(t, page, 255, 1, 0x83) : -1;
            lockTable();
            e = presented(d);
            // The list is tested again because another task may have filled it while the mutex was
            // free; adding here too would store every identifier twice.
            if (ok == 0 && e != nullptr && e->handle == t && lstCount(&t->page83List) == 0) {
                // The length in bytes 2 and 3 leaves out the 4-byte page header. It is cut to the
                // 255 bytes that were asked for.
                int total = 4 + ((page[2] << 8) | page[3]);
                if (total > 255) total = 255;
                for (int p = 4; p + 4 <= total;) {
                    int l = page[p + 3];
                    // A descriptor that claims to run past the data ends the scan; those before it
                    // are kept.
                    if (p + 4 + l > total) break;
                    int a = (page[p + 1] >> 4) & 3, ty = page[p + 1] & 0xF;
                    // Keeps identifiers of the logical unit itself (association 0), but not type
                    // 4, the relative target port, and none longer than the 20 bytes of MapIden.
                    if (a == 0 && ty != 4 && l <= 20) {
                        MapIden* n = static_cast<MapIden*>(amemcalloc(1, (int)sizeof(MapIden), AMEM_SYSTEM));
                        if (n != nullptr) {
                            n->codeSet = page[p] & 0xF;
                            n->assoc = (UINT8)a;
                            n->idType = (UINT8)ty;
                            n->len = (UINT8)l;
                            memcpy(n->id, page + p + 4, (size_t)l);
                            lstAdd(&t->page83List, &n->node);
                        }
                    }
                    p += 4 + l;
                }
            }
            if (page != nullptr) amemfree(page);
            // The device was withdrawn or replaced while it was being asked, so its list is not
            // searched.
            if (e == nullptr || e->handle != t) {
                unlockTable();
                continue;
            }
        }
        for (NODE* n = lstFirst(&t->page83List); n != nullptr; n = lstNext(n)) {
            MapIden* m = reinterpret_cast<MapIden*>(n);
            if (m->codeSet == codeSet && m->assoc == assoc && m->idType == idType && m->len == len &&
                memcmp(m->id, ident, (size_t)len) == 0) {
                unlockTable();
                return t;
            }
        }
        unlockTable();
    }
    return nullptr;
}

int mapShowDevIden(void) {
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = presented(d);
        TDEV* t = e ? static_cast<TDEV*>(e->handle) : nullptr;
        // Shows only what an earlier identifier search has stored and asks no device itself.
        if (t == nullptr || lstCount(&t->page83List) == 0) continue;
        printf("Device Identification Information for lun %d\n", d);
        for (NODE* n = lstFirst(&t->page83List); n != nullptr; n = lstNext(n)) {
            MapIden* m = reinterpret_cast<MapIden*>(n);
            printf("code Set=%d, association=%d, identifierType=%d, identifierLen=%d\n", m->codeSet, m->assoc,
                   m->idType, m->len);
            printf("Identifier: ");
            for (int i = 0; i < m->len; i++) printf("%02x ", m->id[i]);
            printf("\n");
        }
    }
    return 0;
}

// ---- lists

int mapGetLuns(int, UINT8* buf, int* lenOut) {
    int n = 0;
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        if (presented(d) == nullptr) continue;
        // Entries of 8 bytes follow an 8-byte header without gaps. Nothing here limits the size,
        // so buf must have room for 8 bytes per presented device plus the header.
        UINT8* p = buf + 8 + 8 * n;
        memset(p, 0, 8);
        // Router LUNs above 255 take the flat addressing method (SAM), so
        // that no two LUNs share an entry.
        if (d > 255) p[0] = (UINT8)(0x40 | (d >> 8));
        // Router LUN 5 gives bytes 00h 05h; router LUN 300, which is 12Ch, gives 41h 2Ch.
        p[1] = (UINT8)d;
        n++;
    }
    // The length field counts the entries only, while lenOut includes the header: 3 devices give
    // 24 and 32.
    bfPutBe32(buf, (UINT32)(8 * n));
    memset(buf + 4, 0, 4);
    if (lenOut) *lenOut = 8 + 8 * n;
    return 0;
}

int mapCreateBnxAwareMap(UINT8* buf, int chan) {
    int n = 0, bnx = 0, scsi = 0, ssa = 0, fc = 0;
    lockTable();
    // Router LUNs from 256 up are left out, since an entry here is a single byte.
    for (int d = 0; d < 256; d++) {
        MapDevice* e = presented(d);
        if (e == nullptr) continue;
        bool take = false;
        switch (e->type) {
            // The limit is tested before the count goes up, so a type that has reached its limit
            // adds no more entries.
            case MAP_TYPE_BNX: take = bnx < 1 && ++bnx; break;
            case MAP_TYPE_SCSI: take = scsi < 256 && ++scsi; break;
            // SSA devices on the channel passed in are left out.
            case MAP_TYPE_SSA: take = e->chan != chan && ssa < 48 && ++ssa; break;
            case MAP_TYPE_FCAL: take = fc < 253 && ++fc; break;
            default: break;
        }
        // The count is one byte: the list stops at 255 entries.
        if (take && n < 255) buf[2 + n++] = (UINT8)d;
    }
    unlockTable();
    // The header is written last, when the count is known. With 255 entries the page takes 257
    // bytes, which buf must be able to hold.
    buf[0] = 0x30;
    buf[1] = (UINT8)n;
    return n + 2;
}

}  // extern "C"
