// SCSI controller discovery: finds the SIOP functions on PCI, numbers the
// channels, reads each channel's "xscsi_%d" options, creates and starts the
// controllers; the channel LEDs on the clock tick; option commands.
#include "scsi/scsiinit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/bnx.h"
#include "board/firmwareMode.h"
#include "board/qnvPci.h"
#include "board/uprintf.h"
#include "core/amemExt.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/cache.h"
#include "pf/log.h"
#include "pf/shell.h"
#include "pf/task.h"
#include "platform/bsp/pciConfigLib.h"
#include "routing/comctl.h"
#include "scsi/sn.h"
#include "scsi/tar875.h"

// Brings up the SCSI channels and then serves their options, LEDs and status queries. scsiInit
// matches each PCI function it finds to a table row, and sysScsiChanInit overlays the stored
// options on that row before creating a target or an initiator controller from it. Target
// controllers are initialised at once, while initiators wait until the whole PCI search is done.
// Everything later is indexed by channel number, 1 to 16, through scsiCtrlArray, producers and the
// LED arrays. The option setters store values for a later reset or reboot and, apart from
// termination, leave the running controller as it is.
#define ROW(dv, d, f, ch, led) {0x1000, dv, 1, d, f, ch, 1, 7, 0xFF, 0x18, 3, 31, 1, 0, led, 0, nullptr}
// Each row ties a PCI position to a channel number and its LED mask, so numbering follows the
// table and not the order in which functions are found. Device 1 function 1 is channel 1 with
// either chip id. The rows also carry the defaults that sysScsiSelect overrides, such as flags
// 0x18, which is disconnect (0x08) plus tagged queuing (0x10).
SysScsiPciDev sysScsiPciDevTbl[8] = {
    ROW(0x000B, 1, 1, 1, 0x2), ROW(0x000B, 1, 0, 2, 0x8), ROW(0x000B, 0, 1, 3, 0x10), ROW(0x000B, 0, 0, 4, 0x20),
    ROW(0x0021, 1, 1, 1, 0x2), ROW(0x0021, 1, 0, 2, 0x8), ROW(0x0021, 0, 1, 3, 0x10), ROW(0x0021, 0, 0, 4, 0x20),
};
SysScsiPciDev* sysScsiPciDev;
int dev_elements;
// Holds SiopCtrl and TarCtrl objects alike, indexed by channel with slot 0 unused. Test flags bit
// 0 or ask sysScsiTargCtrlGet before using any field beyond those the two types share.
void* scsiCtrlArray[17];
// scsiLedState bit 0 means active and bit 1 means fault. scsiLedActivity counts events since the
// last blink, and ledCounts holds the ticks left before the next toggle.
UINT32 scsiLed[17], scsiLedState[17], scsiLedActivity[17], ledCounts[17];
int scsiLedFaultTimer, scsiLedPeriod = 3, sysScsi_device_channels, sysScsi_target_channels, SCSIdebug;
int scsiBurstDepth;

// Channel options are 32-bit big-endian values.
int scsiOptGet(CnfProducer* p, int opt, int* v) {
    UINT8 b[4];
    int len = sizeof b;
    if (CNFget(p, opt, b, &len) == -1 || len != 4) return -1;
    *v = getInt(b, 4);
    return 0;
}

namespace {
// One configuration handle per channel, filled in by sysScsiChanInit. Options of a channel can be
// read or stored only after that.
CnfProducer producers[17];
int optSet(int chan, int opt, int v) {
    UINT8 b[4];
    bfPutBe32(b, (UINT32)v);
    return setCNF(&producers[chan], opt, b, sizeof b);
}
bool fromShell() { return taskIdSelf() == shellTaskId; }
}  // namespace

