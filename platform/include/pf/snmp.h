// The SNMPv1 agent engine: the request intake on UDP port 161 (through the
// port setting of pf/net.h), the BER coding of messages, communities with
// views, the MIB tree of method routines, the answer calls those routines
// use, and trap sending.
//
// A request's variables are handed to the method routines grouped by the MIB
// node that holds them: each routine is called once per node with all of that
// node's variables of the request, in request order. A routine answers every
// variable it is given, before it returns, with one of the answer calls
// below; a variable left unanswered is answered genErr. A Set runs the test
// routines of every node first; only when every variable passed are the set
// routines called.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "pf/types.h"

#define SNMP_MAX_OID 128        // sub-identifiers of one object identifier
#define SNMP_MAX_VBS 64         // variables of one request
#define SNMP_MAX_STRING 512     // octets of one string value
#define SNMP_MAX_MSG 1500       // octets of a request or an answer
#define SNMP_MAX_COMMUNITY 255  // octets of a community

// BER tags of SNMPv1.
#define SNMP_INTEGER 0x02
#define SNMP_OCTET_STRING 0x04
#define SNMP_NULL 0x05
#define SNMP_OBJECT_ID 0x06
#define SNMP_SEQUENCE 0x30
#define SNMP_IP_ADDRESS 0x40
#define SNMP_COUNTER 0x41
#define SNMP_GAUGE 0x42
#define SNMP_TIMETICKS 0x43
#define SNMP_OPAQUE 0x44

// PDU types.
#define SNMP_PDU_GET 0xA0
#define SNMP_PDU_NEXT 0xA1
#define SNMP_PDU_RESPONSE 0xA2
#define SNMP_PDU_SET 0xA3
#define SNMP_PDU_TRAP 0xA4

// Error codes. The routines may answer the version-2 codes; answers carry
// their version-1 equivalents (snmpErrorToV1).
#define NO_ERROR 0
#define TOO_BIG 1
#define NO_SUCH_NAME 2
#define BAD_VALUE 3
#define READ_ONLY 4
#define GEN_ERR 5
#define NO_ACCESS 6
#define WRONG_TYPE 7
#define WRONG_LENGTH 8
#define WRONG_ENCODING 9
#define WRONG_VALUE 10
#define NO_CREATION 11
#define INCONSISTENT_VALUE 12
#define RESOURCE_UNAVAILABLE 13
#define COMMIT_FAILED 14
#define UNDO_FAILED 15
#define AUTHORIZATION_ERROR 16
#define NOT_WRITABLE 17
#define INCONSISTENT_NAME 18

// Generic trap codes.
#define SNMP_TRAP_COLD_START 0
#define SNMP_TRAP_WARM_START 1
#define SNMP_TRAP_LINK_DOWN 2
#define SNMP_TRAP_LINK_UP 3
#define SNMP_TRAP_AUTH_FAILURE 4
#define SNMP_TRAP_ENTERPRISE 6

PF_BEGIN_DECLS

typedef struct SnmpOid {
    uint32_t len;
    uint32_t id[SNMP_MAX_OID];
} SnmpOid;

// One variable binding. In a request: name, and for a Set the value given
// (type, intVal or the octets at data/dataLen, oidVal). After an answer call:
// the answer's name (GetNext: the instance found) and value.
typedef struct SnmpVb {
    SnmpOid name;
    uint8_t type;       // value's tag
    int32_t intVal;     // INTEGER
    uint32_t uintVal;   // Counter, Gauge, TimeTicks, IpAddress (host order)
    const uint8_t* data;  // Set value octets (in the request)
    uint32_t dataLen;
    SnmpOid oidVal;     // OBJECT IDENTIFIER value
    uint8_t buf[SNMP_MAX_STRING];  // string answers are copied here
    int answered;       // an answer call was made
    int error;          // its error code (0 none)
    int nodeIx;         // engine's: the node that holds it
} SnmpVb;

