// The SIOP initiator channel's interrupt handler: the response ring, the
// SCRIPTS interrupt codes, SCSI and DMA exceptions, residuals, and the one
// completion step of every request with its automatic REQUEST SENSE.
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

#include "pf/hwio.h"
#include "pf/log.h"
#include "scsi/sn.h"

using namespace snreg;

namespace {


// Reads the register first so that the other CTEST3 bits set by init896Regs survive. Callers must
// take any byte counts out of the FIFO beforehand, as they are lost here.
void clearFifo(SiopCtrl* c) { snWr8(c, CTEST3, snRd8(c, CTEST3) | 0x04); }
void resume(SiopCtrl* c, UINT32 off) { sn896StartSiopAtEntry(c, off); }
// State and reason are set before the reset because the reset comes back as an interrupt, and
// sn896ProcessScsiInterrupt then hands this reason to snRestartSiop.
void busFault(SiopCtrl* c) {
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = SN_R_BUS_FAULT;
    resetScsiBus(c);
}
// onIssued guards the list, so a second call for the same request does nothing.
void unlinkIssued(CCB* req) {
    if (req->onIssued && req->lunEntry) snListRemove(&req->lunEntry->issued, &req->node);
    req->onIssued = 0;
}
// Fails the current request with a transport completion.
void failCurrent(SiopCtrl* c, UINT16 completion) {
    // The request is looked up through currentIoTable, so it must be fetched before that pointer
    // is cleared. Status 0xFF means no SCSI status arrived, which makes processScsiStatus keep the
    // completion set here for an ordinary command.
    CCB* r = snCurrentReq(c);
    snLeWordSet(c->currentIoTable, 0);
    if (!r) return;
    r->done = completion;
    r->status = 0xFF;
    processScsiStatus(c, r);
}

}  // namespace

// The text is copied into the controller's one text event at once, so callers may pass a buffer on
// their stack. The whole data area is cleared first, or the tail of a longer earlier text would
// remain.
void scsiPostMsg(SiopCtrl* c, const char* text) {
    if (!c || !c->textEvent) return;
    memset(c->textEvent->data, 0, CS_EV_DATA_LEN);
    memcpy(c->textEvent->data, text, strnlen(text, CS_EV_TEXT_MAX));
    csPostEvent(c->textEvent);
}

// Class and code are set on each call because the one busEvent message serves all bus faults. The
// three values go out big-endian at offsets 0, 4 and 8.
void snPostBusEvent(SiopCtrl* c, int cls, int code, int a, int b, int d) {
    CsEventMessage* m = c->busEvent;
    m->evClass.set((UINT16)cls);
    m->evCode.set((UINT16)code);
    memset(m->data, 0, CS_EV_DATA_LEN);
    bfPutBe32(m->data, (UINT32)a);
    bfPutBe32(m->data + 4, (UINT32)b);
    bfPutBe32(m->data + 8, (UINT32)d);
    csPostEvent(m);
}

// Faults 1 to 9 post an event, the tenth a single notice, and 11 to 100 are only counted. From 101
// on the channel is marked failing and the bus reset; -1 then tells the caller not to resume the
// program.
int snLogMinorFault(SiopCtrl* c, int cls, int code, int id, int lun) {
    c->minorFaults++;
    if (c->minorFaults <= 9) snPostBusEvent(c, cls, code, id, lun, 0);
    else if (c->minorFaults == 10) scsiPostMsg(c, "Repeated Minor Faults - Messages dropped");
    else if (c->minorFaults > 100) {
        c->pendingQFrozen = SN_FAILING;
        c->faultCount = 25;
        snPostBusEvent(c, 3, 44, 0, 0, 0);
        resetScsiBus(c);
        return -1;
    }
    return 0;
}

// Goes from the little-endian bus address in currentIoTable back to the table, and from there to
// the request pointer kept at IOT_REQ. Returns null when no table is current.
CCB* snCurrentReq(SiopCtrl* c) {
    UINT32 t = snLeWord(c->currentIoTable);
    if (!t) return nullptr;
    UINT8* p = snHostAddr(t);
    return reinterpret_cast<CCB*>(snGet32(p + IOT_REQ));
}

// Nothing is done unless the reset is itself on the issued list, since its node is where the walk
// ends. Callers must therefore call this before they unlink the reset.
void snResetTaken(SiopCtrl* c, CCB* reset) {
    LunEntry* e = reset->lunEntry;
    if (!e || !reset->onIssued || !snFindListContents(&e->issued, reset)) return;
    // The requests issued before the reset went out are the ones it ended;
    // those after it are still to go.
    CcbNode* n;
    while ((n = e->issued.first) && n != &reset->node) {
        CCB* r = snOwnerOf(n);
        unlinkIssued(r);
        // The tag may already belong to another request; the slot is emptied only while it still
        // names this one. A late response for the tag then finds null and is skipped.
        if (c->requestByTag[r->index] == r) {
            snLeWordSet(c->ioTableByTag[r->index], 0);
            c->requestByTag[r->index] = nullptr;
        }
        r->status = 0xFF;
        snComplete(r, CCB_C_STATUS);
    }
}

// The fields are set before the callback, which may reuse the request, so the request is not
// touched afterwards. State 3 makes a later processScsiStatus return without completing it twice.
void snComplete(CCB* req, UINT16 completion) {
    req->done = completion;
    req->result = CCB_RESULT_DONE;
    req->cmdState = 3;
    if (req->callback) req->callback(req);
}

