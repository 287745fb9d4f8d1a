// MIB-II of the agent: the system, interfaces, ip, icmp, tcp, udp and snmp
// groups. The network runs on host sockets, so the protocol counters of the
// stack that the platform does not see read as zero; interfaces and their
// addresses are the router's own (pf/ifLib.h).
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "pf/ifLib.h"
#include "pf/snmp.h"
#include "pf/tick.h"

namespace {

// Longest text in octets, without its terminator. setText cuts to this length and sysTest refuses
// more, which keeps the copy in sysSet inside the buffer.
constexpr uint32_t textMax = 255;

// The extra byte holds the terminator, which sysGetOne needs because it measures the text with
// strlen.
struct SysText {
    char text[textMax + 1];
};
SysText sysDescr, sysContact, sysName, sysLocation;
// Until m2SysObjectIdSet supplies an identifier, the agent answers 0.0, two ids long.
uint32_t sysObjectId[SNMP_MAX_OID] = {0, 0};
uint32_t sysObjectIdLen = 2;
ULONG sysStartTick = 0;

// A null s gives an empty text, and a text of more than 255 characters is cut, not refused.
void setText(SysText& t, const char* s) {
    size_t n = s ? strlen(s) : 0;
    if (n > textMax) n = textMax;
    // With a null s the length is 0, but memcpy must still be given a valid pointer, hence the "".
    memcpy(t.text, s ? s : "", n);
    t.text[n] = 0;
}

// Time since m2SysInit in hundredths of a second: 150 ticks at 60 ticks a second give 150 * 100 /
// 60 = 250. The product is formed in 64 bits so that the multiplication doesn't overflow before
// the division; the result is then cut to the 32 bits of a TimeTicks value.
uint32_t upTime() {
    return (uint32_t)((uint64_t)(tickGet() - sysStartTick) * 100 / (uint32_t)sysClkRateGet());
}

// ---- scalars: each object <group>.<sub> is a node of its own, instance 0 ----

typedef void (*ScalarGet)(SnmpPkt* pkt, SnmpVb* vb, uint32_t sub);
// One object of a group: its last id and the function that answers for it. A node's cookie points
// at its row, so a row must live as long as its node; the tables below are static for that reason.
struct Scalar {
    uint32_t sub;
    ScalarGet get;
};

// registerScalars puts the object's own id last in the prefix, so 1.3.6.1.2.1.1.5 yields 5.
uint32_t scalarSub(const SnmpMibNode* node) { return node->prefix[node->prefixLen - 1]; }

// Answers only the exact instance 0. A missing, longer or different instance gets the
// no-such-instance reply for that variable alone, and the loop goes on with the rest.
void scalarGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    auto* s = (const Scalar*)node->cookie;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (len == 1 && ids[0] == 0) s->get(pkt, vbs[i], s->sub);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

// A scalar has the single instance 0, so it can follow only a request that carries no instance
// ids. Once the request names an instance, such as .0 itself, this node has no successor to offer.
void scalarNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    auto* s = (const Scalar*)node->cookie;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        if (snmpInstance(vbs[i], node, &ids) != 0) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        static const uint32_t zero = 0;
        // A GetNext reply carries the name of the instance found as well as its value, so the name
        // is set here and the value comes from the same function that serves Get.
        nextproc_next_instance(pkt, vbs[i], 1, &zero);
        s->get(pkt, vbs[i], s->sub);
    }
}

// Nodes of the scalars, made at start from the groups' tables.
constexpr int scalarPool = 128;
// Static storage, because registration hands out the address of a node, and the node in turn
// points into scalarPrefixes.
SnmpMibNode scalarNodes[scalarPool];
uint32_t scalarPrefixes[scalarPool][10];
// Slots in use; it only grows. Registering each group of this file once takes 100 of the 128, so
// new rows have to fit in the rest or scalarPool must be raised.
int nScalarNodes = 0;

