// A module built as any host shared object, outside the firmware boundary:
// its printf is bound to the image's when it is loaded.
#include <stdio.h>

extern "C" int ldPlainEntry(int x) {
    printf("ldPlainEntry(%d)\n", x);
    return x + 1;
}
