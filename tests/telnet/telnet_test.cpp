// The telnet server: the protocol parser over a connection, the remote
// shell against the host's telnet client (login, commands, logout, a second
// client refused), services per session with binary output and the limit of
// the terminal pool.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mgmt/ptelnetLib.h"
#include "mgmt/remShell.h"
#include "net/nettest.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/login.h"
#include "pf/net.h"
#include "pf/shell.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/sym.h"

namespace {

// Reads a host descriptor until text shows up (or 10 s pass); what was read.
std::string readUntil(int fd, const std::string& text, int ms = 10000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    nettest::HostBlock hb;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

void hostWrite(int fd, const std::string& t) {
    nettest::HostBlock hb;
    ASSERT_EQ(write(fd, t.data(), t.size()), (ssize_t)t.size());
}

class Telnet : public nettest::NetFixture {
   protected:
    // A router socket and the host end of its connection.
    void pair(int* router, int* host, int port) {
        int ls = nettest::listenOn(port);
        ASSERT_GE(ls, 0);
        *host = nettest::hostConnect(port);
        ASSERT_GE(*host, 0);
        *router = pf_accept(ls, nullptr, nullptr);
        ASSERT_GE(*router, 0);
        pf_close(ls);
    }
};

// The parser: what reaches the terminal and what the client is answered.
TEST_F(Telnet, ParserDeliversDataAndAnswersOptions) {
    int sock, sockHost, term, termHost;
    pair(&sock, &sockHost, nettest::port(1));
    pair(&term, &termHost, nettest::port(2));
    struct {
        const char* name;
        std::string in;
        std::string toTerminal;
        std::string toClient;
    } const cases[] = {
        {"CR LF is one CR", "ab\r\ncd", "ab\rcd", ""},
        {"CR NUL is one CR", std::string("x\r\0y", 4), "x\ry", ""},
        {"IAC IAC is 255", "a\xff\xff" "b", "a\xff" "b", ""},
        {"NOP then data", "\xff\xf1hello", "hello", ""},
        {"AYT", "\xff\xf6", "", "\r\n[yes]\r\n"},
        {"erase char and line", "\xff\xf7\xff\xf8", "\x08\x15", ""},
        {"subnegotiation skipped", "\xff\xfa\x18\x01\xff\xf0ok", "ok", ""},
        {"DO TTYPE refused", "\xff\xfd\x18", "", "\xff\xfc\x18"},
        {"WILL NAWS refused", "\xff\xfb\x1f", "", "\xff\xfe\x1f"},
        {"DO SGA agreed once", "\xff\xfd\x03\xff\xfd\x03", "", "\xff\xfb\x03"},
        {"DO ECHO after WILL ECHO: no answer", "\xff\xfd\x01", "", ""},
        {"DO BINARY: CR passes alone", std::string("\xff\xfd\x00" "a\r\nb", 7), "a\r\nb", std::string("\xff\xfb\x00", 3)},
    };
    for (const auto& c : cases) {
        TelnetSession s;
        tnSessionInit(&s, sock, -1, term);
        s.mine[1] = 1;  // the session offered ECHO
        // Across two pieces: the parser keeps its state.
        size_t half = c.in.size() / 2;
        tnInput(&s, (const UINT8*)c.in.data(), (int)half);
        tnInput(&s, (const UINT8*)c.in.data() + half, (int)(c.in.size() - half));
        pf_send(term, "|", 1, 0);
        pf_send(sock, "|", 1, 0);
        std::string t = readUntil(termHost, "|"), k = readUntil(sockHost, "|");
        EXPECT_EQ(t, c.toTerminal + "|") << c.name;
        EXPECT_EQ(k, c.toClient + "|") << c.name;
    }
    pf_close(sock);
    pf_close(term);
    close(sockHost);
    close(termHost);
}

// The host's telnet client on a terminal of its own towards router port 23.
pid_t startClient(int* master) {
    std::string port = std::to_string(netHostPort(23));
    nettest::HostBlock hb;
    pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execlp("telnet", "telnet", "127.0.0.1", port.c_str(), (char*)nullptr);
        _exit(127);
    }
    return pid;
}

bool haveTelnet() { return system("command -v telnet >/dev/null 2>&1") == 0; }

void stopClient(pid_t pid, int master) {
    kill(pid, SIGKILL);
    nettest::HostBlock hb;
    waitpid(pid, nullptr, 0);
    close(master);
}

// The remote shell with the login table's operator, ready for clients.
void remoteShellUp() {
    if (!sysSymTbl) sysSymTbl = symTblCreate(6, FALSE, nullptr);
    loginInit();
    char enc[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(loginDefaultEncrypt((char*)"quiltbox9", enc), OK);
    ASSERT_EQ(loginUserAdd((char*)"admin", enc), OK);
    shellLoginInstall(PF_FUNC(loginPrompt), 0);
    ASSERT_EQ(shellInit(0, TRUE), OK);
    ASSERT_EQ(telnetInit(4), 0);
    ASSERT_EQ(remShellInit(), 0);
}

TEST_F(Telnet, ClientLogsInRunsCommandsAndLogsOut) {
    if (!haveTelnet()) GTEST_SKIP() << "no telnet client on this host";
    if (!sysSymTbl) sysSymTbl = symTblCreate(6, FALSE, nullptr);
    ASSERT_EQ(symAdd(sysSymTbl, "logout", (char*)(void*)&logout, N_TEXT | N_EXT, 0), OK);
    remoteShellUp();
    int master = -1;
    pid_t pid = startClient(&master);
    ASSERT_GT(pid, 0);
    std::string out = readUntil(master, "login: ");
    ASSERT_NE(out.find("login: "), std::string::npos) << out;
    hostWrite(master, "admin\r");
    readUntil(master, "Password: ");
    hostWrite(master, "wrongone\r");
    out = readUntil(master, "login: ");
    EXPECT_EQ(out.find("-> "), std::string::npos) << out;
    hostWrite(master, "admin\r");
    readUntil(master, "Password: ");
    hostWrite(master, "quiltbox9\r");
    out = readUntil(master, "-> ");
    ASSERT_NE(out.find("-> "), std::string::npos) << out;
    EXPECT_EQ(out.find("quiltbox9"), std::string::npos);

    // A second client while the session holds the shell.
    int other = nettest::hostConnect(23);
    ASSERT_GE(other, 0);
    std::string refused = readUntil(other, "engaged.\r\n");
    EXPECT_NE(refused.find("\r\nSorry, this system is engaged.\r\n"), std::string::npos) << refused;
    close(other);

    hostWrite(master, "6 * 7\r");
    out = readUntil(master, "value = 42 = 0x2a");
    EXPECT_NE(out.find("value = 42 = 0x2a"), std::string::npos) << out;
    hostWrite(master, "logout\r");
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        readUntil(master, "\x01never", 100);
        nettest::HostBlock hb;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (!WIFEXITED(status)) {
        stopClient(pid, master);
        FAIL() << "telnet did not end after logout";
    }
    close(master);
    // The shell is free for the next session.
    nettest::waitFor([] { return shellLock(TRUE) == TRUE; });
    shellLock(FALSE);
}

// A client that stops the output with XOFF and leaves: the next one is
// asked to log in all the same.
TEST_F(Telnet, AnXoffLeftBehindDoesNotSilenceTheNextSession) {
    if (!haveTelnet()) GTEST_SKIP() << "no telnet client on this host";
    remoteShellUp();
    int raw = nettest::hostConnect(23);
    ASSERT_GE(raw, 0);
    std::string out = readUntil(raw, "login: ");
    ASSERT_NE(out.find("login: "), std::string::npos) << out;
    hostWrite(raw, "\x13");
    readUntil(raw, "\x01never", 300);
    close(raw);
    nettest::waitFor([] { return shellLock(TRUE) == TRUE; });
    shellLock(FALSE);
    int master = -1;
    pid_t pid = startClient(&master);
    ASSERT_GT(pid, 0);
    out = readUntil(master, "login: ");
    EXPECT_NE(out.find("login: "), std::string::npos) << out;
    stopClient(pid, master);
}

// A client that never logs in gives the shell back after the time-out.
TEST_F(Telnet, ALoginNeverGivenFreesTheShell) {
    kernelClockMode(KCLOCK_REAL, 1.0);
    remoteShellUp();
    remShellLoginTimeout = 2;
    int raw = nettest::hostConnect(23);
    ASSERT_GE(raw, 0);
    std::string out = readUntil(raw, "login: ");
    ASSERT_NE(out.find("login: "), std::string::npos) << out;
    EXPECT_FALSE(shellLock(TRUE));  // the session holds it
    out = readUntil(raw, "timed out", 6000);
    EXPECT_NE(out.find("Login timed out."), std::string::npos) << out;
    nettest::waitFor([] { return shellLock(TRUE) == TRUE; });
    shellLock(FALSE);
    close(raw);
    remShellLoginTimeout = 60;
}

// A service per session: its function's output, 0xFF included, reaches the
// client as IAC IAC; the pool of terminals bounds the sessions.
int binaryService(int) {
    const char bytes[] = "A\xff" "B";
    pf_write(STD_OUT, bytes, 3);
    return 0;
}

// Holds its session until the client types q.
int holdService(int) {
    char c = 0;
    while (c != 'q' && pf_read(STD_IN, &c, 1) == 1) {
    }
    return 0;
}

TEST_F(Telnet, ServiceOutputIsEscapedAndThePoolIsBounded) {
    ASSERT_EQ(telnetInit(2), 0);
    EXPECT_EQ(telnetInit(2), -1);  // once
    ASSERT_EQ(telnetCallAdd((char*)"Bin", nettest::port(3), PF_FUNC(binaryService), 0, 100, 0, 8000), 0);
    ASSERT_EQ(telnetCallAdd((char*)"Hold", nettest::port(4), PF_FUNC(holdService), 0, 100, 0, 8000), 0);
    nettest::idle(100);
    int c = -1;
    nettest::waitFor([&] { return (c = nettest::hostConnect(nettest::port(3))) >= 0; });
    std::string got = readUntil(c, "B");
    EXPECT_NE(got.find("A\xff\xff" "B"), std::string::npos);
    EXPECT_EQ(got.substr(0, 3), "\xff\xfb\x01");  // WILL ECHO first
    close(c);
    // That session's terminal is given back once it has ended.
    nettest::waitFor([] {
        char a[32] = "", b[32] = "";
        bool two = telnetPtyAlloc(a) == 0 && telnetPtyAlloc(b) == 0;
        telnetPtyFree(a);
        telnetPtyFree(b);
        return two;
    });
    // Two terminals: two held sessions, the third is turned away.
    int h1 = nettest::hostConnect(nettest::port(4));
    int h2 = nettest::hostConnect(nettest::port(4));
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    readUntil(h1, "\xff\xfb\x01");
    readUntil(h2, "\xff\xfb\x01");
    int h3 = nettest::hostConnect(nettest::port(4));
    ASSERT_GE(h3, 0);
    std::string t = readUntil(h3, "connection.\r\n");
    EXPECT_NE(t.find("\r\nSorry, trouble to establish connection.\r\n"), std::string::npos) << testing::PrintToString(t);
    close(h3);
    close(h1);
    close(h2);
}

}  // namespace
