// Tasks of the emulated kernel: creation, control, hooks, task variables.
#pragma once

#include "pf/types.h"

// Task options.
#define VX_SUPERVISOR_MODE 0x0001
#define VX_UNBREAKABLE 0x0002
#define VX_DEALLOC_STACK 0x0004
#define VX_FP_TASK 0x0008
#define VX_STDIO 0x0010
#define VX_PRIVATE_ENV 0x0080
#define VX_NO_STACK_FILL 0x0100

// Task states (may be combined).
#define WIND_READY 0x00
#define WIND_SUSPEND 0x01
#define WIND_PEND 0x02
#define WIND_DELAY 0x04
#define WIND_DEAD 0x08

#define VX_TASK_NAME_LEN 31
#define MAX_TASK_ARGS 10

// Saved register set of a task (the processor's general and special registers).
typedef struct {
    UINT32 gpr[32];
    UINT32 msr;
    UINT32 lr;
    UINT32 ctr;
    UINT32 pc;
    UINT32 cr;
    UINT32 xer;
} REG_SET;

#define G_REG_SP 1
#define G_REG_FP 31

#ifdef __cplusplus
namespace kern {
struct TaskPriv;
}
typedef kern::TaskPriv WindTaskPriv;
#else
typedef void WindTaskPriv;
#endif

// Task control block. The fields shown are part of the platform API; the
// kernel's own bookkeeping hangs off priv.
typedef struct windTcb {
    UINT32 magic;
    char name[VX_TASK_NAME_LEN + 1];
    int priority;        // current (possibly inherited) priority
    int priNormal;       // priority set by spawn or taskPrioritySet
    int status;          // WIND_* bits
    int options;
    int stackSize;       // as asked at spawn
    FUNCPTR entry;
    int args[MAX_TASK_ARGS];
    int lockCnt;         // taskLock nesting
    int safeCnt;         // taskSafe nesting
    int errorStatus;     // errno saved while switched out
    int excCnt;          // exceptions taken
    REG_SET regs;        // saved registers; regs.msr is the task's machine state
    void* pExcRegSet;    // register set recorded by the exception handler
    UINT8 excInfo[64];   // exception information record
    int reserved1, reserved2;
    WindTaskPriv* priv;
} WIND_TCB;

typedef void (*TASK_HOOK)(WIND_TCB*);
typedef void (*TASK_SWITCH_HOOK)(WIND_TCB* oldTcb, WIND_TCB* newTcb);

typedef struct {
    int td_id;
    char* td_name;
    int td_priority;
    int td_status;
    int td_options;
    FUNCPTR td_entry;
    char* td_sp;
    char* td_pStackBase;
    char* td_pStackLimit;
    char* td_pStackEnd;
    int td_stackSize;
    int td_stackCurrent;
    int td_stackHigh;
    int td_stackMargin;
    int td_errorStatus;
    int td_delay;
} TASK_DESC;

PF_BEGIN_DECLS

int taskSpawn(const char* name, int priority, int options, int stackSize, FUNCPTR entry, int a1 = 0,
              int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0, int a6 = 0, int a7 = 0, int a8 = 0,
              int a9 = 0, int a10 = 0);
int taskInit(WIND_TCB* tcb, const char* name, int priority, int options, char* stack, int stackSize,
             FUNCPTR entry, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9,
             int a10);
STATUS taskActivate(int tid);
STATUS taskDelete(int tid);
STATUS taskDeleteForce(int tid);
void pfTaskExit(int code);  // firmware's exit(): deletes the calling task
STATUS taskSuspend(int tid);
STATUS taskResume(int tid);
STATUS taskRestart(int tid);
STATUS taskDelay(int ticks);
STATUS taskLock(void);
STATUS taskUnlock(void);
STATUS taskSafe(void);
STATUS taskUnsafe(void);
int taskIdSelf(void);
STATUS taskIdVerify(int tid);
int taskIdDefault(int tid);
int taskNameToId(const char* name);
char* taskName(int tid);
WIND_TCB* taskTcb(int tid);
STATUS taskPriorityGet(int tid, int* priority);
STATUS taskPrioritySet(int tid, int priority);
BOOL taskIsReady(int tid);
BOOL taskIsSuspended(int tid);
STATUS taskOptionsGet(int tid, int* options);
STATUS taskOptionsSet(int tid, int mask, int options);
STATUS taskRegsGet(int tid, REG_SET* regs);
STATUS taskRegsSet(int tid, REG_SET* regs);
int taskIdListGet(int idList[], int maxTasks);
STATUS taskInfoGet(int tid, TASK_DESC* desc);
int taskLockCount(int tid);

STATUS taskCreateHookAdd(TASK_HOOK hook);
STATUS taskCreateHookDelete(TASK_HOOK hook);
STATUS taskSwitchHookAdd(TASK_SWITCH_HOOK hook);
STATUS taskSwitchHookDelete(TASK_SWITCH_HOOK hook);
STATUS taskDeleteHookAdd(TASK_HOOK hook);
STATUS taskDeleteHookDelete(TASK_HOOK hook);

STATUS taskVarAdd(int tid, int* pVar);
STATUS taskVarDelete(int tid, int* pVar);
int taskVarGet(int tid, int* pVar);
STATUS taskVarSet(int tid, int* pVar, int value);

// errno of the calling task and of another task.
int errnoGet(void);
STATUS errnoSet(int value);
int errnoOfTaskGet(int tid);
STATUS errnoOfTaskSet(int tid, int value);

PF_END_DECLS
