// The command-and-control LUN through the routing core: INQUIRY with its
// pages as sg3_utils decodes them, REPORT LUNS allocation rules, REQUEST
// SENSE, READ(6), and the unit attentions of asynchronous event
// notification per map event; the product row of an edition without one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "board/bnxversion.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/bnxcc.h"
#include "routing/comctl.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/ktest.h"
#include "xcopy/dmv.h"

using namespace rt;

namespace {

std::vector<std::vector<UINT8>> aens;
int aenSend(ITL*, void* buf, int len) {
    const UINT8* b = static_cast<const UINT8*>(buf);
    aens.emplace_back(b, b + len);
    return 0;
}

struct Cc : testing::Test {
    ktest::AsTask self{10};
    Host h;
    ITL* itl = nullptr;
    void SetUp() override {
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        ASSERT_EQ(0, bnxccInit());
        ASSERT_EQ(0, mapGetDevLunByHandle(bnxCCTdev));
        itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
        vcmInitITL(itl, bnxCCTdev, &h.idev);
        settleUa(itl);
        h.idev.ops.aenSend = aenSend;
        aens.clear();
    }
    // Runs one command; what it sent to the host.
    std::vector<UINT8> run(std::initializer_list<UINT8> cdb, int hostLen = 255) {
        h.toHost.clear();
        SNO* sno = command(itl, cdb, 1);
        sno->hostLen = hostLen;
        vcmCmd(sno);
        ktest::settle();
        return h.toHost;
    }
    std::string hexFile(const std::vector<UINT8>& b) {
        std::string path = ktest::tempDir("bfcc") + "/data.hex";
        std::ofstream f(path);
        char t[4];
        for (size_t i = 0; i < b.size(); i++) {
            snprintf(t, sizeof t, "%02x", b[i]);
            f << t << ((i % 16 == 15) ? "\n" : " ");
        }
        return path;
    }
};

}  // namespace

