// The object-module loader: adds a module (a shared object built through the
// firmware boundary) to the running image from a file reached through the
// I/O system. Its undefined symbols are resolved against the image's
// exported symbols (and modules loaded before it); its own symbols go into
// the system symbol table, grouped by module, so the shell can call them by
// name. Unloading removes both.
#pragma once

#include "pf/status.h"
#include "pf/types.h"

// Which of a module's symbols go into the system symbol table.
#define LOAD_NO_SYMBOLS 0x2
#define LOAD_LOCAL_SYMBOLS 0x4
#define LOAD_GLOBAL_SYMBOLS 0x8
#define LOAD_ALL_SYMBOLS (LOAD_LOCAL_SYMBOLS | LOAD_GLOBAL_SYMBOLS)

#define S_loadLib_FILE_READ_ERROR (M_loadLib | 1)
#define S_loadLib_UNKNOWN_OBJ_FORMAT (M_loadLib | 2)
#define S_loadLib_UNDEFINED_SYMBOL (M_loadLib | 3)
#define S_loadLib_LOAD_FAILED (M_loadLib | 4)
#define S_loadLib_MODULE_NOT_FOUND (M_loadLib | 5)
#define S_loadLib_NO_RELOCATION_ADDRESS (M_loadLib | 6)
#define S_loadLib_IMAGE_MISMATCH (M_loadLib | 7)  // a stamped module of another image

#define MODULE_NAME_LEN 64

typedef struct module {
    UINT32 magic;
    char name[MODULE_NAME_LEN];  // the file's name without its directory
    UINT16 group;                // group of its symbols in the system symbol table
    int symFlag;
    char* text;                  // where its code, data and zeroed data begin
    char* data;
    char* bss;
    void* handle;                // the host's handle of the loaded object
    struct module* next;
} MODULE;
typedef MODULE* MODULE_ID;

PF_BEGIN_DECLS

// Loads the module read from fd (to its end). Undefined symbols that the
// image does not define are named on standard error ("Undefined symbol:
// name") and fail the load (S_loadLib_UNDEFINED_SYMBOL): nothing is loaded.
// The module or NULL with errno. Blocks while reading.
MODULE_ID loadModule(int fd, int symFlag);
// The same; *ppText, *ppData and *ppBss (each pointer may be NULL) must be
// NULL (the loader places the module: S_loadLib_NO_RELOCATION_ADDRESS
// otherwise) and receive where its code, data and zeroed data are.
MODULE_ID loadModuleAt(int fd, int symFlag, char** ppText, char** ppData, char** ppBss);
// Shell: loads the file name, or the calling task's standard input when name
// is NULL ("ld < file"). syms 0 adds the global symbols, 1 all, -1 none.
// noAbort is accepted; a module with undefined symbols is never loaded.
MODULE_ID ld(int syms, BOOL noAbort, const char* name);
// Unloads by module id or by name: removes its symbols and the module. The
// module's code must no longer be running or referenced.
STATUS unld(void* nameOrId, int options);
STATUS unldByModuleId(MODULE_ID moduleId, int options);
STATUS unldByName(const char* name, int options);
// The loaded module of that name (without directory), or NULL.
MODULE_ID moduleFindByName(const char* name);

PF_END_DECLS
