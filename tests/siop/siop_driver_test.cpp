// The SIOP initiator driver on the emulated board's first SCSI function:
// bring-up through the time-out task, scan INQUIRYs to present and empty
// ids, reads with the program's rings, the memory move.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/scsi/lu.h"
#include "hw/siop.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"
#include "core/cnf.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "support/board.h"
#include "support/host.h"
#include "support/ktest.h"

namespace {

int doneCount;
void onDone(CCB*) { doneCount++; }

struct Req {
    CCB* ccb;
    UINT8* data;
    UINT8* cdb;
};

class SiopDriver : public ::testing::Test {
   protected:
    void SetUp() override {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;  // the tests put their own units on the bus
        d.stateDir[0] = 0;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask();
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir = ktest::tempDir("bfsiop");
        ::mkdir((dir + "/config").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        CNFinit(nullptr);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        HwSiop* s = hwSiopFind(1, 0, 0);
        ASSERT_NE(s, nullptr);
        HwLuConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.kind = HW_LU_DISK;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "BFTEST");
        snprintf(cfg.id.product, sizeof cfg.id.product, "DISK");
        cfg.id.type = HW_LU_TYPE_DISK;
        cfg.id.ansi = 3;
        cfg.id.cmdque = 1;
        cfg.loaded = 1;
        cfg.blockSize = 512;
        cfg.blocks = 4096;
        ASSERT_NE(hwLuCreate(hwSiopBusName(s), 2, 0, &cfg, ""), nullptr);
        UINT32 word = 1u << 16;  // bus 1, device 0, function 0: channel 4
        ASSERT_EQ(sysScsiChanInit(&sysScsiPciDevTbl[3], &word, 896), 0);
        c = scsiNCtrlGet(4);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(scsi896CtrlInit(c), OK);
        ktest::step(200);  // power-up reset, then the time-out task's pass
    }
    void TearDown() override {
        delete self;
        ktest::removeTree(dir);
    }

    Req make(int id, int type, const UINT8* cdb, int cdbLen, UINT32 len) {
        Req r;
        r.ccb = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
        r.data = static_cast<UINT8*>(amemcalloc(1, len ? len : 16, AMEM_IO));
        r.cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(r.cdb, cdb, (size_t)cdbLen);
        r.ccb->ctrl = c;
        r.ccb->id = (UINT8)id;
        r.ccb->type = (UINT8)type;
        r.ccb->index = (UINT8)(tags++);
        r.ccb->cdbLen = (UINT8)cdbLen;
        r.ccb->cdb = r.cdb;
        r.ccb->buffer = r.data;
        r.ccb->length = len;
        r.ccb->flags = len ? CCB_F_DATA_IN : CCB_F_NO_DATA;
        r.ccb->senseBuf = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
        r.ccb->senseLen = 200;
        r.ccb->timeout = 10;
        r.ccb->status = 0xFF;
        r.ccb->callback = onDone;
        return r;
    }
    void run(Req& r) {
        int before = doneCount;
        ASSERT_EQ(scsiNExecRequest(r.ccb), 0);
        for (int k = 0; k < 100 && doneCount == before; k++) ktest::step(1);
        ASSERT_EQ(doneCount, before + 1);
    }

    ktest::AsTask* self = nullptr;
    std::string dir;
    SiopCtrl* c = nullptr;
    int tags = 0;
};

const UINT8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};

TEST_F(SiopDriver, ScanFindsTheDiskAndEmptyIdsTimeOut) {
    EXPECT_EQ(c->pendingQFrozen, SN_RESCANNING);
    EXPECT_GE(scsiRescanRequested[4], 1);
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    run(a);
    EXPECT_EQ(a.ccb->status, 0);
    EXPECT_EQ(a.ccb->done, 0);
    EXPECT_EQ(a.ccb->result, CCB_RESULT_DONE);
    EXPECT_EQ(memcmp(a.data + 8, "BFTEST", 6), 0);
    EXPECT_TRUE(c->lunTable[2][0].lunFlags & 0x80);
    EXPECT_EQ(scsiTargExist(4, 2, 0), 1);
    Req b = make(3, CCB_SCAN, inquiry, 6, 36);
    run(b);
    EXPECT_EQ(b.ccb->done, CCB_C_RETRY | CCB_C_SEL_TIMEOUT);
    EXPECT_EQ(b.ccb->status, 0xFF);
}

TEST_F(SiopDriver, ReadsRunThroughTheRingsOnceRunning) {
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    run(a);
    ASSERT_EQ(snRescanDone(4), 0);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(2, CCB_CMD, tur, 6, 0);
    run(t);  // the power-on unit attention: CHECK CONDITION with automatic sense
    EXPECT_EQ(t.ccb->status, 2);
    EXPECT_TRUE(t.ccb->done & CCB_C_STATUS);
    EXPECT_EQ(t.ccb->senseBuf[0] & 0x7F, 0x70);
    EXPECT_EQ(t.ccb->senseBuf[2] & 0x0F, 6);
    Req rel = make(2, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
    Req r = make(2, CCB_CMD, rd, 10, 4096);
    run(r);
    EXPECT_EQ(r.ccb->status, 0);
    EXPECT_EQ(r.ccb->done, 0);
}

TEST_F(SiopDriver, MemoryMoveCopiesThroughTheChip) {
    Req m = make(0, CCB_MEMMOVE, inquiry, 6, 256);
    for (int k = 0; k < 256; k++) m.data[k] = (UINT8)k;
    UINT8* dst = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    m.ccb->senseBuf = dst;
    ASSERT_EQ(snRescanDone(4), 0);
    run(m);
    EXPECT_EQ(m.ccb->done, 0);
    EXPECT_EQ(memcmp(dst, m.data, 256), 0);
}

}  // namespace
