// A SCSI host on a target-mode channel reaching a router LUN: the address
// comes from scsi.map; INQUIRY, WRITE and READ carry the disk's bytes and
// status; the nexus's unit attention comes as CHECK CONDITION and its
// sense through REQUEST SENSE; commands behind a CHECK CONDITION wait for
// the sense; unassigned addresses answer through the placeholder; the
// channel's READ/WRITE BUFFER area; ABORT TAG; the map after a restart.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/lbuf.h"
#include "fixture.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "routing/bnxcc.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "scsi/scsiMap.h"
#include "scsi/scsicomm.h"
#include "scsi/st.h"
#include "support/capture.h"
#include "support/host.h"

namespace {

constexpr int BLOCK = 512, BLOCKS = 64;
std::vector<UINT8> disk;
std::vector<int> inquiries;  // EVPD << 8 | page of each INQUIRY the disk saw
int claimedPages;            // page 00h's length when not 0

int be(const UINT8* p, int n) {
    int v = 0;
    for (int k = 0; k < n; k++) v = v << 8 | p[k];
    return v;
}

// The disk behind the router LUN.
int diskEntry(XACT* x) {
    const UINT8* cdb = x->cdb;
    x->residual = 0;
    switch (cdb[0]) {
        case 0x12: {
            auto* b = static_cast<UINT8*>(x->buffer);
            inquiries.push_back((cdb[1] & 1) << 8 | cdb[2]);
            if (cdb[1] & 1) {  // pages 00h and 80h
                memset(b, 0, (size_t)x->length);
                if (cdb[2] == 0x80) {
                    const UINT8 sn[8] = {0, 0x80, 0, 4, 'S', 'N', '0', '1'};
                    memcpy(b, sn, 8);
                } else {
                    const UINT8 pages[6] = {0, 0, 0, 2, 0x00, 0x80};
                    memcpy(b, pages, 6);
                    if (claimedPages) b[3] = (UINT8)claimedPages;
                }
                return 0;
            }
            UINT8 inq[36] = {0, 0, 5, 2, 31, 0, 0, 0x02, 'B', 'F', 'T', 'E', 'S', 'T', ' ', ' '};
            memcpy(inq + 16, "MEMDISK         ", 16);
            memcpy(inq + 32, "0001", 4);
            memcpy(b, inq, (size_t)(x->length < 36 ? x->length : 36));
            return 0;
        }
        case 0x28:
            memcpy(x->buffer, disk.data() + (size_t)be(cdb + 2, 4) * BLOCK, (size_t)x->length);
            return 0;
        case 0x2A:
            memcpy(disk.data() + (size_t)be(cdb + 2, 4) * BLOCK, x->buffer, (size_t)x->length);
            return 0;
    }
    return 0;
}

int diskParse(SNO* sno) {
    ITL* itl = sno->itl;
    const UINT8* cdb = sno->cdb;
    if (vcmCdbCheck(sno) != 0) return vcmSendStatus(sno, 2), 2;
    int ua = vcmCheckUa(itl, sno, cdb[0]);
    if (ua != 0) return vcmSendStatus(sno, ua), ua;
    const UINT32 in = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                      XACT_SEND_STATUS_TO_HOST;
    switch (cdb[0]) {
        case 0x12: return vcmCmdEntry(sno, sno->cdb, 6, in, nullptr, cdb[4], 0, 30);
        case 0x28: return vcmCmdEntry(sno, sno->cdb, 10, in, nullptr, be(cdb + 7, 2) * BLOCK, 0, 30);
        case 0x2A:
            return vcmCmdEntry(sno, sno->cdb, 10,
                               XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET |
                                   XACT_SEND_STATUS_TO_HOST,
                               nullptr, be(cdb + 7, 2) * BLOCK, 0, 30);
    }
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen, XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0,
                       30);
}

