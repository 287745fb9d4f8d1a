// The test host side, device provider, target side and device map.
#include "routing/fixture.h"
#include "routing/maplib.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/fastLst.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "routing/cdblog.h"
#include "scsi/scCmd.h"
#include "routing/uaQueue.h"

namespace rt {

// Entry i of onlineItls holds the nexuses of entry i of onlineHosts, indexed by LUN, so a test has
// to fill both in the same order.
std::vector<std::pair<UINT32, UINT32>> onlineHosts;
std::vector<std::vector<ITL*>> onlineItls;
UINT32 routerHi = 0x20000000, routerLo = 0x025A1701;

namespace {

// nexus() appends here and nothing in the fixture removes an entry. The unit-attention functions
// below walk the list and read through its pointers, so an ITL must stay allocated while they can
// run.
std::vector<ITL*> allItls;

// The constructors store this in the handle, so a Host or Device must stay at its address while a
// nexus refers to it.
Host* hostOf(IDEV* idev) { return static_cast<Host*>(idev->handle); }
Device* devOf(TDEV* tdev) { return static_cast<Device*>(tdev->Handle); }

int hostEntry(XACT* x) {
    Host* h = hostOf(x->idev);
    // Recorded before any data moves, so the step keeps the residual the engine passed in and not
    // the one worked out below. A step without a status is marked -1, which Host::statuses filters
    // out.
    h->steps.push_back({x->sno->tag, x->flags, x->length, x->offset, x->residual,
                        (x->flags & XACT_SEND_STATUS_TO_HOST) ? x->status : -1});
    if ((x->flags & XACT_GET_DATA_FROM_HOST) && x->buffer != nullptr) {
        // Can be negative when the offset lies past the prepared data; it then counts as 0. With
        // 512 bytes prepared, offset 500 and length 64, 12 bytes are copied and the residual is
        // 52.
        int have = (int)h->fromHost.size() - (int)x->offset;
        int n = std::min<int>(x->length, have < 0 ? 0 : have);
        if (n > 0) memcpy(x->buffer, h->fromHost.data() + x->offset, (size_t)n);
        x->residual = x->length - n;
    }
    // Data is appended in order of arrival, without regard to the offset.
    if ((x->flags & XACT_SEND_DATA_TO_HOST) && x->buffer != nullptr) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        h->toHost.insert(h->toHost.end(), b, b + x->length);
    }
    // Data has already moved at this point, so a test that sets a failure result still finds the
    // bytes transferred.
    return h->entryResult;
}

int hostDone(SNO* sno) {
    Host* h = hostOf(sno->itl->idev);
    h->done.push_back(sno->tag);
    if (h->doneSem != nullptr) semGive(h->doneSem);
    if (h->onDone) h->onDone(sno);
    // The free comes last because onDone is still given the SNO. A test that clears freeOnDone has
    // to free it itself.
    if (h->freeOnDone && vcmSnoInPool(sno)) vcmFreeSno(sno);
    return 0;
}

int hostGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* hi, UINT32* lo, int* hostType) {
    Host* h = hostOf(idev);
    *type = IDEV_TYPE_FC;
    *chan = h->chan;
    *id = h->id;
    *hi = h->wwnHi;
    *lo = h->wwnLo;
    *hostType = 0;
    return 0;
}

int hostAbort(XACT* x) { return ++hostOf(x->idev)->aborts, 0; }
int hostTargetReset(SNO* sno) { return ++hostOf(sno->itl->idev)->targetResets, 0; }
int hostFastEntry() { return 0; }

int devEntry(XACT* x) {
    Device* d = devOf(x->tdev);
    // The CDB is copied at the time of the call, so a test can check the bytes as the engine
    // forwarded them even if the buffer is reused later.
    d->cdbs.emplace_back(x->cdb, x->cdb + x->cdbLen);
    if (d->entry) return d->entry(x);
    // With no hook set, the device reports all data moved and good status.
    x->residual = 0;
    return 0;
}

