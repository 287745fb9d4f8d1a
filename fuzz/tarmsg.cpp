// What a parallel SCSI host sends a target-mode channel: its selection,
// IDENTIFY, queue tag, further messages (negotiation, task management,
// anything else), the CDB and its data, for up to four commands in a row.
// The channel runs for real on the emulated board: the SIOP model with the
// target program and its driver, two LUNs of one id answered by a small
// handler, the host initiator model on the bus. The input is a run of
// commands, each:
//   flags   bit 0 ATN, bit 1 IDENTIFY, bit 2 disconnect privilege, bit 3
//           reject the target's extended messages, bits 4-5 queue tag (none,
//           SIMPLE, HEAD OF QUEUE, ORDERED), bit 6 selects an id nobody
//           answers, bit 7 INITIATOR DETECTED ERROR after the data
//   lun, tag
//   n, then n message bytes (at most 32)
//   n, then n CDB bytes (1 to 16)
// Whatever the host sent, after a bus reset every command buffer not in use
// is back in the free ring and the channel answers a plain INQUIRY again.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/support/bareBoard.h"
#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "hw/scsi_host.h"
#include "hw/siop.h"
#include "pf/kernel.h"
#include "pf/task.h"
#include "scsi/tar875.h"
#include "support/fuzzBoard.h"

