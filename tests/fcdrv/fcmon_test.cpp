// The port monitor on the model: a firmware system error stops the port;
// the monitor writes the dump to /ffs, posts the dump event and restarts the
// controller. A small reader checks the dump file of either chip family.
#include <fstream>
#include <iterator>

#include "fc/fcin.h"
#include "fcdrv_fixture.h"
#include "hw/fc/isp_priv.h"

namespace {

// One register set as the dump stores it: four header words (id, n, offset and the id again), then
// n bytes of values. n counts bytes, not registers.
struct DumpSet {
    UINT32 id, n, offset;
    std::vector<UINT8> values;
};
// ok turns true only when the file ends exactly with the ring block. After a failed read, sets
// still holds whatever was parsed before the break.
struct Dump {
    std::vector<DumpSet> sets;
    UINT32 ring[4] = {};
    size_t ringBytes = 0;
    bool ok = false;
};

// Reads a dump: register sets until the ring block's four words and its
// 32768 bytes close the file exactly.
Dump readDump(const std::vector<UINT8>& f, bool le) {
    Dump d;
    // Reads four bytes from at without a bounds check, so callers first make sure that a whole
    // header is left.
    auto word = [&](size_t at) {
        const UINT8* p = &f[at];
        return le ? fcLe32(p) : (UINT32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    size_t at = 0;
    while (at + 16 <= f.size()) {
        // The ring block has no id to recognise it by, only the number of bytes left: 16 + 2 * 256
        // * 64 = 32784. This test has to come before the set parsing, which would take the ring
        // words for a header.
        if (f.size() - at == 16 + 2 * 256 * 64) {
            for (int k = 0; k < 4; k++) d.ring[k] = word(at + 4 * k);
            d.ringBytes = f.size() - at - 16;
            d.ok = true;
            return d;
        }
        DumpSet s{word(at), word(at + 4), word(at + 8), {}};
        // The repeated id guards against a lost position: a wrong length in one set makes the next
        // header disagree with itself. A set running past the end of the file is refused as well.
        if (word(at + 12) != s.id || at + 16 + s.n > f.size()) return d;
        s.values.assign(f.begin() + (long)at + 16, f.begin() + (long)(at + 16 + s.n));
        d.sets.push_back(s);
        at += 16 + s.n;
    }
    return d;
}

// A file that cannot be opened gives an empty vector, not an error, so the caller checks for empty
// before parsing.
std::vector<UINT8> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<UINT8>(std::istreambuf_iterator<char>(in), {});
}

// What differs between the chip families: the controller kind to boot, the byte order of the dump
// words and the set ids in file order.
struct DumpCase {
    const char* kind;
    bool le;
    std::vector<UINT32> ids;
};

std::vector<std::string> reports;
void onReport(const char* text) { reports.push_back(text); }

class FcMon : public FcDrv {
protected:
    void restartAfterSystemError(const DumpCase& k);
};

TEST_F(FcMon, ASystemErrorRestartsAnIsp2200AfterItsDump) {
    restartAfterSystemError({"isp2200", false, {2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20}});
}

TEST_F(FcMon, ASystemErrorRestartsAnIsp2300AfterItsDump) {
    restartAfterSystemError(
        {"isp2300", true, {2, 21, 3, 22, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 25}});
}

void FcMon::restartAfterSystemError(const DumpCase& k) {
    boot(k.kind, "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    ASSERT_NE(c, nullptr);
    // Mailbox command 0x60 is counted before the fault, so a higher count later proves that the
    // restart got as far as initialising the firmware.
    UINT32 before = hwIspMailboxCount(hwIspAt(0), 0x60);
    // The hook goes in before the fault so that it hears the register reads of the dump. Only
    // EXPECTs follow until the old routine is put back, so a failed check cannot leave it
    // installed.
    HwReportRtn old = hwReportRtnSet(onReport);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_SYSTEM_ERROR, 0x00AB);
    settle(2);
    EXPECT_TRUE(logged("FCAL 1: System error: mbox1=0x00ab"));
    // Polls in steps of 10 and stops at the first new initialisation. The settle after it lets the
    // restart finish before the state is checked.
    for (int t = 0; t < 1200 && hwIspMailboxCount(hwIspAt(0), 0x60) == before; t += 10) settle(10);
    settle(60);
    EXPECT_EQ(c->running, 1);
    EXPECT_EQ(c->monFlag, 0u);
    EXPECT_GT(hwIspMailboxCount(hwIspAt(0), 0x60), before);  // initialised again
    EXPECT_EQ(eventCount(5, 43), 1);
    EXPECT_TRUE(logged("Debug Dump has occurred.  Retrieve file /ffs/dump/fc1.dmp"));
    hwReportRtnSet(old);
    for (auto& r : reports) EXPECT_EQ(r.find("isp: not emulated"), std::string::npos) << r;  // every register the dump reads
    std::vector<UINT8> f = slurp(dir + "/ffs/dump/fc1.dmp");
    ASSERT_FALSE(f.empty());
    Dump d = readDump(f, k.le);
    ASSERT_TRUE(d.ok);
    std::vector<UINT32> ids;
    for (auto& s : d.sets) ids.push_back(s.id);
    // Comparing whole vectors checks the order of the sets too, and that none is missing or extra.
    EXPECT_EQ(ids, k.ids);
    EXPECT_EQ(d.sets[0].n, 16u);
    EXPECT_EQ(d.sets[0].offset, 0u);
    EXPECT_EQ(d.ring[2], 256u);
    EXPECT_EQ(d.ring[3], 64u);
    EXPECT_EQ(d.ringBytes, 32768u);
    // The code RAM holds the image the driver loaded, bytes as the chip keeps them.
    UINT16 addr;
    UINT32 len;
    const UINT16* img = fcFwImage(c->chipType, &addr, &len);
    // The indexes follow the id lists of the two tests: entry 17 is id 23 on the ISP2300, entry 15
    // is id 20 on the ISP2200. Inserting a set earlier in a list shifts them.
    const DumpSet& ram = d.sets[k.le ? 17 : 15];
    EXPECT_EQ(ram.offset, addr);
    EXPECT_EQ(0, memcmp(ram.values.data(), img, 64));
    // The first header as bytes.
    const UINT8 be[16] = {0, 0, 0, 2, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2};
    const UINT8 le[16] = {2, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    // Both arrays spell id 2, length 16, offset 0, id 2. Comparing raw bytes checks the byte order
    // without relying on the reader's own conversion.
    EXPECT_EQ(0, memcmp(f.data(), k.le ? le : be, 16));
}

TEST_F(FcDrv, RestartRequestsAreNotDoubled) {
    boot("isp2200", "");
    upQuiet();
    // Only one controller was booted, so port 2 has nothing to restart.
    EXPECT_EQ(fcRestart(2), -1);
    EXPECT_EQ(fcRestartWithDump(1), 0);
    FcCtrl* c = fcCtrlOf(1);
    // The request only stops the port and leaves monFlag at 1. The flag is still set after the
    // refused second request, and the direct fcRestartISP call then brings the port back.
    EXPECT_EQ(c->running, 0);
    EXPECT_EQ(c->monFlag, 1u);
    EXPECT_EQ(fcRestart(1), -1);  // already stopped: the pending one stands
    EXPECT_EQ(c->monFlag, 1u);
    int r = -1;
    run([&] { r = fcRestartISP(1); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c->running, 1);
}

}  // namespace

namespace {

TEST_F(FcDrv, TheMonitorRescansOncePerOutageAndShowsTheLink) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    c->loopDownSecs = 0;
    settle(30);
    EXPECT_EQ(c->monWord, 2u);  // link up: LED on
    EXPECT_EQ(c->gpioData & 1, 0);
    // Baseline for command 0x64: the count has to stand still while the link is down.
    UINT32 scans = hwIspMailboxCount(hwIspAt(0), 0x64);
    events.clear();
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOP_DOWN, 1);
    settle(60);  // four monitor cycles
    EXPECT_EQ(c->loopDown, 1u);
    EXPECT_EQ(c->monWord, 1u);  // LED off
    // Bit 0 of gpioData is inverted: 0 lights the LED, 1 turns it off.
    EXPECT_EQ(c->gpioData & 1, 1);
    EXPECT_EQ(lastInvWds[0], 0xFFFFu);  // the loop-down rescan was started
    int local = 0;
    for (auto& t : texts()) local += t.find("Starting local scan") != std::string::npos;
    EXPECT_EQ(local, 1);
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x64), scans);  // link down: nothing to read
    // Eight more monitor cycles at the same rate, enough for a repeated rescan to show up in the
    // second count.
    settle(120);
    local = 0;
    for (auto& t : texts()) local += t.find("Starting local scan") != std::string::npos;
    EXPECT_EQ(local, 1);  // once per outage
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOP_DOWN, 0);
    settle(30);
    EXPECT_EQ(c->loopDown, 0u);
    EXPECT_EQ(c->monWord, 2u);
    EXPECT_EQ(c->running, 1);
}

