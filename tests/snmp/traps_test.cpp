// The agent's own parts: communities and their stored options, trap
// destinations, the trap gate's throttle, rate test and hold-off, and traps
// of both styles received by net-snmp's snmptrapd for events posted on the
// router.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/sysLib.h"
#include "board/usrConfig_st.h"
#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "core/nvfs.h"
#include "fc/fcIsp.h"
#include "net/nettest.h"
#include "pf/net.h"
#include "pf/snmp.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "snmp/snmpCommunity.h"
#include "snmp/snmpTraps.h"
#include "snmp/fcMgmtMib.h"
#include "snmp/hostResources.h"
#include "snmp/snmpparts.h"
#include "snmp/snmptest.h"
#include "snmp/trapDest.h"
#include "support/capture.h"

namespace {

using snmptest::tool;

// Checks the agent from both ends: directly, through its tables, stored options and counters, and
// from the host, through net-snmp's tools. Tests that need a running agent call start() first and
// wipe the trap destinations where they want an empty table. Router calls that need the clock to
// move go through run(). The Traps fixture adds an snmptrapd whose log the tests search, and its
// tests end by shutting down the event service they started.
TEST_F(SnmpParts, FactoryCommunitiesAndTheirViews) {
    start();
    ASSERT_EQ(nGetCommunity, 3);
    ASSERT_EQ(nSetCommunity, 2);
    EXPECT_EQ(getCmntyViewTbl[2].viewIndex, 2);
    // Lower-case words of 3, 6 and 4 letters to read, 4 and 7 to write.
    const size_t lengths[5] = {3, 6, 4, 4, 7};
    // The first three rounds read the get table and the last two the set table, so i = 3 looks at
    // setCmntyViewTbl[0].
    for (int i = 0; i < 5; i++) {
        std::string w = i < 3 ? getCmntyViewTbl[i].community : setCmntyViewTbl[i - 3].community;
        EXPECT_EQ(w.size(), lengths[i]) << i;
        EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << w;
    }
    EXPECT_STREQ(trapCommunityString, trapCmntyDefault);
    // A version 1 trap carries its community in readable form to every destination, so that word
    // must not also grant writes.
    for (int i = 0; i < nSetCommunity; i++) EXPECT_STRNE(trapCommunityString, setCmntyViewTbl[i].community);

    std::string out;
    EXPECT_EQ(tool("snmpget", getCmntyViewTbl[0].community, "1.3.6.1.2.1.1.1.0", &out), 0) << out;
    // The write word does not read, and below neither a read word nor the trap word writes. Where
    // no answer comes, the tool fails only when its time is up, so 1 second keeps these waits
    // short.
    EXPECT_NE(tool("snmpget", setCmntyViewTbl[0].community, "1.3.6.1.2.1.1.1.0", &out, 1), 0);
    EXPECT_NE(tool("snmpset", getCmntyViewTbl[0].community, "1.3.6.1.2.1.1.5.0 s x", &out, 1), 0);
    EXPECT_NE(tool("snmpset", trapCommunityString, "1.3.6.1.2.1.1.5.0 s x", &out, 1), 0);
    EXPECT_EQ(tool("snmpset", setCmntyViewTbl[1].community, "1.3.6.1.2.1.1.5.0 s named", &out), 0) << out;
    // The third read community has view 2, which limits a walk of the whole tree: the ICMP group
    // (mib-2 5) is there, but the system group's description (mib-2 1.1) is not.
    EXPECT_EQ(tool("snmpwalk", getCmntyViewTbl[2].community, "1.3.6.1", &out), 0) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.5.1.0"), std::string::npos) << out;
    EXPECT_EQ(out.find(".1.3.6.1.2.1.1.1.0"), std::string::npos) << out;
}

TEST_F(SnmpParts, CommunityEditsAreStoredAndReloaded) {
    start();
    char text[160];
    memset(text, 'q', 150);
    text[150] = 0;
    // The return value is the new number of communities: the three factory ones and this make 4.
    // The text of 150 letters is cut to 100.
    EXPECT_EQ(zrnCommunityAdd(1, text, 1), 4);
    EXPECT_EQ(strlen(getCmntyViewTbl[3].community), 100u);
    EXPECT_EQ(zrnCommunityAdd(1, "twice", 1), 5);
    EXPECT_EQ(zrnCommunityAdd(1, "twice", 2), 6);
    // Duplicates are allowed, and removal takes one of them. The entry left at index 4 has view 1,
    // which shows that the one added with view 2 was taken.
    EXPECT_EQ(zrnCommunityRemove(1, "twice"), 5);
    EXPECT_EQ(getCmntyViewTbl[4].viewIndex, 1);  // the later one went
    // Fills the table from 5 entries to 32, where the next add must fail.
    for (int n = 6; n <= 32; n++) EXPECT_EQ(zrnCommunityAdd(1, "more", 1), n);
    testing::internal::CaptureStdout();
    EXPECT_EQ(snmpReadCommunityAdd((char*)"full", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error\n");
    // A view the agent does not have is refused before anything is stored.
    testing::internal::CaptureStdout();
    for (int view : {0, 3, -1}) EXPECT_EQ(snmpWriteCommunityAdd((char*)"noview", view), -1) << view;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error\nError\nError\n");
    // The set table ends with an entry whose community is null, so it can be walked without its
    // count.
    for (const CmntyViewEntry* e = setCmntyViewTbl; e->community; e++) EXPECT_STRNE(e->community, "noview");

    std::string out;
    // Cuts the local copy to the 100 letters that were kept, so that the tool sends exactly the
    // stored community.
    text[100] = 0;
    EXPECT_EQ(tool("snmpget", text, "1.3.6.1.2.1.1.1.0", &out), 0) << out;

    // Reloaded from the options; a record without a comma is skipped.
    const char bad[] = "nocomma";
    // Overwrites the second of the 32 stored records, without a terminating null. The reload must
    // pass over it and go on, which leaves 31.
    setCNF(&readCommunityPCode, 2, (void*)bad, (int)strlen(bad));
    testing::internal::CaptureStdout();
    EXPECT_EQ(communityStringLoad(1), 31);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Bad parse: >nocomma<\n"), std::string::npos);
}

TEST_F(SnmpParts, TrapDestinationsAreStoredAsRecords) {
    start();
    trapDestWipeTable();
    trapDestWipeFile();
    // Port 0 and style 0 ask for the defaults, which the stored record shows as 162 and 1.
    EXPECT_EQ(trapDestAdd((char*)"10.0.0.1", 0, 0), 0);
    char rec[65] = {};
    // One less than the buffer, so the zeroed last byte still ends the string.
    int len = 64;
    CNFget(&trapDestPCode, 1, rec, &len);
    EXPECT_STREQ(rec, "10.0.0.1:162:1");
    // Only four parts of 0 to 255 name a destination.
    for (const char* bad : {"999.1.1.1", "not-an-ip", "1.2.3", "1.2.3.4.5", "1.2.3.", "1..2.3", "1.2.3.4x", "",
                            "0001.2.3.4", "256.0.0.1"}) {
        EXPECT_EQ(trapDestAdd((char*)bad, 162, 1), -1) << bad;
    }
    EXPECT_EQ(nTrapDest, 1);
    EXPECT_EQ(trapDestAdd((char*)"10.0.0.2", 1162, 2), 0);
    EXPECT_EQ(trapDestAdd((char*)"10.0.0.3", 0, 1), 0);
    EXPECT_EQ(trapDestAdd((char*)"10.0.0.1", 162, 2), 0);  // moves to the end with style 2
    ASSERT_EQ(nTrapDest, 3);
    EXPECT_EQ(trapDestTable[2].pnTrapStyle, 2u);
    EXPECT_EQ(trapDestTable[0].pnUdpPort, 1162u);
    EXPECT_EQ(trapDestRemove((char*)"10.0.0.2", 1162), 0);
    ASSERT_EQ(nTrapDest, 2);
    EXPECT_EQ(trapDestTable[0].pnIndex, 1u);
    // The socket addresses run parallel to the table and must move with it; their ports are in
    // network byte order.
    EXPECT_EQ(ntohs(trapDestSock[1].sin_port), 162);
    EXPECT_EQ(trapDestTable[1].pnIPNum, ipStr2UINT32("10.0.0.1"));

    // An address alone is upgraded when read.
    setCNF(&trapDestPCode, 1, (void*)"10.0.0.5", 8);
    // Empties only the table in memory, so the two entries read next can come only from the stored
    // options.
    trapDestWipeTable();
    EXPECT_EQ(trapDestRead(), 2);
    len = 64;
    memset(rec, 0, sizeof rec);
    CNFget(&trapDestPCode, 1, rec, &len);
    EXPECT_STREQ(rec, "10.0.0.5:162:1");

    // Removing the last destinations leaves nothing to return at the next start.
    trapDestRemove((char*)"10.0.0.5", 0);
    // Port 0 means 162 for removal as well, so this finds the entry stored with that port.
    trapDestRemove((char*)"10.0.0.1", 0);
    trapDestWipeTable();
    EXPECT_EQ(trapDestRead(), 0);
    for (int i = 0; i < TRAP_DEST_MAX; i++) {
        char a[20];
        snprintf(a, sizeof a, "10.1.%d.%d", i / 200, i % 200 + 1);
        ASSERT_EQ(trapDestAdd(a, 0, 0), 0);
    }
    EXPECT_EQ(trapDestAdd((char*)"10.9.9.9", 0, 0), -1);
}

TEST_F(SnmpParts, TrapDestinationTableOverSnmp) {
    start();
    trapDestWipeTable();
    trapDestWipeFile();
    // The columns used below are 1 for pnIndex, 2 for the address, 3 for the port and 4 for the
    // style; the instance is the address followed by the port.
    const std::string col = "1.3.6.1.4.1.64255.5.1.1.";
    std::string w = setCmntyViewTbl[0].community, r = getCmntyViewTbl[0].community, out;
    // The request's port and style apply to the address set after them.
    EXPECT_EQ(tool("snmpset", w, col + "3.10.0.0.9.162 i 1162 " + col + "4.10.0.0.9.162 i 2 " + col +
                                     "2.10.0.0.9.162 a 10.0.0.9", &out), 0) << out;
    ASSERT_EQ(nTrapDest, 1);
    // The instance in the request named port 162, but the value set for the port column wins. The
    // row is therefore found under 10.0.0.9.1162 in the walk below.
    EXPECT_EQ(trapDestTable[0].pnUdpPort, 1162u);
    EXPECT_EQ(trapDestTable[0].pnTrapStyle, 2u);
    // An instance without a port stands for port 162, as the walk shows with 10.0.0.4.162.
    EXPECT_EQ(tool("snmpset", w, col + "2.10.0.0.4 a 10.0.0.4", &out), 0) << out;
    ASSERT_EQ(nTrapDest, 2);
    // The option -Cc turns off snmpwalk's check that instances increase, as this test is not about
    // their order. The substr drops the final dot from the column prefix.
    ASSERT_EQ(tool("snmpwalk", r, "-Cc " + col.substr(0, col.size() - 1), &out), 0) << out;
    EXPECT_NE(out.find(col + "2.10.0.0.9.1162 = IpAddress: 10.0.0.9"), std::string::npos) << out;
    EXPECT_NE(out.find(col + "3.10.0.0.4.162 = INTEGER: 162"), std::string::npos) << out;
    EXPECT_NE(out.find(col + "4.10.0.0.9.1162 = INTEGER: 2"), std::string::npos) << out;

    // A request that fails creates nothing: the test phase changes nothing.
    EXPECT_NE(tool("snmpset", w, col + "2.10.0.0.5 a 10.0.0.5 " + col + "4.10.0.0.5 i 7", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_EQ(nTrapDest, 2);
    // A port alone would do nothing and is refused; so is an unknown command.
    EXPECT_NE(tool("snmpset", w, col + "3.10.0.0.4 i 99", &out), 0);
    EXPECT_NE(tool("snmpset", w, col + "1.10.0.0.4 i 7", &out), 0);
    // The command is a known one, but no destination has this address.
    EXPECT_NE(tool("snmpset", w, col + "1.10.0.0.77 i -2", &out), 0);
    // pnIndex -2 removes the destination its instance names.
    EXPECT_EQ(tool("snmpset", w, col + "1.10.0.0.9.1162 i -2", &out), 0) << out;
    ASSERT_EQ(nTrapDest, 1);
    EXPECT_EQ(trapDestTable[0].pnIPNum, ipStr2UINT32("10.0.0.4"));
}

TEST_F(SnmpParts, HostResourcesDescribeThisBoardAndHideThePassPhrase) {
    static char line[] = "korEmac(0,0)host:/nvfs/bridgefw e=10.0.0.2 u=ops pw=hush9 s=//ffs/bnx.rc";
    char* saved = sysBootLine;
    // Set before start() so that the agent comes up with this boot line; the old pointer is put
    // back at the end because the variable outlives the test.
    sysBootLine = line;
    start();
    std::string r = getCmntyViewTbl[0].community, out;
    ASSERT_EQ(tool("snmpwalk", r, "1.3.6.1.2.1.25", &out), 0) << out;
    EXPECT_EQ(out.find("hush9"), std::string::npos) << out;
    // The pw= field must go together with one of the spaces around it, leaving u=ops and s= a
    // single space apart.
    EXPECT_NE(out.find(".1.3.6.1.2.1.25.1.4.0 = STRING: \"korEmac(0,0)host:/nvfs/bridgefw e=10.0.0.2 u=ops s=//ffs/bnx.rc\""),
              std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.25.3.2.1.3.2 = STRING: \"" + std::string(sysModel()) + "\""), std::string::npos) << out;
    // A device column with no row index is a general error; a row past the
    // eleven is no such instance.
    std::string one;
    // These replies go into a string of their own because the checks further down still search the
    // walk held in out.
    EXPECT_NE(tool("snmpget", r, "1.3.6.1.2.1.25.3.2.1.3", &one), 0);
    EXPECT_NE(one.find("genErr"), std::string::npos) << one;
    EXPECT_NE(tool("snmpget", r, "1.3.6.1.2.1.25.3.2.1.3.12", &one), 0);
    EXPECT_NE(one.find("noSuchName"), std::string::npos) << one;
    EXPECT_NE(out.find(".1.3.6.1.2.1.25.3.2.1.3.11 = STRING: \"PMC3\""), std::string::npos) << out;
    EXPECT_EQ(out.find(".1.3.6.1.2.1.25.3.2.1.3.12"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.25.2.3.1.5.4 = INTEGER: 0"), std::string::npos) << out;
    // snmpwalk prints this text and stops when an instance does not come after the one before it,
    // so its absence shows that the whole group is in order.
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    // Eight octets are a valid length for the date and time type of this object, so the length
    // cannot be the reason for the refusal.
    EXPECT_NE(tool("snmpset", setCmntyViewTbl[0].community, "1.3.6.1.2.1.25.1.2.0 s 12345678", &out), 0);
    sysBootLine = saved;
}

// Counts the reports handed to the sender by the issued counts.
TEST_F(SnmpParts, GateThrottlesAndRateTests) {
    start();
    // The issued counts rise even with no trap destination in the table, so the gate can be tested
    // without a receiver.
    trapDestWipeTable();
    run([] {
        snmpTrapCtrlTable[31].threshold = 3;
        // Four requests at a threshold of 3 must issue one trap, neither none nor four.
        for (int i = 0; i < 4; i++) snmpTrapRequest(31, nullptr);
    });
    EXPECT_EQ(snmpTrapIssuedGet(31), 1);
    run([] {
        snmpTrapCtrlTable[31].threshold = 2;
        snmpTrapRequest(31, nullptr);  // the 5th: the count passed the lowered threshold
    });
    EXPECT_EQ(snmpTrapIssuedGet(31), 2);

    CsEventMessage lip;
    csEvInit(&lip, CNF_PRODUCER(5, 2), 12, 22);
    CsEventMessage ssaLike;
    csEvInit(&ssaLike, CNF_PRODUCER(5, 2), 12, 2);
    run([&] {
        // Code 22 has a rate test: 19 reports issue one trap, and the 20th, sent in the next run,
        // issues the second.
        for (int i = 0; i < 19; i++) snmpTrapRequest(22, &lip);
        snmpTrapCtrlTable[2].threshold = 3;
        // Five requests at a threshold of 3 would be enough by count alone, as code 31 showed with
        // four, so the 0 expected below is due to the event's producer.
        for (int i = 0; i < 5; i++) snmpTrapRequest(2, &ssaLike);  // not from the SSA driver
        // 0 and 256 lie just outside the codes; the requests must return without issuing anything
        // or disturbing the counts checked below.
        snmpTrapRequest(0, nullptr);
        snmpTrapRequest(256, nullptr);
    });
    EXPECT_EQ(snmpTrapIssuedGet(22), 1);
    run([&] { snmpTrapRequest(22, &lip); });
    EXPECT_EQ(snmpTrapIssuedGet(22), 2);
    EXPECT_EQ(snmpTrapIssuedGet(2), 0);
    EXPECT_EQ(snmpTrapThresholdGet(256), -1);
}

TEST_F(SnmpParts, HoldOffSilencesDeviceCodesButKeepsAnOperatorsChange) {
    // Must be set before start(), since the hold-off begins when the agent comes up.
    snmpHoldoff = 2;
    start();
    snmpHoldoff = 0;
    // A threshold of 0 means that the code is silenced.
    EXPECT_EQ(snmpTrapThresholdGet(29), 0);
    EXPECT_EQ(snmpTrapThresholdGet(40), 0);
    // A change made during the hold-off must survive its end: code 29 goes back to 1 below, while
    // code 40 keeps this 4.
    EXPECT_EQ(snmpTrapThresholdSet(40, 4), 0);
    // Three seconds of clock ticks, to outlast the hold-off of 2.
    run([] { taskDelay(3 * sysClkRateGet()); });
    EXPECT_EQ(snmpTrapThresholdGet(29), 1);
    EXPECT_EQ(snmpTrapThresholdGet(40), 4);
    EXPECT_EQ(snmpTrapThresholdSet(0, 1), -1);
}

// snmptrapd on the slot's trap port, stopping by itself.
class Traps : public SnmpParts {
   protected:
    // The agent, the event service and the Fibre Channel management MIB
    // up, with no trap destination or registration.
    void fcMgmtUp() {
        start();
        trapDestWipeTable();
        int r = -1;
        run([&] { r = csSrvcInit(0, 0, 0, 0); });
        // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(r, 0);
        // The unit id as the Fibre Channel driver's bring-up fills it.
        memset(fcMgmtConnUnitId, 0, sizeof fcMgmtConnUnitId);
        // 0x10 is the 16 that appears in the instances the tests look for, such as
        // .1.3.6.1.3.94.1.8.1.4.16.0.
        fcMgmtConnUnitId[0] = 0x10;
        run([&] { varnelithFcMgmtInit(); });
        trapClientCount = 0;
    }
    std::string log, pid;
    void SetUp() override {
        SnmpParts::SetUp();
        std::string conf = host("snmptrapd.conf");
        log = host("traps.log");
        pid = host("snmptrapd.pid");
        // snmptrapd logs only traps whose community is authorized here, so each trap found in the
        // log also shows that the agent sent the right word.
        std::ofstream(conf) << "authCommunity log " << trapCmntyDefault << "\ndoNotRetainNotificationLogs yes\n";
        // The options keep the run apart from the host's own set-up: only this configuration file
        // is read and no MIB files are loaded. Names therefore stay numeric, as the searches
        // expect. The timeout ends the daemon after 30 seconds even if TearDown never runs.
        std::string cmd = "SNMP_PERSISTENT_DIR=" + host("") + " timeout 30 snmptrapd -f -C -c " + conf +
                          " -M /dev/null -m \"\" -n -On -Lf " + log + " -p " + pid + " 127.0.0.1:" + std::to_string(netHostPort(162)) +
                          " >/dev/null 2>&1 &";
        nettest::runHost(cmd);
        // Gives the daemon time to open its port, because a trap sent earlier would be lost:
        // version 1 traps are neither acknowledged nor repeated.
        nettest::idle(700);
    }
    void TearDown() override {
        std::string p = ktest::slurp(pid);
        // An empty pid file gives 0, which the next test must stop, since kill with 0 would signal
        // the test's own process group.
        int id = atoi(p.c_str());
        // Signal 0 only asks whether the process still exists. The wait, at most 100 times 20 ms,
        // lets the port come free before another test starts a daemon on it.
        if (id > 0 && kill(id, SIGTERM) == 0)
            for (int i = 0; i < 100 && kill(id, 0) == 0; i++) nettest::idle(20);
        SnmpParts::TearDown();
    }
    std::string received(const std::string& want) {
        // Looks up to 100 times, 50 ms apart, so about 5 seconds. If the text never comes, the log
        // is returned as it stands and appears in the failing check's message.
        for (int i = 0; i < 100; i++) {
            std::string s = ktest::slurp(log);
            if (s.find(want) != std::string::npos) return s;
            nettest::idle(50);
        }
        return ktest::slurp(log);
    }
};

TEST_F(Traps, PostedEventsReachBothStylesAndTheRestartTrapIsSent) {
    start();
    trapDestWipeTable();
    ASSERT_EQ(trapDestAdd((char*)"10.0.0.7", 0, 1), 0);
    ASSERT_EQ(trapDestAdd((char*)"10.0.0.8", 0, 2), 0);
    int r = -1;
    run([&] { r = csSrvcInit(0, 0, 0, 0); });
    ASSERT_EQ(r, 0);
    // Hands posted events to the trap code; without this the event would be posted but no trap
    // made from it. The fixture's TearDown takes the callback away again.
    csAllEventsNotify(snmpTrapsProcessEvent);
    ASSERT_EQ(sendRestartTrap(), 0);
    CsEventMessage temp;
    csEvInit(&temp, CNF_PRODUCER(3, 1), 5, 11);
    ASSERT_EQ(csPostEvent(&temp), 0);
    run([] { taskDelay(sysClkRateGet()); });
    EXPECT_EQ(snmpTrapIssuedGet(70), 1);
    EXPECT_EQ(snmpTrapIssuedGet(11), 1);
    // Two events, the restart (70) and the temperature (11), each go to two destinations.
    EXPECT_EQ(snmpStats.outTraps, 4u);
    // Waits for the trap of the event posted last, so the restart traps should be in the log by
    // then.
    std::string s = received("Enterprise Specific Trap (11)");
    EXPECT_NE(s.find("community beacon"), std::string::npos) << s;
    EXPECT_NE(s.find("Enterprise Specific Trap (70)"), std::string::npos) << s;
    // Style 2 uses the event code as the trap's specific number, giving 70 and 11 above. Style 1
    // sends specific number 1 and carries the code in a variable, which is the INTEGER 70 checked
    // next.
    EXPECT_NE(s.find("Enterprise Specific Trap (1)"), std::string::npos) << s;
    EXPECT_NE(s.find(".1.3.6.1.4.1.64255.1.1.2.1 = INTEGER: 70"), std::string::npos) << s;
    EXPECT_NE(s.find(".1.3.6.1.4.1.64255.2.38.0 = INTEGER: 2"), std::string::npos) << s;
    run([] { csSrvcShutDown(16); });
}


TEST_F(Traps, FibreChannelTrapsGoToActiveRegistrationsOnly) {
    ASSERT_NO_FATAL_FAILURE(fcMgmtUp());
    const std::string reg = "1.3.6.1.3.94.2.3.1.4.10.0.0.9.162";
    std::string out, w = setCmntyViewTbl[0].community;
    // Writing 3 to an instance that has no row creates the registration and makes it active in one
    // step.
    ASSERT_EQ(tool("snmpset", w, reg + " i 3", &out), 0) << out;
    csAllEventsNotify(snmpTrapsProcessEvent);
    CsEventMessage m;
    csEvInit(&m, CNF_PRODUCER(3, 1), 5, 11);  // temperature: the sensor trap
    ASSERT_EQ(csPostEvent(&m), 0);
    ASSERT_EQ(sendRestartTrap(), 0);  // the event trap
    run([] { taskDelay(sysClkRateGet()); });
    std::string s = received("Enterprise Specific Trap (4)");
    EXPECT_NE(s.find(".1.3.6.1.3.94"), std::string::npos) << s;
    EXPECT_NE(s.find("Enterprise Specific Trap (5)"), std::string::npos) << s;
    EXPECT_NE(s.find(".1.3.6.1.3.94.1.8.1.4.16.0"), std::string::npos) << s;
    EXPECT_NE(s.find(".1.3.6.1.3.94.1.11.1.3.16.0"), std::string::npos) << s;
    // The destination table is empty, so this count moves only with traps to registrations. It
    // must stand still once the only one is inactive, though sendRestartTrap still returns 0.
    UINT32 sent = snmpStats.outTraps;
    // An inactive registration gets nothing.
    ASSERT_EQ(tool("snmpset", w, reg + " i 2", &out), 0) << out;
    ASSERT_EQ(sendRestartTrap(), 0);
    run([] { taskDelay(sysClkRateGet()); });
    EXPECT_EQ(snmpStats.outTraps, sent);
    run([] { csSrvcShutDown(16); });
}

}  // namespace

namespace {

// The instances of one column in a walk's output, in the order they came.
std::vector<std::string> column(const std::string& out, const std::string& col) {
    std::vector<std::string> v;
    // Callers end col with a dot so that column 1 does not also match a column such as 10.
    for (size_t at = out.find(col); at != std::string::npos; at = out.find(col, at + 1)) {
        size_t end = out.find(' ', at);
        v.push_back(out.substr(at + col.size(), end - at - col.size()));
    }
    return v;
}

}  // namespace

// Tables indexed by an address answer GETNEXT in instance order, whatever
// order their rows were added in: a walk without -Cc goes through them.
TEST_F(Traps, AddressIndexedTablesWalkInInstanceOrder) {
    ASSERT_NO_FATAL_FAILURE(fcMgmtUp());
    // The rows go in with the highest address first and port 1162 before 162, so a walk in the
    // order of adding would fail.
    ASSERT_EQ(trapDestAdd((char*)"192.168.1.255", 162, 1), 0);
    ASSERT_EQ(trapDestAdd((char*)"10.0.0.5", 1162, 1), 0);
    ASSERT_EQ(trapDestAdd((char*)"10.0.0.5", 162, 2), 0);
    std::string out, w = setCmntyViewTbl[0].community, rd = getCmntyViewTbl[0].community;
    const std::string reg = "1.3.6.1.3.94.2.3.1.4.";
    ASSERT_EQ(tool("snmpset", w, reg + "192.168.1.255.162 i 3", &out), 0) << out;
    ASSERT_EQ(tool("snmpset", w, reg + "10.1.2.3.162 i 3", &out), 0) << out;
    const std::string dest = "1.3.6.1.4.1.64255.5.1.1";
    ASSERT_EQ(tool("snmpwalk", rd, dest, &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    // Instances compare number by number, not as text: 162 comes before 1162, although the string
    // "1162" would sort first.
    std::vector<std::string> order = {"10.0.0.5.162", "10.0.0.5.1162", "192.168.1.255.162"};
    for (int c = 1; c <= 4; c++) EXPECT_EQ(column(out, "." + dest + "." + std::to_string(c) + "."), order) << out;
    // From an instance that names no row: the next row of the same column.
    ASSERT_EQ(tool("snmpgetnext", rd, dest + ".2.10.0.0.6", &out), 0) << out;
    EXPECT_NE(out.find("." + dest + ".2.192.168.1.255.162 = IpAddress: 192.168.1.255"), std::string::npos) << out;
    ASSERT_EQ(tool("snmpwalk", rd, "1.3.6.1.3.94.2.3", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_EQ(column(out, ".1.3.6.1.3.94.2.3.1.1."), (std::vector<std::string>{"10.1.2.3.162", "192.168.1.255.162"}))
        << out;
    trapDestWipeTable();
    run([] { csSrvcShutDown(16); });
}

// A test trap of codes 1-99 carries the event log's first record and
// prints it.
TEST_F(Traps, TestTrapOfAnEventCodeSendsTheFirstLogRecord) {
    start();
    trapDestWipeTable();
    ASSERT_EQ(trapDestAdd((char*)"10.0.0.7", 0, 2), 0);
    int r = -1;
    run([&] { r = csSrvcInit(0, 0, 0, 0); });
    ASSERT_EQ(r, 0);
    CsEventMessage m;
    csEvInit(&m, CNF_PRODUCER(3, 1), 5, 11);
    ASSERT_EQ(csPostEvent(&m), 0);
    run([] { taskDelay(sysClkRateGet()); });
    CsEventMessage first;
    int got = 0;
    // The record is read back from the log because the first one need not be the event posted
    // here; the expected texts below are built from it.
    ASSERT_EQ(loggerGetRecords(1, 1, &first, &got), 0);
    ASSERT_EQ(got, 1);
    // Taken just before the test trap, so that the check for exactly one more leaves out anything
    // sent earlier.
    UINT32 sent = snmpStats.outTraps;
    std::string out;
    run([&] { out = ktest::captured([] { trapFake(3); }); });
    EXPECT_NE(out.find("***** CS EVENT TRAP *****\nret = 0 \nTimeStamp = " + std::to_string(first.timeStamp.get()) +
                       " \nEventClass = " + std::to_string(first.evClass.get()) + " \nEventCode = " +
                       std::to_string(first.evCode.get()) + " \nSequenceNum = " + std::to_string(first.sequence.get()) +
                       " \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("trapFake( 3 ) Done.\n"), std::string::npos) << out;
    EXPECT_EQ(snmpStats.outTraps, sent + 1);
    // The specific number is the 3 given to trapFake, while the variables describe the log record:
    // their instance is its sequence number and the value is its own event code.
    std::string s = received("Enterprise Specific Trap (3)");
    EXPECT_NE(s.find(".1.3.6.1.4.1.64255.2.10.1.5." + std::to_string(first.sequence.get()) +
                     " = INTEGER: " + std::to_string(first.evCode.get())),
              std::string::npos)
        << s;
    run([] { csSrvcShutDown(16); });
}

// The shell aids of the trap destinations and the Host Resources group.
TEST_F(SnmpParts, ShellAids) {
    // strtok treats neighbouring separators as one, so ",," yields no empty token and there are 3.
    // It also writes a null over the separator it stops at, which is why the buffer prints as just
    // "a" after the first call.
    std::string out = ktest::captured([] { EXPECT_EQ(strtokTest((char*)"a,,b c", (char*)", "), 3); });
    EXPECT_EQ(out,
              "Initially myBuf = >a,,b c<\nAfter call 1 to strtok() myBuf = >a<\nToken 0 = >a<\n"
              "After call 2 to strtok() myBuf = >a<\nToken 1 = >b<\nAfter call 3 to strtok() myBuf = >a<\n"
              "Token 2 = >c<\nAfter call 4 to strtok() myBuf = >a<\nDone.  Number of tokens = 3\n");
    // start() is not called in this test, so these are the values before varnelithSnmpInit has
    // run.
    EXPECT_STREQ(sysDate(), "");
    EXPECT_GT(sysProc(), 0);
    EXPECT_EQ(numStor(), 0);
    EXPECT_EQ(totStor(), 4);
    EXPECT_EQ(numDevs(), 0);
}