// Drains finished requests from the response ring first and looks at SCSI and DMA exceptions
// afterwards, so a request that has already finished is not failed by a fault that came with it.
void sn896HandleInterrupt(SiopCtrl* c) {
    UINT8 ist = snRd8(c, ISTAT);
    if (!(ist & 0x07)) return;
    while (ist & 0x04) {
        // The flag is cleared before the ring is read. A response written during the drain raises
        // it again, and the outer loop sees that when ISTAT is read once more.
        snWr8(c, ISTAT, 0x04);
        // The chip advances respWrite, the processor respRead; equal means empty. The index is one
        // byte, so it goes from 255 back to 0 without a test.
        while (c->respRead != c->respWrite) {
            UINT8 tag = c->respRing[c->respRead];
            c->respRead = (UINT8)(c->respRead + 1);
            CCB* req = c->requestByTag[tag];
            if (!req) continue;
            // Once a request has answered it must no longer be current, or a later fault would be
            // charged to it.
            if (snBusAddr(req->ioTable) == snLeWord(c->currentIoTable)) snLeWordSet(c->currentIoTable, 0);
            LunEntry* e = req->lunEntry;
            if (req->type == CCB_ABORT) {
                handleAbortDone(c, req);
                continue;
            }
            if (req->type == CCB_MEMMOVE) {
                UINT8 r = req->ioTable[IOT_MM_RESULT];
                // 0x41 is success and 0x42 an ordinary failure. Any other value also fails the
                // move, but is reported first.
                UINT16 comp = r == 0x41 ? 0 : CCB_C_MEMMOVE_FAILED;
                if (r != 0x41 && r != 0x42) {
                    char m[64];
                    snprintf(m, sizeof m, "handleMemMoveDone: Bad Status Returned %02xh", r);
                    scsiPostMsg(c, m);
                }
                unlinkIssued(req);
                snComplete(req, comp);
                snMemMoveNext(c);  // the next move of the channel may now use the slot
                continue;
            }
            // States 0 and 1 are the command itself and its automatic sense; only these go through
            // the transfer checks below.
            if (req->cmdState <= 1) {
                UINT8 xf = req->ioTable[IOT_XFLAGS];
                if (xf & 0x02) {
                    // The target moved more data than the request had room
                    // for: whatever its status, the data cannot be trusted.
                    char m[64];
                    snprintf(m, sizeof m, "Data Overrun ID %d LUN %d Opcode %02xh", req->id, req->lun,
                             req->cdb ? req->cdb[0] : 0);
                    scsiPostMsg(c, m);
                    req->status = 0xFF;
                    // An overrun of the command ends here. One in the sense transfer goes on with
                    // status 0xFF to processScsiStatus, which completes it as a failed sense
                    // unless the request was aborted.
                    if (req->cmdState == 0) {
                        unlinkIssued(req);
                        snComplete(req, CCB_C_STATUS);
                        sn896StartTargetQueueFast(c, e);
                        continue;
                    }
                }
                if (xf & 0x08) {
                    // A target that ignored the last byte of a wide transfer leaves one byte
                    // undone, but only if the length is even: 512 with CCB_C_IWR gives residual 1,
                    // 511 gives 0.
                    req->residual = ((req->done & CCB_C_IWR) && !(req->length & 1)) ? 1 : 0;
                    if (xf & 0x04) req->done |= CCB_C_SAVED_DP;
                }
                // The short way for a good plain command. The LUN's next work is started before
                // the callback, and the low byte of done is dropped while its higher flags are
                // kept.
                if (req->cmdState == 0 && req->type == CCB_CMD && req->status == 0 && !req->aborted) {
                    unlinkIssued(req);
                    e->completed++;
                    sn896StartTargetQueueFast(c, e);
                    snComplete(req, (UINT16)((req->done & ~0xFF) | (req->residual ? CCB_C_RESIDUAL : 0)));
                    continue;
                }
                // The log task formats later: the text is the format itself,
                // never a buffer of this stack frame.
                if (req->status == 8)
                    logMsg("BUSY STATUS returned by device\n                        tid %d lun %d\n", req->id,
                           req->lun);
            }
            processScsiStatus(c, req);
            sn896StartTargetQueueFast(c, e);
        }
        ist = snRd8(c, ISTAT);
    }
    if (ist & 0x03) sn896ProcessInterrupt(c);
}

void sn896ProcessInterrupt(SiopCtrl* c) {
    UINT8 ist = snRd8(c, ISTAT);
    if ((ist & 0x03) == 0x02) {
        UINT8 s0 = snRd8(c, SIST0), s1 = snRd8(c, SIST1);
        sn896ProcessScsiInterrupt(c, s0, s1);
    } else if ((ist & 0x03) == 0x01) {
        sn896ProcessDmaInterrupt(c, snRd8(c, DSTAT));
    } else if (ist & 0x03) {
        // With both causes pending, the SCSI status is read before the DMA handler runs, because
        // that handler may restart the program or reset the bus. Reading clears these registers,
        // so the values are passed on as arguments.
        UINT8 s0 = snRd8(c, SIST0), s1 = snRd8(c, SIST1);
        sn896ProcessDmaInterrupt(c, snRd8(c, DSTAT));
        sn896ProcessScsiInterrupt(c, s0, s1);
    }
}

