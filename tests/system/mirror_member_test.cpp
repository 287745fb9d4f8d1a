// A mirrored disk's members on the running router, through the host gate's
// fault injectors: a member that fails writes leaves service while the host
// goes on writing and reading, and comes back copied; a member that never
// answers leaves service once its command has had its time; a member copied
// while the host keeps writing ends equal to the primary and to the host's
// last writes; VERIFY and FORMAT UNIT of the virtual disk.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "gateClient.h"
#include "mirror_unit.h"
#include "soipClient.h"

namespace {

using namespace mirrorunit;
using bootunit::TempDir;

int soipPort() { return 52787 + bootunit::portOffset(); }

struct Answer {
    int status = -1;
    int key = -1, asc = -1, ascq = -1;
    std::vector<uint8_t> sense;
    std::string data;
};

// One command to a router LUN over SCSI over IP.
Answer run(soip::Client& c, int lun, std::vector<uint8_t> cdb, const std::string& out, size_t inLen = 0) {
    Answer a;
    std::vector<uint8_t> in(inLen);
    soip::Result r;
    if (!c.command(soip::Lun::router(lun), cdb.data(), cdb.size(), out.data(), out.size(), in.data(), in.size(), &r))
        return a;
    a.status = r.status;
    a.sense = r.sense;
    if (r.sense.size() >= 14) a.key = r.sense[2] & 0x0F, a.asc = r.sense[12], a.ascq = r.sense[13];
    a.data.assign(reinterpret_cast<const char*>(in.data()), std::min(r.dataIn, in.size()));
    return a;
}

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks, uint8_t byte1 = 0) {
    return {op, byte1, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
            (uint8_t)(blocks >> 8), (uint8_t)blocks, 0};
}

Answer write(soip::Client& c, int lun, uint32_t lba, const std::string& data) {
    return run(c, lun, rw10(0x2A, lba, (uint16_t)(data.size() / 512)), data);
}

Answer read(soip::Client& c, int lun, uint32_t lba, uint16_t blocks) {
    return run(c, lun, rw10(0x28, lba, blocks), "", (size_t)blocks * 512);
}

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = (char)(rng() & 0xFF);
    return s;
}

// Member flags as the show prints them.
constexpr unsigned kPrimaryOnline = 0x00031A00;  // valid, online, synchronised, readable, primary
constexpr unsigned kOnline = 0x00031200;         // valid, online, synchronised, readable
constexpr unsigned kWriteFailed = 0x00210200;    // valid, readable, failed on a write

// The router on a board with two 4096-block member disks, logged in, the
// mirror made of them with both members synchronised, the host gate and a
// SCSI-over-IP host connected. After start() the caller checks
// HasFatalFailure().
struct Rig {
    TempDir tmp;
    std::string state = tmp.path + "/state";
    Unit u{board(tmp.path, 4096), state};
    Mirror mr;
    gate::Client g;
    soip::Client c;
    void start() {
        routerunit::logIn(u);
        create(u, &mr);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(g.connect(routerunit::gatePort())) << g.error();
        ASSERT_TRUE(c.connect("127.0.0.1", soipPort())) << c.error();
    }
};

