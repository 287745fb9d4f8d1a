// The board's battery-backed real-time clock on the I2C bus (address 0x68):
// eight BCD clock registers (seconds with the clock-halt bit 0x80, minutes,
// hours, day of week 1..7, day of month, month, two-digit year, control)
// and 56 bytes of RAM, reached through a register pointer that a write sets
// and that advances (wrapping from 0x3F to 0) with every byte. A read
// transaction sees the time as it was at its start.
//
// While the halt bit is clear the clock advances with the host's time while
// the kernel clock runs in real time, and with the ticks stepped while it is
// stepped. Its registers are kept in the board's state folder
// ("rtc" there) and, like a battery-backed clock, it has moved on by the time
// that passed on the host when the board starts again. Without a state
// folder, or on the first start, it starts at the host's present UTC time.
#pragma once

#include "pf/types.h"

#define HW_RTC_I2C_ADDR 0x68
#define HW_RTC_HALT 0x80

PF_BEGIN_DECLS

// Attaches the clock to the bus; stateDir "" or NULL keeps no state. Idempotent.
STATUS hwRtcInit(const char* stateDir);
// Tests and tools: the eight clock registers as the chip holds them now, and
// setting them (the seconds register's halt bit included) as a write would.
void hwRtcRegsGet(UINT8 regs[8]);
void hwRtcRegsSet(const UINT8 regs[8]);

PF_END_DECLS
