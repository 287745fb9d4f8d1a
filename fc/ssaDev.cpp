// SSA devices: the adapter's list of the devices it knows (target
// entries), SCSI commands to them as adapter transactions with automatic
// REQUEST SENSE and CLEAR ACA, bringing a device to the ready state, and
// a block device over one.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/ssa.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// Keeps the table of devices behind an adapter and runs SCSI commands on them. A command takes a
// transaction from the pool, buildMessage lays it out for the device's queue, zrnPostAndWait sends
// it and sleeps, and the statuses are then read from the same message. Transport status and SCSI
// status are separate, so a result of 0 can still carry a SCSI error. zrnScanForDevices must have
// filled the target list before ssaPhysDevCreate can bring up a LUN, and ssaBlkDevCreate then puts
// block reads and writes on top of it. The commands sleep and therefore belong at task level.
SsaTarget* targetOf(NODE* n) { return n ? (SsaTarget*)((UINT8*)n - offsetof(SsaTarget, node)) : nullptr; }

// Twice the time the adapter is given, so its own time-out should be reported first. At 60 ticks a
// second, 5 seconds become 600 ticks, while 0 waits without limit.
int waitTicks(UINT32 seconds) { return seconds ? (int)(2 * seconds * (UINT32)sysClkRateGet()) : WAIT_FOREVER; }

// A message of the device's queue in trans: function, LUN, attribute, CDB.
void buildMessage(SsaTarget* t, int lun, SsaTransaction* tr, int function, UINT32 timeoutMs, UINT32 data,
                  UINT32 len, int attr, const UINT8* cdb, int cdbLen) {
    UINT8* m = tr->msg;
    // Clears up to the list node at byte 76. That includes the status words at 60, 68 and 72, so
    // values from an earlier use of the slot cannot pass for an answer.
    memset(m, 0, 76);
    zrnPut32(m, ZRN_M_CRQ, t->queue);
    zrnPut32(m, ZRN_M_SELF, (UINT32)(uintptr_t)m);
    zrnPut32(m, 8, timeoutMs);
    zrnPut32(m, 12, data);
    zrnPut32(m, 16, len);
    m[24] = 0x80;
    m[25] = (UINT8)function;
    m[32] = (UINT8)lun;
    m[34] = (UINT8)attr;
    // A CDB occupies bytes 40 to 55. Longer ones are cut at 16 bytes and shorter ones are followed
    // by the zeros set above.
    if (cdb && cdbLen > 0) memcpy(m + 40, cdb, (size_t)(cdbLen > 16 ? 16 : cdbLen));
    // Without this callback zrnPostAndWait would never be woken.
    zrnPut32(m, ZRN_M_DONE, (UINT32)(uintptr_t)(void*)zrnTransCompleteCallback);
}

// Fills a transaction for one command of this layer.
void devUse(SsaTransaction* tr, UINT8* cdb, int cdbLen, void* data, UINT32 len, int dir, UINT32 timeout) {
    tr->kind = SSA_USE_DEVICE;
    SsaDevUse& d = tr->u.dev;
    d.cdb = cdb;
    d.cdbLen = (UINT32)cdbLen;
    d.data = data;
    d.dataLen = len;
    d.dir = (UINT8)dir;
    d.timeout = timeout;
    d.attr = 1;
    d.ssaStatus = d.scsiStatus = 0;
    d.residual = 0;
    // With no sense buffer, automatic sense in zrnProcessTransaction2 skips REQUEST SENSE and only
    // clears the ACA condition.
    d.senseBuf = nullptr;
    d.senseLen = 0;
    d.senseGot = 0;
}

