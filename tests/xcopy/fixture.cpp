// The data mover's test host, disks, tapes and list builders.
#include "xcopy/fixture.h"

#include <errno.h>
#include <string.h>

#include "core/amem.h"
#include "core/lbuf.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"

namespace xc {

// Writes only the low 16 bits of x, high byte first, so 65536 is stored as 0. The bytes at and at
// + 1 must already exist, because indexing does not grow the vector.
void be16(std::vector<UINT8>& v, size_t at, UINT32 x) {
    v[at] = (UINT8)(x >> 8);
    v[at + 1] = (UINT8)x;
}

// The shift runs 24, 16, 8, 0, so 0x01020304 is stored as the bytes 1, 2, 3, 4.
void be32(std::vector<UINT8>& v, size_t at, UINT32 x) {
    for (int i = 0; i < 4; i++) v[at + (size_t)i] = (UINT8)(x >> (24 - 8 * i));
}

// The entry handler captures this, so a Unit must keep its address for as long as its device is in
// use. A test may replace dev.entry with its own function and still call entry() from it.
Unit::Unit(bool tape, int l, UINT32 blocks, UINT32 blockSize, bool mapped)
    : dev(tape ? TDEV_TYPE_SEQUENTIAL : TDEV_TYPE_DISK), lun(l), bs(blockSize) {
    dev.tdev.blockSize = tape ? 0 : bs;
    dev.tdev.blocks = blocks;
    if (!tape) {
        disk.resize((size_t)blocks * bs);
        // The LUN and the block number both shift the pattern, so a copy from the wrong disk or
        // the neighbouring block shows up. On LUN 1 byte 0 is 31 and byte 512 is 32, since 512 * 7
        // is a multiple of 256. The pattern repeats every 256 blocks of 512 bytes.
        for (size_t i = 0; i < disk.size(); i++) disk[i] = (UINT8)(i * 7 + (i >> 9) + (UINT32)l * 31);
    }
    dev.entry = [this](XACT* x) { return entry(x); };
    dev.tdev.internalITL = rt::nexus(internal, dev);
    rt::settleUa(dev.tdev.internalITL);
    if (mapped) rt::present(l, &dev.tdev);
}

// Builds 18 bytes of fixed-format sense and leaves them on the nexus the command came through. It
// only prepares the sense; the caller must still return status 2.
void Unit::check(XACT* x, UINT8 key, UINT8 asc, UINT8 flags, UINT32 info) {
    memset(sense, 0, sizeof sense);
    // F0h marks the information bytes as valid. The incorrect length flag (20h) forces it even
    // when info is 0.
    sense[0] = info != 0 || (flags & 0x20) ? 0xF0 : 0x70;
    sense[2] = (UINT8)(key | flags);
    for (int i = 0; i < 4; i++) sense[3 + i] = (UINT8)(info >> (24 - 8 * i));
    sense[7] = 10;
    sense[12] = asc;
    memcpy(x->itl->sense, sense, 18);
    x->itl->senseLen = 18;
    x->itl->flags |= ITL_FLAG_SENSE_VALID;
}

// Carries out one command and returns its SCSI status: 0 good, 2 CHECK CONDITION, 8 BUSY. The CDB
// is logged before anything can fail, so cdbs also holds the commands that were refused.
int Unit::entry(XACT* x) {
    const UINT8* c = x->cdb;
    cdbs.emplace_back(c, c + x->cdbLen);
    UINT8* buf = static_cast<UINT8*>(x->buffer);
    x->residual = 0;
    // REQUEST SENSE is answered ahead of the injected failures, so fetching sense does not use up
    // a busyNext or failNext count.
    if (c[0] == 0x03) {
        // The sense went with the CHECK CONDITION: the device has none left.
        static const UINT8 none[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
        memset(buf, 0, (size_t)x->length);
        memcpy(buf, none, std::min<size_t>(18, (size_t)x->length));
        memset(sense, 0, sizeof sense);
        return 0;
    }
    // With both counters set, the BUSY answers come first and the failures follow.
    if (busyNext > 0) return busyNext--, 8;
    if (failNext > 0) {
        failNext--;
        check(x, failKey, failAsc);
        return 2;
    }
    switch (c[0]) {
        case 0x00: return 0;
        case 0x12:
            memset(buf, 0, (size_t)x->length);
            // The page is filled in only if the buffer takes the 8 header bytes and the whole
            // identifier; otherwise the answer stays all zeros. An 8-character identifier gives
            // page length 12 and 16 bytes in all.
            if ((c[1] & 1) && c[2] == 0x83 && !iden.empty() && x->length >= 8 + (int)iden.size()) {
                buf[0] = (UINT8)dev.tdev.DeviceType;
                buf[1] = 0x83;
                buf[3] = (UINT8)(4 + iden.size());
                buf[4] = 0x02;  // ASCII
                buf[5] = 0x01;  // logical unit, T10 vendor identification
                buf[7] = (UINT8)iden.size();
                memcpy(buf + 8, iden.data(), iden.size());
            }
            return 0;
        case 0x28:
        case 0x2A: {
            UINT32 lba = ((UINT32)c[2] << 24) | ((UINT32)c[3] << 16) | ((UINT32)c[4] << 8) | c[5];
            UINT32 n = ((UINT32)c[7] << 8) | c[8];
            if ((UINT64)(lba + n) * bs > disk.size()) return check(x, 5, 0x21), 2;
            // Reads count from 1, and only those within the disk. failRead = 3 fails the third
            // read alone; later reads succeed again.
            if (c[0] == 0x28 && ++reads == failRead) return check(x, 3, 0x11), 2;
            // A device moves what its CDB says, into whatever buffer it got.
            if (c[0] == 0x28) {
                memcpy(buf, disk.data() + (size_t)lba * bs, (size_t)n * bs);
            } else {
                memcpy(disk.data() + (size_t)lba * bs, buf, (size_t)n * bs);
            }
            return 0;
        }
        case 0x0A: {
            UINT32 n = ((UINT32)c[2] << 16) | ((UINT32)c[3] << 8) | c[4];
            if (writeDelay > 0) taskDelay(writeDelay);
            // A write drops every record from the current position on, as on a real tape: at
            // position 2 of 5 records, one write leaves 3.
            records.resize(pos);
            records.emplace_back(buf, buf + n);
            pos++;
            return 0;
        }
        case 0x08: {
            UINT32 n = ((UINT32)c[2] << 16) | ((UINT32)c[3] << 8) | c[4];
            if (pos >= records.size()) return check(x, 8, 0x00), 2;  // BLANK CHECK
            // The position moves past the record even when its length does not match, so the next
            // read gets the following record.
            const auto& r = records[pos++];
            memcpy(buf, r.data(), std::min<size_t>(n, r.size()));
            if (r.size() != n) {
                // The information field is the requested length minus the record's: reading 4096
                // from a 3584-byte record gives 512. A longer record gives a negative number in
                // two's complement. A nonzero iliInfo replaces the computed value.
                check(x, 0, 0, 0x20, iliInfo != 0 ? iliInfo : (UINT32)((INT32)n - (INT32)r.size()));
                return 2;
            }
            return 0;
        }
        // WRITE FILEMARKS, SPACE and LOCATE succeed without moving pos; tests check them through
        // cdbs.
        case 0x10:
        case 0x11:
        case 0x2B: return 0;
        default: return check(x, 5, 0x20), 2;
    }
}

// LUN 0 must be the first unit, because itl is a nexus on its device. Tests that rebuild their
// units between rounds shrink the list to one entry, never to none.
void Copy::SetUp() {
    vcmMaxSno = 64;
    ASSERT_EQ(vcmPoolCreate(), 0);
    ASSERT_EQ(lbufPoolInit(0), 0);
    ASSERT_EQ(dmvMonInit(), 0);
    ktest::step(5);  // a start tick of 0 names no copy
    h.doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // The host reaches its copies through router LUN 0's nexus.
    Unit& d0 = disk(0, 64);
    itl = rt::nexus(h, d0.dev);
    rt::settleUa(itl);
}

// The reference stays valid while further units are added, since the list holds pointers, but ends
// when the unit is removed from it.
Unit& Copy::disk(int lun, UINT32 blocks, UINT32 blockSize) {
    units.push_back(std::make_unique<Unit>(false, lun, blocks, blockSize));
    return *units.back();
}

Unit& Copy::tape(int lun) {
    units.push_back(std::make_unique<Unit>(true, lun, 0));
    return *units.back();
}

// Sends the list as the host behind the chosen nexus, so passing on makes another host the sender.
// Its recorded steps are cleared first, so lastStatus() speaks of this command only.
int Copy::runCdb(const std::vector<UINT8>& cdb, const std::vector<UINT8>& list, ITL* on) {
    ITL* i = on != nullptr ? on : itl;
    rt::Host* host = static_cast<rt::Host*>(i->idev->handle);
    host->fromHost = list;
    host->steps.clear();
    SNO* sno = rt::command(i, {}, ++tag);
    memcpy(sno->cdb, cdb.data(), cdb.size());
    sno->cdbLen = (UINT8)cdb.size();
    sno->hostLen = (INT32)list.size();
    // A BUSY start returns before the wait. Any other result waits for doneSem without a timeout.
    if (dmvTaskSpawn(sno) == 8) return 8;
    semTake(host->doneSem, WAIT_FOREVER);
    return host->lastStatus();
}

int Copy::run(const std::vector<UINT8>& list, ITL* on) {
    std::vector<UINT8> cdb(16, 0);
    cdb[0] = 0x83;
    be32(cdb, 10, (UINT32)list.size());
    return runCdb(cdb, list, on);
}

// Runs in the caller's task with no spawn or wait, so data and status are ready on return. The
// result is a copy and outlasts the next call, which clears toHost.
std::vector<UINT8> Copy::rcr(int action, int listId, UINT32 alloc, int* status, ITL* on) {
    ITL* i = on != nullptr ? on : itl;
    rt::Host* host = static_cast<rt::Host*>(i->idev->handle);
    host->toHost.clear();
    host->steps.clear();
    SNO* sno = rt::command(i, {0x84, (UINT8)action, (UINT8)listId, 0, 0, 0, 0, 0, 0, 0, (UINT8)(alloc >> 24),
                               (UINT8)(alloc >> 16), (UINT8)(alloc >> 8), (UINT8)alloc, 0, 0},
                           ++tag);
    dmvReceiveCopyResults(sno);
    if (status != nullptr) *status = host->lastStatus();
    vcmFreeSno(sno);
    return host->toHost;
}

std::string Copy::sense() const { return rt::senseOf(itl); }

// Reads the field pointer from sense bytes 16 and 17 without checking its valid bit in byte 15, so
// it means something only after a refusal that sets one.
UINT32 Copy::field() const { return ((UINT32)itl->sense[16] << 8) | itl->sense[17]; }

// Segments name targets by the order of these calls, starting at 0. The last four bytes hold the
// flags and a 24-bit block length. In a T10 list the first target's flags are at list offset 16 +
// 28 = 44.
List& List::lunTarget(int lun, UINT8 type, UINT8 devFlags, UINT32 blockLen) {
    std::vector<UINT8> d(t10 ? 32 : 24, 0);
    d[0] = 0xE0;
    d[1] = type;
    if (t10) {
        be16(d, 4, (UINT32)lun);
    } else {
        d[3] = 20;
        be16(d, 12, (UINT32)lun);
    }
    size_t ds = t10 ? 28 : 20;
    d[ds] = devFlags;
    d[ds + 1] = (UINT8)(blockLen >> 16);
    d[ds + 2] = (UINT8)(blockLen >> 8);
    d[ds + 3] = (UINT8)blockLen;
    targets.insert(targets.end(), d.begin(), d.end());
    return *this;
}

// Appends the bytes unchecked, which lets tests add malformed segments.
List& List::seg(std::vector<UINT8> s) {
    segments.insert(segments.end(), s.begin(), s.end());
    return *this;
}

// The header lengths come from the actual contents, so a test that wants them wrong alters the
// result. Two targets and one block segment make 16 + 64 + 28 = 108 bytes in T10 form, 8 + 48 + 20
// = 76 in the older one.
std::vector<UINT8> List::bytes() const {
    std::vector<UINT8> v(t10 ? 16 : 8, 0);
    v[0] = id;
    v[1] = flags;
    be16(v, 2, (UINT32)targets.size());
    if (t10) {
        be32(v, 8, (UINT32)segments.size());
        be32(v, 12, (UINT32)inlineData.size());
    } else {
        be32(v, 4, (UINT32)segments.size());
    }
    v.insert(v.end(), targets.begin(), targets.end());
    v.insert(v.end(), segments.begin(), segments.end());
    v.insert(v.end(), inlineData.begin(), inlineData.end());
    return v;
}

namespace {
// total includes the 4 bytes up to and including the length field, which therefore holds total -
// 4: 24 for a 28-byte segment. The older format has one byte for it.
std::vector<UINT8> head(bool t10, int code, size_t total, int s, int d, UINT8 flags) {
    std::vector<UINT8> v(total, 0);
    v[0] = (UINT8)code;
    v[1] = flags;
    if (t10) {
        be16(v, 2, (UINT32)total - 4);
    } else {
        v[3] = (UINT8)(total - 4);
    }
    be16(v, 4, (UINT32)s);
    be16(v, 6, (UINT32)d);
    return v;
}
}  // namespace

std::vector<UINT8> blockToBlock(bool t10, int s, int d, UINT32 blocks, UINT32 srcLba, UINT32 dstLba, UINT8 flags) {
    auto v = head(t10, 0x02, t10 ? 28 : 20, s, d, flags);
    be16(v, 10, blocks);
    // T10 LBAs are 8 bytes wide, at 12 and 20. Only their low halves are written, and the high
    // halves stay 0.
    be32(v, t10 ? 16 : 12, srcLba);
    be32(v, t10 ? 24 : 16, dstLba);
    return v;
}

// Both directions share this layout; lba belongs to whichever side is the disk, the source for
// code 00h and the destination for 01h.
static std::vector<UINT8> blockStream(bool t10, int code, int s, int d, UINT32 blocks, UINT32 lba, UINT32 xfer,
                                      UINT8 flags) {
    auto v = head(t10, code, t10 ? 24 : 20, s, d, flags);
    v[9] = (UINT8)(xfer >> 16);
    v[10] = (UINT8)(xfer >> 8);
    v[11] = (UINT8)xfer;
    be16(v, 14, blocks);
    be32(v, t10 ? 20 : 16, lba);
    return v;
}

std::vector<UINT8> blockToStream(bool t10, int s, int d, UINT32 blocks, UINT32 lba, UINT32 xfer, UINT8 flags) {
    return blockStream(t10, 0x00, s, d, blocks, lba, xfer, flags);
}

std::vector<UINT8> streamToBlock(bool t10, int s, int d, UINT32 blocks, UINT32 lba, UINT32 xfer, UINT8 flags) {
    return blockStream(t10, 0x01, s, d, blocks, lba, xfer, flags);
}

// The destination index is FFFFh because no target is written. 3000 bytes with xfer 1000 take
// three 1000-byte records.
std::vector<UINT8> streamToDiscard(bool t10, int code, int s, UINT32 bytes, UINT32 xfer) {
    auto v = head(t10, code, 16, s, 0xFFFF, 0);
    be32(v, 8, xfer);
    be32(v, 12, bytes);
    return v;
}

}  // namespace xc

// The copy's own commands reach the test devices directly, the device step
// alone, as a device handler would carry them: the routing core's tasks
// and the devices' parse are not part of these tests.
int xc::itlLookups = 0;

// The __wrap_ prefix is the linker's --wrap convention: calls to t_itlGet land here. Lookups of
// unmapped LUNs are counted too and return null.
extern "C" ITL* __wrap_t_itlGet(int lun) {
    xc::itlLookups++;
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    return tdev != nullptr ? scItlGet(tdev) : nullptr;
}

extern "C" int __wrap_scSnoCmd(SNO* sno) { return rt::internalCommand(sno); }

// The map's INQUIRY of a device (an identification descriptor's search)
// takes the same way, through the internal host side's words.
extern "C" int sendInq(TDEV* tdev, UINT8* buf, int len, int evpd, int page) {
    ITL* i = tdev != nullptr ? scItlGet(tdev) : nullptr;
    // A length of 0 asks for the standard 36 bytes, both in the CDB and in the transfer length
    // below.
    SNO* sno = i != nullptr ? rt::command(i, {0x12, (UINT8)evpd, (UINT8)page, 0, (UINT8)(len ? len : 36), 0}, 0)
                            : nullptr;
    if (sno == nullptr) return -1;
    sno->cdbLen = 6;
    sno->buffer = nullptr;
    sno->idev_data[2] = (UINT32)(uintptr_t)buf;
    sno->idev_data[3] = (UINT32)(len ? len : 36);
    int r = rt::internalCommand(sno);
    // The CDB is released first, since its pointer is held in the SNO.
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return r;
}
