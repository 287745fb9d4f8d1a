// The SSA adapter as a PCI function: the register block (one read and one
// write function, a case per register), the mailbox messages, the request
// and response slots with the messages they carry (asynchronous packets,
// target-mode accepts and continues, device commands), and the web of
// devices and hosts behind the adapter.
#include "hw/ssa/ssa.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"
#include "hw/uic.h"

namespace {

// Bytes of a message as takeMessage copies it from board memory. Results go back into the same
// message: at byte 12 for an asynchronous packet, 16 for an accept, 40 for a continue and 60 for a
// device command.
constexpr UINT32 MSG_SIZE = 100;
// Queue numbers in a message's first word that are not devices. Device ids stop at 255
// (hwSsaDeviceAdd refuses more), so a device queue cannot collide with these two.
constexpr UINT32 CRQ_ASYNC = 256;
constexpr UINT32 CRQ_TARGET = 258;
constexpr UINT32 REG_OFFSET = 0x40;  // the block's place in BAR 0

// Message fields are big-endian whatever the processor the model runs on, so they are put together
// byte by byte: 00 00 01 02 reads as 258.
UINT32 be32(const UINT8* p) { return (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3]; }
void putBe32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 24);
    p[1] = (UINT8)(v >> 16);
    p[2] = (UINT8)(v >> 8);
    p[3] = (UINT8)v;
}

}  // namespace

struct HwSsaDevice {
    int id = 0;
    UINT32 uidHi = 0, uidLo = 0;
    bool present = true;
};

struct HwSsaHost;
struct HwSsa;

// One SCSI message of a host, from sending to status. It starts WAITING, turns POSTED once its SMS
// sits in an accept message, and DONE when a continue brings a status. Its host's xs list holds it
// until hwSsaExchangeFree or hwSsaDestroyAll deletes it.
struct HwSsaExchange {
    HwSsaHost* host = nullptr;
    UINT16 tag = 0;
    HwSsaCommand cmd{};
    // Bytes the host sends, copied when the command is made, so the caller's buffer is not needed
    // afterwards.
    std::vector<UINT8> out;
    // Bytes the host received; grows to the end of the furthest continue.
    std::vector<UINT8> in;
    HwSsaExchangeState state = HW_SSA_X_WAITING;
    // The SCSI status, or -1 while there is none and when the status SMS code is not 0x11.
    int status = -1;
    int smsCode = 0;
    UINT32 moved = 0;
    bool freed = false;
};

struct HwSsaHost {
    HwSsa* a = nullptr;
    UINT32 uidHi = 0, uidLo = 0, ret = 0;
    UINT8 node = 0;
    // Tag for the next exchange. It skips 0 when it wraps, so 65535 is followed by 1; Query Node
    // and Quiesce leave the tag bytes zero and so match no exchange.
    UINT16 nextTag = 1;
    std::vector<HwSsaExchange*> xs;
    std::vector<std::vector<UINT8>> reports;
};

namespace {
using Adapter = HwSsa;
using Host = HwSsaHost;
using Exchange = HwSsaExchange;
}  // namespace

// A device command in the unit's hands.
struct HwSsaJob {
    HwSsa* a = nullptr;
    UINT32 msg = 0;       // the message's address
    UINT32 data = 0, length = 0;
    HwLuTask task{};
};

// State of one adapter. Work that cannot finish at once waits in queues here: news waits for
// asynchronous packets, SMS for accepts, and finished messages for a free response slot. Each
// queue is retried when its missing half arrives. The world lock guards all of it.
struct HwSsa {
    int index = 0;
    HwPciFunc* fn = nullptr;
    // The BAR address plus REG_OFFSET, or 0 while the window is not claimed.
    UINT32 base = 0;      // register block
    int uicSource = -1;
    // The level last driven on the interrupt line; updateInt compares against it.
    bool level = false;
    UINT32 cmds[2]{}, resp[2]{}, mail[4]{}, dbIn = 0, dbOut = 0, cntrl = 0;
    // The response slot filled last. Starting at 1 makes slot 0 the first one used.
    int lastResp = 1;
    // With stall set, a mailbox doorbell only sets mbPending, and the message is answered when the
    // stall ends. With failed set, doorbells and mailbox writes are ignored.
    bool stall = false, failed = false, mbPending = false;
    int mbCount = 0;
    UINT32 uidHi = 0x00000004, uidLo = 0x5A000000;
    int fw[2] = {2, 5}, hw[2] = {1, 0};
    bool port[2] = {true, true};
    bool wrap = false;
    UINT32 memBase = 0;
    bool targetOpen = false;
    bool started = false;           // the driver has handed over its packets
    std::set<UINT32> open;          // device queues opened
    // Addresses of messages in board memory, each used for one item of news and then handed back
    // through respond.
    std::deque<UINT32> packets;     // asynchronous packets held
    std::deque<UINT32> accepts;     // target-mode accepts held
    std::deque<UINT32> pending;     // finished messages waiting for a response slot
    struct News {
        UINT32 kind, param, uidHi, uidLo;
    };
    std::deque<News> news;
    struct Sms {
        HwSsaHost* host;
        std::vector<UINT8> bytes;
    };
    std::deque<Sms> sms;
    std::vector<HwSsaDevice> devs;
    std::vector<HwSsaHost*> hosts;
};

