// Controller information of the ISP driver: the GPIO LEDs, the identify
// blink request, the link error counters, the firmware state texts and the
// SNMP agent's rows.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/bnx.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "fc/fcIsp.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "snmp/fcCtlrRow.h"

namespace {

// Reports on the controllers in fcSupCtrls, as console tables and as records filled in for a
// caller, and drives their LEDs. Names and chip revisions come from the controller record, while
// firmware state, link counters and the loop map are fetched by mailbox commands, so those queries
// belong at task level. fcShow prints one row per controller and can go on to fcLoopReport, which
// builds on fcGetAlMap, fcGetLinkStatus and fcDisplayLinkStats. Some methods take an ISP id
// counted from 1 and others a table index counted from 0. ledSem guards the identify request and
// the GPIO image.
const char* const stateTexts[8] = {"Config Wait", "AL_PA Wait ", "Login Wait ", "  Ready    ",
                                   " Sync Lost ", "  Error    ", " Not Used  ", "Non-partic "};

}  // namespace

// The argument is unsigned, so a negative code turns into a large number and also ends in the
// unknown text. Each text is 11 characters wide to keep the fcShow columns straight. State 3, the
// ready text, is the value fcCtrlGet and fcLoopStatus test for.
const char* fcFwStateText(UINT32 state) { return state < 8 ? stateTexts[state] : "  Unknown  "; }

// Mode 0 sets the LED's bit, 1 clears it and 2 flips it; another mode writes the register again
// unchanged. LED 2 normally has bit 4, but on the 2300 family it uses bit 2, the same one as LED
// 1. The result is 0 even when the arguments are refused.
int fcLedBezel(FcCtrl* c, int led, int mode) {
    if (c == nullptr || led < 0 || led > 2) return 0;
    UINT16 bit = (UINT16)(1u << led);
    if (led == 2 && fcIs2300(c)) bit = 2;
    // gpioData is the driver's own image of the register, changed by read-modify-write. Without
    // the semaphore two tasks could each lose the other's bit.
    if (c->ledSem) semTake(c->ledSem, WAIT_FOREVER);
    if (mode == 0) c->gpioData |= bit;
    else if (mode == 1) c->gpioData &= (UINT16)~bit;
    else if (mode == 2) c->gpioData ^= bit;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    if (c->ledSem) semGive(c->ledSem);
    return 0;
}

// Packs a mode and a count into one value: 0x40000005 stores mode 1 with count 5, plain 5 stores
// mode 2 with count 5, and 0x80000005 stores mode 3 with count 5. It does nothing at interrupt
// level, because taking the semaphore may block.
int fcIdentify(FcCtrl* c, int value) {
    if (c == nullptr || intContext()) return 0;
    semTake(c->ledSem, WAIT_FOREVER);
    // The sign is tested before bit 30, so a negative value is mode 3 whatever its bit 30 holds;
    // -1 gives the count 0x7FFFFFFF.
    if (value < 0) {
        c->idMode = 3;
        c->idCount = (UINT32)value & 0x7FFFFFFFu;
    } else if (value & 0x40000000) {
        c->idMode = 1;
        c->idCount = (UINT32)value & ~0x40000000u;
    } else {
        c->idMode = 2;
        c->idCount = (UINT32)value;
    }
    semGive(c->ledSem);
    return 0;
}

// Returns 0 only when the controller is absent. Value 0 goes through ledState and ledCount and
// leaves idMode and idCount alone; other values are handed to fcIdentify.
int fcIdChannel(int ispId, int value) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return 0;
    if (value == 0) {
        if (intContext()) return 1;  // nothing is done at interrupt level
        semTake(c->ledSem, WAIT_FOREVER);
        c->ledState = 1;
        c->ledCount = 1;
        semGive(c->ledSem);
    } else {
        fcIdentify(c, value);
    }
    return 1;
}

