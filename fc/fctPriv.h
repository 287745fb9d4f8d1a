// What the target side's files share among themselves.
#pragma once

#include "fc/fctarg.h"

PF_BEGIN_DECLS

// The port's FC controller.
static inline FcCtrl* fctFcCtrl(const Sctrl* s) { return static_cast<FcCtrl*>(s->fcCtrl); }
// The target controller of ISP id 1 or 2; NULL with errno EINVAL (a bad
// id) or ENODEV (no target controller).
Sctrl* fctCtrlFor(int ispId);

// Fills continue request k for step x (callback cb); 0, or -1 when the
// step cannot be sent.
int fctBuildCtio(XACT* x, FcCont* k, FcReqCallback cb);
// The sense a CHECK CONDITION of step x carries: the nexus's when it was
// loaded for this command (*len its bytes), else NULL (the router's own).
const UINT8* fctCommandSense(const XACT* x, int* len);
// True when step x moves data against the direction its host announced.
bool fctDirectionConflict(const XACT* x);
// Puts the router's CHECK CONDITION, ABORTED COMMAND 24h/00h, in place of
// step x in request r: nothing of the step's data moves.
void fctRefuse(fcReq* r, XACT* x);
// Completion of a CTIO2 of either path.
void fctCtioDone(fcReq* req, bool slow);
// Sends a CTIO2 again after an accepted SRR; false when it cannot be.
bool fctSrrResend(fcReq* req, XACT* x);

// Releases the reservation the nexus holds on its device, if any.
void fctReleaseReservation(ITL* itl);

PF_END_DECLS
