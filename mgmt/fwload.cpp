// The image loader: the header and data phases over the one loader state,
// the replacement of files (written beside the target, then renamed over
// it, with a journal that lets the next start finish a replacement a power
// cut interrupted), flash images, the date record and the writer of one
// file image.
#include "mgmt/fwload.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/pstFlash.h"
#include "core/crcLib.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "pf/tick.h"

extern "C" {

int swbStarting = 1;
int swbLast = 0;
int swbRemaining = 0;
UINT32 swbChecksum = 0;
int swbFileLength = 0;
int swbNextId = 0;
char swbFileName[SWB_NAME_MAX + 1];
char swbTmpFileName[] = "swbtmp.xxx";
char payloadChecksum[9];
int imgType = 0;
int updateFlag = 1;
int overwriteFlag = 0;
char fileSystem[8];
char loadFileDirectory[IMG_LOCATION_MAX + 1];
FILE* tmpFilePointer = nullptr;
UINT32 flashFileOffset = 0;
char* flashImagBuffer = nullptr;
int flashBufferPointer = 0;

SEM_ID fwLoaderSem = nullptr;
int fwLoaderIdleTicks = 1800;

// Without the control LUN's own report, the loader answers through the
// routing core itself.
__attribute__((weak)) int fwLoadHwError(SNO* sno, int asc, int ascq, int fru) {
    if (sno) vcmHwError(sno, asc, ascq, fru);
    return 0;
}

void fwSay(FILE* stream, const char* fmt, ...) {
    if (!stream) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
}

}  // extern "C"