void sn896ProcessDmaInterrupt(SiopCtrl* c, UINT8 dstat) {
    char m[96];
    // A script interrupt stops the program with its code in DSPS. Each case below returns, so the
    // code after the switch deals only with real DMA faults.
    if (dstat & 0x04) {
        UINT32 code = snRd32(c, DSPS);
        CCB* cur = snCurrentReq(c);
        switch (code) {
            case 2:
            case 4: {
                int as = snRd8(c, STEST0) >> 4;  // the id reselected as
                // The id under which the chip was reselected picks the table: a target answering
                // the alternate id has its requests in altLunTable.
                bool alt = c->altId >= 0 && as == c->altId;
                if (!alt && (UINT32)as != c->hostId) {
                    snprintf(m, sizeof m, "Selected As %d, only %d %d allowed", as, (int)c->hostId, (int)c->altId);
                    scsiPostMsg(c, m);
                    busFault(c);
                    return;
                }
                int id = snRd8(c, SSID) & 0x0F, lun = c->idBuf & 0x3F;
                LunEntry* e = alt ? &c->altLunTable[id][lun & 31] : &c->lunTable[id][lun & 31];
                // No tag is looked up here, so the first issued request of the LUN is taken as the
                // one reconnecting.
                CcbNode* n = e->issued.first;
                if (!n) {
                    snprintf(m, sizeof m, "Bad pLink, tid %d lun %d dsps %02xh", id, lun, code);
                    scsiPostMsg(c, m);
                    // 0x06 is the ABORT message. With no request to attach, the target is told to
                    // drop whatever it came back with, and no table is left current.
                    c->tagBuf[0] = 0x06;
                    snLeWordSet(c->currentIoTable, 0);
                    clearFifo(c);
                    resume(c, SN_ENTRY_ABORT);
                    return;
                }
                CCB* r = reinterpret_cast<CCB*>(reinterpret_cast<UINT8*>(n) - offsetof(CCB, node));
                // The table address and tag index must both be in place before the program
                // resumes, as it carries on with whatever request they name.
                snLeWordSet(c->currentIoTable, snBusAddr(r->ioTable));
                snWr8(c, SCRATCHE + 2, r->index);
                if (code == 4) sn896ParseInboundMessage(c, r, c->tagBuf);
                resume(c, SN_ENTRY_RESUME);
                return;
            }
            case 9: resume(c, SN_ENTRY_PHASES); return;
            case 10:
                if (cur) {
                    // The two top bits of negState mark a wide (0x80) or synchronous (0x40)
                    // negotiation in progress; a new one is added only when neither is set.
                    if (!(cur->negState & 0xC0)) snAddNegotiate(c, cur->lunEntry->targetEntry, cur->ioTable, cur);
                    cur->ioTable[IOT_MSGIN_STATE] = 0;
                }
                resume(c, SN_ENTRY_RESUME);
                return;
            case 11:
                if (cur) sn896ParseInboundMessage(c, cur, cur->msgIn);
                resume(c, SN_ENTRY_RESUME);
                return;
            // Gives up the negotiation in progress. A wide one falls back to 8-bit transfers and a
            // synchronous one to asynchronous. The reselection entry is renewed with it, so a
            // later reconnect does not use the old settings.
            case 13:
                if (cur) {
                    LunEntry* te = cur->lunEntry->targetEntry;
                    if (cur->negState & 0x80) {
                        te->scntl3 &= (UINT8)~0x08;
                        te->lunFlags = (UINT8)((te->lunFlags | 0x04) & ~0x41);
                        cur->negState &= (UINT8)~0x80;
                        cur->flags &= ~CCB_F_WDTR;
                        snReselEntrySet(c, cur->lunEntry);
                    } else if (cur->negState & 0x40) {
                        te->period = te->offset = 0;
                        sn896TgtTransferParms(c, te, (int)c->channel);
                        snReselEntrySet(c, cur->lunEntry);
                        te->lunFlags = (UINT8)((te->lunFlags | 0x02) & ~0x20);
                        te->lunFlags2 &= (UINT8)~0x80;
                        cur->negState &= (UINT8)~0x40;
                        cur->flags &= ~CCB_F_SDTR;
                    }
                    cur->ioTable[IOT_MSGIN_STATE] = 0;
                    cur->ioTable[IOT_MSGOUT_STATE] = 0;
                    // Called after the flags have changed, so that whatever is offered next starts
                    // from the new target settings.
                    snAddNegotiate(c, te, cur->ioTable, cur);
                }
                resume(c, SN_ENTRY_RESUME);
                return;
            case 16:
            case 17:
                if (cur) {
                    // The request is not finished: the callback is told it is paused, it stays on
                    // the issued list, and the program is not resumed here.
                    cur->done = 0;
                    cur->result = CCB_RESULT_PAUSED;
                    // 0x23 is IGNORE WIDE RESIDUE; as in the ring handler, it leaves one byte
                    // undone only when the length is even.
                    cur->residual = (code == 17 && cur->msgIn[0] == 0x23 && !(cur->length & 1)) ? 1 : 0;
                    if (cur->callback) cur->callback(cur);
                }
                return;
            case 242:
            case 243:
                snprintf(m, sizeof m, code == 242 ? "Sel Bad ID: Chan %d Tgt %02xh STEST0 %02xh"
                                                  : "Sel As Bad: Chan %d Tgt %02xh STEST0 %02xh",
                         (int)c->channel, snRd8(c, SSID), snRd8(c, STEST0));
                scsiPostMsg(c, m);
                busFault(c);
                return;
            case 240:
            case 241:
                snprintf(m, sizeof m, "SCSIN: Chan %d Bad Phase/Msg %02xh", (int)c->channel, code);
                scsiPostMsg(c, m);
                [[fallthrough]];
            default: {
                // Without a current request the event carries 255 as the id and the interrupt code
                // in the LUN's place.
                int id = 255, lun = (int)code;
                if (cur) {
                    id = cur->id, lun = cur->lun;
                    cur->result = CCB_RESULT_DONE;
                    failCurrent(c, CCB_C_RETRY);
                }
                // On -1 a bus reset has already been raised, so the program must not be started
                // again here.
                if (snLogMinorFault(c, 3, 16, id, lun) != -1) {
                    // A target still holding the bus (a message or phase
                    // the program does not take) is told to let go first.
                    if (snRd8(c, ISTAT) & 0x08) {
                        // 0x0D is ABORT TAG; the abort entry sends it from tagBuf. The current
                        // table is cleared first because its request has already been failed.
                        c->tagBuf[0] = 0x0D;
                        snLeWordSet(c->currentIoTable, 0);
                        clearFifo(c);
                        resume(c, SN_ENTRY_ABORT);
                    } else {
                        resume(c, SN_ENTRY_IDLE);
                    }
                    sn896StartSiopQueue(c, nullptr);
                }
                return;
            }
        }
    }
    CCB* cur = snCurrentReq(c);
    UINT32 dsa = snRd32(c, DSA), dsp = snRd32(c, DSP), dnad = snRd32(c, DNAD), dbc = snRd32(c, DBC),
           dsps = snRd32(c, DSPS);
    // The target asked for MESSAGE OUT with nothing to send: it is told
    // to ABORT rather than every target losing its commands to a reset.
    if ((dstat & 0x01) && cur && snGet32(cur->ioTable + IOT_MSGOUT) == 0 && snGet32(cur->ioTable + IOT_MSGOUT + 4) == 0 &&
        (dbc >> 24) == 0x1E && dsps == IOT_MSGOUT) {
        logMsg("B_IID: Bad MSG OUT Req\n");
        c->tagBuf[0] = 0x06;
        snLeWordSet(c->currentIoTable, 0);
        clearFifo(c);
        resume(c, SN_ENTRY_ABORT);
        return;
    }
    logMsg("SCSI DSTAT %02xh DSA %p DSP %p DNAD %p DBC %p\n", dstat, (int)dsa, (int)dsp, (int)dnad, (int)dbc);
    if (cur) {
        const UINT8* t = cur->ioTable;
        auto w = [t](int off) { return (int)snGet32(t + off); };
        // The top byte of a count word is not part of the count, so only 24 bits are printed.
        auto n = [t](int off) { return (int)(snGet32(t + off) & 0xFFFFFF); };
        logMsg("DSA %p : %p %p %p %p\n", (int)dsa, w(0), w(4), w(8), w(12));
        logMsg("DSA: SXFER %02x SDID %02x SCNTL3 %02x\n", t[IOT_SELECT + 1], t[IOT_SELECT + 2], t[IOT_SELECT + 3]);
        logMsg("   : Exchange Flags %02x Phase %02x mIn %02x mOut %02x\n", t[IOT_XFLAGS], t[IOT_PHASE],
               t[IOT_MSGIN_STATE], t[IOT_MSGOUT_STATE]);
        logMsg("   : sendMsg %p %d rcvMsg %p %d rcvMsg2 %p %d\n", w(IOT_MSGOUT + 4), n(IOT_MSGOUT), w(IOT_MSGIN0 + 4),
               n(IOT_MSGIN0), w(IOT_MSGIN1 + 4), n(IOT_MSGIN1));
        logMsg("   : extRecvMsg %p %d cdb %p %d status %p %d\n", w(IOT_MSGEXT + 4), n(IOT_MSGEXT), w(IOT_CMD + 4),
               n(IOT_CMD), w(IOT_STATUS + 4), n(IOT_STATUS));
        logMsg("   : data %p %d\n", w(IOT_DATA + 4), n(IOT_DATA));
    }
    // DSP has already moved past the failing instruction, so the words before it are shown. The
    // bounds keep all four reads, from DSP - 16 to DSP - 4, inside the 8192 bytes of script RAM.
    if (dsp >= c->scriptsRam + 16 && dsp <= c->scriptsRam + 8192)
        logMsg("DSP %p : %p %p %p %p\n", (int)dsp, (int)sysPciInLong(dsp - 16), (int)sysPciInLong(dsp - 12),
               (int)sysPciInLong(dsp - 8), (int)sysPciInLong(dsp - 4));
    if (cur) {
        if (dstat & 0x01)
            logMsg("B_IID %d %d %p %p %p %p", cur->id, cur->lun, (int)dsp, (int)dnad, (int)dbc, (int)dsps);
        else
            logMsg("SCSI %d  %d %d dstat %02xh\n", (int)c->channel, cur->id, cur->lun, dstat);
        // Logging and the event come before failCurrent, whose callback may reuse the request.
        snPostBusEvent(c, 3, 16, cur->id, cur->lun, 0);
        failCurrent(c, CCB_C_RETRY | CCB_C_DMA_FAULT);
    } else {
        logMsg("Fault: dstat %02xh", dstat);
        snPostBusEvent(c, 3, 16, -1, -1, 0);
    }
    busFault(c);
}

