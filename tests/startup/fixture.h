// Fixtures of the start-up tests: the test as a task of the kernel, /nvfs
// and /ffs as host folders through the pass-through file system or as DOS
// volumes on RAM disks, and what a call prints.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "support/host.h"
#include "support/pffile.h"
#include "support/ktest.h"

namespace startup {

// What fn printed on the task's standard output.
inline std::string printed(const std::function<void()>& fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    pf_fflush(pf_stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs fn in a task of its own (priority 150, so the test's priority must
// be numerically higher) while the clock steps: for code that waits ticks.
inline void stepped(std::function<void()> fn, int maxTicks = 3000) { ktest::stepped(std::move(fn), maxTicks); }

inline std::string tempDir() { return ktest::tempDir("bfstart"); }

// /nvfs (with its mgmt, config and log folders) and /ffs as host folders.
// The test runs below the tasks of the code under test (priority 200).
class HostFsTest : public testing::Test {
   protected:
    explicit HostFsTest(int priority = 200) : self_(priority) {}
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir_ = tempDir();
        ASSERT_FALSE(dir_.empty());
        for (const char* d : {"nvfs", "nvfs/mgmt", "nvfs/config", "nvfs/log", "ffs"})
            ::mkdir((dir_ + "/" + d).c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", (dir_ + "/nvfs").c_str()), OK);
        ASSERT_EQ(hostFsDevCreate("/ffs", (dir_ + "/ffs").c_str()), OK);
    }
    void TearDown() override {
        if (!ktest::removeTree(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }
    std::string hostPath(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& text) const { ktest::writeFile(hostPath(name), text); }
    std::string get(const std::string& name) const { return ktest::slurp(hostPath(name)); }
    bool exists(const std::string& name) const { return ktest::exists(hostPath(name)); }

    ktest::AsTask self_;
    std::string dir_;
};

// /nvfs and /ffs as DOS volumes on RAM disks, as the board has them (names
// found without regard to case).
class DosFsTest : public testing::Test {
   protected:
    explicit DosFsTest(int priority = 200) : self_(priority) {}
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        ASSERT_EQ(dosFsLibInit(0), OK);
        volume("/nvfs", 1020);
        volume("/ffs", 4096);
        for (const char* d : {"/nvfs/config", "/nvfs/log", "/nvfs/mgmt"}) ASSERT_EQ(pf_mkdir(d, 0777), 0);
    }
    void volume(const char* name, int blocks) {
        BLK_DEV* blk = ramDevCreate(nullptr, 512, 0, blocks, 0);
        ASSERT_NE(blk, nullptr);
        CBIO_DEV_ID c = dcacheDevCreate(blk, nullptr, 32768, (char*)name);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(dosFsDevCreate((char*)name, c, 20, 0), OK);
        ASSERT_EQ(dosFsVolFormat((void*)name, DOS_OPT_QUIET, nullptr), OK);
    }
    // Files through the I/O system.
    static bool put(const std::string& path, const std::string& data) { return ktest::pfPut(path, data); }
    static std::string get(const std::string& path) {
        std::string out;
        return ktest::pfGet(path, &out, 512) ? out : "<none>";
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return pf_stat(path.c_str(), &st) == 0;
    }

    ktest::AsTask self_;
};

// The event service over /nvfs, with the events of the classes asked for
// collected. The test runs below the service's tasks (priority 200).
class EventTest : public HostFsTest {
   protected:
    struct Seen {
        int evClass, code;
        UINT32 producer;
        UINT32 words[3];
    };
    void startEvents(std::initializer_list<int> classes) {
        seen().clear();
        CNFinit(nullptr);
        run([] { ASSERT_EQ(csSrvcInit(0, 0, 0, 0), 0); });
        for (int c : classes) {
            int handle;
            ASSERT_EQ(csRegEventNotify(c, CS_ANY, collect, nullptr, 0, &handle), 0);
        }
    }
    void run(std::function<void()> fn) { stepped(std::move(fn)); }
    // Lets the service deliver what was posted.
    static void deliver() {
        ktest::settle();
        ktest::step(2);
    }
    static std::vector<Seen>& seen() {
        static std::vector<Seen> v;
        return v;
    }
    static void collect(CsEventMessage* m, void*) {
        seen().push_back({m->evClass.get(), m->evCode.get(), m->producer.get(),
                          {csEvWord(m, 0), csEvWord(m, 1), csEvWord(m, 2)}});
    }
};

}  // namespace startup