TEST_F(Cc, InquiryAndItsPagesDecodeWithSg3Utils) {
    auto std36 = run({0x12, 0, 0, 0, 255, 0});
    ASSERT_EQ(36u, std36.size());
    EXPECT_EQ(0, h.lastStatus());
    EXPECT_EQ(0x0C, std36[0]);
    EXPECT_EQ(0xB2, std36[3]);
    int rc = -1;
    std::string out = ktest::hostOutput("sg_inq --inhex=" + hexFile(std36) + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Peripheral device type: storage array controller")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("Vendor identification: ") + std::string(inqVendorName, 4)))
        << out;
    EXPECT_NE(std::string::npos, out.find("NormACA=1")) << out;

    auto p0 = run({0x12, 1, 0, 0, 255, 0});
    ASSERT_EQ(10u, p0.size());
    EXPECT_EQ(6, p0[3]);
    out = ktest::hostOutput("sg_vpd --inhex=" + hexFile(p0) + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Device identification")) << out;

    // A Fibre Channel host's page 83h: seven descriptors, 108 bytes.
    auto p83 = run({0x12, 1, 0x83, 0, 255, 0});
    ASSERT_EQ(112u, p83.size());
    EXPECT_EQ(108, p83[3]);
    out = ktest::hostOutput("sg_vpd --inhex=" + hexFile(p83) + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("EUI-64")) << out;
    EXPECT_NE(std::string::npos, out.find("Relative target port")) << out;

    // Allocation shorter than the data: what fits, and a residual.
    EXPECT_EQ(5u, run({0x12, 0, 0, 0, 5, 0}, 5).size());
    // Bad fields: the pointer on the byte at fault.
    EXPECT_TRUE(run({0x12, 0, 0x80, 0, 255, 0}).empty());
    EXPECT_EQ("5 24/00", senseOf(itl));
    EXPECT_EQ(0xC0 | 0, itl->sense[15] & 0xC0);
    EXPECT_EQ(2, itl->sense[17]);
    EXPECT_TRUE(run({0x12, 1, 0x99, 0, 255, 0}).empty());
    EXPECT_EQ(2, itl->sense[17]);
    EXPECT_TRUE(run({0x12, 0, 0xE0, 0, 255, 0}).empty());
    // Page E0h answers though page 00h does not list it, with one header:
    // its first descriptor right behind it.
    auto e0 = run({0x12, 1, 0xE0, 0, 255, 0});
    ASSERT_GE(e0.size(), 12u);
    EXPECT_EQ(0x0C, e0[0]);
    EXPECT_EQ(0xE0, e0[1]);
    EXPECT_EQ(e0.size() - 4, e0[3]);
    EXPECT_EQ(0x40, e0[9]);
    EXPECT_EQ(0x01, e0[10]);
    auto c2 = run({0x12, 1, 0xC2, 0, 255, 0});
    ASSERT_GE(c2.size(), 36u);
    EXPECT_EQ(c2.size() - 4, c2[3]);
}

TEST_F(Cc, ReportLunsReadAndRequestSense) {
    TDEV other{};
    ASSERT_EQ(0, mapAddDevice(300, &other, 0xFF, 0xFF, 0xFF, 0, 0, 1, 1, 1, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    auto l = run({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256);
    ASSERT_EQ(24u, l.size());
    EXPECT_EQ(16, l[3]);
    EXPECT_EQ(0x41, l[16]);  // router LUN 300, flat addressing
    EXPECT_EQ(0x2C, l[17]);
    EXPECT_TRUE(run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}).empty());
    EXPECT_EQ("5 24/00", senseOf(itl));
    EXPECT_EQ(6, itl->sense[17]);
    EXPECT_TRUE(run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ(0, h.lastStatus());
    // An allocation length with the top bit set is a large one.
    EXPECT_EQ(l, run({0xA0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 256));
    EXPECT_EQ(0, h.lastStatus());

    auto rs = run({0x03, 0, 0, 0, 18, 0});
    ASSERT_EQ(18u, rs.size());
    EXPECT_EQ(0x70, rs[0]);
    EXPECT_EQ(0, rs[2]);
    EXPECT_EQ(512u, run({0x08, 0, 0, 0, 1, 0}, 512).size());
    EXPECT_TRUE(run({0x08, 0, 0, 0, 2, 0}, 1024).empty());
    EXPECT_EQ("5 20/00", senseOf(itl));
    // An unknown opcode: invalid command operation code.
    EXPECT_TRUE(run({0xE7, 0, 0, 0, 0, 0}).empty());
    EXPECT_EQ("5 20/00", senseOf(itl));
}

TEST_F(Cc, CopyCommandsReachTheDataMover) {
    ASSERT_EQ(0, lbufPoolInit(0));
    ASSERT_EQ(0, dmvMonInit());
    // RECEIVE COPY RESULTS, operating parameters: the copy manager answers.
    auto data = run({0x84, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0, 0}, 0x2C);
    EXPECT_EQ(0, h.lastStatus());
    ASSERT_GE(data.size(), 8u);
    EXPECT_GT(bfGetBe32(data.data()), 0u);
}

TEST_F(Cc, MapEventsBecomeAenSenseForRegisteredHosts) {
    SNO* en = request(itl, SCSIREQ_AEN_ENABLE, 7);
    en->cdb = nullptr;
    ASSERT_EQ(0, bnxccEnableAEN(en));
    ASSERT_EQ(itl, bnxccGetAenItl(itl));
    struct Case {
        int code;
        UINT8 byte0, ascq, lun;
        const char* decoded;
    } cases[] = {
        {MAP_EV_PRESENTED, 0xF0, 0x81, 5, "ASCQ=81"},
        {MAP_EV_WITHDRAWN, 0xF0, 0x82, 5, "ASCQ=82"},
        {MAP_EV_NO_LUN, 0x70, 0x01, 0, "Mode parameters changed"},
    };
    for (const Case& c : cases) {
        aens.clear();
        CsEventMessage m;
        csEvInit(&m, mapProducer, MAP_EVCLASS, c.code);
        csEvWordSet(&m, 0, 5);
        bnxccAenChange(&m, nullptr);
        ASSERT_EQ(1u, aens.size());
        const auto& s = aens[0];
        ASSERT_EQ(18u, s.size());
        EXPECT_EQ(c.byte0, s[0]);
        EXPECT_EQ(6, s[2]);
        EXPECT_EQ(c.lun, s[6]);
        EXPECT_EQ(0x2A, s[12]);
        EXPECT_EQ(c.ascq, s[13]);
        std::string hex;
        char t[4];
        for (UINT8 b : s) snprintf(t, sizeof t, "%02x ", b), hex += t;
        int rc = -1;
        std::string out = ktest::hostOutput("sg_decode_sense " + hex + " 2>&1", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("Sense key: Unit Attention")) << out;
        EXPECT_NE(std::string::npos, out.find(c.decoded)) << out;
        if (c.code != MAP_EV_NO_LUN) {
            EXPECT_NE(std::string::npos, out.find("Info fld=0x5")) << out;
        }
    }
    // Disabled: no more sends, and a second disable finds nothing.
    EXPECT_EQ(0, bnxccDisableAEN(itl));
    EXPECT_EQ(-1, bnxccDisableAEN(itl));
    aens.clear();
    CsEventMessage m;
    csEvInit(&m, mapProducer, MAP_EVCLASS, MAP_EV_PRESENTED);
    bnxccAenChange(&m, nullptr);
    EXPECT_TRUE(aens.empty());
}

TEST_F(Cc, ProductRowsAndRevisionText) {
    // An edition without a row (-1) names the router by the built-in row.
    bnxProductType = -1;
    setProductStrings();
    EXPECT_EQ(std::string(bnxProduct[BNX_PRODUCT_DEFAULT].product, 16), std::string(inqProductName));
    EXPECT_EQ(-1, setProductType(14));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, displayProductType(-1));
    char rev[8];
    int maj = fware_maj_rev, min = fware_min_rev, sub = fware_sub_rev;
    fware_maj_rev = 4, fware_min_rev = 0x20, fware_sub_rev = 6;
    EXPECT_EQ(4, sprintFwareRev(rev));
    EXPECT_STREQ("4146", rev);
    fware_sub_rev = 0x10;
    sprintFwareRev(rev);
    EXPECT_EQ('A', rev[3]);
    fware_sub_rev = 0x37;
    sprintFwareRev(rev);
    EXPECT_EQ('*', rev[3]);
    fware_maj_rev = maj, fware_min_rev = min, fware_sub_rev = sub;
    // Text options are bounded by the option's size.
    EXPECT_EQ(-1, setTimeHost(std::string(200, 'h').c_str()));
    std::string out = ktest::captured([] { EXPECT_EQ(-1, tzSet(std::string(300, 'Z').c_str())); });
    EXPECT_NE(std::string::npos, out.find("tzSet Usage:")) << out;
    out = ktest::captured([] { EXPECT_EQ(-1, tzSet("AAA::xxxx:010101:020202")); });
    EXPECT_NE(std::string::npos, out.find("tzSet Usage:")) << out;
}

TEST_F(Cc, SystemOptionChecks) {
    struct Case {
        int id, value, result;
    } cases[] = {
        {0, 3, -1}, {0, 1, 1}, {1, 14, -1}, {3, 256, -1}, {9, 0, -1}, {12, 255, -1},
        {14, 2, -1}, {15, 31, -1}, {15, 30, 1}, {16, 31, -1}, {16, 10, 1}, {19, 0, -1},
    };
    for (const Case& c : cases) {
        UINT8 b[4];
        bfPutBe32(b, (UINT32)c.value);
        std::string out = ktest::captured([&] { EXPECT_EQ(c.result, systemOptSet(&bnxSysProducer, c.id, b, 4)) << c.id; });
    }
    EXPECT_EQ(0x2C, bnxccDevType);
    EXPECT_EQ(21, scsiScanCount);
    EXPECT_EQ(30, vcmCmdTimeToLive);
    // Option 3 moves the presented control LUN at once.
    UINT8 b[4];
    bfPutBe32(b, 9);
    ktest::captured([&] { EXPECT_EQ(1, systemOptSet(&bnxSysProducer, 3, b, 4)); });
    EXPECT_EQ(nullptr, mapGetDeviceFromSsaLun(0));
    EXPECT_EQ(9, mapGetDevLunByHandle(bnxCCTdev));
    // Onto a LUN another device holds: refused, not stored, and the control
    // LUN stays where it is.
    TDEV other{};
    ASSERT_EQ(0, mapAddDevice(2, &other, 0xFF, 0xFF, 0xFF, 0, 0, 1, 2, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr));
    bfPutBe32(b, 2);
    ktest::captured([&] { EXPECT_EQ(-1, systemOptSet(&bnxSysProducer, 3, b, 4)); });
    EXPECT_EQ(9, mapGetDevLunByHandle(bnxCCTdev));
    EXPECT_EQ(9, bnxCCLun);
    // As at the next start: its record at router LUN 9 presents it there.
    mapDeleteDevice(bnxCCTdev);
    EXPECT_EQ(0, mapAddBnxDevice(bnxCCTdev, bnxcc_id, bnxcc_lun, 9));
    EXPECT_EQ(9, mapGetDevLunByHandle(bnxCCTdev));
    vcmCmdTimeToLive = 0;
}

namespace {

// A parallel SCSI host beside the fixture's Fibre Channel host.
int scsiHostInfo(IDEV*, int* type, int* chan, int* id, UINT32* hi, UINT32* lo, int* ht) {
    *type = IDEV_TYPE_SCSI, *chan = 2, *id = 7, *hi = *lo = 0, *ht = 0;
    return 0;
}

int scsiInfo(TDEV* t, int* chan, int* id, int* lun, UINT32* hi, UINT32* lo) {
    *chan = 1, *id = (int)(t->blocks / 8), *lun = (int)(t->blocks % 8), *hi = *lo = 0;
    return 0;
}

}  // namespace

TEST_F(Cc, ModeSenseOfEachPage) {
    struct Case {
        const char* what;
        std::initializer_list<UINT8> cdb;
        bool fcHost;
        std::vector<UINT8> head;  // the answer's first bytes
        size_t size;
    } cases[] = {
        {"page 19h, (6)", {0x1A, 0, 0x19, 0, 255, 0}, true, {11, 0, 0, 0, 0x19, 6, 0, 0, 0, 0, 3, 20}, 12},
        {"page 00h, (10)", {0x5A, 0, 0x00, 0, 0, 0, 0, 0, 255, 0}, true, {0, 13, 0, 0, 0, 0, 0, 0, 0, 5}, 16},
        {"page 00h changeable", {0x1A, 0, 0x40, 0, 255, 0}, true, {10, 0, 0, 0, 0, 5, 0xFF, 0xFF, 1}, 12},
        {"page 02h", {0x1A, 0, 0x02, 0, 255, 0}, true, {19, 0, 0, 0, 2, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x80}, 20},
        {"page 18h", {0x1A, 0, 0x18, 0, 255, 0}, true, {11, 0, 0, 0, 0x18, 6}, 12},
        {"page 20h", {0x1A, 0, 0x20, 0, 255, 0}, true, {27, 0, 0, 0, 0x20, 22}, 28},
        {"page 21h changeable", {0x1A, 0, 0x61, 0, 255, 0}, true, {5, 0, 0, 0, 0xA1, 0}, 6},
        {"page 30h", {0x1A, 0, 0x30, 0, 255, 0}, true, {6, 0, 0, 0, 0x30, 1, 0}, 8},
        {"page 19h, SCSI host", {0x1A, 0, 0x19, 0, 255, 0}, false, {}, 0},
        // Page 22h lists the 16 SCSI channels, none with a device: 2 + 16 x 2 bytes.
        {"page 3Fh, SCSI host", {0x1A, 0, 0x3F, 0, 255, 0}, false, {3 + 7 + 51 + 24 + 2 + 34, 0, 0, 0, 0, 5}, 122},
        {"page 3Fh, FC host", {0x1A, 0, 0x3F, 0, 255, 0}, true, {3 + 7 + 16 + 51 + 8 + 8 + 24 + 2 + 34}, 154},
        {"allocation 4", {0x1A, 0, 0x19, 0, 4, 0}, true, {11, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        h.idev.ops.getInfo = c.fcHost ? Host().idev.ops.getInfo : scsiHostInfo;
        auto got = run(c.cdb);
        EXPECT_EQ(c.size, got.size()) << c.what;
        for (size_t i = 0; i < c.head.size() && i < got.size(); i++) EXPECT_EQ(c.head[i], got[i]) << c.what << " byte " << i;
        if (c.size == 0) {
            EXPECT_EQ("5 24/00", senseOf(itl)) << c.what;
            EXPECT_EQ(2, itl->sense[17]) << c.what;
        }
    }
}

TEST_F(Cc, DeviceListPageSplitsIntoInstances) {
    static TDEV devs[40];
    for (int i = 0; i < 40; i++) {
        devs[i].CtrlType = TDEV_CTRL_SCSI;
        devs[i].blocks = (UINT32)i;
        devs[i].ops.getInfo = scsiInfo;
        ASSERT_EQ(0, mapAddDevice(i + 1, &devs[i], 0xFF, 0xFF, 0xFF, 0, 0, 1, i / 8, i % 8, MAP_TYPE_SCSI, 0, nullptr,
                                  nullptr));
    }
    static UINT8 page[2048];
    int n = comctl_page_21(page, 0, 0, 2040);
    ASSERT_EQ(2 + 252 + 2 + 28, n);
    EXPECT_EQ(0xA1, page[0]);
    EXPECT_EQ(252, page[1]);
    const UINT8 first[7] = {0, 1, 2, 3, 1, 0, 0};
    EXPECT_EQ(0, memcmp(first, page + 2, 7));
    EXPECT_EQ(0xA1, page[254]);
    EXPECT_EQ(28, page[255]);
    // A MODE SENSE(6) answer longer than its one-byte length claims no more
    // than it sends.
    auto got = run({0x1A, 0, 0x21, 0, 255, 0});
    ASSERT_EQ(255u, got.size());
    EXPECT_EQ(254, got[0]);
}

TEST_F(Cc, ModeSelect) {
    std::string out;
    struct Case {
        const char* what;
        std::vector<UINT8> data;  // parameter list after the 4-byte header
        int status;
        int pointer;              // field pointer into the parameter list
    } cases[] = {
        {"identify on", {0x00, 5, 0x12, 0x34, 1, 0, 0}, 0, 0},
        {"identify off", {0x00, 5, 0, 0, 0, 0, 0}, 0, 0},
        {"page 00h, length 6", {0x00, 6, 0, 0, 1, 0, 0, 0}, 2, 5},
        {"page 19h unchanged", {0x19, 6, 0, 0, 0, 0, 3, 20}, 0, 0},
        {"page 19h changed", {0x19, 6, 0, 0, 0, 0, 3, 21}, 2, 11},
        {"page 20h", {0x20, 2, 0, 0}, 2, 4},
        {"page 26h", {0x26, 2, 0, 0}, 2, 4},
    };
    for (const Case& c : cases) {
        h.fromHost = {0, 0, 0, 0};
        h.fromHost.insert(h.fromHost.end(), c.data.begin(), c.data.end());
        out = ktest::captured([&] { run({0x15, 0x10, 0, 0, (UINT8)h.fromHost.size(), 0}, (int)h.fromHost.size()); });
        EXPECT_EQ(c.status, h.lastStatus()) << c.what;
        if (c.status == 2) {
            EXPECT_EQ("5 26/00", senseOf(itl)) << c.what;
            EXPECT_EQ(c.pointer, itl->sense[16] << 8 | itl->sense[17]) << c.what;
            EXPECT_EQ(0, itl->sense[15] & 0x40) << c.what;  // in the parameter list
        }
        if (c.data[0] == 0 && c.status == 0) {
            EXPECT_EQ(c.data[4], comctl_led_control) << c.what;
        }
    }
    int err = 0, led = 0;
    // A MODE SELECT (10) list shorter than its header: nothing read past it.
    for (int n = 1; n <= 7; n++) {
        h.fromHost.assign((size_t)n, 0);
        out = ktest::captured([&] { run({0x55, 0x10, 0, 0, 0, 0, 0, 0, (UINT8)n, 0}, n); });
        EXPECT_EQ(0, h.lastStatus()) << n;
    }
    const UINT8 cut[] = {0, 0, 0, 0, 0x00, 5, 1};
    EXPECT_EQ(0, comctlSelectWalk(cut, sizeof cut, 4, 0, &err, &led));  // runs past the end: walk ends
}

namespace {

int ssaAdapters = 0;  // adapters the SSA stand-in has, each with three units

}  // namespace

// The SSA adapters stand in for the real ones (build.cmake wraps the calls).
extern "C" {

void* __wrap_ssaCtrlGet(int adapter) { return adapter < ssaAdapters ? &ssaAdapters : nullptr; }

int __wrap_ssaGetWebMap(int, UINT32* buf, int size, int* count, int* length) {
    // Units 0x10, 0x20, 0x30 in a loop; unit 0x30's second link is absent (0).
    const UINT32 map[1 + 21] = {3, 0x10, 1, 0xA, 1, 2, 0x20, 0x30, 0x20, 1, 0xA, 2, 2, 0x30, 0x10,
                                0x30, 1, 0xA, 3, 2, 0x10, 0};
    if (size < (int)sizeof map) return -1;
    for (size_t k = 0; k < sizeof map / 4; k++) bfPutBe32(buf + k, map[k]);  // the adapter's big-endian words
    *count = 3;
    *length = (int)sizeof map;
    return 0;
}

}  // extern "C"

TEST_F(Cc, WebMapPageStaysInsideItsOneByteLength) {
    UINT32 map[22];
    int count, length;
    ssaGetWebMap(0, map, sizeof map, &count, &length);
    zrn_sdi_fixup_web_map(map);
    for (UINT32& w : map) w = bfGetBe32(&w);
    EXPECT_EQ((std::vector<UINT32>{0, 1, 0xA, 1, 2, 1, 2}), std::vector<UINT32>(map + 1, map + 8));
    EXPECT_EQ((std::vector<UINT32>{2, 1, 0xA, 3, 2, 0, 0xFFFFFFFFu}), std::vector<UINT32>(map + 15, map + 22));
    static UINT8 page[2048];
    ssaAdapters = 3;  // 2 + 3 x 90 bytes would not fit the length byte
    int n = comctl_page_23(page, 0, 2040);
    EXPECT_EQ(2 + 2 * 90, n);
    EXPECT_EQ(180, page[1]);
    EXPECT_EQ(1, page[2 + 90]);  // the second adapter's number
    EXPECT_EQ(3, page[2 + 90 + 1]);
    EXPECT_EQ(2, comctl_page_23(page, 1, 2040));
    EXPECT_EQ(2, comctl_page_23(page, 0, 60));  // no room for one map
    ssaAdapters = 0;
}

namespace {

ITL* disableDuringSend = nullptr;
int sendAndDisable(ITL* itl, void* buf, int len) {
    aenSend(itl, buf, len);
    if (disableDuringSend != nullptr) bnxccDisableAEN(std::exchange(disableDuringSend, nullptr));
    return 0;
}

}  // namespace

TEST_F(Cc, ADisableDuringTheAnnouncementLeavesNobodyOutAndTouchesNoFreedNode) {
    Host more[3];
    ITL* itls[3];
    for (int i = 0; i < 3; i++) {
        itls[i] = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
        vcmInitITL(itls[i], bnxCCTdev, &more[i].idev);
        more[i].idev.ops.aenSend = sendAndDisable;
        SNO* en = request(itls[i], SCSIREQ_AEN_ENABLE, 7);
        ASSERT_EQ(0, bnxccEnableAEN(en));
    }
    // While the first is sent, the first is disabled (its node freed).
    disableDuringSend = itls[0];
    CsEventMessage m;
    csEvInit(&m, mapProducer, MAP_EVCLASS, MAP_EV_PRESENTED);
    bnxccAenChange(&m, nullptr);
    EXPECT_EQ(3u, aens.size());
    EXPECT_EQ(nullptr, bnxccGetAenItl(itls[0]));
    aens.clear();
    bnxccAenChange(&m, nullptr);
    EXPECT_EQ(2u, aens.size());
}
