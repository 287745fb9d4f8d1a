// The board for the peripheral tests: a board description of the test's
// own (no state folder), the console channel's output in a pipe, the
// exception core installed; and running firmware that waits on ticks while
// the test steps the clock.
#pragma once

#include <functional>
#include <string>

namespace periph {

// The memory board's two functions at 0.10.0 and 0.10.1, as a description's [[pci]] entries.
extern const char* const kMemoryBoard;

// Builds the board once per process from the description text, with its
// state folder ("" keeps none).
void up(const std::string& toml = kMemoryBoard, const std::string& stateDir = "");
// Console output since the last call.
std::string console();
// Runs fn in a task of priority 50 and steps the clock one tick at a time
// until it returns (at most maxTicks); returns its result, or -99 when it
// did not end. The caller must be a task of lower priority.
int stepping(std::function<int()> fn, unsigned maxTicks = 20000);
// What fn wrote on the calling task's standard output and error (the
// host's descriptors 1 and 2).
std::string captured(std::function<void()> fn);

}  // namespace periph
