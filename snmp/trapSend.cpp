// Trap sending: each reported event becomes one trap per destination, in
// the destination's style, with its variable bindings; the restart trap and
// the operator's test traps.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "core/csEvent.h"
#include "core/loggerSrvc.h"
#include "pf/ifLib.h"
#include "pf/snmp.h"
#include "snmp/fcMgmtMib.h"
#include "snmp/snmpCommunity.h"
#include "snmp/snmpTraps.h"
#include "snmp/trapDest.h"

extern "C" {

// The enterprise number is a setting.
UINT32 varnelithEnterpriseOid[7] = {1, 3, 6, 1, 4, 1, 64255};
// Has its own copy of the enterprise number, so changing varnelithEnterpriseOid alone does not
// alter the style 2 traps.
UINT32 newQnvEnterpriseOid[8] = {1, 3, 6, 1, 4, 1, 64255, 1000};
UINT32 fcMgmtEnterpriseOid[6] = {1, 3, 6, 1, 3, 94};
// Goes up once per call of varnelithSnmpTrapHandler, not per destination, so every manager gets
// the same number for one event.
UINT32 fabvisorTrapSequence = 0;
UINT32 systemPCode = 0x10010;  // the "system" component until routing names its own

}  // extern "C"

namespace {

// What the binding functions need to know about one trap. It lives on the handler's stack and so
// is valid only during that call. The event may be null, and the bindings then carry zeros and
// empty text.
struct TrapBindCookie {
    UINT32 code;
    char agentAddr[64];
    CsEventMessage* event;
};

// name.id must have room for 7 + n sub-identifiers.
void nameUnder(SnmpVb* vb, const UINT32* suffix, UINT32 n) {
    memcpy(vb->name.id, varnelithEnterpriseOid, sizeof varnelithEnterpriseOid);
    memcpy(vb->name.id + 7, suffix, n * sizeof(UINT32));
    vb->name.len = 7 + n;
}

UINT32 word(const CsEventMessage* e, int n) { return e ? csEvWord(e, n) : 0; }

void eventText(const CsEventMessage* e, char* buf, int size) {
    // Set empty first, so that callers can take the length even without an event.
    buf[0] = 0;
    if (e) csEventMessageToString(e, buf, size, 0);
}

// Supplies binding i of an enterprise style trap. All bindings share one name, so a manager tells
// them apart by position: the code, the agent address, values that depend on the code, and last
// the trap sequence. The number of positions must agree with enterpriseShape.
int trapBindValues(void* cookie, int i, SnmpVb* vb) {
    auto* c = (TrapBindCookie*)cookie;
    static const UINT32 suffix[] = {1, 1, 2, 1};
    nameUnder(vb, suffix, 4);
    UINT32 code = c->code;
    CsEventMessage* e = c->event;
    if (i == 0) {
        getproc_got_int32(nullptr, vb, (int32_t)code);
        return 0;
    }
    if (i == 1) {
        getproc_got_string(nullptr, vb, (uint32_t)strlen(c->agentAddr), c->agentAddr, SNMP_OCTET_STRING);
        return 0;
    }
    // Nine bindings: 2 to 7 describe the event and the default case supplies number 8, the
    // sequence.
    if ((code >= 1 && code <= 99) || (code >= 112 && code <= 114)) {
        switch (i) {
            case 2: getproc_got_uint32(nullptr, vb, e ? e->timeStamp.get() : 0, SNMP_TIMETICKS); return 0;
            case 3: getproc_got_int32(nullptr, vb, e ? (int32_t)e->producer.get() : 0); return 0;
            case 4: getproc_got_int32(nullptr, vb, e ? e->evClass.get() : 0); return 0;
            case 5: getproc_got_int32(nullptr, vb, e ? e->evCode.get() : 0); return 0;
            case 6: getproc_got_int32(nullptr, vb, e ? (int32_t)e->sequence.get() : 0); return 0;
            case 7: {
                char text[257];
                eventText(e, text, sizeof text);
                getproc_got_string(nullptr, vb, (uint32_t)strlen(text), text, SNMP_OCTET_STRING);
                return 0;
            }
            default: getproc_got_int32(nullptr, vb, (int32_t)fabvisorTrapSequence); return 0;
        }
    }
    // These codes send word 1 before word 0; codes 105 to 109 below send them in stored order.
    if (code >= 100 && code <= 104 && i < 4) {
        getproc_got_int32(nullptr, vb, (int32_t)word(e, i == 2 ? 1 : 0));
        return 0;
    }
    if (code >= 105 && code <= 109 && i < 4) {
        getproc_got_int32(nullptr, vb, (int32_t)word(e, i == 2 ? 0 : 1));
        return 0;
    }
    if (code == 110 && i < 15) {
        // Binding 2 is the first word; bindings 3 to 14 are twelve 16-bit values at data offsets 4
        // to 26. Binding 5, for instance, reads offset 8.
        if (i == 2) getproc_got_int32(nullptr, vb, (int32_t)word(e, 0));
        else getproc_got_int32(nullptr, vb, e ? (int32_t)bfGetBe16(e->data + 4 + 2 * (i - 3)) : 0);
        return 0;
    }
    getproc_got_int32(nullptr, vb, (int32_t)fabvisorTrapSequence);
    return 0;
}

// Unlike trapBindValues, gives each binding its own name. After the trap sequence, binding i is
// column i + 1 of a row indexed by the event's sequence number: binding 1 of event 40 ends in
// 2.10.1.2.40.
int newQnvBindValues(void* cookie, int i, SnmpVb* vb) {
    auto* c = (TrapBindCookie*)cookie;
    CsEventMessage* e = c->event;
    if (i == 0) {
        static const UINT32 suffix[] = {2, 38, 0};
        nameUnder(vb, suffix, 3);
        getproc_got_int32(nullptr, vb, (int32_t)fabvisorTrapSequence);
        return 0;
    }
    UINT32 seq = e ? e->sequence.get() : 0;
    UINT32 suffix[] = {2, 10, 1, (UINT32)i + 1, seq};
    nameUnder(vb, suffix, 5);
    switch (i) {
        case 1: getproc_got_uint32(nullptr, vb, e ? e->timeStamp.get() : 0, SNMP_TIMETICKS); break;
        case 2: getproc_got_int32(nullptr, vb, e ? (int32_t)e->producer.get() : 0); break;
        case 3: getproc_got_int32(nullptr, vb, e ? e->evClass.get() : 0); break;
        case 4: getproc_got_int32(nullptr, vb, e ? e->evCode.get() : 0); break;
        case 5: getproc_got_int32(nullptr, vb, (int32_t)seq); break;
        default: {
            char text[257];
            eventText(e, text, sizeof text);
            getproc_got_string(nullptr, vb, (uint32_t)strlen(text), text, SNMP_OCTET_STRING);
            break;
        }
    }
    return 0;
}

// Chooses the specific trap number and the number of bindings for an enterprise style trap. The
// count includes the closing sequence number, so a new value in trapBindValues needs a higher
// count here. Code 111 is in no range and gets the generic 0 with three bindings.
void enterpriseShape(UINT32 code, int* specific, int* nVbs) {
    if ((code >= 1 && code <= 99) || (code >= 112 && code <= 114)) *specific = 1, *nVbs = 9;
    else if (code >= 100 && code <= 104) *specific = 2, *nVbs = 5;
    else if (code >= 105 && code <= 108) *specific = 3, *nVbs = 5;
    else if (code == 109) *specific = 4, *nVbs = 5;
    else if (code == 110) *specific = 5, *nVbs = 16;
    else *specific = 0, *nVbs = 3;
}

}  // namespace

