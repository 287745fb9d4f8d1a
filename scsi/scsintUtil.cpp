// Initiator utilities: memory moves through a SIOP, the fast-path pause,
// the identify blink, LED commands, the sense print and the shows.
#include "scsi/scsintUtil.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "board/q8exMmu.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/help.h"
#include "core/loggerSrvc.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scsiSense.h"
#include "scsi/scsiinit.h"
#include "scsi/scsintScan.h"
#include "scsi/sn.h"

// Counted in calls of muckWithFastPath, not in ticks or seconds. Zero stops the cycling and makes
// muckLength the fixed value of stFastDisable.
int muckPeriod = 240;
int muckLength = 1;
int muckCount;
int muckCmdLimit = 3000;
int muckCmdCnt;

namespace {

// Channel numbers start at 1. Number 0, a number past SCT_MAX_CHAN and a slot with no controller
// all give null, so callers need a single test.
SctChan* chanRec(int chan) { return chan >= 1 && chan <= SCT_MAX_CHAN ? scsintCtrls[chan] : nullptr; }

void ledUsage() {
    printf("scLedCheck <chan>,<state>\n");
    printf("   state - 0 off\n");
    printf("         - 1 on\n");
    printf("         - 2 Set Device Found\n");
    printf("         - 3 Clear Device Found\n");
}

// The count walks the list with the interrupt lock held, so that blocks cannot be taken or
// returned under it. The lock time grows with the number of free blocks.
int freeBlocks(SctChan* ch) {
    int n = 0;
    int key = intLock();
    for (SctBlock* b = ch->freeCcbs.first; b != nullptr; b = b->next) n++;
    intUnlock(key);
    return n;
}

// The stride is the channel's blockSize, not sizeof(SctBlock). There is no range check here: n
// must stay below ccbTotal.
SctBlock* blockAt(SctChan* ch, int n) { return reinterpret_cast<SctBlock*>(ch->pool + (size_t)n * ch->blockSize); }

}  // namespace

// Advances the pause cycle by one step per call. During a scan nothing moves, so a pause already
// begun lasts until calls after the scan have counted it out.
void muckWithFastPath(void) {
    if (scsiScanning != 0) return;
    // With no period the flag is held instead of cycled: muckSet(0, 1, x) keeps stFastDisable at
    // 1, muckSet(0, 0, x) keeps it at 0.
    if (muckPeriod == 0) {
        stFastDisable = muckLength;
        return;
    }
    muckCount++;
    if (muckCount == muckPeriod) stFastDisable = 1;
    // With period 240 and length 1, call 240 sets the flag, call 241 returns here (241 <= 241),
    // and call 242 clears it and restarts the count.
    if (muckCount <= muckPeriod + muckLength) return;
    sysMmuEnable();
    stFastDisable = 0;
    muckCount = 0;
    // Runs only after stFastDisable is back to 0. One lock covers the whole loop over the
    // controllers present.
    int key = intLock();
    for (int n = 1; n <= SCT_MAX_CHAN; n++)
        if (scsintCtrls[n] != nullptr) sctGetCcbChan(nullptr, scsintCtrls[n]);
    intUnlock(key);
}

// Leaves muckCount and stFastDisable as they are. A count already past the new period plus length
// makes the next muckWithFastPath call end the cycle at once.
int muckSet(int period, int length, int cmdLimit) {
    muckPeriod = period;
    muckLength = length;
    muckCmdLimit = cmdLimit;
    return 0;
}

int muckShow(void) {
    printf("Period %d\n", muckPeriod);
    printf("Duration %d\n", muckLength);
    printf("Command Limit %d\n", muckCmdLimit);
    printf("Commands %d Count  %d State %d\n", muckCmdCnt, muckCount, stFastDisable);
    return stFastDisable;
}

