// Network interfaces: the loopback interface "lo0" and the interfaces
// attached to END devices (the on-chip Ethernet "korEmac0"), with their
// address, netmask, broadcast address and flags. Names are the driver name
// followed by the unit number. Interfaces and their addresses are the
// router's own; pf/net.h tells how they meet the host.
#pragma once

#include "pf/types.h"

// Interface flags.
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_OACTIVE 0x400
#define IFF_SIMPLEX 0x800
#define IFF_MULTICAST 0x8000

#define IF_NAME_LEN 16

struct end_object;

typedef struct ifnet {
    struct ifnet* if_next;
    char if_name[IF_NAME_LEN];  // driver name ("lo", "korEmac")
    short if_unit;
    short if_flags;
    int if_mtu;
    int if_metric;
    UINT32 if_addr;       // network order, 0 none
    UINT32 if_netmask;    // network order
    UINT32 if_broadaddr;  // network order
    BOOL if_maskSet;      // the netmask was set explicitly
    UINT8 if_hwaddr[6];   // station address (Ethernet)
    struct end_object* if_end;  // the END device, NULL for loopback
    UINT32 if_ipackets, if_opackets, if_ierrors, if_oerrors, if_noproto;
} IFNET;

PF_BEGIN_DECLS

// The interface named name ("korEmac0"), or NULL.
struct ifnet* ifunit(const char* name);
// The list of interfaces, first the loopback.
struct ifnet* ifListGet(void);

// Sets the address from dotted text and brings the interface up. The netmask
// stays as ifMaskSet set it (before or after); without one it follows the
// address's class. 0, or -1 with ENXIO (no such
// interface) or EINVAL.
STATUS ifAddrSet(char* ifName, char* addr);
// The address as dotted text into buf (at least 18 bytes).
STATUS ifAddrGet(char* ifName, char* buf);
// Netmask in host order (0xffffff00); the broadcast address follows it.
STATUS ifMaskSet(char* ifName, int netMask);
STATUS ifMaskGet(char* ifName, int* netMask);
STATUS ifBroadcastSet(char* ifName, char* addr);
STATUS ifBroadcastGet(char* ifName, char* buf);
STATUS ifFlagSet(char* ifName, int flags);
STATUS ifFlagGet(char* ifName, int* flags);
// Sets (on TRUE) or clears the given flag bits.
STATUS ifFlagChange(char* ifName, int flags, BOOL on);
// Shell: one interface by name, or all (NULL).
void ifShow(char* ifName);

// Attaches IP to unit of the END device named name (muxLib), making the
// interface name + unit. 0, or -1 with ENODEV (no such END device).
STATUS ipAttach(int unit, char* name);
STATUS ipDetach(int unit, char* name);

PF_END_DECLS
