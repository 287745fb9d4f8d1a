// The running board under bad input and load: faults typed at the shell,
// over-long console lines, the terminal after the process ends, two boards
// on one state folder or one port, FTP and rlogin clients that idle, crowd
// or stall, and failed logins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "boot_unit.h"

namespace {

using bootunit::Unit;
using Clock = std::chrono::steady_clock;

const char kLine[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox";
const char kPrompt[] = "vxTarget > ";

// A unit past its start-up script at the shell prompt, the login skipped.
struct ShellUnit {
    bootunit::TempDir tmp;
    Unit u;
    explicit ShellUnit(const std::string& flags = " f=0x20")
        : u(bootunit::writeBoard(tmp.path, kLine + flags), tmp.path + "/state") {}
    bool ready() { return u.waitFor("Done executing startup script", 60) && u.waitFor(kPrompt); }
};

int hostPort(int port) { return port + bootunit::portOffset(); }

int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// What s sends within the time, up to the end of the first line holding
// until (or everything, with until empty).
std::string readFor(int s, int ms, const std::string& until = "") {
    std::string got;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
        if (!until.empty() && got.find(until) != std::string::npos && got.find('\n', got.find(until)) != std::string::npos)
            break;
    }
    return got;
}

void sendAll(int s, const std::string& t) { ASSERT_EQ(send(s, t.data(), t.size(), 0), (ssize_t)t.size()); }

TEST(Hardening, ShellFaultsNeverEndTheBoard) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    Unit& u = b.u;
    // A call to a wild address: reported with a checked trace, the shell
    // restarted.
    u.since();
    u.type("0x10()");
    ASSERT_TRUE(u.waitFor("Restarting Shell...")) << u.since();
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    std::string out = u.since();
    EXPECT_NE(out.find("Stack Trace:"), std::string::npos) << out;
    EXPECT_NE(out.find("      10 (Abs )"), std::string::npos) << out;
    // A task spawned at one is suspended; the board goes on.
    u.type("sp 0x10");
    ASSERT_TRUE(u.waitFor("Stack Trace:")) << u.since();
    EXPECT_NE(u.command("version", kPrompt).find("VxWorks (for "), std::string::npos);
    // Every fault after a restart is handled like the first, a read past
    // the top of the address space among them. (The hole behind the NVRAM
    // in its window is never memory; the flash window near the top of the
    // address space may hold the host's own stack.)
    for (const char* line : {"d 0xF0200000,4,4", "d 0xF0200000,4,4", "d 0xfffffff8,4,4"}) {
        u.since();
        u.type(line);
        ASSERT_TRUE(u.waitFor("Restarting Shell...")) << line << ": " << u.since();
        ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
        EXPECT_NE(u.since().find("Data Storage"), std::string::npos) << line;
    }
    // Host library frames are not named after the image's symbols.
    EXPECT_EQ(u.seen().find("noOfDrives"), std::string::npos) << u.seen();
    EXPECT_NE(u.command("version", kPrompt).find("VxWorks (for "), std::string::npos);
}

// The lines of a memory display ("address:  units  *ascii*").
std::string shownLines(const std::string& out) {
    std::istringstream in(out);
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.size() > 11 && line.compare(8, 3, ":  ") == 0) lines += line + "\n";
    return lines;
}

