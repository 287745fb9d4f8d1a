// The logging library: messages queued from any context, including
// interrupt level, and written by the log task "tLogTask" to the log
// descriptors, each line headed by the sender ("0x%x (%s): " with its task
// id and name, or "interrupt: ").
#pragma once

#include "pf/types.h"

#define MAX_LOGFDS 5
#define MAX_LOGARGS 6

PF_BEGIN_DECLS

// Creates the queue for maxMsgs messages and the log task, writing to fd.
// 0, or -1 (already started, no memory, bad size).
STATUS logInit(int fd, int maxMsgs);
// Queues a message: fmt with up to six int arguments, formatted later by the
// log task, so fmt and any string argument must stay valid until then. Never
// blocks: when the queue is full the message is lost and counted. Returns
// the bytes queued, or EOF (-1).
int logMsg(const char* fmt, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0,
           int a6 = 0);
// The primary log descriptor (replaces the one logInit or the last call
// named); further descriptors get every message as well.
void logFdSet(int fd);
STATUS logFdAdd(int fd);
STATUS logFdDelete(int fd);
// The log task's routine.
void logTask(void);

extern int logTaskId;
extern int logTaskPriority;   // 0
extern int logTaskOptions;
extern int logTaskStackSize;  // 5000
// Messages lost because the queue was full (or logging not started).
extern int logMsgsLost;
// logMsg once logging runs, else NULL: for libraries that log only when
// logging is there.
extern int (*_func_logMsg)(const char* fmt, int a1, int a2, int a3, int a4, int a5, int a6);

PF_END_DECLS
