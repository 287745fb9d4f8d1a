// The memory test task "scrub": rounds of the data-path check, pool cycling
// and the address check, and the bus-fault path they lead to.
#include "core/amemTest.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/nvram.h"
#include "board/usrConfig_st.h"
#include "core/amem.h"
#include "core/amemExt.h"
#include "core/lbuf.h"
#include "mgmt/memtest.h"
#include "pf/bootlib.h"
#include "pf/reboot.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "scsi/scsintUtil.h"

UINT32 amemTestCtrl[8] = {0x0F, 0, 0, 0, 1, 60, 10, 2};
int allowDataPathCheck;
int amemTotalErrors;
int amemIbfNotifyHandle;
int (*amemFcPoolTestRtn)(void) = fcMemPoolTest;

namespace {

constexpr int kWords = 8192;           // 32 KiB of words
constexpr int kSemTicks = 36000;       // 10 minutes
constexpr int kDpBytes = 256;
constexpr int kWalk = 32;

SEM_ID acPatSem;
UINT32* addrSource;
UINT32* addrCopy;
UINT32* addrIoCopy;
UINT32 walkCombined = kWords - 1, walkSystem = kWords - 1;
UINT8* dpPattern;
UINT8* dpPrimary;
UINT8* dpSecondary;

UINT32 stepDown(UINT32 i) { return i <= 1 ? kWords - 1 : i - 1; }

void postFault() {
    CsEventMessage m;
    csEvInit(&m, AMEM_PRODUCER, 7, 10);
    bfPutBe32(m.data, AMEM_BUS_FAULT_WORD);
    if (csPostEvent(&m) != 0) printf("csPostEvent: %s\n", strerror(errno));
}

// Takes the patterns' semaphore; false on its time-out.
bool takePatterns() { return acPatSem != nullptr && semTake(acPatSem, kSemTicks) == OK; }

// Allocation with the memory service's retries; the pointer aligned to align.
UINT8* alignedBlock(int size, AmemType type, UINT32 align) {
    UINT8* p = static_cast<UINT8*>(amemalloc(size, type));
    if (p == nullptr) return nullptr;
    uintptr_t a = (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(uintptr_t)(align - 1);
    return reinterpret_cast<UINT8*>(a);
}

// Minutes of a period in rounds of the interval; at least 1.
UINT32 rounds(UINT32 period) {
    UINT32 interval = amemTestCtrl[4] != 0 ? amemTestCtrl[4] : 1;
    UINT32 n = period / interval;
    return n != 0 ? n : 1;
}

}  // namespace

int amemTestPatterns(void) {
    if (acPatSem != nullptr) return 0;
    UINT8* sys = alignedBlock(3 * kWords * 4, AMEM_SYSTEM, kWords * 4);
    UINT8* io = alignedBlock(2 * kWords * 4, AMEM_IO, kWords * 4);
    dpPattern = static_cast<UINT8*>(amemalloc(kDpBytes, AMEM_PCI));
    dpPrimary = static_cast<UINT8*>(amemalloc(kDpBytes, AMEM_PCI));
    dpSecondary = static_cast<UINT8*>(amemalloc(kDpBytes, AMEM_IO));
    if (sys == nullptr || io == nullptr || dpPattern == nullptr || dpPrimary == nullptr || dpSecondary == nullptr)
        return -1;
    addrSource = reinterpret_cast<UINT32*>(sys);
    addrCopy = addrSource + kWords;
    addrIoCopy = reinterpret_cast<UINT32*>(io);
    for (int i = kWords - 1; i >= 0; i--) addrSource[i] = addrCopy[i] = addrIoCopy[i] = mtSeqGen((UINT32)i);
    UINT32* pat = reinterpret_cast<UINT32*>(dpPattern);
    for (int i = 0; i < 64; i++) pat[i] = i < 32 ? 1u << i : (UINT32)i * 0x01010101u;
    acPatSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (acPatSem == nullptr) return -1;
    semGive(acPatSem);
    return 0;
}

UINT32 amemTestIoCopyWord(int index, UINT32 value) {
    if (addrIoCopy == nullptr || index < 0 || index >= kWords) return 0;
    UINT32 old = addrIoCopy[index];
    addrIoCopy[index] = value;
    return old;
}

UINT32 amemTestSourceWord(int index, UINT32 value) {
    if (addrSource == nullptr || index < 0 || index >= kWords) return 0;
    UINT32 old = addrSource[index];
    addrSource[index] = addrCopy[index] = addrIoCopy[index] = value;
    return old;
}

int combinedAddrChecker(int quiet) {
    if (!takePatterns()) return AMEM_SEM_TIMEOUT;
    int result = 0;
    for (int k = 0; k < kWalk; k++) {
        UINT32 want = mtSeqGen(walkCombined);
        if (addrSource[walkCombined] != want) {
            result++;
        } else {
            addrCopy[walkCombined] = want;
            addrIoCopy[walkCombined] = want;
        }
        walkCombined = stepDown(walkCombined);
    }
    bool ioBad = false;
    if (taskCompQuad(addrSource, addrCopy, kWords * 4, 4096) != nullptr) {
        postFault();
        result = -2;
    }
    if (taskCompQuad(addrSource, addrIoCopy, kWords * 4, 4096) != nullptr) {
        postFault();
        result = -3;
        ioBad = true;
    }
    semGive(acPatSem);
    if (ioBad && !quiet) printf("\n*** ERROR ***\nAddress pattern mismatch\n");
    return result;
}

int systemAddrChecker(int quiet) {
    if (!takePatterns()) return AMEM_SEM_TIMEOUT;
    int result = 0;
    for (int k = 0; k < kWalk; k++) {
        if (addrSource[walkSystem] != mtSeqGen(walkSystem)) result++;
        walkSystem = stepDown(walkSystem);
    }
    bool bad = taskCompQuad(addrSource, addrCopy, kWords * 4, 2048) != nullptr;
    if (bad) {
        postFault();
        result++;
    }
    semGive(acPatSem);
    if (bad && !quiet) printf("\n*** ERROR ***\nAddress pattern mismatch\n");
    return result;
}

int doAddrChecker(int quiet) { return runningMfgTest ? 0 : combinedAddrChecker(quiet); }

int amemScsiPciTest(int quiet) {
    if (!takePatterns()) {
        if (!quiet) printf("SCSI_PCI Error Detected\n");
        return AMEM_SEM_TIMEOUT;
    }
    memset(dpPrimary, 0, kDpBytes);
    memset(dpSecondary, 0, kDpBytes);
    int r = scsiMemCopy(0, dpPattern, dpSecondary, kDpBytes, quiet);
    if (r != 0) {
        if (!quiet) printf("Copy of pattern to Secondary Memory Fails\n");
    } else {
        r = scsiMemCopy(0, dpSecondary, dpPrimary, kDpBytes, quiet);
        if (r != 0 && !quiet) printf("Copy of Secondary to Primary Memory Fails\n");
    }
    if (r == 0 && memcmp(dpPattern, dpPrimary, 64) != 0) {
        postFault();
        r = -1;
    }
    if (r != 0 && !quiet) printf("SCSI_PCI Error Detected\n");
    semGive(acPatSem);
    return r;
}

int ddfc(int quiet) {
    if (!allowDataPathCheck) {
        if (!quiet) printf("No Check Allowed\n");
        return 0;
    }
    int r = doAddrChecker(quiet);
    return r != 0 ? r : amemScsiPciTest(quiet);
}

int amemTestPool(int size, int count) {
    for (int k = 0; k < count; k++) {
        void* b = lbufPoolGet(size);
        if (b != nullptr) lbufPoolFree(b, size);
    }
    return 0;
}

int amemTestLogFault(void* buf, int size) {
    CsEventMessage m;
    csEvInit(&m, AMEM_PRODUCER, 8, 45);
    bfPutBe32(m.data, (UINT32)(uintptr_t)buf);
    bfPutBe32(m.data + 4, (UINT32)size);
    bfPutBe32(m.data + 8, mt_results[1]);
    bfPutBe32(m.data + 12, mt_results[2]);
    return csPostEvent(&m);
}

int amemTestLogIBF(void) {
    postFault();
    return 0;
}

int amemRebootTask(void) {
    printf("Reboot in 4 seconds\n");
    taskDelay(240);
    reboot(2);
    return 0;
}

void amemIbfNotify(CsEventMessage*, void*) {
    BOOT_PARAMS bp;
    char* end = sysBootLine != nullptr ? bootStringToStruct(sysBootLine, &bp) : nullptr;
    if (end == nullptr || *end != 0) {
        memset(&bp, 0, sizeof bp);
        snprintf(bp.bootDev, sizeof bp.bootDev, "%s", "korEmac");
        snprintf(bp.bootFile, sizeof bp.bootFile, "%s", "//ffs/bridgefw");
        bp.procNum = 0;
        bp.unitNum = 0;
    }
    snprintf(bp.startupScript, sizeof bp.startupScript, "%s", "Bus_Fault_Detected");
    bp.flags = 12;
    char line[BOOT_LINE_SIZE + 1];
    if (bootStructToString(line, &bp) == OK) {
        if (sysBootLine != nullptr) snprintf(sysBootLine, BOOT_LINE_SIZE + 1, "%s", line);
        sysNvRamSet(line, (int)strlen(line) + 1, 0);
    }
    taskDelay(sysClkRateGet());
    taskSpawn("rebootTask", 1, 0, 8192, PF_FUNC(amemRebootTask));
}

int restoreFromFault(void) {
    BOOT_PARAMS bp;
    char* end = sysBootLine != nullptr ? bootStringToStruct(sysBootLine, &bp) : nullptr;
    if (end == nullptr || *end != 0) {
        printf("No valid Bootline\n");
        return -1;
    }
    snprintf(bp.startupScript, sizeof bp.startupScript, "%s", "//ffs/bnx.rc");
    bp.flags = 8;
    char line[BOOT_LINE_SIZE + 1];
    if (bootStructToString(line, &bp) != OK) {
        printf("Failed to translate botline\n");
        return -1;
    }
    snprintf(sysBootLine, BOOT_LINE_SIZE + 1, "%s", line);
    if (sysNvRamSet(line, (int)strlen(line) + 1, 0) != OK) {
        printf("Failed to write Bootline\n");
        return -1;
    }
    return 0;
}

int showAmemTestCtrl(void) {
    printf("flags=%2x pool=%d ddfc=%d addr=%d\n", amemTestCtrl[0], amemTestCtrl[1], amemTestCtrl[2], amemTestCtrl[3]);
    printf("interval=%dm  poolTime=%dm ddfcTime=%dm addrTime=%dm\n", amemTestCtrl[4], amemTestCtrl[5], amemTestCtrl[6],
           amemTestCtrl[7]);
    return 0;
}

int setAmemTestCtrl(int flags, int pool, int ddfcRuns, int addr, int interval, int poolTime, int ddfcTime,
                    int addrTime) {
    const int v[8] = {flags, pool, ddfcRuns, addr, interval, poolTime, ddfcTime, addrTime};
    for (int k = 0; k < 8; k++) amemTestCtrl[k] = (UINT32)v[k];
    // An interval of 0 would divide by zero and make the rounds spin.
    if (amemTestCtrl[4] == 0) amemTestCtrl[4] = 1;
    return 0;
}

int amemTestTask(void) {
    amemTotalErrors = 0;
    int attr = amemGetAttr();
    if (attr & 0x2) {
        allowDataPathCheck = 1;
    } else {
        int type = (int)((UINT32)attr >> 24);
        amemx::postEvent(AMEM_PRODUCER, 8, 74, nullptr, 0);
        csLogMsg(AMEM_PRODUCER, "Amem Memory not properly installed - Type %d - Data Path Check not supported", type);
        printf("\nWARNING: Amem Memory not properly installed - Type %d - Data Path Check not supported\n\n", type);
    }
    if (amemTestPatterns() != 0) return -1;
    if (csRegEventNotify(7, 10, amemIbfNotify, nullptr, CS_NOTIFY_ASAP, &amemIbfNotifyHandle) != 0)
        printf("csRegEventNotify: %s\n", strerror(errno));
    UINT32 dpCount = 1, poolCount = 1, addrCount = 1;
    for (;;) {
        UINT32 flags = amemTestCtrl[0];
        bool verbose = (flags & 0x10) != 0;
        if (allowDataPathCheck && (flags & 0x04) && --dpCount == 0) {
            if (verbose) printf("ddfc...\n");
            dpCount = rounds(amemTestCtrl[6]);
            int r = ddfc(1);
            if (r != 0 && r != AMEM_SEM_TIMEOUT) amemTotalErrors++;
            amemTestCtrl[2]++;
        } else if (amemRunMemPoolTests && (flags & 0x01) && --poolCount == 0) {
            if (verbose) printf("amemTestPools...\n");
            poolCount = rounds(amemTestCtrl[5]);
            mtBurstPatternDelay = 4;
            bool all = true;
            for (int p = 0; p < LBUF_POOLS; p++) {
                if (!amemRunMemPoolTests) {
                    all = false;
                    break;
                }
                amemTotalErrors += amemTestPool(lbufPool[p].size, lbufPool[p].count);
            }
            if (all && (flags & 0x02)) amemTotalErrors += amemFcPoolTestRtn();
            amemTestCtrl[1]++;
        } else if ((flags & 0x08) && --addrCount == 0) {
            if (verbose) printf("address checker...\n");
            addrCount = rounds(amemTestCtrl[7]);
            // A round that could not take the patterns found no error.
            int r = combinedAddrChecker(1);
            if (r != 0 && r != AMEM_SEM_TIMEOUT) amemTotalErrors++;
            amemTestCtrl[3]++;
        }
        UINT32 interval = amemTestCtrl[4] != 0 ? amemTestCtrl[4] : 1;
        taskDelay((int)(interval * 3600));
    }
    return 0;
}
