// A parallel SCSI host on the running router: the fourth SIOP channel set
// to target mode, the disk and the tape of the first channel assigned there
// in scsi.map, and a host initiator on that bus driven through the board's
// host gate: it finds the LUNs at their addresses, reads and writes the
// disk (the bytes also seen through SCSI over IP), gets CHECK CONDITION
// and the sense after it, runs tagged commands that disconnect and
// reselect, and resets the bus; it negotiates width and transfer rate and
// aborts its tasks. The SCSI board's vital product record is written, shown
// and kept across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

constexpr int kHostChan = 1;     // scsi.3: the fourth SIOP function
constexpr char kHostBus[] = "scsi.3";
constexpr int kTarget = 0;       // where scsi.map puts the router's LUNs

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
            (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)gen();
    return v;
}

// The parallel host's view of the router: its commands on one gate
// connection.
struct Host {
    gate::Client g;
    int h = -1;
    gate::Result r;
    bool run(int lun, const std::vector<uint8_t>& cdb, const char* dir, size_t len, const void* out = nullptr,
             const char* attr = "simple", const gate::Messages& m = {}) {
        return g.command(h, kTarget, lun, attr, dir, cdb.data(), cdb.size(), out, len, m, &r, 20000);
    }
    // A message-only connection (task management) to a LUN.
    bool manage(int lun, std::vector<uint8_t> msgs, int tag = -1) {
        gate::Messages m;
        m.tag = tag;
        m.out = std::move(msgs);
        return g.command(h, kTarget, lun, tag >= 0 ? "simple" : "untagged", "none", nullptr, 0, nullptr, 0, m, &r,
                         20000);
    }
    // Connects to the gate as the initiator at id on the host channel.
    bool attach(int id) {
        if (!g.connect(gatePort())) return false;
        h = g.open(std::string("scsi ") + kHostBus + " " + std::to_string(id));
        return h > 0;
    }
    // TEST UNIT READY until GOOD, each unit attention taken with its sense.
    bool ready(int lun = 0) {
        for (int k = 0; k < 5; k++) {
            if (!run(lun, {0, 0, 0, 0, 0, 0}, "none", 0)) return false;
            if (r.status == 0) return true;
            sense(lun);
        }
        return false;
    }
    // REQUEST SENSE: a parallel host has no autosense.
    std::vector<uint8_t> sense(int lun, uint8_t alloc = 18) {
        if (!run(lun, {0x03, 0, 0, 0, alloc, 0}, "in", alloc, nullptr, "untagged") || r.status != 0) return {};
        return r.data;
    }
};

// Boots the default board with the gate and makes channel 1 a host
// channel presenting the disk at LUN 0 and the tape at LUN 3 of target 0;
// returns the router LUNs {disk, tape} once the board is up again.
std::pair<int, int> bootWithHostChannel(Unit& u) {
    logIn(u);
    auto devs = mapped(u);
    EXPECT_EQ(devs.size(), 4u) << u.since();
    int disk = -1, tape = -1;
    for (auto& [a, d] : devs) {
        if (std::get<1>(a) == 0) disk = d;
        if (std::get<1>(a) == 4) tape = d;
    }
    EXPECT_GE(disk, 0);
    EXPECT_GE(tape, 0);
    std::string out = u.command("scsiHostChanSet " + std::to_string(kHostChan) + ",1", kPrompt);
    EXPECT_NE(out.find("SCSI Channel mode set to Target for SCSI  1"), std::string::npos) << out;
    u.command("setScsiAssign " + std::to_string(disk) + "," + std::to_string(kHostChan) + ",0,0,\"disk\"", kPrompt);
    u.command("setScsiAssign " + std::to_string(tape) + "," + std::to_string(kHostChan) + ",0,3,\"tape\"", kPrompt);
    u.since();
    u.type("reboot");
    EXPECT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
    EXPECT_EQ(mapped(u).size(), 4u);
    return {disk, tape};
}

