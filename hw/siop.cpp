// Model of the 53C896 / 53C1010 SCSI I/O processor: the PCI function, the
// register file with its read and write side effects, the interrupt output,
// the general-purpose pins and the on-chip RAM. The SCRIPTS processor is in
// siop_scripts.cpp.
#include "hw/siop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hw/board.h"
#include "hw/bus.h"
#include "hw/core_timers.h"
#include "hw/pci.h"
#include "hw/seeprom.h"
#include "hw/scsi_port.h"
#include "hw/siop_priv.h"
#include "hw/uic.h"

namespace {

std::vector<HwSiop*>& chips() {
    static auto* v = new std::vector<HwSiop*>;
    return *v;
}

constexpr UINT32 REG_WINDOW = 1024, RAM_SIZE = 8192;

// ---- general-purpose pins
// GPCNTL bit n set: pin n is an input. GPIO0 and GPIO1 are open-drain to
// the EEPROM (a released line is pulled up); GPIO2 senses the bus type;
// GPIO3 reads the termination strap as an input and sets it as an output;
// GPIO4 strobes the terminator setting.

// The SCSI board's EEPROM sits on the pins of each chip's first function;
// unless told otherwise it is made when the pins are first used, kept in
// the board's state folder ("scsi-eeprom-<segment>.<device>.img").
void boardEeprom(HwSiop* s) {
    if (s->pinsSet || s->pins.eeprom || s->fn != 0) return;
    s->pinsSet = true;
    // Without a state folder (or one that is not there) the contents last
    // as long as the process, as the flash's and the NVRAM's do.
    const HwBoardDesc* d = hwBoardDesc();
    char path[300] = "";
    struct stat st;
    if (d && d->stateDir[0] && stat(d->stateDir, &st) == 0 && S_ISDIR(st.st_mode))
        snprintf(path, sizeof path, "%s/scsi-eeprom-%d.%d.img", d->stateDir, s->segment, s->pdev);
    s->pins.eeprom = hwSeepromCreate(path);
    if (!s->pins.eeprom) {
        hwReport("sym53c8xx: board EEPROM state file %s: %s", path, strerror(errno));
        s->pins.eeprom = hwSeepromCreate(nullptr);
    }
}

int masterLine(HwSiop* s, int pin) {
    UINT8 ctl = s->r[SIOP_GPCNTL], latch = s->r[SIOP_GPREG];
    return (ctl & (1 << pin)) ? 1 : (latch >> pin) & 1;
}

// GPIO4's level, noted at each edge with the board's time.
void strobeLine(HwSiop* s) {
    bool high = !(s->r[SIOP_GPCNTL] & 0x10) && (s->r[SIOP_GPREG] & 0x10);
    if (high == s->gpio4High) return;
    s->gpio4High = high;
    if (high) {
        s->strobe.riseAt = coreTimersPitPeriods();
    } else {
        s->strobe.fallAt = coreTimersPitPeriods();
        s->strobe.pulses++;
    }
}

void pinsDrive(HwSiop* s) {
    strobeLine(s);
    boardEeprom(s);
    if (s->pins.eeprom) hwSeepromLines(s->pins.eeprom, masterLine(s, 1), masterLine(s, 0));
    // The terminators follow GPIO3 while it is an output, latched when
    // the GPIO4 strobe falls.
    UINT8 ctl = s->r[SIOP_GPCNTL], latch = s->r[SIOP_GPREG];
    if (!(ctl & 0x10) && !(latch & 0x10) && !(ctl & 0x08)) {
        bool bit3 = latch & 0x08;
        s->pins.termEnabled = s->pins.lvd ? !bit3 : bit3;
    }
}

UINT8 gpregRead(HwSiop* s) {
    boardEeprom(s);
    UINT8 ctl = s->r[SIOP_GPCNTL], latch = s->r[SIOP_GPREG];
    int sda = masterLine(s, 0) & (s->pins.eeprom ? hwSeepromLines(s->pins.eeprom, masterLine(s, 1), masterLine(s, 0)) : 1);
    int scl = masterLine(s, 1);
    UINT8 in = (UINT8)(sda | scl << 1);
    if (s->pins.lvd) in |= 0x04;
    bool bit3 = s->pins.lvd ? !s->pins.termEnabled : s->pins.termEnabled;
    if (bit3) in |= 0x08;
    UINT8 v = (UINT8)((latch & ~ctl) | (in & ctl));
    return (UINT8)((v & ~3) | (in & 3));  // bits 0 and 1 read the wires
}

// ---- reset values

void registersReset(HwSiop* s) {
    memset(s->r, 0, sizeof s->r);
    s->r[SIOP_SCNTL0] = 0xC0;
    s->r[SIOP_GPCNTL] = 0x0F;
    s->r[SIOP_CTEST3] = s->chipType == 1010 ? 0x10 : 0x70;  // chip revision in bits 7-4
    s->r[SIOP_STEST4] = s->pins.lvd ? 0xC0 : 0x40;
    s->dstat = 0;
    s->sist0 = s->sist1 = 0;
    s->intf = s->sigp = false;
    s->wsr = s->wss = false;
    s->ackHeld = false;
    s->reselected = s->selected = false;
    s->lastPhase = HW_SCSI_BUS_FREE;
    siopIdsUpdate(s);
    strobeLine(s);
}

// ---- the register window

UINT8 readByte(HwSiop* s, int off) {
    switch (off) {
        case SIOP_DSTAT: {  // clears on read
            UINT8 v = (UINT8)(s->dstat | SIOP_DSTAT_DFE);
            s->dstat = 0;
            siopLineUpdate(s);
            return v;
        }
        case SIOP_SIST0: {
            UINT8 v = s->sist0;
            s->sist0 = 0;
            siopLineUpdate(s);
            return v;
        }
        case SIOP_SIST1: {
            UINT8 v = s->sist1;
            s->sist1 = 0;
            siopLineUpdate(s);
            return v;
        }
        default:
            return siopPeek(s, off);
    }
}

void writeByte(HwSiop* s, int off, UINT8 v) {
    switch (off) {
        case SIOP_ISTAT:
            if (v & SIOP_ISTAT_SRST) {
                if (!(s->r[SIOP_ISTAT] & SIOP_ISTAT_SRST)) siopChipReset(s);
                s->r[SIOP_ISTAT] = SIOP_ISTAT_SRST;
                return;
            }
            s->r[SIOP_ISTAT] = (UINT8)(v & SIOP_ISTAT_SEM);
            if (v & SIOP_ISTAT_INTF) s->intf = false;
            if (v & SIOP_ISTAT_ABRT) siopAbort(s);
            if (v & SIOP_ISTAT_SIGP) siopSigp(s);
            siopLineUpdate(s);
            return;
        case SIOP_DSP + 3:
            s->r[off] = v;
            if (!(s->r[SIOP_DMODE] & 0x01)) siopStart(s);  // not manual start mode
            return;
        case SIOP_DCNTL:
            s->r[off] = (UINT8)(v & ~0x04);
            if (v & 0x04) siopStart(s);  // STD
            siopLineUpdate(s);
            return;
        case SIOP_DSTAT: case SIOP_SIST0: case SIOP_SIST1: case SIOP_SSTAT0: case SIOP_SSTAT1:
        case SIOP_SSTAT2: case SIOP_SBCL: case SIOP_DFIFO: case SIOP_STEST0:
            return;  // read only
        default:
            siopPoke(s, off, v);
    }
}

UINT32 regRead(void* ctx, UINT32 off, int w) {
    HwScsiGuard g;
    auto* s = static_cast<HwSiop*>(ctx);
    siopTakePosted(s);  // what the processor sees of its chip has moved on
    if (off >= 256) {
        hwUnimp("sym53c8xx", "register window above 0xFF");
        return 0;
    }
    UINT32 v = 0;
    for (int k = 0; k < w; k++) v |= (UINT32)readByte(s, (int)((off + k) & 0xFF)) << (8 * k);
    return v;
}

void regWrite(void* ctx, UINT32 off, UINT32 v, int w) {
    HwScsiGuard g;
    auto* s = static_cast<HwSiop*>(ctx);
    siopTakePosted(s);
    // No register changes under a move in progress, but for the signal bits
    // of ISTAT, which the move does not touch.
    if (!(off == SIOP_ISTAT && w == 1 && !(v & (SIOP_ISTAT_SRST | SIOP_ISTAT_ABRT)))) hwScsiBusQuiet(s->bus);
    if (off >= 256) {
        hwUnimp("sym53c8xx", "register window above 0xFF");
        return;
    }
    for (int k = 0; k < w; k++) writeByte(s, (int)((off + k) & 0xFF), (UINT8)(v >> (8 * k)));
}

UINT32 ramRead(void* ctx, UINT32 off, int w) {
    HwScsiGuard g;
    return hwLeGet(static_cast<HwSiop*>(ctx)->ram + off, w);
}

void ramWrite(void* ctx, UINT32 off, UINT32 v, int w) {
    HwScsiGuard g;
    hwLePut(static_cast<HwSiop*>(ctx)->ram + off, v, w);
}

// ---- PCI

void claimsUpdate(HwSiop* s) {
    bool mem = hwPciCfgGet(s->pci, 0x04, 2) & 0x2;
    UINT32 reg = mem ? hwPciBarAddr(s->pci, 1) : 0, ram = mem ? hwPciBarAddr(s->pci, 2) : 0;
    if (reg != s->regBase) {
        if (s->regBase) hwRegRelease(s->regBase);
        s->regBase = 0;
        if (reg && hwRegClaim(reg, REG_WINDOW, HW_LITTLE_ENDIAN, regRead, regWrite, s, "sym53c8xx") == OK)
            s->regBase = reg;
    }
    if (ram != s->ramBase) {
        if (s->ramBase) hwRegRelease(s->ramBase);
        s->ramBase = 0;
        if (ram && hwRegClaim(ram, RAM_SIZE, HW_LITTLE_ENDIAN, ramRead, ramWrite, s, "sym53c8xx-ram") == OK)
            s->ramBase = ram;
    }
}

void pciChanged(void* ctx, HwPciFunc*) {
    HwScsiGuard g;
    claimsUpdate(static_cast<HwSiop*>(ctx));
}

void pciReset(void* ctx, HwPciFunc*) {
    HwScsiGuard g;
    auto* s = static_cast<HwSiop*>(ctx);
    hwScsiBusQuiet(s->bus);
    siopChipReset(s);
    claimsUpdate(s);
}

}  // namespace

