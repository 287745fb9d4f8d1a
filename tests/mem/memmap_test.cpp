// The board's address space: RAM and its PCI alias, low fixed addresses,
// RAM across resets, regions with state files, read-only banks, regions the
// host cannot hold at their own address, and DMA.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hw/bus.h"
#include "pf/kernel.h"
#include "pf/reboot.h"
#include "platform/bsp/execSelf.h"
#include "support/capture.h"

namespace {

using ktest::CaptureReports;
using ktest::reports;

// An address the board leaves unused (between RAM and its PCI alias), free
// on every host the tests run on, where aliases are made.
constexpr UINT32 kUnused = 0x04000000;

std::string statePath(const char* name) {
    return testing::TempDir() + "bf_mem_" + name + "_" + std::to_string(getpid());
}

UINT32 word(UINT32 phys) { return *reinterpret_cast<volatile UINT32*>(static_cast<uintptr_t>(phys)); }
void setWord(UINT32 phys, UINT32 v) { *reinterpret_cast<volatile UINT32*>(static_cast<uintptr_t>(phys)) = v; }

}  // namespace

TEST(AddressSpace, RamAndItsAliasAreOneMemory) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    EXPECT_EQ(hwRamLow() % 4096, 0u);
    EXPECT_LE(hwRamLow(), 0x10000u);
    for (UINT32 phys : {hwRamLow(), 0x00100000u, HW_RAM_SIZE - 4}) {
        setWord(phys, 0x12345678);
        EXPECT_EQ(word(phys | HW_PCI_ALIAS_BASE), 0x12345678u) << std::hex << phys;
        setWord(phys | HW_PCI_ALIAS_BASE, 0xCAFEF00D);
        EXPECT_EQ(word(phys), 0xCAFEF00Du) << std::hex << phys;
        EXPECT_EQ(hwPhysPtr(phys), reinterpret_cast<void*>(static_cast<uintptr_t>(phys)));
    }
    EXPECT_EQ(hwPhysPtr(HW_RAM_SIZE), nullptr);
}

TEST(AddressSpace, LowFixedAddressesRoundTrip) {
    // The boot line's address and the exception vectors at 0: each reaches
    // the same RAM as its alias, whatever the host's lowest page.
    for (UINT32 phys : {0x4200u, 0x0u, 0x100u}) {
        char* p = static_cast<char*>(hwLowAddr(phys));
        ASSERT_NE(p, nullptr);
        strcpy(p, "host:vxWorks h=192.168.1.128");
        EXPECT_STREQ(static_cast<char*>(hwLowAddr(phys)), "host:vxWorks h=192.168.1.128");
        EXPECT_STREQ(reinterpret_cast<char*>(static_cast<uintptr_t>(HW_PCI_ALIAS_BASE + phys)),
                     "host:vxWorks h=192.168.1.128");
        if (phys >= hwRamLow()) {
            EXPECT_EQ(p, reinterpret_cast<char*>(static_cast<uintptr_t>(phys)));
        }
    }
}

TEST(AddressSpace, ColdInitClearsRamWarmKeepsIt) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    strcpy(static_cast<char*>(hwLowAddr(0x4200)), "kept");
    setWord(0x01800000, 0xA5A5A5A5);
    ASSERT_EQ(hwRamInit(TRUE), OK);
    EXPECT_STREQ(static_cast<char*>(hwLowAddr(0x4200)), "kept");
    EXPECT_EQ(word(0x01800000), 0xA5A5A5A5u);
    ASSERT_EQ(hwRamInit(FALSE), OK);
    EXPECT_EQ(*static_cast<char*>(hwLowAddr(0x4200)), 0);
    EXPECT_EQ(word(0x01800000), 0u);
    EXPECT_EQ(word(0x01800000 | HW_PCI_ALIAS_BASE), 0u);
}

