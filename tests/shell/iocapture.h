// Test helper: the I/O system with a host directory mounted as "/h", so a
// test can hand a task files through the I/O system (standard input, output,
// the log) and read or write them as host files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "support/host.h"

namespace iotest {

class HostDir {
   public:
    HostDir() {
        iosInit(30, 50, "/null");  // already done is fine
        dir_ = ktest::tempDir("bfshell");
        hostFsDevCreate("/h", dir_.c_str());
    }
    ~HostDir() {
        hostFsDevDelete("/h");
        if (!ktest::removeTree(dir_)) perror("rm");
    }
    HostDir(const HostDir&) = delete;
    HostDir& operator=(const HostDir&) = delete;

    std::string host(const std::string& name) const { return dir_ + "/" + name; }
    void put(const std::string& name, const std::string& text) const { ktest::writeFile(host(name), text); }
    std::string get(const std::string& name) const { return ktest::slurp(host(name)); }
    // Opens "/h/name" through the I/O system.
    int open(const std::string& name, int flags) const {
        return pf_open(("/h/" + name).c_str(), flags, 0644);
    }

   private:
    std::string dir_;
};

// The calling task's standard output and error go to "/h/name" for the
// lifetime of this object; text() reads what arrived.
class Capture {
   public:
    Capture(const HostDir& d, const std::string& name = "out") : d_(d), name_(name) {
        fd_ = d.open(name, O_WRONLY | O_CREAT | O_TRUNC);
        oldOut_ = ioTaskStdGet(0, STD_OUT);
        oldErr_ = ioTaskStdGet(0, STD_ERR);
        ioTaskStdSet(0, STD_OUT, fd_);
        ioTaskStdSet(0, STD_ERR, fd_);
    }
    ~Capture() {
        pf_fflush(pf_stdout);
        ioTaskStdSet(0, STD_OUT, oldOut_);
        ioTaskStdSet(0, STD_ERR, oldErr_);
        pf_close(fd_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string text() {
        pf_fflush(pf_stdout);
        pf_fflush(pf_stderr);
        return d_.get(name_);
    }
    // What arrived since the last call.
    std::string take() {
        std::string all = text();
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }
    int fd() const { return fd_; }

   private:
    const HostDir& d_;
    std::string name_;
    int fd_, oldOut_, oldErr_;
    size_t seen_ = 0;
};

}  // namespace iotest