class HostSide : public TargetChannel {
   protected:
    void SetUp() override {
        TargetChannel::SetUp();
        dir = ktest::tempDir("bfst");
        ::mkdir((dir + "/config").c_str(), 0777);
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        bufNumLargeBufsA = 1, bufNumLargeBufsB = 1, bufNumLargeBufsC = 2, bufNumLargeBufsD = 300;
        lbufPoolInit(0);  // unless the memory board set-up built them
        void* probe = lbufPoolGetFast(4096);
        ASSERT_NE(probe, nullptr);
        lbufPoolFree(probe, 4096);
        vcmMaxSno = 64;
        ASSERT_EQ(vcmInit(), 0);
        disk.assign(BLOCK * BLOCKS, 0);
        inquiries.clear();
        claimedPages = 0;
        dev = new rt::Device(0, 1);
        dev->tdev.ops.parse = diskParse;
        dev->entry = diskEntry;
        rt::present(12, &dev->tdev);
    }
    void TearDown() override {
        TargetChannel::TearDown();
        ktest::removeTree(dir);
    }
    // stStart gives channel 10's result; only channel 4 has a target controller.
    void start() {
        stepped([] { return stStart(); });
        ASSERT_NE(scsitargCtrls[CHAN], nullptr);
    }
    std::string mapFile() {
        std::ifstream f(dir + "/config/scsi.map");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void put(const std::string& text) {
        std::ofstream f(dir + "/config/scsi.map");
        f << text;
    }
    UINT8* io(size_t n) { return static_cast<UINT8*>(amemcalloc(1, (int)n, AMEM_IO)); }
    StChan* st() { return scsitargCtrls[CHAN]; }
    std::string dir;
    rt::Device* dev = nullptr;
};

TEST_F(HostSide, HostReadsAndWritesTheRouterLunAtItsAssignedAddress) {
    start();
    StChan* st = scsitargCtrls[CHAN];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(scsitargCtrls[1], nullptr);
    std::string out = ktest::captured([&] { EXPECT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, "disk"); }), 0); });
    EXPECT_EQ(out, "SCSI  4 Added Device 12 ID 3 Lun 0\n");
    EXPECT_EQ(mapFile(), " 4, 3, 0:  12 ; disk\n");
    EXPECT_TRUE(st->itl[3][0].flags & ITL_FLAG_VALID);
    EXPECT_TRUE(st->itl[3][0].flags & ITL_FLAG_SLOW_ONLY);  // a disk: no fast completion to this host

    // The nexus's unit attention first, its sense by REQUEST SENSE.
    HwScsiHostCmd tur = cmd(3, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(tur), HW_SCSI_HOST_DONE);
    EXPECT_EQ(tur.status, 2);
    UINT8 sense[32] = {};
    HwScsiHostCmd rs = cmd(3, 0, {0x03, 0, 0, 0, 18, 0}, sense, sizeof sense);
    EXPECT_EQ(run(rs), HW_SCSI_HOST_DONE);
    EXPECT_EQ(rs.status, 0);
    ASSERT_EQ(rs.inLen, 18u);
    EXPECT_EQ(sense[0] & 0x7F, 0x70);
    EXPECT_EQ(sense[2] & 0x0F, 0x06);
    EXPECT_EQ(sense[12], 0x29);

    UINT8 inq[64] = {};
    HwScsiHostCmd i = cmd(3, 0, {0x12, 0, 0, 0, 36, 0}, inq, sizeof inq);
    EXPECT_EQ(run(i), HW_SCSI_HOST_DONE);
    EXPECT_EQ(i.status, 0);
    ASSERT_EQ(i.inLen, 36u);
    EXPECT_EQ(memcmp(inq + 16, "MEMDISK", 7), 0);
    EXPECT_EQ(inq[3] & 0x0F, 0x02);

    std::vector<UINT8> data(2 * BLOCK);
    for (size_t k = 0; k < data.size(); k++) data[k] = (UINT8)(k * 7 + 3);
    HwScsiHostCmd w = cmd(3, 0, {0x2A, 0, 0, 0, 0, 5, 0, 0, 2, 0});
    w.out = data.data();
    w.outLen = (UINT32)data.size();
    EXPECT_EQ(run(w), HW_SCSI_HOST_DONE);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.outDone, data.size());
    EXPECT_EQ(memcmp(disk.data() + 5 * BLOCK, data.data(), data.size()), 0);

    std::vector<UINT8> back(2 * BLOCK + 16);
    HwScsiHostCmd r = cmd(3, 0, {0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, back.data(), (UINT32)back.size());
    r.tagMsg = 0x20;
    r.tag = 9;
    EXPECT_EQ(run(r), HW_SCSI_HOST_DONE);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.inLen, data.size());
    EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
    ktest::step(5);
    EXPECT_EQ((UINT8)(st->tarCtrl->freeRing.wr - st->tarCtrl->freeRing.rd), 254);  // every buffer came back
}

