// Bus scanning and device creation: the scan of one channel, the start of
// every LUN found, the rescan passes and the scan watch.
#include "scsi/scsintScan.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "board/firmwareMode.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/help.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"
#include "scsi/scCmd.h"
#include "scsi/scsiinit.h"
#include "scsi/scsintEntry.h"
#include "scsi/scsintExt.h"
#include "scsi/appInit.h"
#include "scsi/sn.h"

// Scans a channel by sending INQUIRY to its ids and LUNs, keeps the useful answers in a table, and
// then starts a device for each of them: spin-up, a new or reused SctDev, the set-up for its type,
// the serial number. The channel's scanCount ties the tasks together: a request, the scan itself
// and each admitted LUN add one and give it back when they end, and -1 stands for a channel not
// scanned yet. The watch task polls these counts and sets scsiScanning to 0 once no channel is
// busy. From then on a semaphore makes scans and device starts run one after another; before that,
// device starts run as tasks of their own.
int scsiScanning = -1;
SEM_ID scsitStartSema;
// While this is 1, a scan passes over addresses the driver already knows, so the passes after
// start look for new devices and remove none.
int INIT_RESCAN;
// The number of the current rescan pass. scsiRescanFlag reads it too, to stop waiting for a
// channel that still cannot be restarted after pass 3.
int retryCount;
int scsintDebug;
// Counts requests by channel number; entry 0 counts the requests for all channels.
int scsiRescanRequested[17];

extern "C" char shellTaskName[];

