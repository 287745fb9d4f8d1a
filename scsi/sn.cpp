// SIOP initiator channels: the time-out task "usnTO%d", bus resets and
// controller restarts, queue-state changes, the operator's reset and rescan
// entry points, and the shows.
#include <ctype.h>
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

#include "core/cnf.h"
#include "core/fastLst.h"
#include "pf/hwio.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"

using namespace snreg;

// Runs recovery for a SIOP channel around two fields of its record, pendingQFrozen and
// freezeReason. A timed-out request or an operator call sets them to SN_RECOVERY and a reason, and
// except for a plain rescan resets the bus. About once a second snTimeoutTask runs snTimeoutPass,
// which waits as the reason asks, moves the channel to SN_RESCANNING and asks for a scan;
// snRescanDone then sets it running again. updateDeviceQueues carries a state to the LUN entries:
// recovery completes their requests, running and rescanning restart their queues. The shows print
// the same lists and fields.
int snDelayAfterFault = 10, snDelayAfterReset = 0, snDbgIsr = 0, showAll = 0;

namespace {

// Empties a list by taking its head afresh each round, so no pointer into the list is held while
// snComplete runs. The request is unlinked first, since its one node can be in only one list at a
// time.
void failList(CcbList* l, bool issued) {
    CcbNode* n;
    while ((n = l->first)) {
        snListRemove(l, n);
        CCB* r = snOwnerOf(n);
        if (issued) r->onIssued = 0;
        // Not to be sent again: an issued request may have run on the
        // device (a tape WRITE or SPACE must not run twice).
        r->status = 0xFF;
        snComplete(r, CCB_C_STATUS);
    }
}

// Must run before the current request is completed in recovery: left on its LUN's issued list, it
// would be met again by failList and completed twice. A request without a LUN entry only has its
// flag cleared.
void unlinkCur(CCB* r) {
    if (r->onIssued && r->lunEntry) snListRemove(&r->lunEntry->issued, &r->node);
    r->onIssued = 0;
}

// Takes up to four integers; those the format doesn't use are ignored. Text past 95 characters is
// cut.
void text(SiopCtrl* c, const char* fmt, int a = 0, int b = 0, int d = 0, int e = 0) {
    char m[96];
    snprintf(m, sizeof m, fmt, a, b, d, e);
    scsiPostMsg(c, m);
}

}  // namespace

// Holds the reset for at least 5 ms between the two SCNTL1 writes. Requests are not touched here;
// updateDeviceQueues fails them.
void resetScsiBus(SiopCtrl* c) {
    snWr8(c, SCNTL1, 0x08);
    c->termState = (c->flags & 0x20) ? 0 : 1;
    if (!(c->flags & 0x01)) {
        // A bus reset ends the transfer agreements with the targets, so both entries of each
        // target are set back. Only LUN 0 is visited, as its entry stands for the whole target.
        for (int t = 0; t <= c->maxTarget; t++) {
            snNegReset(c, &c->lunTable[t][0]);
            snNegReset(c, &c->altLunTable[t][0]);
            // Each target has two words in the reselection table, 64 bytes apart: target 3 uses
            // offsets 12 and 76 from SN_RAM_RESEL.
            sysPciOutLong(c->scriptsRam + SN_RAM_RESEL + 4 * t, 0x37u << 24);
            sysPciOutLong(c->scriptsRam + SN_RAM_RESEL + 4 * (16 + t), 0x37u << 24);
        }
    }
    snUsDelay(5000);
    snWr8(c, SCNTL1, 0);
}

// The order matters: requests are failed first, while the current-table word still tells which one
// the chip had, then registers and rings are set up, and the program is started last so that it
// finds no old entries.
void snRestartSiop(SiopCtrl* c, int reason) {
    updateDeviceQueues(c, SN_RECOVERY, reason);
    init896Regs(c);
    snWr8(c, DCNTL, snRd8(c, DCNTL) & ~0x02);
    // Equal read and write indexes make a ring empty; what is left in the ring bytes no longer
    // counts.
    c->cmdRead = c->cmdWrite = 0;
    c->respRead = c->respWrite = 0;
    snLeWordSet(c->currentIoTable, 0);
    sn896StartSiopAtEntry(c, SN_ENTRY_IDLE);
}

