// The image container: the input is a container as WRITE BUFFER, ZMODEM or
// the loader device hands it to the loader. Each header is checked and
// taken apart, and the whole container runs through the loader over /nvfs
// (flash images find no flash here and fail).
#include <algorithm>

#include "mgmt/fwload.h"
#include "mgmt/imgHdr.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostClear(dir);
    for (size_t at = 0; at + IMG_HDR_SIZE <= size; at += IMG_HDR_SIZE) {
        ImageFields f;
        imgHdrCheck((const char*)data + at, &f);
    }
    std::string copy((const char*)data, size);
    extractBin(&copy[0], (int)copy.size(), nullptr);
    // And in pieces of 256 bytes, as a container split across commands.
    swbStarting = 1;
    swbLast = 0;
    for (size_t at = 0; at < size;) {
        int n = (int)std::min<size_t>(256, size - at);
        int r = bnxccProcessWbFile(nullptr, &copy[at], n, nullptr);
        if (r <= 0) break;
        at += (size_t)r;
        if (swbLast) {
            swbStarting = 1;
            swbLast = 0;
            at += imgPadLength((UINT32)swbFileLength);
        }
    }
    swbStarting = 1;
    swbLast = 0;
    return 0;
}
