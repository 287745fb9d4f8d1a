// Access-control host tables and start-up: the persistent and online tables,
// the operating state and mode, installing a host, taking it offline and
// looking it up.
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "board/firmwareMode.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/task.h"
#include "routing/bnxcc.h"

extern "C" {

// Start-up moves this from 0 to STARTING and then to one of the two ready states; pvlReady tests
// it, so edits and state switches are refused until start-up has finished.
volatile UINT32 pvlState = 0;
int epvlFeatureEnabled = 0;
UINT32 pvlPCode = 0;
const char* pvlNameString = "PVL";
const char* pvlNameString_lowercase = "pvl";
PvlHostRecord* pvlPerTab = nullptr;
PvlOnlineRecord* pvlDynTab = nullptr;
// pvlPerMutex is taken before pvlDynMutex, and pvlInitInstall takes pvlOptMutex while holding
// both. Code that holds pvlOptMutex must therefore not wait for a table mutex, or the two tasks
// can block each other.
SEM_ID pvlPerMutex = nullptr, pvlDynMutex = nullptr, pvlOptMutex = nullptr;
int pvlDebug = 2;
int pvlFcTaskPriority = 50, pvlFcTaskOptions = 0, pvlFcTaskStackSize = 8192, pvlFcTaskNum = 0;
int pvlWatchTaskPriority = 50, pvlWatchTaskOptions = 0, pvlWatchTaskStackSize = 8192, pvlWatchTaskNum = 1;
UINT32 pvlInboundRcvd = 0, pvlInboundBypass = 0;
int pvlNodeNameConversion = 0;
UINT32* pvlDefaultInband = nullptr;
int pvlFcTaskRunning = 0, pvlWatchTaskRunning = 0;

}  // extern "C"

extern SEM_ID pvlFcCmdSem;
extern FastLst pvlFcCmdList;
int pvlOptionSetFn(CnfProducer* producer, int optId, void* buf, int len);

namespace {

// Indexed directly by pvlState, so the order must follow the PVL_STATE_ values 0 to 3.
const char* kStates[] = {"Not started", "Starting", "Active", "Inactive"};

// strncpy writes no terminator when the text has 35 characters or more, hence the explicit zero;
// dst must hold at least 36 bytes.
void copyText(char* dst, const char* text) {
    strncpy(dst, text, 35);
    dst[35] = 0;
}

}  // namespace

