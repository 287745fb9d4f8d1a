// The Fibre Channel loop-back test: each port's controller moves the test
// patterns out through its transmitter and back through its receiver
// (a loop-back plug on the port) with its own loop-back diagnostic, through
// four hop buffers, and the result is compared with the source.
#pragma once

#include <cstddef>

#include "fc/fcIsp.h"
#include "pf/types.h"

#define FC_TEST_PORTS 6
#define FC_TEST_MARKER 0xDEADC0EDu
#define FC_TEST_HOP 0x10000u     // one hop buffer, and one move
#define FC_TEST_PART 0x8000u     // one pattern part
#define FC_TEST_SOURCE 0x40000u  // the pattern source: eight parts

struct FcTestRow {
    FcCtrl* ctrl;  // the driver's controller record; NULL: not tested
    UINT32 iterations, errors;
    UINT8* hopBlock;  // 256 KiB of I/O memory: hop buffers H1 to H4
    UINT8* hop[4];
    UINT8* compare;   // 64 KiB of I/O memory
    MailboxXCmd mbox;  // the loop-back command (little-endian, as the driver sends it)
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
