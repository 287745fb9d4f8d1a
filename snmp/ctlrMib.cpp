// The controller list (PCI functions of the router's controllers, in the
// order SNMP managers see them), the general PCI controller table and one
// table per controller kind, the physical device table (one row per router
// LUN) and the panel LEDs. Rows are built afresh for every request.
#include "snmp/ctlrMib.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "board/bnx.h"
#include "board/firmwareMode.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/vcm.h"
#include "scsi/scCmd.h"
#include "scsi/scsiinit.h"
#include "scsi/scsintScan.h"
#include "scsi/scsintUtil.h"
#include "scsi/sn.h"
#include "scsi/tar875.h"
#include "snmp/enterpriseMib.h"


extern "C" {

// Answers SNMP requests for PCI controllers, attached devices and panel LEDs from a controller
// list built out of the PCI scan. snmpCtlrInit refreshes the Fibre Channel records, classifies and
// sorts the PCI functions, and stores them in snmpCtlrList; a row's index is its place in that
// list, counted from 1. A request goes from a group handler to a Table, whose row function fills a
// scratch row and whose value function turns one column into a reply. A Set passes a test handler
// before the set handler, and some set code relies on the limits checked there. The scratch rows
// and lists are shared statics without a lock here.
FcCtrlInfo fcList[2];
// The number of controllers found, not a bound for walking fcList: with just the second port
// present the count is 1 while its record sits at index 1.
int fcNCtlrs = 0;
// Indexed by the channel number from 1, after the firmware-mode translation; snmpCtlrInit sets an
// entry once the channel's row could be read.
UINT8 scsiChanInstalled[11];
// Refilled from the board by ledValue for every LED column it answers, so nothing here is kept
// from one read to the next.
PanelLEDs LEDs;

}  // extern "C"

namespace {

using namespace entmib;

// In firmware mode 1 the board's channels 1 and 3 are presented as 1 and 2, and other channels do
// not exist (-1). In other modes the number passes through. scsiChannelToPci holds the inverse
// step.
int edition1Channel(int chan) {
    if (getFirmwareMode() != 1) return chan;
    return chan == 1 ? 1 : chan == 3 ? 2 : -1;
}

// Gives the index in fcList, so callers add 1 to get the port number. It sees what the last
// snmpFCInit stored, which is why snmpCtlrInit refreshes the records before it classifies
// anything.
int fcIndexAt(int bus, int dev, int func) {
    // A record is filled at its controller's index; an absent controller's
    // record stays empty.
    for (int i = 0; i < 2; i++)
        if (fcList[i].hundred == 100 && fcList[i].pci.bus == bus && fcList[i].pci.device == dev &&
            fcList[i].pci.function == func)
            return i;
    return -1;
}

// An SSA adapter's row is found by its PMC slot: PCI devices 6 to 8 of the
// first two buses are slots 1 to 3; an adapter elsewhere has none (-1).
int pmcSlotAt(int bus, int dev) { return bus <= 1 && dev >= 6 && dev <= 8 ? dev - 5 : -1; }

// Returns the board's own channel number, 1 to 4, before any firmware-mode translation; callers
// pass it through edition1Channel. Device and function are compared as one byte, device << 3 |
// function: device 6, function 1 is 0x31.
int scsiChannelAt(int bus, int dev, int func) {
    for (int chan = 1; chan <= 4; chan++) {
        // The two kinds keep the PCI address in their own forms.
        if (auto* t = static_cast<TarCtrl*>(sysScsiTargCtrlGet(chan))) {
            // Here the address is one word, with the bus in bits 16 to 23 and the device/function
            // byte in bits 8 to 15: bus 1, device 10, function 0 reads as 0x015000 in those bits.
            if ((int)(t->pciLocation >> 16 & 0xFF) == bus && (t->pciLocation >> 8 & 0xFF) == (UINT32)(dev << 3 | func))
                return chan;
            // A channel with a target-mode controller is not looked up as an initiator as well, so
            // a mismatch moves straight on to the next channel.
            continue;
        }
        auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan));
        if (c && c->pciLocation[1] == bus && c->pciLocation[2] == (UINT8)(dev << 3 | func)) return chan;
    }
    return -1;
}

// Positions count from 1, and 0 or one past the end gives null. The list is built on first use;
// while it is empty, each call scans again. The pointer goes into the shared list, so a later
// snmpCtlrInit changes what it shows.
const SnmpCtlr* ctlrAt(uint32_t position) {
    if (snmpNCtlrs == 0) snmpCtlrInit();
    return position >= 1 && position <= (uint32_t)snmpNCtlrs ? &snmpCtlrList[position - 1] : nullptr;
}

// Guards the Sets. Kind 2 fails for every channel, kind 3 needs 1 or 2, kind 4 needs 1 to 4, and
// kind 5 passes whatever its channel.
bool channelValid(const SnmpCtlr& c) { return enumerationIndexRangeCheck((int)c.kind, c.channel) == 0; }

// ---- pcCtlrTable (.4.1.1.c.<position>)

struct PcRow {
    // A copy, so the row keeps its values if the list is rebuilt while the row is in use.
    SnmpCtlr ctlr;
    UINT32 position;
    PCI_DEV_INFO info;
};

// A Fibre Channel function without a matching record, or an SSA adapter outside the PMC slots,
// stays in the list with channel -1 but gets no row. Its position is then a gap in the table; the
// rows after it are not renumbered.
int pcFill(uint32_t position, PcRow* row) {
    const SnmpCtlr* c = ctlrAt(position);
    if (!c || c->kind < 2 || c->kind > 5) return -1;
    if ((c->kind == 2 || c->kind == 3) && c->channel == -1) return -1;
    if (pciDeviceInfoGet(&row->info, c->bus, c->device, c->function) != OK) return -1;
    row->ctlr = *c;
    row->position = position;
    return 0;
}

// Rows of one kind (0: any) found by position; a GetNext skips positions
// whose hardware cannot be read, so a walk goes on past them.
template <int Kind, typename Row, int (*Fill)(uint32_t, Row*)>
int byPosition(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    Row* row = static_cast<Row*>(p);
    if (!next) {
        // An exact read needs precisely one index number; a longer or missing index names no row.
        const SnmpCtlr* c = n == 1 ? ctlrAt(idx[0]) : nullptr;
        // The kind is compared before Fill runs, so asking one kind's table for another kind's
        // position costs no hardware access.
        return c && (Kind == 0 || c->kind == (UINT32)Kind) && Fill(idx[0], row) == 0 ? 0 : -1;
    }
    // Without an index the walk starts at position 1; with index 2 it starts at 3. Further index
    // numbers are not looked at.
    uint32_t from = n ? idx[0] : 0;
    if (snmpNCtlrs == 0) snmpCtlrInit();
    for (uint32_t pos = from + 1; pos <= (uint32_t)snmpNCtlrs; pos++) {
        if (Kind != 0 && snmpCtlrList[pos - 1].kind != (UINT32)Kind) continue;
        // A failed Fill may leave the row partly written; the next Fill that succeeds overwrites
        // the fields its columns read.
        if (Fill(pos, row) != 0) continue;
        out[0] = pos;
        *outLen = 1;
        return 0;
    }
    return -1;
}