namespace {

constexpr int kIds = 16;
constexpr int kLuns = 32;
// Has to fit in one byte, because scsitScanDevice writes the length into byte 4 of the CDB.
constexpr int kInqSize = 254;

// One INQUIRY buffer per id and LUN, null where no device was admitted. The table owns a buffer
// until the device start takes it over.
typedef UINT8* ScanTable[kIds][kLuns];

// Plain prefix test without wildcards: KOR also accepts a vendor field of KORKT900. The pattern
// must not be longer than the field.
bool prefix(const UINT8* field, const char* pattern) {
    return memcmp(field, pattern, strlen(pattern)) == 0;
}

bool inShell() {
    const char* n = taskName(0);
    return n != nullptr && strcmp(n, shellTaskName) == 0;
}

// Channels above 4 are shown with their Ultra2 number, so channel 5 prints as 1.
void scanMsg(int chan) {
    if (chan > 4) printf("Scanning Ultra2 SCSI Channel %d\n", chan - 4);
    else printf("Scanning SCSI Channel %d\n", chan);
}

// A known device that stopped answering: out of the map, the driver and
// the channel's list.
void removeDevice(SctChan* ch, int id, int lun) {
    int chan = (int)ch->chanNo;
    // The map knows the channel as ch->chan, the driver as ch->chanNo; the two numbers must not be
    // exchanged.
    TDEV* t = static_cast<TDEV*>(mapDeleteScsiDev((int)ch->chan, id, lun));
    scsiTargDelete(chan, id, lun);
    SctDev* d = nullptr;
    for (NODE* n = lstFirst(&ch->tdevs); n != nullptr; n = lstNext(n)) {
        SctDev* x = reinterpret_cast<SctDev*>(n);
        if (x->tgtId == id && x->tgtLun == lun) d = x;
    }
    if (d == nullptr && t != nullptr) d = sctDevOf(t);
    if (d == nullptr) return;
    // Has to run before amemfree, while the TDEV inside the SctDev still exists.
    vcmTdevPreFree(&d->tdev);
    lstDelete(&ch->tdevs, &d->node);
    amemfree(d);
}

// Up to 4 TEST UNIT READY, with START UNIT where the device asks for it.
// Returns false when the device is to be left without a TDEV.
bool spinUp(SctChan* ch, int id, int lun, UINT8* inq, bool optical, int* status) {
    static const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    static const UINT8 start[6] = {0x1B, 0, 0, 0, 1, 0};
    int chan = (int)ch->chanNo;
    // For a CD, a check condition leads neither to START UNIT nor to a refusal; the test is just
    // repeated, up to four times.
    bool cd = (inq[0] & 0x1F) == 5;
    for (int k = 0; k < 4; k++) {
        CCB* c = scsintCcbGet(chan, id, lun);
        if (c == nullptr) return true;  // no request block: the device is started untried
        UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        if (cdb == nullptr) {
            scsintCcbFree(c);
            return true;
        }
        memcpy(cdb, tur, 6);
        c->cdb = cdb;
        c->cdbLen = 6;
        c->buffer = nullptr;
        c->length = 0;
        c->flags = CCB_F_NO_DATA;
        c->timeout = 5;
        c->status = 0xFF;
        int r = scsintCcb(c);
        *status = r;
        // The sense counts only when the device gave it with this status.
        const UINT8* sb = c->senseBuf;
        // The mask accepts response codes 70h and 71h, with or without the valid bit: F0h & 7Eh
        // gives 70h. For another format key, asc and ascq stay 0, which means a plain retry.
        bool sensed = r == 2 && sb != nullptr && !(c->done & CCB_C_SENSE_FAILED) && (sb[0] & 0x7E) == 0x70;
        UINT8 key = sensed ? sb[2] & 0x0F : 0, asc = sensed ? sb[12] : 0, ascq = sensed ? sb[13] : 0;
        bool again = true, startUnit = false, leave = false;
        if (r == 0) {
            again = false;
        } else if (r < 0) {
            if (scsintDebug > 0) printf(optical ? " Failed at %d %d %d\n" : "TUR Failed at %d %d %d\n", chan, id, lun);
            again = false;
        } else if (r == 2 && !cd) {
            if (optical) {
                // An optical drive is started on any not-ready sense, whatever the additional
                // code, and is never refused here.
                startUnit = key == 2;
            } else if (key == 2 && asc == 0x04 && (ascq == 0x01 || ascq == 0x08)) {
                // 04/01 (becoming ready) and 04/08 (long write in progress) pass by themselves, so
                // the disk gets five seconds before the next test.
                taskDelay(5 * sysClkRateGet());
            } else if (key == 2 && asc == 0x04 && (ascq == 0x00 || ascq == 0x02)) {
                // 04/00 gives no cause and 04/02 asks for an initializing command; in both cases
                // START UNIT may help.
                startUnit = true;
            } else if ((key == 2 && asc == 0x04) || key == 5) {
                // Other 04 codes, such as 04/03 (manual intervention required), and an illegal
                // request are not cured by waiting or starting, so the disk gets no TDEV.
                leave = true;
            }
        }
        if (startUnit) {
            if (scsintDebug > 0) printf("Issue Start for %d %d %d\n", chan, id, lun);
            memcpy(cdb, start, 6);
            // The request block and CDB buffer of the test are used again, but the time-out must
            // grow from 5 to 240, as START UNIT lasts until the disk has spun up.
            c->timeout = 240;
            c->status = 0xFF;
            int s = scsintCcb(c);
            if (s != 0) {
                if (scsintDebug > 0) printf("Start Failed for %d %d %d\n", chan, id, lun);
                // A failed start ends the attempts for an optical drive, while a disk is tested
                // again until the four rounds are used up. After a good start the next round's
                // test confirms it.
                if (optical) again = false;
            }
        }
        // Released before leave and again are looked at, so that every way out of the round has
        // given both back.
        scsintCcbFree(c);
        amemfree(cdb);
        if (leave) return false;
        if (!again) break;
    }
    return true;
}

}  // namespace

// A channel at -1, not scanned yet, counts as not scanning here; the watch task has to test for
// that value itself.
int scsiIsScanning(int chan) {
    SctChan* ch = chan >= 1 && chan <= SCT_MAX_CHAN ? scsintCtrls[chan] : nullptr;
    return ch != nullptr && ch->scanCount > 0;
}

