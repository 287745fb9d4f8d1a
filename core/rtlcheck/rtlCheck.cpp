// The run-time library self-check (see rtlCheck.h).
#include "core/rtlcheck/rtlCheck.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

unsigned long rtlCheckBlock = 0;

int rtlCheck(const char* fileName) {
    static const char text[] = "run-time library check\n";
    printf("rtlCheck: standard output\n");

    char* block = (char*)malloc(256);
    if (!block) {
        printf("rtlCheck: malloc failed\n");
        return -1;
    }
    rtlCheckBlock = (unsigned long)block;
    memset(block, 0, 256);

    FILE* fp = fopen(fileName, "w");
    if (!fp) {
        perror("rtlCheck: fopen");
        free(block);
        return -1;
    }
    int bad = fputs(text, fp) < 0;
    bad |= fclose(fp) != 0;
    fp = bad ? NULL : fopen(fileName, "r");
    if (!fp || !fgets(block, 256, fp) || strcmp(block, text) != 0) {
        printf("rtlCheck: %s does not read back\n", fileName);
        if (fp) fclose(fp);
        free(block);
        return -1;
    }
    fclose(fp);
    free(block);
    printf("rtlCheck: heap block at %#lx, file %s: OK\n", rtlCheckBlock, fileName);
    return 0;
}

}  // extern "C"
