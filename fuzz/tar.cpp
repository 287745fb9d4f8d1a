// Tar archives: listed, then extracted into an empty folder of /nvfs.
#include <sys/stat.h>

#include "pf/ios.h"
#include "pf/tar.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::nvfsUp();
    fuzz::hostWrite(dir + "/in.tar", data, size);
    tarToc((char*)"/nvfs/in.tar", 0);
    mkdir((dir + "/x").c_str(), 0777);
    ioDefPathSet((char*)"/nvfs/x");
    tarExtract((char*)"/nvfs/in.tar", 0, TRUE);
    ioDefPathSet((char*)"/nvfs");
    fuzz::hostClear(dir + "/x");
    return 0;
}
