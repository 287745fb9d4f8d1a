// The ISP Fibre Channel controller as a PCI function: configuration space,
// the register window (one read and one write function, a case per
// register), reset and the ROM's self test, the interrupt output, the
// hand-over of mailbox completions and asynchronous events, and the fault
// hooks.
#include <chrono>
#include <cstring>

#include "hw/bus.h"
#include "hw/fc/isp_priv.h"
#include "hw/uic.h"

namespace hwfc {

World& world() {
    static World* w = new World;  // outlives static destructors of callers
    return *w;
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The board wires the two Fibre Channel slots to these interrupt inputs.
int uicSourceOf(int segment, int dev, int fn) {
    if (segment == 0 && fn == 0 && dev == 7) return 26;
    if (segment == 0 && fn == 0 && dev == 8) return 27;
    return -1;
}

bool romPhaseIdentity(Isp& s) {
    // Self test done: mailbox 0 reads 0 and 1..9 hold the ROM's identity.
    const char text[6] = {'I', 'S', 'P', ' ', ' ', ' '};
    for (int k = 0; k < 3; k++)
        s.mbOut[1 + k] = s.is2300 ? (UINT16)(text[2 * k] << 8 | text[2 * k + 1])
                                  : (UINT16)(text[2 * k + 1] << 8 | text[2 * k]);
    s.mbOut[0] = 0;
    s.mbOut[4] = s.is2300 ? 1 : 3;                             // chip revision
    s.mbOut[5] = s.is2300 ? 0x0102 : 0x0001;                   // RISC revision
    s.mbOut[6] = (UINT16)(1 << 8 | (s.chip == HW_ISP2310 ? 7 : 2));  // frame buffer, FPM
    s.mbOut[7] = s.chip == HW_ISP2200A ? 4 : (s.is2300 ? 0x0105 : 3);
    if (s.is2300) {
        s.mbOut[8] = 0x0003;  // BPM
        s.mbOut[9] = 0x0007;  // sequencer
    }
    return true;
}

// Chip reset: the RISC runs its ROM again, everything the firmware knew is
// gone. A RISC reset (HCCR) leaves the host interface's interrupt control
// as it was; a soft or PCI reset clears it too.
void chipReset(Isp& s, bool riscOnly = false) {
    exchangesLost(s, true);
    s.firmware = false;
    s.initialised = false;
    s.linkUp = false;
    s.fwState = 0;
    s.loopId = NO_LOOP_ID;
    s.alpa = 0;
    s.portId = 0;
    s.topology = 0;
    s.events.clear();
    s.mbPending = false;
    s.sema = 0;
    s.riscInt = false;
    s.hostInt = false;
    s.hostStatus = 0;
    if (!riscOnly) s.intCtrl = 0;
    s.riscPaused = false;
    s.reqIn = s.reqOut = s.rspIn = s.rspOut = 0;
    s.lunEnabled = false;
    s.cmdCredit = s.notifyCredit = 0;
    s.notifyWait.clear();
    s.stuckMbox = false;
    memset(s.mbIn, 0, sizeof s.mbIn);
    memset(s.mbOut, 0, sizeof s.mbOut);
    s.mbOut[0] = 0x0004;   // self test running
    s.postReads = 3;
    updateInt(s);
}

UINT16 fifoConfig(const Isp& s) {
    // 32 KiB external FIFO (size code 4); the ISP2200A marks it valid in bit 7.
    return (UINT16)(4 << 8 | (s.chip == HW_ISP2200A ? 0x80 : 0));
}

// The buffer pool manager's status: the FIFO size in bits 8-11 (12:
// 32 KiB, as fifoConfig).
constexpr UINT16 kBpmStat = 12 << 8;

// With the frame buffer module selected (0x30 in the control/status
// register) 0x50 and 0x52 are the buffer pool manager's control and status.
bool bpmSelected(const Isp& s, UINT32 off) { return (s.ctrlStatus & 0x30) == 0x30 && (off == 0x50 || off == 0x52); }

// Registers 0x80..0x9E are banked by the select in 0xA4 (bit 0x2000 on,
// bank in bits 9-11); 0xA0..0xBE are one set.
UINT16* dumpReg(Isp& s, UINT32 off) {
    int idx = (int)(off - 0x80) / 2;
    if (off < 0xA0 && (s.dumpReg[8][18] & 0x2000)) return &s.dumpReg[(s.dumpReg[8][18] >> 9) & 7][idx];
    return &s.dumpReg[8][idx];
}

UINT16 mailboxRead(Isp& s, int k) {
    if (k == 0 && s.postReads > 0) {
        if (!s.romStuck && --s.postReads == 0) romPhaseIdentity(s);
        return 0x0004;
    }
    return s.mbOut[k];
}

void mailboxWrite(Isp& s, int k, UINT16 v) { s.mbIn[k] = v; }

// The host wrote HCCR "set host interrupt": the RISC takes the command.
void hostInterrupt(Isp& s) {
    s.hostInt = true;
    if (s.riscReset || s.riscPaused) return;  // taken when the RISC runs again
    if (s.stuckMbox) return;                  // fault: never answered
    mailboxCommand(s);
}

// Puts the next completion or event into the mailboxes when they are free.
void deliver(Isp& s) {
    if (s.mbPending || s.events.empty()) return;
    Isp::Event e = s.events.front();
    s.events.pop_front();
    s.mbPending = true;
    int n = e.completion ? (s.is2300 ? 32 : s.chip == HW_ISP2100 ? 8 : 24) : 4;
    for (int k = 0; k < n; k++) s.mbOut[k] = e.mb[k];
    if (s.is2300) {
        // Bit 14 of mailbox 0 marks a completion: 10h from the firmware,
        // 01h from the ROM; 12h is an asynchronous event.
        UINT32 code = (e.mb[0] & 0x4000) ? (s.firmware ? 0x10 : 0x01) : 0x12;
        s.hostStatus = (UINT32)e.mb[0] << 16 | 0x8000 | code;
    } else {
        s.sema = 1;
    }
    s.riscInt = true;
    updateInt(s);
}

UINT32 regRead(Isp& s, UINT32 off, int width) {
    off &= 0xFF;
    if (width == 4 && s.is2300 && off == 0x18) return s.hostStatus;
    if (width == 4) return regRead(s, off, 2) | regRead(s, off + 2, 2) << 16;
    if (width == 1) return (regRead(s, off & ~1u, 2) >> (8 * (off & 1))) & 0xFF;
    switch (off) {
        case 0x06: return s.ctrlStatus & ~1u;  // control/status
        case 0x08: return s.intCtrl;           // interrupt control
        case 0x0A:                             // interrupt status
            return (UINT16)((s.riscInt ? 0x0008 : 0) | (s.intLevel ? 0x8000 : 0));
        case 0x0C: return s.sema;              // semaphore
        case 0x0E: return nvramRead(s);        // NVRAM interface
        case 0x96: return s.fpmDiag;           // FPM diagnostic configuration
        case 0xC0:                             // HCCR
            return (UINT16)((s.hostInt ? 0x80 : 0) | (s.riscReset ? 0x40 : 0) | (s.riscPaused ? 0x20 : 0));
        case 0xCC: return gpioRead(s);         // GPIO data
        case 0xCE: return s.gpioEnable;        // GPIO enable
        default: break;
    }
    if (bpmSelected(s, off)) return off == 0x50 ? s.bpmCtrl : kBpmStat;
    if (s.is2300) {
        switch (off) {
            case 0x10: return s.reqIn;            // request in
            case 0x12: return s.reqOut;           // request out
            case 0x14: return s.rspIn;            // response in
            case 0x16: return s.rspOut;           // response out
            case 0x18: return s.hostStatus & 0xFFFF;  // host status, low
            case 0x1A: return s.hostStatus >> 16;     // host status, high
            default: break;
        }
        if (off >= 0x40 && off < 0x80) return mailboxRead(s, (int)(off - 0x40) / 2);
    } else {
        if (off >= 0x10 && off < 0x20) {
            int k = (int)(off - 0x10) / 2;
            if (s.initialised && k == 4) return s.reqOut;  // request out-pointer
            if (s.initialised && k == 5) return s.rspIn;   // response in-pointer
            return mailboxRead(s, k);
        }
    }
    if (off >= 0x80 && off < 0xC0) return *dumpReg(s, off);  // RISC and FPM register banks
    if ((s.ctrlStatus & 0x30) == 0x30 && off == 0xE2) return fifoConfig(s);  // FIFO configuration
    if (s.chip != HW_ISP2100 && !s.is2300 && off >= 0xE0) return mailboxRead(s, 8 + (int)(off - 0xE0) / 2);
    if (off == 0xE0) return s.reg0xE0;
    return s.plainReg[off / 2];  // holds what was written
}

void regWrite(Isp& s, UINT32 off, UINT32 v, int width) {
    off &= 0xFF;
    if (width == 4) {
        regWrite(s, off, v & 0xFFFF, 2);
        regWrite(s, off + 2, v >> 16, 2);
        return;
    }
    if (width == 1) {
        UINT32 old = regRead(s, off & ~1u, 2);
        UINT32 sh = 8 * (off & 1);
        regWrite(s, off & ~1u, (old & ~(0xFFu << sh)) | (v & 0xFF) << sh, 2);
        return;
    }
    UINT16 w = (UINT16)v;
    switch (off) {
        case 0x06:  // control/status: soft reset, module select
            if (w & 1) {
                chipReset(s);
                s.ctrlStatus = 0;
                if (s.is2300) s.riscPaused = false;
                return;
            }
            s.ctrlStatus = w;
            return;
        case 0x08: s.intCtrl = w; updateInt(s); return;  // interrupt control
        case 0x0C:                                       // semaphore
            s.sema = w & 1;
            if (!s.sema && s.mbPending && !s.is2300) {
                s.mbPending = false;
                if (!s.riscInt) deliver(s);
            }
            return;
        case 0x0E: nvramWrite(s, w); return;  // NVRAM interface
        case 0x96:                            // FPM diagnostic configuration
            s.fpmDiag = w;
            return;
        case 0xC0:  // HCCR
            switch (w) {
                case 0x1000: s.riscReset = true; s.firmware = false; return;
                case 0x2000: s.riscPaused = true; return;
                case 0x3000: {
                    bool wasReset = s.riscReset;
                    s.riscReset = false;
                    s.riscPaused = false;
                    if (wasReset) chipReset(s, true);
                    if (s.hostInt && !wasReset && !s.stuckMbox) mailboxCommand(s);
                    return;
                }
                case 0x4001: return;  // no RISC pause on parity error
                case 0x5000: hostInterrupt(s); return;
                case 0x6000: s.hostInt = false; return;
                case 0x7000:
                    s.riscInt = false;
                    if (s.is2300) {
                        s.hostStatus = 0;
                        s.mbPending = false;
                    }
                    deliver(s);
                    if (!s.riscInt && s.initialised && s.rspIn != s.rspOut) responseUpdate(s);
                    updateInt(s);
                    return;
                default: hwUnimp("isp", "HCCR command 0x%04X", w); return;
            }
        case 0xCC: s.gpioData = w; gpioChanged(s); return;    // GPIO data
        case 0xCE: s.gpioEnable = w; gpioChanged(s); return;  // GPIO enable
        default: break;
    }
    if (bpmSelected(s, off)) {
        if (off == 0x50) s.bpmCtrl = w;
        return;
    }
    if (s.is2300) {
        switch (off) {
            case 0x10: s.reqIn = w & 0xFF; requestRing(s); return;  // request in
            case 0x16: s.rspOut = w & 0xFF; targetDrain(s); return; // response out
            case 0x12: case 0x14: return;                            // chip-owned pointers
            default: break;
        }
        if (off >= 0x40 && off < 0x80) return mailboxWrite(s, (int)(off - 0x40) / 2, w);
    } else if (off >= 0x10 && off < 0x20) {
        int k = (int)(off - 0x10) / 2;
        mailboxWrite(s, k, w);
        if (s.initialised && k == 4) {  // request in-pointer
            s.reqIn = w & 0xFF;
            requestRing(s);
        } else if (s.initialised && k == 5) {  // response out-pointer
            s.rspOut = w & 0xFF;
            targetDrain(s);
        }
        return;
    }
    if (off >= 0x80 && off < 0xC0) {  // RISC and FPM register banks (dump selects)
        *dumpReg(s, off) = w;
        return;
    }
    if (s.chip != HW_ISP2100 && !s.is2300 && off >= 0xE0 && (s.ctrlStatus & 0x30) != 0x30)
        return mailboxWrite(s, 8 + (int)(off - 0xE0) / 2, w);
    if (off == 0xE0) {
        s.reg0xE0 = w;
        return;
    }
    s.plainReg[off / 2] = w;
}

UINT32 winRead(void* ctx, UINT32 off, int width) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp& s = *static_cast<Isp*>(ctx);
    if (s.stuckReg >= 0 && (int)(off & 0xFE) == s.stuckReg) return width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
    return regRead(s, off, width);
}

void winWrite(void* ctx, UINT32 off, UINT32 v, int width) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    regWrite(*static_cast<Isp*>(ctx), off, v, width);
}

