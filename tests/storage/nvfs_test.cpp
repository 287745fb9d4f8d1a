// /nvfs on the NVRAM: made, written and synchronised, then read by mtools
// straight from the NVRAM's state file and checked by fsck.fat; the boot
// sector check; creation, lock and format; and what a power cut in the
// middle of a write leaves.
#include <fcntl.h>

#include <vector>

#include "board/filesys.h"
#include "board/nvram.h"
#include "hw/powercut.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "storefix.h"

using namespace storefix;

namespace {

UINT8* nv() { return hwNvramBytes(); }

class Nvfs : public StoreTest {
   protected:
    std::string stateFile() const { return dir_ + "/" HW_NVRAM_STATE_FILE; }
    // /nvfs as the host's tools see it: the blocks of the state file.
    std::string image() {
        std::string img = dir_ + "/nvfs.img";
        std::ofstream(img, std::ios::binary) << slurp(stateFile()).substr(NV_NVFS_OFF);
        return img;
    }
    // Puts the whole part back as it was (the model keeps it mapped).
    void restore(const std::string& bytes) {
        int fd = ::open(stateFile().c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), 0));
        ::close(fd);
    }
};

TEST_F(Nvfs, MadeWrittenSyncedThenReadByTheHostTools) {
    asTask();
    std::string out = output([] { ASSERT_EQ(OK, sysNvmemInit(0)); });
    EXPECT_NE(std::string::npos, out.find("Creating /nvfs\n")) << out;
    EXPECT_EQ(1, nvfsInitFlag);
    std::string options = pattern(3000, 1), log = pattern(40000, 2);
    ASSERT_TRUE(put("/nvfs/config/Options.cnf", options));
    ASSERT_TRUE(put("/nvfs/log/A Long Name.txt", log));
    ASSERT_EQ(0, pf_mkdir("/nvfs/mgmt/sub", 0777));
    ASSERT_TRUE(put("/nvfs/mgmt/sub/hosts", "127.0.0.1 localhost\n"));
    out = output([] { EXPECT_EQ(OK, fileSysSync()); });
    EXPECT_EQ("Sync ..........", out);
    EXPECT_EQ(0, nvramChkNvfsCrc());

    std::string img = image();
    int rc;
    std::string dirList = run("mdir -b -i '" + img + "' ::/", &rc);
    EXPECT_EQ(0, rc) << dirList;
    for (const char* d : {"config", "diag", "drv", "fw", "icons", "log", "mgmt", "tools", "ulp"})
        EXPECT_NE(std::string::npos, dirList.find(std::string("::/") + d)) << d << " in " << dirList;
    EXPECT_TRUE(run("mtype -i '" + img + "' ::/config/Options.cnf", &rc) == options);
    EXPECT_TRUE(run("mtype -i '" + img + "' '::/log/A Long Name.txt'", &rc) == log);
    EXPECT_EQ("127.0.0.1 localhost\n", run("mtype -i '" + img + "' ::/mgmt/sub/hosts", &rc));
    EXPECT_EQ(0, fsck(img, &out)) << out;
    EXPECT_EQ(0, nvmemChkDos(1, 0));

    // A block written since the last sync leaves the CRC behind.
    ASSERT_TRUE(put("/nvfs/config/more", "x"));
    out = output([] { EXPECT_EQ(1, nvramChkNvfsCrc()); });
    EXPECT_NE(std::string::npos, out.find("NV CRC Is ")) << out;
}

