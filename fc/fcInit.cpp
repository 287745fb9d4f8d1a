// The ISP controllers on PCI: discovery, the driver's start-up and the
// bring-up of one controller (reset, ROM identity, FIFO, rings, options,
// interrupt, register test, firmware load and initialisation).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "board/bnx.h"
#include "board/filesys.h"
#include "board/firmwareMode.h"
#include "board/qnvPci.h"
#include "board/sysvpd.h"
#include "core/amem.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcIsp.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "platform/bsp/pciConfigLib.h"

// Finds the ISP controllers on PCI, keeps a record for each in fcSupCtrls and brings the chips
// from reset to running firmware. fcInit does this once at start-up: fcFindNextCtrl creates the
// records, then fcInitCtlr calls bringUp, which prepares memory and options and runs attempt until
// it succeeds or the retries are used up. A later fcInitCtlr with first 0 takes the same path but
// keeps the semaphores, rings and interrupt connection. The running flag, set at the end of a good
// bring-up, tells whether a port takes work.
FcCtrl* fcSupCtrls[FC_MAX_CTRLS];
// The three chip counts double as search positions: each is the index of the next device of that
// kind to look for. fcCtrlCount counts only controllers that got a record.
UINT32 fcPrim2100Count, fcPrim2200Count, fcPrim2300Count, fcCtrlCount;
int fcInitialized = 0;
// Further attempts after a failed one; 0 means a single attempt.
int fcInitCtlrRetries = 0;
// In clock ticks, waited between starting the firmware and asking its version.
int fcInitFirmwareDelay = 0;
int fcBusLatency = 240;
// Selects the memory of the request ring only; the response ring has a fixed selector.
int fcWhichMem = 2;
UINT32 fc_wwn_hi, fc_wwn_lo;
UINT8 fcMgmtConnUnitId[16];
int fcAsyncEventHandle;
char fcBuildStamp[64];

