// Disk set-up: the quirk row, the operations, the capacity read at start,
// the cache settings (read at start, changed by the operator) and the rows'
// own set-up functions.
#include "scsi/scsintDisk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsint.h"
#include "scsi/scsintFast.h"

namespace {

constexpr int kCapTries = 5;
constexpr int kModeLen = 200;

// One internal command with the given task attribute, allowed past a
// reservation. Its result (the status, SC_NO_STATUS, or -1 when no SNO,
// nexus or memory could be had); *got: the bytes delivered.
int diskCmd(TDEV* t, const UINT8* cdb, int cdbLen, UINT8* buf, int len, int* got = nullptr) {
    ITL* itl = scItlGet(t);
    if (itl == nullptr) return -1;
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) return -1;
    UINT8* cmd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cmd == nullptr || scSnoPrepare(sno, itl, cmd, buf, len) != 0) {
        if (cmd != nullptr) amemfree(cmd);
        vcmFreeSno(sno);
        return -1;
    }
    memcpy(cmd, cdb, (size_t)cdbLen);
    sno->cdbLen = (UINT8)cdbLen;
    sno->flags |= SNO_FLAG_RESV_EXEMPT;
    int key = intLock();
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    intUnlock(key);
    int r = scSnoCmd(sno);
    if (got != nullptr) *got = r == 0 ? (int)sno->idev_data[3] : 0;
    scSnoRelease(sno);
    amemfree(cmd);
    return r;
}

void flagsAdd(TDEV* t, UINT32 bits) { t->t_info |= bits; }

// MODE SENSE(6) of the caching page, current values, without block
// descriptors. The status; *page: where the page starts in buf.
int cachePage(TDEV* t, UINT8* buf, int* page) {
    const UINT8 cdb[6] = {0x1A, 0x08, 0x08, 0x00, (UINT8)kModeLen, 0x00};
    int got = 0;
    int r = diskCmd(t, cdb, 6, buf, kModeLen, &got);
    if (r != 0) return r;
    // A device that ignores DBD still says how long its descriptors are;
    // an answer too short to hold the page's flags byte has no page.
    *page = 4 + buf[3];
    if (got < *page + 3 || *page + 14 > kModeLen) *page = -1;
    return 0;
}

int identifyOp(TDEV* t, int seconds, int, int, int, int, int, int) { return diskIdentify(t, seconds); }

}  // namespace

extern "C" {

int targ_setup_atlas2(TDEV*) { return 0; }
int targ_setup_quantum(TDEV*) { return 0; }

int targSetupQ6T1(TDEV* t) {
    t->t_info &= ~DISK_INFO_TGT_RESET;
    return 0;
}

int hpXPArraySetup(TDEV* t) {
    t->ops.getSn = hpXPArrayGetSn;
    return 0;
}

int hpXPArrayGetSn(TDEV* t, char* out, int max) {
    UINT8* inq = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (inq == nullptr) return 0;
    int n = 0;
    if (sendInq(t, inq, 60, 0, 0) == 0) {
        UINT8 page[16];
        page[0] = inq[0];
        page[1] = 0x80;
        page[2] = 0;
        page[3] = 12;
        memcpy(page + 4, inq + 36, 12);
        n = max < 16 ? max : 16;
        if (n > 0) memcpy(out, page, (size_t)n);
    }
    amemfree(inq);
    return n;
}

int scsintDiskShow(TDEV* t) {
    // blocks holds the last block's address: the count is one more (none
    // while the capacity is unknown).
    printf("Disk %u blks of %d bytes", t->blocks != 0 ? (unsigned)t->blocks + 1 : 0u, (int)t->blockSize);
    if (t->t_info & DISK_INFO_WCE) printf(" WCE");
    if (t->t_info & DISK_INFO_RCE) printf(" RCE");
    return 0;
}

int scsintdReadCapacity(TDEV* t) {
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    UINT8* cap = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
    if (cap == nullptr) return -1;
    ITL* itl = scItlGet(t);
    if (itl == nullptr) {
        amemfree(cap);
        return -1;
    }
    if (itl->flags & ITL_FLAG_ACA) scsiReqSense(t);
    const UINT8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int r = -1;
    for (int k = 0; k < kCapTries; k++) {
        r = diskCmd(t, cdb, 10, cap, 8);
        if (r == 0) {
            t->blocks = bfGetBe32(cap);
            t->blockSize = bfGetBe32(cap + 4);
            break;
        }
        if (r == 0x08 || r == 0x28) {
            taskDelay(6);
            continue;
        }
        if (r == 0x02) continue;
        if (r == 0x30) {
            scsiReqSense(t);
            continue;
        }
        // No capacity to be had. A disk held by another initiator's
        // reservation is there all the same: its capacity comes with the
        // first READ CAPACITY a host sends.
        t->blocks = 0;
        t->blockSize = 512;
        if (r == 0x18) r = 0;
        break;
    }
    amemfree(cap);
    return r;
}

int checkCache(TDEV* t) {
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, kModeLen, AMEM_IO));
    if (buf == nullptr) return -1;
    int page = 4;
    int r = cachePage(t, buf, &page);
    if (r == 0 && page > 0) {
        if (buf[page + 2] & 0x04) flagsAdd(t, DISK_INFO_WCE);
        if (!(buf[page + 2] & 0x01)) flagsAdd(t, DISK_INFO_RCE);
    }
    amemfree(buf);
    return r;
}

