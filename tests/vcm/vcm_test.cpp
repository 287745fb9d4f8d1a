// Routing model: object layouts, the nexus set-up with its fast-path rule,
// the SNO pool, the dispatchers, the default operations and the displays.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>

#include <string>

#include "core/amem.h"
#include "pf/tick.h"
#include "routing/vcm.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::captured;

int fastStub() { return 0; }
int fastParseStub(SNO*) { return -1; }

}  // namespace

// The fields lie in the order host sides and device providers rely on, and
// each record's list node comes first.
TEST(Vcm, ObjectLayouts) {
    EXPECT_EQ(offsetof(ITL, link), 0u);
    EXPECT_EQ(offsetof(ITL, flags), 8u);
    EXPECT_EQ(offsetof(ITL, sense), 12u);
    EXPECT_EQ(offsetof(ITL, senseLen), 268u);
    const size_t itl[] = {offsetof(ITL, senseCap), offsetof(ITL, queue),     offsetof(ITL, holdList),
                          offsetof(ITL, activeList), offsetof(ITL, tdev),    offsetof(ITL, idev),
                          offsetof(ITL, CmdPend),  offsetof(ITL, hostWords), offsetof(ITL, controlMode),
                          offsetof(ITL, tapeCtx),  offsetof(ITL, uaIndex),   offsetof(ITL, hostState)};
    for (size_t i = 1; i < sizeof itl / sizeof itl[0]; i++) EXPECT_LT(itl[i - 1], itl[i]) << i;
    EXPECT_EQ(offsetof(SNO, link), 0u);
    const size_t sno[] = {offsetof(SNO, itl),       offsetof(SNO, flags),      offsetof(SNO, tag),
                          offsetof(SNO, taskAttr),  offsetof(SNO, reqType),    offsetof(SNO, control),
                          offsetof(SNO, xact),      offsetof(SNO, xferLen),    offsetof(SNO, done),
                          offsetof(SNO, hostLen),   offsetof(SNO, hostMoved),  offsetof(SNO, cdb),
                          offsetof(SNO, cdbLen),    offsetof(SNO, direction),  offsetof(SNO, fastKind),
                          offsetof(SNO, buffer),    offsetof(SNO, idev_data),  offsetof(SNO, continuation),
                          offsetof(SNO, fcWords),   offsetof(SNO, expiry)};
    for (size_t i = 1; i < sizeof sno / sizeof sno[0]; i++) EXPECT_LT(sno[i - 1], sno[i]) << i;
    EXPECT_EQ(offsetof(TDEV, ResvITL), 0u);
    EXPECT_EQ(offsetof(TDEV, persistentRsv), 8u);
    EXPECT_EQ(offsetof(TDEV, ops), 52u);
    EXPECT_EQ(sizeof(TdevOps), 15 * sizeof(void*));
    EXPECT_EQ(sizeof(IdevOps), 13 * sizeof(void*));
    EXPECT_EQ(offsetof(IDEV, ops), sizeof(void*));
    EXPECT_EQ(offsetof(TdevOps, getSn), 14 * sizeof(void*));
    EXPECT_EQ(offsetof(IdevOps, clearRsv), 12 * sizeof(void*));
    EXPECT_EQ(offsetof(XACT, sno), 0u);
    EXPECT_LT(offsetof(XACT, residual), offsetof(XACT, tdevReq));
}