// Columns mix live PCI data from r.info with the list entry in r.ctlr, and some columns are
// constants. The channel-dependent columns fall back to 0 or an empty text for kinds they do not
// apply to.
void pcValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const PcRow& r = *static_cast<PcRow*>(p);
    const SnmpCtlr& c = r.ctlr;
    bool fc = c.kind == 3, scsi = c.kind == 4, ssa = c.kind == 2;
    char text[40];
    static const UINT8 zeros[3] = {};
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (INT32)r.position); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)c.kind); break;
        case 3: getproc_got_int32(pkt, vb, r.info.vendorId); break;
        case 4: getproc_got_int32(pkt, vb, r.info.deviceId); break;
        case 5:
            // Four hex digits with leading zeros: revision 8 is shown as "0008".
            snprintf(text, sizeof text, "%04x", r.info.revision);
            gotText(pkt, vb, text);
            break;
        case 6: getproc_got_int32(pkt, vb, r.info.subVendorId); break;
        case 7: getproc_got_int32(pkt, vb, r.info.subSystemId); break;
        case 8: getproc_got_int32(pkt, vb, r.info.cacheLine); break;
        case 9: getproc_got_int32(pkt, vb, r.info.latency); break;
        case 10:
        case 14:
        case 15: getproc_got_int32(pkt, vb, 0); break;
        case 11: getproc_got_int32(pkt, vb, c.bus); break;
        case 12: getproc_got_int32(pkt, vb, c.device); break;
        case 13: getproc_got_int32(pkt, vb, c.function); break;
        case 16: getproc_got_string(pkt, vb, 2, zeros, SNMP_OCTET_STRING); break;
        case 17:
        case 18: gotText(pkt, vb, ""); break;
        // Fibre Channel ports and SSA adapters sit in PMC slots.
        case 19: getproc_got_int32(pkt, vb, fc || ssa ? c.channel + 4 : scsi ? c.channel : 0); break;
        // The counterpart of the column above. Port 2 of a Fibre Channel controller gives 6 there
        // and 2 here; SCSI channel 3 gives 3 there and 0 here, since channels up to 4 have no
        // second number.
        case 20: getproc_got_int32(pkt, vb, fc || ssa ? c.channel : scsi && c.channel > 4 ? c.channel - 4 : 0); break;
        case 21: getproc_got_string(pkt, vb, 3, zeros, SNMP_OCTET_STRING); break;
        case 22: getproc_got_int32(pkt, vb, 2); break;
        case 23: getproc_got_uint32(pkt, vb, fc ? getFcChanMask(c.channel) : 0, SNMP_GAUGE); break;
        case 24: {
            char t[33] = "";
            // A failed lookup may have written part of the text, so it is emptied; the last byte
            // is then forced to zero because the lookup is given just 32 of the 33 bytes.
            if (fc && hostTypeStrGet(c.channel, t, 32) != 0) t[0] = 0;
            t[32] = 0;
            gotText(pkt, vb, t, 32);
            break;
        }
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

const uint32_t kPcHead[] = {1, 1};
const Table pcTable = {kPcHead, 2, 24, byPosition<0, PcRow, pcFill>, pcValue};

// The number a column reads in row (for columns whose Set has no effect).
template <typename Row>
bool reads(const Table& t, uint32_t col, Row* row, int32_t* v) {
    // The column's own value function runs on a scratch binding, with no packet behind it, so a
    // Set is compared with the same number a Get would report. The binding is static and cleared
    // first, which keeps an earlier type or error from leaking in.
    SnmpPkt* pkt = nullptr;
    static SnmpVb probe;
    memset(&probe, 0, sizeof probe);
    t.value(pkt, &probe, col, row);
    // A column that cannot be read matches no value, so the callers refuse the Set.
    if (probe.error) return false;
    *v = probe.type == SNMP_INTEGER ? probe.intVal : (int32_t)probe.uintVal;
    return true;
}

// Decides on the value alone and changes nothing; the limits it sets are what pcSet builds on.
// Columns that are not listed end in GEN_ERR, which makes them read-only.
int pcTest(const SnmpVb* vb, uint32_t col, PcRow* row) {
    int k = col == 24 ? typeCheck(vb, K_STRING) : typeCheck(vb, K_INT);
    if (k) return k;
    int32_t v = setInt(vb), cur;
    const SnmpCtlr& c = row->ctlr;
    switch (col) {
        case 8:
        case 9:
        case 22:
            // The PCI registers and split mode are not changed here: only
            // the value they hold is accepted.
            if (col == 9 && (UINT32)v > 255) return WRONG_VALUE;
            // This range check comes before the comparison below. Column 22 reads 2, so of the two
            // values in range just 2 is accepted in the end.
            if (col == 22 && v != 1 && v != 2) return WRONG_VALUE;
            return reads(pcTable, col, row, &cur) && cur == v ? 0 : WRONG_VALUE;
        case 10: return c.kind == 5 ? WRONG_VALUE : 0;
        case 14: return v < 0 || v > 2 ? WRONG_VALUE : 0;
        case 15: return v != 1 && v != 2 ? WRONG_VALUE : 0;
        case 23: return 0;
        // 32 is the most that pcSet's 33-byte buffer takes together with the terminating zero.
        case 24: return vb->dataLen > 32 ? WRONG_VALUE : 0;
        default: return GEN_ERR;
    }
}