TEST(ScsiHost, AHostOnATargetChannelReachesTheDisksOfAnotherChannel) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    auto [disk, tape] = bootWithHostChannel(u);
    ASSERT_FALSE(HasFailure());
    // The operator's view of the host channel.
    std::string out = u.command("scsiShow 1", kPrompt);
    EXPECT_NE(out.find("Ultra2/3 SCSI Target Channel 1: 896 - "), std::string::npos) << out;
    EXPECT_NE(out.find("ID SCNTL3 SYNC  LUNS\n--------------------\n 0 "), std::string::npos) << out;
    out = u.command("scsiHostChanGet 1,0", kPrompt);
    EXPECT_NE(out.find("  SCSI  1    Target\n"), std::string::npos) << out;
    char row[64];
    snprintf(row, sizeof row, "    0   0  %4d    disk\n    0   3  %4d    tape\n", disk, tape);
    out = u.command("showScsiAssign 1", kPrompt);
    EXPECT_NE(out.find(std::string("SCSI  1\n   ID Lun DevId\n") + row), std::string::npos) << out;

    Host host;
    ASSERT_TRUE(host.attach(7)) << host.g.error();

    // INQUIRY: the disk's identity with the router's own capabilities.
    ASSERT_TRUE(host.run(0, {0x12, 0, 0, 0, 36, 0}, "in", 36)) << host.r.error;
    ASSERT_EQ(host.r.status, 0);
    ASSERT_EQ(host.r.data.size(), 36u);
    EXPECT_EQ(host.r.data[0], 0x00);  // direct access
    EXPECT_EQ(host.r.data[3] & 0x1F, 0x12 & 0x1F);
    EXPECT_EQ(host.r.data[7], 0x3A);
    EXPECT_EQ(std::string(host.r.data.begin() + 8, host.r.data.begin() + 15), "SEAGATE");
    ASSERT_TRUE(host.run(3, {0x12, 0, 0, 0, 36, 0}, "in", 36)) << host.r.error;
    EXPECT_EQ(host.r.status, 0);
    ASSERT_EQ(host.r.data.size(), 36u);
    EXPECT_EQ(host.r.data[0], 0x01);  // sequential access
    // Addresses with nothing assigned: qualifier 1 below a presented LUN,
    // 3 above.
    for (auto [lun, peripheral] : {std::pair{2, 0x3F}, std::pair{5, 0x7F}}) {
        ASSERT_TRUE(host.run(lun, {0x12, 0, 0, 0, 36, 0}, "in", 36)) << host.r.error;
        EXPECT_EQ(host.r.status, 0);
        ASSERT_EQ(host.r.data.size(), 36u);
        EXPECT_EQ(host.r.data[0], peripheral) << lun;
    }

    // REPORT LUNS: LUNs 0 and 3.
    ASSERT_TRUE(host.run(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "in", 256)) << host.r.error;
    ASSERT_EQ(host.r.status, 0);
    const std::vector<uint8_t> luns = {0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(host.r.data, luns) << gate::hexOf(host.r.data.data(), host.r.data.size());

    // TEST UNIT READY until the unit attentions of the start are fetched.
    bool ready = false;
    for (int k = 0; k < 5 && !ready; k++) {
        ASSERT_TRUE(host.run(0, {0, 0, 0, 0, 0, 0}, "none", 0)) << host.r.error;
        ready = host.r.status == 0;
        if (!ready) {
            EXPECT_EQ(host.r.status, 2);
            auto s = host.sense(0);
            ASSERT_GE(s.size(), 14u);
            EXPECT_EQ(s[0] & 0x7F, 0x70);
            EXPECT_EQ(s[2] & 0x0F, 6) << gate::hexOf(s.data(), s.size());  // UNIT ATTENTION
        }
    }
    EXPECT_TRUE(ready);

    // Sixteen blocks written by the host come back to it and to a
    // SCSI-over-IP host; blocks written over IP come back to the host.
    auto data = randomBytes(16 * 512, 27);
    ASSERT_TRUE(host.run(0, rw10(0x2A, 100, 16), "out", data.size(), data.data())) << host.r.error;
    ASSERT_EQ(host.r.status, 0);
    ASSERT_TRUE(host.run(0, rw10(0x28, 100, 16), "in", data.size())) << host.r.error;
    ASSERT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == data);
    int rc = -1;
    out = soip(disk, "cdb 28 0 0 0 0 64 0 0 10 0 -i 8192", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(std::string(data.begin(), data.end()))), std::string::npos) << out.substr(0, 400);
    std::string file = tmp.path + "/ip.bin";
    auto ipData = randomBytes(8 * 512, 28);
    {
        std::ofstream f(file, std::ios::binary);
        f.write((const char*)ipData.data(), (std::streamsize)ipData.size());
    }
    out = soip(disk, "cdb 2a 0 0 0 0 c8 0 0 8 0 -o " + file, &rc);
    EXPECT_EQ(rc, 0) << out;
    ASSERT_TRUE(host.run(0, rw10(0x28, 200, 8), "in", ipData.size())) << host.r.error;
    ASSERT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == ipData);

    // CHECK CONDITION, then the sense: a block beyond the disk, a medium
    // error put into the disk behind.
    ASSERT_TRUE(host.run(0, rw10(0x28, 0x7FFFFFF0, 1), "in", 512)) << host.r.error;
    EXPECT_EQ(host.r.status, 2);
    auto s = host.sense(0);
    ASSERT_GE(s.size(), 14u);
    EXPECT_EQ(s[2] & 0x0F, 5);
    EXPECT_EQ(s[12], 0x21) << gate::hexOf(s.data(), s.size());
    ASSERT_EQ(host.g.request("fault scsi.0 0 0 medium 7"), "OK");
    ASSERT_TRUE(host.run(0, rw10(0x28, 7, 1), "in", 512)) << host.r.error;
    EXPECT_EQ(host.r.status, 2);
    s = host.sense(0, 8 + 6);
    ASSERT_EQ(s.size(), 14u);
    EXPECT_EQ(s[2] & 0x0F, 3);
    EXPECT_EQ(host.r.data[7], 10u);  // the additional length of the whole sense
    ASSERT_EQ(host.g.request("fault scsi.0 0 0 clear"), "OK");
    // The sense was fetched: the next command runs.
    ASSERT_TRUE(host.run(0, rw10(0x28, 7, 1), "in", 512)) << host.r.error;
    EXPECT_EQ(host.r.status, 0);

    // A LUN reset from this host: the disk's SCSI-over-IP host hears of it
    // with its next command, once; this host too.
    ASSERT_TRUE(host.manage(0, {0x17})) << host.r.error;
    out = soip(disk, "cdb 0 0 0 0 0 0", &rc);
    EXPECT_NE(out.find("unit attention (UNIT ATTENTION, BUS DEVICE RESET FUNCTION OCCURRED)"), std::string::npos)
        << out;
    out = soip(disk, "cdb 0 0 0 0 0 0", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out.find("unit attention"), std::string::npos) << out;
    ASSERT_TRUE(host.run(0, {0, 0, 0, 0, 0, 0}, "none", 0)) << host.r.error;
    EXPECT_EQ(host.r.status, 2);
    s = host.sense(0);
    ASSERT_GE(s.size(), 14u);
    EXPECT_EQ(s[2] & 0x0F, 6);
    EXPECT_EQ(s[12], 0x29) << gate::hexOf(s.data(), s.size());

    // An id is one session's while it lasts; once that session has ended
    // the next one at the same id reaches the router.
    {
        Host other;
        EXPECT_FALSE(other.attach(7));
    }
    host.g.close();
    Host again;
    ASSERT_TRUE(again.attach(7)) << again.g.error();
    ASSERT_TRUE(again.ready()) << again.r.error;
    ASSERT_TRUE(again.run(0, rw10(0x28, 100, 16), "in", data.size())) << again.r.error;
    ASSERT_EQ(again.r.status, 0);
    EXPECT_TRUE(again.r.data == data);

    // The channel goes back to initiator mode at the next start.
    out = u.command("scsiHostChanSet 1,0", kPrompt);
    EXPECT_NE(out.find("SCSI Channel mode set to Initiator for SCSI  1"), std::string::npos) << out;
}

