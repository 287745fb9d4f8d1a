// SSA on the running router: an adapter in the first PMC slot with two
// disks on its loop, brought up from the shell. Its disks become router
// LUNs that a SCSI-over-IP client and a Fibre Channel host read and write;
// an SSA host on the loop reaches a parallel SCSI disk behind the router;
// devices leaving and joining the web are followed; the web map is in the
// command-and-control LUN's mode page.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

// The loop's disks: ids on bus "ssa.0" and the UIDs the board gives them.
constexpr int kDiskA = 3, kDiskB = 5;
constexpr uint32_t kUidHi = 0x4;
uint32_t uidLo(int id) { return 0xAC000000u | (uint32_t)id; }

// The default board with an SSA adapter at 0.7.0 (the first PMC slot, in
// place of the first Fibre Channel controller), two 32 MiB disks on its
// loop, and the host gate.
std::string ssaBoard(const std::string& dir) {
    std::string board = defaultBoard(dir);
    std::string text = ktest::slurp(board);
    size_t at = text.find("kind = \"isp2200\"");
    if (at != std::string::npos) text.replace(at, 16, "kind = \"ssa\"");
    for (int id : {kDiskA, kDiskB})
        text += "\n[[unit]]\nbus = \"ssa.0\"\nid = " + std::to_string(id) + "\nkind = \"disk\"\nfile = \"disk-ssa-" +
                std::to_string(id) + ".img\"\nblocks = 65536\nvendor = \"BFTEST\"\nproduct = \"SSA DISK\"\n" +
                "revision = \"0001\"\nserial = \"SSA0000" + std::to_string(id) + "\"\nansi = 3\n";
    std::ofstream(board) << text;
    withGate(board);
    return board;
}

// The SSA entries of mapShowDevs: router LUN by UID low word.
std::map<uint32_t, int> ssaDevices(Unit& u) {
    std::map<uint32_t, int> devs;
    std::string out = u.command("mapShowDevs", kPrompt);
    std::regex row(R"((\d{3}) +SSA +\d{3} +\d{3} +\d{3} +([0-9a-f]{8})\.([0-9a-f]{8}) )");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row) && std::stoul(m[2], nullptr, 16) == kUidHi)
            devs[(uint32_t)std::stoul(m[3], nullptr, 16)] = std::stoi(m[1]);
    }
    return devs;
}

// Waits until mapShowDevs lists n SSA devices.
std::map<uint32_t, int> ssaMapped(Unit& u, size_t n) {
    std::map<uint32_t, int> devs;
    for (int k = 0; k < 30; k++) {
        devs = ssaDevices(u);
        if (devs.size() == n) break;
        sleep(1);
    }
    return devs;
}

// Boots the board, waits for its SCSI devices and brings SSA up as the
// start-up script would: the adapters, then the host side and the disks.
// Fibre Channel hosts reach the devices once access control has its file:
// made here, it is read at the restart that follows.
void bringUp(Unit& u, std::map<Address, int>* scsi, bool fcHosts = false) {
    logIn(u);
    if (fcHosts) {
        std::string out = u.command("pvlFileCreate", kPrompt);
        ASSERT_NE(out.find("value = 0 "), std::string::npos) << out;
        u.since();
        u.type("reboot");
        ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
        logIn(u);
    }
    *scsi = mapped(u);
    ASSERT_EQ(scsi->size(), 4u) << u.command("mapShowDevs", kPrompt);
    std::string out = u.command("ssaInit", kPrompt, 60);
    ASSERT_NE(out.find("value = 0 "), std::string::npos) << out;
    out = u.command("ssatarg_init", kPrompt, 60);
    ASSERT_NE(out.find("value = "), std::string::npos) << out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)r();
    return s;
}

std::string bytesOf(const gate::Result& r) { return std::string(r.data.begin(), r.data.end()); }

