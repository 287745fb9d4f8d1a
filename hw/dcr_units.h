// Device control register units of the processor other than the interrupt
// controller: chip control and clocking (CPC0), the SDRAM controller with its
// bank and ECC registers, the external bus controller's bank registers, the
// on-chip memory controller and the Ethernet DMA controller's configuration.
#pragma once

#include "pf/types.h"

// Register numbers and bits: the board's register map.
#include "pf/regmap.h"

struct HwDcrConfig {
    UINT32 pllmr;        // PLL mode register
    UINT32 psr;          // strapping register
    UINT32 bankMiB[4];   // SDRAM bank sizes (0: bank not fitted)
};

// Called by the external bus controller when a bank configuration changes
// (the flash and NVRAM models open and close their write windows by it).
typedef void (*HwEbcBankHook)(int bank, UINT32 oldCfg, UINT32 newCfg, void* arg);

PF_BEGIN_DECLS

// Claims the registers and sets them as the board's strapping gives them.
STATUS hwDcrUnitsInit(const struct HwDcrConfig* cfg);
// Test hook: the SDRAM controller records an ECC error (status bits
// ECCESR_CE / ECCESR_UE) at a bus address and raises its interrupt.
void hwSdramEccInject(UINT32 status, UINT32 busAddr);
// External bus bank configuration as the models see it, and the hook.
UINT32 hwEbcBankCfg(int bank);
void hwEbcBankCfgSet(int bank, UINT32 cfg);  // as the strapping sets it
void hwEbcBankHookSet(int bank, HwEbcBankHook hook, void* arg);
// The Ethernet DMA controller's reset count (software resets seen).
int hwMalResetCount(void);

PF_END_DECLS
