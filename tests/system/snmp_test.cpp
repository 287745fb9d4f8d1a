// The SNMP agent of the running router against net-snmp: every MIB walked
// on the default board (its SCSI channels and devices, its Fibre Channel
// ports with a host logged in), options, trap destinations and the host
// table set, and snmptrapd receiving the restart trap and throttled traps of
// both styles for events posted on the router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

const std::string ent = "1.3.6.1.4.1.64255", fa = "1.3.6.1.3.94";
const char kRead[] = "bnx", kWrite[] = "mend";

int snmp(const std::string& tool, const std::string& community, const std::string& args, std::string* out,
         int timeout = 5) {
    std::string addr = "127.0.0.1:" + std::to_string(161 + bootunit::portOffset());
    return ktest::runHost(tool + " -v1 -On -r1 -t" + std::to_string(timeout) + " -c '" + community + "' " + addr +
                              " " + args + " 2>&1",
                          out);
}
std::string get(const std::string& oids) {
    std::string out;
    snmp("snmpget", kRead, oids, &out);
    return out;
}
int set(const std::string& args, std::string* out) { return snmp("snmpset", kWrite, args, out); }
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The router up on the default board, logged in, its SCSI devices mapped
// and the agent answering.
struct Router {
    bootunit::TempDir tmp;
    Unit u;
    std::map<Address, int> devs;
    explicit Router(const std::string& more = "") : u(board(more), tmp.path + "/state") {}
    // The default board with more description lines.
    std::string board(const std::string& more) {
        std::string path = defaultBoard(tmp.path);
        std::ofstream(path, std::ios::app) << more;
        return path;
    }
    void up() {
        logIn(u);
        devs = mapped(u);
        ASSERT_EQ(devs.size(), 4u) << u.command("mapShowDevs", kPrompt);
        std::string out;
        for (int k = 0; k < 30 && snmp("snmpget", kRead, "1.3.6.1.2.1.1.5.0", &out, 1) != 0; k++) sleep(1);
        ASSERT_TRUE(has(out, "STRING:")) << out;
    }
};