// Checks an option before it is accepted and applies nothing itself; 1 means accepted, -1 with
// EINVAL refused. The options are 0 target mode, 1 skip unit, 2 transfer rate, 3 host id, 4
// disconnect, 5 tagged queuing, 6 termination off, 7 alternate id and 8 no reset at power-up.
int scsiSetOpt(CnfProducer* producer, int optId, void* buf, int len) {
    UINT32 code = *producer;
    // The module sits in bits 4 to 15 and the channel above them: 0x50120 is channel 5 of module
    // 18, the "xscsi_5" name. Module 3 is the "scsi_%d" name.
    int module = (int)(code >> 4) & 0xFFF;
    if ((code & 0xF) || (module != 3 && module != 18)) {
        errno = EINVAL;
        return -1;
    }
    if (optId == 0 || optId == 1 || (optId >= 3 && optId <= 8)) return 1;
    if (optId == 2) {
        int v = getInt(buf, len);
        // Rates 8 and 16 are accepted only for module 18, matching the branch in sysScsiSelect
        // that gives them speed 3.
        if (v == 0 || v == 1 || v == 2 || v == 4 || (module == 18 && (v == 8 || v == 16))) return 1;
        errno = EINVAL;
        return -1;
    }
    printf("Invalid should be %d to %d\n", 0, 9);
    errno = EINVAL;
    return -1;
}

// Overlays the stored options on the row; an option that is not stored keeps the table's default.
// In manufacturing test nothing is read, so a channel comes up with the defaults whatever has been
// configured.
int sysScsiSelect(SysScsiPciDev* row, CnfProducer* p) {
    if (amemx::mfgTest()) return 0;
    int module = (int)(*p >> 4) & 0xFFF;
    auto get = [&](int opt, int* v) { return scsiOptGet(p, opt, v) == 0; };
    auto bit = [&](int opt, UINT8 mask) {
        int v;
        if (get(opt, &v)) row->flags = (UINT8)(v ? row->flags | mask : row->flags & ~mask);
    };
    int v;
    bit(0, 0x01);
    bit(1, 0x04);
    if (get(2, &v)) {
        // Turns the stored rate into a speed code and a maximum offset. A stored 1 gives speed 0
        // with offset 0, which is asynchronous, and 16 on module 18 gives speed 3 with offset 31.
        // The last branch takes what remains, including 0 and 4, as speed 2 with offset 15.
        if (v == 1) row->speed = 0, row->maxOffset = 0;
        else if (v == 2) row->speed = 1, row->maxOffset = 16;
        else if ((v == 8 || v == 16) && module == 18) row->speed = 3, row->maxOffset = 31;
        else row->speed = 2, row->maxOffset = 15;
    }
    // An id outside 0 to 15 is ignored here, so the row keeps its default. The set commands do not
    // check the range themselves.
    if (get(3, &v) && v >= 0 && v < 16) row->hostId = (UINT8)v;
    if (get(7, &v) && v >= 0 && v < 16) row->altId = (UINT8)v;
    bit(4, 0x08);
    bit(8, 0x40);
    bit(5, 0x10);
    bit(6, 0x20);
    return 0;
}

// Reads the bus type and termination state from the chip's general-purpose input pins. The bus
// type is reported as 5 for LVD and 2 for HVD.
int pmc896Iocard(SysScsiPciDev* row, UINT32 regBase, UINT32*, UINT8* busType, UINT8* termState) {
    int g = scsiNGenio(regBase);
    bool lvd = g & 0x04;
    // The termination bit has opposite polarity on the two bus types. A reading of 0x04 is LVD
    // with termination on and 0x0C is LVD with it off, while 0x08 is HVD with termination on.
    bool term = lvd ? !(g & 0x08) : (g & 0x08);
    uprintf("USCSI %d ", row->channel);
    uprintf(lvd ? " - LVD " : " - HVD ");
    uprintf(term ? "Term Enabled\n" : "Term Disabled\n");
    *busType = lvd ? 5 : 2;
    *termState = term ? 1 : 0;
    return 0;
}

