// Target mode end to end: an emulated host on the port's loop logs in and
// sends commands to router LUNs; a RAM disk presented through the device map
// answers them on the fast path (at interrupt level) and on the slow path
// (a routing task); LUNs without a device answer as the invalid-LUN device.
#include <string.h>
#include <unistd.h>
#include <regex>

#include "../fcdrv/fcdrv_fixture.h"
#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"

extern FastLst pvlFcCmdList;  // the commands waiting for access control

namespace {

const int kBlocks = 256;
UINT8* disk = nullptr;  // in I/O memory, where the controller reaches it
int fastReads = 0, slowReads = 0;

int ramInquiry(SNO* sno) {
    UINT8 buf[36] = {0, 0, 5, 2, 31, 0, 0, 0x02};
    memcpy(buf + 8, "TESTVEND", 8);
    memcpy(buf + 16, "RAM DISK        ", 16);
    memcpy(buf + 32, "0001", 4);
    UINT8* b = static_cast<UINT8*>(amemcalloc(1, 36, AMEM_IO));
    memcpy(b, buf, 36);
    vcmIdevScsiOptions(sno->itl->idev, b);
    int alloc = sno->cdb[4];
    vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, b, alloc < 36 ? alloc : 36, 0, 30);
    amemfree(b);
    return 0;
}

SEM_ID writeGate = nullptr;  // when set, a WRITE waits for it between its data and the unit

int ramParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    UINT32 lba = bfGetBe32(c + 2);
    int n = c[7] << 8 | c[8];
    switch (c[0]) {
        case 0x12: return ramInquiry(sno);
        case 0xA0: return bnxccReportLuns(sno);
        case 0x00: return vcmSendStatus(sno, 0), 0;
        case 0xC2:  // a response without status, as the routing core's CLEAR ACA gives it
            return vcmClearACA(sno);
        case 0xC3: case 0xC4: {
            // CHECK CONDITION without sense of this command (C4h), or a
            // command the routing core gave up (C3h: status FFh). Stale
            // sense goes first, as a device handler's check drops it.
            if (vcmCheckUa(sno->itl, sno, c[0]) != 0) return vcmSendStatus(sno, 2), 2;
            XACT* x = &sno->xact;
            x->sno = sno;
            x->flags = XACT_SEND_STATUS_TO_HOST;
            x->status = c[0] == 0xC3 ? 0xFF : 2;
            x->itl = sno->itl;
            x->tdev = sno->itl->tdev;
            x->idev = sno->itl->idev;
            x->timeout = 30;
            x->length = 0;
            return sno->itl->idev->ops.entry(x) == 0 ? 2 : -1;
        }
        case 0xC1:  // answers ACA ACTIVE, as the routing core does while the nexus is in ACA
            sno->control = c[5];
            return vcmSendStatus(sno, 0x30), 0x30;
        case 0x28:
            slowReads++;
            return vcmCmdEntry(sno, sno->cdb, 10, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, disk + lba * 512,
                               n * 512, 0, 30);
        case 0x2A: {
            // The disk takes the data only once they are all in; a data
            // step that failed (CHECK CONDITION loaded) is the status.
            static UINT8* stage = static_cast<UINT8*>(amemcalloc(kBlocks, 512, AMEM_IO));
            int r = vcmCmdEntry(sno, sno->cdb, 10, XACT_GET_DATA_FROM_HOST, stage, n * 512, 0, 30);
            if (r != 0) return r == 2 ? (vcmSendStatus(sno, 2), 2) : -1;
            if (writeGate != nullptr) semTake(writeGate, 30 * sysClkRateGet());  // a slow unit
            memcpy(disk + lba * 512, stage, (size_t)n * 512);
            return vcmSendStatus(sno, 0), 0;
        }
        default:
            vcmLoadSense(sno, 5, 0, 0, 0x20, 0, 0, 0);
            return vcmSendStatus(sno, 2), 2;
    }
}

void fastReadDone(XACT*) {}

// Fast writes (off unless a test asks): the data step into the request's
// buffer, then GOOD status from the data step's completion.
bool fastWrites = false;
int fastWriteEnds = 0, lastFastStatus = -1;
void fastWriteStatusDone(XACT* x) { lastFastStatus = x->status; }
void fastWriteData(XACT* x) {
    fastWriteEnds++;
    lastFastStatus = x->status;
    SNO* sno = x->sno;
    if (x->status != 0) {
        // The data never came: the command ends with the host side's status,
        // or at once when the host side has given its status already.
        if (x->status == 0xFF) return;
        x->flags = XACT_SEND_STATUS_TO_HOST;
        x->length = 0;
        x->completion = reinterpret_cast<VOIDFUNCPTR>(fastWriteStatusDone);
        if (sno->itl->idev->ops.fastEntry(x) != 0) sno->itl->idev->ops.done(sno);
        return;
    }
    memcpy(disk + bfGetBe32(sno->cdb + 2) * 512, x->buffer, (size_t)x->length);
    x->flags = XACT_SEND_STATUS_TO_HOST;
    x->length = 0;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fastWriteStatusDone);
    sno->itl->idev->ops.fastEntry(x);
}
int fastWrite(SNO* sno) {
    const UINT8* c = sno->cdb;
    int n = c[7] << 8 | c[8];
    if (!fastWrites || n * 512 > 4096 || bfGetBe32(c + 2) + (UINT32)n > kBlocks) return -1;
    XACT* x = &sno->xact;
    UINT16 word = x->fcCompletion;
    memset(x, 0, sizeof *x);
    x->fcCompletion = word;
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = sno->itl->idev;
    x->tdev = sno->itl->tdev;
    x->buffer = static_cast<UINT8*>(sno->lbuf);
    x->length = n * 512;
    x->timeout = 30;
    x->flags = XACT_GET_DATA_FROM_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fastWriteData);
    return sno->itl->idev->ops.fastEntry(x) == 0 ? 0 : -1;
}

// TEST UNIT READY answered on the fast path with a status step whose end
// the device side takes over (delayed completion), when a test asks.
bool delayedTur = false;
XACT* delayedXact = nullptr;
int delayedEnds = 0, delayedStatus = -1;
void delayedDone(XACT* x) {
    delayedEnds++;
    delayedStatus = x->status;
}
int delayedStatusStep(SNO* sno) {
    if (!delayedTur) return -1;
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = sno->itl->idev;
    x->tdev = sno->itl->tdev;
    x->timeout = 30;
    x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(delayedDone);
    delayedXact = x;
    return sno->itl->idev->ops.fastEntry(x) == 0 ? 0 : -1;
}

// READ(10) of up to 4 KiB from interrupt level: data and GOOD status in one.
int ramFastParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[0] == 0xC2 && c[1] == 1) {  // the same response from interrupt level
        XACT* x = &sno->xact;
        memset(x, 0, sizeof *x);
        x->sno = sno;
        x->itl = sno->itl;
        x->idev = sno->itl->idev;
        x->tdev = sno->itl->tdev;
        x->flags = XACT_SEND_RESPONSE_TO_HOST;
        x->completion = reinterpret_cast<VOIDFUNCPTR>(fastReadDone);
        return sno->itl->idev->ops.fastEntry(x) == 0 ? 0 : -1;
    }
    if (c[0] == 0x2A) return fastWrite(sno);
    if (c[0] == 0x00) return delayedStatusStep(sno);
    if (c[0] != 0x28) return -1;
    UINT32 lba = bfGetBe32(c + 2);
    int n = c[7] << 8 | c[8];
    if (n * 512 > 4096 || lba + (UINT32)n > kBlocks) return -1;
    fastReads++;
    UINT8* buf = static_cast<UINT8*>(sno->lbuf);
    memcpy(buf, disk + lba * 512, (size_t)n * 512);
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = sno->itl->idev;
    x->tdev = sno->itl->tdev;
    x->buffer = buf;
    x->length = n * 512;
    x->timeout = 30;
    x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fastReadDone);
    return sno->itl->idev->ops.fastEntryDataOutStatus(x) == 0 ? 0 : -1;
}

// A tape on the slow path: INQUIRY with CmdQue set, WRITE(6) of fixed
// 512-byte blocks to a buffer.
UINT8* tapeData = nullptr;
int tapeParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[0] == 0x12) {
        UINT8* b = static_cast<UINT8*>(amemcalloc(1, 36, AMEM_IO));
        b[0] = 1;
        b[1] = 0x80;
        b[2] = 3;
        b[3] = 2;
        b[4] = 31;
        b[7] = 0x02;
        memcpy(b + 8, "TESTVENDTAPE DRIVE      0001", 28);
        vcmIdevScsiOptions(sno->itl->idev, b);
        vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, b, 36, 0, 30);
        amemfree(b);
        return 0;
    }
    if (c[0] == 0x0A) {
        int n = c[2] << 16 | c[3] << 8 | c[4];
        vcmCmdEntry(sno, sno->cdb, 6, XACT_GET_DATA_FROM_HOST, tapeData, n * 512, 0, 30);
        return vcmSendStatus(sno, 0), 0;
    }
    return vcmSendStatus(sno, 0), 0;
}

