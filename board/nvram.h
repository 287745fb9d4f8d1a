// The NVRAM: byte-level access in the part's two lane arrangements, the
// write window and write bracket, the header with its marker, flux counter,
// locks, busy flags and CRCs, the start-up check that validates or resets
// the NVRAM, the boot-line store with its lock, and the platform's NVRAM
// interface (sysNvRamGet/sysNvRamSet, offsets from the boot line).
//
// Map (NVRAM offsets): 0 header (512), 512 boot line (256), 768 the unit's
// three station-address bytes, to 1023 the rest of the boot-line CRC area,
// 2048 to the end the /nvfs blocks. Header words are big-endian.
#pragma once

#include "core/fastLst.h"
#include "pf/sem.h"
#include "pf/types.h"

#define NV_BASE_ADRS 0xF0000000u
#define NV_SIZE 0x80000u
#define NV_EBC_BANK 3

// Header fields.
#define NV_HDR_SIZE 512
#define NV_VALID_MARKER_OFF 16
#define NV_VALID_MARKER 0xFEEDC0DEu
#define NV_FLUX_OFF 24
#define NV_BOOTLINE_LOCK_OFF 48  // region state record of the boot line
#define NV_BOOTLINE_CRC_OFF 52
#define NV_BOOTLINE_BUSY_OFF 60
#define NV_NVFS_LOCK_OFF 64  // region state record of /nvfs
#define NV_NVFS_CRC_OFF 68
#define NV_NVFS_BUSY_OFF 76
// Areas.
#define NV_BOOTLINE_OFF 512
#define NV_BOOTLINE_LEN 255   // characters kept, without the terminator
#define NV_PLATFORM_SIZE 512  // the platform interface: NVRAM 512..1023
#define NV_STATION_OFF 768
#define NV_BOOTLINE_CRC_AREA 512
#define NV_BOOTLINE_CRC_LEN 512
#define NV_NVFS_OFF 2048
#define NV_NVFS_LEN (NV_SIZE - NV_NVFS_OFF)

// Start-up options of sysNvmemInit.
#define NV_OPT_NO_MOUNT 0x1
#define NV_OPT_KEEP_BOOTLINE 0x2
#define NV_OPT_NO_CREATE 0x4

// The access primitives: one table per lane arrangement, in this slot order.
typedef struct {
    int (*getChar)(int offset);
    void (*setChar)(int offset, int value);
    UINT32 (*getLong)(int offset);
    void (*setLong)(int offset, UINT32 value);
    void (*getBuffer)(int offset, char* buf, int n);
    void (*setBuffer)(int offset, const char* buf, int n);
} NvmemPrim;

PF_BEGIN_DECLS

extern const NvmemPrim nvmemNormPrim;  // byte-wide
extern const NvmemPrim nvmemRevPrim;   // one byte per word, on the low-order lane
extern const NvmemPrim* pNvmemPrim;    // the active table (switched once by the probe)
extern volatile UINT8* nvram8;
extern volatile UINT32* nvram32;
extern UINT32 nvramCtl;
extern SEM_ID nvramSem[3];  // 0 the boot line, 2 the /nvfs blocks (1 unused)
extern int nvramInit;       // the start-up has run
extern int nvfsInitFlag;    // /nvfs is mounted
// The default boot line (without its pass phrase) and the pass phrase it is
// given: settings with their built-in values.
extern char nvramDefaultBootLine[];
extern char nvramDefaultBootPass[];

// ---- primitives (no probe, no window, no bracket). Offsets outside the
// NVRAM read as zero and are not written.
int nvmemGetChar(int offset);
void nvmemSetChar(int offset, int value);
UINT32 nvmemGetLong(int offset);
void nvmemSetLong(int offset, UINT32 value);
void nvmemGetBuffer(int offset, char* buf, int n);
void nvmemSetBuffer(int offset, const char* buf, int n);
int nvmemNormGetChar(int offset);
void nvmemNormSetChar(int offset, int value);
UINT32 nvmemNormGetLong(int offset);
void nvmemNormSetLong(int offset, UINT32 value);
void nvmemNormGetBuffer(int offset, char* buf, int n);
void nvmemNormSetBuffer(int offset, const char* buf, int n);
int nvmemRevGetChar(int offset);
void nvmemRevSetChar(int offset, int value);
UINT32 nvmemRevGetLong(int offset);
void nvmemRevSetLong(int offset, UINT32 value);
void nvmemRevGetBuffer(int offset, char* buf, int n);
void nvmemRevSetBuffer(int offset, const char* buf, int n);
// Absolute NVRAM offsets; 0, or -1 (EINVAL) for a range outside the NVRAM.
// The setter writes inside the window and the bracket, without CRC renewal.
STATUS sysNvmemGet(char* buf, int n, int offset);
STATUS sysNvmemSet(const char* buf, int n, int offset);
UINT32 sysNvmemAdrs(void);
STATUS sysNvmemRemap(UINT32 addr);

// ---- the platform's NVRAM interface: offsets from NVRAM 512, within its
// 512 bytes (else -1, EINVAL). The setter refuses to change the boot line
// while it is locked and renews the boot-line CRC.
STATUS sysNvRamGet(char* buf, int n, int offset);
STATUS sysNvRamSet(char* buf, int n, int offset);

// ---- write window and single bytes
UINT32 sysNvramSetWriteable(int flag);  // returns the previous bank word
UINT32 sysNvramSetRWMode(UINT32 word);  // usage bits of word; returns the previous
int sysNvramGetWriteable(void);
int sysNvramModChar(int offset, int value, int mask);
void sysNvramFluxPlus(void);
void sysNvramFluxMinus(void);

// ---- header, CRCs, start-up
STATUS sysNvmemSetup(void);
STATUS sysNvmemInit(int options);
UINT32 nvCrcSegment(UINT32 crc, int offset, int len);
void nvramGenBootlineCrc(void);
int nvramChkBootlineCrc(void);
void nvramGenNvfsCrc(void);
int nvramChkNvfsCrc(void);
void nvramVpdCrc(void);
int sysNvmemStateCheck(char* record, char* buf, int len, const char* name);

// ---- boot line and locks. sysBootLineGet fills 256 bytes: the 255 of the
// boot-line area and a terminator.
STATUS sysBootLineGet(char* buf);
STATUS sysBootLineSet(const char* buf);
int sysBootLineLock(void);
int sysBootLineUnlock(void);
int sysNvfsLock(void);
int sysNvfsUnlock(void);

// The default boot line as the reset writes it (at most 255 characters).
void nvramDefaultBootLineGet(char* buf, int len);

PF_END_DECLS

#ifdef __cplusplus
// Runs fn under the interrupt lock with the write window open; the window's
// usage is put back afterwards. Does not block.
template <typename Fn>
void nvramWindowed(Fn fn) {
    UINT32 key = fastIntLock();
    UINT32 old = sysNvramSetWriteable(1);
    fn();
    sysNvramSetRWMode(old);
    fastIntUnlock(key);
}

// Runs fn, a data write, inside the bracket of the flux counter (the window
// must be open).
template <typename Fn>
void nvramBracketed(Fn fn) {
    sysNvramFluxPlus();
    fn();
    sysNvramFluxMinus();
}
#endif
