// The CD/DVD logical unit: a read-only drive with one data track of
// 2048-byte sectors on a disc image (a file, or an empty memory disc), its
// table of contents and the multimedia commands a host asks of it; taking
// the disc out and putting one in gives the medium-change unit attention.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hw/scsi/lu_block.h"
#include "hw/scsi/lu_common.h"

namespace {

// Answers a CD or DVD drive's commands from the Cd state in lu->priv, which init makes and destroy
// frees. command picks the answer by operation code: plain reads only set up a stream, whose bytes
// readData later fetches from the store, while the other answers are built whole before the data
// phase starts. present and ejected decide whether a command that needs a disc runs and which
// sense it gets otherwise. Ejecting changes just those two, and load opens the image again and
// tells the initiators. The unit's common code reaches these functions through luCdType.
const UINT32 SECTOR = 2048;

struct Cd {
    LuBlocks store;
    UINT64 blocks;
    int present, dvd, ejected;
    char file[256];
    UINT64 configured;
};

Cd* K(HwLu* lu) { return (Cd*)lu->priv; }

// Returns 0 when a disc is in; otherwise it has already answered the task, and the caller must
// return without touching it again. An eject command gives the tray-open code, while unload leaves
// ejected alone, so a disc taken out that way normally reports a closed tray.
int ready(HwLu* lu, HwLuTask* t) {
    if (!K(lu)->present) return luCheck(t, HW_LU_NOT_READY, 0x3A, K(lu)->ejected ? 0x02 : 0x01);  // tray open/closed
    return 0;
}

void lbaToMsf(UINT32 lba, UINT8* p) {
    // Disc time starts 150 frames, two seconds, before sector 0, at 75 frames a second: sector 0
    // is 00:02:00 and sector 16 is 00:02:16.
    lba += 150;
    p[0] = 0;
    p[1] = (UINT8)(lba / (75 * 60));
    p[2] = (UINT8)(lba / 75 % 60);
    p[3] = (UINT8)(lba % 75);
}

// Builds the whole table behind a 4-byte header; the allocation length goes to luDataIn
// separately, so the length field tells the full size even when the host asks for less.
void readToc(HwLu* lu, HwLuTask* t) {
    Cd* d = K(lu);
    const UINT8* c = t->cdb;
    bool msf = c[1] & 0x02;
    int fmt = c[2] & 0x0F;
    if (!fmt) fmt = c[9] >> 6;  // the older place of the format
    UINT32 alloc = bfGetBe16(c + 7);
    if (ready(lu, t)) return;
    std::vector<UINT8> a(4, 0);
    auto track = [&](UINT8 no, UINT32 lba) {
        UINT8 e[8] = {};
        e[1] = 0x14;  // ADR 1, data track
        e[2] = no;
        if (msf)
            lbaToMsf(lba, e + 4);
        else
            bfPutBe32(e + 4, lba);
        a.insert(a.end(), e, e + 8);
    };
    switch (fmt) {
    case 0:
        if (c[6] > 1 && c[6] != 0xAA) return (void)luBadField(t, 1, 6, -1);
        // Starting track 0 or 1 lists track 1 and the lead-out; AAh lists the lead-out alone. The
        // lead-out address is the first sector past the data.
        if (c[6] <= 1) track(1, 0);
        track(0xAA, (UINT32)d->blocks);
        a[2] = 1;
        a[3] = 1;
        break;
    case 1:  // session information
        track(1, 0);
        a[2] = a[3] = 1;
        break;
    default: return (void)luBadField(t, 1, 2, 3);
    }
    // The length leaves out its own two bytes: a header and two descriptors make 20 bytes, so it
    // says 18.
    bfPutBe16(a.data(), (UINT16)(a.size() - 2));
    luDataIn(t, a.data(), (UINT32)a.size(), alloc);
}

void readCd(HwLu* lu, HwLuTask* t) {
    Cd* d = K(lu);
    const UINT8* c = t->cdb;
    if (ready(lu, t)) return;
    UINT32 lba = bfGetBe32(c + 2), n = (UINT32)c[6] << 16 | (UINT32)c[7] << 8 | c[8];
    int type = (c[1] >> 2) & 7;
    // Type 0 accepts any sector and 2 asks for mode 1, the one kind this disc has.
    if (type != 0 && type != 2) return (void)luIllegal(t, 0x64, 0x00);  // ILLEGAL MODE FOR THIS TRACK
    // lba is compared first so that blocks - lba cannot wrap below zero. The same test guards the
    // plain reads.
    if (lba > d->blocks || n > d->blocks - lba) return (void)luIllegal(t, 0x21, 0x00);
    UINT8 sel = c[9];
    // A zero length, or a selection without any main channel field, is a good command that moves
    // nothing.
    if (!n || !(sel & 0xF8)) return luGood(t);
    // Two selections are served: 10h, the 2048 bytes of user data, and F8h, the whole 2352-byte
    // sector. Others, such as 12h with its extra error bits, are refused.
    if (sel != 0x10 && sel != 0xF8) return (void)luBadField(t, 1, 9, -1);
    UINT32 each = sel == 0x10 ? SECTOR : 2352;
    // The sectors are put together in the task's buffer instead of being streamed, because a raw
    // sector has bytes that the image does not hold.
    UINT8* b = luBuffer(t, n * each);
    if (!b) return;
    for (UINT32 i = 0; i < n; i++) {
        UINT8* s = b + i * each;
        if (each == 2352) {
            // Mode 1 sector: sync, header, user data, EDC/ECC left zero.
            memset(s, 0, 2352);
            memset(s + 1, 0xFF, 10);
            lbaToMsf(lba + i, s + 11);
            s[11] = s[12], s[12] = s[13], s[13] = s[14];
            s[15] = 1;
            luBlocksRead(&d->store, (UINT64)(lba + i) * SECTOR, s + 16, SECTOR);
        } else {
            luBlocksRead(&d->store, (UINT64)(lba + i) * SECTOR, s, SECTOR);
        }
    }
    t->len = t->left = n * each;
    t->phase = HW_LU_DATA_IN;
}

// Does not call ready, so it answers without a disc as well, with current profile 0.
void getConfiguration(HwLu* lu, HwLuTask* t) {
    Cd* d = K(lu);
    UINT32 alloc = bfGetBe16(t->cdb + 7);
    UINT16 profile = !d->present ? 0 : d->dvd ? 0x0010 : 0x0008;
    std::vector<UINT8> a(8, 0);
    bfPutBe16(&a[6], profile);
    // Profile list feature: DVD-ROM and CD-ROM.
    UINT8 f0[12] = {0, 0, 0x03, 8, 0, 0x10, (UINT8)(profile == 0x10), 0, 0, 0x08, (UINT8)(profile == 0x08), 0};
    UINT8 f1[8] = {0, 1, 0x0B, 4, 0, 0, 0, 1};  // core: SCSI
    int rt = t->cdb[1] & 0x03;
    UINT16 from = bfGetBe16(t->cdb + 2);
    if (rt == 3) return (void)luBadField(t, 1, 1, 1);
    // Request type 2 wants a single feature: number 0 brings the profile list alone, 1 the core
    // feature alone, and any other number just the 8-byte header.
    if (from == 0 || rt != 2) a.insert(a.end(), f0, f0 + 12);
    if ((rt != 2 && from <= 1) || (rt == 2 && from == 1)) a.insert(a.end(), f1, f1 + 8);
    // Counts what follows the 4-byte length field: with both features the answer is 28 bytes and
    // the field says 24.
    bfPutBe32(&a[0], (UINT32)(a.size() - 4));
    luDataIn(t, a.data(), (UINT32)a.size(), alloc);
}

void eventStatus(HwLu* lu, HwLuTask* t) {
    Cd* d = K(lu);
    const UINT8* c = t->cdb;
    if (!(c[1] & 0x01)) return (void)luBadField(t, 1, 1, 0);  // only polled
    UINT32 alloc = bfGetBe16(c + 7);
    UINT8 a[8] = {};
    if (c[4] & 0x10) {  // media class
        bfPutBe16(a, 6);
        a[2] = 0x04;
        a[3] = 0x10;
        // The event code in a[4] stays 0, no change, so a new disc is announced by the unit
        // attention from load and not here. This byte only tells whether a disc is in.
        a[5] = (UINT8)(d->present ? 0x02 : 0);
    } else {
        bfPutBe16(a, 2);
        a[2] = 0x80;  // no event available
        a[3] = 0x10;
        return luDataIn(t, a, 4, alloc);
    }
    luDataIn(t, a, 8, alloc);
}

// p holds a page's values and m a mask of the same layout. Both are cleared between pages, or
// bytes of one page would show up in the next; the last page passes no mask, so m is left as it is
// there.
void addPages(HwLu* lu) {
    UINT8 p[LU_PAGE_MAX] = {}, m[LU_PAGE_MAX] = {};
    p[0] = 0x01;  // read error recovery
    p[3] = 5;
    m[2] = 0xFF;
    m[3] = 0xFF;
    luAddPage(lu, p, m, 12);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x0D;  // CD device parameters
    p[3] = 0x0D;  // inactivity timer
    // 60 seconds to a minute and 75 frames to a second, the same units lbaToMsf divides by.
    bfPutBe16(p + 4, 60);
    bfPutBe16(p + 6, 75);
    m[3] = 0x0F;
    luAddPage(lu, p, m, 8);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x0E;  // CD audio control
    p[2] = 0x04;
    p[8] = 0x01;
    p[9] = 0xFF;
    p[10] = 0x02;
    p[11] = 0xFF;
    for (int i = 8; i < 16; i++) m[i] = 0xFF;
    luAddPage(lu, p, m, 16);
    memset(p, 0, sizeof p);
    p[0] = 0x2A;  // capabilities and mechanical status
    p[2] = 0x3F;  // reads CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
    p[4] = 0x71;
    p[5] = 0x7F;
    p[6] = 0x29;  // tray loader, eject, lock
    bfPutBe16(p + 8, 7056);  // maximum read speed, kB/s (40x)
    bfPutBe16(p + 10, 256);
    bfPutBe16(p + 12, 2048);
    // The current speed equals the maximum above and stays so: SET CD SPEED is accepted without
    // changing anything.
    bfPutBe16(p + 14, 7056);
    luAddPage(lu, p, nullptr, 22);
}

int init(HwLu* lu, const HwLuConfig* cfg, const char* stateDir) {
    (void)stateDir;
    // The parentheses zero the plain members, so the drive starts with no disc and the tray
    // closed.
    Cd* d = new Cd();
    // 333000 sectors are 74 minutes at 75 a second. A capacity of 0 is replaced here, so blocks is
    // at least 1 afterwards.
    d->configured = cfg->blocks ? cfg->blocks : 333000;  // a full CD
    d->blocks = d->configured;
    // The size alone makes a disc a DVD: above 360000 sectors, which is 80 minutes. load keeps the
    // configured size, so this never changes later.
    d->dvd = d->blocks > 360000;
    snprintf(d->file, sizeof d->file, "%s", cfg->file);
    lu->priv = d;
    // A drive configured empty opens no backing; a later load does.
    if (cfg->loaded) {
        char path[512];
        luPath(lu, cfg->file, path, sizeof path);
        if (luBlocksOpen(&d->store, path, d->blocks * SECTOR) != 0) {
            int e = errno;
            delete d;
            errno = e;
            return -1;
        }
        d->present = 1;
    }
    addPages(lu);
    return 0;
}

void destroy(HwLu* lu) {
    luBlocksClose(&K(lu)->store);
    delete K(lu);
}

// Returns 1 when the operation code was answered, errors included, and 0 when it is not one of
// this kind's own, which leaves the task untouched for the caller.
int command(HwLu* lu, HwLuTask* t) {
    Cd* d = K(lu);
    const UINT8* c = t->cdb;
    switch (c[0]) {
    case 0x08:
    case 0x28:
    case 0xA8: {
        if (ready(lu, t)) return 1;
        UINT64 lba;
        UINT32 n;
        if (c[0] == 0x08) {
            lba = ((UINT32)(c[1] & 0x1F) << 16) | (UINT32)c[2] << 8 | c[3];
            // In the 6-byte form a length of 0 means 256 sectors; in the longer forms it means
            // none.
            n = c[4] ? c[4] : 256;
        } else {
            lba = bfGetBe32(c + 2);
            n = c[0] == 0x28 ? bfGetBe16(c + 7) : bfGetBe32(c + 6);
        }
        if (lba > d->blocks || n > d->blocks - lba) return luIllegal(t, 0x21, 0x00), 1;
        // The byte count must fit the 32 bits of t->len: 2097151 sectors pass, and one more would
        // be exactly 4 GiB.
        if ((UINT64)n * SECTOR > 0xFFFFFFFFULL) return luBadField(t, 1, 6, -1), 1;
        luStreamIn(t, lba * SECTOR, n * SECTOR);
        return 1;
    }
    case 0x25: {
        if (ready(lu, t)) return 1;
        UINT8 a[8];
        // Reports the last address and not the count: 333000 sectors give 332999.
        bfPutBe32(a, (UINT32)(d->blocks - 1));
        bfPutBe32(a + 4, SECTOR);
        luDataIn(t, a, 8, 8);
        return 1;
    }
    case 0x43: readToc(lu, t); return 1;
    case 0xBE: readCd(lu, t); return 1;
    case 0x46: getConfiguration(lu, t); return 1;
    case 0x4A: eventStatus(lu, t); return 1;
    case 0x51: {  // READ DISC INFORMATION
        if (ready(lu, t)) return 1;
        UINT8 a[34] = {};
        bfPutBe16(a, 32);
        a[2] = 0x0E;  // complete disc, last session complete
        a[3] = a[4] = a[5] = a[6] = 1;
        a[7] = 0x20;  // unrestricted use
        luDataIn(t, a, 34, bfGetBe16(c + 7));
        return 1;
    }
    case 0x52: {  // READ TRACK INFORMATION
        if (ready(lu, t)) return 1;
        int type = c[1] & 0x03;
        UINT32 no = bfGetBe32(c + 2);
        // Type 1 names a track by number, and here only 1 and FFh are accepted. Other types need
        // no check, since every address lies in the one track.
        if (type == 1 && no != 1 && no != 0xFF) return luBadField(t, 1, 2, -1), 1;
        UINT8 a[36] = {};
        bfPutBe16(a, 34);
        a[2] = a[3] = 1;
        a[5] = 0x04;  // data track
        a[6] = 0x01;  // mode 1
        bfPutBe32(a + 24, (UINT32)d->blocks);
        luDataIn(t, a, 36, bfGetBe16(c + 7));
        return 1;
    }
    // Answers without a disc too, as the host may be asking about the door.
    case 0xBD: {  // MECHANISM STATUS
        UINT8 a[8] = {};
        a[1] = (UINT8)(d->ejected ? 0x10 : 0);  // door open
        luDataIn(t, a, 8, bfGetBe16(c + 8));
        return 1;
    }
    case 0x42: {  // READ SUB-CHANNEL
        if (ready(lu, t)) return 1;
        UINT8 a[16] = {};
        a[1] = 0x15;  // no audio status
        int fmt = c[3];
        // Without the SubQ bit the host wants only the 4-byte header; with it, only format 1, the
        // current position, is served.
        if (!(c[2] & 0x40)) return luDataIn(t, a, 4, bfGetBe16(c + 7)), 1;
        if (fmt != 1) return luBadField(t, 1, 3, -1), 1;
        bfPutBe16(a + 2, 12);
        a[4] = 1;
        a[5] = 0x14;
        a[6] = a[7] = 1;
        luDataIn(t, a, 16, bfGetBe16(c + 7));
        return 1;
    }
    case 0x44: {  // READ HEADER
        if (ready(lu, t)) return 1;
        UINT32 lba = bfGetBe32(c + 2);
        // Unlike the reads, this needs a sector that exists, so lba equal to blocks is refused.
        if (lba >= d->blocks) return luIllegal(t, 0x21, 0x00), 1;
        UINT8 a[8] = {1};
        if (c[1] & 0x02)
            lbaToMsf(lba, a + 4);
        else
            bfPutBe32(a + 4, lba);
        luDataIn(t, a, 8, bfGetBe16(c + 7));
        return 1;
    }
    case 0xBB:  // SET CD SPEED
    case 0xA7:  // SET READ AHEAD
        luGood(t);
        return 1;
    case 0x45:
    case 0x47:
    case 0x48:
    case 0x49:
    case 0xA5:
    case 0xBC:  // audio plays on a data disc
        if (ready(lu, t)) return 1;
        luIllegal(t, 0x64, 0x00);
        return 1;
    case 0x1B:    // START STOP UNIT
    case 0xA6: {  // LOAD/UNLOAD MEDIUM
        bool loej = c[0] == 0x1B ? (c[4] & 0x02) : (c[4] & 0x02);
        bool start = c[4] & 0x01;
        if (loej) {
            if (!start) {
                // While the host has locked the medium in, the eject is refused and the disc
                // stays.
                if (lu->prevent) return luIllegal(t, 0x53, 0x02), 1;
                d->present = 0;
                d->ejected = 1;
            } else if (d->ejected) {
                d->ejected = 0;
                lu->type->load(lu, d->file);
            }
        }
        luGood(t);
        return 1;
    }
    case 0x0A:
    case 0x2A:
    case 0xAA:
    case 0x2E:
    case 0xAE:
        // The disc check comes first: an empty drive answers NOT READY to a write, and DATA
        // PROTECT comes only with a disc in.
        if (ready(lu, t)) return 1;
        luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00);  // a pressed disc
        return 1;
    }
    return 0;
}