namespace {

// The adapters in the order they were made, and the one lock for them all. The lock is recursive
// because locked paths can come back in on the same thread, as hwSsaRegWrite does when called by
// code that already holds it.
struct World {
    std::recursive_mutex m;
    Adapter* ad[3]{};
    int count = 0;
};

World& world() {
    static World* w = new World;  // outlives static destructors of callers
    return *w;
}

// The interrupt controller input for a slot, or -1 where none is wired; updateInt then tracks the
// level without driving a line.
int uicSourceOf(int segment, int dev, int fn) {
    if (segment == 0 && fn == 0 && dev == 7) return 26;
    if (segment == 0 && fn == 0 && dev == 8) return 27;
    return -1;
}

UINT64 initiatorOf(const Adapter& a) { return (UINT64)a.uidHi << 32 | a.uidLo; }

// Call this after each change to dbOut. The line stays up while any doorbell bit is set, and the
// controller hears only of changes: a second response before the driver clears bit 4 makes no new
// call.
void updateInt(Adapter& a) {
    bool on = a.dbOut != 0;
    if (on != a.level) {
        a.level = on;
        // The slot's line reaches the interrupt controller as the board
        // sets its polarity at start: active high.
        if (a.uicSource >= 0) hwUicInput(a.uicSource, on ? 1 : 0);
    }
}

// A finished message goes into a free response slot, or waits for one.
void respond(Adapter& a, UINT32 msg) {
    for (int k = 1; k <= 2; k++) {
        int slot = (a.lastResp + k) % 2;
        if (a.resp[slot] == 0 && a.pending.empty()) {
            a.resp[slot] = msg;
            a.lastResp = slot;
            a.dbOut |= 4;
            updateInt(a);
            return;
        }
    }
    a.pending.push_back(msg);
}

// Runs when the driver clears a response slot. It keeps the same alternation and takes the oldest
// message first. With A and B pending, lastResp 1 and only slot 0 cleared, A goes into slot 0 and
// B waits for the next clear.
void refillResponses(Adapter& a) {
    while (!a.pending.empty()) {
        int slot = a.resp[(a.lastResp + 1) % 2] == 0 ? (a.lastResp + 1) % 2 : a.resp[a.lastResp] == 0 ? a.lastResp : -1;
        if (slot < 0) break;
        a.resp[slot] = a.pending.front();
        a.pending.pop_front();
        a.lastResp = slot;
        a.dbOut |= 4;
    }
    updateInt(a);
}

// Pairs the oldest news with the oldest packet until one of the two runs out. The 16 bytes must be
// in the packet before respond shows its address to the driver. A packet carries one item, so the
// driver has to hand it in again to hear more.
void deliverNews(Adapter& a) {
    while (!a.news.empty() && !a.packets.empty() && !a.failed) {
        UINT32 p = a.packets.front();
        a.packets.pop_front();
        Adapter::News n = a.news.front();
        a.news.pop_front();
        UINT8 b[16];
        putBe32(b, n.kind);
        putBe32(b + 4, n.param);
        putBe32(b + 8, n.uidHi);
        putBe32(b + 12, n.uidLo);
        if (hwDmaWrite(p + 12, b, sizeof b) != OK) continue;
        respond(a, p);
    }
}

// Before the first asynchronous packet arrives, news is dropped rather than queued.
void addNews(Adapter& a, UINT32 kind, UINT32 param, UINT32 hi, UINT32 lo) {
    if (!a.started) return;  // the driver learns the web as it stands when it starts
    a.news.push_back({kind, param, hi, lo});
    deliverNews(a);
}

// Pairs queued SMS with accept messages, oldest first. Called from both ends: when a host sends
// and when the driver hands over an accept.
void deliverSms(Adapter& a) {
    while (!a.sms.empty() && !a.accepts.empty() && !a.failed) {
        UINT32 acc = a.accepts.front();
        a.accepts.pop_front();
        Adapter::Sms s = a.sms.front();
        a.sms.pop_front();
        UINT8 b[MSG_SIZE - 16 - 24];  // bytes 16-75
        memset(b, 0, sizeof b);
        b[4] = s.host ? s.host->node : 0;  // byte 20
        // The SMS starts at message byte 24 and has 52 bytes of room; a longer one is cut, a
        // shorter one is followed by zeros.
        memcpy(b + 8, s.bytes.data(), std::min(s.bytes.size(), sizeof b - 8));
        if (hwDmaWrite(acc + 16, b, sizeof b) != OK) continue;
        // The exchange is found again by the tag in SMS bytes 2 and 3, not by a pointer, so one
        // freed while its SMS was queued is simply not found. It must be POSTED before respond,
        // because exchangeOf accepts continues only for posted exchanges.
        for (Exchange* x : s.host ? s.host->xs : std::vector<Exchange*>{})
            if (s.bytes.size() > 3 && x->state == HW_SSA_X_WAITING && x->tag == (s.bytes[2] << 8 | s.bytes[3]))
                x->state = HW_SSA_X_POSTED;
        respond(a, acc);
    }
}

// The present device whose id is the queue number. The pointer leads into the devs vector, so it
// must not be kept past an hwSsaDeviceAdd.
HwSsaDevice* deviceOfQueue(Adapter& a, UINT32 q) {
    for (HwSsaDevice& d : a.devs)
        if (d.present && (UINT32)d.id == q) return &d;
    return nullptr;
}

std::string busName(const Adapter& a) { return "ssa." + std::to_string(a.index); }

// Ends a device command: SSA status at byte 60, a zero word, SCSI status at 68 and residual at 72.
// The result is written before respond, since the driver may read the message as soon as its
// address is in a slot.
void answer(Adapter& a, UINT32 msg, UINT32 ssaStatus, UINT32 scsiStatus, UINT32 residual) {
    UINT8 b[16];
    putBe32(b, ssaStatus);
    putBe32(b + 4, 0);
    putBe32(b + 8, scsiStatus);
    putBe32(b + 12, residual);
    hwDmaWrite(msg + 60, b, sizeof b);
    respond(a, msg);
}

// A data address as the adapter reaches it: the non-prefetchable view of
// the memory board (bit 27 set) is the same memory.
UINT32 busToPhys(UINT32 addr) {
    if ((addr & 0xF8000000u) == 0x28000000u) return addr & ~0x08000000u;
    return addr;
}

void jobReady(HwLuTask* t);
const HwLuPortOps jobOps = {jobReady};

// Moves the task's data and, at its status, answers the message.
void drive(HwSsaJob* j) {
    Adapter& a = *j->a;
    HwLuTask& t = j->task;
    UINT8 chunk[4096];
    for (;;) {
        switch (t.phase) {
            case HW_LU_DATA_IN:
            case HW_LU_DATA_OUT: {
                UINT32 room = j->length > t.moved ? j->length - t.moved : 0;
                // Limited by what the unit has left, the room in the host's buffer and the chunk
                // size: 10000 bytes go as 4096, 4096 and 1808.
                UINT32 n = std::min<UINT32>({t.left, room, (UINT32)sizeof chunk});
                if (n == 0) {  // the device has more than the host asked for
                    hwLuFinish(&t);
                    answer(a, j->msg, HW_SSA_COMPLETE, HW_LU_GOOD, 0);
                    delete j;
                    return;
                }
                // Worked out before the unit is called, because t.moved must still be the offset
                // of this chunk.
                UINT32 at = busToPhys(j->data) + t.moved;
                bool ok;
                if (t.phase == HW_LU_DATA_IN) {
                    UINT32 got = hwLuDataIn(&t, chunk, n);
                    ok = hwDmaWrite(at, chunk, got) == OK;
                } else {
                    ok = hwDmaRead(at, chunk, n) == OK;
                    if (ok) hwLuDataOut(&t, chunk, n);
                }
                if (!ok) {
                    hwLuFinish(&t);
                    // After a failed transfer the whole length is reported as residual, however
                    // many chunks went through.
                    answer(a, j->msg, HW_SSA_DMA_FAILED, 0, j->length);
                    delete j;
                    return;
                }
                break;
            }
            case HW_LU_STATUS: {
                // Status and count are copied out before the task is finished; the residual then
                // comes from the copy. A unit that moved 36 of 512 bytes leaves 476.
                int st = t.status;
                UINT32 moved = t.moved;
                hwLuFinish(&t);
                answer(a, j->msg, HW_SSA_COMPLETE, (UINT32)st, j->length > moved ? j->length - moved : 0);
                delete j;
                return;
            }
            case HW_LU_ABORTED:
                answer(a, j->msg, HW_SSA_ABORTED, 0, j->length);
                delete j;
                return;
            case HW_LU_QUEUED:
            case HW_LU_WAITING: return;  // jobReady goes on
        }
    }
}

// The unit's call when a waiting task can go on. It may come on the unit's own thread, so it takes
// the lock before touching the job or its adapter.
void jobReady(HwLuTask* t) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    drive(static_cast<HwSsaJob*>(t->port));
}