// Works out how many bytes of a cut-short receive never reached memory, and returns whether one
// more byte is held in the chip. The FIFO is cleared last, since the counts are read from it.
int handleRecvPhaseMismatch(SiopCtrl* c, UINT32* residual) {
    UINT32 dbc = snRd32(c, DBC) & 0xFFFFFF;
    UINT32 r = dbc;
    if (c->chipType != 1010) {
        // The bytes in the DMA FIFO are the difference of two ten-bit counters, masked so that a
        // wrap does no harm: FIFO counter 0x004 with DBC low bits 0x3FC gives 8.
        UINT32 fifo = ((((UINT32)snRd8(c, CTEST5) & 3) << 8 | snRd8(c, DFIFO)) - (dbc & 0x3FF)) & 0x3FF;
        // Bytes waiting in the SCSI FIFO: four bits of the count come from SSTAT1 and the fifth
        // from SSTAT2.
        UINT32 sfifo = (snRd8(c, SSTAT1) >> 4) | ((snRd8(c, SSTAT2) & 0x10) ? 0x10 : 0);
        r += fifo + sfifo;
    }
    *residual = r;
    // This bit says a wide receive left one byte in the chip that could not be paired.
    int odd = snRd8(c, SCNTL2) & 0x01;
    clearFifo(c);
    return odd;
}

