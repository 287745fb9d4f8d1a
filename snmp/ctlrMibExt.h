// What the physical device table asks of the Fibre Channel initiator side,
// which is not built yet: whether a device is another router of this
// family; a weak stand-in in ctlrMibExt.cpp until the owner's routine is
// linked in.
#pragma once

#include "pf/types.h"

struct tdev;

PF_BEGIN_DECLS

int fcinTestForVarnelith(struct tdev* tdev);

PF_END_DECLS
