// The SIOP target-mode driver of the 53C896 and 53C1010: creation and chip
// set-up, loading the target program into on-chip RAM, the interrupt
// routine with its INT codes, the task "ttar896" that restarts the program
// after a bus reset, LUN handlers and the administrative buffer.
#include "scsi/tar875.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "TAR896.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"

// Indexed by channel, 0 to 16. tar896CtrlCreate fills an entry as its last step, so a controller
// found here has its interrupt connected and its task running.
TarCtrl* stSiopList[17];
const char* tar896TaskName = "ttar896";
int tar896TaskPriority = 3;
int tar896TaskOptions = 0;
int tar896TaskStackSize = 4096;

namespace {

enum {
    SCNTL0 = 0x00, SCNTL1 = 0x01, SCNTL2 = 0x02, SCNTL3 = 0x03, SCID = 0x04, SXFER = 0x05, GPREG = 0x07,
    DSTAT = 0x0C, DSA = 0x10, ISTAT = 0x14, CTEST2 = 0x1A, DBC = 0x24, DCMD = 0x27, CTEST5 = 0x22, DSP = 0x2C,
    DSPS = 0x30, SCRATCHA = 0x34, DMODE = 0x38, DIEN = 0x39, DCNTL = 0x3B, SIEN0 = 0x40, SIEN1 = 0x41,
    SIST0 = 0x42, SIST1 = 0x43, GPCNTL = 0x47, RESPID0 = 0x4A, RESPID1 = 0x4B, STEST1 = 0x4D, STEST2 = 0x4E,
    STEST3 = 0x4F, SFBR = 0x08, SCRATCHB = 0x5C, SCRATCHC = 0x60, SCRATCHE = 0x68, SCRATCHG = 0x70,
    SCRATCHH = 0x74,
};

// Data words behind the program in RAM.
constexpr UINT32 RAM_DATA = TAR896_WORDS * 4 + 4;
// Byte offsets from the start of the on-chip RAM, each one 32-bit word. loadProgram fills them,
// and the patches turn them into absolute addresses inside the program.
constexpr UINT32 RAM_BUSY = RAM_DATA, RAM_CC = RAM_DATA + 4, RAM_MSGIN = RAM_DATA + 8, RAM_FREE = RAM_DATA + 12,
                 RAM_IN = RAM_DATA + 16, RAM_OUT = RAM_DATA + 20, RAM_CMDTBL = RAM_DATA + 24;


UINT8 rd8(TarCtrl* t, int off) { return sysInByte(t->regs + (UINT32)off); }
void wr8(TarCtrl* t, int off, UINT8 v) { sysOutByte(t->regs + (UINT32)off, v); }
UINT32 rd32(TarCtrl* t, int off) { return sysPciInLong(t->regs + (UINT32)off); }
void wr32(TarCtrl* t, int off, UINT32 v) { sysPciOutLong(t->regs + (UINT32)off, v); }

// The timing used before anything is negotiated. Bit 0x08, the wide bit, is clear in both values,
// so a caller can OR in the wide setting a host has already agreed to.
UINT8 defaultScntl3(TarCtrl* t) { return t->chipType == 1010 ? 0x15 : 0x95; }

void ticks(int n) {
    if (n > 0) taskDelay(n);
}

// The offset is in bytes from the start of the program. Writing DSP sets the chip running there,
// so this must be the last step of an answer, after the table and registers it depends on.
void at(TarCtrl* t, UINT32 offset) { tarSetDsp(t, t->scriptAddr + offset); }

// The buffer passes to its callback (or is freed without one).
void callBack(TarCtrl* t, CBUF* c, UINT32 event, int code) {
    // The event is logged only when a callback exists; without one the code goes to
    // reportNoCallback instead.
    if (c->callback) {
        logEvent(c, event);
        c->callback(c);
    } else {
        reportNoCallback(t, c, code);
    }
}

void drainIn(TarCtrl* t) {
    while (t->inRing.rd != t->inRing.wr) {
        UINT8 idx = t->inRing.idx[t->inRing.rd];
        // The entry is consumed before the handler runs, so whatever the handler does with the
        // buffer, this slot is not read again.
        t->inRing.rd++;
        tar875HandleResponse(t, t->cbufs[idx]);
    }
}

CBUF* current(TarCtrl* t) {
    // The program keeps the index of the buffer it is working on in the low byte of SCRATCHH.
    // Index 0 means none, and a value above TAR_ADMIN_INDEX is refused too, so callers must be
    // ready for a null result.
    int idx = rd8(t, SCRATCHH);
    return idx >= 1 && idx <= TAR_ADMIN_INDEX ? t->cbufs[idx] : nullptr;
}

// A buffer the program took but nobody owns yet goes back to the free ring.
void freeTaken(CBUF* c) {
    // A buffer just taken by the program still reads CMD_FREE, since it is response 1 that moves
    // it to CMD_ULP. It is given that state here before it is released.
    c->state = CMD_ULP;
    tar875FreeCBuf(c);
}

// After a reset: a free buffer the program took for a connection the reset
// ended, or handed in unread, is in no ring any more; it goes back to the
// free ring (the current one said by name).
void reclaimTaken(TarCtrl* t, CBUF* cur) {
    bool ringed[256] = {};
    // The index is a UINT8 and wraps by itself: with rd at 254 and wr at 1 the loop marks the
    // entries in slots 254, 255 and 0. The marks keep a buffer that is already in the ring from
    // being put there a second time.
    for (UINT8 i = t->freeRing.rd; i != t->freeRing.wr; i++) ringed[t->freeRing.idx[i]] = true;
    for (int k = 1; k < TAR_ADMIN_INDEX; k++) {
        CBUF* c = t->cbufs[k];
        if (!c || c->state != CMD_FREE || ringed[k]) continue;
        if (c == cur) printf("Free Current %d\n", cur->index);
        freeTaken(c);
    }
}

// Drives a reset when the program cannot go on; the task then starts
// everything again.
void resetNow(TarCtrl* t) {
    // The program is left stopped here. With resetPending set, tar875SendCmd refuses new requests
    // with -2 until tar875Task has set the chip up again, which it starts at its next 15-tick
    // wake-up.
    tar875_send_reset(t);
    t->resetPending = 1;
}

// Maps the progress marker the program left in SCRATCHE + 1 to the entry point that repeats that
// step. The result 0 means there is no such point, and the caller then chooses another way on.
// Marker 0x28 can be repeated only after INT code 104, for which ide is true.
UINT32 markerRestart(int marker, bool ide) {
    switch (marker) {
        case 0x22: return TAR896_continue;
        case 0x24: return TAR896_command;
        case 0x25: return TAR896_reqInAgain;
        case 0x26: return TAR896_reqOutAgain;
        case 0x27: return TAR896_reqStatus;
        case 0x29: return TAR896_sdtrReply;
        case 0x2A: return TAR896_wdtrReply;
        case 0x2B: return TAR896_pprReply;
        case 0x28: return ide ? TAR896_reqLinked : 0;
    }
    return 0;
}

// Refuses the host's last message with MESSAGE REJECT and goes on.
void rejectAndGoOn(TarCtrl* t, CBUF* c) {
    // The reject bit goes both into the buffer's table and into the request byte held in SCRATCHC
    // + 1. The buffer may be missing; then the register alone carries it.
    if (c) c->table[TT_REQ] |= TAR_REQ_REJECT;
    wr8(t, SCRATCHC + 1, (UINT8)(rd8(t, SCRATCHC + 1) | TAR_REQ_REJECT));
    at(t, TAR896_reqReject);
}

void otherMessage(TarCtrl* t, CBUF* c) {
    // Each path has to get the program going again, as it stands still after its INT. The task
    // management calls do so themselves through TA_TM; the other cases set the restart point here.
    // A message not in the list is rejected.
    int id = tarCbufId(c), lun = tarCbufLun(c);
    switch (c->msgOut[0]) {
        case 0x06:
            csLogMsg(t->producer, "ID %d LUN %d Abort Task Set", id, lun);
            tar875_abort_task_set(c);
            return;
        case 0x08:
            csLogMsg(t->producer, "ID %d LUN %d NOP Msg Received", id, lun);
            at(t, TAR896_continue);
            return;
        case 0x0C:
            csLogMsg(t->producer, "SCSI Tgt %d Reset", id);
            tar875_target_reset(c);
            return;
        case 0x0D:
            if (c->table[TT_TAGTYPE]) {
                csLogMsg(t->producer, "ID %d LUN %d Abort Task %02xh", id, lun, c->table[TT_TAG]);
                tar875_abort_task(c);
            } else {
                // Untagged, the nexus holds one task at most: ending this
                // host's tasks of the LUN ends that one. Dropping the
                // message would leave it running for a host that has let
                // go of it, and its reselection would find no one.
                tar875_abort_task_set(c);
            }
            return;
        case 0x16:
            // No handler is told of this message. Its request bits are dropped, the buffer that
            // brought it is released, and the program restarts where it does after task
            // management.
            wr8(t, SCRATCHC + 1, (UINT8)(rd8(t, SCRATCHC + 1) & ~0x23));
            freeTaken(c);
            at(t, TAR896_tmRestart);
            return;
        case 0x17:
            csLogMsg(t->producer, "ID %d LUN %d LUN Reset", id, lun);
            tar875_lun_reset(c);
            return;
    }
    rejectAndGoOn(t, c);
}

// A new command the host must be answered for without disconnecting.
void noDiscCommand(TarCtrl* t, CBUF* c) {
    // REQUEST SENSE (0x03) goes straight to its handler. Any other command is answered busy if the
    // same host has another buffer in use on the same ID and LUN whose TT_STATE has bit 0x04
    // clear. The new buffer is then released at once, because no handler has seen it yet.
    if (c->cdb[0] != 0x03) {
        for (int k = 1; k < TAR_ADMIN_INDEX; k++) {
            CBUF* o = t->cbufs[k];
            if (!o || o == c || o->state == CMD_FREE) continue;
            if (tarCbufId(o) == tarCbufId(c) && tarCbufLun(o) == tarCbufLun(c) &&
                tarCbufInitiator(o) == tarCbufInitiator(c) && !(o->table[TT_STATE] & 0x04)) {
                csLogMsg(t->producer, "Cmd No Disc Send Busy");
                freeTaken(c);
                at(t, TAR896_busyAnswer);
                return;
            }
        }
    }
    tar875HandleResponse(t, c);
}

// Serves an INT instruction of the program; the code is the operand found in DSPS. Only code 9 can
// be served without a current buffer. Each known code returns from the switch, so reaching the end
// means an unknown code, and the bus is reset.
void sir(TarCtrl* t, CBUF* c, UINT32 code) {
    if (!c && code != 9) {
        logMsg("Script Stopped Error %02xh \n", (int)code);
        resetNow(t);
        return;
    }
    int id = c ? tarCbufId(c) : 0, lun = c ? tarCbufLun(c) : 0;
    switch (code) {
        case 0: noDiscCommand(t, c); return;
        case 1: t->ops.par_prot_negotiate(c); return;
        case 2: t->ops.sync_negotiate(c); return;
        case 3: tar875_wide_negotiate(c); return;
        case 4: otherMessage(t, c); return;
        case 5:
            csLogMsg(t->producer, "ID %d LUN %d Bad Ext Msg %02xh", id, lun, c->msgOut[0]);
            rejectAndGoOn(t, c);
            return;
        case 6: {
            csLogMsg(t->producer, "ID %d, Sync Neg Rejected", id);
            TarIdRec& r = t->ids[id];
            auto& a = t->agreed[id][tarCbufInitiator(c)];
            // The host refused synchronous transfer: the timing falls back to the default and the
            // offset to 0, while the wide bit stays as agreed. With a default of 0x95 and wide
            // agreed, the result is 0x95 | 0x08 = 0x9D. The ID record, the host's agreement, the
            // chip and the buffer's table must all get the same values.
            r.scntl3 = a.scntl3 = (UINT8)((a.scntl3 & 0x08) | defaultScntl3(t));
            r.sxfer = a.sxfer = 0;
            wr8(t, SCNTL3, r.scntl3), wr8(t, SXFER, 0);
            c->table[TT_SCNTL3] = r.scntl3, c->table[TT_SXFER] = 0;
            at(t, TAR896_continue);
            return;
        }
        case 7: {
            csLogMsg(t->producer, "ID %d Wide Neg Rejected", id);
            TarIdRec& r = t->ids[id];
            auto& a = t->agreed[id][tarCbufInitiator(c)];
            // The host refused wide transfer, so only bit 0x08 is dropped, for example 0x9D
            // becomes 0x95. Timing and offset stay as agreed, which is why SXFER is not written
            // here.
            r.scntl3 = a.scntl3 = (UINT8)(a.scntl3 & ~0x08);
            r.sxfer = a.sxfer;
            wr8(t, SCNTL3, r.scntl3);
            c->table[TT_SCNTL3] = r.scntl3;
            at(t, TAR896_continue);
            return;
        }
        case 8: {
            // The marker comes from the lowest byte of SCRATCHE, not from SCRATCHE + 1 as for
            // codes 104 and 105.
            int marker = rd8(t, SCRATCHE);
            csLogMsg(t->producer, "ID %d LUN %d Reject Msg in %02xh", id, lun, marker);
            if (marker == 0x50) csLogMsg(t->producer, "ID %d LUN %d Msg Sent was %02xh", id, lun, c->msgIn);
            // A reject of anything else is one host's business: go on.
            wr8(t, SCRATCHC + 1, (UINT8)(rd8(t, SCRATCHC + 1) & ~0x23));
            at(t, TAR896_continue);
            return;
        }
        case 9:  // answered; the program waits connected for the next request
            // Buffers queued in the ring are handled before the current one, which keeps the order
            // in which the program finished them.
            drainIn(t);
            if (c) tar875HandleResponse(t, c);
            return;
        case 104:
        case 105: {
            int marker = rd8(t, SCRATCHE + 1);
            // With a restart point the step is repeated, and only the data markers 0x25 and 0x26
            // are counted. Without one, code 104 ends in a message reject and code 105 simply
            // continues.
            UINT32 to = markerRestart(marker, code == 104);
            if (to && (marker == 0x25 || marker == 0x26)) {
                // The data again, a few times; a host that never takes it
                // whole does not hold the bus.
                if (t->restartIndex != c->index) t->restartIndex = c->index, t->restarts = 0;
                // The count is raised before the comparison, so TAR_PHASE_RESTARTS repeats are
                // allowed and the next one resets the bus.
                if (++t->restarts > TAR_PHASE_RESTARTS) {
                    csLogMsg(t->producer, "Initiator Detected Error %02xh - %02xh", id, marker);
                    t->restartIndex = 0;
                    resetNow(t);
                } else {
                    at(t, to);
                }
            } else if (to) {
                at(t, to);
            } else if (code == 104) {
                logMsg("Initiator Detected Error %02xh - %02xh\n", id, marker);
                csLogMsg(t->producer, "Initiator Detected Error %02xh - %02xh", id, marker);
                rejectAndGoOn(t, c);
            } else {
                at(t, TAR896_continue);
            }
            return;
        }
    }
    logMsg("Script Stopped Error %02xh \n", (int)code);
    resetNow(t);
}

void loadProgram(TarCtrl* t) {
    UINT32 ram = t->scriptAddr;
    // The data words are written before the program, which refers to them by address. The last
    // four hold bus addresses: of the three rings and of the command table.
    sysPciOutLong(ram + RAM_BUSY, 0x08);
    sysPciOutLong(ram + RAM_CC, 0x00);
    sysPciOutLong(ram + RAM_MSGIN, 0);
    sysPciOutLong(ram + RAM_FREE, snBusAddr(&t->freeRing));
    sysPciOutLong(ram + RAM_IN, snBusAddr(&t->inRing));
    sysPciOutLong(ram + RAM_OUT, snBusAddr(&t->outRing));
    sysPciOutLong(ram + RAM_CMDTBL, snBusAddr(t->cmdTable));
    // The working copy is static and so shared by all controllers: two loads must not overlap.
    static UINT32 w[TAR896_WORDS];
    memcpy(w, TAR896, sizeof w);
    // These words hold offsets within the program. Adding the RAM address makes them absolute: an
    // offset of 0x40 with the RAM at 0x80001000 becomes 0x80001040.
    for (UINT32 i : TAR896_Reloc) w[i] += ram;
    struct Patch {
        const uint32_t* list;
        UINT32 count;
        UINT32 value;
    };
    // For each ring there are two kinds of reference. The "Next" symbols get the bus address of
    // the ring itself, while the "List" symbols get the address of the RAM word that holds this
    // bus address.
    const Patch patches[] = {
        {E_pRBStatus_Used, E_pRBStatus_Count, ram + RAM_BUSY},
        {E_pRBCommandComplete_Used, E_pRBCommandComplete_Count, ram + RAM_CC},
        {E_pMsgInBuf_Used, E_pMsgInBuf_Count, ram + RAM_MSGIN},
        {E_pFreeNext_Used, E_pFreeNext_Count, snBusAddr(&t->freeRing)},
        {E_pFreeList_Used, E_pFreeList_Count, ram + RAM_FREE},
        {E_pInNext_Used, E_pInNext_Count, snBusAddr(&t->inRing)},
        {E_pInList_Used, E_pInList_Count, ram + RAM_IN},
        {E_pOutNext_Used, E_pOutNext_Count, snBusAddr(&t->outRing)},
        {E_pOutList_Used, E_pOutList_Count, ram + RAM_OUT},
        {E_pCmdTblArray_Used, E_pCmdTblArray_Count, ram + RAM_CMDTBL},
    };
    for (const Patch& p : patches)
        for (UINT32 k = 0; k < p.count; k++) w[p.list[k]] += p.value;
    for (UINT32 k = 0; k < TAR896_WORDS; k++) sysPciOutLong(ram + 4 * k, w[k]);
}

void burst(TarCtrl* t, UINT8 dcntl) {
    // The location packs the bus in bits 16 to 23, the device in bits 11 to 15 and the function in
    // bits 8 to 10: 0x00025800 is bus 2, device 11, function 0.
    int bus = (int)(t->pciLocation >> 16) & 0xFF, dev = (int)(t->pciLocation >> 11) & 0x1F,
        fn = (int)(t->pciLocation >> 8) & 7;
    pciSetParams(bus, dev, fn, 250, 8);
    // The burst code has three bits in two registers: the lower two go to bits 6 and 7 of DMODE,
    // the third to bit 2 of CTEST5. The default 6 (binary 110) gives 0x80 in DMODE and 0x04 in
    // CTEST5. A scsiBurstDepth of 0 selects this default.
    int code = scsiBurstDepth ? scsiBurstDepth : 6;
    wr8(t, DMODE, (UINT8)((rd8(t, DMODE) & 0x3F) | (code & 3) << 6 | 0x0C));
    UINT8 c5 = (UINT8)((rd8(t, CTEST5) & ~0x04) | (code & 4));
    if (t->chipType != 1010) c5 |= 0x20;
    wr8(t, CTEST5, c5);
    wr8(t, DCNTL, (UINT8)(rd8(t, DCNTL) | dcntl));
}

// The callback for administrative requests nobody waits for. It gives the buffer back itself, as
// adminSend has long returned by then.
void adminDone(CBUF* c) {
    c->state = CMD_ULP;
    tarFreeAdminCmd(c);
}

// Sends one administrative request through the single administrative buffer. It may block, so it
// needs a task context. It returns -1 if the buffer cannot be had, otherwise the result of
// tar875SendCmd.
int adminSend(TarCtrl* t, UINT8 opcode, UINT32 mask, bool wait) {
    CBUF* c = tarGetAdminCmd(t);
    if (!c) return -1;
    c->table[TT_ADMIN] = opcode;
    c->table[TT_ADMIN + 1] = 0;
    // The ID mask is split into two bytes, low byte first: ID 9 is 0x0200 and gives 0x00, then
    // 0x02.
    c->table[TT_ADMIN + 2] = (UINT8)mask;
    c->table[TT_ADMIN + 3] = (UINT8)(mask >> 8);
    c->table[TT_REQ] = TAR_REQ_ADMIN;
    c->callback = wait ? tar875CmdCallback : adminDone;
    sysScsiTargLedOn(t->chan);
    int r = tar875SendCmd(c);
    if (r != 0) {
        // A refused request never reaches its callback, so the buffer has to be given back here in
        // both modes.
        tarFreeAdminCmd(c);
    } else if (wait) {
        tar875CmdWait(c);
        tarFreeAdminCmd(c);
    }
    sysScsiTargLedOff(t->chan);
    return r;
}

void isrEntry(TarCtrl* t) { tar875Intr(t); }
int taskEntry(TarCtrl* t) {
    tar875Task(t);
    return 0;
}
int itlCheckEntry() {
    stCheckItl();
    return 0;
}

}  // namespace

