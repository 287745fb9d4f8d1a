// Network interfaces: the loopback "lo0" and the interfaces IP attaches to
// END devices, with their addresses, masks, flags and counters.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netpriv.h"
#include "pf/ifLib.h"
#include "pf/muxLib.h"
#include "pf/stdio.h"

namespace {

// The word whose bytes in memory are a.b.c.d (network order), as a constant.
constexpr UINT32 inAddr(UINT8 a, UINT8 b, UINT8 c, UINT8 d) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (UINT32)a << 24 | (UINT32)b << 16 | (UINT32)c << 8 | d;
#else
    return (UINT32)d << 24 | (UINT32)c << 16 | (UINT32)b << 8 | a;
#endif
}

// Static storage, unlike the interfaces ipAttach allocates. ipDetach can't reach it, as it frees
// only what an END device's ifp points to.
IFNET loopIf = {nullptr, "lo", 0, (short)(IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST), 32768, 0,
                inAddr(127, 0, 0, 1), inAddr(255, 0, 0, 0), 0, FALSE, {}, nullptr, 0, 0, 0, 0, 0};
IFNET* ifList = &loopIf;

void setBroadcast(IFNET* ifp) {
    if (ifp->if_flags & IFF_BROADCAST) ifp->if_broadaddr = ifp->if_addr | ~ifp->if_netmask;
}

// Names are the stored name followed by the unit in decimal, such as "lo0". A bare "lo" doesn't
// match, since a character must follow the prefix.
IFNET* find(const char* name) {
    if (!name) return nullptr;
    for (IFNET* p = ifList; p; p = p->if_next) {
        size_t n = strlen(p->if_name);
        if (strncmp(name, p->if_name, n) == 0 && name[n] && atoi(name + n) == p->if_unit) {
            // atoi stops quietly at the first non-digit, so "lo0x" would pass as unit 0; the rest
            // must therefore be digits up to the end.
            const char* d = name + n;
            while (*d >= '0' && *d <= '9') d++;
            if (!*d) return p;
        }
    }
    return nullptr;
}

IFNET* findOrFail(const char* name) {
    IFNET* p = find(name);
    if (!p) errno = ENXIO;
    return p;
}

void flagText(int f) {
    static const struct {
        int bit;
        const char* name;
    } names[] = {{IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_DEBUG, "DEBUG"},
                 {IFF_LOOPBACK, "LOOPBACK"}, {IFF_POINTOPOINT, "POINT-TO-POINT"},
                 {IFF_NOTRAILERS, "TRAILERS"}, {IFF_RUNNING, "RUNNING"},
                 {IFF_PROMISC, "PROMISCUOUS"}, {IFF_ALLMULTI, "ALLMULTI"},
                 {IFF_MULTICAST, "MULTICAST"}};
    pf_printf("     Flags: (0x%x) ", f & 0xffff);
    for (auto& n : names) {
        // This bit has the opposite sense: the word TRAILERS is printed when IFF_NOTRAILERS is
        // clear. ARP below is handled the same way.
        if (n.bit == IFF_NOTRAILERS) {
            if (!(f & IFF_NOTRAILERS)) pf_printf("%s ", n.name);
            continue;
        }
        if (f & n.bit) pf_printf("%s ", n.name);
    }
    pf_printf("%s\n", (f & IFF_NOARP) ? "" : "ARP");
}

