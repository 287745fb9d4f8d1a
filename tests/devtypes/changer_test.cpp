// The changer, array controller and processor handlers on emulated units:
// quirk rows and setup, element status and moves, the commands passed
// through with their lengths and time-outs, and controller pass-through.
#include <cstring>
#include <string>

#include "core/byteOrder.h"
#include "emu.h"
#include "scsi/scsintCont.h"
#include "scsi/scsintTape.h"
#include "support/capture.h"

namespace {

struct Changer : Emu {
    void SetUp() override {
        HwLuConfig c = config(HW_LU_CHANGER, HW_LU_TYPE_CHANGER, "OVRA", "Tessor-K40");
        c.slots = 4;
        c.volumes = 2;
        snprintf(c.volumeTag, sizeof c.volumeTag, "VOL");
        attach(c);
        ASSERT_EQ(scsintChangerSetup(&d.tdev), 0);
        connect();
    }
    int chg(std::vector<UINT8> cdb, UINT32 flags = 0) { return run(scsintChgParse, std::move(cdb), 0, flags); }
    // Full flag of the storage elements, from READ ELEMENT STATUS.
    std::string slots() {
        h.toHost.clear();
        EXPECT_EQ(chg({0xB8, 0x02, 0x03, 0xE8, 0, 4, 0, 0, 0x04, 0, 0, 0}), 0);
        std::string full;
        const std::vector<UINT8>& a = h.toHost;
        if (a.size() < 16) return "short";
        int dlen = bfGetBe16(&a[10]);
        for (size_t p = 16; p + (size_t)dlen <= a.size(); p += (size_t)dlen)
            full += std::to_string(bfGetBe16(&a[p])) + ((a[p + 2] & 1) ? "+ " : "- ");
        return full;
    }
};

}  // namespace

TEST(ChangerQuirks, RowsByVendorAndProduct) {
    struct Case {
        const char* vendor;
        const char* product;
        UINT32 flags;
        bool korSetup;
    } cases[] = {
        {"OVRA    ", "Tessor-K40      ", 0x04000001, false},
        {"OVRA    ", "Other           ", 0x04000001, false},
        {"MORV    ", "MX-904T-FC      ", 0x04000001, false},
        {"KOR     ", "07Q90A          ", 0x07, true},
        {"KOR     ", "6W13            ", 0, false},
        {"Quantum ", "TZ Media Changer", 0x01, false},
        {"QUANTUM ", "TZ Media Changer", 0x01, false},
        {"QUANTUM ", "Scalar i40      ", 0, false},
        {"EXABYTE ", "EXB-220         ", 0x01, false},
        {"EXABYTE ", "Mammoth         ", 0x01, false},
        {"NOBODY  ", "LIBRARY         ", 0x01, false},  // "Generic SCSI Changer"
    };
    for (const Case& c : cases) {
        rt::Device d{8, TDEV_CTRL_SCSI};
        memcpy(d.tdev.inquiry + 8, c.vendor, 8);
        memcpy(d.tdev.inquiry + 16, c.product, 16);
        d.tdev.inquiry[3] |= 0x20;  // NormACA is not taken for changers
        ASSERT_EQ(scsintChangerSetup(&d.tdev), 0);
        std::string what = std::string(c.vendor) + c.product;
        EXPECT_EQ(d.tdev.t_info, c.flags) << what;
        EXPECT_EQ(d.tdev.ops.getSn == kor7QXXgetSn, c.korSetup) << what;
        EXPECT_EQ(d.tdev.ops.setup, c.korSetup ? PF_FUNC(kor7QXXSetup) : PF_FUNC(nullfunc)) << what;
        EXPECT_EQ(d.tdev.ops.parse, scsintChgParse) << what;
        EXPECT_EQ(d.tdev.ops.fastParse, nullptr) << what;
    }
}

