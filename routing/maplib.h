// The device map: the live table of presented devices with the router LUN
// of each (mapDevTable, doubling as the index from router LUN to entry), and
// the persistent map of every router LUN ever given out (MapRecord, kept in
// /nvfs/config/device.map), with the commands that show and maintain both.
#pragma once

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define MAP_MAX_DEVS 2048
#define MAP_SERIAL_MAX 60
#define MAP_ANY_LUN 1000000

// Device types.
enum { MAP_TYPE_BNX = 1, MAP_TYPE_SSA = 2, MAP_TYPE_FCAL = 3, MAP_TYPE_SCSI = 4, MAP_TYPE_RPQ = 5 };
// Path modes.
enum { MAP_PATH_SINGLE = 0, MAP_PATH_MANUAL = 1, MAP_PATH_AUTO = 2 };
// Class 12 codes.
#define MAP_EVCLASS 12
#define MAP_EV_PRESENTED 29
#define MAP_EV_WITHDRAWN 30
#define MAP_EV_NO_LUN 40
#define MAP_EV_TABLE_FULL 42

// A serial identification: length and text.
typedef struct {
    UINT8 len;
    UINT8 text[MAP_SERIAL_MAX];
} MapSerial;

typedef int (*MapRemoveFn)(void* handle);

// One live entry.
typedef struct mapDevice {
    UINT8 inUse;
    UINT8 ccDevId, ccId, ccLun;  // control LUN only; 0xFF otherwise
    UINT8 chan, id, lun;
    UINT32 uidHi, uidLo;
    void* handle;                // the device's TDEV
    struct mapDevice* linked;    // index: entry presented at router LUN = this slot's position
    UINT32 type;
    INT32 devId;                 // -1 while not presented
    MapSerial serial;
    UINT32 pathMode;
    MapRemoveFn removeFn;
} MapDevice;

// One persistent record.
typedef struct {
    UINT32 type, chan, tId, tLun, uidHi, uidLo, devId;
    MapSerial serial;
    UINT32 pathMode;
} MapRecord;
static_assert(sizeof(MapRecord) == 96, "2048 records are 196608 bytes");

PF_BEGIN_DECLS

extern MapDevice mapDevTable[MAP_MAX_DEVS];
extern int mapNumDevices;
extern MapRecord* mapDatabase;
extern UINT32 devIdBitMap[MAP_MAX_DEVS / 32];
extern int mapNumMaps;
// The persistent record bit of a router LUN: set, taken, and dropped (the
// record count following it).
static inline int mapHasRecord(int d) { return (int)((devIdBitMap[d / 32] >> (d % 32)) & 1u); }
static inline void mapSetRecord(int d) { devIdBitMap[d / 32] |= 1u << (d % 32); }
static inline void mapDropRecord(int d) {
    if (!mapHasRecord(d)) return;
    devIdBitMap[d / 32] &= ~(1u << (d % 32));
    mapNumMaps--;
}
extern int mapState;          // 0 not started, 1 map file unreadable, 2 ready
extern int mapPathMode;
extern int mapUpdateMapFile;
extern int mapMapOnFileRead;
extern CnfProducer mapProducer;
extern SEM_ID mapDevTableMutex;
extern SEM_ID mapDevMapMutex;
extern UINT32 fc_wwn_hi, fc_wwn_lo;  // the unit's node-name words

// ---- start (task level)
int mapInit(void);
int mapGetState(void);
int mapClearDatabase(void);
// Posts a class 12 event (data {devId, handle} for codes 29 and 30). Any level.
int mapPostEvent(int code, int devId, void* handle);

// ---- adds: 0, or -1 (bad argument: no event; no slot: code 42; no LUN: code 40)
int mapScsiDev(int chan, int id, int lun, int u1, int u2, void* handle);
int mapScsiSeqDev(int chan, int id, int lun, int u1, int u2, void* handle);
int mapSsaDev(int chan, int index, int lun, int u1, int u2, void* handle, UINT32 uidHi, UINT32 uidLo);
int mapAddFcalDev(int chan, int loopId, void* handle, UINT32 uidHi, UINT32 uidLo, int lun, const UINT8* snPage,
                  MapRemoveFn removeFn);