void tarSetDsp(TarCtrl* t, UINT32 addr) { wr32(t, DSP, addr); }

void tarRejectMessage(CBUF* c) { rejectAndGoOn(c->ctrl, c); }

// ---- creation and initialisation

TarCtrl* tar896CtrlCreate(UINT32 regBase, UINT32* pciLocation, int channel, int speed, int offset, int wide) {
    // The rings and tables are shared with the chip without cache flushes:
    // I/O memory is coherent on this board.
    if (!regBase || !pciLocation) return nullptr;
    // The record comes zeroed, so the rings start empty, no LUN has a handler and no ID is
    // enabled.
    auto* t = static_cast<TarCtrl*>(amemcalloc(1, sizeof(TarCtrl), AMEM_IO));
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    t->adminSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    t->pciLocation = *pciLocation;
    // The channel sits in the upper half: channel 2 logs as 0x00020120.
    t->producer = (UINT32)channel << 16 | 0x120;
    t->chan = channel;
    t->speed = (UINT8)speed;
    t->maxOffset = (UINT8)offset;
    t->wide = (UINT8)wide;
    t->width = wide == 1 ? 16 : 8;
    t->hostId = 7;
    t->altId = -1;
    t->flags = 0x01;
    t->termState = 1;
    t->show = tar875ShowCtrl;
    // The table is filled by position, so the order here must match the order of the members in
    // its type.
    t->ops = {tar875AddDevice, tar875RemDevice, tar875_data_in_and_status, tar875_data_in,
              tar875_data_out_and_status, tar875_data_out, tar875_GetLinkedCDB, tar875_status, tar875FreeCBuf,
              tar875InvalType, tar875Show, tar896_sync_negotiate, tar896_par_prot_negotiate, tar896_init_siop,
              tar875_send_reset};
    t->regs = regBase;
    int bus = (int)(t->pciLocation >> 16) & 0xFF;
    UINT16 low = (UINT16)t->pciLocation;
    // Without the semaphore the interrupt is not connected at all. In either failure nothing else
    // refers to the record yet, so it can be freed. The pointer travels as an int argument, which
    // requires 32-bit pointers.
    if (!t->adminSem ||
        qnvPciIntConnect2(bus, &low, reinterpret_cast<VOIDFUNCPTR>(isrEntry), (int)(uintptr_t)t) != OK) {
        csLogMsg(t->producer, "tar896CtrlCreate: interrupt connect fail");
        if (t->adminSem) semDelete(t->adminSem);
        amemfree(t);
        errno = EIO;
        return nullptr;
    }
    if (taskSpawn(const_cast<char*>(tar896TaskName), tar896TaskPriority, tar896TaskOptions, tar896TaskStackSize,
                  reinterpret_cast<FUNCPTR>(taskEntry), (int)(uintptr_t)t) == ERROR) {
        printf("taskSpawn failed for tar896 Task\n");
        // The interrupt stays connected to a controller that never starts:
        // keep the record rather than leave the routine a freed one.
        return nullptr;
    }
    // A controller on a channel outside the list is still created and returned; it just cannot be
    // found through stSiopList.
    if (channel >= 0 && channel <= 16) stSiopList[channel] = t;
    return t;
}