// Queues a memory move on a controller and waits for its end, so both buffers must stay valid
// until the return. The result is -1 when the request was not accepted, else the request's outcome
// bits, 0 when none is set.
int scsiMemCopy(int chan, void* src, void* dst, int len, int quiet) {
    if (scsiScanning != 0) {
        if (!quiet) printf("scsiMemCopy: No execution while SCSI Scanning\n");
        return -1;
    }
    if (src == nullptr || dst == nullptr || len == 0) {
        if (!quiet) printf("scsiMemCopy: src %p, dest %p, len %d\n", src, dst, len);
        return -1;
    }
    // Channel 0 means the lowest-numbered controller present. If there is none, chan stays 0 and
    // the next test refuses it.
    if (chan == 0)
        for (int n = 1; n <= SCT_MAX_CHAN && chan == 0; n++)
            if (scsintCtrls[n] != nullptr) chan = n;
    if (chanRec(chan) == nullptr) {
        if (!quiet) printf("scsiMemCopy: SCSI Controller not found\n");
        return -1;
    }
    CCB* c = scsintCcbGet(chan, 0, 0);
    if (c == nullptr) {
        if (!quiet) printf("scsiMemCopy: req is null\n");
        errno = ENOMEM;
        return -1;
    }
    c->type = CCB_MEMMOVE;
    c->buffer = static_cast<UINT8*>(src);
    // A memory move borrows the sense pointer to carry the destination address.
    c->senseBuf = static_cast<UINT8*>(dst);
    c->length = (UINT32)len;
    c->tagMsg = 0;
    c->flags = CCB_F_NO_DATA | CCB_F_NO_HOLD;
    c->timeout = 4;
    c->callback = scsintDone;
    c->status = 0;
    c->done = 0;
    int r;
    if (scsiNExecRequest(c) != 0) {
        r = -1;
    } else {
        scsintWait(c);
        r = c->done;
    }
    // The sense pointer goes back to the block's own area before the block is freed, on the
    // refused path too. Otherwise a free block would still point into the caller's destination.
    SctBlock* b = sctBlockOf(c);
    c->senseBuf = b->sense;
    c->senseLen = SCT_SENSE_SIZE;
    scsintCcbFree(c);
    return r;
}

// The two 8192-byte buffers are allocated on first use and kept for later calls, which sets the
// upper limit of n. Zero passes the range check but scsiMemCopy refuses it with -1.
int copyTest(int n) {
    static UINT8* first;
    static UINT8* second;
    if (n > 8192 || n < 0) return -1;
    if (first == nullptr) first = static_cast<UINT8*>(amemcalloc(1, 8192, AMEM_IO));
    if (second == nullptr) second = static_cast<UINT8*>(amemcalloc(1, 8192, AMEM_IO));
    if (first == nullptr || second == nullptr) return -1;
    memset(second, 0, (size_t)n);
    for (int k = 0; k < n; k++) first[k] = (UINT8)('A' + k % 26);
    return scsiMemCopy(0, first, second, n, 0);
}

// Task body of the identify blink. idCount holds the quarter-second steps left, and the LED
// changes at each one: n = 5 gives 20 steps, or ten flashes in about five seconds.
int scsiIdRun(SctChan* ch, int n) {
    int quarter = sysClkRateGet() / 4;
    // A clock rate below 4 would give a delay of 0 ticks and a blink without pauses.
    if (quarter < 1) quarter = 1;
    ch->idCount = 4 * n;
    bool on = true;
    while (ch->idCount > 0) {
        if (on) sysScsiLedOn((int)ch->chan);
        else sysScsiLedOff((int)ch->chan);
        on = !on;
        taskDelay(quarter);
        ch->idCount--;
    }
    // When scsiIdChannel clears the count during the delay, the decrement leaves -1. Resetting it
    // to 0 matters because scsiIdChannel takes any nonzero count as a blink still running.
    ch->idCount = 0;
    sysScsiLedOff((int)ch->chan);
    return 0;
}

