// The port monitor "tFcMon%d": link error check, loop-down rescan, GBIC
// re-identification, liveness probe, restart (with a firmware dump when one
// was asked for), hand-back of owed command resources and the port LED; and
// the restart entry points.
#include <stdio.h>
#include <sys/stat.h>

#include "board/bnx.h"
#include "board/filesys.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcIsp.h"
#include "pf/task.h"
#include "pf/tick.h"

int fcStateCheck = 1;
// In seconds; zero or less turns the periodic check off.
int fcGbicPeriod = 60;
// Invalid word count from the last check, by zero-based port index. A rescan sets it to 0xFFFF,
// which keeps the next difference from counting as a jump.
UINT32 lastInvWds[2];
UINT32 fcLedBits[4] = {1, 1, 4, 4};  // per port: {chip's, board's} LED bit

namespace {

// Counters private to one monitor task, in cycles of a quarter second. A downCount of -1 means
// that no rescan is due.
struct MonVars {
    int quarter = 0, errCount = 0, gbicCount = 0, idle = 0, downCount = -1;
};

void ledWrite(FcCtrl* c, int how, int port) {  // 0 off, 1 on, 2 toggle
    semTake(c->ledSem, WAIT_FOREVER);
    // The chip's LED bit is active low: clearing it lights the LED. gpioData is the copy that
    // ledLit reads, so changes to the register must go through it.
    if (how == 0) c->gpioData |= 1;
    else if (how == 1) c->gpioData &= (UINT16)~1u;
    else c->gpioData ^= 1;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    semGive(c->ledSem);
    UINT32 bit = fcLedBits[2 * (port - 1) + 1];
    if (how == 0) led_off(bit);
    else if (how == 1) led_on(bit);
    else led_toggle(bit);
}

bool ledLit(FcCtrl* c) { return !(c->gpioData & 1); }

// Loads a blink request. Mode 3 counts a in cycles, the others in seconds: mode 1 with a = 5 runs
// 20 cycles and toggles every second one. A zero count is accepted only for mode 3, where it turns
// the LED off.
void takeRequest(FcCtrl* c, UINT32 r, UINT32 a, int port) {
    if (r == 2 && a == 0) return;
    if (r != 2 && r != 3 && a == 0) return;
    if (r == 2) {
        c->ledState = 1;
        c->ledCount = (INT32)(4 * a);
    } else if (r == 3) {
        if (a == 0) ledWrite(c, 0, port);
        c->ledState = 1;
        c->ledCount = (INT32)a;
    } else {
        c->ledState = 2;
        c->ledCount = (INT32)(4 * a);
    }
    c->ledNext = r;
    // A lit LED is first kept dark for four cycles so that the pattern stands out; a dark one goes
    // straight to waiting for its start.
    if (ledLit(c)) {
        ledWrite(c, 0, port);
        c->ledPattern = 15;
        c->ledDark = 4;
    } else {
        c->ledPattern = 14;
    }
}

void ledCycle(FcCtrl* c, int port, MonVars& v) {
    // Does not block: if the semaphore is busy, the LED step is skipped and the request stays for
    // the next cycle.
    if (semTake(c->ledSem, NO_WAIT) != OK) return;
    UINT32 r = c->idMode, a = c->idCount;
    c->idMode = 0;
    semGive(c->ledSem);
    UINT32 s = c->ledPattern;
    switch (s) {
        case 15:
            if (--c->ledDark <= 0) c->ledPattern = 14;
            return;
        case 14:
            // Patterns start at the last quarter, so their first step falls on quarter 0.
            if (v.quarter == 3) {
                c->ledPattern = c->ledNext;
                c->ledNext = 0;
            }
            return;
        case 1:
        case 2:
        case 3:
            // A higher mode takes over from the running one; an equal or lower request is dropped.
            if (r > s) {
                takeRequest(c, r, a, port);
                return;
            }
            // Here a is the current idCount, so setting it to zero ends a pattern early.
            if (--c->ledCount <= 0 || a == 0) {
                ledWrite(c, 0, port);
                c->ledPattern = 0;
                return;
            }
            if (--c->ledState <= 0) {
                ledWrite(c, 2, port);
                c->ledState = s == 1 ? 2 : 1;
            }
            return;
        default: break;
    }
    if (r > s) {
        // Zero matches neither steady state, so the link display is written anew once the pattern
        // ends.
        c->monWord = 0;
        takeRequest(c, r, a, port);
        return;
    }
    UINT32 want = c->loopDown ? 1 : 2;
    if (want != c->monWord) {
        ledWrite(c, want == 1 ? 0 : 1, port);
        fcIdentifyGBIC(port);
        c->ledState = 0;
        c->monWord = want;
    } else if (c->activity && c->ledState > 0) {
        if (--c->ledState == 0) {
            // Activity toggles the board's LED alone; gpioData still shows the steady state.
            led_toggle(fcLedBits[2 * (port - 1) + 1]);
            c->ledState = 2;
        }
    }
}

// Step 6: probe a silent controller, restart a stopped one. True when the
// controller was restarted (the cycle ends there).
bool probeAndRestart(FcCtrl* c, int port, MonVars& v) {
    if (c->running == 1) {
        MailboxCmd b;
        fcMbInit(&b, 0x01, 0x03, 0x69);
        UINT32 st = fcSendMailboxCommand(c, &b, 0);
        // The port counts as alive if the command succeeds and register 1 is at most 7. Otherwise
        // monFlag asks for a dump before the restart.
        if (st == FC_MBOX_OK && fcMbGet(&b, 1) <= 7) return false;
        if (st != FC_MBOX_OK) csLogMsg(c->producer, "Status = 0x%X for mailbox command = 0x%X", st, 0x69);
        c->monFlag = 1;
    }
    ledWrite(c, 0, port);
    // The dump must precede fcRestartISP, which halts and initializes the controller again.
    if (c->monFlag) {
        c->monFlag = 0;
        fcMonDump(port);
    }
    if (fcRestartISP(port) == 0) {
        // Agrees with the LED turned off above, so ledCycle lights it when it next finds the loop
        // up.
        c->monWord = 1;
        v.quarter = 0;
        v.idle = 0;
        return true;
    }
    csLogMsg(c->producer, "Permanent Fault - Check FC Cables");
    // Parks the monitor until running is changed, as fcRestart and fcRestartWithDump do by setting
    // it to 0. The next cycle then tries the restart again.
    c->running = 2;
    while (c->running == 2) taskDelay(sysClkRateGet() / 4 > 0 ? sysClkRateGet() / 4 : 1);
    return false;
}

}  // namespace