// Starts a command for a unit. The device must be present, have a target on the adapter's bus and
// have its queue opened by mailbox message 0x040; failing any of these, the message is answered at
// once with NO_DEVICE and the full length as residual.
void deviceCommand(Adapter& a, UINT32 msg, const UINT8* m) {
    HwSsaDevice* d = deviceOfQueue(a, be32(m));
    HwLuTarget* tg = d ? hwLuTargetFind(busName(a).c_str(), d->id) : nullptr;
    if (!d || !tg || !a.open.count(be32(m))) {
        answer(a, msg, HW_SSA_NO_DEVICE, 0, be32(m + 16));
        return;
    }
    int function = m[25], lun = m[32];
    // Clear ACA acts on the unit directly and needs no job.
    if (function == 0x34) {
        hwLuClearAca(tg, lun, initiatorOf(a));
        answer(a, msg, HW_SSA_COMPLETE, 0, 0);
        return;
    }
    if (function != 0x10) {
        hwUnimp("ssa", "device function %02xh", function);
        answer(a, msg, HW_SSA_COMMAND_ERROR, 0, be32(m + 16));
        return;
    }
    auto* j = new HwSsaJob;
    j->a = &a;
    j->msg = msg;
    j->data = be32(m + 12);
    // Without a data address the length counts as 0, so the task expects no data and drive has no
    // room to move any.
    j->length = j->data ? be32(m + 16) : 0;
    HwLuTask& t = j->task;
    t.initiator = initiatorOf(a);
    // The message's address serves as the task's tag.
    t.tag = msg;
    t.attr = m[34] == 0 ? HW_LU_HEAD_OF_QUEUE : HW_LU_SIMPLE;
    t.lun = lun;
    memcpy(t.cdb, m + 40, 16);
    t.cdbLen = 16;
    t.expected = j->length;
    t.ops = &jobOps;
    t.port = j;
    hwLuSubmit(tg, &t);
    // A unit that answers at once completes here, before the driver's doorbell write returns;
    // otherwise drive returns and jobReady carries on.
    drive(j);
}