TEST_F(HostSide, UnassignedAddressesAnswerThroughThePlaceholder) {
    stEnableAllSCSITargets = 1;
    start();
    ASSERT_EQ(stepped([] { return stStartDevices(); }), 0);
    EXPECT_EQ(st()->tarCtrl->enabledIds, 0xFFFFu & ~(1u << 7));
    UINT8 inq[64] = {};
    HwScsiHostCmd i = cmd(2, 0, {0x12, 0, 0, 0, 64, 0}, inq, sizeof inq);
    EXPECT_EQ(run(i), HW_SCSI_HOST_DONE);
    EXPECT_EQ(i.status, 0);
    ASSERT_EQ(i.inLen, 36u);
    EXPECT_EQ(inq[0], 0x7F);
    EXPECT_EQ(memcmp(inq + 8, inqVendorName, strlen(inqVendorName)), 0);
    // Supported pages: page 00h alone, nothing behind it.
    UINT8 vpd[16];
    memset(vpd, 0xEE, sizeof vpd);
    HwScsiHostCmd p = cmd(2, 0, {0x12, 1, 0, 0, 16, 0}, vpd, sizeof vpd);
    EXPECT_EQ(run(p), HW_SCSI_HOST_DONE);
    ASSERT_EQ(p.inLen, 5u);
    const UINT8 want[5] = {0x7F, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(vpd, want, 5), 0);
    // REQUEST SENSE: LOGICAL UNIT NOT SUPPORTED with GOOD, cut to 8 bytes.
    UINT8 sense[32] = {};
    HwScsiHostCmd rs = cmd(2, 0, {0x03, 0, 0, 0, 8, 0}, sense, sizeof sense);
    EXPECT_EQ(run(rs), HW_SCSI_HOST_DONE);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.inLen, 8u);
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    // Anything else: CHECK CONDITION.
    HwScsiHostCmd r = cmd(2, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(run(r), HW_SCSI_HOST_DONE);
    EXPECT_EQ(r.status, 2);
    // REPORT LUNS of id 2: LUN 0 alone.
    UINT8 luns[64] = {};
    HwScsiHostCmd rl = cmd(2, 0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, luns, sizeof luns);
    EXPECT_EQ(run(rl), HW_SCSI_HOST_DONE);
    EXPECT_EQ(rl.status, 0);
    ASSERT_GE(rl.inLen, 16u);
    EXPECT_EQ(be(luns, 4), 8);
    EXPECT_EQ(luns[9], 0);
    // Id 7 is never answered.
    HwScsiHostCmd n = cmd(7, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(hwScsiHostStart(host, &n), HW_SCSI_HOST_NO_TARGET);
    stEnableAllSCSITargets = 0;
}

TEST_F(HostSide, MapSurvivesARestartAndCommandsKeepTheirLines) {
    put(" 1 , 3 , 0 : 12\n# not an assignment\n 4, 6, 2:  12 ;  from the file\r\n");
    start();
    EXPECT_EQ(saFindAssign(1, 3, 0), 12);
    EXPECT_EQ(saFindAssign(4, 6, 2), 12);
    std::string out = ktest::captured([&] { scsiMapLstShow(); });
    EXPECT_NE(out.find("  4     6   2    12    from the file\n"), std::string::npos) << out;
    // Restart presents the file's assignment of this channel.
    EXPECT_EQ(stepped([] { return restartScsi(CHAN); }), 0);
    EXPECT_TRUE(scsitargCtrls[CHAN]->itl[6][2].flags & ITL_FLAG_VALID);
    EXPECT_EQ(restartScsi(0), -1);
    out = ktest::captured([&] { EXPECT_EQ(restartScsi(11), -1); });
    EXPECT_EQ(out, "restartScsi: Chan (11) out of range for restart!\nMax Chan. Num = 10\n");
    // A comment cannot add a line; the same router LUN twice on a channel is refused.
    out = ktest::captured([&] { EXPECT_EQ(stepped([] { return setScsiAssign(13, 2, 1, 0, "x\n 2, 2, 0: 99"); }), 0); });
    EXPECT_EQ(stepped([] { return setScsiAssign(13, 2, 1, 0, "again"); }), 0);  // same address, same LUN
    out = ktest::captured([&] { EXPECT_EQ(stepped([] { return setScsiAssign(13, 2, 5, 0, nullptr); }), -1); });
    EXPECT_NE(out.find("saSetAssign: Device is already mapped on this channel:\n"), std::string::npos);
    out = ktest::captured([&] { EXPECT_EQ(stepped([] { return setScsiAssign(14, 2, 1, 0, nullptr); }), -1); });
    EXPECT_EQ(out, "Address is already assigned to devId 13\n");
    EXPECT_EQ(mapFile(), " 1 , 3 , 0 : 12\n# not an assignment\n 4, 6, 2:  12 ;  from the file\r\n"
                         " 2, 1, 0:  13 ; x 2, 2, 0: 99\n");
    // Delete: the wrong router LUN, nothing there, then the line goes.
    out = ktest::captured([&] { EXPECT_EQ(stepped([] { return deleteScsiAssign(12, 2, 1, 0); }), -1); });
    EXPECT_EQ(out, "Wrong address: The device at 2:1:0 is 13, not 12\n");
    out = ktest::captured([&] { EXPECT_EQ(stepped([] { return deleteScsiAssign(12, 2, 9, 0); }), -1); });
    EXPECT_EQ(out, "No assignment at this address\n");
    EXPECT_EQ(stepped([] { return deleteScsiAssign(13, 2, 1, 0); }), 0);
    EXPECT_EQ(mapFile(), " 1 , 3 , 0 : 12\n# not an assignment\n 4, 6, 2:  12 ;  from the file\r\n");
    EXPECT_FALSE(::access((dir + "/config/scsitmp.map").c_str(), F_OK) == 0);
    // Copy channel 4's assignments to channel 3.
    EXPECT_EQ(stepped([] { return copyScsiAssign(4, 3); }), 1);
    EXPECT_EQ(saFindAssign(3, 6, 2), 12);
    EXPECT_NE(mapFile().find(" 3, 6, 2:  12 ;  from the file\n"), std::string::npos) << mapFile();
    // A copy of the copy keeps the comment as it stands.
    EXPECT_EQ(stepped([] { return copyScsiAssign(3, 5); }), 1);
    EXPECT_NE(mapFile().find(" 5, 6, 2:  12 ;  from the file\n"), std::string::npos) << mapFile();
    EXPECT_EQ(stepped([] { return deleteScsiAssign(12, 5, 6, 2); }), 0);
    // A rewrite cut short after the old map went: the next start takes the new one.
    ::rename((dir + "/config/scsi.map").c_str(), (dir + "/config/scsitmp.map").c_str());
    scsiMapInit();
    EXPECT_EQ(saFindAssign(3, 6, 2), 12);
    UINT32 row[32] = {};
    ASSERT_EQ(scsiMapSnmpGet(row, 1, 3, 0), 0);
    EXPECT_EQ(row[4], 12u);
    EXPECT_EQ(row[5], 0xFFFFFFFFu);
    EXPECT_EQ(scsiMapSnmpGet(row, 1, 4, 0), -1);
}

TEST_F(HostSide, TestUnitReadyAfterACheckConditionDropsTheSense) {
    start();
    ASSERT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, nullptr); }), 0);
    // TEST UNIT READY: CHECK CONDITION (unit attention); then a TEST UNIT
    // READY in the awaiting state drops the sense and runs.
    HwScsiHostCmd a = cmd(3, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(a), HW_SCSI_HOST_DONE);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(scsitargCtrls[CHAN]->itl[3][0].flags & ST_CA_MASK, ST_CA_AWAITING);
    HwScsiHostCmd b = cmd(3, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(b), HW_SCSI_HOST_DONE);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(scsitargCtrls[CHAN]->itl[3][0].flags & ST_CA_MASK, 0u);
}