// Decoding changed: claim the register window where the BARs put it.
void pciChanged(void* ctx, HwPciFunc* fn) {
    Isp& s = *static_cast<Isp*>(ctx);
    std::lock_guard<std::recursive_mutex> lk(world().m);
    UINT32 cmd = hwPciCfgGet(fn, 0x04, 2);
    UINT32 io = (cmd & 1) ? hwPciBarAddr(fn, 0) : 0, mem = (cmd & 2) ? hwPciBarAddr(fn, 1) : 0;
    if (io != s.ioBase) {
        if (s.ioBase) hwRegRelease(s.ioBase);
        s.ioBase = io && hwRegClaim(io, 256, HW_LITTLE_ENDIAN, winRead, winWrite, &s, "isp-io") == OK ? io : 0;
    }
    if (mem != s.memBase) {
        if (s.memBase) hwRegRelease(s.memBase);
        s.memBase =
            mem && hwRegClaim(mem, 4096, HW_LITTLE_ENDIAN, winRead, winWrite, &s, "isp-mem") == OK ? mem : 0;
    }
}

void pciReset(void* ctx, HwPciFunc*) {
    Isp& s = *static_cast<Isp*>(ctx);
    std::lock_guard<std::recursive_mutex> lk(world().m);
    chipReset(s);
}

