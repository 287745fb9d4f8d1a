// What access control uses of the Fibre Channel target side and its other
// neighbours: the target controller and host-slot records as the target side
// lays them out, and the operations it calls back into. (The serial number
// comes through the initiator layer's scsiGetSn.)
#pragma once

#include "pf/types.h"
#include "fc/fcIsp.h"
#include "routing/vcm.h"
#include "fc/fctarg.h"

PF_BEGIN_DECLS

extern Sctrl* fctCtrls[2];
extern int fctMaxLuns;
extern int scsiScanning;

// The port's configured host type (the FcCtrl's). Any level.
int fctPortHostType(Sctrl* sctrl);
Fcinit* fctGetInitiator(Sctrl* sctrl, int loopId, int noCreate);
// Binds itl by the block's host type to the device the port presents at
// router LUN lun (-1 or none: the invalid-LUN device). Interrupt lock held.
TDEV* fctItlInit(Sctrl* sctrl, ITL* itl, IDEV* idev, int lun, Fcinit* block);
// Hands the SNO's request back to the controller; -1 when it was not held.
int fctIdevDone(SNO* sno);
void fctReservationCheck(Fcinit* block);
int fctHPUXLun(int lunField);
int fctLunParse(int fcpLun);

PF_END_DECLS
