// The tar library: archives of files and directory trees in the POSIX
// ustar format (GNU long names are read as well), written and read through
// the I/O system, so an archive may live on any volume and name files on
// any other. Relative names are taken from the calling task's current
// directory.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Archives name (a file, or a directory with everything below it) into the
// archive file (NULL or "-": standard output), in records of blockFactor
// blocks of 512 bytes (0: 20). verbose lists each member. 0, or -1 with errno.
STATUS tarArchive(char* archive, int blockFactor, BOOL verbose, char* name);
// Extracts every member into the current directory (directories made as
// needed, existing files replaced). Members with an absolute name lose the
// leading "/"; members whose name climbs out with ".." are refused. 0, or
// -1 with errno when the archive is bad or a member could not be made.
STATUS tarExtract(char* archive, int blockFactor, BOOL verbose);
// Lists the members: mode, size, date and name.
STATUS tarToc(char* archive, int blockFactor);
// Prints how to call the routines above; returns 0.
int tarHelp(void);

PF_END_DECLS