TEST_F(HostSide, ReadWriteBufferInALinkedSequence) {
    start();
    StChan* s = scsitargCtrls[CHAN];
    ASSERT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, nullptr); }), 0);
    // The channel's buffer area through stSDV: a WRITE BUFFER at offset
    // 2000 of 100 bytes stores 48; a descriptor read with 3 bytes fails.
    CBUF* c = &s->cbufPool[10];
    SNO* sno = &c->sno;
    sno->itl = &s->itl[3][0];
    sno->idev_data[1] = (UINT32)(uintptr_t)s;
    const UINT8 wb[10] = {0x3B, 0x02, 0, 0, 0x07, 0xD0, 0, 0, 100, 0};
    memcpy(c->cdb, wb, 10);
    sno->cdb = c->cdb;
    c->state = CMD_ULP;
    c->table[TT_STATE] = 0;
    EXPECT_EQ(stSDV(sno), 0);
    EXPECT_EQ(c->table[TT_REQ], TAR_REQ_DATA_OUT | TAR_REQ_STATUS);
    EXPECT_EQ(tarEntryCount(c, TT_DATA), 48u);
    EXPECT_EQ(s->dataBusy, 1);
    // Another host's buffer command meanwhile: BUSY, the area untouched.
    CBUF* d = &s->cbufPool[11];
    d->sno.itl = &s->itl[3][0];
    d->sno.idev_data[1] = (UINT32)(uintptr_t)s;
    memcpy(d->cdb, wb, 10);
    d->sno.cdb = d->cdb;
    d->state = CMD_ULP;
    EXPECT_EQ(stSDV(&d->sno), 0x08);
    EXPECT_EQ(d->status, 0x08);
    s->dataBusy = 0;
    const UINT8 rd[10] = {0x3C, 0x03, 0, 0, 0, 0, 0, 0, 3, 0};
    CBUF* e = &s->cbufPool[12];
    e->sno.itl = &s->itl[3][0];
    e->sno.idev_data[1] = (UINT32)(uintptr_t)s;
    memcpy(e->cdb, rd, 10);
    e->sno.cdb = e->cdb;
    e->state = CMD_ULP;
    EXPECT_EQ(stSDV(&e->sno), 2);
    EXPECT_EQ(s->itl[3][0].sense[2] & 0x0F, 0x05);
    EXPECT_EQ(s->itl[3][0].sense[12], 0x24);
    EXPECT_EQ(s->itl[3][0].flags & ST_CA_MASK, ST_CA_AWAITING);
}

}  // namespace

