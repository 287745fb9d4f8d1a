// Access control: which router LUNs each host port may reach and under which
// LUN numbers. The persistent host table (kept in /nvfs/config/iac.pif), the
// online table the Fibre Channel command path reads without a lock, the
// access-control task that decides deferred commands, registration and
// in-band rights, record editing, the in-band reports of the control LUN,
// and the operator commands under both brand prefixes.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"
#include "access/pvlExt.h"
#include "routing/vcm.h"

#define PVL_MAX_HOSTS 128
#define PVL_LUNS 256
#define PVL_UNMAPPED 0xFFFFu
#define PVL_MAX_ROUTER_LUN 2047

#define PVL_MAGIC 0xFACADE03u
#define PVL_MAGIC_V2 0xFACADE02u
#define PVL_REC_SIZE 904
#define PVL_REC_SIZE_V2 388
#define PVL_HDR_SIZE 256

// Header words (index of the 32-bit word).
#define PVL_HDR_MAGIC 0
#define PVL_HDR_HOSTS 1
#define PVL_HDR_STATE 2
#define PVL_HDR_WRITES 3
#define PVL_HDR_MAGIC2 4
#define PVL_HDR_ACTIVE 12

// Record change word bit: access or map edited, not yet applied.
#define PVL_REC_CHANGED 0x2u
// Record flags.
#define PVL_FLAG_PORTNAME 0x1u
#define PVL_INBAND_SHIFT 22
#define PVL_INBAND_MASK (0xFu << PVL_INBAND_SHIFT)

// Interface types of a host.
#define PVL_IF_FC 3
#define PVL_IF_SCSI 4

// Registration states.
#define PVL_REG_ONLINE 1
#define PVL_REG_REGISTERED 2
#define PVL_REG_PERIODIC 4
#define PVL_REG_IDLE 8
#define PVL_REG_SHUTDOWN 16

// pvlState values.
#define PVL_STATE_NONE 0
#define PVL_STATE_STARTING 1
#define PVL_STATE_ACTIVE 2
#define PVL_STATE_INACTIVE 3

// Factory value of the default in-band rights of a new host: read self only,
// so a new host cannot rewrite its own access list and LUN map.
#define PVL_DEFAULT_INBAND 1

struct PvlOnlineRecord;

// The persistent host record; stored byte for byte (big-endian words) as a
// 904-byte record of iac.pif, see pvlRecEncode.
typedef struct PvlHostRecord {
    UINT32 wwnHi, wwnLo;        // 0:0 = free slot
    UINT32 change;              // PVL_REC_CHANGED
    struct PvlOnlineRecord* online;  // while online
    UINT32 osType;
    UINT32 flags;
    char name[36];
    char deviceId[36];
    char hostType[36];
    UINT8 access[PVL_LUNS];
    UINT16 map[PVL_LUNS];
    UINT32 lunType;
} PvlHostRecord;

// The online host record (memory only). The fast path reads it without a
// lock: it is filled before its WWN is written and loses its WWN first.
typedef struct PvlOnlineRecord {
    volatile UINT32 wwnHi, wwnLo;
    PvlHostRecord* persistent;
    UINT32 regState;
    UINT32 period;              // ticks
    UINT32 tick;
    UINT32 ifType;
    UINT32 channel;             // 0-based
    Fcinit* init;               // FC host port block; all-ones for SCSI hosts
    UINT8 access[PVL_LUNS];
    UINT16 map[PVL_LUNS];
    UINT8 regAddr[4];
    UINT32 regWord1, regWord2;
    char regText[33];
} PvlOnlineRecord;

// The in-memory copy of the file header (host-order words).
typedef struct PvlFileHeader {
    UINT32 w[PVL_HDR_SIZE / 4];
} PvlFileHeader;

PF_BEGIN_DECLS

