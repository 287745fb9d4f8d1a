// The logical units' CDBs and parameter lists, as a host sends them: each
// record of the input is one command to one of the units of every kind
// (disk, tape, changer with its drive, CD, optical, write-once, processor,
// array, and a LUN with no unit), its data moved through the unit
// interface in pieces of the size the record asks for:
//
//   unit (low 4 bits; bit 4: tagged), CDB length (1..16), the CDB,
//   data length (2 bytes, big-endian), piece size (0: all at once), then
//   for a data-out phase the data (the input's bytes, zeros past its end).
//
// The units are made afresh, in memory, for every input, and go after it.
#include <cstdio>
#include <cstring>
#include <vector>

#include "hw/scsi/lu.h"
#include "support/fuzzBoard.h"

namespace {

const struct HwLuPortOps kOps = {[](HwLuTask*) {}};

HwLuConfig config(HwLuKind kind, int type) {
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = kind;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BFFUZZ");
    snprintf(c.id.product, sizeof c.id.product, "UNIT");
    snprintf(c.id.revision, sizeof c.id.revision, "0001");
    snprintf(c.id.serial, sizeof c.id.serial, "SN%d", (int)kind);
    c.id.ansi = 3;
    c.id.cmdque = 1;
    c.id.type = type;
    c.id.removable = kind == HW_LU_TAPE || kind == HW_LU_CDROM || kind == HW_LU_OPTICAL || kind == HW_LU_WORM;
    c.loaded = 1;
    c.blocks = 2048;
    return c;
}

HwLu* put(int id, HwLuKind kind, int type) {
    HwLuConfig c = config(kind, type);
    return hwLuCreate("scsi.0", id, 0, &c, "");
}

// Target ids 1..9 on one bus; LUN 1 of target 1 has no unit.
void makeUnits() {
    put(1, HW_LU_DISK, HW_LU_TYPE_DISK);
    HwLu* drive = put(2, HW_LU_TAPE, HW_LU_TYPE_TAPE);
    HwLu* drive2 = put(4, HW_LU_TAPE, HW_LU_TYPE_TAPE);
    if (drive2) hwLuMediumUnload(drive2);
    HwLuConfig k = config(HW_LU_CHANGER, HW_LU_TYPE_CHANGER);
    k.slots = 4;
    k.ports = 1;
    k.drives = 2;
    k.drive[0] = drive;
    k.drive[1] = drive2;
    k.volumes = 3;
    snprintf(k.volumeTag, sizeof k.volumeTag, "FZ");
    hwLuCreate("scsi.0", 3, 0, &k, "");
    put(5, HW_LU_CDROM, HW_LU_TYPE_CDROM);
    put(6, HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL);
    put(7, HW_LU_WORM, HW_LU_TYPE_WORM);
    put(8, HW_LU_PROCESSOR, HW_LU_TYPE_PROCESSOR);
    put(9, HW_LU_ARRAY, HW_LU_TYPE_ARRAY);
}

struct Input {
    const uint8_t* p;
    size_t left;
    int byte() {
        if (!left) return -1;
        left--;
        return *p++;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::kernelUp();
    }
    makeUnits();
    Input in{data, size};
    std::vector<UINT8> buf;
    for (int n = 0; n < 64; n++) {
        int unit = in.byte(), len = in.byte();
        if (len < 0) break;
        HwLuTask t;
        memset(&t, 0, sizeof t);
        int target = (unit & 0x0F) % 10;
        t.lun = target == 0 ? 1 : 0;
        HwLuTarget* tg = hwLuTargetFind("scsi.0", target == 0 ? 1 : target);
        if (!tg) continue;
        t.initiator = 7;
        t.attr = unit & 0x10 ? HW_LU_SIMPLE : HW_LU_UNTAGGED;
        t.tag = (UINT32)n;
        t.cdbLen = len % 16 + 1;
        for (int k = 0; k < t.cdbLen; k++) t.cdb[k] = (UINT8)(in.left ? in.byte() : 0);
        int hi = in.byte(), lo = in.byte(), piece = in.byte();
        UINT32 room = (UINT32)((hi < 0 ? 0 : hi) << 8 | (lo < 0 ? 0 : lo));
        t.expected = room;
        t.ops = &kOps;
        hwLuSubmit(tg, &t);
        UINT32 step = piece > 0 ? (UINT32)piece : 0x10000;
        buf.assign(room ? room : 1, 0);
        UINT32 at = 0;
        for (int rounds = 0; rounds < 70000; rounds++) {
            if (t.phase == HW_LU_DATA_IN) {
                UINT32 want = t.left < step ? t.left : step;
                if (at + want > room) break;
                UINT32 got = hwLuDataIn(&t, buf.data() + at, want);
                if (!got) break;
                at += got;
            } else if (t.phase == HW_LU_DATA_OUT) {
                UINT32 want = t.left < step ? t.left : step;
                if (at + want > room) break;
                for (UINT32 k = 0; k < want; k++) buf[at + k] = (UINT8)(in.left ? in.byte() : 0);
                UINT32 took = hwLuDataOut(&t, buf.data() + at, want);
                if (!took) break;
                at += took;
            } else {
                break;
            }
        }
        if (t.phase == HW_LU_ABORTED) continue;
        if (t.phase == HW_LU_QUEUED || t.phase == HW_LU_WAITING) {
            // Nothing else runs: the queue holds it behind nothing, or the
            // answer never comes. Take it back as task management would.
            hwLuAbortTask(tg, t.lun, t.initiator, t.tag);
            if (t.phase != HW_LU_ABORTED) hwLuLunReset(tg, t.lun, t.initiator);
            continue;
        }
        hwLuFinish(&t);
    }
    hwLuDestroyAll();
    return 0;
}
