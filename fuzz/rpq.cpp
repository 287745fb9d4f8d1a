// The mirrored-disk file /nvfs/config/rpq.pif: read at start-up into the
// device table (short, refused or with bad ids), then written back.
#include <string.h>

#include "access/rpq.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RpqDevRecord tab[RPQ_MAX_DEVS];
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/config/rpq.pif", data, size);
    memset(tab, 0, sizeof tab);
    rpqPerTab = tab;
    rpqState = RPQ_STATE_ALLOCATED;
    rpqFileRead();
    rpqFileFlush();
    return 0;
}
