// Fixtures of the I/O system tests: the I/O system set up as the image sets
// it up, a host directory mounted as "/h", and a capture device "/cap/N"
// whose writes are kept in memory (with a count of the driver calls).
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "support/host.h"
#include "support/ktest.h"

namespace iofix {

struct CapDev {
    DEV_HDR hdr;
    std::string text;
    std::string input;  // what reads return, a line per read
    int writes = 0;
    int opens = 0;
    bool tty = false;
};

inline int capOpen(CapDev* d, char*, int, int) {
    d->opens++;
    return (int)(intptr_t)d;
}
inline int capClose(CapDev*) { return OK; }
inline int capRead(CapDev* d, char* buf, int n) {
    size_t nl = d->input.find('\n');
    size_t k = nl == std::string::npos ? d->input.size() : nl + 1;
    if ((size_t)n < k) k = (size_t)n;
    d->input.copy(buf, k);
    d->input.erase(0, k);
    return (int)k;
}
inline int capWrite(CapDev* d, char* buf, int n) {
    d->writes++;
    d->text.append(buf, (size_t)n);
    return n;
}
inline int capIoctl(CapDev* d, int function, int) {
    if (function == FIOISATTY) return d->tty ? TRUE : FALSE;
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

inline int capDrv() {
    static int drv = iosDrvInstall(PF_FUNC(capOpen), nullptr, PF_FUNC(capOpen), PF_FUNC(capClose),
                                   PF_FUNC(capRead), PF_FUNC(capWrite), PF_FUNC(capIoctl));
    return drv;
}

// A capture device under the given name, added for the test's lifetime.
class Cap {
   public:
    explicit Cap(const char* name) : name_(name) { iosDevAdd(&dev_.hdr, name, capDrv()); }
    ~Cap() { iosDevDelete(&dev_.hdr); }
    Cap(const Cap&) = delete;
    Cap& operator=(const Cap&) = delete;
    CapDev& dev() { return dev_; }
    const std::string& text() const { return dev_.text; }
    int open() { return pf_open(name_.c_str(), O_RDWR, 0); }

   private:
    std::string name_;
    CapDev dev_;
};

// The test as a task, the I/O system with "/null", and "/h" on a fresh
// host directory.
class IoTest : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir_ = ktest::tempDir("bfio");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(hostFsDevCreate("/h", dir_.c_str()), OK);
    }
    void TearDown() override {
        if (!ktest::removeTree(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
    }

    std::string host(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& text) const { ktest::writeFile(host(name), text); }
    std::string get(const std::string& name) const { return ktest::slurp(host(name)); }
    long hostSize(const std::string& name) const {
        struct stat st;
        return ::stat(host(name).c_str(), &st) == 0 ? (long)st.st_size : -1;
    }

    ktest::AsTask self_{100};
    std::string dir_;
};

}  // namespace iofix
