// The flash translation layer: block devices of 512-byte sectors over flash
// erase units, each drive reached through a socket that the board support
// registers from flRegisterComponents. Sectors are kept in whole erase
// units: a change writes the unit's new contents into a spare unit, commits
// it, and only then gives the old one up, so a drive mounts with each unit
// as it was before or after a change, whenever the power went.
//
// Drive 0 is the board's StrataFlash: its flash work goes through the
// board's flash command layer (sfEraseBlock, sfPgm32, sfPgmWord), each step
// under the layer's flashMutex, taken without time-out.
#pragma once

#include "pf/blkdev.h"
#include "pf/types.h"

#define DRIVES 5  // sockets, drives 0 to 4

// Status codes of the translation layer.
typedef int FLStatus;
#define flOK 0
#define flBadFunction 1
#define flWriteProtect 19
#define flBadDriveHandle 20
#define flDriveNotReady 21
#define flBadFormat 23
#define flUnknownMedia 26
#define flWriteFault 29
#define flReadFault 30
#define flGeneralFailure 31
#define flBadParameter 51
#define flNotEnoughMemory 63
#define flTooManyComponents 102

typedef int FLBoolean;

// A socket: the memory window through which its flash is seen and the
// board's operations on it. The board fills the operations and the window
// base when it registers the socket; the translation layer calls them from
// the task that uses the drive (they may block on flashMutex).
typedef struct FLSocket FLSocket;
struct FLSocket {
    int volNo;  // drive number
    struct {
        UINT32 baseAddress;  // in 4 KiB units
        UINT32 size;         // in 4 KiB units (set through flSetWindowSize)
    } window;
    FLBoolean cardChanged;
    FLBoolean (*cardDetected)(FLSocket*);  // TRUE when a card is there
    void (*VccOn)(FLSocket*);              // power: the flash becomes writable
    void (*VccOff)(FLSocket*);             // power off: write protected again
    FLStatus (*VppOn)(FLSocket*);          // programming voltage
    void (*VppOff)(FLSocket*);
    FLStatus (*initSocket)(FLSocket*);                       // once, when the drive is first used
    void (*setWindow)(FLSocket*);                            // window base and size
    void (*setMappingContext)(FLSocket*, unsigned page);     // page of a paged window
    FLBoolean (*getAndClearCardChangeIndicator)(FLSocket*);  // TRUE once after a card change
    FLBoolean (*writeProtected)(FLSocket*);                  // TRUE while the flash is protected
};

// What tffsRawio's TFFS_GET_PHYSICAL_INFO gives.
typedef struct {
    UINT16 type;  // flash identifier (maker and device codes)
    UINT8 mediaType;
    long unitSize;   // erase unit
    long mediaSize;  // the bytes the drive keeps
    long chipSize;
    int interleaving;
} PhysicalInfo;

#define TFFS_GET_PHYSICAL_INFO 0

PF_BEGIN_DECLS

// Registered sockets (the board counts them as it registers).
extern int noOfDrives;
// Bytes at the top of a socket's window that the translation layer leaves
// to the board (on this board: the boot ROMs, the vital product data and
// the boot block behind /ffs).
extern UINT32 tffsReservedBytes;

// The board's registration hook (board support): registers its sockets.
FLStatus flRegisterComponents(void);
// The socket record of a drive (0 to DRIVES - 1), NULL otherwise.
FLSocket* flSocketOf(int drive);
// The translation layer's window-size operation.
void flSetWindowSize(FLSocket* socket, unsigned sizeIn4KBunits);
// Board helpers the translation layer uses.
long flFitInSocketWindow(long chipSize, int interleaving, long windowSize);
void flDelayLoop(int cycles);

// Starts the driver: registers the board's components once. 0 or -1.
STATUS tffsDrv(void);
// The block device of a drive whose medium holds a translation layer (one
// device per drive, made on first use). NULL with errno when the drive has
// no socket or its medium is not formatted.
BLK_DEV* tffsDevCreate(int drive, int removable);
// Formats a drive: erases every unit and writes an empty DOS file system
// (formatParams 0: the defaults). Blocks for the whole format. 0 or -1.
STATUS tffsDevFormat(int drive, int formatParams);
// Translation-layer options of a device; there is no FAT monitoring here,
// so there is nothing to switch off. 0, or -1 for a device not made here.
STATUS tffsDevOptionsSet(BLK_DEV* dev);
// Raw requests: TFFS_GET_PHYSICAL_INFO fills the PhysicalInfo at arg0.
// Returns flOK or a status code.
int tffsRawio(int drive, int function, int arg0, int arg1, int arg2);

PF_END_DECLS
