// In-band management through the control LUN with the real access control:
// MAINTENANCE IN and OUT from two Fibre Channel hosts, each with its own
// rights, reading and setting identities, access lists and LUN maps.
#include <gtest/gtest.h>

#include "core/amem.h"
#include "fixture.h"
#include "routing/bnxccBuf.h"
#include "support/capture.h"

using ac::Fixture;

namespace {

struct Inband : Fixture {
    Fcinit* self = nullptr;
    Fcinit* other = nullptr;
    void SetUp() override {
        Fixture::SetUp();
        presentAt(0, 2);
        presentAt(4, 0);
        presentAt(9, 1);
        self = login(4, 0x21000000, 0xAA);
        other = login(5, 0x21000000, 0xBB);
        put("config/iac.pif", header(PVL_MAGIC, 0, 0));
        ASSERT_EQ(0, start());
        ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, self, 0, 0));
        ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xBB, PVL_IF_FC, other, 0, 0));
    }
    // One command from a host to the control LUN; its status.
    int run(Fcinit* host, std::vector<UINT8> cdb, const std::vector<UINT8>& data = {}) {
        ac::toHost.clear();
        ac::statuses.clear();
        ac::fromHost = data;
        SNO* sno = static_cast<SNO*>(amemcalloc(1, sizeof(SNO), AMEM_IO));
        sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(sno->cdb, cdb.data(), cdb.size());
        sno->itl = &host->itl[0];
        host->itl[0].idev = &host->idev;
        int st = 0;
        ktest::captured([&] { st = cdb[0] == 0xA3 ? bnxccMaintenanceIn(sno) : bnxccMaintenanceOut(sno); });
        amemfree(sno->cdb);
        amemfree(sno);
        return st;
    }
    static std::vector<UINT8> in(int action, int sub, int index, int alloc) {
        return {0xA3, (UINT8)action, (UINT8)sub, 0, (UINT8)(index >> 8), (UINT8)index,
                (UINT8)(alloc >> 24), (UINT8)(alloc >> 16), (UINT8)(alloc >> 8), (UINT8)alloc, 0, 0};
    }
    static std::vector<UINT8> out(int sub, int index, int len) {
        return {0xA4, 0x18, (UINT8)sub, 0, (UINT8)(index >> 8), (UINT8)index,
                (UINT8)(len >> 24), (UINT8)(len >> 16), (UINT8)(len >> 8), (UINT8)len, 0, 0};
    }
};

