// The health check: a manager task "tHlChkMgr" runs a check of up to four
// steps (system, Fibre Channel interfaces, device inquiry, device states)
// every interval minutes; each check runs in a task "tHlChkMon" of its own
// and reports what it finds as class 13 events of the producer "hltChk_0".
#pragma once

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/types.h"
#include "fc/fcIsp.h"
#include "routing/vcm.h"
#include "scsi/scCmd.h"

#define HLTHCHK_PCODE 0x000100F0u
#define HLTHCHK_EVCLASS 13
#define HLTHCHK_EV_FC_FAILED 106
#define HLTHCHK_EV_DEVICE_FAILED 109
#define HLTHCHK_EV_LINK_CHANGED 110
#define HLTHCHK_EV_XFER_ERRORS 111

PF_BEGIN_DECLS

extern CnfProducer hlthChkPCode;
extern int hlthChkInterval;               // minutes, 0 = no periodic check
extern int hlthChkLevel;                  // steps of the periodic check, 0 = none
extern int hlthChkHoldOff;                // seconds after start before the first check
extern int hlthChkConfidenceLevels[5];    // [0] overall, [1]..[4] steps
extern int hlthChkFcXferErrors[2];        // per port since the last check
extern UINT32 fcSavedLSD[2][6];           // link counters at the last change

// Start-up (from utilsStart); once, later calls give 0. 0 or -1.
int hlthChkInit(void);
// Runs a check of level steps (above 4: 4) and waits for it; results gets
// the five confidences. 0, or -1 (EINVAL for level < 1 or no results; the
// mutex not free within 60 s; no task).
int hlthChkDoNow(int level, int* results, int verbose);
// Shell: a verbose level-4 check, "Passed", "Failed" or "Internal error".
int hlthChkNow(void);
// Queue an interval (0..65535) or level (0..4) for the manager, which stores
// it. -1 with EINVAL out of range or before start-up (diagnostic mode).
int hlthChkIntervalSet(int minutes);
int hlthChkLevelSet(int level);
int hlthChkIntervalGet(void);
int hlthChkLevelGet(void);
// Entry 0..4 of the confidences; -1 with EINVAL otherwise.
int hlthChkConfidenceGet(int index);
// The set function of "hltChk_0": options 0 (interval) and 1 (level).
int hlthChkOptSet(CnfProducer* producer, int option, void* buf, int len);
// Subscriber of class 5 code 41: one Fibre Channel transfer error.
void hlthChkEventCallback(CsEventMessage* msg, void* arg);
// One device check of router LUN lun: 0 passes.
int hlthChkInq(int lun);
int hlthChkTur(int lun);
// REQUEST SENSE of 252 bytes: 0 for NOT READY, becoming ready or an
// operation in progress (04h/01h, 04h-08h); -3 other sense, -2 no memory,
// -1 no nexus.
int hlthChkReqSense(ITL* itl);
// "Health Check: " and the formatted text on one console line.
void hlthChkPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

PF_END_DECLS
