// The SSA adapters: discovery on PCI and bring-up, the register block, the
// mailbox, posting messages into the request slots and draining the
// response slots at interrupt level, the transaction pool, and the
// asynchronous packets that turn adapter news into class 1 events.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/qnvPci.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/ssa.h"
#include "fc/ssaMon.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "platform/bsp/pciConfigLib.h"

// Brings up to three adapters found on PCI into use and carries messages to and from them. Setup
// requests go through the mailbox registers, one exchange at a time under a mutex, with the reply
// polled for. Other messages are posted by writing their address into one of two request slots or,
// when both are taken, wait on reqQueue; the address comes back in a response slot, where zrnISR
// picks it up and calls the function stored in the message. Tasks that post messages or take
// transactions share these lists with interrupt level and so hold fastIntLock. ssaInit has to run
// first, since it fills ssagCtrls and the transaction pool.
SsaCtrl ssagCtrls[SSA_MAX_CTRLS];
int ssagCtrlCount = 0, ssagPrimCtrlCount = 0, ssagSecCtrlCount = 0;
int ssagInitialized = 0;
LIST ssaTransList;
// Read once by ssaTransPoolInit, so a change counts only before ssaInit; 2048 slots of 256 bytes
// take 524288 bytes.
int ssaNumTransactions = 2048;
int ssaWhichMemory = AMEM_SYSTEM;
int ssaUseNonPrefetchSpace = 1;
int ssaBusLatency = 46;
int ssaTransFree = 0;

namespace {

UINT32 rd(const SsaCtrl* c, UINT32 off) { return sysInLong(c->regs + off); }
void wr(const SsaCtrl* c, UINT32 off, UINT32 v) { sysOutLong(c->regs + off, v); }

// The list node lies inside the message at byte 76, so queueing needs no memory and works at
// interrupt level. msgOf is the exact inverse.
NODE* nodeOf(UINT8* msg) { return reinterpret_cast<NODE*>(msg + ZRN_M_NODE); }
UINT8* msgOf(NODE* n) { return reinterpret_cast<UINT8*>(n) - ZRN_M_NODE; }
UINT32 addrOf(const void* p) { return (UINT32)(uintptr_t)p; }

// The first free request slot after the last one used, or -1.
int freeSlot(SsaCtrl* c) {
    for (int k = 1; k <= 2; k++) {
        // With lastReq 1 this tries slot 0, then slot 1; with lastReq 0 it tries 1, then 0. The
        // slots are thus used in turn while both are free.
        int s = (c->lastReq + k) % 2;
        if (rd(c, ZRN_CMDS0 + 4 * (UINT32)s) == 0) return s;
    }
    return -1;
}

// The address must be in the slot before the doorbell rings. Finding the slot and filling it are
// separate steps, so callers keep interrupts locked or run in zrnISR; otherwise two posters could
// choose the same slot.
void post(SsaCtrl* c, int slot, UINT32 addr) {
    wr(c, ZRN_CMDS0 + 4 * (UINT32)slot, addr);
    wr(c, ZRN_DBELL_IN, 4);
    c->lastReq = (UINT16)slot;
}

// The completion of a transaction whose waiter gave up. While its user
// still holds it the answer is only taken (the user's free returns it);
// once the user has let it go (zrnOrphanCallback), the answer returns it
// to the pool. Either way no waiter of a later use hears of it.
void zrnLateCallback(UINT8* msg) { zrnPut32(msg, ZRN_M_DONE, 0); }

void zrnOrphanCallback(UINT8* msg) {
    zrnPut32(msg, ZRN_M_DONE, 0);
    ssaFreeTransaction(zrnTransOf(msg));
}

}  // namespace

