// Helpers of the network tests: a fixture that brings the I/O system and
// the network library up in a test task, host-side peers, and waits that
// give the processor up so the router's tasks run.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "pf/kernel.h"
#include "support/host.h"
#include "support/ktest.h"

namespace nettest {

// The test body runs as a task (priority 100) with the I/O system, the
// socket driver and the host table ready.
class NetFixture : public ::testing::Test {
   protected:
    ktest::AsTask self{100};
    void SetUp() override;
};

// The process's port slot (support/host.h) gives it a port offset and a few
// plain ports.
using ktest::slot;
using ktest::slotOffset;
using ktest::slotTake;
int port(int k);  // k of 0..19

// Gives the processor up for the lifetime of the object (a host call).
struct HostBlock {
    HostBlock() { kernelHostBlockBegin(); }
    ~HostBlock() { kernelHostBlockEnd(); }
};

// Waits up to 10 s of host time, without the processor, until pred holds
// (checked with the processor); fails the test otherwise.
void waitFor(const std::function<bool()>& pred);
// Lets the router's tasks run for ms milliseconds of host time.
void idle(int ms);

// A router socket bound to port on any address (listening for TCP).
int listenOn(int port);
int bindTo(int s, int port);
// A host TCP connection to router port port on the bind address; -1.
int hostConnect(int port);
// Loads the Ethernet END device, attaches IP and sets address and netmask.
void attachEthernet(const char* addr, int mask = (int)0xffffff00);

// Runs a host command line without the processor; its exit status and
// everything it printed.
int runHost(const std::string& cmd, std::string* out = nullptr);

}  // namespace nettest
