// How the emulated processor takes an exception or interrupt vector.
//
// The firmware connects a vector as on the board: it copies a code stub into
// the vector table (RAM at the vector prefix, reached through hwLowAddr) and
// patches the stub's branch-and-link instructions to the entry routine, the
// handler and the exit routine; excVecGet and excVecSet read and rewrite the
// handler's branch. No PowerPC instruction is executed here. Instead, once a
// connect routine has told the core (excVecAttach), the core takes that
// vector by reading the stub from RAM each time:
//  - a leading branch without link is followed (the timer vectors hold one
//    branch to their stub further up);
//  - the first three branch-and-link words are the entry, handler and exit
//    routines; a "lis rA,hi / lwz rD,lo(rA)" pair names the word whose
//    relocation bits (MSR IR|DR) the stub applies before the handler runs;
//  - an entry of the exception kind (excEnt, excCrtEnt) calls the handler
//    with the exception frame; one of the interrupt kind (intEnt, intCrtEnt)
//    calls it with no argument, at the interrupt level the kernel opened.
// A branch-and-link is relative, with the reach of the instruction's 24-bit
// word displacement (+-32 MiB). The image's code does not live in board RAM
// here, so the branch encodes the routine's place as if the image's text
// were loaded at EXC_IMAGE_CODE_ADDR, as the boot ROM loads it on the board:
// each routine of the image's text that is patched into the vector table
// gets the next instruction word of that text, in the order they are first
// patched, so every routine of the image is within reach however large the
// host's text is (a build with the sanitizers has far more text than the
// board's image). A routine outside the image's text (a loaded module's, a
// stray pointer) is out of reach and cannot be patched, as on the board.
//
// Host faults: a SIGSEGV, SIGBUS, SIGILL or SIGFPE in a thread that holds the
// processor becomes the exception at the matching vector (data TLB miss when
// data translation is on and the TLB has no entry for the address, else data
// storage; machine check; program) with a frame built from the host
// registers. The faulting instruction cannot run again, so when the handler
// returns the task is deleted (an interrupt-level fault that returns ends
// the process). excInject takes an exception at the caller's place without a
// host fault, for tests.
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <sys/uio.h>
#include <ucontext.h>
#include <type_traits>
#include <unistd.h>
#include <unwind.h>

#include "hw/bus.h"
#include "hw/mmu.h"
#include "hw/spr.h"
#include "hw/stuckbit.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "hw/uart16550.h"
#include "platform/bsp/excCore.h"
#include "platform/bsp/lastWords.h"

extern "C" char __executable_start[];
extern "C" char etext[];

