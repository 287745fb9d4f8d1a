// Reboot and its hooks.
#pragma once

#include "pf/types.h"

#define BOOT_NORMAL 0x00
#define BOOT_NO_AUTOBOOT 0x01
#define BOOT_CLEAR 0x02
#define BOOT_QUICK_AUTOBOOT 0x04

PF_BEGIN_DECLS

STATUS rebootHookAdd(FUNCPTR hook);  // hook(startType), run in the order added
void reboot(int startType);

PF_END_DECLS