class Fct : public FcDrv {
protected:
    TDEV ram{};
    HwFcHost* host = nullptr;

    void SetUp() override {
        boot("isp2300", "");
        up();
        scsiScanning = 0;  // the channels' scans have ended
        run([] { lbufPoolInit(4); });
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        ram.DeviceType = 0;
        ram.CtrlType = TDEV_CTRL_FC;  // a disk behind Fibre Channel takes the fast path
        ram.ops.parse = ramParse;
        ram.ops.fastParse = ramFastParse;
        ram.ops.precheck = vcmPrecheck;
        ram.UaQueue = uaQCreate();
        memcpy(ram.inquiry + 8, "TESTVENDRAM DISK        0001", 28);
        if (disk == nullptr) disk = static_cast<UINT8*>(amemcalloc(kBlocks, 512, AMEM_IO));
        for (int i = 0; i < kBlocks * 512; i++) disk[i] = (UINT8)(i * 7 + i / 512);
        ASSERT_EQ(mapAddDevice(1, &ram, 0xFF, 0xFF, 0xFF, 0, 0, 9, 0, 1, MAP_TYPE_SCSI, 0, nullptr, nullptr), 0);
        strcpy(inqVendorName, "ROUTERCO");
        strcpy(inqProductNameInval, "INVALID LUN");
        run([&] {
            pvlFileCreate();
            pvlInitialize();
        });
        int r = -1;
        run([&] { r = fctargInit(); });
        ASSERT_EQ(r, 0);
        ASSERT_EQ(fctCtrls[0]->tdevByDevId[1], &ram);
        // Access control inactive: every host sees every router LUN.
        pvlState = PVL_STATE_INACTIVE;
        run([&] { fctargEnable(); });
        settle(20);
        host = hwFcHostAdd(0, 0x2000000000000011ull, 0x2100000000000011ull, 0xE8);
        ASSERT_EQ(hwFcHostLogin(host), OK);
        settle(20);
    }

    HwFcExchange* send(std::initializer_list<UINT8> cdb, UINT32 dl, int lun, const void* out = nullptr) {
        return send(host, cdb, dl, lun, out);
    }
    HwFcExchange* send(HwFcHost* from, std::initializer_list<UINT8> cdb, UINT32 dl, int lun, const void* out = nullptr) {
        HwFcCommand c{};
        c.lun[1] = (UINT8)lun;
        int k = 0;
        for (UINT8 b : cdb) c.cdb[k++] = b;
        c.fcpDl = dl;
        c.write = out != nullptr;
        c.out = out;
        HwFcExchange* x = hwFcHostCommand(from, &c);
        for (int t = 0; t < 400 && x != nullptr; t++) {
            enum HwFcExchangeState s = hwFcExchangeState(x);
            if (s != HW_FC_X_WAITING && s != HW_FC_X_POSTED) break;
            settle(1);
        }
        return x;
    }
    static void logoutThe(Sctrl* s, int loopId) { fctInitLogout(fctGetInitiator(s, loopId, 1)); }
    static std::vector<UINT8> data(HwFcExchange* x) {
        UINT32 n = 0;
        const UINT8* p = hwFcExchangeData(x, &n);
        return std::vector<UINT8>(p, p + n);
    }
    static int status(HwFcExchange* x, UINT8* sense = nullptr, UINT32* resid = nullptr, UINT16* flags = nullptr) {
        UINT16 f = 0;
        UINT32 r = 0;
        UINT8 s[96] = {};
        int sl = 0;
        int st = hwFcExchangeStatus(x, &f, &r, s, &sl);
        if (sense) memcpy(sense, s, 18);
        if (resid) *resid = r;
        if (flags) *flags = f;
        return st;
    }
};

TEST_F(Fct, InquiryReportLunsAndTheInvalidLun) {
    HwFcExchange* x = send({0x12, 0, 0, 0, 36, 0}, 36, 1);
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    auto d = data(x);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 24), "RAM DISK");
    hwFcExchangeFree(x);

    // No device at LUN 7: peripheral 3Fh with the router's texts.
    x = send({0x12, 0, 0, 0, 36, 0}, 36, 7);
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    d = data(x);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 0x3F);
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), std::string(inqVendorName, 8));
    hwFcExchangeFree(x);

    // INQUIRY with an allocation length of 5: the first 5 bytes.
    x = send({0x12, 0, 0, 0, 5, 0}, 5, 7);
    EXPECT_EQ(data(x).size(), 5u);
    hwFcExchangeFree(x);

    // TEST UNIT READY there: CHECK CONDITION, ILLEGAL REQUEST 25h/00h.
    UINT8 sense[18] = {};
    x = send({0x00, 0, 0, 0, 0, 0}, 0, 7);
    EXPECT_EQ(status(x, sense), 2);
    EXPECT_EQ(sense[2] & 0x0F, 5);
    EXPECT_EQ(sense[12], 0x25);
    hwFcExchangeFree(x);

    // REPORT LUNS lists router LUN 1 only.
    x = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256, 1);
    EXPECT_EQ(status(x), 0);
    d = data(x);
    ASSERT_GE(d.size(), 16u);
    EXPECT_EQ(bfGetBe32(d.data()), 8u);
    EXPECT_EQ(d[8], 0);
    EXPECT_EQ(d[9], 1);
    hwFcExchangeFree(x);
}

