// Fibers: a task's stack (a mapping with an inaccessible guard page below
// it) and the register swap between two stacks on the processor thread.
//
// kernCtxSwap(save, load) pushes the callee-saved registers of the calling
// stack, stores its stack pointer in *save, loads load as the stack pointer
// and pops the registers found there, returning into the context that
// stacked them. A new context gets a stack whose top looks as a swap left
// it, returning into kernCtxStart, which calls the entry with its argument.
//   i386:        ebp, ebx, esi, edi (the return address is the saved pc)
//   PowerPC 32:  r14-r31, f14-f31, CR, and LR in the caller's LR word
// Elsewhere a ucontext stands in (makecontext and swapcontext).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/kernel/kpriv.h"

#if defined(__SANITIZE_ADDRESS__)
#define KERN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERN_ASAN 1
#endif
#endif

#ifdef KERN_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
}
#endif

#if defined(__i386__)
#define KERN_CTX_ASM 1
asm(R"(
    .text
    .globl kernCtxSwap
    .type kernCtxSwap, @function
kernCtxSwap:
    movl 4(%esp), %eax
    movl 8(%esp), %edx
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, (%eax)
    movl %edx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size kernCtxSwap, .-kernCtxSwap

    .globl kernCtxStart
    .type kernCtxStart, @function
kernCtxStart:
    pushl %esi
    call *%ebx
    ud2
    .size kernCtxStart, .-kernCtxStart
)");
#elif defined(__powerpc__) && !defined(__powerpc64__)
#define KERN_CTX_ASM 1
// The frame: 0 back chain, 8 CR, 12-83 r14-r31, 88-231 f14-f31; 240 bytes.
// LR goes to the caller's LR save word, 244 above the new stack pointer.
asm(R"(
    .text
    .globl kernCtxSwap
    .type kernCtxSwap, @function
kernCtxSwap:
    stwu 1,-240(1)
    mflr 0
    stw 0,244(1)
    mfcr 0
    stw 0,8(1)
    stmw 14,12(1)
    stfd 14,88(1)
    stfd 15,96(1)
    stfd 16,104(1)
    stfd 17,112(1)
    stfd 18,120(1)
    stfd 19,128(1)
    stfd 20,136(1)
    stfd 21,144(1)
    stfd 22,152(1)
    stfd 23,160(1)
    stfd 24,168(1)
    stfd 25,176(1)
    stfd 26,184(1)
    stfd 27,192(1)
    stfd 28,200(1)
    stfd 29,208(1)
    stfd 30,216(1)
    stfd 31,224(1)
    stw 1,0(3)
    mr 1,4
    lmw 14,12(1)
    lfd 14,88(1)
    lfd 15,96(1)
    lfd 16,104(1)
    lfd 17,112(1)
    lfd 18,120(1)
    lfd 19,128(1)
    lfd 20,136(1)
    lfd 21,144(1)
    lfd 22,152(1)
    lfd 23,160(1)
    lfd 24,168(1)
    lfd 25,176(1)
    lfd 26,184(1)
    lfd 27,192(1)
    lfd 28,200(1)
    lfd 29,208(1)
    lfd 30,216(1)
    lfd 31,224(1)
    lwz 0,8(1)
    mtcrf 0xff,0
    lwz 0,244(1)
    mtlr 0
    addi 1,1,240
    blr
    .size kernCtxSwap, .-kernCtxSwap

    .globl kernCtxStart
    .type kernCtxStart, @function
kernCtxStart:
    mr 3,15
    mtctr 14
    bctrl
    trap
    .size kernCtxStart, .-kernCtxStart
)");
#else
#include <ucontext.h>
#endif

#ifdef KERN_CTX_ASM
extern "C" void kernCtxSwap(void** save, void* load);
extern "C" void kernCtxStart();
#endif

