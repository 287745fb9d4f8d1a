// The board process's last words (see lastWords.h).
#include "platform/bsp/lastWords.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

char exitFile[300];
bool said;  // the first reason is the one kept

void writeAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

void onSignal(int sig) {
    pfLastWords("board process ended by signal %d (%s)", sig, strsignal(sig));
    signal(sig, SIG_DFL);
    raise(sig);
}

void atExit() { pfLastWords("board process ended (exit)"); }

}  // namespace

void pfLastWords(const char* fmt, ...) {
    if (said) return;
    said = true;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text - 2, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof text - 3) n = (int)sizeof text - 3;
    text[n++] = '\n';
    text[n] = 0;
    writeAll(2, "\r\n", 2);
    writeAll(2, text, (size_t)n);
    if (!exitFile[0]) return;
    int fd = open(exitFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    size_t k = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC: ", &tm);
    writeAll(fd, stamp, k);
    writeAll(fd, text, (size_t)n);
    close(fd);
}

void pfLastWordsInit(const char* stateDir) {
    if (stateDir && stateDir[0])
        snprintf(exitFile, sizeof exitFile, "%s/last-exit", stateDir);
    else
        exitFile[0] = 0;
    static bool installed = false;
    if (installed) return;
    installed = true;
    // A peer that goes away is an error on the write, not the process's end.
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) continue;
        // A handler already there (the console's) keeps its place; its
        // own re-raise comes back here with the default restored.
        if (old.sa_handler != SIG_DFL) continue;
        signal(sig, onSignal);
    }
    atexit(atExit);
}