TEST_F(Nvfs, TheBootSectorCheck) {
    asTask();
    const int at = 8192;  // a spare place in the NVRAM for the sector under test
    auto sector = [&](const std::string& s) {
        memset(nv() + at, 0, 512);
        memcpy(nv() + at, s.data(), s.size());
    };
    std::string good = std::string("\xEB\x3E\x90") + "MSWIN4.1" + std::string(32, '\x01') + "NO NAME    FAT12   ";
    ASSERT_EQ(62u, good.size());
    struct {
        const char* what;
        std::string bytes;
        int errors;
        const char* text;
    } cases[] = {
        {"a good sector", good, 0, "MSWIN4.1Label + Type : NO NAME    FAT12   \n0 errors in boot sector\n"},
        {"zero in the OEM name", std::string(good).replace(5, 1, 1, '\0'), 0, "MSIN4.1Label"},
        {"zero in the label", std::string(good).replace(50, 1, 1, '\0'), 1, "\n1 errors in boot sector\n"},
        {"a control byte in the OEM name", std::string(good).replace(4, 1, 1, '\x07'), 1, "M*WIN4.1"},
        {"a wrong jump", std::string(good).replace(0, 3, std::string("\xE9\x3E\x00", 3)), 2,
         "Bad Byte 0 e9h\nBad Byte 2 00h\n"},
    };
    for (auto& c : cases) {
        sector(c.bytes);
        int n = -1;
        std::string out = output([&] { n = nvmemChkDos(0, at); });
        EXPECT_EQ(c.errors, n) << c.what << ": " << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << c.what << ": " << out;
        std::string quiet = output([&] { EXPECT_EQ(c.errors, nvmemChkDos(1, at)); });
        EXPECT_EQ("", quiet);
    }
}

TEST_F(Nvfs, MakeFormatsOnlyAVolumeWithoutAFileSystem) {
    asTask();
    // Reset without creating: the start-up then mounts an empty area.
    output([] { ASSERT_EQ(OK, sysNvmemInit(NV_OPT_NO_CREATE)); });
    ASSERT_NE(nullptr, nvfsDvd);
    EXPECT_NE(0, nvmemChkDos(1, 0));
    std::string out = output([] { EXPECT_EQ(OK, nvfsMake(6)); });
    EXPECT_NE(std::string::npos, out.find("Formatting file system /nvfs \n")) << out;
    EXPECT_NE(std::string::npos, out.find("Making directories...\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Option 0x04 should copy saved configuration from FLASH\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Option 0x08")) << out;
    EXPECT_NE(std::string::npos, out.find("done\n")) << out;
    EXPECT_EQ(9u, list("/nvfs").size());
    EXPECT_EQ(0, nvmemChkDos(1, 0));
    // On a mounted /nvfs it does nothing.
    ASSERT_TRUE(put("/nvfs/config/keep", "kept"));
    std::string before((const char*)nv(), HW_NVRAM_SIZE);
    out = output([] { EXPECT_EQ(OK, nvfsMake(2)); });
    EXPECT_EQ("", out);
    EXPECT_TRUE(before == std::string((const char*)nv(), HW_NVRAM_SIZE));
    EXPECT_EQ("kept", get("/nvfs/config/keep"));
    // Nor with all of the volume's open files taken, where no open of the
    // volume succeeds.
    std::vector<int> fds;
    for (int fd; (fd = pf_open("/nvfs/config/keep", O_RDONLY, 0)) >= 0 && fds.size() < 64;) fds.push_back(fd);
    ASSERT_GE(fds.size(), 1u);
    ASSERT_LT(pf_open("/nvfs", O_RDONLY, 0), 0);
    out = output([] { EXPECT_EQ(OK, nvfsMake(2)); });
    EXPECT_EQ("", out);
    EXPECT_TRUE(before == std::string((const char*)nv(), HW_NVRAM_SIZE));
    for (int fd : fds) pf_close(fd);
    EXPECT_EQ("kept", get("/nvfs/config/keep"));
}

