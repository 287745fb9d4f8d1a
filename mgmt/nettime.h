// Network time: the SNTP (UDP 123) and TIME (UDP 37) clients that set the
// board's calendar clock, and the operator's date commands.
#pragma once

#include <time.h>

#include "pf/types.h"

// Seconds between 1900 and 1970.
#define D1970 2208988800u

PF_BEGIN_DECLS

// Asks host (NULL: the boot line's host) by SNTP, then by TIME; without a
// named host also by broadcast, SNTP then TIME. Sets the clock from the
// first answer. quiet non-zero: no message. 0, or -1 when no source
// answered or the clock refused. Blocks up to about 2 s per source.
int rdate(char* host, int quiet);
// One exchange with host, or by broadcast when host is NULL: 0 and the
// calendar time in *t, or -1. An SNTP answer counts only when it answers
// this request (its originate time stamp is the request's transmit time).
int getSntpTime(time_t* t, char* host, int quiet);
int getRemTime(time_t* t, char* host, int quiet);
// Sets the calendar clock (nanoseconds 0). 0 or -1.
int setTimeOfDay(time_t seconds);
// Prints the local date and time. 0 or -1.
int date(void);
// Sets the clock from local calendar values (month 1..12, full year) and
// prints the date. 0 or -1.
int dateSet(int month, int day, int year, int hour, int minute, int second);
// Shell test of the four exchanges with the boot host and by broadcast.
int dtest(int quiet);

// The calendar time of protocol seconds since 1900 (RFC 4330 eras: a value
// with the top bit clear lies after 7 February 2036). -1 when the time does
// not fit the clock.
int ntpSecondsToTime(UINT32 seconds, time_t* t);

// An SNTP reply of len bytes (RFC 4330 section 5): 0 and its transmit time
// in *t; -2 when it is no server's answer to the request whose transmit
// time stamp is stamp (8 bytes; NULL: any); -1 when it is of another length,
// from an unsynchronised server, or without a time that fits the clock.
int sntpReplyParse(const UINT8* reply, int len, const UINT8* stamp, time_t* t);

PF_END_DECLS
