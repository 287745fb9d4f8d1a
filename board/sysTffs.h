// The flash file system glue: the socket through which the flash
// translation layer reaches the board's flash (its window and the ten
// socket operations), the drive's registration, and the show commands.
#pragma once

#include "pf/tffs.h"
#include "pf/types.h"

PF_BEGIN_DECLS

// The socket interface installed for each drive ("RFA" for drive 0), NULL
// where none is.
extern const char* tffsSocket[DRIVES];

FLStatus flRegisterComponents(void);
STATUS sysTffsInit(void);
// 0, or flTooManyComponents (102) when five drives exist.
FLStatus rfaRegister(void);

FLBoolean rfaCardDetected(FLSocket* socket);
void rfaVccOn(FLSocket* socket);
void rfaVccOff(FLSocket* socket);
FLStatus rfaVppOn(FLSocket* socket);
void rfaVppOff(FLSocket* socket);
FLStatus rfaSocketInit(FLSocket* socket);
void rfaSetWindow(FLSocket* socket);
void rfaSetMappingContext(FLSocket* socket, unsigned page);
FLBoolean rfaGetAndClearCardChangeIndicator(FLSocket* socket);
FLBoolean rfaWriteProtected(FLSocket* socket);
// Flash bank 0 read-write / read-only, under flashMutex (no time-out).
void rfaWriteEnable(void);
void rfaWriteProtect(void);

long flFitInSocketWindow(long chipSize, int interleaving, long windowSize);
void flDelayLoop(int cycles);

void tffsShowAll(void);
void tffsShow(int drive);

PF_END_DECLS
