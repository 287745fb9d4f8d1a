// Access control on the running router: Fibre Channel hosts of the board's
// host gate log in on the router's fabric port and reach what their host
// records grant them: the control LUN alone while the router has no host
// table, their own LUN maps as the operator edits them, the table kept in
// /nvfs/config/iac.pif across restarts, registration and in-band management
// through the control LUN.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;
using Bytes = std::vector<uint8_t>;

const char kHostA[] = "fc 1 0x200000E08B000001 0x210000E08B000001 0x010400";  // the description's host
const char kHostB[] = "fc 1 0x200000E08B0000B2 0x210000E08B0000B2 0x010500";

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// One Fibre Channel host on the gate.
struct Host {
    gate::Client& g;
    int h = -1;
    Host(gate::Client& gate, const char* line) : g(gate) {
        h = g.open(line);
        EXPECT_GT(h, 0) << g.error();
        EXPECT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    }
    // A command; the unit attentions of a new login or an access change
    // are taken and the command sent again.
    gate::Result cmd(int lun, const Bytes& cdb, const char* dir, size_t len, const Bytes& out = {}) {
        gate::Result r;
        for (int k = 0; k < 4; k++) {
            g.command(h, 0, lun, "simple", dir, cdb.data(), cdb.size(), out.empty() ? nullptr : out.data(), len, &r,
                      20000);
            if (r.status != 2 || r.sense.size() < 3 || (r.sense[2] & 0x0F) != 6) break;
        }
        return r;
    }
    gate::Result inquiry(int lun) { return cmd(lun, {0x12, 0, 0, 0, 36, 0}, "in", 36); }
    // The LUNs REPORT LUNS lists (peripheral or flat addressing).
    std::set<int> luns() {
        gate::Result r = cmd(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "in", 256);
        std::set<int> s;
        EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
        for (size_t k = 8; k + 8 <= r.data.size(); k += 8) s.insert((r.data[k] & 0x3F) << 8 | r.data[k + 1]);
        return s;
    }
    gate::Result read(int lun, int lba) {
        return cmd(lun, {0x28, 0, 0, 0, 0, (uint8_t)lba, 0, 0, 1, 0}, "in", 512);
    }
    gate::Result write(int lun, int lba, const Bytes& block) {
        return cmd(lun, {0x2A, 0, 0, 0, 0, (uint8_t)lba, 0, 0, 1, 0}, "out", block.size(), block);
    }
    // MAINTENANCE OUT / IN of the access-control service actions on the
    // control LUN.
    gate::Result maintOut(int sub, int index, const Bytes& list) {
        uint32_t n = (uint32_t)list.size();
        Bytes cdb = {0xA4, 0x18, (uint8_t)sub, 0, (uint8_t)(index >> 8), (uint8_t)index,
                     (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0, 0};
        return cmd(0, cdb, n ? "out" : "none", n, list);
    }
    gate::Result maintIn(int action, int sub, int index, uint32_t alloc) {
        Bytes cdb = {0xA3, (uint8_t)action, (uint8_t)sub, 0, (uint8_t)(index >> 8), (uint8_t)index,
                     (uint8_t)(alloc >> 24), (uint8_t)(alloc >> 16), (uint8_t)(alloc >> 8), (uint8_t)alloc, 0, 0};
        return cmd(0, cdb, "in", alloc);
    }
};

// Sense key and additional sense code of a CHECK CONDITION.
std::pair<int, int> senseOf(const gate::Result& r) {
    if (r.status != 2 || r.sense.size() < 13) return {-1, -1};
    return {r.sense[2] & 0x0F, r.sense[12]};
}
const std::pair<int, int> kNotSupported{5, 0x25}, kInvalidField{5, 0x24};

// The router on the default board with the gate, logged in, its devices
// mapped; restarts keep the state folder.
struct Router {
    bootunit::TempDir tmp;
    std::string board;
    Unit u;
    std::map<Address, int> devs;
    Router() : board(gatedBoard(tmp.path)), u(board, tmp.path + "/state") {}
    void up() {
        logIn(u);
        devs = mapped(u);
        ASSERT_EQ(devs.size(), 4u) << u.since();
    }
    void restart() {
        u.since();
        u.type("reboot");
        ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
        up();
    }
    // The router LUN of the device at channel/id (its LUN 0).
    int lunOf(int id) {
        for (auto& [addr, dev] : devs)
            if (std::get<1>(addr) == id) return dev;
        return -1;
    }
    std::string cmd(const std::string& line) { return u.command(line, kPrompt); }
};

Bytes pattern(int seed) {
    Bytes b(512);
    for (size_t k = 0; k < b.size(); k++) b[k] = (uint8_t)(seed + 7 * k);
    return b;
}

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t)(uint8_t)s[at] << 24 | (uint32_t)(uint8_t)s[at + 1] << 16 | (uint32_t)(uint8_t)s[at + 2] << 8 |
           (uint8_t)s[at + 3];
}

