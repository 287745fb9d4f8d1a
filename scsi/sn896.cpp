// The 53C896 / 53C1010 initiator controller: creation, register and SCRIPTS
// set-up, the general-purpose pin commands, and the interrupt handler with
// its decoders and the one completion step of every request.
#include "scsi/sn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "START_IO.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "core/amemExt.h"
#include "core/fastLst.h"
#include "pf/hwio.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scsiinit.h"
#include "scsi/tar875.h"

using namespace snreg;

// Indexed by channel, 0 to 16. scsi896CtrlCreate fills a slot as its last step, so a null entry
// means that no controller was created for that channel.
SiopCtrl* snSiopList[17];

UINT8 snRd8(SiopCtrl* c, int off) { return sysInByte(c->regs + off); }
void snWr8(SiopCtrl* c, int off, UINT8 v) { sysOutByte(c->regs + off, v); }
UINT32 snRd32(SiopCtrl* c, int off) { return sysPciInLong(c->regs + off); }
void snWr32(SiopCtrl* c, int off, UINT32 v) { sysPciOutLong(c->regs + off, v); }

// Processor memory is seen by the chip through the 0x08000000 alias.
UINT32 snBusAddr(const void* p) {
    UINT32 a = (UINT32)(uintptr_t)p;
    // Setting the alias bit twice changes nothing, but a null pointer becomes the alias base, not
    // zero. Tables that use zero for "none" must therefore store the zero themselves.
    return (a & AMEM_PROC_MEM_MASK) ? a : (a | AMEM_PCI_ALIAS);
}
// The inverse of snBusAddr: only processor memory was moved into the
// alias, and there its address is the alias's less the alias base; any
// other address is the processor's own.
UINT8* snHostAddr(UINT32 bus) {
    bool aliased = (bus & AMEM_PROC_MEM_MASK) == AMEM_PCI_ALIAS;
    return reinterpret_cast<UINT8*>((uintptr_t)(aliased ? bus - AMEM_PCI_ALIAS : bus));
}
// Stores the low byte first whatever the processor's own byte order, because the chip reads these
// tables as little-endian: 0x11223344 goes out as 44 33 22 11. The pointer needs no alignment.
void snPut32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)v, p[1] = (UINT8)(v >> 8), p[2] = (UINT8)(v >> 16), p[3] = (UINT8)(v >> 24);
}
UINT32 snGet32(const UINT8* p) { return p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16 | (UINT32)p[3] << 24; }
// Spins without giving up the processor, so it needs no task context. The volatile counter keeps
// the compiler from dropping the empty loop; a count of zero or less returns at once.
void snUsDelay(int us) {
    volatile int k = 0;
    while (k < us) k = k + 1;
}

namespace {

// The reset bit does not clear itself, so it is written back to zero after a pause. The second
// pause lets the chip come out of reset before its registers are touched.
void softReset(UINT32 regs) {
    sysOutByte(regs + ISTAT, 0x40);
    snUsDelay(30);
    sysOutByte(regs + ISTAT, 0);
    snUsDelay(30);
}

// Returns a zeroed heap message, or null. The controller keeps it and fills it again for each
// post, so no memory is needed at interrupt time. scsiPostMsg relies on the class and code set
// here; snPostBusEvent overwrites them.
CsEventMessage* newEvent(UINT32 producer) {
    auto* m = static_cast<CsEventMessage*>(calloc(1, sizeof(CsEventMessage)));
    if (!m) return nullptr;
    m->producer.set(producer);
    m->evClass.set(11);
    m->evCode.set(14);
    return m;
}

// Reports a failure during creation, when the controller has no event message of its own yet. Text
// beyond CS_EV_TEXT_MAX is cut off.
void textEvent(const char* text) {
    CsEventMessage m;
    memset(&m, 0, sizeof m);
    m.evClass.set(11);
    m.evCode.set(14);
    size_t n = strnlen(text, CS_EV_TEXT_MAX);
    memcpy(m.data, text, n);
    csPostEvent(&m);
}

}  // namespace

