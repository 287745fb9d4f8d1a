// The telnet protocol parser: bytes from a client in two pieces, with the
// session's answers and terminal writes going nowhere.
#include "mgmt/ptelnetLib.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::nvfsUp();
    TelnetSession s;
    tnSessionInit(&s, -1, -1, -1);
    size_t half = size / 2;
    tnInput(&s, data, (int)half);
    tnInput(&s, data + half, (int)(size - half));
    return 0;
}