// REPORT LUNS lists what the host's commands reach in each state of
// access control.
TEST_F(Fct, ReportLunsListsWhatTheHostsCommandsReach) {
    auto listed = [&] {
        HwFcExchange* x = send({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256, 1);
        EXPECT_EQ(status(x), 0);
        std::vector<UINT8> d = data(x);
        hwFcExchangeFree(x);
        std::vector<int> luns;
        for (size_t k = 8; k + 8 <= d.size(); k += 8) luns.push_back(d[k + 1]);
        return luns;
    };
    EXPECT_EQ(listed(), std::vector<int>{1});  // Inactive: every LUN
    // Not started: only the control LUN, which this port does not present.
    pvlState = PVL_STATE_STARTING;
    EXPECT_TRUE(listed().empty());
    // Active in plain mode: the LUN whose access byte is set, at its own
    // number whatever the byte's value.
    pvlState = PVL_STATE_ACTIVE;
    epvlFeatureEnabled = 0;
    int index = pvlInitFind(0x21000000, 0x11);
    ASSERT_GT(index, 0);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(pvlAccessSet(index, 1, 1, 5), 0);
    ASSERT_EQ(pvlAccessApply(), 0);
    EXPECT_EQ(listed(), std::vector<int>{1});
    epvlFeatureEnabled = 1;
    pvlState = PVL_STATE_INACTIVE;
}

TEST_F(Fct, ReadsOnTheFastPathAndWritesOnTheSlowPath) {
    // The first command binds the nexus through the access-control task.
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    int fast0 = fastReads;
    UINT32 vcmFast0 = vcmFast, gives0 = vcmSignalGives;
    x = send({0x28, 0, 0, 0, 0, 4, 0, 0, 8, 0}, 4096, 1);
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    auto d = data(x);
    ASSERT_EQ(d.size(), 4096u);
    EXPECT_EQ(memcmp(d.data(), disk + 4 * 512, 4096), 0);
    EXPECT_EQ(fastReads, fast0 + 1);
    // Taken at interrupt level: counted as fast, no routing task woken.
    EXPECT_EQ(vcmFast, vcmFast0 + 1);
    EXPECT_EQ(vcmSignalGives, gives0);
    hwFcExchangeFree(x);

    // A write goes to a routing task and lands on the disk.
    std::vector<UINT8> out(1024);
    for (size_t i = 0; i < out.size(); i++) out[i] = (UINT8)(0xC3 ^ i);
    x = send({0x2A, 0, 0, 0, 0, 20, 0, 0, 2, 0}, 1024, 1, out.data());
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(disk + 20 * 512, out.data(), 1024), 0);
    hwFcExchangeFree(x);

    // A read larger than 4 KiB takes the slow path; the host asked for less
    // than the CDB: never more than FCP_DL is sent, the rest is an overrun.
    int slow0 = slowReads;
    UINT32 resid = 0;
    UINT16 flags = 0;
    x = send({0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 4096, 1);
    EXPECT_EQ(status(x, nullptr, &resid, &flags), 0);
    EXPECT_EQ(data(x).size(), 4096u);
    EXPECT_EQ(slowReads, slow0 + 1);
    EXPECT_TRUE(flags & 0x0400);
    EXPECT_EQ(resid, 4096u);
    hwFcExchangeFree(x);

    // Nothing held: every continue request back in the pool.
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
}

TEST_F(Fct, EnableLunGrantsOnlyCreditsWithRequestsBehindThem) {
    int cmds = 0, notifies = 0;
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    Sctrl* s = fctCtrls[0];
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((int)s->acceptCount, cmds);
    EXPECT_EQ((int)s->notifyCount, notifies);
    EXPECT_GT(cmds, 0);
}

TEST_F(Fct, TaskManagementAndLogout) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    Fcinit* h = fctGetInitiator(s, hwFcHostLoopId(host), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->portNameLo, 0x00000011u);
    int cmds0 = 0, n0 = 0;
    hwIspCredits(hwIspAt(0), &cmds0, &n0);
    // LUN reset, TERMINATE TASK (refused) and a target reset: each is
    // acknowledged, and every notify request comes back.
    UINT8 lun[8] = {0, 1};
    ASSERT_EQ(hwFcHostTaskMgmt(host, lun, 0x10), OK);
    settle(50);
    ASSERT_EQ(hwFcHostTaskMgmt(host, lun, 0x20), OK);
    settle(50);
    int cmds = 0, n = 0;
    hwIspCredits(hwIspAt(0), &cmds, &n);
    EXPECT_EQ(n, n0);
    EXPECT_EQ(cmds, cmds0);
    // The nexus still serves commands after the resets.
    x = send({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 1);
    EXPECT_EQ(status(x), 0);
    hwFcExchangeFree(x);

    // Logout: the slot is logged out and keeps the name it had.
    ASSERT_EQ(hwFcHostLogout(host), OK);
    settle(50);
    EXPECT_EQ(h->state, 2u);
    EXPECT_EQ(h->prevNameLo, 0x00000011u);
    EXPECT_TRUE(h->itl[1].flags & ITL_FLAG_LOGGED_OUT);
    hwIspCredits(hwIspAt(0), &cmds, &n);
    EXPECT_EQ(n, n0);
    // Back again: the same slot, bound again on its first command.
    ASSERT_EQ(hwFcHostLogin(host), OK);
    settle(20);
    x = send({0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 512, 1);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(data(x).data(), disk + 2 * 512, 512), 0);
    hwFcExchangeFree(x);
    EXPECT_EQ(fctGetInitiator(s, hwFcHostLoopId(host), 1), h);
}

TEST_F(Fct, AnAbortedExchangeIsAcknowledgedAndItsRequestComesBack) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    // A host that takes no frames: the read's CTIO2 waits in the chip.
    hwFcHostStall(host, 1);
    x = send({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 1);
    ASSERT_EQ(hwFcHostAbort(host, x), OK);
    settle(20);
    hwFcHostStall(host, 0);
    settle(50);
    EXPECT_NE(hwFcExchangeState(x), HW_FC_X_POSTED);
    hwFcExchangeFree(x);
    // Nothing is lost: the next command is served.
    x = send({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 512, 1);
    EXPECT_EQ(status(x), 0);
    hwFcExchangeFree(x);
}

// A device unmapped while a slow read of it waits in the chip: the nexus
// is bound to the invalid-LUN device, but the read keeps its place on the
// nexus's lists and leaves them whole when it ends; the device mapped again
// serves the nexus.
TEST_F(Fct, AnUnmapUnderALiveCommandKeepsTheNexusListsWhole) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    ITL* itl = &fctGetInitiator(s, hwFcHostLoopId(host), 1)->itl[1];
    hwFcHostStall(host, 1);
    x = send({0x28, 0, 0, 0, 0, 1, 0, 0, 16, 0}, 8192, 1);
    settle(20);
    ASSERT_EQ(itl->activeList.count, 1);
    run([&] { mapDeleteDevice(&ram); });  // the device leaves the map
    settle(20);
    hwFcHostStall(host, 0);
    settle(100);
    EXPECT_NE(hwFcExchangeState(x), HW_FC_X_POSTED);
    hwFcExchangeFree(x);
    EXPECT_EQ(itl->activeList.count, 0);
    EXPECT_EQ(itl->queue.count, 0);
    EXPECT_EQ(itl->CmdPend, 0u);
    ASSERT_EQ(mapAddDevice(1, &ram, 0xFF, 0xFF, 0xFF, 0, 0, 9, 0, 1, MAP_TYPE_SCSI, 0, nullptr, nullptr), 0);
    settle(20);
    for (int k = 0; k < 3; k++) {
        x = send({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 512, 1);
        int st = status(x);
        hwFcExchangeFree(x);
        if (st == 0) break;
    }
    x = send({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 512, 1);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(data(x).data(), disk + 3 * 512, 512), 0);
    hwFcExchangeFree(x);
    EXPECT_EQ(fctContFreeCount(s), FCT_CONTS);
}

TEST_F(Fct, TheSixtyFifthHostOnAPortIsRefused) {
    Sctrl* s = fctCtrls[0];
    for (int id = 0; id < FCT_MAX_HOSTS; id++) ASSERT_NE(fctGetInitiator(s, 100 + id, 0), nullptr);
    events.clear();
    EXPECT_EQ(fctGetInitiator(s, 200, 0), nullptr);
    settle(5);
    EXPECT_EQ(eventCount(5, 72), 1);
    // A host that logged out leaves its slot to a newcomer.
    logoutThe(s, 100);
    Fcinit* h = fctGetInitiator(s, 200, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->loopId, 200u);
}

TEST_F(Fct, SrrIsAcceptedForAnOutstandingCommandAndRefusedWhenOff) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    hwFcHostStall(host, 1);
    x = send({0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, 1024, 1);
    ASSERT_EQ(hwFcHostSrr(host, x, 512), OK);
    settle(20);
    EXPECT_EQ(hwFcHostSrrAnswer(host), 0);
    fctSrrAcc = 0;
    ASSERT_EQ(hwFcHostSrr(host, x, 0), OK);
    settle(20);
    EXPECT_EQ(hwFcHostSrrAnswer(host), 1);
    fctSrrAcc = 1;
    hwFcHostStall(host, 0);
    settle(50);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(data(x).data(), disk + 5 * 512, 1024), 0);
    hwFcExchangeFree(x);
}

TEST_F(Fct, TheShowListsHostsNexusesAndDevices) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    static_cast<FcCtrl*>(fctCtrls[0]->fcCtrl)->chanMask = 0x10001;
    std::string out = ktest::captured([] { fctShowChan(1, 1); });
    EXPECT_NE(out.find("  SCSI Channel Masks (1==No access)\n  1 1, 2 0"), std::string::npos) << out;
    EXPECT_NE(out.find("  SSA Channel Masks (1==No access)\n   1 1, 2 0, 3 0\n"), std::string::npos);
    EXPECT_NE(out.find("Initiator Type State LoopId Idev\n"), std::string::npos);
    EXPECT_NE(out.find("  01h: itl "), std::string::npos);
    EXPECT_NE(out.find("001 TESTVEND RAM DISK         0001\n"), std::string::npos) << out;
    // Without an SSA bit the SSA line is left out.
    static_cast<FcCtrl*>(fctCtrls[0]->fcCtrl)->chanMask = 0;
    out = ktest::captured([] { fcMasks(); });
    EXPECT_NE(out.find("  FC 1  Access Masks \n"), std::string::npos);
    EXPECT_EQ(out.find("SSA"), std::string::npos);
    errno = 0;
    EXPECT_EQ(fctShowChan(2, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    // The devices a port presents, where they are; a port without target
    // mode shows nothing.
    out = ktest::captured([] { fcShowDevs(); });
    EXPECT_EQ(out.find("\nTargets Visible to Hosts on FC 1:\nLUN Chan  Id  Lun  Vendor   Product          Rev   SN\n"
                       "-----------------------------------------------------\n"),
              0u)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n  1 +-?\d+ +-?\d+ +-?\d+  TESTVEND RAM DISK         0001  )")))
        << out;
    EXPECT_EQ(out.find("FC 2"), std::string::npos);
}

TEST_F(Fct, APortRestartWithCommandsInFlightLosesNothing) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    int cmds0 = 0, n0 = 0;
    hwIspCredits(hwIspAt(0), &cmds0, &n0);
    // A fast read and a slow one wait in the chip for a host that takes no frames.
    hwFcHostStall(host, 1);
    HwFcExchange* fast = send({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, 1);
    HwFcExchange* slow = send({0x28, 0, 0, 0, 0, 1, 0, 0, 16, 0}, 8192, 1);
    settle(20);
    int rc = -1;
    run([&] { rc = fcRestartISP(1); }, 6000);
    EXPECT_EQ(rc, 0);
    hwFcHostStall(host, 0);
    settle(50);
    EXPECT_EQ(fctCtrls[0]->state, 1u);
    EXPECT_NE(hwFcExchangeState(fast), HW_FC_X_POSTED);
    EXPECT_NE(hwFcExchangeState(slow), HW_FC_X_POSTED);
    hwFcExchangeFree(fast);
    hwFcExchangeFree(slow);
    // Every request back with the firmware, every continue request in the pool.
    int cmds = 0, n = 0;
    hwIspCredits(hwIspAt(0), &cmds, &n);
    EXPECT_EQ(cmds, cmds0);
    EXPECT_EQ(n, n0);
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
    // The host logs in again and its next command binds its nexus anew.
    hwFcHostLogin(host);
    settle(20);
    x = send({0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, 512, 1);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(data(x).data(), disk + 7 * 512, 512), 0);
    hwFcExchangeFree(x);
    // A second restart while one runs is refused.
    fctCtrls[0]->state = 2;
    EXPECT_EQ(fctRestart(1), -1);
    fctCtrls[0]->state = 1;
}

// A restart while a command still runs in a routing task: its request and
// SNO stay with it, so the host's next commands take other ones, and its
// end gives the request back once.
TEST_F(Fct, ARestartKeepsTheRequestOfACommandStillRunning) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    FcCtrl* c = fcCtrlGet(0);
    int cmds0 = 0, n0 = 0;
    hwIspCredits(hwIspAt(0), &cmds0, &n0);
    writeGate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<UINT8> out(1024);
    for (size_t i = 0; i < out.size(); i++) out[i] = (UINT8)(0x5C ^ i * 3);
    HwFcExchange* w = send({0x2A, 0, 0, 0, 0, 40, 0, 0, 2, 0}, 1024, 1, out.data());
    settle(20);
    fcReq* held = nullptr;
    for (UINT32 i = 0; i < s->acceptCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(static_cast<UINT8*>(s->acceptReqs) + s->reqSize * i);
        if (FCT_REQ_BUSY(r)) held = r;
    }
    ASSERT_NE(held, nullptr);
    SNO* heldSno = reinterpret_cast<SNO*>((uintptr_t)held->owner);
    int rc = -1;
    run([&] { rc = fcRestartISP(1); }, 6000);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->state, 1u);
    auto inPool = [&](fcReq* r) {
        int k = 0;
        for (FcLink* l = c->acceptFirst; l != nullptr; l = l->next) k += l == &r->link;
        return k;
    };
    // The firmware holds a credit for every other request, none for it.
    int cmds = 0, n = 0;
    hwIspCredits(hwIspAt(0), &cmds, &n);
    EXPECT_EQ(cmds, cmds0 - 1);
    EXPECT_EQ(n, n0);
    EXPECT_EQ(FCT_REQ_BUSY(held), 1);
    EXPECT_EQ(inPool(held), 0);
    // The host comes back; its commands (to a LUN the running one does not
    // hold up) go round every request there is, and none lands in the
    // running command's.
    hwFcHostLogin(host);
    settle(20);
    for (UINT32 i = 0; i < s->acceptCount + 2; i++) {
        x = send({0x12, 0, 0, 0, 36, 0}, 36, 5);
        EXPECT_EQ(status(x), 0) << i;
        auto d = data(x);
        ASSERT_EQ(d.size(), 36u) << i;
        EXPECT_EQ(memcmp(d.data() + 8, "ROUTERCO", 8), 0) << i;
        hwFcExchangeFree(x);
    }
    EXPECT_EQ(FCT_REQ_BUSY(held), 1);
    ASSERT_NE(heldSno->cdb, nullptr);
    EXPECT_EQ(heldSno->cdb[0], 0x2A);  // still the running command's
    // The command ends: its data reach the unit as the host sent them, and
    // its request goes back to the firmware once.
    semGive(writeGate);
    settle(50);
    EXPECT_EQ(memcmp(disk + 40 * 512, out.data(), out.size()), 0);
    EXPECT_EQ(FCT_REQ_BUSY(held), 0);
    EXPECT_EQ(inPool(held), 1);
    semDelete(writeGate);
    writeGate = nullptr;
    hwFcExchangeFree(w);
    x = send({0x28, 0, 0, 0, 0, 40, 0, 0, 2, 0}, 1024, 1);
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(data(x).data(), out.data(), out.size()), 0);
    hwFcExchangeFree(x);
}