// Bytes fetched from memory but not sent still count as undone: those in the FIFO and one for each
// full output latch. With DBC 100, 12 in the FIFO and two latches full, the residual is 114. There
// is no held receive byte, so it returns 0.
int handleSendPhaseMismatch(SiopCtrl* c, UINT32* residual) {
    UINT32 dbc = snRd32(c, DBC) & 0xFFFFFF;
    UINT32 fifo = c->chipType == 1010
                      ? snRd8(c, DFBC)
                      : ((((UINT32)snRd8(c, CTEST5) & 3) << 8 | snRd8(c, DFIFO)) - (dbc & 0x3FF)) & 0x3FF;
    UINT8 s0 = snRd8(c, SSTAT0), s2 = snRd8(c, SSTAT2);
    *residual = dbc + fifo + ((s0 & 0x20) ? 1 : 0) + ((s2 & 0x20) ? 1 : 0) + ((s0 & 0x40) ? 1 : 0) +
                ((s2 & 0x40) ? 1 : 0);
    clearFifo(c);
    return 0;
}

namespace {

void mismatch(SiopCtrl* c) {
    CCB* cur = snCurrentReq(c);
    // The phase of the move the target cut short, from the instruction's
    // phase bits: the bus lines already show the target's next phase, and a
    // data-in cut short by STATUS must still give its residual.
    int ph = snRd8(c, DCMD) & 7;
    UINT32 res = 0;
    bool odd = false;
    if (ph == 1) {
        // Without a request there is no data entry to correct and no owner for the bytes, so the
        // bus is reset.
        if (!cur) {
            logMsg("Din P_MA: NULL pElem, pCmd %p", 0);
            busFault(c);
            return;
        }
        odd = handleRecvPhaseMismatch(c, &res);
    } else if (ph == 7) {
        // The residual is not used for messages; the call is made for the FIFO clear.
        handleRecvPhaseMismatch(c, &res);
    } else {
        handleSendPhaseMismatch(c, &res);
    }
    if (cur && (ph == 0 || ph == 1) && (cur->ioTable[IOT_XFLAGS] & 0x02)) {
        // A bucket move of an overrun cut short: the data entry stays
        // spent, and a byte held for the bucket is dropped.
        UINT8 scntl2 = snRd8(c, SCNTL2);
        // Writing the bit back as one clears it, so the dropped byte does not join the next
        // receive.
        if (scntl2 & 0x01) snWr8(c, SCNTL2, scntl2);
    } else if (cur && (ph == 0 || ph == 1)) {
        UINT8* t = cur->ioTable;
        UINT32 old = snGet32(t + IOT_DATA) & 0xFFFFFF, addr = snGet32(t + IOT_DATA + 4);
        // The entry is moved on to the part not yet transferred, so the program can continue from
        // it. A count of 4096 at 0x1000 with residual 1024 becomes 1024 at 0x1C00.
        snPut32(t + IOT_DATA, res);
        snPut32(t + IOT_DATA + 4, addr + (old - res));
        cur->residual = res;
        if (odd) {
            logMsg("recv Phase Mismatch - SWIDE is full!\n");
            // The held byte belongs just before the new address, at 0x1BFF in that example. The
            // address is patched into the second word of the instruction at SN_ENTRY_ODD, which
            // must run before the data can go on.
            sysPciOutLong(c->scriptsRam + SN_ENTRY_ODD + 4, addr + (old - res) - 1);
            resume(c, SN_ENTRY_ODD);
            return;
        }
    }
    // The target left MESSAGE OUT before taking the whole message. Wide and synchronous
    // negotiation are both marked as given up, with the same flags that script code 13 sets, so
    // the offer is not repeated.
    if (ph == 6 && cur) {
        LunEntry* te = cur->lunEntry->targetEntry;
        te->lunFlags = (UINT8)((te->lunFlags | 0x06) & ~0x61);
        te->lunFlags2 &= (UINT8)~0x80;
        cur->flags &= ~(CCB_F_WDTR | CCB_F_SDTR);
        cur->ioTable[IOT_MSGIN_STATE] = cur->ioTable[IOT_MSGOUT_STATE] = 0;
        resume(c, SN_ENTRY_RESUME);
        return;
    }
    resume(c, SN_ENTRY_PHASES);
}

}  // namespace