// Tagged commands of one host from several connections at once: each
// disconnects and comes back by reselection with its tag, the bytes whole;
// a bus reset in the middle ends them, and the router answers again.
TEST(ScsiHost, TaggedCommandsAtOnceAndABusReset) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    int disk = bootWithHostChannel(u).first;
    ASSERT_FALSE(HasFailure());
    Host host;
    ASSERT_TRUE(host.attach(7)) << host.g.error();
    ASSERT_TRUE(host.ready()) << host.r.error;

    constexpr int kHosts = 6, kRounds = 4, kBlocks = 32;
    std::vector<std::vector<uint8_t>> data(kHosts);
    for (int k = 0; k < kHosts; k++) {
        data[k] = randomBytes(kBlocks * 512, 100 + k);
        ASSERT_TRUE(host.run(0, rw10(0x2A, 1000 + k * kBlocks, kBlocks), "out", data[k].size(), data[k].data()));
        ASSERT_EQ(host.r.status, 0);
    }
    std::vector<std::string> fails(kHosts);
    std::vector<std::thread> ts;
    for (int k = 0; k < kHosts; k++)
        ts.emplace_back([&, k] {
            Host c;
            c.h = host.h;
            if (!c.g.connect(gatePort())) {
                fails[k] = "connect";
                return;
            }
            const char* attr[] = {"simple", "ordered", "simple"};
            for (int n = 0; n < kRounds && fails[k].empty(); n++) {
                if (!c.run(0, rw10(0x28, 1000 + k * kBlocks, kBlocks), "in", data[k].size(), nullptr, attr[n % 3]))
                    fails[k] = c.r.error;
                else if (c.r.status != 0)
                    fails[k] = "status " + std::to_string(c.r.status);
                else if (c.r.data != data[k])
                    fails[k] = "data";
            }
        });
    for (auto& t : ts) t.join();
    for (int k = 0; k < kHosts; k++) EXPECT_EQ(fails[k], "") << k;

    // Commands in flight when the host resets the bus (a long read and a
    // short one, which the disk answers slowly) are lost; the router lets
    // go of them and takes the next ones.
    ASSERT_EQ(host.g.request("fault scsi.0 0 0 slow 3000 0x28 2"), "OK");
    std::string slowEnd[2] = {"not sent", "not sent"};
    std::vector<std::thread> slow;
    for (int k = 0; k < 2; k++)
        slow.emplace_back([&, k] {
            Host c;
            c.h = host.h;
            uint16_t blocks = k ? 8 : 2048;
            if (c.g.connect(gatePort()))
                slowEnd[k] = c.run(0, rw10(0x28, 0, blocks), "in", blocks * 512u) ? "done" : c.r.error;
        });
    usleep(800000);  // both with the disk
    EXPECT_EQ(host.g.request("reset " + std::to_string(host.h)), "OK");
    for (auto& t : slow) t.join();
    for (auto& e : slowEnd) EXPECT_EQ(e, "lost");  // they had disconnected: the reset ended them
    usleep(300000);  // the bus's reset-to-selection time, 250 ms
    bool back = false;
    for (int k = 0; k < 10 && !back; k++) {
        ASSERT_TRUE(host.run(0, {0, 0, 0, 0, 0, 0}, "none", 0)) << host.r.error;
        back = host.r.status == 0;
        if (!back) {
            auto s = host.sense(0);
            ASSERT_GE(s.size(), 14u) << host.r.error;
            EXPECT_EQ(s[2] & 0x0F, 6) << gate::hexOf(s.data(), s.size());
        }
    }
    EXPECT_TRUE(back) << u.command("loggerDumpCurrent 0", kPrompt);
    // The disk behind answers the other hosts as before.
    int rc = -1;
    std::string out = soip(disk, "cdb 28 0 0 0 3 e8 0 0 1 0 -i 512", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(std::string(data[0].begin(), data[0].begin() + 512))), std::string::npos) << out;
    ASSERT_TRUE(host.run(0, rw10(0x28, 1000, kBlocks), "in", data[0].size())) << host.r.error;
    EXPECT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == data[0]);
    // Nothing of the lost commands is left with the nexus once the disk
    // has answered them.
    sleep(3);
    out = u.command("stShowChan 1", kPrompt);
    size_t at = out.find("tid: 0 lun: 0:");
    ASSERT_NE(at, std::string::npos) << out;
    size_t end = out.find("----------ITL", at);
    std::string nexus = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(nexus.find("***active_list***\n"), std::string::npos) << nexus;
    EXPECT_EQ(nexus.find("SNO"), std::string::npos) << nexus;
}

