// A Fibre Channel port in target mode on the emulated board, for programs
// that drive it from outside (benchmarks, the fuzzing harness): the default
// board with one ISP2300 and no units, the kernel entered by the calling
// thread, /nvfs over a fresh host folder, the event service, the routing
// core with the device map, access control inactive, the given device at
// router LUN 1, target mode started and one host logged in.
#pragma once

#include "fc/fctarg.h"
#include "hw/fc/isp.h"

// The port's target controller, or NULL after saying on standard error
// (under name) what could not be had. factor speeds the kernel's real-time
// clock up; *host receives the logged-in host.
Sctrl* fctPortUp(const char* name, double factor, TDEV* device, HwFcHost** host);
