// Device test commands: single SCSI commands sent to the device of a router
// LUN through its internal nexus, as the router's own commands go, with
// their reports; the butterfly, erase and throughput exercisers.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scCmd.h"
#include "scsi/scsintUtil.h"

PF_BEGIN_DECLS

// Seconds an ordinary test command may take before the shell gets its
// prompt back (FORMAT UNIT: tcodeFormatTimeout).
extern int tcodeTimeout;
extern int tcodeFormatTimeout;

int tInq(int lun);
int tBlkLim(int lun);
int tTur(int lun);
int tStart(int lun, int stop);
int tReserve(int lun);
int tRelease(int lun);
int tSimple(int lun, UINT8* cdb);
int tIll(int lun);
int tWr(int lun, int lba, int sectors, char* ptr);
int tRd(int lun, int lba, int sectors, char* ptr);
int tModeSense(int lun, int page, char* ptr, int size, int bd);
int tModeSelect(int lun, char* ptr, int size, int save);
int tModeSenseTest(int lun);
int tModeSelectTest(int lun);
int tLs(int lun, int page, char* ptr, int size);
int tFormat(int lun);
int tFormatTask(int lun);
int tReqSense(int lun);
int tInqAscii(int lun, int page);
int tPrintInq(const UINT8* data);
int dstr(const UINT8* buf, int n);
int tAutoSense(int lun);
int t_wcache(int lun, int on);
int testHelp(void);
int diskTest(int lun, int wFlag, int loops, int sectors);
int tErase(int lun, int limit);
int test_rate(ITL* itl, int blocks, int count, int tasks, int read);

// One internal command on itl: the CDB (cdbLen bytes) copied to I/O
// memory, data of len bytes from or to buf (dir 1 in, 2 out), at most
// seconds long. The result as scSnoCmdTimeout gives it.
int tcodeCmd(ITL* itl, const UINT8* cdb, int cdbLen, void* buf, int len, int dir, int seconds);

PF_END_DECLS