namespace {

// The terminators take GPIO3 (set when exactly one of differential and
// termination off holds) on the fall of GPIO4, pulsed high for n ticks.
void termStrobe(TarCtrl* t, int n) {
    t->differential = (rd8(t, GPREG) & 0x04) ? 0 : 1;
    t->termState = (t->flags & 0x20) ? 0 : 1;
    // With differential 1 and termination on, GPIO3 goes high; with differential 1 and termination
    // off it goes low.
    bool gpio3 = (t->differential != 0) != (t->termState == 0);
    // The level of GPIO3 is set while the pins are still inputs. Clearing the two GPCNTL bits then
    // makes them outputs with the right level already present, and it must stay stable until GPIO4
    // has fallen.
    wr8(t, GPREG, (UINT8)(gpio3 ? rd8(t, GPREG) | 0x08 : rd8(t, GPREG) & ~0x08));
    wr8(t, GPCNTL, (UINT8)(rd8(t, GPCNTL) & ~0x18));
    wr8(t, GPREG, (UINT8)(rd8(t, GPREG) | 0x10));
    ticks(n);
    wr8(t, GPREG, (UINT8)(rd8(t, GPREG) & ~0x10));
    wr8(t, GPCNTL, (UINT8)(rd8(t, GPCNTL) | 0x18));
}

// The chip's set-up; strobe: whether the terminators are set here too (the
// reset path sets them first, where it may still wait).
int initSiop(TarCtrl* t, bool strobe) {
    // Bit 0x40 is the chip's software reset, which returns the registers to their defaults. That
    // is why everything below is programmed again each time, the IDs included.
    wr8(t, ISTAT, 0x40);
    snUsDelay(30);
    wr8(t, ISTAT, 0);
    snUsDelay(30);
    // Bit 0x02 disables the chip's interrupt pin. It stays set during the whole set-up, also
    // through burst, and is cleared in the last step, when old conditions are gone and the enables
    // are written.
    wr8(t, DCNTL, 0x02);
    wr8(t, SCNTL0, 0xC9);
    wr8(t, SCNTL1, 0x20);
    t->differential = (rd8(t, GPREG) & 0x04) ? 0 : 1;
    wr8(t, STEST2, (UINT8)(t->differential ? rd8(t, STEST2) | 0x20 : rd8(t, STEST2) & ~0x20));
    // The strobe may sleep only in a task without a scheduler lock. Otherwise the wait is 0 ticks
    // and the pulse lasts only as long as the register accesses.
    if (strobe) termStrobe(t, intContext() || taskLockCount(0) ? 0 : 2);
    wr8(t, STEST1, rd8(t, STEST1) & 0x7F);
    // The mask 0x79 keeps bit 0x20, the differential setting made above.
    wr8(t, STEST2, rd8(t, STEST2) & 0x79);
    wr8(t, STEST3, rd8(t, STEST3) | 0x80);
    wr8(t, DMODE, rd8(t, DMODE) & 0x0F);
    wr8(t, SCNTL1, 0);
    s896ClockMultiply(t->regs);
    wr8(t, SCID, 0x20);
    // The IDs enabled so far are taken from the record, so they answer again after a reset without
    // new administrative requests. ID 9 is bit 0x0200 and lands in RESPID1 as 0x02.
    wr8(t, RESPID0, (UINT8)t->enabledIds);
    wr8(t, RESPID1, (UINT8)(t->enabledIds >> 8));
    wr8(t, SXFER, 0);
    wr8(t, STEST3, 0x90);
    wr32(t, SCRATCHA, 0);
    wr32(t, SCRATCHB, 0);
    // This range includes SCRATCHH, so the index of the current buffer is lost here. Whoever still
    // needs it has to call current first.
    for (int off = SCRATCHC; off < 0xA0; off += 4) wr32(t, off, 0);
    tarAgreedReset(t, -1, 0, 0x77);
    wr8(t, SCNTL3, 0x77);
    burst(t, 0x83);
    // Conditions left over from before are removed: bit 0x04 is cleared by writing it back, the
    // others by reading their status registers. Otherwise they would raise an interrupt as soon as
    // the pin is enabled.
    UINT8 ist = rd8(t, ISTAT);
    if (ist & 0x04) wr8(t, ISTAT, 0x04);
    if (ist & 0x03) {
        snUsDelay(60);
        rd8(t, SIST0), rd8(t, SIST1), rd8(t, DSTAT);
    }
    wr8(t, DIEN, 0x75);
    wr8(t, SIEN0, 0x0F);
    wr8(t, SIEN1, 0x05);
    wr8(t, DCNTL, rd8(t, DCNTL) & ~0x02);
    return 0;
}

}  // namespace

