// Cache hooks of the application start. The emulated board keeps memory
// coherent, so the hooks only answer.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

int setup_cache(void);     // called once by the application start; 0
int dcache_status(void);   // 0
int icache_status(void);   // 0
int icache_blocks(void);   // 0
void icache_control(void);
void enable_dcache(void);
void disable_dcache(void);
void enable_icache(void);
void disable_icache(void);

PF_END_DECLS
