// The DOS file system: FAT12 and FAT16 volumes with long file names (found
// without regard to case, kept as written) on any block device, behind the
// cached block I/O of cbio.h. Volumes are devices of the I/O system; files
// and directories are reached with open, read, write, ioctl and the other
// file calls. Two ways to make a volume, one implementation:
//   dosFsDevCreate(name, cbio, maxFiles, autoChk) + dosFsVolFormat(name, ...)
//   dosFsDevInit(name, blkDev, config) / dosFsMkfs(name, blkDev)
// A volume mounts on first use (and again when the device reports a medium
// change); a disk without a DOS file system then fails the call with
// S_dosFsLib_UNKNOWN_VOLUME_FORMAT until it is formatted.
//
// Changes reach the medium in an order that keeps the volume sound at every
// block: file data, then allocation tables, then directory entries; clusters
// a change frees are given back only after the directory no longer names
// them. Creating, removing and renaming are on the medium when the call
// returns; file data and sizes when the file is closed or synchronised
// (FIOSYNC, FIOFLUSH).
#pragma once

#include <errno.h>

#include "pf/blkdev.h"
#include "pf/cbio.h"
#include "pf/ios.h"
#include "pf/status.h"
#include "pf/types.h"

// Directory entry attributes (FIOATTRIBSET, and st_mode of FIOFSTATGET:
// read-only files have no write permission bits).
#define DOS_ATTR_RDONLY 0x01
#define DOS_ATTR_HIDDEN 0x02
#define DOS_ATTR_SYSTEM 0x04
#define DOS_ATTR_VOL_LABEL 0x08
#define DOS_ATTR_DIRECTORY 0x10
#define DOS_ATTR_ARCHIVE 0x20

// Automatic check at mount (dosFsDevCreate's autoChkLevel): a level in the
// low byte, a verbosity in the next.
// A level of 0 means no check as well.
#define DOS_CHK_ONLY 1        // check and report, change nothing
#define DOS_CHK_REPAIR 2      // as DOS_CHK_ONLY: repairs are not made
#define DOS_CHK_NONE 3        // no check
#define DOS_CHK_VERB_SILENT 0xff00
#define DOS_CHK_VERB_0 0xff00
#define DOS_CHK_VERB_1 0x0100  // each fault found and a summary
#define DOS_CHK_VERB_2 0x0200  // and the volume's figures

// Options of dosFsMkfsOptionsSet and DOS_VOL_CONFIG. They are accepted for
// the callers that name them: volumes always have long names, and those of
// dosFsDevInit and dosFsMkfs always write straight through.
#define DOS_OPT_CHANGENOWARN 0x1
#define DOS_OPT_AUTOSYNC 0x2
#define DOS_OPT_LONGNAMES 0x4
#define DOS_OPT_EXPORT 0x8
#define DOS_OPT_LOWERCASE 0x40

// dosFsVolFormat options.
#define DOS_OPT_DEFAULT 0x0
#define DOS_OPT_PRESERVE 0x1  // keep the volume's serial number and label
#define DOS_OPT_QUIET 0x4     // no progress text
#define DOS_OPT_FAT12 0x10    // force FAT12 (fails when the volume is too large)
#define DOS_OPT_FAT16 0x20    // force FAT16 (fails when the volume is too small)