int tar896_init_siop(TarCtrl* t) { return initSiop(t, true); }

// The order matters: the chip set-up comes first, then the RAM address, the program, the table of
// entry points, and last the start. After a bus reset the task repeats only set-up and start,
// relying on the program still being in the RAM.
int tar896CtrlInit(TarCtrl* t) {
    if (!t) return -1;
    tar896_init_siop(t);
    // While this bit is set, SCRATCHB reads as the bus address of the on-chip RAM. It is cleared
    // again right after, so that SCRATCHB is an ordinary scratch register for the program.
    wr8(t, CTEST2, rd8(t, CTEST2) | 0x08);
    t->scriptAddr = rd32(t, SCRATCHB);
    wr8(t, CTEST2, rd8(t, CTEST2) & ~0x08);
    loadProgram(t);
    burst(t, 0xA1);
    // Absolute entry points, used by the interrupt routine, tar875SendCmd and the task. They must
    // be filled in before the program starts, since its first interrupt may need them.
    t->addr[TA_CONTINUE] = t->scriptAddr + TAR896_continue;
    t->addr[TA_SDTR] = t->scriptAddr + TAR896_sdtrReply;
    t->addr[TA_WDTR] = t->scriptAddr + TAR896_wdtrReply;
    t->addr[TA_PPR] = t->scriptAddr + TAR896_pprReply;
    t->addr[TA_FAULT] = t->scriptAddr + TAR896_faultRestart;
    t->addr[TA_TM] = t->scriptAddr + TAR896_tmRestart;
    t->addr[TA_START] = t->scriptAddr + TAR896_start;
    t->addr[TA_IMMED] = t->scriptAddr + TAR896_immediate;
    // Replaces the 0x77 that the set-up entered as the agreed timing with the default for this
    // chip type.
    tarAgreedReset(t, -1, 0, defaultScntl3(t));
    tarSetDsp(t, t->addr[TA_START]);
    // One nexus check per target channel brought up (each looks at every
    // channel; a nexus already served or queued is not signalled twice).
    taskSpawn(const_cast<char*>("stItlCheck"), 65, 0, 8192, reinterpret_cast<FUNCPTR>(itlCheckEntry), 0);
    return 0;
}

