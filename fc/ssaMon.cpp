// The SSA monitor "ssamon" (port status and failure signature of each
// adapter every half second, the status lamp of its PMC slot), the
// activity LED, text events, reason texts, the web map and the loop-back
// test built on it, adapter memory regions, the SNMP rows and the shows.
#include "fc/ssaMon.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/bnx.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/ssa.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "snmp/ctlrMib.h"

// Polls up to three SSA adapters from a task that wakes twice a second, keeps their port states
// and drives the lamps of their slots; the rest answers shell and SNMP queries from that state,
// the records in ssagCtrls and mailbox commands. ssa_monitor_init spawns ssamon, which calls
// ssaMonCycle for ever; a pass writes ssaMonState, which ssaCtlrFind and ssaCtrlInfoGet read
// later. Lamp calls meet in ledMask and ledSet, and the activity calls share the command counts in
// bnxLedActCmds with the monitor. The loop-back tests reach the mailbox through ssaGetWebMap.
UINT8 ssaMonState[3][3];
// Indexed by PMC slot, then 0 for activity and 1 for status. Both lamps of a slot are one bit, so
// the last write wins; a zero mask means there is no lamp to drive.
const UINT32 ssa_led_bits[4][2] = {{0, 0}, {0x1, 0x1}, {0x4, 0x4}, {0, 0}};
// Commands under way, indexed by adapterNumber (1 to 3 in the activity calls). Change it under
// fastIntLock, since those calls may come from any level.
int bnxLedActCmds[4];
UINT32 ssa_monitor_running = 0;
char ssaReasonValue[8];
int ssaMonTaskId = 0;

namespace {

// Columns of an ssaMonState row. PORT_STATE is a bit set: 1 for port 1, 2 for port 2, 3 for both.
// COUNTDOWN is the number of passes to skip before the next poll. LED_MODE uses the codes of
// ledSet: 0 off, 1 on, 2 toggle.
enum { PORT_STATE = 0, COUNTDOWN = 1, LED_MODE = 2 };

// The LED masks of an adapter's slot: which 0 activity, 1 status.
UINT32 ledMask(const SsaCtrl* c, int which) {
    if (!c) return 0;
    int slot = ssaGetPmcSlot((int)c->index);
    // An adapter outside the PMC slots yields -1, which must not index the table. One at device 7
    // is in slot 2 and gets mask 0x4.
    return slot < 1 ? 0 : ssa_led_bits[slot][which];
}

void ledSet(UINT32 mask, int how) {
    if (!mask) return;
    if (how == 0) led_off(mask);
    else if (how == 1) led_on(mask);
    else led_toggle(mask);
}

// Serves its callers as their range check: an index outside the adapter table gives null.
SsaCtrl* ctrlAt(int index) { return index >= 0 && index < ssagCtrlCount ? &ssagCtrls[index] : nullptr; }

// Callers number the lamps 1 (activity) and 2 (status) while ledMask counts from 0, hence the
// minus one. A bad index or lamp number changes nothing and still returns 0.
int ledCall(int index, int which, int how) {
    SsaCtrl* c = ctrlAt(index);
    if (!c || which < 1 || which > 2) return 0;
    int k = intLock();
    ledSet(ledMask(c, which - 1), how);
    intUnlock(k);
    return 0;
}

}  // namespace

