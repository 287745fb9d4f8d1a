// The power-cut sweep: every stored file the firmware rewrites, cut at
// every block write of one update. A stored file joins the sweep with one
// row of kStoredFiles (sweep_test.cpp).
#pragma once

#include <string>

namespace sweep {

struct StoredFile {
    const char* name;   // the test's name
    bool flash;         // lives on /ffs or in the flash (else /nvfs only)
    // On the mounted volumes of a fresh unit: what is there before the update.
    void (*before)();
    // The update (0 when it succeeded).
    int (*update)();
    // After a restart: what the start-up reader of the file makes of it, as
    // bytes to compare (the file, or the records it holds).
    std::string (*content)();
};

}  // namespace sweep
