// EXTENDED COPY on the running router: a SCSI-over-IP host copies a region
// of the default board's disk to its tape and back to another region of the
// disk, and the bytes read back match what was written.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + (size_t)k] = (uint8_t)(x >> (24 - 8 * k));
}

// A target descriptor naming a router LUN (E0h), with the device's block
// length (0 for a tape in variable-block mode).
std::vector<uint8_t> target(int lun, uint8_t type, uint32_t blockLen) {
    std::vector<uint8_t> d(32, 0);
    d[0] = 0xE0;
    d[1] = type;
    put16(d, 4, (uint32_t)lun);
    d[29] = (uint8_t)(blockLen >> 16);
    d[30] = (uint8_t)(blockLen >> 8);
    d[31] = (uint8_t)blockLen;
    return d;
}

// Block to stream (00h) or stream to block (01h): blocks at lba, in records
// of xfer bytes on the tape.
std::vector<uint8_t> segment(uint8_t code, int src, int dst, uint32_t blocks, uint32_t lba, uint32_t xfer) {
    std::vector<uint8_t> s(24, 0);
    s[0] = code;
    put16(s, 2, 20);
    put16(s, 4, (uint32_t)src);
    put16(s, 6, (uint32_t)dst);
    s[9] = (uint8_t)(xfer >> 16);
    s[10] = (uint8_t)(xfer >> 8);
    s[11] = (uint8_t)xfer;
    put16(s, 14, blocks);
    put32(s, 20, lba);
    return s;
}

// The parameter list of one segment between two targets.
std::vector<uint8_t> list(int id, const std::vector<uint8_t>& t0, const std::vector<uint8_t>& t1,
                          const std::vector<uint8_t>& seg) {
    std::vector<uint8_t> v(16, 0);
    v[0] = (uint8_t)id;
    put16(v, 2, (uint32_t)(t0.size() + t1.size()));
    put32(v, 8, (uint32_t)seg.size());
    v.insert(v.end(), t0.begin(), t0.end());
    v.insert(v.end(), t1.begin(), t1.end());
    v.insert(v.end(), seg.begin(), seg.end());
    return v;
}

std::string writeFile(const std::string& path, const std::vector<uint8_t>& v) {
    std::ofstream(path, std::ios::binary).write((const char*)v.data(), (std::streamsize)v.size());
    return path;
}

// EXTENDED COPY with the list in path; the output of the client.
std::string extendedCopy(int lun, const std::string& path, size_t len, int* rc) {
    char cdb[96];
    snprintf(cdb, sizeof cdb, "cdb 83 0 0 0 0 0 0 0 0 0 %x %x %x %x 0 0 -o ", (unsigned)(len >> 24) & 0xFF,
             (unsigned)(len >> 16) & 0xFF, (unsigned)(len >> 8) & 0xFF, (unsigned)len & 0xFF);
    return soip(lun, cdb + path, rc);
}

TEST(Xcopy, DiskToTapeAndBackOnTheRunningRouter) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.command("mapShowDevs", kPrompt);
    int disk = -1, tape = -1;  // the first bus's disk (id 0) and tape (id 4)
    for (auto& [addr, devId] : devs) {
        if (std::get<1>(addr) == 0) disk = devId;
        if (std::get<1>(addr) == 4) tape = devId;
    }
    ASSERT_GE(disk, 0);
    ASSERT_GE(tape, 0);
    ASSERT_TRUE(ready(disk));
    ASSERT_TRUE(ready(tape));
    int rc = -1;
    std::string out;

    // 256 blocks (128 KiB) of the disk from LBA 0.
    std::string data = tmp.path + "/data.bin";
    ASSERT_EQ(ktest::runHost("head -c 131072 /dev/urandom > " + data, &out), 0);
    out = soip(disk, "cdb 2a 0 0 0 0 0 0 1 0 0 -o " + data, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 1 0 0 0 0 0", &rc);  // REWIND
    ASSERT_EQ(rc, 0) << out;

    // Disk to tape in 64 KiB records, the tape rewound, and back to LBA 4096.
    auto toTape = list(1, target(disk, 0, 512), target(tape, 1, 0), segment(0x00, 0, 1, 256, 0, 65536));
    out = extendedCopy(disk, writeFile(tmp.path + "/out.lst", toTape), toTape.size(), &rc);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(out.find("status GOOD"), std::string::npos) << out;
    out = soip(tape, "cdb 1 0 0 0 0 0", &rc);
    ASSERT_EQ(rc, 0) << out;
    auto fromTape = list(2, target(tape, 1, 0), target(disk, 0, 512), segment(0x01, 0, 1, 256, 4096, 65536));
    out = extendedCopy(disk, writeFile(tmp.path + "/in.lst", fromTape), fromTape.size(), &rc);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(out.find("status GOOD"), std::string::npos) << out;

    // The region read back (READ(10) of 256 blocks at 4096) holds the bytes.
    out = soip(disk, "cdb 28 0 0 0 10 0 0 1 0 0 -i 131072", &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(ktest::slurp(data))), std::string::npos) << out.substr(0, 200);
    // RECEIVE COPY RESULTS, copy status of list 2: done, 128 KiB moved.
    out = soip(disk, "cdb 84 0 2 0 0 0 0 0 0 0 0 0 0 c 0 0 -i 12", &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("00 00 00 08 01 00 01 00 00 02 00 00"), std::string::npos) << out;
}

}  // namespace