TEST(ChangerQuirks, TraceNamesTheVendor) {
    rt::Device d{8, TDEV_CTRL_SCSI};
    memcpy(d.tdev.inquiry + 8, "NOBODY  LIBRARY         ", 24);
    scsintChgDebug = 1;
    std::string out = ktest::captured([&] { scsintChangerSetup(&d.tdev); });
    EXPECT_EQ(out, "chg: NOBODY   LIBRARY         \nChg: Vendor Unknown\n");
    memcpy(d.tdev.inquiry + 8, "EXABYTE ", 8);
    out = ktest::captured([&] { scsintChangerSetup(&d.tdev); });
    EXPECT_NE(out.find("Vendor EXABYTE \n"), std::string::npos);
    EXPECT_EQ(ktest::captured([&] { d.tdev.ops.devShow(&d.tdev); }), "Changer: flags 1h");
    scsintChgDebug = 0;
}

// READ ELEMENT STATUS shows the cartridges; MOVE MEDIUM moves one, with a
// 12-byte CDB and ten minutes to do it.
TEST_F(Changer, ElementStatusAndMoves) {
    EXPECT_EQ(slots(), "1000+ 1001+ 1002- 1003- ");
    timeouts.clear();
    EXPECT_EQ(chg({0xA5, 0, 0, 0, 0x03, 0xE8, 0x03, 0xEA, 0, 0, 0, 0}), 0);
    EXPECT_EQ(h.lastStatus(), 0);
    EXPECT_EQ(d.cdbs.back().size(), 12u);
    EXPECT_EQ(timeouts, std::vector<int>{600});
    EXPECT_EQ(slots(), "1000- 1001+ 1002+ 1003- ");
    // A move to a full slot is the library's to refuse.
    EXPECT_EQ(chg({0xA5, 0, 0, 0, 0x03, 0xE9, 0x03, 0xEA, 0, 0, 0, 0}), 2);
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(itl)[0], '5');
    EXPECT_EQ(slots(), "1000- 1001+ 1002+ 1003- ");
}

// The commands passed through: CDB length, data length and time-out.
TEST_F(Changer, PassThroughLengthsAndTimeouts) {
    struct Case {
        std::vector<UINT8> cdb;
        size_t cdbLen;
        int length;
        int timeout;
    } cases[] = {
        {{0x07, 0, 0, 0, 0, 0}, 6, 0, 600},                                  // INITIALIZE ELEMENT STATUS
        {{0xE7, 0, 0x03, 0xE8, 0, 0, 0, 0, 2, 0}, 10, 0, 600},               // ... WITH RANGE
        {{0x2B, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0}, 10, 0, 600},               // POSITION TO ELEMENT
        {{0x16, 0x01, 0, 0, 10, 0}, 6, 10, 200},                             // RESERVE with ELEMENT: its list
        {{0x16, 0x01, 0, 0, 0, 0}, 6, 0, 200},
        {{0x17, 0x01, 0, 0, 0, 0}, 6, 0, 200},                               // RELEASE with ELEMENT
        {{0x06, 0, 0, 0, 24, 0}, 6, 24, 200},                                // vendor's own, byte 4 bytes
        {{0xB6, 0, 0x03, 0xE8, 0x05, 0, 0, 0, 0, 40, 0, 0}, 12, 40, 600},    // SEND VOLUME TAG
    };
    for (const Case& c : cases) {
        lengths.clear();
        timeouts.clear();
        h.fromHost.assign(64, 0);
        chg(c.cdb);
        ASSERT_EQ(lengths.size(), 1u) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(d.cdbs.back().size(), c.cdbLen) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(lengths[0], c.length) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(timeouts[0], c.timeout) << std::hex << (int)c.cdb[0];
    }
}

