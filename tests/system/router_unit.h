// The running router for the system tests that reach its devices: the
// default board with no countdown, the operator's login, the SCSI devices
// mapShowDevs lists, and the SCSI-over-IP client tool.
#pragma once

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "boot_unit.h"
#include "gateClient.h"

namespace routerunit {

using bootunit::Unit;
using Address = std::tuple<int, int, int>;  // channel, id, LUN

inline const char kPrompt[] = "vxTarget > ";

inline void logIn(Unit& u) {
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.since();
    u.skipPast("login : ");
    u.type("admin");
    ASSERT_TRUE(u.waitFor("Password: ")) << u.since();
    u.skipPast("Password: ");
    u.type("bridgefw");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
}

// The SCSI entries of mapShowDevs: router LUN by address.
inline std::map<Address, int> scsiDevices(Unit& u) {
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
inline std::map<Address, int> mapped(Unit& u) {
    std::map<Address, int> devs;
    for (int k = 0; k < 60 && devs.size() < 4; k++) {
        devs = scsiDevices(u);
        if (devs.size() < 4) sleep(1);
    }
    return devs;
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

// TEST UNIT READY through SCSI over IP until the device answers GOOD, as a
// host clears the unit attentions of a device it starts to use.
inline bool ready(int devId) {
    for (int k = 0; k < 5; k++) {
        int rc = -1;
        soip(devId, "cdb 0 0 0 0 0 0", &rc);
        if (rc == 0) return true;
    }
    return false;
}

inline std::string hexOf(const std::string& bytes) {
    std::string s;
    char b[4];
    for (size_t k = 0; k < bytes.size(); k++) {
        snprintf(b, sizeof b, "%02x", (unsigned char)bytes[k]);
        s += b;
        s += (k % 16 == 15 || k + 1 == bytes.size()) ? "\n" : " ";
    }
    return s;
}

// The default board's description with no countdown, written into dir.
inline std::string defaultBoard(const std::string& dir) {
    std::string board = dir + "/board.toml";
    std::string text = ktest::slurp(std::string(BF_TOOLS_DIR) + "/../hw/boards/default.toml");
    size_t at = text.find("countdown = 3");
    if (at != std::string::npos) text.replace(at, 13, "countdown = 0");
    std::ofstream(board) << text;
    return board;
}

// The value a shell call returned (-99 when none).
inline int value(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("value = (-?\\d+)")) ? std::stoi(m[1]) : -99;
}

// The board's host gate (hw/hostgate.h) on the test's slot.
inline int gatePort() { return 52788 + bootunit::portOffset(); }

// Opens the host gate of the board described in the file.
inline void withGate(const std::string& board) {
    std::ofstream(board, std::ios::app) << "\n[gate]\nport = " << gatePort() << "\n";
}

// The default board with no countdown and its host gate open, written
// into dir.
inline std::string gatedBoard(const std::string& dir) {
    std::string board = defaultBoard(dir);
    withGate(board);
    return board;
}

// Access control's file made and the board restarted on it, so that Fibre
// Channel hosts reach more than the control LUN; the operator is logged in
// again.
inline void startWithHostTable(Unit& u) {
    ASSERT_NE(u.command("pvlFileCreate", kPrompt).find("value = 0"), std::string::npos);
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
}

// The description's Fibre Channel host on the gate, connected and logged
// in; its handle, or -1.
inline int descriptionHost(gate::Client& g) {
    if (!g.connect(gatePort())) return -1;
    int h = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    if (h <= 0 || g.request("login " + std::to_string(h)).rfind("OK", 0) != 0) return -1;
    return h;
}

// A gate host's command to target 0, lun; the unit attentions of a login,
// an access change or a device's start are taken and the command sent
// again. False when the gate did not carry it.
inline bool gateCommand(gate::Client& g, int h, int lun, const std::vector<uint8_t>& cdb, const char* dir,
                        size_t len, const void* out, gate::Result* r) {
    bool ok = false;
    for (int k = 0; k < 4; k++) {
        ok = g.command(h, 0, lun, "simple", dir, cdb.data(), cdb.size(), out, len, r, 20000);
        if (!ok || r->status != 2 || r->sense.size() < 3 || (r->sense[2] & 0x0F) != 6) break;
    }
    return ok;
}

}  // namespace routerunit