// The posted exchange a continue is meant for. Return addresses are compared without their low two
// bits, so 0x1001 and 0x1002 name the same host. Once an exchange is DONE it no longer matches,
// and a further continue for it is answered INVALID.
Exchange* exchangeOf(Adapter& a, UINT32 ret, UINT16 tag) {
    for (Host* h : a.hosts)
        if ((h->ret & ~3u) == (ret & ~3u))
            for (Exchange* x : h->xs)
                if (x->tag == tag && x->state == HW_SSA_X_POSTED) return x;
    return nullptr;
}

Host* hostOfRet(Adapter& a, UINT32 ret) {
    for (Host* h : a.hosts)
        if ((h->ret & ~3u) == (ret & ~3u)) return h;
    return nullptr;
}

// A continue message: data to or from the host, a status, a report.
void continueMessage(Adapter& a, UINT32 msg, const UINT8* m) {
    int dir = m[10] & 3;
    bool withStatus = (m[10] & 4) != 0;
    int code = m[11], scsi = m[13];
    UINT16 tag = (UINT16)(m[14] << 8 | m[15]);
    // The return address goes back as the host's SMS carried it: least
    // significant byte first.
    UINT32 ret = (UINT32)m[16] | (UINT32)m[17] << 8 | (UINT32)m[18] << 16 | (UINT32)m[19] << 24;
    UINT32 data = busToPhys(be32(m + 24)), len = be32(m + 28), off = be32(m + 32);
    UINT8 st[8] = {};
    Host* h = hostOfRet(a, ret);
    if (!h) {
        putBe32(st, HW_SSA_NO_DEVICE);
        hwDmaWrite(msg + 40, st, sizeof st);
        respond(a, msg);
        return;
    }
    // Reports are handled before the exchange lookup because they belong to the host and need no
    // posted exchange.
    if (withStatus && code == 0x21) {  // an event report: the data is the report
        std::vector<UINT8> r(len);
        if (len && hwDmaRead(data, r.data(), len) != OK) putBe32(st, HW_SSA_DMA_FAILED);
        else h->reports.push_back(r);
        hwDmaWrite(msg + 40, st, sizeof st);
        respond(a, msg);
        return;
    }
    Exchange* x = exchangeOf(a, ret, tag);
    if (!x) {
        putBe32(st, HW_SSA_INVALID);
        hwDmaWrite(msg + 40, st, sizeof st);
        respond(a, msg);
        return;
    }
    bool ok = true;
    if (dir == 1 && len) {  // to the host
        // Continues may come in pieces at any offset: 512 bytes at offset 1024 make the buffer
        // 1536 long, with zeros in any part not yet filled.
        if (x->in.size() < off + len) x->in.resize(off + len);
        ok = hwDmaRead(data, x->in.data() + off, len) == OK;
        x->moved += len;
    } else if (dir == 2 && len) {  // from the host: what it has, zeros past it
        std::vector<UINT8> b(len, 0);
        for (UINT32 k = 0; k < len && off + k < x->out.size(); k++) b[k] = x->out[off + k];
        ok = hwDmaWrite(data, b.data(), len) == OK;
        x->moved += len;
    }
    if (!ok) putBe32(st, HW_SSA_DMA_FAILED);
    // A status counts only if the data in the same message went through; after a failed transfer
    // the exchange stays POSTED and can be continued again.
    if (withStatus && ok) {
        x->status = code == 0x11 ? scsi : -1;
        x->smsCode = code;
        x->state = HW_SSA_X_DONE;
    }
    hwDmaWrite(msg + 40, st, sizeof st);
    respond(a, msg);
}

// Sorts a message by its first word: asynchronous packet, target-mode message or, for any other
// number, a device queue. Packets and accepts are kept and answered later, when there is something
// to put in them.
void takeMessage(Adapter& a, UINT32 msg) {
    UINT8 m[MSG_SIZE];
    if (hwDmaRead(msg, m, sizeof m) != OK) return;
    UINT32 crq = be32(m);
    if (crq == CRQ_ASYNC) {
        // The first packet marks the driver as running; from then on addNews queues changes of the
        // web.
        a.started = true;
        a.packets.push_back(msg);
        deliverNews(a);
    } else if (crq == CRQ_TARGET) {
        // Target-mode messages are refused until mailbox message 0x040 has opened queue 258.
        if (!a.targetOpen) {
            UINT8 st[4];
            putBe32(st, HW_SSA_INVALID);
            hwDmaWrite(msg + 16, st, 4);
            respond(a, msg);
        } else if (m[8] == 0x00 && m[9] == 0x80) {
            a.accepts.push_back(msg);
            deliverSms(a);
        } else if (m[8] == 1) {
            continueMessage(a, msg, m);
        } else {
            hwUnimp("ssa", "target-mode message %02xh %02xh", m[8], m[9]);
        }
    } else {
        deviceCommand(a, msg, m);
    }
}