typedef struct SnmpPkt {
    int version;        // 0: SNMPv1
    uint8_t community[SNMP_MAX_COMMUNITY + 1];
    uint32_t communityLen;
    int pduType;
    int32_t requestId;
    int32_t errorStatus;
    int32_t errorIndex;
    int nVbs;
    SnmpVb vbs[SNMP_MAX_VBS];
    int view;           // view index of the community
    struct sockaddr_in from;
} SnmpPkt;

struct SnmpMibNode;
// A method routine: called in the agent task "tSnmpd" with the variables of
// one request held by node, in request order; answers each. May block.
typedef void (*SnmpMethod)(SnmpPkt* pkt, SnmpVb** vbs, int n, const struct SnmpMibNode* node);

// A subtree of the MIB and its method routines; test and set may be null
// (the subtree is read-only: a Set answers notWritable). The object stays
// valid while registered.
typedef struct SnmpMibNode {
    const uint32_t* prefix;
    uint32_t prefixLen;
    SnmpMethod test;
    SnmpMethod get;
    SnmpMethod set;
    SnmpMethod next;
    void* cookie;
} SnmpMibNode;

// Adds a subtree to the MIB tree; -1 when it overlaps one there or the tree
// is full. Removal: snmpMibRemove. Neither blocks.
STATUS snmpMibRegister(const SnmpMibNode* node);
STATUS snmpMibRemove(const SnmpMibNode* node);

// Answer calls. Get and GetNext routines answer a value (getproc_got_*) or
// that there is no such instance; a GetNext routine names the instance found
// (nextproc_next_instance) before it answers its value, or says there is no
// next instance in its subtree (nextproc_no_next), and the engine goes on in
// the following subtree. Test and set routines answer good or an error.
void getproc_got_int32(SnmpPkt* pkt, SnmpVb* vb, int32_t value);
void getproc_got_uint32(SnmpPkt* pkt, SnmpVb* vb, uint32_t value, uint8_t type);
void getproc_got_string(SnmpPkt* pkt, SnmpVb* vb, uint32_t len, const void* data, uint8_t type);
void getproc_got_object_id(SnmpPkt* pkt, SnmpVb* vb, uint32_t len, const uint32_t* ids);
void getproc_got_ip_address(SnmpPkt* pkt, SnmpVb* vb, uint32_t addr);  // network order
void getproc_nosuchins(SnmpPkt* pkt, SnmpVb* vb);
void getproc_error(SnmpPkt* pkt, SnmpVb* vb, int error);
void nextproc_next_instance(SnmpPkt* pkt, SnmpVb* vb, uint32_t len, const uint32_t* ids);
void nextproc_no_next(SnmpPkt* pkt, SnmpVb* vb);
void nextproc_error(SnmpPkt* pkt, SnmpVb* vb, int error);
void testproc_good(SnmpPkt* pkt, SnmpVb* vb);
void testproc_error(SnmpPkt* pkt, SnmpVb* vb, int error);
void setproc_good(SnmpPkt* pkt, SnmpVb* vb);
void setproc_error(SnmpPkt* pkt, SnmpVb* vb, int error);

// Helpers of method routines: the instance part of vb's name below the
// node's prefix (its length; ids points into the name), and OID order.
uint32_t snmpInstance(const SnmpVb* vb, const SnmpMibNode* node, const uint32_t** ids);
int snmpOidCompare(const uint32_t* a, uint32_t alen, const uint32_t* b, uint32_t blen);
// A table's rows in instance order: the row whose instance (n sub-identifiers,
// written by inst) is the least above after[0..afterLen), -1 when none.
typedef void (*SnmpRowInstance)(int row, uint32_t* out, const void* arg);
int snmpNextRow(int rows, uint32_t n, SnmpRowInstance inst, const void* arg, const uint32_t* after, uint32_t afterLen);

