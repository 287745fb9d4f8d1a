// Versions and banners of the firmware image.
#include "board/bnxversion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/firmwareMode.h"
#include "board/pstFlash.h"
#include "board/sysLib.h"
#include "pf/bootlib.h"
#include "pf/hwio.h"
#include "pf/kernel.h"
#include "pf/sem.h"

extern "C" {

const char* bnx_label = "$Name: v010001 $";
int fware_varient = 0;
int fware_maj_rev = 0;
int fware_min_rev = 0;
int fware_sub_rev = 0;
int fware_xrev = 0;

const char* bnxCreationDate = __DATE__ ", " __TIME__;
const char* bnxBuildHost = "on bridgefw-build";
const char* bnxBuilder = "by bridgefw";
const char* bnxNotice = "Storage router firmware for the emulated board.\n";
const char* bnxPlatformNotice = "Emulated real-time kernel and board support.\n";

const char* const logo[11] = {
    "                     ", "    |           |    ", "   /|\\         /|\\   ", "  / | \\       / | \\  ",
    " /  |  \\_____/  |  \\ ", "=====================", "  ||     | |     ||  ", "~~||~~~~~| |~~~~~||~~",
    "  ~~  ~~ ~~~ ~~  ~~  ", "     b r i d g e     ", "                     ",
};
const char* const logoP[11] = {
    "                     ", "   .-------------.   ", "   |  ___   ___  |   ", "   | |   | |   | |   ",
    "   | |___| |___| |   ", "   |  ___   ___  |   ", "   | |   | |   | |   ", "   | |___| |___| |   ",
    "   '-------------'   ", "      r o u t e r    ", "                     ",
};

// The product type of the "system" options, until the image has it.
__attribute__((weak)) int showProductType(void) {
    printf("\n");
    return 0;
}

}  // extern "C"

namespace {

const char kNotAvailable[] = "Not Available";
const char kPlatformVersion[] = "5.4.2";
const char kBspText[] = "BSP 1.2/6\n";

int bcdDigit(char c) { return (c >= '0' && c <= '9') ? c - '0' : 0; }

const char* buildTypeText(int letter) {
    static char other[24];
    switch (letter) {
        case 'G':
        case 'g': return "Brellin's Build ";
        case 'T':
        case 't': return "Test Build ";
        case 'V':
        case 'v': return "";
        case 'a': return "Zol Build ";
        case 'e': return "Engineering Build - Not for Distribution";
        case 'j': return "Test Build - Not for Distribution";
        default: snprintf(other, sizeof other, "Build Type %c ", letter); return other;
    }
}

void productLine() {
    printf("%s %s %s", getOemName(), getProductNameLong(), getFirmwareName());
    printf("%s", buildTypeText(fware_varient));
}

// The label found in a flash region [start, end), scanning up to 6 bytes
// before its end, into buf.
char* flashVersion(UINT32 start, UINT32 end, char* buf) {
    char* p = (char*)sysPhysPtr(FLASH_BASE_ADRS + start);
    char* last = (char*)sysPhysPtr(FLASH_BASE_ADRS + end - 1);
    if (!p || !last || last - p != (long)(end - start - 1)) return (char*)kNotAvailable;
    return getEmbeddedVersion(p, (int)(end - start), buf);
}

struct FlashLock {
    bool held;
    FlashLock() : held(flashMutex && semTake(flashMutex, WAIT_FOREVER) == OK) {}
    ~FlashLock() {
        if (held) semGive(flashMutex);
    }
};

}  // namespace

