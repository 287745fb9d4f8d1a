// What the Fibre Channel loop-back test uses of the Fibre Channel driver:
// its controller records, their firmware state, its extended mailbox command
// and its NVRAM show, and two fields of a controller record (the chip kind
// and the register window).
#pragma once

#include "pf/types.h"

#define FC_CHIP_2200A 0x2200A

PF_BEGIN_DECLS

// The controller record of port index 0 to 5 after refreshing its firmware
// state; NULL when there is none.
void* fcCtrlGet(int index);
// GET FIRMWARE STATE: 0 with the state (3 = ready), else -1.
int fcGetFirmwareState(void* ctrl, int* state);
// The extended mailbox command of the block (layout in fcLoop.h); waits
// unless noWait; the completion status of mailbox 0 (0x4000 complete).
int fcSendXMailboxCommand(void* ctrl, UINT8* block, int noWait);
int fcNvShow(int slot);
// The chip kind of a controller record (FC_CHIP_2200A for an ISP2200A) and
// the address of its register window.
int fcCtrlChipKind(void* ctrl);
UINT32 fcCtrlRegs(void* ctrl);

PF_END_DECLS
