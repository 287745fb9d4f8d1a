// The boot ROM stand-in. It reads the run options and the board description
// (the shipped default unless --board names one), builds the board's models,
// routes the polled console output through the console channel, reads the
// boot line (RAM at a warm start, NVRAM at a cold one, the description's
// default otherwise), counts down or waits at its prompt when the boot line
// says no autoboot, and starts the image with the start type: a cold start
// on a fresh process, the type the reset left on a board reset.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hw/board.h"
#include "hw/bus.h"
#include "hw/uart16550.h"
#include "pf/bootlib.h"
#include "pf/kernel.h"
#include "pf/reboot.h"
#include "pf/task.h"
#include "platform/boot/bootNvRam.h"
#include "platform/boot/bootrom.h"
#include "platform/bsp/lastWords.h"
#include "platform/bsp/excCore.h"

BootRomOptions bootRomOptions = {nullptr, nullptr, BOOT_CLEAR};

extern "C" {

// The image's first routine; the firmware replaces this one.
__attribute__((weak)) void usrInit(int startType);

}  // extern "C"

namespace {

constexpr UINT32 BOOT_LINE_ADRS = 0x4200;

// Console output of the boot ROM and of polled reports: line feeds become
// carriage return and line feed, as a terminal wants them.
void consoleOut(const char* buf, int len) {
    for (int k = 0; k < len; k++) {
        if (buf[k] == '\n' && (k == 0 || buf[k - 1] != '\r')) hwUartTransmit(0, "\r", 1);
        hwUartTransmit(0, buf + k, 1);
    }
}

}  // namespace

extern "C" int placeholderRoot() {
    kernelPolledPuts("bridgefw: the emulated kernel is running; the image does not boot yet.\n");
    fflush(stdout);
    exit(0);
}

// The lock is the process's own and survives the reset's exec (the
// descriptor stays open), so a reset board takes it again at once.
bool bootRomStateDirLock(const char* dir) {
    std::string path = std::string(dir) + "/lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        fprintf(stderr, "state folder %s: cannot open %s: %s\n", dir, path.c_str(), strerror(errno));
        return false;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) == 0) {
        char pid[16];
        int n = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, (size_t)n, 0) != n) {
            // the lock holds all the same; the file only tells who holds it
        }
        return true;
    }
    int why = errno;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if ((why == EACCES || why == EAGAIN) && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        fprintf(stderr, "state folder %s is in use by process %d: another board runs on it\n", dir,
                (int)fl.l_pid);
    else
        fprintf(stderr, "state folder %s: cannot lock %s: %s\n", dir, path.c_str(), strerror(why));
    close(fd);
    return false;
}

namespace {

void usage(const char* prog) { fprintf(stderr, "usage: %s [--board FILE] [--state DIR]\n", prog); }

// Reads one line of the prompt (echoed); false at the end of input.
bool readLine(char* buf, int len) {
    int n = 0;
    for (;;) {
        int c = hwUartHostGetc(0, -1);
        if (c < 0) return false;
        if (c == '\r' || c == '\n') {
            bootRomSay("\n");
            buf[n] = 0;
            return true;
        }
        if ((c == 8 || c == 127) && n > 0) {
            n--;
            bootRomSay("\b \b");
            continue;
        }
        if (c >= ' ' && n < len - 1) {
            buf[n++] = (char)c;
            char e = (char)c;
            consoleOut(&e, 1);
        }
    }
}

// The boot line as it may be shown: the pass phrase's value is masked.
std::string shownBootLine(const char* line) {
    std::string s(line);
    for (size_t at = s.find("pw="); at != std::string::npos; at = s.find("pw=", at + 3)) {
        if (at != 0 && s[at - 1] != ' ') continue;
        size_t end = s.find(' ', at);
        if (end == std::string::npos) end = s.size();
        if (end > at + 3) s.replace(at + 3, end - at - 3, "********");
    }
    return s;
}

// The boot-line editor's reader: a line, or -1 at the end of input or ^D.
int promptRead(char* buf, int size) {
    int n = 0;
    for (;;) {
        int c = hwUartHostGetc(0, -1);
        if (c < 0 || (c == 4 && n == 0)) return -1;
        if (c == '\r' || c == '\n') {
            bootRomSay("\n");
            buf[n] = 0;
            return n;
        }
        if ((c == 8 || c == 127) && n > 0) {
            n--;
            bootRomSay("\b \b");
        } else if (c >= ' ' && n < size - 1) {
            buf[n++] = (char)c;
            char e = (char)c;
            consoleOut(&e, 1);
        }
    }
}

void promptOut(const char* text) { bootRomSay("%s", text); }

// 'c': each boot parameter in turn; a changed line goes to RAM (this start)
// and to NVRAM (the next cold one).
void changeBootLine() {
    char* ram = (char*)hwLowAddr(BOOT_LINE_ADRS);
    char line[BOOT_LINE_SIZE + 1];
    snprintf(line, sizeof line, "%s", ram);
    bootParamsPromptIo(line, promptRead, promptOut);
    if (!strcmp(line, ram)) return;
    memset(ram, 0, BOOT_LINE_SIZE + 1);
    strcpy(ram, line);
    if (bootRomNvRamBootLineSet(line) != OK) bootRomSay("NOTE: Bootline not saved to NVRAM\n");
}

// The prompt: '@' boots, 'p' shows the boot line, 'c' changes it, '?' lists
// the commands.
void bootPrompt() {
    char line[128];
    for (;;) {
        bootRomSay("[Boot]: ");
        if (!readLine(line, sizeof line)) return;
        const char* cmd = line;
        while (*cmd == ' ') cmd++;
        if (*cmd == 0) continue;
        if (!strcmp(cmd, "@")) return;
        if (!strcmp(cmd, "c")) {
            changeBootLine();
        } else if (!strcmp(cmd, "p")) {
            bootRomSay("boot line: %s\n", shownBootLine((const char*)hwLowAddr(BOOT_LINE_ADRS)).c_str());
        } else if (!strcmp(cmd, "?") || !strcmp(cmd, "h")) {
            bootRomSay(" @  start the image\n p  show the boot line\n c  change the boot line\n ?  this list\n");
        } else {
            bootRomSay("Unrecognized command. Type '?' for help.\n");
        }
    }
}

// Counts down; true when a key stopped it.
bool countdown(int seconds) {
    if (seconds <= 0) return false;
    bootRomSay("\nPress any key to stop auto-boot...\n");
    for (int s = seconds; s > 0; s--) {
        bootRomSay(" %d\r", s);
        if (hwUartHostGetc(0, 1000) >= 0) {
            bootRomSay("\n");
            return true;
        }
    }
    bootRomSay(" 0\n");
    return false;
}

}  // namespace

