// The commands every unit kind shares (INQUIRY, REQUEST SENSE, REPORT LUNS,
// TEST UNIT READY, MODE SENSE and SELECT, RESERVE and RELEASE, the
// diagnostics and buffer commands, PREVENT ALLOW MEDIUM REMOVAL) and the
// checks before every command (unit attention, deferred error,
// reservation conflict, control byte).
#pragma once

#include "hw/scsi/lu_priv.h"

// The shared state of a new unit (the READ/WRITE BUFFER buffer, ...).
void luCommonInit(struct HwLu* lu);
// Runs the command of a task that has started; sets its data phase or
// status.
void luCommand(struct HwLu* lu, struct HwLuTask* t);
// The DATA OUT bytes of a collecting command arrived: runs it.
void luDataOutDone(struct HwLu* lu, struct HwLuTask* t);
// Whether the kind takes a collecting command's DATA OUT bytes where they
// are (dataOutFrom) when they all come in one piece, without t->buf.
bool luDataOutInPlace(const struct HwLu* lu, const struct HwLuTask* t);
// REPORT LUNS for the target (any LUN, present or not).
void luReportLuns(struct HwLuTarget* tg, struct HwLuTask* t);
// The LUNs of a target that have units, in order.
int luTargetLuns(const struct HwLuTarget* tg, int* luns, int max);
