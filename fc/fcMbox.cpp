// Mailbox commands of the ISP controllers: one command at a time per
// controller, the completion interrupt that copies the answer into the
// record's completion area, the register tests and the shell commands.
#include <stdio.h>
#include <string.h>

#include "core/csSrvc.h"
#include "fc/fcIsp.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// Mailbox registers lie in two banks, two bytes apart: 0 to 7 in the first, 8 and up in the
// second, whose base depends on the chip. On a 2300, k = 9 gives FC_REG_MBOX8_2300 + 2.
int mbReg(const FcCtrl* c, int k) {
    if (fcIs2300(c)) return k < 8 ? FC_REG_MBOX0_2300 + 2 * k : FC_REG_MBOX8_2300 + 2 * (k - 8);
    return k < 8 ? FC_REG_MBOX0 + 2 * k : FC_REG_MBOX8_2200 + 2 * (k - 8);
}

// Number of registers beyond the first eight. It bounds both extended mask loops and the answer
// copy, where bit 0 stands for register 8.
int extCount(const FcCtrl* c) { return fcIs2300(c) ? 24 : 16; }

// Log texts for the failures in send, so that one routine can serve four entry points. The first
// three take the command code as their argument; noWait takes none.
struct Texts {
    const char* intr;
    const char* busy;
    const char* pend;
    const char* noWait;
};

// Whether task self may use the port's mailbox now.
bool mayUse(const FcCtrl* c, int self) { return c->running == 1 || (c->initTask != 0 && c->initTask == (UINT32)self); }

// The common send: plain (x NULL) or extended block.
UINT32 send(FcCtrl* c, MailboxCmd* b, MailboxXCmd* x, int noWait, const Texts& t) {
    UINT16 cmd = fcLe16(b->mbOut);
    // The semaphore waits and taskDelay below may block, which an interrupt handler must not do.
    if (intContext()) {
        csLogMsg(c->producer, t.intr, cmd);
        return FC_MBOX_NOT_SENT;
    }
    // A port that is stopped or being brought up answers no one but the
    // task bringing it up: the others fail at once instead of holding the
    // mailbox for a completion that cannot come.
    int self = taskIdSelf();
    if (!mayUse(c, self)) return FC_MBOX_NOT_SENT;
    // Held until the answer has been copied out, because the registers, mboxArea and mboxDone are
    // shared by all senders on this controller. Each later return has to give it back.
    if (semTake(c->mboxSem, 30 * sysClkRateGet()) != OK) {
        csLogMsg(c->producer, t.busy, cmd);
        return FC_MBOX_NOT_SENT;
    }
    int k;
    // Gives the chip up to ten ticks to take the previous host interrupt. The loop can end either
    // way, so the bit is read once more to decide.
    for (k = 0; k < 10 && (fcRd16(c, FC_REG_HCCR) & FC_HCCR_HOST_INT); k++) taskDelay(1);
    if (fcRd16(c, FC_REG_HCCR) & FC_HCCR_HOST_INT) {
        csLogMsg(c->producer, t.pend, cmd);
        semGive(c->mboxSem);
        return FC_MBOX_NO_ANSWER;
    }
    // A completion that came after its sender gave up must not be taken
    // for this command's.
    while (semTake(c->mboxDone, NO_WAIT) == OK) {
    }
    // Registers outside outMask are not written. Bit 0 must be set for the command code itself to
    // reach the chip.
    for (k = 0; k < 8; k++)
        if (b->outMask & (1u << k)) fcWr16(c, mbReg(c, k), fcLe16(b->mbOut + 2 * k));
    UINT32 xOut = x ? fcLe32(x->xOutMask) : 0, xIn = x ? fcLe32(x->xInMask) : 0;
    for (k = 0; k < extCount(c); k++)
        if (xOut & (1u << k)) fcWr16(c, mbReg(c, 8 + k), fcXmbGetOut(x, 8 + k));
    // The masks have to be in place before the host interrupt is raised, since complete reads them
    // and may run at once. A plain command stores a zero extended mask, so no extended registers
    // are copied for it.
    c->mboxArea.inMask = b->inMask;
    fcPutLe32(c->mboxArea.xInMask, xIn);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_SET_HOST_INT);
    if (noWait) {
        logMsg(t.noWait);
        semGive(c->mboxSem);
        return FC_MBOX_NO_ANSWER;
    }
    // Waited for in slices: a port stopped under the command (a restart
    // resets the chip) will not answer it, and the mailbox is let go then.
    int limit = 30 * sysClkRateGet(), slice = sysClkRateGet() / 10 > 0 ? sysClkRateGet() / 10 : 1;
    // At 60 ticks per second the limit is 1800 ticks and the slice 6. Below 10 ticks per second
    // the division gives 0, so the slice becomes one tick and the loop still advances.
    bool answered = false, stopped = false;
    for (int waited = 0; waited < limit && !answered && !stopped; waited += slice) {
        answered = semTake(c->mboxDone, slice) == OK;
        // Looked at only after a slice without an answer, so an answer that has arrived wins over
        // a port stopped meanwhile.
        stopped = !answered && !mayUse(c, self);
    }
    if (!answered) {
        if (!stopped) csLogMsg(c->producer, "Timeout for mailbox command=0x%X", cmd);
        // Withdraws the host interrupt so that the next sender does not find it still pending.
        fcWr16(c, FC_REG_HCCR, FC_HCCR_CLR_HOST_INT);
        semGive(c->mboxSem);
        return FC_MBOX_NO_ANSWER;
    }
    // Copied before mboxSem is given, as the next command's completion overwrites the area. Only
    // the registers named in inMask carry this command's answer.
    memcpy(b->mbIn, c->mboxArea.mbIn, sizeof b->mbIn);
    if (x) memcpy(x->xIn, c->mboxArea.xIn, (size_t)extCount(c) * 2);
    semGive(c->mboxSem);
    // Register 0 holds the completion status, so callers must include bit 0 in inMask for the
    // result to mean anything.
    return fcLe16(b->mbIn);
}

