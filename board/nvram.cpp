// The NVRAM header, its CRCs and locks, the start-up check that validates or
// resets the NVRAM, the boot-line store, and the platform's NVRAM interface.
#include "board/nvram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/filesys.h"
#include "board/sysvpd.h"
#include "core/byteOrder.h"
#include "core/crcLib.h"
#include "pf/task.h"

extern "C" {

SEM_ID nvramSem[3] = {nullptr, nullptr, nullptr};
int nvramInit = 0;
int nvfsInitFlag = 0;
char nvramDefaultBootLine[200] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user";
char nvramDefaultBootPass[40] = "quiltbox";

}  // extern "C"

namespace {

constexpr int SEM_TICKS = 1000;
constexpr int CRC_SEGMENT = 256;

UINT32 bootlineCrc() { return nvCrcSegment(0, NV_BOOTLINE_CRC_AREA, NV_BOOTLINE_CRC_LEN); }

UINT32 nvfsCrc() {
    UINT32 crc = 0;
    for (int off = NV_NVFS_OFF; off < (int)NV_SIZE; off += CRC_SEGMENT) crc = nvCrcSegment(crc, off, CRC_SEGMENT);
    return crc;
}

}  // namespace

extern "C" {

// ---- CRCs

UINT32 nvCrcSegment(UINT32 crc, int offset, int len) {
    char buf[CRC_SEGMENT];
    while (len > 0) {
        int n = len < CRC_SEGMENT ? len : CRC_SEGMENT;
        nvmemGetBuffer(offset, buf, n);
        crc = ccitt32_updcrc(crc, buf, n);
        offset += n;
        len -= n;
    }
    return crc;
}

void nvramGenBootlineCrc(void) {
    nvramWindowed([] { nvramBracketed([] { nvmemSetLong(NV_BOOTLINE_CRC_OFF, bootlineCrc()); }); });
}

int nvramChkBootlineCrc(void) { return nvmemGetLong(NV_BOOTLINE_CRC_OFF) == bootlineCrc() ? 0 : 1; }

void nvramGenNvfsCrc(void) {
    nvramWindowed([] { nvramBracketed([] { nvmemSetLong(NV_NVFS_CRC_OFF, nvfsCrc()); }); });
}

int nvramChkNvfsCrc(void) {
    UINT32 fresh = nvfsCrc(), stored = nvmemGetLong(NV_NVFS_CRC_OFF);
    if (fresh == stored) return 0;
    printf("NV CRC Is %08xh, Should be %08xh\n", fresh, stored);
    return 1;
}

void nvramVpdCrc(void) {}

int sysNvmemStateCheck(char* record, char* buf, int len, const char* name) {
    if (!record) return 0;
    int result = 0;
    if ((UINT8)record[12] == 1) {
        printf("WARNING: %s has an outstanding semaphore from last boot\n", name ? name : "");
        record[12] = 0;
        result |= 1;
    }
    UINT32 crc = buf ? ccitt32_posix_crc(buf, len) : 0;
    if (bfGetBe32(record + 4) != crc) {
        printf("WARNING: %s has an invalid CRC\n", name ? name : "");
        bfPutBe32(record + 4, crc);
        result |= 2;
    }
    return result;
}

// ---- the default boot line

void nvramDefaultBootLineGet(char* buf, int len) {
    if (!buf || len <= 0) return;
    if (nvramDefaultBootPass[0])
        snprintf(buf, (size_t)len, "%.*s pw=%s", NV_BOOTLINE_LEN, nvramDefaultBootLine, nvramDefaultBootPass);
    else
        snprintf(buf, (size_t)len, "%.*s", NV_BOOTLINE_LEN, nvramDefaultBootLine);
    if (len > NV_BOOTLINE_LEN) buf[NV_BOOTLINE_LEN] = 0;
}

// ---- start-up

STATUS sysNvmemInit(int options) {
    if (nvramInit) return OK;
    nvramInit = 1;
    sysNvmemSetup();
    UINT32 saved = sysNvramSetWriteable(1);
    auto leave = [saved](STATUS st) {
        sysNvramSetRWMode(saved);
        return st;
    };
    if (!nvramSem[0]) nvramSem[0] = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!nvramSem[2]) nvramSem[2] = semBCreate(SEM_Q_FIFO, SEM_FULL);
    sysVpdInitialize();

    if (nvmemGetLong(NV_VALID_MARKER_OFF) != NV_VALID_MARKER) {
        printf("WARNING: nvram contents invalid, resetting nvram...\n");
        int from = 0;
        // An all-zero NVRAM "matches" its zero CRC: an empty boot line is
        // none to keep.
        if (nvramChkBootlineCrc() == 0 && nvmemGetChar(NV_BOOTLINE_OFF) != 0) {
            printf("Bootline contents CRC OK, leaving untouched\n");
            nvramWindowed([] {
                for (int k = 0; k < NV_HDR_SIZE; k++) nvmemSetChar(k, 0);
            });
            options |= NV_OPT_KEEP_BOOTLINE;
            nvramGenBootlineCrc();
            from = 1024;
        }
        // No bracket: the flux counter is cleared with the rest, and a reset
        // cut short is made again (the marker is written last).
        for (int k = from; k < (int)NV_SIZE;) {
            if ((k & 0xFFFF) == 0) printf(".");
            int end = (k | 0xFFFF) + 1;
            nvramWindowed([k, end] {
                for (int j = k; j < end; j++) nvmemSetChar(j, 0);
            });
            k = end;
        }
        nvramWindowed([] { nvmemSetLong(NV_VALID_MARKER_OFF, NV_VALID_MARKER); });
        if (!(options & NV_OPT_KEEP_BOOTLINE)) {
            printf("Copying default boot line\n");
            char line[NV_BOOTLINE_LEN + 1];
            nvramDefaultBootLineGet(line, sizeof line);
            nvramWindowed([&line] {
                nvramBracketed([&line] { nvmemSetBuffer(NV_BOOTLINE_OFF, line, (int)strlen(line) + 1); });
            });
        }
        if (!(options & NV_OPT_NO_CREATE)) {
            printf("Creating /nvfs\n");
            // The volume is made on the empty area first, so that nvfsMake
            // has a device to format.
            if (nvfsInit(NVFS_OPT_NO_CHECK) != OK || nvfsMake(2) != OK) {
                printf("Failed nvfsMake\n");
                taskDelay(60);
                printf("Returning ERROR from sysNvmemInit\n");
                return leave(ERROR);
            }
            nvfsInitFlag = 1;
        }
        nvramGenBootlineCrc();
        nvramGenNvfsCrc();
    } else {
        int flux = 0;
        nvramWindowed([&flux] {
            flux = nvmemGetChar(NV_FLUX_OFF);
            nvmemSetChar(NV_FLUX_OFF, 0);
        });
        if (flux) printf("WARNING: nvram contents not stable at last shutdown\n");
    }

    if (nvramChkBootlineCrc() != 0) {
        printf("Bootline CRC error\n");
        nvramGenBootlineCrc();
    }
    if (nvmemGetChar(NV_BOOTLINE_BUSY_OFF)) {
        printf("Bootline shutdown error\n");
        sysNvramModChar(NV_BOOTLINE_BUSY_OFF, 0, 0xFF);
    }
    if (nvmemGetChar(NV_NVFS_BUSY_OFF)) {
        printf("NVFS shutdown error\n");
        sysNvramModChar(NV_NVFS_BUSY_OFF, 0, 0xFF);
    }
    if (!nvfsInitFlag && !(options & NV_OPT_NO_MOUNT)) {
        if (nvfsInit(0) != OK) {
            printf("ERROR: cannot initialize /nvfs\n");
            return leave(ERROR);
        }
        nvfsInitFlag = 1;
    }
    return leave(OK);
}

