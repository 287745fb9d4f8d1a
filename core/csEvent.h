// Event classes, codes, texts and report levels: the text of every event for
// the shell, web pages, SNMP agent and log displays, the time-stamp text, and
// the report level of each code (options 1 to 150 of the producer "csSrvc").
#pragma once

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/sem.h"
#include "pf/types.h"

#define CS_EVCODE_MAX 150
#define CS_EVCODE_LOG_NEAR_FULL 150
#define CS_EVCODE_REPEATED 32766

PF_BEGIN_DECLS

// The event's text, with "\n" when addNewline is set, copied into buf cut to
// size - 1 characters. Returns the text's length when it fitted, else minus
// the full length.
int csEventMessageToString(const CsEventMessage* msg, char* buf, int size, int addNewline);
// The time stamp's text as the clock source now in use reads it; same
// copying and result.
int csEventTimestampToString(const UINT32* timeStamp, char* buf, int size, int addNewline);

// Report levels belong to codes: csClassCodeToLogReportLevel answers only for
// class CS_ANY and codes 1 to 150 (-1 otherwise).
int csEvMsgToLogReportLevel(const CsEventMessage* msg);
int csClassCodeToLogReportLevel(int evClass, int code);
// Stores a level as option code of "csSrvc". 0, or -1 for a code outside 1 to
// 150, a lock time-out, or a level that could not be stored.
int csLogReportLevelSet(int code, int level);
int csLogReportLevelGet(int code);
// Writes the default levels; then removes the stored level of code (1 to
// 150), of every code (-1) or of none (0).
int csLogReportLevelDefaultSet(int code);
// The set function of "csSrvc".
int csSrvcOptSet(CnfProducer* producer, int optId, void* buf, int len);

int csLogReportLevelShow(void);
int csLogMsgList(void);
// The sense display of a sense event (classes 2, 4, 6, codes 8, 9), without
// the producer prefix; returns its length.
int csSrvcMakeSenseString(const CsEventMessage* msg, char* buf);
const char* csMonthToASCII(int month);
// Copies at most size - 1 characters and a zero; returns the count copied.
int csSrvcStrnCpy(char* dst, const char* src, int size);
void csEtimeShow(void);
void csUt(void);

extern int csEvCodeToLogReportLevelTable[256];
extern int csSrvcReportLevelTimeout;
// The report-level lock (created by the service's start).
extern SEM_ID csSrvcReportLevelMutex;
// Clock source in use: 0 up-time count (stamps are ticks), else calendar time.
extern int clockUsed;

PF_END_DECLS
