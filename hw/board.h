// The board description: which chips are fitted, what the processor's
// strapping and memory banks are, how each serial channel connects to the
// host, where the state files live, and the boot ROM's settings; read from a
// TOML file. hwBoardInit builds the models it describes.
#pragma once

#include "hw/fc/fc_board.h"
#include "hw/periph.h"
#include "hw/scsi/lu_board.h"
#include "hw/uart16550.h"
#include "pf/types.h"

#define HW_BOARD_MAX_PCI 32

struct HwBoardPci {
    int segment, dev, fn;  // as the firmware numbers the buses after configuration
    char kind[32];
    char cable[16];        // a SCSI function: the channel ("scsi.<n>") whose bus it is cabled to, "" none
};

struct HwBoardDesc {
    char name[32];
    char stateDir[256];       // state files (the run's --state wins; "" keeps none)
    UINT32 pvr, pllmr, psr;
    UINT32 bankMiB[4];
    struct HwUartConfig serial[2];
    char ptyLink[2][256];     // pty channels: link in the state folder ("" none)
    int tcpPort[2];
    int phyAddr, ethSpeed;
    int ethLoop;              // a loop-back connector on the Ethernet port
    struct HwBoardPci pci[HW_BOARD_MAX_PCI];
    int pciCount;
    char defaultBootLine[256];  // the boot ROM's built-in boot line
    int countdown;              // seconds before an automatic boot
    int portOffset;             // host port of a well-known port, less the port (-1: not set)
    int gatePort;               // the host gate's port on 127.0.0.1, 0 none (hw/hostgate.h)
    struct HwPeriphDesc periph; // I2C devices, FPGA, memory board (hw/periph.h)
    struct HwLuBoardDesc units; // SCSI logical units on the transports (hw/scsi/lu_board.h)
    struct HwFcBoardDesc fc;    // the Fibre Channel ports' loops, fabrics, devices and hosts (hw/fc/fc_board.h)
};

PF_BEGIN_DECLS

// The built-in board (what the shipped default description says).
void hwBoardDefaults(struct HwBoardDesc* d);
// Reads a description; values it leaves out keep their defaults. Returns 0,
// or -1 with "file:line: what" in err.
STATUS hwBoardParse(const char* text, const char* name, struct HwBoardDesc* d, char* err, int errLen);
STATUS hwBoardLoad(const char* path, struct HwBoardDesc* d, char* err, int errLen);
// Path of the shipped default description.
const char* hwBoardDefaultPath(void);
// Builds the models (idempotent per model). The pty links are made relative
// to stateDir when they are not absolute (to the working folder when there
// is no state folder).
STATUS hwBoardInit(const struct HwBoardDesc* d);
// The description the board was built from (NULL before hwBoardInit).
const struct HwBoardDesc* hwBoardDesc(void);

PF_END_DECLS