extern "C" {

void setBnxVersion(void) {
    const char* colon = strchr(bnx_label, ':');
    fware_varient = fware_maj_rev = fware_min_rev = fware_sub_rev = 0;
    if (colon && colon[1]) {
        const char* p = colon + 2;
        size_t avail = strnlen(p, 9);
        if (avail >= 1) fware_varient = (unsigned char)p[0];
        if (avail >= 3) fware_maj_rev = bcdDigit(p[1]) << 4 | bcdDigit(p[2]);
        if (avail >= 5) fware_min_rev = bcdDigit(p[3]) << 4 | bcdDigit(p[4]);
        for (size_t k = 5; k < avail && p[k] >= '0' && p[k] <= '9'; k++)
            fware_sub_rev = fware_sub_rev << 4 | (p[k] - '0');
    }
    fware_xrev = fware_maj_rev << 8 | fware_min_rev;
}

void bnxVersion1(void) {
    productLine();
    printf("\n");
}

void bnxVersion2(void) {
    if (fware_sub_rev == 0)
        printf("Version %04x Built %s %s %s\n", fware_xrev, bnxCreationDate, bnxBuildHost, bnxBuilder);
    else if (fware_sub_rev <= 255)
        printf("Version %04x.%02x Built %s %s %s\n", fware_xrev, fware_sub_rev, bnxCreationDate, bnxBuildHost,
               bnxBuilder);
    else
        printf("Version %04x.%04x Built %s %s %s\n", fware_xrev, fware_sub_rev, bnxCreationDate, bnxBuildHost,
               bnxBuilder);
}

int bnxVersion(void) {
    printf("\n");
    productLine();
    printf("\n");
    bnxVersion2();
    return fware_xrev;
}

int version(void) {
    int rev = bnxVersion();
    printf("VxWorks (for %s) version %s.\n", sysModel(), kPlatformVersion);
    printf("Kernel: %s.\n", kernelVersion());
    return rev;
}

void printLogo(void) {
    BOOT_PARAMS bp;
    bool alternate = sysBootLineParse(&bp) && (bp.flags & SYSFLG_VENDOR_3);
    int mode = getFirmwareMode();
    bool ownLogo = mode == 0 || mode == 1 || mode == 2 || mode == 6 || mode == 7;
    for (int r = 0; r < 11; r++) {
        if (alternate)
            printf(" %s", logoP[r]);
        else if (ownLogo)
            printf(" %s", logo[r]);
        switch (r) {
            case 1: bnxVersion1(); break;
            case 2: bnxVersion2(); break;
            case 3: printf("for %s\n", sysModel()); break;
            case 4: showProductType(); break;
            case 5: printf("%s", bnxNotice); break;
            case 7:
                printf("VxWorks %s %s", kPlatformVersion, kernelVersion());
                printf("%s", kBspText);
                break;
            case 8: printf("%s", bnxPlatformNotice); break;
            case 10: printf("Memory Size: 0x%x\n", (unsigned)(uintptr_t)sysMemTop()); break;
            default: printf("\n"); break;
        }
    }
    printf("\n");
}

char* getEmbeddedVersion(char* buf, int len, char* out) {
    bool allocated = false;
    if (!out) {
        out = (char*)malloc(BNX_VERSION_LEN);
        if (!out) return (char*)kNotAvailable;
        allocated = true;
    }
    for (int k = 0; k < len - 6; k++) {
        if (buf[k] != '$') continue;
        // A bounded, terminated copy: the scan never reads past the region.
        char text[64];
        int n = len - k < (int)sizeof text - 1 ? len - k : (int)sizeof text - 1;
        memcpy(text, buf + k, (size_t)n);
        text[n] = 0;
        char tag[BNX_VERSION_LEN];
        if (sscanf(text, "$Name: %15s", tag) == 1 && strncmp(tag, "%15s", 4) != 0) {
            memcpy(out, tag, sizeof tag);
            return out;
        }
    }
    if (allocated) free(out);
    return (char*)kNotAvailable;
}

char* getVersionPost(void) {
    static char buf[BNX_VERSION_LEN];
    FlashLock lock;
    return flashVersion(0x7E0000, FLASH_SIZE, buf);
}

char* getVersionBootrom(void) {
    static char buf[BNX_VERSION_LEN];
    FlashLock lock;
    return flashVersion(0x700100, 0x7C0000, buf);
}

char* getVersionAltBootrom(void) {
    static char buf[BNX_VERSION_LEN];
    FlashLock lock;
    return flashVersion(0x600100, 0x6C0000, buf);
}

int showVersions(void) {
    bnxVersion();
    printf("  POST         version %s\n", getVersionPost());
    printf("  Bootrom      version %s\n", getVersionBootrom());
    printf("  Alt Bootrom  version %s\n", getVersionAltBootrom());
    return 0;
}

}  // extern "C"