// The firmware's arrays and structures stand for their addresses, as in C:
// d and m of an array's name show and change its words at every width, the
// same memory as through &name; a plain int still stands for its value.
TEST(Hardening, AnArrayByItsNameIsItsMemory) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    Unit& u = b.u;
    std::string out = u.command("hlthChkConfidenceLevels = 0x11223344", kPrompt);
    ASSERT_NE(out.find("value = 287454020 = 0x11223344"), std::string::npos) << out;
    const uint32_t word = 0x11223344;
    unsigned char raw[4];
    memcpy(raw, &word, 4);
    char bytes[16], halves[16];
    snprintf(bytes, sizeof bytes, "%02x %02x %02x %02x 00", raw[0], raw[1], raw[2], raw[3]);
    uint16_t h[2];
    memcpy(h, raw, 4);
    snprintf(halves, sizeof halves, "%04x %04x 0000", h[0], h[1]);
    const struct {
        int width;
        const char* shown;
    } cases[] = {{4, "11223344 00000000"}, {2, halves}, {1, bytes}};
    for (const auto& c : cases) {
        std::string w = std::to_string(c.width);
        std::string byName = u.command("d hlthChkConfidenceLevels,5," + w, kPrompt);
        EXPECT_EQ(byName.find("E X C E P T I O N"), std::string::npos) << byName;
        EXPECT_NE(byName.find(c.shown), std::string::npos) << c.width << ": " << byName;
        EXPECT_EQ(shownLines(byName), shownLines(u.command("d &hlthChkConfidenceLevels,5," + w, kPrompt))) << c.width;
    }
    u.since();
    u.type("m hlthChkConfidenceLevels + 4,4");
    ASSERT_TRUE(u.waitFor("00000000-")) << u.since();
    u.type("55");
    ASSERT_TRUE(u.waitFor("00000000-")) << u.since();
    u.type(".");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    out = u.command("hlthChkConfidenceGet 1", kPrompt);
    EXPECT_NE(out.find("value = 85 = 0x55"), std::string::npos) << out;
    out = u.command("printf \"<%s>\\n\", targetName", kPrompt);
    EXPECT_NE(out.find("<vxTarget>"), std::string::npos) << out;
    out = u.command("hlthChkInterval", kPrompt);
    EXPECT_NE(out.find("value = 60 = 0x3c"), std::string::npos) << out;
}

TEST(Hardening, PlatformCallsByTheirNamesAndTasksByTheirEntries) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    Unit& u = b.u;
    std::string out = u.command("printf(\"%d-%s\\n\", 42, \"ok\")", kPrompt);
    EXPECT_NE(out.find("\n42-ok\n"), std::string::npos) << out;
    out = u.command("lkup \"write\"", kPrompt);
    EXPECT_NE(out.find("\nwrite "), std::string::npos) << out;
    EXPECT_EQ(out.find("pf_"), std::string::npos) << out;
    out = u.command("i", kPrompt);
    for (const char* e : {"tNetTask   netTask ", "tFtpdTask  ftpdTask ", "tRlogind   rlogind "})
        EXPECT_NE(out.find(e), std::string::npos) << e << ": " << out;
    // Every task's entry is a routine the symbol table names, never the
    // nearest one before it plus an offset. A session of each daemon is
    // running, so that their session tasks are listed too.
    int ftpClient = connectTo(hostPort(21)), rlogClient = connectTo(hostPort(513));
    ASSERT_GE(ftpClient, 0);
    ASSERT_GE(rlogClient, 0);
    const char* rows[] = {"tCsPrime   csPrimeTask ", "tLbufPanic lbufPanic ", "tFtpdServ1 ftpdWorkTask ",
                          "tRlogHand1 rlogHandTask"};
    auto allListed = [&] {
        for (const char* e : rows)
            if (out.find(e) == std::string::npos) return false;
        return true;
    };
    for (int k = 0; k < 20 && (k == 0 || !allListed()); k++) out = u.command("i", kPrompt);
    for (const char* e : rows) EXPECT_NE(out.find(e), std::string::npos) << e << ": " << out;
    std::istringstream table(out);
    for (std::string row; std::getline(table, row);) EXPECT_EQ(row.find("+0x"), std::string::npos) << row;
    close(ftpClient);
    close(rlogClient);
}

