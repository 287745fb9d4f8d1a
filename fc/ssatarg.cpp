// The SSA host side: SSA hosts known by Query Node and released by
// Quiesce, their SCSI messages turned into the SNOs of accept blocks and
// submitted to the routing core at interrupt level, and the IDEV
// operations that carry data, status and event reports back to the host as
// continue messages.
#include "fc/ssatarg.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/ssaMon.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"

// One slot per host record. ssatarg_init fills the slots once from a single array and they are not
// emptied in this code: a host leaves by a change of its state, so a search must test state as
// well as the pointer.
ssainit* ssainit_list[SSA_MAX_HOSTS];
SsatCtrl* ssatCtrls[SSA_MAX_CTRLS];
int ssa_debug = 0;
int ssa_cmd_trace = 0;
int ssatargTaskPriority = 120;
int ssatargTaskOptions = 0;
int ssatargTaskStackSize = 4096;
int ssa_num_cards = 0;
ITL* tAer = nullptr;
// Per adapter, the back-end channels hidden from its hosts; zero hides nothing. ssaHostDevice
// gives the bit layout.
UINT32 ssaChanMask[SSA_MAX_CTRLS];
TDEV ssaNoLunTdev;

// Zero unless a strong definition replaces the weak one. bindItl reads it at the moment of
// binding, so a later change does not touch nexuses that are already bound.
extern int fctDisableUnitAttention;

namespace {

constexpr UINT32 kAcceptCrq = SSA_CRQ_TARGET;
constexpr int kContinueWaitSecs = 30;  // the adapter answers every continue; this only bounds a lost one

// An accept block is tied for good to one adapter (word 0) and one transaction (word 1);
// ssatarg_init sets both before the first post. The casts through UINT32 need pointers that fit in
// 32 bits.
SsaCtrl* blockCtrl(SNO* b) { return (SsaCtrl*)(uintptr_t)b->idev_data[0]; }
SsaTransaction* blockTrans(SNO* b) { return (SsaTransaction*)(uintptr_t)b->idev_data[1]; }
ssainit* hostOf(IDEV* idev) { return idev ? (ssainit*)idev->handle : nullptr; }

// The top three bits of the opcode are the SCSI command group. 0x28 gives group 1 and 10 bytes,
// 0xA0 gives group 5 and 12, 0x88 gives group 4 and 16. Groups 3, 6 and 7 have no length of their
// own here and take the full 16.
int cdbLength(UINT8 op) {
    switch (op >> 5) {
        case 0: return 6;
        case 1:
        case 2: return 10;
        case 4: return 16;
        case 5: return 12;
        default: return 16;
    }
}

// The accept goes back to the adapter for the next SMS.
void repost(SsaTransaction* t, SNO* block) {
    // State 1 means posted to the adapter, 2 means an SMS is being served. The test stops an
    // accept from being queued twice when two paths finish the same block: the second finds state
    // 1, logs and leaves.
    if (t->u.acc.state != 2) {
        logMsg("done: trans %p in state %d\n", (int)(intptr_t)t, (int)t->u.acc.state);
        return;
    }
    t->u.acc.state = 1;
    t->u.acc.routine = ssatargInbound;
    t->u.acc.arg = block;
    SsaCtrl* c = blockCtrl(block);
    // Posting clears the message that holds the SMS, so whatever is still needed from it, such as
    // the tag and return address of an answer, must have been read before repost is called.
    ssaAcceptSmsCallback(c, t);
    ssaLedActivityOff(c);
}

// A status sent without a task (a command the core gave back with a
// status): the continue's completion frees it and posts the accept again.
void statusDone(UINT8* msg) {
    SsaTransaction* t = zrnTransOf(msg);
    // The block is taken out of the transaction before the transaction is freed, since its
    // contents are not ours afterwards.
    SNO* block = (SNO*)t->u.cont.unused[0];
    ssaFreeTransaction(t);
    if (block) repost(blockTrans(block), block);
}

// Lays out the continue from the fields in u.cont, which the caller must have filled in first. The
// done argument decides how completion is handled: zrnTransCompleteCallback for a caller that
// waits, statusDone for an answer sent without waiting.
void buildContinue(SsaTransaction* t, UINT32 done) {
    SsaContUse& c = t->u.cont;
    UINT8* m = t->msg;
    memset(m, 0, 76);
    zrnPut32(m, ZRN_M_CRQ, kAcceptCrq);
    zrnPut32(m, ZRN_M_SELF, (UINT32)(uintptr_t)m);
    m[8] = 1;
    m[9] = c.node;
    // The direction codes are swapped on the wire: dir 1 (from the host) becomes 2 and dir 2 (to
    // the host) becomes 1. Bit 4 is added when a status travels along, so data to the host with
    // its status gives 1 | 4 = 5.
    m[10] = (UINT8)(c.dir == 1 ? 2 : c.dir == 2 ? 1 : 0);
    if (c.flags & 0x80) {
        m[10] |= 4;
        m[11] = c.statusCode;
        m[12] = 0;
        m[13] = c.scsiStatus;
    }
    m[14] = (UINT8)(c.tag >> 8);
    m[15] = (UINT8)c.tag;
    zrnPut32(m, 16, c.retAddr);
    // Data with a direction has its address translated by ssaDataAddr from address and length. A
    // continue with dir 0, such as an event report, carries the plain buffer address, or 0 if
    // there is no buffer.
    zrnPut32(m, 24, c.dir ? ssaDataAddr(c.data, c.dataLen) : (c.data ? (UINT32)(uintptr_t)c.data : 0));
    zrnPut32(m, 28, c.dataLen);
    zrnPut32(m, 32, c.offset);
    zrnPut32(m, ZRN_M_DONE, done);
}

// A continue of the host named in the accept of block.
void contFromBlock(SsaTransaction* t, SNO* block) {
    // Tag, return address and node come from the SMS still lying in the accept's message, so the
    // accept must not have been posted again. The whole of u.cont is cleared here, so callers set
    // their own fields after this call, not before.
    SsaTransaction* acc = blockTrans(block);
    const UINT8* sms = acc->u.acc.sms;
    t->kind = SSA_USE_CONTINUE;
    memset(&t->u.cont, 0, sizeof t->u.cont);
    t->u.cont.tag = (UINT16)(sms[2] << 8 | sms[3]);
    t->u.cont.retAddr = zrnGet32(sms, 4);  // the bytes as the host sent them
    t->u.cont.node = acc->u.acc.info[1];
}

// The accept block's word that says its host has had a status (or a
// response) for the SMS the block serves.
constexpr int kAnswered = 2;

// Answers the SMS without waiting, which makes it usable at interrupt level. From here the block
// belongs to the continue: statusDone posts the accept again when it completes, and the caller
// must not. With no free transaction the accept is posted at once and the host gets no answer.
void sendAnswerAsync(SNO* block, int code, int status) {
    SsaTransaction* t = ssaAllocTransaction();
    if (!t) {
        repost(blockTrans(block), block);
        return;
    }
    block->idev_data[kAnswered] = 1;
    contFromBlock(t, block);
    t->u.cont.bounded = 1;
    t->u.cont.flags = 0x80;
    t->u.cont.statusCode = (UINT8)code;
    t->u.cont.scsiStatus = (UINT8)status;
    // The completion gets nothing but the message, so the block travels in a spare word of the
    // transaction.
    t->u.cont.unused[0] = (UINT32)(uintptr_t)block;
    buildContinue(t, (UINT32)(uintptr_t)(void*)statusDone);
    zrnQueueTransaction(blockCtrl(block), t);
}

void sendStatusAsync(SNO* block, int status) { sendAnswerAsync(block, 0x11, status); }

int abortNone(XACT*) { return 0; }
int clearRsvNone(SNO*) { return 0; }

// The two low bits of a path are ignored: 0x1004 and 0x1007 are the same path, 0x1004 and 0x1008
// are not. Zero marks an empty path slot and matches nothing, not even another zero.
bool samePath(UINT32 a, UINT32 b) { return a != 0 && (a & ~3u) == (b & ~3u); }

// The device of LUNs without one.
int noLunParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[0] == 0x12) {  // INQUIRY: no device is connected at this LUN
        // Allocation length, high byte first: 0x00 0x24 asks for 36 bytes. The reply is cut to the
        // smaller of this and 36, so a host that asks for 5 bytes gets 5.
        int alloc = c[3] << 8 | c[4];
        UINT8* b = (UINT8*)amemcalloc(1, 36, AMEM_IO);
        if (!b) return vcmSendStatus(sno, 8);
        b[0] = 0x7F;
        b[2] = 0x02;
        b[3] = 0x02;
        // Additional length counts the bytes after byte 4: 36 - 5 = 31.
        b[4] = 31;
        int n = alloc < 36 ? alloc : 36;
        int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, b, n, 0, 30);
        amemfree(b);
        return st;
    }
    // Sense key 5 with code 0x25 is the standard "logical unit not supported". It is loaded before
    // the REQUEST SENSE test because that branch copies it straight out of the nexus.
    vcmLoadSense(sno, 5, 0, 0, 0x25, 0, 0, 0);
    if (c[0] == 0x03) {  // REQUEST SENSE: the sense as data, status GOOD
        int alloc = c[4];
        ITL* itl = sno->itl;
        UINT8* b = (UINT8*)amemcalloc(1, 18, AMEM_IO);
        if (!b) return vcmSendStatus(sno, 8);
        memcpy(b, itl->sense, 18);
        // The sense goes to the host as data here, so it must not remain pending for a later
        // command as well.
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
        int n = alloc < 18 ? alloc : 18;
        int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, b, n, 0, 30);
        amemfree(b);
        return st;
    }
    // Status 2 is CHECK CONDITION; the host can then collect the sense loaded above.
    return vcmSendStatus(sno, 2) < 0 ? -1 : 2;
}

