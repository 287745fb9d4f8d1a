// Boot modes and configuration commands.
#include "board/bnxBoot.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/bnx.h"
#include "board/nvram.h"
#include "board/sysLib.h"
#include "board/usrConfig_st.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "core/util.h"
#include "core/utils.h"
#include "pf/bootlib.h"
#include "pf/hwio.h"
#include "pf/ios.h"
#include "pf/reboot.h"
#include "pf/tar.h"
#include "pf/task.h"
#include "pf/tty.h"

extern "C" {

extern int runningMfgTest;

int tarVerbose = 0;
const char bnxDiagBootLine[] =
    "korEmac(0,0)host://ffs/bridgefw f=0x8 e=192.168.1.165 h=192.168.1.128 tn=diagmode s=/ffs/mt/diagvane.rc o=";

}  // extern "C"

namespace {

constexpr int kBootLineLen = BOOT_LINE_SIZE;

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The confirmation of a command that clears state: true for "y"; false, with
// "\nAborted\n", for "n", "N" or the end of input; any other key asks again.
bool confirm(const char* question) {
    for (;;) {
        int c = consoleKey(stdout, question, OPT_TERMINAL);
        if (c == 'y') return true;
        if (c == 'n' || c == 'N' || c < 0) {
            printf("\nAborted\n");
            return false;
        }
    }
}

// Removes every entry of dir, each with its message; false when dir
// cannot be read.
bool clearEntries(const char* dir) {
    char here[IOS_PATH_MAX];
    ioDefPathGet(here);
    bool ok = true;
    if (chdir(dir) != 0) {
        perror("opendir");
        return false;
    }
    DIR* d = opendir(".");
    if (!d) {
        perror("opendir");
        ok = false;
    } else {
        // The names first: the directory is not changed while it is read.
        char (*names)[NAME_MAX + 1] = nullptr;
        int count = 0, room = 0;
        for (struct dirent* e; (e = readdir(d));) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (count == room) {
                int more = room ? room * 2 : 16;
                void* p = realloc(names, (size_t)more * sizeof *names);
                if (!p) break;
                names = (char(*)[NAME_MAX + 1])p;
                room = more;
            }
            snprintf(names[count++], NAME_MAX + 1, "%s", e->d_name);
        }
        closedir(d);
        for (int k = 0; k < count; k++) {
            printf("Removing %s/%s\n", dir, names[k]);
            remove(names[k]);
        }
        free(names);
    }
    chdir(here);
    return ok;
}

// The boot line in memory, replaced.
void bootLineToMemory(const char* line) {
    char* mem = (char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    if (!mem) return;
    memset(mem, 0, kBootLineLen + 1);
    snprintf(mem, kBootLineLen + 1, "%s", line);
}

// True when the file opens and begins with a tar header whose checksum holds.
bool tarReadable(const char* path) {
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0) return false;
    unsigned char h[512];
    bool ok = read(fd, h, sizeof h) == (ssize_t)sizeof h;
    close(fd);
    if (!ok) return false;
    unsigned long stored = strtoul((const char*)h + 148, nullptr, 8);
    unsigned long sum = 0;
    for (int k = 0; k < 512; k++) sum += (k >= 148 && k < 156) ? ' ' : h[k];
    return h[0] != 0 && sum == stored;
}

// The work file of a saved archive: "<name>.new".
void workNameOf(char* buf, size_t size, const char* name) { snprintf(buf, size, "%s.new", name); }

// True when the file's contents are on its medium.
bool synced(const char* path) {
    int fd = open(path, O_RDWR, 0);
    if (fd < 0) return false;
    bool ok = ioctl(fd, FIOSYNC, 0) == 0;
    return close(fd) == 0 && ok;
}

// A save of the boot line cut short after the old one went leaves the new
// one whole under its work name: it becomes the saved line.
void recoverSavedLine() {
    char work[sizeof BNX_SAVED_BOOTLINE + 4];
    workNameOf(work, sizeof work, BNX_SAVED_BOOTLINE);
    struct stat st;
    if (stat(BNX_SAVED_BOOTLINE, &st) == 0 || stat(work, &st) != 0) return;
    rename(work, BNX_SAVED_BOOTLINE);
}

