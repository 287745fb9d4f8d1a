// Watchdog timer record.
#pragma once

#include "platform/kernel/kpriv.h"

enum { WD_IDLE = 0, WD_ARMED = 1 };

struct wdog {
    UINT32 magic;
    int state;
    FUNCPTR routine;
    int parameter;
    kern::TimerNode node;
};

constexpr UINT32 WD_MAGIC = 0x77646f67;
