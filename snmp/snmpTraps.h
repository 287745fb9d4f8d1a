// The trap gate: per-event-code throttle, the two rate-tested codes, the
// start-up hold-off and the stored thresholds; and the trap sender behind it.
#pragma once

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/sem.h"
#include "pf/types.h"

typedef struct SnmpTrapCtrl {
    UINT8 threshold;  // 0 never; N: one occurrence in N (rate codes: N within the window)
    UINT8 count;
    UINT16 issued;
} SnmpTrapCtrl;

typedef struct SnmpTrapRateNode {
    struct SnmpTrapRateNode* next;
    UINT32 tick;
} SnmpTrapRateNode;

typedef struct SnmpTrapRateHist {
    SnmpTrapRateNode* head;  // oldest
    SnmpTrapRateNode* tail;  // newest
    int size;
    int length;
    int count;
} SnmpTrapRateHist;

typedef struct SnmpTrapNonDefault {
    UINT8 code;
    UINT8 threshold;
} SnmpTrapNonDefault;

PF_BEGIN_DECLS

extern SnmpTrapCtrl snmpTrapCtrlTable[256];
extern const SnmpTrapNonDefault snmpTrapNonDefaults[62];
extern SnmpTrapRateHist snmpTrapSsaPortDnRateHist[6];
extern SnmpTrapRateHist snmpTrapFCalLipRateHist[6];
extern SEM_ID snmpTrapMutex;
extern int snmpTrapTimeout;
extern CnfProducer snmpTrapMod;
extern int snmpHoldoff;
extern int snmpTrapRateTimebase;
extern int snmpTrapsReady;

extern UINT32 fabvisorTrapSequence;

int snmpTrapsInit(void);
void snmpTrapsProcessEvent(CsEventMessage* event);
int snmpTrapRequest(int code, CsEventMessage* event);
int snmpTrapThresholdSet(int code, int threshold);
int snmpTrapThresholdGet(int code);
int snmpTrapIssuedGet(int code);
int snmpTrapOptSet(CnfProducer* producer, int optId, void* buf, int len);
int snmpHoldoffTask(int seconds, int code, int threshold);
int snmpTrapCheckEventRate(SnmpTrapRateHist* h, int n, int window);

// The trap sender (one trap per destination).
int varnelithSnmpTrapHandler(int code, CsEventMessage* event);
int sendRestartTrap(void);
int trapFake(int code);

PF_END_DECLS
