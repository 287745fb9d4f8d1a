// The I/O system: drivers, devices found by longest name prefix, file
// descriptors, standard input/output/error per task, the default path.
#pragma once

#include <dirent.h>
#include <sys/ioctl.h>  // ioctl() itself; its request codes are the platform's below

#include "pf/status.h"
#include "pf/types.h"

// The platform's request codes replace the host's of the same name (code that
// includes this header asks the platform's drivers, not the host's).
#undef FIONREAD
#undef FIONBIO

// Standard descriptors.
#define STD_IN 0
#define STD_OUT 1
#define STD_ERR 2

// ioctl function codes.
#define FIONREAD 1
#define FIOFLUSH 2
#define FIOOPTIONS 3
#define FIOSETOPTIONS FIOOPTIONS
#define FIOBAUDRATE 4
#define FIODISKFORMAT 5
#define FIODISKINIT 6
#define FIOSEEK 7
#define FIOWHERE 8
#define FIODIRENTRY 9
#define FIORENAME 10
#define FIOREADYCHANGE 11
#define FIONWRITE 12
#define FIODISKCHANGE 13
#define FIOCANCEL 14
#define FIOSQUEEZE 15
#define FIONBIO 16
#define FIONMSGS 17
#define FIOGETNAME 18
#define FIOGETOPTIONS 19
#define FIOISATTY 20
#define FIOSYNC 21
#define FIOPROTOHOOK 22
#define FIOPROTOARG 23
#define FIORBUFSET 24
#define FIOWBUFSET 25
#define FIORFLUSH 26
#define FIOWFLUSH 27
#define FIOSELECT 28
#define FIOUNSELECT 29
#define FIONFREE 30
#define FIOMKDIR 31
#define FIORMDIR 32
#define FIOLABELGET 33
#define FIOLABELSET 34
#define FIOATTRIBSET 35
#define FIOCONTIG 36
#define FIOREADDIR 37
#define FIOFSTATGET 38
#define FIOUNMOUNT 39
#define FIOSCSICOMMAND 40
#define FIONCONTIG 41
#define FIOTRUNC 42
#define FIOGETFL 43
#define FIOTIMESET 44
#define FIOINODETONAME 45
#define FIOFSTATFSGET 46
#define FIOATTRIBGET 47  // arg an int*: the entry's attribute bits (as FIOATTRIBSET takes them)

// I/O system status codes.
#define S_iosLib_DEVICE_NOT_FOUND (M_iosLib | 1)
#define S_iosLib_DRIVER_GLUT (M_iosLib | 2)
#define S_iosLib_INVALID_FILE_DESCRIPTOR (M_iosLib | 3)
#define S_iosLib_TOO_MANY_OPEN_FILES (M_iosLib | 4)
#define S_iosLib_CONTROLLER_NOT_PRESENT (M_iosLib | 5)
#define S_iosLib_DUPLICATE_DEVICE_NAME (M_iosLib | 6)
#define S_iosLib_INVALID_ETHERNET_ADDRESS (M_iosLib | 7)

// Status codes of the file I/O calls and of drivers.
#ifndef M_ioLib
#define M_ioLib (41 << 16)
#endif
#define S_ioLib_NO_DRIVER (M_ioLib | 1)
#define S_ioLib_DEVICE_ERROR (M_ioLib | 2)
#define S_ioLib_DEVICE_TIMEOUT (M_ioLib | 3)
#define S_ioLib_UNKNOWN_REQUEST (M_ioLib | 4)   // a request the driver does not know
#define S_ioLib_WRITE_PROTECTED (M_ioLib | 5)
#define S_ioLib_DISK_NOT_PRESENT (M_ioLib | 6)
#define S_ioLib_NO_FILENAME (M_ioLib | 7)
#define S_ioLib_CANCELLED (M_ioLib | 8)
#define S_ioLib_NO_DEVICE_NAME_IN_PATH (M_ioLib | 9)
#define S_ioLib_NAME_TOO_LONG (M_ioLib | 10)
#define S_ioLib_UNFORMATED (M_ioLib | 11)
#define S_ioLib_CANT_OVERWRITE_DIR (M_ioLib | 12)

// Longest path name, terminating zero included (a default path, a full
// file name, the name a driver is given).
#define IOS_PATH_MAX 256

// Header that every device record begins with.
typedef struct devHdr {
    struct devHdr* next;
    struct devHdr* prev;
    short drvNum;
    char* name;
} DEV_HDR;

