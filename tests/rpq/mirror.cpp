// The memory disks, router LUN 0 and the host of the mirror tests.
#include "mirror.h"

#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "pf/task.h"
#include "scsi/scsicomm.h"
#include "xcopy/dmv.h"

namespace rq {

namespace {

// What a disk handler does with a command from the router: the CDB to the
// device with the data the SNO carries, then the status.
int ramParse(SNO* s) {
    // The CDB and the status always travel; data phases are added by direction, 1 from the device
    // to the host and 2 from the host to the device. With direction 0 the length is forced to 0.
    UINT32 f = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;
    int len = s->direction != 0 ? s->xferLen : 0;
    // REQUEST SENSE takes its length from the allocation byte of the CDB, whatever direction the
    // SNO carries.
    if (s->cdb[0] == 0x03) {
        f |= XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST;
        return vcmCmdEntry(s, s->cdb, 6, f, s->buffer, s->cdb[4], 0, 30);
    }
    if (s->direction == 1) f |= XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST;
    if (s->direction == 2) f |= XACT_SEND_DATA_TO_TARGET | XACT_GET_DATA_FROM_HOST;
    return vcmCmdEntry(s, s->cdb, s->cdbLen, f, s->buffer, len, 0, 30);
}

// Six-byte CDBs hold a 21-bit address, with the top three bits of byte 1 masked off, and a count
// byte in which 0 means 256 blocks.
void lba6(const UINT8* c, UINT32* lba, UINT32* n) {
    *lba = ((UINT32)(c[1] & 0x1F) << 16) | ((UINT32)c[2] << 8) | c[3];
    *n = c[4] ? c[4] : 256;
}

}  // namespace

// i * 13 alone repeats after 256 bytes, which would make all 512-byte blocks alike. The second
// term shifts each block by 7: with seed 1, block 0 starts with 1 and block 1 with 8, so misplaced
// blocks show up.
std::vector<UINT8> pattern(size_t n, UINT8 seed) {
    std::vector<UINT8> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (UINT8)(i * 13 + (i >> 9) * 7 + seed);
    return v;
}

// A nonzero held count limits the memory while the full capacity is still reported, so a large
// disk can be presented cheaply; blocks past the held part are answered as out of range.
RamDisk::RamDisk(int lun, UINT32 blocks, UINT32 blockSize, UINT32 held)
    : dev(TDEV_TYPE_DISK), data((size_t)(held != 0 ? held : blocks) * blockSize, 0), bs(blockSize) {
    dev.tdev.blocks = blocks - 1;  // as READ CAPACITY answers: the last block's address
    dev.tdev.blockSize = blockSize;
    dev.tdev.inquiry[0] = 0;
    // The handler captures this, so the object must stay at its address as long as the device is
    // in use.
    dev.entry = [this](XACT* x) { return entry(x); };
    dev.parse = ramParse;
    devices[lun] = &dev.tdev;
}

// Builds 18 bytes of fixed-format sense (8 plus the additional length of 10) and returns 2, CHECK
// CONDITION. The sense goes to the nexus and also stays in the disk for a later REQUEST SENSE.
int RamDisk::check(XACT* x, UINT8 key, UINT8 asc, UINT8 ascq) {
    memset(sense, 0, sizeof sense);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    memcpy(x->itl->sense, sense, 18);
    x->itl->senseLen = 18;
    x->itl->flags |= ITL_FLAG_SENSE_VALID;
    return 2;
}

int RamDisk::count(UINT8 op) const {
    int n = 0;
    for (const auto& c : cdbs) n += c[0] == op;
    return n;
}

int RamDisk::entry(XACT* x) {
    const UINT8* c = x->cdb;
    // Logged before any check, so count() includes commands that are then failed or held.
    cdbs.emplace_back(c, c + x->cdbLen);
    UINT8* buf = static_cast<UINT8*>(x->buffer);
    x->residual = 0;
    // Answered ahead of the failure switches, so sense can be fetched from a dead disk and does
    // not use up one of the failNext errors.
    if (c[0] == 0x03) {
        memset(buf, 0, (size_t)x->length);
        memcpy(buf, sense, std::min<size_t>(18, (size_t)x->length));
        return 0;
    }
    if (dead) return check(x, 2, 0x04, 0x00);
    // Tag 0 marks the writes of the copy; those pass, and just the host's writes wait here. held
    // tells the test that one has arrived.
    if (holdWrites && x->sno->tag != 0 && (c[0] == 0x0A || c[0] == 0x2A || c[0] == 0xAA)) {
        held++;
        while (holdWrites) taskDelay(1);
    }
    if (failNext > 0) {
        failNext--;
        return check(x, failKey, failAsc);
    }
    UINT32 lba = 0, n = 0;
    switch (c[0]) {
        case 0x08: case 0x0A: lba6(c, &lba, &n); break;
        case 0x28: case 0x2A: case 0x2E: case 0x2F: case 0x35: case 0x41:
            lba = bfGetBe32(c + 2), n = bfGetBe16(c + 7);
            break;
        case 0xA8: case 0xAA: lba = bfGetBe32(c + 2), n = bfGetBe32(c + 6); break;
        case 0x00: return 0;
        default: return check(x, 5, 0x20);
    }
    // The sum is made in 64 bits: in 32, address 0xFFFFFFFF plus 1 block would wrap to 0 and pass.
    if ((UINT64)lba + n > data.size() / bs) return check(x, 5, 0x21);
    bool copyWrite = x->sno->tag == 0 && (c[0] == 0x0A || c[0] == 0x2A || c[0] == 0xAA);
    // The delays come before the data is touched, so during the wait the disk still holds its old
    // contents. hostDelay also slows the host's reads.
    if (copyWrite && copyDelay > 0) taskDelay(copyDelay);
    if (x->sno->tag != 0 && hostDelay > 0) taskDelay(hostDelay);
    UINT8* at = data.data() + (size_t)lba * bs;
    switch (c[0]) {
        case 0x08: case 0x28: case 0xA8: memcpy(buf, at, (size_t)n * bs); break;
        case 0x0A: case 0x2A: case 0x2E: case 0xAA: memcpy(at, buf, (size_t)n * bs); break;
        // WRITE SAME carries a single block, which is repeated n times.
        case 0x41:
            for (UINT32 k = 0; k < n; k++) memcpy(at + (size_t)k * bs, buf, bs);
            break;
        case 0x2F:
            // Data is compared only if the byte-check bit is set; a difference gives MISCOMPARE
            // (key 14). Otherwise the range check above was the whole test.
            if ((c[1] & 0x02) && memcmp(at, buf, (size_t)n * bs) != 0) return check(x, 14, 0x1D);
            break;
        default: break;
    }
    return 0;
}

void Mirror::SetUp() {
    Fixture::SetUp();
    // Below every task of the router, so that the clock may step while a
    // host command waits (ktest::stepped).
    taskPrioritySet(0, 200);
    vcmMaxSno = 128;
    ASSERT_EQ(0, vcmInit());
    ASSERT_EQ(0, lbufPoolInit(0));
    ASSERT_EQ(0, dmvMonInit());
    ktest::step(5);
    // Router LUN 0: the router's copy manager.
    lun0.parse = [](SNO* s) { return scsicommParse(s); };
    // Must follow Fixture::SetUp, which empties the device map.
    devices[0] = &lun0.tdev;
    ASSERT_EQ(0, rpqFileCreate());
    start();
    ASSERT_EQ(RPQ_STATE_RUNNING, rpqState);
}

void Mirror::TearDown() {
    // A copy may still be running when a test ends; it has to finish before the base fixture
    // deletes the disks it works on.
    for (int i = 0; rpqPerTab != nullptr && i < RPQ_MAX_DEVS; i++)
        if (RpqDevice* d = rpqPerTab[i].pInfo) settleSync(d);
    Fixture::TearDown();
}

RamDisk& Mirror::ram(int lun, UINT32 blocks, UINT32 blockSize, UINT32 held) {
    // Held by pointer, so the returned reference and the disk's own captured address stay good
    // when the vector grows.
    rams.push_back(std::make_unique<RamDisk>(lun, blocks, blockSize, held));
    return *rams.back();
}

// Builds disk 1 with luns[0] as primary and brings the others in one at a time, each synchronised
// before the next is added. It returns null unless the new disk gets id 1, so it serves for the
// first disk of a test.
RpqDevice* Mirror::mirror(const std::vector<int>& luns, UINT32 blocks, UINT32 blockSize, UINT32 held) {
    for (size_t k = 0; k < luns.size(); k++) ram(luns[k], blocks, blockSize, held);
    RamDisk& first = *rams[rams.size() - luns.size()];
    // The primary gets a pattern while the others stay zero, so equal contents later show that a
    // copy took place.
    first.data = pattern(first.data.size(), 1);
    if (rpqCreate(0, 0, luns[0]) != 1) return nullptr;
    RpqDevice* d = dev(1);
    for (size_t k = 1; k < luns.size(); k++) {
        // luns[k] becomes member k + 1, the primary being member 1. An added member is offline
        // until the resume asks for its synchronisation.
        if (rpqMemberAdd(1, luns[k], 0, 0) != 0 || rpqMemberResume(1, (int)k + 1) != 0) return nullptr;
        settleSync(d);
    }
    itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    vcmInitITL(itl, d->tdev, &h.idev);
    rt::settleUa(itl);
    return d;
}

// Sends one command to the virtual disk as the host would and returns its status. A negative
// hostLen means the size of the outgoing data, so reads must pass their length.
int Mirror::cmd(std::vector<UINT8> cdb, const std::vector<UINT8>& out, int hostLen) {
    h.toHost.clear();
    h.steps.clear();
    h.fromHost = out;
    SNO* sno = rt::command(itl, {}, ++tag);
    memcpy(sno->cdb, cdb.data(), cdb.size());
    sno->cdbLen = (UINT8)cdb.size();
    sno->hostLen = hostLen >= 0 ? hostLen : (INT32)out.size();
    // Old sense is marked invalid first, so a valid flag afterwards belongs to this command. The
    // flags are changed by read and write back, hence the lock.
    UINT32 key = fastIntLock();
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    fastIntUnlock(key);
    vDiskParse(sno);
    // The CDB is freed on its own, and before the SNO through which it is reached.
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return h.lastStatus();
}

int Mirror::write10(UINT32 lba, const std::vector<UINT8>& data) {
    // Whole 512-byte blocks are counted: 1024 bytes give n = 2. The CDB count has 16 bits, so n
    // must stay below 65536.
    UINT32 n = (UINT32)data.size() / 512;
    return cmd({0x2A, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, (UINT8)(n >> 8),
                (UINT8)n, 0},
               data);
}

int Mirror::read10(UINT32 lba, UINT32 n) {
    // Sends no data, so the expected length is given outright: 8 blocks make 4096 bytes.
    return cmd({0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, (UINT8)(n >> 8),
                (UINT8)n, 0},
               {}, (int)n * 512);
}

std::vector<std::vector<UINT32>> Mirror::posted(int code) const {
    std::vector<std::vector<UINT32>> out;
    for (const auto& e : events)
        if (e.first == code) out.push_back(e.second);
    return out;
}

// Waits until no copy task runs and no member still asks for one. Looking at syncTid alone could
// end the wait between a resync request and the start of its task. Requests of suspended members
// are not waited for, and after 2000 clock steps the test is failed.
void Mirror::settleSync(RpqDevice* d) {
    for (int i = 0; i < 2000; i++) {
        ktest::settle();
        if (d->syncTid == -1) {
            bool waiting = false;
            for (const RpqMember& m : d->members)
                waiting |= (m.flags & RPQ_M_VALID) && (m.flags & RPQ_M_RESYNC_REQ) && !(m.flags & RPQ_M_SUSPENDED);
            if (!waiting) return;
        }
        ktest::step(1);
    }
    ADD_FAILURE() << "the synchronisation did not end";
}

}  // namespace rq
