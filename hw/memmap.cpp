// The board's physical address space in the process: the fixed windows kept
// free from the start, processor RAM and its PCI alias, the regions later
// models map (memory board DRAM, NVRAM, flash) with their state files, and
// the translation from a physical address to the host pointer standing for
// it.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define HW_ASAN 1
#endif

#include "hw/bus.h"
#include "hw/memmap_priv.h"
#include "hw/statefile.h"
#include "pf/kernel.h"

static_assert(sizeof(void*) == 4, "the board's address space needs a 32-bit process");

namespace {

constexpr UINT32 PAGE = 4096;
constexpr UINT64 SPACE_END = 1ull << 32;

// A window kept free for the board: an inaccessible mapping that the
// board's own regions replace and give back to.
struct Window {
    UINT32 base;
    UINT32 size;
    bool held;
};

// One mapped region: host memory standing for [phys, phys + size).
struct Region {
    UINT32 phys;
    UINT32 size;
    char* host;           // where it is mapped (phys itself unless relocated)
    int fd;               // backing: state file or anonymous memory file
    UINT32 fileOff;       // offset of phys in the backing
    bool anonymous;       // backing is a private memory file (copied on fork)
    bool inWindow;        // lies in a kept window: unmapping re-reserves it
    bool ram;             // processor RAM or its alias: never unmapped
    std::vector<UINT8> readOnly;  // per page
    UINT32 roPages;               // how many of them are read-only
};

std::mutex mapLock;
Window windows[] = {
    {0, 0, false},  // RAM, from the lowest page the host allows (set at start)
    {HW_PCI_ALIAS_BASE, HW_RAM_SIZE, false},
#ifndef HW_ASAN
    {HW_DDF_WINDOW_BASE, HW_DDF_WINDOW_SIZE, false},
#endif
    {HW_NVRAM_WINDOW_BASE, HW_NVRAM_WINDOW_SIZE, false},
};
std::vector<Region>* regions;  // made at start, never freed

UINT32 ramLow = 0;  // lowest RAM address mapped at its own address
std::atomic<bool> ramMapped{false};
std::atomic<bool> aliasGuarded{false};  // a page of RAM's PCI alias was made read-only
// Changes with every change of the regions or their pages' protection
// (under mapLock), so that what a thread found of them may be kept.
std::atomic<UINT32> mapGen{0};

// The last regions a thread's DMA reached, newest first, as they were at
// generation gen: a device model's next access there needs no lock.
struct RegionSeen {
    UINT32 gen;
    UINT32 phys, size;
    char* host;
    bool writable;  // no page of it read-only
};
thread_local RegionSeen seen[2] = {{~0u, 0, 0, nullptr, false}, {~0u, 0, 0, nullptr, false}};

void changedLocked() { mapGen.fetch_add(1, std::memory_order_release); }

// What this thread found of a region, kept (under mapLock).
void rememberLocked(const Region& r) {
    seen[1] = seen[0];
    seen[0] = {mapGen.load(std::memory_order_relaxed), r.phys, r.size, r.host, r.roPages == 0};
}

// The host memory of [phys, phys + len) in a region this thread reached
// before and that has not changed since, or NULL.
char* seenHost(UINT32 phys, UINT32 len, bool write) {
    UINT32 gen = mapGen.load(std::memory_order_acquire);
    for (const RegionSeen& r : seen)
        if (r.gen == gen && phys - r.phys < r.size && len <= r.size - (phys - r.phys) && (!write || r.writable))
            return r.host + (phys - r.phys);
    return nullptr;
}

void countReadOnlyLocked(Region& r) {
    r.roPages = 0;
    for (UINT8 ro : r.readOnly) r.roPages += ro ? 1 : 0;
    changedLocked();
}
int ramFd = -1;

HwReportRtn reportRtn = nullptr;
std::mutex onceLock;
std::unordered_set<std::string>* onceTexts;
std::unordered_set<UINT64>* onceKeys;
constexpr size_t ONCE_MAX = 4096;  // distinct reports kept; later ones are dropped

UINT32 pageUp(UINT64 v) { return (UINT32)((v + PAGE - 1) & ~(UINT64)(PAGE - 1)); }

bool overlaps(UINT64 a, UINT64 alen, UINT64 b, UINT64 blen) { return a < b + blen && b < a + alen; }

UINT32 lowestHostPage() {
    UINT32 low = 65536;
    if (FILE* f = fopen("/proc/sys/vm/mmap_min_addr", "re")) {
        unsigned long v;
        if (fscanf(f, "%lu", &v) == 1) low = (UINT32)v;
        fclose(f);
    }
    low = pageUp(low);
    return low ? low : PAGE;
}

bool reserve(UINT32 base, UINT32 size, bool fixed) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed ? MAP_FIXED : MAP_FIXED_NOREPLACE);
    void* p = mmap((void*)(uintptr_t)base, size, PROT_NONE, flags, -1, 0);
    if (p == MAP_FAILED) return false;
    if (p != (void*)(uintptr_t)base) {  // a kernel without MAP_FIXED_NOREPLACE
        munmap(p, size);
        return false;
    }
    return true;
}

