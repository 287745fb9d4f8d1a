// The NMI button's latch.
#include <atomic>

#include "hw/nmi.h"
#include "hw/uic.h"

namespace {
std::atomic<bool> latched{false};
}

extern "C" {

void hwNmiPress(void) {
    latched = true;
    hwUicInput(HW_NMI_UIC_SOURCE, 1);
}

void hwNmiClear(void) {
    latched = false;
    hwUicInput(HW_NMI_UIC_SOURCE, 0);
}

BOOL hwNmiLatched(void) { return latched.load(); }

}  // extern "C"
