// Private layout of the symbol tables, shared by the table code and its
// listings.
#pragma once

#include "pf/sem.h"
#include "pf/sym.h"

struct SymNode {
    SymNode* next;  // hash chain
    char* name;     // stored right behind the node
    char* value;
    SYM_TYPE type;
    UINT16 group;
};

struct symtab {
    UINT32 magic;
    unsigned mask;  // hash size - 1
    BOOL sameNameOk;
    int count;
    void* part;
    SEM_ID mutex;  // NULL when made outside a task
    SymNode** buckets;
    symtab* nextRetired;  // deleted tables stay readable, so a stale id fails its check
};

namespace symp {

// The table, or NULL with errno S_symLib_INVALID_SYMTAB_ID.
symtab* tblCheck(SYMTAB_ID tbl);
// First symbol of the name whose type matches sType under mask; no lock.
SymNode* findByName(symtab* t, const char* name, SYM_TYPE sType, SYM_TYPE mask);
// Symbol with the largest value at or below value; no lock.
SymNode* findByValue(symtab* t, UINT value, SYM_TYPE sType, SYM_TYPE mask);
// Calls fn for each symbol until it returns false; *stopped is that symbol
// or NULL. The caller holds the table (lock).
void eachLocked(symtab* t, bool (*fn)(SymNode*, void*), void* arg, SymNode** stopped);
// Takes the table's mutex when called from a task; unlock gives it back.
void lock(symtab* t, SEM_ID* held);
void unlock(SEM_ID held);

}  // namespace symp