// ---- what the SCRIPTS processor sees


bool siopConnected(HwSiop* s) {
    HwScsiConn c = hwScsiBusConn(s->bus);
    return c.connected && (c.initiator == &s->dev || c.target == &s->dev);
}

bool siopTargetMode(HwSiop* s) { return s->r[SIOP_SCNTL0] & 0x01; }

UINT8 siopPeek(HwSiop* s, int off) {
    switch (off) {
        case SIOP_SCNTL1:
            return (UINT8)((s->r[off] & ~0x10) | (siopConnected(s) ? 0x10 : 0));
        case SIOP_SCNTL2:
            return (UINT8)((s->r[off] & ~0x09) | (s->wsr ? 0x01 : 0) | (s->wss ? 0x08 : 0));
        case SIOP_GPREG:
            return gpregRead(s);
        case SIOP_SBDL: case SIOP_SBDL + 1: {
            // Data lines: the byte the target drives under REQ (low lane).
            int b = off == SIOP_SBDL && siopConnected(s) ? hwScsiBusData(s->bus) : -1;
            return (UINT8)(b < 0 ? 0 : b);
        }
        case SIOP_SOCL: case SIOP_SBCL: {
            // Control lines: REQ ACK BSY SEL ATN MSG C/D I/O.
            UINT8 v = 0;
            if (siopConnected(s)) {
                HwScsiConn c = hwScsiBusConn(s->bus);
                int ph = hwScsiBusPhase(s->bus);
                v |= 0x20;
                if (ph >= 0) v |= (UINT8)(0x80 | (ph & 7));
                if (c.atn) v |= 0x08;
                if (s->ackHeld) v |= 0x40;
            }
            return v;
        }
        case SIOP_DSTAT:
            return (UINT8)(s->dstat | SIOP_DSTAT_DFE);
        case SIOP_SSTAT0:
            return 0;
        case SIOP_SSTAT1: {
            int ph = siopConnected(s) ? hwScsiBusPhase(s->bus) : HW_SCSI_BUS_FREE;
            return (UINT8)(ph >= 0 ? ph & 7 : 0);
        }
        case SIOP_SSTAT2:
            return 0;
        case SIOP_ISTAT: {
            UINT8 v = (UINT8)(s->r[SIOP_ISTAT] & (SIOP_ISTAT_SEM | SIOP_ISTAT_SRST));
            if (s->sigp) v |= SIOP_ISTAT_SIGP;
            if (siopConnected(s)) v |= SIOP_ISTAT_CON;
            if (s->intf) v |= SIOP_ISTAT_INTF;
            if ((s->sist0 & s->r[SIOP_SIEN0]) || (s->sist1 & s->r[SIOP_SIEN1]) ||
                (s->sist0 & (SIOP_SIST0_UDC | SIOP_SIST0_RST | SIOP_SIST0_SGE | SIOP_SIST0_PAR | SIOP_SIST0_MA)) ||
                (s->sist1 & (SIOP_SIST1_STO | SIOP_SIST1_HTH)))
                v |= SIOP_ISTAT_SIP;
            if (s->dstat & 0x7F) v |= SIOP_ISTAT_DIP;
            return v;
        }
        case SIOP_CTEST2: {
            // Reading CTEST2 clears SIGP; bit 6 shows it.
            UINT8 v = (UINT8)((s->r[off] & ~0x40) | (s->sigp ? 0x40 : 0));
            s->sigp = false;
            return v;
        }
        case SIOP_DFBC:
            return 0;  // the DMA FIFO never holds bytes between instructions
        case SIOP_DFIFO:
            // The FIFO's byte counter runs with DBC: with the FIFO empty its
            // ten bits (CTEST5 bits 1-0 above these eight) equal DBC's low ten.
            return (UINT8)(hwLeGet(s->r + SIOP_DBC, 3) & 0xFF);
        case SIOP_CTEST5:
            return (UINT8)((s->r[off] & ~0x03) | ((hwLeGet(s->r + SIOP_DBC, 3) >> 8) & 0x03));
        case SIOP_CTEST1:
            return 0xF0;  // every byte lane of the DMA FIFO empty
        case SIOP_SWIDE:
            return s->r[off];
        case SIOP_STEST0: {
            // SSAID (7-4): the id the chip was last selected or reselected
            // as. SLT: ready to answer (re)selection. No synchronous offset
            // is ever outstanding here: SOZ is set, and SOM too when the
            // offset limit in SXFER is zero.
            UINT8 v = (UINT8)(s->r[off] & 0xF0);
            if (!siopConnected(s) && (s->r[SIOP_SCID] & 0x60)) v |= 0x08;
            v |= 0x02;
            if (!(s->r[SIOP_SXFER] & 0x3F)) v |= 0x01;
            return v;
        }
        case SIOP_STEST4: {
            UINT8 v = s->pins.lvd ? 0xC0 : 0x40;
            if (s->r[SIOP_STEST1] & 0x08) v |= 0x20;  // clock quadrupler locked
            return v;
        }
        case SIOP_SCRATCHB: case SIOP_SCRATCHB + 1: case SIOP_SCRATCHB + 2: case SIOP_SCRATCHB + 3:
            // CTEST2 bit 3: SCRATCHB shows the RAM's base address.
            if (s->r[SIOP_CTEST2] & 0x08) return (UINT8)(s->ramBase >> (8 * (off - SIOP_SCRATCHB)));
            return s->r[off];
        default:
            return s->r[off];
    }
}

