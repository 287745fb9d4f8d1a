// A loadable module: it calls into the image (its C library and the kernel)
// and keeps a little state of its own.
#include <stdio.h>

#include "pf/task.h"

namespace {

__attribute__((noinline)) int twice(int x) { return 2 * x; }

}  // namespace

extern "C" {

int ldTestCalls = 100;
int ldTestScratch[16];

__attribute__((noinline, used)) static int ldTestHalf(int x) { return x / 2; }

int ldTestEntry(int x) {
    ldTestCalls++;
    ldTestScratch[0] = ldTestHalf(x);
    printf("ldTestEntry(%d) in task %#x\n", x, (unsigned)taskIdSelf());
    return twice(x) + 1;
}

}  // extern "C"

namespace ldtest {

int ldTestPlus(int x) { return x + 100; }

}  // namespace ldtest
