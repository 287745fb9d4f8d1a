// The fixture of the agent's own parts: the agent on the process's port
// slot over a fresh NVRAM file system, started as the router starts it.
#pragma once

#include <functional>

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/nvfs.h"
#include "net/nettest.h"
#include "pf/net.h"
#include "pf/snmp.h"
#include "snmp/snmpCommunity.h"
#include "snmp/snmpTraps.h"

class SnmpParts : public nvfs::NvfsTest {
   protected:
    SnmpParts() : NvfsTest(200) {}
    void SetUp() override {
        NvfsTest::SetUp();
        netPortOffsetSet(ktest::slotOffset(ktest::slot()));
        ASSERT_EQ(netLibInit(), OK);
        CNFinit(nullptr);
        snmpHoldoff = 0;
        usrMib2Init();
        ASSERT_EQ(snmpdInit(), OK);
    }
    void TearDown() override {
        csAllEventsNotify(nullptr);
        snmpdDelete();
        NvfsTest::TearDown();
    }
    void start() {
        int r = -1;
        nvfs::stepped([&] { r = varnelithSnmpInit(); });
        ASSERT_GE(r, 0);  // the number of Fibre Channel controllers
    }
    static int usrMib2Init() {
        m2SysInit((char*)"router", (char*)"c", (char*)"l", nullptr);
        m2IfInit(nullptr, nullptr);
        m2IcmpInit();
        return 0;
    }
    // Runs fn in a task, stepping the clock, and gives the agent time.
    void run(std::function<void()> fn) { nvfs::stepped(std::move(fn)); }
};