int devResets[2];
ITL* resetVia[2];
int ramReset(TDEV*, ITL* itl) { return resetVia[0] = itl, devResets[0]++, 0; }
int otherReset(TDEV*, ITL* itl) { return resetVia[1] = itl, devResets[1]++, 0; }

TEST_F(Fct, ATargetResetFromAHostAccessControlDoesNotKnowResetsOnlyWhatItReaches) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    TDEV other{};
    other.DeviceType = 0;
    other.CtrlType = TDEV_CTRL_FC;
    other.ops.devReset = otherReset;
    ram.ops.devReset = ramReset;
    Sctrl* s = fctCtrls[0];
    s->tdevByDevId[2] = &other;
    Fcinit* h = fctGetInitiator(s, hwFcHostLoopId(host), 1);
    ASSERT_NE(h, nullptr);
    SNO sno{};
    sno.itl = &h->itl[1];
    devResets[0] = devResets[1] = 0;
    // Access control inactive: every LUN of the port.
    run([&] { fctIdevTargetReset(&sno); });
    EXPECT_EQ(devResets[0], 1);
    EXPECT_EQ(devResets[1], 1);
    // A device the host has no nexus to is reset through the request's.
    EXPECT_EQ(resetVia[1], sno.itl);
    // Each device is reset through the host's own nexus to it, where its
    // unit attention is queued for the device's other hosts.
    ITL* toOther = &h->itl[2];
    UINT32 keptFlags = toOther->flags;
    TDEV* keptTdev = toOther->tdev;
    toOther->flags = (toOther->flags | ITL_FLAG_VALID) & ~ITL_FLAG_NO_DEVICE;
    toOther->tdev = &other;
    run([&] { fctIdevTargetReset(&sno); });
    EXPECT_EQ(resetVia[0], sno.itl);
    EXPECT_EQ(resetVia[1], toOther);
    toOther->flags = keptFlags;
    toOther->tdev = keptTdev;
    // Active, and the host unknown to it: only the LUN its nexus reaches.
    pvlState = PVL_STATE_ACTIVE;
    UINT32 lo = h->portNameLo;
    h->portNameLo = 0xDEAD;
    devResets[0] = devResets[1] = 0;
    run([&] { fctIdevTargetReset(&sno); });
    EXPECT_EQ(devResets[0], 1);
    EXPECT_EQ(devResets[1], 0);
    h->portNameLo = lo;
    pvlState = PVL_STATE_INACTIVE;
    s->tdevByDevId[2] = nullptr;
}