TEST(Vcm, NexusFastPathRule) {
    struct {
        const char* what;
        UINT32 tinfo, type, ctrl;
        bool fastEntry, fastParse, slow, naca;
    } cases[] = {
        {"SCSI disk", 0, TDEV_TYPE_DISK, TDEV_CTRL_SCSI, true, true, true, false},
        {"SCSI disk with NormACA", TDEV_INFO_NACA, TDEV_TYPE_DISK, TDEV_CTRL_SCSI, true, true, false, true},
        {"NormACA without fast entry", TDEV_INFO_NACA, TDEV_TYPE_DISK, TDEV_CTRL_SCSI, false, true, true, true},
        {"SCSI tape", 0, TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI, true, true, false, false},
        {"FC disk", 0, TDEV_TYPE_DISK, TDEV_CTRL_FC, true, true, false, false},
        {"FC disk, host without fast entry", 0, TDEV_TYPE_DISK, TDEV_CTRL_FC, false, true, true, false},
        {"tape without fast parse", 0, TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI, true, false, true, false},
        {"changer", 0, 8, TDEV_CTRL_SCSI, true, true, true, false},
        {"SSA disk", 0, TDEV_TYPE_DISK, TDEV_CTRL_SSA, true, true, true, false},
        {"no device", 0, TDEV_TYPE_NONE, TDEV_CTRL_INVALID, true, true, true, false},
    };
    for (const auto& c : cases) {
        TDEV tdev{};
        IDEV idev{};
        tdev.t_info = c.tinfo;
        tdev.DeviceType = c.type;
        tdev.CtrlType = c.ctrl;
        if (c.fastParse) tdev.ops.fastParse = fastParseStub;
        if (c.fastEntry) idev.ops.fastEntry = PF_FUNC(fastStub);
        ITL itl;
        memset(&itl, 0xA5, sizeof itl);
        lstInit(&itl.holdList);
        itl.hostState = 0xFFFFFFFE;
        ASSERT_EQ(vcmInitITL(&itl, &tdev, &idev), 0);
        EXPECT_EQ((itl.flags & ITL_FLAG_SLOW_ONLY) != 0, c.slow) << c.what;
        EXPECT_EQ((itl.flags & ITL_FLAG_NACA) != 0, c.naca) << c.what;
        EXPECT_EQ(itl.flags & ~(ITL_FLAG_SLOW_ONLY | ITL_FLAG_NACA), ITL_FLAG_VALID | ITL_FLAG_UA_PENDING);
        EXPECT_EQ(itl.link.next, nullptr);
        EXPECT_EQ(itl.senseLen, 0u);
        EXPECT_EQ(itl.senseCap, 254u);
        EXPECT_EQ(lstCount(&itl.queue), 0);
        EXPECT_EQ(lstFirst(&itl.activeList), nullptr);
        EXPECT_EQ(itl.tdev, &tdev);
        EXPECT_EQ(itl.idev, &idev);
        EXPECT_EQ(itl.CmdPend, 0);
        EXPECT_EQ(itl.hostWords[0] | itl.hostWords[1] | itl.hostWords[2], 0u);
        EXPECT_EQ(itl.controlMode, 0);
        EXPECT_EQ(itl.tapeCtx, nullptr);
        EXPECT_EQ(itl.uaIndex, -1);
        EXPECT_EQ(itl.hostState, 0xFFFFFFFEu);  // the host side's own
    }
    ITL itl{};
    EXPECT_EQ(vcmInitITL(&itl, nullptr, nullptr), 0);
    EXPECT_NE(itl.flags & ITL_FLAG_SLOW_ONLY, 0u);
    errno = 0;
    EXPECT_EQ(vcmInitITL(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Vcm, SnoPool) {
    ktest::AsTask self(100);
    vcmMaxSno = 3;
    ASSERT_EQ(vcmPoolCreate(), 0);
    ASSERT_EQ(lstCount(&vcmFreePool), 3);
    SNO* first = reinterpret_cast<SNO*>(lstFirst(&vcmFreePool));
    // I/O memory: without a memory board, processor memory through its PCI alias.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
    EXPECT_EQ(reinterpret_cast<SNO*>(lstNext(&first->link)), first + 1);  // address order

    first->flags = 0xFFFF;
    first->tag = 77;
    // A freed command's data buffer (say an internal read's, returned to
    // its pool) must not be taken by the next command as its own.
    static UINT8 stale[512];
    first->buffer = stale;
    vcmCmdTimeToLive = 100;
    ULONG now = tickGet();
    SNO* a = vcmAllocSno();
    ASSERT_EQ(a, first);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(a->expiry, now + 100);
    EXPECT_EQ(a->buffer, nullptr);
    EXPECT_EQ(a->tag, 77u);  // the caller fills the rest
    vcmCmdTimeToLive = 0;
    SNO* b = vcmAllocSno();
    EXPECT_EQ(b->expiry, 0u);
    SNO* c = vcmAllocSno();
    ASSERT_NE(c, nullptr);
    errno = 0;
    EXPECT_EQ(vcmAllocSno(), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(lstCount(&vcmFreePool), 0);

    vcmFreeSno(b);
    vcmFreeSno(a);  // back at the tail
    EXPECT_EQ(vcmAllocSno(), b);
    EXPECT_EQ(vcmAllocSno(), a);
}

TEST(Vcm, PoolTooSmallForMaxSno) {
    ktest::AsTask self(100);
    vcmMaxSno = VCM_POOL_SNOS + 1;
    std::string out = captured([] { EXPECT_EQ(vcmPoolCreate(), -1); });
    EXPECT_EQ(out.rfind("sno 0x", 0), 0u) << out;
    char size[32];
    snprintf(size, sizeof size, " size %d\n", VCM_POOL_SNOS * (int)sizeof(SNO));
    EXPECT_NE(out.find(size), std::string::npos) << out;
    EXPECT_EQ(lstCount(&vcmFreePool), 0);
    vcmMaxSno = VCM_POOL_SNOS;
}

namespace {
struct Calls {
    int n;
    void* a[8];
} calls;
int tGetInfo(TDEV* t, int* chan, int*, int*, UINT32*, UINT32*) {
    calls.a[calls.n++] = t;
    *chan = 5;
    return 0;
}
int tIdentify(TDEV*, int a1, int, int, int, int, int, int a7) { return a1 + a7; }
int tDisable(ITL* itl) {
    calls.a[calls.n++] = itl;
    return 0;
}
int tPostSense(SNO*, TDEV*, UINT8* sense, int len) {
    calls.a[calls.n++] = sense;
    return len;
}
int iGetInfo(IDEV*, int* type, int*, int*, UINT32*, UINT32*, int*) {
    *type = IDEV_TYPE_FC;
    return 0;
}
int iScsiOpt(IDEV*, void*) { return 9; }
int iGetLuns(SNO*, void*, int len, int) { return len; }
int iAenSend(ITL*, void*, int len) { return len * 2; }
int iAenDisable(ITL*, int x) {
    calls.a[calls.n++] = reinterpret_cast<void*>(x);
    return 0;
}
XACT seen;
int iEntry(XACT* x) {
    seen = *x;
    return 7;
}
}  // namespace

TEST(Vcm, Dispatchers) {
    TDEV tdev{};
    IDEV idev{};
    ITL itl{};
    SNO sno{};
    vcmInitITL(&itl, &tdev, &idev);
    sno.itl = &itl;
    int chan = 0, type = -1;
    UINT32 hi, lo;
    int x;

    // Missing object, then an empty slot.
    struct {
        const char* what;
        int (*call)(TDEV*, IDEV*, SNO*);
        int err;
    } errs[] = {
        {"target info, no TDEV", [](TDEV*, IDEV*, SNO*) { return vcmGetTargetInfo(nullptr, 0, 0, 0, 0, 0); }, ENODEV},
        {"target info, no slot", [](TDEV* t, IDEV*, SNO*) { return vcmGetTargetInfo(t, 0, 0, 0, 0, 0); }, ENOTSUP},
        {"initiator info, no IDEV",
         [](TDEV*, IDEV*, SNO*) { return vcmGetInitiatorInfo(nullptr, 0, 0, 0, 0, 0, 0); }, ENODEV},
        {"initiator info, no slot", [](TDEV*, IDEV* i, SNO*) { return vcmGetInitiatorInfo(i, 0, 0, 0, 0, 0, 0); },
         ENOTSUP},
        {"scsi options, no slot", [](TDEV*, IDEV* i, SNO*) { return vcmIdevScsiOptions(i, nullptr); }, ENOTSUP},
        {"identify, no slot", [](TDEV* t, IDEV*, SNO*) { return vcmIdentify(t, 0, 0, 0, 0, 0, 0, 0); }, ENOTSUP},
        {"get LUNs, no SNO", [](TDEV*, IDEV*, SNO*) { return vcmIdevGetLuns(nullptr, nullptr, 0, 0); }, ENODEV},
        {"get LUNs, no slot", [](TDEV*, IDEV*, SNO* s) { return vcmIdevGetLuns(s, nullptr, 0, 0); }, ENOTSUP},
        {"AEN send, no slot", [](TDEV*, IDEV*, SNO* s) { return vcmAenSend(s->itl, nullptr, 4); }, EINVAL},
    };
    for (const auto& e : errs) {
        errno = 0;
        EXPECT_EQ(e.call(&tdev, &idev, &sno), -1) << e.what;
        EXPECT_EQ(errno, e.err) << e.what;
    }

    tdev.ops.getInfo = tGetInfo;
    tdev.ops.identify = tIdentify;
    tdev.ops.disableAEN = tDisable;
    tdev.ops.postSense = tPostSense;
    idev.ops.getInfo = iGetInfo;
    idev.ops.scsiOpt = iScsiOpt;
    idev.ops.getLuns = iGetLuns;
    idev.ops.aenSend = iAenSend;
    idev.ops.aenDisable = iAenDisable;
    calls = {};
    EXPECT_EQ(vcmGetTargetInfo(&tdev, &chan, &x, &x, &hi, &lo), 0);
    EXPECT_EQ(chan, 5);
    EXPECT_EQ(calls.a[0], &tdev);
    EXPECT_EQ(vcmGetInitiatorInfo(&idev, &type, &x, &x, &hi, &lo, &x), 0);
    EXPECT_EQ(type, IDEV_TYPE_FC);
    EXPECT_EQ(vcmIdevScsiOptions(&idev, nullptr), 9);
    EXPECT_EQ(vcmIdentify(&tdev, 1, 2, 3, 4, 5, 6, 30), 31);
    EXPECT_EQ(vcmIdevGetLuns(&sno, nullptr, 16, 0), 16);
    EXPECT_EQ(vcmAenSend(&itl, nullptr, 4), 8);

    calls = {};
    EXPECT_EQ(vcmDisableAEN(&itl, 3), 0);
    ASSERT_EQ(calls.n, 2);
    EXPECT_EQ(calls.a[0], &itl);
    EXPECT_EQ(calls.a[1], reinterpret_cast<void*>(3));
    UINT8 sense[18];
    calls = {};
    vcmPostSense(&sno, &tdev, sense, 18);
    EXPECT_EQ(calls.a[0], sense);
    tdev.ops.postSense = nullptr;
    vcmPostSense(&sno, &tdev, sense, 18);  // nothing to call
    EXPECT_EQ(vcmDisableAEN(nullptr, 0), 0);
}

TEST(Vcm, DefaultOperations) {
    EXPECT_EQ(nullfunc(), 0);
    errno = 0;
    EXPECT_EQ(badfunc(), -1);
    EXPECT_EQ(errno, ENOTSUP);

    TDEV tdev{};
    IDEV idev{};
    ITL itl{};
    SNO sno;
    memset(&sno, 0x5A, sizeof sno);
    vcmInitITL(&itl, &tdev, &idev);
    sno.itl = &itl;
    itl.flags |= ITL_FLAG_ACA;
    errno = 0;
    EXPECT_EQ(vcmClearACA(&sno), -1);  // no host entry to answer through
    EXPECT_EQ(errno, ENOTSUP);

    idev.ops.entry = iEntry;
    itl.flags |= ITL_FLAG_ACA;
    for (int (*op)(SNO*) : {vcmDeviceReset, vcmEnableAEN}) {
        seen = XACT{};
        EXPECT_EQ(op(&sno), 7);
        EXPECT_NE(itl.flags & ITL_FLAG_ACA, 0u);  // left alone
    }
    EXPECT_EQ(vcmClearACA(&sno), 7);
    EXPECT_EQ(itl.flags & ITL_FLAG_ACA, 0u);
    EXPECT_EQ(seen.sno, &sno);
    EXPECT_EQ(seen.flags, XACT_SEND_RESPONSE_TO_HOST);
    EXPECT_EQ(seen.cdb, nullptr);
    EXPECT_EQ(seen.cdbLen, 0u);
    EXPECT_EQ(seen.buffer, nullptr);
    EXPECT_EQ(seen.length, 0);
    EXPECT_EQ(seen.status, 0);
    EXPECT_EQ(seen.timeout, 40u);
    EXPECT_EQ(seen.tdev, &tdev);
    EXPECT_EQ(seen.idev, &idev);
    EXPECT_EQ(seen.itl, &itl);
    EXPECT_EQ(seen.offset, 0u);
    EXPECT_EQ(seen.residual, 0);
    errno = 0;
    SNO lone{};
    EXPECT_EQ(vcmEnableAEN(&lone), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST(Vcm, ScanHooks) {
    SNO sno{};
    EXPECT_EQ(gioScanCmd(&sno), 0);
    UINT8 inquiry[6] = {0x12}, read[10] = {0x28};
    sno.cdb = read;
    EXPECT_EQ(gioScanCmd(&sno), 1);
    sno.cdb = inquiry;
    EXPECT_EQ(gioScanCmd(&sno), 0);
    SetGioInquiry(1);
    EXPECT_EQ(gioScanCmd(&sno), 1);
}

TEST(Vcm, TdevPreFreeReleasesWhatTheCoreAttached) {
    ktest::AsTask self(100);
    TDEV tdev{};
    MEM_PART_STATS before, after;
    memPartInfoGet(memSysPartId, &before);
    tdev.CLE = amemcalloc(1, 1024, AMEM_IO);
    tdev.internalITL = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
    ASSERT_NE(tdev.CLE, nullptr);
    ASSERT_NE(tdev.internalITL, nullptr);
    EXPECT_EQ(vcmTdevPreFree(&tdev), 0);
    EXPECT_EQ(tdev.CLE, nullptr);
    EXPECT_EQ(tdev.internalITL, nullptr);
    EXPECT_EQ(tdev.UaQueue, nullptr);
    memPartInfoGet(memSysPartId, &after);
    EXPECT_EQ(after.numBlocksAlloc, before.numBlocksAlloc);
    errno = 0;
    EXPECT_EQ(vcmTdevPreFree(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Vcm, Displays) {
    ktest::AsTask self(100);
    TDEV tdev{};
    IDEV idev{};
    ITL itl{};
    vcmInitITL(&itl, &tdev, &idev);
    itl.CmdPend = 2;
    tdev.DeviceType = 1;
    tdev.CtrlType = 4;

    char want[256];
    std::string out = captured([&] { vcmItlShow(&itl); });
    snprintf(want, sizeof want, "ITL %p: CmdPend 2, Flags 0x%x tdev  %p   idev %p\n    uaIndex -1\n",
             static_cast<void*>(&itl), itl.flags, static_cast<void*>(&tdev), static_cast<void*>(&idev));
    EXPECT_EQ(out, want);

    out = captured([&] { vcmTdevShow(&tdev); });
    snprintf(want, sizeof want, "TDEV %p:  Device Type 1 Ctrl Type 4\n  ResvITL  (nil)\n", static_cast<void*>(&tdev));
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_NE(out.find("\n  entry     (nil): NULL\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  fastParse (nil): NULL\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("getSn"), std::string::npos);
    out = captured([&] { vcmIdevShow(&idev); });
    EXPECT_NE(out.find("\n  clearRsv  (nil): NULL\n"), std::string::npos) << out;

    // A READ(10) through the alias window, with data and status flags set.
    UINT8* cdb = static_cast<UINT8*>(amemalloc(16, AMEM_PCI));
    ASSERT_NE(cdb, nullptr);
    const UINT8 read10[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
    memcpy(cdb, read10, 10);
    SNO sno{};
    sno.itl = &itl;
    sno.tag = 0x1234;
    sno.taskAttr = SNO_TASK_SIMPLE;
    sno.flags = SNO_FLAG_HOST_READ | SNO_FLAG_IDEV_DONE | SNO_FLAG_ACTIVE;
    sno.cdb = cdb;
    sno.xact.sno = &sno;
    sno.xact.flags = XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;
    sno.xact.cdb = cdb;
    sno.xact.cdbLen = 10;
    sno.xact.status = 2;
    sno.xact.length = 4096;
    sno.idev_data[2] = 0xABC;
    out = captured([&] { vcmSnoShow(&sno); });
    std::string expect;
    char line[200];
    snprintf(line, sizeof line, "SNO %p:  ITL %p  Tag 1234h Type 20h\n", static_cast<void*>(&sno),
             static_cast<void*>(&itl));
    expect += line;
    expect += "    SNO_FLAG_HOST_READ\n    SNO_FLAG_IDEV_DONE\n    SNO_FLAG_DATA_IN_DONE\n";
    snprintf(line, sizeof line, "cdb: (tdev %p): CDB 28 00 00 00 10 00h 00 00 08 00\n", static_cast<void*>(&tdev));
    expect += line;
    snprintf(line, sizeof line, "XACT %p: SNO %p Flags 00000034h IDEV (nil) TDEV (nil) ITL (nil)\n",
             static_cast<void*>(&sno.xact), static_cast<void*>(&sno));
    expect += line;
    expect += "    XACT_SEND_STATUS_TO_HOST\nStatus 02h\n";
    expect += "    XACT_SEND_CDB_TO_TARGET\nCDB 10 bytes:  28h 00h 00h 00h 10h 00h 00h 00h 08h 00h\n";
    expect += "    XACT_GET_DATA_FROM_TARGET\n";
    expect += "Buffer (nil) for 4096 bytes  Offset 0, Residual 0\n";
    expect += "idev_data 0x00000000  0x00000000  0x00000abc  0x00000000\n";
    EXPECT_EQ(out, expect);

    // CDB groups: 6, 12 and 16 bytes.
    const UINT8 inq[16] = {0x12, 0, 0, 0, 0x24, 0};
    memcpy(cdb, inq, 16);
    out = captured([&] { vcmCdbShow(&sno); });
    snprintf(line, sizeof line, "cdb: (tdev %p): CDB 12 00 00 00 24 00h\n", static_cast<void*>(&tdev));
    EXPECT_EQ(out, line);
    cdb[0] = 0xA8;  // group 5
    out = captured([&] { vcmCdbShow(&sno); });
    snprintf(line, sizeof line, "cdb: (tdev %p): CDB a8 00 00 00 24 00h 00 00 00 00 00 00\n",
             static_cast<void*>(&tdev));
    EXPECT_EQ(out, line);
    cdb[0] = 0x88;  // group 4
    cdb[15] = 0x77;
    out = captured([&] { vcmCdbShow(&sno); });
    snprintf(line, sizeof line, "cdb: %p: CDB 88 00 00 00 24 00h 00 00\n", static_cast<void*>(&tdev));
    EXPECT_EQ(out, std::string(line) + "                00 00 00 00 00 00 00 77\n");
    amemfree(cdb);
}
