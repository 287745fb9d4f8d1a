// Trap destinations: the table, its socket addresses, the stored records
// and the operator's commands.
#include "snmp/trapDest.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cnf.h"
#include "snmp/snmpCommunity.h"

extern "C" {

TrapDest trapDestTable[TRAP_DEST_MAX];
struct sockaddr_in trapDestSock[TRAP_DEST_MAX];
int nTrapDest = 0;

}  // extern "C"

namespace {

int storedCount() {
    UINT8 b[4];
    int len = 4;
    return CNFget(&trapDestPCode, 0, b, &len) == 4 ? getInt(b, 4) : -1;
}

void storeCount(int n) {
    UINT8 b[4] = {(UINT8)(n >> 24), (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n};
    setCNF(&trapDestPCode, 0, b, 4);
}

int find(UINT32 ip, UINT32 port) {
    for (int i = 0; i < nTrapDest; i++)
        if (trapDestTable[i].pnIPNum == ip && trapDestTable[i].pnUdpPort == port) return i;
    return -1;
}

void fillRow(int i, const char* address, UINT32 port, UINT32 style) {
    TrapDest& r = trapDestTable[i];
    r.pnIndex = (UINT32)i + 1;
    r.pnIPNum = ipStr2UINT32(address);
    for (int k = 0; k < 4; k++) r.octets[k] = (UINT8)(r.pnIPNum >> (8 * k));
    r.pnUdpPort = port;
    r.pnTrapStyle = style;
    sockaddr_in& s = trapDestSock[i];
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    s.sin_addr.s_addr = inet_addr(address);
}

bool allDigits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

}  // namespace

extern "C" {

UINT32 ipStr2UINT32(const char* text) {
    if (!text || strlen(text) > 32) return 0xFFFFFFFFu;
    UINT32 v = 0;
    const char* p = text;
    for (int k = 0; k < 4; k++) {
        UINT32 part = (UINT32)atoi(p) & 0xff;
        v |= part << (8 * k);
        p = strchr(p, '.');
        if (!p) break;
        p++;
    }
    return v;
}

int trapDestSort(void) { return 0; }

int trapDestWrite(void) {
    if (nTrapDest == 0) return 0;
    int old = storedCount();
    if (old >= 0) {
        storeCount(nTrapDest);
        for (int i = nTrapDest + 1; i <= old; i++) remCNF(&trapDestPCode, i);
    }
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        char rec[64];
        int n = snprintf(rec, sizeof rec, "%d.%d.%d.%d%s%d%s%d", r.octets[0], r.octets[1], r.octets[2], r.octets[3],
                         ":", (int)r.pnUdpPort, ":", (int)r.pnTrapStyle);
        setCNF(&trapDestPCode, i + 1, rec, n);
    }
    storeCount(nTrapDest);
    return 0;
}

int trapDestRemove(char* address, int port) {
    if (port <= 0) port = 162;
    int at = find(ipStr2UINT32(address), (UINT32)port);
    if (at < 0) return 0;
    for (int i = at; i < nTrapDest - 1; i++) {
        trapDestTable[i] = trapDestTable[i + 1];
        trapDestTable[i].pnIndex = (UINT32)i + 1;
        trapDestSock[i] = trapDestSock[i + 1];
    }
    nTrapDest--;
    memset(&trapDestTable[nTrapDest], 0, sizeof trapDestTable[0]);
    // The last one removed: the stored records go as well, so that it does
    // not return at the next start.
    if (nTrapDest == 0) trapDestWipeFile();
    else trapDestWrite();
    return 0;
}

int trapDestAdd(char* address, int port, int style) {
    if (!address) return -1;
    if (port <= 0) port = 162;
    if (style <= 0) style = 1;
    int at = find(ipStr2UINT32(address), (UINT32)port);
    if (at >= 0) {
        if (trapDestTable[at].pnTrapStyle == (UINT32)style) return 0;
        trapDestRemove(address, port);
    }
    if (nTrapDest >= TRAP_DEST_MAX) return -1;
    fillRow(nTrapDest, address, (UINT32)port, (UINT32)style);
    nTrapDest++;
    trapDestSort();
    trapDestWrite();
    return 0;
}

int trapDestRead(void) {
    int stored = storedCount();
    if (stored < 0) return 0;
    if (stored > TRAP_DEST_MAX) stored = TRAP_DEST_MAX;
    bool rewrite = false;
    for (int i = 1; i <= stored; i++) {
        char rec[65] = {};
        int len = 64;
        if (CNFget(&trapDestPCode, i, rec, &len) == -1) continue;
        rec[len < 0 ? 0 : len] = 0;
        char* save = nullptr;
        char* addr = strtok_r(rec, ":", &save);
        char* portText = strtok_r(nullptr, ":", &save);
        char* styleText = strtok_r(nullptr, ":", &save);
        int port = 162, style = 1;
        if (allDigits(portText)) port = atoi(portText);
        else rewrite = true;
        if (allDigits(styleText)) style = atoi(styleText);
        else rewrite = true;
        fillRow(i - 1, addr ? addr : "", (UINT32)port, (UINT32)style);
    }
    nTrapDest = stored;
    if (rewrite) trapDestWrite();
    return nTrapDest;
}

int trapDestWipeFile(void) {
    int stored = storedCount();
    for (int i = stored; i >= 0; i--) remCNF(&trapDestPCode, i);
    return 0;
}

int trapDestWipeTable(void) {
    nTrapDest = 0;
    return 0;
}

int trapDestShow(void) {
    if (nTrapDest == 0) {
        printf("Table Empty\n");
        return 0;
    }
    printf("Trap Destination IP Addresses\n");
    printf("-----------------------------\n");
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        printf("      %d.%d.%d.%d:%d ", r.octets[0], r.octets[1], r.octets[2], r.octets[3], (int)r.pnUdpPort);
        if (r.pnTrapStyle == 1) printf("(proprietary)\n");
        else if (r.pnTrapStyle == 2) printf("(RFC 1215)\n");
    }
    return 0;
}

int trapDestDump(void) {
    if (nTrapDest == 0) {
        printf("Table Empty\n");
        return 0;
    }
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        printf("trapDest[%d].pnIndex     = %d\n", i, (int)r.pnIndex);
        printf("trapDest[%d].pnIPAddrStr = %d.%d.%d.%d", i, r.octets[0], r.octets[1], r.octets[2], r.octets[3]);
        printf("\ntrapDest[%d].pnUdpPort   = %d\n", i, (int)r.pnUdpPort);
        printf("trapDest[%d].pnIPNum     = 0x%lx\n", i, (unsigned long)r.pnIPNum);
        printf("******************************************************\n");
    }
    return 0;
}

}  // extern "C"
