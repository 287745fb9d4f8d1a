// The request stream of a SCSI-over-IP client, as the control LUN takes it:
// the input is a run of requests, each 22 bytes (the two address bytes and
// a 20-byte CDB) followed by two bytes giving how much data the client
// sends with it (big-endian) and that data. Every address is decoded;
// each request to the control LUN runs as a command on a control-LUN nexus
// of a test host side, its CDB in an I/O buffer of its 20 bytes alone and
// its data what the host side hands over, so that a read past either shows.
#include <cstdlib>
#include <cstring>

#include "core/amem.h"
#include "routing/bnxcc.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "routing/soip.h"
#include "routing/vcm.h"
#include "support/fuzzBoard.h"

using namespace rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static ITL* itl;
    static UINT8* cdb;
    if (!h) {
        fuzz::nvfsUp();
        vcmMaxSno = 16;
        if (vcmInit() != 0) abort();
        mapInit();
        if (bnxccInit() != 0) abort();
        h = new Host;
        itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
        vcmInitITL(itl, bnxCCTdev, &h->idev);
        cdb = static_cast<UINT8*>(amemcalloc(1, SOIP_CDB_SIZE, AMEM_IO));
    }
    size_t k = 0;
    for (int n = 0; n < 16 && k + SOIP_REQ_SIZE <= size; n++) {
        const uint8_t* req = data + k;
        k += SOIP_REQ_SIZE;
        size_t len = k + 2 <= size ? (size_t)(data[k] << 8 | data[k + 1]) : 0;
        k = k + 2 <= size ? k + 2 : size;
        if (len > size - k) len = size - k;
        SoipAddr ad;
        int m = soipParseAddr(req, &ad);
        fuzz::need(m >= SOIP_ADDR_CC && m <= SOIP_ADDR_UNSUPPORTED, "address method");
        if (m == SOIP_ADDR_CC) {
            settleUa(itl);
            h->steps.clear();
            h->toHost.clear();
            h->fromHost.assign(data + k, data + k + len);
            SNO* sno = command(itl, {}, (UINT32)(n + 1));
            fuzz::need(sno != nullptr, "an SNO");
            amemfree(sno->cdb);
            memcpy(cdb, req + 2, SOIP_CDB_SIZE);
            sno->cdb = cdb;
            sno->cdbLen = SOIP_CDB_SIZE;
            sno->hostLen = 0;  // as the service: no length announced
            vcmCmd(sno);
            fuzz::settle();
            // One status for every command: the stream stays in step.
            int statuses = 0;
            for (const Step& s : h->steps) statuses += s.status >= 0;
            fuzz::need(statuses <= 1, "one status per command");
            itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA | ITL_FLAG_UA_PENDING);
        }
        k += len;
    }
    return 0;
}
