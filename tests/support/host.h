// Test helpers on the host's side: folders of a test's own, host files,
// host programs run with their output captured, and the router's program.
#pragma once

#include <string>
#include <vector>

namespace ktest {

// The environment that lets mtools work on a bare image file: no
// configuration file, no check of the image's geometry.
constexpr const char* kMtoolsEnv = "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";

// A new folder "/tmp/<prefix>XXXXXX"; "" when none can be made.
std::string tempDir(const char* prefix);
// Removes a folder with everything in it (rm -rf); true when rm succeeded.
bool removeTree(const std::string& dir);

// A host file's bytes ("" when it cannot be read).
std::string slurp(const std::string& path);
// Makes or truncates a host file holding bytes.
void writeFile(const std::string& path, const std::string& bytes);
// Whether a host path exists.
bool exists(const std::string& path);

// Runs a command with the host's shell, its standard error joined to its
// standard output, which is appended to *out when out is given. Its exit
// status, -1 when it could not run or did not exit. Blocks the calling
// thread: a task that must let others run wraps it in what gives up the
// processor.
int runHost(const std::string& cmd, std::string* out = nullptr);
// The same, giving the output; the exit status in *rc when rc is given.
std::string hostOutput(const std::string& cmd, int* rc = nullptr);

// Test processes run side by side: each takes a port slot of its own (held
// by a lock file until it exits), which gives it a port offset whose mapped
// well-known ports no other slot's meet. The process's slot, taken at the
// first call (from its process id when none is free).
int slot();
// One more slot (held until exit), -1 when none is free.
int slotTake();
// The port offset of a slot.
int slotOffset(int slot);

// The router's program, built beside the test executables.
std::string routerImage();
// The shell words that start the router's program (through the emulator
// when the build runs under one).
std::string routerCommand();
// Runs the router's program with args in place of the process (through the
// emulator when the build runs under one); returns only when it cannot.
void execRouter(const std::vector<std::string>& args);

}  // namespace ktest