// Interrupts stay locked for the whole walk, so the controller state, the LUN states and the lists
// change together. The reason is stored only for SN_RECOVERY; with other states the argument is
// ignored.
void updateDeviceQueues(SiopCtrl* c, int state, int reason) {
    SnIntGuard g;
    c->pendingQFrozen = (UINT8)state;
    if (state == SN_RECOVERY) {
        c->freezeReason = (UINT8)reason;
        CcbNode* n;
        while ((n = c->startQueue.first)) {
            snListRemove(&c->startQueue, n);
            CCB* r = snOwnerOf(n);
            // Requests still in the start queue are marked CCB_C_RETRY and go through
            // processScsiStatus, unlike those on the LUN lists below, which complete with
            // CCB_C_STATUS.
            r->done = CCB_C_RETRY, r->status = 0xFF;
            processScsiStatus(c, r);
        }
        // Moves still waiting for the slot fail with the channel.
        while ((n = c->memMoveQueue.first)) {
            snListRemove(&c->memMoveQueue, n);
            CCB* r = snOwnerOf(n);
            r->status = 0xFF;
            snComplete(r, CCB_C_MEMMOVE_FAILED);
        }
        // The request is fetched before the word is zeroed. Once it is zero, snCheckTgtTimeout no
        // longer takes any request for the connected one.
        CCB* cur = snCurrentReq(c);
        snLeWordSet(c->currentIoTable, 0);
        if (cur && cur->cmdState != 3) {
            unlinkCur(cur);
            cur->status = 0xFF;
            // An aborted value of 2 is the mark snCheckTgtTimeout leaves before it resets the bus
            // for a connected request, so that request reports a time-out and not a plain failure.
            snComplete(cur, cur->aborted == 2 ? CCB_C_TIMEOUT : CCB_C_STATUS);  // it was on the bus
        }
    }
    // Both limits are inclusive and both tables are walked: maxTarget 15 and maxLun 31 give 16 x
    // 32 x 2 = 1024 entries.
    for (int t = 0; t <= c->maxTarget; t++)
        for (int l = 0; l <= c->maxLun; l++)
            for (int alt = 0; alt < 2; alt++) {
                LunEntry* e = alt ? &c->altLunTable[t][l] : &c->lunTable[t][l];
                // An absent LUN with empty lists only needs the new state. One that still holds
                // requests goes on below, or they would never be completed or started.
                if (!(e->lunFlags & 0x80) && !e->pending.first && !e->issued.first) {
                    e->state = (UINT8)state;
                    continue;
                }
                e->state = (UINT8)state;
                // The entry's state is stored before its queue is started. Rescanning starts
                // queues just as running does; SN_FAILING and SN_DELAYED only store the state.
                if (state == SN_RUNNING || state == SN_RESCANNING) sn896StartTargetQueue(c, e, nullptr);
                else if (state == SN_RECOVERY) {
                    failList(&e->pending, false);
                    failList(&e->issued, true);
                }
            }
}

