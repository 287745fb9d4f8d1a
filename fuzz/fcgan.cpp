// The fabric name server's GAN answers as the initiator side's fabric walk
// reads them: a series of 608-byte answers (the last one padded with
// zeros). The walk always ends, takes only non-zero 24-bit port ids, and
// never takes a port that carries this router's node name.
#include <cstdlib>
#include <cstring>

#include "fc/fcin.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const UINT8 own[8] = {0x10, 0x00, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x01};
    UINT8 rsp[608];
    UINT32 first = 0;
    size_t off = 0;
    for (int step = 0; step < 4096 && off < size; step++, off += sizeof rsp) {
        memset(rsp, 0, sizeof rsp);
        memcpy(rsp, data + off, size - off < sizeof rsp ? size - off : sizeof rsp);
        FcinGanPort p;
        int take = fcinGanAnswer(rsp, first, own, &p);
        if (take < 0 || take > 2 || p.portId > 0xFFFFFF) abort();
        if (take == 0) break;
        if (p.portId == 0 || (first && p.portId == first)) abort();
        if (take == 2 && memcmp(rsp + 286, own + 2, 6) == 0) abort();
        if (step == 0) first = p.portId;
    }
    return 0;
}
