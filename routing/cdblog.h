// The command log of a device (Command Log Event facility): a ring of the
// last 64 events of its commands, each numbered, stamped and tagged with the
// host interface it came from, shown per router LUN from the shell.
#pragma once

#include <stdio.h>

#include "pf/types.h"
#include "routing/vcm.h"

#define CLE_RECORDS 64
#define CLE_NOTE_LEN 31
#define CLE_SEQ_MAX 0x7FFFFFFFu

// Record kinds.
enum { CLE_CDB = 0, CLE_STATUS = 1, CLE_SENSE = 2, CLE_BLOCKSIZE = 3, CLE_TARGET_RESET = 4, CLE_STARTED = 5, CLE_NOTE = 6 };

typedef struct {
    UINT32 sequence;     // the first record of a block gets 1
    UINT32 time;         // ticks, or calendar seconds once a clock source is set; 0 = empty slot
    IDEV* idev;          // host interface of the command's nexus
    UINT32 kind;
    UINT8 payload[32];
} CleRecord;

typedef struct {
    UINT32 next;         // slot of the next record
    UINT32 sequence;     // number of the last record
    UINT8 seqWrapped;    // the sequence passed 0x7FFFFFFF and restarted at 0
    UINT8 ringWrapped;   // next came back to 0
    CleRecord records[CLE_RECORDS];
} CLE;

PF_BEGIN_DECLS

int cleInit(void);  // nothing to do; 0
// Appends a record for the SNO's device, under the interrupt lock; any level.
void cleLog(SNO* sno, int kind);
void cleNote(SNO* sno, const char* text);
// The log of a router LUN, oldest first, on stream (NULL: standard output):
// 0; -1 when the LUN has no device or log, or is not a router LUN.
int cleShow(int lun, FILE* stream);
int cleShowAll(FILE* stream);
int cleHelp(void);
void clePrint(CleRecord* record, FILE* stream);

PF_END_DECLS
