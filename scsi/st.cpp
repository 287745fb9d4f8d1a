// The parallel SCSI host channels: one block per target-mode channel with
// its IDEV, the nexus table of 16 ids x 8 LUNs, the command buffers, the
// placeholder device answering unassigned addresses, device-map events, and
// the task "stItlCheck" that wakes nexuses whose commands were not picked up.
#include "scsi/st.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"
#include "scsi/scCmd.h"
#include "scsi/scsiinit.h"
#include "scsi/scsint.h"
#include "scsi/scsiMap.h"

// Indexed by channel number from 1, so slot 0 stays empty. A slot is null until stStartChannel has
// made the channel's block, which is why the loops over channels test each slot first.
StChan* scsitargCtrls[ST_MAX_CHAN + 1];
SEM_ID saLock;
int scsiMapInitFlag;
int itlFlagPeek;
int targ_debug;

namespace {

constexpr int ENTRY_TICKS = 10800;  // 180 s

// Accepts 1 to 16, a wider range than the ST_MAX_CHAN slots of scsitargCtrls; a caller that goes
// on to index that array has to check the smaller limit itself.
TarCtrl* targCtrl(int chan) {
    if (chan < 1 || chan > 16) return nullptr;
    return stSiopList[chan];
}

}  // namespace

// Only starts the phase. Its end is reported through c->callback, so the caller sets the callback
// first. A nonzero result means the start failed and the caller must clean up itself.
int stStartPhase(CBUF* c, XACT* x) {
    TarOps& op = c->ctrl->ops;
    UINT32 f = x->flags;
    void* buf = x->buffer;
    int len = x->length;
    if (f & 0x1000) return op.GetLinkedCDB(c, buf, len);
    if (f & 0x2000) return 0;
    bool status = f & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED);
    // A data flag with length 0 is no data phase: with a status flag the status goes out alone,
    // without one nothing starts and the result is 0. If both directions are flagged, data to the
    // host wins.
    if ((f & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST)) && len != 0) {
        if (f & XACT_SEND_DATA_TO_HOST)
            return status ? op.data_in_and_status(c, buf, len, x->status) : op.data_in(c, buf, len);
        return status ? op.data_out_and_status(c, buf, len, x->status) : op.data_out(c, buf, len);
    }
    return status ? op.status(c, x->status) : 0;
}

namespace {

// A host channel has no fastEntryDataOutStatus, which the disks' fast
// completion would call: its disk nexuses stay on the slow path.
void stInitItl(ITL* itl, TDEV* tdev, IDEV* idev) {
    vcmInitITL(itl, tdev, idev);
    lstInit(&itl->holdList);
    if (tdev && tdev->DeviceType == TDEV_TYPE_DISK) itl->flags |= ITL_FLAG_SLOW_ONLY;
}

}  // namespace

// ---- start

int stStart(void) {
    // Created only when absent, so a repeated start keeps the semaphore that other tasks may
    // already be using.
    if (!saLock) saLock = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    scsiMapInit();
    scsiMapInitFlag = 1;
    int r = -1;
    for (int ch = 1; ch <= ST_MAX_CHAN; ch++) r = stStartChannel(ch);
    return r;
}