// A save cut short after the old archive went leaves the new one whole
// under its work name: it becomes the saved archive.
void recoverSaved(const char* name) {
    char work[80];
    workNameOf(work, sizeof work, name);
    if (tarReadable(name) || !tarReadable(work)) return;
    remove(name);
    rename(work, name);
}

// The configuration cleared: the facility shut down, /nvfs/config emptied,
// the reboot asked for.
bool clearConfigDir() {
    CNFshut();
    bool ok = clearEntries("/nvfs/config");
    csLogMsg(0, "clearConfig called: Reboot Required");
    printf("Configuration has been cleared. Reboot Required\n");
    return ok;
}

}  // namespace

extern "C" {

int clearDir(const char* dir) {
    if (dir) clearEntries(dir);
    return 0;
}

void rebootTask(void) {
    taskDelay(60);
    reboot(BOOT_NORMAL);
}

int diagBoot(void) {
    mkdir("/nvfs/mt", 0777);
    mkdir("/ffs/mt", 0777);
    static const struct {
        const char* path;
        const char* missing;
    } needed[] = {
        {BNX_DIAG_SCRIPT, "Shell script \"/ffs/mt/diagvane.rc\" missing\n"},
        {BNX_DIAG_MODULE, "Diagnostic code module missing\n"},
        {BNX_NORMAL_SCRIPT, "Shell script \"/ffs/bnx.rc\" missing\n"},
    };
    for (size_t k = 0; k < sizeof needed / sizeof needed[0]; k++) {
        if (k) taskDelay(20);
        int fd = open(needed[k].path, O_RDONLY, 0);
        if (fd < 0) {
            printf("%s", needed[k].missing);
            return -1;
        }
        close(fd);
    }
    if (!exists(BNX_BACKUP_BOOTLINE)) {
        printf("Creating backup of the default bootline\n");
        char* buf = (char*)calloc(1, kBootLineLen + 1);
        if (!buf) {
            printf("diagBoot malloc error\n");
            return -1;
        }
        if (sysBootLineGet(buf) != OK) {
            printf("diagBoot flash read error\n");
            free(buf);
            return -1;
        }
        taskDelay(60);
        FILE* fp = fopen(BNX_BACKUP_BOOTLINE, "wb");
        if (!fp) {
            printf("diagBoot fopen error: \"/nvfs/mt/backup.bln\"\n");
            free(buf);
            return -1;
        }
        bool written = fwrite(buf, 1, kBootLineLen, fp) == (size_t)kBootLineLen;
        if (fclose(fp) != 0) written = false;
        free(buf);
        if (!written) {
            printf("diagBoot bootline backup error\n");
            remove(BNX_BACKUP_BOOTLINE);
            return -1;
        }
        readOnly(BNX_BACKUP_BOOTLINE, 1);
    }
    taskDelay(120);
    char line[kBootLineLen + 1] = {};
    snprintf(line, sizeof line, "%s", bnxDiagBootLine);
    if (sysBootLineSet(line) != OK) {
        printf("diagBoot flash write error\n");
        return -1;
    }
    bootLineToMemory(line);
    if (exists(BNX_DEVICE_MAP)) rename(BNX_DEVICE_MAP, BNX_DEVICE_BAK);
    printf("Rebooting the system... \n");
    taskDelay(10);
    if (taskSpawn("Reboot", TaskPriority, TaskOptions, TaskStackSize, PF_FUNC(rebootTask)) == ERROR) {
        printf("Reboot spawn error\n");
        return -1;
    }
    return 0;
}

int normalBoot(void) {
    if (!runningMfgTest) {
        printf("Unit is not in the diagnostic mode\n");
        return -1;
    }
    FILE* fp = fopen(BNX_BACKUP_BOOTLINE, "rb");
    char* buf = nullptr;
    bool usable = false;
    if (!fp) {
        printf("WARNING: No backup copy of bootline found");
    } else if (!(buf = (char*)calloc(1, kBootLineLen + 1))) {
        printf("normalBoot malloc error\n");
    } else if (fread(buf, 1, kBootLineLen, fp) != (size_t)kBootLineLen) {
        printf("Error reading backup bootline \n");
    } else {
        usable = true;
    }
    if (fp) fclose(fp);
    if (usable) {
        printf("Restoring backup bootline\n");
        taskDelay(30);
        if (sysBootLineSet(buf) != OK) {
            printf("normalBoot flash write error\n");
            free(buf);
            return -1;
        }
        free(buf);
        printf("Removing backup bootline\n");
        taskDelay(30);
        readOnly(BNX_BACKUP_BOOTLINE, 0);
        if (remove(BNX_BACKUP_BOOTLINE) != 0) printf("File delete error\n");
        taskDelay(20);
        if (exists(BNX_DEVICE_BAK)) {
            remove(BNX_DEVICE_MAP);
            taskDelay(20);
            rename(BNX_DEVICE_BAK, BNX_DEVICE_MAP);
            taskDelay(20);
        }
        printf("Rebooting the system... \n");
        taskDelay(60);
        reboot(BOOT_CLEAR);
        return 0;
    }
    free(buf);
    printf("Attempring to install default bootline...");
    char line[kBootLineLen + 1] = {};
    usrDefaultBootLine(line, sizeof line);
    if (sysBootLineSet(line) != OK) {
        printf("ERROR: Could not install default bootline");
        return -1;
    }
    printf("Rebooting the system... \n");
    taskDelay(60);
    reboot(BOOT_CLEAR);
    return 0;
}

int initializeBox(void) {
    printf("\nThis command will clear all configuration files, including\n");
    printf("SCSI Device Map, SNMP and Health Check parameters, and the\n");
    printf("Event Log.\nThen the unit will be rebooted\n\n");
    if (!confirm("Do you want to continue? (y or n) ")) return 0;
    loggerSrvcShutDown();
    printf("\nClearing Logs...\n");
    clearDir("/nvfs/fw");
    printf("Removing /nvfs/log/logfile\n");
    remove(BNX_EVENT_LOG);
    restoreConfig(BNX_FACTORY_SLOT);
    reboot(BOOT_NORMAL);
    return 0;
}

int shipBox(void) {
    printf("\nThis command will clear the device map and event log\n");
    if (!confirm("Do you want to do this? (y or n) ")) return 0;
    printf("\nClearing Logs...\n");
    remove(BNX_DEVICE_MAP);
    printf("Removing /nvfs/log/logfile\n");
    // The log holds its file open: it is shut down before the file goes.
    loggerSrvcShutDown();
    remove(BNX_EVENT_LOG);
    for (;;) {
        int c = consoleKey(stdout, "Done - Reboot now? (y or n) ", OPT_TERMINAL);
        if (c == 'n' || c == 'N' || c < 0) return 0;
        if (c == 'y' || c == 'Y') break;
    }
    reboot(BOOT_NORMAL);
    return 0;
}

int factoryConfig(void) {
    printf("\nThis command will restore the configuration to factory\n");
    printf("settings, including all configuration parameters, network\n");
    printf("addresses, routes, user logins\n");
    if (!confirm("Do you want to do this? (y or n) ")) return 0;
    loggerSrvcShutDown();
    printf("mgmt...");
    clearDir("/nvfs/mgmt");
    printf("log...");
    clearDir("/nvfs/log");
    printf("\nRestting Bootline...");
    factoryBootline();
    printf("\nRestore Default Configuration...");
    restoreConfig(BNX_FACTORY_SLOT);
    reboot(BOOT_NORMAL);
    return 0;
}

int factoryBootline(void) {
    recoverSavedLine();
    char saved[1024];
    FILE* fp = fopen(BNX_SAVED_BOOTLINE, "r");
    size_t got = fp ? fread(saved, 1, sizeof saved, fp) : 0;
    if (fp) fclose(fp);
    if (got == 0) printf("Error reading bootline file\n");
    BOOT_PARAMS bp;
    memset(&bp, 0, sizeof bp);
    snprintf(bp.bootDev, sizeof bp.bootDev, "%s", "korEmac");
    bp.unitNum = 0;
    bp.procNum = 0;
    snprintf(bp.bootFile, sizeof bp.bootFile, "%s", "//ffs/bridgefw");
    snprintf(bp.startupScript, sizeof bp.startupScript, "%s", "//ffs/bnx.rc");
    snprintf(bp.ead, sizeof bp.ead, "%s", "10.0.0.1");
    bp.flags = SYSFLG_QUICK_AUTOBOOT;
    char line[kBootLineLen + 1] = {};
    if (bootStructToString(line, &bp) != OK) {
        printf("Modify Boot Params Failed\n");
        return -1;
    }
    return sysNvRamSet(line, (int)strlen(line) + 1, 0);
}

int saveBootline(void) {
    mkdir("/ffs/default", 0777);
    // Written beside the saved line, which it replaces once it is whole on
    // the medium.
    char work[sizeof BNX_SAVED_BOOTLINE + 4];
    workNameOf(work, sizeof work, BNX_SAVED_BOOTLINE);
    FILE* fp = fopen(work, "w");
    if (!fp) return -1;
    const char* mem = (const char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    fprintf(fp, "%.*s", kBootLineLen, mem ? mem : "");
    bool ok = fflush(fp) == 0 && !ferror(fp) && fsync(fileno(fp)) == 0;
    if (fclose(fp) != 0 || !ok) {
        remove(work);
        return -1;
    }
    return fileRename(work, (char*)BNX_SAVED_BOOTLINE);
}

int resotreBootline(void) {
    recoverSavedLine();
    FILE* fp = fopen(BNX_SAVED_BOOTLINE, "r");
    if (!fp) return -1;
    char line[kBootLineLen + 1] = {};
    size_t got = fread(line, 1, kBootLineLen, fp);
    fclose(fp);
    if (got == 0) return -1;
    line[got] = 0;
    bootLineToMemory(line);
    return sysNvRamSet(line, (int)strlen(line) + 1, 0);
}

int createSavedFilename(char* buf, int slot) {
    if (!buf) {
        printf("createSavedFilenameNull pointer in arg1\n");
        return -1;
    }
    if (slot != BNX_FACTORY_SLOT && (slot < 1 || slot > 4)) {
        printf("createSavedFilenameInvalid index %d. Must be 1 - 4 \n", slot);
        return -1;
    }
    sprintf(buf, "%s%d%s", BNX_SAVED_PREFIX, slot == BNX_FACTORY_SLOT ? 0 : slot, ".tar");
    mkdir(BNX_SAVED_DIR, 0777);
    return 0;
}

int saveConfig(int slot) {
    char name[64];
    if (createSavedFilename(name, slot) != 0) return -1;
    // The archive is made beside the saved one, which it replaces only once
    // it is whole on the medium: a power cut keeps the old one or the new.
    char work[sizeof name + 4];
    workNameOf(work, sizeof work, name);
    char here[IOS_PATH_MAX];
    ioDefPathGet(here);
    if (chdir("/nvfs") != 0) return -1;
    int rc = tarArchive(work, 0, tarVerbose, (char*)"CONFIG");
    chdir(here);
    if (rc == 0 && !synced(work)) rc = -1;
    if (rc != 0) {
        int e = errno;
        remove(work);
        errno = e;
        return -1;
    }
    return fileRename(work, name);
}

int restoreConfig(int slot) {
    char name[64];
    if (createSavedFilename(name, slot) != 0) return -1;
    recoverSaved(name);
    // An operator's slot without an archive clears nothing. The factory
    // configuration is what the factory archive holds, and an empty one
    // when the unit has none: it is cleared either way.
    bool readable = tarReadable(name);
    if (!readable && slot != BNX_FACTORY_SLOT) {
        printf("restoreConfig: no configuration archive %s\n", name);
        return -1;
    }
    if (slot == BNX_FACTORY_SLOT) printf("Restoring Factory Configuration\n");
    clearConfigDir();
    if (!readable) return 0;
    char here[IOS_PATH_MAX];
    ioDefPathGet(here);
    if (chdir("/nvfs") != 0) return -1;
    int rc = tarExtract(name, 0, tarVerbose);
    chdir(here);
    return rc;
}

int clearConfig(void) { return clearConfigDir() ? 0 : -1; }

}  // extern "C"
