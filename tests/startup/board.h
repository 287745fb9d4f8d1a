// The default board's models for the start-up tests, with the console's
// output in a pipe, the exception core, and the board's first hardware
// pass (interrupt controller and vectors), once per process.
#pragma once

#include <string>

#include "board/sysLib.h"
#include "support/board.h"

namespace startup {

inline void boardUp() { ktest::defaultBoardUp(); }

// The console's output since the last call.
using ktest::console;

}  // namespace startup
