// The loader device "fwl": whatever is written to it is loaded as an image
// container when it is closed; opened for reading it gives the
// configuration backup.
#pragma once

#include "pf/ios.h"
#include "pf/types.h"

#define FWL_BUF_SIZE 2097152

// The device record (one).
typedef struct FwlDev {
    DEV_HDR hdr;
    char* buf;      // transfer buffer, present while open
    int offset;     // bytes written, or read
    int openFlags;  // the flags given to open
    int fileSize;   // bytes of backup in buf (read mode)
} FwlDev;

PF_BEGIN_DECLS

extern int fwlDrvNum;  // -1 until installed
extern FwlDev fwlDev;

// Installs the driver and adds "fwl"; 0 (also when it cannot: no device).
// Also finishes a replacement of the loader that a power cut interrupted.
int fwlInit(void);
// Removes device and driver (closing what is open), frees the buffer; 0.
int fwlRem(void);
// Prints the device record; 0.
int fwlShow(void);

// Driver operations.
int fwlOpen(FwlDev* dev, char* name, int flags, int mode);
int fwlCreat(FwlDev* dev, char* name, int flags, int mode);
int fwlRead(FwlDev* dev, char* buf, int n);
int fwlWrite(FwlDev* dev, char* buf, int n);
int fwlClose(FwlDev* dev);

PF_END_DECLS