int mapAddLrpDev(int vdId, void* handle);
int mapAddDevice(int devId, void* handle, int ccDevId, int ccId, int ccLun, UINT32 uidHi, UINT32 uidLo, int chan,
                 int id, int lun, int type, int pair, const MapSerial* serial, MapRemoveFn removeFn);
int mapAddBnxDevice(void* handle, int ccId, int ccLun, int devId);

// ---- removes (post code 30 per entry)
void mapDeleteDevice(void* handle);
void* mapDeleteScsiDev(int chan, int id, int lun);
int mapRemoveSsaDev(UINT32 uidHi, UINT32 uidLo);
int mapRemoveFcalDevByUidAndLun(UINT32 uidHi, UINT32 uidLo, int lun);
int mapRemoveFcalDevByChanUidAndLun(int chan, UINT32 uidHi, UINT32 uidLo, int lun);
int mapRemoveFcalDevByUnitAndLun(int loopId, int lun);
int mapRemoveBnxDevice(void);
int mapRemoveDatabaseEntry(int devId);

// ---- lookups
void* mapGetDeviceFromSsaLun(int devId);
int mapGetPathModeFromLun(int devId);
int mapGetDevice(int devId, MapDevice* buf);
int mapGetNextDevice(int devId, MapDevice* buf, int type);
MapDevice* mapFindHandle(void* handle);
int mapGetDevLunByHandle(void* handle);
int mapGetDevUid(void* handle, UINT32* hi, UINT32* lo);
void* mapFindScsiDev(int chan, int id, int lun);
void* mapFindSsaDev(UINT32 uidHi, UINT32 uidLo);
void* mapFindFcalDev(int chan, UINT32 uidHi, UINT32 uidLo, int lun, UINT32* pathMode, const MapSerial* serial);
void* mapFindFcalDevByUnitAndLun(int loopId, int lun);
void* mapFindFcalDevByChanUidLun(int chan, UINT32 uidHi, UINT32 uidLo, int lun);
int mapGetDevLun(UINT32 uidHi, UINT32 mask, UINT32 uidLo, int lun);
void* mapFindLrpDevById(int vdId);
int mapFindLrpLunById(int vdId);
TDEV* mapFindDevByIden(int devType, int codeSet, int assoc, int idType, int len, const UINT8* ident);
int mapFCDeviceMatch(const MapDevice* e, int chan, UINT32 uidHi, UINT32 uidLo, int lun, const MapSerial* serial);

// ---- lists
int mapGetLuns(int unused, UINT8* buf, int* lenOut);
int mapCreateBnxAwareMap(UINT8* buf, int chan);
// Assignment (both mutexes held by the caller).
int mapMapDevice(MapDevice* e, int create, int pair, int devId);
int mapMapAllDevices(int create);

// ---- the map file
int mapReadMapFile(const char* path, int create);
int mapWriteMapFile(const char* path);
int mapAppendMapFile(const MapRecord* first, const MapRecord* second);
int deviceMapCommitTempFile(const char* path);
int decodeSN(const char* text, MapSerial* sn);
int decodeSNn(const char* text, int len, MapSerial* sn);
// Parser of a map file's bytes: calls fn for every record in order, stops at
// the first record that does not parse. The version met (0..2), -1 for an
// empty file or a version above 2 (*version then holds it). Pure; no lock.
typedef void (*MapRecordSink)(const MapRecord* rec, void* arg);
int mapParseMapFile(const UINT8* buf, int len, MapRecordSink fn, void* arg, int* version);

// ---- commands
int mapShowDevs(void);
int mapShowDatabase(void);
int mapShowDevIden(void);
int mapShowVPD(void);
int mapWinnowDatabase(void);
int mapWinnowDatabaseLun(int devId);
int mapRebuildDatabase(void);
int mapCompressDatabase(void);
int mapRemoveDevice(int devId);
int mapRemoveDeviceSnmp(int devId);
int mapMultipathSet(int mode);
int mapMultipathShow(void);
int mapSetOpt(CnfProducer* producer, int id, void* value, int len);
int deviceMapSnmpGet(UINT32* row, int devId, int next);
const char* mapTypeName(UINT32 type);
const char* mapPathName(UINT32 mode);

// ---- neighbours (defined by their owners)
// Access control: clears every access setting (guard code), applies them.
int pvlAccessClear(UINT32 guard);
int pvlAccessApply(void);
#define PVL_ACCESS_CLEAR_GUARD 0x50564C43u

PF_END_DECLS
