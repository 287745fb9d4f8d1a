// Operator displays of the routing model's objects: nexus, device and host
// records, command objects with their transfer steps and CDBs.
#include <stdio.h>

#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "platform/bsp/excCore.h"
#include "routing/vcm.h"
#include "routing/vcmExt.h"

namespace {

// Memory below 32 MiB is processor memory, which no controller reaches.
constexpr UINT32 kIoSpaceStart = 0x02000000u;

// Null is address zero and so counts as outside too. The callers only log a failed test and check
// for null separately.
bool inIoSpace(const void* p) { return reinterpret_cast<uintptr_t>(p) >= kIoSpaceStart; }

// "name" for a routine the symbol table knows, "name+0x10" inside one.
const char* symName(const void* fn, char* buf, int len) {
    // The result points either into buf or at a constant string, so it is good only as long as the
    // caller's buffer. A failed lookup gives a question mark, and whatever it left in buf is
    // ignored.
    if (fn == nullptr) return "NULL";
    return symNameOf(const_cast<void*>(fn), buf, len) == OK ? buf : "?";
}

void showOp(const char* slot, const void* fn) {
    // The extra 16 bytes leave room for the offset that can follow the longest symbol name.
    char buf[MAX_SYS_SYM_LEN + 16];
    printf("  %-10s%p: %s\n", slot, fn, symName(fn, buf, sizeof buf));
}

// The operations have differing signatures. The template takes any of them and reduces it to a
// plain address, so that showOp can serve every slot.
template <typename F>
const void* fnAddr(F f) {
    return reinterpret_cast<const void*>(f);
}

// One row of a flag table. The displays walk a table from top to bottom and print the name of each
// row whose bit is set, so the row order is the output order.
struct FlagName {
    UINT32 bit;
    const char* name;
};

// A bit without a row here is not displayed. SNO_FLAG_INTERNAL and SNO_FLAG_RESV_EXEMPT, for
// example, are tested elsewhere but have no row.
constexpr FlagName kSnoFlags[] = {
    {SNO_FLAG_RESERVED, "SNO_FLAG_RESERVED"},
    {SNO_FLAG_FAST_DONE, "SNO_FLAG_FAST_DONE"},
    {SNO_FLAG_HOST_READ, "SNO_FLAG_HOST_READ"},
    {SNO_FLAG_HOST_WRITE, "SNO_FLAG_HOST_WRITE"},
    {SNO_FLAG_ABORT, "SNO_FLAG_ABORT"},
    {SNO_FLAG_ACTION_IDEV, "SNO_FLAG_ACTION_IDEV"},
    {SNO_FLAG_ACTION_TDEV, "SNO_FLAG_ACTION_TDEV"},
    {SNO_FLAG_PROCESSING, "SNO_FLAG_PROCESSING"},
    {SNO_FLAG_DO_RELEASE, "SNO_FLAG_DO_RELEASE"},
    {SNO_FLAG_IDEV_DONE, "SNO_FLAG_IDEV_DONE"},
    {SNO_FLAG_DATA_IN_DONE, "SNO_FLAG_DATA_IN_DONE"},
    {SNO_FLAG_TDEV_DONE, "SNO_FLAG_TDEV_DONE"},
    {SNO_FLAG_DATA_OUT_REQ, "SNO_FLAG_DATA_OUT_REQ"},
    {SNO_FLAG_FAILED, "SNO_FLAG_FAILED"},
    {SNO_FLAG_ALT_HOST_ID, "SNO_FLAG_ALT_HOST_ID"},
    {SNO_FLAG_GO_SLOW, "SNO_FLAG_GO_SLOW"},
};

// vcmXactShow prints the status byte and the CDB when it reaches the rows of their flags, so
// removing either row would remove those details as well.
constexpr FlagName kXactFlags[] = {
    {XACT_GET_DATA_FROM_HOST, "XACT_GET_DATA_FROM_HOST"},
    {XACT_SEND_DATA_TO_HOST, "XACT_SEND_DATA_TO_HOST"},
    {XACT_SEND_STATUS_TO_HOST, "XACT_SEND_STATUS_TO_HOST"},
    {XACT_SEND_STATUS_IMMED, "XACT_SEND_STATUS_IMMED"},
    {XACT_SEND_CDB_TO_TARGET, "XACT_SEND_CDB_TO_TARGET"},
    {XACT_GET_DATA_FROM_TARGET, "XACT_GET_DATA_FROM_TARGET"},
    {XACT_SEND_DATA_TO_TARGET, "XACT_SEND_DATA_TO_TARGET"},
    {XACT_SEND_RESPONSE_TO_HOST, "XACT_SEND_RESPONSE_TO_HOST"},
    {XACT_TGT_NO_DISC, "XACT_TGT_NO_DISC"},
    {XACT_TGT_ALT_HOST_ID, "XACT_TGT_ALT_HOST_ID"},
    {XACT_DELAY_COMPLETION, "XACT_DELAY_COMPLETION"},
    {XACT_DELAY_COMPLETION_DONE, "XACT_DELAY_COMPLETION_DONE"},
};

// One line of a task's stack trace.
int trcLine(UINT32 callAddr, UINT32) {
    char buf[MAX_SYS_SYM_LEN + 16];
    printf("    0x%08x %s\n", (unsigned)callAddr, symName(reinterpret_cast<void*>(callAddr), buf, sizeof buf));
    return 0;
}

// Id 0 stands for a slot whose task was not started, and nothing is printed for it. The same holds
// when the registers cannot be read.
void taskTrace(int tid) {
    REG_SET regs;
    if (tid != 0 && taskRegsGet(tid, &regs) == OK) trcStack(&regs, trcLine, tid);
}

// Bound of the LUN scans in targets and reserveShow, which try LUN 0 to 2047 and skip those with
// no device.
constexpr int kRouterLuns = 2048;

// "Idx Tdev Vendor Product Rev | " of a router LUN's device.
void deviceColumns(int lun, TDEV* t) {
    // Standard INQUIRY data holds the vendor at byte 8, the product at 16 and the revision at 32.
    // The fields have no terminator, so the precisions 8, 16 and 4 in the format are what stops
    // each read at its field's end.
    const char* inq = reinterpret_cast<const char*>(t->inquiry);
    printf("%3d %p %8.8s %16.16s %4.4s | ", lun, static_cast<void*>(t), inq + 8, inq + 16, inq + 32);
}

}  // namespace

