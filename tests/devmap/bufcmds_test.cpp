// The control LUN's operator commands on /nvfs: df, rmmm, and the reboot
// that the vendor command and the operator share.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "board/filesys.h"
#include "board/nvram.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/nvfs.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "routing/bnxccBuf.h"
#include "storefix.h"
#include "support/capture.h"

namespace {

std::vector<std::string> restarts;  // "reboot N" or "reset", in order

}  // namespace

extern "C" void __wrap_reboot(int startType) { restarts.push_back("reboot " + std::to_string(startType)); }
extern "C" void __wrap_reset(void) { restarts.push_back("reset"); }

namespace {

struct BufCmds : nvfs::DosNvfsTest {
    BufCmds() : DosNvfsTest(200) {}
    void file(const char* name, int bytes) {
        int fd = pf_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        std::string b((size_t)bytes, 'x');
        if (bytes) {
            ASSERT_EQ(bytes, pf_write(fd, b.data(), (size_t)bytes));
        }
        pf_close(fd);
    }
    // The task's standard input reads these keys.
    void keys(const std::string& text) {
        file("/nvfs/keys", 0);
        int fd = pf_open("/nvfs/keys", O_WRONLY, 0);
        ASSERT_EQ((int)text.size(), pf_write(fd, text.data(), text.size()));
        pf_close(fd);
        fd = pf_open("/nvfs/keys", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ioTaskStdSet(0, STD_IN, fd);
        ioGlobalStdSet(STD_IN, fd);
    }
};

}  // namespace

TEST_F(BufCmds, DfCountsTheFreeBytesOfNvfs) {
    int before = df();
    ASSERT_GT(before, 0);
    file("/nvfs/config/big", 8192);
    EXPECT_EQ(8192, before - df());
    pf_unlink("/nvfs/config/big");
    EXPECT_EQ(before, df());
}

TEST_F(BufCmds, RmmmAsksForEveryNameOfTheWorkingFolder) {
    ASSERT_EQ(0, pf_mkdir("/nvfs/work", 0777));
    file("/nvfs/work/one", 10);
    file("/nvfs/work/two", 10);
    file("/nvfs/work/three", 10);
    keys("yqn");  // one: y removes it; any other key keeps the name
    ASSERT_EQ(OK, ioDefPathSet("/nvfs/work"));
    std::string out = ktest::captured([] { EXPECT_EQ(0, rmmm()); });
    ioDefPathSet("/nvfs");
    EXPECT_NE(std::string::npos, out.find("Remove \"one\" ? \nRemoving \"one\"\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Remove \"two\" ? \n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Removing \"two\"")) << out;
    EXPECT_EQ(std::string::npos, out.find("\"..\"")) << out;  // the dot entries are left alone
    struct stat st;
    EXPECT_NE(0, pf_stat("/nvfs/work/one", &st));
    EXPECT_EQ(0, pf_stat("/nvfs/work/two", &st));
    EXPECT_EQ(0, pf_stat("/nvfs/work/three", &st));
    ASSERT_EQ(OK, ioDefPathSet("/nvfs/none"));
    out = ktest::captured([] { EXPECT_EQ(-1, rmmm()); });
    ioDefPathSet("/nvfs");
    EXPECT_NE(std::string::npos, out.find("opendir: \".\": ")) << out;
}

// The reboot posts its notice, shuts the event service down, syncs /nvfs
// (the board's NVRAM) and then restarts: reset() for the hard form,
// reboot(0) otherwise.
class Reboot : public storefix::StoreTest {};

TEST_F(Reboot, SyncsThenRestartsHardOrSoft) {
    task_ = std::make_unique<ktest::AsTask>(200);  // below the stepped tasks
    storefix::output([] { ASSERT_EQ(OK, sysNvmemInit(0)); });
    CNFinit(nullptr);
    for (int hard : {0, 1}) {
        restarts.clear();
        int r = -1;
        nvfs::stepped([&] { ASSERT_EQ(0, csSrvcInit(0, 0, 0, 0)); });
        std::string out;
        nvfs::stepped([&] { out = ktest::captured([&] { r = bnxccReboot(hard); }); }, 4000);
        EXPECT_EQ(0, r);
        EXPECT_NE(std::string::npos, out.find("Sync ..........fileSysSync returns 0\n")) << out;
        EXPECT_EQ(0, nvramChkNvfsCrc());
        EXPECT_EQ(std::vector<std::string>{hard ? "reset" : "reboot 0"}, restarts);
    }
}
