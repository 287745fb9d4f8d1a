// SSA devices as router LUNs: the scan at start and the device events
// that start or remove SSA disks and tapes, the TDEV of each (its entry
// runs the command as an adapter transaction), the router's own INQUIRY
// answer, and the shows of devices and hosts.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/ssaMon.h"
#include "fc/ssatarg.h"
#include "pf/log.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"

namespace {

// Presents SSA disks and tapes as router LUNs: a device is found by ssaDeviceScan or a device
// event, and ssaStartDevice then runs in a task of its own to inquire, set up and map it. Commands
// enter at ssaTdevEntry, which runs each as an adapter transaction and turns the outcome into a
// status. A record moves between its adapter's disks and retired lists as the device comes and
// goes. Its pd, busy and gonePd fields, changed under fastIntLock, let removal and running
// commands agree on who deletes the physical device.
int abortNone(XACT*) { return 0; }

SsaTdev* recOf(TDEV* t) { return t ? (SsaTdev*)t->Handle : nullptr; }

// Starting a device sends it commands and waits, so it gets its own task. Task arguments are ints,
// hence the casts of the pointer and the UID words. A failed spawn is reported and the device
// stays unstarted.
void spawnStart(const char* name, SsatCtrl* sc, int index, UINT32 hi, UINT32 lo) {
    int tid = taskSpawn(name, ssatargTaskPriority, ssatargTaskOptions, ssatargTaskStackSize, (FUNCPTR)ssaStartDevice,
                        (int)(intptr_t)sc, index, (int)hi, (int)lo);
    if (tid == ERROR) perror("ssaStartDevice: taskSpawn");
}

// A removed device's record, kept for the nexuses that may still name it.
SsaTdev* retiredOf(SsatCtrl* sc, UINT32 hi, UINT32 lo) {
    // Both UID words must match. Finding the old record lets a returning device keep its TDEV
    // address, so pointers held from before stay good.
    for (NODE* n = lstFirst(&sc->retired); n; n = lstNext(n)) {
        SsaTdev* r = (SsaTdev*)n;
        if (r->uidHi == hi && r->uidLo == lo) return r;
    }
    return nullptr;
}

// The adapter of the host side a device record belongs to.
SsatCtrl* ownerOf(const SsaTdev* rec) {
    for (int i = 0; i < SSA_MAX_CTRLS; i++)
        if (ssatCtrls[i] && ssatCtrls[i]->ctrl == rec->ctrl) return ssatCtrls[i];
    return nullptr;
}

// A removed device once no step runs on it: its physical device goes, its
// record is kept for the nexuses that may still name it.
void retire(SsatCtrl* sc, SsaTdev* rec, SsaPhysDev* pd) {
    if (sc == nullptr) return;
    ssaPhysDevDelete(sc->ctrl, pd);
    // The same node links the record into disks and retired, so it must be off the disks list
    // before this.
    lstAdd(&sc->retired, &rec->node);
}

}  // namespace

