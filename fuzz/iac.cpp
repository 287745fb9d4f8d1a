// The access-control file /nvfs/config/iac.pif: read at start-up into the
// host table (either version, short or refused), then listed and written
// back.
#include <string.h>

#include "access/pvl.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PvlHostRecord per[PVL_MAX_HOSTS];
    static PvlOnlineRecord dyn[PVL_MAX_HOSTS];
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/config/iac.pif", data, size);
    memset(per, 0, sizeof per);
    memset(dyn, 0, sizeof dyn);
    pvlPerTab = per;
    pvlDynTab = dyn;
    pvlNodeNameConversion = 0;
    pvlState = PVL_STATE_STARTING;
    pvlFileRead();
    if (pvlFileHeader.w[PVL_HDR_MAGIC] == PVL_MAGIC_V2) pvlBackComp();
    pvlState = PVL_STATE_ACTIVE;
    pvlFileShow();
    pvlShow(-1);
    pvlFileFlush();
    return 0;
}
