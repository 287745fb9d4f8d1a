// Mirrored virtual disks: start-up after the scans, the device table and
// its member pairs.
#include <string.h>

#include "access/pvlExt.h"
#include "access/rpq.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "fc/fcin.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"

extern "C" {

// Brings the mirrored disks up at start and afterwards carries their flags back into the
// persistent table. rpqInitialize waits for the bus scans, allocates the table and its mutex,
// reads the file and then has each stored disk loaded. Later changes flow the other way: the flag
// setters copy device and member flags into the records and mark the file changed, and a flush or
// write puts them on disk.
RpqDevice* rpqCtrl = nullptr;
RpqDevRecord* rpqPerTab = nullptr;
SEM_ID rpqPerTabMutex = nullptr;
int rpqState = RPQ_STATE_NONE;
int rpqScanning = 0;
UINT32 rpqPCode = 0;
int rpqDebug = 1;

int rpqInitialize(void) {
    rpqPCode = CNF_PRODUCER(19, 1);
    if (rpqState > 0 || rpqPerTabMutex != nullptr) return csLogMsg(rpqPCode, "RPQ Already initialized!\n");
    // Stays 1 until start-up is over, and each exit below clears it. An fcScanning of -1 does not
    // hold up the wait.
    rpqScanning = 1;
    while (scsiScanning > 0 || fcScanning >= 1) taskDelay(sysClkRateGet());
    int size = RPQ_MAX_DEVS * RPQ_REC_SIZE;
    rpqPerTab = static_cast<RpqDevRecord*>(amemcalloc(RPQ_MAX_DEVS, sizeof(RpqDevRecord), AMEM_SYSTEM));
    if (rpqPerTab == nullptr) {
        rpqScanning = 0;
        return csLogMsg(rpqPCode, "Cannot allocate %d bytes, Persistent Table", size);
    }
    // Has to be above 0 before the file is handled: rpqFileWrite, and so the flush below, returns
    // -7 otherwise.
    rpqState = RPQ_STATE_ALLOCATED;
    rpqPerTabMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (rpqPerTabMutex == nullptr) {
        rpqScanning = 0;
        return csLogMsg(rpqPCode, "Mutex initialization failed!");
    }
    rpqFileRead();
    // Any nonzero word makes the flush write, but the all-ones mark would go into the file and
    // make it look new again at the next start.
    if (rpqFileHeader.w[RPQ_HDR_STATE] == RPQ_FILE_NEW) rpqFileHeader.w[RPQ_HDR_STATE] = 1;
    if (rpqFileHeader.w[RPQ_HDR_STATE] == RPQ_FILE_MISSING) {
        rpqScanning = 0;
        return csLogMsg(rpqPCode, "RPQ file missing!");
    }
    rpqFileFlush();
    rpqState = RPQ_STATE_RUNNING;
    rpqPerTabLoad();
    rpqScanning = 0;
    return csLogMsg(rpqPCode, "Enabled: State = %s, Devices = %d", "Active", (int)rpqFileHeader.w[RPQ_HDR_COUNT]);
}

int rpqPerTabLoad(void) {
    if (rpqState <= 0) return -7;
    int rc = 0;
    for (int i = 0; i < RPQ_MAX_DEVS; i++) {
        RpqDevRecord* r;
        {
            RpqSemGuard lock(rpqPerTabMutex);
            r = &rpqPerTab[i];
            if (r->id == 0 || (r->flags & RPQ_D_REMOVED)) continue;
        }
        rc = rpqPerTabEntryLoad(r, 0);
        // Each disk that stays offline is named, with why: none of its
        // members could be brought online.
        if (rc != 0) csLogMsg(rpqPCode, "Dev %d Not Loaded: No Member Online (%d)!", (int)r->id, rc);
    }
    rpqFileFlush();
    return rc;
}

int rpqPerMbrAdd(RpqPair* pair, UINT32 lun, UINT32 flags) {
    if (bnxNoCC != 2 && (int)lun == bnxCCLun) return -1;
    RpqSemGuard lock(rpqPerTabMutex);
    pair->lun = lun;
    // Run-time bits such as ONLINE and SYNCING are masked off: 0x00031A00 is stored as 0x00011A00.
    pair->flags = flags & RPQ_M_STORED;
    rpqFileChanged();
    return 0;
}

void rpqPerMbrFlagSet(RpqMember* member) {
    RpqSemGuard lock(rpqPerTabMutex);
    // rpqPerFlagSet passes every slot, so one without a pair must be passed over.
    if (member->pair == nullptr) return;
    UINT32 f = member->flags & RPQ_M_STORED;
    if (member->pair->flags != f) {
        member->pair->flags = f;
        rpqFileChanged();
    }
}

void rpqPerFlagSet(RpqDevice* device) {
    RpqSemGuard lock(rpqPerTabMutex);
    // The record collects the device's flags; only a restore clears them.
    UINT32 f = device->rec != nullptr ? device->rec->flags | (device->flags & ~RPQ_D_ONLINE) : 0;
    if (device->rec != nullptr && device->rec->flags != f) {
        device->rec->flags = f;
        rpqFileChanged();
    }
    for (int m = 0; m < RPQ_MAX_MBRS; m++) rpqPerMbrFlagSet(&device->members[m]);
}

void rpqEvent(int code, int nwords, const UINT32* words) {
    CsEventMessage ev;
    memset(&ev, 0, sizeof ev);
    ev.producer.set(rpqPCode);
    ev.evClass.set(RPQ_EV_CLASS);
    ev.evCode.set((UINT16)code);
    // Words beyond the event's data area are dropped; those not given stay 0 from the memset.
    for (int i = 0; i < nwords && i < CS_EV_DATA_LEN / 4; i++) bfPutBe32(ev.data + 4 * i, words[i]);
    csPostEvent(&ev);
}

}  // extern "C"