int stStartChannel(int chan) {
    TarCtrl* t = targCtrl(chan);
    // The channel limit is tested here as well because targCtrl lets 11 to 16 through, which would
    // index past the end of scsitargCtrls.
    if (!t || !(t->flags & 0x01) || chan > ST_MAX_CHAN) {
        errno = ENODEV;
        return -1;
    }
    // Zeroed memory matters: with flags 0 no nexus is valid, so stInbound sends each command to
    // the placeholder until stPresent sets up an address.
    auto* st = static_cast<StChan*>(amemcalloc(1, sizeof(StChan), AMEM_IO));
    if (!st) {
        errno = ENOMEM;
        return -1;
    }
    st->tarCtrl = t;
    st->chan = (UINT32)chan;
    st->dataBuffer = nullptr;
    scsitargCtrls[chan] = st;
    // The way back from the IDEV to its channel block; stIdevGetInfo relies on it.
    st->idev.handle = st;
    IdevOps& o = st->idev.ops;
    o.entry = stIdevEntry;
    o.fastEntry = reinterpret_cast<FUNCPTR>(stIdevFastEntry);
    o.fastEntryDataOutStatus = nullptr;
    o.done = stIdevDone;
    o.getInfo = stIdevGetInfo;
    o.abort = [](XACT*) { return 0; };
    o.scsiOpt = stIdevScsiOptions;
    o.aenEnable = [](SNO*) { return badfunc(); };
    o.aenDisable = nullptr;
    o.aenSend = nullptr;
    o.getLuns = stGetLuns;
    o.targetReset = [](SNO*) { return 0; };
    o.clearRsv = [](SNO*) { return 0; };
    // The argument is the channel number, not the block. stTargetEventNotify finds the block
    // through scsitargCtrls, so the slot has to be filled before events can arrive.
    csRegEventNotify(12, 0x7fff, stTargetEventNotify, (void*)(uintptr_t)chan, 1, &st->eventHandle);
    stTdevInit(st);
    return scsitCreateCmdPool(st) == 0 ? 0 : -1;
}

int scsitCreateCmdPool(StChan* st) {
    auto* pool = static_cast<CBUF*>(amemcalloc(TAR_CBUF_POOL_SIZE, sizeof(CBUF), AMEM_IO));
    if (!pool) return -1;
    st->cbufPool = pool;
    st->cbufCount = TAR_CBUF_POOL_SIZE;
    for (int k = 0; k < TAR_CBUF_POOL_SIZE; k++) {
        CBUF* c = &pool[k];
        tar875CreateCBuf(st->tarCtrl, c);
        // The back link that stCbufOf follows from a SNO to its command buffer. It is kept in 32
        // bits, so the pool's addresses must fit in them.
        c->sno.idev_data[0] = (UINT32)(uintptr_t)c;
        c->sno.cdb = c->cdb;
        // Stays 0 until stInbound stores the channel block here for each command; stSDVDone tests
        // for 0 before using it.
        c->sno.idev_data[1] = 0;
        // Used by skipMaskPreProcess: the linked CDB is read to its start, the data of the vendor
        // sequence from byte 16.
        c->sno.lbuf = lbufPoolGet(4096);
    }
    return 0;
}

int stTdevInit(StChan* st) {
    TDEV* d = &st->invalTdev;
    TdevOps& o = d->ops;
    o.entry = [](XACT*) { return badfunc(); };
    o.getInfo = stInvalInfo;
    o.abort = [](XACT*) { return 0; };
    o.postSense = nullptr;
    o.parse = stInvalParse;
    o.fastParse = nullptr;
    o.precheck = vcmPrecheck;
    o.setup = reinterpret_cast<FUNCPTR>(nullfunc);
    o.identify = [](TDEV*, int, int, int, int, int, int, int) { return 0; };
    o.clearACA = vcmClearACA;
    o.devReset = [](TDEV*, ITL*) { return 0; };
    o.enableAEN = [](SNO*) { return badfunc(); };
    o.disableAEN = nullptr;
    o.devShow = [](TDEV*) { return 0; };
    o.getSn = nullptr;
    d->Handle = nullptr;
    d->DeviceType = TDEV_TYPE_NONE;
    d->CtrlType = TDEV_CTRL_INVALID;
    d->blocks = 0;
    // The names are copied without a terminator, so the clearing supplies the zero padding for
    // short ones. Vendor takes bytes 8 to 15, product 16 to 31, revision 32 to 35, the range
    // stInvalInquiryData later copies out.
    memset(d->inquiry, 0, sizeof d->inquiry);
    memcpy(d->inquiry + 8, inqVendorName, strnlen(inqVendorName, 8));
    memcpy(d->inquiry + 16, inqProductNameInval, strnlen(inqProductNameInval, 16));
    char rev[32] = "";
    sprintFwareRev(rev);
    memcpy(d->inquiry + 32, rev, strnlen(rev, 4));
    // DeviceType must be set by now, because stInitItl reads it to decide on the slow path.
    stInitItl(&st->invalItl, d, &st->idev);
    // Matches the 18 bytes to which stInvalParse limits its REQUEST SENSE answer.
    st->invalItl.senseCap = 18;
    return 0;
}