// A simple command without automatic sense: 0 with the SCSI status, -1.
int simple(SsaTarget* t, int lun, UINT8* cdb, int cdbLen, void* data, UINT32 len, int dir, UINT32 timeout,
           int* status, SsaTransaction** keep = nullptr) {
    SsaTransaction* tr = ssaAllocTransaction();
    if (!tr) return -1;
    devUse(tr, cdb, cdbLen, data, len, dir, timeout);
    int r = zrnProcessTransaction2(t, lun, tr, 0);
    // A non-zero ssaStatus turns into -1, so *status is written only when the command got through
    // and its SCSI status means something.
    if (r == 0 && tr->u.dev.ssaStatus != 0) r = -1;
    if (r == 0 && status) *status = tr->u.dev.scsiStatus;
    // With keep set, a successful call passes the transaction to the caller, who must free it. On
    // failure it is freed here and keep is left alone.
    if (keep && r == 0) *keep = tr;
    else ssaFreeTransaction(tr);
    return r;
}

SsaCtrl* ctrlOf(SsaTarget* t) { return t ? t->ctrl : nullptr; }

}  // namespace

extern "C" {

// Reads the pointer that directly follows the NODE, so it works only for structures whose self
// field comes right after node, such as SsaTarget, SsaPhysDev and SsaTransaction.
NODE* findListContents(LIST* list, void* owner) {
    for (NODE* n = lstFirst(list); n; n = lstNext(n))
        if (*(void**)((UINT8*)n + sizeof(NODE)) == owner) return n;
    return nullptr;
}

// *queue is both the place to continue from and the queue found. On failure neither output
// changes.
int zrnGetNextDevice(SsaCtrl* ctrl, UINT32* queue, UINT32* uid) {
    UINT32 m[4] = {ZRN_MB_NEXT_DEVICE, *queue, 128, 0};
    int r = zrnSendMailboxMessage(ctrl, m);
    if (r != 0) return r;
    *queue = m[1];
    uid[0] = m[2];
    uid[1] = m[3];
    return 0;
}

int zrnScanForDevices(SsaCtrl* ctrl) {
    // The block is allocated once per adapter record and reused if the scan runs again.
    if (!ctrl->targetBlock) {
        ctrl->targetBlock = (SsaTarget*)amemcalloc(SSA_MAX_TARGETS, sizeof(SsaTarget), AMEM_SYSTEM);
        if (!ctrl->targetBlock) return -1;
    }
    UINT32 k = fastIntLock();
    for (int i = 0; i < SSA_MAX_TARGETS; i++) {
        SsaTarget* t = &ctrl->targetBlock[i];
        // Wipes the list nodes as well, so the target lists must be empty at this point;
        // zrnCtrlInit has just initialised them.
        memset(t, 0, sizeof *t);
        t->ctrl = ctrl;
        t->self = t;
        lstAdd(&ctrl->freeTargets, &t->node);
    }
    fastIntUnlock(k);
    // 0xFFFFFFFF asks for the first device, and the same value coming back marks the end.
    UINT32 cursor = 0xFFFFFFFFu;
    for (int i = 0; i < SSA_MAX_TARGETS; i++) {
        UINT32 uid[2] = {0, 0};
        int r = zrnGetNextDevice(ctrl, &cursor, uid);
        if (r != 0) return r;
        if (cursor == 0xFFFFFFFFu) return 0;
        // A device whose queue will not open is left out of the list, and the scan goes on from
        // the cursor already advanced.
        if (zrnOpenCrq(ctrl, cursor, SSA_PROTO_DEVICE) != 0) continue;
        k = fastIntLock();
        SsaTarget* t = targetOf(lstGet(&ctrl->freeTargets));
        if (t) {
            t->uidHi = uid[0];
            t->uidLo = uid[1];
            t->queue = cursor;
            t->marks = SSA_TGT_OPEN;
            lstAdd(&ctrl->targets, &t->node);
        }
        fastIntUnlock(k);
        if (!t) return -1;
    }
    return 0;
}

// Both halves of the UID must match. It takes no lock itself, since zrnAsyncCallback calls it at
// interrupt level.
SsaTarget* zrnFindTgt(SsaCtrl* ctrl, UINT32 uidHi, UINT32 uidLo) {
    for (NODE* n = lstFirst(&ctrl->targets); n; n = lstNext(n)) {
        SsaTarget* t = targetOf(n);
        if (t->uidHi == uidHi && t->uidLo == uidLo) return t;
    }
    return nullptr;
}

// The cursor is the address of the last entry returned, with 0xFFFFFFFF to start. Results are 0
// for an open target, -1 at the end or when the adapter is not usable, and -2 for a target that
// cannot be opened. After -2 the cursor has moved on, so the walk can continue.
int ssaGetNextTgt(SsaCtrl* ctrl, UINT32* cursor) {
    UINT32 k = fastIntLock();
    SsaTarget* t = nullptr;
    if (*cursor == 0xFFFFFFFFu) {
        t = targetOf(lstFirst(&ctrl->targets));
    } else {
        SsaTarget* prev = (SsaTarget*)(uintptr_t)*cursor;
        // The previous entry may have left the list since the last call, and following its node
        // would then lead astray. In that case the walk ends.
        if (prev && lstFind(&ctrl->targets, &prev->node) > 0) t = targetOf(lstNext(&prev->node));
    }
    *cursor = (UINT32)(uintptr_t)t;
    // The lock is released here because zrnOpenCrq below sleeps on the mailbox.
    fastIntUnlock(k);
    if (!t || !ssaCtrlIsValid(ctrl)) return -1;
    if (t->marks & SSA_TGT_OPEN) return 0;
    if (t->marks & SSA_TGT_OPEN_FAILED) return -2;
    if (zrnOpenCrq(ctrl, t->queue, SSA_PROTO_DEVICE) == 0) {
        t->marks |= SSA_TGT_OPEN;
        return 0;
    }
    // The mark keeps later walks from trying the same open again. It goes away when inquiry
    // reopens the queue or zrnAsyncCallback reports the device again.
    t->marks |= SSA_TGT_OPEN_FAILED;
    return -2;
}

// A result of 0 means the exchange was completed, not that the command succeeded: even after a
// check condition it is 0 once the ACA is cleared. Callers must look at ssaStatus and scsiStatus
// in the transaction.
int zrnProcessTransaction2(SsaTarget* target, int lun, SsaTransaction* trans, int autoSense) {
    SsaCtrl* c = ctrlOf(target);
    SsaDevUse& d = trans->u.dev;
    UINT32 data = d.dir ? ssaDataAddr(d.data, d.dataLen) : 0;
    // The adapter takes milliseconds, so 20 seconds go out as 20000.
    buildMessage(target, lun, trans, 0x10, d.timeout * 1000, data, d.dataLen, d.attr, d.cdb, (int)d.cdbLen);
    if (zrnPostAndWait(c, trans, waitTicks(d.timeout)) != 0) {
        // Logging may change errno, which callers use to recognise a time-out, so it is saved and
        // put back.
        int err = errno;
        csLogMsg(c->producer, "Sem Err %d ssaStatus %02xh scsiStatus %02xh \n", err, zrnGet32(trans->msg, 60),
                 zrnGet32(trans->msg, 68));
        errno = err;
        return -1;
    }
    d.ssaStatus = (UINT8)zrnGet32(trans->msg, 60);
    d.scsiStatus = (UINT8)zrnGet32(trans->msg, 68);
    d.residual = zrnGet32(trans->msg, 72);
    // SCSI status 2 is CHECK CONDITION. Sense is fetched first and the ACA cleared after it; both
    // helpers take a transaction of their own, so the pool needs a second free one while trans is
    // still held.
    if (autoSense && d.ssaStatus == 0 && d.scsiStatus == 2) {
        if (d.senseBuf && d.senseLen) {
            int len = (int)d.senseLen;
            int r = requestSense(target, lun, d.senseBuf, &len);
            if (r != 0) return r;
            d.senseGot = (UINT32)len;
        }
        return clearAca(target, lun);
    }
    return 0;
}

int zrnProcessTransaction(SsaPhysDev* pd, SsaTransaction* trans) {
    // Commands on a physical device get automatic sense, unlike those sent through simple.
    return zrnProcessTransaction2(pd->target, pd->lun, trans, 1);
}

int ssaIoctl(SsaPhysDev* pd, int cmd, SsaTransaction* trans) {
    if (cmd != 0 || !pd) return -1;
    return zrnProcessTransaction(pd, trans);
}

// *len is the room in buf on entry and the number of bytes received on success. The CDB has one
// byte for it, so it must not exceed 255.
int requestSense(SsaTarget* target, int lun, UINT8* buf, int* len) {
    SsaTransaction* tr = ssaAllocTransaction();
    if (!tr) return -1;
    UINT8 cdb[6] = {0x03, 0, 0, 0, (UINT8)*len, 0};
    buildMessage(target, lun, tr, 0x10, 4000, (UINT32)(uintptr_t)buf, (UINT32)*len, 0, cdb, 6);
    int r = zrnPostAndWait(target->ctrl, tr, 8 * sysClkRateGet());
    if (r != 0) {
        perror("reqSense: semTake");
    } else if (zrnGet32(tr->msg, 60) != 0 || zrnGet32(tr->msg, 68) != 0) {
        r = -1;
    } else {
        // The residual is the part not transferred: 32 asked for with 14 left over gives 18. A
        // residual as large as the request gives 0 rather than a negative length.
        UINT32 res = zrnGet32(tr->msg, 72);
        *len = res >= (UINT32)*len ? 0 : *len - (int)res;
    }
    ssaFreeTransaction(tr);
    return r;
}

int clearAca(SsaTarget* target, int lun) {
    SsaTransaction* tr = ssaAllocTransaction();
    if (!tr) return -1;
    // This function carries no CDB and no data. The adapter gets 5 seconds and the task waits 10,
    // the same two-to-one ratio as waitTicks.
    buildMessage(target, lun, tr, 0x34, 5000, 0, 0, 0, nullptr, 0);
    int r = zrnPostAndWait(target->ctrl, tr, 10 * sysClkRateGet());
    if (r != 0) perror("clearACA: semTake");
    else if (zrnGet32(tr->msg, 60) != 0 || zrnGet32(tr->msg, 68) != 0) r = -1;
    ssaFreeTransaction(tr);
    return r;
}

int testUnitReady(SsaTarget* target, int lun, int* status) {
    UINT8 cdb[6] = {0x00, 0, 0, 0, 0, 0};
    return simple(target, lun, cdb, 6, nullptr, 0, 0, 60, status);
}

// Tries up to ten times. Only ssaStatus decides about success, so a result of 0 may come with a
// non-zero SCSI status in *status.
int inquiry(SsaTarget* target, int lun, UINT8* buf, int len, int* status) {
    UINT8 cdb[6] = {0x12, 0, 0, 0, (UINT8)len, 0};
    int r = -1;
    int ssaSt = 0, scsiSt = 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        // A new transaction for each try, because one that timed out stays with the adapter until
        // its late answer and cannot be posted again.
        SsaTransaction* tr = ssaAllocTransaction();
        if (!tr) {
            printf("ssaAllocTransaction failed\n");
            return -1;
        }
        devUse(tr, cdb, 6, buf, (UINT32)len, 1, 5);
        r = zrnProcessTransaction2(target, lun, tr, 0);
        ssaSt = tr->u.dev.ssaStatus;
        scsiSt = tr->u.dev.scsiStatus;
        ssaFreeTransaction(tr);
        // A failed exchange and status 0x36 are simply tried again, while 0x45 first has the
        // device's queue reopened.
        if (r != 0 || ssaSt == 0x36) continue;
        if (ssaSt == 0x45) {
            if (zrnOpenCrq(target->ctrl, target->queue, SSA_PROTO_DEVICE) == 0) {
                // Marks of 0x40 become 0x80: the open mark is set and the failure mark dropped.
                target->marks = (UINT8)((target->marks | SSA_TGT_OPEN) & ~SSA_TGT_OPEN_FAILED);
            } else {
                printf("OpenCRQ failed in inquiry\n");
            }
            continue;
        }
        break;
    }
    if (r != 0) return r;
    if (ssaSt != 0) {
        printf("ssa status is %02xh\n", ssaSt);
        return -1;
    }
    if (status) *status = scsiSt;
    if (scsiSt != 0) printf("scsi status is %02xh\n", scsiSt);
    return 0;
}