// The primary starts failing writes: the host's writes go on succeeding on
// the other member, which becomes primary and serves the reads; cleared and
// resumed, the failed member is copied back and both media are equal.
TEST(MirrorMember, APrimaryFailingWritesLeavesServiceAndComesBackCopied) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return;
    auto& [tmp, state, u, mr, g, c] = r;
    std::mt19937 rng(35);

    ASSERT_EQ(g.request("fault scsi.0 1 0 check 4 0x44 0 0x2a"), "OK");
    std::string first = randomBytes(rng, 65536), second = randomBytes(rng, 8192);
    Answer a = write(c, mr.v, 100, first);
    EXPECT_EQ(a.status, 0) << a.key << " " << a.asc;
    Shown s = show(u);
    EXPECT_EQ(s.online, 1) << s.text;
    EXPECT_EQ(s.mbrFlags[1], kWriteFailed) << s.text;
    EXPECT_EQ(s.mbrFlags[2], kPrimaryOnline) << s.text;
    std::string lunA = std::to_string(mr.a);
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1, Mbr 1 (LUN " + lunA + "): Write Error")) << events(u);
    EXPECT_NE(events(u).find("RPQ 1: Dev 1, Mbr 1 (LUN " + lunA + "): Write Retry 0, Status 2, (04H/44H/00H)"),
              std::string::npos);

    // The failed member is not written again; the new primary serves reads.
    a = write(c, mr.v, 3000, second);
    EXPECT_EQ(a.status, 0);
    a = read(c, mr.v, 100, 128);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.data == first);
    EXPECT_TRUE(read(c, mr.b, 100, 128).data == first);
    EXPECT_FALSE(read(c, mr.a, 100, 128).data == first);
    EXPECT_FALSE(read(c, mr.a, 3000, 16).data == second);

    // Cleared and resumed, the member is copied from the new primary.
    ASSERT_EQ(g.request("fault scsi.0 1 0 clear"), "OK");
    EXPECT_EQ(0, value(u.command("rpqMemberResume 1,1", kPrompt)));
    s = waitBothOnline(u);
    EXPECT_EQ(s.online, 2) << s.text;
    EXPECT_EQ(s.mbrFlags[1], kOnline) << s.text;
    EXPECT_EQ(s.mbrFlags[2], kPrimaryOnline) << s.text;
    std::string ev = events(u);
    EXPECT_NE(ev.find("RPQ 1: Dev 1, Mbr 1 (LUN " + lunA + "): Sync Start"), std::string::npos) << ev;
    EXPECT_NE(ev.find("RPQ 1: Dev 1, Mbr 1 (LUN " + lunA + "): Sync Done"), std::string::npos) << ev;
    EXPECT_TRUE(read(c, mr.a, 100, 128).data == first);
    EXPECT_TRUE(read(c, mr.a, 3000, 16).data == second);
    // Both media hold the same bytes.
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    EXPECT_EQ(m1.size(), 4096u * 512);
    EXPECT_TRUE(m1 == m2);
}

// The second member is copied while a host keeps writing the virtual disk
// at random places: at the end both media are equal and hold every block
// as the host last wrote it.
TEST(MirrorMember, ACopyUnderHostWritesEndsWithTheHostsLastWrites) {
    constexpr int kBlocks = 32768;
    TempDir tmp;
    std::string state = tmp.path + "/state";
    Unit u(board(tmp.path, kBlocks), state);
    routerunit::logIn(u);
    Mirror mr;
    create(u, &mr, false);
    if (HasFatalFailure()) return;
    // The new member answers its writes a little late, as a disk that
    // seeks would, so that the hosts' writes come while it is copied.
    gate::Client g;
    ASSERT_TRUE(g.connect(routerunit::gatePort())) << g.error();
    ASSERT_EQ(g.request("fault scsi.0 2 0 slow 20 0x2a"), "OK");
    std::vector<std::string> last(kBlocks);  // the host's last data of each block it wrote
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0}, failed{0};
    // Two hosts, each on its own part of the disk: one where the copy
    // starts, one over the rest.
    auto writer = [&](uint32_t lo, uint32_t hi, int seed) {
        soip::Client c;
        if (!c.connect("127.0.0.1", soipPort())) return (void)failed++;
        std::mt19937 rng(seed);
        // Something on the primary before the copy starts, then writes all over.
        for (uint32_t lba = lo; lba + 128 <= lo + 4096 && !stop; lba += 128) {
            std::string d = randomBytes(rng, 128 * 512);
            if (write(c, mr.v, lba, d).status != 0) failed++;
            for (int k = 0; k < 128; k++) last[lba + k] = d.substr((size_t)k * 512, 512);
        }
        while (!stop) {
            uint32_t n = 1 + rng() % 64, lba = lo + rng() % (hi - lo - n);
            std::string d = randomBytes(rng, (size_t)n * 512);
            if (write(c, mr.v, lba, d).status != 0) failed++;
            for (uint32_t k = 0; k < n; k++) last[lba + k] = d.substr((size_t)k * 512, 512);
            writes++;
        }
    };
    std::thread near(writer, 0, 6000, 37), far(writer, 6000, kBlocks, 38);
    while (writes < 40 && failed == 0) usleep(10000);
    // The copy's trace shows the hosts' writes meeting the chunk being copied.
    u.command("rpqDebug = 2", kPrompt);
    std::string console = u.command("rpqMemberResume 1,2", kPrompt);
    EXPECT_EQ(0, value(console));
    Shown s;
    for (int k = 0; k < 600; k++) {
        s = show(u);
        console += s.text;
        if (s.online == 2) break;
        usleep(200000);
    }
    int more = writes + 20;
    while (writes < more && failed == 0) usleep(10000);
    stop = true;
    near.join(), far.join();
    u.command("rpqDebug = 1", kPrompt);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(s.online, 2) << s.text;
    EXPECT_NE(console.find("HIT - ReSync"), std::string::npos) << "no host write met the chunk being copied\n" << console;
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1, Mbr 2 (LUN " + std::to_string(mr.b) + "): Sync Done")) << events(u);
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    ASSERT_EQ(m1.size(), (size_t)kBlocks * 512);
    int stale = 0, differ = 0;
    for (int b = 0; b < kBlocks; b++) {
        if (!last[b].empty() && blocksOf(m1, b, 1) != last[b]) stale++;
        if (blocksOf(m1, b, 1) != blocksOf(m2, b, 1)) differ++;
    }
    EXPECT_EQ(stale, 0) << "blocks of the primary without the host's last write";
    EXPECT_EQ(differ, 0) << "blocks the members hold differently";
}