int fcMonDump(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    char dir[64], path[80];
    snprintf(dir, sizeof dir, "%s/dump", ffsRoot);
    mkdir(dir, 0777);  // an existing directory is no error
    snprintf(path, sizeof path, "%s/dump/fc%d.dmp", ffsRoot, ispId);
    int rc = fcDebugDumpToFile(ispId, path);
    CsEventMessage m;  // posted whatever the dump's result
    csEvInit(&m, c->producer, CS_EVCLASS_FCAL, 43);
    csPostEvent(&m);
    return rc;
}

int fcMonTask(int index, FcCtrl* c) {
    if (c == nullptr) return 0;
    int port = index + 1;
    MonVars v;
    for (;;) {
        int q = sysClkRateGet() / 4;
        taskDelay(q > 0 ? q : 1);
        v.quarter = (v.quarter + 1) % 4;
        // 2: link error counters every 5 s.
        if (fcStateCheck && c->loopDown == 0 && ++v.errCount >= 20) {
            v.errCount = 0;
            UINT32 state = 0, cnt[6];
            if (fcGetFirmwareState(c, &state) == 0 && state == 3 && fcGetLnkStatus(port, cnt) == 0) {
                UINT32 w = cnt[4], l = lastInvWds[index];
                // A jump of more than 32766 is treated as an outage: from 100 to 40000 the
                // difference is 39900, so loopDown is set and the zero downCount makes step 3
                // rescan in this same cycle, unless rescans are disabled.
                if ((INT32)(w - l) > 32766) {
                    c->loopDown = 2;
                    v.downCount = 0;
                }
                // A count still at 0xFFFF restarts the port. The stored value may also be the
                // 0xFFFF left by a rescan.
                if (l == 0xFFFF && w == 0xFFFF) fcRestart(port);
                lastInvWds[index] = w;
            }
        }
        // 3: rescan once per outage.
        if (c->loopDown == 0) {
            INT32 secs = (INT32)c->loopDownSecs;  // set from the shell, too
            // Reloaded while the loop is up, so the countdown starts with the outage: 10 seconds
            // give 40 cycles. Limiting before multiplying avoids overflow. A setting of -1
            // disables the rescan below.
            v.downCount = secs > FC_LOOP_DOWN_MAX ? 4 * FC_LOOP_DOWN_MAX : 4 * secs;
        } else if ((INT32)c->loopDownSecs != -1) {
            if (v.downCount == 0) {
                // Stays at -1 until the loop comes up and reloads it, which limits an outage to
                // one rescan.
                v.downCount = -1;
                lastInvWds[index] = 0xFFFF;
                fcRescan(port);
            } else if (v.downCount != -1) {
                v.downCount--;
            }
        }
        // 4: GBIC while the link is down.
        if (c->loopDown && fcGbicPeriod > 0 && ++v.gbicCount / 4 >= fcGbicPeriod) {  // no 32-bit product of the period
            v.gbicCount = 0;
            fcIdentifyGBIC(port);
        }
        // 5: liveness.
        if (c->intSeen) {
            c->intSeen = 0;
            v.idle = 0;
        } else {
            v.idle++;
        }
        // More than three silent cycles, about a second, lead to a probe; a port not running goes
        // directly to the restart.
        if ((c->running != 1 || v.idle > 3) && probeAndRestart(c, port, v)) continue;
        // 7: owed command resources.
        UINT32 key = fastIntLock();
        UINT32 owed = c->shortage;
        c->shortage = 0;
        fastIntUnlock(key);
        if (owed) fcRequestModifyLUN(c, (int)owed);
        // 8, 9: the LED.
        ledCycle(c, port, v);
    }
}

