// The FTP server against a real client (curl): logins from the login
// table, listing, storing and retrieving files on /nvfs, refused logins,
// and two routers with different port offsets side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "net/nettest.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ftpLib.h"
#include "pf/ramdrv.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/login.h"
#include "pf/netDrv.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/net.h"

namespace {

using ktest::slurp;
using ktest::writeFile;
using nettest::runHost;


// /nvfs on a scratch host directory, the user "admin" in the login table,
// the FTP server running.
class Ftpd : public nettest::NetFixture {
   protected:
    std::string dir, url;
    void SetUp() override {
        NetFixture::SetUp();
        dir = ktest::tempDir("ftpdtest");
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/nvfs").c_str(), 0755);
        ASSERT_EQ(hostFsDevCreate("/nvfs", (dir + "/nvfs").c_str()), OK);
        loginInit();
        char enc[LOGIN_ENCRYPTED_LEN + 1];
        ASSERT_EQ(loginDefaultEncrypt((char*)"quiltbox9", enc), OK);
        ASSERT_EQ(loginUserAdd((char*)"admin", enc), OK);
        ASSERT_EQ(ftpdInit(PF_FUNC(loginUserVerify), 0), OK);
        url = "ftp://127.0.0.1:" + std::to_string(netHostPort(21));
    }
    void TearDown() override {
        ftpdDelete();
        runHost("rm -rf " + dir);
    }
    int curl(const std::string& args, std::string* out = nullptr) {
        return runHost("curl -s -S --max-time 20 " + args, out);
    }
};

TEST_F(Ftpd, ClientStoresListsAndRetrievesOnNvfs) {
    std::string data;
    for (int k = 0; k < 5000; k++) data += "line " + std::to_string(k) + "\n";
    data += std::string("\r\n\0\xff binary tail", 17);
    writeFile(dir + "/up.bin", data);
    ASSERT_EQ(curl("--user admin:quiltbox9 -T " + dir + "/up.bin " + url + "/nvfs/up.bin"), 0);
    EXPECT_EQ(slurp(dir + "/nvfs/up.bin"), data);  // stored byte for byte

    std::string list;
    ASSERT_EQ(curl("--user admin:quiltbox9 " + url + "/nvfs/", &list), 0);
    EXPECT_NE(list.find("up.bin"), std::string::npos) << list;
    EXPECT_NE(list.find(std::to_string(data.size())), std::string::npos) << list;

    ASSERT_EQ(curl("--user admin:quiltbox9 -o " + dir + "/down.bin " + url + "/nvfs/up.bin"), 0);
    EXPECT_EQ(slurp(dir + "/down.bin"), data);

    // Names only, and an absolute path from the login directory.
    std::string names;
    ASSERT_EQ(curl("--user admin:quiltbox9 -l " + url + "/%2Fnvfs/", &names), 0);
    names.erase(std::remove(names.begin(), names.end(), '\r'), names.end());
    EXPECT_EQ(names, "up.bin\n");

    std::string err;
    EXPECT_NE(curl("--user admin:quiltbox9 -o /dev/null " + url + "/nvfs/missing.txt", &err), 0);
}

TEST_F(Ftpd, WrongPassPhraseIsRefused) {
    std::string out;
    int rc = curl("--user admin:wrongpass " + url + "/nvfs/", &out);
    EXPECT_EQ(rc, 67) << out;  // curl: login denied
    rc = curl("--user nobody:quiltbox9 " + url + "/nvfs/", &out);
    EXPECT_EQ(rc, 67) << out;
    // Nothing is served before a login.
    rc = curl("-o /dev/null --ftp-method nocwd -Q 'NOOP' " + url + "/nvfs/x", &out);
    EXPECT_NE(rc, 0);
}

TEST_F(Ftpd, AFailedUploadLeavesNoPartOfTheFile) {
    // A DOS volume of 100 KB, far smaller than the upload.
    ASSERT_EQ(dosFsLibInit(0), OK);
    BLK_DEV* blk = ramDevCreate(nullptr, 512, 0, 200, 0);
    ASSERT_NE(blk, nullptr);
    CBIO_DEV_ID cb = dcacheDevCreate(blk, nullptr, 16384, (char*)"/small");
    ASSERT_NE(cb, nullptr);
    ASSERT_EQ(dosFsDevCreate((char*)"/small", cb, 8, 0), OK);
    ASSERT_EQ(dosFsVolFormat((void*)"/small", DOS_OPT_QUIET, nullptr), OK);
    writeFile(dir + "/big.bin", std::string(1 << 20, 'q'));
    std::string out;
    int rc = curl("--user admin:quiltbox9 -T " + dir + "/big.bin " + url + "/%2Fsmall/big.bin", &out);
    EXPECT_EQ(rc, 18) << out;  // "got 452": the refusal, not a reset connection
    EXPECT_NE(out.find("452"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(pf_stat("/small/big.bin", &st), 0);
    // The space is free again for a file that fits.
    writeFile(dir + "/fits.bin", std::string(40000, 'f'));
    EXPECT_EQ(curl("--user admin:quiltbox9 -T " + dir + "/fits.bin " + url + "/%2Fsmall/fits.bin", &out), 0) << out;
    ASSERT_EQ(pf_stat("/small/fits.bin", &st), 0);
    EXPECT_EQ(st.st_size, 40000);
}

TEST_F(Ftpd, FeatReplyIsWholeForPythonsClient) {
    std::string out;
    std::string py = "import ftplib; f = ftplib.FTP(); f.connect('127.0.0.1', " + std::to_string(netHostPort(21)) +
                     ", timeout=5); f.login('admin', 'quiltbox9'); print(repr(f.sendcmd('FEAT'))); f.quit()";
    ASSERT_EQ(runHost("python3 -c \"" + py + "\" 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("211 End"), std::string::npos) << out;
}

// One transfer in ASCII mode with the client routines: what came back on
// the data connection for RETR, nothing for STOR of data.
std::string asciiXfer(const char* cmd, const char* file, const std::string& data = "") {
    int c = ftpHookup((char*)"127.0.0.1");
    EXPECT_GE(c, 0);
    EXPECT_EQ(ftpLogin(c, (char*)"admin", (char*)"quiltbox9", nullptr), OK);
    EXPECT_EQ(ftpCommand(c, (char*)"TYPE A", 0, 0, 0, 0, 0, 0), FTP_COMPLETE);
    int d = ftpDataConnInitPassive(c);
    EXPECT_GE(d, 0);
    EXPECT_EQ(ftpCommand(c, (char*)cmd, (int)(intptr_t)file, 0, 0, 0, 0, 0), FTP_PRELIM);
    std::string got;
    if (!data.empty()) {
        pf_send(d, data.data(), data.size(), 0);
    } else {
        char buf[256];
        ssize_t n;
        while ((n = pf_recv(d, buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
    }
    pf_close(d);
    EXPECT_EQ(ftpReplyGet(c, FALSE), FTP_COMPLETE);
    pf_close(c);
    return got;
}

TEST_F(Ftpd, AsciiModeTranslatesLineEnds) {
    writeFile(dir + "/nvfs/text.txt", "one\ntwo\n");
    EXPECT_EQ(asciiXfer("RETR /nvfs/%s", "text.txt"), "one\r\ntwo\r\n");
    asciiXfer("STOR /nvfs/%s", "crlf.txt", "a\r\nb\rc\r\n");
    EXPECT_EQ(slurp(dir + "/nvfs/crlf.txt"), "a\nb\rc\n");  // a lone CR stays
    // A command with a line end inside is refused before it is sent.
    int c = ftpHookup((char*)"127.0.0.1");
    ASSERT_GE(c, 0);
    EXPECT_EQ(ftpCommand(c, (char*)"USER %s", (int)(intptr_t)"admin\r\nDELE x", 0, 0, 0, 0, 0), -1);
    pf_close(c);
}

TEST_F(Ftpd, ActiveDataGoesOnlyToTheClient) {
    writeFile(dir + "/nvfs/a.txt", "active");
    std::string out;
    ASSERT_EQ(curl("--user admin:quiltbox9 -P 127.0.0.1 " + url + "/nvfs/a.txt", &out), 0) << out;
    EXPECT_EQ(out, "active");
    // A data connection to a third party is refused.
    int c = ftpHookup((char*)"127.0.0.1");
    ASSERT_GE(c, 0);
    ASSERT_EQ(ftpLogin(c, (char*)"admin", (char*)"quiltbox9", nullptr), OK);
    EXPECT_EQ(ftpCommand(c, (char*)"PORT 10,0,0,1,4,1", 0, 0, 0, 0, 0, 0), FTP_ERROR);
    EXPECT_EQ(ftpCommand(c, (char*)"PORT 127,0,0,1,0,80", 0, 0, 0, 0, 0, 0), FTP_ERROR);  // reserved port
    pf_close(c);
}

// A host port can be 52787, a well-known router port, as an ephemeral
// port of the host's: a data connection to or from it reaches that port.
constexpr int kWellKnownHostPort = 52787;

TEST_F(Ftpd, AClientsDataPortOfAWellKnownNumberIsReached) {
    writeFile(dir + "/nvfs/a.txt", "active");
    writeFile(dir + "/port.py",
              "import ftplib, socket, sys\n"
              "l = socket.socket()\n"
              "l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "try:\n"
              "    l.bind(('127.0.0.1', " + std::to_string(kWellKnownHostPort) + "))\n"
              "except OSError:\n"
              "    sys.exit(77)\n"
              "l.listen(1)\n"
              "l.settimeout(10)\n"
              "f = ftplib.FTP()\n"
              "f.connect('127.0.0.1', " + std::to_string(netHostPort(21)) + ", timeout=10)\n"
              "f.login('admin', 'quiltbox9')\n"
              "f.sendport('127.0.0.1', " + std::to_string(kWellKnownHostPort) + ")\n"
              "f.voidcmd('TYPE I')\n"
              "f.sendcmd('RETR /nvfs/a.txt')\n"
              "c, _ = l.accept()\n"
              "c.settimeout(10)\n"
              "data = b''\n"
              "while True:\n"
              "    b = c.recv(100)\n"
              "    if not b:\n"
              "        break\n"
              "    data += b\n"
              "print(data.decode())\n"
              "f.voidresp()\n"
              "f.quit()\n");
    std::string out;
    int rc = runHost("python3 " + dir + "/port.py 2>&1", &out);
    if (rc == 77) GTEST_SKIP() << "host port " << kWellKnownHostPort << " is taken";
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "active\n");
}

class FtpClient : public nettest::NetFixture {};

// A host listener on 127.0.0.1:port; -1 when the port is taken.
int hostListener(int port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) {
        close(l);
        return -1;
    }
    return l;
}

TEST_F(FtpClient, APassiveDataPortOfAWellKnownNumberIsReached) {
    // A server on the host whose passive data port is that number.
    int data = hostListener(kWellKnownHostPort);
    if (data < 0) GTEST_SKIP() << "host port " << kWellKnownHostPort << " is taken";
    int ctl = hostListener(nettest::port(7));
    ASSERT_GE(ctl, 0);
    std::thread server([&] {
        int c = accept(ctl, nullptr, nullptr);
        char buf[64];
        if (c < 0 || read(c, buf, sizeof buf) <= 0) return;  // PASV
        std::string reply = "227 Entering Passive Mode (127,0,0,1," + std::to_string(kWellKnownHostPort >> 8) + "," +
                            std::to_string(kWellKnownHostPort & 255) + ")\r\n";
        if (write(c, reply.data(), reply.size()) < 0) return;
        int d = accept(data, nullptr, nullptr);
        if (d >= 0 && write(d, "passive", 7) == 7) close(d);
        close(c);
    });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)nettest::port(7));
    int c = pf_socket(AF_INET, SOCK_STREAM, 0);
    bool connected = c >= 0 && pf_connect(c, (sockaddr*)&a, sizeof a) == 0;
    int d = connected ? ftpDataConnInitPassive(c) : -1;
    std::string got;
    if (d >= 0) {
        char buf[16];
        ssize_t n;
        while ((n = pf_recv(d, buf, sizeof buf, 0)) > 0) got.append(buf, (size_t)n);
        pf_close(d);
    }
    if (c >= 0) pf_close(c);
    {
        nettest::HostBlock hb;
        // A server still waiting for a connection that never comes gives up.
        shutdown(ctl, SHUT_RDWR);
        shutdown(data, SHUT_RDWR);
        server.join();
    }
    close(ctl);
    close(data);
    EXPECT_TRUE(connected);
    EXPECT_GE(d, 0);
    EXPECT_EQ(got, "passive");
}

TEST_F(Ftpd, RemoteFileDeviceOverFtp) {
    // The boot host here is the router's own server on loopback.
    ASSERT_EQ(netDevCreate((char*)"bootHost:", (char*)"127.0.0.1", PROTO_FTP), OK);
    ASSERT_EQ(remCurIdSet((char*)"admin", (char*)"quiltbox9"), OK);
    int fd = pf_open("bootHost:/nvfs/remote.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pf_write(fd, "over ftp\n", 9), 9);
    ASSERT_EQ(pf_close(fd), 0);  // stored here
    EXPECT_EQ(slurp(dir + "/nvfs/remote.txt"), "over ftp\n");

    writeFile(dir + "/nvfs/big.bin", std::string(100000, 'z'));
    fd = pf_open("bootHost:/nvfs/big.bin", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[3000];
    ssize_t n;
    while ((n = pf_read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    EXPECT_EQ(got, std::string(100000, 'z'));
    pf_close(fd);

    EXPECT_LT(pf_open("bootHost:/nvfs/none.txt", O_RDONLY, 0), 0);
    EXPECT_EQ(netDevCreate((char*)"rsh:", (char*)"127.0.0.1", PROTO_RSH), ERROR);
    remCurIdSet((char*)"admin", (char*)"wrongpass");
    EXPECT_LT(pf_open("bootHost:/nvfs/remote.txt", O_RDONLY, 0), 0);
}

// A router in a process of its own: its port offset, its own /nvfs holding
// one file named after it, its FTP server. Says "ready" on the pipe's write
// end and runs until the read end of the second pipe closes.
[[noreturn]] void routerProcess(int offset, const std::string& nvfs, int readyFd, int stopFd) {
    setenv("BF_PORT_OFFSET", std::to_string(offset).c_str(), 1);
    {
        ktest::AsTask self(100);
        iosInit(30, 50, "/null");
        netLibInit();
        hostFsDevCreate("/nvfs", nvfs.c_str());
        loginInit();
        char enc[LOGIN_ENCRYPTED_LEN + 1];
        loginDefaultEncrypt((char*)"quiltbox9", enc);
        loginUserAdd((char*)"admin", enc);
        bool ok = ftpdInit(PF_FUNC(loginUserVerify), 0) == OK;
        {
            nettest::HostBlock hb;
            if (write(readyFd, ok ? "r" : "f", 1) != 1) _exit(2);
            char c;
            while (read(stopFd, &c, 1) > 0) {
            }
            _exit(0);  // the process ends with its router
        }
    }
    _exit(0);
}

TEST(FtpdTwoRouters, RunSideBySideWithTheirOwnOffsets) {
    std::string dir = ktest::tempDir("ftpd2");
    ASSERT_FALSE(dir.empty());
    // Two slots of their own: these ports meet no other test's.
    int first = nettest::slot(), second = nettest::slotTake();
    ASSERT_GE(second, 0);
    const int offsets[2] = {nettest::slotOffset(first), nettest::slotOffset(second)};
    pid_t pids[2];
    int stop[2][2];
    for (int k = 0; k < 2; k++) {
        std::string nvfs = dir + "/r" + std::to_string(k);
        mkdir(nvfs.c_str(), 0755);
        writeFile(nvfs + "/router" + std::to_string(k), "x");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(stop[k]), 0);
        pids[k] = fork();
        ASSERT_GE(pids[k], 0);
        if (pids[k] == 0) {
            close(ready[0]);
            for (int j = 0; j <= k; j++) close(stop[j][1]);
            routerProcess(offsets[k], nvfs, ready[1], stop[k][0]);
        }
        close(ready[1]);
        close(stop[k][0]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        EXPECT_EQ(c, 'r') << "router " << k;
    }
    for (int k = 0; k < 2; k++) {
        std::string out;
        std::string u = "ftp://127.0.0.1:" + std::to_string(21 + offsets[k]) + "/nvfs/";
        EXPECT_EQ(runHost("curl -s -S -l --max-time 20 --user admin:quiltbox9 " + u, &out), 0) << out;
        EXPECT_NE(out.find("router" + std::to_string(k)), std::string::npos) << out;
        EXPECT_EQ(out.find("router" + std::to_string(1 - k)), std::string::npos) << out;
    }
    for (int k = 0; k < 2; k++) {
        close(stop[k][1]);
        int st = 0;
        waitpid(pids[k], &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    runHost("rm -rf " + dir);
}

}  // namespace