void siopPoke(HwSiop* s, int off, UINT8 v) {
    switch (off) {
        case SIOP_SCNTL1: {
            bool rst = v & 0x08;
            s->r[off] = v;
            if (rst && !s->rstOut) {
                s->rstOut = true;
                hwScsiBusReset(s->bus, &s->dev);
            } else if (!rst) {
                s->rstOut = false;
            }
            return;
        }
        case SIOP_SCNTL2:
            if (v & 0x01) s->wsr = false;  // WSR, WSS: write 1 to clear
            if (v & 0x08) s->wss = false;
            s->r[off] = (UINT8)(v & ~0x09);
            return;
        case SIOP_SCID: case SIOP_RESPID0: case SIOP_RESPID1:
            s->r[off] = v;
            siopIdsUpdate(s);
            return;
        case SIOP_GPREG: case SIOP_GPCNTL:
            s->r[off] = v;
            pinsDrive(s);
            return;
        case SIOP_ISTAT:
            if (v & SIOP_ISTAT_INTF) s->intf = false;
            if (v & SIOP_ISTAT_SIGP) s->sigp = true;
            s->r[off] = (UINT8)(v & SIOP_ISTAT_SEM);
            siopLineUpdate(s);
            return;
        case SIOP_DIEN: case SIOP_SIEN0: case SIOP_SIEN1:
            s->r[off] = v;
            siopLineUpdate(s);
            return;
        case SIOP_STIME1:
            s->r[off] = v;
            if (v & 0x0F) hwUnimp("sym53c8xx", "general purpose timer (STIME1 GEN)");
            return;
        case SIOP_CCNTL0:
            s->r[off] = v;
            if (v & 0x80) hwUnimp("sym53c8xx", "phase mismatch jump (CCNTL0 ENPMJ)");
            return;
        case SIOP_DSTAT: case SIOP_SIST0: case SIOP_SIST1: case SIOP_SSTAT0: case SIOP_SSTAT1:
        case SIOP_SSTAT2: case SIOP_SBCL: case SIOP_DFIFO: case SIOP_STEST0:
            return;
        default:
            s->r[off] = v;
    }
}

