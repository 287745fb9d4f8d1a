// Model of a parallel SCSI target port: the phase sequence of a target in
// front of its logical units, the messages it takes and sends, its
// negotiation answers, disconnection and reselection.
#include "hw/scsi_port.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "hw/scsi/lu.h"

namespace {

// What releasing ACK of the last message-in byte, or the end of a
// message-out phase, leads to.
enum Next {
    N_COMMAND,     // COMMAND phase
    N_CONTINUE,    // the command's own next phase
    N_STATUS,      // STATUS phase
    N_RELEASE,     // let the bus go
    N_FINISH,      // the command is over: finish it, let the bus go
    N_LINKED,      // finish it and take the next linked command
    N_DISCONNECT,  // let the bus go; the command reconnects later
};

// Messages.
constexpr UINT8 M_COMPLETE = 0x00, M_EXTENDED = 0x01, M_SAVE_DP = 0x02, M_RESTORE_PTRS = 0x03, M_DISCONNECT = 0x04,
                M_INIT_ERROR = 0x05, M_ABORT_TASK_SET = 0x06, M_REJECT = 0x07, M_NOP = 0x08,
                M_PARITY = 0x09, M_LINKED = 0x0A, M_TARGET_RESET = 0x0C, M_ABORT_TASK = 0x0D,
                M_CLEAR_TASK_SET = 0x0E, M_CLEAR_ACA = 0x16, M_LUN_RESET = 0x17, M_IGNORE_WIDE = 0x23;
constexpr UINT8 X_SDTR = 0x01, X_WDTR = 0x03, X_PPR = 0x04;

}  // namespace

struct PortTask {
    HwLuTask t;
    HwScsiPort* port;
    int iid;
    bool tagged;
    UINT8 tagMsg, tag;
    bool disc;       // the initiator allows disconnection
    bool linked;
    bool dataIn;     // its data phase sent data
    bool residueSent;
    bool wantResel;  // disconnected and ready to go on
    UINT32 sinceConnect;  // data bytes moved since it last connected
    PortTask* next;
};

struct HwScsiPort {
    HwScsiBus* bus;
    int id;
    char luBus[HW_LU_NAME_LEN];
    HwScsiDev dev;
    HwScsiPortSettings set;
    HwScsiPortNeg neg[16];
    // the connection
    bool conn;
    int iid;
    bool atn;
    int phase;
    UINT8 stray;  // a message byte to send before the next status (0: none)
    bool strayOut;  // asks for MESSAGE OUT before the next status, ATN or not
    UINT8 q[64];  // bytes to send in STATUS or MSG IN
    int qLen, qPos;
    Next after;   // what the message-in bytes lead to
    Next resume;  // where a message-out phase goes on
    UINT8 mo[64];
    int moLen;
    UINT8 cdb[HW_LU_MAX_CDB];
    int cdbLen, cdbWant;
    int lun;
    bool disc, tagged, started;
    UINT8 tagMsg, tag;
    PortTask* cur;
    PortTask* tasks;
    int lastOut;  // the negotiation message sent last (0 none)
    int rejects, completed;
    int resetsSeen;
};

