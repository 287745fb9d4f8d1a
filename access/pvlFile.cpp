// The access-control file /nvfs/config/iac.pif: a 256-byte header of
// big-endian words and one 904-byte record per host slot up to the last
// used one (a free slot is stored as a zero record, so a host keeps its
// index across restarts). Rewritten through config/iactemp.pif, which
// start-up takes when a cut left it in place of the file.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/log.h"

extern "C" {

PvlFileHeader pvlFileHeader = {};
const char* pvlFileName = "config/iac.pif";
const char* pvlTempFileName = "config/iactemp.pif";
const char* pvlFileRoot = "/nvfs";

}  // extern "C"

namespace {

struct Path {
    char s[96];
    explicit Path(const char* name) { snprintf(s, sizeof s, "%s/%s", pvlFileRoot, name); }
};

void headerEncode(UINT8* out) {
    for (int i = 0; i < PVL_HDR_SIZE / 4; i++) bfPutBe32(out + 4 * i, pvlFileHeader.w[i]);
}

void text(char* dst, const UINT8* src) {
    memcpy(dst, src, 36);
    dst[35] = 0;
}

// A fresh header (magic and its copy, nothing else) in memory.
void headerFresh(UINT32 stateWord) {
    memset(&pvlFileHeader, 0, sizeof pvlFileHeader);
    pvlFileHeader.w[PVL_HDR_MAGIC] = PVL_MAGIC;
    pvlFileHeader.w[PVL_HDR_MAGIC2] = PVL_MAGIC;
    pvlFileHeader.w[PVL_HDR_STATE] = stateWord;
}

long fileSize(FILE* fp) {
    if (fseek(fp, 0, SEEK_END) != 0) return -1;
    long n = ftell(fp);
    fseek(fp, 0, SEEK_SET);
    return n;
}

// A whole image: a valid header and every record it promises.
bool imageWhole(const char* path) {
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) return false;
    UINT8 h[PVL_HDR_SIZE];
    long size = fileSize(fp);
    bool ok = fread(h, 1, sizeof h, fp) == sizeof h;
    fclose(fp);
    if (!ok) return false;
    UINT32 magic = bfGetBe32(h), hosts = bfGetBe32(h + 4);
    long rec = magic == PVL_MAGIC ? PVL_REC_SIZE : magic == PVL_MAGIC_V2 ? PVL_REC_SIZE_V2 : 0;
    return rec != 0 && hosts <= PVL_MAX_HOSTS && size == PVL_HDR_SIZE + rec * (long)hosts;
}

// After a cut between removing the file and renaming the new one in its
// place only the temporary file is left: it becomes the file. A temporary
// file beside the file is a rewrite that never finished.
void recover() {
    Path file(pvlFileName), temp(pvlTempFileName);
    FILE* fp = fopen(file.s, "rb");
    if (fp != nullptr) {
        fclose(fp);
        remove(temp.s);
        return;
    }
    if (imageWhole(temp.s) && rename(temp.s, file.s) == 0) logMsg("%s: file recovered from %s\n", (int)pvlNameString, (int)pvlTempFileName);
}

// A refused file is kept under a name of its own that no later one takes.
int duplicates;  // records of the last image dropped for a repeated name

void keepRefused() {
    Path file(pvlFileName);
    for (int k = 0; k < 100; k++) {
        char name[48];
        snprintf(name, sizeof name, "config/iacbad%d.pif", k);
        Path bad(name);
        FILE* fp = fopen(bad.s, "rb");
        if (fp != nullptr) {
            fclose(fp);
            continue;
        }
        if (rename(file.s, bad.s) == 0) logMsg("%s: refused file kept as %s\n", (int)pvlNameString, (int)name);
        return;
    }
}

bool isZero(const UINT8* p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

}  // namespace