const Texts plainTexts = {"SendMail intr context; SKIP mbox cmd=0x%X", "Mbox busy too long; SKIP mbox cmd=0x%X",
                          "Host to ISP intr pend; SKIP mbox cmd=0x%X",
                          "fcSendMailboxCommand: No-wait mode not yet supported\n"};
const Texts plainTexts2300 = {"SendMail intr context; SKIP mbox cmd=0x%X", "Mbox busy too long; SKIP mbox cmd=0x%X",
                              "Host to ISP intr pend; SKIP mbox cmd=0x%X",
                              "fcSendMailboxCommand2300: No-wait mode not yet supported\n"};
const Texts extTexts = {"SendXMail intr context; SKIP xmbox cmd=0x%X", "XMbox busy too long; SKIP xmbox cmd=0x%X",
                        "Host to ISP intr pend; SKIP xmbox cmd=0x%X",
                        "fcSendMailboxCommand: No-wait mode not yet supported\n"};
const Texts extTexts2300 = {"SendXMail intr context; SKIP xmbox cmd=0x%X",
                            "XMbox busy too long; SKIP xmbox cmd=0x%X", "Host to ISP intr pend; SKIP xmbox cmd=0x%X",
                            "fcSendMailboxCommand2300: No-wait mode not yet supported\n"};

// Lets send handle both block types through one pointer. This requires MailboxXCmd to begin with
// the same layout as MailboxCmd, masks and the first eight registers in both directions.
MailboxCmd* plainOf(MailboxXCmd* x) { return reinterpret_cast<MailboxCmd*>(x); }

// Copies the returned registers named by the completion area's masks.
void complete(FcCtrl* c) {
    MailboxXCmd* a = &c->mboxArea;
    UINT8 in = a->inMask;
    UINT32 xin = fcLe32(a->xInMask);
    for (int k = 0; k < 8; k++)
        if (in & (1u << k)) fcPutLe16(a->mbIn + 2 * k, fcRd16(c, mbReg(c, k)));
    for (int k = 0; k < extCount(c); k++)
        if (xin & (1u << k)) fcPutLe16(a->xIn + 2 * k, fcRd16(c, mbReg(c, 8 + k)));
    // Given last, so the sender wakes to a finished copy.
    semGive(c->mboxDone);
}

}  // namespace

UINT16 fcXmbGetOut(const MailboxXCmd* b, int k) { return fcLe16(k < 8 ? b->mbOut + 2 * k : b->xOut + 2 * (k - 8)); }

void fcXmbSet(MailboxXCmd* b, int k, UINT32 v) {
    if (k < 8) fcPutLe16(b->mbOut + 2 * k, v);
    else fcPutLe16(b->xOut + 2 * (k - 8), v);
}

UINT16 fcXmbGet(const MailboxXCmd* b, int k) { return fcLe16(k < 8 ? b->mbIn + 2 * k : b->xIn + 2 * (k - 8)); }

// Clearing the block first makes any register the caller selects but does not set go out as zero.
void fcMbInit(MailboxCmd* b, UINT8 outMask, UINT8 inMask, UINT16 cmd) {
    memset(b, 0, sizeof *b);
    b->outMask = outMask;
    b->inMask = inMask;
    fcMbSet(b, 0, cmd);
}

UINT32 fcSendMailboxCommand(FcCtrl* c, MailboxCmd* b, int noWait) {
    if (fcIs2300(c)) return fcSendMailboxCommand2300(c, b, noWait);
    return send(c, b, nullptr, noWait, plainTexts);
}

UINT32 fcSendMailboxCommand2300(FcCtrl* c, MailboxCmd* b, int noWait) {
    return send(c, b, nullptr, noWait, plainTexts2300);
}

