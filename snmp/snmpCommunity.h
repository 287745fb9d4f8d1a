// Communities of the agent (read, write and trap), their stored options and
// shell commands, and the start-up of the whole agent.
#pragma once

#include "core/cnf.h"
#include "pf/types.h"

#define SNMP_CMNTY_SLOTS 33
#define SNMP_CMNTY_MAX 32
#define SNMP_CMNTY_TEXT 100
#define SNMP_TRAP_CMNTY_LEN 64

typedef struct CmntyViewEntry {
    char* community;  // heap copy, at most 100 characters; none ends the table
    int viewIndex;
} CmntyViewEntry;

PF_BEGIN_DECLS

extern CmntyViewEntry getCmntyViewTbl[SNMP_CMNTY_SLOTS];
extern CmntyViewEntry setCmntyViewTbl[SNMP_CMNTY_SLOTS];
extern int nGetCommunity;
extern int nSetCommunity;
extern char trapCommunityString[SNMP_TRAP_CMNTY_LEN + 1];
// The factory communities (settings), each table ended by a row without text.
extern CmntyViewEntry getCmntyDefaults[];
extern CmntyViewEntry setCmntyDefaults[];
extern char trapCmntyDefault[SNMP_TRAP_CMNTY_LEN + 1];
extern int snmpTaskPriority;
extern CnfProducer readCommunityPCode, writeCommunityPCode, trapCommunityPCode, trapDestPCode;

int varnelithSnmpInit(void);
int snmpCommunitiesShow(void);
int snmpReadCommunityAdd(char* text, int view);
int snmpReadCommunityRemove(char* text);
int snmpWriteCommunityAdd(char* text, int view);
int snmpWriteCommunityRemove(char* text);
int snmpTrapCommunitySet(char* text);
int communityStringSave(int kind);
int communityStringLoad(int kind);
int comStrInitToDefaults(int kind);
int zrnCommunityAdd(int kind, const char* text, int view);
int zrnCommunityRemove(int kind, const char* text);
int parseCommunityString(char* out, int* view, const char* record);
int snmpTaskPrioritySet(int priority);
int dummyOptSet(CnfProducer* producer, int optId, void* buf, int len);
int trapDestOptSet(CnfProducer* producer, int optId, void* buf, int len);

PF_END_DECLS
