// What the initiator-mode tests share: the default board's two ports (port
// 1 on a private loop with device 1, port 2 on a fabric with device 2 and a
// host), units made behind the devices as a test asks, the routing core and
// the device map, and initiator mode started on the ports a test names.
#pragma once

#include <string.h>

#include <string>

#include "../fcdrv/fcdrv_fixture.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/tick.h"
#include "fc/fcin.h"
#include "hw/scsi/lu.h"
#include "routing/maplib.h"
#include "routing/tpath.h"
#include "routing/uaQueue.h"
#include "scsi/scCmd.h"
#include "scsi/scsintScan.h"

class Fcin : public FcDrv {
protected:
    static HwLuConfig unit(HwLuKind kind, const char* serial, UINT64 blocks = 4096) {
        HwLuConfig c;
        memset(&c, 0, sizeof c);
        c.kind = kind;
        bool tape = kind == HW_LU_TAPE;
        snprintf(c.id.vendor, sizeof c.id.vendor, tape ? "HP" : "SEAGATE");
        snprintf(c.id.product, sizeof c.id.product, tape ? "Ultrium 2-SCSI" : "ST318451FC");
        snprintf(c.id.revision, sizeof c.id.revision, "0003");
        snprintf(c.id.serial, sizeof c.id.serial, "%s", serial);
        c.id.ansi = 3;
        c.id.cmdque = 1;
        c.id.type = tape ? HW_LU_TYPE_TAPE : HW_LU_TYPE_DISK;
        c.blockSize = tape ? 0 : 512;
        c.blocks = blocks;
        c.loaded = 1;
        return c;
    }
    static HwLu* addUnit(const char* bus, int id, int lun, HwLuKind kind, const char* serial) {
        HwLuConfig c = unit(kind, serial);
        return hwLuCreate(bus, id, lun, &c, "");
    }

    // Boots the board and the routing core; the ports' modes (bit 1
    // initiator, bit 0 target, 0x10 fabric) are set before the driver
    // starts them.
    void start(UINT32 mode1 = 0x12, UINT32 mode2 = 0x12, int pathMode = MAP_PATH_SINGLE) {
        boot("isp2300", "isp2300");
        up();
        for (int k = 0; k < 2; k++) {
            FcCtrl* c = fcSupCtrls[k];
            ASSERT_NE(c, nullptr);
            c->portModeCfg = c->portMode = k == 0 ? mode1 : mode2;
        }
        scsiScanning = 0;
        run([] { lbufPoolInit(4); });
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        mapPathMode = pathMode;
    }
    // Starts initiator mode and waits for its first scans.
    void initiator() {
        int r = -1;
        run([&] { r = fcinInit(); }, 20000);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(fcScanning, 0);
    }
    static TDEV* lunTdev(int devId) {
        MapDevice e;
        if (mapGetDevice(devId, &e) < 0) return nullptr;
        return static_cast<TDEV*>(e.handle);
    }
    static int routerLunOf(TDEV* t) { return t ? mapGetDevLunByHandle(t) : -1; }
    // The router LUN of an FC device's LUN, -1 when it is not mapped.
    static int lunOf(UINT32 hi, UINT32 lo, int lun) {
        for (int d = 0; d < MAP_MAX_DEVS; d++) {
            MapDevice e;
            if (mapGetDevice(d, &e) >= 0 && e.type == MAP_TYPE_FCAL && e.uidHi == hi && e.uidLo == lo && e.lun == lun)
                return d;
        }
        return -1;
    }
    // One internal command to a TDEV through the routing core.
    static int cdb(TDEV* t, std::initializer_list<UINT8> bytes, UINT8* buf = nullptr, int len = 0) {
        UINT8 c[16] = {};
        int k = 0;
        for (UINT8 b : bytes) c[k++] = b;
        int r = -1;
        run([&] { r = sendScsiCdb(t, c, buf, len, nullptr); }, 6000);
        return r;
    }
    static void rescan(int port) {
        run([&] { fcinDeviceScan(port); });
        for (int k = 0; k < 200 && fcIsScanning(port) == 1; k++) settle(10);
        settle(10);
    }
};

// Port names of the default board's devices.
constexpr UINT32 kDev1Hi = 0x21000004, kDev1Lo = 0xCF000001;
constexpr UINT32 kDev2Hi = 0x21000004, kDev2Lo = 0xCF000002;

// A started port 1 with one disk (and whatever more a test adds first).
class FcinDisk : public Fcin {
protected:
    HwLu* lu = nullptr;
    FcinTarget* target = nullptr;
    FcInCtrl* ctrl = nullptr;

    void SetUp() override {
        start();
        lu = addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0");
        ASSERT_NE(lu, nullptr);
        initiator();
        ctrl = fcinCtrlGet(0);
        ASSERT_NE(ctrl, nullptr);
        TDEV* t = lunTdev(lunOf(kDev1Hi, kDev1Lo, 0));
        ASSERT_NE(t, nullptr);
        target = fcinTargetOf(t);
        hwLuTraceClear(lu);
    }
    // One command on a block of the port: the send's result.
    int send(FcinCmd* cmd, std::initializer_list<UINT8> bytes, UINT32 dir = 0, void* buf = nullptr, UINT32 len = 0,
             UINT32 timeout = 1, int ticks = 6000) {
        UINT8 c[16] = {};
        int k = 0;
        for (UINT8 b : bytes) c[k++] = b;
        fcinBuildCommand(cmd, target, 0x08 | dir, c, k, buf, len, timeout);
        int r = 99;
        run([&] { r = fcinSendCommand(cmd); }, ticks);
        return r;
    }
    static std::vector<HwLuTraceEntry> trace(HwLu* u) {
        std::vector<HwLuTraceEntry> v;
        for (int k = 0; k < hwLuTraceCount(u); k++) {
            HwLuTraceEntry e;
            hwLuTraceGet(u, k, &e);
            v.push_back(e);
        }
        return v;
    }
};