// Commands wait for access control while it learns their host: an ABORT
// TASK SET on one host's nexus takes that nexus's waiting commands and no
// other host's.
TEST_F(Fct, AnAbortTaskSetTakesTheWaitingCommandsOfItsOwnNexusOnly) {
    HwFcHost* other = hwFcHostAdd(0, 0x2000000000000022ull, 0x2100000000000022ull, 0xE4);
    HwFcHost* third = hwFcHostAdd(0, 0x2000000000000033ull, 0x2100000000000033ull, 0xE2);
    ASSERT_EQ(hwFcHostLogin(other), OK);
    ASSERT_EQ(hwFcHostLogin(third), OK);
    settle(20);
    // The other host's nexus to LUN 1 is bound by a first command.
    HwFcExchange* x = send(other, {0x00, 0, 0, 0, 0, 0}, 0, 1);
    ASSERT_EQ(status(x), 0);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    Fcinit* b = fctGetInitiator(s, hwFcHostLoopId(other), 1);
    ASSERT_NE(nullptr, b);
    int pvlTask = taskNameToId("pvlFc0");
    ASSERT_NE(-1, pvlTask);
    ASSERT_EQ(OK, taskSuspend(pvlTask));
    HwFcExchange* mine = send({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, 512, 1);
    HwFcExchange* theirs = send(third, {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}, 512, 1);
    ASSERT_EQ(HW_FC_X_POSTED, hwFcExchangeState(mine));
    ASSERT_EQ(HW_FC_X_POSTED, hwFcExchangeState(theirs));
    Fcinit* c = fctGetInitiator(s, hwFcHostLoopId(third), 1);
    ASSERT_NE(nullptr, c);
    // The other host aborts its task set; the third host's nexus clears its
    // queue: only the third host's command goes.
    UINT8 lun[8] = {0, 1};
    ASSERT_EQ(OK, hwFcHostTaskMgmt(other, lun, 0x02));
    settle(50);
    run([&] { pvlClearQueue(&c->itl[1]); });
    UINT32 key = fastIntLock();
    int waiting = fastLstCount(&pvlFcCmdList);
    fastIntUnlock(key);
    EXPECT_EQ(1, waiting);
    ASSERT_EQ(OK, taskResume(pvlTask));
    for (int t = 0; t < 200 && hwFcExchangeState(mine) == HW_FC_X_POSTED; t++) settle(1);
    ASSERT_EQ(HW_FC_X_DONE, hwFcExchangeState(mine));
    EXPECT_EQ(0, status(mine));
    EXPECT_EQ(0, memcmp(data(mine).data(), disk + 3 * 512, 512));
    EXPECT_NE(HW_FC_X_DONE, hwFcExchangeState(theirs));
    hwFcExchangeFree(mine);
}

TEST_F(Fct, LunWordsResolveAlikeForCommandsAndTaskManagement) {
    Sctrl* s = fctCtrls[0];
    Fcinit hp{}, other{};
    hp.hostType = 4;
    other.hostType = 3;
    int cc = bnxCCLun;
    bnxCCLun = 0;
    struct {
        Fcinit* host;
        int word, lun;
    } rows[] = {
        {&hp, 0x4005, 5}, {&other, 0x4005, 256}, {&other, 5, 5}, {&hp, 0, 0}, {&other, 0x8000, 256},
        {&other, 300, 256}, {&other, 255, 255},
    };
    for (auto& r : rows) EXPECT_EQ(fctLunOfWord(s, r.host, r.word), r.lun) << std::hex << r.word;
    bnxCCLun = 3;
    EXPECT_EQ(fctLunOfWord(s, &hp, 0), 3);
    bnxCCLun = cc;
    EXPECT_EQ(fctLunParse(0x4007), 7);
    EXPECT_EQ(fctLunParse(0x8123), (1 << 5) | 1);
    EXPECT_EQ(fctLunParse(0xC000), 256);
}

TEST_F(Fct, ALunResetSendsAUnitAttentionToTheOtherHostsOfTheDevice) {
    HwFcHost* second = hwFcHostAdd(0, 0x2000000000000022ull, 0x2100000000000022ull, 0xE4);
    ASSERT_EQ(hwFcHostLogin(second), OK);
    settle(20);
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    std::swap(host, second);
    x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    std::swap(host, second);
    Sctrl* s = fctCtrls[0];
    ITL* other = &fctGetInitiator(s, hwFcHostLoopId(second), 1)->itl[1];
    ITL* mine = &fctGetInitiator(s, hwFcHostLoopId(host), 1)->itl[1];
    ASSERT_NE(ram.UaQueue, nullptr);
    other->flags &= ~ITL_FLAG_UA_PENDING;
    mine->flags &= ~ITL_FLAG_UA_PENDING;
    UINT8 lun[8] = {0, 1};
    ASSERT_EQ(hwFcHostTaskMgmt(host, lun, 0x10), OK);
    settle(50);
    EXPECT_TRUE(other->flags & ITL_FLAG_UA_PENDING);
}

TEST_F(Fct, ATimedOutCtioKeepsItsContinueRequestUntilTheChipReturnsIt) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    // The chip answers CTIO2s only after 3 s of real time; the routing
    // task gives up on its step after the step's time-out in ticks.
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LATE_CTIO, 3000);
    HwFcCommand c{};
    c.lun[1] = 1;
    c.cdb[0] = 0x28;
    c.cdb[8] = 16;
    c.fcpDl = 8192;
    x = hwFcHostCommand(host, &c);
    settle(32 * 60);
    EXPECT_LT(fctContFreeCount(s), FCT_CONTS);  // still with the chip
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    usleep(3500 * 1000);
    settle(20);
    EXPECT_EQ(fctContFreeCount(s), FCT_CONTS);
    hwFcExchangeFree(x);
}

TEST_F(Fct, ATapeRunsOnTheSlowPathWithTapeConfirmation) {
    TDEV tape{};
    tape.DeviceType = TDEV_TYPE_SEQUENTIAL;
    tape.CtrlType = TDEV_CTRL_FC;
    tape.ops.parse = tapeParse;
    tape.ops.precheck = vcmPrecheck;
    if (tapeData == nullptr) tapeData = static_cast<UINT8*>(amemcalloc(8, 512, AMEM_IO));
    fctCtrls[0]->tdevByDevId[3] = &tape;
    HwFcExchange* x = send({0x12, 0, 0, 0, 36, 0}, 36, 3);
    EXPECT_EQ(status(x), 0);
    auto d = data(x);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[7] & 0x02, 0);  // CmdQue cleared for a tape
    hwFcExchangeFree(x);
    Fcinit* h = fctGetInitiator(fctCtrls[0], hwFcHostLoopId(host), 1);
    EXPECT_TRUE(h->itl[3].flags & ITL_FLAG_FC_TAPE);
    std::vector<UINT8> out(1024, 0x6C);
    x = send({0x0A, 1, 0, 0, 2, 0}, 1024, 3, out.data());
    EXPECT_EQ(status(x), 0);
    EXPECT_EQ(memcmp(tapeData, out.data(), 1024), 0);
    hwFcExchangeFree(x);
    fctCtrls[0]->tdevByDevId[3] = nullptr;
}

TEST_F(Fct, AnEntryWithoutACommandGivesItsRequestBack) {
    FcCtrl* c = fcCtrlOf(1);
    int before = fcListCount(c->acceptFirst);
    for (UINT16 st : {0x07, 0x16, 0x3C}) {
        UINT8 e[64] = {0x16, 1};
        e[9] = (UINT8)hwFcHostLoopId(host);
        e[14] = (UINT8)st;
        ASSERT_EQ(hwIspPostResponse(hwIspAt(0), e), OK);
        settle(10);
        EXPECT_EQ(fcListCount(c->acceptFirst), before) << std::hex << st;
    }
    // The port goes on serving commands.
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    hwFcExchangeFree(x);
}

// More data from the host than a CTIO2 asked for (completion 9): the step
// counts as done, and the command ends GOOD with the response information
// of FCP (response code 1), on either path; the next command of the same
// request carries no response information.
TEST_F(Fct, AnOverrunOfHostDataEndsGoodWithResponseInformation) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    for (bool fast : {false, true}) {
        fastWrites = fast;
        std::vector<UINT8> out(1024);
        for (size_t i = 0; i < out.size(); i++) out[i] = (UINT8)(i ^ (fast ? 0x5A : 0xA5));
        hwIspFault(hwIspAt(0), HW_ISP_FAULT_CTIO_STATUS, 9);
        x = send({0x2A, 0, 0, 0, 0, 30, 0, 0, 2, 0}, 1024, 1, out.data());
        ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE) << fast;
        EXPECT_EQ(status(x), 0) << fast;
        UINT8 info[8] = {};
        ASSERT_EQ(hwFcExchangeRspInfo(x, info), 4) << fast;
        EXPECT_EQ(info[3], 1);
        EXPECT_EQ(memcmp(disk + 30 * 512, out.data(), 1024), 0) << fast;
        hwFcExchangeFree(x);
        x = send({0x2A, 0, 0, 0, 0, 30, 0, 0, 2, 0}, 1024, 1, out.data());
        EXPECT_EQ(status(x), 0);
        EXPECT_EQ(hwFcExchangeRspInfo(x, nullptr), 0) << fast;
        hwFcExchangeFree(x);
    }
    fastWrites = false;
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
}

// A slow-path data step from the host that the chip ends in error: CHECK
// CONDITION, ABORTED COMMAND, and the disk never sees the data.
TEST_F(Fct, AFailedDataStepFromTheHostEndsInAbortedCommand) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    std::vector<UINT8> before(disk + 40 * 512, disk + 42 * 512);
    for (int cs : {4, 11, 21}) {
        std::vector<UINT8> out(1024, (UINT8)cs);
        hwIspFault(hwIspAt(0), HW_ISP_FAULT_CTIO_STATUS, cs);
        UINT8 sense[18] = {};
        x = send({0x2A, 0, 0, 0, 0, 40, 0, 0, 2, 0}, 1024, 1, out.data());
        EXPECT_EQ(status(x, sense), 2) << cs;
        EXPECT_EQ(sense[2] & 0x0F, 0x0B) << cs;
        EXPECT_EQ(sense[12], 0) << cs;
        EXPECT_EQ(memcmp(disk + 40 * 512, before.data(), 1024), 0) << cs;
        hwFcExchangeFree(x);
    }
    EXPECT_EQ(eventCount(5, 41), 3);
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
}

