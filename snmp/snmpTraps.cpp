// The trap service's table of thresholds: start, the stored thresholds, the
// hold-off after start and the operator's reads and stores.
#include "snmp/snmpTraps.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pf/task.h"
#include "pf/tick.h"

extern "C" {

// Indexed by event code; code 0 is refused by the functions that take a code. The mutex guards the
// counts as well as the thresholds.
SnmpTrapCtrl snmpTrapCtrlTable[256];
// Codes missing here start at threshold 0, so they send nothing until a threshold is stored. The
// 10 for code 22 is the event count of the rate test, not a plain divider.
const SnmpTrapNonDefault snmpTrapNonDefaults[62] = {
    {11, 1},  {13, 1},  {16, 1},  {17, 1},  {18, 1},  {19, 1},  {20, 1},  {21, 1},  {22, 10}, {25, 1},  {26, 1},
    {29, 1},  {30, 1},  {33, 1},  {34, 1},  {35, 1},  {36, 1},  {38, 1},  {40, 1},  {42, 1},  {43, 1},  {44, 1},
    {45, 1},  {46, 1},  {48, 1},  {49, 1},  {50, 1},  {51, 1},  {52, 1},  {53, 1},  {55, 1},  {54, 1},  {56, 1},
    {57, 1},  {58, 1},  {59, 1},  {60, 1},  {61, 1},  {62, 1},  {63, 1},  {64, 1},  {65, 1},  {66, 1},  {67, 1},
    {68, 1},  {69, 1},  {70, 1},  {71, 1},  {72, 1},  {73, 1},  {74, 1},  {100, 1}, {102, 1}, {106, 1}, {107, 1},
    {109, 1}, {110, 1}, {111, 1}, {112, 1}, {113, 1}, {114, 1}, {150, 1}};
SnmpTrapRateHist snmpTrapSsaPortDnRateHist[6];
SnmpTrapRateHist snmpTrapFCalLipRateHist[6];
SEM_ID snmpTrapMutex = nullptr;
// This wait, the hold-off and the rate window are all in seconds; they are turned into ticks where
// they are used.
int snmpTrapTimeout = 5;
CnfProducer snmpTrapMod = 0x100E0;
int snmpHoldoff = 60;
int snmpTrapRateTimebase = 600;
int snmpTrapsReady = 0;

}  // extern "C"

namespace {

// A threshold stored by the operator while a hold-off silenced its code:
// the hold-off then leaves the new value in place.
bool changedDuringHoldoff[256];

int lockWait() { return snmpTrapTimeout * sysClkRateGet(); }

}  // namespace

