// The cold start's time on the real-time clock: from the process's start to
// the console shell's prompt, against the start-up's own fixed waits, which
// are the baseline (the waits the start-up sequence makes whatever the
// machine).
//
//   bench_boot_time [runs]
//
// Measured on a board of its own (no countdown, no console login), each
// from the process start:
//   new board    the first start: the factory step makes the NVRAM and flash
//   cold start   a new process on the board as the factory left it
// with the points on the way: the image's start, the banner's end, the
// start-up script's start and end, and the prompt.
//
// Fixed waits of the start-up, in ticks at 60 a second:
//   network start       15 (a quarter second before rlogin) + 60 (before telnet)
//   system monitor      5 folders made 10 ticks apart                     50
//   before the environment monitor                                         60
//   start-up script     30 before, 30 after, 60 after; its end is seen at
//                       the next once-a-second look (up to 60 more)       120
//   total               305 ticks = 5.08 s (5.08 to 6.08 s with the look)
// The event service's start in the script makes waits of its own; they are
// part of the script's time.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFixedWaits = 305.0 / 60.0;

std::string image(const char* argv0) {
    std::string p = argv0;
    size_t slash = p.rfind('/');
    return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/../bridgefw";
}

struct Marks {
    double image = 0, banner = 0, script = 0, scriptEnd = 0, prompt = 0;
};

// One start on a pseudo-terminal: the times (seconds from the process's
// start) at which each mark's text came.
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
    struct Point {
        const char* text;
        double* at;
    } points[] = {{"Starting the image", &m->image},
                  {"Memory Size: ", &m->banner},
                  {"Executing startup script", &m->script},
                  {"Done executing startup script", &m->scriptEnd},
                  {"bench > ", &m->prompt}};
    std::string seen;
    size_t next = 0;
    auto end = t0 + std::chrono::seconds(120);
    while (next < sizeof points / sizeof points[0] && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, (size_t)n);
        while (next < sizeof points / sizeof points[0] && seen.find(points[next].text) != std::string::npos) {
            *points[next].at = std::chrono::duration<double>(Clock::now() - t0).count();
            next++;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
    return next == sizeof points / sizeof points[0];
}

void report(const char* what, const std::vector<Marks>& runs) {
    Marks avg;
    for (const Marks& m : runs) {
        avg.image += m.image / runs.size();
        avg.banner += m.banner / runs.size();
        avg.script += m.script / runs.size();
        avg.scriptEnd += m.scriptEnd / runs.size();
        avg.prompt += m.prompt / runs.size();
    }
    printf("  %-12s image %5.2f s  banner %5.2f s  script %5.2f-%5.2f s  prompt %6.2f s  %5.2f x fixed waits\n",
           what, avg.image, avg.banner, avg.script, avg.scriptEnd, avg.prompt, avg.prompt / kFixedWaits);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1) runs = 1;
    std::string exe = image(argv[0]);
    std::vector<Marks> fresh, cold;
    for (int r = 0; r < runs; r++) {
        char tmpl[] = "/tmp/bfbenchXXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::ofstream(dir + "/board.toml") << "[board]\nname = \"Bench\"\n[boot]\n"
                                              "default_line = \"korEmac(0,0)host:vxWorks e=192.168.1.200 "
                                              "h=192.168.1.128 u=user pw=quiltbox f=0x20 tn=bench\"\n"
                                              "countdown = 0\n[serial.0]\nconnect = \"stdio\"\n";
        Marks m;
        if (!start(exe, dir, &m)) {
            fprintf(stderr, "boot_time: the new board did not reach its prompt\n");
            return 1;
        }
        fresh.push_back(m);
        if (!start(exe, dir, &m)) {
            fprintf(stderr, "boot_time: the cold start did not reach its prompt\n");
            return 1;
        }
        cold.push_back(m);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) perror("rm");
    }
    printf("boot_time: %d run(s), fixed waits of the start-up %.2f s (baseline)\n", runs, kFixedWaits);
    report("new board", fresh);
    report("cold start", cold);
    return 0;
}
