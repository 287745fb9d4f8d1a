// Stand-ins for what the memory service reaches outside itself, for the
// tests of the memory service and of the large-buffer pools: a memory board
// whose memory is host memory, and an event service that records what is
// posted (in place of the real one, which the test executables then do not
// link). Include in one source file of a test executable.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "core/csSrvc.h"
#include "pf/intr.h"
#include "pf/types.h"

namespace fake {

struct Board {
    bool present = false;     // findIop finds the I/O processor
    bool dramOk = true;       // vaskDramInit
    bool scrubOk = true;      // vaskDmaScrub
    UINT32 base = 0;
    int megs = 0;
    int banks = 1;
    int findCalls = 0;
};
inline Board board;

// A fitted board of megs MiB whose memory is the host memory at base.
inline UINT32 useBoard(UINT32 base, int megs) {
    board.present = true;
    board.base = base;
    board.megs = megs;
    return base;
}

// Host memory standing for a board of megs MiB, aligned to 16 MiB as the
// board's window is (pages are only taken when touched).
inline UINT32 mapBoard(int megs, int banks = 1) {
    const size_t align = 16u << 20;
    void* r = mmap(nullptr, (static_cast<size_t>(megs) << 20) + align, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return 0;
    void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(r) + align - 1) & ~(align - 1));
    board.banks = banks;
    return useBoard(static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)), megs);
}

struct Event {
    UINT32 producer;
    int cls, code;
    UINT32 word[12];
};
inline std::vector<Event> events;
inline std::vector<std::string> logs;
inline std::vector<std::string> panics;
inline std::vector<bool> panicAtIntLevel;

// A message text as the event service formats it (128 bytes at most).
inline std::string text(const char* fmt, va_list ap) {
    char buf[128];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

}  // namespace fake

extern "C" {

int findIop(void) {
    fake::board.findCalls++;
    return fake::board.present ? 0 : -1;
}
int vaskDramInit(void) { return fake::board.dramOk ? 0 : -1; }
int vaskDmaScrub(void) { return fake::board.scrubOk ? 0 : -1; }
UINT32 iopGetBase(void) { return fake::board.present ? fake::board.base : 0; }
int iopGetBanks(void) { return fake::board.present ? fake::board.banks : 0; }
int iopGetMegs(void) { return fake::board.present ? fake::board.megs : 0; }

int csPostEvent(CsEventMessage* m) {
    fake::Event e{};
    e.producer = m->producer.get();
    e.cls = m->evClass.get();
    e.code = m->evCode.get();
    for (int i = 0; i < 12; i++) e.word[i] = csEvWord(m, i);
    fake::events.push_back(e);
    return 0;
}

int csLogMsg(UINT32, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fake::logs.push_back(fake::text(fmt, ap));
    va_end(ap);
    return 0;
}

void csPanic(UINT32, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fake::panics.push_back(fake::text(fmt, ap));
    va_end(ap);
    fake::panicAtIntLevel.push_back(intContext());
}

}  // extern "C"
