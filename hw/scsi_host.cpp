// Model of a host initiator on a parallel SCSI bus: the commands it has
// started, the bytes it gives and takes in each phase, its message
// answers and reselection by its targets.
#include "hw/scsi_host.h"

#include <cstring>
#include <vector>

struct HwScsiHost {
    HwScsiBus* bus;
    int id;
    HwScsiDev dev;
    std::vector<HwScsiHostCmd*> cmds;
    HwScsiHostCmd* cur;  // on the bus
    UINT8 mo[48];        // message-out bytes pending
    int moLen, moPos;
    UINT8 mi[16];        // the message being received
    int miLen;
    int cdbPos;
    bool useCdb2;
    int askedExt;        // extended messages the host sent: the target's next ones answer them
    bool answeredExt;    // the host answered a negotiation the target started (once a command)
    bool reselecting;    // IDENTIFY of a reselection not seen yet
    int reselTarget;
};

namespace {

std::vector<HwScsiHost*> allHosts;  // under the bus guard

void moSet(HwScsiHost* h, const UINT8* m, int n) {
    memcpy(h->mo, m, (size_t)n);
    h->moLen = n;
    h->moPos = 0;
}

HwScsiHostCmd* findCmd(HwScsiHost* h, int target, int lun, int tag) {
    for (HwScsiHostCmd* c : h->cmds)
        if (c->target == target && c->lun == lun && c->state == HW_SCSI_HOST_DISCONNECTED &&
            (tag < 0 ? c->tagMsg == 0 : (c->tagMsg != 0 && c->tag == tag)))
            return c;
    return nullptr;
}

void finish(HwScsiHost* h, HwScsiHostCmd* c, int state) {
    c->state = state;
    for (size_t k = 0; k < h->cmds.size(); k++)
        if (h->cmds[k] == c) h->cmds.erase(h->cmds.begin() + (long)k);
    if (h->cur == c) h->cur = nullptr;
}

// A whole message from the target.
void message(HwScsiHost* h) {
    UINT8* m = h->mi;
    HwScsiHostCmd* c = h->cur;
    if (c) {
        for (int k = 0; k < h->miLen && c->msgInLen < (int)sizeof c->msgIn; k++) c->msgIn[c->msgInLen++] = m[k];
    }
    if (m[0] & 0x80) {  // IDENTIFY of a reselection
        HwScsiHostCmd* u = findCmd(h, h->reselTarget, m[0] & 0x1F, -1);
        HwScsiHostCmd* any = nullptr;
        for (HwScsiHostCmd* k : h->cmds)
            if (k->target == h->reselTarget && k->lun == (m[0] & 0x1F) && k->state == HW_SCSI_HOST_DISCONNECTED) any = k;
        h->cur = u ? u : any;  // a tagged one is settled by the tag message
        if (h->cur) {
            h->cur->state = HW_SCSI_HOST_ACTIVE;
            h->cur->reselections++;
            h->cur->msgIn[h->cur->msgInLen < 64 ? h->cur->msgInLen++ : 63] = m[0];
        }
        return;
    }
    // The queue tag of a reselection (23h is IGNORE WIDE RESIDUE, no tag).
    if (m[0] >= 0x20 && m[0] <= 0x24 && m[0] != 0x23 && h->miLen == 2) {
        if (h->cur && h->cur->tagMsg && h->cur->tag != m[1]) {
            h->cur->state = HW_SCSI_HOST_DISCONNECTED;
            h->cur->reselections--;
            HwScsiHostCmd* t = findCmd(h, h->cur->target, h->cur->lun, m[1]);
            h->cur = t;
            if (t) t->state = HW_SCSI_HOST_ACTIVE, t->reselections++;
        }
        return;
    }
    if (!c) return;
    switch (m[0]) {
        case 0x00:  // COMMAND COMPLETE
            finish(h, c, HW_SCSI_HOST_DONE);
            return;
        case 0x02:  // SAVE DATA POINTER
            c->savedIn = c->inLen, c->savedOut = c->outDone;
            return;
        case 0x03:  // RESTORE POINTERS: the target sends or takes the data again from there
            c->inLen = c->savedIn, c->outDone = c->savedOut;
            c->restores++;
            return;
        case 0x04:  // DISCONNECT
            c->state = HW_SCSI_HOST_DISCONNECTED;
            h->cur = nullptr;
            return;
        case 0x0A:
        case 0x0B:  // LINKED COMMAND COMPLETE: the next command follows
            h->useCdb2 = true;
            h->cdbPos = 0;
            return;
        case 0x01: {  // extended: answer in kind, or reject
            if (h->askedExt > 0 && !c->rejectMsgs) {  // the answer to the host's own negotiation
                h->askedExt--;
                return;
            }
            // A target that starts negotiating again after the host's
            // answer is refused, as a host would, instead of answered
            // without end.
            if (c->rejectMsgs || h->answeredExt) {
                static const UINT8 rej[1] = {0x07};
                moSet(h, rej, 1);
            } else {
                h->answeredExt = true;
                moSet(h, m, h->miLen);
            }
            return;
        }
        default:
            return;  // MESSAGE REJECT, IGNORE WIDE RESIDUE
    }
}

int msgLength(const UINT8* m, int have) {
    if (m[0] == 0x01) return have >= 2 ? 2 + m[1] : 0;
    if (m[0] >= 0x20 && m[0] <= 0x2F) return 2;
    return 1;
}

// The host found the data it moved in error: ATN with the command's
// error message, once.
void dataError(HwScsiHost* h, HwScsiHostCmd* c) {
    if (!c->errMsg || c->errSent >= (c->errTimes > 0 ? c->errTimes : 1) || h->moPos < h->moLen) return;
    c->errSent++;
    UINT8 m = (UINT8)c->errMsg;
    moSet(h, &m, 1);
}

int opIxfer(void* ctx, int phase, UINT8* buf, int len) {
    auto* h = static_cast<HwScsiHost*>(ctx);
    HwScsiHostCmd* c = h->cur;
    switch (phase) {
        case HW_SCSI_MSG_OUT: {
            int n = h->moLen - h->moPos;
            if (n > len) n = len;
            if (n <= 0) {
                // Nothing to say: MESSAGE REJECT is not right here; a real
                // host sends NO OPERATION.
                buf[0] = 0x08;
                return len >= 1 ? 1 : 0;
            }
            memcpy(buf, h->mo + h->moPos, (size_t)n);
            h->moPos += n;
            return n;
        }
        case HW_SCSI_COMMAND: {
            if (!c) return 0;
            const UINT8* cdb = h->useCdb2 ? c->cdb2 : c->cdb;
            int cl = h->useCdb2 ? c->cdb2Len : c->cdbLen;
            int n = cl - h->cdbPos;
            if (n > len) n = len;
            if (n < 0) n = 0;
            memcpy(buf, cdb + h->cdbPos, (size_t)n);
            h->cdbPos += n;
            return n;
        }
        case HW_SCSI_DATA_OUT: {
            if (!c) return 0;
            UINT32 n = c->outLen - c->outDone;
            if (n > (UINT32)len) n = (UINT32)len;
            if (n) memcpy(buf, c->out + c->outDone, n);
            c->outDone += n;
            dataError(h, c);
            return (int)n;
        }
        case HW_SCSI_DATA_IN: {
            if (!c) return len;
            UINT32 n = c->inMax - c->inLen;
            if (n > (UINT32)len) n = (UINT32)len;
            if (n) memcpy(c->in + c->inLen, buf, n);
            c->inLen += n;
            dataError(h, c);
            return len;  // bytes beyond the room are dropped, as an overrun
        }
        case HW_SCSI_STATUS:
            if (c && len > 0) c->status = buf[0];
            return len;
        case HW_SCSI_MSG_IN:
            for (int k = 0; k < len; k++) {
                if (h->miLen < (int)sizeof h->mi) h->mi[h->miLen++] = buf[k];
                int want = msgLength(h->mi, h->miLen);
                if (want && h->miLen >= want) {
                    message(h);
                    h->miLen = 0;
                }
            }
            return len;
        default:
            return 0;
    }
}

BOOL opIatn(void* ctx) {
    auto* h = static_cast<HwScsiHost*>(ctx);
    return h->moPos < h->moLen;
}

int opReselected(void* ctx, int, int tid) {
    auto* h = static_cast<HwScsiHost*>(ctx);
    bool waiting = false;
    for (HwScsiHostCmd* c : h->cmds) waiting |= c->target == tid && c->state == HW_SCSI_HOST_DISCONNECTED;
    if (!waiting) return -1;
    h->reselTarget = tid;
    h->cur = nullptr;
    h->moLen = h->moPos = 0;
    h->miLen = 0;
    return 0;
}

void opReset(void* ctx) {
    auto* h = static_cast<HwScsiHost*>(ctx);
    while (!h->cmds.empty()) finish(h, h->cmds.front(), HW_SCSI_HOST_LOST);
    h->cur = nullptr;
}

// A message-only connection that ended with the bus free: the tasks its
// task management message named are gone, as the initiator sees them.
void taskManaged(HwScsiHost* h, const HwScsiHostCmd* m) {
    for (int k = 0; k < m->msgsLen; k++) {
        int msg = m->msgs[k];
        if (msg != 0x0D && msg != 0x06 && msg != 0x0E && msg != 0x0C && msg != 0x17) continue;
        for (size_t i = 0; i < h->cmds.size();) {
            HwScsiHostCmd* c = h->cmds[i];
            bool hit = c != m && c->target == m->target;
            if (msg != 0x0C) hit = hit && c->lun == m->lun;
            if (msg == 0x0D) hit = hit && (m->tagMsg ? c->tagMsg && c->tag == m->tag : !c->tagMsg);
            if (hit)
                finish(h, c, HW_SCSI_HOST_ABORTED);
            else
                i++;
        }
        return;
    }
}

void opBusFree(void* ctx) {
    auto* h = static_cast<HwScsiHost*>(ctx);
    HwScsiHostCmd* c = h->cur;
    if (!c) return;
    h->cur = nullptr;
    // A message-only connection (task management) ends with the target
    // letting the bus go; anything else is an unexpected disconnect.
    if (c->cdbLen == 0) {
        taskManaged(h, c);
        finish(h, c, HW_SCSI_HOST_DONE);
    }
    else if (c->state == HW_SCSI_HOST_ACTIVE) finish(h, c, HW_SCSI_HOST_LOST);
}

const HwScsiDevOps hostOps = {nullptr, nullptr, nullptr, nullptr, nullptr, opReselected, opIxfer, opIatn,
                              nullptr, opReset, opBusFree, nullptr};

}  // namespace