// Creates the controller for one matched row and publishes it under its channel number. pciAddr
// packs the bus in bits 16 to 23, the device in bits 11 to 15 and the function in bits 8 to 10.
// Returns -1 when no controller could be created.
int sysScsiChanInit(SysScsiPciDev* row, UINT32* pciAddr, int chipType) {
    int ch = row->channel;
    CnfProducer* p = &producers[ch];
    char name[16];
    if (row->driverIndex) {
        snprintf(name, sizeof name, "xscsi_%d", ch);
        *p = CNF_PRODUCER(18, ch);
    } else {
        snprintf(name, sizeof name, "scsi_%d", ch);
        *p = CNF_PRODUCER(3, ch);
    }
    // Registration has to come before sysScsiSelect, which reads the options through this handle.
    // A failure is only logged, and the channel still comes up.
    if (CNFregister(nullptr, scsiSetOpt, nullptr, nullptr, p, name) == -1)
        csLogMsg((UINT32)ch << 16 | 0x120, "Unable to register %s with CNF", name);
    sysScsiSelect(row, p);
    UINT32 bar = 0;
    UINT32 w = (*pciAddr & 0xFF00) | 0x14 | 4u << 26;  // 32 bits of register 0x14
    qnvPciCfgRd((int)(*pciAddr >> 16) & 0xFF, &w, &bar);
    // The low four bits of a PCI memory base register are attribute flags, not address, so they
    // are masked off.
    UINT32 regs = bar & ~0xFu;
    UINT8 busType = 0, term = 0;
    if (pmc896Iocard(row, regs, pciAddr, &busType, &term) == -1 || busType == 0) return -1;
    // Target-mode channels belong to the target-mode driver; such a channel
    // comes up as an initiator only in manufacturing test.
    static_assert(offsetof(TarCtrl, chan) == offsetof(SiopCtrl, channel) &&
                      offsetof(TarCtrl, hostId) == offsetof(SiopCtrl, hostId) &&
                      offsetof(TarCtrl, altId) == offsetof(SiopCtrl, altId) &&
                      offsetof(TarCtrl, speed) == offsetof(SiopCtrl, speed) &&
                      offsetof(TarCtrl, width) == offsetof(SiopCtrl, width) &&
                      offsetof(TarCtrl, flags) == offsetof(SiopCtrl, flags) &&
                      offsetof(TarCtrl, busType) == offsetof(SiopCtrl, busType) &&
                      offsetof(TarCtrl, termState) == offsetof(SiopCtrl, termState),
                  "both controllers lead with the same fields");
    // Flags bit 0 is option 0 and decides which type of controller is built. This is why changing
    // the mode needs a reboot.
    if ((row->flags & 0x01) && !amemx::mfgTest()) {
        TarCtrl* t = tar896CtrlCreate(regs, pciAddr, ch, row->speed, row->maxOffset, row->wide);
        if (!t) return -1;
        // These fields are set before tar896CtrlInit runs at the end of this branch, so the
        // initialisation works with the configured values.
        t->flags = row->flags;
        t->termState = term;
        t->busType = busType;
        t->chipType = chipType;
        row->controller = t;
        scsiCtrlArray[ch] = t;
        scsiLed[ch] = row->ledMask;
        sysScsi_target_channels++;
        return tar896CtrlInit(t);
    }
    SiopCtrl* c = scsi896CtrlCreate(regs, pciAddr, ch, row->hostId, row->speed, row->maxOffset, row->wide, row->flags);
    if (!c) return -1;
    c->producer = *p;
    // Only remembered here; startScsiInitiatorChannels calls it once every channel has been
    // created.
    c->initFn = scsi896CtrlInit;
    // A value of 16 or more means no alternate id was configured, and the controller keeps the one
    // it got when it was created.
    if (row->altId < 16) c->altId = row->altId;
    sysScsi_device_channels++;
    row->controller = c;
    scsiCtrlArray[ch] = c;
    scsiLed[ch] = row->ledMask;
    c->ledMask = row->ledMask;
    c->busType = busType;
    c->termState = term;
    c->chipType = (UINT32)chipType;
    return 0;
}

// Runs after discovery. The flags test must come before initFn is read: the array also holds
// target controllers, and only the fields checked in sysScsiChanInit have the same offset in both
// types.
int startScsiInitiatorChannels(void) {
    for (int ch = 1; ch <= 16; ch++) {
        auto* c = static_cast<SiopCtrl*>(scsiCtrlArray[ch]);
        if (c && !(c->flags & 0x01) && c->initFn) c->initFn(c);
    }
    return 0;
}

// The controllers' DMA translation: processor memory through the PCI alias.
int sysScsiLocalToBus(void* adrs) { return (int)snBusAddr(adrs); }

int helpBrask(void) {
    static const char* const lines[] = {
        "scsiShow                    - Display all SCSI Controllers\n",
        "s896Stop <chan>             - Halt a controller \n",
        "s896Start <chan>            - Start a controller \n",
        "s896gpio <chan>             - Display GENIO control and Contents\n",
        "s896gpcntlSet <chan>,<val>  - Set GPCNTL register to val\n",
        "s896gpregSet <chan>,<val>   - Set GPREG register to val\n",
        "scsiShowChip <chan>         - Display most chip registers\n",
    };
    for (const char* l : lines) printf("\n%s\n", l);
    return 0;
}

