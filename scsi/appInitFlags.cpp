// The application start's flags, in an object of their own: every part that
// looks at the manufacturing-test flag links it without the whole start.
#include "scsi/appInit.h"

int runningMfgTest;
int targ_no_cc_task;
