// What the SSA tests share: the default board with an SSA adapter in the
// second PMC slot (0.7.0) in place of the first Fibre Channel controller,
// disks on its loop (bus "ssa.0"), the event service, the routing core and
// the device map, and the adapter brought up by ssaInit.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "board/sysLib.h"
#include "core/amem.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "fc/ssa.h"
#include "fc/ssaMon.h"
#include "fc/ssatarg.h"
#include "hw/board.h"
#include "hw/scsi/lu.h"
#include "hw/ssa/ssa.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/vcm.h"
#include "support/board.h"
#include "support/host.h"
#include "support/ktest.h"

namespace ssatest {

constexpr UINT32 kBlocks = 2048;
constexpr UINT32 kDiskHi = 0x0004, kDiskLo = 0xAC000010;

inline HwLu* disk(int id, bool loaded = true, int type = HW_LU_TYPE_DISK) {
    HwLuConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.kind = type == HW_LU_TYPE_TAPE ? HW_LU_TAPE : type == HW_LU_TYPE_CDROM ? HW_LU_CDROM : HW_LU_DISK;
    snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "BFTEST");
    snprintf(cfg.id.product, sizeof cfg.id.product, "SSA DISK %d", id);
    snprintf(cfg.id.revision, sizeof cfg.id.revision, "0001");
    snprintf(cfg.id.serial, sizeof cfg.id.serial, "SSA%04d", id);
    cfg.id.type = type;
    cfg.id.ansi = 3;
    cfg.id.cmdque = 1;
    cfg.loaded = loaded ? 1 : 0;
    cfg.blockSize = type == HW_LU_TYPE_CDROM ? 2048 : 512;
    cfg.blocks = type == HW_LU_TYPE_TAPE ? 4096 : kBlocks;
    return hwLuCreate("ssa.0", id, 0, &cfg, "");
}

class SsaTest : public ::testing::Test {
   protected:
    ktest::AsTask* self = nullptr;
    std::string dir;
    HwSsa* ad = nullptr;
    bool boardDisk = false;  // set by a test's constructor

    // Devices on the loop before the adapter comes up: ids and whether
    // their disks spin without START UNIT.
    virtual void web() {
        ASSERT_NE(disk(1), nullptr);
        ASSERT_NE(disk(2), nullptr);
        ASSERT_EQ(hwSsaDeviceAdd(0, 1, kDiskHi, kDiskLo + 1), OK);
        ASSERT_EQ(hwSsaDeviceAdd(0, 2, kDiskHi, kDiskLo + 2), OK);
    }

    void SetUp() override {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;
        d.stateDir[0] = 0;
        if (boardDisk) {  // a disk the board description puts on the loop
            HwLuBoardUnit& u = d.units.unit[d.units.count++];
            memset(&u, 0, sizeof u);
            snprintf(u.bus, sizeof u.bus, "ssa.0");
            u.id = 3;
            u.cfg.kind = HW_LU_DISK;
            snprintf(u.cfg.id.vendor, sizeof u.cfg.id.vendor, "BFTEST");
            snprintf(u.cfg.id.product, sizeof u.cfg.id.product, "BOARD DISK");
            u.cfg.id.type = HW_LU_TYPE_DISK;
            u.cfg.id.ansi = 3;
            u.cfg.id.wwn = 0x00000004AC000333ull;
            u.cfg.loaded = 1;
            u.cfg.blockSize = 512;
            u.cfg.blocks = kBlocks;
        }
        for (int k = 0; k < d.pciCount; k++)
            if (d.pci[k].segment == 0 && d.pci[k].dev == 7) snprintf(d.pci[k].kind, sizeof d.pci[k].kind, "ssa");
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask(200);
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir = ktest::tempDir("bfssa");
        ::mkdir((dir + "/config").c_str(), 0777);
        ::mkdir((dir + "/log").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        CNFinit(nullptr);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        ktest::stepped([] { ASSERT_EQ(csSrvcInit(0, 0, 0, 0), 0); }, 600);
        ad = hwSsaAt(0);
        ASSERT_NE(ad, nullptr);
        hwSsaIdentitySet(ad, 0x0004, 0xAC000001, 2, 5, 1, 3);
        web();
        ssaNumTransactions = 256;
    }
    void TearDown() override {
        delete self;
        ktest::removeTree(dir);
    }

    // Brings the adapter up (the mailbox waits in ticks).
    int init() {
        int r = -99;
        ktest::stepped([&] { r = ssaInit(); }, 600);
        return r;
    }
    // Runs fn in a task while the clock steps.
    void run(std::function<void()> fn, int ticks = 3000) { ktest::stepped(fn, ticks); }
    // Steps the clock until cond holds (at most ticks).
    bool until(std::function<bool()> cond, int ticks = 600) {
        for (int k = 0; k < ticks && !cond(); k++) ktest::step(1);
        return cond();
    }
    SsaCtrl* ctrl() { return ssaCtrlGet(0); }
};

// The routing core and the host side besides.
class SsaRouted : public SsaTest {
   protected:
    bool cc = false;  // the control LUN is presented first
    void SetUp() override {
        SsaTest::SetUp();
        if (HasFatalFailure()) return;
        vcmMinTasks = 4;
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        if (cc) {
            ASSERT_EQ(bnxccInit(), 0);
        }
        ASSERT_EQ(init(), 0);
        int r = -99;
        run([&] { r = ssatarg_init(); });
        ASSERT_NE(r, ERROR);
    }
    // Waits until the device with that UID is presented; its router LUN.
    int presented(UINT32 hi, UINT32 lo) {
        if (!until([&] { return mapFindSsaDev(hi, lo) != nullptr; }, 1200)) return -1;
        return mapGetDevLunByHandle(mapFindSsaDev(hi, lo));
    }
    // A host command to its end: the exchange (done or not).
    HwSsaExchange* command(HwSsaHost* h, int lun, std::initializer_list<UINT8> cdb, UINT32 len, bool write = false,
                           const void* out = nullptr, int function = 0x10) {
        HwSsaCommand c;
        memset(&c, 0, sizeof c);
        c.function = function;
        c.lun = lun;
        c.attr = 3;
        std::copy(cdb.begin(), cdb.end(), c.cdb);
        c.length = len;
        c.write = write;
        c.out = out;
        HwSsaExchange* x = hwSsaHostCommand(h, &c);
        until([&] { return hwSsaExchangeState(x) == HW_SSA_X_DONE; }, 1200);
        return x;
    }
};

}  // namespace ssatest
