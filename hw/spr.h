// Special purpose registers of the emulated processor core. Models of the
// core's own units (timers, version register, scratch registers) register
// their registers here; the platform's accessors reach them by number.
#pragma once

#include "pf/types.h"

// Register numbers and bits: the board's register map.
#include "pf/regmap.h"

typedef UINT32 (*SprReadFn)(void* ctx, int spr);
typedef void (*SprWriteFn)(void* ctx, int spr, UINT32 value);

PF_BEGIN_DECLS

// Claims a register for a model; unclaimed registers read and write a plain
// stored value (and are reported once as unimplemented when non-zero).
void hwSprClaim(int spr, SprReadFn rd, SprWriteFn wr, void* ctx);
UINT32 hwSprRead(int spr);
void hwSprWrite(int spr, UINT32 value);

PF_END_DECLS