// Columns 8, 9 and 22 succeed without doing anything, because pcTest lets through just the value
// they already hold. An SSA adapter fails at the first check, whatever the column.
int pcSet(const SnmpVb* vb, uint32_t col, const SnmpCtlr& c) {
    if (!channelValid(c)) return COMMIT_FAILED;
    int32_t v = setInt(vb);
    bool fc = c.kind == 3, scsi = c.kind == 4;
    switch (col) {
        case 8:
        case 9:
        case 22: return 0;
        case 10:
            if (fc) fcIdChannel(c.channel, v);
            else if (scsi) scsiIdChannel(c.channel, v);
            return 0;
        case 14:
            if (fc) return fcRestart(c.channel) == 0 ? 0 : COMMIT_FAILED;
            if (scsi) return snReset(c.channel) == 0 ? 0 : COMMIT_FAILED;
            return COMMIT_FAILED;
        case 15:
            if (fc) return fcRescan(c.channel) == 0 ? 0 : COMMIT_FAILED;
            if (scsi) return scsiRescan(c.channel) == 0 ? 0 : COMMIT_FAILED;
            return COMMIT_FAILED;
        case 23: {
            // The driver does not report its store: the mask read back tells.
            if (!fc || !fcCtrlOf(c.channel)) return COMMIT_FAILED;
            // The comparison uses the mask the setter returns, not the value in the request, so a
            // mask the driver adjusts still counts as stored as long as it reads back the same.
            UINT32 mask = setFcChanMask(c.channel, (UINT32)v);
            return getFcChanMask(c.channel) == mask ? 0 : COMMIT_FAILED;
        }
        case 24: {
            char name[33];
            // The length is not checked again: this needs pcTest to have refused more than 32
            // bytes. The request's bytes carry no terminator, so one is added behind them.
            memcpy(name, vb->data, vb->dataLen);
            name[vb->dataLen] = 0;
            return fc && setHost(c.channel, name) == 0 ? 0 : COMMIT_FAILED;
        }
        default: return COMMIT_FAILED;
    }
}

// ---- fcCtlrTable (.4.2.1.c.<position>)

struct FcRow {
    SnmpCtlr ctlr;
    FcCtlrRow fc;
};

// The channel must be at least 1, since a port without a record has -1 and fcCtlrFind is asked by
// port number.
int fcFill(uint32_t position, FcRow* row) {
    const SnmpCtlr* c = ctlrAt(position);
    if (!c || c->kind != 3 || c->channel < 1) return -1;
    row->ctlr = *c;
    return fcCtlrFind(&row->fc, c->channel) == 0 ? 0 : -1;
}

void fcValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const FcCtlrRow& f = static_cast<FcRow*>(p)->fc;
    // Shortens the many integer columns; it captures the packet and the binding by reference and
    // is used just within this call.
    auto i32 = [&](INT32 v) { getproc_got_int32(pkt, vb, v); };
    switch (col) {
        case 1: i32(f.fwState); break;
        case 2: getproc_got_uint32(pkt, vb, f.maxSpeed, SNMP_GAUGE); break;
        case 3: gotText(pkt, vb, f.portName, sizeof f.portName); break;
        case 4: gotText(pkt, vb, f.fwRev, sizeof f.fwRev); break;
        case 5: gotText(pkt, vb, f.hwRev, sizeof f.hwRev); break;
        case 6: i32(f.loopId); break;
        case 7: i32(f.frameSize); break;
        case 8: i32(f.topology); break;
        case 9: i32(f.transceiver); break;
        case 10: gotText(pkt, vb, f.serial, sizeof f.serial); break;
        // Tells whether a hard loop address is set: hardId 5 gives 1, while 126 or -1 gives 0.
        // Column 17 shows the number itself.
        case 11: i32(f.hardId >= 0 && f.hardId <= 125 ? 1 : 0); break;
        case 12: i32(f.alpa); break;
        case 13: i32(f.portMode); break;
        case 14: i32(f.connType); break;
        case 15: i32(f.chipType); break;
        case 16: i32(2); break;
        case 17: i32(f.hardId); break;
        case 18: i32(f.speedSetting); break;
        case 19: i32(f.currentSpeed); break;
        case 20: i32(f.frameBufferSize); break;
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
        // Columns 21 to 26 are the six counters in order, so column 23 reads counters[2].
        case 26: i32(f.counters[col - 21]); break;
        case 27: gotText(pkt, vb, f.nodeName, sizeof f.nodeName); break;
        default:
            printf("fc_get_value GENERIC ERROR\n");
            getproc_error(pkt, vb, GEN_ERR);
            break;
    }
}

const uint32_t kFcHead[] = {2, 1};
const Table fcTable = {kFcHead, 2, 27, byPosition<3, FcRow, fcFill>, fcValue};

// The row is not needed here, since no column is compared with its present value; the parameter is
// there to fit the same adapter as the other tests. Columns 6 and 18 take any integer at this
// stage and leave the verdict to the set step.
int fcTest(const SnmpVb* vb, uint32_t col, FcRow*) {
    if (int e = typeCheck(vb, K_INT)) return e;
    int32_t v = setInt(vb);
    switch (col) {
        case 6:
        case 18: return 0;
        case 7: return v == 512 || v == 1024 || v == 2048 ? 0 : WRONG_VALUE;
        case 8: return v == 0 || v == 1 || v == 3 || v == 4 || v == 255 ? 0 : WRONG_VALUE;
        case 13: return (v >= 1 && v <= 3) || (v >= 17 && v <= 19) ? 0 : WRONG_VALUE;
        case 14: return v >= 0 && v <= 3 ? 0 : WRONG_VALUE;
        case 17: return v >= -1 && v <= 256 ? 0 : WRONG_VALUE;
        default: return GEN_ERR;
    }
}

int fcSet(const SnmpVb* vb, uint32_t col, const SnmpCtlr& c) {
    if (c.kind != 3 || !channelValid(c)) return COMMIT_FAILED;
    int32_t v = setInt(vb);
    int port = c.channel, rc;
    switch (col) {
        case 6:
        // The unsigned comparison folds negative numbers and everything above 124 into 255: -1 and
        // 200 both become 255, and 5 stays 5. Both columns set the same hard address.
        case 17: rc = setFcHardId(port, (UINT32)v > 124 ? 255 : v); break;
        case 7: rc = setFcFrameSize(port, v); break;
        case 8: return 0;  // the topology follows the link
        case 13: rc = fcPortModeSet(port, v); break;
        case 14: rc = fcConnTypeSet(port, v); break;
        case 18: rc = fcFibreSpeedSet(port, v); break;
        default: return COMMIT_FAILED;
    }
    // Refreshes fcList after a driver call, even a failed one, so later address lookups see the
    // present records. It leaves snmpCtlrList alone, so the reference c stays good.
    snmpFCInit();
    // Just -1 counts as failure; other results of the driver calls are taken as success.
    return rc == -1 ? COMMIT_FAILED : 0;
}

// ---- ssaCtlrTable (.4.3.1.c.<position>)

struct SsaRow {
    SnmpCtlr ctlr;
    SsaCtlrRow ssa;
};

