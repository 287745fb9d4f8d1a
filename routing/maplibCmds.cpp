// Operator and SNMP commands of the device map: the shows, winnow, rebuild,
// compress and remove, the path mode and its option.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/util.h"
#include "pf/ios.h"
#include "pf/lstLib.h"
#include "pf/reboot.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tty.h"
#include "routing/maplib.h"
#include "routing/vcm.h"

namespace {


// Turns a counted serial into a C string. The length is cut to MAP_SERIAL_MAX before the copy, so
// out must hold MAP_SERIAL_MAX + 1 bytes (61): up to 60 of text and the closing zero. A zero
// length gives an empty string.
void serialText(const MapSerial& s, char* out) {
    int n = s.len > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : s.len;
    memcpy(out, s.text, (size_t)n);
    out[n] = 0;
}

// Asks until one of the keys in accept arrives; the key.
int ask(const char* question, const char* accept) {
    for (;;) {
        int c = consoleKey(stdout, question, -1);
        // The test c > 0 has to come first: strchr also matches the string's closing zero, so a
        // key value of 0 would otherwise count as accepted. Any other key passes the question to
        // consoleKey again.
        if (c > 0 && strchr(accept, c) != nullptr) return c;
    }
}
bool yes(int c) { return c == 'y' || c == 'Y'; }

// Removes the device presented at devId through its provider's callback
// and drops its record; 1 when removed, 0 otherwise (tell: say why a
// device without callback stays).
int removeDevice(int devId, bool tell) {
    if (devId < 0 || devId >= MAP_MAX_DEVS) return 0;
    // Handle, callback and in-use flag are copied out under the table mutex, and the callback runs
    // after it is released. From there on only the copies are used, not the entry.
    semTake(mapDevTableMutex, WAIT_FOREVER);
    MapDevice* e = mapDevTable[devId].linked;
    void* h = e != nullptr && e->inUse ? e->handle : nullptr;
    MapRemoveFn fn = e != nullptr && e->inUse ? e->removeFn : nullptr;
    bool inUse = e != nullptr && e->inUse;
    semGive(mapDevTableMutex);
    if (!inUse) return 0;
    if (fn == nullptr) {
        if (tell) printf("This type of device can not be removed.\n");
        return 0;
    }
    // A nonzero result from the callback ends the removal with the record still in place, so a
    // device that could not be removed keeps its persistent LUN. Only after a zero result is the
    // record dropped and, with mapUpdateMapFile set, the map file written.
    if (fn(h) != 0) return 0;
    semTake(mapDevMapMutex, WAIT_FOREVER);
    mapDropRecord(devId);
    if (mapUpdateMapFile) mapWriteMapFile(nullptr);
    semGive(mapDevMapMutex);
    return 1;
}

}  // namespace

extern "C" {

const char* mapTypeName(UINT32 type) {
    // The names are padded to four characters to keep the listing columns aligned. Entry 0 also
    // serves every type above 5.
    static const char* const names[] = {"????", "BNX ", "SSA ", "FCAL", "SCSI", "RPQ "};
    return type < 6 ? names[type] : names[0];
}

const char* mapPathName(UINT32 mode) {
    static const char* const names[] = {"SINGLE", "MANUAL", "AUTO  "};
    return mode < 3 ? names[mode] : "??????";
}


// Walks router LUNs, not table slots: d indexes the linked pointers, so an entry that no LUN links
// to is not listed. The iId and iLun columns come from id and lun, while tId and tLun come from
// ccId and ccLun, which show 255 when the entry has no control LUN.
int mapShowDevs(void) {
    printf("devId  Type  Chan  iId  iLun  UID                tId  tLun  Handle     Path\n");
    for (int i = 0; i < 79; i++) putchar('-');
    printf("\n");
    semTake(mapDevTableMutex, WAIT_FOREVER);
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = mapDevTable[d].linked;
        if (e == nullptr) continue;
        char sn[MAP_SERIAL_MAX + 1];
        serialText(e->serial, sn);
        // A device mapped before its serial number was read: the one its
        // TDEV has read since (page 80h image, length at byte 3).
        const TDEV* t = static_cast<const TDEV*>(e->handle);
        if (sn[0] == 0 && t != nullptr) {
            int n = t->serial[3];
            // Two limits apply to the length byte: what the TDEV's array holds after its 4 header
            // bytes, then what sn can take. A length byte of 200 thus ends as 60 at most, leaving
            // room for the closing zero.
            if (n > TDEV_SERIAL_SIZE - 4) n = TDEV_SERIAL_SIZE - 4;
            if (n > MAP_SERIAL_MAX) n = MAP_SERIAL_MAX;
            memcpy(sn, t->serial + 4, (size_t)n);
            sn[n] = 0;
        }
        printf("%03d    %s  %03d   %03d  %03d   %08x.%08x  %03d  %03d   %08xh  %s\n", d, mapTypeName(e->type), e->chan,
               e->id, e->lun, (unsigned)e->uidHi, (unsigned)e->uidLo, e->ccId, e->ccLun,
               (unsigned)(uintptr_t)e->handle, mapPathName(e->pathMode));
        printf("    SN: %s\n", sn);
    }
    semGive(mapDevTableMutex);
    return 0;
}