extern "C" {

void ssaDeviceScan(void) {
    for (int i = 0; i < ssa_num_cards && i < SSA_MAX_CTRLS; i++) {
        SsatCtrl* sc = ssatCtrls[i];
        if (!sc) continue;
        UINT32 cursor = 0xFFFFFFFFu;
        for (int step = 0; step < 48; step++) {
            int r = ssaGetNextTgt(sc->ctrl, &cursor);
            if (r == -1 || cursor == 0) break;
            // -2 passes over this step alone, while -1 or a zero cursor ends the walk.
            if (r == -2) continue;
            SsaTarget* t = (SsaTarget*)(uintptr_t)cursor;
            // Devices already mapped are left alone, so a repeated scan does not start them twice.
            // The step number becomes the index under which a new one is mapped.
            if (mapFindSsaDev(t->uidHi, t->uidLo)) continue;
            spawnStart("s_tmp", sc, step, t->uidHi, t->uidLo);
        }
    }
}

// Runs as a task or a direct call. Nothing joins a list or the map until the INQUIRY has succeeded
// and the type is accepted, so the earlier exits just undo their allocations. A nonzero result may
// also come from the type's setup or from mapSsaDev.
int ssaStartDevice(SsatCtrl* sc, int index, UINT32 uidHi, UINT32 uidLo) {
    SsaCtrl* c = sc->ctrl;
    UINT8* buf = (UINT8*)amemcalloc(1, TDEV_INQUIRY_SIZE, AMEM_IO);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    UINT32 uid[2] = {uidHi, uidLo};
    SsaPhysDev* pd = ssaPhysDevCreate(c, uid, 0);
    if (!pd) {
        amemfree(buf);
        return -1;
    }
    SsaTdev* rec = retiredOf(sc, uidHi, uidLo);
    bool reused = rec != nullptr;
    if (!rec) rec = (SsaTdev*)amemcalloc(1, sizeof(SsaTdev), AMEM_PCI);
    int st = 0;
    if (!rec) {
        ssaPhysDevDelete(c, pd);
        amemfree(buf);
        errno = ENOMEM;
        return -1;
    }
    if (ssaDevInquiry(pd, buf, TDEV_INQUIRY_SIZE, &st) != 0 || st != 0) {
        ssaPhysDevDelete(c, pd);
        // A reused record is still on the retired list at this point and must survive the failure;
        // a fresh one belongs to nobody else yet.
        if (!reused) amemfree(rec);
        amemfree(buf);
        errno = EIO;
        return -1;
    }
    // The low five bits of INQUIRY byte 0 are the device type; the upper three are the qualifier
    // and are masked off.
    int type = buf[0] & 0x1F;
    if (type != TDEV_TYPE_DISK && type != TDEV_TYPE_SEQUENTIAL) {
        // Not presented: a host must never reach a device nobody handles.
        printf("SSA: Device Type %d is not supported\n", buf[0]);
        ssaPhysDevDelete(c, pd);
        if (!reused) amemfree(rec);
        amemfree(buf);
        errno = ENODEV;
        return -1;
    }
    if (reused) lstDelete(&sc->retired, &rec->node);
    TDEV* t = &rec->tdev;
    // A retired record still has its lists, unit attention queue and CLE. Creating them again
    // would lose the old ones and whatever they hold.
    if (!reused) {
        lstInit(&t->vpdList);
        lstInit(&t->page83List);
        t->UaQueue = uaQCreate();
        t->CLE = amemcalloc(1, (int)sizeof(CLE), AMEM_SYSTEM);
    }
    t->Handle = rec;
    rec->pd = pd;
    rec->uidHi = uidHi;
    rec->uidLo = uidLo;
    memcpy(t->inquiry, buf, TDEV_INQUIRY_SIZE);
    t->ops.entry = ssaTdevEntry;
    t->ops.getInfo = ssaTdevGetInfo;
    t->ops.abort = abortNone;
    t->ops.postSense = ssaTdevPostSense;
    t->DeviceType = buf[0];
    t->CtrlType = TDEV_CTRL_SSA;
    t->blocks = pd->blocks;
    t->blockSize = pd->blockSize;
    rec->ctrl = c;
    rec->channel = c->adapterNumber;
    rec->targetId = rec->lun = 0;
    // A disk must pass its setup to be mapped. A tape is mapped even if its setup fails, and that
    // setup result is still returned.
    int r = type == TDEV_TYPE_SEQUENTIAL ? scsintSequentialSetup(t) : scsintDirectSetup(t);
    printf("SSA: Adding %d %02x.%08x\n", (int)rec->channel, uidHi, uidLo);
    lstAdd(&sc->disks, &rec->node);
    if (r != 0 && type == TDEV_TYPE_DISK) {
        // A disk whose capacity cannot be read is not offered to hosts.
        printf("SSA: %02x.%08x not presented\n", uidHi, uidLo);
        amemfree(buf);
        return r;
    }
    int m = mapSsaDev((int)rec->channel, index, 0, 0, 0, t, uidHi, uidLo);
    if (m != 0) {
        printf("mapSsaDev Fails\n");
        amemfree(buf);
        return m;
    }
    amemfree(buf);
    return r;
}

// The producer word holds the adapter number in its top 16 bits and the module in bits 4 to 15:
// 0x00020040 means adapter 2, module 4. Adapter numbers start at 1, so this one uses ssatCtrls[1].
// Events of other modules or absent adapters are dropped.
void ssaEventNotify(CsEventMessage* msg, void*) {
    UINT32 prod = msg->producer.get();
    if (((prod >> 4) & 0xFFF) != SSA_MODULE) return;
    int inst = (int)(prod >> 16);
    if (inst < 1 || inst > SSA_MAX_CTRLS || !ssatCtrls[inst - 1]) return;
    SsatCtrl* sc = ssatCtrls[inst - 1];
    UINT32 hi = csEvWord(msg, 0), lo = csEvWord(msg, 1);
    switch (msg->evCode.get()) {
        // Code 3 brings a device: words 0 and 1 are its UID, word 2 its index. One already mapped
        // is ignored.
        case 3:
            if (!mapFindSsaDev(hi, lo)) {
                char name[16];
                snprintf(name, sizeof name, "SsaTmp_%d", (int)csEvWord(msg, 2));
                spawnStart(name, sc, (int)csEvWord(msg, 2), hi, lo);
            }
            break;
        case 4: {
            TDEV* t = (TDEV*)mapFindSsaDev(hi, lo);
            SsaTdev* rec = recOf(t);
            if (!rec) break;
            if (ssa_debug >= 1) logMsg("SSA %d: Removing %d %02x.%08x\n", inst, (int)rec->channel, (int)hi, (int)lo);
            // Unmapping comes first, so that later lookups by UID miss the device while it is
            // taken down.
            mapRemoveSsaDev(hi, lo);
            lstDelete(&sc->disks, &rec->node);
            // No step reaches the physical device from here on; the ones
            // under way end first (the adapter answers them), and the last
            // of them retires the device: the other subscribers' events do
            // not wait for it.
            UINT32 k = fastIntLock();
            SsaPhysDev* pd = rec->pd;
            rec->pd = nullptr;
            bool idle = rec->busy == 0;
            if (!idle) rec->gonePd = pd;
            fastIntUnlock(k);
            ssatargDeviceGone(t);
            if (idle) retire(sc, rec, pd);
            break;
        }
        default: break;
    }
}

void ssaTargetEventNotify(CsEventMessage*, void*) {}

// Returns the SCSI status when the command reached the device. Negative results are -1 for a
// request without the CDB flag or no free transaction, -7 for a removed device or failed ioctl,
// and -6 for an adapter error status.
int ssaTdevEntry(XACT* xact) {
    if (!(xact->flags & XACT_SEND_CDB_TO_TARGET)) {
        printf("ssaTdevEntry: SEND_CDB not set\n");
        return -1;
    }
    SsaTdev* rec = recOf(xact->tdev);
    UINT32 k = fastIntLock();
    SsaPhysDev* pd = rec ? rec->pd : nullptr;
    // From here the count keeps the physical device alive, so each later path must reach the
    // decrement at the end; the one without a transaction does too.
    if (pd) rec->busy++;
    fastIntUnlock(k);
    if (!pd) {
        errno = ENODEV;
        return -7;
    }
    int r;
    SsaTransaction* t = ssaAllocTransaction();
    if (!t) {
        r = -1;
    } else {
        t->kind = SSA_USE_DEVICE;
        SsaDevUse& d = t->u.dev;
        memset(&d, 0, sizeof d);
        d.cdb = xact->cdb;
        d.cdbLen = xact->cdbLen;
        d.data = xact->buffer;
        d.dataLen = (UINT32)xact->length;
        d.timeout = xact->timeout;
        d.attr = 1;
        // Starts at the full length, so that nothing counts as moved until the transfer reports
        // otherwise.
        d.residual = (UINT32)xact->length;
        ITL* itl = xact->itl;
        d.senseBuf = itl ? itl->sense : nullptr;
        d.senseLen = itl ? 48 : 0;
        // Direction 1 is from the device, 2 to the device, 0 no data. A zero length forces 0
        // whatever the flags say.
        if (xact->length != 0 && (xact->flags & XACT_GET_DATA_FROM_TARGET)) d.dir = 1;
        else if (xact->length != 0 && (xact->flags & XACT_SEND_DATA_TO_TARGET)) d.dir = 2;
        else d.dir = 0;
        ssaLedActivityOn(rec->ctrl);
        int io = ssaIoctl(pd, 0, t);
        // Runs before the result is looked at, so a failed ioctl also lowers the activity count.
        ssaLedActivityOff(rec->ctrl);
        if (io != 0) {
            r = -7;
        } else {
            if (xact->flags & (XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_TARGET))
                xact->residual = (INT32)d.residual;
            if (d.ssaStatus != 0) {
                r = -6;
            } else if (d.scsiStatus == 2) {
                if (itl) {
                    // The sense is what REQUEST SENSE brought: never more
                    // than it moved or than its additional length gives,
                    // and none (not an earlier command's) when it brought
                    // too little.
                    int n = d.senseGot >= 8 ? (int)d.senseGot : 0;
                    // With 48 bytes brought and an additional length of 10, n becomes 18. Had 4
                    // bytes come, n would be 0 and the valid flag would be cleared.
                    if (n > itl->sense[7] + 8) n = itl->sense[7] + 8;
                    UINT32 lk = fastIntLock();
                    itl->senseLen = (UINT32)n;
                    if (n > 0) itl->flags |= ITL_FLAG_SENSE_VALID;
                    else itl->flags &= ~ITL_FLAG_SENSE_VALID;
                    fastIntUnlock(lk);
                }
                if (ssa_debug >= 1) logMsg("ssaTdevEntry: sts is STATUS_CHECK\n");
                r = 2;
            } else {
                r = d.scsiStatus;
            }
        }
        // d lives inside the transaction, so its results must be read before this call.
        ssaFreeTransaction(t);
    }
    k = fastIntLock();
    // Taking gonePd and clearing it under the lock hands the physical device to this command
    // alone. It is null unless removal happened while commands were running.
    SsaPhysDev* gone = --rec->busy == 0 ? rec->gonePd : nullptr;
    if (gone) rec->gonePd = nullptr;
    fastIntUnlock(k);
    if (gone) retire(ownerOf(rec), rec, gone);
    return r;
}

// Any output pointer may be null and is then skipped. A null TDEV sets EINVAL, one without a
// record ENODEV.
int ssaTdevGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo) {
    if (!tdev) {
        errno = EINVAL;
        return -1;
    }
    SsaTdev* rec = recOf(tdev);
    if (!rec) {
        errno = ENODEV;
        return -1;
    }
    if (chan) *chan = (int)rec->channel;
    if (id) *id = (int)rec->targetId;
    if (lun) *lun = (int)rec->lun;
    if (uidHi) *uidHi = rec->uidHi;
    if (uidLo) *uidLo = rec->uidLo;
    return 0;
}

