// Shared by the address space's own files: reports made once per key.
#pragma once

#include "pf/types.h"

// Kinds of once-only reports, each with its own keys.
enum { HW_ONCE_DMA = 1, HW_ONCE_REG = 2, HW_ONCE_DCR = 3 };

// Reports text unless a report of this kind and key was made before.
void hwReportOncePer(int kind, UINT32 key, const char* text);
