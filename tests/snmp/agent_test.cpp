// The agent engine against net-snmp: walks of MIB-II, sets, communities and
// views, and malformed requests that must get no answer and leave the agent
// answering.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pf/ifLib.h"
#include "pf/snmp.h"
#include "snmp/snmptest.h"

namespace {

using snmptest::exchange;
using snmptest::tool;

// The agent calls this with the community as counted bytes, so the length is compared first and
// memcmp then reads exactly len bytes. *view is written only on a match; on FALSE it keeps what
// the caller had there.
BOOL testCommunities(BOOL isSet, const uint8_t* c, uint32_t len, int* view) {
    struct Row {
        const char* text;
        bool set;
        int view;
    };
    // A row matches only when both its direction and its text fit. "peek" in a set request
    // therefore passes over its own row, fits none of the others and ends in FALSE, just like a
    // name that is not listed.
    static const Row rows[] = {{"peek", false, 1}, {"icmponly", false, 2}, {"poke", true, 1}};
    for (const Row& r : rows) {
        if (r.set == (bool)isSet && strlen(r.text) == len && memcmp(r.text, c, len) == 0) {
            *view = r.view;
            return TRUE;
        }
    }
    return FALSE;
}

// Each test gets a freshly started agent with two views. When one of the ASSERTs in SetUp fails,
// gtest skips the test body but still runs TearDown.
class Agent : public nettest::NetFixture {
   protected:
    void SetUp() override {
        NetFixture::SetUp();
        static const uint32_t all[] = {1};
        // Seven sub-identifiers, matching the 7 given to snmpViewAdd: the subtree 1.3.6.1.2.1.5.
        // View 1 has the single sub-identifier 1 and so covers every name used in these tests.
        static const uint32_t icmp[] = {1, 3, 6, 1, 2, 1, 5};
        snmpViewsClear();
        snmpViewAdd(1, all, 1);
        snmpViewAdd(2, icmp, 7);
        snmpCommunityHookSet(testCommunities);
        // The groups are brought up before snmpdInit, so the agent has objects to serve from its
        // first request. The three strings come back in the tests as sysDescr, sysContact and
        // sysLocation.
        ASSERT_EQ(m2SysInit((char*)"test router", (char*)"ops desk", (char*)"rack 4", nullptr), OK);
        ASSERT_EQ(m2IfInit(nullptr, nullptr), OK);
        ASSERT_EQ(m2IpInit(0), OK);
        ASSERT_EQ(m2IcmpInit(), OK);
        ASSERT_EQ(m2TcpInit(), OK);
        ASSERT_EQ(m2UdpInit(), OK);
        ASSERT_EQ(snmpdInit(), OK);
    }
    void TearDown() override { snmpdDelete(); }
};

TEST_F(Agent, WalksMibTwoInOrderWithEveryGroup) {
    std::string out;
    ASSERT_EQ(tool("snmpwalk", "peek", "1.3.6.1.2.1", &out), 0) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.1.0 = STRING: \"test router\""), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.3.0 = Timeticks:"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.6.0 = STRING: \"rack 4\""), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.2.1.0 = INTEGER: 1"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.2.2.1.2.1 = STRING: \"lo0\""), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.4.20.1.1.127.0.0.1 = IpAddress: 127.0.0.1"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.5.26.0 = Counter32: 0"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.6.4.0 = INTEGER: -1"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.7.4.0"), std::string::npos);
    EXPECT_NE(out.find(".1.3.6.1.2.1.11.1.0 = Counter32:"), std::string::npos);
    // snmpwalk checks the order itself ("OID not increasing") unless told not to.
    EXPECT_EQ(out.find("not increasing"), std::string::npos);
}

