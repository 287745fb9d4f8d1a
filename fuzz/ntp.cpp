// Network time replies: an SNTP answer to a request with a known transmit
// time stamp, and the TIME protocol's seconds.
#include <cstring>

#include "mgmt/nettime.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const UINT8 stamp[8] = {0xE9, 0x3C, 0x2A, 0x00, 0x12, 0x34, 0x56, 0x78};
    time_t t = 0;
    sntpReplyParse(data, (int)size, stamp, &t);
    sntpReplyParse(data, (int)size, nullptr, &t);
    if (size >= 4) ntpSecondsToTime((UINT32)data[0] << 24 | (UINT32)data[1] << 16 | (UINT32)data[2] << 8 | data[3], &t);
    return 0;
}
