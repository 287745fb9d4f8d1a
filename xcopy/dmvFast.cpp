// The pipelined block-to-stream path: not set up yet, so every block-to-
// stream segment takes the serial path.
#include "xcopy/dmv.h"

extern "C" {

int kxrFastInitialize(CTP*) { return 0; }

int copyBlockToStreamFast(CTP* c, ITL*, ITL*, UINT32, UINT32, UINT32, UINT8*, UINT32, UINT32) {
    ctpIllReqSeg(c, 0x55, 0, 1, 0, -1);
    return 2;
}

void kxrFastCleanup(CTP* c) { c->chunkSize = 0; }

}  // extern "C"
