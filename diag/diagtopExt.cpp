// Stand-ins for the health check's level commands until the health check is
// part of the image; the image's own routines take their place when it has
// them (a module's references bind to the image first).
#include "diag/diagtopExt.h"

namespace {
int level = 0;
}

__attribute__((weak)) int hlthChkLevelGet(void) { return level; }

__attribute__((weak)) int hlthChkLevelSet(int l) {
    level = l;
    return 0;
}
