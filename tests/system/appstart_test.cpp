// The application start on a running unit: what a manufacturing-test start
// leaves out and what it still starts, and a boot line whose Ethernet
// address is empty.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "boot_unit.h"

namespace {

using bootunit::ftp;
using bootunit::Unit;

const char kPrompt[] = "vxTarget > ";

// Whether the task list of `i` has a task of this name.
bool listed(const std::string& tasks, const std::string& name) {
    return tasks.find("\n" + name + " ") != std::string::npos;
}

TEST(AppStart, AManufacturingTestStartLeavesTheApplicationPartsOut) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user f=0x20"),
           dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    std::string tasks = u.command("i", kPrompt);
    for (const char* t : {"vcm0", "vmg0", "pvlFc0", "soipd", "fctW", "sScan", "tFciAger"})
        EXPECT_TRUE(listed(tasks, t)) << t << ": " << tasks;

    std::ofstream(dir + "/diagvane.rc") << "CNFinit\ncsSrvcInit\namemInit\nrunningMfgTest = 1\nappInit\n";
    std::ofstream(dir + "/diagvane.o") << "module\n";
    ASSERT_EQ(ftp("--ftp-create-dirs -T " + dir + "/diagvane.rc URL/ffs/mt/diagvane.rc"), 0);
    ASSERT_EQ(ftp("-T " + dir + "/diagvane.o URL/ffs/mt/diagvane.o"), 0);
    u.type("diagBoot");
    ASSERT_TRUE(u.waitFor("Executing startup script /ffs/mt/diagvane.rc ...")) << u.since();
    ASSERT_NO_FATAL_FAILURE(bootunit::logInTo(u, "diagmode > "));
    tasks = u.command("i", "diagmode > ");
    // No routing core, access control or device map; the drivers, host
    // sides, the Fibre Channel initiator and the rescan still start.
    for (const char* t : {"vcm0", "vmg0", "pvlFc0", "pvlWatch1"})
        EXPECT_FALSE(listed(tasks, t)) << t << ": " << tasks;
    for (const char* t : {"soipd", "fctW", "sScan", "tFciAger"})
        EXPECT_TRUE(listed(tasks, t)) << t << ": " << tasks;
    std::string map = u.command("mapShowDevs", "diagmode > ");
    // Not even the command-and-control LUN is mapped.
    size_t rule = map.find("-----\n");
    ASSERT_NE(rule, std::string::npos) << map;
    EXPECT_EQ(map.compare(map.find('\n', rule) + 1, 8, "value = "), 0) << map;
}

TEST(AppStart, AnEmptyEthernetAddressLeavesTheNetworkServicesOut) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, "korEmac(0,0)host:vxWorks h=192.168.1.128 e= u=user f=0x20"), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    std::string boot = u.seen();
    size_t first = boot.find("Ethernet not configured\n");
    ASSERT_NE(first, std::string::npos) << boot;
    EXPECT_EQ(boot.find("Ethernet not configured\n", first + 1), std::string::npos) << boot;
    std::string tasks = u.command("i", kPrompt);
    for (const char* t : {"soipd", "tRstTrp"}) EXPECT_FALSE(listed(tasks, t)) << t << ": " << tasks;
    for (const char* t : {"vcm0", "fctW", "sScan"}) EXPECT_TRUE(listed(tasks, t)) << t << ": " << tasks;
}

}  // namespace
