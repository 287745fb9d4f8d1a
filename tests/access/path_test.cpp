// The access-control task: deferred commands of unknown and known hosts,
// bindings by state and map, queued commands of one new nexus, requests the
// task cannot take, scanning, clearing on ABORT TASK SET, node names, and
// the shared-LUN test of target resets.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/ktest.h"

using Access = ac::Fixture;
using ac::handedBack;
using ac::statuses;
using ac::submitted;

namespace {

struct Path : Access {
    Fcinit* host = nullptr;
    void SetUp() override {
        Access::SetUp();
        presentAt(2, 0);
        presentAt(700, 1);
        host = login(4, 0x21000000, 0xAA);
        put("config/iac.pif", header(PVL_MAGIC, 0, 0));
        ASSERT_EQ(0, start());
    }
};

TEST_F(Path, AnUnknownHostIsInstalledOnItsFirstCommandWithNoAccessButTheControlLun) {
    SNO* s = command(4, 2, 0x28, 0x1234);
    signal(s);
    ASSERT_EQ(1u, submitted.size());
    EXPECT_EQ(s, submitted[0]);
    EXPECT_EQ(1, pvlInitFind(0x21000000, 0xAA));
    EXPECT_EQ(PVL_MAGIC, bfGetBe32(file().data()));
    EXPECT_EQ(1u, bfGetBe32(file().data() + 4));  // the new host is written at once
    // Bound to the invalid-LUN device; the command is filled from the entry.
    EXPECT_EQ(&host->itl[2], s->itl);
    EXPECT_EQ(&sctrl->invalTdev, host->itl[2].tdev);
    EXPECT_EQ(0x1234u, s->tag);
    EXPECT_EQ(0x05, s->cdb[1]);  // byte 1 keeps its low 5 bits
    EXPECT_EQ((UINT32)SNO_TASK_SIMPLE, s->taskAttr);
    EXPECT_EQ(SNO_FLAG_HOST_READ | SNO_FLAG_GO_SLOW, s->flags & (SNO_FLAG_HOST_READ | SNO_FLAG_GO_SLOW));
    EXPECT_EQ(512, s->hostLen);
    EXPECT_EQ(1u, pvlInboundRcvd);
    // The control LUN is reached.
    presentAt(0, 2);
    SNO* cc = command(4, 0);
    signal(cc);
    EXPECT_EQ(&tdevs[2], host->itl[0].tdev);
    EXPECT_EQ(&host->itl[0], cc->itl);
    EXPECT_EQ(0, pvlFastAccessGet(0x21000000, 0xAA, 0));
}

TEST_F(Path, BindingsFollowTheMapWhileActiveAndTheHostsOwnNumbersWhileInactive) {
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 3, 700));
    signal(command(4, 3));
    EXPECT_EQ(&tdevs[1], host->itl[3].tdev);
    // A LUN field above 255 lands on the spare nexus, never on a device.
    signal(command(4, 0x4105));
    EXPECT_EQ(&sctrl->invalTdev, host->itl[256].tdev);
    // Also when the operator allows more LUNs than a host has nexuses.
    int maxLuns = fctMaxLuns;
    fctMaxLuns = 4096;
    SNO* high = command(4, 300);
    signal(high);
    fctMaxLuns = maxLuns;
    EXPECT_EQ(&host->itl[256], high->itl);
    pvlInactiveSet();
    host->itl[2].flags = 0;
    signal(command(4, 2));
    EXPECT_EQ(&tdevs[0], host->itl[2].tdev);
}

TEST_F(Path, CommandsQueuedBehindANewNexusGoOnWithItsBinding) {
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 2, 2));
    SNO* a = command(4, 2, 0x28, 1);
    SNO* b = command(4, 2, 0x28, 2);
    pvlFcCmdSignal(a);
    pvlFcCmdSignal(b);
    ktest::settle();
    ASSERT_EQ(2u, submitted.size());
    EXPECT_EQ(1u, pvlInboundBypass);
    EXPECT_EQ(b->itl, a->itl);
    EXPECT_EQ(&tdevs[0], b->itl->tdev);
}

TEST_F(Path, RequestsTheTaskCannotTakeAreHandedBackAndTheTaskGoesOn) {
    SNO* wild = command(4, 2);
    wild->idev_data[1] = 0x1000;  // outside the I/O window
    SNO* badStatus = command(4, 2);
    reinterpret_cast<UINT8*>((uintptr_t)badStatus->idev_data[1])[20 + 14] = 0x12;
    SNO* unknownLoop = command(9, 2);
    SNO* good = command(4, 2);
    for (SNO* s : {wild, badStatus, unknownLoop, good}) pvlFcCmdSignal(s);
    ktest::settle();
    EXPECT_EQ((std::vector<SNO*>{wild, badStatus, unknownLoop}), handedBack);
    EXPECT_EQ((std::vector<SNO*>{good}), submitted);
}