// Sends INQUIRY and returns the status of the last try, or -1 when memory or a request block is
// missing. Without buf the answer goes to a private buffer and is dropped, which makes the call a
// mere probe; len 0 stands for the 36 standard bytes.
int scsitScanDevice(int chan, int id, int lun, int sync, int wide, UINT8* buf, int len) {
    CCB* c = scsintCcbGet(chan, id, lun);
    if (c == nullptr) return -1;
    if (len == 0) len = 36;
    UINT8* own = nullptr;
    if (buf == nullptr) buf = own = static_cast<UINT8*>(amemcalloc(1, len, AMEM_IO));
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    int r = -1;
    if (buf != nullptr && cdb != nullptr) {
        cdb[0] = 0x12;
        cdb[4] = (UINT8)len;
        // Up to three tries, because a check condition, such as a unit attention after a reset,
        // may be gone on the next one. Any other result ends the loop at once.
        for (int k = 0; k < 3; k++) {
            c->type = CCB_SCAN;
            c->tagMsg = 0;
            c->flags = CCB_F_DATA_IN | (wide ? CCB_F_WDTR : 0) | (sync ? CCB_F_SDTR : 0);
            c->senseLen = 12;
            c->cdb = cdb;
            c->cdbLen = 6;
            c->buffer = buf;
            c->length = (UINT32)len;
            c->timeout = 5;
            c->status = 0xFF;
            r = scsintCcb(c);
            if (r != 2 && r != SCT_SENSE_FAILED) break;
        }
        // Set here whatever the device answered, so byte 5 of the INQUIRY data kept in the TDEV is
        // not purely the device's own.
        if (r == 0) buf[5] |= 0x40;
    }
    // Put back before the block is released: spinUp sets no sense length of its own, yet reads
    // sense bytes 12 and 13, which lie beyond the 12 bytes asked for here.
    c->senseLen = SCT_SENSE_SIZE;
    scsintCcbFree(c);
    if (cdb != nullptr) amemfree(cdb);
    if (own != nullptr) amemfree(own);
    return r;
}

namespace {

// Gives the TDEV its router LUN; the two KOR products go through the sequential mapping call
// instead of the normal one.
void mapNew(SctChan* ch, int id, int lun, const UINT8* inq, TDEV* t) {
    if (prefix(inq + 8, "KOR") && (prefix(inq + 16, "07Q41") || prefix(inq + 16, "07Q26")))
        mapScsiSeqDev((int)ch->chan, id, lun, 0, 0, t);
    else
        mapScsiDev((int)ch->chan, id, lun, 0, 0, t);
}

}  // namespace

