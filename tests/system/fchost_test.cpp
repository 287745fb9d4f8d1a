// A Fibre Channel host on the running router's loop port: writes it
// announces wrongly (less data than the CDB asks for, as a read, without
// data) are refused on every road, to an FC disk and to a parallel SCSI
// disk, fast and slow, and leave the units' backing files as they were;
// reads announced as writes or without data are refused alike; and the
// loop and fabric scans of the two ports, run at once, map every LUN they
// list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

// Three more disks on each FC device: LUNs 1-3 of the loop device, 5-7 of
// the fabric's.
std::string moreLuns() {
    std::string s;
    for (auto [bus, id, luns] : {std::tuple{"fc.0", 1, std::vector<int>{1, 2, 3}},
                                 std::tuple{"fc.1", 2, std::vector<int>{5, 6, 7}}})
        for (int lun : luns)
            s += std::string("\n[[unit]]\nbus = \"") + bus + "\"\nid = " + std::to_string(id) +
                 "\nlun = " + std::to_string(lun) + "\nkind = \"disk\"\nfile = \"disk-" + bus + "-" +
                 std::to_string(lun) + ".img\"\nblocks = 4096\nvendor = \"BFTEST\"\nproduct = \"FC DISK\"\n" +
                 "revision = \"0001\"\nserial = \"FCL" + std::to_string(id) + std::to_string(lun) + "\"\nansi = 3\n";
    return s;
}

// The FCAL rows of mapShowDevs: router LUN by the device's UID and LUN.
std::map<std::pair<std::string, int>, int> fcLuns(Unit& u) {
    std::map<std::pair<std::string, int>, int> devs;
    std::string out = u.command("mapShowDevs", kPrompt);
    std::regex row(R"((\d{3}) +FCAL +\d{3} +\d{3} +(\d{3}) +([0-9a-f]{8}\.[0-9a-f]{8}))");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) devs[{m[3], std::stoi(m[2])}] = std::stoi(m[1]);
    }
    return devs;
}

std::map<std::pair<std::string, int>, int> fcLunsMapped(Unit& u, size_t n) {
    std::map<std::pair<std::string, int>, int> devs;
    for (int k = 0; k < 60 && (devs = fcLuns(u)).size() < n; k++) sleep(1);
    return devs;
}

// Bytes of a unit's backing file.
std::string fileBytes(const std::string& file, long long at, size_t n) {
    std::ifstream f(file, std::ios::binary);
    std::string s(n, '\0');
    f.seekg(at);
    f.read(&s[0], (std::streamsize)n);
    s.resize((size_t)f.gcount());
    return s;
}

std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
            0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

bool abortedInvalidField(const gate::Result& r) {
    return r.ok && r.status == 2 && r.sense.size() >= 14 && (r.sense[2] & 0x0F) == 0x0B && r.sense[12] == 0x24 &&
           r.sense[13] == 0;
}

class FcHost : public ::testing::Test {
protected:
    bootunit::TempDir tmp;
    std::unique_ptr<Unit> u;
    gate::Client g;
    int h = 0;
    gate::Result last;

    void SetUp() override {
        std::string board = gatedBoard(tmp.path);
        std::ofstream(board, std::ios::app) << moreLuns();
        u = std::make_unique<Unit>(board, tmp.path + "/state");
        logIn(*u);
        for (int port : {1, 2})
            ASSERT_EQ(value(u->command("fcPortModeSet " + std::to_string(port) + ",19", kPrompt)), 0);
        ASSERT_EQ(value(u->command("pvlFileCreate", kPrompt)), 0);
        u->since();
        u->type("reboot");
        ASSERT_TRUE(u->waitFor("warm start", 60)) << u->since();
        logIn(*u);
        u->command("pvlInactiveSet", kPrompt);
        ASSERT_TRUE(g.connect(gatePort())) << g.error();
        h = g.open("fc 0 0x200000E08B000011 0x210000E08B000011 0xE8");
        ASSERT_GT(h, 0) << g.error();
        ASSERT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    }