// The shell's list of what a port has out: a slow read whose CTIO2 waits in
// the chip shows as a busy accept request and a continue request with an
// owner; a quiet port lists the headers only.
TEST_F(Fct, TheCommandListShowsBusyRequestsAndHeldContinueRequests) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    std::string out = ktest::captured([] { fctShowCmds(1, 0); });
    EXPECT_NE(out.find("CMDS: Addr       RXID OXID STS  FLG CODE OP\nNOTI: Addr       RXID FLAG STS  SCSI\n"
                       "CONT: Addr       RXID OXID STS  FLAG\n"),
              std::string::npos)
        << out;
    hwFcHostStall(host, 1);
    x = send({0x28, 0, 0, 0, 0, 1, 0, 0, 16, 0}, 8192, 1);
    settle(20);
    char rx[8];
    snprintf(rx, sizeof rx, " %04x ", hwFcExchangeRxId(x));
    out = ktest::captured([] { fctShowCmds(1, 1); });
    size_t cmds = out.find("CMDS:"), noti = out.find("NOTI:"), cont = out.find("CONT:");
    ASSERT_NE(cont, std::string::npos) << out;
    std::string busy = out.substr(cmds, noti - cmds);
    EXPECT_NE(busy.find(rx), std::string::npos) << out;
    EXPECT_NE(busy.find(" 003d 00 00 28 0x"), std::string::npos) << out;
    EXPECT_GT(out.substr(cont).size(), std::string("CONT: Addr       RXID OXID STS  FLAG\n").size()) << out;
    hwFcHostStall(host, 0);
    settle(50);
    EXPECT_EQ(status(x), 0);
    hwFcExchangeFree(x);
    struct {
        int ispId, err;
    } bad[] = {{0, EINVAL}, {3, EINVAL}, {2, ENODEV}};
    for (auto& b : bad) {
        errno = 0;
        EXPECT_EQ(fctShowCmds(b.ispId, 0), -1);
        EXPECT_EQ(errno, b.err) << b.ispId;
    }
}

// The shell's preparation of an accept request for a command of the
// router's own: the nexus bound (to the device of the map index, else the
// invalid LUN), marked logged out, and the SNO set from the entry.
TEST_F(Fct, ScanningPreparesARequestsSnoOnItsNexus) {
    Sctrl* s = fctCtrls[0];
    Fcinit* h = fctGetInitiator(s, 77, 0);
    ASSERT_NE(h, nullptr);
    fcReq* req = reinterpret_cast<fcReq*>(static_cast<UINT8*>(s->acceptReqs) + s->reqSize * 3);
    SNO* sno = reinterpret_cast<SNO*>((uintptr_t)req->owner);
    req->iocb[10] = 0x34, req->iocb[11] = 0x12;
    sno->hostMoved = 99;
    EXPECT_EQ(fctScanning(req, &h->itl[2], &h->idev, 1, h), 40);
    EXPECT_EQ(h->itl[2].tdev, &ram);
    EXPECT_TRUE(h->itl[2].flags & ITL_FLAG_LOGGED_OUT);
    EXPECT_EQ(sno->itl, &h->itl[2]);
    EXPECT_EQ(sno->tag, 0x1234u);
    EXPECT_EQ(sno->cdb, req->iocb + 20);
    EXPECT_EQ(sno->idev_data[1], (UINT32)(uintptr_t)req);
    EXPECT_EQ(sno->hostMoved, 0);
    // Marked logged out, the nexus is bound again: now with no device.
    EXPECT_EQ(fctScanning(req, &h->itl[2], &h->idev, -1, h), 40);
    EXPECT_EQ(h->itl[2].tdev, &s->invalTdev);
    EXPECT_TRUE(h->itl[2].flags & ITL_FLAG_NO_DEVICE);
}

// A port flush ends a fast step the chip still holds: its completion runs
// once with status FFh; a data step's request comes back to the port, a
// status step whose end the device side delays is only marked done (the
// device side gives the request back); every continue request is free.
TEST_F(Fct, FlushedFastStepsEndOnceAndTheDelayedOnesAreLeftToTheDevice) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    fastWrites = delayedTur = true;
    fastWriteEnds = delayedEnds = 0;
    hwFcHostStall(host, 1);
    std::vector<UINT8> out(512, 0x11);
    HwFcExchange* w = send({0x2A, 0, 0, 0, 0, 50, 0, 0, 1, 0}, 512, 1, out.data());
    HwFcExchange* t = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    settle(20);
    ASSERT_NE(delayedXact, nullptr);
    SNO* tsno = delayedXact->sno;
    fcReq* treq = reinterpret_cast<fcReq*>((uintptr_t)tsno->idev_data[1]);
    int busy = 0;
    for (UINT32 i = 0; i < s->acceptCount; i++)
        busy += FCT_REQ_BUSY(reinterpret_cast<fcReq*>(static_cast<UINT8*>(s->acceptReqs) + s->reqSize * i));
    EXPECT_EQ(busy, 2);
    run([] { fctCleanupChannel(1); });
    EXPECT_EQ(fastWriteEnds, 1);
    EXPECT_EQ(lastFastStatus, 0xFF);
    EXPECT_EQ(delayedEnds, 1);
    EXPECT_EQ(delayedStatus, 0xFF);
    EXPECT_TRUE(delayedXact->flags & XACT_DELAY_COMPLETION_DONE);
    EXPECT_EQ(FCT_REQ_BUSY(treq), 1);  // the device side's to give back
    busy = 0;
    for (UINT32 i = 0; i < s->acceptCount; i++)
        busy += FCT_REQ_BUSY(reinterpret_cast<fcReq*>(static_cast<UINT8*>(s->acceptReqs) + s->reqSize * i));
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(fctContFreeCount(s), FCT_CONTS);
    EXPECT_EQ(fctIdevDone(tsno), 0);
    EXPECT_EQ(FCT_REQ_BUSY(treq), 0);
    // The chip's late answers to the flushed steps change nothing.
    hwFcHostStall(host, 0);
    settle(50);
    EXPECT_EQ(fastWriteEnds, 1);
    EXPECT_EQ(delayedEnds, 1);
    fastWrites = delayedTur = false;
    delayedXact = nullptr;
    hwFcExchangeFree(w);
    hwFcExchangeFree(t);
    int rc = -1;
    run([&] { rc = fctRestartChannel(1); });
    EXPECT_EQ(rc, 0);
}

int releases = 0;
int countRelease(TDEV* t, ITL*) {
    releases++;
    t->ResvITL = nullptr;
    return 0;
}

// A host's reservations go when it leaves: the routing core's holder is
// cleared and the device is released (clearReservation through the device
// map), for the router LUN the host's nexus is bound to whatever LUN number
// the host used; by the IDEV's own operation, after a port logout and
// after a global logout.
TEST_F(Fct, AHostsReservationsAreReleasedWhenItLeaves) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    Sctrl* s = fctCtrls[0];
    Fcinit* h = fctGetInitiator(s, hwFcHostLoopId(host), 1);
    ASSERT_NE(h, nullptr);
    ram.ops.devReset = countRelease;
    releases = 0;
    // LUN 5 of the host is router LUN 1.
    fctItlInit(s, &h->itl[5], &h->idev, 1, h);
    ram.ResvITL = ram.reservingITL = &h->itl[5];
    SNO sno{};
    sno.itl = &h->itl[1];
    run([&] { fctIdevClearReservations(&sno); });
    EXPECT_EQ(ram.ResvITL, nullptr);
    EXPECT_EQ(releases, 1);

    // Kept by the router: only its record goes, nothing is sent.
    ram.localRsv = 1;
    ram.ResvITL = ram.reservingITL = &h->itl[1];
    ASSERT_EQ(hwFcHostLogout(host), OK);
    settle(50);
    EXPECT_EQ(ram.ResvITL, nullptr);
    EXPECT_EQ(releases, 1);

    ASSERT_EQ(hwFcHostLogin(host), OK);
    settle(20);
    x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    h = fctGetInitiator(s, hwFcHostLoopId(host), 1);
    ram.localRsv = 0;
    ram.ResvITL = ram.reservingITL = &h->itl[1];
    run([] { fctGlobalLogout(0); });
    settle(50);
    EXPECT_EQ(ram.ResvITL, nullptr);
    EXPECT_EQ(releases, 2);
    ram.ops.devReset = nullptr;
}