// snmpset against the router's agent with its write community.
int snmpSet(const std::string& args, std::string* out) {
    std::string addr = "127.0.0.1:" + std::to_string(161 + bootunit::portOffset());
    return ktest::runHost("snmpset -v1 -On -r1 -t5 -c mend " + addr + " " + args + " 2>&1", out);
}

// A factory-new router has no host table: access control does not start and
// a host reaches only the control LUN, whose INQUIRY answers; the host it
// installs is stored, so that the next start enforces the table.
TEST(AccessControl, WithoutItsTableARouterLetsHostsReachOnlyTheControlLun) {
    Router r;
    r.up();
    EXPECT_TRUE(has(r.u.seen(), "access control did not start")) << r.u.seen();
    int disk = r.lunOf(0);
    ASSERT_GT(disk, 0);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    Host a(g, kHostA);
    gate::Result inq = a.inquiry(0);
    ASSERT_EQ(inq.status, 0) << gate::hexOf(inq.sense.data(), inq.sense.size());
    ASSERT_EQ(inq.data.size(), 36u);
    EXPECT_EQ(inq.data[0], 0x0C);  // the router's storage array controller
    EXPECT_EQ(a.luns(), std::set<int>{0});
    inq = a.inquiry(disk);
    ASSERT_EQ(inq.status, 0);
    EXPECT_EQ(inq.data[0], 0x3F);  // no logical unit behind that LUN for this host
    EXPECT_EQ(senseOf(a.read(disk, 0)), kNotSupported);

    r.restart();
    std::string table = r.cmd("pvlShow -1");
    EXPECT_TRUE(has(table, "State: Active")) << table;
    EXPECT_TRUE(has(table, "210000e0.8b000001")) << table;
    gate::Client g2;
    ASSERT_TRUE(g2.connect(gatePort())) << g2.error();
    Host again(g2, kHostA);
    EXPECT_EQ(again.luns(), std::set<int>{0});
    EXPECT_EQ(senseOf(again.read(disk, 0)), kNotSupported);
    EXPECT_TRUE(has(r.cmd("pvlShow -1"), "Online")) << r.u.since();
}

