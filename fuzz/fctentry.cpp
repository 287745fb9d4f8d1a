// Whole entries from the Fibre Channel controller's response ring as the
// target side reads them: new commands (ATIO2) and immediate notifies. The
// input is a run of 64-byte entries; the low bit of each one's first byte
// says which kind it goes in as (the entry count and status bytes are set as
// the firmware sets them), everything else is the host's and the chip's.
// The port runs for real on the emulated board, with a logged-in host, a
// RAM disk at router LUN 1 and the invalid-LUN device everywhere else.
// Whatever the entries say, when the port has settled every accept request
// is back with the firmware (save those the firmware keeps for a restart:
// status 07h and 16h), every notify request has been acknowledged, and no
// continue request is held.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/support/fctPort.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "hw/fc/isp.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/uaQueue.h"
#include "support/fuzzBoard.h"

namespace {

const UINT32 kBlocks = 64;
UINT8* disk;
TDEV ram;

int ramParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    UINT32 lba = bfGetBe32(c + 2);
    UINT32 n = (UINT32)(c[7] << 8 | c[8]);
    bool inside = lba < kBlocks && n <= kBlocks - lba;
    switch (c[0]) {
        case 0x00: return vcmSendStatus(sno, 0), 0;
        case 0xA0: return bnxccReportLuns(sno);
        case 0x28:
            if (!inside) break;
            return vcmCmdEntry(sno, sno->cdb, 10, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST,
                               disk + lba * 512, (int)n * 512, 0, 30);
        case 0x2A: {
            if (!inside) break;
            int r = vcmCmdEntry(sno, sno->cdb, 10, XACT_GET_DATA_FROM_HOST, disk + lba * 512, (int)n * 512, 0, 30);
            return vcmSendStatus(sno, r == 2 ? 2 : 0), 0;
        }
        default: break;
    }
    vcmLoadSense(sno, 5, 0, 0, 0x24, 0, 0, 0);
    return vcmSendStatus(sno, 2), 2;
}

void fastDone(XACT*) {}

// READ(10) of up to 4 KiB answered from interrupt level.
int ramFastParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    UINT32 lba = bfGetBe32(c + 2);
    UINT32 n = (UINT32)(c[7] << 8 | c[8]);
    if (c[0] != 0x28 || n == 0 || n > 8 || lba >= kBlocks || n > kBlocks - lba) return -1;
    UINT8* buf = static_cast<UINT8*>(sno->lbuf);
    memcpy(buf, disk + lba * 512, n * 512);
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = sno->itl->idev;
    x->tdev = sno->itl->tdev;
    x->buffer = buf;
    x->length = (INT32)n * 512;
    x->timeout = 30;
    x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fastDone);
    return sno->itl->idev->ops.fastEntryDataOutStatus(x) == 0 ? 0 : -1;
}

int ramReset(TDEV*, ITL*) { return 0; }

Sctrl* portUp() {
    ram.DeviceType = 0;
    ram.CtrlType = TDEV_CTRL_FC;
    ram.ops.parse = ramParse;
    ram.ops.fastParse = ramFastParse;
    ram.ops.precheck = vcmPrecheck;
    ram.ops.devReset = ramReset;
    memcpy(ram.inquiry + 8, "FUZZVENDRAM DISK        0001", 28);
    HwFcHost* host = nullptr;
    Sctrl* s = fctPortUp("fctentry", 600.0, &ram, &host);
    fuzz::need(s != nullptr, "no port");
    ram.UaQueue = uaQCreate();
    disk = static_cast<UINT8*>(amemcalloc(kBlocks, 512, AMEM_IO));
    return s;
}

fcReq* reqAt(void* base, UINT32 size, UINT32 i) {
    return reinterpret_cast<fcReq*>(static_cast<UINT8*>(base) + size * i);
}

// Accept requests the firmware holds again, plus those kept busy by an
// entry the firmware keeps for a restart; notify requests acknowledged.
bool settled(Sctrl* s, FcCtrl* c) {
    int kept = 0;
    for (UINT32 i = 0; i < s->acceptCount; i++) {
        fcReq* r = reqAt(s->acceptReqs, s->reqSize, i);
        int st = fcLe16(r->iocb + FC_AT_STATUS) & 0x3F;
        if (FCT_REQ_BUSY(r) && (st == 0x07 || st == 0x16)) kept++;
    }
    return fcListCount(c->acceptFirst) + kept == (int)s->acceptCount &&
           fcListCount(c->notifyFirst) == (int)s->notifyCount && fctContFreeCount(s) == FCT_CONTS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sctrl* s = portUp();
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    HwIsp* isp = hwIspAt(0);
    for (size_t at = 0; at + 64 <= size && at < 64 * 8; at += 64) {
        UINT8 e[64];
        memcpy(e, data + at, 64);
        e[0] = (e[0] & 1) ? 0x0D : 0x16;
        e[1] = 1;
        e[3] = 0;
        if (hwIspPostResponse(isp, e) != OK) taskDelay(2);
        taskDelay(1);
    }
    bool ok = false;
    for (int k = 0; k < 400 && !ok; k++) {
        taskDelay(10);
        ok = settled(s, c);
    }
    if (!ok) {
        fprintf(stderr, "fctentry: requests not back: accept %d of %d, notify %d of %d, continue %d free\n",
                fcListCount(c->acceptFirst), (int)s->acceptCount, fcListCount(c->notifyFirst), (int)s->notifyCount,
                fctContFreeCount(s));
        abort();
    }
    // What the firmware kept goes back as the shell would give it.
    fctClearCommands(s);
    return 0;
}
