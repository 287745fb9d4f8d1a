// The disk handler's parse of a host's command: the input's first 12 bytes
// are the CDB, the next byte picks the disk's answer (GOOD, CHECK CONDITION
// with ILLEGAL REQUEST 24h, MEDIUM ERROR, or GOOD on the first step and
// MEDIUM ERROR after) and its block size, the rest is what the disk returns
// for data-in steps and what the host sends for data-out steps (parameter
// lists included). The command goes straight to the parse on a nexus of a
// test host side to a test disk, as a routing task runs it.
#include <cstdlib>
#include <cstring>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/fixture.h"
#include "scsi/scsintDisk.h"
#include "support/fuzzBoard.h"
#include "support/scriptedStep.h"

using namespace rt;

namespace {

const uint8_t* answer;
size_t answerLen;
int answerKind;
int steps;

int disk(XACT* x) {
    bool fail = answerKind == 1 || answerKind == 2 || (answerKind == 3 && steps++ > 0);
    return fuzzdev::scriptedStep(x, fail, answerKind == 1, answer, answerLen);
}

// Transfers the harness lets through: a few pieces at most, so that one
// input stays quick.
bool tooLong(const UINT8* c, UINT32 bs) {
    UINT32 lba = 0, blocks = 0;
    int len = 0;
    scsintdiskRwCdb(c, &lba, &blocks, &len);
    return (UINT64)blocks * bs > 3 * DISK_MAX_PIECE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static Device* d;
    static ITL* itl;
    static const UINT32 sizes[4] = {512, 520, 0, 4096};
    if (!h) {
        fuzz::kernelUp();
        vcmMaxSno = 16;
        if (vcmPoolCreate() != 0) abort();
        lbufPoolInit(0);
        h = new Host;
        d = new Device(TDEV_TYPE_DISK, TDEV_CTRL_SCSI);
        d->entry = disk;
        d->parse = scsintDiskParse;
        itl = nexus(*h, *d);
    }
    if (size < 13) return 0;
    answerKind = data[12] % 4;
    UINT32 bs = sizes[(data[12] >> 2) % 4];
    if (tooLong(data, bs != 0 ? bs : 512)) return 0;
    answer = data + 13;
    answerLen = size - 13;
    steps = 0;
    settleUa(itl);
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
    d->tdev.ResvITL = d->tdev.reservingITL = nullptr;
    d->tdev.blockSize = bs;
    d->tdev.blocks = 100000;
    d->tdev.t_info = (data[12] & 0x10) ? DISK_INFO_PRES_IN : 0;
    d->cdbs.clear();
    h->steps.clear();
    h->toHost.clear();
    h->fromHost.assign(answer, answer + answerLen);
    SNO* sno = command(itl, {}, 1);
    memcpy(sno->cdb, data, 12);
    sno->cdbLen = (UINT8)(data[0] >= 0xA0 ? 12 : data[0] >= 0x20 ? 10 : 6);
    sno->hostLen = (INT32)(answerLen < 0x10000 ? answerLen : 0x10000);
    scsintDiskParse(sno);
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return 0;
}
