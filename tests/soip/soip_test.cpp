// The SCSI-over-IP service: the wire format's pure parts, then the service
// on loopback with the client library against a RAM disk provider: reads and
// writes with their header sequence, CHECK CONDITION with sense, the
// addressing errors, two clients at once, an unmap while a connection uses
// the nexus, a command that ends without status, and peers not allowed.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "net/nettest.h"
#include "pf/hostfs.h"
#include "pf/net.h"
#include "pf/sem.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/soip.h"
#include "soipClient.h"
#include "support/capture.h"

namespace {

using soip::Client;
using soip::Lun;
using soip::Result;

TEST(SoipWire, AddressMethods) {
    struct {
        UINT8 a, b;
        int method, lun, bus, target, unit;
    } cases[] = {
        {0x01, 0x00, SOIP_ADDR_CC, 0, 0, 0, 0},
        {0x01, 0x01, SOIP_ADDR_BAD_CC, 0, 0, 0, 0},
        {0x00, 0x07, SOIP_ADDR_PERIPHERAL, 7, 0, 0, 0},
        {0x3F, 0xFF, SOIP_ADDR_PERIPHERAL, 255, 0, 0, 0},
        {0x85, 0x43, SOIP_ADDR_LOGICAL, 0, 2, 5, 3},
        {0x40, 0x01, SOIP_ADDR_UNSUPPORTED, 0, 0, 0, 0},
        {0xC0, 0x01, SOIP_ADDR_UNSUPPORTED, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        UINT8 req[SOIP_REQ_SIZE] = {c.a, c.b};
        SoipAddr ad;
        EXPECT_EQ(soipParseAddr(req, &ad), c.method) << (int)c.a << "/" << (int)c.b;
        if (c.method == SOIP_ADDR_PERIPHERAL) {
            EXPECT_EQ(ad.lun, c.lun);
        }
        if (c.method == SOIP_ADDR_LOGICAL) {
            EXPECT_EQ(ad.bus, c.bus);
            EXPECT_EQ(ad.target, c.target);
            EXPECT_EQ(ad.unit, c.unit);
        }
    }
}

TEST(SoipWire, HeadersAreBigEndianAndSenseIsBounded) {
    UINT8 h[SOIP_HDR_SIZE];
    soipHeader(h, 0, SOIP_KIND_DATA_IN, 0x01020304, nullptr, 0);
    const UINT8 in[12] = {0, 0x10, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(memcmp(h, in, 12), 0);
    for (int k = 12; k < SOIP_HDR_SIZE; k++) EXPECT_EQ(h[k], 0) << k;
    UINT8 sense[40];
    for (int k = 0; k < 40; k++) sense[k] = (UINT8)(k + 1);
    soipHeader(h, 2, SOIP_KIND_SENSE, 0, sense, 40);
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(h[1], 3);
    EXPECT_EQ(h[2], 32);  // at most 32 bytes of sense
    EXPECT_EQ(memcmp(h + 8, sense, 32), 0);
    soipHeader(h, 0x18, SOIP_KIND_STATUS, 99, nullptr, 0);
    EXPECT_EQ(h[0], 0x18);
    EXPECT_EQ(bfGetBe32(h + 8), 0u);  // status answers carry no length
}

TEST(SoipWire, PeersAllowed) {
    auto ip = [](const char* s) { return pf_inet_addr(s); };
    UINT32 own = ip("10.1.2.3"), mask = pf_htonl(0xFFFFFF00u);
    const char* factory = "127.0.0.1 subnet";
    EXPECT_TRUE(soipPeerMatch(factory, ip("127.0.0.1"), own, mask));
    EXPECT_TRUE(soipPeerMatch(factory, ip("10.1.2.77"), own, mask));
    EXPECT_FALSE(soipPeerMatch(factory, ip("10.1.3.77"), own, mask));
    EXPECT_FALSE(soipPeerMatch(factory, ip("127.0.0.2"), own, mask));
    EXPECT_FALSE(soipPeerMatch(factory, ip("10.1.2.77"), 0, 0));  // no interface: no subnet
    EXPECT_TRUE(soipPeerMatch("192.168.0.0/16, 127.0.0.0/8", ip("192.168.44.1"), 0, 0));
    EXPECT_TRUE(soipPeerMatch("192.168.0.0/16,127.0.0.0/8", ip("127.9.9.9"), 0, 0));
    EXPECT_FALSE(soipPeerMatch("192.168.0.0/33 junk 1.2.3", ip("192.168.1.1"), 0, 0));
    EXPECT_FALSE(soipPeerMatch("", ip("127.0.0.1"), 0, 0));
    EXPECT_FALSE(soipPeerMatch("127.0.0.0/6388888888888", ip("127.0.0.1"), 0, 0));  // a prefix past 32 bits
    EXPECT_TRUE(soipPeerMatch("0.0.0.0/0", ip("8.8.8.8"), 0, 0));
}

// ---- the service on loopback

constexpr int kBlocks = 64, kBlock = 512;

// A RAM disk behind the routing core: TEST UNIT READY, READ (10), WRITE (10),
// a held command that ends without status, and ILLEGAL REQUEST for the rest.
struct RamDisk {
    TDEV tdev{};
    UINT32 blocks = kBlocks;
    std::vector<UINT8> data = std::vector<UINT8>(kBlocks * kBlock);
    SEM_ID release = nullptr;  // a held command waits here
    SEM_ID held = nullptr;     // given when a command is held
};

int ramParse(SNO* sno) {
    RamDisk* d = static_cast<RamDisk*>(sno->itl->tdev->Handle);
    const UINT8* c = sno->cdb;
    int ua = vcmCheckUa(sno->itl, sno, c[0]);
    if (ua != 0) return vcmSendStatus(sno, ua), ua;
    if (c[0] == 0x00) return vcmSendStatus(sno, 0);
    if (c[0] == 0xC1) {  // vendor: held, then ends without any status
        semGive(d->held);
        semTake(d->release, WAIT_FOREVER);
        return 255;
    }
    if (c[0] == 0xC2) {  // vendor: two 4-byte pieces of the host's data, at offsets 0 and 8, to block 0
        UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
        int st = vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, 4, 0, 0, 30);
        if (st >= 0) st = vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf + 4, 4, 8, 0, 30);
        if (st >= 0) memcpy(d->data.data(), buf, 8), st = vcmSendStatus(sno, 0);
        amemfree(buf);
        return st;
    }
    if (c[0] == 0x25) {
        UINT8* cap = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
        bfPutBe32(cap, kBlocks - 1);
        bfPutBe32(cap + 4, kBlock);
        int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, cap, 8, 0, 30);
        amemfree(cap);
        return st;
    }
    if (c[0] == 0x28 || c[0] == 0x2A) {
        UINT32 lba = bfGetBe32(c + 2), n = (UINT32)(c[7] << 8 | c[8]);
        if (lba + n > d->blocks) return vcmIllReq(sno, 0x21, 0, 1, 2, -1), 2;
        int len = (int)(n * kBlock);
        UINT8* buf = static_cast<UINT8*>(amemcalloc(1, len > 0 ? len : 1, AMEM_IO));
        int st;
        if (c[0] == 0x28) {
            memcpy(buf, d->data.data() + lba * kBlock, (size_t)len);
            st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, len, 0, 30);
        } else {
            st = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, 30);
            if (st >= 0) memcpy(d->data.data() + lba * kBlock, buf, (size_t)len), st = vcmSendStatus(sno, 0);
        }
        amemfree(buf);
        return st;
    }
    return vcmIllReq(sno, 0x20, 0, 1, 0, -1), 2;
}

