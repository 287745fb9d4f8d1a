// The SCSI-over-IP requests: the input is what a client sends, cut into
// 22-byte requests as the connection task reads them. Each address is
// decoded and checked against what the decoding promises, and the answer
// header a LUN without nexus gets is built; what remains after the last
// whole request also serves as a peer setting to match addresses against.
#include <cstdlib>
#include <cstring>
#include <string>

#include "routing/soip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t k = 0;
    for (; k + SOIP_REQ_SIZE <= size; k += SOIP_REQ_SIZE) {
        SoipAddr ad;
        int m = soipParseAddr(data + k, &ad);
        if (m < SOIP_ADDR_CC || m > SOIP_ADDR_UNSUPPORTED) abort();
        if (m == SOIP_ADDR_PERIPHERAL && (ad.lun < 0 || ad.lun >= SOIP_LUNS)) abort();
        if (m == SOIP_ADDR_LOGICAL && (ad.bus > 7 || ad.target > 63 || ad.unit > 31)) abort();
        UINT8 sense[16], hdr[SOIP_HDR_SIZE];
        soipNoLunSense(sense, ad.a, ad.b);
        soipHeader(hdr, 2, SOIP_KIND_SENSE, 0, sense, 16);
        if (hdr[2] != 16 || hdr[1] != SOIP_KIND_SENSE) abort();
    }
    std::string allowed(reinterpret_cast<const char*>(data + k), size - k);
    UINT32 peer = size >= 4 ? (UINT32)data[0] | (UINT32)data[1] << 8 | (UINT32)data[2] << 16 | (UINT32)data[3] << 24 : 0;
    soipPeerMatch(allowed.c_str(), peer, 0x0100000A, 0x00FFFFFF);
    return 0;
}