namespace {

void release(HwScsiPort* p);
void toTaskPhase(HwScsiPort* p);
void tryReselect(HwScsiPort* p);

HwLuTarget* target(HwScsiPort* p) { return hwLuTargetFind(p->luBus, p->id); }

void unlink(HwScsiPort* p, PortTask* k) {
    for (PortTask** pp = &p->tasks; *pp; pp = &(*pp)->next)
        if (*pp == k) {
            *pp = k->next;
            break;
        }
    if (p->cur == k) p->cur = nullptr;
    delete k;
}

void msgIn(HwScsiPort* p, const UINT8* m, int n, Next after) {
    HW_SCSI_TRACE("target %d: message in %02x (%d bytes)", p->id, m[0], n);
    memcpy(p->q, m, (size_t)n);
    p->qLen = n;
    p->qPos = 0;
    p->after = after;
    p->phase = HW_SCSI_MSG_IN;
}

void statusPhase(HwScsiPort* p) {
    if (p->strayOut) {
        p->strayOut = false;
        p->resume = N_STATUS;
        p->moLen = 0;
        p->phase = HW_SCSI_MSG_OUT;
        return;
    }
    if (p->stray) {
        const UINT8 m[1] = {p->stray};
        p->stray = 0;
        msgIn(p, m, 1, N_STATUS);
        return;
    }
    PortTask* k = p->cur;
    if (k->t.dropStatus) {  // the command ran; the target lets the bus go
        bool reset = k->t.dropStatus == 2;
        HW_SCSI_TRACE("target %d: %s before status", p->id, reset ? "resets the bus" : "drops the connection");
        hwLuFinish(&k->t);
        p->completed++;
        unlink(p, k);
        if (reset) hwScsiBusReset(p->bus, &p->dev);
        else release(p);
        return;
    }
    int st = k->t.status;
    if (k->linked && st == HW_LU_GOOD) st = 0x10;  // INTERMEDIATE
    else if (k->linked && st == HW_LU_CONDITION_MET) st = 0x14;
    else k->linked = false;
    p->q[0] = (UINT8)st;
    p->qLen = 1;
    p->qPos = 0;
    p->phase = HW_SCSI_STATUS;
}

void doNext(HwScsiPort* p, Next n) {
    switch (n) {
        case N_COMMAND:
            p->phase = HW_SCSI_COMMAND;
            p->cdbLen = 0;
            p->cdbWant = 0;
            return;
        case N_CONTINUE:
            if (p->cur) toTaskPhase(p);
            else doNext(p, N_COMMAND);
            return;
        case N_STATUS:
            statusPhase(p);
            return;
        case N_RELEASE:
            release(p);
            return;
        case N_FINISH:
        case N_LINKED: {
            PortTask* k = p->cur;
            if (k) {
                hwLuFinish(&k->t);
                p->completed++;
                unlink(p, k);
            }
            if (n == N_LINKED) {
                doNext(p, N_COMMAND);
            } else {
                release(p);
            }
            return;
        }
        case N_DISCONNECT: {
            PortTask* k = p->cur;
            if (k) {
                k->sinceConnect = 0;
                HwLuPhase ph = k->t.phase;
                k->wantResel = ph == HW_LU_DATA_IN || ph == HW_LU_DATA_OUT || ph == HW_LU_STATUS;
            }
            release(p);
            return;
        }
    }
}

// The command on the wire goes on in the phase its unit asks for.
void toTaskPhase(HwScsiPort* p) {
    PortTask* k = p->cur;
    switch (k->t.phase) {
        case HW_LU_DATA_IN:
            k->dataIn = true;
            p->phase = HW_SCSI_DATA_IN;
            return;
        case HW_LU_DATA_OUT:
            p->phase = HW_SCSI_DATA_OUT;
            return;
        case HW_LU_STATUS:
            // An odd count on a wide bus: the pad byte of the last word.
            if (k->dataIn && !k->residueSent && p->neg[k->iid].width && (k->t.moved & 1)) {
                static const UINT8 iwr[2] = {M_IGNORE_WIDE, 0x01};
                k->residueSent = true;
                msgIn(p, iwr, 2, N_STATUS);
                return;
            }
            statusPhase(p);
            return;
        case HW_LU_QUEUED:
        case HW_LU_WAITING:
            if (k->disc) {
                static const UINT8 sdpDisc[2] = {M_SAVE_DP, M_DISCONNECT};
                static const UINT8 disc[1] = {M_DISCONNECT};
                if (k->t.moved) msgIn(p, sdpDisc, 2, N_DISCONNECT);
                else msgIn(p, disc, 1, N_DISCONNECT);
            } else {
                p->phase = HW_SCSI_NO_REQ;  // holds the bus until the unit answers
            }
            return;
        case HW_LU_ABORTED:
            unlink(p, k);
            release(p);
            return;
    }
}

void release(HwScsiPort* p) {
    p->conn = false;
    p->cur = nullptr;
    p->phase = HW_SCSI_BUS_FREE;
    p->atn = false;
    hwScsiBusRelease(p->bus);
}

int cdbLength(HwScsiPort* p, UINT8 op) {
    switch (op >> 5) {
        case 0: return 6;
        case 1: case 2: return 10;
        case 4: return 16;
        case 5: return 12;
        case 6: case 7: return p->set.vendorCdbLen;
        default: return 10;
    }
}

int attrOf(UINT8 tagMsg) {
    switch (tagMsg) {
        case 0x21: return HW_LU_HEAD_OF_QUEUE;
        case 0x22: return HW_LU_ORDERED;
        case 0x24: return HW_LU_ACA;
        default: return HW_LU_SIMPLE;
    }
}

void luReady(HwLuTask* t);
const HwLuPortOps portOps = {luReady};

void startCommand(HwScsiPort* p) {
    HwLuTarget* tg = target(p);
    if (!tg) {
        release(p);
        return;
    }
    auto* k = new PortTask{};
    k->port = p;
    k->iid = p->iid;
    k->tagged = p->tagged;
    k->tagMsg = p->tagMsg;
    k->tag = p->tag;
    k->disc = p->disc;
    k->linked = p->cdb[p->cdbLen - 1] & 0x01;
    k->t.initiator = (UINT64)p->iid;
    k->t.tag = p->tagged ? p->tag : 0;
    k->t.attr = p->tagged ? attrOf(p->tagMsg) : HW_LU_UNTAGGED;
    k->t.lun = p->lun;
    memcpy(k->t.cdb, p->cdb, (size_t)p->cdbLen);
    k->t.cdbLen = p->cdbLen;
    k->t.expected = 0;
    k->t.ops = &portOps;
    k->t.port = k;
    k->next = p->tasks;
    p->tasks = k;
    p->cur = k;
    p->started = true;
    HW_SCSI_TRACE("target %d: LUN %d command %02x from %d, tag %s%d", p->id, p->lun, p->cdb[0], p->iid,
                  p->tagged ? "" : "none ", p->tagged ? p->tag : 0);
    hwLuSubmit(tg, &k->t);
    if (p->cur != k) return;  // aborted at once
    HwLuPhase ph = k->t.phase;
    if (k->disc && p->set.discAlways && ph != HW_LU_ABORTED) {
        static const UINT8 disc[1] = {M_DISCONNECT};
        msgIn(p, disc, 1, N_DISCONNECT);
        return;
    }
    toTaskPhase(p);
}

// ---- messages from the initiator

void negReset(HwScsiPort* p, int iid) { p->neg[iid] = {0, 0, 0, 0}; }

int extended(HwScsiPort* p, const UINT8* m, int len, UINT8* reply) {
    if (p->set.negMode == HW_SCSI_NEG_SILENT && len >= 1 && (m[0] == X_SDTR || m[0] == X_WDTR || m[0] == X_PPR))
        return 0;
    bool known = (m[0] == X_SDTR && len == 3) || (m[0] == X_WDTR && len == 2) || (m[0] == X_PPR && len == 6);
    if (!known || p->set.negMode == HW_SCSI_NEG_REJECT) {
        if (!known) p->rejects++;
        reply[0] = M_REJECT;
        return 1;
    }
    HwScsiPortNeg& n = p->neg[p->iid];
    p->lastOut = m[0];
    // What the target can do: wide only when its units say so (and the bus
    // is wide), synchronous only when they say so (else offset 0).
    HwLuTarget* tg = target(p);
    const HwLuIdentity* idy = tg ? hwLuTargetIdentity(tg) : nullptr;
    bool canWide = hwScsiBusWide(p->bus) && idy && idy->wbus16;
    bool canSync = idy && idy->sync;
    if (m[0] == X_SDTR) {
        int period = m[1] < p->set.minPeriod ? p->set.minPeriod : m[1];
        int offset = m[2] > p->set.maxOffset ? p->set.maxOffset : m[2];
        if (!canSync) offset = 0;
        if (period < 10) period = 10;  // SDTR cannot ask for DT timing
        n.period = offset ? period : 0;
        n.offset = offset;
        const UINT8 r[5] = {M_EXTENDED, 3, X_SDTR, (UINT8)period, (UINT8)offset};
        memcpy(reply, r, 5);
        return 5;
    }
    if (m[0] == X_WDTR) {
        int w = m[1] >= 1 && canWide ? 1 : 0;
        n.width = w;
        n.period = n.offset = 0;  // a width agreement resets synchronous transfer
        const UINT8 r[4] = {M_EXTENDED, 2, X_WDTR, (UINT8)w};
        memcpy(reply, r, 4);
        return 4;
    }
    int period = m[1] < p->set.minPeriod ? p->set.minPeriod : m[1];
    int offset = m[3] > p->set.maxOffset ? p->set.maxOffset : m[3];
    if (!canSync) offset = 0;
    int width = m[4] >= 1 && canWide ? 1 : 0;
    int opts = m[5] & 0x02;  // DT only
    if (period < 10 && !(opts & 0x02)) period = 10;
    if (!width) opts = 0;
    if (!opts && period < 10) period = 10;
    n = {offset ? period : 0, offset, width, opts};
    const UINT8 r[8] = {M_EXTENDED, 6, X_PPR, (UINT8)period, 0, (UINT8)offset, (UINT8)width, (UINT8)opts};
    memcpy(reply, r, 8);
    return 8;
}

void msgOutDone(HwScsiPort* p) {
    HW_SCSI_TRACE("target %d: message out %02x (%d bytes)", p->id, p->moLen ? p->mo[0] : 0, p->moLen);
    UINT8 reply[64];
    int rlen = 0;
    Next next = p->resume;
    HwLuTarget* tg = target(p);
    int i = 0;
    bool taskMgmt = false;
    while (i < p->moLen && !taskMgmt) {
        UINT8 b = p->mo[i];
        if (b & 0x80) {  // IDENTIFY
            p->lun = b & 0x1F;
            p->disc = b & 0x40;
            i++;
        } else if (b == 0x20 || b == 0x21 || b == 0x22 || b == 0x24) {
            if (i + 1 >= p->moLen) break;
            p->tagged = true;
            p->tagMsg = b;
            p->tag = p->mo[i + 1];
            i += 2;
        } else if (b == M_EXTENDED) {
            if (i + 1 >= p->moLen) break;
            int len = p->mo[i + 1];
            if (i + 2 + len > p->moLen || len == 0) break;
            int r = extended(p, p->mo + i + 2, len, reply + rlen);
            rlen += r;
            i += 2 + len;
        } else if (b == M_REJECT) {
            // The initiator rejects our last message: a negotiation reply
            // falls back to asynchronous narrow transfers.
            if (p->lastOut) negReset(p, p->iid);
            p->lastOut = 0;
            i++;
        } else if (b == M_NOP || b == M_INIT_ERROR || b == M_PARITY) {
            i++;
        } else if (b == M_ABORT_TASK_SET || b == M_ABORT_TASK || b == M_TARGET_RESET || b == M_LUN_RESET ||
                   b == M_CLEAR_ACA || b == M_CLEAR_TASK_SET) {
            UINT64 ini = (UINT64)p->iid;
            p->cur = nullptr;  // the unit ends what it aborts through its callbacks
            if (tg) {
                switch (b) {
                    case M_ABORT_TASK_SET: hwLuAbortTaskSet(tg, p->lun, ini); break;
                    case M_ABORT_TASK: hwLuAbortTask(tg, p->lun, ini, p->tagged ? p->tag : 0); break;
                    case M_TARGET_RESET:
                        hwLuTargetReset(tg, ini);
                        for (int k = 0; k < 16; k++) negReset(p, k);
                        break;
                    case M_LUN_RESET: hwLuLunReset(tg, p->lun, ini); break;
                    case M_CLEAR_ACA: hwLuClearAca(tg, p->lun, ini); break;
                    default: hwLuClearTaskSet(tg, p->lun, ini); break;
                }
            }
            taskMgmt = true;
            next = N_RELEASE;
        } else {
            p->rejects++;
            reply[rlen++] = M_REJECT;
            i++;
        }
        if (rlen > 48) break;
    }
    p->moLen = 0;
    if (next == N_RELEASE) {
        release(p);
        return;
    }
    if (rlen) msgIn(p, reply, rlen, next);
    else doNext(p, next);
}

// ---- the bus side

int opSelect(void* ctx, int, int iid, BOOL atn) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    if (!target(p)) return -1;
    p->conn = true;
    p->iid = iid;
    p->atn = atn;
    p->lun = 0;
    p->disc = p->tagged = p->started = false;
    p->moLen = 0;
    p->cur = nullptr;
    p->resume = N_COMMAND;
    if (atn) p->phase = HW_SCSI_MSG_OUT;
    else doNext(p, N_COMMAND);
    return 0;
}

