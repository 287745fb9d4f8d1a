// What a parallel SCSI device answers the router's initiator: the phases it
// drives after the CDB, its data, status and messages (any bytes: extended
// messages, rejects, disconnects, tags on reselection), and where it lets
// the bus go. The channel runs for real on the emulated board: the SIOP
// model with the initiator program and its driver, a memory disk at id 2,
// and at id 3 a device that plays the input. The input is two commands'
// scripts, each a run of steps (the low three bits of a step's first byte
// say which):
//   0 DATA IN of n bytes, 1 DATA OUT of n bytes, 2 STATUS b,
//   3 MESSAGE IN of n bytes (at most 8), 4 DISCONNECT, then a reselection
//     with IDENTIFY and, when bit 3 of the step is set, the queue tag t,
//   5 the bus let go at once, 6 COMMAND COMPLETE and the bus let go,
//   7 MESSAGE OUT of n bytes
// and after the last step GOOD and COMMAND COMPLETE. Whatever the device
// does, every command ends with its callback called once, a read of the
// disk at id 2 included (its faults may fail the channel, as they are
// counted to).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "bench/support/siopDisk.h"
#include "core/amem.h"
#include "hw/scsi_bus.h"
#include "hw/siop.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "scsi/scsit.h"
#include "scsi/sn.h"
#include "support/fuzzBoard.h"