// RESERVE and RELEASE without the ELEMENT bit keep the router's record; the
// commands shared by every type are let through a reservation under the
// alternate id (the library's flags keep it off the bus).
TEST_F(Changer, ReservationsAndTheAlternateId) {
    EXPECT_EQ(chg({0x16, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(d.tdev.ResvITL, itl);
    EXPECT_EQ(chg({0x17, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    EXPECT_EQ(chg({0x00, 0, 0, 0, 0, 0}, SNO_FLAG_RESERVED), 0);
    EXPECT_TRUE(lastFlags & SNO_FLAG_ALT_HOST_ID);
    EXPECT_EQ(chg({0x00, 0, 0, 0, 0, 0}), 0);
    EXPECT_FALSE(lastFlags & SNO_FLAG_ALT_HOST_ID);
    EXPECT_TRUE(d.tdev.t_info & 0x04000000);
}

namespace {

struct Controller : Emu {
    void make(HwLuKind kind, int type) {
        attach(config(kind, type, "BFTEST", kind == HW_LU_ARRAY ? "RAID" : "PROC"));
        ASSERT_EQ(scsintControllerSetup(&d.tdev), 0);
        connect();
    }
    int cont(std::vector<UINT8> cdb) { return run(scsintContParse, std::move(cdb)); }
};

}  // namespace

TEST_F(Controller, SetupAndShowByType) {
    make(HW_LU_ARRAY, HW_LU_TYPE_ARRAY);
    EXPECT_EQ(d.tdev.t_info, 0u);
    EXPECT_EQ(d.tdev.ops.parse, scsintContParse);
    EXPECT_EQ(d.tdev.ops.setup, PF_FUNC(nullfunc));
    EXPECT_EQ(ktest::captured([&] { d.tdev.ops.devShow(&d.tdev); }), "Controller: flags 0h");
    rt::Device p{TDEV_TYPE_PROCESSOR, TDEV_CTRL_SCSI};
    scsintContDebug = 1;
    memcpy(p.tdev.inquiry + 8, "BFTEST  PROC            ", 24);
    EXPECT_EQ(ktest::captured([&] { scsintControllerSetup(&p.tdev); }), "cont: BFTEST   PROC            \n");
    scsintContDebug = 0;
    EXPECT_EQ(ktest::captured([&] { p.tdev.ops.devShow(&p.tdev); }), "Processor: flags 0h");
}

// SEND then RECEIVE on a processor: 256 bytes each way with 6-byte CDBs.
TEST_F(Controller, ProcessorSendAndReceive) {
    make(HW_LU_PROCESSOR, HW_LU_TYPE_PROCESSOR);
    h.fromHost.resize(256);
    for (int i = 0; i < 256; i++) h.fromHost[(size_t)i] = (UINT8)i;
    EXPECT_EQ(cont({0x0A, 0, 0, 0x01, 0x00, 0}), 0);
    EXPECT_EQ(lengths.back(), 256);
    EXPECT_EQ(d.cdbs.back().size(), 6u);
    EXPECT_EQ(cont({0x08, 0, 0, 0x01, 0x00, 0}), 0);
    EXPECT_EQ(h.toHost, h.fromHost);
    EXPECT_EQ(timeouts.back(), 480);
}

// The array controller's management commands: their lengths from bytes
// 6-9; a length no buffer holds is refused before the controller sees it.
TEST_F(Controller, ArrayPassThrough) {
    make(HW_LU_ARRAY, HW_LU_TYPE_ARRAY);
    struct Case {
        std::vector<UINT8> cdb;
        int length;
        int status;
    } cases[] = {
        {{0xA3, 0x05, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, 512, 0},   // MAINTENANCE IN
        {{0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, 0},          // VOLUME SET IN
        {{0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, -1},         // VOLUME SET OUT
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096, 0},      // REPORT LUNS
        {{0xC0, 0, 0, 0, 0, 0}, 0, -1},                             // vendor's own, no data
    };
    for (const Case& c : cases) {
        lengths.clear();
        h.fromHost.assign(64, 0);
        int r = cont(c.cdb);
        ASSERT_EQ(lengths.size(), 1u) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(lengths[0], c.length) << std::hex << (int)c.cdb[0];
        if (c.status >= 0) {
            EXPECT_EQ(r, c.status) << std::hex << (int)c.cdb[0];
        }
    }
    size_t before = d.cdbs.size();
    EXPECT_EQ(cont({0xA3, 0x05, 0, 0, 0, 0, 0x00, 0x30, 0, 0, 0, 0}), 2);
    EXPECT_EQ(d.cdbs.size(), before);
    EXPECT_EQ(rt::senseOf(itl), "5 24/00");
    EXPECT_EQ(itl->sense[17], 6);
}