TEST_F(FcDrv, ARestartTakesTheStoredPortModeInSeconds) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    // Another task keeps asking the firmware its state, as
    // the scans and the health check do.
    volatile bool stop = false;
    // The task holds references to locals of this test, so stop is set and time allowed for it to
    // leave before the test returns.
    ktest::spawn("tAsk", 120, [&] {
        while (!stop) {
            fcGetFwState(1);
            taskDelay(2);
        }
    });
    // Mode 3 comes twice, so the last pass shows that the initiator returns after a restart
    // without it.
    struct Case {
        int mode;
        bool initiator;
    } cases[] = {{3, true}, {1, false}, {3, true}};
    for (auto& k : cases) {
        int r = -1;
        run([&] { r = fcPortModeSet(1, k.mode); });
        ASSERT_EQ(r, 0);
        UINT32 inits = hwIspMailboxCount(hwIspAt(0), 0x60);
        ASSERT_EQ(fcRestart(1), 0);
        int t = 0;
        // Both conditions are needed: running alone could still be the state before the restart,
        // and the count alone can rise before the port is up again.
        for (; t < 120 * 60 && !(c->running == 1 && hwIspMailboxCount(hwIspAt(0), 0x60) > inits); t += 5) settle(5);
        EXPECT_LT(t, 5 * 60) << k.mode;  // seconds, not a minute
        settle(60);
        EXPECT_EQ(c->running, 1);
        EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x60) - inits, 1u) << k.mode;  // no retry
        EXPECT_EQ(c->portMode, (UINT32)k.mode);
        if (k.initiator) {
            EXPECT_NE(pFcInCtrls[0], nullptr) << k.mode;
        }
    }
    EXPECT_FALSE(logged("Timeout for mailbox command"));
    stop = true;
    settle(60);
}

