// The CD/DVD, controller, changer and optical handlers' parse of a host's
// command: the input's first 12 bytes are the CDB, byte 12 picks the
// handler (bits 0-1) and the device's answer (bits 2-3: GOOD, CHECK
// CONDITION with ILLEGAL REQUEST 24h, another CHECK CONDITION), the rest is
// what the device returns for data-in steps and what the host sends for
// data-out steps. The command goes straight to the parse on a nexus of a
// test host side to a test device, as a routing task runs it. Transfer
// lengths are kept below 1 MiB or so (the high bytes of the usual length
// fields are cleared) so that one input stays one quick command.
#include <cstdlib>
#include <cstring>

#include "core/amem.h"
#include "core/lbuf.h"
#include "routing/fixture.h"
#include "scsi/scsintCd.h"
#include "scsi/scsintCont.h"
#include "scsi/scsintOpt.h"
#include "support/fuzzBoard.h"
#include "support/scriptedStep.h"

using namespace rt;

namespace {

const uint8_t* answer;
size_t answerLen;
int answerKind;

int device(XACT* x) {
    return fuzzdev::scriptedStep(x, answerKind == 1 || answerKind == 2, answerKind == 1, answer, answerLen);
}

struct Kind {
    UINT32 type;
    const char* identity;
    int (*setup)(TDEV*);
    int (*parse)(SNO*);
};
const Kind kinds[4] = {
    {5, "SONY    CD-ROM CDU-76S  ", scsintCdromSetup, scsintCdParse},
    {12, "BFTEST  RAID            ", scsintControllerSetup, scsintContParse},
    {8, "OVRA    Tessor-K40      ", scsintChangerSetup, scsintChgParse},
    {7, "SONY    SMO-F551        ", scsintOpticalSetup, scsintoptParse},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static Device* d[4];
    static ITL* itl[4];
    if (!h) {
        fuzz::kernelUp();
        vcmMaxSno = 16;
        if (vcmPoolCreate() != 0) abort();
        lbufPoolInit(0);
        h = new Host;
        for (int k = 0; k < 4; k++) {
            d[k] = new Device(kinds[k].type, TDEV_CTRL_SCSI);
            memcpy(d[k]->tdev.inquiry + 8, kinds[k].identity, 24);
            d[k]->entry = device;
            // The CD and optical setups read the capacity, which takes the
            // routing tasks; their parse needs only the fields set below.
            if (kinds[k].type == 12 || kinds[k].type == 8) kinds[k].setup(&d[k]->tdev);
            itl[k] = nexus(*h, *d[k]);
        }
    }
    if (size < 13) return 0;
    int k = data[12] & 3;
    answerKind = (data[12] >> 2) % 4;
    answer = data + 13;
    answerLen = size - 13;
    ITL* i = itl[k];
    TDEV* t = &d[k]->tdev;
    settleUa(i);
    i->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
    t->ResvITL = t->reservingITL = nullptr;
    // A block size, so that no capacity read of the router's own is needed.
    t->blocks = 100000;
    t->blockSize = data[11] & 0x80 ? 512 : 2048;
    d[k]->cdbs.clear();
    h->steps.clear();
    h->toHost.clear();
    h->fromHost.assign(answer, answer + answerLen);
    SNO* sno = command(i, {}, 1);
    memcpy(sno->cdb, data, 12);
    int cdbLen = data[0] >= 0xA0 ? 12 : data[0] >= 0x20 ? 10 : 6;
    if (cdbLen >= 10) {
        sno->cdb[6] = 0;
        sno->cdb[7] &= 0x01;
    } else {
        sno->cdb[2] = 0;
    }
    sno->cdbLen = (UINT8)cdbLen;
    kinds[k].parse(sno);
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return 0;
}
