/*
 * Brings up the board, kernel, /nvfs, core services, routing and target mode in sequence on the
 * caller's thread, each stage building on the ones before. A stage that is checked and fails ends
 * the run through fail, which prints one line and yields null, while the stages already done stay
 * up. Call it once per process: mkdtemp replaces the X's of its static template, so a second call
 * would be refused.
 */
#include "bench/support/fctPort.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "access/pvl.h"
#include "bench/support/bareBoard.h"
#include "board/bnx.h"
#include "board/sysLib.h"
#include "core/amem.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/task.h"
#include "routing/maplib.h"

namespace {

Sctrl* fail(const char* name, const char* what) {
    fprintf(stderr, "%s: %s\n", name, what);
    return nullptr;
}

}  // namespace

Sctrl* fctPortUp(const char* name, double factor, TDEV* device, HwFcHost** host) {
    static HwBoardDesc d;
    bareBoardDesc(&d);
    int n = 0;
    // Filters the table in place. n never passes k, so no unread entry is overwritten. With
    // devices 7, 8 and 9 on segment 0, function 0, 7 stays at index 0 as isp2300, 8 is dropped, 9
    // moves from index 2 to 1, and pciCount becomes 2.
    for (int k = 0; k < d.pciCount; k++) {
        HwBoardPci p = d.pci[k];
        if (p.segment == 0 && p.fn == 0 && p.dev == 8) continue;  // one port
        if (p.segment == 0 && p.fn == 0 && p.dev == 7) snprintf(p.kind, sizeof p.kind, "isp2300");
        d.pci[n++] = p;
    }
    d.pciCount = n;
    hwRamInit(FALSE);
    if (hwBoardInit(&d) != OK) return fail(name, "no board");
    kernelEnter("tBench", 100);
    kernelClockMode(KCLOCK_REAL, factor);
    kernelTickSourceStart();
    // Static because the exit handler reads the finished name long after this function has
    // returned.
    static char dir[] = "/tmp/bffctport.XXXXXX";
    if (!mkdtemp(dir)) return fail(name, "no folder for /nvfs");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    for (const char* sub : {"/config", "/log", "/mgmt"}) mkdir((std::string(dir) + sub).c_str(), 0777);
    iosInit(30, 50, "/null");
    if (hostFsDevCreate("/nvfs", dir) != OK) return fail(name, "no /nvfs");
    CNFinit(nullptr);
    sysHwSkipPci = 0;
    sysHwInit();
    amemInit();
    if (csSrvcInit(0, 0, 0, 0) != 0) return fail(name, "no event service");
    my_id_hi = 0x025A;
    my_id_lo = 0x17000001;
    if (fcInit() != 0) return fail(name, "no controller");
    scsiScanning = 0;
    lbufPoolInit(4);
    if (vcmInit() != 0) return fail(name, "no routing core");
    mapInit();
    if (mapAddDevice(1, device, 0xFF, 0xFF, 0xFF, 0, 0, 9, 0, 1, MAP_TYPE_SCSI, 0, nullptr, nullptr) != 0)
        return fail(name, "device not mapped");
    pvlFileCreate();
    pvlInitialize();
    pvlState = PVL_STATE_INACTIVE;
    if (fctargInit() != 0) return fail(name, "no target mode");
    fctargEnable();
    taskDelay(30);
    *host = hwFcHostAdd(0, 0x2000000000000011ull, 0x2100000000000011ull, 0xE8);
    if (hwFcHostLogin(*host) != OK) return fail(name, "host not logged in");
    taskDelay(30);
    return fctCtrls[0];
}
