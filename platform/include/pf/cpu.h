// The emulated processor: machine state bits, exception vectors and the
// interrupt inputs that the board's models drive.
#pragma once

#include "pf/types.h"

// Machine state register bits (embedded PowerPC).
#define MSR_WE 0x00040000u  // wait state enable
#define MSR_CE 0x00020000u  // critical interrupt enable
#define MSR_EE 0x00008000u  // external interrupt enable
#define MSR_PR 0x00004000u  // problem state
#define MSR_ME 0x00001000u  // machine check enable
#define MSR_IR 0x00000020u  // instruction relocation
#define MSR_DR 0x00000010u  // data relocation

// Exception vector offsets.
#define _EXC_OFF_CRTL 0x0100   // critical input
#define _EXC_OFF_MACH 0x0200   // machine check
#define _EXC_OFF_DATA 0x0300   // data storage
#define _EXC_OFF_INST 0x0400   // instruction storage
#define _EXC_OFF_INTR 0x0500   // external interrupt
#define _EXC_OFF_ALIGN 0x0600  // alignment
#define _EXC_OFF_PROG 0x0700   // program
#define _EXC_OFF_SYSCALL 0x0c00
#define _EXC_OFF_PIT 0x1000    // programmable interval timer
#define _EXC_OFF_FIT 0x1010    // fixed interval timer
#define _EXC_OFF_WD 0x1020     // watchdog timer
#define _EXC_OFF_DTLB 0x1100
#define _EXC_OFF_ITLB 0x1200
#define _EXC_OFF_DBG 0x2000

// Asynchronous inputs of the processor core. Each is a level: a model asserts
// it and keeps it asserted until the condition is acknowledged at the source.
enum CpuIrqLine {
    CPU_IRQ_CRIT = 0,  // critical input (vector 0x100), gated by CE
    CPU_IRQ_WDT = 1,   // watchdog timer (vector 0x1020), gated by CE
    CPU_IRQ_EXT = 2,   // external input (vector 0x500), gated by EE
    CPU_IRQ_PIT = 3,   // programmable interval timer (vector 0x1000), gated by EE
    CPU_IRQ_FIT = 4,   // fixed interval timer (vector 0x1010), gated by EE
    CPU_IRQ_LINES = 5
};

// The routine the processor calls when it takes a vector: at interrupt level
// for the asynchronous inputs (frame NULL), in the faulting context for
// exceptions (frame: the exception stack frame).
typedef void (*CpuVecHandler)(int vector, void* frame);

PF_BEGIN_DECLS

// Asserts or releases one input. Callable from any host thread (models,
// timers); never blocks. An enabled input is taken at the running context's
// next preemption point, or at once when the processor is idle.
void cpuIrqSet(int line, int asserted);
int cpuIrqGet(int line);

// Installs the routine the processor calls for a vector offset (0x100 ..
// 0x2000); returns the previous one.
CpuVecHandler cpuVecHandlerSet(int vector, CpuVecHandler handler);
CpuVecHandler cpuVecHandlerGet(int vector);
int cpuIrqVector(int line);

// Machine state of the running context (task or interrupt level).
UINT32 cpuMsrGet(void);
void cpuMsrSet(UINT32 msr);  // a preemption point when it enables an input

// Work a model leaves for the processor's idle time (a chip's data move
// that the processor, with nothing else to run, carries out itself rather
// than hand it to the chip's own thread): the idle processor calls fn,
// without the kernel's lock, before it waits, and waits only when fn did
// nothing (returned FALSE). One routine; NULL: none.
void cpuIdleWorkSet(BOOL (*fn)(void));
// Wakes the idle processor to call that routine again (any thread).
void cpuIdleWorkKick(void);
// TRUE when the caller holds the processor on the processor's own thread,
// where that routine runs (not a host thread that entered as a task).
BOOL cpuIdleWorkHere(void);

// A preemption point: pending, enabled interrupts are taken and a higher
// priority task that became ready gets the processor. Every kernel call,
// register access and interrupt unlock passes through here.
void cpuPreemptPoint(void);

// True when the calling host thread holds the processor (task or interrupt
// level); false for model and host threads outside the kernel.
BOOL cpuHeld(void);


PF_END_DECLS
