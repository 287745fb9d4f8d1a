// Model of the board's Intel StrataFlash: the 16-bit command state machine
// (read array, read and clear status, word and 32-byte buffered programming,
// block erase, block lock bits, the identifier codes), programming that can
// only clear bits, erase to 0xFF, errors in the status register for locked
// blocks and bad command sequences. Writes reach the chip only while the
// external bus bank's usage allows writing (and while the power is on). Every
// operation completes at once, so the status register always reads ready.
//
// The processor's plain reads of the array go to memory mapped read only
// over the state file (they see the array whatever the read mode, which is
// what every user of the flash arranges anyway by ending with read array);
// reads through the accessors see what the chip's read mode gives.
#include "hw/strataflash.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/powercut.h"
#include "hw/statefile.h"

namespace {

constexpr UINT32 LOCK_PAGE = 4096;     // lock bits behind the array in the state file
constexpr UINT32 EBC_WRITE = 0x10000;  // usage bit: writes allowed

// Status register bits.
constexpr UINT8 SR_READY = 0x80;
constexpr UINT8 SR_ERASE_ERR = 0x20;
constexpr UINT8 SR_PROG_ERR = 0x10;
constexpr UINT8 SR_PROTECT = 0x02;
constexpr UINT8 SR_CLEARABLE = 0x3A;
constexpr UINT8 XSR_BUF_AVAIL = 0x80;

enum Mode { READ_ARRAY, READ_STATUS, READ_ID, PROG_SETUP, ERASE_SETUP, LOCK_SETUP, BUF_COUNT, BUF_DATA, BUF_CONFIRM };

struct Flash {
    std::mutex m;
    bool up = false;
    bool isNew = false;
    std::string file;
    UINT8* array = nullptr;  // the model's own writable view of the state file
    UINT8* locks = nullptr;  // one byte per block
    Mode mode = READ_ARRAY;
    UINT8 sr = SR_READY;
    UINT32 bufBase = 0;
    int bufWords = 0, bufHave = 0;
    UINT32 bufAddr[16];
    UINT16 bufData[16];
    HwFlashStats stats{};
    bool roReported = false;
};

Flash& F = *new Flash;

UINT16 wordAt(UINT32 off) { return (UINT16)(F.array[off] << 8 | F.array[off + 1]); }

bool lockedLocked(UINT32 off, UINT8 errBit) {
    if (!F.locks[off / HW_FLASH_BLOCK]) return false;
    F.sr |= errBit | SR_PROTECT;
    F.stats.lockedRefusals++;
    return true;
}

void programLocked(UINT32 off, UINT16 data) {
    UINT16 old = wordAt(off);
    UINT16 now = (UINT16)(old & data);
    if (now != data) F.stats.overPrograms++;
    F.array[off] = (UINT8)(now >> 8);
    F.array[off + 1] = (UINT8)now;
    F.stats.programs++;
}

void sequenceErrorLocked(const char* what) {
    F.sr |= SR_ERASE_ERR | SR_PROG_ERR;
    F.mode = READ_STATUS;
    if (F.stats.sequenceErrors++ == 0) hwReport("flash: bad command sequence (%s): status 0x30 set\n", what);
}

// One 16-bit bus cycle that reached the chip.
void cycleLocked(UINT32 off, UINT16 data) {
    UINT8 cmd = (UINT8)data;
    switch (F.mode) {
        case PROG_SETUP:
            if (!lockedLocked(off, SR_PROG_ERR)) programLocked(off, data);
            F.mode = READ_STATUS;
            return;
        case ERASE_SETUP:
            if (cmd != 0xD0) {
                sequenceErrorLocked("erase");
                return;
            }
            if (!lockedLocked(off, SR_ERASE_ERR)) {
                memset(F.array + (off & ~(HW_FLASH_BLOCK - 1)), 0xFF, HW_FLASH_BLOCK);
                F.stats.erases++;
            }
            F.mode = READ_STATUS;
            return;
        case LOCK_SETUP:
            if (cmd == 0x01) {
                F.locks[off / HW_FLASH_BLOCK] = 1;
            } else if (cmd == 0xD0) {
                memset(F.locks, 0, HW_FLASH_BLOCKS);
            } else {
                sequenceErrorLocked("lock");
                return;
            }
            F.mode = READ_STATUS;
            return;
        case BUF_COUNT:
            F.bufWords = (data & 0xFF) + 1;
            F.bufHave = 0;
            if (data > 0x0F) {
                sequenceErrorLocked("buffer count");
                return;
            }
            F.mode = BUF_DATA;
            return;
        case BUF_DATA:
            if ((off & ~31u) != (F.bufBase & ~31u)) {
                sequenceErrorLocked("buffer address");
                return;
            }
            F.bufAddr[F.bufHave] = off;
            F.bufData[F.bufHave] = data;
            if (++F.bufHave == F.bufWords) F.mode = BUF_CONFIRM;
            return;
        case BUF_CONFIRM:
            if (cmd != 0xD0) {
                sequenceErrorLocked("buffer confirm");
                return;
            }
            if (!lockedLocked(F.bufBase, SR_PROG_ERR))
                for (int k = 0; k < F.bufWords; k++) programLocked(F.bufAddr[k], F.bufData[k]);
            F.mode = READ_STATUS;
            return;
        default:
            break;
    }
    switch (cmd) {
        case 0xFF:
            F.mode = READ_ARRAY;
            break;
        case 0x70:
            F.mode = READ_STATUS;
            break;
        case 0x50:
            F.sr &= (UINT8)~SR_CLEARABLE;
            break;
        case 0x40:
        case 0x10:
            F.mode = PROG_SETUP;
            break;
        case 0x20:
            F.mode = ERASE_SETUP;
            break;
        case 0x60:
            F.mode = LOCK_SETUP;
            break;
        case 0xE8:
            F.bufBase = off;
            F.mode = BUF_COUNT;
            break;
        case 0x90:
            F.mode = READ_ID;
            break;
        default:
            hwUnimp("flash", "command 0x%02x", cmd);
            break;
    }
}

UINT32 statusValue(int width) {
    UINT32 v = F.sr;
    if (F.mode == BUF_COUNT) v = XSR_BUF_AVAIL;
    return width == 4 ? (v << 16 | v) : v;
}

UINT32 flashRead(void*, UINT32 off, int width) {
    std::lock_guard<std::mutex> lk(F.m);
    switch (F.mode) {
        case READ_ARRAY:
            if (width == 1) return F.array[off];
            if (width == 2) return wordAt(off & ~1u);
            return (UINT32)wordAt(off & ~3u) << 16 | wordAt((off & ~3u) + 2);
        case READ_ID: {
            UINT32 w = (off & (HW_FLASH_BLOCK - 1)) / 2;
            UINT32 v = w == 0 ? 0x0089 : w == 1 ? 0x0017 : w == 2 ? F.locks[off / HW_FLASH_BLOCK] : 0;
            return width == 4 ? v << 16 : v;
        }
        default:
            return statusValue(width);
    }
}

void flashWrite(void*, UINT32 off, UINT32 value, int width) {
    if (width == 1) {
        hwUnimp("flash", "byte writes (a 16-bit device)");
        return;
    }
    UINT32 cycles[2][2] = {{off & ~1u, value & 0xFFFF}, {0, 0}};
    int n = 1;
    if (width == 4) {
        cycles[0][0] = off & ~3u;
        cycles[0][1] = value >> 16;
        cycles[1][0] = (off & ~3u) + 2;
        cycles[1][1] = value & 0xFFFF;
        n = 2;
    }
    bool writable = (hwEbcBankCfg(HW_FLASH_EBC_BANK) & EBC_WRITE) != 0;
    for (int k = 0; k < n; k++) {
        if (!writable) {
            std::lock_guard<std::mutex> lk(F.m);
            F.stats.droppedWrites++;
            if (!F.roReported && (F.roReported = true))
                hwReport("flash: a write at 0x%08x while bank 0 is read only did not reach the chip\n",
                         HW_FLASH_BASE + cycles[k][0]);
            continue;
        }
        if (!hwPowerWrite()) {
            std::lock_guard<std::mutex> lk(F.m);
            F.stats.droppedWrites++;
            continue;
        }
        std::lock_guard<std::mutex> lk(F.m);
        cycleLocked(cycles[k][0], (UINT16)cycles[k][1]);
    }
}

// Power-on: read array, a clear status.
void powerOn() {
    std::lock_guard<std::mutex> lk(F.m);
    F.mode = READ_ARRAY;
    F.sr = SR_READY;
}

}  // namespace

