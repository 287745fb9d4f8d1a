// The processor watchdog.
#include "board/watchdog.h"

#include "core/csSrvc.h"
#include "pf/hwio.h"
#include "platform/bsp/sysClk.h"

extern "C" {

extern int runningMfgTest;

UINT32 watchdogPeriod = 0;
int watchdogConnected = 0;

int watchdogInit(UINT32 period) {
    if (!watchdogConnected && sysWdtConnect(PF_FUNC(watchdogBite), 0) == OK) watchdogConnected = 1;
    watchdogPeriod = period;
    return watchdogConnected ? 0 : 1;
}

void watchdogEnable(void) {
    if (runningMfgTest || !watchdogConnected) return;
    sysWdtEnable();
    vxTcrSet(vxTcrGet() | WDT_RESET_SYSTEM | watchdogPeriod);
}

void watchdogFeed(void) { vxTsrSet(WDT_STATUS_CLEAR); }

void watchdogBite(void) {
    watchdogFeed();
    csLogMsg(0, "Watchdog Warning");
}

}  // extern "C"