HwPciFunc* create(int segment, int dev, int fn, const char* kind) {
    struct KindRow {
        const char* name;
        UINT32 chip;
        UINT16 device, subDevice;
        UINT8 revision;
    };
    static const KindRow rows[] = {
        {"isp2100", HW_ISP2100, 0x2100, 0x0000, 0x03}, {"isp2200", HW_ISP2200, 0x2200, 0x0009, 0x05},
        {"isp2200a", HW_ISP2200A, 0x2200, 0x0009, 0x05}, {"isp2300", HW_ISP2300, 0x2300, 0x0009, 0x01},
        {"isp2310", HW_ISP2310, 0x2300, 0x0009, 0x02},
    };
    const KindRow* r = nullptr;
    for (const KindRow& k : rows)
        if (!strcmp(k.name, kind)) r = &k;
    if (!r) return nullptr;
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    // The port is the slot's: 0 at 0.7.0 and 1 at 0.8.0, whatever else the
    // board puts in the other slot; a controller elsewhere takes a free port.
    int port = segment == 0 && fn == 0 && (dev == 7 || dev == 8) ? dev - 7 : !w.isp[0] ? 0 : 1;
    if (w.isp[port]) port = !w.isp[0] ? 0 : !w.isp[1] ? 1 : -1;
    if (port < 0) return nullptr;
    auto* s = new HwIsp;
    s->chip = r->chip;
    s->is2300 = r->chip == HW_ISP2300 || r->chip == HW_ISP2310;
    s->port = port;
    s->ram.assign(s->is2300 ? 0x20000 : 0x10000, 0);  // the ISP2300 family: code, stack and data RAM
    s->uicSource = uicSourceOf(segment, dev, fn);
    HwPciFuncDesc d{};
    d.vendor = 0x1077;
    d.device = r->device;
    d.revision = r->revision;
    d.classCode = 0x0C0400;
    d.subVendor = 0x1077;
    d.subDevice = r->subDevice;
    d.barSize[0] = 256;
    d.barFlags[0] = 1;
    d.barSize[1] = 4096;
    d.intPin = 1;
    d.changed = pciChanged;
    d.reset = pciReset;
    d.ctx = s;
    HwPciFunc* f = hwPciFunctionAdd(segment, dev, fn, &d, nullptr);
    if (!f) {
        delete s;
        return nullptr;
    }
    s->fn = f;
    w.isp[port] = s;
    // The controller's own EEPROM starts as a blank part; the GBIC slot holds
    // a 2-Gbps short-wave module on the ISP2300 family.
    memset(s->nvram, 0xFF, sizeof s->nvram);
    if (s->is2300) {
        UINT8 id[128] = {};
        id[0] = 1;
        id[2] = 1;           // SC
        id[8] = 0x20;        // short-wave laser
        id[12] = 21;         // 2.1 GBd
        memcpy(id + 20, "BFW OPTICS      ", 16);
        memcpy(id + 40, "GBIC-SW2        ", 16);
        memcpy(id + 56, "A1  ", 4);
        memcpy(id + 68, "GB0000001       ", 16);
        memcpy(id + 84, "0301150A", 8);
        UINT8 sum = 0;
        for (int k = 0; k < 63; k++) sum = (UINT8)(sum + id[k]);
        id[63] = sum;
        memcpy(s->gbicRom, id, sizeof id);
    }
    chipReset(*s);
    return f;
}

}  // namespace

