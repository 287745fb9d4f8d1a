// Symbol tables: named values (code and data addresses, absolute numbers)
// kept in a hash table by name, looked up by name, by name and type, or by
// the nearest value at or below an address.
//
// Locking: additions, removals and walks take the table's mutex when called
// from a task. Lookups by name or value take no lock and make no kernel call,
// so they are usable at interrupt level and from kernel reports: on the one
// emulated processor nothing can run between the few pointer updates of an
// addition or removal, since those contain no preemption point.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "platform/sym/sympriv.h"

using namespace symp;

extern "C" char __executable_start[], _end[];

namespace {

constexpr UINT32 SYMTAB_MAGIC = 0x53796d54;

// Whether v lies in the image itself (its code and data): a place in the
// image is named after the image's symbols only, and a place elsewhere (a
// host library, a loaded module) never after one of the image's.
bool inImage(UINT v) {
    return v >= (UINT)(uintptr_t)__executable_start && v < (UINT)(uintptr_t)_end;
}
symtab* retired = nullptr;

unsigned hashName(const char* name, unsigned mask) {
    unsigned h = 2166136261u;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 16777619u;
    return h & mask;
}

// Holds a table's mutex for the scope, from task level only.
struct TblGuard {
    SEM_ID held = nullptr;
    explicit TblGuard(symtab* t) { symp::lock(t, &held); }
    ~TblGuard() { symp::unlock(held); }
    TblGuard(const TblGuard&) = delete;
    TblGuard& operator=(const TblGuard&) = delete;
};

}  // namespace

namespace symp {

symtab* tblCheck(SYMTAB_ID tbl) {
    if (!tbl || tbl->magic != SYMTAB_MAGIC) {
        errno = S_symLib_INVALID_SYMTAB_ID;
        return nullptr;
    }
    return tbl;
}

SymNode* findByName(symtab* t, const char* name, SYM_TYPE sType, SYM_TYPE mask) {
    for (SymNode* n = t->buckets[hashName(name, t->mask)]; n; n = n->next)
        if ((n->type & mask) == (sType & mask) && strcmp(n->name, name) == 0) return n;
    return nullptr;
}

SymNode* findByValue(symtab* t, UINT value, SYM_TYPE sType, SYM_TYPE mask) {
    SymNode* best = nullptr;
    bool image = inImage(value);
    for (unsigned b = 0; b <= t->mask; b++) {
        for (SymNode* n = t->buckets[b]; n; n = n->next) {
            UINT v = (UINT)(uintptr_t)n->value;
            if (v > value || (n->type & mask) != (sType & mask) || inImage(v) != image) continue;
            UINT bv = best ? (UINT)(uintptr_t)best->value : 0;
            // Nearest wins; at equal values a global symbol beats a local one.
            if (!best || v > bv || (v == bv && (n->type & N_EXT) && !(best->type & N_EXT)))
                best = n;
        }
    }
    return best;
}

void eachLocked(symtab* t, bool (*fn)(SymNode*, void*), void* arg, SymNode** stopped) {
    *stopped = nullptr;
    for (unsigned b = 0; b <= t->mask; b++) {
        for (SymNode* n = t->buckets[b]; n;) {
            SymNode* next = n->next;  // the routine may remove n
            if (!fn(n, arg)) {
                *stopped = n;
                return;
            }
            n = next;
        }
    }
}

void lock(symtab* t, SEM_ID* held) {
    *held = nullptr;
    if (t->mutex && taskIdSelf() != 0 && !intContext() && semTake(t->mutex, WAIT_FOREVER) == OK)
        *held = t->mutex;
}

void unlock(SEM_ID held) {
    if (held) semGive(held);
}

}  // namespace symp

