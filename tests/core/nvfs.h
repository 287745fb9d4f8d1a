// Fixture of the tests that keep files on /nvfs: the test runs as a task,
// the I/O system is set up as the image sets it up, and /nvfs is a fresh
// host directory (with the standard config and log folders) reached through
// the pass-through file system.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "support/host.h"
#include "support/ktest.h"

namespace nvfs {

// Runs fn in a task above the test's priority (which must be below 150),
// stepping the clock while it waits: the event service's start and shutdown
// wait for seconds.
inline void stepped(std::function<void()> fn, int maxTicks = 2000) { ktest::stepped(std::move(fn), maxTicks); }

class NvfsTest : public testing::Test {
   protected:
    // The test task's priority (tasks of the code under test with a higher
    // one run as soon as they are ready).
    explicit NvfsTest(int priority = 100) : self_(priority) {}
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir_ = ktest::tempDir("bfnvfs");
        ASSERT_FALSE(dir_.empty());
        ::mkdir((dir_ + "/config").c_str(), 0777);
        ::mkdir((dir_ + "/log").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir_.c_str()), OK);
    }
    void TearDown() override {
        if (!ktest::removeTree(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // The host path of a name below /nvfs.
    std::string host(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const { ktest::writeFile(host(name), bytes); }
    std::string get(const std::string& name) const { return ktest::slurp(host(name)); }
    bool exists(const std::string& name) const { return ktest::exists(host(name)); }

    ktest::AsTask self_;
    std::string dir_;
};

}  // namespace nvfs

namespace nvfs {

// /nvfs as the board has it: a DOS volume of 1020 blocks of 512 bytes with
// its standard folders, here on a RAM disk whose image the host's tools
// (fsck.fat, mtools) can check.
class DosNvfsTest : public testing::Test {
   protected:
    explicit DosNvfsTest(int priority = 100) : self_(priority) {}
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        ASSERT_EQ(dosFsLibInit(0), OK);
        blk_ = ramDevCreate(nullptr, 512, 0, 1020, 0);
        ASSERT_NE(blk_, nullptr);
        CBIO_DEV_ID c = dcacheDevCreate(blk_, nullptr, 32768, (char*)"/nvfs");
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(dosFsDevCreate((char*)"/nvfs", c, 20, 0), OK);
        ASSERT_EQ(dosFsVolFormat((void*)"/nvfs", DOS_OPT_QUIET, nullptr), OK);
        ASSERT_EQ(pf_mkdir("/nvfs/config", 0777), 0);
        ASSERT_EQ(pf_mkdir("/nvfs/log", 0777), 0);
        work_ = ktest::tempDir("bfnvfs");
        ASSERT_FALSE(work_.empty());
    }
    void TearDown() override {
        if (!ktest::removeTree(work_)) ADD_FAILURE() << "cannot remove " << work_;
    }
    // The volume's image as a host file.
    std::string image() {
        std::string path = work_ + "/nvfs.img";
        std::ofstream(path, std::ios::binary)
            .write(ramDevMemory(blk_), (std::streamsize)(blk_->bd_nBlocks * blk_->bd_bytesPerBlk));
        return path;
    }
    // Runs a host command; its output, its exit status in *rc.
    static std::string run(const std::string& cmd, int* rc) { return ktest::hostOutput(ktest::kMtoolsEnv + cmd, rc); }
    // A file of the image as mtools reads it.
    std::string mcopy(const std::string& img, const std::string& name, int* rc) {
        std::string out = work_ + "/copy";
        ::unlink(out.c_str());
        run("mcopy -n -i '" + img + "' '::" + name + "' '" + out + "'", rc);
        return ktest::slurp(out);
    }

    ktest::AsTask self_;
    BLK_DEV* blk_ = nullptr;
    std::string work_;
};

}  // namespace nvfs
