// What the target side's files share among themselves.
#pragma once

#include "fc/fctarg.h"

PF_BEGIN_DECLS

// Fills continue request k for step x (callback cb); 0, or -1 when the
// step cannot be sent.
int fctBuildCtio(XACT* x, FcCont* k, FcReqCallback cb, const char* who);
// Takes a continue request, builds and sends it; fcDoContinueIO's result or -1.
int fctFastStart(XACT* x, FcReqCallback cb, const char* who, FcCont** out);
// Completion of a CTIO2 of either path.
void fctCtioDone(fcReq* req, bool slow);
// Sends a CTIO2 again after an accepted SRR; false when it cannot be.
bool fctSrrResend(fcReq* req, XACT* x);

// Releases the reservation the nexus holds on its device, if any.
void fctReleaseReservation(ITL* itl);

PF_END_DECLS
