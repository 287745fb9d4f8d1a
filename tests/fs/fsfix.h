// Fixtures of the DOS file system tests: a RAM disk with a volume on it, the
// volume's image handed to the host's tools (mtools, fsck.fat), and small
// file helpers over the I/O system.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "support/host.h"
#include "support/pffile.h"
#include "support/ktest.h"

namespace fsfix {

// Runs a shell command (mtools working on bare images); its output, and its
// exit status in *rc.
inline std::string run(const std::string& cmd, int* rc = nullptr) {
    return ktest::hostOutput(ktest::kMtoolsEnv + cmd, rc);
}

using ktest::slurp;

class FsTest : public testing::Test {
   protected:
    ktest::AsTask self_{100};
    BLK_DEV* blk_ = nullptr;
    std::vector<std::string> temps_;

    void SetUp() override {
        iosInit(30, 50, "/null");  // once per process
        ASSERT_EQ(OK, dosFsLibInit(0));
    }
    void TearDown() override {
        for (const std::string& t : temps_) unlink(t.c_str());
    }

    std::string tempFile(const char* suffix = ".img") {
        char tmpl[] = "/tmp/bffsXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        std::string path = std::string(tmpl) + suffix;
        rename(tmpl, path.c_str());
        temps_.push_back(path);
        return path;
    }

    // A RAM disk of nBlocks with a cached volume, formatted.
    void makeVolume(const char* name, int nBlocks, int formatOptions = 0, int cacheBytes = 32768) {
        blk_ = ramDevCreate(nullptr, 512, 0, nBlocks, 0);
        ASSERT_NE(nullptr, blk_);
        CBIO_DEV_ID c = dcacheDevCreate(blk_, nullptr, cacheBytes, (char*)name);
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(OK, dosFsDevCreate((char*)name, c, 20, 0));
        ASSERT_EQ(OK, dosFsVolFormat((void*)name, formatOptions, nullptr)) << errno;
    }

    // The disk's contents as an image file for the host's tools.
    std::string image(BLK_DEV* b = nullptr) {
        if (!b) b = blk_;
        std::string path = tempFile();
        std::ofstream(path, std::ios::binary)
            .write(ramDevMemory(b), (std::streamsize)(b->bd_nBlocks * b->bd_bytesPerBlk));
        return path;
    }
    // Puts an image file onto the disk and tells the volume the medium changed.
    void load(const std::string& path, BLK_DEV* b = nullptr) {
        if (!b) b = blk_;
        std::string data = slurp(path);
        ASSERT_EQ(data.size(), b->bd_nBlocks * b->bd_bytesPerBlk);
        memcpy(ramDevMemory(b), data.data(), data.size());
        b->bd_readyChanged = TRUE;
    }

    int fsck(const std::string& img, std::string* out = nullptr) {
        int rc;
        std::string text = run("fsck.fat -n -v '" + img + "'", &rc);
        if (out) *out = text;
        return rc;
    }
    std::string mtools(const std::string& tool, const std::string& img, const std::string& args, int* rc = nullptr) {
        return run(tool + " -i '" + img + "' " + args, rc);
    }

    static bool put(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
        return ktest::pfPut(path, data, flags);
    }
    // The file, or "<errno>" when it cannot be opened.
    static std::string get(const std::string& path) {
        std::string out;
        return ktest::pfGet(path, &out, 1000) ? out : "<" + std::to_string(errno) + ">";
    }
    static std::vector<std::string> list(const std::string& dir) { return ktest::pfList(dir); }
};

using ktest::pattern;

}  // namespace fsfix