extern "C" {

void snmpTrapsProcessEvent(CsEventMessage* event) {
    if (event) snmpTrapRequest(event->evCode.get(), event);
}

// Builds the table in layers: zeros, then the defaults, then the stored thresholds. The event
// handler is set last, so events meet a complete table. If the mutex cannot be had, the start goes
// on without it.
int snmpTrapsInit(void) {
    csAllEventsNotify(nullptr);
    unlink("/nvfs/config/snmptrap.dat");
    if (!snmpTrapMutex) snmpTrapMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    bool locked = snmpTrapMutex && semTake(snmpTrapMutex, lockWait()) == OK;
    memset(snmpTrapCtrlTable, 0, sizeof snmpTrapCtrlTable);
    for (const SnmpTrapNonDefault& d : snmpTrapNonDefaults) snmpTrapCtrlTable[d.code].threshold = d.threshold;
    if (CNFregister(nullptr, snmpTrapOptSet, nullptr, nullptr, &snmpTrapMod, "snmpTrap_1") == 0) {
        for (int code = 1; code <= 255; code++) {
            UINT8 b[4];
            int len = 4;
            // Thresholds are stored high byte first, so the last byte is the low one whatever the
            // length: 0, 0, 0, 10 gives 10.
            if (CNFget(&snmpTrapMod, code, b, &len) > 0 && len > 0) snmpTrapCtrlTable[code].threshold = b[len - 1];
        }
    }
    // These codes are silenced for the first snmpHoldoff seconds. The threshold is read after the
    // stored values are in, because the task puts back exactly what it is handed. A code already
    // at 0 needs no task.
    static const int holdCodes[] = {29, 40, 42};
    for (int code : holdCodes) {
        int th = snmpTrapCtrlTable[code].threshold;
        if (th > 0 && snmpHoldoff > 0) {
            char name[16];
            snprintf(name, sizeof name, "tSnmpHld%d", code);
            changedDuringHoldoff[code] = false;
            taskSpawn(name, 100, 0, 5000, PF_FUNC(snmpHoldoffTask), snmpHoldoff, code, th);
        }
    }
    if (locked) semGive(snmpTrapMutex);
    csAllEventsNotify(snmpTrapsProcessEvent);
    return 0;
}

int snmpHoldoffTask(int seconds, int code, int threshold) {
    if (seconds <= 0 || code <= 0 || code > 255 || threshold <= 0) return 0;
    snmpTrapCtrlTable[code].threshold = 0;
    taskDelay(seconds * sysClkRateGet());
    bool locked = semTake(snmpTrapMutex, lockWait()) == OK;
    // A threshold stored meanwhile wins: if code 29 started at 1 and the operator stored 5 during
    // the wait, 5 stays.
    if (!changedDuringHoldoff[code]) snmpTrapCtrlTable[code].threshold = (UINT8)threshold;
    changedDuringHoldoff[code] = false;
    if (locked) semGive(snmpTrapMutex);
    return 0;
}

// The option handler through which a stored threshold reaches the table; 1 accepts the value, -1
// refuses it. It takes effect at once, even during a hold-off.
int snmpTrapOptSet(CnfProducer*, int optId, void* buf, int len) {
    if (optId < 1 || optId > 255 || !buf || len < 1) return -1;
    if (!snmpTrapMutex || semTake(snmpTrapMutex, lockWait()) != OK) {
        csLogMsg(snmpTrapMod, "snmpTrapOptSet: mutex timeout");
        return -1;
    }
    snmpTrapCtrlTable[optId].threshold = ((UINT8*)buf)[len - 1];
    // Set outside a hold-off too, which does no harm: only the hold-off task reads it, and
    // snmpTrapsInit clears it before starting one.
    changedDuringHoldoff[optId] = true;
    semGive(snmpTrapMutex);
    return 1;
}

// Only stores the option; the table entry is changed by snmpTrapOptSet, the handler registered for
// this producer.
int snmpTrapThresholdSet(int code, int threshold) {
    if (code < 1 || code > 255) {
        errno = EINVAL;
        return -1;
    }
    UINT8 b[4] = {(UINT8)(threshold >> 24), (UINT8)(threshold >> 16), (UINT8)(threshold >> 8), (UINT8)threshold};
    // A store that fails (or a facility without the producer) is reported.
    return setCNF(&snmpTrapMod, code, b, 4) == 0 ? 0 : -1;
}

namespace {

// Both getters come through here. A bad code sets errno, while a mutex timeout is logged; both
// return -1, which no threshold can equal.
int readField(int code, bool issued, const char* timeoutText) {
    if (code < 1 || code > 255) {
        errno = EINVAL;
        return -1;
    }
    if (!snmpTrapMutex || semTake(snmpTrapMutex, lockWait()) != OK) {
        csLogMsg(snmpTrapMod, "%s", timeoutText);
        return -1;
    }
    int v = issued ? snmpTrapCtrlTable[code].issued : snmpTrapCtrlTable[code].threshold;
    semGive(snmpTrapMutex);
    return v;
}

}  // namespace

int snmpTrapThresholdGet(int code) { return readField(code, false, "snmpTrapThresholdGet: mutex timeout"); }
int snmpTrapIssuedGet(int code) { return readField(code, true, "snmpTrapIssuedGet: mutex timeout"); }

}  // extern "C"