int noLunGetInfo(TDEV*, int* chan, int* id, int* lun, UINT32* hi, UINT32* lo) {
    if (chan) *chan = 0;
    if (id) *id = 0;
    if (lun) *lun = 0;
    if (hi) *hi = 0;
    if (lo) *lo = 0;
    return 0;
}

void noLunSetup() {
    // The parse pointer doubles as the mark that setup has been done, so a second call changes
    // nothing.
    if (ssaNoLunTdev.ops.parse) return;
    ssaNoLunTdev.DeviceType = TDEV_TYPE_NONE;
    ssaNoLunTdev.CtrlType = TDEV_CTRL_INVALID;
    ssaNoLunTdev.ops.parse = noLunParse;
    ssaNoLunTdev.ops.getInfo = noLunGetInfo;
    ssaNoLunTdev.ops.abort = abortNone;
    ssaNoLunTdev.ops.clearACA = vcmClearACA;
    ssaNoLunTdev.inquiry[0] = 0x7F;
}

// Binds the nexus to the device now at its LUN, or to the no-LUN device.
void bindItl(ssainit* host, ITL* itl, int lun) {
    bool unbound = !(itl->flags & ITL_FLAG_VALID);
    // A nexus may be bound afresh in two cases: it was never bound, or it sits on the no-LUN
    // device with nothing pending, queued or active. This is how a LUN that gains a device later
    // is picked up by the next command. A nexus on a real device is left alone here;
    // ssatargDeviceGone moves it off.
    bool idle = itl->tdev == &ssaNoLunTdev && itl->CmdPend == 0 && lstCount(&itl->queue) == 0 &&
                lstCount(&itl->activeList) == 0;
    if (!unbound && !idle) return;
    TDEV* dev = ssaHostDevice(host->ctrl, lun);
    if (!dev && !unbound) return;  // still no device: the nexus stays as it is
    int r = vcmInitITL(itl, dev ? dev : &ssaNoLunTdev, &host->idev);
    if (ssa_debug >= 1)
        logMsg("ITL Init Lun %d ITL %p (flag %08xh) TDEV %p IDEV %p Returns %d\n", lun, (int)(intptr_t)itl,
               (int)itl->flags, (int)(intptr_t)itl->tdev, (int)(intptr_t)&host->idev, r);
    if (fctDisableUnitAttention) itl->flags &= ~ITL_FLAG_UA_PENDING;
    // The mark follows the device type, so a nexus bound to the no-LUN device carries it.
    // ssaIdevDone reads it when it decides whether an aborted command needs an answer.
    if (itl->tdev->DeviceType == TDEV_TYPE_NONE) itl->flags |= ITL_FLAG_NO_DEVICE;
}