// Start-up entry point. An unknown firmware mode returns -8 before any PCI search, so no
// controller exists afterwards and the channel getters return null.
int scsiInit(void) {
    cacheDisable(DATA_CACHE);
    // Installed before the first controller is created, so that DMA address translation is in
    // place by the time one needs it.
    cacheDmaFuncs.virtToPhysRtn = reinterpret_cast<FUNCPTR>(sysScsiLocalToBus);
    int mode = getFirmwareMode();
    if (mode != 0 && (mode < 2 || mode > 13)) {
        logMsg("%s: Firmware Mode = UNKNOWN\n", (int)(uintptr_t) "scsiInit");
        // In the event log too: no SCSI storage comes up without a mode.
        csLogMsg(CNF_PRODUCER(3, 0), "Firmware Mode UNKNOWN: SCSI not started");
        return -8;
    }
    dev_elements = 8;
    sysScsiPciDev = sysScsiPciDevTbl;
    const UINT16 ids[2] = {0x000B, 0x0021};
    for (UINT16 id : ids) {
        for (int inst = 0; inst < 16; inst++) {
            int bus, dev, fn;
            // The instances of one chip id are numbered without gaps, so the first miss ends the
            // search for that id.
            if (pciFindDevice(0x1000, id, inst, &bus, &dev, &fn) != OK) break;
            // The channel number logged here is the search instance plus one, which can differ
            // from the channel the table assigns.
            if (SCSIdebug > 0)
                logMsg(id == 0x000B ? "%s: Found a 896 SCSI bus %d chan %d." : "%s: Found a 1010-66Mhz SCSI bus %d chan %d.",
                       (int)(uintptr_t) "scsiInit", bus, inst + 1);
            // A function whose position is not in the table gets no controller and no message.
            for (int r = 0; r < dev_elements; r++) {
                SysScsiPciDev* row = &sysScsiPciDev[r];
                if (row->bus == bus && row->dev == dev && row->fn == fn && row->vendor == 0x1000 && row->device == id) {
                    // Bus 1, device 1, function 1 gives 0x10900, the form sysScsiChanInit takes
                    // apart again.
                    UINT32 word = (UINT32)bus << 16 | (UINT32)dev << 11 | (UINT32)fn << 8;
                    sysScsiChanInit(row, &word, id == 0x000B ? 896 : 1010);
                    break;
                }
            }
        }
    }
    startScsiInitiatorChannels();
    return 0;
}

void* sysScsiCtrlGet(int chan) { return chan >= 1 && chan <= 16 ? scsiCtrlArray[chan] : nullptr; }

// The target-mode controller of a channel.
void* sysScsiTargCtrlGet(int chan) { return chan >= 1 && chan <= 16 ? stSiopList[chan] : nullptr; }

extern int ssagCtrlCount;  // the SSA adapters found (fc/ssaCtrl.cpp)

// The channels fitted, as the router identity mode page gives them: SCSI
// initiator and target channels, SSA adapters.
int comctlChannelCounts(int* si, int* st, int* ssa) {
    *si = sysScsi_device_channels;
    *st = sysScsi_target_channels;
    *ssa = ssagCtrlCount;
    return 0;
}

UINT32 sysScsiCtrlGetLED(int chan) { return chan >= 1 && chan <= 16 ? scsiLed[chan] : 0; }

// Answers from a fixed table for channels 1 to 4, so it works even if the channel never came up.
// sysScsiCtrlGetLED gives 0 in that case.
UINT32 sysScsiTargCtrlGetLED(int chan) {
    static const UINT32 leds[5] = {0, 0x2, 0x8, 0x10, 0x20};
    if (chan < 1 || chan > 4) return 0;
    if (chan == 2 && getFirmwareMode() == 1) return 0x10;
    return leds[chan];
}

// Returns a static buffer that the next call overwrites, so use the result before asking for
// another name and do not put two in one printf.
const char* chanPrint(int chan) {
    static char buf[24];
    snprintf(buf, sizeof buf, chan < 5 ? "SCSI  %d" : "XSCSI %d", chan);
    return buf;
}

// Takes the value of option 2, not the speed code kept in the row or the controller.
const char* scsiTransNames(int rate) {
    switch (rate) {
        case 1: return "Async";
        case 2: return "Fast";
        case 4: return "Ultra";
        case 8: return "Ultra2";
        case 16: return "Ultra3";
    }
    return "Unknown Transfer Rate";
}

