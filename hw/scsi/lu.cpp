// The logical-unit core: targets and their LUNs, the task set with its
// queue rules, auto contingent allegiance, unit attentions, SCSI-2
// reservations, task management and resets, fault injection and the
// command trace. The unit kinds (lu_disk, lu_tape, ...) run the commands;
// the commands every kind shares are in lu_common.cpp.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "hw/scsi/lu_common.h"
#include "hw/scsi/lu_priv.h"

struct HwLuTarget {
    char bus[HW_LU_NAME_LEN];
    int id;
    // Indexed by LUN number. A slot without a unit is null, so walks over this array test each
    // entry before using it.
    struct HwLu* lun[HW_LU_MAX_LUNS];
};

namespace {

// Several kinds share one type. A value outside the enumeration gives null, which hwLuCreate turns
// into EINVAL before it builds anything.
const LuType* typeOf(HwLuKind k) {
    switch (k) {
    case HW_LU_DISK:
    case HW_LU_OPTICAL:
    case HW_LU_WORM: return &luDiskType;
    case HW_LU_CDROM: return &luCdType;
    case HW_LU_TAPE: return &luTapeType;
    case HW_LU_CHANGER: return &luChangerType;
    case HW_LU_PROCESSOR:
    case HW_LU_ARRAY: return &luProcessorType;
    }
    return nullptr;
}

// Guards the list. Where a unit's lock is needed as well, this one is taken first, as in delayLoop
// and hwLuDestroyAll.
std::mutex targetsMu;
// The board's targets live as long as the process, as a board's devices
// do: the list is never destroyed, so nothing it holds is lost at exit.
std::vector<HwLuTarget*>& targets = *new std::vector<HwLuTarget*>;

// ---- the delay thread of slow answers

struct Delayed {
    HwLu* lu;
    HwLuTask* t;
    // With the pointer, names one submission: a task structure can be submitted again at the same
    // address, but hwLuSubmit gives it a new serial each time.
    UINT32 serial;
    std::chrono::steady_clock::time_point when;
};
// Never destroyed: the delay thread may still wait on them at exit.
struct DelayQueue {
    // Taken while a unit's lock is held (start calls delayAdd, abortOne calls delayDrop), so no
    // unit lock may be taken while holding this one.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Delayed> list;
    bool thread = false;
};
DelayQueue& dq() {
    static DelayQueue* q = new DelayQueue;
    return *q;
}

// Called with no unit lock held, since a ready callback may go straight on to hwLuDataIn or
// hwLuFinish, which take it. The link is read and cleared before the callback because the port may
// reuse the task from then on.
void notifyAll(HwLuTask* list) {
    while (list) {
        HwLuTask* n = list->notifyNext;
        list->notifyNext = nullptr;
        list->ops->ready(list);
        list = n;
    }
}

void delayLoop() {
    DelayQueue& q = dq();
    std::unique_lock<std::mutex> g(q.mu);
    for (;;) {
        if (q.list.empty()) {
            q.cv.wait(g);
            continue;
        }
        auto first = std::min_element(q.list.begin(), q.list.end(),
                                      [](const Delayed& a, const Delayed& b) { return a.when < b.when; });
        // Every wait lets go of the lock, so the list may have changed by the time it returns. The
        // loop therefore picks the earliest entry afresh rather than trusting the one it waited
        // for.
        if (std::chrono::steady_clock::now() < first->when) {
            q.cv.wait_until(g, first->when);
            continue;
        }
        // Copied out because the erase ends the element's life, and the entry is still needed
        // after the queue's lock is gone.
        Delayed d = *first;
        q.list.erase(first);
        // The queue's lock goes before the others are taken: delayAdd comes here with a unit's
        // lock held, and the opposite order would deadlock.
        g.unlock();
        HwLuTask* notify = nullptr;
        {
            // The unit may have gone (hwLuDestroyAll) since: it is looked
            // for under the targets' lock, which its removal holds.
            std::lock_guard<std::mutex> tg(targetsMu);
            bool live = false;
            for (auto* t : targets)
                for (auto* l : t->lun) live |= l == d.lu;
            if (!live) {
                g.lock();
                continue;
            }
            std::lock_guard<std::mutex> lg(d.lu->mu);
            // d.t is only compared until it is found in the set, since the task may have ended
            // after the entry was taken off the queue. Serial and state together rule out a later
            // submission at the same address.
            for (HwLuTask* t = d.lu->set; t; t = t->next)
                if (t == d.t && t->serial == d.serial && t->state == LU_TS_SLOW) {
                    t->state = LU_TS_RUNNING;
                    // start kept the phase the command really reached in later. Putting it back
                    // lets the port go on with the data or the status.
                    t->phase = (HwLuPhase)t->later;
                    notify = t;
                }
        }
        notifyAll(notify);
        g.lock();
    }
}

void delayAdd(HwLu* lu, HwLuTask* t, int ms) {
    DelayQueue& q = dq();
    std::lock_guard<std::mutex> g(q.mu);
    if (!q.thread) {
        std::thread(delayLoop).detach();
        q.thread = true;
    }
    // The wake-up makes the thread work out its deadline again. If it sleeps for an answer due in
    // 500 ms and one due in 20 ms is added, it must now wait for the newer one.
    q.list.push_back({lu, t, t->serial, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
    q.cv.notify_one();
}

// Reaches only entries still on the list. One that delayLoop has already copied out is stopped by
// the search of the unit's set there.
void delayDrop(HwLuTask* t) {
    DelayQueue& q = dq();
    std::lock_guard<std::mutex> g(q.mu);
    q.list.erase(std::remove_if(q.list.begin(), q.list.end(), [t](const Delayed& d) { return d.t == t; }),
                 q.list.end());
}

// ---- the trace

void traceAdd(HwLu* lu, HwLuTask* t) {
    // A ring with its oldest entry at traceHead. When full, this slot is the oldest one and the
    // head moves past it: with 4 slots, head 1 and count 4, (1 + 4) % 4 gives slot 1, and the head
    // becomes 2.
    int ix = (lu->traceHead + lu->traceCount) % LU_TRACE;
    if (lu->traceCount == LU_TRACE)
        lu->traceHead = (lu->traceHead + 1) % LU_TRACE;
    else
        lu->traceCount++;
    HwLuTraceEntry& e = lu->trace[ix];
    memset(&e, 0, sizeof e);
    e.initiator = t->initiator;
    e.tag = t->tag;
    e.attr = t->attr;
    e.cdbLen = t->cdbLen < HW_LU_MAX_CDB ? t->cdbLen : HW_LU_MAX_CDB;
    memcpy(e.cdb, t->cdb, (size_t)e.cdbLen);
    e.status = -2;  // not answered yet
    t->traceIx = ix;
}

// A status of -1 marks a task that ended without one, as abortOne records it. The slot may have
// gone to a newer command since, so tag and initiator are compared before anything is written.
void traceStatus(HwLu* lu, HwLuTask* t, int status) {
    if (t->traceIx < 0) return;
    HwLuTraceEntry& e = lu->trace[t->traceIx];
    if (e.tag != t->tag || e.initiator != t->initiator) return;  // overwritten
    e.status = status;
    if (status == HW_LU_CHECK_CONDITION && t->senseLen) {
        // Fixed-format sense: the key is the low four bits of byte 2, and the additional code and
        // its qualifier are bytes 12 and 13.
        e.key = t->sense[2] & 0xF;
        e.asc = t->sense[12];
        e.ascq = t->sense[13];
    }
}


// Clears t->next, so a walk that removes tasks must read the next pointer first. A task that is
// not in the set leaves setCount as it is.
void setRemove(HwLu* lu, HwLuTask* t) {
    for (HwLuTask** p = &lu->set; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            lu->setCount--;
            break;
        }
    t->next = nullptr;
}

// With the unit's lock held: a large buffer becomes the unit's spare when
// it is the larger one.
void freeBuf(HwLuTask* t) {
    // The task's own small buffer is not from the heap and is only let go of. For the others, a
    // spare of 64 KB gives way to a buffer of 256 KB, while a buffer no larger than the spare is
    // freed.
    HwLu* lu = t->lu;
    if (t->buf && t->buf != t->small) {
        if (lu && t->bufCap > lu->spareSize) {
            free(lu->spare);
            lu->spare = t->buf;
            lu->spareSize = t->bufCap;
        } else {
            free(t->buf);
        }
    }
    t->buf = nullptr;
    t->bufSize = 0;
    t->bufCap = 0;
}

// A task leaves the set without status; it goes on the notify list.
void abortOne(HwLu* lu, HwLuTask* t, HwLuTask** notify) {
    // Needs the unit's lock. The port is not called here: the caller hands the notify list to
    // notifyAll after letting the lock go. Since the task has left the set, a later hwLuFinish
    // finds nothing to remove.
    setRemove(lu, t);
    if (t->state == LU_TS_SLOW) delayDrop(t);
    traceStatus(lu, t, -1);
    freeBuf(t);
    t->phase = HW_LU_ABORTED;
    t->left = 0;
    t->notifyNext = *notify;
    *notify = t;
}

// After the status of a task is set: the sense goes to the initiator for a
// later REQUEST SENSE, and a CHECK CONDITION of a NACA command opens ACA.
void statusSet(HwLu* lu, HwLuTask* t) {
    traceStatus(lu, t, t->status);
    if (t->status != HW_LU_CHECK_CONDITION) return;
    LuInitiator* in = luInitiator(lu, t->initiator);
    memcpy(in->sense, t->sense, sizeof in->sense);
    in->hasSense = 1;
    if ((luControl(t) & 0x04) && lu->id.normaca) {
        // From here dispatch starts only ACA tasks and hwLuSubmit refuses the others, until
        // hwLuClearAca from this same initiator, a reset, or that initiator's departure ends the
        // condition.
        lu->aca = 1;
        lu->acaInitiator = t->initiator;
    }
}

// The phase after a command ran, the slow answer injected, and the status
// handling.
void ran(HwLu* lu, HwLuTask* t) {
    // Does nothing while data is still to move. moveData calls it again once the data phase has
    // ended.
    if (t->phase == HW_LU_STATUS) statusSet(lu, t);
}

// A count of 0 sets no limit, and a negative opcode fits every command. seen counts only commands
// that pass the tests before it, so nth = 3 with opcode 0x28 lets two such commands by and fires
// on the third. The fourth makes seen 4, so the slot does not fire again.
bool faultMatches(LuFaultSlot& s, const HwLuTask* t) {
    if (s.f.kind == HW_LU_FAULT_MEDIUM) return false;
    if (s.f.count && s.fired >= s.f.count) return false;
    if (s.f.opcode >= 0 && s.f.opcode != t->cdb[0]) return false;
    s.seen++;
    if (s.f.nth && s.seen != s.f.nth) return false;
    s.fired++;
    return true;
}

void resetUnit(HwLu* lu, int asc, int ascq, int powerOn, HwLuTask** notify, HwLuTask* keep);

// Runs a task that may start: injected faults, unit attention, reservation
// conflict, then the command itself.
void start(HwLu* lu, HwLuTask* t) {
    t->state = LU_TS_RUNNING;
    int delay = 0;
    // The slots are tried in the order they were set. A check, a status or a hang ends the search
    // and the command never runs; slow, drop and reset let later slots and the command itself
    // follow.
    for (int i = 0; i < lu->faultCount; i++) {
        LuFaultSlot& s = lu->faults[i];
        if (!faultMatches(s, t)) continue;
        switch (s.f.kind) {
        case HW_LU_FAULT_CHECK:
            luCheck(t, s.f.key, s.f.asc, s.f.ascq);
            ran(lu, t);
            return;
        case HW_LU_FAULT_STATUS:
            luStatus(t, s.f.status);
            ran(lu, t);
            return;
        case HW_LU_FAULT_HANG:
            // A hung task stays in the set, so it counts towards the queue depth and dispatch
            // still sees it as an older task, until it is aborted or finished.
            t->state = LU_TS_HANG;
            t->phase = HW_LU_WAITING;
            return;
        case HW_LU_FAULT_SLOW: delay = s.f.delayMs; break;
        case HW_LU_FAULT_DROP: t->dropStatus = 1; break;
        case HW_LU_FAULT_DROP_RESET: t->dropStatus = 2; break;
        case HW_LU_FAULT_RESET:
            // The other tasks end; their ports hear of it once the lock
            // is let go.
            resetUnit(lu, 0x29, 0x02, 0, &lu->pending, t);
            break;
        default: break;
        }
    }
    luCommand(lu, t);
    ran(lu, t);
    // The command has already run and its sense is already stored; only the answer is held back.
    // The port sees WAITING until delayLoop restores the phase kept here.
    if (delay > 0 && t->phase != HW_LU_ABORTED) {
        t->later = t->phase;
        t->phase = HW_LU_WAITING;
        t->state = LU_TS_SLOW;
        delayAdd(lu, t, delay);
    }
}

// Starts every task the queue rules let start. Tasks other than `self`
// that start go on the notify list.
void dispatch(HwLu* lu, HwLuTask* self, HwLuTask** notify) {
    // Starts at most one task per pass. Tasks stay in the set until hwLuFinish or an abort, so a
    // finished command whose status is not yet collected still holds others back. With simple A
    // running, ordered B and simple C queued, B waits for A to leave, and C then waits for B to
    // leave.
    for (;;) {
        bool older = false, barrier = false;
        HwLuTask* go = nullptr;
        for (HwLuTask* t = lu->set; t && !go; t = t->next) {
            if (t->state == LU_TS_QUEUED) {
                bool may;
                if (lu->aca)
                    may = t->attr == HW_LU_ACA;
                else if (t->attr == HW_LU_HEAD_OF_QUEUE)
                    may = true;
                else if (t->attr == HW_LU_ORDERED)
                    may = !older;
                else
                    may = !barrier;
                if (may) go = t;
            }
            if (t->attr == HW_LU_ORDERED) barrier = true;
            older = true;
        }
        if (!go) break;
        // A task that starts may end others (an injected reset): the
        // walk starts again from the front.
        start(lu, go);
        // The submitter of self reads the phase when hwLuSubmit returns, so it needs no call. A
        // task left WAITING has nothing to tell yet; delayLoop reports the slow ones when they are
        // due.
        if (go != self && go->phase != HW_LU_WAITING) {
            go->notifyNext = *notify;
            *notify = go;
        }
    }
    // Tasks ended while a command ran.
    while (lu->pending) {
        HwLuTask* t = lu->pending;
        lu->pending = t->notifyNext;
        t->notifyNext = *notify;
        *notify = t;
    }
}

// Ends every task but keep, which is the command that set off an injected reset and still has to
// run. The unit's lock must be held, and the caller notifies the aborted tasks afterwards.
void resetUnit(HwLu* lu, int asc, int ascq, int powerOn, HwLuTask** notify, HwLuTask* keep) {
    for (HwLuTask* t = lu->set; t;) {
        HwLuTask* n = t->next;
        if (t != keep) abortOne(lu, t, notify);
        t = n;
    }
    lu->aca = 0;
    lu->reserved = 0;
    lu->prevent = 0;
    for (int i = 0; i < lu->pageCount; i++) {
        LuPage& p = lu->pages[i];
        // Current mode parameters fall back to the saved ones, so changes that were never saved
        // are lost.
        memcpy(p.cur, p.sav, sizeof p.cur);
    }
    if (lu->type->reset) lu->type->reset(lu, powerOn);
    for (auto& in : lu->init) {
        in.hasSense = 0;
        // Only a power-on forgets attentions and deferred errors still waiting; other resets add
        // to them. This comes before luUaAll, which would otherwise have its new attention wiped.
        if (powerOn) {
            in.uaCount = 0;
            in.hasDeferred = 0;
        }
    }
    luUaAll(lu, HW_LU_ALL, asc, ascq);
    if (powerOn) {
        lu->powerOnUa = 1;
        lu->id.ansi = lu->ansiPowerOn;
    }
}

// ---- the answers of a LUN without a unit

void absentAnswer(HwLuTarget* tg, HwLuTask* t) {
    // Fills the task without any lock: it belongs to no unit and enters no set, so nothing else
    // can reach it.
    UINT8* c = t->cdb;
    t->senseLen = 0;
    t->buf = t->small;
    switch (c[0]) {
    case 0x12: {  // INQUIRY
        HwLu* any = nullptr;
        for (auto* l : tg->lun)
            if (l && !any) any = l;
        UINT8 d[36] = {};
        d[0] = 0x7F;  // qualifier 3, no device type
        // The version and names are borrowed from the lowest-numbered unit of the target.
        d[2] = any ? (UINT8)any->id.ansi : 2;
        d[3] = 2;
        // Counts the bytes after this one: 36 - 5 = 31.
        d[4] = 31;
        if (any) {
            luPadCopy(d + 8, any->id.vendor, 8);
            luPadCopy(d + 16, any->id.product, 16);
            luPadCopy(d + 32, any->id.revision, 4);
        }
        if (c[1] & 0x01) {
            luIllegal(t, 0x25, 0x00);
            return;
        }
        // The allocation length is big-endian in bytes 3 and 4: 0x00 0x24 asks for 36 bytes.
        luDataIn(t, d, sizeof d, ((UINT32)c[3] << 8) | c[4]);
        return;
    }
    case 0x03: {  // REQUEST SENSE
        UINT8 s[HW_LU_SENSE_LEN] = {};
        s[0] = 0x70;
        s[2] = HW_LU_ILLEGAL_REQUEST;
        // Ten more bytes follow the first eight, 18 in all, which takes in the code at byte 12.
        s[7] = 10;
        s[12] = 0x25;
        luDataIn(t, s, sizeof s, c[4]);
        return;
    }
    case 0xA0: luReportLuns(tg, t); return;
    }
    luIllegal(t, 0x25, 0x00);
}

}  // namespace

// ---- the target's list of LUNs, for REPORT LUNS

int luTargetLuns(const HwLuTarget* tg, int* luns, int max) {
    // Fills luns in ascending order and stops at max, so the result is the number written, not
    // necessarily the number of units.
    int n = 0;
    for (int l = 0; l < HW_LU_MAX_LUNS && n < max; l++)
        if (tg->lun[l]) luns[n++] = l;
    return n;
}

// ---- targets and units

HwLu* hwLuCreate(const char* bus, int id, int lun, const HwLuConfig* cfg, const char* stateDir) {
    // A name of HW_LU_NAME_LEN characters or more is refused, so the copy into the target keeps
    // its terminator and later strcmp lookups match the whole name.
    if (!bus || !*bus || strlen(bus) >= HW_LU_NAME_LEN || id < 0 || lun < 0 || lun >= HW_LU_MAX_LUNS || !cfg ||
        !typeOf(cfg->kind)) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(targetsMu);
    HwLuTarget* tg = nullptr;
    for (auto* t : targets)
        if (!strcmp(t->bus, bus) && t->id == id) tg = t;
    if (tg && tg->lun[lun]) {
        errno = EEXIST;
        return nullptr;
    }
    HwLu* lu = new HwLu();
    lu->kind = cfg->kind;
    lu->type = typeOf(cfg->kind);
    lu->id = cfg->id;
    if (lu->id.queueDepth <= 0) lu->id.queueDepth = 32;
    lu->ansiPowerOn = lu->id.ansi;
    lu->lun = lun;
    snprintf(lu->stateDir, sizeof lu->stateDir, "%s", stateDir ? stateDir : "");
    lu->powerOnUa = 1;
    luCommonInit(lu);
    if (lu->type->init && lu->type->init(lu, cfg, stateDir) != 0) {
        // Saved because free and delete may change errno. The unit is not linked to a target yet,
        // so there is nothing else to undo.
        int e = errno;
        free(lu->rwBuffer);
        delete lu;
        errno = e;
        return nullptr;
    }
    for (int i = 0; i < cfg->extraPageCount && i < 16; i++) {
        UINT8 p[16] = {}, m[16];
        memset(m, 0xFF, sizeof m);
        p[0] = cfg->extraPages[i] & 0x3F;
        // Runs after the common and the kind's own setup, so an extra page never replaces one
        // already there. At most 16 are taken, and only the low six bits of each code count.
        if (!luPage(lu, p[0])) luAddPage(lu, p, m, 16);
    }
    bool fresh = !tg;
    if (fresh) {
        tg = new HwLuTarget();
        snprintf(tg->bus, sizeof tg->bus, "%s", bus);
        tg->id = id;
    }
    lu->target = tg;
    tg->lun[lun] = lu;
    if (fresh) {
        // Keeps the list sorted by bus name and then by ID, which gives hwLuTargetAt its order.
        // With IDs 0 and 3 on a bus, a new ID 1 goes in before 3.
        auto at = std::find_if(targets.begin(), targets.end(), [&](HwLuTarget* t) {
            int c = strcmp(t->bus, bus);
            return c > 0 || (c == 0 && t->id > id);
        });
        targets.insert(at, tg);
    }
    return lu;
}

HwLuTarget* hwLuTargetFind(const char* bus, int id) {
    std::lock_guard<std::mutex> g(targetsMu);
    for (auto* t : targets)
        if (!strcmp(t->bus, bus) && t->id == id) return t;
    return nullptr;
}

HwLuTarget* hwLuTargetAt(const char* bus, int index) {
    std::lock_guard<std::mutex> g(targetsMu);
    // index counts down only on targets of this bus, because the name is tested first. A negative
    // index never reaches 0 and so finds nothing.
    for (auto* t : targets)
        if (!strcmp(t->bus, bus) && index-- == 0) return t;
    return nullptr;
}

int hwLuTargetId(const HwLuTarget* t) { return t->id; }

const HwLuIdentity* hwLuTargetIdentity(HwLuTarget* t) {
    for (int l = 0; t && l < HW_LU_MAX_LUNS; l++)
        if (t->lun[l]) return &t->lun[l]->id;
    return nullptr;
}

// Null for a null target, a LUN out of range or an empty slot; withLu relies on this to answer
// ENODEV.
HwLu* hwLuAt(HwLuTarget* t, int lun) { return t && lun >= 0 && lun < HW_LU_MAX_LUNS ? t->lun[lun] : nullptr; }

void hwLuDestroyAll(void) {
    std::lock_guard<std::mutex> g(targetsMu);
    for (auto* tg : targets) {
        for (auto*& lu : tg->lun) {
            if (!lu) continue;
            {
                // The lock is let go at the end of this block because the mutex is part of the
                // unit and must not be held when the unit is deleted.
                std::lock_guard<std::mutex> lg(lu->mu);
                for (HwLuTask* t = lu->set; t; t = t->next)
                    if (t->state == LU_TS_SLOW) delayDrop(t);
                if (lu->type->destroy) lu->type->destroy(lu);
                free(lu->rwBuffer);
                free(lu->spare);
            }
            delete lu;
            lu = nullptr;
        }
        delete tg;
    }
    targets.clear();
}

// ---- commands

void hwLuSubmit(HwLuTarget* tg, HwLuTask* t) {
    // The caller supplies the address, the attribute, the command bytes, ops and port; everything
    // set here is the running state. On return the phase tells what comes next: QUEUED or WAITING
    // means ops->ready will be called if the task moves on or is aborted, otherwise the port can
    // go on at once.
    t->next = t->notifyNext = nullptr;
    t->phase = HW_LU_STATUS;
    t->left = t->moved = t->residue = 0;
    t->dropStatus = 0;
    t->status = HW_LU_GOOD;
    t->senseLen = 0;
    t->stream = 0;
    t->buf = nullptr;
    t->bufSize = 0;
    t->bufCap = 0;
    t->traceIx = -1;
    t->state = LU_TS_RUNNING;
    memset(t->aux, 0, sizeof t->aux);
    HwLu* lu = t->lun >= 0 && t->lun < HW_LU_MAX_LUNS ? tg->lun[t->lun] : nullptr;
    t->lu = lu;
    if (!lu) {
        absentAnswer(tg, t);
        return;
    }
    HwLuTask* notify = nullptr;
    {
        std::lock_guard<std::mutex> g(lu->mu);
        t->serial = ++lu->serials;
        traceAdd(lu, t);
        // A length of 0 means none is known for the opcode, and then only an empty command is
        // refused.
        int need = luCdbLength(t->cdb[0]);
        if (t->cdbLen <= 0 || (need && t->cdbLen < need)) {
            luIllegal(t, 0x20, 0x00);
            ran(lu, t);
            return;
        }
        // Overlapped commands: a tag already in use by this initiator, or a
        // second untagged command: every task of the initiator ends.
        for (HwLuTask* o = lu->set; o; o = o->next) {
            if (o->initiator != t->initiator) continue;
            // Tagged commands clash on an equal tag and untagged ones with each other; a tagged
            // and an untagged command do not clash.
            bool overlap = t->attr == HW_LU_UNTAGGED ? o->attr == HW_LU_UNTAGGED
                                                     : o->attr != HW_LU_UNTAGGED && o->tag == t->tag;
            if (!overlap) continue;
            for (HwLuTask* a = lu->set; a;) {
                HwLuTask* n = a->next;
                if (a->initiator == t->initiator) abortOne(lu, a, &notify);
                a = n;
            }
            // For a tagged clash the qualifier carries the low byte of the tag: 0x1234 gives 0x34.
            // The break after this is needed because o itself has just left the set.
            if (t->attr == HW_LU_UNTAGGED)
                luCheck(t, HW_LU_ABORTED_COMMAND, 0x4E, 0x00);
            else
                luCheck(t, HW_LU_ABORTED_COMMAND, 0x4D, t->tag & 0xFF);
            ran(lu, t);
            break;
        }
        // The status was preset to GOOD, so anything else here means the overlap check has already
        // answered. Refused commands never enter the set.
        if (t->phase == HW_LU_STATUS && t->status != HW_LU_GOOD) {
            // answered above
        } else if (t->attr == HW_LU_ACA && !(lu->aca && lu->acaInitiator == t->initiator)) {
            if (lu->aca)
                luStatus(t, HW_LU_ACA_ACTIVE);
            else
                luIllegal(t, 0x49, 0x00);  // INVALID MESSAGE ERROR
            ran(lu, t);
        } else if (lu->aca && t->attr != HW_LU_ACA) {
            luStatus(t, HW_LU_ACA_ACTIVE);
            ran(lu, t);
        } else if (lu->setCount >= lu->id.queueDepth) {
            luStatus(t, HW_LU_TASK_SET_FULL);
            ran(lu, t);
        } else {
            t->state = LU_TS_QUEUED;
            t->phase = HW_LU_QUEUED;
            // These go in at the front, so of two waiting head-of-queue tasks the later one starts
            // first.
            if (t->attr == HW_LU_HEAD_OF_QUEUE || t->attr == HW_LU_ACA) {
                t->next = lu->set;
                lu->set = t;
            } else {
                HwLuTask** p = &lu->set;
                while (*p) p = &(*p)->next;
                *p = t;
            }
            lu->setCount++;
            dispatch(lu, t, &notify);
        }
    }
    notifyAll(notify);
}

namespace {

// Moves n bytes of the current data phase with the unit's lock held:
// streamed through the kind (io) or copied from or into t->buf (copy).
// The phase ends with its last byte; the command's end runs then (done).
template <typename Io, typename Copy, typename Done>
UINT32 moveData(HwLu* lu, HwLuTask* t, UINT32 n, Io io, Copy copy, Done done) {
    // Never moves more than is left, so a port may offer a larger buffer and must use the returned
    // count.
    n = std::min(n, t->left);
    if (t->stream) {
        // A failed transfer ends the phase at once: the rest is given up, done is not run, and the
        // caller gets 0.
        if (io(n) != 0) {
            t->left = 0;
            t->phase = HW_LU_STATUS;
            ran(lu, t);
            return 0;
        }
        t->pos += n;
    } else {
        // len - left is what has already gone: with 100 bytes in all and 40 left, the copy goes on
        // at offset 60.
        copy(t->buf + (t->len - t->left), n);
    }
    t->moved += n;
    t->left -= n;
    if (!t->left) {
        // Set before done, so a phase that the command's end sets itself stands, and ran then acts
        // on the final one.
        t->phase = HW_LU_STATUS;
        done();
        ran(lu, t);
    }
    return n;
}

}  // namespace

UINT32 hwLuDataIn(HwLuTask* t, void* dst, UINT32 n) {
    if (t->phase != HW_LU_DATA_IN) return 0;
    HwLu* lu = t->lu;
    if (!lu) {  // an absent LUN's answer
        n = std::min(n, t->left);
        memcpy(dst, t->buf + t->moved, n);
        t->moved += n;
        t->left -= n;
        if (!t->left) t->phase = HW_LU_STATUS;
        return n;
    }
    std::lock_guard<std::mutex> g(lu->mu);
    // Tested again because a reset or an abort on another thread may have ended the task while
    // this one waited for the lock.
    if (t->phase != HW_LU_DATA_IN) return 0;
    return moveData(
        lu, t, n, [&](UINT32 k) { return lu->type->read(lu, t, (UINT8*)dst, k); },
        [&](UINT8* b, UINT32 k) { memcpy(dst, b, k); },
        [&] {
            if (t->stream && lu->type->streamDone) lu->type->streamDone(lu, t);
        });
}

UINT32 hwLuDataOut(HwLuTask* t, const void* src, UINT32 n) {
    if (t->phase != HW_LU_DATA_OUT || !t->lu) return 0;
    HwLu* lu = t->lu;
    std::lock_guard<std::mutex> g(lu->mu);
    if (t->phase != HW_LU_DATA_OUT) return 0;
    // The whole of a collected phase in one piece: the kind may run the
    // command on the port's bytes instead of a copy of them.
    bool inPlace = n >= t->left && luDataOutInPlace(lu, t);
    return moveData(
        lu, t, n, [&](UINT32 k) { return lu->type->write(lu, t, (const UINT8*)src, k); },
        [&](UINT8* b, UINT32 k) {
            if (!inPlace) memcpy(b, src, k);
        },
        [&] {
            if (inPlace)
                lu->type->dataOutFrom(lu, t, (const UINT8*)src);
            else if (!t->stream)
                luDataOutDone(lu, t);
            else if (lu->type->streamDone)
                lu->type->streamDone(lu, t);
        });
}

void hwLuFinish(HwLuTask* t) {
    // An expected length of 0 means none was given. With 512 expected and 36 moved the residue is
    // 476; moving more than expected gives 0 rather than an unsigned wrap.
    if (t->expected) t->residue = t->expected > t->moved ? t->expected - t->moved : 0;
    HwLu* lu = t->lu;
    if (!lu) return;
    HwLuTask* notify = nullptr;
    {
        std::lock_guard<std::mutex> g(lu->mu);
        bool inSet = false;
        for (HwLuTask* o = lu->set; o; o = o->next) inSet |= o == t;
        // An aborted or refused task is not in the set, and then no other task gained room by its
        // end. Otherwise its leaving may let queued ones start, and with self null each of them is
        // notified unless it is left WAITING.
        if (inSet) {
            setRemove(lu, t);
            dispatch(lu, nullptr, &notify);
        }
        freeBuf(t);
    }
    notifyAll(notify);
}

// ---- task management

namespace {

// Runs fn on the unit at lun with its lock held, then tells the aborted
// tasks.
template <typename F>
int withLu(HwLuTarget* tg, int lun, F fn) {
    // fn gets the unit and the notify list and returns 0 or -1 with errno set. Success is followed
    // by dispatch, since an abort or a cleared ACA may have unblocked queued tasks.
    HwLu* lu = hwLuAt(tg, lun);
    if (!lu) {
        errno = ENODEV;
        return -1;
    }
    HwLuTask* notify = nullptr;
    int rc;
    {
        std::lock_guard<std::mutex> g(lu->mu);
        rc = fn(lu, &notify);
        if (rc == 0) dispatch(lu, nullptr, &notify);
    }
    notifyAll(notify);
    return rc;
}

}  // namespace

int hwLuAbortTask(HwLuTarget* tg, int lun, UINT64 initiator, UINT32 tag) {
    return withLu(tg, lun, [&](HwLu* lu, HwLuTask** notify) {
        for (HwLuTask* t = lu->set; t; t = t->next)
            if (t->initiator == initiator && (t->attr == HW_LU_UNTAGGED || t->tag == tag)) {
                abortOne(lu, t, notify);
                return 0;
            }
        errno = ENOENT;
        return -1;
    });
}

int hwLuAbortTaskSet(HwLuTarget* tg, int lun, UINT64 initiator) {
    return withLu(tg, lun, [&](HwLu* lu, HwLuTask** notify) {
        for (HwLuTask* t = lu->set; t;) {
            HwLuTask* n = t->next;
            if (t->initiator == initiator) abortOne(lu, t, notify);
            t = n;
        }
        return 0;
    });
}

int hwLuClearTaskSet(HwLuTarget* tg, int lun, UINT64 initiator) {
    return withLu(tg, lun, [&](HwLu* lu, HwLuTask** notify) {
        bool others = false;
        for (HwLuTask* t = lu->set; t;) {
            HwLuTask* n = t->next;
            // Noted before the abort, so the attention is raised only if another initiator really
            // lost a task.
            others |= t->initiator != initiator;
            abortOne(lu, t, notify);
            t = n;
        }
        // Other initiators lose their commands: they hear of it.
        if (others) luUaAll(lu, initiator, 0x2F, 0x00);  // COMMANDS CLEARED BY ANOTHER INITIATOR
        return 0;
    });
}

int hwLuClearAca(HwLuTarget* tg, int lun, UINT64 initiator) {
    return withLu(tg, lun, [&](HwLu* lu, HwLuTask** notify) {
        // A call from any other initiator changes nothing, yet still returns 0.
        if (lu->aca && lu->acaInitiator == initiator) {
            lu->aca = 0;
            // ACA tasks still in the set go on as simple ones.
            for (HwLuTask* t = lu->set; t; t = t->next)
                if (t->attr == HW_LU_ACA) t->attr = HW_LU_SIMPLE;
        }
        (void)notify;
        return 0;
    });
}

int hwLuLunReset(HwLuTarget* tg, int lun, UINT64 initiator) {
    (void)initiator;
    return withLu(tg, lun, [&](HwLu* lu, HwLuTask** notify) {
        resetUnit(lu, 0x29, 0x03, 0, notify, nullptr);
        return 0;
    });
}

int hwLuTargetReset(HwLuTarget* tg, UINT64 initiator) {
    (void)initiator;
    if (!tg) {
        errno = ENODEV;
        return -1;
    }
    // Each unit is reset under its own lock, one after the other, so commands on a later LUN can
    // still run while an earlier one is being reset.
    for (int l = 0; l < HW_LU_MAX_LUNS; l++)
        if (tg->lun[l])
            withLu(tg, l, [&](HwLu* lu, HwLuTask** notify) {
                resetUnit(lu, 0x29, 0x03, 0, notify, nullptr);
                return 0;
            });
    return 0;
}

void hwLuBusReset(const char* bus) {
    std::vector<HwLuTarget*> on;
    {
        // The targets are collected first and the lock is let go, because withLu calls the ports'
        // ready functions, and one that looked up a target would otherwise deadlock.
        std::lock_guard<std::mutex> g(targetsMu);
        for (auto* t : targets)
            if (!strcmp(t->bus, bus)) on.push_back(t);
    }
    for (auto* tg : on)
        for (int l = 0; l < HW_LU_MAX_LUNS; l++)
            if (tg->lun[l])
                withLu(tg, l, [&](HwLu* lu, HwLuTask** notify) {
                    resetUnit(lu, 0x29, 0x02, 0, notify, nullptr);
                    return 0;
                });
}

void hwLuInitiatorGone(HwLuTarget* tg, UINT64 initiator) {
    for (int l = 0; l < HW_LU_MAX_LUNS; l++)
        if (tg->lun[l])
            withLu(tg, l, [&](HwLu* lu, HwLuTask** notify) {
                for (HwLuTask* t = lu->set; t;) {
                    HwLuTask* n = t->next;
                    if (t->initiator == initiator) abortOne(lu, t, notify);
                    t = n;
                }
                for (auto& in : lu->init)
                    if (in.used && in.id == initiator) in.hasSense = 0;
                // Only the initiator that caused the ACA may clear it, so with that initiator gone
                // the unit would refuse ordinary commands until a reset.
                if (lu->aca && lu->acaInitiator == initiator) lu->aca = 0;
                return 0;
            });
}

// ---- unit state

const HwLuIdentity* hwLuIdentity(const HwLu* lu) { return &lu->id; }
enum HwLuKind hwLuKind(const HwLu* lu) { return lu->kind; }

void hwLuUnitAttention(HwLu* lu, UINT64 initiator, int asc, int ascq) {
    std::lock_guard<std::mutex> g(lu->mu);
    if (initiator == HW_LU_ALL) {
        luUaAll(lu, HW_LU_ALL, asc, ascq);
        return;
    }
    LuInitiator* in = luInitiator(lu, initiator);
    // Code and qualifier share one word: 0x29 and 0x03 become 0x2903. When the initiator's list is
    // full, the new attention is dropped.
    if (in->uaCount < LU_MAX_UA) in->ua[in->uaCount++] = (UINT16)(asc << 8 | ascq);
}

void hwLuPowerOn(HwLu* lu) {
    HwLuTask* notify = nullptr;
    {
        std::lock_guard<std::mutex> g(lu->mu);
        // No dispatch is needed afterwards: keep is null, so the set is empty.
        resetUnit(lu, 0x29, 0x00, 1, &notify, nullptr);
    }
    notifyAll(notify);
}

int hwLuFaultSet(HwLu* lu, const HwLuFault* f) {
    std::lock_guard<std::mutex> g(lu->mu);
    if (lu->faultCount >= LU_MAX_FAULTS) {
        errno = ENOSPC;
        return -1;
    }
    LuFaultSlot& s = lu->faults[lu->faultCount++];
    s.f = *f;
    s.seen = s.fired = 0;
    return 0;
}

void hwLuFaultClear(HwLu* lu) {
    HwLuTask* notify = nullptr;
    {
        std::lock_guard<std::mutex> g(lu->mu);
        // Only the slots go. Tasks already hung or delayed stay as they are.
        lu->faultCount = 0;
    }
    notifyAll(notify);
}

int hwLuTraceCount(const HwLu* lu) {
    std::lock_guard<std::mutex> g(const_cast<HwLu*>(lu)->mu);
    return lu->traceCount;
}

int hwLuTraceGet(const HwLu* lu, int index, HwLuTraceEntry* e) {
    std::lock_guard<std::mutex> g(const_cast<HwLu*>(lu)->mu);
    // Index 0 is the oldest entry kept, counted from traceHead. Entries of commands not yet
    // answered are returned too, with status -2.
    if (index < 0 || index >= lu->traceCount) {
        errno = EINVAL;
        return -1;
    }
    *e = lu->trace[(lu->traceHead + index) % LU_TRACE];
    return 0;
}

void hwLuTraceClear(HwLu* lu) {
    std::lock_guard<std::mutex> g(lu->mu);
    lu->traceHead = lu->traceCount = 0;
}

int hwLuMediumLoad(HwLu* lu, const char* file) {
    std::lock_guard<std::mutex> g(lu->mu);
    if (!lu->type->load) {
        errno = ENOTSUP;
        return -1;
    }
    return lu->type->load(lu, file ? file : "");
}

int hwLuMediumUnload(HwLu* lu) {
    std::lock_guard<std::mutex> g(lu->mu);
    if (!lu->type->unload) {
        errno = ENOTSUP;
        return -1;
    }
    return lu->type->unload(lu);
}

int hwLuMediumPresent(const HwLu* lu) {
    std::lock_guard<std::mutex> g(const_cast<HwLu*>(lu)->mu);
    // A kind without a present function has no medium to take out and always counts as loaded.
    return lu->type->present ? lu->type->present(lu) : 1;
}

// ---- one command from a buffer

namespace {

struct RunWait {
    std::mutex mu;
    std::condition_variable cv;
    // Remembers a ready call that comes before hwLuRun starts to wait, which the condition
    // variable alone would lose.
    bool woke = false;
};

void runReady(HwLuTask* t) {
    RunWait* w = (RunWait*)t->port;
    // Held across the notify: the RunWait lives on the waiter's stack, and the waiter cannot leave
    // its wait before this lock is let go.
    std::lock_guard<std::mutex> g(w->mu);
    w->woke = true;
    w->cv.notify_all();
}

const HwLuPortOps runOps = {runReady};

}  // namespace

int hwLuRun(HwLuTarget* tg, int lun, UINT64 initiator, const UINT8* cdb, int cdbLen, void* data, UINT32 n,
            UINT8* sense, UINT32* moved) {
    HwLuTask t;
    memset(&t, 0, sizeof t);
    RunWait w;
    t.initiator = initiator;
    t.attr = HW_LU_SIMPLE;
    t.lun = lun;
    t.cdbLen = std::min(cdbLen, HW_LU_MAX_CDB);
    memcpy(t.cdb, cdb, (size_t)t.cdbLen);
    t.ops = &runOps;
    t.port = &w;
    // Shared by all callers, so that commands run at the same time for one initiator get different
    // tags and are not taken for overlapped ones.
    static std::atomic<UINT32> tags{1};
    t.tag = tags++;
    hwLuSubmit(tg, &t);
    UINT32 done = 0;
    UINT8 sink[512];
    for (;;) {
        // A wake-up only says that something changed; the loop reads the phase again to learn
        // what.
        if (t.phase == HW_LU_QUEUED || t.phase == HW_LU_WAITING) {
            std::unique_lock<std::mutex> g(w.mu);
            w.cv.wait(g, [&] { return w.woke; });
            w.woke = false;
            continue;
        }
        if (t.phase == HW_LU_DATA_IN) {
            // Data beyond the caller's buffer goes to the sink, because the status comes only
            // after the whole phase has moved. With n = 4 and a 36-byte answer, 4 bytes reach
            // data, 32 are thrown away, and moved is 4.
            UINT32 got = done < n ? hwLuDataIn(&t, (UINT8*)data + done, n - done)
                                  : hwLuDataIn(&t, sink, sizeof sink);
            if (done < n) done += got;
            continue;
        }
        if (t.phase == HW_LU_DATA_OUT) {
            if (done < n) {
                done += hwLuDataOut(&t, (const UINT8*)data + done, n - done);
            } else {
                // A command that wants more than the caller has is fed zeros up to its full
                // length; these are not counted in moved.
                memset(sink, 0, sizeof sink);
                hwLuDataOut(&t, sink, std::min<UINT32>(sizeof sink, t.left));
            }
            continue;
        }
        break;
    }
    // No hwLuFinish here: abortOne has already taken the task out of the set and freed its buffer.
    // The sense buffer is left untouched.
    if (t.phase == HW_LU_ABORTED) {
        if (moved) *moved = done;
        return HW_LU_TASK_ABORTED;
    }
    int status = t.status;
    if (sense) {
        // The caller's buffer must hold HW_LU_SENSE_LEN bytes. It is all zeros when the command
        // produced no sense.
        memset(sense, 0, HW_LU_SENSE_LEN);
        if (t.senseLen) memcpy(sense, t.sense, HW_LU_SENSE_LEN);
    }
    if (moved) *moved = done;
    hwLuFinish(&t);
    return status;
}
