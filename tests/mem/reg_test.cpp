// Register claims and the accessors over them: dispatch, overlaps, byte
// order, unclaimed addresses, device control and special registers, and the
// accessor as a preemption point.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>

#include "hw/bus.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

// A device whose registers hold what was written, in its own numbering.
struct Dev {
    std::map<UINT32, UINT32> regs;
    UINT32 lastOffset = ~0u;
    int lastWidth = 0;
};

UINT32 devRead(void* ctx, UINT32 off, int width) {
    auto* d = static_cast<Dev*>(ctx);
    d->lastOffset = off;
    d->lastWidth = width;
    return d->regs[off];
}

void devWrite(void* ctx, UINT32 off, UINT32 v, int width) {
    auto* d = static_cast<Dev*>(ctx);
    d->lastOffset = off;
    d->lastWidth = width;
    d->regs[off] = v;
}

using ktest::CaptureReports;
using ktest::reports;

using ktest::count;

}  // namespace

TEST(Registers, ClaimsDispatchToTheirModel) {
    Dev a, b;
    ASSERT_EQ(hwRegClaim(0xEF600300, 0x100, HW_BIG_ENDIAN, devRead, devWrite, &a, "gpio"), OK);
    ASSERT_EQ(hwRegClaim(0xEF600400, 0x20, HW_BIG_ENDIAN, devRead, devWrite, &b, "iic"), OK);
    EXPECT_TRUE(hwRegClaimed(0xEF6003FF));
    EXPECT_FALSE(hwRegClaimed(0xEF600420));
    sysOutLong(0xEF600304, 0x11223344);
    EXPECT_EQ(a.regs[4], 0x11223344u);
    sysOutByte(0xEF60041F, 0x5A);
    EXPECT_EQ(b.regs[0x1F], 0x5Au);
    EXPECT_EQ(b.lastWidth, 1);
    EXPECT_EQ(sysInWord(0xEF600306), 0u);
    EXPECT_EQ(a.lastOffset, 6u);
    EXPECT_EQ(a.lastWidth, 2);
    a.regs[0x10] = 0xFFFFFF80;
    EXPECT_EQ(sysInByte(0xEF600310), 0x80);  // only the access's width
    ASSERT_EQ(hwRegRelease(0xEF600400), OK);
    EXPECT_FALSE(hwRegClaimed(0xEF600400));
    EXPECT_EQ(hwRegRelease(0xEF600400), ERROR);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Registers, OverlappingClaimsAreRefused) {
    Dev d;
    ASSERT_EQ(hwRegClaim(0x80001000, 0x1000, HW_LITTLE_ENDIAN, devRead, devWrite, &d, "first"), OK);
    CaptureReports cap;
    struct {
        UINT32 base, size;
    } overlapping[] = {{0x80001000, 0x1000}, {0x80001800, 4}, {0x80000FFC, 8}, {0x80001FFF, 0x10}, {0x80000000, 0x10000}};
    for (auto& o : overlapping) {
        EXPECT_EQ(hwRegClaim(o.base, o.size, HW_BIG_ENDIAN, devRead, devWrite, &d, "second"), ERROR) << std::hex << o.base;
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(count(reports, "overlaps first"), 5) << reports;
    EXPECT_EQ(hwRegClaim(0x80000000, 0x1000, HW_BIG_ENDIAN, devRead, devWrite, &d, "below"), OK);
    EXPECT_EQ(hwRegClaim(0x80002000, 0x1000, HW_BIG_ENDIAN, devRead, devWrite, &d, "above"), OK);
    EXPECT_EQ(hwRegClaim(0xFFFFFFF0, 0x20, HW_BIG_ENDIAN, devRead, devWrite, &d, "wraps"), ERROR);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Registers, ByteOrderOfTheDevice) {
    Dev be, le;
    ASSERT_EQ(hwRegClaim(0xEF600000, 0x100, HW_BIG_ENDIAN, devRead, devWrite, &be, "be"), OK);
    ASSERT_EQ(hwRegClaim(0x88000000, 0x100, HW_LITTLE_ENDIAN, devRead, devWrite, &le, "le"), OK);
    be.regs[0] = 0x11223344;
    le.regs[0] = 0x11223344;
    be.regs[8] = 0xA1B2;
    le.regs[8] = 0xA1B2;
    // The native accessors give a big-endian device's value, the
    // byte-reversing ones a little-endian device's.
    EXPECT_EQ(sysInLong(0xEF600000), 0x11223344u);
    EXPECT_EQ(sysPciInLong(0x88000000), 0x11223344u);
    EXPECT_EQ(sysInLong(0x88000000), 0x44332211u);
    EXPECT_EQ(sysPciInLong(0xEF600000), 0x44332211u);
    EXPECT_EQ(sysInWord(0xEF600008), 0xA1B2);
    EXPECT_EQ(sysPciInWord(0x88000008), 0xA1B2);
    EXPECT_EQ(sysInWord(0x88000008), 0xB2A1);
    sysPciOutLong(0x88000010, 0xDEADBEEF);
    EXPECT_EQ(le.regs[0x10], 0xDEADBEEFu);
    sysOutLong(0x88000014, 0xDEADBEEF);
    EXPECT_EQ(le.regs[0x14], 0xEFBEADDEu);
    sysPciOutWord(0x88000018, 0x1234);
    EXPECT_EQ(le.regs[0x18], 0x1234u);
    sysOutWord(0xEF600018, 0x1234);
    EXPECT_EQ(be.regs[0x18], 0x1234u);
    sysOutByte(0x88000020, 0x9C);  // a byte has no order
    EXPECT_EQ(le.regs[0x20], 0x9Cu);
}

TEST(Registers, UnclaimedAddressesReadAllOnesReportedOnce) {
    CaptureReports cap;
    EXPECT_EQ(sysInByte(0xEC000000), 0xFF);
    EXPECT_EQ(sysInWord(0xEC000000), 0xFFFF);
    EXPECT_EQ(sysInLong(0xEC000000), 0xFFFFFFFFu);
    EXPECT_EQ(sysPciInLong(0xEC000004), 0xFFFFFFFFu);
    sysOutLong(0xEC000008, 1);
    sysOutLong(0xEC000008, 2);
    EXPECT_EQ(reports,
              "hwRegRead: no device at 0xec000000 (width 1): reads all ones\n"
              "hwRegRead: no device at 0xec000004 (width 4): reads all ones\n"
              "hwRegWrite: no device at 0xec000008 (width 4): 0x1 dropped\n");
    // A claim without a read handler is write-only.
    Dev d;
    ASSERT_EQ(hwRegClaim(0xEC001000, 4, HW_BIG_ENDIAN, nullptr, devWrite, &d, "cmd"), OK);
    EXPECT_EQ(sysInLong(0xEC001000), 0xFFFFFFFFu);
    EXPECT_EQ(count(reports, "cmd at 0xec001000 is write-only"), 1);
    // An access running past the end of a claim is no access to it.
    ASSERT_EQ(hwRegClaim(0xEC002000, 2, HW_BIG_ENDIAN, devRead, devWrite, &d, "short"), OK);
    EXPECT_EQ(sysInLong(0xEC002000), 0xFFFFFFFFu);
}

TEST(Registers, MemoryThroughTheAccessors) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    sysOutLong(0x01F00000, 0x01020304);
    EXPECT_EQ(*reinterpret_cast<volatile UINT32*>(0x01F00000), 0x01020304u);
    EXPECT_EQ(sysInLong(0x01F00000 | HW_PCI_ALIAS_BASE), 0x01020304u);
    EXPECT_EQ(sysPciInLong(0x01F00000), 0x04030201u);
    sysOutByte(0x01F00010, 0x77);
    EXPECT_EQ(sysInByte(0x01F00010), 0x77);
}

