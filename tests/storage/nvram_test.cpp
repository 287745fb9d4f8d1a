// The NVRAM: the probe of its lanes, the start-up check in each state the
// part can be found in, the boot line with its lock and CRC, the platform
// interface's bounds, and the write window.
#include "board/nvram.h"

#include "board/filesys.h"
#include "board/sysLib.h"
#include "board/usrConfig_st.h"
#include "core/byteOrder.h"
#include "core/crcLib.h"
#include "hw/dcr_units.h"
#include "hw/bus.h"
#include "hw/powercut.h"
#include "pf/reboot.h"
#include "storefix.h"

using namespace storefix;

namespace {

UINT8* nv() { return hwNvramBytes(); }
void put32(int off, UINT32 v) { bfPutBe32(nv() + off, v); }
UINT32 get32(int off) { return bfGetBe32(nv() + off); }
UINT32 bootCrc() { return ccitt32_updcrc(0, nv() + NV_BOOTLINE_CRC_AREA, NV_BOOTLINE_CRC_LEN); }
std::string text(int off) { return std::string((const char*)nv() + off); }
bool zeros(int from, int to) {
    for (int k = from; k < to; k++)
        if (nv()[k]) return false;
    return true;
}
UINT32 bankUsage() { return hwEbcBankCfg(HW_NVRAM_EBC_BANK) & 0x18000; }

// A part that holds a valid header and boot line.
void validPart(const char* line) {
    memset(nv(), 0, HW_NVRAM_SIZE);
    put32(NV_VALID_MARKER_OFF, NV_VALID_MARKER);
    strcpy((char*)nv() + NV_BOOTLINE_OFF, line);
    put32(NV_BOOTLINE_CRC_OFF, bootCrc());
}

class Nvram : public StoreTest {
   protected:
    void SetUp() override {
        StoreTest::SetUp();
        asTask();
    }
};

// ---- the start-up check

struct StartCase {
    const char* name;
    std::function<void()> part;  // the state the part is found in
    int options;
    std::vector<const char*> said, notSaid;
    std::function<void()> check;
};

const char* const ALL_TEXTS[] = {"WARNING: nvram contents invalid, resetting nvram...\n",
                                 "Bootline contents CRC OK, leaving untouched\n",
                                 "Copying default boot line\n",
                                 "Creating /nvfs\n",
                                 "WARNING: nvram contents not stable at last shutdown\n",
                                 "Bootline CRC error\n",
                                 "Bootline shutdown error\n",
                                 "NVFS shutdown error\n"};

std::string defaultLine() {
    char line[256];
    nvramDefaultBootLineGet(line, sizeof line);
    return line;
}

const StartCase startCases[] = {
    {"FreshPart",
     [] {},  // as the model makes it: ones everywhere
     0,
     {ALL_TEXTS[0], ALL_TEXTS[2], ALL_TEXTS[3]},
     {ALL_TEXTS[1], ALL_TEXTS[4], ALL_TEXTS[5]},
     [] {
         EXPECT_EQ(defaultLine(), text(NV_BOOTLINE_OFF));
         EXPECT_EQ("korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox", defaultLine());
         EXPECT_TRUE(zeros(0, NV_VALID_MARKER_OFF));
         EXPECT_TRUE(zeros(1024, 2048));
         EXPECT_EQ(0, nvramChkBootlineCrc());
         EXPECT_EQ(0, nvramChkNvfsCrc());
         EXPECT_EQ(1, nvfsInitFlag);
         EXPECT_EQ(0, nvmemChkDos(1, 0));
     }},
    {"InvalidMarkerGoodBootLine",
     [] {
         memset(nv(), 0x5A, HW_NVRAM_SIZE);
         put32(NV_VALID_MARKER_OFF, 0x12345678);
         strcpy((char*)nv() + NV_BOOTLINE_OFF, "kept(0,0)host:vxWorks");
         put32(NV_BOOTLINE_CRC_OFF, bootCrc());
     },
     NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT,
     {ALL_TEXTS[0], ALL_TEXTS[1]},
     {ALL_TEXTS[2], ALL_TEXTS[3], ALL_TEXTS[5]},
     [] {
         EXPECT_EQ("kept(0,0)host:vxWorks", text(NV_BOOTLINE_OFF));
         EXPECT_EQ(0x5A, nv()[NV_BOOTLINE_OFF + 300]);  // the whole area is kept
         EXPECT_EQ(NV_VALID_MARKER, get32(NV_VALID_MARKER_OFF));
         EXPECT_TRUE(zeros(0, NV_VALID_MARKER_OFF));
         EXPECT_TRUE(zeros(NV_VALID_MARKER_OFF + 4, NV_BOOTLINE_CRC_OFF));
         EXPECT_TRUE(zeros(1024, HW_NVRAM_SIZE));
         EXPECT_EQ(0, nvramChkBootlineCrc());
         EXPECT_EQ(0, nvfsInitFlag);
     }},
    {"InvalidMarkerBadBootLine",
     [] {
         memset(nv(), 0x5A, HW_NVRAM_SIZE);
         put32(NV_BOOTLINE_CRC_OFF, bootCrc() ^ 1);
     },
     NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT,
     {ALL_TEXTS[0], ALL_TEXTS[2]},
     {ALL_TEXTS[1], ALL_TEXTS[3], ALL_TEXTS[5]},
     [] {
         EXPECT_EQ(defaultLine(), text(NV_BOOTLINE_OFF));
         EXPECT_TRUE(zeros(NV_BOOTLINE_OFF + (int)defaultLine().size(), NV_BOOTLINE_OFF + 512));
         EXPECT_TRUE(zeros(1024, HW_NVRAM_SIZE));
         EXPECT_TRUE(zeros(0, NV_VALID_MARKER_OFF));
         EXPECT_EQ(0, nvramChkBootlineCrc());
     }},
    {"FluxCounterSet",
     [] {
         validPart("a(0,0)h:f");
         nv()[NV_FLUX_OFF] = 3;
     },
     NV_OPT_NO_MOUNT,
     {ALL_TEXTS[4]},
     {ALL_TEXTS[0], ALL_TEXTS[5], ALL_TEXTS[6], ALL_TEXTS[7]},
     [] {
         EXPECT_EQ(0, nv()[NV_FLUX_OFF]);
         EXPECT_EQ("a(0,0)h:f", text(NV_BOOTLINE_OFF));
     }},
    {"BadBootLineCrcAndBusyFlags",
     [] {
         validPart("a(0,0)h:f");
         put32(NV_BOOTLINE_CRC_OFF, 0);
         nv()[NV_BOOTLINE_BUSY_OFF] = 0xFF;
         nv()[NV_NVFS_BUSY_OFF] = 1;
     },
     NV_OPT_NO_MOUNT,
     {ALL_TEXTS[5], ALL_TEXTS[6], ALL_TEXTS[7]},
     {ALL_TEXTS[0], ALL_TEXTS[4]},
     [] {
         EXPECT_EQ(0, nvramChkBootlineCrc());
         EXPECT_EQ(0, nv()[NV_BOOTLINE_BUSY_OFF]);
         EXPECT_EQ(0, nv()[NV_NVFS_BUSY_OFF]);
         EXPECT_EQ("a(0,0)h:f", text(NV_BOOTLINE_OFF));
     }},
    {"ValidAndClean",
     [] { validPart("a(0,0)h:f"); },
     NV_OPT_NO_MOUNT,
     {},
     {ALL_TEXTS[0], ALL_TEXTS[1], ALL_TEXTS[2], ALL_TEXTS[3], ALL_TEXTS[4], ALL_TEXTS[5], ALL_TEXTS[6], ALL_TEXTS[7]},
     [] { EXPECT_EQ("a(0,0)h:f", text(NV_BOOTLINE_OFF)); }},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class NvramStart : public Nvram, public testing::WithParamInterface<StartCase> {};

TEST_P(NvramStart, FindsThePartAsItIsAndLeavesItValid) {
    const StartCase& c = GetParam();
    c.part();
    int r = 0;
    std::string out = output([&] { r = sysNvmemInit(c.options); });
    EXPECT_EQ(OK, r) << out;
    for (const char* t : c.said) EXPECT_NE(std::string::npos, out.find(t)) << "missing " << t << "in:\n" << out;
    for (const char* t : c.notSaid) EXPECT_EQ(std::string::npos, out.find(t)) << "unexpected " << t << "in:\n" << out;
    EXPECT_EQ(NV_VALID_MARKER, get32(NV_VALID_MARKER_OFF));
    EXPECT_EQ(0x8000u, bankUsage()) << "the window is closed again";
    c.check();
    // The start-up runs once per boot.
    std::string again = output([] { EXPECT_EQ(OK, sysNvmemInit(0)); });
    EXPECT_EQ("", again);
}

INSTANTIATE_TEST_SUITE_P(Cases, NvramStart, testing::ValuesIn(startCases),
                         [](const testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// ---- the probe

TEST_F(Nvram, AByteWidePartKeepsItsTableAndBankConfiguration) {
    UINT32 cfg = hwEbcBankCfg(HW_NVRAM_EBC_BANK);
    EXPECT_EQ(OK, sysNvmemSetup());
    EXPECT_EQ(&nvmemNormPrim, pNvmemPrim);
    EXPECT_EQ(cfg, hwEbcBankCfg(HW_NVRAM_EBC_BANK));
    UINT32 writes = hwPowerWrites();
    EXPECT_EQ(OK, sysNvmemSetup());  // once only
    EXPECT_EQ(writes, hwPowerWrites());
}

class LowLaneNvram : public Nvram {
   protected:
    int lanes() const override { return HW_NVRAM_LOW_LANE; }
};

TEST_F(LowLaneNvram, APartOnTheLowLaneSwitchesToOneBytePerWord) {
    UINT32 cfg = hwEbcBankCfg(HW_NVRAM_EBC_BANK);
    EXPECT_EQ(OK, sysNvmemSetup());
    EXPECT_EQ(&nvmemRevPrim, pNvmemPrim);
    EXPECT_EQ((cfg & ~0x6000u) | 0x4000u, hwEbcBankCfg(HW_NVRAM_EBC_BANK));
    UINT32 writes = hwPowerWrites();
    EXPECT_EQ(OK, sysNvmemSetup());
    EXPECT_EQ(writes, hwPowerWrites());
    // The whole start-up and the boot line work through the word table.
    std::string out = output([] { EXPECT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT)); });
    EXPECT_EQ(NV_VALID_MARKER, get32(NV_VALID_MARKER_OFF));
    EXPECT_EQ(defaultLine(), text(NV_BOOTLINE_OFF));
    char line[256];
    ASSERT_EQ(OK, sysBootLineGet(line));
    EXPECT_EQ(defaultLine(), line);
    EXPECT_EQ(0, nvramChkBootlineCrc());
}

// ---- the boot line

TEST_F(Nvram, TheBootLineWithItsLockAndCrc) {
    output([] { ASSERT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT)); });
    char line[256] = "first(0,0)host:file";
    ASSERT_EQ(OK, sysBootLineSet(line));
    char got[256];
    ASSERT_EQ(OK, sysBootLineGet(got));
    EXPECT_STREQ("first(0,0)host:file", got);
    EXPECT_EQ(0, nvramChkBootlineCrc());

