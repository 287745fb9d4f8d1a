// The memory board: its search and set-up around PCI enumeration, the DIMM
// from its presence data, the memory controller, the scrub and its
// failures, the register windows, and the board found, sized and scrubbed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/i2cDrv.h"
#include "board/iopInit.h"
#include "board/sysLib.h"
#include "hw/bus.h"
#include "hw/iop.h"
#include "hw/spd.h"
#include "periphFixture.h"
#include "pf/mem.h"
#include "support/ktest.h"

namespace {

// The board up to the memory service's start: hardware pass and I2C.
void board(const std::string& toml = periph::kMemoryBoard) {
    periph::up(toml);
    periph::console();
    sysHwInit();
    ASSERT_EQ(periph::stepping(i2cPollInit), 0);
}

HwIopView view() {
    HwIopView v;
    hwIopViewGet(&v);
    return v;
}

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The DRAM window cannot be mapped where the sanitizer keeps its shadow.
bool dramWindowUnavailable() {
    void* p = hwMemMap(HW_DDF_WINDOW_BASE, 4096, nullptr, 0, FALSE);
    if (p) {
        hwMemUnmap(HW_DDF_WINDOW_BASE, 4096);
        return false;
    }
    return errno == EADDRNOTAVAIL;
}

}  // namespace

