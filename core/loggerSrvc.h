// The event log: the most recent events in a fixed-size ring file on the
// NVRAM file system, written by "tCsAsapN" one 64-byte record at a time
// with the header rewritten and the file synchronised after each record;
// read back by slot, by chronological number and since the last start.
#pragma once

#include <stdio.h>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/sem.h"
#include "pf/types.h"

#define LOGGER_MAGIC 0xC0ED7E3Du
#define LOGGER_DEFAULT_RECORDS 2047
#define LOGGER_DEFAULT_PERIOD 30
#define LOGGER_HDR_SIZE 64
#define LOGGER_NAME_MAX 127

// The file's header (bytes 0 to 63), big-endian; record slot s follows at
// 64 + 64 x s.
typedef struct LogFileHeader {
    BeU32 magic;
    BeU32 recordCount;  // records held, at most the capacity
    BeU32 nextSlot;     // slot the next record overwrites
    BeU32 wraps;        // how often nextSlot went back to 0
    BeU32 capacity;     // record slots; 0 in old files (see the open rule)
    UINT8 zero[44];
} LogFileHeader;
static_assert(sizeof(LogFileHeader) == LOGGER_HDR_SIZE, "the log header is 64 bytes");

PF_BEGIN_DECLS

// Starts the log: options, then the file (a new one is created; a short or
// corrupt one is set aside as "<name>.bad" and a new one started). 0, or -1
// when the file cannot be opened at all.
int loggerSrvcInit(void);
// Writes the header, closes the file and deletes the lock; 0.
int loggerSrvcShutDown(void);
// Appends one event, stamping its sequence number; 0, or -1 when the log is
// shut down (after a bounded wait) or positioning or a write failed.
int loggerWriteNextRecord(CsEventMessage* msg);
int loggerGetRecordCount(void);
// Sequence number of the last record written since the start (0 before).
int loggerSequenceNumberGet(void);
// Records first..last by chronological number (1 = oldest) into buf.
int loggerGetRecords(int first, int last, void* buf, int* got);
// The records written since the last start whose report level is 1 to
// level (99: all).
int loggerGetRecordsCurrent(void* buf, int max, int* got, int* sinceStart, int* firstIdx, int* total, int level);
// The min(n, count) newest records, oldest first; the number read.
int loggerGetTail(void* buf, int n);
// One record by slot (0 to count - 1) or chronological number (1 to
// count); stream NULL is the log's own file (or, while the log is shut
// down, the file opened for the call), else a stream open on a log file.
// 0 or -1.
int loggerGetPhysicalRecord(void* buf, int slot, FILE* stream);
int loggerGetChronologicalRecord(void* buf, int n, FILE* stream);
int loggerUpdateHeader(void);

// Options of "logSvc_0": 0 file name, 1 capacity of a new file, 2 header
// update period; stored through the configuration facility, used at the
// next start of the log.
int loggerFileSet(const char* name, int maxRecords);
int loggerFileNameSet(const char* name);
int loggerMaxRecordsSet(int n);
int loggerUpdatePeriodSet(int n);
int loggerFileNameGet(char* buf, int size);
int loggerMaxRecordsGet(void);
int loggerUpdatePeriodGet(void);
int loggerSrvcOptSet(CnfProducer* producer, int optId, void* buf, int len);

// Shell commands.
int loggerPrintRecord(const CsEventMessage* msg, int withHeader);
int loggerDump(int from, int to);
int loggerDumpCurrent(int level);

extern LogFileHeader loggerFileHdr;
extern FILE* loggerFileStream;
extern int loggerSequenceNumber;
extern SEM_ID loggerMutex;
extern int loggerDisabled;
extern int loggerOverWriteMargin;
extern CnfProducer loggerSrvcProducer;

PF_END_DECLS
