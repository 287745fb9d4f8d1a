// What the memory service and the large-buffer pools use of other components:
// the event service and the polled console, and, referenced weakly, the
// memory board's I/O processor, the router-wide options, the
// manufacturing-test flag and the memory test task: an image built without
// one of those gets the least behaviour (no memory board, board test not
// skipped, not in manufacturing test, no test task), which the helpers below
// spell out in one place.
#pragma once

#include "board/uprintf.h"
#include "core/csSrvc.h"
#include "pf/types.h"

PF_BEGIN_DECLS

// The memory board's I/O processor.
int findIop(void) __attribute__((weak));
int vaskDramInit(void) __attribute__((weak));
int vaskDmaScrub(void) __attribute__((weak));
UINT32 iopGetBase(void) __attribute__((weak));
int iopGetBanks(void) __attribute__((weak));
int iopGetMegs(void) __attribute__((weak));
// "system" option 2: skip the memory board test.
int checkSkipTolk(void) __attribute__((weak));
extern int runningMfgTest __attribute__((weak));
// Body of the memory test task "scrub".
int amemTestTask(void) __attribute__((weak));

PF_END_DECLS

// Producer of the memory service's reports: module "System", instance 1.
#define AMEM_PRODUCER 0x000100C0u

namespace amemx {

inline bool mfgTest() { return &runningMfgTest != nullptr && runningMfgTest != 0; }
inline bool skipTolk() { return checkSkipTolk != nullptr && checkSkipTolk() != 0; }

// Posts an event of the given class and code with its data words; the
// event service stamps the time.
inline int postEvent(UINT32 producer, int cls, int code, const UINT32* words, int n) {
    CsEventMessage m;
    csEvInit(&m, producer, cls, code);
    for (int i = 0; i < n && i < CS_EV_DATA_LEN / 4; i++) csEvWordSet(&m, i, words[i]);
    return csPostEvent(&m);
}

}  // namespace amemx
