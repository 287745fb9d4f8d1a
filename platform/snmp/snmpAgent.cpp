// The SNMPv1 agent: request intake on UDP port 161, the community check, the
// MIB tree of method routines, the answer calls, views and trap sending.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/snmp.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// Upper bound of the node table; snmpMibRegister refuses a further node with EINVAL once nNodes
// reaches it.
constexpr int maxNodes = 512;
// Holds the callers' pointers, not copies, so a registered node and its prefix array must stay
// valid until snmpMibRemove. No prefix in the table is a prefix of another, which snmpMibRegister
// enforces, so a name belongs to at most one node.
const SnmpMibNode* nodes[maxNodes];  // sorted by prefix
int nNodes = 0;

constexpr int maxViewRows = 64;
// One subtree that a view number may see. Rows with the same number add up: a name is covered when
// it lies below at least one of them.
struct ViewRow {
    int view;
    SnmpOid subtree;
};
ViewRow views[maxViewRows];
int nViews = 0;

// While this is null, snmpdProcess drops requests as having a bad community.
SnmpCommunityHook communityHook = nullptr;

// Is -1 while no agent socket is open. snmpdInit tests it to avoid a second start, and
// snmpdTrapSend borrows the socket when there is one.
int agentFd = -1;
int agentTid = 0;
// Written by snmpdDelete in the caller's task and polled by agentTask, hence volatile.
volatile bool agentStop = false;

// Answer states of a variable.
enum { ANS_NONE = 0, ANS_VALUE = 1, ANS_NO_NEXT = 2, ANS_ERROR = 3, ANS_GOOD = 4 };

// A prefix of length 0 matches any name, and a name counts as a prefix of itself.
bool isPrefix(const uint32_t* p, uint32_t plen, const uint32_t* ids, uint32_t len) {
    if (plen > len) return false;
    for (uint32_t i = 0; i < plen; i++)
        if (p[i] != ids[i]) return false;
    return true;
}

// The node whose subtree holds the name, or -1.
int nodeHolding(const SnmpOid& name) {
    for (int i = 0; i < nNodes; i++)
        if (isPrefix(nodes[i]->prefix, nodes[i]->prefixLen, name.id, name.len)) return i;
    return -1;
}

// Whether some subtree of the view meets the node's subtree.
bool viewMeets(int view, const SnmpMibNode* n) {
    for (int i = 0; i < nViews; i++) {
        if (views[i].view != view) continue;
        const SnmpOid& s = views[i].subtree;
        if (isPrefix(s.id, s.len, n->prefix, n->prefixLen) || isPrefix(n->prefix, n->prefixLen, s.id, s.len))
            return true;
    }
    return false;
}

// The reply routines below end up here. A later call for the same variable overwrites the earlier
// answer.
void answer(SnmpVb* vb, int state, int error) {
    vb->answered = state;
    vb->error = error;
}

typedef void (*Pick)(SnmpPkt*, SnmpVb**, int, const SnmpMibNode*);

// Calls, once per node and in the order the nodes first appear, the
// routine of each node with its variables among those marked pending.
void callGrouped(SnmpPkt* pkt, bool* pending, SnmpMethod SnmpMibNode::*which) {
    SnmpVb* group[SNMP_MAX_VBS];
    bool done[SNMP_MAX_VBS] = {};
    for (int i = 0; i < pkt->nVbs; i++) {
        if (!pending[i] || done[i]) continue;
        int ix = pkt->vbs[i].nodeIx;
        int n = 0;
        for (int j = i; j < pkt->nVbs; j++) {
            if (pending[j] && !done[j] && pkt->vbs[j].nodeIx == ix) {
                done[j] = true;
                // Clears the answer of an earlier pass or round, so that a routine that stays
                // silent is noticed below and not credited with an old reply.
                pkt->vbs[j].answered = ANS_NONE;
                group[n++] = &pkt->vbs[j];
            }
        }
        const SnmpMibNode* node = nodes[ix];
        SnmpMethod m = node->*which;
        // A missing routine is skipped, and its variables then get GEN_ERR like those of a routine
        // that gave no answer.
        if (m) m(pkt, group, n, node);
        for (int k = 0; k < n; k++)
            if (group[k]->answered == ANS_NONE) answer(group[k], ANS_ERROR, GEN_ERR);
    }
}

