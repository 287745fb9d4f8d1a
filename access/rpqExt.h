// What the mirrored disks call in neighbours not linked in yet: the Fibre
// Channel initiator side's scanning flag. Each has a weak stand-in in
// rpqExt.cpp that the owner's definition replaces.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// -1 until Fibre Channel initiator mode has started, 1 while its first
// scans run, 0 afterwards. Stand-in: 0.
extern int fcScanning;

PF_END_DECLS
