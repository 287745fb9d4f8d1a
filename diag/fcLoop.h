// The Fibre Channel loop-back test: each port's controller moves the test
// patterns out through its transmitter and back through its receiver
// (a loop-back plug on the port) with its own loop-back diagnostic, through
// four hop buffers, and the result is compared with the source.
#pragma once

#include <cstddef>

#include "pf/types.h"

#define FC_TEST_PORTS 6
#define FC_TEST_MARKER 0xDEADC0EDu
#define FC_TEST_HOP 0x10000u     // one hop buffer, and one move
#define FC_TEST_PART 0x8000u     // one pattern part
#define FC_TEST_SOURCE 0x40000u  // the pattern source: eight parts

// The extended mailbox command block of the driver's fcSendXMailboxCommand
// (kept in processor order: it never leaves the processor).
struct FcXMbox {
    UINT8 outMask, inMask;  // mailboxes 0-7 written, read back
    UINT16 out[8];          // 2
    UINT16 in[8];           // 18
    UINT16 pad0;
    UINT32 xOutMask;        // 36: bit n = mailbox 8 + n
    UINT32 xInMask;         // 40
    UINT16 xOut[16];        // 44: mailboxes 8-23
    UINT8 pad1[16];
    UINT16 xIn[16];         // 92
};
static_assert(offsetof(FcXMbox, in) == 18 && offsetof(FcXMbox, xOutMask) == 36 && offsetof(FcXMbox, xOut) == 44 &&
              offsetof(FcXMbox, xIn) == 92);

struct FcTestRow {
    void* ctrl;  // the driver's controller record; NULL: not tested
    UINT32 iterations, errors;
    UINT8* hopBlock;  // 256 KiB of I/O memory: hop buffers H1 to H4
    UINT8* hop[4];
    UINT8* compare;   // 64 KiB of I/O memory
    FcXMbox mbox;
    UINT32 crc, par, len, loop, data;
};

struct FcTestControl {
    UINT32 marker;
    FcTestRow row[FC_TEST_PORTS];
    UINT8* source;    // system memory
    UINT8* ioSource;  // its copy in I/O memory
    int count;
};

PF_BEGIN_DECLS

extern FcTestControl fcTestControl;

int fcTestInit(void);
void fcTestFree(void);
int fcTestMove(void* dst, void* src, int len, FcTestRow* row);
int fcTestMoveSet(int k, FcTestRow* row);
int fcTestSubLoop(int port);
int fcTestLoop(int port, int seconds);
int fcLb(int port, int seconds);
int fcLbTest(int seconds);
int fcTestShow(int flags);
int fcLBRpt(void);
int fcTestFifoSize(int port);
int copyQuad(const void* src, void* dst, int len);
int compQuad(const void* a, const void* b, int len);

PF_END_DECLS
