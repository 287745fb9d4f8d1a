// Fixture of the persistent storage tests: the parts of the board that the
// flash and NVRAM need (RAM, the external bus banks as the boot ROM leaves
// them, the console writing to standard output), the flash and the NVRAM
// over state files in a folder of the test's own, the I/O system, and the
// test running as a task with a fast real-time clock (the flash layer's
// waits are ticks).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hw/nvram.h"
#include "hw/strataflash.h"
#include "support/host.h"
#include "support/pffile.h"
#include "support/ktest.h"

namespace storefix {

// Runs a host command (mtools working on bare images); its output, and its
// exit status in *rc.
std::string run(const std::string& cmd, int* rc = nullptr);
using ktest::slurp;

// Builds the parts of the board over state files in dir (once per process).
void boardUp(const std::string& dir, int lanes = HW_NVRAM_BYTE_WIDE);

// What fn printed on standard output (the task's and the polled console's).
std::string output(const std::function<void()>& fn);

// Content that tells offsets apart.
using ktest::pattern;

// Files through the I/O system.
bool put(const std::string& path, const std::string& data);
std::string get(const std::string& path);
std::vector<std::string> list(const std::string& dir);

// fsck.fat -n on an image: its exit status and report.
int fsck(const std::string& img, std::string* report);
// Every line of fsck.fat's report is one it gives for a clean volume too, or
// says what a cut between the steps of a change leaves and the volume
// mounts with: clusters allocated to no file (a cut between a file's
// allocation table and its directory entry), a second allocation table not
// yet in step with the first.
bool onlyBenignFaults(const std::string& report, const std::string& clean);

// Runs fn in a child process (the board and kernel built there from the
// state files); its exit status, HW_POWER_CUT_STATUS when a power cut
// ended it.
int inChild(const std::function<int()>& fn);

class StoreTest : public testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;
    virtual int lanes() const { return HW_NVRAM_BYTE_WIDE; }
    // The test becomes a task only when it asks (children of power-cut
    // tests build their own kernel).
    void asTask();

    std::string dir_;
    std::unique_ptr<ktest::AsTask> task_;
};

}  // namespace storefix
