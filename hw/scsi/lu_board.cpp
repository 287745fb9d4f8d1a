// The board description's logical units.
#include "hw/scsi/lu_board.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// Turns the [[unit]] entries of a board description into HwLuBoardUnit records, and those into
// live units. hwLuBoardParse checks each entry, fills in defaults by kind and stops at the first
// entry in error; hwLuBoardInit later walks the records in order and makes the units. Changer
// drives stay as text until then, because a drive can be looked up only once its tape unit exists.
// A key that hwLuBoardParse reads needs its name in the key tables too, since hwLuBoardKnownKey
// answers from them alone.
const char* const unitKeys[] = {
    "bus",       "id",       "lun",        "kind",        "file",     "blocks",      "block_size",   "loaded",
    "write_protect", "vendor", "product",  "revision",    "serial",   "wwn",         "qualifier",    "type",
    "ansi",      "removable", "normaca",   "hisup",       "cmdque",   "wbus16",      "sync",         "linked",
    "reladr",    "sftre",    "queue_depth", "slots",      "ports",    "transport",   "first_slot",   "first_port",
    "first_drive", "volumes", "volume_tag",
};
// Kept apart from the plain keys because their elements appear as keys of their own, such as
// vendor_bytes.0.
const char* const arrayKeys[] = {"vendor_bytes", "mode_pages", "drives"};

// Pairs each kind name with its unit kind and its default peripheral device type; the type key can
// replace the second but not the first.
const struct {
    const char* name;
    HwLuKind kind;
    int type;
} kinds[] = {
    {"disk", HW_LU_DISK, HW_LU_TYPE_DISK},          {"tape", HW_LU_TAPE, HW_LU_TYPE_TAPE},
    {"changer", HW_LU_CHANGER, HW_LU_TYPE_CHANGER}, {"cdrom", HW_LU_CDROM, HW_LU_TYPE_CDROM},
    {"optical", HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL}, {"worm", HW_LU_WORM, HW_LU_TYPE_WORM},
    {"processor", HW_LU_PROCESSOR, HW_LU_TYPE_PROCESSOR}, {"array", HW_LU_ARRAY, HW_LU_TYPE_ARRAY},
};

// The %c catches text after the number: "scsi.1" converts one item and passes, "scsi.1x" converts
// two and fails. The number must be 0 to 63.
bool validBus(const char* b) {
    int n;
    char tail;
    for (const char* pre : {"scsi.%d%c", "fc.%d%c", "ssa.%d%c"})
        if (sscanf(b, pre, &n, &tail) == 1 && n >= 0 && n < 64) return true;
    return false;
}

}  // namespace

// Works on flattened keys: in unit.3.drives.0 the search from position 5 finds the dot after the
// 3, which leaves drives.0, and that matches as an element of drives.
bool hwLuBoardKnownKey(const std::string& key) {
    if (key.rfind("unit.", 0) != 0) return false;
    size_t dot = key.find('.', 5);
    if (dot == std::string::npos) return false;
    std::string rest = key.substr(dot + 1);
    for (const char* k : unitKeys)
        if (rest == k) return true;
    for (const char* k : arrayKeys)
        if (rest == k || rest.rfind(std::string(k) + ".", 0) == 0) return true;
    return false;
}

