// The board's host gate: its request lines.
#include "hw/hostgate.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::text(data, size, 512);
    HwGateReq r;
    char err[128];
    hwGateParse(text.c_str(), &r, err, sizeof err);
    return 0;
}