// The process starts again through the board reset, as a reboot does: a
// warm reset finds RAM as it was, a cold one finds it clear. The stages run
// in a child process of their own, which the resets start again.
TEST(AddressSpace, BoardResetKeepsRamWarmAndClearsItCold) {
    const char* stage = getenv("BF_MEMTEST_STAGE");
    if (!stage) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("BF_MEMTEST_STAGE", "first", 1);
            unsetenv("BF_START_TYPE");
            static char self[] = "test_mem";
            static char filter[] = "--gtest_filter=AddressSpace.BoardResetKeepsRamWarmAndClearsItCold";
            static char* args[] = {self, filter, nullptr};
            pfExecSelf(args, environ);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stages failed: status " << status;
        return;
    }
    // The reset starts this test alone again (the test runner's own
    // arguments lose their options once parsed).
    static char self[] = "test_mem", filter[] = "--gtest_filter=AddressSpace.BoardResetKeepsRamWarmAndClearsItCold";
    static char* args[] = {self, filter, nullptr};
    pfArgv = args;
    const char* st = getenv("BF_START_TYPE");
    int startType = st ? atoi(st) : BOOT_CLEAR;  // a fresh process starts cold
    ASSERT_EQ(hwRamInit(!(startType & BOOT_CLEAR)), OK);
    char* bootLine = static_cast<char*>(hwLowAddr(0x4200));
    if (!strcmp(stage, "first")) {
        EXPECT_EQ(*bootLine, 0);
        strcpy(bootLine, "before the reset");
        setWord(0x01F00000, 0x600DF00D);
        setenv("BF_MEMTEST_STAGE", "warm", 1);
        kernelBoardReset(BOOT_NORMAL);
        FAIL() << "the board reset returned";
    } else if (!strcmp(stage, "warm")) {
        EXPECT_EQ(startType, BOOT_NORMAL);
        EXPECT_STREQ(bootLine, "before the reset");
        EXPECT_EQ(word(0x01F00000), 0x600DF00Du);
        EXPECT_EQ(word(0x01F00000 | HW_PCI_ALIAS_BASE), 0x600DF00Du);
        if (testing::Test::HasFailure()) return;
        setenv("BF_MEMTEST_STAGE", "cold", 1);
        kernelBoardReset(BOOT_CLEAR);
        FAIL() << "the board reset returned";
    } else {
        EXPECT_EQ(startType, BOOT_CLEAR);
        EXPECT_EQ(*bootLine, 0);
        EXPECT_EQ(word(0x01F00000), 0u);
    }
}

TEST(AddressSpace, ChildProcessGetsItsOwnMemory) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    const UINT32 region = HW_NVRAM_WINDOW_BASE, alias = kUnused;
    ASSERT_NE(hwMemMap(region, 8192, nullptr, 0, FALSE), nullptr);
    ASSERT_NE(hwMemAlias(alias, region, 8192), nullptr);
    setWord(0x01E00000, 1);
    setWord(region + 4096, 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool sawParent = word(0x01E00000) == 1 && word(region + 4096) == 1;
        setWord(0x01E00000, 2);
        setWord(region + 4096, 2);
        bool aliasesFollow = word(0x01E00000 | HW_PCI_ALIAS_BASE) == 2 && word(alias + 4096) == 2;
        _exit(sawParent && aliasesFollow ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(word(0x01E00000), 1u);
    EXPECT_EQ(word(alias + 4096), 1u);
}

TEST(AddressSpace, StateFileRegionPersistsAcrossMapping) {
    std::string path = statePath("nvram");
    unlink(path.c_str());
    const UINT32 base = HW_NVRAM_WINDOW_BASE, size = 512 << 10;
    char* p = static_cast<char*>(hwMemMap(base, size, path.c_str(), 0xFF, FALSE));
    ASSERT_EQ(p, reinterpret_cast<char*>(static_cast<uintptr_t>(base)));
    EXPECT_EQ((UINT8)p[0], 0xFF);
    EXPECT_EQ((UINT8)p[size - 1], 0xFF);
    strcpy(p + 100, "stored");
    ASSERT_EQ(hwMemUnmap(base, size), OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)size);

    // A short file grows with fill bytes and keeps what it held.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    p = static_cast<char*>(hwMemMap(base, size, path.c_str(), 0x5A, FALSE));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p + 100, "stored");
    EXPECT_EQ((UINT8)p[4096], 0x5A);
    EXPECT_EQ(hwMemMap(base, 4096, nullptr, 0, FALSE), nullptr);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(hwMemUnmap(base, size), OK);
    unlink(path.c_str());
}