// Word 0 is the tag for event reports, word 1 the return address and word 2 the node. A tag of all
// ones means that no reporting is set up.
void aenClear(ITL* itl) {
    itl->flags &= ~SSA_ITL_AEN;
    itl->hostWords[0] = 0xFFFFFFFFu;
    itl->hostWords[1] = itl->hostWords[2] = 0;
}

}  // namespace

extern "C" {

// Works on the bytes alone and touches no host or adapter state. Fields not set for a kind stay
// zero from the memset. A null or short SMS comes back as SSA_SMS_UNKNOWN, and so does a command
// type with fewer than 32 bytes.
int ssaSmsDecode(const UINT8* sms, int len, SsaSms* o) {
    memset(o, 0, sizeof *o);
    o->kind = SSA_SMS_UNKNOWN;
    if (!sms || len < 16) return o->kind;
    o->type = sms[0];
    switch (sms[0]) {
        case 0x00:
        case 0x06:
            o->kind = sms[0] == 0 ? SSA_SMS_QUERY_NODE : SSA_SMS_QUIESCE;
            o->retAddr = zrnGet32(sms, 4);
            o->uidHi = zrnGet32(sms, 8);
            o->uidLo = zrnGet32(sms, 12);
            // An identifier is accepted with at most 16 bits in the high word: 0x0000FFFF passes,
            // 0x00010000 does not.
            o->uidValid = o->uidHi <= 0xFFFF;
            return o->kind;
        case 0x80:
        case 0x82:
        case 0x83: break;
        default: return o->kind;
    }
    // The CDB starts at byte 16 and can be 16 bytes long, hence the minimum of 32.
    if (len < 32) return o->kind;
    o->kind = SSA_SMS_COMMAND;
    o->function = sms[1];
    o->tag = (UINT16)(sms[2] << 8 | sms[3]);
    // In a command the return address is put together low byte first: bytes 12 34 56 78 give
    // 0x78563412. Host lookup uses this value, while answers reuse the bytes as they lie in the
    // SMS.
    o->retAddr = (UINT32)sms[4] | (UINT32)sms[5] << 8 | (UINT32)sms[6] << 16 | (UINT32)sms[7] << 24;
    o->lun = sms[8];
    o->taskAttr = SNO_TASK_SIMPLE;
    o->cdbLen = 16;
    switch (sms[1]) {
        case 0x10: {
            // Indexed by the two low bits of byte 10: 0 and 2 give ordered, 1 head of queue, 3
            // simple. The mask keeps the index inside the table.
            static const UINT32 attr[4] = {SNO_TASK_ORDERED, SNO_TASK_HEAD_OF_QUEUE, SNO_TASK_ORDERED, SNO_TASK_SIMPLE};
            o->taskAttr = attr[sms[10] & 3];
            o->reqType = SCSIREQ_CMD;
            o->cdbLen = (UINT8)cdbLength(sms[16]);
            break;
        }
        case 0x20:
            o->reqType = SCSIREQ_AEN_ENABLE;
            // Byte 9 equal to 1 turns reporting off, shown by a tag of all ones. Otherwise the tag
            // is 16 bits, so it cannot collide with that value.
            o->aenTag = sms[9] == 1 ? 0xFFFFFFFFu : (UINT32)(sms[10] << 8 | sms[11]);
            break;
        case 0x33: o->reqType = SCSIREQ_TARGET_RESET; break;
        default: o->reqType = SCSIREQ_CLEAR_ACA; break;  // 0x34 and every other function
    }
    return o->kind;
}

// Gives the device at a LUN as hosts of this adapter see it, or null if there is none or its
// channel is hidden. With no adapter, no mask or no usable channel number the device stays
// visible.
TDEV* ssaHostDevice(SsaCtrl* ctrl, int lun) {
    TDEV* t = (TDEV*)mapGetDeviceFromSsaLun(lun);
    if (!t || !ctrl || ctrl->index >= SSA_MAX_CTRLS) return t;
    UINT32 mask = ssaChanMask[ctrl->index];
    if (!mask) return t;
    int chan = 0, id = 0, l = 0;
    UINT32 hi = 0, lo = 0;
    if (vcmGetTargetInfo(t, &chan, &id, &l, &hi, &lo) != 0 || chan < 1) return t;
    UINT32 bit = 0;
    // Mask layout: SCSI channels 1 to 10 use bits 0 to 9, FC channels 1 to 6 bits 10 to 15, SSA
    // channels 1 to 3 bits 16 to 18. FC channel 2 is 1 << 11 = 0x800. A channel outside its range
    // leaves bit at 0 and so is never hidden.
    if (t->CtrlType == TDEV_CTRL_SCSI && chan <= 10) bit = 1u << (chan - 1);
    else if (t->CtrlType == TDEV_CTRL_FC && chan <= 6) bit = 1u << (chan + 9);
    else if (t->CtrlType == TDEV_CTRL_SSA && chan <= 3) bit = 1u << (chan + 15);
    return (mask & bit) ? nullptr : t;
}

int ssatarg_init(void) {
    // The no-LUN device and the host list must be ready before the first accept is posted below:
    // from then on an SMS can arrive at interrupt level and use both.
    noLunSetup();
    ssainit* hosts = (ssainit*)ioCalloc(SSA_MAX_HOSTS, sizeof(ssainit));
    if (!hosts) {
        perror("calloc");
        return -1;
    }
    for (int k = 0; k < SSA_MAX_HOSTS; k++) {
        hosts[k].state = SSA_HOST_UNUSED;
        ssainit_list[k] = &hosts[k];
    }
    if (ssa_debug > 2) printf("ssatarg_init\n");
    int result = 0;
    ssa_num_cards = 0;
    for (int i = 0; i < SSA_MAX_CTRLS; i++) {
        SsaCtrl* c = ssaCtrlGet(i);
        if (ssa_debug > 2) printf("ssatarg_init: Chan %d Ctrl %p\n", i, (void*)c);
        if (!c) continue;
        ssa_num_cards++;
        SsatCtrl* sc = (SsatCtrl*)amemcalloc(1, sizeof(SsatCtrl), AMEM_PCI);
        if (!sc) {
            perror("calloc");
            return -1;
        }
        sc->ctrl = c;
        sc->index = (UINT32)i;
        lstInit(&sc->disks);
        lstInit(&sc->retired);
        ssatCtrls[i] = sc;
        // Set before any accept of this adapter is posted.
        ssaSetMemoryBase(i, (UINT32)(uintptr_t)amemBase());
        SNO* blocks = (SNO*)amemcalloc(SSA_ACCEPTS, sizeof(SNO), AMEM_PCI);
        if (!blocks) {
            perror("calloc");
            return -1;
        }
        for (int k = 0; k < SSA_ACCEPTS; k++) {
            SsaTransaction* t = ssaAllocateAcceptTrans();
            // Running out of transactions is not an error: the adapter works with the accepts it
            // has got so far.
            if (!t) break;
            t->kind = SSA_USE_ACCEPT;
            memset(&t->u.acc, 0, sizeof t->u.acc);
            t->u.acc.routine = ssatargInbound;
            t->u.acc.arg = &blocks[k];
            t->u.acc.state = 1;
            // The block must know its adapter and transaction before the post, since the
            // completion may run before the next line does.
            blocks[k].idev_data[0] = (UINT32)(uintptr_t)c;
            blocks[k].idev_data[1] = (UINT32)(uintptr_t)t;
            ssaAcceptSmsCallback(c, t);
        }
        csRegEventNotify(MAP_EVCLASS, CS_ANY, ssaTargetEventNotify, (void*)(intptr_t)i, CS_NOTIFY_ASAP,
                         &sc->eventHandle);
    }
    if (ssa_num_cards > 0) {
        int h = 0;
        csRegEventNotify(1, CS_ANY, ssaEventNotify, nullptr, CS_NOTIFY_ASAP, &h);
        // The scan task is started once for all adapters, and not at all if none was found; init
        // then returns 0 instead of the result of taskSpawn.
        result = taskSpawn("ssaScan", ssatargTaskPriority, ssatargTaskOptions, ssatargTaskStackSize,
                           (FUNCPTR)ssaDeviceScan);
    }
    return result;
}

// Queues the accept and returns; the SMS comes later through zrnTransCompleteCallbackNoSem. The
// message is rebuilt from zero because the previous SMS was delivered into it.
int ssaAcceptSmsCallback(SsaCtrl* ctrl, SsaTransaction* trans) {
    UINT8* m = trans->msg;
    memset(m, 0, 76);
    zrnPut32(m, ZRN_M_CRQ, kAcceptCrq);
    zrnPut32(m, ZRN_M_SELF, (UINT32)(uintptr_t)m);
    m[8] = 0x00;
    m[9] = 0x80;
    zrnPut32(m, ZRN_M_DONE, (UINT32)(uintptr_t)(void*)zrnTransCompleteCallbackNoSem);
    zrnQueueTransaction(ctrl, trans);
    return 0;
}

// The waiting form: it blocks without limit until an SMS arrives, so it is for task level. It
// fills in the same fields as the callback form but does not call the transaction's routine.
int ssaAcceptSms(SsaCtrl* ctrl, SsaTransaction* trans) {
    UINT8* m = trans->msg;
    memset(m, 0, 76);
    zrnPut32(m, ZRN_M_CRQ, kAcceptCrq);
    zrnPut32(m, ZRN_M_SELF, (UINT32)(uintptr_t)m);
    m[9] = 0x80;
    zrnPut32(m, ZRN_M_DONE, (UINT32)(uintptr_t)(void*)zrnTransCompleteCallback);
    if (zrnPostAndWait(ctrl, trans, WAIT_FOREVER) != 0) {
        perror("semTake ssaAcceptSms");
        return -1;
    }
    if (zrnGet32(m, 16) != 0) return -1;
    trans->u.acc.sms = m + 24;
    trans->u.acc.info[1] = m[20];
    trans->u.acc.info[2] = m[22];
    return 0;
}

SsaTransaction* ssaAllocateAcceptTrans(void) { return ssaAllocTransaction(); }

void zrnTransCompleteCallbackNoSem(UINT8* msg) {
    SsaTransaction* t = zrnTransOf(msg);
    // Word 16 is the result, zero for a received SMS. The SMS stays in the message from byte 24 on
    // and is not copied, so sms is valid until the accept is posted again.
    if (zrnGet32(msg, 16) == 0) {
        t->u.acc.sms = msg + 24;
        t->u.acc.info[1] = msg[20];
        t->u.acc.info[2] = msg[22];
    } else {
        t->u.acc.sms = nullptr;  // nothing received: the routine only posts it again
    }
    if (t->u.acc.routine) t->u.acc.routine(t, t->u.acc.arg);
}

// Runs at interrupt level for each completed accept. A command that targItProcess takes over keeps
// the accept until its answer is out; the other outcomes fall through to the repost at the end,
// without which the adapter would have one accept fewer.
void ssatargInbound(SsaTransaction* trans, void* acceptBlock) {
    SNO* block = (SNO*)acceptBlock;
    if (trans->u.acc.state != 1) {
        logMsg("inbound: accept %p in state %d\n", (int)(intptr_t)trans, (int)trans->u.acc.state);
        return;
    }
    trans->u.acc.state = 2;
    SsaCtrl* c = blockCtrl(block);
    const UINT8* sms = trans->u.acc.sms;
    if (!sms) {
        repost(trans, block);
        return;
    }
    SsaSms d;
    switch (ssaSmsDecode(sms, SSA_SMS_BYTES, &d)) {
        case SSA_SMS_COMMAND:
            // Zero means the block now belongs to the command. Posting it here would wipe the SMS
            // and CDB while they are in use.
            if (targItProcess(trans, block) == 0) return;
            break;
        case SSA_SMS_QUERY_NODE:
            if (!d.uidValid) {
                if (ssa_debug >= 1)
                    logMsg("Invalid Query Node from %08x.%08x  %08x\n", (int)d.uidHi, (int)d.uidLo, (int)d.retAddr);
            } else {
                if (ssa_debug >= 1) logMsg("Query Node from %08x.%08x  %08x\n", (int)d.uidHi, (int)d.uidLo, (int)d.retAddr);
                ssatarg_add_initiator(c, (int)c->adapterNumber, d.retAddr, d.uidHi, d.uidLo);
            }
            break;
        case SSA_SMS_QUIESCE: {
            if (ssa_debug >= 1 || ssa_cmd_trace) logMsg("Quiesce from %08x.%08x\n", (int)d.uidHi, (int)d.uidLo);
            ssainit* h = ssatarg_lookup_uid(d.uidHi, d.uidLo);
            // Only the host itself may release its record: the sender must
            // reach the router by one of the host's own paths on this adapter.
            if (h && (h->ctrl != c || !(samePath(h->path1, d.retAddr) || samePath(h->path2, d.retAddr)))) {
                if (ssa_debug >= 1 || ssa_cmd_trace)
                    logMsg("Quiesce of %08x.%08x from %08x refused\n", (int)d.uidHi, (int)d.uidLo, (int)d.retAddr);
                h = nullptr;
            }
            // A record that was already released has nothing left to stop, so a repeated Quiesce
            // just posts the accept again.
            if (h && h->state == SSA_HOST_ACTIVE) {
                for (int l = 0; l < SSA_HOST_LUNS; l++) {
                    ITL* itl = &h->itl[l];
                    if (!(itl->flags & ITL_FLAG_VALID)) continue;
                    // Tasks are aborted and event reporting is ended while the host is still
                    // active; the record is released after the loop.
                    vcmAbortTaskSet(itl);
                    if (itl->flags & SSA_ITL_AEN) {
                        aenClear(itl);
                        vcmDisableAEN(itl, 0);
                    }
                }
                ssatarg_free_ssainit(h);
            }
            break;
        }
        default:
            logMsg("Unknown SMS (%p)  %02xh %02xh\n", (int)(intptr_t)sms, sms[0], sms[1]);
            break;
    }
    repost(trans, block);
}

int targItProcess(SsaTransaction* trans, SNO* block) {
    SsaCtrl* c = blockCtrl(block);
    const UINT8* sms = trans->u.acc.sms;
    ssaLedActivityOn(c);
    SsaSms d;
    ssaSmsDecode(sms, SSA_SMS_BYTES, &d);
    ssainit* h = ssatarg_lookup_initiator(c, d.retAddr);
    // A host must have announced itself by Query Node first. Without a record there is no nexus to
    // carry the command, so 1 tells the caller to post the accept again, and no answer is sent.
    if (!h) {
        if (ssa_debug >= 1) logMsg("Slot %d Initiator 0x%x not found\n", (int)c->adapterNumber, (int)d.retAddr);
        return 1;
    }
    ITL* itl = &h->itl[d.lun];
    bindItl(h, itl, d.lun);
    SNO* sno = block;
    sno->itl = itl;
    sno->flags = 0;
    // Blocks are reused, so the mark left by the previous command must go before vcmCmd can lead
    // to a completion. If it stayed, ssaIdevDone would take this command as answered.
    sno->idev_data[kAnswered] = 0;
    sno->tag = d.tag;
    sno->buffer = nullptr;
    UINT8* smsIo = (UINT8*)amemToPci((void*)sms);
    // The CDB is used in place inside the SMS. For functions other than 0x10 there is no CDB, and
    // the pointer goes to the start of the SMS with length 16.
    sno->cdb = d.function == 0x10 ? smsIo + 16 : smsIo;
    sno->cdbLen = d.cdbLen;
    sno->taskAttr = d.taskAttr;
    sno->reqType = d.reqType;
    if (ssa_debug >= 1) {
        if (d.function == 0x20) logMsg("Enable AER\n");
        else if (d.function == 0x33) logMsg("Device Reset\n");
        else if (d.function == 0x34) logMsg("Clear ACA\n");
        else if (d.function != 0x10) logMsg("SMS %02xh\n", d.function);
    }
    if (d.function == 0x20) {
        // Each path keeps its own tag. An address not exactly equal to path1 is counted as the
        // second path.
        if (h->path1 == d.retAddr) h->aenTag1 = d.aenTag;
        else h->aenTag2 = d.aenTag;
    }
    int r = vcmCmd(sno);
    // A nonzero result means the command came back and is answered from here: a positive status
    // goes out unchanged, -1 becomes 0x08, BUSY. With 0 the core keeps the command, and the block
    // returns through ssaIdevDone.
    if (r != 0 && r != -1) sendStatusAsync(block, r);  // the core gave the command back with a status
    else if (r == -1) sendStatusAsync(block, 0x08);
    return 0;
}

// Sends one continue and waits for its completion, so it must run in a task. It returns 0 or -1
// with errno set: 128 for a bad direction, 131 when the adapter reports a failure, or the error
// left by the wait.
int ssaContinueSms(SsaCtrl* ctrl, SsaTransaction* trans) {
    SsaContUse& c = trans->u.cont;
    if (c.dir > 2) {
        errno = 128;
        return -1;
    }
    buildContinue(trans, (UINT32)(uintptr_t)(void*)zrnTransCompleteCallback);
    // Any nonzero value of bounded selects the same limit, so 1, 5 and 20 as set by the callers do
    // not differ. At 60 ticks a second the wait is 30 * 60 = 1800 ticks.
    int ticks = c.bounded ? kContinueWaitSecs * sysClkRateGet() : WAIT_FOREVER;
    if (zrnPostAndWait(ctrl, trans, ticks) != 0) {
        // Posting the message may change errno, and the caller should see the reason the wait
        // failed.
        int err = errno;
        ssaPostMsg(ctrl, "sssaContinueSms: semTake fails FATAL!!!");
        errno = err;
        return -1;
    }
    UINT32 w1 = zrnGet32(trans->msg, 40), w2 = zrnGet32(trans->msg, 44);
    if (w1 || w2) {
        ssaPostMsg(ctrl, "smsCont Failed: %s status %02xh", ssaReason((int)w1), w2);
        errno = 131;
        return -1;
    }
    return 0;
}

// Carries one step of a command to the host: data, data with status, status alone or a response
// alone. A step with none of these sends nothing and succeeds. The wait in ssaContinueSms makes
// this a task-level call.
int ssaIdevEntry(XACT* xact) {
    SNO* block = xact->sno;
    SsaCtrl* ctrl = blockCtrl(block);
    SsaTransaction* t = ssaAllocTransaction();
    if (!t) return -1;
    contFromBlock(t, block);
    SsaContUse& c = t->u.cont;
    UINT8* bounce = nullptr;
    bool data = xact->length != 0 && (xact->flags & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST));
    if (data) {
        c.bounded = 5;
        c.data = xact->buffer;
        c.dataLen = (UINT32)xact->length;
        c.offset = xact->offset;
        // Seen from the host: 2 sends data to it, 1 fetches data from it. If both flags are set,
        // sending wins.
        c.dir = (xact->flags & XACT_SEND_DATA_TO_HOST) ? 2 : 1;
        if (c.dataLen & 1) {
            // The adapter moves an even count: an odd piece goes through a
            // buffer one byte longer, so that no byte past the caller's
            // buffer is read or written.
            bounce = (UINT8*)amemcalloc(1, (int)c.dataLen + 1, AMEM_IO);
            if (!bounce) {
                ssaFreeTransaction(t);
                return -1;
            }
            // For 7 bytes the buffer has 8: seven are copied, and the eighth stays zero from the
            // allocation and goes out as padding.
            if (c.dir == 2) memcpy(bounce, xact->buffer, c.dataLen);
            c.data = bounce;
            c.dataLen++;
        }
        if (xact->flags & XACT_SEND_STATUS_TO_HOST) {
            c.flags = 0x80;
            c.statusCode = 0x11;
        }
    } else if (xact->flags & XACT_SEND_STATUS_TO_HOST) {
        c.bounded = 1;
        c.flags = 0x80;
        c.statusCode = 0x11;
    } else if (xact->flags & XACT_SEND_RESPONSE_TO_HOST) {
        c.bounded = 1;
        c.flags = 0x80;
        c.statusCode = 0x03;
    } else {
        ssaFreeTransaction(t);
        return 0;
    }
    if (c.flags & 0x80) {
        c.scsiStatus = xact->status;
        // Marked before the send, so a continue that fails still counts as the answer and
        // ssaIdevDone will not send a second one.
        block->idev_data[kAnswered] = 1;
    }
    int r = ssaContinueSms(ctrl, t);
    if (r == -1)
        logMsg("ssaContinueSms(ctrl %p,  trans %p) returns %d\n", (int)(intptr_t)ctrl, (int)(intptr_t)t, r);
    if (bounce) {
        // The caller's true length is copied, not the rounded one, so the padding byte is dropped.
        // This has to come before the transaction is freed, because c refers into it.
        if (r == 0 && c.dir == 1) memcpy(xact->buffer, bounce, (size_t)xact->length);
        // A bounce buffer whose continue the adapter still holds stays its.
        if (r == 0) amemfree(bounce);
    }
    ssaFreeTransaction(t);
    return r;
}

