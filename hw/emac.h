// The processor's on-chip Ethernet controller, as far as the board support
// reaches it: the station address registers and the station management
// (STA) register through which the PHY's registers are read and written.
// The PHY answers at its address with its speed in register 17.
#pragma once

#include "pf/types.h"

#define HW_EMAC_BASE 0xEF600800u
#define EMAC_MR1 0x04   // mode register 1: full duplex (bit 31) and the rest, stored
#define EMAC_IAHR 0x1C   // station address, high half-word
#define EMAC_IALR 0x20   // station address, low word
#define EMAC_STACR 0x5C  // station management control
#define STACR_OC 0x8000u     // operation complete
#define STACR_PHYE 0x4000u   // PHY error (no answer)
#define STACR_READ 0x1000u
#define STACR_WRITE 0x2000u
#define HW_EMAC_UIC_SOURCE 15

PF_BEGIN_DECLS

// phyAddr: the PHY's address on the management bus (-1: none fitted);
// speed: 10 or 100 (Mbit/s), as the link came up.
STATUS hwEmacInit(int phyAddr, int speed);
// Test hooks: the link speed, and a management bus that never completes.
void hwEmacLinkSet(int speed);
void hwEmacStaStuck(BOOL stuck);
// The port's wire: a loop-back connector fitted (the board description),
// which the Ethernet device takes when it is loaded.
void hwEmacWireLoopSet(BOOL loop);
BOOL hwEmacWireLoop(void);

PF_END_DECLS
