// EXTENDED COPY on the running router against the copies a host would make
// without it, all of the same bytes in the same run:
//
//   bench_xcopy_router [MiB] [tape record KiB] [rounds]
//
//   file copy      the source disk's backing file copied over another host
//                  file in 256 KiB pieces (the bytes' cost on this machine)
//   ... over the destination disk's backing
//                  the same copy over the file the copies below write
//   ... hand-offs  the same copy with the task hand-offs the router's copy
//                  makes per 256 KiB piece (4 disk to disk: the copy task
//                  and a command task for the read and for the write; 8 disk
//                  to tape: copy task, reader, writer and command tasks),
//                  between two host threads on one core as the router's
//                  tasks are; the least a copy built that way can cost here
//   host copy      a SCSI-over-IP host reads the source LUN and writes the
//                  destination LUN, 1 MiB a command
//   xcopy d->d     one EXTENDED COPY from the source LUN to the destination
//                  LUN (block-to-block descriptors of at most 65535 blocks)
//   xcopy d->t     one EXTENDED COPY from the source LUN to the board's tape
//                  (block-to-stream descriptors, records of the given size)
//
// The router runs on the shipped board with two more disks, one on each of
// the third and fourth SCSI channels; the source's backing is written
// before the start. Ratios are the baseline's time over the copy's (1.0 =
// as fast; the aim for EXTENDED COPY is 0.8 or more of the file copy).
// Each figure is the best of its rounds (3 unless given). The destination
// disk's backing is compared with the source after every copy.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/handOff.h"
#include "hw/board.h"
#include "soipClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSegBlocks = 65535;

uint32_t copyBlocks;  // the region, in 512-byte blocks from LBA 0 on both disks
uint32_t recordBytes = 262144;
int port;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void be16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}
void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + (size_t)k] = (uint8_t)(x >> (24 - 8 * k));
}

std::string image(const char* argv0) {
    std::string p = argv0;
    size_t slash = p.rfind('/');
    return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/../bridgefw";
}

// The shipped description, straight to the shell, with the two disks.
bool writeBoard(const std::string& path, uint32_t diskBlocks) {
    std::ifstream in(hwBoardDefaultPath());
    if (!in) return false;
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("state", 0) == 0) continue;
        if (line.rfind("default_line", 0) == 0)
            line = "default_line = \"korEmac(0,0)host:vxWorks e=192.168.1.200 h=192.168.1.128 u=user "
                   "pw=quiltbox f=0x20 tn=bench\"";
        if (line.rfind("countdown", 0) == 0) line = "countdown = 0";
        out << line << "\n";
    }
    for (int ch : {2, 3})
        out << "\n[[unit]]\nbus = \"scsi." << ch << "\"\nid = 0\nkind = \"disk\"\nfile = \"disk-s" << ch
            << "-0.img\"\nblocks = " << diskBlocks << "\nvendor = \"SEAGATE\"\nproduct = \"ST39102LW\"\n"
            << "revision = \"0004\"\nserial = \"LS0B000" << ch << "\"\nansi = 2\ncmdque = true\n";
    std::ofstream(path) << out.str();
    return true;
}

void fill(std::vector<uint8_t>& buf, uint64_t at) {
    for (size_t k = 0; k < buf.size(); k += 8) {
        uint64_t w = ((at + k) >> 3) * 0x9E3779B97F4A7C15ull;
        memcpy(&buf[k], &w, 8);
    }
}

bool writeSource(const std::string& path, uint64_t bytes, uint64_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0 || ftruncate64(fd, (off64_t)size) != 0) return false;
    std::vector<uint8_t> buf(8 << 20);
    bool ok = true;
    for (uint64_t at = 0; at < bytes && ok; at += buf.size()) {
        fill(buf, at);
        size_t n = (size_t)std::min<uint64_t>(buf.size(), bytes - at);
        ok = pwrite64(fd, buf.data(), n, (off64_t)at) == (ssize_t)n;
    }
    fsync(fd);
    return close(fd) == 0 && ok;
}

