// The board's FPGA and the processor's general-purpose I/O pins that load
// it.
//
// GPIO (32-bit registers at 0xEF600700): output 0x00, three-state control
// 0x04 (a set bit drives the pin), open-drain 0x18, input 0x1C. The FPGA's
// program line is output bit 0x10000000 (driven low while its output bit is
// clear and the pin is driven or open-drain), its data input 0x40000000 and
// its configuration clock 0x20000000 (both driven through the three-state
// control); its "ready for data" output is input bit 0x08000000.
//
// Slave-serial configuration: a low pulse on the program line clears the
// FPGA; a little after the line rises it shows ready, and from then every
// rising edge of the clock takes one bit from the data pin. Once it has
// taken HW_FPGA_CONFIG_BITS bits it is configured and its registers answer
// on external bus bank 2 (the bank's base and size as the bus controller's
// bank register gives them): the write-only LED register at +0x220 (9 bits)
// and the NMI status register at +0x230 (bit 0: the NMI button's latch;
// writing ones clears it). Before that, its registers read all ones and
// drop writes.
#pragma once

#include "pf/types.h"

#define HW_GPIO_BASE 0xEF600700u
#define HW_GPIO_PROG 0x10000000u
#define HW_GPIO_CCLK 0x20000000u
#define HW_GPIO_DIN 0x40000000u
#define HW_GPIO_READY 0x08000000u
#define HW_FPGA_BANK 2
#define HW_FPGA_LED_OFFSET 0x220u
#define HW_FPGA_NMI_OFFSET 0x230u
#define HW_FPGA_CONFIG_BITS 249168  // the configuration bitstream of the board's part

PF_BEGIN_DECLS

// Claims the GPIO registers and follows bank 2; showLeds prints every
// change of the LED register on the console. Idempotent.
STATUS hwFpgaInit(BOOL showLeds);
// The configuration: done or not, the bits taken since the last program
// pulse, and the bytes they make (bit k of byte n is bit 8n + k).
BOOL hwFpgaConfigured(void);
int hwFpgaConfigBits(void);
int hwFpgaConfigData(UINT8* out, int max);
// Tests: the FPGA never shows ready after a program pulse.
void hwFpgaNeverReady(BOOL on);
// The LED register: its value and the values written since the last call.
UINT32 hwFpgaLeds(void);
int hwFpgaLedWrites(UINT32* out, int max);

PF_END_DECLS
