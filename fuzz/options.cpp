// The options file: read into the option database by the facility's own
// reader (compiled in here, so that the database can be emptied between
// inputs), shown, written back, and emptied.
#include <stdio.h>

#include "core/cnf.cpp"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::kernelUp();
        lstInit(&cnfDB);
        cnfRegSem = semMCreate(SEM_Q_PRIORITY);
        cnfDbSem = semMCreate(SEM_Q_PRIORITY);
    }
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!fp) return 0;
    cnfNVrestore(fp);
    fclose(fp);
    cnfDbShow();
    // Written back as the facility rewrites the file.
    char* out = nullptr;
    size_t outLen = 0;
    if (FILE* w = open_memstream(&out, &outLen)) {
        cnfNVdump(w);
        fclose(w);
    }
    free(out);
    dbFreeAll();
    return 0;
}
