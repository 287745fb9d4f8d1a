// Mirrored-disk operator commands and the SNMP agent's rows and sets:
// creation, members added, suspended, resumed, changed and removed, the
// primary role requested, and a disk's removal.
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"

namespace {

// Carries out operator commands on mirrored disks and fills the rows the SNMP agent reads.
// Creating, adding and removing change the table and rewrite the file at once, whereas suspend,
// resume and primary selection only set a request bit in the member and give the device's monSem.
// Ids and member numbers count from 1 and are turned into array indexes here. Commands are refused
// until rpqState is RUNNING. Where locks nest, the device's mutex comes first, then the member's,
// then the table's.
bool running() {
    if (rpqState == RPQ_STATE_RUNNING) return true;
    printf("RPQ Not Initialized\n");
    return false;
}

// The run-time device of id, NULL when the id is out of range or unused.
RpqDevice* deviceOf(int id) {
    if (id < 1 || id > RPQ_MAX_DEVS) return nullptr;
    RpqSemGuard lock(rpqPerTabMutex);
    RpqDevRecord* r = &rpqPerTab[id - 1];
    // pInfo is NULL after a record is read from the file, so a stored disk without a run-time
    // device gives NULL as well.
    return r->id != 0 ? r->pInfo : nullptr;
}

// Checks the ranges and finds the device, printing the caller's text on failure. It does not test
// RPQ_M_VALID, so a caller that needs a slot in use has to do so itself.
RpqMember* memberOf(int id, int mbr, const char* usage, const char* invalid) {
    if (id < 1 || id > RPQ_MAX_DEVS || mbr < 1 || mbr > RPQ_MAX_MBRS) {
        printf("%s", usage);
        return nullptr;
    }
    RpqDevice* d = deviceOf(id);
    if (d == nullptr) {
        printf("%s", invalid);
        return nullptr;
    }
    return &d->members[mbr - 1];
}

// Goes back slot entries to members[0], then by that array's offset to the device around it. For
// slot 2, m - 2 is &members[0]; this holds only while slot equals the member's index.
RpqDevice* deviceOfMember(RpqMember* m) {
    return reinterpret_cast<RpqDevice*>(reinterpret_cast<char*>(m - m->slot) - offsetof(RpqDevice, members));
}

void wake(RpqDevice* d) {
    if (d->monSem != nullptr) semGive(d->monSem);
}

// Clears before it sets, so a bit named in both masks ends up set. The member's mutex keeps a
// concurrent flag change under the same mutex from being lost.
void setRequest(RpqMember* m, UINT32 clear, UINT32 set) {
    RpqSemGuard lock(m->mutex);
    m->flags = (m->flags & ~clear) | set;
}

// The read option is inverted: 0 grants READ_OK and nonzero withholds it, while a nonzero write
// option sets WRITE_OPT. Options 0 and 1 give 0x300; options 1 and 0 give 0.
UINT32 optionBits(int readOption, int writeOption) {
    return (readOption ? 0u : RPQ_M_READ_OK) | (writeOption ? RPQ_M_WRITE_OPT : 0u);
}

bool ccLun(int lun) { return bnxNoCC != 2 && lun == bnxCCLun; }

}  // namespace

