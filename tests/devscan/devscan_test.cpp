// CD/DVD drives, changers, optical disks and array controllers found on an
// emulated bus: the scan gives each its handler, the setups' commands run
// through the router's own nexus, and a host's commands reach the units.
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintCd.h"
#include "scsi/scsintCont.h"
#include "scsi/scsintOpt.h"
#include "routing/fixture.h"
#include "scsint/fixture.h"

namespace {

class DevScan : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
    }
    void add(int id, HwLuKind kind, int type, const char* vendor, const char* product) {
        HwLuConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.kind = kind;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "%s", vendor);
        snprintf(cfg.id.product, sizeof cfg.id.product, "%s", product);
        snprintf(cfg.id.serial, sizeof cfg.id.serial, "SER%02d", id);
        cfg.id.type = type;
        cfg.id.removable = kind == HW_LU_CDROM || kind == HW_LU_OPTICAL;
        cfg.id.ansi = 3;
        cfg.id.cmdque = 1;
        cfg.id.wbus16 = 1;
        cfg.id.sync = 1;
        cfg.loaded = 1;
        cfg.blocks = 4000;
        cfg.slots = 4;
        cfg.volumes = 1;
        snprintf(cfg.volumeTag, sizeof cfg.volumeTag, "VOL");
        ASSERT_NE(hwLuCreate(hwSiopBusName(siop), id, 0, &cfg, ""), nullptr);
        ports[id] = hwScsiPortCreate(hwSiopBus(siop), id, hwSiopBusName(siop));
    }
    void scan() {
        ktest::stepped([] { scsiStartController(kChan); }, 6000);
        for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
    }
    TDEV* at(int id) { return static_cast<TDEV*>(mapFindScsiDev(kChan, id, 0)); }
    // A command of the router's own on the device's nexus, as a host's
    // would run through the routing core: the status.
    int command(TDEV* t, std::vector<UINT8> cdb, UINT8* buf, int len) {
        int status = -9;
        ktest::stepped([&] { status = sendScsiCdb(t, cdb.data(), buf, len, nullptr); }, 6000);
        return status;
    }
};

}  // namespace

TEST_F(DevScan, EachTypeGetsItsHandlerAndCapacity) {
    add(1, HW_LU_CDROM, HW_LU_TYPE_CDROM, "SONY", "CD-ROM CDU-76S");
    add(2, HW_LU_CHANGER, HW_LU_TYPE_CHANGER, "OVRA", "Tessor-K40");
    add(4, HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL, "SONY", "SMO-F551");
    add(5, HW_LU_ARRAY, HW_LU_TYPE_ARRAY, "BFTEST", "RAID");
    channel();
    scan();
    TDEV* cd = at(1);
    TDEV* chg = at(2);
    TDEV* opt = at(4);
    TDEV* arr = at(5);
    ASSERT_NE(cd, nullptr);
    ASSERT_NE(chg, nullptr);
    ASSERT_NE(opt, nullptr);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(cd->ops.parse, scsintCdParse);
    EXPECT_EQ(cd->blocks, 3999u);
    EXPECT_EQ(cd->blockSize, 2048u);
    EXPECT_EQ(chg->ops.parse, scsintChgParse);
    EXPECT_EQ(chg->t_info, 0x04000001u);
    EXPECT_EQ(opt->ops.parse, scsintoptParse);
    EXPECT_EQ(opt->blocks, 3999u);
    EXPECT_EQ(opt->blockSize, 2048u);
    EXPECT_EQ(arr->ops.parse, scsintContParse);
    EXPECT_EQ(arr->ops.devShow, scsintContShow);
    // Through the routing core and each handler to the unit.
    UINT8 buf[2048 * 2] = {};
    EXPECT_EQ(command(cd, {0x28, 0, 0, 0, 0, 16, 0, 0, 2, 0}, buf, sizeof buf), 0);
    EXPECT_EQ(command(opt, {0x28, 0, 0, 0, 0, 16, 0, 0, 2, 0}, buf, sizeof buf), 0);
    UINT8 es[256] = {};
    command(chg, {0x00, 0, 0, 0, 0, 0}, nullptr, 0);  // the power-on unit attention
    EXPECT_EQ(command(chg, {0xB8, 0x02, 0x03, 0xE8, 0, 4, 0, 0, 1, 0, 0, 0}, es, sizeof es), 0);
    EXPECT_EQ(es[16 + 2] & 1, 1);  // the first slot is full
    EXPECT_EQ(command(chg, {0xA5, 0, 0, 0, 0x03, 0xE8, 0x03, 0xE9, 0, 0, 0, 0}, nullptr, 0), 0);
    EXPECT_EQ(command(chg, {0xB8, 0x02, 0x03, 0xE8, 0, 4, 0, 0, 1, 0, 0, 0}, es, sizeof es), 0);
    EXPECT_EQ(es[16 + 2] & 1, 0);
    EXPECT_EQ(es[16 + 12 + 2] & 1, 1);
}

// A host whose nexus owes a unit attention, through the routing tasks: the
// CD's capacity is read again through the router's own nexus before the
// host's CHECK CONDITION goes out.
TEST_F(DevScan, CapacityReadAgainBeforeAHostsUnitAttention) {
    add(1, HW_LU_CDROM, HW_LU_TYPE_CDROM, "SONY", "CD-ROM CDU-76S");
    channel();
    scan();
    TDEV* cd = at(1);
    ASSERT_NE(cd, nullptr);
    rt::Host h;
    h.freeOnDone = false;
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    ASSERT_EQ(vcmInitITL(itl, cd, &h.idev), 0);  // a new nexus owes its power-on unit attention
    cd->blocks = 0;
    cd->blockSize = 0;
    HwLu* lu = hwLuAt(hwLuTargetFind(hwSiopBusName(siop), 1), 0);
    hwLuTraceClear(lu);
    SNO* sno = rt::command(itl, {0x00, 0, 0, 0, 0, 0}, 7);
    ktest::stepped([&] { vcmCmd(sno); }, 10);
    for (int k = 0; k < 3000 && h.done.empty(); k++) ktest::step(1);
    ASSERT_EQ(h.done.size(), 1u);
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(itl)[0], '6');
    ASSERT_GE(hwLuTraceCount(lu), 1);
    HwLuTraceEntry e;
    hwLuTraceGet(lu, 0, &e);
    EXPECT_EQ(e.cdb[0], 0x25);
    EXPECT_EQ(cd->blocks, 3999u);
    EXPECT_EQ(cd->blockSize, 2048u);
    vcmFreeSno(sno);
}
