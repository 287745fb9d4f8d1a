// The heap of firmware code: malloc and its family, and C++ new and delete,
// all from the system memory partition in the board's RAM.
//
// A throwing new that finds the heap exhausted reports it and suspends the
// calling task (firmware does not use exceptions across calls, and new must
// not return NULL); resumed, the task tries again. Outside a task (or at
// interrupt level, where nothing may be allocated) it stops the process.
// The nothrow forms return NULL.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pf/kernel.h"
#include "pf/mem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "platform/mem/mempriv.h"

namespace {

constexpr size_t PAGE = 4096;

bool powerOfTwo(size_t v) { return v && !(v & (v - 1)); }

void* alignedBlock(size_t alignment, size_t size) {
    if (!powerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return memPartAlignedAlloc(memSysPartId, size, alignment);
}

// The throwing new: never NULL.
void* newBlock(size_t size, size_t alignment) {
    for (;;) {
        void* p = memPartAlignedAlloc(memSysPartId, size, alignment);
        if (p) return p;
        bool task = mem::inTask();
        char* name = task ? taskName(0) : nullptr;
        kernelPolledPrintf("operator new: no memory for %u bytes%s%s%s\n", (unsigned)size, task ? "; task " : "",
                           task && name ? name : "", task ? " suspended" : ": stopping");
        if (!task) abort();
        taskSuspend(0);
    }
}

}  // namespace

extern "C" {

void* pf_malloc(size_t size) { return memPartAlloc(memSysPartId, size); }

void* pf_calloc(size_t n, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    void* p = memPartAlloc(memSysPartId, total);
    if (p) memset(p, 0, total);
    return p;
}

void* pf_realloc(void* p, size_t size) { return memPartRealloc(memSysPartId, static_cast<char*>(p), size); }

void pf_free(void* p) {
    if (p) memPartFree(memSysPartId, static_cast<char*>(p));
}

void pf_cfree(void* p) { pf_free(p); }

void* pf_memalign(size_t alignment, size_t size) { return alignedBlock(alignment, size); }

void* pf_valloc(size_t size) { return alignedBlock(PAGE, size); }

int pf_posix_memalign(void** out, size_t alignment, size_t size) {
    if (!out || !powerOfTwo(alignment) || alignment % sizeof(void*)) return EINVAL;
    int saved = errno;
    void* p = memPartAlignedAlloc(memSysPartId, size, alignment);
    errno = saved;
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* pf_aligned_alloc(size_t alignment, size_t size) { return alignedBlock(alignment, size); }

size_t pf_malloc_usable_size(void* p) { return memPartBlockSize(memSysPartId, p); }

char* pf_strdup(const char* s) {
    size_t n = strlen(s) + 1;
    char* d = static_cast<char*>(pf_malloc(n));
    if (d) memcpy(d, s, n);
    return d;
}

char* pf_strndup(const char* s, size_t n) {
    size_t len = strnlen(s, n);
    char* d = static_cast<char*>(pf_malloc(len + 1));
    if (d) {
        memcpy(d, s, len);
        d[len] = 0;
    }
    return d;
}

// ---------------------------------------------------------------- new and delete

void* pf__Znwj(unsigned size) { return newBlock(size, 16); }
void* pf__Znaj(unsigned size) { return newBlock(size, 16); }
void* pf__ZnwjRKSt9nothrow_t(unsigned size, const void*) { return memPartAlloc(memSysPartId, size); }
void* pf__ZnajRKSt9nothrow_t(unsigned size, const void*) { return memPartAlloc(memSysPartId, size); }
void* pf__ZnwjSt11align_val_t(unsigned size, unsigned alignment) { return newBlock(size, alignment); }
void* pf__ZnajSt11align_val_t(unsigned size, unsigned alignment) { return newBlock(size, alignment); }

void* pf__ZnwjSt11align_val_tRKSt9nothrow_t(unsigned size, unsigned alignment, const void*) {
    return alignedBlock(alignment, size);
}

void* pf__ZnajSt11align_val_tRKSt9nothrow_t(unsigned size, unsigned alignment, const void*) {
    return alignedBlock(alignment, size);
}

void pf__ZdlPv(void* p) { pf_free(p); }
void pf__ZdaPv(void* p) { pf_free(p); }
void pf__ZdlPvj(void* p, unsigned) { pf_free(p); }
void pf__ZdaPvj(void* p, unsigned) { pf_free(p); }
void pf__ZdlPvRKSt9nothrow_t(void* p, const void*) { pf_free(p); }
void pf__ZdaPvRKSt9nothrow_t(void* p, const void*) { pf_free(p); }
void pf__ZdlPvSt11align_val_t(void* p, unsigned) { pf_free(p); }
void pf__ZdaPvSt11align_val_t(void* p, unsigned) { pf_free(p); }
void pf__ZdlPvjSt11align_val_t(void* p, unsigned, unsigned) { pf_free(p); }
void pf__ZdaPvjSt11align_val_t(void* p, unsigned, unsigned) { pf_free(p); }

}  // extern "C"
