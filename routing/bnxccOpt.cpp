// The router-wide "system" options: the producer's set function with the
// check of every option, the operator commands that store them, the start-up
// reading, and the product-type table from which the router names itself.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/bnx.h"
#include "board/firmwareMode.h"
#include "core/byteOrder.h"
#include "core/utils.h"
#include "fc/fcWwn.h"
#include "pf/log.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"

extern "C" {

// Keeps a set of numbered settings as live global variables backed by a configuration store. At
// start-up systemRegister attaches systemOptSet to the producer and loads stored values into the
// globals, with a default where nothing usable is stored. Later the operator commands write
// through setCNF, and systemOptSet checks the new value and applies it to the running router. The
// product type also selects a table row, from which setProductStrings builds the inquiry names
// that bnxccReloadInqNames is then told to reload. The time host and skip readers register the
// producer themselves, so they do not depend on systemRegister having run first.
#define T8(s) {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]}
// A string literal carries a terminating NUL, which C++ refuses to drop when it initialises an
// exactly sized char array. Spelling out the characters avoids that, but each literal must then be
// padded with spaces to the full 8 or 16 characters.
#define T16(s) {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]}

// Rows are found by index, so a row's position must equal the type in its first field. The names
// fill their fields without a NUL, and readers copy 8 or 16 bytes and terminate the copy
// themselves. Adding a type also means raising the literal limit of 13 in systemOptSet,
// setProductType and displayProductType.
const BnxProduct bnxProduct[BNX_PRODUCT_ROWS + 1] = {
    {0, T8("VARNELTH"), T16("Halvex          "), T16("Halvex Invl     ")},
    {1, T8("VARNELTH"), T16("Tiramon         "), T16("Tiramon Invl    ")},
    {2, T8("OVRA    "), T16("Tessor KXR      "), T16("Tessor KXR Invl ")},
    {3, T8("MORV    "), T16("MX-904T-FC      "), T16("MX-904T-FC Invl ")},
    {4, T8("TALVRES "), T16("TQX4            "), T16("TQX4 Invalid    ")},
    {5, T8("KOR     "), T16("Kelvane         "), T16("KelvMod Invalid ")},
    {6, T8("OVRA    "), T16("Varnelith Q70   "), T16("VQ70 Invalid    ")},
    {7, T8("OVRA    "), T16("KXR Q75         "), T16("KXR Q75 Invl    ")},
    {8, T8("MORV    "), T16("KXR Q75         "), T16("KXR Q75 Invl    ")},
    {9, T8("TALVRES "), T16("KXR Q75         "), T16("KXR Q75 Invl    ")},
    {10, T8("KOR     "), T16("KXR Q75         "), T16("KXR Q75 Invl    ")},
    {11, T8("OVRA    "), T16("Varnelith Q70   "), T16("VQ70 Invl       ")},
    {12, T8("MORV    "), T16("Varnelith Q70   "), T16("VQ70 Invl       ")},
    {13, T8("KOR     "), T16("Varnelith Q70   "), T16("VQ70 Invl       ")},
    {0, {}, {}, {}},
};

int bnxProductType = BNX_PRODUCT_DEFAULT;
char inqVendorName[9], inqProductName[17], inqProductNameInval[17];
CnfProducer bnxSysProducer = 0xC0;
int scsintAllowEarlyStatus = 1;
int scsintAllowAcceleration = 1;
int amemRunMemPoolTests = 0;
int bnxHpMode = 1;
int bnxFcMaxAccept = 254;
int doInquiryScanOnReset = 0;
int firmwareLoadMode = 1;
int scsiScanTime = 5;
int scsiScanCount = 10;
int invalidDeviceType = 0x3F;
int stEnableAllSCSITargets = 0;
// Holds the 128 bytes option 7 allows, plus a NUL.
char timehostname[129];

}  // extern "C"

