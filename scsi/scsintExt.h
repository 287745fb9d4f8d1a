// The device-type handlers that the scan gives a new TDEV (disk, tape,
// processor and array controller, optical, CD/DVD, medium changer). Each
// sets the TDEV's parse and the operations of its type and returns 0.
// Weak defaults in scsintExt.cpp stand in until the handlers are linked in.
#pragma once

#include "routing/vcm.h"

PF_BEGIN_DECLS

int scsintDirectSetup(TDEV* tdev);
int scsintSequentialSetup(TDEV* tdev);
int scsintControllerSetup(TDEV* tdev);
int scsintOpticalSetup(TDEV* tdev);
int scsintCdromSetup(TDEV* tdev);
int scsintChangerSetup(TDEV* tdev);

PF_END_DECLS