int ssaIdevDone(SNO* sno) {
    // Every SMS gets its answer before its accept goes back: a task
    // management request its response, a command the routing core ended
    // without a status (aborted, its device gone) CHECK CONDITION. Runs
    // with the fast interrupt lock held at times: nothing here waits.
    // A command the host's own reset or Quiesce aborted gets none: the
    // host's request is the answer.
    ITL* itl = sno->itl;
    bool ownAbort = (sno->flags & SNO_FLAG_ABORT) && itl != nullptr && !(itl->flags & ITL_FLAG_NO_DEVICE);
    // A task management request without an answer gets response code 3 even if its abort flag is
    // set; the exception for the host's own abort covers ordinary commands alone.
    if (!sno->idev_data[kAnswered] && !(sno->reqType == SCSIREQ_CMD && ownAbort)) {
        if (sno->reqType != SCSIREQ_CMD) sendAnswerAsync(sno, 0x03, 0);
        else sendStatusAsync(sno, 2);
        // No repost here: the answer still reads the SMS, and its completion posts the accept.
        return 0;
    }
    repost(blockTrans(sno), sno);
    return 0;
}

// Each output is optional. A missing IDEV or host yields zeros for channel and name instead of a
// failure.
int ssaIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType) {
    ssainit* h = hostOf(idev);
    if (type) *type = IDEV_TYPE_SSA;
    if (chan) *chan = h && h->ctrl ? (int)h->ctrl->adapterNumber : 0;
    if (id) *id = 0;
    if (nameHi) *nameHi = h ? h->uidHi : 0;
    if (nameLo) *nameLo = h ? h->uidLo : 0;
    if (hostType) *hostType = 0;
    return 0;
}