namespace {

const int kTextOpt = 128;  // options 6 and 7 hold at most this many bytes

// The row of a product type; an edition without a row of its own (-1, no
// readable vital product data) names the router by the built-in row.
int productRow(int type) { return type >= 0 && type < BNX_PRODUCT_ROWS ? type : BNX_PRODUCT_DEFAULT; }

// Integer options are stored as four big-endian bytes, so 5 becomes 00 00 00 05. readInt depends
// on exactly this length.
int storeInt(int id, int v) {
    UINT8 b[4];
    bfPutBe32(b, (UINT32)v);
    return setCNF(&bnxSysProducer, id, b, 4);
}

// Falls back to dflt unless exactly four bytes come back, so an option that is absent or stored in
// another length counts as not set.
int readInt(int id, int dflt) {
    UINT8 b[4];
    int len = 4;
    return CNFget(&bnxSysProducer, id, b, &len) == 4 ? (int)bfGetBe32(b) : dflt;
}

void logSettings() {
    csLogMsg(bnxSysProducer, "ES %d CC %d/%d Prd %d Snp %d HP %d fMax %d RstI %d", scsintAllowEarlyStatus, bnxNoCC,
             bnxCCLun, bnxProductType, amemRunMemPoolTests, bnxHpMode, bnxFcMaxAccept, doInquiryScanOnReset);
    csLogMsg(bnxSysProducer, "ST %d", stEnableAllSCSITargets);
}

// Indexes the table directly, so the caller must have checked type or passed it through
// productRow. The zeroed buffers are one byte longer than the fields, which terminates the
// unterminated names.
void printRow(int type) {
    char v[9] = {}, p[17] = {};
    memcpy(v, bnxProduct[type].vendor, 8);
    memcpy(p, bnxProduct[type].product, 16);
    printf("Product Type - %s %s\n", v, p);
}

// Presents the control LUN at router LUN lun; when that LUN is taken, the
// control LUN stays where it was (at from, -1: nowhere) and -1 is returned.
int moveCC(int from, int lun) {
    // The old mapping goes first, which is why a failed add has to put the device back at from.
    // With no control device there is nothing to map, and that counts as success.
    mapRemoveBnxDevice();
    if (bnxCCTdev == nullptr) return 0;
    if (mapAddBnxDevice(bnxCCTdev, bnxcc_id, bnxcc_lun, lun) == 0) return 0;
    if (from >= 0) mapAddBnxDevice(bnxCCTdev, bnxcc_id, bnxcc_lun, from);
    return -1;
}

}  // namespace