// The web map: the adapter, its devices and hosts on one loop from port 1
// round to port 2 (or the adapter alone, wrapped or not).
std::vector<UINT32> webMap(Adapter& a) {
    struct N {
        UINT32 flags, hi, lo;
    };
    std::vector<N> nodes{{HW_SSA_NODE_ADAPTER, a.uidHi, a.uidLo}};
    for (HwSsaDevice& d : a.devs)
        if (d.present) nodes.push_back({HW_SSA_NODE_DEVICE, d.uidHi, d.uidLo});
    for (Host* h : a.hosts) nodes.push_back({HW_SSA_NODE_HOST, h->uidHi, h->uidLo});
    std::vector<UINT32> w{(UINT32)nodes.size()};
    int n = (int)nodes.size();
    for (int k = 0; k < n; k++) {
        // Units count from 1, so 0 can stand for a port with no link.
        UINT32 unit = (UINT32)k + 1, p1 = 0, p2 = 0;
        if (n == 1) {
            p1 = p2 = a.wrap ? 1 : 0;
        } else {
            // Node k's port 1 leads back towards the adapter's port 1, its port 2 on.
            p1 = k == 0 ? (a.port[0] ? 2 : 0) : (UINT32)k;
            p2 = k == 0 ? (a.port[1] ? (UINT32)n : 0) : (k + 1 < n ? (UINT32)k + 2 : (a.port[1] ? 1 : 0));
            if (k == 1 && !a.port[0]) p1 = 0;
        }
        w.insert(w.end(), {unit, nodes[(size_t)k].flags << 16, nodes[(size_t)k].hi, nodes[(size_t)k].lo, 2, p1, p2});
    }
    return w;
}

// Answers the message in the four mail words. They hold both request and reply, so the arguments
// are copied out first. The status goes into word 0 with its top four bits clear, so another
// doorbell without a new message is ignored.
void mailbox(Adapter& a) {
    UINT32 code = a.mail[0] & 0x0FFFFFFF & ~0x40000000u;
    UINT32 w1 = a.mail[1], w2 = a.mail[2], w3 = a.mail[3];
    UINT32 st = 0, o1 = 0, o2 = 0, o3 = 0;
    a.mbCount++;
    switch (code) {
        case 0x008:
            // Firmware 2.5 on hardware 1.0 gives 0x02050100.
            o1 = (UINT32)a.fw[0] << 24 | (UINT32)a.fw[1] << 16 | (UINT32)a.hw[0] << 8 | (UINT32)a.hw[1];
            o2 = a.uidHi;
            o3 = a.uidLo;
            break;
        case 0x009: o1 = (a.port[0] ? 0x80u : 0) | (a.port[1] ? 0x40u : 0); break;
        case 0x040:
            // Opens a queue: 258 with size 0 for target mode, or a present device's id with size
            // 128. A device's queue is closed again when the device is removed.
            if (w1 == CRQ_TARGET && w2 == 0) {
                a.targetOpen = true;
                deliverSms(a);
            } else if (w2 == 128 && deviceOfQueue(a, w1)) {
                a.open.insert(w1);
            } else {
                st = HW_SSA_NO_DEVICE;
            }
            break;
        case 0x048: {
            std::vector<UINT32> w = webMap(a);
            UINT32 bytes = (UINT32)w.size() * 4;
            // The caller gives its buffer size in word 2. A map that does not fit is refused
            // whole, with count and length left 0.
            if (w2 < bytes) {
                st = HW_SSA_INVALID;
                break;
            }
            std::vector<UINT8> b(bytes);
            for (size_t k = 0; k < w.size(); k++) putBe32(&b[4 * k], w[k]);
            if (hwDmaWrite(busToPhys(w1), b.data(), bytes) != OK) st = HW_SSA_DMA_FAILED;
            o1 = w[0];
            o2 = bytes;
            break;
        }
        case 0x100: {
            const HwSsaDevice* best = nullptr;
            // Finds the lowest present id above w1, or the lowest of all for 0xFFFFFFFF. The
            // vector is in order of adding, not of id, so the whole of it is searched. Feeding
            // each answer back as w1 walks the devices until 0xFFFFFFFF comes back.
            for (const HwSsaDevice& d : a.devs)
                if (d.present && (w1 == 0xFFFFFFFFu || (UINT32)d.id > w1) && (!best || d.id < best->id)) best = &d;
            o1 = best ? (UINT32)best->id : 0xFFFFFFFFu;
            o2 = best ? best->uidHi : 0;
            o3 = best ? best->uidLo : 0;
            break;
        }
        case 0x103: a.memBase = w2; break;
        case 0x202: {
            // Word 3 holds the region in its top byte and the offset in the rest: 0x01000040 is
            // region 1 from byte 64.
            UINT32 region = w3 >> 24, off = w3 & 0xFFFFFF;
            if (region != 1) {
                hwUnimp("ssa", "adapter region %02xh", region);
                st = HW_SSA_INVALID;
                break;
            }
            char text[256];
            int n = snprintf(text, sizeof text,
                             "Vantrel SSA adapter %04x.%08x firmware %d.%02d hardware %d.%02d\n"
                             "ports %s %s\n",
                             a.uidHi, a.uidLo, a.fw[0], a.fw[1], a.hw[0], a.hw[1], a.port[0] ? "up" : "down",
                             a.port[1] ? "up" : "down");
            UINT32 total = (UINT32)n + 1;
            // The total includes the closing NUL. A read at or past the end returns count 0, which
            // lets a caller read in pieces until nothing is left.
            UINT32 cnt = off >= total ? 0 : std::min(total - off, w1);
            if (cnt && hwDmaWrite(busToPhys(w2), text + off, cnt) != OK) st = HW_SSA_DMA_FAILED;
            o1 = cnt;
            break;
        }
        default:
            hwUnimp("ssa", "mailbox message %03xh", code);
            st = HW_SSA_COMMAND_ERROR;
    }
    a.mail[0] = st;
    a.mail[1] = o1;
    a.mail[2] = o2;
    a.mail[3] = o3;
}

