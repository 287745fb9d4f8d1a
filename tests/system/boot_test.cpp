// The run command's program on a terminal: the boot ROM reads the board
// description, counts down or waits at its prompt, and starts the image.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pty.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/host.h"

namespace {

// Owns the child process and the terminal end it talks through. Output only accumulates in seen,
// so the waits of one test share a single growing transcript.
struct Board {
    int fd = -1;
    pid_t pid = -1;
    std::string seen;

    Board(const std::string& board, const std::string& state) {
        // forkpty returns in both processes: the child gets 0 with the new terminal as its
        // standard streams, the parent gets the child's pid and the master end in fd.
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ktest::execRouter({"--board", board, "--state", state});
            // Reached only if execRouter returns; _exit ends the child without running the test
            // program's exit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
    }
    ~Board() {
        // The guard matters because after a failed fork pid is -1, and kill(-1, ...) would signal
        // every process the user may signal. waitpid then reaps the child.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    // Reads until text has been seen or the time is up.
    bool waitFor(const std::string& text, int seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The search covers all of seen, so text that came before the call satisfies it at once,
        // without reading.
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit brings a silent terminal back to the deadline check; without it the
            // wait could block past its time.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return seen.find(text) != std::string::npos;
            seen.append(buf, (size_t)n);
        }
        return true;
    }
};

std::string writeBoard(const std::string& dir, const std::string& bootLine, int countdown) {
    std::string path = dir + "/board.toml";
    // The stream is flushed and closed as the function returns, so the file is complete before a
    // Board is started on it.
    std::ofstream f(path);
    f << "[board]\nname = \"Test\"\n[boot]\ndefault_line = \"" << bootLine << "\"\ncountdown = " << countdown
      << "\n[serial.0]\nconnect = \"stdio\"\n";
    return path;
}

std::string tempDir() { return ktest::tempDir("bfboot"); }

}  // namespace

TEST(Boot, CountsDownAndStartsTheImage) {
    std::string dir = tempDir();
    Board b(writeBoard(dir, "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user", 1), dir + "/state");
    ASSERT_TRUE(b.waitFor("bridgefw boot ROM: board Test, cold start")) << b.seen;
    EXPECT_TRUE(b.waitFor("boot line from the built-in default: korEmac(0,0)host:vxWorks")) << b.seen;
    EXPECT_TRUE(b.waitFor("Press any key to stop auto-boot...")) << b.seen;
    ASSERT_TRUE(b.waitFor("Starting the image, start type 0x2...")) << b.seen;
    EXPECT_TRUE(b.waitFor("symbols for standalone.")) << b.seen;  // the image's own start-up
}

TEST(Boot, NoAutobootWaitsAtThePrompt) {
    std::string dir = tempDir();
    // With f=0x4 the countdown of 1 must not appear: the prompt comes first.
    Board b(writeBoard(dir, "korEmac(0,0)host:vxWorks f=0x4", 1), dir + "/state");
    ASSERT_TRUE(b.waitFor("[Boot]: ")) << b.seen;
    EXPECT_EQ(b.seen.find("Press any key"), std::string::npos);
    ASSERT_EQ(write(b.fd, "p\r", 2), 2);
    EXPECT_TRUE(b.waitFor("boot line: korEmac(0,0)host:vxWorks f=0x4")) << b.seen;
    ASSERT_EQ(write(b.fd, "@\r", 2), 2);
    EXPECT_TRUE(b.waitFor("Starting the image")) << b.seen;
    EXPECT_TRUE(b.waitFor("symbols for standalone.")) << b.seen;
}

TEST(Boot, BadDescriptionIsRefused) {
    std::string dir = tempDir();
    std::string path = dir + "/bad.toml";
    // The temporary stream closes at the end of this statement. The bad value sits on the file's
    // second line, hence the ":2:" expected below.
    std::ofstream(path) << "[serial.0]\nconnect = \"modem\"\n";
    Board b(path, dir + "/state");
    EXPECT_TRUE(b.waitFor("board description: " + path + ":2: serial.0.connect must be")) << b.seen;
}

TEST(Boot, PromptChangesTheBootLine) {
    std::string dir = tempDir();
    Board b(writeBoard(dir, "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user f=0x24", 1), dir + "/state");
    ASSERT_TRUE(b.waitFor("[Boot]: ")) << b.seen;
    ASSERT_EQ(write(b.fd, "c\r", 2), 2);
    ASSERT_TRUE(b.waitFor("boot device          : korEmac ")) << b.seen;
    // Every field kept up to the target name, which is set; ^D ends.
    for (int k = 0; k < 12; k++) {
        ASSERT_EQ(write(b.fd, "\r", 1), 1);
        usleep(20000);
    }
    ASSERT_TRUE(b.waitFor("target name (tn)     : ")) << b.seen;
    ASSERT_EQ(write(b.fd, "unit9\r\x04", 7), 7);
    ASSERT_TRUE(b.waitFor("[Boot]: ", 5)) << b.seen;
    // Later waits now match only bytes read from here on.
    b.seen.clear();
    ASSERT_EQ(write(b.fd, "p\r", 2), 2);
    // The fields come back in another order than they were given, e before h, with the new tn
    // last.
    EXPECT_TRUE(b.waitFor("boot line: korEmac(0,0)host:vxWorks e=192.168.1.200 h=192.168.1.128 u=user f=0x24 tn=unit9")) << b.seen;
    ASSERT_EQ(write(b.fd, "@\r", 2), 2);
    EXPECT_TRUE(b.waitFor("unit9 > ", 60)) << b.seen;  // the login skipped
}