// Called once per pass for a LUN entry, so delay and elapsed count passes, not clock ticks.
// Interrupts are locked throughout, including the bus reset below.
void snCheckTgtTimeout(SiopCtrl* c, LunEntry* e) {
    SnIntGuard g;
    // A delay of 2 drops to 1 and then 0 on two passes, and the third pass sets the LUN running
    // and starts its queue.
    if (e->state == SN_DELAYED) {
        if (e->delay == 0) {
            e->state = SN_RUNNING;
            sn896StartTargetQueue(c, e, nullptr);
        } else {
            e->delay--;
        }
    }
    for (CcbNode* n = e->issued.first; n;) {
        CCB* r = snOwnerOf(n);
        // The next node is taken now because the request may be unlinked below.
        n = n->next;
        if (r->flags & CCB_F_NO_TIMEOUT) continue;
        // With a timeout of 10 and elapsed starting at 0, ten passes go by and the eleventh times
        // the request out, so it never gets less than its full time.
        if (++r->elapsed <= r->timeout) continue;
        // In an abort request the cdb word is a flag and not a pointer, so it must not be
        // followed.
        int op = r->cdb && r->type != CCB_ABORT ? r->cdb[0] : 0;
        bool connected = snLeWord(c->currentIoTable) == snBusAddr(r->ioTable);
        if (r->type == CCB_TGT_RESET || r->type == CCB_LUN_RESET) {
            text(c, "Timeout Target Reset (%d), %d:%d ", (int)r->timeout, r->id, r->lun);
        } else if (connected) {
            // A scan's text takes three values and the other takes four, so the arguments shift
            // with the format: a scan passes id, lun, op and a spare op that is not printed.
            text(c, r->type == CCB_SCAN ? "Timeout While Scanning %d:%d Op %02xh" : "Timeout (current) (%d), %d:%d Op %02xh",
                 r->type == CCB_SCAN ? r->id : (int)r->timeout, r->type == CCB_SCAN ? r->lun : r->id,
                 r->type == CCB_SCAN ? op : r->lun, op);
        } else {
            text(c, r->aborted ? "Timeout Aborted CMD, ID %d, LUN %d, Opcode %02xh" : "Timeout (%d), ID %d, LUN %d, Opcode %02xh",
                 r->aborted ? r->id : (int)r->timeout, r->aborted ? r->lun : r->id, r->aborted ? op : r->lun, op);
        }
        if (connected || r->type == CCB_TGT_RESET || r->type == CCB_LUN_RESET) {
            // The chip still works on this request's table: the bus is reset
            // first, and the reset's recovery completes the request as timed
            // out only once the chip has let go of it; the others are failed
            // back retryable, for the initiator layer to send again.
            if (connected && r->type != CCB_SCAN) r->aborted = 2;
            // Ends the walk of this LUN: the reset hits every request on the bus, so the rest are
            // left to recovery. The state and reason set here make the next snTimeoutPass treat it
            // as a bus fault.
            c->pendingQFrozen = SN_RECOVERY;
            c->freezeReason = SN_R_BUS_FAULT;
            resetScsiBus(c);
            return;
        }
        snListRemove(&e->issued, &r->node);
        r->onIssued = 0;
        r->status = 0xFF;
        // The target may still come back for it: its tag no longer leads to
        // the request block, and the program answers with ABORT TASK.
        snLeWordSet(c->ioTableByTag[r->index], 0);
        c->requestByTag[r->index] = nullptr;
        snComplete(r, CCB_C_TIMEOUT);
    }
}

// One pass over a channel: first recovery, then the fault counters, then the time-outs of each
// LUN. The waits below run in the same task, so no request of the channel ages meanwhile.
void snTimeoutPass(SiopCtrl* c) {
    static int passes[17], quiet[17];
    // Channels 1 to 16 fall on indexes 1 to 15 and 0, so no two of them share a counter.
    int ch = (int)c->channel & 15;
    bool faultPass = false;
    // Once faultCount reaches 25, recovery is no longer tried until the count is cleared.
    if (c->pendingQFrozen == SN_RECOVERY && c->faultCount <= 24) {
        switch (c->freezeReason) {
            case SN_R_BUS_FAULT:
                c->faultCount++;
                faultPass = true;
                text(c, "SCSI Bus Fault (%d)", (int)c->faultCount);
                // With snDelayAfterFault at 10, the first two faults wait 20 seconds each and
                // later ones 30. Zero turns off the wait altogether.
                if (snDelayAfterFault)
                    taskDelay(sysClkRateGet() * (c->faultCount <= 2 ? 2 * snDelayAfterFault : 30));
                break;
            case SN_R_RESCAN: text(c, "Rescan Requested Channel %d", (int)c->channel); break;
            case SN_R_EXT_RESET:
                c->faultCount++;
                faultPass = true;
                text(c, "External Reset Channel %d", (int)c->channel);
                if (snDelayAfterReset) taskDelay(sysClkRateGet() * snDelayAfterReset);
                break;
            case SN_R_POWER_UP:
                c->faultCount = 0;
                taskDelay(2 * sysClkRateGet());
                break;
            case SN_R_ADMIN:
                scsiPostMsg(c, "Admin Request Reset");
                if (snDelayAfterReset) taskDelay(sysClkRateGet() * snDelayAfterReset);
                break;
            default: text(c, "Rescan Channel %d - Cause Unknown", (int)c->channel);
        }
        // Tested again because the count may just have risen: the fault that takes it from 24 to
        // 25 posts an event and lights the fault LED, and the channel stays in SN_RECOVERY.
        if (c->faultCount < 25) {
            updateDeviceQueues(c, SN_RESCANNING, 0);
            scsiRescanFlag((int)c->channel, 0);
        } else {
            snPostBusEvent(c, 3, 44, 0, 0, 0);
            sysScsiLedActiveFault((int)c->channel);
        }
    } else if (c->faultCount < 25) {
        sysScsiLedActiveFaultClear((int)c->channel);
    }
    // A channel failed for good keeps its fault LED until it recovers.
    if (faultPass) quiet[ch] = 0;
    else if (c->faultCount && ++quiet[ch] > 599) c->faultCount = 0;
    if (++passes[ch] > 60) c->minorFaults = 0;
    snMemMoveNext(c);  // after a move that timed out
    for (int t = 0; t <= c->maxTarget; t++) {
        if ((UINT32)t == c->hostId) continue;
        for (int l = 0; l <= c->maxLun; l++) {
            // An absent LUN is checked too while it has issued requests, or those could never time
            // out.
            if (c->lunTable[t][l].issued.first || (c->lunTable[t][l].lunFlags & 0x80))
                snCheckTgtTimeout(c, &c->lunTable[t][l]);
            if (c->altLunTable[t][l].issued.first || (c->altLunTable[t][l].lunFlags & 0x80))
                snCheckTgtTimeout(c, &c->altLunTable[t][l]);
        }
    }
}