TEST(Iop, PresenceDataDecodeToBanksAndSize) {
    ktest::AsTask self;
    board();
    const struct {
        int rows, columns, banks, width, internal, ecc;
        int word;  // -1: refused
    } cases[] = {
        {12, 10, 2, 8, 4, 2, 0x39001541},   // 256 MiB, four internal banks
        {12, 10, 2, 8, 2, 2, 0x29001541},   // two internal banks
        {13, 9, 1, 16, 4, 2, 0x30800AA0},   // 128 MiB in one bank
        {13, 10, 2, 8, 4, 2, 0x3A001541},   // 512 MiB
        {12, 10, 2, 8, 4, 0, -1},           // no error correction
        {12, 10, 2, 8, 4, 1, -1},           // parity only
        {14, 10, 2, 8, 4, 2, -1},           // not in the table
        {12, 10, 2, 4, 4, 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        hwSpdByteSet(3, (UINT8)c.rows);
        hwSpdByteSet(4, (UINT8)c.columns);
        hwSpdByteSet(5, (UINT8)c.banks);
        hwSpdByteSet(11, (UINT8)c.ecc);
        hwSpdByteSet(13, (UINT8)c.width);
        hwSpdByteSet(17, (UINT8)c.internal);
        memset(&iopStats, 0, sizeof iopStats);
        EXPECT_EQ(iopGetDimmCfg(0x51), c.word);
        if (c.word < 0) {
            EXPECT_EQ(iopGetMegs(), 0);
            EXPECT_EQ(iopGetBase(), 0u);
            continue;
        }
        int megs = (c.word >> 16) & 0x7FF;
        EXPECT_EQ(iopGetMegs(), megs);
        EXPECT_EQ(iopGetBanks(), c.banks);
        EXPECT_EQ(iopGetBase(), 0x20010000u);
        EXPECT_EQ(iopGetMmuSize(), (UINT32)megs << 20);
        EXPECT_TRUE(contains(periph::console(), "SDRAM DIMM: " + std::to_string(megs) + " Meg - " +
                                                    std::to_string(c.banks) + " banks detected\n"));
    }
}

TEST(Iop, SetUpAroundEnumerationOpensTheDramWindowAndTheBridgesRange) {
    ktest::AsTask self;
    board();
    std::string out = periph::console();
    for (const char* line : {"iopSetup: setting secondary atu\n", "iopSetup: private address space\n",
                             "iopSetup: Setting primary atu\n", "iopSetup: Interrupt routing\n"})
        EXPECT_TRUE(contains(out, line)) << line << out;
    EXPECT_FALSE(contains(out, "ends below its start")) << out;
    EXPECT_EQ(iopBrId, 0x0309);
    EXPECT_EQ(iopAtuId, 0x5309);
    EXPECT_EQ(iopAtuRdLong(0x10), 0x20000008u);  // prefetchable, where the enumeration put it
    EXPECT_EQ(iopAtuRdLong(0x40), 0xF0000000u);
    EXPECT_EQ(iopAtuRdLong(0x44), 0xA0000000u);
    EXPECT_EQ(iopAtuRdShort(0x04), 0x156);
    EXPECT_EQ(iopGetBaseAdr(), 0x20010000u);
    // The private decode range spans the 256 MiB window from its base.
    EXPECT_EQ(iopBrRdShort(0x58), 0x2000);
    EXPECT_EQ(iopBrRdShort(0x5A), 0x2FF0);
    HwIopView v = view();
    EXPECT_TRUE(v.privEnabled);
    EXPECT_EQ(v.privBase, 0x20000000u);
    EXPECT_EQ(v.privEnd, 0x2FFFFFFFu);

    // BAR0 that the enumeration left out of the memory board window.
    iopAtuWrLong(0x10, 0);
    EXPECT_EQ(setupIop2(), 0);
    EXPECT_TRUE(contains(periph::console(), "iopSetup: Setting primary atu\n"));
    EXPECT_EQ(iopAtuRdLong(0x10), 0x30000008u);
    EXPECT_EQ(iopAtuRdLong(0x40), 0xF0000000u);

    // A second search touches no register.
    iopAtuWrLong(0x74, 0xFFFF0000);
    EXPECT_EQ(findIop(), 0);
    EXPECT_EQ(iopAtuRdLong(0x74), 0xFFFF0000u);
}

TEST(Iop, TheRegisterWindowsSwitchAndComeBack) {
    ktest::AsTask self;
    board();
    UINT32 bar = iopAtuRdLong(0x10), limit = iopAtuRdLong(0x40), translate = iopAtuRdLong(0x44);
    iopRegWr(0x1534, 7);
    EXPECT_EQ(iopAtuRdLong(0x10), bar);
    EXPECT_EQ(iopAtuRdLong(0x40), limit);
    EXPECT_EQ(iopAtuRdLong(0x44), translate);
    EXPECT_EQ(iopRegRd(0x1534), 7u);
    EXPECT_EQ(iopAtuRdLong(0x30), 0x87800001u);  // the read window stays

    EXPECT_EQ(iopPatuState, 0);
    iopPatuReg();
    EXPECT_EQ((UINT32)iopPatuState, 0x87000000u);
    EXPECT_EQ(iopAtuRdLong(0x10) & ~0xFu, 0x87000000u);
    EXPECT_EQ(iopAtuRdLong(0x30) & 1, 0u);
    iopPatuReg();  // already set: the saved windows stay
    EXPECT_EQ(iopPatuBack[2], bar);
    iopRegWr(0x1554, 3);
    EXPECT_EQ(iopRegRd(0x1554), 3u);
    iopPatuDram();
    EXPECT_EQ(iopPatuState, -1);
    EXPECT_EQ(iopAtuRdLong(0x10), bar);
    EXPECT_EQ(iopAtuRdLong(0x44), translate);
    EXPECT_EQ(iopAtuRdLong(0x30), 0x87800001u);
    EXPECT_EQ(iopPatuBack[0], 0u);

    periph::console();
    EXPECT_EQ(iopShowSdram(), 0);
    EXPECT_EQ(iopBrClrSSR(), iopBrRdShort(0x1E));
}

TEST(Iop, TheMemoryBoardIsFoundSizedAndScrubbed) {
    if (dramWindowUnavailable())
        GTEST_SKIP() << "the memory board's DRAM window (0x20000000-0x3FFFFFFF) cannot be mapped in this build: "
                        "the address sanitizer keeps its shadow there";
    ktest::AsTask self;
    board();
    ASSERT_EQ(findIop(), 0);
    ASSERT_EQ(vaskDramInit(), 0);
    HwIopView v = view();
    EXPECT_EQ(v.sdbr, 0xA0000000u);
    EXPECT_EQ(v.sdcr, 0x1541u);
    EXPECT_EQ(v.sbr0, 0x20u);
    EXPECT_EQ(v.sbr1, 0x40u);
    EXPECT_EQ(v.refresh, 0x600u);
    EXPECT_STREQ(v.memCommands, "32444444441");  // nop, precharge, eight refreshes, mode
    EXPECT_EQ(v.dramAt, 0x20000000u);
    EXPECT_EQ(v.dramLen, 256u << 20);

    EXPECT_EQ(periph::stepping(vaskDmaScrub), 0);
    v = view();
    EXPECT_EQ(v.dmaMiBCovered, 256);
    EXPECT_EQ(v.dmaBytes, 256u << 20);
    EXPECT_EQ(iopPatuState, -1);
    EXPECT_EQ(iopAtuRdLong(0x10), 0x20000008u);
    EXPECT_EQ(iopAtuRdLong(0x44), 0xA0000000u);

    EXPECT_EQ(iopGetBase(), 0x20010000u);
    EXPECT_EQ(iopGetMegs(), 256);
    EXPECT_EQ(iopGetBanks(), 2);
    // The DRAM answers at its PCI address.
    volatile UINT32* w = reinterpret_cast<volatile UINT32*>(static_cast<uintptr_t>(iopGetBase()));
    w[0] = 0x12345678;
    w[1] = 0x09876543;
    UINT32 inDram[2];
    memcpy(inDram, hwIopDram() + 0x10000, sizeof inDram);
    EXPECT_EQ(inDram[0], 0x12345678u);
    EXPECT_EQ(inDram[1], 0x09876543u);
}

// A failed DRAM cell: bit 4 of the word at offset 8 reads as 1 whatever is
// stored, through the window and as the board's DMA sees it, while its
// neighbours and the rest of its page keep what they are given; the scrub
// over the whole DRAM still runs.
TEST(Iop, AStuckDataBitReadsAsItsValue) {
    if (dramWindowUnavailable()) GTEST_SKIP() << "the memory board's DRAM window cannot be mapped in this build";
    ktest::AsTask self;
    board(std::string(periph::kMemoryBoard) + "[memory_board]\nstuck_at = 8\nstuck_bit = 4\nstuck_value = 1\n");
    ASSERT_EQ(findIop(), 0);
    ASSERT_EQ(vaskDramInit(), 0);
    volatile UINT32* w = reinterpret_cast<volatile UINT32*>(static_cast<uintptr_t>(HW_DDF_WINDOW_BASE));
    const UINT32 stores[] = {0, 0xFFFFFFFF, 0x12345678, 0xFFFFFFEF};
    for (UINT32 v : stores) {
        w[1] = v;
        w[2] = v;
        w[3] = v;
        EXPECT_EQ(w[2], v | 0x10) << std::hex << v;
        EXPECT_EQ(w[1], v);
        EXPECT_EQ(w[3], v);
    }
    volatile UINT8* b = reinterpret_cast<volatile UINT8*>(w + 2);
    for (int k = 0; k < 4; k++) b[k] = 0;  // single bytes too
    EXPECT_EQ(w[2], 0x10u);
    memset(const_cast<UINT32*>(w) + 16, 0x5A, 4000);
    EXPECT_EQ(w[100], 0x5A5A5A5Au);
    UINT32 seen;
    memcpy(&seen, hwIopDram() + 8, 4);
    EXPECT_EQ(seen, 0x10u);
    EXPECT_EQ(periph::stepping(vaskDmaScrub), 0);
    EXPECT_EQ(view().dmaMiBCovered, 256);
    EXPECT_EQ(w[2] & 0x10, 0x10u);
    w[2] = 0;
    EXPECT_EQ(w[2], 0x10u);
    // Stores from several threads at once (the chip models' DMA) each land.
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++)
        writers.emplace_back([w, t] {
            for (UINT32 k = 1; k <= 2000; k++) w[32 + t] = k;
            w[2] = 0;
        });
    for (auto& t : writers) t.join();
    for (int t = 0; t < 3; t++) EXPECT_EQ(w[32 + t], 2000u);
    EXPECT_EQ(w[2], 0x10u);
}