// Settles LUN 0 of the ids that have no valid nexus. With stEnableAllSCSITargets they are
// registered, and stInbound gives their commands to the placeholder; otherwise a handler still
// registered there is removed. Ids with a device are left as they are.
int stStartDevices(void) {
    for (int ch = 1; ch <= ST_MAX_CHAN; ch++) {
        StChan* st = scsitargCtrls[ch];
        if (!st) continue;
        for (int id = 0; id < ST_IDS; id++) {
            if (id == 7 || (st->itl[id][0].flags & ITL_FLAG_VALID)) continue;
            if (stEnableAllSCSITargets)
                st->tarCtrl->ops.addDevice(st->tarCtrl, id, 0, stInbound, st);
            else if (st->tarCtrl->ids[id].handler[0])
                st->tarCtrl->ops.remDevice(st->tarCtrl, id, 0);
        }
    }
    return 0;
}

int stPresent(StChan* st, TDEV* tdev, int id, int lun) {
    // The nexus is set up before the address is registered, since the driver may hand a command to
    // stInbound as soon as addDevice has taken effect.
    stInitItl(&st->itl[id][lun], tdev, &st->idev);
    return st->tarCtrl->ops.addDevice(st->tarCtrl, id, lun, stInbound, st);
}

void stWithdraw(StChan* st, int id, int lun) {
    // Clearing the flags first turns new commands over to the placeholder while the address is
    // still registered. The tdev pointer stays behind, so users of a nexus must check
    // ITL_FLAG_VALID.
    st->itl[id][lun].flags = 0;
    if (!(lun == 0 && stEnableAllSCSITargets)) st->tarCtrl->ops.remDevice(st->tarCtrl, id, lun);
}

// ---- IDEV operations

void stHold(ITL* itl) {
    // The flags word is shared with completion callbacks, so its read and write back must not be
    // interrupted. From here stInbound parks new commands on holdList; stIdevCallback moves the
    // state on to awaiting once the status has gone, and stRelease ends it.
    int key = intLock();
    itl->flags = (itl->flags & ~ST_CA_MASK) | ST_CA_HOLDING;
    intUnlock(key);
    vcmSnoToHoldList(itl);
}

int stStatusCheck(SNO* sno, int status) {
    // Status 2 is CHECK CONDITION, the one status that leaves sense for the host to fetch.
    if (status == 2 && sno->itl) stHold(sno->itl);
    return 0;
}

int stIdevWait(CBUF* c, int ticks) { return semTake(c->sem, ticks); }

// Runs one step of a command and blocks until stIdevCallback gives the buffer's semaphore, so it
// needs task level. The result is the phase's own, the start error, 2 for an expired command, or
// -1 when even a bus reset brought no completion.
int stIdevEntry(XACT* x) {
    SNO* sno = x->sno;
    CBUF* c = stCbufOf(sno);
    c->callback = stIdevCallback;
    UINT32 f = x->flags;
    if (f & 0x2000) return 0;
    bool status = f & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED);
    bool data = (f & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST)) && x->length != 0;
    if (!(f & 0x1000) && !data && !status) return c->result;
    // Only write data without status is refused for age, before the host's data is fetched; an
    // expiry of 0 means no limit. The signed difference survives a wrap of the tick counter: now 5
    // and expiry 0xFFFFFFFB gives 10, so the command is 10 ticks late.
    if (data && !(f & XACT_SEND_DATA_TO_HOST) && !status && sno->expiry &&
        (INT32)(tickGet() - sno->expiry) > 0) {
        vcmLoadSense(sno, 0x0B, 0, 0, 0x08, 0x01, 0, 0);
        return 2;
    }
    bool held = status && x->status == 2;
    // Holding must begin before the status leaves, because the host may send its next command at
    // once. Set afterwards, it could also overwrite the awaiting state that stIdevCallback has
    // already entered.
    if (held) stHold(sno->itl);
    // Drains a give left over from an earlier phase; otherwise the wait below would end before
    // this phase has.
    semTake(c->sem, NO_WAIT);
    int r = stStartPhase(c, x);
    if (r != 0) {
        // The CHECK CONDITION never went (a bus reset took the command):
        // the nexus's next commands must not wait for its sense.
        if (held) stRelease(sno->itl);
        return r;
    }
    if (semTake(c->sem, ENTRY_TICKS) != OK) {
        logMsg("CMD %d: Opcode %02xh sema %08xh semTake returns %d errno %08xh timeout %d ticks\n", c->index,
               c->cdb[0], (int)(uintptr_t)c->sem, -1, errno, ENTRY_TICKS);
        // The reset is meant to make the driver end the stuck command, so the semaphore gets a
        // second full wait, up to 360 s in all.
        c->ctrl->ops.send_reset(c->ctrl);
        if (semTake(c->sem, ENTRY_TICKS) != OK) return -1;
    }
    return c->result;
}