// ---- LEDs
namespace {
bool okChan(int ch) { return ch >= 1 && ch <= 16; }
}  // namespace
void sysScsiLedOn(int ch) { if (okChan(ch) && scsiLed[ch]) led_on(scsiLed[ch]); }
void sysScsiLedOff(int ch) { if (okChan(ch) && scsiLed[ch]) led_off(scsiLed[ch]); }
void sysScsiLedActiveSet(int ch) { if (okChan(ch)) scsiLedState[ch] |= 1; }
void sysScsiLedActiveClear(int ch) { if (okChan(ch)) scsiLedState[ch] &= ~1u; }
void sysScsiLedActiveFault(int ch) { if (okChan(ch)) scsiLedState[ch] |= 2; }
void sysScsiLedActiveFaultClear(int ch) { if (okChan(ch)) scsiLedState[ch] &= ~2u; }
// Does not switch the LED off: like sysScsiTargLedOn it only records activity, and
// sysScsiLedUpdate turns that into blinking.
void sysScsiTargLedOff(int ch) { if (okChan(ch)) scsiLedActivity[ch]++; }
void sysScsiTargLedOn(int ch) {
    if (!okChan(ch)) return;
    scsiLedActivity[ch]++;
    // Marks the channel active only when no state is set, so a fault already recorded is kept as
    // it is.
    if (scsiLedState[ch] == 0) scsiLedState[ch] = 1;
}

// Runs once per clock tick and drives each fitted LED by priority: fault, then activity, then
// steady on or off.
void sysScsiLedUpdate(void) {
    scsiLedFaultTimer = (scsiLedFaultTimer + 1) % 60;
    for (int ch = 1; ch <= 16; ch++) {
        UINT32 m = scsiLed[ch];
        if (!m) continue;
        // A fault blinks slowly, off at tick 0 and on at tick 30 of a 60-tick cycle. The timer is
        // shared, so all faulted channels blink in step.
        if (scsiLedState[ch] & 2) {
            if (scsiLedFaultTimer == 0) led_off(m);
            else if (scsiLedFaultTimer == 30) led_on(m);
        } else if (scsiLedActivity[ch]) {
            // With a period of 3, a toggle loads 3, the next three busy ticks count down to 0 and
            // the fourth toggles again. Activity is cleared only on a toggle, so a single event
            // afterwards keeps the countdown going until the next one; with no further event the
            // LED then settles to its steady state.
            if (ledCounts[ch] < 1) {
                led_toggle(m);
                ledCounts[ch] = (UINT32)scsiLedPeriod;
                scsiLedActivity[ch] = 0;
            } else {
                ledCounts[ch]--;
            }
        } else if (scsiLedState[ch] & 1) {
            led_on(m);
        } else {
            led_off(m);
        }
    }
}

// Sets the maximum burst for all initiator channels and resets them. Returns -1 if any reset
// failed, though the remaining channels are still tried.
int scsiBurstSet(int bytes) {
    if (bytes == 0) {
        printf("Restoring SCSI max burst to defaults\n");
        scsiBurstDepth = 0;
    } else {
        // The size is limited to 8 to 512 and rounded down to a power of two, and the code counts
        // the doublings from 8. A request for 100 goes 8, 16, 32, 64 and yields code 3.
        int v = bytes < 8 ? 8 : bytes > 512 ? 512 : bytes;
        int size = 8, code = 0;
        while (size * 2 <= v) size *= 2, code++;
        printf("Setting SCSI max burst depth to %d bytes\n", size);
        // 0 means the default (512 bytes), so the code of 8-byte bursts (0)
        // is kept with bit 3 set, which the register set-up ignores.
        scsiBurstDepth = code ? code : 8;
    }
    printf("Resetting SCSI channels");
    int failed = 0;
    for (int ch = 0; ch <= 16; ch++) {
        // Channels in target mode are skipped. Channel 0 has no controller, so the loop passes
        // over it.
        if (!sysScsiCtrlGet(ch) || sysScsiTargCtrlGet(ch)) continue;
        printf(" %d", ch);
        if (snReset(ch) != 0) printf("!"), failed++;
    }
    printf(" Done\n");
    if (failed) {
        printf("WARNING: %d channels had reset errors", failed);
        return -1;
    }
    return 0;
}