TEST(AddressSpace, ReadOnlyBankFaultsOnWrite) {
    const UINT32 base = HW_NVRAM_WINDOW_BASE + (1 << 20), size = 64 << 10;
    char* p = static_cast<char*>(hwMemMap(base, size, nullptr, 0xFF, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((UINT8)p[10], 0xFF);
    EXPECT_DEATH(*reinterpret_cast<volatile char*>(p + 10) = 0, "");
    ASSERT_EQ(hwMemProtect(base + 4096, 4096, FALSE), OK);  // open one page
    p[4096 + 10] = 0x11;
    EXPECT_EQ(p[4096 + 10], 0x11);
    EXPECT_DEATH(*reinterpret_cast<volatile char*>(p + 10) = 0, "");
    ASSERT_EQ(hwMemProtect(base + 4096, 4096, TRUE), OK);
    EXPECT_DEATH(*reinterpret_cast<volatile char*>(p + 4096 + 10) = 0, "");
    CaptureReports cap;
    char b = 0;
    EXPECT_EQ(hwDmaWrite(base + 4096, &b, 1), ERROR);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_NE(reports.find("read-only"), std::string::npos) << reports;
    EXPECT_EQ(hwMemProtect(base, size + 4096, FALSE), ERROR);  // beyond the region
    EXPECT_EQ(hwMemUnmap(base, size), OK);
}

// A device model's next DMA into a region it reached before sees the
// region as it is now: made read-only, unmapped, or mapped anew.
TEST(AddressSpace, DmaSeesEveryChangeOfARegionItReachedBefore) {
    const UINT32 base = HW_NVRAM_WINDOW_BASE + (2 << 20), size = 64 << 10;
    ASSERT_NE(hwMemMap(base, size, nullptr, 0, FALSE), nullptr);
    char b = 0x5A, back = 0;
    ASSERT_EQ(hwDmaWrite(base + 10, &b, 1), OK);
    ASSERT_EQ(hwDmaWrite(base + 4096 + 10, &b, 1), OK);
    ASSERT_EQ(hwMemProtect(base + 4096, 4096, TRUE), OK);
    CaptureReports cap;
    EXPECT_EQ(hwDmaWrite(base + 4096 + 10, &b, 1), ERROR);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(hwDmaWrite(base + 10, &b, 1), OK);  // its other pages still take writes
    ASSERT_EQ(hwDmaRead(base + 4096 + 10, &back, 1), OK);  // reads still go
    EXPECT_EQ(back, 0x5A);
    ASSERT_EQ(hwMemProtect(base + 4096, 4096, FALSE), OK);
    EXPECT_EQ(hwDmaWrite(base + 10, &b, 1), OK);
    ASSERT_EQ(hwMemUnmap(base, size), OK);
    EXPECT_EQ(hwDmaRead(base + 10, &back, 1), ERROR);
    EXPECT_EQ(hwDmaWrite(base + 10, &b, 1), ERROR);
    ASSERT_NE(hwMemMap(base, size, nullptr, 0xFF, FALSE), nullptr);
    ASSERT_EQ(hwDmaRead(base + 10, &back, 1), OK);
    EXPECT_EQ((UINT8)back, 0xFF);
    EXPECT_EQ(hwMemUnmap(base, size), OK);
}

TEST(AddressSpace, AliasOfARegionIsTheSameMemory) {
    const UINT32 base = HW_NVRAM_WINDOW_BASE, size = 64 << 10;
    char* p = static_cast<char*>(hwMemMap(base, size, nullptr, 0, FALSE));
    ASSERT_NE(p, nullptr);
    char* a = static_cast<char*>(hwMemAlias(kUnused, base + 4096, 8192));
    ASSERT_EQ(a, reinterpret_cast<char*>(kUnused));
    p[4096 + 5] = 'x';
    EXPECT_EQ(a[5], 'x');
    a[8191] = 'y';
    EXPECT_EQ(p[4096 + 8191], 'y');
    EXPECT_EQ(hwMemAlias(kUnused + 0x10000, base, size * 2), nullptr);  // source beyond the region
    EXPECT_EQ(hwMemUnmap(kUnused, 8192), OK);
    EXPECT_EQ(hwMemUnmap(base, size), OK);
}

TEST(AddressSpace, RegionAtTheHostTopIsRelocated) {
    // The flash's place at the top of the space belongs to the host.
    const UINT32 base = 0xFF800000, size = 8 << 20;
    char* p = static_cast<char*>(hwMemMap(base, size, nullptr, 0xFF, TRUE));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, reinterpret_cast<char*>(static_cast<uintptr_t>(base)));
    EXPECT_EQ(hwPhysPtr(base + 0x7FFFFC), p + 0x7FFFFC);
    UINT32 v = 0;
    ASSERT_EQ(hwDmaRead(base + 0x7FFFFC, &v, 4), OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(hwMemUnmap(base, size), OK);
    EXPECT_EQ(hwPhysPtr(base), nullptr);
}

TEST(AddressSpace, BadRangesAreRefused) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    struct Case {
        UINT32 phys, size;
        int err;
    } cases[] = {
        {0x40000800, 4096, EINVAL},                     // not page aligned
        {0x40000000, 0, EINVAL},                        // empty
        {0xFFFFF000, 8192, EINVAL},                     // past the end of the space
        {0x01000000, 4096, EEXIST},                     // RAM
        {HW_PCI_ALIAS_BASE + 0x100000, 4096, EEXIST},   // RAM's alias
        {0x00000000, 4096, EADDRNOTAVAIL},              // below the host's lowest page
        {HW_HOST_TOP - 4096, 8192, EADDRNOTAVAIL},      // across the host's top
        {HW_NVRAM_WINDOW_BASE + HW_NVRAM_WINDOW_SIZE - 4096, 8192, EADDRINUSE},  // half in a window
    };
    for (const Case& c : cases) {
        if (c.phys == 0 && hwRamLow() == 0) continue;
        errno = 0;
        EXPECT_EQ(hwMemMap(c.phys, c.size, nullptr, 0, FALSE), nullptr) << std::hex << c.phys;
        EXPECT_EQ(errno, c.err) << std::hex << c.phys;
    }
    EXPECT_EQ(hwMemUnmap(hwRamLow(), HW_RAM_SIZE - hwRamLow()), ERROR);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(hwMemUnmap(0x40000000, 4096), ERROR);
    EXPECT_EQ(errno, EINVAL);
}

TEST(AddressSpace, MemoryBoardWindow) {
    void* p = hwMemMap(0x30000000, 1 << 20, nullptr, 0, FALSE);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory lies there.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
#else
    ASSERT_EQ(p, reinterpret_cast<void*>(0x30000000));
    setWord(0x300FFFFC, 7);
    EXPECT_EQ(word(0x300FFFFC), 7u);
    EXPECT_EQ(hwMemUnmap(0x30000000, 1 << 20), OK);
    // Given back to the window, not to the host.
    EXPECT_NE(hwMemMap(0x30000000, 4096, nullptr, 0, FALSE), nullptr);
#endif
}

TEST(AddressSpace, DmaReachesRamAndRefusesHoles) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    const char msg[] = "dma data";
    ASSERT_EQ(hwDmaWrite(0x100, msg, sizeof msg), OK);  // a low page
    EXPECT_STREQ(static_cast<char*>(hwLowAddr(0x100)), msg);
    ASSERT_EQ(hwDmaWrite(HW_PCI_ALIAS_BASE + 0x00200000, msg, sizeof msg), OK);
    char back[sizeof msg] = {};
    ASSERT_EQ(hwDmaRead(0x00200000, back, sizeof back), OK);
    EXPECT_STREQ(back, msg);

    CaptureReports cap;
    EXPECT_EQ(hwDmaRead(0x50000000, back, 4), ERROR);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(hwDmaWrite(0x50000000, back, 4), ERROR);
    EXPECT_EQ(hwDmaRead(HW_RAM_SIZE - 2, back, 4), ERROR);  // runs off the end of RAM
    EXPECT_EQ(reports, "hwDmaRead: no memory at 0x50000000 (4 bytes)\n"
                       "hwDmaRead: no memory at 0x01fffffe (4 bytes)\n");
}

