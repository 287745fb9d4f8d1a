// The tape handler's fast parse and parse of a host's command: the input's first 12 bytes
// are the CDB, the next byte picks the drive's answer (GOOD, CHECK
// CONDITION with ILLEGAL REQUEST 24h, or another CHECK CONDITION), the rest
// is what the drive returns for data-in steps and what the host sends for
// data-out steps. The command is offered to the fast parse with the
// interrupt lock held, as the host side submits it, and what it leaves goes
// straight to the parse on a nexus of a test host side to a test tape
// drive, as a routing task runs it. The host side completes fast steps at
// once.
#include <cstdlib>
#include <cstring>

#include "core/amem.h"
#include "pf/intr.h"
#include "routing/fixture.h"
#include "scsi/scsintTape.h"
#include "support/fuzzBoard.h"
#include "support/scriptedStep.h"

using namespace rt;

namespace {

const uint8_t* answer;
size_t answerLen;
int answerKind;

int drive(XACT* x) {
    return fuzzdev::scriptedStep(x, answerKind == 1 || answerKind == 2, answerKind == 1, answer, answerLen);
}

int completeAtOnce(XACT* x) {
    if (x->completion != nullptr) reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static Device* d;
    static ITL* itl;
    if (!h) {
        fuzz::kernelUp();
        vcmMaxSno = 16;
        // The routing tasks serve the handler's own commands to the drive
        // (the serial number a page 83h INQUIRY reads), as on the router.
        if (vcmInit() != 0) abort();
        h = new Host;
        h->freeOnDone = false;
        h->idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(completeAtOnce);
        d = new Device(TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI);
        memcpy(d->tdev.inquiry + 8, "KOR     07Q41E          ", 24);
        scsintSequentialSetup(&d->tdev);
        d->entry = drive;
        itl = nexus(*h, *d);
    }
    if (size < 13) return 0;
    answerKind = data[12] % 4;
    answer = data + 13;
    answerLen = size - 13;
    settleUa(itl);
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA | ITL_FLAG_TAPE_DEFERRED);
    d->tdev.ResvITL = d->tdev.reservingITL = nullptr;
    d->tdev.t_info = (d->tdev.t_info & ~TAPE_INFO_EOM) | (data[11] & 0x80 ? TAPE_INFO_ALL_PAGES_MS : 0);
    d->cdbs.clear();
    h->steps.clear();
    h->toHost.clear();
    h->fromHost.assign(answer, answer + answerLen);
    SNO* sno = command(itl, {}, 1);
    memcpy(sno->cdb, data, 12);
    sno->cdbLen = (UINT8)(data[0] >= 0xA0 ? 12 : data[0] >= 0x20 ? 10 : 6);
    int key = intLock();
    int taken = d->tdev.ops.fastParse != nullptr ? d->tdev.ops.fastParse(sno) : -1;
    intUnlock(key);
    if (taken == -1) scsintTapeParse(sno);
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return 0;
}