// The SNO lies inside the buffer handed back here, so the caller must not touch it after a
// successful return.
int stIdevDone(SNO* sno) {
    CBUF* c = stCbufOf(sno);
    if (!c->ctrl->ops.FreeCBuf) {
        logMsg("No freeCBuf command!!\n");
        return -1;
    }
    int r = c->ctrl->ops.FreeCBuf(c);
    if (r != 0) logMsg("stIdevDone fails\n");
    return r;
}

int stIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType) {
    auto* st = static_cast<StChan*>(idev->handle);
    if (type) *type = IDEV_TYPE_SCSI;
    if (chan) *chan = (int)st->chan;
    if (id) *id = 0;
    if (nameHi) *nameHi = 0;
    // The shift binds tighter than the OR. Channel 3 with enabled ids 0x05 gives 0x10000 | 0x300 |
    // 0x05 = 0x10305.
    if (nameLo) *nameLo = 0x10000u | st->chan << 8 | (st->tarCtrl->enabledIds & 0xFF);
    if (hostType) *hostType = 0;
    return 0;
}

int stIdevScsiOptions(IDEV*, void* inquiryData) {
    auto* b = static_cast<UINT8*>(inquiryData);
    // Bytes 3 and 7 are replaced whole, so whatever the caller had put there is lost.
    b[3] = 0x12;
    b[7] = 0x3A;
    return 0;
}

// Builds a REPORT LUNS list: an 8-byte header, then 8 bytes for each LUN that tar875CheckDevice
// accepts at the command's id. The header is written whatever len says, so buf must hold at least
// 8 bytes.
int stGetLuns(SNO* sno, void* buf, int len, int) {
    auto* b = static_cast<UINT8*>(buf);
    CBUF* c = stCbufOf(sno);
    int id = tarCbufId(c), n = 0;
    for (int lun = 0; lun < ST_LUNS; lun++) {
        if (tar875CheckDevice(c->ctrl, id, lun) != 0) continue;
        UINT8* e = b + 8 + 8 * n;
        // Entries that don't fit are skipped but still counted, so the host learns the full size.
        // With len 24 and three LUNs, two entries are stored, the header says 24 and the result is
        // 32. A len of 0 or less counts as 72, room for all 8 LUNs.
        if (8 + 8 * (n + 1) <= (len > 0 ? len : 72)) {
            memset(e, 0, 8);
            e[1] = (UINT8)lun;
        }
        n++;
    }
    UINT32 l = (UINT32)n * 8;
    b[0] = (UINT8)(l >> 24), b[1] = (UINT8)(l >> 16), b[2] = (UINT8)(l >> 8), b[3] = (UINT8)l;
    b[4] = b[5] = b[6] = b[7] = 0;
    return (int)l + 8;  // the routing core takes the list's length as the result
}

// ---- the placeholder device

int stInvalInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo) {
    if (!tdev) {
        errno = EINVAL;
        return -1;
    }
    if (chan) *chan = 0;
    if (id) *id = 0;
    if (lun) *lun = 0;
    if (uidHi) *uidHi = fc_wwn_hi;
    if (uidLo) *uidLo = fc_wwn_lo;
    return 0;
}