// Handles one cause per call, in order of urgency. Parity comes before phase mismatch, so a bad
// byte is dealt with before any transfer is carried on.
void sn896ProcessScsiInterrupt(SiopCtrl* c, UINT8 sist0, UINT8 sist1) {
    CCB* cur = snCurrentReq(c);
    if (sist0 & 0x01) {  // parity
        if (snLogMinorFault(c, 3, 36, cur ? cur->id : 255, cur ? cur->lun : 255) == -1) return;
        // Outside MESSAGE OUT the request is only marked aborted: it runs on to its status, and
        // the mark then keeps it off the short way and makes processScsiStatus complete it as
        // aborted.
        if ((snRd8(c, SOCL) & 7) != 6) {
            if (cur) {
                cur->aborted = 1;
                snNegReset(c, cur->lunEntry->targetEntry);
            }
        } else if (cur) {
            // 0x05 is INITIATOR DETECTED ERROR, set up as a one-byte message in place of the one
            // that was to be sent.
            cur->msgOut[0] = 0x05;
            snPut32(cur->ioTable + IOT_MSGOUT, 1);
            snPut32(cur->ioTable + IOT_MSGOUT + 4, snBusAddr(cur->msgOut));
            cur->ioTable[IOT_MSGOUT_STATE] = 1;
        }
        resume(c, SN_ENTRY_RESUME);
        return;
    }
    if (sist0 & 0x80) {
        mismatch(c);
        return;
    }
    if (sist1 & 0x04) {  // selection time-out
        // No target answered, so none holds the bus: the request fails and the program goes back
        // to idle without a reset.
        clearFifo(c);
        if (cur) cur->result = CCB_RESULT_DONE;
        failCurrent(c, CCB_C_RETRY | CCB_C_SEL_TIMEOUT);
        resume(c, SN_ENTRY_IDLE);
        return;
    }
    if (sist1 & 0x01) {  // handshake time-out
        // The last value tells two causes with the same event code apart: 1 is this time-out, 2
        // the sist0 bit 0x08 case below.
        snPostBusEvent(c, 3, 33, cur ? cur->id : 255, cur ? cur->lun : 255, 1);
        failCurrent(c, CCB_C_RETRY | CCB_C_HTH);
        clearFifo(c);
        busFault(c);
        return;
    }
    if (sist0 & 0x02) {  // reset
        snPostBusEvent(c, 3, 28, 0, 0, 0);
        // A reset seen while the queue is running or rescanning was not raised here, so it counts
        // as external. Otherwise the reason stored before the reset was raised is used.
        int reason = (c->pendingQFrozen == SN_RUNNING || c->pendingQFrozen == SN_RESCANNING) ? (int)SN_R_EXT_RESET
                                                                                             : (int)c->freezeReason;
        snRestartSiop(c, reason);
        return;
    }
    if (sist0 & 0x04) {  // unexpected disconnect
        // For a reset message or an abandoned request, the target letting go of the bus is the
        // expected answer, so it completes with status 0 and no error.
        if (cur && (cur->type == CCB_TGT_RESET || cur->type == CCB_LUN_RESET || (cur->flags & CCB_F_ABANDON))) {
            cur->status = 0;
            clearFifo(c);
            snNegReset(c, cur->lunEntry->targetEntry);
            // Must come before unlinkIssued, because the walk through the older requests stops at
            // the reset's own node.
            if (cur->type == CCB_TGT_RESET || cur->type == CCB_LUN_RESET) snResetTaken(c, cur);
            unlinkIssued(cur);
            snLeWordSet(c->currentIoTable, 0);
            snComplete(cur, 0);
            resume(c, SN_ENTRY_IDLE);
            sn896StartSiopQueue(c, nullptr);
            return;
        }
        if (cur) {
            char m[64];
            snprintf(m, sizeof m, "B_UDC DSP %08xh DSA %08xh", snRd32(c, DSP), snRd32(c, DSA));
            scsiPostMsg(c, m);
            // The target is gone with the request: it completes with an
            // error now, time-out or not, rather than waiting for ever, and
            // is not sent again, as the device may have done it.
            cur->result = CCB_RESULT_DONE;
            failCurrent(c, CCB_C_STATUS);
        }
        // Also needed when there was no usable request, as failCurrent has then not been called.
        snLeWordSet(c->currentIoTable, 0);
        clearFifo(c);
        resume(c, SN_ENTRY_IDLE);
        sn896StartSiopQueue(c, nullptr);
        return;
    }
    if (sist0 & 0x08) {
        snPostBusEvent(c, 3, 33, cur ? cur->id : 255, cur ? cur->lun : 255, 2);
        failCurrent(c, CCB_C_RETRY | CCB_C_SGE);
    } else {
        snPostBusEvent(c, 3, 34, cur ? cur->id : 255, cur ? cur->lun : 255, 0);
        failCurrent(c, CCB_C_RETRY);
    }
    clearFifo(c);
    busFault(c);
}

