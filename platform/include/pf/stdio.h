// Formatted output of the platform: to the calling task's standard output.
#pragma once

#include <stdarg.h>

#include "pf/types.h"

PF_BEGIN_DECLS

int pfPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int pfVprintf(const char* fmt, va_list ap);

PF_END_DECLS