TEST(Snmp, EveryMibWalksOnTheRunningRouter) {
    Router r;
    r.up();
    std::string out;
    // MIB-II with Host Resources, in OID order.
    ASSERT_EQ(snmp("snmpwalk", kRead, "1.3.6.1.2.1", &out, 10), 0) << out;
    EXPECT_FALSE(has(out, "not increasing")) << out;
    for (const char* oid : {".1.3.6.1.2.1.1.1.0 = STRING:", ".1.3.6.1.2.1.2.2.1.2.", ".1.3.6.1.2.1.4.20.1.1.",
                            ".1.3.6.1.2.1.11.1.0 = Counter32:", ".1.3.6.1.2.1.25.1.1.0 = Timeticks:",
                            ".1.3.6.1.2.1.25.3.2.1.3."})
        EXPECT_TRUE(has(out, oid)) << oid << "\n" << out;
    EXPECT_FALSE(has(out, "pw=")) << out;
    // The system's object identifier lies under the enterprise subtree.
    EXPECT_TRUE(has(out, ".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.")) << out;

    // The enterprise MIB, in OID order.
    ASSERT_EQ(snmp("snmpwalk", kRead, ent, &out, 20), 0) << out;
    EXPECT_FALSE(has(out, "not increasing")) << out;
    EXPECT_FALSE(has(out, "Timeout")) << out;
    // The controller list: two Fibre Channel ports (kind 3) and the four
    // SCSI channels (kind 4), each SCSI channel in the SCSI controller table.
    const std::string pc = "." + ent + ".4.1.1.", sc = "." + ent + ".4.4.1.";
    std::regex kind(R"(\.4\.1\.1\.2\.(\d+) = INTEGER: (\d+))");
    std::map<int, int> kinds;
    for (std::sregex_iterator m(out.begin(), out.end(), kind), e; m != e; ++m)
        kinds[std::stoi((*m)[1])] = std::stoi((*m)[2]);
    int scsiRows = 0, fcRows = 0;
    for (auto& [pos, k] : kinds) {
        if (k == 3) fcRows++;
        if (k != 4) continue;
        scsiRows++;
        EXPECT_TRUE(has(out, pc + "3." + std::to_string(pos) + " = INTEGER: 4096")) << pos << "\n" << out;  // 0x1000
        EXPECT_TRUE(has(out, sc + "1." + std::to_string(pos) + " = INTEGER: ")) << pos << "\n" << out;
    }
    EXPECT_EQ(fcRows, 2) << out;
    EXPECT_EQ(scsiRows, 4) << out;
    // The physical devices: the SCSI disk with its inquiry, capacity and
    // serial number, the tapes and the changer.
    const std::string pd = "." + ent + ".3.1.1.";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\.3\.1\.1\.5\.(\d+) = STRING: "ST39102LW)"))) << out;
    std::string di = "." + m[1].str();
    EXPECT_TRUE(has(out, pd + "4" + di + " = STRING: \"SEAGATE \"")) << out;
    EXPECT_TRUE(has(out, pd + "6" + di + " = INTEGER: 512")) << out;
    // The TDEV's block count: the disk handler keeps the last block address
    // the disk's READ CAPACITY gave, as it is.
    EXPECT_TRUE(has(out, pd + "7" + di + " = Gauge32: 2097152")) << out;
    EXPECT_TRUE(has(out, pd + "13" + di + " = STRING: \"LS0A1234\"")) << out;
    EXPECT_TRUE(has(out, pd + "15" + di + " = INTEGER: 4")) << out;  // parallel SCSI
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\.3\.1\.1\.5\.(\d+) = STRING: "EXB-210)"))) << out;
    EXPECT_TRUE(has(out, pd + "3." + m[1].str() + " = INTEGER: 8")) << out;  // the changer's type
    // The agent scalars, SCSI map, device map and host table groups.
    for (const std::string g : {".2.1.0 = ", ".7.1.0 = INTEGER: 0", ".9.1.0 = INTEGER: ", ".11.1.1.1.1 = INTEGER: 1"})
        EXPECT_TRUE(has(out, "." + ent + g)) << g << "\n" << out;

    const std::string entWalk = out;

    // The Fibre Channel management MIB: the unit, its ports, and the link
    // of the first port to the disk on its loop.
    ASSERT_EQ(snmp("snmpwalk", kRead, fa, &out, 20), 0) << out;
    EXPECT_FALSE(has(out, "not increasing")) << out;
    EXPECT_TRUE(has(out, "." + fa + ".1.1.0 = ")) << out;
    EXPECT_TRUE(has(out, "." + fa + ".1.10.1.3.")) << out;
    for (const char* name : {"21 00 00 04 CF 00 00 01"}) {
        std::regex link(std::string(R"(\.1\.3\.6\.1\.3\.94\.1\.12\.1\.8\.([0-9.]+) = Hex-STRING: )") + name);
        ASSERT_TRUE(std::regex_search(out, m, link)) << name << "\n" << out;
        EXPECT_TRUE(has(out, "." + fa + ".1.12.1.4." + m[1].str() + " = INTEGER: 1")) << out;
    }
    EXPECT_TRUE(has(out, "Hex-STRING: 00 00 E1")) << out;  // the disk's port id

    // Identify: the router's own LUN blinks its display; a tape drive
    // cannot identify itself.
    EXPECT_EQ(set(pd.substr(1) + "14.1 i 1", &out), 0) << out;
    EXPECT_EQ(set(pd.substr(1) + "14.1 i 0", &out), 0) << out;
    ASSERT_TRUE(std::regex_search(entWalk, m, std::regex(R"(\.3\.1\.1\.5\.(\d+) = STRING: "Ultrium)")));
    EXPECT_NE(set(pd.substr(1) + "14." + m[1].str() + " i 5", &out), 0) << out;
}

// A datagram to the agent and its answer, "" when none came within 300 ms.
std::string exchange(const std::string& msg) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(161 + bootunit::portOffset()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, msg.data(), msg.size(), 0, (sockaddr*)&a, sizeof a);
    pollfd p{s, POLLIN, 0};
    std::string r;
    if (poll(&p, 1, 300) == 1) {
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) r.assign(buf, (size_t)n);
    }
    close(s);
    return r;
}