// The order matters: the multiplier is powered and given time to settle, the SCSI clock is halted
// while the divisors change, and only then is the multiplied clock selected and the halt lifted.
void s896ClockMultiply(UINT32 regs) {
    sysOutByte(regs + STEST1, sysInByte(regs + STEST1) | 0x08);
    snUsDelay(100);
    sysOutByte(regs + STEST3, sysInByte(regs + STEST3) | 0x20);
    sysOutByte(regs + SCNTL3, 0x37);
    sysOutByte(regs + STEST1, sysInByte(regs + STEST1) | 0x04);
    sysOutByte(regs + STEST3, sysInByte(regs + STEST3) & ~0x20);
}

SiopCtrl* scsi896CtrlCreate(UINT32 regs, UINT32* pciAddr, int chan, int hostId, int speed, int maxOffset, int wide,
                            int flags) {
    // The chip reads and writes fields inside this structure by bus address, so it comes from I/O
    // memory and must not move.
    auto* c = static_cast<SiopCtrl*>(amemcalloc(1, sizeof(SiopCtrl), AMEM_IO));
    if (!c) {
        textEvent("sn896CtrlCreate: calloc failed");
        errno = ENOMEM;
        return nullptr;
    }
    c->channel = (UINT32)chan;
    // Everything that can fail comes before the interrupt is connected: a
    // connected interrupt keeps its argument, which must then stay.
    c->eventProducer = (UINT32)chan << 16 | 0x120;
    c->textEvent = newEvent(c->eventProducer);
    c->busEvent = newEvent(c->eventProducer);
    // Either allocation may have failed; free accepts null, so one branch covers both.
    if (!c->textEvent || !c->busEvent) {
        free(c->textEvent);
        free(c->busEvent);
        amemfree(c);
        errno = ENOMEM;
        return nullptr;
    }
    // The bus is in bits 16-23, the device in 11-15 and the function in 8-10: 0x00011900 gives bus
    // 1, device 3, function 1.
    UINT32 w = *pciAddr;
    int bus = (int)(w >> 16) & 0xFF, dev = (int)(w >> 11) & 0x1F, fn = (int)(w >> 8) & 7;
    UINT16 low = (UINT16)w;
    if (qnvPciIntConnect2(bus, &low, reinterpret_cast<VOIDFUNCPTR>(sn896HandleInterrupt), (int)(uintptr_t)c) !=
        OK) {
        textEvent("sn896CtrlCreate: interrupt connect fail");
        free(c->textEvent);
        free(c->busEvent);
        amemfree(c);
        errno = EIO;
        return nullptr;
    }
    pciSetParams(bus, dev, fn, 250, 64);
    // Device and function share one byte, so device 3, function 1 is stored as 0x19. init896Regs
    // takes it apart again for pciSetParams.
    c->pciLocation[0] = 0, c->pciLocation[1] = (UINT8)bus, c->pciLocation[2] = (UINT8)(dev << 3 | fn);
    c->hostId = (UINT32)hostId;
    // Minus one means no alternate id; users of the field test for a value of at least zero first.
    c->altId = -1;
    c->requestSize = 284;
    c->maxTarget = 15, c->maxLun = 31, c->one = 1;
    c->maxOffset = (UINT8)(maxOffset <= 32 ? maxOffset : 32);
    c->speed = (UINT8)speed;
    c->width = wide == 1 ? 16 : 8;
    c->showFn = scsiNShow;
    c->flags = (UINT8)flags;
    c->regs = regs;
    c->defaultScntl3 = 0x37;
    c->initRegsFn = init896Regs;
    c->initScriptsFn = init896Scripts;
    c->startTargetQueueFn = sn896StartTargetQueue;
    c->startTargetQueueAtHeadFn = sn896StartTargetQueueAtHead;
    // A controller with a channel outside the list is still returned, but scsiNCtrlGet cannot find
    // it.
    if (chan >= 0 && chan <= 16) snSiopList[chan] = c;
    return c;
}

