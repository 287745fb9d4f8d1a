// Multipath groups: the group table with its free and pending lists, the
// path operations, the test task that freezes a group while its paths are
// tested, the quarantine of released groups, the path-change events and
// the listing.
#include "routing/tpath.h"

#include <initializer_list>
#include <stdio.h>
#include <string.h>

#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/mesgQLib.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"

// Ties the paths to one device into groups drawn from this fixed table and hands out the handle of
// a group's current path. tpathNewMultipath takes a group from freeList; when tpathRemovePath
// empties its path list, the group is dissolved and rests on pendingList before reuse.
// tpathTestPaths merely queues the group: freezeTask runs the tests and holds the group's
// semaphore meanwhile, so that tasks in tpathGetNextPath wait for the outcome. A group's path list
// changes only under the interrupt lock, while the callbacks in ops and the event posting run
// outside it.
controller controllers[TPATH_MAX_CONTROLLERS];

namespace {

// Both lists chain groups through link, the first member of controller, which is what makes the
// casts from NODE* valid. A group in use is in neither.
LIST freeList, pendingList;
MesgQ* testQueue = nullptr;
SEM_ID pendingSem = nullptr;
bool initialised = false;

path* pathOf(NODE* n) { return reinterpret_cast<path*>(n); }

// buf must hold TPATH_DESC_MAX bytes. It comes back empty when the group has no way to display a
// path.
void describe(controller* g, path* p, int junction, char* buf) {
    buf[0] = 0;
    if (g != nullptr && g->ops != nullptr && g->ops->displayPath != nullptr) g->ops->displayPath(p->handle, junction, buf);
    buf[TPATH_DESC_MAX - 1] = 0;
}

// The handle stays in the record, so tpathRemovePath can still describe a path that has already
// left.
void pathLeaves(path* p) {
    p->tag = TPATH_BAD_TAG;
    p->group = nullptr;
    p->multipath = 0;
}

// The k-th path of a group's list, with its handle, taken under the lock:
// a path removed elsewhere meanwhile is never walked through.
path* nthPath(controller* g, int k, void** handle) {
    UINT32 key = fastIntLock();
    NODE* n = lstFirst(&g->paths);
    while (n != nullptr && k-- > 0) n = lstNext(n);
    // Positions count from 0; past the end both results are null, which ends freezeTask's loop.
    path* p = n != nullptr ? pathOf(n) : nullptr;
    *handle = p != nullptr ? p->handle : nullptr;
    fastIntUnlock(key);
    return p;
}

int freezeTask() {
    for (;;) {
        controller* g = nullptr;
        if (mesgQReceive(testQueue, &g, sizeof g, WAIT_FOREVER) != 0 || g == nullptr) continue;
        // The semaphore is taken before the state changes: a task that sees TPATH_FROZEN then
        // really blocks on it, where the reverse order could let it slip through during the tests.
        semTake(g->semaphore, WAIT_FOREVER);
        g->state = TPATH_FROZEN;
        PathOps* ops = g->ops;
        // Paths may leave the group while one is tested (removal takes only
        // the interrupt lock): each step looks its path up again by position.
        void* handle = nullptr;
        path* p = nullptr;
        for (int k = 0; ops != nullptr && (p = nthPath(g, k, &handle)) != nullptr;) {
            if (ops->testPath == nullptr || ops->testPath(handle) == 0) {
                k++;
                continue;
            }
            if (p->group != g) continue;  // gone meanwhile: what is at k now is next
            // k stays as it is after a removal: with A, B, C listed and B failing at k = 1, C
            // moves to position 1 and is tested next. A non-null result means the group is
            // dissolved and names the handle of its last path, which is told as the survivor.
            void* junction = tpathRemovePath(p);
            if (ops->handlePathFailure != nullptr) ops->handlePathFailure(handle, 0);
            if (junction != nullptr) {
                if (ops->handlePathFailure != nullptr) ops->handlePathFailure(junction, 1);
                break;
            }
        }
        // A removal above may have released the group; TPATH_RELEASED must not be turned back into
        // TPATH_NORMAL.
        if (g->state == TPATH_FROZEN) g->state = TPATH_NORMAL;
        semGive(g->semaphore);
    }
}

// Returns quarantined groups to freeList. It wakes on a release or when its wait runs out, and
// scans the list the same way in both cases.
int pendingTask() {
    int wait = WAIT_FOREVER;
    for (;;) {
        semTake(pendingSem, wait);
        wait = 0x7FFFFFFF;
        UINT32 now = (UINT32)tickGet();
        for (NODE* n = lstFirst(&pendingList); n != nullptr; n = lstNext(n)) {
            controller* g = reinterpret_cast<controller*>(n);
            INT32 left = (INT32)(g->reuseTick - now);
            // Sleeps until shortly after the group falls due: 300 ticks left give a wait of 305.
            if (left < wait) wait = left + 5;
            if (now >= g->reuseTick) {
                UINT32 key = fastIntLock();
                lstDelete(&pendingList, n);
                lstAdd(&freeList, n);
                fastIntUnlock(key);
                // The walk cannot go on, as n now links into freeList. The group just moved had no
                // ticks left, so wait is 5 or less and the next scan soon takes up the rest.
                break;
            }
        }
        if (wait < 0) wait = 0;
    }
}

}  // namespace

