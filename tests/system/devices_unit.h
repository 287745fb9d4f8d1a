// What the system tests of the default board's devices share: logging in
// on the console, the SCSI devices mapShowDevs lists, the default board
// without its countdown, and the SCSI-over-IP client run on a router LUN.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "boot_unit.h"

namespace devunit {

using Address = std::tuple<int, int, int>;  // channel, id, LUN

inline const char kPrompt[] = "vxTarget > ";

inline void logIn(bootunit::Unit& u) {
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.since();
    u.skipPast("login : ");
    u.type("admin");
    ASSERT_TRUE(u.waitFor("Password: ")) << u.since();
    u.skipPast("Password: ");
    u.type("bridgefw");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
}

// The SCSI entries of mapShowDevs: router LUN by address.
inline std::map<Address, int> scsiDevices(bootunit::Unit& u) {
    std::map<Address, int> devs;
    std::string out = u.command("mapShowDevs", kPrompt);
    std::regex row(R"((\d{3}) +SCSI +(\d{3}) +(\d{3}) +(\d{3}) )");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            devs[{std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])}] = std::stoi(m[1]);
    }
    return devs;
}

// Waits until the four devices of the default board are mapped.
inline std::map<Address, int> mapped(bootunit::Unit& u) {
    std::map<Address, int> devs;
    for (int k = 0; k < 60 && devs.size() < 4; k++) {
        devs = scsiDevices(u);
        if (devs.size() < 4) sleep(1);
    }
    return devs;
}

// The default board, started without its countdown.
inline std::string defaultBoard(const std::string& dir) {
    std::string board = dir + "/board.toml";
    std::string text = ktest::slurp(std::string(BF_TOOLS_DIR) + "/../hw/boards/default.toml");
    size_t at = text.find("countdown = 3");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 13, "countdown = 0");
    std::ofstream(board) << text;
    return board;
}

// The command line of bf-soip on router LUN devId with args.
inline std::string soipCommand(int devId, const std::string& args) {
#ifdef BF_EXEC_EMULATOR
    std::string tool = BF_EXEC_EMULATOR " tools/bf-soip";
#else
    std::string tool = "tools/bf-soip";
#endif
    return tool + " -p " + std::to_string(52787 + bootunit::portOffset()) + " -L " + std::to_string(devId) + " " +
           args;
}

// bf-soip on router LUN devId with args (a shell command line's tail).
inline std::string soip(int devId, const std::string& args, int* rc = nullptr) {
    std::string out;
    int r = ktest::runHost(soipCommand(devId, args), &out);
    if (rc != nullptr) *rc = r;
    return out;
}

}  // namespace devunit
