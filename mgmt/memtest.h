// Memory test primitives: sizing, lane access, walking bits, patterns,
// address-line tests, 16-byte group patterns, a checkable data stream and
// compare routines. They run directly on the memory they are given (which
// must not be in use by anyone else) in the calling task, one test at a time.
//
// Leaf geometry (#leaves, leaf width in bytes, leaf number from 1): the
// stride is #leaves x width; the first tested word is the base rounded down
// to the stride plus (leaf - 1) x width, each further word one stride higher.
// #leaves 0 means linear memory (every word).
#pragma once

#include "pf/types.h"

// Result codes (word 0 of mt_results).
#define MT_ERR_ADDRESS 0xF00Fu
#define MT_ERR_PATTERN 0xF0F0u
#define MT_ERR_BITWALK 0xFF00u
#define MT_ERR_ADDRLINE 0x200u  // quick and masked address tests
#define MT_ERR_BURST 0x400u
#define MT_ERR_DATA 0x800u
// Simple access test bits.
#define MT_ACC_BYTE 0x1u
#define MT_ACC_SHORT 0x2u
#define MT_ACC_WORD 0x4u
#define MT_ACC_ANY 0x8u
#define MT_ACC_BYTE_LANE(n) (0x10000u << (n))
#define MT_ACC_SHORT_LANE(n) (0x100000u << (n))
#define MT_ACC_WORD_LANE 0x1000000u

PF_BEGIN_DECLS

// The last result: code, failing address, value read or bad bits, value
// expected (the data check only).
extern UINT32 mt_results[4];
extern UINT32 mt_verbose;           // messages on (1 at start)
extern UINT32 mtDataLen;            // 26 pattern words between counter words
extern const UINT32 mtDataSrc[26];  // the data stream's pattern words
extern const UINT32 mtBurstData[8];
extern UINT32 mtBurstPatternDelay;  // ticks to wait after a group test

// Size of the memory at base, at most max bytes: a multiple of 64 KiB, or 0.
UINT32 mtSize(void* base, UINT32 max);
// Byte, half-word and word lane write/read test on the first tested word.
UINT32 mtSimpleAccess(void* base, int leaves, int width, int leaf);
// Walking one then (only when that passed) walking zero on the first tested word.
UINT32 mtBitwalk(void* base, int leaves, int width, int leaf);
// The closing report of the last failed walking-bit or access test, from
// mt_results (both print it when verbose); nothing for other results.
void mtWordReport(void);
// Ten patterns on every tested word of the range; stops at the first bad word.
UINT32 mtPattern(void* base, UINT32 length, int leaves, int width, int leaf);
// Address pattern up and down, then a search for the bad address bit.
UINT32 mtAddress(void* base, UINT32 length, int leaves, int width, int leaf);
// Walking one and zero over the address bits in mask (bits 0 and 1 ignored).
UINT32 mtQuickAddress(void* base, UINT32 mask);
// Index pattern over the address bits that mask spans; a mask below 4 passes.
UINT32 mtMaskedAddress(void* base, UINT32 mask);
// Two 16-byte group patterns over the range (at least 16 bytes); may delay.
UINT32 mtBurstPattern(void* base, UINT32 length);
// The data stream: counter words each followed by the pattern words, the
// pattern inverted after every other counter. mtDataCheck compares.
void mtDataGen(void* buf, UINT32 length);
UINT32 mtDataCheck(void* buf, UINT32 length);
void mtFill(void* base, UINT32 length, UINT32 word);
UINT32 mtSeqGen(UINT32 i);
// Compares: NULL when equal, else the address in b of the first differing
// 16-byte group (word for taskComp). The task forms yield (taskDelay(0))
// every `every` bytes (words for taskComp); mtCompQuad never yields.
void* mtCompQuad(const void* a, const void* b, UINT32 length);
void* taskComp(const void* a, const void* b, UINT32 length, int every);
void* taskCompQuad(const void* a, const void* b, UINT32 length, int every);
void mtCopy64(void* dst, const void* src);
UINT32 mtVerbose(UINT32 state);  // returns the previous state
void mtInit(void);
// No burst test exists on this board: both clear the result and pass.
UINT32 mtBurstAccess(void* base, UINT32 length);
UINT32 mtBurstAddress(void* base, UINT32 length);
// The tests see one memory window whatever side is selected.
int mtPciSelect(int bus);
int memTestHelp(void);

PF_END_DECLS