TEST_F(Path, ScanningPastThreeSecondsAnswersBusyAndImmediateStatusesAreSent) {
    scsiScanning = 1;
    signal(command(4, 2));
    ktest::step(200);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ((std::vector<int>{8}), statuses);
    scsiScanning = 0;
    ac::vcmResult = 24;
    host->itl[2].flags = 0;
    signal(command(4, 2));
    EXPECT_EQ((std::vector<int>{8, 24}), statuses);
    ac::vcmResult = 1;
    host->itl[2].flags = 0;
    SNO* failed = command(4, 2);
    signal(failed);
    EXPECT_EQ(failed, handedBack.back());
}

TEST_F(Path, AbortTaskSetHandsDeferredCommandsBackAndTheTaskDropsThem) {
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    SNO* a = command(4, 2, 0x28, 0x55);
    a->itl = &host->itl[2];
    host->itl[2].idev = &host->idev;
    UINT32 key = fastIntLock();
    fastLstAdd(&pvlFcCmdList, &a->link);
    pvlClearQueue(&host->itl[2]);
    fastIntUnlock(key);
    EXPECT_NE(0u, a->flags & SNO_FLAG_ABORT);
    EXPECT_EQ((std::vector<SNO*>{a}), handedBack);
    semGive(pvlFcCmdSem);
    ktest::settle();
    EXPECT_TRUE(submitted.empty());
}

TEST_F(Path, AStoredNodeNameBecomesThePortNameOnTheHostsFirstLogin) {
    pvlPerTab[0].wwnHi = 0x20000000, pvlPerTab[0].wwnLo = 0x77;  // a node name
    pvlPerTab[0].flags = 0;
    pvlPerTab[0].access[2] = 1, pvlPerTab[0].map[2] = 2;
    for (int n = 0; n < 256; n++)
        if (n != 2) pvlPerTab[0].map[n] = PVL_UNMAPPED;
    pvlNodeNameConversion = 1;
    ac::nodeNames[4] = {0x20000000, 0x77};
    signal(command(4, 2));
    EXPECT_EQ(1, pvlInitFind(0x21000000, 0xAA));
    EXPECT_EQ(PVL_FLAG_PORTNAME, pvlPerTab[0].flags & PVL_FLAG_PORTNAME);
    EXPECT_EQ(0, pvlNodeNameConversion);
    EXPECT_EQ(&tdevs[0], host->itl[2].tdev);  // online with its stored rights
}

TEST_F(Path, SharedCheckFindsARouterLunBothHostsReach) {
    Fcinit* other = login(6, 0x21000000, 0xBB);
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xBB, PVL_IF_FC, other, 0, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 3, 700));
    EXPECT_EQ(0, pvlSharedCheck(0x21000000, 0xAA, 0));  // only the control LUN in common
    ASSERT_EQ(0, pvlMapAdd(2, 9, 700));                  // another host LUN, the same device
    EXPECT_EQ(1, pvlSharedCheck(0x21000000, 0xAA, 0));
    EXPECT_EQ(0, pvlSharedCheck(0x21000000, 0xAA, 1));
    EXPECT_EQ(0, pvlSharedCheck(0x21000000, 0xCC, 0));
}

TEST_F(Path, TwoHostsSeeOnlyTheirGrantedLunsUnderTheirOwnMaps) {
    Fcinit* other = login(6, 0x21000000, 0xBB);
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xBB, PVL_IF_FC, other, 0, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 1, 2));    // host 1 sees router LUN 2 as its LUN 1
    ASSERT_EQ(0, pvlMapAdd(2, 1, 700));  // host 2 sees router LUN 700 there
    for (Fcinit* h : {host, other})
        for (int lun : {1, 2}) signal(command((int)h->loopId, lun));
    EXPECT_EQ(&tdevs[0], host->itl[1].tdev);
    EXPECT_EQ(&sctrl->invalTdev, host->itl[2].tdev);
    EXPECT_EQ(&tdevs[1], other->itl[1].tdev);
    EXPECT_EQ(&sctrl->invalTdev, other->itl[2].tdev);
    EXPECT_EQ(4u, submitted.size());
}

}  // namespace
