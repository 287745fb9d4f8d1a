// The routing model: nexus set-up with the fast-path rule, the SNO pool, the
// dispatchers into the TDEV and IDEV operation tables and the default
// operations.
#include "routing/vcm.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/fastLst.h"
#include "pf/tick.h"
#include "routing/uaQueue.h"

extern "C" {

// Keeps command objects circulating between callers and one free list, prepares nexuses, and
// forwards calls to the function pointers a device or host side put in its table. vcmPoolCreate
// must run before vcmAllocSno, which takes from the head of vcmFreePool while vcmFreeSno appends
// at the tail. The list changes only under the fast interrupt lock, whereas the dispatchers take
// no lock. A forwarded call fails with -1 and errno when its object or slot is missing, and the
// default operations at the end are functions such slots can hold.
LIST vcmFreePool;
// Read by vcmPoolCreate when it carves the block; it must lie in 0..VCM_POOL_SNOS, and a smaller
// value leaves the rest of the block unused.
int vcmMaxSno = VCM_POOL_SNOS;
int vcmMinTasks = 20;
int vcmMinMgmtTasks = 4;
int vcmTaskPriority = 60;
int vcmTaskOptions = 0;
int vcmTaskStackSize = 8192;
int vcmCmdTimeToLive = 0;
int vcmTargetResetTime = 0;
int vcmDebug = 0;
UINT32 vcmFast;
UINT32 vcmSlow;
UINT32 vcmSignalGives;

// Answer of gioScanCmd for INQUIRY; 0 until SetGioInquiry changes it.
static int gioInquiry;
static SNO* poolStart;  // the pool block, for telling pool SNOs from embedded ones
static SNO* poolEnd;

int vcmPoolCreate(void) {
    const int blockSize = VCM_POOL_SNOS * (int)sizeof(SNO);
    SNO* block = static_cast<SNO*>(amemcalloc(VCM_POOL_SNOS, (int)sizeof(SNO), AMEM_IO));
    if (block == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The block has a fixed size, so a larger count would link nodes beyond its end. With 16537
    // the message shows the address of block[16537], with a negative count the block's own start.
    if (vcmMaxSno < 0 || vcmMaxSno > VCM_POOL_SNOS) {
        SNO* past = block + (vcmMaxSno < 0 ? 0 : vcmMaxSno);
        printf("sno %p - ptr %p size %d\n", static_cast<void*>(past), static_cast<void*>(block), blockSize);
        amemfree(block);
        // Set after printf and amemfree, since library calls may change errno.
        errno = EINVAL;
        return -1;
    }
    UINT32 key = fastIntLock();
    poolStart = block;
    // Exclusive bound: with vcmMaxSno 3 the pool is block[0] to block[2], and block[3] already
    // counts as outside.
    poolEnd = block + vcmMaxSno;
    lstInit(&vcmFreePool);
    for (int i = 0; i < vcmMaxSno; i++) lstAdd(&vcmFreePool, &block[i].link);
    fastIntUnlock(key);
    return 0;
}

int vcmInitITL(ITL* itl, TDEV* tdev, IDEV* idev) {
    if (itl == nullptr) {
        errno = EINVAL;
        return -1;
    }
    itl->link.next = itl->link.previous = nullptr;
    // Assigned, not or-ed: marks set earlier are lost, so a host side has to add its own flags
    // after this call.
    itl->flags = ITL_FLAG_VALID | ITL_FLAG_UA_PENDING;
    itl->senseLen = 0;
    itl->senseCap = ITL_SENSE_CAPACITY;
    lstInit(&itl->queue);
    lstInit(&itl->activeList);
    itl->tdev = tdev;
    itl->idev = idev;
    itl->CmdPend = 0;
    itl->hostWords[0] = itl->hostWords[1] = itl->hostWords[2] = 0;
    itl->controlMode = 0;
    itl->tapeCtx = nullptr;
    // Matches the -1 that a new or cleared unit-attention queue carries as its newest sequence
    // number.
    itl->uaIndex = -1;

    // The fast path is decided once, here: only a device that supports
    // NormACA, a tape, or a disk behind Fibre Channel may take it, and only
    // when both sides offer their fast operations.
    bool eligible = false;
    // NormACA is tested first, so such a device is eligible whatever its type or controller; a
    // disk on parallel SCSI without it is not.
    if (tdev != nullptr) {
        if (tdev->t_info & TDEV_INFO_NACA) {
            itl->flags |= ITL_FLAG_NACA;
            eligible = true;
        } else if (tdev->DeviceType == TDEV_TYPE_SEQUENTIAL ||
                   (tdev->DeviceType == TDEV_TYPE_DISK && tdev->CtrlType == TDEV_CTRL_FC)) {
            eligible = true;
        }
    }
    // The order of the tests matters: without a tdev, eligible is still false, so the last test
    // never dereferences a null tdev.
    if (!eligible || idev == nullptr || idev->ops.fastEntry == nullptr || tdev->ops.fastParse == nullptr)
        itl->flags |= ITL_FLAG_SLOW_ONLY;
    return 0;
}

// Only flags, buffer, expiry and the retry count are reset; other fields, such as itl, cdb and
// tag, keep the last user's values until the caller sets them.
SNO* vcmAllocSno(void) {
    UINT32 key = fastIntLock();
    NODE* n = lstGet(&vcmFreePool);
    if (n == nullptr) {
        fastIntUnlock(key);
        errno = ENOMEM;
        return nullptr;
    }
    // The cast relies on link being the first member of SNO, so the node and its SNO share one
    // address.
    SNO* sno = reinterpret_cast<SNO*>(n);
    sno->flags = 0;
    // A command block comes back holding its last user's data buffer (an
    // internal command's, freed with it): no new user may inherit it.
    sno->buffer = nullptr;
    vcmSnoBegin(sno);
    fastIntUnlock(key);
    return sno;
}

void vcmSnoBegin(SNO* sno) {
    // With a time to live of 600 at tick 1000 the command expires at 1600.
    sno->expiry = vcmCmdTimeToLive != 0 ? static_cast<UINT32>(tickGet() + vcmCmdTimeToLive) : 0;
    sno->xact.retryCount = 0;
}

// NULL is ignored. The SNO must not be on another list, because its single link is reused here.
void vcmFreeSno(SNO* sno) {
    if (sno == nullptr) return;
    UINT32 key = fastIntLock();
    lstAdd(&vcmFreePool, &sno->link);
    fastIntUnlock(key);
}

// Compares addresses only, so it says nothing about whether the SNO is free or in use. Before the
// pool exists both bounds are null and the answer is 0.
int vcmSnoInPool(const SNO* sno) { return sno >= poolStart && sno < poolEnd; }

// Each pointer is cleared once its object is gone, so a second call finds nothing to free. The
// queue goes through uaQDelete because it has a ring besides its own record.
int vcmTdevPreFree(TDEV* tdev) {
    if (tdev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (tdev->CLE != nullptr) amemfree(tdev->CLE);
    tdev->CLE = nullptr;
    if (tdev->UaQueue != nullptr) uaQDelete(tdev->UaQueue);
    tdev->UaQueue = nullptr;
    if (tdev->internalITL != nullptr) amemfree(tdev->internalITL);
    tdev->internalITL = nullptr;
    return 0;
}

// ---- dispatchers

#define DISPATCH(obj, slot, ...)      \
    do {                              \
        if ((obj) == nullptr) {       \
            errno = ENODEV;           \
            return -1;                \
        }                             \
        if ((slot) == nullptr) {      \
            errno = ENOTSUP;          \
            return -1;                \
        }                             \
        return (slot)(__VA_ARGS__);   \
    } while (0)

// DISPATCH returns from the enclosing function on every path. The slot argument is expanded after
// the null test, so tdev->ops is not touched for a NULL tdev.
int vcmGetTargetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo) {
    DISPATCH(tdev, tdev->ops.getInfo, tdev, chan, id, lun, uidHi, uidLo);
}

int vcmGetInitiatorInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo,
                        int* hostType) {
    // Callers that want only some of the answers pass NULL for the rest;
    // the host sides always get somewhere to write.
    int t, c, i, h;
    UINT32 hi, lo;
    DISPATCH(idev, idev->ops.getInfo, idev, type ? type : &t, chan ? chan : &c, id ? id : &i, nameHi ? nameHi : &hi,
             nameLo ? nameLo : &lo, hostType ? hostType : &h);
}

int vcmIdevScsiOptions(IDEV* idev, void* buf) { DISPATCH(idev, idev->ops.scsiOpt, idev, buf); }

int vcmIdentify(TDEV* tdev, int a1, int a2, int a3, int a4, int a5, int a6, int a7) {
    DISPATCH(tdev, tdev->ops.identify, tdev, a1, a2, a3, a4, a5, a6, a7);
}

// The host side is reached through the command's nexus; a missing SNO, ITL or IDEV all end as
// ENODEV.
int vcmIdevGetLuns(SNO* sno, void* buf, int len, int x) {
    IDEV* idev = sno != nullptr && sno->itl != nullptr ? sno->itl->idev : nullptr;
    DISPATCH(idev, idev->ops.getLuns, sno, buf, len, x);
}

// Unlike the dispatchers, a missing nexus, host side or operation all give the same EINVAL.
int vcmAenSend(ITL* itl, void* buf, int len) {
    if (itl == nullptr || itl->idev == nullptr || itl->idev->ops.aenSend == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return itl->idev->ops.aenSend(itl, buf, len);
}

// Device side first, then host side; both results are dropped, so a failing operation in one does
// not stop the other.
int vcmDisableAEN(ITL* itl, int x) {
    if (itl == nullptr) return 0;
    if (itl->tdev != nullptr && itl->tdev->ops.disableAEN != nullptr) itl->tdev->ops.disableAEN(itl);
    if (itl->idev != nullptr && itl->idev->ops.aenDisable != nullptr) itl->idev->ops.aenDisable(itl, x);
    return 0;
}

void vcmPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len) {
    if (tdev != nullptr && tdev->ops.postSense != nullptr) tdev->ops.postSense(sno, tdev, sense, len);
}

// 0x12 is the INQUIRY opcode.
int gioScanCmd(SNO* sno) {
    if (sno == nullptr || sno->cdb == nullptr) return 0;
    return sno->cdb[0] == 0x12 ? gioInquiry : 1;
}

int SetGioInquiry(int value) {
    gioInquiry = value;
    return 0;
}

// ---- default operations

int nullfunc(void) { return 0; }

// Gives the same result as an empty slot does in DISPATCH, so callers need not tell the two apart.
int badfunc(void) {
    errno = ENOTSUP;
    return -1;
}

// A response step to the host: no CDB or data, status 0, 40 s.
static int vcmResponse(SNO* sno, bool clearAca) {
    ITL* itl = sno != nullptr ? sno->itl : nullptr;
    // Done before the host side is looked up, so the flag is cleared even when the call then fails
    // with ENODEV or ENOTSUP.
    if (itl != nullptr && clearAca) itl->flags &= ~ITL_FLAG_ACA;
    IDEV* idev = itl != nullptr ? itl->idev : nullptr;
    if (idev == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (idev->ops.entry == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    // A null sno has already left through the ENODEV return, since it yields no nexus and thus no
    // idev. The step is built in the SNO's own XACT and overwrites the previous one there.
    XACT* x = &sno->xact;
    x->sno = sno;
    x->flags = XACT_SEND_RESPONSE_TO_HOST;
    x->cdb = nullptr;
    x->cdbLen = 0;
    x->buffer = nullptr;
    x->length = 0;
    x->status = 0;
    x->timeout = 40;
    x->tdev = itl->tdev;
    x->idev = idev;
    x->itl = itl;
    x->offset = 0;
    x->residual = 0;
    return idev->ops.entry(x);
}

// The three differ only in the ACA flag; none of them calls the device's operations, they just
// answer the host.
int vcmClearACA(SNO* sno) { return vcmResponse(sno, true); }
int vcmDeviceReset(SNO* sno) { return vcmResponse(sno, false); }
int vcmEnableAEN(SNO* sno) { return vcmResponse(sno, false); }

}  // extern "C"