// Two hosts, each installed on its first command with the control LUN only,
// reach the devices the operator (and a manager over SNMP) maps for them
// under their own host LUNs; the table is stored whole and comes back after
// a restart.
TEST(AccessControl, HostsReachTheirGrantedLunsUnderTheirOwnMapsAcrossARestart) {
    Router r;
    r.up();
    EXPECT_TRUE(has(r.cmd("pvlFileCreate"), "value = 0"));
    r.restart();
    int disk = r.lunOf(0), tape = r.lunOf(4);
    ASSERT_GT(disk, 0);
    ASSERT_GT(tape, 0);
    {
        gate::Client g;
        ASSERT_TRUE(g.connect(gatePort())) << g.error();
        Host a(g, kHostA), b(g, kHostB);
        EXPECT_EQ(a.luns(), std::set<int>{0});
        EXPECT_EQ(b.luns(), std::set<int>{0});
        std::string table = r.cmd("pvlShow -1");
        EXPECT_TRUE(has(table, "001 210000e0.8b000001")) << table;
        EXPECT_TRUE(has(table, "002 210000e0.8b0000b2")) << table;

        // A sees the disk as its LUN 1; B sees it as LUN 5 and the tape as
        // LUN 2.
        r.cmd("pvlMapAdd 1,1," + std::to_string(disk));
        r.cmd("pvlMapAdd 2,5," + std::to_string(disk));
        r.cmd("pvlMapAdd 2,2," + std::to_string(tape));
        EXPECT_EQ(a.luns(), (std::set<int>{0, 1}));
        EXPECT_EQ(b.luns(), (std::set<int>{0, 2, 5}));
        gate::Result inq = b.inquiry(2);
        ASSERT_EQ(inq.status, 0);
        EXPECT_EQ(inq.data[0] & 0x1F, 1);  // sequential access
        Bytes block = pattern(33);
        gate::Result w = a.write(1, 9, block);
        ASSERT_EQ(w.status, 0) << gate::hexOf(w.sense.data(), w.sense.size());
        gate::Result rd = b.read(5, 9);
        ASSERT_EQ(rd.status, 0) << gate::hexOf(rd.sense.data(), rd.sense.size());
        EXPECT_EQ(rd.data, block);
        // What the map does not name stays out of reach.
        EXPECT_EQ(senseOf(a.read(5, 9)), kNotSupported);
        EXPECT_EQ(a.inquiry(2).data.at(0), 0x3F);
        // Unmapped, the next command of B's LUN 5 is refused.
        r.cmd("pvlMapDelete 2,5");
        EXPECT_EQ(senseOf(b.read(5, 9)), kNotSupported);
        EXPECT_EQ(b.luns(), (std::set<int>{0, 2}));

        // A manager writes B's whole map over SNMP with host LUN 7 added
        // and applies it.
        std::string map;
        char word[8];
        for (int n = 0; n < 256; n++) {
            int to = n == 0 ? 0 : n == 2 ? tape : n == 7 ? disk : 0xFFFF;
            snprintf(word, sizeof word, "%04X", to);
            map += word;
        }
        const std::string ent = "1.3.6.1.4.1.64255";
        std::string out;
        ASSERT_EQ(snmpSet(ent + ".7.2.1.12.2 x " + map, &out), 0) << out;
        ASSERT_EQ(snmpSet(ent + ".7.1.0 i 1", &out), 0) << out;
        EXPECT_EQ(b.luns(), (std::set<int>{0, 2, 7}));
        gate::Result via = b.read(7, 9);
        ASSERT_EQ(via.status, 0) << gate::hexOf(via.sense.data(), via.sense.size());
        EXPECT_EQ(via.data, block);
    }

    // The stored table: a valid header and both records, the maps in
    // big-endian words.
    std::string file;
    ASSERT_EQ(bootunit::ftp("URL/nvfs/config/iac.pif", &file), 0);
    ASSERT_EQ(file.size(), 256u + 2 * 904u);
    EXPECT_EQ(be32(file, 0), 0xFACADE03u);
    EXPECT_EQ(be32(file, 16), 0xFACADE03u);
    EXPECT_EQ(be32(file, 4), 2u);
    EXPECT_EQ(be32(file, 256), 0x210000E0u);
    EXPECT_EQ(be32(file, 260), 0x8B000001u);
    EXPECT_EQ(be32(file, 256 + 388) >> 16, 0u);                 // host LUN 0: the control LUN
    EXPECT_EQ(be32(file, 256 + 388) & 0xFFFF, (uint32_t)disk);  // host LUN 1
    EXPECT_EQ(be32(file, 256 + 904 + 388 + 4) >> 16, (uint32_t)tape);
    EXPECT_EQ(be32(file, 256 + 904 + 388 + 8) & 0xFFFF, 0xFFFFu);  // host LUN 5, unmapped again
    EXPECT_EQ(be32(file, 256 + 904 + 388 + 12) & 0xFFFF, (uint32_t)disk);  // host LUN 7, set over SNMP

    r.restart();
    std::string table = r.cmd("pvlShow -1");
    EXPECT_TRUE(has(table, "001 210000e0.8b000001")) << table;
    EXPECT_TRUE(has(table, "002 210000e0.8b0000b2")) << table;
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    Host a(g, kHostA), b(g, kHostB);
    EXPECT_EQ(a.luns(), (std::set<int>{0, 1}));
    EXPECT_EQ(b.luns(), (std::set<int>{0, 2, 7}));
    gate::Result rd = a.read(1, 9);
    ASSERT_EQ(rd.status, 0) << gate::hexOf(rd.sense.data(), rd.sense.size());
    EXPECT_EQ(rd.data, pattern(33));
}