// Communities: the hook says whether a request's community is accepted for
// a Set (isSet) or any other request, and its view. Without a hook every
// request is refused. The hook runs in "tSnmpd" and must not block.
typedef BOOL (*SnmpCommunityHook)(BOOL isSet, const uint8_t* community, uint32_t len, int* view);
void snmpCommunityHookSet(SnmpCommunityHook hook);

// Views: a view index covers the subtrees added to it. An index without
// subtrees covers nothing.
STATUS snmpViewAdd(int view, const uint32_t* subtree, uint32_t len);
void snmpViewsClear(void);
BOOL snmpViewCovers(int view, const uint32_t* ids, uint32_t len);

// The version-1 code of an error code.
int snmpErrorToV1(int error);

// BER coding of a whole message: 0, or -1 when the octets are not a valid
// SNMP message (any length that does not match, a value that does not fit,
// trailing octets). Decoding never reads past len.
int snmpMsgDecode(const uint8_t* msg, uint32_t len, SnmpPkt* pkt);
// Encodes pkt as a GetResponse (its pduType is ignored); the length, or -1
// when the answer does not fit in cap octets.
int snmpMsgEncodeResponse(const SnmpPkt* pkt, uint8_t* out, uint32_t cap);

// Trap sending. The bindings are filled by rtn(cookie, i, vb) for i of 0 to
// nVbs-1, each by the answer calls (getproc_got_*) after it has set vb->name;
// a rtn returning -1 abandons the trap. The trap leaves the agent's socket
// for dest (a router address and port, mapped as pf/net.h says); its agent
// address is agentAddr (network order), or the agent's own when that is 0.
// 0 or -1.
typedef int (*SnmpTrapVbRtn)(void* cookie, int index, SnmpVb* vb);
STATUS snmpdTrapSend(const uint8_t* community, uint32_t communityLen, const struct sockaddr_in* dest,
                     const uint32_t* enterprise, uint32_t enterpriseLen, int generic, int specific,
                     int nVbs, SnmpTrapVbRtn rtn, void* cookie, uint32_t agentAddr);
// Encodes a trap message; the length or -1.
int snmpTrapEncode(uint8_t* out, uint32_t cap, const uint8_t* community, uint32_t communityLen,
                   const uint32_t* enterprise, uint32_t enterpriseLen, uint32_t agentAddr, int generic,
                   int specific, uint32_t timeStamp, const SnmpVb* vbs, int nVbs);

// The agent: spawns "tSnmpd" serving UDP port 161. 0 or -1.
STATUS snmpdInit(void);
// Stops the agent task and closes its socket.
void snmpdDelete(void);
// Handles one request message; the answer's length in out, 0 for none.
int snmpdProcess(const uint8_t* msg, uint32_t len, const struct sockaddr_in* from, uint8_t* out,
                 uint32_t cap);

// MIB-II counters of the snmp group.
typedef struct SnmpStats {
    uint32_t inPkts, outPkts, inBadVersions, inBadCommunityNames, inASNParseErrs, inTooBigs,
        inNoSuchNames, inBadValues, inReadOnlys, inGenErrs, inTotalReqVars, inTotalSetVars,
        inGetRequests, inGetNexts, inSetRequests, outTooBigs, outNoSuchNames, outBadValues,
        outGenErrs, outGetResponses, outTraps;
} SnmpStats;
extern SnmpStats snmpStats;

// MIB-II (system, interfaces, ip, icmp, tcp, udp, snmp).
STATUS m2SysInit(char* descr, char* contact, char* location, void* objectId);
// Changes sysName alone when name is not null (and the other texts likewise).
STATUS m2SysGroupInfoSet(const char* descr, const char* contact, const char* location,
                         const char* name);
STATUS m2IfInit(FUNCPTR trapRtn, void* trapArg);
STATUS m2TcpInit(void);
STATUS m2UdpInit(void);
STATUS m2IcmpInit(void);
STATUS m2IpInit(int maxRoutes);
// The system object identifier (sysObjectID).
void m2SysObjectIdSet(const uint32_t* ids, uint32_t len);

PF_END_DECLS
