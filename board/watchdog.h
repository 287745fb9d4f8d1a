// The processor watchdog: connected by the system monitor's start, armed
// only by the start-up script, fed by the monitor task every 50 ms. A missed
// feed raises the watchdog interrupt, which feeds and warns; a second missed
// period resets the board.
#pragma once

#include "pf/types.h"

#define WDT_RESET_SYSTEM 0x30000000u  // timer control: reset the system on the second time-out
#define WDT_STATUS_CLEAR 0xC0000000u  // timer status: enable-next and interrupt status

PF_BEGIN_DECLS

extern UINT32 watchdogPeriod;  // the word given to watchdogInit
extern int watchdogConnected;

// Connects watchdogBite to the watchdog interrupt once and keeps the period
// word; 0 when connected, 1 otherwise. Task level.
int watchdogInit(UINT32 period);
// Outside manufacturing test, once connected: arms the watchdog and its
// interrupt with reset on the second time-out; nothing otherwise.
void watchdogEnable(void);
// Restarts the watchdog's period. Any context.
void watchdogFeed(void);
// The watchdog interrupt: feeds and logs "Watchdog Warning".
void watchdogBite(void);

PF_END_DECLS