// The abort request carries its victim's address in the tagMsg field and its completion function
// in flags, so neither field has its usual meaning here. The LUN entry is taken from the victim
// before it completes.
void handleAbortDone(SiopCtrl* c, CCB* abort) {
    CCB* victim = *reinterpret_cast<CCB**>(&abort->tagMsg);
    auto doneFn = reinterpret_cast<AbortDoneFn>(abort->flags);
    LunEntry* e = victim->lunEntry;
    char m[64];
    // The victim may have finished while the abort was on its way. It is completed only if still
    // on the issued list, so its callback does not run a second time.
    if (victim->onIssued && snFindListContents(&e->issued, victim)) {
        unlinkIssued(victim);
        victim->status = 0xFF;
        snComplete(victim, CCB_C_ABORTED);
    } else {
        snprintf(m, sizeof m, "AbortDone: Cmd NOT on list for tid %3d lun %5d", victim->id, victim->lun);
        scsiPostMsg(c, m);
    }
    if (abort->onIssued && snFindListContents(&e->issued, abort)) {
        unlinkIssued(abort);
    } else {
        snprintf(m, sizeof m, "AbortDone: AbortReq NOT on list for tid %3d lun %5d", victim->id, victim->lun);
        scsiPostMsg(c, m);
    }
    // The fields are set by hand instead of through snComplete, because the abort is reported by
    // doneFn, which receives both requests.
    abort->done = CCB_C_ABORTED;
    abort->result = CCB_RESULT_DONE;
    abort->cmdState = 3;
    if (doneFn) doneFn(abort, victim);
    sn896StartSiopQueue(c, nullptr);
}