Window* windowFor(UINT32 phys, UINT32 len, bool* partial) {
    *partial = false;
    for (Window& w : windows) {
        if (!w.size || !overlaps(phys, len, w.base, w.size)) continue;
        if (w.held && phys >= w.base && (UINT64)phys + len <= (UINT64)w.base + w.size) return &w;
        *partial = true;
        return nullptr;
    }
    return nullptr;
}

Region* regionAtLocked(UINT32 phys, UINT32 len) {
    for (Region& r : *regions)
        if (phys >= r.phys && (UINT64)phys + len <= (UINT64)r.phys + r.size) return &r;
    return nullptr;
}

void reportText(const char* text) {
    if (reportRtn)
        reportRtn(text);
    else
        kernelPolledPuts(text);
}

int newMemFile(const char* name, UINT32 size, bool keepOnExec) {
    int fd = memfd_create(name, keepOnExec ? 0 : MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, size) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Where a region of [phys, phys + len) goes: 0 at its own address, 1 at an
// address the host picks (relocated), -1 with errno when it cannot be mapped.
int placeLocked(UINT32 phys, UINT32 len, Window** win) {
    *win = nullptr;
    for (Region& r : *regions) {
        if (overlaps(phys, len, r.phys, r.size)) {
            errno = EEXIST;
            return -1;
        }
    }
#ifdef HW_ASAN
    if (overlaps(phys, len, HW_DDF_WINDOW_BASE, HW_DDF_WINDOW_SIZE)) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
#endif
    if ((UINT64)phys + len > HW_HOST_TOP) {
        if (phys < HW_HOST_TOP) {  // straddles the host's part: no single placement
            errno = EADDRNOTAVAIL;
            return -1;
        }
        return 1;
    }
    if (phys < ramLow) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    bool partial;
    *win = windowFor(phys, len, &partial);
    if (partial) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}

// Maps fd at the chosen place; returns the host address or nullptr.
char* mapAt(UINT32 phys, UINT32 len, int place, Window* win, int fd, UINT32 off, int prot) {
    void* want = place == 1 ? nullptr : (void*)(uintptr_t)phys;
    int flags = MAP_SHARED;
    if (place == 0) flags |= win ? MAP_FIXED : MAP_FIXED_NOREPLACE;
    void* p = mmap(want, len, prot, flags, fd, off);
    if (p == MAP_FAILED) {
        if (errno == EEXIST) errno = EADDRINUSE;
        return nullptr;
    }
    if (place == 0 && p != want) {
        munmap(p, len);
        errno = EADDRINUSE;
        return nullptr;
    }
    return static_cast<char*>(p);
}

void addRegionLocked(UINT32 phys, UINT32 len, char* host, int fd, UINT32 off, bool anon, Window* win, bool ram,
                     bool ro) {
    Region r;
    r.phys = phys;
    r.size = len;
    r.host = host;
    r.fd = fd;
    r.fileOff = off;
    r.anonymous = anon;
    r.inWindow = win != nullptr;
    r.ram = ram;
    r.readOnly.assign(len / PAGE, ro ? 1 : 0);
    r.roPages = ro ? len / PAGE : 0;
    regions->push_back(std::move(r));
    changedLocked();
}

// ---------------------------------------------------------------- RAM

const char* const RAM_FD_ENV = "BF_RAM_FD";

// The RAM a board reset of this very process left open: the variable names
// the file and the process, and the file must be our RAM file.
int adoptKeptRam() {
    const char* env = getenv(RAM_FD_ENV);
    if (!env) return -1;
    int fd = -1;
    long pid = -1;
    if (sscanf(env, "%d:%ld", &fd, &pid) != 2 || fd < 0 || pid != (long)getpid()) return -1;
    struct stat st;
    if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0 || st.st_size != (off_t)HW_RAM_SIZE) return -1;
    char link[64], target[128];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    if (strncmp(target, "/memfd:bf-ram", 13) != 0) return -1;
    return fd;
}

