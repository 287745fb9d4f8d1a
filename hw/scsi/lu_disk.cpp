// The direct-access logical unit: a disk of any block size (512, 520,
// 2048 ...), and the optical and write-once (WORM) units built on it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hw/scsi/lu_block.h"
#include "hw/scsi/lu_common.h"

namespace {

// Size of the grown list. REASSIGN BLOCKS fails with a hardware error once it is full, and FORMAT
// UNIT empties it.
const int MAX_DEFECTS = 64;
// Made-up geometry of 1008 blocks per cylinder, used by the mode pages and by the defect list
// formats. Both must use the same numbers, or a host would turn a defect address into the wrong
// block.
const int HEADS = 16, SECTORS = 63;

// State behind lu->priv, shared by the disk, optical and WORM kinds. Bytes in the store are
// addressed as LBA times bs, so bs, blocks and store.size have to change together, as the format
// step in dataOut does.
struct Disk {
    LuBlocks store;
    UINT32 bs;
    UINT32 newBs;        // block length a MODE SELECT asked for, taken by FORMAT UNIT
    UINT64 blocks;
    int worm, optical, removable, writeProtect;
    // ready() tests both: present is cleared by an eject or unload, stopped by itself means the
    // medium is there but needs START UNIT.
    int present, stopped;
    // Sized in init for a WORM unit alone and left empty for the other kinds, so test worm before
    // indexing it.
    std::vector<UINT8> written;  // WORM: a bit per block
    UINT32 grown[MAX_DEFECTS];
    int grownCount;
    char file[256];
};

Disk* D(HwLu* lu) { return (Disk*)lu->priv; }

// ---- the command's LBA and transfer length

struct Rw {
    UINT64 lba;
    UINT32 n;
};

// Decodes the READ, WRITE and VERIFY families; -1 after a CHECK CONDITION.
int rwDecode(HwLu* lu, HwLuTask* t, Rw* rw) {
    const UINT8* c = t->cdb;
    switch (luCdbLength(c[0])) {
    case 6:
        rw->lba = ((UINT32)(c[1] & 0x1F) << 16) | (UINT32)c[2] << 8 | c[3];
        // A zero count in the 6-byte form means 256 blocks, while in the longer forms zero stays
        // zero and moves no data.
        rw->n = c[4] ? c[4] : 256;
        break;
    case 10:
        if ((c[1] & 0x01) && !lu->id.reladr) return luBadField(t, 1, 1, 0);
        rw->lba = bfGetBe32(c + 2);
        rw->n = bfGetBe16(c + 7);
        break;
    case 12:
        rw->lba = bfGetBe32(c + 2);
        rw->n = bfGetBe32(c + 6);
        break;
    case 16:
        rw->lba = (UINT64)bfGetBe32(c + 2) << 32 | bfGetBe32(c + 6);
        rw->n = bfGetBe32(c + 10);
        break;
    default: return luIllegal(t, 0x20, 0x00);
    }
    if (luCdbLength(c[0]) != 6 && (c[1] & 0xE0)) return luBadField(t, 1, 1, 7);  // protection
    Disk* d = D(lu);
    // Subtracting instead of adding keeps a huge LBA from wrapping past the check. With 65536
    // blocks, LBA 65535 and count 1 passes, count 2 fails, and LBA 65536 passes with count 0
    // alone.
    if (rw->lba > d->blocks || rw->n > d->blocks - rw->lba) return luIllegal(t, 0x21, 0x00);
    UINT64 bytes = (UINT64)rw->n * d->bs;
    // Task lengths are 32 bits wide. The 6- and 10-byte forms cannot get here, since 65535 blocks
    // of 65536 bytes still fit, so the field named is the count of the 12-byte form (byte 6) or of
    // the 16-byte form (byte 10).
    if (bytes > 0xFFFFFFFFULL) return luBadField(t, 1, luCdbLength(c[0]) == 16 ? 10 : 6, -1);
    return 0;
}

// One bit per block, lowest bit first: LBA 10 is bit 2 of byte 1.
bool wormWritten(Disk* d, UINT64 lba) { return d->written[(size_t)(lba >> 3)] & (1 << (lba & 7)); }

// Returns nonzero after setting a CHECK CONDITION, so callers just return. A missing medium is
// reported ahead of a stopped unit. It is also the table's ready slot.
int ready(HwLu* lu, HwLuTask* t) {
    Disk* d = D(lu);
    if (!d->present) return luCheck(t, HW_LU_NOT_READY, 0x3A, 0x00);  // MEDIUM NOT PRESENT
    if (d->stopped) return luCheck(t, HW_LU_NOT_READY, 0x04, 0x02);  // INITIALIZING COMMAND REQUIRED
    return 0;
}

// Sends the good blocks in front of the first unreadable or blank one, then ends with the error.
// For a read of 8 blocks at LBA 100 with a fault at 103, three blocks go out and INFORMATION holds
// 103.
void readCmd(HwLu* lu, HwLuTask* t) {
    Rw rw;
    if (ready(lu, t) || rwDecode(lu, t, &rw)) return;
    Disk* d = D(lu);
    UINT64 bad;
    UINT32 n = rw.n;
    if (luMediumFault(lu, rw.lba, rw.n, &bad)) n = (UINT32)(bad - rw.lba);
    UINT64 blank = 0;
    bool isBlank = false;
    // The scan covers just the blocks left in front of a medium fault, so a blank block found here
    // comes before the fault and is the one reported.
    if (d->worm)
        for (UINT32 i = 0; i < n; i++)
            if (!wormWritten(d, rw.lba + i)) {
                blank = rw.lba + i;
                isBlank = true;
                n = i;
                break;
            }
    luStreamIn(t, rw.lba * d->bs, n * d->bs);
    if (isBlank) {
        luCheckInfo(t, HW_LU_BLANK_CHECK, 0x00, 0x00, (UINT32)blank, 0);
        // The check has set the task's ending, so the data phase and the remaining length are put
        // back for the blocks that precede the error. With none, the task goes straight to status.
        // streamDone later leaves the error status alone.
        t->phase = n ? HW_LU_DATA_IN : HW_LU_STATUS;
        t->left = n * d->bs;
    } else if (n < rw.n) {
        luCheckInfo(t, HW_LU_MEDIUM_ERROR, 0x11, 0x00, (UINT32)bad, 0);  // UNRECOVERED READ ERROR
        t->phase = n ? HW_LU_DATA_IN : HW_LU_STATUS;
        t->left = n * d->bs;
    }
}

void writeCmd(HwLu* lu, HwLuTask* t) {
    Rw rw;
    if (ready(lu, t) || rwDecode(lu, t, &rw)) return;
    Disk* d = D(lu);
    if (d->writeProtect) return (void)luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00);  // WRITE PROTECTED
    // The whole range is checked before any data moves, so one written block refuses the command
    // and nothing is stored. writeData sets the bits as data arrives, which is why the test
    // belongs here and not there.
    if (d->worm)
        for (UINT32 i = 0; i < rw.n; i++)
            if (wormWritten(d, rw.lba + i)) {
                luCheckInfo(t, HW_LU_BLANK_CHECK, 0x00, 0x00, (UINT32)(rw.lba + i), 0);
                return;
            }
    luStreamOut(t, rw.lba * d->bs, rw.n * d->bs);
}

