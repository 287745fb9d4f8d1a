// Trace and text routines: `debug` and its switch, pattern and serial-number
// matching, string copies, time texts, upper-casing, the console drain wait.
#include "core/util.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "pf/tty.h"

extern "C" {

int DebugMsgLoc = 1;

}  // extern "C"

namespace {

constexpr int kDebugBuf = 256;
constexpr char kTooLong[] = "max string length exceeded, results uncertain\n";

void postText(const UINT32* producer, const char* text, int len) {
    CsEventMessage ev;
    int off = 0;
    do {
        csEvInit(&ev, producer ? *producer : 0, CS_EVCLASS_MESSAGE, CS_EVCODE_MESSAGE);
        int n = len - off < CS_EV_DATA_LEN ? len - off : CS_EV_DATA_LEN;
        memcpy(ev.data, text + off, (size_t)n);
        csPostEvent(&ev);
        off += n;
    } while (off < len);
}

}  // namespace

extern "C" {

int debug(int threshold, int level, const UINT32* producer, const char* format, ...) {
    if (threshold < level) return 0;
    va_list ap;
    va_start(ap, format);
    int result = 0;
    if (DebugMsgLoc == 1) {
        vfprintf(stderr, format, ap);
        fputc('\n', stderr);
    } else if (DebugMsgLoc == 2) {
        char buf[kDebugBuf + 1];
        int full = vsnprintf(buf, sizeof buf, format, ap);
        if (full < 0) full = 0;
        int len = full > kDebugBuf ? kDebugBuf : full;
        if (full > kDebugBuf) {
            postText(producer, kTooLong, (int)sizeof kTooLong);
            errno = EINVAL;
            result = -1;
        }
        postText(producer, buf, len);
    }
    va_end(ap);
    return result;
}

int patternMatch(const char* pattern, const char* text, int len) {
    int k = 0;
    while (k < len && pattern[k]) {
        if (pattern[k] == '*') return 1;
        if (pattern[k] != '?' && pattern[k] != text[k]) return 0;
        k++;
    }
    return k == len ? 1 : 0;
}

int serialNumberMatch(const void* a, const void* b) {
    const UINT8* pa = static_cast<const UINT8*>(a);
    const UINT8* pb = static_cast<const UINT8*>(b);
    int len = pa[3];
    if (len == 0 || pb[3] != len) return 0;
    if (memcmp(pa + 4, pb + 4, (size_t)len) != 0) return 0;
    if (strncmp(reinterpret_cast<const char*>(pa + 4), "unknown!", (size_t)len) == 0) return 0;
    return 1;
}

char* stringDup(const char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(amemalloc((int)n, AMEM_SYSTEM));
    if (p) memcpy(p, s, n);
    return p;
}

int nullFree(void* p) {
    if (!p) return -1;
    amemfree(p);
    return 0;
}

int ticksToStr(UINT32 ticks, char* buf) {
    UINT32 rate = (UINT32)sysClkRateGet();
    if (rate == 0) rate = 60;
    UINT32 secs = ticks / rate;
    return sprintf(buf, "%dd:%02dh:%02dm:%02ds:%02dt", (int)(secs / 86400), (int)(secs / 3600 % 24),
                   (int)(secs / 60 % 60), (int)(secs % 60), (int)(ticks % rate));
}

int secondsToStr(UINT32 seconds, char* buf) {
    return sprintf(buf, "%d day(s) %02d:%02d:%02d", (int)(seconds / 86400), (int)(seconds / 3600 % 24),
                   (int)(seconds / 60 % 60), (int)(seconds % 60));
}

int strtoupper(char* s) {
    int n = 0;
    for (; s[n]; n++)
        if (s[n] >= 'a' && s[n] <= 'z') s[n] = (char)(s[n] - 'a' + 'A');
    return n;
}

void checkOutputBuf(void) {
    for (;;) {
        int unsent = 0;
        if (ioctl(STD_OUT, FIONWRITE, (int)(intptr_t)&unsent) != 0 || unsent <= 0) return;
        taskDelay(sysClkRateGet());
    }
}

int consoleKey(FILE* out, const char* prompt, int restore) {
    int old = ioctl(STD_IN, FIOGETOPTIONS, 0);
    ioctl(STD_IN, FIOSETOPTIONS, OPT_ECHO | OPT_CRMOD | OPT_TANDEM | OPT_7_BIT | OPT_ABORT);
    ioctl(STD_IN, FIORFLUSH, 0);
    fprintf(out, "%s", prompt);
    fflush(out);
    char c = 0;
    int n = (int)read(STD_IN, &c, 1);
    ioctl(STD_IN, FIOSETOPTIONS, restore == -1 ? old : restore);
    return n == 1 ? (UINT8)c : -1;
}

}  // extern "C"
