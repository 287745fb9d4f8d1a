// The data mover's parse of a host's EXTENDED COPY or RECEIVE COPY RESULTS:
// the input's first 16 bytes are the CDB (83h, C3h, 84h or C4h by byte 0's
// low two bits), the rest is the parameter list the host sends. The copy
// task runs to its end in the harness's own task against two small disks and
// a tape behind router LUNs 1 to 3 and a disk of 4096-byte blocks at LUN 4;
// every held buffer is dropped afterwards.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/amem.h"
#include "core/lbuf.h"
#include "pf/task.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "support/fuzzBoard.h"
#include "xcopy/dmv.h"

using namespace rt;

namespace {
UINT32 pieces;  // the copy's pieces in this input (below)
}  // namespace

namespace {

struct Unit {
    Device dev;
    Host internal;
    std::vector<UINT8> disk;
    std::vector<std::vector<UINT8>> records;
    size_t pos = 0;
    static constexpr int kCommands = 2048;
    int commands = 0;
    UINT32 bs;
    explicit Unit(bool tape, UINT32 blockSize = 512)
        : dev(tape ? TDEV_TYPE_SEQUENTIAL : TDEV_TYPE_DISK), bs(tape ? 0 : blockSize) {
        dev.tdev.blockSize = bs;
        disk.resize(tape ? 0 : 64 * bs, 0x5A);
        dev.entry = [this](XACT* x) { return entry(x); };
        dev.tdev.internalITL = nexus(internal, dev);
        settleUa(dev.tdev.internalITL);
    }
    int entry(XACT* x) {
        const UINT8* c = x->cdb;
        UINT8* buf = static_cast<UINT8*>(x->buffer);
        x->residual = 0;
        // A small device: after so many commands in one input it fails
        // the rest, as a long copy's devices would sooner or later.
        if (++commands > kCommands) return fail(x);
        if (c[0] == 0x28 || c[0] == 0x2A) {
            UINT32 lba = (UINT32)c[2] << 24 | c[3] << 16 | c[4] << 8 | c[5];
            UINT32 n = (UINT32)c[7] << 8 | c[8];
            if ((UINT64)lba + n > disk.size() / bs) return fail(x);
            // As a device does: its own blocks, whatever buffer it got.
            if (c[0] == 0x28) memcpy(buf, disk.data() + lba * bs, n * bs);
            else memcpy(disk.data() + lba * bs, buf, n * bs);
        } else if (c[0] == 0x0A) {
            UINT32 n = (UINT32)c[2] << 16 | c[3] << 8 | c[4];
            if (records.size() < 64) records.emplace_back(buf, buf + n);
        } else if (c[0] == 0x08) {
            UINT32 n = (UINT32)c[2] << 16 | c[3] << 8 | c[4];
            if (pos >= records.size()) return fail(x);
            auto& r = records[pos++];
            memcpy(buf, r.data(), r.size() < n ? r.size() : n);
        } else if (c[0] == 0x03) {
            // The sense went with the CHECK CONDITION: none is left.
            memset(buf, 0, (size_t)x->length);
            buf[0] = 0x70;
            buf[7] = 10;
        }
        return 0;
    }
    static int fail(XACT* x) {
        memset(x->itl->sense, 0, 18);
        x->itl->sense[0] = 0x70;
        x->itl->sense[2] = 3;
        x->itl->sense[7] = 10;
        x->itl->senseLen = 18;
        x->itl->flags |= ITL_FLAG_SENSE_VALID;  // as the routing core loads it
        return 2;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static ITL* itl;
    static Unit* units[4];
    if (!h) {
        fuzz::kernelUp();
        vcmMaxSno = 64;
        if (vcmPoolCreate() != 0 || lbufPoolInit(0) != 0 || dmvMonInit() != 0) abort();
        for (int i = 0; i < 4; i++) {
            units[i] = new Unit(i == 2, i == 3 ? 4096 : 512);
            present(i + 1, &units[i]->dev.tdev);
        }
        h = new Host;
        itl = nexus(*h, units[0]->dev);
    }
    if (size < 16) return 0;
    static const UINT8 ops[4] = {0x83, 0xC3, 0x84, 0xC4};
    settleUa(itl);
    units[2]->pos = 0;
    for (Unit* u : units) u->commands = 0;
    pieces = 0;
    h->steps.clear();
    h->toHost.clear();
    h->fromHost.assign(data + 16, data + size);
    SNO* sno = command(itl, {}, 1);
    memcpy(sno->cdb, data, 16);
    sno->cdb[0] = ops[data[0] & 3];
    sno->cdbLen = (UINT8)(sno->cdb[0] >= 0xC0 ? 12 : 16);
    sno->hostLen = (INT32)(size - 16);
    h->freeOnDone = false;
    if (sno->cdb[0] == 0x83 || sno->cdb[0] == 0xC3) {
        int slot = dmvTaskAllocate();
        if (slot >= 0) sniaCopy(sno, slot);
    } else {
        dmvReceiveCopyResults(sno);
    }
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    // Nothing is held from one input to the next.
    for (auto& t : dmvTaskTab) {
        if (t.monitor != -1) taskDelete(t.monitor);
        if (t.heldBuf != nullptr) lbufPoolFree(t.heldBuf, (int)DMV_HELD_SIZE);
        t.heldBuf = nullptr;
        t.heldLen = 0;
        t.monitor = -1;
    }
    return 0;
}

// The copy's own commands reach the harness's devices directly, the device
// step alone (the routing core's tasks and the devices' parse are not part
// of the harness).
extern "C" ITL* __wrap_t_itlGet(int lun) {
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    return tdev != nullptr ? scItlGet(tdev) : nullptr;
}

extern "C" int __wrap_scSnoCmd(SNO* sno) { return internalCommand(sno); }

// A copy's loops ask whether the copy was aborted at every piece: a list
// that moves hundreds of megabytes in pieces of a few bytes (from a null
// device, say) is aborted after a bounded number of pieces, as a host would
// abort it, so each input ends in bounded time.
namespace {
constexpr UINT32 kPieces = 100000;
}  // namespace
extern "C" int __real_dmvAborted(const CTP* c);
extern "C" int __wrap_dmvAborted(const CTP* c) { return __real_dmvAborted(c) || ++pieces > kPieces; }

// The map's INQUIRY of a device (an identification descriptor's search)
// takes the same direct way, in place of the initiator layer's.
extern "C" int sendInq(TDEV* tdev, UINT8* buf, int len, int evpd, int page) {
    ITL* i = tdev != nullptr ? scItlGet(tdev) : nullptr;
    SNO* sno = i != nullptr ? vcmAllocSno() : nullptr;
    if (sno == nullptr) return -1;
    UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cdb == nullptr) {
        vcmFreeSno(sno);
        return -1;
    }
    if (len == 0) len = 36;
    cdb[0] = 0x12, cdb[1] = (UINT8)evpd, cdb[2] = (UINT8)page, cdb[4] = (UINT8)len;
    sno->itl = i;
    sno->cdb = cdb;
    sno->cdbLen = 6;
    int r = vcmCmdEntry(sno, cdb, 6, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET, buf, len, 0, 60);
    amemfree(cdb);
    vcmFreeSno(sno);
    return r;
}