// Both members fail writes in turn: the disk goes offline with its event
// and answers ABORTED COMMAND; cleared and restored, it comes back on the
// member that failed last, which holds the newest writes, and the other is
// copied from it.
TEST(MirrorMember, ADiskWhoseMembersFailInTurnIsRestoredOnTheLastOne) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return;
    auto& [tmp, state, u, mr, g, c] = r;
    std::string v = std::to_string(mr.v);
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1 (LUN " + v + "): Created")) << events(u);
    std::mt19937 rng(39);
    std::string newer = randomBytes(rng, 32 * 512);

    ASSERT_EQ(g.request("fault scsi.0 1 0 check 4 0x44 0 0x2a"), "OK");
    EXPECT_EQ(write(c, mr.v, 200, newer).status, 0);
    ASSERT_EQ(g.request("fault scsi.0 2 0 check 4 0x44 0 0x2a"), "OK");
    Answer a = write(c, mr.v, 600, randomBytes(rng, 512));
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.key, 0x04);
    EXPECT_EQ(a.asc, 0x3E);
    EXPECT_EQ(a.ascq, 0x01);
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1 (LUN " + v + "): Failed on Write")) << events(u);
    Shown s = show(u);
    EXPECT_EQ(s.online, 0) << s.text;
    EXPECT_EQ(s.flags & 0x00220000u, 0x00200000u) << s.text;  // offline after a write
    a = read(c, mr.v, 200, 32);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.key, 0x0B);
    EXPECT_EQ(a.asc, 0x3E);

    ASSERT_EQ(g.request("fault scsi.0 1 0 clear"), "OK");
    ASSERT_EQ(g.request("fault scsi.0 2 0 clear"), "OK");
    EXPECT_EQ(0, value(u.command("rpqDevRestore 1,0", kPrompt)));
    s = waitBothOnline(u);
    EXPECT_EQ(s.online, 2) << s.text;
    EXPECT_EQ(s.mbrFlags[2], kPrimaryOnline) << s.text;
    EXPECT_EQ(s.mbrFlags[1], kOnline) << s.text;
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1 (LUN " + v + "): Online")) << events(u);
    EXPECT_TRUE(read(c, mr.v, 200, 32).data == newer);
    EXPECT_TRUE(read(c, mr.a, 200, 32).data == newer);
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    EXPECT_TRUE(m1 == m2);
}