extern "C" {

void pvlRecEncode(const PvlHostRecord* r, UINT8* o) {
    memset(o, 0, PVL_REC_SIZE);
    bfPutBe32(o + 0, r->wwnHi);
    bfPutBe32(o + 4, r->wwnLo);
    bfPutBe32(o + 8, r->change);
    bfPutBe32(o + 12, (UINT32)(uintptr_t)r->online);
    bfPutBe32(o + 16, r->osType);
    bfPutBe32(o + 20, r->flags);
    memcpy(o + 24, r->name, 36);
    memcpy(o + 60, r->deviceId, 36);
    memcpy(o + 96, r->hostType, 36);
    memcpy(o + 132, r->access, PVL_LUNS);
    for (int n = 0; n < PVL_LUNS; n++) bfPutBe16(o + 388 + 2 * n, r->map[n]);
    bfPutBe32(o + 900, r->lunType);
}

void pvlRecDecode(const UINT8* in, int size, PvlHostRecord* r) {
    memset(r, 0, sizeof *r);
    r->wwnHi = bfGetBe32(in);
    r->wwnLo = bfGetBe32(in + 4);
    r->osType = bfGetBe32(in + 16);
    r->flags = bfGetBe32(in + 20);
    text(r->name, in + 24);
    text(r->deviceId, in + 60);
    text(r->hostType, in + 96);
    memcpy(r->access, in + 132, PVL_LUNS);
    if (size >= PVL_REC_SIZE) {
        for (int n = 0; n < PVL_LUNS; n++) r->map[n] = bfGetBe16(in + 388 + 2 * n);
        r->lunType = bfGetBe32(in + 900);
    }
}

int pvlImageLoad(const UINT8* image, int len) {
    PvlPerGuard lock;
    if (len < PVL_HDR_SIZE) {
        csLogMsg(pvlPCode, "Error reading Header");
        return -1;
    }
    for (int i = 0; i < PVL_HDR_SIZE / 4; i++) pvlFileHeader.w[i] = bfGetBe32(image + 4 * i);
    UINT32 magic = pvlFileHeader.w[PVL_HDR_MAGIC], hosts = pvlFileHeader.w[PVL_HDR_HOSTS];
    if ((magic != PVL_MAGIC && magic != PVL_MAGIC_V2) || hosts > PVL_MAX_HOSTS) {
        logMsg("%s File Is Invalid: (0x%x, %d)!\n", (int)pvlNameString, (int)magic, (int)hosts);
        return -1;
    }
    int size = magic == PVL_MAGIC ? PVL_REC_SIZE : PVL_REC_SIZE_V2;
    int got = 0;
    duplicates = 0;
    for (const UINT8* p = image + PVL_HDR_SIZE; got < (int)hosts && p + size <= image + len; p += size, got++) {
        PvlHostRecord* r = &pvlPerTab[got];
        pvlRecDecode(p, size, r);
        if (pvlRecUsed(r) && !(r->flags & PVL_FLAG_PORTNAME)) pvlNodeNameConversion++;
        if (!pvlRecUsed(r) && !isZero(p, size)) {
            // Stored slot contents without a name are dropped as free.
            memset(r, 0, sizeof *r);
        }
        // A name an earlier record holds would make two records of one
        // host: the first stands, as when a name is set.
        for (int k = 0; pvlRecUsed(r) && k < got; k++) {
            const PvlHostRecord* e = &pvlPerTab[k];
            if (!pvlRecUsed(e) || e->wwnHi != r->wwnHi || e->wwnLo != r->wwnLo) continue;
            logMsg("%s file %s: host %d repeats %08x:%08x of host %d, dropped\n", (int)pvlNameString,
                   (int)pvlFileName, got + 1, (int)r->wwnHi, (int)r->wwnLo, k + 1);
            memset(r, 0, sizeof *r);
            duplicates++;
        }
    }
    if (duplicates != 0) pvlFileHeader.w[PVL_HDR_STATE] = 2;
    if (got < (int)hosts) {
        printf("pvlFileRead: fread\n");
        logMsg("%s file %s expected %d hosts, got %d.\n", (int)pvlNameString, (int)pvlFileName, (int)hosts, got);
        pvlFileHeader.w[PVL_HDR_HOSTS] = (UINT32)got;
        pvlFileHeader.w[PVL_HDR_STATE] = 2;
    } else if (pvlFileHeader.w[PVL_HDR_STATE] != 0xFFFFFFFFu && duplicates == 0) {
        pvlFileHeader.w[PVL_HDR_STATE] = 0;
    }
    return 0;
}

int pvlFileRead(void) {
    PvlPerGuard lock;
    recover();
    Path file(pvlFileName);
    FILE* fp = fopen(file.s, "rb");
    if (fp == nullptr) {
        // No file: the header in memory is a valid one, so what is written
        // from here on reads back at the next start.
        headerFresh(0xFFFFFFFEu);
        return -1;
    }
    static UINT8 image[PVL_HDR_SIZE + PVL_MAX_HOSTS * PVL_REC_SIZE];
    int n = (int)fread(image, 1, sizeof image, fp);
    fclose(fp);
    if (n < PVL_HDR_SIZE) {
        printf("pvlFileRead: fread error %s\n", strerror(errno));
        csLogMsg(pvlPCode, "Error reading Header");
        keepRefused();
        memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
        headerFresh(2);
        return -1;
    }
    pvlNodeNameConversion = 0;
    int rc = pvlImageLoad(image, n);
    // The file as it was, repeated names and all, is kept aside before the
    // table is written without them.
    if (rc == 0 && duplicates != 0) keepRefused();
    if (rc != 0) {
        keepRefused();
        memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
        headerFresh(2);
        return -1;
    }
    if (pvlNodeNameConversion != 0)
        logMsg("%s: Node name conversion enabled for %d nodes\n", (int)pvlNameString, pvlNodeNameConversion);
    return 0;
}

int pvlFileWrite(void) {
    if (pvlState == 0) return -7;
    PvlPerGuard lock;
    Path file(pvlFileName), temp(pvlTempFileName);
    int rc = 0;
    FILE* fp = fopen(temp.s, "wb");
    if (fp == nullptr) rc = -1;
    UINT8 hdr[PVL_HDR_SIZE];
    if (rc == 0) {
        headerEncode(hdr);
        if (fwrite(hdr, 1, sizeof hdr, fp) != sizeof hdr) rc = -2;
    }
    int size = pvlFileHeader.w[PVL_HDR_MAGIC] == PVL_MAGIC_V2 ? PVL_REC_SIZE_V2 : PVL_REC_SIZE;
    int last = 0;
    for (int i = 0; i < PVL_MAX_HOSTS; i++)
        if (pvlRecUsed(&pvlPerTab[i])) last = i + 1;
    int written = 0;
    for (int i = 0; rc == 0 && i < last; i++) {
        static UINT8 rec[PVL_REC_SIZE];
        if (pvlRecUsed(&pvlPerTab[i]))
            pvlRecEncode(&pvlPerTab[i], rec);
        else
            memset(rec, 0, sizeof rec);
        if (fwrite(rec, 1, (size_t)size, fp) != (size_t)size)
            rc = -3;
        else
            written++;
    }
    UINT32 oldHosts = pvlFileHeader.w[PVL_HDR_HOSTS], oldWrites = pvlFileHeader.w[PVL_HDR_WRITES];
    if (rc == 0) {
        pvlFileHeader.w[PVL_HDR_HOSTS] = (UINT32)written;
        pvlFileHeader.w[PVL_HDR_WRITES]++;
        headerEncode(hdr);
        if (fseek(fp, 0, SEEK_SET) != 0 || fwrite(hdr, 1, sizeof hdr, fp) != sizeof hdr) rc = -4;
    }
    if (fp != nullptr) {
        bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
        if (fclose(fp) != 0 || !ok) rc = rc ? rc : -5;
    }
    if (rc == 0) {
        remove(file.s);
        if (rename(temp.s, file.s) != 0)
            rc = -6;
        else
            pvlFileHeader.w[PVL_HDR_STATE] = 0;
    }
    if (rc != 0) {
        if (rc > -5) {
            pvlFileHeader.w[PVL_HDR_HOSTS] = oldHosts;
            pvlFileHeader.w[PVL_HDR_WRITES] = oldWrites;
            if (fp != nullptr) remove(temp.s);
        }
        csLogMsg(pvlPCode, "File Write ERROR %d!", rc);
    }
    return rc;
}

int pvlFileFlush(void) {
    PvlPerGuard lock;
    return pvlFileHeader.w[PVL_HDR_STATE] != 0 ? pvlFileWrite() : 0;
}

int pvlFileCreate(void) {
    PvlPerGuard lock;
    headerFresh(0xFFFFFFFFu);
    UINT8 hdr[PVL_HDR_SIZE];
    headerEncode(hdr);
    Path file(pvlFileName);
    FILE* fp = fopen(file.s, "wb");
    if (fp == nullptr) return -1;
    bool ok = fwrite(hdr, 1, sizeof hdr, fp) == sizeof hdr && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    if (fclose(fp) != 0) ok = false;
    return ok ? 0 : -1;
}

int pvlBackComp(void) {
    PvlPerGuard lock;
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (!pvlRecUsed(r)) continue;
        for (int n = 0; n < PVL_LUNS; n++) r->map[n] = r->access[n] ? (UINT16)n : PVL_UNMAPPED;
    }
    pvlFileHeader.w[PVL_HDR_MAGIC] = PVL_MAGIC;
    if (pvlFileWrite() != 0) {
        pvlFileHeader.w[PVL_HDR_MAGIC] = PVL_MAGIC_V2;
        return -1;
    }
    pvlFileHeader.w[PVL_HDR_MAGIC2] = PVL_MAGIC;
    pvlMarkFile(2);
    return 0;
}