int ssaTdevPostSense(SNO*, TDEV* tdev, UINT8* sense, int len) {
    SsaTdev* rec = recOf(tdev);
    if (!tdev || !rec) return 0;
    CsEventMessage m;
    // Builds the producer word that ssaEventNotify takes apart; that handler ignores code 8.
    csEvInit(&m, rec->channel << 16 | SSA_MODULE << 4, 4, 8);
    csEvWordSet(&m, 0, rec->targetId);
    csEvWordSet(&m, 1, rec->lun);
    csEvWordSet(&m, 2, (UINT32)(uintptr_t)tdev);
    csEvWordSet(&m, 3, (UINT32)len);
    // The four words fill 16 bytes and at most 32 bytes of sense follow. Word 3 keeps the caller's
    // length: for 96, it says 96 while 32 bytes are copied.
    int n = len < 0 ? 0 : len > 32 ? 32 : len;
    if (sense && n) memcpy(m.data + 16, sense, (size_t)n);
    csPostEvent(&m);
    return 0;
}

// Builds the 36-byte answer locally and copies what fits, so a short buffer gets a truncated but
// correct start: len 5 copies and returns 5. A len of zero or less copies nothing and is returned
// as it is.
int load_bnx_inquiry(UINT8* buf, int len) {
    UINT8 b[36];
    memset(b, 0, sizeof b);
    b[0] = 0x03;
    b[2] = 0x02;
    b[3] = 0x62;
    // Additional length counts the bytes after byte 4: 36 - 5 = 31. It stays 31 when the copy is
    // cut short.
    b[4] = 31;
    b[7] = 0x30;
    // Fills vendor (8 bytes), product (16) and revision (4) with spaces, so that shorter names are
    // padded and no zero bytes remain in the text.
    memset(b + 8, ' ', 28);
    memcpy(b + 8, inqVendorName, strnlen(inqVendorName, 8));
    memcpy(b + 16, inqProductName, strnlen(inqProductName, 16));
    char rev[32] = {};
    sprintFwareRev(rev);
    memcpy(b + 32, rev, strnlen(rev, 4));
    int n = len > 35 ? 36 : len;
    if (n > 0) memcpy(buf, b, (size_t)n);
    return n;
}