// Errors. Where a POSIX error number says it, the name stands for it.
#define S_dosFsLib_DISK_FULL ENOSPC
#define S_dosFsLib_FILE_NOT_FOUND ENOENT
#define S_dosFsLib_NO_FREE_FILE_DESCRIPTORS EMFILE
#define S_dosFsLib_NOT_FILE EISDIR
#define S_dosFsLib_NOT_SAME_VOLUME EXDEV
#define S_dosFsLib_NOT_DIRECTORY ENOTDIR
#define S_dosFsLib_DIR_NOT_EMPTY ENOTEMPTY
#define S_dosFsLib_FILE_EXISTS EEXIST
#define S_dosFsLib_INVALID_PARAMETER EINVAL
#define S_dosFsLib_NAME_TOO_LONG ENAMETOOLONG
#define S_dosFsLib_ILLEGAL_NAME EINVAL
#define S_dosFsLib_READ_ONLY EACCES
#define S_dosFsLib_ROOT_DIR_FULL ENOSPC
#define S_dosFsLib_FILE_OPEN EBUSY
#define S_dosFsLib_VOLUME_NOT_AVAILABLE (M_dosFsLib | 1)
#define S_dosFsLib_UNKNOWN_VOLUME_FORMAT (M_dosFsLib | 2)
#define S_dosFsLib_FD_OBSOLETE (M_dosFsLib | 3)
#define S_dosFsLib_ILLEGAL_CLUSTER_NUMBER (M_dosFsLib | 4)
#define S_dosFsLib_INTERNAL_ERROR (M_dosFsLib | 5)

// Geometry for dosFsDevInit (NULL: mount what the disk holds) and the format.
typedef struct {
    int secPerClust;  // 0: chosen from the volume's size
    int nResrvd;      // reserved sectors (0: 1)
    int nFats;        // 0: 2
    int secPerFat;    // 0: as needed
    int nRootEnts;    // 0: 112 on small volumes, 512 from 8 MiB
    int mediaByte;    // 0: 0xF8
    int secPerTrack;
    int nHeads;
    int nHidden;
    int options;      // DOS_OPT_*
} DOS_VOL_CONFIG;

struct dosVol;
typedef struct dosVol* DOS_VOL_DESC_ID;

PF_BEGIN_DECLS

// The library and its parts (one driver for all volumes). 0, or -1 when
// the driver cannot be installed. The part routines only report success.
STATUS dosFsLibInit(int ignored);
STATUS dosFsInit(int maxFiles);
STATUS dosDirOldLibInit(void);
STATUS dosVDirLibInit(void);
STATUS dosFsFatInit(void);
STATUS dosChkLibInit(void);
STATUS dosFsFmtLibInit(void);

// Adds the volume name over cbio (a CBIO_DEV_ID, or a BLK_DEV* that gets a
// cache-less wrapper) with at most maxFiles open files. 0, or -1 (name in
// use, no memory, library not initialised).
STATUS dosFsDevCreate(char* name, void* cbio, int maxFiles, int autoChkLevel);
// Formats a volume: dev is a volume's name, or the CBIO_DEV_ID or BLK_DEV* of
// one. The prompt routine, when given, is called with the volume's name and
// must return 'y' or 'Y' for the format to go on. 0 or -1.
STATUS dosFsVolFormat(void* dev, int options, FUNCPTR promptFunc);
// Unmounts: open files become obsolete; the next use mounts again.
STATUS dosFsVolUnmount(char* name);
// Prints what the volume holds (geometry, free space).
STATUS dosFsShow(char* name, int level);
// Checks a volume now (level and verbosity as for the automatic check);
// returns the number of faults found, or -1.
int dosFsChkDsk(char* name, int chkLevel);

// The older interface: a volume straight on a block device (no cache: every
// write reaches the device at once). config NULL mounts what the disk holds;
// a config formats with it. A volume of that name moves to the new device
// (none of its files may be open). NULL on failure.
DOS_VOL_DESC_ID dosFsDevInit(char* name, BLK_DEV* blkDev, DOS_VOL_CONFIG* config);
// Options for dosFsMkfs (DOS_OPT_*). 0, or -1 with EINVAL for unknown bits.
STATUS dosFsMkfsOptionsSet(int options);
// A new volume over blkDev, formatted with the default geometry.
DOS_VOL_DESC_ID dosFsMkfs(char* name, BLK_DEV* blkDev);
// Ensures the volume's changes are on its device (as FIOSYNC).
STATUS dosFsVolSync(DOS_VOL_DESC_ID vol);

PF_END_DECLS
