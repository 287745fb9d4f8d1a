// Operator help: the main command list, the family help commands, the pager
// that prints them, and the small `uptime` and `grabTar` commands.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// A help table: text rows ending with a NULL entry. Each row is printed as it
// stands (an empty row is an empty line).
extern const char* const helpTable[];
extern const char* const netHelpTable[];
extern const char* const userHelpTable[];
extern const char* const diagHelpTable[];
extern const char* const hlthChkHelpTable[];
extern const char* const mapHelpTable[];
extern const char* const snmpHelpTable[];
extern const char* const pvlHelpTable[];
extern const char* const xfqHelpTable[];

// Prints a table through the pager: a prompt before every 20th row, "q" or
// "Q" at the prompt stops the listing. A NULL table prints like an empty one.
// Reads standard input; blocks while waiting for the answer. Returns 0.
int show_help(const char* const* table);

// The family help commands (shell). Each prints its table; returns 0.
int help(void);
int netHelp(void);
int userHelp(void);
int diagHelp(void);
int hlthChkHelp(void);
int mapHelp(void);
int snmpHelp(void);
int pvlHelp(void);
int xfqHelp(void);

// Elapsed time since reset (the event service's display); returns 0.
int uptime(void);
// The tar library's usage text; returns the library's result.
int grabTar(void);

PF_END_DECLS