// Without the byte check bit this looks for injected medium faults and ends at once. With it, the
// host's data is collected first and dataOut compares it with the store.
void verifyCmd(HwLu* lu, HwLuTask* t) {
    Rw rw;
    if (ready(lu, t) || rwDecode(lu, t, &rw)) return;
    Disk* d = D(lu);
    UINT64 bad;
    if (luMediumFault(lu, rw.lba, rw.n, &bad))
        return (void)luCheckInfo(t, HW_LU_MEDIUM_ERROR, 0x11, 0x00, (UINT32)bad, 0);
    if (!(t->cdb[1] & 0x02)) return luGood(t);  // medium verification only
    // The 64-bit LBA is kept in two halves for dataOut, which recognises VERIFY by its opcode and
    // not by aux[2].
    t->aux[0] = (UINT32)rw.lba;
    t->aux[1] = (UINT32)(rw.lba >> 32);
    luCollect(t, rw.n * d->bs);
}

void capacity10(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    // An LBA is accepted only when bit 0 of byte 8 is set, and even then the answer is the last
    // block of the whole medium.
    if (!(c[8] & 0x01) && bfGetBe32(c + 2)) return (void)luBadField(t, 1, 2, -1);
    if (ready(lu, t)) return;
    Disk* d = D(lu);
    UINT8 a[8];
    UINT64 last = d->blocks ? d->blocks - 1 : 0;
    // The reply holds the last LBA, not the count: 65536 blocks give 65535. A last LBA too big for
    // 32 bits is reported as all ones, which tells the host to use the 16-byte command.
    bfPutBe32(a, last > 0xFFFFFFFFULL ? 0xFFFFFFFF : (UINT32)last);
    bfPutBe32(a + 4, d->bs);
    luDataIn(t, a, 8, 8);
}