int checkShow(void) { return fromShell() ? 1 : 0; }

void scsiHeader(const char* title) { printf("\n  SCSIbus    %s\n  -------    ---------------\n\n", title); }

namespace {

enum { TAKES_SNRESET, TAKES_REBOOT, TAKES_CHANNEL_RESET };

// The channel came up, as an initiator or in target mode: its options can
// be read and changed (back to initiator mode, too).
bool chanUp(int ch) { return sysScsiCtrlGet(ch) || sysScsiTargCtrlGet(ch); }

// Stores one option; the confirmation line is the caller's.
int optCommand(int chan, int opt, int value, const char* failure, int takes, bool* shell) {
    *shell = fromShell();
    if (!chanUp(chan)) return -1;
    if (optSet(chan, opt, value) != 0) {
        if (*shell) perror(failure);
        return -1;
    }
    // The value is only stored at this point; the running controller has not been changed.
    return takes;
}

void takesEffect(int takes, int chan) {
    if (takes == TAKES_SNRESET) printf("will take effect upon snReset %d\n", chan);
    else if (takes == TAKES_REBOOT) printf("will take effect upon reboot\n");
    else printf("will take effect upon channel reset\n");
}

const char* tf(int v) { return v ? "TRUE" : "FALSE"; }

}  // namespace

namespace {

// Stores the option and, from the shell (any task with always), prints the
// confirmation (fmt with the value's text and the channel's name) and when
// it takes effect.
int setCommand(int chan, int opt, int value, const char* failure, int takes, const char* fmt, const char* what,
               bool always = false) {
    bool sh;
    int t = optCommand(chan, opt, value, failure, takes, &sh);
    if (t < 0) return -1;
    if (sh || always) {
        printf(fmt, what, chanPrint(chan));
        takesEffect(t, chan);
    }
    return 0;
}

// Has its own static buffer, separate from that of chanPrint, because setCommand prints both
// results in one call.
const char* num(int v) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%d", v);
    return buf;
}

}  // namespace

int scsiHostIdSet(int chan, int id) {
    return setCommand(chan, 3, id, "scsiHostIdSet: Option setting failed ", TAKES_SNRESET, "Id set to %s for %s\n",
                      num(id));
}
int scsiAltIdSet(int chan, int id) {
    return setCommand(chan, 7, id, "scsiAltIdSet: Option setting failed ", TAKES_SNRESET,
                      "Alternate Id set to %s for %s\n", num(id));
}
// rate is 1, 2, 4, 8 or 16 as named by scsiTransNames. The validity rules for each module are in
// scsiSetOpt.
int scsiTransSet(int chan, int rate) {
    return setCommand(chan, 2, rate, "scsiTransSet: Option setting failed ", TAKES_REBOOT,
                      "Transfer set to %s for %s\n", scsiTransNames(rate));
}
int scsiHostChanSet(int chan, int mode) {
    return setCommand(chan, 0, mode, "scsiHostChanSet: Option setting failed ", TAKES_REBOOT,
                      "SCSI Channel mode set to %s for %s\n", mode ? "Target" : "Initiator");
}
int scsiSkipUnitSet(int chan, int v) {
    return setCommand(chan, 1, v, "scsiSkipUnitSet: Option setting failed ", TAKES_REBOOT,
                      "Skip Unit set to %s for %s\n", tf(v));
}
int scsiDiscSet(int chan, int v) {
    return setCommand(chan, 4, v, "scsiDiscSet: Option setting failed ", TAKES_REBOOT, "Disconnect set to %s for %s\n",
                      tf(v));
}
int scsiQtagSet(int chan, int v) {
    return setCommand(chan, 5, v, "scsiQtagSet: Option setting failed ", TAKES_REBOOT, "Qtagonnect set to %s for %s\n",
                      tf(v));
}
// A nonzero v disables termination. The confirmation is printed for any calling task, not just the
// shell.
int scsiTermSet(int chan, int v) {
    if (setCommand(chan, 6, v, "scsiTermSet: Option setting failed ", TAKES_CHANNEL_RESET, "Termination %s for %s\n",
                   v ? "Disabled" : "Enabled", true) != 0)
        return -1;
    // The stored option is read into the row only at start-up, so the bit is changed in the live
    // controller too, where a channel reset can find it. The target list is asked first because
    // scsiCtrlArray may hold a TarCtrl for the same channel.
    UINT8* flags = nullptr;
    if (auto* t = static_cast<TarCtrl*>(sysScsiTargCtrlGet(chan))) flags = &t->flags;
    else if (auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan))) flags = &c->flags;
    if (flags) *flags = (UINT8)(v ? *flags | 0x20 : *flags & ~0x20);
    return 0;
}
int scsiResetDisableSet(int chan, int v) {
    return setCommand(chan, 8, v, "scsiPwrResetSet: Option setting failed ", TAKES_REBOOT,
                      "Reset on power-up %s for %s\n", v ? "Disabled" : "Enabled");
}