extern "C" {

int vcmShow(void) {
    // All three counts are taken under one lock so that they describe the same moment. Printing
    // waits until the lock is released, because console output is far too slow to run with it
    // held.
    UINT32 key = fastIntLock();
    int mgmt = lstCount(&vcmMgmtList), cmd = lstCount(&vcmCmdList), pool = lstCount(&vcmFreePool);
    fastIntUnlock(key);
    printf("VCM: %d tasks started\n", vcmTaskNum);
    printf("MGT List Count %d\n", mgmt);
    printf("CMD List Count %d\n", cmd);
    printf("Free Pool Count %d\n", pool);
    return 0;
}

int vcmTaskShow(void) {
    for (int i = 0; i < VCM_MAX_TASKS; i++) {
        // The slot is read once, so the idle mark and the later display agree even if the task
        // finishes its command in between.
        SNO* sno = vcmTaskInfo[i];
        printf("VCMTASK %d%s\n", i, sno == nullptr ? " (IDLE)" : "");
        // Only the first vcmTaskNum slots have a task id. With 4 tasks started, slot 4 and those
        // above it pass 0 and get no stack trace.
        taskTrace(i < vcmTaskNum ? vcmTaskIds[i] : 0);
        if (sno != nullptr) vcmSnoShow(sno);
    }
    for (int i = 0; i < VCM_MAX_MGMT_TASKS; i++) {
        SNO* sno = vcmMgmtInfo[i];
        printf("MGMTTASK %d%s\n", i, sno == nullptr ? " (IDLE)" : "");
        taskTrace(i < vcmTaskMgmtNum ? vcmMgmtTaskIds[i] : 0);
        if (sno != nullptr) vcmSnoShow(sno);
    }
    return 0;
}

int targets(void) {
    printf("Idx Tdev       Vendor   Product          Rev  | Type Specific\n");
    printf("--- ---------- -------- ---------------- ---- | -------------\n");
    int n = 0;
    for (int lun = 0; lun < kRouterLuns; lun++) {
        TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
        if (t == nullptr) continue;
        n++;
        deviceColumns(lun, t);
        if (t->ops.devShow != nullptr) t->ops.devShow(t);  // its line's tail, without the newline
        printf("\n");
    }
    // The result is the number of LUNs that have a device, which equals the number of rows
    // printed.
    return n;
}

// With all nonzero, devices without a reservation are listed too, but the result still counts only
// the reserved ones: 5 devices of which 2 are reserved give 5 rows and the result 2.
int reserveShow(int all) {
    printf("Idx Tdev       Vendor   Product          Rev  | Reservation ITL   Host's Port Name  \n");
    int n = 0;
    for (int lun = 0; lun < kRouterLuns; lun++) {
        TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
        if (t == nullptr) continue;
        // Read once into a local, so that the count, the filter and the printed nexus use one
        // value even if the reservation is released during the loop.
        ITL* holder = t->ResvITL;
        if (holder != nullptr) n++;
        if (holder == nullptr && !all) continue;
        deviceColumns(lun, t);
        if (holder != nullptr) {
            int type, chan, id, hostType;
            UINT32 hi = 0, lo = 0;
            // A failed lookup may have filled in part of the name, so both halves go back to zero
            // and the row shows 0.0.
            if (vcmGetInitiatorInfo(holder->idev, &type, &chan, &id, &hi, &lo, &hostType) != 0) hi = lo = 0;
            printf("%p         %8x.%8x", static_cast<void*>(holder), (unsigned)hi, (unsigned)lo);
        }
        printf("\n");
    }
    return n;
}

int vcmItlShow(ITL* itl) {
    if (itl == nullptr) return 0;
    printf("ITL %p: CmdPend %d, Flags 0x%x tdev  %p   idev %p\n", static_cast<void*>(itl), itl->CmdPend,
           itl->flags, static_cast<void*>(itl->tdev), static_cast<void*>(itl->idev));
    printf("    uaIndex %d\n", itl->uaIndex);
    return 0;
}

int vcmTdevShow(TDEV* tdev) {
    if (tdev == nullptr) return 0;
    printf("TDEV %p:  Device Type %d Ctrl Type %d\n", static_cast<void*>(tdev), (int)tdev->DeviceType,
           (int)tdev->CtrlType);
    printf("  ResvITL  %p\n", static_cast<void*>(tdev->ResvITL));
    printf("  Handle   %p\n", tdev->Handle);
    // An operation the device does not supply prints as NULL, and one the symbol table cannot name
    // prints as a question mark.
    const TdevOps& o = tdev->ops;
    showOp("entry", fnAddr(o.entry));
    showOp("getInfo", fnAddr(o.getInfo));
    showOp("abort", fnAddr(o.abort));
    showOp("parse", fnAddr(o.parse));
    showOp("fastParse", fnAddr(o.fastParse));
    showOp("precheck", fnAddr(o.precheck));
    showOp("setup", fnAddr(o.setup));
    showOp("identify", fnAddr(o.identify));
    showOp("clearACA", fnAddr(o.clearACA));
    showOp("devReset", fnAddr(o.devReset));
    showOp("enableAEN", fnAddr(o.enableAEN));
    showOp("devShow", fnAddr(o.devShow));
    printf("Inq at %p, t_info at %p\n", static_cast<void*>(tdev->inquiry), static_cast<void*>(&tdev->t_info));
    return 0;
}

int vcmIdevShow(IDEV* idev) {
    if (idev == nullptr) return 0;
    printf("IDEV %p:  \n", static_cast<void*>(idev));
    printf("  Handle   %p\n", idev->handle);
    const IdevOps& o = idev->ops;
    showOp("entry", fnAddr(o.entry));
    showOp("fastEntry", fnAddr(o.fastEntry));
    showOp("done", fnAddr(o.done));
    showOp("getInfo", fnAddr(o.getInfo));
    showOp("abort", fnAddr(o.abort));
    showOp("scsiOpt", fnAddr(o.scsiOpt));
    showOp("clearRsv", fnAddr(o.clearRsv));
    return 0;
}

int vcmCdbShow(SNO* sno) {
    if (sno == nullptr) return 0;
    const UINT8* c = sno->cdb;
    // A CDB outside I/O memory is worth a log entry, but the processor can still read it, so the
    // display goes on. Only a null pointer ends it.
    if (!inIoSpace(c)) {
        logMsg("%s: sno(%08x)->iopb(%08x) is not in iospace\n", (int)"vcmCdbShow", (int)(uintptr_t)sno,
               (int)(uintptr_t)c);
        if (c == nullptr) return 0;
    }
    void* tdev = sno->itl != nullptr ? static_cast<void*>(sno->itl->tdev) : nullptr;
    // The top three bits of the opcode tell the CDB length. Opcode 0x16 gives group 0 and six
    // bytes, 0x28 gives group 1 and ten, 0xA8 gives group 5 and twelve. Group 6 is shown as twelve
    // bytes, and groups 3, 4 and 7 as sixteen, so 0x88 in group 4 takes the last branch.
    int group = c[0] >> 5;
    if (group == 0) {
        printf("cdb: (tdev %p): CDB %02x %02x %02x %02x %02x %02xh\n", tdev, c[0], c[1], c[2], c[3], c[4], c[5]);
    } else if (group == 1 || group == 2 || group == 5 || group == 6) {
        printf("cdb: (tdev %p): CDB %02x %02x %02x %02x %02x %02xh ", tdev, c[0], c[1], c[2], c[3], c[4], c[5]);
        // The first six bytes are already on the line. Groups 1 and 2 add four to make ten, groups
        // 5 and 6 add six to make twelve.
        if (group <= 2)
            printf("%02x %02x %02x %02x\n", c[6], c[7], c[8], c[9]);
        else
            printf("%02x %02x %02x %02x %02x %02x\n", c[6], c[7], c[8], c[9], c[10], c[11]);
    } else {
        printf("cdb: %p: CDB %02x %02x %02x %02x %02x %02xh %02x %02x\n", tdev, c[0], c[1], c[2], c[3], c[4], c[5],
               c[6], c[7]);
        printf("                %02x %02x %02x %02x %02x %02x %02x %02x\n", c[8], c[9], c[10], c[11], c[12], c[13],
               c[14], c[15]);
    }
    return 0;
}

int vcmXactShow(XACT* x) {
    if (x == nullptr) return 0;
    printf("XACT %p: SNO %p Flags %08xh IDEV %p TDEV %p ITL %p\n", static_cast<void*>(x), static_cast<void*>(x->sno),
           x->flags, static_cast<void*>(x->idev), static_cast<void*>(x->tdev), static_cast<void*>(x->itl));
    for (const FlagName& f : kXactFlags) {
        if (!(x->flags & f.bit)) continue;
        printf("    %s\n", f.name);
        if (f.bit == XACT_SEND_STATUS_TO_HOST) printf("Status %02xh\n", x->status);
        if (f.bit == XACT_SEND_CDB_TO_TARGET) {
            if (!inIoSpace(x->cdb))
                logMsg("%s: xact->cdb-%08x is not in iospace\n", (int)"vcmXactShow", (int)(uintptr_t)x->cdb);
            printf("CDB %d bytes: ", (int)x->cdbLen);
            // The loop stops at 16 bytes even when cdbLen is larger, while the heading shows
            // cdbLen as recorded. A null CDB leaves just the heading.
            if (x->cdb != nullptr)
                for (UINT32 i = 0; i < x->cdbLen && i < 16; i++) printf(" %02xh", x->cdb[i]);
            printf("\n");
        }
    }
    // The buffer fields matter only to a step that moves data; xactSet sets the buffer to null and
    // the lengths to zero for the others.
    if (x->flags & XACT_DATA_MASK)
        printf("Buffer %p for %d bytes  Offset %d, Residual %d\n", x->buffer, x->length, (int)x->offset, x->residual);
    return 0;
}

int vcmSnoShow(SNO* sno) {
    if (sno == nullptr) return 0;
    printf("SNO %p:  ITL %p  Tag %04xh Type %02xh\n", static_cast<void*>(sno), static_cast<void*>(sno->itl), sno->tag,
           sno->taskAttr);
    for (const FlagName& f : kSnoFlags)
        if (sno->flags & f.bit) printf("    %s\n", f.name);
    vcmCdbShow(sno);
    // The engine uses this one embedded XACT for every step of a command, so what appears here is
    // the latest step, not the whole command.
    vcmXactShow(&sno->xact);
    printf("idev_data 0x%08x  0x%08x  0x%08x  0x%08x\n", sno->idev_data[0], sno->idev_data[1], sno->idev_data[2],
           sno->idev_data[3]);
    return 0;
}

}  // extern "C"
