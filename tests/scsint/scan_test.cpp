// Bus scanning and device creation on the emulated bus: the LUN rules,
// TDEVs with router LUNs and their serial numbers read through internal
// commands, a rescan that keeps them, and the scanning flags.
#include <algorithm>
#include <cstdarg>
#include <vector>

#include "fixture.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintEntry.h"

namespace {

class Scan : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
    }
    // Scans the channel in a task, the clock stepping.
    void scan() {
        ktest::stepped([] { scsiStartController(kChan); }, 6000);
        for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
    }
    TDEV* at(int id, int lun) { return static_cast<TDEV*>(mapFindScsiDev(kChan, id, lun)); }
};

TEST_F(Scan, LunsFoundBecomeTdevsWithRouterLuns) {
    unit(0);
    HwLu* two0 = unit(2, 0);
    unit(2, 1);
    HwLu* tape = unit(3, 0, HW_LU_TAPE, "BFTEST", "TAPE");
    channel();
    scan();
    ASSERT_NE(at(0, 0), nullptr);
    ASSERT_NE(at(2, 0), nullptr);
    ASSERT_NE(at(2, 1), nullptr);
    ASSERT_NE(at(3, 0), nullptr);
    EXPECT_EQ(at(2, 2), nullptr);
    EXPECT_EQ(lstCount(&ch->tdevs), 4);
    EXPECT_EQ(ch->scanCount, 0);
    TDEV* t = at(3, 0);
    EXPECT_EQ(t->CtrlType, (UINT32)TDEV_CTRL_SCSI);
    EXPECT_EQ(t->DeviceType, 1u);
    EXPECT_EQ(memcmp(t->inquiry + 16, "TAPE", 4), 0);
    EXPECT_NE(t->CLE, nullptr);  // every device keeps a command log, disks too
    EXPECT_NE(at(0, 0)->CLE, nullptr);
    EXPECT_NE(t->ops.parse, nullptr);
    EXPECT_TRUE(hwLuIdentity(tape) != nullptr);
    int devIds[3] = {mapGetDevLunByHandle(at(0, 0)), mapGetDevLunByHandle(at(2, 0)), mapGetDevLunByHandle(at(2, 1))};
    for (int d : devIds) EXPECT_GE(d, 0);
    EXPECT_NE(devIds[0], devIds[1]);
    // The serial number, read through the internal nexus: page 80h.
    EXPECT_EQ(t->serial[1], 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t->serial + 4), t->serial[3]), "SER0300");
    int chan = -1, id = -1, lun = -1;
    EXPECT_EQ(scsintGetInfo(at(2, 1), &chan, &id, &lun, nullptr, nullptr), 0);
    EXPECT_EQ(chan, kChan);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(lun, 1);
    // A second scan keeps every device with its router LUN.
    hwLuTraceClear(two0);
    scan();
    EXPECT_EQ(lstCount(&ch->tdevs), 4);
    EXPECT_EQ(mapGetDevLunByHandle(at(0, 0)), devIds[0]);
    EXPECT_EQ(mapGetDevLunByHandle(at(2, 1)), devIds[2]);
    EXPECT_GE(hwLuTraceCount(two0), 1);
}

TEST_F(Scan, QualifierThreeOnLunZeroEndsTheId) {
    // Id 5 has no LUN 0: its LUN 0 answers qualifier 3, so LUN 1 is never asked.
    HwLu* hidden = unit(5, 1);
    unit(6, 0);
    channel();
    scan();
    EXPECT_EQ(at(5, 1), nullptr);
    EXPECT_EQ(hwLuTraceCount(hidden), 0);
    EXPECT_NE(at(6, 0), nullptr);
    EXPECT_EQ(lstCount(&ch->tdevs), 1);
    // No alternate id configured: the highest id below 7 with no LUN found.
    EXPECT_EQ(c->altId, 5);
}

