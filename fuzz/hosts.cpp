// The hosts file: read at start-up into the host table, then listed.
#include "mgmt/hostRC.h"
#include "pf/hostLib.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/mgmt/hosts", data, size);
    hostTblInit();
    hostRC();
    hostShow();
    host((char*)"list", nullptr, nullptr);
    return 0;
}
