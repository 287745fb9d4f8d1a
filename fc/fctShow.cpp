// Shows of target mode: a port's target controller with its hosts, their
// nexuses and the devices it presents; the access masks of the ports.
#include <errno.h>
#include <stdio.h>

#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "fc/fctPriv.h"
#include "scsi/scCmd.h"

namespace {

int bit(UINT32 m, int b) { return (int)(m >> b & 1); }

// Bits 0 to 9 are the SCSI channels, 10 to 15 the FC channels and 16 to 18 the SSA channels. Mask
// 0x10401 thus shows a 1 for the first channel of each group. The caller's texts serve as formats
// and must take exactly six and three integers.
void masks(UINT32 m, const char* fcText, const char* ssaText) {
    printf("  SCSI Channel Masks (1==No access)\n  1 %d, 2 %d, 3 %d, 4 %d 5 %d, 6 %d, 7 %d, 8 %d 9 %d, 10 %d\n",
           bit(m, 0), bit(m, 1), bit(m, 2), bit(m, 3), bit(m, 4), bit(m, 5), bit(m, 6), bit(m, 7), bit(m, 8), bit(m, 9));
    printf(fcText, bit(m, 10), bit(m, 11), bit(m, 12), bit(m, 13), bit(m, 14), bit(m, 15));
    // 0x70000 covers bits 16 to 18, so the SSA line is left out when none of those channels is
    // barred.
    if (m & 0x70000u) printf(ssaText, bit(m, 16), bit(m, 17), bit(m, 18));
}

// The step is the size passed in, the port's reqSize, and not sizeof(fcReq): with size 256,
// request 3 starts 768 bytes after base.
fcReq* reqAt(void* base, UINT32 size, UINT32 i) {
    return reinterpret_cast<fcReq*>(static_cast<UINT8*>(base) + size * i);
}

// True means the address must not be read as a request; the caller then ends its listing with -1.
bool outside(const void* r) {
    if (fcInIoSpace(r)) return false;
    printf("%s: Warning pReq-%08x not in iospace\n", "fctShowCmds", (unsigned)(uintptr_t)r);
    return true;
}

void header(int ispId, Sctrl* s) {
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    printf("FCT %d: FC (%p) %p Conts %d Mask 0x%08X\n", ispId, (void*)s, (void*)c, fctContFreeCount(s),
           c->chanMask);
    masks(c->chanMask, "  FC Channel Masks (1==No access)\n   1 %d, 2 %d, 3 %d, 4 %d, 5 %d, 6 %d\n",
          "  SSA Channel Masks (1==No access)\n   1 %d, 2 %d, 3 %d\n");
}

// Level 0 prints the hosts alone, level 1 adds their valid nexuses that have a device, and a
// higher level adds the details of each such nexus. Entries in state 0 are skipped unless all is
// set. The column titles wait for the first host, so an empty port prints none.
void hosts(Sctrl* s, int level, bool all) {
    bool first = true;
    for (int i = 0; i < FCT_MAX_HOSTS; i++) {
        Fcinit* h = &s->hosts[i];
        if (h->state == 0 && !all) continue;
        if (first) {
            printf("Initiator Type State LoopId Idev\n");
            printf("---------------------------\n");
            first = false;
        }
        printf("%4d     %d    %02xh  %02xh   %p\n", i, h->hostType, h->state, h->loopId, (void*)&h->idev);
        if (level < 1) continue;
        for (int n = 0; n < FCT_ITLS; n++) {
            ITL* itl = &h->itl[n];
            if ((itl->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) != ITL_FLAG_VALID) continue;
            printf("  %02xh: itl %p flags %08xh\n", n, (void*)itl, itl->flags);
            if (level > 1) vcmItlShow(itl);
        }
    }
}

}  // namespace

extern "C" {

int fctShowChan(int ispId, int level) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return -1;
    header(ispId, s);
    hosts(s, level, false);
    bool first = true;
    for (int d = 0; d < FCT_MAX_DEVIDS; d++) {
        TDEV* t = s->tdevByDevId[d];
        if (t == nullptr) continue;
        if (first) {
            printf("LUN Vendor   Product          Rev\n");
            printf("---------------------------------\n");
            first = false;
        }
        // Vendor, product and revision sit at bytes 8, 16 and 32 of standard INQUIRY data. They
        // are fixed fields without a terminating zero, so the precisions 8, 16 and 4 keep printf
        // from running into the next field.
        printf("%03d %8.8s %16.16s %4.4s\n", d, (const char*)t->inquiry + 8, (const char*)t->inquiry + 16,
               (const char*)t->inquiry + 32);
    }
    if (s->extraDevices) printf("%d additional devices, only available through MVQ\n", (int)s->extraDevices);
    return 0;
}

int fctShowChanInit(int ispId, int all) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return -1;
    header(ispId, s);
    // The one argument sets two things: 0 shows the hosts in use at level 1, 1 shows all entries
    // at level 1, and 2 or more shows all entries at level 2.
    hosts(s, all > 1 ? 2 : 1, all != 0);
    return 0;
}