// The first variable (request order) with an error: its index and code.
bool firstError(SnmpPkt* pkt, int* status, int* index) {
    for (int i = 0; i < pkt->nVbs; i++) {
        if (pkt->vbs[i].answered == ANS_ERROR) {
            *status = snmpErrorToV1(pkt->vbs[i].error);
            *index = i + 1;
            return true;
        }
    }
    return false;
}

// Resolves all names first, then makes one grouped call per node. A failing variable does not stop
// the others from being fetched; snmpdProcess later picks the first error.
void doGet(SnmpPkt* pkt) {
    bool pending[SNMP_MAX_VBS];
    for (int i = 0; i < pkt->nVbs; i++) {
        SnmpVb* vb = &pkt->vbs[i];
        vb->nodeIx = nodeHolding(vb->name);
        // A name outside the view gets the same NO_SUCH_NAME as an unknown one, so the answer does
        // not reveal that the object exists.
        pending[i] = vb->nodeIx >= 0 && snmpViewCovers(pkt->view, vb->name.id, vb->name.len);
        if (!pending[i]) answer(vb, ANS_ERROR, NO_SUCH_NAME);
    }
    callGrouped(pkt, pending, &SnmpMibNode::get);
    // Catches replies that make no sense for a get, such as ANS_NO_NEXT or ANS_GOOD.
    for (int i = 0; i < pkt->nVbs; i++)
        if (pkt->vbs[i].answered != ANS_VALUE && pkt->vbs[i].answered != ANS_ERROR)
            answer(&pkt->vbs[i], ANS_ERROR, GEN_ERR);
}

// Moves a variable to the start of node ix or a later one that the view
// meets; false at the end of the MIB.
bool moveToNode(SnmpPkt* pkt, SnmpVb* vb, int ix) {
    while (ix < nNodes && !viewMeets(pkt->view, nodes[ix])) ix++;
    if (ix >= nNodes) return false;
    vb->nodeIx = ix;
    vb->name.len = nodes[ix]->prefixLen;
    memcpy(vb->name.id, nodes[ix]->prefix, nodes[ix]->prefixLen * sizeof(uint32_t));
    return true;
}

// Places each variable on a starting node, then calls next routines in rounds. A variable stays
// pending until it has a value inside the view, an error, or no node left to try. Its name is
// rewritten on the way and serves as the position from which the next round goes on.
void doNext(SnmpPkt* pkt) {
    bool pending[SNMP_MAX_VBS];
    for (int i = 0; i < pkt->nVbs; i++) {
        SnmpVb* vb = &pkt->vbs[i];
        pending[i] = true;
        int ix = nodeHolding(vb->name);
        // The name is kept as it came, since the search has to continue from that point within the
        // node.
        if (ix >= 0 && viewMeets(pkt->view, nodes[ix])) {
            vb->nodeIx = ix;
            continue;
        }
        // The first node after the name.
        int k = ix >= 0 ? ix + 1 : 0;
        // A name that no node holds may lie before, between or after the nodes. For nodes at 1.3.2
        // and 1.3.5 and the name 1.3.4, the scan skips the first and stops at the second. A
        // shorter name such as 1.3 sorts before both and starts at the first.
        if (ix < 0)
            while (k < nNodes &&
                   snmpOidCompare(nodes[k]->prefix, nodes[k]->prefixLen, vb->name.id, vb->name.len) < 0)
                k++;
        if (!moveToNode(pkt, vb, k)) {
            pending[i] = false;
            answer(vb, ANS_ERROR, NO_SUCH_NAME);
        }
    }
    // Bounded: each round moves every pending variable forward.
    for (int round = 0; round < 100000; round++) {
        bool any = false;
        for (int i = 0; i < pkt->nVbs; i++) any |= pending[i];
        if (!any) return;
        callGrouped(pkt, pending, &SnmpMibNode::next);
        for (int i = 0; i < pkt->nVbs; i++) {
            if (!pending[i]) continue;
            SnmpVb* vb = &pkt->vbs[i];
            if (vb->answered == ANS_VALUE) {
                // An instance outside the view keeps the variable pending; its name now holds that
                // instance, so the next round looks beyond it.
                if (snmpViewCovers(pkt->view, vb->name.id, vb->name.len)) pending[i] = false;
                // else: go on from the instance found
            } else if (vb->answered == ANS_NO_NEXT) {
                // This node is exhausted, so the search resumes at the following node that the
                // view meets.
                if (!moveToNode(pkt, vb, vb->nodeIx + 1)) {
                    pending[i] = false;
                    answer(vb, ANS_ERROR, NO_SUCH_NAME);
                }
            } else {
                pending[i] = false;
                if (vb->answered != ANS_ERROR) answer(vb, ANS_ERROR, GEN_ERR);
            }
        }
    }
    // Variables still pending after the last round, for instance because a next routine does not
    // advance, end with GEN_ERR.
    for (int i = 0; i < pkt->nVbs; i++)
        if (pending[i]) answer(&pkt->vbs[i], ANS_ERROR, GEN_ERR);
}

