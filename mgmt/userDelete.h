// Operator command that removes a user from the login table and the user
// file.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Removes the user when passphrase is the user's: from the login table, then
// from the user file (rewritten through its work file). 0 or -1; a wrong
// pass phrase leaves the file unchanged. Blocks on the files.
int userDelete(char* name, char* passphrase);

PF_END_DECLS
