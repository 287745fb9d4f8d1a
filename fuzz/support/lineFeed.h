// A ZMODEM line for the harnesses: reads give the input in pieces of up to
// 300 bytes, writes go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mgmt/rz.h"

namespace fuzz {

struct Feed {
    const uint8_t* data;
    size_t size, pos;
};

inline int feedRead(void* arg, UINT8* buf, int max, int) {
    Feed* f = static_cast<Feed*>(arg);
    size_t n = f->size - f->pos;
    if (n > 300) n = 300;
    if (n > (size_t)max) n = (size_t)max;
    memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return (int)n;
}

inline void feedWrite(void*, const UINT8*, int) {}

}  // namespace fuzz