// pmcSlotAt gives the channel, so an adapter outside slots 1 to 3 has -1 and is turned away here.
int ssaFill(uint32_t position, SsaRow* row) {
    const SnmpCtlr* c = ctlrAt(position);
    if (!c || c->kind != 2 || c->channel < 1) return -1;
    row->ctlr = *c;
    return ssaCtlrFind(&row->ssa, c->channel) == 0 ? 0 : -1;
}

void ssaValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const SsaCtlrRow& s = static_cast<SsaRow*>(p)->ssa;
    switch (col) {
        // Both status columns reduce a flag to two codes: 4 when it is nonzero, 2 when it is zero.
        case 1: getproc_got_int32(pkt, vb, s.status1 ? 4 : 2); break;
        case 2: getproc_got_int32(pkt, vb, s.status2 ? 4 : 2); break;
        case 3: getproc_got_int32(pkt, vb, (INT32)s.speed); break;
        case 4: gotText(pkt, vb, s.uid, sizeof s.uid); break;
        case 5: gotText(pkt, vb, s.fwRevText, sizeof s.fwRevText); break;
        case 6: getproc_got_uint32(pkt, vb, s.maxTargets, SNMP_GAUGE); break;
        case 7: getproc_got_uint32(pkt, vb, s.maxInitiators, SNMP_GAUGE); break;
        case 8: getproc_got_int32(pkt, vb, (INT32)s.pathAlgorithm); break;
        case 9: gotText(pkt, vb, s.hwRevText, sizeof s.hwRevText); break;
        case 10: getproc_got_int32(pkt, vb, s.masterPriority); break;
        case 11: getproc_got_int32(pkt, vb, s.satAQuota); break;
        case 12: getproc_got_int32(pkt, vb, s.satBQuota); break;
        case 13: getproc_got_int32(pkt, vb, s.satIQuota); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

const uint32_t kSsaHead[] = {3, 1};
const Table ssaTable = {kSsaHead, 2, 13, byPosition<2, SsaRow, ssaFill>, ssaValue};

// The adapter's settings are fixed: only the values they hold are accepted.
int ssaTest(const SnmpVb* vb, uint32_t col, SsaRow* row) {
    if (int e = typeCheck(vb, K_INT)) return e;
    int32_t v = setInt(vb), cur;
    // The range checks run before the test for writable columns, but they name just columns 3 and
    // 8, so a column that cannot be set still gets GEN_ERR.
    if (col == 3 && v != 1 && v != 2) return WRONG_VALUE;
    if (col == 8 && (v < 0 || v > 2)) return WRONG_VALUE;
    if (col != 3 && col != 6 && col != 7 && col != 8) return GEN_ERR;
    return reads(ssaTable, col, row, &cur) && cur == v ? 0 : WRONG_VALUE;
}

// Nothing is written, because ssaTest has already made sure that the value equals the present one.
int ssaSet(const SnmpVb*, uint32_t col, const SnmpCtlr&) {
    return col == 3 || col == 6 || col == 7 || col == 8 ? 0 : COMMIT_FAILED;
}

// ---- scsiCtlrTable (.4.4.1.c.<position>)

struct ScsiRow {
    SnmpCtlr ctlr;
    // Column n is w[n - 1]. scsiCtlrFind fills the array whole, and the table shows the first 15
    // words.
    UINT32 w[16];  // the columns in order
};

int scsiFill(uint32_t position, ScsiRow* row) {
    const SnmpCtlr* c = ctlrAt(position);
    if (!c || c->kind != 4 || c->channel < 1) return -1;
    row->ctlr = *c;
    return scsiCtlrFind(row->w, c->channel) == 0 ? 0 : -1;
}

void scsiValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const ScsiRow& r = *static_cast<ScsiRow*>(p);
    // These two columns are texts and always empty; their words in w are not shown.
    if (col == 11 || col == 12) gotText(pkt, vb, "");
    else if (col >= 1 && col <= 15) getproc_got_int32(pkt, vb, (INT32)r.w[col - 1]);
    else getproc_error(pkt, vb, GEN_ERR);
}

const uint32_t kScsiHead[] = {4, 1};
const Table scsiTable = {kScsiHead, 2, 15, byPosition<4, ScsiRow, scsiFill>, scsiValue};

// Two groups of columns: 3, 4, 6, 13 and 15 reach the driver and are checked for range at most,
// while 2, 5, 8, 9 and 14 accept just the value they hold.
int scsiTest(const SnmpVb* vb, uint32_t col, ScsiRow* row) {
    if (int e = typeCheck(vb, K_INT)) return e;
    int32_t v = setInt(vb), cur;
    switch (col) {
        case 3: return v == 0 || v == 1 ? 0 : WRONG_VALUE;
        case 4: return 0;
        case 6: return v >= 0 && v <= 2 ? 0 : WRONG_VALUE;
        case 13: return v == 1 || v == 2 ? 0 : WRONG_VALUE;
        case 15: return v >= -1 && v <= 15 ? 0 : WRONG_VALUE;
        case 2:
        case 5:
        case 8:
        case 9:
        case 14:
            // Not changed here: only the value the column holds.
            if (col == 2 && (v < 0 || v > 3)) return WRONG_VALUE;
            if (col == 14 && v != 1 && v != 2) return WRONG_VALUE;
            return reads(scsiTable, col, row, &cur) && cur == v ? 0 : WRONG_VALUE;
        default: return GEN_ERR;
    }
}

int scsiSet(const SnmpVb* vb, uint32_t col, const SnmpCtlr& c) {
    if (c.kind != 4 || !channelValid(c)) return COMMIT_FAILED;
    int32_t v = setInt(vb);
    int ch = c.channel, rc;
    switch (col) {
        case 2:
        case 5:
        case 8:
        case 9:
        case 14: return 0;
        // The driver call takes a flag, not the column's value: 0 is passed as 1 and 1 as 0.
        case 3: rc = scsiHostChanSet(ch, v == 0); break;
        case 4: rc = scsiHostIdSet(ch, v); break;
        // Value 1 passes 0, while 0 and 2 both pass 1.
        case 6: rc = scsiTermSet(ch, v != 1); break;
        // The column counts 1 and 2 where the call takes a flag: 1 passes 0 and 2 passes 1.
        case 13: rc = scsiResetDisableSet(ch, v != 1); break;
        case 15: rc = scsiAltIdSet(ch, v); break;
        default: return COMMIT_FAILED;
    }
    return rc == 0 ? 0 : COMMIT_FAILED;
}

