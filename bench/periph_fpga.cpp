// Loading the FPGA's configuration (every bit clocked out through the I/O
// pins' model) against the same register writes and waits into plain RAM
// through the same accessors, measured in the same run: what the FPGA and
// I/O pin models add to every start of the board.
//
//   bench_periph_fpga [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "board/xilinx.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "hw/fpga.h"
#include "pf/hwio.h"
#include "pf/kernel.h"
#include "pf/mem.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loader's pattern of accesses with the output register in RAM.
void baseline(UINT32 reg, const UINT8* bits, int count) {
    UINT32 out = XLX_PROG;
    for (int k = 0; k < count; k++) {
        if ((bits[k / 8] >> (k % 8)) & 1)
            out |= XLX_DIN;
        else
            out &= ~XLX_DIN;
        sysOutLong(reg, out);
        xlxDly(1);
        sysOutLong(reg, out | XLX_CCLK);
        xlxDly(1);
        sysOutLong(reg, out);
        xlxDly(1);
    }
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds <= 0) {
        fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    d.stateDir[0] = 0;
    d.serial[0].connect = HW_UART_NONE;
    d.pciCount = 0;
    if (hwRamInit(FALSE) != OK || hwBoardInit(&d) != OK) {
        fprintf(stderr, "the board could not be built\n");
        return 1;
    }
    kernelEnter("tBench", 100);
    UINT32* word = static_cast<UINT32*>(pf_malloc(sizeof(UINT32)));
    UINT32 reg = (UINT32)(uintptr_t)word;
    double model = 0, plain = 0;
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        xlxInit();
        auto t1 = Clock::now();
        baseline(reg, XILINX_ARRAY, XILINX_SIZE * 8);
        auto t2 = Clock::now();
        if (!hwFpgaConfigured()) {
            fprintf(stderr, "the FPGA did not take its configuration\n");
            return 1;
        }
        model += seconds(t0, t1);
        plain += seconds(t1, t2);
    }
    printf("FPGA load: %.1f ms per load, %.1f ms for the same accesses to RAM: ratio %.2f\n",
           1000 * model / rounds, 1000 * plain / rounds, model / plain);
    pf_free(word);
    kernelLeave();
    return 0;
}
