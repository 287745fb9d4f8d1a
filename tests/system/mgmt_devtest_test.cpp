// The device and tape test commands at the prompt of the running router,
// against the default board's disk, tape drives and library: single
// commands and their reports, blocks written and read back, the question
// before destroying data, and tape motion, data and MOVE MEDIUM through
// the selected drive and changer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gateClient.h"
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

// A board of the given description booted and logged in, with the devices
// its scans mapped.
struct Booted {
    bootunit::TempDir tmp;
    Unit u;
    std::map<Address, int> devs;
    explicit Booted(std::string (*board)(const std::string&))
        : u(board(tmp.path), tmp.path + "/state") {
        logIn(u);
        devs = mapped(u);
    }
};

TEST(MgmtDevTest, DiskCommandsReachTheEmulatedDisk) {
    Booted b(defaultBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    const std::map<Address, int>& devs = b.devs;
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
    std::string in = b.tmp.path + "/in.bin";
    std::string blocks;
    for (int k = 0; k < 1024; k++) blocks += (char)(k * 7 + 3);
    std::ofstream(in, std::ios::binary) << blocks;
    out = soip(diskLun, "cdb 2a 0 0 0 0 c8 0 0 2 0 -o " + in, &rc);  // WRITE(10) of blocks 200 and 201
    EXPECT_EQ(rc, 0) << out;
    u.command("memset(b, 0, 1024)", kPrompt);
    out = u.command("tRd " + disk + ",200,2,b", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    EXPECT_EQ(hexOf(memoryOf(u, "b", 1024)), hexOf(blocks));

    // Above 2 MiB the disk handler moves the data in pieces: each reaches
    // its place in the shell's buffer and on the disk.
    const int big = 4200 * 512;
    std::string wide;
    for (int k = 0; k < big; k++) wide += (char)(k * 13 + k / 509);
    std::ofstream(in, std::ios::binary) << wide;
    out = soip(diskLun, "cdb 2a 0 0 0 3 e8 0 10 68 0 -o " + in, &rc);  // 4200 blocks at 1000
    ASSERT_EQ(rc, 0) << out;
    out = u.command("w = malloc(4200*512)", kPrompt);
    ASSERT_TRUE(has(out, "value = ")) << out;
    out = u.command("tRd " + disk + ",1000,4200,w", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    EXPECT_EQ(hexOf(memoryOf(u, "w+2097136", 64)), hexOf(wide.substr(2097136, 64)));
    out = u.command("tWr " + disk + ",10000,4200,w", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = soip(diskLun, "cdb 28 0 0 0 27 10 0 10 68 0 -i " + std::to_string(big), &rc);  // at 10000
    EXPECT_EQ(rc, 0) << out.substr(0, 200);
    EXPECT_TRUE(out.find(hexOf(wide)) == 0) << out.substr(0, 200);

    // Format asks first; "n" leaves the disk alone.
    out = ask(u, "tFormat " + disk, "n");
    EXPECT_TRUE(has(out, "Aborted")) << out;
    EXPECT_FALSE(has(out, "Running Format")) << out;
}

// The default board with its first disk made small enough for the
// butterfly test to sweep it.
std::string smallDiskBoard(const std::string& dir) {
    std::string board = defaultBoard(dir);
    std::string text = ktest::slurp(board);
    size_t at = text.find("blocks = 2097152");
    if (at != std::string::npos) text.replace(at, 16, "blocks = 2048");
    std::ofstream(board) << text;
    return board;
}

// What the data commands read into a buffer of the shell is what a host
// reads from the disk; what they write from it is what the disk then holds.
// Steps 3 and 4 of a health check send INQUIRY and TEST UNIT READY to
// every device (a tape passes step 4 without one): all sound, no bus
// reset, nothing in the log but the check's own records.
TEST(MgmtDevTest, HealthCheckOfEveryDevicePassesWithoutABusReset) {
    Booted b(defaultBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    std::string before = u.command("loggerDumpCurrent", kPrompt);
    std::string out = u.command("hlthChkNow", kPrompt, 120);
    EXPECT_TRUE(has(out, "Step 4 -- Checking Device States")) << out;
    EXPECT_TRUE(has(out, "Health Check: Passed")) << out;
    EXPECT_FALSE(has(out, "failed")) << out;
    // The start's bus resets only.
    std::string log = u.command("loggerDumpCurrent", kPrompt);
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(log, "Bus RESET"), count(before, "Bus RESET")) << log;
    EXPECT_FALSE(has(log, "Bus Fault")) << log;
    EXPECT_FALSE(has(log, "scWait")) << log;
}

// A write the disk answers after the command's time limit: the shell has
// its prompt back at once, the memory the caller gives back is never
// touched, and the disk ends up holding the caller's bytes.
TEST(MgmtDevTest, ATimedOutWriteStillWritesTheCallersBytes) {
    Booted b(gatedBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    const std::map<Address, int>& devs = b.devs;
    int diskLun = lunOf(devs, 0);
    std::string disk = std::to_string(diskLun);
    ASSERT_TRUE(ready(diskLun));
    u.command("pw = malloc(512)", kPrompt);
    u.command("memset(pw, 0x77, 512)", kPrompt);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    ASSERT_EQ(g.request("fault scsi.0 0 0 slow 4000 0x2a 1"), "OK");
    u.command("tcodeTimeout = 1", kPrompt);
    std::string out = u.command("tWr " + disk + ",9,1,pw", kPrompt);
    EXPECT_TRUE(has(out, "No answer within 1 seconds")) << out;
    sleep(5);
    int rc = -1;
    out = soip(diskLun, "cdb 28 0 0 0 0 9 0 0 1 0 -i 512", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, hexOf(std::string(512, '\x77')))) << out.substr(0, 400);

    // A read that answers late: its data lands in the command's own buffer,
    // not in I/O memory given out again meanwhile.
    u.command("pr = malloc(512)", kPrompt);
    ASSERT_EQ(g.request("fault scsi.0 0 0 slow 4000 0x28 1"), "OK");
    out = u.command("tRd " + disk + ",9,1,pr", kPrompt);
    EXPECT_TRUE(has(out, "No answer within 1 seconds")) << out;
    u.command("v2 = ioMalloc(512)", kPrompt);
    u.command("memset(v2, 0x11, 512)", kPrompt);
    sleep(6);
    EXPECT_EQ(hexOf(memoryOf(u, "v2", 512)), hexOf(std::string(512, '\x11')));
}

// READ BUFFER of the configuration backup through the control LUN: on a
// full /nvfs the backup cannot be written whole and the command fails;
// with room again it reads the whole container.
TEST(MgmtDevTest, ReadBufferOfTheBackupFailsOnAFullNvfs) {
    Booted b(defaultBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    u.command("soipInbandManage = 1", kPrompt);
    // Files of falling sizes until not even a small one fits (a failed
    // upload leaves nothing).
    std::string out;
    int files = 0;
    for (int size : {40960, 4096, 512}) {
        std::string piece = b.tmp.path + "/piece.bin";
        std::ofstream(piece, std::ios::binary) << std::string((size_t)size, 'f');
        while (files < 200 && bootunit::ftp("-T " + piece + " URL%2Fnvfs/fill" + std::to_string(files), &out) == 0)
            files++;
    }
    ASSERT_GT(files, 0);
    int rc = -1;
    ASSERT_TRUE(ready(0));
    out = soip(0, "cdb 3c 2 0 0 0 0 0 40 0 0 -i 16384", &rc);
    EXPECT_NE(rc, 0) << out;
    for (int k = 0; k < files; k++) u.command("remove \"/nvfs/fill" + std::to_string(k) + "\"", kPrompt);
    out = soip(0, "cdb 3c 2 0 0 0 0 0 40 0 0 -i 16384", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(has(out, "51 4e 56 4d 47 48 44 52")) << out.substr(0, 400);  // "QNVMGHDR"
}

TEST(MgmtDevTest, DataCommandsMoveWhatTheDiskHolds) {
    Booted b(smallDiskBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    const std::map<Address, int>& devs = b.devs;
    int diskLun = lunOf(devs, 0);
    std::string disk = std::to_string(diskLun);
    std::string out = u.command("b = malloc(8192)", kPrompt);
    ASSERT_TRUE(has(out, "value = ")) << out;
    int rc = -1;

    // Sense commands: the buffer holds the disk's answer, byte for byte.
    struct Read {
        std::string shell, cdb;
        int bytes;
    } const reads[] = {
        {"tModeSense " + disk + ",1,b,255,0", "1a 8 1 0 ff 0 -i 255", 16},  // read-write error recovery
        {"tModeSense " + disk + ",8,b,300,1", "5a 0 8 0 0 0 0 1 2c 0 -i 300", 36},  // caching, 10-byte form
        {"tLs " + disk + ",0,b,64", "4d 0 40 0 0 0 0 0 40 0 -i 64", 8},  // supported log pages
    };
    for (const Read& r : reads) {
        u.command("memset(b, 0xee, 512)", kPrompt);
        out = u.command(r.shell, kPrompt);
        EXPECT_TRUE(has(out, "value = 0 ")) << r.shell << ": " << out;
        std::string got = memoryOf(u, "b", r.bytes);
        out = soip(diskLun, "cdb " + r.cdb, &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_TRUE(has(out, hexOf(got) + "data in " + std::to_string(r.bytes) + " bytes")) << r.shell << ":\n"
                                                                                           << hexOf(got) << out;
    }
    // The serial number page as characters, from the disk's own bytes.
    std::string page = soip(diskLun, "cdb 12 1 80 0 fa 0 -i 250", &rc);
    std::istringstream hex(page.substr(0, page.find("data in")));
    std::string vpd;
    for (std::string h; hex >> h;) vpd += (char)std::stoi(h, nullptr, 16);
    ASSERT_GE(vpd.size(), 4u) << page;
    char head[64];
    snprintf(head, sizeof head, "Type   %02xh\nPage   80h\nLength %02xh\n", vpd[0] & 0xFF, vpd[3] & 0xFF);
    std::string want = head + vpd.substr(4) + "\n " + std::to_string(vpd.size() - 4) + " \n";
    out = u.command("tInqAscii " + disk + ",0x80", kPrompt);
    EXPECT_TRUE(has(out, want)) << out << want;

    // MODE SELECT from the buffer: the page as read, with other read
    // retries, is the disk's page from then on.
    u.command("tModeSense " + disk + ",1,b,255,0", kPrompt);
    u.command("memset(b, 0, 1)", kPrompt);  // the mode data length is reserved in MODE SELECT
    u.command("memset(b+7, 0x22, 1)", kPrompt);
    out = u.command("tModeSelect " + disk + ",b,16,0", kPrompt);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = soip(diskLun, "cdb 1a 8 1 0 ff 0 -i 255", &rc);
    EXPECT_TRUE(has(out, "81 0a c0 22 ")) << out;

    // Erasing 4 blocks zeroes those and leaves the next ones alone; erasing
    // the whole disk zeroes its last block too.
    std::string in = b.tmp.path + "/in.bin", pattern;
    for (int k = 0; k < 8 * 512; k++) pattern += (char)(k % 251 + 1);
    std::ofstream(in, std::ios::binary) << pattern;
    for (const char* at : {"0 0", "7 f8"}) {  // blocks 0 and 2040 on
        out = soip(diskLun, std::string("cdb 2a 0 0 0 ") + at + " 0 0 8 0 -o " + in, &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    out = ask(u, "tErase " + disk + ",4", "y");
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = soip(diskLun, "cdb 28 0 0 0 0 0 0 0 8 0 -i 4096", &rc);
    EXPECT_TRUE(has(out, hexOf(std::string(2048, '\0') + pattern.substr(2048)))) << out.substr(0, 400);
    out = ask(u, "tErase " + disk, "y");
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    out = soip(diskLun, "cdb 28 0 0 0 7 f8 0 0 8 0 -i 4096", &rc);
    EXPECT_TRUE(has(out, hexOf(std::string(4096, '\0')))) << out.substr(0, 400);

    // The butterfly test writes one buffer from both ends towards the
    // middle: the first and the last blocks it wrote hold the same data,
    // which is not what was there before.
    out = soip(diskLun, "cdb 2a 0 0 0 0 c8 0 0 8 0 -o " + in, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = u.command("diskTest " + disk + ",1,1,8", kPrompt, 60);
    EXPECT_TRUE(has(out, "Writing : \nReading : \nvalue = 0 ")) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Disk Butterfly Test: From 200 to (\\d+) \n"))) << out;
    int last = std::stoi(m[1]);
    EXPECT_GE(last, 2032) << out;  // the disk's end less the 8 blocks
    char cdb[64];
    snprintf(cdb, sizeof cdb, "cdb 28 0 0 0 %x %x 0 0 8 0 -i 4096", last >> 8, last & 0xFF);
    std::string low = soip(diskLun, "cdb 28 0 0 0 0 c8 0 0 8 0 -i 4096", &rc);
    std::string high = soip(diskLun, cdb, &rc);
    EXPECT_TRUE(low == high) << low.substr(0, 200) << high.substr(0, 200);
    EXPECT_FALSE(has(low, hexOf(pattern.substr(0, 16)))) << low.substr(0, 200);
}

TEST(MgmtDevTest, TapeAndChangerCommandsMoveDataAndMedia) {
    Booted b(defaultBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    const std::map<Address, int>& devs = b.devs;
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
    // The whole tape exercise passes on the sound tape.
    out = u.command("tapeTest 0", kPrompt, 120);
    EXPECT_TRUE(has(out, "value = 0 ")) << out;
    EXPECT_FALSE(has(out, "check failed")) << out;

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

// The speed tests on the first bus's drive: a size above the limit is
// refused untouched, q at the question quits, a write run puts numbered
// blocks on the tape (the number at offsets 0 and 4096 of each) and a read
// run reads them all.
TEST(MgmtDevTest, SpeedTestsWriteNumberedBlocksAndReadThemBack) {
    Booted b(defaultBoard);
    ASSERT_EQ(b.devs.size(), 4u);
    Unit& u = b.u;
    const std::map<Address, int>& devs = b.devs;
    int tapeLun = lunOf(devs, 4);
    std::string tape = std::to_string(tapeLun);
    std::string out = u.command("startTWT 0,3000000," + tape, kPrompt);
    EXPECT_TRUE(has(out, "Max Size is 2097152")) << out;
    EXPECT_EQ(value(out), -1) << out;
    EXPECT_FALSE(has(out, "Strike any key")) << out;

    // Runs a speed test, answering its question with key; the output up to
    // the end of the drive's task (or the prompt after a quit).
    auto run = [&](const std::string& line, const std::string& key, const std::string& until) {
        u.since();
        u.type(line);
        if (!u.waitFor("Strike any key to continue (or q to quit): ")) return "<no question>: " + u.since();
        u.type(key);
        if (!u.waitFor(until, 60)) return "<no end>: " + u.since();
        return u.since();
    };
    out = run("startTWT 3,8192," + tape, "q", kPrompt);
    EXPECT_EQ(value(out), 1) << out;
    EXPECT_FALSE(has(out, "Kbytes")) << out;

    out = run("startTWT 3,8192," + tape, "x", tape + ": Done");
    EXPECT_TRUE(has(out, tape + ": 24 Kbytes in ")) << out;
    // The task rewound the tape: a host reads the three blocks.
    for (uint32_t block = 0; block < 3; block++) {
        int rc = -1;
        std::string got = soip(tapeLun, "cdb 08 00 00 20 00 00 -i 8192", &rc);  // READ(6) of 8192 bytes
        ASSERT_EQ(rc, 0) << got;
        // The tool's own note of a unit attention it sent the command again
        // for comes before the data.
        while (got.compare(0, 9, "bf-soip: ") == 0 && got.find('\n') != std::string::npos)
            got.erase(0, got.find('\n') + 1);
        // The number as the router's (big-endian) processor stores a word.
        std::string word = hexOf(std::string{0, 0, 0, (char)block}).substr(0, 11);
        EXPECT_EQ(got.substr(0, 11), word) << block << ": " << got.substr(0, 100);
        // Offset 4096 is line 256 of the dump, 16 bytes a line.
        std::istringstream lines(got);
        std::string line;
        for (int k = 0; k <= 256 && std::getline(lines, line);) k++;
        EXPECT_EQ(line.substr(0, 11), word) << block;
    }
    int rc = -1;
    soip(tapeLun, "cdb 01 00 00 00 00 00", &rc);  // REWIND
    ASSERT_EQ(rc, 0);
    out = run("startTRT 3,8192," + tape, "x", tape + ": Done");
    EXPECT_TRUE(has(out, tape + ": 24 Kbytes in ")) << out;
    EXPECT_FALSE(has(out, "Status")) << out;
}

}  // namespace
