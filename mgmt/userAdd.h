// Operator commands that add a user to the login table and the user file,
// and list the users.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Adds a user: name of 3 to 80 characters (no ':', blanks or control
// characters: they would split the user file's line), pass phrase of 8 to 40
// characters, kept encrypted in the login table and appended to the user
// file. quiet non-zero prints nothing. 0 or -1. Blocks on the file.
int userAdd(char* name, char* passphrase, int quiet);
// Lists the user names of the user file (never their pass phrases); 0, or -1
// without a file.
int userList(void);

PF_END_DECLS
