// The rlogin server against a real client (rlogin on a host terminal): the
// client reaches the target shell, runs a command and logs out, and the
// shell goes back to the console.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "net/nettest.h"
#include "pf/kernel.h"
#include "pf/login.h"
#include "pf/net.h"
#include "pf/rlogLib.h"
#include "pf/shell.h"
#include "pf/sym.h"

namespace {

// Reads the client's terminal until text shows up (or 10 s pass); what was
// read.
std::string readUntil(int master, const std::string& text) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    nettest::HostBlock hb;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// Starts the rlogin client as user admin on a terminal of its own, towards
// the router's rlogin port; its process id (the terminal in *master).
pid_t startClient(int* master) {
    std::string port = std::to_string(netHostPort(513));
    nettest::HostBlock hb;
    pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execlp("rlogin", "rlogin", "-p", port.c_str(), "-l", "admin", "127.0.0.1", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

bool haveRlogin() { return system("command -v rlogin >/dev/null 2>&1") == 0; }

class Rlogin : public nettest::NetFixture {};

TEST_F(Rlogin, ClientReachesTheShell) {
    if (!haveRlogin()) GTEST_SKIP() << "no rlogin client on this host";
    // The shell finds its logout command in the symbol table.
    if (!sysSymTbl) sysSymTbl = symTblCreate(6, FALSE, nullptr);
    ASSERT_EQ(symAdd(sysSymTbl, "logout", (char*)(void*)&logout, N_TEXT | N_EXT, 0), OK);
    ASSERT_EQ(shellInit(0, TRUE), OK);
    ASSERT_EQ(rlogInit(), OK);
    int master = -1;
    pid_t pid = startClient(&master);
    ASSERT_GT(pid, 0);
    std::string out = readUntil(master, "-> ");
    ASSERT_NE(out.find("-> "), std::string::npos) << out;
    {
        nettest::HostBlock hb;
        ASSERT_EQ(write(master, "42\r", 3), 3);
    }
    out = readUntil(master, "value = 42 = 0x2a");
    EXPECT_NE(out.find("value = 42 = 0x2a"), std::string::npos) << out;
    {
        nettest::HostBlock hb;
        ASSERT_EQ(write(master, "logout\r", 7), 7);
    }
    // The session ends and the client leaves.
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        readUntil(master, "\x01never");  // drains the terminal for a moment
        nettest::HostBlock hb;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        nettest::HostBlock hb;
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "rlogin did not end after logout";
    }
    close(master);
    // The next client gets the shell again.
    nettest::waitFor([] { return shellLock(TRUE) == TRUE; });
    shellLock(FALSE);
}

// With the shell's login routine installed, the remote user logs in first;
// the user name the rlogin protocol carries is not trusted.
TEST_F(Rlogin, ShellAsksTheRemoteUserToLogIn) {
    if (!haveRlogin()) GTEST_SKIP() << "no rlogin client on this host";
    loginInit();
    char enc[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(loginDefaultEncrypt((char*)"quiltbox9", enc), OK);
    ASSERT_EQ(loginUserAdd((char*)"admin", enc), OK);
    shellLoginInstall(PF_FUNC(loginPrompt), 0);
    ASSERT_EQ(shellInit(0, TRUE), OK);
    ASSERT_EQ(rlogInit(), OK);
    int master = -1;
    pid_t pid = startClient(&master);
    ASSERT_GT(pid, 0);
    auto say = [&](const char* t) {
        nettest::HostBlock hb;
        ASSERT_EQ(write(master, t, strlen(t)), (ssize_t)strlen(t));
    };
    std::string out = readUntil(master, "login: ");
    ASSERT_NE(out.find("login: "), std::string::npos) << out;
    say("admin\r");
    readUntil(master, "Password: ");
    say("notthis1\r");
    out = readUntil(master, "login: ");  // asked again
    EXPECT_EQ(out.find("-> "), std::string::npos) << out;
    say("admin\r");
    readUntil(master, "Password: ");
    say("quiltbox9\r");
    out = readUntil(master, "-> ");
    EXPECT_NE(out.find("-> "), std::string::npos) << out;
    EXPECT_EQ(out.find("quiltbox9"), std::string::npos);  // no echo of the pass phrase
    kill(pid, SIGKILL);
    {
        nettest::HostBlock hb;
        waitpid(pid, nullptr, 0);
    }
    close(master);
}

// A client that completes the handshake but never logs in gives the shell
// back after the time-out.
TEST_F(Rlogin, ALoginNeverGivenFreesTheShell) {
    kernelClockMode(KCLOCK_REAL, 1.0);
    loginInit();
    char enc[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(loginDefaultEncrypt((char*)"quiltbox9", enc), OK);
    ASSERT_EQ(loginUserAdd((char*)"admin", enc), OK);
    shellLoginInstall(PF_FUNC(loginPrompt), 0);
    ASSERT_EQ(shellInit(0, TRUE), OK);
    ASSERT_EQ(rlogInit(), OK);
    rlogLoginTimeout = 2;
    int s = nettest::hostConnect(513);
    ASSERT_GE(s, 0);
    {
        nettest::HostBlock hb;
        static const char hand[] = "\0admin\0admin\0xterm/38400";
        ASSERT_EQ(write(s, hand, sizeof hand), (ssize_t)sizeof hand);
    }
    std::string out = readUntil(s, "login");
    EXPECT_NE(out.find("login"), std::string::npos) << out;
    out = readUntil(s, "timed out");
    EXPECT_NE(out.find("Login timed out."), std::string::npos) << out;
    nettest::waitFor([] { return shellLock(TRUE) == TRUE; });
    shellLock(FALSE);
    close(s);
    rlogLoginTimeout = 60;
}

}  // namespace
