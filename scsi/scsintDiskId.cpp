// Disk identification: a task that sweeps the heads across the medium with
// small reads so that the drive's activity light flickers for the time the
// operator asked; and the internal REQUEST SENSE that clears a contingent
// allegiance the router's own nexus left at the device.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintDisk.h"

namespace {

// Flickers a drive's activity light with small reads, and issues the internal REQUEST SENSE.
// diskIdentify writes a deadline for the device and spawns diskIdentifyTask when the word was 0;
// the task compares the clock with that word before each round of reads, so a later call can move
// the end of a running sweep. Both the sweep and scsiReqSense prepare an SNO on the router's own
// nexus, run it with scSnoCmd and release it before freeing the CDB and data buffer.
constexpr int kIdBuffer = 16536;
constexpr int kIdBytesPerRead = 2048;
constexpr int kOneDay = 86400;

// Identify deadlines by device, kept beside the TDEV: one word each, written
// by the operator's task and read by the identify task.
struct Deadline {
    Deadline* next;
    TDEV* tdev;
    volatile UINT32 ticks;
};
Deadline* deadlines;

// Entries are never removed, so the returned pointer stays good for the task that keeps it.
// Without make, an unknown device gives null, as does a failed allocation.
volatile UINT32* deadlineOf(TDEV* t, bool make) {
    for (Deadline* d = deadlines; d != nullptr; d = d->next)
        if (d->tdev == t) return &d->ticks;
    if (!make) return nullptr;
    Deadline* d = static_cast<Deadline*>(amemcalloc(1, sizeof(Deadline), AMEM_SYSTEM));
    if (d == nullptr) return nullptr;
    d->tdev = t;
    // The entry is filled in and linked to the old head before it becomes the new head, so a walk
    // of the list does not meet a half-built one.
    int key = intLock();
    d->next = deadlines;
    deadlines = d;
    intUnlock(key);
    return &d->ticks;
}

// The signed difference survives a wrap of the tick counter: now FFFFFFF0h and deadline 10h give
// -32, still before. The two must lie less than 2^31 ticks apart.
bool tickBefore(UINT32 now, UINT32 deadline) { return (INT32)(now - deadline) < 0; }

}  // namespace

