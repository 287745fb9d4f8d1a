// Multipath path operations of FC devices (test, describe, failure) and the
// operator commands that exercise initiator mode: the failover test over
// the ports' transmitters, the write/read test of one device, and the
// sanity hook of discovery and removal.
#include <stdio.h>
#include <string.h>

#include "board/uprintf.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "fc/fcin.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"

// Probes, names and retires device paths for the multipath code, and drives the same command path
// by hand for tests. The path routines get an opaque handle that is the FcinTarget itself and
// reach its port through portIndex; the target lists are walked and changed only under that port's
// mutex. A failed path goes from the active to the removed list with a fresh age. The failover
// test calls fcinSanityCheck around each transmitter change, while the write/read test runs on
// command blocks of its own and shares its run flag and pass count as globals.
int fcinRwTestRun = 0;
// Set to 0 when the transfers start and left standing afterwards, so the count can still be read
// once the test has ended.
int fcinRwTestPass = 0;

// Returns 0 only when the INQUIRY was delivered, ended GOOD and reports a connected unit. A null
// handle or lack of memory counts as a failed path too.
int fcinTestPath(void* handle) {
    FcinTarget* t = static_cast<FcinTarget*>(handle);
    if (t == nullptr) return -1;
    UINT8* inq = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (inq == nullptr) return -1;
    int st = -1;
    int r = fcinInquiry(t, inq, FCIN_INQ_LEN, &st);
    // 0x60 covers the two low bits of the peripheral qualifier: 0x00 (a disk) passes, while 0x20
    // (unit not connected) and 0x7F (no such unit) fail.
    bool ok = r == 0 && st == 0 && !(inq[0] & 0x60);
    amemfree(inq);
    return ok ? 0 : -1;
}

// Mode 0 describes the path from the target alone; any other mode describes the device and needs
// its map entry. text must have room for TPATH_DESC_MAX bytes, and the return value is the length
// from snprintf, 0 for a null argument.
int fcinDisplayPath(void* handle, int mode, char* text) {
    FcinTarget* t = static_cast<FcinTarget*>(handle);
    if (t == nullptr || text == nullptr) return 0;
    if (mode == 0)
        return snprintf(text, TPATH_DESC_MAX, "FC%d WWPN=%x:%x lun=0x%x loopId=0x%x", (int)t->portIndex + 1,
                        (unsigned)t->uidHi, (unsigned)t->uidLo, (unsigned)t->lun, (unsigned)t->loopId);
    MapDevice* e = mapFindHandle(&t->tdev);
    if (e == nullptr) return snprintf(text, TPATH_DESC_MAX, "FC device **internal error! device not mapped!!**");
    // The serial is printed by length, not up to a terminator, so the length is capped at the size
    // of the field first.
    int n = e->serial.len > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : e->serial.len;
    return snprintf(text, TPATH_DESC_MAX, "FC deviceId=%d SN=\"%.*s\"", (int)e->devId, n,
                    reinterpret_cast<const char*>(e->serial.text));
}

int fcinHandlePathFailure(void* handle, int soleSurvivor) {
    FcinTarget* t = static_cast<FcinTarget*>(handle);
    if (t == nullptr) return -1;
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -1;
    semTake(ctrl->mutex, WAIT_FOREVER);
    // Membership is looked up first because deleting a node from a list it is not on, or adding it
    // twice, would corrupt the links and the count.
    bool onActive = false, onRemoved = false;
    for (NODE* n = lstFirst(&ctrl->active); n != nullptr; n = lstNext(n)) onActive = onActive || n == &t->node;
    for (NODE* n = lstFirst(&ctrl->removed); n != nullptr; n = lstNext(n)) onRemoved = onRemoved || n == &t->node;
    if (onActive) lstDelete(&ctrl->active, &t->node);
    // The age starts afresh even for a target already on the removed list.
    t->age = FCIN_AGE;
    if (!onRemoved) lstAdd(&ctrl->removed, &t->node);
    // Only the last path takes the device out of the map; otherwise the entry stays for the paths
    // that remain.
    if (soleSurvivor) {
        mapRemoveFcalDevByUidAndLun(t->uidHi, t->uidLo, (int)t->lun);
        t->mapped = 0;
    }
    semGive(ctrl->mutex);
    return 0;
}

// Returns the number of the pass after the last one run: 4 for passes = 3, and 1 when passes is 0
// or less. Both transmitters are switched on first so that each run starts from the same state.
int fcFailoverTest(int delay, int passes) {
    if (delay == 0) {
        uprintf("Usage: fcFailoverTest <delay_in_seconds>, <passes>\n");
        return 0;
    }
    uprintf("\n*** Initializing Failover Test...\n");
    fcTxEnable(1);
    fcTxEnable(2);
    int pass = 1;
    for (; pass <= passes; pass++) {
        uprintf("\n*** Failover Test Pass %d\n", pass);
        // Six checks for each port, so the numbers run from 1 to 12 and start again with each
        // pass.
        int check = 1;
        for (int port = 1; port <= 2; port++) {
            uprintf(port == 1 ? "--- Disable FC1\n" : "--- Disable FC2\n");
            fcTxDisable(port);
            fcinSanityCheck(check++);
            // Each change is followed by 6 seconds and then by delay seconds. With delay = 30 a
            // pass waits 2 ports x 2 changes x 36 = 144 seconds in all.
            taskDelay(6 * sysClkRateGet());
            fcinSanityCheck(check++);
            taskDelay(delay * sysClkRateGet());
            fcinSanityCheck(check++);
            uprintf(port == 1 ? "--- Enable FC1\n" : "--- Enable FC2\n");
            fcTxEnable(port);
            fcinSanityCheck(check++);
            taskDelay(6 * sysClkRateGet());
            fcinSanityCheck(check++);
            taskDelay(delay * sysClkRateGet());
            fcinSanityCheck(check++);
        }
    }
    return pass;
}

