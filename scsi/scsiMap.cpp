// The SCSI assignment map: /nvfs/config/scsi.map, one assignment a line
// ("chan,id,lun:devId ; comment"), the list built from it, and the commands
// that add, delete, copy, reload and show assignments. A rewrite goes
// through scsitmp.map, which takes the map's place only once complete; a
// start that finds the map gone but the temporary file there takes that.
#include "scsi/scsiMap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "board/filesys.h"
#include "pf/sem.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/vcmExt.h"
#include "scsi/scsiinit.h"
#include "scsi/st.h"

// Keeps the table that says which device a SCSI channel presents at which ID and LUN. The map file
// is the lasting copy and scsiMap_list its image in memory, which scsiMapInit rebuilds;
// saSetAssign and saRemAssign change the file first and then the list. The commands above them
// take saLock, check the address, make the change and then present or withdraw the device on the
// channel's target block. saLock is taken again inside stMapDevice while a command holds it, so it
// has to be a lock that its owner can take twice.
LIST scsiMap_list;
// Working grid for one command at a time, indexed by ID and LUN and used under saLock. A devId of
// -1 marks an empty slot, so clearSlots must run before each filling.
SaSlot saDevMap[16][8];

namespace {

constexpr int LINE = 128;

void mapPath(char* buf, size_t n, bool tmp) {
    snprintf(buf, n, tmp ? "%s/config/scsitmp.map" : "%s/config/scsi.map", nvfsRoot);
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool parse(const char* line, int* chan, int* id, int* lun, int* devId) {
    // All four numbers must be there, so blank lines and pure comments fail; what follows the
    // device number is ignored. " 1, 3, 0:  12 ; disk" gives 1, 3, 0 and 12. Ranges are left to
    // the callers.
    return sscanf(line, " %d , %d , %d : %d ", chan, id, lun, devId) == 4;
}

// The comment as it may be written: one line, at most what fits.
void oneLine(char* dst, size_t n, const char* src) {
    // Line ends are dropped, as one inside a comment would start a new line in the map. A null
    // source gives an empty text.
    size_t k = 0;
    for (; src && *src && k + 1 < n; src++)
        if (*src != '\n' && *src != '\r') dst[k++] = *src;
    dst[k] = 0;
}

void writeLine(FILE* f, int chan, int id, int lun, int devId, const char* comment) {
    char c[LINE];
    oneLine(c, sizeof c, comment);
    if (c[0]) fprintf(f, "%2d,%2d,%2d:%4d ; %s\n", chan, id, lun, devId, c);
    else fprintf(f, "%2d,%2d,%2d:%4d\n", chan, id, lun, devId);
}

void clearSlots() {
    for (auto& row : saDevMap)
        for (SaSlot& s : row) s.devId = -1, s.comment[0] = 0;
}

ScsiAssign* findAddr(int chan, int id, int lun) {
    for (NODE* n = lstFirst(&scsiMap_list); n; n = lstNext(n)) {
        // The cast needs the node to be the first member of ScsiAssign. The pointer returned is
        // good until the entry is removed or the list is rebuilt.
        auto* a = reinterpret_cast<ScsiAssign*>(n);
        if (a->chan == chan && a->id == id && a->lun == lun) return a;
    }
    return nullptr;
}

// Null for a channel out of range as well as for one without a target block; channels count from
// 1.
StChan* block(int chan) { return chan >= 1 && chan <= ST_MAX_CHAN ? scsitargCtrls[chan] : nullptr; }

void present(StChan* st, TDEV* tdev, int devId, int id, int lun) {
    stPresent(st, tdev, id, lun);
    printf("%s Added Device %d ID %d Lun %d\n", chanPrint((int)st->chan), devId, id, lun);
}

void withdrawDevice(StChan* st, TDEV* tdev) {
    int id, lun;
    // Looks up where the device is presented now, not where the map puts it, so this also works
    // once the map entry is gone. A device that is not presented is left alone.
    ITL* itl = stFindDevItl(st, tdev, &id, &lun);
    if (!itl) return;
    stWithdraw(st, id, lun);
    printf("Removed %s ID %d LUN %d\n", chanPrint((int)st->chan), id, lun);
}

// Reads a line (pieces of longer lines come as lines of their own).
bool readLine(FILE* f, char* buf) { return fgets(buf, LINE, f) != nullptr; }

}  // namespace

// Waits 10 seconds at most. Without the semaphore it returns ERROR, so the commands refuse to run
// before it is made.
int lockSaMap(void) { return saLock ? semTake(saLock, 10 * sysClkRateGet()) : ERROR; }
int unlockSaMap(void) { return saLock ? semGive(saLock) : ERROR; }

FILE* saOpen(const char* mode) {
    char p[64];
    mapPath(p, sizeof p, false);
    return fopen(p, mode);
}

FILE* saOpenTmp(const char* mode) {
    char p[64];
    mapPath(p, sizeof p, true);
    return fopen(p, mode);
}

int saMoveFromTmp(void) {
    char p[64], t[64];
    mapPath(p, sizeof p, false);
    mapPath(t, sizeof t, true);
    // Both files must be closed by now.
    if (rename(t, p) == 0) return 0;
    // The file system does not rename over a file: the old map goes only
    // now that the new one is complete, and a start that finds no map takes
    // the temporary file.
    remove(p);
    return rename(t, p);
}

void saRefineComment(char* dst, char* src) {
    if (!dst || !src) return;
    // Cuts src itself at its line end, so callers hand in a copy. One leading blank is skipped and
    // up to 79 characters are taken, so dst needs 80 bytes.
    char* e = strpbrk(src, "\r\n");
    if (e) *e = 0;
    if (*src == ' ') src++;
    size_t n = strnlen(src, 79);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void saEntryToMap(SaSlot* s, char* line, int devId) {
    s->devId = devId;
    const char* semi = strchr(line, ';');
    // A line without a comment gets a bare line end, because showScsiAssignChan prints the comment
    // last and adds no line end of its own.
    const char* c = semi ? semi + 1 : "\n";
    size_t n = strlen(c);
    // The slot's text takes up to 31 characters: a longer comment keeps its first 30 and gets a
    // new line end in place of the one cut off.
    if (n > 31) {
        memcpy(s->comment, c, 30);
        s->comment[30] = '\n';
        s->comment[31] = 0;
    } else {
        memcpy(s->comment, c, n + 1);
    }
    // The file's last line may lack its line end; one is added where there is room.
    if (!strchr(s->comment, '\n')) {
        size_t k = strlen(s->comment);
        if (k < 31) s->comment[k] = '\n', s->comment[k + 1] = 0;
    }
}

int scsiMapInit(void) {
    // The old nodes are freed first, since lstInit would simply lose them. Pointers into the list
    // from before a reload are dead afterwards.
    if (scsiMapInitFlag == 1) {
        for (NODE* n; (n = lstGet(&scsiMap_list)) != nullptr;) free(n);
    }
    lstInit(&scsiMap_list);
    char p[64], t[64];
    mapPath(p, sizeof p, false);
    mapPath(t, sizeof t, true);
    // Finishes a move that was cut short between removing the old map and renaming the new one.
    if (!exists(p) && exists(t)) rename(t, p);
    FILE* f = fopen(p, "r");
    // A missing map is no error: the list stays empty.
    if (!f) return 0;
    char line[LINE];
    while (readLine(f, line)) {
        int ch, id, lun, dev;
        if (!parse(line, &ch, &id, &lun, &dev)) continue;
        auto* a = static_cast<ScsiAssign*>(calloc(1, sizeof(ScsiAssign)));
        if (!a) break;  // no memory: the rest of the map is not presented
        a->chan = (UINT8)ch, a->id = (UINT8)id, a->lun = (UINT8)lun, a->devId = dev;
        char* semi = strchr(line, ';');
        if (semi) {
            char c[31];
            // At most 30 characters after the semicolon reach the list; the file keeps the full
            // comment.
            size_t n = strnlen(semi + 1, 30);
            memcpy(c, semi + 1, n);
            c[n] = 0;
            saRefineComment(a->comment, c);
        }
        lstAdd(&scsiMap_list, &a->node);
    }
    fclose(f);
    return 0;
}

int saFindAssign(int chan, int id, int lun) {
    ScsiAssign* a = findAddr(chan, id, lun);
    return a ? a->devId : -1;
}

int saFindAddress(int chan, int devId, int* id, int* lun) {
    for (NODE* n = lstFirst(&scsiMap_list); n; n = lstNext(n)) {
        auto* a = reinterpret_cast<ScsiAssign*>(n);
        // Addresses outside 16 IDs and 8 LUNs are passed over, so that the result can index a
        // target block's ITLs. On -1 id and lun are left as they were.
        if (a->devId == devId && a->chan == chan && a->id < 16 && a->lun < 8) {
            *id = a->id, *lun = a->lun;
            return 0;
        }
    }
    return -1;
}

int stMapDevice(StChan* st, TDEV* tdev, int devId, int* id, int* lun) {
    int c, i, l;
    UINT32 hi, lo;
    // Just asks whether the device answers for itself; the values returned are not used.
    int r = vcmGetTargetInfo(tdev, &c, &i, &l, &hi, &lo);
    if (r != 0) {
        printf("No target Info\n");
        return r;
    }
    if (lockSaMap() != OK) return -1;
    r = saFindAddress((int)st->chan, devId, id, lun);
    unlockSaMap();
    return r;
}

int saSetAssign(int devId, int chan, int id, int lun, const char* comment) {
    // The caller holds saLock and has made sure that the address is free; the loop below checks
    // the other rule, one address per device and channel.
    if (chan < 1 || chan > 16 || id < 0 || id > 15 || lun < 0 || lun > 7) return -1;
    for (NODE* n = lstFirst(&scsiMap_list); n; n = lstNext(n)) {
        auto* a = reinterpret_cast<ScsiAssign*>(n);
        if (a->devId == devId && a->chan == chan) {
            printf("saSetAssign: Device is already mapped on this channel:\n");
            printf("%3d   %3d   %d  %4d   %s\n", a->chan, a->id, a->lun, a->devId, a->comment);
            return -1;
        }
    }
    // The new line goes at the end, through the temporary file, so that a
    // cut write never leaves a partial line (a number cut short) in the map.
    FILE* out = saOpenTmp("w");
    if (!out) return -1;
    FILE* in = saOpen("r");
    // Without an old map the new file simply starts with this assignment.
    if (in) {
        char line[LINE];
        bool open = false;  // the last line lacks its line end
        while (readLine(in, line)) {
            fputs(line, out);
            size_t n = strlen(line);
            // Taken anew for each piece read, so it ends up telling about the last one. Without
            // the added line end the new assignment would run on from the old text.
            open = n && line[n - 1] != '\n';
        }
        if (open) fputc('\n', out);
        fclose(in);
    }
    writeLine(out, chan, id, lun, devId, comment);
    // Buffered data may fail to reach the disk as late as fclose, so its result decides whether
    // the new file may replace the map.
    if (fclose(out) != 0 || saMoveFromTmp() != 0) return -1;
    auto* a = static_cast<ScsiAssign*>(calloc(1, sizeof(ScsiAssign)));
    if (!a) return -1;
    a->chan = (UINT8)chan, a->id = (UINT8)id, a->lun = (UINT8)lun, a->devId = devId;
    char c[LINE];
    // Cleaned the same way as in writeLine, so the list and the file agree on the text.
    oneLine(c, sizeof c, comment ? comment : "");
    saRefineComment(a->comment, c);
    lstAdd(&scsiMap_list, &a->node);
    return 0;
}

int saRemAssign(int devId, int chan, int id, int lun) {
    FILE* in = saOpen("r");
    if (!in) return -1;
    FILE* out = saOpenTmp("w");
    if (!out) {
        fclose(in);
        return -1;
    }
    bool removed = false;
    char line[LINE];
    while (readLine(in, line)) {
        int c, i, l, d;
        // All four numbers must match. Each such line is dropped, so repeats of the same
        // assignment go together.
        if (parse(line, &c, &i, &l, &d) && c == chan && i == id && l == lun && d == devId) {
            removed = true;
            ScsiAssign* a = findAddr(chan, id, lun);
            if (a && a->devId == devId) {
                lstDelete(&scsiMap_list, &a->node);
                // The entry is freed here, so a pointer which the caller got from findAddr before
                // the call must not be used after it.
                free(a);
            }
            continue;
        }
        fputs(line, out);
    }
    fclose(in);
    if (fclose(out) != 0) return -1;
    if (saMoveFromTmp() != 0) return -1;
    // Without a matching line the file has been rewritten unchanged and the result is -1.
    return removed ? 0 : -1;
}

int setScsiAssign(int devId, int chan, int id, int lun, const char* comment) {
    if (lockSaMap() != OK) return -1;
    ScsiAssign* a = findAddr(chan, id, lun);
    if (a) {
        int r = 0;
        // Asking again for what is already assigned succeeds without touching the file; another
        // device at the address is refused.
        if (a->devId != devId) {
            printf("Address is already assigned to devId %d\n", a->devId);
            r = -1;
        }
        unlockSaMap();
        return r;
    }
    int r = saSetAssign(devId, chan, id, lun, comment);
    StChan* st = block(chan);
    auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
    int fid, flun;
    // Presenting is optional: without a target block or the device itself the assignment is still
    // recorded and the result stays 0. stMapDevice finds the address in the list, so the entry
    // must have been added before.
    if (r == 0 && st && tdev && stMapDevice(st, tdev, devId, &fid, &flun) == 0) present(st, tdev, devId, fid, flun);
    unlockSaMap();
    return r;
}

int setXScsiAssign(int devId, int xchan, int id, int lun, const char* comment) {
    // These channels follow the first four: xchan 1 is channel 5.
    return setScsiAssign(devId, xchan + 4, id, lun, comment);
}

int deleteScsiAssign(int devId, int chan, int id, int lun) {
    if (lockSaMap() != OK) {
        printf("couldn't lock scsiMap\n");
        return -1;
    }
    ScsiAssign* a = findAddr(chan, id, lun);
    int r;
    if (!a) {
        printf("No assignment at this address\n");
        r = -1;
    } else if (a->devId != devId) {
        printf("Wrong address: The device at %d:%d:%d is %d, not %d\n", chan, id, lun, a->devId, devId);
        r = -1;
    } else {
        r = saRemAssign(devId, chan, id, lun);
        StChan* st = block(chan);
        auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
        // Withdrawn after the map has changed, so a failed rewrite leaves the device presented as
        // before.
        if (r == 0 && st && tdev) withdrawDevice(st, tdev);
    }
    unlockSaMap();
    return r;
}

int deleteXScsiAssign(int devId, int xchan, int id, int lun) { return deleteScsiAssign(devId, xchan + 4, id, lun); }

int saEnable(int chan, int devId) {
    StChan* st = block(chan);
    auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
    if (!st || !tdev) return -1;
    int id, lun;
    // The address comes from the map, which is not changed; a device without an assignment on this
    // channel gives -1.
    int r = stMapDevice(st, tdev, devId, &id, &lun);
    if (r != 0) return r;
    present(st, tdev, devId, id, lun);
    return 0;
}

// The last two arguments are ignored. The assignment stays in the map, so saEnable or restartScsi
// can present the device again.
int saDisable(int chan, int devId, int, int) {
    StChan* st = block(chan);
    auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
    if (!st || !tdev) return -1;
    withdrawDevice(st, tdev);
    return 0;
}

int copyScsiAssign(int fromChan, int toChan) {
    if (lockSaMap() != OK) return -1;
    int count = -1;
    clearSlots();
    FILE* in = saOpen("r");
    FILE* out = in ? saOpenTmp("w") : nullptr;
    if (in && !out) printf("Could not open tmp file\n");
    if (in && out) {
        count = 0;
        char line[LINE];
        while (readLine(in, line)) {
            int c, i, l, d;
            bool ok = parse(line, &c, &i, &l, &d);
            // The old lines of the target channel are left out, as the copied ones replace them.
            // With both channels the same, all of its lines are skipped, the count stays 0 and the
            // map is left alone.
            if (ok && c == toChan) continue;
            fputs(line, out);
            if (ok && c == fromChan && i >= 0 && i < 16 && l >= 0 && l < 8) {
                // Collected and written after the loop, so the copies stand together at the end.
                // Two lines for one address count twice, but the later one alone is kept.
                saEntryToMap(&saDevMap[i][l], line, d);
                count++;
            }
        }
        fclose(in);
        in = nullptr;
        if (count > 0) {
            for (int i = 0; i < 16; i++)
                for (int l = 0; l < 8; l++)
                    if (saDevMap[i][l].devId >= 0) {
                        // The slot keeps the blank after the ';', which writeLine puts back.
                        const char* c = saDevMap[i][l].comment;
                        writeLine(out, toChan, i, l, saDevMap[i][l].devId, c[0] == ' ' ? c + 1 : c);
                    }
            bool ok = fclose(out) == 0;
            out = nullptr;
            if (!ok || saMoveFromTmp() != 0) count = -1;
            // Reloaded before anything is presented, because stMapDevice searches the list and not
            // the file.
            scsiMapInit();
            StChan* st = block(toChan);
            for (int i = 0; st && count > 0 && i < 16; i++)
                for (int l = 0; l < 8; l++) {
                    if (saDevMap[i][l].devId < 0) continue;
                    int devId = saDevMap[i][l].devId;
                    auto* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
                    int fid, flun;
                    if (tdev && stMapDevice(st, tdev, devId, &fid, &flun) == 0) present(st, tdev, devId, fid, flun);
                }
        } else {
            // Nothing to copy: the temporary file is dropped and the map keeps its old lines,
            // those of the target channel too.
            fclose(out);
            out = nullptr;
            char t[64];
            mapPath(t, sizeof t, true);
            remove(t);
        }
    }
    if (in) fclose(in);
    if (out) fclose(out);
    unlockSaMap();
    scsiMapInit();
    return count;
}

int restartScsi(int chan) {
    if (chan > ST_MAX_CHAN) {
        printf("restartScsi: Chan (%d) out of range for restart!\nMax Chan. Num = %d\n", chan, ST_MAX_CHAN);
        return -1;
    }
    StChan* st = block(chan);
    // Also catches channels below 1, which the range message above does not cover.
    if (!st) return -1;
    if (lockSaMap() != OK) return -1;
    clearSlots();
    // Brings the list up to date with a file edited by hand; the grid is then filled from the same
    // file.
    scsiMapInit();
    FILE* f = saOpen("r");
    if (f) {
        char line[LINE];
        while (readLine(f, line)) {
            int c, i, l, d;
            if (parse(line, &c, &i, &l, &d) && c == chan && i >= 0 && i < 16 && l >= 0 && l < 8)
                saEntryToMap(&saDevMap[i][l], line, d);
        }
        fclose(f);
    }
    for (int i = 0; i < 16; i++)
        for (int l = 0; l < 8; l++) {
            ITL* itl = &st->itl[i][l];
            int devId = saDevMap[i][l].devId;
            auto* tdev = devId >= 0 ? static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId)) : nullptr;
            // No assignment, or one whose device is not there: whatever is presented at the
            // address goes.
            if (!tdev) {
                if (itl->flags & ITL_FLAG_VALID) stWithdraw(st, i, l);
                continue;
            }
            // The same device at the same address is left untouched, so a restart does not disturb
            // hosts that use it. A different device is withdrawn before the new one takes the
            // address.
            if ((itl->flags & ITL_FLAG_VALID) && itl->tdev == tdev) continue;
            if (itl->flags & ITL_FLAG_VALID) stWithdraw(st, i, l);
            stPresent(st, tdev, i, l);
        }
    unlockSaMap();
    return 0;
}

