// What the initiator-layer tests share: the default board with units of
// their own on the first SCSI function's bus, its SIOP driver brought up as
// channel 4 and the layer's channel record made for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "board/sysLib.h"
#include "core/amem.h"
#include "core/cnf.h"
#include "hw/board.h"
#include "hw/scsi/lu.h"
#include "hw/scsi_port.h"
#include "hw/siop.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "scsi/scsiinit.h"
#include "scsi/scsint.h"
#include "scsi/scsintScan.h"
#include "scsi/sn.h"
#include "support/board.h"
#include "support/host.h"
#include "support/ktest.h"

constexpr int kChan = 4;

class ScsintTest : public ::testing::Test {
protected:
    void SetUp() override {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;
        d.stateDir[0] = 0;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask(200);
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir = ktest::tempDir("bfscsint");
        ::mkdir((dir + "/config").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        CNFinit(nullptr);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        siop = hwSiopFind(1, 0, 0);
        ASSERT_NE(siop, nullptr);
    }
    void TearDown() override {
        delete self;
        ktest::removeTree(dir);
    }
    // A unit at id (LUN lun) of the given kind.
    HwLu* unit(int id, int lun = 0, HwLuKind kind = HW_LU_DISK, const char* vendor = "BFTEST",
               const char* product = "DISK", int qualifier = 0) {
        HwLuConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.kind = kind;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "%s", vendor);
        snprintf(cfg.id.product, sizeof cfg.id.product, "%s", product);
        snprintf(cfg.id.serial, sizeof cfg.id.serial, "SER%02d%02d", id, lun);
        cfg.id.type = kind == HW_LU_TAPE ? HW_LU_TYPE_TAPE : kind == HW_LU_CDROM ? HW_LU_TYPE_CDROM : HW_LU_TYPE_DISK;
        cfg.id.removable = kind == HW_LU_TAPE || kind == HW_LU_CDROM;
        cfg.id.ansi = 3;
        cfg.id.cmdque = 1;
        cfg.id.wbus16 = 1;
        cfg.id.sync = 1;
        cfg.loaded = 1;
        cfg.blockSize = 512;
        cfg.blocks = 4096;
        cfg.id.qualifier = qualifier;
        HwLu* lu = hwLuCreate(hwSiopBusName(siop), id, lun, &cfg, "");
        EXPECT_NE(lu, nullptr);
        if (ports[id] == nullptr) ports[id] = hwScsiPortCreate(hwSiopBus(siop), id, hwSiopBusName(siop));
        return lu;
    }
    // The driver's channel and the layer's record for it.
    void channel() {
        UINT32 word = 1u << 16;
        ASSERT_EQ(sysScsiChanInit(&sysScsiPciDevTbl[3], &word, 896), 0);
        c = scsiNCtrlGet(kChan);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(scsi896CtrlInit(c), OK);
        ktest::step(200);  // the driver's first pass asks for a scan before the layer has the channel
        ASSERT_EQ(scsintInitChannel(kChan), 0);
        ch = scsintCtrls[kChan];
        ASSERT_NE(ch, nullptr);
    }
    int freeCount() {
        int n = 0;
        for (SctBlock* b = ch->freeCcbs.first; b != nullptr; b = b->next) n++;
        return n;
    }

    HwSiop* siop = nullptr;
    HwScsiPort* ports[16] = {};
    SiopCtrl* c = nullptr;
    SctChan* ch = nullptr;
    ktest::AsTask* self = nullptr;
    std::string dir;
};