// Resets the chip and programs it from nothing. It must run before init896Scripts, which loads the
// program at the scriptsRam address read here.
STATUS init896Regs(SiopCtrl* c) {
    softReset(c->regs);
    // The pin is sampled after the reset and recorded, since both STEST2 below and the termination
    // polarity in sn896SetTermDisable depend on it.
    c->hvd = (snRd8(c, GPREG) & 0x04) ? 0 : 1;
    snWr8(c, STEST1, snRd8(c, STEST1) & 0x7F);
    snWr8(c, STEST2, (UINT8)((snRd8(c, STEST2) & 0x79) | (c->hvd ? 0x20 : 0)));
    snWr8(c, STEST3, snRd8(c, STEST3) | 0x80);
    snWr8(c, DMODE, snRd8(c, DMODE) & 0xCF);
    snWr8(c, SCNTL1, 0);
    s896ClockMultiply(c->regs);
    snWr8(c, CTEST4, 0);
    pciSetParams(c->pciLocation[1], c->pciLocation[2] >> 3, c->pciLocation[2] & 7, 250, 8);
    // The three-bit burst code is split over two registers: the low two bits go to DMODE bits 6-7,
    // the third to CTEST5 bit 2. The default 6 gives 0x80 and 0x04.
    int code = scsiBurstDepth ? scsiBurstDepth : 6;
    snWr8(c, DMODE, (UINT8)((snRd8(c, DMODE) & 0x3F) | (code & 3) << 6 | 0x0E));
    snWr8(c, CTEST5, (UINT8)((snRd8(c, CTEST5) & 0xFB) | (code & 4) | 0x20));
    snWr8(c, DCNTL, snRd8(c, DCNTL) | 0xA1);
    snWr8(c, SCNTL0, snRd8(c, SCNTL0) | 0xDA);
    // One bit for each id the chip answers to: host id 7 with alternate id 6 gives 0xC0 in RESPID0
    // and zero in RESPID1.
    UINT32 bits = 1u << c->hostId;
    if (c->altId >= 0 && c->altId < 16) bits |= 1u << c->altId;
    snWr8(c, RESPID0, (UINT8)bits);
    snWr8(c, RESPID1, (UINT8)(bits >> 8));
    snWr8(c, SCID, (UINT8)(c->hostId | 0x40));
    snWr8(c, SCRATCHE, (UINT8)(c->hostId | 0x40));
    snWr8(c, SCRATCHE + 1, (UINT8)((c->altId >= 0 && c->altId < 16 ? (UINT32)c->altId : c->hostId) | 0x40));
    snWr8(c, SCRATCHE + 3, 0xFF);
    snWr32(c, SCRATCHA, 0);
    snWr32(c, SCRATCHG, 0);
    snWr8(c, CTEST3, snRd8(c, CTEST3) | 0x14);
    // While this CTEST2 bit is set, SCRATCHB reads as the base address of the on-chip RAM. It is
    // cleared again afterwards so that SCRATCHB is an ordinary scratch register.
    snWr8(c, CTEST2, snRd8(c, CTEST2) | 0x08);
    c->scriptsRam = snRd32(c, SCRATCHB);
    snWr8(c, CTEST2, snRd8(c, CTEST2) & ~0x08);
    snWr8(c, STIME0, 0xFC);
    snWr8(c, STIME1, 0x10);
    // Stale causes are cleared before the enables below, or an old one would interrupt at once.
    // The ISTAT flag clears by writing it, the status registers by being read.
    UINT8 ist = snRd8(c, ISTAT);
    if (ist & 0x04) snWr8(c, ISTAT, 0x04);
    if (ist & 0x03) {
        snRd8(c, SIST0), snRd8(c, SIST1), snRd8(c, DSTAT);
    }
    snWr8(c, SIEN0, 0x8F);
    snWr8(c, SIEN1, 0x05);
    snWr8(c, DIEN, 0x35);
    return OK;
}

