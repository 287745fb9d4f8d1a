// The SNTP client: a version 3 client request and the transmit time of the
// server's answer.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "netpriv.h"
#include "pf/hostLib.h"
#include "pf/sntpcLib.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/tick.h"

namespace {

// In host order; sntpcTimeGet converts it for each request.
unsigned short serverPort = 123;
constexpr uint32_t secs1900To1970 = 2208988800u;

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
// matters.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

extern "C" {

STATUS sntpcInit(unsigned short port) {
    serverPort = port ? port : 123;
    return OK;
}

// Sends one request and reads datagrams until one is a usable server answer, a reply is rejected,
// or the time is up. *currTime is written only on success. timeout is in ticks and covers the
// whole exchange, not each datagram.
STATUS sntpcTimeGet(char* server, unsigned int timeout, struct timespec* currTime) {
    if (!server || !currTime) {
        errno = S_sntpcLib_INVALID_PARAMETER;
        return ERROR;
    }
    int a = hostGetByName(server);
    if (a == -1) {
        errno = S_sntpcLib_INVALID_ADDRESS;
        return ERROR;
    }
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return ERROR;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverPort);
    to.sin_addr.s_addr = (in_addr_t)a;
    uint8_t req[48] = {0x1B};  // leap 0, version 3, client
    STATUS st = ERROR;
    if (pf_sendto(s, req, sizeof req, 0, (sockaddr*)&to, sizeof to) == (ssize_t)sizeof req) {
        ULONG start = tickGet();
        for (;;) {
            int left = WAIT_FOREVER;
            if (timeout != (unsigned)WAIT_FOREVER) {
                // Worked out anew on each round, so stray datagrams cannot extend the wait. The
                // unsigned difference stays right when the tick counter wraps. A timeout of 0 ends
                // here before the first receive.
                left = (int)timeout - (int)(tickGet() - start);
                if (left <= 0) {
                    errno = S_sntpcLib_TIMEOUT;
                    break;
                }
            }
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(s, &rd);
            timeval tv{0, 0}, *ptv = nullptr;
            if (left != WAIT_FOREVER) {
                net::ticksToTimeval(left, &tv);
                ptv = &tv;
            }
            int r = pf_select(s + 1, &rd, nullptr, nullptr, ptv);
            if (r < 0) break;
            if (r == 0) {
                errno = S_sntpcLib_TIMEOUT;
                break;
            }
            uint8_t rep[68];
            ssize_t n = pf_recv(s, rep, sizeof rep, 0);
            if (n < 48) continue;  // not an NTP message
            // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 gives leap 0,
            // version 4, mode 4.
            int mode = rep[0] & 7, version = rep[0] >> 3 & 7, leap = rep[0] >> 6;
            if (mode != 4 && mode != 5) continue;  // not a server's answer
            if (version < 1 || version > 4) {
                errno = S_sntpcLib_VERSION_UNSUPPORTED;
                break;
            }
            // Leap 3 and stratum 0 both mean that the server has no valid time to give.
            if (leap == 3 || rep[1] == 0) {
                errno = S_sntpcLib_SERVER_UNSYNC;
                break;
            }
            uint32_t secs = be32(rep + 40), frac = be32(rep + 44);
            // The subtraction is modulo 2^32, so it also holds after the 1900-based seconds wrap:
            // 2208988801 gives 1, and 0 gives 2085978496.
            currTime->tv_sec = (time_t)(secs - secs1900To1970);
            // The fraction counts units of 1/2^32 second: 0x80000000 gives 500000000 ns. The
            // product needs 64 bits.
            currTime->tv_nsec = (long)(((uint64_t)frac * 1000000000u) >> 32);
            st = OK;
            break;
        }
    }
    // pf_close may change errno, and the caller needs the reason set above.
    int e = errno;
    pf_close(s);
    errno = e;
    return st;
}

}  // extern "C"