namespace {

// The getters: channel 0 lists every channel (-1 when any lacks a
// controller); otherwise the channel's value, its default when none is
// stored.
template <typename Line>
int optGetCommand(int chan, int quiet, int opt, int def, const char* title, Line line) {
    bool show = fromShell() && !quiet;
    if (show) scsiHeader(title);
    if (chan < 0 || chan > 16) return -1;
    int from = chan ? chan : 1, to = chan ? chan : 16, r = 0;
    for (int ch = from; ch <= to; ch++) {
        if (!chanUp(ch)) {
            r = -1;
            continue;
        }
        int v = def;
        bool stored = scsiOptGet(&producers[ch], opt, &v) == 0;
        if (show) line(chanPrint(ch), v, stored);
        // A missing channel in a full listing sets r to -1 but does not stop the loop, so the
        // other channels are still listed.
        if (chan) r = v;
    }
    return r;
}

}  // namespace

// Reports the stored option or the default 7, not the id the running controller uses. The two can
// differ between a set and the next reset.
int scsiHostIdGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 3, 7, "Id", [](const char* n, int v, bool) { printf("  %s    %d\n", n, v); });
}

// The default -1 stands for automatic selection, so a caller cannot tell it from the -1 of a
// missing channel.
int scsiAltIdGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 7, -1, "AltId", [](const char* n, int v, bool) {
        if (v == -1) printf("  %s    Auto\n", n);
        else printf("  %s    %d\n", n, v);
    });
}

int scsiTransGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 2, 8, "MaxTrans", [](const char* n, int v, bool stored) {
        if (stored) printf("  %s   %8s\n", n, scsiTransNames(v));
        else printf("  %s    %8s (default)\n", n, scsiTransNames(v));
    });
}

int scsiHostChanGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 0, 0, "Channel Mode", [](const char* n, int v, bool) {
        printf(v ? "  %s    Target\n" : "  %s    Initiator\n", n);
    });
}

int scsiSkipUnitGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 1, 0, "SkipUnit", [](const char* n, int v, bool stored) {
        if (stored) printf("  %s    %s\n", n, tf(v));
        else printf("  %s    FALSE (default)\n", n);
    });
}

int scsiTermGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 6, 0, "Termination", [](const char* n, int v, bool stored) {
        if (!stored) printf("  %s    Enabled - default\n", n);
        else printf("  %s    %s", n, v ? "Disabled\n" : "Enabled\n");
    });
}

int scsiResetDisableGet(int chan, int quiet) {
    return optGetCommand(chan, quiet, 8, 0, "Reset on Power-up", [](const char* n, int v, bool stored) {
        if (!stored) printf("  %s    Enabled - default\n", n);
        else printf("  %s    %s\n", n, v ? "Disabled" : "Enabled");
    });
}

namespace {

// Getter for the two options that default to TRUE, in line with the 0x18 flags in the device
// table.
int boolGet(int chan, int opt, const char* title, const char* rule) {
    bool sh = fromShell();
    // Outside the shell nothing is printed, so a request for all channels would have no way to
    // deliver its values and is refused.
    if (!sh && chan == 0) {
        errno = EINVAL;
        return -1;
    }
    if (sh) printf("  SCSIbus    %s\n%s", title, rule);
    if (chan < 0 || chan > 16) return -1;
    int from = chan ? chan : 1, to = chan ? chan : 16, r = 0;
    for (int ch = from; ch <= to; ch++) {
        if (!chanUp(ch)) {
            r = -1;
            continue;
        }
        int v = 1;
        bool stored = scsiOptGet(&producers[ch], opt, &v) == 0;
        if (sh) {
            if (stored) printf("  %s    %s\n", chanPrint(ch), tf(v));
            else printf("  %s    TRUE - default\n", chanPrint(ch));
        }
        if (chan) r = v;
    }
    return r;
}

}  // namespace

