// The mirrored-disk file /nvfs/config/rpq.pif: a 256-byte header of
// big-endian words (magic, record count, state word, write counter, magic
// again) and one 68-byte record per stored device. Rewritten through
// config/rpqtemp.pif, which start-up takes when a cut left it in place of
// the file; a refused file is kept aside, never overwritten.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "access/rpq.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/log.h"

extern "C" {

RpqFileHeader rpqFileHeader = {};
const char* rpqFileRoot = "/nvfs";

}  // extern "C"

namespace {

const char* kFile = "config/rpq.pif";
const char* kTemp = "config/rpqtemp.pif";

struct Path {
    char s[96];
    explicit Path(const char* name) { snprintf(s, sizeof s, "%s/%s", rpqFileRoot, name); }
};

void headerEncode(UINT8* out) {
    for (int i = 0; i < RPQ_HDR_SIZE / 4; i++) bfPutBe32(out + 4 * i, rpqFileHeader.w[i]);
}

void headerFresh(UINT32 stateWord) {
    memset(&rpqFileHeader, 0, sizeof rpqFileHeader);
    rpqFileHeader.w[RPQ_HDR_MAGIC] = RPQ_MAGIC;
    rpqFileHeader.w[RPQ_HDR_MAGIC2] = RPQ_MAGIC;
    rpqFileHeader.w[RPQ_HDR_STATE] = stateWord;
}

bool present(const char* path) {
    FILE* fp = fopen(path, "rb");
    if (fp != nullptr) fclose(fp);
    return fp != nullptr;
}

bool headerValid(const UINT8* h) { return bfGetBe32(h) == RPQ_MAGIC && bfGetBe32(h + 4) <= RPQ_MAX_DEVS; }

// A whole image: a valid header and every record it promises.
bool imageWhole(const char* path) {
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) return false;
    UINT8 h[RPQ_HDR_SIZE];
    bool ok = fread(h, 1, sizeof h, fp) == sizeof h;
    long size = ok && fseek(fp, 0, SEEK_END) == 0 ? ftell(fp) : -1;
    fclose(fp);
    return ok && headerValid(h) && size == RPQ_HDR_SIZE + RPQ_REC_SIZE * (long)bfGetBe32(h + 4);
}

// After a cut between removing the file and renaming the new one only the
// temporary file is left: it becomes the file. A temporary file beside the
// file is a rewrite that never finished.
void recover() {
    Path file(kFile), temp(kTemp);
    if (present(file.s)) {
        remove(temp.s);
        return;
    }
    if (imageWhole(temp.s) && rename(temp.s, file.s) == 0) logMsg("RPQ: file recovered from %s\n", (int)kTemp);
}

// A refused file is kept under a name of its own that no later one takes,
// so that a later write does not replace it with only the new records.
void keepRefused() {
    Path file(kFile);
    for (int k = 0; k < 100; k++) {
        char name[48];
        snprintf(name, sizeof name, "config/rpqbad%d.pif", k);
        Path bad(name);
        if (present(bad.s)) continue;
        if (rename(file.s, bad.s) == 0) logMsg("RPQ: refused file kept as %s\n", (int)name);
        return;
    }
}

}  // namespace