void capacity16(HwLu* lu, HwLuTask* t) {
    const UINT8* c = t->cdb;
    // This opcode is shared by several service actions, and only the capacity one is answered
    // here.
    if ((c[1] & 0x1F) != 0x10) return (void)luBadField(t, 1, 1, 4);
    if (ready(lu, t)) return;
    Disk* d = D(lu);
    UINT8 a[32] = {};
    UINT64 last = d->blocks ? d->blocks - 1 : 0;
    bfPutBe32(a, (UINT32)(last >> 32));
    bfPutBe32(a + 4, (UINT32)last);
    bfPutBe32(a + 8, d->bs);
    luDataIn(t, a, sizeof a, bfGetBe32(c + 10));
}

void startStop(HwLu* lu, HwLuTask* t) {
    Disk* d = D(lu);
    int start = t->cdb[4] & 0x01, loej = t->cdb[4] & 0x02;
    // Returns before the start bit is looked at, so a power condition request neither stops nor
    // starts the unit.
    if (t->cdb[4] & 0xF0) return luGood(t);  // power conditions: nothing to change here
    if (loej && d->removable) {
        if (!start) {
            // Returning here leaves both present and stopped as they were, so a refused eject does
            // not stop the unit either.
            if (lu->prevent) return (void)luIllegal(t, 0x53, 0x02);  // MEDIUM REMOVAL PREVENTED
            d->present = 0;
        } else if (!d->present) {
            d->present = 1;
        }
    }
    // Runs for ejects too, so an ejected unit is both absent and stopped. On a unit that isn't
    // removable the load/eject bit is ignored and this is the whole effect.
    d->stopped = !start;
    luGood(t);
}

// The defect list in the format asked for: block (0), bytes from index
// (4) or physical sector (5).
void readDefects(HwLu* lu, HwLuTask* t) {
    Disk* d = D(lu);
    const UINT8* c = t->cdb;
    bool twelve = c[0] == 0xB7;
    int req = (twelve ? c[1] : c[2]) & 0x1F;
    int fmt = req & 7, lists = req & 0x18;
    UINT32 alloc = twelve ? bfGetBe32(c + 6) : bfGetBe16(c + 7);
    // An unknown format falls back to the block format. The header byte below carries the format
    // really used, so the host can tell.
    if (fmt != 0 && fmt != 4 && fmt != 5) fmt = 0;
    int each = fmt == 0 ? 4 : 8, hdr = twelve ? 8 : 4;
    // The list is empty unless grown defects were asked for. The header still goes out, with a
    // length of zero.
    int count = (lists & 0x08) ? d->grownCount : 0;  // no primary defects
    std::vector<UINT8> a((size_t)(hdr + each * count), 0);
    a[1] = (UINT8)(lists | fmt);
    if (twelve)
        bfPutBe32(&a[4], (UINT32)(each * count));
    else
        bfPutBe16(&a[2], (UINT16)(each * count));
    for (int i = 0; i < count; i++) {
        UINT8* e = &a[(size_t)(hdr + each * i)];
        UINT32 lba = d->grown[i];
        if (fmt == 0) {
            bfPutBe32(e, lba);
            continue;
        }
        // LBA 12345 gives cylinder 12, head 3, sector 60, as 12 * 1008 + 3 * 63 + 60. In the index
        // format the last field is a byte offset, 60 * 512 = 30720 with 512-byte blocks.
        UINT32 cyl = lba / (HEADS * SECTORS), head = lba / SECTORS % HEADS, sec = lba % SECTORS;
        e[0] = (UINT8)(cyl >> 16);
        e[1] = (UINT8)(cyl >> 8);
        e[2] = (UINT8)cyl;
        e[3] = (UINT8)head;
        bfPutBe32(e + 4, fmt == 5 ? sec : sec * d->bs);
    }
    // The header holds the full list length while the allocation length is passed along
    // separately, so a host can learn the size with a short request first.
    luDataIn(t, a.data(), (UINT32)a.size(), alloc);
}

