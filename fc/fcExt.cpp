// Weak defaults of what the ISP driver calls elsewhere; each owner's own
// routine takes their place when linked in.
#include "board/bnx.h"
#include "fc/fcIsp.h"

extern "C" {

// The unit's network address as text when a gateway is configured, else "".
__attribute__((weak)) int gateAddrGet(char* text, int len) {
    if (len > 0) text[0] = 0;
    return 0;
}

}