// Both members fail one write and the router restarts: the disk comes back
// offline, and its members stay its own: a new disk on one of them is
// refused, and the restore brings the disk back with what was written.
TEST(MirrorMember, AMirrorLeftOfflineAtStartKeepsItsMembers) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return;
    auto& [tmp, state, u, mr, g, c] = r;
    std::mt19937 rng(40);
    std::string data = randomBytes(rng, 64 * 512);
    ASSERT_EQ(write(c, mr.v, 100, data).status, 0);
    ASSERT_EQ(g.request("fault scsi.0 1 0 check 4 0x44 0 0x2a"), "OK");
    ASSERT_EQ(g.request("fault scsi.0 2 0 check 4 0x44 0 0x2a"), "OK");
    EXPECT_EQ(write(c, mr.v, 600, randomBytes(rng, 512)).status, 2);
    ASSERT_EQ(g.request("fault scsi.0 1 0 clear"), "OK");
    ASSERT_EQ(g.request("fault scsi.0 2 0 clear"), "OK");
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    routerunit::logIn(u);
    ASSERT_GE(waitLun(u, 2), 0);
    std::string out;
    for (int k = 0; k < 60 && (out = u.command("rpqCreate 0,0," + std::to_string(mr.a), kPrompt))
                                      .find("RPQ Not Initialized") != std::string::npos;
         k++)
        sleep(1);
    EXPECT_EQ(-1, value(out)) << out;
    EXPECT_NE(out.find("is a member of other RPQ device"), std::string::npos) << out;
    EXPECT_EQ(-1, value(u.command("rpqCreate 0,0," + std::to_string(mr.b), kPrompt)));
    EXPECT_NE(show(u).text.find("RPQ  1: LUN"), std::string::npos);  // listed while offline
    EXPECT_EQ(0, value(u.command("rpqDevRestore 1,0", kPrompt)));
    Shown s = waitBothOnline(u);
    EXPECT_EQ(s.online, 2) << s.text;
    soip::Client c2;
    ASSERT_TRUE(c2.connect("127.0.0.1", soipPort())) << c2.error();
    EXPECT_TRUE(read(c2, s.lun, 100, 64).data == data);
    EXPECT_EQ(u.command("rpq", kPrompt).find("RPQ  2:"), std::string::npos);
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    EXPECT_TRUE(m1 == m2);
    EXPECT_TRUE(m1.substr(100 * 512, data.size()) == data);
}

// A member that hangs under a host's write while the operator removes the
// disk: the removal waits for the write, which ends with its one status,
// and only then is the disk gone.
TEST(MirrorMember, ARemovalWaitsForTheWriteOnAHangingMember) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return;
    auto& [tmp, state, u, mr, g, c] = r;
    std::mt19937 rng(41);
    std::string data = randomBytes(rng, 16 * 512);
    ASSERT_EQ(g.request("fault scsi.0 2 0 hang 0x2a"), "OK");
    std::atomic<int> status{-1};
    std::atomic<bool> writeDone{false};
    std::thread writer([&] {
        status = write(c, mr.v, 100, data).status;
        writeDone = true;
    });
    sleep(2);
    ASSERT_FALSE(writeDone);
    std::string out = u.command("rpqRemove 1", kPrompt, 200);
    bool doneFirst = writeDone;
    writer.join();
    EXPECT_EQ(0, value(out)) << out;
    EXPECT_TRUE(doneFirst);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(g.request("fault scsi.0 2 0 clear"), "OK");
    EXPECT_EQ(u.command("rpq", kPrompt).find("RPQ  1:"), std::string::npos);
    std::string m1 = ktest::slurp(state + "/mirror-1.img");
    EXPECT_TRUE(m1.substr(100 * 512, data.size()) == data);
    // The disks serve on their own again.
    EXPECT_TRUE(read(c, mr.a, 100, 16).data == data);
}

// Sense-key specific bytes of a field pointer into the parameter list.
int fieldOf(const Answer& a) {
    if (a.sense.size() < 18 || !(a.sense[15] & 0x80)) return -1;
    return a.sense[16] << 8 | a.sense[17];
}

