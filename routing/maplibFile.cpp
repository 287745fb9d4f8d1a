// The device map file /nvfs/config/device.map: versions 2 (text with a
// header line and quoted serials), 1 (text, seven fields) and 0 (16-byte
// big-endian records) are read, version 2 is written. A full write goes to
// a new file that replaces the map only once it is complete, so a power cut
// in the middle leaves the old map.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "pf/log.h"
#include "routing/maplib.h"

namespace {

// Reads, parses, stores and rewrites the device map. mapParseMapFile only decodes bytes and hands
// each record to a callback, so the same parser serves for counting, for checking an edit file and
// for filling mapDatabase. mapReadMapFile counts first and clears the database only when the
// version is readable, then stores the records and rewrites older versions. Full replacements go
// through kNewFile and replaceMap, while mapAppendMapFile adds lines to the map directly. The
// write and append routines take no lock themselves.
const char kMapFile[] = "/nvfs/config/device.map";
const char kNewFile[] = "/nvfs/config/device.new";
const char kFactoryFile[] = "/nvfs/default/device.map";
const char kHeader[] = "mapfile version ";
const int kVersion = 2;
const int kLineMax = 255;
// Room for one full line of 255 characters and its line end per device, plus 256 bytes for the
// header. slurp reads nothing beyond this size.
const int kFileMax = MAP_MAX_DEVS * 256 + 256;

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The whole file into a buffer of its own (freed by the caller); NULL when
// it cannot be read.
UINT8* slurp(const char* path, int* len) {
    // When the file can't be opened, *len is left as it was, so callers set it to 0 first. An
    // empty file gives a buffer with length 0, not NULL.
    FILE* f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    UINT8* buf = static_cast<UINT8*>(amemalloc(kFileMax, AMEM_SYSTEM));
    int n = 0;
    if (buf != nullptr) {
        size_t r;
        while (n < kFileMax && (r = fread(buf + n, 1, (size_t)(kFileMax - n), f)) > 0) n += (int)r;
    }
    fclose(f);
    *len = n;
    return buf;
}

bool writeBytes(const char* path, const UINT8* buf, int len) {
    FILE* f = fopen(path, "w");
    if (f == nullptr) return false;
    bool ok = len == 0 || fwrite(buf, 1, (size_t)len, f) == (size_t)len;
    // The call stands left of the && so that flush and close run even after a failed write. A full
    // disk may show only here, and the stream must be closed either way.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

// The new file takes the place of the map: the old map goes only after the
// new one is complete and closed.
int replaceMap(const char* path, const char* newPath) {
    if (fileExists(path) && remove(path) != 0) return -1;
    return rename(newPath, path) == 0 ? 0 : -1;
}

void putRecord(FILE* f, const MapRecord& r) {
    // The zero padding is harmless on reading: %d is always decimal, so 010 comes back as ten, not
    // eight.
    fprintf(f, "%d %03d %03d %03d %08x %08x %03d %d \"", (int)r.type, (int)r.chan, (int)r.tId, (int)r.tLun,
            (unsigned)r.uidHi, (unsigned)r.uidLo, (int)r.devId, (int)r.pathMode);
    int n = r.serial.len > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : r.serial.len;
    for (int i = 0; i < n; i++) {
        int c = r.serial.text[i];
        // decodeSNn undoes this escape: the serial a"b is stored as "a\"b".
        if (c == '"' || c == '\\') fputc('\\', f);
        // A line end inside the quotes would split the record.
        fputc(c == '\n' || c == '\r' || c == 0 ? '?' : c, f);
    }
    fputs("\"\n", f);
}

// Counts up to the line end without including it; a last line with no line end gives all that is
// left.
int lineLen(const UINT8* p, int left) {
    int n = 0;
    while (n < left && p[n] != '\n') n++;
    return n;
}

struct ReadCtx {
    const char* path;
    // Counts every record handed over, rejected ones too, and becomes the result of
    // mapReadMapFile.
    int met;
};

void storeRecord(const MapRecord* r, void* arg) {
    ReadCtx* c = static_cast<ReadCtx*>(arg);
    c->met++;
    // A negative ID in the text has become a huge unsigned value by now, so this one test catches
    // it as well.
    if (r->devId >= MAP_MAX_DEVS) {
        logMsg("Bad device ID = %d\n", (int)r->devId);
        return;
    }
    int d = (int)r->devId;
    // The first record for an ID wins. mapNumMaps must rise only for stored records, because
    // mapWriteMapFile stops its scan by it.
    if (mapHasRecord(d)) {
        logMsg("Duplicate device ID %d in mapfile '%s'; ignored.\n", d, (int)c->path);
        return;
    }
    mapDatabase[d] = *r;
    mapSetRecord(d);
    mapNumMaps++;
}

void countRecord(const MapRecord*, void* arg) { ++*static_cast<int*>(arg); }

}  // namespace

extern "C" {

int decodeSNn(const char* text, int len, MapSerial* sn) {
    int i = 0, n = 0;
    while (i < len && text[i] != 0 && text[i] != '"') i++;
    if (i >= len || text[i] != '"') {
        sn->len = 0;
        return 0;
    }
    // A backslash makes the next character plain data, even a quote. Characters beyond
    // MAP_SERIAL_MAX are scanned but dropped, and a missing closing quote keeps what was read so
    // far.
    for (i++; i < len && text[i] != 0 && text[i] != '"'; i++) {
        if (text[i] == '\\') {
            if (++i >= len || text[i] == 0) break;
        }
        if (n < MAP_SERIAL_MAX) sn->text[n++] = (UINT8)text[i];
    }
    sn->len = (UINT8)n;
    return n;
}

int decodeSN(const char* text, MapSerial* sn) { return decodeSNn(text, (int)strlen(text), sn); }

// Returns the version, or -1 when nothing can be read. A malformed text line ends the parse
// without an error: the records before it have already gone to fn, so a caller that needs the
// whole file must compare counts.
int mapParseMapFile(const UINT8* buf, int len, MapRecordSink fn, void* arg, int* version) {
    if (buf == nullptr || len <= 0) return -1;
    int first = lineLen(buf, len < kLineMax ? len : kLineMax);
    int v;
    int hl = (int)sizeof kHeader - 1;
    if (first >= hl && memcmp(buf, kHeader, (size_t)hl) == 0) {
        // A header without its number names no version: nothing is read.
        if (first == hl || buf[hl] < '0' || buf[hl] > '9') {
            if (version) *version = -1;
            return -1;
        }
        v = 0;
        for (int i = hl; i < first && buf[i] >= '0' && buf[i] <= '9' && v < 1000000; i++) v = v * 10 + (buf[i] - '0');
    } else {
        // The digits '0' to '9' are 0x30 to 0x39, so a text file starting with '1' (0x31) is
        // version 1, while a binary record of type 1 (0x01) is version 0.
        v = (buf[0] & 0x30) == 0x30 ? 1 : 0;
    }
    if (version) *version = v;
    if (v > kVersion) return -1;
    MapRecord r;
    if (v == 0) {
        for (int k = 0; k < len / 16 && k < MAP_MAX_DEVS; k++) {
            const UINT8* p = buf + 16 * k;
            memset(&r, 0, sizeof r);
            r.type = p[0];
            r.chan = p[1];
            r.tId = p[2];
            r.tLun = p[3];
            r.uidHi = bfGetBe32(p + 4);
            r.uidLo = bfGetBe32(p + 8);
            r.devId = bfGetBe32(p + 12);
            fn(&r, arg);
        }
        return v;
    }
    int pos = v == 2 ? (first < len ? first + 1 : len) : 0;
    for (int k = 0; k < MAP_MAX_DEVS && pos < len; k++) {
        int n = lineLen(buf + pos, len - pos);
        char line[kLineMax + 1];
        // A longer line is cut to fit, but pos moves on by its full length, so the tail is not
        // taken for another record.
        int c = n < kLineMax ? n : kLineMax;
        memcpy(line, buf + pos, (size_t)c);
        line[c] = 0;
        pos += n + 1;
        int t, ch, id, lun, dev, mode = 0, at = 0;
        unsigned hi, lo;
        memset(&r, 0, sizeof r);
        if (v == 2) {
            // %n is not counted in the result, so 8 means all eight numbers were read; at then
            // tells where the serial begins.
            if (sscanf(line, "%d %d %d %d %x %x %d %d%n", &t, &ch, &id, &lun, &hi, &lo, &dev, &mode, &at) != 8)
                break;
            int rest = c - at;
            decodeSNn(line + at, rest < 64 ? rest : 64, &r.serial);
        } else if (sscanf(line, "%d %d %d %d %x %x %d", &t, &ch, &id, &lun, &hi, &lo, &dev) != 7) {
            break;
        }
        r.type = (UINT32)t;
        r.chan = (UINT32)ch;
        r.tId = (UINT32)id;
        r.tLun = (UINT32)lun;
        r.uidHi = hi;
        r.uidLo = lo;
        r.devId = (UINT32)dev;
        r.pathMode = (UINT32)mode;
        fn(&r, arg);
    }
    return v;
}

int mapReadMapFile(const char* path, int create) {
    bool own = path == nullptr;
    if (own) path = kMapFile;
    // Any code that needs both mutexes must take them in this order, or two tasks could each hold
    // one and wait for the other.
    semTake(mapDevTableMutex, WAIT_FOREVER);
    semTake(mapDevMapMutex, WAIT_FOREVER);
    int result = -1;
    if (own && !fileExists(path)) {
        if (fileExists(kNewFile)) {
            // A full write lost its power after the old map went: the new
            // file was complete before that.
            rename(kNewFile, path);
        } else if (fileExists(kFactoryFile)) {
            int n = 0;
            UINT8* b = slurp(kFactoryFile, &n);
            if (b != nullptr && writeBytes(kNewFile, b, n)) replaceMap(path, kNewFile);
            if (b != nullptr) amemfree(b);
        }
    }
    int len = 0;
    UINT8* buf = slurp(path, &len);
    if (buf != nullptr && len > 0) {
        int version = 0;
        ReadCtx ctx{path, 0};
        int countOnly = 0;
        // This pass stores nothing, so an unreadable file leaves the database as it was.
        if (mapParseMapFile(buf, len, countRecord, &countOnly, &version) < 0) {
            if (version > kVersion)
                logMsg("WARNING: Map file version-%d can't be read (version 0-%d supported).\n", version, kVersion);
        } else {
            mapClearDatabase();
            mapParseMapFile(buf, len, storeRecord, &ctx, &version);
            result = ctx.met;
            // Must follow the storing pass, since the file is rebuilt from mapDatabase; rejected
            // and duplicate records are not carried over.
            if (version < 2) mapWriteMapFile(path);
            if (mapMapOnFileRead && mapNumDevices > 0) mapMapAllDevices(create);
        }
    }
    if (buf != nullptr) amemfree(buf);
    semGive(mapDevMapMutex);
    semGive(mapDevTableMutex);
    return result;
}

int mapWriteMapFile(const char* path) {
    if (path == nullptr) path = kMapFile;
    if (mapDatabase == nullptr) return -1;
    FILE* f = fopen(kNewFile, "w");
    if (f == nullptr) return -1;
    fprintf(f, "%s%d\n", kHeader, kVersion);
    int n = 0;
    for (int d = 0; d < MAP_MAX_DEVS && n < mapNumMaps; d++)
        if (mapHasRecord(d)) {
            putRecord(f, mapDatabase[d]);
            n++;
        }
    bool ok = fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || replaceMap(path, kNewFile) != 0) {
        // A half-written file left here would be renamed into place by mapReadMapFile if the map
        // were missing.
        remove(kNewFile);
        return -1;
    }
    return n;
}

int mapAppendMapFile(const MapRecord* first, const MapRecord* second) {
    // With no map file the whole database is written instead, so the two records reach the file
    // only if they are already stored there. The result is then a record count rather than 0.
    if (!fileExists(kMapFile)) return mapWriteMapFile(nullptr);
    FILE* f = fopen(kMapFile, "a");
    if (f == nullptr) return -1;
    if (first) putRecord(f, *first);
    if (second) putRecord(f, *second);
    fflush(f);
    fclose(f);
    return 0;
}

int deviceMapCommitTempFile(const char* path) {
    if (path == nullptr) return -1;
    int len = 0;
    UINT8* buf = slurp(path, &len);
    if (buf == nullptr) return -1;
    // The edit file must read as a map, record for record, before it
    // replaces the one in use.
    int records = 0, version = 0, lines = 0;
    int v = mapParseMapFile(buf, len, countRecord, &records, &version);
    for (int i = 0; i < len; i++) lines += buf[i] == '\n';
    if (len > 0 && buf[len - 1] != '\n' && v != 0) lines++;
    // The header is no record. A version 2 file with three records has four lines, giving 3; if
    // its second record is malformed, the parser reports 1 and the file is refused.
    if (v == 2) lines--;
    if (v == 0) lines = len / 16;
    if (len % 16 != 0 && v == 0) v = -1;
    int r = -1;
    if (v >= 0 && records == lines && records > 0) {
        // Guards kNewFile, which every full write shares. Only the file changes here; mapDatabase
        // keeps its records until the map is read again.
        semTake(mapDevMapMutex, WAIT_FOREVER);
        if (writeBytes(kNewFile, buf, len) && replaceMap(kMapFile, kNewFile) == 0) r = 0;
        semGive(mapDevMapMutex);
    } else {
        errno = EINVAL;
    }
    amemfree(buf);
    return r;
}

}  // extern "C"