extern "C" {

SsaCtrl* ssaCtrlGet(int index) {
    if (index < 0 || index >= ssagCtrlCount) return nullptr;
    return &ssagCtrls[index];
}

// Only clears the state that ssaCtrlIsValid tests. Nothing is sent to the adapter, and messages
// already posted or queued stay where they are.
int ssaCtrlHalt(int index) {
    if (index < 0 || index >= ssagCtrlCount) return -1;
    ssagCtrls[index].state = 0;
    return 0;
}

// The pointer is compared with the table's entries before it is read, so null or a stray address
// gives 0 without being followed.
int ssaCtrlIsValid(SsaCtrl* ctrl) {
    for (int k = 0; k < ssagCtrlCount && k < SSA_MAX_CTRLS; k++)
        if (ctrl == &ssagCtrls[k]) return ctrl->state == 1 ? 1 : 0;
    return 0;
}

int zrnFindNextVantrel(int) {
    int bus = 0, dev = 0, func = 0;
    if (ssagCtrlCount >= SSA_MAX_CTRLS) return -1;
    // The count of adapters found so far serves as the search index, so repeated calls walk
    // through the matching devices. It goes up only at the end, once the record is filled.
    if (pciFindDevice(SSA_VENDOR_ID, SSA_DEVICE_ID, ssagCtrlCount, &bus, &dev, &func) != OK) return -1;
    SsaCtrl* c = &ssagCtrls[ssagCtrlCount];
    memset(c, 0, sizeof *c);
    if (bus == 0) ssagPrimCtrlCount++;
    else ssagSecCtrlCount++;
    c->bus = (UINT8)bus;
    c->device = (UINT8)dev;
    c->function = (UINT8)func;
    c->bus32 = (UINT32)bus;
    // Bus 1, device 3, function 0 gives 0x10000 | 0x1800 = 0x11800.
    c->pciAddr = (UINT32)bus << 16 | (UINT32)dev << 11 | (UINT32)func << 8;
    UINT32 bar = 0;
    pciConfigInLong(bus, dev, func, 0x10, &bar);
    // The low four bits of a PCI memory base register are flags, not address. If the top four bits
    // are zero, bit 27 is dropped too: 0x08001008 becomes 0x00001000, and regs ends up as 0x1040.
    UINT32 window = bar & ~0xFu;
    if ((bar & 0xF0000000u) == 0) window &= ~0x08000000u;
    c->regs = window + 0x40;
    ssagCtrlCount++;
    return 0;
}

int ssaInit(void) {
    if (ssagInitialized == 1) return 0;
    ssagCtrlCount = ssagPrimCtrlCount = ssagSecCtrlCount = 0;
    for (int k = 0; k < SSA_MAX_CTRLS; k++)
        if (zrnFindNextVantrel(0) != 0) break;
    // Finding no adapter leaves ssagInitialized at 0, so a later call searches again.
    if (ssagCtrlCount == 0) return -1;
    ssaTransPoolInit();
    int result = 0;
    for (int k = 0; k < ssagCtrlCount; k++) {
        SsaCtrl* c = &ssagCtrls[k];
        c->state = 0;
        c->index = (UINT32)k;
        c->adapterNumber = (UINT32)k + 1;
        // The first adapter gets 0x10000 | 0x40 = 0x10040.
        c->producer = (UINT32)(k + 1) << 16 | SSA_MODULE << 4;
        result = zrnCtrlInit(c);
        // The first failure ends the bring-up. Later adapters keep the state 0 they got when
        // found, so ssaCtrlIsValid refuses them.
        if (result != 0) break;
    }
    ssa_monitor_init();
    ssagInitialized = 1;
    return result;
}

int zrnCtrlInit(SsaCtrl* ctrl) {
    ctrl->transSize = SSA_TRANS_SIZE;
    // Starting both at 1 makes slot 0 the first one looked at in either direction.
    ctrl->lastReq = ctrl->lastResp = 1;
    lstInit(&ctrl->reqQueue);
    lstInit(&ctrl->freeTargets);
    lstInit(&ctrl->targets);
    lstInit(&ctrl->physDevs);
    lstInit(&ctrl->blkDevs);
    // The mutex must exist before zrnGetInfo, because zrnSendMailboxMessage refuses to work
    // without it.
    if (ctrl->mailMutex == nullptr) ctrl->mailMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    ctrl->state = 1;
    // The result is not needed to go on: if it fails, versions and UID merely keep their old
    // values.
    zrnGetInfo(ctrl);
    pciSetLatency(ctrl->bus, ctrl->device, ctrl->function, ssaBusLatency);
    int r = zrnOpenCrq(ctrl, SSA_CRQ_TARGET, SSA_PROTO_TARGET);
    if (r != 0) {
        printf("No target mode\n");
        ctrl->state = 0;
        return r;
    }
    // The scan fills freeTargets before the asynchronous packets go out, so zrnAsyncCallback finds
    // entries to hand out.
    r = zrnScanForDevices(ctrl);
    if (r != 0) return r;
    UINT16 addr = (UINT16)ctrl->pciAddr;  // device and function: the low half
    qnvPciIntConnect2(ctrl->bus, &addr, (VOIDFUNCPTR)zrnISR, (int)(intptr_t)ctrl);
    // Packets are posted only after zrnISR is connected, as their completion is handled there.
    return zrnQueueAsyncPackets(ctrl);
}

int zrnSendMailboxMessage(SsaCtrl* ctrl, UINT32* msg) {
    // Waiting for the mutex and for the reply both block, which interrupt level must not do.
    if (intContext() || ctrl->mailMutex == nullptr) return -1;
    if (semTake(ctrl->mailMutex, WAIT_FOREVER) != OK) return -1;
    wr(ctrl, ZRN_MAIL_D1, msg[1]);
    wr(ctrl, ZRN_MAIL_D2, msg[2]);
    wr(ctrl, ZRN_MAIL_D3, msg[3]);
    // The command word goes last, once the three data words are in place. Code 0x009 is written as
    // 0x40000009, and the exchange counts as busy until the top four bits read zero.
    wr(ctrl, ZRN_MAIL_CMD, msg[0] | ZRN_MAIL_GO);
    wr(ctrl, ZRN_DBELL_IN, 2);
    // At 60 ticks a second this is 1200 ticks, or 600 polls two ticks apart. On a time-out msg
    // keeps the words that were sent.
    int limit = 20 * sysClkRateGet();
    for (int waited = 0; rd(ctrl, ZRN_MAIL_CMD) & ZRN_MAIL_BUSY; waited += 2) {
        if (waited >= limit) {
            semGive(ctrl->mailMutex);
            return -1;
        }
        taskDelay(2);
    }
    // The reply is read before the mutex is given, or the next sender could overwrite it. It is
    // copied even when the status is not zero, which lets zrnOpenCrq log it.
    msg[0] = rd(ctrl, ZRN_MAIL_CMD);
    msg[1] = rd(ctrl, ZRN_MAIL_D1);
    msg[2] = rd(ctrl, ZRN_MAIL_D2);
    msg[3] = rd(ctrl, ZRN_MAIL_D3);
    semGive(ctrl->mailMutex);
    return msg[0] == 0 ? 0 : -1;
}

int zrnGetInfo(SsaCtrl* ctrl) {
    UINT32 m[4] = {ZRN_MB_GET_INFO, 0, 0, 0};
    int r = zrnSendMailboxMessage(ctrl, m);
    if (r == 0) {
        // A word of 0x01020304 yields firmware 1.2 and hardware 3.4.
        ctrl->fwMajor = (UINT8)(m[1] >> 24);
        ctrl->fwMinor = (UINT8)(m[1] >> 16);
        ctrl->hwMajor = (UINT8)(m[1] >> 8);
        ctrl->hwMinor = (UINT8)m[1];
        ctrl->uidHi = m[2];
        ctrl->uidLo = m[3];
    }
    return r;
}

int zrnSetMemoryBase(SsaCtrl* ctrl, UINT32 base) {
    UINT32 m[4] = {ZRN_MB_SET_MEM_BASE, 0, base, 0};
    return zrnSendMailboxMessage(ctrl, m);
}

int zrnOpenCrq(SsaCtrl* ctrl, UINT32 queue, UINT32 protocol) {
    UINT32 m[4] = {ZRN_MB_OPEN_CRQ, queue, protocol, 0};
    int r = zrnSendMailboxMessage(ctrl, m);
    if (r != 0)
        csLogMsg(ctrl->producer, "zrnOpenCrq: Crq %d Protocol %d returns (0) 0x%x, (1) 0x%x (2) 0x%x, (3) 0x%x\n",
                 (int)queue, (int)protocol, m[0], m[1], m[2], m[3]);
    return r;
}

int zrnPortStatus(SsaCtrl* ctrl, UINT32* status) {
    UINT32 m[4] = {ZRN_MB_PORT_STATUS, 0, 0, 0};
    int r = zrnSendMailboxMessage(ctrl, m);
    if (r == 0 && status) *status = m[1];
    return r;
}

int ssaSetMemoryBase(int index, UINT32 base) {
    if (index > 2) return 4;
    SsaCtrl* c = ssaCtrlGet(index);
    // Also catches the null that ssaCtrlGet returns for a negative or unused index.
    if (!ssaCtrlIsValid(c)) return -1;
    return zrnSetMemoryBase(c, base);
}

int zrnCheckState(SsaCtrl* ctrl, UINT32* code) {
    UINT32 cmd = rd(ctrl, ZRN_MAIL_CMD), d1 = rd(ctrl, ZRN_MAIL_D1);
    // The code counts only if three data registers agree on the same non-zero value. With command
    // 4 and 0x12 in all three, *code becomes 0x12 and the result is -1.
    if (cmd == 4 && d1 != 0 && d1 == rd(ctrl, ZRN_MAIL_D2) && d1 == rd(ctrl, ZRN_MAIL_D3)) {
        if (code) *code = d1;
        return -1;
    }
    return 0;
}

void zrnQueueTransaction(SsaCtrl* ctrl, SsaTransaction* trans) {
    UINT8* m = trans->msg;
    UINT32 k = fastIntLock();
    // ZRN_M_POST is what zrnStartRequestQueue later writes into a slot, and ZRN_M_CTX is how
    // zrnTransOf gets back from the message to its transaction.
    zrnPut32(m, ZRN_M_OWNER, addrOf(m));
    zrnPut32(m, ZRN_M_POST, addrOf(m));
    zrnPut32(m, ZRN_M_CTX, addrOf(trans));
    // A direct post is allowed only when nobody waits, so a new message cannot overtake queued
    // ones.
    int s = lstCount(&ctrl->reqQueue) == 0 ? freeSlot(ctrl) : -1;
    if (s >= 0) {
        post(ctrl, s, addrOf(m));
    } else {
        lstAdd(&ctrl->reqQueue, nodeOf(m));
        zrnStartRequestQueue(ctrl);
    }
    fastIntUnlock(k);
}

void zrnStartRequestQueue(SsaCtrl* ctrl) {
    while (lstCount(&ctrl->reqQueue) > 0) {
        // The slot is found before the message is taken off the queue, so none is lost when both
        // slots are busy. Those left over go out from a later zrnISR or post. Callers hold the
        // interrupt lock or are in zrnISR.
        int s = freeSlot(ctrl);
        if (s < 0) break;
        UINT8* m = msgOf(lstGet(&ctrl->reqQueue));
        post(ctrl, s, zrnGet32(m, ZRN_M_POST));
    }
}

void zrnISR(SsaCtrl* ctrl) {
    if (!(rd(ctrl, ZRN_ICS) & ZRN_ICS_INT)) return;
    UINT32 db = rd(ctrl, ZRN_DBELL_OUT);
    while (db != 0) {
        // The bits are acknowledged before the work is done. A doorbell rung meanwhile then shows
        // up in the read at the loop's end instead of being wiped out.
        wr(ctrl, ZRN_DBELL_OUT, db);
        if (db & 4) zrnProcessResponseList(ctrl);
        // Also sends the packets that zrnAsyncCallback put back on the queue, since it does not
        // post them itself.
        if (lstCount(&ctrl->reqQueue) > 0) zrnStartRequestQueue(ctrl);
        db = rd(ctrl, ZRN_DBELL_OUT);
    }
}

void zrnProcessResponseList(SsaCtrl* ctrl) {
    bool found;
    do {
        found = false;
        for (int k = 1; k <= 2; k++) {
            // lastResp moves during the pass. Starting from 1, slot 0 is taken, k = 2 then looks
            // at slot 0 again, and slot 1 is reached in the next pass, which found guarantees.
            int s = (ctrl->lastResp + k) % 2;
            UINT32 v = rd(ctrl, ZRN_RESP0 + 4 * (UINT32)s);
            if (v == 0) continue;
            wr(ctrl, ZRN_RESP0 + 4 * (UINT32)s, 0);
            ctrl->lastResp = (UINT16)s;
            found = true;
            UINT8* m = (UINT8*)(uintptr_t)v;
            UINT32 done = zrnGet32(m, ZRN_M_DONE);
            // The callback may free or requeue the message, so m is not touched after it. A zero
            // field means nobody wants the answer.
            if (done != 0) ((ZrnDoneFn)(uintptr_t)done)(m);
        }
    } while (found);
}

void zrnTransCompleteCallback(UINT8* msg) {
    SsaTransaction* t = zrnTransOf(msg);
    if (semGive(t->sem) != OK) perror("zrnTransCompleteCallback:semGive");
}

// The message must already name zrnTransCompleteCallback in ZRN_M_DONE, as buildMessage arranges;
// otherwise nothing gives the semaphore.
int zrnPostAndWait(SsaCtrl* ctrl, SsaTransaction* trans, int ticks) {
    zrnQueueTransaction(ctrl, trans);
    if (semTake(trans->sem, ticks) == OK) return 0;
    int err = errno;
    // With interrupts locked, either the semaphore has been given already or the new callback is
    // in place before the answer is handled. errno was saved because the second semTake can change
    // it.
    UINT32 k = fastIntLock();
    // The answer may have come between the time-out and the lock.
    if (semTake(trans->sem, NO_WAIT) == OK) {
        fastIntUnlock(k);
        return 0;
    }
    zrnPut32(trans->msg, ZRN_M_DONE, addrOf((void*)zrnLateCallback));
    fastIntUnlock(k);
    errno = err;
    return -1;
}

int zrnQueueAsyncPackets(SsaCtrl* ctrl) {
    UINT8* p[SSA_ASYNC_PACKETS];
    for (int k = 0; k < SSA_ASYNC_PACKETS; k++) {
        p[k] = (UINT8*)amemcalloc(1, SSA_MSG_SIZE, ssaWhichMemory);
        // Nothing is queued until all eight are allocated, so on failure they can be freed without
        // the adapter knowing their addresses.
        if (!p[k]) {
            while (k-- > 0) amemfree(p[k]);
            return -1;
        }
        zrnPut32(p[k], ZRN_M_CRQ, SSA_CRQ_ASYNC);
        zrnPut32(p[k], ZRN_M_SELF, addrOf(p[k]));
        zrnPut32(p[k], ZRN_M_OWNER, addrOf(p[k]));
        zrnPut32(p[k], ZRN_M_POST, addrOf(p[k]));
        zrnPut32(p[k], ZRN_M_DONE, addrOf((void*)zrnAsyncCallback));
        // Here the context is the adapter, not a transaction, so zrnTransOf must not be used on
        // these packets.
        zrnPut32(p[k], ZRN_M_CTX, addrOf(ctrl));
    }
    UINT32 key = fastIntLock();
    for (UINT8* m : p) lstAdd(&ctrl->reqQueue, nodeOf(m));
    zrnStartRequestQueue(ctrl);
    fastIntUnlock(key);
    return 0;
}

void zrnAsyncCallback(UINT8* msg) {
    SsaCtrl* c = (SsaCtrl*)(uintptr_t)zrnGet32(msg, ZRN_M_CTX);
    UINT32 kind = zrnGet32(msg, 12), param = zrnGet32(msg, 16);
    UINT32 hi = zrnGet32(msg, 20), lo = zrnGet32(msg, 24);
    if (kind == 0x80) {
        NODE* n = lstGet(&c->freeTargets);
        if (!n) {
            csLogMsg(c->producer, "No free Tgt Entries\n");
        } else {
            SsaTarget* t = (SsaTarget*)((UINT8*)n - offsetof(SsaTarget, node));
            t->uidHi = hi;
            t->uidLo = lo;
            t->queue = param;
            // With both marks clear, ssaGetNextTgt opens the queue on its first visit; that blocks
            // and cannot be done here at interrupt level.
            t->marks &= (UINT8) ~(SSA_TGT_OPEN | SSA_TGT_OPEN_FAILED);
            lstAdd(&c->targets, &t->node);
            ssaEvent(c, 1, 3, hi, lo, param);
        }
    } else if (kind == 0x81) {
        SsaTarget* t = zrnFindTgt(c, hi, lo);
        if (t) {
            t->marks &= (UINT8) ~(SSA_TGT_OPEN | SSA_TGT_OPEN_FAILED);
            lstDelete(&c->targets, &t->node);
            // The entry's memory stays in the target block and may be handed out again for another
            // device.
            lstAdd(&c->freeTargets, &t->node);
            ssaEvent(c, 1, 4, hi, lo, param);
        }
    } else if (kind == 0x82) {
        switch (param) {
            case 1: ssaEvent(c, 1, 5, 0, 0, 0); break;
            // The event's first word is 1 or 2: 2 and 3 become 1 and 2 here, and 4 and 5 become 1
            // and 2 below.
            case 2:
            case 3: ssaEvent(c, 1, 1, param - 1, 0, 0); break;
            case 4:
            case 5: ssaEvent(c, 1, 2, param - 3, 0, 0); break;
            default: break;
        }
    }
    lstAdd(&c->reqQueue, nodeOf(msg));
}

int ssaEvent(SsaCtrl* ctrl, int evClass, int code, UINT32 a, UINT32 b, UINT32 c) {
    CsEventMessage m;
    csEvInit(&m, ctrl->producer, evClass, code);
    csEvWordSet(&m, 0, a);
    csEvWordSet(&m, 1, b);
    csEvWordSet(&m, 2, c);
    return csPostEvent(&m);
}

int ssaTransPoolInit(void) {
    printf("Size %d rounded to %d\n", SSA_TRANS_SIZE, SSA_TRANS_SLOT);
    lstInit(&ssaTransList);
    ssaTransFree = 0;
    if (ssaNumTransactions <= 0) return 0;
    UINT8* block = (UINT8*)amemcalloc(ssaNumTransactions, SSA_TRANS_SLOT, ssaWhichMemory);
    if (!block) return 0;
    for (int k = 0; k < ssaNumTransactions; k++) {
        SsaTransaction* t = (SsaTransaction*)(block + (size_t)k * SSA_TRANS_SLOT);
        // The semaphore belongs to the slot for good and is reused with it. If creation fails, the
        // pool keeps the slots made so far.
        t->sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!t->sem) {
            printf("semBCreate fails after %d transactions processed\n", k);
            break;
        }
        t->self = t;
        lstAdd(&ssaTransList, &t->node);
        ssaTransFree++;
    }
    return 0;
}