extern "C" {

// The OR is a read, a change and a write. Without the lock, a bit set by an interrupt between the
// read and the write would be lost.
void pvlItlFlag(ITL* itl, UINT32 bits) {
    UINT32 key = fastIntLock();
    itl->flags |= bits;
    fastIntUnlock(key);
}

int pvlReady(void) { return pvlState == PVL_STATE_ACTIVE || pvlState == PVL_STATE_INACTIVE; }

// Hosts are counted from 1, so index 1 is slot 0 and index 128 is slot 127. Index 0 is free to
// mean "not found" in pvlInitFind.
PvlHostRecord* pvlRec(int index) {
    if (pvlPerTab == nullptr || index < 1 || index > PVL_MAX_HOSTS) return nullptr;
    return &pvlPerTab[index - 1];
}

// One non-zero half is enough: 0:5 is a used record, and only 0:0 is a free slot.
int pvlRecUsed(const PvlHostRecord* r) { return r != nullptr && (r->wwnHi != 0 || r->wwnLo != 0); }

// Bits accumulate and earlier marks stay. An all-ones state word absorbs any mark unchanged, which
// pvlInitialize relies on during default set-up.
void pvlMarkFile(UINT32 how) { pvlFileHeader.w[PVL_HDR_STATE] |= how; }

// Can be called again at will: each running flag is set before its task is spawned, so a repeat
// call starts no second task. If the semaphore cannot be made, neither flag changes and a later
// call tries again.
void pvlSpawnTasks(void) {
    if (!pvlFcTaskRunning) {
        if (pvlFcCmdSem == nullptr) pvlFcCmdSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (pvlFcCmdSem == nullptr) {
            printf("Semaphore initialization failed!\n");
            return;
        }
        pvlFcCmdList.first = pvlFcCmdList.last = nullptr;
        char name[20];
        snprintf(name, sizeof name, "pvlFc%d", pvlFcTaskNum);
        pvlFcTaskRunning = 1;
        taskSpawn(name, pvlFcTaskPriority, pvlFcTaskOptions, pvlFcTaskStackSize, (FUNCPTR)pvlFcTask);
    }
    if (!pvlWatchTaskRunning) {
        char name[20];
        snprintf(name, sizeof name, "pvlWatch%d", pvlWatchTaskNum);
        pvlWatchTaskRunning = 1;
        taskSpawn(name, pvlWatchTaskPriority, pvlWatchTaskOptions, pvlWatchTaskStackSize, (FUNCPTR)pvlWatchTask);
    }
}

int pvlInitialize(void) {
    pvlPCode = CNF_PRODUCER(16, 1);
    int mode = getFirmwareMode();
    if (mode == 2 || mode == 7) {
        pvlNameString = "XFQ";
        pvlNameString_lowercase = "xfq";
    } else {
        pvlNameString = "PVL";
        pvlNameString_lowercase = "pvl";
    }
    epvlFeatureEnabled = 1;
    pvlSpawnTasks();
    // A second pass would replace the tables and mutexes while tasks may be using them. An attempt
    // that got as far as STARTING also counts as initialized, even if it then failed.
    if (pvlState > 0 || pvlPerMutex != nullptr || pvlDynMutex != nullptr) {
        csLogMsg(pvlPCode, "Already initialized!\n");
        return 0;
    }
    int dynSize = PVL_MAX_HOSTS * (int)sizeof(PvlOnlineRecord);
    int perSize = PVL_MAX_HOSTS * (int)sizeof(PvlHostRecord);
    // A slot named 0:0 counts as free, so both tables have to start zeroed for the searches to
    // find room.
    pvlDynTab = static_cast<PvlOnlineRecord*>(amemcalloc(PVL_MAX_HOSTS, sizeof(PvlOnlineRecord), AMEM_SYSTEM));
    if (pvlDynTab == nullptr) {
        csLogMsg(pvlPCode, "Cannot allocate %d bytes, Dynamic Table", dynSize);
        return -1;
    }
    pvlPerTab = static_cast<PvlHostRecord*>(amemcalloc(PVL_MAX_HOSTS, sizeof(PvlHostRecord), AMEM_SYSTEM));
    if (pvlPerTab == nullptr) {
        csLogMsg(pvlPCode, "Cannot allocate %d bytes, Persistent Table", perSize);
        return -1;
    }
    pvlDefaultInband = static_cast<UINT32*>(amemcalloc(1, sizeof(UINT32), AMEM_SYSTEM));
    if (pvlDefaultInband == nullptr) {
        csLogMsg(pvlPCode, "Cannot allocate %d bytes, Persistent Table", (int)sizeof(UINT32));
        return -1;
    }
    // From here a failed start-up fails closed: below the ready states the
    // command path lets new nexuses reach only the control LUN.
    pvlState = PVL_STATE_STARTING;
    // The console says how hosts get their disks where the operator can
    // mend it (a missing file), not only that they lack them.
    auto notStarted = [](const char* why, bool fileMissing = false) {
        csLogMsg(pvlPCode, "%s", why);
        printf("%s: access control did not start; hosts reach only the control LUN\n", pvlNameString);
        if (fileMissing)
            printf("%s: to give hosts their disks, log them in, run pvlFileCreate and restart: "
                   "the hosts logged in at the next start are installed\n",
                   pvlNameString);
        return -1;
    };
    // Waiters are served in order of arrival, and a task holding one of these mutexes is protected
    // from deletion, which would otherwise leave the mutex taken for good.
    int opts = SEM_Q_FIFO | SEM_DELETE_SAFE;
    pvlPerMutex = semMCreate(opts);
    pvlDynMutex = semMCreate(opts);
    pvlOptMutex = semMCreate(opts);
    if (pvlPerMutex == nullptr || pvlDynMutex == nullptr || pvlOptMutex == nullptr)
        return notStarted("Mutex initialization failed!");
    // The result is not tested here; the header words decide below whether to convert, to build
    // defaults or to give up.
    pvlFileRead();
    // A failed conversion does not stop start-up. It only clears the feature flag, after which the
    // map commands refuse and access edits leave the maps alone.
    if (pvlFileHeader.w[PVL_HDR_MAGIC] == PVL_MAGIC_V2 && pvlBackComp() != 0) {
        epvlFeatureEnabled = 0;
        logMsg("EPVL not enabled: Configuration conversion failed\n");
        csLogMsg(pvlPCode, "EPVL not enabled: Configuration conversion failed");
    }
    pvlOptionPtrDefault(0);
    // Static, because its address is handed to the registration and has to stay valid after this
    // function returns.
    static CnfProducer producer;
    producer = pvlPCode;
    if (CNFregister(nullptr, pvlOptionSetFn, nullptr, nullptr, &producer, "PVLMod") == 0) {
        // The stored option is four big-endian bytes, so 00 00 00 01 reads as 1. Any other length
        // leaves the default in place.
        UINT8 v[4];
        int len = 4;
        // Read outside the option mutex: a store takes the options lock and
        // then this mutex (in the set function).
        if (CNFget(&producer, 1, v, &len) == 4) {
            semTake(pvlOptMutex, WAIT_FOREVER);
            *pvlDefaultInband = bfGetBe32(v);
            semGive(pvlOptMutex);
        }
    }
    // All-ones asks for the table to be built from the hosts now logged in. Each install ORs in a
    // mark, which leaves all-ones as it is, so the word is set to a plain 1 afterwards.
    if (pvlFileHeader.w[PVL_HDR_STATE] == 0xFFFFFFFFu) {
        pvlFcDefaultSetup();
        pvlFileHeader.w[PVL_HDR_STATE] = 1;
    }
    // Returning here leaves the state at STARTING, so pvlReady stays 0.
    if (pvlFileHeader.w[PVL_HDR_STATE] == 0xFFFFFFFEu) {
        char text[48];
        snprintf(text, sizeof text, "%s file missing!", pvlNameString);
        return notStarted(text, true);
    }
    pvlFileFlush();
    // The header word works in reverse to its name: 1 means inactive, and any other value means
    // active.
    pvlState = pvlFileHeader.w[PVL_HDR_ACTIVE] == 1 ? PVL_STATE_INACTIVE : PVL_STATE_ACTIVE;
    // Has to follow the state change, since a nexus told to decide again earlier could still be
    // judged by the start-up state.
    pvlFcItlsTouch();
    csLogMsg(pvlPCode, "Enabled: State = %s, Hosts = %d", kStates[pvlState], (int)pvlFileHeader.w[PVL_HDR_HOSTS]);
    return 0;
}

int xfqInitialize(void) { return pvlInitialize(); }

// Installs the hosts found on both controllers with full access to the devices present, passing
// grantAll as 1. Empty controller slots and host blocks in state 0 or 2 are skipped.
void pvlFcDefaultSetup(void) {
    for (int c = 0; c < 2; c++) {
        Sctrl* s = fctCtrls[c];
        if (s == nullptr) continue;
        for (int h = 0; h < FCT_MAX_HOSTS; h++) {
            Fcinit* b = &s->hosts[h];
            if (b->state == 0 || b->state == 2) continue;
            int chan = (int)s->index;
            // A block without a port name asks for it, with the channel counted from 1. Bytes 01
            // 02 03 04 05 06 07 08 become 0x01020304:0x05060708.
            if (b->portNameHi == 0 && b->portNameLo == 0) {
                UINT8 n[8];
                if (fcPortNameGet(chan + 1, (int)b->loopId, n) == 0) {
                    b->portNameHi = bfGetBe32(n);
                    b->portNameLo = bfGetBe32(n + 4);
                } else {
                    csLogMsg(pvlPCode, "fcPortNameGet(%d, %d, %p) FAILED.", chan + 1, (int)b->loopId, (void*)n);
                    // Without a real name the channel and loop ID stand in, so channel 1 with loop
                    // ID 5 becomes 1:5.
                    b->portNameHi = (UINT32)chan;
                    b->portNameLo = b->loopId;
                }
            }
            pvlInitInstall(b->portNameHi, b->portNameLo, PVL_IF_FC, b, chan, 1);
        }
    }
}

// Copies the record into the first free slot and does not look for duplicates; the caller must
// have searched with pvlInitFind and must hold pvlPerMutex.
PvlHostRecord* pvlPerInitInstall(const PvlHostRecord* rec) {
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (pvlRecUsed(r)) continue;
        *r = *rec;
        pvlMarkFile(1);
        return r;
    }
    csLogMsg(pvlPCode, "Persistent Table full");
    return nullptr;
}

