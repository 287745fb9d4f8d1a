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
        if (addToFile(path, out, scratch) != 0) say(stream, "Failed\n");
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
    bool ok = addDirectory("config", out, scratch, stream) && addDirectory("mgmt", out, scratch, stream);
    fclose(out);
    free(scratch);
    return ok ? 0 : -1;
}

}  // extern "C"