    // TEST UNIT READY until GOOD: the unit attentions of a new host.
    bool ready(int lun, int host = 0) {
        static const uint8_t tur[6] = {};
        for (int k = 0; k < 6; k++) {
            gate::Result r;
            if (!g.command(host ? host : h, 0, lun, "simple", "none", tur, 6, nullptr, 0, &r)) return false;
            if (r.status == 0) return true;
            last = r;
        }
        return false;
    }
};

// Every refused write leaves the disk byte for byte as it was; the next
// proper write lands.
TEST_F(FcHost, RefusedWritesAndReadsMoveNothing) {
    std::map<Address, int> scsi = mapped(*u);
    auto fc = fcLunsMapped(*u, 8);
    int scsiDisk = -1;  // the parallel SCSI disk at id 0
    for (auto [a, lun] : scsi)
        if (std::get<1>(a) == 0 && std::get<2>(a) == 0) scsiDisk = lun;
    ASSERT_GE(scsiDisk, 0) << u->command("mapShowDevs", kPrompt);
    ASSERT_TRUE(fc.count({"21000004.cf000002", 0})) << u->command("mapShowDevs", kPrompt);
    struct Disk {
        int lun;
        std::string file;
    };
    const Disk disks[] = {{fc[{"21000004.cf000002", 0}], tmp.path + "/state/disk-f1-2.img"},
                          {scsiDisk, tmp.path + "/state/disk-s0-0.img"}};
    struct Case {
        const char* what;
        uint8_t op;
        uint32_t lba;
        uint16_t blocks;
        const char* dir;
        size_t len;
    };
    const Case cases[] = {
        {"write, FCP_DL short", 0x2A, 0x20, 8, "out", 2048},
        {"write announced as a read", 0x2A, 0x20, 8, "in", 4096},
        {"write announced without data", 0x2A, 0x20, 8, "none", 0},
        {"long write, FCP_DL short", 0x2A, 0x100, 4100, "out", 2048},
        {"read announced without data", 0x28, 0x20, 8, "none", 0},
        {"read announced as a write", 0x28, 0x20, 8, "out", 4096},
    };
    for (const Disk& d : disks) {
        ASSERT_TRUE(ready(d.lun)) << d.lun;
        const long long at = 0x20 * 512, longAt = 0x100 * 512;
        std::string before = fileBytes(d.file, at, 4096), longBefore = fileBytes(d.file, longAt, 4100 * 512);
        for (const Case& k : cases) {
            std::string out(k.len, (char)0x5A);
            std::vector<uint8_t> cdb = cdb10(k.op, k.lba, k.blocks);
            gate::Result r;
            ASSERT_TRUE(g.command(h, 0, d.lun, "simple", k.dir, cdb.data(), 10,
                                  std::string(k.dir) == "out" ? out.data() : nullptr, k.len, &r))
                << g.error();
            EXPECT_TRUE(abortedInvalidField(r))
                << d.lun << ", " << k.what << ": " << r.status << " " << gate::hexOf(r.sense.data(), r.sense.size());
            EXPECT_TRUE(r.data.empty()) << d.lun << ", " << k.what;
            EXPECT_TRUE(fileBytes(d.file, at, 4096) == before) << d.lun << ", " << k.what;
            EXPECT_TRUE(fileBytes(d.file, longAt, 4100 * 512) == longBefore) << d.lun << ", " << k.what;
        }
        std::string data(4096, (char)0xA5);
        std::vector<uint8_t> cdb = cdb10(0x2A, 0x20, 8);
        gate::Result r;
        ASSERT_TRUE(g.command(h, 0, d.lun, "simple", "out", cdb.data(), 10, data.data(), data.size(), &r));
        EXPECT_EQ(r.status, 0) << d.lun;
        EXPECT_TRUE(fileBytes(d.file, at, 4096) == data) << d.lun;
    }
}

