// The Ethernet loop-back test: twelve frames addressed to the router's own
// station address go out on "korEmac0" in loop-back and full-duplex mode
// (the port needs a loop-back connector) and are caught again by an input
// hook, which checks their payload.
#pragma once

#include "pf/types.h"

#define EL_PAYLOAD 1025
#define EL_FRAMES_MAX 13
#define EMAC_MODE_REG 0xEF600804u
#define EMAC_MODE_FULL_DUPLEX 0x80000000u

struct ifnet;

struct ElCtrl {
    UINT8 dst[6], src[6];
    UINT16 type;
    struct ifnet* ifp;
    UINT8* pattern;  // 4096 bytes of system memory
    int patternSize;
    UINT32 status;  // 1 waiting; 0 received and correct; bits 2, 3 errors
    UINT32 iterations, errors;
};

struct ElHookNode {
    int value;
    ElHookNode* next;
};

PF_BEGIN_DECLS

extern ElCtrl elCtrl;
extern int elInitFlag;
extern int elTestTimeout;
extern UINT32 elTPCount;
extern ElHookNode* etherHooks;

int elTest(void);
int elInit(void);
int elTestPacket(int n);
BOOL elCheckData(struct ifnet* ifp, char* frame, int len);
int elDone(void);
STATUS emacAddrGet(UINT8* buf);
int emacFullDuplex(int on);
int elTestHook(void);
int elHookTest(struct ifnet* ifp, char* frame);
int elPacketShow(char* frame);
int etherLBHook(int value);

PF_END_DECLS
