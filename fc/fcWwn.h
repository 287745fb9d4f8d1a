// Node names and world-wide names of the Fibre Channel ports: the names
// from the unit's station address in the two node-name modes, the global
// and per-port overrides, the node-name mode commands, and the operator
// commands that change the names (service port only, with a pass phrase).
#pragma once

#include "fc/fcIsp.h"

#define WWN_PASS_PHRASE_LEN 11

PF_BEGIN_DECLS

// The pass phrase the name override commands ask for (a setting).
extern char wwnOverridePassPhrase[WWN_PASS_PHRASE_LEN + 1];

int fcPortNamesCalc(int port, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo);
int fcPortNamesGet(int port, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo);
int isThirdPartyGateway(UINT32 nameHi, UINT32 nameLo);
int sysNodeNameModeGet(void);
int sysNodeNameModeSet(int mode);
int sysNodeNameModeShow(void);
int fcNodeNameShow(void);

int wwnGlobalSet(void);
int wwnGlobalClear(void);
int wwnPortSet(int port);
int wwnPortClear(int port);

// Parses the 47-character per-port text into the four name words.
void wwnPortTextParse(const char* text, int len, UINT32 w[4]);

PF_END_DECLS