// Builds the mode pages: p holds the values and m the bits a MODE SELECT may change. Both buffers
// are reused, so they are cleared before each page or bits of the last one would leak in. It reads
// the Disk through lu->priv, so init must set that first.
void addPages(HwLu* lu) {
    Disk* d = D(lu);
    UINT8 p[LU_PAGE_MAX], m[LU_PAGE_MAX];
    // Read-write error recovery.
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x01;
    p[2] = 0xC0;  // AWRE, ARRE
    p[3] = 11;    // read retries
    p[8] = 11;    // write retries
    m[2] = 0xFF;
    m[3] = m[8] = 0xFF;
    m[10] = m[11] = 0xFF;
    luAddPage(lu, p, m, 12);
    // Disconnect-reconnect.
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x02;
    p[2] = 0x80;
    p[3] = 0x80;
    for (int i = 2; i < 16; i++) m[i] = 0xFF;
    luAddPage(lu, p, m, 16);
    // Format device.
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x03;
    bfPutBe16(p + 2, 1);        // tracks per zone
    bfPutBe16(p + 10, SECTORS); // sectors per track
    // The mask stays zero for this page: the block length is changed through the block descriptor
    // and FORMAT UNIT, which then rewrites these two bytes.
    bfPutBe16(p + 12, (UINT16)d->bs);
    bfPutBe16(p + 14, 1);       // interleave
    p[20] = (UINT8)(0x40 | (d->removable ? 0x20 : 0));  // hard sectors
    luAddPage(lu, p, m, 24);
    // Rigid disk geometry.
    memset(p, 0, sizeof p);
    p[0] = 0x04;
    // Rounds up so that the last part cylinder counts, and caps at the field's 24 bits: 65536
    // blocks give 66 cylinders.
    UINT32 cyl = (UINT32)std::min<UINT64>(0xFFFFFF, (d->blocks + HEADS * SECTORS - 1) / (HEADS * SECTORS));
    p[2] = (UINT8)(cyl >> 16);
    p[3] = (UINT8)(cyl >> 8);
    p[4] = (UINT8)cyl;
    p[5] = HEADS;
    bfPutBe16(p + 20, d->optical || d->worm ? 3600 : 10000);
    luAddPage(lu, p, nullptr, 24);
    // Caching.
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x08;
    bfPutBe16(p + 4, 0xFFFF);   // disable pre-fetch transfer length
    bfPutBe16(p + 8, 0xFFFF);   // maximum pre-fetch
    bfPutBe16(p + 10, 0xFFFF);  // maximum pre-fetch ceiling
    p[13] = 1;                  // cache segments
    m[2] = 0x07;                // WCE, MF, RCD
    for (int i = 4; i < 12; i++) m[i] = 0xFF;
    m[12] = 0x80;               // FSW
    m[13] = 0xFF;
    m[14] = m[15] = 0xFF;
    luAddPage(lu, p, m, 20);
    // Control.
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x0A;
    bfPutBe16(p + 10, 600);  // extended self-test completion time, s
    m[2] = 0x02;             // GLTSD
    m[4] = 0x00;
    luAddPage(lu, p, m, 12);
}

// READ LONG and WRITE LONG: the block and its length (the block and a
// 4-byte check word); -1 after a CHECK CONDITION (a wrong length gives ILI
// with the difference in INFORMATION).
int longCheck(HwLu* lu, HwLuTask* t, UINT64* lba, UINT32* n) {
    Disk* d = D(lu);
    if (ready(lu, t)) return -1;
    *lba = bfGetBe32(t->cdb + 2);
    *n = bfGetBe16(t->cdb + 7);
    if (*lba >= d->blocks) return luIllegal(t, 0x21, 0x00);
    if (*n != d->bs + 4) {
        // The difference is asked minus actual in 32-bit two's complement: asking 512 of a
        // 516-byte long block gives 0xFFFFFFFC, or -4.
        luCheckInfo(t, HW_LU_ILLEGAL_REQUEST, 0x24, 0x00, *n - (d->bs + 4), 0x20);
        luSenseKeySpecific(t, 0xC00007);
        return -1;
    }
    return 0;
}

// ---- the kind's slots