// Turns each row into a node whose prefix is the group's ids plus the row's sub. Read-only groups
// pass null for test and set. A full pool or an overlong prefix stops the work at once, with the
// earlier rows left registered; a refused registration only marks the result as ERROR, and the
// remaining rows are still tried.
STATUS registerScalars(const uint32_t* group, uint32_t len, const Scalar* rows, int n, SnmpMethod test,
                       SnmpMethod set) {
    STATUS st = OK;
    for (int i = 0; i < n; i++) {
        if (nScalarNodes >= scalarPool || len + 1 > 10) return ERROR;
        uint32_t* p = scalarPrefixes[nScalarNodes];
        memcpy(p, group, len * sizeof(uint32_t));
        // The system group has 7 ids, so its row 5 gets the 8-id prefix 1.3.6.1.2.1.1.5.
        p[len] = rows[i].sub;
        SnmpMibNode* node = &scalarNodes[nScalarNodes++];
        *node = SnmpMibNode{p, len + 1, test, scalarGet, set, scalarNext, (void*)&rows[i]};
        if (snmpMibRegister(node) != OK) st = ERROR;
    }
    return st;
}

// Ignores the sub-id, but takes it so that the function fits ScalarGet and can stand directly in a
// table.
void zeroCounter(SnmpPkt* pkt, SnmpVb* vb, uint32_t) { getproc_got_uint32(pkt, vb, 0, SNMP_COUNTER); }

// ---- system ----

SysText* sysTextOf(uint32_t sub) {
    // Null marks an object that is not a text; sysGetOne then goes on to its numeric cases.
    switch (sub) {
        case 1: return &sysDescr;
        case 4: return &sysContact;
        case 5: return &sysName;
        case 6: return &sysLocation;
        default: return nullptr;
    }
}

void sysGetOne(SnmpPkt* pkt, SnmpVb* vb, uint32_t sub) {
    if (SysText* t = sysTextOf(sub)) {
        getproc_got_string(pkt, vb, (uint32_t)strlen(t->text), t->text, SNMP_OCTET_STRING);
        return;
    }
    switch (sub) {
        case 2: getproc_got_object_id(pkt, vb, sysObjectIdLen, sysObjectId); break;
        case 3: getproc_got_uint32(pkt, vb, upTime(), SNMP_TIMETICKS); break;
        // The value adds 2^(L-1) for each layer L served: 8 for layer 4 and 64 for layer 7.
        default: getproc_got_int32(pkt, vb, 72); break;  // sysServices: end-to-end and applications
    }
}

constexpr Scalar sysRows[] = {{1, sysGetOne}, {2, sysGetOne}, {3, sysGetOne}, {4, sysGetOne},
                              {5, sysGetOne}, {6, sysGetOne}, {7, sysGetOne}};


// sysContact, sysName and sysLocation are writable: texts of at most 255
// octets. The test changes nothing; the set copies.
void sysTest(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // The first failed check decides the error: instance, then write access, type and length. The
    // length of the instance is tested before ids[0], so an empty one is not read.
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t sub = scalarSub(node);
        if (len != 1 || ids[0] != 0) testproc_error(pkt, vbs[i], NO_SUCH_NAME);
        else if (sub != 4 && sub != 5 && sub != 6) testproc_error(pkt, vbs[i], NOT_WRITABLE);
        else if (vbs[i]->type != SNMP_OCTET_STRING) testproc_error(pkt, vbs[i], WRONG_TYPE);
        else if (vbs[i]->dataLen > textMax) testproc_error(pkt, vbs[i], WRONG_LENGTH);
        else testproc_good(pkt, vbs[i]);
    }
}

// Checks nothing itself and relies on sysTest having accepted the same variables: the sub-id is
// then 4, 5 or 6, so sysTextOf gives a text, and at most 255 octets leave room for the terminator.
void sysSet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        SysText* t = sysTextOf(scalarSub(node));
        memcpy(t->text, vbs[i]->data, vbs[i]->dataLen);
        t->text[vbs[i]->dataLen] = 0;
        setproc_good(pkt, vbs[i]);
    }
}

