// Weak defaults of what the application start calls in later subsystems
// (see appInitExt.h); each owner's own routine takes their place. None is
// left: the Fibre Channel initiator start and its scanning flag are linked.
#include "scsi/appInitExt.h"