    // Locked: neither the boot-line store nor the platform interface changes it.
    EXPECT_EQ(0, sysBootLineLock());
    std::string area = std::string((const char*)nv() + 512, 512);
    UINT32 crc = get32(NV_BOOTLINE_CRC_OFF);
    char other[256] = "other(0,0)host:file";
    std::string out = output([&] {
        EXPECT_EQ(ERROR, sysBootLineSet(other));
        EXPECT_EQ(ERROR, sysNvRamSet(other, (int)strlen(other) + 1, 0));
        EXPECT_EQ(ERROR, sysNvRamSet(other, 2, 254));
    });
    EXPECT_NE(std::string::npos, out.find("ERROR: BOOTLINE locked\n")) << out;
    EXPECT_EQ(area, std::string((const char*)nv() + 512, 512));
    EXPECT_EQ(crc, get32(NV_BOOTLINE_CRC_OFF));
    // The station address behind it is not the boot line: it may change,
    // and the CRC follows it.
    char station[3] = {1, 2, 3};
    EXPECT_EQ(OK, sysNvRamSet(station, 3, 256));
    EXPECT_EQ(0, memcmp(nv() + NV_STATION_OFF, station, 3));
    EXPECT_EQ(0, nvramChkBootlineCrc());
    char back[3];
    EXPECT_EQ(OK, sysNvRamGet(back, 3, 256));
    EXPECT_EQ(0, memcmp(back, station, 3));
    EXPECT_EQ(0xFF, sysBootLineUnlock());
    EXPECT_EQ(OK, sysNvRamSet(other, (int)strlen(other) + 1, 0));
    EXPECT_EQ(0, nvramChkBootlineCrc());
    ASSERT_EQ(OK, sysBootLineGet(got));
    EXPECT_STREQ("other(0,0)host:file", got);