// Returns the SctDev of the address, reusing a known one, or null when memory runs out. On reuse
// the handlers, the command log and the VPD cache stay as they are; the INQUIRY data is replaced
// and the unit attentions are dropped.
SctDev* scsintCreateTdev(SctChan* ch, int id, int lun, UINT8* inq) {
    // The channel's own record of the address comes first: a device the map
    // withdrew keeps its SctDev there, and gets its router LUN back.
    SctDev* known = nullptr;
    for (NODE* n = lstFirst(&ch->tdevs); n != nullptr; n = lstNext(n)) {
        SctDev* x = reinterpret_cast<SctDev*>(n);
        if (x->tgtId == id && x->tgtLun == lun) known = x;
    }
    TDEV* mapped = static_cast<TDEV*>(mapFindScsiDev((int)ch->chan, id, lun));
    if (known == nullptr && mapped != nullptr && mapped->Handle != nullptr) known = sctDevOf(mapped);
    if (known != nullptr) {
        TDEV* old = &known->tdev;
        memcpy(old->inquiry, inq, TDEV_INQUIRY_SIZE);
        // Clearing the serial number makes scsintStartDevice read it again, in case another unit
        // now sits at this address.
        memset(old->serial, 0, sizeof old->serial);
        if (old->UaQueue == nullptr) {
            old->UaQueue = uaQCreate();
            if (old->UaQueue == nullptr) printf("uaQCreate\n");
        } else {
            uaQClear(static_cast<UaQueue*>(old->UaQueue));
        }
        // A device still in the map keeps its router LUN; mapping it again is needed only after
        // the map withdrew it.
        if (mapped == nullptr) mapNew(ch, id, lun, inq, old);
        return known;
    }
    SctDev* d = static_cast<SctDev*>(amemcalloc(1, sizeof(SctDev), AMEM_PCI));
    if (d == nullptr) {
        printf("Failed to tdev for %d %d %d\n", (int)ch->chanNo, id, lun);
        return nullptr;
    }
    d->devChanNo = ch->chanNo;
    d->devChan = ch->chan;
    d->tgtId = (UINT8)id;
    d->tgtLun = (UINT8)lun;
    TDEV* t = &d->tdev;
    memcpy(t->inquiry, inq, TDEV_INQUIRY_SIZE);
    t->ops.entry = scsintEntry;
    t->ops.getInfo = scsintGetInfo;
    t->ops.abort = scsintAbort;
    t->ops.postSense = scsintPostSense;
    t->ops.devReset = scsitDevReset;
    t->DeviceType = inq[0];
    t->CtrlType = TDEV_CTRL_SCSI;
    t->Handle = d;
    lstInit(&t->vpdList);
    lstInit(&t->page83List);
    t->UaQueue = uaQCreate();
    // Not fatal: the device goes on without a queue, and the next scan that finds it tries again
    // to create one.
    if (t->UaQueue == nullptr) printf("uaQCreate\n");
    // Every device keeps a command log, disks too.
    if (t->CLE == nullptr) t->CLE = amemcalloc(1, sizeof(CLE), AMEM_SYSTEM);
    lstAdd(&ch->tdevs, &d->node);
    mapNew(ch, id, lun, inq, t);
    return d;
}

int scsintVpdCached(TDEV* tdev) { return tdev->vpdCached; }

void scsintVpdMarkCached(TDEV* tdev) { tdev->vpdCached = 1; }

// Adds a copy of the page to the TDEV's list, so the caller may reuse its buffer. The copied
// header keeps the length the device gave, while p->length holds the limited one: a page claiming
// 0120h (288) bytes is stored with length 251.
int scsintVpdStore(TDEV* tdev, const UINT8* page) {
    int n = (page[2] << 8 | page[3]);
    if (n > 251) n = 251;  // within the 255 bytes read
    ScsintVpdPage* p = static_cast<ScsintVpdPage*>(amemcalloc(1, (int)sizeof(ScsintVpdPage) + n, AMEM_SYSTEM));
    if (p == nullptr) return -1;
    memcpy(p->header, page, 4);
    p->length = (UINT32)n;
    memcpy(p->data, page + 4, (size_t)n);
    lstAdd(&tdev->vpdList, &p->node);
    return 0;
}

ScsintVpdPage* scsintVpdFind(TDEV* tdev, int page) {
    for (NODE* n = lstFirst(&tdev->vpdList); n != nullptr; n = lstNext(n)) {
        ScsintVpdPage* p = reinterpret_cast<ScsintVpdPage*>(n);
        if (p->header[1] == page) return p;
    }
    return nullptr;
}