int opPhase(void* ctx) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    return p->conn ? p->phase : HW_SCSI_BUS_FREE;
}

int opData(void* ctx) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    if (!p->conn || (p->phase != HW_SCSI_MSG_IN && p->phase != HW_SCSI_STATUS) || p->qPos >= p->qLen) return -1;
    return p->q[p->qPos];
}

// A data phase's piece, moved by the unit (it holds the unit's own lock).
struct LuMove {
    HwLuTask* t;
    UINT8* buf;
    UINT32 n;
    bool in;
};
UINT32 luMove(void* arg) {
    auto* m = static_cast<LuMove*>(arg);
    return m->in ? hwLuDataIn(m->t, m->buf, m->n) : hwLuDataOut(m->t, m->buf, m->n);
}

int opXfer(void* ctx, UINT8* buf, int len) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    if (!p->conn || len <= 0) return 0;
    switch (p->phase) {
        case HW_SCSI_MSG_OUT: {
            int n = len;
            if (n > (int)sizeof p->mo - p->moLen) n = (int)sizeof p->mo - p->moLen;
            memcpy(p->mo + p->moLen, buf, (size_t)n);
            p->moLen += n;
            if (!p->atn) msgOutDone(p);
            return len;
        }
        case HW_SCSI_COMMAND: {
            if (p->cdbWant == 0) p->cdbWant = cdbLength(p, buf[0]);
            int n = p->cdbWant - p->cdbLen;
            if (n > len) n = len;
            memcpy(p->cdb + p->cdbLen, buf, (size_t)n);
            p->cdbLen += n;
            if (p->cdbLen == p->cdbWant) startCommand(p);
            return n;
        }
        case HW_SCSI_DATA_IN:
        case HW_SCSI_DATA_OUT: {
            PortTask* k = p->cur;
            UINT32 want = (UINT32)len;
            if (p->set.discEvery && k->disc && want > p->set.discEvery - k->sinceConnect)
                want = p->set.discEvery - k->sinceConnect;
            LuMove mv = {&k->t, buf, want, p->phase == HW_SCSI_DATA_IN};
            // Without the world's lock where the chip allows it (a long
            // piece): the unit's file I/O then overlaps other buses'.
            UINT32 n = hwScsiBusUnlockedXfer(p->bus, luMove, &mv);
            k->sinceConnect += n;
            HwLuPhase ph = k->t.phase;
            bool same = (p->phase == HW_SCSI_DATA_IN && ph == HW_LU_DATA_IN) ||
                        (p->phase == HW_SCSI_DATA_OUT && ph == HW_LU_DATA_OUT);
            if (!same) {
                toTaskPhase(p);
            } else if (p->set.discEvery && k->disc && k->sinceConnect >= p->set.discEvery) {
                static const UINT8 sdpDisc[2] = {M_SAVE_DP, M_DISCONNECT};
                msgIn(p, sdpDisc, 2, N_DISCONNECT);
            }
            return (int)n;
        }
        case HW_SCSI_STATUS:
        case HW_SCSI_MSG_IN: {
            int n = p->qLen - p->qPos;
            if (n > len) n = len;
            memcpy(buf, p->q + p->qPos, (size_t)n);
            p->qPos += n;
            if (p->phase == HW_SCSI_STATUS && p->qPos == p->qLen) {
                const UINT8 m[1] = {p->cur && p->cur->linked ? M_LINKED : M_COMPLETE};
                msgIn(p, m, 1, p->cur && p->cur->linked ? N_LINKED : N_FINISH);
            }
            return n;
        }
        default:
            return 0;
    }
}

