// The device map: router LUNs by address, unique id and path mode, pairs,
// the limits of the table and of the records, and the map file in each of
// its versions.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/nvfs.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "support/capture.h"

namespace {

struct Map : nvfs::NvfsTest {
    explicit Map(int priority = 100) : NvfsTest(priority) {}
    TDEV dev[8]{};
    void SetUp() override {
        NvfsTest::SetUp();
        mapDatabase = nullptr;
        mapDevTableMutex = mapDevMapMutex = nullptr;
    }
    void start() { mapInit(); }
    std::string file() { return get("config/device.map"); }
};

TEST_F(Map, PairsAndReuseByAddress) {
    start();
    ASSERT_EQ(0, mapScsiSeqDev(1, 2, 0, 0, 0, &dev[0]));
    EXPECT_EQ(0, mapGetDevLunByHandle(&dev[0]));
    EXPECT_EQ(2, mapNumMaps);  // its LUN + 1 is kept at router LUN 1
    ASSERT_EQ(0, mapScsiDev(1, 3, 0, 0, 0, &dev[1]));
    EXPECT_EQ(2, mapGetDevLunByHandle(&dev[1]));
    // The drive's next LUN finds the reserved partner.
    ASSERT_EQ(0, mapScsiDev(1, 2, 1, 0, 0, &dev[2]));
    EXPECT_EQ(1, mapGetDevLunByHandle(&dev[2]));
    // Withdrawn and found again: the same router LUN; another device at the
    // address gets it too (SCSI matches by address only).
    mapDeleteDevice(&dev[1]);
    EXPECT_EQ(nullptr, mapGetDeviceFromSsaLun(2));
    ASSERT_EQ(0, mapScsiDev(1, 3, 0, 0, 0, &dev[3]));
    EXPECT_EQ(2, mapGetDevLunByHandle(&dev[3]));
    // Records at 0, 1, 2 and (made here) 4: a pair skips 3 (no free partner).
    ASSERT_EQ(0, mapAddDevice(4, &dev[4], 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    ASSERT_EQ(0, mapScsiSeqDev(2, 5, 0, 0, 0, &dev[5]));
    EXPECT_EQ(6, mapGetDevLunByHandle(&dev[5]));
    ASSERT_EQ(0, mapScsiDev(2, 6, 0, 0, 0, &dev[6]));
    EXPECT_EQ(3, mapGetDevLunByHandle(&dev[6]));
    EXPECT_EQ(0, mapGetNextDevice(-1, nullptr, -1));
    EXPECT_EQ(-1, mapGetNextDevice(2047, nullptr, -1));
    EXPECT_EQ(6, mapGetNextDevice(4, nullptr, MAP_TYPE_SCSI));
    // Out-of-range addresses are refused at once.
    EXPECT_EQ(-1, mapScsiDev(1, 16, 0, 0, 0, &dev[7]));
    EXPECT_EQ(-1, mapAddFcalDev(1, 127, &dev[7], 1, 2, 0, nullptr, nullptr));
    EXPECT_EQ(-1, mapSsaDev(1, 48, 0, 0, 0, &dev[7], 1, 2));
}

TEST_F(Map, UniqueIdAndPathModes) {
    start();
    ASSERT_EQ(0, mapSsaDev(1, 0, 0, 0, 0, &dev[0], 0x5000, 0x77));
    mapRemoveSsaDev(0x5000, 0x77);
    ASSERT_EQ(0, mapSsaDev(2, 3, 0, 0, 0, &dev[1], 0x5000, 0x77));
    EXPECT_EQ(0, mapGetDevLunByHandle(&dev[1]));

    UINT8 sn[16] = {0, 0x80, 0, 6, 'S', 'E', 'R', '1', '2', '3'};
    UINT8 unk[16] = {0, 0x80, 0, 8, 'u', 'n', 'k', 'n', 'o', 'w', 'n', '!'};
    struct Case {
        int mode;
        const UINT8* serial;
        bool same;
    } cases[] = {
        {MAP_PATH_SINGLE, sn, true},
        {MAP_PATH_MANUAL, sn, false},
        {MAP_PATH_AUTO, sn, true},
        {MAP_PATH_AUTO, unk, false},
    };
    UINT32 wwn = 0x100;
    for (const Case& c : cases) {
        mapPathMode = c.mode;
        wwn++;
        // The same device LUN seen on port 1, then (another path) on port 2.
        ASSERT_EQ(0, mapAddFcalDev(1, 2, &dev[2], 0x21000000, wwn, 0, c.serial, nullptr));
        int first = mapGetDevLunByHandle(&dev[2]);
        MapSerial s{};
        s.len = c.serial[3];
        memcpy(s.text, c.serial + 4, s.len);
        UINT32 mode = 9;
        void* h = mapFindFcalDev(2, 0x21000000, c.mode == MAP_PATH_AUTO ? 0 : wwn, 0, &mode, &s);
        EXPECT_EQ(c.same, h == &dev[2]) << "mode " << c.mode;
        ASSERT_EQ(0, mapAddFcalDev(2, 2, &dev[3], 0x21000000, wwn, 0, c.serial, nullptr));
        int second = mapGetDevLunByHandle(&dev[3]);
        EXPECT_EQ(c.same, first == second) << "mode " << c.mode << ": " << first << " " << second;
        mapDeleteDevice(&dev[2]);
        mapDeleteDevice(&dev[3]);
    }
}

TEST_F(Map, LimitsOfTheTableAndOfTheRecords) {
    start();
    mapUpdateMapFile = 0;
    static TDEV many[MAP_MAX_DEVS + 1];
    // Every router LUN has a record; a new device gets none and its slot
    // goes back, so rescans do not use the table up.
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        mapDatabase[d] = MapRecord{MAP_TYPE_SCSI, 3 + (UINT32)d / 512, (UINT32)d / 32 % 16, (UINT32)d % 32, 0, 0, (UINT32)d, {}, 0};
        devIdBitMap[d / 32] |= 1u << (d % 32);
    }
    mapNumMaps = MAP_MAX_DEVS;
    for (int i = 0; i < 3000; i++) ASSERT_EQ(-1, mapScsiDev(9, 0, 0, 0, 0, &many[0]));
    EXPECT_EQ(0, mapNumDevices);
    // Known devices are still presented.
    ASSERT_EQ(0, mapScsiDev(3, 1, 2, 0, 0, &many[0]));
    EXPECT_EQ(34, mapGetDevLunByHandle(&many[0]));
    mapDeleteDevice(&many[0]);
    // The 2048th live device gets a slot, the 2049th none.
    for (int d = 0; d < MAP_MAX_DEVS; d++) ASSERT_EQ(0, mapScsiDev(3 + d / 512, d / 32 % 16, d % 32, 0, 0, &many[d])) << d;
    EXPECT_EQ(MAP_MAX_DEVS, mapNumDevices);
    EXPECT_EQ(-1, mapScsiDev(3, 0, 0, 0, 0, &many[MAP_MAX_DEVS]));
    // REPORT LUNS data names router LUNs above 255 by flat addressing.
    static UINT8 luns[8 + 8 * MAP_MAX_DEVS];
    int len = 0;
    mapGetLuns(0, luns, &len);
    EXPECT_EQ(8 + 8 * MAP_MAX_DEVS, len);
    EXPECT_EQ(8u * MAP_MAX_DEVS, bfGetBe32(luns));
    EXPECT_EQ(0x41, luns[8 + 8 * 300]);
    EXPECT_EQ(300 & 0xFF, luns[8 + 8 * 300 + 1]);
    EXPECT_EQ(0x47, luns[8 + 8 * 2047]);
    EXPECT_EQ(0xFF, luns[8 + 8 * 2047 + 1]);
    EXPECT_EQ(0, luns[8 + 8 * 5]);
    // Page 0x30 lists router LUNs below 256 only, at most 255 of them.
    static UINT8 page[2 + 600];
    EXPECT_EQ(257, mapCreateBnxAwareMap(page, 0));
    EXPECT_EQ(255, page[1]);
}

TEST_F(Map, OldVersionsAreReadAndRewrittenAsVersionTwo) {
    struct Case {
        const char* what;
        std::string bytes;
        int records;
    } cases[] = {
        {"version 1", "4 1 2 0 20000010 abcd 0\n3 1 5 0 21000000 1234 7\n2 0 0 3 5000 6000 9\n", 3},
        {"version 0",
         std::string("\x04\x01\x02\x00\x20\x00\x00\x10\x00\x00\xab\xcd\x00\x00\x00\x00", 16) +
             std::string("\x03\x01\x05\x00\x21\x00\x00\x00\x00\x00\x12\x34\x00\x00\x00\x07", 16) +
             std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8),
         2},
    };
    for (const Case& c : cases) {
        put("config/device.map", c.bytes);
        start();
        EXPECT_EQ(c.records, mapNumMaps) << c.what;
        EXPECT_EQ(2, mapState);
        std::string f = file();
        EXPECT_EQ(0u, f.find("mapfile version 2\n4 001 002 000 20000010 0000abcd 000 0 \"\"\n")) << f;
        EXPECT_NE(std::string::npos, f.find("3 001 005 000 21000000 00001234 007 0 \"\"\n")) << f;
    }
}

TEST_F(Map, BadFilesAndRecords) {
    put("config/device.map", "mapfile version 3\n4 001 002 000 20000010 0000abcd 000 0 \"\"\n");
    start();
    EXPECT_EQ(1, mapState);
    EXPECT_EQ(0, mapNumMaps);
    // A header without its number is no version 0 file of binary records.
    put("config/device.map", "mapfile version x\n4 001 002 000 20000010 0000abcd 000 0 \"\"\n");
    int version = 0;
    const char head[] = "mapfile version x\n";
    EXPECT_EQ(-1, mapParseMapFile(reinterpret_cast<const UINT8*>(head), (int)sizeof head - 1, nullptr, nullptr, &version));
    EXPECT_EQ(-1, version);
    mapReadMapFile(nullptr, 1);
    EXPECT_EQ(0, mapNumMaps);
    put("config/device.map",
        "mapfile version 2\n4 001 002 000 20000010 0000abcd 005 0 \"a\"\n4 001 003 000 20000010 0000abcd 005 0 "
        "\"b\"\n4 001 004 000 0 0 2048 0 \"\"\n4 001 006 000 0 0 006 1 \"\"\nnot a record\n4 1 7 0 0 0 8 0 \"\"\n");
    EXPECT_EQ(4, mapReadMapFile(nullptr, 1));
    EXPECT_EQ(2, mapNumMaps);
    EXPECT_EQ(2u, mapDatabase[5].tId);  // the first line for a devId wins
    EXPECT_EQ(1u, mapDatabase[6].pathMode);
}

TEST_F(Map, SerialsRoundTripAndAnEmptyMapIsWrittenEmpty) {
    start();
    MapSerial s{};
    const char* text = "A\"B\\C D";
    s.len = (UINT8)strlen(text);
    memcpy(s.text, text, s.len);
    ASSERT_EQ(0, mapAddDevice(-1, &dev[0], 0xFF, 0xFF, 0xFF, 0x21000000, 0x42, 1, 2, 0, MAP_TYPE_FCAL, 0, &s,
                              nullptr));
    std::string f = file();
    EXPECT_NE(std::string::npos, f.find("\"A\\\"B\\\\C D\"\n")) << f;
    mapDeleteDevice(&dev[0]);
    EXPECT_EQ(1, mapReadMapFile(nullptr, 1));
    EXPECT_EQ(s.len, mapDatabase[0].serial.len);
    EXPECT_EQ(0, memcmp(s.text, mapDatabase[0].serial.text, s.len));
    // With every record dropped the file holds no record either.
    EXPECT_EQ(0, mapWinnowDatabase());
    EXPECT_EQ("mapfile version 2\n", file());
    EXPECT_EQ(0, mapReadMapFile(nullptr, 1));
    EXPECT_EQ(0, mapNumMaps);
}

TEST_F(Map, TheSnmpEditFileIsCheckedBeforeItReplacesTheMap) {
    start();
    ASSERT_EQ(0, mapScsiDev(1, 2, 0, 0, 0, &dev[0]));
    std::string before = file();
    for (const char* bad : {"", "4 1 2 0 0 0 1\ngarbage\n", "mapfile version 7\n"}) {
        put("config/device.tmp", bad);
        EXPECT_EQ(-1, deviceMapCommitTempFile("/nvfs/config/device.tmp")) << bad;
        EXPECT_EQ(before, file()) << bad;
    }
    EXPECT_EQ(-1, deviceMapCommitTempFile(nullptr));
    put("config/device.tmp", "4 1 2 0 0 0 9\n");
    EXPECT_EQ(0, deviceMapCommitTempFile("/nvfs/config/device.tmp"));
    EXPECT_EQ("4 1 2 0 0 0 9\n", file());
    // The running map is not re-read.
    EXPECT_EQ(0, mapGetDevLunByHandle(&dev[0]));
}

TEST_F(Map, CommandsShowWinnowAndThePathMode) {
    start();
    ASSERT_EQ(0, mapScsiDev(1, 2, 0, 0, 0, &dev[0]));
    ASSERT_EQ(0, mapScsiDev(1, 3, 0, 0, 0, &dev[1]));
    std::string out = ktest::captured([] { mapShowDatabase(); });
    EXPECT_NE(std::string::npos, out.find("001    SCSI  001   003  000   ")) << out;
    out = ktest::captured([] { mapShowDevs(); });
    EXPECT_NE(std::string::npos, out.find("000    SCSI  001   002  000   2000")) << out;
    mapDeleteDevice(&dev[1]);
    EXPECT_EQ(2, mapWinnowDatabaseLun(0));
    out = ktest::captured([] { EXPECT_EQ(2, mapWinnowDatabaseLun(4000)); });
    EXPECT_EQ("mapWinnowDatabaseLun: lun 4000 is out of range\n", out);
    EXPECT_EQ(1, mapWinnowDatabase());
    out = ktest::captured([] { EXPECT_EQ(-1, mapMultipathSet(3)); });
    EXPECT_NE(std::string::npos, out.find("mapMultipathSet: Usage Error")) << out;
    out = ktest::captured([] { EXPECT_EQ(2, mapMultipathSet(2)); });
    EXPECT_EQ("Multipath mode set to automatic mode.\n", out);
    UINT32 row[32];
    EXPECT_EQ(0, deviceMapSnmpGet(row, -1, 1));
    EXPECT_EQ(0u, row[1]);
    EXPECT_EQ(-1, deviceMapSnmpGet(row, 2047, 1));
}

}  // namespace

