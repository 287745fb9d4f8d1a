// The hosts file /nvfs/mgmt/hosts: one line per address, "address name
// [alias ...]", with comments from "#" to the end of the line. The start-up
// reader puts its names into the platform's host table; the `host` command
// changes table and file together.
#pragma once

#include <stdio.h>

#include "pf/types.h"

#define HOST_LINE_MAX 511

PF_BEGIN_DECLS

// Start-up: adds every name and alias of the hosts file to the host table,
// reporting each failure and going on. Nothing without a file. 0.
int hostRC(void);
// func "add" (hostname, inetaddr), "delete" (hostname) or "list". 0 or -1;
// another func prints "Invalid function %s\n" and gives 0. "add" asks on
// standard input before it replaces a name the table knows. Blocks.
int host(char* func, char* hostname, char* inetaddr);

PF_END_DECLS

namespace mgmt {

// Copies the file from over the file to (made or truncated). 0 or -1 with
// errno.
int fileCopy(const char* from, const char* to);
// Ends the rewrite of file: the work file (named workName) is flushed,
// synced and closed, and then takes the place of file. A power cut on the
// way leaves file whole, or, once it has gone, the complete work file,
// which fileRecover puts back. 0 or -1 with errno. Blocks.
int fileCommit(FILE* work, const char* workName, const char* file);
// For the start-up readers: when file is missing and its work file is
// there, a rewrite was cut short after the old file went, and the work file
// becomes file.
void fileRecover(const char* workName, const char* file);

}  // namespace mgmt