void opAtn(void* ctx, BOOL on) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    bool was = p->atn;
    p->atn = on;
    if (!p->conn) return;
    if (!on && was && p->phase == HW_SCSI_MSG_OUT && p->moLen) {
        msgOutDone(p);
        return;
    }
    // ATN in a command, data or status phase: the target takes the
    // message at once and then goes on where it was.
    if (on && (p->phase == HW_SCSI_COMMAND || p->phase == HW_SCSI_DATA_IN || p->phase == HW_SCSI_DATA_OUT ||
               p->phase == HW_SCSI_STATUS || p->phase == HW_SCSI_NO_REQ)) {
        p->resume = p->started ? (p->phase == HW_SCSI_STATUS ? N_STATUS : N_CONTINUE) : N_COMMAND;
        p->phase = HW_SCSI_MSG_OUT;
        p->moLen = 0;
    }
}

void opAck(void* ctx) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    if (!p->conn || p->phase != HW_SCSI_MSG_IN || p->qPos < p->qLen) return;
    if (p->atn) {
        // The initiator has a message first (MESSAGE REJECT of ours, an
        // abort): take it, then do what the message-in would have led to.
        p->resume = p->after;
        p->phase = HW_SCSI_MSG_OUT;
        p->moLen = 0;
        return;
    }
    doNext(p, p->after);
}

