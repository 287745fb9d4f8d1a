// Weak defaults of the device-type handlers (see scsintExt.h): until a
// handler is linked in, its devices get the reservation precheck and the
// common command parse, which answers or passes on the commands every
// device type shares.
#include "scsi/scsintExt.h"

#include "scsi/scsicomm.h"

namespace {

int common(TDEV* t) {
    t->ops.parse = scsicommParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    return 0;
}

}  // namespace

extern "C" {

__attribute__((weak)) int scsintControllerSetup(TDEV* t) { return common(t); }
__attribute__((weak)) int scsintOpticalSetup(TDEV* t) { return common(t); }
__attribute__((weak)) int scsintCdromSetup(TDEV* t) { return common(t); }
__attribute__((weak)) int scsintChangerSetup(TDEV* t) { return common(t); }

}  // extern "C"