extern "C" {

UINT32 diskIdentifyDeadline(TDEV* t) {
    volatile UINT32* d = deadlineOf(t, false);
    return d != nullptr ? *d : 0;
}

int diskIdentify(TDEV* t, int seconds) {
    if (t == nullptr) return 0;
    // A stop request does not create an entry for a device that has none.
    volatile UINT32* d = deadlineOf(t, seconds != 0);
    if (seconds == 0) {
        if (d != nullptr) *d = 0;
        return 0;
    }
    if (d == nullptr) return 0;
    // A negative time means one day.
    int duration = seconds > 0 ? seconds : kOneDay;
    bool idle = *d == 0;
    // 0 is reserved for no deadline, so a sum that wraps to exactly 0 is stored as 1.
    UINT32 end = (UINT32)tickGet() + (UINT32)sysClkRateGet() * (UINT32)duration;
    *d = end != 0 ? end : 1;
    if (idle) taskSpawn("sdid", 60, 0, 8192, PF_FUNC(diskIdentifyTask), (int)(intptr_t)t, duration);
    return 0;
}

int diskIdentifyTask(TDEV* t, int seconds) {
    int duration = seconds != 0 ? seconds : 240;
    // The block size is a divisor below, and one block must fit in the buffer.
    if (t == nullptr || t->blockSize == 0 || t->blockSize > (UINT32)kIdBuffer) return 0;
    volatile UINT32* deadline = deadlineOf(t, true);
    if (deadline == nullptr) return 0;
    UINT8* buf = static_cast<UINT8*>(lbufPoolGet(kIdBuffer));
    if (buf == nullptr) return 0;
    SNO* sno = vcmAllocSno();
    ITL* itl = scItlGet(t);
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    // Any of the three may be missing here, so each is tested before it is freed. An SNO that was
    // not prepared goes back through vcmFreeSno, a prepared one through scSnoRelease.
    if (sno == nullptr || itl == nullptr || cdb == nullptr || scSnoPrepare(sno, itl, cdb, buf, kIdBuffer) != 0) {
        if (sno != nullptr) vcmFreeSno(sno);
        if (cdb != nullptr) amemfree(cdb);
        lbufPoolFree(buf, kIdBuffer);
        return 0;
    }
    // 512-byte blocks give 4 per read; blocks larger than 2048 bytes give 0, raised to 1.
    UINT32 perRead = kIdBytesPerRead / t->blockSize;
    if (perRead == 0) perRead = 1;
    UINT32 blocks = t->blocks;
    // Highest start address, keeping a whole read on the medium. With 1000 in blocks and 4 per
    // read, top is 994 and restart 992; a very small disk gets 0 for both.
    UINT32 top = blocks > perRead + 2 ? blocks - perRead - 2 : 0;
    UINT32 restart = blocks > 8 ? blocks - 8 : 0;
    if (restart > top) restart = top;
    UINT32 rising = 0, falling = top;
    int rate = sysClkRateGet();
    UINT32 end = (UINT32)tickGet() + (UINT32)rate * (UINT32)duration;
    *deadline = end != 0 ? end : 1;
    bool failed = false;
    while (!failed && tickBefore((UINT32)tickGet(), *deadline)) {
        // Each round makes ten pairs of reads, one from each sweep, which forces long seeks
        // between them. The first failed read ends the task.
        for (int pass = 0; pass < 10 && !failed; pass++) {
            for (int k = 0; k < 2 && !failed; k++) {
                UINT32 lba = k == 0 ? rising : falling;
                memset(cdb, 0, 10);
                cdb[0] = 0x28;
                bfPutBe32(cdb + 2, lba);
                cdb[8] = (UINT8)perRead;
                sno->cdbLen = 10;
                sno->taskAttr = SNO_TASK_SIMPLE;
                // This word holds the delivered byte count after a command, so the buffer size is
                // set again before each read.
                sno->idev_data[3] = (UINT32)kIdBuffer;
                if (scSnoCmd(sno) != 0) {
                    printf("Failed read in ID task\n");
                    failed = true;
                }
            }
            // With top at 994, rising goes from 900 back to 0, and falling goes from 94 to restart
            // at 992.
            rising = rising + 100 > top ? 0 : rising + 100;
            falling = falling < 100 ? restart : falling - 100;
        }
        // The pause of a tenth of a second makes the light blink and leaves the disk time for
        // other work.
        if (!failed) taskDelay(rate / 10);
    }
    scSnoRelease(sno);
    amemfree(cdb);
    lbufPoolFree(buf, kIdBuffer);
    return 0;
}

int diskId(int lun, int seconds) {
    TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    vcmIdentify(t, seconds, 0, 0, 0, 0, 0, 0);
    return 0;
}

int scsiReqSense(TDEV* t) {
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    UINT8* data = static_cast<UINT8*>(amemcalloc(1, 252, AMEM_IO));
    if (data == nullptr) return -1;
    SNO* sno = vcmAllocSno();
    ITL* itl = scItlGet(t);
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (sno == nullptr || itl == nullptr || cdb == nullptr || scSnoPrepare(sno, itl, cdb, data, 252) != 0) {
        if (sno != nullptr) vcmFreeSno(sno);
        if (cdb != nullptr) amemfree(cdb);
        amemfree(data);
        return -1;
    }
    cdb[0] = 0x03;
    // FCh is 252, the size of the data buffer; the two must change together.
    cdb[4] = 0xFC;
    sno->cdbLen = 6;
    // During an ACA condition the device accepts only commands with the ACA attribute from this
    // nexus.
    sno->taskAttr = (itl->flags & ITL_FLAG_ACA) ? SNO_TASK_ACA : SNO_TASK_SIMPLE;
    int r = scSnoCmd(sno);
    // These results are passed back without a message; the sense data itself is dropped, since the
    // caller gets only the status.
    switch (r) {
        case SC_NO_STATUS:
        case 0x00:
        case 0x02:
        case 0x08:
        case 0x28: break;
        case -1: perror("scSnoCmd"); break;
        default: printf("%02xh returned by vcmCmdEntry\n", r); break;
    }
    scSnoRelease(sno);
    amemfree(cdb);
    amemfree(data);
    return r;
}

}  // extern "C"