SsaTransaction* ssaAllocTransaction(void) {
    UINT32 k = fastIntLock();
    NODE* n = lstGet(&ssaTransList);
    if (n) ssaTransFree--;
    fastIntUnlock(k);
    if (!n) {
        logMsg("ssaAllocTransaction Fails!\n");
        return nullptr;
    }
    SsaTransaction* t = (SsaTransaction*)((UINT8*)n - offsetof(SsaTransaction, node));
    // Clears the callback of the previous use. The rest of the transaction still holds old
    // contents, which the user must fill in.
    zrnPut32(t->msg, ZRN_M_DONE, 0);
    return t;
}

void ssaFreeTransaction(SsaTransaction* trans) {
    if (!trans) return;
    UINT32 k = fastIntLock();
    // A transaction whose waiter gave up stays the adapter's until its
    // answer comes back (zrnOrphanCallback frees it then).
    if (zrnGet32(trans->msg, ZRN_M_DONE) == addrOf((void*)zrnLateCallback)) {
        zrnPut32(trans->msg, ZRN_M_DONE, addrOf((void*)zrnOrphanCallback));
    } else {
        lstAdd(&ssaTransList, &trans->node);
        ssaTransFree++;
    }
    fastIntUnlock(k);
}

int ssaGetTransSize(void) { return SSA_TRANS_SIZE; }

UINT32 ssaDataAddr(const void* buf, UINT32 len) {
    UINT32 a = addrOf(buf);
    // Sets bit 27 only for an address from 0x20000000 to 0x2FFFFFFF on a 128-byte boundary with a
    // length in multiples of 128. 0x20000100 with 256 bytes gives 0x28000100, while 0x20000110
    // stays as it is.
    if (ssaUseNonPrefetchSpace && (a & 0xF000007Fu) == 0x20000000u && len % 128 == 0) a |= 0x08000000u;
    return a;
}

}  // extern "C"