int mapShowDatabase(void) {
    printf("devId  Type  Chan  tId  tLun  UID                Path\n");
    for (int i = 0; i < 55; i++) putchar('-');
    printf("\n");
    semTake(mapDevMapMutex, WAIT_FOREVER);
    // With no database allocated the loop ends at once and only the heading is printed.
    for (int d = 0; d < MAP_MAX_DEVS && mapDatabase != nullptr; d++) {
        // The bit map alone decides whether a record exists. mapDropRecord clears the bit and
        // leaves the MapRecord contents as they were, so a record must not be read without this
        // test.
        if (!mapHasRecord(d)) continue;
        const MapRecord& r = mapDatabase[d];
        char sn[MAP_SERIAL_MAX + 1];
        serialText(r.serial, sn);
        printf("%03d    %s  %03d   %03d  %03d   %08x:%08x  %s\n", d, mapTypeName(r.type), (int)r.chan, (int)r.tId,
               (int)r.tLun, (unsigned)r.uidHi, (unsigned)r.uidLo, mapPathName(r.pathMode));
        printf("    SN: %s\n", sn);
    }
    semGive(mapDevMapMutex);
    return 0;
}

int mapShowVPD(void) {
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        MapDevice* e = mapDevTable[d].linked;
        TDEV* t = e ? static_cast<TDEV*>(e->handle) : nullptr;
        if (t == nullptr || lstCount(&t->vpdList) == 0) continue;
        printf("vpd Information for lun %d\n", d);
        // Each node holds its page image after the list link: the 4 header
        // bytes, then the page length's data bytes.
        for (NODE* n = lstFirst(&t->vpdList); n != nullptr; n = lstNext(n)) {
            const UINT8* p = reinterpret_cast<const UINT8*>(n + 1);
            printf("%02x %02x %02x %02x ", p[0], p[1], p[2], p[3]);
            // Counting starts at 4 because the header bytes are already on the row. The first row
            // therefore breaks after 16 data bytes, later ones after 20.
            int count = 4;
            for (int i = 0; i < p[3]; i++) {
                printf("%02x ", p[4 + i]);
                if (++count % 20 == 0) printf("\n");
            }
            printf("\n\n");
        }
    }
    return 0;
}

// Drops the record of one router LUN if no device is presented there, and returns the number of
// records left. An out-of-range LUN changes nothing and returns the current count. The map file is
// written only when a record was really dropped.
int mapWinnowDatabaseLun(int devId) {
    if (devId < 0 || devId >= MAP_MAX_DEVS) {
        printf("mapWinnowDatabaseLun: lun %d is out of range\n", devId);
        return mapNumMaps;
    }
    // The table mutex is taken before the map mutex, here and wherever this code holds both.
    // Taking them in the opposite order could deadlock against these functions.
    semTake(mapDevTableMutex, WAIT_FOREVER);
    semTake(mapDevMapMutex, WAIT_FOREVER);
    if (mapHasRecord(devId) && mapDevTable[devId].linked == nullptr) {
        mapDropRecord(devId);
        if (mapUpdateMapFile) mapWriteMapFile(nullptr);
    }
    int n = mapNumMaps;
    semGive(mapDevMapMutex);
    semGive(mapDevTableMutex);
    return n;
}

int mapWinnowDatabase(void) {
    semTake(mapDevTableMutex, WAIT_FOREVER);
    semTake(mapDevMapMutex, WAIT_FOREVER);
    // LUNs without a record can be passed too: mapDropRecord returns early for them, so mapNumMaps
    // falls only for records that existed.
    for (int d = 0; d < MAP_MAX_DEVS; d++)
        if (mapDevTable[d].linked == nullptr) mapDropRecord(d);
    if (mapUpdateMapFile) mapWriteMapFile(nullptr);
    int n = mapNumMaps;
    semGive(mapDevMapMutex);
    semGive(mapDevTableMutex);
    return n;
}

