// The environment library: one global environment, and private copies for
// tasks spawned with VX_PRIVATE_ENV or given one with envPrivateCreate.
// Firmware reaches it through the standard getenv/putenv/setenv/unsetenv.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// installHooks TRUE: tasks spawned with VX_PRIVATE_ENV get a private copy
// of their creator's environment, and every private environment goes with
// its task. 0, or -1 when the hooks cannot be added.
STATUS envLibInit(BOOL installHooks);
// Gives taskId (0: the caller) a private environment: envSource -1 makes it
// empty, 0 copies the global environment, any other value copies that
// task's environment; a private environment it had is replaced. -1 with
// errno when a task is unknown.
STATUS envPrivateCreate(int taskId, int envSource);
// Drops the private environment of taskId (0: the caller); it uses the
// global one again. -1 when it has none.
STATUS envPrivateDestroy(int taskId);
// Lists the environment of taskId (0: the caller).
void envShow(int taskId);

// The standard routines, with the platform's behaviour: putenv copies its
// argument ("NAME=value"); getenv's result stays valid until the variable
// changes. None of them is callable at interrupt level.
char* pf_getenv(const char* name);
int pf_putenv(char* string);
int pf_setenv(const char* name, const char* value, int overwrite);
int pf_unsetenv(const char* name);

PF_END_DECLS
