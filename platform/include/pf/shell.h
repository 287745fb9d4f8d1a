// The target shell: the operator's command line. Each line is a C-like
// expression over the system symbol table: `name arg, arg` or
// `name(arg, arg)` calls a function with up to ten arguments (integers,
// 'c' characters, "strings", symbols), `variable = value` sets a variable
// (a new one is added to the table), a data symbol alone shows its value,
// and every call ends with "value = %d = 0x%x". `cmd > file` and
// `cmd < file` redirect the call's standard output or input.
#pragma once

#include "pf/types.h"

#define MAX_SHELL_LINE 1024  // longest input line, line end included
#define MAX_SHELL_ARGS 10

PF_BEGIN_DECLS

// The shell task: "tShell", priority 1, 20000-byte stack by default. 0 when
// no shell runs. Commands tell the shell apart by taskIdSelf() == shellTaskId.
extern int shellTaskId;
extern char shellTaskName[];
extern int shellTaskPriority;
extern int shellTaskOptions;
extern int shellTaskStackSize;

// Spawns the shell task on the current global standard descriptors.
// interactive non-zero: the console shell (login, prompt, history; it runs
// until deleted). Zero: a script shell that reads its standard input to the
// end, echoing each command before its output, and then ends. -1 with errno
// EBUSY when a shell task exists.
STATUS shellInit(int stackSize, int interactive);
// The shell task's routine.
void shell(BOOL interactive);
// Restarts the shell task on its original descriptors (after a fault, or for
// a new session). staysRemote: the descriptors stay those set for a remote
// session (shellOrigStdSet); the shell does not change them either way.
void shellRestart(BOOL staysRemote);
// Descriptor which (STD_IN, STD_OUT, STD_ERR) the shell takes at each
// (re)start.
void shellOrigStdSet(int which, int fd);
// The interactive prompt (default "-> "); copied, at most 80 characters.
void shellPromptSet(const char* newPrompt);
// TRUE: take the shell for a session, FALSE: give it back. Returns TRUE
// when granted (FALSE: already locked, or not locked).
BOOL shellLock(BOOL request);
// loginRtn(loginVar) is run before the interactive shell's first prompt and
// at each restart, again until it returns 0. NULL removes it.
void shellLoginInstall(FUNCPTR loginRtn, int loginVar);
// TRUE once the login routine of the shell's present start has passed.
BOOL shellLoggedIn(void);
// logoutRtn(logoutVar) ends a remote session on `logout`; NULL removes it.
void shellLogoutInstall(FUNCPTR logoutRtn, int logoutVar);
// `logout`: runs the logout routine when one is installed, else restarts
// the shell (which asks the login routine again).
void shellLogout(void);
// Interprets one line in the calling task, as the shell does (value lines
// included); 0, or -1 after a syntax error, an undefined symbol or a failed
// redirection.
STATUS execute(const char* line);
// Whether arg, a command's string argument, can be one: not NULL and not a
// number the operator typed in its place (the first page of the address
// space is never memory). A command tells the operator its usage instead.
BOOL shellArgIsString(const void* arg);
// Size of the command history (0 shows it). Shell command `h`.
void shellHistory(int size);
int h(int size);

// Commands: spawn a task at priority 100 with a 20000-byte stack (prints
// "task spawned: id = %#x, name = %s"); delete, suspend, resume a task by
// id or name; display memory ("address:  units  *ascii*", continuing where
// the last display ended); modify memory; end the session; change the boot
// line in memory and NVRAM.
int sp(FUNCPTR func, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0, int a6 = 0,
       int a7 = 0, int a8 = 0, int a9 = 0);
STATUS td(int nameOrId);
STATUS ts(int nameOrId);
STATUS tr(int nameOrId);
int d(void* adrs = 0, int nunits = 0, int width = 0);
int m(void* adrs = 0, int width = 0);
int logout(void);
STATUS bootChange(void);
extern int spTaskPriority;
extern int spTaskOptions;
extern int spTaskStackSize;

// File commands.
STATUS cd(const char* name);
void pwd(void);
STATUS ls(const char* dirName, BOOL doLong = FALSE);
STATUS ll(const char* dirName);

PF_END_DECLS
