// Formatting: the boot sector, empty allocation tables and an empty root
// directory, with a geometry chosen from the volume's size (FAT12 up to
// 4 KiB clusters, else FAT16) unless the caller gives one.
//
// The boot sector's jump is EB 3E 90: the boot code starts at offset 0x40,
// behind the extended parameter block; the start-up check of the system's
// own volumes looks for these three bytes.
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <vector>

#include "pf/tick.h"
#include "pf/timelib.h"
#include "platform/fs/dosFsPriv.h"

namespace dosfs {

namespace {

struct Layout {
    uint32_t spc, spf, rootEnts, rootSecs, nClus;
    int type;
};

// The table size and cluster count for a cluster size; false when no FAT12
// or FAT16 volume of that type fits.
bool layoutFor(uint32_t tot, uint32_t bps, uint32_t rsvd, uint32_t nFats, uint32_t rootSecs, uint32_t spc,
               int type, Layout* out) {
    uint32_t spf = 1;
    uint32_t nClus = 0;
    for (int iter = 0; iter < 32; iter++) {
        uint32_t meta = rsvd + nFats * spf + rootSecs;
        if (meta >= tot) return false;
        nClus = (tot - meta) / spc;
        uint64_t bytes = type == 12 ? ((uint64_t)nClus + 2) * 3 / 2 + 1 : ((uint64_t)nClus + 2) * 2;
        uint32_t need = (uint32_t)((bytes + bps - 1) / bps);
        if (need <= spf) break;
        spf = need;
    }
    uint32_t meta = rsvd + nFats * spf + rootSecs;
    if (meta >= tot) return false;
    nClus = (tot - meta) / spc;
    if (fatTypeOf(nClus) != type || nClus < 1 || spf > 0xFFFF) return false;
    out->spc = spc;
    out->spf = spf;
    out->nClus = nClus;
    out->type = type;
    return true;
}

}  // namespace

int volFormat(CBIO_DEV_ID cbio, const DOS_VOL_CONFIG* cfg, int options) {
    CBIO_PARAMS p;
    if (cbioParamsGet(cbio, &p) != OK) return ERROR;
    uint32_t bps = p.bytesPerBlk, tot = p.nBlocks;
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || tot < 32) return fail(EINVAL);
    DOS_VOL_CONFIG c = {};
    if (cfg) c = *cfg;
    uint32_t rsvd = c.nResrvd > 0 ? (uint32_t)c.nResrvd : 1;
    uint32_t nFats = c.nFats > 0 ? (uint32_t)c.nFats : 2;
    uint64_t bytes = (uint64_t)tot * bps;
    uint32_t rootEnts = c.nRootEnts > 0 ? (uint32_t)c.nRootEnts
                                        : bytes < (2u << 20) ? 112 : bytes < (16u << 20) ? 224 : 512;
    uint32_t perSec = bps / DIRENT_SIZE;
    uint32_t rootSecs = (rootEnts + perSec - 1) / perSec;
    rootEnts = rootSecs * perSec;
    if (rootEnts > 0xFFFF || nFats > 16 || rsvd > 0xFFFF) return fail(EINVAL);

    Layout lay = {};
    bool found = false;
    auto tryType = [&](int type, uint32_t maxSpc) {
        for (uint32_t spc = 1; spc <= maxSpc && !found; spc <<= 1) {
            if (c.secPerClust > 0 && spc != (uint32_t)c.secPerClust) continue;
            found = layoutFor(tot, bps, rsvd, nFats, rootSecs, spc, type, &lay);
        }
    };
    if (options & DOS_OPT_FAT16) {
        tryType(16, 128);
    } else if (options & DOS_OPT_FAT12) {
        tryType(12, 128);
    } else {
        tryType(12, c.secPerClust > 0 ? 128 : (4096 / bps > 0 ? 4096 / bps : 1));
        if (!found) tryType(16, 128);
    }
    if (!found || (uint64_t)lay.spc * bps > 65536) return fail(EINVAL);
    lay.rootEnts = rootEnts;
    lay.rootSecs = rootSecs;