    // A full field still reads as a terminated text, and is stored so.
    std::string full(300, 'x');
    ASSERT_EQ(OK, sysNvmemSet(full.data(), (int)full.size(), NV_BOOTLINE_OFF));
    ASSERT_EQ(OK, sysBootLineGet(got));
    EXPECT_EQ(255u, strlen(got));
    ASSERT_EQ(OK, sysBootLineSet(full.c_str()));
    EXPECT_EQ(0, nv()[NV_BOOTLINE_OFF + 255]);
    EXPECT_EQ(0, nvramChkBootlineCrc());
    EXPECT_EQ(0x8000u, bankUsage());
}

// The start-up's boot line: NVRAM's on a cold start, an empty one included
// (the built-in default is for an NVRAM that cannot be read); a warm start
// keeps what RAM holds.
TEST_F(Nvram, TheColdStartTakesNvramsBootLineEvenAnEmptyOne) {
    ASSERT_EQ(hwRamInit(FALSE), OK);
    output([] { ASSERT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT)); });
    char* ram = (char*)hwLowAddr(SYS_BOOT_LINE_ADRS);
    sysBootLine = ram;
    for (const char* stored : {"korEmac(0,0)host:vxWorks tn=stored", ""}) {
        char line[256] = {};
        strcpy(line, stored);
        ASSERT_EQ(OK, sysNvRamSet(line, 256, 0));
        strcpy(ram, "korEmac(0,0)old:vxWorks");
        sysStartType = BOOT_CLEAR;
        bootLineChoose();
        EXPECT_STREQ(stored, ram);
    }
    sysStartType = BOOT_NORMAL;
    strcpy(ram, "korEmac(0,0)warm:vxWorks");
    bootLineChoose();
    EXPECT_STREQ("korEmac(0,0)warm:vxWorks", ram);
}

