// The I/O system: drivers, devices found by longest name prefix, file
// descriptors, standard input/output/error per task, the default path.
#pragma once

#include "pf/status.h"
#include "pf/types.h"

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

// I/O system status codes.
#define S_iosLib_DEVICE_NOT_FOUND (M_iosLib | 1)
#define S_iosLib_DRIVER_GLUT (M_iosLib | 2)
#define S_iosLib_INVALID_FILE_DESCRIPTOR (M_iosLib | 3)
#define S_iosLib_TOO_MANY_OPEN_FILES (M_iosLib | 4)
#define S_iosLib_CONTROLLER_NOT_PRESENT (M_iosLib | 5)
#define S_iosLib_DUPLICATE_DEVICE_NAME (M_iosLib | 6)
#define S_iosLib_INVALID_ETHERNET_ADDRESS (M_iosLib | 7)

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

PF_BEGIN_DECLS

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

// Standard descriptors: global, and per task (0 the calling task).
void ioGlobalStdSet(int stdFd, int newFd);
int ioGlobalStdGet(int stdFd);
void ioTaskStdSet(int taskId, int stdFd, int newFd);
int ioTaskStdGet(int taskId, int stdFd);
// The default path (current directory), per task.
STATUS ioDefPathSet(const char* name);
void ioDefPathGet(char* name);
// Full path of name relative to the default path.
STATUS ioFullFileNameGet(const char* name, DEV_HDR** dev, char* fullName);

PF_END_DECLS