namespace {

constexpr int kPiece = 32768;
constexpr char kRecord[] = "/ffs/firmwareInfo.txt";
constexpr char kRecordTmp[] = "/ffs/firmwareInfo.bak";
constexpr char kJournal[] = "swbtmp.dst";  // beside swbtmp.xxx: the pending replacement
const char* const kVolumes[] = {"/nvfs", "/ffs"};
constexpr int kFileImg = 1, kFlashImg = 2;

// Which door holds an image in progress.
constexpr int kDoorNone = 0, kDoorPieces = 1;

int loaderDoor = kDoorNone;
ULONG loaderTick = 0;    // the last piece of the door's image
int memoryTask = 0;      // the task running extractBin, 0 when none
bool recordPending = false;  // this image's record waits in firmwareInfo.bak
char tmpPath[SWB_NAME_MAX + 1];

constexpr auto say = fwSay;

int hwError(SNO* sno, int code) {
    fwLoadHwError(sno, 131, code, 0);
    return -1;
}

void semCreateOnce() {
    if (fwLoaderSem) return;
    taskLock();
    if (!fwLoaderSem) fwLoaderSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    taskUnlock();
}

struct LoaderLock {
    LoaderLock() {
        semCreateOnce();
        semTake(fwLoaderSem, WAIT_FOREVER);
    }
    ~LoaderLock() { semGive(fwLoaderSem); }
};

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Free bytes of a mounted volume; -1 when it cannot be asked.
long freeBytes(const char* root) {
    int fd = open(root, O_RDONLY, 0);
    if (fd < 0) return -1;
    UINT32 n = 0;
    int r = ioctl(fd, FIONFREE, (int)(intptr_t)&n);
    close(fd);
    return r == ERROR ? -1 : (long)n;
}

// Writes a small file whole and on the medium before it is used.
bool putSynced(const char* path, const char* text) {
    FILE* fp = fopen(path, "w");
    if (!fp) return false;
    bool ok = fputs(text, fp) >= 0 && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    return fclose(fp) == 0 && ok;
}

void journalName(char* out, size_t size, const char* volume) { snprintf(out, size, "%s/%s", volume, kJournal); }
void workName(char* out, size_t size, const char* volume) { snprintf(out, size, "%s/%s", volume, swbTmpFileName); }

// The record's commit: firmwareInfo.bak becomes firmwareInfo.txt.
void commitRecord() {
    if (!exists(kRecordTmp)) return;
    remove(kRecord);
    rename(kRecordTmp, kRecord);
}

// A name of a path component that stays inside its directory.
bool plainName(const char* s, size_t n) {
    if (n == 0 || (n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return false;
    for (size_t k = 0; k < n; k++) {
        unsigned char c = (unsigned char)s[k];
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

// Every component of a directory below a volume root is a plain name.
bool plainDirectory(const char* dir) {
    while (*dir) {
        const char* end = strchr(dir, '/');
        size_t n = end ? (size_t)(end - dir) : strlen(dir);
        if (!plainName(dir, n)) return false;
        dir += n + (end ? 1 : 0);
        if (end && !*dir) return false;
    }
    return true;
}

// Step 5 of the header phase: fileSystem and loadFileDirectory from the
// location field. false when the directory would leave its volume.
bool takeLocation(const char* location) {
    char loc[IMG_LOCATION_MAX + 1];
    snprintf(loc, sizeof loc, "%s", location);
    size_t n = strlen(loc);
    if (n && loc[n - 1] == '/') loc[--n] = '\0';
    const char* dir = "";
    snprintf(fileSystem, sizeof fileSystem, "/nvfs");
    if (n) {
        const char* cut = strchr(loc + 1, '/');
        size_t first = cut ? (size_t)(cut - loc) : n;
        if ((first == 5 && !strncmp(loc, "/nvfs", 5)) || (first == 4 && !strncmp(loc, "/ffs", 4))) {
            snprintf(fileSystem, sizeof fileSystem, "%.*s", (int)first, loc);
            dir = cut ? cut + 1 : "";
        } else {
            // Any other text is a directory of /nvfs.
            dir = loc[0] == '/' ? loc + 1 : loc;
        }
    }
    snprintf(loadFileDirectory, sizeof loadFileDirectory, "%s", dir);
    return plainDirectory(loadFileDirectory);
}

// Drops what a file or flash image in progress holds (output, work file,
// buffer); the target stays as it was.
void dropImage() {
    if (tmpFilePointer) {
        fclose(tmpFilePointer);
        tmpFilePointer = nullptr;
        remove(tmpPath);
    }
    free(flashImagBuffer);
    flashImagBuffer = nullptr;
    flashBufferPointer = 0;
    recordPending = false;
}

void endImage() {
    fileSystem[0] = '\0';
    loadFileDirectory[0] = '\0';
    loaderDoor = kDoorNone;
}

// An image another door holds in pieces: still coming (wait), or given up.
bool piecesBusy() { return loaderDoor == kDoorPieces && (swbStarting == 0 || swbLast == 1); }

// Consumes a skipped image (the date record says it is not newer).
int skipBytes(int len) {
    int take = len < swbRemaining ? len : swbRemaining;
    swbRemaining -= take;
    if (swbRemaining == 0) swbLast = 1;
    return take;
}

int headerPhase(SNO* sno, char* data, int len, FILE* stream) {
    fileSystem[0] = '\0';
    loadFileDirectory[0] = '\0';
    fwLoadRecover();
    if (len < IMG_HDR_SIZE) {
        say(stream, "Image header incomplete: %d bytes\n", len);
        return hwError(sno, 6);
    }
    ImageFields f;
    int check = imgHdrCheck(data, &f);
    if (check == IMG_HDR_BAD_CRC) {
        say(stream, "Header CRC check failed\n");
        return hwError(sno, 6);
    }
    if (check == IMG_HDR_BAD_MAGIC) {
        say(stream, "Header magic is not %s\n", IMG_HDR_MAGIC);
        return hwError(sno, 6);
    }
    if (check != IMG_HDR_OK || f.length > 0x7FFFFFFFu - IMG_HDR_SIZE) {
        say(stream, "Header length field is bad\n");
        return hwError(sno, 6);
    }
    swbFileLength = (int)f.length;
    say(stream, "File %s, Length %d\n", f.name, swbFileLength);
    memcpy(payloadChecksum, f.payloadCrc, sizeof payloadChecksum);
    imgType = strcmp(f.type, IMG_TYPE_FILE) == 0 ? kFileImg : kFlashImg;
    char location[64];
    if (imgType == kFileImg) {
        if (!plainName(f.name, strlen(f.name)) || !takeLocation(f.location)) {
            say(stream, "Image %s: the path leaves its file system\n", f.name);
            return hwError(sno, 3);
        }
        snprintf(location, sizeof location, "%s/%s%s", fileSystem, loadFileDirectory, loadFileDirectory[0] ? "/" : "");
        int n = snprintf(swbFileName, sizeof swbFileName, "%s%s", location, f.name);
        if (n > SWB_NAME_MAX) {
            say(stream, "File name (%s%s) too long (%d)\n", location, f.name, n);
            swbFileName[0] = '\0';
            return hwError(sno, 3);
        }
    } else {
        snprintf(swbFileName, sizeof swbFileName, "%s", f.name);
        snprintf(location, sizeof location, "%.8s", data + IMG_OFF_LOCATION);
        flashFileOffset = (UINT32)strtoul(location, nullptr, 16);
    }
    swbRemaining = swbFileLength;
    swbChecksum = 0;
    swbLast = 0;
    setUpdateFlag(f.name, f.date, location);
    if (!updateFlag) {
        printf(" skip loading file %s\n", f.name);
        swbStarting = 0;
        return IMG_HDR_SIZE + skipBytes(len - IMG_HDR_SIZE);
    }
    recordPending = updateFileInfo(f.name, f.date, location) == 0;
    if (imgType == kFileImg) {
        long avail = freeBytes(fileSystem);
        if (avail < 0) {
            say(stream, "Statfs failed...\n");
            return hwError(sno, 1);
        }
        // Always written beside the target: the old file stays whole until
        // the new one is.
        if (avail < swbFileLength) {
            say(stream, "Insufficient Space for Temp file: %d required, %d available\n", swbFileLength, (int)avail);
            return hwError(sno, 2);
        }
        overwriteFlag = 0;
        workName(tmpPath, sizeof tmpPath, fileSystem);
        if (!(tmpFilePointer = fopen(tmpPath, "w"))) {
            say(stream, "Failed to open file %s: %s\n", tmpPath, strerror(errno));
            remove(tmpPath);
            return hwError(sno, 3);
        }
    } else {
        UINT32 max = strataFlashMax();
        INT32 off = (INT32)flashFileOffset;
        if (off < 0) off += (INT32)max;
        if (off < 0 || (UINT32)off >= max) {
            say(stream, "Flash image offset %x is out of range, maxFlash=%x\n", flashFileOffset, max);
            return hwError(sno, 2);
        }
        flashFileOffset = (UINT32)off;
        if ((UINT64)flashFileOffset + (UINT32)swbFileLength > max) {
            say(stream, "Flash image too big to fit from the %d\n", (int)flashFileOffset);
            return hwError(sno, 2);
        }
        // The blocks of /ffs belong to its file system, never to an image.
        if (flashFileOffset < FLASH_FFS_OFFSET + FLASH_FFS_SIZE &&
            (UINT64)flashFileOffset + (UINT32)swbFileLength > FLASH_FFS_OFFSET) {
            say(stream, "Flash image at %x reaches the flash file system below %x\n", flashFileOffset,
                FLASH_FFS_OFFSET + FLASH_FFS_SIZE);
            return hwError(sno, 2);
        }
        // The vital product data and the boot block are never a flash image's.
        if ((UINT64)flashFileOffset + (UINT32)swbFileLength > FLASH_VPD_OFFSET) {
            say(stream, "Flash image at %x reaches the protected blocks from %x\n", flashFileOffset, FLASH_VPD_OFFSET);
            return hwError(sno, 2);
        }
        flashImagBuffer = (char*)memalign(128, swbFileLength ? (size_t)swbFileLength : 1);
        if (!flashImagBuffer) {
            say(stream, "couldn't allocate %d memory\n", swbFileLength);
            return hwError(sno, 7);
        }
        flashBufferPointer = 0;
    }
    swbStarting = 0;
    return IMG_HDR_SIZE;
}

// The last payload byte is in: check and place the image.
int finishImage(SNO* sno, FILE* stream) {
    char crc[9];
    snprintf(crc, sizeof crc, "%08x", swbChecksum);
    if (memcmp(crc, payloadChecksum, 8) != 0) {
        say(stream, "Payload CRC check failed\n");
        dropImage();
        return hwError(sno, 6);
    }
    int r;
    if (imgType == kFileImg) {
        FILE* fp = tmpFilePointer;
        tmpFilePointer = nullptr;
        bool ok = fflush(fp) == 0 && !ferror(fp) && fsync(fileno(fp)) == 0;
        if (fclose(fp) != 0 || !ok) {
            say(stream, "fwrite error: %s\n", strerror(errno));
            remove(tmpPath);
            recordPending = false;
            return hwError(sno, 4);
        }
        r = moveFileImg(stream) < 0 ? -1 : 0;
    } else if (imgType == kFlashImg) {
        r = moveFlashImg(stream) == 0 ? 0 : -1;
    } else {
        printf("invalid process\n");
        r = -1;
    }
    if (r == 0 && recordPending && imgType != kFileImg) commitRecord();
    recordPending = false;
    return r;
}

int dataPhase(SNO* sno, char* data, int len, FILE* stream) {
    if (swbLast) {
        printf("process error\n");
        return -1;
    }
    if (!updateFlag) return skipBytes(len);
    int take = len < swbRemaining ? len : swbRemaining;
    if (imgType == kFileImg) {
        if (take > 0 && fwrite(data, 1, (size_t)take, tmpFilePointer) != (size_t)take) {
            say(stream, "fwrite error: %s\n", strerror(errno));
            swbLast = 1;
            dropImage();
            return hwError(sno, 4);
        }
    } else {
        memcpy(flashImagBuffer + flashBufferPointer, data, (size_t)take);
        flashBufferPointer += take;
    }
    swbChecksum = ccitt32_updcrc(swbChecksum, data, take);
    swbRemaining -= take;
    if (swbRemaining > 0) return take;
    swbLast = 1;
    if (finishImage(sno, stream) < 0) return -1;
    return take;
}

int process(SNO* sno, char* data, int len, FILE* stream) {
    if (swbStarting) {
        int used = headerPhase(sno, data, len, stream);
        // An image of length 0 is complete with its header.
        if (used < 0 || swbLast || !updateFlag || (len == used && swbRemaining > 0)) return used;
        int more = dataPhase(sno, data + used, len - used, stream);
        return more < 0 ? -1 : used + more;
    }
    return dataPhase(sno, data, len, stream);
}

// Waits, holding the lock between looks, until no image of another door is
// in progress; one that has rested fwLoaderIdleTicks is abandoned.
void awaitPieces() {
    while (piecesBusy()) {
        if ((long)(tickGet() - loaderTick) >= fwLoaderIdleTicks) {
            printf("Abandoned load of %s\n", swbFileName);
            dropImage();
            endImage();
            swbStarting = 1;
            swbLast = 0;
            return;
        }
        semGive(fwLoaderSem);
        taskDelay(6);
        semTake(fwLoaderSem, WAIT_FOREVER);
    }
}

}  // namespace

extern "C" {

int bnxccProcessWbFile(SNO* sno, char* data, int len, FILE* stream) {
    if (!data || len < 0) return -1;
    // A container held in memory keeps the lock for its whole load, so a
    // piece of another door waits here until it is done.
    LoaderLock lock;
    bool memory = memoryTask == taskIdSelf();
    if (!memory) {
        loaderDoor = kDoorPieces;
        loaderTick = tickGet();
    }
    if (len == 0) return 0;
    int r = process(sno, data, len, stream);
    if (r >= 0 && swbLast && updateFlag) {
        // An image placed: fileSystem and loadFileDirectory go with it.
        fileSystem[0] = '\0';
        loadFileDirectory[0] = '\0';
    }
    // Between images the loader is free for any door.
    if (swbStarting && !swbLast) loaderDoor = kDoorNone;
    return r;
}

int extractBin(char* buf, int len, FILE* stream) {
    if (len <= 0 || !buf) return 0;
    LoaderLock lock;
    awaitPieces();
    memoryTask = taskIdSelf();
    swbStarting = 1;
    swbLast = 0;
    int rc = 0;
    int at = 0;
    while (at < len) {
        int r = bnxccProcessWbFile(nullptr, buf + at, len - at, stream);
        if (r < 0) {
            rc = -1;
            break;
        }
        if (r == 0) break;
        at += r;
        if (swbLast) {
            swbStarting = 1;
            swbLast = 0;
            int pad = (int)imgPadLength((UINT32)swbFileLength);
            at += pad < len - at ? pad : len - at;
        }
    }
    // A container that ends inside an image loads none of it: the work
    // file goes, the old target stays.
    if (rc == 0 && !swbStarting && !swbLast) {
        say(stream, "Image %s ends after %d of %d bytes\n", swbFileName, swbFileLength - swbRemaining,
            swbFileLength);
        dropImage();
        endImage();
        rc = -1;
    }
    // The loader is left ready for the next container, whichever door.
    swbStarting = 1;
    swbLast = 0;
    memoryTask = 0;
    loaderDoor = kDoorNone;
    return rc;
}

int moveFileImg(FILE* stream) {
    char dir[SWB_NAME_MAX + 1];
    if (loadFileDirectory[0]) {
        snprintf(dir, sizeof dir, "%s/%s", fileSystem, loadFileDirectory);
        if (mkdir(dir, 0777) != 0 && !exists(dir)) {
            say(stream, "Failed to create dir %s\n", dir);
            remove(tmpPath);
            return -1;
        }
    }
    // The journal names the target before the old file goes, so that a cut
    // between the two steps is finished at the next start.
    char journal[32], text[SWB_NAME_MAX + 16];
    journalName(journal, sizeof journal, fileSystem);
    snprintf(text, sizeof text, "%s\n%s", swbFileName, recordPending ? "record\n" : "");
    // (The record's work file is on the medium since updateFileInfo.)
    if (!putSynced(journal, text)) {
        say(stream, "Failed to move from tmp to %s\n", swbFileName);
        remove(journal);
        remove(tmpPath);
        return -1;
    }
    if (remove(swbFileName) != 0 && exists(swbFileName)) {
        say(stream, "Failed to delete %s\n", swbFileName);
        remove(journal);
        remove(tmpPath);
        return -1;
    }
    if (rename(tmpPath, swbFileName) != 0) {
        say(stream, "Failed to move from tmp to %s\n", swbFileName);
        remove(journal);
        remove(tmpPath);
        return -1;
    }
    if (recordPending) commitRecord();
    recordPending = false;
    remove(journal);
    say(stream, "Completed load of %s\n", swbFileName);
    return 1;
}

int moveFlashImg(FILE* stream) {
    STATUS r = strataFlashModify(flashFileOffset, flashImagBuffer, flashBufferPointer, nullptr, flashModifyGuard);
    // An empty image changes nothing in the flash.
    if (flashBufferPointer == 0) r = OK;
    if (r == OK) say(stream, "Completed load of flash image %s, offset = %x\n", swbFileName, flashFileOffset);
    free(flashImagBuffer);
    flashImagBuffer = nullptr;
    flashBufferPointer = 0;
    return r == OK ? 0 : -1;
}

int fwLoadRecover(void) {
    for (const char* volume : kVolumes) {
        char journal[32], work[32];
        journalName(journal, sizeof journal, volume);
        workName(work, sizeof work, volume);
        if (tmpFilePointer && !strcmp(work, tmpPath)) continue;  // an image in progress
        char text[SWB_NAME_MAX + 16] = "";
        FILE* fp = fopen(journal, "r");
        size_t n = fp ? fread(text, 1, sizeof text - 1, fp) : 0;
        if (fp) fclose(fp);
        text[n] = '\0';
        char* end = strchr(text, '\n');
        if (end) {
            // The new file was whole when the journal was written.
            *end = '\0';
            if (exists(work)) {
                remove(text);
                rename(work, text);
            }
            if (!strcmp(end + 1, "record\n")) commitRecord();
        }
        if (fp) remove(journal);
        if (exists(work)) remove(work);
    }
    return 0;
}

// Reads size bytes of the file at path in pieces through buf, into *crc,
// and writes them to out when there is one. false when the file holds fewer
// bytes or a read or write failed.
static bool passPayload(const char* path, int size, char* buf, FILE* out, UINT32* crc) {
    FILE* in = fopen(path, "r");
    if (!in) {
        perror("fopen: Input File");
        return false;
    }
    *crc = 0;
    bool ok = true;
    for (int done = 0; ok && done < size;) {
        int want = size - done < kPiece ? size - done : kPiece;
        int got = (int)fread(buf, 1, (size_t)want, in);
        if (got <= 0) {
            perror("fread(file)");
            ok = false;
        } else if (out && fwrite(buf, 1, (size_t)got, out) != (size_t)got) {
            perror("frwite(file)");
            ok = false;
        } else {
            *crc = ccitt32_updcrc(*crc, buf, got);
            done += got;
        }
    }
    fclose(in);
    return ok;
}

int addToFile(const char* path, FILE* out, char* scratch) {
    struct stat st;
    if (!path || !out || !scratch) return -1;
    if (stat(path, &st) != 0) {
        perror("stat");
        return -1;
    }
    int len = (int)strlen(path);
    if (len > SWB_NAME_MAX) {
        fprintf(stderr, "File name (%s) too long (%d)\n", path, len);
        return -1;
    }
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char dir[SWB_NAME_MAX + 1] = "";
    if (slash) snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    int size = (int)st.st_size;
    UINT32 crc = 0;
    if (size > 0 && !passPayload(path, size, scratch, nullptr, &crc)) return -1;
    long start = ftell(out);
    char hdr[IMG_HDR_SIZE], date[IMG_DATE_LEN];
    imgHdrDate(date, (long)st.st_ctime);
    char dateText[IMG_DATE_LEN + 1];
    memcpy(dateText, date, IMG_DATE_LEN);
    dateText[IMG_DATE_LEN] = '\0';
    imgHdrBuild(hdr, IMG_TYPE_FILE, (UINT32)size, size ? crc : 0, name, dateText, dir);
    size_t w = fwrite(hdr, 1, IMG_HDR_SIZE, out);
    if (w != IMG_HDR_SIZE) {
        fprintf(stderr, "fwrite returns %d\n", (int)w);
        perror("fwrite(header)");
        return -1;
    }
    // The header's length is copied; a file that changed between the two
    // passes is cut back out of the backup.
    UINT32 copied = 0;
    if (size > 0 && (!passPayload(path, size, scratch, out, &copied) || copied != crc)) {
        if (start >= 0) fseek(out, start, SEEK_SET);
        return -1;
    }
    static const char zeros[IMG_HDR_SIZE] = {};
    UINT32 pad = imgPadLength((UINT32)size);
    if (pad && fwrite(zeros, 1, pad, out) != pad) {
        perror("frwite(file)");
        return -1;
    }
    return 0;
}

int payloadHandle(const char* path, int size, int mode, char* buf, FILE* out) {
    FILE* in = fopen(path, "r");
    if (!in) {
        perror("fopen: Input File");
        return -1;
    }
    UINT32 crc = 0;
    int done = 0;
    while (done < size) {
        int want = size - done < kPiece ? size - done : kPiece;
        int got = (int)fread(buf, 1, (size_t)want, in);
        if (got <= 0) {
            perror("fread(file)");
            fclose(in);
            return -1;
        }
        if (mode)
            crc = ccitt32_updcrc(crc, buf, got);
        else if (fwrite(buf, 1, (size_t)got, out) != (size_t)got) {
            perror("frwite(file)");
            fclose(in);
            return -1;
        }
        done += got;
    }
    fclose(in);
    return mode ? (int)crc : size;
}

void fillFileCreateDate(char* header, long when) {
    if (header) imgHdrDate(header + IMG_OFF_DATE, when);
}

UINT32 getDate(const char* date) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto num = [&](int at, int n) {
        UINT32 v = 0;
        for (int k = 0; k < n; k++) v = v * 10 + (UINT32)(date[at + k] >= '0' && date[at + k] <= '9' ? date[at + k] - '0' : 0);
        return v;
    };
    UINT32 month = 0;
    for (int m = 0; m < 12; m++)
        if (!strncmp(date + 2, months + 3 * m, 3)) month = (UINT32)m + 1;
    return num(14, 2) | num(12, 2) << 6 | num(10, 2) << 12 | num(0, 2) << 17 | month << 22 | (num(5, 4) - 2000) << 26;
}

namespace {

// One line of the record: name, date and location, each a token.
bool recordLine(char* line, char** name, char** date, char** location) {
    char* save = nullptr;
    *name = strtok_r(line, " \n", &save);
    *date = strtok_r(nullptr, " \n", &save);
    *location = strtok_r(nullptr, " \n", &save);
    return *name && *date && *location;
}

}  // namespace

int setUpdateFlag(const char* name, const char* date, const char* location) {
    updateFlag = 1;
    if (firmwareLoadMode) return updateFlag;
    FILE* fp = fopen(kRecord, "r");
    if (!fp) return updateFlag;
    char line[160];
    while (fgets(line, sizeof line, fp)) {
        if (!strchr(line, '\n')) continue;
        char *n, *d, *l;
        if (!recordLine(line, &n, &d, &l) || strcmp(n, name) || strcmp(l, location)) continue;
        updateFlag = (INT32)(getDate(date) - getDate(d)) > 0;
        break;
    }
    fclose(fp);
    return updateFlag;
}

int updateFileInfo(const char* name, const char* date, const char* location) {
    FILE* out = fopen(kRecordTmp, "w");
    if (!out) {
        printf("couldn't open temp file\n");
        return -1;
    }
    bool found = false, ok = true;
    if (FILE* in = fopen(kRecord, "r")) {
        char line[160], copy[160];
        while (fgets(line, sizeof line, in)) {
            if (!strchr(line, '\n')) continue;  // only whole lines
            memcpy(copy, line, sizeof copy);
            char *n, *d, *l;
            if (recordLine(copy, &n, &d, &l) && !strcmp(n, name) && !strcmp(l, location)) {
                found = true;
                ok = fprintf(out, "%s %s %s\n", name, date, location) > 0 && ok;
            } else {
                ok = fputs(line, out) >= 0 && ok;
            }
        }
        fclose(in);
    }
    if (!found) ok = fprintf(out, "%s %s %s\n", name, date, location) > 0 && ok;
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    if (fclose(out) != 0 || !ok) {
        remove(kRecordTmp);
        return -1;
    }
    return 0;
}

}  // extern "C"
