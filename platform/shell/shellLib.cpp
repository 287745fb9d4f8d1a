// The target shell's task: the interactive console shell (login, prompt,
// history) and the script shell that runs its standard input to the end;
// redirection of a line's standard input and output; the shell lock, the
// login and logout hooks and the restart.
//
// A script shell echoes each command before running it, so a start-up log
// shows what ran and what each call returned; blank lines and lines that
// begin with '#' are skipped.
//
// Redirection: a '<' or '>' outside quotes and parentheses, followed by a
// file name that ends the line (or another redirection), redirects the
// line's standard input or output. The name is a "quoted string" or a word;
// a word that starts with a digit or names a known symbol (and holds no '/'
// or '.') is taken as the operand of a comparison instead.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "platform/shell/shellpriv.h"

namespace {

// ---- memory that outlives a call ------------------------------------------

struct Chunk {
    Chunk* next;
    size_t used;
    size_t size;
};
Chunk* chunks = nullptr;
constexpr size_t CHUNK_SIZE = 16384;

// ---- shell state -----------------------------------------------------------

int origStd[3] = {-1, -1, -1};
char prompt[81] = "-> ";
FUNCPTR loginRtn = nullptr;
int loginVar = 0;
FUNCPTR logoutRtn = nullptr;
int logoutVar = 0;
bool locked = false;
int lastErrno = 0;
// Descriptors a line of the shell task opened for redirection: closed when
// the line ends, or at the restart that cut it short.
int redirFd[2] = {-1, -1};

// Command history, oldest first.
constexpr int MAX_HISTORY = 100;
char* history[MAX_HISTORY];
int histSize = 20;
int histCount = 0;
int histFirstNum = 1;  // number of history[0]

void historyDropOldest() {
    free(history[0]);
    memmove(&history[0], &history[1], sizeof(char*) * (size_t)(histCount - 1));
    histCount--;
    histFirstNum++;
}

// Commands whose second argument is a pass phrase: the history, which
// later sessions list, keeps it masked.
const char* const secretCommands[] = {"userAdd", "userDelete", "remCurIdSet", "iam"};

// Masks in place the characters of a quoted second argument of a command
// of secretCommands.
void maskSecret(char* line) {
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    while (isalnum((unsigned char)p[n]) || p[n] == '_') n++;
    bool secret = false;
    for (const char* c : secretCommands) secret = secret || (strlen(c) == n && strncmp(p, c, n) == 0);
    if (!secret) return;
    int arg = 1;
    bool quoted = false;
    for (char* q = p + n; *q; q++) {
        if (quoted) {
            if (*q == '\\' && q[1]) {
                if (arg == 2) *q = '*';
                q++;
            } else if (*q == '"') {
                quoted = false;
                continue;
            }
            if (arg == 2) *q = '*';
        } else if (*q == '"') {
            quoted = true;
        } else if (*q == ',') {
            arg++;
        }
    }
}

void historyAdd(const char* line) {
    if (histSize <= 0) return;
    char* copy = strdup(line);
    if (!copy) return;
    maskSecret(copy);
    if (histCount == histSize) historyDropOldest();
    history[histCount++] = copy;
}

// ---- redirection -----------------------------------------------------------

bool isSymbolName(const char* word) {
    char* value;
    SYM_TYPE type;
    return sysSymTbl && symFindByName(sysSymTbl, word, &value, &type) == OK;
}

// Reads the file name at p into name; returns the text after it, or NULL.
const char* redirTarget(const char* p, char* name, size_t size, bool* quoted) {
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    *quoted = (*p == '"');
    if (*quoted) {
        for (p++; *p && *p != '"'; p++) {
            if (*p == '\\' && p[1]) p++;
            if (n + 1 < size) name[n++] = *p;
        }
        if (*p != '"') return nullptr;
        p++;
    } else {
        while (*p && !isspace((unsigned char)*p) && !strchr("<>;()\"", *p)) {
            if (n + 1 < size) name[n++] = *p;
            p++;
        }
    }
    name[n] = '\0';
    return n ? p : nullptr;
}

struct Redirect {
    char in[IOS_PATH_MAX];
    char out[IOS_PATH_MAX];
};

// Splits the redirections off line into cmd (same size as line); false on a
// redirection without a file name.
bool splitRedirect(const char* line, char* cmd, Redirect* r) {
    r->in[0] = r->out[0] = '\0';
    strcpy(cmd, line);
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; cmd[i]; i++) {
        char c = cmd[i];
        if (quote) {
            if (c == '\\' && cmd[i + 1]) i++;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        if (c == '(') depth++;
        if (c == ')') depth--;
        if ((c != '<' && c != '>') || depth != 0) continue;
        char nextc = cmd[i + 1];
        char prevc = i ? cmd[i - 1] : 0;
        if (nextc == '<' || nextc == '>' || nextc == '=' || prevc == '<' || prevc == '>') {
            i++;  // a shift or comparison operator
            continue;
        }
        char name[IOS_PATH_MAX];
        bool quoted;
        const char* after = redirTarget(cmd + i + 1, name, sizeof name, &quoted);
        if (!after) {
            // Nothing that could be a file: only a complete line is an error.
            const char* q = cmd + i + 1;
            while (*q == ' ' || *q == '\t') q++;
            if (*q == '\0') return false;
            continue;
        }
        const char* rest = after;
        while (*rest == ' ' || *rest == '\t') rest++;
        bool endsLine = (*rest == '\0' || *rest == '<' || *rest == '>');
        bool looksLikeFile = quoted || strchr(name, '/') || strchr(name, '.') ||
                             (!isdigit((unsigned char)name[0]) && !isSymbolName(name));
        if (!endsLine || !looksLikeFile) continue;
        snprintf(c == '<' ? r->in : r->out, IOS_PATH_MAX, "%s", name);
        memmove(cmd + i, after, strlen(after) + 1);
        i--;  // look at what moved into place
    }
    return true;
}

// Runs one line in the calling task with its redirections.
int execLine(const char* line, int* errnoInOut) {
    char cmd[MAX_SHELL_LINE];
    Redirect r;
    if (strlen(line) >= sizeof cmd) {
        pf_fprintf(pf_stderr, "line too long\n");
        return ERROR;
    }
    if (!splitRedirect(line, cmd, &r)) {
        pf_fprintf(pf_stderr, "syntax error\n");
        return ERROR;
    }
    bool isShell = taskIdSelf() == shellTaskId && shellTaskId != 0;
    int inFd = -1, outFd = -1;
    if (r.in[0] && (inFd = pf_open(r.in, O_RDONLY, 0)) < 0) {
        pf_fprintf(pf_stderr, "can't open input \"%s\"\n", r.in);
        return ERROR;
    }
    if (r.out[0] && (outFd = pf_open(r.out, O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) {
        pf_fprintf(pf_stderr, "can't open output \"%s\"\n", r.out);
        if (inFd >= 0) pf_close(inFd);
        return ERROR;
    }
    if (isShell) {
        redirFd[0] = inFd;
        redirFd[1] = outFd;
    }
    int oldIn = ioTaskStdGet(0, STD_IN);
    int oldOut = ioTaskStdGet(0, STD_OUT);
    pf_fflush(pf_stdout);
    if (inFd >= 0) ioTaskStdSet(0, STD_IN, inFd);
    if (outFd >= 0) ioTaskStdSet(0, STD_OUT, outFd);
    // Value lines go where standard output pointed before the redirection.
    int rc = shellp::interpret(cmd, errnoInOut, oldOut);
    pf_fflush(pf_stdout);
    if (inFd >= 0) ioTaskStdSet(0, STD_IN, oldIn);
    if (outFd >= 0) ioTaskStdSet(0, STD_OUT, oldOut);
    if (isShell) redirFd[0] = redirFd[1] = -1;
    if (inFd >= 0) pf_close(inFd);
    if (outFd >= 0) pf_close(outFd);
    return rc == 0 ? OK : ERROR;
}

bool loginDone;  // the login routine of this start of the shell passed

// The call the shell task has in progress (task 0 when none).
struct CallInProgress {
    int task;
    char name[MAX_SYS_SYM_LEN + 1];  // "" for a call through an address
};
CallInProgress callInProgress;

void runLogin() {
    loginDone = false;
    while (loginRtn && loginRtn(loginVar) != OK) {
        // A second between rounds: a failing routine (input at its end)
        // must not hold the processor.
        taskDelay(sysClkRateGet());
    }
    loginDone = true;
}

}  // namespace

namespace shellp {

int readLine(char* buf, int size) {
    int n = 0;
    bool tooLong = false;
    for (;;) {
        char c;
        ssize_t r = pf_read(STD_IN, &c, 1);
        if (r <= 0) {
            if (n == 0 && !tooLong) return LINE_EOF;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        if (n + 1 < size)
            buf[n++] = c;
        else
            tooLong = true;
    }
    buf[n] = '\0';
    return tooLong ? LINE_TOO_LONG : n;
}

// Out of line: only a call in progress holds the note of the one around it.
__attribute__((noinline)) int callNoted(ShellFunc fn, const int* a, const char* name) {
    int e = errno;  // the errno the call starts with
    bool noted = shellTaskId != 0 && taskIdSelf() == shellTaskId;
    CallInProgress outer;
    if (noted) {
        outer = callInProgress;
        callInProgress.task = shellTaskId;
        snprintf(callInProgress.name, sizeof callInProgress.name, "%s", name);
    }
    errno = e;
    int r = fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    if (noted) callInProgress = outer;
    return r;
}

char* arenaAlloc(size_t size) {
    size = (size + 7) & ~(size_t)7;
    Chunk* c = chunks;
    if (!c || c->size - c->used < size) {
        size_t want = size > CHUNK_SIZE ? size : CHUNK_SIZE;
        c = static_cast<Chunk*>(calloc(1, sizeof(Chunk) + want));
        if (!c) return nullptr;
        c->size = want;
        c->next = chunks;
        chunks = c;
    }
    char* p = reinterpret_cast<char*>(c + 1) + c->used;
    c->used += size;
    return p;
}

}  // namespace shellp

extern "C" {

int shellTaskId = 0;
char shellTaskName[] = "tShell";
int shellTaskPriority = 1;
int shellTaskOptions = VX_FP_TASK | VX_UNBREAKABLE;
int shellTaskStackSize = 20000;

STATUS shellInit(int stackSize, int interactive) {
    if (shellTaskId != 0 && taskIdVerify(shellTaskId) == OK) {
        errno = EBUSY;
        return ERROR;
    }
    for (int k = 0; k < 3; k++) origStd[k] = ioGlobalStdGet(k);
    // A new shell task starts a new session.
    loginDone = false;
    callInProgress.task = 0;
    int tid = taskSpawn(shellTaskName, shellTaskPriority, shellTaskOptions,
                        stackSize > 0 ? stackSize : shellTaskStackSize, PF_FUNC(shell),
                        interactive ? TRUE : FALSE);
    if (tid == ERROR) return ERROR;
    // The shell (priority 1) may have run, even to its end, already.
    if (taskIdVerify(tid) == OK) shellTaskId = tid;
    return OK;
}

void shell(BOOL interactive) {
    int self = taskIdSelf();
    shellTaskId = self;
    for (int k = 0; k < 2; k++) {  // left open by a line a restart cut short
        if (redirFd[k] >= 0) pf_close(redirFd[k]);
        redirFd[k] = -1;
    }
    for (int k = 0; k < 3; k++)
        if (origStd[k] >= 0) ioTaskStdSet(0, k, origStd[k]);
    // Restarted out of a call that faulted: the session it ran in goes on.
    bool outOfCall = callInProgress.task == self;
    callInProgress.task = 0;
    if (outOfCall) {
        if (callInProgress.name[0])
            pf_fprintf(pf_stderr, "%s: ended by an exception; check its arguments (a string goes in double quotes)\n",
                       callInProgress.name);
        else
            pf_fprintf(pf_stderr, "the call ended by an exception\n");
        pf_fflush(pf_stderr);
    }
    if (interactive && !(outOfCall && loginDone)) runLogin();

    char line[MAX_SHELL_LINE];
    bool promptDue = true;
    bool atEnd = false;
    for (;;) {
        if (interactive && promptDue) pf_write(STD_OUT, prompt, strlen(prompt));
        promptDue = true;
        int n = shellp::readLine(line, sizeof line);
        if (n == shellp::LINE_EOF) {
            if (!interactive) break;
            // The console's input ended: a remote session is over; locally
            // wait for more, without prompting again.
            if (logoutRtn && !atEnd) logoutRtn(logoutVar);
            atEnd = true;
            taskDelay(sysClkRateGet());
            promptDue = false;
            continue;
        }
        atEnd = false;
        if (n == shellp::LINE_TOO_LONG) {
            pf_fprintf(pf_stderr, "line too long\n");
            continue;
        }
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0' || *p == '#') continue;
        if (interactive)
            historyAdd(line);
        else
            pf_printf("%s\n", line);
        execLine(p, &lastErrno);
    }
    if (shellTaskId == self) shellTaskId = 0;
}

BOOL shellLoggedIn(void) { return loginDone ? TRUE : FALSE; }

void shellRestart(BOOL) {
    loginDone = false;  // the restart asks the login routine again
    callInProgress.task = 0;  // and is no fault of a call
    if (shellTaskId != 0 && taskIdVerify(shellTaskId) == OK) taskRestart(shellTaskId);
}

void shellOrigStdSet(int which, int fd) {
    if (which >= 0 && which < 3) origStd[which] = fd;
}

void shellPromptSet(const char* newPrompt) {
    if (newPrompt && !shellArgIsString(newPrompt)) {
        pf_printf("Usage: shellPromptSet \"prompt\"\n");
        return;
    }
    snprintf(prompt, sizeof prompt, "%s", newPrompt ? newPrompt : "");
}

BOOL shellLock(BOOL request) {
    if (request) {
        if (locked) return FALSE;
        locked = true;
        return TRUE;
    }
    if (!locked) return FALSE;
    locked = false;
    return TRUE;
}

void shellLoginInstall(FUNCPTR rtn, int var) {
    loginRtn = rtn;
    loginVar = var;
}

void shellLogoutInstall(FUNCPTR rtn, int var) {
    logoutRtn = rtn;
    logoutVar = var;
}

void shellLogout(void) {
    if (logoutRtn) {
        logoutRtn(logoutVar);
        return;
    }
    shellRestart(FALSE);
}

BOOL shellArgIsString(const void* arg) { return (uintptr_t)arg >= 0x1000 ? TRUE : FALSE; }

STATUS execute(const char* line) {
    if (!shellArgIsString(line)) {
        errno = EINVAL;
        return ERROR;
    }
    int e = errno;
    STATUS rc = execLine(line, &e);
    errno = e;
    return rc;
}

void shellHistory(int size) {
    if (size > 0) {
        if (size > MAX_HISTORY) size = MAX_HISTORY;
        while (histCount > size) historyDropOldest();
        histSize = size;
        return;
    }
    for (int k = 0; k < histCount; k++) pf_printf("%4d  %s\n", histFirstNum + k, history[k]);
}

int h(int size) {
    shellHistory(size);
    return OK;
}

}  // extern "C"
