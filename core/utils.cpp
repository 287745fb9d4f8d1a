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

// The image loader, until the image has it.
__attribute__((weak)) int fwlInit(void) { return 0; }

}  // extern "C"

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
    if (mgmt::fileCopy(from, to) != 0) {
        printf("Could not copy %s to  %s\n", from, to);
        perror("copy");
        return -1;
    }
    return 0;
}

}  // extern "C"