extern "C" {

int systemRegister(void) {
    // EEXIST is accepted because checkSkipTolk and checkTimeHost register the same producer and
    // may have run earlier.
    if (CNFregister(nullptr, systemOptSet, nullptr, nullptr, &bnxSysProducer, "system") != 0 && errno != EEXIST)
        return -1;
    bnxNoCC = readInt(0, 0);
    bnxCCLun = readInt(3, 0);
    scsintAllowEarlyStatus = readInt(4, scsintAllowEarlyStatus);
    scsintAllowAcceleration = readInt(5, scsintAllowAcceleration);
    scsiScanTime = readInt(16, scsiScanTime);
    scsiScanCount = 2 * scsiScanTime;
    char tz[kTextOpt + 1] = {};
    int len = kTextOpt;
    if (CNFget(&bnxSysProducer, 6, tz, &len) > 0) {
        tz[kTextOpt] = 0;
        putenv(tz);
    }
    // With nothing stored the default is 1, which replaces the 0 the variable starts with.
    amemRunMemPoolTests = readInt(10, 1);
    bnxHpMode = readInt(11, bnxHpMode);
    bnxFcMaxAccept = readInt(12, 254);
    // systemOptSet lets a stored 0 through; here it means the full 254.
    if (bnxFcMaxAccept == 0) bnxFcMaxAccept = 254;
    // A stored type takes precedence over the one the firmware mode gives. resetProductType
    // removes option 1 so that the firmware mode decides again.
    bnxProductType = readInt(1, getFirmwareMode());
    firmwareLoadMode = readInt(14, 1);
    vcmCmdTimeToLive = readInt(15, 0);
    // Option 17 is a single byte, not a four-byte integer, so readInt would reject it and return
    // its default.
    UINT8 b = 0x3F;
    len = 1;
    invalidDeviceType = CNFget(&bnxSysProducer, 17, &b, &len) >= 1 ? b : 0x3F;
    stEnableAllSCSITargets = readInt(18, 0);
    logSettings();
    return 0;
}

int logCCChange(void) {
    logSettings();
    return 0;
}

// Rebuilds the three names from bnxProductType, so that variable must be set before the call. A
// type outside the table uses the default row through productRow.
int setProductStrings(void) {
    const BnxProduct& r = bnxProduct[productRow(bnxProductType)];
    memcpy(inqVendorName, r.vendor, 8);
    memcpy(inqProductName, r.product, 16);
    memcpy(inqProductNameInval, r.productInval, 16);
    inqVendorName[8] = inqProductName[16] = inqProductNameInval[16] = 0;
    return 0;
}

// Checks and applies one option. A return of -1 refuses the value and 1 accepts it. The numeric
// cases change their globals after the range check, so an out-of-range value leaves the running
// setting alone.
int systemOptSet(CnfProducer*, int id, void* buf, int len) {
    if (id < 0 || id >= 19) {
        logMsg("systemOptSet: Bogus option ID 0x%x\n", id);
        return -1;
    }
    // Four or more bytes are read as a big-endian integer, while one to three bytes give just the
    // first byte: 00 00 00 05 yields 5 and a lone 3F yields 63. For the text options 6 and 7 this
    // number has no meaning and is not used.
    int v = len >= 4 ? (int)bfGetBe32(buf) : len >= 1 ? *static_cast<UINT8*>(buf) : 0;
    switch (id) {
        case 0: {
            if (v < 0 || v > 2) return -1;
            // 0x2C is device type 0x0C with peripheral qualifier 1 in the top three bits, which
            // tells a SCSI host that no device is currently connected at this LUN.
            if (v == 1) bnxccDevType = 0x2C;
            // Leaving mode 2 means mapping the control LUN again, since entering that mode removed
            // it. If its LUN has been taken meanwhile, the change is refused before the device
            // type or bnxNoCC is altered.
            if (v == 0 && bnxNoCC == 2 && moveCC(-1, bnxCCLun) != 0) return -1;
            if (v == 0) bnxccDevType = 0x0C;
            if (v == 2 && bnxNoCC != 2) mapRemoveBnxDevice();
            // The device record and byte 0 of its inquiry data both carry the type, so they are
            // changed together.
            if (bnxCCTdev != nullptr) {
                bnxCCTdev->DeviceType = (UINT32)bnxccDevType;
                bnxCCTdev->inquiry[0] = (UINT8)bnxccDevType;
            }
            bnxNoCC = v;
            break;
        }
        case 1:
            if (v < 0 || v > 13) return -1;
            bnxProductType = v;
            break;
        case 3:
            if (v < 0 || v >= 256) return -1;
            // Refused, and not stored, when another device holds the LUN.
            if (bnxNoCC != 2 && bnxCCTdev != nullptr && v != bnxCCLun && moveCC(bnxCCLun, v) != 0) return -1;
            bnxCCLun = v;
            break;
        case 4: scsintAllowEarlyStatus = v; break;
        case 5: scsintAllowAcceleration = v; break;
        case 6: {
            char tz[kTextOpt + 1] = {};
            // Longer text is cut to 128 bytes; the extra zeroed byte in tz keeps the copy
            // terminated.
            memcpy(tz, buf, (size_t)(len < kTextOpt ? len : kTextOpt));
            printf("TZ Set %s\n", tz);
            putenv(tz);
            break;
        }
        case 7: {
            // A host name that is too long is refused, not cut as the time zone text is. Clearing
            // the whole buffer first means a shorter name leaves no tail of the previous one and
            // is terminated without a stored NUL.
            if (len > kTextOpt) return -1;
            memset(timehostname, 0, sizeof timehostname);
            memcpy(timehostname, buf, (size_t)len);
            printf("Time Host %s\n", timehostname);
            break;
        }
        // Nothing is applied here; checkTimeHost reads the stored value when it is asked.
        case 8: printf("Nettime %d\n", v); break;
        case 9:
            if (v < 1 || v > 65535) return -1;
            timeSyncPeriod = v;
            printf("Nettime Sync Period %d minutes\n", v);
            break;
        case 10: amemRunMemPoolTests = v; break;
        case 11: bnxHpMode = v; break;
        case 12:
            // Just a check: bnxFcMaxAccept keeps its running value, and systemRegister picks up
            // the stored one at the next start. That is why setFcMaxAccept prints a current and a
            // configured number.
            if (v > 254) return -1;
            break;
        case 13: doInquiryScanOnReset = v; break;
        case 14:
            if (v < 0 || v > 1) return -1;
            firmwareLoadMode = v;
            return 1;
        case 15:
            // The limit is half a second in clock ticks: at 60 ticks per second, 0 to 30 are
            // accepted.
            if (v < 0 || v > sysClkRateGet() / 2) return -1;
            vcmCmdTimeToLive = v;
            return 1;
        case 16:
            if (v < 0 || v >= 31) {
                printf("scsiScanTimeSet ERROR: Please enter a value  between 0 - 30\n");
                return -1;
            }
            scsiScanTime = v;
            scsiScanCount = 2 * v + 1;
            break;
        // Takes the first byte itself, matching the one-byte form that invalidDeviceTypeSet
        // stores.
        case 17: invalidDeviceType = *static_cast<UINT8*>(buf); return 1;
        case 18:
            // The flag is set before the devices are started, so the start runs with the new value
            // in place.
            stEnableAllSCSITargets = v;
            stStartDevices();
            return 1;
        default: break;
    }
    logSettings();
    return 1;
}

int setProductType(int type) {
    if (type < 0 || type > 13) {
        printf("Product Type %d - Unknown\n", type);
        errno = EINVAL;
        return -1;
    }
    printRow(type);
    storeInt(1, type);
    // The order matters: setProductStrings reads bnxProductType, and the names must be rebuilt
    // before the control LUN is told to reload them.
    bnxProductType = type;
    setProductStrings();
    bnxccReloadInqNames();
    return type;
}

// Returns to the type given by the firmware mode and deletes the stored override, so the next
// start does not bring it back. The result may lie outside the table; setProductStrings copes with
// that.
int resetProductType(void) {
    bnxProductType = getFirmwareMode();
    setProductStrings();
    bnxccReloadInqNames();
    remCNF(&bnxSysProducer, 1);
    return bnxProductType;
}

int displayProductType(int type) {
    if (type < 0 || type > 13) {
        printf("Product Type %d - Unknown\n", type);
        errno = EINVAL;
        return -1;
    }
    printRow(type);
    return type;
}

int showProductType(void) {
    printRow(productRow(getFirmwareMode()));
    return 0;
}

// Returns option 2, or 0 when it is not stored or the producer cannot be registered.
int checkSkipTolk(void) {
    if (CNFregister(nullptr, systemOptSet, nullptr, nullptr, &bnxSysProducer, "system") != 0 && errno != EEXIST)
        return 0;
    return readInt(2, 0);
}

// Two answers are independent: the return value is 0 when net time (option 8) is on and -1
// otherwise, while *host is the stored name or null. A name can therefore come back together with
// -1. The pointer refers to the shared timehostname buffer, which a later call or a change of
// option 7 overwrites. host itself may be null.
int checkTimeHost(char** host) {
    if (CNFregister(nullptr, systemOptSet, nullptr, nullptr, &bnxSysProducer, "system") != 0 && errno != EEXIST)
        return -1;
    timeSyncPeriod = readInt(9, timeSyncPeriod);
    char name[kTextOpt + 1] = {};
    int len = kTextOpt;
    int r = CNFget(&bnxSysProducer, 7, name, &len);
    if (host) *host = nullptr;
    if (r > 0 && len > 0) {
        memset(timehostname, 0, sizeof timehostname);
        memcpy(timehostname, name, (size_t)len);
        if (host) *host = timehostname;
    }
    return readInt(8, 0) != 0 ? 0 : -1;
}

// Returns the mode on success, not 0, so enableCC and disableCC test for a negative result or pass
// the mode on.
int setBnxCC(int mode) { return storeInt(0, mode) == 0 ? mode : -1; }
int enableCC(void) { return setBnxCC(0) < 0 ? -1 : 0; }
int disableCC(int mode) {
    // Modes 0 and 1 both choose the reported but unconfigured state, stored as 1; 2 removes the
    // control LUN altogether.
    int v = mode == 0 || mode == 1 ? 1 : mode == 2 ? 2 : -1;
    if (v < 0) return -1;
    return setBnxCC(v);
}
int setBnxCCLun(int lun) { return storeInt(3, lun); }

int setTimeHost(const char* name) {
    if (name == nullptr) return -1;
    size_t n = strlen(name);
    if (n > (size_t)kTextOpt) {
        errno = EINVAL;
        return -1;
    }
    // The name is stored without its NUL, so all 128 bytes are available to it; readers terminate
    // their own copy.
    return setCNF(&bnxSysProducer, 7, const_cast<char*>(name), (int)n);
}

// Accepts a three-letter code from the table or a complete zone description, and stores the text
// with its prefix as option 6. Anything else, including null or a failed store, prints the usage
// and returns -1.
int tzSet(const char* zone) {
    static const struct {
        const char* code;
        const char* text;
    } zones[] = {{"UTC", "UTC::0:000000:000000"}, {"GMT", "UTC::0:000000:000000"},
                 {"EST", "EST::300:040202:101502"}, {"CST", "CST:CDT:360:040202:101502"},
                 {"MST", "MST::420:040202:101502"}, {"PST", "PST::480:040202:110502"}};
    char text[kTextOpt] = "TIMEZONE = ";
    bool ok = zone != nullptr;
    if (ok && strlen(zone) == 3) {
        ok = false;
        for (auto& z : zones)
            if (strcmp(z.code, zone) == 0) {
                strcat(text, z.text);
                ok = true;
            }
    } else if (ok) {
        // AAA::xxx:mmddhh:mmddhh, and no longer than the option holds.
        ok = strlen(text) + strlen(zone) < sizeof text;
        char copy[kTextOpt] = {};
        if (ok) strcpy(copy, zone);
        int fields = 0;
        int widths[5] = {};
        // strtok writes into its input, hence the copy, and treats adjacent colons as one
        // separator. AAA::300:040202:101502 thus gives four fields of widths 3, 3, 6 and 6, while
        // a description that names a daylight zone between the colons gives five and is rejected.
        // Fields past the fifth are counted but their widths are not kept, which protects the
        // array.
        for (char* f = strtok(copy, ":"); ok && f != nullptr; f = strtok(nullptr, ":")) {
            printf(" %s\n", f);
            if (fields < 5) widths[fields] = (int)strlen(f);
            fields++;
        }
        ok = ok && fields == 4 && widths[0] == 3 && widths[1] == 3 && widths[2] == 6 && widths[3] == 6;
        if (ok) strcat(text, zone);
    }
    if (ok && setCNF(&bnxSysProducer, 6, text, (int)strlen(text) + 1) == 0) return 0;
    if (zone != nullptr) printf("%s", zone);
    printf("\ntzSet Usage:\n");
    printf("Enter one of the following three letter Time Zone Codes:\n");
    printf("UTC, GMT, EST, CST, MST, PST or\n");
    printf("use the following format for your own time zone code:\n");
    printf("AAA::xxx:mmddhh:mmddhh\n");
    printf("Where AAA is a 3 letter name for your standard time\n");
    printf("Where xxx is the number of minutes from UTC you are\n");
    printf("Where mmddhh is the month day and hour your standard or daylight savings time starts\n");
    printf("with the first mmddhh set being your standard time and the second daylight savings time\n\n");
    return -1;
}

// Applies the same half-second limit as option 15. A value out of range changes nothing and
// returns the setting in force. The milliseconds shown are rounded down: 7 ticks at 60 per second
// print as 116 ms.
int ghostIOSet(int ticks) {
    int rate = sysClkRateGet();
    if (ticks < 0 || ticks > rate / 2) {
        printf("ghostIOSet: Usage Error, tick value is in %dths of a second and must be\nbetween 1 and %d.  A value "
               "of zero will disable ghost I/0.\n\n",
               rate, rate / 2);
        return vcmCmdTimeToLive;
    }
    storeInt(15, ticks);
    vcmCmdTimeToLive = ticks;
    if (ticks > 0)
        printf("Ghost I/O support is enabled.\nStale commands will be deleted after %d ticks (%d ms).\n", ticks,
               ticks * 1000 / rate);
    else
        printf("Ghost I/O support is disabled.\n");
    return vcmCmdTimeToLive;
}

int ghostIOShow(void) {
    if (vcmCmdTimeToLive > 0)
        printf("Ghost I/O is enabled: stale commands deleted after %d ticks (%d ms).\n", vcmCmdTimeToLive,
               vcmCmdTimeToLive * 1000 / sysClkRateGet());
    else
        printf("Ghost I/O is disabled.\n");
    return vcmCmdTimeToLive;
}

int invalidDeviceTypeSet(int type) {
    UINT8 b = (UINT8)type;
    setCNF(&bnxSysProducer, 17, &b, 1);
    // Prints the variable, not the argument, so the operator sees the value in force after the
    // store. The argument was narrowed to its low byte: 0x13F is stored as 0x3F.
    printf("invalide device type is set to 0x%02x\n", invalidDeviceType);
    return invalidDeviceType;
}

int invalidDeviceTypeShow(void) {
    printf("invalidDeviceType is set to 0x%02x\n", invalidDeviceType);
    return invalidDeviceType;
}

// Nonzero selects product type 0, and skips the store when that type is already running. Zero
// drops the override and goes back to the firmware mode's type.
int gatewayMode(int on) {
    if (on == 0) return resetProductType();
    if (bnxProductType != 0) setProductType(0);
    return bnxProductType;
}

int setSkipTolk(int on) {
    storeInt(2, on);
    return on;
}
int setAllowEarlyWriteStatus(int on) { return storeInt(4, on); }
int setTapeAcceleration(int on) { return storeInt(5, on); }
int setNettime(int on) { return storeInt(8, on); }
int setTimeSyncPeriod(int minutes) { return storeInt(9, minutes); }
int setMemSnooper(int on) {
    storeInt(10, on);
    return on;
}
int dataScrubberEnable(void) { return setMemSnooper(1); }
int dataScrubberDisable(void) { return setMemSnooper(0); }

int setHpMode(int mode) {
    // Zero is a request for help: it lists the modes and stores nothing.
    if (mode == 0) {
        printf(" 1 - Inval Device on LUN 4000h\n");
        printf(" 2 - LUN 4000h Will Return VPD data\n");
        printf(" 3 - CC device on LUN 4000h\n");
        return mode;
    }
    storeInt(11, mode);
    return mode;
}

int setFcMaxAccept(int n) {
    // Zero or a negative number just shows the two values. A number above 254 is refused by
    // systemOptSet, so the configured figure printed afterwards shows whether the change was
    // taken.
    if (n > 0) storeInt(12, n);
    printf("Max Accept is Currently %d, Configured as %d\n", bnxFcMaxAccept, readInt(12, 254));
    return n;
}

int setScanAfterReset(int on) {
    storeInt(13, on);
    return on;
}

int firmwareLoadModeSet(int mode) {
    if (mode < 0 || mode > 1) {
        printf("firmwareLoadModeSet: Usage Error, mode can be set to 0 or 1\n");
        return -1;
    }
    storeInt(14, mode);
    // Returns the mode now in force, which systemOptSet updates when it accepts the store.
    return firmwareLoadMode;
}

int setScsiScanTime(int minutes) { return storeInt(16, minutes); }

int getScsiScanTime(void) {
    // Rereads the stored value into the running variable; when none is stored, the current value
    // stays.
    scsiScanTime = readInt(16, scsiScanTime);
    printf("scsiScanTime %d\n", scsiScanTime);
    return scsiScanTime;
}

int setEnableAllScsiTargets(int on) {
    int r = storeInt(18, on);
    if (r == 0)
        printf("Enable All SCSI Target IDs: %s", on ? "Enabled\n" : "Disabled\n");
    else
        printf("Failed to set Enable All SCSI Targets\n");
    return r;
}

int showTimeHost(void) {
    // Starts as null because checkTimeHost returns without touching it when registration fails.
    char* host = nullptr;
    int on = checkTimeHost(&host) == 0;
    if (host != nullptr)
        printf("Time host is set to %s, net time is %s\n", host, on ? "enabled" : "disabled");
    else
        printf("Time host is not set\n");
    return 0;
}

int sysConfigShow(void) {
    static const char* const cc[] = {"Enabled\n", "Report and Unconfigured (Zol Mode)\n", "Fully Disabled\n"};
    auto onOff = [](int v) { return v ? "Enabled\n" : "Disabled\n"; };
    printf("Current System Parameter Settings:\n");
    printf("Comamnd and Control Device (CC) : %d ", bnxNoCC);
    // The range test guards the three-entry name table against a bnxNoCC that systemRegister
    // loaded without checking its range.
    printf("%s", bnxNoCC >= 0 && bnxNoCC <= 2 ? cc[bnxNoCC] : "Unknown mode\n");
    printf("                           LUN  : %d\n", bnxCCLun);
    printf("Allow Early Write Status for Tape : %d %s", scsintAllowEarlyStatus, onOff(scsintAllowEarlyStatus));
    printf("Allow R/W Acceleration for Tape    : %d %s", scsintAllowAcceleration, onOff(scsintAllowAcceleration));
    // The unit id and the Fibre Channel node name.
    myIdShow();
    fcNodeNameShow();
    printf("Memory Snoop: %s", onOff(amemRunMemPoolTests));
    printf("Device Inquiry after Host SCSI Bus Reset: %s", onOff(doInquiryScanOnReset));
    printf("SCSI Rescan for %d minutes after power-up\n", scsiScanTime);
    printf("Enable All SCSI Target IDs: %s", onOff(stEnableAllSCSITargets));
    return 0;
}

}  // extern "C"