// ---- interfaces ----

int ifCount() {
    // Counts by walking the list on each call, so the answer follows interfaces being added or
    // removed.
    int n = 0;
    for (IFNET* i = ifListGet(); i; i = i->if_next) n++;
    return n;
}

// An interface's index is its position in the list, counted from 1; no number is stored in it.
// Index 0 or one past the end gives null. addrRows counts the same way, so both tables agree on
// the index.
IFNET* ifAt(uint32_t index) {
    uint32_t k = 1;
    for (IFNET* i = ifListGet(); i; i = i->if_next, k++)
        if (k == index) return i;
    return nullptr;
}

void ifNumberGet(SnmpPkt* pkt, SnmpVb* vb, uint32_t) { getproc_got_int32(pkt, vb, ifCount()); }
constexpr Scalar ifRows[] = {{1, ifNumberGet}};

// Highest column of the table; it bounds both the Get check and the GetNext search.
constexpr uint32_t ifColumns = 22;

// The callers pass a column from 1 to ifColumns and an interface that exists; index is only echoed
// as column 1.
void ifColumnGet(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index, IFNET* f) {
    bool loop = f->if_flags & IFF_LOOPBACK;
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (int32_t)index); break;
        case 2: {
            char d[IF_NAME_LEN + 8];
            // Joins name and unit: "eth" with unit 0 reads "eth0".
            int n = snprintf(d, sizeof d, "%s%d", f->if_name, f->if_unit);
            getproc_got_string(pkt, vb, (uint32_t)n, d, SNMP_OCTET_STRING);
            break;
        }
        case 3: getproc_got_int32(pkt, vb, loop ? 24 : 6); break;  // softwareLoopback, ethernetCsmacd
        case 4: getproc_got_int32(pkt, vb, f->if_mtu); break;
        // A fixed 100 Mbit/s, not a measured speed; loopback reports 0.
        case 5: getproc_got_uint32(pkt, vb, loop ? 0 : 100000000, SNMP_GAUGE); break;
        // Loopback has no hardware address and answers with an empty string, the others with 6
        // octets.
        case 6: getproc_got_string(pkt, vb, loop ? 0 : 6, f->if_hwaddr, SNMP_OCTET_STRING); break;
        case 7: getproc_got_int32(pkt, vb, (f->if_flags & IFF_UP) ? 1 : 2); break;
        // Unlike the administrative state above, this also needs IFF_RUNNING, except on loopback:
        // an interface that is up but not running reads 1 there and 2 here.
        case 8: getproc_got_int32(pkt, vb, (f->if_flags & IFF_UP) && (loop || (f->if_flags & IFF_RUNNING)) ? 1 : 2); break;
        case 9: getproc_got_uint32(pkt, vb, 0, SNMP_TIMETICKS); break;
        case 11: getproc_got_uint32(pkt, vb, f->if_ipackets, SNMP_COUNTER); break;
        case 14: getproc_got_uint32(pkt, vb, f->if_ierrors, SNMP_COUNTER); break;
        case 15: getproc_got_uint32(pkt, vb, f->if_noproto, SNMP_COUNTER); break;
        case 17: getproc_got_uint32(pkt, vb, f->if_opackets, SNMP_COUNTER); break;
        case 20: getproc_got_uint32(pkt, vb, f->if_oerrors, SNMP_COUNTER); break;
        case 21: getproc_got_uint32(pkt, vb, 0, SNMP_GAUGE); break;
        case 22: {
            static const uint32_t zero[2] = {0, 0};
            getproc_got_object_id(pkt, vb, 2, zero);
            break;
        }
        // Columns 10, 12, 13, 16, 18 and 19 have no source here and read as zero.
        default: getproc_got_uint32(pkt, vb, 0, SNMP_COUNTER); break;
    }
}

void ifTableGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        // An instance is <column>.<index>, so 2.1 is the description of the first interface. The
        // length is tested first, so that ids is read only when both ids are present.
        IFNET* f = len == 2 && ids[0] >= 1 && ids[0] <= ifColumns ? ifAt(ids[1]) : nullptr;
        if (f) ifColumnGet(pkt, vbs[i], ids[0], ids[1], f);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

// Tries the instances in OID order, columns outside and rows inside, and takes the first one after
// the request. With two interfaces, 2.1 leads to 2.2, 2.2 to 3.1, and 22.2 has no successor.
void ifTableNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    int rows = ifCount();
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t found[2] = {0, 0};
        // Columns start at 1, so found[0] == 0 means nothing found yet. The test is needed here
        // because the break below leaves only the inner loop.
        for (uint32_t col = 1; col <= ifColumns && !found[0]; col++) {
            for (uint32_t r = 1; r <= (uint32_t)rows; r++) {
                uint32_t inst[2] = {col, r};
                if (snmpOidCompare(inst, 2, ids, len) > 0) {
                    found[0] = col;
                    found[1] = r;
                    break;
                }
            }
        }
        if (!found[0]) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        nextproc_next_instance(pkt, vbs[i], 2, found);
        // found[1] lies within the rows counted at the top, which is why the result of ifAt is
        // passed on without a null test.
        ifColumnGet(pkt, vbs[i], found[0], found[1], ifAt(found[1]));
    }
}

// ---- ip ----

void ipGetOne(SnmpPkt* pkt, SnmpVb* vb, uint32_t sub) {
    // These three are constants; the other rows of the group fall through to a zero counter.
    switch (sub) {
        case 1: getproc_got_int32(pkt, vb, 2); break;   // not forwarding
        case 2: getproc_got_int32(pkt, vb, 64); break;  // default TTL
        case 13: getproc_got_int32(pkt, vb, 60); break;  // reassembly time-out
        default: zeroCounter(pkt, vb, sub); break;
    }
}

// Ids 20 to 22 are tables in MIB-II, not scalars, so they have no row here; ipAddrNode serves 20.
constexpr Scalar ipRows[] = {{1, ipGetOne},  {2, ipGetOne},  {3, ipGetOne},  {4, ipGetOne},  {5, ipGetOne},
                             {6, ipGetOne},  {7, ipGetOne},  {8, ipGetOne},  {9, ipGetOne},  {10, ipGetOne},
                             {11, ipGetOne}, {12, ipGetOne}, {13, ipGetOne}, {14, ipGetOne}, {15, ipGetOne},
                             {16, ipGetOne}, {17, ipGetOne}, {18, ipGetOne}, {19, ipGetOne}, {23, ipGetOne}};

// ipAddrTable: <col>.<a>.<b>.<c>.<d>, rows in address order.
struct AddrRow {
    uint32_t addr;  // host order
    uint32_t index;
    IFNET* f;
};

// Collects the interfaces that have an address, sorted by insertion, and returns how many rows
// were filled, at most cap.
int addrRows(AddrRow* rows, int cap) {
    int n = 0;
    uint32_t k = 1;
    // k also advances for an interface that is skipped for lack of an address, otherwise the index
    // would no longer match the interfaces table.
    for (IFNET* f = ifListGet(); f && n < cap; f = f->if_next, k++) {
        if (!f->if_addr) continue;
        AddrRow r{ntohl(f->if_addr), k, f};
        int at = n;
        while (at > 0 && rows[at - 1].addr > r.addr) {
            rows[at] = rows[at - 1];
            at--;
        }
        rows[at] = r;
        n++;
    }
    return n;
}

