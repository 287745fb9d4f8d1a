// Utilities of the initiator layer: the memory-to-memory move through a
// SIOP, the periodic fast-path pause, the identify blink and LED commands,
// the sense print, and the shows of channels, request blocks and devices.
#pragma once

#include "pf/types.h"
#include "scsi/scsint.h"

PF_BEGIN_DECLS

extern int muckPeriod, muckLength, muckCount, muckCmdLimit, muckCmdCnt;

void muckWithFastPath(void);  // every clock tick
int muckSet(int period, int length, int cmdLimit);
int muckShow(void);
// Completion bits of the move (0 done) or -1. Task level, blocks.
int scsiMemCopy(int chan, void* src, void* dst, int len, int quiet);
int copyTest(int n);
int scsiIdChannel(int chan, int n);
int scsiIdRun(SctChan* chan, int n);
int scLedCheck(int chan, int state);
int scLedTest(int chan, int count);
// Prints fixed-format sense; the tape residue when one is given, else -1.
int scsiPrintSense(const UINT8* sense);
int scsintShow(void);
int scsintChanShow(int chan);
int scsintTdevShow(SctDev* dev);
int ccbList(int chan, int all);
int ccbShow(SctBlock* block);
int dump(int level);
int logMark(const char* text);

PF_END_DECLS
