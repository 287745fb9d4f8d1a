// The command log of each device (see cdblog.h): records appended from task
// and interrupt level under the interrupt lock, shown oldest first.
#include "routing/cdblog.h"

#include <string.h>
#include <time.h>

#include "core/byteOrder.h"
#include "core/csEvent.h"
#include "core/util.h"
#include "pf/intr.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"

namespace {


// Returns null at the first missing link from command to device, or when the device has no log,
// and cleLog and cleNote then record nothing. A non-null result also proves that sno->itl and its
// tdev are set, which is why cleAppend and cleLog follow those pointers without testing them
// again.
CLE* cleOf(SNO* sno) {
    if (sno == nullptr || sno->itl == nullptr || sno->itl->tdev == nullptr) return nullptr;
    return static_cast<CLE*>(sno->itl->tdev->CLE);
}

// A time of 0 marks an empty slot, so a record made at tick 0 says tick 1.
UINT32 cleTime() {
    // The unit depends on whether a clock source is set at this moment; clePrint tests the same
    // flag to decide how to format the number.
    UINT32 t = clockUsed == 0 ? (UINT32)tickGet() : (UINT32)time(nullptr);
    return t != 0 ? t : 1;
}

// Takes the next slot and fills what every record has; the lock is held.
CleRecord* cleAppend(CLE* cle, SNO* sno) {
    // The increment comes first, so a zeroed block numbers its first record 1, while the record
    // after 0x7FFFFFFF gets 0. Staying within 31 bits keeps the number non-negative when clePrint
    // casts it to int.
    if (++cle->sequence > CLE_SEQ_MAX) {
        cle->sequence = 0;
        cle->seqWrapped = 1;
    }
    // The slot is picked before next moves on, so once the ring is full next points at the oldest
    // record, the one to be overwritten. Filling slot 63 sets next to 0 and ringWrapped to 1,
    // although nothing has been overwritten yet.
    CleRecord* r = &cle->records[cle->next];
    if (++cle->next >= CLE_RECORDS) {
        cle->next = 0;
        cle->ringWrapped = 1;
    }
    r->sequence = cle->sequence;
    r->time = cleTime();
    r->idev = sno->itl->idev;
    // Kind and payload still belong to the slot's previous record here; the caller must set them
    // before it releases the interrupt lock.
    return r;
}

// The slot to show first.
int oldestSlot(const CLE* cle) {
    int oldest = -1;
    for (int i = 0; i < CLE_RECORDS; i++) {
        if (cle->records[i].time == 0) continue;
        if (oldest < 0 || cle->records[i].sequence < cle->records[oldest].sequence) oldest = i;
    }
    // An empty log gives slot 0. Before the ring wraps, the smallest number found is the oldest
    // record and no further test is needed.
    if (oldest < 0 || !cle->ringWrapped) return oldest < 0 ? 0 : oldest;
    UINT32 smallest = cle->records[oldest].sequence;
    // In a full ring the newest record sits just before the oldest. With 70 records logged, slot 5
    // holds number 70 and slot 6 holds 7; 70 is not above 7 + 64, so slot 6 is returned.
    int newest = oldest == 0 ? CLE_RECORDS - 1 : oldest - 1;
    if (cle->records[newest].sequence > smallest + CLE_RECORDS) {
        // The sequence itself wrapped: the oldest is the first slot after the
        // newest whose number is far above the smallest.
        for (int k = 1; k <= CLE_RECORDS; k++) {
            // If slot 62 holds 0x7FFFFFFF, slot 63 holds 0 and slot 0 holds 1, the smallest number
            // is in slot 63. The scan starts there, passes 63 and 0 with their low numbers and
            // returns slot 1.
            int i = (newest + k) % CLE_RECORDS;
            if (cle->records[i].time != 0 && cle->records[i].sequence > smallest + CLE_RECORDS) return i;
        }
    }
    return oldest;
}

}  // namespace