// Test of every variable, then the set of every variable. False with the
// error in the variables when a test or a set failed.
void doSet(SnmpPkt* pkt) {
    bool pending[SNMP_MAX_VBS];
    bool any = false;
    for (int i = 0; i < pkt->nVbs; i++) {
        SnmpVb* vb = &pkt->vbs[i];
        vb->nodeIx = nodeHolding(vb->name);
        pending[i] = false;
        if (vb->nodeIx < 0 || !snmpViewCovers(pkt->view, vb->name.id, vb->name.len))
            answer(vb, ANS_ERROR, NO_SUCH_NAME);
        else if (!nodes[vb->nodeIx]->test || !nodes[vb->nodeIx]->set)
            answer(vb, ANS_ERROR, NOT_WRITABLE);
        else
            pending[i] = any = true;
    }
    int st, ix;
    // The status and index are discarded here; the call merely asks whether some variable has
    // failed.
    if (firstError(pkt, &st, &ix)) return;
    if (!any) return;
    callGrouped(pkt, pending, &SnmpMibNode::test);
    for (int i = 0; i < pkt->nVbs; i++)
        if (pkt->vbs[i].answered != ANS_GOOD && pkt->vbs[i].answered != ANS_ERROR)
            answer(&pkt->vbs[i], ANS_ERROR, GEN_ERR);
    if (firstError(pkt, &st, &ix)) return;
    // callGrouped resets the answers, so the ANS_GOOD left by the test pass cannot pass for a
    // successful set.
    callGrouped(pkt, pending, &SnmpMibNode::set);
    for (int i = 0; i < pkt->nVbs; i++)
        if (pkt->vbs[i].answered != ANS_GOOD && pkt->vbs[i].answered != ANS_ERROR)
            answer(&pkt->vbs[i], ANS_ERROR, COMMIT_FAILED);
}

SnmpPkt agentPkt;  // used by the agent task alone
// One byte more than the largest message, so that an oversized datagram arrives with a length
// above SNMP_MAX_MSG instead of looking like one of exactly that size.
uint8_t agentIn[SNMP_MAX_MSG + 1];
uint8_t agentOut[SNMP_MAX_MSG];

// Takes the status after conversion to v1. Zero and codes without a counter of their own fall
// through to the default.
void countOutError(int st) {
    switch (st) {
        case TOO_BIG: snmpStats.outTooBigs++; break;
        case NO_SUCH_NAME: snmpStats.outNoSuchNames++; break;
        case BAD_VALUE: snmpStats.outBadValues++; break;
        case GEN_ERR: snmpStats.outGenErrs++; break;
        default: break;
    }
}

