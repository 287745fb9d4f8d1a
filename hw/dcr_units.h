// Device control register units of the processor other than the interrupt
// controller: chip control and clocking (CPC0), the SDRAM controller with its
// bank and ECC registers, the external bus controller's bank registers, the
// on-chip memory controller and the Ethernet DMA controller's configuration.
#pragma once

#include "pf/types.h"

// Chip control and clocking.
#define CPC0_PLLMR 0xB0  // PLL mode
#define CPC0_CR0 0xB1    // chip control 0
#define CPC0_CR1 0xB2    // chip control 1
#define CPC0_PSR 0xB4    // strapping (read only)
// Indirect pairs: address register, data register.
#define SDRAM0_CFGADDR 0x10
#define SDRAM0_CFGDATA 0x11
#define EBC0_CFGADDR 0x12
#define EBC0_CFGDATA 0x13
// On-chip memory.
#define OCM0_ISARC 0x18
#define OCM0_ISCNTL 0x19
#define OCM0_DSARC 0x1A
#define OCM0_DSCNTL 0x1B
// Ethernet DMA controller configuration (bit 0x80000000: software reset).
#define MAL0_CFG 0x180

// SDRAM controller registers behind the indirect pair.
#define SDRAM0_BESR0 0x00  // bus error syndrome
#define SDRAM0_BEAR 0x10   // bus error address
#define SDRAM0_CFG 0x20
#define SDRAM0_B0CR 0x40   // bank 0..3 configuration at 0x40, 0x44, 0x48, 0x4C
#define SDRAM0_ECCCFG 0x94
#define SDRAM0_ECCESR 0x98  // ECC error status (write 1 to clear)
#define ECCESR_CE 0x400u    // correctable error
#define ECCESR_UE 0x800u    // uncorrectable error

// External bus controller registers behind its pair: bank configuration 0..7
// at 0x00..0x07, bank access 0..7 at 0x10..0x17.
#define EBC0_B0CR 0x00
#define EBC0_B0AP 0x10

// The interrupt controller source of the SDRAM controller's ECC interrupt.
#define HW_ECC_UIC_SOURCE 17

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