TEST_F(Scan, QualifierOneSkipsTheLunAndTheScanGoesOn) {
    // Id 4's LUN 1 could be there but is not connected (qualifier 1): no
    // device for it, and LUN 2 behind it is still found.
    unit(4, 0);
    unit(4, 1, HW_LU_DISK, "BFTEST", "DISK", 1);
    unit(4, 2);
    channel();
    scan();
    EXPECT_NE(at(4, 0), nullptr);
    EXPECT_EQ(at(4, 1), nullptr);
    EXPECT_NE(at(4, 2), nullptr);
    EXPECT_EQ(lstCount(&ch->tdevs), 2);
}

TEST_F(Scan, InternalCommandsAndTheirResults) {
    unit(1);
    channel();
    scan();
    TDEV* t = at(1, 0);
    ASSERT_NE(t, nullptr);
    ktest::stepped(
        [&] {
            UINT8 buf[64] = {};
            EXPECT_EQ(sendInq(t, buf, 0, 0, 0), 0);
            EXPECT_EQ(memcmp(buf + 8, "BFTEST", 6), 0);
            EXPECT_TRUE(buf[5] & 0x40);
            UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
            int resid = -1;
            EXPECT_EQ(sendScsiCdb(t, tur, nullptr, 0, &resid), 0);
            EXPECT_EQ(resid, 0);
            // An opcode no parse handles: CHECK CONDITION, resid = len.
            UINT8 rc[10] = {0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            EXPECT_EQ(sendScsiCdb(t, rc, buf, 8, &resid), 2);
            EXPECT_EQ(resid, 8);
            ITL* itl = scItlGet(t);
            ASSERT_NE(itl, nullptr);
            EXPECT_EQ(scItlGet(t), itl);  // made once
            EXPECT_EQ(itl->sense[2] & 0x0F, 5);
            EXPECT_EQ(itl->sense[12], 0x20);
            UINT8 page[64] = {};
            EXPECT_GT(scsiGet83(t, page, sizeof page), 4);
            EXPECT_EQ(page[1], 0x83);
            EXPECT_EQ(scItlGet(nullptr), nullptr);
        },
        3000);
}

TEST_F(Scan, ATimedOutInquiryEndsTheScanWithNothingLeftCounted) {
    HwLu* slow = unit(1);
    unit(3);
    channel();
    HwLuFault f;
    memset(&f, 0, sizeof f);
    f.kind = HW_LU_FAULT_HANG;
    f.opcode = 0x12;
    ASSERT_EQ(hwLuFaultSet(slow, &f), 0);
    scan();
    EXPECT_EQ(ch->scanCount, 0);
    EXPECT_EQ(at(3, 0), nullptr);  // the scan ended at id 1
    EXPECT_EQ(scsiIsScanning(kChan), 0);
}

}  // namespace

namespace {

TEST_F(Scan, AChannelCountsAsScanningFromTheRequestUntilItsDevicesStart) {
    unit(1);
    unit(3);
    channel();
    ASSERT_EQ(scsiScanning, 1);  // one channel made
    // The watch starts first: a channel not scanned yet keeps it waiting.
    int watch = taskSpawn("sWatch", 150, 0, 8192, PF_FUNC(scsiScanningWatchTask));
    ASSERT_NE(watch, ERROR);
    ktest::step(3);
    EXPECT_EQ(scsiScanning, 1);
    int tid = scsiRescanFlag(kChan, 1);
    ASSERT_NE(tid, ERROR);
    // Before the scan task has run at all, the channel already counts.
    EXPECT_TRUE(scsiIsScanning(kChan));
    ktest::step(3);
    EXPECT_EQ(scsiScanning, 1);
    for (int k = 0; k < 3000 && scsiScanning != 0; k++) ktest::step(1);
    EXPECT_EQ(scsiScanning, 0);
    EXPECT_EQ(ch->scanCount, 0);
    // By then every device had started.
    EXPECT_NE(at(1, 0), nullptr);
    EXPECT_NE(at(3, 0), nullptr);
    EXPECT_EQ(lstCount(&ch->tdevs), 2);
}

}  // namespace

// The log lines the layer wrote, with the tick each came at.
std::vector<std::pair<unsigned, std::string>> logged;