// Matches the controller's own chan field rather than the table index that chanRec uses. One task
// serves a channel: a nonzero idCount prevents a second spawn.
int scsiIdChannel(int chan, int n) {
    SctChan* ch = nullptr;
    for (int k = 1; k <= SCT_MAX_CHAN && ch == nullptr; k++)
        if (scsintCtrls[k] != nullptr && (int)scsintCtrls[k]->chan == chan) ch = scsintCtrls[k];
    if (ch == nullptr) return -1;
    // The running task sees the zero after its current delay, then switches the LED off itself.
    if (n == 0) {
        ch->idCount = 0;
        return 0;
    }
    if (ch->idCount != 0) {
        ch->idCount = n * (sysClkRateGet() / 4);
        return 0;
    }
    // Sixteen bytes hold the prefix, the longest int (11 characters) and the terminator.
    char name[16];
    snprintf(name, sizeof name, "sid_%d", chan);
    if (taskSpawn(name, 30, 0, 4096, PF_FUNC(scsiIdRun), (int)(uintptr_t)ch, n) == ERROR) {
        printf("scsiIdChannel: taskSpawn\n");
        return -1;
    }
    return 0;
}

int scLedCheck(int chan, int state) {
    if (chan == 0) {
        ledUsage();
        return 0;
    }
    SctChan* ch = chanRec(chan);
    if (ch == nullptr) {
        printf("No SCSI Channel %d\n", chan);
        return -1;
    }
    // States 0 and 1 act through the controller record, 2 and 3 through the channel number.
    switch (state) {
        case 0: scsintLedOff(ch); return 0;
        case 1: scsintLedOn(ch); return 0;
        case 2: sysScsiLedActiveSet(chan); return 0;
        case 3: sysScsiLedActiveClear(chan); return 0;
        default: printf("Bad state - %d\n", state); return -1;
    }
}

int scLedTest(int chan, int count) {
    if (chan == 0) {
        ledUsage();
        return 0;
    }
    SctChan* ch = chanRec(chan);
    if (ch == nullptr) {
        printf("No SCSI Channel %d\n", chan);
        return 0;
    }
    // The blink speeds up from 30 to 5 ticks per half cycle. Each count costs 210 ticks over the
    // six speeds, so a count of 3 holds the caller for 630 ticks.
    for (int pause : {30, 25, 20, 15, 10, 5})
        for (int k = 0; k < count; k++) {
            scsintLedOn(ch);
            taskDelay(pause);
            scsintLedOff(ch);
            taskDelay(pause);
        }
    return 0;
}

// Expects fixed-format sense of at least 18 bytes. The information field is returned only when a
// filemark, end-of-medium or ILI bit is set and byte 0 marks the field valid; every other case
// gives -1.
int scsiPrintSense(const UINT8* s) {
    int key = s[2] & 0x0F;
    printf("Sense: %02xh %02xh/%02xh\n%s\n", key, s[12], s[13], scsiGetSenseStr(key, s[12], s[13], 0));
    if (s[2] & 0xE0) {
        if (s[2] & 0x20) printf("ILI Indicated\n");
        if (s[2] & 0x80) printf("Reached Filemark\n");
        if (s[2] & 0x40) printf("reached EOM\n");
        if (s[0] & 0x80) {
            // The field is signed: 00 00 02 00 gives 512, while FF FF FE 00 gives -512, as for a
            // block longer than the one asked for.
            int residue = (int)bfGetBe32(s + 3);
            printf("Remaining is %d\n", residue);
            return residue;
        }
        printf("No residual count!!\n");
    } else if (key == 5) {
        // The top bit of byte 15 says whether the field pointer is valid. For example, CBh
        // followed by 00 04 prints "CDB byte 4 bit 3".
        if (s[15] & 0x80) {
            printf("SKS: ");
            printf((s[15] & 0x40) ? "CDB " : "DATA ");
            printf("byte %d ", bfGetBe16(s + 16));
            if (s[15] & 0x08) printf("bit %d ", s[15] & 0x07);
            printf("\n");
        } else {
            printf("No SKS provided\n");
        }
    }
    return -1;
}