// Only resets the chip and marks the port stopped; the monitor does the restart in its next cycle.
// Fails if the port is already stopped.
int fcRestart(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->running == 0) return -1;
    c->monFlag = 0;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
    c->running = 0;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    return 0;
}

int fcRestartWithDump(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->running == 0) return -1;
    // Set before running is cleared, because the monitor acts on running and then reads this flag.
    // The chip is not reset here, so the dump can still capture its state.
    c->monFlag = 1;
    c->running = 0;
    return 0;
}

int fcRestartISP(int ispId) {
    printf("Restarting FC Channel %d\n", ispId);
    // Stays -1 if each halt fails, since that result is not stored; otherwise the last failing
    // step's code is returned.
    int rc = -1;
    for (int k = 0; k < 5; k++) {
        if (k > 0) printf("Restarting FC Channel %d: Retry %d\n", ispId, k);
        if (fcHaltCtlr(ispId) != 0) {
            printf("fcRestartISP: FC channel %d, halt controller failed\n", ispId);
            continue;
        }
        FcCtrl* c = fcCtrlOf(ispId);
        UINT32 mode = c->portMode;  // the mode the port ran in: what is cleaned up
        // Bit 2 of the mode is the initiator role and bit 1 the target role; mode 3 goes through
        // both. A failure in any step starts over from the halt, up to five attempts.
        if ((mode & 2) && (rc = fcinCleanupChannel(ispId)) != 0) {
            printf("fcRestartISP: FC channel %d, initiator cleanup failed\n", ispId);
            continue;
        }
        if ((mode & 1) && (rc = fctCleanupChannel(ispId)) != 0) {
            printf("fcRestartISP: FC channel %d, target cleanup failed\n", ispId);
            continue;
        }
        if ((rc = fcInitCtlr(ispId, 0)) != 0) {
            printf("fcRestartISP: FC channel %d, init controller failed\n", ispId);
            continue;
        }
        mode = c->portMode;  // the bring-up took the stored mode: what is started
        if ((mode & 2) && (rc = fcinRestartChannel(ispId)) != 0) {
            printf("fcRestartISP: FC channel %d, initiator restart failed\n", ispId);
            continue;
        }
        if ((mode & 1) && (rc = fctRestartChannel(ispId)) != 0) {
            printf("fcRestartISP: FC channel %d, target restart failed\n", ispId);
            continue;
        }
        printf("Restart of FC Channel %d succeeded\n", ispId);
        return 0;
    }
    printf("Restart of FC Channel %d failed\n", ispId);
    return rc;
}
