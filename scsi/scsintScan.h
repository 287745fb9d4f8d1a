// Bus scanning and device creation on the initiator channels: the scan of
// a channel, the start of every LUN found as a TDEV with a router LUN, the
// rescan passes after start and the watch that ends the scanning flag.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"
#include "scsi/scsint.h"

// One cached VPD page of a device: its 4 header bytes and its data.
typedef struct {
    NODE node;
    UINT8 header[4];
    UINT32 length;
    UINT8 data[];
} ScsintVpdPage;

PF_BEGIN_DECLS

extern int scsiScanning;       // -1 before any channel, then channels still scanning, 0 once all are idle
extern SEM_ID scsitStartSema;  // when present, scans and device starts run one at a time
extern int INIT_RESCAN;
extern int retryCount;
extern int scsiScanTime;   // defined with the "system" options
extern int scsiScanCount;
extern int scsintDebug;

int scsiRescan(int chan);
int xscsiRescan(int n);
int scsiRescanFlag(int chan, int flag);
int scsiStartController(int chan);
int scsitScanDevice(int chan, int id, int lun, int sync, int wide, UINT8* buf, int len);
int scsintStartDevice(SctChan* chan, int id, int lun, UINT8* inq);
SctDev* scsintCreateTdev(SctChan* chan, int id, int lun, UINT8* inq);
int hpTapeStoreAllInquiry(TDEV* tdev);
// The VPD cache of a TDEV: whether it is complete, a page by its code.
int scsintVpdCached(TDEV* tdev);
void scsintVpdMarkCached(TDEV* tdev);
int scsintVpdStore(TDEV* tdev, const UINT8* page);
ScsintVpdPage* scsintVpdFind(TDEV* tdev, int page);
int scsiRescanTask(void);
int scsiScanningWatchTask(void);
int scsiIsScanning(int chan);

PF_END_DECLS
