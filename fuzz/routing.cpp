// The routing core's checks of a host's CDB and the third-party
// reservation's parameter data: the input's first byte is the CDB length a
// transport gives for a vendor-unique command, then up to 16 CDB bytes, then the
// parameter data the host sends. The CDB goes through vcmCdbCheck and
// vcmCdbCheckVU, then as a whole command through the core (RESERVE and
// RELEASE (10) with the 3RDPTY bit read the data), on a nexus of a test
// host side to a test device.
#include <cstdlib>
#include <cstring>

#include "core/amem.h"
#include "pf/kernel.h"
#include "pf/task.h"
#include "routing/fixture.h"
#include "routing/vcm.h"
#include "support/fuzzBoard.h"

using namespace rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* a;
    static Host* m;
    static Device* d;
    static ITL *ia, *im;
    if (!a) {
        fuzz::kernelUp();
        vcmMaxSno = 16;
        if (vcmInit() != 0) abort();
        a = new Host;
        m = new Host;
        d = new Device;
        ia = nexus(*a, *d);
        im = nexus(*m, *d);
        present(5, &d->tdev);
        a->wwnHi = 0x21000001, a->wwnLo = 0x0A0B0C0D;
        onlineHosts = {{0x21000009, 9}, {a->wwnHi, a->wwnLo}};
        onlineItls.assign(2, std::vector<ITL*>(8, nullptr));
        onlineItls[1][5] = ia;
    }
    if (size == 0) return 0;
    int vuLen = data[0];
    UINT8 cdb[16] = {};
    size_t n = size - 1 < 16 ? size - 1 : 16;
    memcpy(cdb, data + 1, n);
    settleUa(im);
    d->tdev.ResvITL = d->tdev.reservingITL = nullptr;
    d->cdbs.clear();
    d->parsed.clear();
    m->done.clear();
    m->steps.clear();
    m->toHost.clear();
    m->fromHost.assign(data + 1 + n, data + size);

    // The checks read the CDB from a buffer of its 16 bytes alone, so that
    // a read past them shows.
    SNO* sno = command(im, {}, 1);
    UINT8* pool = sno->cdb;
    sno->cdb = static_cast<UINT8*>(malloc(sizeof cdb));
    memcpy(sno->cdb, cdb, sizeof cdb);
    vcmCdbCheck(sno);
    im->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
    vcmCdbCheckVU(sno, vuLen);
    im->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
    free(sno->cdb);
    sno->cdb = nullptr;
    vcmFreeSno(sno);
    amemfree(pool);

    // The whole command, its CDB in one buffer of I/O memory kept for all.
    static UINT8* ioCdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    sno = command(im, {}, 2);
    if (!sno) abort();
    amemfree(sno->cdb);
    sno->cdb = ioCdb;
    memcpy(sno->cdb, cdb, sizeof cdb);
    sno->cdbLen = (UINT8)(vuLen >= 6 && vuLen <= 16 ? vuLen : 16);
    vcmCmd(sno);
    fuzz::settle();
    im->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA | ITL_FLAG_UA_PENDING);
    return 0;
}