// ---- interrupts

int tar875Intr(TarCtrl* t) {
    int n = 0;
    // Several conditions can be pending at once, so the status is read anew after each one until
    // none is left. The limit of 16 rounds keeps a condition that does not go away from holding
    // the processor. The result counts the conditions served; 0 means the chip had none.
    for (int round = 0; round < 16; round++) {
        UINT8 ist = rd8(t, ISTAT);
        if (ist & 0x04) {
            // The signal is cleared before the ring is read. If the program adds a buffer and
            // signals again meanwhile, the bit is set anew and the next round finds it.
            wr8(t, ISTAT, 0x04);
            n++;
            drainIn(t);
            continue;
        }
        if (ist & 0x01) {
            // Bit 0x80 only reports an empty DMA FIFO and is no interrupt cause, so it is masked
            // off. The read itself clears the pending condition, so the value has to be kept.
            UINT8 d = rd8(t, DSTAT) & 0x7F;
            n++;
            // Buffers the program finished before it stopped are handled first; only then is the
            // cause of the stop looked at.
            drainIn(t);
            CBUF* c = current(t);
            if (d & 0x04) sir(t, c, rd32(t, DSPS));
            else if (d & 0x01) tar875_illegal_instr(t);
            else if (d & 0x20) {
                csLogMsg(t->producer, "Bus Fault Occured %02xh %02xh", ist, 0x20);
                tarSetDsp(t, t->addr[TA_FAULT]);
            } else {
                csLogMsg(t->producer, "Multiple DMA Ints!! 0x%x", d);
            }
            continue;
        }
        if (ist & 0x02) {
            snUsDelay(5);
            // Reading the two status registers clears them. Conditions that are not enabled are
            // masked out and start no action.
            UINT8 s0 = rd8(t, SIST0) & rd8(t, SIEN0), s1 = rd8(t, SIST1) & rd8(t, SIEN1);
            n++;
            if (s0 & 0x02) {
                csLogMsg(t->producer, "SCSI target bus reset");
                // This only marks the reset. The rest needs waits that are impossible in an
                // interrupt and is left to the task.
                tar875_bus_reset(t);
            } else if (s0 & 0x80) {
                tarSetDsp(t, t->addr[TA_CONTINUE]);
            } else {
                if (s0 & 0x01) csLogMsg(t->producer, "SCSI parity error");
                UINT32 dsp = rd32(t, DSP);
                // A handshake timeout exactly at the data-in request with a byte count of 0:
                // nothing is left to transfer, so the program just resumes at the same address.
                // DBC shares its long word with DCMD in the top byte, hence the 24-bit mask.
                if ((s1 & 0x01) && rd8(t, SCRATCHE + 1) == 0x25 && (rd32(t, DBC) & 0xFFFFFF) == 0 &&
                    dsp == t->scriptAddr + TAR896_reqIn) {
                    logMsg("HTH DIN - Restarted (last %02xh dsp %08xh)\n", 0x25, (int)dsp);
                    tarSetDsp(t, dsp);
                } else if (s1 & 0x01) {
                    logMsg("HTH: last %02xh DCMD/DBC %08xh DSP %08xh\n", rd8(t, SCRATCHE + 1), (int)rd32(t, DBC),
                           (int)dsp);
                    resetNow(t);
                } else {
                    // The program stopped on the host's fault: start again from a clean bus.
                    resetNow(t);
                }
            }
            continue;
        }
        break;
    }
    return n;
}

