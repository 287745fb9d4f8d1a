// The medium changer logical unit: a tape library with storage slots,
// import/export ports, data transfer elements (the tape units it loads)
// and one medium transport. Its element map is kept in its state file,
// one line per full element ("<address> <volume tag> <source address>");
// each cartridge is a tape image beside it ("<state file>.<volume tag>").
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hw/scsi/lu_common.h"
#include "hw/scsi/lu_medium.h"

namespace {

enum { MT = 1, ST = 2, IE = 3, DT = 4 };

struct Element {
    int type;
    UINT16 addr;
    int full;
    LuTapeMedium* m;    // slots and ports; a drive's is in its tape unit
    char tag[16];
    UINT16 source;      // where its medium came from (0xFFFF: not known)
    HwLu* drive;
};

struct Changer {
    std::vector<Element> el;
    int firstMt, firstSt, firstIe, firstDt, nMt, nSt, nIe, nDt;
    char statePath[512];
    char mediaBase[512];  // "" keeps cartridges in memory
    UINT64 capacity;
};

Changer* C(HwLu* lu) { return (Changer*)lu->priv; }

Element* at(Changer* c, UINT16 addr) {
    for (auto& e : c->el)
        if (e.addr == addr) return &e;
    return nullptr;
}

void save(Changer* c) {
    if (!c->statePath[0]) return;
    char tmp[600];
    snprintf(tmp, sizeof tmp, "%s.new", c->statePath);
    FILE* f = fopen(tmp, "w");
    if (!f) return;
    for (auto& e : c->el)
        if (e.full) fprintf(f, "%u %s %u\n", e.addr, e.tag[0] ? e.tag : "-", e.source);
    if (fclose(f) == 0) rename(tmp, c->statePath);
}

LuTapeMedium* openCartridge(Changer* c, const char* tag) {
    char path[600] = "", safe[16];
    // The tag names a file beside the element map: only letters, digits,
    // '-' and '_' go into the name.
    size_t k = 0;
    for (; tag[k] && k < sizeof safe - 1; k++) {
        char ch = tag[k];
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        safe[k] = ok ? ch : '_';
    }
    safe[k] = 0;
    if (c->mediaBase[0] && tag[0]) snprintf(path, sizeof path, "%s.%s", c->mediaBase, safe);
    LuTapeMedium* m = luMediumOpen(path, c->capacity);
    if (m) snprintf(m->label, sizeof m->label, "%s", tag);
    return m;
}

// Puts a cartridge into an element (a drive loads it).
int put(Element* e, LuTapeMedium* m, UINT16 from) {
    if (e->type == DT) {
        if (!e->drive || luTapeInsert(e->drive, m) != 0) return -1;
    } else {
        e->m = m;
    }
    e->full = 1;
    snprintf(e->tag, sizeof e->tag, "%s", m->label);
    e->source = from;
    return 0;
}

// Takes the cartridge out of an element (a drive unloads it).
LuTapeMedium* take(Element* e) {
    LuTapeMedium* m;
    if (e->type == DT) {
        m = e->drive ? luTapeEject(e->drive) : nullptr;
        if (!m) m = luMediumOpen("", 64ULL << 20);  // the drive's cartridge was never known to us
    } else {
        m = e->m;
        e->m = nullptr;
    }
    if (m && !m->label[0]) snprintf(m->label, sizeof m->label, "%s", e->tag);
    e->full = 0;
    e->tag[0] = 0;
    return m;
}

// ---- READ ELEMENT STATUS

// Bytes of a drive's device identifier in its descriptor: the designation
// header and the NAA name of the drive's logical unit.
constexpr int kDvcidLen = 4 + 8;

int descriptorLen(int type, bool voltag, bool dvcid) {
    return 12 + (voltag ? 36 : 0) + (dvcid && type == DT ? kDvcidLen : 0);
}

void elementDescriptor(HwLu* lu, const Element& e, bool voltag, bool dvcid, std::vector<UINT8>& out) {
    UINT8 d[64] = {};
    bfPutBe16(d, e.addr);
    switch (e.type) {
    case MT: d[2] = (UINT8)(e.full ? 0x01 : 0); break;
    case ST: d[2] = (UINT8)(0x08 | (e.full ? 0x01 : 0)); break;
    case IE: d[2] = (UINT8)(0x30 | 0x08 | 0x02 | (e.full ? 0x01 : 0)); break;
    case DT:
        d[2] = (UINT8)(0x08 | (e.full ? 0x01 : 0));
        if (e.drive && e.drive->target == lu->target) {
            d[6] = (UINT8)(0x20 | 0x10 | (e.drive->lun & 7));  // IDValid, LUValid
            d[7] = (UINT8)hwLuTargetId(lu->target);
        } else if (e.drive) {
            d[6] = (UINT8)(0x80 | 0x20 | 0x10 | (e.drive->lun & 7));  // on another bus
            d[7] = (UINT8)hwLuTargetId(e.drive->target);
        }
        break;
    }
    if (e.full && e.source != 0xFFFF) {
        d[9] = 0x80;  // SValid
        bfPutBe16(d + 10, e.source);
    }
    int n = 12;
    if (voltag) {
        memset(d + 12, e.full ? ' ' : 0, 32);
        if (e.full) memcpy(d + 12, e.tag, strnlen(e.tag, sizeof e.tag));
        n += 36;
    }
    if (dvcid && e.type == DT) {
        UINT8* p = d + n;
        if (e.drive) {
            p[0] = 0x01;  // binary
            p[1] = 0x03;  // the logical unit's NAA name
            p[3] = 8;
            UINT64 w = hwLuIdentity(e.drive)->wwn;
            for (int i = 0; i < 8; i++) p[4 + i] = (UINT8)(w >> (56 - 8 * i));
        }
        n += kDvcidLen;
    }
    out.insert(out.end(), d, d + n);
}

void readElementStatus(HwLu* lu, HwLuTask* t) {
    Changer* c = C(lu);
    const UINT8* cdb = t->cdb;
    bool voltag = cdb[1] & 0x10;
    bool dvcid = cdb[6] & 0x01;  // the drives' device identifiers
    int type = cdb[1] & 0x0F;
    UINT16 start = bfGetBe16(cdb + 2);
    UINT32 count = bfGetBe16(cdb + 4);
    UINT32 alloc = (UINT32)cdb[7] << 16 | (UINT32)cdb[8] << 8 | cdb[9];
    if (type > DT) return (void)luBadField(t, 1, 1, 3);
    // Elements in address order from the start; each run of one type is a
    // page of its own.
    std::vector<const Element*> pick;
    for (auto& e : c->el)
        if ((!type || e.type == type) && e.addr >= start) pick.push_back(&e);
    std::sort(pick.begin(), pick.end(), [](const Element* a, const Element* b) { return a->addr < b->addr; });
    if (pick.size() > count) pick.resize(count);
    std::vector<UINT8> body;
    UINT32 reported = (UINT32)pick.size();
    int first = pick.empty() ? -1 : pick[0]->addr;
    for (size_t i = 0; i < pick.size();) {
        int ty = pick[i]->type;
        std::vector<UINT8> page;
        for (; i < pick.size() && pick[i]->type == ty; i++) elementDescriptor(lu, *pick[i], voltag, dvcid, page);
        UINT8 h[8] = {};
        h[0] = (UINT8)ty;
        h[1] = (UINT8)(voltag ? 0x80 : 0);
        bfPutBe16(h + 2, (UINT16)descriptorLen(ty, voltag, dvcid));
        h[5] = (UINT8)(page.size() >> 16);
        h[6] = (UINT8)(page.size() >> 8);
        h[7] = (UINT8)page.size();
        body.insert(body.end(), h, h + 8);
        body.insert(body.end(), page.begin(), page.end());
    }
    if (!reported && count) return (void)luIllegal(t, 0x21, 0x01);  // INVALID ELEMENT ADDRESS
    std::vector<UINT8> a(8, 0);
    bfPutBe16(&a[0], (UINT16)(first < 0 ? 0 : first));
    bfPutBe16(&a[2], (UINT16)reported);
    a[5] = (UINT8)(body.size() >> 16);
    a[6] = (UINT8)(body.size() >> 8);
    a[7] = (UINT8)body.size();
    a.insert(a.end(), body.begin(), body.end());
    luDataIn(t, a.data(), (UINT32)a.size(), alloc);
}

// ---- moves

int transportOk(Changer* c, HwLuTask* t, UINT16 addr) {
    if (addr == 0) return 0;  // the default transport
    Element* e = at(c, addr);
    if (!e || e->type != MT) return luIllegal(t, 0x21, 0x01);
    return 0;
}

// Takes the cartridge of a drive that may hold it loaded.
int driveReleases(Element* e, HwLuTask* t) {
    if (e->type != DT || !e->drive) return 0;
    if (e->drive->prevent) return luIllegal(t, 0x53, 0x02);  // MEDIUM REMOVAL PREVENTED
    return 0;
}

void moveMedium(HwLu* lu, HwLuTask* t) {
    Changer* c = C(lu);
    const UINT8* cdb = t->cdb;
    if (transportOk(c, t, bfGetBe16(cdb + 2))) return;
    if (cdb[10] & 0x01) return (void)luBadField(t, 1, 10, 0);  // no medium rotation
    Element *src = at(c, bfGetBe16(cdb + 4)), *dst = at(c, bfGetBe16(cdb + 6));
    if (!src || !dst || src->type == MT || dst->type == MT) return (void)luIllegal(t, 0x21, 0x01);
    if (!src->full) return (void)luIllegal(t, 0x3B, 0x0E);  // MEDIUM SOURCE ELEMENT EMPTY
    if (src == dst) return luGood(t);
    if (dst->full) return (void)luIllegal(t, 0x3B, 0x0D);  // MEDIUM DESTINATION ELEMENT FULL
    if (driveReleases(src, t)) return;
    // The drive's lock is taken inside; the changer's is held (lock order:
    // changer before its drives).
    LuTapeMedium* m = take(src);
    if (put(dst, m, src->addr) != 0) {
        put(src, m, src->source);
        return (void)luCheck(t, HW_LU_HARDWARE_ERROR, 0x3B, 0x0D);
    }
    save(c);
    luGood(t);
}

void exchangeMedium(HwLu* lu, HwLuTask* t) {
    Changer* c = C(lu);
    const UINT8* cdb = t->cdb;
    if (transportOk(c, t, bfGetBe16(cdb + 2))) return;
    if (cdb[10] & 0x03) return (void)luBadField(t, 1, 10, 0);
    Element *src = at(c, bfGetBe16(cdb + 4)), *d1 = at(c, bfGetBe16(cdb + 6)), *d2 = at(c, bfGetBe16(cdb + 8));
    if (!src || !d1 || !d2 || src->type == MT || d1->type == MT || d2->type == MT)
        return (void)luIllegal(t, 0x21, 0x01);
    if (!src->full || !d1->full) return (void)luIllegal(t, 0x3B, 0x0E);
    if (d2 != src && d2->full) return (void)luIllegal(t, 0x3B, 0x0D);
    if (driveReleases(src, t) || driveReleases(d1, t)) return;
    UINT16 srcAddr = src->addr, d1Addr = d1->addr;
    LuTapeMedium* a = take(src);
    LuTapeMedium* b = take(d1);
    put(d1, a, srcAddr);
    put(d2, b, d1Addr);
    save(c);
    luGood(t);
}

void addPages(HwLu* lu) {
    Changer* c = C(lu);
    UINT8 p[LU_PAGE_MAX] = {};
    p[0] = 0x1D;  // element address assignment
    bfPutBe16(p + 2, (UINT16)c->firstMt);
    bfPutBe16(p + 4, (UINT16)c->nMt);
    bfPutBe16(p + 6, (UINT16)c->firstSt);
    bfPutBe16(p + 8, (UINT16)c->nSt);
    bfPutBe16(p + 10, (UINT16)c->firstIe);
    bfPutBe16(p + 12, (UINT16)c->nIe);
    bfPutBe16(p + 14, (UINT16)c->firstDt);
    bfPutBe16(p + 16, (UINT16)c->nDt);
    luAddPage(lu, p, nullptr, 20);
    memset(p, 0, sizeof p);
    p[0] = 0x1E;  // transport geometry: one transport, no rotation
    luAddPage(lu, p, nullptr, 4);
    memset(p, 0, sizeof p);
    p[0] = 0x1F;  // device capabilities
    p[2] = 0x0E;  // storage in ST, IE, DT
    // Moves from MT, ST, IE, DT to ST, IE, DT.
    for (int i = 4; i < 8; i++) p[i] = 0x0E;
    for (int i = 12; i < 16; i++) p[i] = 0x0E;
    luAddPage(lu, p, nullptr, 20);
}

// ---- slots

int init(HwLu* lu, const HwLuConfig* cfg, const char* stateDir) {
    (void)stateDir;
    Changer* c = new Changer();
    c->nMt = 1;
    c->nSt = cfg->slots > 0 ? cfg->slots : 10;
    c->nIe = cfg->ports > 0 ? cfg->ports : 0;
    c->nDt = cfg->drives;
    c->firstMt = cfg->transport;
    c->firstIe = cfg->firstPort ? cfg->firstPort : 10;
    c->firstDt = cfg->firstDrive ? cfg->firstDrive : 500;
    c->firstSt = cfg->firstSlot ? cfg->firstSlot : 1000;
    c->capacity = cfg->blocks ? cfg->blocks * 512 : 64ULL << 20;
    if (c->nDt < 0 || c->nDt > 8 || c->nSt > 4000 || c->nIe > 64) {
        delete c;
        errno = EINVAL;
        return -1;
    }
    luPath(lu, cfg->file, c->statePath, sizeof c->statePath);
    snprintf(c->mediaBase, sizeof c->mediaBase, "%s", c->statePath);
    auto add = [&](int type, int first, int n) {
        for (int i = 0; i < n; i++) {
            Element e{};
            e.type = type;
            e.addr = (UINT16)(first + i);
            e.source = 0xFFFF;
            if (type == DT) e.drive = cfg->drive[i];
            c->el.push_back(e);
        }
    };
    add(MT, c->firstMt, c->nMt);
    add(IE, c->firstIe, c->nIe);
    add(DT, c->firstDt, c->nDt);
    add(ST, c->firstSt, c->nSt);
    lu->priv = c;
    for (auto& e : c->el)
        if (e.type == DT && e.drive && hwLuMediumPresent(e.drive)) e.full = 1;
    FILE* f = c->statePath[0] ? fopen(c->statePath, "r") : nullptr;
    if (f) {
        unsigned addr, src;
        char tag[64];
        while (fscanf(f, "%u %63s %u", &addr, tag, &src) == 3) {
            Element* e = at(c, (UINT16)addr);
            if (!e || e->full || e->type == MT) continue;
            if (!strcmp(tag, "-")) tag[0] = 0;
            tag[15] = 0;
            LuTapeMedium* m = openCartridge(c, tag);
            if (m && put(e, m, (UINT16)src) != 0) luMediumFree(m);
        }
        fclose(f);
    } else {
        int left = cfg->volumes;
        int k = 0;
        for (auto& e : c->el) {
            if (e.type != ST || left <= 0) continue;
            char tag[24];
            snprintf(tag, sizeof tag, "%.8s%03d", cfg->volumeTag[0] ? cfg->volumeTag : "VOL", ++k % 1000);
            tag[15] = 0;
            LuTapeMedium* m = openCartridge(c, tag);
            if (!m) {
                int er = errno;
                lu->priv = nullptr;
                for (auto& x : c->el) luMediumFree(x.m);
                delete c;
                errno = er;
                return -1;
            }
            put(&e, m, 0xFFFF);
            left--;
        }
        save(c);
    }
    addPages(lu);
    return 0;
}

void destroy(HwLu* lu) {
    Changer* c = C(lu);
    if (!c) return;
    for (auto& e : c->el) luMediumFree(e.m);
    delete c;
}

int command(HwLu* lu, HwLuTask* t) {
    Changer* c = C(lu);
    const UINT8* cdb = t->cdb;
    switch (cdb[0]) {
    case 0xB8: readElementStatus(lu, t); return 1;
    case 0xA5: moveMedium(lu, t); return 1;
    case 0xA6: exchangeMedium(lu, t); return 1;
    case 0x07: luGood(t); return 1;  // INITIALIZE ELEMENT STATUS: the inventory is always known
    case 0xE7: {                     // INITIALIZE ELEMENT STATUS WITH RANGE
        if (cdb[1] & 0x01) {
            UINT16 s = bfGetBe16(cdb + 2);
            UINT32 n = bfGetBe16(cdb + 6);
            bool any = false;
            for (auto& e : c->el) any |= e.addr >= s && e.addr < s + n;
            if (!any) return luIllegal(t, 0x21, 0x01), 1;
        }
        luGood(t);
        return 1;
    }
    case 0x2B: {  // POSITION TO ELEMENT
        if (transportOk(c, t, bfGetBe16(cdb + 2))) return 1;
        if (cdb[8] & 0x01) return luBadField(t, 1, 8, 0), 1;
        Element* e = at(c, bfGetBe16(cdb + 4));
        if (!e || e->type == MT) return luIllegal(t, 0x21, 0x01), 1;
        luGood(t);
        return 1;
    }
    }
    return 0;
}

}  // namespace

const LuType luChangerType = {
    init,   destroy, command, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
};
