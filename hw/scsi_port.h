// A target port on a parallel SCSI bus: one SCSI id in front of the
// logical units of a target, speaking the bus phases for them. It answers
// selection with or without ATN, takes IDENTIFY (LUN, disconnect
// privilege), queue tag messages, SDTR, WDTR and PPR (answered, rejected or
// ignored as set), the task management messages, and MESSAGE REJECT; sends
// the command's data, status and COMMAND COMPLETE or LINKED COMMAND
// COMPLETE, IGNORE WIDE RESIDUE after an odd wide transfer, and disconnects
// (SAVE DATA POINTER, DISCONNECT) when the initiator allows it and the unit
// answers later or the port is set to, reselecting with IDENTIFY and the
// queue tag (and RESTORE POINTERS, when set).
#pragma once

#include "hw/scsi_bus.h"
#include "pf/types.h"

struct HwScsiPort;

// How the port answers a negotiation message.
enum HwScsiNegMode {
    HW_SCSI_NEG_ANSWER = 0,  // the matching reply
    HW_SCSI_NEG_REJECT = 1,  // MESSAGE REJECT
    HW_SCSI_NEG_SILENT = 2,  // no answer: the port goes on to the command
};

// Settings of a port (hwScsiPortSet).
struct HwScsiPortSettings {
    int negMode;         // HwScsiNegMode
    BOOL discAlways;     // disconnect after every command phase when allowed
    UINT32 discEvery;    // also disconnect after this many data bytes (0: never)
    int minPeriod;       // fastest period factor it accepts (default 9, DT only; SDTR: 10)
    int maxOffset;       // largest offset (default 31)
    int vendorCdbLen;    // CDB length of operation groups 6 and 7 (default 10)
    BOOL restorePointers;  // send RESTORE POINTERS after each reselection's IDENTIFY and tag
};

// What the port agreed with an initiator.
struct HwScsiPortNeg {
    int period, offset, width;  // width 0 narrow, 1 wide
    int options;                // PPR protocol options
};

PF_BEGIN_DECLS

// A port answering id on bus for the target the logical units keep at
// luBus and id (looked up at each selection, so units may be added later).
// NULL when the id is taken on the bus.
struct HwScsiPort* hwScsiPortCreate(HwScsiBus* bus, int id, const char* luBus);
// Ports for every target the logical units have on luBus; returns how many.
int hwScsiPortsCreate(HwScsiBus* bus, const char* luBus);
// From now on a selection of an id nobody on bus holds makes the port for
// the logical units' target at luBus and that id, when there is one.
void hwScsiPortsOnDemand(HwScsiBus* bus, const char* luBus);
void hwScsiPortSet(struct HwScsiPort* p, const struct HwScsiPortSettings* s);
void hwScsiPortSettingsGet(struct HwScsiPort* p, struct HwScsiPortSettings* s);
struct HwScsiPortNeg hwScsiPortNegGet(struct HwScsiPort* p, int iid);
// The next status phase is preceded by this one-byte message (for tests
// of an initiator meeting a message it does not know).
void hwScsiPortStrayMsg(struct HwScsiPort* p, UINT8 msg);
// The next status phase is preceded by a MESSAGE OUT phase the initiator
// did not ask for (a target misreading ATN).
void hwScsiPortStrayMsgOut(struct HwScsiPort* p);
// Messages the port received that it did not know (rejected), and
// commands it finished (for tests).
int hwScsiPortRejects(struct HwScsiPort* p);
int hwScsiPortCompleted(struct HwScsiPort* p);
// Commands the port holds disconnected or waiting to reselect.
int hwScsiPortPending(struct HwScsiPort* p);

PF_END_DECLS
