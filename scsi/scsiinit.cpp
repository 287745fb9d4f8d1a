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
#include "pf/log.h"
#include "pf/shell.h"
#include "pf/task.h"
#include "platform/bsp/pciConfigLib.h"
#include "scsi/sn.h"

#define ROW(dv, d, f, ch, led) {0x1000, dv, 1, d, f, ch, 1, 7, 0xFF, 0x18, 3, 31, 1, 0, led, 0, nullptr}
SysScsiPciDev sysScsiPciDevTbl[8] = {
    ROW(0x000B, 1, 1, 1, 0x2), ROW(0x000B, 1, 0, 2, 0x8), ROW(0x000B, 0, 1, 3, 0x10), ROW(0x000B, 0, 0, 4, 0x20),
    ROW(0x0021, 1, 1, 1, 0x2), ROW(0x0021, 1, 0, 2, 0x8), ROW(0x0021, 0, 1, 3, 0x10), ROW(0x0021, 0, 0, 4, 0x20),
};
SysScsiPciDev* sysScsiPciDev;
int dev_elements;
void* scsiCtrlArray[17];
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
CnfProducer producers[17];
int optSet(int chan, int opt, int v) {
    UINT8 b[4];
    bfPutBe32(b, (UINT32)v);
    return setCNF(&producers[chan], opt, b, sizeof b);
}
bool fromShell() { return taskIdSelf() == shellTaskId; }
}  // namespace

int scsiSetOpt(CnfProducer* producer, int optId, void* buf, int len) {
    UINT32 code = *producer;
    int module = (int)(code >> 4) & 0xFFF;
    if ((code & 0xF) || (module != 3 && module != 18)) {
        errno = EINVAL;
        return -1;
    }
    if (optId == 0 || optId == 1 || (optId >= 3 && optId <= 8)) return 1;
    if (optId == 2) {
        int v = getInt(buf, len);
        if (v == 0 || v == 1 || v == 2 || v == 4 || (module == 18 && (v == 8 || v == 16))) return 1;
        errno = EINVAL;
        return -1;
    }
    printf("Invalid should be %d to %d\n", 0, 9);
    errno = EINVAL;
    return -1;
}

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
        if (v == 1) row->speed = 0, row->maxOffset = 0;
        else if (v == 2) row->speed = 1, row->maxOffset = 16;
        else if ((v == 8 || v == 16) && module == 18) row->speed = 3, row->maxOffset = 31;
        else row->speed = 2, row->maxOffset = 15;
    }
    if (get(3, &v) && v >= 0 && v < 16) row->hostId = (UINT8)v;
    if (get(7, &v) && v >= 0 && v < 16) row->altId = (UINT8)v;
    bit(4, 0x08);
    bit(8, 0x40);
    bit(5, 0x10);
    bit(6, 0x20);
    return 0;
}

int pmc896Iocard(SysScsiPciDev* row, UINT32 regBase, UINT32*, UINT8* busType, UINT8* termState) {
    int g = scsiNGenio(regBase);
    bool lvd = g & 0x04;
    bool term = lvd ? !(g & 0x08) : (g & 0x08);
    uprintf("USCSI %d ", row->channel);
    uprintf(lvd ? " - LVD " : " - HVD ");
    uprintf(term ? "Term Enabled\n" : "Term Disabled\n");
    *busType = lvd ? 5 : 2;
    *termState = term ? 1 : 0;
    return 0;
}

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
    if (CNFregister(nullptr, scsiSetOpt, nullptr, nullptr, p, name) == -1)
        csLogMsg((UINT32)ch << 16 | 0x120, "Unable to register %s with CNF", name);
    sysScsiSelect(row, p);
    UINT32 bar = 0;
    UINT32 w = (*pciAddr & 0xFF00) | 0x14 | 4u << 26;  // 32 bits of register 0x14
    qnvPciCfgRd((int)(*pciAddr >> 16) & 0xFF, &w, &bar);
    UINT32 regs = bar & ~0xFu;
    UINT8 busType = 0, term = 0;
    if (pmc896Iocard(row, regs, pciAddr, &busType, &term) == -1 || busType == 0) return -1;
    // Target-mode channels belong to the target-mode driver, not built here:
    // such a channel comes up as an initiator only in manufacturing test.
    if ((row->flags & 0x01) && !amemx::mfgTest()) return -1;
    SiopCtrl* c = scsi896CtrlCreate(regs, pciAddr, ch, row->hostId, row->speed, row->maxOffset, row->wide, row->flags);
    if (!c) return -1;
    c->producer = *p;
    c->initFn = scsi896CtrlInit;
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

int startScsiInitiatorChannels(void) {
    for (int ch = 1; ch <= 16; ch++) {
        auto* c = static_cast<SiopCtrl*>(scsiCtrlArray[ch]);
        if (c && !(c->flags & 0x01) && c->initFn) c->initFn(c);
    }
    return 0;
}