// READ(10) or WRITE(10) of blocks of 512 bytes by a gate host.
bool rw10(gate::Client& g, int h, int lun, bool write, uint32_t lba, uint16_t blocks, const std::string& out,
          gate::Result* r) {
    uint8_t cdb[10] = {(uint8_t)(write ? 0x2A : 0x28), 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16),
                       (uint8_t)(lba >> 8), (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
    return g.command(h, 0, lun, "simple", write ? "out" : "in", cdb, 10, write ? out.data() : nullptr,
                     (size_t)blocks * 512, r);
}

// The bf-soip CDB words of READ(10) or WRITE(10).
std::string soipRw10(bool write, uint32_t lba, uint16_t blocks) {
    char b[80];
    snprintf(b, sizeof b, "cdb %x 0 %x %x %x %x 0 %x %x 0", write ? 0x2A : 0x28, lba >> 24, (lba >> 16) & 0xFF,
             (lba >> 8) & 0xFF, lba & 0xFF, blocks >> 8, blocks & 0xFF);
    return b;
}

// The command-and-control LUN's web-map mode page (23h) as bf-soip shows it.
std::string webMapPage() {
    std::string cmd = soipCommand(0, "cdb 1a 0 23 0 ff 0 -i 255");
    cmd.replace(cmd.find(" -L 0 "), 6, " -L cc ");
    std::string out;
    ktest::runHost(cmd, &out);
    return out;
}

// Nodes of adapter 0 in the web-map page: the UIDs (high, low) in order.
std::vector<std::pair<uint32_t, uint32_t>> webNodes(const std::string& soipOut) {
    std::vector<uint8_t> b;
    std::istringstream in(soipOut);
    for (std::string word; in >> word;) {
        if (word.size() != 2 || !isxdigit((unsigned char)word[0]) || !isxdigit((unsigned char)word[1])) {
            if (!b.empty()) break;
            continue;
        }
        b.push_back((uint8_t)std::stoul(word, nullptr, 16));
    }
    std::vector<std::pair<uint32_t, uint32_t>> nodes;
    // Mode parameter header (4 bytes), then 23h, the page length, the
    // adapter index, its node count and the map: a count word and seven
    // words per node (unit, flags, UID high, UID low, ports, links).
    if (b.size() < 8 || b[4] != 0x23 || b[6] != 0) return nodes;
    auto be32 = [&](size_t at) {
        return at + 4 <= b.size() ? (uint32_t)b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3] : 0;
    };
    int count = b[7];
    for (int k = 0; k < count; k++) nodes.push_back({be32(12 + 28 * k + 8), be32(12 + 28 * k + 12)});
    return nodes;
}