// The registration list of MAINTENANCE OUT: period, WWN, host type, host
// name and device id, 32 characters each.
Bytes registration(int minutes, const std::string& type, const std::string& name, const std::string& dev) {
    Bytes d(108, 0);
    d[1] = 106;
    d[2] = (uint8_t)minutes;
    for (size_t k = 0; k < type.size(); k++) d[12 + k] = (uint8_t)type[k];
    for (size_t k = 0; k < name.size(); k++) d[44 + k] = (uint8_t)name[k];
    for (size_t k = 0; k < dev.size(); k++) d[76 + k] = (uint8_t)dev[k];
    return d;
}

// The host table's line of the host whose WWN ends in tail.
std::string hostLine(Router& r, const std::string& tail) {
    std::string out = r.cmd("pvlShow -1");
    size_t at = out.find(tail + " ");
    if (at == std::string::npos) return "<no line>\n" + out;
    size_t from = out.rfind('\n', at) + 1;
    return out.substr(from, out.find('\n', at) - from);
}

std::string text(const Bytes& d, size_t at, size_t n) { return std::string(d.begin() + at, d.begin() + at + n); }

// Hosts register in band, read their identities and, with the rights the
// operator gives them, set another host's LUN map; without them their
// requests are refused and change nothing.
TEST(AccessControl, HostsRegisterAndManageAccessInBandWithinTheirRights) {
    Router r;
    r.up();
    EXPECT_TRUE(has(r.cmd("pvlFileCreate"), "value = 0"));
    r.restart();
    int disk = r.lunOf(0);
    ASSERT_GT(disk, 0);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    Host a(g, kHostA), b(g, kHostB);
    EXPECT_EQ(a.luns(), std::set<int>{0});
    EXPECT_EQ(b.luns(), std::set<int>{0});

    // A registers with its names; its identity reads back padded.
    gate::Result st = a.maintOut(1, 0, registration(0, "solaris", "erie", "hba0 slot 2"));
    ASSERT_EQ(st.status, 0) << gate::hexOf(st.sense.data(), st.sense.size());
    std::string table = r.cmd("pvlShow -1");
    EXPECT_TRUE(has(table, "Registered")) << table;
    EXPECT_TRUE(has(table, "erie")) << table;
    gate::Result id = a.maintIn(0x18, 1, 0, 156);
    ASSERT_EQ(id.status, 0) << gate::hexOf(id.sense.data(), id.sense.size());
    ASSERT_EQ(id.data.size(), 156u);
    EXPECT_EQ(id.data[0] << 8 | id.data[1], 154);
    EXPECT_EQ(id.data[3], 0x30 | 2);  // Fibre Channel, the second port
    EXPECT_EQ(text(id.data, 4, 8), std::string("\x21\x00\x00\xE0\x8B\x00\x00\x01", 8));
    EXPECT_EQ(text(id.data, 12, 32), "solaris" + std::string(25, ' '));
    EXPECT_EQ(text(id.data, 44, 32), "erie" + std::string(28, ' '));
    EXPECT_EQ(text(id.data, 76, 32), "hba0 slot 2" + std::string(21, ' '));

    // A new host may read about itself only: B's map and A's identity are
    // out of its reach, and so is its own map.
    Bytes map(12 + 18, 0);
    map[1] = 28;
    map[12 + 1] = 3;  // host LUN 3
    map[12 + 9] = 1;
    map[12 + 10] = (uint8_t)(disk >> 8), map[12 + 11] = (uint8_t)disk;
    EXPECT_EQ(senseOf(a.maintOut(8, 2, map)), kInvalidField);
    EXPECT_EQ(senseOf(a.maintOut(8, 1, map)), kInvalidField);
    EXPECT_EQ(senseOf(b.maintIn(0x18, 3, 1, 156)), kInvalidField);
    EXPECT_EQ(b.luns(), std::set<int>{0});

    // With every right A maps the disk for B at B's LUN 3 and reads B's map.
    r.cmd("pvlHostInbandAccessSet 1,15");
    st = a.maintOut(8, 2, map);
    ASSERT_EQ(st.status, 0) << gate::hexOf(st.sense.data(), st.sense.size());
    EXPECT_EQ(b.luns(), (std::set<int>{0, 3}));
    EXPECT_EQ(b.read(3, 0).status, 0);
    gate::Result m = a.maintIn(0x18, 5, 2, 256);
    ASSERT_EQ(m.status, 0) << gate::hexOf(m.sense.data(), m.sense.size());
    const Bytes entry = {0, 3, 0, 0, 0, 0, 0, 0, 0, 1, (uint8_t)(disk >> 8), (uint8_t)disk, 0, 0, 0, 0, 0, 0};
    std::vector<Bytes> entries;
    for (size_t k = 12; k + 18 <= m.data.size(); k += 18) entries.emplace_back(m.data.begin() + k, m.data.begin() + k + 18);
    ASSERT_EQ(entries.size(), 2u);  // the control LUN and host LUN 3
    EXPECT_EQ(entries[1], entry);
    // An access list takes B's LUN 3 away; the map gives it back.
    Bytes acc(22, 0);
    acc[1] = 20;
    acc[12 + 1] = 3;
    ASSERT_EQ(a.maintOut(4, 2, acc).status, 0);
    EXPECT_EQ(b.luns(), std::set<int>{0});
    ASSERT_EQ(a.maintOut(8, 2, map).status, 0);
    EXPECT_EQ(b.luns(), (std::set<int>{0, 3}));
    gate::Result all = a.maintIn(0x18, 2, 0, 256);
    ASSERT_EQ(all.status, 0);
    ASSERT_GE(all.data.size(), 8u);
    EXPECT_EQ(all.data[6] << 8 | all.data[7], 2);  // two hosts

    // A adds a host that has not logged in by its WWN, with its names, and
    // deletes it again.
    Bytes add = registration(0, "linux", "ontario", "hba1");
    const uint8_t wwnC[8] = {0x21, 0, 0, 0xE0, 0x8B, 0, 0, 0xC3};
    std::copy(wwnC, wwnC + 8, add.begin() + 4);
    st = a.maintOut(6, 0, add);
    ASSERT_EQ(st.status, 0) << gate::hexOf(st.sense.data(), st.sense.size());
    EXPECT_TRUE(has(hostLine(r, "8b0000c3"), "ontario")) << r.u.since();
    EXPECT_EQ(hostLine(r, "8b0000c3").rfind("003 ", 0), 0u) << r.u.since();
    ASSERT_EQ(a.maintOut(7, 3, {}).status, 0);
    EXPECT_TRUE(has(hostLine(r, "8b0000c3"), "<no line>")) << r.u.since();

    // A takes B offline and then registers a period for itself; the table
    // shows both.
    ASSERT_EQ(a.maintOut(5, 2, {}).status, 0);
    Bytes period = {0, 1, 2};
    ASSERT_EQ(a.maintOut(1, 0, period).status, 0);
    table = r.cmd("pvlShow -1");
    EXPECT_TRUE(has(table, "Periodic")) << table;
    EXPECT_TRUE(has(table, "Offline")) << table;
    // B's next command brings it online again with its map.
    EXPECT_EQ(b.luns(), (std::set<int>{0, 3}));

    // B registers without a period, then deregisters with one minute: it
    // is shut down and the watch task takes it offline when the minute has
    // run out (it looks once a minute).
    ASSERT_EQ(b.maintOut(1, 0, {0, 1, 0}).status, 0);
    EXPECT_TRUE(has(hostLine(r, "8b0000b2"), "Registered")) << r.u.since();
    ASSERT_EQ(b.maintOut(0, 0, {0, 1, 1}).status, 0);
    EXPECT_TRUE(has(hostLine(r, "8b0000b2"), "Shutdown")) << r.u.since();
    std::string line;
    for (int k = 0; k < 80 && !has(line = hostLine(r, "8b0000b2"), "Offline"); k++) sleep(1);
    EXPECT_TRUE(has(line, "Offline")) << line;
    EXPECT_TRUE(has(hostLine(r, "8b000001"), "Periodic")) << r.u.since();
}

}  // namespace

