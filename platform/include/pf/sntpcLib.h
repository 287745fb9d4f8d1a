// The SNTP client: one request to a time server (UDP port 123 of the
// server, mapped as pf/net.h says) and the server's time from its answer.
#pragma once

#include <time.h>

#include "pf/status.h"
#include "pf/types.h"

#ifndef M_sntpcLib
#define M_sntpcLib (69 << 16)
#endif
#define S_sntpcLib_INVALID_PARAMETER (M_sntpcLib | 1)
#define S_sntpcLib_INVALID_ADDRESS (M_sntpcLib | 2)
#define S_sntpcLib_TIMEOUT (M_sntpcLib | 3)
#define S_sntpcLib_VERSION_UNSUPPORTED (M_sntpcLib | 4)
#define S_sntpcLib_SERVER_UNSYNC (M_sntpcLib | 5)

PF_BEGIN_DECLS

// Sets the server port asked (123). 0.
STATUS sntpcInit(unsigned short port);
// Asks server (a name of the host table or a dotted address) and waits up
// to timeout ticks (WAIT_FOREVER: no limit). 0 with the server's transmit
// time in *currTime (seconds since 1970), else -1 with an S_sntpcLib code.
STATUS sntpcTimeGet(char* server, unsigned int timeout, struct timespec* currTime);

PF_END_DECLS