int devParse(SNO* sno) {
    Device* d = devOf(sno->itl->tdev);
    // The tag is noted before the command runs, so parsed gives the order in which commands were
    // started and not that of their completion.
    d->parsed.push_back(sno->tag);
    return d->parse ? d->parse(sno) : Device::handler(sno);
}

int devFastParse(SNO* sno) {
    Device* d = devOf(sno->itl->tdev);
    return d->fastParse ? d->fastParse(sno) : -1;
}

int devAbort(XACT* x) { return ++devOf(x->tdev)->aborts, 0x11; }

int devReset(TDEV* t, ITL*) { return ++devOf(t)->devResets, 0; }

int devGetInfo(TDEV* t, int* chan, int* id, int* lun, UINT32* hi, UINT32* lo) {
    Device* d = devOf(t);
    *chan = d->chan;
    *id = d->id;
    *lun = d->lun;
    *hi = *lo = 0;
    return 0;
}

// Holds the work for the next simulated interrupt, because the vector takes a plain function that
// cannot carry a capture. There is one slot, so a later atInterrupt call replaces the body.
std::function<void()> isrBody;
void isrTrampoline(int, void*) {
    // The request is withdrawn before the body runs, so that one atInterrupt call stands for one
    // interrupt.
    cpuIrqSet(CPU_IRQ_EXT, 0);
    isrBody();
}

}  // namespace

Host::Host() {
    idev.handle = this;
    idev.ops.entry = hostEntry;
    idev.ops.done = hostDone;
    idev.ops.getInfo = hostGetInfo;
    idev.ops.abort = hostAbort;
    idev.ops.targetReset = hostTargetReset;
    idev.ops.fastEntry = PF_FUNC(hostFastEntry);
}

std::vector<Step> Host::statuses() const {
    std::vector<Step> out;
    for (const Step& s : steps)
        if (s.status >= 0) out.push_back(s);
    return out;
}

// Gives -1 when no status has been sent, which no recorded status can equal.
int Host::lastStatus() const {
    auto s = statuses();
    return s.empty() ? -1 : s.back().status;
}

Device::Device(UINT32 type, UINT32 ctrl, UINT32 tinfo) {
    tdev.Handle = this;
    tdev.DeviceType = type;
    tdev.CtrlType = ctrl;
    tdev.t_info = tinfo;
    tdev.ops.entry = devEntry;
    tdev.ops.parse = devParse;
    tdev.ops.fastParse = devFastParse;
    tdev.ops.precheck = vcmPrecheck;
    tdev.ops.abort = devAbort;
    tdev.ops.devReset = devReset;
    tdev.ops.getInfo = devGetInfo;
    tdev.ops.clearACA = vcmClearACA;
    // Standard INQUIRY layout from byte 8: 8 bytes of vendor, 16 of product and 4 of revision,
    // padded with spaces. 28 bytes are copied, so the terminating zero stays out.
    memcpy(tdev.inquiry + 8, "TESTVEN TESTPRODUCT     0001", 28);
    // The queue and the zeroed log belong to the TDEV from here on, and vcmTdevPreFree releases
    // both.
    tdev.UaQueue = uaQCreate();
    tdev.CLE = amemcalloc(1, (int)sizeof(CLE), AMEM_SYSTEM);
}

// The default parse: check the CDB, answer ACA and unit attentions, handle reservations in the
// core and forward the rest to the device as a read.
int Device::handler(SNO* sno) {
    ITL* itl = sno->itl;
    UINT8 op = sno->cdb[0];
    // This has to come before vcmCheckUa, since it also saves the control byte in sno->control,
    // and the answer during ACA depends on that byte: a simple task gets 30h with NACA set and 08h
    // without.
    if (vcmCdbCheck(sno) != 0) return vcmSendStatus(sno, 2), 2;
    int ua = vcmCheckUa(itl, sno, op);
    // The value is itself the SCSI status to send, for example 2 for a unit attention.
    if (ua != 0) return vcmSendStatus(sno, ua), ua;
    switch (op) {
        case 0x16: return vcmReserve(sno);
        case 0x17: return vcmRelease(sno);
        case 0x56: return vcmReserve10(sno);
        case 0x57: return vcmRelease10(sno);
        default: break;
    }
    // The host's expected length becomes the announced length from which the engine counts
    // residuals. command() sets hostLen to 0, so a test that wants data must raise it first.
    sno->xferLen = sno->hostLen;
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen,
                       XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                           XACT_SEND_STATUS_TO_HOST,
                       nullptr, sno->hostLen, 0, 30);
}