void addrColumnGet(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, const AddrRow& r) {
    switch (col) {
        case 1: getproc_got_ip_address(pkt, vb, r.f->if_addr); break;
        // The lowest bit of the broadcast address, which is 1 for the usual all-ones form.
        case 2: getproc_got_int32(pkt, vb, (int32_t)r.index); break;
        case 3: getproc_got_ip_address(pkt, vb, r.f->if_netmask); break;
        case 4: getproc_got_int32(pkt, vb, 1); break;
        // Column 5, the largest datagram that can be reassembled.
        default: getproc_got_int32(pkt, vb, 65535); break;
    }
}

void addrInstance(uint32_t col, uint32_t a, uint32_t* inst) {
    inst[0] = col;
    inst[1] = a >> 24;
    inst[2] = a >> 16 & 0xff;
    inst[3] = a >> 8 & 0xff;
    inst[4] = a & 0xff;
}

// Get (the instance itself) or GetNext (the first instance after it, in
// column order).
void addrTableAnswer(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node, bool next) {
    // The rows are built once per call, so all variables of the request are answered from the same
    // set.
    AddrRow rows[16];
    int nr = addrRows(rows, 16);
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        // Get looks in a single column, the one the request names. A wrong length gives 0, so last
        // is 0 while the loop starts at 1 and never runs; a column above 5 is stopped by the
        // loop's own limit. Both end as no such instance. GetNext searches columns 1 to 5.
        uint32_t first = next ? 1 : len == 5 ? ids[0] : 0;
        uint32_t last = next ? 5 : first;
        bool done = false;
        for (uint32_t col = first < 1 ? 1 : first; col <= last && col <= 5 && !done; col++) {
            for (int r = 0; r < nr && !done; r++) {
                uint32_t inst[5];
                addrInstance(col, rows[r].addr, inst);
                int c = snmpOidCompare(inst, 5, ids, len);
                // The rows are sorted and the columns ascend, so the first instance greater than
                // the request is also the nearest one.
                if (next ? c > 0 : c == 0) {
                    if (next) nextproc_next_instance(pkt, vbs[i], 5, inst);
                    addrColumnGet(pkt, vbs[i], col, rows[r]);
                    done = true;
                }
            }
        }
        if (done) continue;
        if (next) nextproc_no_next(pkt, vbs[i]);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void addrTableGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    addrTableAnswer(pkt, vbs, n, node, false);
}

void addrTableNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    addrTableAnswer(pkt, vbs, n, node, true);
}

// ---- icmp, tcp, udp ----

constexpr Scalar icmpRows[] = {{1, zeroCounter},  {2, zeroCounter},  {3, zeroCounter},  {4, zeroCounter},
                               {5, zeroCounter},  {6, zeroCounter},  {7, zeroCounter},  {8, zeroCounter},
                               {9, zeroCounter},  {10, zeroCounter}, {11, zeroCounter}, {12, zeroCounter},
                               {13, zeroCounter}, {14, zeroCounter}, {15, zeroCounter}, {16, zeroCounter},
                               {17, zeroCounter}, {18, zeroCounter}, {19, zeroCounter}, {20, zeroCounter},
                               {21, zeroCounter}, {22, zeroCounter}, {23, zeroCounter}, {24, zeroCounter},
                               {25, zeroCounter}, {26, zeroCounter}};

void tcpGetOne(SnmpPkt* pkt, SnmpVb* vb, uint32_t sub) {
    switch (sub) {
        case 1: getproc_got_int32(pkt, vb, 4); break;  // Van Jacobson's algorithm
        // Bounds of the retransmission time-out in milliseconds: 200 here and 120000, two minutes,
        // in the next case.
        case 2: getproc_got_int32(pkt, vb, 200); break;
        case 3: getproc_got_int32(pkt, vb, 120000); break;
        case 4: getproc_got_int32(pkt, vb, -1); break;  // connections limited by memory alone
        // The number of current connections can fall as well as rise, so it is a gauge and must
        // not reach the counter default.
        case 9: getproc_got_uint32(pkt, vb, 0, SNMP_GAUGE); break;
        default: zeroCounter(pkt, vb, sub); break;
    }
}