UINT32 regRead(Adapter& a, UINT32 off) {
    switch (off) {
        case 0x00: return a.cmds[0];   // CMDS slot 0
        case 0x04: return a.cmds[1];   // CMDS slot 1
        case 0x08: return a.resp[0];   // RESP slot 0
        case 0x0C: return a.resp[1];   // RESP slot 1
        case 0x10: case 0x14: case 0x18: case 0x1C: return a.mail[(off - 0x10) / 4];  // MAIL
        case 0x20: return a.dbIn;      // PCI to Local DBELL
        case 0x24: return a.dbOut;     // Local to PCI DBELL
        // Derived from dbOut, so it clears with the doorbell and writes to it have no effect.
        case 0x28: return a.dbOut ? 0x2000u : 0;  // ICS
        case 0x2C: return a.cntrl;     // cntrl
        default: hwUnimp("ssa", "register read %02xh", off); return 0;
    }
}

// The doorbell at 0x20 is what starts work: writes to the request slots and mailbox words only
// store values.
void regWrite(Adapter& a, UINT32 off, UINT32 v) {
    switch (off) {
        case 0x00:
        case 0x04: a.cmds[off / 4] = v; break;
        case 0x08:
        case 0x0C:
            a.resp[(off - 8) / 4] = v;
            // Writing 0 is how the driver gives a response slot back, so this is the moment a
            // pending message can move in.
            if (v == 0) refillResponses(a);
            break;
        case 0x10: case 0x14: case 0x18: case 0x1C:
            if (!a.failed) a.mail[(off - 0x10) / 4] = v;
            break;
        case 0x20:
            if (a.failed) break;
            // The mailbox message counts only if word 0 has one of its top four bits set, so the
            // driver must write the words before ringing.
            if ((v & 2) && (a.mail[0] & 0xF0000000u)) {
                if (a.stall) a.mbPending = true;
                else mailbox(a);
            }
            if (v & 4)
                for (int s = 0; s < 2; s++)
                    if (a.cmds[s]) {
                        UINT32 msg = a.cmds[s];
                        // The slot is cleared before the message is taken, so it already reads as
                        // free if the command completes during this write.
                        a.cmds[s] = 0;
                        takeMessage(a, msg);
                    }
            break;
        case 0x24:
            // Writing a 1 clears that bit: with dbOut at 4, writing 4 drops the interrupt line.
            a.dbOut &= ~v;
            updateInt(a);
            break;
        case 0x28: break;
        case 0x2C: a.cntrl = v; break;
        default: hwUnimp("ssa", "register write %02xh", off);
    }
}

// Only 32-bit accesses from offset 0x40 on reach the registers; others read as 0, and winWrite
// ignores them.
UINT32 winRead(void* ctx, UINT32 off, int width) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (off < REG_OFFSET || width != 4) return 0;
    return regRead(*static_cast<Adapter*>(ctx), off - REG_OFFSET);
}

void winWrite(void* ctx, UINT32 off, UINT32 v, int width) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (off < REG_OFFSET || width != 4) return;
    regWrite(*static_cast<Adapter*>(ctx), off - REG_OFFSET, v);
}

// Follows the PCI configuration. The window is claimed only while the command register's memory
// space bit (bit 1) is set, and moves when BAR 0 moves.
void pciChanged(void* ctx, HwPciFunc* fn) {
    Adapter& a = *static_cast<Adapter*>(ctx);
    std::lock_guard<std::recursive_mutex> lk(world().m);
    UINT32 cmd = hwPciCfgGet(fn, 0x04, 2);
    UINT32 mem = (cmd & 2) ? hwPciBarAddr(fn, 0) : 0;
    UINT32 cur = a.base ? a.base - REG_OFFSET : 0;
    if (mem != cur) {
        // The old window is released before the new one is claimed. If the claim fails, base
        // becomes 0 and the next change tries again.
        if (cur) hwRegRelease(cur);
        a.base = mem && hwRegClaim(mem, 256, HW_BIG_ENDIAN, winRead, winWrite, &a, "ssa") == OK ? mem + REG_OFFSET : 0;
    }
}

