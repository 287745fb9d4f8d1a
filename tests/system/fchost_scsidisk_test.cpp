// A Fibre Channel host's commands to a parallel SCSI disk that takes the
// initiator fast path (it supports NormACA): short commands and 8-block
// transfers are answered, their bytes the ones on the disk's medium.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

// Boots a router whose first channel's disk has NormACA switched on, then sends it commands as a
// Fibre Channel host. Random data goes out in one write and is checked twice, in the disk's image
// file and by a read through the router. Capacity, reserve and release follow, on the same host
// and router LUN.
std::vector<uint8_t> fileBytes(const std::string& path, size_t off, size_t n) {
    std::ifstream f(path, std::ios::binary);
    // Bytes past the end of the image, or of one that can't be opened, stay zero, so a short read
    // yields a mismatch with random data rather than an error.
    std::vector<uint8_t> v(n, 0);
    f.seekg((std::streamoff)off);
    f.read(reinterpret_cast<char*>(v.data()), (std::streamsize)n);
    return v;
}

TEST(FcHostScsiDisk, ShortCommandsAndSmallTransfersAreAnswered) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    std::string text = ktest::slurp(board);
    size_t at = text.find("cmdque = true");  // the first channel's disk
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "normaca = true\n");
    // The temporary stream closes at the end of this statement, so the edited board is on disk
    // before Unit reads it.
    std::ofstream(board) << text;
    Unit u(board, tmp.path + "/state");
    logIn(u);
    ASSERT_EQ(mapped(u).size(), 4u);
    startWithHostTable(u);
    int disk = -1;
    for (auto& [a, d] : mapped(u))
        if (std::get<1>(a) == 0 && disk < 0) disk = d;  // id 0 of the first channel
    ASSERT_GE(disk, 0) << u.command("mapShowDevs", kPrompt);

    gate::Client g;
    int h = descriptionHost(g);
    ASSERT_GT(h, 0) << g.error();
    gate::Result r;
    // Each call reuses r, so its status, sense and data must be checked before the next run.
    auto run = [&](std::vector<uint8_t> cdb, const char* dir, size_t len, const void* out = nullptr) {
        return gateCommand(g, h, disk, cdb, dir, len, out, &r);
    };
    ASSERT_TRUE(run({0, 0, 0, 0, 0, 0}, "none", 0)) << r.error;  // the host's first command installs it
    u.command("pvlAccessSet 1,1,255,1", kPrompt);
    u.command("pvlAccessApply", kPrompt);
    const std::string image = tmp.path + "/state/disk-s0-0.img";

    ASSERT_TRUE(run({0, 0, 0, 0, 0, 0}, "none", 0)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    std::mt19937 gen(45);
    std::vector<uint8_t> data(4096);
    for (auto& b : data) b = (uint8_t)gen();
    // WRITE(10) of 8 blocks at LBA 0x100: 8 * 512 = 4096 bytes, at byte 256 * 512 of the image.
    ASSERT_TRUE(run({0x2A, 0, 0, 0, 0x01, 0x00, 0, 0, 8, 0}, "out", data.size(), data.data())) << r.error;
    EXPECT_EQ(r.status, 0);
    bool onDisk = false;
    // GOOD status need not mean the image file is already updated, so it is polled for about two
    // seconds.
    for (int k = 0; k < 20 && !onDisk; k++) {
        onDisk = fileBytes(image, 256 * 512, data.size()) == data;
        if (!onDisk) usleep(100000);
    }
    EXPECT_TRUE(onDisk);
    ASSERT_TRUE(run({0x28, 0, 0, 0, 0x01, 0x00, 0, 0, 8, 0}, "in", data.size())) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == data);
    ASSERT_TRUE(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "in", 8)) << r.error;
    EXPECT_EQ(r.status, 0);
    // Last LBA 0x1FFFFF, hence 2097152 blocks, and block length 0x200, 512 bytes, both big-endian.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0x1F, 0xFF, 0xFF, 0, 0, 0x02, 0x00}));
    // RESERVE(6), which the RELEASE(6) below gives back.
    ASSERT_TRUE(run({0x16, 0, 0, 0, 0, 0}, "none", 0)) << r.error;
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(run({0x17, 0, 0, 0, 0, 0}, "none", 0)) << r.error;
    EXPECT_EQ(r.status, 0);
}

}  // namespace