// Reads VPD page 0, the list of supported pages, and then each page it names. If page 0 fails,
// nothing is marked and a later start tries again.
int hpTapeStoreAllInquiry(TDEV* tdev) {
    if (tdev == nullptr || scsintVpdCached(tdev)) return 0;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (buf == nullptr) return -1;
    UINT8 cdb[6] = {0x12, 1, 0, 0, 0xFF, 0};
    int r = sendScsiCdb(tdev, cdb, buf, 255, nullptr);
    if (r != 0) {
        amemfree(buf);
        return -1;
    }
    // The list needs its own copy, since buf is overwritten by each page that follows.
    UINT8 pages[255];
    int count = buf[3];
    if (count > 251) count = 251;
    memcpy(pages, buf + 4, (size_t)count);
    scsintVpdStore(tdev, buf);
    for (int k = 0; k < count; k++) {
        // Page 0 was stored before the loop.
        if (pages[k] == 0) continue;
        // Wiped so that a short answer cannot carry bytes of the page before it.
        memset(buf, 0, 256);
        cdb[2] = pages[k];
        if (sendScsiCdb(tdev, cdb, buf, 255, nullptr) == 0) scsintVpdStore(tdev, buf);
    }
    // Set even if single pages failed; those stay missing from the list and are not asked for
    // again.
    scsintVpdMarkCached(tdev);
    amemfree(buf);
    return 0;
}

// Takes over inq and frees it on every path, and gives back the count that the scan added for this
// LUN. A caller must therefore not touch inq afterwards or lower scanCount itself. Returns 0 once
// the set-up has run, otherwise -1.
int scsintStartDevice(SctChan* ch, int id, int lun, UINT8* inq) {
    int chan = (int)ch->chanNo;
    // The whole byte is used, qualifier included, so a nonzero qualifier ends in the default case.
    int type = inq[0];
    int status = 0;
    SctDev* d = nullptr;
    bool started = false;
    bool create = true;
    switch (type) {
        case 0:
            if (!spinUp(ch, id, lun, inq, false, &status)) {
                create = false;
            } else {
                // A removable disk (bit 7 of byte 1) may simply have no medium, so it is not
                // reported. Either way the device is still created.
                if (status != 0 && !(inq[1] & 0x80))
                    csLogMsg(ch->producer, "ID %d, Lun %d Sts %d Disk would not start, ", id, lun, status);
                // This dock is presented through LUN 0 alone.
                if (lun > 0 && prefix(inq + 8, "IMMIX   ") &&
                    (prefix(inq + 16, "StorageDock") || prefix(inq + 16, "StDock")))
                    create = false;
            }
            break;
        case 4:
        case 7: spinUp(ch, id, lun, inq, true, &status); break;
        // The result can be ignored here and for types 4 and 7, because spinUp refuses neither CDs
        // nor optical drives.
        case 5: spinUp(ch, id, lun, inq, false, &status); break;
        case 1:
        case 3:
        case 8:
        case 12: break;
        default:
            logMsg("Device Type %d is not supported at SCSI %d ID %d LUN %d\n", type, chan, id, lun);
            logMsg("%02xh %02xh %02xh %02xh %02xh %02xh \n", inq[0], inq[1], inq[2], inq[3], inq[4], inq[5]);
            taskDelay(60);
            create = false;
            break;
    }
    if (create) {
        d = scsintCreateTdev(ch, id, lun, inq);
        if (d == nullptr) {
            printf("Failed to create tdev for %d %d %d\n", chan, id, lun);
        } else {
            TDEV* t = &d->tdev;
            switch (type) {
                case 0: scsintDirectSetup(t); break;
                case 1:
                    scsintSequentialSetup(t);
                    if (prefix(inq + 8, "HP")) {
                        int mode = getFirmwareMode();
                        if (mode == 3 || mode == 8 || mode == 12) hpTapeStoreAllInquiry(t);
                    }
                    break;
                case 3:
                case 12: scsintControllerSetup(t); break;
                case 4:
                case 7: scsintOpticalSetup(t); break;
                case 5: scsintCdromSetup(t); break;
                // Only type 8 gets here; unknown types have already cleared create.
                default: scsintChangerSetup(t); break;
            }
            // What a setup answers is its own: a CD without medium, or an
            // optical drive whose cache check failed, is a device all the same.
            started = true;
            sysScsiLedActiveSet((int)ch->chan);
            t->ansiVersion = inq[2] & 0x07;
            if ((inq[2] & 0x03) < 3) t->t_info |= SCT_INFO_PRE_SCSI3;
            // A set-up may have filled in the serial number already; a zero in byte 3 is taken as
            // none.
            if (t->serial[3] == 0) scsiGetSn(t, t->serial, TDEV_SERIAL_SIZE);
            // Presented only if the map really holds this TDEV at the address, since mapNew
            // reports no result.
            if (mapFindScsiDev((int)ch->chan, id, lun) == t) d->presented = 1;
        }
    }
    amemfree(inq);
    if (ch->scanCount > 0) ch->scanCount--;
    return started ? 0 : -1;
}