int tar875_illegal_instr(TarCtrl* t) {
    UINT32 dsp = rd32(t, DSP);
    UINT32 base = t->scriptAddr;
    for (int k = -2; k <= 2; k++) {
        static const char* const fmts[5] = {
            "Illegal Instr: %p:   %08x: %08x", "               %p:   %08x: %08x",
            " >>>>>>>>>>    %p:   %08x: %08x", "    DSP        %p:   %08x: %08x",
            "               %p:   %08x: %08x"};
        // Instructions are 8 bytes, so the five rows run from DSP - 16 to DSP + 16. Rows outside
        // the program are skipped: with DSP at its first instruction, the first two are left out.
        UINT32 a = dsp - 16 + (UINT32)(k + 2) * 8;
        if (a < base || a + 8 > base + TAR896_WORDS * 4) continue;
        csLogMsg(t->producer, fmts[k + 2], (void*)(uintptr_t)a, sysPciInLong(a), sysPciInLong(a + 4));
    }
    csLogMsg(t->producer, "DCMD %02xh, DBC %06xh, DSPS %08xh", rd8(t, DCMD), rd32(t, DBC) & 0xFFFFFF, rd32(t, DSPS));
    csLogMsg(t->producer, "DSA %08xh, E %p G %p", rd32(t, DSA), (void*)(uintptr_t)rd32(t, SCRATCHE),
             (void*)(uintptr_t)rd32(t, SCRATCHG));
    resetNow(t);
    return 0;
}

// ---- buffers from the program

void tar875HandleResponse(TarCtrl* t, CBUF* c) {
    if (!t || !c) {
        logMsg("tar875HandleResponse: NULL pSiop (%08xh) or cp (%08xh)\n", (int)(uintptr_t)t, (int)(uintptr_t)c);
        return;
    }
    UINT8 resp = c->table[TT_RESP];
    // The three bytes are packed below the event code: request 0x01, response 0x02 and state 0x04
    // log as 0x31010204 under event 0x31000000.
    UINT32 flags = (UINT32)c->table[TT_REQ] << 16 | (UINT32)resp << 8 | c->table[TT_STATE];
    switch (resp) {
        case 1: {
            // A new command must arrive in a free buffer. If it already belongs to a handler, the
            // response is a repeat and is dropped.
            if (c->state != CMD_FREE) return;
            c->eventCount = 0;
            logEvent(c, 0x30000000u | flags);
            logEvent(c, 0x38000000u | (UINT32)c->table[TT_TAGTYPE] << 8 | c->table[TT_TAG]);
            c->result = 0;
            sysScsiTargLedOn(t->chan);
            int id = tarCbufId(c), lun = tarCbufLun(c);
            TarIdRec& r = t->ids[id];
            const auto& a = t->agreed[id][tarCbufInitiator(c)];
            // The rates agreed with this host and both IDs are stored with the command. They stay
            // right for this buffer even if the ID record changes for another host in between.
            c->table[TT_SXFER] = a.sxfer;
            c->table[TT_SCNTL3] = a.scntl3;
            c->table[TT_SDID] = (UINT8)tarCbufInitiator(c);
            c->table[TT_SCID] = (UINT8)(id | 0x20);
            // The state changes before the handler is called, because tar875SendCmd queues only
            // buffers in CMD_ULP and the handler may send at once.
            c->state = CMD_ULP;
            // Opcodes 0xE8 and 0xEA with bit 0 of CDB byte 9 set reach the handler as event 4,
            // every other command as event 0.
            int event = (c->cdb[0] == 0xE8 || c->cdb[0] == 0xEA) && (c->cdb[9] & 1) ? 4 : 0;
            if (r.handler[lun]) {
                logEvent(c, 0xB1000000u);
                // A LUN without a handler falls back to the one of LUN 0; the buffer still carries
                // the LUN the host addressed. With neither, the buffer is released.
                r.handler[lun](r.argument[lun], event, c);
            } else if (r.handler[0]) {
                logEvent(c, 0xB2000000u);
                r.handler[0](r.argument[0], event, c);
            } else {
                logEvent(c, 0xB3000000u);
                csLogMsg(t->producer, "No task for sleected ID %d, LUN %d", id, lun);
                tar875FreeCBuf(c);
            }
            return;
        }
        case 6:
            // Response 6 points the command entry of the table back at the buffer's own CDB and
            // then completes like response 2.
            tarEntrySet(c, TT_CMD, 0, snBusAddr(c->cdb));
            [[fallthrough]];
        case 2:
        case 4:
        case 5:
        case 0x41:
        case 0x42:
            logEvent(c, 0x31000000u | flags);
            // Only a buffer that is with the program can complete. A late response for one the
            // reset path has already set to CMD_ABORT is dropped here, so its owner is not called
            // twice. The administrative buffer is exempt.
            if (c->index != TAR_ADMIN_INDEX && c->state != CMD_SCRIPTS) return;
            c->state = CMD_ULP;
            // Result 0 is success and 2 a failure reported by the program; the reset path uses 1.
            c->result = (resp == 2 || resp == 6 || resp == 0x41) ? 0 : 2;
            if (c->callback) {
                logEvent(c, 0xF1000001u);
                c->callback(c);
            } else {
                logEvent(c, 0xF1000002u);
                csLogMsg(t->producer, "ID %d LUN %d No Callback", tarCbufId(c), tarCbufLun(c));
                tar875FreeCBuf(c);
            }
            return;
    }
    logEvent(c, 0x32000000u | flags);
    logMsg("targ: Invalid response %02xh\n", resp);
    csLogMsg(t->producer, "Invalid Response Code %02xh Cmd %p", resp, (void*)c);
}