// The snmp group's counter sub.0 as a number.
long counter(int sub) {
    std::string out = get("1.3.6.1.2.1.11." + std::to_string(sub) + ".0");
    size_t at = out.find("Counter32: ");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 11);
}

// Malformed requests (the request harness's seeds: truncated, wrong
// lengths, huge integers, unknown versions, a community the router does not
// have) get no answer, are counted, and leave the agent answering.
TEST(Snmp, MalformedRequestsLeaveTheRunningAgentAnswering) {
    Router r;
    r.up();
    long versions = counter(3), communities = counter(4), parse = counter(6);
    std::string dir = std::string(BF_TOOLS_DIR) + "/../fuzz/corpus/snmp/";
    for (const char* name : {"bad_truncated", "bad_outer_length", "bad_inner_length", "bad_huge_request_id",
                             "bad_huge_subid", "bad_indefinite_length", "bad_trailing_octets", "bad_version_2c",
                             "bad_version_9", "bad_community", "get_sysdescr"}) {
        std::string msg = ktest::slurp(dir + name);
        ASSERT_FALSE(msg.empty()) << name;
        EXPECT_EQ(exchange(msg), "") << name;
    }
    EXPECT_EQ(counter(3), versions + 2);
    EXPECT_EQ(counter(4), communities + 2);
    EXPECT_EQ(counter(6), parse + 7);
    EXPECT_TRUE(has(get("1.3.6.1.2.1.1.1.0"), "STRING:"));
}

TEST(Snmp, OptionsAndTheHostTableAreSetAndKept) {
    Router r;
    r.up();
    std::string out;
    // Router options: the command time to live and the event report level.
    ASSERT_EQ(set(ent + ".2.40.0 u 20 " + ent + ".2.6.0 i 3", &out), 0) << out;
    EXPECT_TRUE(has(get(ent + ".2.40.0"), "INTEGER: 20"));
    EXPECT_TRUE(has(r.u.command("vcmCmdTimeToLive", kPrompt), "= 20")) << r.u.since();
    EXPECT_NE(set(ent + ".2.40.0 u 21 " + ent + ".2.2.0 i 3", &out), 0) << out;
    EXPECT_TRUE(has(get(ent + ".2.40.0"), "INTEGER: 20"));
    // sysName is the router's host name.
    ASSERT_EQ(set("1.3.6.1.2.1.1.5.0 s bridge-7", &out), 0) << out;
    EXPECT_TRUE(has(get("1.3.6.1.2.1.1.5.0"), "\"bridge-7\""));

    // Trap destinations added over SNMP.
    const std::string td = ent + ".5.1.1.";
    ASSERT_EQ(set(td + "3.10.0.0.9.162 i 1162 " + td + "4.10.0.0.9.162 i 2 " + td + "2.10.0.0.9.162 a 10.0.0.9", &out),
              0)
        << out;
    ASSERT_EQ(snmp("snmpwalk", kRead, "-Cc " + td.substr(0, td.size() - 1), &out), 0) << out;
    EXPECT_TRUE(has(out, "." + td + "2.10.0.0.9.1162 = IpAddress: 10.0.0.9")) << out;

    // The host table is refused while access control has no file; once the
    // file is made it starts with the next restart.
    const std::string col = ent + ".7.2.1.";
    EXPECT_NE(set(col + "3.9 s 21000000:C9000009 " + col + "4.9 s erie", &out), 0) << out;
    EXPECT_TRUE(has(r.u.command("pvlFileCreate", kPrompt), "value = 0")) << r.u.since();
    r.u.since();
    r.u.type("reboot");
    ASSERT_TRUE(r.u.waitFor("warm start", 60)) << r.u.since();
    r.up();
    // The options and the destination were kept.
    EXPECT_TRUE(has(get(ent + ".2.40.0"), "INTEGER: 20"));
    EXPECT_TRUE(has(get(td + "4.10.0.0.9.1162"), "INTEGER: 2"));
    ASSERT_EQ(set(td + "1.10.0.0.9.1162 i -2", &out), 0) << out;
    EXPECT_TRUE(has(get(td + "4.10.0.0.9.1162"), "noSuchName"));

    // A host added, applied and stored in the host file.
    ASSERT_EQ(set(col + "3.9 s 21000000:C9000009 " + col + "4.9 s erie", &out), 0) << out;
    EXPECT_TRUE(has(get(col + "4.9"), "\"erie\""));
    ASSERT_EQ(set(ent + ".7.1.0 i 1", &out), 0) << out;
    EXPECT_TRUE(has(r.u.command("pvlShow 9", kPrompt), "erie")) << r.u.since();
    r.u.since();
    r.u.type("reboot");
    ASSERT_TRUE(r.u.waitFor("warm start", 60)) << r.u.since();
    r.up();
    EXPECT_TRUE(has(get(col + "3.9"), "\"21000000:c9000009\""));
    EXPECT_TRUE(has(get(col + "4.9"), "\"erie\""));
}