extern "C" {

SYMTAB_ID sysSymTbl = nullptr;

static int kernelSymName(void* addr, char* buf, int len) { return symNameOf(addr, buf, len); }

STATUS symLibInit(void) {
    _func_kernelSymName = kernelSymName;
    return OK;
}

SYMTAB_ID symTblCreate(int hashSizeLog2, BOOL sameNameOk, void* partId) {
    if (hashSizeLog2 < 0 || hashSizeLog2 > 20) {
        errno = EINVAL;
        return nullptr;
    }
    symLibInit();
    auto* t = static_cast<symtab*>(calloc(1, sizeof(symtab)));
    unsigned size = 1u << hashSizeLog2;
    SymNode** buckets = t ? static_cast<SymNode**>(calloc(size, sizeof(SymNode*))) : nullptr;
    if (!buckets) {
        free(t);
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    t->buckets = buckets;
    t->mask = size - 1;
    t->sameNameOk = sameNameOk;
    t->part = partId;
    if (taskIdSelf() != 0 && !intContext())
        t->mutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    t->magic = SYMTAB_MAGIC;
    return t;
}

STATUS symTblDelete(SYMTAB_ID tbl) {
    symtab* t = tblCheck(tbl);
    if (!t) return ERROR;
    if (t->count != 0) {
        errno = S_symLib_TABLE_NOT_EMPTY;
        return ERROR;
    }
    t->magic = 0;
    if (t->mutex) semDelete(t->mutex);
    free(t->buckets);
    t->buckets = nullptr;
    t->nextRetired = retired;
    retired = t;
    return OK;
}

STATUS symAdd(SYMTAB_ID tbl, const char* name, char* value, SYM_TYPE type, UINT16 group) {
    symtab* t = tblCheck(tbl);
    if (!t) return ERROR;
    if (!name || !*name) {
        errno = EINVAL;
        return ERROR;
    }
    size_t len = strnlen(name, MAX_SYS_SYM_LEN + 1);
    if (len > MAX_SYS_SYM_LEN) {
        errno = EINVAL;
        return ERROR;
    }
    auto* n = static_cast<SymNode*>(malloc(sizeof(SymNode) + len + 1));
    if (!n) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    n->name = reinterpret_cast<char*>(n + 1);
    memcpy(n->name, name, len + 1);
    n->value = value;
    n->type = type;
    n->group = group;
    TblGuard g(t);
    if (!t->sameNameOk && findByName(t, name, 0, 0)) {
        free(n);
        errno = S_symLib_NAME_CLASH;
        return ERROR;
    }
    // At the head of its chain: the newest of equal names is found first.
    SymNode** head = &t->buckets[hashName(name, t->mask)];
    n->next = *head;
    *head = n;
    t->count++;
    return OK;
}

STATUS symRemove(SYMTAB_ID tbl, const char* name, SYM_TYPE type) {
    symtab* t = tblCheck(tbl);
    if (!t) return ERROR;
    if (!name) {
        errno = EINVAL;
        return ERROR;
    }
    TblGuard g(t);
    for (SymNode** pp = &t->buckets[hashName(name, t->mask)]; *pp; pp = &(*pp)->next) {
        SymNode* n = *pp;
        if (n->type == type && strcmp(n->name, name) == 0) {
            *pp = n->next;
            t->count--;
            free(n);
            return OK;
        }
    }
    errno = S_symLib_SYMBOL_NOT_FOUND;
    return ERROR;
}

STATUS symFindByNameAndType(SYMTAB_ID tbl, const char* name, char** value, SYM_TYPE* type,
                            SYM_TYPE sType, SYM_TYPE mask) {
    symtab* t = tblCheck(tbl);
    if (!t) return ERROR;
    SymNode* n = name ? findByName(t, name, sType, mask) : nullptr;
    if (!n) {
        errno = S_symLib_SYMBOL_NOT_FOUND;
        return ERROR;
    }
    if (value) *value = n->value;
    if (type) *type = n->type;
    return OK;
}

STATUS symFindByName(SYMTAB_ID tbl, const char* name, char** value, SYM_TYPE* type) {
    return symFindByNameAndType(tbl, name, value, type, 0, 0);
}

STATUS symFindByValue(SYMTAB_ID tbl, UINT value, char* name, int* symValue, SYM_TYPE* type) {
    symtab* t = tblCheck(tbl);
    if (!t) return ERROR;
    SymNode* n = findByValue(t, value, 0, 0);
    if (!n) {
        errno = S_symLib_SYMBOL_NOT_FOUND;
        return ERROR;
    }
    if (name) snprintf(name, MAX_SYS_SYM_LEN + 1, "%s", n->name);
    if (symValue) *symValue = (int)(uintptr_t)n->value;
    if (type) *type = n->type;
    return OK;
}

char* symEach(SYMTAB_ID tbl, SYM_EACH_RTN routine, int arg) {
    symtab* t = tblCheck(tbl);
    if (!t || !routine) return nullptr;
    struct Ctx {
        SYM_EACH_RTN rtn;
        int arg;
    } ctx{routine, arg};
    SymNode* stopped;
    TblGuard g(t);
    eachLocked(
        t,
        [](SymNode* n, void* a) {
            auto* c = static_cast<Ctx*>(a);
            return c->rtn(n->name, (int)(uintptr_t)n->value, n->type, c->arg, n->group) != FALSE;
        },
        &ctx, &stopped);
    return stopped ? stopped->name : nullptr;
}

int symTblCount(SYMTAB_ID tbl) {
    symtab* t = tblCheck(tbl);
    return t ? t->count : ERROR;
}

int symNameOf(void* addr, char* buf, int len) {
    if (!buf || len <= 0 || !sysSymTbl || sysSymTbl->magic != SYMTAB_MAGIC) return ERROR;
    SymNode* n = findByValue(sysSymTbl, (UINT)(uintptr_t)addr, 0, 0);
    if (!n) return ERROR;
    UINT off = (UINT)(uintptr_t)addr - (UINT)(uintptr_t)n->value;
    if (off == 0)
        snprintf(buf, (size_t)len, "%s", n->name);
    else
        snprintf(buf, (size_t)len, "%s+0x%x", n->name, off);
    return OK;
}

}  // extern "C"
