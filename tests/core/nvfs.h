// Fixture of the tests that keep files on /nvfs: the test runs as a task,
// the I/O system is set up as the image sets it up, and /nvfs is a fresh
// host directory (with the standard config and log folders) reached through
// the pass-through file system.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pf/hostfs.h"
#include "pf/ios.h"
#include "support/ktest.h"

namespace nvfs {

class NvfsTest : public testing::Test {
   protected:
    // The test task's priority (tasks of the code under test with a higher
    // one run as soon as they are ready).
    explicit NvfsTest(int priority = 100) : self_(priority) {}
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        char tmpl[] = "/tmp/bfnvfsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/config").c_str(), 0777);
        ::mkdir((dir_ + "/log").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir_.c_str()), OK);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    // The host path of a name below /nvfs.
    std::string host(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) const {
        std::ifstream f(host(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return ::stat(host(name).c_str(), &st) == 0;
    }

    ktest::AsTask self_;
    std::string dir_;
};

}  // namespace nvfs
