// The DOS file system's cost over a RAM disk, against writing the same bytes
// to the block device itself in the same run.
//
//   bench_fs_volume [megabytes]
//
// A 6 MiB volume (the size of the flash volume). Measured, each over the
// same bytes:
//   raw          the block device's own write routine, 4 KiB at a time
//   write-back   a file written in 4 KiB pieces through a 32 KiB write-back
//                cache, then closed (everything on the disk)
//   write-thru   the same with the cache tuned to write every block through
//   read         the file read back in 4 KiB pieces
//   log record   a 64-byte record appended and synchronised (FIOSYNC), as
//                the event log does, against one raw 2-block write
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

constexpr int kBlocks = 12288;
constexpr int kChunk = 4096;

BLK_DEV* volume(const char* name, bool through) {
    BLK_DEV* b = ramDevCreate(nullptr, 512, 0, kBlocks, 0);
    CBIO_DEV_ID c = dcacheDevCreate(b, nullptr, 32768, (char*)name);
    if (!c || (through && dcacheDevTune(c, 0, 0, 0, 0) != OK) || dosFsDevCreate((char*)name, c, 20, 0) != OK ||
        dosFsVolFormat((void*)name, 0, nullptr) != OK) {
        fprintf(stderr, "cannot make %s\n", name);
        exit(1);
    }
    return b;
}

double writeFile(const char* path, size_t bytes, const std::vector<char>& chunk) {
    auto t0 = Clock::now();
    int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t done = 0; done < bytes; done += kChunk)
        if (pf_write(fd, chunk.data(), kChunk) != kChunk) {
            fprintf(stderr, "write failed on %s\n", path);
            exit(1);
        }
    pf_close(fd);
    return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? (size_t)atoi(argv[1]) : 4;
    if (mb < 1 || mb > 5) mb = 4;
    size_t bytes = mb << 20;
    kernelEnter("tBench", 200);
    iosInit(30, 50, "/null");
    dosFsLibInit(0);
    std::vector<char> chunk(kChunk);
    for (int k = 0; k < kChunk; k++) chunk[k] = (char)(k * 7);

    BLK_DEV* raw = ramDevCreate(nullptr, 512, 0, kBlocks, 0);
    auto t0 = Clock::now();
    for (size_t done = 0; done < bytes; done += kChunk)
        raw->bd_blkWrt(raw, (int)(done / 512 % (kBlocks - 8)), kChunk / 512, chunk.data());
    double tRaw = since(t0);

    volume("/wb", false);
    volume("/wt", true);
    double tBack = writeFile("/wb/file", bytes, chunk);
    double tThru = writeFile("/wt/file", bytes, chunk);
    t0 = Clock::now();
    int fd = pf_open("/wb/file", O_RDONLY, 0);
    std::vector<char> in(kChunk);
    while (pf_read(fd, in.data(), kChunk) > 0) {
    }
    pf_close(fd);
    double tRead = since(t0);

    const int records = 1000;
    fd = pf_open("/wt/logfile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    t0 = Clock::now();
    for (int k = 0; k < records; k++) {
        pf_write(fd, chunk.data(), 64);
        pf_ioctl(fd, FIOSYNC, 0);
    }
    double tLog = since(t0);
    pf_close(fd);
    t0 = Clock::now();
    for (int k = 0; k < records; k++) raw->bd_blkWrt(raw, k % 1000, 2, chunk.data());
    double tLogRaw = since(t0);

    printf("fs_volume: %zu MiB, 4 KiB pieces\n", mb);
    printf("  raw device        %9.0f us  (baseline)\n", tRaw);
    printf("  write-back file   %9.0f us  %6.2f x raw\n", tBack, tBack / tRaw);
    printf("  write-thru file   %9.0f us  %6.2f x raw\n", tThru, tThru / tRaw);
    printf("  read file         %9.0f us  %6.2f x raw\n", tRead, tRead / tRaw);
    printf("  log record+sync   %9.2f us  %6.2f x a raw 2-block write\n", tLog / records, tLog / tLogRaw);
    kernelLeave();
    return 0;
}
