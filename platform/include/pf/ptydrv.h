// Pseudo-terminals: a terminal whose "channel" is a second device. What is
// written to the master arrives as the slave terminal's input (edited and
// echoed as on a serial line); what the slave's users write is read from the
// master. ptyDevCreate("/pty/telnet0.", ...) adds "/pty/telnet0.M" and
// "/pty/telnet0.S".
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Installs the driver once; 0 or -1.
STATUS ptyDrv(void);
// Creates the pair name + "M" and name + "S" with buffers of the given sizes.
// 0, or -1 (no driver, no memory, a name in use).
STATUS ptyDevCreate(char* name, int rdBufSize, int wrtBufSize);
// Removes the pair by its base name; it must not be open. 0 or -1.
STATUS ptyDevRemove(char* name);

PF_END_DECLS
