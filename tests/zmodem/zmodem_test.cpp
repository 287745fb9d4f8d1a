// ZMODEM receive against lrzsz's sz: rz runs in a task whose terminal is a
// connection from the host, where sz sends its files; what is written must
// be byte for byte what was sent, inside the volumes only, within the room.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <fcntl.h>
#include <random>
#include <string>

#include "mgmt/rz.h"
#include "net/nettest.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/net.h"
#include "pf/ramdrv.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "support/host.h"

namespace {

#ifdef BF_EXEC_EMULATOR
const std::string kMkImage = BF_EXEC_EMULATOR " " BF_MKIMAGE;
#else
const std::string kMkImage = BF_MKIMAGE;
#endif

bool haveSz() { return system("command -v sz >/dev/null 2>&1") == 0; }

class Zmodem : public nettest::NetFixture {
   protected:
    void SetUp() override {
        NetFixture::SetUp();
        kernelClockMode(KCLOCK_REAL, 1.0);
        ASSERT_EQ(dosFsLibInit(0), OK);
        BLK_DEV* b = ramDevCreate(nullptr, 512, 0, 2048, 0);  // 1 MiB
        ASSERT_EQ(dosFsDevCreate((char*)"/ffs", b, 20, 0), OK);
        ASSERT_EQ(dosFsVolFormat((void*)"/ffs", 0, nullptr), OK);
        ASSERT_EQ(pf_mkdir("/ffs/up", 0777), OK);
        ioDefPathSet((char*)"/ffs");
        dir_ = ktest::tempDir("bfzm");
    }
    void TearDown() override { ktest::removeTree(dir_); }