// *blocks receives the address of the last block, as READ CAPACITY reports it, so the number of
// blocks is one more. Both outputs are written only if the SCSI status is 0.
int readCapacity(SsaTarget* target, int lun, UINT32* blocks, UINT32* blockSize, int* status) {
    UINT8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    UINT8* area = (UINT8*)amemcalloc(1, 10, ssaWhichMemory);
    if (!area) return -1;
    int st = 0;
    int r = simple(target, lun, cdb, 10, area, 10, 1, 60, &st);
    if (r == 0) {
        if (status) *status = st;
        if (st == 0) {
            if (blocks) *blocks = zrnGet32(area, 0);
            if (blockSize) *blockSize = zrnGet32(area, 4);
        }
    }
    amemfree(area);
    return r;
}

int startUnit(SsaTarget* target, int lun, int start, int* status) {
    UINT8 cdb[6] = {0x1B, 0, 0, 0, (UINT8)(start ? 1 : 0), 0};
    // The immediate bit in byte 1 is off, so the device answers only when the start or stop is
    // finished; hence 240 seconds.
    return simple(target, lun, cdb, 6, nullptr, 0, 0, 240, status);
}

int ssaTestUnitReady(SsaPhysDev* pd) {
    int st = 0;
    // Folds both outcomes into one value: -1 if the command did not get through, otherwise the
    // SCSI status, 0 meaning ready.
    return testUnitReady(pd->target, pd->lun, &st) == 0 ? st : -1;
}

