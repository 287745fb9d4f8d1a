// Tape and changer commands: the selected tape drive and medium changer,
// tape motion and MOVE MEDIUM operations by number or name, bringing a
// drive ready, the changer's element status and the sense display. The
// library-control page shares the selection; every command holds
// tapeMutex while it runs, so one user at a time.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define TAPE_BUF_SIZE 2048

typedef struct TapeOp {
    INT32 opcode;
    const char* name;
    const char* help;
} TapeOp;

PF_BEGIN_DECLS

extern int tape_index;
extern ITL* tape_itl;
extern int chg_index;
extern ITL* chg_itl;
extern int tape_block_size;
extern int tape_import;
extern int tape_export;
extern UINT8* buf_1;
extern const TapeOp tape_op_list[];
extern const char* const elemTypes[];

int tapeSet(int index);
int tapeSetFixed(int index, int size);
int chgSet(int index);
int tapeCmd(int op, int count, int addr, int trans);
int mt(char* name, int count, int addr, int trans);
int tape_make_ready(void);
int tapeElemStat(void);
int sendRES(UINT8* buf, int len, int type, int start, int count);
// sendRES asking the changer for its drives' device identifiers as well.
int sendRESIds(UINT8* buf, int len, int type, int start, int count);
// A tape operation (0..15) on the device at router LUN index; the
// selection is left as it is.
int tapeCmdOn(int index, int op, int count);
int tapeSenseCheck(void);
int tapeCmdHelp(void);
int mtHelp(void);
// The shared state's lock (made on first use); 0 or -1.
int tapeLock(void);
void tapeUnlock(void);

PF_END_DECLS

PF_BEGIN_DECLS

extern int buf_size;

// Tape data and inquiry commands on the selected drive.
int tapeRw(char* buf, int size, int dir);
int tapeRwF(char* buf, int count, int dir);
int tapeWrite(int count, int size);
int tapeRead(int count, int size);
int tapeWriteFixed(int count);
int tapeReadFixed(int count);
int tapeInq(int evpd, int page);
int chgInq(int evpd, int page);
int tapeDisp(char* format, int a1, int a2, int a3, int a4, int a5, int a6);
int quantumEp(int useTape);
int setCompression(int index, int value);
int dsp(const char* buf, int len);
int tapeHelp(void);
// The record test, the fixed-block compare and the speed tests of up to
// six drives at once ("TW%d" tasks).
extern int tapeSpeedGo;
int tapeTest(int bufSize);
int tapeRwTest(int blockSize, int count);
int pollWait(void);
int startTWT(int count, int size, int l1, int l2, int l3, int l4, int l5, int l6);
int startTRT(int count, int size, int l1, int l2, int l3, int l4, int l5, int l6);
int tapeSpeedTest(int lun, int count, int size, int write, char* buffer);

PF_END_DECLS