// Whether the target's message bytes hold msg.
bool holds(const std::vector<uint8_t>& in, const std::vector<uint8_t>& msg) {
    return std::search(in.begin(), in.end(), msg.begin(), msg.end()) != in.end();
}

// The host negotiates with the command it selects with: the router answers
// WDTR, SDTR and PPR with what it takes (never more than was asked, the
// offset at most 31, the period factor at least 10), rejects a width it
// does not know, and moves the data at what was agreed.
TEST(ScsiHost, NegotiationAnswersAndDataAtTheAgreedSettings) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    bootWithHostChannel(u);
    ASSERT_FALSE(HasFailure());
    Host host;
    ASSERT_TRUE(host.attach(7)) << host.g.error();
    ASSERT_TRUE(host.ready()) << host.r.error;
    const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> offer, answer;
    } cases[] = {
        {"WDTR 32 bits: 16", {0x01, 0x02, 0x03, 0x02}, {0x01, 0x02, 0x03, 0x01}},
        {"WDTR 8 bits", {0x01, 0x02, 0x03, 0x00}, {0x01, 0x02, 0x03, 0x00}},
        {"WDTR unknown width", {0x01, 0x02, 0x03, 0x03}, {0x07}},
        {"WDTR 16 bits", {0x01, 0x02, 0x03, 0x01}, {0x01, 0x02, 0x03, 0x01}},
        {"SDTR Fast-20", {0x01, 0x03, 0x01, 0x0C, 0x10}, {0x01, 0x03, 0x01, 0x0C, 0x10}},
        {"SDTR too fast and deep", {0x01, 0x03, 0x01, 0x08, 0x40}, {0x01, 0x03, 0x01, 0x0A, 0x1F}},
        {"SDTR asynchronous", {0x01, 0x03, 0x01, 0x19, 0x00}, {0x01, 0x03, 0x01, 0x00, 0x00}},
        {"PPR DT asked, ST given", {0x01, 0x06, 0x04, 0x09, 0x00, 0x3F, 0x01, 0x02},
         {0x01, 0x06, 0x04, 0x0A, 0x00, 0x1F, 0x01, 0x00}},
        {"SDTR Fast-10", {0x01, 0x03, 0x01, 0x19, 0x0F}, {0x01, 0x03, 0x01, 0x19, 0x0F}},
    };
    for (auto& c : cases) {
        gate::Messages m;
        m.out = c.offer;
        ASSERT_TRUE(host.run(0, inquiry, "in", 36, nullptr, "simple", m)) << c.what << ": " << host.r.error;
        EXPECT_EQ(host.r.status, 0) << c.what;
        EXPECT_TRUE(holds(host.r.msgIn, c.answer))
            << c.what << ": " << gate::hexOf(host.r.msgIn.data(), host.r.msgIn.size());
        EXPECT_EQ(host.r.data.size(), 36u) << c.what;
    }
    // Agreed last: 16 bits wide (the PPR), Fast-10 with offset 15. The
    // router keeps both in the record of the id it answers as, and the
    // data moves whole in both directions.
    std::string out = u.command("scsiShow 1", kPrompt);
    std::smatch row;
    ASSERT_TRUE(std::regex_search(out, row, std::regex(R"(\n 0 ([0-9a-f]{2})h +([0-9a-f]{2})h )"))) << out;
    EXPECT_NE(std::stoi(row[1], nullptr, 16) & 0x08, 0) << out;  // wide
    EXPECT_EQ(std::stoi(row[2], nullptr, 16) & 0x1F, 15) << out;  // the offset
    auto data = randomBytes(64 * 1024, 7);
    ASSERT_TRUE(host.run(0, rw10(0x2A, 4000, 128), "out", data.size(), data.data())) << host.r.error;
    EXPECT_EQ(host.r.status, 0);
    ASSERT_TRUE(host.run(0, rw10(0x28, 4000, 128), "in", data.size())) << host.r.error;
    EXPECT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == data);
    // An odd count on the wide bus: the last word's other byte is
    // padding, which IGNORE WIDE RESIDUE tells the host.
    ASSERT_TRUE(host.run(0, {0x12, 0, 0, 0, 35, 0}, "in", 35)) << host.r.error << u.command("loggerDumpCurrent 0", kPrompt);
    EXPECT_EQ(host.r.status, 0);
    EXPECT_EQ(host.r.data.size(), 35u);
    EXPECT_TRUE(holds(host.r.msgIn, {0x23, 0x01})) << gate::hexOf(host.r.msgIn.data(), host.r.msgIn.size());
    // Another host agrees on 8 bits with the same id: its odd count needs
    // no padding, and the first host's commands still move 16 bits wide.
    Host narrow;
    ASSERT_TRUE(narrow.attach(6)) << narrow.g.error();
    ASSERT_TRUE(narrow.ready()) << narrow.r.error;
    gate::Messages m;
    m.out = {0x01, 0x02, 0x03, 0x00};
    ASSERT_TRUE(narrow.run(0, {0x12, 0, 0, 0, 35, 0}, "in", 35, nullptr, "simple", m)) << narrow.r.error;
    EXPECT_TRUE(holds(narrow.r.msgIn, {0x01, 0x02, 0x03, 0x00}))
        << gate::hexOf(narrow.r.msgIn.data(), narrow.r.msgIn.size());
    EXPECT_EQ(narrow.r.data.size(), 35u);
    EXPECT_FALSE(holds(narrow.r.msgIn, {0x23, 0x01})) << gate::hexOf(narrow.r.msgIn.data(), narrow.r.msgIn.size());
    ASSERT_TRUE(host.run(0, {0x12, 0, 0, 0, 35, 0}, "in", 35)) << host.r.error;
    EXPECT_EQ(host.r.data.size(), 35u);
    EXPECT_TRUE(holds(host.r.msgIn, {0x23, 0x01})) << gate::hexOf(host.r.msgIn.data(), host.r.msgIn.size());
    ASSERT_TRUE(narrow.run(0, {0x12, 0, 0, 0, 35, 0}, "in", 35)) << narrow.r.error;
    EXPECT_FALSE(holds(narrow.r.msgIn, {0x23, 0x01})) << gate::hexOf(narrow.r.msgIn.data(), narrow.r.msgIn.size());
}