void opReset(void* ctx) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    p->conn = false;
    p->cur = nullptr;
    p->phase = HW_SCSI_BUS_FREE;
    for (int k = 0; k < 16; k++) negReset(p, k);
    // Every unit on the bus sees the reset once, whichever port hears it
    // first.
    static auto* seen = new std::map<std::string, int>;
    int count = hwScsiBusResetCount(p->bus);
    int& last = (*seen)[p->luBus];
    if (last != count) {
        last = count;
        hwLuBusReset(p->luBus);
    }
    // Tasks the reset ended are gone from the units.
    while (p->tasks) unlink(p, p->tasks);
}

void opBusFree(void* ctx) {
    auto* p = static_cast<HwScsiPort*>(ctx);
    if (p->conn) {
        HwScsiConn c = hwScsiBusConn(p->bus);
        if (!c.connected || c.target != &p->dev) {
            // The initiator let the bus go under us: the command on the wire
            // is aborted.
            p->conn = false;
            PortTask* k = p->cur;
            p->cur = nullptr;
            p->phase = HW_SCSI_BUS_FREE;
            if (k) {
                HwLuTarget* tg = target(p);
                k->wantResel = false;
                if (tg) hwLuAbortTask(tg, k->t.lun, k->t.initiator, k->t.tag);
                for (PortTask* q = p->tasks; q; q = q->next)
                    if (q == k) {
                        unlink(p, k);
                        break;
                    }
            }
        }
    }
    tryReselect(p);
}