// Overwrites bytes 3 and 7 of INQUIRY data, so the buffer must have at least 8 bytes and the
// device's own values there are lost. In byte 7, 0x02 is the standard bit for command queuing.
int ssaIdevScsiOptions(IDEV*, void* inquiry) {
    UINT8* b = (UINT8*)inquiry;
    b[3] = 0x62;
    b[7] = 0x02;
    return 0;
}

int ssaIdevAenEnable(SNO* sno) {
    ITL* itl = sno->itl;
    SsaTransaction* acc = blockTrans(sno);
    const UINT8* sms = acc->u.acc.sms;
    if (sms[9] != 1) {
        // The three words are written before the flag is set, because ssaIdevAenSend goes by the
        // flag and then uses them.
        itl->hostWords[0] = (UINT32)(sms[10] << 8 | sms[11]);
        itl->hostWords[1] = zrnGet32(sms, 4);
        itl->hostWords[2] = acc->u.acc.info[1];
        // Remembers the nexus that enabled reporting last; testAerSend sends to it.
        tAer = itl;
        itl->flags |= SSA_ITL_AEN;
    } else {
        aenClear(itl);
    }
    return 0;
}

// Reports an event to a host that asked for it, and waits for the adapter. It returns 0 even if
// memory is short or the continue fails, so a caller cannot tell from the result whether the
// report went out.
int ssaIdevAenSend(ITL* itl, void* sense, int len) {
    if (!(itl->flags & SSA_ITL_AEN)) return 0;
    ssainit* h = hostOf(itl->idev);
    const UINT8* s = (const UINT8*)sense;
    // The report is an 8-byte header plus at most 24 bytes of sense, which fills the 32 allocated.
    // 18 bytes of sense give a length of 26; a length of 30 is cut to 24.
    int n = len > 24 ? 24 : len < 0 ? 0 : len;
    UINT8* report = (UINT8*)amemcalloc(1, 32, AMEM_IO);
    if (!report) return 0;
    SsaTransaction* t = ssaAllocTransaction();
    if (!t) {
        amemfree(report);
        return 0;
    }
    report[0] = 0x80;
    report[1] = 0x21;
    report[2] = (UINT8)(itl->hostWords[0] >> 8);
    report[3] = (UINT8)itl->hostWords[0];
    memcpy(report + 8, s, (size_t)n);
    // An unexpected sense code is logged and still sent.
    if (n > 12 && s[12] != 0x2A)
        logMsg("Bad Sense Code for AEN %02xh (%02xh), data at %p\n", s[12], s[13], (int)(intptr_t)s);
    t->kind = SSA_USE_REPORT;
    memset(&t->u.cont, 0, sizeof t->u.cont);
    t->u.cont.bounded = 20;
    t->u.cont.retAddr = itl->hostWords[1];
    t->u.cont.node = (UINT8)itl->hostWords[2];
    t->u.cont.tag = (UINT16)itl->hostWords[0];
    t->u.cont.dir = 0;
    t->u.cont.flags = 0x80;
    t->u.cont.statusCode = 0x21;
    t->u.cont.data = report;
    t->u.cont.dataLen = (UINT32)n + 8;
    SsaCtrl* c = h ? h->ctrl : nullptr;
    ssaLedActivityOn(c);
    int r = ssaContinueSms(c, t);
    if (r == -1) logMsg("AERSend: Continue (ctrl %p,  trans %p) returns %d\n", (int)(intptr_t)c, (int)(intptr_t)t, r);
    ssaFreeTransaction(t);
    // After a failure the adapter may still hold the buffer's address, so it is freed only on
    // success.
    if (r == 0) amemfree(report);
    ssaLedActivityOff(c);
    return 0;
}