// VERIFY is answered by the primary (a miscompare with its own sense and no
// member failed); FORMAT UNIT writes zeros, or the host's initialization
// pattern, on every member.
TEST(MirrorDisk, VerifyAnswersFromThePrimaryAndFormatWritesEveryMember) {
    constexpr int kBlocks = 10000;
    TempDir tmp;
    std::string state = tmp.path + "/state";
    Unit u(board(tmp.path, kBlocks), state);
    routerunit::logIn(u);
    Mirror mr;
    create(u, &mr);
    if (HasFatalFailure()) return;
    soip::Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", soipPort())) << c.error();
    std::mt19937 rng(38);
    std::string data = randomBytes(rng, 8 * 512), other = data;
    other[700] ^= 0x5A;
    ASSERT_EQ(write(c, mr.v, 50, data).status, 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        std::string out;
        int status, key, asc;
    } cases[] = {
        {"same data", rw10(0x2F, 50, 8, 0x02), data, 0, -1, -1},
        {"other data", rw10(0x2F, 50, 8, 0x02), other, 2, 0x0E, 0x1D},
        {"no byte check", rw10(0x2F, 50, 8), "", 0, -1, -1},
        {"no blocks", rw10(0x2F, 50, 0, 0x02), "", 0, -1, -1},
        {"past the end", rw10(0x2F, kBlocks - 1, 2, 0x02), std::string(1024, '\0'), 2, 0x05, 0x24},
        {"above 2 MB", rw10(0x2F, 0, 4097, 0x02), "", 2, 0x05, 0x24},
    };
    for (const Case& k : cases) {
        Answer a = run(c, mr.v, k.cdb, k.out);
        EXPECT_EQ(a.status, k.status) << k.what;
        EXPECT_EQ(a.key, k.key) << k.what;
        EXPECT_EQ(a.asc, k.asc) << k.what;
    }
    // The miscompare's information field is the offset of the byte that differs.
    Answer a = run(c, mr.v, rw10(0x2F, 50, 8, 0x02), other);
    ASSERT_GE(a.sense.size(), 7u);
    EXPECT_EQ(a.sense[0], 0xF0);
    EXPECT_EQ(a.sense[3] << 24 | a.sense[4] << 16 | a.sense[5] << 8 | a.sense[6], 700);
    Shown s = show(u);
    EXPECT_EQ(s.online, 2) << "a miscompare fails no member\n" << s.text;

    // Without parameter data: zeros on every member.
    a = run(c, mr.v, {0x04, 0, 0, 0, 0, 0}, "");
    EXPECT_EQ(a.status, 0) << a.key << " " << a.asc;
    std::string zeros((size_t)kBlocks * 512, '\0');
    EXPECT_TRUE(ktest::slurp(state + "/mirror-1.img") == zeros);
    EXPECT_TRUE(ktest::slurp(state + "/mirror-2.img") == zeros);
    EXPECT_TRUE(read(c, mr.v, 50, 8).data == std::string(8 * 512, '\0'));

    // An initialization pattern of three bytes fills every block.
    std::string list = {0, 0x08, 0, 0, 0, 0x01, 0, 3, '\xAB', '\xCD', '\xEF'};
    a = run(c, mr.v, {0x04, 0x10, 0, 0, 0, 0}, list);
    EXPECT_EQ(a.status, 0) << a.key << " " << a.asc;
    std::string block;
    while (block.size() < 512) block += "\xAB\xCD\xEF";
    block.resize(512);
    for (const char* name : {"/mirror-1.img", "/mirror-2.img"}) {
        std::string m = ktest::slurp(state + name);
        ASSERT_EQ(m.size(), (size_t)kBlocks * 512) << name;
        int wrong = 0, first = -1;
        for (int b = 0; b < kBlocks; b++)
            if (blocksOf(m, b, 1) != block) wrong++, first = first < 0 ? b : first;
        EXPECT_EQ(wrong, 0) << name << ": first at block " << first << "\n"
                            << (first >= 0 ? routerunit::hexOf(blocksOf(m, first, 1)).substr(0, 200) : "");
    }
    // Pattern type 0 with a pattern: the field pointer names the pattern length.
    list = {0, 0x08, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4};
    a = run(c, mr.v, {0x04, 0x10, 0, 0, 0, 0}, list);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.key, 0x05);
    EXPECT_EQ(a.asc, 0x26);
    EXPECT_EQ(fieldOf(a), 6);
    EXPECT_EQ(show(u).online, 2);
}