// The second runs from the end of one pass to the start of the next, so a pass that sleeps in
// recovery stretches the time-outs. The loop never ends.
int snTimeoutTask(SiopCtrl* c) {
    for (;;) {
        taskDelay(sysClkRateGet());
        snTimeoutPass(c);
    }
    return 0;
}

// Only marks the channel, without a bus reset or failing a request; the next snTimeoutPass does
// the work. A return of 0 means the rescan was asked for, not done.
int snRescan(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    c->freezeReason = SN_R_RESCAN;
    c->pendingQFrozen = SN_RECOVERY;
    return 0;
}

int snRescanDone(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    // If a new recovery began during the scan, its state is kept, so the next pass handles it
    // instead of the channel going back to running.
    if (c->pendingQFrozen == SN_RUNNING || c->pendingQFrozen == SN_RESCANNING) updateDeviceQueues(c, 0, 0);
    return 0;
}

// Rereads both bus IDs from the configuration before the reset; a missing or out-of-range value
// leaves the old ID in place.
int snReset(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    CnfProducer p = CNF_PRODUCER(18, chan);
    int v = 0;
    if (scsiOptGet(&p, 3, &v) == 0 && v >= 0 && v < 16) c->hostId = (UINT32)v;
    // Compared with the host ID just read, so the alternate ID is not set to the same number.
    if (scsiOptGet(&p, 7, &v) == 0 && v >= 0 && v < 16 && (UINT32)v != c->hostId) c->altId = v;
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = SN_R_ADMIN;
    resetScsiBus(c);
    return 0;
}

// Returns 0 when nothing was done, 1 when a working channel was reset, 2 when it was already in
// recovery. Setting clearFaults lets a channel given up at 25 faults be tried again at once.
int snRestartChannel(int chan, int force, int clearFaults) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    if (!force && c->pendingQFrozen != SN_RECOVERY) return 0;
    bool was = c->pendingQFrozen == SN_RECOVERY;
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = SN_R_ADMIN;
    if (clearFaults) c->faultCount = 0;
    resetScsiBus(c);
    return was ? 2 : 1;
}

// Overwrites unprintable inquiry fields in place with filler of exactly the field's length, as the
// fields have no terminator. Returns 1 only for a bad vendor field: an inquiry of all zeros has
// all three replaced and returns 1.
int scsiNCheckInqString(LunEntry* e) {
    struct F {
        int off, len;
        const char* bad;
    };
    const F fs[3] = {{8, 8, "<<bad>> "}, {16, 16, "<<bad>>         "}, {32, 4, "----"}};
    int vendorBad = 0;
    for (int k = 0; k < 3; k++) {
        bool bad = false;
        for (int i = 0; i < fs[k].len; i++) {
            // The bytes are unsigned, so the value stays within 0 to 255 as the ctype calls
            // require.
            int ch = e->inquiry[fs[k].off + i];
            if (!(isalnum(ch) || isspace(ch) || ispunct(ch))) bad = true;
        }
        if (bad) {
            memcpy(e->inquiry + fs[k].off, fs[k].bad, (size_t)fs[k].len);
            if (k == 0) vendorBad = 1;
        }
    }
    return vendorBad;
}

