// A host initiator on a parallel SCSI bus, driven by tests, for the
// router's target-mode channels: it selects the router's ids with or
// without ATN, sends IDENTIFY (with or without disconnect privilege), queue
// tags, any CDB (vendor groups included), linked commands, negotiation and
// task management messages, answers or rejects the target's messages, and
// resets the bus. It is a passive initiator: the target (a SIOP in target
// mode) drives the phases, and the host's part runs in whatever context the
// target does.
#pragma once

#include "hw/scsi_bus.h"
#include "pf/types.h"

struct HwScsiHost;

// Where a command stands.
enum HwScsiHostState {
    HW_SCSI_HOST_IDLE = 0,
    HW_SCSI_HOST_ACTIVE,        // on the bus
    HW_SCSI_HOST_DISCONNECTED,  // the target disconnected; it reselects later
    HW_SCSI_HOST_DONE,          // COMMAND COMPLETE (or the bus went free after a message-only connection)
    HW_SCSI_HOST_NO_TARGET,     // selection time-out
    HW_SCSI_HOST_LOST,          // the target let the bus go without COMMAND COMPLETE, or a reset
    HW_SCSI_HOST_ABORTED,       // this host aborted it (ABORT TASK, ABORT TASK SET, CLEAR QUEUE, resets)
};

struct HwScsiHostCmd {
    int target;
    int lun;
    BOOL atn;          // select with ATN and send the messages below
    BOOL identify;     // send IDENTIFY (with atn)
    BOOL disc;         // IDENTIFY grants disconnect privilege
    int tagMsg;        // 0x20, 0x21, 0x22, 0x24, or 0 untagged
    int tag;
    UINT8 msgs[32];    // further messages after IDENTIFY and tag (negotiation, task management)
    int msgsLen;
    BOOL rejectMsgs;   // answer the target's extended messages with MESSAGE REJECT
    UINT8 cdb[16];
    int cdbLen;
    UINT8 cdb2[16];    // the next command of a link (LINKED COMMAND COMPLETE)
    int cdb2Len;
    const UINT8* out;  // data the host sends
    UINT32 outLen;
    UINT8* in;         // room for data the host takes
    UINT32 inMax;
    int errMsg;        // 05h INITIATOR DETECTED ERROR or 09h MESSAGE PARITY ERROR: raised with ATN at the end
                       // of the command's data transfers, 0 none,
    int errTimes;      // for the first errTimes of them (0: the first only)
    // results
    int state;         // HwScsiHostState
    int status;        // last status byte, -1 none
    UINT32 inLen, outDone;
    UINT8 msgIn[64];   // every message byte the target sent
    int msgInLen;
    int reselections;
    int restores;      // RESTORE POINTERS received: the data pointers went back to the saved ones
    UINT32 savedIn, savedOut;  // the saved data pointers (SAVE DATA POINTER)
    int errSent;       // how often errMsg went out
};

PF_BEGIN_DECLS

// A host at id on bus. NULL when the id is taken.
struct HwScsiHost* hwScsiHostCreate(HwScsiBus* bus, int id);
// Starts a command (the host keeps the pointer until it is done or lost);
// returns when the bus is free again or the command waits for the target:
// the command's state.
int hwScsiHostStart(struct HwScsiHost* h, struct HwScsiHostCmd* c);
// Asserts RST.
void hwScsiHostReset(struct HwScsiHost* h);
// Takes the host off its bus and frees it; commands it still waits for are
// lost (their blocks stay with whoever started them).
void hwScsiHostDestroy(struct HwScsiHost* h);

PF_END_DECLS
