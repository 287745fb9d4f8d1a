// The tar library against GNU tar: archives of a directory tree on a DOS
// volume that GNU tar lists and extracts, and GNU tar's archives (gnu,
// ustar and pax formats) extracted onto a volume.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "pf/tar.h"
#include "support/host.h"
#include "support/pffile.h"
#include "support/ktest.h"

namespace {

using ktest::slurp;

std::string sh(const std::string& cmd, int* rc = nullptr) { return ktest::hostOutput(cmd, rc); }

std::string pattern(size_t n, unsigned seed) { return ktest::pattern(n, seed, 7); }

const std::string kLongDir = "a directory whose name is long enough";
const std::string kLongFile = "and a file name that takes the whole path well past one hundred characters.dat";

class Tar : public testing::Test {
   protected:
    ktest::AsTask self_{100};
    std::string host_;

    void SetUp() override {
        iosInit(30, 50, "/null");
        ASSERT_EQ(OK, dosFsLibInit(0));
        for (const char* v : {"/nvfs", "/ffs"}) {
            BLK_DEV* b = ramDevCreate(nullptr, 512, 0, 4096, 0);
            CBIO_DEV_ID c = dcacheDevCreate(b, nullptr, 32768, (char*)v);
            ASSERT_EQ(OK, dosFsDevCreate((char*)v, c, 20, 0));
            ASSERT_EQ(OK, dosFsVolFormat((void*)v, 0, nullptr));
        }
        host_ = ktest::tempDir("bftar");
        ASSERT_FALSE(host_.empty());
    }
    void TearDown() override { ktest::removeTree(host_); }

    static bool put(const std::string& path, const std::string& data) { return ktest::pfPut(path, data); }
    static std::string get(const std::string& path) {
        std::string out;
        return ktest::pfGet(path, &out, 4096) ? out : "<missing>";
    }
    // The configuration tree of a unit.
    void makeTree() {
        ASSERT_EQ(0, pf_mkdir("/nvfs/config", 0777));
        ASSERT_EQ(0, pf_mkdir(("/nvfs/config/" + kLongDir).c_str(), 0777));
        ASSERT_EQ(0, pf_mkdir("/nvfs/config/empty", 0777));
        ASSERT_TRUE(put("/nvfs/config/Options.cnf", pattern(1500, 1)));
        ASSERT_TRUE(put("/nvfs/config/device.map", pattern(0, 2)));
        ASSERT_TRUE(put("/nvfs/config/iac.pif", pattern(200000, 3)));
        ASSERT_TRUE(put("/nvfs/config/" + kLongDir + "/" + kLongFile, pattern(777, 4)));
    }
};

TEST_F(Tar, ArchivesOfADirectoryAreListedAndExtractedByGnuTar) {
    makeTree();
    ASSERT_EQ(0, pf_mkdir("/ffs/saved", 0777));
    ASSERT_EQ(0, pf_chdir("/nvfs"));
    testing::internal::CaptureStdout();
    // The name as the saving command gives it: the volume ignores case.
    ASSERT_EQ(OK, tarArchive((char*)"/ffs/saved/config1.tar", 0, TRUE, (char*)"CONFIG"));
    std::string verbose = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, verbose.find("a CONFIG/Options.cnf, 1500 bytes")) << verbose;

    std::string archive = get("/ffs/saved/config1.tar");
    EXPECT_EQ(0u, archive.size() % 10240);
    std::ofstream(host_ + "/config1.tar", std::ios::binary) << archive;
    int rc;
    std::string toc = sh("tar -tvf '" + host_ + "/config1.tar'", &rc);
    ASSERT_EQ(0, rc) << toc;
    for (const std::string& name : {std::string("CONFIG/"), std::string("CONFIG/Options.cnf"),
                                    std::string("CONFIG/empty/"), "CONFIG/" + kLongDir + "/" + kLongFile})
        EXPECT_NE(std::string::npos, toc.find(name)) << name << "\n" << toc;
    std::string out = sh("cd '" + host_ + "' && tar -xf config1.tar", &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ(pattern(1500, 1), slurp(host_ + "/CONFIG/Options.cnf"));
    EXPECT_EQ(pattern(200000, 3), slurp(host_ + "/CONFIG/iac.pif"));
    EXPECT_EQ(pattern(777, 4), slurp(host_ + "/CONFIG/" + kLongDir + "/" + kLongFile));
    EXPECT_EQ("", slurp(host_ + "/CONFIG/device.map"));
    EXPECT_EQ(0, access((host_ + "/CONFIG/empty").c_str(), F_OK));

    // Our own listing and a round trip back onto the volume, where "CONFIG"
    // lands in the existing "config".
    testing::internal::CaptureStdout();
    ASSERT_EQ(OK, tarToc((char*)"/ffs/saved/config1.tar", 0));
    toc = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, toc.find("1500")) << toc;
    EXPECT_NE(std::string::npos, toc.find("CONFIG/" + kLongDir + "/" + kLongFile)) << toc;
    ASSERT_TRUE(put("/nvfs/config/Options.cnf", "changed"));
    ASSERT_EQ(0, pf_remove("/nvfs/config/iac.pif"));
    ASSERT_EQ(OK, tarExtract((char*)"/ffs/saved/config1.tar", 0, FALSE));
    EXPECT_EQ(pattern(1500, 1), get("/nvfs/config/Options.cnf"));
    EXPECT_EQ(pattern(200000, 3), get("/nvfs/config/iac.pif"));
    DIR* d = pf_opendir("/nvfs");
    int entries = 0;
    while (struct dirent* e = pf_readdir(d)) {
        entries++;
        EXPECT_STREQ("config", e->d_name);
    }
    pf_closedir(d);
    EXPECT_EQ(1, entries);
}