namespace {

// The routines given a place in the image's text, by their word there. A
// place once given is kept: a vector table may hold its branch at any time.
constexpr int TEXT_PLACES = 4096;
std::atomic<uintptr_t> textPlace[TEXT_PLACES];
std::atomic<int> textPlaces{0};
std::mutex textPlaceLock;

// The word of the image's text that stands for routine, or -1 when it is
// outside the image or the places are all given.
int textPlaceOf(FUNCPTR routine) {
    uintptr_t r = (uintptr_t)routine;
    if (r < (uintptr_t)__executable_start || r >= (uintptr_t)etext) return -1;
    std::lock_guard<std::mutex> lk(textPlaceLock);
    int n = textPlaces.load(std::memory_order_relaxed);
    for (int k = 0; k < n; k++)
        if (textPlace[k].load(std::memory_order_relaxed) == r) return k;
    if (n == TEXT_PLACES) return -1;
    textPlace[n].store(r, std::memory_order_relaxed);
    textPlaces.store(n + 1, std::memory_order_release);
    return n;
}

UINT32 stubWord(UINT32 phys) {
    auto* p = (volatile UINT32*)hwLowAddr(phys);
    return p ? *p : 0;
}

// Where the branch word w at address from goes: its 24-bit word
// displacement, relative unless the absolute bit is set.
UINT32 branchDest(UINT32 from, UINT32 w) {
    INT32 d = (INT32)((w & 0x03FFFFFC) << 6) >> 6;
    return (w & 2) ? (UINT32)d : from + (UINT32)d;
}

// Distinct bodies keep the entry and exit routines at distinct addresses.
std::atomic<unsigned> entryCounts[8];
UINT32 lastPc = 0;
// The fault in progress on this thread: set while its handler runs, so that
// a fault inside the fault path ends that report (back at the jump) rather
// than the board. A task that is restarted from inside its handler leaves
// the handler without returning; excTaskTopReset clears the record then.
// A checked read or stack walk in progress: a fault jumps back to it. Both
// belong to the task (tasks share the processor's host thread).
struct FaultJumps {
    sigjmp_buf* report;
    sigjmp_buf* probe;
};
FaultJumps& jumps() { return *static_cast<FaultJumps*>(kernelTaskLocal(KLOCAL_EXC, sizeof(FaultJumps))); }
#define reportJmp (jumps().report)
#define probeJmp (jumps().probe)

// Copies len bytes from addr through the kernel: false, without a fault,
// when they cannot be read.
bool readBytes(UINT32 addr, void* to, size_t len) {
    iovec local{to, len}, remote{(void*)(uintptr_t)addr, len};
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got == (ssize_t)len) return true;
    if (got >= 0 || errno != ENOSYS) return false;
    // Where the call is missing (an emulator's user mode), a write from the
    // place into a pipe is checked by the kernel the same way.
    int e = errno, p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    bool ok = write(p[1], (const void*)(uintptr_t)addr, len) == (ssize_t)len && read(p[0], to, len) == (ssize_t)len;
    close(p[0]);
    close(p[1]);
    errno = e;
    return ok;
}

bool readable(UINT32 addr, size_t len) {
    char buf[16];
    return readBytes(addr, buf, len < sizeof buf ? len : sizeof buf);
}

// Whether pc is the kernel's signal return code (i386: "mov $0xad,%eax;
// int $0x80", or "pop %eax; mov $0x77,%eax; int $0x80"): the frame above
// it is the interrupted one, whose place comes from the signal context.
bool isSignalReturn(UINT32 pc) {
    static const unsigned char rt[] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80};
    static const unsigned char plain[] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
    unsigned char code[8];
    if (!readBytes(pc, code, sizeof code)) return false;
    return memcmp(code, rt, sizeof rt) == 0 || memcmp(code, plain, sizeof plain) == 0;
}

// Frames of the current stack, collected by the unwinder. A walk stops at a
// signal frame whose interrupted place cannot be read (a call through a wild
// pointer): the unwinder would read the code there.
struct Walk {
    UINT32* pcs;
    int max, n;
    UINT32 badPc;  // the interrupted place, when it is not readable
    bool stoppedAtBad;
};

