// Mirrored virtual disks: a router LUN of the router's own whose blocks are
// kept on up to four member disks. The persistent device table (kept in
// /nvfs/config/rpq.pif), the run-time device and member records, start-up,
// creation of a disk's TDEV with the admission and ordering of its members.
//
// Locks, taken in this order only: a device's mutex, then a member's mutex,
// then rpqPerTabMutex. All are recursive.
#pragma once

#include "pf/log.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define RPQ_MAX_DEVS 16
#define RPQ_MAX_MBRS 4

#define RPQ_MAGIC 0xFACADE03u
#define RPQ_HDR_SIZE 256
#define RPQ_REC_SIZE 68

// Header words (index of the 32-bit word).
#define RPQ_HDR_MAGIC 0
#define RPQ_HDR_COUNT 1
#define RPQ_HDR_STATE 2
#define RPQ_HDR_WRITES 3
#define RPQ_HDR_MAGIC2 4

// In-memory state word values besides 0 (written) and bit 1 (changed).
#define RPQ_FILE_NEW 0xFFFFFFFFu      // -1: a new, empty file
#define RPQ_FILE_MISSING 0xFFFFFFFEu  // -2: the file could not be opened
#define RPQ_FILE_CHANGED 0x2u

// rpqState.
#define RPQ_STATE_NONE 0
#define RPQ_STATE_ALLOCATED 1
#define RPQ_STATE_RUNNING 2

// Member flags.
#define RPQ_M_RESYNC_REQ 0x00000001u
#define RPQ_M_SUSPEND_REQ 0x00000002u
#define RPQ_M_PRI_REQ 0x00000008u
#define RPQ_M_WRITE_OPT 0x00000100u
#define RPQ_M_READ_OK 0x00000200u
#define RPQ_M_PRIMARY 0x00000800u
#define RPQ_M_SYNCED 0x00001000u
#define RPQ_M_SUSPENDED 0x00002000u
#define RPQ_M_VALID 0x00010000u
#define RPQ_M_ONLINE 0x00020000u
#define RPQ_M_SYNCING 0x00040000u
#define RPQ_M_READ_FAIL 0x00100000u
#define RPQ_M_WRITE_FAIL 0x00200000u
#define RPQ_M_FAILED (RPQ_M_READ_FAIL | RPQ_M_WRITE_FAIL)
#define RPQ_M_STORED 0x0071FFFFu  // the bits kept in the file
#define RPQ_M_READY (RPQ_M_VALID | RPQ_M_ONLINE | RPQ_M_READ_OK)
#define RPQ_M_READY_TEST (RPQ_M_READY | RPQ_M_SYNCED)

// Device flags.
#define RPQ_D_NO_IO 0x00000004u
#define RPQ_D_ROTATE 0x00000200u
#define RPQ_D_STATE3 0x00004000u
#define RPQ_D_ONLINE 0x00020000u
#define RPQ_D_READ_FAIL 0x00100000u
#define RPQ_D_WRITE_FAIL 0x00200000u
#define RPQ_D_REMOVED 0x00400000u

// The nexus flag that keeps a host's commands off a member's internal nexus.
#define RPQ_ITL_FLAG_HELD 0x00400000u

// Event codes of class 14.
#define RPQ_EV_CLASS 14
#define RPQ_EV_CREATED 46
#define RPQ_EV_LOADED 47

struct RpqDevice;

typedef struct RpqPair {
    UINT32 lun;    // router LUN of the member
    UINT32 flags;  // member flags AND RPQ_M_STORED; RPQ_M_VALID clear = unused
} RpqPair;

// The persistent device record: 68 bytes of rpq.pif in big-endian words,
// see rpqRecEncode (pInfo is written 0 and cleared when read).
typedef struct RpqDevRecord {
    UINT32 id;  // 1..16; 0 = free slot
    UINT32 flags;
    UINT32 scsiFlags;
    UINT32 blocks;
    UINT32 blockSize;
    UINT32 reserved[2];
    struct RpqDevice* pInfo;
    UINT32 memberCount;
    RpqPair members[RPQ_MAX_MBRS];
} RpqDevRecord;

typedef struct RpqMember {
    SEM_ID mutex;
    RpqPair* pair;
    UINT32 slot;  // 0..3
    UINT32 lun;
    UINT32 flags;
    UINT32 state;
    UINT32 status;     // SCSI status or -1 of the last failure
    UINT32 syncPoint;  // next block to copy
    UINT32 chunk;      // blocks copied per step
    UINT32 hit;        // a host write met the chunk being copied
    ITL* itl;          // the router's own nexus to the member
} RpqMember;

