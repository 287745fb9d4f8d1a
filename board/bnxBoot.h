// Boot modes and configuration commands: switching between normal and
// diagnostic mode, clearing the unit for shipping, factory settings, the
// saved boot line, and whole configurations saved to and restored from tar
// archives on /ffs. Commands that clear state ask for a y/n confirmation on
// the console; most end in a reboot.
#pragma once

#include "pf/types.h"

#define BNX_BACKUP_BOOTLINE "/nvfs/mt/backup.bln"
#define BNX_DEVICE_MAP "/nvfs/config/device.map"
#define BNX_DEVICE_BAK "/nvfs/config/device.bak"
#define BNX_SAVED_BOOTLINE "/ffs/default/bootline"
#define BNX_SAVED_DIR "/ffs/saved"
#define BNX_SAVED_PREFIX "/ffs/saved/config"
#define BNX_DIAG_SCRIPT "/ffs/mt/diagvane.rc"
#define BNX_DIAG_MODULE "/ffs/mt/diagvane.o"
#define BNX_NORMAL_SCRIPT "/ffs/bnx.rc"
#define BNX_EVENT_LOG "/nvfs/log/logfile"
// The slot index that names the factory configuration (file number 0).
#define BNX_FACTORY_SLOT 0x46414354

PF_BEGIN_DECLS

extern int tarVerbose;
extern const char bnxDiagBootLine[];

int diagBoot(void);
int normalBoot(void);
int initializeBox(void);
int shipBox(void);
int factoryConfig(void);
int factoryBootline(void);
int saveBootline(void);
int resotreBootline(void);
// Slot 1 to 4 (or BNX_FACTORY_SLOT): the archive's result, -1 for a bad
// index or an archive that is missing or not a tar archive (restoreConfig
// then changes nothing).
int saveConfig(int slot);
int restoreConfig(int slot);
// Clears /nvfs/config: 0, or -1 when it cannot be read.
int clearConfig(void);
int createSavedFilename(char* buf, int slot);
int clearDir(const char* dir);
void rebootTask(void);

PF_END_DECLS