// The four tables of .4: test and set by row.
struct KindTable {
    const Table* table;
    int (*test)(const SnmpVb* vb, uint32_t col, void* row);
    int (*set)(const SnmpVb* vb, uint32_t col, const SnmpCtlr& c);
};

// Gives the typed test functions one common signature, so that they fit in KindTable. The cast
// holds only if testRow was filled by the row function of the same table, so each kKinds entry
// must name one row type throughout.
template <typename Row, int (*T)(const SnmpVb*, uint32_t, Row*)>
int testAs(const SnmpVb* vb, uint32_t col, void* row) {
    return T(vb, col, static_cast<Row*>(row));
}

const KindTable kKinds[] = {{&pcTable, testAs<PcRow, pcTest>, pcSet},
                            {&fcTable, testAs<FcRow, fcTest>, fcSet},
                            {&ssaTable, testAs<SsaRow, ssaTest>, ssaSet},
                            {&scsiTable, testAs<ScsiRow, scsiTest>, scsiSet}};

const KindTable* kindOf(const uint32_t* ids, uint32_t len) {
    return len >= 1 && ids[0] >= 1 && ids[0] <= 4 ? &kKinds[ids[0] - 1] : nullptr;
}

// Shared by the test and set handlers and overwritten by each ctlrRow call, so its content is good
// just until the next variable. It must stay large enough, and aligned, for the largest of the
// four row types.
alignas(8) UINT8 testRow[2048];

void ctlr_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        const KindTable* k = kindOf(ids, len);
        if (k) tableGet(pkt, vbs[i], ids, len, *k->table);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void ctlrNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        bool done = false;
        // The tables are tried in order until one has a successor. When the Fibre Channel table is
        // exhausted, the same name is handed to the SSA table, whose first cell then follows it.
        for (const KindTable& k : kKinds)
            if (!done) done = tableNext(pkt, vbs[i], ids, len, *k.table);
        if (!done) nextproc_no_next(pkt, vbs[i]);
    }
}

// The row a Set names (position), filled; false when it has none.
bool ctlrRow(const KindTable& k, const uint32_t* ids, uint32_t len, uint32_t* col, uint32_t* position) {
    const uint32_t* idx;
    uint32_t n, out[4], outLen;
    // Set names need exactly one index number, the same rule byPosition applies to an exact read.
    if (!tableName(*k.table, ids, len, col, &idx, &n) || n != 1) return false;
    memset(testRow, 0, sizeof testRow);
    *position = idx[0];
    // Runs the exact-match lookup, so a controller whose hardware cannot be read is refused here,
    // before its column is tested or set.
    return k.table->row(0, idx, n, testRow, out, &outLen) == 0;
}

void ctlr_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, pos, len = snmpInstance(vbs[i], node, &ids);
        const KindTable* k = kindOf(ids, len);
        // The order of evaluation matters: col and testRow hold something usable just after
        // ctlrRow has succeeded. A missing row is reported as NO_SUCH_NAME, and otherwise the
        // table's own test decides.
        int e = !k || !ctlrRow(*k, ids, len, &col, &pos) ? NO_SUCH_NAME : k->test(vbs[i], col, testRow);
        if (e) testproc_error(pkt, vbs[i], e);
        else testproc_good(pkt, vbs[i]);
    }
}

void ctlr_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, pos, len = snmpInstance(vbs[i], node, &ids);
        const KindTable* k = kindOf(ids, len);
        const SnmpCtlr* c;
        // The PCI row is looked up again for each variable.
        int e = !k || !ctlrRow(*k, ids, len, &col, &pos) || !(c = ctlrAt(pos)) ? COMMIT_FAILED
                                                                                 : k->set(vbs[i], col, *c);
        if (e) setproc_error(pkt, vbs[i], e);
        else setproc_good(pkt, vbs[i]);
    }
}

// ---- pdDevTable (.3.1.1.c.<router LUN + 1>)

struct PdRow {
    UINT32 index;
    MapDevice map;
    // Borrowed from the map's handle, not owned by the row.
    TDEV* tdev;
    INT32 speed, width, ctlrIndex;
    char uid[20];
    char serial[36];
    UINT32 ip;  // network order
    char altVendor[9], altProduct[17];
};

// A BNX device reports 3 without a look at its inquiry data; for the others it is the low five
// bits of inquiry byte 0, the SCSI peripheral device type. tdev must be set first.
int deviceTypeOf(const PdRow& r) { return r.map.type == MAP_TYPE_BNX ? 3 : r.tdev->inquiry[0] & 0x1F; }
// The device types whose block size and capacity are shown; tape, type 1, is handled apart in
// pdValue.
bool isBlock(int t) { return t == 0 || t == 4 || t == 5 || t == 7 || t == 14; }

// Returns the position from 1, the same number the controller tables use as index, so that a
// device row can point at its controller; -1 when the list has no match.
int ctlrPosition(int kind, int channel) {
    if (snmpNCtlrs == 0) snmpCtlrInit();
    for (int i = 0; i < snmpNCtlrs; i++)
        if (snmpCtlrList[i].kind == (UINT32)kind && snmpCtlrList[i].channel == channel) return i + 1;
    return -1;
}