extern "C" {

void rpqRecEncode(const RpqDevRecord* r, UINT8* o) {
    memset(o, 0, RPQ_REC_SIZE);
    bfPutBe32(o + 0, r->id);
    bfPutBe32(o + 4, r->flags);
    bfPutBe32(o + 8, r->scsiFlags);
    bfPutBe32(o + 12, r->blocks);
    bfPutBe32(o + 16, r->blockSize);
    bfPutBe32(o + 32, r->memberCount);
    for (int m = 0; m < RPQ_MAX_MBRS; m++) {
        bfPutBe32(o + 36 + 8 * m, r->members[m].lun);
        bfPutBe32(o + 40 + 8 * m, r->members[m].flags);
    }
}

void rpqRecDecode(const UINT8* in, RpqDevRecord* r) {
    memset(r, 0, sizeof *r);
    r->id = bfGetBe32(in);
    r->flags = bfGetBe32(in + 4);
    r->scsiFlags = bfGetBe32(in + 8);
    r->blocks = bfGetBe32(in + 12);
    r->blockSize = bfGetBe32(in + 16);
    r->memberCount = bfGetBe32(in + 32);
    for (int m = 0; m < RPQ_MAX_MBRS; m++) {
        r->members[m].lun = bfGetBe32(in + 36 + 8 * m);
        r->members[m].flags = bfGetBe32(in + 40 + 8 * m) & RPQ_M_STORED;
    }
}

int rpqImageLoad(const UINT8* image, int len) {
    RpqSemGuard lock(rpqPerTabMutex);
    if (len < RPQ_HDR_SIZE) {
        csLogMsg(rpqPCode, "Error reading Header");
        return -1;
    }
    if (!headerValid(image)) {
        logMsg("RPQ File Is Invalid: (0x%x, %d)!\n", (int)bfGetBe32(image), (int)bfGetBe32(image + 4));
        return -1;
    }
    for (int i = 0; i < RPQ_HDR_SIZE / 4; i++) rpqFileHeader.w[i] = bfGetBe32(image + 4 * i);
    UINT32 count = rpqFileHeader.w[RPQ_HDR_COUNT];
    UINT32 got = 0;
    int read = 0;
    for (const UINT8* p = image + RPQ_HDR_SIZE; read < (int)count; p += RPQ_REC_SIZE, read++) {
        if (p + RPQ_REC_SIZE > image + len) {
            logMsg("rpqFileRead: ERROR:, %s\n", (int)"short file");
            break;
        }
        RpqDevRecord r;
        rpqRecDecode(p, &r);
        if (r.id < 1 || r.id > RPQ_MAX_DEVS) continue;
        RpqDevRecord* slot = &rpqPerTab[r.id - 1];
        if (slot->id != 0) {
            // A second record of a device already read is dropped: the
            // first one stands.
            logMsg("RPQ: duplicate device id %d in %s skipped\n", (int)r.id, (int)kFile);
            continue;
        }
        if (r.memberCount > RPQ_MAX_MBRS) {
            logMsg("RPQ: device %d in %s has %d members, skipped\n", (int)r.id, (int)kFile, (int)r.memberCount);
            continue;
        }
        *slot = r;
        got++;
    }
    if (got != count) {
        logMsg("RPQ file %s expected %d devicess, got %d.\n", (int)kFile, (int)count, (int)got);
        rpqFileHeader.w[RPQ_HDR_COUNT] = got;
        rpqFileHeader.w[RPQ_HDR_STATE] = RPQ_FILE_CHANGED;
    } else if (rpqFileHeader.w[RPQ_HDR_STATE] != RPQ_FILE_NEW) {
        rpqFileHeader.w[RPQ_HDR_STATE] = 0;
    }
    return 0;
}

int rpqFileRead(void) {
    RpqSemGuard lock(rpqPerTabMutex);
    recover();
    Path file(kFile);
    FILE* fp = fopen(file.s, "rb");
    if (fp == nullptr) {
        headerFresh(RPQ_FILE_MISSING);
        return -1;
    }
    static UINT8 image[RPQ_HDR_SIZE + RPQ_MAX_DEVS * RPQ_REC_SIZE];
    int n = (int)fread(image, 1, sizeof image, fp);
    fclose(fp);
    if (n < RPQ_HDR_SIZE) {
        logMsg("rpqFileRead: fread error %s\n", (int)strerror(errno ? errno : EIO));
        csLogMsg(rpqPCode, "Error reading Header");
    }
    if (n < RPQ_HDR_SIZE || rpqImageLoad(image, n) != 0) {
        // The refused file is kept aside; an empty one is written in its
        // place at start so that mirroring stays on at the next.
        keepRefused();
        memset(rpqPerTab, 0, RPQ_MAX_DEVS * sizeof *rpqPerTab);
        headerFresh(RPQ_FILE_CHANGED);
        return -1;
    }
    return 0;
}

int rpqFileWrite(void) {
    if (rpqState <= 0) return -7;
    RpqSemGuard lock(rpqPerTabMutex);
    Path file(kFile), temp(kTemp);
    int rc = 0;
    FILE* fp = fopen(temp.s, "wb");
    if (fp == nullptr) {
        logMsg("rpqFileWrite: fopen: %s\n", (int)strerror(errno));
        rc = -1;
    }
    UINT8 hdr[RPQ_HDR_SIZE];
    if (rc == 0) {
        headerEncode(hdr);
        if (fwrite(hdr, 1, sizeof hdr, fp) != sizeof hdr) {
            perror("vrpqFileWrite: fwrite header");
            rc = -2;
        }
    }
    UINT32 written = 0;
    for (int i = 0; rc == 0 && i < RPQ_MAX_DEVS; i++) {
        const RpqDevRecord* r = &rpqPerTab[i];
        if (r->id == 0 || (r->flags & RPQ_D_REMOVED)) continue;
        UINT8 rec[RPQ_REC_SIZE];
        rpqRecEncode(r, rec);
        if (fwrite(rec, 1, sizeof rec, fp) != sizeof rec)
            rc = -3;
        else
            written++;
    }
    UINT32 oldCount = rpqFileHeader.w[RPQ_HDR_COUNT], oldWrites = rpqFileHeader.w[RPQ_HDR_WRITES];
    if (rc == 0) {
        rpqFileHeader.w[RPQ_HDR_COUNT] = written;
        rpqFileHeader.w[RPQ_HDR_WRITES]++;
        rpqFileHeader.w[RPQ_HDR_MAGIC] = RPQ_MAGIC;
        rpqFileHeader.w[RPQ_HDR_MAGIC2] = RPQ_MAGIC;
        headerEncode(hdr);
        if (fseek(fp, 0, SEEK_SET) != 0 || fwrite(hdr, 1, sizeof hdr, fp) != sizeof hdr) rc = -4;
    }
    if (fp != nullptr) {
        bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
        if ((fclose(fp) != 0 || !ok) && rc == 0) rc = -5;
    }
    if (rc == 0) {
        remove(file.s);
        if (rename(temp.s, file.s) != 0)
            rc = -6;
        else
            rpqFileHeader.w[RPQ_HDR_STATE] = 0;
    }
    if (rc != 0) {
        if (rc > -5) {
            rpqFileHeader.w[RPQ_HDR_COUNT] = oldCount;
            rpqFileHeader.w[RPQ_HDR_WRITES] = oldWrites;
            if (fp != nullptr) remove(temp.s);
        }
        csLogMsg(rpqPCode, "File Write ERROR %d!", rc);
    }
    return rc;
}

void rpqFileChanged(void) {
    RpqSemGuard lock(rpqPerTabMutex);
    rpqFileHeader.w[RPQ_HDR_STATE] |= RPQ_FILE_CHANGED;
}

int rpqFileFlush(void) {
    RpqSemGuard lock(rpqPerTabMutex);
    return rpqFileHeader.w[RPQ_HDR_STATE] != 0 ? rpqFileWrite() : 0;
}

int rpqFileCreate(void) {
    RpqSemGuard lock(rpqPerTabMutex);
    Path file(kFile);
    // An existing file is kept aside rather than lost.
    if (present(file.s)) keepRefused();
    headerFresh(RPQ_FILE_NEW);
    UINT8 hdr[RPQ_HDR_SIZE];
    headerEncode(hdr);
    FILE* fp = fopen(file.s, "wb");
    if (fp == nullptr) return -1;
    bool ok = fwrite(hdr, 1, sizeof hdr, fp) == sizeof hdr && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    if (fclose(fp) != 0) ok = false;
    return ok ? 0 : -1;
}


}  // extern "C"