namespace {

// Task arguments are ints, so both pointers travel as ints; this relies on a pointer fitting in
// one.
int startTask(int ch, int id, int lun, int inq) {
    return scsintStartDevice(reinterpret_cast<SctChan*>(ch), id, lun, reinterpret_cast<UINT8*>(inq));
}

}  // namespace

int scsiStartController(int chan) {
    SctChan* ch = chan >= 1 && chan <= SCT_MAX_CHAN ? scsintCtrls[chan] : nullptr;
    if (ch == nullptr) return -1;
    // Read once into a local: the semaphore may be created while this scan runs, and the scan must
    // give back only what it has taken.
    SEM_ID sema = scsitStartSema;
    // Waits up to 60 seconds for the running scan; on failure it returns before anything is
    // counted or allocated.
    if (sema != nullptr && semTake(sema, 60 * sysClkRateGet()) != OK) return -1;
    ScanTable* table = static_cast<ScanTable*>(amemcalloc(1, sizeof(ScanTable), AMEM_SYSTEM));
    UINT8* spare = nullptr;
    bool timedOut = false;
    bool found[kIds] = {};
    int hostId = scsiHostIdGet(chan, 1);
    // The channel counts as scanning from here until its device starts end.
    int admitted = 0;
    // Set rather than incremented, because -1 plus one would give 0 and look idle.
    if (ch->scanCount <= 0) ch->scanCount = 1;
    else ch->scanCount++;
    for (int id = 0; table != nullptr && id < kIds && !timedOut; id++) {
        if (id == hostId) continue;
        bool qual3Ok = false, singleRange = false;
        for (int lun = 0; lun < kLuns; lun++) {
            if (INIT_RESCAN == 1 && scsiTargExist(chan, id, lun)) continue;
            if (singleRange && lun > 7) break;
            if (scsintDebug > 2) printf("Chan %d ID %d Lun %d\n", chan, id, lun);
            // One buffer serves address after address until an answer is admitted; then the table
            // keeps it and the next round allocates another.
            if (spare == nullptr) spare = static_cast<UINT8*>(amemcalloc(1, kInqSize, AMEM_PCI));
            if (spare == nullptr) {
                csLogMsg(ch->producer, "Memory alloc failed for SCSI Scan %d\n", chan);
                break;
            }
            memset(spare, 0, kInqSize);
            // Wide and synchronous transfer are negotiated per target, so asking at LUN 0 is
            // enough.
            int r = scsitScanDevice(chan, id, lun, lun == 0, lun == 0, spare, kInqSize);
            if (r == SCT_TIMEOUT) {
                // A time-out gives up the whole channel, whereas other failures end just this id.
                timedOut = true;
                break;
            }
            if (r != 0) {
                // A known device that fails INQUIRY is taken out here. Higher LUNs of the id are
                // then not asked.
                if (scsiTargExist(chan, id, lun)) removeDevice(ch, id, lun);
                break;
            }
            if (lun == 0) {
                // On these products a LUN with qualifier 3 may be followed by real ones, so the
                // scan goes on past it; elsewhere it ends the id.
                qual3Ok = (prefix(spare + 8, "KOR") && prefix(spare + 16, "Q6T1")) ||
                          (prefix(spare + 8, "EMC") && prefix(spare + 16, "SYMMETRIX"));
                singleRange = (prefix(spare + 8, "ECCS") && prefix(spare + 16, "SYNCHRONIX")) ||
                              (prefix(spare + 8, "HP") && prefix(spare + 16, "C3586A"));
            }
            int qual = spare[0] >> 5;
            if (qual == 3 && !qual3Ok) break;
            // Qualifier 1 means no device connected, and type 1Fh no known device: 7Fh, for
            // instance, splits into qualifier 3 and type 1Fh.
            if (qual == 1 || qual == 3 || (spare[0] & 0x1F) == 0x1F) continue;
            (*table)[id][lun] = spare;
            spare = nullptr;
            found[id] = true;
            // Counted before the start, so the channel does not look idle between the scan's end
            // and the last device start.
            ch->scanCount++;
            admitted++;
        }
    }
    if (timedOut) {
        // The answers so far are dropped without device starts; none of
        // them stays counted, so that the watch sees the scan end.
        for (int id = 0; id < kIds; id++)
            for (int lun = 0; lun < kLuns; lun++)
                if ((*table)[id][lun] != nullptr) {
                    amemfree((*table)[id][lun]);
                    (*table)[id][lun] = nullptr;
                }
        ch->scanCount -= admitted;
    } else if (table != nullptr) {
        int alt = scsiAltIdGet(chan, 1);
        if (alt == -1) {
            // Takes the highest id below the host's where this scan admitted no LUN: with host id
            // 7 and devices at 6 and 5 it is 4.
            for (int id = hostId - 1; id >= 0; id--)
                if (!found[id]) {
                    alt = id;
                    break;
                }
        }
        if (alt >= 0) snSetAlternateID(chan, alt);
    }
    snRescanDone(chan);
    for (int id = 0; table != nullptr && id < kIds; id++)
        for (int lun = 0; lun < kLuns; lun++) {
            UINT8* inq = (*table)[id][lun];
            if (inq == nullptr) continue;
            if (sema != nullptr) {
                // Run in this task with the semaphore held, so the next device starts when this
                // one is done.
                scsintStartDevice(ch, id, lun, inq);
                continue;
            }
            taskDelay(4);
            char name[24];
            snprintf(name, sizeof name, "st_%d_%d_%d", chan, id, lun);
            if (taskSpawn(name, 52, 0, 8192, PF_FUNC(startTask), (int)(uintptr_t)ch, id, lun,
                          (int)(uintptr_t)inq) == ERROR) {
                printf("scsiStartController: taskSpawn\n");
                // Without a task nobody takes over the buffer and the count, so both are given
                // back here.
                amemfree(inq);
                if (ch->scanCount > 0) ch->scanCount--;
            }
        }
    // The scan's own count: the channel stops scanning when its starts end.
    if (ch->scanCount > 0) ch->scanCount--;
    if (sema != nullptr) semGive(sema);
    if (spare != nullptr) amemfree(spare);
    if (table != nullptr) amemfree(table);
    // Created once the first scans are over, which lets those run side by side and serializes the
    // later ones.
    if (scsiScanning == 0 && scsitStartSema == nullptr) scsitStartSema = semBCreate(SEM_Q_FIFO, SEM_FULL);
    return 0;
}

