/*
 * Builds the board with its disk first and starts the SCSI channel over it afterwards, on the
 * caller's thread. Each checked failure prints a line and returns null without undoing earlier
 * stages.
 */
#include "bench/support/siopDisk.h"

#include <cstdio>
#include <cstring>

#include "bench/support/bareBoard.h"
#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "hw/scsi/lu.h"
#include "hw/siop.h"
#include "pf/kernel.h"
#include "pf/task.h"
#include "scsi/scsiinit.h"

SiopCtrl* benchSiopDisk(const char* name) {
    static HwBoardDesc d;
    bareBoardDesc(&d);
    hwRamInit(FALSE);
    if (hwBoardInit(&d) != OK) {
        fprintf(stderr, "%s: no board\n", name);
        return nullptr;
    }
    kernelEnter("tBench", 100);
    kernelTickSourceStart();
    sysHwSkipPci = 0;
    sysHwInit();
    amemInit();
    HwSiop* s = hwSiopFind(1, 0, 0);
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BENCH");
    snprintf(c.id.product, sizeof c.id.product, "RAMDISK");
    c.id.ansi = 3;
    c.id.cmdque = 1;
    c.blocks = 8192;
    c.blockSize = 512;
    c.loaded = 1;
    // The chip is tested first, so a missing one never reaches hwSiopBusName. The disk is 8192 *
    // 512 bytes, 4 MiB.
    if (!s || !hwLuCreate(hwSiopBusName(s), 2, 0, &c, "")) {
        fprintf(stderr, "%s: no disk\n", name);
        return nullptr;
    }
    UINT32 word = 1u << 16;
    // The controller is looked up only after the channel init has returned 0, and a null one ends
    // here, so the lookup below can be used unchecked.
    if (sysScsiChanInit(&sysScsiPciDevTbl[3], &word, 896) != 0 || !scsiNCtrlGet(4)) {
        fprintf(stderr, "%s: no channel\n", name);
        return nullptr;
    }
    SiopCtrl* ctrl = scsiNCtrlGet(4);
    scsi896CtrlInit(ctrl);
    taskDelay(2);  // the power-up reset's interrupt
    updateDeviceQueues(ctrl, SN_RUNNING, 0);
    return ctrl;
}
