// Weak default of the Fibre Channel memory pool test (see amemTest.h): no
// Fibre Channel pools yet, nothing to test.
#include "core/amemTest.h"

extern "C" {
__attribute__((weak)) int fcMemPoolTest(void) { return 0; }
}