// Returns the number of bytes built in buf, or -1 when the request was refused through vcmIllReq,
// in which case the caller must send no further status.
int stInvalInquiryData(SNO* sno, UINT8* buf) {
    CBUF* c = stCbufOf(sno);
    UINT8 periph = (UINT8)c->ctrl->ops.InvalType(c);
    const UINT8* cdb = sno->cdb;
    if (!(cdb[1] & 1)) {
        if (cdb[2] != 0) {
            vcmIllReq(sno, 0x24, 0, 1, 2, -1);
            return -1;
        }
        memset(buf, 0, 36);
        buf[0] = periph;
        buf[2] = 3;
        buf[3] = 0x62;
        // The additional length counts the bytes after byte 4: 36 - 5 = 31.
        buf[4] = 31;
        buf[7] = 0x30;
        memcpy(buf + 8, sno->itl->tdev->inquiry + 8, 28);
        return 36;
    }
    if (cdb[2] != 0) {
        vcmIllReq(sno, 0x24, 0, 1, 2, -1);
        return -1;
    }
    // Supported pages: page 00h alone.
    buf[0] = periph;
    buf[1] = 0;
    buf[2] = 0;
    // One page code follows, so header and list make the 5 bytes returned.
    buf[3] = 1;
    buf[4] = 0;
    return 5;
}

int stInvalParse(SNO* sno) {
    int s = vcmCdbCheck(sno);
    if (s != 0) {
        vcmSendStatus(sno, s);
        return s;
    }
    const UINT8* cdb = sno->cdb;
    switch (cdb[0]) {
        case 0x03: {
            // No logical unit lives here, so the sense itself says LOGICAL UNIT NOT SUPPORTED
            // (25h) while the command ends with good status. The valid flag is cleared because
            // this answer already delivers the sense.
            vcmLoadSense(sno, 0x05, 0, 0, 0x25, 0, 0, 0);
            ITL* itl = sno->itl;
            // An allocation length of 252 sends 18 bytes, one of 4 sends 4.
            int n = cdb[4] < 18 ? cdb[4] : 18;
            itl->flags &= ~ITL_FLAG_SENSE_VALID;
            return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, itl->sense, n, 0,
                               120);
        }
        case 0x12: {
            UINT8* buf = static_cast<UINT8*>(scsintHostBuf(sno, 256));
            // Records whether the buffer was allocated here; the one from scsintHostBuf must not
            // be freed at the end.
            bool mine = false;
            if (!buf) {
                buf = static_cast<UINT8*>(amemalloc(256, (AmemType)2));
                if (!buf) {
                    printf("amemalloc fails\n");
                    vcmHwError(sno, 0x80, 0x20, 0);
                    return 2;
                }
                mine = true;
            }
            int n = stInvalInquiryData(sno, buf);
            int r;
            if (n < 0) {
                printf("stInvalInquiryData returns %d\n", n);  // its CHECK CONDITION went
                r = 2;
            } else if (n == 0) {
                r = vcmSendStatus(sno, 0);
            } else {
                // The host gets the smaller of the two lengths: asking for 5 yields the first 5
                // bytes, asking for 255 yields 36.
                int alloc = cdb[3] << 8 | cdb[4];
                r = vcmCmdEntry(sno, nullptr, 0, 0xE, buf, n < alloc ? n : alloc, 0, 240);
            }
            if (mine) amemfree(buf);
            return r;
        }
        // RESERVE and RELEASE, in their 6 and 10 byte forms, succeed without any reservation being
        // recorded.
        case 0x16: case 0x17: case 0x56: case 0x57:
            return vcmSendStatus(sno, 0);
        // Buffer commands arrive here only when stInbound has not diverted them to stSDV.
        case 0x3B: case 0x3C:
            vcmIllReq(sno, 0x24, 0, 1, 1, 0);
            return 2;
        case 0xA0:
            return bnxccReportLuns(sno);
    }
    vcmIllReq(sno, 0x25, 0, 0, 0, -1);
    return 2;
}

// ---- device-map events

