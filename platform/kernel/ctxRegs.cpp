// The registers of a task switched out on its own stack, as its last
// register swap left them there (the layouts are ctx.cpp's): where it
// stands (the swap's return into ctxSwitch), its stack pointer and, where
// the processor has one, its frame pointer. A stack tracer walks the task's
// frames from these.
#include <cstdint>

#include "platform/kernel/kpriv.h"

namespace kern {

void ctxSavedRegs(const TaskPriv* t, REG_SET* regs) {
    // Only a fiber that is not on the processor has its swap on its stack.
    if (t->adopted || t->idle || !t->stackBase || t == K.procCtx || t == K.current.load()) return;
    uintptr_t lo = (uintptr_t)t->stackBase, hi = lo + t->stackMap, sp = (uintptr_t)t->ctx.sp;
#if defined(__i386__)
    // edi, esi, ebx, ebp, then the return address.
    if (sp < lo || sp + 5 * 4 > hi || (sp & 3)) return;
    const auto* w = reinterpret_cast<const uint32_t*>(sp);
    regs->pc = w[4];
    regs->gpr[G_REG_FP] = w[3];
    regs->gpr[G_REG_SP] = (UINT32)(sp + 5 * 4);
#elif defined(__powerpc__) && !defined(__powerpc64__)
    // The swap's frame of 240 bytes: its back chain first, the return
    // address in the caller's LR word 244 bytes up.
    if (sp < lo || sp + 248 > hi || (sp & 3)) return;
    const auto* f = reinterpret_cast<const uint32_t*>(sp);
    regs->pc = f[61];
    regs->lr = f[61];
    regs->gpr[G_REG_SP] = (UINT32)sp;
#else
    (void)lo;
    (void)hi;
    (void)sp;
#endif
}

}  // namespace kern
