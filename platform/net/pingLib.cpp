// ping over host ICMP sockets, with the router's own addresses answered by
// the router itself.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netpriv.h"
#include "pf/hostLib.h"
#include "pf/net.h"
#include "pf/pingLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

constexpr int dataLen = 56;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counting as a high
// byte, carries are folded back in and the result is inverted. Bytes 08 00 00 01 sum to 0x0801 and
// give 0xf7fe. The result is in network order, ready to store.
uint16_t inCksum(const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    uint32_t sum = 0;
    for (size_t k = 0; k + 1 < n; k += 2) sum += (uint32_t)(b[k] << 8 | b[k + 1]);
    if (n & 1) sum += (uint32_t)(b[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons((uint16_t)~sum);
}

// A host ICMP socket: an unprivileged ping socket, else a raw one; -1 when
// the host permits neither. raw tells which.
int icmpSocket(bool* raw) {
    // Non-blocking, as awaitReply waits through hostWaitOne, which gives up the processor, and not
    // inside recv.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s >= 0) {
        *raw = false;
        return s;
    }
    s = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    *raw = true;
    return s;
}

// Waits up to ticks for the echo reply of seq; the round trip in ticks, or
// -1 when none came.
int awaitReply(int s, bool raw, uint16_t id, uint16_t seq, int ticks) {
    ULONG start = tickGet();
    for (;;) {
        uint8_t buf[1500];
        // Whatever has already arrived is read before the time is checked and a wait begins.
        ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            size_t off = 0;
            // A raw socket delivers the IP header too. Its low nibble counts 32-bit words: 0x45
            // means 5, so the ICMP header starts at byte 20.
            if (raw) off = (size_t)(buf[0] & 0x0f) * 4;
            if ((size_t)n >= off + 8) {
                icmphdr* h = (icmphdr*)(buf + off);
                // A ping socket numbers the identifier itself.
                if (h->type == ICMP_ECHOREPLY && ntohs(h->un.echo.sequence) == seq &&
                    (!raw || ntohs(h->un.echo.id) == id))
                    return (int)(tickGet() - start);
            }
            // Something else, such as a late reply to an earlier sequence number: look at the next
            // datagram while the same start time keeps counting.
            continue;
        }
        // Only the remainder is waited for, so unrelated traffic does not restart the full
        // time-out.
        int left = ticks - (int)(tickGet() - start);
        if (left <= 0) return -1;
        if (net::hostWaitOne(s, nullptr, POLLIN, left) <= 0) return -1;
    }
}

}  // namespace

extern "C" {

STATUS pingLibInit(void) { return OK; }

STATUS ping(char* host, int numPackets, ULONG options) {
    bool quiet = options & PING_OPT_SILENT;
    int a = host ? hostGetByName(host) : -1;
    if (a == -1) {
        if (!quiet) pf_printf("ping: unknown host %s\n", host ? host : "");
        errno = S_hostLib_UNKNOWN_HOST;
        return ERROR;
    }
    in_addr dest{(in_addr_t)a};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &dest, text, sizeof text);
    if (!quiet) pf_printf("PING %s (%s): %d data bytes\n", host, text, dataLen);

    // Decided on the address as given, before netDestMap may replace it with a host address. No
    // socket is opened for an own address.
    bool own = net::ifIsOwnAddr(dest.s_addr);
    bool raw = false;
    int s = own ? -1 : icmpSocket(&raw);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = dest;
    netDestMap(&to);
    // ICMP has no ports, so the field netDestMap may have rewritten is zeroed.
    to.sin_port = 0;
    uint16_t id = (uint16_t)(taskIdSelf() & 0xffff);
    int rate = sysClkRateGet();
    int sent = 0, got = 0, tMin = 0, tMax = 0, tSum = 0;
    // A count of 0 runs without end, so the statistics below are reached only with a limited
    // count.
    for (int seq = 0; numPackets == 0 || seq < numPackets; seq++) {
        uint8_t pkt[sizeof(icmphdr) + dataLen] = {};
        icmphdr* h = (icmphdr*)pkt;
        h->type = ICMP_ECHO;
        h->un.echo.id = htons(id);
        h->un.echo.sequence = htons((uint16_t)seq);
        for (int k = 0; k < dataLen; k++) pkt[sizeof(icmphdr) + k] = (uint8_t)k;
        // The checksum must come last, over the finished packet, while its own field is still zero
        // from the initialiser.
        h->checksum = inCksum(pkt, sizeof pkt);
        if (options & PING_OPT_DEBUG) pf_printf("ping: sending icmp_seq=%d to %s\n", seq, text);
        sent++;
        int rtt = -1;
        if (own) {
            rtt = 0;  // the router answers its own addresses
        } else if (s >= 0 && sendto(s, pkt, sizeof pkt, 0, (sockaddr*)&to, sizeof to) == (ssize_t)sizeof pkt) {
            // Up to five seconds, in ticks. A missing socket or a failed send leaves rtt at -1 and
            // counts as a lost packet.
            rtt = awaitReply(s, raw, id, (uint16_t)seq, 5 * rate);
        }
        if (rtt >= 0) {
            // The resolution is one tick: at 60 ticks a second, 1 tick shows as 16 ms and anything
            // shorter as 0.
            int ms = rtt * 1000 / rate;
            // got is still 0 at the first reply, which therefore sets the minimum whatever its
            // value.
            if (!got || ms < tMin) tMin = ms;
            if (ms > tMax) tMax = ms;
            tSum += ms;
            got++;
            if (!quiet)
                pf_printf("%d bytes from %s: icmp_seq=%d. time=%d. ms\n", (int)sizeof pkt + 8, text, seq, ms);
        } else if (!quiet) {
            pf_printf("no answer from %s: icmp_seq=%d\n", text, seq);
        }
        // One second between packets, with no delay after the last.
        if (numPackets == 0 || seq + 1 < numPackets) taskDelay(rate);
    }
    if (s >= 0) close(s);
    if (!quiet) {
        pf_printf("----%s PING Statistics----\n", host);
        pf_printf("%d packets transmitted, %d packets received, %d%% packet loss\n", sent, got,
                  sent ? (sent - got) * 100 / sent : 0);
        if (got) pf_printf("round-trip (ms)  min/avg/max = %d/%d/%d\n", tMin, tSum / got, tMax);
    }
    // A single reply is enough for OK; lost packets show only in the statistics.
    return got ? OK : ERROR;
}

}  // extern "C"