// Port 1's loop device is scanned again while port 2's fabric device is
// (the first scan held up by a slow INQUIRY of LUN 1): each scan keeps its
// own list of LUNs, so every LUN either lists is mapped and serves its disk
// to a host on the other port.
TEST_F(FcHost, ScansOfBothPortsAtOnceMapEveryListedLun) {
    auto before = fcLunsMapped(*u, 8);
    ASSERT_EQ(before.size(), 8u) << u->command("mapShowDevs", kPrompt);
    int h2 = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    ASSERT_GT(h2, 0) << g.error();
    ASSERT_EQ(g.request("login " + std::to_string(h2)).rfind("OK", 0), 0u) << g.error();
    ASSERT_EQ(g.request("fault fc.0 1 1 slow 3000 0x12 1"), "OK");
    u->command("fcinRemovePhysicalDevice 0,4,0x21000004,0xcf000001", kPrompt);
    u->command("sp fcinQueryPhysicalDevice,0,4,0x21000004,0xcf000001", kPrompt);
    u->command("sp fcinQueryPhysicalDevice,1,130,0x21000004,0xcf000002", kPrompt);
    sleep(10);
    auto after = fcLunsMapped(*u, 8);
    EXPECT_EQ(after, before) << u->command("mapShowDevs", kPrompt);
    struct Device {
        const char* uid;
        const char* bus;
        int host;
        std::vector<int> luns;
    };
    const Device devices[] = {{"21000004.cf000001", "fc.0", h2, {1, 2, 3}}, {"21000004.cf000002", "fc.1", h, {5, 6, 7}}};
    for (const Device& d : devices) {
        for (int lun : d.luns) {
            int dev = after[{d.uid, lun}];
            std::string file = tmp.path + "/state/disk-" + d.bus + "-" + std::to_string(lun) + ".img";
            std::string data(1024, (char)(0x40 + lun));
            std::vector<uint8_t> cdb = cdb10(0x2A, 7, 2);
            gate::Result r;
            EXPECT_TRUE(ready(dev, d.host)) << d.uid << " " << lun << ": " << last.status << " "
                                            << gate::hexOf(last.sense.data(), last.sense.size());
            ASSERT_TRUE(g.command(d.host, 0, dev, "simple", "out", cdb.data(), 10, data.data(), data.size(), &r));
            EXPECT_EQ(r.status, 0) << d.uid << " " << lun;
            EXPECT_TRUE(fileBytes(file, 7 * 512, 1024) == data) << d.uid << " " << lun;
        }
    }
}

// A CHECK CONDITION the disk sends without sense, after a command that
// had sense: the host gets the router's own UNIT ATTENTION for a reset
// (29h/00h), never the earlier command's sense, on the fast path and on
// the slow.
TEST_F(FcHost, ACheckConditionWithoutSenseNeverCarriesAnEarlierCommandsSense) {
    auto fc = fcLunsMapped(*u, 8);
    ASSERT_TRUE(fc.count({"21000004.cf000002", 5})) << u->command("mapShowDevs", kPrompt);
    int lun = fc[{"21000004.cf000002", 5}];
    ASSERT_TRUE(ready(lun));
    for (uint16_t blocks : {8, 4100}) {
        std::vector<uint8_t> past = cdb10(0x28, 0xFFFFFF, 1);
        gate::Result r;
        ASSERT_TRUE(g.command(h, 0, lun, "simple", "in", past.data(), 10, nullptr, 512, &r));
        ASSERT_EQ(r.status, 2);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[2] & 0x0F, 5);
        EXPECT_EQ(r.sense[12], 0x21);
        ASSERT_EQ(g.request("fault fc.1 2 5 status 2 0x28 1"), "OK");
        std::vector<uint8_t> cdb = cdb10(0x28, 0x10, blocks);
        ASSERT_TRUE(g.command(h, 0, lun, "simple", "in", cdb.data(), 10, nullptr, (size_t)blocks * 512, &r));
        EXPECT_EQ(r.status, 2) << blocks;
        ASSERT_GE(r.sense.size(), 14u) << blocks;
        EXPECT_EQ(r.sense[2] & 0x0F, 0x06) << blocks << ": " << gate::hexOf(r.sense.data(), r.sense.size());
        EXPECT_EQ(r.sense[12], 0x29) << blocks;
        EXPECT_EQ(r.sense[13], 0) << blocks;
        // The next command is GOOD: nothing was left on the nexus.
        std::vector<uint8_t> one = cdb10(0x28, 0x10, 1);
        ASSERT_TRUE(g.command(h, 0, lun, "simple", "in", one.data(), 10, nullptr, 512, &r));
        EXPECT_EQ(r.status, 0) << blocks;
    }
}

}  // namespace