int ssaDevInquiry(SsaPhysDev* pd, UINT8* buf, int len, int* status) {
    return inquiry(pd->target, pd->lun, buf, len, status);
}

int ssaDevReqSense(SsaPhysDev* pd, UINT8* buf, int len) { return requestSense(pd->target, pd->lun, buf, &len); }

int ssaDevReadCapacity(SsaPhysDev* pd, UINT32* blocks, UINT32* blockSize, int* status) {
    return readCapacity(pd->target, pd->lun, blocks, blockSize, status);
}

int ssaStartStopUnit(SsaPhysDev* pd, int start) {
    int st = 0;
    return startUnit(pd->target, pd->lun, start, &st) == 0 ? st : -1;
}

SsaPhysDev* ssaPhysDevCreate(SsaCtrl* ctrl, UINT32* uid, int lun) {
    SsaTarget* t = zrnFindTgt(ctrl, uid[0], uid[1]);
    if (!t) {
        printf("TGT not found %p, %04x.%08x\n", (void*)ctrl, uid[0], uid[1]);
        return nullptr;
    }
    if (!ssaCtrlIsValid(ctrl)) {
        printf("Invalid pCtrl\n");
        return nullptr;
    }
    UINT8* inq = (UINT8*)amemcalloc(1, 64, ssaWhichMemory);
    UINT8* sense = (UINT8*)amemcalloc(1, 32, ssaWhichMemory);
    SsaPhysDev* pd = nullptr;
    int st = 0;
    bool ready = false;
    // Used on the failing paths from here on. pd is null until its calloc, and free accepts that.
    auto fail = [&]() -> SsaPhysDev* {
        free(pd);
        amemfree(inq);
        amemfree(sense);
        return nullptr;
    };
    if (!inq || !sense) return fail();
    if (inquiry(t, lun, inq, 36, &st) != 0) {
        printf("Inquiry failed\n");
        return fail();
    }
    pd = (SsaPhysDev*)calloc(1, sizeof *pd);
    if (!pd) {
        printf("Failed malloc for sdev\n");
        return fail();
    }
    pd->target = t;
    pd->lun = (UINT8)lun;
    pd->periph = inq[0];
    // Standard inquiry data has the vendor at 8, the product at 16 and the revision at 32. The
    // arrays are one byte longer than the copies, and calloc's zeros end the strings.
    memcpy(pd->vendor, inq + 8, 8);
    memcpy(pd->product, inq + 16, 16);
    memcpy(pd->revision, inq + 32, 4);
    auto senseOf = [&](int* key, int* asc, int* ascq) {
        int len = 32;
        // Cleared first, so that a failed or short answer gives zeros instead of the codes of an
        // earlier round. Key, code and qualifier are taken from bytes 2, 12 and 13.
        memset(sense, 0, 32);
        int r = requestSense(t, lun, sense, &len);
        *key = sense[2] & 0xF;
        *asc = sense[12];
        *ascq = sense[13];
        return r;
    };
    // testUnitReady goes out without automatic sense, so this loop fetches sense and clears the
    // ACA itself. It repeats until the status is 0, at most ten times.
    for (int attempt = 0; attempt < 10 && !ready; attempt++) {
        if (testUnitReady(t, lun, &st) != 0) {
            printf("TUR failed\n");
            return fail();
        }
        if (st == 0) {
            ready = true;
        } else if (st == 0x30) {
            clearAca(t, lun);
        } else if (st == 2) {
            int key = 0, asc = 0, ascq = 0;
            if (senseOf(&key, &asc, &ascq) != 0) printf("Request sense failed\n");
            clearAca(t, lun);
            // Sense key 2, not ready, is answered with a start command. Success only leads to
            // another test, so readiness is still confirmed by TEST UNIT READY.
            if (key == 2) {
                int sst = 0;
                if (startUnit(t, lun, 1, &sst) != 0) {
                    printf("startUnit failed\n");
                    return fail();
                }
                if (sst == 0) continue;
                if (sst == 0x30) {
                    if (clearAca(t, lun) != 0) printf("Clear ACA failed\n");
                    continue;
                }
                if (sst == 2) {
                    senseOf(&key, &asc, &ascq);
                    printf("SSA: StartUnit Fails: Sense Key %02xh Code %02xh Qual %02xh - UID %04x.%08x\n", key, asc,
                           ascq, t->uidHi, t->uidLo);
                    clearAca(t, lun);
                }
                return fail();
            }
            // Key 6 is a unit attention, such as after a reset. It is reported once, so trying
            // again is enough.
            if (key == 6) continue;
            printf("Sense Key %02xh  Code %02xh/%02xh\n", key, asc, ascq);
            return fail();
        } else {
            printf("Status 0x%x\n", st);
            return fail();
        }
    }
    if (!ready) {
        printf("Failed to startup device\n");
        return fail();
    }
    // Only a connected direct-access device has 0 in this byte. Others are still created, with
    // blocks and blockSize left at 0.
    if (pd->periph == 0) {
        UINT32 last = 0, size = 0;
        if (readCapacity(t, lun, &last, &size, &st) != 0 || st != 0) {
            printf("Read Capacity returns status %02xh\n", st);
            if (st == 2) {
                int key = 0, asc = 0, ascq = 0;
                senseOf(&key, &asc, &ascq);
                printf("Sense Key %02xh  Code %02xh/%02xh\n", key, asc, ascq);
            }
            printf("Read Capacity fails\n");
            return fail();
        }
        // The device reports its last block address: 0x00FFFFFF means 0x01000000 blocks.
        pd->blocks = last + 1;
        pd->blockSize = size;
    }
    pd->self = pd;
    UINT32 k = fastIntLock();
    lstAdd(&ctrl->physDevs, &pd->node);
    fastIntUnlock(k);
    amemfree(inq);
    amemfree(sense);
    return pd;
}

