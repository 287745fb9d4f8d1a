// SCSI-2 reservations kept by the router per router LUN and nexus: the
// precheck that refuses other nexuses' commands, RESERVE and RELEASE (6) and
// (10), and reservations made on behalf of another Fibre Channel host.
#include <errno.h>
#include <string.h>

#include "board/firmwareMode.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "pf/task.h"
#include "routing/cdblog.h"
#include "routing/vcm.h"
#include "routing/vcmExt.h"

namespace {

constexpr int kConflict = 0x18;
constexpr int kCheckCondition = 0x02;
constexpr UINT8 k3rdPty = 0x10;
constexpr UINT8 kLongId = 0x02;
constexpr UINT8 kRsv10Reserved = 0xED;
constexpr int kRsvWaits = 10;
constexpr int kRsvWaitTicks = 10;

// ILLEGAL REQUEST 24h on byte 1 with the given bit pointer, sent.
int rsvIllBit(SNO* sno, int bit) {
    vcmIllReq(sno, 0x24, 0x00, 1, 1, bit);
    return 2;
}

// The same sense as rsvIll, loaded only.
void rsvIllLoad(SNO* sno) {
    int bit = vcmLowestBit(sno->cdb[1]);
    UINT32 sks = 0xC00001u | (bit >= 0 ? 0x080000u | ((UINT32)bit << 16) : 0);
    vcmLoadSense(sno, 0x05, bfGetBe32(sno->cdb), bfGetBe32(sno->cdb + 4), 0x24, 0x00, 0, sks);
}

// Byte 1 of RESERVE(10) and RELEASE(10): the lowest reserved bit is reported
// as the host sent it, then the reserved bits are cleared. 0 when clean.
int checkByte1Of10(SNO* sno) {
    UINT8 bad = sno->cdb[1] & kRsv10Reserved;
    if (bad == 0) return 0;
    int r = rsvIllBit(sno, vcmLowestBit(bad));
    sno->cdb[1] &= (UINT8)~kRsv10Reserved;
    return r;
}

bool isDeviceResetUa(const ITL* itl) {
    return (itl->sense[2] & 0x0F) == 6 && itl->sense[12] == 0x29 && itl->sense[13] <= 0x04;
}

// Takes the reservation for holder under the fast interrupt lock, waiting
// first (up to 10 x 10 ticks) for this nexus to learn of another host's
// target reset. With result 0 the reservation is taken and *old holds what
// it replaced; otherwise nothing changed. 255: aborted or cancelled.
struct Previous {
    ITL* holder;
    ITL* reserving;
};

int rsvAcquire(SNO* sno, ITL* holder, Previous* old) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    UINT32 key = fastIntLock();
    int result = 0;
    if (tdev->ResvITL != nullptr) {
        result = tdev->reservingITL == itl ? 0 : kConflict;
    } else if (tdev->resetITL != nullptr && tdev->resetITL != itl) {
        tdev->resetITL = nullptr;
        for (int wait = 0;; wait++) {
            if (tdev->ResvITL != nullptr) {  // another nexus reserved meanwhile
                result = kConflict;
                break;
            }
            if (itl->flags & ITL_FLAG_UA_PENDING) {
                // The unit attention is the answer (the sense goes to the
                // device's postSense, so not under the lock).
                fastIntUnlock(key);
                result = vcmCheckUa(itl, sno, 0x16);
                if (result != 0) return result;
                key = fastIntLock();
                continue;
            }
            if ((itl->flags & ITL_FLAG_CANCELLED) || (sno->flags & SNO_FLAG_ABORT)) {
                fastIntUnlock(key);
                return 255;
            }
            if (wait == kRsvWaits) break;
            fastIntUnlock(key);
            taskDelay(kRsvWaitTicks);
            key = fastIntLock();
        }
    }
    if (result == 0) {
        // Holder and reserving nexus are taken together, so that nobody
        // takes the reservation over while it is forwarded.
        old->holder = tdev->ResvITL;
        old->reserving = tdev->reservingITL;
        tdev->ResvITL = holder;
        tdev->reservingITL = itl;
    }
    fastIntUnlock(key);
    return result;
}

// Forwards a RESERVE(6) or RELEASE(6) to the device (unless reservations are
// kept locally): with cdb NULL the SNO's own CDB, else a router-built one in
// I/O memory standing in for it while it travels.
int forward(SNO* sno, UINT8 opcode, bool own, int timeout) {
    TDEV* tdev = sno->itl->tdev;
    if (tdev->localRsv) return 0;
    if (own) return vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, timeout);
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cdb == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    cdb[0] = opcode;
    UINT8* saved = sno->cdb;
    sno->cdb = cdb;
    int r = vcmCmdEntry(sno, cdb, 6, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, timeout);
    sno->cdb = saved;
    amemfree(cdb);
    return r;
}

int reserveAs(SNO* sno, ITL* holder, bool ownCdb) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    Previous old{};
    int result = rsvAcquire(sno, holder, &old);
    if (result == 255) return 255;
    if (result == 0) {
        int r = forward(sno, 0x16, ownCdb, 900);
        UINT32 key = fastIntLock();
        if (r != 0 && tdev->ResvITL == holder && tdev->reservingITL == itl) {
            tdev->ResvITL = old.holder;
            tdev->reservingITL = old.reserving;
        }
        fastIntUnlock(key);
        if (r == -1) return -1;
        result = r;
    }
    vcmSendStatus(sno, result);
    return result;
}

