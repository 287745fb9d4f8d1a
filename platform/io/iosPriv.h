// Private interface of the I/O system shared by its files: descriptor
// references with the driver routines to call, name resolution, and the
// per-task standard streams of stdio.
#pragma once

#include "pf/ios.h"

namespace ios {

// What a descriptor leads to, copied out of the tables so that a driver can
// be called without holding their lock.
struct FdRef {
    DEV_HDR* dev;
    int value;  // the driver's file value
    FUNCPTR read;
    FUNCPTR write;
    FUNCPTR ioctl;
};

// Looks up fd (0 to 2 through the standard descriptors of task tid, 0 the
// calling task); false with errno set when it is not open.
bool fdRef(int fd, int tid, FdRef* ref);

// Calls on a looked-up descriptor; ERROR with errno on failure.
int refRead(const FdRef& r, char* buf, int n);
int refWrite(const FdRef& r, const char* buf, int n);
int refIoctl(const FdRef& r, int function, int arg);

// Reads, writes and requests on fd as task tid sees it.
int fdRead(int fd, int tid, char* buf, int n);
int fdWrite(int fd, int tid, const char* buf, int n);
int fdIoctl(int fd, int tid, int function, int arg);

// Resolves name against the calling task's default path: the device, the
// name the driver is given (tail, IOS_PATH_MAX bytes) and the full name
// (device name + tail, IOS_PATH_MAX bytes, may be NULL).
bool resolve(const char* name, DEV_HDR** dev, char* tail, char* full);

// Opens (create false) or creates a file through its driver; the new
// descriptor or ERROR.
int openFile(const char* name, int flags, int mode, bool create);

// Removes a file through its device's driver; OK or ERROR.
int removeFile(DEV_HDR* dev, char* tail);

}  // namespace ios
