// The Fibre Channel port and general options as the options file, the
// operator or the management agent hand them to the set function: the
// first byte picks the producer and option, the rest is the value
// (a big-endian number, or the world-wide-name text of option 12, which
// the port's names are also computed from).
#include <stdlib.h>
#include <string.h>

#include "fc/fcIsp.h"
#include "fc/fcWwn.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static FcCtrl* c = static_cast<FcCtrl*>(calloc(1, sizeof(FcCtrl)));
    c->producer = 1u << 16 | 0x50;
    c->chipType = FC_ISP2300;
    fcSupCtrls[0] = c;
    UINT32 producer = (data[0] & 0x80) ? 0x50 : c->producer;
    int opt = data[0] & 0x1F;
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    fcSetOpt(&producer, opt, value.empty() ? nullptr : &value[0], (int)value.size());
    fcHostLookup(value.c_str());
    UINT32 names[4];
    wwnPortTextParse(value.data(), (int)value.size(), names);
    return 0;
}