int init(HwLu* lu, const HwLuConfig* cfg, const char* stateDir) {
    (void)stateDir;
    Disk* d = new Disk();
    d->worm = cfg->kind == HW_LU_WORM;
    d->optical = cfg->kind == HW_LU_OPTICAL;
    d->bs = cfg->blockSize ? cfg->blockSize : (d->worm || d->optical ? 2048 : 512);
    d->newBs = d->bs;
    d->blocks = cfg->blocks ? cfg->blocks : 65536;
    d->removable = lu->id.removable;
    d->present = !d->removable || cfg->loaded;
    d->stopped = !d->removable && !cfg->loaded;  // a disk that waits for START UNIT
    d->writeProtect = cfg->writeProtect;
    snprintf(d->file, sizeof d->file, "%s", cfg->file);
    // Checked before the store is opened. These limits also keep blocks * bs within 2^56, so the
    // 64-bit size cannot overflow.
    if (d->bs < 256 || d->bs > 65536 || d->blocks > (1ULL << 40)) {
        delete d;
        errno = EINVAL;
        return -1;
    }
    char path[512];
    luPath(lu, cfg->file, path, sizeof path);
    if (luBlocksOpen(&d->store, path, d->blocks * d->bs) != 0) {
        // Freeing the Disk may change errno, so the reason for the failed open is saved across it.
        int e = errno;
        delete d;
        errno = e;
        return -1;
    }
    if (d->worm) d->written.assign((size_t)((d->blocks + 7) / 8), 0);
    lu->priv = d;
    addPages(lu);
    return 0;
}

void destroy(HwLu* lu) {
    Disk* d = D(lu);
    luBlocksClose(&d->store);
    delete d;
}