extern "C" {

void tpathInitPath(path* p) {
    p->multipath = 0;
    p->group = nullptr;
}

int tpathIsMultipath(path* p) { return p->multipath == 1; }

int tpathInit(void) {
    if (initialised) return 0;
    lstInit(&freeList);
    lstInit(&pendingList);
    for (int i = 0; i < TPATH_MAX_CONTROLLERS; i++) {
        controller* g = &controllers[i];
        g->inUse = 0;
        if (g->semaphore == nullptr) g->semaphore = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
        lstAdd(&freeList, &g->link);
    }
    // The queue and the semaphore must exist before the tasks start, since the tasks block on them
    // at once.
    testQueue = mesgQCreate(TPATH_MAX_CONTROLLERS, 4, 0);
    if (testQueue == nullptr) return -1;
    pendingSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (pendingSem == nullptr) return -1;
    if (taskSpawn("tPathFreeze", 50, 0, 20000, PF_FUNC(freezeTask)) == -1) return -1;
    if (taskSpawn("tPathPending", 70, 0, 20000, PF_FUNC(pendingTask)) == -1) return -1;
    // Set last, so that a start that failed is tried again by the next call.
    initialised = true;
    return 0;
}

controller* allocController(void) {
    // The service's start spawns tasks and creates objects: it runs before
    // the lock is taken.
    if (!initialised && tpathInit() != 0) return nullptr;
    UINT32 key = fastIntLock();
    NODE* n = lstGet(&freeList);
    controller* g = reinterpret_cast<controller*>(n);
    if (g != nullptr) g->inUse = 1;
    fastIntUnlock(key);
    // Makes the semaphore available for the new life of the group; giving a binary semaphore that
    // is already full changes nothing.
    if (g != nullptr) semGive(g->semaphore);
    return g;
}

// Puts the group in quarantine instead of on freeList: a caller still holding the pointer finds
// TPATH_RELEASED there, not another device's group.
void freeController(controller* g) {
    UINT32 key = fastIntLock();
    g->tag = TPATH_BAD_TAG;
    g->state = TPATH_RELEASED;
    g->inUse = 0;
    // Five seconds in ticks, 300 at a clock rate of 60.
    g->reuseTick = (UINT32)tickGet() + 5u * (UINT32)sysClkRateGet();
    lstAdd(&pendingList, &g->link);
    fastIntUnlock(key);
    semGive(pendingSem);
}

// Fails with -1, leaving both path records untouched, when no group is free; groups in quarantine
// do not count as free.
int tpathNewMultipath(path* a, path* b, void* handleA, void* handleB, PathOps* ops) {
    controller* g = allocController();
    if (g == nullptr) return -1;
    UINT32 key = fastIntLock();
    lstInit(&g->paths);
    for (path* p : {a, b}) {
        p->tag = TPATH_PATH_TAG;
        p->multipath = 1;
        p->group = g;
    }
    a->handle = handleA;
    b->handle = handleB;
    // b becomes the junction and stays out of the list, so commands go to a alone until
    // tpathAddPath brings more paths. The tests of freezeTask do not cover the junction either.
    g->junction = b;
    g->second = a;
    g->current = a;
    lstAdd(&g->paths, &a->link);
    g->ops = ops;
    g->tag = TPATH_CTRL_TAG;
    g->state = TPATH_NORMAL;
    fastIntUnlock(key);
    return 0;
}

int tpathAddPath(path* p, path* existing, void* handle) {
    p->tag = TPATH_PATH_TAG;
    p->multipath = 1;
    p->handle = handle;
    controller* g = existing->group;
    p->group = g;
    if (g == nullptr) return 0;
    UINT32 key = fastIntLock();
    // Joins at the tail and leaves the current path unchanged.
    lstAdd(&g->paths, &p->link);
    fastIntUnlock(key);
    return 0;
}

// Null means that p is not multipath and the caller uses its own handle; TPATH_NO_PATH means that
// it is, but nothing can be sent now.
void* tpathGetNextPath(path* p) {
    if (p->multipath != 1) return nullptr;
    controller* g = p->group;
    if (g == nullptr) return TPATH_NO_PATH;
    if (g->state == TPATH_FROZEN) {
        // Interrupt level cannot block on the semaphore, so a frozen group counts as having no
        // path.
        if (intContext()) return TPATH_NO_PATH;
        // Taken and given back at once, just to wait for the end of the tests.
        semTake(g->semaphore, WAIT_FOREVER);
        semGive(g->semaphore);
    }
    UINT32 key = fastIntLock();
    // The state is read again under the lock, because the tests may have released the group during
    // the wait.
    void* h = g->state == TPATH_NORMAL && g->current != nullptr ? g->current->handle : TPATH_NO_PATH;
    fastIntUnlock(key);
    return h;
}

void* tpathGetJunction(path* p) {
    controller* g = p->group;
    return g != nullptr && g->junction != nullptr ? g->junction->handle : nullptr;
}

int tpathTestPaths(path* p) {
    if (p->multipath != 1 || p->group == nullptr) return -1;
    controller* g = p->group;
    return mesgQSend(testQueue, &g, sizeof g, NO_WAIT, 0);
}

// Goes round the list: with A, B, C the current path C is followed by A, and a single path follows
// itself. The caller holds the interrupt lock.
path* changePath(controller* g) {
    NODE* n = g->current != nullptr ? lstNext(&g->current->link) : nullptr;
    if (n == nullptr) n = lstFirst(&g->paths);
    g->current = pathOf(n);
    return g->current;
}

int tpathAlternatePath(path* p) {
    controller* g = p->group;
    if (g == nullptr) return -1;
    UINT32 key = fastIntLock();
    changePath(g);
    fastIntUnlock(key);
    char buf[TPATH_DESC_MAX];
    describe(g, p, 0, buf);
    return tpathSendTrap(buf);
}

// Returns null while the group lives on. When the list becomes empty, the remaining junction
// leaves too and its handle is returned, so the caller can go on with it as a plain path.
void* tpathRemovePath(path* p) {
    controller* g = p->group;
    if (g == nullptr) return nullptr;
    char buf[TPATH_DESC_MAX];
    bool wasCurrent = false;
    path* out = p;
    UINT32 key = fastIntLock();
    if (p == g->junction) {
        // The junction holds the router LUN and is in no list: its own
        // record leaves the group, and the first path of the list takes
        // its place as junction.
        pathLeaves(p);
        // With A and B listed, A becomes the junction and B remains to carry commands. With A
        // alone the list is now empty, and the group dissolves below with A's handle as the
        // result.
        NODE* n = lstFirst(&g->paths);
        out = nullptr;
        g->junction = nullptr;
        if (n != nullptr) {
            path* next = pathOf(n);
            lstDelete(&g->paths, n);
            if (g->second == next) g->second = nullptr;
            wasCurrent = g->current == next;
            g->junction = next;
        }
    } else {
        lstDelete(&g->paths, &p->link);
        if (g->second == p) g->second = nullptr;
        wasCurrent = g->current == p;
        pathLeaves(p);
    }
    void* dissolved = nullptr;
    bool release = lstCount(&g->paths) == 0;
    if (!release) {
        // Starts again at the head of the list, whichever path left.
        g->current = pathOf(lstFirst(&g->paths));
    } else {
        g->current = nullptr;
        path* j = g->junction;
        if (j != nullptr) {
            dissolved = j->handle;
            pathLeaves(j);
        }
        g->junction = nullptr;
    }
    fastIntUnlock(key);
    // An event goes out only if the path taken from the list was the one in use.
    if (wasCurrent) {
        describe(g, out != nullptr ? out : p, 0, buf);
        tpathSendTrap(buf);
    }
    if (release) freeController(g);
    return dissolved;
}

int tpathSendTrap(const char* text) {
    CsEventMessage m;
    csEvInit(&m, TPATH_PRODUCER, TPATH_EVCLASS, TPATH_EV_PATH_CHANGE);
    size_t n = text != nullptr ? strnlen(text, CS_EV_TEXT_MAX) : 0;
    if (n > 0) memcpy(m.data, text, n);
    m.data[n] = 0;
    return csPostEvent(&m);
}

int tpathShow(void) {
    char buf[TPATH_DESC_MAX];
    for (int i = 0; i < TPATH_MAX_CONTROLLERS; i++) {
        controller* g = &controllers[i];
        // allocController marks a group in use before its junction is set; such a group is not
        // listed yet.
        if (!g->inUse || g->junction == nullptr) continue;
        if (g->ops != nullptr) {
            describe(g, g->junction, 1, buf);
            printf("  %s", buf);
        } else {
            printf("Initiator handle: 0x%p", g->junction->handle);
        }
        printf(" %s\n", g->state == TPATH_FROZEN ? "FROZEN" : "");
        for (NODE* n = lstFirst(&g->paths); n != nullptr; n = lstNext(n)) {
            path* p = pathOf(n);
            if (g->ops != nullptr) {
                describe(g, p, 0, buf);
                printf("  %s", buf);
            } else {
                printf("  Path handle: 0x%p\n", p->handle);
            }
            printf(" %s\n", p == g->current ? "<next path>" : "");
        }
    }
    return 0;
}

}  // extern "C"
