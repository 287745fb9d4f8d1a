// The image's symbol tables at start-up: the system symbol table filled from
// the built-in table, the status-code table from the built-in status table,
// and the status-name lookups built on it (`printErrno`).
#include <cerrno>
#include <cstring>

#include "pf/stdio.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "platform/sym/sympriv.h"

extern "C" {

SYMTAB_ID statSymTbl = nullptr;

STATUS symStandaloneInit(void) {
    symLibInit();
    if (!sysSymTbl && !(sysSymTbl = symTblCreate(8, TRUE, nullptr))) return ERROR;
    pf_printf("\nAdding %ld symbols for standalone.\n", (long)standTblSize);
    for (ULONG k = 0; k < standTblSize; k++)
        if (standTbl[k].name) symAdd(sysSymTbl, standTbl[k].name, standTbl[k].value, standTbl[k].type, 0);
    if (!statSymTbl) {
        if (!(statSymTbl = symTblCreate(6, FALSE, nullptr))) return ERROR;
        for (ULONG k = 0; k < statTblSize; k++)
            symAdd(statSymTbl, statTbl[k].name, statTbl[k].value, statTbl[k].type, 0);
    }
    return OK;
}

UINT32 symStandaloneSize(const char* name, const char* value) {
    if (!name) return 0;
    // The generated table is sorted by name (bytewise).
    ULONG lo = 0, hi = standTblSize;
    while (lo < hi) {
        ULONG mid = lo + (hi - lo) / 2;
        int c = standTbl[mid].name ? strcmp(standTbl[mid].name, name) : -1;
        if (c == 0) {
            // Equal names lie together: the one at this address.
            ULONG k = mid;
            while (k > 0 && standTbl[k - 1].name && strcmp(standTbl[k - 1].name, name) == 0) k--;
            for (; k < standTblSize && standTbl[k].name && strcmp(standTbl[k].name, name) == 0; k++)
                if (standTbl[k].value == value) return standTbl[k].size;
            return 0;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

const char* statusName(int status) {
    if (status == 0) return nullptr;
    if (statSymTbl) {
        if (symtab* t = symp::tblCheck(statSymTbl)) {
            SymNode* n = symp::findByValue(t, (UINT)status, 0, 0);
            if (n && (int)(uintptr_t)n->value == status) return n->name;
        }
        return nullptr;
    }
    for (ULONG k = 0; k < statTblSize; k++)
        if ((int)(uintptr_t)statTbl[k].value == status) return statTbl[k].name;
    return nullptr;
}

void printErrno(int status) {
    if (status == 0) status = errnoGet();
    if (status == 0) {
        pf_printf("OK\n");
        return;
    }
    const char* name = statusName(status);
    if (name)
        pf_printf("%s\n", name);
    else
        pf_printf("errno = 0x%x\n", (unsigned)status);
}

}  // extern "C"
