// ZMODEM receive: the input is what the sender's side of the line carries,
// in pieces of up to 300 bytes; what the receiver sends goes nowhere.
#include <cstring>

#include "mgmt/rz.h"
#include "support/fuzzBoard.h"
#include "support/lineFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::nvfsUp();
    fuzz::Feed f{data, size, 0};
    ZmLine line = {fuzz::feedRead, fuzz::feedWrite, nullptr, &f};
    rzLine(&line, 1);
    return 0;
}
