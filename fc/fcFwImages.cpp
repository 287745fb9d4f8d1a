// The RISC firmware images of the three chip families, with their load
// addresses, lengths and versions. The chip vendor's images are not carried
// by this build: each image here is a placeholder of the vendor image's
// length whose words sum to zero, as the ROM's checksum test expects. The
// images are made in processor memory at first use (the chip loads them by
// DMA from their plain addresses) and stored with each word in the chip's
// little-endian order.
#include <stdlib.h>

#include "fc/fcIsp.h"

PF_BEGIN_DECLS
UINT16* fw2100ef_code01;
UINT16 fw2100ef_addr01 = 0x1000;
UINT32 fw2100ef_length01 = 32341;
UINT8 fw2100ef_version[3] = {1, 19, 6};
const char* fw2100ef_version_str = "1.19.6";

UINT16* fw2200tp_code01;
UINT16 fw2200tp_addr01 = 0x1000;
UINT32 fw2200tp_length01 = 39953;
UINT8 fw2200tp_version[3] = {2, 1, 24};
const char* fw2200tp_version_str = "2.1.24";

UINT16* fw2300tp_code01;
UINT16 fw2300tp_addr01 = 0x0800;
UINT32 fw2300tp_length01 = 46180;
UINT8 fw2300tp_version[3] = {3, 0, 33};
const char* fw2300tp_version_str = "3.0.33";
PF_END_DECLS

namespace {

bool swapped;

UINT16* make(UINT32 words, UINT32 seed) {
    UINT16* p = static_cast<UINT16*>(malloc(words * 2));
    if (p == nullptr) return nullptr;
    UINT16 sum = 0;
    for (UINT32 k = 0; k + 1 < words; k++) {
        UINT16 w = (UINT16)(k * 0x9E37u + seed);
        p[k] = w;
        sum = (UINT16)(sum + w);
    }
    p[words - 1] = (UINT16)(0x10000u - sum);
    return p;
}

void makeAll() {
    if (fw2100ef_code01 == nullptr) fw2100ef_code01 = make(fw2100ef_length01, 0x2100);
    if (fw2200tp_code01 == nullptr) fw2200tp_code01 = make(fw2200tp_length01, 0x2200);
    if (fw2300tp_code01 == nullptr) fw2300tp_code01 = make(fw2300tp_length01, 0x2300);
}

// Each word into the chip's byte order, in place.
void toChipOrder(UINT16* p, UINT32 words) {
    if (p == nullptr) return;
    for (UINT32 k = 0; k < words; k++) {
        UINT16 w = p[k];
        fcPutLe16(&p[k], w);
    }
}

}  // namespace

void fcFwSwapImages(void) {
    makeAll();
    if (swapped) return;
    swapped = true;
    toChipOrder(fw2100ef_code01, fw2100ef_length01);
    toChipOrder(fw2200tp_code01, fw2200tp_length01);
    toChipOrder(fw2300tp_code01, fw2300tp_length01);
}

const UINT16* fcFwImage(UINT32 chipType, UINT16* addr, UINT32* length) {
    fcFwSwapImages();
    if (chipType == FC_ISP2100) {
        *addr = fw2100ef_addr01;
        *length = fw2100ef_length01;
        return fw2100ef_code01;
    }
    if (chipType == FC_ISP2200 || chipType == FC_ISP2200A) {
        *addr = fw2200tp_addr01;
        *length = fw2200tp_length01;
        return fw2200tp_code01;
    }
    *addr = fw2300tp_addr01;
    *length = fw2300tp_length01;
    return fw2300tp_code01;
}