TEST_F(Nvfs, ALockedVolumeIsReadOnly) {
    asTask();
    output([] { ASSERT_EQ(OK, sysNvmemInit(0)); });
    ASSERT_TRUE(put("/nvfs/config/a", "before"));
    EXPECT_EQ(0, sysNvfsLock());
    std::string out = output([] { EXPECT_FALSE(put("/nvfs/config/b", "during")); });
    EXPECT_NE(std::string::npos, out.find("ERROR: nvfs locked\n")) << out;
    EXPECT_EQ("before", get("/nvfs/config/a"));
    EXPECT_EQ(ERROR, nvramIoctl(nvfsBlkDev, FIODISKFORMAT, 0));
    EXPECT_EQ(0xFF, sysNvfsUnlock());
    errno = 0;
    EXPECT_EQ(ERROR, nvramIoctl(nvfsBlkDev, FIOSYNC, 0));
    EXPECT_EQ(S_ioLib_UNKNOWN_REQUEST, errno);
    // Blocks outside the device are refused.
    char buf[512];
    EXPECT_EQ(ERROR, nvramBlkRd(nvfsBlkDev, 1019, 2, buf));
    EXPECT_EQ(ERROR, nvramBlkWrt(nvfsBlkDev, -1, 1, buf));
    EXPECT_EQ(nullptr, nvramDevCreate(0, 512, 0, 2000, 0));
    // The format clears the whole area.
    EXPECT_EQ(OK, nvramIoctl(nvfsBlkDev, FIODISKFORMAT, 0));
    bool clear = true;
    for (UINT32 k = NV_NVFS_OFF; k < HW_NVRAM_SIZE; k++) clear = clear && nv()[k] == 0;
    EXPECT_TRUE(clear);
}

TEST_F(Nvfs, APowerCutInTheMiddleOfAWriteLeavesAVolumeThatMounts) {
    // The volume with a file that must survive, made in a child (the
    // children each build their own kernel; this process starts none
    // until they are done).
    const std::string keep = pattern(5000, 3);
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  output([] { sysNvmemInit(0); });
                  return put("/nvfs/config/keep", keep) ? 0 : 1;
              }));
    const std::string base = slurp(stateFile());
    std::string clean;
    ASSERT_EQ(0, fsck(image(), &clean)) << clean;
    const std::string payload = pattern(30000, 4);
    auto write = [&] {
        asTask();
        output([] { sysNvmemInit(0); });
        std::string counted = dir_ + "/count";
        UINT32 w0 = hwPowerWrites();
        bool ok = put("/nvfs/log/new file.log", payload) && put("/nvfs/config/keep.bak", keep);
        std::ofstream(counted) << hwPowerWrites() - w0;
        return ok ? 0 : 1;
    };
    ASSERT_EQ(0, inChild(write));
    const long total = std::stol(slurp(dir_ + "/count"));
    ASSERT_GT(total, 30000);
    for (int step = 0; step <= 24; step++) {
        long k = step * (total - 1) / 24;
        restore(base);
        int st = inChild([&] {
            hwPowerCutAfter((UINT32)k, nullptr);
            return write();
        });
        ASSERT_EQ(HW_POWER_CUT_STATUS, st) << "cut at write " << k;
        // The next start: the boot sector checks clean, the volume mounts,
        // the old file is intact and the new one is there or not.
        int rc = inChild([&] {
            asTask();
            if (nvmemChkDos(1, 0) != 0) return 1;
            if (output([] { sysNvmemInit(0); }).find("ERROR") != std::string::npos) return 2;
            if (get("/nvfs/config/keep") != keep) return 3;
            std::string got = get("/nvfs/log/new file.log");
            if (got[0] != '<' && payload.compare(0, got.size(), got) != 0) return 4;
            return list("/nvfs/log").empty() ? 0 : 0;
        });
        EXPECT_EQ(0, rc) << "cut at write " << k << " of " << total;
        // fsck.fat finds at most clusters that no file holds (a cut between
        // the allocation table and the directory entry).
        std::string out;
        int f = fsck(image(), &out);
        EXPECT_TRUE(f == 0 || (f == 1 && onlyBenignFaults(out, clean))) << "cut at write " << k << ":\n" << out;
    }
}

}  // namespace