int ssaPhysDevDelete(SsaCtrl* ctrl, SsaPhysDev* pd) {
    if (!pd) return -1;
    UINT32 k = fastIntLock();
    // A device that is not on the list is still freed. An SsaBlkDev made over pd must be out of
    // use by then, as blkIO reads through its pd pointer.
    if (lstFind(&ctrl->physDevs, &pd->node) > 0) lstDelete(&ctrl->physDevs, &pd->node);
    fastIntUnlock(k);
    free(pd);
    return 0;
}

// Copies the size once, so pd must be fully brought up first. The caller owns the result, which is
// not put on an adapter list here.
SsaBlkDev* ssaBlkDevCreate(SsaPhysDev* pd) {
    SsaBlkDev* bd = (SsaBlkDev*)calloc(1, sizeof *bd);
    if (!bd) return nullptr;
    bd->blkDev.bd_blkRd = (FUNCPTR)ssaBlkRd;
    bd->blkDev.bd_blkWrt = (FUNCPTR)ssaBlkWrt;
    bd->blkDev.bd_ioctl = (FUNCPTR)ssaBlkIoctl;
    bd->blkDev.bd_removable = FALSE;
    bd->blkDev.bd_nBlocks = pd->blocks;
    bd->blkDev.bd_bytesPerBlk = pd->blockSize;
    bd->blkDev.bd_blksPerTrack = 100;
    bd->blkDev.bd_nHeads = 100;
    bd->blkDev.bd_retry = 0;
    bd->blkDev.bd_mode = 2;
    bd->blkDev.bd_readyChanged = TRUE;
    bd->pd = pd;
    return bd;
}