// Returns 1 when the opcode was dealt with, including by a CHECK CONDITION, and 0 when it is not
// one of this kind's. Commands with parameter data call luCollect and leave in aux[2] the number
// of the step that dataOut has to run.
int command(HwLu* lu, HwLuTask* t) {
    Disk* d = D(lu);
    switch (t->cdb[0]) {
    case 0x08:
    case 0x28:
    case 0xA8:
    case 0x88: readCmd(lu, t); return 1;
    case 0x0A:
    case 0x2A:
    case 0xAA:
    case 0x8A:
    case 0x2E:
    case 0xAE:
    case 0x8E:
        // WRITE AND VERIFY: the data is compared with itself once written.
        writeCmd(lu, t);
        return 1;
    case 0x2F:
    case 0xAF:
    case 0x8F: verifyCmd(lu, t); return 1;
    case 0x25: capacity10(lu, t); return 1;
    case 0x9E: capacity16(lu, t); return 1;
    case 0x35:
    case 0x91: {  // SYNCHRONIZE CACHE
        if (ready(lu, t)) return 1;
        const UINT8* c = t->cdb;
        UINT64 lba = c[0] == 0x35 ? bfGetBe32(c + 2) : (UINT64)bfGetBe32(c + 2) << 32 | bfGetBe32(c + 6);
        UINT64 n = c[0] == 0x35 ? bfGetBe16(c + 7) : bfGetBe32(c + 10);
        // The range check is the only work done, and a valid range gets good status at once.
        if (lba > d->blocks || n > d->blocks - lba) return luIllegal(t, 0x21, 0x00), 1;
        luGood(t);
        return 1;
    }
    case 0x34: {  // PRE-FETCH(10)
        if (ready(lu, t)) return 1;
        UINT64 lba = bfGetBe32(t->cdb + 2), n = bfGetBe16(t->cdb + 7);
        if (lba > d->blocks || n > d->blocks - lba) return luIllegal(t, 0x21, 0x00), 1;
        luGood(t);
        return 1;
    }
    case 0x36:  // LOCK UNLOCK CACHE
        if (!ready(lu, t)) luGood(t);
        return 1;
    case 0x1B: startStop(lu, t); return 1;
    case 0x04: {  // FORMAT UNIT
        if (d->writeProtect) return luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00), 1;
        if (t->cdb[1] & 0x10) {  // FMTDATA: a parameter list follows
            luCollect(t, 4);     // its header; the defect list is taken after it
            t->aux[2] = 1;
            return 1;
        }
        // Without a parameter list nothing will arrive to trigger dataOut, so it is called
        // directly with an empty length and step 0. It goes through the type's slot, as the
        // function is defined further down.
        t->len = 0;
        t->aux[2] = 0;
        lu->type->dataOut(lu, t);
        return 1;
    }
    case 0x07: {  // REASSIGN BLOCKS
        if (ready(lu, t)) return 1;
        luCollect(t, 4);
        // Step 2 serves both the 4-byte header and the list after it. dataOut tells them apart by
        // aux[1].
        t->aux[2] = 2;
        return 1;
    }
    case 0x37:
    case 0xB7: readDefects(lu, t); return 1;
    case 0x3E: {  // READ LONG(10): the block and a 4-byte check word
        UINT64 lba;
        UINT32 n;
        if (longCheck(lu, t, &lba, &n)) return 1;
        UINT8* b = luBuffer(t, n);
        if (!b) return 1;
        luBlocksRead(&d->store, lba * d->bs, b, d->bs);
        UINT32 sum = 0;
        // The check word is a running sum times 31, wrapping at 32 bits, and follows the data in
        // big-endian order. It is computed at each read and not kept in the store.
        for (UINT32 i = 0; i < d->bs; i++) sum = sum * 31 + b[i];
        bfPutBe32(b + d->bs, sum);
        t->len = t->left = n;
        t->phase = HW_LU_DATA_IN;
        return 1;
    }
    case 0x3F: {  // WRITE LONG(10)
        UINT64 lba;
        UINT32 n;
        if (longCheck(lu, t, &lba, &n)) return 1;
        t->aux[0] = (UINT32)lba;
        luCollect(t, n);
        t->aux[2] = 3;
        return 1;
    }
    case 0x41: {  // WRITE SAME(10)
        if (ready(lu, t)) return 1;
        if (d->writeProtect) return luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00), 1;
        if (t->cdb[1] & 0x06) return luBadField(t, 1, 1, 2), 1;  // PBDATA, LBDATA
        UINT64 lba = bfGetBe32(t->cdb + 2), n = bfGetBe16(t->cdb + 7);
        // A zero count means up to the end of the medium. The min keeps the subtraction from
        // wrapping for an LBA past the end, which the next check then refuses.
        if (!n) n = d->blocks - std::min(lba, d->blocks);
        if (lba > d->blocks || n > d->blocks - lba) return luIllegal(t, 0x21, 0x00), 1;
        t->aux[0] = (UINT32)lba;
        t->aux[1] = (UINT32)n;
        luCollect(t, d->bs);
        t->aux[2] = 4;
        return 1;
    }
    case 0x2C:
    case 0xAC: {  // ERASE(10), (12): optical media
        // Returning 0 here means that the other kinds do not claim the opcode.
        if (!d->optical) return 0;
        if (ready(lu, t)) return 1;
        UINT64 lba = bfGetBe32(t->cdb + 2);
        UINT64 n = t->cdb[0] == 0x2C ? bfGetBe16(t->cdb + 7) : bfGetBe32(t->cdb + 6);
        if (t->cdb[1] & 0x04) n = d->blocks - std::min(lba, d->blocks);  // ERA: to the end
        if (lba > d->blocks || n > d->blocks - lba) return luIllegal(t, 0x21, 0x00), 1;
        std::vector<UINT8> z(d->bs, 0);
        for (UINT64 i = 0; i < n; i++) luBlocksWrite(&d->store, (lba + i) * d->bs, z.data(), d->bs);
        luGood(t);
        return 1;
    }
    }
    return 0;
}