// Id 13 is the connection table in MIB-II, so it is left out of the scalars.
constexpr Scalar tcpRows[] = {{1, tcpGetOne}, {2, tcpGetOne},  {3, tcpGetOne},  {4, tcpGetOne},
                              {5, tcpGetOne}, {6, tcpGetOne},  {7, tcpGetOne},  {8, tcpGetOne},
                              {9, tcpGetOne}, {10, tcpGetOne}, {11, tcpGetOne}, {12, tcpGetOne},
                              {14, tcpGetOne}, {15, tcpGetOne}};

constexpr Scalar udpRows[] = {{1, zeroCounter}, {2, zeroCounter}, {3, zeroCounter}, {4, zeroCounter}};

// ---- snmp ----

void snmpGetOne(SnmpPkt* pkt, SnmpVb* vb, uint32_t sub) {
    const SnmpStats& s = snmpStats;
    uint32_t v = 0;
    switch (sub) {
        case 1: v = s.inPkts; break;
        case 2: v = s.outPkts; break;
        case 3: v = s.inBadVersions; break;
        case 4: v = s.inBadCommunityNames; break;
        case 6: v = s.inASNParseErrs; break;
        case 8: v = s.inTooBigs; break;
        case 9: v = s.inNoSuchNames; break;
        case 10: v = s.inBadValues; break;
        case 11: v = s.inReadOnlys; break;
        case 12: v = s.inGenErrs; break;
        case 13: v = s.inTotalReqVars; break;
        case 14: v = s.inTotalSetVars; break;
        case 15: v = s.inGetRequests; break;
        case 16: v = s.inGetNexts; break;
        case 17: v = s.inSetRequests; break;
        case 20: v = s.outTooBigs; break;
        case 21: v = s.outNoSuchNames; break;
        case 22: v = s.outBadValues; break;
        case 24: v = s.outGenErrs; break;
        case 28: v = s.outGetResponses; break;
        case 29: v = s.outTraps; break;
        // Returns directly because this object is an integer, while the others share the counter
        // reply at the end.
        case 30: getproc_got_int32(pkt, vb, 2); return;  // authentication traps disabled
        default: break;
    }
    getproc_got_uint32(pkt, vb, v, SNMP_COUNTER);
}

// Ids 7 and 23 are unused in MIB-II and have no row.
constexpr Scalar snmpRows[] = {{1, snmpGetOne},  {2, snmpGetOne},  {3, snmpGetOne},  {4, snmpGetOne},
                               {5, snmpGetOne},  {6, snmpGetOne},  {8, snmpGetOne},  {9, snmpGetOne},
                               {10, snmpGetOne}, {11, snmpGetOne}, {12, snmpGetOne}, {13, snmpGetOne},
                               {14, snmpGetOne}, {15, snmpGetOne}, {16, snmpGetOne}, {17, snmpGetOne},
                               {18, snmpGetOne}, {19, snmpGetOne}, {20, snmpGetOne}, {21, snmpGetOne},
                               {22, snmpGetOne}, {24, snmpGetOne}, {25, snmpGetOne}, {26, snmpGetOne},
                               {27, snmpGetOne}, {28, snmpGetOne}, {29, snmpGetOne}, {30, snmpGetOne}};

