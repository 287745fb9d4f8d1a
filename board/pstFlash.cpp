// The flash command layer over the board's StrataFlash: raw commands, the
// checked erase and program steps with their status polling, the locked and
// guarded operations, the region writers and the preparation of /ffs.
#include "board/pstFlash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/filesys.h"
#include "board/sysLib.h"
#include "board/sysTffs.h"
#include "board/uprintf.h"
#include "core/byteOrder.h"
#include "pf/cbio.h"
#include "pf/cpu.h"
#include "pf/dosfs.h"
#include "pf/hwio.h"
#include "pf/ios.h"
#include "pf/regmap.h"
#include "pf/task.h"
#include "pf/tffs.h"

extern "C" {

UINT32 flashEraseGuard = 0x5E7A11C3;
UINT32 flashProgramGuard = 0x9B04D2E6;
UINT32 flashBootBlockGuard = 0x2C61B85F;
UINT32 flashModifyGuard = 0xD3397A04;
UINT32 flashOperatorGuard = 0x71E5C94A;
UINT32 flashFormatGuard = 0xA84F163D;

SEM_ID flashMutex = nullptr;

}  // extern "C"

namespace {

constexpr int MUTEX_TICKS = 1000;
constexpr int FILE_MAX = 1048576;  // images of 1 MiB or more are refused
constexpr int POST_SIZE = FLASH_BLOCK_SIZE;
constexpr int POST_LONGEST_SHORT = 131064;  // a shorter POST image is programmed with a warning

// Status register.
constexpr UINT16 SR_READY = 0x80;
constexpr UINT16 SR_ERRORS = 0x7F;
constexpr UINT16 XSR_BUF_AVAIL = 0x80;

UINT32 flashOff(UINT32 offset) { return offset % FLASH_SIZE; }
UINT32 blockOf(UINT32 offset) { return flashOff(offset) & ~(FLASH_BLOCK_SIZE - 1); }

// The array as the processor reads it (the flash is mapped where the host
// allows; the address space gives the pointer for each board address).
const char* arrayAt(UINT32 offset) {
    static const char* base;
    if (!base) base = static_cast<const char*>(sysPhysPtr(FLASH_BASE_ADRS));
    return base ? base + offset : nullptr;
}

// Polls the status until ready: at most limit polls, delay ticks between.
bool waitReady(int limit, int delay) {
    for (int k = 0; k < limit; k++) {
        if (pfReadStatus() & SR_READY) return true;
        taskDelay(delay);
    }
    return false;
}

// Before a command: the part ready within 200 polls, delay ticks apart.
// Otherwise the failure is said under name and the array read again.
bool readyFor(const char* name, int delay) {
    if (waitReady(200, delay)) return true;
    uprintf("%s:device busy\n", name);
    pfReadArray();
    return false;
}

// The end of a command: ready within limit polls, delay ticks apart, and no
// error in the status (an error is said under name with errWhat and
// cleared); the array is read again.
STATUS commandEnd(const char* name, int limit, int delay, const char* errWhat) {
    bool ok = waitReady(limit, delay);
    if (!ok) {
        uprintf("%s:device busy\n", name);
    } else if (pfReadStatus() & SR_ERRORS) {
        uprintf("%s:%s\n", name, errWhat);
        pfClearStatus();
        ok = false;
    }
    pfReadArray();
    return ok ? OK : ERROR;
}

// The mutex with its time-out; the failure is reported under name.
bool takeMutex(const char* name) {
    flashMutexCreate(TRUE);
    if (semTake(flashMutex, MUTEX_TICKS) == OK) return true;
    uprintf("\n%s: Mutex timeout\n", name);
    return false;
}

// A command sequence under the mutex (its time-out reported under name),
// with the bank writable while it runs and its usage put back afterwards.
// fn says whether the sequence succeeded.
template <typename Fn>
STATUS writableSequence(const char* name, Fn fn) {
    if (!takeMutex(name)) return ERROR;
    int wasProtected = pfWriteProtected();
    pfWriteEnable();
    bool ok = fn();
    pfSetProtect(wasProtected);
    semGive(flashMutex);
    return ok ? OK : ERROR;
}

bool isBranch(const char* p) { return (bfGetBe32(p) >> 26) == 0x12; }

// Programs a file's contents at offset through strataFlashModify; files of
// more than maxLen bytes are refused before anything is programmed.
STATUS pgmFile(const char* fileName, UINT32 offset, UINT32 guard, int maxLen) {
    bool post;
    if (guard == flashBootBlockGuard)
        post = true;
    else if (guard == flashModifyGuard)
        post = false;
    else
        return ERROR;
    char* buf = static_cast<char*>(malloc(FILE_MAX + 1024));
    if (!buf) return ERROR;
    FILE* fp = fileName ? fopen(fileName, "rb") : nullptr;
    if (!fp) {
        printf("File open error: %s\n", fileName ? fileName : "");
        free(buf);
        return ERROR;
    }
    printf("Reading... ");
    size_t n = fread(buf, 1, FILE_MAX, fp);
    bool readError = ferror(fp) != 0;
    fclose(fp);
    STATUS result = ERROR;
    int size = (int)n;
    if (readError || size == 0) {
        // nothing to program
    } else if (size == FILE_MAX) {
        printf("ERROR: file truncated\n");
    } else if (size > maxLen) {
        printf("Error: image of %d bytes does not fit (at most %d)\n", size, maxLen);
    } else if (post && size != POST_SIZE && size > POST_LONGEST_SHORT) {
        printf("Error: Bad POST image length %08x\n", size);
    } else if (post && flashOff(offset) != FLASH_BOOT_BLOCK) {
        if (size < POST_SIZE) printf("WARNING: POST image short\n");
        printf("Error: offset incorrect\n");
    } else {
        if (post && size < POST_SIZE) printf("WARNING: POST image short\n");
        printf("Read %d bytes ", size);
        printf("Programming... ");
        result = strataFlashModify(offset, buf, size, nullptr, guard);
        if (result != OK) printf("ERROR ");
        uprintf("Done\n");
    }
    free(buf);
    return result;
}

// The test and POST writers: warning, read array, the file, read array.
STATUS regionWriter(const char* name, const char* what, const char* fileName, UINT32 offset, UINT32 guard,
                    bool settle) {
    printf("\n==== WARNING ====\n");
    printf("Do not interrupt operation or turn off the device until done\n");
    printf("%s", what);
    auto readArray = [settle] {
        pfReadArray();
        if (settle) taskDelay(6);
        return true;
    };
    if (writableSequence(name, readArray) != OK) return ERROR;
    STATUS r = pgmFile(fileName, offset, guard, FILE_MAX);
    if (writableSequence(name, readArray) != OK) r = ERROR;
    return r;
}

// The translation layer that prepTffs starts registers its socket through
// the socket glue, which comes with this layer wherever it is linked.
__attribute__((used)) FLStatus (*const socketGlue)(void) = flRegisterComponents;

}  // namespace