void agentTask() {
    sockaddr_in from{};
    while (!agentStop) {
        // Set again for each datagram, because the receive call overwrites it with the sender's
        // address length.
        socklen_t fl = sizeof from;
        ssize_t n = pf_recvfrom(agentFd, agentIn, sizeof agentIn, 0, (sockaddr*)&from, &fl);
        if (n < 0) {
            // A closed socket or a stop request ends the task; other receive errors are passed
            // over and the loop waits again.
            if (agentStop || errno == EBADF) break;
            continue;
        }
        int out = snmpdProcess(agentIn, (uint32_t)n, &from, agentOut, sizeof agentOut);
        // A result of 0 means that the request gets no answer at all.
        if (out > 0) pf_sendto(agentFd, agentOut, (size_t)out, 0, (sockaddr*)&from, sizeof from);
    }
}

}  // namespace

extern "C" {

SnmpStats snmpStats;

int snmpOidCompare(const uint32_t* a, uint32_t alen, const uint32_t* b, uint32_t blen) {
    uint32_t n = alen < blen ? alen : blen;
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return alen == blen ? 0 : alen < blen ? -1 : 1;
}

// Finds the row with the smallest instance strictly above after, or -1. Rows may come in any
// order, since all are scanned: with instances 3, 1, 2 and after = 1, row 0 is taken first, row 1
// is skipped, and row 2 replaces row 0. Of equal instances the lower row wins. The callback must
// fill n ids in cur.
int snmpNextRow(int rows, uint32_t n, SnmpRowInstance inst, const void* arg, const uint32_t* after, uint32_t afterLen) {
    // Keeps the two stack arrays from being overrun by the callback and the copy.
    if (n > SNMP_MAX_OID) return -1;
    uint32_t best[SNMP_MAX_OID], cur[SNMP_MAX_OID];
    int found = -1;
    for (int r = 0; r < rows; r++) {
        inst(r, cur, arg);
        if (snmpOidCompare(cur, n, after, afterLen) <= 0) continue;
        if (found >= 0 && snmpOidCompare(cur, n, best, n) >= 0) continue;
        memcpy(best, cur, n * sizeof cur[0]);
        found = r;
    }
    return found;
}

// The get and next routines are required, while test and set may be null, which makes the node
// read-only. Bad arguments and a full table both give EINVAL.
STATUS snmpMibRegister(const SnmpMibNode* node) {
    if (!node || !node->prefix || node->prefixLen == 0 || node->prefixLen > SNMP_MAX_OID || !node->get ||
        !node->next || nNodes >= maxNodes) {
        errno = EINVAL;
        return ERROR;
    }
    int at = 0;
    for (int i = 0; i < nNodes; i++) {
        const SnmpMibNode* o = nodes[i];
        // Refuses equal and nested prefixes alike, so that nodeHolding has a single possible
        // result.
        if (isPrefix(o->prefix, o->prefixLen, node->prefix, node->prefixLen) ||
            isPrefix(node->prefix, node->prefixLen, o->prefix, o->prefixLen)) {
            errno = EEXIST;
            return ERROR;
        }
        // As the table is sorted, the last smaller node fixes the slot. With 1.3.1 and 1.3.5
        // present, 1.3.3 gets at = 1 and the memmove shifts one entry up.
        if (snmpOidCompare(o->prefix, o->prefixLen, node->prefix, node->prefixLen) < 0) at = i + 1;
    }
    memmove(&nodes[at + 1], &nodes[at], (size_t)(nNodes - at) * sizeof nodes[0]);
    nodes[at] = node;
    nNodes++;
    return OK;
}

// Matches the pointer itself, so the caller must pass the same node object it registered, not an
// equal copy.
STATUS snmpMibRemove(const SnmpMibNode* node) {
    for (int i = 0; i < nNodes; i++) {
        if (nodes[i] == node) {
            memmove(&nodes[i], &nodes[i + 1], (size_t)(nNodes - i - 1) * sizeof nodes[0]);
            nNodes--;
            return OK;
        }
    }
    errno = ENOENT;
    return ERROR;
}

void snmpCommunityHookSet(SnmpCommunityHook hook) { communityHook = hook; }

// The subtree is copied, so the caller's array need not outlive the call. A length of 0 makes the
// view cover all names.
STATUS snmpViewAdd(int view, const uint32_t* subtree, uint32_t len) {
    if (nViews >= maxViewRows || len > SNMP_MAX_OID) {
        errno = EINVAL;
        return ERROR;
    }
    views[nViews].view = view;
    views[nViews].subtree.len = len;
    memcpy(views[nViews].subtree.id, subtree, len * sizeof(uint32_t));
    nViews++;
    return OK;
}

void snmpViewsClear(void) { nViews = 0; }

// A view number without rows covers nothing.
BOOL snmpViewCovers(int view, const uint32_t* ids, uint32_t len) {
    for (int i = 0; i < nViews; i++)
        if (views[i].view == view && isPrefix(views[i].subtree.id, views[i].subtree.len, ids, len)) return TRUE;
    return FALSE;
}

// Expects a name that begins with the node's prefix. For a prefix of 8 ids and a name of 10, it
// returns 2 and points ids at the ninth. The pointer leads into the variable's name and changes
// along with it.
uint32_t snmpInstance(const SnmpVb* vb, const SnmpMibNode* node, const uint32_t** ids) {
    *ids = vb->name.id + node->prefixLen;
    return vb->name.len > node->prefixLen ? vb->name.len - node->prefixLen : 0;
}

void getproc_got_int32(SnmpPkt*, SnmpVb* vb, int32_t value) {
    vb->type = SNMP_INTEGER;
    vb->intVal = value;
    answer(vb, ANS_VALUE, 0);
}

void getproc_got_uint32(SnmpPkt*, SnmpVb* vb, uint32_t value, uint8_t type) {
    vb->type = type;
    vb->uintVal = value;
    answer(vb, ANS_VALUE, 0);
}

// Longer strings are cut to SNMP_MAX_STRING without an error. The bytes are copied into the
// variable, so the caller's data may be temporary, and memmove allows it to be vb->buf itself.
void getproc_got_string(SnmpPkt*, SnmpVb* vb, uint32_t len, const void* data, uint8_t type) {
    if (len > SNMP_MAX_STRING) len = SNMP_MAX_STRING;
    if (len) memmove(vb->buf, data, len);
    vb->type = type;
    vb->data = vb->buf;
    vb->dataLen = len;
    answer(vb, ANS_VALUE, 0);
}

void getproc_got_object_id(SnmpPkt*, SnmpVb* vb, uint32_t len, const uint32_t* ids) {
    if (len > SNMP_MAX_OID) len = SNMP_MAX_OID;
    vb->type = SNMP_OBJECT_ID;
    vb->oidVal.len = len;
    if (len) memmove(vb->oidVal.id, ids, len * sizeof(uint32_t));
    answer(vb, ANS_VALUE, 0);
}

// Takes the address in network byte order and stores it in host order.
void getproc_got_ip_address(SnmpPkt*, SnmpVb* vb, uint32_t addr) {
    vb->type = SNMP_IP_ADDRESS;
    vb->uintVal = ntohl(addr);
    answer(vb, ANS_VALUE, 0);
}

void getproc_nosuchins(SnmpPkt*, SnmpVb* vb) { answer(vb, ANS_ERROR, NO_SUCH_NAME); }
void getproc_error(SnmpPkt*, SnmpVb* vb, int error) { answer(vb, ANS_ERROR, error); }

// Sets the name but not the answer state. A next routine must also deliver the value through a
// getproc_got call, or callGrouped turns the variable into GEN_ERR.
void nextproc_next_instance(SnmpPkt*, SnmpVb* vb, uint32_t len, const uint32_t* ids) {
    // ids: the part below the node's prefix, which the name already holds
    // when the node is known; names of trap bindings are set whole.
    uint32_t base = vb->nodeIx >= 0 && vb->nodeIx < nNodes ? nodes[vb->nodeIx]->prefixLen : 0;
    // Cuts the instance so that the prefix and instance together fit the name array.
    if (base + len > SNMP_MAX_OID) len = SNMP_MAX_OID - base;
    if (base) memcpy(vb->name.id, nodes[vb->nodeIx]->prefix, base * sizeof(uint32_t));
    // The ids may point into this same name, as those from snmpInstance do, so the ranges can
    // overlap.
    if (len) memmove(vb->name.id + base, ids, len * sizeof(uint32_t));
    vb->name.len = base + len;
}

void nextproc_no_next(SnmpPkt*, SnmpVb* vb) { answer(vb, ANS_NO_NEXT, 0); }
void nextproc_error(SnmpPkt*, SnmpVb* vb, int error) { answer(vb, ANS_ERROR, error); }
void testproc_good(SnmpPkt*, SnmpVb* vb) { answer(vb, ANS_GOOD, 0); }
// An error code of 0 is replaced, so that a reported failure cannot be sent as success;
// setproc_error does likewise.
void testproc_error(SnmpPkt*, SnmpVb* vb, int error) { answer(vb, ANS_ERROR, error ? error : GEN_ERR); }
void setproc_good(SnmpPkt*, SnmpVb* vb) { answer(vb, ANS_GOOD, 0); }
void setproc_error(SnmpPkt*, SnmpVb* vb, int error) { answer(vb, ANS_ERROR, error ? error : COMMIT_FAILED); }

// Turns one request into one response in out and returns its length, or 0 when nothing is to be
// sent. It works in the single static agentPkt, so calls must not overlap.
int snmpdProcess(const uint8_t* msg, uint32_t len, const struct sockaddr_in* from, uint8_t* out,
                 uint32_t cap) {
    SnmpPkt* pkt = &agentPkt;
    snmpStats.inPkts++;
    int rc = snmpMsgDecode(msg, len, pkt);
    if (rc == -2) {
        snmpStats.inBadVersions++;
        return 0;
    }
    if (rc < 0) {
        snmpStats.inASNParseErrs++;
        return 0;
    }
    bool isSet = pkt->pduType == SNMP_PDU_SET;
    if (pkt->pduType == SNMP_PDU_RESPONSE) return 0;  // not a request
    int view = -1;
    // The hook is told whether the request is a set, so it can treat reading and writing
    // differently, and it chooses the view. That view stays -1 if the hook leaves it alone.
    if (!communityHook || !communityHook(isSet, pkt->community, pkt->communityLen, &view)) {
        snmpStats.inBadCommunityNames++;
        return 0;
    }
    pkt->view = view;
    if (from) pkt->from = *from;
    switch (pkt->pduType) {
        case SNMP_PDU_GET: snmpStats.inGetRequests++; doGet(pkt); break;
        case SNMP_PDU_NEXT: snmpStats.inGetNexts++; doNext(pkt); break;
        default: snmpStats.inSetRequests++; doSet(pkt); break;
    }
    int st = 0, ix = 0;
    // The status and index are taken out before the message is decoded again, because doNext may
    // have rewritten the names and the second decode replaces the variables.
    if (firstError(pkt, &st, &ix)) {
        // An error answer carries the request's bindings as they came.
        snmpMsgDecode(msg, len, pkt);
        pkt->errorStatus = st;
        pkt->errorIndex = ix;
    } else {
        pkt->errorStatus = 0;
        pkt->errorIndex = 0;
        if (isSet) snmpStats.inTotalSetVars += (uint32_t)pkt->nVbs;
        else snmpStats.inTotalReqVars += (uint32_t)pkt->nVbs;
    }
    int n = snmpMsgEncodeResponse(pkt, out, cap);
    if (n < 0) {
        // Too big: the request's bindings with tooBig; none when even those
        // do not fit.
        snmpMsgDecode(msg, len, pkt);
        // Also updates st, so that countOutError below counts the status really sent.
        pkt->errorStatus = st = TOO_BIG;
        pkt->errorIndex = 0;
        n = snmpMsgEncodeResponse(pkt, out, cap);
        if (n < 0) return 0;
    }
    countOutError(st);
    snmpStats.outGetResponses++;
    snmpStats.outPkts++;
    return n;
}

// Builds and sends one trap. The callback fills in variable i and returns 0, and any other result
// abandons the trap before a socket is touched.
STATUS snmpdTrapSend(const uint8_t* community, uint32_t communityLen, const struct sockaddr_in* dest,
                     const uint32_t* enterprise, uint32_t enterpriseLen, int generic, int specific,
                     int nVbs, SnmpTrapVbRtn rtn, void* cookie, uint32_t given) {
    if (!dest || nVbs < 0 || nVbs > SNMP_MAX_VBS || (nVbs && !rtn) || communityLen > SNMP_MAX_COMMUNITY) {
        errno = EINVAL;
        return ERROR;
    }
    static SnmpVb vbs[SNMP_MAX_VBS];  // the sender holds the trap lock of its caller
    for (int i = 0; i < nVbs; i++) {
        SnmpVb* vb = &vbs[i];
        memset(&vb->name, 0, sizeof vb->name);
        vb->type = SNMP_NULL;
        vb->answered = ANS_NONE;
        // Marks the variable as belonging to no node, so nextproc_next_instance writes the whole
        // name from the ids it is given.
        vb->nodeIx = -1;
        if (rtn(cookie, i, vb) != 0) {
            errno = EINVAL;
            return ERROR;
        }
    }
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    uint32_t agentAddr = ntohl(given);
    int fd = agentFd;
    bool own = false;
    // Without a running agent, a temporary socket is opened for this one trap and closed at the
    // end.
    if (fd < 0) {
        fd = pf_socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return ERROR;
        own = true;
    }
    // The given address comes first, then the one the socket is bound to. A socket bound to
    // INADDR_ANY reports 0, which leads on to the configured bind address.
    if (agentAddr == 0 && pf_getsockname(fd, (sockaddr*)&self, &sl) == 0) agentAddr = ntohl(self.sin_addr.s_addr);
    if (agentAddr == 0) agentAddr = ntohl(netBindAddrGet());
    uint8_t msg[SNMP_MAX_MSG];
    // Converts clock ticks to hundredths of a second: at 60 ticks per second, 150 ticks give 250.
    // The 64-bit product keeps the multiplication by 100 from overflowing.
    uint32_t ticks = (uint32_t)((uint64_t)tickGet() * 100 / (uint32_t)sysClkRateGet());
    int n = snmpTrapEncode(msg, sizeof msg, community, communityLen, enterprise, enterpriseLen, agentAddr,
                           generic, specific, ticks, vbs, nVbs);
    STATUS st = ERROR;
    if (n > 0) {
        sockaddr_in to = *dest;
        if (pf_sendto(fd, msg, (size_t)n, 0, (sockaddr*)&to, sizeof to) == n) {
            st = OK;
            snmpStats.outTraps++;
            snmpStats.outPkts++;
        }
    } else {
        errno = EMSGSIZE;
    }
    if (own) pf_close(fd);
    return st;
}

// A repeated call while the socket is open returns OK and changes nothing.
STATUS snmpdInit(void) {
    if (agentFd >= 0) return OK;
    int fd = pf_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return ERROR;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(161);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (pf_bind(fd, (sockaddr*)&a, sizeof a) < 0) {
        // Saved at once, since later calls may change errno before it is printed.
        int e = errno;
        printf("snmpd: cannot bind port 161 (host port %d): %s\n", netHostPort(161), pf_strerror(e));
        pf_close(fd);
        return ERROR;
    }
    // Both variables must be set before the task is spawned: it reads agentFd straight away, and a
    // stop flag left true by snmpdDelete would end it at once.
    agentFd = fd;
    agentStop = false;
    agentTid = taskSpawn("tSnmpd", 150, 0, 32768, PF_FUNC(+[] {
                             agentTask();
                             return 0;
                         }));
    if (agentTid == ERROR) {
        pf_close(fd);
        // Back to -1, so that a later snmpdInit tries again instead of reporting a running agent.
        agentFd = -1;
        return ERROR;
    }
    return OK;
}

void snmpdDelete(void) {
    // Raised before the socket is shut down, so that the receive call woken by the shutdown finds
    // the flag already set and the task leaves its loop.
    agentStop = true;
    if (agentFd >= 0) {
        pf_shutdown(agentFd, SHUT_RDWR);
        pf_close(agentFd);
    }
    agentFd = -1;
}

}  // extern "C"
