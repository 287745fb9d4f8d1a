// The LUN words of a host's FCP commands and task-management requests: the
// input is pairs of a host type byte and a 16-bit LUN word (big-endian as on
// the wire). Whatever the word, the nexus index stays inside the host's
// table of 257 nexuses, and the parse of the first level gives a peripheral
// number (0..3FFFh) or the spare index 256.
#include <cstdlib>
#include <cstring>

#include "fc/fctarg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FcCtrl ctrl;
    static Sctrl sctrl;
    sctrl.fcCtrl = &ctrl;
    Fcinit host;
    memset(&host, 0, sizeof host);
    for (size_t i = 0; i + 3 <= size; i += 3) {
        host.hostType = data[i];
        ctrl.hostType = (UINT8)(data[i] >> 4);
        int word = data[i + 1] << 8 | data[i + 2];
        int lun = fctLunOfWord(&sctrl, &host, word);
        if (lun < 0 || lun >= FCT_ITLS) abort();
        int p = fctLunParse(word);
        if (p < 0 || (p > 0x3FFF && p != FCT_SPARE_LUN)) abort();
    }
    return 0;
}
