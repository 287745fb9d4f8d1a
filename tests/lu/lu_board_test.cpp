// Units from the board description: the shipped board's storage, its
// library loading its drive, persistence in the state folder, and the
// description's errors.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "hw/board.h"
#include "lu_fixture.h"

namespace {

class LuBoard : public LuTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(mkdtemp(dir));
        state = dir;
    }
    void TearDown() override {
        LuTest::TearDown();
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    HwBoardDesc* shipped() {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256] = "";
        EXPECT_EQ(hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err), OK) << err;
        return &d;
    }
    char dir[32] = "/tmp/luboardXXXXXX";
};

TEST_F(LuBoard, ShippedBoardHasADiskATapeAndALibrary) {
    HwBoardDesc* d = shipped();
    ASSERT_EQ(d->units.count, 6);
    ASSERT_EQ(hwLuBoardInit(&d->units, dir), OK);
    HwLu* disk = hwLuAt(hwLuTargetFind("scsi.0", 0), 0);
    HwLu* tape = hwLuAt(hwLuTargetFind("scsi.0", 4), 0);
    HwLu* drive = hwLuAt(hwLuTargetFind("scsi.1", 5), 0);
    ASSERT_TRUE(disk && tape && drive);
    EXPECT_EQ(hwLuKind(disk), HW_LU_DISK);
    EXPECT_EQ(hwLuKind(tape), HW_LU_TAPE);
    EXPECT_STREQ(hwLuIdentity(disk)->vendor, "SEAGATE");
    // Each Fibre Channel port's device holds a disk at LUN 0.
    for (const char* bus : {"fc.0", "fc.1"}) {
        HwLu* fcDisk = hwLuAt(hwLuTargetFind(bus, bus[3] == '0' ? 1 : 2), 0);
        ASSERT_NE(fcDisk, nullptr) << bus;
        EXPECT_EQ(hwLuKind(fcDisk), HW_LU_DISK) << bus;
        EXPECT_STREQ(hwLuIdentity(fcDisk)->product, "ST318451FC") << bus;
    }
    EXPECT_FALSE(hwLuMediumPresent(drive));
    tg = hwLuTargetFind("scsi.1", 6);
    ASSERT_NE(hwLuAt(tg, 0), nullptr);
    clearUa();
    // The library's element map: its first slot holds BFW001.
    LuResult r = run({0xB8, 0x12, 0x03, 0xE8, 0, 1, 0, 0, 0x01, 0, 0, 0}, 256);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    ASSERT_GE(r.data.size(), 8u + 8 + 48);
    EXPECT_EQ(r.data[8], 2);                // storage element page
    EXPECT_EQ(r.data[16 + 2] & 0x01, 1);    // full
    EXPECT_EQ(std::string((char*)&r.data[16 + 12], 6), "BFW001");
    // A move into the drive loads it.
    ASSERT_EQ(run({0xA5, 0, 0, 0, 0x03, 0xE8, 0x01, 0xF4, 0, 0, 0, 0}).status, HW_LU_GOOD);
    EXPECT_TRUE(hwLuMediumPresent(drive));
    // The library and its medium persist: after a restart the drive holds BFW001.
    hwLuDestroyAll();
    ASSERT_EQ(hwLuBoardInit(&d->units, dir), OK);
    tg = hwLuTargetFind("scsi.1", 6);
    clearUa();
    r = run({0xB8, 0x14, 0x01, 0xF4, 0, 1, 0, 0, 0x01, 0, 0, 0}, 256);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data[16 + 2] & 0x01, 1);
    EXPECT_EQ(std::string((char*)&r.data[16 + 12], 6), "BFW001");
    EXPECT_EQ(r.data[16 + 7], 5);           // the drive's SCSI id
    EXPECT_TRUE(hwLuMediumPresent(hwLuAt(hwLuTargetFind("scsi.1", 5), 0)));
}

TEST_F(LuBoard, DescriptionErrors) {
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"floppy\"\n",
         "board:4: unit.0.kind must be disk, tape, changer, cdrom, optical, worm, processor or array"},
        {"[[unit]]\nbus = \"usb.0\"\nid = 1\nkind = \"disk\"\n",
         "board:2: unit.0.bus must be \"scsi.N\", \"fc.N\" or \"ssa.N\""},
        {"[[unit]]\nbus = \"scsi.0\"\nkind = \"disk\"\n", "board:2: every [[unit]] needs bus, id and kind"},
        {"[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"disk\"\nlun = 9\n", "board:5: unit.0.lun must be between 0 and 7"},
        {"[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"disk\"\ncolour = 1\n", "board:5: unknown setting unit.0.colour"},
        {"[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"disk\"\n[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"tape\"\n",
         "board:6: two units at scsi.0 id 1 LUN 0"},
        {"[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"changer\"\ndrives = [\"scsi.0\"]\n",
         "board:5: unit.0.drives entries are \"bus:id:lun\""},
    };
    for (auto& b : bad) {
        HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256] = "";
        EXPECT_EQ(hwBoardParse(b.text, "board", &d, err, sizeof err), ERROR) << b.text;
        EXPECT_STREQ(err, b.error);
    }
    // A changer naming a drive that is not there is refused when built.
    HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256] = "";
    ASSERT_EQ(hwBoardParse("[[unit]]\nbus = \"scsi.0\"\nid = 1\nkind = \"changer\"\ndrives = [\"scsi.0:2:0\"]\n",
                           "board", &d, err, sizeof err),
              OK)
        << err;
    EXPECT_EQ(hwLuBoardInit(&d.units, ""), ERROR);
}

}  // namespace
