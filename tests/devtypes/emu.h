// What the device-type handler tests share: the routing core's test host
// and device, with an emulated logical unit answering every step the
// device is given (host commands and the router's own alike).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/amem.h"
#include "core/lbuf.h"
#include "hw/scsi/lu.h"
#include "routing/fixture.h"
#include "support/ktest.h"

struct Emu : testing::Test {
    ktest::AsTask self{10};
    rt::Host h;
    rt::Device d;
    HwLu* lu = nullptr;
    HwLuTarget* tg = nullptr;
    ITL* itl = nullptr;
    UINT32 tag = 0;
    std::vector<int> lengths;   // data length of every device step
    std::vector<int> timeouts;  // and its time-out

    void TearDown() override { hwLuDestroyAll(); }

    static HwLuConfig config(HwLuKind kind, int type, const char* vendor, const char* product) {
        HwLuConfig c;
        memset(&c, 0, sizeof c);
        c.kind = kind;
        snprintf(c.id.vendor, sizeof c.id.vendor, "%s", vendor);
        snprintf(c.id.product, sizeof c.id.product, "%s", product);
        snprintf(c.id.revision, sizeof c.id.revision, "0001");
        snprintf(c.id.serial, sizeof c.id.serial, "SN0001");
        c.id.type = type;
        c.id.ansi = 3;
        c.id.removable = kind == HW_LU_CDROM || kind == HW_LU_OPTICAL || kind == HW_LU_WORM;
        c.loaded = 1;
        return c;
    }

    // The unit, the TDEV with the unit's INQUIRY data, and the steps of the
    // device forwarded to the unit. Setup runs separately.
    void attach(const HwLuConfig& c) {
        vcmMaxSno = 32;
        ASSERT_EQ(vcmPoolCreate(), 0);
        lbufPoolInit(0);
        lu = hwLuCreate("scsi.0", 1, 0, &c, "");
        ASSERT_NE(lu, nullptr);
        tg = hwLuTargetFind("scsi.0", 1);
        d.tdev.DeviceType = (UINT32)c.id.type;
        UINT8 inq[96] = {};
        UINT8 cdb[6] = {0x12, 0, 0, 0, 96, 0};
        ASSERT_EQ(hwLuRun(tg, 0, 7, cdb, 6, inq, 96, nullptr, nullptr), 0);
        memcpy(d.tdev.inquiry, inq, 96);
        for (int i = 0; i < 8; i++) {  // the power-on unit attention
            UINT8 tur[6] = {};
            if (hwLuRun(tg, 0, 7, tur, 6, nullptr, 0, nullptr, nullptr) == 0) break;
        }
        d.entry = [this](XACT* x) { return forward(x); };
    }
    int forward(XACT* x) {
        lengths.push_back(x->length);
        timeouts.push_back((int)x->timeout);
        UINT8 sense[HW_LU_SENSE_LEN] = {};
        UINT32 moved = 0;
        int st = hwLuRun(tg, 0, 7, x->cdb, (int)x->cdbLen, x->buffer, (UINT32)x->length, sense, &moved);
        x->residual = x->length - (int)moved;
        if (st == 2) {
            memcpy(x->itl->sense, sense, 18);
            x->itl->senseLen = 18;
            x->itl->flags |= ITL_FLAG_SENSE_VALID;
        }
        return st;
    }
    void connect() {
        itl = rt::nexus(h, d);
        rt::settleUa(itl);
    }
    // Runs cdb through parse as a routing task would; hostLen is the
    // length the host announced.
    int run(int (*parse)(SNO*), std::vector<UINT8> cdb, int hostLen = 0, UINT32 flags = 0) {
        SNO* sno = vcmAllocSno();
        EXPECT_NE(sno, nullptr);
        sno->itl = itl;
        sno->tag = ++tag;
        sno->taskAttr = SNO_TASK_SIMPLE;
        sno->reqType = SCSIREQ_CMD;
        sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(sno->cdb, cdb.data(), cdb.size());
        sno->cdbLen = (UINT8)cdb.size();
        sno->hostLen = hostLen;
        sno->flags |= flags;
        lastFlags = 0;
        int r = parse(sno);
        lastFlags = sno->flags;
        amemfree(sno->cdb);
        vcmFreeSno(sno);
        return r;
    }
    UINT32 lastFlags = 0;
    // The CDBs the device received, from the index on.
    std::vector<UINT8> opsSince(size_t from) const {
        std::vector<UINT8> ops;
        for (size_t i = from; i < d.cdbs.size(); i++) ops.push_back(d.cdbs[i][0]);
        return ops;
    }
};

inline std::vector<UINT8> cdb10(UINT8 op, UINT32 lba, UINT16 n, UINT8 b1 = 0) {
    return {op, b1, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, (UINT8)(n >> 8),
            (UINT8)n, 0};
}