int scsiNShow(SiopCtrl* c) {
    if (!c) {
        errno = EINVAL;
        return -1;
    }
    if (c->pendingQFrozen) printf("Controller State is %d\n", c->pendingQFrozen);
    int listed = 0;
    for (int t = 0; t < 16; t++)
        for (int l = 0; l < 32; l++) {
            LunEntry* e = &c->lunTable[t][l];
            if (!showAll && (!(e->lunFlags & 0x80) || scsiNCheckInqString(e))) continue;
            if (showAll) scsiNCheckInqString(e);
            if (!listed)
                printf("ID LUN Vendor   Product          Rev  | Sync/Off     Width\n"
                       "--------------------------------------|--------------------\n");
            listed++;
            // The precisions bound each read, since the inquiry fields run into each other without
            // a terminator.
            printf("%2d  %2d %8.8s %16.16s %4.4s |", t, l, (char*)e->inquiry + 8, (char*)e->inquiry + 16,
                   (char*)e->inquiry + 32);
            if (l == 0) {
                // Period, offset and width belong to the target, so they are printed only on its
                // LUN 0 line, first from the normal entry and then from the alternate one.
                for (LunEntry* x : {e, &c->altLunTable[t][0]}) {
                    printf("  %3d/%2d   ", x->period, x->offset);
                    printf("%s", (x->scntl3 & 0x08) ? "16 " : " 8 ");
                }
                if (e->lunFlags & 0x20) printf("S ");
                if (e->lunFlags & 0x40) printf("W ");
            }
            if (e->lunFlags & 0x10) printf("Q ");
            if (e->lunFlags2 & 0x40) printf("NACA ");
            printf("\n");
        }
    if (!listed) printf("No Devices\n");
    return listed;
}

int showCmd(CCB* r) {
    if (!r) {
        errno = EINVAL;
        return -1;
    }
    static const char* const kinds[] = {"", "ABRT ", "RELQ ", "DRST ", "SCAN ", "LRST ", "Bad  "};
    printf("%p: HDR: %d:%d Sts %d Tag %02xh Type ", (void*)r, r->id, r->lun, r->done, r->index);
    if (r->type == 0) printf("CMD  (%02xh)", r->index);
    else printf("%s", kinds[r->type < 6 ? r->type : 6]);
    printf("\n");
    return 0;
}

int snShow(int chan, int level) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return 0;
    printf("SCSI Channel %d - pendingQ State %d Reason %d Pending Q %d\n", chan, c->pendingQFrozen, c->freezeReason,
           snListCount(&c->startQueue));
    printf("Last Event Time %ld PC %08x Class %xh, Code %xh\n", (long)c->busEvent->timeStamp.get(),
           c->busEvent->producer.get(), (unsigned)c->busEvent->evClass.get(), (unsigned)c->busEvent->evCode.get());
    // This is the bus address the chip uses, to be compared with snBusAddr of a request's ioTable
    // and not with a request pointer.
    printf("   Curr Tbl %p\n", (void*)(uintptr_t)snLeWord(c->currentIoTable));
    for (int t = 0; t < 16; t++)
        for (int l = 0; l < 32; l++) {
            LunEntry* e = &c->lunTable[t][l];
            if (!(e->lunFlags & 0x80)) continue;
            LunEntry* a = &c->altLunTable[t][l];
            for (int k = 0; k < 2; k++) {
                LunEntry* x = k ? a : e;
                if (k) printf("  ALT: State %d pending %d issued %d\n", x->state, snListCount(&x->pending), snListCount(&x->issued));
                else printf("  %d.%d: State %d pending %d issued %d\n", t, l, x->state, snListCount(&x->pending), snListCount(&x->issued));
                if (level) {
                    printf("Pending\n");
                    for (CcbNode* n = x->pending.first; n; n = n->next) showCmd(snOwnerOf(n));
                    printf("Issued\n");
                    for (CcbNode* n = x->issued.first; n; n = n->next) showCmd(snOwnerOf(n));
                }
            }
        }
    return 0;
}