static STATUS blkIO(SsaBlkDev* bd, int block, int count, char* buf, int dir) {
    SsaTransaction* tr = ssaAllocTransaction();
    if (!tr) {
        printf("ssaAllocTransaction fails\n");
        return ERROR;
    }
    UINT8 cdb[10] = {(UINT8)(dir == 1 ? 0x28 : 0x2A), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Block 0x12345 with count 8 puts 00 01 23 45 in bytes 2 to 5 and 00 08 in bytes 7 and 8; at
    // 512 bytes a block the data length is 4096. The CDB has 16 bits for the count, so it must not
    // exceed 65535.
    zrnPut32(cdb, 2, (UINT32)block);
    cdb[7] = (UINT8)(count >> 8);
    cdb[8] = (UINT8)count;
    devUse(tr, cdb, 10, buf, (UINT32)count * bd->pd->blockSize, dir, 20);
    int r = zrnProcessTransaction(bd->pd, tr);
    // After a check condition zrnProcessTransaction returns 0 once the ACA is cleared, so the
    // statuses must be tested here for the failed transfer to reach the caller.
    if (r == 0 && (tr->u.dev.ssaStatus != 0 || tr->u.dev.scsiStatus != 0)) r = -1;
    ssaFreeTransaction(tr);
    return r == 0 ? OK : ERROR;
}

STATUS ssaBlkRd(SsaBlkDev* bd, int block, int count, char* buf) { return blkIO(bd, block, count, buf, 1); }
STATUS ssaBlkWrt(SsaBlkDev* bd, int block, int count, char* buf) { return blkIO(bd, block, count, buf, 2); }

STATUS ssaBlkIoctl(SsaBlkDev*, int, int) {
    printf("Blk Ioctl\n");
    taskDelay(60);
    // Set last, so that neither the printing nor the delay can overwrite it. The request is
    // refused whatever its command is.
    errno = 0xC0002;
    return ERROR;
}

}  // extern "C"
