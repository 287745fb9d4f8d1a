// The I2C master driver, polled and interrupt-driven behind one pair of
// entry points, and the real-time clock driver on it: the device "/rtc"
// with its set, read and dump requests, the moves between the clock and the
// platform's calendar clock, the BCD helpers and the shows.
#pragma once

#include "pf/ios.h"
#include "pf/sem.h"
#include "pf/types.h"

// The controller's byte registers.
#define I2C_REG_BASE 0xEF600500u
#define I2C_MDBUF (I2C_REG_BASE + 0x00)
#define I2C_LMADR (I2C_REG_BASE + 0x04)
#define I2C_HMADR (I2C_REG_BASE + 0x05)
#define I2C_CNTL (I2C_REG_BASE + 0x06)
#define I2C_MDCNTL (I2C_REG_BASE + 0x07)
#define I2C_STS (I2C_REG_BASE + 0x08)
#define I2C_EXTSTS (I2C_REG_BASE + 0x09)
#define I2C_LSADR (I2C_REG_BASE + 0x0A)
#define I2C_HSADR (I2C_REG_BASE + 0x0B)
#define I2C_CLKDIV (I2C_REG_BASE + 0x0C)
#define I2C_INTRMSK (I2C_REG_BASE + 0x0D)
#define I2C_XFRCNT (I2C_REG_BASE + 0x0E)
#define I2C_XTCNTLSS (I2C_REG_BASE + 0x0F)
#define I2C_DIRECTCNTL (I2C_REG_BASE + 0x10)

#define I2C_INT_SOURCE 2
#define I2C_SEM_TIMEOUT 1000   // ticks for either semaphore
#define I2C_XFER_TIMEOUT 100   // ticks for one transfer's interrupt
#define I2C_POLL_TRIES 100     // status polls, 2 ticks apart

// Clock requests of "/rtc".
#define RTC_SET 100
#define RTC_GET 101
#define RTC_DUMP 102
#define RTC_LOCK_TIMEOUT 3000  // ticks a clock request waits for another to end

typedef int (*I2C_XFER_RTN)(int addr, int reg, UINT8* buf, int n);

// The installed pair.
typedef struct {
    I2C_XFER_RTN read;
    I2C_XFER_RTN write;
} I2C_ROUTINES;

// The clock's fields: year 0..99, month 1..12, day of month, day of week
// 1..7 (1 = Sunday), hour, minute, second.
typedef struct {
    UINT8 year, month, day, dayOfWeek, hour, minute, second;
} RTC_DATE_TIME;

// The device "/rtc".
typedef struct {
    DEV_HDR hdr;
    int created;
    int arg;
} RTC_DEV;

PF_BEGIN_DECLS

extern I2C_ROUTINES i2cRoutines;
extern SEM_ID i2cPollSem;
extern SEM_ID i2cIntrSem;
extern UINT8 i2cIntrStatus;
extern int i2cState;
extern RTC_DATE_TIME rtcDateTime;
extern int rtcChipID;
extern RTC_DEV rtcDv;
extern int rtcDrvNum;
extern const char* dayTable[7];
extern const char* monthTable[12];

// Resets and sets up the controller, creates the semaphores and installs the
// polled pair; 0 or -1. Task level (waits 33 ticks).
int i2cPollInit(void);
// i2cPollInit, then the interrupt-driven pair and the interrupt routine.
int i2cIntrInit(void);
// One transaction through the installed pair: register pointer reg, then n
// bytes. 0, or -1 (nothing installed, a bad argument, a failed transfer).
// Task level; blocks on the bus lock.
int i2cRead(int addr, int reg, UINT8* buf, int n);
int i2cWrite(int addr, int reg, UINT8* buf, int n);
int i2cIntrRead(int addr, int reg, UINT8* buf, int n);
int i2cIntrWrite(int addr, int reg, UINT8* buf, int n);
int i2cPollRead(int addr, int reg, UINT8* buf, int n);
int i2cPollWrite(int addr, int reg, UINT8* buf, int n);
// Polled wait for the end of a transfer: 0, or -1 after an error or tries
// polls 2 ticks apart.
int i2cPollStsPt(int tries);
void i2cMstrIntr(void);  // interrupt level
int i2cDump(void);       // the registers on the polled console
int i2cSurvey(void);     // probes every address

// The clock driver and device: 0 or -1.
int rtcDrv(void);
int rtcDevCreate(int arg);
// Requests RTC_SET (from rtcDateTime), RTC_GET (into it; printed when arg is
// non-zero) and RTC_DUMP; any other answers the platform's unknown-request
// code. Task level.
int rtcIoctl(RTC_DEV* dev, int request, int arg);
int rtcSpIoctl(int request, int print);
int rtcGet(void);
int rtcShow(void);
int rtcDateSet(int year, int month, int day, int dayOfWeek, int hour, int minute, int second);
int rtcSetCurrent(void);
int dateSetFromRTC(void);
// Fills six integers: full year, month, day, hour, minute, second.
int rtcHook(int* rec);
UINT8 toBCD(int n);
int fromBCD(UINT8 b);

PF_END_DECLS
