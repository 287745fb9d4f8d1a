// EXTENDED COPY on the running router: a SCSI-over-IP host copies a region
// of the default board's disk to its tape and back to another region of the
// disk, and the bytes read back match what was written; null targets, a
// disk of 4096-byte blocks and a target's unit attention, checked on the
// disks' backing files; inline data of an older-format list on the tape's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gateClient.h"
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

// Inline data of a list in the older format (8-byte header, 24-byte
// target descriptors), sent by a Fibre Channel host of the gate: two
// segments of 5 and 7 bytes to the tape, each in one record; the second
// starts at the next 4-byte boundary of the parameter data. The records as
// the tape's backing file holds them.
TEST(Xcopy, InlineDataOfConsecutiveSegmentsIsTakenFourByteAligned) {
    bootunit::TempDir tmp;
    std::string state = tmp.path + "/state";
    Unit u(gatedBoard(tmp.path), state);
    logIn(u);
    ASSERT_EQ(mapped(u).size(), 4u);
    startWithHostTable(u);
    int disk = -1, tape = -1;
    for (auto& [addr, devId] : mapped(u)) {
        if (std::get<1>(addr) == 0 && disk < 0) disk = devId;
        if (std::get<1>(addr) == 4) tape = devId;
    }
    ASSERT_GE(disk, 0);
    ASSERT_GE(tape, 0);
    gate::Client g;
    int h = descriptionHost(g);
    ASSERT_GT(h, 0) << g.error();
    gate::Result r;
    auto run = [&](int lun, std::vector<uint8_t> cdb, const char* dir, size_t len, const void* out = nullptr) {
        return gateCommand(g, h, lun, cdb, dir, len, out, &r);
    };
    ASSERT_TRUE(run(disk, {0, 0, 0, 0, 0, 0}, "none", 0)) << r.error;  // the host's first command installs it
    u.command("pvlAccessSet 1,1,255,1", kPrompt);
    u.command("pvlAccessApply", kPrompt);
    ASSERT_TRUE(run(tape, {0x01, 0, 0, 0, 0, 0}, "none", 0)) << r.error;  // REWIND
    ASSERT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());

    std::vector<uint8_t> v(8, 0);
    v[0] = 0x31;
    put16(v, 2, 24);
    put32(v, 4, 32);
    std::vector<uint8_t> t(24, 0);  // E0h: the tape by router LUN, variable blocks
    t[0] = 0xE0;
    t[1] = 1;
    t[3] = 20;
    put16(t, 12, (uint32_t)tape);
    v.insert(v.end(), t.begin(), t.end());
    for (uint32_t n : {5u, 7u}) {
        std::vector<uint8_t> s(16, 0);  // 04h: n bytes in one record of n
        s[0] = 0x04;
        s[3] = 12;
        s[11] = (uint8_t)n;
        put32(s, 12, n);
        v.insert(v.end(), s.begin(), s.end());
    }
    for (int k = 0; k < 16; k++) v.push_back((uint8_t)(0xA0 + k));  // inline data from offset 64
    uint32_t n = (uint32_t)v.size();
    ASSERT_TRUE(run(disk, {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)n, 0, 0}, "out", n, v.data()))
        << r.error;
    ASSERT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());

    // The image: a 16-byte header, then records of a type byte, a
    // big-endian length and the data.
    std::string img = ktest::slurp(state + "/tape-s0-4.img");
    ASSERT_GE(img.size(), 16u + 5 + 5 + 5 + 7);
    EXPECT_EQ(hexOf(img.substr(16, 10)), hexOf(std::string("D\0\0\0\x05\xa0\xa1\xa2\xa3\xa4", 10)));
    EXPECT_EQ(hexOf(img.substr(26, 12)), hexOf(std::string("D\0\0\0\x07\xa8\xa9\xaa\xab\xac\xad\xae", 12)));
}

// Block to block (02h): blocks from srcLba to dstLba.
std::vector<uint8_t> blockToBlock(int src, int dst, uint32_t blocks, uint32_t srcLba, uint32_t dstLba) {
    std::vector<uint8_t> s(28, 0);
    s[0] = 0x02;
    put16(s, 2, 24);
    put16(s, 4, (uint32_t)src);
    put16(s, 6, (uint32_t)dst);
    put16(s, 10, blocks);
    put32(s, 20, srcLba);
    put32(s, 24, dstLba);
    return s;
}

// A null target (NUL bit) naming a LUN without a device.
std::vector<uint8_t> nul(uint8_t type, uint32_t blockLen) {
    std::vector<uint8_t> d = target(999, (uint8_t)(0x20 | type), blockLen);
    return d;
}

// A list with one target only.
std::vector<uint8_t> list1(int id, const std::vector<uint8_t>& t0, const std::vector<uint8_t>& seg) {
    std::vector<uint8_t> v = list(id, t0, {}, seg);
    return v;
}

// Blocks of a backing file (zeros past its end).
std::string blocksOf(const std::string& file, uint64_t lba, uint32_t blocks, uint32_t bs) {
    std::string v((size_t)blocks * bs, '\0');
    std::ifstream in(file, std::ios::binary);
    in.seekg((std::streamoff)(lba * bs));
    in.read(&v[0], (std::streamsize)v.size());
    return v;
}