extern "C" {

int cleInit(void) { return 0; }

void cleLog(SNO* sno, int kind) {
    CLE* cle = cleOf(sno);
    if (cle == nullptr) return;
    ITL* itl = sno->itl;
    // Status 02h is CHECK CONDITION. Its record keeps the sense data in place of the status and
    // transfer lengths.
    if (kind == CLE_STATUS && sno->xact.status == 0x02) kind = CLE_SENSE;
    // The lock is held from taking the slot until the kind is written, so a log call from
    // interrupt level cannot advance the ring or fill a slot halfway through this one.
    int key = intLock();
    CleRecord* r = cleAppend(cle, sno);
    UINT8* p = r->payload;
    switch (kind) {
        case CLE_CDB:
            memset(p, 0, sizeof r->payload);
            // Copies 16 bytes whatever the command's length, so cdb must point at 16 readable
            // bytes. A null cdb leaves zeros.
            if (sno->cdb != nullptr) memcpy(p, sno->cdb, 16);
            break;
        case CLE_STATUS:
            memset(p, 0, sizeof r->payload);
            // Three big-endian words at offsets 0, 4 and 8; clePrint reads them back at the same
            // places.
            bfPutBe32(p, sno->xact.status);
            bfPutBe32(p + 4, (UINT32)sno->hostLen);
            bfPutBe32(p + 8, (UINT32)sno->hostMoved);
            break;
        case CLE_SENSE:
            memset(p, 0, sizeof r->payload);
            // In fixed format sense data, byte 2 holds the key in its low four bits, bytes 12 and
            // 13 the additional code and qualifier, and bytes 15 to 17 the sense-key specific
            // field.
            p[0] = itl->sense[2] & 0x0F;
            p[1] = itl->sense[12];
            p[2] = itl->sense[13];
            memcpy(p + 3, itl->sense + 15, 3);
            break;
        case CLE_BLOCKSIZE:
            memset(p, 0, sizeof r->payload);
            bfPutBe32(p, itl->tdev->blocks);
            break;
        case CLE_TARGET_RESET:
        case CLE_STARTED:
        case CLE_NOTE:
            memset(p, 0, sizeof r->payload);
            break;
        default:
            break;  // the slot's old payload stays
    }
    r->kind = (UINT32)kind;
    intUnlock(key);
}

void cleNote(SNO* sno, const char* text) {
    CLE* cle = cleOf(sno);
    if (cle == nullptr) return;
    int key = intLock();
    CleRecord* r = cleAppend(cle, sno);
    memset(r->payload, 0, sizeof r->payload);
    // At most 31 characters go into the 32 zeroed bytes, so the last byte stays 0 and clePrint can
    // print the payload as a string. A null text gives an empty note.
    if (text != nullptr) strncpy(reinterpret_cast<char*>(r->payload), text, CLE_NOTE_LEN);
    r->kind = CLE_NOTE;
    intUnlock(key);
}

void clePrint(CleRecord* r, FILE* f) {
    if (f == nullptr) f = stdout;
    char when[64];
    if (clockUsed != 0) {
        time_t t = (time_t)r->time;
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(when, sizeof when, "%b %d %Y %H:%M:%S", &tmv);
    } else {
        ticksToStr(r->time, when);
    }
    fprintf(f, "%06d %s ", (int)r->sequence, when);
    if (r->idev != nullptr) {
        int type, chan, id, hostType;
        UINT32 hi, lo;
        if (vcmGetInitiatorInfo(r->idev, &type, &chan, &id, &hi, &lo, &hostType) == 0)
            fprintf(f, "I %d %d - ", chan, id);
        else
            fprintf(f, "I %p ", static_cast<void*>(r->idev));
    }
    const UINT8* p = r->payload;
    switch (r->kind) {
        case CLE_CDB: {
            fprintf(f, "%02x %02x %02x %02x %02x %02x", p[0], p[1], p[2], p[3], p[4], p[5]);
            // The top three bits of the opcode give the length to print: 12h is group 0 and shows
            // 6 bytes, 28h is group 1 and shows 10, and 88h is group 4 and shows 12 of the 16
            // stored.
            int group = p[0] >> 5;
            if (group == 0)
                fprintf(f, "\n");
            else if (group == 1 || group == 2)
                fprintf(f, " %02x %02x %02x %02x\n", p[6], p[7], p[8], p[9]);
            else
                fprintf(f, " %02x %02x %02x %02x %02x %02x\n", p[6], p[7], p[8], p[9], p[10], p[11]);
            break;
        }
        case CLE_STATUS:
            fprintf(f, "Status %02xh Data Req. %d, Xfer %d\n", (unsigned)bfGetBe32(p), (int)bfGetBe32(p + 4),
                    (int)bfGetBe32(p + 8));
            break;
        case CLE_SENSE:
            fprintf(f, "Sense %02xh %02xh/%02xh", p[0], p[1], p[2]);
            // Key 05h is ILLEGAL REQUEST, where the sense-key specific bytes can point at the
            // field in error; for other keys they are stored but not shown.
            if (p[0] == 0x05)
                fprintf(f, " SKS %02xh,%02xh,%02xh\n", p[3], p[4], p[5]);
            else
                fprintf(f, "\n");
            break;
        case CLE_BLOCKSIZE: fprintf(f, "Blocksize %d\n", (int)bfGetBe32(p)); break;
        case CLE_TARGET_RESET: fprintf(f, "Target Reset\n"); break;
        case CLE_STARTED: fprintf(f, "Started\n"); break;
        case CLE_NOTE: fprintf(f, "%s\n", reinterpret_cast<const char*>(p)); break;
        default: fprintf(f, "\n"); break;
    }
}

int cleShow(int lun, FILE* f) {
    if (f == nullptr) f = stdout;
    if (lun < 0 || lun >= MAP_MAX_DEVS) {
        fprintf(f, "Invalid LUN %d\n", lun);
        return -1;
    }
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    if (tdev == nullptr || tdev->CLE == nullptr) return -1;
    CLE* cle = static_cast<CLE*>(tdev->CLE);
    fprintf(f, "LUN %d ", lun);
    int chan, id, dlun;
    UINT32 hi, lo;
    if (vcmGetTargetInfo(tdev, &chan, &id, &dlun, &hi, &lo) != 0) {
        fprintf(f, "Tdev %08xh\n", (unsigned)(uintptr_t)tdev);
    } else {
        int devId = mapGetDevLunByHandle(tdev);
        if (devId >= 0)
            fprintf(f, "devId %d\n", devId);
        else
            fprintf(f, "Chan %d ID %d LUN %d\n", chan, id, dlun);
    }
    // Slot 0 is the first to be filled and is not emptied by later appends, so a zero time here
    // means that the log has no records.
    if (cle->records[0].time == 0) return 0;
    int first = oldestSlot(cle);
    // Goes once round the ring from the oldest slot and skips empty ones, so a partly filled log
    // prints correctly too.
    for (int k = 0; k < CLE_RECORDS; k++) {
        CleRecord* r = &cle->records[(first + k) % CLE_RECORDS];
        if (r->time != 0) clePrint(r, f);
    }
    return 0;
}

int cleShowAll(FILE* f) {
    // The result is ignored, so a LUN without a device or log prints nothing and does not end the
    // listing.
    for (int lun = 0; lun < MAP_MAX_DEVS; lun++) cleShow(lun, f);
    return 0;
}

int cleHelp(void) {
    printf("CLE - Command Log Event facility\n");
    printf("cleShow <lun>  - Displays Logged Events for a specific LUN\n");
    printf("cleShowAll     - Displays Logged Events for All LUNs\n");
    return 0;
}

}  // extern "C"
