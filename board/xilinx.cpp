// The FPGA and its LED register: the slave-serial loader over the
// general-purpose I/O pins, bank 2's timing, the LED register (write only,
// so every routine keeps a software copy and writes it whole), the LED chase
// task "tLed" and the NMI latch.
#include "board/xilinx.h"

#include "board/sysLib.h"
#include "board/uprintf.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/regmap.h"
#include "pf/task.h"

namespace {

constexpr UINT32 EBC_B2CR = 0x02, EBC_B2AP = 0x12;
constexpr UINT32 UIC_NMI_BIT = UIC_BIT(HW_NMI_UIC_SOURCE);

int circIdx = 0;    // the chase's next mask
int circRun = 1;    // the chase goes on while set; its task sets it again when it stops

void ledWrite() { sysOutLong(XLX_LED_REG, xlxLedState); }

}  // namespace

extern "C" {

UINT32 xlxLedState = 0;
UINT32 circ[6] = {0x04, 0x08, 0x20, 0x10, 0x02, 0x01};

void xlxDly(int n) {
    for (int k = 0; k < n; k++)
        for (volatile int i = 0; i < 50;) i = i + 1;
}

void xlxProgram(const UINT8* bits, int count) {
    UINT32 out = XLX_PROG;
    sysOutLong(XLX_GPIO_OR, out);
    sysOutLong(XLX_GPIO_ODR, XLX_PROG);
    sysOutLong(XLX_GPIO_TCR, XLX_DIN | XLX_CCLK);
    // The program pulse clears the FPGA.
    out &= ~XLX_PROG;
    sysOutLong(XLX_GPIO_OR, out);
    xlxDly(1);
    out |= XLX_PROG;
    sysOutLong(XLX_GPIO_OR, out);
    int tries = 0;
    while (!(sysInLong(XLX_GPIO_IR) & XLX_READY)) {
        if (++tries >= XLX_READY_TRIES) {
            uprintf("xlxProgram: the FPGA is not ready for its configuration\n");
            return;
        }
        xlxDly(1);
    }
    UINT8 byte = 0;
    for (int k = 0; k < count; k++) {
        if (k % 8 == 0) byte = bits[k / 8];
        if (byte & 1)
            out |= XLX_DIN;
        else
            out &= ~XLX_DIN;
        byte >>= 1;
        sysOutLong(XLX_GPIO_OR, out);
        xlxDly(1);
        sysOutLong(XLX_GPIO_OR, out | XLX_CCLK);
        xlxDly(1);
        sysOutLong(XLX_GPIO_OR, out);
        xlxDly(1);
    }
    out &= ~XLX_DONE_OUT;
    sysOutLong(XLX_GPIO_OR, out);
}

void xlxInit(void) {
    xlxProgram(XILINX_ARRAY, XILINX_SIZE * 8);
    sysDcrIndirectSet(EBC0_CFGADDR, EBC_B2AP, XLX_BANK2_AP);
}

UINT32 xlxBaseAdr(void) { return sysDcrIndirectGet(EBC0_CFGADDR, EBC_B2CR) & 0xFFF00000u; }

UINT32 sysLedGet(void) { return xlxLedState & XLX_LED_MASK; }

void sysLedSet(UINT32 bits) {
    xlxLedState = bits & XLX_LED_MASK;
    ledWrite();
}

void sysLedOn(UINT32 bits) {
    xlxLedState = (xlxLedState | bits) & XLX_LED_MASK;
    ledWrite();
}

UINT32 sysLedOff(UINT32 bits) {
    xlxLedState = (xlxLedState & ~bits) & XLX_LED_MASK;
    ledWrite();
    return xlxLedState;
}

void sysLedToggle(UINT32 bits) {
    xlxLedState = (xlxLedState ^ bits) & XLX_LED_MASK;
    ledWrite();
}

void sysLedCirculate(void) {
    UINT32 mask = circ[circIdx++];
    xlxLedState = (xlxLedState & ~mask) & XLX_LED_MASK;
    ledWrite();
    if (circIdx > 5) circIdx = 0;
    xlxLedState = (xlxLedState | circ[circIdx]) & XLX_LED_MASK;
    ledWrite();
}

int sysCircLed(void) {
    circRun = 1;
    while (circRun) {
        sysLedCirculate();
        taskDelay(5);
    }
    sysLedSet(XLX_LED_POWER);
    circRun = 1;  // the acknowledgement sysCircLedOff waits for
    return 0;
}

int sysCircLedOn(void) {
    taskSpawn("tLed", 50, 0, 6144, PF_FUNC(sysCircLed));
    return 0;
}

int sysCircLedOff(void) {
    circRun = 0;
    // The chase notices at the end of its delay.
    for (int k = 0; k < 16 && !circRun; k++) taskDelay(1);
    return 0;
}

UINT32 sysNmiGet(void) { return sysInLong(XLX_NMI_REG); }

int sysNmiClear(void) {
    sysOutLong(XLX_NMI_REG, 0xFFFFFFFFu);
    sysDcrOutLong(UIC0_SR, UIC_NMI_BIT);
    return 0;
}

}  // extern "C"
