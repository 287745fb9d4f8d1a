// The common command parse on a device of the test's own (its TDEV entry
// answers from a table and notes what reached it), driven through the
// router's internal commands: what goes to the device, what the router
// rewrites, what it answers itself; and the serial-number fallbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/firmwareMode.h"
#include "core/byteOrder.h"
#include "core/amem.h"
#include "routing/vcm.h"
#include "scsi/scCmd.h"
#include "scsi/scsicomm.h"
#include "scsi/scsintScan.h"
#include "pf/tick.h"
#include "support/ktest.h"

namespace {

struct Seen {
    std::vector<UINT8> cdb;
    std::vector<UINT8> dataOut;
    int length;
};
std::vector<Seen> seen;
std::map<int, std::vector<UINT8>> answers;  // by opcode, or 0x1200 | page for EVPD INQUIRY
int deviceStatus;

int fakeEntry(XACT* x) {
    Seen s;
    s.cdb.assign(x->cdb, x->cdb + x->cdbLen);
    s.length = x->length;
    if (x->flags & XACT_SEND_DATA_TO_TARGET) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        s.dataOut.assign(b, b + x->length);
    }
    seen.push_back(s);
    x->residual = 0;
    if (x->flags & XACT_GET_DATA_FROM_TARGET) {
        int key = x->cdb[0] == 0x12 && (x->cdb[1] & 1) ? 0x1200 | x->cdb[2] : x->cdb[0];
        auto it = answers.find(key);
        if (it == answers.end()) return 2;
        int n = std::min((int)it->second.size(), x->length);
        memset(x->buffer, 0, (size_t)x->length);
        memcpy(x->buffer, it->second.data(), (size_t)n);
        x->residual = x->length - n;
    }
    return deviceStatus;
}

class Parse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vcmInit(), 0);
        tdev = static_cast<TDEV*>(amemcalloc(1, sizeof(TDEV), AMEM_SYSTEM));
        tdev->ops.entry = fakeEntry;
        tdev->ops.parse = scsicommParse;
        tdev->DeviceType = 1;
        tdev->CtrlType = TDEV_CTRL_SCSI;
        lstInit(&tdev->vpdList);
        lstInit(&tdev->page83List);
        std::vector<UINT8> inq(36, 0);
        inq[0] = 1, inq[2] = 3, inq[4] = 31;
        memcpy(&inq[8], "BFTEST  TAPE            0001", 28);
        memcpy(tdev->inquiry, inq.data(), inq.size());
        answers.clear();
        answers[0x12] = inq;
        seen.clear();
        deviceStatus = 0;
        firmwareMode = -1;
    }
    // One command: the status, with the data the caller got in out.
    int cmd(std::vector<UINT8> cdb, std::vector<UINT8>* out = nullptr, int len = 0, const UINT8* dataOut = nullptr,
            int maxTicks = 600) {
        cdb.resize(16);
        std::vector<UINT8> buf(len > 0 ? len : 1, 0);
        if (dataOut != nullptr) memcpy(buf.data(), dataOut, (size_t)len);
        int r = -100, resid = 0;
        ktest::stepped([&] { r = sendScsiCdb(tdev, cdb.data(), buf.data(), len, &resid); }, maxTicks);
        if (out != nullptr) out->assign(buf.begin(), buf.begin() + (len - resid));
        return r;
    }
    std::string sense() {
        ITL* itl = scItlGet(tdev);
        char b[16];
        snprintf(b, sizeof b, "%x %02x/%02x", itl->sense[2] & 0xF, itl->sense[12], itl->sense[13]);
        return b;
    }

    ktest::AsTask self{200};
    TDEV* tdev = nullptr;
};