_Unwind_Reason_Code walkFrame(struct _Unwind_Context* ctx, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    UINT32 ip = (UINT32)_Unwind_GetIP(ctx);
    if (w->n >= w->max) return _URC_END_OF_STACK;
    w->pcs[w->n++] = ip;
    if (w->badPc && isSignalReturn(ip)) {
        w->stoppedAtBad = true;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

struct Stub {
    FUNCPTR entry = nullptr, handler = nullptr, exit = nullptr;
    int calls = 0;
    UINT32 relocVar = 0;
};

Stub decode(int vector) {
    Stub s;
    UINT32 pc = excVecBaseGet() + ((UINT32)vector & 0xFFFF);
    for (int hops = 0; hops < 4; hops++) {
        UINT32 w = stubWord(pc);
        if ((w >> 26) != 18 || (w & 1)) break;
        pc = branchDest(pc, w);
    }
    int hiReg = -1;
    UINT32 hi = 0;
    for (int k = 0; k < 24 && s.calls < 3; k++) {
        UINT32 a = pc + 4 * (UINT32)k, w = stubWord(a);
        UINT32 op = w >> 26;
        if (op == 18 && (w & 1)) {
            FUNCPTR f = excBranchTarget(a, w);
            if (s.calls == 0) s.entry = f;
            else if (s.calls == 1) s.handler = f;
            else s.exit = f;
            s.calls++;
        } else if (op == 15 && ((w >> 16) & 31) == 0) {  // lis rA,hi
            hiReg = (int)((w >> 21) & 31);
            hi = w << 16;
        } else if (op == 32 && hiReg >= 0 && (int)((w >> 16) & 31) == hiReg) {  // lwz rD,lo(rA)
            s.relocVar = hi + (UINT32)(INT32)(INT16)(w & 0xFFFF);
        }
    }
    return s;
}

void fillRegs(REG_SET& r, UINT32 pc, UINT32 sp, UINT32 fp) {
    memset(&r, 0, sizeof r);
    r.pc = pc;
    r.lr = pc;
    r.gpr[G_REG_SP] = sp;
    r.gpr[G_REG_FP] = fp;
    r.msr = cpuMsrGet();
}

void enterException(int vector, ESFPPC& f, UINT32 esr) {
    lastPc = f.regSet.pc;
    bool crit = vector == 0x100 || vector == 0x200 || vector == 0x1020 || vector == 0x2000;
    hwSprWrite(crit ? SPR_SRR2 : SPR_SRR0, f.regSet.pc);
    hwSprWrite(crit ? SPR_SRR3 : SPR_SRR1, f.regSet.msr);
    hwSprWrite(SPR_DEAR, f.dear);
    hwSprWrite(SPR_ESR, esr);
    cpuException(vector, &f);
}

void takeVector(int vector, void* frame) {
    Stub s = decode(vector);
    bool excStyle = s.entry == PF_FUNC(excEnt) || s.entry == PF_FUNC(excCrtEnt);
    bool intStyle = s.entry == PF_FUNC(intEnt) || s.entry == PF_FUNC(intCrtEnt);
    if (s.calls < 3 || (!excStyle && !intStyle) || !s.handler) {
        kernelPolledPrintf("vector 0x%x: no usable stub in the vector table (%s)\n", vector,
               s.calls < 3 ? "no stub" : !s.handler ? "handler branch not patched" : "unknown entry");
        if (!frame) {
            for (int line = 0; line < CPU_IRQ_LINES; line++)
                if (cpuIrqVector(line) == vector) cpuIrqSet(line, 0);
            return;
        }
        if (intCount() == 0 && taskIdSelf()) taskSuspend(0);
        abort();
    }
    UINT32 msr = cpuMsrGet();
    if (s.relocVar) cpuMsrSet(msr | (*(volatile UINT32*)s.relocVar & (MSR_IR | MSR_DR)));
    if (excStyle) {
        ESFPPC local;
        if (!frame) {  // an interrupt taken through an exception-style stub
            memset(&local, 0, sizeof local);
            local.vecOff = (UINT32)vector;
            fillRegs(local.regSet, (UINT32)(uintptr_t)__builtin_return_address(0),
                     (UINT32)(uintptr_t)__builtin_frame_address(0), 0);
            frame = &local;
        }
        ((void (*)(ESFPPC*))(void*)s.handler)((ESFPPC*)frame);
    } else {
        ((void (*)(void))(void*)s.handler)();
    }
    cpuMsrSet((cpuMsrGet() & ~(MSR_IR | MSR_DR)) | (msr & (MSR_IR | MSR_DR)));
}

// A host fault's place and registers, carried to the stack its report runs on.
struct Fault {
    int sig;
    UINT32 addr;
    ESFPPC f;
};

#if defined(__i386__)
#define FAULT_ON_TASK_STACK __attribute__((regparm(1), force_align_arg_pointer))
#else
#define FAULT_ON_TASK_STACK
#endif
FAULT_ON_TASK_STACK void faultOnTaskStack(Fault* fl);

#if defined(__i386__) || (defined(__powerpc__) && !defined(__powerpc64__))
// The interrupted context goes on in faultOnTaskStack(the task's copy of fl)
// once the signal handler returns, as if the faulting place had called it
// with the stack at top (so the stack walk goes on into the interrupted
// frames).
void redirect(ucontext_t* uc, char* top, UINT32 pc, UINT32 chain, const Fault& fl) {
    auto* copy = static_cast<Fault*>(kernelTaskLocal(KLOCAL_FAULT, sizeof(Fault)));
    *copy = fl;
#if defined(__i386__)
    (void)chain;  // the unwinder finds the interrupted frame from the return address
    uintptr_t sp = (uintptr_t)top - 4;
    ((uint32_t*)sp)[0] = pc;  // the return address
    uc->uc_mcontext.gregs[REG_ESP] = (greg_t)sp;
    uc->uc_mcontext.gregs[REG_EAX] = (greg_t)(uintptr_t)copy;
    uc->uc_mcontext.gregs[REG_EIP] = (greg_t)(uintptr_t)faultOnTaskStack;
#else
    uintptr_t sp = ((uintptr_t)top - 64) & ~(uintptr_t)15;
    ((uint32_t*)sp)[0] = chain;  // the back chain: the interrupted frame
    ((uint32_t*)sp)[1] = 0;
    auto* g = uc->uc_mcontext.uc_regs->gregs;
    using Reg = std::remove_reference_t<decltype(g[0])>;
    g[1] = (Reg)sp;
    g[3] = (Reg)(uintptr_t)copy;
    g[32] = (Reg)(uintptr_t)faultOnTaskStack;
    g[36] = (Reg)pc;  // the link register
#endif
}
#endif

void onFault(int sig, siginfo_t* si, void* ucv) {
    if (sig == SIGSEGV && hwStuckBitFault(si->si_addr, ucv)) return;  // a store the memory model steps
    if (probeJmp) siglongjmp(*probeJmp, 1);
    if (kernelLockHeld()) {
        // Inside the kernel's critical section: the exception path needs the
        // same lock, so the fault cannot be the task's. Say so and stop.
        kernelPolledPrintf("\nhost fault (signal %d, address 0x%08x) inside the kernel: board stops\n", sig,
                           (unsigned)(uintptr_t)si->si_addr);
        pfLastWords("board process ended: host fault (signal %d, address 0x%08x) inside the kernel", sig,
                    (unsigned)(uintptr_t)si->si_addr);
        abort();
    }
    if (reportJmp) siglongjmp(*reportJmp, 1);
    if (!cpuHeld() || si->si_code <= 0) {
        // Not firmware running on the processor, or the signal sent from
        // outside: the host's own handling (the process ends), with the
        // user's terminal given back first.
        hwConsoleRestore();
        if (si->si_code <= 0)
            pfLastWords("board process ended by signal %d (%s) sent to it", sig, strsignal(sig));
        else
            pfLastWords("board process ended: host fault (signal %d, address 0x%08x) outside the firmware", sig,
                        (unsigned)(uintptr_t)si->si_addr);
        signal(sig, SIG_DFL);
        if (si->si_code <= 0) raise(sig);
        return;
    }
    auto* uc = (ucontext_t*)ucv;
    Fault fl;
    fl.sig = sig;
    fl.addr = (UINT32)(uintptr_t)si->si_addr;
    memset(&fl.f, 0, sizeof fl.f);
    ESFPPC& f = fl.f;
#if defined(__i386__)
    fillRegs(f.regSet, (UINT32)uc->uc_mcontext.gregs[REG_EIP], (UINT32)uc->uc_mcontext.gregs[REG_ESP],
             (UINT32)uc->uc_mcontext.gregs[REG_EBP]);
    f.regSet.gpr[3] = (UINT32)uc->uc_mcontext.gregs[REG_EAX];
    f.regSet.gpr[4] = (UINT32)uc->uc_mcontext.gregs[REG_EBX];
    f.regSet.gpr[5] = (UINT32)uc->uc_mcontext.gregs[REG_ECX];
    f.regSet.gpr[6] = (UINT32)uc->uc_mcontext.gregs[REG_EDX];
#elif defined(__powerpc__) && !defined(__powerpc64__)
    // The saved registers: r0..r31, then nip (32) and lr (36).
    const auto* g = uc->uc_mcontext.uc_regs->gregs;
    fillRegs(f.regSet, (UINT32)g[32], (UINT32)g[1], (UINT32)g[1]);
    f.regSet.lr = (UINT32)g[36];
    for (int k = 3; k <= 6; k++) f.regSet.gpr[k] = (UINT32)g[k];
#else
    (void)uc;
    fillRegs(f.regSet, fl.addr, 0, 0);
#endif
    f.errNo = (UINT32)errno;
#if defined(__i386__) || (defined(__powerpc__) && !defined(__powerpc64__))
    stack_t ss;
    if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK)) {
        // On the processor's signal stack, which every task shares: the
        // report goes on on the task's own stack, below the faulting place,
        // or on a stack of the task's own for faults when the task ran off
        // its stack's end (the guard page).
        UINT32 sp = f.regSet.gpr[G_REG_SP];
        size_t size = 0;
        char* top = nullptr;
        if (kernelStackGuardHit((void*)(uintptr_t)sp) || kernelStackGuardHit(si->si_addr)) {
            char* base = (char*)kernelFaultStack(&size);
            if (base) top = base + size;
        } else {
            top = (char*)(uintptr_t)sp;
        }
        if (top) {
            // The walk goes on into the interrupted frames where they can
            // be read.
            redirect(uc, top, f.regSet.pc, readable(sp, 8) ? sp : 0, fl);
            return;
        }
    }
#endif
    faultOnTaskStack(&fl);
}

