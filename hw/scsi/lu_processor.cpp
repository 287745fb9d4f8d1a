// The processor and storage array controller logical units. A processor
// keeps what SEND gives it and returns it with RECEIVE; an array
// controller answers the SCC management commands it has no volumes for
// with an empty list.
#include <string.h>

#include <algorithm>

#include "hw/scsi/lu_common.h"

namespace {

const UINT32 BUFFER = 4096;

struct Proc {
    UINT8 data[BUFFER];
    UINT32 len;
};

Proc* P(HwLu* lu) { return (Proc*)lu->priv; }

int init(HwLu* lu, const HwLuConfig* cfg, const char* stateDir) {
    (void)cfg;
    (void)stateDir;
    lu->priv = new Proc();
    return 0;
}

void destroy(HwLu* lu) { delete P(lu); }

UINT32 len24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

int command(HwLu* lu, HwLuTask* t) {
    Proc* d = P(lu);
    const UINT8* c = t->cdb;
    bool array = lu->kind == HW_LU_ARRAY;
    switch (c[0]) {
    case 0x08:  // RECEIVE
        if (array) return 0;
        luDataIn(t, d->data, d->len, len24(c + 2));
        d->len = 0;
        return 1;
    case 0x0A: {  // SEND
        if (array) return 0;
        UINT32 n = len24(c + 2);
        if (n > BUFFER) return luBadField(t, 1, 2, -1), 1;
        if (!n) return luGood(t), 1;
        luCollect(t, n);
        return 1;
    }
    case 0xA3:  // MAINTENANCE IN
    case 0xBA:  // REDUNDANCY GROUP IN
    case 0xBC:  // SPARE IN
    case 0xBE: {  // VOLUME SET IN
        if (!array) return 0;
        if (c[0] == 0xA3 && (c[1] & 0x1F) != 0x05 && (c[1] & 0x1F) != 0x0C) return luBadField(t, 1, 1, 4), 1;
        UINT8 a[8] = {};
        luDataIn(t, a, 4, bfGetBe32(c + 6));
        return 1;
    }
    case 0xA4:
    case 0xBB:
    case 0xBD:
    case 0xBF:  // the OUT forms: there is nothing to configure
        if (!array) return 0;
        luBadField(t, 1, 1, 4);
        return 1;
    }
    return 0;
}

void dataOut(HwLu* lu, HwLuTask* t) {
    Proc* d = P(lu);
    d->len = std::min(t->len, BUFFER);
    memcpy(d->data, t->buf, d->len);
    luGood(t);
}

}  // namespace

const LuType luProcessorType = {
    init,    destroy, command, dataOut, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,       nullptr, nullptr, nullptr, nullptr,
};
