// The shipped board description without its units, state folder or
// serial consoles: what the benchmarks and the fuzzing harnesses that run
// chips on the emulated board start from.
#pragma once

#include "hw/board.h"

inline void bareBoardDesc(HwBoardDesc* d) {
    hwBoardDefaults(d);
    char err[256];
    hwBoardLoad(hwBoardDefaultPath(), d, err, sizeof err);
    d->units.count = 0;
    d->stateDir[0] = 0;
    d->serial[0].connect = HW_UART_NONE;
    d->serial[1].connect = HW_UART_NONE;
}