// Driver entry points. create and open return the driver's file value (or
// ERROR); the others take it. All run in the calling task and may block.
//   create(DEV_HDR* dev, char* nameTail, int mode)
//   remove(DEV_HDR* dev, char* nameTail)
//   open  (DEV_HDR* dev, char* nameTail, int flags, int mode)
//   close (int value)
//   read  (int value, char* buf, int n)     bytes read, 0 at end, ERROR
//   write (int value, char* buf, int n)     bytes written, ERROR
//   ioctl (int value, int function, int arg)
// Errors are returned as ERROR with errno set (a request the driver does not
// know: S_ioLib_UNKNOWN_REQUEST). A NULL entry point fails the call with
// S_ioLib_NO_DRIVER (ioctl: S_ioLib_UNKNOWN_REQUEST).
//
// How the file calls reach a driver. nameTail is the part of the full name
// behind the device's name ("" for the device itself, else it begins with
// "/" for a file system), with "." and ".." already resolved; flags and
// modes are the host's O_* and S_IF* values.
//   open(name, flags, mode)   open; the driver honours O_CREAT, O_EXCL,
//                             O_TRUNC and O_APPEND. Directories open with
//                             O_RDONLY.
//   mkdir(name, m)            open(name, O_RDONLY | O_CREAT | O_EXCL,
//                             S_IFDIR | (m & 0777)) makes the directory, then
//                             close.
//   creat(name, m)            create with the access mode O_RDONLY, O_WRONLY
//                             or O_RDWR; a new empty file replaces an old one.
//   remove(name), unlink      remove a file or an empty directory; unlink
//                             and rmdir check the kind with FIOFSTATGET first.
//   rename(old, new)          open(old, O_RDONLY), then FIORENAME with arg
//                             the new name's nameTail (same device, else
//                             EXDEV), then close.
//   stat, fstat               FIOFSTATGET, arg a struct stat* (host layout).
//   lseek                     FIOSEEK (arg the absolute position), FIOWHERE
//                             (returns the position), SEEK_END via st_size.
//   ftruncate                 FIOTRUNC, arg the new length.
//   fsync                     FIOSYNC; isatty: FIOISATTY returns TRUE/FALSE.
//   readdir                   FIOREADDIR, arg an IOS_DIR*: the driver puts the
//                             next entry's name in dd_dirent.d_name, advances
//                             dd_cookie (0 at the start) and returns OK; at
//                             the end it returns ERROR with errno left 0.
// FIOGETNAME (arg a buffer of IOS_PATH_MAX bytes) is answered by the I/O
// system itself with the descriptor's full name.

// The record behind a DIR* of the directory calls.
typedef struct iosDir {
    int dd_fd;                 // descriptor of the open directory
    int dd_cookie;             // the driver's position in the directory
    struct dirent dd_dirent;   // the entry last read
} IOS_DIR;

PF_BEGIN_DECLS

// Sets up the driver table, maxFiles descriptors (numbered from 3) and the
// null device, and installs the task hooks of the standard descriptors. A
// second call fails (ERROR).
STATUS iosInit(int maxDrivers, int maxFiles, const char* nullDevName);
// Returns the driver number, or ERROR when the table is full.
int iosDrvInstall(FUNCPTR create, FUNCPTR remove, FUNCPTR open, FUNCPTR close, FUNCPTR read,
                  FUNCPTR write, FUNCPTR ioctl);
STATUS iosDrvRemove(int drvNum, BOOL forceClose);
STATUS iosDevAdd(DEV_HDR* dev, const char* name, int drvNum);
void iosDevDelete(DEV_HDR* dev);
// The device whose name is the longest prefix of name (the default device
// when none is); *nameTail points behind the prefix.
DEV_HDR* iosDevFind(const char* name, char** nameTail);
DEV_HDR* iosNextDevGet(DEV_HDR* dev);
// The driver's value for a descriptor, or ERROR.
int iosFdValue(int fd);
DEV_HDR* iosFdDevFind(int fd);
void iosDevShow(void);
void iosDrvShow(void);
void iosFdShow(void);

// Shell: the device list, "drv name" ("devs" is the same).
void devs(void);

// Standard descriptors: global, and per task (0 the calling task).
// Descriptors 0, 1 and 2 of a task stand for its own standard descriptor
// when one is set, else for the global one; a global one that was never set
// is the host process's own standard input, output or error. A task starts
// with none of its own (it follows the global ones as they change).
void ioGlobalStdSet(int stdFd, int newFd);
int ioGlobalStdGet(int stdFd);
void ioTaskStdSet(int taskId, int stdFd, int newFd);
// The task's standard descriptor (the global one when it has none).
int ioTaskStdGet(int taskId, int stdFd);
// The default path (current directory), per task: a task starts in the
// global default path, which each ioDefPathSet also sets. name must begin
// with a device name (S_ioLib_NO_DEVICE_NAME_IN_PATH); a relative name is
// taken relative to the current default path. Nothing is checked on the
// device (chdir checks that the directory exists).
STATUS ioDefPathSet(const char* name);
// Copies the calling task's default path (IOS_PATH_MAX bytes at most).
void ioDefPathGet(char* name);
// Resolves name: a name that does not begin with a device's name is taken
// relative to the default path; "." and ".." are resolved. *dev gets the
// device, fullName (IOS_PATH_MAX bytes) the name behind the device's name,
// as the driver is given it. ERROR with S_iosLib_DEVICE_NOT_FOUND or
// S_ioLib_NAME_TOO_LONG.
STATUS ioFullFileNameGet(const char* name, DEV_HDR** dev, char* fullName);

PF_END_DECLS
