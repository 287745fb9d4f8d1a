// Mirrored virtual disks: a record becomes a running disk. Its TDEV and
// device, the admission of each member (a mapped direct-access disk of the
// right size), the choice of the primary, the read and write lists, and
// the mapping as a router LUN.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/rpq.h"
#include "board/sysvpd.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"
#include "routing/vcmExt.h"

namespace {

// Deletes the semaphores of the valid slots, then the disk's own. The pointers are cleared as it
// goes, so a second call finds nothing left to delete. No task may still be using the disk, since
// its locks vanish here.
void deleteMutexes(RpqDevice* d) {
    for (int m = 0; m < RPQ_MAX_MBRS; m++) {
        RpqMember* mb = &d->members[m];
        if ((mb->flags & RPQ_M_VALID) && mb->mutex != nullptr) semDelete(mb->mutex);
        mb->mutex = nullptr;
    }
    if (d->mutex != nullptr) semDelete(d->mutex);
    d->mutex = nullptr;
}

// Takes a disk apart in a fixed order: stop its monitor, cut the links that lead to it, delete its
// semaphores, free the block. The caller must not hold the disk's mutex, which is deleted here,
// and must not touch d afterwards: device and TDEV share one allocation, so freeing the TDEV frees
// both.
void release(RpqDevice* d) {
    // The monitor goes first, because it was started with this device and the semaphores and
    // memory below are about to disappear.
    rpqMonTaskStop(d);
    {
        RpqSemGuard lock(rpqPerTabMutex);
        // The record outlives the disk. Its back pointer is cleared under the table mutex, because
        // rpqShow and lunBound reach loaded disks through it.
        if (d->rec != nullptr) d->rec->pInfo = nullptr;
        // Off the device list, so that nothing reaches the freed block.
        for (RpqDevice** p = &rpqCtrl; *p != nullptr; p = &(*p)->next)
            if (*p == d) {
                *p = d->next;
                if (d->next != nullptr) d->next->prev = d->prev;
                break;
            }
    }
    deleteMutexes(d);
    if (d->monSem != nullptr) semDelete(d->monSem);
    d->monSem = nullptr;
    vcmTdevPreFree(d->tdev);
    amemfree(d->tdev);
}

// Builds the disk's inquiry data and its serial number page. The board serial is cut at 16
// characters or at the first blank or control character, then the disk id is added: "ABC123" and
// id 3 give "ABC123_03", with 9 in the length byte. vDiskInquiryData later answers from that
// length and text.
void fillInquiry(TDEV* t, UINT32 id) {
    vdiskInqLoad(t->inquiry);
    char sn[24] = {};
    sysVpdSnGet(sn);
    int n = 0;
    while (n < 16 && (unsigned char)sn[n] > ' ') n++;
    sn[n] = 0;
    char text[40];
    int len = snprintf(text, sizeof text, "%s_%02d", sn, (int)id);
    t->serial[1] = 0x80;
    t->serial[3] = (UINT8)len;
    memcpy(t->serial + 4, text, (size_t)len);
}

// A virtual disk has nothing to identify.
int identifyNone(TDEV*, int, int, int, int, int, int, int) { return nullfunc(); }

// The TDEV of a LUN that may take a member: a mapped direct-access device.
TDEV* memberTdev(UINT32 lun) { return static_cast<TDEV*>(mapGetDeviceFromSsaLun((int)lun)); }

// A member disk's size in blocks: its handler keeps the figure READ
// CAPACITY returned, the address of the last block (all ones: a disk too
// large for the figure, taken as it is).
UINT32 memberBlocks(const TDEV* t) { return t->blocks != 0 && t->blocks != 0xFFFFFFFFu ? t->blocks + 1 : t->blocks; }

// Takes the router's own nexus to a member's device and lets it be used.
ITL* memberItl(TDEV* t) {
    ITL* itl = scItlGet(t);
    if (itl == nullptr) return nullptr;
    // Clearing the flag is a read, a change and a write of a shared word, so it is done under the
    // lock lest another flag change be lost.
    UINT32 s = fastIntLock();
    itl->flags &= ~RPQ_ITL_FLAG_HELD;
    fastIntUnlock(s);
    return itl;
}

// A disk serves one mirror slot only, whether or not its mirror runs: true
// when a stored pair other than self names the LUN. Callers hold the table
// mutex.
bool lunStored(UINT32 lun, const RpqPair* self) {
    for (int i = 0; rpqPerTab != nullptr && i < RPQ_MAX_DEVS; i++) {
        const RpqDevRecord* r = &rpqPerTab[i];
        // Empty records and removed disks no longer claim their LUNs.
        if (r->id == 0 || (r->flags & RPQ_D_REMOVED)) continue;
        for (int k = 0; k < RPQ_MAX_MBRS; k++) {
            const RpqPair* p = &r->members[k];
            if (p != self && (p->flags & RPQ_M_VALID) && p->lun == lun) return true;
        }
    }
    return false;
}

// True when a member slot other than self, of any loaded disk, is bound to
// the LUN's nexus.
bool lunBound(UINT32 lun, const RpqMember* self) {
    // Takes the table mutex itself, unlike lunStored. A slot without a nexus does not count: when
    // two stored disks name the same LUN, the first to bind it keeps it and the other is refused.
    RpqSemGuard tlock(rpqPerTabMutex);
    for (int i = 0; rpqPerTab != nullptr && i < RPQ_MAX_DEVS; i++) {
        const RpqDevice* o = rpqPerTab[i].pInfo;
        for (int k = 0; o != nullptr && k < RPQ_MAX_MBRS; k++) {
            const RpqMember* m = &o->members[k];
            if (m != self && (m->flags & RPQ_M_VALID) && m->lun == lun && m->itl != nullptr) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

// Works by a cast, so the TDEV must be the one embedded in an RpqTdev and must stay its first
// member. Another kind of TDEV would give a pointer into unrelated memory.
RpqDevice* rpqDevOf(TDEV* tdev) {
    return tdev != nullptr ? &reinterpret_cast<RpqTdev*>(tdev)->dev : nullptr;
}

// Allocates device and TDEV as one cleared block and fills in identity and handlers. Members,
// lists and mapping come later, from rpqTdevMbrAdd and rpqTdevOnline. Block size and count stay 0,
// which is how rpqTdevMbrAdd recognises a disk that has not been sized yet. Returns null when
// memory or the mutex cannot be had.
TDEV* rpqTdevCreate(UINT32 id, UINT32 flags) {
    RpqTdev* b = static_cast<RpqTdev*>(amemcalloc(1, (int)sizeof(RpqTdev), AMEM_SYSTEM));
    if (b == nullptr) return nullptr;
    RpqDevice* d = &b->dev;
    TDEV* t = &b->tdev;
    // A VxWorks mutex may be taken again by the task that owns it. rpqTdevOnline relies on this
    // when it calls rpqOrderSet with the mutex already held. The delete-safe option keeps the
    // owner from being deleted while it holds the lock.
    d->mutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (d->mutex == nullptr) {
        csLogMsg(rpqPCode, "Create Mutex failed for dev %d!", (int)id);
        amemfree(b);
        return nullptr;
    }
    d->tdev = t;
    d->id = id;
    d->flags = flags;
    // Set by hand, because the cleared block would leave 0 here.
    d->syncTid = -1;
    t->Handle = d;
    t->CtrlType = TDEV_CTRL_INTERNAL;
    t->DeviceType = TDEV_TYPE_DISK;
    t->ops.parse = vDiskParse;
    t->ops.fastParse = nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = identifyNone;
    t->ops.devShow = vDiskShow;
    t->ops.getInfo = rpqTdevGetInfo;
    t->t_info = 0;
    if (t->UaQueue != nullptr)
        uaQClear(static_cast<UaQueue*>(t->UaQueue));
    else if ((t->UaQueue = uaQCreate()) == nullptr)
        perror("uaQCreate");
    if (t->CLE == nullptr) t->CLE = amemcalloc(1, (int)sizeof(CLE), AMEM_SYSTEM);
    fillInquiry(t, id);
    return t;
}

// Gives the disk a made-up address: channel 1, id 1, and the disk id as LUN, so disks differ by
// LUN alone. Each output pointer may be null when the caller does not want that value.
int rpqTdevGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo) {
    if (tdev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (chan) *chan = 1;
    if (id) *id = 1;
    if (lun) *lun = (int)rpqDevOf(tdev)->id;
    if (uidHi) *uidHi = 0;
    if (uidLo) *uidLo = 0;
    return 0;
}

// Fills one slot from its stored pair and decides whether the disk behind it can serve. The slot
// must be the pair's own index in the record, as rpqPerTabEntryLoad passes it. A return of 0 means
// the member is bound to its device, not that it is online: one without the synchronised or
// primary mark is admitted but stays offline.
int rpqTdevMbrAdd(RpqDevice* d, RpqPair* pair, int slot, int create) {
    if (!(pair->flags & RPQ_M_VALID)) {
        rpqTrace(2, "rpqTdevMbrAdd: Skip unitialized entry: Mbr %d\n", slot + 1);
        return -1;
    }
    RpqSemGuard dlock(d->mutex);
    if (d->memberCount >= RPQ_MAX_MBRS) {
        logMsg("rpqTdevMbrAdd: Dev %d: too many members\n", (int)d->id);
        rpqFileFlush();
        return -1;
    }
    RpqMember* m = &d->members[slot];
    if (m->flags & RPQ_M_VALID) {
        logMsg("rpqTdevMbrAdd: Dev %d, Mbr %d In use\n", (int)d->id, slot + 1);
        return -1;
    }
    m->lun = pair->lun;
    m->flags = pair->flags;
    m->slot = (UINT32)slot;
    m->pair = pair;
    m->itl = nullptr;
    // Counted before the tests below, so a member that is refused keeps its slot and its place in
    // the count.
    d->memberCount++;
    m->mutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    if (m->mutex == nullptr) csLogMsg(rpqPCode, "RPQ Member Mutex failed!");

    TDEV* mt = memberTdev(m->lun);
    ITL* itl = nullptr;
    TDEV* vt = d->tdev;
    bool ok = false;
    if (mt == nullptr) {
        logMsg("rpqTdevMbrAdd: Dev %d, Device LUN %d NOT Available\n", (int)d->id, (int)m->lun);
    } else if (mt->inquiry[0] != 0) {
        // Byte 0 of the inquiry data holds the device type and qualifier; zero means a connected
        // direct-access disk.
        rpqTrace(1, "rpqTdevMbrAdd: RPQ Dev%d, LUN %d, Invalid device type %d\n", (int)d->id, (int)m->lun,
              mt->inquiry[0]);
    } else if ((itl = memberItl(mt)) == nullptr) {
        rpqTrace(1, "rpqMemberAdd:  Dev %d, No Itl for LUN %d\n", (int)d->id, (int)m->lun);
    } else if (lunBound(m->lun, m)) {
        logMsg("rpqTdevMbrAdd: Dev %d, Mbr %d: LUN %d is a member of other RPQ device\n", (int)d->id, slot + 1,
               (int)m->lun);
        itl = nullptr;
    } else {
        if (rpqDebug > 1) {
            char v[9] = {}, p[17] = {}, r[5] = {};
            memcpy(v, mt->inquiry + 8, 8), memcpy(p, mt->inquiry + 16, 16), memcpy(r, mt->inquiry + 32, 4);
            logMsg("rpqTdevMbrAdd: M %d, Lun %3d  %8.8s %16.16s %4.4s | \n", slot + 1, (int)m->lun, (int)v, (int)p,
                   (int)r);
            logMsg("               %u blocks: %d bytes: Flags %08xh, Type %d\n", (int)memberBlocks(mt),
                   (int)mt->blockSize, (int)m->flags, mt->inquiry[0]);
        }
        RpqDevRecord* rec = d->rec;
        if (create == 1 && vt->blockSize == 0) {
            // The first member admitted to a new disk, its primary, sizes it.
            RpqSemGuard tlock(rpqPerTabMutex);
            vt->t_info = 0;
            vt->blockSize = mt->blockSize;
            vt->blocks = rec != nullptr ? rec->blocks : 0;
            // The requested size has been taken over. Clearing it makes rpqTdevOnline, which looks
            // for 0 blocks, write the final geometry back into the record.
            if (rec != nullptr) rec->blocks = 0;
            // A request of 0 means the whole disk, and a larger one is trimmed to what the member
            // holds. On a member of 500000 blocks, a request of 800000 becomes 500000, while
            // 400000 stays.
            if (vt->blocks == 0 || vt->blocks > memberBlocks(mt)) {
                rpqTrace(2, "rpqTdevMbrAdd: Dev %d, Mbr %d: Adjust Block Count - %u to %u\n", (int)d->id, slot + 1,
                      (int)vt->blocks, (int)memberBlocks(mt));
                vt->blocks = memberBlocks(mt);
            }
        } else if (vt->blocks == 0 && rec != nullptr) {
            RpqSemGuard tlock(rpqPerTabMutex);
            // A disk loaded from its record takes the stored geometry rather than that of its
            // first member, so a replaced, larger member cannot change the size hosts see.
            vt->blocks = rec->blocks;
            vt->blockSize = rec->blockSize;
            vt->t_info = rec->scsiFlags;
        }
        // A member may be larger than the virtual disk but not smaller, and the block sizes must
        // match, because block addresses are shared by the members.
        if (memberBlocks(mt) < vt->blocks)
            rpqTrace(1, "rpqTdevMbrAdd: Dev %d, Mbr %d TOO SMALL: %u < %u\n", (int)d->id, slot + 1,
                  (int)memberBlocks(mt), (int)vt->blocks);
        else if (mt->blockSize != vt->blockSize)
            rpqTrace(1, "rpqTdevMbrAdd: Dev %d, Mbr %d, bad block size %d != %d\n", (int)d->id, slot + 1,
                  (int)mt->blockSize, (int)vt->blockSize);
        else
            ok = true;
    }
    RpqSemGuard mlock(m->mutex);
    bool failed = false;
    if (ok) {
        // The nexus is kept even when the member is marked failed and refused just below.
        m->itl = itl;
        if (m->flags & RPQ_M_PRIMARY) rpqTrace(2, "rpqTdevMbrAdd: Primary is Mbr %d\n", slot + 1);
        if (m->flags & RPQ_M_FAILED) ok = false, failed = true;
    }
    if (ok) {
        // A member flagged as synchronised or primary can serve at once unless it is suspended.
        // Others return 0 as well, but without the online flag.
        if ((m->flags & (RPQ_M_SYNCED | RPQ_M_PRIMARY)) && !(m->flags & (RPQ_M_FAILED | RPQ_M_SUSPENDED)))
            m->flags |= RPQ_M_ONLINE;
        return 0;
    }
    // The slot stays valid and counted but unbound: the member is brought
    // up to date again when it returns. A member that failed on I/O as the
    // last one online keeps its synchronised mark for a restore.
    m->flags &= ~((failed ? 0 : RPQ_M_SYNCED) | RPQ_M_PRIMARY | RPQ_M_ONLINE);
    rpqPerMbrFlagSet(m);
    rpqFileFlush();
    return -1;
}

// Rebuilds the read and write lists from the member flags and returns the number of write targets.
// Call it after a change of those flags, since the lists do not follow by themselves. A
// synchronising member receives writes, so that it does not fall behind, but is not counted
// online. With slot 0 online, slot 1 synchronising and slot 2 the online primary, the write order
// is 2, 0, 1 and onlineCount is 2.
int rpqOrderSet(RpqDevice* d) {
    RpqSemGuard dlock(d->mutex);
    memset(d->readList, 0, sizeof d->readList);
    memset(d->writeList, 0, sizeof d->writeList);
    int online = 0, reads = 0, writes = 0;
    RpqMember* others[RPQ_MAX_MBRS];
    int nothers = 0;
    RpqMember* primary = nullptr;
    for (int s = 0; s < RPQ_MAX_MBRS; s++) {
        RpqMember* m = &d->members[s];
        if (!(m->flags & RPQ_M_VALID) || !(m->flags & (RPQ_M_ONLINE | RPQ_M_SYNCING))) continue;
        if (!(m->flags & RPQ_M_SYNCING)) online++;
        if ((m->flags & RPQ_M_PRIMARY) && primary == nullptr) {
            primary = m;
            reads++;
        } else {
            if (m->flags & RPQ_M_PRIMARY) reads++;
            others[nothers++] = m;
        }
    }
    // The primary heads both lists; the others follow in slot order.
    if (primary != nullptr) {
        d->readList[0] = primary;
        d->writeList[writes++] = primary;
    }
    for (int i = 0; i < nothers; i++) d->writeList[writes++] = others[i];
    d->onlineCount = online;
    d->readCount = reads;
    d->readIndex = 0;
    d->writeCount = writes;
    if (reads > 1)
        d->flags |= RPQ_D_ROTATE;
    else
        d->flags &= ~RPQ_D_ROTATE;
    // Traces slots counted from 0, with -1 for an empty entry; most other messages count members
    // from 1.
    auto idx = [](RpqMember* m) { return m != nullptr ? (int)m->slot : -1; };
    rpqTrace(2, "rpqOrderSet: rcount = %d: %d, %d, %d, %d\n", reads, idx(d->readList[0]), idx(d->readList[1]),
          idx(d->readList[2]), idx(d->readList[3]));
    rpqTrace(2, "rpqOrderSet: wcount = %d: %d, %d, %d, %d\n", writes, idx(d->writeList[0]), idx(d->writeList[1]),
          idx(d->writeList[2]), idx(d->writeList[3]));
    return writes;
}

// Makes the lowest valid online slot the primary, in the running member and in its stored pair, so
// that the choice is kept with the record. It does not touch the lists: the caller must run
// rpqOrderSet again. Returns null when no member is online.
RpqMember* rpqPriSet(RpqDevice* d) {
    for (int s = 0; s < RPQ_MAX_MBRS; s++) {
        RpqMember* m = &d->members[s];
        if ((m->flags & (RPQ_M_VALID | RPQ_M_ONLINE)) != (RPQ_M_VALID | RPQ_M_ONLINE)) continue;
        RpqSemGuard mlock(m->mutex);
        m->flags |= RPQ_M_PRIMARY;
        // The table mutex is taken last, after the device and member mutexes. Taking them in
        // another order elsewhere could deadlock.
        RpqSemGuard tlock(rpqPerTabMutex);
        if (m->pair != nullptr) m->pair->flags |= RPQ_M_PRIMARY;
        rpqFileChanged();
        return m;
    }
    return nullptr;
}

int rpqReadyCount(RpqDevice* d) {
    int n = 0;
    // RPQ_M_READY_TEST is compared as a whole mask, so a member counts when every bit in it is
    // set.
    for (int s = 0; s < RPQ_MAX_MBRS; s++)
        if ((d->members[s].flags & RPQ_M_READY_TEST) == RPQ_M_READY_TEST) n++;
    rpqTrace(2, "rpqReadyCount: count = %d\n", n);
    return n;
}

// Settles the lists and the primary, stores the geometry of a new disk, and maps and lists the
// disk the first time a member is online. A return of 0 does not prove that it is online; the
// caller must look at RPQ_D_ONLINE. On -1 the disk has already been released and d is no longer
// valid.
int rpqTdevOnline(RpqDevice* d) {
    semTake(d->mutex, WAIT_FOREVER);
    rpqOrderSet(d);
    bool primary = d->readCount > 0;
    if (!primary) {
        if (rpqPriSet(d) != nullptr)
            rpqOrderSet(d);
        else
            rpqTrace(1, "rpqTdevOnline: Dev %d: ERROR: No Primary Available\n", (int)d->id);
    }
    if (d->onlineCount == 0) {
        d->flags &= ~RPQ_D_ONLINE;
    } else {
        TDEV* t = d->tdev;
        bool changed = false;
        {
            RpqSemGuard tlock(rpqPerTabMutex);
            // Zero blocks in the record marks a geometry not yet stored. The file is written after
            // the table mutex is dropped.
            if (d->rec != nullptr && d->rec->blocks == 0) {
                d->rec->blocks = t->blocks;
                d->rec->blockSize = t->blockSize;
                d->rec->scsiFlags = t->t_info;
                changed = true;
            }
        }
        if (changed) {
            rpqFileChanged();
            rpqFileFlush();
        }
        // A disk already mapped skips this part, so repeated calls do not map it twice or enter it
        // twice in rpqCtrl.
        if (mapFindLrpDevById((int)d->id) == nullptr) {
            if (mapAddLrpDev((int)d->id, t) != 0) {
                logMsg("rpqTdevOnline: Could not map rpqDev %d\n", (int)d->id);
                // The mutex has to be given back before release, which deletes it.
                semGive(d->mutex);
                release(d);
                return -1;
            }
            d->lun = (UINT32)mapFindLrpLunById((int)d->id);
            RpqSemGuard tlock(rpqPerTabMutex);
            // New disks are added at the tail, so the list keeps the order in which they came
            // online.
            RpqDevice** tail = &rpqCtrl;
            RpqDevice* prev = nullptr;
            while (*tail != nullptr) prev = *tail, tail = &(*tail)->next;
            d->prev = prev;
            d->next = nullptr;
            *tail = d;
        }
        d->flags |= RPQ_D_ONLINE;
    }
    rpqMonTaskSpawn(d);
    // The semaphore is read while the mutex is held but given after the mutex is free, so a task
    // it wakes does not run into a lock still held here.
    SEM_ID mon = d->monSem;
    semGive(d->mutex);
    if (mon != nullptr) semGive(mon);
    return 0;
}

// Turns a record into a running disk. With create 1, a disk that does not come online is released
// again. With another value it stays loaded but unlisted, reachable through rec->pInfo, so that it
// can be restored later.
int rpqPerTabEntryLoad(RpqDevRecord* rec, int create) {
    TDEV* t = rpqTdevCreate(rec->id, rec->flags);
    if (t == nullptr) {
        logMsg("RPQ: Cannot create tdev\n");
        return -1;
    }
    RpqDevice* d = rpqDevOf(t);
    {
        RpqSemGuard tlock(rpqPerTabMutex);
        d->rec = rec;
        rec->pInfo = d;
    }
    int added = 0, ok = 0;
    // Stops after memberCount valid slots, which need not be adjacent. With a count of 2 and valid
    // slots 0 and 2, slot 1 is skipped and slot 2 is the last one tried. Refused members count as
    // tried too.
    for (int s = 0; s < RPQ_MAX_MBRS && added < (int)rec->memberCount; s++) {
        if (!(rec->members[s].flags & RPQ_M_VALID)) continue;
        added++;
        if (rpqTdevMbrAdd(d, &rec->members[s], s, create) == 0) ok++;
    }
    if (ok == 0) {
        if (create == 1) release(d);
        return -1;
    }
    // No release here: rpqTdevOnline has already done it when it fails.
    if (rpqTdevOnline(d) != 0) return -1;
    if (d->flags & RPQ_D_ONLINE) {
        UINT32 w[3] = {d->id, 0, d->lun};  // as events 48 and 49: the LUN in word 2
        rpqEvent(create == 1 ? RPQ_EV_CREATED : RPQ_EV_LOADED, 3, w);
        return 0;
    }
    if (create == 1) release(d);
    return -1;
}

// Binds a returning member to its device again after the type, size and ownership tests used at
// admission. It sets the nexus alone; the flags and lists are left as they were, so success does
// not bring the member online.
int rpqTdevMbrRestore(RpqDevice* d, RpqMember* m) {
    if (!(m->flags & RPQ_M_VALID)) {
        logMsg("rpqTdevMbrRestore: Dev %d, Mbr %d Not Initialized\n", (int)d->id, (int)m->slot + 1);
        return -1;
    }
    TDEV* mt = memberTdev(m->lun);
    if (mt == nullptr) return -1;
    ITL* itl = memberItl(mt);
    if (itl == nullptr) return -1;
    if (lunBound(m->lun, m)) {
        logMsg("rpqTdevMbrRestore: Dev %d, Mbr %d: LUN %d is a member of other RPQ device\n", (int)d->id,
               (int)m->slot + 1, (int)m->lun);
        return -1;
    }
    TDEV* vt = d->tdev;
    if (mt->inquiry[0] == 0 && memberBlocks(mt) >= vt->blocks && mt->blockSize == vt->blockSize) {
        RpqSemGuard mlock(m->mutex);
        m->itl = itl;
        return 0;
    }
    rpqTrace(1, "rpqTdevMbrRestore: Dev %d, Mbr %d Failed: Type = %02x, Blocks %u, BS %d \n", (int)d->id,
          (int)m->slot + 1, mt->inquiry[0], (int)memberBlocks(mt), (int)mt->blockSize);
    return -1;
}

// Tells whether a LUN may become a member, printing the reason when it may not. Returns 1 or 0.
int rpqMemberValid(int lun) {
    TDEV* t = lun >= 0 ? memberTdev((UINT32)lun) : nullptr;
    if (t == nullptr) {
        printf("rpqMemberValid: Device LUN %d NOT Available\n", lun);
        return 0;
    }
    if (t->inquiry[0] != 0) {
        printf("rpqMemberValid: LUN %d, Invalid device type %d\n", lun, t->inquiry[0]);
        return 0;
    }
    // Held over both the list walk and the table search, since lunStored expects its caller to own
    // this mutex.
    RpqSemGuard tlock(rpqPerTabMutex);
    for (RpqDevice* d = rpqCtrl; d != nullptr; d = d->next) {
        // A mirror cannot be a member of a mirror. Number and TDEV must both match, so a stale LUN
        // number alone does not refuse a disk.
        if ((int)d->lun == lun && d->tdev == t) {
            printf("rpqMemberValid: lun %d is a RPQ device, invalid operation\n", lun);
            return 0;
        }
        for (int s = 0; s < RPQ_MAX_MBRS; s++)
            if ((d->members[s].flags & RPQ_M_VALID) && (int)d->members[s].lun == lun) {
                printf("rpqMemberValid: lun %d is a member of other RPQ device, invalid operation\n", lun);
                return 0;
            }
    }
    // Also the members of disks that are not running (loaded offline, not
    // yet restored): their records keep the disk.
    if (lunStored((UINT32)lun, nullptr)) {
        printf("rpqMemberValid: lun %d is a member of other RPQ device, invalid operation\n", lun);
        return 0;
    }
    // Catches a virtual disk that the list walk did not find, by its control type and its command
    // handler.
    if (t->CtrlType == TDEV_CTRL_INTERNAL && t->ops.parse == vDiskParse) {
        printf("rpqMemberValid: lun %d is a RPQ device, invalid operation\n", lun);
        return 0;
    }
    return 1;
}

// Releases the disk, so the caller's pointer is dead after a return of 0. The stored record itself
// is left in the table.
int rpqDeleteTarget(RpqDevice* d) {
    if (d == nullptr) return -1;
    release(d);
    return 0;
}

}  // extern "C"
