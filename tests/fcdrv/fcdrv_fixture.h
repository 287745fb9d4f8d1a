// What the Fibre Channel driver tests share: the default board with its two
// controller positions fitted as a test asks, the platform pieces the driver
// uses (file systems, options, event service), and the messages the driver
// logged.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/bnx.h"
#include "board/sysLib.h"
#include "core/amem.h"
#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/csSrvc.h"
#include "fc/fcIsp.h"
#include "hw/board.h"
#include "hw/fc/isp.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "support/board.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/ktest.h"

class FcDrv : public ::testing::Test {
protected:
    ktest::AsTask* self = nullptr;
    std::string dir;
    static inline std::vector<CsEventMessage> events;

    static void onEvent(CsEventMessage* m) { events.push_back(*m); }

    // kinds of the controllers at 0.7.0 and 0.8.0 ("" leaves the slot empty).
    void boot(const char* first = "isp2200", const char* second = "isp2200") {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;
        d.stateDir[0] = 0;
        int n = 0;
        for (int k = 0; k < d.pciCount; k++) {
            HwBoardPci p = d.pci[k];
            if (p.segment == 0 && p.fn == 0 && (p.dev == 7 || p.dev == 8)) {
                const char* kind = p.dev == 7 ? first : second;
                if (!*kind) continue;
                snprintf(p.kind, sizeof p.kind, "%s", kind);
            }
            d.pci[n++] = p;
        }
        d.pciCount = n;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask(200);
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        firstOpens();
        dir = ktest::tempDir("bffcdrv");
        ::mkdir((dir + "/config").c_str(), 0777);
        ::mkdir((dir + "/ffs").c_str(), 0777);
        ::mkdir((dir + "/log").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        ASSERT_EQ(hostFsDevCreate("/ffs", (dir + "/ffs").c_str()), OK);
        CNFinit(nullptr);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        int r = -1;
        ktest::stepped([&] { r = csSrvcInit(0, 0, 0, 0); }, 600);
        ASSERT_EQ(r, 0);
        events.clear();
        csAllEventsNotify(onEvent);
        my_id_hi = 0x025A;
        my_id_lo = 0x17000001;
    }
    // What a test opens before the board's services take descriptors (its
    // console, which a board opens first, say).
    virtual void firstOpens() {}
    void TearDown() override {
        delete self;
        if (!dir.empty()) ktest::removeTree(dir);
    }

    // Runs fn as a task while the clock steps.
    static void run(std::function<void()> fn, int ticks = 3000) { ktest::stepped(fn, ticks); }
    static void settle(int ticks = 5) { ktest::step((unsigned)ticks); }

    // Texts of the events seen so far (the event service's own words).
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& m : events) {
            char buf[256];
            csEventMessageToString(&m, buf, sizeof buf, 0);
            out.push_back(buf);
        }
        return out;
    }
    static bool logged(const std::string& needle) {
        settle(2);
        for (auto& t : texts())
            if (t.find(needle) != std::string::npos) return true;
        return false;
    }
    static int eventCount(int cls, int code) {
        int n = 0;
        for (auto& m : events)
            if ((m.evClass.get() & 0x7FFF) == cls && m.evCode.get() == code) n++;
        return n;
    }

    // Brings the fitted controllers up without their monitor tasks, so that
    // nothing but the test talks to them.
    void upQuiet() {
        fc_wwn_hi = my_id_hi;
        fc_wwn_lo = my_id_lo;
        for (int id : {0x2100, 0x2200, 0x2300, 0x2100, 0x2200, 0x2300}) fcFindNextCtrl(id, 0);
        for (int ispId = 1; ispId <= 2; ispId++)
            if (fcCtrlOf(ispId)) {
                int r = -1;
                run([&] { r = fcInitCtlr(ispId, 1); });
                ASSERT_EQ(r, 0);
            }
        settle(10);
    }
    // Brings controller 1 (and 2 when fitted) up through fcInit.
    void up() {
        int r = -1;
        run([&] { r = fcInit(); });
        ASSERT_EQ(r, 0);
        settle(10);
    }
};
