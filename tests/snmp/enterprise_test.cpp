// The enterprise MIB against net-snmp: the agent scalars with their sets,
// and the event log table, live and from a snapshot.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/loggerSrvc.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "snmp/agentMib.h"
#include "snmp/ctlrMib.h"
#include "snmp/scriptedAccess.h"
#include "snmp/scriptedFc.h"
#include "snmp/fcMgmtMib.h"
#include "pf/sockLib.h"
#include "snmp/agentMibExt.h"
#include "board/bnx.h"
#include "snmp/scriptedScsiMap.h"
#include "snmp/mapMib.h"
#include "routing/maplib.h"
#include "board/sysLib.h"
#include "board/qnvPci.h"
#include "support/board.h"
#include "snmp/snmpparts.h"
#include "snmp/snmptest.h"

namespace {

using snmptest::tool;

// Written without a leading dot, as the tests pass it to the tools. The tools print names with
// one, so the expectations put "." in front, which also ties the match to the start of the name.
const std::string ent = "1.3.6.1.4.1.64255";

// The tests talk to a running agent through the net-snmp command line tools and compare the
// printed text. Where the effect of a set lies outside the MIB, they also look directly at the
// globals behind it.
class Enterprise : public SnmpParts {
   protected:
    std::string r, w;
    // The log service is started through run() and must be up before the agent. The communities r
    // and w are empty until this has finished, so get, set and the walks need it first. An ASSERT
    // that fails in here leaves just this helper; the test body goes on.
    void startWithLog() {
        int rc = -1;
        run([&] { rc = csSrvcInit(0, 0, 0, 0); });
        ASSERT_EQ(rc, 0);
        start();
        r = getCmntyViewTbl[0].community;
        w = setCmntyViewTbl[0].community;
    }
    // Logs n events and waits until the log holds them.
    void logEvents(int n, const char* tag) {
        // The wait is bounded at 600 rounds of one tick and gives up silently. A full log stops
        // growing, so with room for 10 records and n = 25 the target is never reached and the
        // whole wait is spent before the test goes on.
        int before = loggerGetRecordCount();
        for (int i = 0; i < n; i++) csLogMsg(CNF_PRODUCER(3, 1), "%s %d", tag, i);
        run([&] {
            for (int k = 0; k < 600 && loggerGetRecordCount() < before + n; k++) taskDelay(1);
        });
    }
    // The exit status is dropped on purpose of the check that follows: the text holds either the
    // value or the error name, and callers search it for one of them.
    std::string get(const std::string& oids) {
        std::string out;
        tool("snmpget", r, oids, &out);
        return out;
    }
    // Returns the exit status of the tool, 0 when the agent accepted the request. All variables in
    // args go out in one request, in the order written, and several tables depend on that order.
    int set(const std::string& args, std::string* out) { return tool("snmpset", w, args, out); }
};

TEST_F(Enterprise, AgentScalarsReadAndSet) {
    startWithLog();
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".2", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".2.22.0 = STRING: \"2.02.03\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".2.6.0 = Gauge32: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".2.25.0 = INTEGER: 10000001"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".2.41.0 = INTEGER: 2048"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".2.43.0 = INTEGER: 256"), std::string::npos) << out;
    // Number 28 is left out of the walk, which must step over it to the next scalar and still
    // reach 2.43.0.
    EXPECT_EQ(out.find("." + ent + ".2.28.0"), std::string::npos) << out;

    // Only instance 0 exists.
    EXPECT_NE(get(ent + ".2.1.1").find("noSuchName"), std::string::npos);
    // The 5 stored here is looked for again further down, after a request that tries to write 9.
    EXPECT_EQ(set(ent + ".2.1.0 i 5", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.1.0").find("INTEGER: 5"), std::string::npos);
    // Out of range: badValue, nothing done.
    EXPECT_NE(set(ent + ".2.2.0 i 3", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    // The scroll passes its test but cannot be done.
    EXPECT_NE(set(ent + ".2.17.0 i 1", &out), 0);
    // genErr and not badValue: the value is acceptable, so the failure comes from carrying the
    // request out.
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    // A wrong type is refused; so is a read-only scalar.
    EXPECT_NE(set(ent + ".2.6.0 s x", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_NE(set(ent + ".2.22.0 s 9.9", &out), 0);
    EXPECT_NE(get(ent + ".2.22.0").find("2.02.03"), std::string::npos);

    // Thresholds: byte i is event code i; a 3-byte value sets codes 1 and 2.
    int t3 = snmpTrapThresholdGet(3);
    // Byte 0 is 00, byte 1 is 07 and byte 2 is 09, so codes 1 and 2 become 7 and 9. Code 3 lies
    // past the end of the value and keeps the threshold saved in t3.
    EXPECT_EQ(set(ent + ".2.8.0 x 000709", &out), 0) << out;
    EXPECT_EQ(snmpTrapThresholdGet(1), 7);
    EXPECT_EQ(snmpTrapThresholdGet(2), 9);
    EXPECT_EQ(snmpTrapThresholdGet(3), t3);
    // Each byte takes two hex digits, so this is a value of 257 bytes, which must be refused as
    // too long.
    EXPECT_NE(set(ent + ".2.8.0 x " + std::string(257 * 2, '0'), &out), 0);

    // A failing variable leaves the whole request undone.
    EXPECT_NE(set(ent + ".2.1.0 i 9 " + ent + ".2.2.0 i 7", &out), 0);
    // The 9 was good and came first in the request, yet the bad value 7 in the second variable
    // must keep it from being stored.
    EXPECT_NE(get(ent + ".2.1.0").find("INTEGER: 5"), std::string::npos);
    // The file name is kept as written, at most 127 bytes.
    EXPECT_EQ(set(ent + ".2.18.0 s /nvfs/log2", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.18.0").find("\"/nvfs/log2\""), std::string::npos);
    EXPECT_NE(set(ent + ".2.18.0 s " + std::string(128, 'a'), &out), 0);
}

TEST_F(Enterprise, EventLogTableLiveFilteredAndFromASnapshot) {
    startWithLog();
    std::string out;
    // The scalar reads as Gauge32 but a set takes it as INTEGER, which is what lets a negative
    // level through. At -1 the table hides no record, so row numbers and the log's record count
    // agree.
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    logEvents(25, "probe");
    int count = loggerGetRecordCount();
    // At least, not exactly, 25: the log may hold records from starting up as well. The row
    // numbers below are therefore built from the count and not from 25.
    ASSERT_GE(count, 25);
    const std::string table = ent + ".2.10";
    ASSERT_EQ(tool("snmpwalk", r, table + ".1.7", &out), 0) << out;
    EXPECT_NE(out.find("probe 24"), std::string::npos) << out;
    // Rows are numbered from 1, so the newest record is row count and row count + 1 must not
    // exist.
    EXPECT_NE(out.find("." + table + ".1.7." + std::to_string(count) + " = STRING:"), std::string::npos) << out;
    EXPECT_NE(get(table + ".1.1.3").find("INTEGER: 3"), std::string::npos);
    EXPECT_NE(get(table + ".1.1." + std::to_string(count + 1)).find("noSuchName"), std::string::npos);

    // Level 0 hides every record.
    ASSERT_EQ(set(ent + ".2.6.0 i 0", &out), 0) << out;
    ASSERT_EQ(tool("snmpwalk", r, table, &out), 0) << out;
    EXPECT_EQ(out.find("." + table + ".1."), std::string::npos) << out;

    // A snapshot of 10 records: the table shows at most 10, then ends, and
    // the snapshot is gone once its last record was read.
    // (The snapshot takes records of every level at 99; the table then
    // shows them all at -1.)
    ASSERT_EQ(set(ent + ".2.6.0 i 99 " + ent + ".2.14.0 u 10", &out), 0) << out;
    // The level is changed again after the snapshot was taken. The snapshot keeps its 10 records,
    // and the new level just decides which of them the table shows.
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.14.0").find("Gauge32: 10"), std::string::npos);
    ASSERT_EQ(tool("snmpwalk", r, table + ".1.1", &out), 0) << out;
    EXPECT_NE(out.find("." + table + ".1.1.10 = INTEGER: 10"), std::string::npos) << out;
    // The space after 11 ends the number, so that a row 110 would not match as well.
    EXPECT_EQ(out.find("." + table + ".1.1.11 "), std::string::npos) << out;
    // Reading the last record used up the snapshot, but the table does not fall back to the live
    // log by itself: even row 1 is missing until the command below.
    EXPECT_NE(get(table + ".1.1.1").find("noSuchName"), std::string::npos);

    // paCommand 7 goes back to live reading.
    ASSERT_EQ(set(ent + ".2.12.0 i 7", &out), 0) << out;
    EXPECT_NE(get(table + ".1.1.1").find("INTEGER: 1"), std::string::npos);
}

TEST_F(Enterprise, LogResizeKeepsTheLogRunning) {
    startWithLog();
    logEvents(3, "before");
    std::string out;
    // Without this the level could hide the test's records from the table, and the search for
    // "after 1" would say nothing about the resize.
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    ASSERT_EQ(set(ent + ".2.11.0 u 100", &out), 0) << out;
    EXPECT_EQ(loggerMaxRecordsGet(), 100);
    logEvents(2, "after");
    // Resizing starts the log empty, so just the two new events are certain to be there. The walk
    // confirms it: "after 1" is found and "before 0" is gone.
    EXPECT_GE(loggerGetRecordCount(), 2);
    ASSERT_EQ(tool("snmpwalk", r, ent + ".2.10.1.7", &out), 0) << out;
    EXPECT_NE(out.find("after 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("before 0"), std::string::npos) << out;
}

}  // namespace

namespace {

using namespace scriptedAccess;

TEST_F(Enterprise, HostTableReadEditAndApply) {
    scriptedAccess::reset();
    // The hosts sit at 2 and 5 with a gap between them. The row number is the host's own index, so
    // the walk goes from row 2 to row 5 and a read of row 3 finds nothing.
    add(2, "20000000:00000002", "alpha");
    add(5, "20000000:00000005", "beta");
    startWithLog();
    const std::string col = ent + ".7.2.1.";
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".7", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".7.1.0 = INTEGER: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("." + col + "3.2 = STRING: \"20000000:00000002\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + col + "4.5 = STRING: \"beta\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + col + "10.5 = IpAddress: 255.255.255.255"), std::string::npos) << out;
    EXPECT_EQ(out.find("." + col + "1.3 "), std::string::npos) << out;
    EXPECT_NE(get(col + "4.3").find("noSuchName"), std::string::npos);

    // A new host needs its name in the request; a request that fails
    // creates nothing.
    EXPECT_NE(set(col + "4.7 s gamma", &out), 0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    // The first variable alone would be enough to create host 7. The 33-byte name after it is too
    // long, and since the values are checked before anything is done, neither the record nor the
    // create count may change.
    EXPECT_NE(set(col + "3.7 s 20000000:00000007 " + col + "4.7 s " + std::string(33, 'g'), &out), 0);
    EXPECT_FALSE(used[7]);
    EXPECT_EQ(creates, 0);
    EXPECT_EQ(set(col + "3.7 s 20000000:00000007 " + col + "4.7 s gamma", &out), 0) << out;
    ASSERT_TRUE(used[7]);
    EXPECT_EQ(creates, 1);
    EXPECT_STREQ(records[7].hostName, "gamma");
    EXPECT_STREQ(records[7].hostWWName, "20000000:00000007");

    // hostIndex cannot send one host's data into another's record.
    EXPECT_NE(set(col + "1.7 i 5", &out), 0);
    // The set is addressed to row 7 but carries index 5. Accepting it would let the rest of a
    // request for host 7 land in host 5's record. Writing the row's own number, as below, is
    // harmless and accepted.
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_STREQ(records[5].hostName, "beta");
    EXPECT_EQ(set(col + "1.7 i 7", &out), 0) << out;

    // Lengths and ranges.
    EXPECT_NE(set(col + "9.5 x 0101", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    // 1024 hex digits make 512 bytes, or 256 entries of 16 bits. The first four digits give entry
    // 0 the value 0x0011, high byte first, and the rest stay ffff.
    std::string map(1024, 'f');
    map.replace(0, 4, "0011");
    EXPECT_EQ(set(col + "12.5 x " + map, &out), 0) << out;
    EXPECT_EQ(records[5].hostLunMap[0].get(), 0x11);
    EXPECT_EQ(records[5].hostLunMap[1].get(), 0xFFFF);
    EXPECT_NE(set(col + "7.5 i 1", &out), 0);
    EXPECT_EQ(set(col + "13.5 i 31", &out), 0) << out;
    // The value 31 is accepted, but the record holds 15: it is narrowed on the way in and not
    // refused.
    EXPECT_EQ(records[5].hostInbandAccess, 15u);

    // A refused store answers an error.
    refuseStores = true;
    EXPECT_NE(set(col + "4.5 s delta", &out), 0);
    // The flag is shared state; left on, it would make the later sets in this test fail too.
    refuseStores = false;

    // hostCommand 1 applies and writes the file; other values do nothing
    // and are refused.
    EXPECT_NE(set(ent + ".7.1.0 i 2", &out), 0);
    EXPECT_EQ(applies, 0);
    EXPECT_EQ(set(ent + ".7.1.0 i 1", &out), 0) << out;
    EXPECT_EQ(applies, 1);
    // One set of the value 1 must cause exactly one apply and one flush. The object reads 0 again
    // afterwards, because it triggers an action and does not keep the number written.
    EXPECT_EQ(flushes, 1);
    EXPECT_NE(get(ent + ".7.1.0").find("INTEGER: 0"), std::string::npos);

    // Row status 6 deletes the host.
    EXPECT_EQ(set(col + "2.7 i 6", &out), 0) << out;
    EXPECT_FALSE(used[7]);
}

TEST_F(Enterprise, EnvironmentTableShowsEveryChannel) {
    startWithLog();
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".11", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".11.1.1.1.1 = INTEGER: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".11.1.1.2.1 = STRING:"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".11.1.1.9."), std::string::npos) << out;
    // Channels are numbered from 1, so instance 0 names no row.
    EXPECT_NE(get(ent + ".11.1.1.1.0").find("noSuchName"), std::string::npos);
    EXPECT_NE(tool("snmpset", w, ent + ".11.1.1.1.1 i 3", &out), 0);
    // The whole enterprise MIB in one walk, group after group.
    ASSERT_EQ(tool("snmpwalk", r, "-Cc " + ent, &out, 10), 0) << out;
    // -Cc turns off the tool's own order check, so the order of the groups is tested by where one
    // name of each stands in the output: group 2, then 6, 9 and 11.
    size_t a = out.find("." + ent + ".2.43.0"), b = out.find("." + ent + ".6.19.0"),
           c = out.find("." + ent + ".9.1.0"), d = out.find("." + ent + ".11.1.1.9.");
    // Checking d alone is enough. A name that is not found gives npos, the largest size_t, so a
    // missing a, b or c breaks the chain of comparisons below, but a missing d would satisfy c <
    // d.
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c && c < d) << out;
}

}  // namespace

namespace {

TEST_F(Enterprise, ScsiMapWalksInAddressOrderAndEditsThroughTheOwner) {
    // Each entry gives channel, target, LUN, router LUN and comment, and the first three form the
    // row index. The list is out of order: the walk has to sort it into 1.4.0, 1.4.2 and 2.0.3.
    scriptedScsiMap::list = {{2, 0, 3, 9, "tape"}, {1, 4, 0, 5, "disk a"}, {3, 1, 1, 6, "hidden"}, {1, 4, 2, 7, ""}};
    startWithLog();
    // Channels 1 and 2 have controllers (the list is built at start).
    scsiChanInstalled[1] = scsiChanInstalled[2] = 1;
    const std::string col = ent + ".8.2.1.";
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".8", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    size_t a = out.find("." + col + "5.1.4.0 = INTEGER: 5"), b = out.find("." + col + "5.1.4.2 = INTEGER: 7"),
           c = out.find("." + col + "5.2.0.3 = INTEGER: 9");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c);
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;  // channel 3 has no controller
    EXPECT_NE(out.find("." + col + "7.1.4.0 = INTEGER: -1"), std::string::npos) << out;

    // Router LUN 17 earlier in the request, then create.
    EXPECT_EQ(set(col + "5.2.5.0 i 17 " + col + "6.2.5.0 s new " + col + "1.2.5.0 i 4", &out), 0) << out;
    EXPECT_EQ(saFindAssign(2, 5, 0), 17);
    EXPECT_NE(get(col + "6.2.5.0").find("\"new\""), std::string::npos);
    // Without the router LUN, or with a long comment, nothing is done.
    EXPECT_NE(set(col + "1.2.6.0 i 4", &out), 0);
    // The comment of 81 characters is too long. The create that follows it in the same request
    // must then not happen, so the lookup below still gives -1.
    EXPECT_NE(set(col + "5.2.6.0 i 3 " + col + "6.2.6.0 s " + std::string(81, 'c') + " " + col + "1.2.6.0 i 4", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_EQ(saFindAssign(2, 6, 0), -1);
    // The owner's refusal is an error.
    scriptedScsiMap::refuse = true;
    EXPECT_NE(set(col + "5.2.6.0 i 3 " + col + "1.2.6.0 i 5", &out), 0);
    EXPECT_NE(set(col + "1.1.0.0 i 1", &out), 0);
    scriptedScsiMap::refuse = false;
    // Status 6 removes the entry. The request names router LUN 17 before the status, as the create
    // did, and the lookup gives -1 afterwards.
    EXPECT_EQ(set(col + "5.2.5.0 i 17 " + col + "1.2.5.0 i 6", &out), 0) << out;
    EXPECT_EQ(saFindAssign(2, 5, 0), -1);
    EXPECT_NE(set(col + "3.1.4.0 i 2", &out), 0);
}

// The device map lives in globals while the devices belong to the fixture. Clearing the map
// pointer and both mutexes before mapInit gives each test a new map, with no entries left that
// point at devices of an earlier test.
class DeviceMap : public Enterprise {
   protected:
    TDEV dev[2]{};
    void SetUp() override {
        Enterprise::SetUp();
        mapDatabase = nullptr;
        mapDevTableMutex = mapDevMapMutex = nullptr;
        mapInit();
    }
};

TEST_F(DeviceMap, EditIsCommittedInOneStepByOneManagerAtATime) {
    // Channel 1, target 3. The device is mapped before the agent starts and takes row 0, where the
    // walk below finds target 3 in column 5.
    ASSERT_EQ(0, mapScsiDev(1, 3, 0, 0, 0, &dev[0]));
    startWithLog();
    const std::string col = ent + ".9.2.1.";
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".9", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".9.1.0 = INTEGER: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("." + col + "3.0 = INTEGER: 4"), std::string::npos) << out;
    EXPECT_NE(out.find("." + col + "5.0 = INTEGER: 3"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".9.3.0 = INTEGER: "), std::string::npos) << out;

    std::string other = setCmntyViewTbl[1].community;
    // Edits belong to the community that opened them, so the second manager has to use a different
    // one; with equal names the refusals below would prove nothing.
    ASSERT_NE(other, w);
    // Columns 3 to 7 carry the values and column 1 comes last, because its 4 adds the row from
    // what was given before it. In the map file this becomes "4 002 005 000 0000a1b2 00c3d4e5
    // 017": columns 3 to 6, the two halves of column 7, then the row number.
    const std::string row17 = col + "3.17 i 4 " + col + "4.17 i 2 " + col + "5.17 i 5 " + col + "6.17 i 0 " + col +
                              "7.17 x 0000a1b200c3d4e5 " + col + "1.17 i 4";
    // No edit open: the row cannot be added.
    EXPECT_NE(set(row17, &out), 0);
    // Writing 1 opens an edit and 2 commits it. From here until the commit, sets from the other
    // community must fail, even a second 1.
    ASSERT_EQ(set(ent + ".9.1.0 i 1", &out), 0) << out;
    // A second manager can neither join, restart nor commit the edit.
    std::string o2;
    EXPECT_NE(tool("snmpset", other, ent + ".9.1.0 i 1", &o2), 0);
    EXPECT_NE(tool("snmpset", other, row17, &o2), 0);
    EXPECT_NE(tool("snmpset", other, ent + ".9.1.0 i 2", &o2), 0);
    // A row needs all its values before its status.
    EXPECT_NE(set(col + "3.18 i 4 " + col + "1.18 i 4", &out), 0);
    EXPECT_NE(set(col + "7.18 x 00 ", &out), 0);
    EXPECT_EQ(set(col + "3.0 i 4 " + col + "4.0 i 1 " + col + "5.0 i 3 " + col + "6.0 i 0 " + col +
                      "7.0 x 0000000000000000 " + col + "1.0 i 4",
                  &out),
              0)
        << out;
    EXPECT_EQ(set(row17, &out), 0) << out;
    // While the edit is open its rows collect in device.tmp. The commit then makes them the
    // contents of device.map in one step, so a half-finished edit does not show up there.
    EXPECT_NE(nvfs::NvfsTest::get("config/device.tmp").find("4 001 003 000 00000000 00000000 000\n"), std::string::npos);
    ASSERT_EQ(set(ent + ".9.1.0 i 2", &out), 0) << out;
    // A null pointer here means that no edit is open any more, which is also why the second commit
    // below is refused.
    EXPECT_EQ(pDevMapFile, nullptr);
    std::string map = nvfs::NvfsTest::get("config/device.map");
    EXPECT_NE(map.find("4 002 005 000 0000a1b2 00c3d4e5 017\n"), std::string::npos) << map;
    // Committing again without an edit is refused; the map stays.
    EXPECT_NE(set(ent + ".9.1.0 i 2", &out), 0);
    EXPECT_EQ(nvfs::NvfsTest::get("config/device.map"), map);
    // Now the other manager may edit.
    EXPECT_EQ(tool("snmpset", other, ent + ".9.1.0 i 1", &o2), 0) << o2;

    EXPECT_NE(set(ent + ".9.3.0 i 3", &out), 0);
    EXPECT_EQ(set(ent + ".9.3.0 i 2", &out), 0) << out;
    // The mode reaches the global at once, without an edit being open for this community: it is a
    // scalar of its own and not part of the map file.
    EXPECT_EQ(mapPathMode, 2);
    // A device that is present keeps its entry.
    EXPECT_NE(set(col + "1.0 i 6", &out), 0);
    EXPECT_NE(set(ent + ".9.4.0 i 0", &out), 0);
}

TEST_F(DeviceMap, PhysicalDevicesShowTheirInquiryAndCapacity) {
    // The text follows the layout of SCSI inquiry data from byte 8: 8 characters of vendor, 16 of
    // product and 4 of revision, 28 in all. The padding blanks count, and the vendor column
    // returns them.
    static const char vendor[] = "ACME    BIGDISK         R2D2";
    memcpy(dev[0].inquiry + 8, vendor, 28);
    dev[0].inquiry[0] = 0;
    dev[0].blocks = 1999999;  // the last block address, as the disk handler keeps it
    dev[0].blockSize = 512;
    // The serial number is kept as the inquiry page delivers it: byte 3 is the length and the
    // characters start at byte 4. Just "SN01" must come back, without the header.
    dev[0].serial[3] = 4;
    memcpy(dev[0].serial + 4, "SN01", 4);
    dev[1].inquiry[0] = 1;  // a tape
    dev[1].blocks = 7;
    dev[1].blockSize = 512;
    ASSERT_EQ(0, mapAddFcalDev(1, 5, &dev[0], 0x2000000a, 0x00c3d4e5, 0, nullptr, nullptr));
    ASSERT_EQ(0, mapAddFcalDev(2, 6, &dev[1], 0x2000000b, 0x1, 0, nullptr, nullptr));
    startWithLog();
    // The table counts from 1 while device LUNs start at 0, hence the + 1. The LUNs are looked up
    // by device pointer, so the test does not depend on which numbers the map gave out.
    int d0 = mapGetDevLunByHandle(&dev[0]) + 1, d1 = mapGetDevLunByHandle(&dev[1]) + 1;
    const std::string pd = ent + ".3.1.1.";
    std::string out, i0 = "." + std::to_string(d0), i1 = "." + std::to_string(d1);
    ASSERT_EQ(tool("snmpwalk", r, ent + ".3", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "2" + i0 + " = STRING: \"2000000A:00C3D4E5\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "4" + i0 + " = STRING: \"ACME    \""), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "6" + i0 + " = INTEGER: 512"), std::string::npos) << out;
    // The device holds the last block address, 1999999, and the column shows the number of blocks,
    // one more.
    EXPECT_NE(out.find("." + pd + "7" + i0 + " = Gauge32: 2000000"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "13" + i0 + " = STRING: \"SN01\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "15" + i0 + " = INTEGER: 3"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "9" + i1 + " = INTEGER: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pd + "7" + i1 + " = Gauge32: 0"), std::string::npos) << out;
    // For the tape, column 6 gives the 7 from the blocks field and not the 512 from blockSize, and
    // column 7 above gives 0.
    EXPECT_NE(out.find("." + pd + "6" + i1 + " = INTEGER: 7"), std::string::npos) << out;
    // Without an identify operation the device cannot be asked to blink.
    EXPECT_NE(set(pd + "14" + i0 + " i 1", &out), 0);
    // Value 1 stops and restarts the blink before its own call; a device
    // whose operation refuses answers an error.
    static std::vector<int> calls;
    // The vector is static so that the lambda below can reach it without a capture. It therefore
    // outlives the test and has to be emptied before use.
    calls.clear();
    dev[0].ops.identify = [](TDEV*, int v, int, int, int, int, int, int) { return calls.push_back(v), 0; };
    dev[1].ops.identify = [](TDEV*, int, int, int, int, int, int, int) { return -1; };
    EXPECT_EQ(set(pd + "14" + i0 + " i 1", &out), 0) << out;
    // One set of 1 causes three calls: 0 stops the blink, -1 restarts it and 1 is the requested
    // value itself. A set of 0 ends with a call of 0.
    EXPECT_EQ(calls, (std::vector<int>{0, -1, 1}));
    EXPECT_EQ(set(pd + "14" + i0 + " i 0", &out), 0) << out;
    EXPECT_EQ(calls.back(), 0);
    EXPECT_NE(set(pd + "14" + i1 + " i 30", &out), 0);
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    EXPECT_NE(set(pd + "22" + i0 + " i 1", &out), 0);
    EXPECT_EQ(set(pd + "22" + i0 + " i 0", &out), 0) << out;
}

TEST_F(Enterprise, MirroredDiskTablesRefuseWhatTheyCannotDo) {
    startWithLog();
    const std::string dev = ent + ".10.1.1.", mem = ent + ".10.2.1.";
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".10", &out), 0) << out;
    // No mirrored device exists, so not one name of group 10 may appear in the output. The tool
    // still exits with 0, because an empty walk is not an error.
    EXPECT_EQ(out.find("." + ent + ".10."), std::string::npos) << out;
    EXPECT_NE(get(dev + "1.0").find("noSuchName"), std::string::npos);
    // A new device needs its flags, size, primary and command 1.
    EXPECT_NE(set(dev + "3.4 i 1", &out), 0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
    EXPECT_NE(set(dev + "3.4 i 3", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    // Its creation refused by the owner answers an error.
    EXPECT_NE(set(dev + "7.4 i 0 " + dev + "8.4 u 1000 " + dev + "10.4 i 3 " + dev + "3.4 i 1", &out), 0);
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    // Adding a member needs the LUN and both options first.
    EXPECT_NE(set(mem + "7.4.1 i 3 " + mem + "9.4.1 i 0 " + mem + "4.4.1 i 1", &out), 0);
    // The row index is device 4, member 1. Two columns are given ahead of the command, one short
    // of the three values it needs.
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(Enterprise, ControllerListTablesAndLeds) {
    scriptedFc::reset();
    // The board and its PCI functions have to be up before startWithLog, because the controller
    // list is built when the agent starts.
    ASSERT_EQ(ktest::defaultBoardUp(), OK);
    sysHwSkipPci = 0;
    sysHwInit();
    startWithLog();
    // The board's QLogic functions are ports 1 and 2, by the driver's index.
    ASSERT_EQ(snmpNCtlrs, 2);
    EXPECT_EQ(snmpCtlrList[0].channel, 1);
    EXPECT_EQ(snmpCtlrList[0].device, 7);
    EXPECT_EQ(snmpCtlrList[1].channel, 2);
    std::string out;
    const std::string pc = ent + ".4.1.1.", fc = ent + ".4.2.1.";
    ASSERT_EQ(tool("snmpwalk", r, ent + ".4", &out), 0) << out;
    EXPECT_EQ(out.find("not increasing"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pc + "2.1 = INTEGER: 3"), std::string::npos) << out;
    EXPECT_NE(out.find("." + pc + "3.2 = INTEGER: 4215"), std::string::npos) << out;  // 0x1077
    EXPECT_NE(out.find("." + pc + "19.2 = INTEGER: 6"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fc + "3.1 = STRING: \"2000000A:00000001\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + fc + "11.1 = INTEGER: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fc + "16.2 = INTEGER: 2"), std::string::npos) << out;

    // Hard ids above 124 become 255 (soft); out of range is refused.
    EXPECT_EQ(set(fc + "17.1 i 200", &out), 0) << out;
    // The set of 200 succeeds, but the port gets 255. At 100 the number is kept as it is, and
    // column 11, which read 0 in the walk, changes to 1.
    EXPECT_EQ(scriptedFc::ports[1].hardId, 255);
    EXPECT_EQ(set(fc + "17.1 i 100", &out), 0) << out;
    EXPECT_EQ(scriptedFc::ports[1].hardId, 100);
    EXPECT_NE(get(fc + "11.1").find("INTEGER: 1"), std::string::npos);
    EXPECT_NE(set(fc + "17.1 i 300", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_NE(set(fc + "7.2 i 1000", &out), 0);
    EXPECT_EQ(set(fc + "7.2 i 1024", &out), 0) << out;
    // 1000 is refused and 1024 accepted: the value has to be one of the permitted frame sizes, not
    // just a number in range.
    EXPECT_EQ(scriptedFc::ports[2].frameSize, 1024);
    EXPECT_NE(set(fc + "3.1 s x", &out), 0);
    // pcReset restarts that port's controller; the split mode and the PCI
    // registers are not changed here.
    EXPECT_EQ(set(pc + "14.2 i 1", &out), 0) << out;
    EXPECT_EQ(scriptedFc::restarts[2], 1);
    EXPECT_NE(set(pc + "22.2 i 1", &out), 0);
    // Writing 2 succeeds where 1 was refused just before, so the column is not simply read-only;
    // it turns down the value that would ask for a change.
    EXPECT_EQ(set(pc + "22.2 i 2", &out), 0) << out;
    EXPECT_NE(get(pc + "1.3").find("noSuchName"), std::string::npos);

    // LEDs: states of 0 and 1; ledAll has the ready LED in bit 0.
    led1_set = LED_READY;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".6", &out), 0) << out;
    EXPECT_NE(out.find("." + ent + ".6.1.0 = Hex-STRING: 01"), std::string::npos) << out;
    EXPECT_NE(out.find("." + ent + ".6.20.0 = Hex-STRING: 00"), std::string::npos) << out;
    PanelLEDs l;
    panelLED_lookup(&l);
    // The mask keeps the 19 low bits and leaves the bits above them out of the comparison. With
    // only the ready LED on, the result is 1.
    EXPECT_EQ(l.all & 0x7FFFF, 1u);
    EXPECT_NE(get(ent + ".6.19.1").find("noSuchName"), std::string::npos);
}

}  // namespace

namespace {

class FcMgmt : public Enterprise {
   protected:
    std::string unit;  // the unit id as 16 sub-identifiers
    void startUnit() {
        scriptedFc::reset();
        ASSERT_EQ(ktest::defaultBoardUp(), OK);
        sysHwSkipPci = 0;
        sysHwInit();
        // The other 8 bytes are zero. The id is copied in before the agent starts and becomes the
        // index text ".16.0.32.0.0.10.0.49" followed by eight times ".0".
        static const UINT8 id[16] = {0x10, 0, 0x20, 0, 0, 0x0A, 0, 0x31};
        memcpy(fcMgmtConnUnitId, id, 16);
        startWithLog();
        int rc = 0;
        run([&] { rc = varnelithFcMgmtInit(); });
        // The text is appended to unit, so startUnit may run once in a test; a second call would
        // double the index.
        for (int i = 0; i < 16; i++) unit += "." + std::to_string(id[i]);
    }
};

const std::string fa = "1.3.6.1.3.94";

TEST_F(FcMgmt, ConnectivityUnitAndItsTables) {
    startUnit();
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, "-Cc " + fa, &out), 0) << out;
    EXPECT_NE(out.find("." + fa + ".3.0 = STRING: \"0220\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.6.1.3" + unit + " = INTEGER:"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.6.1.4" + unit + " = INTEGER: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.6.1.17" + unit + " = INTEGER: 3"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.7.1.4" + unit + ".3 = STRING: \"Firmware Revision for this"), std::string::npos)
        << out;
    EXPECT_NE(out.find("." + fa + ".1.7.1.3" + unit + ".1 = STRING: \"2.01.01\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.8.1.3" + unit + ".2 = STRING: \"Temperature\""), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".1.10.1.3" + unit + ".2 = INTEGER: 8"), std::string::npos) << out;  // fabric
    EXPECT_NE(out.find("." + fa + ".1.10.1.17" + unit + ".1 = STRING: \"SAN Connection 1\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("." + fa + ".1.10.1.11" + unit + ".1 = Hex-STRING: 01 00 E1"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".2.1.0 = INTEGER: 32"), std::string::npos) << out;
    // The board has two ports, so a row 3 must not appear. The space keeps a longer number such as
    // 30 from matching.
    EXPECT_EQ(out.find("." + fa + ".1.10.1.1" + unit + ".3 "), std::string::npos) << out;
    EXPECT_EQ(out.find("." + fa + ".4."), std::string::npos) << out;
    // connUnitName is 79 bytes on the wire.
    ASSERT_EQ(tool("snmpget", r, "-Ox " + fa + ".1.6.1.20" + unit, &out), 0) << out;
    EXPECT_NE(out.find(std::string(" 00").append(" 00")), std::string::npos) << out;

    // Another unit id, or a short instance, names nothing.
    std::string other = unit;
    // The last sub-identifier changes from 0 to 2. The index keeps its length of 16 and differs in
    // the final number alone, so the agent has to compare the id to its very end.
    other[other.size() - 1] = '2';
    EXPECT_NE(get(fa + ".1.6.1.5" + other).find("noSuchName"), std::string::npos);
    EXPECT_NE(get(fa + ".1.8.1.4" + unit + ".3").find("noSuchName"), std::string::npos);
    EXPECT_NE(get(fa + ".4.1.1.1" + unit + ".1").find("noSuchName"), std::string::npos);

    // Sets of the unit's texts and control.
    EXPECT_NE(set(fa + ".1.6.1.23" + unit + " s " + std::string(80, 'c'), &out), 0);
    // An over-long text in this table is answered with tooBig, unlike the badValue that the
    // enterprise tables give.
    EXPECT_NE(out.find("tooBig"), std::string::npos) << out;
    EXPECT_EQ(set(fa + ".1.6.1.21" + unit + " s " + std::string(128, 'i'), &out), 0) << out;
    EXPECT_EQ(set(fa + ".1.6.1.22" + unit + " i 5", &out), 0) << out;
    EXPECT_NE(get(fa + ".1.6.1.22" + unit).find("INTEGER: 5"), std::string::npos);
    EXPECT_NE(set(fa + ".1.6.1.22" + unit + " i 7", &out), 0);
    // The name is the router's host name.
    EXPECT_EQ(set(fa + ".1.6.1.20" + unit + " s bridge-x", &out), 0) << out;
    char host[80] = {};
    pf_gethostname(host, sizeof host);
    // The set goes through to the host name itself, so it is read back from the network layer and
    // not over SNMP.
    EXPECT_STREQ(host, "bridge-x");
    EXPECT_NE(set(fa + ".1.6.1.20" + unit + " s " + std::string(80, 'n'), &out), 0);
    EXPECT_EQ(set(fa + ".1.10.1.16" + unit + ".2 i 3", &out), 0) << out;
    // Value 3 on port 2 restarts that port's controller once; value 4 is refused.
    EXPECT_EQ(scriptedFc::restarts[2], 1);
    EXPECT_NE(set(fa + ".1.10.1.16" + unit + ".2 i 4", &out), 0);
    EXPECT_NE(set(fa + ".1.10.1.17" + unit + ".2 s other", &out), 0);
}

TEST_F(FcMgmt, EventTableFollowsTheLog) {
    startUnit();
    std::string out;
    const std::string ev = fa + ".1.11.1.";
    logEvents(3, "fc event");
    ASSERT_EQ(tool("snmpwalk", r, ev + "9", &out), 0) << out;
    EXPECT_NE(out.find("fc event 2"), std::string::npos) << out;
    int count = loggerGetRecordCount();
    ASSERT_EQ(tool("snmpget", r, ev + "2" + unit + "." + std::to_string(count), &out), 0) << out;
    // The event id in column 2 equals the row's last sub-identifier, so a manager can use one for
    // the other.
    EXPECT_NE(out.find("INTEGER: " + std::to_string(count)), std::string::npos) << out;
    EXPECT_NE(get(ev + "2" + unit + "." + std::to_string(count + 1)).find("noSuchName"), std::string::npos);
    // Column 8 names the object an event is about. It is an OID that ends in the same 16
    // sub-identifiers, the id of the unit itself.
    EXPECT_NE(get(ev + "8" + unit + ".1").find("OID: .1.3.6.1.3.94.1.6.1.1" + unit), std::string::npos);
}

TEST_F(FcMgmt, TrapRegistrationsAreMadeBySetAndRemovedByDestroy) {
    startUnit();
    std::string out;
    const std::string reg = fa + ".2.3.1.";
    // Registrations may exist already, so the test counts from base. A new one is added at the
    // end, which makes base its position in trapRegData as long as none is removed.
    int base = (int)trapClientCount;
    // A failing request registers nothing.
    EXPECT_NE(set(reg + "4.10.0.0.9.1162 i 3 " + reg + "3.10.0.0.9.1162 i 0", &out), 0);
    EXPECT_EQ((int)trapClientCount, base);
    EXPECT_EQ(set(reg + "4.10.0.0.9.1162 i 3", &out), 0) << out;
    ASSERT_EQ((int)trapClientCount, base + 1);
    // No filter was given, so the new registration starts with 6. The sets that follow show 10
    // accepted and 11 refused.
    EXPECT_EQ(trapRegData[base].filter, 6u);
    EXPECT_EQ(set(reg + "3.10.0.0.9.1162 i 10", &out), 0) << out;
    EXPECT_NE(set(reg + "3.10.0.0.9.1162 i 11", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_NE(set(reg + "1.10.0.0.9.1162 a 10.0.0.8", &out), 0);
    // The address is part of the row's index. Changing it would leave the row under a name that no
    // longer fits, so the set fails.
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    ASSERT_EQ(tool("snmpwalk", r, "-Cc " + fa + ".2", &out), 0) << out;
    EXPECT_NE(out.find("." + reg + "1.10.0.0.9.1162 = IpAddress: 10.0.0.9"), std::string::npos) << out;
    EXPECT_NE(out.find("." + fa + ".2.2.0 = INTEGER: " + std::to_string(base + 1)), std::string::npos) << out;
    // The 4-part index finds the registration of that address.
    ASSERT_EQ(tool("snmpgetnext", r, reg + "3.10.0.0.9", &out), 0) << out;
    // Without the port the index is a prefix of the full name, and GETNEXT goes on to the first
    // name after it: the registration on port 1162.
    EXPECT_NE(out.find("." + reg + "3.10.0.0.9.1162 = INTEGER: 10"), std::string::npos) << out;
    // Inactive: kept, gets no traps; destroyed: removed.
    EXPECT_EQ(set(reg + "4.10.0.0.9.1162 i 2", &out), 0) << out;
    EXPECT_EQ(trapRegData[base].rowState, 2u);
    EXPECT_EQ(set(reg + "4.10.0.0.9.1162 i 1", &out), 0) << out;
    // The removed row brings the count back to base, unlike the inactive one above, which kept its
    // place. The loop below then fills the table to 32 entries, so that one more address is
    // answered with tooBig.
    EXPECT_EQ((int)trapClientCount, base);
    while (trapClientCount < 32) ASSERT_EQ(set(reg + "4.10.1.0." + std::to_string(trapClientCount) + ".162 i 3", &out), 0) << out;
    EXPECT_NE(set(reg + "4.10.2.0.1.162 i 3", &out), 0);
    EXPECT_NE(out.find("tooBig"), std::string::npos) << out;
}

}  // namespace

namespace {

// A port whose controller the driver has no record of leaves its PCI
// function without a channel; the other port keeps its own record.
TEST_F(Enterprise, FibreChannelRowsFollowTheControllersIndex) {
    scriptedFc::reset();
    // Set after reset() and before the agent starts, since the controller list takes the driver's
    // records over at that moment.
    scriptedFc::absent[1] = true;
    ASSERT_EQ(ktest::defaultBoardUp(), OK);
    sysHwSkipPci = 0;
    sysHwInit();
    startWithLog();
    ASSERT_EQ(snmpNCtlrs, 2);
    EXPECT_EQ(snmpCtlrList[0].device, 7);
    // The PCI function stays in the list with channel -1, so the second controller is not moved
    // up: it keeps channel 2 and its rows keep number 2.
    EXPECT_EQ(snmpCtlrList[0].channel, -1);
    EXPECT_EQ(snmpCtlrList[1].device, 8);
    EXPECT_EQ(snmpCtlrList[1].channel, 2);
    std::string out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".4", &out), 0) << out;
    // Here the prefixes carry the leading dot for searching in the output. The sets below cut it
    // off again with substr(1).
    const std::string pc = "." + ent + ".4.1.1.", fc = "." + ent + ".4.2.1.";
    EXPECT_NE(out.find(fc + "3.2 = STRING: \"2000000A:00000002\""), std::string::npos) << out;
    EXPECT_EQ(out.find(fc + "3.1 "), std::string::npos) << out;
    EXPECT_EQ(out.find(pc + "1.1 "), std::string::npos) << out;
    EXPECT_NE(out.find(pc + "20.2 = INTEGER: 2"), std::string::npos) << out;
    // The port without a record cannot be changed.
    EXPECT_NE(set(fc.substr(1) + "7.1 i 1024", &out), 0);
    EXPECT_EQ(set(fc.substr(1) + "7.2 i 1024", &out), 0) << out;
    EXPECT_EQ(scriptedFc::ports[2].frameSize, 1024);
}

// pcChannelMask answers an error when the mask read back is not the one
// stored, and the old mask stays.
TEST_F(Enterprise, ChannelMaskSetFailsWhenTheMaskDidNotTake) {
    scriptedFc::reset();
    ASSERT_EQ(ktest::defaultBoardUp(), OK);
    sysHwSkipPci = 0;
    sysHwInit();
    startWithLog();
    static FcCtrl port1, port2;
    // The driver's controller table has entries for both ports in this test. They are taken out
    // again at the end, because the table is global and later tests would find them.
    fcSupCtrls[0] = &port1;
    fcSupCtrls[1] = &port2;
    const std::string mask = ent + ".4.1.1.23.";
    std::string out;
    EXPECT_EQ(set(mask + "1 u 6", &out), 0) << out;
    // Bit 10 is added to the mask that was written: 6 + 1024 = 1030, the number that the read
    // below must show.
    EXPECT_EQ(scriptedFc::masks[1], 6u | 1u << 10);
    EXPECT_NE(get(mask + "1").find("Gauge32: 1030"), std::string::npos);
    scriptedFc::maskRefused = true;
    EXPECT_NE(set(mask + "1 u 3", &out), 0);
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    // The refused 3 must leave no trace: the read still gives 1030 from the set before it.
    EXPECT_NE(get(mask + "1").find("Gauge32: 1030"), std::string::npos);
    fcSupCtrls[0] = fcSupCtrls[1] = nullptr;
}

}  // namespace

namespace {

// Once the log has wrapped, the newest event's index is connUnitEventCurrID
// and every index a walk gave names the same row in a GET.
TEST_F(FcMgmt, EventTableAfterTheLogWraps) {
    startUnit();
    std::string out;
    // Room for 10 records lets 25 events wrap the log: the last ten, "wrapped 15" to "wrapped 24",
    // remain, and "wrapped 14" is the newest that must be gone.
    ASSERT_EQ(set(ent + ".2.11.0 u 10", &out), 0) << out;
    ASSERT_EQ(loggerMaxRecordsGet(), 10);
    logEvents(25, "wrapped");
    ASSERT_EQ(loggerGetRecordCount(), 10);
    const std::string ev = fa + ".1.11.1.";
    ASSERT_EQ(tool("snmpwalk", r, ev + "9", &out), 0) << out;
    EXPECT_NE(out.find("wrapped 24"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrapped 14\""), std::string::npos) << out;
    // The first part runs greedily over the unit id up to the last dot, so group 1 is the event
    // index alone. Group 2 is the text from its opening quote to the end of the line.
    std::regex row("\\.1\\.3\\.6\\.1\\.3\\.94\\.1\\.11\\.1\\.9\\.[0-9.]*\\.(\\d+) = STRING: (\"[^\\n]*)");
    std::vector<std::pair<std::string, std::string>> rows;
    for (std::sregex_iterator m(out.begin(), out.end(), row), e; m != e; ++m) rows.push_back({(*m)[1], (*m)[2]});
    ASSERT_EQ(rows.size(), 10u) << out;
    std::string cur;
    ASSERT_EQ(tool("snmpget", r, fa + ".1.6.1.28" + unit, &cur), 0) << cur;
    // Rows come in rising order, so the last one of the walk is the newest event, and the unit's
    // current event id must be the same number.
    EXPECT_NE(cur.find("INTEGER: " + rows.back().first), std::string::npos) << cur << out;
    for (auto& [index, text] : rows) {
        std::string one;
        ASSERT_EQ(tool("snmpget", r, ev + "9" + unit + "." + index, &one), 0) << one;
        // The walk and the single read find a row in different ways, by the next name and by the
        // exact one. After a wrap both have to arrive at the same record for each index, and
        // column 2 must repeat that index.
        EXPECT_NE(one.find(text), std::string::npos) << index << ": " << one;
        ASSERT_EQ(tool("snmpget", r, ev + "2" + unit + "." + index, &one), 0) << one;
        EXPECT_NE(one.find("INTEGER: " + index), std::string::npos) << one;
    }
    // The agent's own event table numbers the records the log holds.
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    ASSERT_EQ(tool("snmpwalk", r, ent + ".2.10.1.7", &out), 0) << out;
    // In this table the records are numbered 1 to 10 by their place in the log, even after the
    // wrap, so row 10 is the newest and there is no row 11.
    EXPECT_NE(out.find("." + ent + ".2.10.1.7.10 = STRING:"), std::string::npos) << out;
    EXPECT_EQ(out.find("." + ent + ".2.10.1.7.11 "), std::string::npos) << out;
    EXPECT_NE(out.find("wrapped 24"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrapped 14\""), std::string::npos) << out;
}

}  // namespace