// Returns -1 with errno set for a bad id, -2 for an absent controller or a loop ID from 126 to
// 254, and -3 when memory or the mailbox command fails. The six counters are written only on
// success, so the caller must test the result first.
int fcGetLnkStatus(int ispId, UINT32* counters) {
    if (ispId < 1 || ispId > FC_MAX_CTRLS) {
        errnoSet(EINVAL);
        return -1;
    }
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || (c->loopId >= 126 && c->loopId <= 254)) return -2;
    // The chip writes six 4-byte counters by bus address, so they land in this I/O block and are
    // converted from little-endian before they reach the caller's array.
    UINT8* blk = static_cast<UINT8*>(ioCalloc(1, 24));
    if (blk == nullptr) return -3;
    UINT32 a = fcBusAddr(blk);
    MailboxCmd b;
    // Out mask 0xCF sends mailboxes 0 to 3, 6 and 7; in mask 0x01 brings back only mailbox 0.
    fcMbInit(&b, 0xCF, 0x01, 0x6B);
    fcMbSet(&b, 1, (UINT32)c->loopId << 8);
    // The 32-bit bus address travels in two halves: 0x81234560 goes out as 0x8123 and 0x4560.
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    int rc = -3;
    if (fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK) {
        for (int k = 0; k < 6; k++) counters[k] = fcLe32(blk + 4 * k);
        rc = 0;
    }
    ioFree(blk);
    return rc;
}

PF_BEGIN_DECLS

void fcLedStatus(FcCtrl* c, int mode) {
    // Each controller has a pair of entries and this takes the second: controller 0 uses entry 1,
    // controller 1 entry 3. Here mode 1 turns the LED on, unlike fcLedBezel, where 1 clears the
    // bit.
    UINT32 bit = fcLedBits[2 * c->ctrlIndex + 1];
    if (mode == 2) led_toggle(bit);
    else if (mode == 1) led_on(bit);
    else led_off(bit);
}

// Calls nest: each one needs its own fcLedActivityOff. The lock keeps the count and ledState in
// step against interrupt code.
void fcLedActivityOn(FcCtrl* c) {
    UINT32 key = fastIntLock();
    c->activity++;
    c->ledState = 2;
    fastIntUnlock(key);
}

// Writes ledState only when the count goes from 0 to 1, but flips the LED at each call, which
// fcLedActivityOn does not do.
void fcLedActivityOnFast(FcCtrl* c) {
    if (++c->activity == 1) c->ledState = 2;
    fcLedStatus(c, 2);
}

void fcLedActivityOff(FcCtrl* c) {
    UINT32 key = fastIntLock();
    // A count of 0 or 1 ends at 0, so a surplus call cannot wrap the unsigned counter. The last
    // one out leaves the LED lit and ledState at 0.
    if (c->activity < 2) {
        c->activity = 0;
        fcLedStatus(c, 1);
        c->ledState = 0;
    } else {
        c->activity--;
    }
    fastIntUnlock(key);
}

// Leaves the raw little-endian block in buf, which must be memory the chip can reach and hold at
// least the 24 bytes fcDisplayLinkStats reads. Mailbox 1 carries both numbers: loop ID 5 with
// option 1 gives 0x0501, so option has to fit in 8 bits.
int fcGetLinkStatus(FcCtrl* c, int loopId, int option, void* buf) {
    if (!fcLoopIdOk(loopId)) return -1;
    UINT32 a = fcBusAddr(buf);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x01, 0x6B);
    fcMbSet(&b, 1, (UINT32)loopId << 8 | (UINT32)option);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    return fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : -1;
}

// The block starts with a count byte followed by that many AL_PAs, which is how fcLoopReport reads
// it from a 128-byte buffer.
int fcGetAlMap(FcCtrl* c, void* buf) {
    UINT32 a = fcBusAddr(buf);
    MailboxCmd b;
    fcMbInit(&b, 0xCD, 0x01, 0x63);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    return fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : -1;
}

// Asks the firmware for its state and stores it in the record. In state 3 the port's identity must
// be obtained as well, or the result is null; in other states the record comes back without that
// step.
FcCtrl* fcCtrlGet(int index) {
    if (index < 0 || index > 1) return nullptr;
    FcCtrl* c = fcSupCtrls[index];
    if (c == nullptr) return nullptr;
    UINT32 st;
    if (fcGetFirmwareState(c, &st) != 0) return nullptr;
    c->fwState = st;
    if (st == 3 && fcGetID(c) != 0) return nullptr;
    return c;
}

// Testing the id before the lookup keeps a bad id (-1, errno set) apart from an absent controller
// (-2). A firmware that does not answer gives -3.
int fcGetFwState(int ispId) {
    if (ispId != 1 && ispId != 2) {
        errnoSet(EINVAL);
        return -1;
    }
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -2;
    UINT32 st;
    return fcGetFirmwareState(c, &st) == 0 ? (int)st : -3;
}