// Makes an adapter for a PCI slot. It returns NULL for another kind, for a fourth adapter, or if
// the bus refuses the function; the adapter enters the world only once the bus has accepted it.
HwPciFunc* create(int segment, int dev, int fn, const char* kind) {
    if (strcmp(kind, "ssa") != 0) return nullptr;
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    if (w.count >= 3) return nullptr;
    auto* a = new Adapter;
    a->index = w.count;
    // Gives each adapter its own default UID: the third ends in 0x5A000002.
    a->uidLo += (UINT32)a->index;
    a->uicSource = uicSourceOf(segment, dev, fn);
    HwPciFuncDesc d{};
    d.vendor = 0x7E3D;
    d.device = 0xC0ED;
    d.revision = 1;
    d.classCode = 0x0C0200;  // serial bus controller, SSA
    d.subVendor = 0x7E3D;
    d.subDevice = 0x0001;
    d.barSize[0] = 256;
    d.intPin = 1;
    d.changed = pciChanged;
    d.ctx = a;
    HwPciFunc* f = hwPciFunctionAdd(segment, dev, fn, &d, nullptr);
    if (!f) {
        delete a;
        return nullptr;
    }
    a->fn = f;
    w.ad[w.count++] = a;
    return f;
}

// The caller holds the world lock; a number out of range or not yet made gives NULL.
Adapter* adapterAt(int n) { return n >= 0 && n < 3 ? world().ad[n] : nullptr; }

}  // namespace


extern "C" {

STATUS hwSsaRegister(void) {
    static bool done = false;
    if (!done) {
        done = true;
        hwPciKindRegister("ssa", create);
    }
    return OK;
}

HwSsa* hwSsaAt(int n) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return adapterAt(n);
}

UINT32 hwSsaRegBase(const HwSsa* a) { return a->base; }
// Goes through winRead, so tests get the same lock and checks as an access over the bus.
UINT32 hwSsaRegRead(HwSsa* a, UINT32 offset) { return winRead(a, offset + REG_OFFSET, 4); }
void hwSsaRegWrite(HwSsa* a, UINT32 offset, UINT32 value) { winWrite(a, offset + REG_OFFSET, value, 4); }
int hwSsaIntAsserted(const HwSsa* a) { return a->dbOut != 0; }

void hwSsaIdentitySet(HwSsa* a, UINT32 uidHi, UINT32 uidLo, int fwMajor, int fwMinor, int hwMajor, int hwMinor) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    a->uidHi = uidHi;
    a->uidLo = uidLo;
    a->fw[0] = fwMajor;
    a->fw[1] = fwMinor;
    a->hw[0] = hwMajor;
    a->hw[1] = hwMinor;
}

// The mailbox then keeps this signature against the driver's writes. News and SMS stay queued,
// since both deliver loops stop on failed.
void hwSsaFail(HwSsa* a, UINT32 code) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    a->failed = true;
    a->mail[0] = 4;
    a->mail[1] = a->mail[2] = a->mail[3] = code;
}

void hwSsaMailboxStall(HwSsa* a, int on) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    a->stall = on != 0;
    // Several doorbells during a stall leave a single pending message, answered from the mail
    // words as they stand now.
    if (!a->stall && a->mbPending) {
        a->mbPending = false;
        mailbox(*a);
    }
}

int hwSsaMailboxCount(const HwSsa* a) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return a->mbCount;
}

void hwSsaDestroyAll(void) {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    for (Adapter*& a : w.ad) {
        if (!a) continue;
        if (a->base) hwRegRelease(a->base - REG_OFFSET);
        // The adapter owns its hosts and their exchanges, so pointers a test still holds to them
        // are dead after this call.
        for (Host* h : a->hosts) {
            for (Exchange* x : h->xs) delete x;
            delete h;
        }
        // The PCI function stays (the bus has no removal); it no longer
        // reaches the model, whose record is kept for it.
        a->base = 0;
        a = nullptr;
    }
    w.count = 0;
}

void hwSsaPortSet(int n, int port, int up) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Adapter* a = adapterAt(n);
    // Setting a port to the state it already has sends no event.
    if (!a || port < 1 || port > 2 || a->port[port - 1] == (up != 0)) return;
    a->port[port - 1] = up != 0;
    // The parameter is 2 or 3 for port 1 or 2 coming up, and 4 or 5 for port 1 or 2 going down.
    addNews(*a, 0x82, (UINT32)(up ? 1 + port : 3 + port), 0, 0);
    addNews(*a, 0x82, 1, 0, 0);  // the web changed shape
}

void hwSsaWrap(int n, int on) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (Adapter* a = adapterAt(n)) a->wrap = on != 0;
}

STATUS hwSsaDeviceAdd(int n, int id, UINT32 uidHi, UINT32 uidLo) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Adapter* a = adapterAt(n);
    if (!a || id < 0 || id > 255) return ERROR;
    // An id is kept after its device is removed. Adding it again reuses the record with the new
    // UID, while an id still present is refused.
    for (HwSsaDevice& d : a->devs)
        if (d.id == id) {
            if (d.present) return ERROR;
            d = HwSsaDevice{id, uidHi, uidLo, true};
            addNews(*a, 0x80, (UINT32)id, uidHi, uidLo);
            return OK;
        }
    a->devs.push_back(HwSsaDevice{id, uidHi, uidLo, true});
    addNews(*a, 0x80, (UINT32)id, uidHi, uidLo);
    return OK;
}

