// Test helper: the emulated board built from a description, once per
// process, with the console channel's output in a pipe and the exception
// core installed.
#pragma once

#include <string>

#include "hw/board.h"

namespace ktest {

// Whether the board has been built in this process.
bool boardIsUp();
// Builds the board of description d (which must outlive the process's
// tests): serial channel 0, the console, writes into a pipe that console()
// reads, channel 1 is left unconnected, the polled output goes to channel 0,
// and the exception core is installed. hwBoardInit's status; ERROR when no
// pipe can be made. Once per process: later calls do nothing and give OK.
STATUS boardUp(HwBoardDesc* d);
// The same with the shipped default description.
STATUS defaultBoardUp();
// The console's output since the last call.
std::string console();

}  // namespace ktest
