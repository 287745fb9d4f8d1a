// The shell's own commands: spawn (`sp`), delete, suspend and resume tasks
// by name or id (`td`, `ts`, `tr`), display and modify memory (`d`, `m`),
// `logout` and `bootChange`.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/bootlib.h"
#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "platform/shell/shellpriv.h"

extern "C" {

// Board hooks around task lookups by name and memory probes, and the boot
// line with its NVRAM store; the board support provides them.
void lockout(void) __attribute__((weak));
void unlockout(void) __attribute__((weak));
extern char* sysBootLine __attribute__((weak));
STATUS sysNvRamSet(char* string, int strLen, int offset) __attribute__((weak));

int spTaskPriority = 100;
int spTaskOptions = VX_FP_TASK;
int spTaskStackSize = 20000;

}  // extern "C"

namespace {

void boardUnlock() {
    if (unlockout) unlockout();
}
void boardLock() {
    if (lockout) lockout();
}

// A task id, or a task's name given as a string; 0 names the default task.
int taskIdFigure(int nameOrId) {
    if (nameOrId == 0) return taskIdDefault(0);
    if (taskIdVerify(nameOrId) == OK) return nameOrId;
    if (!shellArgIsString(reinterpret_cast<const void*>((intptr_t)nameOrId))) return ERROR;
    boardUnlock();
    int tid = taskNameToId(reinterpret_cast<const char*>((intptr_t)nameOrId));
    boardLock();
    return tid;
}

// The task a command names; 0 after telling the operator there is none.
int commandTask(int nameOrId) {
    int tid = taskIdFigure(nameOrId);
    if (tid != ERROR && tid != 0) return tid;
    pf_printf("Task not found.\n");
    return 0;
}

UINT64 readUnit(const char* p, int width) {
    switch (width) {
        case 1: return *reinterpret_cast<const volatile UINT8*>(p);
        case 2: return *reinterpret_cast<const volatile UINT16*>(p);
        case 4: return *reinterpret_cast<const volatile UINT32*>(p);
        default: return *reinterpret_cast<const volatile UINT64*>(p);
    }
}

void writeUnit(char* p, int width, UINT64 v) {
    switch (width) {
        case 1: *reinterpret_cast<volatile UINT8*>(p) = (UINT8)v; break;
        case 2: *reinterpret_cast<volatile UINT16*>(p) = (UINT16)v; break;
        case 4: *reinterpret_cast<volatile UINT32*>(p) = (UINT32)v; break;
        default: *reinterpret_cast<volatile UINT64*>(p) = v; break;
    }
}

int validWidth(int width) { return width == 1 || width == 2 || width == 4 || width == 8; }

char* dNext = nullptr;  // where the last display ended
int dUnits = 0x80;
int dWidth = 2;
char* mNext = nullptr;
int mWidth = 2;

// The shell deleting or suspending its own task would end the session with
// nobody to resume it (a bare td or ts names the default task, which is the
// shell after a fault in one of its calls).
bool shellsOwn(int tid, const char* what) {
    if (tid == 0 || tid != taskIdSelf() || tid != shellTaskId) return false;
    pf_printf("The shell cannot %s its own task.\n", what);
    return true;
}

}  // namespace