// A PCI master reaches RAM through its alias: the whole of it, nothing past
// its end, and no page of the alias made read-only.
TEST(AddressSpace, DmaThroughTheAliasKeepsItsBounds) {
    ASSERT_EQ(hwRamInit(TRUE), OK);
    const char msg[] = "alias dma";
    const UINT32 last = HW_PCI_ALIAS_BASE + HW_RAM_SIZE - sizeof msg;
    ASSERT_EQ(hwDmaWrite(last, msg, sizeof msg), OK);
    EXPECT_STREQ(static_cast<char*>(hwLowAddr(HW_RAM_SIZE - sizeof msg)), msg);
    char back[8] = {};
    ASSERT_EQ(hwDmaRead(HW_PCI_ALIAS_BASE + 0x00200000, back, 4), OK);

    CaptureReports cap;
    EXPECT_EQ(hwDmaRead(HW_PCI_ALIAS_BASE + HW_RAM_SIZE - 2, back, 4), ERROR);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(hwDmaHost(HW_PCI_ALIAS_BASE + HW_RAM_SIZE - 4, 8, FALSE), nullptr);
    EXPECT_EQ(hwDmaRead(HW_PCI_ALIAS_BASE + 0x00300000, back, 0xFFFFFFF0u), ERROR);  // a length that wraps
    EXPECT_EQ(reports, "hwDmaRead: no memory at 0x09fffffe (4 bytes)\n"
                       "hwDmaRead: no memory at 0x08300000 (4294967280 bytes)\n");

    const UINT32 page = HW_PCI_ALIAS_BASE + 0x01C00000;
    ASSERT_EQ(hwMemProtect(page, 4096, TRUE), OK);
    EXPECT_EQ(hwDmaWrite(page + 16, msg, sizeof msg), ERROR);
    EXPECT_NE(reports.find("read-only memory at 0x09c00010"), std::string::npos) << reports;
    EXPECT_EQ(hwDmaHost(page, 4, TRUE), nullptr);
    EXPECT_NE(hwDmaHost(page, 4, FALSE), nullptr);
    ASSERT_EQ(hwMemProtect(page, 4096, FALSE), OK);
    EXPECT_EQ(hwDmaWrite(page + 16, msg, sizeof msg), OK);
    EXPECT_STREQ(static_cast<char*>(hwLowAddr(0x01C00010)), msg);
}

TEST(AddressSpace, UnimplementedFeatureReportedOnce) {
    CaptureReports cap;
    for (int k = 0; k < 3; k++) hwUnimp("uart0", "modem status register (offset %d)", 6);
    hwUnimp("uart0", "scratch register");
    EXPECT_EQ(reports, "uart0: not emulated: modem status register (offset 6)\n"
                       "uart0: not emulated: scratch register\n");
}
