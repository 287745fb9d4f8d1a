// Cache hooks of the application start: nothing to set up, nothing to report.
#include "core/cache.h"

extern "C" {

int setup_cache(void) { return 0; }
int dcache_status(void) { return 0; }
int icache_status(void) { return 0; }
int icache_blocks(void) { return 0; }
void icache_control(void) {}
void enable_dcache(void) {}
void disable_dcache(void) {}
void enable_icache(void) {}
void disable_icache(void) {}

}  // extern "C"
