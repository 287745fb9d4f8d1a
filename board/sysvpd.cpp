// The vital product data store: revisions appended slot by slot in the VPD
// flash block, the factory record, and the field and edition setters.
//
// A slot whose 1772 bytes are all ones is erased; the first erased slot
// ends the used part of the block. The current record is the last used
// slot that carries the magic, the marker "1111" and a good CRC (or, when no
// such slot is left, the last one marked "1111", whose CRC then fails). A
// store programs its record into the first erased slot and only then marks
// every older "1111" slot "0000": cut anywhere, the block still names one
// current record, and no store ever programs a slot that is not erased.
#include "board/sysvpd.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/pstFlash.h"
#include "board/sysLib.h"
#include "core/crcLib.h"
#include "pf/task.h"

extern "C" {

int currentVpdOffset = -1;
SEM_ID vpdSem = nullptr;

}  // extern "C"

namespace {

constexpr int SEM_TICKS = 1000;
const char MAGIC[] = "#QNVVPD#";
const char CURRENT[] = "1111";
alignas(4) const char SUPERSEDED[4] = {'0', '0', '0', '0'};

// The maker's part numbers written by the factory defaults.
const char ASSY_PART[] = "4A0020301";
const char ABOARD_PART[] = "4B0012201";
const char BBOARD_PART[] = "4B0012401";

const char* orEmpty(const char* s) { return s ? s : ""; }

bool takeVpd() {
    if (sysVpdInitialize() != OK) return false;
    if (semTake(vpdSem, SEM_TICKS) == OK) return true;
    printf("ERROR: VPD semaphore timeout\n");
    return false;
}

// Reads a slot under the semaphore; false with the failure reported.
bool readSlot(int offset, char* buf) { return sysVpdRawGet(buf, VPD_REC_SIZE, offset) == OK; }

// Programs bytes of the block under the semaphore.
bool programVpd(int offset, const char* buf, int len) {
    if (!takeVpd()) return false;
    STATUS st = strataFlashVpdWrite((UINT32)offset, buf, len, flashProgramGuard);
    semGive(vpdSem);
    if (st != OK) printf("sysVpdRawSet: Write to VPD returns error 0x%0x\n", (unsigned)st);
    return st == OK;
}

UINT32 recordCrc(const char* rec) { return ccitt32_updcrc(0, rec, VPD_CRC_OFF); }

bool storedCrc(const char* rec, UINT32* value) {
    UINT32 v = 0;
    for (int k = 0; k < 8; k++) {
        int c = (unsigned char)rec[VPD_CRC_OFF + k];
        int d = isdigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        v = v << 4 | (UINT32)d;
    }
    *value = v;
    return true;
}

bool crcGood(const char* rec) {
    UINT32 v;
    return storedCrc(rec, &v) && v == recordCrc(rec);
}

void writeCrc(char* rec) {
    char text[9];
    snprintf(text, sizeof text, "%08lx", (unsigned long)recordCrc(rec));
    memcpy(rec + VPD_CRC_OFF, text, 8);
}

bool erasedSlot(const char* rec) {
    for (int k = 0; k < VPD_REC_SIZE; k++)
        if ((unsigned char)rec[k] != 0xFF) return false;
    return true;
}

bool markedCurrent(const char* rec) {
    return memcmp(rec + VPD_MAGIC_OFF, MAGIC, 8) == 0 && memcmp(rec + VPD_REV_OFF, CURRENT, 4) == 0;
}

// What the block holds.
struct Scan {
    int status = 0;         // 0, or -2 when a slot could not be read
    int current = -1;       // offset of the current record
    int freeSlot = -1;      // offset of the first erased slot
    int marked[VPD_SLOTS];  // offsets of the slots marked current
    int nMarked = 0;
};

Scan scanBlock() {
    Scan s;
    char* rec = static_cast<char*>(malloc(VPD_REC_SIZE));
    if (!rec) {
        s.status = -2;
        return s;
    }
    int lastGood = -1, lastMarked = -1;
    for (int k = 0; k < VPD_SLOTS && k * VPD_REC_SIZE <= VPD_LAST_SLOT_OFF; k++) {
        int off = k * VPD_REC_SIZE;
        if (!readSlot(off, rec)) {
            s.status = -2;
            break;
        }
        if (erasedSlot(rec)) {
            s.freeSlot = off;
            break;
        }
        if (!markedCurrent(rec)) continue;
        s.marked[s.nMarked++] = off;
        lastMarked = off;
        if (crcGood(rec)) lastGood = off;
    }
    free(rec);
    s.current = lastGood >= 0 ? lastGood : lastMarked;
    return s;
}

void copyText(char* buf, const char* field, int width) {
    int n = 0;
    while (n < width && field[n]) n++;
    memcpy(buf, field, (size_t)n);
    buf[n] = 0;
}

// A text into a field: at most width bytes, zero-padded.
void zeroPadded(char* field, const char* text, int width) {
    int n = (int)strnlen(text, (size_t)width);
    memcpy(field, text, (size_t)n);
    memset(field + n, 0, (size_t)(width - n));
}

bool guardOk(UINT32 guard) {
    if (guard == flashProgramGuard) return true;
    printf("Unautorized attempt to modify VPD\n");
    return false;
}

// ---- the factory record

void pad(char* rec, int off, const char* text, int width) { stringPad(rec + off, text, width); }

void zeroBytes(char* rec, int off, int n) { memset(rec + off, 0, (size_t)n); }

void busId(char* rec, int off, const char* text) { zeroPadded(rec + off, text, 8); }

void procBoard(char* rec, int off, const char* name, const char* serial, const char* hco, const char* flash,
               const char* dram, const char* sysRam, const char* nvRam, const char* cpu) {
    pad(rec, off + 0, name, 16);
    pad(rec, off + 16, serial, 16);
    pad(rec, off + 32, hco, 16);
    pad(rec, off + 48, flash, 16);
    pad(rec, off + 64, dram, 16);
    pad(rec, off + 80, sysRam, 16);
    pad(rec, off + 96, nvRam, 16);
    pad(rec, off + 112, cpu, 16);
    pad(rec, off + 128, "", 4);
    zeroBytes(rec, off + 132, 16);
}

void fixedDevice(char* rec, int off, const char* cls, const char* type, const char* mfg, const char* index,
                 const char* label, const char* bus) {
    pad(rec, off + 0, cls, 16);
    pad(rec, off + 16, type, 16);
    pad(rec, off + 32, mfg, 16);
    pad(rec, off + 48, index, 4);
    pad(rec, off + 52, "", 4);
    pad(rec, off + 56, "", 4);
    pad(rec, off + 60, label, 4);
    busId(rec, off + 64, bus);
    zeroBytes(rec, off + 72, 16);
}

void optionCard(char* rec, int off, const char* index, const char* slot) {
    pad(rec, off + 0, "Option IO", 16);
    pad(rec, off + 16, "GBIC", 16);
    pad(rec, off + 32, "unknown", 16);
    pad(rec, off + 48, "unknown", 16);
    pad(rec, off + 64, "none", 16);
    pad(rec, off + 80, index, 4);
    pad(rec, off + 84, "", 4);
    pad(rec, off + 88, "", 4);
    pad(rec, off + 92, slot, 4);
    busId(rec, off + 96, "n/a");
    pad(rec, off + 104, "unknown", 64);
}

void serialPort(char* rec, int off, const char* index, const char* baud, const char* flow) {
    pad(rec, off + 0, "RS232", 16);
    pad(rec, off + 16, "RS232", 16);
    pad(rec, off + 32, "unknown", 16);
    pad(rec, off + 48, "", 16);
    pad(rec, off + 64, "", 16);
    pad(rec, off + 80, index, 4);
    pad(rec, off + 84, "", 4);
    pad(rec, off + 88, "", 4);
    pad(rec, off + 92, baud, 16);
    pad(rec, off + 108, flow, 8);
    zeroBytes(rec, off + 116, 16);
}

// Reads the current record, changes it with fn and stores it as a new
// revision: 0, -2 without a readable record, -3 when the store fails.
template <typename Fn>
int rewrite(Fn fn) {
    char* rec = sysVpdGet(nullptr);
    if (!rec) {
        printf("Invalid VPD, no changes made\n");
        return -2;
    }
    fn(rec);
    int r = sysVpdSet(rec, flashProgramGuard) == OK ? 0 : -3;
    free(rec);
    return r;
}

struct Edition {
    const char* oem;
    const char* name;
    const char* aBoard;  // NULL: unchanged
    const char* bBoard;
};

int setEdition(UINT32 guard, const Edition& e) {
    if (!guardOk(guard)) return -1;
    return rewrite([&e](char* rec) {
        pad(rec, VPD_OEM_OFF, e.oem, 16);
        pad(rec, VPD_NAME_OFF, e.name, 16);
        pad(rec, VPD_MFG_OFF, "OVRA", 16);
        pad(rec, VPD_FW_VEND_OFF, "OVRA", 16);
        if (e.aBoard) pad(rec, VPD_ABOARD_OFF + VPD_PB_NAME, e.aBoard, 16);
        if (e.bBoard) pad(rec, VPD_BBOARD_OFF + VPD_PB_NAME, e.bBoard, 16);
    });
}

STATUS textGet(char* buf, int off, int width) {
    if (!buf) return ERROR;
    buf[0] = 0;
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    copyText(buf, rec + off, width);
    free(rec);
    return OK;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- store

STATUS sysVpdInitialize(void) {
    if (vpdSem) return OK;
    taskLock();
    if (!vpdSem) vpdSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    taskUnlock();
    if (vpdSem) return OK;
    printf(" vpd semaphore initialization failed\n");
    return ERROR;
}

int getVpdOffset(void) {
    if (currentVpdOffset >= 0) return currentVpdOffset;
    Scan s = scanBlock();
    if (s.current >= 0) {
        currentVpdOffset = s.current;
        return s.current;
    }
    if (s.status) return -2;
    return s.freeSlot >= 0 ? -3 : -1;
}

char* sysVpdGet(char* buf) {
    char* rec = buf ? buf : static_cast<char*>(malloc(VPD_REC_SIZE));
    if (!rec) {
        printf("Vpd malloc err\n");
        return nullptr;
    }
    auto fail = [&]() -> char* {
        if (!buf) free(rec);
        return nullptr;
    };
    int off = getVpdOffset();
    if (off < 0) {
        printf("VPD: Image not Valid\n");
        return fail();
    }
    if (!readSlot(off, rec)) {
        printf("VPD: Raw Get failed\n");
        return fail();
    }
    UINT32 stored = 0;
    bool parsed = storedCrc(rec, &stored);
    UINT32 computed = recordCrc(rec);
    if (!parsed || stored != computed) {
        printf("sysVpdGet: CRC Error: Stored %08x != Computed %08x\n", stored, computed);
        return fail();
    }
    return rec;
}

STATUS sysVpdSet(char* rec, UINT32 guard) {
    if (!rec) {
        printf("ERROR: VPD Bad buffer\n");
        return ERROR;
    }
    if (!guardOk(guard)) return ERROR;
    Scan s = scanBlock();
    if (s.status) return ERROR;
    if (s.freeSlot < 0 || s.freeSlot > VPD_LAST_SLOT_OFF) {
        printf(" No space available for the new VPD\n");
        return ERROR;
    }
    writeCrc(rec);
    if (!programVpd(s.freeSlot, rec, VPD_REC_SIZE)) {
        printf(" Error writing the VPD\n");
        return ERROR;
    }
    currentVpdOffset = s.freeSlot;
    STATUS result = OK;
    for (int k = 0; k < s.nMarked; k++)
        if (!programVpd(s.marked[k] + VPD_REV_OFF, SUPERSEDED, 4)) result = ERROR;
    return result;
}

STATUS sysVpdRawGet(char* buf, int len, int offset) {
    if (!takeVpd()) return ERROR;
    STATUS st = strataFlashVpdRead((UINT32)offset, buf, len);
    semGive(vpdSem);
    if (st != OK) printf("sysVpdRawGet: Write to VPD returns error 0x%0x\n", (unsigned)st);
    return st;
}

STATUS sysVpdRawSet(const char* buf, int len, int offset, UINT32 guard) {
    if (!guardOk(guard)) return ERROR;
    return programVpd(offset, buf, len) ? OK : ERROR;
}

STATUS vpdCurrentDateSet(char* rec) {
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        perror("adate: Error in determining the current calender time");
        return ERROR;
    }
    struct tm gm, local;
    if (!gmtime_r(&now, &gm)) {
        perror("date: Error in gmtime");
        return ERROR;
    }
    if (!localtime_r(&now, &local)) {
        perror("date: Error in converting to local time");
        return ERROR;
    }
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    snprintf(text, sizeof text, "%02d%.3s%04d:%02d%02d%02d", local.tm_mday % 100, months[local.tm_mon % 12],
             (local.tm_year + 1900) % 10000, local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100);
    memcpy(rec + VPD_DATE_OFF, text, 16);
    return OK;
}

STATUS sysVpdDefaultSettings(char* rec, const char* serial, const char* uid, const char* serialA, const char* serialB) {
    if (!rec) return ERROR;
    serial = orEmpty(serial);
    uid = orEmpty(uid);
    memset(rec, ' ', VPD_REC_SIZE);
    memcpy(rec + VPD_MAGIC_OFF, MAGIC, 8);
    memcpy(rec + VPD_REV_OFF, CURRENT, 4);
    pad(rec, VPD_MFG_OFF, "OVRA", 16);
    pad(rec, VPD_OEM_OFF, "OVRA", 16);
    pad(rec, VPD_NAME_OFF, "KXR", 16);
    pad(rec, VPD_UID_OFF, uid, 32);
    pad(rec, VPD_SN_OFF, serial, 16);
    pad(rec, VPD_ASSY_HCO_OFF, ASSY_PART, 16);
    pad(rec, VPD_RID_OFF, "", 16);
    pad(rec, VPD_FW_ID_OFF, "Firmware-4", 32);
    pad(rec, VPD_FW_VEND_OFF, "OVRA", 16);
    pad(rec, VPD_FW_VERS_OFF, "4.01", 16);
    pad(rec, VPD_CFG_FS_OFF, "/nvfs", 16);
    pad(rec, VPD_CODE_FS_OFF, "/ffs", 16);
    procBoard(rec, VPD_ABOARD_OFF, "A-2FC/PPC", orEmpty(serialA), ABOARD_PART, "8 Meg", "32 Meg", "n/a", "512K",
              "PPCQ8EX");
    fixedDevice(rec, VPD_ETH_OFF, "Fixed IO", "Ether", "KOR", "01", "02", "n/a");
    fixedDevice(rec, VPD_FC1_OFF, "Fixed IO", "Fibre Channel", "QLogic", "02", "02", "0.7.0");
    fixedDevice(rec, VPD_FC2_OFF, "Fixed IO", "Fibre Channel", "QLogic", "03", "02", "0.8.0");
    optionCard(rec, VPD_OPT1_OFF, "04", "1");
    optionCard(rec, VPD_OPT2_OFF, "05", "2");
    serialPort(rec, VPD_RS1_OFF, "06", "19200", "Hardware");
    serialPort(rec, VPD_RS2_OFF, "07", "unknown", "unknown");
    procBoard(rec, VPD_BBOARD_OFF, "B-4LVD/Vask", orEmpty(serialB), BBOARD_PART, "none", "128 Meg", "", "", "80303");
    fixedDevice(rec, VPD_SCSI1_OFF, "Fixed IO", "SCSI", "LSI Logic", "08", "03", "1.0.0");
    fixedDevice(rec, VPD_SCSI2_OFF, "Fixed IO", "SCSI", "LSI Logic", "09", "03", "1.0.1");
    fixedDevice(rec, VPD_SCSI3_OFF, "Fixed IO", "SCSI", "LSI Logic", "10", "03", "1.1.0");
    fixedDevice(rec, VPD_SCSI4_OFF, "Fixed IO", "SCSI", "LSI Logic", "11", "03", "1.1.1");
    vpdCurrentDateSet(rec);
    writeCrc(rec);
    printf("VPD: sn = %s\n", serial);
    printf("VPD: mac = %s\n", uid);
    return OK;
}

STATUS sysVpdProgramDefaults(UINT32 guard, const char* serial, const char* uid, const char* serialA,
                             const char* serialB) {
    if (guard != flashProgramGuard) {
        printf("%s: Unauthorized attemp to Program VPD\n", "sysVpdProgramDefaults");
        printf("Usage: \n   sysVpdProgramDefaults <authorization>,\"ASMB SN\",\"Mac Address\",\"SN A\",\"SN B\"\n");
        return ERROR;
    }
    char* rec = static_cast<char*>(malloc(VPD_REC_SIZE));
    if (!rec) {
        printf("couldn't allocate memory for VPD\n");
        return ERROR;
    }
    sysVpdDefaultSettings(rec, serial, uid, serialA, serialB);
    STATUS st = sysVpdSet(rec, guard);
    free(rec);
    return st;
}

// ---------------------------------------------------------------- fields

STATUS sysVpdSnGet(char* buf) { return textGet(buf, VPD_SN_OFF, 16); }
STATUS sysVpdRidGet(char* buf) { return textGet(buf, VPD_RID_OFF, 16); }
STATUS sysVpdABoardSnGet(char* buf) { return textGet(buf, VPD_ABOARD_OFF + VPD_PB_SN, 16); }

STATUS sysVpdUidGet(char* buf) {
    if (!buf) return ERROR;
    memset(buf, 0, 32);
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    int n = (int)strnlen(rec + VPD_UID_OFF, 32);
    memcpy(buf, rec + VPD_UID_OFF, (size_t)n);
    free(rec);
    return OK;
}

STATUS sysVpdUidSet(const char* uid, UINT32 guard) {
    if (uid && !guardOk(guard)) return ERROR;
    char* rec = sysVpdGet(nullptr);
    if (!rec) {
        printf("Malloc error\n");
        return ERROR;
    }
    if (!uid) {
        printf("New Uid is NULL. SysVpd Uid = %.32s\n", rec + VPD_UID_OFF);
        free(rec);
        return OK;
    }
    zeroPadded(rec + VPD_UID_OFF, uid, 32);
    STATUS st = sysVpdSet(rec, guard);
    if (st != OK) printf("VPD set error\n");
    free(rec);
    return st;
}

STATUS ridtag(const char* tag, UINT32 guard) {
    if (tag && !guardOk(guard)) return ERROR;
    char* rec = sysVpdGet(nullptr);
    if (!rec) {
        printf("Malloc error\n");
        return ERROR;
    }
    STATUS st = OK;
    if (!tag) {
        printf("RID Tag = %.16s\n", rec + VPD_RID_OFF);
    } else {
        zeroPadded(rec + VPD_RID_OFF, tag, 16);
        if (sysVpdSet(rec, guard) != OK) {
            printf("VPD set error\n");
            st = ERROR;
        }
    }
    free(rec);
    return st;
}

STATUS ridTag(const char* tag, UINT32 guard) { return ridtag(tag, guard); }

STATUS sysVpdSetFwMode(const char* id, const char* vendor, const char* version, UINT32 guard) {
    if (!id && !vendor && !version) {
        printf("sysVpdSetFwMode <Id(32)>,<Vend(16)>,<Vers(16)>\n");
        printf(" All arguments strings. Number indicates max length\n");
        printf(" If NULL, the field is not modified in the VPD\n");
        return OK;
    }
    if (!guardOk(guard)) return ERROR;
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    STATUS st = OK;
    struct {
        const char* text;
        int off, width;
        const char* tooLong;
    } fields[] = {{id, VPD_FW_ID_OFF, 32, " Id may be up to 32 bytes\n"},
                  {vendor, VPD_FW_VEND_OFF, 16, " Vendor may be up to 16 bytes\n"},
                  {version, VPD_FW_VERS_OFF, 16, " Version may be up to 16 bytes\n"}};
    for (auto& f : fields) {
        if (!f.text) continue;
        int n = (int)strlen(f.text);
        if (n > f.width) {
            printf("%s", f.tooLong);
            st = ERROR;
            continue;
        }
        memset(rec + f.off, ' ', (size_t)f.width);
        memcpy(rec + f.off, f.text, (size_t)n);
        if (n < f.width) rec[f.off + n] = 0;
    }
    if (st == OK) st = sysVpdSet(rec, guard);
    free(rec);
    return st;
}

STATUS sysVpdGetFwMode(char* id, char* vendor, char* version) {
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    if (id) copyText(id, rec + VPD_FW_ID_OFF, 32);
    if (vendor) copyText(vendor, rec + VPD_FW_VEND_OFF, 16);
    if (version) copyText(version, rec + VPD_FW_VERS_OFF, 16);
    free(rec);
    return OK;
}

int sysVpdHcoSet(const char* aLevel, const char* bLevel, UINT32 guard) {
    if (guard != flashProgramGuard) {
        printf("Unauthorized attempt to modify VPD\n Usage: sysVpdHcoSet \"A Level\", \"B Level\", code\n");
        return -1;
    }
    return rewrite([aLevel, bLevel](char* rec) {
        if (aLevel) pad(rec, VPD_ABOARD_OFF + VPD_PB_HCO, aLevel, 16);
        if (bLevel) pad(rec, VPD_BBOARD_OFF + VPD_PB_HCO, bLevel, 16);
    });
}

// ---------------------------------------------------------------- editions

int sysVpdMorvSet(UINT32 guard) { return setEdition(guard, {"MORV", "MX-904T-FC", "A-2FC/PPC", "B-4LVD/Vask"}); }
int sysVpdKXRSet(UINT32 guard) { return setEdition(guard, {"OVRA", "KXR", "A-2FC/PPC", "B-4LVD/Vask"}); }
int sysVpdVarnelithSet(UINT32 guard) { return setEdition(guard, {"OVRA", "8q00", "A-2FC/PPC", "B-4LVD/Vask"}); }
int sysVpdKORSet(UINT32 guard) { return setEdition(guard, {"KOR", "Kelvane", nullptr, nullptr}); }
int sysVpdKORKXRQ75Set(UINT32 guard) { return setEdition(guard, {"KOR", "KXRQ75", nullptr, nullptr}); }
int sysVpdKORZRNQ70Set(UINT32 guard) { return setEdition(guard, {"KOR", "ZRNQ70", nullptr, nullptr}); }
int sysVpdOVRAKXRQ75Set(UINT32 guard) { return setEdition(guard, {"OVRA", "KXRQ75", nullptr, nullptr}); }
int sysVpdOVRAZRNQ70Set(UINT32 guard) { return setEdition(guard, {"OVRA", "ZRNQ70", nullptr, nullptr}); }
int sysVpdMORVKXRQ75Set(UINT32 guard) { return setEdition(guard, {"MORV", "KXRQ75", nullptr, nullptr}); }
int sysVpdMORVZRNQ70Set(UINT32 guard) { return setEdition(guard, {"MORV", "ZRNQ70", nullptr, nullptr}); }

}  // extern "C"
