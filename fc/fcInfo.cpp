// Controller information of the ISP driver: the GPIO LEDs, the identify
// blink request, the link error counters and the firmware state texts.
#include <errno.h>
#include <string.h>

#include "core/amem.h"
#include "fc/fcIsp.h"
#include "pf/intr.h"
#include "pf/task.h"

namespace {

const char* const stateTexts[8] = {"Config Wait", "AL_PA Wait ", "Login Wait ", "  Ready    ",
                                   " Sync Lost ", "  Error    ", " Not Used  ", "Non-partic "};

}  // namespace

const char* fcFwStateText(UINT32 state) { return state < 8 ? stateTexts[state] : "  Unknown  "; }

int fcLedBezel(FcCtrl* c, int led, int mode) {
    if (c == nullptr || led < 0 || led > 2) return 0;
    UINT16 bit = (UINT16)(1u << led);
    if (led == 2 && fcIs2300(c)) bit = 2;
    if (c->ledSem) semTake(c->ledSem, WAIT_FOREVER);
    if (mode == 0) c->gpioData |= bit;
    else if (mode == 1) c->gpioData &= (UINT16)~bit;
    else if (mode == 2) c->gpioData ^= bit;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    if (c->ledSem) semGive(c->ledSem);
    return 0;
}

int fcIdentify(FcCtrl* c, int value) {
    if (c == nullptr || intContext()) return 0;
    semTake(c->ledSem, WAIT_FOREVER);
    if (value < 0) {
        c->idMode = 3;
        c->idCount = (UINT32)value & 0x7FFFFFFFu;
    } else if (value & 0x40000000) {
        c->idMode = 1;
        c->idCount = (UINT32)value & ~0x40000000u;
    } else {
        c->idMode = 2;
        c->idCount = (UINT32)value;
    }
    semGive(c->ledSem);
    return 0;
}

int fcIdChannel(int ispId, int value) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return 0;
    if (value == 0) {
        c->ledState = 1;
        c->ledCount = 1;
    } else {
        fcIdentify(c, value);
    }
    return 1;
}

int fcGetLnkStatus(int ispId, UINT32* counters) {
    if (ispId < 1 || ispId > FC_MAX_CTRLS) {
        errnoSet(EINVAL);
        return -1;
    }
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || (c->loopId >= 126 && c->loopId <= 254)) return -2;
    UINT8* blk = static_cast<UINT8*>(ioCalloc(1, 24));
    if (blk == nullptr) return -3;
    UINT32 a = fcBusAddr(blk);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x01, 0x6B);
    fcMbSet(&b, 1, (UINT32)c->loopId << 8);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    int rc = -3;
    if (fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK) {
        for (int k = 0; k < 6; k++) counters[k] = fcLe32(blk + 4 * k);
        rc = 0;
    }
    ioFree(blk);
    return rc;
}
