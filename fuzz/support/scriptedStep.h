// What the device-handler harnesses' device answers to a step: CHECK
// CONDITION with ILLEGAL REQUEST 24h or MEDIUM ERROR 11h sense in the nexus
// when the input asks for a failure, else the input's bytes as the data from
// the device (the rest of the step as residual).
#pragma once

#include <cstdint>
#include <cstring>

#include "routing/vcm.h"

namespace fuzzdev {

inline int scriptedStep(XACT* x, bool fail, bool illegal, const uint8_t* data, size_t len) {
    if (fail) {
        ITL* i = x->itl;
        memset(i->sense, 0, 18);
        i->sense[0] = 0x70;
        i->sense[2] = illegal ? 5 : 3;
        i->sense[7] = 10;
        i->sense[12] = illegal ? 0x24 : 0x11;
        i->senseLen = 18;
        i->flags |= ITL_FLAG_SENSE_VALID;
        x->residual = x->length;
        return 2;
    }
    int n = x->length;
    if ((x->flags & XACT_GET_DATA_FROM_TARGET) && x->buffer && n > 0) {
        int m = (size_t)n < len ? n : (int)len;
        memcpy(x->buffer, data, (size_t)m);
        x->residual = n - m;
    } else {
        x->residual = 0;
    }
    return 0;
}

}  // namespace fuzzdev