// ACA ACTIVE reaches only a host whose command asked for NACA; any other
// gets BUSY.
TEST_F(Fct, AcaActiveGoesAsBusyToACommandWithoutNaca) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    struct {
        UINT8 control;
        int status;
    } rows[] = {{0x00, 0x08}, {0x04, 0x30}};
    for (auto& r : rows) {
        x = send({0xC1, 0, 0, 0, 0, r.control}, 0, 1);
        EXPECT_EQ(status(x), r.status) << (int)r.control;
        hwFcExchangeFree(x);
    }
}

// A response step without status (CLEAR ACA, device reset) reaches the
// host as GOOD with nothing left over, whatever length it announced, on
// either path; the request comes back.
TEST_F(Fct, AResponseStepEndsTheCommandGoodWithoutResidual) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    FcCtrl* c = fcCtrlOf(1);
    int before = fcListCount(c->acceptFirst);
    for (UINT8 fast : {0, 1}) {
        UINT32 resid = 1;
        UINT16 flags = 1;
        x = send({0xC2, fast, 0, 0, 0, 0}, 512, 1);
        ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE) << (int)fast;
        EXPECT_EQ(status(x, nullptr, &resid, &flags), 0);
        EXPECT_EQ(flags & 0x0C00, 0) << (int)fast;
        EXPECT_EQ(data(x).size(), 0u);
        hwFcExchangeFree(x);
        settle(5);
        EXPECT_EQ(fcListCount(c->acceptFirst), before) << (int)fast;
    }
}

// FCP_DL is the host's 32-bit count: one past 2 GiB - 1 is answered as an
// underrun of 2 GiB - 1 on every path (status from memory with sense, the
// fast read, the slow data step), never a wrapped or negative residual.
TEST_F(Fct, AnFcpDlPastTwoGibIsAnsweredAsAnUnderrun) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    struct Case {
        std::initializer_list<UINT8> cdb;
        int lun, status;
        UINT32 data;
    };
    const Case cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, 7, 2, 0},                     // no device: CHECK CONDITION
        {{0x12, 0, 0, 0, 36, 0}, 1, 0, 36},                   // INQUIRY
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1, 0, 1024},      // READ, fast path
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 1, 0, 8192},     // READ, slow path
    };
    for (UINT32 dl : {0x80000000u, 0xFFFFFFFFu}) {
        for (const Case& k : cases) {
            UINT32 resid = 0;
            UINT16 flags = 0;
            x = send(k.cdb, dl, k.lun);
            ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE) << std::hex << dl;
            EXPECT_EQ(status(x, nullptr, &resid, &flags), k.status) << std::hex << dl;
            EXPECT_EQ(data(x).size(), k.data);
            EXPECT_EQ(flags & 0x0C00, 0x0800) << std::hex << dl;
            EXPECT_EQ(resid, 0x7FFFFFFFu - k.data) << std::hex << dl;
            hwFcExchangeFree(x);
        }
    }
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
}

// A step whose data go against the direction the host announced, or a
// write whose FCP_DL is short of what the CDB asks for, is refused with
// CHECK CONDITION, ABORTED COMMAND 24h/00h, on either path and whatever
// sense the nexus holds from an earlier command: nothing reaches the disk,
// nothing of a refused read reaches the host, and every request comes back.
TEST_F(Fct, AStepAgainstTheAnnouncedDirectionOrPastFcpDlIsRefused) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    enum Dir { kNone, kIn, kOut };
    struct Case {
        const char* name;
        UINT8 op, blocks;
        Dir dir;
        UINT32 dl;
        bool fast;
    };
    const Case cases[] = {
        {"write, FCP_DL short, fast", 0x2A, 8, kOut, 2048, true},
        {"write, FCP_DL short, slow", 0x2A, 8, kOut, 2048, false},
        {"write announced as a read, fast", 0x2A, 8, kIn, 4096, true},
        {"write announced as a read, slow", 0x2A, 8, kIn, 4096, false},
        {"write announced without data, fast", 0x2A, 8, kNone, 0, true},
        {"write announced without data, slow", 0x2A, 8, kNone, 0, false},
        {"read announced as a write, fast", 0x28, 8, kOut, 4096, true},
        {"read announced as a write, slow", 0x28, 16, kOut, 8192, false},
    };
    Sctrl* s = fctCtrls[0];
    ITL* itl = &fctGetInitiator(s, hwFcHostLoopId(host), 1)->itl[1];
    int cmds0 = 0, n0 = 0;
    hwIspCredits(hwIspAt(0), &cmds0, &n0);
    for (bool used : {false, true}) {
        for (const Case& k : cases) {
            std::string what = std::string(k.name) + (used ? ", used nexus" : ", fresh nexus");
            if (used) {
                // An earlier CHECK CONDITION leaves its sense on the nexus.
                x = send({0xE7, 0, 0, 0, 0, 0}, 0, 1);
                EXPECT_EQ(status(x), 2);
                hwFcExchangeFree(x);
                ASSERT_NE(itl->senseLen, 0u);
            } else {
                itl->senseLen = 0;
            }
            fastWrites = k.fast;
            std::vector<UINT8> before(disk, disk + kBlocks * 512);
            std::vector<UINT8> out(k.dl, 0xA5);
            x = send({k.op, 0, 0, 0, 0, 10, 0, 0, k.blocks, 0}, k.dl, 1, k.dir == kOut ? out.data() : nullptr);
            ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE) << what;
            UINT8 sense[18] = {};
            EXPECT_EQ(status(x, sense), 2) << what;
            EXPECT_EQ(sense[2] & 0x0F, 0x0B) << what;
            EXPECT_EQ(sense[12], 0x24) << what;
            EXPECT_EQ(sense[13], 0) << what;
            EXPECT_TRUE(data(x).empty()) << what;
            EXPECT_EQ(memcmp(disk, before.data(), before.size()), 0) << what;
            hwFcExchangeFree(x);
        }
    }
    fastWrites = false;
    settle(10);
    EXPECT_EQ(fctContFreeCount(s), FCT_CONTS);
    int cmds = 0, n = 0;
    hwIspCredits(hwIspAt(0), &cmds, &n);
    EXPECT_EQ(cmds, cmds0);
    // The disk takes the next proper write on either path.
    for (bool fast : {true, false}) {
        fastWrites = fast;
        std::vector<UINT8> out(4096, fast ? 0x3C : 0xC3);
        x = send({0x2A, 0, 0, 0, 0, 10, 0, 0, 8, 0}, 4096, 1, out.data());
        EXPECT_EQ(status(x), 0) << fast;
        EXPECT_EQ(memcmp(disk + 10 * 512, out.data(), 4096), 0) << fast;
        hwFcExchangeFree(x);
    }
    fastWrites = false;
}

}  // namespace

namespace {

// A command of the fixture's host on its LUN 1, as the accept path leaves it.
struct StepFixture {
    SNO sno{};
    fcReq* acc = nullptr;
    FcCont* k = nullptr;
    Sctrl* s = nullptr;
    ITL* itl = nullptr;
    bool make(int loopId) {
        s = fctCtrls[0];
        Fcinit* h = fctGetInitiator(s, loopId, 1);
        if (h == nullptr) return false;
        itl = &h->itl[1];
        acc = static_cast<fcReq*>(amemcalloc(1, (int)s->reqSize, AMEM_IO));
        acc->iocb[FC_AT_LOOP_ID] = (UINT8)loopId;
        fcPutLe16(acc->iocb + FC_AT_RX_ID, 0x3456);
        sno.idev_data[0] = (UINT32)(uintptr_t)s;
        sno.idev_data[1] = (UINT32)(uintptr_t)acc;
        sno.itl = itl;
        sno.xact.sno = &sno;
        sno.xact.itl = itl;
        k = fcAllocCont(s, acc);
        return k != nullptr;
    }
    ~StepFixture() {
        if (k) fcFreeCont(s, k);
        if (acc) amemfree(acc);
    }
};

}  // namespace