namespace {

// Interrupt lines may be shared by functions (wired-OR): the source is
// active while any of its functions asserts it.
int lineUsers[UIC_SOURCES];

void lineDrive(int source, bool on) {
    if (source < 0 || source >= UIC_SOURCES) return;
    int& n = lineUsers[source];
    n += on ? 1 : -1;
    if (n < 0) n = 0;
    hwUicInput(source, n > 0 ? 1 : 0);
}

}  // namespace

void siopLineUpdate(HwSiop* s) {
    UINT8 ist = siopPeek(s, SIOP_ISTAT);
    // DMA conditions interrupt only when enabled in DIEN; SCSI ones in SIEN.
    bool dip = (s->dstat & s->r[SIOP_DIEN] & 0x7F) != 0;
    bool sip = (s->sist0 & s->r[SIOP_SIEN0]) || (s->sist1 & s->r[SIOP_SIEN1] & 0x07);
    bool on = (dip || sip || (ist & SIOP_ISTAT_INTF)) && !(s->r[SIOP_DCNTL] & 0x02);
    if (on == s->line) return;
    s->line = on;
    lineDrive(s->irqSource, on);
}

void siopChipReset(HwSiop* s) {
    if (siopConnected(s)) hwScsiBusRelease(s->bus);
    siopHalt(s);
    registersReset(s);
    siopLineUpdate(s);
}