// The host aborts a task the disk is slow to answer: ABORT TASK names it
// by its tag, ABORT TASK SET ends the untagged one. The router lets go of
// each without a status, the next command of the host is answered, another
// host's command at the same time is not disturbed, and nothing of the
// aborted tasks is left with the nexus.
TEST(ScsiHost, TheHostAbortsATaskInFlight) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    bootWithHostChannel(u);
    ASSERT_FALSE(HasFailure());
    Host host, other;
    ASSERT_TRUE(host.attach(7)) << host.g.error();
    ASSERT_TRUE(other.attach(6)) << other.g.error();
    for (Host* x : {&host, &other}) ASSERT_TRUE(x->ready()) << x->r.error;
    auto data = randomBytes(16 * 512, 9);
    ASSERT_TRUE(host.run(0, rw10(0x2A, 2000, 16), "out", data.size(), data.data())) << host.r.error;
    ASSERT_EQ(host.r.status, 0);

    struct Case {
        const char* what;
        const char* attr;
        int tag;
        std::vector<uint8_t> msgs;
    } cases[] = {
        {"ABORT TASK", "simple", 0x40, {0x0D}},
        {"ABORT TASK SET", "untagged", -1, {0x06}},
        {"ABORT TASK, untagged", "untagged", -1, {0x0D}},
    };
    for (auto& c : cases) {
        ASSERT_EQ(host.g.request("fault scsi.0 0 0 slow 2500 0x28 1"), "OK");
        std::string end = "not sent";
        std::thread slow([&] {
            Host s;
            s.h = host.h;
            gate::Messages m;
            m.tag = c.tag;
            if (s.g.connect(gatePort()))
                end = s.run(0, rw10(0x28, 0, 64), "in", 64 * 512, nullptr, c.attr, m) ? "done" : s.r.error;
        });
        usleep(600000);  // with the disk
        ASSERT_TRUE(host.manage(0, c.msgs, c.tag)) << c.what << ": " << host.r.error;
        EXPECT_EQ(host.r.status, -1) << c.what;  // task management has no status
        slow.join();
        EXPECT_EQ(end, "aborted") << c.what;
        // The other host meanwhile, and this host's next command.
        ASSERT_TRUE(other.run(0, rw10(0x28, 2000, 16), "in", data.size(), nullptr, "simple")) << other.r.error;
        EXPECT_EQ(other.r.status, 0) << c.what;
        EXPECT_TRUE(other.r.data == data) << c.what;
        ASSERT_TRUE(host.run(0, rw10(0x28, 2000, 16), "in", data.size(), nullptr, c.attr)) << host.r.error;
        EXPECT_EQ(host.r.status, 0) << c.what;
        EXPECT_TRUE(host.r.data == data) << c.what;
    }
    sleep(3);  // the disk has answered the aborted reads
    ASSERT_TRUE(host.run(0, {0, 0, 0, 0, 0, 0}, "none", 0)) << host.r.error;
    EXPECT_EQ(host.r.status, 0);
    std::string out = u.command("stShowChan 1", kPrompt);
    size_t at = out.find("tid: 0 lun: 0:");
    ASSERT_NE(at, std::string::npos) << out;
    size_t end = out.find("----------ITL", at);
    std::string nexus = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_EQ(nexus.find("SNO"), std::string::npos) << nexus;
}

