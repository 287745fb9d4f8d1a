// The logging library: logMsg queues a message without waiting, from a task
// or at interrupt level; the log task formats it, heads it with its sender
// and writes it to every log descriptor.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pf/intr.h"
#include "pf/log.h"
#include "pf/msgq.h"
#include "pf/stdio.h"
#include "pf/task.h"

namespace {

struct LogMsg {
    int tid;  // sender, 0 at interrupt level
    const char* fmt;
    int args[MAX_LOGARGS];
};

MSG_Q_ID logQ = nullptr;
int logFds[MAX_LOGFDS];
int logFdCount = 0;
int lostReported = 0;

void writeAll(const char* text, size_t len) {
    // Snapshot: a descriptor change while a write blocks applies to the next line.
    int fds[MAX_LOGFDS];
    int n = logFdCount;
    memcpy(fds, logFds, sizeof(int) * (size_t)n);
    for (int k = 0; k < n; k++) pf_write(fds[k], text, len);
}

}  // namespace

extern "C" {

int logTaskId = 0;
int logTaskPriority = 0;
int logTaskOptions = VX_UNBREAKABLE;
int logTaskStackSize = 5000;
int logMsgsLost = 0;
int (*_func_logMsg)(const char*, int, int, int, int, int, int) = nullptr;

STATUS logInit(int fd, int maxMsgs) {
    if (logQ) {
        errno = EBUSY;
        return ERROR;
    }
    if (maxMsgs <= 0) {
        errno = EINVAL;
        return ERROR;
    }
    MSG_Q_ID q = msgQCreate(maxMsgs, sizeof(LogMsg), MSG_Q_FIFO);
    if (!q) return ERROR;
    logFds[0] = fd;
    logFdCount = 1;
    logQ = q;
    logTaskId = taskSpawn("tLogTask", logTaskPriority, logTaskOptions, logTaskStackSize,
                          PF_FUNC(logTask));
    if (logTaskId == ERROR) {
        logTaskId = 0;
        logQ = nullptr;
        msgQDelete(q);
        return ERROR;
    }
    _func_logMsg = logMsg;
    return OK;
}

int logMsg(const char* fmt, int a1, int a2, int a3, int a4, int a5, int a6) {
    LogMsg m{intContext() ? 0 : taskIdSelf(), fmt, {a1, a2, a3, a4, a5, a6}};
    if (!logQ || !fmt ||
        msgQSend(logQ, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        logMsgsLost++;
        return EOF;
    }
    return (int)sizeof m;
}

void logFdSet(int fd) {
    if (logFdCount == 0) logFdCount = 1;
    logFds[0] = fd;
}

STATUS logFdAdd(int fd) {
    if (logFdCount >= MAX_LOGFDS) {
        errno = ENOSPC;
        return ERROR;
    }
    logFds[logFdCount++] = fd;
    return OK;
}

STATUS logFdDelete(int fd) {
    for (int k = 0; k < logFdCount; k++) {
        if (logFds[k] == fd) {
            memmove(&logFds[k], &logFds[k + 1], sizeof(int) * (size_t)(logFdCount - k - 1));
            logFdCount--;
            return OK;
        }
    }
    errno = EINVAL;
    return ERROR;
}

void logTask(void) {
    for (;;) {
        LogMsg m;
        if (msgQReceive(logQ, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER) != (int)sizeof m)
            continue;
        char line[1024];
        int n;
        if (m.tid == 0) {
            n = snprintf(line, sizeof line, "interrupt: ");
        } else {
            const char* name = taskIdVerify(m.tid) == OK ? taskName(m.tid) : nullptr;
            n = snprintf(line, sizeof line, "0x%x (%s): ", (unsigned)m.tid, name ? name : "(deleted)");
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        n += snprintf(line + n, sizeof line - (size_t)n, m.fmt, m.args[0], m.args[1], m.args[2],
                      m.args[3], m.args[4], m.args[5]);
#pragma GCC diagnostic pop
        if (n >= (int)sizeof line) n = (int)sizeof line - 1;
        writeAll(line, (size_t)n);
        // Losses are reported once the queue has drained, after the
        // messages that got in before them.
        int lost = logMsgsLost;
        if (lost != lostReported && msgQNumMsgs(logQ) == 0) {
            n = snprintf(line, sizeof line, "logTask: %d log messages lost.\n", lost - lostReported);
            lostReported = lost;
            writeAll(line, (size_t)n);
        }
    }
}

}  // extern "C"
