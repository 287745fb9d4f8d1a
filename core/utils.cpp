// Start of the management services and the file rename of the shell
// utilities.
#include "core/utils.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "mgmt/hostRC.h"
#include "mgmt/route.h"
#include "mgmt/userRC.h"
#include "pf/ios.h"

extern "C" {

extern const char* nvfsRoot;

// The SNMP agent, the health check and the image loader, until the image has
// them.
__attribute__((weak)) int varnelithSnmpInit(void) { return 0; }
__attribute__((weak)) int hlthChkInit(void) { return 0; }
__attribute__((weak)) int fwlInit(void) { return 0; }

}  // extern "C"

namespace {

int copyFile(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    if (!in) return -1;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return -1;
    }
    char buf[1024];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) rc = -1;
    if (ferror(in)) rc = -1;
    fclose(in);
    if (fclose(out) != 0) rc = -1;
    return rc;
}

}  // namespace

extern "C" {

int utilsStart(void) {
    char dir[128];
    snprintf(dir, sizeof dir, "%s/mgmt", nvfsRoot);
    mkdir(dir, 0777);
    snprintf(dir, sizeof dir, "%s/mt", nvfsRoot);
    mkdir(dir, 0777);
    hostRC();
    routeRC();
    userRC();
    varnelithSnmpInit();
    hlthChkInit();
    return fwlInit();
}

int fileRename(char* from, char* to) {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    remove(to);
    if (rename(from, to) == 0) return 0;
    if (errno != S_ioLib_UNKNOWN_REQUEST) return -1;
    if (copyFile(from, to) != 0) {
        printf("Could not copy %s to  %s\n", from, to);
        perror("copy");
        return -1;
    }
    return 0;
}

}  // extern "C"
