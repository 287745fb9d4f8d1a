// A 4 KiB read by a SCRIPTS program from a memory-backed disk on the bus
// (selection, IDENTIFY, READ(10), data, status, COMMAND COMPLETE,
// disconnection), started by a task's register write, against the task
// switch and the bare copy of the same bytes measured in the same run.
//
//   bench_scsi_siop [rounds]
//
// The aim: a read costs at most three task switches plus the copy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench/support/taskSwitch.h"
#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"
#include "hw/scsi_port.h"
#include "hw/siop.h"
#include "hw/uic.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "tools/scripts/scripts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace scripts;

constexpr UINT32 REG = 0x80100000, RAMB = 0x80200000;
HwSiop* chip;
UINT32 mem;

double nsSince(Clock::time_point t0, int rounds) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
}


double bareCopy(int rounds) {
    UINT8* src = static_cast<UINT8*>(hwPhysPtr(mem + 0x20000));
    UINT8* dst = static_cast<UINT8*>(hwPhysPtr(mem + 0x30000));
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; k++) {
        src[k & 4095] = (UINT8)k;
        memcpy(dst, src, 4096);
        asm volatile("" ::"r"(dst) : "memory");
    }
    return nsSince(t0, rounds);
}

void put32(UINT32 a, UINT32 v) { hwLePut(static_cast<UINT8*>(hwPhysPtr(a)), v, 4); }

// The read program: I/O table at DSA (select word, message-out, command,
// data, status, message-in entries); INTFLY, then INT 0x10 when done.
void buildRead(Program& p) {
    p.selectTable(0, true, scripts::abs(0));
    p.moveTable(PH_MSG_OUT, 8);
    p.moveTable(PH_COMMAND, 16);
    p.jump(lab("status"), when(PH_STATUS));  // CHECK CONDITION: no data
    p.moveTable(PH_DATA_IN, 24);
    p.label("status");
    p.moveTable(PH_STATUS, 32);
    p.moveTable(PH_MSG_IN, 40);
    p.clear(ACK);
    p.waitDisconnect();
    p.intfly(1);
    p.intr(0x10);
}

volatile int completions;

void chipInt(int, void*) {
    // What a driver's handler does: read ISTAT, clear INTF, take DSTAT.
    UINT8 ist = sysInByte(REG + SIOP_ISTAT);
    if (ist & SIOP_ISTAT_INTF) sysOutByte(REG + SIOP_ISTAT, SIOP_ISTAT_INTF);
    if (ist & SIOP_ISTAT_DIP) sysInByte(REG + SIOP_DSTAT);
    sysDcrOutLong(UIC0_SR, UIC_BIT(28));
    completions = completions + 1;
}

// Reads through the register accessors as the firmware would; with irq,
// the completion interrupt runs its handler.
double scriptsRead(int rounds, bool irq, bool* ok) {
    UINT32 tbl = mem + 0x1000, data = mem + 0x10000;
    UINT8* h = static_cast<UINT8*>(hwPhysPtr(mem + 0x2000));
    static const UINT8 cdb[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    h[0] = 0x80;
    memcpy(h + 0x100, cdb, 10);
    put32(tbl + 0, 1u << 16);
    put32(tbl + 8, 1), put32(tbl + 12, mem + 0x2000);
    put32(tbl + 16, 10), put32(tbl + 20, mem + 0x2100);
    put32(tbl + 24, 4096), put32(tbl + 28, data | 0x08000000);
    put32(tbl + 32, 1), put32(tbl + 36, mem + 0x2200);
    put32(tbl + 40, 1), put32(tbl + 44, mem + 0x2300);
    sysPciOutLong(REG + SIOP_DSA, tbl);
    completions = 0;
    if (irq) {
        cpuVecHandlerSet(_EXC_OFF_INTR, chipInt);
        hwSiopIrqSourceSet(chip, 28);
        sysDcrOutLong(UIC0_PR, 0xFFFFFFFF);
        sysDcrOutLong(UIC0_SR, 0xFFFFFFFF);
        sysDcrOutLong(UIC0_ER, UIC_BIT(28));
    }
    *ok = true;
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; k++) {
        sysPciOutLong(REG + SIOP_DSP, RAMB);
        if (!irq) {
            sysOutByte(REG + SIOP_ISTAT, SIOP_ISTAT_INTF);
            sysInByte(REG + SIOP_DSTAT);
        }
    }
    double ns = nsSince(t0, rounds);
    if (h[0x200] != 0 || sysPciInLong(REG + SIOP_DSPS) != 0x10 || (irq && completions != rounds)) *ok = false;
    if (irq) sysDcrOutLong(UIC0_ER, 0);
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20000;
    if (rounds <= 0) rounds = 20000;
    hwRamInit(FALSE);
    hwPciInit();
    hwUicInit();
    hwPciCreateKind(0, 5, 0, "sym53c896", nullptr);
    chip = hwSiopFind(0, 5, 0);
    if (!chip || hwSiopMap(chip, REG, RAMB) != OK) {
        fprintf(stderr, "bench_scsi_siop: no chip\n");
        return 1;
    }
    mem = hwRamLow() + 0x00100000;
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BENCH");
    snprintf(c.id.product, sizeof c.id.product, "RAMDISK");
    c.id.type = HW_LU_TYPE_DISK;
    c.id.ansi = 3;
    c.blockSize = 512;
    c.blocks = 2048;
    c.loaded = 1;
    if (!hwLuCreate("scsi.bench", 1, 0, &c, "") || !hwScsiPortCreate(hwSiopBus(chip), 1, "scsi.bench")) {
        fprintf(stderr, "bench_scsi_siop: no disk\n");
        return 1;
    }
    hwSiopRegWrite(chip, SIOP_SCID, 0x47, 1);
    hwSiopRegWrite(chip, SIOP_STIME0, 0x0C, 1);
    Program p;
    buildRead(p);
    std::vector<uint32_t> w = p.image(RAMB);
    for (size_t k = 0; k < w.size(); k++) hwLePut(hwSiopRam(chip) + 4 * k, w[k], 4);

    kernelEnter("tBench", 100);
    bool ok = true, okIrq = true;
    scriptsRead(4, false, &ok);  // the power-on unit attention
    double sw = benchTaskSwitch(rounds);
    double copy = bareCopy(rounds);
    double rd = scriptsRead(rounds, false, &ok);
    double rdIrq = scriptsRead(rounds, true, &okIrq);
    kernelLeave();
    printf("%d rounds\n", rounds);
    printf("task switch                    %8.0f ns (baseline)\n", sw);
    printf("bare copy of 4 KiB             %8.0f ns (baseline)\n", copy);
    printf("SCRIPTS 4 KiB read             %8.0f ns  (read - copy) / switch %.2f  read / (3 switches + copy) %.2f%s\n",
           rd, (rd - copy) / sw, rd / (3 * sw + copy), ok ? "" : "  FAILED");
    printf("  with its completion interrupt %7.0f ns  (read - copy) / switch %.2f  read / (3 switches + copy) %.2f%s\n",
           rdIrq, (rdIrq - copy) / sw, rdIrq / (3 * sw + copy), okIrq ? "" : "  FAILED");
    fflush(stdout);
    _exit(ok && okIrq ? 0 : 1);
}