void stTargetEventNotify(CsEventMessage* msg, void* arg) {
    int chan = (int)(uintptr_t)arg;
    StChan* st = chan >= 1 && chan <= ST_MAX_CHAN ? scsitargCtrls[chan] : nullptr;
    if (!st) return;
    int devId = (int)csEvWord(msg, 0);
    TDEV* tdev = reinterpret_cast<TDEV*>((uintptr_t)csEvWord(msg, 1));
    switch (msg->evCode.get()) {
        case 29: {
            int c, i, l;
            UINT32 hi, lo;
            // Called only to learn whether the device answers for itself; the values it returns
            // are not used.
            if (!tdev || vcmGetTargetInfo(tdev, &c, &i, &l, &hi, &lo) != 0) {
                printf("No target Info\n");
                return;
            }
            int id, lun;
            // The map lock covers the lookup alone. It is released before stPresent, which may
            // block on the driver.
            if (lockSaMap() != OK) return;
            bool found = saFindAddress(chan, devId, &id, &lun) == 0;
            unlockSaMap();
            if (found) stPresent(st, tdev, id, lun);
            return;
        }
        case 30: {
            int id, lun;
            // Searched by device pointer rather than in the assignment map, so the removal does
            // not depend on the map still listing the device.
            ITL* itl = stFindDevItl(st, tdev, &id, &lun);
            if (!itl) return;
            itl->flags = 0;
            // The same exception as in stWithdraw: in all-target-ids mode LUN 0 stays registered
            // and the placeholder takes over.
            if (!(lun == 0 && stEnableAllSCSITargets)) st->tarCtrl->ops.remDevice(st->tarCtrl, id, lun);
            printf("%s Removed ID %d LUN %d\n", chanPrint(chan), id, lun);
            return;
        }
    }
}

ITL* stFindDevItl(StChan* st, TDEV* tdev, int* id, int* lun) {
    for (int i = 0; i < ST_IDS; i++)
        for (int l = 0; l < ST_LUNS; l++)
            if ((st->itl[i][l].flags & ITL_FLAG_VALID) && st->itl[i][l].tdev == tdev) {
                if (id) *id = i;
                if (lun) *lun = l;
                return &st->itl[i][l];
            }
    return nullptr;
}

namespace {

// Every valid nexus of the host channels whose device is tdev, with
// interrupts locked per channel.
template <class Fn>
void eachNexusOf(const TDEV* tdev, Fn fn) {
    for (int ch = 1; ch <= ST_MAX_CHAN; ch++) {
        StChan* st = scsitargCtrls[ch];
        if (!st) continue;
        // fn runs with interrupts locked, so it must be short and must not block. Unlocking
        // between channels bounds the locked time to one table of 128 nexuses.
        int key = intLock();
        for (int id = 0; id < ST_IDS; id++)
            for (int lun = 0; lun < ST_LUNS; lun++) {
                ITL* itl = &st->itl[id][lun];
                if ((itl->flags & ITL_FLAG_VALID) && itl->tdev == tdev) fn(itl);
            }
        intUnlock(key);
    }
}

}  // namespace

// A unit attention queued for a device: the channels' other nexuses of it
// hear of it with their next command.
void stPostUa(ITL* from) {
    eachNexusOf(from->tdev, [from](ITL* itl) {
        if (itl != from) itl->flags |= ITL_FLAG_UA_PENDING;
    });
}

// Unlike stPostUa this includes the nexus it is called with, so no nexus of the device keeps stale
// sense or a pending unit attention.
void stClearUaAca(ITL* from) {
    eachNexusOf(from->tdev, [](ITL* itl) {
        itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_SENSE_REPEAT);
    });
}

// ---- the nexus check