// The continue pool: a request comes with an empty CTIO2 to the command's
// exchange; an empty pool, or an accept request outside I/O memory, gives
// none; each goes back to the pool.
TEST_F(Fct, ContinueRequestsComeEmptyForTheirExchangeAndGoBack) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    StepFixture f;
    ASSERT_TRUE(f.make(hwFcHostLoopId(host)));
    const UINT8* e = f.k->req.iocb;
    EXPECT_EQ(f.k->req.kind, (UINT32)FC_REQ_CTIO);
    EXPECT_EQ(f.k->req.owner, (UINT32)(uintptr_t)f.k);
    EXPECT_EQ(e[FC_CT_LOOP_ID], hwFcHostLoopId(host));
    EXPECT_EQ(fcLe16(e + FC_CT_RX_ID), 0x3456);
    EXPECT_EQ(fcLe16(e + FC_CT_FLAGS), 0);
    EXPECT_EQ(fctContFreeCount(f.s), FCT_CONTS - 1);
    std::vector<FcCont*> taken;
    while (FcCont* k = fcAllocCont(f.s, f.acc)) taken.push_back(k);
    EXPECT_EQ(taken.size(), (size_t)FCT_CONTS - 1);
    EXPECT_EQ(fctContFreeCount(f.s), 0);
    fcReq* outside = reinterpret_cast<fcReq*>((uintptr_t)0x1000);  // below I/O memory
    fcFreeCont(f.s, taken.back());
    taken.pop_back();
    EXPECT_EQ(fcAllocCont(f.s, outside), nullptr);
    EXPECT_EQ(fctContFreeCount(f.s), 1);
    for (FcCont* k : taken) fcFreeCont(f.s, k);
    EXPECT_EQ(fctContFreeCount(f.s), FCT_CONTS - 1);
}

// The data fields of a step, either way; the status fields by the step's
// status, residual and the command's control byte; CHECK CONDITION goes
// as an FCP_RSP from memory with this command's sense, or as a unit
// attention for a reset when the command has none. A request outside I/O
// memory is refused.
TEST_F(Fct, TheFieldsOfAStepFollowItsDataAndStatus) {
    HwFcExchange* hx = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(hx);
    StepFixture f;
    ASSERT_TRUE(f.make(hwFcHostLoopId(host)));
    fcReq* r = &f.k->req;
    const UINT8* e = r->iocb;
    XACT* x = &f.sno.xact;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    x->buffer = buf;
    x->length = 2048;
    x->offset = 1024;
    x->flags = XACT_SEND_DATA_TO_HOST;
    EXPECT_EQ(fcSetupData(r, x), 50);
    EXPECT_EQ(fcLe32(e + FC_CT_SEG_ADDR), fcBusAddr(buf));
    EXPECT_EQ(fcLe32(e + FC_CT_SEG_LEN), 2048u);
    EXPECT_EQ(fcLe32(e + FC_CT_TRANSFER), 2048u);
    EXPECT_EQ(fcLe32(e + FC_CT_REL_OFFSET), 1024u);
    EXPECT_EQ(fcLe16(e + FC_CT_SEG_COUNT), 1);
    EXPECT_EQ(fcLe16(e + FC_CT_FLAGS) & 0x00C0, 0x0040);
    x->flags = XACT_GET_DATA_FROM_HOST;
    EXPECT_EQ(fcSetupData(r, x), 50);
    EXPECT_EQ(fcLe16(e + FC_CT_FLAGS) & 0x00C0, 0x0080);
    amemfree(buf);

    struct Case {
        UINT8 status, control;
        INT32 dl, moved;
        UINT16 completion;
        int bytes;
        UINT16 word;     // SCSI status word of a 38-byte entry
        UINT32 resid;
    } cases[] = {
        {0, 0, 512, 512, 0, 38, 0x0000, 0},
        {0, 0, 1024, 512, 0, 38, 0x0800, 512},   // under
        {0, 0, 512, 1024, 0, 38, 0x0400, 512},   // over
        {0x30, 0x00, 0, 0, 0, 38, 0x0008, 0},    // ACA ACTIVE without NACA: BUSY
        {0x30, 0x04, 0, 0, 0, 38, 0x0030, 0},
        {8, 0, 0, 0, 0, 38, 0x0008, 0},
        {0, 0, 0, 0, 9, 48, 0, 0},               // GOOD with response information
    };
    for (const Case& c : cases) {
        memset(r->iocb + FC_CT_FLAGS, 0, 2);
        f.sno.flags = 0;
        f.sno.control = c.control;
        f.sno.hostLen = c.dl;
        f.sno.hostMoved = c.moved;
        x->status = c.status;
        x->fcCompletion = c.completion;
        EXPECT_EQ(fcSetupStatus(r, x), c.bytes) << (int)c.status;
        EXPECT_TRUE(f.sno.flags & FCT_SNO_STATUS_BUILT) << (int)c.status;
        EXPECT_TRUE(fcLe16(e + FC_CT_FLAGS) & 0x8000) << (int)c.status;
        if (c.bytes == 38) {
            EXPECT_EQ(fcLe16(e + FC_CT_SCSI_STATUS), c.word) << (int)c.status;
            EXPECT_EQ(fcLe32(e + FC_CT_RESIDUAL), c.resid) << (int)c.status;
        } else {
            EXPECT_EQ(f.k->rsp[10], 0x01);  // response length valid
            EXPECT_EQ(f.k->rsp[27], 1);     // response code 1
            EXPECT_EQ(fcLe32(e + FC_CT_TRANSFER), 28u);
        }
    }
    x->fcCompletion = 0;

    // CHECK CONDITION with the sense loaded for this command.
    f.sno.hostLen = f.sno.hostMoved = 0;
    UINT8 own[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    memcpy(f.itl->sense, own, sizeof own);
    f.itl->senseLen = 18;
    UINT32 was = f.itl->flags;
    f.itl->flags |= ITL_FLAG_SENSE_VALID;
    x->status = 2;
    EXPECT_EQ(fcSetupStatus(r, x), 48);
    EXPECT_EQ(f.k->rsp[11], 2);
    EXPECT_EQ(f.k->rsp[10] & 0x02, 0x02);
    EXPECT_EQ(bfGetBe32(f.k->rsp + 16), 18u);
    EXPECT_EQ(memcmp(f.k->rsp + 24, own, 18), 0);
    EXPECT_EQ(fcLe32(e + FC_CT_TRANSFER), 24u + 18u);
    EXPECT_EQ(fcLe32(e + FC_CT_SEG_ADDR), fcBusAddr(f.k->rsp));
    // None of its own: a unit attention for a reset, logged; the nexus's
    // sense is left as it was.
    f.itl->flags = was & ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT);
    x->status = 2;
    EXPECT_EQ(fcSetupStatus(r, x), 48);
    EXPECT_EQ(f.k->rsp[24 + 2], 0x06);
    EXPECT_EQ(f.k->rsp[24 + 12], 0x29);
    EXPECT_EQ(f.k->rsp[24 + 13], 0x00);
    EXPECT_EQ(memcmp(f.itl->sense, own, 18), 0);
    EXPECT_TRUE(logged("RESET CONDITION: key = 06h, code = 29h, qual"));
    f.itl->flags = was;

    FcCont* outside = reinterpret_cast<FcCont*>((uintptr_t)0x1000);  // below I/O memory
    EXPECT_EQ(fcSetupStatus(&outside->req, x), -1);
    EXPECT_EQ(fcSetupData(&outside->req, x), -1);
    EXPECT_EQ(fcSendCTIO(outside, static_cast<FcCtrl*>(f.s->fcCtrl), x), -1);
}

// End to end: a command that ends in CHECK CONDITION without sense of its
// own, or that the routing core gave up, reaches the host as CHECK
// CONDITION with UNIT ATTENTION 29h/00h, never with the sense an earlier
// command left on the nexus.
TEST_F(Fct, ACheckConditionWithoutSenseOfItsOwnIsAResetUnitAttention) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0, 1);
    hwFcExchangeFree(x);
    for (UINT8 op : {0xC4, 0xC3}) {
        UINT8 sense[18] = {};
        x = send({0xC0, 0, 0, 0, 0, 0}, 0, 1);  // an earlier command's sense: 05/20/00
        EXPECT_EQ(status(x, sense), 2);
        EXPECT_EQ(sense[12], 0x20);
        hwFcExchangeFree(x);
        memset(sense, 0, sizeof sense);
        x = send({op, 0, 0, 0, 0, 0}, 0, 1);
        EXPECT_EQ(status(x, sense), 2) << (int)op;
        EXPECT_EQ(sense[0] & 0x7F, 0x70) << (int)op;
        EXPECT_EQ(sense[2] & 0x0F, 0x06) << (int)op;
        EXPECT_EQ(sense[12], 0x29) << (int)op;
        EXPECT_EQ(sense[13], 0x00) << (int)op;
        hwFcExchangeFree(x);
    }
    EXPECT_TRUE(logged("RESET CONDITION: key = 06h, code = 29h, qual"));
    EXPECT_EQ(fctContFreeCount(fctCtrls[0]), FCT_CONTS);
}
