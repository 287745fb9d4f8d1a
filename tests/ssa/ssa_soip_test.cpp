// An SSA disk presented as a router LUN, reached by a SCSI-over-IP client
// over loopback: what the client writes lands on the SSA disk, and reads
// back the same.
#include "net/nettest.h"
#include "pf/net.h"
#include "routing/soip.h"
#include "soipClient.h"
#include "ssa/ssa_fixture.h"

using namespace ssatest;

namespace {

class SsaSoip : public SsaRouted {
   protected:
    int lun = -1;
    void SetUp() override {
        netPortOffsetSet(ktest::slotOffset(ktest::slot()));
        SsaRouted::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(netLibInit(), OK);
        lun = presented(kDiskHi, kDiskLo + 2);
        ASSERT_GE(lun, 0);
        ASSERT_NE(soipInit(), ERROR);
        ktest::step(5);
    }
    bool run(soip::Client& c, std::initializer_list<UINT8> cdb, const void* out, size_t outLen, void* in,
             size_t inMax, soip::Result* r) {
        std::vector<UINT8> v(cdb);
        nettest::HostBlock b;
        return c.command(soip::Lun::router(lun), v.data(), v.size(), out, outLen, in, inMax, r);
    }
};

TEST_F(SsaSoip, ClientReadsAndWritesAnSsaDisk) {
    soip::Client c;
    {
        nettest::HostBlock b;
        ASSERT_TRUE(c.connect("127.0.0.1", netHostPort(SOIP_PORT))) << c.error();
    }
    soip::Result r;
    for (int k = 0; k < 3; k++) {  // the unit attention of a new nexus first
        ASSERT_TRUE(run(c, {0x00, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, &r));
        if (r.status == 0) break;
    }
    EXPECT_EQ(r.status, 0);
    std::vector<UINT8> out(8 * 512), back(8 * 512);
    for (size_t k = 0; k < out.size(); k++) out[k] = (UINT8)(k * 11 + 3);
    ASSERT_TRUE(run(c, {0x2A, 0, 0, 0, 0, 20, 0, 0, 8, 0}, out.data(), out.size(), nullptr, 0, &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(run(c, {0x28, 0, 0, 0, 0, 20, 0, 0, 8, 0}, nullptr, 0, back.data(), back.size(), &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(back, out);
    // On the SSA disk itself.
    std::vector<UINT8> raw(8 * 512);
    UINT8 rd[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 8, 0};
    int st = -1;
    for (int k = 0; k < 3 && st != 0; k++)
        st = hwLuRun(hwLuTargetFind("ssa.0", 2), 0, 99, rd, 10, raw.data(), (UINT32)raw.size(), nullptr, nullptr);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(raw, out);
}

}  // namespace