// Looks first for an online record with the same name and only then for a free slot, so a host
// that logs in twice does not get two matching records. The caller holds both table mutexes.
PvlOnlineRecord* pvlDynInitInstall(PvlHostRecord* rec, int ifType, void* init, int channel) {
    PvlOnlineRecord* o = nullptr;
    for (int i = 0; i < PVL_MAX_HOSTS && o == nullptr; i++)
        if (pvlDynTab[i].wwnHi == rec->wwnHi && pvlDynTab[i].wwnLo == rec->wwnLo &&
            (rec->wwnHi != 0 || rec->wwnLo != 0)) {
            o = &pvlDynTab[i];
            csLogMsg(pvlPCode, "UID 0x%08x:0x%08x ALREADY ONLINE!", rec->wwnHi, rec->wwnLo);
        }
    for (int i = 0; i < PVL_MAX_HOSTS && o == nullptr; i++)
        if (pvlDynTab[i].wwnHi == 0 && pvlDynTab[i].wwnLo == 0) o = &pvlDynTab[i];
    if (o == nullptr) {
        csLogMsg(pvlPCode, "Dynamic Table full");
        return nullptr;
    }
    // A reused record is withdrawn from the fast path while it is refilled.
    o->wwnHi = 0;
    o->wwnLo = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    o->persistent = rec;
    o->regState = PVL_REG_ONLINE;
    o->period = 0;
    o->tick = 0;
    o->ifType = (UINT32)ifType;
    o->channel = (UINT32)channel;
    o->init = static_cast<Fcinit*>(init);
    // The online record has its own copies, so later edits of the persistent record reach the
    // command path only through pvlAccessApply.
    memcpy(o->access, rec->access, sizeof o->access);
    memcpy(o->map, rec->map, sizeof o->map);
    memset(o->regAddr, 0, sizeof o->regAddr);
    o->regWord1 = o->regWord2 = 0;
    memset(o->regText, 0, sizeof o->regText);
    // Published: everything above is visible before the name that matches.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // Between these two stores the name reads 0:lo, which does not match a host whose high word is
    // non-zero.
    o->wwnLo = rec->wwnLo;
    o->wwnHi = rec->wwnHi;
    return o;
}