// An SSA adapter in the first PMC slot, in place of the first Fibre
// Channel controller: once the shell has brought it up, the controller
// list's row and the SSA controller table show it.
TEST(Snmp, SsaAdapterRowsOnTheRunningRouter) {
    bootunit::TempDir tmp;
    std::string board = defaultBoard(tmp.path);
    std::string text = ktest::slurp(board);
    size_t at = text.find("kind = \"isp2200\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 17, "kind = \"ssa\"");
    text += "\n[[unit]]\nbus = \"ssa.0\"\nid = 3\nkind = \"disk\"\nfile = \"disk-ssa-3.img\"\nblocks = 65536\n"
            "vendor = \"BFTEST\"\nproduct = \"SSA DISK\"\nrevision = \"0001\"\nserial = \"SSA00003\"\nansi = 3\n";
    std::ofstream(board) << text;
    Unit u(board, tmp.path + "/state");
    logIn(u);
    std::string out = u.command("ssaInit", kPrompt, 60);
    for (int k = 0; k < 30 && snmp("snmpget", kRead, "1.3.6.1.2.1.1.5.0", &out, 1) != 0; k++) sleep(1);
    ASSERT_EQ(snmp("snmpwalk", kRead, ent + ".4", &out, 10), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\.4\.1\.1\.2\.(\d+) = INTEGER: 2\n)"))) << out;
    std::string pos = "." + m[1].str();
    const std::string pc = "." + ent + ".4.1.1.", ssa = "." + ent + ".4.3.1.";
    EXPECT_TRUE(has(out, pc + "3" + pos + " = INTEGER: 32317")) << out;  // 0x7E3D
    EXPECT_TRUE(has(out, pc + "12" + pos + " = INTEGER: 7")) << out;
    EXPECT_TRUE(has(out, pc + "19" + pos + " = INTEGER: 6")) << out;
    EXPECT_TRUE(has(out, pc + "20" + pos + " = INTEGER: 2")) << out;
    EXPECT_TRUE(has(out, ssa + "3" + pos + " = INTEGER: 1")) << out;
    EXPECT_TRUE(has(out, ssa + "6" + pos + " = Gauge32: 48")) << out;
    EXPECT_TRUE(has(out, ssa + "4" + pos + " = STRING: \"")) << out;  // the adapter's UID
    EXPECT_TRUE(has(out, ssa + "13" + pos + " = INTEGER: -1")) << out;
    // Its settings are fixed; the PCI row cannot reset an SSA adapter.
    EXPECT_EQ(set(ssa.substr(1) + "6" + pos + " u 48", &out), 0) << out;
    EXPECT_NE(set(ssa.substr(1) + "6" + pos + " u 40", &out), 0) << out;
    EXPECT_NE(set(pc.substr(1) + "14" + pos + " i 1", &out), 0) << out;

    // Its disk as a router LUN: an SSA row of the device table, whose
    // controller index is the adapter's list position.
    u.command("ssatarg_init", kPrompt, 60);
    const std::string pd = "." + ent + ".3.1.1.";
    for (int k = 0; k < 30 && !has(out, "\"SSA DISK"); k++) {
        snmp("snmpwalk", kRead, ent + ".3.1.1.5", &out);
        if (!has(out, "\"SSA DISK")) sleep(1);
    }
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\.3\.1\.1\.5\.(\d+) = STRING: "SSA DISK)"))) << out;
    std::string di = "." + m[1].str();
    ASSERT_EQ(snmp("snmpwalk", kRead, ent + ".3", &out, 10), 0) << out;
    EXPECT_TRUE(has(out, pd + "4" + di + " = STRING: \"BFTEST  \"")) << out;
    EXPECT_TRUE(has(out, pd + "15" + di + " = INTEGER: 2")) << out;
    EXPECT_TRUE(has(out, pd + "19" + di + " = INTEGER: " + pos.substr(1))) << out;
    EXPECT_TRUE(has(out, pd + "7" + di + " = Gauge32: 65536")) << out;
}

