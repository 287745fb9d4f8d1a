// The event log's cost per event: csLogMsg from the post to the record on
// /nvfs, against writing the same 64-byte records straight to a file on the
// same volume in the same run.
//
//   bench_core_log [records] [--host DIR]
//
// /nvfs is a DOS volume of 1020 blocks on a RAM disk, as on the board, or
// with --host the pass-through file system over a host directory. Three
// measurements, each over the same number of records:
//   direct     fwrite of each record into a ring file, then fflush;
//   direct+hdr as direct, plus the header rewrite, fflush and FIOSYNC that
//              the log does after each record, all in the posting task;
//   csLogMsg   the text posted from a task below the service's tasks, which
//              carry it through both queues into the log before the post
//              returns (checked by the log's sequence number at the end).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCapacity = 2047;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

CsEventMessage recordFor(int k) {
    CsEventMessage m;
    csEvInit(&m, 0x000100C0, CS_EVCLASS_MESSAGE, CS_EVCODE_MESSAGE);
    snprintf(reinterpret_cast<char*>(m.data), CS_EV_DATA_LEN, "benchmark event %d", k);
    m.sequence.set((UINT32)k + 1);
    return m;
}

// Records written into a ring file the way the log lays them out; with
// header, also the log's header rewrite and synchronisation per record.
double direct(const char* path, int records, bool header) {
    FILE* fp = pf_fopen(path, "w+");
    if (!fp) {
        pf_perror(path);
        exit(1);
    }
    LogFileHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.magic.set(LOGGER_MAGIC);
    hdr.capacity.set(kCapacity);
    pf_fwrite(&hdr, sizeof hdr, 1, fp);
    pf_fflush(fp);
    auto t0 = Clock::now();
    for (int k = 0; k < records; k++) {
        CsEventMessage m = recordFor(k);
        int slot = k % kCapacity;
        pf_fseek(fp, 64 + 64 * slot, SEEK_SET);
        pf_fwrite(&m, sizeof m, 1, fp);
        pf_fflush(fp);
        if (header) {
            hdr.recordCount.set((UINT32)(k + 1 < kCapacity ? k + 1 : kCapacity));
            hdr.nextSlot.set((UINT32)((slot + 1) % kCapacity));
            pf_fseek(fp, 0, SEEK_SET);
            pf_fwrite(&hdr, sizeof hdr, 1, fp);
            pf_fflush(fp);
            pf_ioctl(pf_fileno(fp), FIOSYNC, 0);
        }
    }
    double us = since(t0);
    pf_fclose(fp);
    pf_remove(path);
    return us / records;
}

double viaService(int records) {
    int first = loggerSequenceNumberGet();
    auto t0 = Clock::now();
    for (int k = 0; k < records; k++) {
        if (csLogMsg(0x000100C0, "benchmark event %d", k) != 0) {
            fprintf(stderr, "csLogMsg refused event %d\n", k);
            exit(1);
        }
    }
    while (loggerSequenceNumberGet() - first < records) taskDelay(1);
    return since(t0) / records;
}

}  // namespace

int main(int argc, char** argv) {
    int records = 2000;
    const char* hostDir = nullptr;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "--host") && k + 1 < argc)
            hostDir = argv[++k];
        else
            records = atoi(argv[k]);
    }
    if (records < 1) records = 2000;

    kernelEnter("tBench", 200);
    sysClkConnect(PF_FUNC(tickAnnounce), 0);
    sysClkRateSet(60);
    sysClkEnable();
    iosInit(30, 50, "/null");
    if (hostDir) {
        if (hostFsDevCreate("/nvfs", hostDir) != OK) {
            fprintf(stderr, "cannot use %s as /nvfs\n", hostDir);
            return 1;
        }
    } else {
        dosFsLibInit(0);
        BLK_DEV* blk = ramDevCreate(nullptr, 512, 0, 1020, 0);
        CBIO_DEV_ID c = blk ? dcacheDevCreate(blk, nullptr, 32768, (char*)"/nvfs") : nullptr;
        if (!c || dosFsDevCreate((char*)"/nvfs", c, 20, 0) != OK ||
            dosFsVolFormat((void*)"/nvfs", DOS_OPT_QUIET, nullptr) != OK) {
            fprintf(stderr, "cannot make /nvfs on a RAM disk\n");
            return 1;
        }
    }
    pf_mkdir("/nvfs/config", 0777);
    pf_mkdir("/nvfs/log", 0777);
    CNFinit(nullptr);
    if (csSrvcInit(0, 0, 0, 0) != 0) {
        fprintf(stderr, "the event service did not start\n");
        return 1;
    }

    double plain = direct("/nvfs/log/direct", records, false);
    double inlineHdr = direct("/nvfs/log/direct", records, true);
    double service = viaService(records);

    printf("event log, %d records of 64 bytes on /nvfs (%s)\n", records, hostDir ? "host directory" : "DOS volume, RAM disk");
    printf("  direct       %9.2f us/record   1.00\n", plain);
    printf("  direct+hdr   %9.2f us/record   %.2f\n", inlineHdr, inlineHdr / plain);
    printf("  csLogMsg     %9.2f us/record   %.2f\n", service, service / plain);
    printf("csLogMsg / direct+hdr: %.2f\n", service / inlineHdr);
    csSrvcShutDown(16);
    CNFshut();
    kernelLeave();
    return 0;
}