ITL* nexus(Host& host, Device& dev) {
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    vcmInitITL(itl, &dev.tdev, &host.idev);
    // Added with OR after vcmInitITL, so the flags set there, such as the pending unit attention
    // of a new nexus, are kept.
    itl->flags |= ITL_FLAG_FC;
    allItls.push_back(itl);
    return itl;
}

// Returns null when the pool has no SNO left. The CDB buffer is 16 zeroed bytes, so the list may
// hold at most 16; cdbLen is the size of the list, and thus 0 for an empty one.
SNO* command(ITL* itl, std::initializer_list<UINT8> cdb, UINT32 tag, UINT32 attr) {
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) return nullptr;
    sno->itl = itl;
    sno->tag = tag;
    sno->taskAttr = attr;
    sno->reqType = SCSIREQ_CMD;
    sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    std::copy(cdb.begin(), cdb.end(), sno->cdb);
    sno->cdbLen = (UINT8)cdb.size();
    sno->hostLen = 0;
    return sno;
}

// A task management request carries no CDB, so the pointer is null and must not reach code that
// reads an opcode.
SNO* request(ITL* itl, UINT32 reqType, UINT32 tag) {
    SNO* sno = vcmAllocSno();
    sno->itl = itl;
    sno->tag = tag;
    sno->taskAttr = SNO_TASK_SIMPLE;
    sno->reqType = reqType;
    sno->cdb = nullptr;
    return sno;
}

// Creates the map on first use. The LUN is also split into a group and a number of 0 to 31 within
// it: 300 gives 300 >> 5 = 9 and 300 & 31 = 12.
void present(int lun, TDEV* tdev) {
    if (mapDatabase == nullptr || mapDevTableMutex == nullptr) mapInit();
    // The fixture serves the fuzz harnesses too, so it asserts without the
    // test framework: a device the map refuses ends the process.
    if (mapAddDevice(lun, tdev, 0xFF, 0xFF, 0xFF, 0, 0, 9, lun >> 5, lun & 31, MAP_TYPE_SCSI, 0, nullptr, nullptr) != 0) {
        fprintf(stderr, "present: the device map refused router LUN %d\n", lun);
        abort();
    }
}

// Runs a command without a host. With no buffer but a non-zero idev_data[2], the data is read into
// a local buffer of idev_data[3] bytes and passed on through scEntry. Otherwise the engine works
// directly on the SNO's buffer.
int internalCommand(SNO* sno) {
    ITL* i = sno->itl;
    if (i == nullptr || i->tdev == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (sno->buffer == nullptr && sno->idev_data[2] != 0) {
        int len = (int)sno->idev_data[3], status = 0;
        std::vector<UINT8> data((size_t)len);
        // REQUEST SENSE is answered from the nexus while it holds valid sense, and the device is
        // not called. The length is cut to what is there: 252 asked with 18 held gives 18.
        // Clearing the flag hands the sense out once.
        if (sno->cdb[0] == 0x03 && (i->flags & ITL_FLAG_SENSE_VALID)) {
            len = len < (int)i->senseLen ? len : (int)i->senseLen;
            memcpy(data.data(), i->sense, (size_t)len);
            i->flags &= ~ITL_FLAG_SENSE_VALID;
        } else {
            status = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET,
                                 data.data(), len, 0, 60);
        }
        // A failed command returns its status without a data step, so the receiver is not given
        // the contents of an unfilled buffer.
        if (status != 0) return status;
        XACT* x = &sno->xact;
        x->sno = sno;
        x->flags = XACT_SEND_DATA_TO_HOST;
        x->buffer = data.data();
        x->length = len;
        x->offset = 0;
        scEntry(x);
        return 0;
    }
    UINT32 flags = XACT_SEND_CDB_TO_TARGET;
    if (sno->direction == 1) flags |= XACT_GET_DATA_FROM_TARGET;
    if (sno->direction == 2) flags |= XACT_SEND_DATA_TO_TARGET;
    // Direction 1 reads and 2 writes. With 0 the length is forced to 0, so a leftover xferLen does
    // not ask for a transfer.
    int len = sno->direction != 0 ? sno->xferLen : 0;
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen, flags, sno->buffer, len, 0, 60);
}