typedef struct RpqDevice {
    struct RpqDevice* next;
    struct RpqDevice* prev;
    SEM_ID mutex;
    SEM_ID monSem;
    int monTid;
    RpqDevRecord* rec;
    TDEV* tdev;
    UINT32 id;
    UINT32 lun;  // router LUN once mapped
    UINT32 flags;
    UINT32 state;
    UINT32 status;
    INT32 memberCount;
    RpqMember members[RPQ_MAX_MBRS];
    INT32 onlineCount;
    RpqMember* readList[RPQ_MAX_MBRS];
    INT32 readIndex;
    INT32 readCount;
    RpqMember* writeList[RPQ_MAX_MBRS];
    INT32 writeCount;
    int syncTid;  // -1: none runs
    int monStop;      // set to end the monitor task
    SEM_ID monGone;   // given by the monitor task as it ends
    INT32 inside;     // host commands being served; a removal waits for none
    // Member I/O by the read and write lists it took: a member taken off
    // the lists is released once the I/O of the lists before has ended.
    UINT32 listEpoch;
    INT32 listUsers[2];
} RpqDevice;

// A virtual disk's TDEV and its device, allocated as one block.
typedef struct RpqTdev {
    TDEV tdev;
    RpqDevice dev;
} RpqTdev;

// The file header in memory (words as numbers).
typedef struct RpqFileHeader {
    UINT32 w[RPQ_HDR_SIZE / 4];
} RpqFileHeader;

PF_BEGIN_DECLS

extern RpqDevice* rpqCtrl;  // first mapped device; in mapping order
extern RpqDevRecord* rpqPerTab;
extern SEM_ID rpqPerTabMutex;
extern RpqFileHeader rpqFileHeader;
extern int rpqState;
extern int rpqScanning;
extern UINT32 rpqPCode;
extern int rpqDebug;
extern const char* rpqFileRoot;  // "/nvfs"

// ---- start-up and the file
int rpqInitialize(void);
int rpqFileRead(void);
int rpqFileWrite(void);
void rpqFileChanged(void);
int rpqFileFlush(void);
int rpqFileCreate(void);
// Takes a file image (header and records) into the table as rpqFileRead
// does; 0, or -1 when the header is refused.
int rpqImageLoad(const UINT8* image, int len);
void rpqRecEncode(const RpqDevRecord* r, UINT8* out);
void rpqRecDecode(const UINT8* in, RpqDevRecord* r);
int rpqPerTabLoad(void);
int rpqPerMbrAdd(RpqPair* pair, UINT32 lun, UINT32 flags);
void rpqPerMbrFlagSet(RpqMember* member);
void rpqPerFlagSet(RpqDevice* device);

// ---- creation, admission and ordering
int rpqPerTabEntryLoad(RpqDevRecord* record, int create);
TDEV* rpqTdevCreate(UINT32 id, UINT32 flags);
int rpqTdevMbrAdd(RpqDevice* device, RpqPair* pair, int slot, int create);
int rpqTdevOnline(RpqDevice* device);
int rpqTdevMbrRestore(RpqDevice* device, RpqMember* member);
int rpqMemberValid(int lun);
int rpqOrderSet(RpqDevice* device);
RpqMember* rpqPriSet(RpqDevice* device);
int rpqReadyCount(RpqDevice* device);
int rpqTdevGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
int rpqDeleteTarget(RpqDevice* device);
// Posts a class-14 event with up to four data words.
void rpqEvent(int code, int nwords, const UINT32* words);
RpqDevice* rpqDevOf(TDEV* tdev);

// ---- the virtual disk's command interpreter
int vDiskParse(SNO* sno);
int vDiskShow(TDEV* tdev);
int vDiskInquiryData(SNO* sno, UINT8* buffer);
int vdiskInqLoad(UINT8* buffer);
int vDiskModeSense(SNO* sno);
int vDiskModeSelect(SNO* sno);
int vDiskRequestSense(SNO* sno);
int scsintVdiskSetup(TDEV* tdev);
int vDiskEntry(void);

// ---- the mirroring engine: reads, writes and member errors
// Event 56 (retry) operations.
#define RPQ_OP_READ 0
#define RPQ_OP_WRITE 1
#define RPQ_OP_SYNC 2
#define RPQ_OP_SYNCR 3
#define RPQ_OP_SYNCW 4
#define RPQ_OP_VERIFY 5
extern const char* const rpqRetryEventLabels[6];

// The log texts of one use of the write engine (writes, format, cache
// synchronisation); fatal NULL: no message and no sense when every member
// failed.
typedef struct RpqWriteText {
    int op;  // event 56 operation
    const char* issueFails;
    const char* complete;
    const char* completionError;
    const char* senseFails;
    const char* senseKey;
    const char* busy;
    const char* unknown;
    const char* reissueFails;
    const char* fatal;
} RpqWriteText;