extern "C" {

int sp(FUNCPTR func, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9) {
    if (!func) {
        pf_printf("No function to spawn.\n");
        return ERROR;
    }
    int tid = taskSpawn(nullptr, spTaskPriority, spTaskOptions, spTaskStackSize, func, a1, a2, a3,
                        a4, a5, a6, a7, a8, a9, 0);
    if (tid == ERROR) {
        pf_printf("not able to spawn task.\n");
        return ERROR;
    }
    const char* name = taskName(tid);
    pf_printf("task spawned: id = %#x, name = %s\n", (unsigned)tid, name ? name : "");
    return tid;
}

STATUS td(int nameOrId) {
    int tid = commandTask(nameOrId);
    return tid && !shellsOwn(tid, "delete") ? taskDelete(tid) : ERROR;
}

STATUS ts(int nameOrId) {
    int tid = commandTask(nameOrId);
    return tid && !shellsOwn(tid, "suspend") ? taskSuspend(tid) : ERROR;
}

STATUS tr(int nameOrId) {
    int tid = commandTask(nameOrId);
    return tid ? taskResume(tid) : ERROR;
}

// Displays nunits units of width bytes from adrs: lines of 16 bytes,
// "address:  units  *ascii*". Zero arguments continue from the last display
// with its count and width.
int d(void* adrs, int nunits, int width) {
    char* p = adrs ? static_cast<char*>(adrs) : dNext;
    if (nunits > 0) dUnits = nunits;
    if (width != 0) dWidth = validWidth(width) ? width : 1;
    width = dWidth;
    // Addresses are 32-bit and a range may wrap past 0xffffffff to 0: the
    // walk counts bytes from the start instead of comparing addresses.
    UINT32 start = (UINT32)(uintptr_t)p & ~(UINT32)(width - 1);
    UINT64 bytes = (UINT64)(UINT32)dUnits * (UINT64)width;
    UINT32 line = start & ~(UINT32)15;
    UINT64 lead = start - line, lines = (lead + bytes + 15) / 16;
    boardUnlock();
    for (UINT64 l = 0; l < lines; l++, line += 16) {
        char text[160];
        char ascii[17];
        int n = snprintf(text, sizeof text, "%08x:  ", (unsigned)line);
        for (int k = 0; k < 16; k += width) {
            UINT64 off = l * 16 + (UINT64)k;  // from the first line's start
            char* u = reinterpret_cast<char*>((uintptr_t)(UINT32)(line + (UINT32)k));
            if (off < lead || off >= lead + bytes) {
                n += snprintf(text + n, sizeof text - (size_t)n, "%*s ", width * 2, "");
                for (int b = 0; b < width; b++) ascii[k + b] = ' ';
                continue;
            }
            n += snprintf(text + n, sizeof text - (size_t)n, "%0*llx ", width * 2,
                          (unsigned long long)readUnit(u, width));
            for (int b = 0; b < width; b++) {
                unsigned char c = (unsigned char)u[b];
                ascii[k + b] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
            }
        }
        ascii[16] = '\0';
        pf_printf("%s *%s*\n", text, ascii);
    }
    boardLock();
    dNext = reinterpret_cast<char*>((uintptr_t)(UINT32)(start + (UINT32)bytes));
    return OK;
}

// Modifies memory from adrs one unit at a time: each unit is shown and a new
// value (hexadecimal) may be typed; an empty line keeps it, "." or the end
// of input stops.
int m(void* adrs, int width) {
    char* p = adrs ? static_cast<char*>(adrs) : mNext;
    if (width != 0) mWidth = validWidth(width) ? width : 1;
    width = mWidth;
    p = reinterpret_cast<char*>((uintptr_t)p & ~(uintptr_t)(width - 1));
    for (;;) {
        boardUnlock();
        UINT64 v = readUnit(p, width);
        boardLock();
        pf_printf("%08x:  %0*llx-", (unsigned)(uintptr_t)p, width * 2, (unsigned long long)v);
        pf_fflush(pf_stdout);
        char in[64];
        if (shellp::readLine(in, sizeof in) == shellp::LINE_EOF) break;  // a long line is cut
        const char* s = in;
        while (*s == ' ' || *s == '\t') s++;
        if (*s == '.') break;
        if (*s) {
            char* e;
            unsigned long long nv = strtoull(s, &e, 16);
            while (*e == ' ' || *e == '\t') e++;
            if (*e) {
                pf_printf("invalid value\n");
                continue;
            }
            writeUnit(p, width, nv);
        }
        p += width;
    }
    mNext = p;
    return OK;
}

int logout(void) {
    shellLogout();
    return OK;
}

// Prompts for the boot parameters in memory and stores the new line in NVRAM.
STATUS bootChange(void) {
    if (!&sysBootLine || !sysBootLine) {
        pf_printf("No boot line.\n");
        return ERROR;
    }
    bootParamsPrompt(sysBootLine);
    int len = (int)strlen(sysBootLine);
    if (!sysNvRamSet || sysNvRamSet(sysBootLine, len + 1, 0) != OK) {
        pf_printf("\nNOTE: Bootline not saved to NVRAM\n");
        return ERROR;
    }
    return OK;
}

}  // extern "C"
