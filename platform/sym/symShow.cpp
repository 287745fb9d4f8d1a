// Listings of the symbol tables: `lkup`.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pf/shell.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "platform/sym/sympriv.h"

namespace {

struct Entry {
    const char* name;
    UINT value;
    SYM_TYPE type;
};

const char* typeText(SYM_TYPE type) {
    switch (type & ~N_EXT) {
        case N_ABS: return "abs";
        case N_TEXT: return "text";
        case N_DATA: return "data";
        case N_BSS: return "bss";
        case N_COMM: return "comm";
        default: return "????";
    }
}

}  // namespace

extern "C" {

void lkup(const char* substr) {
    if (substr && !shellArgIsString(substr)) {
        pf_printf("Usage: lkup \"substring\"\n");
        return;
    }
    symtab* t = symp::tblCheck(sysSymTbl);
    if (!t) {
        pf_printf("No symbol table.\n");
        return;
    }
    // Names are copied out so the listing can print without holding the
    // table (the output may block).
    std::vector<Entry> found;
    std::vector<char> names;
    SEM_ID held;
    symp::lock(t, &held);
    struct Ctx {
        const char* sub;
        std::vector<Entry>* found;
        std::vector<char>* names;
    } ctx{substr && *substr ? substr : nullptr, &found, &names};
    SymNode* stopped;
    symp::eachLocked(
        t,
        [](SymNode* n, void* a) {
            auto* c = static_cast<Ctx*>(a);
            if (!c->sub || strstr(n->name, c->sub)) {
                c->found->push_back({(const char*)(uintptr_t)c->names->size(),
                                     (UINT)(uintptr_t)n->value, n->type});
                c->names->insert(c->names->end(), n->name, n->name + strlen(n->name) + 1);
            }
            return true;
        },
        &ctx, &stopped);
    symp::unlock(held);
    for (Entry& e : found) e.name = names.data() + (uintptr_t)e.name;
    std::sort(found.begin(), found.end(),
              [](const Entry& a, const Entry& b) { return strcmp(a.name, b.name) < 0; });
    for (const Entry& e : found)
        pf_printf("%-25s 0x%08x %-8s%s\n", e.name, e.value, typeText(e.type),
                  (e.type & N_EXT) ? "" : " (local)");
}

}  // extern "C"