// A known host keeps its stored access and map; grantAll counts only for a new one. Returns 0 when
// the host ends up online and -1 otherwise.
int pvlInitInstall(UINT32 hi, UINT32 lo, int ifType, void* init, int channel, int grantAll) {
    if (pvlPerMutex == nullptr || pvlPerTab == nullptr) return -1;
    PvlBothGuard lock;
    int rc = -1;
    int index = pvlInitFind(hi, lo);
    if (index > 0) {
        PvlHostRecord* r = &pvlPerTab[index - 1];
        // Logged but not refused: the online record is refilled for the new login.
        if (r->online != nullptr) csLogMsg(pvlPCode, "Host %0x:%0x already online", hi, lo);
        PvlOnlineRecord* o = pvlDynInitInstall(r, ifType, init, channel);
        if (o != nullptr) r->online = o, rc = 0;
    } else {
        // One shared work record of about 900 bytes, kept off the task stack. The mutexes held
        // above stop two installs from filling it at once.
        static PvlHostRecord rec;
        memset(&rec, 0, sizeof rec);
        rec.wwnHi = hi;
        rec.wwnLo = lo;
        UINT32 def = 0;
        semTake(pvlOptMutex, WAIT_FOREVER);
        if (pvlDefaultInband != nullptr) def = *pvlDefaultInband;
        semGive(pvlOptMutex);
        // The low four bits of the default rights go to bits 22 to 25: a default of 1 gives flags
        // 0x00400001.
        rec.flags = PVL_FLAG_PORTNAME | ((def & 0xF) << PVL_INBAND_SHIFT);
        copyText(rec.name, "unknown");
        copyText(rec.deviceId, "unknown");
        copyText(rec.hostType, "unknown");
        // Zero would be a valid mapping to router LUN 0, so every entry is set to unmapped
        // explicitly.
        for (int n = 0; n < PVL_LUNS; n++) rec.map[n] = PVL_UNMAPPED;
        // Each LUN with a device on this controller is granted under its own number.
        if (grantAll && ifType == PVL_IF_FC && channel >= 0 && channel < 2 && fctCtrls[channel] != nullptr)
            for (int n = 0; n < PVL_LUNS; n++)
                if (fctCtrls[channel]->tdevByDevId[n] != nullptr) rec.access[n] = 1, rec.map[n] = (UINT16)n;
        // Granted whatever grantAll says, so a new host may get this LUN and nothing else.
        if (bnxNoCC <= 1 && bnxCCLun >= 0 && bnxCCLun < PVL_LUNS) {
            rec.access[bnxCCLun] = 1;
            rec.map[bnxCCLun] = (UINT16)bnxCCLun;
        }
        // The persistent record comes first because the online one points to it. If the online
        // table is full, the new record stays and -1 is returned.
        PvlHostRecord* r = pvlPerInitInstall(&rec);
        if (r != nullptr) {
            PvlOnlineRecord* o = pvlDynInitInstall(r, ifType, init, channel);
            r->change = 0;
            if (o != nullptr) r->online = o, rc = 0;
        }
    }
    return rc;
}

