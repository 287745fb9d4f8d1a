// The routing table: static routes to hosts and networks through gateways
// on the router's own networks, and the default route ("0.0.0.0" or
// "default"). The router's traffic runs over host sockets, so the table is
// the router's record that the management files fill and the shell shows.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Adds a route to destination (a name from the host table or a dotted
// address; a network when its host part is 0, "0.0.0.0" the default) through
// gateway, which must lie on one of the router's networks. 0, or -1 with
// EINVAL (a bad address), ENETUNREACH (gateway on no network of the router)
// or EEXIST (the route is there).
STATUS routeAdd(char* destination, char* gateway);
// The same, always a network route.
STATUS routeNetAdd(char* destination, char* gateway);
// Removes the route to destination through gateway. 0, or -1 with EINVAL or
// ESRCH (no such route).
STATUS routeDelete(char* destination, char* gateway);
// Shell: network and host routes.
void routeShow(void);

PF_END_DECLS
