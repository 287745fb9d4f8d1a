// The logical units a board description attaches to its transports, and
// making them when the board is built.
//
// Board description, one entry per unit:
//   [[unit]]
//   bus = "scsi.0"        the transport and bus: "scsi.N" (parallel SCSI
//                         channel N, counted from 0 in the order of the
//                         [[pci]] SCSI functions), "fc.N", "ssa.N"
//   id = 4                target id on that bus (0 to 255)
//   lun = 0               0 to 7 (default 0)
//   kind = "tape"         disk, tape, changer, cdrom, optical, worm,
//                         processor, array
//   file = "tape0.img"    backing in the state folder (default: memory)
//   blocks = 131072       capacity: disks in blocks, tapes and changer
//                         cartridges in 512-byte units
//   block_size = 512      disks (default 512, 2048 optical), tapes (fixed
//                         block length at power-on, 0 variable)
//   loaded = true         removable media: a medium is in at power-on;
//                         a disk with false waits for START UNIT
//   write_protect = false
//   vendor = "SEAGATE"    identity: INQUIRY vendor, product, revision,
//   product = "ST39102LW" the serial number of page 80h, the world-wide
//   revision = "0004"     name of page 83h (0: made from the serial), the
//   serial = "3CX0ABCD"   peripheral qualifier (1: supported, not
//   wwn = 0x2000...       connected) and type (default by kind), the
//   qualifier = 0         version byte, the flags, INQUIRY bytes 36-55,
//   type = 0              the queue depth and vendor mode pages
//   ansi = 2
//   removable = false  normaca = false  hisup = false  cmdque = true
//   wbus16 = true  sync = true  linked = false  reladr = false  sftre = false
//   vendor_bytes = [0x33, 0x43]
//   queue_depth = 32
//   mode_pages = [0x1D, 0x25]
//   # changers:
//   slots = 20  ports = 1  transport = 0  first_slot = 1000  first_port = 10
//   first_drive = 500  volumes = 10  volume_tag = "BF"
//   drives = ["scsi.1:5:0"]   its tape drives, "bus:id:lun", described
//                             before it
#pragma once

#include "hw/scsi/lu.h"

#define HW_LU_BOARD_MAX 32

struct HwLuBoardUnit {
    char bus[HW_LU_NAME_LEN];
    int id, lun;
    struct HwLuConfig cfg;
    char drives[8][HW_LU_NAME_LEN + 16];
    int driveCount;
};

struct HwLuBoardDesc {
    int count;
    struct HwLuBoardUnit unit[HW_LU_BOARD_MAX];
};

PF_BEGIN_DECLS

// Makes the described units, their media in stateDir ("" keeps none).
// Units that exist already are left as they are. -1 with a message on
// standard error.
STATUS hwLuBoardInit(const struct HwLuBoardDesc* d, const char* stateDir);

PF_END_DECLS

#ifdef __cplusplus
#include <string>

#include "hw/toml.h"

bool hwLuBoardKnownKey(const std::string& key);
bool hwLuBoardParse(const TomlDoc& doc, const std::string& name, HwLuBoardDesc* d, std::string& err);
#endif