extern "C" int __wrap_csLogMsg(UINT32, const char* format, ...) {
    char text[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    logged.emplace_back((unsigned)tickGet(), text);
    return -1;  // as the event service answers before it starts
}

namespace {

TEST_F(Scan, RescanPassesComeAboutThirtyOneSecondsApartAndFollowTheCount) {
    unit(0);
    channel();
    scan();
    logged.clear();
    scsiScanCount = 2;
    unsigned start = (unsigned)tickGet();
    ASSERT_NE(taskSpawn((char*)"sScan", 90, 0, 8192, PF_FUNC(scsiRescanTask)), ERROR);
    ktest::step(1);
    EXPECT_EQ(INIT_RESCAN, 1);
    int before = scsiRescanRequested[kChan];
    std::vector<unsigned> passes;
    bool complete = false;
    for (int k = 0; k < 3 * 1900 && !complete; k++) {
        ktest::step(1);
        if (k == 100) scsiScanCount = 3;  // the limit is read again every pass
        for (auto& l : logged) {
            if (l.second.rfind("SCSI Rescan Pass ", 0) == 0 && l.second.find("Complete") == std::string::npos &&
                passes.size() < 4 && std::find(passes.begin(), passes.end(), l.first) == passes.end())
                passes.push_back(l.first);
            if (l.second == "SCSI Rescan Passes Are Complete") complete = true;
        }
    }
    ASSERT_TRUE(complete);
    ASSERT_EQ(passes.size(), 3u);
    for (size_t n = 0; n < passes.size(); n++) {
        // One channel: its request, 60 ticks, then 1800 ticks, each pass.
        unsigned want = start + (unsigned)(n + 1) * 1860;
        EXPECT_GE(passes[n], want) << n;
        EXPECT_LE(passes[n], want + 20) << n;
    }
    std::vector<std::string> texts;
    for (auto& l : logged)
        if (l.second.rfind("SCSI Rescan", 0) == 0) texts.push_back(l.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"SCSI Rescan Pass 0", "SCSI Rescan Pass 1", "SCSI Rescan Pass 2",
                                               "SCSI Rescan Passes Are Complete"}));
    EXPECT_EQ(scsiRescanRequested[kChan] - before, 2);  // the first pass's request came before the count was read
    EXPECT_EQ(INIT_RESCAN, 0);
    for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);

    // No passes: complete at once.
    logged.clear();
    scsiScanCount = 0;
    ASSERT_NE(taskSpawn((char*)"sScan", 90, 0, 8192, PF_FUNC(scsiRescanTask)), ERROR);
    ktest::step(2);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].second, "SCSI Rescan Passes Are Complete");
}

TEST_F(Scan, UltraTwoRescanNamesChannelsFiveToTen) {
    int before[17];
    memcpy(before, scsiRescanRequested, sizeof before);
    EXPECT_EQ(xscsiRescan(7), -1);
    EXPECT_EQ(xscsiRescan(-1), -1);
    EXPECT_EQ(memcmp(before, scsiRescanRequested, sizeof before), 0);
    xscsiRescan(1);
    xscsiRescan(6);
    EXPECT_EQ(scsiRescanRequested[5] - before[5], 1);
    EXPECT_EQ(scsiRescanRequested[10] - before[10], 1);
    EXPECT_EQ(scsiRescanRequested[4], before[4]);
}

}  // namespace