namespace {

// Body of a scan task "sc_%d": the scan, then the request's count ends.
int scanTask(int chan) {
    int r = scsiStartController(chan);
    SctChan* ch = scsintCtrls[chan];
    // Example with three LUNs on an unscanned channel: the request makes the count 1, the scan 2,
    // the LUNs 5; three starts, the scan and this line bring it to 0.
    if (ch != nullptr && ch->scanCount > 0) ch->scanCount--;
    return r;
}

}  // namespace

// Restarts the channel, or all of them for 0, and scans it in a task. Returns the task id for a
// single channel and 0 for all.
int scsiRescanFlag(int chan, int flag) {
    if (chan >= 0 && chan <= 16) scsiRescanRequested[chan]++;
    if (runningMfgTest) return 0;
    int result = 0;
    for (int n = 1; n <= SCT_MAX_CHAN; n++) {
        SctChan* ch = scsintCtrls[n];
        if (ch == nullptr || (chan != 0 && (int)ch->chanNo != chan)) continue;
        if (scsintDebug > 0) printf("scsiRescanFlag: Preparing to restart scsi channel %d\n", n);
        int r = snRestartChannel(n, 0, flag);
        if (r != 0) {
            if (scsintDebug > 0) printf("snRestartChannel %d returns %d\n", n, r);
            // After several passes the channel is given up, so that the watch task can finish.
            if (retryCount > 3) ch->scanCount = 0;
            if (chan != 0) return -1;
            continue;
        }
        // Counted as scanning from the request on.
        if (ch->scanCount <= 0) ch->scanCount = 1;
        else ch->scanCount++;
        char name[16];
        snprintf(name, sizeof name, "sc_%d", n);
        int tid = taskSpawn(name, 80, 0, 10240, PF_FUNC(scanTask), n);
        if (tid == ERROR) {
            if (ch->scanCount > 0) ch->scanCount--;
            csLogMsg(ch->producer, "Failed to scan SCSI channel %d\n", n);
        }
        if (chan != 0) return tid;
    }
    return result;
}

