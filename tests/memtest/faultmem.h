// Memory with faults, for tests of memory tests: bytes whose bits are stuck
// at 0 or 1 (every store to their page is single-stepped and the stuck bits
// forced afterwards), and windows whose pages alias one another (one memory
// file mapped at several places), as shorted or stuck address lines do.
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace faultmem {

constexpr size_t kPage = 4096;

// Bits of `mask` in the bytes [offset, offset + len) always read as in `value`.
struct Stuck {
    size_t offset;
    size_t len;
    uint8_t mask;
    uint8_t value;
};

// Bit `bit` of the 32-bit word at `offset` always reads as `value`: the byte
// that holds it depends on the host's byte order.
inline Stuck wordBit(size_t offset, int bit, bool value) {
    size_t byte = static_cast<size_t>(bit / 8);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) byte = 3 - byte;
    uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    return {offset + byte, 1, mask, value ? mask : uint8_t{0}};
}

namespace detail {
inline uint8_t* base;
inline size_t size;
inline std::vector<Stuck>* faults;
inline uint8_t* pending;  // page whose store is being stepped

// Forces the stuck bits of the bytes in [from, to).
inline void apply(uint8_t* from, uint8_t* to) {
    for (const Stuck& s : *faults)
        for (size_t i = 0; i < s.len; i++) {
            volatile uint8_t* b = base + s.offset + i;
            if (b >= from && b < to) *b = static_cast<uint8_t>((*b & ~s.mask) | (s.value & s.mask));
        }
}

// One step of the faulting store: the handler returns, the store completes,
// and SIGTRAP comes before the next instruction.
#if defined(__i386__) || defined(__x86_64__)
// The trap flag single-steps the store.
inline void stepArm(void* ctx) { static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] |= 0x100; }
inline void stepDone(void* ctx) { static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_EFL] &= ~0x100; }
#elif defined(__powerpc__) && !defined(__powerpc64__)
// No single step from user mode (nor under qemu-user): the instruction after
// the store, which is never a branch, is replaced by an unconditional trap
// for one step and put back when it traps.
constexpr uint32_t kTrap = 0x7FE00008;  // tw 31, 0, 0
constexpr int kNip = 32;                // PT_NIP in the saved registers
inline uint32_t* patched;
inline uint32_t saved;

inline unsigned long& nip(void* ctx) { return static_cast<ucontext_t*>(ctx)->uc_mcontext.uc_regs->gregs[kNip]; }

inline void codePut(uint32_t* at, uint32_t insn) {
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(kPage - 1));
    mprotect(page, kPage, PROT_READ | PROT_WRITE | PROT_EXEC);
    *at = insn;
    __builtin___clear_cache(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + 1));
    mprotect(page, kPage, PROT_READ | PROT_EXEC);
}

inline void stepArm(void* ctx) {
    patched = reinterpret_cast<uint32_t*>(nip(ctx) + 4);
    saved = *patched;
    codePut(patched, kTrap);
}

inline void stepDone(void* ctx) {
    if (!patched) return;
    codePut(patched, saved);
    nip(ctx) = reinterpret_cast<uintptr_t>(patched);  // run the instruction put back
    patched = nullptr;
}
#else
#error "faultmem: no way to step one store on this processor"
#endif

inline bool faulty(size_t pageOff) {
    for (const Stuck& s : *faults)
        if (s.offset < pageOff + kPage && s.offset + s.len > pageOff) return true;
    return false;
}

inline void onSegv(int sig, siginfo_t* si, void* ctx) {
    uint8_t* a = static_cast<uint8_t*>(si->si_addr);
    if (a < base || a >= base + size) {
        signal(sig, SIG_DFL);  // not ours: fault again, fatally
        return;
    }
    pending = base + (static_cast<size_t>(a - base) & ~(kPage - 1));
    mprotect(pending, kPage, PROT_READ | PROT_WRITE);
    stepArm(ctx);
}

inline void onTrap(int, siginfo_t*, void* ctx) {
    stepDone(ctx);
    if (!pending) return;
    apply(pending, pending + kPage);
    mprotect(pending, kPage, PROT_READ);
    pending = nullptr;
}
}  // namespace detail

// Reserves size bytes aligned to `align` (a power of two, at least a page).
inline void* reserveAligned(size_t size, size_t align, int prot, int flags) {
    void* r = mmap(nullptr, size + align, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    uintptr_t a = (reinterpret_cast<uintptr_t>(r) + align - 1) & ~(align - 1);
    return reinterpret_cast<void*>(a);
}

// A fresh zeroed region of `size` bytes (a multiple of the page, aligned to
// `align`) with the given stuck bits; one per process.
inline uint8_t* stuckRegion(size_t size, std::vector<Stuck> faults, size_t align = kPage) {
    using namespace detail;
    void* p = reserveAligned(size, align, PROT_READ | PROT_WRITE, MAP_NORESERVE);
    if (p == nullptr) return nullptr;
    base = static_cast<uint8_t*>(p);
    detail::size = size;
    detail::faults = new std::vector<Stuck>(std::move(faults));
    apply(base, base + size);
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sa.sa_sigaction = onSegv;
    sigaction(SIGSEGV, &sa, nullptr);
    sa.sa_sigaction = onTrap;
    sigaction(SIGTRAP, &sa, nullptr);
    for (size_t off = 0; off < size; off += kPage)
        if (faulty(off)) mprotect(base + off, kPage, PROT_READ);
    return base;
}

// A window of pages.size() pages where window page i shows memory page
// pages[i]: pages that name the same memory page alias each other. The
// window is aligned to its size, so its address bits are those of the offsets.
inline uint8_t* aliasWindow(const std::vector<int>& pages, size_t pageSize = kPage) {
    int maxPage = 0;
    for (int p : pages) maxPage = p > maxPage ? p : maxPage;
    int fd = memfd_create("faultmem", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>((maxPage + 1) * pageSize)) != 0) return nullptr;
    size_t size = pages.size() * pageSize;
    void* r = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(r);
    void* w = reinterpret_cast<void*>((a + size - 1) / size * size);
    for (size_t i = 0; i < pages.size(); i++)
        if (mmap(static_cast<uint8_t*>(w) + i * pageSize, pageSize, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(pages[i] * pageSize)) == MAP_FAILED)
            return nullptr;
    close(fd);
    return static_cast<uint8_t*>(w);
}

}  // namespace faultmem