int showScsiAssignChan(int chan) {
    if (lockSaMap() != OK) return -1;
    clearSlots();
    int count = 0;
    FILE* f = saOpen("r");
    if (f) {
        char line[LINE];
        while (readLine(f, line)) {
            int c, i, l, d;
            // Channel 0 puts the lines of every channel into the one grid, where a later line
            // replaces an earlier one at the same ID and LUN.
            if (parse(line, &c, &i, &l, &d) && (chan == 0 || c == chan) && i >= 0 && i < 16 && l >= 0 && l < 8) {
                saEntryToMap(&saDevMap[i][l], line, d);
                count++;
            }
        }
        fclose(f);
    }
    // A channel without assignments prints nothing, not even its heading.
    if (count) {
        printf("%s\n   ID Lun DevId\n", chanPrint(chan));
        for (int i = 0; i < 16; i++)
            for (int l = 0; l < 8; l++)
                if (saDevMap[i][l].devId >= 0) printf("  %3d %3d  %4d   %s", i, l, saDevMap[i][l].devId, saDevMap[i][l].comment);
    }
    unlockSaMap();
    return count;
}

int showScsiAssign(int chan) {
    if (chan == 0)
        for (int c = 1; c <= ST_MAX_CHAN; c++) showScsiAssignChan(c);
    else
        showScsiAssignChan(chan);
    return 0;
}

