// A mirrored virtual disk's parse of a host's command: the input's first 16
// bytes are the CDB (the copy commands, fuzzed with the data mover, become
// TEST UNIT READY), the rest is the data the host sends: MODE SELECT and
// FORMAT UNIT parameter lists, VERIFY and WRITE data. Behind the disk one
// memory member of 64 blocks, reached directly, the device step alone.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/rpq.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/sem.h"
#include "routing/fixture.h"
#include "support/fuzzBoard.h"

using namespace rt;

namespace {

constexpr UINT32 kBlocks = 64;

struct Member {
    Device dev;
    Host internal;
    std::vector<UINT8> disk = std::vector<UINT8>(kBlocks * 512, 0x5A);
    Member() : dev(TDEV_TYPE_DISK) {
        dev.tdev.blocks = kBlocks;
        dev.tdev.blockSize = 512;
        // The handler captures this, so a Member must stay at the address where it was built.
        dev.entry = [this](XACT* x) { return entry(x); };
        dev.tdev.internalITL = nexus(internal, dev);
        settleUa(dev.tdev.internalITL);
    }
    // Takes address and block count from the CDB, checks them against the disk, then moves the
    // data; returns 0 for GOOD or 2 for CHECK CONDITION.
    int entry(XACT* x) {
        const UINT8* c = x->cdb;
        UINT8* buf = static_cast<UINT8*>(x->buffer);
        x->residual = 0;
        UINT32 lba = 0, n = 0;
        switch (c[0]) {
            case 0x03:
                if (buf != nullptr) memset(buf, 0, (size_t)x->length);
                return 0;
            case 0x08: case 0x0A:
                // The 6-byte form has a 21-bit address, and a length of 0 means 256 blocks, which
                // always exceeds the 64 here and fails.
                lba = (UINT32)(c[1] & 0x1F) << 16 | c[2] << 8 | c[3], n = c[4] ? c[4] : 256;
                break;
            case 0xA8: case 0xAA: lba = bfGetBe32(c + 2), n = bfGetBe32(c + 6); break;
            default: lba = bfGetBe32(c + 2), n = bfGetBe16(c + 7); break;
        }
        // Added in 64 bits so that address FFFFFFFFh plus 1 cannot wrap to 0. Address 60 with 4
        // blocks just fits; 61 with 4 fails.
        if ((UINT64)lba + n > kBlocks) return fail(x);
        size_t bytes = (size_t)n * 512;
        // WRITE SAME (41h) brings a single block whatever its count, so 512 bytes are enough. A
        // missing or shorter buffer ends GOOD with nothing moved.
        if (buf == nullptr || (size_t)x->length < (c[0] == 0x41 ? 512 : bytes)) return 0;
        UINT8* at = disk.data() + (size_t)lba * 512;
        switch (c[0]) {
            case 0x08: case 0x28: case 0xA8: memcpy(buf, at, bytes); break;
            case 0x0A: case 0x2A: case 0x2E: case 0xAA: case 0xAE: memcpy(at, buf, bytes); break;
            case 0x41: for (UINT32 k = 0; k < n; k++) memcpy(at + (size_t)k * 512, buf, 512); break;
            // A difference from the stored blocks reports sense key 14, MISCOMPARE.
            case 0x2F: return memcmp(at, buf, bytes) != 0 ? fail(x, 14) : 0;
            default: break;
        }
        return 0;
    }
    // Builds fixed-format sense in the nexus; the default key 5 is ILLEGAL REQUEST, and the
    // additional codes stay zero.
    static int fail(XACT* x, UINT8 key = 5) {
        memset(x->itl->sense, 0, 18);
        x->itl->sense[0] = 0x70;
        x->itl->sense[2] = key;
        x->itl->sense[7] = 10;
        x->itl->senseLen = 18;
        return 2;
    }
};

Member* member;
RpqDevice* disk;

// Puts the member and disk state back before each input, so a state change made by one does not
// reach the next. The stored blocks are not restored.
void reset() {
    RpqMember* m = &disk->members[0];
    m->flags = RPQ_M_VALID | RPQ_M_ONLINE | RPQ_M_SYNCED | RPQ_M_PRIMARY | RPQ_M_READ_OK;
    m->itl = member->dev.tdev.internalITL;
    disk->flags = RPQ_D_ONLINE;
    disk->memberCount = 1;
    rpqOrderSet(disk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h;
    static ITL* itl;
    if (!h) {
        fuzz::kernelUp();
        vcmMaxSno = 64;
        if (vcmPoolCreate() != 0 || lbufPoolInit(0) != 0) abort();
        member = new Member;
        TDEV* t = rpqTdevCreate(1, 0);
        if (t == nullptr) abort();
        t->blocks = kBlocks;
        t->blockSize = 512;
        disk = rpqDevOf(t);
        disk->members[0].mutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
        disk->members[0].lun = 1;
        h = new Host;
        // This nexus joins the test host to the virtual disk; the one made in Member joins the
        // disk to its member.
        itl = static_cast<ITL*>(calloc(1, sizeof(ITL)));
        vcmInitITL(itl, t, &h->idev);
    }
    if (size < 16) return 0;
    reset();
    settleUa(itl);
    h->steps.clear();
    h->toHost.clear();
    h->fromHost.assign(data + 16, data + size);
    SNO* sno = command(itl, {}, 1);
    if (sno == nullptr || sno->cdb == nullptr) abort();
    memcpy(sno->cdb, data, 16);
    // Done before the length is chosen: 83h would count as a 16-byte command, but as 0 it gets 6.
    switch (sno->cdb[0]) {
        case 0x83: case 0x84: case 0xA0: case 0xC3: case 0xC4: sno->cdb[0] = 0; break;
        default: break;
    }
    int len = 6;
    // The opcode's top three bits give the length: 28h is group 1 and 10 bytes, A8h group 5 and
    // 12, 88h group 4 and 16.
    switch (sno->cdb[0] >> 5) {
        case 1: case 2: len = 10; break;
        case 4: len = 16; break;
        case 5: len = 12; break;
        default: break;
    }
    sno->cdbLen = (UINT8)len;
    sno->hostLen = (INT32)(size - 16);
    h->freeOnDone = false;
    vDiskParse(sno);
    // The CDB is reached through the SNO, so it is freed first.
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return 0;
}

// The disk's commands to its member reach the member directly.
namespace {
// Runs the command to its end in the caller and keeps the result in idev_data[1], where the
// completion call below finds it.
int run(SNO* sno) {
    ITL* i = sno->itl;
    if (i == nullptr || i->tdev == nullptr) return -1;
    UINT32 flags = XACT_SEND_CDB_TO_TARGET;
    void* buf = sno->buffer;
    int len = sno->direction != 0 ? sno->xferLen : 0;
    // REQUEST SENSE takes its buffer address and length from idev_data[2] and [3], not from the
    // SNO's buffer fields.
    if (sno->cdb[0] == 0x03) {
        buf = reinterpret_cast<void*>((uintptr_t)sno->idev_data[2]);
        len = (int)sno->idev_data[3];
        flags |= XACT_GET_DATA_FROM_TARGET;
    } else if (sno->direction == 1) {
        flags |= XACT_GET_DATA_FROM_TARGET;
    } else if (sno->direction == 2) {
        flags |= XACT_SEND_DATA_TO_TARGET;
    }
    int r = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, flags, buf, len, 0, 60);
    sno->done = r == 0 ? len : 0;
    sno->idev_data[1] = (UINT32)r;
    return r;
}
}  // namespace

// The linker's wrap option sends calls of scSnoCmd and its variants here, so no other task is
// needed to run them.
extern "C" int __wrap_scSnoCmd(SNO* sno) { return run(sno); }
extern "C" int __wrap_scSnoCmdTimeout(SNO* sno, int) { return run(sno); }
// The result is dropped here, even a failure; scSnoCmdComplete hands it over later.
extern "C" int __wrap_scSnoCmdNoWait(SNO* sno) { return run(sno), 0; }
extern "C" int __wrap_scSnoCmdComplete(SNO* sno) { return (INT32)sno->idev_data[1]; }
extern "C" int __wrap_scWait(SNO*, int) { return OK; }