int fcRsrcCntShow(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    MailboxCmd b;
    // In mask 0x07 returns mailboxes 0 to 2; the two counts are read from 1 and 2.
    fcMbInit(&b, 0x03, 0x07, 0x42);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    if (st != FC_MBOX_OK) {
        printf("Resource Counts: Returns %04xh\n", st);
        return -1;
    }
    printf("Resource Counts: command = %d, immed. notify = %d\n", fcMbGet(&b, 1), fcMbGet(&b, 2));
    return 0;
}

// Returns 0 when each installed controller is in state 3 and -1 as soon as one is not, since the
// results are ORed. With none installed the result is 0. The printed number counts from 0, unlike
// the Id column of fcShow.
int fcLoopStatus(void) {
    int all = 0;
    for (int k = 0; k < FC_MAX_CTRLS; k++) {
        FcCtrl* c = fcSupCtrls[k];
        if (c == nullptr) continue;
        UINT32 st;
        int r = fcGetFirmwareState(c, &st) == 0 && st == 3 ? 0 : -1;
        printf("FibreChannel #%1d returns %d\n", k, r);
        all |= r;
    }
    return all;
}

static const char* const kLine = "---------------------------------------------------------------------------------------------\n";

// An ispId of 0 or below selects all controllers. Verbosity 1 adds the node information and 2 the
// loop report as well.
int fcShow(int verbosity, int ispId) {
    if (fcCtrlCount == 0) return printf("No Fibre Channel Controllers are installed\n");
    if (ispId > FC_MAX_CTRLS) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcShow [verbosity] [ispId]\n");
    }
    printf("\n%s", kLine);
    printf("                            Fibre Channel Controllers\n");
    printf("%s", kLine);
    printf(" Ctlr : PCI Addr : ISP   :  Firmware   :  Firmware  : Loop :  Fabric  : Port : Ext. : Link   \n");
    printf("  Id  : Bs Dv Fn : Type  :   State     :  Version   :  ID  : Attached : Mode : FIFO : Speed  \n");
    printf("%s", kLine);
    for (int k = 0; k < FC_MAX_CTRLS; k++) {
        FcCtrl* c = fcSupCtrls[k];
        if (c == nullptr || (ispId > 0 && ispId != k + 1)) continue;
        UINT32 st = 0;
        const char* state = fcGetFirmwareState(c, &st) == 0 ? fcFwStateText(st) : "No Response";
        // The result is not tested: a port that cannot be asked still gets its row, from what the
        // record holds.
        fcGetID(c);
        printf("  %2d  : %02d %02d %02d : %-5X : %s : %3d.%02d.%-3d ", k + 1, c->pciBus, c->pciDev, c->pciFunc,
               c->chipType, state, c->fwMajor, c->fwMinor, c->fwSub);
        // Bit 1 of the topology means point-to-point and bit 0 fabric, so 3 prints PtoP here and
        // Yes below. 0xFF00 is the value a bring-up leaves when no topology is known yet.
        if (c->topology == 0xFF00) printf(": None ");
        else if (c->topology & 2) printf(": PtoP ");
        else if (c->loopId < 126) printf(": %3d  ", c->loopId);
        else printf(": None ");
        static const char* const modes[4] = {"????", "Targ", "Init", "InTg"};
        const char* fifo = "????";
        switch (c->fifoKB) {
            case 0: fifo = "None"; break;
            case 8: fifo = " 8K "; break;
            case 16: fifo = "16K "; break;
            case 32: fifo = "32K "; break;
            case 64: fifo = "64K "; break;
            default: break;
        }
        int rate = fcDataRateGet(c);
        printf(":   %s    : %s : %s : %d Gbps \n", (c->topology != 0xFF00 && (c->topology & 1)) ? "Yes" : " No",
               modes[c->portMode & 3], fifo, rate < 0 ? 0 : rate);
    }
    int r = printf("%s\n", kLine);
    // fcLoopReport refuses a negative id, so it is turned into 0, which means all.
    if (verbosity >= 1) r = fcNodeInfoShow(ispId < 0 ? 0 : ispId);
    if (verbosity >= 2) r = fcLoopReport(ispId < 0 ? 0 : ispId);
    return r;
}

int fcShowNames(void) {
    static const char* const line = "-----------------------------------------------------------------\n";
    printf("\n%s", line);
    printf(" Ctlr : PCI Addr : ISP   :        Node       :        Port \n");
    printf("  Id  : Bs Dv Fn : Type  :        Name       :        Name \n");
    printf("%s", line);
    for (int k = 0; k < FC_MAX_CTRLS; k++) {
        FcCtrl* c = fcSupCtrls[k];
        if (c == nullptr) continue;
        const UINT8* n = c->nodeName;
        const UINT8* p = c->portName;
        printf("  %2d  : %02d %02d %02d : %-5X : %08x.%08x : %08x.%08x\n", k + 1, c->pciBus, c->pciDev, c->pciFunc,
               c->chipType, bfGetBe32(n), bfGetBe32(n + 4), bfGetBe32(p), bfGetBe32(p + 4));
    }
    return printf("%s", line);
}