// Takes the full LUN list and squeezes out, in place, the entries this host cannot use.
int ssaGetLuns(SNO* sno, void* buf, int, int) {
    int len = 0;
    UINT8* b = (UINT8*)buf;
    mapGetLuns((int)(intptr_t)sno->itl->idev, b, &len);
    ssainit* h = hostOf(sno->itl->idev);
    // An 8-byte header is followed by 8 bytes per LUN: a length of 32 means three entries. If the
    // length stays 0, n is -1, the loop is skipped and an empty list of 8 bytes is returned.
    int n = (len - 8) / 8, out = 0;
    for (int k = 0; k < n; k++) {
        UINT8* e = b + 8 + 8 * k;
        // The two top bits of the first byte are not part of the number. Bytes 01 05 give LUN 261,
        // which is dropped because an SMS has one byte for the LUN.
        int lun = (e[0] & 0x3F) << 8 | e[1];
        if (lun > 255 || !ssaHostDevice(h ? h->ctrl : nullptr, lun)) continue;  // the host reaches LUNs 0..255
        // out never exceeds k, so an entry moves towards the front and does not cover one still to
        // be read.
        if (out != k) memmove(b + 8 + 8 * out, e, 8);
        out++;
    }
    // The header counts the entries without itself: two kept LUNs give 16 here and a return value
    // of 24.
    zrnPut32(b, 0, (UINT32)(8 * out));
    return 8 + 8 * out;
}

