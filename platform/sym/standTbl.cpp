// Empty stand-in for the image's built-in symbol table, so that programs
// built without the generated table link. The image's generated table
// replaces it (this file defines nothing else, so it is only pulled from the
// library when no table is linked).
#include "pf/sym.h"

extern "C" {

__attribute__((weak)) STANDALONE_SYM standTbl[1] = {{nullptr, nullptr, 0, 0}};
__attribute__((weak)) ULONG standTblSize = 0;

}  // extern "C"