namespace {

// ABORT TAG goes to the routing core as abort task, not a target reset;
// the buffer comes back and the nexus carries on.
TEST_F(HostSide, AbortTagIsAnAbortTaskForTheRoutingCore) {
    start();
    ASSERT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, nullptr); }), 0);
    StChan* s = scsitargCtrls[CHAN];
    rt::settleUa(&s->itl[3][0]);
    HwScsiHostCmd a = cmd(3, 0, {});
    a.tagMsg = 0x20;
    a.tag = 0x11;
    a.msgs[0] = 0x0D;
    a.msgsLen = 1;
    hwScsiHostStart(host, &a);
    wait(a, 20);
    ktest::step(10);
    bool found = false;
    for (int k = 0; k < TAR_CBUF_POOL_SIZE - 1; k++) {
        SNO* sno = &s->cbufPool[k].sno;
        if (sno->tag == 0x11 && sno->itl == &s->itl[3][0]) {
            found = true;
            EXPECT_EQ(sno->reqType, (UINT32)SCSIREQ_ABORT_TASK);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(dev->devResets, 0);
    EXPECT_EQ((UINT8)(s->tarCtrl->freeRing.wr - s->tarCtrl->freeRing.rd), 254);
    UINT8 in[64];
    HwScsiHostCmd i = cmd(3, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in);
    EXPECT_EQ(run(i), HW_SCSI_HOST_DONE);
    EXPECT_EQ(i.status, 0);
}

}  // namespace