const HwScsiDevOps portDevOps = {opSelect, opPhase, opXfer, opAtn, opAck, nullptr, nullptr, nullptr, nullptr,
                                 opReset,  opBusFree, opData};

void tryReselect(HwScsiPort* p) {
    if (p->conn) return;
    HwScsiConn c = hwScsiBusConn(p->bus);
    if (c.connected) return;
    for (PortTask* k = p->tasks; k; k = k->next) {
        if (!k->wantResel) continue;
        // The connection stands before the initiator is told, so that it
        // can run on into the reselection's message-in at once.
        p->conn = true;
        p->iid = k->iid;
        p->cur = k;
        p->atn = false;
        p->started = true;
        k->wantResel = false;
        UINT8 m[4] = {(UINT8)(0x80 | k->t.lun), k->tagMsg, k->tag, 0};
        int n = k->tagged ? 3 : 1;
        if (p->set.restorePointers) m[n++] = M_RESTORE_PTRS;
        msgIn(p, m, n, N_CONTINUE);
        int r = hwScsiReselect(p->bus, &p->dev, p->id, k->iid);
        if (r == 0) return;
        if (p->cur == k && p->conn) {
            p->conn = false;
            p->cur = nullptr;
            p->phase = HW_SCSI_BUS_FREE;
        }
        k->wantResel = true;
        return;  // the next bus free tries again
    }
}

