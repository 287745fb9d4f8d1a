// Sense texts: one line for a sense key, additional sense code and qualifier.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

extern char nnStr[128];  // the last text; overwritten by every call

// The key's name and the code's text in nnStr, printed as well when print is
// non-zero. Any context; the buffer is shared without a lock.
const char* scsiGetSenseStr(int key, int asc, int ascq, int print);

PF_END_DECLS
