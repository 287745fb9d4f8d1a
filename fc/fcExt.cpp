// Weak defaults of what the ISP driver calls in the Fibre Channel initiator
// side; its own routines take their place when linked in.
#include "board/bnx.h"
#include "fc/fcIsp.h"

extern "C" {

__attribute__((weak)) int fcinCleanupChannel(int) { return 0; }
__attribute__((weak)) int fcinRestartChannel(int) { return 0; }
__attribute__((weak)) int fcinQueryPhysicalDevice(int, int, UINT32, UINT32) { return 0; }
__attribute__((weak)) int fcinRemovePhysicalDevice(int, int, UINT32, UINT32) { return 0; }
__attribute__((weak)) int fcFabricScan_AddOrUpdateDevs(int) { return 0; }

// The unit's network address as text when a gateway is configured, else "".
__attribute__((weak)) int gateAddrGet(char* text, int len) {
    if (len > 0) text[0] = 0;
    return 0;
}

}