// The operator writes the SCSI board's vital product record, shows it, and
// finds the same record, its checksum valid, after a restart and after the
// board was off. The part sits on the pins of the first chip's first
// function: channel 4.
constexpr int kEepromChan = 4;

TEST(ScsiHost, TheBoardRecordIsWrittenShownAndKept) {
    bootunit::TempDir tmp;
    std::string board = defaultBoard(tmp.path);
    std::string shown;
    {
        Unit u(board, tmp.path + "/state");
        logIn(u);
        std::string out = u.command("dumpSiop " + std::to_string(kEepromChan), kPrompt);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Regs +(0x[0-9a-fA-F]+))"))) << out;
        std::string regs = m[1];
        out = u.command("scsiSetVpd " + regs + ",\"SCSI-IO\",\"SN0042\",\"HCO-7\",\"made here\"", kPrompt, 60);
        EXPECT_EQ(value(out), 0) << out;
        // Only the serial number anew: the rest stays.
        out = u.command("scsiSetVpd " + regs + ",0,\"SN0043\",0,0", kPrompt, 60);
        EXPECT_EQ(value(out), 0) << out;
        shown = u.command("scsiShowVpd " + regs, kPrompt);
        EXPECT_NE(shown.find("Name SCSI-IO\n Ser SN0043\n HCO HCO-7\n mfg made here\n"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("WARNING"), std::string::npos) << shown;
        EXPECT_EQ(value(shown), 0) << shown;
        u.since();
        u.type("reboot");
        ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
        logIn(u);
        EXPECT_EQ(u.command("scsiShowVpd " + regs, kPrompt), shown);
    }
    // The part's bytes as stored: the texts, FFh filler and the checksum.
    std::ifstream img(tmp.path + "/state/scsi-eeprom-1.0.img", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(img)), std::istreambuf_iterator<char>());
    ASSERT_EQ(b.size(), 128u);
    EXPECT_EQ(std::string((const char*)&b[16], 6), "SN0043");
    unsigned sum = 0xAA55;
    for (int k = 0; k < 126; k++) sum += b[k];
    EXPECT_EQ(b[126] << 8 | b[127], (int)(sum & 0xFFFF));
    Unit u(board, tmp.path + "/state");
    logIn(u);
    std::string out = u.command("dumpSiop " + std::to_string(kEepromChan), kPrompt);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Regs +(0x[0-9a-fA-F]+))"))) << out;
    EXPECT_EQ(u.command("scsiShowVpd " + std::string(m[1]), kPrompt), shown);
}

}  // namespace