// Runs once the bytes asked for by luCollect are in t->buf. A step may collect again and return,
// and then this is entered a second time with the new bytes and the new aux[2].
void dataOut(HwLu* lu, HwLuTask* t) {
    Disk* d = D(lu);
    const UINT8* c = t->cdb;
    if (c[0] == 0x2F || c[0] == 0xAF || c[0] == 0x8F) {  // VERIFY with BYTCHK
        UINT64 lba = (UINT64)t->aux[1] << 32 | t->aux[0];
        std::vector<UINT8> blk(d->bs);
        for (UINT32 off = 0; off < t->len; off += d->bs) {
            luBlocksRead(&d->store, lba * d->bs + off, blk.data(), d->bs);
            for (UINT32 i = 0; i < d->bs; i++)
                if (blk[i] != t->buf[off + i])
                    return (void)luCheckInfo(t, HW_LU_MISCOMPARE, 0x1D, 0x00, off + i, 0);
        }
        return luGood(t);
    }
    switch (t->aux[2]) {
    case 1:  // FORMAT UNIT header: then the defect list, then the format
        if (t->len == 4) {
            UINT32 n = bfGetBe16(t->buf + 2);
            if (t->buf[1] & 0x02) {  // IMMED: nothing differs here
            }
            // A list that follows is collected to complete the transfer, but its entries are not
            // used. Step 5 goes straight to the format.
            if (n) {
                luCollect(t, n);
                t->aux[2] = 5;
                return;
            }
        }
        [[fallthrough]];
    case 5:
    case 0:  // FORMAT UNIT without a list
        if (d->newBs != d->bs) {
            UINT64 bytes = d->blocks * d->bs;
            d->bs = d->newBs;
            // The byte size stays and the count is cut to whole blocks: 65536 blocks of 512 become
            // 64527 blocks of 520. The old byte size has to be worked out before bs changes.
            d->blocks = bytes / d->bs;
            d->store.size = d->blocks * d->bs;
            LuPage* fp = luPage(lu, 0x03);
            // The current and saved copies of the format page both take the new length, so that
            // they agree with the block descriptor.
            if (fp) bfPutBe16(fp->cur + 12, (UINT16)d->bs), bfPutBe16(fp->sav + 12, (UINT16)d->bs);
        }
        luBlocksClear(&d->store);
        if (d->worm) std::fill(d->written.begin(), d->written.end(), 0);
        d->grownCount = 0;
        return luGood(t);
    case 2: {  // REASSIGN BLOCKS header, then the list
        // A list with a single short entry is 4 bytes long, just like the header. aux[1] is set to
        // 1 once the header is taken, so that such a list isn't read as another header.
        if (t->len == 4 && t->aux[1] != 1) {
            UINT32 n = bfGetBe16(t->buf + 2);
            int each = (c[1] & 0x02) ? 8 : 4;
            // The list must be whole entries, 4 or 8 bytes each. The loop below steps by that size
            // and would otherwise read past the end.
            if (n % each) return (void)luBadField(t, 0, 2, -1);
            if (!n) return luGood(t);
            luCollect(t, n);
            t->aux[2] = 2;
            t->aux[1] = 1;
            return;
        }
        int each = (c[1] & 0x02) ? 8 : 4;
        for (UINT32 off = 0; off < t->len; off += each) {
            UINT64 lba = each == 8 ? (UINT64)bfGetBe32(t->buf + off) << 32 | bfGetBe32(t->buf + off + 4)
                                   : bfGetBe32(t->buf + off);
            // Entries are handled in order, and those before a bad one stay reassigned.
            // INFORMATION names the entry that stopped the command.
            if (lba >= d->blocks) return (void)luCheckInfo(t, HW_LU_ILLEGAL_REQUEST, 0x21, 0x00, (UINT32)lba, 0);
            if (d->grownCount >= MAX_DEFECTS)
                return (void)luCheckInfo(t, HW_LU_HARDWARE_ERROR, 0x32, 0x00, (UINT32)lba, 0);
            d->grown[d->grownCount++] = (UINT32)lba;
            // A reassigned block reads again.
            for (int i = 0; i < lu->faultCount; i++)
                if (lu->faults[i].f.kind == HW_LU_FAULT_MEDIUM && lu->faults[i].f.lba == lba) {
                    lu->faults[i] = lu->faults[--lu->faultCount];
                    // The last fault was moved into this slot, so the slot is looked at again.
                    // Otherwise a second fault on the same block could be skipped.
                    i--;
                }
        }
        return luGood(t);
    }
    case 3:  // WRITE LONG: the block, the check word dropped
        if (luBlocksWrite(&d->store, (UINT64)t->aux[0] * d->bs, t->buf, d->bs) != 0)
            return (void)luCheck(t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00);
        return luGood(t);
    case 4:  // WRITE SAME
        for (UINT32 i = 0; i < t->aux[1]; i++)
            if (luBlocksWrite(&d->store, ((UINT64)t->aux[0] + i) * d->bs, t->buf, d->bs) != 0)
                return (void)luCheck(t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00);
        return luGood(t);
    }
    luGood(t);
}

// Reads one piece of a stream. t->pos is a byte offset in the store and is not advanced here. A
// failed read reports the block that holds the start of the piece.
int readData(HwLu* lu, HwLuTask* t, UINT8* dst, UINT32 n) {
    if (luBlocksRead(&D(lu)->store, t->pos, dst, n) != 0)
        return luCheckInfo(t, HW_LU_MEDIUM_ERROR, 0x11, 0x00, (UINT32)(t->pos / D(lu)->bs), 0);
    return 0;
}

