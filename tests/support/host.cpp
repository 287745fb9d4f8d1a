#include "support/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/bsp/execSelf.h"

namespace ktest {

std::string tempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : "";
}

bool removeTree(const std::string& dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int runHost(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string hostOutput(const std::string& cmd, int* rc) {
    std::string out;
    int r = runHost(cmd, &out);
    if (rc) *rc = r;
    return out;
}

// The slots there are room for: the last slot's offset plus 52787 stays a
// port.
constexpr int kSlots = 45;

int slotTake() {
    for (int k = 0; k < kSlots; k++) {
        char name[64];
        snprintf(name, sizeof name, "/tmp/bf-net-slot.%d", k);
        int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return k;  // held until exit
        close(fd);
    }
    return -1;
}

int slot() {
    static int mine = -1;
    if (mine < 0) mine = slotTake();
    if (mine < 0) mine = (int)(getpid() % kSlots);
    return mine;
}

// Offsets 101 apart: no two map different well-known ports to one port. The
// SCSI-over-IP port (52787) lands above the host's ephemeral ports (to 60999),
// which its own connections take, and the lowest mapped port far above 1023,
// where rsh and rlogin clients take theirs.
int slotOffset(int s) { return 8300 + s * 101; }

std::string selfImage() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

std::string routerImage() {
    std::string p = selfImage();
    return p.substr(0, p.rfind('/')) + "/../bridgefw";
}

namespace {
std::string commandFor(const std::string& path) {
    std::string image = "'" + path + "'";
#ifdef BF_EXEC_EMULATOR
    return BF_EXEC_EMULATOR " " + image;
#else
    return image;
#endif
}
}  // namespace

std::string routerCommand() { return commandFor(routerImage()); }

std::string selfCommand() { return commandFor(selfImage()); }

void execRouter(const std::vector<std::string>& args) {
    std::string image = routerImage();
    std::vector<std::string> words{image};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pfExecProgram(image.c_str(), argv.data(), environ);
}

}  // namespace ktest
