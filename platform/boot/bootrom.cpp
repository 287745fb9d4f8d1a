// The boot ROM stand-in. It reads the run options (board description, state
// directory), then starts the image with its start type: a cold start on a
// fresh process, the type asked for on a board reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "pf/kernel.h"
#include "pf/task.h"
#include "platform/boot/bootrom.h"

BootRomOptions bootRomOptions = {nullptr, "state", 2};

extern "C" {

// The image's first routine; the firmware replaces this one.
__attribute__((weak)) void usrInit(int startType);

}  // extern "C"

namespace {

int placeholderRoot() {
    printf("bridgefw: the emulated kernel is running; the image does not boot yet.\n");
    fflush(stdout);
    exit(0);
}

void usage(const char* prog) {
    fprintf(stderr, "usage: %s [--board FILE] [--state DIR]\n", prog);
}

}  // namespace

int bootRomMain(int argc, char** argv) {
    pfArgv = argv;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "--board") && k + 1 < argc) {
            bootRomOptions.boardFile = argv[++k];
        } else if (!strcmp(argv[k], "--state") && k + 1 < argc) {
            bootRomOptions.stateDir = argv[++k];
        } else if (!strcmp(argv[k], "--help") || !strcmp(argv[k], "-h")) {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (const char* st = getenv("BF_START_TYPE")) bootRomOptions.startType = atoi(st);
    mkdir(bootRomOptions.stateDir, 0755);
    if (usrInit) {
        usrInit(bootRomOptions.startType);
        return 0;
    }
    kernelInit(PF_FUNC(placeholderRoot), 20000, nullptr, nullptr, 10000, 0);
    return 0;
}