// Takes the LUN from 0, while the table's index is one more. The row starts zeroed, so fields that
// are not reached read as 0 or empty text. Failures up to the controller lookup drop the row; a
// failure in the optional vendor pages at the end leaves it valid.
int pdFill(int lun, PdRow* r) {
    memset(r, 0, sizeof *r);
    if (lun < 0 || lun >= MAP_MAX_DEVS || mapGetDevice(lun, &r->map) < 0 || !r->map.handle) return -1;
    r->tdev = static_cast<TDEV*>(r->map.handle);
    r->index = (UINT32)lun + 1;
    snprintf(r->uid, sizeof r->uid, "%08X:%08X", r->map.uidHi, r->map.uidLo);
    // The serial number's page 80h image: the text from byte 4, at most 32
    // bytes of it.
    UINT8 page[4 + 32];
    int n = scsiGetSn(r->tdev, page, (int)sizeof page);
    if (n < 0) return -1;
    // A reply of 20 bytes leaves 16 bytes of text, and one of 4 or less gives an empty serial
    // number. With the 36-byte page at most 32 are copied, which leaves room for the terminator in
    // serial.
    n = n > 4 ? n - 4 : 0;
    memcpy(r->serial, page + 4, (size_t)n);
    r->serial[n] = 0;
    r->speed = -1;
    r->width = 16;
    switch (r->map.type) {
        case MAP_TYPE_SCSI: {
            int speed = 0, wide = 0;
            if (scsiTgtData(r->map.chan, r->map.id, r->map.lun, &speed, &wide) != 0) return -1;
            r->speed = speed;
            r->width = wide ? 16 : 8;
            // The map holds the board's channel while the list holds the translated one. In
            // firmware mode 1 a device on channel 3 must be looked up as channel 2, or it would
            // find no controller.
            int pos = ctlrPosition(4, edition1Channel(r->map.chan));
            if (pos < 0) return -1;
            r->ctlrIndex = pos;
            break;
        }
        // The speed stays -1. Unlike SCSI and SSA, a missing controller does not drop the row:
        // ctlrIndex is then -1.
        case MAP_TYPE_FCAL: r->width = 1; r->ctlrIndex = ctlrPosition(3, r->map.chan); break;
        case MAP_TYPE_SSA: {
            r->speed = 1;
            r->width = 1;
            // This lookup gives an index from 0, so it is checked against the list and its kind
            // before 1 is added to make it a position.
            int k = snmpFindSsaCtlr(r->map.chan);
            if (k < 0 || k >= snmpNCtlrs || snmpCtlrList[k].kind != 2) return -1;
            r->ctlrIndex = k + 1;
            break;
        }
        case MAP_TYPE_BNX: r->width = 1; r->ctlrIndex = -1; break;
        default: r->ctlrIndex = 0; break;
    }
    int type = deviceTypeOf(*r);
    // Disks, type 0, are left out before the device is asked. The two flags are independent, and
    // when neither holds no buffer is taken and no command is sent.
    bool router = type != 0 && fcinTestForVarnelith(r->tdev);
    bool altNames = getFirmwareMode() == 3 && type == 1;
    if (!router && !altNames) return 0;
    // The vendor pages come into a buffer of the I/O window.
    UINT8* vpage = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
    // The row is still good without the extra texts: ip stays 0 and the alternative names stay
    // empty.
    if (vpage == nullptr) return 0;
    if (router && sendInq(r->tdev, vpage, 64, 1, 0xC2) == 0) {
        char text[16] = {};
        for (int i = 0; i < 15 && vpage[20 + i] && vpage[20 + i] != ' '; i++) text[i] = (char)vpage[20 + i];
        in_addr a;
        // inet_aton gives the address in network order, as ip expects it. A text that is no
        // address leaves ip at 0.
        if (inet_aton(text, &a)) r->ip = a.s_addr;
    }
    // Clears what the first page left, so that its bytes cannot show up in the names if the second
    // reply is short.
    memset(vpage, 0, 64);
    if (altNames && sendInq(r->tdev, vpage, 32, 1, 0xDC) == 0) {
        // Eight and sixteen bytes go into fields one byte longer, whose last byte is still zero
        // from the start of the function.
        memcpy(r->altVendor, vpage + 8, 8);
        memcpy(r->altProduct, vpage + 16, 16);
    }
    // Every path after the allocation comes through here; a return added in between would have to
    // free the buffer too.
    amemfree(vpage);
    return 0;
}

int pdRow(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    PdRow* r = static_cast<PdRow*>(p);
    if (!next) return n == 1 && idx[0] >= 1 && idx[0] <= MAP_MAX_DEVS && pdFill((int)idx[0] - 1, r) == 0 ? 0 : -1;
    // Turns the index into the LUN to continue after: index 5 gives LUN 4, so the search goes on
    // from LUN 5. No index, or index 0, gives -1 and starts at the beginning. Large indexes are
    // cut to the limit before the conversion to int.
    int lun = n ? (idx[0] > MAP_MAX_DEVS ? MAP_MAX_DEVS : (int)idx[0]) - 1 : -1;
    while ((lun = mapGetNextDevice(lun, nullptr, -1)) >= 0) {
        if (pdFill(lun, r) != 0) continue;  // a walk goes on past a device it cannot read
        out[0] = (uint32_t)lun + 1;
        *outLen = 1;
        return 0;
    }
    return -1;
}

// Needs a row that pdFill has completed, since it follows tdev without a check. Identity columns
// come from the stored inquiry data, and the address and link columns from the map.
void pdValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const PdRow& r = *static_cast<PdRow*>(p);
    const TDEV& t = *r.tdev;
    int type = deviceTypeOf(r);
    bool block = isBlock(type), bnx = r.map.type == MAP_TYPE_BNX;
    auto i32 = [&](INT32 v) { getproc_got_int32(pkt, vb, v); };
    auto bytes = [&](const UINT8* b, uint32_t n) { getproc_got_string(pkt, vb, n, b, SNMP_OCTET_STRING); };
    static const int iface[] = {6, 1, 2, 3, 4, 8};
    switch (col) {
        case 1: i32((INT32)r.index); break;
        case 2: gotText(pkt, vb, r.uid); break;
        case 3: i32(type); break;
        case 4: bytes(t.inquiry + 8, 8); break;
        case 5: bytes(t.inquiry + 16, 16); break;
        // The meaning follows the device type: the block size for block devices, the blocks field
        // for tape, and 0 for the rest.
        case 6: i32(block ? (INT32)t.blockSize : type == 1 ? (INT32)t.blocks : 0); break;
        case 7: {
            // The handlers keep the last block address READ CAPACITY gave;
            // the capacity is one more (a saturated address stays as it is).
            UINT32 cap = !block || t.blocks == 0 ? 0 : t.blocks == 0xFFFFFFFFu ? t.blocks : t.blocks + 1;
            getproc_got_uint32(pkt, vb, cap, SNMP_GAUGE);
            break;
        }
        case 8:
        case 14:
        case 22:
        case 23: i32(0); break;
        // For block devices this is the removable bit of inquiry byte 1: 1 when set, 2 when not.
        // Tape counts as 1 and other types as 2.
        case 9: i32(block ? ((t.inquiry[1] & 0x80) ? 1 : 2) : type == 1 ? 1 : 2); break;
        case 10: i32(4); break;
        case 11: i32(r.speed); break;
        case 12: i32(r.width); break;
        case 13: gotText(pkt, vb, r.serial, 32); break;
        // Translates the map type into the interface code through the table above; a type past its
        // six entries gives 6, the same as type 0.
        case 15: i32(r.map.type <= 5 ? iface[r.map.type] : 6); break;
        case 16: i32(bnx ? 0 : r.map.chan); break;
        case 17: i32(r.map.type == MAP_TYPE_SSA ? 0 : r.map.id); break;
        case 18: i32(r.map.type == MAP_TYPE_SSA ? 0 : r.map.lun); break;
        case 19: i32(r.ctlrIndex); break;
        case 20:
        case 21: bytes(t.inquiry + 32, 4); break;
        case 24: i32(r.map.type == MAP_TYPE_SCSI ? 3 : 0); break;
        // The router LUN itself, one less than the row's index: row 1 is LUN 0.
        case 25: i32((INT32)r.index - 1); break;
        case 26: getproc_got_ip_address(pkt, vb, r.ip); break;
        case 27: gotText(pkt, vb, r.altVendor, 8); break;
        case 28: gotText(pkt, vb, r.altProduct, 16); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

const uint32_t kPdHead[] = {1, 1};
const Table pdTable = {kPdHead, 2, 28, pdRow, pdValue};

// The table is a template argument, so each instance is a plain function that fits a group's
// handler slot.
template <const Table* T>
void getAll(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        tableGet(pkt, vbs[i], ids, len, *T);
    }
}
template <const Table* T>
void nextAll(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (!tableNext(pkt, vbs[i], ids, len, *T)) nextproc_no_next(pkt, vbs[i]);
    }
}