// Accepts units one at a time: d->count rises only after an entry has passed every check, so the
// records below it are complete even when a later entry fails.
bool hwLuBoardParse(const TomlDoc& doc, const std::string& name, HwLuBoardDesc* d, std::string& err) {
    TomlReader r{doc, name, err};
    int n = doc.count("unit");
    if (n > HW_LU_BOARD_MAX) return r.fail(doc.find("unit.0.bus"), "too many [[unit]] entries");
    // Without any [[unit]] entry the units already in d stay as they are; a single entry replaces
    // the whole list.
    if (n > 0) d->count = 0;
    for (int k = 0; k < n && err.empty(); k++) {
        std::string p = "unit." + std::to_string(k) + ".";
        HwLuBoardUnit& u = d->unit[d->count];
        // The zeros are also the defaults of what is not set below: LUN 0, a memory backing, no
        // serial, a wwn of 0.
        memset(&u, 0, sizeof u);
        HwLuConfig& c = u.cfg;
        HwLuIdentity& id = c.id;
        const TomlValue* busV = doc.find(p + "bus");
        const TomlValue* kindV = doc.find(p + "kind");
        if (!busV || !kindV || !doc.find(p + "id"))
            return r.fail(busV ? busV : kindV, "every [[unit]] needs bus, id and kind");
        char kind[16] = "";
        if (!r.str(p + "bus", u.bus, sizeof u.bus) || !r.str(p + "kind", kind, sizeof kind)) return false;
        if (!validBus(u.bus)) return r.fail(busV, p + "bus must be \"scsi.N\", \"fc.N\" or \"ssa.N\"");
        bool known = false;
        for (auto& kd : kinds)
            if (!strcmp(kind, kd.name)) {
                c.kind = kd.kind;
                id.type = kd.type;
                known = true;
            }
        if (!known)
            return r.fail(kindV, p + "kind must be disk, tape, changer, cdrom, optical, worm, processor or array");
        // Defaults by kind.
        id.ansi = 2;
        id.cmdque = c.kind == HW_LU_DISK;
        id.sync = id.wbus16 = 1;
        id.removable = c.kind == HW_LU_TAPE || c.kind == HW_LU_CDROM || c.kind == HW_LU_OPTICAL ||
                       c.kind == HW_LU_WORM || c.kind == HW_LU_CHANGER;
        id.queueDepth = 32;
        c.loaded = 1;
        snprintf(id.vendor, sizeof id.vendor, "BRIDGEFW");
        // The prefix takes 9 characters and the kind at most 7, which with the final NUL fills
        // product exactly: "processor" gives "EMULATED PROCESS". The loop below upper-cases from
        // index 9, where the kind begins.
        snprintf(id.product, sizeof id.product, "EMULATED %.7s", kind);
        for (char* q = id.product + 9; *q; q++) *q = (char)(*q >= 'a' && *q <= 'z' ? *q - 32 : *q);
        snprintf(id.revision, sizeof id.revision, "0100");
        int loaded = 1, wp = 0;
        // The order must match flagKeys and the assignments that unpack the array after the reads.
        // The entries that are not 0 carry the kind's defaults, which stay when the key is absent.
        int flags[9] = {id.removable, 0, 0, id.cmdque, id.wbus16, id.sync, 0, 0, 0};
        static const char* const flagKeys[9] = {"removable", "normaca", "hisup", "cmdque", "wbus16",
                                                "sync",      "linked",  "reladr", "sftre"};
        // The results of these reads are not tested one by one; a failure shows in err, which is
        // tested before the unit is counted.
        r.num(p + "id", 0, 255, &u.id);
        r.num(p + "lun", 0, HW_LU_MAX_LUNS - 1, &u.lun);
        r.str(p + "file", c.file, sizeof c.file);
        r.num(p + "blocks", 0, 1LL << 40, &c.blocks);
        r.num(p + "block_size", 0, 65536, &c.blockSize);
        r.flag(p + "loaded", &loaded);
        r.flag(p + "write_protect", &wp);
        r.str(p + "vendor", id.vendor, sizeof id.vendor);
        r.str(p + "product", id.product, sizeof id.product);
        r.str(p + "revision", id.revision, sizeof id.revision);
        r.str(p + "serial", id.serial, sizeof id.serial);
        // The bound is the largest signed 64-bit value, so a name whose first hex digit is 8 or
        // more is out of range.
        r.num(p + "wwn", 0, 0x7FFFFFFFFFFFFFFFLL, &id.wwn);
        r.num(p + "qualifier", 0, 3, &id.qualifier);
        r.num(p + "type", 0, 31, &id.type);
        r.num(p + "ansi", 0, 7, &id.ansi);
        for (int f = 0; f < 9; f++) r.flag(p + flagKeys[f], &flags[f]);
        r.num(p + "queue_depth", 1, 256, &id.queueDepth);
        r.num(p + "slots", 0, 4000, &c.slots);
        r.num(p + "ports", 0, 64, &c.ports);
        r.num(p + "transport", 0, 65535, &c.transport);
        r.num(p + "first_slot", 0, 65535, &c.firstSlot);
        r.num(p + "first_port", 0, 65535, &c.firstPort);
        r.num(p + "first_drive", 0, 65535, &c.firstDrive);
        r.num(p + "volumes", 0, 4000, &c.volumes);
        r.str(p + "volume_tag", c.volumeTag, 9);
        c.loaded = loaded;
        c.writeProtect = wp;
        id.removable = flags[0], id.normaca = flags[1], id.hisup = flags[2], id.cmdque = flags[3];
        id.wbus16 = flags[4], id.sync = flags[5], id.linked = flags[6], id.reladr = flags[7], id.sftre = flags[8];
        id.mchngr = 0;
        int vb = doc.count(p + "vendor_bytes");
        if (vb > 20) return r.fail(doc.find(p + "vendor_bytes"), p + "vendor_bytes holds at most 20 bytes");
        for (int i = 0; i < vb; i++) r.num(p + "vendor_bytes." + std::to_string(i), 0, 255, &id.vendorBytes[i]);
        id.vendorLen = vb;
        int mp = doc.count(p + "mode_pages");
        if (mp > 16) return r.fail(doc.find(p + "mode_pages"), p + "mode_pages holds at most 16 pages");
        // 3Fh stays out because MODE SENSE uses it to ask for all pages.
        for (int i = 0; i < mp; i++) r.num(p + "mode_pages." + std::to_string(i), 1, 0x3E, &c.extraPages[i]);
        c.extraPageCount = mp;
        int dr = doc.count(p + "drives");
        if (dr > 8) return r.fail(doc.find(p + "drives"), p + "drives names at most 8 drives");
        if (dr && c.kind != HW_LU_CHANGER) return r.fail(doc.find(p + "drives"), p + "drives is for changers");
        for (int i = 0; i < dr; i++) {
            char* s = u.drives[i];
            r.str(p + "drives." + std::to_string(i), s, sizeof u.drives[i]);
            char bus[HW_LU_NAME_LEN];
            int tid, tlun;
            // Checks the form only: "scsi.1:5:0" gives bus scsi.1, id 5, LUN 0. Whether a tape
            // unit sits there is found out in hwLuBoardInit. The width 31 leaves room for the NUL
            // in bus.
            if (err.empty() && (sscanf(s, "%31[^:]:%d:%d", bus, &tid, &tlun) != 3 || !validBus(bus)))
                return r.fail(doc.find(p + "drives." + std::to_string(i)),
                              p + "drives entries are \"bus:id:lun\"");
        }
        u.driveCount = dr;
        c.drives = dr;
        if (!err.empty()) return false;
        // Compares with the units accepted so far; u itself sits at index d->count and is not yet
        // among them. The same bus and id with another LUN is allowed.
        for (int j = 0; j < d->count; j++)
            if (!strcmp(d->unit[j].bus, u.bus) && d->unit[j].id == u.id && d->unit[j].lun == u.lun)
                return r.fail(busV, "two units at " + std::string(u.bus) + " id " + std::to_string(u.id) +
                                        " LUN " + std::to_string(u.lun));
        d->count++;
    }
    return err.empty();
}