namespace {

constexpr int kId = 3, kHost = 7;

// The device at id 3, under the SCSI world's lock like every bus device.
struct Device {
    HwScsiDev dev;
    HwScsiBus* bus = nullptr;
    std::vector<UINT8> script;
    size_t at = 0;            // the next step
    bool connected = false;
    bool atn = false;
    int phase = HW_SCSI_BUS_FREE;
    std::vector<UINT8> send;  // what the target sends in this phase
    size_t sent = 0;
    int take = 0;             // what it takes in this phase (-1: while ATN lasts)
    bool releaseAfterAck = false;
    bool reselect = false;    // a disconnection waits for its reselection
    int tag = -1;
    bool ended = false;       // the script's end is played: GOOD, COMMAND COMPLETE
    bool atSelection = false; // the messages of the selection, before the CDB
};
Device dv;

void release() {
    dv.connected = false;
    dv.phase = HW_SCSI_BUS_FREE;
    hwScsiBusRelease(dv.bus);
}

void sendPhase(int phase, const UINT8* b, size_t n, bool releaseAfter = false) {
    dv.phase = phase;
    dv.send.assign(b, b + n);
    dv.sent = 0;
    dv.take = 0;
    dv.releaseAfterAck = releaseAfter;
}

void takePhase(int phase, int n) {
    dv.phase = phase;
    dv.send.clear();
    dv.sent = 0;
    dv.take = n;
}

// The next step of the script, or the end (GOOD, COMMAND COMPLETE).
void next() {
    if (!dv.connected) return;
    if (dv.atn) {
        takePhase(HW_SCSI_MSG_OUT, -1);
        return;
    }
    const std::vector<UINT8>& s = dv.script;
    if (dv.at >= s.size() || dv.ended) {
        if (!dv.ended) {
            dv.ended = true;
            static const UINT8 good = 0;
            sendPhase(HW_SCSI_STATUS, &good, 1);
            return;
        }
        static const UINT8 cc = 0;
        sendPhase(HW_SCSI_MSG_IN, &cc, 1, true);
        return;
    }
    UINT8 op = s[dv.at++];
    UINT8 arg = dv.at < s.size() ? s[dv.at] : 0;
    switch (op & 7) {
        case 0: {
            dv.at++;
            std::vector<UINT8> d(arg ? arg : 1);
            for (size_t k = 0; k < d.size(); k++) d[k] = (UINT8)(k * 7 + 1);
            sendPhase(HW_SCSI_DATA_IN, d.data(), d.size());
            return;
        }
        case 1: dv.at++, takePhase(HW_SCSI_DATA_OUT, arg ? arg : 1); return;
        case 2: dv.at++, sendPhase(HW_SCSI_STATUS, &arg, 1); return;
        case 3: {
            dv.at++;
            size_t n = (arg & 7) + 1;
            // A message step that ends the script has no bytes left.
            if (dv.at >= s.size()) n = 0;
            else if (dv.at + n > s.size()) n = s.size() - dv.at;
            if (n == 0) {
                static const UINT8 nop = 0x08;
                sendPhase(HW_SCSI_MSG_IN, &nop, 1);
                return;
            }
            // COMMAND COMPLETE and DISCONNECT let the bus go, as they say.
            bool lets = s[dv.at] == 0x00 || s[dv.at] == 0x04;
            sendPhase(HW_SCSI_MSG_IN, s.data() + dv.at, n, lets && n == 1);
            if (lets && n == 1 && s[dv.at] == 0x04) dv.reselect = true;
            dv.at += n;
            return;
        }
        case 4: {
            static const UINT8 disc = 0x04;
            dv.tag = (op & 8) ? arg : -1;
            if (op & 8) dv.at++;
            sendPhase(HW_SCSI_MSG_IN, &disc, 1, true);
            dv.reselect = true;
            return;
        }
        case 5: release(); return;
        case 6: {
            static const UINT8 cc = 0;
            dv.ended = true;
            sendPhase(HW_SCSI_MSG_IN, &cc, 1, true);
            return;
        }
        default: dv.at++, takePhase(HW_SCSI_MSG_OUT, arg ? (arg & 15) : 1); return;
    }
}

int opSelect(void*, int tid, int iid, BOOL atn) {
    if (tid != kId || dv.connected || dv.reselect) return -1;
    (void)iid;
    dv.connected = true;
    dv.atn = atn;
    dv.ended = false;
    dv.atSelection = atn != FALSE;
    if (atn) takePhase(HW_SCSI_MSG_OUT, -1);
    else takePhase(HW_SCSI_COMMAND, 16);
    return 0;
}

int opPhase(void*) {
    return dv.connected ? dv.phase : HW_SCSI_BUS_FREE;
}

int opXfer(void*, UINT8* buf, int len) {
    if (!dv.connected || len <= 0) return 0;
    if (hwScsiPhaseIn(dv.phase)) {
        int n = (int)(dv.send.size() - dv.sent);
        if (n > len) n = len;
        memcpy(buf, dv.send.data() + dv.sent, (size_t)n);
        dv.sent += (size_t)n;
        // A message waits for the initiator's ACK; data and status go on.
        if (dv.sent == dv.send.size() && dv.phase != HW_SCSI_MSG_IN) next();
        return n;
    }
    int n = len;
    if (dv.take >= 0 && n > dv.take) n = dv.take;
    if (dv.take > 0) dv.take -= n;
    if (dv.phase == HW_SCSI_MSG_OUT && dv.take < 0) {
        // ATN goes off before the last bytes move: once they are in, the
        // CDB follows at a selection, else the script goes on.
        if (!dv.atn) {
            if (dv.atSelection) takePhase(HW_SCSI_COMMAND, 16);
            else next();
        }
        return n;
    }
    if (dv.phase == HW_SCSI_COMMAND) {
        // The CDB is what the initiator sends in one move.
        dv.atSelection = false;
        next();
        return n;
    }
    if (dv.take == 0) next();
    return n;
}

void opAtn(void*, BOOL on) { dv.atn = on != FALSE; }

void opAck(void*) {
    if (!dv.connected || dv.phase != HW_SCSI_MSG_IN || dv.sent < dv.send.size()) return;
    if (dv.atn) {
        takePhase(HW_SCSI_MSG_OUT, -1);
        return;
    }
    if (dv.releaseAfterAck) {
        release();
        return;
    }
    next();
}

int opData(void*) {
    if (!dv.connected || (dv.phase != HW_SCSI_MSG_IN && dv.phase != HW_SCSI_STATUS) || dv.sent >= dv.send.size())
        return -1;
    return dv.send[dv.sent];
}

void opReset(void*) {
    dv.connected = false;
    dv.reselect = false;
    dv.phase = HW_SCSI_BUS_FREE;
}

const HwScsiDevOps deviceOps = {opSelect, opPhase, opXfer, opAtn, opAck, nullptr, nullptr,
                                nullptr,  nullptr, opReset, nullptr, opData};

// A disconnected device comes back: IDENTIFY, and its tag when it has one.
void tryReselect() {
    HwScsiGuard g;
    if (!dv.reselect || dv.connected) return;
    // The connection's first phase is set before the initiator hears of it.
    UINT8 m[3] = {0x80, 0x20, (UINT8)dv.tag};
    dv.reselect = false;
    dv.connected = true;
    dv.atSelection = false;
    sendPhase(HW_SCSI_MSG_IN, m, dv.tag >= 0 ? 3 : 1);
    if (hwScsiReselect(dv.bus, &dv.dev, kId, kHost) != 0) {
        dv.connected = false;
        dv.phase = HW_SCSI_BUS_FREE;
        dv.reselect = true;
    }
}

struct Run {
    CCB* ccb;
    UINT8* cdb;
    UINT8* data;
    UINT8* sense;
    int calls = 0;
};
Run runs[3];
void onDone(CCB* c) {
    for (Run& r : runs)
        if (r.ccb == c) r.calls++;
}

SiopCtrl* ctrl;

// The disk's and the device's LUN 0 take commands.
void lunsRunning() {
    ctrl->lunTable[2][0].state = SN_RUNNING;
    ctrl->lunTable[kId][0].state = SN_RUNNING;
}

void channelUp() {
    ctrl = benchSiopDisk("snmsg");
    fuzz::need(ctrl != nullptr, "no channel");
    kernelClockMode(KCLOCK_REAL, 200.0);
    HwSiop* s = hwSiopFind(1, 0, 0);
    dv.bus = hwSiopBus(s);
    dv.dev = {&deviceOps, nullptr, (UINT16)(1u << kId), 0, "fuzz device"};
    {
        HwScsiGuard g;
        fuzz::need(hwScsiBusAttach(dv.bus, &dv.dev) == OK, "device not attached");
    }
    for (Run& r : runs) {
        r.ccb = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
        r.cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        r.data = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
        r.sense = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
    }
}

bool finished(Run& r, int ticks);
void startCdb(Run& r, int id, std::initializer_list<UINT8> cdb, bool in, UINT32 len, int type);

// The scan's INQUIRY of both ids and the disk's unit attention, as the
// channel's start makes them.
void channelScan() {
    static const UINT8 inquiry[2] = {0x00, 36};
    {
        HwScsiGuard g;
        dv.script.assign(inquiry, inquiry + 2);
        dv.at = 0;
    }
    for (int id : {2, kId}) {
        Run& r = runs[2];
        startCdb(r, id, {0x12, 0, 0, 0, 36, 0}, true, 36, CCB_SCAN);
        fuzz::need(finished(r, 2000), "the scan's INQUIRY never ended");
    }
    Run& r = runs[2];
    startCdb(r, 2, {0x00, 0, 0, 0, 0, 0}, true, 0, CCB_CMD);
    fuzz::need(finished(r, 2000), "the disk's TEST UNIT READY never ended");
    lunsRunning();
}

void startCdb(Run& r, int id, std::initializer_list<UINT8> cdb, bool in, UINT32 len, int type) {
    CCB* c = r.ccb;
    memset(c, 0, 96);
    int n = 0;
    for (UINT8 b : cdb) r.cdb[n++] = b;
    c->ctrl = ctrl, c->id = (UINT8)id, c->type = (UINT8)type, c->index = (UINT8)(1 + (&r - runs));
    c->cdbLen = (UINT8)n, c->cdb = r.cdb, c->buffer = r.data, c->length = len;
    // A CHECK CONDITION does not hold the LUN's queue: the harness has no
    // initiator layer to let it go again.
    c->flags = (len == 0 ? CCB_F_NO_DATA : in ? CCB_F_DATA_IN : CCB_F_DATA_OUT) | CCB_F_NO_HOLD;
    c->senseBuf = r.sense, c->senseLen = 200, c->timeout = 2;
    c->status = 0xFF, c->callback = onDone;
    r.calls = 0;
    scsiNExecRequest(c);
}

void start(Run& r, int id, bool in, UINT32 len) {
    if (in) startCdb(r, id, {0x28, 0, 0, 0, 0, 0, 0, 0, (UINT8)(len / 512), 0}, true, len, CCB_CMD);
    else startCdb(r, id, {0x2A, 0, 0, 0, 0, 0, 0, 0, (UINT8)(len / 512), 0}, false, len, CCB_CMD);
}

// Waits for a command's callback (the driver's time-out is 2 s of the
// board's clock).
bool finished(Run& r, int ticks) {
    for (int k = 0; k < ticks && r.calls == 0; k++) {
        tryReselect();
        taskDelay(1);
    }
    return r.calls > 0;
}

}  // namespace