// The DMA channel's transfers into the DRAM leave exactly the source's bytes
// over exactly their range, whether the source is zeros (the scrub's) or
// not, page-aligned or not; the bytes around keep theirs, and a page the
// zeros went over takes stores again through the window and the DMA's view.
TEST(Iop, DmaIntoTheDramLeavesTheSourceBytesOverTheirRange) {
    if (dramWindowUnavailable()) GTEST_SKIP() << "the memory board's DRAM window cannot be mapped in this build";
    ktest::AsTask self;
    board();
    ASSERT_EQ(findIop(), 0);
    ASSERT_EQ(vaskDramInit(), 0);
    const UINT32 kLen = 4u << 20;
    UINT8* src = static_cast<UINT8*>(iopDmaAllocBuffer((int)kLen));
    ASSERT_NE(src, nullptr);
    IOP_DMA_DESC* d = static_cast<IOP_DMA_DESC*>(iopDmaAllocBuffer(64));
    ASSERT_NE(d, nullptr);
    const struct {
        UINT32 off, len;
        UINT8 fill;
    } cases[] = {
        {0, 1u << 20, 0},                   // whole pages of zeros
        {0x10, 3 * 4096 + 100, 0},          // partial pages at both ends
        {0x1100, 200, 0},                   // inside one page
        {4096, 2u << 20, 0x33},             // bytes that are not zeros
        {0x2002, 0x3000, 0x00},             // zeros over what the last case wrote
    };
    UINT8* dram = hwIopDram();
    volatile UINT8* win = reinterpret_cast<volatile UINT8*>(static_cast<uintptr_t>(HW_DDF_WINDOW_BASE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        std::vector<UINT8> want(kLen, 0x5A);
        if (c.off == 0x2002) memset(want.data() + 4096, 0x33, 2u << 20);
        memcpy(dram, want.data(), kLen);
        memset(want.data() + c.off, c.fill, c.len);
        memset(src, c.fill, c.len);
        iopDmaSetupCtrlBlock(d, (UINT32)(uintptr_t)src, 0xA0000000u + c.off, c.len);
        iopRegWr(IOP_REG_DMA_CCR, 0);
        iopRegWr(IOP_REG_DMA_CSR, 0);
        iopRegWr(IOP_REG_DMA_NDAR, (UINT32)(uintptr_t)d | 0x80000000u);
        iopRegWr(IOP_REG_DMA_CCR, 1);
        UINT32 csr = 0;
        for (int k = 0; k < 10 && ((csr = iopRegRd(IOP_REG_DMA_CSR)) & IOP_CSR_ACTIVE); k++) {
        }
        EXPECT_EQ(csr & (IOP_CSR_ERRORS | IOP_CSR_ACTIVE), 0u);
        iopRegWr(IOP_REG_DMA_CCR, 0);
        EXPECT_EQ(memcmp(dram, want.data(), kLen), 0);
        std::vector<UINT8> seen(kLen);
        for (UINT32 k = 0; k < kLen; k++) seen[k] = win[k];
        EXPECT_EQ(memcmp(seen.data(), want.data(), kLen), 0);
        win[c.off + 4096] = 0xC3;
        EXPECT_EQ(dram[c.off + 4096], 0xC3);
        dram[c.off + 8192] = 0x3C;
        EXPECT_EQ(win[c.off + 8192], 0x3C);
    }
    pf_free(d);
    pf_free(src);
}

TEST(Iop, ScrubFailuresEndItAndRestoreTheWindows) {
    ktest::AsTask self;
    board();
    ASSERT_EQ(findIop(), 0);
    ASSERT_EQ(vaskDramInit(), 0);
    const UINT32 bar = iopAtuRdLong(0x10);
    const struct {
        int fault;
        UINT32 size;
        const char* message;
    } cases[] = {
        {HW_IOP_DMA_ERROR, 2u << 20, "Memory board scrub DMA error\n"},
        {HW_IOP_DMA_NOSTART, 2u << 20, "Memory board scrub timeout\n"},
        {HW_IOP_DMA_STALL, 1u << 20, "Memory board scrub timeout\n"},  // 4096 checks, 2 ticks apart
        // A channel still active before its start is stuck: an error, after a bounded wait.
        {HW_IOP_DMA_BUSY, 2u << 20, "Memory board scrub DMA error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        hwIopDmaFault(c.fault);
        periph::console();
        EXPECT_EQ(periph::stepping([&] { return iopDmaMemoryScrub(0xA0000000, c.size); }, 10000), -1);
        std::string out = periph::console();
        EXPECT_TRUE(contains(out, c.message)) << out;
        if (c.fault == HW_IOP_DMA_BUSY) {
            unsigned trig = 0;
            size_t at = out.find("CSR trig = ");
            ASSERT_NE(at, std::string::npos);
            sscanf(out.c_str() + at, "CSR trig = %x", &trig);
            EXPECT_TRUE(trig & 0x400) << out;  // it ended on the channel still active
        }
        hwIopDmaFault(HW_IOP_DMA_NORMAL);
        EXPECT_EQ(iopRegRd(IOP_REG_DMA_CCR), 0u);
        EXPECT_EQ(iopAtuRdLong(0x10), bar);
        EXPECT_EQ(iopPatuState, -1);
    }
}

TEST(Iop, TwoBanksOf256MiBHaveTheirBoundaries) {
    ktest::AsTask self;
    board(std::string(periph::kMemoryBoard) + "[memory_board]\ndimm_mib = 512\n");
    ASSERT_EQ(vaskDramInit(), 0);
    EXPECT_EQ(view().sbr0, 0x40u);
    EXPECT_EQ(view().sbr1, 0x80u);
    EXPECT_EQ(iopGetMegs(), 512);
}

TEST(Iop, TheOtherProcessorHeldInResetGetsItsMemoryControllerSetUp) {
    ktest::AsTask self;
    board(R"(
[[pci]]
at = "0.10.0"
kind = "iop-bridge-rp"

[[pci]]
at = "0.10.1"
kind = "iop-atu-rp"
)");
    std::string out = periph::console();
    EXPECT_TRUE(contains(out, "iopSetup: checking CPU RESET bit in ebcr\n"));
    EXPECT_TRUE(contains(out, "iopSetup: configuring PELORAX sdram\n"));
    EXPECT_EQ(iopBrId, 0x0964);
    HwIopView v = view();
    EXPECT_STREQ(v.memCommands, "32444444441");
    EXPECT_EQ(v.refresh, 400u);
    EXPECT_EQ(v.sdcr, 0xFCu);
    EXPECT_EQ(iopAtuRdLong(0x40), 0xF8000000u);
}

TEST(Iop, WithoutABoardEverySetUpRefuses) {
    ktest::AsTask self;
    board("");
    EXPECT_TRUE(contains(periph::console(), "ERROR: IOP Bridge Header not found\n"));
    EXPECT_EQ(findIop(), -1);
    EXPECT_EQ(setupIop(), -1);
    EXPECT_EQ(setupIop2(), -1);
    EXPECT_EQ(vaskDramInit(), -1);
    EXPECT_EQ(iopGetBaseAdr(), 0xFFFFFFFFu);
    EXPECT_EQ(iopGetMmuSize(), 0u);
    EXPECT_EQ(iopGetMegs(), 0);
    EXPECT_EQ(iopBase, 0u);
}

TEST(Iop, DescriptorsAndHelpers) {
    ktest::AsTask self;
    periph::up();
    alignas(64) UINT8 raw[24];
    IOP_DMA_DESC* d = reinterpret_cast<IOP_DMA_DESC*>(raw);
    EXPECT_EQ(iopDmaSetupCtrlBlock(d, 0x01234560, 0xA0000000, 0x100000), d);
    iopDmaIncrIopAddr(d, 0x100000);
    const UINT8 want[24] = {0, 0, 0, 0, 0x60, 0x45, 0x23, 0x01, 0, 0, 0, 0,
                            0, 0, 0x10, 0xA0, 0, 0, 0x10, 0, 0x0C, 0, 0, 0};
    EXPECT_EQ(memcmp(raw, want, 24), 0);

    UINT8* b = static_cast<UINT8*>(iopDmaAllocBuffer(100));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
    EXPECT_EQ(std::vector<UINT8>(b, b + 100), std::vector<UINT8>(100, 0));
    pf_free(b);

    EXPECT_EQ(iopGenCfgAdr(0, 0, 0), 1u << 11);
    EXPECT_EQ(iopGenCfgAdr(3, 1, 0x43), (8u << 11) | 0x100 | 0x40);
    EXPECT_EQ(iopGenCfgAdr(32, 7, 0xFF), 0x7FCu);
    EXPECT_EQ(s_wait_us(5), 5);
    EXPECT_EQ(iopWaitCount, 0);
}