TEST_F(Tar, GnuTarArchivesOfEveryFormatAreExtracted) {
    std::string src = host_ + "/src";
    sh("mkdir -p '" + src + "/Saved/" + kLongDir + "' '" + src + "/Saved/none'");
    std::ofstream(src + "/Saved/Options.cnf", std::ios::binary) << pattern(3000, 5);
    std::ofstream(src + "/Saved/" + kLongDir + "/" + kLongFile, std::ios::binary) << pattern(12345, 6);
    std::ofstream(src + "/Saved/zero", std::ios::binary);
    for (const char* format : {"gnu", "ustar", "pax"}) {
        SCOPED_TRACE(format);
        std::string tarFile = host_ + "/" + format + ".tar";
        int rc;
        std::string out = sh("cd '" + src + "' && tar --format=" + format + " -cf '" + tarFile + "' Saved", &rc);
        ASSERT_EQ(0, rc) << out;
        ASSERT_TRUE(put(std::string("/ffs/") + format + ".tar", slurp(tarFile)));
        std::string dir = std::string("/nvfs/") + format;
        ASSERT_EQ(0, pf_mkdir(dir.c_str(), 0777));
        ASSERT_EQ(0, pf_chdir(dir.c_str()));
        ASSERT_EQ(OK, tarExtract((char*)(std::string("/ffs/") + format + ".tar").c_str(), 20, FALSE));
        EXPECT_EQ(pattern(3000, 5), get(dir + "/Saved/Options.cnf"));
        EXPECT_EQ(pattern(12345, 6), get(dir + "/Saved/" + kLongDir + "/" + kLongFile));
        EXPECT_EQ("", get(dir + "/Saved/zero"));
        struct stat st;
        EXPECT_EQ(0, pf_stat((dir + "/Saved/none").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

TEST_F(Tar, UnsafeNamesBadArchivesAndReadOnlyFiles) {
    // Members that climb out, and absolute ones, as a crafted archive has them.
    std::string evil = host_ + "/evil.tar";
    int rc;
    std::string out = sh("python3 -c \"import tarfile, io\n"
                         "t = tarfile.open('" + evil + "', 'w', format=tarfile.USTAR_FORMAT)\n"
                         "for n in ['../outside', '/abs/file', 'ok/../../up', 'fine']:\n"
                         "    i = tarfile.TarInfo(n); i.size = 4; t.addfile(i, io.BytesIO(b'data'))\n"
                         "t.close()\"", &rc);
    ASSERT_EQ(0, rc) << out;
    ASSERT_TRUE(put("/ffs/evil.tar", slurp(evil)));
    ASSERT_EQ(0, pf_mkdir("/nvfs/in", 0777));
    ASSERT_EQ(0, pf_chdir("/nvfs/in"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ERROR, tarExtract((char*)"/ffs/evil.tar", 0, FALSE));
    std::string msgs = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, msgs.find("../outside: refused")) << msgs;
    EXPECT_EQ("<missing>", get("/nvfs/outside"));
    EXPECT_EQ("<missing>", get("/nvfs/up"));
    EXPECT_EQ("data", get("/nvfs/in/abs/file"));
    EXPECT_EQ("data", get("/nvfs/in/fine"));

    // A damaged header stops the extraction with an error.
    std::string data = slurp(evil);
    data[512 * 6 + 10] ^= 0x55;  // inside the header of "fine"
    ASSERT_TRUE(put("/ffs/bad.tar", data));
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(ERROR, tarExtract((char*)"/ffs/bad.tar", 0, FALSE));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(ERROR, tarExtract((char*)"/ffs/missing.tar", 0, FALSE));

    // A read-only file keeps its attribute through the archive and is
    // replaced by a later extraction.
    ASSERT_TRUE(put("/nvfs/in/backup.bln", "line"));
    int fd = pf_open("/nvfs/in/backup.bln", O_RDONLY, 0);
    ASSERT_EQ(0, pf_ioctl(fd, FIOATTRIBSET, DOS_ATTR_RDONLY));
    pf_close(fd);
    ASSERT_EQ(OK, tarArchive((char*)"/ffs/ro.tar", 1, FALSE, (char*)"backup.bln"));
    ASSERT_EQ(0, pf_mkdir("/nvfs/out", 0777));
    ASSERT_EQ(0, pf_chdir("/nvfs/out"));
    ASSERT_EQ(OK, tarExtract((char*)"/ffs/ro.tar", 1, FALSE));
    ASSERT_EQ(OK, tarExtract((char*)"/ffs/ro.tar", 1, FALSE));
    EXPECT_EQ("line", get("/nvfs/out/backup.bln"));
    struct stat st;
    ASSERT_EQ(0, pf_stat("/nvfs/out/backup.bln", &st));
    EXPECT_EQ(0u, st.st_mode & 0222);

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, tarHelp());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("tarArchive"));
}

}  // namespace