int scsiDiscGet(int chan) { return boolGet(chan, 4, "Disconnect", "  _______    __________\n"); }
int scsiQtagGet(int chan) { return boolGet(chan, 5, "Qtagonnect", "  _______    __________\n"); }

// Channel 0 shows every controller. Returns how many were shown, so 0 means the channel has none.
int scsiShow(int chan) {
    int shown = 0;
    for (int ch = 1; ch <= 16; ch++) {
        if (chan && ch != chan) continue;
        // The target list decides the type. Casting the scsiCtrlArray entry of a target channel to
        // SiopCtrl and calling showFn would read the wrong field.
        auto* t = static_cast<TarCtrl*>(sysScsiTargCtrlGet(ch));
        auto* c = t ? nullptr : static_cast<SiopCtrl*>(sysScsiCtrlGet(ch));
        if (t) {
            printf("========================================\n");
            printf("Ultra2/3 SCSI Target Channel %d: %d - %p\n", ch <= 4 ? ch : ch - 4, t->chipType, (void*)t);
            if (t->show) t->show(t);
            shown++;
            continue;
        }
        if (!c) continue;
        printf("========================================\n");
        // Channels above 4 are printed with their number less 4, so channel 5 appears as 1.
        if (ch <= 4) printf("Ultra2/3 SCSI Initiator Channel %d: %d - %p\n", ch, (int)c->chipType, (void*)c);
        else printf("Ultra2/3 SCSI Initiator Channel %d: %p\n", ch - 4, (void*)c);
        if (c->showFn) c->showFn(c);
        shown++;
    }
    if (shown) printf("========================================\n");
    return shown;
}

// Fills a 16-word description of the channel, so row must have room for 64 bytes. When no
// controller carries that number it returns -1 and leaves row unchanged.
int scsiCtlrFind(UINT32* row, int chan) {
    for (int ch = 1; ch <= 16; ch++) {
        auto* c = static_cast<SiopCtrl*>(scsiCtrlArray[ch]);
        // Reading channel through SiopCtrl also works for a target controller, since its offset is
        // checked to be the same in both types.
        if (!c || c->channel != (UINT32)chan) continue;
        int v = 0, reset = 1;
        // The reset word is 2 when reset at power-up is disabled and 1 otherwise, including when
        // the option was never stored.
        if (scsiOptGet(&producers[ch], 8, &v) == 0 && v) reset = 2;
        if (auto* t = static_cast<TarCtrl*>(sysScsiTargCtrlGet(ch))) {
            int id = 7;
            if (scsiOptGet(&producers[ch], 3, &v) == 0 && v >= 0 && v < 16) id = v;
            // The third word is 0 for a target channel and 1 for an initiator. Bus type 5 is
            // reported as 7, and a width below 8 as 16.
            UINT32 r[16] = {4, 0xFFFFFFFF, 0, (UINT32)id, t->speed, t->termState, t->busType == 5 ? 7u : t->busType,
                            0, 0, t->width < 8 ? 16u : t->width, 0, 0, (UINT32)reset, 2, 0, 0};
            memcpy(row, r, sizeof r);
            return 0;
        }
        UINT32 r[16] = {4, 0xFFFFFFFF, 1, c->hostId, c->speed, c->termState, c->busType == 5 ? 7u : c->busType,
                        (UINT32)c->maxTarget + 1, c->maxLun, c->width < 8 ? 16u : c->width, 0, 0, (UINT32)reset, 2,
                        (UINT32)c->altId, 0};
        memcpy(row, r, sizeof r);
        return 0;
    }
    return -1;
}

// The flags test keeps target controllers out, as they have no lunTable at this offset. Ids and
// LUNs are masked to the table size, so LUN 33 looks up entry 1.
int scsiTargExist(int chan, int id, int lun) {
    auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan));
    if (!c || (c->flags & 0x01)) return 0;
    return (c->lunTable[id & 15][lun & 31].lunFlags & 0x80) ? 1 : 0;
}

// Clears only the present mark that scsiTargExist tests; the rest of the entry stays as it was.
void scsiTargDelete(int chan, int id, int lun) {
    auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan));
    if (c && !(c->flags & 0x01)) c->lunTable[id & 15][lun & 31].lunFlags &= (UINT8)~0x80;
}
