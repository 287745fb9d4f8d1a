// The enterprise MIB against net-snmp: the agent scalars with their sets,
// and the event log table, live and from a snapshot.
#include <gtest/gtest.h>

#include <string>

#include "core/loggerSrvc.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "snmp/agentMib.h"
#include "snmp/snmpparts.h"
#include "snmp/snmptest.h"

namespace {

using snmptest::tool;

const std::string ent = "1.3.6.1.4.1.64255";

class Enterprise : public SnmpParts {
   protected:
    std::string r, w;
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
        int before = loggerGetRecordCount();
        for (int i = 0; i < n; i++) csLogMsg(CNF_PRODUCER(3, 1), "%s %d", tag, i);
        run([&] {
            for (int k = 0; k < 600 && loggerGetRecordCount() < before + n; k++) taskDelay(1);
        });
    }
    std::string get(const std::string& oids) {
        std::string out;
        tool("snmpget", r, oids, &out);
        return out;
    }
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
    EXPECT_EQ(out.find("." + ent + ".2.28.0"), std::string::npos) << out;

    // Only instance 0 exists.
    EXPECT_NE(get(ent + ".2.1.1").find("noSuchName"), std::string::npos);
    EXPECT_EQ(set(ent + ".2.1.0 i 5", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.1.0").find("INTEGER: 5"), std::string::npos);
    // Out of range: badValue, nothing done.
    EXPECT_NE(set(ent + ".2.2.0 i 3", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    // The scroll passes its test but cannot be done.
    EXPECT_NE(set(ent + ".2.17.0 i 1", &out), 0);
    EXPECT_NE(out.find("genErr"), std::string::npos) << out;
    // A wrong type is refused; so is a read-only scalar.
    EXPECT_NE(set(ent + ".2.6.0 s x", &out), 0);
    EXPECT_NE(out.find("badValue"), std::string::npos) << out;
    EXPECT_NE(set(ent + ".2.22.0 s 9.9", &out), 0);
    EXPECT_NE(get(ent + ".2.22.0").find("2.02.03"), std::string::npos);

    // Thresholds: byte i is event code i; a 3-byte value sets codes 1 and 2.
    int t3 = snmpTrapThresholdGet(3);
    EXPECT_EQ(set(ent + ".2.8.0 x 000709", &out), 0) << out;
    EXPECT_EQ(snmpTrapThresholdGet(1), 7);
    EXPECT_EQ(snmpTrapThresholdGet(2), 9);
    EXPECT_EQ(snmpTrapThresholdGet(3), t3);
    EXPECT_NE(set(ent + ".2.8.0 x " + std::string(257 * 2, '0'), &out), 0);

    // A failing variable leaves the whole request undone.
    EXPECT_NE(set(ent + ".2.1.0 i 9 " + ent + ".2.2.0 i 7", &out), 0);
    EXPECT_NE(get(ent + ".2.1.0").find("INTEGER: 5"), std::string::npos);
    // The file name is kept as written, at most 127 bytes.
    EXPECT_EQ(set(ent + ".2.18.0 s /nvfs/log2", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.18.0").find("\"/nvfs/log2\""), std::string::npos);
    EXPECT_NE(set(ent + ".2.18.0 s " + std::string(128, 'a'), &out), 0);
}

TEST_F(Enterprise, EventLogTableLiveFilteredAndFromASnapshot) {
    startWithLog();
    std::string out;
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    logEvents(25, "probe");
    int count = loggerGetRecordCount();
    ASSERT_GE(count, 25);
    const std::string table = ent + ".2.10";
    ASSERT_EQ(tool("snmpwalk", r, table + ".1.7", &out), 0) << out;
    EXPECT_NE(out.find("probe 24"), std::string::npos) << out;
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
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    EXPECT_NE(get(ent + ".2.14.0").find("Gauge32: 10"), std::string::npos);
    ASSERT_EQ(tool("snmpwalk", r, table + ".1.1", &out), 0) << out;
    EXPECT_NE(out.find("." + table + ".1.1.10 = INTEGER: 10"), std::string::npos) << out;
    EXPECT_EQ(out.find("." + table + ".1.1.11 "), std::string::npos) << out;
    EXPECT_NE(get(table + ".1.1.1").find("noSuchName"), std::string::npos);

    // paCommand 7 goes back to live reading.
    ASSERT_EQ(set(ent + ".2.12.0 i 7", &out), 0) << out;
    EXPECT_NE(get(table + ".1.1.1").find("INTEGER: 1"), std::string::npos);
}

TEST_F(Enterprise, LogResizeKeepsTheLogRunning) {
    startWithLog();
    logEvents(3, "before");
    std::string out;
    ASSERT_EQ(set(ent + ".2.6.0 i -1", &out), 0) << out;
    ASSERT_EQ(set(ent + ".2.11.0 u 100", &out), 0) << out;
    EXPECT_EQ(loggerMaxRecordsGet(), 100);
    logEvents(2, "after");
    EXPECT_GE(loggerGetRecordCount(), 2);
    ASSERT_EQ(tool("snmpwalk", r, ent + ".2.10.1.7", &out), 0) << out;
    EXPECT_NE(out.find("after 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("before 0"), std::string::npos) << out;
}

}  // namespace