    // Runs rz on a connection that the host's sz (with args) sends over;
    // the transfer result.
    // With left, what the terminal still gives its next reader once rz has
    // ended (read for a second).
    int transfer(const std::string& args, std::string* left = nullptr) {
        int ls = nettest::listenOn(nettest::port(1));
        EXPECT_GE(ls, 0);
        std::atomic<int> result{1};
        ktest::spawn("tRz", 100, [&] {
            int s = pf_accept(ls, nullptr, nullptr);
            if (s < 0) return;
            ioTaskStdSet(0, STD_IN, s);
            ioTaskStdSet(0, STD_OUT, s);
            int r = rz();
            if (left) {
                timeval tv{1, 0};
                pf_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[256];
                for (ssize_t n; (n = pf_recv(s, buf, sizeof buf, 0)) > 0;) left->append(buf, (size_t)n);
            }
            result = r;
            pf_close(s);
        }, 32768);
        std::string cmd = "cd " + dir_ + " && bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                          std::to_string(nettest::port(1)) + " && timeout 60 sz -q " + args + " <&3 >&3'";
        nettest::runHost(cmd, &szOut_);
        nettest::waitFor([&] { return result != 1; });
        pf_close(ls);
        return result;
    }
    std::string readBack(const std::string& path) {
        std::string got;
        int fd = pf_open(path.c_str(), O_RDONLY, 0);
        if (fd < 0) return "<missing>";
        char buf[4096];
        int n;
        while ((n = (int)pf_read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
        pf_close(fd);
        return got;
    }
    // Runs sz(name) on a connection that the host's rz receives from (into
    // the test's folder); the transfer result. With spoilAt, the byte the
    // sender writes at that offset of its output is damaged on the way.
    int send(const std::string& name, long spoilAt = -1) {
        int ls = nettest::listenOn(nettest::port(2));
        EXPECT_GE(ls, 0);
        std::atomic<int> result{1};
        ktest::spawn("tSz", 100, [&] {
            int s = pf_accept(ls, nullptr, nullptr);
            if (s < 0) return;
            ioTaskStdSet(0, STD_IN, s);
            ioTaskStdSet(0, STD_OUT, s);
            zmOverrideLockout = 1;
            if (spoilAt < 0) {
                result = sz((char*)name.c_str());
            } else {
                Spoiler sp{s, spoilAt, 0};
                ZmLine line = {Spoiler::read, Spoiler::write, nullptr, &sp};
                result = szLine(&line, name.c_str());
            }
            pf_close(s);
        }, 32768);
        std::string cmd = "mkdir -p " + dir_ + "/got && cd " + dir_ + "/got && bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                          std::to_string(nettest::port(2)) + " && timeout 60 rz -q -y <&3 >&3'";
        nettest::runHost(cmd, &szOut_);
        nettest::waitFor([&] { return result != 1; });
        pf_close(ls);
        return result;
    }
    // A line on a socket that damages one byte of what is written.
    struct Spoiler {
        int fd;
        long at, sent;
        static int read(void* arg, UINT8* buf, int max, int ticks) {
            int fd = static_cast<Spoiler*>(arg)->fd;
            for (int k = 0;; k++) {
                int waiting = 0;
                if (pf_ioctl(fd, FIONREAD, (int)(intptr_t)&waiting) == OK && waiting > 0) {
                    int n = (int)pf_read(fd, buf, (size_t)(waiting < max ? waiting : max));
                    return n > 0 ? n : -1;
                }
                if (k >= ticks) return 0;
                taskDelay(1);
            }
        }
        static void write(void* arg, const UINT8* buf, int n) {
            Spoiler* sp = static_cast<Spoiler*>(arg);
            std::string out(reinterpret_cast<const char*>(buf), (size_t)n);
            if (sp->at >= sp->sent && sp->at < sp->sent + n) out[(size_t)(sp->at - sp->sent)] ^= 0x01;
            sp->sent += n;
            pf_write(sp->fd, out.data(), out.size());
        }
    };
    void putFile(const std::string& path, const std::string& data) {
        int fd = pf_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(pf_write(fd, data.data(), data.size()), (ssize_t)data.size());
        pf_close(fd);
    }
    std::string dir_;
    std::string szOut_;
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(g() & 0xFF);
    // The bytes ZMODEM escapes, in a run.
    for (unsigned char c : {0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0xFF, 0x7F})
        if (n > 64) s[n / 2 + (c & 31)] = (char)c;
    return s;
}

TEST_F(Zmodem, SzFilesArriveByteForByte) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    std::string a = randomBytes(3000, 1), b = randomBytes(70000, 2), e;
    ktest::writeFile(dir_ + "/a.txt", a);
    ktest::writeFile(dir_ + "/b.dat", b);
    ktest::writeFile(dir_ + "/empty", e);
    EXPECT_EQ(transfer("a.txt b.dat empty"), 0) << szOut_;
    EXPECT_EQ(readBack("/ffs/a.txt"), a);
    EXPECT_EQ(readBack("/ffs/b.dat"), b);
    EXPECT_EQ(readBack("/ffs/empty"), e);
}

TEST_F(Zmodem, AContainerSentAsCfgIsHeldAndLoaded) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    std::string nv = ktest::tempDir("bfzmld");
    ::mkdir((nv + "/config").c_str(), 0777);
    ASSERT_EQ(hostFsDevCreate((char*)"/nvfs", nv.c_str()), OK);
    ktest::writeFile(dir_ + "/hello.txt", "loaded through zmodem\n");
    std::string out;
    ASSERT_EQ(nettest::runHost(kMkImage + " -o " + dir_ + "/x.cfg " + dir_ + "/hello.txt=/nvfs/config", &out),
              0) << out;
    EXPECT_EQ(transfer("x.cfg"), 0) << szOut_;
    EXPECT_EQ(ktest::slurp(nv + "/config/hello.txt"), "loaded through zmodem\n");
    EXPECT_EQ(readBack("/ffs/x.cfg"), "<missing>");  // held, never written as a file
    ktest::removeTree(nv);
}

// A command the sender asks to run is refused, and nothing of it is left
// for the shell that reads the terminal next.
TEST_F(Zmodem, ARefusedCommandLeavesNothingForTheShell) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    std::string left;
    EXPECT_EQ(transfer("-c version", &left), -8) << szOut_;
    EXPECT_EQ(left.find("version"), std::string::npos) << left;
    EXPECT_EQ(left.find('*'), std::string::npos) << left;  // nor any frame
}

TEST_F(Zmodem, AFileLargerThanTheVolumeIsRefusedBeforeAnythingIsAllocated) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    ktest::writeFile(dir_ + "/big.dat", randomBytes(2 * 1024 * 1024, 3));
    EXPECT_EQ(transfer("big.dat"), -9) << szOut_;
    EXPECT_EQ(readBack("/ffs/big.dat"), "<missing>");
}

TEST_F(Zmodem, SzSendsAFileThatRzReceives) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    std::string data = randomBytes(50000, 4);
    putFile("/ffs/up/out.dat", data);
    EXPECT_EQ(send("/ffs/up/out.dat"), 0) << szOut_;
    EXPECT_EQ(ktest::slurp(dir_ + "/got/out.dat"), data);
    errno = 0;
    EXPECT_EQ(sz(nullptr), -1);
    EXPECT_EQ(sz((char*)""), -1);
}