// The program is patched into a copy as it is loaded, so the template stays
// as built and channels may be set up in any order.
STATUS init896Scripts(SiopCtrl* c) {
    c->clearAcaMsg = 0x16;
    UINT32 ram = c->scriptsRam;
    for (int k = 0; k < 8192; k += 4) sysPciOutLong(ram + k, 0);
    c->reselTable = reinterpret_cast<UINT8*>(ram + SN_RAM_RESEL);
    // Each entry starts with the default SCNTL3 in its top byte and zero in the rest, which means
    // no synchronous offset.
    for (int n = 0; n < 32; n++) sysPciOutLong(ram + SN_RAM_RESEL + 4 * n, (UINT32)c->defaultScntl3 << 24);
    sysPciOutLong(ram + SN_RAM_RESEL_PTR, ram + SN_RAM_RESEL);
    sysPciOutLong(ram + SN_RAM_RESP_PTR, snBusAddr(c->respRing));
    sysPciOutLong(ram + SN_RAM_IOTBL_PTR, snBusAddr(c->ioTableByTag));
    sysPciOutLong(ram + SN_RAM_CMD_PTR, snBusAddr(c->cmdRing));
    UINT32 w[START_IO_WORDS];
    memcpy(w, START_IO, sizeof w);
    // These words hold offsets from the start of the program; adding the RAM base makes them
    // absolute, so offset 0x100 becomes base plus 0x100.
    for (UINT32 i : START_IO_Reloc) w[i] += ram;
    struct Patch {
        const uint32_t* list;
        UINT32 count;
        UINT32 value;
    };
    const Patch patches[] = {
        {E_pClearACABuf_Used, E_pClearACABuf_Count, snBusAddr(&c->clearAcaMsg)},
        {E_pIdBuf_Used, E_pIdBuf_Count, snBusAddr(&c->idBuf)},
        {E_pTagBuf_Used, E_pTagBuf_Count, snBusAddr(c->tagBuf)},
        {E_pTagBuf1_Used, E_pTagBuf1_Count, snBusAddr(c->tagBuf) + 1},
        {E_pCurIoTbl_Used, E_pCurIoTbl_Count, snBusAddr(&c->currentIoTable)},
        {E_pSWideBuf_Used, E_pSWideBuf_Count, snBusAddr(&c->sWideBuf)},
        {E_pBucket_Used, E_pBucket_Count, snBusAddr(c->bucket)},
        {E_pCmdNext_Used, E_pCmdNext_Count, snBusAddr(&c->cmdRead)},
        {E_pRespNext_Used, E_pRespNext_Count, snBusAddr(&c->respWrite)},
        {E_pCmdTagList_Used, E_pCmdTagList_Count, ram + SN_RAM_CMD_PTR},
        {E_pIoTblArray_Used, E_pIoTblArray_Count, ram + SN_RAM_IOTBL_PTR},
        {E_pRespTagList_Used, E_pRespTagList_Count, ram + SN_RAM_RESP_PTR},
        {E_pReselTbl_Used, E_pReselTbl_Count, ram + SN_RAM_RESEL_PTR},
    };
    // The value is added, not stored, so an offset already built into the word survives: a word
    // holding 4 ends up as the address plus 4.
    for (const Patch& p : patches)
        for (UINT32 k = 0; k < p.count; k++) w[p.list[k]] += p.value;
    // The program goes in at offset zero after the tables are written, so its length must stay
    // below the lowest SN_RAM offset or it would overwrite them.
    for (UINT32 k = 0; k < START_IO_WORDS; k++) sysPciOutLong(ram + 4 * k, w[k]);
    return OK;
}

STATUS scsi896CtrlInit(SiopCtrl* c) {
    init896Regs(c);
    init896Scripts(c);
    c->startQueue.first = c->startQueue.last = nullptr;
    c->pendingQFrozen = SN_RESCANNING;
    c->freezeReason = 0;
    c->word0 = 0;
    c->faultCount = 0;
    snWr32(c, SCRATCHA, 0);
    snWr32(c, SCRATCHG, 0);
    // Keeps the chip's interrupt line off while the tables are built; it is turned on again once
    // they are complete and the time-out task has been spawned.
    snWr8(c, DCNTL, snRd8(c, DCNTL) | 0x02);
    for (int t = 0; t < 16; t++) {
        for (int l = 0; l < 32; l++) {
            for (int alt = 0; alt < 2; alt++) {
                LunEntry* e = alt ? &c->altLunTable[t][l] : &c->lunTable[t][l];
                // All LUNs of a target share the LUN 0 entry for transfer settings, which is why
                // only LUN 0 gets scntl3 and sxfer below.
                e->targetEntry = alt ? &c->altLunTable[t][0] : &c->lunTable[t][0];
                e->lunFlags &= (UINT8)~0xF6;
                e->lunFlags2 = (UINT8)((e->lunFlags2 & ~0x20) | (alt ? 0x20 : 0));
                e->target = (UINT8)t, e->lun = (UINT8)l;
                e->inquiry[8] = e->inquiry[16] = e->inquiry[32] = 0;
                e->pending.first = e->pending.last = nullptr;
                e->issued.first = e->issued.last = nullptr;
                e->state = SN_RESCANNING;
                e->completed = 0;
                if (l == 0) e->scntl3 = 0x37, e->sxfer = 0;
            }
        }
    }
    if (amemx::mfgTest()) return OK;
    char name[16];
    snprintf(name, sizeof name, "usnTO%d", (int)c->channel);
    taskSpawn(name, 56, 0, 20000, reinterpret_cast<FUNCPTR>(snTimeoutTask), (int)(uintptr_t)c);
    snWr8(c, DCNTL, snRd8(c, DCNTL) & ~0x02);
    // Set before the reset is raised: the reset interrupt passes freezeReason on only when the
    // queue is not running or rescanning, and would otherwise report an external reset.
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = SN_R_POWER_UP;
    if (!(c->flags & 0x40)) resetScsiBus(c);
    else snRestartSiop(c, SN_R_POWER_UP);
    return OK;
}