// A port of the slot's own for trap destinations: ports above the
// well-known ones are not moved by the port offset.
int trapPort() { return 30000 + bootunit::portOffset(); }

// snmptrapd on that port, stopping by itself: the destinations the test
// adds send there, apart from the router's own broadcast destination on
// port 162.
struct TrapReceiver {
    bootunit::TempDir dir;
    std::string log = dir.path + "/traps.log", pid = dir.path + "/snmptrapd.pid";
    TrapReceiver() {
        std::string conf = dir.path + "/snmptrapd.conf";
        std::ofstream(conf) << "authCommunity log beacon\ndoNotRetainNotificationLogs yes\n";
        ktest::runHost("SNMP_PERSISTENT_DIR=" + dir.path + " timeout 120 snmptrapd -f -C -c " + conf +
                       " -M /dev/null -m \"\" -n -On -Lf " + log + " -p " + pid + " 127.0.0.1:" +
                       std::to_string(trapPort()) + " >/dev/null 2>&1 &");
        usleep(700000);
    }
    ~TrapReceiver() {
        int id = atoi(ktest::slurp(pid).c_str());
        if (id > 0 && kill(id, SIGTERM) == 0)
            for (int i = 0; i < 100 && kill(id, 0) == 0; i++) usleep(20000);
    }
    // The traps received: one text each, the header and its bindings.
    std::vector<std::string> all() const {
        std::vector<std::string> traps;
        std::string s = ktest::slurp(log);
        const std::string mark = "TRAP, SNMP v1";
        for (size_t at = s.find(mark); at != std::string::npos;) {
            size_t next = s.find(mark, at + 1);
            traps.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next;
        }
        return traps;
    }
    // How many traps of that specific number carry text.
    int count(int specific, const std::string& text) const {
        int n = 0;
        for (const std::string& t : all())
            if (has(t, "Enterprise Specific Trap (" + std::to_string(specific) + ")") && has(t, text)) n++;
        return n;
    }
    // Waits until count(specific, text) reaches n (at most 20 s).
    int await(int specific, const std::string& text, int n) const {
        for (int i = 0; i < 200 && count(specific, text) < n; i++) usleep(100000);
        return count(specific, text);
    }
};