int writeData(HwLu* lu, HwLuTask* t, const UINT8* src, UINT32 n) {
    Disk* d = D(lu);
    if (luBlocksWrite(&d->store, t->pos, src, n) != 0)
        return luCheckInfo(t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00, (UINT32)(t->pos / d->bs), 0);  // WRITE ERROR
    // Bits are set only after the store took the data. The end is rounded up, so a partly written
    // block counts as written: with 2048-byte blocks, 2048 bytes at offset 3072 mark blocks 1 and
    // 2.
    if (d->worm)
        for (UINT64 b = t->pos / d->bs, e = (t->pos + n + d->bs - 1) / d->bs; b < e; b++)
            d->written[(size_t)(b >> 3)] |= (UINT8)(1 << (b & 7));
    return 0;
}

void streamDone(HwLu* lu, HwLuTask* t) {
    (void)lu;
    // readCmd may have set an error that has to follow the data, so good status is given only if
    // nothing else was set.
    if (t->status == HW_LU_GOOD) luGood(t);
}

// A reset leaves the disk state alone: a stopped unit stays stopped and a block length waiting for
// FORMAT UNIT is kept.
void reset(HwLu* lu, int powerOn) {
    (void)lu;
    (void)powerOn;
}

UINT8 devSpecific(HwLu* lu) { return (UINT8)((D(lu)->writeProtect ? 0x80 : 0) | 0x10); }

UINT8 mediumType(HwLu* lu) { return D(lu)->optical ? 0x03 : 0; }  // optical: read/write medium

// Describes the medium as it is now, so a block length asked for by MODE SELECT does not show
// until FORMAT UNIT. The count has 24 bits and stays at 0xFFFFFF for larger disks.
void blockDesc(HwLu* lu, UINT8* b) {
    Disk* d = D(lu);
    memset(b, 0, 8);
    UINT64 n = d->blocks > 0xFFFFFF ? 0xFFFFFF : d->blocks;
    b[1] = (UINT8)(n >> 16);
    b[2] = (UINT8)(n >> 8);
    b[3] = (UINT8)n;
    b[5] = (UINT8)(d->bs >> 16);
    b[6] = (UINT8)(d->bs >> 8);
    b[7] = (UINT8)d->bs;
}

int select(HwLu* lu, HwLuTask* t, UINT8 devSpec, const UINT8* b) {
    (void)devSpec;
    // A MODE SELECT without a block descriptor asks for no new length.
    if (!b) return 0;
    Disk* d = D(lu);
    UINT32 bs = (UINT32)b[5] << 16 | (UINT32)b[6] << 8 | b[7];
    // The parameter header is 8 bytes long in the 10-byte command and 4 in the 6-byte one. It is
    // needed to point the sense data at the length field, byte 13 or 9 of the list.
    int hdr = t->cdb[0] == 0x55 ? 8 : 4;
    if (bs && bs != d->bs) {
        if (bs < 256 || bs > 4160 || (bs & 1)) return luBadField(t, 0, hdr + 5, -1);
        d->newBs = bs;  // FORMAT UNIT makes it so
    }
    return 0;
}

int load(HwLu* lu, const char* file) {
    Disk* d = D(lu);
    (void)file;
    if (!d->removable) {
        errno = ENOTSUP;
        return -1;
    }
    d->present = 1;
    d->stopped = 0;
    // Initiators are told through a unit attention, so that they drop what they know of the
    // earlier medium.
    luUaAll(lu, HW_LU_ALL, 0x28, 0x00);  // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
    return 0;
}

int unload(HwLu* lu) {
    Disk* d = D(lu);
    if (!d->removable) {
        errno = ENOTSUP;
        return -1;
    }
    d->present = 0;
    return 0;
}

int present(const HwLu* lu) { return ((const Disk*)lu->priv)->present; }

}  // namespace

// One table serves the disk, optical and WORM kinds, as init sets the flags that tell them apart.
// The entries are matched by position, so their order must follow LuType, and a null marks a slot
// this kind does not fill.
const LuType luDiskType = {
    init,   destroy,     command,   dataOut, readData, writeData, streamDone, reset, ready,
    devSpecific, mediumType, blockDesc, select, nullptr, nullptr, nullptr, 0, load, unload, present, nullptr,
};