// Finishes a request according to cmdState: 0 is a command, 1 its automatic sense, 2 a request
// whose done and status are kept as they stand, 3 one already completed. A command with CHECK
// CONDITION is not completed but sent again as REQUEST SENSE.
void processScsiStatus(SiopCtrl* c, CCB* req) {
    if (req->cmdState == 3) {
        if (snDbgIsr > 1) {
            char m[64];
            snprintf(m, sizeof m, "Dupl Comp ID %d LUN %d Opcode %02xh", req->id, req->lun, req->cdb ? req->cdb[0] : 0);
            scsiPostMsg(c, m);
        }
        return;
    }
    // Before the unlink below, because snResetTaken needs the request still on the issued list.
    if (req->cmdState == 2) snResetTaken(c, req);
    unlinkIssued(req);
    LunEntry* e = req->lunEntry;
    switch (req->cmdState) {
        case 1:
            if (!req->aborted) {
                UINT32 senseRes = req->residual;
                // The sense command itself failed, so there is no sense data to hand on; its own
                // status stays in the request.
                if (req->status != 0) {
                    snComplete(req, (UINT16)(req->done | CCB_C_SENSE_FAILED));
                    return;
                }
                // The caller must see the result of the command, not of the sense, so CHECK
                // CONDITION is put back and the two residuals change places. If the command left
                // 512 bytes and the sense 4, residual becomes 512 and senseResidual 4.
                req->status = 2;
                req->residual = req->senseResidual;
                req->senseResidual = senseRes;
                UINT16 d = CCB_C_STATUS;
                if (req->residual) d |= CCB_C_RESIDUAL;
                if (senseRes) d |= CCB_C_SHORT_SENSE;
                snComplete(req, d);
            } else {
                req->status = 0xFF;
                snComplete(req, CCB_C_ABORTED);
            }
            return;
        case 2:
            req->result = CCB_RESULT_DONE;
            req->cmdState = 3;
            if (req->callback) req->callback(req);
            if (e) sn896StartTargetQueue(c, e, nullptr);
            return;
        case 0: break;
        default: {
            char m[64];
            snprintf(m, sizeof m, "processScsiStatus: bad Comamnd State %d", (int)req->cmdState);
            scsiPostMsg(c, m);
            return;
        }
    }
    if (e) e->completed++;
    // An abort mark overrides whatever status the target gave, good status included.
    if (req->aborted) {
        req->status = 0xFF;
        snComplete(req, CCB_C_ABORTED);
        return;
    }
    switch (req->status) {
        case 0: {
            // The length must be over 35 because 36 bytes of inquiry data are copied and bytes up
            // to 7 are examined.
            if (req->type == CCB_SCAN && req->cdb && req->cdb[0] == 0x12 && req->length > 35) {
                c->faultCount = 0;
                // The device is the same whichever initiator id is used, so both tables receive
                // the inquiry data and flags.
                LunEntry* a = &c->altLunTable[req->id & 15][req->lun & 31];
                LunEntry* n = &c->lunTable[req->id & 15][req->lun & 31];
                memcpy(n->inquiry, req->buffer, 36);
                memcpy(a->inquiry, req->buffer, 36);
                UINT8* q = req->buffer;
                // The top three bits of byte 0 are the peripheral qualifier; zero means a device
                // is there. snSetAlternateID later refuses an id that has this flag on a LUN.
                if (!(n->lunFlags & 0x80) && (q[0] & 0xE0) == 0) n->lunFlags |= 0x80, a->lunFlags |= 0x80;
                for (LunEntry* x : {n, a}) {
                    // Synchronous (0x10) and wide (0x20) support belong to the whole target, so
                    // only LUN 0, the shared target entry, takes them.
                    if (req->lun == 0)
                        x->lunFlags = (UINT8)((x->lunFlags & ~0x60) | ((q[7] & 0x10) ? 0x20 : 0) |
                                              ((q[7] & 0x20) ? 0x40 : 0));
                    // Tagged queuing needs both the controller's own flag and the device's CmdQue
                    // bit. The next line records NormACA from byte 3.
                    x->lunFlags = (UINT8)((x->lunFlags & ~0x10) | (((c->flags & 0x10) && (q[7] & 0x02)) ? 0x10 : 0));
                    x->lunFlags2 = (UINT8)((x->lunFlags2 & ~0x40) | ((q[3] & 0x20) ? 0x40 : 0));
                }
            }
            snComplete(req, (UINT16)(req->done | (req->residual ? CCB_C_RESIDUAL : 0)));
            return;
        }
        case 2:
        case 0x30: {
            // Holds the LUN after the error unless the request opted out, so that other commands
            // do not overtake the handling of it.
            if (!(req->flags & CCB_F_NO_HOLD) && e) e->state = 1;
            if (req->flags & CCB_F_NO_SENSE) {
                snComplete(req, (UINT16)(req->done | CCB_C_STATUS));
                return;
            }
            // The length must fit one CDB byte and is kept even, so no odd byte is left on a wide
            // bus: 255 becomes 254 and 19 becomes 18.
            UINT32 n = req->senseLen >= 255 ? 254 : (req->senseLen & ~1u);
            UINT8* t = req->ioTable;
            req->senseCdb[0] = 0x03, req->senseCdb[1] = 0, req->senseCdb[2] = 0, req->senseCdb[3] = 0;
            req->senseCdb[4] = (UINT8)n, req->senseCdb[5] = 0;
            // The request's own table is reused for the sense command, which overwrites the
            // original command and data entries.
            snPut32(t + IOT_CMD, 6), snPut32(t + IOT_CMD + 4, snBusAddr(req->senseCdb));
            snPut32(t + IOT_DATA, n), snPut32(t + IOT_DATA + 4, snBusAddr(req->senseBuf));
            // The saved pointer must also lead to the sense buffer, or a restore by the target
            // would go back to the command's data.
            snPut32(t + IOT_SAVED_DP, n), snPut32(t + IOT_SAVED_DP + 4, snBusAddr(req->senseBuf));
            LunEntry* te = e->targetEntry;
            int k = 0;
            // Keeps only the top bit, so overrun and transfer flags from the command are not taken
            // for the sense's own.
            UINT8 xf = t[IOT_XFLAGS] & 0x80;
            // With NormACA and tagging the sense goes out under the ACA tag message 0x24;
            // otherwise it is untagged. LUN 3 with index 17 sends C3 24 11, or just 83.
            if ((e->lunFlags2 & 0x40) && (e->lunFlags & 0x10)) {
                req->msgOut[k++] = (UINT8)(0xC0 | req->lun);
                req->msgOut[k++] = 0x24;
                req->msgOut[k++] = req->index;
                xf |= 0x20;
            } else {
                req->msgOut[k++] = (UINT8)(0x80 | req->lun);
            }
            req->flags &= ~(CCB_F_WDTR | CCB_F_SDTR);
            // Wide is offered first when the target supports it. The synchronous offer is then
            // only flagged to follow; without wide it goes into this message directly.
            if (te->lunFlags & 0x40) {
                k += snSetupWDTR(c, req->msgOut + k, 0, te, -1);
                req->flags |= CCB_F_WDTR;
                if (te->lunFlags & 0x20) req->flags |= CCB_F_SDTR;
            } else if (te->lunFlags & 0x20) {
                k += snSetupSDTR(c, req->msgOut + k, 0, te, 0, -1);
                req->flags |= CCB_F_SDTR;
            }
            t[IOT_XFLAGS] = xf;
            t[IOT_PHASE] = 0x40;
            snPut32(t + IOT_MSGOUT, (UINT32)k), snPut32(t + IOT_MSGOUT + 4, snBusAddr(req->msgOut));
            t[IOT_MSGIN_STATE] = t[IOT_MSGOUT_STATE] = 0;
            // The command's residual is set aside here and put back when the sense completes.
            req->senseResidual = req->residual;
            req->residual = n;
            // 0xFF stands until the sense command delivers a status, so one that never does is not
            // taken for good. State 1 sends its completion to the sense branch above.
            req->status = 0xFF;
            req->cmdState = 1;
            req->elapsed = 0;
            // SCNTL3 is in the top byte, then the target id, then SXFER: 0x37 with id 3 and SXFER
            // 0 gives 0x37030000. It is built again because the target's settings may have changed
            // since the command was set up.
            snPut32(t + IOT_SELECT, (UINT32)te->scntl3 << 24 | (UINT32)req->id << 16 | (UINT32)te->sxfer << 8);
            // The sense command may go while the LUN is held for it.
            UINT8 st = e->state;
            e->state = SN_RUNNING;
            sn896StartTargetQueueAtHead(c, e, req);
            // The hold is put back only if starting the request left the state alone; a change
            // made meanwhile must not be overwritten.
            if (e->state == SN_RUNNING) e->state = st;
            return;
        }
        // No status arrived: done already carries the reason, as set by failCurrent, and is passed
        // on unchanged.
        case 0xFF:
            req->result = CCB_RESULT_DONE;
            req->cmdState = 3;
            if (req->callback) req->callback(req);
            return;
        // Other statuses, such as BUSY (8), are not retried here; the caller finds the byte in
        // status.
        default: snComplete(req, (UINT16)(req->done | CCB_C_STATUS)); return;
    }
}
