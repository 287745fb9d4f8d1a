// The routes file: read at start-up into the routing table, and listed.
#include "mgmt/route.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/mgmt/route", data, size);
    routeRC();
    route((char*)"list", nullptr, nullptr);
    return 0;
}