// A device that streams bytes and cannot be positioned (a character
// device, as a terminal line is).
struct StreamDev {
    DEV_HDR hdr;
    std::string data;
    size_t at = 0;
};
int streamOpen(StreamDev* d, char*, int, int) {
    d->at = 0;
    return (int)(intptr_t)d;
}
int streamClose(StreamDev*) { return OK; }
int streamRead(StreamDev* d, char* buf, int n) {
    size_t k = std::min((size_t)n, d->data.size() - d->at);
    k = std::min(k, (size_t)700);  // a line gives what it has
    d->data.copy(buf, k, d->at);
    d->at += k;
    return (int)k;
}
int streamIoctl(StreamDev*, int function, int arg) {
    if (function == FIOFSTATGET) {
        struct stat* st = reinterpret_cast<struct stat*>(arg);
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0644;
        return OK;
    }
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

// Input that cannot be positioned is sent from the transmit buffer, the
// receiver acknowledging within the window. With a byte damaged on the
// line the receiver asks for the data again from where it went wrong, and
// the sender goes back there: by its transmit buffer for such input, by
// the file itself when the sender has run further ahead. Every byte
// arrives.
TEST_F(Zmodem, SzSendsFromItsBufferAndGoesBackWhereTheReceiverAsks) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    static StreamDev dev;
    dev.data = randomBytes(100000, 11);
    int drv = iosDrvInstall(PF_FUNC(streamOpen), nullptr, PF_FUNC(streamOpen), PF_FUNC(streamClose),
                            PF_FUNC(streamRead), nullptr, PF_FUNC(streamIoctl));
    ASSERT_NE(drv, ERROR);
    ASSERT_EQ(iosDevAdd(&dev.hdr, "/stream", drv), OK);
    std::string file = randomBytes(300000, 12);
    putFile("/ffs/up/far.dat", file);
    struct {
        const char* name;
        const std::string* data;
        long spoilAt;
    } cases[] = {
        {"/stream", &dev.data, -1},
        {"/stream", &dev.data, 30000},
        {"/stream", &dev.data, 90000},
        {"/ffs/up/far.dat", &file, 40000},
        {"/ffs/up/far.dat", &file, 250000},
    };
    for (auto& c : cases) {
        const char* base = strrchr(c.name, '/') + 1;
        ::unlink((dir_ + "/got/" + base).c_str());
        EXPECT_EQ(send(c.name, c.spoilAt), 0) << c.name << " " << c.spoilAt << ": " << szOut_;
        std::string got = ktest::slurp(dir_ + "/got/" + base);
        EXPECT_EQ(got.size(), c.data->size()) << c.name << " " << c.spoilAt;
        EXPECT_TRUE(got == *c.data) << c.name << " " << c.spoilAt;
    }
    iosDevDelete(&dev.hdr);
}

TEST_F(Zmodem, SzOfAConfigurationSendsAndRemovesTheBackupItWrote) {
    if (!haveSz()) GTEST_SKIP() << "lrzsz missing";
    std::string nv = ktest::tempDir("bfzmnv");
    ::mkdir((nv + "/config").c_str(), 0777);
    ::mkdir((nv + "/mgmt").c_str(), 0777);
    ktest::writeFile(nv + "/config/Options.cnf", "options\n");
    ktest::writeFile(nv + "/mgmt/hosts", "10.0.0.9 timehost\n");
    ASSERT_EQ(hostFsDevCreate((char*)"/nvfs", nv.c_str()), OK);
    putFile("/ffs/conf.cfg", "a file of the current directory");
    EXPECT_EQ(send("conf.cfg"), 0) << szOut_;
    std::string got = ktest::slurp(dir_ + "/got/conf.cfg");
    EXPECT_NE(got.find("timehost"), std::string::npos);  // the backup, not the file of /ffs
    EXPECT_FALSE(ktest::exists(nv + "/conf.cfg"));  // the backup is gone
    EXPECT_EQ(readBack("/ffs/conf.cfg"), "a file of the current directory");
    ktest::removeTree(nv);
}

TEST_F(Zmodem, ReceivedPathsStayInsideTheVolumes) {
    ASSERT_EQ(ioDefPathSet((char*)"/ffs/up"), OK);
    struct {
        const char* name;
        const char* full;  // nullptr: refused
    } const cases[] = {
        {"a.txt", "/ffs/up/a.txt"},
        {"sub/./b.txt", "/ffs/up/sub/b.txt"},
        {"/nvfs/config/x.txt", "/nvfs/config/x.txt"},
        {"../a.txt", nullptr},
        {"sub/../../a.txt", nullptr},
        {"/nvfs/../ffs/a", nullptr},
        {"/tyCo/0", nullptr},
        {"/ffs", nullptr},
        {"host:/etc/passwd", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        char full[257] = {};
        int r = zmPathResolve(c.name, full);
        if (c.full) {
            EXPECT_EQ(r, 0) << c.name;
            EXPECT_STREQ(full, c.full) << c.name;
        } else {
            EXPECT_EQ(r, -1) << c.name << " -> " << full;
        }
    }
    ASSERT_EQ(ioDefPathSet((char*)"/null"), OK);  // a current directory on another device
    char full[257];
    EXPECT_EQ(zmPathResolve("a.txt", full), -1);
}

}  // namespace