namespace kern {

namespace {
constexpr size_t kGuard = 4096;
constexpr size_t kFaultStack = 256u << 10;
constexpr size_t kAltStack = 64u << 10;
const void* procStackBottom = nullptr;  // the processor thread's own stack
size_t procStackSize = 0;

#ifdef KERN_ASAN
inline void stackOf(TaskPriv* t, const void** bottom, size_t* size) {
    if (t->stackBase) {
        *bottom = t->stackBase + kGuard;
        *size = t->stackMap - kGuard;
    } else {
        *bottom = procStackBottom;
        *size = procStackSize;
    }
}
#endif

#ifndef KERN_CTX_ASM
// Where no swap is written: each context's ucontext lives at the top of
// its stack, the saved stack pointer names it.
struct UCtx {
    ucontext_t uc;
};
thread_local UCtx procUc;
UCtx* ucOf(TaskPriv* t) {
    if (!t->stackBase) return &procUc;
    return reinterpret_cast<UCtx*>(t->stackBase + t->stackMap - sizeof(UCtx));
}
#endif
}  // namespace

bool ctxStackMake(TaskPriv* t, size_t size) {
    size = (size + 4095) & ~(size_t)4095;
    size_t map = size + kGuard;
    void* p = mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    if (mprotect(p, kGuard, PROT_NONE) != 0) {
        munmap(p, map);
        return false;
    }
    t->stackBase = static_cast<char*>(p);
    t->stackMap = map;
#ifdef KERN_ASAN
    // A task deleted inside its calls leaves their frames' red zones in the
    // shadow of memory that a new stack may get again.
    __asan_unpoison_memory_region(t->stackBase + kGuard, size);
#endif
    return true;
}

void ctxStackFree(TaskPriv* t) {
    if (t->faultStack) {
        munmap(t->faultStack, kFaultStack);
        t->faultStack = nullptr;
    }
    if (!t->stackBase) return;
#ifdef KERN_ASAN
    __asan_unpoison_memory_region(t->stackBase + kGuard, t->stackMap - kGuard);
#endif
    munmap(t->stackBase, t->stackMap);
    t->stackBase = nullptr;
    t->stackMap = 0;
}

void ctxInit(TaskPriv* t, void (*entry)(void*), void* arg) {
    char* top = t->stackBase + t->stackMap;
#if defined(__i386__)
    // 16-byte alignment at the entry's call: the top of the frame below is
    // 4 modulo 16 once kernCtxStart has pushed the argument.
    uintptr_t x = ((uintptr_t)top & ~(uintptr_t)15) - 12;
    auto* w = reinterpret_cast<uint32_t*>(x);
    w[-1] = (uint32_t)(uintptr_t)kernCtxStart;  // return address
    w[-2] = 0;                                    // ebp
    w[-3] = (uint32_t)(uintptr_t)entry;           // ebx
    w[-4] = (uint32_t)(uintptr_t)arg;             // esi
    w[-5] = 0;                                    // edi
    t->ctx.sp = &w[-5];
#elif defined(__powerpc__) && !defined(__powerpc64__)
    uintptr_t base = ((uintptr_t)top & ~(uintptr_t)15) - 16;  // the first frame's back chain
    auto* chain = reinterpret_cast<uint32_t*>(base);
    chain[0] = 0;
    chain[1] = 0;
    auto* f = reinterpret_cast<uint32_t*>(base - 240);
    memset(f, 0, 240);
    f[0] = (uint32_t)base;
    f[61] = (uint32_t)(uintptr_t)kernCtxStart;  // 244: LR
    f[3] = (uint32_t)(uintptr_t)entry;          // r14
    f[4] = (uint32_t)(uintptr_t)arg;            // r15
    t->ctx.sp = f;
#else
    UCtx* u = ucOf(t);
    getcontext(&u->uc);
    u->uc.uc_stack.ss_sp = t->stackBase + kGuard;
    u->uc.uc_stack.ss_size = (size_t)((char*)u - (t->stackBase + kGuard)) & ~(size_t)15;
    u->uc.uc_link = nullptr;
    makecontext(&u->uc, (void (*)())entry, 1, arg);
    t->ctx.sp = u;
#endif
}

void ctxSwitch(TaskPriv* from, TaskPriv* to, bool dying) {
#ifdef KERN_ASAN
    const void* bottom;
    size_t size;
    stackOf(to, &bottom, &size);
    __sanitizer_start_switch_fiber(dying ? nullptr : &from->asanFake, bottom, size);
#else
    (void)dying;
#endif
    K.procCtx = to;
#ifdef KERN_CTX_ASM
    kernCtxSwap(&from->ctx.sp, to->ctx.sp);
#else
    swapcontext(&ucOf(from)->uc, &ucOf(to)->uc);
#endif
#ifdef KERN_ASAN
    __sanitizer_finish_switch_fiber(from->asanFake, nullptr, nullptr);
#endif
}

void ctxProcSignalStack() {
    // The processor's signal stack: a task that runs off its stack's end
    // faults on the guard page, where no handler can run.
    static char* alt = nullptr;
    if (!alt) alt = static_cast<char*>(mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (alt == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltStack;
    sigaltstack(&ss, nullptr);
}

void ctxProcStackNote() {
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        void* addr;
        size_t size;
        if (pthread_attr_getstack(&a, &addr, &size) == 0) {
            procStackBottom = addr;
            procStackSize = size;
        }
        pthread_attr_destroy(&a);
    }
}

// A fiber's first moments: the sanitizer learns it left the stack it came
// from.
void ctxFirstRun() {
#ifdef KERN_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

}  // namespace kern

using namespace kern;

extern "C" {

BOOL kernelStackGuardHit(const void* addr) {
    TaskPriv* t = tSelf;
    if (!t || !t->stackBase) return FALSE;
    uintptr_t a = (uintptr_t)addr, b = (uintptr_t)t->stackBase;
    // The guard page itself, or a place below the stack the frame that ran
    // into it reached.
    return a < b + kGuard + 256 && a + (64u << 10) >= b;
}

void* kernelFaultStack(size_t* size) {
    TaskPriv* t = tSelf;
    if (!t || !t->stackBase) return nullptr;
    if (!t->faultStack) {
        void* p = mmap(nullptr, kFaultStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        t->faultStack = static_cast<char*>(p);
    }
    *size = kFaultStack;
    return t->faultStack;
}

}  // extern "C"
