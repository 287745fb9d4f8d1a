// A test host side and a test device provider for the routing core: the
// host side is an IDEV that records every step it is given and the commands
// it finishes; the device is a TDEV whose entry and parse do what each test
// scripts, by default what a simple device handler does. Behind them stand
// a Fibre Channel target side's unit-attention posting over every nexus the
// fixture made; devices are presented through the device map.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "pf/sem.h"
#include "routing/vcm.h"

namespace rt {

// One step as the host side saw it.
struct Step {
    UINT32 tag;
    UINT32 flags;
    int length;
    UINT32 offset;
    int residual;
    int status;
};

struct Host {
    IDEV idev{};
    int chan = 1;
    int id = 0;
    UINT32 wwnHi = 0x21000000, wwnLo = 0;
    std::vector<Step> steps;
    std::vector<UINT32> done;       // tags in the order their commands finished
    std::vector<UINT8> fromHost;    // what GET_DATA_FROM_HOST delivers
    std::vector<UINT8> toHost;      // what SEND_DATA_TO_HOST delivered, appended
    int entryResult = 0;
    int aborts = 0;
    int targetResets = 0;
    bool freeOnDone = true;         // return pool SNOs to the pool when done
    std::function<void(SNO*)> onDone;  // what the host side does besides
    SEM_ID doneSem = nullptr;
    Host();
    // Steps that sent a status, in order.
    std::vector<Step> statuses() const;
    int lastStatus() const;
};

struct Device {
    TDEV tdev{};
    std::vector<std::vector<UINT8>> cdbs;  // CDBs the entry received
    std::vector<UINT32> parsed;            // tags in the order parse ran
    std::function<int(XACT*)> entry;       // default: GOOD, all data moved
    std::function<int(SNO*)> parse;        // default: handler()
    std::function<int(SNO*)> fastParse;    // set to offer a fast path
    int aborts = 0;
    int devResets = 0;
    int chan = 2, id = 3, lun = 0;
    Device(UINT32 type = 0, UINT32 ctrl = 1, UINT32 tinfo = 0);
    // What a simple device handler does with a command: CDB check, unit
    // attentions, RESERVE and RELEASE to the core, anything else to the
    // device with its data to the host and the status.
    static int handler(SNO* sno);
};

// Nexus of host to device, registered with the fake target side.
ITL* nexus(Host& host, Device& dev);
// A pool SNO for a command on itl with a CDB in I/O memory.
SNO* command(ITL* itl, std::initializer_list<UINT8> cdb, UINT32 tag, UINT32 attr = SNO_TASK_SIMPLE);
SNO* request(ITL* itl, UINT32 reqType, UINT32 tag);
// Clears the unit attention a new nexus owes.
void settleUa(ITL* itl);
// Runs fn at interrupt level (the external input, taken at once).
void atInterrupt(std::function<void()> fn);
// Presents a device at a router LUN through the device map (started on
// first use).
void present(int lun, TDEV* tdev);
// Port names of online hosts for third-party reservations: index = position + 1.
extern std::vector<std::pair<UINT32, UINT32>> onlineHosts;
extern std::vector<std::vector<ITL*>> onlineItls;  // [host index - 1][router LUN]
extern UINT32 routerHi, routerLo;                   // the router's own port name
// Sense bytes of a nexus as text "key asc/ascq".
std::string senseOf(const ITL* itl);
// The router's own command sno reaching the device step directly, as the
// copy's tests and harness carry it: data in that the internal host side
// copies into the caller's buffer (the SNO has no data buffer, the host
// side's words name the caller's) goes through
// that host side, and REQUEST SENSE while the nexus holds sense is the
// routing core's own answer. The status.
int internalCommand(SNO* sno);

}  // namespace rt