// Hands a buffer to the program. It returns -2 while a reset is pending, unless the request byte
// is 0, and -3 for a buffer the reset has aborted. In both cases the caller still holds the buffer
// and no callback follows.
int tar875SendCmd(CBUF* c) {
    TarCtrl* t = c->ctrl;
    if (t->resetPending && c->table[TT_REQ] != 0) return -2;
    if (c->state == CMD_ABORT) return -3;
    if (t->restartIndex == c->index) t->restartIndex = 0;  // a new request: its own restarts
    // Bit 0x80 means the program is still connected for this buffer and waits for its request. It
    // is started directly at TA_IMMED, without the ring.
    if (c->table[TT_STATE] & 0x80) {
        c->state = CMD_SCRIPTS;
        logEvent(c, 0x10000000u | (UINT32)c->table[TT_REQ] << 16 | (UINT32)c->table[TT_RESP] << 8 |
                        c->table[TT_STATE]);
        tarSetDsp(t, t->addr[TA_IMMED]);
        return 0;
    }
    // Handlers may send from the interrupt routine, so the state check and the ring entry must not
    // be interrupted. A buffer that is not in CMD_ULP is not queued, and the result is still 0.
    int key = intLock();
    if (c->state == CMD_ULP) {
        c->state = CMD_SCRIPTS;
        logEvent(c, 0x20000000u | (UINT32)c->table[TT_REQ] << 16 | (UINT32)c->table[TT_RESP] << 8 |
                        c->table[TT_STATE]);
        // The index is stored before wr moves on, because the chip reads the ring on its own and
        // must not see a slot before it is filled. Bit 0x20 in ISTAT then signals the program to
        // look.
        t->outRing.idx[t->outRing.wr] = (UINT8)c->index;
        t->outRing.wr++;
        wr8(t, ISTAT, 0x20);
    }
    intUnlock(key);
    return 0;
}

// ---- task management and resets

namespace {
// Common path of the four task management functions. The buffer that brought the message goes to
// the handler as carrier of the event, or is released if there is none; then the program restarts
// at TA_TM.
int taskMgmt(CBUF* c, UINT32 event, int hevent) {
    TarCtrl* t = c->ctrl;
    c->eventCount = 0;
    logEvent(c, event);
    c->result = 0;
    c->state = CMD_ULP;
    int id = tarCbufId(c), lun = tarCbufLun(c);
    TarIdRec& r = t->ids[id];
    TarHandler h = nullptr;
    void* arg = nullptr;
    if (hevent == 2) {
        // A target reset concerns the whole ID, yet only one handler is told: the one of the
        // lowest LUN with both handler and argument. The rates agreed for the ID are reset as
        // well.
        for (int l = 0; l < 64 && !h; l++)
            if (r.handler[l] && r.argument[l]) h = r.handler[l], arg = r.argument[l];
        tarAgreedReset(t, id, 0, defaultScntl3(t));
    } else if (r.handler[lun]) {
        h = r.handler[lun], arg = r.argument[lun];
    }
    if (h) h(arg, hevent, c);
    else tar875FreeCBuf(c);
    tarSetDsp(t, t->addr[TA_TM]);
    return 0;
}
}  // namespace

int tar875_target_reset(CBUF* c) { return taskMgmt(c, 0x39000000u, 2); }
int tar875_lun_reset(CBUF* c) { return taskMgmt(c, 0x3A000000u, 3); }
int tar875_abort_task_set(CBUF* c) { return taskMgmt(c, 0x3B000000u, 5); }
// The logged event is the same as for an abort task set; only the handler event, 6 instead of 5,
// tells them apart.
int tar875_abort_task(CBUF* c) { return taskMgmt(c, 0x3B000000u, 6); }

int tar875_bus_reset(TarCtrl* t) {
    t->resetPending = 1;
    return 0;
}

int tar875_send_reset(TarCtrl* t) {
    csLogMsg(t->producer, "SCSI target drvr reset bus");
    // Bit 0x08 drives the reset line, and the second write releases it. The 5 ms between are a
    // busy wait, as this is also called from the interrupt routine.
    wr8(t, SCNTL1, 0x28);
    snUsDelay(5000);
    wr8(t, SCNTL1, 0x20);
    return 0;
}

void tar875Task(TarCtrl* t) {
    for (;;) {
        taskDelay(15);
        if (!t->resetPending) {
            // With no reset pending the program is signalled every 15 ticks, so that a queued
            // request is noticed even if its own signal was missed.
            wr8(t, ISTAT, 0x20);
            continue;
        }
        // The terminators are set before the locks: their strobe lasts two
        // ticks, which nothing can wait under them.
        termStrobe(t, 2);
        taskLock();
        int key = intLock();
        // The buffer the program took for the connection the reset ended,
        // read before the chip's start clears the register that names it.
        CBUF* cur = current(t);
        initSiop(t, false);
        wr8(t, SCRATCHH, 0);
        while (t->outRing.rd != t->outRing.wr) {
            CBUF* c = t->cbufs[t->outRing.idx[t->outRing.rd]];
            t->outRing.rd++;
            if (!c) continue;
            // These requests were queued but not yet taken by the program. The state is set before
            // the callback, so the loop below does not report the same buffer again as one in
            // CMD_SCRIPTS.
            c->state = CMD_ABORT;
            c->result = 1;
            callBack(t, c, 0xF2000000u, 0xF2);
        }
        for (int k = 1; k <= TAR_ADMIN_INDEX; k++) {
            CBUF* c = t->cbufs[k];
            if (!c) continue;
            // A buffer in CMD_ULP is with its owner, who is not called but gets -3 at the next
            // tar875SendCmd. One in CMD_SCRIPTS was with the program, so its owner is called with
            // result 1. The administrative buffer returns to CMD_ULP, as it is used again and
            // again.
            if (c->state == CMD_ULP && k != TAR_ADMIN_INDEX) {
                c->state = CMD_ABORT;
                logEvent(c, 0xF3000000u);
            } else if (c->state == CMD_SCRIPTS) {
                c->state = k == TAR_ADMIN_INDEX ? CMD_ULP : CMD_ABORT;
                c->result = 1;
                callBack(t, c, 0xF3000000u, 0xF3);
            }
        }
        // Responses not yet read are dropped. Commands among them are still CMD_FREE and in no
        // ring, which is how reclaimTaken finds them; so this has to come first.
        t->inRing.rd = t->inRing.wr;
        reclaimTaken(t, cur);
        tarSetDsp(t, t->addr[TA_START]);
        // Cleared last: requests made by the callbacks above were still refused with -2 and could
        // not enter the ring while it was being emptied.
        t->resetPending = 0;
        intUnlock(key);
        taskUnlock();
    }
}

// ---- LUN handlers

int tar875AddDevice(TarCtrl* t, int id, int lun, TarHandler handler, void* argument) {
    if (!t || id < 0 || id > 15 || lun < 0 || lun > 63) return -1;
    TarIdRec& r = t->ids[id];
    int key = intLock();
    r.handler[lun] = handler;
    r.argument[lun] = argument;
    // The first LUN added also fills slot 0 if that has no complete entry, so that commands for
    // LUNs without a handler find one. Adding LUN 5 first serves LUN 0 too, until LUN 0 gets its
    // own entry.
    if (lun != 0 && (!r.handler[0] || !r.argument[0])) {
        r.handler[0] = handler;
        r.argument[0] = argument;
    }
    t->enabledIds |= 1u << id;
    intUnlock(key);
    // The handlers are in place before the chip is told of the ID, so the first command already
    // finds one. Opcode 1 carries the mask of all enabled IDs.
    return adminSend(t, 1, t->enabledIds, true);
}