void show(IFNET* p) {
    char a[INET_ADDRSTRLEN];
    pf_printf("%s (unit number %d):\n", p->if_name, p->if_unit);
    // Widened through unsigned short so that a set top bit isn't spread over the upper half of the
    // int.
    flagText((unsigned short)p->if_flags);
    // Interfaces made by ipAttach have a device behind them; the loopback has none, and so is
    // shown as software and without an Ethernet address.
    pf_printf("     Type: %s\n", p->if_end ? "ETHERNET_CSMACD" : "SOFTWARE_LOOPBACK");
    in_addr ia{p->if_addr};
    pf_printf("     Internet address: %s\n", inet_ntop(AF_INET, &ia, a, sizeof a));
    if (p->if_flags & IFF_BROADCAST) {
        ia.s_addr = p->if_broadaddr;
        pf_printf("     Broadcast address: %s\n", inet_ntop(AF_INET, &ia, a, sizeof a));
    }
    pf_printf("     Netmask 0x%x Subnetmask 0x%x\n", ntohl(net::classMask(p->if_addr)), ntohl(p->if_netmask));
    if (p->if_end) {
        const UINT8* m = p->if_hwaddr;
        pf_printf("     Ethernet address is %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    }
    pf_printf("     Metric is %d\n", p->if_metric);
    pf_printf("     Maximum Transfer Unit size is %d\n", p->if_mtu);
    pf_printf("     %u packets received; %u packets sent\n", p->if_ipackets, p->if_opackets);
    pf_printf("     %u input errors; %u output errors\n", p->if_ierrors, p->if_oerrors);
}

}  // namespace

namespace net {

in_addr_t classMask(in_addr_t a) {
    UINT32 h = ntohl(a);
    if (IN_CLASSA(h)) return htonl(IN_CLASSA_NET);
    if (IN_CLASSB(h)) return htonl(IN_CLASSB_NET);
    return htonl(IN_CLASSC_NET);
}

BOOL ifIsOwnAddr(in_addr_t addr) {
    for (IFNET* p = ifList; p; p = p->if_next)
        if ((p->if_flags & IFF_UP) && p->if_addr && p->if_addr == addr) return TRUE;
    return FALSE;
}

// Both flags must be set together, and the interface needs an address; before that its broadcast
// address may not have been derived.
BOOL ifIsOwnBroadcast(in_addr_t addr) {
    for (IFNET* p = ifList; p; p = p->if_next)
        if ((p->if_flags & (IFF_UP | IFF_BROADCAST)) == (IFF_UP | IFF_BROADCAST) && p->if_addr &&
            p->if_broadaddr == addr)
            return TRUE;
    return FALSE;
}

// Takes the first device-backed interface that is up, in order of attachment. The result is 0 if
// there is none, or if that interface has no address yet.
in_addr_t ifEtherAddr(void) {
    for (IFNET* p = ifList; p; p = p->if_next)
        if (p->if_end && (p->if_flags & IFF_UP)) return p->if_addr;
    return 0;
}

}  // namespace net

extern "C" {

struct ifnet* ifunit(const char* name) { return find(name); }
struct ifnet* ifListGet(void) { return ifList; }

STATUS ifAddrSet(char* ifName, char* addr) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    in_addr a;
    if (!addr || inet_aton(addr, &a) == 0) {
        errno = EINVAL;
        return ERROR;
    }
    p->if_addr = a.s_addr;
    // The class mask is a default only: once ifMaskSet has run, later address changes keep the
    // chosen mask.
    if (!p->if_maskSet) p->if_netmask = net::classMask(a.s_addr);
    // Needs the new address and mask, so it comes after both. It also replaces a broadcast address
    // given earlier through ifBroadcastSet.
    setBroadcast(p);
    // Giving an address brings the interface up; ipAttach leaves IFF_UP clear.
    p->if_flags |= IFF_UP | IFF_RUNNING;
    return OK;
}

STATUS ifAddrGet(char* ifName, char* buf) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    if (!buf) {
        errno = EINVAL;
        return ERROR;
    }
    in_addr ia{p->if_addr};
    inet_ntop(AF_INET, &ia, buf, INET_ADDRSTRLEN);
    return OK;
}

STATUS ifMaskSet(char* ifName, int netMask) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    // A mask is a run of ones from the top.
    UINT32 m = (UINT32)netMask;
    // The inverse of a valid mask is a run of low ones, so adding 1 shares no bit with it.
    // 0xffffff00 inverts to 0xff, and 0xff & 0x100 is 0. 0xff00ff00 inverts to 0x00ff00ff, and
    // with 0x00ff0100 leaves 0x00ff0000, so it is refused.
    if (m == 0 || (~m & (~m + 1)) != 0) {
        errno = EINVAL;
        return ERROR;
    }
    // The argument is in host order, the stored mask in network order; ifMaskGet swaps it back.
    p->if_netmask = htonl(m);
    p->if_maskSet = TRUE;
    setBroadcast(p);
    return OK;
}

