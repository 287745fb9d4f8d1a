// The configuration backup in the image container format.
#include "mgmt/writebuf.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "mgmt/fwload.h"

namespace {

constexpr auto say = fwSay;

// One directory of /nvfs into the backup; false when it cannot be read.
bool addDirectory(const char* dir, FILE* out, char* scratch, FILE* stream) {
    char path[128];
    snprintf(path, sizeof path, "/nvfs/%s", dir);
    DIR* d = opendir(path);
    if (!d) {
        say(stream, "opendir: \"%s\": %s\n", dir, strerror(errno));
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (snprintf(path, sizeof path, "/nvfs/%s/%.*s", dir, (int)(sizeof path), e->d_name) >= (int)sizeof path)
            path[sizeof path - 1] = '\0';
        say(stream, "Adding %s\n", path);
        if (addToFile(path, out, scratch) != 0) {
            say(stream, "Failed\n");
            closedir(d);
            return false;
        }
    }
    closedir(d);
    return true;
}

}  // namespace

extern "C" {

int backupFiles(const char* name, FILE* stream) {
    char* scratch = (char*)malloc(32768);
    if (!scratch) return -1;
    say(stream, "Out File %s\n", name);
    char path[128];
    snprintf(path, sizeof path, "/nvfs/%s", name);
    FILE* out = fopen(path, "w");
    if (!out) {
        say(stream, "fopen: Output file %s: %s\n", name, strerror(errno));
        free(scratch);
        return -1;
    }
    // Every file whole, and all of it on the medium, or no backup: a
    // partial one is removed.
    bool ok = addDirectory("config", out, scratch, stream) && addDirectory("mgmt", out, scratch, stream);
    if (ok && (fflush(out) != 0 || ferror(out))) {
        say(stream, "fwrite: Output file %s: %s\n", name, strerror(errno));
        ok = false;
    }
    if (fclose(out) != 0 && ok) {
        say(stream, "fclose: Output file %s: %s\n", name, strerror(errno));
        ok = false;
    }
    free(scratch);
    if (!ok) remove(path);
    return ok ? 0 : -1;
}

}  // extern "C"
