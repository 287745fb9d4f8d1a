// Start of the emulated kernel and the controls of the emulation itself
// (host threads entering the kernel, blocking host calls, the clock mode,
// the board reset).
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Starts the kernel with rootEntry as its first task and never returns: the
// calling host thread becomes the processor (it runs every task spawned, as
// stacks it switches between, and the idle context). memPoolStart and
// memPoolEnd bound the system memory pool handed to the memory library.
void kernelInit(FUNCPTR rootEntry, unsigned rootStackSize, char* memPoolStart, char* memPoolEnd,
                unsigned intStackSize, int lockOutLevel);
BOOL kernelIsStarted(void);
const char* kernelVersion(void);

// A host thread (a test body, a tool) runs firmware code as a task: it gets a
// task control block and waits for the processor. kernelLeave gives the
// processor up and deletes that task again. The kernel starts on first use.
int kernelEnter(const char* name, int priority);
void kernelLeave(void);

// Blocking host calls (accept, recv, a console read) are bracketed by these.
// A task deleted or restarted during the call leaves at kernelHostBlockEnd.
// A spawned task waits in kernelHostPoll, which lets the processor run
// other tasks; any other host call between the two runs inline (the
// processor waits for it). A host thread that entered with kernelEnter gives
// the processor up from Begin to End.
void kernelHostBlockBegin(void);
void kernelHostBlockEnd(void);
// The calling task's cancel handle: a descriptor that becomes readable when
// the task is deleted or restarted (-1 outside a task). A blocking host call
// waits on it beside its own descriptors.
int kernelHostCancelFd(void);
// poll(2) over fds: -1 with errno ECANCELED once the task is deleted or
// restarted (inside kernelHostBlockBegin/End), else as poll. A spawned task
// pends on the processor's reactor meanwhile; other callers poll beside
// their cancel handle.
struct pollfd;
int kernelHostPoll(struct pollfd* fds, int n, int timeoutMs);
// Host descriptor fd, waited on again and again, stays registered with the
// processor's reactor between waits (keep TRUE), which saves the re-arming
// call of every wait. The owner says so again with keep FALSE before it
// closes fd, every time: a number closed while kept would be a different
// file's on its next use.
void kernelHostPollKeep(int fd, BOOL keep);
// size bytes of zeroed memory of the calling task's own under key (0 to 3),
// made on first use and freed with the task (per host thread outside a
// task): state a library keeps per task, not per host thread.
void* kernelTaskLocal(int key, size_t size);
enum { KLOCAL_EXC = 0, KLOCAL_INET = 1, KLOCAL_STRERROR = 2, KLOCAL_FAULT = 3 };
// For the fault path: whether addr lies in the running task's stack guard
// (the task ran off its stack), and a stack of the task's own to report
// such a fault on (NULL outside a spawned task).
BOOL kernelStackGuardHit(const void* addr);
void* kernelFaultStack(size_t* size);
// Before a blocking host call that would wait: gives the processor to the
// tasks of the caller's priority that are ready (as taskDelay(0)) and says
// whether any ran, in which case what the call waits for may have come
// meanwhile. FALSE at once outside a task, at interrupt level, with
// preemption locked, or when no such task is ready.
BOOL kernelYieldToPeers(void);

// The clock: real time (ticks paced by the host clock, optionally faster by a
// factor) or stepped (ticks happen only when kernelClockStep is called).
enum { KCLOCK_REAL = 0, KCLOCK_STEPPED = 1 };
void kernelClockMode(int mode, double factor);
int kernelClockModeGet(void);
// For a host harness without a board (tests, tools): the system clock
// announces ticks to the kernel, without the board's hardware passes.
void kernelTickSourceStart(void);
// Raises n clock ticks and returns once they have been handled.
void kernelClockStep(unsigned n);

// The board reset. The default restarts the process on the same board (warm:
// RAM kept). Tests install their own to observe the reset instead.
typedef void (*KernelResetHandler)(int startType);
KernelResetHandler kernelResetHandlerSet(KernelResetHandler handler);
void kernelBoardReset(int startType);

// Reports made by the kernel about misuse (a blocking call at interrupt level,
// ...) go to this routine; default: the polled console.
typedef void (*KernelReportRtn)(const char* text);
KernelReportRtn kernelReportRtnSet(KernelReportRtn rtn);

// True when the calling thread is inside the kernel's own critical section:
// a host fault there cannot be taken as the task's exception.
BOOL kernelLockHeld(void);

// Polled console output, usable in any context (fault reports).
void kernelPolledPuts(const char* text);
// The same, formatted (at most 255 characters).
void kernelPolledPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
typedef void (*KernelPolledOutRtn)(const char* buf, int len);
KernelPolledOutRtn kernelPolledOutSet(KernelPolledOutRtn rtn);

// The processor's contexts (tasks, the idle context) run on one host core,
// which makes a switch several times cheaper than across cores. The core is
// BF_CPU_CORE when set (-1: no pinning), else one chosen by process id.
// Threads of models and host services call kernelHostThreadInit first so
// they run on any core, whoever created them.
void kernelHostThreadInit(void);
int kernelCpuCore(void);

// The process's arguments, kept for the board reset (which starts it again).
extern char** pfArgv;

// The symbol library names code addresses in kernel reports when installed:
// fills buf with "name+0xoff" and returns 0, or returns -1.
typedef int (*KernelSymNameRtn)(void* addr, char* buf, int len);
extern KernelSymNameRtn _func_kernelSymName;

PF_END_DECLS
