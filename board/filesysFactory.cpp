// The factory step: a new unit's NVRAM header and boot line, its /nvfs, its
// /ffs with the start-up script, and its vital product data, made with the
// routines the firmware itself uses for them.
#include "board/filesysFactory.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "board/filesys.h"
#include "board/i2cDrv.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/sysLib.h"
#include "board/sysvpd.h"
#include "pf/bootlib.h"
#include "pf/tffs.h"

extern "C" {

char sysFactorySerial[17] = "KXR0000001";
char sysFactoryABoardSerial[17] = "A000000001";
char sysFactoryBBoardSerial[17] = "B000000001";
UINT8 sysFactoryStation[3] = {0x00, 0x00, 0x01};
char sysFactoryScriptName[] = "//ffs/bnx.rc";
const char sysFactoryScript[] =
    "CNFinit\n"
    "csSrvcInit\n"
    "amemInit\n"
    "appInit\n"
    "httpdInit\n"
    "watchdogEnable\n";

}  // extern "C"

namespace {

// The boot line the factory stores: the given one (or the NVRAM's), naming
// the start-up script when it names none.
bool factoryBootLine(const char* given, char* out) {
    char line[BOOT_LINE_SIZE + 1];
    if (given) {
        snprintf(line, sizeof line, "%s", given);
    } else if (sysBootLineGet(line) != OK) {
        return false;
    }
    BOOT_PARAMS bp;
    char* end = bootStringToStruct(line, &bp);
    if (!end || *end) {
        printf("factory: the boot line cannot be parsed: %s\n", line);
        return false;
    }
    if (!bp.startupScript[0]) snprintf(bp.startupScript, sizeof bp.startupScript, "%s", sysFactoryScriptName);
    memset(out, 0, BOOT_LINE_SIZE + 1);
    return bootStructToString(out, &bp) == OK;
}

bool writeScript(const char* path) {
    int fd = open(path, O_RDONLY, 0);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    int n = (int)strlen(sysFactoryScript);
    bool ok = write(fd, sysFactoryScript, (size_t)n) == n;
    return close(fd) == 0 && ok;
}

}  // namespace

extern "C" {

STATUS sysFactoryInit(const char* bootLine) {
    bool ok = true;
    // The calendar clock first: the vital product data is stamped with the
    // date the unit was made. A new board's real-time clock starts at the
    // host's time. The I2C bus is polled here (no interrupts are set up).
    i2cPollInit();
    rtcDrv();
    rtcDevCreate(0);
    dateSetFromRTC();
    // NVRAM: the start-up resets what is not valid and mounts /nvfs.
    sysNvmemSetup();
    bool fresh = nvmemGetLong(NV_VALID_MARKER_OFF) != NV_VALID_MARKER;
    if (sysNvmemInit(0) != OK) return ERROR;
    if (fresh) {
        char line[BOOT_LINE_SIZE + 1];
        if (!factoryBootLine(bootLine, line) || sysBootLineSet(line) != OK) ok = false;
        if (sysNvRamSet(reinterpret_cast<char*>(sysFactoryStation), 3, SYS_ETH_NVRAM_OFFSET) != OK) ok = false;
    }
    // /ffs: prepared when the flash holds no translation layer yet.
    tffsDrv();
    if (!tffsDevCreate(0, 0)) {
        if (prepTffs(flashFormatGuard) != OK) ok = false;
    } else if (ffsMount() != OK) {
        ok = false;
    }
    char script[64];
    snprintf(script, sizeof script, "%s", sysFactoryScriptName + (strncmp(sysFactoryScriptName, "//", 2) ? 0 : 1));
    if (ok && !writeScript(script)) {
        printf("factory: cannot write %s\n", script);
        ok = false;
    }
    // Vital product data.
    if (getVpdOffset() < 0) {
        char station[3];
        char uid[24];
        if (sysNvRamGet(station, 3, SYS_ETH_NVRAM_OFFSET) != OK) memset(station, 0, sizeof station);
        snprintf(uid, sizeof uid, "%02X:%02X:%02X:%02X:%02X:%02X", SYS_ETH_OUI0, SYS_ETH_OUI1, SYS_ETH_OUI2,
                 (UINT8)station[0], (UINT8)station[1], (UINT8)station[2]);
        if (sysVpdProgramDefaults(flashProgramGuard, sysFactorySerial, uid, sysFactoryABoardSerial,
                                  sysFactoryBBoardSerial) != OK)
            ok = false;
    }
    if (fileSysSync() != OK) ok = false;
    printf("\n");
    return ok ? OK : ERROR;
}

}  // extern "C"
