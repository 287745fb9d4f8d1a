// Symbol tables: the image's own exported symbols (the system symbol table)
// and those that loaded modules add.
#pragma once

#include "pf/status.h"
#include "pf/types.h"

typedef unsigned char SYM_TYPE;
#define N_UNDF 0x00
#define N_ABS 0x02
#define N_TEXT 0x04
#define N_DATA 0x06
#define N_BSS 0x08
#define N_COMM 0x12
#define N_EXT 0x01

#define S_symLib_SYMBOL_NOT_FOUND (M_symLib | 1)
#define S_symLib_NAME_CLASH (M_symLib | 2)
#define S_symLib_TABLE_NOT_EMPTY (M_symLib | 3)
#define S_symLib_SYMBOL_STILL_IN_TABLE (M_symLib | 4)
#define S_symLib_INVALID_SYMTAB_ID (M_symLib | 12)
#define S_symLib_INVALID_SYM_ID_PTR (M_symLib | 13)

struct symtab;
typedef struct symtab* SYMTAB_ID;

// One entry of the image's built-in symbol table, generated at build time.
typedef struct {
    const char* name;
    char* value;
    SYM_TYPE type;
    UINT32 size;  // bytes of a data object; 0 for code and when not known
} STANDALONE_SYM;

PF_BEGIN_DECLS

extern SYMTAB_ID sysSymTbl;
extern STANDALONE_SYM standTbl[];
extern ULONG standTblSize;

SYMTAB_ID symTblCreate(int hashSizeLog2, BOOL sameNameOk, void* partId);
STATUS symTblDelete(SYMTAB_ID tbl);
STATUS symAdd(SYMTAB_ID tbl, const char* name, char* value, SYM_TYPE type, UINT16 group);
STATUS symRemove(SYMTAB_ID tbl, const char* name, SYM_TYPE type);
STATUS symFindByName(SYMTAB_ID tbl, const char* name, char** value, SYM_TYPE* type);
STATUS symFindByNameAndType(SYMTAB_ID tbl, const char* name, char** value, SYM_TYPE* type,
                            SYM_TYPE sType, SYM_TYPE mask);
// The symbol with the largest value at or below value; name receives its
// text (at most MAX_SYS_SYM_LEN + 1 bytes).
STATUS symFindByValue(SYMTAB_ID tbl, UINT value, char* name, int* symValue, SYM_TYPE* type);
// Calls routine(name, value, type, arg, group) for each symbol until it
// returns FALSE; returns the symbol it stopped at, or NULL.
typedef BOOL (*SYM_EACH_RTN)(char* name, int value, SYM_TYPE type, int arg, UINT16 group);
char* symEach(SYMTAB_ID tbl, SYM_EACH_RTN routine, int arg);
// Shell: lists symbols whose names contain substr (all when NULL), one line
// "name value type" each, sorted by name.
void lkup(const char* substr);

#define MAX_SYS_SYM_LEN 256

// Installs the symbol library's naming of code addresses in kernel reports
// (through sysSymTbl); symTblCreate does it too. Never blocks.
STATUS symLibInit(void);
// The image's start-up: creates sysSymTbl (2^8 hash entries, equal names
// allowed) unless it exists, prints "\nAdding %ld symbols for standalone.\n"
// and adds every entry of standTbl; then creates statSymTbl (2^6 entries)
// from the built-in status table. 0, or -1 when a table cannot be made.
STATUS symStandaloneInit(void);
// Symbols in a table.
int symTblCount(SYMTAB_ID tbl);
// The size in bytes of the image's data object name at value (the built-in
// table's record of it); 0 when the built-in table does not hold it.
UINT32 symStandaloneSize(const char* name, const char* value);
// Names addr as "name" or "name+0xoff" from sysSymTbl; 0, or -1 when there
// is no symbol at or below it. Usable at interrupt level.
int symNameOf(void* addr, char* buf, int len);

// Status codes by name: statSymTbl holds one absolute symbol per status
// code of the platform's libraries and each host errno value.
extern SYMTAB_ID statSymTbl;
extern STANDALONE_SYM statTbl[];
extern ULONG statTblSize;
// The name of a status code ("S_objLib_OBJ_ID_ERROR", "ENOENT"), or NULL.
const char* statusName(int status);
// Shell: prints the name of status (the caller's errno when 0).
void printErrno(int status);

PF_END_DECLS