TEST_F(Inband, RightsDecideWhatAHostMayReadAndSet) {
    // The factory rights read self only.
    ASSERT_EQ(0, run(self, in(0x18, 1, 0, 156)));
    ASSERT_EQ(156u, ac::toHost.size());
    EXPECT_EQ(0xAAu, bfGetBe32(ac::toHost.data() + 8));
    EXPECT_EQ(2, run(self, in(0x18, 3, 2, 156)));  // another host: read third party needed
    // Its own access list cannot be rewritten with read-self rights.
    std::vector<UINT8> list(12 + 10 + 10);  // the control LUN reads L bytes from byte 12
    bfPutBe16(list.data(), 20);
    bfPutBe32(list.data() + 4, 0x21000000), bfPutBe32(list.data() + 8, 0xAA);
    list[12 + 1] = 4, list[12 + 9] = 1;
    EXPECT_EQ(2, run(self, out(4, 1, (int)list.size()), list));
    EXPECT_EQ(-1, pvlFastAccessGet(0x21000000, 0xAA, 4));
    // Granted write self, it may.
    ASSERT_EQ(0, pvlHostInbandAccessSet(1, 0x5));
    ASSERT_EQ(0, run(self, out(4, 1, (int)list.size()), list));
    EXPECT_EQ(4, pvlFastAccessGet(0x21000000, 0xAA, 4));
    // A third party with full rights maps host 1's LUN 7 to router LUN 9.
    ASSERT_EQ(0, pvlHostInbandAccessSet(2, 0xF));
    std::vector<UINT8> map(12 + 18 + 10);
    bfPutBe16(map.data(), 28);
    map[12 + 1] = 7, map[12 + 9] = 1, map[12 + 11] = 9;
    ASSERT_EQ(0, run(other, out(8, 1, (int)map.size()), map));
    EXPECT_EQ(9, pvlFastAccessGet(0x21000000, 0xAA, 7));
    ASSERT_EQ(0, run(other, in(0x18, 5, 1, 2048)));
    ASSERT_EQ(12u + 3 * 18, ac::toHost.size());  // LUN 0, 4 and 7
    EXPECT_EQ(7, ac::toHost[12 + 2 * 18 + 1]);
    EXPECT_EQ(9, bfGetBe16(ac::toHost.data() + 12 + 2 * 18 + 10));
    // Identities and the host table survive in the file.
    std::vector<UINT8> reg(2 + 106);
    bfPutBe16(reg.data(), 106);
    memcpy(reg.data() + 12, "solaris", 7);
    memcpy(reg.data() + 44, "db host", 7);
    memcpy(reg.data() + 76, "hba 0", 5);
    ASSERT_EQ(0, run(other, out(3, 1, (int)reg.size()), reg));
    EXPECT_STREQ("db host", pvlRec(1)->name);
    EXPECT_EQ((UINT32)PVL_REG_REGISTERED, pvlRec(1)->online->regState);
    memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
    ASSERT_EQ(0, pvlFileRead());
    EXPECT_STREQ("db host", pvlRec(1)->name);
    EXPECT_EQ(9, pvlRec(1)->map[7]);
}

// Reports over every router LUN are as long as the LUNs are many: each is cut
// to the allocation length in the host's own buffer, whole up to its end.
TEST_F(Inband, ReportsOverEveryRouterLunAreCutToTheAllocationLength) {
    for (int l = 0; l <= PVL_MAX_ROUTER_LUN; l++) ac::devices[l] = &tdevs[l % 3];
    std::vector<UINT8> buf(2048 + 64, 0xEE);
    // Devices and what the host sees of them: 8 + 16 x 2048 bytes in all.
    ASSERT_EQ(2048, pvlMainInReportDev(1, buf.data(), 2048));
    EXPECT_EQ(2048u - 8, bfGetBe32(buf.data()));
    EXPECT_EQ(2048u, bfGetBe32(buf.data() + 4));
    for (int k = 0; k < 127; k++) ASSERT_EQ(k, buf[(size_t)8 + 16 * k + 1]) << k;
    EXPECT_EQ(std::vector<UINT8>(64, 0xEE), std::vector<UINT8>(buf.begin() + 2048, buf.end()));
    // Every router LUN, 8 + 8 x 2048.
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(2048, pvlAllLunGet(buf.data(), 2048));
    EXPECT_EQ(2048u, bfGetBe32(buf.data() + 4));
    EXPECT_EQ(200, buf[8 + 8 * 200 + 1]);
    EXPECT_EQ(std::vector<UINT8>(64, 0xEE), std::vector<UINT8>(buf.begin() + 2048, buf.end()));
    // Access control inactive: every router LUN is listed, 12 + 10 x 2048.
    pvlState = PVL_STATE_INACTIVE;
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(2048, pvlMainInInitAccessGet(1, buf.data(), 2048));
    EXPECT_EQ(2046, bfGetBe16(buf.data()));
    EXPECT_EQ(0xAAu, bfGetBe32(buf.data() + 8));
    EXPECT_EQ(203, buf[12 + 10 * 203 + 1]);
    EXPECT_EQ(std::vector<UINT8>(64, 0xEE), std::vector<UINT8>(buf.begin() + 2048, buf.end()));
    pvlState = PVL_STATE_ACTIVE;
}

}  // namespace