// The device a pdDevTable Set names, or null.
TDEV* pdDevice(const uint32_t* ids, uint32_t len, uint32_t* col) {
    // Static, so each call overwrites it. The returned device belongs to the map and not to this
    // row, so the caller may go on using it.
    static PdRow row;
    const uint32_t* idx;
    uint32_t n, out[2], outLen;
    if (!tableName(pdTable, ids, len, col, &idx, &n) || pdRow(0, idx, n, &row, out, &outLen) != 0) return nullptr;
    return row.tdev;
}

void pdDev_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        TDEV* t = pdDevice(ids, len, &col);
        int e = !t ? NO_SUCH_NAME : typeCheck(vb, K_INT);
        // Column 14 is writable just for a device that has an identify routine, which is looked up
        // anew at the set step.
        if (!e && col == 14) e = t->ops.identify ? 0 : WRONG_VALUE;
        else if (!e && col == 22) e = setInt(vb) == 0 ? 0 : WRONG_VALUE;  // the reset has no effect
        else if (!e) e = GEN_ERR;
        if (e) testproc_error(pkt, vb, e);
        else testproc_good(pkt, vb);
    }
}

void pdDev_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        TDEV* t = pdDevice(ids, len, &col);
        int e = 0;
        if (!t) e = COMMIT_FAILED;
        else if (col == 14) {
            int v = setInt(vbs[i]);
            if (!t->ops.identify) e = COMMIT_FAILED;
            else {
                // Value 1 makes three calls, with 0, -1 and 1; value 2 makes two, with -1 and 2;
                // another value makes one. The results of the leading calls are ignored, and the
                // last one decides whether the Set succeeds.
                if (v == 1) t->ops.identify(t, 0, 0, 0, 0, 0, 0, 0);
                if (v == 1 || v == 2) t->ops.identify(t, -1, 0, 0, 0, 0, 0, 0);
                // A device that cannot identify itself says so.
                if (t->ops.identify(t, v, 0, 0, 0, 0, 0, 0) == -1) e = COMMIT_FAILED;
            }
        } else if (col != 22) {
            e = COMMIT_FAILED;
        }
        if (e) setproc_error(pkt, vbs[i], e);
        else setproc_good(pkt, vbs[i]);
    }
}

// ---- panel LEDs (.6.n.0)

void ledValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t n) {
    // The whole panel is read again for each column, so a walk over the columns may show LEDs from
    // slightly different moments.
    panelLED_lookup(&LEDs);
    // Maps the column to its place in LEDs.state. Column 19 is the combined word and has no place
    // of its own, so the columns after it move down by one: column 18 is state 17 and column 20 is
    // state 18. The caller must keep n within 1 to 21.
    static const int8_t state[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -1, 18, 19};
    if (n == 19) getproc_got_int32(pkt, vb, (INT32)LEDs.all);
    else getproc_got_string(pkt, vb, 1, &LEDs.state[state[n]], SNMP_OCTET_STRING);
}

void led_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t c = scalarCol(ids, len);
        if (c >= 1 && c <= 21) ledValue(pkt, vbs[i], c);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void ledNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // The columns a walk visits, in ascending order; a column added to ledValue must be added here
    // and to the range in led_get as well.
    static const uint8_t cols[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t c = scalarNext(ids, len, cols, sizeof cols);
        if (!c) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        // Scalars end in 0, so column 5 is answered as instance 5.0. The name is set before the
        // value is filled in.
        uint32_t inst[2] = {c, 0};
        nextproc_next_instance(pkt, vbs[i], 2, inst);
        ledValue(pkt, vbs[i], c);
    }
}

// The groups sit at .3, .4 and .6. The LED group has no test and no set handler, as its columns
// are for reading.
Group pdGroup = {{nullptr, 0, pdDev_test, getAll<&pdTable>, pdDev_set, nextAll<&pdTable>, nullptr}, {}, {3}, 1};
Group ctlrGroup = {{nullptr, 0, ctlr_test, ctlr_get, ctlr_set, ctlrNext, nullptr}, {}, {4}, 1};
Group ledGroup = {{nullptr, 0, nullptr, led_get, nullptr, ledNext, nullptr}, {}, {6}, 1};

}  // namespace