extern "C" {

int ssa_monitor_init(void) {
    int tid = taskSpawn("ssamon", 100, 0, 2048, (FUNCPTR)ssamon);
    if (tid == ERROR) {
        printf("taskSpawn failed for BNX Monitor\n");
        return tid;  // nothing runs: the monitor is not reported running
    }
    ssaMonTaskId = tid;
    // Until this is set ssaMonCycle polls no adapter. ssamon sleeps half a second before its first
    // pass, which leaves time to set it.
    ssa_monitor_running = 1;
    return tid;
}

void ssaMonCycle(void) {
    if (ssa_monitor_running == 0) {
        for (int i = 0; i < ssagCtrlCount && i < 3; i++) {
            ledSet(ledMask(&ssagCtrls[i], 0), 2);
            ledSet(ledMask(&ssagCtrls[i], 1), 2);
        }
        return;
    }
    for (int i = 0; i < ssagCtrlCount && i < 3; i++) {
        SsaCtrl* c = &ssagCtrls[i];
        UINT8* st = ssaMonState[i];
        // An adapter in any other state gets dark lamps and no register or mailbox access; its
        // countdown stands still meanwhile.
        if (c->state != 1) {
            ledSet(ledMask(c, 0), 0);
            ledSet(ledMask(c, 1), 0);
            continue;
        }
        // A countdown of 10 skips ten passes and polls on the eleventh, so about 5.5 seconds lie
        // between polls.
        if (st[COUNTDOWN] != 0) {
            st[COUNTDOWN]--;
            continue;
        }
        // Stays in force when the port status request fails: the old port state is kept and the
        // next poll comes 256 passes later, about two minutes. A good answer replaces it below.
        st[COUNTDOWN] = 255;
        // The register reads and the mailbox take no interrupt lock: the
        // mailbox belongs to one task at a time by its own mutex, and the
        // poll waits with task delays.
        UINT32 code = 0, status = 0;
        if (zrnCheckState(c, &code) != 0) {
            printf("SSA Ctrl %d Failed: Code %d ... Shutting Down ...\n", i, (int)code);
            // Leaving state 1 stops further polls, and the next pass turns the lamps off.
            c->state = 0;
            continue;
        }
        if (zrnPortStatus(c, &status) == 0) {
            bool p1 = (status & 0x80) != 0, p2 = (status & 0x40) != 0;
            // Two ports up give a steady light; one port up makes the lamp change at each poll.
            if (p1 && p2) st[PORT_STATE] = 3, st[LED_MODE] = 1, st[COUNTDOWN] = 10;
            else if (p1) st[PORT_STATE] = 1, st[LED_MODE] = 2, st[COUNTDOWN] = 10;
            else if (p2) st[PORT_STATE] = 2, st[LED_MODE] = 2, st[COUNTDOWN] = 10;
            else {
                st[PORT_STATE] = 0;
                // With no port up the lamp flashes: lit for 3 passes (1.5 s), dark for 19 (9.5 s).
                // A mode of 2 left over from a single port counts as lit, so the dark phase comes
                // first.
                if (st[LED_MODE] == 0) st[LED_MODE] = 1, st[COUNTDOWN] = 2;
                else st[LED_MODE] = 0, st[COUNTDOWN] = 18;
            }
        }
        ledSet(ledMask(c, 1), st[LED_MODE] == 2 ? 2 : st[LED_MODE] == 1 ? 1 : 0);
        UINT32 k = fastIntLock();
        // The activity lamp is the status lamp: it goes off only when the
        // last command's count runs out here, so that an idle adapter's
        // lamp shows its port state.
        int n = bnxLedActCmds[c->adapterNumber];
        if (n > 0) {
            bnxLedActCmds[c->adapterNumber] = --n;
            if (n == 0) ledSet(ledMask(c, 0), 0);
        }
        fastIntUnlock(k);
    }
}

void ssamon(void) {
    for (int i = 0; i < 3; i++) ssaMonState[i][PORT_STATE] = ssaMonState[i][COUNTDOWN] = 0;
    for (;;) {
        taskDelay(sysClkRateGet() / 2);
        ssaMonCycle();
    }
}

// Counts overlapping commands, so the lamp stays lit until the last one ends; pair each call with
// ssaLedActivityOff. The lock covers count and lamp together, or an interrupt could start a
// command between the test for zero and the switching off.
void ssaLedActivityOn(SsaCtrl* ctrl) {
    if (!ctrl || ctrl->adapterNumber < 1 || ctrl->adapterNumber > 3) return;
    UINT32 k = fastIntLock();
    bnxLedActCmds[ctrl->adapterNumber]++;
    ledSet(ledMask(ctrl, 0), 1);
    fastIntUnlock(k);
}

void ssaLedActivityOff(SsaCtrl* ctrl) {
    if (!ctrl || ctrl->adapterNumber < 1 || ctrl->adapterNumber > 3) return;
    UINT32 k = fastIntLock();
    int& n = bnxLedActCmds[ctrl->adapterNumber];
    // The monitor may have counted this command down already, so the count is held at 0 instead of
    // going negative.
    if (n > 0) n--;
    if (n == 0) ledSet(ledMask(ctrl, 0), 0);
    fastIntUnlock(k);
}

// Any mode but 0 and 2 lights the lamp. A null ctrl gives an empty mask and does nothing.
void ssaLedStatus(SsaCtrl* ctrl, int mode) { ledSet(ledMask(ctrl, 1), mode == 0 ? 0 : mode == 2 ? 2 : 1); }

int ssa_led_on(int index, int which) { return ledCall(index, which, 1); }
int ssa_led_off(int index, int which) { return ledCall(index, which, 0); }
int ssa_led_toggle(int index, int which) { return ledCall(index, which, 2); }

// The text is cut twice, to 127 characters by the local buffer and then to CS_EV_TEXT_MAX for the
// event. Without an adapter the event carries producer 0x40.
int ssaPostMsg(SsaCtrl* ctrl, const char* fmt, ...) {
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    CsEventMessage m;
    csEvInit(&m, ctrl ? ctrl->producer : 0x40, CS_EVCLASS_MESSAGE, CS_EVCODE_MESSAGE);
    size_t n = strnlen(text, CS_EV_TEXT_MAX);
    memcpy(m.data, text, n);
    m.data[n] = 0;
    return csPostEvent(&m);
}

// Listed codes return constant strings, but an unlisted one returns the shared buffer
// ssaReasonValue, which the next unlisted code overwrites. Use or copy the text before calling
// again.
const char* ssaReason(int code) {
    static const struct {
        int code;
        const char* text;
    } rows[] = {
        {0x00, "Complete"},      {0x31, "Incomplete"},   {0x32, "SSA ERROR"},     {0x36, "Timeout"},
        {0x37, "Botched"},       {0x41, "Command Error"}, {0x44, "Crq Busy"},     {0x45, "No Device"},
        {0x46, "No Path"},       {0x47, "Blocked"},      {0x48, "Invalid"},       {0x50, "DMA Failed"},
        {0x51, "Port Down"},     {0x52, "Aborted"},      {0x53, "Tag Not Found"}, {0x54, "Quiesced by Host"},
    };
    for (const auto& r : rows)
        if (r.code == code) return r.text;
    // The table is searched with the whole code but the low byte alone is printed: 0x1A5 gives
    // "a5h".
    snprintf(ssaReasonValue, sizeof ssaReasonValue, "%02xh", code & 0xFF);
    return ssaReasonValue;
}

// The four mailbox words carry the request out and the answer back: after success word 1 holds the
// node count and word 2 the byte count. A mailbox error is returned unchanged and leaves the
// outputs alone.
int ssaGetWebMap(int index, void* buf, int len, int* nodes, int* bytes) {
    if (index > 2) return -1;
    SsaCtrl* c = ctrlAt(index);
    if (!ssaCtrlIsValid(c)) return -1;
    UINT32 m[4] = {ZRN_MB_WEB_MAP, ssaDataAddr(buf, (UINT32)len), (UINT32)len, 0};
    int r = zrnSendMailboxMessage(c, m);
    if (r != 0) return r;
    if (nodes) *nodes = (int)m[1];
    if (bytes) *bytes = (int)m[2];
    return 0;
}

int ssaGetAdapterRegion(SsaCtrl* ctrl, UINT32 region, UINT32 offset, void* buf, int len, int* count) {
    if (!ssaCtrlIsValid(ctrl)) return -1;
    // Region and offset share one word, the offset in the low 24 bits: region 0x01000000 with
    // offset 0x200 gives 0x01000200. Length comes before address here, the reverse of the web map
    // request.
    UINT32 m[4] = {ZRN_MB_READ_REGION, (UINT32)len, ssaDataAddr(buf, (UINT32)len), region | (offset & 0xFFFFFF)};
    int r = zrnSendMailboxMessage(ctrl, m);
    if (r == 0 && count) *count = (int)m[1];
    return r;
}

// Passes with 0 when the adapter is alone on its web and both its ports lead back to itself.
// Failures are -1 for no adapter, memory or map, -2 for an empty map, -3 for more than one node,
// -4 for two unconnected ports and -5 for other wiring.
int ssaCheckLoopback(SsaCtrl* ctrl) {
    if (!ssaCtrlIsValid(ctrl)) return -1;
    UINT8* buf = (UINT8*)amemcalloc(1, 2048, ssaWhichMemory);
    if (!buf) return -1;
    int nodes = 0, result;
    if (ssaGetWebMap((int)ctrl->index, buf, 2048, &nodes, nullptr) != 0) result = -1;
    else if (nodes == 0) result = -2;
    else if (nodes > 1) result = -3;
    else {
        UINT32 unit = zrnGet32(buf, 4), p1 = zrnGet32(buf, 24), p2 = zrnGet32(buf, 28);
        if (p1 == 0 && p2 == 0) result = -4;
        else if (p1 == unit && p2 == unit) result = 0;
        else result = -5;
    }
    amemfree(buf);
    return result;
}

int ssaCheckLoops(void) {
    for (int i = 0; i < ssagCtrlCount; i++) printf("SSA %d returns %d\n", i, ssaCheckLoopback(&ssagCtrls[i]));
    return 0;
}

int ssaLoopStatus(void) {
    int all = 0;
    for (int i = 0; i < ssagCtrlCount; i++) {
        int r = ssaCheckLoopback(&ssagCtrls[i]);
        printf("SSA %d returns %s\n", i, r ? "FAILED" : "Passed");
        // The result is useful as zero or nonzero, since joined codes lose their meaning: -2 | -3
        // is -1. With no adapters the test passes.
        all |= r;
    }
    printf("Test %s\n", all ? "FAILED" : "Passed");
    return all;
}

// PCI devices 6, 7 and 8 on bus 0 or 1 are slots 1, 2 and 3; the lamps and the SNMP rows both rest
// on this mapping.
int ssaGetPmcSlot(int index) {
    SsaCtrl* c = ctrlAt(index);
    if (!c || c->bus > 1 || c->device < 6 || c->device > 8) return -1;
    return c->device - 5;
}

// Fills the row from the first adapter found in the slot. When there is none it returns -1 and
// leaves the row untouched.
int ssaCtlrFind(SsaCtlrRow* row, int slot) {
    for (int i = 0; i < ssagCtrlCount; i++) {
        if (ssaGetPmcSlot(i) != slot) continue;
        SsaCtrl* c = &ssagCtrls[i];
        memset(row, 0, sizeof *row);
        // Unpacks the monitor's port bits, so the row is as old as the last successful poll.
        row->status1 = ssaMonState[i][PORT_STATE] & 1;
        row->status2 = (ssaMonState[i][PORT_STATE] >> 1) & 1;
        row->speed = 1;
        snprintf(row->uid, sizeof row->uid, "%08X:%08X", c->uidHi, c->uidLo);
        // Major in the high byte, minor in the low: 5 and 7 give 0x0507 here and "5.07" in the
        // text.
        row->fwRev = (UINT32)c->fwMajor << 8 | c->fwMinor;
        snprintf(row->fwRevText, sizeof row->fwRevText, "%d.%02d", c->fwMajor, c->fwMinor);
        row->maxTargets = 48;
        row->maxInitiators = 8;
        row->pathAlgorithm = 0;
        row->hwRev = (UINT32)c->hwMajor << 8 | c->hwMinor;
        snprintf(row->hwRevText, sizeof row->hwRevText, "%d.%02d", c->hwMajor, c->hwMinor);
        row->masterPriority = row->satAQuota = row->satBQuota = row->satIQuota = -1;
        return 0;
    }
    return -1;
}

// Adapter numbers start at 1, table indexes at 0. The match is by PCI bus, device and function,
// and the result is an index into snmpCtlrList.
int snmpFindSsaCtlr(int adapterNumber) {
    SsaCtrl* c = ctrlAt(adapterNumber - 1);
    if (!c) return -1;
    for (int k = 0; k < snmpNCtlrs; k++) {
        const SnmpCtlr& r = snmpCtlrList[k];
        if (r.bus == c->bus && r.device == c->device && r.function == c->function) return k;
    }
    return -1;
}

// Returns the number of adapters, not of rows written: with three adapters and max 2, two rows are
// filled and 3 comes back, so a caller must also stop at max.
int ssaCtrlInfoGet(SsaCtrlInfo* rows, int max) {
    for (int i = 0; i < ssagCtrlCount && i < max; i++) {
        SsaCtrl* c = &ssagCtrls[i];
        SsaCtrlInfo& r = rows[i];
        memset(&r, 0, sizeof r);
        PCI_DEV_INFO info;
        pciDeviceInfoGet(&info, c->bus, c->device, c->function);
        r.bus = info.bus;
        r.device = info.device;
        r.function = info.function;
        r.vendorId = info.vendorId;
        r.deviceId = info.deviceId;
        r.subVendorId = info.subVendorId;
        r.subSystemId = info.subSystemId;
        r.revision = info.revision;
        r.latency = info.latency;
        r.cacheLine = info.cacheLine;
        r.index = (UINT32)i;
        r.uidHi = c->uidHi;
        r.uidLo = c->uidLo;
        r.fwRev = (UINT16)(c->fwMajor << 8 | c->fwMinor);
        r.hwRev = (UINT16)(c->hwMajor << 8 | c->hwMinor);
        r.port1 = ssaMonState[i][PORT_STATE] & 1;
        r.port2 = (ssaMonState[i][PORT_STATE] >> 1) & 1;
        r.maxTargets = 48;
        r.maxInitiators = 8;
        r.pathAlgorithm = 0;
        r.speed = 80;
    }
    return ssagCtrlCount;
}

int ssaShow(void) {
    printf("Ctrl : PCI Addr :  UID               HW Rev   FW Rev   \n");
    printf("-----------------------------------------------------\n");
    for (int i = 0; i < ssagCtrlCount; i++) {
        SsaCtrl* c = &ssagCtrls[i];
        printf("  %02d :   %d %d %d  : %08x.%08x  HW %d.%d  FW %d.%d State %d\n", i, c->bus, c->device, c->function,
               c->uidHi, c->uidLo, c->hwMajor, c->hwMinor, c->fwMajor, c->fwMinor, (int)c->state);
        printf("Targets:\n");
        // All ones starts the walk; ssaGetNextTgt then leaves each target's address in the cursor.
        // The walk ends on -1, on a zero cursor or after 48 steps, and other nonzero results skip
        // one step's line.
        UINT32 cursor = 0xFFFFFFFFu;
        for (int step = 0; step < 48; step++) {
            int r = ssaGetNextTgt(c, &cursor);
            if (r == -1 || cursor == 0) break;
            SsaTarget* t = (SsaTarget*)(uintptr_t)cursor;
            if (r == 0)
                printf("%d: CRQ %d State %d UID %04xh.%08xh\n", step, (int)t->queue, (t->marks & SSA_TGT_OPEN) ? 1 : 0,
                       t->uidHi, t->uidLo);
        }
    }
    return 0;
}

int ssaLibShow(void) {
    for (int i = 0; i < ssagCtrlCount; i++) {
        SsaCtrl* c = &ssagCtrls[i];
        auto r = [c](UINT32 off) { return sysInLong(c->regs + off); };
        printf("SSA Channel %d:  PCI Bus %d, Device %d, Func %d, Slot %d\n", i, c->bus, c->device, c->function,
               (int)c->adapterNumber);
        printf("  REGS at %p : \n", (void*)(uintptr_t)c->regs);
        printf("  CMDS: 0x%08x, 0x%08x\n", r(ZRN_CMDS0), r(ZRN_CMDS1));
        printf("  RESP: 0x%08x, 0x%08x\n", r(ZRN_RESP0), r(ZRN_RESP1));
        printf("  MAIL: 0x%08x, 0x%08x 0x%08x, 0x%08x\n", r(ZRN_MAIL_CMD), r(ZRN_MAIL_D1), r(ZRN_MAIL_D2),
               r(ZRN_MAIL_D3));
        printf("  PCI to Local DBELL 0x%x, Local to PCI DBELL 0x%x\n", r(ZRN_DBELL_IN), r(ZRN_DBELL_OUT));
        printf("  ICS 0x%08x, cntrl 0x%08x\n", r(ZRN_ICS), r(ZRN_CNTRL));
        printf("  Requests Pending %d\n", lstCount(&c->reqQueue));
    }
    printf("Free Transactions %d\n", lstCount(&ssaTransList));
    return 0;
}

int ssaShowDevs(void) {
    for (int i = 0; i < ssagCtrlCount; i++) {
        SsaCtrl* c = &ssagCtrls[i];
        for (NODE* n = lstFirst(&c->physDevs); n; n = lstNext(n)) {
            // Physical devices are linked through a member inside the record, so its offset is
            // subtracted. The block devices below are cast directly, which requires their node to
            // stay the first member.
            SsaPhysDev* pd = (SsaPhysDev*)((UINT8*)n - offsetof(SsaPhysDev, node));
            printf("Phys: %p: %04x.%08xh LUN %d Type %d\n", (void*)pd, pd->target ? pd->target->uidHi : 0,
                   pd->target ? pd->target->uidLo : 0, pd->lun, pd->periph);
            // The precisions bound the reads, so these fields need no terminating zero.
            printf("  %8.8s : %16.16s : %4.4s\n", pd->vendor, pd->product, pd->revision);
            printf("  %d blocks of %d bytes\n", (int)pd->blocks, (int)pd->blockSize);
        }
        for (NODE* n = lstFirst(&c->blkDevs); n; n = lstNext(n)) {
            SsaBlkDev* bd = (SsaBlkDev*)n;
            printf("Blk: %p Phys %p:\n", (void*)bd, (void*)bd->pd);
            printf("  %ld blocks of %ld bytes\n", (long)bd->blkDev.bd_nBlocks, (long)bd->blkDev.bd_bytesPerBlk);
        }
    }
    return 0;
}

int ssaRRatShow(int index) {
    SsaCtrl* c = ctrlAt(index);
    char* buf = (char*)amemcalloc(1, 4096, ssaWhichMemory);
    if (!buf) {
        printf("ssaRRatShow: No memory for buffer\n");
        return -1;
    }
    int count = 0;
    if (!c || ssaGetAdapterRegion(c, 0x01000000, 0, buf, 4096, &count) != 0) {
        printf("ssaRRatShow: Error getting data\n");
        amemfree(buf);
        return -1;
    }
    // Stops at the reported count, the buffer's end or the first zero byte, whichever comes first.
    for (int k = 0; k < count && k < 4096 && buf[k]; k++) putchar(buf[k]);
    amemfree(buf);
    return 0;
}

}  // extern "C"
