// EXTENDED COPY of a large region between two disks of the running router:
// a SCSI-over-IP host copies 2 GiB from one disk to another while a second
// host keeps writing and reading back the board's first disk, then the
// destination's backing file holds the source's bytes, RECEIVE COPY RESULTS
// counts them, and the second host's blocks are all as it wrote them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "router_unit.h"
#include "soipClient.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

constexpr uint64_t kCopyBytes = 2ull << 30;
constexpr uint32_t kCopyBlocks = (uint32_t)(kCopyBytes / 512);
constexpr uint32_t kSrcLba = 1024;          // where the copied region starts on the source
constexpr uint32_t kDstLba = 3072;          // and on the destination
constexpr uint32_t kDiskBlocks = kCopyBlocks + 4096;
constexpr uint32_t kSegBlocks = 65535;      // a block-to-block descriptor's block count field

// The source's bytes: every 8-byte word names its block and place in it, so
// a block landing anywhere but its own place is seen.
uint64_t word(uint64_t lba, uint32_t k) { return (lba << 16 | k) * 0x9E3779B97F4A7C15ull; }

void fillBlocks(uint8_t* p, uint64_t lba, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; b++)
        for (uint32_t k = 0; k < 64; k++) {
            uint64_t w = word(lba + b, k);
            for (int i = 0; i < 8; i++) p[(size_t)b * 512 + k * 8 + (size_t)i] = (uint8_t)(w >> (56 - 8 * i));
        }
}

// The source disk's backing, written before the board starts: the pattern
// over the copied region, the rest left sparse.
bool writeSource(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0 || ftruncate64(fd, (off64_t)kDiskBlocks * 512) != 0) return false;
    std::vector<uint8_t> buf(8 << 20);
    const uint32_t per = (uint32_t)(buf.size() / 512);
    bool ok = true;
    for (uint32_t b = 0; b < kCopyBlocks && ok; b += per) {
        fillBlocks(buf.data(), kSrcLba + b, per);
        ok = pwrite64(fd, buf.data(), buf.size(), (off64_t)(kSrcLba + b) * 512) == (ssize_t)buf.size();
    }
    return close(fd) == 0 && ok;
}

// The first place where the destination's copied region differs from the
// source's pattern, "" when none.
std::string compareDestination(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_LARGEFILE);
    if (fd < 0) return "cannot open " + path;
    std::vector<uint8_t> got(8 << 20), want(got.size());
    const uint32_t per = (uint32_t)(got.size() / 512);
    std::string where;
    for (uint32_t b = 0; b < kCopyBlocks && where.empty(); b += per) {
        if (pread64(fd, got.data(), got.size(), (off64_t)(kDstLba + b) * 512) != (ssize_t)got.size()) {
            where = "short read at destination block " + std::to_string(kDstLba + b);
            break;
        }
        fillBlocks(want.data(), kSrcLba + b, per);
        if (memcmp(got.data(), want.data(), got.size()) == 0) continue;
        for (uint32_t k = 0; k < per; k++)
            if (memcmp(got.data() + (size_t)k * 512, want.data() + (size_t)k * 512, 512) != 0) {
                where = "source block " + std::to_string(kSrcLba + b + k) + " differs at destination block " +
                        std::to_string(kDstLba + b + k);
                break;
            }
    }
    close(fd);
    return where;
}

void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}
void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + (size_t)k] = (uint8_t)(x >> (24 - 8 * k));
}

// The parameter list (list identifier 1): two E0h descriptors naming
// router LUNs with 512-byte blocks, then block-to-block descriptors of at
// most 65535 blocks each, one after the other over the region.
std::vector<uint8_t> copyList(int src, int dst) {
    std::vector<uint8_t> v(16, 0);
    v[0] = 1;
    for (int lun : {src, dst}) {
        std::vector<uint8_t> t(32, 0);
        t[0] = 0xE0;
        be16(t, 4, (uint32_t)lun);
        t[30] = 0x02;  // block length 512
        v.insert(v.end(), t.begin(), t.end());
    }
    be16(v, 2, 64);
    size_t segs = v.size();
    for (uint32_t done = 0; done < kCopyBlocks;) {
        uint32_t n = std::min(kSegBlocks, kCopyBlocks - done);
        std::vector<uint8_t> s(28, 0);
        s[0] = 0x02;
        be16(s, 2, 24);
        be16(s, 4, 0);
        be16(s, 6, 1);
        be16(s, 10, n);
        be32(s, 16, kSrcLba + done);  // low halves of the eight-byte LBAs
        be32(s, 24, kDstLba + done);
        v.insert(v.end(), s.begin(), s.end());
        done += n;
    }
    be32(v, 8, (uint32_t)(v.size() - segs));
    return v;
}

