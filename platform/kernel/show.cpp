// Shell shows of the tasks: `i` lists every task, `ti` shows one in full.
#include <cerrno>
#include <cstring>

#include "pf/stdio.h"
#include "platform/kernel/kpriv.h"

using namespace kern;

namespace {

// Returns a literal for a ready task and otherwise buf, so the result lasts no longer than the
// caller's buffer. Bits 0 to 3 index parts: status 5 gives "SUSPEND+DELAY", which the 10-character
// column of i cuts to "SUSPEND+DE".
const char* statusText(int st, char* buf, size_t len) {
    if (st == WIND_READY) return "READY";
    buf[0] = 0;
    const char* parts[] = {"SUSPEND", "PEND", "DELAY", "DEAD"};
    for (int b = 0; b < 4; b++) {
        if (st & (1 << b)) {
            // strncat's limit leaves out the terminator, hence the extra 1 held back.
            if (buf[0]) strncat(buf, "+", len - strlen(buf) - 1);
            strncat(buf, parts[b], len - strlen(buf) - 1);
        }
    }
    return buf;
}

}  // namespace

extern "C" {

STATUS i(int tid) {
    int ids[256];
    // Zero means every task here, not the caller as in taskInfoGet; at most 256 are shown, oldest
    // first.
    int n = tid ? 1 : taskIdListGet(ids, 256);
    if (tid) ids[0] = tid;
    pf_printf("\n  NAME        ENTRY       TID    PRI   STATUS      PC       SP     ERRNO  DELAY\n");
    pf_printf("---------- ------------ -------- --- ---------- -------- -------- ------- -----\n");
    for (int k = 0; k < n; k++) {
        TASK_DESC d;
        // A task deleted since the list was taken is skipped.
        if (taskInfoGet(ids[k], &d) != OK) continue;
        char ent[80], st[40];
        symNameFor((void*)d.td_entry, ent, sizeof ent);
        // Where a switched-out task stands; 0 for one whose registers are
        // live (the task running this show).
        REG_SET r;
        // taskRegsGet writes nothing when it fails, so a task gone by now shows zeros.
        memset(&r, 0, sizeof r);
        taskRegsGet(ids[k], &r);
        pf_printf("%-10.10s %-12.12s %8x %3d %-10.10s %8x %8x %7x %5d\n", d.td_name, ent,
                 (unsigned)d.td_id, d.td_priority, statusText(d.td_status, st, sizeof st), (unsigned)r.pc,
                 (unsigned)r.gpr[G_REG_SP], (unsigned)d.td_errorStatus, d.td_delay);
    }
    return OK;
}

STATUS ti(int tid) {
    // Resolved before i is called, since i(0) would list every task. Outside any task and with no
    // default set, tid stays 0 and the lookup below fails.
    if (tid == 0) tid = taskIdDefault(0) ? taskIdDefault(0) : taskIdSelf();
    TASK_DESC d;
    if (taskInfoGet(tid, &d) != OK) {
        pf_printf("Task not found.\n");
        return ERROR;
    }
    REG_SET r;
    taskRegsGet(tid, &r);
    i(tid);
    pf_printf("\nstack: size %d\noptions: 0x%x\n", d.td_stackSize, (unsigned)d.td_options);
    pf_printf("\n    msr    = %8x\n", (unsigned)r.msr);
    return OK;
}

}  // extern "C"
