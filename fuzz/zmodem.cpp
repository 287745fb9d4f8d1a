// ZMODEM receive: the input is what the sender's side of the line carries,
// in pieces of up to 300 bytes; what the receiver sends goes nowhere.
#include <cstring>

#include "mgmt/rz.h"
#include "support/fuzzBoard.h"

namespace {

struct Feed {
    const uint8_t* data;
    size_t size, pos;
};

int feedRead(void* arg, UINT8* buf, int max, int) {
    Feed* f = static_cast<Feed*>(arg);
    size_t n = f->size - f->pos;
    if (n > 300) n = 300;
    if (n > (size_t)max) n = (size_t)max;
    memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return (int)n;
}

void feedWrite(void*, const UINT8*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::nvfsUp();
    Feed f{data, size, 0};
    ZmLine line = {feedRead, feedWrite, nullptr, &f};
    rzLine(&line, 1);
    return 0;
}
