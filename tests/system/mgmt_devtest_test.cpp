// The device and tape test commands at the prompt of the running router,
// against the default board's disk, tape drives and library: single
// commands and their reports, blocks written and read back, the question
// before destroying data, and tape motion, data and MOVE MEDIUM through
// the selected drive and changer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

// A shell line's output, the questions it asks answered with answer.
std::string ask(Unit& u, const std::string& line, const std::string& answer) {
    u.since();
    u.type(line);
    if (!u.waitFor("(y or n) ")) return "<no question>: " + u.since();
    u.type(answer);
    if (!u.waitFor(kPrompt)) return "<no prompt>: " + u.since();
    return u.since();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// n bytes of the router's memory at expr, as the shell's d shows them.
std::string memoryOf(Unit& u, const std::string& expr, int n) {
    std::string out = u.command("d " + expr + "," + std::to_string(n) + ",1", kPrompt);
    std::string bytes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // "xxxxxxxx:  " then 16 units of "hh " (blanks outside the range)
        if (line.size() < 58 || line.compare(8, 3, ":  ") != 0) continue;
        std::istringstream units(line.substr(11, 48));
        for (std::string h; units >> h;) bytes += (char)std::stoi(h, nullptr, 16);
    }
    return bytes;
}

// The router LUN of the default board's device at SCSI id (one of each).
int lunOf(const std::map<Address, int>& devs, int id) {
    for (auto& [addr, devId] : devs)
        if (std::get<1>(addr) == id) return devId;
    return -1;
}

TEST(MgmtDevTest, DiskCommandsReachTheEmulatedDisk) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u);
    int diskLun = lunOf(devs, 0);
    std::string disk = std::to_string(diskLun);

    std::string out = u.command("tInq " + disk, kPrompt);
    EXPECT_TRUE(has(out, "inq_dtype:   00h")) << out;
    EXPECT_TRUE(has(out, "SEAGATE")) << out;
    out = u.command("tTur " + disk, kPrompt);
    EXPECT_TRUE(has(out, "Unit Ready")) << out;
    out = u.command("tReqSense " + disk, kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    // An illegal command comes back as CHECK CONDITION with its sense.
    out = u.command("tIll " + disk, kPrompt);
    EXPECT_TRUE(has(out, "Check Status returned")) << out;
    // A router LUN with no device is refused.
    out = u.command("tTur 250", kPrompt, 100);
    EXPECT_TRUE(has(out, "No Itl for 250")) << out;

    // Two blocks written from a buffer of the shell (not I/O memory) reach
    // the disk: a host reads them back.
    out = u.command("b = malloc(1024)", kPrompt);
    ASSERT_TRUE(has(out, "value = ")) << out;
    out = u.command("memset(b, 0x5a, 1024)", kPrompt);  // the C library at the prompt
    ASSERT_TRUE(has(out, "value = ")) << out;
    out = u.command("tWr " + disk + ",100,2,b", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    int rc = -1;
    out = soip(diskLun, "cdb 28 0 0 0 0 64 0 0 2 0 -i 1024", &rc);  // READ(10) of blocks 100 and 101
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, hexOf(std::string(1024, '\x5a')))) << out.substr(0, 400);

    // Blocks a host wrote come back into a buffer of the shell as the disk
    // holds them: the shell prints the buffer's first and last words.
    std::string in = tmp.path + "/in.bin";
    std::string blocks;
    for (int k = 0; k < 1024; k++) blocks += (char)(k * 7 + 3);
    std::ofstream(in, std::ios::binary) << blocks;
    out = soip(diskLun, "cdb 2a 0 0 0 0 c8 0 0 2 0 -o " + in, &rc);  // WRITE(10) of blocks 200 and 201
    EXPECT_EQ(rc, 0) << out;
    u.command("memset(b, 0, 1024)", kPrompt);
    out = u.command("tRd " + disk + ",200,2,b", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    EXPECT_EQ(hexOf(memoryOf(u, "b", 1024)), hexOf(blocks));

    // Format asks first; "n" leaves the disk alone.
    out = ask(u, "tFormat " + disk, "n");
    EXPECT_TRUE(has(out, "Aborted")) << out;
    EXPECT_FALSE(has(out, "Running Format")) << out;
}

TEST(MgmtDevTest, TapeAndChangerCommandsMoveDataAndMedia) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u);
    std::string tape = std::to_string(lunOf(devs, 4)), drive = std::to_string(lunOf(devs, 5)),
                changer = std::to_string(lunOf(devs, 6));

    // Nothing selected yet.
    std::string out = u.command("mt \"rew\",0", kPrompt);
    EXPECT_TRUE(has(out, "No device selected")) << out;
    out = u.command("tapeElemStat", kPrompt);
    EXPECT_TRUE(has(out, "No changer selected")) << out;

    // The first bus's drive: blocks written, a file mark, rewound, read;
    // the file mark comes after the four blocks.
    out = u.command("tapeSet " + tape, kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = u.command("tapeInq 0,0", kPrompt);
    EXPECT_TRUE(has(out, "inq_dtype:   01h")) << out;
    EXPECT_TRUE(has(out, "inq_vid:    \"HP      \"")) << out;
    out = u.command("mt \"rew\",0", kPrompt);
    EXPECT_TRUE(has(out, "mt: Rewind")) << out;
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = u.command("tapeWrite 4,1024", kPrompt);
    EXPECT_TRUE(has(out, "value = 4 ")) << out;
    u.command("mt \"rew\",0", kPrompt);
    out = u.command("tapeRead 4,1024", kPrompt);
    EXPECT_TRUE(has(out, "value = 4 ")) << out;
    out = u.command("mt \"fsr\",1", kPrompt);
    EXPECT_TRUE(has(out, "Reached Filemark")) << out;

    // The library's changer: its elements, the drive among them, and the
    // cartridges in its slots.
    out = u.command("chgSet " + changer, kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = u.command("tapeElemStat", kPrompt);
    EXPECT_TRUE(has(out, "Medium Transport Element")) << out;
    EXPECT_TRUE(has(out, "Import/Export Element")) << out;
    EXPECT_TRUE(has(out, "Data Transfer Element")) << out;
    EXPECT_TRUE(has(out, "Full")) << out;
    // The library's drive holds no cartridge yet.
    out = u.command("tapeSet " + drive, kPrompt);
    out = u.command("tape_make_ready", kPrompt);
    EXPECT_TRUE(has(out, "Not Ready: Medium not Present")) << out;
}

}  // namespace