int enableCache(TDEV* t, int wce, int rce) {
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, kModeLen, AMEM_IO));
    if (buf == nullptr) return -1;
    int page = 4;
    int r = cachePage(t, buf, &page);
    if (r != 0 || page < 0 || (!wce && !rce && buf[page + 2] == 0x04 && buf[page + 13] == 0x04)) {
        amemfree(buf);
        return r;
    }
    int dataLen = buf[0] + 1;
    if (page > 4) {  // block descriptors are not sent back
        memmove(buf + 4, buf + page, (size_t)(kModeLen - page));
        dataLen -= page - 4;
    }
    UINT8* p = buf + 4;
    memset(buf, 0, 4);
    p[0] = 0x08;
    if (wce) {
        flagsAdd(t, DISK_INFO_WCE);
        p[2] |= 0x04;
        p[13] = 4;
    }
    if (rce) {
        static const UINT8 prefetch[8] = {0x01, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80};
        flagsAdd(t, DISK_INFO_RCE);
        p[2] &= (UINT8)~0x03;
        memcpy(p + 4, prefetch, sizeof prefetch);
    }
    const UINT8 cdb[6] = {0x15, 0x10, 0x00, 0x00, (UINT8)dataLen, 0x00};
    r = diskCmd(t, cdb, 6, buf, dataLen);
    if (r == 0x02) scsiReqSense(t);
    amemfree(buf);
    return r;
}

int scsintDirectSetup(TDEV* t) {
    const DevQuirkProduct* row = scsintQuirkLookup(svl, t->inquiry);
    t->t_info = row->flags;
    if (t->inquiry[3] & 0x20) t->t_info |= DISK_INFO_NACA;
    t->ops.parse = scsintDiskParse;
    // The initiator fast path drives parallel SCSI request blocks; the Fibre
    // Channel provider puts its own in place, and other transports have none.
    t->ops.fastParse = t->CtrlType == TDEV_CTRL_SCSI ? scsintDiskFastParse : nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = identifyOp;
    t->ops.devShow = scsintDiskShow;
    int r = scsintdReadCapacity(t);
    if (r != 0) {
        // A disk first found without a capacity is not offered to hosts; one
        // they already have stays, with 0 blocks until a READ CAPACITY of
        // theirs reads it again.
        t->blocks = 0;
        t->blockSize = 512;
        t->ops.setup = nullptr;
        bool kept = t->CtrlType == TDEV_CTRL_SCSI && t->Handle != nullptr && sctDevOf(t)->presented;
        if (kept) {
            printf("Disk capacity unknown (status %d), kept with 0 blocks\n", r);
            return r;
        }
        if (t->CtrlType != TDEV_CTRL_FC) mapDeleteDevice(t);
        printf("Disk capacity unknown (status %d), not presented\n", r);
        return r;
    }
    t->ops.setup = row->setup != nullptr ? PF_FUNC(row->setup) : PF_FUNC(nullfunc);
    if (row->setup != nullptr) row->setup(t);
    // A disk without a caching page keeps the row's cache bits; it is set up
    // all the same.
    checkCache(t);
    return 0;
}

int scsintMetastorSetup(TDEV* t) {
    if (t->inquiry[3] & 0x20) t->t_info |= DISK_INFO_NACA;
    t->ops.parse = scsintDiskMParse;
    t->ops.fastParse = nullptr;
    t->ops.precheck = nullptr;
    t->ops.identify = nullptr;
    t->ops.clearACA = vcmClearACA;
    t->ops.devShow = scsintDiskShow;
    t->blocks = 0;
    t->blockSize = 512;
    return 0;
}

}  // extern "C"