// ---- the boot line

STATUS sysBootLineGet(char* buf) {
    if (!buf) {
        printf("ERROR: BOOTLINE Bad buffer\n");
        return ERROR;
    }
    if (!nvramSem[0] || semTake(nvramSem[0], SEM_TICKS) != OK) {
        printf("ERROR: BOOTLINE semaphore timeout\n");
        return ERROR;
    }
    sysNvramModChar(NV_BOOTLINE_BUSY_OFF, 0xFF, 0xFF);
    nvmemGetBuffer(NV_BOOTLINE_OFF, buf, NV_BOOTLINE_LEN);
    buf[NV_BOOTLINE_LEN] = 0;
    sysNvramModChar(NV_BOOTLINE_BUSY_OFF, 0, 0xFF);
    semGive(nvramSem[0]);
    return OK;
}

STATUS sysBootLineSet(const char* buf) {
    if (!buf) {
        printf("ERROR: BOOTLINE Bad buffer\n");
        return ERROR;
    }
    if (nvmemGetChar(NV_BOOTLINE_LOCK_OFF)) {
        printf("ERROR: BOOTLINE locked\n");
        return ERROR;
    }
    if (!nvramSem[0] || semTake(nvramSem[0], SEM_TICKS) != OK) {
        printf("ERROR: BOOTLINE semaphore timeout\n");
        return ERROR;
    }
    nvramWindowed([buf] {
        nvmemSetChar(NV_BOOTLINE_BUSY_OFF, 0xFF);
        nvramBracketed([buf] {
            nvmemSetBuffer(NV_BOOTLINE_OFF, buf, NV_BOOTLINE_LEN);
            // The stored line always ends inside its field.
            nvmemSetChar(NV_BOOTLINE_OFF + NV_BOOTLINE_LEN, 0);
            nvmemSetLong(NV_BOOTLINE_CRC_OFF, bootlineCrc());
        });
        nvmemSetChar(NV_BOOTLINE_BUSY_OFF, 0);
    });
    semGive(nvramSem[0]);
    return OK;
}

int sysBootLineLock(void) { return sysNvramModChar(NV_BOOTLINE_LOCK_OFF, 0xFF, 0xFF); }
int sysBootLineUnlock(void) { return sysNvramModChar(NV_BOOTLINE_LOCK_OFF, 0, 0xFF); }
int sysNvfsLock(void) { return sysNvramModChar(NV_NVFS_LOCK_OFF, 0xFF, 0xFF); }
int sysNvfsUnlock(void) { return sysNvramModChar(NV_NVFS_LOCK_OFF, 0, 0xFF); }

}  // extern "C"