int scsiShowCmd(int n, CCB* r) {
    if (!r) {
        errno = EINVAL;
        return -1;
    }
    printf("%d: %p State %d (abt %d) Tag %02xh\n", n, (void*)r, (int)r->cmdState, (int)r->aborted, r->tagCopy);
    printf("  : TID %d, LUN %d, Type %d Status %d\n", r->id, r->lun, r->type, r->done);
    printf("Exchange Flags %02xh Phase %02xh MsgIn %02xh MsgOut %02xh\n", r->ioTable[IOT_XFLAGS], r->ioTable[IOT_PHASE],
           r->ioTable[IOT_MSGIN_STATE], r->ioTable[IOT_MSGOUT_STATE]);
    switch (r->type) {
        case 0:
            printf("  :CMD Q %02xh Flags %02xh result %02xh Scsi Status %02xh residual %d\n", r->tagMsg, r->flags,
                   r->result, r->status, (int)r->residual);
            if (r->cdb) {
                printf("  :CDB %02x %02x %02x %02x %02x %02x\n", r->cdb[0], r->cdb[1], r->cdb[2], r->cdb[3], r->cdb[4],
                       r->cdb[5]);
                // Six CDB bytes are printed for any length; only lengths 10 and 12 get a second
                // line with the rest.
                if (r->cdbLen == 10) printf("  :CDB %02x %02x %02x %02x\n", r->cdb[6], r->cdb[7], r->cdb[8], r->cdb[9]);
                if (r->cdbLen == 12)
                    printf("  :CDB %02x %02x %02x %02x %02x %02x\n", r->cdb[6], r->cdb[7], r->cdb[8], r->cdb[9],
                           r->cdb[10], r->cdb[11]);
            }
            break;
        // In an abort the four bytes from tagMsg on form one pointer to the victim request, so
        // they must not be read as separate fields.
        case 1: printf("  :ABT Request %p\n", *reinterpret_cast<void**>(&r->tagMsg)); break;
        case 2: printf("  :RELQ\n"); break;
        case 3: printf("  :Device Reset\n"); break;
        case 4: printf("  :Scan\n"); break;
        case 5: printf("  :LUN Reset\n"); break;
    }
    return 0;
}

int dumpSiop(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    printf("Regs           %p\n", (void*)(uintptr_t)c->regs);
    printf("pendingQFrozen %d\n", c->pendingQFrozen);
    printf("freezeReason   %d\n", c->freezeReason);
    printf("tables: Current %p\n", (void*)(uintptr_t)snLeWord(c->currentIoTable));
    printf("Commands Pending %d\n", snListCount(&c->startQueue));
    int k = 0;
    for (CcbNode* n = c->startQueue.first; n; n = n->next) scsiShowCmd(k++, snOwnerOf(n));
    return 0;
}

// Channel 0 means all: the loop runs from 1 to 16 and skips channels without a controller. Any
// other number gives a single round.
int scsiDump(int chan) {
    for (int ch = chan ? chan : 1; ch <= (chan ? chan : 16); ch++) {
        SiopCtrl* c = scsiNCtrlGet(ch);
        if (!c) continue;
        snShow(ch, 1);
        scsiNShow(c);
    }
    return 0;
}

int scsiNShowStats(SiopCtrl* c, int clear) {
    if (!c) {
        errno = EINVAL;
        return -1;
    }
    printf("Queued commands: %d\n", snListCount(&c->startQueue));
    for (int t = 0; t < 16; t++) {
        if ((UINT32)t == c->hostId) continue;
        for (int l = 0; l < 32; l++) {
            LunEntry* e = &c->lunTable[t][l];
            if (!(e->lunFlags & 0x80)) continue;
            printf("TID %d: Pending %d, Issued %d\n", t, snListCount(&e->pending), snListCount(&e->issued));
            printf("\tCmds completed: %d\n", (int)e->completed);
            // Cleared only after it has been printed; the list counts are live and are not
            // affected.
            if (clear) e->completed = 0;
        }
    }
    return 0;
}
