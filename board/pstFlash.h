// The flash command layer: the StrataFlash command set with status polling,
// block erase, word and 32-byte buffered programming, whole-block
// programming with the boot block's lock handling, read-modify-write of any
// byte range, programming from a file, the writers of the fixed regions
// (boot ROM, test images, POST and boot block, vital product data), the
// preparation of /ffs, and the processor's software reset.
//
// Every flash command sequence runs under flashMutex. Every operation that
// can change the flash takes a write guard as its last argument and does
// nothing (returns -1) unless it is the one its role expects; callers pass
// the guards by role through the settings below.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

// The flash map (offsets from the flash base).
#define FLASH_BASE_ADRS 0xFF800000u
#define FLASH_SIZE 0x00800000u
#define FLASH_BLOCK_SIZE 0x00020000u
#define FLASH_FFS_OFFSET 0x000000u  // /ffs: 48 blocks
#define FLASH_FFS_SIZE 0x600000u
#define FLASH_ALT_BOOTROM 0x600000u    // alternate boot ROM region
#define FLASH_TEST_BOOTROM 0x600100u   // test boot ROM image
#define FLASH_TEST_POST 0x6E0000u      // test POST image
#define FLASH_BOOTROM 0x700000u        // boot ROM region
#define FLASH_BOOTROM_IMAGE 0x700100u  // boot ROM image
#define FLASH_VPD_OFFSET 0x7C0000u     // vital product data block
#define FLASH_BOOT_BLOCK 0x7E0000u     // POST and boot block (kept locked)
#define FLASH_WARM_VECTOR 0x7FFFF8u
#define FLASH_COLD_VECTOR 0x7FFFFCu
#define FLASH_COLD_VECTOR_WORD 0x4BF00102u  // ba 0xFFF00100
#define FLASH_WARM_VECTOR_WORD 0x4BF00106u  // ba 0xFFF00104
// The largest boot ROM image: behind it, at FLASH_VPD_OFFSET, begin the
// vital product data.
#define FLASH_BOOTROM_MAX (FLASH_VPD_OFFSET - FLASH_BOOTROM_IMAGE)

// The flash's external bus bank (its usage field is the write protection).
#define FLASH_EBC_BANK 0

PF_BEGIN_DECLS

// The write guards, by role: settings with their built-in values.
extern UINT32 flashEraseGuard;      // erase a block or range, the VPD block
extern UINT32 flashProgramGuard;    // program without erase, whole blocks, VPD records
extern UINT32 flashBootBlockGuard;  // the POST and boot block
extern UINT32 flashModifyGuard;     // read-modify-write (image loader, files)
extern UINT32 flashOperatorGuard;   // boot ROM and test images
extern UINT32 flashFormatGuard;     // erase and format /ffs

// Guards every flash command sequence: binary, priority queueing, created
// full by whoever needs it first.
extern SEM_ID flashMutex;

// ---- raw command helpers: no lock, no polling, no guard (operators only)
void pfFlashInit(void);  // creates flashMutex when missing
void pfWrite(UINT32 offset, UINT16 word);
UINT16 pfRead(UINT32 offset);
void pfReadArray(void);
UINT16 pfReadStatus(void);
void pfClearStatus(void);
void pfPgmWord(UINT32 offset, UINT16 word);
void pfBlockErase(UINT32 offset);
void pfBlockLock(UINT32 offset);
void pfUnlock(void);
void pfWriteEnable(void);
void pfWriteProtect(void);
int pfWriteProtected(void);
void pfSetProtect(int flag);
void pfCopy(char* dst, const char* src, int n);

// ---- checked single operations: no mutex, no guard (callers hold the
// mutex). 0 or -1, with the failure on the polled console.
STATUS sfEraseBlock(UINT32 offset);
STATUS sfPgmWord(UINT32 offset, UINT16 word);
STATUS sfPgm32(UINT32 offset, const char* buf);

// ---- locked operations: flashMutex with a 1000-tick time-out. 0 or -1.
STATUS strataFlashEraseBlock(UINT32 offset, UINT32 guard);
STATUS strataFlashEraseRange(UINT32 start, UINT32 end, UINT32 guard);
STATUS strataFlashPgmBlock(UINT32 offset, const char* buf, UINT32 guard);
STATUS strataFlashModify(UINT32 offset, const char* buf, int len, char* scratch, UINT32 guard);
STATUS strataFlashRead(UINT32 offset, char* buf, int len);
STATUS strataFlashPrg(UINT32 offset, const char* buf, int len, UINT32 guard);
STATUS strataFlashPgmFile(const char* fileName, UINT32 offset, UINT32 guard);
STATUS strataFlashVpdErase(UINT32 guard);
STATUS strataFlashVpdWrite(UINT32 offset, const char* buf, int len, UINT32 guard);
STATUS strataFlashVpdRead(UINT32 offset, char* buf, int len);
STATUS strataFlashBootrom(const char* fileName, UINT32 guard);
STATUS strataFlashPost(const char* fileName, UINT32 guard);
STATUS testBoot(const char* fileName, UINT32 guard);
STATUS testPost(const char* fileName, UINT32 guard);
STATUS testProg(const char* fileName, UINT32 offset, UINT32 guard);
UINT32 strataFlashMax(void);
// Erases and formats /ffs, mounts it and makes /nvfs. 0 or -1.
STATUS prepTffs(UINT32 guard);
// Mounts drive 0 of the flash translation layer as /ffs (a device that
// exists already is told its medium changed). 0 or -1.
STATUS ffsMount(void);

// ---- software reset
void softReset(int resetType, int code);
UINT32 getUsprg0(void);
void setUsprg0(UINT32 value);

// Creates flashMutex when missing (under the task lock); with announce,
// says so on the polled console. The flash file system glue shares it.
void flashMutexCreate(BOOL announce);

// The LED toggle of the LED register's owner (whole-block programming
// blinks the ready LED).
void sysLedToggle(UINT32 bits);

PF_END_DECLS