UINT32 fcSendXMailboxCommand(FcCtrl* c, MailboxXCmd* x, int noWait) {
    if (fcIs2300(c)) return fcSendXMailboxCommand2300(c, x, noWait);
    return send(c, plainOf(x), x, noWait, extTexts);
}

UINT32 fcSendXMailboxCommand2300(FcCtrl* c, MailboxXCmd* x, int noWait) {
    return send(c, plainOf(x), x, noWait, extTexts2300);
}

void fcHandleMailboxInterrupt(FcCtrl* c) {
    UINT16 mb0 = fcRd16(c, FC_REG_MBOX0);
    // Bit 0x4000 marks the answer to a command; without it the value is an asynchronous event,
    // with registers 1 to 3 as its parameters. 0x4005 therefore goes to complete and 0x8010 to
    // fcAsyncEvent.
    if (!(mb0 & 0x4000)) {
        fcAsyncEvent(c, mb0, fcRd16(c, FC_REG_MBOX0 + 2), fcRd16(c, FC_REG_MBOX0 + 4), fcRd16(c, FC_REG_MBOX0 + 6));
        return;
    }
    complete(c);
}

void fcHandleMailboxInterrupt2300(FcCtrl* c, UINT16 mb0) {
    if (mb0 & 0x4000) complete(c);
}

// Returns the number of registers that came back changed, or -1 if the command failed. The pattern
// is not used on a 2300.
int fcTestMailboxRegisters(FcCtrl* c, UINT16 pattern) {
    if (fcIs2300(c)) return fcTestMailboxRegisters2300(c);
    MailboxCmd b;
    fcMbInit(&b, 0xFF, 0xFF, 0x06);
    UINT16 sent[8];
    for (int k = 1; k < 8; k++) {
        // Each register gets the pattern shifted one bit further, cut to 16 bits: 0x8001 gives
        // 0x8001, 0x0002, 0x0004 and so on.
        sent[k] = (UINT16)(pattern << (k - 1));
        fcMbSet(&b, k, sent[k]);
    }
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcTestMailboxRegisters - mailbox error = 0x%X", st);
        return -1;
    }
    int bad = 0;
    // Register 0 is left out because it returns the status instead of an echo.
    for (int k = 1; k < 8; k++)
        if (fcMbGet(&b, k) != sent[k]) {
            csLogMsg(c->producer, "Mailbox test: error in slot %d", k);
            bad++;
        }
    return bad;
}

int fcTestMailboxRegisters2300(FcCtrl* c) {
    MailboxXCmd x;
    memset(&x, 0, sizeof x);
    x.outMask = x.inMask = 0xFF;
    fcPutLe32(x.xOutMask, 0x00FFFFFF);
    fcPutLe32(x.xInMask, 0x00FFFFFF);
    UINT16 sent[32];
    sent[0] = 0x06;
    sent[1] = 0x7188;
    // Produces differing values from the seed: 0x7188 is 29064, times 5 plus 1 is 145321, and a
    // third of that is 48440, or 0xBD38. Results above 16 bits are cut.
    for (int k = 2; k < 32; k++) sent[k] = (UINT16)(((UINT32)sent[k - 1] * 5 + 1) / 3);
    for (int k = 0; k < 32; k++) fcXmbSet(&x, k, sent[k]);
    UINT32 st = fcSendXMailboxCommand2300(c, &x, 0);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcTestMailboxRegisters - mailbox error = 0x%X", st);
        return -1;
    }
    int bad = 0;
    for (int k = 1; k < 32; k++)
        if (fcXmbGet(&x, k) != sent[k]) {
            // Extended registers are reported by their place in the extended block, so register 10
            // appears as slot 2.
            csLogMsg(c->producer, "Mailbox test: error in slot %d", k < 8 ? k : k - 8);
            bad++;
        }
    return bad;
}

int fcSendMbox(int ispId, int mb0, int mb1, int mb2, int mb3, int mb6, int mb7) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    MailboxCmd b;
    // Mask 0xCF selects registers 0 to 3, 6 and 7, matching the arguments; 4 and 5 are not
    // written. All eight are read back.
    fcMbInit(&b, 0xCF, 0xFF, (UINT16)mb0);
    fcMbSet(&b, 1, (UINT32)mb1);
    fcMbSet(&b, 2, (UINT32)mb2);
    fcMbSet(&b, 3, (UINT32)mb3);
    fcMbSet(&b, 6, (UINT32)mb6);
    fcMbSet(&b, 7, (UINT32)mb7);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    for (int k = 0; k < 8; k++) printf("Out %d: 0x%04x\n", k, fcMbGet(&b, k));
    return st == FC_MBOX_OK ? 0 : -1;
}

int fcCopySlots(UINT16* dst, const UINT16* src, UINT32 mask, int n) {
    // The limit of 32 keeps the shift within the mask's width. Slots whose bit is clear keep their
    // old value in dst: mask 0x5 copies slots 0 and 2.
    for (int i = 0; i < n && i < 32; i++)
        if (mask & (1u << i)) dst[i] = src[i];
    return 0;
}