// A channel the last input's faults failed starts each input afresh, as
// an operator's restart of the channel would, so that every input meets a
// running channel.
void channelFresh() {
    if (ctrl->pendingQFrozen == SN_RUNNING && ctrl->faultCount < 25 && ctrl->minorFaults == 0) return;
    ctrl->minorFaults = 0;
    ctrl->faultCount = 0;
    updateDeviceQueues(ctrl, SN_RUNNING, 0);
    taskDelay(2);
    lunsRunning();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = (channelUp(), channelScan(), true);
    (void)up;
    channelFresh();
    size_t half = size / 2;
    for (int k = 0; k < 2; k++) {
        {
            HwScsiGuard g;
            const uint8_t* b = data + (k ? half : 0);
            size_t n = k ? size - half : half;
            dv.script.assign(b, b + (n > 64 ? 64 : n));
            dv.at = 0;
            dv.ended = false;
        }
        Run& r = runs[k];
        start(r, kId, (data[0] & 0x80) == 0, 512);
        fuzz::need(finished(r, 20000), "a command to the device never ended");
    }
    // Whatever the device did, a read of the disk ends too: with its data,
    // or failed back when the device's faults have failed the channel.
    Run& d = runs[2];
    start(d, 2, true, 4096);
    fuzz::need(finished(d, 20000), "a read of the disk never ended");
    for (Run& r : runs) fuzz::need(r.calls == 1, "a command's callback ran more than once");
    return 0;
}
