// The SCSI assignment map file: read at start-up into the assignment list,
// shown channel by channel, and rewritten by a delete.
#include "pf/sem.h"
#include "scsi/scsiMap.h"
#include "scsi/st.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/config/scsi.map", data, size);
    if (!saLock) saLock = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    scsiMapInit();
    scsiMapInitFlag = 1;
    scsiMapLstShow();
    showScsiAssign(0);
    saRemAssign(12, 1, 3, 0);
    return 0;
}
