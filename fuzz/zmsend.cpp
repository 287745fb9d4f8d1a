// ZMODEM send: the input is what the receiver's side of the line carries
// (its headers: positions asked, acknowledgements, skips, ends), in pieces
// of up to 300 bytes, while sz sends a file of 40000 bytes; what the sender
// writes goes nowhere.
#include <cstring>
#include <string>

#include "mgmt/rz.h"
#include "support/fuzzBoard.h"
#include "support/lineFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz::nvfsUp();
    static bool made = false;
    if (!made) {
        std::string body(40000, '\0');
        for (size_t k = 0; k < body.size(); k++) body[k] = (char)(k * 7 + k / 251);
        fuzz::hostWrite(dir + "/send.dat", reinterpret_cast<const uint8_t*>(body.data()), body.size());
        made = true;
    }
    zmOverrideLockout = 1;
    fuzz::Feed f{data, size, 0};
    ZmLine line = {fuzz::feedRead, fuzz::feedWrite, nullptr, &f};
    szLine(&line, "/nvfs/send.dat");
    return 0;
}
