// The shell's file commands: `cd`, `pwd`, `ls` and the long listing `ll`.
// Each is weak, so that a file system library's own version takes its place.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"

namespace {

// Writes ten characters and a terminator, so out must hold 11 bytes. Only a directory gets a type
// letter; a regular file, a device or a link shows '-'.
void modeText(mode_t mode, char* out) {
    out[0] = S_ISDIR(mode) ? 'd' : '-';
    const char* rwx = "rwxrwxrwx";
    // The mask starts at the owner's read bit and moves one bit right per column: mode 0644 gives
    // "rw-r--r--".
    for (int k = 0; k < 9; k++) out[k + 1] = (mode & (0400 >> k)) ? rwx[k] : '-';
    out[10] = '\0';
}

STATUS list(const char* dirName, bool doLong) {
    // Catches a number typed where a quoted name belongs; a null name passes, as it selects the
    // current directory below.
    if (dirName && !shellArgIsString(dirName)) {
        pf_printf("Usage: %s \"directory\"\n", doLong ? "ll" : "ls");
        return ERROR;
    }
    const char* dir = dirName && *dirName ? dirName : ".";
    DIR* dp = pf_opendir(dir);
    if (!dp) {
        pf_printf("Can't open \"%s\".\n", dir);
        return ERROR;
    }
    while (struct dirent* e = pf_readdir(dp)) {
        if (!doLong) {
            pf_printf("%s\n", e->d_name);
            continue;
        }
        char path[IOS_PATH_MAX + sizeof e->d_name + 2];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        // An entry whose status can't be read still gets a line, marked "?", and the listing goes
        // on.
        if (pf_stat(path, &st) != 0) {
            pf_printf("%-10s %s\n", "?", e->d_name);
            continue;
        }
        char mode[11];
        modeText(st.st_mode, mode);
        char when[32];
        time_t t = st.st_mtime;
        struct tm tmv;
        // Modification times are shown in UTC, not in local time.
        gmtime_r(&t, &tmv);
        strftime(when, sizeof when, "%b %e %Y %H:%M", &tmv);
        // The link count 1 and the two 0 columns are fixed text; only mode, size, time and name
        // come from the entry.
        pf_printf("%s  1 0       0       %10lu %s %s%s\n", mode, (unsigned long)st.st_size, when,
                  e->d_name, S_ISDIR(st.st_mode) ? "/" : "");
    }
    pf_closedir(dp);
    return OK;
}

}  // namespace

extern "C" {

__attribute__((weak)) STATUS cd(const char* name) {
    if (name && !shellArgIsString(name)) {
        pf_printf("Usage: cd \"directory\"\n");
        return ERROR;
    }
    if (!name || pf_chdir(name) != 0) {
        pf_printf("cd: error = %#x.\n", (unsigned)errno);
        return ERROR;
    }
    return OK;
}

__attribute__((weak)) void pwd(void) {
    char path[IOS_PATH_MAX];
    ioDefPathGet(path);
    pf_printf("%s\n", path);
}

// Any nonzero doLong gives the same listing as ll.
__attribute__((weak)) STATUS ls(const char* dirName, BOOL doLong) { return list(dirName, doLong != 0); }

__attribute__((weak)) STATUS ll(const char* dirName) { return list(dirName, true); }

}  // extern "C"
