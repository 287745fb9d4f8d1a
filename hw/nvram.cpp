// Model of the board's NVRAM: a state file behind the bus in one of its two
// lane arrangements, written only through the write window of its bank.
#include "hw/nvram.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/powercut.h"
#include "hw/statefile.h"

namespace {

constexpr UINT32 EBC_WRITE = 0x10000;  // usage bit: writes allowed
constexpr int FRESH_FILL = 0xFF;       // what a part that was never written holds

struct Nvram {
    std::mutex m;
    bool up = false;
    bool isNew = false;
    int lanes = HW_NVRAM_BYTE_WIDE;
    std::string file;
    UINT8* bytes = nullptr;  // the model's own writable view of the state file
    std::atomic<UINT32> dropped{0};
    bool roReported = false;
};

Nvram& N = *new Nvram;

// The NVRAM byte a bus address reaches, or -1 for a lane without data.
long byteOf(UINT32 off) {
    if (N.lanes == HW_NVRAM_BYTE_WIDE) return off < HW_NVRAM_SIZE ? (long)off : -1;
    return (off & 3) == 3 ? (long)(off >> 2) : -1;
}

UINT32 nvRead(void*, UINT32 off, int width) {
    std::lock_guard<std::mutex> lk(N.m);
    if (N.lanes == HW_NVRAM_LOW_LANE) {
        // The last byte of the access is the one on the low-order lane.
        long b = byteOf(off + (UINT32)width - 1);
        UINT32 ones = width == 4 ? 0xFFFFFF00u : width == 2 ? 0xFF00u : 0;
        return b < 0 ? (width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu) : (ones | N.bytes[b]);
    }
    UINT32 v = 0;
    for (int k = 0; k < width; k++) v = v << 8 | N.bytes[off + (UINT32)k];
    return v;
}

bool writeAllowed(UINT32 off) {
    if ((hwEbcBankCfg(HW_NVRAM_EBC_BANK) & EBC_WRITE) == 0) {
        N.dropped++;
        std::lock_guard<std::mutex> lk(N.m);
        if (!N.roReported && (N.roReported = true))
            hwReport("nvram: a write at 0x%08x while bank 3 is read only did not reach the part\n",
                     HW_NVRAM_BASE + off);
        return false;
    }
    if (!hwPowerWrite()) {
        N.dropped++;
        return false;
    }
    return true;
}

void nvWrite(void*, UINT32 off, UINT32 value, int width) {
    if (N.lanes == HW_NVRAM_LOW_LANE) {
        long b = byteOf(off + (UINT32)width - 1);
        if (b < 0 || !writeAllowed(off)) return;
        std::lock_guard<std::mutex> lk(N.m);
        N.bytes[b] = (UINT8)value;
        return;
    }
    // A wider access to the byte-wide part is that many byte cycles, most
    // significant byte first.
    for (int k = 0; k < width; k++) {
        if (!writeAllowed(off + (UINT32)k)) continue;
        std::lock_guard<std::mutex> lk(N.m);
        N.bytes[off + (UINT32)k] = (UINT8)(value >> (8 * (width - 1 - k)));
    }
}

}  // namespace

extern "C" {

STATUS hwNvramInit(const char* stateFile, int lanes) {
    std::lock_guard<std::mutex> lk(N.m);
    if (N.up) return stateFile && N.file == stateFile ? OK : (errno = EEXIST, ERROR);
    if (lanes != HW_NVRAM_BYTE_WIDE && lanes != HW_NVRAM_LOW_LANE) {
        errno = EINVAL;
        return ERROR;
    }
    bool isNew = false;
    std::string path = hwStateFileFor(stateFile, HW_NVRAM_SIZE, FRESH_FILL, &isNew);
    if (path.empty()) return ERROR;
    bool byteWide = lanes == HW_NVRAM_BYTE_WIDE;
    // The processor's view of a byte-wide part: read only, at its address.
    if (byteWide && !hwMemMap(HW_NVRAM_BASE, HW_NVRAM_SIZE, path.c_str(), FRESH_FILL, TRUE)) return ERROR;
    auto undo = [&] {
        int e = errno;
        if (byteWide) hwMemUnmap(HW_NVRAM_BASE, HW_NVRAM_SIZE);
        errno = e;
    };
    UINT8* p = hwStateFileView(path, HW_NVRAM_SIZE, FRESH_FILL);
    if (!p) {
        undo();
        return ERROR;
    }
    UINT32 span = byteWide ? HW_NVRAM_SIZE : 4 * HW_NVRAM_SIZE;
    if (hwRegClaim(HW_NVRAM_BASE, span, HW_BIG_ENDIAN, nvRead, nvWrite, nullptr, "nvram") != OK) {
        munmap(p, HW_NVRAM_SIZE);
        undo();
        return ERROR;
    }
    N.bytes = p;
    N.lanes = lanes;
    N.file = stateFile ? stateFile : "";
    N.isNew = isNew;
    N.up = true;
    return OK;
}

BOOL hwNvramIsNew(void) {
    std::lock_guard<std::mutex> lk(N.m);
    return N.isNew;
}

int hwNvramLanes(void) { return N.lanes; }

UINT8* hwNvramBytes(void) { return N.bytes; }

UINT32 hwNvramDroppedWrites(void) { return N.dropped.load(); }

}  // extern "C"
