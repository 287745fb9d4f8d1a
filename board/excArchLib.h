// Exception vectors and the exception report: the vector stubs and their
// connect routines, the table of vectors with their default handlers and
// names, the default handlers, and the register report with its symbolic
// stack trace.
#pragma once

#include "pf/exc.h"
#include "pf/types.h"

typedef STATUS (*EXC_CONNECT_RTN)(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);

// One row of the vector table.
typedef struct {
    int vector;
    EXC_CONNECT_RTN connect;
    VOIDFUNCPTR handler;  // the default handler
    const char* name;
} EXC_TBL;

PF_BEGIN_DECLS

extern EXC_TBL excBlTbl[];
extern UINT32 excMmuBits;  // machine state recorded when translation went on

// Connect routines: copy the stub to the vector table and patch its
// branches; 0, or non-zero when a branch could not be patched. Task level,
// under the interrupt lock.
STATUS excMmuConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excMmuIntConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excMmuCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excMmuIntCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excMmuIntConnectTimer(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excPlainConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excPlainIntConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excPlainCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excPlainIntCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excPlainIntConnectTimer(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
// The names the router uses.
STATUS excConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excIntConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excIntCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
STATUS excIntConnectTimer(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);

// The handler a stub calls, and its replacement.
VOIDFUNCPTR excMmuVecGet(VOIDFUNCPTR* vector);
void excMmuVecSet(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
VOIDFUNCPTR excPlainVecGet(VOIDFUNCPTR* vector);
void excPlainVecSet(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);
VOIDFUNCPTR excVecGet(VOIDFUNCPTR* vector);
void excVecSet(VOIDFUNCPTR* vector, VOIDFUNCPTR routine);

STATUS excVecInit(void);  // every row of excBlTbl to its default handler
const char* excVecStr(int vector);

void excExcHandle(ESFPPC* frame);
void excIntHandle(void);
void excPrint(int vector, ESFPPC* frame, REG_SET* regs);
int excPrtRtn(UINT32 callAddr, UINT32 funcAddr);

PF_END_DECLS
