// Registration at downstream routers: the full and short MAINTENANCE OUT
// forms, the work list of LUNs to refresh, the refresh task "tFcPvlReg" and
// its show.
#include "fc/fcinReg.h"

#include <stdio.h>
#include <string.h>

#include "board/usrConfig_st.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "fc/fcEntry.h"
#include "pf/bootlib.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"

int fcinPvlRegInterval = 15;
SEM_ID fcinPvlRegSem = nullptr;
int fcinPvlRegTaskId = -1;
PvlRegEntry* fcinPvlRegWorkList = nullptr;
PvlRegEntry* fcinPvlRegWorkLast = nullptr;

namespace {

UINT32 producerOf(int portIndex) {
    FcCtrl* c = fcCtrlOf(portIndex + 1);
    return c ? c->producer : 0;
}

// text blank-padded into width bytes (at most max characters of it).
void blankPad(UINT8* d, const char* text, int width, int max) {
    memset(d, ' ', (size_t)width);
    int n = (int)strnlen(text, (size_t)max);
    memcpy(d, text, (size_t)n);
}

// Sends one registration of len bytes; see fcinIssueFullPvlReg.
int issue(const char* name, int portIndex, int loopId, int lun, const UINT8* data, int len, int* status) {
    FcInCtrl* ctrl = fcinCtrlGet(portIndex);
    if (ctrl == nullptr) return -1;
    UINT32 key = fastIntLock();
    FcinTarget* target = fcinFindTargetByUnitLun(ctrl, loopId, lun);
    fastIntUnlock(key);
    if (target == nullptr) return -1;
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    if (cmd == nullptr) return -1;
    fcReq* r = fcinCmdBind(cmd, target);
    UINT8* buf = static_cast<UINT8*>(ioCalloc(1, len));
    int rc = -1;
    if (!fcInIoSpace(r)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)(intptr_t)name, (int)(uintptr_t)r);
    } else if (!fcInIoSpace(r->iocb)) {
        logMsg("%s: pReq(%08x)->iocb(%08x) not in iospace\n", (int)(intptr_t)name, (int)(uintptr_t)r,
               (int)(uintptr_t)r->iocb);
    } else if (buf != nullptr) {
        memcpy(buf, data, (size_t)len);
        UINT8* e = r->iocb;
        memset(e, 0, sizeof r->iocb);
        e[FC_E_TYPE] = FC_ET_CMD;
        e[FC_E_COUNT] = 1;
        e[FC_CMD_LOOP_ID] = (UINT8)loopId;
        fcPutLe16(e + FC_CMD_LUN, (UINT16)lun);
        fcPutLe16(e + FC_CMD_FLAGS, 0x0048);  // data out, simple task
        fcPutLe16(e + FC_CMD_TIMEOUT, 60);
        fcPutLe16(e + FC_CMD_SEG_COUNT, 1);
        UINT8* cdb = e + FC_CMD_CDB;
        cdb[0] = 0xA4;
        cdb[1] = 0x18;
        cdb[2] = 0x01;
        bfPutBe32(cdb + 6, (UINT32)len);
        fcPutLe32(e + FC_CMD_TOTAL, (UINT32)len);
        fcPutLe32(e + FC_CMD_SEG0_ADDR, fcBusAddr(buf));
        fcPutLe32(e + FC_CMD_SEG0_LEN, (UINT32)len);
        // A CHECK CONDITION (a unit attention, say) is answered by sending
        // again, six sends in all.
        for (int sends = 0; sends < 6; sends++) {
            rc = fcinSendCommand(cmd);
            if (rc != 0) break;
            *status = (int)(fcinCmdScsiStatus(cmd) & 0xFF);
            if (*status != 2) break;
        }
        if (rc == 0 && *status != 0) rc = -1;
    }
    fcinCmdFree(cmd);
    if (buf != nullptr) ioFree(buf);
    return rc;
}

void unlink(PvlRegEntry* e) {
    if (e->prev) e->prev->next = e->next;
    else fcinPvlRegWorkList = e->next;
    if (e->next) e->next->prev = e->prev;
    else fcinPvlRegWorkLast = e->prev;
}

}  // namespace

