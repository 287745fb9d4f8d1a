// NVRAM access: the byte-wide and one-byte-per-word primitive tables, the
// probe that tells them apart, the write window on the external bus bank and
// the write bracket of the flux counter.
//
// The byte-wide part is read as memory; every write goes through the
// register accessors, so that it reaches the part only while the window is
// open. The one-byte-per-word part is reached through the accessors only.
#include <cerrno>
#include <cstring>

#include "board/nvram.h"
#include "board/sysLib.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "pf/hwio.h"
#include "pf/regmap.h"

namespace {

constexpr UINT32 WIDTH_MASK = 0x6000;
constexpr UINT32 WIDTH_32 = 0x4000;

int probeRuns = 0;  // the probe runs once per boot

bool inside(int offset, int n) { return offset >= 0 && n >= 0 && (UINT32)offset + (UINT32)n <= NV_SIZE; }

UINT32 base8() { return (UINT32)(uintptr_t)nvram8; }
UINT32 base32() { return (UINT32)(uintptr_t)nvram32; }

// Bank configuration word of the NVRAM's bank.
UINT32 nvBankGet() { return sysDcrIndirectGet(EBC0_CFGADDR, NV_EBC_BANK); }
void nvBankSet(UINT32 v) { sysDcrIndirectSet(EBC0_CFGADDR, NV_EBC_BANK, v); }

}  // namespace

