// The ECC handler.
#include "board/eccErrHndlr.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board/filesys.h"
#include "board/nvram.h"
#include "board/sysLib.h"
#include "board/uprintf.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/bootlib.h"
#include "pf/exc.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/reboot.h"
#include "pf/regmap.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"

extern "C" {


char eccLogFile[64];
UINT32 eccErrTotal = 0;
UINT32 eccErrHourly = 0;
UINT32 eccScrubHourly = 0;
UINT32 eccLastTotal = 0;
UINT32 eccLastScrub = 0;
UINT32 eccPCode = 0x000100C0;
int eccTimerTaskId = 0;

}  // extern "C"

namespace {

bool nvfsMounted() { return nvfsInitFlag != 0; }

constexpr UINT32 kRegEccStatus = 0x98;
constexpr UINT32 kRegBusErrAddr = 0x10;
constexpr UINT32 kHealthPCode = 0x000200F0;
constexpr int kEccClass = 8;
constexpr int kEccCode = 69;
constexpr int kHealthClass = 13;
constexpr int kHealthNewErrors = 115;
constexpr int kHealthNewScrubs = 116;
// "tEccTimer" writes files and panics for the handler, so it has a stack of
// a size that carries file I/O.
constexpr int kTimerPriority = 10;
constexpr int kTimerStack = 8192;
constexpr int kHourSeconds = 3600;

enum PanicKind { kNoPanic = 0, kTooMany = 1, kUncorrectable = 2 };

FILE* counterFile = nullptr;
SEM_ID workSem = nullptr;
volatile bool writePending = false;
volatile int panicPending = kNoPanic;
volatile UINT32 panicAddress = 0;

// The boot line in memory with autoboot off, so the unit stays at the boot
// ROM after the panic.
void bootLineNoAutoboot() {
    char* mem = (char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    BOOT_PARAMS bp;
    if (!mem || !sysBootLineParse(&bp)) return;
    bp.flags |= SYSFLG_NO_AUTOBOOT;
    char line[BOOT_LINE_SIZE + 1];
    if (bootStructToString(line, &bp) == OK) snprintf(mem, BOOT_LINE_SIZE + 1, "%s", line);
}

void writeCounter() {
    if (!counterFile || !nvfsMounted()) return;
    UINT8 word[4];
    bfPutBe32(word, eccErrTotal);
    fseek(counterFile, 0, SEEK_SET);
    fwrite(word, 1, sizeof word, counterFile);
    fflush(counterFile);
    fsync(fileno(counterFile));
    rewind(counterFile);
}

void panicNow(int kind, UINT32 address) {
    bootLineNoAutoboot();
    char upper[80];
    if (kind == kTooMany) {
        csPanic(eccPCode, "Too many ECC Errors in an hour or less!");
        snprintf(upper, sizeof upper, "TOO MANY ECC ERRORS IN AN HOUR OR LESS!");
    } else {
        csPanic(eccPCode, "Uncorrectable ECC Memory Error at 0x%08x", (unsigned)address);
        snprintf(upper, sizeof upper, "UNCORRECTABLE ECC MEMORY ERROR AT 0x%08x\n", (unsigned)address);
    }
    panicPrint(upper);
    taskDelay(60);
    reboot(BOOT_NORMAL);
}

// The handler's work left for task level: the counter written, the panic
// raised.
void doPending() {
    if (writePending) {
        writePending = false;
        writeCounter();
    }
    int kind = panicPending;
    if (kind != kNoPanic) {
        panicPending = kNoPanic;
        panicNow(kind, panicAddress);
    }
}

// The handler's work that cannot be done where it runs: hand it to the task
// (or, before the task exists and at task level, do it now).
void defer() {
    if (workSem) {
        semGive(workSem);
        return;
    }
    if (intContext()) return;
    doPending();
}

void eccExcHook(int, int, ESFPPC*) { eccMstrHndlr(); }

}  // namespace

extern "C" {

int eccErrInit(void) {
    if (nvfsMounted() && !counterFile) {
        snprintf(eccLogFile, sizeof eccLogFile, "%s/log/eccErrCnt", nvfsRoot);
        counterFile = fopen(eccLogFile, "r+b");
        if (!counterFile) counterFile = fopen(eccLogFile, "w+b");
        if (!counterFile) {
            printf("eccErrInit: fopen\n");
            printf("%s\n", strerror(errno));
            return -1;
        }
        UINT8 word[4];
        if (fread(word, 1, sizeof word, counterFile) == sizeof word) eccErrTotal = bfGetBe32(word);
        rewind(counterFile);
    }
    eccLastScrub = 0;
    eccLastTotal = eccErrTotal;
    if (!workSem) workSem = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (!eccTimerTaskId) eccTimerTaskId = taskSpawn("tEccTimer", kTimerPriority, 0, kTimerStack, PF_FUNC(eccTimer));
    intConnect(INUM_TO_IVEC(ECC_INT_LEVEL), (VOIDFUNCPTR)eccMstrHndlr, 0);
    intEnable(ECC_INT_LEVEL);
    excHookAdd(eccExcHook);
    return 0;
}

void eccMstrHndlr(void) {
    UINT32 status = sysDcrIndirectGet(SDRAM0_CFGADDR, kRegEccStatus);
    UINT32 address = sysDcrIndirectGet(SDRAM0_CFGADDR, kRegBusErrAddr);
    if (status & (ECC_STATUS_CE | ECC_STATUS_UE)) {
        eccErrTotal++;
        eccErrHourly++;
        writePending = true;
    }
    if (eccErrHourly > ECC_HOURLY_PANIC) {
        panicPending = kTooMany;
    } else if (status & ECC_STATUS_UE) {
        panicAddress = address;
        panicPending = kUncorrectable;
    } else if (status & ECC_STATUS_CE) {
        eccErrorHandle(address, &eccPCode);
    } else if (intContext()) {
        logMsg("%s: There was no ECC error!\n", (int)(intptr_t) "eccMstrHndlr");
    } else {
        printf("%s: There was no ECC error!\n", "eccMstrHndlr");
    }
    // Both error bits are cleared: with the panic left to the task, an
    // uncorrectable error still set would raise the interrupt again at once.
    UINT32 seen = status & (ECC_STATUS_CE | ECC_STATUS_UE);
    sysDcrIndirectSet(SDRAM0_CFGADDR, kRegEccStatus, seen ? seen : ECC_STATUS_CE);
    if (writePending || panicPending != kNoPanic) defer();
}

void eccErrorHandle(UINT32 address, UINT32* producer) {
    if (eccErrHourly > ECC_HOURLY_EVENTS) return;
    CsEventMessage m;
    csEvInit(&m, producer ? *producer : eccPCode, kEccClass, kEccCode);
    csEvWordSet(&m, 0, address);
    csEvWordSet(&m, 1, eccScrubHourly);
    csEvWordSet(&m, 2, eccErrTotal);
    csPostEvent(&m);
}

void eccTimer(void) {
    ULONG hourEnd = tickGet() + (ULONG)kHourSeconds * (ULONG)sysClkRateGet();
    for (;;) {
        long left = (long)(hourEnd - tickGet());
        if (left <= 0) {
            eccErrHourly = 0;
            eccScrubHourly = 0;
            hourEnd = tickGet() + (ULONG)kHourSeconds * (ULONG)sysClkRateGet();
            continue;
        }
        if (semTake(workSem, (int)left) != OK) continue;
        doPending();
    }
}

void eccHealthCheck(void) {
    if (eccErrTotal > eccLastTotal) {
        CsEventMessage m;
        csEvInit(&m, kHealthPCode, kHealthClass, kHealthNewErrors);
        csEvWordSet(&m, 2, eccErrTotal - eccLastTotal);
        csPostEvent(&m);
        eccLastTotal = eccErrTotal;
    }
    if (eccScrubHourly > eccLastScrub) {
        CsEventMessage m;
        csEvInit(&m, kHealthPCode, kHealthClass, kHealthNewScrubs);
        csEvWordSet(&m, 1, eccScrubHourly - eccLastScrub);
        csPostEvent(&m);
        eccLastScrub = eccScrubHourly;
    }
}

int showEccErrs(void) {
    printf("\nThere have been %d ECC Memory Error(s) on this unit since initialization.\n", (int)eccErrTotal);
    printf("\nThere have been %d ECC memory errors since the 1 hour timer reset\n", (int)eccErrHourly);
    printf("\nThere have been %d ECC memory Scrubs since the 1 hour timer reset\n", (int)eccScrubHourly);
    return 0;
}

}  // extern "C"