void stCheckItl(void) {
    for (;;) {
        // A clock rate's worth of ticks, so one pass starts about a second after the last ended.
        taskDelay(sysClkRateGet());
        for (int ch = 1; ch <= ST_MAX_CHAN; ch++) {
            StChan* st = scsitargCtrls[ch];
            if (!st) continue;
            for (int id = 0; id < ST_IDS; id++)
                for (int lun = 0; lun < ST_LUNS; lun++) {
                    ITL* itl = &st->itl[id][lun];
                    // Passes only a nexus with bit 30 set and bit 24 clear. This is a cheap filter
                    // without the lock; the queue and the flags that decide on a wake are read
                    // under it below.
                    if ((itl->flags & 0x41000000u) != 0x40000000u) continue;
                    taskDelay(0);
                    int key = intLock();
                    if (lstCount(&itl->queue) != 0) {
                        if (itlFlagPeek) {
                            printf("itl %p count %d\n", (void*)itl, lstCount(&itl->queue));
                            printf("itl %p flags 0x%08x\n", (void*)itl, itl->flags);
                        }
                        // Commands are waiting but the nexus is neither being served nor queued
                        // for service, so nothing else would pick them up. Valid sense also keeps
                        // it from being woken.
                        if (!(itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SERVED | ITL_FLAG_QUEUED))) {
                            // The signal is sent with interrupts unlocked, as in stRelease. The
                            // lock is then taken again so that the unlock below has its pair.
                            intUnlock(key);
                            vcmCmdSignal(itl);
                            key = intLock();
                        }
                    }
                    intUnlock(key);
                }
        }
    }
}

// ---- shows

int stShowChan(int chan) {
    vcmShow();
    printf("vcmCmdSem show.....\n");
    if (vcmCmdSem) semShow(vcmCmdSem, 0);
    printf("\n");
    // A channel out of range or never started still gets the general part above; only the nexus
    // listing is left out.
    StChan* st = chan >= 1 && chan <= ST_MAX_CHAN ? scsitargCtrls[chan] : nullptr;
    if (!st) return 0;
    printf("-----------------------------\n");
    printf("-----------------------------\n");
    printf("%s - Ctrl %p IDEV %p\n", chanPrint(chan), (void*)st, (void*)&st->idev);
    for (int id = 0; id < ST_IDS; id++)
        for (int lun = 0; lun < ST_LUNS; lun++) {
            ITL* itl = &st->itl[id][lun];
            if (!(itl->flags & ITL_FLAG_VALID)) continue;
            printf("----------ITL-------------------\n");
            printf("tid:%2d lun:%2d: itl:%p flags:%08xh\n", id, lun, (void*)itl, itl->flags);
            if (itl->flags & ITL_FLAG_QUEUED) printf("**> Queued on vcmCmdList\n");
            vcmItlShow(itl);
            printf("***sno_list***\n");
            // The cast from list node to SNO holds only while the link is the SNO's first member.
            for (NODE* n = lstFirst(&itl->queue); n; n = lstNext(n)) vcmSnoShow(reinterpret_cast<SNO*>(n));
            printf("***active_list***\n");
            for (NODE* n = lstFirst(&itl->activeList); n; n = lstNext(n)) vcmSnoShow(reinterpret_cast<SNO*>(n));
        }
    return 0;
}

int stShow(void) {
    for (int ch = 1; ch <= ST_MAX_CHAN; ch++) stShowChan(ch);
    return 0;
}

// Sends INQUIRY commands to each mapped device and returns how many devices it visited, or 0 when
// the scan is switched off or no buffer was available.
int scsitDoInqScan(void) {
    if (!doInquiryScanOnReset) return 0;
    int visited = 0;
    // The devices' drivers move the answers into it: I/O memory.
    auto* buf = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (!buf) return 0;
    for (int lun = 0; lun < 2048; lun++) {
        auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
        if (!tdev) continue;
        visited++;
        sendInq(tdev, buf, 254, 1, 0);
        sendInq(tdev, buf, 254, 0, 0);
        // The page list is asked for again because the standard INQUIRY before it has overwritten
        // buf. If this fails the device is skipped, though it already counts as visited.
        if (sendInq(tdev, buf, 254, 1, 0) != 0) continue;
        UINT8 pages[256];
        int n = buf[3] < 254 - 4 ? buf[3] : 254 - 4;  // no more than was read
        // The list is copied out since the page 80h request below reuses buf. A claimed length of
        // 255 is cut to 250, the 254 bytes requested less the 4-byte header.
        memcpy(pages, buf + 4, (size_t)n);
        for (int k = 0; k < n; k++) {
            if (pages[k] != 0x80) continue;
            memset(buf, 0, 80);
            sendInq(tdev, buf, 254, 1, 0x80);
        }
    }
    amemfree(buf);
    return visited;
}
