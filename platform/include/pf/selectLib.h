// The select library's face for device drivers. select hands each device
// descriptor it waits on a wake-up node through ioctl FIOSELECT (argument:
// the node's address) and takes it back with FIOUNSELECT. A driver keeps the
// nodes of its device in a wake-up list; on FIOSELECT it adds the node and,
// when the device is ready for the node's type already, wakes it at once;
// whenever the device becomes readable or writable it wakes the list.
// selWakeup and selWakeupAll may be called at interrupt level.
#pragma once

#include "pf/types.h"

typedef enum { SELREAD = 0, SELWRITE = 1 } SELECT_TYPE;

struct selWaiter;

typedef struct selWkNode {
    struct selWkNode* next;
    struct selWaiter* waiter;  // the selecting task's wait
    int fd;                    // the descriptor selected on
    SELECT_TYPE type;
} SEL_WAKEUP_NODE;

typedef struct {
    SEL_WAKEUP_NODE* head;
} SEL_WAKEUP_LIST;

PF_BEGIN_DECLS

void selWakeupListInit(SEL_WAKEUP_LIST* list);
void selWakeupListTerm(SEL_WAKEUP_LIST* list);
int selWakeupListLen(SEL_WAKEUP_LIST* list);
STATUS selNodeAdd(SEL_WAKEUP_LIST* list, SEL_WAKEUP_NODE* node);
STATUS selNodeDelete(SEL_WAKEUP_LIST* list, SEL_WAKEUP_NODE* node);
SELECT_TYPE selWakeupType(SEL_WAKEUP_NODE* node);
// Marks the node's descriptor ready in the selecting task's result.
void selWakeup(SEL_WAKEUP_NODE* node);
// Wakes every node of the list that waits for type.
void selWakeupAll(SEL_WAKEUP_LIST* list, SELECT_TYPE type);

PF_END_DECLS