bool sameBytes(const std::string& a, const std::string& b, uint64_t bytes) {
    int fa = open(a.c_str(), O_RDONLY | O_LARGEFILE), fb = open(b.c_str(), O_RDONLY | O_LARGEFILE);
    std::vector<uint8_t> x(8 << 20), y(x.size());
    bool same = fa >= 0 && fb >= 0;
    for (uint64_t at = 0; at < bytes && same; at += x.size()) {
        size_t n = (size_t)std::min<uint64_t>(x.size(), bytes - at);
        same = pread64(fa, x.data(), n, (off64_t)at) == (ssize_t)n && pread64(fb, y.data(), n, (off64_t)at) == (ssize_t)n &&
               memcmp(x.data(), y.data(), n) == 0;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// The baseline: a plain copy of the source's bytes over an existing host
// file of the same size (as the copies below overwrite the destination
// disk's backing, never a new file).
double fileCopy(const std::string& from, const std::string& to, uint64_t bytes) {
    int fa = open(from.c_str(), O_RDONLY | O_LARGEFILE);
    int fb = open(to.c_str(), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    std::vector<uint8_t> buf(262144);
    auto t0 = Clock::now();
    for (uint64_t at = 0; at < bytes;) {
        ssize_t n = read(fa, buf.data(), (size_t)std::min<uint64_t>(buf.size(), bytes - at));
        if (n <= 0 || write(fb, buf.data(), (size_t)n) != n) break;
        at += (uint64_t)n;
    }
    double s = since(t0);
    close(fa);
    close(fb);
    return s;
}

void pinTo(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// The baseline's copy with handOffs hand-offs a piece between two threads
// on one core: the second thread reads the piece at its first turn and
// writes it at its second, as a command task does.
double fileCopyHandOffs(const std::string& from, const std::string& to, uint64_t bytes, int handOffs) {
    int fa = open(from.c_str(), O_RDONLY | O_LARGEFILE);
    int fb = open(to.c_str(), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    std::vector<uint8_t> buf(262144);
    cpu_set_t m;
    int core = -1;
    if (sched_getaffinity(0, sizeof m, &m) == 0)
        for (int c = CPU_SETSIZE - 1; c >= 0 && core < 0; c--)
            if (CPU_ISSET(c, &m)) core = c;
    HandOffFlag toB, toA;
    bool failed = false;
    uint64_t at = 0;
    size_t n = 0;
    int turnsB = handOffs / 2;
    std::thread b([&] {
        if (core >= 0) pinTo(core);
        for (;;) {
            for (int t = 0; t < turnsB; t++) {
                toB.wait();
                if (t == 0 && (at >= bytes || failed)) {
                    toA.post();
                    return;
                }
                if (t == 0) {
                    ssize_t r = read(fa, buf.data(), (size_t)std::min<uint64_t>(buf.size(), bytes - at));
                    n = r > 0 ? (size_t)r : 0;
                    failed = r <= 0;
                } else if (t == 1 && !failed) {
                    failed = write(fb, buf.data(), n) != (ssize_t)n;
                    at += n;
                }
                toA.post();
            }
        }
    });
    if (core >= 0) pinTo(core);
    auto t0 = Clock::now();
    while (at < bytes && !failed) {
        for (int t = 0; t < turnsB; t++) {
            toB.post();
            toA.wait();
        }
    }
    double s = since(t0);
    toB.post();
    b.join();
    if (core >= 0) pthread_setaffinity_np(pthread_self(), sizeof m, &m);
    close(fa);
    close(fb);
    return failed ? 1e9 : s;
}

int status(soip::Client& c, int lun, const std::vector<uint8_t>& cdb, const void* out, size_t outLen, void* in,
           size_t inLen) {
    soip::Result r;
    if (!c.command(soip::Lun::router(lun), cdb.data(), cdb.size(), out, outLen, in, inLen, &r)) return -1;
    if (r.status != 0) fprintf(stderr, "LUN %d CDB %02x: status %02x %s\n", lun, cdb[0], r.status,
                               soip::senseText(r.sense).c_str());
    return r.status;
}

std::vector<uint8_t> rw10(bool write, uint32_t lba, uint32_t blocks) {
    return {(uint8_t)(write ? 0x2A : 0x28), 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8),
            (uint8_t)lba, 0, (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

// The host's own copy through the router, 1 MiB a command.
double hostCopy(soip::Client& c, int src, int dst) {
    std::vector<uint8_t> buf(1 << 20);
    const uint32_t per = (uint32_t)(buf.size() / 512);
    auto t0 = Clock::now();
    for (uint32_t lba = 0; lba < copyBlocks; lba += per) {
        uint32_t n = std::min(per, copyBlocks - lba);
        if (status(c, src, rw10(false, lba, n), nullptr, 0, buf.data(), (size_t)n * 512) != 0 ||
            status(c, dst, rw10(true, lba, n), buf.data(), (size_t)n * 512, nullptr, 0) != 0)
            return -1;
    }
    return since(t0);
}

// A T10 parameter list: the two E0h targets (the second a tape in
// variable-block mode when toTape) and the descriptors over the region.
std::vector<uint8_t> copyList(int src, int dst, bool toTape) {
    std::vector<uint8_t> v(16, 0);
    v[0] = toTape ? 3 : 2;
    for (int k = 0; k < 2; k++) {
        std::vector<uint8_t> t(32, 0);
        t[0] = 0xE0;
        bool tape = toTape && k == 1;
        t[1] = tape ? 1 : 0;
        be16(t, 4, (uint32_t)(k == 0 ? src : dst));
        if (!tape) t[30] = 0x02;
        v.insert(v.end(), t.begin(), t.end());
    }
    be16(v, 2, 64);
    size_t segs = v.size();
    const uint32_t perRecord = recordBytes / 512;
    const uint32_t most = toTape ? kSegBlocks / perRecord * perRecord : kSegBlocks;
    for (uint32_t done = 0; done < copyBlocks;) {
        uint32_t n = std::min(most, copyBlocks - done);
        std::vector<uint8_t> s(toTape ? 24 : 28, 0);
        s[0] = toTape ? 0x00 : 0x02;
        be16(s, 2, toTape ? 20 : 24);
        be16(s, 6, 1);
        if (toTape) {
            s[9] = (uint8_t)(recordBytes >> 16), s[10] = (uint8_t)(recordBytes >> 8), s[11] = (uint8_t)recordBytes;
            be16(s, 14, n);
            be32(s, 20, done);
        } else {
            be16(s, 10, n);
            be32(s, 16, done);
            be32(s, 24, done);
        }
        v.insert(v.end(), s.begin(), s.end());
        done += n;
    }
    be32(v, 8, (uint32_t)(v.size() - segs));
    return v;
}

double extendedCopy(soip::Client& c, int lun, const std::vector<uint8_t>& list) {
    uint32_t n = (uint32_t)list.size();
    std::vector<uint8_t> cdb = {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)(n >> 24), (uint8_t)(n >> 16),
                                (uint8_t)(n >> 8), (uint8_t)n, 0, 0};
    auto t0 = Clock::now();
    if (status(c, lun, cdb, list.data(), list.size(), nullptr, 0) != 0) return -1;
    return since(t0);
}

// Reads the console until text came (or the time is up).
bool waitFor(int fd, const std::string& text, int seconds) {
    std::string seen;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, (size_t)n);
        if (seen.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int mib = argc > 1 ? atoi(argv[1]) : 512;
    if (mib < 1 || mib > 8191) mib = 512;
    if (argc > 2) recordBytes = (uint32_t)atoi(argv[2]) * 1024;
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (rounds < 1) rounds = 1;
    if (recordBytes < 512 || recordBytes > 0x100000 || recordBytes % 512 != 0) recordBytes = 262144;
    uint64_t bytes = (uint64_t)mib << 20;
    copyBlocks = (uint32_t)(bytes / 512);
    const char* off = getenv("BF_PORT_OFFSET");
    int offset = off != nullptr ? atoi(off) : 2400;
    port = soip::kPort + offset;

    char tmpl[] = "/tmp/bfbenchXXXXXX";
    std::string dir = mkdtemp(tmpl), state = dir + "/state";
    mkdir(state.c_str(), 0755);
    std::string srcFile = state + "/disk-s2-0.img", dstFile = state + "/disk-s3-0.img";
    if (!writeBoard(dir + "/board.toml", copyBlocks + 2048) || !writeSource(srcFile, bytes, (uint64_t)(copyBlocks + 2048) * 512)) {
        fprintf(stderr, "cannot write the board or the source in %s\n", dir.c_str());
        return 1;
    }
    std::string exe = image(argv[0]);
    int fd;
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("BF_PORT_OFFSET", std::to_string(offset).c_str(), 1);
        std::string board = dir + "/board.toml";
        execl(exe.c_str(), exe.c_str(), "--board", board.c_str(), "--state", state.c_str(), (char*)nullptr);
        _exit(127);
    }
    int rc = 1;
    soip::Client c;
    int src = -1, dst = -1, tape = -1;
    if (!waitFor(fd, "bench > ", 120) || !c.connect("127.0.0.1", port)) {
        fprintf(stderr, "the router did not start: %s\n", c.error().c_str());
    } else {
        // The LUNs by their serial numbers, once the scans have mapped them.
        for (int round = 0; round < 60 && (src < 0 || dst < 0 || tape < 0); round++) {
            for (int lun = 1; lun < 16; lun++) {
                std::vector<uint8_t> vpd(64);
                soip::Result r;
                uint8_t inq[6] = {0x12, 0x01, 0x80, 0, 64, 0};
                if (!c.command(soip::Lun::router(lun), inq, 6, nullptr, 0, vpd.data(), vpd.size(), &r) ||
                    r.status != 0)
                    continue;
                std::string serial((const char*)vpd.data() + 4, std::min<size_t>(vpd[3], 60));
                if (serial.rfind("LS0B0002", 0) == 0) src = lun;
                if (serial.rfind("LS0B0003", 0) == 0) dst = lun;
                if (serial.rfind("HUE0123456", 0) == 0) tape = lun;
            }
            if (src < 0 || dst < 0 || tape < 0) sleep(1);
        }
        for (int lun : {src, dst, tape})
            for (int k = 0; k < 5 && lun >= 0; k++) {
                soip::Result r;
                uint8_t tur[6] = {0};
                if (c.command(soip::Lun::router(lun), tur, 6, nullptr, 0, nullptr, 0, &r) && r.status == 0) break;
            }
    }
    if (src >= 0 && dst >= 0) {
        // Each the best of its rounds: other work on the machine only
        // ever makes a round slower.
        double file = 1e9, host = 1e9, d2d = 1e9, d2t = 1e9, hand4 = 1e9, hand8 = 1e9, own = 1e9;
        bool same = true, failed = false;
        fileCopy(srcFile, dir + "/copy.img", bytes);  // the baseline's destination exists before it counts
        for (int round = 0; round < rounds && !failed; round++) {
            file = std::min(file, fileCopy(srcFile, dir + "/copy.img", bytes));
            hand4 = std::min(hand4, fileCopyHandOffs(srcFile, dir + "/copy.img", bytes, 4));
            hand8 = std::min(hand8, fileCopyHandOffs(srcFile, dir + "/copy.img", bytes, 8));
            double h = hostCopy(c, src, dst);
            // The destination cleared (zeros), so that the comparison shows
            // the data mover's bytes.
            std::vector<uint8_t> zeros(1 << 20, 0);
            for (uint32_t lba = 0; lba < copyBlocks; lba += 2048)
                status(c, dst, rw10(true, lba, std::min<uint32_t>(2048, copyBlocks - lba)), zeros.data(),
                       (size_t)std::min<uint32_t>(2048, copyBlocks - lba) * 512, nullptr, 0);
            double d = extendedCopy(c, src, copyList(src, dst, false));
            same = same && d > 0 && sameBytes(srcFile, dstFile, bytes);
            // The same bytes copied over the destination disk's own backing
            // (the router idle), which the next round clears again.
            own = std::min(own, fileCopy(srcFile, dstFile, bytes));
            double t = 1e9;
            if (tape >= 0 && bytes <= (900ull << 20)) {
                status(c, tape, {0x01, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0);  // REWIND
                t = extendedCopy(c, src, copyList(src, tape, true));
            }
            failed = h < 0 || d < 0 || t < 0;
            host = std::min(host, h), d2d = std::min(d2d, d), d2t = std::min(d2t, t);
        }
        if (failed) host = d2d = d2t = -1;
        printf("%d MiB, best of %d rounds\n", mib, rounds);
        printf("file copy (baseline)  %8.1f MiB/s\n", mib / file);
        printf("file copy over the destination disk's backing %8.1f MiB/s  ratio %.2f\n", mib / own, file / own);
        printf("file copy, 4 hand-offs a piece %8.1f MiB/s  ratio %.2f\n", mib / hand4, file / hand4);
        printf("file copy, 8 hand-offs a piece %8.1f MiB/s  ratio %.2f\n", mib / hand8, file / hand8);
        if (host > 0) printf("host copy over SCSI-over-IP %8.1f MiB/s  ratio %.2f\n", mib / host, file / host);
        if (d2d > 0)
            printf("xcopy disk to disk    %8.1f MiB/s  ratio %.2f to the file copy, %.2f to the copy over its "
                   "destination's backing, %.2f to its hand-offs' copy, %.2f to the host copy\n",
                   mib / d2d, file / d2d, own / d2d, hand4 / d2d, host > 0 ? host / d2d : 0.0);
        if (d2t > 0 && d2t < 1e9)
            printf("xcopy disk to tape    %8.1f MiB/s  ratio %.2f to the file copy, %.2f to its hand-offs' copy "
                   "(%u KiB records)\n",
                   mib / d2t, file / d2t, hand8 / d2t, recordBytes / 1024);
        if (!same) printf("the destination differs from the source\n");
        rc = same && host > 0 ? 0 : 1;
    } else {
        fprintf(stderr, "the disks were not found\n");
    }
    fflush(stdout);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    return rc;
}