void siopIdsUpdate(HwSiop* s) {
    UINT16 resp = (UINT16)(s->r[SIOP_RESPID0] | s->r[SIOP_RESPID1] << 8);
    s->dev.initiatorIds = resp ? resp : (UINT16)(1u << (s->r[SIOP_SCID] & 0x0F));
    s->dev.initiatorIds |= (UINT16)(1u << (s->r[SIOP_SCID] & 0x0F));
    s->dev.targetIds = (s->r[SIOP_SCID] & 0x20) ? resp : 0;  // SRE: answers selection
}

extern "C" {

HwPciFunc* hwSiopCreate(int segment, int dev, int fn, const char* kind) {
    bool c1010 = strcmp(kind, "sym53c1010") == 0;
    auto* s = new HwSiop{};
    s->segment = segment;
    s->pdev = dev;
    s->fn = fn;
    s->chipType = c1010 ? 1010 : 896;
    s->irqSource = (segment != 0 && dev < 2 && fn < 2) ? 28 + 2 * dev + fn : -1;
    s->pins.lvd = TRUE;
    s->pins.termEnabled = TRUE;
    {
        HwScsiGuard g;
        snprintf(s->busName, sizeof s->busName, "scsi.%d", (int)chips().size());
    }
    s->bus = s->homeBus = hwScsiBusCreate(s->busName, TRUE);
    hwScsiPortsOnDemand(s->bus, s->busName);
    s->dev = {&siopDevOps, s, 0, 0, c1010 ? "sym53c1010" : "sym53c896"};
    s->cv = new std::condition_variable_any;
    HwPciFuncDesc d{};
    d.vendor = 0x1000;
    d.device = c1010 ? 0x0021 : 0x000B;
    d.revision = c1010 ? 0x01 : 0x07;
    d.classCode = 0x010000;
    d.subVendor = 0x1000;
    d.subDevice = 0x1000;
    d.barSize[0] = 256;
    d.barFlags[0] = 1;
    d.barSize[1] = REG_WINDOW;
    d.barSize[2] = RAM_SIZE;
    d.intPin = 1;
    d.changed = pciChanged;
    d.reset = pciReset;
    d.ctx = s;
    HwPciFunc* f = hwPciFunctionAdd(segment, dev, fn, &d, nullptr);
    if (!f) {
        delete s->cv;
        delete s;
        return nullptr;
    }
    s->pci = f;
    HwScsiGuard g;
    registersReset(s);
    hwScsiBusAttach(s->bus, &s->dev);
    chips().push_back(s);
    return f;
}

HwSiop* hwSiopFind(int segment, int dev, int fn) {
    HwScsiGuard g;
    for (HwSiop* s : chips())
        if (s->segment == segment && s->pdev == dev && s->fn == fn) return s;
    return nullptr;
}

HwSiop* hwSiopAt(int index) {
    HwScsiGuard g;
    return index >= 0 && index < (int)chips().size() ? chips()[(size_t)index] : nullptr;
}

HwPciFunc* hwSiopPci(HwSiop* s) { return s->pci; }
int hwSiopChipType(HwSiop* s) { return s->chipType; }
HwScsiBus* hwSiopBus(HwSiop* s) { return s->bus; }
const char* hwSiopBusName(HwSiop* s) { return s->busName; }

STATUS hwSiopBusSet(HwSiop* s, HwScsiBus* bus) {
    HwScsiGuard g;
    hwScsiBusQuiet(s->bus);
    if (siopConnected(s)) hwScsiBusRelease(s->bus);
    siopHalt(s);
    hwScsiBusDetach(s->bus, &s->dev);
    if (hwScsiBusAttach(bus, &s->dev) != OK) {
        hwScsiBusAttach(s->bus, &s->dev);
        return ERROR;
    }
    s->bus = bus;
    return OK;
}

void hwSiopPinsSet(HwSiop* s, const HwSiopPins* pins) {
    HwScsiGuard g;
    s->pins = *pins;
    s->pinsSet = true;
    pinsDrive(s);
}

void hwSiopIrqSourceSet(HwSiop* s, int source) {
    HwScsiGuard g;
    if (s->line) lineDrive(s->irqSource, false);
    s->irqSource = source;
    if (s->line) lineDrive(source, true);
}

STATUS hwSiopMap(HwSiop* s, UINT32 regBase, UINT32 ramBase) {
    hwPciCfgSet(s->pci, 0x14, regBase, 4);
    hwPciCfgSet(s->pci, 0x18, ramBase, 4);
    hwPciCfgSet(s->pci, 0x04, hwPciCfgGet(s->pci, 0x04, 2) | 0x6, 2);
    HwScsiGuard g;
    claimsUpdate(s);
    return s->regBase == regBase && s->ramBase == ramBase ? OK : ERROR;
}

UINT32 hwSiopRegBase(HwSiop* s) { return s->regBase; }
UINT32 hwSiopRamBase(HwSiop* s) { return s->ramBase; }
UINT32 hwSiopRegRead(HwSiop* s, int offset, int width) { return regRead(s, (UINT32)offset, width); }
void hwSiopRegWrite(HwSiop* s, int offset, UINT32 value, int width) { regWrite(s, (UINT32)offset, value, width); }
UINT8* hwSiopRam(HwSiop* s) { return s->ram; }

void hwSiopFaultInject(HwSiop* s, int fault) { hwSiopFaultInjectAt(s, fault, -1); }

void hwSiopFaultInjectAt(HwSiop* s, int fault, int phase) {
    HwScsiGuard g;
    s->fault = fault;
    s->faultPhase = phase;
}

BOOL hwSiopBusy(HwSiop* s) {
    HwScsiGuard g;
    siopTakePosted(s);
    return s->run != SIOP_HALTED;
}

HwSiopStrobe hwSiopStrobeGet(HwSiop* s) {
    HwScsiGuard g;
    return s->strobe;
}

UINT64 hwSiopSteps(HwSiop* s) {
    HwScsiGuard g;
    return s->steps;
}

BOOL hwSiopIrq(HwSiop* s) {
    HwScsiGuard g;
    siopTakePosted(s);
    return s->line;
}

}  // extern "C"
