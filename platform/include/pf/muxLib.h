// The MUX, END devices and the Ethernet hooks. An END device is the driver
// of one network controller unit; IP attaches to it as an interface
// (ifLib's ipAttach). The on-chip Ethernet's END device "korEmac" stands in
// for the controller: it has the board's station address and carries the
// frames that the Ethernet hooks send and receive; IP itself runs over host
// sockets (pf/net.h). What is on the controller's wire is a board setting:
// nothing (frames sent are lost) or a loop-back connector (every frame sent
// comes back in).
#pragma once

#include <net/ethernet.h>

#include "pf/types.h"

#define END_NAME_MAX 16
#define END_INIT_STR_MAX 256
#define END_FRAME_MAX 1518

struct ifnet;

typedef struct end_object END_OBJ;

// What an END driver gives its device.
typedef struct {
    STATUS (*start)(END_OBJ* end);  // task level; brings the unit up
    STATUS (*stop)(END_OBJ* end);
    // Puts one whole frame (header included) on the wire; task level, does
    // not block. 0, or -1 when the unit is not started.
    STATUS (*send)(END_OBJ* end, const UINT8* frame, int len);
    STATUS (*unload)(END_OBJ* end);
} END_OPS;

struct end_object {
    END_OBJ* next;
    char devName[END_NAME_MAX];
    int unit;
    BOOL started;
    UINT8 enetAddr[6];  // station address
    BOOL wireLoop;      // a loop-back connector is on the wire
    const END_OPS* ops;
    struct ifnet* ifp;  // the IP interface attached, NULL none
    void* drvCtrl;      // the driver's own record
};

// The load routine of an END driver: with an empty initString it copies its
// device name into initString and returns NULL; else it makes the device
// from "unit:parameters" and returns it (NULL on failure).
typedef END_OBJ* (*END_LOAD_FUNC)(char* initString, void* bsp);

// An input hook sees every frame received by its unit, at task level with
// interrupts locked; TRUE when it consumed the frame.
typedef BOOL (*ETHER_INPUT_HOOK)(struct ifnet* ifp, char* frame, int len);

PF_BEGIN_DECLS

// Loads unit of the END driver endLoad with initString; the device, or NULL.
void* muxDevLoad(int unit, END_LOAD_FUNC endLoad, char* initString, BOOL loaning, void* bsp);
STATUS muxDevStart(void* cookie);
STATUS muxDevStop(void* cookie);
STATUS muxDevUnload(char* name, int unit);
END_OBJ* endFindByName(char* name, int unit);
// Shell: the END devices.
void muxShow(void);

// The on-chip Ethernet's END driver ("korEmac"). Its station address comes
// from the board support (sysLanKorEmacEnetAddrGet) when it loads.
END_OBJ* korEmacEndLoad(char* initString, void* bsp);
// The driver record of unit 0 once loaded (the board support's handle; it
// begins with the unit number and the PHY address, two ints).
extern void* pEthDrvCtrl;
// Restarts the unit of the driver record and sets its interface's flags
// (the board's resetEthernet). 0 or -1.
STATUS korEmacRestart(void* drvCtrl, int ifFlags);

// The wire of an END device: a loop-back connector fitted (TRUE) or not.
STATUS endWireLoopSet(char* name, int unit, BOOL loop);

// Input hooks of the Ethernet driver name, unit (pName NULL: every unit).
STATUS etherInputHookAdd(FUNCPTR hook, char* pName, int unit);
STATUS etherInputHookDelete(FUNCPTR hook, char* pName, int unit);
// Sends a raw frame, header and data, on the interface's END device. 0, or
// -1 (EINVAL, ENETDOWN when the unit is not started, EMSGSIZE).
STATUS etherOutput(struct ifnet* ifp, struct ether_header* header, char* data, int dataLength);
// The receive side of an END device: hands a frame from the wire to the
// input hooks (in the network task). Any context.
void endRcvFrame(END_OBJ* end, const UINT8* frame, int len);

PF_END_DECLS
