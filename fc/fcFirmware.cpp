// Firmware of the ISP controllers: the RAM load (in 64-word pieces on the
// ISP2200A), checksum, start, version, the initialisation control block,
// firmware options and state, LIP and the ISP2300 data rate.
#include <string.h>

#include "core/amem.h"
#include "core/amemExt.h"
#include "core/csSrvc.h"
#include "fc/fcIsp.h"

// Each routine fills a MailboxCmd, sends it through simple() and turns the status into 0 or -1.
// The two masks given to fcMbInit name the registers written and those read back, and its last
// argument is the command code. Bringing up a chip needs the order load, checksum, start,
// initialise, because the later commands are answered by the firmware that the earlier ones put in
// place. fcInitFirmware also records the names and frame size it used in FcCtrl, where other code
// such as the port scans reads them.
int fcAllowFairness = 0;
// Read only while the control block is built, so a change takes effect at the next fcInitFirmware;
// the ISP2100 ignores it.
int fcTapeEnable = 1;
// Counts the initialisations that used a name of kind 2, over all ports; it is a running total,
// not a flag.
int fc_wwn_portset = 0;

namespace {

UINT32 simple(FcCtrl* c, MailboxCmd* b) { return fcSendMailboxCommand(c, b, 0); }

}  // namespace

int fcLoadFirmware(FcCtrl* c) {
    UINT16 addr;
    UINT32 len;
    const UINT16* img = fcFwImage(c->chipType, &addr, &len);
    UINT32 src = (UINT32)(uintptr_t)img;
    UINT32 risc = addr, left = len, st = FC_MBOX_OK;
    // The 39953 words for an ISP2200A go out as 624 pieces of 64 and a last one of 17. Other chips
    // get the image in one command, whose length must fit a 16-bit register.
    UINT32 piece = c->chipType == FC_ISP2200A ? 64 : len;
    while (left > 0) {
        UINT32 n = left < piece ? left : piece;
        MailboxCmd b;
        fcMbInit(&b, 0x1F, 0x01, 0x01);
        fcMbSet(&b, 1, risc);
        fcMbSet(&b, 2, src >> 16);
        fcMbSet(&b, 3, src & 0xFFFF);
        fcMbSet(&b, 4, n);
        st = simple(c, &b);
        if (st != FC_MBOX_OK) break;
        // The chip's address counts words and the source address counts bytes, so a piece of 64
        // moves them by 64 and 128.
        risc += n;
        src += 2 * n;
        left -= n;
    }
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcLoadFirmware - mailbox error = 0x%X", st);
        return -1;
    }
    return 0;
}

int fcVerifyChecksum(FcCtrl* c, UINT16* sum) {
    UINT16 addr;
    UINT32 len;
    fcFwImage(c->chipType, &addr, &len);
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0x03, 0x07);
    fcMbSet(&b, 1, addr);
    UINT32 st = simple(c, &b);
    // The register is handed over even when the command failed; callers that do not want it pass
    // null.
    if (sum) *sum = fcMbGet(&b, 1);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcVerifyChecksum - mailbox error = 0x%X", st);
        return -1;
    }
    return 0;
}

int fcExecFirmware(FcCtrl* c) {
    UINT16 addr;
    UINT32 len;
    fcFwImage(c->chipType, &addr, &len);
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0x01, 0x02);
    fcMbSet(&b, 1, addr);
    UINT32 st = simple(c, &b);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcExecFirmware - mailbox error = 0x%X", st);
        return -1;
    }
    return 0;
}

int fcGetFirmwareVersion(FcCtrl* c, UINT16* major, UINT16* minor, UINT16* sub) {
    MailboxCmd b;
    fcMbInit(&b, 0x01, 0x0F, 0x08);
    if (simple(c, &b) != FC_MBOX_OK) {
        *major = *minor = *sub = 0;
        return -1;
    }
    *major = fcMbGet(&b, 1);
    *minor = fcMbGet(&b, 2);
    *sub = fcMbGet(&b, 3);
    return 0;
}