// A member that stops answering altogether: the host's write ends GOOD on
// the other member once the member's command has had its time (a minute),
// the member leaves service with its events, and the disk keeps serving.
TEST(MirrorMember, AMemberThatNeverAnswersLeavesServiceAndTheWriteEnds) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return;
    auto& [tmp, state, u, mr, g, c] = r;
    std::mt19937 rng(36);
    ASSERT_EQ(g.request("fault scsi.0 1 0 hang"), "OK");
    std::string data = randomBytes(rng, 65536);
    Answer a = write(c, mr.v, 100, data);
    EXPECT_EQ(a.status, 0) << a.key << " " << a.asc;
    Shown s = show(u);
    EXPECT_EQ(s.online, 1) << s.text;
    EXPECT_EQ(s.mbrFlags[1], kWriteFailed) << s.text;
    EXPECT_EQ(s.mbrFlags[2], kPrimaryOnline) << s.text;
    EXPECT_TRUE(waitEvent(u, "RPQ 1: Dev 1, Mbr 1 (LUN " + std::to_string(mr.a) + "): Write Error")) << events(u);
    // Served at once by the member that answers.
    a = read(c, mr.v, 100, 128);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.data == data);
    EXPECT_TRUE(read(c, mr.b, 100, 128).data == data);
    ASSERT_EQ(g.request("fault scsi.0 1 0 clear"), "OK");
}

// Disks of 520-byte blocks, which do not divide 2 MB: a host's big write
// lands whole and in place on both members; counts whose bytes no command
// can carry and commands the members refuse come back as ILLEGAL REQUEST
// with no member leaving service; the media hold what was written.
TEST(MirrorDisk, BigTransfersOfOddBlocksLandInPlaceAndRefusalsFailNoMember) {
    TempDir tmp;
    std::string state = tmp.path + "/state";
    std::mt19937 rng(47);
    const std::string expect = randomBytes(rng, (size_t)8192 * 520);
    {
        Unit u(board(tmp.path, 12000, 520), state);
        routerunit::logIn(u);
        Mirror mr;
        create(u, &mr);
        if (HasFatalFailure()) return;
        soip::Client c;
        ASSERT_TRUE(c.connect("127.0.0.1", soipPort())) << c.error();
        Answer a = run(c, mr.v, {0x2A, 0, 0, 0, 0, 100, 0, 0x20, 0x00, 0}, expect);
        ASSERT_EQ(a.status, 0) << a.key << " " << a.asc;
        a = run(c, mr.v, {0x28, 0, 0, 0, 0, 100, 0, 0x20, 0x00, 0}, "", expect.size());
        EXPECT_EQ(a.status, 0);
        EXPECT_TRUE(a.data == expect);
        // 0x800000 blocks of 520 bytes: more than a command carries.
        a = run(c, mr.v, {0xAA, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, std::string(520, 'x'));
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.key, 5);
        EXPECT_EQ(a.asc, 0x24);
        a = run(c, mr.v, {0xA8, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, "", 520);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.key, 5);
        // A reserved bit the members refuse: the host gets their answer.
        a = run(c, mr.v, {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, "", 520);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.key, 5) << a.asc;
        Shown s = show(u);
        EXPECT_EQ(s.online, 2) << s.text;
        EXPECT_EQ(s.mbrFlags[1], kPrimaryOnline) << s.text;
        EXPECT_EQ(s.mbrFlags[2], kOnline) << s.text;
        EXPECT_EQ(read(c, mr.v, 0, 1).status, 0);
        EXPECT_EQ(run(c, mr.v, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "").status, 0);
    }
    // The board has ended: both media hold the write at block 100.
    for (const char* img : {"/mirror-1.img", "/mirror-2.img"}) {
        std::string m = ktest::slurp(state + img);
        ASSERT_EQ(m.size(), (size_t)12000 * 520) << img;
        EXPECT_TRUE(m.substr((size_t)100 * 520, expect.size()) == expect) << img;
    }
}

}  // namespace