int scsintChanShow(int chan) {
    SctChan* ch = chanRec(chan);
    if (ch == nullptr) return -1;
    printf("====================================\n");
    printf("SCSI Controller %d : %p CCBs %d of %d (cum %d)\n", chan, static_cast<void*>(ch), freeBlocks(ch),
           ch->ccbTotal, (int)ch->ccbHanded);
    if (lstCount(&ch->tdevs) == 0) {
        printf("No devices\n");
        return 0;
    }
    printf("ID LUN Vendor   Product          Rev  Tdev       | Type Specific\n");
    printf("-------------------------------------------------|-----------------\n");
    for (NODE* n = lstFirst(&ch->tdevs); n != nullptr; n = lstNext(n)) {
        // The cast relies on the list node being at the very start of SctDev.
        SctDev* d = reinterpret_cast<SctDev*>(n);
        // INQUIRY text has fixed widths and no terminator, so the print needs the precisions 8, 16
        // and 4 to stop at each field's end.
        const char* q = reinterpret_cast<const char*>(d->tdev.inquiry);
        printf("%2d %2d  %8.8s %16.16s %4.4s %p | ", d->tgtId, d->tgtLun, q + 8, q + 16, q + 32,
               static_cast<void*>(d));
        if (d->tdev.ops.devShow != nullptr) d->tdev.ops.devShow(&d->tdev);
        printf("\n");
    }
    return 0;
}

int scsintShow(void) {
    for (int n = 1; n <= SCT_MAX_CHAN; n++) scsintChanShow(n);
    return 0;
}

int scsintTdevShow(SctDev* d) {
    if (d == nullptr) return -1;
    printf("Index %d Label %d ID %d LUN %d type %d\n", (int)d->devChanNo, (int)d->devChan, d->tgtId, d->tgtLun, 0);
    return vcmTdevShow(&d->tdev);
}

// Walks the whole pool, not a list, so blocks in use are found too. Free blocks appear only when
// all is positive; unused ones are left out regardless. The printed address is what ccbShow takes.
int ccbList(int chan, int all) {
    SctChan* ch = chanRec(chan);
    if (ch == nullptr || ch->pool == nullptr) return -1;
    for (int k = 0; k < ch->ccbTotal; k++) {
        SctBlock* b = blockAt(ch, k);
        if (b->state == SCT_CCB_UNUSED || (b->state == SCT_CCB_FREE && all <= 0)) continue;
        printf("%03d: %p State %d  ID %d LUN %d Type %d\n", k, static_cast<void*>(b), (int)b->state, b->ccb.id,
               b->ccb.lun, b->ccb.type);
    }
    return 0;
}

int ccbShow(SctBlock* b) {
    if (b == nullptr) return -1;
    CCB* c = &b->ccb;
    printf("State %d  ID %d LUN %d Type %d\n", (int)b->state, c->id, c->lun, c->type);
    printf("QCTL %02xh CDB Len %d SCSI Status %02xh Flags %p\n", c->tagMsg, c->cdbLen, c->status,
           reinterpret_cast<void*>((uintptr_t)c->flags));
    // A request without a CDB prints six zero bytes, beside the null pointer that tells it apart
    // from a real all-zero CDB.
    static const UINT8 none[6] = {};
    const UINT8* cdb = c->cdb != nullptr ? c->cdb : none;
    printf("CDB %p : %02x %02x %02x %02x %02x %02x\n", static_cast<void*>(c->cdb), cdb[0], cdb[1], cdb[2], cdb[3],
           cdb[4], cdb[5]);
    printf("Buffer %p, Length %d, sense %p, Length %d Timeout %d\n", static_cast<void*>(c->buffer), (int)c->length,
           static_cast<void*>(c->senseBuf), (int)c->senseLen, (int)c->timeout);
    printf("Callback %p, SPACE 0 - %p 1 - %p 2 - %p 3 - %p\n", reinterpret_cast<void*>(c->callback), c->sem, c->owner,
           c->block, c->sno);
    printf("ResultFlags %p, Residual %d, senseResidual %d\n", reinterpret_cast<void*>((uintptr_t)c->result),
           (int)c->residual, (int)c->senseResidual);
    return 0;
}

// Level 1 dumps the current log and higher levels use loggerDump; at 0 or below both are skipped.
// The SCSI dump follows at every level.
int dump(int level) {
    if (level > 1) loggerDump(0, 0);
    else if (level == 1) loggerDumpCurrent(1);
    scsiDump(0);
    return 0;
}

int logMark(const char* text) {
    uptime();
    // The text goes through "%s", so a percent sign in it is not read as a format.
    csLogMsg(0, "%s", text != nullptr ? text : "");
    return 0;
}
