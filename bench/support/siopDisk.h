// The SIOP benchmarks' board: the default board without its units, the
// kernel entered as "tBench", a memory-backed disk (8192 blocks of 512
// bytes) at id 2 of the first SCSI function, and that function's channel 4
// brought up and running.
#pragma once

#include "scsi/sn.h"

// The running channel, or NULL after saying on standard error (under name)
// what could not be had.
SiopCtrl* benchSiopDisk(const char* name);