int ssatargAenDisable(ITL* itl) {
    if (itl->flags & SSA_ITL_AEN) {
        aenClear(itl);
        vcmDisableAEN(itl, 0);
    }
    return 0;
}

// Makes a slot into a new active host with one path. It forgets the old nexuses without aborting
// anything, so the slot must have no running commands.
int ssatargInitInit(ssainit* host, UINT32 path, UINT32 uidHi, UINT32 uidLo, SsaCtrl* ctrl) {
    host->ctrl = ctrl;
    host->uidHi = uidHi;
    host->uidLo = uidLo;
    host->path1 = path;
    host->path2 = 0;
    host->aenTag1 = host->aenTag2 = 0xFFFFFFFFu;
    host->state = SSA_HOST_ACTIVE;
    host->idev.handle = host;
    memset(&host->idev.ops, 0, sizeof host->idev.ops);
    host->idev.ops.entry = ssaIdevEntry;
    host->idev.ops.done = ssaIdevDone;
    host->idev.ops.getInfo = ssaIdevGetInfo;
    host->idev.ops.abort = abortNone;
    host->idev.ops.scsiOpt = ssaIdevScsiOptions;
    host->idev.ops.aenEnable = ssaIdevAenEnable;
    host->idev.ops.aenSend = ssaIdevAenSend;
    host->idev.ops.getLuns = ssaGetLuns;
    host->idev.ops.clearRsv = clearRsvNone;
    for (ITL& itl : host->itl) itl.flags = 0;  // a new host's nexuses are bound on first use
    return 0;
}