void bootRomSay(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    consoleOut(buf, n < (int)sizeof buf ? n : (int)sizeof buf - 1);
}

extern "C" int bootRomBootLineSelect(int startType, const char* defaultLine) {
    char* ram = (char*)hwLowAddr(BOOT_LINE_ADRS);
    if (!(startType & BOOT_CLEAR) && ram[0]) {
        ram[BOOT_LINE_SIZE] = 0;
        return 0;
    }
    char buf[BOOT_LINE_SIZE + 1];
    int which = 2;
    if (bootRomNvRamBootLine(buf, sizeof buf) == OK && buf[0]) {
        buf[BOOT_LINE_SIZE] = 0;
        which = 1;
    } else {
        snprintf(buf, sizeof buf, "%s", defaultLine);
    }
    memset(ram, 0, BOOT_LINE_SIZE + 1);
    strcpy(ram, buf);
    return which;
}

int bootRomMain(int argc, char** argv) {
    pfArgv = argv;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "--board") && k + 1 < argc) {
            bootRomOptions.boardFile = argv[++k];
        } else if (!strcmp(argv[k], "--state") && k + 1 < argc) {
            bootRomOptions.stateDir = argv[++k];
        } else if (!strcmp(argv[k], "--help") || !strcmp(argv[k], "-h")) {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (const char* st = getenv("BF_START_TYPE")) bootRomOptions.startType = atoi(st);

    static HwBoardDesc desc;
    hwBoardDefaults(&desc);
    const char* boardFile = bootRomOptions.boardFile ? bootRomOptions.boardFile : hwBoardDefaultPath();
    char err[512];
    if (hwBoardLoad(boardFile, &desc, err, sizeof err) != OK) {
        fprintf(stderr, "board description: %s\n", err);
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps its shadow memory where the memory board's DRAM
    // window lies (hw/bus.h), so the firmware could not reach that memory:
    // the board's DIMM is one without error correction, which the firmware
    // does not take, and its buffers stay in processor memory.
    if (desc.periph.memoryBoard.dimmEcc) {
        desc.periph.memoryBoard.dimmEcc = 0;
        fprintf(stderr, "board: the memory board's DIMM has no error correction in this build\n");
    }
#endif
    if (bootRomOptions.stateDir) snprintf(desc.stateDir, sizeof desc.stateDir, "%s", bootRomOptions.stateDir);
    bootRomOptions.stateDir = desc.stateDir;
    mkdir(desc.stateDir, 0755);
    bootRomFactoryChild(&desc);  // the factory process of a new board (its parent holds the lock)
    if (!bootRomStateDirLock(desc.stateDir)) return 1;
    pfLastWordsInit(desc.stateDir);

    // RAM: kept from before a warm reset, cleared on a cold start.
    if (hwRamInit(!(bootRomOptions.startType & BOOT_CLEAR)) != OK) return 1;
    if (hwBoardInit(&desc) != OK) {
        fprintf(stderr, "board: the models could not be built\n");
        return 1;
    }
    kernelPolledOutSet(consoleOut);
    excCoreInit();

    bootRomSay("\nbridgefw boot ROM: board %s, %s start\n", desc.name,
        (bootRomOptions.startType & BOOT_CLEAR) ? "cold" : "warm");
    static const char* const from[] = {"RAM", "NVRAM", "the built-in default"};
    int which = bootRomBootLineSelect(bootRomOptions.startType, desc.defaultBootLine);
    const char* line = (const char*)hwLowAddr(BOOT_LINE_ADRS);
    bootRomSay("boot line from %s: %s\n", from[which], shownBootLine(line).c_str());
    BOOT_PARAMS bp;
    const char* stop = bootStringToStruct(line, &bp);
    bool stopHere = false;
    if (!stop || *stop) {
        bootRomSay("the boot line cannot be parsed at: %s\n", stop ? stop : "");
        stopHere = true;
    } else if (bp.flags & SYSFLG_NO_AUTOBOOT) {
        stopHere = true;
    } else {
        stopHere = countdown((bp.flags & SYSFLG_QUICK_AUTOBOOT) ? 1 : desc.countdown);
    }
    if (stopHere) bootPrompt();
    bootRomFactory((const char*)hwLowAddr(BOOT_LINE_ADRS));  // a new board first leaves the factory
    bootRomSay("Starting the image, start type 0x%x...\n", bootRomOptions.startType);
    if (usrInit) {
        usrInit(bootRomOptions.startType);
        return 0;
    }
    kernelInit(PF_FUNC(placeholderRoot), 20000, nullptr, nullptr, 10000, 0);
    return 0;
}
