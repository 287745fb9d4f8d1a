// The vital product data block: the input is what the flash block holds
// (the rest erased). The current record is found, read and checked, its
// fields shown and taken apart, and the edition derived from it.
#include <cstring>
#include <string>

#include "board/firmwareMode.h"
#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/strataflash.h"
#include "hw/uic.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::kernelUp();
        hwRamInit(FALSE);
        hwUicInit();
        HwDcrConfig dc{0xA602C800, 0x00000400, {16, 16, 0, 0}};
        hwDcrUnitsInit(&dc);
        hwEbcBankCfgSet(0, 0xFF86A000);
        if (hwFlashInit(nullptr) != OK) abort();
        pfFlashInit();
    }
    UINT8* block = hwFlashArray() + FLASH_VPD_OFFSET;
    size_t n = size < FLASH_BLOCK_SIZE ? size : FLASH_BLOCK_SIZE;
    memset(block, 0xFF, FLASH_BLOCK_SIZE);
    memcpy(block, data, n);
    currentVpdOffset = -1;
    static char rec[VPD_REC_SIZE];
    if (sysVpdGet(rec)) sysVpdShowBase(rec);
    sysVpdShowAll();
    char field[33];
    sysVpdSnGet(field);
    sysVpdRidGet(field);
    sysVpdUidGet(field);
    char id[33], vendor[17], version[17];
    sysVpdGetFwMode(id, vendor, version);
    initFirmwareMode();
    getFirmwareMode();
    return 0;
}