void updateInt(Isp& s) {
    bool on = s.riscInt && (s.intCtrl & 0x8000) && (s.intCtrl & 0x0008);
    if (on != s.intLevel || s.uicSource < 0) {
        s.intLevel = on;
        // The board's interrupt controller sees INTA# asserted as 1, as
        // it does the SCSI processors' (its polarity register is all ones).
        if (s.uicSource >= 0) hwUicInput(s.uicSource, on ? 1 : 0);
    }
    world().cv.notify_all();
}

void raiseMailbox(Isp& s, const UINT16* out) {
    s.hostInt = false;
    Isp::Event e{};
    memcpy(e.mb, out, sizeof e.mb);
    e.completion = true;
    // A completion goes ahead of queued events.
    s.events.push_front(e);
    deliver(s);
}

void postEvent(Isp& s, UINT16 mb0, UINT16 mb1, UINT16 mb2, UINT16 mb3) {
    Isp::Event e{{mb0, mb1, mb2, mb3}, false};
    s.events.push_back(e);
    deliver(s);
}

void responseUpdate(Isp& s) {
    if (!s.riscInt && s.is2300) s.hostStatus = 0x8000 | 0x13;  // response queue update
    s.riscInt = true;
    updateInt(s);
}

}  // namespace hwfc

using namespace hwfc;