extern "C" {

volatile UINT8* nvram8 = reinterpret_cast<volatile UINT8*>(NV_BASE_ADRS);
volatile UINT32* nvram32 = reinterpret_cast<volatile UINT32*>(NV_BASE_ADRS);
UINT32 nvramCtl = NV_BASE_ADRS;

// ---- byte-wide: byte n at base + n

int nvmemNormGetChar(int offset) { return inside(offset, 1) ? nvram8[offset] : 0; }

void nvmemNormSetChar(int offset, int value) {
    if (inside(offset, 1)) sysOutByte(base8() + (UINT32)offset, (UINT8)value);
}

UINT32 nvmemNormGetLong(int offset) {
    if (!inside(offset, 1)) return 0;
    UINT8 b[4];
    for (int k = 0; k < 4; k++) b[k] = nvram8[(offset & ~3) + k];
    return bfGetBe32(b);
}

void nvmemNormSetLong(int offset, UINT32 value) {
    if (inside(offset, 1)) sysOutLong(base8() + ((UINT32)offset & ~3u), value);
}

void nvmemNormGetBuffer(int offset, char* buf, int n) {
    if (!inside(offset, n) || !buf) return;
    memcpy(buf, const_cast<UINT8*>(nvram8) + offset, (size_t)n);
}

void nvmemNormSetBuffer(int offset, const char* buf, int n) {
    if (!inside(offset, n) || !buf) return;
    for (int k = 0; k < n; k++) sysOutByte(base8() + (UINT32)(offset + k), (UINT8)buf[k]);
}

// ---- one byte per word: byte n on the low-order lane of the word at base + 4n

int nvmemRevGetChar(int offset) {
    return inside(offset, 1) ? (int)(sysInLong(base32() + 4 * (UINT32)offset) & 0xFF) : 0;
}

void nvmemRevSetChar(int offset, int value) {
    if (inside(offset, 1)) sysOutLong(base32() + 4 * (UINT32)offset, (UINT8)value);
}

UINT32 nvmemRevGetLong(int offset) {
    UINT32 v = 0;
    for (int k = 0; k < 4; k++) v = v << 8 | (UINT32)nvmemRevGetChar(offset + k);
    return v;
}

void nvmemRevSetLong(int offset, UINT32 value) {
    for (int k = 0; k < 4; k++) nvmemRevSetChar(offset + k, (int)(value >> (24 - 8 * k)) & 0xFF);
}

void nvmemRevGetBuffer(int offset, char* buf, int n) {
    if (!inside(offset, n) || !buf) return;
    for (int k = 0; k < n; k++) buf[k] = (char)nvmemRevGetChar(offset + k);
}

void nvmemRevSetBuffer(int offset, const char* buf, int n) {
    if (!inside(offset, n) || !buf) return;
    for (int k = 0; k < n; k++) nvmemRevSetChar(offset + k, (UINT8)buf[k]);
}

const NvmemPrim nvmemNormPrim = {nvmemNormGetChar, nvmemNormSetChar,   nvmemNormGetLong,
                                 nvmemNormSetLong, nvmemNormGetBuffer, nvmemNormSetBuffer};
const NvmemPrim nvmemRevPrim = {nvmemRevGetChar, nvmemRevSetChar,   nvmemRevGetLong,
                                nvmemRevSetLong, nvmemRevGetBuffer, nvmemRevSetBuffer};
const NvmemPrim* pNvmemPrim = &nvmemNormPrim;

int nvmemGetChar(int offset) { return pNvmemPrim->getChar(offset) & 0xFF; }
void nvmemSetChar(int offset, int value) { pNvmemPrim->setChar(offset, value); }
UINT32 nvmemGetLong(int offset) { return pNvmemPrim->getLong(offset); }
void nvmemSetLong(int offset, UINT32 value) { pNvmemPrim->setLong(offset, value); }
void nvmemGetBuffer(int offset, char* buf, int n) { pNvmemPrim->getBuffer(offset, buf, n); }
void nvmemSetBuffer(int offset, const char* buf, int n) { pNvmemPrim->setBuffer(offset, buf, n); }

// ---- the write window

UINT32 sysNvramSetWriteable(int flag) { return sysEbcBankUsageSet(NV_EBC_BANK, flag ? EBC_USAGE_RW : EBC_USAGE_RO); }

UINT32 sysNvramSetRWMode(UINT32 word) { return sysEbcBankUsageSet(NV_EBC_BANK, word); }

int sysNvramGetWriteable(void) { return (nvBankGet() & EBC_USAGE_MASK) == EBC_USAGE_RW; }

int sysNvramModChar(int offset, int value, int mask) {
    int was = 0;
    nvramWindowed([&] {
        was = nvmemGetChar(offset);
        nvmemSetChar(offset, (value & mask) | (was & ~mask));
    });
    return was;
}

void sysNvramFluxPlus(void) {
    UINT32 key = fastIntLock();
    nvmemSetChar(NV_FLUX_OFF, (nvmemGetChar(NV_FLUX_OFF) + 1) & 0xFF);
    fastIntUnlock(key);
}

void sysNvramFluxMinus(void) {
    UINT32 key = fastIntLock();
    nvmemSetChar(NV_FLUX_OFF, (nvmemGetChar(NV_FLUX_OFF) - 1) & 0xFF);
    fastIntUnlock(key);
}

// ---- absolute access

STATUS sysNvmemGet(char* buf, int n, int offset) {
    if (!buf || !inside(offset, n)) {
        errno = EINVAL;
        return ERROR;
    }
    nvmemGetBuffer(offset, buf, n);
    return OK;
}

STATUS sysNvmemSet(const char* buf, int n, int offset) {
    if (!buf || !inside(offset, n)) {
        errno = EINVAL;
        return ERROR;
    }
    nvramWindowed([&] { nvramBracketed([&] { nvmemSetBuffer(offset, buf, n); }); });
    return OK;
}

UINT32 sysNvmemAdrs(void) { return nvramCtl; }

STATUS sysNvmemRemap(UINT32 addr) {
    UINT32 key = fastIntLock();
    nvramCtl = addr;
    fastIntUnlock(key);
    return OK;
}

// ---- the probe

STATUS sysNvmemSetup(void) {
    if (probeRuns++) return OK;
    UINT32 key = fastIntLock();
    UINT32 saved = nvBankGet();
    nvBankSet((saved & ~(EBC_USAGE_MASK | WIDTH_MASK)) | EBC_USAGE_RW | WIDTH_32);
    sysOutLong(base32(), 0xA5A5A5A5);
    sysOutLong(base32() + 4, 0x3C3C3C3C);
    UINT32 v = 0;
    for (int k = 0; k < 100000; k++) {
        v = sysInLong(base32());
        if (v != 0xA5A5A5A5) break;
    }
    STATUS result = OK;
    if ((v >> 24) == 0xA5) {
        pNvmemPrim = &nvmemNormPrim;
        nvBankSet(saved);
    } else if ((v & 0xFF) == 0xA5) {
        pNvmemPrim = &nvmemRevPrim;
        nvBankSet((saved & ~WIDTH_MASK) | WIDTH_32);
    } else {
        result = ERROR;
    }
    fastIntUnlock(key);
    return result;
}

}  // extern "C"