void clearRamLocked() {
    if (fallocate(ramFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, HW_RAM_SIZE) != 0)
        memset((void*)(uintptr_t)HW_PCI_ALIAS_BASE, 0, HW_RAM_SIZE);
}

// Fails with a text for the caller to report once the lock is released.
STATUS mapRamLocked(bool warm, char* why, size_t whyLen) {
    int fd = warm ? adoptKeptRam() : -1;
    if (fd < 0) fd = newMemFile("bf-ram", HW_RAM_SIZE, true);  // kept open across a reset's exec
    if (fd < 0) {
        snprintf(why, whyLen, "hwRamInit: cannot make the RAM file: %s\n", strerror(errno));
        return ERROR;
    }
    Window* ramWin = windows[0].held ? &windows[0] : nullptr;
    Window* aliasWin = windows[1].held ? &windows[1] : nullptr;
    char* ram = mapAt(ramLow, HW_RAM_SIZE - ramLow, 0, ramWin, fd, ramLow, PROT_READ | PROT_WRITE);
    char* alias = ram ? mapAt(HW_PCI_ALIAS_BASE, HW_RAM_SIZE, 0, aliasWin, fd, 0, PROT_READ | PROT_WRITE) : nullptr;
    if (!ram || !alias) {
        snprintf(why, whyLen, "hwRamInit: cannot map RAM at 0x%08x and 0x%08x: %s\n", ramLow, HW_PCI_ALIAS_BASE,
                 strerror(errno));
        if (ram) munmap(ram, HW_RAM_SIZE - ramLow);
        close(fd);
        return ERROR;
    }
    ramFd = fd;
    addRegionLocked(ramLow, HW_RAM_SIZE - ramLow, ram, fd, ramLow, true, ramWin, true, false);
    addRegionLocked(HW_PCI_ALIAS_BASE, HW_RAM_SIZE, alias, fd, 0, true, aliasWin, true, false);
    char val[32];
    snprintf(val, sizeof val, "%d:%ld", fd, (long)getpid());
    setenv(RAM_FD_ENV, val, 1);
#ifdef HW_ASAN
    // Host objects that only firmware data in RAM points to are still in use.
    __lsan_register_root_region(ram, HW_RAM_SIZE - ramLow);
#endif
    ramMapped.store(true, std::memory_order_release);
    return OK;
}

void ensureRam() {
    if (!ramMapped.load(std::memory_order_acquire)) hwRamInit(TRUE);
}

// ---------------------------------------------------------------- fork

// A child made by fork must not share RAM (or any anonymous region) with its
// parent: it gets a private copy of each backing file, mapped where the
// parent's was.
void forkPrepare() { mapLock.lock(); }
void forkParent() { mapLock.unlock(); }

void copyFile(int from, int to, UINT32 size) {
    static char buf[65536];
    off_t pos = 0;
    while (pos < (off_t)size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        for (off_t o = data; o < hole;) {
            size_t n = (size_t)std::min<off_t>((off_t)sizeof buf, hole - o);
            ssize_t r = pread(from, buf, n, o);
            if (r <= 0) return;
            if (pwrite(to, buf, (size_t)r, o) != r) return;
            o += r;
        }
        pos = hole;
    }
}

void forkChild() {
    // Regions that share a backing file (RAM and its alias, a region and
    // its aliases) share the new copy too. Every file is copied before any
    // descriptor is replaced.
    constexpr int MAX = 128;
    struct File {
        dev_t dev;
        ino_t ino;
        int from;  // a descriptor of the parent's file
        int copy;  // the child's own
    } files[MAX];
    int group[MAX];
    int nFiles = 0, n = 0;
    for (Region& r : *regions) {
        if (n == MAX) break;
        int g = -1;
        struct stat st;
        if (r.anonymous && fstat(r.fd, &st) == 0) {
            for (int k = 0; k < nFiles && g < 0; k++)
                if (files[k].dev == st.st_dev && files[k].ino == st.st_ino) g = k;
            if (g < 0) {
                int copy = memfd_create(r.fd == ramFd ? "bf-ram" : "bf-mem", r.fd == ramFd ? 0 : MFD_CLOEXEC);
                if (copy >= 0 && ftruncate(copy, st.st_size) == 0) {
                    copyFile(r.fd, copy, (UINT32)st.st_size);
                    files[nFiles] = {st.st_dev, st.st_ino, r.fd, copy};
                    g = nFiles++;
                } else if (copy >= 0) {
                    close(copy);
                }
            }
        }
        group[n++] = g;
    }
    for (int k = 0; k < n; k++) {
        if (group[k] < 0) continue;
        Region& r = (*regions)[k];
        int copy = files[group[k]].copy;
        mmap(r.host, r.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, copy, r.fileOff);
        for (UINT32 pg = 0; pg < r.size / PAGE; pg++)
            if (r.readOnly[pg]) mprotect(r.host + pg * PAGE, PAGE, PROT_READ);
        dup3(copy, r.fd, r.fd == ramFd ? 0 : O_CLOEXEC);  // the same descriptor number, now the child's own file
    }
    for (int k = 0; k < nFiles; k++) close(files[k].copy);
    mapLock.unlock();
}