namespace {

CnfProducer fcGenProducer;

// Changes the defaults of host type, connection type and node name mode.
bool altEdition() {
    int m = getFirmwareMode();
    return m == 3 || m == 8;
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A stored 32-bit option, or the default when none is stored.
int optGet(CnfProducer* p, int id, int deflt, bool* stored = nullptr) {
    UINT8 buf[4];
    int len = sizeof buf;
    if (stored) *stored = false;
    // len goes in as the buffer size and comes back as the stored length. A failed or empty read
    // gives the default, and the stored flag lets a caller tell that from a stored value equal to
    // the default.
    if (CNFget(p, id, buf, &len) < 0 || len <= 0) return deflt;
    if (stored) *stored = true;
    return getInt(buf, len);
}

// Used only when a controller is initialised again. The 2300 family has its RISC paused around the
// reset steps; the others need a single write.
void resetChip(FcCtrl* c) {
    if (fcIs2300(c)) {
        fcWr16(c, FC_REG_CTRL_STAT, 1);
        fcWr16(c, FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
        // Ticks per second times 15, so the wait ends after about 15 seconds and the reset goes on
        // even if the pause bit never appears.
        int limit = 15 * sysClkRateGet();
        for (int k = 0; k < limit && !(fcRd16(c, FC_REG_HCCR) & FC_HCCR_RISC_PAUSED); k++) taskDelay(1);
        fcWr16(c, FC_REG_CTRL_STAT, 0x20);
        fcWr16(c, FC_REG_FPM_DIAG, 0x100);
        fcWr16(c, FC_REG_FPM_DIAG, 0);
        fcWr16(c, FC_REG_CTRL_STAT, 0);
        fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    } else {
        fcWr16(c, FC_REG_CTRL_STAT, 1);
    }
}

// Depends on the refined chip type, so it has to run after bringUp has told a 2200A from a 2200.
// Other chips return at once with fifoKB still 0.
void readFifo(FcCtrl* c) {
    if (c->chipType != FC_ISP2200A && !fcIs2300(c)) return;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
    UINT16 cs = fcRd16(c, FC_REG_CTRL_STAT);
    // The FIFO register is read under a changed CTRL_STAT with the RISC paused. The old value goes
    // back before the RISC runs again.
    fcWr16(c, FC_REG_CTRL_STAT, (UINT16)(cs | 0x30));
    UINT16 v = fcRd16(c, FC_REG_FIFO_CFG);
    fcWr16(c, FC_REG_CTRL_STAT, cs);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    // Bits 8 to 10 hold the size code: 0x0480 gives code 4, which is 32 KB. On a 2200A bit 7 must
    // be set too, or the code becomes -1, which matches no row and leaves the size at 0.
    int code = (v >> 8) & 7;
    if (c->chipType == FC_ISP2200A && !(v & 0x80)) code = -1;
    static const struct { int code; UINT32 kb; const char* text; } sizes[] = {
        {6, 8, "8K"}, {5, 16, "16K"}, {4, 32, "32K"}, {3, 64, "64K"}};
    const char* text = "unknown";
    c->fifoKB = 0;
    for (const auto& s : sizes)
        if (s.code == code) {
            c->fifoKB = s.kb;
            text = s.text;
        }
    csLogMsg(c->producer, "External FIFO depth is %s (0x%04X)", text, v);
}

// The port's options into the record (ranges and removals of unusable ones).
void readOptions(FcCtrl* c, int ispId) {
    CnfProducer p = c->producer;
    bool is2100 = c->chipType == FC_ISP2100, stored;
    // 0 to 125 are fixed loop IDs and 255 stands for a soft one.
    int hard = optGet(&p, 0, 255);
    if (!((hard >= 0 && hard <= 125) || hard == 255)) {
        csLogMsg(c->producer, "Invalid HARD ID %d!  Setting to soft.", hard);
        hard = 255;
    }
    c->hardId = (UINT8)hard;
    int fs = optGet(&p, 1, 2048);
    c->frameSize = (UINT16)((fs == 512 || fs == 1024 || fs == 2048) ? fs : 2048);
    // The port's own bit is added to whatever is stored: 0x400 for ISP 1 and 0x800 for ISP 2. A
    // stored mask therefore cannot clear it.
    c->chanMask = (UINT32)optGet(&p, 3, 0) | 1u << (ispId + 9);
    c->hostType = (UINT8)optGet(&p, 4, altEdition() ? 11 : 1);
    int mode = optGet(&p, 6, is2100 ? 1 : 17);
    // Mode bit 0x10 is not accepted on a 2100. The stored option is removed as well, so the next
    // bring-up finds the default of 1.
    if (is2100 && (mode & 0x10)) {
        remCNF(&p, 6);
        mode = 1;
    }
    c->portModeCfg = (UINT32)mode;
    int conn = optGet(&p, 7, (altEdition() && !is2100) ? 1 : 0, &stored);
    if (is2100 && conn != 0) {
        remCNF(&p, 7);
        conn = 0;
    }
    if (conn < 0 || conn > 3) conn = (altEdition() && !is2100) ? 1 : 0;  // never a value out of range
    c->connType = (UINT32)conn;
    c->portMode = c->portModeCfg;
    int speed = optGet(&p, 9, fcIs2300(c) ? 0 : 1, &stored);
    // Speed is a choice only on the 2300 family; elsewhere a stored one is deleted and 1 is used.
    if (!fcIs2300(c) && stored) {
        remCNF(&p, 9);
        speed = 1;
    }
    if (speed < 0 || speed > 2) speed = fcIs2300(c) ? 0 : 1;
    c->speed = (UINT32)speed;
    int down = optGet(&p, 11, 5);
    c->loopDownSecs = (UINT32)(fcOptValid(c->chipType, 11, down) ? down : 5);
}

// Sets the GPIO image that fcLedBezel later changes bit by bit, so it must come before the first
// LED call of an attempt.
void setGpio(FcCtrl* c) {
    if (fcIs2300(c)) {
        c->gpioEnable = 0x13;
        c->gpioData = 0x03;
    } else {
        c->gpioEnable = 0x07;
        c->gpioData = 0x07;
    }
    fcWr16(c, FC_REG_GPIO_ENABLE, c->gpioEnable);
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
}

// The interrupt argument is an int that carries the record's address. There are two entries
// because the 2300 family has its own handler.
void isrPlain(int arg) { fcHandleInterrupt(reinterpret_cast<FcCtrl*>(arg)); }
void isr2300(int arg) { fcHandleInterrupt2300(reinterpret_cast<FcCtrl*>(arg)); }

// One attempt of steps a to h; 0 or the failing step's result.
int attempt(FcCtrl* c, int first) {
    if (c->chipType != FC_ISP2100) fcWr16(c, FC_REG_HCCR, FC_HCCR_NO_PARITY_PAUSE);
    setGpio(c);
    // LED 2's bit is cleared during the attempt and set again only at its successful end, so a
    // failure leaves it cleared.
    fcLedBezel(c, 2, 1);
    // On a restart the interrupt is already connected. The lock keeps its handler from seeing a
    // list with a new head and an old tail.
    UINT32 key = fastIntLock();
    c->ledPattern = 0;
    c->shortage = 0;
    c->acceptFirst = c->acceptLast = nullptr;
    c->notifyFirst = c->notifyLast = nullptr;
    c->pendFirst = c->pendLast = nullptr;
    c->statusOwner = nullptr;
    c->statusLeft = 0;
    fastIntUnlock(key);
    fcLunOutDrop(c);  // the chip starts again: their completions cannot come
    if (first) c->reqBlockSize = fctReqBlockSize();
    // Connected once for the life of the record; retries and restarts skip this so that the
    // handler is not connected again.
    if (!c->intConnected) {
        // The low half of pciAddr holds device and function, 0x3800 for device 7; the bus is
        // passed separately.
        UINT16 addr = (UINT16)(c->pciAddr & 0xFFFF);
        if (qnvPciIntConnect2(c->pciBus, &addr, (VOIDFUNCPTR)(fcIs2300(c) ? isr2300 : isrPlain),
                              (int)(intptr_t)c) != OK) {
            csLogMsg(c->producer, "fcInitCtlr - Cannot connect interrupt");
            return -1;
        }
        c->intConnected = 1;
    }
    // These bits go in only after the handler is connected, so an interrupt finds someone to take
    // it.
    fcWr16(c, FC_REG_INT_CTRL, (UINT16)(fcRd16(c, FC_REG_INT_CTRL) | 0x8008));
    fcWr16(c, FC_REG_SEMA, 0);
    if (fcTestMailboxRegisters(c, 0x0101) != 0) return -1;
    UINT16 sum;
    // The order matters: the image is loaded, its checksum is verified, and only then is it
    // started and initialised. A failing step ends the attempt and leaves the rest undone.
    if (fcLoadFirmware(c) != 0) return -1;
    if (fcVerifyChecksum(c, &sum) != 0) return -1;
    if (fcExecFirmware(c) != 0) return -1;
    if (fcInitFirmwareDelay > 0) taskDelay(fcInitFirmwareDelay);
    fcGetFirmwareVersion(c, &c->fwMajor, &c->fwMinor, &c->fwSub);
    if (fcInitFirmware(c) != 0) return -1;
    if (fcSetFirmwareOptions(c, 0x0048) != 0) return -1;
    setGpio(c);
    fcLedBezel(c, 2, 0);
    return 0;
}

// A failed bring-up does not mark the controller running: it takes no work.
int endBringUp(FcCtrl* c, int result) {
    // Done on success too, because an address from before the reset no longer holds. fcShow prints
    // these values as no loop ID until the port's identity is read again.
    c->loopId = FC_NO_LOOP_ID;
    c->topology = 0xFF00;
    c->alpa = 0;
    c->portId = 0;
    c->running = result == 0 ? 1 : 0;
    return result;
}

int bringUp(FcCtrl* c, int ispId, int first);

}  // namespace

FcCtrl* fcCtrlOf(int ispId) {
    // An id of 0 or below wraps to a large unsigned number, so one comparison rejects both ends of
    // the range.
    unsigned k = (unsigned)(ispId - 1);
    return k < FC_MAX_CTRLS ? fcSupCtrls[k] : nullptr;
}

UINT16 fcRd16(FcCtrl* c, int off) { return sysPciInWord(c->regs + (UINT32)off); }
void fcWr16(FcCtrl* c, int off, UINT16 v) { sysPciOutWord(c->regs + (UINT32)off, v); }
UINT32 fcRd32(FcCtrl* c, int off) { return sysPciInLong(c->regs + (UINT32)off); }

// The PCI alias is added only when none of the mask's bits are set; other addresses pass
// unchanged.
UINT32 fcBusAddr(const void* p) {
    UINT32 a = (UINT32)(uintptr_t)p;
    return (a & AMEM_PROC_MEM_MASK) ? a : (a | AMEM_PCI_ALIAS);
}

int fcInIoSpace(const void* p) { return ((UINT32)(uintptr_t)p & AMEM_PROC_MEM_MASK) != 0; }

// Bus 0, function 0, device 7 is ISP 1 and device 8 is ISP 2. The id follows the slot, not the
// order in which devices are found.
int fcPciPosToIspId(int bus, int dev, int func) {
    if (bus == 0 && func == 0 && (dev == 7 || dev == 8)) return dev - 6;
    return -1;
}

int fcIspIdToPciPos(int ispId, int* bus, int* dev, int* func) {
    *bus = 0;
    *dev = ispId + 6;
    *func = 0;
    return 0;
}

// Finds at most one device per call and returns 0 only when it made a record. The count moves on
// by one each time a device is found and dealt with, so repeated calls walk through devices of the
// same kind.
int fcFindNextCtrl(int deviceId, int) {
    UINT32* count;
    switch (deviceId) {
        case 0x2100: count = &fcPrim2100Count; break;
        case 0x2200: count = &fcPrim2200Count; break;
        case 0x2300: count = &fcPrim2300Count; break;
        default: return -1;
    }
    int bus, dev, fn;
    if (pciFindDevice(FC_PCI_VENDOR, deviceId, (int)*count, &bus, &dev, &fn) != OK) return -1;
    int ispId = fcPciPosToIspId(bus, dev, fn);
    if (ispId < 0) {
        ++*count;  // a foreign position: the next search looks past it
        return -1;
    }
    // Zeroed memory matters: bringUp and attempt take null pointers and intConnected 0 to mean not
    // yet created.
    FcCtrl* c = static_cast<FcCtrl*>(calloc(1, sizeof(FcCtrl)));
    if (c == nullptr) return -1;
    fcSupCtrls[ispId - 1] = c;
    c->chipType = (UINT32)deviceId;
    // Bus from bit 16, device from bit 11, function from bit 8: device 7 on bus 0 gives 0x3800.
    c->pciAddr = (UINT32)bus << 16 | (UINT32)dev << 11 | (UINT32)fn << 8;
    c->pciBus16 = (UINT16)bus;
    c->pciBus = (UINT8)bus;
    c->pciDev = (UINT8)dev;
    c->pciFunc = (UINT8)fn;
    c->ctrlIndex = (UINT8)(ispId - 1);
    // The ISP id sits in the upper half: ISP 1 gives 0x10050. Logging and the stored options both
    // use this number.
    c->producer = (UINT32)ispId << 16 | 0x50;
    c->producerCopy = c->producer;
    pciConfigOutLong(bus, dev, fn, 0x18, 0);
    UINT32 bar1 = 0;
    pciConfigInLong(bus, dev, fn, 0x14, &bar1);
    // The low four bits of a PCI memory base register are flags, not address.
    c->regs = c->regsCopy = bar1 & ~0xFu;
    // A nonzero regs2300 is what fcIs2300 tests, so this line decides every later branch between
    // the chip families.
    if (deviceId == 0x2300) c->regs2300 = c->regs;
    ++*count;
    fcCtrlCount++;
    return 0;
}

// Returns 0 even when no controller was found or some failed to start; fcInitialized then makes
// further calls do nothing.
int fcInit(void) {
    if (fcInitialized == 1) return 0;
    snprintf(fcBuildStamp, sizeof fcBuildStamp, "Built %s at %s", __DATE__, __TIME__);
    fcFwSwapImages();
    fc_wwn_hi = my_id_hi;
    char uid[33] = {};
    sysVpdUidGet(uid);
    fc_wwn_lo = my_id_lo;
    // With a dash at position 23 the last three bytes of the name come from the hex pairs after
    // it: 12-34-56 turns a my_id_lo of 0xA0B84321 into 0xA0123456. A character that is not a hex
    // digit keeps my_id_lo whole.
    if (uid[23] == '-') {
        static const int at[6] = {24, 25, 27, 28, 30, 31};
        UINT32 v = 0;
        bool ok = true;
        for (int k : at) {
            int d = hexDigit(uid[k]);
            if (d < 0) ok = false;
            v = v << 4 | (UINT32)(d & 0xF);
        }
        if (ok) fc_wwn_lo = (my_id_lo & 0xFF000000u) | v;
    }
    fcGenProducer = CNF_PRODUCER(5, 0);
    // When registration fails nothing can be read back, so both settings take the same defaults
    // that optGet would use.
    if (CNFregister(nullptr, fcSetOpt, nullptr, nullptr, &fcGenProducer, "fcG_0") != 0) {
        csLogMsg(0, "General FC CNFregister failed; errno=0x%x", errnoGet());
        fcinPvlRegInterval = 15;
        sysNodeNameMode = altEdition() ? 1 : 0;
    } else {
        fcinPvlRegInterval = optGet(&fcGenProducer, 8, 15);
        sysNodeNameMode = optGet(&fcGenProducer, 10, altEdition() ? 1 : 0);
    }
    preSysNodeNameMode = sysNodeNameMode;
    // Done before a monitor task exists that could write a new dump.
    for (int port = 1; port <= FC_MAX_CTRLS; port++) {
        char path[80];
        snprintf(path, sizeof path, "%s/dump/fc%d.dmp", ffsRoot, port);
        fcDumpRecover(path);
    }
    fcSupCtrls[0] = fcSupCtrls[1] = nullptr;
    // A call finds one device at most, so a second controller of the same kind is found in the
    // second pass.
    for (int pass = 0; pass < 2; pass++)
        for (int id : {0x2100, 0x2200, 0x2300}) fcFindNextCtrl(id, 0);
    // Registered before the bring-up, so an event raised during it finds its receiver.
    csRegEventNotify(CS_EVCLASS_FCAL, CS_ANY, fcAsyncEventCallback, nullptr, CS_NOTIFY_ASAP,
                     &fcAsyncEventHandle);
    for (int ispId = 1; ispId <= FC_MAX_CTRLS; ispId++) {
        FcCtrl* c = fcCtrlOf(ispId);
        // A controller that fails keeps its record but gets no monitor task, and the next one is
        // still tried.
        if (c == nullptr || fcInitCtlr(ispId, 1) != 0) continue;
        c->running = 1;
        char name[16];
        snprintf(name, sizeof name, "tFcMon%d", ispId);
        int tid = taskSpawn(name, 100, 0, 20000, (FUNCPTR)fcMonTask, ispId - 1, (int)(intptr_t)c);
        if (tid == ERROR) csLogMsg(c->producer, "fcInit - Cannot spawn monitor task");
        else c->monTaskId = (UINT32)tid;
    }
    fcInitialized = 1;
    // Byte 0 is 0x10, bytes 2 and 3 are the low half of fc_wwn_hi, and bytes 4 to 7 are fc_wwn_lo,
    // high byte first. 0x1234 and 0xA0123456 give 10 00 12 34 A0 12 34 56; the rest stays zero.
    memset(fcMgmtConnUnitId, 0, sizeof fcMgmtConnUnitId);
    fcMgmtConnUnitId[0] = 0x10;
    fcMgmtConnUnitId[2] = (UINT8)(fc_wwn_hi >> 8);
    fcMgmtConnUnitId[3] = (UINT8)fc_wwn_hi;
    for (int k = 0; k < 4; k++) fcMgmtConnUnitId[4 + k] = (UINT8)(fc_wwn_lo >> (24 - 8 * k));
    return 0;
}

// Waits up to about 5 seconds for mailbox 0 to read zero, then takes the identity from the
// mailboxes behind it. It belongs right after a reset, before other commands use them.
int fcGetRomInfo(FcCtrl* c) {
    int mb0 = fcIs2300(c) ? FC_REG_MBOX0_2300 : FC_REG_MBOX0;
    int limit = 5 * sysClkRateGet();
    int k = 0;
    while (fcRd16(c, mb0) != 0) {
        if (++k > limit) {
            csLogMsg(c->producer, "fcGetRomInfo - mailbox timeout");
            return -1;
        }
        taskDelay(1);
    }
    UINT16 mb[10];
    for (int i = 1; i < 10; i++) mb[i] = fcRd16(c, mb0 + 2 * i);
    for (int i = 0; i < 3; i++) {
        UINT16 v = mb[1 + i];
        // The two families order the bytes differently: 0x4142 is AB on the 2300 family and BA on
        // the others.
        if (fcIs2300(c)) {
            c->productId[2 * i] = (char)(v >> 8);
            c->productId[2 * i + 1] = (char)v;
        } else {
            c->productId[2 * i] = (char)v;
            c->productId[2 * i + 1] = (char)(v >> 8);
        }
    }
    c->chipRev = mb[4];
    c->riscRev = mb[5];
    c->fbRev = (UINT8)(mb[6] >> 8);
    c->fpmRev = (UINT8)mb[6];
    c->romRev = mb[7];
    // Mailboxes 8 and 9 follow mailbox 7 directly only on the 2300 family, so only there are these
    // two values used.
    if (fcIs2300(c)) {
        c->bpmRev = mb[8];
        c->seqRev = mb[9];
    }
    return 0;
}

int fcInitCtlr(int ispId, int first) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    // While the port is not running only this task's mailbox commands go.
    c->initTask = (UINT32)taskIdSelf();
    int rc = bringUp(c, ispId, first);
    c->initTask = 0;
    return rc;
}

namespace {

int bringUp(FcCtrl* c, int ispId, int first) {
    c->loopDown = 1;
    if (fcRd16(c, FC_REG_HCCR) & FC_HCCR_RISC_RESET) fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    c->running = 0;
    if (first) {
        // The null mailbox semaphore marks a record that has none yet, so a repeated first
        // bring-up keeps the ones it has.
        if (c->mboxSem == nullptr) {
            c->ledSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
            c->scanSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
            c->mboxSem = semMCreate(SEM_DELETE_SAFE | SEM_Q_FIFO);
            // Starts full, so the first taker gets through, while mboxDone starts empty and makes
            // its taker wait for a give.
            c->scanReqSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
            c->mboxDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        }
        if (!c->ledSem || !c->scanSem || !c->mboxSem || !c->scanReqSem || !c->mboxDone) return -1;
        c->index = (UINT32)(ispId - 1);
    } else {
        csLogMsg(c->producer, "Reinitializing controller");
        resetChip(c);
    }
    pciConfigOutByte(c->pciBus, c->pciDev, c->pciFunc, PCI_CFG_LATENCY_TIMER, (UINT8)fcBusLatency);
    if (fcGetRomInfo(c) != 0) return endBringUp(c, -1);
    // The PCI device id cannot tell these variants apart, so the ROM revisions just read do. On a
    // restart the refined type is already set and stays.
    if (c->chipType == FC_ISP2200 && c->romRev == 4) c->chipType = FC_ISP2200A;
    if (c->chipType == FC_ISP2300 && c->fpmRev == 7) c->chipType = FC_ISP2310;
    c->fifoKB = 0;
    readFifo(c);
    // Rings of 256 * 64 = 16384 bytes each and the port table are allocated once and reused on a
    // restart.
    if (first && c->reqRing == nullptr) {
        c->reqRing = static_cast<UINT8*>(amemcalloc(FC_RING_ENTRIES, FC_ENTRY_SIZE, fcWhichMem));
        c->rspRing = static_cast<UINT8*>(amemcalloc(FC_RING_ENTRIES, FC_ENTRY_SIZE, 2));
        c->portTable = static_cast<FcPortEntry*>(ioCalloc(256, sizeof(FcPortEntry)));
        if (!c->reqRing || !c->rspRing || !c->portTable) {
            // All or nothing: the pointers are cleared after freeing, so a later first bring-up
            // allocates again.
            if (c->reqRing) amemfree(c->reqRing);
            if (c->rspRing) amemfree(c->rspRing);
            if (c->portTable) ioFree(c->portTable);
            c->reqRing = c->rspRing = nullptr;
            c->portTable = nullptr;
            return -1;
        }
        char name[16];
        snprintf(name, sizeof name, "fc_%d", ispId);
        CnfProducer p = c->producer;
        CNFregister(nullptr, fcSetOpt, nullptr, nullptr, &p, name);
    }
    // Both sides start at the head of the rings before the firmware is initialised.
    c->reqIn = c->rspOut = 0;
    // Read once per bring-up, not per attempt, so changed options take hold at the next
    // initialisation.
    readOptions(c, ispId);
    int result = 0, retries = 0;
    for (;;) {
        result = attempt(c, first);
        // With fcInitCtlrRetries at 2 there are up to three attempts.
        if (result == 0 || fcInitCtlrRetries <= 0 || retries >= fcInitCtlrRetries) break;
        retries++;
        fcWr16(c, FC_REG_CTRL_STAT, 1);
        fcWr16(c, FC_REG_CTRL_STAT, 1);
        // The chip is reset again before a retry, and its ROM must answer anew; if it does not,
        // the remaining retries are given up.
        fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
        fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
        if (fcGetRomInfo(c) != 0) {
            result = -1;
            break;
        }
    }
    if (retries > 0)
        csLogMsg(c->producer, "fcInitCtlr: Init %s after %d retries", result == 0 ? "succeeded" : "failed", retries);
    return endBringUp(c, result);
}

}  // namespace

// Leaves the RISC reset and the port not running. fcInitCtlr has to load the firmware before it
// can be used again.
int fcHaltCtlr(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
    c->running = 0;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    return 0;
}

int fcSetDefault(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    CnfProducer p = c->producer;
    // Option 3, the channel mask, is not in the list and keeps its stored value.
    for (int id : {0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12}) remCNF(&p, id);
    bool alt = altEdition();
    c->hardId = 255;
    c->frameSizeInForce = 2048;
    c->hostType = (UINT8)(alt ? 11 : 1);
    // This is the configured mode only; readOptions copies it into portMode at the next bring-up.
    c->portModeCfg = c->chipType == FC_ISP2100 ? 1 : 17;
    c->connType = (alt && c->chipType != FC_ISP2100) ? 1 : 0;
    c->loopDownSecs = 5;
    fcinPvlRegInterval = 15;
    return 0;
}
