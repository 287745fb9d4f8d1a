// The users file: read at start-up into the login table, and listed.
#include "mgmt/userAdd.h"
#include "mgmt/userRC.h"
#include "pf/login.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/mgmt/passwd", data, size);
    userRC();
    userList();
    return 0;
}