extern "C" {

// Returns how many destinations the send succeeded for; one failure does not stop the rest. The
// sequence advances even when the table is empty.
int varnelithSnmpTrapHandler(int code, CsEventMessage* event) {
    fabvisorTrapSequence++;
    TrapBindCookie cookie{(UINT32)code, {}, event};
    // Without an interface address the text is empty and the agent address in the trap becomes 0.
    if (ifAddrGet((char*)"korEmac0", cookie.agentAddr) != OK) cookie.agentAddr[0] = 0;
    // The traps name the board's own interface as their agent.
    in_addr agent{};
    UINT32 self = inet_aton(cookie.agentAddr, &agent) != 0 ? agent.s_addr : 0;
    int sent = 0;
    for (int i = 0; i < nTrapDest; i++) {
        const sockaddr_in* to = &trapDestSock[i];
        const uint8_t* comm = (const uint8_t*)trapCommunityString;
        uint32_t clen = (uint32_t)strlen(trapCommunityString);
        STATUS st;
        // Style 2 passes the event code itself as the specific number, with seven bindings for
        // codes 1 to 149 and none otherwise. Other styles use the coarser number from
        // enterpriseShape.
        if (trapDestTable[i].pnTrapStyle == 2) {
            st = snmpdTrapSend(comm, clen, to, newQnvEnterpriseOid, 8, SNMP_TRAP_ENTERPRISE, code,
                               code >= 1 && code <= 149 ? 7 : 0, newQnvBindValues, &cookie, self);
        } else {
            int specific, n;
            enterpriseShape((UINT32)code, &specific, &n);
            st = snmpdTrapSend(comm, clen, to, varnelithEnterpriseOid, 7, SNMP_TRAP_ENTERPRISE, specific, n,
                               trapBindValues, &cookie, self);
        }
        if (st == OK) sent++;
    }
    // Called once per event, whatever the table holds, and not included in the returned count.
    fcMgmtTrapsSend(code, event, cookie.agentAddr);
    return sent;
}

// Posts an event instead of calling the trap handler directly; the result is that of csPostEvent,
// not a number of traps sent.
int sendRestartTrap(void) {
    CsEventMessage m;
    memset(&m, 0, sizeof m);
    csEvInit(&m, systemPCode, 9, 70);
    return csPostEvent(&m);
}

// Codes of 0 or less become 1. Codes 150 to 159 send nothing, 100 to 149 send made-up values, 160
// and up an all-zero event, and the rest the first log record.
int trapFake(int code) {
    if (code <= 0) code = 1;
    CsEventMessage e;
    memset(&e, 0, sizeof e);
    if (code >= 150 && code <= 159) {
        printf("trapFake( %d ) Done.\n", code);
        return 0;
    }
    if (code >= 100 && code <= 149) {
        printf("** HC TRAP : ");
        printf(code <= 104 ? " SYS FAILURE **\n" : code <= 108 ? " IFC FAILURE **\n" : code == 109 ? " DEVICE FAILURE **\n"
               : code == 110 ? " FCAL LINK STAT **\n" : " GENERIC **\n");
        if (code == 110) {
            for (int i = 0; i < 7; i++) csEvWordSet(&e, i, 1);
            for (int i = 7; i < 12; i++) csEvWordSet(&e, i, 2);
        } else {
            // Different values make the order visible: code 100 shows 2 and then 1, code 105 shows
            // 1 and then 2.
            csEvWordSet(&e, 0, 1);
            csEvWordSet(&e, 1, 2);
        }
    } else if (code >= 160) {
        printf("***** UNUSED TRAP *****\n");
    } else {
        // The traps of the event log's first record.
        printf("***** CS EVENT TRAP *****\n");
        int got = 0;
        int ret = loggerGetRecords(1, 1, &e, &got);
        // A failed or empty read must not leave partial data in the trap, so the event is cleared
        // and still sent.
        if (ret != 0 || got != 1) memset(&e, 0, sizeof e);
        printf("ret = %d \n", ret);
        printf("TimeStamp = %lu \n", (unsigned long)e.timeStamp.get());
        printf("EventClass = %d \n", (int)e.evClass.get());
        printf("EventCode = %d \n", (int)e.evCode.get());
        printf("SequenceNum = %d \n", (int)e.sequence.get());
    }
    // Takes the same path as a real event: it reaches the configured destinations and advances the
    // trap sequence.
    varnelithSnmpTrapHandler(code, &e);
    printf("trapFake( %d ) Done.\n", code);
    return 0;
}

}  // extern "C"
