// The routes file /nvfs/mgmt/route: one static route per line,
// "destination:gateway". The start-up reader adds its routes to the
// platform's routing table; the `route` command changes table and file
// together.
#pragma once

#include "pf/types.h"

#define ROUTE_LINE_MAX 63

PF_BEGIN_DECLS

// Start-up: adds every route of the file, reporting each failure with its
// line number (from 1). Nothing without a file. 0.
int routeRC(void);
// func "add" or "delete" (destination, gateway), or "list". 0 or -1; another
// func prints "Invalid function %s\n" and gives 0. Blocks on the files.
int route(char* func, char* destination, char* gateway);

PF_END_DECLS