// A new nexus starts with a unit attention pending, and vcmCheckUa would answer the first ordinary
// command with it. Clearing both flags lets a test begin past that point.
void settleUa(ITL* itl) { itl->flags &= ~(ITL_FLAG_UA_PENDING | ITL_FLAG_SENSE_VALID); }

// The body and the handler are in place before the line is raised, as the interrupt may be taken
// from then on. The preempt point gives it a place to run before this function returns.
void atInterrupt(std::function<void()> fn) {
    isrBody = std::move(fn);
    cpuVecHandlerSet(_EXC_OFF_INTR, isrTrampoline);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
}

// Formats key, ASC and ASCQ in lower-case hex, such as "6 2a/01". The mask keeps the key and drops
// the other bits of byte 2.
std::string senseOf(const ITL* itl) {
    char buf[32];
    snprintf(buf, sizeof buf, "%x %02x/%02x", itl->sense[2] & 0x0F, itl->sense[12], itl->sense[13]);
    return buf;
}

}  // namespace rt

// ---- the neighbours the core calls, as the Fibre Channel target side,
// access control and the device map would answer

extern "C" {

// Queues the sense with the posting nexus as owner, then marks the other nexuses of the same
// device. The poster is left out here and its own entries are skipped by uaQPending, so it does
// not see its own unit attention.
int __wrap_fcPostUa(ITL* itl, UINT8* sense, int len) {
    TDEV* tdev = itl->tdev;
    if (tdev == nullptr || tdev->UaQueue == nullptr) return 0;
    uaQSend(static_cast<UaQueue*>(tdev->UaQueue), sense, len, itl);
    for (ITL* other : rt::allItls)
        if (other != itl && other->tdev == tdev && (other->flags & 0x41000000u) == 0x40000000u)
            other->flags |= ITL_FLAG_UA_PENDING;
    return 1;
}

// Unlike posting, this does not exclude the calling nexus: the queue is emptied, and the flags are
// cleared on the caller too if it passes the same flag test.
int __wrap_fcClearUaAca(ITL* itl) {
    TDEV* tdev = itl->tdev;
    if (tdev == nullptr || tdev->UaQueue == nullptr) return 0;
    uaQClear(static_cast<UaQueue*>(tdev->UaQueue));
    for (ITL* other : rt::allItls)
        if (other->tdev == tdev && (other->flags & 0x41000000u) == 0x40000000u) other->flags &= ~0xBu;
    return 0;
}

int isThirdPartyGateway(UINT32 hi, UINT32 lo) { return hi == rt::routerHi && lo == rt::routerLo; }

// Returns the position plus one, so that 0 can mean not found. __wrap_pvlGetItl takes the same
// number and subtracts the one again: the first host gives 1 and reads onlineItls[0].
int __wrap_pvlOnlineFCInitFind(UINT32 hi, UINT32 lo) {
    for (size_t i = 0; i < rt::onlineHosts.size(); i++)
        if (rt::onlineHosts[i] == std::make_pair(hi, lo)) return (int)i + 1;
    return 0;
}

ITL* __wrap_pvlGetItl(int index, int lun) {
    // An index of 0, the not-found answer of the lookup above, gives null here, so the result can
    // be passed straight on. A LUN past the end of the host's list also gives null.
    if (index < 1 || (size_t)index > rt::onlineItls.size() || lun < 0) return nullptr;
    auto& l = rt::onlineItls[(size_t)index - 1];
    return (size_t)lun < l.size() ? l[(size_t)lun] : nullptr;
}

}  // extern "C"
