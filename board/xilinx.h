// The FPGA and its LED register: loading the FPGA's configuration over the
// general-purpose I/O pins, the bank timing of the external bus bank it sits
// on, the LED register with its software copy, the LED chase task and the
// NMI latch.
#pragma once

#include "pf/types.h"

#define XILINX_SIZE 31146  // bytes of the configuration bitstream

// General-purpose I/O registers.
#define XLX_GPIO_OR 0xEF600700u   // output
#define XLX_GPIO_TCR 0xEF600704u  // three-state control
#define XLX_GPIO_ODR 0xEF600718u  // open drain
#define XLX_GPIO_IR 0xEF60071Cu   // input
#define XLX_PROG 0x10000000u      // program line
#define XLX_CCLK 0x20000000u      // configuration clock
#define XLX_DIN 0x40000000u       // configuration data
#define XLX_DONE_OUT 0x04000000u  // cleared after loading
#define XLX_READY 0x08000000u     // the FPGA takes data

// FPGA registers on external bus bank 2.
#define XLX_LED_REG 0xF1000220u
#define XLX_NMI_REG 0xF1000230u
#define XLX_LED_MASK 0x1FFu
#define XLX_LED_POWER 0x40u
#define XLX_BANK2_AP 0x01865220u  // access parameters of bank 2

// Checks of the ready input before the loader gives up (each 50 loop counts).
#define XLX_READY_TRIES 100000

PF_BEGIN_DECLS

extern const UINT8 XILINX_ARRAY[XILINX_SIZE];
extern UINT32 xlxLedState;
extern UINT32 circ[6];

void xlxInit(void);                           // loads the FPGA, sets bank 2's timing
void xlxProgram(const UINT8* bits, int count);  // clocks count bits out, least significant first
UINT32 xlxBaseAdr(void);                      // base address of external bus bank 2
void xlxDly(int n);                           // busy wait of n times 50 loop counts
UINT32 sysLedGet(void);
void sysLedSet(UINT32 bits);
void sysLedOn(UINT32 bits);
UINT32 sysLedOff(UINT32 bits);                // returns the new copy
void sysLedToggle(UINT32 bits);
void sysLedCirculate(void);                   // one chase step
int sysCircLed(void);                         // body of "tLed"
int sysCircLedOn(void);                       // starts "tLed"
int sysCircLedOff(void);                      // stops the chase; waits for its acknowledgement
UINT32 sysNmiGet(void);
int sysNmiClear(void);                        // clears the latch and its interrupt status; interrupt level

PF_END_DECLS
