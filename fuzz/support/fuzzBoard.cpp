// What the fuzzing harnesses share.
#include "support/fuzzBoard.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/task.h"

namespace fuzz {

// At 255, the lowest priority, the caller yields to ready tasks with smaller numbers and continues
// once they block; then the priority read beforehand is restored.
void settle() {
    int pri = 0;
    taskPriorityGet(0, &pri);
    taskPrioritySet(0, 255);
    taskPrioritySet(0, pri);
}

void need(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    abort();
}

void kernelUp() {
    static bool up = false;
    if (up) return;
    up = true;
    kernelEnter("tFuzz", 100);
    kernelClockMode(KCLOCK_REAL, 600.0);
    kernelTickSourceStart();
}

const std::string& nvfsUp() {
    static std::string dir;
    if (!dir.empty()) return dir;
    kernelUp();
    char tmpl[] = "/tmp/bffuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    // Registered after dir was constructed, so the handler runs before dir's destructor. rmdir
    // needs an empty folder, hence the clearing first; abort skips exit handlers and leaves the
    // folder behind.
    atexit([] {
        hostClear(dir);
        rmdir(dir.c_str());
    });
    for (const char* sub : {"/config", "/log", "/mgmt"}) mkdir((dir + sub).c_str(), 0777);
    iosInit(30, 50, "/null");
    if (hostFsDevCreate("/nvfs", dir.c_str()) != OK) abort();
    return dir;
}

void hostWrite(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) abort();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) abort();
        data += n;
        size -= (size_t)n;
    }
    ::close(fd);
}

namespace {
// Level 0 is the folder itself, which stays; returning 0 continues the walk even when a removal
// fails.
int removeOne(const char* path, const struct stat*, int, struct FTW* f) {
    if (f->level > 0) ::remove(path);
    return 0;
}
}  // namespace

// FTW_DEPTH visits contents before their folder, so remove finds it empty; FTW_PHYS does not
// follow symbolic links, so a link goes and its target stays.
void hostClear(const std::string& dir) { nftw(dir.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string text(const uint8_t* data, size_t size, size_t max) {
    return std::string(reinterpret_cast<const char*>(data), size < max ? size : max);
}

}  // namespace fuzz
