// Kernel objects (task records, semaphores, message queues, watchdogs) come
// from chunks that are never given back, so that a stale id stays readable
// and fails its magic check instead of touching freed host memory.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kpriv.h"

namespace kern {

namespace {
// Objects are carved from chunks that are never given back; the chunk list
// keeps them reachable for the leak checker, and a stale id stays readable.
std::mutex objLock;
constexpr size_t OBJ_GRAIN = 16;
constexpr size_t OBJ_CLASSES = 512;  // up to 8 KiB
constexpr size_t CHUNK = 64 * 1024;
void* objFreeList[OBJ_CLASSES];
struct Chunk {
    Chunk* next;
};
Chunk* chunks;
char* chunkPos;
char* chunkEnd;
// Chunk bases, for telling a kernel object's address from any other value.
constexpr int MAX_CHUNKS = 4096;
std::atomic<char*> chunkBase[MAX_CHUNKS];
std::atomic<int> chunkCount{0};
}  // namespace

bool objValid(const void* p, size_t size) {
    uintptr_t c = reinterpret_cast<uintptr_t>(p);
    if (c + size < c) return false;
    int n = chunkCount.load(std::memory_order_acquire);
    for (int k = n - 1; k >= 0; k--) {
        uintptr_t base = reinterpret_cast<uintptr_t>(chunkBase[k].load(std::memory_order_relaxed));
        if (c >= base + OBJ_GRAIN && c + size <= base + CHUNK) return ((c - base) % OBJ_GRAIN) == 0;
    }
    return false;
}

void* objAlloc(size_t size) {
    size_t cls = (size + OBJ_GRAIN - 1) / OBJ_GRAIN;
    if (cls == 0) cls = 1;
    if (cls >= OBJ_CLASSES) return calloc(1, size);
    size_t bytes = cls * OBJ_GRAIN;
    std::lock_guard<std::mutex> lk(objLock);
    void* p = objFreeList[cls];
    if (p) {
        objFreeList[cls] = ((void**)p)[1];
        memset(p, 0, bytes);
        return p;
    }
    if (!chunkPos || chunkPos + bytes > chunkEnd) {
        auto* c = static_cast<Chunk*>(calloc(1, CHUNK));
        if (!c) return nullptr;
        c->next = chunks;
        chunks = c;
        int n = chunkCount.load(std::memory_order_relaxed);
        if (n < MAX_CHUNKS) {
            chunkBase[n].store(reinterpret_cast<char*>(c), std::memory_order_relaxed);
            chunkCount.store(n + 1, std::memory_order_release);
        }
        chunkPos = reinterpret_cast<char*>(c) + OBJ_GRAIN;
        chunkEnd = reinterpret_cast<char*>(c) + CHUNK;
    }
    p = chunkPos;
    chunkPos += bytes;
    return p;
}

void objFree(void* p, size_t size) {
    if (!p) return;
    size_t cls = (size + OBJ_GRAIN - 1) / OBJ_GRAIN;
    if (cls == 0) cls = 1;
    if (cls >= OBJ_CLASSES) {
        free(p);
        return;
    }
    // The first word (every kernel object's magic) stays cleared; the
    // free-list link lives in the second.
    std::lock_guard<std::mutex> lk(objLock);
    memset(p, 0, cls * OBJ_GRAIN);
    ((void**)p)[1] = objFreeList[cls];
    objFreeList[cls] = p;
}

}  // namespace kern