extern volatile UINT32 pvlState;
extern int epvlFeatureEnabled;
extern UINT32 pvlPCode;
extern const char* pvlNameString;
extern const char* pvlNameString_lowercase;
extern PvlHostRecord* pvlPerTab;
extern PvlOnlineRecord* pvlDynTab;
extern SEM_ID pvlPerMutex, pvlDynMutex, pvlOptMutex;
extern PvlFileHeader pvlFileHeader;
extern int pvlDebug;
extern int pvlFcTaskPriority, pvlFcTaskOptions, pvlFcTaskStackSize, pvlFcTaskNum;
extern int pvlWatchTaskPriority, pvlWatchTaskOptions, pvlWatchTaskStackSize, pvlWatchTaskNum;
extern UINT32 pvlInboundRcvd, pvlInboundBypass;
extern int pvlNodeNameConversion;
extern UINT32* pvlDefaultInband;  // option 1 of "PVLMod", under pvlOptMutex
extern int pvlFcTaskRunning, pvlWatchTaskRunning;
extern const char* pvlFileName;      // "config/iac.pif"
extern const char* pvlTempFileName;  // "config/iactemp.pif"
extern const char* pvlFileRoot;      // "/nvfs"

// ---- host tables and start-up (pvl.cpp)
int pvlInitialize(void);
int xfqInitialize(void);
void pvlSpawnTasks(void);
void pvlFcDefaultSetup(void);
int pvlInitInstall(UINT32 wwnHi, UINT32 wwnLo, int ifType, void* init, int channel, int grantAll);
PvlHostRecord* pvlPerInitInstall(const PvlHostRecord* rec);
PvlOnlineRecord* pvlDynInitInstall(PvlHostRecord* rec, int ifType, void* init, int channel);
int pvlInitOffline(int index);
int pvlInitOnline(int index);  // 1 when host index is online
int pvlInitFind(UINT32 wwnHi, UINT32 wwnLo);
int pvlTypeGet(UINT32 wwnHi, UINT32 wwnLo);
int pvlOnlineFCInitFind(UINT32 wwnHi, UINT32 wwnLo);
ITL* pvlGetItl(int index, int lun);
void pvlFcItlsTouch(void);
void pvlActiveSet(void);
void pvlInactiveSet(void);
int pvlReady(void);  // state 2 or 3
// Record of host index 1..128 (no check of use), NULL outside.
PvlHostRecord* pvlRec(int index);
int pvlRecUsed(const PvlHostRecord* r);
void pvlMarkFile(UINT32 how);
// Sets flag bits of a nexus under the interrupt lock.
void pvlItlFlag(ITL* itl, UINT32 bits);

// ---- the file (pvlFile.cpp)
int pvlFileRead(void);
int pvlFileWrite(void);
int pvlFileFlush(void);
int pvlFileCreate(void);
int pvlBackComp(void);
int pvlFileShow(void);
int xfqFileShow(void);
void pvlRecEncode(const PvlHostRecord* r, UINT8* out);
void pvlRecDecode(const UINT8* in, int size, PvlHostRecord* r);
// Reads an image of iac.pif (header and records) into the table as start-up
// does; 0, or -1 for a refused header. Used by the reader and its fuzzer.
int pvlImageLoad(const UINT8* image, int len);

// ---- the command path (pvlFc.cpp)
void pvlFcCmdSignal(SNO* sno);
int pvlFastAccessGet(UINT32 wwnHi, UINT32 wwnLo, int lun);
int pvlAccessGet(UINT32 wwnHi, UINT32 wwnLo, int lun);
int pvlInitAccessGet(int index, int lun);
int pvlClearQueue(ITL* itl);
int pvlNodeToPortConvert(UINT32 nodeHi, UINT32 nodeLo, UINT32 portHi, UINT32 portLo);
int pvlSharedCheck(UINT32 wwnHi, UINT32 wwnLo, int port);
int pvlFcTask(void);

// ---- registration and rights (pvlReg.cpp)
int pvlRegister(int index, int type, int minutes);
int pvlDeReg(int index, int type, int minutes);
int pvlNewRegData(int index, const UINT8* block);
const char* pvlRegStateToString(UINT32 state);
int pvlWatchTask(void);
void pvlWatchOnce(UINT32 now);
int pvlHostInbandAccessSet(int index, int rights);
int pvlHostInbandAccessGet(int index, int print);
int pvlHostInbandEnable(int index);
int pvlHostInbandDisable(int index);
int pvlDefaultInbandAccessSet(int rights);
int pvlDefaultInbandAccessGet(int print);
int pvlOptionSet(UINT32* producer, int option, void* buf, int len);
void pvlOptionPtrDefault(int which);
int xfqHostInbandAccessSet(int index, int rights);
int xfqHostInbandAccessGet(int index, int print);
int xfqHostInbandEnable(int index);
int xfqHostInbandDisable(int index);
int xfqDefaultInbandAccessSet(int rights);
int xfqDefaultInbandAccessGet(int print);

