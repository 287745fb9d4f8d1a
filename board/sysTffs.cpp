// The flash file system glue: one socket, "RFA", whose window is the whole
// flash, with the flash writable exactly while the socket is powered.
#include "board/sysTffs.h"

#include <cstdio>

#include "board/pstFlash.h"

namespace {

constexpr UINT32 WINDOW_BASE = FLASH_BASE_ADRS >> 12;  // in 4 KiB units
constexpr UINT32 WINDOW_SIZE = FLASH_SIZE >> 12;

}  // namespace

extern "C" {

const char* tffsSocket[DRIVES] = {nullptr, nullptr, nullptr, nullptr, nullptr};

FLStatus flRegisterComponents(void) { return sysTffsInit() == OK ? flOK : flTooManyComponents; }

STATUS sysTffsInit(void) { return rfaRegister() == flOK ? OK : ERROR; }

FLStatus rfaRegister(void) {
    flashMutexCreate(FALSE);
    if (noOfDrives >= DRIVES) return flTooManyComponents;
    FLSocket* s = flSocketOf(noOfDrives);
    tffsSocket[noOfDrives] = "RFA";
    s->window.baseAddress = WINDOW_BASE;
    s->cardDetected = rfaCardDetected;
    s->VccOn = rfaVccOn;
    s->VccOff = rfaVccOff;
    s->VppOn = rfaVppOn;
    s->VppOff = rfaVppOff;
    s->initSocket = rfaSocketInit;
    s->setWindow = rfaSetWindow;
    s->setMappingContext = rfaSetMappingContext;
    s->getAndClearCardChangeIndicator = rfaGetAndClearCardChangeIndicator;
    s->writeProtected = rfaWriteProtected;
    noOfDrives++;
    return flOK;
}

FLBoolean rfaCardDetected(FLSocket*) { return TRUE; }

void rfaVccOn(FLSocket*) { rfaWriteEnable(); }

void rfaVccOff(FLSocket*) { rfaWriteProtect(); }

FLStatus rfaVppOn(FLSocket*) { return flOK; }

void rfaVppOff(FLSocket*) {}

FLStatus rfaSocketInit(FLSocket* socket) {
    rfaWriteEnable();
    socket->cardChanged = FALSE;
    rfaSetWindow(socket);
    return flOK;
}

void rfaSetWindow(FLSocket* socket) {
    socket->window.baseAddress = WINDOW_BASE;
    flSetWindowSize(socket, WINDOW_SIZE);
}

void rfaSetMappingContext(FLSocket*, unsigned) {}

FLBoolean rfaGetAndClearCardChangeIndicator(FLSocket*) { return FALSE; }

FLBoolean rfaWriteProtected(FLSocket*) { return pfWriteProtected() ? TRUE : FALSE; }

void rfaWriteEnable(void) {
    flashMutexCreate(FALSE);
    semTake(flashMutex, WAIT_FOREVER);
    pfWriteEnable();
    semGive(flashMutex);
}

void rfaWriteProtect(void) {
    flashMutexCreate(FALSE);
    semTake(flashMutex, WAIT_FOREVER);
    pfWriteProtect();
    semGive(flashMutex);
}

long flFitInSocketWindow(long chipSize, int interleaving, long windowSize) {
    if (interleaving <= 0) return 0;
    if ((long long)chipSize * interleaving <= windowSize) return chipSize;
    long room = windowSize / interleaving;
    if (room < 1) return 0;
    long p = 1;
    while (p <= room / 2) p *= 2;
    return p;
}

void flDelayLoop(int cycles) {
    for (int k = 1; k < cycles; k++) asm volatile("" ::: "memory");
}

void tffsShowAll(void) {
    printf("TFFS Version %s\n", "2.0");
    for (int d = 0; d < noOfDrives && d < DRIVES; d++) tffsShow(d);
}

void tffsShow(int drive) {
    if (drive < 0 || drive >= DRIVES || !tffsSocket[drive]) {
        printf("%d: ---- no socket interface installed ----\n", drive);
        return;
    }
    PhysicalInfo info;
    int st = tffsRawio(drive, TFFS_GET_PHYSICAL_INFO, (int)(intptr_t)&info, 0, 0);
    if (st != flOK) {
        printf("%d: **** communication failed with error %d ****\n", drive, st);
        return;
    }
    printf("%d: socket=%s: ", drive, tffsSocket[drive]);
    printf("type=0x%x, unitSize=0x%x, mediaSize=0x%x\n", info.type, (unsigned)info.unitSize, (unsigned)info.mediaSize);
}

}  // extern "C"