int pvlFileShow(void) {
    if (!pvlReady()) return -1;
    PvlPerGuard lock;
    Path file(pvlFileName);
    FILE* fp = fopen(file.s, "rb");
    if (fp == nullptr) {
        perror("pvlFileShow: fopen");
        return -1;
    }
    UINT8 h[PVL_HDR_SIZE];
    if (fread(h, 1, sizeof h, fp) != sizeof h) {
        perror("pvlFileRShow: read header");
        fclose(fp);
        return -1;
    }
    UINT32 magic = bfGetBe32(h), hosts = bfGetBe32(h + 4);
    printf("%s File: '%s'\n", pvlNameString, file.s);
    printf("  MagicNumber = 0x%08x, State = %d, Hosts = %d, Writes = %d.\n", magic, (int)bfGetBe32(h + 8), (int)hosts,
           (int)bfGetBe32(h + 12));
    if (magic != PVL_MAGIC || hosts > PVL_MAX_HOSTS) {
        printf("pvlFileShow: Header Error: 0x%x, %d\n", magic, (int)hosts);
        fclose(fp);
        return -1;
    }
    if (fseek(fp, PVL_HDR_SIZE, SEEK_SET) != 0) {
        perror("pvlFileRead: fseek");
        fclose(fp);
        return -1;
    }
    UINT32 got = 0;
    static UINT8 rec[PVL_REC_SIZE];
    for (; got < hosts; got++) {
        if (fread(rec, 1, sizeof rec, fp) != sizeof rec) {
            perror("pvlFileShow: fread");
            break;
        }
        static PvlHostRecord r;
        pvlRecDecode(rec, PVL_REC_SIZE, &r);
        r.change = bfGetBe32(rec + 8);
        r.online = nullptr;
        if (pvlRecUsed(&r)) pvlPRecShow(&r);  // a free slot keeps the places of the others
    }
    fclose(fp);
    if (got < hosts) csLogMsg(pvlPCode, "File Error: Expected %d hosts, got %d.", (int)hosts, (int)got);
    return 0;
}

int xfqFileShow(void) { return pvlFileShow(); }

}  // extern "C"