// Only the low byte counts, so 0x102 finds channel 2, while -1 becomes 255 and yields null.
SiopCtrl* scsiNCtrlGet(int chan) { return (chan & 0xFF) <= 16 ? snSiopList[chan & 0xFF] : nullptr; }
SiopCtrl* snSiopFromChan(int chan) { return scsiNCtrlGet(chan); }

int snSetAlternateID(int chan, int altId) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c || altId < 0 || altId > 15 || (UINT32)altId == c->hostId) return -1;
    // The 0x80 flag marks a LUN that answered an inquiry, so an id in use by a device is refused.
    for (int l = 0; l < 32; l++)
        if (c->lunTable[altId][l].lunFlags & 0x80) return -1;
    UINT32 bits = 1u << c->hostId | 1u << altId;
    snWr8(c, RESPID0, (UINT8)bits);
    snWr8(c, RESPID1, (UINT8)(bits >> 8));
    c->altId = altId;
    snWr8(c, SCRATCHE, (UINT8)(c->hostId | 0x40));
    snWr8(c, SCRATCHE + 1, (UINT8)(altId | 0x40));
    return 0;
}

// Resets the chip only; queues and issued requests are left as they stand. s896Start brings the
// channel back through snRestartSiop.
int s896Stop(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    softReset(c->regs);
    return 0;
}

int s896Start(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    snRestartSiop(c, SN_R_ADMIN);
    return 0;
}

int scsiNGenio(UINT32 regs) { return sysInByte(regs + GPREG); }

int s896gpio(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    printf("GPCNTL:  %p: %02xh\n", reinterpret_cast<void*>(c->regs + GPCNTL), snRd8(c, GPCNTL));
    printf("GPREG :  %p: %02xh\n", reinterpret_cast<void*>(c->regs + GPREG), snRd8(c, GPREG));
    return 0;
}

int s896gpcntlSet(int chan, int val) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c || val < 0 || val > 255) return -1;
    snWr8(c, GPCNTL, (UINT8)val);
    return snRd8(c, GPCNTL);
}

int s896gpregSet(int chan, int val) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c || val < 0 || val > 255) return -1;
    snWr8(c, GPREG, (UINT8)val);
    return snRd8(c, GPREG);
}

// Pin 3 carries the setting and pin 4 latches it. The sense is inverted on a channel with hvd set:
// disable = 1 drives pin 3 high when hvd is 0 and low when it is 1. It sleeps, so it must be
// called from a task.
int sn896SetTermDisable(int chan, int disable) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    bool clear = (c->hvd == 0) == (disable == 0);
    UINT8 bit3 = clear ? 0 : 0x08;
    // Clearing these two control bits makes the pins outputs; the last write sets them again and
    // so returns the pins to inputs.
    snWr8(c, GPCNTL, snRd8(c, GPCNTL) & 0xE7);
    snWr8(c, GPREG, (UINT8)((snRd8(c, GPREG) & ~0x18) | bit3 | 0x10));
    taskDelay(2);
    snWr8(c, GPREG, snRd8(c, GPREG) & ~0x10);
    taskDelay(2);
    snWr8(c, GPCNTL, snRd8(c, GPCNTL) | 0x18);
    return snRd8(c, GPREG);
}

int scsiShowChip(int chan) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) {
        errno = ENODEV;
        return -1;
    }
    return siopRegDump(c->regs);
}