    // The volume's serial number and label: new, or the old ones kept.
    uint32_t serial = 0;
    char label[11];
    memcpy(label, "NO NAME    ", 11);
    std::vector<uint8_t> b(bps, 0);
    if ((options & DOS_OPT_PRESERVE) && cbioBlkRW(cbio, 0, 1, (char*)b.data(), CBIO_READ, CBIO_CLASS_DATA) == OK &&
        b[0] == 0xEB && b[38] == 0x29) {
        serial = le32(&b[39]);
        memcpy(label, &b[43], 11);
    }
    if (serial == 0 && getrandom(&serial, sizeof serial, 0) != (ssize_t)sizeof serial)
        serial = (uint32_t)pf_time(nullptr) ^ (uint32_t)tickGet() * 2654435761u;

    std::fill(b.begin(), b.end(), 0);
    b[0] = 0xEB;
    b[1] = 0x3E;
    b[2] = 0x90;
    memcpy(&b[3], "PFDOSFS ", 8);
    put16(&b[11], bps);
    b[13] = (uint8_t)lay.spc;
    put16(&b[14], rsvd);
    b[16] = (uint8_t)nFats;
    put16(&b[17], rootEnts);
    put16(&b[19], tot < 0x10000 ? tot : 0);
    b[21] = (uint8_t)(c.mediaByte > 0 ? c.mediaByte : 0xF8);
    put16(&b[22], lay.spf);
    BLK_DEV* blk = cbioBlkDev(cbio);
    uint32_t spt = c.secPerTrack > 0 ? (uint32_t)c.secPerTrack : blk ? blk->bd_blksPerTrack : 32;
    uint32_t heads = c.nHeads > 0 ? (uint32_t)c.nHeads : blk ? blk->bd_nHeads : 1;
    put16(&b[24], spt == 0 || spt > 0xFFFF ? 63 : spt);
    put16(&b[26], heads == 0 || heads > 0xFFFF ? 1 : heads);
    put32(&b[28], c.nHidden > 0 ? (uint32_t)c.nHidden : 0);
    put32(&b[32], tot < 0x10000 ? 0 : tot);
    b[36] = 0x80;
    b[38] = 0x29;
    put32(&b[39], serial);
    memcpy(&b[43], label, 11);
    memcpy(&b[54], lay.type == 12 ? "FAT12   " : "FAT16   ", 8);
    // Boot code: not a system disk; hand back to the firmware.
    static const uint8_t code[] = {0xCD, 0x18, 0xF4, 0xEB, 0xFD};
    memcpy(&b[0x40], code, sizeof code);
    b[510] = 0x55;
    b[511] = 0xAA;

    // Tables and root first, the boot sector last: a format cut short
    // leaves no half-valid volume.
    uint32_t area = rsvd + nFats * lay.spf + rootSecs;
    std::vector<uint8_t> zero((size_t)bps * 16, 0);
    for (uint32_t s = 0; s < area; s += 16) {
        uint32_t n = area - s < 16 ? area - s : 16;
        if (cbioBlkRW(cbio, s, n, (char*)zero.data(), CBIO_WRITE, CBIO_CLASS_DATA) != OK) return ERROR;
    }
    std::vector<uint8_t> f(bps, 0);
    f[0] = b[21];
    f[1] = 0xFF;
    f[2] = 0xFF;
    if (lay.type == 16) f[3] = 0xFF;
    for (uint32_t k = 0; k < nFats; k++)
        if (cbioBlkRW(cbio, rsvd + k * lay.spf, 1, (char*)f.data(), CBIO_WRITE, CBIO_CLASS_FAT) != OK) return ERROR;
    if (cbioSync(cbio) != OK) return ERROR;
    if (cbioBlkRW(cbio, 0, 1, (char*)b.data(), CBIO_WRITE, CBIO_CLASS_DIR) != OK) return ERROR;
    return cbioSync(cbio);
}

}  // namespace dosfs