int rpqRead(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen);
int rpqWrite(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen);
int rpqDevRWBreak(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen);
int rpqDiskDoRead(SNO* sno, ITL* itl, TDEV* tdev, UINT32 lba, UINT32 blocks, UINT32 bytes);
int rpqDiskDoWrite(SNO* sno, ITL* itl, TDEV* tdev, UINT32 lba, UINT32 blocks, UINT32 bytes);
int rpqDevRead(SNO* sno, ITL* itl, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32 blocks);
int rpqDevWrite(SNO* sno, ITL* itl, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32 blocks);
// The write engine: cdb with the command's buffer to every writable member.
int rpqIssueWrite(SNO* sno, TDEV* tdev, UINT8* cdb, UINT32 bytes, UINT32 lba, UINT32 blocks, const RpqWriteText* text);
int rpqSyncCache(SNO* sno);
int rpqMbrError(RpqDevice* device, RpqMember* member, UINT32 failureFlag, int status);
int rpqDeviceOffline(RpqDevice* device, UINT32 flags);
int rpqSenseCopy(SNO* sno, UINT8* senseBuffer);
int rpqDump(ITL* itl, IDEV* idev, TDEV* tdev, SNO* sno);
// Member commands: an internal SNO with its own semaphore; filled for one
// command (dir 1 read, 2 write, 0 no data); REQUEST SENSE on an SNO's nexus.
SNO* rpqSnoGet(void);
void rpqSnoPut(SNO* sno);
void rpqSnoSet(SNO* sno, ITL* itl, UINT32 tag, UINT8* cdb, int cdbLen, void* buf, UINT32 bytes, int dir);
int rpqReqSense(SNO* sno);
// The member's sense for its last CHECK CONDITION on this nexus: the start
// of the sense store while the nexus marks it valid, else what its REQUEST
// SENSE returned; NULL when neither holds sense data.
const UINT8* rpqMbrSense(const ITL* itl);
// Member I/O takes the device's lists (the epoch it took them in is
// returned) and gives them back; rpqListDrain waits until the I/O of every
// earlier epoch has ended. Called without the device mutex.
UINT32 rpqListTake(RpqDevice* device);
void rpqListGive(RpqDevice* device, UINT32 epoch);
void rpqListDrain(RpqDevice* device);
// Hands a member's refusal (ILLEGAL REQUEST) on to the host command as the
// member gave it.
void rpqSensePass(SNO* sno, const UINT8* sense);
void rpqRetryEvent(RpqDevice* d, RpqMember* m, int retry, int op, int status, int key, int asc, int ascq);

// ---- verify, format and restore
int rpqVerify(SNO* sno, ITL* itl, TDEV* tdev, UINT32 bytes, UINT32 blocks, UINT32 lba, int cdbLen, int byteCheck);
int vDiskFormat(SNO* sno);
int rpqVdiskFormat(SNO* sno, TDEV* tdev, UINT8* cdb, void* buffer);
int rpqDevRestore(int id, int primaryLun);

// ---- the device monitor and member synchronisation
// One monitor task per device: a second spawn while it lives does nothing.
int rpqMonTaskSpawn(RpqDevice* device);
// Ends the device's monitor task and waits until it has ended.
int rpqMonTaskStop(RpqDevice* device);
int rpqDevMon(RpqDevice* device);
int rpqDevMonRun(void);
int rpqMbrSync(RpqDevice* device, RpqMember* member);
int rpqMbrSuspend(RpqDevice* device, RpqMember* member);
int rpqMbrPriSelect(RpqDevice* device, RpqMember* member);
int rpqBlockMark(void);

// ---- operator commands and the SNMP rows
int rpqCreate(UINT32 devFlags, int blockCount, int primaryLun);
int rpqMemberAdd(int id, int lun, int readOption, int writeOption);
int rpqMemberSuspend(int id, int mbr);
int rpqMemberResume(int id, int mbr);
int rpqQSTest(int id, int mbr);
int rpqPrimarySet(int id, int mbr);
int rpqMemberChange(int id, int mbr, int readOption, int writeOption);
int rpqMemberRemove(int id, int mbr);
int rpqRemove(int id);
int rpqDevStateTranslate(UINT32 flags);
int rpqMemStateTranslate(UINT32 flags);
int rpqAttributeFlagsTranslate(UINT32 flags, int* readOption, int* writeOption);
// Shell displays.
int rpqShow(int level);
int rpq(void);
int rpql(void);
int rpqs(void);
int rpqInfoShow(RpqDevice* device, int level);
int rpqFileShow(void);
int rpqPerRecShow(int number, const RpqDevRecord* record);
// Rows of ten (device) and nine (member) words; flag 0 exact, 1 next, 2 first.
int rpqDevSnmpGet(UINT32* row, int id, int flag);
int rpqMemSnmpGet(UINT32* row, int id, int mbr, int flag);

PF_END_DECLS

// A console trace line, written when rpqDebug is at level or above.
inline void rpqTrace(int level, const char* fmt, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0,
                     int a6 = 0) {
    if (rpqDebug >= level) logMsg(fmt, a1, a2, a3, a4, a5, a6);
}

// Ends a host command with CHECK CONDITION and this sense; 2.
inline int rpqCheckCondition(SNO* sno, int key, int asc, int ascq) {
    vcmLoadSense(sno, key, 0, 0, asc, ascq, 0, 0);
    vcmSendStatus(sno, 2);
    return 2;
}

// Recursive mutex guards for the table, a device and a member.
struct RpqSemGuard {
    SEM_ID s;
    explicit RpqSemGuard(SEM_ID m) : s(m) {
        if (s) semTake(s, WAIT_FOREVER);
    }
    ~RpqSemGuard() {
        if (s) semGive(s);
    }
    RpqSemGuard(const RpqSemGuard&) = delete;
    RpqSemGuard& operator=(const RpqSemGuard&) = delete;
};
