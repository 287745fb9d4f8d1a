// A target-mode channel on the emulated board's first SIOP function with a
// SCSI host initiator on its bus: the controller created and started as
// the channel set-up does, with the host side's 255 command buffers, or
// with the host channel block when the host side is started.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/scsi_host.h"
#include "hw/siop.h"
#include "scsi/tar875.h"
#include "support/board.h"
#include "support/ktest.h"

class TargetChannel : public ::testing::Test {
   protected:
    static constexpr int CHAN = 4;
    void SetUp() override { up(); }
    void up() {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;
        d.stateDir[0] = 0;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask(200);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        s = hwSiopFind(1, 0, 0);
        ASSERT_NE(s, nullptr);
        host = hwScsiHostCreate(hwSiopBus(s), 7);
        ASSERT_NE(host, nullptr);
        UINT32 word = 1u << 16;
        t = tar896CtrlCreate(hwSiopRegBase(s), &word, CHAN, 4, 31, 1);
        ASSERT_NE(t, nullptr);
        int r = -99;
        ktest::stepped([&] { r = tar896CtrlInit(t); }, 100);
        ASSERT_EQ(r, 0);
    }
    void TearDown() override { delete self; }
    // Runs fn in a task while the clock steps (for calls that wait ticks).
    int stepped(std::function<int()> fn, int ticks = 2000) {
        int r = -99;
        ktest::stepped([&] { r = fn(); }, ticks);
        return r;
    }
    // Steps the clock until the command is done or lost (or ticks run out).
    int wait(HwScsiHostCmd& c, int ticks = 200) {
        for (int k = 0; k < ticks && (c.state == HW_SCSI_HOST_ACTIVE || c.state == HW_SCSI_HOST_DISCONNECTED); k++)
            ktest::step(1);
        return c.state;
    }
    HwScsiHostCmd cmd(int target, int lun, std::initializer_list<UINT8> cdb, UINT8* in = nullptr, UINT32 inMax = 0,
                      bool disc = true) {
        HwScsiHostCmd c{};
        c.target = target;
        c.lun = lun;
        c.atn = c.identify = TRUE;
        c.disc = disc;
        int k = 0;
        for (UINT8 b : cdb) c.cdb[k++] = b;
        c.cdbLen = k;
        c.in = in;
        c.inMax = inMax;
        return c;
    }
    // Runs a command to its end.
    int run(HwScsiHostCmd& c) {
        hwScsiHostStart(host, &c);
        return wait(c);
    }
    ktest::AsTask* self = nullptr;
    HwSiop* s = nullptr;
    HwScsiHost* host = nullptr;
    TarCtrl* t = nullptr;
};