namespace {

// READ CAPACITY answering NOT READY on a rescan: the disk the hosts have
// keeps its router LUN and its one SctDev, with 0 blocks until the capacity
// reads again. A disk first found so is not presented until a later scan
// reads its capacity, and then on the SctDev the channel already had.
TEST_F(Scan, ACapacityThatCannotBeReadOnARescanKeepsTheDisk) {
    HwLu* live = unit(0);
    HwLu* late = unit(1);
    channel();
    HwLuFault f;
    memset(&f, 0, sizeof f);
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0x25;
    f.key = 0x02, f.asc = 0x04, f.ascq = 0x01;
    ASSERT_EQ(hwLuFaultSet(late, &f), 0);
    scan();
    TDEV* t = at(0, 0);
    ASSERT_NE(t, nullptr);
    int devId = mapGetDevLunByHandle(t);
    EXPECT_GE(devId, 0);
    EXPECT_EQ(t->blocks, 4095u);
    EXPECT_EQ(at(1, 0), nullptr);
    EXPECT_EQ(lstCount(&ch->tdevs), 2);

    ASSERT_EQ(hwLuFaultSet(live, &f), 0);
    scan();
    EXPECT_EQ(at(0, 0), t);
    EXPECT_EQ(mapGetDevLunByHandle(t), devId);
    EXPECT_EQ(t->blocks, 0u);
    EXPECT_EQ(t->blockSize, 512u);
    EXPECT_EQ(lstCount(&ch->tdevs), 2);

    hwLuFaultClear(live);
    hwLuFaultClear(late);
    scan();
    EXPECT_EQ(at(0, 0), t);
    EXPECT_EQ(mapGetDevLunByHandle(t), devId);
    EXPECT_EQ(t->blocks, 4095u);
    ASSERT_NE(at(1, 0), nullptr);
    EXPECT_EQ(at(1, 0)->blocks, 4095u);
    EXPECT_EQ(lstCount(&ch->tdevs), 2);
}

}  // namespace

namespace {

// A CD without its medium fails its setup's READ CAPACITY; it is a device
// all the same and gets what every started device gets.
TEST_F(Scan, ASetupThatFailsStillGetsTheDevicesVersionAndSerial) {
    HwLu* cd = unit(2, 0, HW_LU_CDROM, "BFTEST", "CDROM");
    ASSERT_EQ(hwLuMediumUnload(cd), 0);
    channel();
    scan();
    TDEV* t = at(2, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ansiVersion, 3);
    EXPECT_EQ(t->serial[1], 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t->serial + 4), t->serial[3]), "SER0200");
}

}  // namespace

namespace {

// A disk's spin-up by its TEST UNIT READY answers: START UNIT where it asks
// for one, no TDEV where it says it never will be ready, and the log line
// of a disk that did not start in four tries.
TEST_F(Scan, ADiskIsSpunUpByWhatItsTestUnitReadyAnswers) {
    struct Case {
        const char* name;
        int key, asc, ascq, count;
        bool started, tdev, wouldNotStart;
    } cases[] = {
        {"not ready, START UNIT needed", 2, 0x04, 0x02, 1, true, true, false},
        {"not ready, manual intervention", 2, 0x04, 0x03, 0, false, false, false},
        {"medium error every time", 3, 0x11, 0x00, 0, false, true, true},
    };
    HwLu* units[3];
    for (int k = 0; k < 3; k++) {
        const Case& c = cases[k];
        units[k] = unit(1 + k);
        HwLuFault f;
        memset(&f, 0, sizeof f);
        f.kind = HW_LU_FAULT_CHECK;
        f.opcode = 0x00;
        f.count = c.count;
        f.key = c.key, f.asc = c.asc, f.ascq = c.ascq;
        ASSERT_EQ(hwLuFaultSet(units[k], &f), 0);
    }
    channel();
    logged.clear();
    scan();
    for (int k = 0; k < 3; k++) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        bool startUnit = false;
        HwLuTraceEntry e;
        for (int n = 0; n < hwLuTraceCount(units[k]); n++)
            if (hwLuTraceGet(units[k], n, &e) == 0 && e.cdb[0] == 0x1B) startUnit = true;
        EXPECT_EQ(startUnit, c.started);
        EXPECT_EQ(at(1 + k, 0) != nullptr, c.tdev);
        char text[64];
        snprintf(text, sizeof text, "ID %d, Lun 0 Sts 2 Disk would not start", 1 + k);
        bool line = false;
        for (const auto& l : logged) line |= l.second.rfind(text, 0) == 0;
        EXPECT_EQ(line, c.wouldNotStart);
    }
}

}  // namespace