extern "C" {

STATUS hwIspRegister(void) {
    static bool done = false;
    if (done) return OK;
    done = true;
    for (const char* k : {"isp2100", "isp2200", "isp2200a", "isp2300", "isp2310"}) hwPciKindRegister(k, create);
    return OK;
}

HwIsp* hwIspAt(int port) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return port == 0 || port == 1 ? static_cast<HwIsp*>(world().isp[port]) : nullptr;
}

UINT32 hwIspChip(const HwIsp* isp) { return isp->chip; }
UINT32 hwIspRegBase(const HwIsp* isp) { return isp->memBase; }

UINT32 hwIspRegRead(HwIsp* isp, UINT32 offset, int width) { return winRead(isp, offset, width); }
void hwIspRegWrite(HwIsp* isp, UINT32 offset, UINT32 value, int width) { winWrite(isp, offset, value, width); }

int hwIspIntAsserted(const HwIsp* isp) {
    return isp->riscInt && (isp->intCtrl & 0x8000) && (isp->intCtrl & 0x0008);
}

void hwIspFault(HwIsp* isp, HwIspFaultKind kind, int arg) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp& s = *isp;
    switch (kind) {
        case HW_ISP_FAULT_NONE:
            s.stuckMbox = s.ringFull = false;
            s.badEntry = s.lateMs = s.loopbackErrors = s.ctioStatus = 0;
            s.noCmdTimer = false;
            s.romStuck = false;
            s.stuckReg = -1;
            s.abortCmds = 0;
            requestRing(s);
            break;
        case HW_ISP_FAULT_SYSTEM_ERROR:
            // The firmware stops: nothing more is taken from the rings.
            postEvent(s, 0x8002, (UINT16)arg, 2, 3);
            s.initialised = false;
            s.firmware = false;
            s.linkUp = false;
            break;
        case HW_ISP_FAULT_STUCK_MBOX: s.stuckMbox = true; break;
        case HW_ISP_FAULT_BAD_RESPONSE: s.badEntry = arg ? arg : 0x04; break;
        case HW_ISP_FAULT_LATE_CTIO: s.lateMs = arg; break;
        case HW_ISP_FAULT_CTIO_STATUS: s.ctioStatus = arg; break;
        case HW_ISP_FAULT_RING_FULL:
            s.ringFull = arg != 0;
            if (!s.ringFull) requestRing(s);
            break;
        case HW_ISP_FAULT_LOOP_DOWN:
            if (arg) linkDown(s);
            else if (s.initialised && !s.linkUp) linkBringUp(s, true);
            break;
        case HW_ISP_FAULT_LOOPBACK: s.loopbackErrors = arg; break;
        case HW_ISP_FAULT_NO_CMD_TIMER: s.noCmdTimer = arg != 0; break;
        case HW_ISP_FAULT_CMD_ABORTED: s.abortCmds = arg; break;
        case HW_ISP_FAULT_ROM_TIMEOUT: s.romStuck = arg != 0; break;
        case HW_ISP_FAULT_STUCK_REGISTER: s.stuckReg = arg >= 0 ? arg & 0xFE : -1; break;
    }
}

void hwIspCredits(const HwIsp* isp, int* commands, int* notifies) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (commands) *commands = isp->cmdCredit;
    if (notifies) *notifies = isp->notifyCredit;
}

void hwIspDestroyAll(void) {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    for (Isp*& s : w.isp) {
        if (!s) continue;
        exchangesLost(*s, true);
        if (s->memBase) hwRegRelease(s->memBase);
        if (s->ioBase) hwRegRelease(s->ioBase);
        for (Initiated* c : s->initiated) delete c;
        // The PCI function stays (the bus has no removal); it no longer
        // reaches the model.
        s->fn = nullptr;
        s = nullptr;
    }
    for (Node* n : w.nodes) delete n;
    w.nodes.clear();
    for (auto& c : w.cfg) c = World::PortCfg{};
}

}  // extern "C"
