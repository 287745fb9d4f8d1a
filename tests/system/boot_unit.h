// A unit on a terminal for the start-up system tests: bridgefw started on
// a pseudo-terminal with a board description and state folder of the
// test's own, its console read and written like an operator's, and its FTP
// server reached with curl. Each unit takes a port slot, so units of tests
// running side by side never share a host port.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/host.h"

namespace bootunit {

// A folder of the test's own (board description, state files, copies),
// removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() : path(ktest::tempDir("bfunit")) {}
    ~TempDir() {
        if (!path.empty() && !ktest::removeTree(path)) perror("rm");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The port offset of the process's slot, shared with the network tests.
inline int portOffset() { return ktest::slotOffset(ktest::slot()); }

// A board description: the default boot line and the countdown's seconds.
inline std::string writeBoard(const std::string& dir, const std::string& bootLine, int countdown = 0) {
    std::string path = dir + "/board.toml";
    std::ofstream(path) << "[board]\nname = \"Unit\"\n[boot]\ndefault_line = \"" << bootLine
                        << "\"\ncountdown = " << countdown << "\n[serial.0]\nconnect = \"stdio\"\n";
    return path;
}

using ktest::runHost;

class Unit {
   public:
    // envOffset false leaves BF_PORT_OFFSET out, for the description's own.
    Unit(const std::string& board, const std::string& state, bool envOffset = true) {
        std::string offset = std::to_string(portOffset());
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (envOffset)
                setenv("BF_PORT_OFFSET", offset.c_str(), 1);
            else
                unsetenv("BF_PORT_OFFSET");
            ktest::execRouter({"--board", board, "--state", state});
            _exit(127);
        }
    }
    ~Unit() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
        if (own_ >= 0) close(own_);
    }
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Reads until text has come after the mark (or the time is up).
    bool waitFor(const std::string& text, int seconds = 40) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seen_.find(text, mark_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            for (ssize_t k = 0; k < n; k++)
                if (buf[k] != '\r') seen_.push_back(buf[k]);
        }
        return true;
    }
    // What came since the mark; the mark moves to the end.
    std::string since() {
        std::string s = seen_.substr(mark_);
        mark_ = seen_.size();
        return s;
    }
    // Moves the mark behind text (which must have come).
    void skipPast(const std::string& text) {
        size_t at = seen_.find(text, mark_);
        if (at != std::string::npos) mark_ = at + text.size();
    }
    void type(const std::string& line) {
        std::string l = line + "\r";
        ssize_t n = write(fd_, l.data(), l.size());
        (void)n;
    }
    // A shell command and its output up to the next prompt.
    std::string command(const std::string& line, const std::string& prompt, int seconds = 40) {
        since();
        type(line);
        if (!waitFor("value = ", seconds) || !waitFor(prompt, seconds)) return "<no prompt>: " + since();
        return since();
    }
    // The console is on fd from now on (a serial channel's terminal); the
    // process's own terminal stays open until the end.
    void useTerminal(int fd) {
        own_ = fd_;
        fd_ = fd;
    }
    const std::string& seen() const { return seen_; }
    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }

   private:
    int fd_ = -1;
    int own_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
    size_t mark_ = 0;
};

// curl against the unit's FTP server with the default user; "URL/path" in
// args names a path from the root (the session starts in the default path,
// the boot host's remote device).
inline int ftp(const std::string& args, std::string* out = nullptr) {
    std::string url = "ftp://127.0.0.1:" + std::to_string(21 + portOffset()) + "/";
    std::string cmd = args;
    for (size_t at; (at = cmd.find("URL")) != std::string::npos;) cmd.replace(at, 3, url);
    return runHost("curl -s -S --max-time 20 --user admin:bridgefw " + cmd, out);
}

// The default user logs in at the next login prompt; then the prompt.
inline void logInTo(Unit& u, const std::string& prompt) {
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.since();
    u.skipPast("login : ");
    u.type("admin");
    ASSERT_TRUE(u.waitFor("Password: ")) << u.since();
    u.type("bridgefw");
    ASSERT_TRUE(u.waitFor(prompt)) << u.since();
}

}  // namespace bootunit