namespace {

// Device-map events: a device presented at a router LUN that scsi.map
// assigns on this channel is presented there; withdrawn, it goes.
TEST_F(HostSide, MapEventsPresentAndWithdrawTheAssignedAddress) {
    put(" 4, 5, 1:  12 ; evented\n");
    start();
    StChan* s = scsitargCtrls[CHAN];
    EXPECT_FALSE(s->itl[5][1].flags & ITL_FLAG_VALID);
    CsEventMessage m;
    csEvInit(&m, 0, MAP_EVCLASS, MAP_EV_PRESENTED);
    csEvWordSet(&m, 0, 12);
    csEvWordSet(&m, 1, (UINT32)(uintptr_t)&dev->tdev);
    ktest::stepped([&] { stTargetEventNotify(&m, (void*)(uintptr_t)CHAN); }, 200);
    EXPECT_TRUE(s->itl[5][1].flags & ITL_FLAG_VALID);
    EXPECT_EQ(tar875CheckDevice(s->tarCtrl, 5, 1), 0);
    // An address withdrawn before keeps its stale device word; the event
    // finds the address that presents the device.
    s->itl[2][0].tdev = &dev->tdev;
    s->itl[2][0].flags = 0;
    int fid = -1, flun = -1;
    EXPECT_EQ(stFindDevItl(s, &dev->tdev, &fid, &flun), &s->itl[5][1]);
    EXPECT_EQ(fid, 5);
    EXPECT_EQ(flun, 1);
    csEvInit(&m, 0, MAP_EVCLASS, MAP_EV_WITHDRAWN);
    csEvWordSet(&m, 0, 12);
    csEvWordSet(&m, 1, (UINT32)(uintptr_t)&dev->tdev);
    std::string out;
    ktest::stepped([&] { out = ktest::captured([&] { stTargetEventNotify(&m, (void*)(uintptr_t)CHAN); }); }, 200);
    EXPECT_NE(out.find("SCSI  4 Removed ID 5 LUN 1\n"), std::string::npos) << out;
    EXPECT_FALSE(s->itl[5][1].flags & ITL_FLAG_VALID);
    EXPECT_NE(tar875CheckDevice(s->tarCtrl, 5, 1), 0);
}

}  // namespace

namespace {

// REQUEST SENSE with an odd allocation length on a wide connection: the
// bytes asked for come whole with GOOD, then IGNORE WIDE RESIDUE for the
// pad byte of the last word.
TEST_F(HostSide, OddRequestSenseOnAWideConnection) {
    start();
    ASSERT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, nullptr); }), 0);
    HwScsiHostCmd a = cmd(3, 0, {0, 0, 0, 0, 0, 0});
    const UINT8 wdtr[4] = {0x01, 0x02, 0x03, 0x01};
    memcpy(a.msgs, wdtr, 4);
    a.msgsLen = 4;
    EXPECT_EQ(run(a), HW_SCSI_HOST_DONE);
    EXPECT_EQ(a.status, 2);  // the unit attention
    EXPECT_EQ(st()->tarCtrl->ids[3].scntl3 & 0x08, 0x08);
    UINT8 in[32] = {};
    HwScsiHostCmd s = cmd(3, 0, {0x03, 0, 0, 0, 13, 0}, in, sizeof in);
    EXPECT_EQ(run(s), HW_SCSI_HOST_DONE);
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(s.inLen, 13u);
    EXPECT_EQ(in[0] & 0x7F, 0x70);
    EXPECT_EQ(in[2] & 0x0F, 6);
    const std::string msgs((const char*)s.msgIn, (size_t)s.msgInLen);
    EXPECT_NE(msgs.find(std::string("\x23\x01", 2)), std::string::npos);
    // The device's data the same way; an even length has no residue.
    for (UINT8 len : {35, 36}) {
        UINT8 d[64] = {};
        HwScsiHostCmd e = cmd(3, 0, {0x12, 0, 0, 0, len, 0}, d, sizeof d);
        EXPECT_EQ(run(e), HW_SCSI_HOST_DONE);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.inLen, len);
        EXPECT_EQ(memcmp(d + 16, "MEMDISK", 7), 0);
        bool residue = std::string((const char*)e.msgIn, (size_t)e.msgInLen).find(std::string("\x23\x01", 2)) !=
                       std::string::npos;
        EXPECT_EQ(residue, (len & 1) != 0) << (int)len;
    }
}