// A removed device shows a null pdev but keeps its UID and channel.
int ssaTargTdevShow(SsaTdev* rec) {
    printf("SSA TDEV %p:  pdev %p\n", (void*)rec, (void*)rec->pd);
    printf("UID %x.%x Channel %d - Mapped Id %d Lun %d\n", rec->uidHi, rec->uidLo, (int)rec->channel,
           (int)rec->targetId, (int)rec->lun);
    return 0;
}

int ssaTargShow(void) {
    for (int k = 0; k < SSA_MAX_HOSTS; k++) {
        ssainit* h = ssainit_list[k];
        if (!h) continue;
        printf("Initiator %d: 1- %08xh  2- %08xh\n", k, h->path1, h->path2);
        for (int l = 0; l < SSA_HOST_LUNS; l++) {
            ITL* itl = &h->itl[l];
            // Skips LUNs without the valid flag, so a host with none prints its initiator line
            // alone.
            if (!(itl->flags & ITL_FLAG_VALID)) continue;
            printf(" LUN %d: Flags %08xh %d cmds pending, ITL %p IDEV %p TDEV %p \n", l, itl->flags,
                   lstCount(&itl->queue), (void*)itl, (void*)itl->idev, (void*)itl->tdev);
        }
    }
    return 0;
}

}  // extern "C"
