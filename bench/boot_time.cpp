// The start's time on the real-time clock, phase by phase, against the
// start-up's own fixed waits, which are the baseline (the waits the start-up
// sequence makes whatever the machine).
//
//   bench_boot_time [runs]
//
// Measured on the shipped board description (memory board fitted), with no
// countdown and no console login, each from the process start:
//   new board    the first start: the factory step makes the NVRAM and flash
//   cold start   a new process on the board as the factory left it
//
// Fixed waits of each phase, in ticks at 60 a second:
//   image start -> network up      the I2C controller's reset: 2 + 30 + 1 = 33
//   network up -> banner           15 before rlogin, 60 before telnet     = 75
//   banner -> start-up script      5 folders 10 ticks apart, 60 before the
//                                  environment monitor                   = 110
//   script -> its commands done    30 before the script, 60 at the event
//                                  service's start, 30 at the end of the
//                                  memory board's scrub                  = 120
//   script -> its end seen         the shell's end is seen at the first
//                                  once-a-second look after it: 30 + 60 x
//                                  (whole seconds of the script's waits + 1)
//   script's end -> prompt         30 + 60                                = 90
// What a phase takes beyond its waits is the machine's (the emulation's)
// own time.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/board.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTick = 1.0 / 60;

std::string image(const char* argv0) {
    std::string p = argv0;
    size_t slash = p.rfind('/');
    return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/../bridgefw";
}

// The points of a start, in the order they come; each is searched after the
// one before it.
enum Point { IMAGE, NETWORK, BANNER, SCRIPT, COMMANDS_LAST, COMMANDS_DONE, SCRIPT_END, PROMPT, POINTS };
const char* const kTexts[POINTS] = {"Starting the image",           "Attached TCP/IP interface",
                                    "Memory Size: ",                "Executing startup script",
                                    "watchdogEnable",               "value = ",
                                    "Done executing startup script", "bench > "};

struct Marks {
    double at[POINTS] = {};
};

// One start on a pseudo-terminal: the times (seconds from the process's
// start) at which each point's text came.
bool start(const std::string& exe, const std::string& dir, Marks* m) {
    int fd;
    auto t0 = Clock::now();
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("BF_PORT_OFFSET", "2200", 0);
        std::string board = dir + "/board.toml", state = dir + "/state";
        execl(exe.c_str(), exe.c_str(), "--board", board.c_str(), "--state", state.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string seen;
    size_t from = 0;
    int next = 0;
    auto end = t0 + std::chrono::seconds(120);
    while (next < POINTS && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, (size_t)n);
        size_t at;
        while (next < POINTS && (at = seen.find(kTexts[next], from)) != std::string::npos) {
            m->at[next] = std::chrono::duration<double>(Clock::now() - t0).count();
            from = at + strlen(kTexts[next]);
            next++;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
    return next == POINTS;
}

// The shipped description, made to start straight to the shell prompt.
bool writeBoard(const std::string& path, bool* memoryBoard) {
    std::ifstream in(hwBoardDefaultPath());
    if (!in) return false;
    std::ostringstream out;
    std::string line;
    *memoryBoard = false;
    while (std::getline(in, line)) {
        if (line.rfind("state", 0) == 0) continue;  // the run names the folder
        if (line.rfind("default_line", 0) == 0)
            line = "default_line = \"korEmac(0,0)host:vxWorks e=192.168.1.200 h=192.168.1.128 u=user "
                   "pw=quiltbox f=0x20 tn=bench\"";
        if (line.rfind("countdown", 0) == 0) line = "countdown = 0";
        if (line.find("iop-atu") != std::string::npos) *memoryBoard = true;
        out << line << "\n";
    }
    std::ofstream(path) << out.str();
    return true;
}

double mean(const std::vector<Marks>& runs, int from, int to) {
    double sum = 0;
    for (const Marks& m : runs) sum += m.at[to] - (from < 0 ? 0 : m.at[from]);
    return sum / (double)runs.size();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;
    std::string exe = image(argv[0]);
    std::vector<Marks> fresh, cold;
    bool memoryBoard = false;
    for (int r = 0; r < runs; r++) {
        char tmpl[] = "/tmp/bfbenchXXXXXX";
        std::string dir = mkdtemp(tmpl);
        if (!writeBoard(dir + "/board.toml", &memoryBoard)) {
            fprintf(stderr, "boot_time: cannot read %s\n", hwBoardDefaultPath());
            return 1;
        }
        Marks m;
        if (!start(exe, dir, &m)) {
            fprintf(stderr, "boot_time: the new board did not reach its prompt\n");
            return 1;
        }
        fresh.push_back(m);
        m = Marks{};
        if (!start(exe, dir, &m)) {
            fprintf(stderr, "boot_time: the cold start did not reach its prompt\n");
            return 1;
        }
        cold.push_back(m);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) perror("rm");
    }

    int scriptWaits = 60 + (memoryBoard ? 30 : 0);  // in the script, after its first half second
    const struct {
        const char* what;
        int from, to;
        int waits;  // ticks; -1: none fixed
    } phases[] = {
        {"process start -> image start", -1, IMAGE, -1},
        {"image start -> network up", IMAGE, NETWORK, 33},
        {"network up -> banner", NETWORK, BANNER, 75},
        {"banner -> start-up script", BANNER, SCRIPT, 110},
        {"script -> its commands done", SCRIPT, COMMANDS_DONE, 30 + scriptWaits},
        {"script -> its end seen", SCRIPT, SCRIPT_END, 30 + 60 * (scriptWaits / 60 + 1)},
        {"script's end -> prompt", SCRIPT_END, PROMPT, 90},
        {"image start -> prompt", IMAGE, PROMPT, 33 + 75 + 110 + 30 + 60 * (scriptWaits / 60 + 1) + 90},
    };
    printf("boot_time: %d run(s) on the shipped board (%s), no countdown, no login\n", runs,
           memoryBoard ? "memory board fitted" : "no memory board");
    printf("  %-30s %10s %10s %12s %8s\n", "phase", "new board", "cold start", "fixed waits", "ratio");
    for (auto& p : phases) {
        double n = mean(fresh, p.from, p.to), c = mean(cold, p.from, p.to);
        if (p.waits < 0) {
            printf("  %-30s %8.2f s %8.2f s %12s\n", p.what, n, c, "-");
        } else {
            double w = p.waits * kTick;
            printf("  %-30s %8.2f s %8.2f s %10.2f s %6.2f x\n", p.what, n, c, w, c / w);
        }
    }
    return 0;
}
