// Model of a parallel SCSI bus: the device table by id, the connection, and
// the brokering of selection, reselection, release and reset.
#include "hw/scsi_bus.h"

#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Recursive by a count of the holding thread's own: the chips' register
// handlers and their SCRIPTS take it on every bus call, nested, and a
// nested take is only the count. Tasks are contexts of one host thread, so
// a task switch while it is held keeps it with that thread, as a host
// recursive mutex would.
std::mutex* worldMutex() {
    static auto* m = new std::mutex;  // never destroyed: unit threads may run until exit
    return m;
}
thread_local int worldDepth = 0;
// Waits of other threads for a bus whose long data transfer runs with the
// lock let go (hwScsiBusUnlockedXfer).
std::condition_variable_any* quietCv() {
    static auto* c = new std::condition_variable_any;
    return c;
}
thread_local bool mayUnlock = false;

}  // namespace

struct HwScsiBus {
    const char* name;
    BOOL wide;
    std::vector<HwScsiDev*> devs;
    HwScsiConn conn;
    int resets;
    bool releasing;
    HwScsiResolveFn resolve;
    void* resolveArg;  // telling the devices the bus is free
    // A data transfer running without the world's lock, and its thread:
    // nobody else changes the bus, its devices or its chips meanwhile.
    bool xferOut;
    std::thread::id xferBy;
};

namespace {

HwScsiDev* targetFor(HwScsiBus* b, int id) {
    if (id < 0 || id > 15) return nullptr;
    for (HwScsiDev* d : b->devs)
        if (d->targetIds & (1u << id)) return d;
    return nullptr;
}

HwScsiDev* initiatorFor(HwScsiBus* b, int id) {
    if (id < 0 || id > 15) return nullptr;
    for (HwScsiDev* d : b->devs)
        if (d->initiatorIds & (1u << id)) return d;
    return nullptr;
}

bool idUsable(HwScsiBus* b, int id) { return id >= 0 && id <= (b->wide ? 15 : 7); }

}  // namespace

extern "C" {

int hwScsiTraceOn = 0;

void hwScsiTraceSet(BOOL on) { hwScsiTraceOn = on ? 1 : 0; }

void hwScsiTracef(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "scsi: %s\n", line);
}

void hwScsiLock(void) {
    if (worldDepth++ == 0) worldMutex()->lock();
}
void hwScsiUnlock(void) {
    if (--worldDepth == 0) worldMutex()->unlock();
}

void hwScsiBusQuiet(HwScsiBus* bus) {
    if (!bus) return;
    while (bus->xferOut && bus->xferBy != std::this_thread::get_id()) quietCv()->wait(*worldMutex());
}

void hwScsiXferUnlockAllow(BOOL on) { mayUnlock = on; }
BOOL hwScsiXferMayUnlock(void) { return mayUnlock; }

UINT32 hwScsiBusUnlockedXfer(HwScsiBus* bus, UINT32 (*fn)(void*), void* arg) {
    if (!mayUnlock || worldDepth == 0 || bus->xferOut) return fn(arg);
    mayUnlock = false;  // one level: what the transfer calls keeps the lock as usual
    bus->xferOut = true;
    bus->xferBy = std::this_thread::get_id();
    int depth = worldDepth;
    worldDepth = 0;
    worldMutex()->unlock();
    UINT32 n = fn(arg);
    worldMutex()->lock();
    worldDepth = depth;
    bus->xferOut = false;
    bus->xferBy = std::thread::id();
    mayUnlock = true;
    quietCv()->notify_all();
    return n;
}

HwScsiBus* hwScsiBusCreate(const char* name, BOOL wide) {
    const char* env = getenv("BF_SCSI_TRACE");
    if (env && *env && *env != '0') hwScsiTraceOn = 1;
    auto* b = new HwScsiBus{};
    b->name = name;
    b->wide = wide;
    HwScsiGuard g;
    static auto* all = new std::vector<HwScsiBus*>;  // every bus, for the life of the process
    all->push_back(b);
    return b;
}

BOOL hwScsiBusWide(HwScsiBus* bus) { return bus->wide; }
const char* hwScsiBusName(HwScsiBus* bus) { return bus->name; }

STATUS hwScsiBusAttach(HwScsiBus* bus, HwScsiDev* dev) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    for (HwScsiDev* d : bus->devs)
        if (d == dev || (d->targetIds & dev->targetIds)) return ERROR;
    bus->devs.push_back(dev);
    return OK;
}

void hwScsiBusDetach(HwScsiBus* bus, HwScsiDev* dev) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    for (size_t k = 0; k < bus->devs.size(); k++)
        if (bus->devs[k] == dev) bus->devs.erase(bus->devs.begin() + (long)k);
    if (bus->conn.connected && (bus->conn.initiator == dev || bus->conn.target == dev)) bus->conn = {};
}

