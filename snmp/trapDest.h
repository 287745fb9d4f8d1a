// Trap destinations: up to 128 managers with port and style, stored as
// option records "a.b.c.d:port:style".
#pragma once

#include <netinet/in.h>

#include "pf/types.h"

#define TRAP_DEST_MAX 128

typedef struct TrapDest {
    UINT32 pnIndex;
    UINT8 octets[4];
    UINT32 pnIPNum;  // a | b << 8 | c << 16 | d << 24
    UINT32 pnUdpPort;
    UINT32 pnTrapStyle;  // 1 enterprise style, 2 RFC 1215 style
} TrapDest;

PF_BEGIN_DECLS

extern TrapDest trapDestTable[TRAP_DEST_MAX];
extern struct sockaddr_in trapDestSock[TRAP_DEST_MAX];
extern int nTrapDest;

int trapDestAdd(char* address, int port, int style);
int trapDestRemove(char* address, int port);
int trapDestShow(void);
int trapDestDump(void);
int trapDestWrite(void);
int trapDestRead(void);
int trapDestWipeFile(void);
int trapDestWipeTable(void);
int trapDestSort(void);
// Prints how text splits at the delimiters; the number of tokens.
int strtokTest(char* text, char* delimiters);
UINT32 ipStr2UINT32(const char* text);
// Adds pnTrapDestTable to the agent's MIB; 0 or -1.
int trapDestMibInit(void);

PF_END_DECLS
