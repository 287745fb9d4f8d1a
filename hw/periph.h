// The board's peripherals beyond its processor: the I2C bus with the
// real-time clock and the two hardware monitors, the FPGA with its LEDs,
// and the PCI memory board; what the board description says of them and
// their construction.
//
// Board description:
//   [memory_board]        the DIMM of the memory board (when the [[pci]]
//   dimm_mib = 256        entries place its "iop-bridge" and "iop-atu"):
//   dimm_width = 8        size, data width of its SDRAM devices, physical
//   dimm_banks = 2        banks, error correction; core_reset: the I/O
//   dimm_ecc = true       processor's core is held in reset at power-on
//   core_reset = true
//   stuck_at = 0x8        a failed DRAM cell: data bit stuck_bit (0 to 31,
//   stuck_bit = 4         of the word as the processor reads it) of the
//   stuck_value = 1       word at byte offset stuck_at (a multiple of 4,
//                         inside the DIMM) always reads as stuck_value (0 or
//                         1, default 0). Off unless stuck_at is given; the
//                         memory test checks the first word of each of the
//                         four leaves, offsets 0 to 12. Stores to the word's
//                         page are stepped one by one, so that page is slow.
//
//   [[lm87]]              a hardware monitor's power-on readings: register
//   address = 0x2C        0xXX holds the value of key rXX (both monitors,
//   r23 = 192             0x2C and 0x2E, are fitted with nominal readings)
//
//   [fpga]
//   show_leds = false     print every change of the LED register on the console
#pragma once

#include "hw/iop.h"
#include "pf/types.h"

#define HW_PERIPH_LM87_MAX 4
#define HW_PERIPH_READINGS_MAX 64

struct HwLm87Readings {
    int addr;
    int count;
    UINT8 reg[HW_PERIPH_READINGS_MAX];
    UINT8 value[HW_PERIPH_READINGS_MAX];
};

struct HwPeriphDesc {
    struct HwIopConfig memoryBoard;
    int lm87Count;
    struct HwLm87Readings lm87[HW_PERIPH_LM87_MAX];
    int showLeds;
};

PF_BEGIN_DECLS

void hwPeriphDefaults(struct HwPeriphDesc* d);
// Builds the I2C bus with its devices and the FPGA, and registers the
// memory board's PCI kinds (before the board's PCI functions are made).
// The clock's state lives in stateDir ("" keeps none).
STATUS hwPeriphInit(const struct HwPeriphDesc* d, const char* stateDir);

PF_END_DECLS

#ifdef __cplusplus
#include <string>

#include "hw/toml.h"

// The description's keys of these sections, and reading them.
bool hwPeriphKnownKey(const std::string& key);
bool hwPeriphParse(const TomlDoc& doc, const std::string& name, HwPeriphDesc* d, std::string& err);
#endif
