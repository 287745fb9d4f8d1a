// The board description, through its public reader.
#include "hw/board.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::text(data, size, 65536);
    HwBoardDesc d;
    char err[256];
    hwBoardParse(text.c_str(), "fuzz.toml", &d, err, sizeof err);
    return 0;
}
