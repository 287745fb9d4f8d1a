// The routing table: host and network routes with their gateways, checked
// against the router's interfaces when they are added.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netpriv.h"
#include "pf/hostLib.h"
#include "pf/ifLib.h"
#include "pf/routeLib.h"
#include "pf/shell.h"
#include "pf/stdio.h"

namespace {

// One entry of the routing table, a singly linked list kept in the order of adding. add stores
// dest already cut with mask, so the duplicate check and routeDelete can compare plain values.
struct Route {
    Route* next;
    in_addr_t dest;  // network order
    in_addr_t mask;  // network order, all ones for a host route
    in_addr_t gate;
    // Chosen by the gateway, not the destination, when the route is added. showTable reads the
    // interface's name through it, so the IFNET must outlive the route.
    IFNET* ifp;
};

Route* routes = nullptr;

// Tries the text as the word default, then as a dotted address, then as a host name. *out is
// written only on success; add and routeDelete turn false into EINVAL.
bool resolve(const char* text, in_addr_t* out) {
    if (!text || !shellArgIsString(text)) return false;
    if (strcmp(text, "default") == 0) {
        *out = 0;
        return true;
    }
    in_addr a;
    if (inet_aton(text, &a)) {
        *out = a.s_addr;
        return true;
    }
    // The address comes back as an int in network order, with -1 for failure.
    int h = hostGetByName((char*)text);
    if (h == -1) return false;
    *out = (in_addr_t)h;
    return true;
}

// The interface whose network holds addr (the interface itself for its own
// address).
IFNET* ifFor(in_addr_t addr) {
    for (IFNET* p = ifListGet(); p; p = p->if_next) {
        if (!(p->if_flags & IFF_UP) || !p->if_addr) continue;
        if (p->if_addr == addr || (p->if_addr & p->if_netmask) == (addr & p->if_netmask)) return p;
    }
    return nullptr;
}

// The mask of a destination: 0 for the default route, the network's mask
// when the host part is 0 (or asked for), else a host route.
in_addr_t destMask(in_addr_t dest, bool net) {
    if (dest == 0) return 0;
    in_addr_t m = net::classMask(dest);
    for (IFNET* p = ifListGet(); p; p = p->if_next)
        if (p->if_addr && (p->if_addr & p->if_netmask) == (dest & p->if_netmask)) m = p->if_netmask;
    if (net || (dest & ~m) == 0) return m;
    return 0xffffffff;
}

STATUS add(char* destination, char* gateway, bool net) {
    in_addr_t d, g;
    if (!resolve(destination, &d) || !resolve(gateway, &g)) {
        errno = EINVAL;
        return ERROR;
    }
    // The gateway must lie on the network of an interface that is up; the table itself is not
    // searched for a way to it.
    IFNET* ifp = ifFor(g);
    if (!ifp) {
        errno = ENETUNREACH;
        return ERROR;
    }
    in_addr_t m = destMask(d, net);
    d &= m;
    // Only the same destination, mask and gateway together count as a duplicate; a second gateway
    // for one destination is a separate entry.
    for (Route* r = routes; r; r = r->next)
        if (r->dest == d && r->mask == m && r->gate == g) {
            errno = EEXIST;
            return ERROR;
        }
    Route* r = (Route*)calloc(1, sizeof(Route));
    if (!r) {
        errno = ENOMEM;
        return ERROR;
    }
    *r = Route{nullptr, d, m, g, ifp};
    Route** tail = &routes;
    while (*tail) tail = &(*tail)->next;
    *tail = r;
    return OK;
}

void showTable(bool hosts) {
    pf_printf("\nROUTE %s TABLE\n", hosts ? "HOST" : "NET");
    pf_printf("destination      gateway          flags  Interface\n");
    pf_printf("----------------------------------------------------\n");
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    // The routes to the router's own networks come first.
    if (!hosts)
        for (IFNET* p = ifListGet(); p; p = p->if_next) {
            if (!(p->if_flags & IFF_UP) || !p->if_addr || (p->if_flags & IFF_LOOPBACK)) continue;
            in_addr n{p->if_addr & p->if_netmask}, s{p->if_addr};
            pf_printf("%-16s %-16s %-6d %s%d\n", inet_ntop(AF_INET, &n, a, sizeof a),
                      inet_ntop(AF_INET, &s, b, sizeof b), 0x101, p->if_name, p->if_unit);
        }
    if (hosts) {
        in_addr lo{htonl(INADDR_LOOPBACK)};
        pf_printf("%-16s %-16s %-6d %s\n", inet_ntop(AF_INET, &lo, a, sizeof a), a, 5, "lo0");
    }
    for (Route* r = routes; r; r = r->next) {
        // An all-ones mask marks a host route, so one loop serves both tables.
        if ((r->mask == 0xffffffff) != hosts) continue;
        in_addr d{r->dest}, g{r->gate};
        pf_printf("%-16s %-16s %-6d %s%d\n", inet_ntop(AF_INET, &d, a, sizeof a),
                  inet_ntop(AF_INET, &g, b, sizeof b), hosts ? 7 : 3, r->ifp->if_name, r->ifp->if_unit);
    }
    pf_printf("----------------------------------------------------\n");
}

}  // namespace

extern "C" {

STATUS routeAdd(char* destination, char* gateway) { return add(destination, gateway, false); }
STATUS routeNetAdd(char* destination, char* gateway) { return add(destination, gateway, true); }

STATUS routeDelete(char* destination, char* gateway) {
    in_addr_t d, g;
    if (!resolve(destination, &d) || !resolve(gateway, &g)) {
        errno = EINVAL;
        return ERROR;
    }
    for (Route** p = &routes; *p; p = &(*p)->next) {
        Route* r = *p;
        if (r->gate == g && r->dest == (d & r->mask) &&
            (r->mask == destMask(d, false) || r->mask == destMask(d, true))) {
            *p = r->next;
            free(r);
            return OK;
        }
    }
    errno = ESRCH;
    return ERROR;
}

void routeShow(void) {
    showTable(false);
    showTable(true);
}

}  // extern "C"