extern "C" {

// Clears the records first, so that a controller which has gone does not leave its old one behind.
// A failed query counts as no controllers.
int snmpFCInit(void) {
    memset(fcList, 0, sizeof fcList);
    fcNCtlrs = fcCtrlInfoGet(fcList, 2);
    if (fcNCtlrs < 0) fcNCtlrs = 0;
    return fcNCtlrs;
}

int snmpFCDump(void) {
    printf("snmpFCDump %d entries\n", fcNCtlrs);
    for (int i = 0; i < 2; i++)  // each port's row sits at its index
        if (fcList[i].pci.vendorId != 0)
            printf("bus %d dev %d func %d \n", fcList[i].pci.bus, fcList[i].pci.device, fcList[i].pci.function);
    return fcNCtlrs;
}

// The numbers are the kinds that the tables and kindOf's rows test for. Kind 6 stands for every
// other PCI vendor and is left out of the list by snmpCtlrInit.
int snmpGetType(int vendorId) {
    switch (vendorId) {
        case 0x1000: return 4;
        case 0x1077: return 3;
        case 0x7E3D: return 2;
        case 0x1022: return 5;
        default: return 6;
    }
}

// Rebuilds the list from a fresh PCI scan. The returned number is the count of Fibre Channel
// controllers, not the length of the list, which is in snmpNCtlrs.
int snmpCtlrInit(void) {
    memset(scsiChanInstalled, 0, 10);
    snmpFCInit();
    PCI_FULL_ENTRY pci[SNMP_MAX_CTLRS];
    int n = pciGetFullList(pci, SNMP_MAX_CTLRS);
    // Points into the local scan array, so the entries are good just within this function; what
    // lasts is copied into snmpCtlrList below.
    struct Kept {
        const PCI_FULL_ENTRY* e;
        int kind, key, channel;
    } kept[SNMP_MAX_CTLRS];
    int nk = 0;
    for (int i = 0; i < n && i < SNMP_MAX_CTLRS; i++) {
        const PCI_FULL_ENTRY& e = pci[i];
        int kind = snmpGetType(e.vendorId), key, channel;
        if (kind == 3) {
            int fi = fcIndexAt(e.bus, e.device, e.function);
            // The key fixes the order managers see: SCSI channels by number, then kind 5 at 101,
            // then SSA adapters and unmatched Fibre Channel functions at 199, then the matched
            // ports at 201 and 202. Changing a key renumbers the rows.
            key = fi >= 0 ? 201 + fi : 199;
            channel = fi >= 0 ? fi + 1 : -1;
        } else if (kind == 2) {
            key = 199, channel = pmcSlotAt(e.bus, e.device);
        } else if (kind == 4) {
            int ch = scsiChannelAt(e.bus, e.device, e.function);
            channel = ch > 0 ? edition1Channel(ch) : -1;
            UINT32 row[16];
            // A SCSI function without a usable channel, or whose row cannot be read, takes no
            // position at all, unlike the Fibre Channel functions that stay with channel -1.
            if (channel < 1 || scsiCtlrFind(row, channel) != 0) continue;
            scsiChanInstalled[channel] = 1;
            key = channel;
        } else if (kind == 5) {
            key = 101, channel = 1;
        } else {
            continue;
        }
        kept[nk++] = {&e, kind, key, channel};
    }
    // By key; equal keys keep their order.
    for (int i = 1; i < nk; i++)
        for (int j = i; j > 0 && kept[j - 1].key > kept[j].key; j--) {
            Kept t = kept[j];
            kept[j] = kept[j - 1];
            kept[j - 1] = t;
        }
    memset(snmpCtlrList, 0, sizeof snmpCtlrList);
    for (int i = 0; i < nk; i++) {
        SnmpCtlr& c = snmpCtlrList[i];
        const PCI_FULL_ENTRY& e = *kept[i].e;
        c.bus = e.bus, c.device = e.device, c.function = e.function;
        c.vendorId = e.vendorId, c.deviceId = e.deviceId, c.revision = e.classRev;
        c.kind = (UINT32)kept[i].kind;
        c.channel = kept[i].channel;
    }
    snmpNCtlrs = nk;
    return snmpFCInit();
}

// The number a manager sees, after the firmware-mode translation; -1 also covers a channel the
// board has but this mode does not present.
int pciToScsiChannel(int bus, int dev, int func) {
    int ch = scsiChannelAt(bus, dev, func);
    return ch > 0 ? edition1Channel(ch) : -1;
}

int pciToFcChannel(int bus, int dev, int func) {
    int i = fcIndexAt(bus, dev, func);
    return i >= 0 ? i + 1 : -1;
}

int pciToSsaChannel(int, int, int) { return -1; }

// The addresses are fixed per board channel and not read from the hardware. In firmware mode 1,
// channel 2 means the board's channel 3, so the result is bus 1, device 6, function 0. On failure
// the outputs are not touched.
int scsiChannelToPci(int chan, int* bus, int* dev, int* func) {
    static const int slots[5][3] = {{0, 0, 0}, {1, 6, 1}, {1, 10, 1}, {1, 6, 0}, {1, 10, 0}};
    if (chan < 1 || chan > 4) return -1;
    int c = getFirmwareMode() == 1 && chan == 2 ? 3 : chan;
    *bus = slots[c][0], *dev = slots[c][1], *func = slots[c][2];
    return 0;
}

// The same search as ctlrPosition, with the arguments the other way round and without building the
// list, so it gives -1 until snmpCtlrInit has run.
int enumerationIndexToSnmpIndex(int channel, int kind) {
    for (int i = 0; i < snmpNCtlrs; i++)
        if (snmpCtlrList[i].channel == channel && snmpCtlrList[i].kind == (UINT32)kind) return i + 1;
    return -1;
}

int snmpIndexToEnumerationIndex(int position) {
    return position >= 1 && position <= snmpNCtlrs ? snmpCtlrList[position - 1].channel : -1;
}

// Returns 0 for a usable pair and -1 otherwise. channelValid rests on it, so this decides which
// controllers accept a Set.
int enumerationIndexRangeCheck(int kind, int channel) {
    switch (kind) {
        case 2: return -1;
        case 3: return channel >= 1 && channel <= 2 ? 0 : -1;
        case 4: return channel >= 1 && channel <= 4 ? 0 : -1;
        default: return 0;
    }
}

int panelLED_lookup(PanelLEDs* l) {
    // The order of the getters is the order of state, on which ledValue's column map and the bits
    // of the combined word both depend.
    UINT32 s[20] = {getLEDReady(),       (UINT32)getLEDAuxPower(), getLEDMainPower(), (UINT32)getLEDTempAlarm(),
                    (UINT32)getLEDTempWarn(), getLEDEthColl(),     getLEDEthTrans(),  getLEDEthLink(),
                    getLEDSCSI(1),       getLEDSCSI(2),            getLEDSCSI(3),     getLEDSCSI(4),
                    getLEDActivity(1),   getLEDActivity(2),        getLEDActivity(3), getLEDStatus(1),
                    getLEDStatus(2),     getLEDStatus(3),          getLEDError(),     (UINT32)getLEDEthernetSpeed()};
    // The getters give the LED's bit of the board's word: shown as 0 or 1.
    for (int i = 0; i < 20; i++) l->state[i] = s[i] ? 1 : 0;
    // Ethernet speed first, ready last: bit 0 is the ready LED.
    l->all = 0;
    // Shifting from the last entry down leaves state[i] in bit i. With just the ready and main
    // power LEDs lit, states 0 and 2, the word is 5.
    for (int i = 19; i >= 0; i--) l->all = l->all << 1 | l->state[i];
    return 0;
}

// A failed registration does not stop the others, so the remaining groups still answer; -1 says
// that at least one of them failed.
int ctlrMibInit(void) {
    int rc = groupRegister(&pdGroup);
    if (groupRegister(&ctlrGroup) != 0) rc = -1;
    if (groupRegister(&ledGroup) != 0) rc = -1;
    return rc;
}

}  // extern "C"