// The write/read test uses WRITE(10) and READ(10): their transfer length
// field carries every block count the test accepts.
int fcinRwTest(int port, int loopId, int lun, int blocks, int passes) {
    if (blocks > 2000 || blocks <= 0) return -1;
    FcInCtrl* ctrl = port >= 1 && port <= 2 ? fcinCtrlGet(port - 1) : nullptr;
    if (ctrl == nullptr) {
        printf("fcinRwTest: No FC%d controller\n", port);
        return -1;
    }
    semTake(ctrl->mutex, WAIT_FOREVER);
    FcinTarget* t = fcinFindTargetByUnitLun(ctrl, loopId, lun);
    semGive(ctrl->mutex);
    if (t == nullptr) {
        printf("fcinRwTest: FC%d, no device unit=%d, lun=%d\n", port, loopId, lun);
        return -1;
    }
    const UINT32 lba = 1000;
    printf("fcinRwTest: FC%d, unit=%d, lun=%d: num=%d, blk=%d, passes=%d\n", port, loopId, lun, blocks, (int)lba,
           passes);
    UINT32 bytes = (UINT32)blocks * 512;
    UINT8* wbuf = static_cast<UINT8*>(amemcalloc(1, (int)bytes, AMEM_PCI));
    UINT8* rbuf = static_cast<UINT8*>(amemcalloc(1, (int)bytes, AMEM_PCI));
    FcinCmd* wr = fcinCmdAlloc(ctrl);
    FcinCmd* rd = fcinCmdAlloc(ctrl);
    int result = -1;
    // All four allocations are made before this one test, so the clean-up below is shared by every
    // outcome and frees just what was obtained.
    if (wbuf && rbuf && wr && rd) {
        for (UINT32 i = 0; i < bytes; i++) wbuf[i] = (UINT8)i;
        UINT8 wcdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        UINT8 rcdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        bfPutBe32(wcdb + 2, lba);
        bfPutBe32(rcdb + 2, lba);
        // CDB fields are big-endian: 2000 blocks become 07 D0 in bytes 7 and 8, and block 1000
        // becomes 00 00 03 E8 in bytes 2 to 5.
        bfPutBe16(wcdb + 7, (UINT16)blocks);
        bfPutBe16(rcdb + 7, (UINT16)blocks);
        fcinRwTestRun = 1;
        fcinRwTestPass = 0;
        int left = passes;
        result = 0;
        for (;;) {
            fcinBuildCommand(wr, t, 0x48, wcdb, 10, wbuf, bytes, 60);
            wr->sno = nullptr;
            if (fcinSendCommand(wr) != 0 || (wr->scsiStatus & 0xFF) != 0) {
                result = -1;
                break;
            }
            fcinBuildCommand(rd, t, 0x28, rcdb, 10, rbuf, bytes, 60);
            rd->sno = nullptr;
            if (fcinSendCommand(rd) != 0 || (rd->scsiStatus & 0xFF) != 0) {
                result = -1;
                break;
            }
            if (passes == 0) {
                if (!fcinRwTestRun) break;
            } else {
                if (left == 0) break;
                left--;
            }
            fcinRwTestPass++;
        }
    }
    if (wr) fcinCmdFree(wr);
    if (rd) fcinCmdFree(rd);
    if (wbuf) amemfree(wbuf);
    if (rbuf) amemfree(rbuf);
    fcinRwTestRun = 0;
    return result;
}

// The argument is not used, and the result is 0 in every case. The wait for a mutex is limited to
// 120 ticks, so a port that stays busy ends the check instead of hanging the caller.
int fcinSanityCheck(int) {
    for (int index = 0; index < FCIN_PORTS; index++) {
        FcInCtrl* ctrl = fcinCtrlGet(index);
        if (ctrl == nullptr || ctrl->mutex == nullptr) continue;
        if (semTake(ctrl->mutex, 120) != OK) return 0;
        for (NODE* n = lstFirst(&ctrl->active); n != nullptr; n = lstNext(n)) {
            FcinTarget* t = fcinTargetOfNode(n);
            void* j = tpathGetJunction(&t->pathRec);
            if (j != nullptr) (void)mapFindHandle(&static_cast<FcinTarget*>(j)->tdev);
        }
        semGive(ctrl->mutex);
    }
    return 0;
}