int fcChipInfoShow(void) {
    static const char* const line = "-------------------------------------------------------------------------\n";
    printf("\n%s", line);
    printf("                     Fibre Channel Chip Information \n");
    printf("%s", line);
    printf(" Ctlr : ISP   : Product : Chip : Risc :  FB  :  FPM :  ROM :  BPM :  Seq \n");
    printf("  Id  : Type  :   ID    : Rev  : Rev  :  Rev :  Rev :  Rev :  Rev :  Rev \n");
    printf("%s", line);
    for (int k = 0; k < FC_MAX_CTRLS; k++) {
        FcCtrl* c = fcSupCtrls[k];
        if (c == nullptr) continue;
        // The six characters have no terminating zero and are printed one by one.
        const char* p = c->productId;
        printf("  %2d  : %-5X : %c%c%c%c%c%c  : %4X : %4X : %4X : %4x : %4X : %4X : %4X \n", k + 1, c->chipType, p[0],
               p[1], p[2], p[3], p[4], p[5], c->chipRev, c->riscRev, c->fbRev, c->fpmRev, c->romRev, c->bpmRev,
               c->seqRev);
    }
    return printf("%s", line);
}

// Reads 24 bytes, in the order in which fcGetLnkStatus fills its array.
int fcDisplayLinkStats(const UINT8* b) {
    printf("    Link Failures        -- %d\n", fcLe32(b));
    printf("    Loss of Sync         -- %d\n", fcLe32(b + 4));
    printf("    Loss of Signal       -- %d\n", fcLe32(b + 8));
    printf("    Prim. Seq. Prot. Err -- %d\n", fcLe32(b + 12));
    printf("    Invalid Transmission -- %d\n", fcLe32(b + 16));
    return printf("    Invalid CRC          -- %d\n", fcLe32(b + 20));
}

int fcLoopReport(int ispId) {
    if (ispId < 0 || ispId > FC_MAX_CTRLS) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcLoopReport [ispId]\n");
    }
    // One buffer serves both the position map, a count byte and up to 127 entries, and the counter
    // blocks.
    UINT8* buf = static_cast<UINT8*>(ioCalloc(1, 128));
    if (buf == nullptr) return -1;
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        FcCtrl* c = fcCtrlOf(p);
        if (c == nullptr || (ispId && ispId != p)) continue;
        printf("---------------------------------------------------------\n");
        printf("             Fibre Channel Controller %d\n", p);
        printf("---------------------------------------------------------\n");
        // A point-to-point port has no loop map, so only the counters for its own loop ID are
        // shown.
        if (c->topology != 0xFF00 && (c->topology & 2)) {
            printf("  Port ID: 0x%x\n", c->portId);
            if (fcGetLinkStatus(c, c->loopId, 0, buf) == 0) {
                printf("\n  Link Stats for FC%d\n", p);
                fcDisplayLinkStats(buf);
            }
            continue;
        }
        if (c->topology != 0xFF00 && c->loopId <= 125) printf("  Loop ID: %d, AL_PA: 0x%02x\n", c->loopId, c->alpa);
        else printf("  Loop ID: None, AL_PA: None\n");
        if (fcGetAlMap(c, buf) != 0) continue;
        printf("\n  FCAL Position Map (Relative to Loop Master)\n\n");
        printf("    Pos   AL_PA\n   -----+-------\n");
        // The cap of 127 keeps the last read at buf[127], the end of the buffer, whatever count
        // the chip returned.
        for (int k = 0; k < buf[0] && k < 127; k++)
            printf(k == 0 ? "    %03d : 0x%02x (loop master)\n" : "    %03d : 0x%02x\n", k, buf[1 + k]);
        // The map lists AL_PAs, not loop IDs, so all 126 IDs are tried and those that fail are
        // passed over. The counters overwrite the map, which must be printed before this loop.
        for (int id = 0; id <= 125; id++)
            if (fcGetLinkStatus(c, id, 0, buf) == 0) {
                printf("\n  Link Stats for Loop ID %d on FC%d\n", id, p);
                fcDisplayLinkStats(buf);
            }
    }
    ioFree(buf);
    return printf("\n");
}

