// The parameter list of a host's MAINTENANCE OUT to the control LUN (the
// access-control service actions): the input's first byte is the service
// action's sub-code, the rest the list the host sent. A list is taken only
// when the length it states lies inside what came, and the host name of a
// list that carries one lies inside it too.
#include <cstdlib>
#include <cstring>

#include "routing/bnxccBuf.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    int sub = data[0];
    int received = (int)size - 1;
    // The list in a buffer of its own size, so that a read past it shows.
    UINT8* list = static_cast<UINT8*>(malloc(received ? received : 1));
    memcpy(list, data + 1, (size_t)received);
    MaintOutData m;
    int field = -1;
    int rc = bnxccMaintOutParse(received ? list : nullptr, received, sub, &m, &field);
    if (rc == 0 && m.present) {
        if ((int)m.L + 2 > received) abort();
        if ((sub == 4 || sub == 8) && received < 12) abort();
    }
    free(list);
    return 0;
}