// The restart trap's text; code 70 goes as specific trap 70 in the RFC 1215
// style and as specific trap 1 in the enterprise style.
const char kRestart[] = "NOTICE: Reboot Complete";

TEST(Snmp, SnmptrapdReceivesTheRestartTrapAndThrottledTraps) {
    TrapReceiver traps;
    Router r;
    r.up();
    // The first start's restart trap goes before any destination is set.
    std::string out;
    for (int k = 0; k < 60 && !has(out, "value = 1 "); k++) {
        out = r.u.command("snmpTrapIssuedGet 70", kPrompt);
        if (!has(out, "value = 1 ")) sleep(1);
    }
    ASSERT_TRUE(has(out, "value = 1 ")) << out;
    // One destination of each style.
    const std::string td = ent + ".5.1.1.";
    for (int style : {1, 2}) {
        std::string ip = "10.0.0." + std::to_string(6 + style), at = td + "%." + ip + ".162 ";
        std::string req = std::regex_replace(at, std::regex("%"), "3") + "i " + std::to_string(trapPort()) + " " +
                          std::regex_replace(at, std::regex("%"), "4") + "i " + std::to_string(style) + " " +
                          std::regex_replace(at, std::regex("%"), "2") + "a " + ip;
        ASSERT_EQ(set(req, &out), 0) << out;
    }

    // The restart trap once the restarted router has scanned its devices,
    // once to each destination.
    r.u.since();
    r.u.type("reboot");
    ASSERT_TRUE(r.u.waitFor("warm start", 60)) << r.u.since();
    r.up();
    EXPECT_EQ(traps.await(70, kRestart, 1), 1) << ktest::slurp(traps.log);
    EXPECT_EQ(traps.await(1, kRestart, 1), 1) << ktest::slurp(traps.log);
    EXPECT_TRUE(has(ktest::slurp(traps.log), "community beacon"));
    EXPECT_TRUE(has(ktest::slurp(traps.log), ".1.3.6.1.4.1.64255.1.1.2.1 = INTEGER: 70"));

    // Code 70 throttled to one report in three: six events posted on the
    // router send two traps to each destination.
    ASSERT_EQ(snmp("snmpget", kRead, "-Ox " + ent + ".2.8.0", &out), 0) << out;
    std::string hex;
    for (size_t at = out.find("Hex-STRING: ") + 12; at + 1 < out.size(); at++)
        if (isxdigit((unsigned char)out[at]) && isxdigit((unsigned char)out[at + 1])) hex += out.substr(at++, 2);
    ASSERT_GE(hex.size(), 142u) << out;
    hex.replace(140, 2, "03");
    ASSERT_EQ(set(ent + ".2.8.0 x " + hex, &out), 0) << out;
    for (int k = 0; k < 6; k++) r.u.command("sendRestartTrap", kPrompt);
    EXPECT_EQ(traps.await(70, kRestart, 3), 3) << ktest::slurp(traps.log);
    EXPECT_EQ(traps.await(1, kRestart, 3), 3) << ktest::slurp(traps.log);
    sleep(1);
    EXPECT_EQ(traps.count(70, kRestart), 3);
    EXPECT_EQ(traps.count(1, kRestart), 3);
    // Every trap names the board's interface (e= of the boot line) as its
    // agent, in both styles.
    std::string log = ktest::slurp(traps.log);
    std::regex agent(R"((\S+) \[\S+\] \(via UDP)");
    int named = 0;
    for (std::sregex_iterator m(log.begin(), log.end(), agent), e; m != e; ++m, named++)
        EXPECT_EQ((*m)[1].str(), "192.168.1.200") << log;
    EXPECT_GE(named, 6) << log;

    // A walk through the trap destinations, added out of address order.
    std::string walk;
    ASSERT_EQ(set(td + "2.10.0.0.9.162 a 10.0.0.9", &out), 0) << out;
    ASSERT_EQ(set(td + "2.10.0.0.5.162 a 10.0.0.5", &out), 0) << out;
    ASSERT_EQ(snmp("snmpwalk", kRead, ent + ".5", &walk, 10), 0) << walk;
    EXPECT_FALSE(has(walk, "not increasing")) << walk;
    size_t a5 = walk.find("." + td + "2.10.0.0.5.162 ="), a7 = walk.find("." + td + "2.10.0.0.7."),
           a255 = walk.find("." + td + "2.192.168.1.255.162 ="),
           a9 = walk.find("." + td + "2.10.0.0.9.162 =");
    EXPECT_TRUE(a5 != std::string::npos && a7 != std::string::npos && a9 != std::string::npos) << walk;
    EXPECT_TRUE(a5 < a7 && a7 < a9 && a9 < a255 && a255 != std::string::npos) << walk;
}