// Serves both a medium put in from outside and the command that closes the tray. Every successful
// load queues the unit attention for all initiators, even when the image is the same as before.
int load(HwLu* lu, const char* file) {
    Cd* d = K(lu);
    luBlocksClose(&d->store);
    char path[512];
    luPath(lu, file, path, sizeof path);
    // The capacity comes from the configuration and not from the image: a shorter file is grown to
    // it, and what a longer one holds beyond it cannot be reached.
    d->blocks = d->configured;
    if (luBlocksOpen(&d->store, path, d->blocks * SECTOR) != 0) return -1;
    d->present = 1;
    d->ejected = 0;
    snprintf(d->file, sizeof d->file, "%s", file);
    luUaAll(lu, HW_LU_ALL, 0x28, 0x00);  // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
    return 0;
}

int unload(HwLu* lu) {
    Cd* d = K(lu);
    luBlocksClose(&d->store);
    d->present = 0;
    return 0;
}

int present(const HwLu* lu) { return ((const Cd*)lu->priv)->present; }

int readData(HwLu* lu, HwLuTask* t, UINT8* dst, UINT32 n) {
    if (luBlocksRead(&K(lu)->store, t->pos, dst, n) != 0)
        return luCheckInfo(t, HW_LU_MEDIUM_ERROR, 0x11, 0x00, (UINT32)(t->pos / SECTOR), 0);
    return 0;
}

void streamDone(HwLu* lu, HwLuTask* t) {
    (void)lu;
    // Completes only a clean stream; a status already set by an error in readData must survive.
    if (t->status == HW_LU_GOOD) luGood(t);
}

UINT8 mediumType(HwLu* lu) { return K(lu)->present ? 0x01 : 0x70; }  // 120 mm data disc, or no disc

void blockDesc(HwLu* lu, UINT8* b) {
    memset(b, 0, 8);
    (void)lu;
    // The block length takes bytes 5 to 7, and 08h in the middle one makes 000800h, 2048. The
    // zeros elsewhere give no block count.
    b[6] = (UINT8)(SECTOR >> 8);
}

}  // namespace

// The entries match LuType's members by position, so a new member there needs its place here. The
// tray-close command also goes through this table to reach load, which is defined below command.
const LuType luCdType = {
    init, destroy, command, nullptr, readData, nullptr, streamDone, nullptr, ready,
    nullptr, mediumType, blockDesc, nullptr, nullptr, nullptr, nullptr, 0, load, unload, present, nullptr,
};