int scsiRescan(int chan) {
    // From the shell the scan runs in the caller, without a channel restart; other tasks get a
    // restart and a scan task.
    if (!inShell()) return scsiRescanFlag(chan, 1);
    for (int n = 1; n <= SCT_MAX_CHAN; n++) {
        if (scsintCtrls[n] == nullptr || (chan != 0 && n != chan)) continue;
        scanMsg(n);
        scsiStartController(n);
    }
    printf("Done\n");
    return 0;
}

int xscsiRescan(int n) {
    if (n < 0 || n > 6) return -1;
    // Ultra2 numbers 1 to 6 stand for channels 5 to 10, so 2 rescans channel 6.
    if (n != 0) return scsiRescan(n + 4);
    for (int c = 5; c <= 10; c++)
        if (scsintCtrls[c] != nullptr) scsiRescan(c);
    return 0;
}

int scsiRescanTask(void) {
    INIT_RESCAN = 1;
    retryCount = 0;
    while (retryCount < scsiScanCount) {
        if (scsintDebug > 0) {
            uptime();
            printf("scsiScanTime %d scsiScanCount %d retryCount %d\n", scsiScanTime, scsiScanCount, retryCount);
        }
        for (int n = 1; n <= SCT_MAX_CHAN; n++) {
            if (scsintCtrls[n] == nullptr) continue;
            scsiRescan(n);
            taskDelay(60);
        }
        // The scans run in tasks of their own, so the pass must wait to give them time before the
        // next restart.
        taskDelay(1800);
        csLogMsg(0, "SCSI Rescan Pass %d", retryCount);
        retryCount++;
    }
    // From here on a rescan asks known addresses again and can remove devices that are gone.
    INIT_RESCAN = 0;
    // A channel no pass reached is not waited for any longer.
    for (int n = 1; n <= SCT_MAX_CHAN; n++)
        if (scsintCtrls[n] != nullptr && scsintCtrls[n]->scanCount == -1) scsintCtrls[n]->scanCount = 0;
    csLogMsg(0, "SCSI Rescan Passes Are Complete");
    return 0;
}

int scsiScanningWatchTask(void) {
    if (scsiScanning > 0) {
        for (;;) {
            // A channel not scanned yet counts too: the rescan passes ask
            // for the channels one after another, and the first scans are
            // over only when every channel has had its own.
            int busy = 0;
            for (int n = 1; n <= SCT_MAX_CHAN; n++)
                if (scsiIsScanning(n) || (scsintCtrls[n] != nullptr && scsintCtrls[n]->scanCount == -1)) busy++;
            if (busy == 0) break;
            taskDelay(sysClkRateGet() / 10);
        }
        // Besides ending the wait, this allows the next scan to create scsitStartSema.
        scsiScanning = 0;
    }
    return 0;
}