// ---------------------------------------------------------------- DMA

// The host memory a DMA of [phys, phys + len) reaches in the regions;
// NULL with errno EFAULT, reported once per address, when it lies in no one
// region or, for a write, touches a read-only page.
__attribute__((noinline)) char* dmaRegionHost(const char* rtn, UINT32 phys, UINT32 len, bool write, bool quiet) {
    char* host = nullptr;
    const char* why = "no memory";
    {
        std::lock_guard<std::mutex> lk(mapLock);
        Region* r = (UINT64)phys + len <= SPACE_END ? regionAtLocked(phys, len) : nullptr;
        if (r) {
            host = r->host + (phys - r->phys);
            rememberLocked(*r);
            UINT32 last = (UINT32)(((UINT64)phys + len - 1 - r->phys) / PAGE);
            for (UINT32 pg = (phys - r->phys) / PAGE; write && pg <= last; pg++) {
                if (r->readOnly[pg]) {
                    host = nullptr;
                    why = "read-only memory";
                    break;
                }
            }
        }
    }
    if (!host && !quiet) {
        char text[112];
        snprintf(text, sizeof text, "%s: %s at 0x%08x (%u bytes)\n", rtn, why, phys, len);
        hwReportOncePer(HW_ONCE_DMA, phys, text);
        errno = EFAULT;
    }
    return host;
}

// The same, RAM (the commonest case by far) decided here.
inline char* dmaHost(const char* rtn, UINT32 phys, UINT32 len, bool write, bool quiet = false) {
    if (ramMapped.load(std::memory_order_acquire)) {
        if ((UINT64)phys + len <= HW_RAM_SIZE)
            return (char*)(uintptr_t)(HW_PCI_ALIAS_BASE + phys);  // RAM, low pages included
        // RAM through its PCI alias (where PCI masters such as the SCSI
        // chips reach it), mapped at its own address, unless a page of it
        // was ever made read-only: a write then has its pages checked.
        if (phys - HW_PCI_ALIAS_BASE < HW_RAM_SIZE && len <= HW_RAM_SIZE - (phys - HW_PCI_ALIAS_BASE) &&
            !(write && aliasGuarded.load(std::memory_order_acquire)))
            return (char*)(uintptr_t)phys;
    }
    if (char* host = seenHost(phys, len, write)) return host;
    return dmaRegionHost(rtn, phys, len, write, quiet);
}

// ---------------------------------------------------------------- start

#if defined(__powerpc__)
// The big-endian build runs under qemu-user, whose loader puts its own
// mappings (the interpreter, the libraries, the first stack) just below
// 0x40000000, in the memory board's window. The build links this zero-filled
// placeholder at the window's address (cmake/ppc.cmake), so that the loader
// leaves the window free; the start gives it back to the window.
asm(".section .bfwindow,\"aw\",@nobits\n"
    ".globl hwWindowPlaceholder\n"
    "hwWindowPlaceholder:\n"
    ".space 0x20000000\n"
    ".previous\n");
extern "C" char hwWindowPlaceholder[];
static_assert(HW_DDF_WINDOW_BASE == 0x20000000u && HW_DDF_WINDOW_SIZE == 0x20000000u,
              "the placeholder's place and size (here and in cmake/ppc.cmake) are the window's");

bool placeholderHolds(const Window& w) {
    UINT32 at = (UINT32)(uintptr_t)hwWindowPlaceholder;
    return w.size && w.base >= at && (UINT64)w.base + w.size <= (UINT64)at + HW_DDF_WINDOW_SIZE;
}
#else
bool placeholderHolds(const Window&) { return false; }
#endif

