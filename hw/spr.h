// Special purpose registers of the emulated processor core. Models of the
// core's own units (timers, version register, scratch registers) register
// their registers here; the platform's accessors reach them by number.
#pragma once

#include "pf/types.h"

// Register numbers.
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

typedef UINT32 (*SprReadFn)(void* ctx, int spr);
typedef void (*SprWriteFn)(void* ctx, int spr, UINT32 value);

PF_BEGIN_DECLS

// Claims a register for a model; unclaimed registers read and write a plain
// stored value (and are reported once as unimplemented when non-zero).
void hwSprClaim(int spr, SprReadFn rd, SprWriteFn wr, void* ctx);
UINT32 hwSprRead(int spr);
void hwSprWrite(int spr, UINT32 value);

PF_END_DECLS
