// The environment library: the global environment, private environments
// per task (VX_PRIVATE_ENV or envPrivateCreate) and the standard getenv,
// putenv, setenv and unsetenv over them.
//
// No lock is taken: nothing here makes a kernel call while a table is being
// changed or read, so on the one emulated processor no other task can run in
// between. envShow copies the entries out before it prints.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pf/env.h"
#include "pf/intr.h"
#include "pf/status.h"
#include "pf/stdio.h"
#include "pf/task.h"

namespace {

// One environment: "NAME=value" texts, each its own allocation.
struct Env {
    char** vars = nullptr;
    int count = 0;
    int cap = 0;
};

struct PrivEnv {
    int tid;
    Env env;
    PrivEnv* next;
};

Env globalEnv;
PrivEnv* privList = nullptr;
bool createHookOn = false;
bool deleteHookOn = false;

PrivEnv* privOf(int tid) {
    for (PrivEnv* p = privList; p; p = p->next)
        if (p->tid == tid) return p;
    return nullptr;
}

Env* envOf(int tid) {
    PrivEnv* p = tid ? privOf(tid) : nullptr;
    return p ? &p->env : &globalEnv;
}

Env* currentEnv() { return envOf(taskIdSelf()); }

void envFree(Env* e) {
    for (int k = 0; k < e->count; k++) free(e->vars[k]);
    free(e->vars);
    *e = Env{};
}

bool envCopy(const Env* from, Env* to) {
    *to = Env{};
    if (from->count == 0) return true;
    to->vars = static_cast<char**>(malloc(sizeof(char*) * (size_t)from->count));
    if (!to->vars) return false;
    to->cap = from->count;
    for (int k = 0; k < from->count; k++) {
        char* s = strdup(from->vars[k]);
        if (!s) {
            envFree(to);
            return false;
        }
        to->vars[to->count++] = s;
    }
    return true;
}

// Index of NAME (nameLen characters) in e, or -1.
int findVar(const Env* e, const char* name, size_t nameLen) {
    for (int k = 0; k < e->count; k++)
        if (strncmp(e->vars[k], name, nameLen) == 0 && e->vars[k][nameLen] == '=') return k;
    return -1;
}

// Takes ownership of entry ("NAME=value") and puts it in place of NAME.
int setEntry(Env* e, char* entry, size_t nameLen) {
    int k = findVar(e, entry, nameLen);
    if (k >= 0) {
        free(e->vars[k]);
        e->vars[k] = entry;
        return 0;
    }
    if (e->count == e->cap) {
        int cap = e->cap ? e->cap * 2 : 16;
        auto* v = static_cast<char**>(realloc(e->vars, sizeof(char*) * (size_t)cap));
        if (!v) {
            free(entry);
            errno = ENOMEM;
            return -1;
        }
        e->vars = v;
        e->cap = cap;
    }
    e->vars[e->count++] = entry;
    return 0;
}

bool validName(const char* name) { return name && *name && !strchr(name, '='); }

void createHook(WIND_TCB* tcb) {
    if (!(tcb->options & VX_PRIVATE_ENV)) return;
    envPrivateCreate((int)(intptr_t)tcb, taskIdSelf() && privOf(taskIdSelf()) ? taskIdSelf() : 0);
}

void deleteHook(WIND_TCB* tcb) { envPrivateDestroy((int)(intptr_t)tcb); }

void needDeleteHook() {
    if (!deleteHookOn && taskDeleteHookAdd(deleteHook) == OK) deleteHookOn = true;
}

}  // namespace

extern "C" {

STATUS envLibInit(BOOL installHooks) {
    if (!installHooks) return OK;
    if (!createHookOn) {
        if (taskCreateHookAdd(createHook) != OK) return ERROR;
        createHookOn = true;
    }
    needDeleteHook();
    return deleteHookOn ? OK : ERROR;
}

STATUS envPrivateCreate(int taskId, int envSource) {
    int tid = taskId ? taskId : taskIdSelf();
    if (tid == 0 || taskIdVerify(tid) != OK) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    const Env* src;
    Env empty;
    if (envSource == -1) {
        src = &empty;
    } else if (envSource == 0) {
        src = &globalEnv;
    } else {
        if (taskIdVerify(envSource) != OK) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        src = envOf(envSource);
    }
    needDeleteHook();
    Env copy;
    if (!envCopy(src, &copy)) {
        errno = ENOMEM;
        return ERROR;
    }
    if (PrivEnv* old = privOf(tid)) {  // a new copy in place of the old one
        envFree(&old->env);
        old->env = copy;
        return OK;
    }
    auto* p = static_cast<PrivEnv*>(malloc(sizeof(PrivEnv)));
    if (!p) {
        envFree(&copy);
        errno = ENOMEM;
        return ERROR;
    }
    p->tid = tid;
    p->env = copy;
    p->next = privList;
    privList = p;
    return OK;
}

STATUS envPrivateDestroy(int taskId) {
    int tid = taskId ? taskId : taskIdSelf();
    for (PrivEnv** pp = &privList; *pp; pp = &(*pp)->next) {
        if ((*pp)->tid == tid) {
            PrivEnv* p = *pp;
            *pp = p->next;
            envFree(&p->env);
            free(p);
            return OK;
        }
    }
    errno = S_objLib_OBJ_ID_ERROR;
    return ERROR;
}

void envShow(int taskId) {
    int tid = taskId ? taskId : taskIdSelf();
    bool priv = tid && privOf(tid);
    std::vector<std::string> lines;
    const Env* e = envOf(tid);
    for (int k = 0; k < e->count; k++) lines.emplace_back(e->vars[k]);
    pf_printf("%s\n", priv ? "(private environment)" : "(global environment)");
    for (size_t k = 0; k < lines.size(); k++) pf_printf("%d: %s\n", (int)k, lines[k].c_str());
}

char* pf_getenv(const char* name) {
    if (!validName(name)) return nullptr;
    const Env* e = currentEnv();
    size_t len = strlen(name);
    int k = findVar(e, name, len);
    return k >= 0 ? e->vars[k] + len + 1 : nullptr;
}

int pf_putenv(char* string) {
    const char* eq = string ? strchr(string, '=') : nullptr;
    if (!eq || eq == string) {
        errno = EINVAL;
        return -1;
    }
    char* entry = strdup(string);
    if (!entry) {
        errno = ENOMEM;
        return -1;
    }
    return setEntry(currentEnv(), entry, (size_t)(eq - string));
}

int pf_setenv(const char* name, const char* value, int overwrite) {
    if (!validName(name)) {
        errno = EINVAL;
        return -1;
    }
    Env* e = currentEnv();
    size_t len = strlen(name);
    if (!overwrite && findVar(e, name, len) >= 0) return 0;
    if (!value) value = "";
    size_t vlen = strlen(value);
    auto* entry = static_cast<char*>(malloc(len + vlen + 2));
    if (!entry) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(entry, name, len);
    entry[len] = '=';
    memcpy(entry + len + 1, value, vlen + 1);
    return setEntry(e, entry, len);
}

int pf_unsetenv(const char* name) {
    if (!validName(name)) {
        errno = EINVAL;
        return -1;
    }
    Env* e = currentEnv();
    size_t len = strlen(name);
    for (int k; (k = findVar(e, name, len)) >= 0;) {
        free(e->vars[k]);
        memmove(&e->vars[k], &e->vars[k + 1], sizeof(char*) * (size_t)(e->count - k - 1));
        e->count--;
    }
    return 0;
}

}  // extern "C"