STATUS ifMaskGet(char* ifName, int* netMask) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    if (netMask) *netMask = (int)ntohl(p->if_netmask);
    return OK;
}

STATUS ifBroadcastSet(char* ifName, char* addr) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    in_addr a;
    if (!addr || inet_aton(addr, &a) == 0 || !(p->if_flags & IFF_BROADCAST)) {
        errno = EINVAL;
        return ERROR;
    }
    // Holds until the next ifAddrSet or ifMaskSet, which derive the broadcast address anew.
    p->if_broadaddr = a.s_addr;
    return OK;
}

STATUS ifBroadcastGet(char* ifName, char* buf) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    if (!buf || !(p->if_flags & IFF_BROADCAST) || !p->if_addr) {
        errno = EINVAL;
        return ERROR;
    }
    in_addr ia{p->if_broadaddr};
    inet_ntop(AF_INET, &ia, buf, INET_ADDRSTRLEN);
    return OK;
}

STATUS ifFlagSet(char* ifName, int flags) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    // Replaces the whole flag word, including IFF_BROADCAST and IFF_RUNNING; ifFlagChange alters
    // only the bits given.
    p->if_flags = (short)flags;
    return OK;
}

STATUS ifFlagGet(char* ifName, int* flags) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    // The field is a signed short: without the cast 0x8000 would come out as 0xffff8000.
    if (flags) *flags = (unsigned short)p->if_flags;
    return OK;
}

STATUS ifFlagChange(char* ifName, int flags, BOOL on) {
    IFNET* p = findOrFail(ifName);
    if (!p) return ERROR;
    if (on)
        p->if_flags = (short)(p->if_flags | flags);
    else
        p->if_flags = (short)(p->if_flags & ~flags);
    return OK;
}

void ifShow(char* ifName) {
    if (ifName) {
        IFNET* p = find(ifName);
        if (!p) {
            pf_printf("\"%s\" - No such interface\n", ifName);
            return;
        }
        show(p);
        return;
    }
    for (IFNET* p = ifList; p; p = p->if_next) show(p);
}

STATUS ipAttach(int unit, char* name) {
    END_OBJ* end = endFindByName(name, unit);
    if (!end) {
        errno = ENODEV;
        return ERROR;
    }
    // Attaching twice succeeds and keeps the existing interface with its address and counters.
    if (end->ifp) return OK;
    IFNET* p = (IFNET*)calloc(1, sizeof(IFNET));
    if (!p) {
        errno = ENOMEM;
        return ERROR;
    }
    snprintf(p->if_name, sizeof p->if_name, "%s", end->devName);
    p->if_unit = (short)unit;
    p->if_flags = IFF_BROADCAST | IFF_NOTRAILERS | IFF_MULTICAST;
    // muxDevStart sets this flag only on an interface that is already attached, so a device
    // started earlier has to be caught here.
    if (end->started) p->if_flags |= IFF_RUNNING;
    p->if_mtu = 1500;
    memcpy(p->if_hwaddr, end->enetAddr, 6);
    p->if_end = end;
    // Device and interface point at each other. ipDetach clears this link, which lets the device
    // be attached again.
    end->ifp = p;
    IFNET** tail = &ifList;
    while (*tail) tail = &(*tail)->if_next;
    *tail = p;
    return OK;
}

STATUS ipDetach(int unit, char* name) {
    END_OBJ* end = endFindByName(name, unit);
    if (!end || !end->ifp) {
        errno = ENODEV;
        return ERROR;
    }
    for (IFNET** pp = &ifList; *pp; pp = &(*pp)->if_next)
        if (*pp == end->ifp) {
            *pp = end->ifp->if_next;
            break;
        }
    // Freed only after the list no longer reaches it; the loop above reads if_next from this same
    // record.
    free(end->ifp);
    end->ifp = nullptr;
    return OK;
}

}  // extern "C"