extern "C" {

STATUS hwFlashInit(const char* stateFile) {
    std::lock_guard<std::mutex> lk(F.m);
    if (F.up) return stateFile && F.file == stateFile ? OK : (errno = EEXIST, ERROR);
    bool isNew = false;
    std::string path = hwStateFileFor(stateFile, HW_FLASH_SIZE + LOCK_PAGE, 0xFF, &isNew);
    if (path.empty()) return ERROR;
    // The processor's view: read only, at a place the host picks.
    if (!hwMemMap(HW_FLASH_BASE, HW_FLASH_SIZE, path.c_str(), 0xFF, TRUE)) return ERROR;
    // The lock bits of a file that has none yet start clear.
    UINT8* p = hwStateFileView(path, HW_FLASH_SIZE + LOCK_PAGE, 0);
    if (!p) {
        int e = errno;
        hwMemUnmap(HW_FLASH_BASE, HW_FLASH_SIZE);
        errno = e;
        return ERROR;
    }
    if (hwRegClaim(HW_FLASH_BASE, HW_FLASH_SIZE, HW_BIG_ENDIAN, flashRead, flashWrite, nullptr, "flash") != OK) {
        munmap(p, HW_FLASH_SIZE + LOCK_PAGE);
        hwMemUnmap(HW_FLASH_BASE, HW_FLASH_SIZE);
        return ERROR;
    }
    F.array = p;
    F.locks = F.array + HW_FLASH_SIZE;
    if (isNew) memset(F.locks, 0, LOCK_PAGE);  // a new part has no lock bit set
    F.file = stateFile ? stateFile : "";
    F.isNew = isNew;
    F.mode = READ_ARRAY;
    F.sr = SR_READY;
    F.up = true;
    hwPowerOnHookAdd(powerOn);
    return OK;
}

BOOL hwFlashIsNew(void) {
    std::lock_guard<std::mutex> lk(F.m);
    return F.isNew;
}

UINT8* hwFlashArray(void) { return F.array; }

BOOL hwFlashBlockLocked(int block) {
    std::lock_guard<std::mutex> lk(F.m);
    return F.up && block >= 0 && block < HW_FLASH_BLOCKS && F.locks[block];
}

void hwFlashStatsGet(HwFlashStats* stats) {
    std::lock_guard<std::mutex> lk(F.m);
    *stats = F.stats;
}

}  // extern "C"