STATUS hwSsaDeviceRemove(int n, int id) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Adapter* a = adapterAt(n);
    if (!a) return ERROR;
    for (HwSsaDevice& d : a->devs)
        if (d.id == id && d.present) {
            d.present = false;
            // The queue closes with the device, so a device added again under this id must be
            // opened anew before it takes commands.
            a->open.erase((UINT32)id);
            addNews(*a, 0x81, (UINT32)id, d.uidHi, d.uidLo);
            return OK;
        }
    return ERROR;
}

HwSsaHost* hwSsaHostAdd(int n, UINT32 uidHi, UINT32 uidLo, UINT32 retAddr, UINT8 node) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Adapter* a = adapterAt(n);
    if (!a) return nullptr;
    auto* h = new HwSsaHost;
    h->a = a;
    h->uidHi = uidHi;
    h->uidLo = uidLo;
    h->ret = retAddr;
    h->node = node;
    a->hosts.push_back(h);
    return h;
}

// The caller holds the lock. The SMS goes straight into an accept message if one is held,
// otherwise it waits in the adapter's queue.
static void sendSms(Host* h, std::vector<UINT8> b) {
    h->a->sms.push_back({h, std::move(b)});
    deliverSms(*h->a);
}

void hwSsaHostQueryNode(HwSsaHost* h) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    std::vector<UINT8> b(16, 0);
    b[0] = 0x00;
    // Here the return address is big-endian, unlike in a SCSI message, where hwSsaHostCommand puts
    // the least significant byte first.
    putBe32(&b[4], h->ret);
    putBe32(&b[8], h->uidHi);
    putBe32(&b[12], h->uidLo);
    sendSms(h, b);
}

void hwSsaHostQuiesce(HwSsaHost* h, UINT32 uidHi, UINT32 uidLo) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    std::vector<UINT8> b(16, 0);
    b[0] = 0x06;
    putBe32(&b[4], h->ret);
    putBe32(&b[8], uidHi);
    putBe32(&b[12], uidLo);
    sendSms(h, b);
}

void hwSsaHostRaw(HwSsaHost* h, const UINT8* sms, int len) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    sendSms(h, std::vector<UINT8>(sms, sms + len));
}

HwSsaExchange* hwSsaHostCommand(HwSsaHost* h, const HwSsaCommand* c) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    auto* x = new HwSsaExchange;
    x->host = h;
    x->tag = h->nextTag++;
    if (h->nextTag == 0) h->nextTag = 1;
    x->cmd = *c;
    if (c->write && c->out) x->out.assign((const UINT8*)c->out, (const UINT8*)c->out + c->length);
    // Listed before the SMS is sent, because deliverSms may run at once and looks the exchange up
    // in this list to mark it POSTED.
    h->xs.push_back(x);
    std::vector<UINT8> b(32, 0);
    b[0] = 0x80;
    b[1] = (UINT8)c->function;
    b[2] = (UINT8)(x->tag >> 8);
    b[3] = (UINT8)x->tag;
    UINT32 ret = c->retAddr ? c->retAddr : h->ret;
    for (int k = 0; k < 4; k++) b[4 + k] = (UINT8)(ret >> (8 * k));  // least significant byte first
    b[8] = (UINT8)c->lun;
    if (c->function == 0x20) {
        b[9] = c->aenDisable ? 1 : 0;
        b[10] = (UINT8)(c->aenTag >> 8);
        b[11] = (UINT8)c->aenTag;
    } else {
        b[10] = (UINT8)(c->attr & 3);
    }
    memcpy(&b[16], c->cdb, 16);
    if (c->hold) x->state = HW_SSA_X_POSTED;
    else sendSms(h, b);
    return x;
}

HwSsaExchangeState hwSsaExchangeState(const HwSsaExchange* x) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return x->state;
}

UINT16 hwSsaExchangeTag(const HwSsaExchange* x) { return x->tag; }

int hwSsaExchangeStatus(const HwSsaExchange* x, int* smsCode) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (smsCode) *smsCode = x->smsCode;
    return x->status;
}

// The pointer is into the exchange's own buffer: a later continue that grows the buffer, or
// freeing the exchange, makes it invalid.
const UINT8* hwSsaExchangeData(const HwSsaExchange* x, UINT32* len) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (len) *len = (UINT32)x->in.size();
    return x->in.data();
}

UINT32 hwSsaExchangeMoved(const HwSsaExchange* x) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return x->moved;
}

// Takes the exchange off its host's list first, so later lookups by tag cannot reach it. The host
// must still exist.
void hwSsaExchangeFree(HwSsaExchange* x) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    auto& v = x->host->xs;
    for (size_t k = 0; k < v.size(); k++)
        if (v[k] == x) {
            v.erase(v.begin() + (long)k);
            break;
        }
    delete x;
}

int hwSsaHostReports(const HwSsaHost* h) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return (int)h->reports.size();
}

// Copies at most 32 bytes but returns the full length, so a result above 32 means that buf holds
// only the start. An index out of range gives -1.
int hwSsaHostReport(const HwSsaHost* h, int index, UINT8* buf) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (index < 0 || index >= (int)h->reports.size()) return -1;
    const auto& r = h->reports[(size_t)index];
    memcpy(buf, r.data(), std::min<size_t>(r.size(), 32));
    return (int)r.size();
}

}  // extern "C"