// The group prefixes have 7 ids and the two table entries 9. These lengths are written out again
// as numbers where the arrays are used, so a changed array needs its number changed too.
constexpr uint32_t oidSystem[] = {1, 3, 6, 1, 2, 1, 1};
constexpr uint32_t oidIf[] = {1, 3, 6, 1, 2, 1, 2};
// Includes the table and entry ids, so what follows the prefix starts with the column, as
// ifTableGet expects.
constexpr uint32_t oidIfEntry[] = {1, 3, 6, 1, 2, 1, 2, 2, 1};
constexpr uint32_t oidIp[] = {1, 3, 6, 1, 2, 1, 4};
constexpr uint32_t oidIpAddrEntry[] = {1, 3, 6, 1, 2, 1, 4, 20, 1};
constexpr uint32_t oidIcmp[] = {1, 3, 6, 1, 2, 1, 5};
constexpr uint32_t oidTcp[] = {1, 3, 6, 1, 2, 1, 6};
constexpr uint32_t oidUdp[] = {1, 3, 6, 1, 2, 1, 7};
constexpr uint32_t oidSnmp[] = {1, 3, 6, 1, 2, 1, 11};

// Null test and set make the table read-only, and the null cookie is enough since its two handlers
// never look at it.
SnmpMibNode ifTableNode{oidIfEntry, 9, nullptr, ifTableGet, nullptr, ifTableNext, nullptr};
SnmpMibNode ipAddrNode{oidIpAddrEntry, 9, nullptr, addrTableGet, nullptr, addrTableNext, nullptr};

// N is deduced from the array, so adding a row to a table needs no change to a count.
template <size_t N>
constexpr int count(const Scalar (&)[N]) {
    return (int)N;
}

}  // namespace

extern "C" {

// Registers the snmp group along with the system group. The texts and the start tick are set
// first, so they are in place once the nodes can be asked. Both registrations are tried even if
// the first fails. sysName is not set here.
STATUS m2SysInit(char* descr, char* contact, char* location, void* objectId) {
    (void)objectId;
    setText(sysDescr, descr);
    setText(sysContact, contact);
    setText(sysLocation, location);
    sysStartTick = tickGet();
    STATUS a = registerScalars(oidSystem, 7, sysRows, count(sysRows), sysTest, sysSet);
    STATUS b = registerScalars(oidSnmp, 7, snmpRows, count(snmpRows), nullptr, nullptr);
    return a == OK && b == OK ? OK : ERROR;
}

// A null argument leaves that text as it was, while an empty string clears it.
STATUS m2SysGroupInfoSet(const char* descr, const char* contact, const char* location, const char* name) {
    if (descr) setText(sysDescr, descr);
    if (contact) setText(sysContact, contact);
    if (location) setText(sysLocation, location);
    if (name) setText(sysName, name);
    return OK;
}

// A length outside 2 to SNMP_MAX_OID is ignored without notice, and the previous identifier stays.
void m2SysObjectIdSet(const uint32_t* ids, uint32_t len) {
    if (len < 2 || len > SNMP_MAX_OID) return;
    memcpy(sysObjectId, ids, len * sizeof(uint32_t));
    sysObjectIdLen = len;
}

STATUS m2IfInit(FUNCPTR, void*) {
    STATUS a = registerScalars(oidIf, 7, ifRows, count(ifRows), nullptr, nullptr);
    // The table is registered only after the scalars succeeded; if it is then refused, the scalar
    // stays registered although the result is ERROR.
    return a == OK && snmpMibRegister(&ifTableNode) == OK ? OK : ERROR;
}

// The argument is not used; the signature alone takes it. As in m2IfInit, a failure of the scalars
// keeps the address table from being registered.
STATUS m2IpInit(int) {
    STATUS a = registerScalars(oidIp, 7, ipRows, count(ipRows), nullptr, nullptr);
    return a == OK && snmpMibRegister(&ipAddrNode) == OK ? OK : ERROR;
}

STATUS m2IcmpInit(void) { return registerScalars(oidIcmp, 7, icmpRows, count(icmpRows), nullptr, nullptr); }
STATUS m2TcpInit(void) { return registerScalars(oidTcp, 7, tcpRows, count(tcpRows), nullptr, nullptr); }
STATUS m2UdpInit(void) { return registerScalars(oidUdp, 7, udpRows, count(udpRows), nullptr, nullptr); }

}  // extern "C"