void mapEvent(int code, int lun, TDEV* tdev) {
    CsEventMessage m;
    csEvInit(&m, 0, MAP_EVCLASS, code);
    csEvWordSet(&m, 0, (UINT32)lun);
    csEvWordSet(&m, 1, (UINT32)(uintptr_t)tdev);
    soipTargetEventNotify(&m, nullptr);
}

class Soip : public nettest::NetFixture {
   protected:
    RamDisk d0, d1;
    int port = 0;
    void SetUp() override {
        NetFixture::SetUp();
        vcmMinTasks = 4;
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        ASSERT_EQ(bnxccInit(), 0);
        for (RamDisk* d : {&d0, &d1}) {
            d->tdev.Handle = d;
            d->tdev.DeviceType = TDEV_TYPE_DISK;
            d->tdev.CtrlType = TDEV_CTRL_SCSI;
            d->tdev.ops.parse = ramParse;
            d->tdev.ops.precheck = vcmPrecheck;
            d->release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
            d->held = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        }
        int tid = soipInit();  // a task id: any value but ERROR
        ASSERT_NE(tid, ERROR);
        ASSERT_EQ(taskIdVerify(tid), OK);
        mapEvent(MAP_EV_PRESENTED, 3, &d0.tdev);
        mapEvent(MAP_EV_PRESENTED, 300, &d1.tdev);  // above 255: no nexus
        port = netHostPort(SOIP_PORT);
        nettest::idle(50);
    }
    bool connect(Client& c) {
        nettest::HostBlock b;
        return c.connect("127.0.0.1", port);
    }
    bool run(Client& c, Lun l, std::initializer_list<UINT8> cdb, const void* out, size_t outLen, void* in,
             size_t inMax, Result* r) {
        std::vector<UINT8> v(cdb);
        nettest::HostBlock b;
        return c.command(l, v.data(), v.size(), out, outLen, in, inMax, r);
    }
};