// The inquiry scan: off, nothing is sent; on, every mapped device gets
// page 00h, the standard data, page 00h again and each page 80h the list
// names; a list that claims more than was read stops at what was read.
TEST_F(HostSide, InquiryScanVisitsEveryMappedDevice) {
    start();
    doInquiryScanOnReset = 0;
    EXPECT_EQ(stepped([] { return scsitDoInqScan(); }), 0);
    EXPECT_TRUE(inquiries.empty());
    doInquiryScanOnReset = 1;
    const std::vector<int> scan = {0x100, 0x000, 0x100, 0x180};
    EXPECT_EQ(stepped([] { return scsitDoInqScan(); }), 1);
    EXPECT_EQ(inquiries, scan);
    inquiries.clear();
    claimedPages = 255;
    EXPECT_EQ(stepped([] { return scsitDoInqScan(); }), 1);
    EXPECT_EQ(inquiries, scan);
    doInquiryScanOnReset = 0;
}

// The host side's shows: a channel's presented nexuses, the assignments
// of one channel and of all, and the help.
TEST_F(HostSide, ShowsOfTheHostSide) {
    put(" 4, 3, 0:  12 ; the disk\n 4, 3, 2:  12\n 2, 1, 0:  40 ; elsewhere\n");
    start();
    ASSERT_EQ(stepped([] { return restartScsi(CHAN); }), 0);
    StChan* s = st();
    std::string out = ktest::captured([] { stShowChan(CHAN); });
    EXPECT_NE(out.find("vcmCmdSem show.....\n"), std::string::npos) << out;
    char head[128];
    snprintf(head, sizeof head, "-----------------------------\n-----------------------------\nSCSI  4 - Ctrl %p IDEV %p\n",
             (void*)s, (void*)&s->idev);
    EXPECT_NE(out.find(head), std::string::npos) << out;
    char row[96];
    snprintf(row, sizeof row, "----------ITL-------------------\ntid: 3 lun: 0: itl:%p flags:%08xh\n",
             (void*)&s->itl[3][0], s->itl[3][0].flags);
    EXPECT_NE(out.find(row), std::string::npos) << out;
    EXPECT_NE(out.find("tid: 3 lun: 2:"), std::string::npos) << out;
    EXPECT_NE(out.find("***sno_list***\n"), std::string::npos);
    EXPECT_NE(out.find("***active_list***\n"), std::string::npos);
    // A channel without a block: the routing core's part only.
    out = ktest::captured([] { stShowChan(3); });
    EXPECT_EQ(out.find("-----------------------------"), std::string::npos) << out;

    int r = -1;
    out = ktest::captured([&] { r = stepped([] { return showScsiAssignChan(CHAN); }); });
    EXPECT_EQ(r, 2);
    EXPECT_EQ(out, "SCSI  4\n   ID Lun DevId\n    3   0    12    the disk\n    3   2    12   \n");
    out = ktest::captured([&] { stepped([] { return showScsiAssign(0); }); });
    EXPECT_EQ(out,
              "SCSI  2\n   ID Lun DevId\n    1   0    40    elsewhere\n"
              "SCSI  4\n   ID Lun DevId\n    3   0    12    the disk\n    3   2    12   \n");
    out = ktest::captured([&] { r = stepped([] { return showScsiAssignChan(7); }); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "");
    out = ktest::captured([] { stHelp(); });
    EXPECT_EQ(out,
              "stShow [ <chan> | NULL ]\nscsiMapLstShow\nshowScsiAssign [ <chan> | NULL ]\nrestartScsi <chan> \n"
              "setScsiAssign <devId>, <chan>, <ID>, <LUN>, <comment>\ndeleteScsiAssign <devId>, <chan>, <ID>, <LUN>\n");
}

}  // namespace