int scsiInit(void) {
    int mode = getFirmwareMode();
    if (mode != 0 && (mode < 2 || mode > 13)) {
        logMsg("%s: Firmware Mode = UNKNOWN\n", (int)(uintptr_t) "scsiInit");
        return -8;
    }
    dev_elements = 8;
    sysScsiPciDev = sysScsiPciDevTbl;
    const UINT16 ids[2] = {0x000B, 0x0021};
    for (UINT16 id : ids) {
        for (int inst = 0; inst < 16; inst++) {
            int bus, dev, fn;
            if (pciFindDevice(0x1000, id, inst, &bus, &dev, &fn) != OK) break;
            if (SCSIdebug > 0)
                logMsg(id == 0x000B ? "%s: Found a 896 SCSI bus %d chan %d." : "%s: Found a 1010-66Mhz SCSI bus %d chan %d.",
                       (int)(uintptr_t) "scsiInit", bus, inst + 1);
            for (int r = 0; r < dev_elements; r++) {
                SysScsiPciDev* row = &sysScsiPciDev[r];
                if (row->bus == bus && row->dev == dev && row->fn == fn && row->vendor == 0x1000 && row->device == id) {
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

const char* chanPrint(int chan) {
    static char buf[16];
    snprintf(buf, sizeof buf, chan < 5 ? "SCSI  %d" : "XSCSI %d", chan);
    return buf;
}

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
void sysScsiLedActiveSet(int ch) { if (okChan(ch)) scsiLedState[ch] |= 1; }
void sysScsiLedActiveClear(int ch) { if (okChan(ch)) scsiLedState[ch] &= ~1u; }
void sysScsiLedActiveFault(int ch) { if (okChan(ch)) scsiLedState[ch] |= 2; }
void sysScsiLedActiveFaultClear(int ch) { if (okChan(ch)) scsiLedState[ch] &= ~2u; }
void sysScsiTargLedOff(int ch) { if (okChan(ch)) scsiLedActivity[ch]++; }
void sysScsiTargLedOn(int ch) {
    if (!okChan(ch)) return;
    scsiLedActivity[ch]++;
    if (scsiLedState[ch] == 0) scsiLedState[ch] = 1;
}

void sysScsiLedUpdate(void) {
    scsiLedFaultTimer = (scsiLedFaultTimer + 1) % 60;
    for (int ch = 1; ch <= 16; ch++) {
        UINT32 m = scsiLed[ch];
        if (!m) continue;
        if (scsiLedState[ch] & 2) {
            if (scsiLedFaultTimer == 0) led_off(m);
            else if (scsiLedFaultTimer == 30) led_on(m);
        } else if (scsiLedActivity[ch]) {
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

int scsiBurstSet(int bytes) {
    if (bytes == 0) {
        printf("Restoring SCSI max burst to defaults\n");
        scsiBurstDepth = 0;
    } else {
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
        if (!sysScsiCtrlGet(ch)) continue;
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

int scsiHostIdSet(int chan, int id) {
    if (!sysScsiCtrlGet(chan)) return -1;
    if (optSet(chan, 3, id) != 0) {
        if (fromShell()) perror("scsiHostIdSet: Option setting failed ");
        return -1;
    }
    if (fromShell()) {
        printf("Id set to %d for %s\n", id, chanPrint(chan));
        printf("will take effect upon snReset %d\n", chan);
    }
    return 0;
}

int scsiHostIdGet(int chan, int quiet) {
    bool show = fromShell() && !quiet;
    if (show) printf("\n  SCSIbus    %s\n  -------    ---------------\n\n", "Id");
    int from = chan ? chan : 1, to = chan ? chan : 16, r = 0;
    for (int ch = from; ch <= to; ch++) {
        auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(ch));
        if (!c) {
            r = -1;
            continue;
        }
        int v = 7;
        if (scsiOptGet(&producers[ch], 3, &v) != 0) v = 7;
        if (show) printf("  %s    %d\n", chanPrint(ch), v);
        if (chan) r = v;
    }
    return r;
}

int scsiTransSet(int chan, int rate) {
    if (!sysScsiCtrlGet(chan)) return -1;
    if (optSet(chan, 2, rate) != 0) {
        if (fromShell()) perror("scsiTransSet: Option setting failed ");
        return -1;
    }
    if (fromShell()) {
        printf("Transfer set to %s for %s\n", scsiTransNames(rate), chanPrint(chan));
        printf("will take effect upon reboot\n");
    }
    return 0;
}

int scsiShow(int chan) {
    int shown = 0;
    for (int ch = 1; ch <= 16; ch++) {
        if (chan && ch != chan) continue;
        auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(ch));
        if (!c) continue;
        printf("========================================\n");
        if (ch <= 4) printf("Ultra2/3 SCSI Initiator Channel %d: %d - %p\n", ch, (int)c->chipType, (void*)c);
        else printf("Ultra2/3 SCSI Initiator Channel %d: %p\n", ch - 4, (void*)c);
        if (c->showFn) c->showFn(c);
        shown++;
    }
    if (shown) printf("========================================\n");
    return shown;
}

int scsiCtlrFind(UINT32* row, int chan) {
    for (int ch = 1; ch <= 16; ch++) {
        auto* c = static_cast<SiopCtrl*>(scsiCtrlArray[ch]);
        if (!c || c->channel != (UINT32)chan) continue;
        int v = 0, reset = 1;
        if (scsiOptGet(&producers[ch], 8, &v) == 0 && v) reset = 2;
        UINT32 r[16] = {4, 0xFFFFFFFF, 1, c->hostId, c->speed, c->termState, c->busType == 5 ? 7u : c->busType,
                        (UINT32)c->maxTarget + 1, c->maxLun, c->width < 8 ? 16u : c->width, 0, 0, (UINT32)reset, 2,
                        (UINT32)c->altId, 0};
        memcpy(row, r, sizeof r);
        return 0;
    }
    return -1;
}

int scsiTargExist(int chan, int id, int lun) {
    auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan));
    if (!c || (c->flags & 0x01)) return 0;
    return (c->lunTable[id & 15][lun & 31].lunFlags & 0x80) ? 1 : 0;
}

void scsiTargDelete(int chan, int id, int lun) {
    auto* c = static_cast<SiopCtrl*>(sysScsiCtrlGet(chan));
    if (c && !(c->flags & 0x01)) c->lunTable[id & 15][lun & 31].lunFlags &= (UINT8)~0x80;
}
