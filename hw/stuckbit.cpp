// The stuck data bit (see stuckbit.h).
//
// A store to the protected page raises SIGSEGV; the handler opens the page
// to writes and arranges for the thread to stop again right after the one
// instruction (the trap flag on x86; on PowerPC, where user mode cannot
// single-step, the next instruction is replaced by a trap for that one
// step). The SIGTRAP that follows forces the bit and protects the page
// again. One store is stepped at a time: a second thread that faults
// meanwhile yields and faults again.
#include "hw/stuckbit.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ucontext.h>

namespace {

constexpr uintptr_t kPage = 4096;

struct Mapping {
    UINT8* host;
    UINT32 off, len;
};

struct Fault {
    bool on = false;
    UINT32 offset = 0;
    UINT8 mask = 0, value = 0;  // in the byte that holds the bit
    UINT32 byteOff = 0;         // that byte's offset in the memory
    Mapping maps[4]{};
    struct sigaction oldSegv {}, oldTrap {};
    bool handlers = false;
};

Fault F;
std::atomic_flag stepping = ATOMIC_FLAG_INIT;
thread_local UINT8* pending;  // the page whose store this thread steps

#if defined(__i386__) || defined(__x86_64__)
void stepArm(void* ctx) { static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] |= 0x100; }
bool stepDone(void* ctx) {
    static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
    return true;
}
bool patchedTrap(void*) { return false; }
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr uint32_t kTrap = 0x7FE00008;  // tw 31, 0, 0
constexpr int kNip = 32;                // the saved registers' nip
uint32_t* patched;
uint32_t saved;

unsigned long& nip(void* ctx) { return static_cast<ucontext_t*>(ctx)->uc_mcontext.uc_regs->gregs[kNip]; }

void codePut(uint32_t* at, uint32_t insn) {
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(kPage - 1));
    mprotect(page, kPage, PROT_READ | PROT_WRITE | PROT_EXEC);
    *at = insn;
    __builtin___clear_cache(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + 1));
    mprotect(page, kPage, PROT_READ | PROT_EXEC);
}

void stepArm(void* ctx) {
    patched = reinterpret_cast<uint32_t*>(nip(ctx) + 4);
    saved = *patched;
    codePut(patched, kTrap);
}

bool stepDone(void* ctx) {
    if (!patched || nip(ctx) != reinterpret_cast<uintptr_t>(patched)) return false;
    codePut(patched, saved);
    patched = nullptr;  // the instruction put back runs next
    return true;
}

// Another thread ran into the trap put in for this one's step.
bool patchedTrap(void* ctx) { return patched && nip(ctx) == reinterpret_cast<uintptr_t>(patched); }
#else
#error "stuckbit: no way to step one store on this processor"
#endif

// The faulty page in a mapping, or NULL.
UINT8* pageIn(const Mapping& m) {
    if (!m.host || F.byteOff < m.off || F.byteOff >= m.off + m.len) return nullptr;
    return reinterpret_cast<UINT8*>(reinterpret_cast<uintptr_t>(m.host + (F.byteOff - m.off)) & ~(kPage - 1));
}

void force(const Mapping& m) {
    volatile UINT8* b = m.host + (F.byteOff - m.off);
    *b = static_cast<UINT8>((*b & ~F.mask) | F.value);
}

void chain(const struct sigaction& old, int sig, siginfo_t* si, void* ctx) {
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
        old.sa_sigaction(sig, si, ctx);
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL);  // fault again, as without us
        if (sig == SIGTRAP) raise(sig);
    }
}

void onSegv(int sig, siginfo_t* si, void* ctx) {
    if (!hwStuckBitFault(si->si_addr, ctx)) chain(F.oldSegv, sig, si, ctx);
}

void onTrap(int sig, siginfo_t* si, void* ctx) {
    if (pending && stepDone(ctx)) {
        for (const Mapping& m : F.maps)
            if (pageIn(m) == pending) force(m);
        mprotect(pending, kPage, PROT_READ);
        pending = nullptr;
        stepping.clear(std::memory_order_release);
        return;
    }
    if (patchedTrap(ctx)) {
        sched_yield();  // the stepping thread puts the instruction back
        return;
    }
    chain(F.oldTrap, sig, si, ctx);
}

void handlersOn() {
    if (F.handlers) return;
    F.handlers = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = onSegv;
    sigaction(SIGSEGV, &sa, &F.oldSegv);
    sa.sa_sigaction = onTrap;
    sigaction(SIGTRAP, &sa, &F.oldTrap);
}

}  // namespace

extern "C" {

void hwStuckBitSet(UINT32 offset, int bit, int value) {
    F.on = true;
    F.offset = offset & ~3u;
    int byte = bit / 8;
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) byte = 3 - byte;
    F.byteOff = F.offset + (UINT32)byte;
    F.mask = (UINT8)(1u << (bit % 8));
    F.value = value ? F.mask : 0;
}

void hwStuckBitMapped(UINT8* host, UINT32 off, UINT32 len) {
    if (!F.on || !host) return;
    for (Mapping& m : F.maps) {
        if (m.host) continue;
        m = {host, off, len};
        UINT8* page = pageIn(m);
        if (!page) {
            m.host = nullptr;
            return;
        }
        handlersOn();
        force(m);
        mprotect(page, kPage, PROT_READ);
        return;
    }
}

void hwStuckBitUnmapped(UINT8* host) {
    for (Mapping& m : F.maps)
        if (m.host == host) m.host = nullptr;
}

BOOL hwStuckBitFault(void* addr, void* ctx) {
    if (!F.on) return FALSE;
    UINT8* a = static_cast<UINT8*>(addr);
    for (const Mapping& m : F.maps) {
        UINT8* page = pageIn(m);
        if (!page || a < page || a >= page + kPage) continue;
        if (stepping.test_and_set(std::memory_order_acquire)) {
            sched_yield();  // another store is being stepped: fault again
            return TRUE;
        }
        pending = page;
        mprotect(page, kPage, PROT_READ | PROT_WRITE);
        stepArm(ctx);
        return TRUE;
    }
    return FALSE;
}

}  // extern "C"
