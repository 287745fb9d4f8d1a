// Semaphores of the emulated kernel: binary, counting and mutual exclusion.
#pragma once

#include "pf/types.h"

#define SEM_Q_FIFO 0x00
#define SEM_Q_PRIORITY 0x01
#define SEM_DELETE_SAFE 0x04
#define SEM_INVERSION_SAFE 0x08
#define SEM_EVENTSEND_ERR_NOTIFY 0x10

typedef enum { SEM_EMPTY = 0, SEM_FULL = 1 } SEM_B_STATE;

struct semaphore;
typedef struct semaphore* SEM_ID;

PF_BEGIN_DECLS

SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semCCreate(int options, int initialCount);
SEM_ID semMCreate(int options);
STATUS semDelete(SEM_ID sem);
// Waits up to timeout ticks (NO_WAIT, WAIT_FOREVER). Errors: S_objLib_OBJ_ID_ERROR,
// S_objLib_OBJ_UNAVAILABLE (no wait), S_objLib_OBJ_TIMEOUT, S_objLib_OBJ_DELETED,
// S_intLib_NOT_ISR_CALLABLE (a wait asked at interrupt level, or any mutex use there).
STATUS semTake(SEM_ID sem, int timeout);
// Never blocks; binary and counting semaphores may be given at interrupt level.
STATUS semGive(SEM_ID sem);
STATUS semFlush(SEM_ID sem);
// Mutex only: releases every level of the caller's ownership.
STATUS semMGiveForce(SEM_ID sem);
STATUS semInfo(SEM_ID sem, int idList[], int maxTasks);
STATUS semShow(SEM_ID sem, int level);

PF_END_DECLS
