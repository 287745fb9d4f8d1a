// Show routines of the network stack over the host's: counters of
// /proc/net/snmp by protocol, the ARP table, socket buffer use, and the
// router's sockets; the shell's I/O utilities list.
#include "pf/netShow.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "pf/sockLib.h"
#include "pf/stdio.h"

namespace {

// The named protocol's two lines of /proc/net/snmp, one counter a line.
void protoShow(const char* proto, const char* title) {
    pf_printf("%s:\n", title);
    FILE* f = fopen("/proc/net/snmp", "r");
    if (!f) {
        pf_printf("\tno counters on this host\n");
        return;
    }
    char names[2048], values[2048];
    // The file gives each protocol a line of names followed by a line of values, both starting
    // with the protocol and a colon. Testing for the colon keeps "Icmp" from matching "IcmpMsg:".
    size_t pl = strlen(proto);
    while (fgets(names, sizeof names, f)) {
        if (strncmp(names, proto, pl) != 0 || names[pl] != ':') continue;
        if (!fgets(values, sizeof values, f)) break;
        char* ns = nullptr;
        char* vs = nullptr;
        // The two lines are walked in step, the nth name belonging to the nth value. Each needs
        // its own strtok_r state, as the calls alternate; the shorter line ends the list.
        char* n = strtok_r(names + pl + 1, " \n", &ns);
        char* v = strtok_r(values + pl + 1, " \n", &vs);
        while (n && v) {
            pf_printf("\t%12s %s\n", v, n);
            n = strtok_r(nullptr, " \n", &ns);
            v = strtok_r(nullptr, " \n", &vs);
        }
        break;
    }
    fclose(f);
}

}  // namespace

extern "C" {

void inetstatShow(void) {
    pf_printf("Active Internet connections (including servers)\n");
    sockShow();
}

// The argument is ignored; it is there for the caller's sake only.
void ipstatShow(int) { protoShow("Ip", "IP"); }
void icmpstatShow(void) { protoShow("Icmp", "ICMP"); }
void tcpstatShow(void) { protoShow("Tcp", "TCP"); }
void udpstatShow(void) { protoShow("Udp", "UDP"); }

void arptabShow(void) {
    pf_printf("%-18s %-20s %s\n", "destination", "gateway", "flags");
    FILE* f = fopen("/proc/net/arp", "r");
    if (!f) return;
    char line[256];
    // The first line of the table holds column headings, not an entry.
    bool first = true;
    while (fgets(line, sizeof line, f)) {
        if (first) {
            first = false;
            continue;
        }
        char ip[64], hw[64], flags[16];
        unsigned type;
        // The host's order is address, hardware type, flags, hardware address. The type is read
        // only to get past it, and the hardware address is printed under "gateway". Lines without
        // all four fields are dropped.
        if (sscanf(line, "%63s 0x%x %15s %63s", ip, &type, flags, hw) == 4) pf_printf("%-18s %-20s %s\n", ip, hw, flags);
    }
    fclose(f);
}

// Passes the host's socket summary through unchanged but for a tab; each line brings its own
// newline. If the file cannot be opened, just the heading appears.
void mbufShow(void) {
    pf_printf("The stack's buffers are the host's:\n");
    FILE* f = fopen("/proc/net/sockstat", "r");
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) pf_printf("\t%s", line);
    fclose(f);
}

void ioHelp(void) {
    static const char* const lines[] = {
        "cd        \"path\"             Set current working path",
        "pwd                          Print working path",
        "ls        [\"path\"[,long]]    List contents of directory",
        "ll        [\"path\"]           List contents of directory - long format",
        "cat       \"file\"[,...]       Print files",
    };
    // Plain text only: a utility added to the shell needs its line added to the table by hand.
    for (const char* l : lines) pf_printf("%s\n", l);
}

}  // extern "C"