// An SSA host's TEST UNIT READY until GOOD, each CHECK CONDITION's sense
// taken with REQUEST SENSE; the last sense read goes into sense.
bool ssaReady(gate::Client& g, int h, int lun, std::vector<uint8_t>* sense = nullptr) {
    const uint8_t testUnitReady[6] = {0};
    const uint8_t requestSense[6] = {0x03, 0, 0, 0, 18, 0};
    for (int k = 0; k < 4; k++) {
        gate::Result r;
        if (!g.command(h, 0, lun, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) return false;
        if (r.status == 0) return true;
        if (!g.command(h, 0, lun, "simple", "in", requestSense, 6, nullptr, 18, &r)) return false;
        if (sense) *sense = r.data;
    }
    return false;
}

// An SSA host on adapter 0, logged in; its handle (0 when refused).
int ssaHost(gate::Client& g, const std::string& uid, int ret, int node) {
    int h = g.open("ssa 0 " + uid + " " + std::to_string(ret) + " " + std::to_string(node));
    if (h <= 0 || g.request("login " + std::to_string(h)) != "OK") return 0;
    return h;
}

TEST(Ssa, LoopDisksAreRouterLunsOfScsiOverIpAndFibreChannelHosts) {
    bootunit::TempDir tmp;
    Unit u(ssaBoard(tmp.path), tmp.path + "/state");
    std::map<Address, int> scsi;
    ASSERT_NO_FATAL_FAILURE(bringUp(u, &scsi, true));
    std::map<uint32_t, int> ssa = ssaMapped(u, 2);
    ASSERT_EQ(ssa.size(), 2u) << u.command("mapShowDevs", kPrompt);
    ASSERT_TRUE(ssa.count(uidLo(kDiskA)) && ssa.count(uidLo(kDiskB))) << u.command("mapShowDevs", kPrompt);
    int a = ssa[uidLo(kDiskA)], b = ssa[uidLo(kDiskB)];
    for (auto& [addr, devId] : scsi) EXPECT_TRUE(devId != a && devId != b);

    // The SCSI-over-IP client: INQUIRY and READ CAPACITY of each, 16 blocks
    // written to A and read back.
    int rc = -1;
    for (int lun : {a, b}) {
        std::string out = soip(lun, "cdb 12 0 0 0 24 0 -i 36", &rc);
        EXPECT_NE(out.find("00 00 "), std::string::npos) << out;
        EXPECT_NE(out.find("42 46 54 45 53 54"), std::string::npos) << out;  // BFTEST
        out = soip(lun, "cdb 25 0 0 0 0 0 0 0 0 0 -i 8", &rc);
        EXPECT_NE(out.find("00 00 ff ff 00 00 02 00"), std::string::npos) << out;  // 65536 blocks of 512
    }
    std::string first = randomBytes(16 * 512, 1);
    std::string file = tmp.path + "/a.bin";
    std::ofstream(file, std::ios::binary) << first;
    std::string out = soip(a, soipRw10(true, 0, 16) + " -o " + file, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(a, soipRw10(false, 0, 16) + " -i 8192", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(first)), std::string::npos) << out.substr(0, 400);

    // The Fibre Channel host of the description: REPORT LUNS lists both,
    // it reads what the client wrote to A and writes B, which the client
    // then reads.
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int h = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    ASSERT_GT(h, 0) << g.error();
    ASSERT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    const uint8_t reportLuns[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    gate::Result r;
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "in", reportLuns, 12, nullptr, 1024, &r)) << r.error;
    ASSERT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    // The command-and-control LUN answers it: INQUIRY, and the web map page
    // as the SCSI-over-IP client reads it.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "in", inquiry, 6, nullptr, 36, &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0] & 0x1F, 0x0C);  // a storage array controller
    const uint8_t testUnitReady[6] = {0};
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
    if (r.status == 2) {
        ASSERT_TRUE(g.command(h, 0, 0, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
    }
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    const uint8_t modeSense[6] = {0x1A, 0, 0x23, 0, 0xFF, 0};
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "in", modeSense, 6, nullptr, 255, &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    std::string hex;
    for (uint8_t c : r.data) hex += gate::hexOf(&c, 1) + " ";
    EXPECT_EQ(webNodes(hex), webNodes(webMapPage())) << hex;
    EXPECT_EQ(webNodes(hex).size(), 3u) << hex;

    // Its first command entered it in the host table with the control LUN
    // alone; the operator grants it the router's LUNs.
    std::smatch m;
    std::string shown = u.command("pvlInitFind 0x210000E0,0x8B000001", kPrompt);
    ASSERT_TRUE(std::regex_search(shown, m, std::regex(R"(value = ([1-9]\d*) )"))) << shown;
    shown = u.command("pvlAccessSet " + m[1].str() + ",1,255,1", kPrompt);
    EXPECT_NE(shown.find("value = 0 "), std::string::npos) << shown;
    shown = u.command("pvlAccessApply", kPrompt);
    EXPECT_NE(shown.find("value = 0 "), std::string::npos) << shown;
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "in", reportLuns, 12, nullptr, 1024, &r)) << r.error;
    ASSERT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    std::set<int> listed;
    for (size_t k = 8; k + 8 <= r.data.size(); k += 8) listed.insert((r.data[k] & 0x3F) << 8 | r.data[k + 1]);
    EXPECT_TRUE(listed.count(a) && listed.count(b)) << gate::hexOf(r.data.data(), r.data.size());

    // A new nexus reports the reset first (UNIT ATTENTION 29h), as a host
    // expects; TEST UNIT READY takes it.
    for (int lun : {a, b}) {
        ASSERT_TRUE(g.command(h, 0, lun, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
        ASSERT_EQ(r.status, 2);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[2] & 0x0F, 6);
        EXPECT_EQ(r.sense[12], 0x29);
        ASSERT_TRUE(g.command(h, 0, lun, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
        EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    }
    const uint8_t readCapacity[10] = {0x25};
    ASSERT_TRUE(g.command(h, 0, b, "simple", "in", readCapacity, 10, nullptr, 8, &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    EXPECT_EQ(gate::hexOf(r.data.data(), r.data.size()), "0000ffff00000200");
    ASSERT_TRUE(rw10(g, h, a, false, 0, 16, "", &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    EXPECT_TRUE(bytesOf(r) == first);
    std::string second = randomBytes(40 * 512, 2);
    ASSERT_TRUE(rw10(g, h, b, true, 65536 - 40, 40, second, &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    out = soip(b, soipRw10(false, 65536 - 40, 40) + " -i 20480", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(second)), std::string::npos) << out.substr(0, 400);
    // Past the end of B: ILLEGAL REQUEST, LBA out of range.
    ASSERT_TRUE(rw10(g, h, b, false, 65536 - 1, 2, "", &r)) << r.error;
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 5);
    EXPECT_EQ(r.sense[12], 0x21);
}

// An SSA host on the loop logs in with Query Node and reaches the parallel
// SCSI disk at its router LUN: INQUIRY, READ CAPACITY, WRITE and READ of
// several blocks, the same bytes as a SCSI-over-IP client reads; a LUN
// with no device behind it answers ILLEGAL REQUEST, LUN not supported.
TEST(Ssa, AnSsaHostReadsAndWritesAParallelScsiDisk) {
    bootunit::TempDir tmp;
    Unit u(ssaBoard(tmp.path), tmp.path + "/state");
    std::map<Address, int> scsi;
    ASSERT_NO_FATAL_FAILURE(bringUp(u, &scsi));
    int disk = -1;
    for (auto& [addr, devId] : scsi)
        if (std::get<1>(addr) == 0) disk = devId;
    ASSERT_GE(disk, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_EQ(ssaMapped(u, 2).size(), 2u) << u.command("mapShowDevs", kPrompt);

    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int h = ssaHost(g, "0x5 0x12340001", 0x10, 7);
    ASSERT_GT(h, 0) << g.error();
    gate::Result r;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    ASSERT_TRUE(g.command(h, 0, disk, "simple", "in", inquiry, 6, nullptr, 36, &r)) << r.error << "\n" << u.since();
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 0x00);
    EXPECT_EQ(std::string((const char*)&r.data[8], 7), "SEAGATE");
    // The flag bytes an SSA host is given.
    EXPECT_EQ(r.data[3], 0x62);
    EXPECT_EQ(r.data[7], 0x02);

    // The nexus's unit attention (29h) goes to the first command other
    // than INQUIRY; REQUEST SENSE gives it (an SSA host gets no autosense).
    const uint8_t testUnitReady[6] = {0};
    const uint8_t requestSense[6] = {0x03, 0, 0, 0, 18, 0};
    ASSERT_TRUE(g.command(h, 0, disk, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
    ASSERT_EQ(r.status, 2);
    ASSERT_TRUE(g.command(h, 0, disk, "simple", "in", requestSense, 6, nullptr, 18, &r)) << r.error;
    ASSERT_GE(r.data.size(), 14u);
    EXPECT_EQ(r.data[2] & 0x0F, 6) << gate::hexOf(r.data.data(), r.data.size());
    EXPECT_EQ(r.data[12], 0x29);
    ASSERT_TRUE(g.command(h, 0, disk, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    const uint8_t readCapacity[10] = {0x25};
    ASSERT_TRUE(g.command(h, 0, disk, "simple", "in", readCapacity, 10, nullptr, 8, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gate::hexOf(r.data.data(), r.data.size()), "001fffff00000200");  // 2097152 blocks of 512

    // 24 blocks written and read back by the SSA host, then read by the
    // SCSI-over-IP client; the client's write is read by the SSA host.
    std::string mine = randomBytes(24 * 512, 3);
    ASSERT_TRUE(rw10(g, h, disk, true, 1000, 24, mine, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(rw10(g, h, disk, false, 1000, 24, "", &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytesOf(r) == mine) << r.data.size();
    int rc = -1;
    std::string out = soip(disk, soipRw10(false, 1000, 24) + " -i 12288", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(mine)), std::string::npos) << out.substr(0, 400);
    std::string theirs = randomBytes(8 * 512, 4);
    std::string file = tmp.path + "/c.bin";
    std::ofstream(file, std::ios::binary) << theirs;
    out = soip(disk, soipRw10(true, 2000, 8) + " -o " + file, &rc);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(rw10(g, h, disk, false, 2000, 8, "", &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytesOf(r) == theirs);

    // No device at router LUN 200: INQUIRY says so (qualifier 3, type 1Fh),
    // TEST UNIT READY gets CHECK CONDITION and REQUEST SENSE (an SSA host
    // gets no autosense) ILLEGAL REQUEST, 25h/00h.
    ASSERT_TRUE(g.command(h, 0, 200, "simple", "in", inquiry, 6, nullptr, 36, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0x7F);
    ASSERT_TRUE(g.command(h, 0, 200, "simple", "none", testUnitReady, 6, nullptr, 0, &r)) << r.error;
    EXPECT_EQ(r.status, 2);
    ASSERT_TRUE(g.command(h, 0, 200, "simple", "in", requestSense, 6, nullptr, 18, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.data.size(), 14u);
    EXPECT_EQ(r.data[2] & 0x0F, 5) << gate::hexOf(r.data.data(), r.data.size());
    EXPECT_EQ(r.data[12], 0x25);
    EXPECT_EQ(r.data[13], 0x00);
}

// The web map in the command-and-control LUN's mode page 23h; a disk taken
// off the loop leaves the map and the device map, its removal is in the
// event log, and put back it returns at its router LUN with its data.
TEST(Ssa, DevicesLeaveAndJoinTheWebAndTheMapFollows) {
    bootunit::TempDir tmp;
    Unit u(ssaBoard(tmp.path), tmp.path + "/state");
    std::map<Address, int> scsi;
    ASSERT_NO_FATAL_FAILURE(bringUp(u, &scsi));
    std::map<uint32_t, int> ssa = ssaMapped(u, 2);
    ASSERT_EQ(ssa.size(), 2u) << u.command("mapShowDevs", kPrompt);
    int b = ssa[uidLo(kDiskB)];

    using Nodes = std::vector<std::pair<uint32_t, uint32_t>>;
    const std::pair<uint32_t, uint32_t> adapter{0x4, 0x5A000000}, nodeA{kUidHi, uidLo(kDiskA)},
        nodeB{kUidHi, uidLo(kDiskB)};
    std::string page = webMapPage();
    EXPECT_EQ(webNodes(page), (Nodes{adapter, nodeA, nodeB})) << page;

    std::string data = randomBytes(4 * 512, 5);
    std::string file = tmp.path + "/b.bin";
    std::ofstream(file, std::ios::binary) << data;
    int rc = -1;
    std::string out = soip(b, soipRw10(true, 77, 4) + " -o " + file, &rc);
    ASSERT_EQ(rc, 0) << out;

    // An SSA host reads the blocks too.
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int h = ssaHost(g, "0x5 0x12340002", 0x20, 9);
    ASSERT_GT(h, 0) << g.error();
    std::vector<uint8_t> sense;
    ASSERT_TRUE(ssaReady(g, h, b)) << gate::hexOf(sense.data(), sense.size());
    gate::Result r;
    ASSERT_TRUE(rw10(g, h, b, false, 77, 4, "", &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytesOf(r) == data);
    const std::pair<uint32_t, uint32_t> host{0x5, 0x12340002};

    ASSERT_EQ(g.request("ssadev 0 5 remove"), "OK");
    EXPECT_EQ(g.request("ssadev 0 5 remove"), "ERR no such device");
    std::map<uint32_t, int> left = ssaMapped(u, 1);
    EXPECT_EQ(left.size(), 1u) << u.command("mapShowDevs", kPrompt);
    EXPECT_EQ(left.count(uidLo(kDiskB)), 0u);
    page = webMapPage();
    EXPECT_EQ(webNodes(page), (Nodes{adapter, nodeA, host})) << page;
    // Hosts' commands to the LUN they had are refused, not carried to the
    // device that is gone: the SSA host's nexus now answers LUN not
    // supported.
    out = soip(b, soipRw10(false, 77, 4) + " -i 2048", &rc);
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out.find(hexOf(data)), std::string::npos) << out.substr(0, 400);
    ASSERT_TRUE(rw10(g, h, b, false, 77, 4, "", &r)) << r.error;
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(ssaReady(g, h, b, &sense));
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 5) << gate::hexOf(sense.data(), sense.size());
    EXPECT_EQ(sense[12], 0x25);
    out = u.command("loggerDump 20", kPrompt);
    EXPECT_NE(out.find("Device Removed: UID 00000004:ac000005"), std::string::npos) << out;

    ASSERT_EQ(g.request("ssadev 0 5 add 0x4 0xAC000005"), "OK");
    std::map<uint32_t, int> back = ssaMapped(u, 2);
    ASSERT_EQ(back.size(), 2u) << u.command("mapShowDevs", kPrompt);
    EXPECT_EQ(back[uidLo(kDiskB)], b);
    page = webMapPage();
    EXPECT_EQ(webNodes(page), (Nodes{adapter, nodeA, nodeB, host})) << page;
    out = soip(b, soipRw10(false, 77, 4) + " -i 2048", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(data)), std::string::npos) << out.substr(0, 400);
    ASSERT_TRUE(ssaReady(g, h, b, &sense)) << gate::hexOf(sense.data(), sense.size());
    ASSERT_TRUE(rw10(g, h, b, false, 77, 4, "", &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(bytesOf(r) == data);
    out = u.command("loggerDump 20", kPrompt);
    EXPECT_NE(out.find("Device Added: UID 00000004:ac000005"), std::string::npos) << out;
}

// A disk is taken off the loop while a slow READ of it runs: the removal
// of the other disk is not held up behind the wait for that READ; the READ
// gets CHECK CONDITION (its device is gone) and a device reset its
// answer, so the host waits on neither.
TEST(Ssa, ARemovalDuringASlowCommandHoldsUpNothingAndEveryRequestIsAnswered) {
    bootunit::TempDir tmp;
    Unit u(ssaBoard(tmp.path), tmp.path + "/state");
    std::map<Address, int> scsi;
    ASSERT_NO_FATAL_FAILURE(bringUp(u, &scsi));
    std::map<uint32_t, int> ssa = ssaMapped(u, 2);
    ASSERT_EQ(ssa.size(), 2u) << u.command("mapShowDevs", kPrompt);
    int b = ssa[uidLo(kDiskB)];
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int h = ssaHost(g, "0x5 0x12340001", 0x10, 7);
    ASSERT_GT(h, 0) << g.error();
    for (auto [uid, lun] : ssa) ASSERT_TRUE(ssaReady(g, h, lun)) << std::hex << uid;

    ASSERT_EQ(g.request("fault ssa.0 5 0 slow 40000 0x28 1"), "OK");
    gate::Result slow;
    bool sent = false;
    std::thread reader([&] {
        gate::Client g2;
        if (!g2.connect(gatePort())) return;
        const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0x20, 0, 0, 8, 0};
        sent = g2.command(h, 0, b, "simple", "in", read10, 10, nullptr, 4096, &slow, 60000);
    });
    sleep(1);
    EXPECT_EQ(g.request("ssadev 0 5 remove"), "OK");
    sleep(2);
    EXPECT_EQ(g.request("ssadev 0 3 remove"), "OK");
    std::map<uint32_t, int> left;
    int waited = 0;
    for (; waited < 30 && !(left = ssaDevices(u)).empty(); waited++) sleep(1);
    EXPECT_TRUE(left.empty()) << u.command("mapShowDevs", kPrompt);
    EXPECT_LT(waited, 10) << "the second removal waited for the first one's command";
    reader.join();
    EXPECT_TRUE(sent && slow.ok) << slow.error;
    EXPECT_EQ(slow.status, 2);
    EXPECT_TRUE(slow.data.empty());

    // A device reset is answered.
    std::string reset = g.request("reset " + std::to_string(h));
    EXPECT_EQ(reset.rfind("OK", 0), 0u) << reset;
}

}  // namespace