TEST_F(Soip, ReadAndWriteEightBlocksWithTheirHeaders) {
    Client c;
    ASSERT_TRUE(connect(c)) << c.error();
    std::vector<UINT8> pattern(8 * kBlock);
    for (size_t k = 0; k < pattern.size(); k++) pattern[k] = (UINT8)(k * 7 + 3);
    Result r;
    ASSERT_TRUE(run(c, Lun::router(3), {0x2A, 0, 0, 0, 0, 5, 0, 0, 8, 0}, pattern.data(), pattern.size(), nullptr,
                    0, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.dataOut, 4096u);  // one kind-0x20 header asked for exactly 4096 bytes
    EXPECT_EQ(memcmp(d0.data.data() + 5 * kBlock, pattern.data(), 4096), 0);
    std::vector<UINT8> back(4096);
    ASSERT_TRUE(run(c, Lun::router(3), {0x28, 0, 0, 0, 0, 5, 0, 0, 8, 0}, nullptr, 0, back.data(), back.size(), &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.dataIn, 4096u);
    EXPECT_EQ(back, pattern);

}

// The client sends its data in order: a piece taken past a gap gets the
// bytes at its own offset, and the gap's bytes are read and dropped.
TEST_F(Soip, APieceAtAnOffsetGetsTheClientsBytesAtThatOffset) {
    Client c;
    ASSERT_TRUE(connect(c)) << c.error();
    std::vector<UINT8> out = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    Result r;
    ASSERT_TRUE(run(c, Lun::router(3), {0xC2, 0, 0, 0, 0, 0}, out.data(), out.size(), nullptr, 0, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.dataOut, 12u);
    EXPECT_EQ(std::vector<UINT8>(d0.data.begin(), d0.data.begin() + 8),
              (std::vector<UINT8>{0xA0, 0xA1, 0xA2, 0xA3, 0xA8, 0xA9, 0xAA, 0xAB}));
    // The connection is still in step: the next command reads back.
    std::vector<UINT8> back(kBlock);
    ASSERT_TRUE(run(c, Lun::router(3), {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, nullptr, 0, back.data(), back.size(), &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(back[4], 0xA8);
}

TEST_F(Soip, CheckConditionCarriesSenseOnce) {
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    ASSERT_TRUE(run(c, Lun::router(3), {0xEE, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(r.sense[2] & 0xF, 5);
    EXPECT_EQ(r.sense[12], 0x20);
    EXPECT_EQ(soipItl[3]->flags & ITL_FLAG_SENSE_VALID, 0u);  // consumed
    ASSERT_TRUE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.sense.empty());
}

TEST_F(Soip, AddressingErrors) {
    EXPECT_EQ(soipItl[44], nullptr);
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    // A router LUN without device: CHECK CONDITION 25h, the address in the
    // command-specific bytes, and the connection goes on.
    ASSERT_TRUE(run(c, Lun{0x00, 0x07}, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.sense.size(), 16u);
    EXPECT_EQ(r.sense[2], 5);
    EXPECT_EQ(r.sense[10], 0x00);
    EXPECT_EQ(r.sense[11], 0x07);
    EXPECT_EQ(r.sense[12], 0x25);
    ASSERT_TRUE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 0);
    // Addresses that cannot be resolved end the connection.
    for (Lun bad : {Lun{0x01, 0x01}, Lun{0x40, 0x00}, Lun{0xC1, 0x00}, Lun::scsi(1, 2, 3)}) {
        Client k;
        ASSERT_TRUE(connect(k));
        EXPECT_FALSE(run(k, bad, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r)) << (int)bad.a;
        EXPECT_FALSE(r.answered);
    }
}

TEST_F(Soip, TwoClientsAtOnce) {
    std::vector<std::thread> th;
    std::atomic<int> good{0};
    {
        nettest::HostBlock b;
        for (int k = 0; k < 2; k++)
            th.emplace_back([&, k] {
                Client c;
                if (!c.connect("127.0.0.1", port)) return;
                std::vector<UINT8> w(4096, (UINT8)(0x40 + k)), back(4096);
                for (int n = 0; n < 50; n++) {
                    UINT8 lba = (UINT8)(k * 16);
                    UINT8 wr[10] = {0x2A, 0, 0, 0, 0, lba, 0, 0, 8, 0}, rd[10] = {0x28, 0, 0, 0, 0, lba, 0, 0, 8, 0};
                    Result r;
                    if (!c.command(Lun::router(3), wr, 10, w.data(), w.size(), nullptr, 0, &r) || r.status) return;
                    if (!c.command(Lun::router(3), rd, 10, nullptr, 0, back.data(), back.size(), &r) || r.status)
                        return;
                    if (back != w) return;
                }
                good++;
            });
        for (auto& t : th) t.join();
    }
    EXPECT_EQ(good.load(), 2);
}

// The device map withdraws the LUN while a command on it is in the device:
// the command finishes, its answer arrives, the nexus goes only after.
TEST_F(Soip, UnmapWhileAConnectionUsesTheNexus) {
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    std::thread t;
    bool ok = false;
    {
        nettest::HostBlock b;
        t = std::thread([&] {
            UINT8 cdb[6] = {0xC1};
            ok = c.command(Lun::router(3), cdb, 6, nullptr, 0, nullptr, 0, &r);
        });
    }
    nettest::waitFor([&] { return semTake(d0.held, NO_WAIT) == OK; });
    ITL* itl = soipItl[3];
    mapEvent(MAP_EV_WITHDRAWN, 3, nullptr);
    EXPECT_EQ(soipItl[3], nullptr);
    EXPECT_EQ(itl->hostWords[1], 1u);  // kept for its user
    semGive(d0.release);
    {
        nettest::HostBlock b;
        t.join();
    }
    // A command that ends with no status still gets an answer: ABORTED COMMAND.
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 3u);
    EXPECT_EQ(r.sense[2] & 0xF, 0xB);
    // The LUN is gone for the next command, and comes back when mapped again.
    ASSERT_TRUE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[12], 0x25);
    mapEvent(MAP_EV_PRESENTED, 3, &d0.tdev);
    ASSERT_TRUE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
    EXPECT_EQ(r.status, 0);
}

TEST_F(Soip, NexusNeverOfferedTheFastPath) {
    TDEV tape{};
    tape.DeviceType = TDEV_TYPE_SEQUENTIAL;
    tape.ops.parse = ramParse;
    tape.ops.fastParse = ramParse;
    mapEvent(MAP_EV_PRESENTED, 9, &tape);
    ASSERT_NE(soipItl[9], nullptr);
    EXPECT_NE(soipItl[9]->flags & ITL_FLAG_SLOW_ONLY, 0u);
    EXPECT_NE(soipItl[9]->flags & ITL_FLAG_SOIP, 0u);
    EXPECT_EQ(soipItl[9]->flags & ITL_FLAG_UA_PENDING, 0u);
    mapEvent(MAP_EV_WITHDRAWN, 9, nullptr);
}

TEST_F(Soip, PeerNotAllowedIsClosedAtAccept) {
    strcpy(soipAllowedPeers, "10.9.9.9");
    std::string out = ktest::captured([&] {
        Client c;
        ASSERT_TRUE(connect(c));
        Result r;
        EXPECT_FALSE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
        nettest::idle(100);
    });
    EXPECT_NE(out.find("soip: connection from 127.0.0.1 refused"), std::string::npos) << out;
    strcpy(soipAllowedPeers, "127.0.0.1 subnet");
}

// A service that cannot take its port says so on a line of its own.
TEST_F(Soip, BindFailureEndsItsLine) {
    std::string out = ktest::captured([] { EXPECT_EQ(soipTask(), -1); });
    EXPECT_EQ(out, "soip: bind\n");
}

// The control LUN answers INQUIRY and REPORT LUNS over the service; the
// list is the service's own, every slot with a device in slot order.
TEST_F(Soip, ControlLunInquiryAndReportLuns) {
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    UINT8 inq[96] = {0};
    ASSERT_TRUE(run(c, Lun::control(), {0x12, 0, 0, 0, 96, 0}, nullptr, 0, inq, sizeof inq, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.dataIn, 36u);
    EXPECT_EQ(inq[0], bnxCCTdev->inquiry[0]);
    EXPECT_EQ(memcmp(inq + 8, bnxCCTdev->inquiry + 8, 24), 0);
    UINT8 luns[256] = {0};
    ASSERT_TRUE(run(c, Lun::control(), {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, nullptr, 0, luns, sizeof luns, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.dataIn, 24u);  // the control LUN at router LUN 0 and the disk at 3
    EXPECT_EQ(bfGetBe32(luns), 16u);
    const UINT8 list[16] = {0x00, 0, 0, 0, 0, 0, 0, 0, 0x00, 3};
    EXPECT_EQ(memcmp(luns + 8, list, 16), 0);
    UINT8 buf[64];
    EXPECT_EQ(soipGetLuns(nullptr, buf, sizeof buf, 2), 24);
    EXPECT_EQ(buf[16], 0x40);  // flat space addressing
    EXPECT_EQ(buf[17], 3);
}

// A SOIP client has no access record: the control LUN's management
// commands refuse it.
TEST_F(Soip, ControlLunRefusesManagementToClients) {
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    UINT8 img[16] = {0};
    ASSERT_TRUE(run(c, Lun::control(), {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 16, 0}, img, sizeof img, nullptr, 0, &r));
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0xF, 5);
    EXPECT_EQ(r.sense[12], 0x20);
    EXPECT_EQ(r.sense[13], 0x02);
}

// With the setting that grants it, a SOIP client loads a container of the
// host's builder through WRITE BUFFER; a container whose payload was
// damaged on the way is refused and replaces nothing; the configuration
// backup read with READ BUFFER restores the file on another board.
TEST_F(Soip, ControlLunLoadsContainersWhenTheSettingGrantsIt) {
    std::string dir = ktest::tempDir("soipwb");
    ::mkdir((dir + "/nvfs").c_str(), 0777);
    ::mkdir((dir + "/nvfs/config").c_str(), 0777);
    ::mkdir((dir + "/nvfs/mgmt").c_str(), 0777);
    ASSERT_EQ(hostFsDevCreate("/nvfs", (dir + "/nvfs").c_str()), OK);
    ktest::writeFile(dir + "/site.cnf", "first version of the site file\n");
#ifdef BF_EXEC_EMULATOR
    std::string mk = BF_EXEC_EMULATOR " " BF_MKIMAGE;
#else
    std::string mk = BF_MKIMAGE;
#endif
    std::string out;
    ASSERT_EQ(nettest::runHost(mk + " -o " + dir + "/img -d 01Mar2026:101500 " + dir + "/site.cnf=/nvfs/config", &out), 0)
        << out;
    std::string img = ktest::slurp(dir + "/img");
    ASSERT_GT(img.size(), 256u);
    auto load = [&](const std::string& bytes, Result* r) {
        Client c;
        ASSERT_TRUE(connect(c));
        UINT32 n = (UINT32)bytes.size();
        ASSERT_TRUE(run(c, Lun::control(), {0x3B, 0x05, 0, 0, 0, 0, (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0},
                        bytes.data(), bytes.size(), nullptr, 0, r));
    };
    soipInbandManage = 1;
    Result r;
    load(img, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ktest::slurp(dir + "/nvfs/config/site.cnf"), "first version of the site file\n");
    ktest::writeFile(dir + "/site.cnf", "second version, damaged on the way\n");
    ASSERT_EQ(nettest::runHost(mk + " -o " + dir + "/img2 -d 02Mar2026:090000 " + dir + "/site.cnf=/nvfs/config", &out),
              0)
        << out;
    std::string bad = ktest::slurp(dir + "/img2");
    bad[256 + 5] ^= 0x55;  // a byte of the file's payload, behind the 256-byte header
    load(bad, &r);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ktest::slurp(dir + "/nvfs/config/site.cnf"), "first version of the site file\n");
    // The configuration backup comes out through READ BUFFER and loads back
    // in place of what a new board lacks.
    Client c;
    ASSERT_TRUE(connect(c));
    UINT8 desc[4] = {};
    ASSERT_TRUE(run(c, Lun::control(), {0x3C, 3, 0, 0, 0, 0, 0, 0, 4, 0}, nullptr, 0, desc, sizeof desc, &r));
    ASSERT_EQ(r.status, 0);
    UINT32 size = (UINT32)desc[1] << 16 | (UINT32)desc[2] << 8 | desc[3];
    ASSERT_GT(size, 256u);
    std::string backup(size, '\0');
    ASSERT_TRUE(run(c, Lun::control(),
                    {0x3C, 2, 0, 0, 0, 0, (UINT8)(size >> 16), (UINT8)(size >> 8), (UINT8)size, 0}, nullptr, 0,
                    backup.data(), backup.size(), &r));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.dataIn, size);
    // Another board: a fresh /nvfs without the file.
    ASSERT_EQ(hostFsDevDelete("/nvfs"), OK);
    ::mkdir((dir + "/other").c_str(), 0777);
    ::mkdir((dir + "/other/config").c_str(), 0777);
    ::mkdir((dir + "/other/mgmt").c_str(), 0777);
    ASSERT_EQ(hostFsDevCreate("/nvfs", (dir + "/other").c_str()), OK);
    load(backup, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ktest::slurp(dir + "/other/config/site.cnf"), "first version of the site file\n");
    soipInbandManage = 0;
    load(img, &r);  // the setting off again: refused
    EXPECT_EQ(r.status, 2);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[12], 0x20);
    nettest::runHost("rm -rf " + dir);
}

// The command-line client writes a whole LUN from a pipe and reads it back
// into a file, and shows status and sense of any CDB.
TEST_F(Soip, CommandLineClientMovesWholeLuns) {
    std::string dir = ktest::tempDir("soipcli");
    // A cross build's tool runs through its emulator, as the image does.
#ifdef BF_EXEC_EMULATOR
    std::string tool = BF_EXEC_EMULATOR " " BF_SOIP_TOOL " -p " + std::to_string(port) + " -L 3 ";
#else
    std::string tool = BF_SOIP_TOOL " -p " + std::to_string(port) + " -L 3 ";
#endif
    std::string out;
    ASSERT_EQ(nettest::runHost("head -c 32768 /dev/urandom | tee " + dir + "/in.bin | " + tool + "write -", &out), 0)
        << out;
    ASSERT_EQ(nettest::runHost(tool + "read " + dir + "/out.bin", &out), 0) << out;
    EXPECT_EQ(nettest::runHost("cmp " + dir + "/in.bin " + dir + "/out.bin", &out), 0) << out;
    EXPECT_EQ(ktest::slurp(dir + "/out.bin"), std::string(d0.data.begin(), d0.data.end()));
    EXPECT_EQ(nettest::runHost(tool + "cdb ee 0 0 0 0 0", &out), 3);
    EXPECT_NE(out.find("status CHECK CONDITION (0x02)"), std::string::npos) << out;
    EXPECT_NE(out.find("sense key 5 asc 20 ascq 00"), std::string::npos) << out;
    EXPECT_EQ(nettest::runHost(tool + "cdb 25 0 0 0 0 0 0 0 0 0 -i 8", &out), 0);
    EXPECT_NE(out.find("00 00 00 3f 00 00 02 00"), std::string::npos) << out;
    // The CDB as one string of digits, and the sense in words too.
    EXPECT_EQ(nettest::runHost(tool + "cdb ee0000000000 2>&1", &out), 3);
    EXPECT_NE(out.find("sense key 5 asc 20 ascq 00"), std::string::npos) << out;
    EXPECT_NE(out.find("ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE"), std::string::npos) << out;
    EXPECT_NE(nettest::runHost(tool + "cdb ee00000 2>&1", &out), 0);  // an odd run of digits
    // A unit attention owed to the nexus meets the first command, which is
    // sent again.
    soipItl[3]->flags |= ITL_FLAG_UA_PENDING;
    EXPECT_EQ(nettest::runHost(tool + "cdb 000000000000 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("unit attention (UNIT ATTENTION, POWER ON, RESET, OR BUS DEVICE RESET OCCURRED)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("status GOOD"), std::string::npos) << out;
    nettest::runHost("rm -rf " + dir);
}

// Sixteen clients write and read back their own blocks while the LUN is
// withdrawn and presented again and again: every command gets its answer,
// either GOOD or CHECK CONDITION 25h while the LUN is away, and what is
// read back is what was written.
TEST_F(Soip, SixteenClientsWhileTheLunComesAndGoes) {
    constexpr int kClients = 16;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, rounds{0}, away{0};
    std::vector<std::thread> th;
    {
        nettest::HostBlock b;
        for (int k = 0; k < kClients; k++)
            th.emplace_back([&, k] {
                Client c;
                if (!c.connect("127.0.0.1", port)) return (void)bad++;
                std::vector<UINT8> w(2 * kBlock), back(2 * kBlock);
                UINT8 lba = (UINT8)(k * 4);
                for (int n = 0; !stop; n++) {
                    for (size_t i = 0; i < w.size(); i++) w[i] = (UINT8)(k * 31 + n + i);
                    UINT8 wr[10] = {0x2A, 0, 0, 0, 0, lba, 0, 0, 2, 0}, rd[10] = {0x28, 0, 0, 0, 0, lba, 0, 0, 2, 0};
                    Result r;
                    if (!c.command(Lun::router(3), wr, 10, w.data(), w.size(), nullptr, 0, &r)) return (void)bad++;
                    if (r.status == 2 && r.sense.size() > 12 && r.sense[12] == 0x25) {
                        away++;
                        continue;
                    }
                    if (r.status != 0) return (void)bad++;
                    if (!c.command(Lun::router(3), rd, 10, nullptr, 0, back.data(), back.size(), &r)) return (void)bad++;
                    if (r.status == 2 && r.sense.size() > 12 && r.sense[12] == 0x25) {
                        away++;
                        continue;
                    }
                    if (r.status != 0 || back != w) return (void)bad++;
                    rounds++;
                }
            });
    }
    for (int cycle = 0; cycle < 40; cycle++) {
        nettest::idle(25);
        mapEvent(MAP_EV_WITHDRAWN, 3, nullptr);
        nettest::idle(10);
        mapEvent(MAP_EV_PRESENTED, 3, &d0.tdev);
    }
    stop = true;
    {
        nettest::HostBlock b;
        for (auto& t : th) t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(rounds.load(), kClients);
    EXPECT_GT(away.load(), 0);
}

// A raw host connection, to a router port, for clients that stop halfway
// through a command.
struct RawClient {
    int fd = -1;
    explicit RawClient(int routerPort) { fd = nettest::hostConnect(routerPort); }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::vector<UINT8>& bytes) {
        nettest::HostBlock b;
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    // The next answer header; false when the connection ended first.
    bool header(UINT8* h) {
        nettest::HostBlock b;
        size_t got = 0;
        while (got < SOIP_HDR_SIZE) {
            ssize_t r = ::recv(fd, h + got, SOIP_HDR_SIZE - got, 0);
            if (r <= 0) return false;
            got += (size_t)r;
        }
        return true;
    }
    // True when the router closed the connection (all it still sends read
    // and dropped) within 10 s.
    bool closedByRouter() {
        nettest::HostBlock b;
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }
};

std::vector<UINT8> request(Lun l, std::initializer_list<UINT8> cdb) {
    std::vector<UINT8> r(SOIP_REQ_SIZE, 0);
    r[0] = l.a;
    r[1] = l.b;
    std::copy(cdb.begin(), cdb.end(), r.begin() + 2);
    return r;
}

// A client asked for data that sends none, and one that never takes the
// data it asked for: each holds its LUN only until the time-out, then its
// command ends and its connection closes; the next client's WRITE lands.
TEST_F(Soip, SilentClientsTimeOutAndFreeTheirLun) {
    RamDisk big;
    big.blocks = 16384;  // 8 MiB: more than the stream holds unread
    big.data.assign((size_t)big.blocks * kBlock, 0);
    big.tdev = d0.tdev;
    big.tdev.Handle = &big;
    mapEvent(MAP_EV_PRESENTED, 5, &big.tdev);
    soipPeerTimeout = 1;
    RawClient silent(SOIP_PORT), deaf(SOIP_PORT);
    ASSERT_GE(silent.fd, 0);
    ASSERT_GE(deaf.fd, 0);
    {
        nettest::HostBlock b;
        int small = 4096;
        setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ASSERT_TRUE(silent.send(request(Lun::router(3), {0x2A, 0, 0, 0, 0, 3, 0, 0, 1, 0})));
    UINT8 h[SOIP_HDR_SIZE];
    ASSERT_TRUE(silent.header(h));
    EXPECT_EQ(h[1], SOIP_KIND_DATA_OUT);
    ASSERT_TRUE(deaf.send(request(Lun::router(5), {0x28, 0, 0, 0, 0, 0, 0, 0x40, 0, 0})));  // 16384 blocks
    // Both stay stalled while the clock stands; a second of it ends both.
    nettest::idle(300);
    EXPECT_EQ(soipSessions, 2);
    nettest::waitFor([] {
        ktest::step(20);
        return soipSessions == 0;
    });
    EXPECT_TRUE(silent.closedByRouter());
    EXPECT_TRUE(deaf.closedByRouter());
    std::vector<UINT8> blk(kBlock, 0x5A);
    for (int lun : {3, 5}) {
        Client c;
        ASSERT_TRUE(connect(c));
        Result r;
        ASSERT_TRUE(run(c, Lun::router(lun), {0x2A, 0, 0, 0, 0, 2, 0, 0, 1, 0}, blk.data(), blk.size(), nullptr, 0, &r))
            << lun;
        EXPECT_EQ(r.status, 0) << lun;
    }
    EXPECT_EQ(std::vector<UINT8>(d0.data.begin() + 2 * kBlock, d0.data.begin() + 3 * kBlock), blk);
    EXPECT_EQ(std::vector<UINT8>(big.data.begin() + 2 * kBlock, big.data.begin() + 3 * kBlock), blk);
    EXPECT_EQ(d0.data[3 * kBlock], 0);  // nothing of the silent client's WRITE
    mapEvent(MAP_EV_WITHDRAWN, 5, &big.tdev);
    soipPeerTimeout = 30;
}

// Clients beyond the service's share of descriptors are closed at once and
// the ones served go on; when the board runs out of descriptors the
// service waits, and serves the client waiting once they come back.
TEST_F(Soip, ConnectionsBeyondTheCapAndOutOfDescriptors) {
    soipMaxSessions = 3;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int k = 0; k < 3; k++) held.push_back(std::make_unique<RawClient>(SOIP_PORT));
    nettest::waitFor([] { return soipSessions == 3; });
    RawClient extra(SOIP_PORT);
    EXPECT_TRUE(extra.closedByRouter());
    held.clear();
    nettest::waitFor([] { return soipSessions == 0; });
    soipMaxSessions = 16;
    std::vector<int> fill;
    for (int s; (s = pf_socket(AF_INET, SOCK_STREAM, 0)) >= 0;) fill.push_back(s);
    ASSERT_FALSE(fill.empty());
    {
        Client lost;  // accepted with no descriptor to keep it: dropped
        ASSERT_TRUE(connect(lost));
        nettest::idle(300);
    }
    for (int s : fill) pf_close(s);
    ktest::step(30);  // the service waits out the failure and accepts again
    Client c;
    ASSERT_TRUE(connect(c));
    Result r;
    ASSERT_TRUE(run(c, Lun::router(3), {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r)) << c.error();
    EXPECT_EQ(r.status, 0);
}

// A command with NACA set is refused on every SOIP LUN, so no client leaves
// a LUN in an ACA that nobody can clear; the next command, on this or a new
// connection, is served.
TEST_F(Soip, NacaIsRefusedAndLeavesNoAca) {
    for (Lun l : {Lun::control(), Lun::router(3)}) {
        Result r;
        {
            Client c;
            ASSERT_TRUE(connect(c));
            ASSERT_TRUE(run(c, l, {0x12, 0, 0, 0, 0xFF, 0x04}, nullptr, 0, nullptr, 0, &r));
            EXPECT_EQ(r.status, 2);
            ASSERT_GE(r.sense.size(), 18u);
            EXPECT_EQ(r.sense[2] & 0xF, 5);
            EXPECT_EQ(r.sense[12], 0x24);
            EXPECT_EQ(r.sense[15], 0xCA);  // the control byte's bit 2
            EXPECT_EQ(r.sense[17], 5);
            ASSERT_TRUE(run(c, l, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
            EXPECT_EQ(r.status, 0) << (int)l.a;
        }
        Client k;
        ASSERT_TRUE(connect(k));
        ASSERT_TRUE(run(k, l, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
        EXPECT_EQ(r.status, 0) << (int)l.a;
        ITL* itl = l.a == 0x01 ? bnxCCItl : soipItl[3];
        ASSERT_NE(itl, nullptr);
        EXPECT_EQ(itl->flags & ITL_FLAG_ACA, 0u);
    }
}

// Clients of one LUN whose commands fail at the same time: each gets the
// sense of its own command, every time.
TEST_F(Soip, ConcurrentCheckConditionsEachCarryTheirOwnSense) {
    struct Kind {
        std::vector<UINT8> cdb;
        int asc;  // -1: GOOD, no sense
    } kinds[] = {
        {{0xEE, 0, 0, 0, 0, 0}, 0x20},                 // invalid opcode
        {{0x28, 0, 0, 0, 0, 0x40, 0, 0, 1, 0}, 0x21},  // past the end
        {{0x00, 0, 0, 0, 0, 0}, -1},
    };
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    {
        nettest::HostBlock b;
        for (const Kind& k : kinds)
            for (int copy = 0; copy < 2; copy++)
                th.emplace_back([&] {
                    Client c;
                    if (!c.connect("127.0.0.1", port)) return (void)bad++;
                    for (int n = 0; n < 150; n++) {
                        Result r;
                        if (!c.command(Lun::router(3), k.cdb.data(), k.cdb.size(), nullptr, 0, nullptr, 0, &r))
                            return (void)bad++;
                        bool ok = k.asc < 0 ? r.status == 0 && r.sense.empty()
                                            : r.status == 2 && r.sense.size() > 12 && r.sense[12] == k.asc;
                        if (!ok) bad++;
                    }
                });
        for (auto& t : th) t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// A device leaving a router LUN that another has just taken (the order a
// renumbering may announce them in) leaves the newcomer's nexus in place.
TEST_F(Soip, WithdrawalOfAnotherDeviceKeepsTheSlot) {
    mapEvent(MAP_EV_PRESENTED, 7, &d1.tdev);
    mapEvent(MAP_EV_WITHDRAWN, 7, &d0.tdev);
    ASSERT_NE(soipItl[7], nullptr);
    EXPECT_EQ(soipItl[7]->tdev, &d1.tdev);
    mapEvent(MAP_EV_WITHDRAWN, 7, &d1.tdev);
    EXPECT_EQ(soipItl[7], nullptr);
}

// The control LUN's pages as a client receives them over the service, read
// by sg3_utils and sdparm as they read a device's: VPD pages 00h, 80h, 83h
// and E0h and the mode pages.
TEST_F(Soip, ControlLunPagesDecodeWithSg3Utils) {
    if (nettest::runHost("command -v sg_vpd >/dev/null && command -v sdparm >/dev/null && command -v sg_inq >/dev/null") != 0)
        GTEST_SKIP() << "sg3-utils and sdparm are needed";
    std::string dir = ktest::tempDir("soipsg");
    Client c;
    ASSERT_TRUE(connect(c));
    auto fetch = [&](std::initializer_list<UINT8> cdb) {
        std::vector<UINT8> in(4096);
        Result r;
        EXPECT_TRUE(run(c, Lun::control(), cdb, nullptr, 0, in.data(), in.size(), &r));
        EXPECT_EQ(r.status, 0) << soip::senseText(r.sense);
        in.resize(std::min(r.dataIn, in.size()));
        EXPECT_FALSE(in.empty());
        std::string path = dir + "/page.hex", text;
        char t[4];
        for (size_t k = 0; k < in.size(); k++) {
            snprintf(t, sizeof t, "%02x", in[k]);
            text += t;
            text += k % 16 == 15 ? "\n" : " ";
        }
        ktest::writeFile(path, text + "\n");
        return path;
    };
    struct Case {
        std::vector<UINT8> cdb;
        const char* tool;
        const char* shows;
    } cases[] = {
        {{0x12, 1, 0x00, 0, 0xFF, 0}, "sg_vpd --inhex=", "Device identification"},
        {{0x12, 1, 0x80, 0, 0xFF, 0}, "sg_vpd --inhex=", "Unit serial number"},
        {{0x12, 1, 0x83, 0, 0xFF, 0}, "sg_vpd --inhex=", "EUI-64"},
        {{0x12, 1, 0xE0, 0, 0xFF, 0}, "sg_vpd --inhex=", "VPD page code=0xe0"},
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}, "sdparm --all --inhex=", "0x20"},
    };
    for (const Case& k : cases) {
        std::vector<UINT8> v = k.cdb;
        std::string file;
        switch (v.size()) {
            case 6: file = fetch({v[0], v[1], v[2], v[3], v[4], v[5]}); break;
            default: file = fetch({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]}); break;
        }
        std::string out;
        int rc = nettest::runHost(std::string(k.tool) + file + " 2>&1", &out);
        EXPECT_EQ(rc, 0) << k.tool << (int)v[2] << "\n" << out;
        EXPECT_NE(out.find(k.shows), std::string::npos) << k.tool << (int)v[2] << "\n" << out;
    }
    nettest::runHost("rm -rf " + dir);
}

}  // namespace