// Deletes the map file but leaves the live table and the records in memory alone, so devices keep
// their present LUNs until the reboot. Answering no to the last question simply returns 0 and
// leaves the reboot to the operator.
int mapRebuildDatabase(void) {
    printf("\nThis command will clear the Persistent Device Map.\n\n");
    printf("Existing PVL Access Settings may become invalid and\n");
    printf("should be cleared because LUN assignments may change!\n\n");
    printf("These changes will take effect when the unit is rebooted.\n\n");
    // Only a lower-case y goes ahead. A capital Y is not in the accept list, so the question is
    // asked again.
    if (ask("Do you want to clear the Device Map? (y or n) ", "ynN") != 'y') {
        printf("\nAborted\n");
        return 0;
    }
    printf("\nRemoving the Persistent Device Map\n");
    remove("/nvfs/config/device.map");
    taskDelay(20);
    char q[128];
    snprintf(q, sizeof q, "\n%s - Do you want to clear PVL Access Settings? (y or n) ", "Device Map Cleared");
    const char* what = "PVL Access NOT Cleared";
    if (yes(ask(q, "yYnN"))) {
        // The access settings are cleared but not applied here, unlike in mapCompressDatabase,
        // where the new LUNs are already live when the question is asked.
        pvlAccessClear(PVL_ACCESS_CLEAR_GUARD);
        what = "PVL Access Cleared";
    }
    snprintf(q, sizeof q, "\n%s - Reboot now? (y or n) ", what);
    if (yes(ask(q, "yYnN"))) reboot(0);
    return 0;
}

// Reassigns LUNs while the unit runs: it notes each slot's LUN, clears the records, maps all
// devices again, and posts events for the slots whose LUN changed. Returns the record count after
// mapping, 0 when aborted, or -1 when memory runs out.
int mapCompressDatabase(void) {
    printf("\nThis command will compress the Persistent Device Map.\n\n");
    printf("Existing PVL Access Settings may become invalid and\n");
    printf("should be cleared because LUN assignments may change!\n\n");
    if (ask("Do you want to compress the Device Map? (y or n) ", "ynN") != 'y') {
        printf("\nAborted\n");
        return 0;
    }
    printf("\n");
    // Who was where before, so that every device that moves is withdrawn
    // from its old router LUN and presented at its new one: this call's
    // own tables, as two consoles may compress at once.
    struct Move {
        int from, to;
        void* handle;
    };
    INT32* before = static_cast<INT32*>(amemcalloc(MAP_MAX_DEVS, (int)sizeof(INT32), AMEM_SYSTEM));
    Move* moves = static_cast<Move*>(amemcalloc(MAP_MAX_DEVS, (int)sizeof(Move), AMEM_SYSTEM));
    // Either allocation may have failed alone, so the one that succeeded is freed before
    // returning.
    if (before == nullptr || moves == nullptr) {
        if (before != nullptr) amemfree(before);
        if (moves != nullptr) amemfree(moves);
        printf("mapCompressDatabase: amemalloc\n");
        return -1;
    }
    semTake(mapDevTableMutex, WAIT_FOREVER);
    semTake(mapDevMapMutex, WAIT_FOREVER);
    // before is indexed by table slot, not by LUN, with -1 for a free slot. Both mutexes stay held
    // from this snapshot until the moves are collected, so a slot still means the same device in
    // both passes; mapMapAllDevices needs them held as well.
    for (int s = 0; s < MAP_MAX_DEVS; s++) before[s] = mapDevTable[s].inUse ? mapDevTable[s].devId : -1;
    mapClearDatabase();
    mapMapAllDevices(1);
    if (mapUpdateMapFile) mapWriteMapFile(nullptr);
    int n = mapNumMaps;
    int m = 0;
    for (int s = 0; s < MAP_MAX_DEVS; s++) {
        const MapDevice& e = mapDevTable[s];
        // Slots that kept their LUN produce no move. A from of -1 means the device was not
        // presented before, a to of -1 that it has no LUN now; the posting loops skip that half.
        if (e.inUse && e.devId != before[s]) moves[m++] = {before[s], e.devId, e.handle};
    }
    semGive(mapDevMapMutex);
    semGive(mapDevTableMutex);
    // Every withdrawal before any presentation: a device moving into a
    // router LUN that another is leaving must not be withdrawn with it.
    for (int i = 0; i < m; i++)
        if (moves[i].from >= 0) mapPostEvent(MAP_EV_WITHDRAWN, moves[i].from, moves[i].handle);
    // Example: one device goes from 5 to 2 and another from 2 to 1. LUNs 5 and 2 are withdrawn
    // first, then 2 and 1 are presented, so the newcomer at 2 stays.
    for (int i = 0; i < m; i++)
        if (moves[i].to >= 0) mapPostEvent(MAP_EV_PRESENTED, moves[i].to, moves[i].handle);
    amemfree(moves);
    amemfree(before);
    char q[128];
    snprintf(q, sizeof q, "\n%s\n - Do you want to clear PVL Access Settings? (y or n) ", "Device Map Compressed");
    if (yes(ask(q, "yYnN"))) {
        pvlAccessClear(PVL_ACCESS_CLEAR_GUARD);
        pvlAccessApply();
        printf("\n%s\n", "PVL Access Cleared");
    } else {
        printf("\n%s\n", "PVL Access NOT Cleared");
    }
    return n;
}