namespace {

constexpr int kId = 5;
UINT8* reply;  // in board memory, where the chip reaches
UINT8* sink;

void onDone(CBUF* c) { tar875FreeCBuf(c); }

// INQUIRY answers 36 bytes, WRITE takes 8, the rest answers GOOD; a task
// management request's buffer goes back at once, as the host side gives it
// back once the request is carried out.
int handler(void*, int event, CBUF* c) {
    if (!c) return 0;
    if (event != 0 && event != 4) {
        tar875FreeCBuf(c);
        return 0;
    }
    c->callback = onDone;
    int r;
    if (c->cdb[0] == 0x12) r = tar875_data_in_and_status(c, reply, c->cdb[4] < 36 ? c->cdb[4] : 36, 0);
    else if (c->cdb[0] == 0x0A || c->cdb[0] == 0x2A) r = tar875_data_out_and_status(c, sink, 8, 0);
    else r = tar875_status(c, 0);
    // A buffer the driver would not take back is given back here, as the
    // host side does.
    if (r != 0) tar875FreeCBuf(c);
    return r;
}

struct Channel {
    TarCtrl* t;
    HwScsiHost* host;
};

Channel channelUp() {
    static HwBoardDesc d;
    bareBoardDesc(&d);
    hwRamInit(FALSE);
    fuzz::need(hwBoardInit(&d) == OK, "no board");
    kernelEnter("tFuzz", 100);
    kernelClockMode(KCLOCK_REAL, 600.0);
    kernelTickSourceStart();
    sysHwSkipPci = 0;
    sysHwInit();
    amemInit();
    HwSiop* s = hwSiopFind(1, 0, 0);
    fuzz::need(s != nullptr, "no SIOP");
    Channel ch;
    ch.host = hwScsiHostCreate(hwSiopBus(s), 7);
    fuzz::need(ch.host != nullptr, "no host");
    UINT32 word = 1u << 16;
    ch.t = tar896CtrlCreate(hwSiopRegBase(s), &word, 4, 4, 31, 1);
    fuzz::need(ch.t != nullptr && tar896CtrlInit(ch.t) == 0, "no target controller");
    auto* pool = static_cast<CBUF*>(amemcalloc(TAR_CBUF_POOL_SIZE, sizeof(CBUF), AMEM_IO));
    for (int k = 0; k < TAR_CBUF_POOL_SIZE; k++) fuzz::need(tar875CreateCBuf(ch.t, &pool[k]) == 0, "no buffers");
    reply = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
    sink = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
    for (int k = 0; k < 36; k++) reply[k] = (UINT8)(0x40 + k);
    fuzz::need(tar875AddDevice(ch.t, kId, 0, handler, reply) == 0 && tar875AddDevice(ch.t, kId, 1, handler, reply) == 0,
         "no LUNs");
    return ch;
}

bool busy(const HwScsiHostCmd& c) { return c.state == HW_SCSI_HOST_ACTIVE || c.state == HW_SCSI_HOST_DISCONNECTED; }

// Waits for the command to end (or the ticks to run out): the host keeps
// the command until then.
void settle(HwScsiHostCmd& c, int ticks) {
    for (int k = 0; k < ticks && busy(c); k++) taskDelay(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Channel ch = channelUp();
    static HwScsiHostCmd cmds[4];
    static UINT8 in[4][64];
    static const UINT8 out[64] = {0};
    size_t at = 0;
    int used = 0;
    for (; used < 4 && at + 4 <= size; used++) {
        HwScsiHostCmd& c = cmds[used];
        memset(&c, 0, sizeof c);
        UINT8 f = data[at];
        c.target = (f & 0x40) ? 3 : kId;
        c.lun = data[at + 1] & 0x3F;
        c.tag = data[at + 2];
        c.atn = (f & 1) != 0;
        c.identify = (f & 2) != 0;
        c.disc = (f & 4) != 0;
        c.rejectMsgs = (f & 8) != 0;
        static const int tags[4] = {0, 0x20, 0x21, 0x22};
        c.tagMsg = tags[(f >> 4) & 3];
        c.errMsg = (f & 0x80) ? 0x05 : 0;
        size_t n = data[at + 3] < sizeof c.msgs ? data[at + 3] : sizeof c.msgs;
        at += 4;
        if (at + n > size) n = size - at;
        memcpy(c.msgs, data + at, n);
        c.msgsLen = (int)n;
        at += n;
        size_t k = at < size ? (size_t)(data[at] & 0x0F) + 1 : 6;
        at++;
        if (at + k > size) k = at < size ? size - at : 0;
        if (k == 0) c.cdb[0] = 0x00, k = 6;  // TEST UNIT READY
        else memcpy(c.cdb, data + at, k);
        c.cdbLen = (int)k;
        at += k;
        c.out = out;
        c.outLen = sizeof out;
        c.in = in[used];
        c.inMax = sizeof in[used];
        hwScsiHostStart(ch.host, &c);
        // Tagged commands may overlap; an untagged one ends first.
        if (!c.tagMsg) settle(c, 300);
    }
    for (int k = 0; k < used; k++) settle(cmds[k], 300);
    // Whatever is left goes with a bus reset; the channel answers again
    // once the reset's wait is over.
    hwScsiHostReset(ch.host);
    for (int k = 0; k < used; k++) settle(cmds[k], 300);
    for (int k = 0; k < used; k++) fuzz::need(!busy(cmds[k]), "a command outlived the bus reset");
    taskDelay(30);
    // Every buffer not in use is in the free ring, once the channel's task
    // has handled the reset (a buffer the program took for a connection the
    // reset ended goes back to the ring there): on a busy host that may be
    // later than the reset's own wait.
    int idle = 0, ring = 0;
    for (int tries = 0; tries < 100; tries++) {
        idle = 0;
        for (int k = 1; k < TAR_ADMIN_INDEX; k++)
            if (ch.t->cbufs[k] && ch.t->cbufs[k]->state == CMD_FREE) idle++;
        ring = (UINT8)(ch.t->freeRing.wr - ch.t->freeRing.rd);
        if (idle == ring && !ch.t->resetPending) break;
        taskDelay(3);
    }
    if (idle != ring) {
        fprintf(stderr, "tarmsg: %d buffers idle, %d in the free ring\n", idle, ring);
        fuzz::need(false, "a command buffer went missing");
    }
    HwScsiHostCmd q{};
    UINT8 inq[64];
    q.target = kId;
    q.atn = q.identify = TRUE;
    q.cdb[0] = 0x12;
    q.cdb[4] = 36;
    q.cdbLen = 6;
    q.in = inq;
    q.inMax = sizeof inq;
    for (int tries = 0; tries < 20; tries++) {
        hwScsiHostStart(ch.host, &q);
        settle(q, 300);
        if (q.state == HW_SCSI_HOST_DONE && q.status == 0) break;
        taskDelay(10);
    }
    if (!(q.state == HW_SCSI_HOST_DONE && q.status == 0 && q.inLen == 36 && memcmp(inq, reply, 36) == 0)) {
        fprintf(stderr, "tarmsg: INQUIRY state %d status %d, %u bytes\n", q.state, q.status, (unsigned)q.inLen);
        fprintf(stderr, "  free %d ring %d/%d reset %u\n", ch.t->freeCount, ch.t->freeRing.rd, ch.t->freeRing.wr,
                (unsigned)ch.t->resetPending);
        for (int k = 1; k < TAR_ADMIN_INDEX; k++) {
            CBUF* o = ch.t->cbufs[k];
            if (o && o->state != CMD_FREE)
                fprintf(stderr, "  cbuf %d state %d ids %02x lun %d st %02x resp %02x cdb %02x\n", k, o->state,
                        o->table[TT_IDS], tarCbufLun(o), o->table[TT_STATE], o->table[TT_RESP], o->cdb[0]);
        }
        fuzz::need(false, "the channel no longer answers INQUIRY");
    }
    return 0;
}