namespace {

// The first four bytes of the 4 KB pool buffers from..to-1 (the pool at
// 0x27c00000 on the default board), as the shell's d shows them.
std::vector<std::string> poolHeads(Unit& u, int from, int to) {
    std::vector<std::string> heads;
    for (int n = from; n < to; n++) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "d 0x%x,4,1", 0x27c00000 + n * 0x1000);
        std::string out = u.command(cmd, kPrompt);
        size_t at = out.find(":  ");
        heads.push_back(at == std::string::npos ? out : out.substr(at + 3, 12));
    }
    return heads;
}

// Transfers far longer than a command buffer's own 4 KB buffer: READ BUFFER
// of 64 KiB from the disk and a 64 KiB tape block written and read back.
// The host gets every byte, and no pool buffer takes any of them.
TEST(ScsiHost, LongTransfersLeaveThePoolBuffersAlone) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    bootWithHostChannel(u);
    ASSERT_FALSE(HasFailure());
    Host host;
    ASSERT_TRUE(host.attach(6)) << host.g.error();
    ASSERT_TRUE(host.ready(0)) << host.r.error;
    ASSERT_TRUE(host.ready(3)) << host.r.error;
    const std::vector<uint8_t> marks(65536, 0xA5);
    ASSERT_TRUE(host.run(0, {0x3B, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0}, "out", marks.size(), marks.data()));
    ASSERT_EQ(host.r.status, 0);
    std::vector<std::string> before = poolHeads(u, 512, 832);

    ASSERT_TRUE(host.run(0, {0x3C, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0}, "in", 65536, nullptr, "untagged"));
    EXPECT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == marks);
    std::vector<uint8_t> block = randomBytes(65536, 45);
    ASSERT_TRUE(host.run(3, {0x0A, 0x00, 0x01, 0x00, 0x00, 0}, "out", block.size(), block.data()));
    EXPECT_EQ(host.r.status, 0);
    ASSERT_TRUE(host.run(3, {0x01, 0, 0, 0, 0, 0}, "none", 0));
    EXPECT_EQ(host.r.status, 0);
    ASSERT_TRUE(host.run(3, {0x08, 0x00, 0x01, 0x00, 0x00, 0}, "in", block.size()));
    EXPECT_EQ(host.r.status, 0);
    EXPECT_TRUE(host.r.data == block);

    std::vector<std::string> after = poolHeads(u, 512, 832);
    for (size_t k = 0; k < after.size(); k++) {
        EXPECT_EQ(after[k].find("a5 a5 a5 a5"), std::string::npos) << "pool buffer " << 512 + k << ": " << after[k];
        EXPECT_EQ(after[k], before[k]) << "pool buffer " << 512 + k;
    }
}

}  // namespace