// Only the online side goes; the persistent record keeps its access and map for the next login. A
// host that is not online also gives 0.
int pvlInitOffline(int index) {
    if (!pvlReady() || index < 1 || index > PVL_MAX_HOSTS) return -1;
    PvlBothGuard lock;
    PvlHostRecord* r = &pvlPerTab[index - 1];
    PvlOnlineRecord* o = r->online;
    if (pvlRecUsed(r) && o != nullptr && o->init != nullptr) {
        // Clearing the name stops the fast path from matching the record and also frees the slot
        // for reuse.
        o->wwnHi = 0;
        o->wwnLo = 0;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        o->regState = 0;
        r->online = nullptr;
        pvlMarkFile(2);
        // A SCSI host carries all-ones instead of a host block, so it has no nexuses to flag and
        // the pointer must not be followed.
        if (o->ifType == PVL_IF_FC && o->init != reinterpret_cast<Fcinit*>(-1))
            for (int n = 0; n < PVL_LUNS; n++) pvlItlFlag(&o->init->itl[n], ITL_FLAG_LOGGED_OUT);
    }
    return 0;
}

int pvlInitOnline(int index) {
    PvlHostRecord* r = pvlRec(index);
    return r != nullptr && pvlRecUsed(r) && r->online != nullptr ? 1 : 0;
}