// The board's description with two more disks, alone on the third and
// fourth SCSI channels, large enough for the region.
std::string boardWithDisks(const std::string& dir) {
    std::string board = defaultBoard(dir);
    std::ofstream out(board, std::ios::app);
    for (int ch : {2, 3})
        out << "\n[[unit]]\nbus = \"scsi." << ch << "\"\nid = 0\nkind = \"disk\"\nfile = \"disk-s" << ch
            << "-0.img\"\nblocks = " << kDiskBlocks << "\nvendor = \"SEAGATE\"\nproduct = \"ST39102LW\"\n"
            << "revision = \"0004\"\nserial = \"LS0B000" << ch << "\"\nansi = 2\ncmdque = true\n";
    return board;
}

int routerPort() { return soip::kPort + bootunit::portOffset(); }

// One command on a connection; the SCSI status, -1 when no answer came.
int command(soip::Client& c, int lun, std::vector<uint8_t> cdb, const void* out, size_t outLen, void* in,
            size_t inLen, soip::Result* res = nullptr) {
    soip::Result r;
    if (!c.command(soip::Lun::router(lun), cdb.data(), cdb.size(), out, outLen, in, inLen, &r)) return -1;
    if (res != nullptr) *res = r;
    return r.status;
}

std::vector<uint8_t> rw10(bool write, uint32_t lba, uint32_t blocks) {
    return {(uint8_t)(write ? 0x2A : 0x28), 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
            (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

// The second host: writes 64 KiB pieces of its own pattern over a 64 MiB
// region of its disk, reading each back, until told to stop; then reads
// the whole region. Counts its rounds and what went wrong.
struct Load {
    int lun = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> pieces{0};
    std::string fault;
    uint32_t stamp = 0;  // the pass each piece was last written in
    std::vector<uint32_t> lastPass;

    static constexpr uint32_t kPiece = 128;       // blocks
    static constexpr uint32_t kPieces = 1024;     // 64 MiB
    static constexpr uint32_t kBase = 65536;

    void pattern(std::vector<uint8_t>& b, uint32_t piece, uint32_t pass) {
        for (size_t k = 0; k < b.size(); k += 4) {
            uint32_t w = (piece * 0x01000193u) ^ (uint32_t)k ^ (pass << 24);
            memcpy(&b[k], &w, 4);
        }
    }

    void run() {
        soip::Client c;
        if (!c.connect("127.0.0.1", routerPort())) return (void)(fault = c.error());
        lastPass.assign(kPieces, 0);
        std::vector<uint8_t> out(kPiece * 512), in(out.size());
        for (uint32_t pass = 1; !stop && fault.empty(); pass++)
            for (uint32_t p = 0; p < kPieces && !stop && fault.empty(); p++) {
                pattern(out, p, pass);
                uint32_t lba = kBase + p * kPiece;
                soip::Result r;
                if (command(c, lun, rw10(true, lba, kPiece), out.data(), out.size(), nullptr, 0, &r) != 0)
                    fault = "WRITE at " + std::to_string(lba) + ": " + soip::senseText(r.sense);
                else if (command(c, lun, rw10(false, lba, kPiece), nullptr, 0, in.data(), in.size(), &r) != 0)
                    fault = "READ at " + std::to_string(lba) + ": " + soip::senseText(r.sense);
                else if (in != out)
                    fault = "block " + std::to_string(lba) + " read back differs";
                else
                    lastPass[p] = pass, pieces++;
            }
        // Everything it wrote is still there.
        for (uint32_t p = 0; p < kPieces && fault.empty(); p++) {
            if (lastPass[p] == 0) continue;
            pattern(out, p, lastPass[p]);
            if (command(c, lun, rw10(false, kBase + p * kPiece, kPiece), nullptr, 0, in.data(), in.size()) != 0 ||
                in != out)
                fault = "piece " + std::to_string(p) + " lost after the copy";
        }
    }
};

TEST(XcopyDisks, TwoGibDiskToDiskUnderASecondHostsLoad) {
#ifdef BF_EXEC_EMULATOR
    GTEST_SKIP() << "2 GiB copied, written and compared through the cross build's emulator is not shown to fit "
                    "its time limit; this test runs in the native builds";
#endif
    bootunit::TempDir tmp;
    std::string state = tmp.path + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    ASSERT_TRUE(writeSource(state + "/disk-s2-0.img"));
    Unit u(boardWithDisks(tmp.path), state);
    logIn(u);
    std::map<Address, int> devs;
    for (int k = 0; k < 60 && devs.size() < 6; k++) {
        devs = scsiDevices(u);
        if (devs.size() < 6) sleep(1);
    }
    ASSERT_EQ(devs.size(), 6u) << u.command("mapShowDevs", kPrompt);

    // The disks by their serial numbers (VPD page 80h): the board's first
    // disk for the second host, the two added ones for the copy.
    soip::Client host;
    ASSERT_TRUE(host.connect("127.0.0.1", routerPort())) << host.error();
    int first = -1, src = -1, dst = -1;
    for (auto& [addr, lun] : devs) {
        std::vector<uint8_t> vpd(64);
        if (command(host, lun, {0x12, 0x01, 0x80, 0, 64, 0}, nullptr, 0, vpd.data(), vpd.size()) != 0) continue;
        std::string serial((const char*)vpd.data() + 4, std::min<size_t>(vpd[3], 60));
        if (serial.find("LS0A1234") == 0) first = lun;
        if (serial.find("LS0B0002") == 0) src = lun;
        if (serial.find("LS0B0003") == 0) dst = lun;
    }
    ASSERT_TRUE(first >= 0 && src >= 0 && dst >= 0) << u.command("mapShowDevs", kPrompt);
    for (int lun : {first, src, dst}) {
        int st = -1;
        for (int k = 0; k < 5 && st != 0; k++) st = command(host, lun, {0, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0);
        ASSERT_EQ(st, 0) << "TEST UNIT READY of LUN " << lun;
    }

    Load load;
    load.lun = first;
    std::thread second([&] { load.run(); });
    // The second host is under way before the copy starts.
    for (int k = 0; k < 200 && load.pieces < 16; k++) usleep(50000);
    long before = load.pieces;

    std::vector<uint8_t> list = copyList(src, dst);
    uint32_t len = (uint32_t)list.size();
    soip::Result r;
    auto t0 = std::chrono::steady_clock::now();
    int st = command(host, src, {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)(len >> 24), (uint8_t)(len >> 16),
                                 (uint8_t)(len >> 8), (uint8_t)len, 0, 0},
                     list.data(), list.size(), nullptr, 0, &r);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long during = load.pieces - before;
    // The second host goes on after the copy, then checks all it wrote.
    long after = load.pieces;
    for (int k = 0; k < 200 && load.pieces < after + 16; k++) usleep(50000);
    load.stop = true;
    second.join();
    u.waitFor("\x01", 1);  // what the console said meanwhile
    std::string console = u.since();
    ASSERT_EQ(st, 0) << soip::senseText(r.sense) << "\n" << console.substr(console.size() > 2000 ? console.size() - 2000 : 0);
    printf("2 GiB copied in %.1f s (%.1f MiB/s); the second host moved %ld pieces of 64 KiB meanwhile\n", secs,
           2048 / secs, during);
    EXPECT_EQ(load.fault, "");
    EXPECT_GE(load.pieces, after + 16) << "the second host is not served after the copy";

    // RECEIVE COPY RESULTS, COPY STATUS of list 1: held, done, every
    // descriptor processed, the region's bytes counted.
    std::vector<uint8_t> res(12);
    ASSERT_EQ(command(host, src, {0x84, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, nullptr, 0, res.data(),
                      res.size(), &r),
              0)
        << soip::senseText(r.sense);
    uint32_t segs = (kCopyBlocks + kSegBlocks - 1) / kSegBlocks;
    std::vector<uint8_t> want = {0, 0, 0, 8, 0x01, (uint8_t)(segs >> 8), (uint8_t)segs, 0, 0x80, 0, 0, 0};
    EXPECT_EQ(res, want);

    EXPECT_EQ(compareDestination(state + "/disk-s3-0.img"), "");
}

}  // namespace
