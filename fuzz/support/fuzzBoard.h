// What the fuzzing harnesses share: the calling thread made a task of the
// emulated kernel, the I/O system, and /nvfs over a fresh host folder, each
// built once per process on first use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

// The harness runs as a task (priority 100) with the clock in real time,
// sped up so that waits in ticks pass quickly.
void kernelUp();
// kernelUp, the I/O system and /nvfs with its config, log and mgmt folders;
// returns the host folder behind /nvfs.
const std::string& nvfsUp();
// Writes a host file (replacing it).
void hostWrite(const std::string& path, const uint8_t* data, size_t size);
// Empties a host folder (keeps the folder).
void hostClear(const std::string& dir);
// Lets the tasks of higher priority than the harness's (the routing tasks)
// run to the end of what they were given.
void settle();
// Stops the harness with what went wrong (a finding) unless ok.
void need(bool ok, const char* what);
// The input as a text of at most max bytes.
std::string text(const uint8_t* data, size_t size, size_t max = 4096);

}  // namespace fuzz
