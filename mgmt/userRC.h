// The user file /nvfs/mgmt/passwd: one line per user who may log in to the
// command shell, "name:encrypted pass phrase". The start-up reader puts its
// users into the login library's table, creating the file with the default
// user when there is none.
#pragma once

#include "pf/types.h"

#define USER_NAME_MIN 3
#define USER_NAME_MAX 80
#define USER_PASS_MIN 8
#define USER_PASS_MAX 40
#define USER_LINE_MAX 161  // a user line is read in pieces of at most this many characters

PF_BEGIN_DECLS

// Start-up: empties the login table, sets the login prompt "login : " and
// adds every user of the file; without a file, first creates it with the
// default user. 0, or the failed default user's result. Blocks on the file.
int userRC(void);

// The default user, made when the user file does not exist, and its pass
// phrase (a setting, 8 to 40 characters).
extern char userDefaultName[];
extern char userDefaultPassPhrase[USER_PASS_MAX + 1];

PF_END_DECLS

namespace mgmt {

// "/nvfs/mgmt/passwd" and its work file, built from the /nvfs root on first use.
const char* userFileName();
const char* userTmpFileName();

// Splits a user line at ':', newline, tab and carriage return: false when it
// has no name and pass phrase.
bool userLineSplit(char* line, char** name, char** encrypted);

}  // namespace mgmt