// The rest of a host fault's handling, on the faulting task's stack: the
// exception at the matching vector, then the task's deletion.
FAULT_ON_TASK_STACK void faultOnTaskStack(Fault* fl) {
    ESFPPC& f = fl->f;
    int vector;
    volatile UINT32 esr = 0;
    switch (fl->sig) {
        case SIGSEGV:
            vector = ((cpuMsrGet() & MSR_DR) && hwTlbLookup(fl->addr, nullptr) < 0) ? 0x1100 : 0x300;
            f.dear = fl->addr;
            break;
        case SIGBUS:
            vector = 0x200;
            esr = ESR_MCI;
            f.bear = fl->addr;
            break;
        default:  // SIGILL, SIGFPE
            vector = 0x700;
            esr = ESR_PIL;
            break;
    }
    f.vecOff = (UINT32)vector;
    sigjmp_buf jb;
    if (sigsetjmp(jb, 1) == 0) {
        reportJmp = &jb;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        enterException(vector, f, esr);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        kernelPolledPuts("\nfault in the exception path: report ended\n");
    }
    reportJmp = nullptr;
    // The faulting instruction cannot be run again.
    if (intCount() > 0) {
        kernelPolledPuts("host fault at interrupt level cannot resume: board stops\n");
        hwConsoleRestore();
        abort();
    }
    kernelPolledPrintf("task %s cannot resume after a host fault: deleted\n", taskName(taskIdSelf()));
    taskDeleteForce(taskIdSelf());
}

}  // namespace