extern "C" {

HwScsiHost* hwScsiHostCreate(HwScsiBus* bus, int id) {
    if (id < 0 || id > 15) return nullptr;
    HwScsiGuard g;
    // Two hosts at one id would answer each other's reselections.
    for (HwScsiHost* o : allHosts)
        if (o->bus == bus && o->id == id) return nullptr;
    auto* h = new HwScsiHost{};
    h->bus = bus;
    h->id = id;
    h->dev = {&hostOps, h, 0, (UINT16)(1u << id), "scsi-host"};
    if (hwScsiBusAttach(bus, &h->dev) != OK) {
        delete h;
        return nullptr;
    }
    allHosts.push_back(h);
    return h;
}

int hwScsiHostStart(HwScsiHost* h, HwScsiHostCmd* c) {
    HwScsiGuard g;
    c->state = HW_SCSI_HOST_ACTIVE;
    c->status = -1;
    c->inLen = c->outDone = 0;
    c->msgInLen = 0;
    c->reselections = 0;
    c->restores = 0;
    c->savedIn = c->savedOut = 0;
    c->errSent = 0;
    UINT8 m[48];
    int n = 0;
    if (c->atn) {
        if (c->identify) m[n++] = (UINT8)(0x80 | (c->disc ? 0x40 : 0) | (c->lun & 0x1F));
        if (c->tagMsg) {
            m[n++] = (UINT8)c->tagMsg;
            m[n++] = (UINT8)c->tag;
        }
        for (int k = 0; k < c->msgsLen && n < (int)sizeof m; k++) m[n++] = c->msgs[k];
    }
    moSet(h, m, n);
    h->askedExt = 0;
    h->answeredExt = false;
    for (int k = 0; k < c->msgsLen;) {
        if (c->msgs[k] == 0x01) h->askedExt++;
        int len = msgLength(c->msgs + k, c->msgsLen - k);
        k += len > 0 ? len : 1;
    }
    h->miLen = 0;
    h->cdbPos = 0;
    h->useCdb2 = false;
    h->cur = c;
    h->cmds.push_back(c);
    int r = hwScsiSelect(h->bus, &h->dev, h->id, c->target, c->atn);
    if (r != 0) {
        finish(h, c, r == -1 ? HW_SCSI_HOST_NO_TARGET : HW_SCSI_HOST_LOST);
        return c->state;
    }
    return c->state;
}

void hwScsiHostReset(HwScsiHost* h) { hwScsiBusReset(h->bus, &h->dev); }

void hwScsiHostDestroy(HwScsiHost* h) {
    if (!h) return;
    HwScsiGuard g;
    while (!h->cmds.empty()) finish(h, h->cmds.front(), HW_SCSI_HOST_LOST);
    hwScsiBusDetach(h->bus, &h->dev);
    for (size_t k = 0; k < allHosts.size(); k++)
        if (allHosts[k] == h) allHosts.erase(allHosts.begin() + (long)k);
    delete h;
}

}  // extern "C"