TEST_F(Parse, CommandsThatGoToTheDeviceAsTheyCame) {
    struct {
        std::vector<UINT8> cdb;
    } cases[] = {{{0x00, 0, 0, 0, 0, 0}}, {{0x01, 0, 0, 0, 0, 0}}, {{0x1B, 0, 0, 0, 1, 0}}, {{0x0B, 0, 0, 0, 0, 0}},
                 {{0x2B, 0, 0, 0, 0, 9, 0, 0, 0, 0}}, {{0x1E, 0, 0, 0, 1, 0}}};
    for (auto& c : cases) {
        seen.clear();
        EXPECT_EQ(cmd(c.cdb), 0) << (int)c.cdb[0];
        ASSERT_EQ(seen.size(), 1u) << (int)c.cdb[0];
        EXPECT_EQ(std::vector<UINT8>(seen[0].cdb.begin(), seen[0].cdb.begin() + c.cdb.size()), c.cdb);
    }
}

TEST_F(Parse, InquiryIsAskedFor254BytesAndMarked) {
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x12, 0, 0, 0, 36, 0}, &out, 36), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cdb[4], 0xFE);
    ASSERT_EQ(out.size(), 36u);
    EXPECT_TRUE(out[5] & 0x40);
    EXPECT_EQ(tdev->ansiVersion, 3);
    // Page 00h gains 83h before the first page above 80h.
    answers[0x1200] = {1, 0x00, 0, 3, 0x00, 0x80, 0x81};
    EXPECT_EQ(cmd({0x12, 1, 0, 0, 255, 0}, &out, 255), 0);
    EXPECT_EQ(out, (std::vector<UINT8>{1, 0x00, 0, 4, 0x00, 0x80, 0x83, 0x81}));
    // Page E0h: the router's own, 103 bytes with the built-in remap list.
    seen.clear();
    EXPECT_EQ(cmd({0x12, 1, 0xE0, 0, 255, 0}, &out, 255), 0);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(out.size(), 103u);
    EXPECT_EQ(out[1], 0xE0);
    EXPECT_EQ(out[3], 99);
    EXPECT_EQ(out[11], 72);
    EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 9), "SCDD");
}

TEST_F(Parse, RouterAnswersAndRefusals) {
    // READ CAPACITY is not the common parse's: invalid operation code.
    EXPECT_EQ(cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 8), 2);
    EXPECT_EQ(sense(), "5 20/00");
    EXPECT_TRUE(seen.empty());
    // READ BUFFER and WRITE BUFFER modes 10 and 11: invalid field.
    EXPECT_EQ(cmd({0x3C, 0x0A, 0, 0, 0, 0, 0, 0, 8, 0}, nullptr, 8), 2);
    EXPECT_EQ(sense(), "5 24/00");
    EXPECT_EQ(cmd({0x3B, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0}), 2);
    EXPECT_EQ(sense(), "5 24/00");
    // The vendor release outside the editions that have it.
    EXPECT_EQ(cmd({0xDF, 0, 0, 0, 0, 0}), 2);
    EXPECT_EQ(sense(), "5 20/00");
    EXPECT_TRUE(seen.empty());
}

TEST_F(Parse, VendorReleaseOnlyByTheHolder) {
    firmwareMode = 3;
    ITL other;
    memset(&other, 0, sizeof other);
    tdev->ResvITL = &other;
    EXPECT_EQ(cmd({0xDF, 0, 0, 0, 0, 0}), 0x18);  // held by another nexus: RESERVATION CONFLICT
    EXPECT_EQ(tdev->ResvITL, &other);
    EXPECT_TRUE(seen.empty());
    tdev->ResvITL = scItlGet(tdev);
    EXPECT_EQ(cmd({0xDF, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(tdev->ResvITL, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cdb[0], 0x17);  // RELEASE(6) to the device
    tdev->ResvITL = nullptr;
    seen.clear();
    EXPECT_EQ(cmd({0xDF, 0, 0, 0, 0, 0}), 0);  // nothing reserved: GOOD
    EXPECT_TRUE(seen.empty());
}

TEST_F(Parse, RequestSenseAsksFor254) {
    answers[0x03] = std::vector<UINT8>(18, 0);
    answers[0x03][0] = 0x70;
    answers[0x03][7] = 10;
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x03, 0, 0, 0, 255, 0}, &out, 255), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, 254);
    EXPECT_EQ(out.size(), 18u);
}