TEST(Registers, DeviceControlRegisters) {
    Dev d;
    auto rd = [](void* ctx, int n) { return static_cast<Dev*>(ctx)->regs[(UINT32)n]; };
    auto wr = [](void* ctx, int n, UINT32 v) { static_cast<Dev*>(ctx)->regs[(UINT32)n] = v; };
    ASSERT_EQ(hwDcrClaim(0x10, 2, rd, wr, &d, "sdram"), OK);
    sysDcrOutLong(0x10, 0x40);
    d.regs[0x11] = 0x0C00001;
    EXPECT_EQ(sysDcrInLong(0x11), 0x0C00001u);
    EXPECT_EQ(d.regs[0x10], 0x40u);
    CaptureReports cap;
    EXPECT_EQ(hwDcrClaim(0x11, 4, rd, wr, &d, "other"), ERROR);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(hwDcrClaim(1020, 8, rd, wr, &d, "past"), ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sysDcrInLong(0x20), 0xFFFFFFFFu);
    EXPECT_EQ(sysDcrInLong(0x20), 0xFFFFFFFFu);
    sysDcrOutLong(0x21, 5);
    EXPECT_EQ(count(reports, "DCR 0x020"), 1) << reports;
    EXPECT_EQ(count(reports, "DCR 0x021: 0x5 dropped"), 1) << reports;
}

TEST(Registers, SpecialRegistersAndMachineState) {
    ktest::AsTask self(100);
    hwSprClaim(SPR_PVR, [](void*, int) -> UINT32 { return 0x51210950; }, nullptr, nullptr);
    EXPECT_EQ(vxPvrGet(), 0x51210950u);
    sysSprOutLong(SPR_SPRG1, 0xABCD);
    EXPECT_EQ(sysSprInLong(SPR_SPRG1), 0xABCDu);
    UINT32 msr = vxMsrGet();
    EXPECT_TRUE(msr & MSR_EE);
    vxMsrSet(msr & ~MSR_EE);
    EXPECT_FALSE(vxMsrGet() & MSR_EE);
    EXPECT_FALSE(cpuMsrGet() & MSR_EE);
    vxMsrSet(msr);
    EXPECT_TRUE(vxMsrGet() & MSR_EE);
}

// An interrupt pending when a task reads a register is taken before the
// read reaches the model; one a write raises is taken before the accessor
// returns.
namespace {
int irqCount;
int irqCountAtRead;
}  // namespace

TEST(Registers, AccessIsAPreemptionPoint) {
    ktest::AsTask self(100);
    irqCount = 0;
    CpuVecHandler old = cpuVecHandlerSet(_EXC_OFF_INTR, [](int, void*) {
        irqCount++;
        cpuIrqSet(CPU_IRQ_EXT, 0);
    });
    ASSERT_EQ(hwRegClaim(
                  0xEF610000, 8, HW_BIG_ENDIAN,
                  [](void*, UINT32, int) -> UINT32 {
                      irqCountAtRead = irqCount;
                      return 0;
                  },
                  [](void*, UINT32, UINT32, int) { cpuIrqSet(CPU_IRQ_EXT, 1); }, nullptr, "irqdev"),
              OK);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    EXPECT_EQ(irqCount, 0);
    sysInLong(0xEF610000);
    EXPECT_EQ(irqCountAtRead, 1);
    sysOutLong(0xEF610004, 1);
    EXPECT_EQ(irqCount, 2);
    cpuVecHandlerSet(_EXC_OFF_INTR, old);
}
