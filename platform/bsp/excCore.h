// The exception library of the board support: the vector base, the branch
// encoder for vector stubs, the entry and exit routines that stubs call, the
// exception information record, the stack tracer, and the processor's taking
// of a vector through the stub in the vector table. Host faults of code that
// holds the processor become exceptions; tests inject exceptions by hook.
#pragma once

#include "pf/exc.h"
#include "pf/types.h"

// Where the image's code stands in the board's address space: branches in
// vector stubs reach host routines as if the image's text started here.
#define EXC_IMAGE_CODE_ADDR 0x00010000u
// Reach of a relative branch: +-32 MiB.
#define EXC_BRANCH_REACH 0x02000000

// Exception information record (the task's 64-byte excInfo holds it).
typedef struct {
    UINT16 valid;     // EXC_INFO_* bits of the fields that hold a value
    UINT16 vecOff;
    UINT32 cia;       // address of the faulting instruction
    UINT32 msr;
    UINT32 dear;
    UINT32 esr;
    UINT32 bear;
    UINT32 besr;
    UINT32 errNo;
} EXC_INFO;
#define EXC_INFO_VEC 0x01
#define EXC_INFO_PC 0x02
#define EXC_INFO_MSR 0x04
#define EXC_INFO_DEAR 0x08
#define EXC_INFO_ESR 0x10
#define EXC_INFO_BEAR 0x20

// Exception syndrome register bits the core sets.
#define ESR_MCI 0x80000000u  // machine check
#define ESR_PIL 0x08000000u  // illegal instruction
#define ESR_PTR 0x02000000u  // trap
#define ESR_DST 0x00800000u  // store

// The trap instruction word of a breakpoint.
#define EXC_TRAP_INSTR 0x7FE00008u

typedef int (*EXC_TRC_RTN)(UINT32 callAddr, UINT32 funcAddr);

PF_BEGIN_DECLS

// Vector prefix: the physical address of the vector table (EVPR).
UINT32 excVecBaseGet(void);
void excVecBaseSet(UINT32 base);
// A branch-and-link instruction at physical address from to routine; 0 when
// the routine is out of a relative branch's reach.
UINT32 excGenBranch(UINT32 from, FUNCPTR routine);
// The routine a branch-and-link word at from calls; NULL when the word is not
// one.
FUNCPTR excBranchTarget(UINT32 from, UINT32 instr);

// Entry and exit routines of the stubs: exception style (the handler gets
// the exception frame and the exit resumes the interrupted code) and
// interrupt style (nesting and the interrupt stack), normal and critical.
// Stubs call them; they are never called directly.
void excEnt(void);
void excExit(void);
void excCrtEnt(void);
void excCrtExit(void);
void intEnt(void);
void intExit(void);
void intCrtEnt(void);
void intCrtExit(void);

// Tells the processor that the vector's stub in the vector table changed:
// from now on the vector is taken through it.
void excVecAttach(int vector);

// Fills the information record from a frame.
void excGetInfoFromESF(int vecNum, const ESFPPC* frame, EXC_INFO* info);
// The stack trace of a task (0: the calling one) from its registers: the
// routine is called with each call address and the routine called there
// (-1 when unknown), outermost last. Another task's stack is walked from
// its saved registers (taskRegsGet) along the frame chain, as far as the
// chain can be followed.
void trcStack(const REG_SET* regs, EXC_TRC_RTN rtn, int tid);

// Installs the host-fault handlers (a fault in code that holds the
// processor becomes the matching exception). Idempotent.
void excCoreInit(void);
// Forgets any fault in progress on the calling thread: its task starts its
// entry again (a restart from inside an exception handler never returns to
// the fault). Called by the kernel at a task's outermost frame.
void excTaskTopReset(void);
// Test hook: the running context takes an exception at vector with the
// given data exception address and syndrome, as if the calling code faulted.
void excInject(int vector, UINT32 dear, UINT32 esr);
// Reads the instruction word at a code address: OK, or ERROR when nothing
// readable is there.
STATUS excInstrGet(UINT32 pc, UINT32* instr);
// The saved program counter of the last exception that was taken (tests).
UINT32 excLastPc(void);

PF_END_DECLS
