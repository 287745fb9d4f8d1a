// Exception hooks of the kernel.
#pragma once

#include "pf/types.h"
#include "pf/task.h"

// Exception stack frame handed to exception handlers.
typedef struct {
    UINT32 vecOff;
    UINT32 errNo;
    UINT32 dear;  // data exception address
    UINT32 bear;  // bus error address
    UINT32 besr;  // bus error syndrome
    UINT32 pad;
    REG_SET regSet;
} ESFPPC;

typedef void (*EXC_HOOK)(int task, int vecNum, ESFPPC* frame);

PF_BEGIN_DECLS

// Installs the routine called when a task takes an exception.
void excHookAdd(EXC_HOOK hook);

// Hooks of the exception handling, each NULL until a library installs it.
extern EXC_HOOK excExcepHook;                                   // excHookAdd
extern int (*_func_excBaseHook)(int vecNum, ESFPPC* frame);    // 0: handled
extern void (*_func_excInfoShow)(void* info, BOOL doBell);
extern void (*_func_excIntHook)(void);
extern void (*_func_excPanicHook)(int vecNum, ESFPPC* frame, REG_SET* regs, void* info);
extern void (*_func_excTrapRtn)(ESFPPC* frame, REG_SET* regs, void* info, BOOL trap);
extern void (*_func_sigExcKill)(int vecNum, int code, REG_SET* regs);

// Taken by the emulated core for a synchronous fault in the running context
// (a host fault in firmware code, a trap): runs the vector's handler.
void cpuException(int vector, ESFPPC* frame);

PF_END_DECLS