// Null targets, a source of 4096-byte blocks described as 512-byte ones,
// and a unit attention on the disk, each copy followed by what the disks'
// backing files hold.
TEST(Xcopy, NullTargetsBlockSizesAndUnitAttentionOnTheBackingFiles) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    std::ofstream(board, std::ios::app) << "\n[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"disk\"\nfile = "
                                           "\"disk-s0-1.img\"\nblocks = 16384\nblock_size = 4096\n";
    // The backing files before the start: tagged blocks on the 4096-byte
    // disk, eight tagged blocks at LBA 0 of the 512-byte one.
    std::string state = tmp.path + "/state";
    ktest::runHost("mkdir -p " + state);
    std::string big(16384u * 4096, '\0'), small(8 * 512, '\0');
    auto tag = [](std::string& v, size_t k, char kind, unsigned n) {
        char w[24];
        snprintf(w, sizeof w, "%c%06x ", kind, n & 0xFFFFFFu);
        memcpy(&v[k], w, 8);
    };
    for (size_t k = 0; k < big.size(); k += 8) tag(big, k, 'b', (unsigned)(k / 4096));
    for (size_t k = 0; k < small.size(); k += 8) tag(small, k, 's', (unsigned)k);
    std::ofstream(state + "/disk-s0-1.img", std::ios::binary).write(big.data(), (std::streamsize)big.size());
    std::ofstream(state + "/disk-s0-0.img", std::ios::binary).write(small.data(), (std::streamsize)small.size());
    Unit u(board, state);
    logIn(u);
    int disk = -1, disk4k = -1;
    for (int k = 0; k < 60 && (disk < 0 || disk4k < 0); k++) {
        if (k > 0) sleep(1);
        for (auto& [addr, devId] : scsiDevices(u)) {
            if (std::get<1>(addr) == 0) disk = devId;  // scsi.0 ids 0 and 1
            if (std::get<1>(addr) == 1) disk4k = devId;
        }
    }
    ASSERT_GE(disk, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_GE(disk4k, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_TRUE(ready(disk)) << soip(disk, "cdb 0 0 0 0 0 0");
    ASSERT_TRUE(ready(disk4k)) << soip(disk4k, "cdb 0 0 0 0 0 0");
    const std::string diskFile = state + "/disk-s0-0.img", bigFile = state + "/disk-s0-1.img";
    int rc = -1;
    std::string out;

    // Plain copies of LBA 0-7 to LBA 100 fill the pool's buffers.
    auto plain = list(1, target(disk, 0, 512), target(disk, 0, 512), blockToBlock(0, 1, 8, 0, 100));
    std::string plainPath = writeFile(tmp.path + "/plain.lst", plain);
    for (int k = 0; k < 44; k++) {
        out = extendedCopy(disk, plainPath, plain.size(), &rc);
        ASSERT_NE(out.find("status GOOD"), std::string::npos) << k << " " << out;
    }
    // 2048 "512-byte" blocks of the 4096-byte disk to a null tape: refused,
    // PARAMETER VALUE INVALID at the source index.
    std::vector<uint8_t> seg = segment(0x00, 0, 1, 2048, 0, 65536);
    auto wrong = list(0x4A, target(disk4k, 0, 512), nul(1, 0), seg);
    out = extendedCopy(disk, writeFile(tmp.path + "/wrong.lst", wrong), wrong.size(), &rc);
    EXPECT_NE(out.find("asc 26"), std::string::npos) << out;
    // A null source gives zeros at LBA 2000-2007.
    auto zeros = list(0x28, nul(0, 512), target(disk, 0, 512), blockToBlock(0, 1, 8, 0, 2000));
    out = extendedCopy(disk, writeFile(tmp.path + "/zeros.lst", zeros), zeros.size(), &rc);
    EXPECT_NE(out.find("status GOOD"), std::string::npos) << out;
    // A null source of block length 0 to itself: a status, then the slot is
    // free for the same list identifier.
    auto none = list1(3, nul(0, 0), blockToBlock(0, 0, 1, 0, 0));
    std::string nonePath = writeFile(tmp.path + "/none.lst", none);
    for (int k = 0; k < 2; k++) {
        out = extendedCopy(disk, nonePath, none.size(), &rc);
        EXPECT_NE(out.find("status"), std::string::npos) << k << " " << out;
        EXPECT_EQ(out.find("asc 00 ascq 16"), std::string::npos) << k << " " << out;  // OPERATION IN PROGRESS
    }
    // A unit attention on the disk's first READ: tried again, the copy is
    // GOOD and LBA 1000-1007 hold LBA 0-7.
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    ASSERT_EQ(g.request("fault scsi.0 0 0 check 6 0x29 0 0x28 1"), "OK");
    auto ua = list1(0x17, target(disk, 0, 512), blockToBlock(0, 0, 8, 0, 1000));
    out = extendedCopy(disk, writeFile(tmp.path + "/ua.lst", ua), ua.size(), &rc);
    EXPECT_NE(out.find("status GOOD"), std::string::npos) << out;
    g.request("fault scsi.0 0 0 clear");

    // The backing files: the 4096-byte disk as it was, the other with the
    // tagged blocks at 0, 100 and 1000, zeros at 2000 and nowhere else
    // anything but zeros.
    EXPECT_TRUE(blocksOf(bigFile, 0, 16384, 4096) == big) << "the 4096-byte disk changed";
    std::string now = blocksOf(diskFile, 0, 4096, 512);
    std::string want(4096u * 512, '\0');
    for (uint32_t at : {0u, 100u, 1000u}) want.replace(at * 512, small.size(), small);
    for (size_t k = 0; k < want.size(); k += 512)
        ASSERT_EQ(now.substr(k, 512), want.substr(k, 512)) << "LBA " << k / 512;
    // Nor did the copies damage the board's memory: its partitions' free
    // lists walk cleanly.
    u.command("memShow", kPrompt);
    EXPECT_EQ(u.seen().find("damaged"), std::string::npos) << u.seen();
}

}  // namespace