// Builds the 96-byte control block in DMA memory, where fields not set stay zero, and passes its
// bus address to the chip. The block must live until the command has ended.
int fcInitFirmware(FcCtrl* c) {
    UINT8* icb = static_cast<UINT8*>(ioCalloc(1, 96));
    if (icb == nullptr) {
        csLogMsg(c->producer, "fcInitFirmware - ICB ioMalloc failed");
        return -1;
    }
    c->initMarker = 0xFFFFFFFFu;
    UINT16 opt = 0x0100;
    if (c->portMode & 1) opt |= 0x0010;
    // The sense is reversed against the line above: this bit is set when the port is not an
    // initiator. Mode 1 therefore gives 0x0130 and mode 2 stays at 0x0100.
    if (!(c->portMode & 2)) opt |= 0x0020;
    if (fcAllowFairness) opt |= 0x0002;
    opt |= 0x4000;
    icb[0] = 1;
    fcPutLe16(icb + 4, c->frameSize);
    c->frameSizeInForce = c->frameSize;
    fcPutLe16(icb + 6, 32);
    fcPutLe16(icb + 8, 8);
    icb[10] = 8;
    icb[11] = 10;
    int ispId = c->ctrlIndex + 1;
    UINT32 nh = 0, nl = 0, ph = 0, pl = 0;
    int kind = fcPortNamesCalc(ispId, &nh, &nl, &ph, &pl);
    const UINT32 words[4] = {nh, nl, ph, pl};
    for (int k = 0; k < 8; k++) {
        // Names go in most significant byte first: for 0x20000001, k = 0 stores 0x20 and k = 3
        // stores 0x01. The node name lies at 24 and the port name at 12.
        icb[24 + k] = (UINT8)(words[k / 4] >> (24 - 8 * (k % 4)));
        icb[12 + k] = (UINT8)(words[2 + k / 4] >> (24 - 8 * (k % 4)));
    }
    if (kind == 2) {
        csLogMsg(c->producer, "Port WWN %08x.%08x:%08x.%08x", nh, nl, ph, pl);
        fc_wwn_portset++;
    } else if (kind == 1) {
        csLogMsg(c->producer, "Global WWN %08x.%08x:%08x.%08x", nh, nl, ph, pl);
    }
    opt |= 0x8000;
    UINT16 add = 0x8000;
    // The connection type holds whether or not tape support is on.
    if (c->chipType != FC_ISP2100) {
        if (fcTapeEnable) add |= 0x7000;
        // The manufacturing test fixes the connection type at 2, because 0x0300 | 2 << 4 is
        // 0x0320. With tape support the whole word becomes 0xF320.
        add |= amemx::mfgTest() ? 0x0320 : (UINT16)(0x0300 | (c->connType & 3) << 4);
    }
    if (c->chipType != FC_ISP2100) opt |= 0x0004;
    if (fcIs2300(c)) {
        static const UINT16 special[3] = {0x8000, 0, 0x4000};
        // A speed above 2 is treated like speed 0.
        fcPutLe16(icb + 68, c->speed <= 2 ? special[c->speed] : 0x8000);
    }
    fcPutLe16(icb + 64, add);
    memcpy(c->nodeName, icb + 24, 8);
    memcpy(c->portName, icb + 12, 8);
    // Only 0 to 125 are valid loop IDs; with another value the field stays zero and option bit
    // 0x0001 stays off.
    if (c->hardId <= 125) {
        fcPutLe16(icb + 20, c->hardId);
        opt |= 0x0001;
    }
    // Stored this late because the steps above still add option bits.
    fcPutLe16(icb + 2, opt);
    fcPutLe16(icb + 36, FC_RING_ENTRIES);
    fcPutLe16(icb + 38, FC_RING_ENTRIES);
    fcPutLe32(icb + 40, fcBusAddr(c->reqRing));
    fcPutLe32(icb + 48, fcBusAddr(c->rspRing));
    UINT32 a = fcBusAddr(icb);
    MailboxCmd b;
    fcMbInit(&b, 0xFD, 0x31, 0x60);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    UINT32 st = simple(c, &b);
    ioFree(icb);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcInitFirmware - mailbox failure = 0x%X", st);
        return -1;
    }
    return 0;
}

int fcSetFirmwareOptions(FcCtrl* c, UINT16 options) {
    MailboxCmd b;
    fcMbInit(&b, 0x0F, 0x01, 0x38);
    fcMbSet(&b, 1, options);
    UINT32 st = simple(c, &b);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "Status=0x%X for mbox command: 0x%X, 0x%X", st, 0x38, options);
        return -1;
    }
    return 0;
}

// On failure *state is left untouched, unlike the version query, which zeroes its results.
int fcGetFirmwareState(FcCtrl* c, UINT32* state) {
    MailboxCmd b;
    fcMbInit(&b, 0x01, 0x03, 0x69);
    UINT32 st = simple(c, &b);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "Status = 0x%X for mailbox command = 0x%X", st, 0x69);
        return -1;
    }
    *state = fcMbGet(&b, 1);
    return 0;
}

int fcInitiateLIP(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    MailboxCmd b;
    fcMbInit(&b, 0x01, 0x01, 0x62);
    UINT32 st = simple(c, &b);
    // Status 0x4005 also counts as a LIP that was started.
    if (st == FC_MBOX_OK || st == 0x4005) {
        csLogMsg(c->producer, "LIP Initiated");
        return 0;
    }
    csLogMsg(c->producer, "fcInitiateLIP - mailbox failure = 0x%X", st);
    return -1;
}

// Returns the rate in Gbps. Chips outside the ISP2300 family give 1 without asking, and an unknown
// register value gives -1.
int fcDataRateGet(FcCtrl* c) {
    if (!fcIs2300(c)) return 1;
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0x03, 0x5D);
    fcMbSet(&b, 1, 0);
    if (simple(c, &b) != FC_MBOX_OK) return -1;
    UINT16 r = fcMbGet(&b, 1);
    return r == 0 ? 1 : r == 1 ? 2 : -1;
}

int fcDataRateSet(FcCtrl* c, int rate) {
    if (!fcIs2300(c) || rate < 0 || rate > 2) return -1;
    // Indexed by rate: 1 and 2 become 0 and 1, the reverse of the mapping in fcDataRateGet, and
    // rate 0 has its own mode 2.
    static const UINT16 mode[3] = {2, 0, 1};
    MailboxCmd b;
    fcMbInit(&b, 0x07, 0x01, 0x5D);
    fcMbSet(&b, 1, 1);
    fcMbSet(&b, 2, mode[rate]);
    return simple(c, &b) == FC_MBOX_OK ? 0 : -1;
}