namespace {

std::vector<std::array<UINT32, 3>> events;
void record(CsEventMessage* m, void*) { events.push_back({m->evCode.get(), csEvWord(m, 0), csEvWord(m, 1)}); }

struct MapCmds : Map {
    MapCmds() : Map(200) {}
    void SetUp() override {
        Map::SetUp();
        int r = -1;
        nvfs::stepped([&] { r = csSrvcInit(0, 0, 0, 0); });
        ASSERT_EQ(0, r);
        int h;
        ASSERT_EQ(0, csRegEventNotify(MAP_EVCLASS, CS_ANY, record, nullptr, 0, &h));
        events.clear();
    }
    void TearDown() override {
        nvfs::stepped([] { csSrvcShutDown(16); });
        Map::TearDown();
    }
    // The task's standard input reads these keys.
    void keys(const std::string& text) {
        put("keys", text);
        int fd = pf_open("/nvfs/keys", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ioTaskStdSet(0, STD_IN, fd);
        ioGlobalStdSet(STD_IN, fd);
    }
    void deliver() { nvfs::stepped([] { taskDelay(2); }, 50); }
};

}  // namespace

TEST_F(MapCmds, CompressRenumbersAndAnnouncesEveryMove) {
    start();
    const int at[3] = {3, 7, 12};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, mapAddDevice(at[i], &dev[i], 0xFF, 0xFF, 0xFF, 0, 0, 1, i, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    ASSERT_EQ(0, mapAddDevice(20, &dev[3], 0xFF, 0xFF, 0xFF, 0, 0, 1, 9, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    mapDeleteDevice(&dev[3]);  // an absent device's record goes too
    deliver();
    events.clear();
    keys("yn");
    std::string out = ktest::captured([] { EXPECT_EQ(3, mapCompressDatabase()); });
    EXPECT_NE(std::string::npos, out.find("PVL Access NOT Cleared")) << out;
    deliver();
    for (int i = 0; i < 3; i++) EXPECT_EQ(i, mapGetDevLunByHandle(&dev[i]));
    std::vector<std::array<UINT32, 3>> want;
    // Every withdrawal comes before any presentation.
    for (int i = 0; i < 3; i++) want.push_back({MAP_EV_WITHDRAWN, (UINT32)at[i], (UINT32)(uintptr_t)&dev[i]});
    for (int i = 0; i < 3; i++) want.push_back({MAP_EV_PRESENTED, (UINT32)i, (UINT32)(uintptr_t)&dev[i]});
    EXPECT_EQ(want, events);
    std::string f = file();
    EXPECT_EQ(4, std::count(f.begin(), f.end(), '\n')) << f;
    EXPECT_EQ(std::string::npos, f.find(" 020 ")) << f;
}

TEST_F(MapCmds, EventsOfAddsRemovesAndRefusals) {
    start();
    ASSERT_EQ(0, mapScsiDev(1, 2, 0, 0, 0, &dev[0]));
    mapDeleteDevice(&dev[0]);
    mapNumMaps = 0;
    for (int d = 0; d < MAP_MAX_DEVS; d++) devIdBitMap[d / 32] = 0xFFFFFFFFu;
    EXPECT_EQ(-1, mapScsiDev(1, 3, 0, 0, 0, &dev[1]));
    deliver();
    UINT32 h = (UINT32)(uintptr_t)&dev[0];
    EXPECT_EQ((std::vector<std::array<UINT32, 3>>{{MAP_EV_PRESENTED, 0, h}, {MAP_EV_WITHDRAWN, 0, h},
                                                  {MAP_EV_NO_LUN, 0, 0}}),
              events);
}

TEST_F(MapCmds, RebuildAsksForALowerCaseYes) {
    start();
    ASSERT_EQ(0, mapScsiDev(1, 2, 0, 0, 0, &dev[0]));
    ASSERT_TRUE(exists("config/device.map"));
    keys("Nq");
    std::string out = ktest::captured([] { EXPECT_EQ(0, mapRebuildDatabase()); });
    EXPECT_NE(std::string::npos, out.find("\nAborted\n")) << out;
    EXPECT_TRUE(exists("config/device.map"));
    keys("Yynn");
    nvfs::stepped([&] { out = ktest::captured([] { EXPECT_EQ(0, mapRebuildDatabase()); }); });
    EXPECT_EQ(2, ktest::count(out, "Do you want to clear the Device Map? (y or n) ")) << out;
    EXPECT_NE(std::string::npos, out.find("PVL Access NOT Cleared - Reboot now?")) << out;
    EXPECT_FALSE(exists("config/device.map"));
}

namespace {

int removed;  // the last handle's remove calls
int removeDev(void* h) {  // as a device's own remove does: it leaves the table
    removed++;
    mapDeleteDevice(h);
    return 0;
}
int refuseRemove(void*) { return -1; }

}  // namespace

TEST_F(MapCmds, RemoveAsksThenDropsTheDeviceAndItsRecord) {
    start();
    ASSERT_EQ(0, mapAddDevice(4, &dev[0], 0xFF, 0xFF, 0xFF, 0, 0, 1, 2, 0, MAP_TYPE_SCSI, 0, nullptr, removeDev));
    ASSERT_EQ(0, mapAddDevice(5, &dev[1], 0xFF, 0xFF, 0xFF, 0, 0, 1, 3, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    ASSERT_EQ(0, mapAddDevice(6, &dev[2], 0xFF, 0xFF, 0xFF, 0, 0, 1, 4, 0, MAP_TYPE_SCSI, 0, nullptr, refuseRemove));
    removed = 0;
    struct Case {
        int devId;
        const char* keys;
        int result;
        int removes;
        const char* text;
    } cases[] = {
        {4, "n", 0, 0, nullptr},        // not confirmed: nothing changes
        {-1, "", 0, 0, nullptr},        // out of range, no question
        {2048, "", 0, 0, nullptr},
        {9, "y", 0, 0, nullptr},        // nobody there
        {5, "y", 0, 0, "This type of device can not be removed.\n"},
        {6, "y", 0, 0, nullptr},        // the device's own remove refuses
        {4, "xy", 1, 1, nullptr},       // other keys ask again
    };
    for (const Case& c : cases) {
        keys(c.keys);
        removed = 0;
        int r = -9;
        std::string out;
        nvfs::stepped([&] { out = ktest::captured([&] { r = mapRemoveDevice(c.devId); }); });
        EXPECT_EQ(c.result, r) << c.devId << " " << c.keys;
        EXPECT_EQ(c.removes, removed) << c.devId;
        if (c.text) {
            EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        }
    }
    EXPECT_EQ(-1, mapGetDevLunByHandle(&dev[0]));
    EXPECT_EQ(5, mapGetDevLunByHandle(&dev[1]));
    // The management station's removal: no message, and 0 for a device
    // without callback as for any it cannot remove.
    std::string said = ktest::captured([&] { EXPECT_EQ(0, mapRemoveDeviceSnmp(5)); });
    EXPECT_EQ("", said);
    std::string f = file();  // the records of 5 and 6 stay
    EXPECT_EQ(3, std::count(f.begin(), f.end(), '\n')) << f;
    EXPECT_EQ(std::string::npos, f.find(" 004 0 \"")) << f;
    EXPECT_NE(std::string::npos, f.find(" 005 0 \"")) << f;
}

TEST_F(MapCmds, VpdShowPrintsEveryCachedPageOfEveryLun) {
    start();
    ASSERT_EQ(0, mapAddDevice(3, &dev[0], 0xFF, 0xFF, 0xFF, 0, 0, 1, 2, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    ASSERT_EQ(0, mapAddDevice(4, &dev[1], 0xFF, 0xFF, 0xFF, 0, 0, 1, 3, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    struct Page {
        NODE node;
        UINT8 bytes[40];
    };
    static Page p1{}, p2{};
    const UINT8 a[] = {0x00, 0x80, 0x00, 0x04, 'S', 'N', '0', '1'};
    memcpy(p1.bytes, a, sizeof a);
    p2.bytes[1] = 0xC0;
    p2.bytes[3] = 20;  // 24 bytes: a line break after the 20th
    for (int i = 0; i < 20; i++) p2.bytes[4 + i] = (UINT8)i;
    lstInit(&dev[0].vpdList);
    lstInit(&dev[1].vpdList);
    lstAdd(&dev[0].vpdList, &p1.node);
    lstAdd(&dev[0].vpdList, &p2.node);
    std::string out = ktest::captured([] { EXPECT_EQ(0, mapShowVPD()); });
    EXPECT_EQ(1, ktest::count(out, "vpd Information for lun ")) << out;  // the LUN without pages is left out
    EXPECT_NE(std::string::npos, out.find("vpd Information for lun 3\n00 80 00 04 53 4e 30 31 \n\n")) << out;
    EXPECT_NE(std::string::npos,
              out.find("00 c0 00 14 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 12 13 \n\n"))
        << out;
}

namespace {

std::vector<int> inqSeen;  // per INQUIRY: 1 when another task could take the table mutex meanwhile

}  // namespace

extern "C" int sendInq(TDEV*, UINT8* buf, int, int evpd, int page) {
    bool free = false;
    ktest::spawn("tOther", 50, [&] {
        free = semTake(mapDevTableMutex, 0) == 0;
        if (free) semGive(mapDevTableMutex);
    });
    ktest::settle();
    inqSeen.push_back(free ? 1 : 0);
    if (evpd != 1 || page != 0x83) return -1;
    const UINT8 p[] = {0, 0x83, 0, 24, 1, 3, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7, 1, 0x14, 0, 4, 0, 0, 0, 1, 2, 1, 0, 0};
    memcpy(buf, p, sizeof p);
    return 0;
}

TEST_F(Map, IdentifierLookupAsksTheDeviceWithoutTheTableMutex) {
    start();
    dev[0].DeviceType = 1;
    lstInit(&dev[0].page83List);
    ASSERT_EQ(0, mapScsiDev(1, 2, 0, 0, 0, &dev[0]));
    const UINT8 naa[8] = {0x50, 1, 2, 3, 4, 5, 6, 7};
    inqSeen.clear();
    EXPECT_EQ(&dev[0], mapFindDevByIden(1, 1, 0, 3, 8, naa));
    EXPECT_EQ(std::vector<int>{1}, inqSeen);
    // Kept: the device is not asked again; of three descriptors the port
    // one (association 1) was not kept.
    EXPECT_EQ(&dev[0], mapFindDevByIden(1, 1, 0, 3, 8, naa));
    EXPECT_EQ(1u, inqSeen.size());
    EXPECT_EQ(2, lstCount(&dev[0].page83List));
    EXPECT_EQ(nullptr, mapFindDevByIden(0, 1, 0, 3, 8, naa));
}

struct Opt : Map {
    void SetUp() override {
        Map::SetUp();
        CNFinit(nullptr);
        systemRegister();
    }
    static int stored(int id) {
        UINT8 b[4] = {};
        int len = 4;
        return CNFget(&bnxSysProducer, id, b, &len) < 0 ? -1 : len == 1 ? b[0] : (int)bfGetBe32(b);
    }
};

TEST_F(Opt, CommandsStoreTheirOptions) {
    EXPECT_EQ(1, disableCC(0));
    EXPECT_EQ(1, stored(0));
    EXPECT_EQ(0x2C, bnxccDevType);
    std::string out = ktest::captured([] { EXPECT_EQ(0, setHpMode(0)); });
    EXPECT_EQ(" 1 - Inval Device on LUN 4000h\n 2 - LUN 4000h Will Return VPD data\n 3 - CC device on LUN 4000h\n", out);
    EXPECT_EQ(-1, stored(11));
    ktest::captured([] { EXPECT_EQ(0x1F, invalidDeviceTypeSet(0x11F)); });
    EXPECT_EQ(0x1F, stored(17));
    out = ktest::captured([] { EXPECT_EQ(0, tzSet("EST")); });
    char tz[64] = {};
    int len = 63;
    CNFget(&bnxSysProducer, 6, tz, &len);
    EXPECT_STREQ("TIMEZONE = EST::300:040202:101502", tz);
    ktest::captured([] { EXPECT_EQ(0, tzSet("AAA::300:010203:040506")); });
    out = ktest::captured([] { EXPECT_EQ(-1, tzSet("AAA::300:010203:040506:1")); });
    EXPECT_NE(std::string::npos, out.find("tzSet Usage:")) << out;
    out = ktest::captured([] { EXPECT_EQ(-1, setScsiScanTime(31)); });
    EXPECT_NE(std::string::npos, out.find("scsiScanTimeSet ERROR")) << out;
    ktest::captured([] { EXPECT_EQ(0, setScsiScanTime(10)); });
    EXPECT_EQ(21, scsiScanCount);
    out = ktest::captured([] { EXPECT_EQ(-1, firmwareLoadModeSet(2)); });
    EXPECT_EQ("firmwareLoadModeSet: Usage Error, mode can be set to 0 or 1\n", out);
    out = ktest::captured([] { EXPECT_EQ(0, setTimeHost("ntp.example")); showTimeHost(); });
    EXPECT_NE(std::string::npos, out.find("Time host is set to ntp.example, net time is disabled\n")) << out;
    out = ktest::captured([] { sysConfigShow(); });
    EXPECT_NE(std::string::npos, out.find("Comamnd and Control Device (CC) : 1 Report and Unconfigured (Zol Mode)\n"))
        << out;
    // The unit id and the Fibre Channel node name follow the tape lines.
    EXPECT_NE(std::string::npos, out.find("abled\nEnet MAC Address: ")) << out;
    EXPECT_NE(std::string::npos, out.find("Active System Node Name Mode is ")) << out;
}

TEST_F(Map, TheFactoryCopyStandsInForAMissingMap) {
    ::mkdir(host("default").c_str(), 0777);
    put("default/device.map", "4 1 2 0 20000010 abcd 3\n");
    start();
    EXPECT_EQ(2, mapState);
    EXPECT_EQ(1, mapNumMaps);
    EXPECT_EQ("mapfile version 2\n4 001 002 000 20000010 0000abcd 003 0 \"\"\n", file());
    EXPECT_EQ("4 1 2 0 20000010 abcd 3\n", get("default/device.map"));
    // Neither: the map starts empty and the first record makes the file.
    ::unlink(host("default/device.map").c_str());
    ::unlink(host("config/device.map").c_str());
    start();
    EXPECT_EQ(1, mapState);
    ASSERT_EQ(0, mapScsiDev(1, 5, 0, 0, 0, &dev[0]));
    EXPECT_EQ("mapfile version 2\n4 001 005 000 2000", file().substr(0, 36));
}