extern "C" {

void fcinPvlRegFullData(UINT8* d, int portIndex, int interval) {
    memset(d, 0, PVL_REG_FULL_LEN);
    bfPutBe16(d, PVL_REG_FULL_LEN - 2);
    d[2] = (UINT8)interval;
    blankPad(d + 12, "Gateway", 32, 32);
    BOOT_PARAMS bp;
    bool parsed = sysBootLine != nullptr && *bootStringToStruct(sysBootLine, &bp) == 0;
    if (!parsed) memset(&bp, 0, sizeof bp);
    blankPad(d + 44, bp.targetName, 32, 16);
    blankPad(d + 76, portIndex == 0 ? "FC1" : "FC2", 16, 16);
    char* colon = strchr(bp.ead, ':');
    if (colon) *colon = 0;
    blankPad(d + 92, bp.ead, 16, 16);
}

int fcinIssueFullPvlReg(int portIndex, int loopId, int lun, int interval, int* status) {
    UINT8 d[PVL_REG_FULL_LEN];
    fcinPvlRegFullData(d, portIndex, interval);
    return issue("fcinIssueFullPvlReg", portIndex, loopId, lun, d, sizeof d, status);
}

int fcinIssueShortPvlReg(int portIndex, int loopId, int lun, int interval, int* status) {
    UINT8 d[PVL_REG_SHORT_LEN] = {0x00, 0x01, (UINT8)interval};
    return issue("fcinIssueShortPvlReg", portIndex, loopId, lun, d, sizeof d, status);
}

// The first refresh's count of 15-second ticks: a tick early after the
// full form; none for an entry without an interval.
static UINT32 countdownOf(int interval) { return interval > 0 ? (UINT32)interval * 4 - 1 : 0; }

int fcinStartPvlReg(int portIndex, int loopId, int lun, int interval) {
    int status = 0;
    // Any outcome but GOOD (a send the port refused included) leaves the
    // downstream router without this host: a failure, and logged, since
    // discovery goes on regardless.
    int rc = fcinIssueFullPvlReg(portIndex, loopId, lun, interval, &status);
    if (rc != 0 || status != 0) {
        csLogMsg(producerOf(portIndex), "PvlReg failed tgt=%d, lun=%d, rc=%d, status=%xh", loopId, lun, rc, status);
        return -1;
    }
    if (fcinPvlRegSem == nullptr || semTake(fcinPvlRegSem, sysClkRateGet()) != OK) {
        // Registered, but no refresh would follow: say so.
        csLogMsg(producerOf(portIndex), "PvlReg list busy for tgt=%d, lun=%d", loopId, lun);
        return -1;
    }
    UINT32 producer = producerOf(portIndex);
    if (fcinPvlRegTaskId == -1) {
        int tid = taskSpawn("tFcPvlReg", 100, 0, 5000, (FUNCPTR)fcinPvlRegTask);
        if (tid == ERROR) {
            semGive(fcinPvlRegSem);
            return -1;
        }
        fcinPvlRegTaskId = tid;
        fcinPvlRegWorkList = fcinPvlRegWorkLast = nullptr;
        csLogMsg(producer, "PvlReg task has been started");
    }
    for (PvlRegEntry* e = fcinPvlRegWorkList; e; e = e->next)
        if (e->portIndex == (UINT32)portIndex && e->target == (UINT32)loopId && e->lun == (UINT32)lun) {
            // The countdown runs on, but an interval first given to an
            // entry that had none (no count running) starts one.
            if (e->interval == 0) e->countdown = countdownOf(interval);
            e->interval = (UINT32)interval;
            semGive(fcinPvlRegSem);
            return 0;
        }
    auto* e = static_cast<PvlRegEntry*>(ioCalloc(1, sizeof(PvlRegEntry)));
    if (e == nullptr) {
        semGive(fcinPvlRegSem);
        return -1;
    }
    e->portIndex = (UINT32)portIndex;
    e->target = (UINT32)loopId;
    e->lun = (UINT32)lun;
    e->interval = (UINT32)interval;
    e->countdown = countdownOf(interval);
    e->prev = fcinPvlRegWorkLast;
    if (fcinPvlRegWorkLast) fcinPvlRegWorkLast->next = e;
    else fcinPvlRegWorkList = e;
    fcinPvlRegWorkLast = e;
    csLogMsg(producer, "PvlReg added for tgt=%d, lun=%d, interval=%d", loopId, lun, interval);
    semGive(fcinPvlRegSem);
    return 0;
}

int fcinPvlRegTask(void) {
    for (;;) {
        taskDelay(15 * sysClkRateGet());
        semTake(fcinPvlRegSem, WAIT_FOREVER);
        for (PvlRegEntry* e = fcinPvlRegWorkList, *next; e; e = next) {
            next = e->next;
            if (e->interval == 0 || --e->countdown != 0) continue;
            // The first refresh came a tick early, after the full form;
            // from here on one every interval minutes.
            e->countdown = e->interval * 4;
            int status = 0;
            int rc = fcinIssueShortPvlReg((int)e->portIndex, (int)e->target, (int)e->lun, (int)e->interval, &status);
            if (rc == -1 || status != 0) {
                csLogMsg(producerOf((int)e->portIndex), "PvlReg deleted for tgt=%d, lun=%d, rc=%d, status=%xh",
                         (int)e->target, (int)e->lun, rc, status);
                unlink(e);
                ioFree(e);
            }
        }
        semGive(fcinPvlRegSem);
    }
    return 0;
}

int fcinPvlRegShow(void) {
    if (fcinPvlRegSem == nullptr || semTake(fcinPvlRegSem, 5 * sysClkRateGet()) != OK) {
        printf("Cannot acquire PVL registration semaphore!\n");
        return -1;
    }
    for (PvlRegEntry* e = fcinPvlRegWorkList; e; e = e->next)
        printf("FC%d: target=%d, lun=%d, interval=%d, timer=%d\n", (int)e->portIndex + 1, (int)e->target,
               (int)e->lun, (int)e->interval, (int)e->countdown);
    semGive(fcinPvlRegSem);
    return 0;
}

}  // extern "C"
