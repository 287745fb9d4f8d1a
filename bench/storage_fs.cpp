// The two persistent file systems against a RAM disk with the same DOS file
// system and cache, measured in the same run: writing and reading back
// files of a few KiB on /nvfs (NVRAM) and /ffs (flash translation layer),
// and the flash and NVRAM bus writes each byte of file data costs.
//
//   bench_storage_fs [files] [bytes per file]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/filesys.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "hw/powercut.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "platform/bsp/sysClk.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double writeUs, readUs;
    double busWritesPerByte;
};

Result measure(const std::string& root, int files, int size) {
    std::vector<char> data((size_t)size);
    for (int k = 0; k < size; k++) data[(size_t)k] = (char)(k * 7);
    UINT32 w0 = hwPowerWrites();
    auto t0 = Clock::now();
    for (int f = 0; f < files; f++) {
        std::string name = root + "/f" + std::to_string(f);
        int fd = pf_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || pf_write(fd, data.data(), data.size()) != (ssize_t)data.size() || pf_close(fd) != 0) {
            fprintf(stderr, "writing %s failed\n", name.c_str());
            exit(1);
        }
    }
    auto t1 = Clock::now();
    UINT32 w1 = hwPowerWrites();
    std::vector<char> back((size_t)size);
    for (int f = 0; f < files; f++) {
        std::string name = root + "/f" + std::to_string(f);
        int fd = pf_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0 || pf_read(fd, back.data(), back.size()) != (ssize_t)back.size() || back != data) {
            fprintf(stderr, "reading %s failed\n", name.c_str());
            exit(1);
        }
        pf_close(fd);
    }
    auto t2 = Clock::now();
    Result r;
    r.writeUs = std::chrono::duration<double, std::micro>(t1 - t0).count() / files;
    r.readUs = std::chrono::duration<double, std::micro>(t2 - t1).count() / files;
    r.busWritesPerByte = (double)(w1 - w0) / ((double)files * size);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? atoi(argv[1]) : 20;
    int size = argc > 2 ? atoi(argv[2]) : 4096;
    // The default board without its PCI functions, its console on standard
    // error and no state folder: the flash and NVRAM live in memory for the run.
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    d.stateDir[0] = 0;
    d.serial[0] = {HW_UART_FD, 0, nullptr, -1, 2};
    d.pciCount = 0;
    if (hwRamInit(FALSE) != OK || hwBoardInit(&d) != OK) return 1;
    kernelEnter("tBench", 100);
    kernelClockMode(KCLOCK_REAL, 1000.0);
    kernelTickSourceStart();
    iosInit(30, 50, "/null");
    // Quiet: the start-up's and preparation's messages go nowhere.
    int quiet = open("/dev/null", O_WRONLY);
    int out = dup(1);
    if (!getenv("BENCH_VERBOSE")) dup2(quiet, 1);  // BENCH_VERBOSE shows them
    bool ok = sysNvmemInit(0) == OK && prepTffs(flashFormatGuard) == OK;
    BLK_DEV* ram = ramDevCreate(nullptr, 512, 0, 1020, 0);
    CBIO_DEV_ID cache = ram ? dcacheDevCreate(ram, nullptr, 32768, (char*)"/ram") : nullptr;
    ok = ok && cache && dcacheDevTune(cache, 0, 0, 0, 0) == OK && dosFsDevCreate((char*)"/ram", cache, 20, 0) == OK &&
         dosFsVolFormat((void*)"/ram", DOS_OPT_QUIET, nullptr) == OK;
    pf_fflush(pf_stdout);
    dup2(out, 1);
    if (!ok) {
        fprintf(stderr, "the file systems could not be made\n");
        return 1;
    }
    Result base = measure("/ram", files, size);
    Result nvfs = measure("/nvfs", files, size);
    Result ffs = measure("/ffs", files, size);
    printf("%d files of %d bytes, per file:\n", files, size);
    printf("  RAM disk  write %9.1f us  read %7.1f us (baseline)\n", base.writeUs, base.readUs);
    printf("  /nvfs     write %9.1f us  read %7.1f us  = %6.1fx / %5.1fx baseline, %6.2f NVRAM writes per byte\n",
           nvfs.writeUs, nvfs.readUs, nvfs.writeUs / base.writeUs, nvfs.readUs / base.readUs, nvfs.busWritesPerByte);
    printf("  /ffs      write %9.1f us  read %7.1f us  = %6.1fx / %5.1fx baseline, %6.2f flash writes per byte\n",
           ffs.writeUs, ffs.readUs, ffs.writeUs / base.writeUs, ffs.readUs / base.readUs, ffs.busWritesPerByte);
    fflush(stdout);
    _exit(0);
}