// Returns the index counted from 1, or 0. The name 0:0 is turned away because it would match the
// first free slot. Takes no lock, so a caller that goes on to use the slot should hold
// pvlPerMutex.
int pvlInitFind(UINT32 hi, UINT32 lo) {
    if (pvlPerTab == nullptr || (hi == 0 && lo == 0)) return 0;
    for (int i = 0; i < PVL_MAX_HOSTS; i++)
        if (pvlPerTab[i].wwnHi == hi && pvlPerTab[i].wwnLo == lo) return i + 1;
    return 0;
}

// An unknown host gives -1, because 0 is the type a new record starts with.
int pvlTypeGet(UINT32 hi, UINT32 lo) {
    int i = pvlInitFind(hi, lo);
    return i > 0 ? (int)pvlPerTab[i - 1].osType : -1;
}

// Gives 0 for a known host that is offline or not on Fibre Channel. The mutex keeps pvlInitOffline
// from clearing the online pointer between the test and its use.
int pvlOnlineFCInitFind(UINT32 hi, UINT32 lo) {
    if (pvlPerMutex == nullptr) return 0;
    semTake(pvlPerMutex, WAIT_FOREVER);
    int i = pvlInitFind(hi, lo);
    PvlOnlineRecord* o = i > 0 ? pvlPerTab[i - 1].online : nullptr;
    int rc = o != nullptr && o->ifType == PVL_IF_FC ? i : 0;
    semGive(pvlPerMutex);
    return rc;
}

// The mutex covers the lookup only; the returned pointer leads into the host block and is used
// after the mutex is given back.
ITL* pvlGetItl(int index, int lun) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || lun < 0 || lun > 256 || pvlPerMutex == nullptr) return nullptr;
    semTake(pvlPerMutex, WAIT_FOREVER);
    PvlOnlineRecord* o = r->online;
    ITL* itl = nullptr;
    if (o != nullptr && o->ifType == PVL_IF_FC && o->init != nullptr && o->init != reinterpret_cast<Fcinit*>(-1))
        itl = &o->init->itl[lun];
    semGive(pvlPerMutex);
    return itl;
}

void pvlFcItlsTouch(void) {
    for (int c = 0; c < 2; c++) {
        Sctrl* s = fctCtrls[c];
        if (s == nullptr) continue;
        for (int h = 0; h < FCT_MAX_HOSTS; h++) {
            Fcinit* b = &s->hosts[h];
            if (b->state != 1) continue;
            // Interrupts are locked for one host at a time, which keeps each locked stretch short.
            UINT32 key = fastIntLock();
            for (int n = 0; n < fctMaxLuns && n < FCT_ITLS; n++)
                if (b->itl[n].flags & ITL_FLAG_VALID) b->itl[n].flags |= ITL_FLAG_LOGGED_OUT;
            fastIntUnlock(key);
        }
    }
}

// Does nothing before start-up has finished. The choice is written to the file before it takes
// effect, and the nexuses are flagged last so that they decide under the new state.
static void stateSwitch(UINT32 to) {
    if (!pvlReady()) return;
    if (pvlState == to) {
        printf(to == PVL_STATE_ACTIVE ? "%s: Already Active.\n" : "%s: Already Inactive.\n", pvlNameString);
        return;
    }
    semTake(pvlPerMutex, WAIT_FOREVER);
    pvlFileHeader.w[PVL_HDR_ACTIVE] = to == PVL_STATE_INACTIVE ? 1 : 0;
    pvlMarkFile(2);
    pvlFileWrite();
    pvlState = to;
    semGive(pvlPerMutex);
    pvlFcItlsTouch();
}

void pvlActiveSet(void) { stateSwitch(PVL_STATE_ACTIVE); }
void pvlInactiveSet(void) { stateSwitch(PVL_STATE_INACTIVE); }

}  // extern "C"
