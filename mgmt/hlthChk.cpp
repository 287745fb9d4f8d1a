// The health check: options of "hltChk_0", the manager task that times the
// periodic checks, the check task and its four steps.
#include "mgmt/hlthChk.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board/eccErrHndlr.h"
#include "board/envmon.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "mgmt/tcode.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"

extern "C" {

CnfProducer hlthChkPCode = HLTHCHK_PCODE;
// Minutes between periodic checks, with 0 switching them off. The manager turns it into ticks, so
// 60 gives a countdown of 3600 seconds' worth.
int hlthChkInterval = 60;
// How many of the four steps a periodic check runs, counted from step 1; 0 runs none.
int hlthChkLevel = 2;
// Seconds of system uptime before a queue timeout may start a check.
int hlthChkHoldOff = 60;
// Entry 0 holds the overall score and entries 1 to 4 the step scores, in percent. Steps above the
// level in force keep their earlier value.
int hlthChkConfidenceLevels[5];
int hlthChkFcXferErrors[2];
// The link counters last reported for each port, the baseline that stepInterfaces compares
// against.
UINT32 fcSavedLSD[2][6];

}  // extern "C"

namespace {

constexpr int kMgrPriority = 90, kMgrStack = 5000;
constexpr int kMonPriority = 100, kMonStack = 20000;
constexpr int kQueueLen = 16;
constexpr int kMsgInterval = 1, kMsgLevel = 2;
constexpr int kMaxLun = 2047;
constexpr int kTries = 3;
constexpr int kFcPorts = 2;
constexpr int kFcFailedState = 5;
constexpr int kSenseLen = 252;

struct MgrMsg {
    UINT32 type;
    UINT32 value;
};

bool started;
SEM_ID hlthChkMutex;
MSG_Q_ID hlthChkQ;
int hlthChkHandle;

// One check's arguments and its end, handed to "tHlChkMon".
struct Check {
    int level;
    int* results;
    int verbose;
    SEM_ID done;
};

void postEvent(int code, UINT32 w0, UINT32 w1) {
    CsEventMessage m;
    csEvInit(&m, hlthChkPCode, HLTHCHK_EVCLASS, code);
    csEvWordSet(&m, 0, w0);
    csEvWordSet(&m, 1, w1);
    csPostEvent(&m);
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
UINT16 clamp16(UINT32 v) { return v > 0xFFFF ? 0xFFFF : (UINT16)v; }

// Nothing from the two calls enters the score, so the step adds 100 to the average.
int stepSystem() {
    envHealthCheck();
    eccHealthCheck();
    return 100;
}

int stepInterfaces(int verbose) {
    int present = 0, working = 0;
    for (int port = 1; port <= kFcPorts; port++) {
        int state = fcGetFwState(port);
        // These two states leave the port out of the score altogether, whereas -3 below counts it
        // as present and failed.
        if (state == -1 || state == -2) continue;
        present++;
        bool failed = state == -3 || state == kFcFailedState;
        if (failed) {
            postEvent(HLTHCHK_EV_FC_FAILED, (UINT32)port, (UINT32)state);
            if (verbose) hlthChkPrintf("FCAL %d failed, status %d", port, state);
        } else {
            working++;
            UINT32 now[6] = {};
            if (fcGetLnkStatus(port, now) == 0) {
                UINT32* saved = fcSavedLSD[port - 1];
                bool grew = false;
                // Growth in one counter is enough to report. A counter that merely fell raises no
                // event and leaves the baseline alone.
                for (int k = 0; k < 6; k++) grew |= now[k] > saved[k];
                if (grew) {
                    CsEventMessage m;
                    csEvInit(&m, hlthChkPCode, HLTHCHK_EVCLASS, HLTHCHK_EV_LINK_CHANGED);
                    csEvWordSet(&m, 0, (UINT32)port);
                    for (int k = 0; k < 6; k++) {
                        // A counter that fell while another grew is reported with its saved value
                        // on both sides, so it reads as unchanged.
                        UINT32 cur = now[k] > saved[k] ? now[k] : saved[k];
                        csEvHalfSet(&m, 20 + 2 * k, clamp16(cur));
                        csEvHalfSet(&m, 32 + 2 * k, clamp16(saved[k]));
                    }
                    csPostEvent(&m);
                    if (verbose) hlthChkPrintf("FCAL %d, link status changed", port);
                    memcpy(saved, now, sizeof now);
                }
            }
        }
        // A failed port keeps its transfer error count until a later check finds it working.
        if (!failed) {
            // Read and clear together: the event task adds to the count.
            int key = intLock();
            int errors = hlthChkFcXferErrors[port - 1];
            hlthChkFcXferErrors[port - 1] = 0;
            intUnlock(key);
            if (errors) postEvent(HLTHCHK_EV_XFER_ERRORS, (UINT32)port, (UINT32)errors);
        }
    }
    // Present but failed ports pull the score down to 67 at the lowest: with one of two working it
    // is 67 + 33 * 1 / 2 = 83. With no port present there is nothing to fault, hence 100.
    return present ? 67 + 33 * working / present : 100;
}

// Runs test on every mapped LUN, where 0 means passed. The text is a printf format taking the LUN
// as its one int; level goes into the event alone.
int stepDevices(int level, int (*test)(int), const char* text, int verbose) {
    int checked = 0, passed = 0;
    for (int lun = 1; lun <= kMaxLun; lun++) {
        if (!mapGetDeviceFromSsaLun(lun)) continue;
        checked++;
        if (test(lun) == 0) {
            passed++;
            continue;
        }
        postEvent(HLTHCHK_EV_DEVICE_FAILED, (UINT32)lun, (UINT32)level);
        if (verbose) hlthChkPrintf(text, lun);
    }
    // Division rounds down, so 2 of 3 gives 66, and 100 comes out only when every checked device
    // passed.
    return checked ? 100 * passed / checked : 100;
}

int monTask(int arg) {
    Check* c = reinterpret_cast<Check*>(static_cast<intptr_t>(arg));
    int sum = 0, steps = 0;
    for (int step = 1; step <= c->level; step++) {
        static const char* const titles[] = {"Step 1 -- Checking System", "Step 2 -- Checking Interfaces",
                                             "Step 3 -- Checking Devices", "Step 4 -- Checking Device States"};
        if (c->verbose) hlthChkPrintf("%s", titles[step - 1]);
        int conf = 0;
        switch (step) {
        case 1: conf = stepSystem(); break;
        case 2: conf = stepInterfaces(c->verbose); break;
        case 3: conf = stepDevices(3, hlthChkInq, "Device %d failed INQ", c->verbose); break;
        default: conf = stepDevices(4, hlthChkTur, "Device %d failed TUR", c->verbose); break;
        }
        c->results[step] = conf;
        sum += conf;
        steps++;
    }
    // The mean of the steps run: 100 and 83 at level 2 give 91. Rounding down keeps 100 for checks
    // in which every step scored 100.
    int overall = steps ? sum / steps : 100;
    c->results[0] = overall > 100 ? 100 : overall;
    // The waiting caller may return as soon as this is given, and c is on its stack, so c must not
    // be touched afterwards.
    semGive(c->done);
    return 0;
}

// One internal command with a CDB of six bytes and no data on the LUN's
// internal nexus, through the device test commands' path (its own SNO with
// its semaphore, the CDB in I/O memory, both kept by a command that has not
// answered until it does); CHECK CONDITION is followed by REQUEST SENSE.
// Tries while the status is positive, at most three times; with stopOnCheck
// the sense decides. A device that does not answer within tcodeTimeout
// seconds fails.
int deviceCmd(int lun, UINT8 opcode, bool stopOnCheck) {
    ITL* itl = t_itlGet(lun);
    if (!itl) return -1;
    int st = -1;
    for (int t = 0; t < kTries; t++) {
        const UINT8 cdb[6] = {opcode, 0, 0, 0, 0, 0};
        st = tcodeCmd(itl, cdb, sizeof cdb, nullptr, 0, 0, tcodeTimeout);
        if (st == 2) {
            int sense = hlthChkReqSense(itl);
            // Sense 0 means the device is becoming ready and passes; other sense fails at once
            // with status 2. Without stopOnCheck the sense result is dropped and the command is
            // tried again, so three CHECK CONDITIONs in a row return 2.
            if (stopOnCheck) return sense == 0 ? 0 : st;
        }
        if (st <= 0) break;
    }
    return st;
}

}  // namespace

extern "C" {

void hlthChkPrintf(const char* format, ...) {
    char text[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("Health Check: %s\n", text);
}

// Returns 0 if the device reports that it is becoming ready, -1 without a nexus, -2 without
// memory, and -3 for other sense or a failed request.
int hlthChkReqSense(ITL* itl) {
    if (!itl) return -1;
    UINT8* buf = static_cast<UINT8*>(amemalloc(kSenseLen, AMEM_IO));
    if (!buf) {
        perror("amemalloc");
        return -2;
    }
    // Zeroed so that bytes a short answer does not fill read as 0 and cannot match the test below.
    memset(buf, 0, kSenseLen);
    int st = testReqSense(itl, buf, kSenseLen);
    int asc = buf[12], ascq = buf[13];
    // Sense key 2 is NOT READY. ASC 04h with ASCQ 01h or 04h to 08h means work in progress, such
    // as becoming ready or formatting; 02h and 03h need a start command or an operator, so they
    // count as failures.
    bool becoming = st == 0 && (buf[2] & 0x0F) == 2 && asc == 0x04 && (ascq == 0x01 || (ascq >= 0x04 && ascq <= 0x08));
    amemfree(buf);
    return becoming ? 0 : -3;
}

int hlthChkInq(int lun) { return deviceCmd(lun, 0x12, false); }

int hlthChkTur(int lun) {
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    // Only type 0, direct access, gets TEST UNIT READY; other device types count as passed.
    if (tdev && tdev->DeviceType != 0) return 0;
    return deviceCmd(lun, 0x00, true);
}

int hlthChkOptSet(CnfProducer*, int option, void* buf, int len) {
    // Values are four bytes, high byte first: 00 00 00 3C is 60. A missing or shorter buffer reads
    // as 0, which switches the option's checks off.
    int v = buf && len >= 4 ? (int)bfGetBe32(buf) : 0;
    switch (option) {
    case 0: hlthChkInterval = v; return 1;
    case 1: hlthChkLevel = v; return 1;
    default:
        logMsg("hlthChkOptSet: Bogus option ID 0x%x\n", option);
        return -1;
    }
}

void hlthChkEventCallback(CsEventMessage* msg, void*) {
    if (!msg || msg->evCode.get() != 41) return;
    UINT32 producer = msg->producer.get();
    // The module sits in bits 4 to 15 and the instance in the upper half: 0x00020050 is module 5,
    // instance 2, counted in entry 1.
    UINT32 module = producer >> 4 & 0xFFF, instance = producer >> 16;
    if (module != 5 || instance < 1 || instance > kFcPorts) return;
    int key = intLock();
    hlthChkFcXferErrors[instance - 1]++;
    intUnlock(key);
}

// Runs one check in its own task and waits for it. The results array needs an entry for the
// overall score plus one per step, five at level 4. A return of 0 says the task was started and
// has ended; whether the check passed is read from results[0].
int hlthChkDoNow(int level, int* results, int verbose) {
    if (level < 1 || !results) {
        errno = EINVAL;
        return -1;
    }
    // One check at a time: a caller waits up to 60 seconds for the running one, and gets -1 before
    // hlthChkInit has made the mutex.
    if (!hlthChkMutex || semTake(hlthChkMutex, 60 * sysClkRateGet()) != OK) return -1;
    Check c = {level > 4 ? 4 : level, results, verbose, semBCreate(SEM_Q_FIFO, SEM_EMPTY)};
    int rc = -1;
    int tid = c.done ? taskSpawn("tHlChkMon", kMonPriority, 0, kMonStack, PF_FUNC(monTask),
                                 (int)(intptr_t)&c)
                     : ERROR;
    if (tid != ERROR) {
        // Once a second: done, or the task gone without finishing.
        while (semTake(c.done, sysClkRateGet()) != OK) {
            if (taskIdVerify(tid) != OK && semTake(c.done, NO_WAIT) != OK) break;
        }
        rc = 0;
    }
    if (c.done) semDelete(c.done);
    semGive(hlthChkMutex);
    return rc;
}

int hlthChkNow(void) {
    // A local array, so a check by hand leaves the levels read through hlthChkConfidenceGet as
    // they were.
    int results[5] = {};
    hlthChkPrintf("Starting level 4 check");
    if (hlthChkDoNow(4, results, 1) != 0) {
        hlthChkPrintf("Internal error\n");
        return -1;
    }
    // Anything below 100 fails: one of two ports down gives (100 + 83 + 100 + 100) / 4 = 95.
    hlthChkPrintf(results[0] == 100 ? "Passed\n" : "Failed\n");
    return 0;
}

namespace {

int sendMgr(UINT32 type, int value) {
    if (!hlthChkQ) {
        errno = EINVAL;  // not started (diagnostic mode)
        return -1;
    }
    MgrMsg m = {type, (UINT32)value};
    // Blocks while the queue is full, and returns once the message is queued. The getters may show
    // the old value until the manager has handled it.
    return msgQSend(hlthChkQ, reinterpret_cast<const char*>(&m), sizeof m, WAIT_FOREVER, MSG_PRI_NORMAL);
}

int storeOpt(int option, int value) {
    UINT8 b[4];
    bfPutBe32(b, (UINT32)value);
    return setCNF(&hlthChkPCode, option, b, 4);
}

int mgrTask(int, int, int, int, int, int, int, int, int, int) {
    int rate = sysClkRateGet();
    int countdown = hlthChkInterval * 60 * rate;
    int timeouts = 0;
    for (;;) {
        MgrMsg m;
        // The ten-second timeout is also the clock of the periodic check, as each one takes ten
        // seconds off the countdown.
        int n = msgQReceive(hlthChkQ, reinterpret_cast<char*>(&m), sizeof m, 10 * rate);
        bool check = false;
        if (n == (int)sizeof m) {
            if (m.type == kMsgInterval) {
                storeOpt(0, (int)m.value);
                hlthChkInterval = (int)m.value;
                // A new nonzero interval triggers a check at once, which also restarts the
                // countdown from it. A new level waits for the next check.
                check = m.value != 0;
            } else if (m.type == kMsgLevel) {
                storeOpt(1, (int)m.value);
                hlthChkLevel = (int)m.value;
            } else {
                logMsg("hlthChkMgrTask: Unknown type = 0x%x, value = 0x%x\n", (int)m.type, (int)m.value);
            }
        } else if (n < 0 && errno == S_objLib_OBJ_TIMEOUT) {
            if ((long)tickGet() < (long)hlthChkHoldOff * rate) continue;
            if (hlthChkInterval) {
                // The first timeout after the hold-off checks without waiting for the countdown.
                // From then on an interval of 1 minute takes six timeouts.
                if (timeouts++ == 0) {
                    check = true;
                } else {
                    countdown -= 10 * rate;
                    check = countdown <= 0;
                }
            }
        } else if (n < 0) {
            // Keeps a lasting receive error from turning the loop into a busy one.
            taskDelay(rate);  // other receive errors are ignored
        }
        // At level 0 the countdown is not restarted and runs below zero, so an overdue check
        // starts at the first timeout after the level is raised.
        if (check && hlthChkLevel > 0) {
            hlthChkDoNow(hlthChkLevel, hlthChkConfidenceLevels, 0);
            countdown = hlthChkInterval * 60 * rate;
            // A check run once the hold-off is over is its first: the next
            // waits for the countdown.
            if ((long)tickGet() >= (long)hlthChkHoldOff * rate) timeouts = 1;
        }
    }
    return 0;
}

}  // namespace

int hlthChkIntervalSet(int minutes) {
    if (minutes < 0 || minutes > 65535) {
        errno = EINVAL;
        return -1;
    }
    return sendMgr(kMsgInterval, minutes);
}

int hlthChkLevelSet(int level) {
    if (level < 0 || level > 4) {
        errno = EINVAL;
        return -1;
    }
    return sendMgr(kMsgLevel, level);
}

int hlthChkIntervalGet(void) { return hlthChkInterval; }
int hlthChkLevelGet(void) { return hlthChkLevel; }

int hlthChkConfidenceGet(int index) {
    if (index < 0 || index > 4) {
        errno = EINVAL;
        return -1;
    }
    return hlthChkConfidenceLevels[index];
}

int hlthChkInit(void) {
    if (started) return 0;
    started = true;
    hlthChkInterval = 60;
    hlthChkLevel = 2;
    hlthChkPCode = HLTHCHK_PCODE;
    // EEXIST means the options are registered already, so their stored values can still be read.
    if (CNFregister(nullptr, hlthChkOptSet, nullptr, nullptr, &hlthChkPCode, "hltChk_0") == 0 || errno == EEXIST) {
        UINT8 b[4];
        int len = 4;
        // The default stays unless exactly four bytes come back. Both options are read before the
        // manager starts, because it computes its first countdown from the interval.
        if (CNFget(&hlthChkPCode, 0, b, &len) == 4) hlthChkInterval = (int)bfGetBe32(b);
        len = 4;
        if (CNFget(&hlthChkPCode, 1, b, &len) == 4) hlthChkLevel = (int)bfGetBe32(b);
    }
    hlthChkMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    MSG_Q_ID q = msgQCreate(kQueueLen, sizeof(MgrMsg), MSG_Q_FIFO);
    if (!q) {
        logMsg("hlthChkInit: Message queue creation failed\n");
        return -1;
    }
    // Set before the spawn, since the manager receives from it straight away. It is cleared again
    // if the spawn fails, so that sendMgr reports EINVAL instead of using a deleted queue.
    hlthChkQ = q;
    if (taskSpawn("tHlChkMgr", kMgrPriority, 0, kMgrStack, PF_FUNC(mgrTask)) == ERROR) {
        hlthChkQ = nullptr;
        msgQDelete(q);
        return -1;
    }
    csRegEventNotify(CS_EVCLASS_FCAL, 41, hlthChkEventCallback, nullptr, CS_NOTIFY_ASAP, &hlthChkHandle);
    return 0;
}

}  // extern "C"