extern "C" {

// The LED register belongs to the FPGA's component; until it is there the
// toggle does nothing.
__attribute__((weak)) void sysLedToggle(UINT32) {}

void flashMutexCreate(BOOL announce) {
    if (flashMutex) return;
    taskLock();
    if (!flashMutex) {
        flashMutex = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
        if (announce) uprintf("Filling flashMutes\n");
    }
    taskUnlock();
}

// ---------------------------------------------------------------- raw

void pfFlashInit(void) { flashMutexCreate(TRUE); }

void pfWrite(UINT32 offset, UINT16 word) { sysOutWord(FLASH_BASE_ADRS + (flashOff(offset) & ~1u), word); }

UINT16 pfRead(UINT32 offset) { return sysInWord(FLASH_BASE_ADRS + (flashOff(offset) & ~1u)); }

void pfReadArray(void) { pfWrite(0, 0xFF); }

UINT16 pfReadStatus(void) {
    pfWrite(0, 0x70);
    return pfRead(0);
}

void pfClearStatus(void) { pfWrite(0, 0x50); }

void pfPgmWord(UINT32 offset, UINT16 word) {
    pfWrite(0, 0x40);
    pfWrite(offset, word);
}

void pfBlockErase(UINT32 offset) {
    pfWrite(0, 0x20);
    pfWrite(blockOf(offset), 0xD0);
}

void pfBlockLock(UINT32 offset) {
    pfWrite(0, 0x60);
    pfWrite(blockOf(offset), 0x01);
}

void pfUnlock(void) {
    pfWrite(0, 0x60);
    pfWrite(0, 0xD0);
}

void pfWriteEnable(void) { sysEbcBankUsageSet(FLASH_EBC_BANK, EBC_USAGE_RW); }

void pfWriteProtect(void) { sysEbcBankUsageSet(FLASH_EBC_BANK, EBC_USAGE_RO); }

int pfWriteProtected(void) {
    return (sysDcrIndirectGet(EBC0_CFGADDR, FLASH_EBC_BANK) & EBC_USAGE_MASK) == EBC_USAGE_RO;
}

void pfSetProtect(int flag) {
    if (flag)
        pfWriteProtect();
    else
        pfWriteEnable();
}

void pfCopy(char* dst, const char* src, int n) {
    for (int k = 0; k < n; k++) dst[k] = src[k];
}

// ---------------------------------------------------------------- checked

STATUS sfEraseBlock(UINT32 offset) {
    pfWriteEnable();
    if (!readyFor("sfEraseBlock", 0)) return ERROR;
    pfBlockErase(offset);
    return commandEnd("sfEraseBlock", 200, 1, "erase error");
}

STATUS sfPgmWord(UINT32 offset, UINT16 word) {
    if (!readyFor("sfPgmWord", 0)) return ERROR;
    pfPgmWord(offset, word);
    return commandEnd("sfPgmWord", 20000, 0, "programming error");
}

STATUS sfPgm32(UINT32 offset, const char* buf) {
    offset = flashOff(offset);
    if (offset & 31) {
        uprintf("sfPgm32:offset not 32byte aligned\n");
        return ERROR;
    }
    if (!readyFor("sfPgm32", 1)) return ERROR;
    pfWrite(offset, 0xE8);
    bool avail = false;
    for (int k = 0; k < 200 && !avail; k++) {
        avail = (pfRead(offset) & XSR_BUF_AVAIL) != 0;
        if (!avail) taskDelay(0);
    }
    if (!avail) {
        uprintf("sfPgm32:write buffer unavailable\n");
        pfReadArray();
        return ERROR;
    }
    pfWrite(offset, 0x0F);
    for (int k = 0; k < 16; k++) pfWrite(offset + 2 * (UINT32)k, bfGetBe16(buf + 2 * k));
    pfWrite(offset, 0xD0);
    return commandEnd("sfPgm32", 50000, 0, "programming error");
}

// ---------------------------------------------------------------- locked

STATUS strataFlashEraseBlock(UINT32 offset, UINT32 guard) {
    if (guard != flashEraseGuard) return ERROR;
    return writableSequence("strataFlashEraseBlock", [offset] {
        bool ok = readyFor("strataFlashEraseBlock", 0);
        if (ok) {
            pfBlockErase(offset);
            ok = commandEnd("strataFlashEraseBlock", 200, 1, "erase error") == OK;
        }
        taskDelay(60);
        return ok;
    });
}

STATUS strataFlashEraseRange(UINT32 start, UINT32 end, UINT32 guard) {
    if (guard != flashEraseGuard || start >= end) return ERROR;
    for (UINT64 off = start; off < end; off += FLASH_BLOCK_SIZE)
        if (strataFlashEraseBlock((UINT32)off, guard) != OK) return ERROR;
    return OK;
}

STATUS strataFlashPgmBlock(UINT32 offset, const char* buf, UINT32 guard) {
    if ((guard != flashProgramGuard && guard != flashBootBlockGuard) || !buf) return ERROR;
    UINT32 block = blockOf(offset);
    bool unlock = block == FLASH_BOOT_BLOCK && guard == flashBootBlockGuard;
    return writableSequence("strataFlashPgmBlock", [block, buf, unlock] {
        if (unlock) {
            printf("Unlocking for POST...");
            pfUnlock();
            taskDelay(60);
        }
        bool ok = sfEraseBlock(block) == OK;
        for (int k = 0; ok && k < (int)(FLASH_BLOCK_SIZE / 32); k++) {
            ok = sfPgm32(block + 32 * (UINT32)k, buf + 32 * k) == OK;
            if (k & 1) sysLedToggle(0x80);
        }
        if (unlock) {
            printf("Locking for POST...");
            pfBlockLock(block);
            taskDelay(60);
        }
        pfClearStatus();
        taskDelay(6);
        pfReadArray();
        taskDelay(6);
        return ok;
    });
}

STATUS strataFlashModify(UINT32 offset, const char* buf, int len, char* scratch, UINT32 guard) {
    offset = flashOff(offset);
    UINT32 pgmGuard;
    if (guard == flashBootBlockGuard)
        pgmGuard = flashBootBlockGuard;
    else if (guard == flashModifyGuard)
        pgmGuard = flashProgramGuard;
    else
        return ERROR;
    if (len <= 0 || !buf) return ERROR;
    // A range below the boot block stays below it; no range runs past the
    // end of the flash.
    if (offset < FLASH_BOOT_BLOCK && offset + (UINT32)len > FLASH_BOOT_BLOCK) return ERROR;
    if ((UINT64)offset + (UINT32)len > FLASH_SIZE) return ERROR;
    // A whole boot block with its two boot vectors may come with the
    // modify guard.
    if (offset == FLASH_BOOT_BLOCK && len == (int)FLASH_BLOCK_SIZE && isBranch(buf + len - 8) &&
        isBranch(buf + len - 4))
        pgmGuard = flashBootBlockGuard;
    char* work = scratch;
    if (!work && !(work = static_cast<char*>(malloc(FLASH_BLOCK_SIZE)))) return ERROR;
    STATUS result = OK;
    int done = 0;
    while (done < len) {
        UINT32 at = offset + (UINT32)done;
        UINT32 block = at & ~(FLASH_BLOCK_SIZE - 1);
        UINT32 inBlock = at - block;
        int chunk = (int)std::min<UINT32>((UINT32)(len - done), FLASH_BLOCK_SIZE - inBlock);
        if (strataFlashRead(block, work, FLASH_BLOCK_SIZE) != OK) {
            result = ERROR;
            break;
        }
        memcpy(work + inBlock, buf + done, (size_t)chunk);
        if (strataFlashPgmBlock(block, work, pgmGuard) != OK) {
            result = ERROR;
            break;
        }
        done += chunk;
    }
    if (work != scratch) free(work);
    return result;
}

STATUS strataFlashRead(UINT32 offset, char* buf, int len) {
    offset = flashOff(offset);
    if (!buf || len < 0 || (UINT64)offset + (UINT32)len > FLASH_SIZE) return ERROR;
    const char* src = arrayAt(offset);
    if (!src) return ERROR;
    if (!takeMutex("strataFlashRead")) return ERROR;
    pfCopy(buf, src, len);
    semGive(flashMutex);
    return OK;
}

STATUS strataFlashPrg(UINT32 offset, const char* buf, int len, UINT32 guard) {
    if (guard != flashProgramGuard) return ERROR;
    offset = flashOff(offset);
    if ((offset & 1) || (len & 1) || ((uintptr_t)buf & 1) || len <= 0 || !buf) return ERROR;
    if ((UINT64)offset + (UINT32)len > FLASH_SIZE) return ERROR;
    return writableSequence("strataFlashPrg", [offset, buf, len] {
        bool ok = true;
        int done = 0;
        while (ok && done < len) {
            UINT32 at = offset + (UINT32)done;
            if ((at & 31) || len - done < 32) {
                ok = sfPgmWord(at, bfGetBe16(buf + done)) == OK;
                done += 2;
            } else {
                ok = sfPgm32(at, buf + done) == OK;
                done += 32;
            }
        }
        return ok;
    });
}

STATUS strataFlashPgmFile(const char* fileName, UINT32 offset, UINT32 guard) {
    return pgmFile(fileName, offset, guard, FILE_MAX);
}

STATUS strataFlashVpdErase(UINT32 guard) {
    if (guard != flashEraseGuard) return ERROR;
    return strataFlashEraseBlock(FLASH_VPD_OFFSET, guard);
}

STATUS strataFlashVpdWrite(UINT32 offset, const char* buf, int len, UINT32 guard) {
    if (guard != flashProgramGuard || len < 0 || (UINT64)offset + (UINT32)len > FLASH_BLOCK_SIZE) return ERROR;
    return strataFlashPrg(FLASH_VPD_OFFSET + offset, buf, len, guard);
}

STATUS strataFlashVpdRead(UINT32 offset, char* buf, int len) {
    if (len < 0 || (UINT64)offset + (UINT32)len > FLASH_BLOCK_SIZE) return ERROR;
    return strataFlashRead(FLASH_VPD_OFFSET + offset, buf, len);
}

STATUS strataFlashBootrom(const char* fileName, UINT32 guard) {
    if (guard != flashOperatorGuard) return ERROR;
    // An image that would reach into the vital product data is refused
    // before anything changes.
    struct stat st;
    if (fileName && stat(fileName, &st) == 0 && st.st_size > (off_t)FLASH_BOOTROM_MAX) {
        printf("Error: boot ROM image of %ld bytes would reach the vital product data (at most %u bytes)\n",
               (long)st.st_size, (unsigned)FLASH_BOOTROM_MAX);
        return ERROR;
    }
    char vec[8];
    bool warmDiffers = true, coldDiffers = true;
    if (strataFlashRead(FLASH_WARM_VECTOR, vec, 8) == OK) {
        warmDiffers = bfGetBe32(vec) != FLASH_WARM_VECTOR_WORD;
        coldDiffers = bfGetBe32(vec + 4) != FLASH_COLD_VECTOR_WORD;
    }
    printf("\n==== WARNING ====\n");
    if (coldDiffers) printf("This operation will overwrite the cold boot vector\n");
    if (warmDiffers) printf("This operation will overwrite the warm boot vector\n");
    printf("Do not interrupt operation or turn off the device until done\n");
    printf("Writing new bootrom image from file\n");
    if (writableSequence("strataFlashBootrom", [] {
            pfUnlock();
            taskDelay(60);
            pfReadArray();
            return true;
        }) != OK)
        return ERROR;
    STATUS result = pgmFile(fileName, FLASH_BOOTROM_IMAGE, flashModifyGuard, (int)FLASH_BOOTROM_MAX);
    if (result == OK) {
        char word[4];
        if (coldDiffers) {
            printf("Modifying cold boot vector\n");
            bfPutBe32(word, FLASH_COLD_VECTOR_WORD);
            if (strataFlashModify(FLASH_COLD_VECTOR, word, 4, nullptr, flashModifyGuard) != OK) result = ERROR;
        }
        if (warmDiffers) {
            printf("Modifying warm boot vector\n");
            bfPutBe32(word, FLASH_WARM_VECTOR_WORD);
            if (strataFlashModify(FLASH_WARM_VECTOR, word, 4, nullptr, flashModifyGuard) != OK) result = ERROR;
        }
    }
    if (writableSequence("strataFlashBootrom", [] {
            pfBlockLock(FLASH_BOOT_BLOCK);
            taskDelay(60);
            pfReadArray();
            taskDelay(60);
            return true;
        }) != OK)
        result = ERROR;
    return result;
}

STATUS strataFlashPost(const char* fileName, UINT32 guard) {
    if (guard != flashBootBlockGuard) return ERROR;
    return regionWriter("strataFlashPost", "Writing new bootrom image from file\n", fileName, FLASH_BOOT_BLOCK,
                        flashBootBlockGuard, true);
}

STATUS testBoot(const char* fileName, UINT32 guard) {
    if (guard != flashOperatorGuard) return ERROR;
    return regionWriter("testBoot", "Writing new bootrom image from file\n", fileName, FLASH_TEST_BOOTROM,
                        flashModifyGuard, true);
}

STATUS testPost(const char* fileName, UINT32 guard) {
    if (guard != flashOperatorGuard) return ERROR;
    return regionWriter("testPost", "Writing test post image from file\n", fileName, FLASH_TEST_POST, flashModifyGuard,
                        true);
}

STATUS testProg(const char* fileName, UINT32 offset, UINT32 guard) {
    if (guard != flashOperatorGuard) return ERROR;
    return regionWriter("testProg", "Writing new bootrom image from file\n", fileName, flashOff(offset),
                        flashModifyGuard, false);
}

UINT32 strataFlashMax(void) { return FLASH_SIZE; }

// Mounts drive 0 of the flash translation layer as /ffs (the device stays
// when it exists already: the medium change after a format remounts it).
STATUS ffsMount(void) {
    BLK_DEV* blk = tffsDevCreate(0, 0);
    if (!blk) return ERROR;
    char* tail = nullptr;
    DEV_HDR* dev = iosDevFind(ffsRoot, &tail);
    if (dev && tail && *tail == 0) {
        blk->bd_readyChanged = TRUE;
        return OK;
    }
    CBIO_DEV_ID cbio = dcacheDevCreate(blk, nullptr, 65536, const_cast<char*>(ffsRoot));
    if (!cbio) return ERROR;
    return dosFsDevCreate(const_cast<char*>(ffsRoot), cbio, 20, DOS_CHK_ONLY | DOS_CHK_VERB_1);
}

STATUS prepTffs(UINT32 guard) {
    if (guard != flashFormatGuard) {
        printf("Key invalid\n");
        printf("Error(s)\n");
        return ERROR;
    }
    printf("\nErasing TFFS flash sectors... ");
    bool ok = strataFlashEraseRange(FLASH_FFS_OFFSET, FLASH_FFS_OFFSET + FLASH_FFS_SIZE, flashEraseGuard) == OK;
    if (ok) {
        printf("Formatting TFFS...");
        ok = tffsDrv() == OK && tffsDevFormat(0, 0) == OK;
    }
    if (ok) {
        printf("Mounting /ffs... ");
        ok = ffsMount() == OK;
    }
    if (ok) {
        printf("\nNvfs make... ");
        ok = nvfsMake(2) == OK;
    }
    if (!ok) {
        printf("Error(s)\n");
        return ERROR;
    }
    printf("DONE\n");
    return OK;
}

// ---------------------------------------------------------------- reset

// With critical and external interrupts masked, USPRG0 gets the code for the
// boot ROM and the debug control register's reset field the reset type;
// type 0 resets nothing and the interrupt mask comes back.
void softReset(int resetType, int code) {
    UINT32 msr = vxMsrGet();
    vxMsrSet(msr & ~(MSR_CE | MSR_EE));
    setUsprg0(HW_USPRG0_MARK | ((UINT32)code & 0x1FFFF));
    sysSprOutLong(SPR_DBCR0, (sysSprInLong(SPR_DBCR0) & ~DBCR0_RST_MASK) | (((UINT32)resetType & 3) << 28));
    vxMsrSet(msr);
}

UINT32 getUsprg0(void) { return sysSprInLong(SPR_USPRG0); }

void setUsprg0(UINT32 value) { sysSprOutLong(SPR_USPRG0, value); }

}  // extern "C"
