// What access control uses of the Fibre Channel target side and its other
// neighbours: the target controller and host-slot records as the target side
// lays them out, and the operations it calls back into. Until the target side
// and the port driver are linked in, weak stand-ins in pvlExt.cpp answer for
// them: no controllers exist, no port database can be read, and scanning has
// ended. (The serial number comes through the control LUN's scsiGetSn.)
#pragma once

#include "pf/types.h"
#include "fc/fcIsp.h"
#include "routing/vcm.h"

#define FCT_MAX_HOSTS 64
#define FCT_MAX_DEVIDS 2048
#define FCT_ITLS 257

struct Sctrl;

// One host port as seen by a target controller.
typedef struct Fcinit {
    void* fcCtrl;               // the port's FcCtrl
    UINT32 state;               // 0 free, 1 logged in, 2 logged out
    UINT32 loopId;
    UINT32 portNameHi, portNameLo;  // 0:0 until read from the port database
    UINT32 prevNameHi, prevNameLo;
    UINT8 hostType;             // 0 = the port's configured type
    UINT8 flags;                // bit 0 target reset seen, bit 1 global logout
    IDEV idev;
    ITL itl[FCT_ITLS];          // per LUN; 256 = every LUN above 255
} Fcinit;

// The target controller of one Fibre Channel port.
typedef struct Sctrl {
    void* fcCtrl;
    UINT32 state;
    UINT32 index;               // port index 0 or 1
    TDEV* tdevByDevId[FCT_MAX_DEVIDS];
    void* contPool;
    void* contFree[2];
    Fcinit hosts[FCT_MAX_HOSTS];
    Fcinit* hostByLoopId[256];
    TDEV invalTdev;
} Sctrl;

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