// The link table lists the hosts logged in on the router's ports, read
// afresh by every walk: two hosts of the gate on the fabric port, then one
// of them logged out.
TEST(Snmp, LinkTableListsTheHostsLoggedInOnTheRoutersPorts) {
    Router r("\n[gate]\nport = " + std::to_string(gatePort()) + "\n");
    r.up();
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int a = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    int b = g.open("fc 1 0x200000E08B0000B2 0x210000E08B0000B2 0x010500");
    ASSERT_GT(a, 0) << g.error();
    ASSERT_GT(b, 0) << g.error();
    ASSERT_EQ(g.request("login " + std::to_string(a)).rfind("OK", 0), 0u) << g.error();
    ASSERT_EQ(g.request("login " + std::to_string(b)).rfind("OK", 0), 0u) << g.error();
    const std::string link = "." + fa + ".1.12.1.";
    // The row of a host: its port name (column 8) and the router's port
    // that it logged in on (column 4) and its port id (column 13).
    auto row = [&](const std::string& walk, const std::string& portName) {
        std::smatch m;
        std::regex re(R"(\.1\.3\.6\.1\.3\.94\.1\.12\.1\.8\.([0-9.]+) = Hex-STRING: )" + portName);
        return std::regex_search(walk, m, re) ? m[1].str() : std::string();
    };
    // A login reaches the table once the port's own scan has read it (the
    // scan runs after the "port database changed" event): walks until the
    // table shows what is wanted, up to 20 s; the last walk's exit status.
    auto walkUntil = [&](std::string* out, auto want) {
        int rc = 0;
        for (int k = 0; k < 40; k++) {
            out->clear();
            if ((rc = snmp("snmpwalk", kRead, fa + ".1.12", out, 10)) != 0 || want(*out)) break;
            usleep(500 * 1000);
        }
        return rc;
    };
    std::string out;
    ASSERT_EQ(walkUntil(&out, [&](const std::string& w) {
                  return !row(w, "21 00 00 E0 8B 00 00 01").empty() && !row(w, "21 00 00 E0 8B 00 00 B2").empty();
              }),
              0)
        << out;
    std::string ra = row(out, "21 00 00 E0 8B 00 00 01"), rb = row(out, "21 00 00 E0 8B 00 00 B2");
    ASSERT_FALSE(ra.empty()) << out;
    ASSERT_FALSE(rb.empty()) << out;
    EXPECT_TRUE(has(out, link + "4." + ra + " = INTEGER: 2")) << out;
    EXPECT_TRUE(has(out, link + "6." + ra + " = Hex-STRING: 20 00 00 E0 8B 00 00 01")) << out;
    EXPECT_TRUE(has(out, link + "13." + ra + " = Hex-STRING: 01 04 00")) << out;
    EXPECT_TRUE(has(out, link + "13." + rb + " = Hex-STRING: 01 05 00")) << out;
    // The loop's disk is still there beside them.
    EXPECT_FALSE(row(out, "21 00 00 04 CF 00 00 01").empty()) << out;

    ASSERT_EQ(g.request("logout " + std::to_string(b)).rfind("OK", 0), 0u) << g.error();
    ASSERT_EQ(walkUntil(&out, [&](const std::string& w) { return row(w, "21 00 00 E0 8B 00 00 B2").empty(); }), 0)
        << out;
    EXPECT_FALSE(row(out, "21 00 00 E0 8B 00 00 01").empty()) << out;
    EXPECT_TRUE(row(out, "21 00 00 E0 8B 00 00 B2").empty()) << out;
}