TEST(Hardening, OverLongConsoleLinesAreAnswered) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    Unit& u = b.u;
    // Longer than the terminal's line buffer: all of it reaches the shell.
    std::string text(580, 'y');
    std::string out = u.command("printf(\"<%s>\\n\", \"" + text + "\")", kPrompt);
    EXPECT_NE(out.find("<" + text + ">\nvalue = "), std::string::npos) << out;
    // Longer than the shell takes: refused whole, and the next line works.
    u.since();
    u.type(std::string(1500, 'x'));
    ASSERT_TRUE(u.waitFor("line too long")) << u.since().substr(0, 200);
    EXPECT_NE(u.command("version", kPrompt).find("VxWorks (for "), std::string::npos);
}

TEST(Hardening, TerminalIsRestoredWhenTheBoardEnds) {
    for (int sig : {SIGSEGV, SIGABRT}) {
        ShellUnit b;
        ASSERT_TRUE(b.ready()) << b.u.seen();
        termios t;
        ASSERT_EQ(tcgetattr(b.u.fd(), &t), 0);
        EXPECT_EQ(t.c_lflag & ECHO, 0u);  // raw while the board runs
        ASSERT_EQ(kill(b.u.pid(), sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(b.u.pid(), &status, 0), b.u.pid());
        ASSERT_EQ(tcgetattr(b.u.fd(), &t), 0);
        EXPECT_NE(t.c_lflag & ECHO, 0u) << sig;
        EXPECT_NE(t.c_lflag & ICANON, 0u) << sig;
        EXPECT_NE(t.c_iflag & ICRNL, 0u) << sig;
    }
}

TEST(Hardening, ASecondBoardOnAStateFolderIsRefused) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    Unit second(bootunit::writeBoard(b.tmp.path, kLine), b.tmp.path + "/state");
    EXPECT_TRUE(second.waitFor("is in use by process " + std::to_string(b.u.pid()) + ": another board runs on it"))
        << second.seen();
}

TEST(Hardening, AServiceThatCannotBindSaysSoAndTheOffsetComesFromTheDescription) {
    bootunit::TempDir tmp;
    // The port offset of the description; FTP's host port already taken.
    int offset = bootunit::portOffset();
    std::string board = bootunit::writeBoard(tmp.path, std::string(kLine) + " f=0x20");
    std::ofstream(board, std::ios::app) << "[network]\nport_offset = " << offset << "\n";
    int held = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(21 + offset));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    Unit u(board, tmp.path + "/state", false);
    EXPECT_TRUE(u.waitFor("tFtpdTask: cannot listen on port 21 (host port " + std::to_string(21 + offset) + ")"))
        << u.seen();
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.seen();
    // rlogin got its port at the description's offset.
    int s = connectTo(513 + offset);
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
    close(held);
}

TEST(Hardening, FtpStartsWhereTheUserCanWorkAndSaysWhatFailed) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    std::string out;
    EXPECT_EQ(bootunit::ftp("URL", &out), 0) << out;  // the default path, /ffs since the application start
    EXPECT_NE(out.find(" bnx.rc\n"), std::string::npos) << out;
    // A default path on a boot host that cannot be reached: the root.
    b.u.command("ioDefPathSet \"host:\"", kPrompt);
    out.clear();
    EXPECT_EQ(bootunit::ftp("URL", &out), 0) << out;
    EXPECT_NE(out.find(" nvfs\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ffs\n"), std::string::npos) << out;
    // A failure is told in the platform's words.
    int s = connectTo(hostPort(21));
    ASSERT_GE(s, 0);
    readFor(s, 5000, "220 ");
    sendAll(s, "USER admin\r\n");
    readFor(s, 5000, "331 ");
    auto t0 = Clock::now();
    sendAll(s, "PASS wrong\r\n");
    EXPECT_NE(readFor(s, 8000, "530 ").find("530 Login incorrect."), std::string::npos);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));  // a failed login waits
    sendAll(s, "USER admin\r\n");
    readFor(s, 5000, "331 ");
    sendAll(s, "PASS bridgefw\r\n");
    ASSERT_NE(readFor(s, 5000, "230 ").find("230 "), std::string::npos);
    sendAll(s, "SIZE /nvfs/no-such-file\r\n");
    std::string r = readFor(s, 5000, "550 ");
    EXPECT_NE(r.find("550 "), std::string::npos) << r;
    EXPECT_EQ(r.find("Unknown error"), std::string::npos) << r;
    close(s);
}

