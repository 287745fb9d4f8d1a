// The Fibre Channel world a board description puts behind the controller
// ports, and making it when the board is built.
//
// Board description:
//   [[fc]]                 one per port that is not a private loop
//   port = 1               0: the controller at 0.7.0, 1: at 0.8.0
//   topology = "fabric"    "loop", "fabric" (a loop with an FL_Port) or
//                          "point-to-point" (an F_Port)
//   domain = 1  area = 0   the fabric's address of the port's loop
//   loopback = false       a loop-back plug is in
//   loopback_corrupt = 0x100
//                          a plug or receiver that damages data: the byte at
//                          this offset (0 to 0x1FFFF) of every loop-back
//                          transfer comes back inverted while the transfer
//                          itself completes; off unless given, needs the plug
//
//   [[fc_device]]          a device port; its units are the [[unit]]
//   port = 0               entries with bus "fc.<port>" and id = id
//   id = 1
//   node_name = 0x2000...  names
//   port_name = 0x2100...
//   alpa = 0xE1            on the port's loop, or
//   port_id = 0x010200     behind the fabric
//   router = false         a downstream router (answers page C0h)
//
//   [[fc_host]]            a host initiator (port, node_name, port_name,
//                          alpa or port_id as above), logged out until a
//                          test or tool logs it in
#pragma once

#include "pf/types.h"

#define HW_FC_BOARD_MAX 16

struct HwFcBoardNode {
    int port, id, router;
    UINT64 nodeName, portName;
    UINT32 addr;
};

struct HwFcBoardDesc {
    struct {
        int present;
        char topology[16];
        int domain, area, loopback;
        int corrupt, corruptAt;  // loopback_corrupt given, and its offset
    } port[2];
    int deviceCount, hostCount;
    struct HwFcBoardNode device[HW_FC_BOARD_MAX];
    struct HwFcBoardNode host[HW_FC_BOARD_MAX];
};

PF_BEGIN_DECLS

// Sets up the ports' worlds; -1 with a message on standard error.
STATUS hwFcBoardInit(const struct HwFcBoardDesc* d);

PF_END_DECLS

#ifdef __cplusplus
#include <string>

#include "hw/toml.h"

bool hwFcBoardKnownKey(const std::string& key);
bool hwFcBoardParse(const TomlDoc& doc, const std::string& name, HwFcBoardDesc* d, std::string& err);
#endif