PF_END_DECLS

// ---- the SNMP agent's rows

int fcCtrlInfoGet(FcCtrlInfo* records, int max) {
    // A record's position is its controller's index, so an absent controller leaves its record
    // untouched. The return value is the number of installed controllers, not limited by max.
    for (int k = 0; k < FC_MAX_CTRLS && k < max; k++) {
        FcCtrl* c = fcSupCtrls[k];
        if (c == nullptr) continue;
        FcCtrlInfo& r = records[k];
        memset(&r, 0, sizeof r);
        pciDeviceInfoGet(&r.pci, c->pciBus, c->pciDev, c->pciFunc);
        r.port = (UINT32)k;
        r.nodeHi = bfGetBe32(c->nodeName);
        r.nodeLo = bfGetBe32(c->nodeName + 4);
        r.frameSize = c->frameSizeInForce;
        r.loopId = c->loopId;
        r.hundred = 100;
        r.gbicMedia = c->gbicMedia;
        UINT32 st;
        // A stopped port is not asked: it gets state 0x88 and version 0. A running one that fails
        // to answer gets 0x58.
        if (!c->running) {
            r.fwState = 0x88;
        } else {
            r.fwVersion = (UINT16)(c->fwMajor << 8 | (c->fwMinor & 0xFF));
            r.fwState = fcGetFirmwareState(c, &st) == 0 ? st : 0x58;
        }
    }
    return (int)fcCtrlCount;
}

// Leaves the row untouched and returns -1 when the controller is absent. Otherwise it returns 0
// even if single queries fail; those fields then hold negative values.
int fcCtlrFind(FcCtlrRow* row, int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    memset(row, 0, sizeof *row);
    UINT32 st;
    row->fwState = fcGetFirmwareState(c, &st) == 0 ? (INT32)st : -1;
    row->maxSpeed = fcIs2300(c) ? 200 : 100;
    snprintf(row->portName, sizeof row->portName, "%08X:%08X", bfGetBe32(c->portName), bfGetBe32(c->portName + 4));
    memcpy(row->portWwn, c->portName, 8);
    row->fwVersion = (UINT32)(c->fwMajor << 8 | (c->fwMinor & 0xFF));
    snprintf(row->fwRev, sizeof row->fwRev, "%d.%02d.%02d", c->fwMajor, c->fwMinor, c->fwSub);
    row->loopId = c->loopId;
    row->hardId = c->hardId;
    row->frameSize = (INT32)c->frameSizeInForce;
    static const INT32 topologies[4] = {0, 3, 1, 4};
    // Translates the driver's code into the row's: 1 becomes 3, 2 becomes 1 and 3 becomes 4.
    // Anything higher, such as 0xFF00, becomes 255.
    row->topology = c->topology < 4 ? topologies[c->topology] : 255;
    row->transceiver = (INT32)c->gbicMedia;
    snprintf(row->serial, sizeof row->serial, "data unavailable");
    row->alpa = c->alpa;
    row->portMode = (INT32)c->portMode;
    row->connType = fcConnTypeGet(ispId);
    // The chip constants are hexadecimal, so 0x2300 would show as 8960 if stored directly. The
    // 2200A, which has no plain decimal form, is given as 2201.
    switch (c->chipType) {
        case FC_ISP2100: row->chipType = 2100; break;
        case FC_ISP2200: row->chipType = 2200; break;
        case FC_ISP2200A: row->chipType = 2201; break;
        case FC_ISP2300: row->chipType = 2300; break;
        case FC_ISP2310: row->chipType = 2310; break;
        default: row->chipType = 0; break;
    }
    row->portId = c->portId & 0xFFFFFF;
    int rate = fcDataRateGet(c);
    row->currentSpeed = rate < 0 ? -2 : rate;
    row->speedSetting = (INT32)c->speed;
    // With a 32 KB FIFO this gives 32 * 2048 + 4416 = 69952.
    row->frameBufferSize = (INT32)(c->fifoKB * 2048 + 4416);
    UINT32 counters[6];
    int rc = fcGetLnkStatus(ispId, counters);
    // When the read failed, its negative code fills all six counters.
    for (int k = 0; k < 6; k++) row->counters[k] = rc == 0 ? (INT32)counters[k] : rc;
    snprintf(row->nodeName, sizeof row->nodeName, "%08x:%08x", bfGetBe32(c->nodeName), bfGetBe32(c->nodeName + 4));
    return 0;
}