void luReady(HwLuTask* t) {
    HwScsiGuard g;
    auto* k = static_cast<PortTask*>(t->port);
    HwScsiPort* p = k->port;
    bool onWire = p->conn && p->cur == k;
    if (t->phase == HW_LU_ABORTED) {
        unlink(p, k);
        if (onWire) release(p);
        return;
    }
    if (onWire) {
        if (p->phase == HW_SCSI_NO_REQ) {
            toTaskPhase(p);
            hwScsiBusReq(p->bus);
        }
        return;
    }
    k->wantResel = true;
    tryReselect(p);
}

}  // namespace

extern "C" {

HwScsiPort* hwScsiPortCreate(HwScsiBus* bus, int id, const char* luBus) {
    if (id < 0 || id > 15) return nullptr;
    HwScsiGuard g;
    auto* p = new HwScsiPort{};
    p->bus = bus;
    p->id = id;
    snprintf(p->luBus, sizeof p->luBus, "%s", luBus);
    p->dev = {&portDevOps, p, (UINT16)(1u << id), 0, "scsi-target"};
    p->set = {HW_SCSI_NEG_ANSWER, FALSE, 0, 9, 31, 10, FALSE};
    p->phase = HW_SCSI_BUS_FREE;
    p->resetsSeen = hwScsiBusResetCount(bus);
    if (hwScsiBusAttach(bus, &p->dev) != OK) {
        delete p;
        return nullptr;
    }
    return p;
}

int hwScsiPortsCreate(HwScsiBus* bus, const char* luBus) {
    int n = 0;
    for (int k = 0;; k++) {
        HwLuTarget* t = hwLuTargetAt(luBus, k);
        if (!t) break;
        if (hwScsiPortCreate(bus, hwLuTargetId(t), luBus)) n++;
    }
    return n;
}

namespace {

BOOL resolvePort(HwScsiBus* bus, int tid, void* arg) {
    const char* luBus = static_cast<const char*>(arg);
    return hwLuTargetFind(luBus, tid) && hwScsiPortCreate(bus, tid, luBus) ? TRUE : FALSE;
}

}  // namespace

void hwScsiPortsOnDemand(HwScsiBus* bus, const char* luBus) {
    char* name = new char[HW_LU_NAME_LEN];
    snprintf(name, HW_LU_NAME_LEN, "%s", luBus);
    hwScsiBusResolverSet(bus, resolvePort, name);
}

void hwScsiPortSet(HwScsiPort* p, const HwScsiPortSettings* s) {
    HwScsiGuard g;
    p->set = *s;
    if (p->set.minPeriod <= 0) p->set.minPeriod = 9;
    if (p->set.maxOffset < 0) p->set.maxOffset = 0;
    if (p->set.vendorCdbLen != 6 && p->set.vendorCdbLen != 10 && p->set.vendorCdbLen != 12 &&
        p->set.vendorCdbLen != 16)
        p->set.vendorCdbLen = 10;
}

void hwScsiPortSettingsGet(HwScsiPort* p, HwScsiPortSettings* s) {
    HwScsiGuard g;
    *s = p->set;
}

HwScsiPortNeg hwScsiPortNegGet(HwScsiPort* p, int iid) {
    HwScsiGuard g;
    return iid >= 0 && iid < 16 ? p->neg[iid] : HwScsiPortNeg{};
}

void hwScsiPortStrayMsg(HwScsiPort* p, UINT8 msg) {
    HwScsiGuard g;
    p->stray = msg;
}

void hwScsiPortStrayMsgOut(HwScsiPort* p) {
    HwScsiGuard g;
    p->strayOut = true;
}

int hwScsiPortRejects(HwScsiPort* p) {
    HwScsiGuard g;
    return p->rejects;
}

int hwScsiPortCompleted(HwScsiPort* p) {
    HwScsiGuard g;
    return p->completed;
}

int hwScsiPortPending(HwScsiPort* p) {
    HwScsiGuard g;
    int n = 0;
    for (PortTask* k = p->tasks; k; k = k->next) n++;
    return n;
}

}  // extern "C"