int mapRemoveDeviceSnmp(int devId) { return removeDevice(devId, false); }

int mapRemoveDevice(int devId) {
    // Checked before asking, so a bad LUN returns 0 without a question. removeDevice checks again
    // because mapRemoveDeviceSnmp calls it directly.
    if (devId < 0 || devId >= MAP_MAX_DEVS) return 0;
    if (!yes(ask("Must stop the IO for this device before continue. Continue(y/n)? ", "yYnN"))) return 0;
    return removeDevice(devId, true);
}

// Stores the path mode from an option value. Returns 1 when taken; an unknown id, fewer than 4
// bytes or a mode outside 0 to 2 gives -1 and leaves mapPathMode unchanged.
int mapSetOpt(CnfProducer*, int id, void* value, int len) {
    if (id != 0) {
        logMsg("mapOptSet: Bogus option ID 0x%x\n", id);
        return -1;
    }
    int v = getInt(value, len);
    if (len < 4 || v < 0 || v > 2) return -1;
    mapPathMode = v;
    return 1;
}

int mapMultipathSet(int mode) {
    if (mode < 0 || mode > 2) {
        printf("mapMultipathSet: Usage Error, mode can be set to 0(single) , 1(manual) or 2(auto)\n");
        return -1;
    }
    int before = mapPathMode;
    UINT8 v[4];
    bfPutBe32(v, (UINT32)mode);
    // When setCNF reports failure the mode is still put in force by setting the variable directly.
    // The message and the return value use mapPathMode as it stands afterwards, not the mode asked
    // for, and nothing is printed if it did not change.
    if (setCNF(&mapProducer, 0, v, 4) != 0) mapPathMode = mode;
    static const char* const names[] = {"single path", "manual control", "automatic"};
    if (mapPathMode != before) printf("Multipath mode set to %s mode.\n", names[mapPathMode]);
    return mapPathMode;
}

int mapMultipathShow(void) {
    static const char* const names[] = {"single path", "manual control", "automatic"};
    // The range is tested because mapPathMode is a global that other code can set; a value outside
    // 0 to 2 prints question marks instead of indexing past the names.
    printf("Multipath mode set to %s mode.\n", mapPathMode >= 0 && mapPathMode < 3 ? names[mapPathMode] : "??????");
    return mapPathMode;
}

// Fills row for one record, or for the first record after devId when next is set; -1 if there is
// none. With records at 3 and 7, next from 3 gives 7, while an exact get of 4 gives -1. The
// caller's row must hold nine words plus up to 61 bytes of serial text, 97 bytes in all.
int deviceMapSnmpGet(UINT32* row, int devId, int next) {
    if (row == nullptr || mapDatabase == nullptr) return -1;
    int d = next ? devId + 1 : devId;
    // A next request with any negative devId starts at LUN 0, while an exact request with one
    // fails below. Next from 2047 becomes 2048 and fails too.
    if (d < 0) d = next ? 0 : d;
    if (d < 0 || d >= MAP_MAX_DEVS) return -1;
    if (next)
        while (d < MAP_MAX_DEVS && !mapHasRecord(d)) d++;
    if (d >= MAP_MAX_DEVS || !mapHasRecord(d)) return -1;
    const MapRecord& r = mapDatabase[d];
    row[0] = 0;
    row[1] = (UINT32)d;
    row[2] = r.type;
    row[3] = r.chan;
    row[4] = r.tId;
    row[5] = r.tLun;
    // Words 6 and 7 are written as eight bytes, high word first and big-endian, so the UID reads
    // as one byte string whatever the processor's byte order. The other words stay in native
    // order.
    UINT8* uid = reinterpret_cast<UINT8*>(row + 6);
    bfPutBe32(uid, r.uidHi);
    bfPutBe32(uid + 4, r.uidLo);
    row[8] = r.pathMode;
    char* sn = reinterpret_cast<char*>(row + 9);
    serialText(r.serial, sn);
    return 0;
}

}  // extern "C"
