// What the controller tables read and do in neighbours that are not built
// yet: the Fibre Channel initiator side's test for another router and the
// SCSI channels' identify blink and rescan; weak stand-ins in ctlrMibExt.cpp
// until the owners' routines are linked in.
#pragma once

#include "pf/types.h"

struct tdev;

PF_BEGIN_DECLS

int fcinTestForVarnelith(struct tdev* tdev);
int scsiIdChannel(int chan, int value);
int scsiRescan(int chan);

PF_END_DECLS