// The health check through the agent scalars. No periodic check runs
// during the start's hold-off; the first time-out after it runs one at the
// stored level. A new interval set by a manager runs a level-4 check at
// once: the tape drives and the changer pass step 4 unasked, a disk that
// is becoming ready (NOT READY 04h/01h) passes, one that needs an
// initializing command fails and is logged.
TEST(Snmp, HealthChecksThroughTheAgentScalars) {
    Router r("\n[gate]\nport = " + std::to_string(gatePort()) + "\n");
    r.up();
    const std::string value = ent + ".2.3.0", level = ent + ".2.4.0", interval = ent + ".2.5.0";
    auto upTime = [] {
        std::smatch m;
        std::string out = get("1.3.6.1.2.1.1.3.0");
        return std::regex_search(out, m, std::regex("Timeticks: \\((\\d+)\\)")) ? std::stol(m[1]) / 100 : -1L;
    };
    // Waits (up to limit seconds) for the confidence to read want.
    auto reads = [&](const std::string& want, int limit) {
        std::string out;
        for (int k = 0; k < limit && !has(out = get(value), want); k++) sleep(1);
        return out;
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    int resets = count(r.u.command("loggerDumpCurrent", kPrompt), "Bus RESET");
    EXPECT_TRUE(has(get(level), "Gauge32: 2"));
    EXPECT_TRUE(has(get(interval), "Gauge32: 60"));
    long t = upTime();
    ASSERT_GE(t, 0);
    if (t < 50) {
        EXPECT_TRUE(has(get(value), "Gauge32: 0")) << "a check within the hold-off, at " << t << " s";
    }
    // Within ten seconds of the hold-off's end the first check has run.
    std::string out = reads("Gauge32: 100", 75 - (int)(t < 0 ? 0 : t));
    EXPECT_TRUE(has(out, "Gauge32: 100")) << out;
    EXPECT_GE(upTime(), 60);

    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    ASSERT_EQ(set(level + " i 4", &out), 0) << out;
    EXPECT_TRUE(has(get(level), "Gauge32: 4"));
    struct {
        const char* fault;
        const char* confidence;
    } cases[] = {
        {"fault scsi.0 0 0 check 2 4 2 0 1000", "Gauge32: 75"},   // the disk fails TEST UNIT READY
        {"fault scsi.0 0 0 check 2 4 1 0 1000", "Gauge32: 100"},  // becoming ready passes
    };
    for (auto& c : cases) {
        ASSERT_EQ(g.request("fault scsi.0 0 0 clear"), "OK");
        ASSERT_EQ(g.request(c.fault), "OK") << c.fault;
        ASSERT_EQ(set(interval + " u 5", &out), 0) << out;
        out = reads(c.confidence, 60);
        EXPECT_TRUE(has(out, c.confidence)) << c.fault << ": " << out;
    }
    EXPECT_TRUE(has(get(interval), "Gauge32: 5"));
    ASSERT_EQ(g.request("fault scsi.0 0 0 clear"), "OK");
    // A check asked through the command scalar answers once it has run.
    ASSERT_EQ(set(ent + ".2.12.0 i 8", &out), 0) << out;
    // The failed disk was logged, once, and no bus was reset for it.
    std::string log = r.u.command("loggerDumpCurrent", kPrompt);
    EXPECT_EQ(count(log, "Level 4 Device Failure"), 1) << log;
    EXPECT_EQ(count(log, "Bus RESET"), resets) << log;
}

}  // namespace