// ---- in-band management (pvlInband.cpp)
int pvlInitiatorIdGet(int index, UINT8* buf, int len);
int pvlAllInitiatorIdGet(UINT8* buf, int len);
int pvlMainInInitAccessGet(int index, UINT8* buf, int len);
int pvlMainInInitMapGet(int index, UINT8* buf, int len);
int pvlMainInReportDev(int index, UINT8* buf, int len);
int pvlAllLunGet(UINT8* buf, int len);
int pvlSetInitAccess(int index, const UINT8* list, int len);
int pvlSetInitMap(int index, const UINT8* list, int len);
int pvlInitAdd(UINT32 wwnHi, UINT32 wwnLo);
int pvlInitDelete(int index);
int pvlValidateHost(int index, UINT32 wwnHi, UINT32 wwnLo);

// ---- record editing (pvlEdit.cpp)
int pvlNameSet(int index, const char* text);
int pvlDevIdSet(int index, const char* text);
int pvlConnectionSet(int index, const char* text);
int pvlTypeSet(int index, const char* text);
int pvlWwnSet(int index, UINT32 wwnHi, UINT32 wwnLo);
int pvlAccessSet(int index, int first, int last, int access);
int pvlSparseAccessSet(int index, const char* text, int access);
int pvlAccessCopy(int index, const UINT8* bytes);
int pvlAccessApply(void);
int pvlAccessClear(UINT32 guard);
int pvlMapAdd(int index, int hostLun, int routerLun);
int pvlMapDelete(int index, int hostLun);
int pvlMapClear(int index);
int pvlMapCopy(int index, const UINT8* map, int mode);
int pvlLunTypeSet(int index, int type);
void pvlDefaultMapping(void);
void pvlStringTrim(char* text, int n);

// ---- operator commands and SNMP hooks (pvlShow.cpp)
int pvlShow(int index);
int pvl(void);
int pvlHostShow(int index);
int pvlHostStatusShow(int index);
int pvlHostDevsShow(int slot);
int pvlMapShow(int index);
int pvlTest1(int ticks);
void pvlAccessShow(const UINT8* bytes);
void pvlMapRecShow(const UINT16* map);
void pvlPRecShow(const PvlHostRecord* r);
void pvlStringPad(char* dst, const char* text, int n);
struct HostTableEntry;
int pvlSnmpGet(struct HostTableEntry* entry, int index, int next);
int pvlSnmpSet(struct HostTableEntry* entry, int mode);

int xfqShow(int index);
int xfqHostShow(int index);
int xfqHostStatusShow(int index);
int xfqHostDevsShow(int slot);
int xfqMapShow(int index);
int xfqActiveSet(void);
int xfqInactiveSet(void);
int xfqAccessSet(int index, int first, int last, int access);
int xfqSparseAccessSet(int index, const char* text, int access);
int xfqAccessApply(void);
int xfqAccessClear(UINT32 guard);
int xfqNameSet(int index, const char* text);
int xfqTypeSet(int index, const char* text);
int xfqConnectionSet(int index, const char* text);
int xfqMapAdd(int index, int hostLun, int routerLun);
int xfqMapDelete(int index, int hostLun);
int xfqMapClear(int index);

PF_END_DECLS

// Guards of the table mutexes, the persistent-table mutex first. Both are
// recursive for their owner; a guard of a mutex not yet made does nothing.
struct PvlPerGuard {
    PvlPerGuard() {
        if (pvlPerMutex) semTake(pvlPerMutex, WAIT_FOREVER);
    }
    ~PvlPerGuard() {
        if (pvlPerMutex) semGive(pvlPerMutex);
    }
};
struct PvlDynGuard {
    PvlDynGuard() {
        if (pvlDynMutex) semTake(pvlDynMutex, WAIT_FOREVER);
    }
    ~PvlDynGuard() {
        if (pvlDynMutex) semGive(pvlDynMutex);
    }
};
struct PvlBothGuard {
    PvlPerGuard per;
    PvlDynGuard dyn;
};
