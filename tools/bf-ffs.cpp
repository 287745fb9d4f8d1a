// bf-ffs: the /ffs volume of a board's flash state file as a FAT image, for
// the host's tools (mtools, fsck.fat), and back.
//   bf-ffs export STATE_DIR IMAGE   writes the volume the flash translation
//                                   layer presents into IMAGE
//   bf-ffs import STATE_DIR IMAGE   writes IMAGE (of the volume's size) back
//                                   through the layer
// The board must not be running on STATE_DIR: the tool takes its lock.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "board/pstFlash.h"
#include "board/sysTffs.h"
#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/strataflash.h"
#include "hw/uart16550.h"
#include "hw/uic.h"
#include "pf/blkdev.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/tffs.h"
#include "platform/boot/bootrom.h"

namespace {

// The firmware's flash socket and program routines, which the layer reaches
// through weak references: named here so that the link takes them.
STATUS (*volatile const firmwareFlash[])(void) = {sysTffsInit, ffsMount};

int usage() {
    fprintf(stderr, "usage: bf-ffs export|import STATE_DIR IMAGE\n");
    return 2;
}

// The board's flash as the boot ROM leaves it, and the translation layer's
// block device over it.
BLK_DEV* ffsDevice(const std::string& state) {
    std::string flash = state + "/" HW_FLASH_STATE_FILE;
    FILE* f = fopen(flash.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "bf-ffs: %s: %s\n", flash.c_str(), strerror(errno));
        return nullptr;
    }
    fclose(f);
    if (!bootRomStateDirLock(state.c_str())) return nullptr;
    hwRamInit(FALSE);
    hwUicInit();
    HwDcrConfig dc{0xA602C800, 0x00000400, {16, 16, 0, 0}};
    hwDcrUnitsInit(&dc);
    hwEbcBankCfgSet(0, 0xFF86A000);
    hwEbcBankCfgSet(3, 0xF0008000);
    HwUartConfig u{HW_UART_FD, 0, nullptr, -1, 2};  // the layer's reports on standard error
    hwUartCreate(0, &u);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    if (hwFlashInit(flash.c_str()) != OK) {
        fprintf(stderr, "bf-ffs: %s: %s\n", flash.c_str(), strerror(errno));
        return nullptr;
    }
    kernelEnter("tBfFfs", 100);
    kernelClockMode(KCLOCK_REAL, 600.0);  // the layer's waits are the board's, not the host's
    iosInit(30, 50, (char*)"/null");
    BLK_DEV* b = tffsDrv() == OK ? tffsDevCreate(0, 0) : nullptr;
    if (!b) fprintf(stderr, "bf-ffs: %s holds no /ffs volume (errno 0x%x)\n", flash.c_str(), (unsigned)errno);
    return b;
}

constexpr int CHUNK = 64;  // blocks per transfer

int exportImage(BLK_DEV* b, const char* path) {
    FILE* out = fopen(path, "wb");
    if (!out) {
        fprintf(stderr, "bf-ffs: %s: %s\n", path, strerror(errno));
        return 1;
    }
    std::vector<char> buf((size_t)CHUNK * b->bd_bytesPerBlk);
    for (int at = 0; at < (int)b->bd_nBlocks; at += CHUNK) {
        int n = std::min(CHUNK, (int)b->bd_nBlocks - at);
        size_t bytes = (size_t)n * b->bd_bytesPerBlk;
        if (b->bd_blkRd(b, at, n, buf.data()) != OK || fwrite(buf.data(), 1, bytes, out) != bytes) {
            fprintf(stderr, "bf-ffs: reading block %d failed\n", at);
            fclose(out);
            return 1;
        }
    }
    if (fclose(out) != 0) {
        fprintf(stderr, "bf-ffs: %s: %s\n", path, strerror(errno));
        return 1;
    }
    return 0;
}

int importImage(BLK_DEV* b, const char* path) {
    FILE* in = fopen(path, "rb");
    if (!in) {
        fprintf(stderr, "bf-ffs: %s: %s\n", path, strerror(errno));
        return 1;
    }
    std::vector<char> img;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) img.insert(img.end(), buf, buf + n);
    fclose(in);
    size_t want = (size_t)b->bd_nBlocks * b->bd_bytesPerBlk;
    if (img.size() != want) {
        fprintf(stderr, "bf-ffs: %s has %zu bytes; the volume has %zu\n", path, img.size(), want);
        return 1;
    }
    if (img.size() < 512 || (unsigned char)img[510] != 0x55 || (unsigned char)img[511] != 0xAA) {
        fprintf(stderr, "bf-ffs: %s holds no FAT boot sector\n", path);
        return 1;
    }
    for (int at = 0; at < (int)b->bd_nBlocks; at += CHUNK) {
        int n = std::min(CHUNK, (int)b->bd_nBlocks - at);
        if (b->bd_blkWrt(b, at, n, &img[(size_t)at * b->bd_bytesPerBlk]) != OK) {
            fprintf(stderr, "bf-ffs: writing block %d failed\n", at);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || !firmwareFlash[0] || !firmwareFlash[1]) return usage();
    std::string verb = argv[1];
    if (verb != "export" && verb != "import") return usage();
    BLK_DEV* b = ffsDevice(argv[2]);
    if (!b) return 1;
    int rc = verb == "export" ? exportImage(b, argv[3]) : importImage(b, argv[3]);
    fflush(stdout);
    _exit(rc);  // the emulated kernel's threads end with the process
}
