// The board's register map: the numbers of the processor's device control
// registers and special purpose registers, their bits, the interrupt
// controller sources of on-chip units and the marks that the firmware and
// the board share. The firmware reaches these registers through the board
// support's accessors (pf/hwio.h); the board's models answer them.
#pragma once

// ---- device control registers

// Chip control and clocking.
#define CPC0_PLLMR 0xB0  // PLL mode
#define CPC0_CR0 0xB1    // chip control 0
#define CPC0_CR1 0xB2    // chip control 1
#define CPC0_PSR 0xB4    // strapping (read only)
// The interrupt controller.
#define UIC0_SR 0xC0   // status (write 1 to clear)
#define UIC0_ER 0xC2   // enable
#define UIC0_CR 0xC3   // critical (1: the critical output)
#define UIC0_PR 0xC4   // polarity (1: active high / rising edge)
#define UIC0_TR 0xC5   // trigger (1: edge)
#define UIC0_MSR 0xC6  // masked status (read only)
#define UIC0_VR 0xC7   // vector (read only)
#define UIC0_VCR 0xC8  // vector configuration
// Source n is bit 0x80000000 >> n of each.
#define UIC_BIT(n) (0x80000000u >> (n))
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

// ---- special purpose registers

#define SPR_USPRG0 0x100
#define SPR_SPRG0 0x110
#define SPR_SPRG1 0x111
#define SPR_SPRG2 0x112
#define SPR_SPRG3 0x113
#define SPR_PVR 0x11F
#define SPR_SRR0 0x01A
#define SPR_SRR1 0x01B
#define SPR_SRR2 0x3DE
#define SPR_SRR3 0x3DF
#define SPR_ESR 0x3D4
#define SPR_DEAR 0x3D5
#define SPR_EVPR 0x3D6
#define SPR_TSR 0x3D8
#define SPR_TCR 0x3DA
#define SPR_PIT 0x3DB
#define SPR_DCCR 0x3FA
#define SPR_ICCR 0x3FB
#define SPR_ZPR 0x3B0
#define SPR_PID 0x3B1
#define SPR_DBCR0 0x3F2
#define SPR_DBSR 0x3F0

// Timer control register bits.
#define TCR_WP_MASK 0xC0000000u   // watchdog period
#define TCR_WRC_MASK 0x30000000u  // watchdog reset control
#define TCR_WIE 0x08000000u       // watchdog interrupt enable
#define TCR_PIE 0x04000000u       // interval timer interrupt enable
#define TCR_FP_MASK 0x03000000u   // fixed interval period
#define TCR_FIE 0x00800000u       // fixed interval interrupt enable
#define TCR_ARE 0x00400000u       // interval timer auto-reload
// Timer status register bits (write 1 to clear).
#define TSR_ENW 0x80000000u
#define TSR_WIS 0x40000000u
#define TSR_WRS_MASK 0x30000000u
#define TSR_PIS 0x08000000u
#define TSR_FIS 0x04000000u

// Debug control: the reset field (the software reset) and the most recent
// reset it caused.
#define DBCR0_RST_MASK 0x30000000u  // 1 core, 2 chip, 3 system reset
#define DBSR_MRR_MASK 0x00000300u   // most recent reset, same coding

// The marker a software reset leaves in USPRG0 for the boot ROM: the upper
// half 0xC0DE, the start type in the low 17 bits.
#define HW_USPRG0_MARK 0xC0DE0000u
#define HW_USPRG0_MARK_MASK 0xFFFE0000u

// ---- interrupt controller sources of on-chip units and board logic

#define HW_ECC_UIC_SOURCE 17  // the SDRAM controller's ECC interrupt
#define HW_NMI_UIC_SOURCE 25  // the NMI button's latch (a critical interrupt)
