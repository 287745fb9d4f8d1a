// Bus scanning and device creation: the scan of one channel, the start of
// every LUN found, the rescan passes and the scan watch.
#include "scsi/scsintScan.h"

int scsiScanning = -1;
SEM_ID scsitStartSema;
int INIT_RESCAN;
int retryCount;
int scsintDebug;