// Makes units in the order of the description, so a changer's drives must come before it or exist
// already. A failure stops the walk, and the units made until then stay.
STATUS hwLuBoardInit(const HwLuBoardDesc* d, const char* stateDir) {
    for (int k = 0; k < d->count; k++) {
        const HwLuBoardUnit& u = d->unit[k];
        if (hwLuAt(hwLuTargetFind(u.bus, u.id), u.lun)) continue;
        // Works on a copy because d is const and the drive pointers are known only now.
        HwLuConfig c = u.cfg;
        for (int i = 0; i < u.driveCount; i++) {
            char bus[HW_LU_NAME_LEN];
            int tid = 0, tlun = 0;
            sscanf(u.drives[i], "%31[^:]:%d:%d", bus, &tid, &tlun);
            HwLu* drive = hwLuAt(hwLuTargetFind(bus, tid), tlun);
            // Tests the unit's kind, not its peripheral type, so a tape unit whose type key was
            // overridden still counts as a drive.
            if (!drive || hwLuKind(drive) != HW_LU_TAPE) {
                fprintf(stderr, "board: changer at %s id %d: no tape unit at %s\n", u.bus, u.id, u.drives[i]);
                errno = ENODEV;
                return ERROR;
            }
            c.drive[i] = drive;
        }
        if (!hwLuCreate(u.bus, u.id, u.lun, &c, stateDir)) {
            fprintf(stderr, "board: unit at %s id %d LUN %d: %s\n", u.bus, u.id, u.lun, strerror(errno));
            return ERROR;
        }
    }
    return OK;
}