// Shows the list in memory, whereas showScsiAssign reads the file; the two differ after an edit by
// hand until the next reload.
int scsiMapLstShow(void) {
    printf("chan    tid     lun     devId     comment\n");
    int n = 0;
    for (NODE* p = lstFirst(&scsiMap_list); p; p = lstNext(p), n++) {
        auto* a = reinterpret_cast<ScsiAssign*>(p);
        printf("%3d   %3d   %d  %4d   %s\n", a->chan, a->id, a->lun, a->devId, a->comment);
    }
    return n;
}

int scsiMapSnmpGet(UINT32* row, int chan, int id, int lun) {
    ScsiAssign* a = findAddr(chan, id, lun);
    if (!a || !row) return -1;
    row[0] = 1, row[1] = a->chan, row[2] = a->id, row[3] = a->lun, row[4] = (UINT32)a->devId, row[5] = 0xFFFFFFFFu;
    // The comment follows the six words as a string. It has up to 79 characters, so row needs 24 +
    // 80 = 104 bytes.
    strcpy(reinterpret_cast<char*>(row + 6), a->comment);
    return 0;
}

int stHelp(void) {
    printf("stShow [ <chan> | NULL ]\n");
    printf("scsiMapLstShow\n");
    printf("showScsiAssign [ <chan> | NULL ]\n");
    printf("restartScsi <chan> \n");
    printf("setScsiAssign <devId>, <chan>, <ID>, <LUN>, <comment>\n");
    printf("deleteScsiAssign <devId>, <chan>, <ID>, <LUN>\n");
    return 0;
}