// The requests a port's target side has out: busy accept and notify
// requests and continue requests with an owner.
int fctShowCmds(int ispId, int verbose) {
    // The lists are read without a lock, so requests may start or end while they are printed, and
    // a line may mix old and new values.
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return -1;
    printf("FCT %d: FC (%p) %p\n", ispId, (void*)s, s->fcCtrl);
    printf("CMDS: Addr       RXID OXID STS  FLG CODE OP\n");
    for (UINT32 i = 0; s->acceptReqs != nullptr && i < s->acceptCount; i++) {
        fcReq* r = reqAt(s->acceptReqs, s->reqSize, i);
        if (outside(r)) return -1;
        if (!FCT_REQ_BUSY(r)) continue;
        const UINT8* e = r->iocb;
        // The owner field holds the SNO's address as a 32-bit number. It may be zero, which is why
        // the verbose output tests it first.
        SNO* sno = reinterpret_cast<SNO*>((uintptr_t)r->owner);
        printf("%4d: %p %04x %04x %04x %02x %02x %02x %p\n", (int)i, (void*)r, fcLe16(e + FC_AT_RX_ID),
               fcLe16(e + FC_IN_OX_ID), fcLe16(e + FC_AT_STATUS), e[FC_AT_TASK_FLAGS], e[FC_AT_TASK_CODES],
               e[FC_AT_CDB], (void*)sno);
        if (verbose && sno != nullptr) vcmSnoShow(sno);
    }
    printf("NOTI: Addr       RXID FLAG STS  SCSI\n");
    for (UINT32 i = 0; s->notifyReqs != nullptr && i < s->notifyCount; i++) {
        fcReq* r = reqAt(s->notifyReqs, s->reqSize, i);
        if (outside(r)) return -1;
        if (!FCT_REQ_BUSY(r)) continue;
        const UINT8* e = r->iocb;
        printf("%4d: %p %04x %04xh %04x %04x\n", (int)i, (void*)r, fcLe16(e + 10), fcLe16(e + 12), fcLe16(e + 14),
               fcLe16(e + 34));
    }
    printf("CONT: Addr       RXID OXID STS  FLAG\n");
    FcCont* pool = static_cast<FcCont*>(s->contPool);
    for (int i = 0; pool != nullptr && i < FCT_CONTS; i++) {
        fcReq* r = &pool[i].req;
        if (outside(r)) return -1;
        // fcAllocCont sets the owner and contPut clears it. A request whose waiter timed out
        // therefore remains listed until its late completion or a flush returns it to the pool.
        if (r->owner == 0) continue;
        const UINT8* e = r->iocb;
        printf("%4d: %p %04x %04x %04x %04x\n", i, (void*)r, fcLe16(e + 20), fcLe16(e + 62), fcLe16(e + 16),
               fcLe16(e + 18));
    }
    return 0;
}

// Returns 0 even when a port has no target controller; that port simply prints nothing.
int fctShow(int level) {
    fctShowChan(1, level);
    fctShowChan(2, level);
    return 0;
}

// The devices a port presents to its hosts, with where each is and its
// serial number.
void fcShowDevsChan(int ispId) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return;
    printf("\nTargets Visible to Hosts on FC %d:\n", ispId);
    printf("LUN Chan  Id  Lun  Vendor   Product          Rev   SN\n");
    printf("-----------------------------------------------------\n");
    for (int d = 0; d < FCT_MAX_DEVIDS; d++) {
        TDEV* t = s->tdevByDevId[d];
        if (t == nullptr) continue;
        int chan, id, lun;
        UINT32 hi, lo;
        // When the device's place cannot be found, channel, id and LUN are all shown as -1, and
        // the device is still listed.
        if (vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo) != 0) chan = id = lun = -1;
        UINT8 sn[80 + 1] = {};
        int n = scsiGetSn(t, sn, 80);
        // The serial number follows a four-byte header whose byte 3 gives its length. The length
        // used is the smaller of that and what arrived: with n 20 and a stated length of 30, 16
        // characters are printed; with a stated length of 8, 8 are. Four bytes or fewer, or a
        // negative result, print an empty serial number.
        int len = n > 4 ? (sn[3] < n - 4 ? sn[3] : n - 4) : 0;
        printf("%3d %3d  %3d  %3d  %8.8s %16.16s %4.4s  %.*s\n", d, chan, id, lun, (const char*)t->inquiry + 8,
               (const char*)t->inquiry + 16, (const char*)t->inquiry + 32, len, (const char*)sn + 4);
    }
    if (s->extraDevices) printf("%d additional devices, only available through MVQ\n", (int)s->extraDevices);
}

int fcShowDevs(void) {
    fcShowDevsChan(1);
    fcShowDevsChan(2);
    return 0;
}

// Goes through fctCtrls directly, so a port without a target controller is passed over and errno
// is not changed.
int fcMasks(void) {
    for (int p = 0; p < 2; p++) {
        Sctrl* s = fctCtrls[p];
        if (s == nullptr) continue;
        UINT32 m = static_cast<FcCtrl*>(s->fcCtrl)->chanMask;
        printf("  FC %d  Access Masks \n", p + 1);
        masks(m, "  FC   Channel Masks (1==No access)\n   1 %d, 2 %d, 3 %d, 4 %d, 5 %d, 6 %d\n",
              "  SSA  Channel Masks (1==No access)\n   1 %d, 2 %d, 3 %d\n");
    }
    return 0;
}

}  // extern "C"
