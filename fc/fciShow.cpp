// The small operator commands of initiator mode: multipath mode, LIP reset
// of one loop port, the table of initiator ports and the queue lengths of
// their devices.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fc/fcinReg.h"
#include "fc/fciShow.h"
#include "pf/log.h"
#include "routing/maplib.h"

extern "C" {

// Operator commands for initiator mode: they hand the multipath setting to the map library, send a
// loop reset through the mailbox, and print command counts and queue lengths. Ports are numbered
// from 1 for the operator, while fcinCtrlGet takes an index from 0. The two tables only read the
// initiator side's state.
int fcMultipathSet(int mode) {
    mapMultipathSet(mode);
    return 0;
}

int fcMultipathShow(void) { return mapMultipathShow(); }

int fcInitiateLIPReset(int port, int loopId, int delay) {
    FcCtrl* c = fcCtrlOf(port);
    if (c == nullptr || !fcLoopIdOk(loopId)) return -1;
    MailboxCmd b;
    fcMbInit(&b, 0x0F, 0x01, 0x6C);
    // The loop id travels in the high byte, so loop id 5 is sent as 0x0500.
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    fcMbSet(&b, 2, (UINT32)delay);
    fcMbSet(&b, 3, 0);
    return fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : -1;
}

int fciShow(void) {
    printf("\n-------------------------------------\n");
    printf("      Fibre Channel Initiators\n");
    printf("-------------------------------------\n");
    printf(" Ctlr :  Commands  : Commands : Pool\n");
    printf("  Id  :  Allocated :  Active  : Size\n");
    printf("-------------------------------------\n");
    for (int index = 0; index < FC_MAX_CTRLS; index++) {
        FcInCtrl* ctrl = fcinCtrlGet(index);
        UINT32 allocated, freed, pool;
        if (ctrl == nullptr || fcinCtrlCounts(ctrl, &allocated, &freed, &pool) != 0) continue;
        // Blocks still out: 120 allocated and 117 freed show as 3 active.
        int active = (int)(allocated - freed);
        if (allocated < freed) active--;
        printf("  %2d  : %10u : %8d : %4d\n", index + 1, allocated, active, (int)pool);
    }
    return printf("--------------------------------------\n");
}

// A result of 0 can mean bad arguments, no controller or no memory as well as no active devices.
int fcinQueueShow(int port, int unit, int lun) {
    if (port < 1 || port > FC_MAX_CTRLS || unit > 255 || lun > 2047) return 0;
    FcInCtrl* ctrl = fcinCtrlGet(port - 1);
    if (ctrl == nullptr) return 0;
    auto* q = static_cast<FcinQueueCount*>(calloc(FCIN_QUEUE_SHOW_MAX, sizeof(FcinQueueCount)));
    if (q == nullptr) return 0;
    // The whole table is filled first, so the port's mutex is not held while the lines are logged.
    int n = fcinTargetQueues(ctrl, q, FCIN_QUEUE_SHOW_MAX);
    for (int k = 0; k < n; k++)
        logMsg("ISP%d, U%d, L%d: cmds pending = %d, cmds issued = %d\n", port, q[k].loopId, q[k].lun, q[k].pending,
               q[k].issued);
    free(q);
    return n;
}

void fcinCopy16(void* dst, const void* src) { memcpy(dst, src, 16); }

}  // extern "C"