extern "C" {

// The order of the tests decides when several bits are set: 0x00420000, removed and online, gives
// 4 and not 2.
int rpqDevStateTranslate(UINT32 flags) {
    if (flags & RPQ_D_REMOVED) return 4;
    if (flags & RPQ_D_STATE3) return 3;
    if (flags & RPQ_D_ONLINE) return 2;
    if (flags & 0x00010000u) return 1;
    return 0;
}

// The first match wins, so a running copy hides a failure, and a failure hides a suspension. Flags
// 0x00021200 (online, synced, readable) give 2; a member with none of the tested bits gives 7.
int rpqMemStateTranslate(UINT32 flags) {
    if (flags & RPQ_M_SYNCING) return 3;
    if (flags & RPQ_M_WRITE_FAIL) return 6;
    if (flags & RPQ_M_READ_FAIL) return 5;
    if (flags & RPQ_M_SUSPENDED) return 4;
    if (flags & RPQ_M_SYNCED) return 2;
    if (flags & RPQ_M_ONLINE) return 1;
    return 7;
}

// Reverses optionBits: 0x300 gives read option 0 and write option 1. Either pointer may be NULL.
int rpqAttributeFlagsTranslate(UINT32 flags, int* readOption, int* writeOption) {
    int w = (flags & RPQ_M_WRITE_OPT) ? 1 : 0;
    if (readOption) *readOption = (flags & RPQ_M_READ_OK) ? 0 : 1;
    if (writeOption) *writeOption = w;
    return w;
}

int rpqCreate(UINT32 devFlags, int blockCount, int primaryLun) {
    if (!running()) return -1;
    // Negative counts are refused as well as counts of 1 to 1999.
    if (blockCount < 0 || (blockCount > 0 && blockCount < 2000)) {
        printf("Invalid Block Count, must be >= 2000\n             USAGE:\n\trpqCreate <devFlags>,<blockCount>,<Primary LUN>\n");
        return -1;
    }
    if (!rpqMemberValid(primaryLun)) return -1;
    RpqDevRecord* r = nullptr;
    {
        // Search, fill and write happen under one hold of the table mutex, so two creations cannot
        // pick the same free record. The nonzero id keeps it taken once the mutex is released.
        RpqSemGuard lock(rpqPerTabMutex);
        for (int i = 0; i < RPQ_MAX_DEVS && r == nullptr; i++)
            if (rpqPerTab[i].id == 0) r = &rpqPerTab[i];
        if (r == nullptr) {
            printf("rpqCreate: ERROR: Persistent Table full\n");
            return -1;
        }
        // The first member starts as the synced primary, 0x00011A00.
        const UINT32 flags = RPQ_M_VALID | RPQ_M_SYNCED | RPQ_M_PRIMARY | RPQ_M_READ_OK;
        rpqTrace(2, "rpqPerMbrAdd: lun %d, flags %08xh\n", primaryLun, (int)flags);
        if (ccLun(primaryLun)) {
            printf("rpqCreate: LUN %d Invalid for Primary\n", primaryLun);
            return -1;
        }
        memset(r, 0, sizeof *r);
        r->members[0] = {(UINT32)primaryLun, flags};
        // The id is the table index plus 1, which lets deviceOf reach the record as rpqPerTab[id -
        // 1].
        r->id = (UINT32)(r - rpqPerTab) + 1;
        r->flags = devFlags;
        r->blocks = (UINT32)blockCount;
        r->memberCount = 1;
        rpqFileChanged();
        rpqFileWrite();
    }
    // Called after the table mutex is released: device and member mutexes come before it in the
    // lock order and must not be taken while it is held.
    if (rpqPerTabEntryLoad(r, 1) != 0) {
        // Nothing of a disk that did not come up is kept.
        RpqSemGuard lock(rpqPerTabMutex);
        memset(r, 0, sizeof *r);
        rpqFileChanged();
        rpqFileWrite();
        return -1;
    }
    return (int)r->id;
}

int rpqMemberAdd(int id, int lun, int readOption, int writeOption) {
    if (!running()) return -1;
    if (!rpqMemberValid(lun)) return -1;
    RpqDevice* d = deviceOf(id);
    int slot = -1;
    RpqPair* pair = nullptr;
    {
        RpqSemGuard lock(rpqPerTabMutex);
        if (d == nullptr) {
            printf("USAGE:\nrpqMemberAdd <valid RPQ Id>,                 <member LUN>, <readAttribute>, <writeAttribute>\n");
            return -1;
        }
        RpqDevRecord* r = d->rec;
        // A slot is free only when both the stored pair and the run-time member are without VALID.
        for (int s = 0; s < RPQ_MAX_MBRS && slot < 0; s++)
            if (!(r->members[s].flags & RPQ_M_VALID) && !(d->members[s].flags & RPQ_M_VALID)) slot = s;
        if (slot < 0) {
            printf("rpqMemberAdd: Device %d ERROR: Too Many Members\n", id);
            return -1;
        }
        UINT32 flags = RPQ_M_VALID | optionBits(readOption, writeOption);
        rpqTrace(2, "rpqPerMbrAdd: lun %d, flags %08xh\n", lun, (int)flags);
        pair = &r->members[slot];
        // A refusal here comes before the pair is touched, so there is nothing to undo.
        if (rpqPerMbrAdd(pair, (UINT32)lun, flags) != 0) return -1;
    }
    if (rpqTdevMbrAdd(d, pair, slot, 0) != 0) {
        // A member that could not be admitted leaves neither its pair nor
        // its slot behind: the record's count stays that of its members.
        {
            RpqSemGuard dlock(d->mutex);
            RpqMember* m = &d->members[slot];
            if (m->flags & RPQ_M_VALID) {
                if (m->mutex != nullptr) semDelete(m->mutex);
                memset(m, 0, sizeof *m);
                d->memberCount--;
            }
        }
        RpqSemGuard lock(rpqPerTabMutex);
        *pair = RpqPair{0, 0};
        rpqFileChanged();
        rpqFileWrite();
        return -1;
    }
    {
        RpqSemGuard lock(rpqPerTabMutex);
        // The stored count rises only after admission, which is why the failure path above leaves
        // it alone.
        d->rec->memberCount++;
        rpqFileChanged();
        rpqFileWrite();
    }
    UINT32 w[3] = {(UINT32)id, (UINT32)slot + 1, (UINT32)lun};
    rpqEvent(50, 3, w);
    wake(d);
    return 0;
}

int rpqMemberSuspend(int id, int mbr) {
    if (!running()) return -1;
    RpqMember* m = memberOf(id, mbr, " USAGE: rpqMemberSuspend <Device ID>, <Member ID>\n",
                            "rpqMemberSuspend: Invalid Device ID or Member Id\n");
    if (m == nullptr) return -1;
    RpqDevice* d = deviceOfMember(m);
    const UINT32 lastMark = RPQ_M_PRIMARY | RPQ_M_SYNCED;
    // Refused only when no more than one member is ready and this one is both primary and synced.
    // A member lacking either mark may be suspended whatever the count.
    if (rpqReadyCount(d) > 1 || (m->flags & lastMark) != lastMark) {
        // A return of 0 means the request was noted, not that the member is already suspended.
        setRequest(m, 0, RPQ_M_SUSPEND_REQ);
        wake(d);
        return 0;
    }
    printf("rpqMemberSuspend: Failed: Primary is Last Member\n");
    return -1;
}

int rpqMemberResume(int id, int mbr) {
    if (!running()) return -1;
    RpqMember* m = memberOf(id, mbr, " USAGE: rpqMemberResume <Device ID>, <Member ID>\n",
                            "rpqMemberResume: Invalid Device ID or Member Id\n");
    if (m == nullptr) return -1;
    RpqDevice* d = deviceOfMember(m);
    // A member without a nexus has to be restored first; if that fails, no resync is requested.
    if (m->itl == nullptr && rpqTdevMbrRestore(d, m) != 0) {
        printf("rpqMemberResume: Member device unavailable\n");
        return -1;
    }
    // Withdraws a suspend request still pending, so that the two opposite requests do not stand
    // together.
    setRequest(m, RPQ_M_SUSPEND_REQ, RPQ_M_RESYNC_REQ);
    wake(d);
    return 0;
}

int rpqQSTest(int id, int mbr) { return rpqMemberResume(id, mbr); }

int rpqPrimarySet(int id, int mbr) {
    if (!running()) return -1;
    const char* invalid = "rpqMemberResume: Invalid Device ID or Member Index\n";
    RpqMember* m = memberOf(id, mbr, " USAGE: rpqPrimarySet <Device ID>, <Member ID>\n", invalid);
    if (m == nullptr) return -1;
    // The member must be valid, online, readable and synced, which is 0x00031200 in full, and not
    // be the target of a running copy.
    if ((m->flags & RPQ_M_READY_TEST) != RPQ_M_READY_TEST || (m->flags & RPQ_M_SYNCING)) {
        printf("%s", invalid);
        return -1;
    }
    setRequest(m, 0, RPQ_M_PRI_REQ);
    wake(deviceOfMember(m));
    return 0;
}

int rpqMemberChange(int id, int mbr, int readOption, int writeOption) {
    if (!running()) return -1;
    const char* invalid = "rpqMemberChange: Invalid Device ID or Member Index\n";
    RpqMember* m = memberOf(id, mbr, " USAGE: rpqMemberChange <Device ID>, <Member ID>, <flags>\n", invalid);
    if (m == nullptr || m->pair == nullptr || !(m->flags & RPQ_M_VALID)) {
        // memberOf has already printed its text when it returned NULL, so this message is only for
        // a slot that is not in use.
        if (m != nullptr) printf("%s", invalid);
        return -1;
    }
    setRequest(m, RPQ_M_READ_OK | RPQ_M_WRITE_OPT, optionBits(readOption, writeOption));
    RpqSemGuard lock(rpqPerTabMutex);
    // Copies the new options into the record, and the flush then writes the file if anything is
    // marked changed. The nested lock works because the mutex is recursive.
    rpqPerMbrFlagSet(m);
    rpqFileFlush();
    return 0;
}

int rpqMemberRemove(int id, int mbr) {
    if (!running()) return -1;
    const char* usage = " USAGE: rpqMemberRemove <Device ID>, <Member ID>\n";
    RpqMember* m = memberOf(id, mbr, usage, usage);
    if (m == nullptr) return -1;
    RpqDevice* d = deviceOfMember(m);
    // A suspended member is on no list: the reads and writes that took the
    // lists before it left them end before its slot is cleared.
    if (m->flags & RPQ_M_SUSPENDED) rpqListDrain(d);
    RpqSemGuard dlock(d->mutex);
    // The handle is kept because m->mutex is set to NULL below, while the mutex can only be
    // deleted after the guard has given it back.
    SEM_ID ms = m->mutex;
    {
        RpqSemGuard mlock(ms);
        // Tested under both mutexes, since the flags may have changed after the unlocked look
        // before the drain.
        if (!(m->flags & RPQ_M_VALID) || !(m->flags & RPQ_M_SUSPENDED)) {
            printf("rpqMemberRemove: Dev %d, Mbr %d: Must be Suspended before removal!\n", id, mbr);
            return -1;
        }
        UINT32 w[3] = {(UINT32)id, (UINT32)mbr, m->lun};
        rpqEvent(52, 3, w);
        d->memberCount--;
        RpqSemGuard lock(rpqPerTabMutex);
        // The count is unsigned, so taking 1 from 0 would wrap to 0xFFFFFFFF.
        if (d->rec->memberCount > 0) d->rec->memberCount--;
        // With VALID gone from the pair and, below, from the member, rpqMemberAdd can use the slot
        // again.
        if (m->pair != nullptr) *m->pair = RpqPair{0, 0};
        m->pair = nullptr;
        m->flags = 0;
        m->itl = nullptr;
        m->mutex = nullptr;
        rpqFileChanged();
        rpqFileWrite();
    }
    if (ms != nullptr) semDelete(ms);
    // Rebuilds the order without the removed member, still under the device mutex.
    rpqOrderSet(d);
    return 0;
}

int rpqRemove(int id) {
    if (!running()) return -1;
    if (id < 1 || id > RPQ_MAX_DEVS) {
        printf(" USAGE: rpqRemove <Device ID>\n");
        return -1;
    }
    RpqDevice* d = deviceOf(id);
    // A stored disk without a run-time device has nothing to shut down; only its record is
    // cleared.
    if (d != nullptr) {
        {
            RpqSemGuard dlock(d->mutex);
            d->flags = (d->flags & ~RPQ_D_ONLINE) | RPQ_D_REMOVED;
            // Puts REMOVED into the record too, so any file write from here on leaves the disk
            // out.
            rpqPerFlagSet(d);
        }
        UINT32 w[4] = {(UINT32)id, 0, d->lun, 0};  // as events 48 and 49 everywhere: the LUN in word 2
        rpqEvent(48, 4, w);
        // Hosts lose the disk first, then its tasks end; only then is its
        // memory released.
        if (mapFindLrpDevById(id) != nullptr) mapDeleteDevice(d->tdev);
        // Commands inside end on their own time-outs at the latest.
        for (;;) {
            {
                // Taken anew on each pass and released before the sleep, so commands that need the
                // mutex can finish.
                RpqSemGuard dlock(d->mutex);
                if (d->inside <= 0) break;
            }
            // About a tenth of a second; the added tick keeps the delay from being 0 when the
            // clock rate is below 10.
            taskDelay(sysClkRateGet() / 10 + 1);
        }
        rpqMonTaskStop(d);
        while (d->syncTid != -1) taskDelay(sysClkRateGet() / 10 + 1);
        rpqDeleteTarget(d);
    }
    RpqSemGuard lock(rpqPerTabMutex);
    // Clearing the record sets its id to 0, which frees it for rpqCreate.
    memset(&rpqPerTab[id - 1], 0, sizeof rpqPerTab[id - 1]);
    rpqFileChanged();
    rpqFileWrite();
    return 0;
}

int rpqDevSnmpGet(UINT32* row, int id, int flag) {
    rpqTrace(2, "rpqDevSnmpGet: Request for Dev %d, Flag %d\n", id, flag);
    if (rpqState != RPQ_STATE_RUNNING) return -1;
    if (row == nullptr || flag < 0 || flag > 2 || (flag == 0 && (id < 1 || id > RPQ_MAX_DEVS)) ||
        (flag == 1 && id > RPQ_MAX_DEVS)) {
        rpqTrace(1, "rpqDevSnmpGet: Invalid parameters:  Dev %d, Flag %d\n", id, flag);
        return -1;
    }
    RpqSemGuard lock(rpqPerTabMutex);
    // For "next" the search starts after id: 3 starts at 4, a negative id at 1, and 16 at 17,
    // where the loop finds nothing and the call returns -1.
    int from = flag == 0 ? id : flag == 1 ? (id < 0 ? 1 : id + 1) : 1;
    int to = flag == 0 ? id : RPQ_MAX_DEVS;
    RpqDevRecord* r = nullptr;
    for (int i = from; i <= to && r == nullptr; i++)
        if (rpqPerTab[i - 1].id != 0) r = &rpqPerTab[i - 1];
    if (r == nullptr) return -1;
    if (r->flags & RPQ_D_REMOVED) {
        // Word 2 belongs to the caller and survives the clearing; the other path does not write it
        // either.
        UINT32 cmd = row[2];
        memset(row, 0, 10 * sizeof *row);
        row[0] = r->id, row[1] = 4, row[2] = cmd;
        return 0;
    }
    row[0] = r->id;
    row[4] = r->memberCount;
    row[6] = r->scsiFlags;
    row[7] = r->blocks;
    row[8] = r->blockSize;
    // Words 1, 3, 5 and 9 come from the run-time device and are left as passed in when there is
    // none.
    if (RpqDevice* d = r->pInfo) {
        row[1] = (UINT32)rpqDevStateTranslate(d->flags);
        row[3] = d->lun;
        row[5] = (UINT32)d->onlineCount;
        row[9] = d->readList[0] != nullptr ? d->readList[0]->lun : 0;
    }
    rpqTrace(3, "rpqDevSnmpGet: Return information\n");
    return 0;
}

int rpqMemSnmpGet(UINT32* row, int id, int mbr, int flag) {
    rpqTrace(2, "rpqMemSnmpGet: Request for Dev %d, Mbr %d, Flag %d\n", id, mbr, flag);
    if (rpqState != RPQ_STATE_RUNNING) return -1;
    RpqDevice* d = deviceOf(id);
    if (row == nullptr || d == nullptr || flag < 0 || flag > 2 || (flag == 0 && (mbr < 1 || mbr > RPQ_MAX_MBRS))) {
        rpqTrace(1, "rpqMemSnmpGet: Invalid parms\n");
        return -1;
    }
    // Held to the end so that the row shows one consistent state of the member.
    RpqSemGuard dlock(d->mutex);
    RpqMember* m = nullptr;
    // An exact request also answers for an unused slot, whose cleared flags read as state 7;
    // "next" and "first" skip such slots.
    if (flag == 0) {
        m = &d->members[mbr - 1];
    } else {
        for (int n = flag == 1 ? mbr + 1 : 1; n <= RPQ_MAX_MBRS && m == nullptr; n++)
            if (n >= 1 && (d->members[n - 1].flags & RPQ_M_VALID)) m = &d->members[n - 1];
        if (m == nullptr) return -1;
    }
    row[0] = d->id;
    row[1] = m->slot + 1;
    // A slot wiped after a failed add holds slot 0 whatever its position, so an exact request
    // reports the number asked for.
    if (flag == 0) row[1] = (UINT32)mbr;
    row[2] = (UINT32)rpqMemStateTranslate(m->flags);
    row[4] = (m->flags & RPQ_M_PRIMARY) ? 1 : 2;
    row[5] = m->syncPoint;
    row[6] = m->lun;
    rpqAttributeFlagsTranslate(m->flags, reinterpret_cast<int*>(&row[7]), reinterpret_cast<int*>(&row[8]));
    rpqTrace(3, "rpqMemSnmpGet: Return Info\n    Dev %d, Mbr %d, Lun %d, SyncPoint %u\n", (int)row[0], (int)row[1],
          (int)row[6], (int)row[5]);
    return 0;
}

}  // extern "C"