// Runs before any other constructor of the process, and so before host
// threads and heaps can take the board's addresses.
__attribute__((constructor(101))) void keepBoardWindows() {
    regions = new std::vector<Region>;
    onceTexts = new std::unordered_set<std::string>;
    onceKeys = new std::unordered_set<UINT64>;
    ramLow = lowestHostPage();
    windows[0] = {ramLow, HW_RAM_SIZE - ramLow, false};
    for (Window& w : windows)
        w.held = reserve(w.base, w.size, false) || (placeholderHolds(w) && reserve(w.base, w.size, true));
    pthread_atfork(forkPrepare, forkParent, forkChild);
}

}  // namespace

// ---------------------------------------------------------------- private

void hwReportOncePer(int kind, UINT32 key, const char* text) {
    {
        std::lock_guard<std::mutex> lk(onceLock);
        if (onceKeys->size() >= ONCE_MAX || !onceKeys->insert((UINT64)kind << 32 | key).second) return;
    }
    reportText(text);
}

extern "C" {

// ---------------------------------------------------------------- regions

void* hwMemMap(UINT32 phys, UINT32 size, const char* stateFile, int fill, BOOL readOnly) {
    if (!size || (phys & (PAGE - 1)) || (UINT64)phys + size > SPACE_END) {
        errno = EINVAL;
        return nullptr;
    }
    UINT32 len = pageUp(size);
    if ((UINT64)phys + len > SPACE_END) {
        errno = EINVAL;
        return nullptr;
    }
    ensureRam();
    std::lock_guard<std::mutex> lk(mapLock);
    Window* win;
    int place = placeLocked(phys, len, &win);
    if (place < 0) return nullptr;
    int fd;
    if (stateFile) {
        fd = open(stateFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0 || ((UINT64)st.st_size < len && !hwFileFill(fd, (UINT64)st.st_size, len, fill))) {
            int e = errno ? errno : EIO;
            close(fd);
            errno = e;
            return nullptr;
        }
    } else {
        fd = newMemFile("bf-mem", len, false);
        if (fd < 0) return nullptr;
    }
    bool fillNow = !stateFile && (fill & 0xFF) != 0;
    int prot = readOnly && !fillNow ? PROT_READ : PROT_READ | PROT_WRITE;
    char* host = mapAt(phys, len, place, win, fd, 0, prot);
    if (!host) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    if (fillNow) {
        memset(host, fill, len);
        if (readOnly) mprotect(host, len, PROT_READ);
    }
    addRegionLocked(phys, len, host, fd, 0, !stateFile, win, false, readOnly);
    return host;
}

void* hwMemAlias(UINT32 aliasPhys, UINT32 srcPhys, UINT32 size) {
    if (!size || (aliasPhys & (PAGE - 1)) || (srcPhys & (PAGE - 1)) || (UINT64)aliasPhys + size > SPACE_END) {
        errno = EINVAL;
        return nullptr;
    }
    UINT32 len = pageUp(size);
    ensureRam();
    std::lock_guard<std::mutex> lk(mapLock);
    Region* src = regionAtLocked(srcPhys, len);
    if (!src) {
        errno = EINVAL;
        return nullptr;
    }
    UINT32 off = src->fileOff + (srcPhys - src->phys);
    UINT32 firstPage = (srcPhys - src->phys) / PAGE;
    std::vector<UINT8> ro(src->readOnly.begin() + firstPage, src->readOnly.begin() + firstPage + len / PAGE);
    int srcFd = src->fd;
    bool anon = src->anonymous;
    Window* win;
    int place = placeLocked(aliasPhys, len, &win);
    if (place < 0) return nullptr;
    int fd = fcntl(srcFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    char* host = mapAt(aliasPhys, len, place, win, fd, off, PROT_READ | PROT_WRITE);
    if (!host) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    for (UINT32 pg = 0; pg < len / PAGE; pg++)
        if (ro[pg]) mprotect(host + pg * PAGE, PAGE, PROT_READ);
    addRegionLocked(aliasPhys, len, host, fd, off, anon, win, false, false);
    regions->back().readOnly = ro;
    countReadOnlyLocked(regions->back());
    return host;
}

STATUS hwMemProtect(UINT32 phys, UINT32 size, BOOL readOnly) {
    if (!size) {
        errno = EINVAL;
        return ERROR;
    }
    UINT32 first = phys & ~(PAGE - 1);
    UINT64 end = ((UINT64)phys + size + PAGE - 1) & ~(UINT64)(PAGE - 1);
    std::lock_guard<std::mutex> lk(mapLock);
    Region* r = end <= SPACE_END ? regionAtLocked(first, (UINT32)(end - first)) : nullptr;
    if (!r) {
        errno = EINVAL;
        return ERROR;
    }
    UINT32 off = first - r->phys;
    if (mprotect(r->host + off, (size_t)(end - first), readOnly ? PROT_READ : PROT_READ | PROT_WRITE) != 0)
        return ERROR;
    for (UINT32 pg = off / PAGE; pg < (UINT32)((end - r->phys) / PAGE); pg++) r->readOnly[pg] = readOnly ? 1 : 0;
    countReadOnlyLocked(*r);
    if (readOnly && r->phys == HW_PCI_ALIAS_BASE) aliasGuarded.store(true, std::memory_order_release);
    return OK;
}

STATUS hwMemUnmap(UINT32 phys, UINT32 size) {
    UINT32 len = pageUp(size);
    std::lock_guard<std::mutex> lk(mapLock);
    for (size_t k = 0; k < regions->size(); k++) {
        Region& r = (*regions)[k];
        if (r.phys != phys || r.size != len) continue;
        if (r.ram) {
            errno = EPERM;
            return ERROR;
        }
        if (r.inWindow)
            reserve(r.phys, r.size, true);
        else
            munmap(r.host, r.size);
        close(r.fd);
        regions->erase(regions->begin() + (long)k);
        changedLocked();
        return OK;
    }
    errno = EINVAL;
    return ERROR;
}

void* hwPhysPtr(UINT32 phys) {
    if (ramMapped.load(std::memory_order_acquire)) {
        if (phys < HW_RAM_SIZE) {
            if (phys >= ramLow) return (void*)(uintptr_t)phys;
            return (void*)(uintptr_t)(HW_PCI_ALIAS_BASE + phys);
        }
        if (phys - HW_PCI_ALIAS_BASE < HW_RAM_SIZE) return (void*)(uintptr_t)phys;
    }
    if (char* host = seenHost(phys, 1, false)) return host;
    std::lock_guard<std::mutex> lk(mapLock);
    Region* r = regionAtLocked(phys, 1);
    if (!r) return nullptr;
    rememberLocked(*r);
    return r->host + (phys - r->phys);
}

STATUS hwDmaRead(UINT32 phys, void* buf, UINT32 len) {
    if (!len) return OK;
    char* host = dmaHost("hwDmaRead", phys, len, false);
    if (!host) return ERROR;
    memcpy(buf, host, len);
    return OK;
}

STATUS hwDmaWrite(UINT32 phys, const void* buf, UINT32 len) {
    if (!len) return OK;
    char* host = dmaHost("hwDmaWrite", phys, len, true);
    if (!host) return ERROR;
    memcpy(host, buf, len);
    return OK;
}

void* hwDmaHost(UINT32 phys, UINT32 len, int write) {
    if (!len) return nullptr;
    return dmaHost("hwDmaHost", phys, len, write != 0, true);
}

// ---------------------------------------------------------------- RAM

STATUS hwRamInit(BOOL warm) {
    char why[160];
    {
        std::lock_guard<std::mutex> lk(mapLock);
        if (ramMapped.load(std::memory_order_acquire)) {
            if (!warm) clearRamLocked();
            return OK;
        }
        if (mapRamLocked(warm, why, sizeof why) == OK) return OK;
    }
    reportText(why);
    return ERROR;
}

UINT32 hwRamLow(void) { return ramLow; }

void* hwLowAddr(UINT32 phys) {
    ensureRam();
    return hwPhysPtr(phys);
}

// ---------------------------------------------------------------- reports

HwReportRtn hwReportRtnSet(HwReportRtn rtn) {
    HwReportRtn old = reportRtn;
    reportRtn = rtn;
    return old;
}

void hwReport(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    reportText(buf);
}

void hwUnimp(const char* model, const char* fmt, ...) {
    char what[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    char text[256];
    snprintf(text, sizeof text, "%s: not emulated: %s\n", model ? model : "?", what);
    {
        std::lock_guard<std::mutex> lk(onceLock);
        if (onceTexts->size() >= ONCE_MAX || !onceTexts->insert(text).second) return;
    }
    reportText(text);
}

}  // extern "C"