namespace {

// Writes that have reached the board's NVRAM and flash so far.
long powerWrites(gate::Client& g) {
    std::string a = g.request("power");
    return a.rfind("OK ", 0) == 0 ? std::stol(a.substr(3)) : -1;
}

// The board's process ended (without reaping it).
bool ended(pid_t pid, int seconds, int* status) {
    for (int k = 0; k < seconds * 10; k++) {
        siginfo_t info{};
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            *status = info.si_status;
            return true;
        }
        usleep(100000);
    }
    return false;
}

// The power fails while the host table is rewritten, early and late in the
// rewrite: the router starts again with the table it had before or the one
// the operator asked for, never without one.
TEST(AccessControl, APowerCutWhileTheTableIsRewrittenLeavesTheOldOrTheNewTable) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path), state = tmp.path + "/state";
    auto u = std::make_unique<Unit>(board, state);
    logIn(*u);
    ASSERT_EQ(mapped(*u).size(), 4u);
    EXPECT_TRUE(has(u->command("pvlFileCreate", kPrompt), "value = 0"));
    u->since();
    u->type("reboot");
    ASSERT_TRUE(u->waitFor("warm start", 60)) << u->since();
    logIn(*u);
    std::map<Address, int> devs = mapped(*u);
    int disk = -1, tape = -1;
    for (auto& [addr, dev] : devs) {
        if (std::get<1>(addr) == 0) disk = dev;
        if (std::get<1>(addr) == 4) tape = dev;
    }
    ASSERT_GT(disk, 0);
    ASSERT_GT(tape, 0);
    long perRewrite = 0;
    {
        gate::Client g;
        ASSERT_TRUE(g.connect(gatePort())) << g.error();
        Host a(g, kHostA);
        EXPECT_EQ(a.luns(), std::set<int>{0});  // installed by its first command
        u->command("pvlMapAdd 1,1," + std::to_string(disk), kPrompt);
        ASSERT_EQ(a.luns(), (std::set<int>{0, 1}));
        long before = powerWrites(g);
        u->command("pvlMapDelete 1,1", kPrompt);
        u->command("pvlMapAdd 1,1," + std::to_string(disk), kPrompt);
        perRewrite = (powerWrites(g) - before) / 2;
        ASSERT_GT(perRewrite, 2);
    }
    for (long cut : {perRewrite / 4, perRewrite * 3 / 4}) {
        {
            gate::Client g;
            ASSERT_TRUE(g.connect(gatePort())) << g.error();
            ASSERT_EQ(g.request("powercut " + std::to_string(cut)), "OK");
            u->since();
            u->type("pvlMapAdd 1,2," + std::to_string(tape));
            int status = -1;
            ASSERT_TRUE(ended(u->pid(), 30, &status)) << u->since();
            EXPECT_EQ(status, 86);
        }
        u.reset();
        u = std::make_unique<Unit>(board, state);
        logIn(*u);
        ASSERT_EQ(mapped(*u).size(), 4u);
        std::string table = u->command("pvlShow -1", kPrompt);
        EXPECT_TRUE(has(table, "State: Active")) << cut << "\n" << table;
        EXPECT_TRUE(has(table, "210000e0.8b000001")) << cut << "\n" << table;
        gate::Client g;
        ASSERT_TRUE(g.connect(gatePort())) << g.error();
        Host a(g, kHostA);
        std::set<int> seen = a.luns();
        EXPECT_TRUE(seen == (std::set<int>{0, 1}) || seen == (std::set<int>{0, 1, 2})) << cut;
        // Back to the table before the cut for the next round.
        if (seen.count(2)) u->command("pvlMapDelete 1,2", kPrompt);
    }
}

}  // namespace