TEST_F(FcDrv, ACommandTheRestartCutsShortDoesNotHoldTheMailbox) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_MBOX, 0);  // this one is never answered
    int st = 0;
    ktest::spawn("tAsk", 120, [&] { st = fcGetFwState(1); });
    // Gives the other task time to send its command, so that the restart finds it waiting for an
    // answer.
    settle(5);
    UINT32 inits = hwIspMailboxCount(hwIspAt(0), 0x60);
    ASSERT_EQ(fcRestart(1), 0);
    int t = 0;
    for (; t < 60 * 60 && !(c->running == 1 && hwIspMailboxCount(hwIspAt(0), 0x60) > inits); t += 5) settle(5);
    EXPECT_LT(t, 5 * 60);  // not the sender's 30 s
    // st started at 0, so -3 is what the sender got when the restart ended its wait.
    EXPECT_EQ(st, -3);
    EXPECT_FALSE(logged("Timeout for mailbox command"));
}

TEST_F(FcDrv, AStuckRegisterEndsInAPermanentFaultThatARestartEnds) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_REGISTER, FC_REG_HCCR);  // reads all ones: always busy
    // The wait allows far more than the limit checked below, so a slow fault fails on its time and
    // not on a missing state.
    int t = 0;
    for (; t < 120 * 60 && c->running != 2; t += 15) settle(15);
    EXPECT_EQ(c->running, 2);
    EXPECT_LT(t, 20 * 60);  // no mailbox wait of 30 s on the way
    EXPECT_TRUE(logged("Host to ISP intr pend; SKIP mbox cmd="));
    EXPECT_TRUE(logged("Permanent Fault - Check FC Cables"));
    UINT32 inits = hwIspMailboxCount(hwIspAt(0), 0x60);
    settle(120);
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x60), inits);  // it waits for the operator
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    // A port in permanent fault (running 2) accepts a restart, unlike one already stopped for a
    // pending restart (running 0), where fcRestart gives -1.
    EXPECT_EQ(fcRestart(1), 0);
    for (t = 0; t < 30 * 60 && !(c->running == 1 && hwIspMailboxCount(hwIspAt(0), 0x60) > inits); t += 15) settle(15);
    EXPECT_EQ(c->running, 1);
    EXPECT_GT(hwIspMailboxCount(hwIspAt(0), 0x60), inits);
}

TEST_F(FcDrv, ASilentFirmwareIsRestartedWithADump) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    UINT32 inits = hwIspMailboxCount(hwIspAt(0), 0x60);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_MBOX, 0);
    // The test sends no command itself: the driver's own command 0x69 has to time out and bring on
    // the restart.
    for (int t = 0; t < 60 * 60 && hwIspMailboxCount(hwIspAt(0), 0x60) == inits; t += 30) settle(30);
    settle(60);
    EXPECT_GT(hwIspMailboxCount(hwIspAt(0), 0x60), inits);
    EXPECT_EQ(c->running, 1);
    EXPECT_TRUE(logged("Timeout for mailbox command=0x69"));
    EXPECT_EQ(eventCount(5, 43), 1);
}

}  // namespace