// Returns the record for a host on this adapter, made new if needed, or null if the list is full
// or both its paths are taken. The same identifier on another adapter is a separate record.
ssainit* ssatarg_add_initiator(SsaCtrl* ctrl, int, UINT32 path, UINT32 uidHi, UINT32 uidLo) {
    for (ssainit* h : ssainit_list) {
        if (!h || h->state == SSA_HOST_UNUSED || h->ctrl != ctrl || h->uidHi != uidHi || h->uidLo != uidLo)
            continue;
        // A returning host gets its old record back with the new path as its sole one. Its nexuses
        // are not reset and stay bound as they were.
        if (h->state == SSA_HOST_RELEASED) {
            h->state = SSA_HOST_ACTIVE;
            h->path1 = path;
            h->path2 = 0;
            h->aenTag1 = 0xFFFFFFFFu;
            if (ssa_debug >= 1) logMsg("Returned Inittiator Path %08x.%08x   %08x\n", (int)uidHi, (int)uidLo, (int)path);
            return h;
        }
        // A repeated Query Node by a known path changes nothing, so hosts may send it as often as
        // they like.
        if (h->path1 == path || h->path2 == path) return h;
        if (h->path1 == 0) {
            h->path1 = path;
            h->aenTag1 = 0xFFFFFFFFu;
        } else if (h->path2 == 0) {
            h->path2 = path;
            h->aenTag2 = 0xFFFFFFFFu;
        } else {
            if (ssa_debug >= 1) logMsg("Requested add third initiator ID\n");
            return nullptr;
        }
        if (ssa_debug >= 1) logMsg("Added inittiator Path %08x.%08x   %08x\n", (int)uidHi, (int)uidLo, (int)path);
        return h;
    }
    ssainit* pick = nullptr;
    for (ssainit* h : ssainit_list)
        if (h && h->state == SSA_HOST_UNUSED) {
            pick = h;
            break;
        }
    // Unused slots go first, so that released hosts can return to their records for as long as
    // possible. When none is left, the first released record is given up to the new host.
    if (!pick)
        for (ssainit* h : ssainit_list)
            if (h && h->state == SSA_HOST_RELEASED) {
                pick = h;
                break;
            }
    if (!pick) {
        logMsg("SSA Initiator list full\n");
        return nullptr;
    }
    ssatargInitInit(pick, path, uidHi, uidLo, ctrl);
    if (ssa_debug >= 1) logMsg("Added inittiator %08x.%08x   %08x\n", (int)uidHi, (int)uidLo, (int)path);
    return pick;
}

// Also finds released hosts and looks across adapters, so the caller must check state and ctrl
// itself, as the Quiesce case does.
ssainit* ssatarg_lookup_uid(UINT32 uidHi, UINT32 uidLo) {
    for (ssainit* h : ssainit_list)
        if (h && h->state != SSA_HOST_UNUSED && h->uidHi == uidHi && h->uidLo == uidLo) return h;
    return nullptr;
}

// Only active hosts match, which is why commands from a host are ignored between its Quiesce and
// its next Query Node.
ssainit* ssatarg_lookup_initiator(SsaCtrl* ctrl, UINT32 address) {
    for (ssainit* h : ssainit_list)
        if (h && h->state == SSA_HOST_ACTIVE && h->ctrl == ctrl &&
            (samePath(h->path1, address) || samePath(h->path2, address)))
            return h;
    return nullptr;
}

// Keeps the identifier, paths and nexuses so that ssatarg_add_initiator can revive the record.
// Nothing is aborted here; the caller does that first.
int ssatarg_free_ssainit(ssainit* host) {
    host->state = SSA_HOST_RELEASED;
    if (ssa_debug >= 1)
        for (int k = 0; k < SSA_MAX_HOSTS; k++)
            if (ssainit_list[k] == host) logMsg("Removed Initiator %d\n", k);
    return 0;
}

int testAerSend(void) {
    if (!tAer) {
        printf("tAer is not set\n");
        errno = EINVAL;
        return -1;
    }
    // Fixed-format sense with unit attention (key 6) and code 0xBE at byte 12. As that is not
    // 0x2A, the send logs its bad sense code line and then goes on.
    UINT8 sense[18] = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0xBE, 0xEF, 0, 0, 0, 0};
    return ssaIdevAenSend(tAer, sense, 18);
}

void ssatargDeviceGone(TDEV* tdev) {
    for (ssainit* h : ssainit_list) {
        // Released hosts are searched too, because their records keep nexuses that may still point
        // at the device.
        if (!h || h->state == SSA_HOST_UNUSED) continue;
        for (ITL& itl : h->itl) {
            if (!(itl.flags & ITL_FLAG_VALID) || itl.tdev != tdev) continue;
            UINT32 k = fastIntLock();
            vcmAbortTaskSet(&itl);
            fastIntUnlock(k);
            // The nexus remains valid but now answers as an empty LUN. Once it is idle, bindItl
            // can attach a new device that appears there.
            itl.tdev = &ssaNoLunTdev;
            itl.flags |= ITL_FLAG_NO_DEVICE;
        }
    }
}

}  // extern "C"