TEST_F(Parse, ModeSelectDropsRouterPagesAndKeepsTheControlBits) {
    // Header (6-byte) with pages 02h, 09h and 0Ah.
    const UINT8 list[] = {0, 0, 0, 0, 0x02, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x09, 0x02, 0, 0, 0x0A, 0x0A, 0x02, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(cmd({0x15, 0x10, 0, 0, sizeof list, 0}, nullptr, sizeof list, list), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cdb[4], 4);  // the header alone goes to the device
    EXPECT_EQ(seen[0].dataOut, (std::vector<UINT8>{0, 0, 0, 0}));
    // MODE SENSE page 0Ah on the same nexus gives the saved bits back.
    answers[0x1A] = {15, 0, 0, 0, 0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x1A, 0, 0x0A, 0, 255, 0}, &out, 255), 0);
    ASSERT_GE(out.size(), 16u);
    EXPECT_EQ(out[4], 0x0A);
    EXPECT_EQ(out[6], 0x02);
    EXPECT_EQ(out[7], 0x12);
    EXPECT_EQ(out[0], 15);
}

TEST_F(Parse, SerialNumberFallbacks) {
    tdev->ops.parse = scsicommParse;
    UINT8 out[64];
    // Page 80h listed: its text, cut at the first NUL.
    answers[0x1200] = {1, 0x00, 0, 2, 0x00, 0x80};
    answers[0x1280] = {1, 0x80, 0, 12, 'S', 'N', '1', '2', 0, 'x', 'x'};
    int n = 0;
    ktest::stepped([&] { n = scsiGetSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(std::string((char*)out + 4, 4), "SN12");
    EXPECT_EQ(out[3], 4);
    // A T10 vendor-id descriptor of identifier length 40: 16 characters.
    answers[0x1200] = {1, 0x00, 0, 2, 0x00, 0x83};
    std::vector<UINT8> p83 = {1, 0x83, 0, 44, 0x02, 0x01, 0, 40};
    std::string id = "BFTEST  TAPE            0123456789ABCDEF";
    p83.insert(p83.end(), id.begin(), id.end());
    answers[0x1283] = p83;
    ktest::stepped([&] { n = scsiGetSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(std::string((char*)out + 4, 16), "0123456789ABCDEF");
    // No VPD: the alphanumerics after byte 36 of the standard INQUIRY.
    answers.erase(0x1200);
    std::vector<UINT8> inq(60, 0);
    memcpy(inq.data(), tdev->inquiry, 36);
    inq[4] = 55;
    memcpy(&inq[36], "-AB 12-C", 8);
    answers[0x12] = inq;
    ktest::stepped([&] { n = scsiGetSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(std::string((char*)out + 4, 5), "AB12C");
    int r = -100;
    ktest::stepped([&] { r = scsiRequestSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(r, 0);
    // A caller's room of 9 bytes: the header and 5 characters fill it.
    memset(out, 0, sizeof out);
    memset(tdev->serial, 0, sizeof tdev->serial);
    ktest::stepped([&] { n = scsiGetSn(tdev, out, 9); }, 600);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(std::string((char*)out + 4, 5), "AB12C");
    // Fewer than 5: "unknown!".
    memcpy(&inq[36], "-AB---", 6);
    answers[0x12] = inq;
    ktest::stepped([&] { n = scsiGetSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(std::string((char*)out + 4, 8), "unknown!");
    EXPECT_EQ(out[0], 1);
    ktest::stepped([&] { r = scsiRequestSn(tdev, out, sizeof out); }, 600);
    EXPECT_EQ(r, -1);
}

TEST_F(Parse, LogSenseAndElementStatusTakeTheirLengthsFromTheAnswer) {
    // LOG SENSE: the page says 12 bytes follow its header; the host asked for 8.
    answers[0x4D] = {0x02, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x4D, 0, 0x42, 0, 0, 0, 0, 0, 8, 0}, &out, 8), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, 8);
    EXPECT_EQ(out, (std::vector<UINT8>{0x02, 0, 0, 12, 1, 2, 3, 4}));
    // READ ELEMENT STATUS passes unchanged: the byte count of bytes 5-7 plus
    // the 8-byte header, never more than the host's length.
    std::vector<UINT8> es = {0, 1, 0, 1, 0, 0, 0, 20, 4, 0, 0, 12, 0, 0, 0, 12,
                             0, 1, 0, 0, 0, 0, 0xA5, 0x30, 0, 0, 0, 0};
    answers[0xB8] = es;
    seen.clear();
    EXPECT_EQ(cmd({0xB8, 0x14, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0}, &out, 64), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, 64);
    EXPECT_EQ(out, es);
    EXPECT_EQ(cmd({0xB8, 0x14, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0}, &out, 10), 0);
    EXPECT_EQ(out, std::vector<UINT8>(es.begin(), es.begin() + 10));
}

// A changer handler that hides its drives' bus addresses.
int hidingParse(SNO* sno) { return sno->cdb[0] == 0xB8 ? scsicommElemStatus(sno) : scsicommParse(sno); }

TEST_F(Parse, ElementStatusHidesTheDrivesBusAddresses) {
    // A storage element page (type 2) and a data transfer element page (type 4),
    // each with one 8-byte descriptor whose bytes 6-7 carry id and LUN.
    std::vector<UINT8> es = {0, 1, 0, 2, 0, 0, 0, 32,
                             2, 0, 0, 8, 0, 0, 0, 8, 0, 1, 0, 0, 0, 0, 0xB7, 0x21,
                             4, 0, 0, 8, 0, 0, 0, 8, 0, 2, 0, 0, 0, 0, 0xB7, 0x21};
    answers[0xB8] = es;
    tdev->ops.parse = hidingParse;
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0xB8, 0x10, 0, 0, 0, 2, 0, 0, 0, 64, 0, 0}, &out, 64), 0);
    ASSERT_EQ(out.size(), es.size());
    EXPECT_EQ(out[22], 0xB7);  // a storage element keeps its bytes
    EXPECT_EQ(out[23], 0x21);
    EXPECT_EQ(out[38], 0xB7 & 0xC8);  // a drive's id and LUN are hidden
    EXPECT_EQ(out[39], 0);
}

TEST_F(Parse, ChangeDefinitionSendsTheListAndRereadsTheVersion) {
    const UINT8 list[] = {0, 0x3E, 0, 0, 0, 0, 0, 0};
    std::vector<UINT8> inq(36, 0);
    memcpy(inq.data(), tdev->inquiry, 36);
    inq[2] = 4;  // the device now answers as SPC-2
    answers[0x12] = inq;
    EXPECT_EQ(cmd({0x40, 0, 0x3E, 0, 0, 0, 0, 0, sizeof list, 0}, nullptr, sizeof list, list), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cdb[0], 0x40);
    EXPECT_EQ(seen[0].dataOut, std::vector<UINT8>(list, list + sizeof list));
    EXPECT_EQ(seen[1].cdb, (std::vector<UINT8>{0x12, 0, 0, 0, 8, 0}));
    EXPECT_EQ(seen[1].length, 8);
    EXPECT_EQ(tdev->ansiVersion, 4);
    // A refused definition is the answer; the version is not asked again.
    seen.clear();
    deviceStatus = 2;
    EXPECT_EQ(cmd({0x40, 0, 0x3E, 0, 0, 0, 0, 0, sizeof list, 0}, nullptr, sizeof list, list), 2);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Parse, ModeSenseOfAllPagesGainsTheCopyPageAndPage18InOrder) {
    // The internal initiator is owed page 18h like a Fibre Channel host; a
    // tape is owed the copy manager's page 0Eh in an all-pages answer.
    std::vector<UINT8> ans = {0, 0, 0, 0, 0, 0, 0, 0};
    auto page = [&](UINT8 code, UINT8 len) {
        ans.push_back(code);
        ans.push_back(len);
        for (int i = 0; i < len; i++) ans.push_back((UINT8)(0x50 + i));
    };
    page(0x02, 0x0E);
    page(0x0F, 0x0E);
    page(0x10, 0x0E);
    page(0x20, 0x02);
    ans[1] = (UINT8)(ans.size() - 2);
    answers[0x5A] = ans;
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}, &out, 4096), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cdb[7], 0x08);  // the device is asked for 2048 bytes
    EXPECT_EQ(seen[0].cdb[8], 0x00);
    std::vector<int> codes;
    size_t at = 8;
    while (at + 1 < out.size()) {
        codes.push_back(out[at] & 0x3F);
        at += 2 + out[at + 1];
    }
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(codes, (std::vector<int>{0x02, 0x0E, 0x0F, 0x10, 0x18, 0x20}));
    EXPECT_EQ(bfGetBe16(out.data()), out.size() - 2);
    // Page 02h is the router's: fourteen zero bytes.
    EXPECT_EQ(std::vector<UINT8>(out.begin() + 8, out.begin() + 24),
              (std::vector<UINT8>{0x02, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Page 18h alone: the device is asked for page 0Ah, and only the header
    // and page 18h come back.
    answers[0x1A] = {15, 0, 0, 0, 0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    seen.clear();
    EXPECT_EQ(cmd({0x1A, 0x08, 0x18, 0, 255, 0}, &out, 255), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cdb[2], 0x0A);
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[4] & 0x3F, 0x18);
    EXPECT_EQ(out.size(), (size_t)(4 + 2 + out[5]));
    EXPECT_EQ(out[0], out.size() - 1);
}


TEST_F(Parse, HpTapePagesAreCachedOnceAndAnsweredFromTheCache) {
    memcpy(tdev->inquiry + 8, "HP      ", 8);
    // Supported pages that cannot be read: nothing cached.
    int r = -100;
    ktest::stepped([&] { r = hpTapeStoreAllInquiry(tdev); }, 600);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(scsintVpdCached(tdev), 0);
    seen.clear();
    answers[0x1200] = {1, 0x00, 0, 3, 0x00, 0x80, 0xC0};
    answers[0x1280] = {1, 0x80, 0, 4, 'S', 'N', '4', '2'};
    // The pages go through the common parse (83h joins the list and, failing
    // at the device, is the router's own); C0h fails and is skipped.
    ktest::stepped([&] { r = hpTapeStoreAllInquiry(tdev); }, 600);
    EXPECT_EQ(r, 0);
    std::vector<int> asked;
    for (auto& c : seen) asked.push_back(c.cdb[0] == 0x12 && (c.cdb[1] & 1) ? c.cdb[2] : -1);
    EXPECT_EQ(asked, (std::vector<int>{0x00, 0x80, 0x83, 0xC0}));
    EXPECT_EQ(scsintVpdCached(tdev), 1);
    seen.clear();
    ktest::stepped([&] { r = hpTapeStoreAllInquiry(tdev); }, 600);
    EXPECT_TRUE(seen.empty());  // cached: nothing asked again
    // The editions that keep the cache answer from it, cut to the host's length.
    firmwareMode = 3;
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x12, 1, 0x80, 0, 6, 0}, &out, 6), 0);
    EXPECT_EQ(out, (std::vector<UINT8>{1, 0x80, 0, 4, 'S', 'N'}));
    EXPECT_EQ(cmd({0x12, 1, 0x83, 0, 255, 0}, &out, 255), 0);
    ASSERT_GT(out.size(), 8u);
    EXPECT_EQ(out[1], 0x83);
    EXPECT_EQ(cmd({0x12, 1, 0xC0, 0, 255, 0}, &out, 255), 2);
    EXPECT_EQ(sense(), "5 24/00");
    EXPECT_TRUE(seen.empty());
}

TEST_F(Parse, TheRoutersOwnPage83OnTheInternalNexusUsesTheSerialAlreadyRead) {
    // Building the page would ask the device for its serial number on the
    // nexus this very command holds: it takes the stored one instead.
    const UINT8 sn[] = {1, 0x80, 0, 4, 'S', 'N', '4', '2'};
    memcpy(tdev->serial, sn, sizeof sn);
    std::vector<UINT8> out;
    EXPECT_EQ(cmd({0x12, 1, 0x83, 0, 255, 0}, &out, 255), 0);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_GT(out.size(), 8u);
    EXPECT_EQ(out[1], 0x83);
    std::string text(out.begin() + 8, out.begin() + 8 + out[7]);
    EXPECT_EQ(text.substr(0, 24), "BFTEST  TAPE            ");
    EXPECT_EQ(text.substr(24, 4), "SN42");
}


TEST_F(Parse, DataCommandsTakeTheirLengthsFromTheirOwnFields) {
    struct Case {
        std::vector<UINT8> cdb;
        int length;  // bytes at the device
        bool out;    // data from the host to the device
    } cases[] = {
        {{0x1C, 1, 0, 0, 32, 0}, 32, false},                            // RECEIVE DIAGNOSTIC RESULTS
        {{0x1D, 0x10, 0, 0, 8, 0}, 8, true},                            // SEND DIAGNOSTIC
        {{0x3B, 0x02, 0, 0, 0, 0, 0, 0, 16, 0}, 16, true},              // WRITE BUFFER
        {{0x3C, 0x02, 0, 0, 0, 0, 0, 1, 0, 0}, 256, false},             // READ BUFFER
        {{0x4C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, true},                 // LOG SELECT with a list
        {{0x4C, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},                  // LOG SELECT without one
        {{0xA7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false},            // 12-byte, no data
        {{0x0C, 0, 0, 0, 0, 0}, 0, false},                              // no data
        {{0xB5, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0}, 40, false},          // element status, bytes 7-9
    };
    for (auto& c : cases) {
        seen.clear();
        std::vector<UINT8> reply(c.length > 0 ? (size_t)c.length : 1, 0x5A);
        if (c.cdb[0] == 0xB5) reply[7] = (UINT8)(c.length - 8);
        answers[c.cdb[0]] = reply;
        std::vector<UINT8> list((size_t)(c.length > 0 ? c.length : 1), 0xA5);
        std::vector<UINT8> got;
        int r = cmd(c.cdb, &got, c.length, c.out ? list.data() : nullptr);
        EXPECT_EQ(r, 0) << std::hex << (int)c.cdb[0];
        ASSERT_EQ(seen.size(), 1u) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(seen[0].length, c.length) << std::hex << (int)c.cdb[0];
        if (c.out) {
            EXPECT_EQ(seen[0].dataOut, std::vector<UINT8>(list.begin(), list.begin() + c.length)) << (int)c.cdb[0];
        } else if (c.length > 0) {
            EXPECT_EQ(got, std::vector<UINT8>(reply.begin(), reply.begin() + c.length)) << (int)c.cdb[0];
        }
    }
}

TEST_F(Parse, HpTapeFirmwareLoadWaitsForTheDriveToComeBack) {
    memcpy(tdev->inquiry + 8, "HP      ", 8);
    // The drive stays busy: twenty TEST UNIT READYs, then the last result.
    tdev->ops.entry = [](XACT* x) -> int {
        Seen s;
        s.cdb.assign(x->cdb, x->cdb + x->cdbLen);
        seen.push_back(s);
        return x->cdb[0] == 0x00 ? 0x08 : 0;  // BUSY
    };
    unsigned start = (unsigned)tickGet();
    EXPECT_EQ(cmd({0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 8000), 0x08);
    // Twenty TEST UNIT READYs 300 ticks apart, then the last result.
    ASSERT_EQ(seen.size(), 21u);
    EXPECT_EQ(seen[0].cdb[0], 0x3B);
    for (size_t k = 1; k < seen.size(); k++) EXPECT_EQ(seen[k].cdb[0], 0x00);
    EXPECT_GE((unsigned)tickGet() - start, 20u * 300u);
}

}  // namespace
