// What the physical device table asks of the Fibre Channel initiator side:
// whether a device is another router of this family.
#pragma once

#include "pf/types.h"

struct tdev;

PF_BEGIN_DECLS

int fcinTestForVarnelith(struct tdev* tdev);

PF_END_DECLS