TEST_F(Nvram, OffsetsOutsideTheirAreaAreRefused) {
    output([] { ASSERT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT)); });
    std::string before((const char*)nv(), HW_NVRAM_SIZE);
    char buf[512] = "data";
    EXPECT_EQ(ERROR, sysNvRamGet(buf, 10, 505));
    EXPECT_EQ(ERROR, sysNvRamSet(buf, 1, 512));
    EXPECT_EQ(ERROR, sysNvRamSet(buf, 4, -1));
    EXPECT_EQ(ERROR, sysNvRamSet(buf, -1, 0));
    EXPECT_EQ(ERROR, sysNvmemSet(buf, 16, HW_NVRAM_SIZE - 8));
    EXPECT_EQ(ERROR, sysNvmemGet(buf, 16, -4));
    EXPECT_EQ(0, nvmemGetChar(HW_NVRAM_SIZE));
    nvmemSetChar(HW_NVRAM_SIZE + 3, 1);
    EXPECT_TRUE(before == std::string((const char*)nv(), HW_NVRAM_SIZE));
    EXPECT_EQ(OK, sysNvRamGet(buf, 512, 0));
}

TEST_F(Nvram, WritesReachThePartOnlyInsideTheWindow) {
    output([] { ASSERT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT)); });
    UINT32 dropped = hwNvramDroppedWrites();
    nvmemSetChar(1000, 0x55);  // the primitives do not open the window
    EXPECT_EQ(0, nv()[1000]);
    EXPECT_EQ(dropped + 1, hwNvramDroppedWrites());
    UINT32 old = sysNvramSetWriteable(1);
    EXPECT_EQ(1, sysNvramGetWriteable());
    nvmemSetChar(1000, 0x55);
    EXPECT_EQ(0x55, nv()[1000]);
    sysNvramSetRWMode(old);
    EXPECT_EQ(0, sysNvramGetWriteable());
    EXPECT_EQ(0x55, sysNvramModChar(1000, 0x0F, 0x0C));
    EXPECT_EQ(0x5D, nv()[1000]);
    EXPECT_EQ(0x8000u, bankUsage());
    // A record checked in memory: a busy flag left from the last boot and
    // a wrong CRC are both reported and mended.
    char rec[16] = {};
    rec[12] = 1;
    char data[] = "abc";
    std::string out = output([&] { EXPECT_EQ(3, sysNvmemStateCheck(rec, data, 3, "test")); });
    EXPECT_NE(std::string::npos, out.find("WARNING: test has an outstanding semaphore from last boot\n"));
    EXPECT_NE(std::string::npos, out.find("WARNING: test has an invalid CRC\n"));
    EXPECT_EQ(0, sysNvmemStateCheck(rec, data, 3, "test"));
}

}  // namespace