int tar875RemDevice(TarCtrl* t, int id, int lun) {
    if (!t) return -1;
    if (id < 0 || id > 15) {
        printf("Bad ID %d\n", id);
        return -1;
    }
    if (lun < 0 || lun >= 64) {
        printf("Bad LUN %d\n", lun);
        return -1;
    }
    TarIdRec& r = t->ids[id];
    printf("Clearing device %d %d, %p %p\n", id, lun, (void*)r.handler[lun], r.argument[lun]);
    int key = intLock();
    r.handler[lun] = nullptr;
    r.argument[lun] = nullptr;
    intUnlock(key);
    // The ID stays enabled as long as any slot is filled, including a slot 0 that tar875AddDevice
    // filled for another LUN. The result is then -1 although the given LUN has been cleared.
    for (int l = 0; l < 64; l++) {
        if (r.handler[l]) {
            printf("Device remains at ID %d LUN %d\n", id, l);
            return -1;
        }
    }
    t->enabledIds &= ~(1u << id);
    // Opcode 2 carries only the bit of the ID removed, and the call does not wait for the program
    // to finish.
    return adminSend(t, 2, 1u << id, false);
}

int tar875CheckDevice(TarCtrl* t, int id, int lun) {
    if (!t || id < 0 || id > 15 || lun < 0 || lun > 63) return -1;
    // Returns 0 only if both handler and argument are set.
    return t->ids[id].handler[lun] && t->ids[id].argument[lun] ? 0 : -1;
}

// ---- the administrative buffer

CBUF* tarGetAdminCmd(TarCtrl* t) {
    CBUF* c = t->cbufs[TAR_ADMIN_INDEX];
    // The semaphore guards the single administrative buffer: one request at a time, with up to
    // 2400 ticks of waiting. A null result means the caller owns nothing and must not free it.
    if (!c || semTake(t->adminSem, 2400) != OK) return nullptr;
    c->state = CMD_ULP;
    return c;
}

int tarFreeAdminCmd(CBUF* c) {
    // The index check keeps an ordinary buffer from giving a semaphore it never took.
    if (!c || c->index != TAR_ADMIN_INDEX) return -1;
    return semGive(c->ctrl->adminSem);
}

void tar875CmdCallback(CBUF* c) {
    // Runs where the response is handled, possibly in the interrupt routine, so it only wakes the
    // waiter. The task in tar875CmdWait then goes on and frees the buffer.
    logEvent(c, 0x90000000u);
    semGive(c->sem);
}

int tar875CmdWait(CBUF* c) {
    logEvent(c, 0xA0000000u);
    // Waits ten times 60 ticks, 600 in all, and signals the program again after each timeout in
    // case it missed the request. The result is -1 if no answer came.
    for (int k = 0; k < 10; k++) {
        if (semTake(c->sem, 60) == OK) return 0;
        wr8(c->ctrl, ISTAT, 0x20);
    }
    return -1;
}

int tar875Show(TarCtrl* t) {
    if (!t) {
        errno = EINVAL;
        return -1;
    }
    return siopRegDump(t->regs);
}

int siopRegDump(UINT32 regs) {
    printf("\nNCR875 Registers \n");
    printf("---------------- \n");
    printf("Base     = 0x%08x\n", regs);
    // SIST0 and SIST1 are not in the table: reading them would clear pending SCSI conditions that
    // the interrupt routine still needs.
    static const struct {
        const char* name;
        int off;
    } regTable[] = {
        {"Scntl0   = 0x%02x ", SCNTL0}, {"Scntl1   = 0x%02x ", SCNTL1}, {"Scntl2   = 0x%02x ", SCNTL2},
        {"Scntl3   = 0x%02x\n", SCNTL3}, {"Scid     = 0x%02x ", SCID},     {"Sxfer    = 0x%02x ", SXFER},
        {"Sdid     = 0x%02x ", 0x06},   {"Gpreg    = 0x%02x\n", GPREG},   {"Sfbr     = 0x%02x ", SFBR},
        {"Socl     = 0x%02x ", 0x09},   {"Ssid     = 0x%02x ", 0x0A},     {"Sbcl     = 0x%02x\n", 0x0B},
        {"Dstat    = 0x%02x ", DSTAT},  {"Sstat0   = 0x%02x ", 0x0D},     {"Sstat1   = 0x%02x ", 0x0E},
        {"Sstat2   = 0x%02x\n", 0x0F},  {"Istat    = 0x%02x ", ISTAT},    {"Ctest2   = 0x%02x ", CTEST2},
        {"Dmode    = 0x%02x ", DMODE},  {"Dien     = 0x%02x\n", DIEN},    {"Dcntl    = 0x%02x ", DCNTL},
        {"Sien0    = 0x%02x ", SIEN0},  {"Sien1    = 0x%02x ", SIEN1},    {"Gpcntl   = 0x%02x\n", GPCNTL},
        {"Respid0  = 0x%02x ", RESPID0}, {"Respid1  = 0x%02x ", RESPID1}, {"Stest1   = 0x%02x ", STEST1},
        {"Stest2   = 0x%02x\n", STEST2}, {"Stest3   = 0x%02x ", STEST3},
    };
    // DSTAT gives up a pending DMA interrupt and CTEST2 a pending SIGP when
    // read: while one is pending the register is not read but shown as --.
    UINT8 istat = sysInByte(regs + ISTAT);
    for (const auto& r : regTable) {
        bool pending = (r.off == DSTAT && (istat & 0x01)) || (r.off == CTEST2 && (istat & 0x20));
        if (!pending) {
            printf(r.name, sysInByte(regs + (UINT32)r.off));
            continue;
        }
        // Prints the text before the number format, then the dashes, then what follows its six
        // characters, so line breaks in the table still work.
        const char* at = strstr(r.name, "0x%02x");
        printf("%.*s--  %s", (int)(at - r.name), r.name, at + 6);
    }
    // The two data bytes are joined with the higher address on top: 0x34 and 0x12 print as 0x1234.
    printf("Sbdl     = 0x%04x\n", sysInByte(regs + 0x58) | sysInByte(regs + 0x59) << 8);
    static const char* const scr[] = {"ScratchB = 0x%08x\n", "ScratchC = 0x%08x\n", "ScratchD = 0x%08x\n",
                                      "ScratchE = 0x%08x\n", "ScratchF = 0x%08x\n", "ScratchG = 0x%08x\n",
                                      "ScratchH = 0x%08x\n", "ScratchI = 0x%08x\n", "ScratchJ = 0x%08x\n"};
    // Nine consecutive 32-bit registers, from 0x5C to 0x7C.
    for (int k = 0; k < 9; k++) printf(scr[k], sysPciInLong(regs + SCRATCHB + 4 * (UINT32)k));
    return 0;
}