namespace {

int completions, completionStatus;
void completion(XACT* x) { completions++, completionStatus = x->status; }

// A fast-path phase that a bus reset took from the bus: the device side's
// completion still runs (without status), so that it lets go of what it
// holds for the command, and the buffer goes back to the driver.
TEST_F(HostSide, AFastPhaseTakenByABusResetEndsAtTheDeviceSide) {
    start();
    CBUF* c = &st()->cbufPool[10];
    completions = 0;
    XACT* x = &c->sno.xact;
    x->sno = &c->sno;
    x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
    x->length = 512;
    x->status = 0;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(completion);
    c->callback = stIdevFastCallback;
    c->state = CMD_ABORT;  // as the driver leaves it after the reset
    c->result = 1;
    stIdevFastCallback(c);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(completionStatus, 0xFF);
    EXPECT_EQ(c->state, CMD_FREE);
}

}  // namespace

namespace {

// A host's READ BUFFER of 64 KiB to a router LUN: the host gets every byte,
// and no command buffer's own 4 KB buffer (its own command's included) takes
// any of it; the host side hands the handlers no data buffer.
TEST_F(HostSide, ALongReadLeavesEveryCommandBuffersOwnBufferAlone) {
    start();
    StChan* s = st();
    ASSERT_EQ(stepped([] { return setScsiAssign(12, CHAN, 3, 0, nullptr); }), 0);
    dev->tdev.ops.parse = scsicommParse;
    dev->entry = [](XACT* x) {
        if (x->cdb[0] != 0x3C) return diskEntry(x);
        auto* b = static_cast<UINT8*>(x->buffer);
        for (int k = 0; k < x->length; k++) b[k] = (UINT8)(0xA5 ^ (k >> 8));
        x->residual = 0;
        return 0;
    };
    UINT8 sense[32] = {};
    HwScsiHostCmd tur = cmd(3, 0, {0, 0, 0, 0, 0, 0});
    run(tur);
    HwScsiHostCmd rs = cmd(3, 0, {0x03, 0, 0, 0, 18, 0}, sense, sizeof sense);
    run(rs);
    for (int k = 0; k < s->cbufCount; k++) {
        SNO* sno = &s->cbufPool[k].sno;
        ASSERT_NE(sno->lbuf, nullptr) << k;
        EXPECT_EQ(lbufPoolSizeOf(sno->lbuf), 4096) << k;
        memset(sno->lbuf, 0, 4096);
    }
    std::vector<UINT8> in(65536);
    HwScsiHostCmd r = cmd(3, 0, {0x3C, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0}, in.data(), (UINT32)in.size());
    EXPECT_EQ(run(r), HW_SCSI_HOST_DONE);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.inLen, in.size());
    for (size_t k = 0; k < in.size(); k++)
        if (in[k] != (UINT8)(0xA5 ^ (k >> 8))) {
            ADD_FAILURE() << "byte " << k;
            break;
        }
    const std::vector<UINT8> zero(4096, 0);
    for (int k = 0; k < s->cbufCount; k++) {
        SNO* sno = &s->cbufPool[k].sno;
        EXPECT_EQ(memcmp(sno->lbuf, zero.data(), 4096), 0) << "command buffer " << k;
        EXPECT_EQ(sno->buffer, nullptr) << k;
    }
}

}  // namespace
