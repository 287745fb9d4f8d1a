// The common command parse's rewrites of what hosts and devices send: the
// input's first byte picks the CDB (bit 0: 10-byte form; bits 7-6: page
// control; bit 1: a sequential device), the second the page code, the rest
// is a MODE SELECT parameter list from a host and, the same bytes, a MODE
// SENSE answer from a device; both are rewritten in place. The sense text
// of the input's first three bytes is looked up as well.
#include <cstring>
#include <vector>

#include "core/amem.h"
#include "routing/vcm.h"
#include "scsi/scsiSense.h"
#include "scsi/scsicomm.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    static TDEV tdev;
    static ITL itl;
    if (!up) {
        up = true;
        fuzz::kernelUp();
        itl.tdev = &tdev;
    }
    if (size < 2) return 0;
    if (size > 4096) size = 4096;
    tdev.inquiry[0] = (data[0] & 2) ? 1 : 0;
    bool ten = data[0] & 1;
    UINT8 cdb[10] = {};
    cdb[0] = ten ? 0x55 : 0x15;
    cdb[2] = (UINT8)((data[0] & 0xC0) | (data[1] & 0x3F));
    std::vector<UINT8> buf(data + 2, data + size);
    buf.resize(buf.size() + 2048);  // room for pages the rewrite adds
    int len = (int)size - 2;
    scsicommProcessModeSelect(&itl, buf.data(), cdb, len);
    memcpy(buf.data(), data + 2, (size_t)len);
    cdb[0] = ten ? 0x5A : 0x1A;
    scsicommProcessModeSense(&itl, buf.data(), cdb, len);
    scsiGetSenseStr(data[0] & 0x0F, data[1], size > 2 ? data[2] : 0, 0);
    return 0;
}