extern "C" {

UINT32 excVecBaseGet(void) { return hwSprRead(SPR_EVPR) & 0xFFFF0000u; }
void excVecBaseSet(UINT32 base) { hwSprWrite(SPR_EVPR, base & 0xFFFF0000u); }

UINT32 excGenBranch(UINT32 from, FUNCPTR routine) {
    int place = textPlaceOf(routine);
    if (place < 0) return 0;
    UINT32 code = (UINT32)place * 4 + EXC_IMAGE_CODE_ADDR;
    INT32 d = (INT32)(code - from);
    if (d >= EXC_BRANCH_REACH || d < -EXC_BRANCH_REACH) return 0;
    return 0x48000001u | ((UINT32)d & 0x03FFFFFCu);
}

FUNCPTR excBranchTarget(UINT32 from, UINT32 instr) {
    if ((instr >> 26) != 18 || !(instr & 1)) return nullptr;
    UINT32 code = branchDest(from, instr);
    if (code < EXC_IMAGE_CODE_ADDR || (code & 3)) return nullptr;
    UINT32 place = (code - EXC_IMAGE_CODE_ADDR) / 4;
    if (place >= (UINT32)textPlaces.load(std::memory_order_acquire)) return nullptr;
    return (FUNCPTR)textPlace[place].load(std::memory_order_relaxed);
}

void excEnt(void) { entryCounts[0]++; }
void excExit(void) { entryCounts[1]++; }
void excCrtEnt(void) { entryCounts[2]++; }
void excCrtExit(void) { entryCounts[3]++; }
void intEnt(void) { entryCounts[4]++; }
void intExit(void) { entryCounts[5]++; }
void intCrtEnt(void) { entryCounts[6]++; }
void intCrtExit(void) { entryCounts[7]++; }

void excVecAttach(int vector) { cpuVecHandlerSet(vector, takeVector); }

void excGetInfoFromESF(int vecNum, const ESFPPC* f, EXC_INFO* info) {
    memset(info, 0, sizeof *info);
    info->valid = EXC_INFO_VEC | EXC_INFO_PC | EXC_INFO_MSR | EXC_INFO_DEAR | EXC_INFO_ESR | EXC_INFO_BEAR;
    info->vecOff = (UINT16)vecNum;
    info->cia = f->regSet.pc;
    info->msr = f->regSet.msr;
    info->dear = f->dear;
    info->esr = hwSprRead(SPR_ESR);
    info->bear = f->bear;
    info->besr = f->besr;
    info->errNo = f->errNo;
}

// The return addresses of the calls that led here, innermost first.
#if defined(__powerpc__) && !defined(__powerpc64__)
// The stack's back chain: each frame's first word is its caller's frame,
// whose second word holds the return address. (The host unwinder cannot
// step through a signal frame that qemu-user made.)
static int callChain(void** frames, int max) {
    const UINT32* sp = (const UINT32*)__builtin_frame_address(0);
    int n = 0;
    while (n < max) {
        const UINT32* next = (const UINT32*)(uintptr_t)sp[0];
        if (!next || next <= sp || (const char*)next - (const char*)sp > (1 << 20)) break;
        frames[n++] = (void*)(uintptr_t)next[1];
        sp = next;
    }
    return n;
}
#endif

// Another task's calls, from the registers its last switch saved: its
// place, then the return addresses along the frame chain (i386: each frame
// holds its caller's frame and above it the return address; PowerPC: the
// back chain, the return address in the caller's frame's second word). A
// frame that cannot be read or is not above the last, or a return address
// outside the image's code, ends the walk: code built without frame
// pointers leaves no chain to follow.
static int savedChain(const REG_SET* regs, UINT32* pcs, int max) {
    if (!regs || regs->pc == 0 || max <= 0) return 0;
    int n = 0;
    pcs[n++] = regs->pc;
#if defined(__powerpc__) && !defined(__powerpc64__)
    UINT32 frame = regs->gpr[G_REG_SP];
#else
    UINT32 frame = regs->gpr[G_REG_FP];
#endif
    for (bool first = true; n < max && frame != 0 && !(frame & 3); first = false) {
        UINT32 w[2];
        if (!readBytes(frame, w, sizeof w)) break;
        UINT32 next = w[0], ret = w[1];
#if defined(__powerpc__) && !defined(__powerpc64__)
        UINT32 up[2];
        if (next == 0 || !readBytes(next, up, sizeof up)) break;
        ret = up[1];
        // The saved place is the swap's own return: the first step finds it
        // again.
        if (first && ret == regs->pc) ret = 0;
#else
        (void)first;
#endif
        if (ret != 0) {
            if (ret < (UINT32)(uintptr_t)__executable_start || ret >= (UINT32)(uintptr_t)etext) break;
            pcs[n++] = ret;
        }
        if (next <= frame || next - frame > (1u << 20)) break;
        frame = next;
    }
    return n;
}

// Prints the calls pcs[first..n), each with the routine the next inner one
// is in.
static void printCalls(const UINT32* pcs, int first, int n, EXC_TRC_RTN rtn) {
    for (int k = first; k < n; k++) {
        UINT32 func = (UINT32)-1;
        if (k > first && sysSymTbl) {
            char name[MAX_SYS_SYM_LEN + 1];
            int value = 0;
            SYM_TYPE type;
            if (symFindByValue(sysSymTbl, pcs[k - 1], name, &value, &type) == OK) func = (UINT32)value;
        }
        rtn(pcs[k], func);
    }
}

void trcStack(const REG_SET* regs, EXC_TRC_RTN rtn, int tid) {
    if (!rtn) return;
    if (tid != 0 && tid != taskIdSelf()) {
        UINT32 pcs[32];
        int n = savedChain(regs, pcs, 32);
        if (n > 0) printCalls(pcs, 0, n, rtn);
        else if (regs) rtn(regs->pc, (UINT32)-1);
        return;
    }
    UINT32 pcs[40];
    Walk w{pcs, 32, 0, 0, false};
    if (regs && !readable(regs->pc, 1)) w.badPc = regs->pc;
#if defined(__powerpc__) && !defined(__powerpc64__)
    if (w.badPc) {
        // A call to a place that cannot be read left nothing on the stack:
        // the caller's return address is in the interrupted link register.
        w.stoppedAtBad = true;
    } else {
        void* frames[32];
        int m = callChain(frames, 32);
        for (int k = 0; k < m; k++) pcs[k] = (UINT32)(uintptr_t)frames[k];
        w.n = m;
    }
#else
    // A fault inside the unwinder (a frame it could not check) ends the walk
    // with the frames found so far. A call to a place that cannot be read:
    // the caller's return address is on top of the interrupted stack.
    sigjmp_buf jb;
    sigjmp_buf* outer = probeJmp;
    if (w.badPc) {
        w.stoppedAtBad = true;
    } else if (sigsetjmp(jb, 1) == 0) {
        probeJmp = &jb;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        _Unwind_Backtrace(walkFrame, &w);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    probeJmp = outer;
#endif
    int n = w.n;
    // Start at the faulting place when it is on this stack, else above the
    // tracer itself.
    int first = n > 1 ? 1 : n;
    if (regs) {
        for (int k = 0; k < n; k++) {
            if (pcs[k] == regs->pc || pcs[k] == regs->pc + 1) {
                first = k;
                break;
            }
        }
    }
    if (w.stoppedAtBad) {
        // A call to a place that cannot be read: that place, then the call's
        // return address when it is code (in the link register on PowerPC,
        // on top of the interrupted stack elsewhere).
        n = first = 0;
        pcs[n++] = regs->pc;
        UINT32 ret = 0;
#if defined(__powerpc__) && !defined(__powerpc64__)
        ret = regs->lr;
        if (readable(ret, 1)) pcs[n++] = ret;
#else
        if (readBytes(regs->gpr[G_REG_SP], &ret, sizeof ret) && readable(ret, 1)) pcs[n++] = ret;
#endif
    }
    printCalls(pcs, first, n, rtn);
}

void excTaskTopReset(void) {
    reportJmp = nullptr;
    probeJmp = nullptr;
}

void excCoreInit(void) {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFault;
    // On the signal stack where the thread has one (the processor's): a
    // task that ran off its stack's end faults on the guard page below it.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
    // The unwinder's first use loads what it needs; do it here, not in a
    // fault handler.
    UINT32 pcs[4];
    Walk w{pcs, 4, 0, 0, false};
    _Unwind_Backtrace(walkFrame, &w);
}

__attribute__((noinline)) void excInject(int vector, UINT32 dear, UINT32 esr) {
    ESFPPC f;
    memset(&f, 0, sizeof f);
    f.vecOff = (UINT32)vector;
    f.dear = dear;
    f.errNo = (UINT32)errno;
    fillRegs(f.regSet, (UINT32)(uintptr_t)__builtin_return_address(0),
             (UINT32)(uintptr_t)__builtin_frame_address(0), 0);
    enterException(vector, f, esr);
}

STATUS excInstrGet(UINT32 pc, UINT32* instr) {
    // Host code is not word aligned: read the four bytes as they lie, through
    // the kernel, so that a place that cannot be read is an error, not a
    // fault.
    UINT32 w;
    if (!pc || !instr || !readBytes(pc, &w, sizeof w)) return ERROR;
    *instr = w;
    return OK;
}

UINT32 excLastPc(void) { return lastPc; }

}  // extern "C"