int releaseAs(SNO* sno, ITL* holder, bool ownCdb) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    int result = 0;
    if (tdev->ResvITL == holder && tdev->reservingITL == itl) {
        int r = forward(sno, 0x17, ownCdb, 200);
        if (r == -1) return -1;
        if (r == kCheckCondition && isDeviceResetUa(itl)) r = 0;  // the device's reservation is gone anyway
        if (r == 0) {
            UINT32 key = fastIntLock();
            tdev->ResvITL = nullptr;
            tdev->reservingITL = nullptr;
            fastIntUnlock(key);
        }
        result = r;
    }
    vcmSendStatus(sno, result);
    return result;
}

int thirdPartyHolder(SNO* sno, ITL** holder) {
    int r = thirdPartyCdbCheck(sno);
    if (r != 0) return r;
    UINT8* data = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (data == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    r = vcmCmdEntry(sno, sno->cdb, 10, XACT_GET_DATA_FROM_HOST, data, 8, 0, 30);
    UINT32 hi = bfGetBe32(data), lo = bfGetBe32(data + 4);
    amemfree(data);
    if (r == -1) return -1;
    if (r != 0) {
        vcmSendStatus(sno, r);
        return r;
    }
    TDEV* tdev = sno->itl->tdev;
    ITL* found = nullptr;
    if (isThirdPartyGateway(hi, lo)) {
        found = scItlGet(tdev);
    } else {
        int index = pvlOnlineFCInitFind(hi, lo);
        int lun = mapGetDevLunByHandle(tdev);
        if (index > 0 && lun >= 0) found = pvlGetItl(index, lun);
    }
    if (found == nullptr) {
        vcmIllReq(sno, 0x26, 0x00, 0, 0, -1);  // not a host this LUN can be reserved for
        return 2;
    }
    *holder = found;
    return 0;
}

}  // namespace

extern "C" {

int vcmPrecheck(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    if (tdev == nullptr || tdev->ResvITL == nullptr) return 0;
    if (tdev->ResvITL == itl) {
        sno->flags &= ~SNO_FLAG_RESERVED;
        return 0;
    }
    UINT8 op = sno->cdb[0];
    bool pass;
    switch (op) {
        case 0x03:
        case 0x12:
        case 0x17:
        case 0x1E:
        case 0x57: pass = true; break;
        case 0xDF: return 0;  // vendor: passes unmarked
        case 0x05:
        case 0x44: pass = tdev->DeviceType == TDEV_TYPE_SEQUENTIAL; break;
        case 0x16:
        case 0x56:
        case 0x83:
        case 0xC3: pass = tdev->reservingITL == itl; break;
        case 0x1A:
        case 0x5A: {
            int mode = getFirmwareMode();
            pass = !(mode == 3 || mode == 8 || mode == 12);
            break;
        }
        default: pass = (sno->flags & SNO_FLAG_RESV_EXEMPT) != 0; break;
    }
    if (pass) {
        sno->flags |= SNO_FLAG_RESERVED;
        return 0;
    }
    cleLog(sno, CLE_CDB);
    sno->xact.status = kConflict;
    cleLog(sno, CLE_STATUS);
    return kConflict;
}

int rsvIll(SNO* sno) { return rsvIllBit(sno, vcmLowestBit(sno->cdb[1])); }

int vcmReserve(SNO* sno) {
    if (sno->cdb[1] != 0) return rsvIll(sno);
    return reserveAs(sno, sno->itl, true);
}

int vcmReserve10(SNO* sno) {
    int r = checkByte1Of10(sno);
    if (r != 0) return r;
    ITL* holder = sno->itl;
    if (sno->cdb[1] & k3rdPty) {
        r = thirdPartyReserve(sno, &holder);
        if (r != 0) return r;
    }
    return reserveAs(sno, holder, false);
}

int vcmRelease(SNO* sno) {
    if (sno->cdb[1] != 0) {
        rsvIllLoad(sno);
        vcmSendStatus(sno, kCheckCondition);
        return kCheckCondition;
    }
    return releaseAs(sno, sno->itl, true);
}

int vcmRelease10(SNO* sno) {
    int r = checkByte1Of10(sno);
    if (r != 0) return r;
    ITL* holder = sno->itl;
    if (sno->cdb[1] & k3rdPty) {
        r = thirdPartyRelease(sno, &holder);
        if (r != 0) return r;
    }
    return releaseAs(sno, holder, false);
}

int thirdPartyCdbCheck(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (!(c[1] & kLongId)) {
        vcmIllReq(sno, 0x24, 0x00, 1, 1, 2);
        return 2;
    }
    if (c[7] != 0) {
        vcmIllReq(sno, 0x24, 0x00, 1, 7, -1);
        return 2;
    }
    if (c[8] != 8) {
        vcmIllReq(sno, 0x24, 0x00, 1, 8, -1);
        return 2;
    }
    return 0;
}

int thirdPartyReserve(SNO* sno, ITL** holder) { return thirdPartyHolder(sno, holder); }

int thirdPartyRelease(SNO* sno, ITL** holder) { return thirdPartyHolder(sno, holder); }

}  // extern "C"