TEST_F(Agent, GetOfSeveralVariablesAndMissingInstance) {
    std::string out;
    ASSERT_EQ(tool("snmpget", "peek", "1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.4.0 1.3.6.1.2.1.2.1.0", &out), 0) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.4.0 = STRING: \"ops desk\""), std::string::npos) << out;
    // Instance 1 of a scalar does not exist. In version 1 one missing name fails the whole
    // request, so the good first variable brings no success either, and the tool names the second
    // variable as the one that failed.
    EXPECT_NE(tool("snmpget", "peek", "1.3.6.1.2.1.1.4.0 1.3.6.1.2.1.1.4.1", &out), 0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    EXPECT_NE(out.find("1.3.6.1.2.1.1.4.1"), std::string::npos) << out;
}

TEST_F(Agent, SetNeedsTheWriteCommunityAndAValidValue) {
    std::string out;
    // Both values travel in one request. The inner quotes keep "row 9" together as one value;
    // without them the 9 would be taken as the start of another variable.
    EXPECT_EQ(tool("snmpset", "poke", "1.3.6.1.2.1.1.5.0 s bridge-a 1.3.6.1.2.1.1.6.0 s 'row 9'", &out), 0) << out;
    ASSERT_EQ(tool("snmpget", "peek", "1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.6.0", &out), 0) << out;
    EXPECT_NE(out.find("STRING: \"bridge-a\""), std::string::npos) << out;
    EXPECT_NE(out.find("STRING: \"row 9\""), std::string::npos) << out;

    // A read community cannot set; a write community cannot read.
    EXPECT_NE(tool("snmpset", "peek", "1.3.6.1.2.1.1.5.0 s other", &out, 1), 0);
    // A community refused for its direction gets silence, not an error status, so the tool can
    // only report a timeout. The same holds for the read with the write community below.
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
    EXPECT_NE(tool("snmpget", "poke", "1.3.6.1.2.1.1.5.0", &out, 1), 0);
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;

    // A wrong type is badValue (never a version-2 code), a read-only object
    // noSuchName; the good binding of a failing request is not set.
    EXPECT_NE(tool("snmpset", "poke", "1.3.6.1.2.1.1.5.0 s kept 1.3.6.1.2.1.1.6.0 i 5", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    // The error must point at the second variable, the one with the wrong type. The read at the
    // end of the test then shows sysName still "bridge-a", which proves that "kept" was not stored
    // although its own binding was good.
    EXPECT_NE(out.find("Failed object: .1.3.6.1.2.1.1.6.0"), std::string::npos) << out;
    EXPECT_NE(tool("snmpset", "poke", "1.3.6.1.2.1.1.1.0 s descr", &out), 0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    ASSERT_EQ(tool("snmpget", "peek", "1.3.6.1.2.1.1.5.0", &out), 0) << out;
    EXPECT_NE(out.find("STRING: \"bridge-a\""), std::string::npos) << out;
}

TEST_F(Agent, ViewLimitsWhatACommunitySees) {
    std::string out;
    ASSERT_EQ(tool("snmpwalk", "icmponly", "1.3.6.1.2.1", &out), 0) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.5.1.0"), std::string::npos) << out;
    // The dot at the end matters: ".1.3.6.1.2.1.1." matches the system group but not group 11,
    // whose name begins with the same digits.
    EXPECT_EQ(out.find(".1.3.6.1.2.1.1."), std::string::npos) << out;
    EXPECT_EQ(out.find(".1.3.6.1.2.1.6."), std::string::npos) << out;
    // The community itself is valid here, so a name outside its view is answered with noSuchName,
    // as if the object did not exist, and not with silence.
    EXPECT_NE(tool("snmpget", "icmponly", "1.3.6.1.2.1.1.1.0", &out), 0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
}

// A GetRequest for sysDescr.0 with community "peek", request id 0x1234.
TEST_F(Agent, MalformedRequestsGetNoAnswerAndLeaveTheAgentRunning) {
    // The explicit length of 40 is needed because the message holds zero bytes, at which a plain
    // string constructor would stop. The lengths nest: 0x26 is 38 bytes after the first two, 0x1b
    // is the 27 bytes of the PDU, 0x0f the 15 of the variable list and 0x0d the 13 of its one
    // variable.
    std::string fixed = std::string("\x30\x26\x02\x01\x00\x04\x04peek\xa0\x1b\x02\x02\x12\x34\x02\x01\x00\x02\x01\x00"
                                    "\x30\x0f\x30\x0d\x06\x09\x2b\x06\x01\x02\x01\x01\x01\x01\x00\x05\x00",
                                    40);
    // The well-formed one is answered (a GetResponse).
    std::string a = exchange(fixed);
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ((uint8_t)a[0], 0x30);
    EXPECT_NE(a.find(std::string("\xa2", 1)), std::string::npos);

    struct Case {
        const char* what;
        std::string msg;
    };
    std::string longLen = fixed;
    // 0x27 claims 39 bytes after the header, 41 in all, while only 40 are sent.
    longLen[1] = 0x27;
    std::string shortInner = fixed;
    shortInner[13] = 0x1a;
    // The request id takes 6 octets instead of 2. Each enclosing length grows by the same 4 bytes
    // (0x26 to 0x2a, 0x1b to 0x1f), so the integer is the only thing wrong with this message.
    std::string hugeInt = std::string("\x30\x2a\x02\x01\x00\x04\x04peek\xa0\x1f\x02\x06\x01\x00\x00\x00\x00\x01\x02\x01\x00\x02\x01\x00"
                                      "\x30\x0f\x30\x0d\x06\x09\x2b\x06\x01\x02\x01\x01\x01\x01\x00\x05\x00",
                                      44);
    std::string v2c = fixed;
    // Byte 4 is the value of the version field: 0 means version 1 and 1 means version 2c.
    v2c[4] = 0x01;
    std::string wrongComm = fixed;
    wrongComm[7] = 'x';
    std::string indefinite = fixed;
    indefinite[1] = (char)0x80;
    // The sub-identifier 90 80 80 80 00 carries seven bits in each octet: 0x10 shifted left by 28
    // is 2 to the power 32, one more than 32 bits hold. A decoder that let it wrap would see 0.
    // The enclosing lengths are adjusted to fit.
    std::string hugeSubid = std::string("\x30\x2a\x02\x01\x00\x04\x04peek\xa0\x1f\x02\x02\x12\x34\x02\x01\x00\x02\x01\x00"
                                        "\x30\x13\x30\x11\x06\x0d\x2b\x06\x01\x02\x01\x01\x01\x90\x80\x80\x80\x00\x00\x05\x00",
                                        44);
    const Case cases[] = {
        {"truncated", fixed.substr(0, 30)},
        {"outer length beyond the datagram", longLen},
        {"inner length short of its content", shortInner},
        {"integer of 6 octets", hugeInt},
        {"version 2c", v2c},
        {"unknown community", wrongComm},
        {"indefinite length", indefinite},
        {"sub-identifier beyond 32 bits", hugeSubid},
        {"empty", ""},
        {"trailing octet", fixed + std::string(1, '\0')},
    };
    // The count is taken before the loop because the statistics may already hold errors from
    // earlier traffic. The increase checked below is a lower bound, since the version and
    // community cases have counters of their own.
    uint32_t parseErrs = snmpStats.inASNParseErrs;
    for (const Case& c : cases) EXPECT_EQ(exchange(c.msg), "") << c.what;
    EXPECT_GE(snmpStats.inASNParseErrs, parseErrs + 6);
    EXPECT_GE(snmpStats.inBadVersions, 1u);
    EXPECT_GE(snmpStats.inBadCommunityNames, 1u);
    EXPECT_GE(exchange(fixed).size(), 20u);
    std::string out;
    EXPECT_EQ(tool("snmpget", "peek", "1.3.6.1.2.1.1.1.0", &out), 0) << out;
}

TEST(SnmpBer, IntegersAndNamesRoundTripAtTheirLimits) {
    static SnmpPkt pkt;
    memset(&pkt, 0, sizeof pkt);
    memcpy(pkt.community, "c", 1);
    pkt.communityLen = 1;
    pkt.requestId = INT32_MIN;
    pkt.nVbs = 3;
    // The name has the largest 32-bit sub-identifier, then 128, the first value that needs two
    // octets in base 128, and a 0 at the end that must not be lost.
    const uint32_t big[] = {1, 3, 0xffffffffu, 128, 0};
    pkt.vbs[0].name.len = 5;
    memcpy(pkt.vbs[0].name.id, big, sizeof big);
    pkt.vbs[0].type = SNMP_COUNTER;
    // With its top bit set this unsigned value needs a leading zero octet in BER, five in all, or
    // it would read as negative.
    pkt.vbs[0].uintVal = 0xffffffffu;
    pkt.vbs[1].name = pkt.vbs[0].name;
    pkt.vbs[1].type = SNMP_INTEGER;
    // -129 is the first negative number that does not fit one octet; it is encoded as ff 7f.
    pkt.vbs[1].intVal = -129;
    pkt.vbs[2].name = pkt.vbs[0].name;
    pkt.vbs[2].type = SNMP_OBJECT_ID;
    pkt.vbs[2].oidVal.len = 3;
    pkt.vbs[2].oidVal.id[0] = 2;
    // BER packs the first two numbers into one: 2 * 40 + 999 = 1079, which takes the two octets 88
    // 37. The decoder has to split it into 2 and 999 again, although the second number is far
    // above 39.
    pkt.vbs[2].oidVal.id[1] = 999;
    pkt.vbs[2].oidVal.id[2] = 7;
    uint8_t buf[SNMP_MAX_MSG];
    int n = snmpMsgEncodeResponse(&pkt, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // A response decodes as a message (the agent itself drops it).
    static SnmpPkt back;
    ASSERT_EQ(snmpMsgDecode(buf, (uint32_t)n, &back), 0);
    EXPECT_EQ(back.pduType, SNMP_PDU_RESPONSE);
    EXPECT_EQ(back.requestId, INT32_MIN);
    ASSERT_EQ(back.nVbs, 3);
    EXPECT_EQ(back.vbs[0].name.len, 5u);
    EXPECT_EQ(back.vbs[0].name.id[2], 0xffffffffu);
    EXPECT_EQ(back.vbs[0].uintVal, 0xffffffffu);
    EXPECT_EQ(back.vbs[1].intVal, -129);
    EXPECT_EQ(back.vbs[2].oidVal.len, 3u);
    EXPECT_EQ(back.vbs[2].oidVal.id[1], 999u);
    // Every shorter prefix of the message is refused.
    for (int k = 0; k < n; k++) EXPECT_NE(snmpMsgDecode(buf, (uint32_t)k, &back), 0) << k;
    // An answer that does not fit is refused.
    EXPECT_EQ(snmpMsgEncodeResponse(&pkt, buf, (uint32_t)n - 1), -1);
}

TEST(SnmpErrors, VersionTwoCodesBecomeVersionOneCodes) {
    // Each pair is a code and what it must become on the wire. The last two rows are version 1
    // codes already and must pass through unchanged.
    const int table[][2] = {{WRONG_VALUE, BAD_VALUE},        {WRONG_TYPE, BAD_VALUE},
                            {WRONG_LENGTH, BAD_VALUE},       {INCONSISTENT_VALUE, BAD_VALUE},
                            {NOT_WRITABLE, NO_SUCH_NAME},    {NO_CREATION, NO_SUCH_NAME},
                            {NO_ACCESS, NO_SUCH_NAME},       {RESOURCE_UNAVAILABLE, GEN_ERR},
                            {COMMIT_FAILED, GEN_ERR},        {UNDO_FAILED, GEN_ERR},
                            {NO_SUCH_NAME, NO_SUCH_NAME},    {GEN_ERR, GEN_ERR}};
    for (auto& r : table) EXPECT_EQ(snmpErrorToV1(r[0]), r[1]) << r[0];
}

}  // namespace