int hwScsiSelect(HwScsiBus* bus, HwScsiDev* dev, int iid, int tid, BOOL atn) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (bus->conn.connected) return -2;
    if (!idUsable(bus, tid) || !idUsable(bus, iid)) return -1;
    HwScsiDev* t = targetFor(bus, tid);
    if (!t && bus->resolve && bus->resolve(bus, tid, bus->resolveArg)) t = targetFor(bus, tid);
    if (!t || t == dev || !t->ops->select) return -1;
    // The connection stands before the target is told, so that it can
    // already drive the bus from its select operation.
    bus->conn = {TRUE, dev, t, iid, tid, atn};
    if (t->ops->select(t->ctx, tid, iid, atn) != 0) {
        bus->conn = {};
        HW_SCSI_TRACE("%s: %d selects %d: no answer", bus->name, iid, tid);
        return -1;
    }
    HW_SCSI_TRACE("%s: %d selects %d%s", bus->name, iid, tid, atn ? " with ATN" : "");
    return 0;
}

int hwScsiReselect(HwScsiBus* bus, HwScsiDev* dev, int tid, int iid) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (bus->conn.connected) return -2;
    HwScsiDev* i = idUsable(bus, iid) ? initiatorFor(bus, iid) : nullptr;
    if (!i || i == dev || !i->ops->reselected) return -1;
    bus->conn = {TRUE, i, dev, iid, tid, FALSE};
    HW_SCSI_TRACE("%s: %d reselects %d", bus->name, tid, iid);
    if (i->ops->reselected(i->ctx, iid, tid) != 0) {
        bus->conn = {};
        HW_SCSI_TRACE("%s: %d does not answer", bus->name, iid);
        return -1;
    }
    return 0;
}

void hwScsiBusRelease(HwScsiBus* bus) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (bus->conn.connected) HW_SCSI_TRACE("%s: bus free", bus->name);
    bus->conn = {};
    if (bus->releasing) return;  // a device told of this release takes the bus again
    bus->releasing = true;
    // A device that takes the bus in its busFree operation ends the round.
    for (size_t k = 0; k < bus->devs.size() && !bus->conn.connected; k++) {
        HwScsiDev* d = bus->devs[k];
        if (d->ops->busFree) d->ops->busFree(d->ctx);
    }
    bus->releasing = false;
}

void hwScsiBusResolverSet(HwScsiBus* bus, HwScsiResolveFn fn, void* arg) {
    HwScsiGuard g;
    bus->resolve = fn;
    bus->resolveArg = arg;
}

HwScsiConn hwScsiBusConn(HwScsiBus* bus) {
    HwScsiGuard g;
    return bus->conn;
}

int hwScsiBusPhase(HwScsiBus* bus) {
    HwScsiGuard g;
    if (!bus->conn.connected || !bus->conn.target->ops->phase) return HW_SCSI_BUS_FREE;
    return bus->conn.target->ops->phase(bus->conn.target->ctx);
}

int hwScsiBusXfer(HwScsiBus* bus, UINT8* buf, int len) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (!bus->conn.connected || !bus->conn.target->ops->xfer) return -1;
    return bus->conn.target->ops->xfer(bus->conn.target->ctx, buf, len);
}

int hwScsiBusData(HwScsiBus* bus) {
    HwScsiGuard g;
    if (!bus->conn.connected || !bus->conn.target->ops->data) return -1;
    return bus->conn.target->ops->data(bus->conn.target->ctx);
}

void hwScsiBusAtn(HwScsiBus* bus, BOOL on) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (!bus->conn.connected) return;
    bus->conn.atn = on;
    if (bus->conn.target->ops->atn) bus->conn.target->ops->atn(bus->conn.target->ctx, on);
}

void hwScsiBusAck(HwScsiBus* bus) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (bus->conn.connected && bus->conn.target->ops->ack) bus->conn.target->ops->ack(bus->conn.target->ctx);
}

int hwScsiBusIxfer(HwScsiBus* bus, int phase, UINT8* buf, int len) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (!bus->conn.connected || !bus->conn.initiator->ops->ixfer) return -1;
    return bus->conn.initiator->ops->ixfer(bus->conn.initiator->ctx, phase, buf, len);
}

BOOL hwScsiBusIatn(HwScsiBus* bus) {
    HwScsiGuard g;
    if (!bus->conn.connected || !bus->conn.initiator->ops->iatn) return FALSE;
    return bus->conn.initiator->ops->iatn(bus->conn.initiator->ctx);
}

void hwScsiBusReq(HwScsiBus* bus) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    if (bus->conn.connected && bus->conn.initiator->ops->req) bus->conn.initiator->ops->req(bus->conn.initiator->ctx);
}

void hwScsiBusReset(HwScsiBus* bus, HwScsiDev*) {
    HwScsiGuard g;
    hwScsiBusQuiet(bus);
    HW_SCSI_TRACE("%s: bus reset", bus->name);
    bus->conn = {};
    bus->resets++;
    std::vector<HwScsiDev*> devs = bus->devs;
    for (HwScsiDev* d : devs)
        if (d->ops->reset) d->ops->reset(d->ctx);
    hwScsiBusRelease(bus);
}

int hwScsiBusResetCount(HwScsiBus* bus) {
    HwScsiGuard g;
    return bus->resets;
}

}  // extern "C"