TEST(Hardening, FtpIdleSessionsEndAndCrowdsAreAnswered) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    b.u.command("ftpdIdleTimeout = 2", kPrompt);
    b.u.command("ftpdMaxSessions = 4", kPrompt);
    int idle = connectTo(hostPort(21));
    ASSERT_GE(idle, 0);
    std::string r = readFor(idle, 8000, "421 ");
    EXPECT_NE(r.find("220 "), std::string::npos) << r;
    EXPECT_NE(r.find("421 Timeout (2 seconds): closing control connection."), std::string::npos) << r;
    close(idle);

    // A burst of connects: every client gets its greeting or a refusal, and
    // beyond the limit the refusal comes at once.
    b.u.command("ftpdIdleTimeout = 30", kPrompt);
    std::vector<int> socks;
    for (int k = 0; k < 50; k++) socks.push_back(connectTo(hostPort(21)));
    int greeted = 0, refused = 0;
    for (int s : socks) {
        ASSERT_GE(s, 0);
        std::string line = readFor(s, 10000, " ");
        if (line.rfind("220 ", 0) == 0) greeted++;
        if (line.rfind("421 Too many sessions", 0) == 0) refused++;
    }
    EXPECT_EQ(greeted, 4);
    EXPECT_EQ(refused, 46);
    for (int s : socks) close(s);
}

// An rlogin client's handshake; what the server answers within the time.
std::string rlogin(int s, int ms) {
    std::string hs("\0admin\0admin\0vt100/38400\0", 25);
    send(s, hs.data(), hs.size(), 0);
    return readFor(s, ms);
}

TEST(Hardening, RloginHandshakesTimeOutAndSessionsDoNotSeeEachOther) {
    ShellUnit b;
    ASSERT_TRUE(b.ready()) << b.u.seen();
    // Half a handshake holds up no one else.
    int half = connectTo(hostPort(513));
    ASSERT_GE(half, 0);
    sendAll(half, std::string("\0admin\0", 7));
    int s = connectTo(hostPort(513));
    ASSERT_GE(s, 0);
    std::string got = rlogin(s, 4000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], '\0');
    // A listing that is still on its way when the client leaves.
    sendAll(s, "lkup \"\"\r");
    usleep(100000);
    close(s);
    ASSERT_TRUE(b.u.waitFor("rlogind: This system *IN USE* via rlogin.")) << b.u.seen();
    sleep(2);
    int next = connectTo(hostPort(513));
    ASSERT_GE(next, 0);
    got = rlogin(next, 3000);
    EXPECT_EQ(got.find(" text "), std::string::npos) << got.substr(0, 300);
    close(next);
    // The stalled client is dropped after its time.
    EXPECT_EQ(readFor(half, 15000), "");
    char c;
    EXPECT_EQ(recv(half, &c, 1, MSG_DONTWAIT), 0);
    close(half);
}

TEST(Hardening, FailedConsoleLoginsWait) {
    ShellUnit b("");
    ASSERT_TRUE(b.u.waitFor("login : ", 60)) << b.u.seen();
    Unit& u = b.u;
    u.skipPast("login : ");
    u.type("admin");
    ASSERT_TRUE(u.waitFor("Password: "));
    u.skipPast("Password: ");
    u.type("wrong");
    ASSERT_TRUE(u.waitFor("Login incorrect")) << u.since();
    u.skipPast("Login incorrect");
    auto t0 = Clock::now();
    ASSERT_TRUE(u.waitFor("login : ")) << u.since();
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
}

}  // namespace
