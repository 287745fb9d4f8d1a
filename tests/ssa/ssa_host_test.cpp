// SSA disks as router LUNs and SSA hosts reaching them through the routing
// core: the scan at start, device arrival and removal, host commands with
// data in and out, LUNs without a device, Quiesce, the channel mask, odd
// data lengths and event reports.
#include "ssa/ssa_fixture.h"
#include "support/capture.h"

#include "pf/task.h"
#include "routing/bnxcc.h"

using namespace ssatest;

namespace {

constexpr UINT32 kHostHi = 0x0004, kHostLo = 0x11110001, kHostRet = 0x00C0FFE0;

class SsaHost : public SsaRouted {
   protected:
    HwSsaHost* host = nullptr;
    int lun1 = -1, lun2 = -1;
    void SetUp() override {
        SsaRouted::SetUp();
        if (HasFatalFailure()) return;
        lun1 = presented(kDiskHi, kDiskLo + 1);
        lun2 = presented(kDiskHi, kDiskLo + 2);
        ASSERT_GE(lun1, 0);
        ASSERT_GE(lun2, 0);
        host = hwSsaHostAdd(0, kHostHi, kHostLo, kHostRet, 0x21);
        hwSsaHostQueryNode(host);
        ASSERT_TRUE(until([] { return ssatarg_lookup_uid(kHostHi, kHostLo) != nullptr; }, 50));
    }
    // A command that ends with status: the status, the data received.
    int cmd(int lun, std::initializer_list<UINT8> cdb, UINT32 len, std::vector<UINT8>* in = nullptr,
            const std::vector<UINT8>* out = nullptr) {
        HwSsaExchange* x = command(host, lun, cdb, len, out != nullptr, out ? out->data() : nullptr);
        EXPECT_EQ(hwSsaExchangeState(x), HW_SSA_X_DONE);
        int st = hwSsaExchangeStatus(x, nullptr);
        if (in) {
            UINT32 n = 0;
            const UINT8* d = hwSsaExchangeData(x, &n);
            in->assign(d, d + n);
        }
        hwSsaExchangeFree(x);
        return st;
    }
    // Clears the unit attention a new nexus owes.
    void settle(int lun) {
        for (int k = 0; k < 3 && cmd(lun, {0x00, 0, 0, 0, 0, 0}, 0) != 0; k++) {
        }
    }
};

TEST_F(SsaHost, ScanPresentsTheDisksAsRouterLuns) {
    EXPECT_NE(lun1, lun2);
    TDEV* t = (TDEV*)mapFindSsaDev(kDiskHi, kDiskLo + 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->CtrlType, (UINT32)TDEV_CTRL_SSA);
    EXPECT_EQ(t->DeviceType, 0u);
    EXPECT_EQ(memcmp(t->inquiry + 8, "BFTEST", 6), 0);
    int chan = -1, id = -1, lun = -1;
    UINT32 hi = 0, lo = 0;
    EXPECT_EQ(vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo), 0);
    EXPECT_EQ(chan, 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(lo, kDiskLo + 1);
    EXPECT_EQ(ssaTdevGetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    SsatCtrl* sc = ssatCtrls[0];
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(lstCount(&sc->disks), 2);
    UINT8 inq[40];
    EXPECT_EQ(load_bnx_inquiry(inq, 40), 36);
    EXPECT_EQ(inq[0], 0x03);
    EXPECT_EQ(inq[3], 0x62);
    EXPECT_EQ(load_bnx_inquiry(inq, 20), 20);
}

TEST_F(SsaHost, HostWritesAndReadsBlocks) {
    settle(lun1);
    std::vector<UINT8> out(4096), in;
    for (size_t k = 0; k < out.size(); k++) out[k] = (UINT8)(k * 7 + 5);
    EXPECT_EQ(cmd(lun1, {0x2A, 0, 0, 0, 0, 40, 0, 0, 8, 0}, 4096, nullptr, &out), 0);
    EXPECT_EQ(cmd(lun1, {0x28, 0, 0, 0, 0, 40, 0, 0, 8, 0}, 4096, &in), 0);
    EXPECT_EQ(in, out);
    // What reached the disk itself.
    std::vector<UINT8> raw(4096);
    UINT8 rd[10] = {0x28, 0, 0, 0, 0, 40, 0, 0, 8, 0};
    int st = -1;
    for (int k = 0; k < 3 && st != 0; k++)  // the unit attention a new initiator gets first
        st = hwLuRun(hwLuTargetFind("ssa.0", 1), 0, 99, rd, 10, raw.data(), 4096, nullptr, nullptr);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(raw, out);
    // INQUIRY with the host's flag bytes; READ CAPACITY.
    EXPECT_EQ(cmd(lun1, {0x12, 0, 0, 0, 36, 0}, 36, &in), 0);
    ASSERT_EQ(in.size(), 36u);
    EXPECT_EQ(memcmp(&in[8], "BFTEST", 6), 0);
    EXPECT_EQ(cmd(lun1, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &in), 0);
    ASSERT_EQ(in.size(), 8u);
    EXPECT_EQ(zrnGet32(in.data(), 0), kBlocks - 1);
    // A read past the end: CHECK CONDITION, and the sense comes with REQUEST SENSE.
    EXPECT_EQ(cmd(lun1, {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 512), 2);
    EXPECT_EQ(cmd(lun1, {0x03, 0, 0, 0, 18, 0}, 18, &in), 0);
    ASSERT_GE(in.size(), 14u);
    EXPECT_EQ(in[2] & 0xF, 5);
    EXPECT_EQ(in[12], 0x21);
}

TEST_F(SsaHost, LunWithoutDeviceAnswersUntilOneIsPresented) {
    int empty = 40;
    ASSERT_EQ(mapGetDeviceFromSsaLun(empty), nullptr);
    EXPECT_EQ(cmd(empty, {0x00, 0, 0, 0, 0, 0}, 0), 2);
    std::vector<UINT8> in;
    EXPECT_EQ(cmd(empty, {0x03, 0, 0, 0, 18, 0}, 18, &in), 0);
    ASSERT_GE(in.size(), 14u);
    EXPECT_EQ(in[2] & 0xF, 5);
    EXPECT_EQ(in[12], 0x25);
    EXPECT_EQ(in[13], 0x00);
    EXPECT_EQ(cmd(empty, {0x12, 0, 0, 0, 36, 0}, 36, &in), 0);
    ASSERT_GE(in.size(), 1u);
    EXPECT_EQ(in[0], 0x7F);
    ssainit* h = ssatarg_lookup_uid(kHostHi, kHostLo);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->itl[empty].tdev, &ssaNoLunTdev);
    // A device presented there later: the nexus is bound to it.
    TDEV* t = (TDEV*)mapFindSsaDev(kDiskHi, kDiskLo + 1);
    ASSERT_EQ(mapAddDevice(empty, t, 0xFF, 0xFF, 0xFF, 7, 7, 1, 0, 0, MAP_TYPE_SSA, 0, nullptr, nullptr), 0)
        << "the test presents the disk a second time at LUN 40";
    settle(empty);
    EXPECT_EQ(h->itl[empty].tdev, t);
    EXPECT_EQ(cmd(empty, {0x00, 0, 0, 0, 0, 0}, 0), 0);
}

// Task management gets its answer: a device reset and a clear ACA each
// end with a response (code 03h), and the nexus goes on serving commands.
TEST_F(SsaHost, TaskManagementIsAnswered) {
    settle(lun1);
    for (int function : {0x33, 0x34}) {
        HwSsaExchange* x = command(host, lun1, {}, 0, false, nullptr, function);
        EXPECT_EQ(hwSsaExchangeState(x), HW_SSA_X_DONE) << std::hex << function;
        int code = 0;
        hwSsaExchangeStatus(x, &code);
        EXPECT_EQ(code, 0x03) << std::hex << function;
        hwSsaExchangeFree(x);
        settle(lun1);
        EXPECT_EQ(cmd(lun1, {0x00, 0, 0, 0, 0, 0}, 0), 0) << std::hex << function;
    }
}

TEST_F(SsaHost, ArrivalAndRemovalEvents) {
    settle(lun2);
    ASSERT_NE(disk(5), nullptr);
    ASSERT_EQ(hwSsaDeviceAdd(0, 5, kDiskHi, kDiskLo + 5), OK);
    int lun5 = presented(kDiskHi, kDiskLo + 5);
    ASSERT_GE(lun5, 0);
    settle(lun5);
    EXPECT_EQ(cmd(lun5, {0x00, 0, 0, 0, 0, 0}, 0), 0);
    // Removal: the map withdraws it, the host's nexus no longer reaches it.
    TDEV* t5 = (TDEV*)mapFindSsaDev(kDiskHi, kDiskLo + 5);
    ASSERT_EQ(hwSsaDeviceRemove(0, 5), OK);
    ASSERT_TRUE(until([] { return mapFindSsaDev(kDiskHi, kDiskLo + 5) == nullptr; }, 300));
    ASSERT_TRUE(until([&] { return ((SsaTdev*)t5->Handle)->pd == nullptr; }, 300));
    EXPECT_EQ(cmd(lun5, {0x00, 0, 0, 0, 0, 0}, 0), 2);
    ssainit* h = ssatarg_lookup_uid(kHostHi, kHostLo);
    EXPECT_EQ(h->itl[lun5].tdev, &ssaNoLunTdev);
    EXPECT_EQ(lstCount(&ssatCtrls[0]->disks), 2);
    // It comes back: the same record, presented again.
    ASSERT_EQ(hwSsaDeviceAdd(0, 5, kDiskHi, kDiskLo + 5), OK);
    ASSERT_GE(presented(kDiskHi, kDiskLo + 5), 0);
    EXPECT_EQ(mapFindSsaDev(kDiskHi, kDiskLo + 5), t5);
    // A device type nobody handles is not presented.
    ASSERT_NE(disk(6, true, HW_LU_TYPE_CDROM), nullptr);
    ASSERT_EQ(hwSsaDeviceAdd(0, 6, kDiskHi, kDiskLo + 6), OK);
    ktest::step(200);
    EXPECT_EQ(mapFindSsaDev(kDiskHi, kDiskLo + 6), nullptr);
    // A queue number above 47 is refused by the map.
    ASSERT_NE(disk(50), nullptr);
    ASSERT_EQ(hwSsaDeviceAdd(0, 50, kDiskHi, kDiskLo + 50), OK);
    ktest::step(200);
    EXPECT_EQ(mapFindSsaDev(kDiskHi, kDiskLo + 50), nullptr);
}

TEST_F(SsaHost, QuiesceOnlyFromTheHostItNames) {
    HwSsaHost* other = hwSsaHostAdd(0, kHostHi, kHostLo + 1, 0x00C0FF00, 0x22);
    hwSsaHostQueryNode(other);
    ASSERT_TRUE(until([] { return ssatarg_lookup_uid(kHostHi, kHostLo + 1) != nullptr; }, 50));
    ssainit* h = ssatarg_lookup_uid(kHostHi, kHostLo);
    hwSsaHostQuiesce(other, kHostHi, kHostLo);  // names the first host
    ktest::step(10);
    EXPECT_EQ(h->state, (UINT32)SSA_HOST_ACTIVE);
    hwSsaHostQuiesce(host, kHostHi, kHostLo);
    ASSERT_TRUE(until([&] { return h->state == SSA_HOST_RELEASED; }, 50));
    // Released: its commands find no host.
    HwSsaExchange* x = command(host, lun1, {0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_NE(hwSsaExchangeState(x), HW_SSA_X_DONE);
    hwSsaExchangeFree(x);
    // It comes back by Query Node with the same record.
    hwSsaHostQueryNode(host);
    ASSERT_TRUE(until([&] { return h->state == SSA_HOST_ACTIVE; }, 50));
    EXPECT_EQ(h->path1, kHostRet);
    // A command whose return address differs in its low two bits finds the host.
    HwSsaCommand c;
    memset(&c, 0, sizeof c);
    c.function = 0x10;
    c.lun = lun1;
    c.attr = 3;
    c.retAddr = kHostRet | 2;
    x = hwSsaHostCommand(host, &c);
    ASSERT_TRUE(until([&] { return hwSsaExchangeState(x) == HW_SSA_X_DONE; }, 300));
    hwSsaExchangeFree(x);
}

TEST_F(SsaHost, ChannelMaskHidesLuns) {
    ssaChanMask[0] = 1u << 16;  // no access to SSA adapter 1's devices
    HwSsaHost* h2 = hwSsaHostAdd(0, kHostHi, kHostLo + 2, 0x00C0F000, 0x23);
    hwSsaHostQueryNode(h2);
    ASSERT_TRUE(until([] { return ssatarg_lookup_uid(kHostHi, kHostLo + 2) != nullptr; }, 50));
    HwSsaExchange* x = command(h2, lun1, {0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(hwSsaExchangeStatus(x, nullptr), 2);
    hwSsaExchangeFree(x);
    x = command(h2, lun1, {0x03, 0, 0, 0, 18, 0}, 18);
    UINT32 n = 0;
    const UINT8* d = hwSsaExchangeData(x, &n);
    ASSERT_GE(n, 14u);
    EXPECT_EQ(d[12], 0x25);
    hwSsaExchangeFree(x);
    EXPECT_EQ(ssaHostDevice(ssaCtrlGet(0), lun1), nullptr);
    ssaChanMask[0] = 0;
    EXPECT_NE(ssaHostDevice(ssaCtrlGet(0), lun1), nullptr);
}

// An odd piece goes to the adapter one byte longer, through a buffer of
// its own: the byte behind the caller's buffer stays as it was.
TEST_F(SsaHost, OddLengthMovesNoBytePastTheBuffer) {
    ssainit* h = ssatarg_lookup_uid(kHostHi, kHostLo);
    ASSERT_NE(h, nullptr);
    std::vector<UINT8> data = {9, 9, 9, 9, 9, 9, 9, 9};
    HwSsaCommand c;
    memset(&c, 0, sizeof c);
    c.function = 0x10;
    c.lun = lun1;
    c.length = 8;
    c.write = 1;
    c.out = data.data();
    c.hold = 1;
    HwSsaExchange* x = hwSsaHostCommand(host, &c);
    UINT16 tag = hwSsaExchangeTag(x);
    // The accept of that exchange as the router received it.
    SsaTransaction* acc = ssaAllocTransaction();
    UINT8 sms[32] = {0x80, 0x10, (UINT8)(tag >> 8), (UINT8)tag, 0xE0, 0xFF, 0xC0, 0x00, (UINT8)lun1};
    memcpy(acc->msg + 24, sms, sizeof sms);
    acc->u.acc.sms = acc->msg + 24;
    acc->u.acc.info[1] = 0x21;
    SNO* block = (SNO*)amemcalloc(1, sizeof(SNO), AMEM_PCI);
    block->idev_data[0] = (UINT32)(uintptr_t)ssaCtrlGet(0);
    block->idev_data[1] = (UINT32)(uintptr_t)acc;
    block->itl = &h->itl[lun1];
    UINT8* buf = (UINT8*)amemcalloc(1, 64, AMEM_IO);
    memset(buf, 0xEE, 64);
    XACT xa;
    memset(&xa, 0, sizeof xa);
    xa.sno = block;
    xa.flags = XACT_GET_DATA_FROM_HOST;
    xa.buffer = buf;
    xa.length = 7;
    xa.itl = block->itl;
    int r = -9;
    run([&] { r = ssaIdevEntry(&xa); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(memcmp(buf, data.data(), 7), 0);
    EXPECT_EQ(buf[7], 0xEE);
    EXPECT_EQ(hwSsaExchangeMoved(x), 8u);  // the adapter moved an even count
    // Status only, with the response flag: status code 03h, no data.
    xa.flags = XACT_SEND_RESPONSE_TO_HOST;
    xa.length = 0;
    run([&] { r = ssaIdevEntry(&xa); });
    EXPECT_EQ(r, 0);
    int code = 0;
    EXPECT_EQ(hwSsaExchangeState(x), HW_SSA_X_DONE);
    hwSsaExchangeStatus(x, &code);
    EXPECT_EQ(code, 0x03);
    EXPECT_EQ(hwSsaExchangeMoved(x), 8u);
    hwSsaExchangeFree(x);
    ssaFreeTransaction(acc);
}

TEST_F(SsaHost, EventReportsReachHostsThatAskedForThem) {
    settle(lun1);
    HwSsaCommand c;
    memset(&c, 0, sizeof c);
    c.function = 0x20;
    c.lun = lun1;
    c.aenTag = 0x1234;
    HwSsaExchange* x = hwSsaHostCommand(host, &c);
    ssainit* h = ssatarg_lookup_uid(kHostHi, kHostLo);
    ASSERT_TRUE(until([&] { return (h->itl[lun1].flags & SSA_ITL_AEN) != 0; }, 300));
    hwSsaExchangeFree(x);
    EXPECT_EQ(tAer, &h->itl[lun1]);
    int r = -9;
    run([&] { r = testAerSend(); });
    EXPECT_EQ(r, 0);
    ASSERT_EQ(hwSsaHostReports(host), 1);
    UINT8 rep[32];
    EXPECT_EQ(hwSsaHostReport(host, 0, rep), 26);
    EXPECT_EQ(rep[0], 0x80);
    EXPECT_EQ(rep[1], 0x21);
    EXPECT_EQ(rep[2], 0x12);
    EXPECT_EQ(rep[3], 0x34);
    EXPECT_EQ(rep[8], 0x70);
    EXPECT_EQ(rep[8 + 12], 0xBE);
}

}  // namespace

namespace {

// A router LUN of another kind (a RAM disk standing for a disk behind the
// router on another port): an SSA host reads and writes it as any host.
struct RamDisk {
    TDEV tdev{};
    std::vector<UINT8> data = std::vector<UINT8>(64 * 512);
};

int ramParse(SNO* sno) {
    RamDisk* d = static_cast<RamDisk*>(sno->itl->tdev->Handle);
    const UINT8* c = sno->cdb;
    if (c[0] == 0x00) return vcmSendStatus(sno, 0);
    if (c[0] == 0x28 || c[0] == 0x2A) {
        UINT32 lba = zrnGet32(c, 2), n = (UINT32)(c[7] << 8 | c[8]);
        if (lba + n > 64) return vcmIllReq(sno, 0x21, 0, 1, 2, -1), 2;
        int len = (int)(n * 512);
        UINT8* buf = static_cast<UINT8*>(amemcalloc(1, len > 0 ? len : 1, AMEM_IO));
        int st;
        if (c[0] == 0x28) {
            memcpy(buf, d->data.data() + lba * 512, (size_t)len);
            st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, len, 0, 30);
        } else {
            st = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, 30);
            if (st >= 0) memcpy(d->data.data() + lba * 512, buf, (size_t)len), st = vcmSendStatus(sno, 0);
        }
        amemfree(buf);
        return st;
    }
    return vcmIllReq(sno, 0x20, 0, 1, 0, -1), 2;
}

}  // namespace

TEST_F(SsaHost, HostReadsAndWritesAnotherPortsDisk) {
    static RamDisk d;
    d.tdev.Handle = &d;
    d.tdev.DeviceType = TDEV_TYPE_DISK;
    d.tdev.CtrlType = TDEV_CTRL_SCSI;
    d.tdev.ops.parse = ramParse;
    d.tdev.ops.precheck = vcmPrecheck;
    ASSERT_EQ(mapAddDevice(30, &d.tdev, 0xFF, 0xFF, 0xFF, 9, 9, 2, 3, 0, MAP_TYPE_SCSI, 0, nullptr, nullptr), 0);
    settle(30);
    std::vector<UINT8> out(1024), in;
    for (size_t k = 0; k < out.size(); k++) out[k] = (UINT8)(k ^ 0x5A);
    EXPECT_EQ(cmd(30, {0x2A, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024, nullptr, &out), 0);
    EXPECT_EQ(memcmp(d.data.data() + 3 * 512, out.data(), 1024), 0);
    EXPECT_EQ(cmd(30, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024, &in), 0);
    EXPECT_EQ(in, out);
}

class SsaCc : public SsaHost {
   protected:
    SsaCc() { cc = true; }
};

// The control LUN's page 23h, read by an SSA host: the web map of the
// adapter, its nodes renumbered in order.
TEST_F(SsaCc, WebMapInTheControlLunsModePage) {
    int lun = mapGetDevLunByHandle(bnxCCTdev);
    ASSERT_GE(lun, 0);
    settle(lun);
    std::vector<UINT8> in;
    ASSERT_EQ(cmd(lun, {0x1A, 0x08, 0x23, 0, 255, 0}, 255, &in), 0);
    ASSERT_GE(in.size(), 4u + 2 + 2 + 4 + 4 * 28);
    const UINT8* p = in.data() + 4;  // behind the mode parameter header
    EXPECT_EQ(p[0] & 0x3F, 0x23);
    EXPECT_EQ(p[2], 0);  // adapter 0
    EXPECT_EQ(p[3], 4);  // the adapter, its two disks and the host
    const UINT8* m = p + 4;
    EXPECT_EQ(zrnGet32(m, 0), 4u);
    EXPECT_EQ(zrnGet32(m, 4 + 3 * 28 + 12), kHostLo);
    EXPECT_EQ(zrnGet32(m, 4), 0u);              // renumbered from 0
    EXPECT_EQ(zrnGet32(m, 4 + 12), 0xAC000001u);  // the adapter's UID
    EXPECT_EQ(zrnGet32(m, 4 + 28 + 12), kDiskLo + 1);
    EXPECT_EQ(zrnGet32(m, 4 + 20), 1u);  // the adapter's port 1 leads to node 1
}

// The shows of adapters, devices and hosts, in their texts.
TEST_F(SsaHost, ShowsOfAdaptersDevicesAndHosts) {
    std::string out = ktest::captured([&] {
        run([&] {
            EXPECT_EQ(ssaShow(), 0);
            EXPECT_EQ(ssaLibShow(), 0);
            EXPECT_EQ(ssaShowDevs(), 0);
            EXPECT_EQ(ssaTargShow(), 0);
            EXPECT_EQ(ssaRRatShow(0), 0);
            EXPECT_EQ(ssaLoopStatus(), -3);
        });
    });
    EXPECT_NE(out.find("Ctrl : PCI Addr :  UID               HW Rev   FW Rev   \n"), std::string::npos);
    EXPECT_NE(out.find("  00 :   0 7 0  : 00000004.ac000001  HW 1.3  FW 2.5 State 1\n"), std::string::npos);
    EXPECT_NE(out.find("1: CRQ 2 State 1 UID 0004h.ac000012h\n"), std::string::npos);
    EXPECT_NE(out.find("SSA Channel 0:  PCI Bus 0, Device 7, Func 0, Slot 1\n"), std::string::npos);
    EXPECT_NE(out.find("  BFTEST   : SSA DISK 1       : 0001\n"), std::string::npos);
    EXPECT_NE(out.find("Initiator 0: 1- 00c0ffe0h  2- 00000000h\n"), std::string::npos);
    EXPECT_NE(out.find("Vantrel SSA adapter"), std::string::npos);
    EXPECT_NE(out.find("SSA 0 returns FAILED\nTest FAILED\n"), std::string::npos);
}
