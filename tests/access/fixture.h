// Fixture of the access-control tests: /nvfs on a host folder, the options
// facility, a Fibre Channel target controller with logged-in host ports as
// the target side lays them out, devices at router LUNs, and a record of
// what access control hands back to the target side and to the routing core.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/fastLst.h"
#include "core/nvfs.h"

extern SEM_ID pvlFcCmdSem;
extern FastLst pvlFcCmdList;

namespace ac {

extern std::map<int, TDEV*> devices;       // router LUN -> device
extern std::vector<SNO*> submitted;        // what vcmCmd was given
extern int vcmResult;                      // what vcmCmd answers
extern std::vector<SNO*> handedBack;       // fctIdevDone
extern std::vector<int> statuses;          // statuses sent through the IDEV
extern std::vector<UINT8> toHost, fromHost;  // data steps through the IDEV
extern std::map<int, std::pair<UINT32, UINT32>> portNames;  // loop ID -> name in the port database
extern std::map<int, std::pair<UINT32, UINT32>> nodeNames;

struct Fixture : nvfs::NvfsTest {
    Sctrl* sctrl = nullptr;
    std::vector<void*> owned;  // freed at the end
    TDEV tdevs[8]{};
    void SetUp() override;
    void TearDown() override;
    // A logged-in host port at loopId; the name stays 0:0 when known is false.
    Fcinit* login(int loopId, UINT32 hi, UINT32 lo, bool known = true);
    void presentAt(int lun, int k);  // device k at router LUN lun, on the port too
    int start();                     // pvlInitialize with the tasks settled
    // A deferred command of the host at loopId for lunField, as the target
    // side hands it over.
    SNO* command(int loopId, int lunField, UINT8 op = 0x00, UINT16 tag = 7);
    void signal(SNO* sno);
    // The file as a host string, and a header with records.
    std::string file() { return get("config/iac.pif"); }
    static std::string header(UINT32 magic, UINT32 hosts, UINT32 state, UINT32 writes = 0, UINT32 active = 0);
    static std::string record(UINT32 hi, UINT32 lo, const std::vector<int>& lunsWithAccess, int size = PVL_REC_SIZE,
                              const char* name = "host");
};

}  // namespace ac
