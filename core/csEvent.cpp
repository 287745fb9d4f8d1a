// Event texts, time-stamp texts and report levels of the event codes.
#include "core/csEvent.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/util.h"
#include "pf/log.h"
#include "pf/tick.h"

extern "C" {

// Texts that other subsystems own: the SCSI layer's sense texts (in the
// image always), the environment monitor's labels and the flash file
// system's mount point, whose defaults serve an image that lacks them.
const char* scsiGetSenseStr(int senseKey, int asc, int ascq, int flags);
__attribute__((weak)) int envEventLabel(char* buf, int channel, int oldState, int newState) {
    (void)channel;
    (void)oldState;
    (void)newState;
    buf[0] = '\0';
    return 0;
}
__attribute__((weak)) int envHealthLabel(char* buf, int channel, int state) {
    (void)channel;
    (void)state;
    buf[0] = '\0';
    return 0;
}
__attribute__((weak)) const char* ffsRoot = "/ffs";

int csSrvcReportLevelTimeout = 5;
SEM_ID csSrvcReportLevelMutex = nullptr;

}  // extern "C"

namespace {

// Default report level of each code.
constexpr int defaultLevel(int code) {
    switch (code) {
        case 8: case 23: case 24: case 31:
            return 3;
        case 27: case 37: case 39:
            return 2;
        case 9: case 11: case 13: case 25: case 26: case 34: case 35: case 38: case 74: case 100: case 102:
        case 106: case 107: case 150:
            return 1;
        default:
            break;
    }
    if ((code >= 16 && code <= 22) || (code >= 28 && code <= 30) || (code >= 40 && code <= 45) ||
        (code >= 69 && code <= 72) || (code >= 109 && code <= 111))
        return 1;
    return 0;
}

#define LV4(n) defaultLevel(n), defaultLevel(n + 1), defaultLevel(n + 2), defaultLevel(n + 3)
#define LV16(n) LV4(n), LV4(n + 4), LV4(n + 8), LV4(n + 12)
#define LV64(n) LV16(n), LV16(n + 16), LV16(n + 32), LV16(n + 48)

// A text built piece by piece in a fixed work buffer; it never writes past
// its end and remembers how long the whole text would have been.
struct Text {
    char buf[256];
    int len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int room = len < (int)sizeof buf ? (int)sizeof buf - len : 0;
        int n = vsnprintf(room ? buf + len : nullptr, (size_t)room, fmt, ap);
        va_end(ap);
        if (n > 0) len += n;
    }
    const char* str() {
        if (len >= (int)sizeof buf) buf[sizeof buf - 1] = '\0';
        return buf;
    }
    Text() { buf[0] = '\0'; }
};

// Copies text into the caller's buffer; the length, or minus it when cut.
int copyOut(const char* text, bool newline, char* buf, int size) {
    int full = (int)strlen(text) + (newline ? 1 : 0);
    if (buf && size > 0) {
        int n = full < size - 1 ? full : size - 1;
        int body = n < (int)strlen(text) ? n : (int)strlen(text);
        memcpy(buf, text, (size_t)body);
        if (n > body) buf[body] = '\n';
        buf[n] = '\0';
    }
    return (buf && full < size) ? full : -full;
}

const char* readWrite(UINT32 w) { return w == 0 ? "Read" : "Write"; }
const char* okZero(UINT32 w) { return w ? "OK" : "Zero"; }
const char* tempState(UINT32 w) {
    switch (w & 3) {
        case 0: return "OK";
        case 1: return "High";
        default: return "Very High";
    }
}

// The message text of a text event: up to its zero or the 48 data bytes.
void textData(const CsEventMessage* m, char* out) {
    size_t n = strnlen(reinterpret_cast<const char*>(m->data), CS_EV_DATA_LEN);
    memcpy(out, m->data, n);
    out[n] = '\0';
}

void senseDisplay(const CsEventMessage* m, Text& t) {
    int code = m->evCode.get();
    if (code == 8)
        t.add("SCSI Sense Data for tgt=%d, lun=%d:\n        ", (int)csEvWord(m, 0), (int)csEvWord(m, 1));
    else
        t.add("SCSI Unit Attn  for tgt=%d, lun=%d:\n  ", (int)csEvWord(m, 0), (int)csEvWord(m, 1));
    int senseLen = (int)csEvWord(m, 3);
    if (senseLen > 32) senseLen = 32;
    const UINT8* sense = reinterpret_cast<const UINT8*>(m) + 32;
    for (int k = 0; k < senseLen; k++) t.add("%02x ", sense[k]);
    const char* s = scsiGetSenseStr(sense[2] & 0x0F, sense[12], sense[13], 0);
    t.add("\n  %s", s ? s : "");
}

// Builds the text of the event into t; false when there is none.
bool eventText(const CsEventMessage* m, Text& t) {
    int cls = m->evClass.get() & ~CS_ASAP_MARK;
    int code = m->evCode.get();
    UINT32 prod = m->producer.get();
    const char* mod = cnfModName((int)CNF_MODULE(prod));
    int inst = (int)CNF_INDEX(prod);
    auto w = [m](int n) { return csEvWord(m, n); };
    auto wi = [m](int n) { return (int)csEvWord(m, n); };
    auto h = [m](int off) { return (unsigned)csEvHalf(m, off); };
    auto pre = [&]() { t.add("%s %d: ", mod, inst); };

    switch (cls) {
        case 1:
            switch (code) {
                case 1: pre(); t.add("Port %d Up", wi(0)); return true;
                case 2: pre(); t.add("Port %d Down", wi(0)); return true;
                case 3: pre(); t.add("Device Added: UID %08x:%08x", w(0), w(1)); return true;
                case 4: pre(); t.add("Device Removed: UID %08x:%08x", w(0), w(1)); return true;
                case 5: pre(); t.add("Web Reconfiguration"); return true;
                case 6: pre(); t.add("Async Error 0x%08x", w(0)); return true;
                case 7: pre(); t.add("Adapter Event 0x%08x", w(0)); return true;
            }
            return false;
        case 2:
        case 4:
        case 6:
            if (code != 8 && code != 9) return false;
            pre();
            senseDisplay(m, t);
            return true;
        case 3:
            pre();
            switch (code) {
                case 16: t.add("Unexpected Intr ID %d Lun %d", wi(0), wi(1)); break;
                case 27: t.add("New Device at Id %d, Lun %d", wi(0), wi(1)); break;
                case 28: t.add("Bus RESET"); break;
                case 33:
                    t.add("Bus FAULT ID %d Lun %d", wi(0), wi(1));
                    if (w(2) == 1) t.add(" HTH");
                    else if (w(2) == 2) t.add(" SGE");
                    break;
                case 34: t.add("Device FAULT ID %d Lun %d", wi(0), wi(1)); break;
                case 35: t.add("Unexpected SCSI Disconnect ID %d Lun %d", wi(0), wi(1)); break;
                case 36: t.add("Parity Error ID %d Lun %d", wi(0), wi(1)); break;
                case 44: t.add("Permanent Fault - Check Cables and Terminators"); break;
                default: t.add("Unknown SCSI Event"); break;
            }
            return true;
        case 5:
            switch (code) {
                case 17: pre(); t.add("LIP Reset Occurred: bytes_3_4=0x%04X", h(16)); return true;
                case 18:
                    pre();
                    t.add("System error: mbox1=0x%04x, mbox2=0x%04x, mbox3=0x%04x", w(0), w(1), w(2));
                    return true;
                case 19: pre(); t.add("Request Transfer Error"); return true;
                case 20: pre(); t.add("Response Transfer Error"); return true;
                case 22: pre(); t.add("LIP Occurred"); return true;
                case 23: pre(); t.add("Loop Up"); return true;
                case 24: pre(); t.add("Loop Down"); return true;
                case 37: pre(); t.add("Port Database Changed"); return true;
                case 39: pre(); t.add("Name Server Change Notification"); return true;
                case 41:
                    pre();
                    t.add("Xfer Error: initId=%d, rxId=0x%04x, flags=0x%04x,\n  status=0x%04x, scsiStatus=0x%04x, "
                          "xferLen=%d, residual=%d, codeLoc=%d",
                          (int)h(16), h(18), h(20), h(22), h(26), wi(3), wi(4), wi(5));
                    return true;
                case 43:
                    pre();
                    t.add("Debug Dump has occurred.  Retrieve file %s/dump/fc%d.dmp", ffsRoot, inst);
                    return true;
                case 72: pre(); t.add("Maximum number of initiator was exceeded.Loop ID:%d.", wi(0)); return true;
            }
            return false;
        case 7:
            if (code == 10) {
                t.add("FAULT: IBF 0x%08x", w(0));
                return true;
            }
            return false;
        case 8:
            switch (code) {
                case 11:
                    if (w(0) & 2) t.add("ALARM: Very High Temperature");
                    else if (w(0) & 1) t.add("WARNING: High Temperature");
                    else return false;
                    return true;
                case 21: t.add("WARNING: Processor Memory Fault at 0x%08x", w(0)); return true;
                case 25: t.add("WARNING: PCI Bus Parity Error"); return true;
                case 26: t.add("WARNING: PCI Interface Error"); return true;
                case 38: {
                    t.add("WARNING: DDF Error(s)");
                    static const struct { UINT32 bit; const char* name; } flags[] = {
                        {0x04, " Fifo"}, {0x10, " P1-A"}, {0x40, " P2-A"}, {0x20, " P1-D"}, {0x80, " P2-D"}};
                    for (const auto& f : flags)
                        if (w(0) & f.bit) t.add("%s", f.name);
                    return true;
                }
                case 45:
                    pre();
                    t.add("Bad Buffer %p size %d Err at %p : %08xh", (void*)(uintptr_t)w(0), wi(1),
                          (void*)(uintptr_t)w(2), w(3));
                    return true;
                case 69: pre(); t.add("Correctable ECC Error at %08xh Count %d", w(0), wi(2)); return true;
                case 74: t.add("WARNING: Amem memory not installed properly"); return true;
            }
            return false;
        case 9:
            switch (code) {
                case 11:
                    if (w(0) & 1) t.add("NOTICE: Temperature in normal range");
                    else if (w(0) & 2) t.add("NOTICE: Temperature Reduced to High");
                    else return false;
                    return true;
                case 13: t.add("NOTICE: System Shutting Down"); return true;
                case 15: t.add("NOTICE: Configuration of 0x%08x", w(0)); return true;
                case 31: t.add("NOTICE: LOGGING STARTED"); return true;
                case 32: t.add("NOTICE: LOGGING STOPPED"); return true;
                case 38: t.add("NOTICE: DDF Board Not Detected"); return true;
                case 70: t.add("NOTICE: Reboot Complete"); return true;
                case 71: t.add("NOTICE: Firmware Upload Complete"); return true;
            }
            return false;
        case 11: {
            char text[CS_EV_DATA_LEN + 1];
            switch (code) {
                case 14: textData(m, text); pre(); t.add("%s", text); return true;
                case 73: textData(m, text); t.add("Data path failover has occured at %s.", text); return true;
                case CS_EVCODE_REPEATED: t.add("Last message repeated %d times", wi(0)); return true;
            }
            return false;
        }
        case 12:
            switch (code) {
                case 29: pre(); t.add("Target Device Added: index %d, handle 0x%08x", wi(0), w(1)); return true;
                case 30: pre(); t.add("Target Device Removed: index %d, handle 0x%08x", wi(0), w(1)); return true;
                case 40: pre(); t.add("Attempted To Add Target Device; No More LUNs"); return true;
                case 42: pre(); t.add("Attempted To Add Target Device; Dev Table Is Full"); return true;
            }
            return false;
        case 13:
            switch (code) {
                case 100:
                    pre();
                    t.add("Main Voltage Has Changed: now is %s, previously was %s", okZero(w(0)), okZero(w(1)));
                    return true;
                case 101:
                    pre();
                    t.add("Auxillary Voltage Has Changed: now is %s, previously was %s", okZero(w(0)), okZero(w(1)));
                    return true;
                case 102:
                    pre();
                    t.add("Temperature Has Changed: now is %s, previously was %s", tempState(w(0)), tempState(w(1)));
                    return true;
                case 103: pre(); t.add("%d New PCI Bus Parity Errors", wi(0)); return true;
                case 104: pre(); t.add("%d New Processor Memory Faults", wi(0)); return true;
                case 105: pre(); t.add("%d New PCI Interface Errors", wi(0)); return true;
                case 106: pre(); t.add("Interface Failure on FCAL %d", wi(0)); return true;
                case 107: pre(); t.add("Interface Failure on SCSI %d", wi(0)); return true;
                case 108: pre(); t.add("Interface Failure on SSA %d", wi(0)); return true;
                case 109: pre(); t.add("Level %d Device Failure on LUN %d", wi(1), wi(0)); return true;
                case 110:
                    pre();
                    t.add("Link Status Has Changed on FCAL %d: linkFail: %d/%d,\n  syncLost: %d/%d, sigLost: %d/%d, "
                          "primSpErr: %d/%d, invWord: %d/%d, invCrc: %d/%d",
                          wi(0), (int)h(20), (int)h(32), (int)h(22), (int)h(34), (int)h(24), (int)h(36), (int)h(26),
                          (int)h(38), (int)h(28), (int)h(40), (int)h(30), (int)h(42));
                    return true;
                case 111: pre(); t.add("%d New Transfer Errors Detected on FCAL %d", wi(1), wi(0)); return true;
                case 112:
                case 113:
                case 114: {
                    char label[256];
                    label[0] = '\0';
                    envHealthLabel(label, wi(0), wi(1));
                    label[sizeof label - 1] = '\0';
                    pre();
                    t.add("%s", label);
                    return true;
                }
                case 115: pre(); t.add("New ECC Errors: Count %d", wi(2)); return true;
                case 116: pre(); t.add("New ECC Memory Scrubs: Count %d", wi(1)); return true;
            }
            return false;
        case 14: {
            static const char* const ops[] = {"Read", "Write", "Sync", "SyncR", "SyncW", "Verify"};
            switch (code) {
                case 46: pre(); t.add("Dev %d (LUN %d): Created", wi(0), wi(2)); return true;
                case 47: pre(); t.add("Dev %d (LUN %d): Online", wi(0), wi(2)); return true;
                case 48: pre(); t.add("Dev %d (LUN %d): Removed", wi(0), wi(2)); return true;
                case 49: pre(); t.add("Dev %d (LUN %d): Failed on %s", wi(0), wi(2), readWrite(w(3))); return true;
                case 50: pre(); t.add("Dev %d, Mbr %d (LUN %d): Added", wi(0), wi(1), wi(2)); return true;
                case 51: pre(); t.add("Dev %d, Mbr %d (LUN %d): Suspended", wi(0), wi(1), wi(2)); return true;
                case 52: pre(); t.add("Dev %d, Mbr %d (LUN %d): Removed", wi(0), wi(1), wi(2)); return true;
                case 53: pre(); t.add("Dev %d, Mbr %d (LUN %d): Sync Start", wi(0), wi(1), wi(2)); return true;
                case 54: pre(); t.add("Dev %d, Mbr %d (LUN %d): Sync Done", wi(0), wi(1), wi(2)); return true;
                case 55: pre(); t.add("Dev %d, Mbr %d (LUN %d): Sync Error", wi(0), wi(1), wi(2)); return true;
                case 56: {
                    unsigned op = h(30);
                    pre();
                    t.add("Dev %d, Mbr %d (LUN %d): %s Retry %d, Status %d, (%02XH/%02XH/%02XH)", wi(0), wi(1), wi(2),
                          op < NELEMENTS(ops) ? ops[op] : "", (int)h(28), (int)h(32), h(34), h(36), h(38));
                    return true;
                }
                case 57:
                    pre();
                    t.add("Dev %d, Mbr %d (LUN %d): %s Error", wi(0), wi(1), wi(2), readWrite(w(3)));
                    return true;
            }
            return false;
        }
        case 15:
            switch (code) {
                case 58: pre(); t.add("All Power Nominal"); return true;
                case 61: pre(); t.add("All Temperatures Nominal"); return true;
                case 66: pre(); t.add("Fan Speed Nominal"); return true;
                case 59: case 60: case 62: case 63: case 64: case 65: case 67: case 68: {
                    char label[256];
                    label[0] = '\0';
                    envEventLabel(label, wi(0), wi(1), wi(2));
                    label[sizeof label - 1] = '\0';
                    pre();
                    t.add("%s", label);
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

bool levelLock(const char* who) {
    int ticks = csSrvcReportLevelTimeout * sysClkRateGet();
    if (csSrvcReportLevelMutex && semTake(csSrvcReportLevelMutex, ticks) == OK) return true;
    csLogMsg(0, "%s: mutex timeout", who);
    return false;
}

void levelUnlock() { semGive(csSrvcReportLevelMutex); }

}  // namespace

extern "C" {

int csEvCodeToLogReportLevelTable[256] = {LV64(0), LV64(64), LV64(128), LV64(192)};

int csEventMessageToString(const CsEventMessage* msg, char* buf, int size, int addNewline) {
    Text t;
    if (!msg || !eventText(msg, t)) {
        t = Text();
        int cls = msg ? (msg->evClass.get() & ~CS_ASAP_MARK) : 0;
        int code = msg ? msg->evCode.get() : 0;
        t.add("No interpretation for class = %d, code = %d", cls, code);
    }
    return copyOut(t.str(), addNewline != 0, buf, size);
}

int csEventTimestampToString(const UINT32* timeStamp, char* buf, int size, int addNewline) {
    char text[80];
    UINT32 stamp = timeStamp ? *timeStamp : 0;
    if (clockUsed != 0) {
        time_t secs = (time_t)stamp;
        struct tm tm;
        if (localtime_r(&secs, &tm) && tm.tm_year + 1900 >= 2000)
            strftime(text, 65, "%b %d %Y %H:%M:%S", &tm);
        else
            secondsToStr(stamp, text);
    } else {
        ticksToStr(stamp, text);
    }
    return copyOut(text, addNewline != 0, buf, size);
}

int csClassCodeToLogReportLevel(int evClass, int code) {
    if (evClass != CS_ANY || code < 1 || code > CS_EVCODE_MAX) return -1;
    return csEvCodeToLogReportLevelTable[code];
}

int csEvMsgToLogReportLevel(const CsEventMessage* msg) {
    return csClassCodeToLogReportLevel(CS_ANY, msg->evCode.get());
}

int csSrvcOptSet(CnfProducer* producer, int optId, void* buf, int len) {
    (void)producer;
    if (optId == 0) return -1;
    if (optId < 1 || optId > CS_EVCODE_MAX) {
        logMsg("csSrvcOptSet: Bogus option ID 0x%x\n", optId);
        errno = EINVAL;
        return -1;
    }
    if (len < 4 || !buf) {
        errno = EINVAL;
        return -1;
    }
    csEvCodeToLogReportLevelTable[optId] = getInt(buf, len);
    return 1;
}

int csLogReportLevelSet(int code, int level) {
    if (code < 1 || code > CS_EVCODE_MAX) return -1;
    if (!levelLock("csLogReportLevelSet")) return -1;
    UINT8 value[4];
    bfPutBe32(value, (UINT32)level);
    int result = 0;
    if (setCNF(&csSrvcMod, code, value, 4) != 0) {
        perror("OPT_CS_EVCODE Log level set failed");
        result = -1;
    }
    levelUnlock();
    return result;
}

int csLogReportLevelGet(int code) {
    if (code < 1 || code > CS_EVCODE_MAX) return -1;
    if (!levelLock("csLogReportLevelGet")) return -1;
    int level = csEvCodeToLogReportLevelTable[code];
    levelUnlock();
    return level;
}

int csLogReportLevelDefaultSet(int code) {
    if (!levelLock("csLogReportLevelDefaultSet")) return -1;
    for (int k = 0; k < 256; k++) csEvCodeToLogReportLevelTable[k] = defaultLevel(k);
    levelUnlock();
    if (code == -1) {
        for (int k = 1; k <= CS_EVCODE_MAX; k++) remCNF(&csSrvcMod, k);
    } else if (code >= 1 && code <= CS_EVCODE_MAX) {
        remCNF(&csSrvcMod, code);
    }
    return 0;
}

int csLogReportLevelShow(void) {
    for (int k = 1; k <= CS_EVCODE_MAX; k++) printf("evCode=%d, level=%d\n", k, csEvCodeToLogReportLevelTable[k]);
    return 0;
}

int csLogMsgList(void) {
    for (int cls = 1; cls <= 15; cls++) {
        int module;
        switch (cls) {
            case 1: case 2: module = 4; break;
            case 3: case 4: module = 3; break;
            case 5: case 6: case 11: module = 5; break;
            case 12: module = 13; break;
            case 13: module = 15; break;
            case 14: case 15: module = 19; break;
            default: module = 12; break;
        }
        for (int code = 1; code <= CS_EVCODE_MAX; code++) {
            CsEventMessage ev;
            csEvInit(&ev, CNF_PRODUCER(module, 1), cls, code);
            ev.timeStamp.set(12345678);
            if (cls == 11) strcpy(reinterpret_cast<char*>(ev.data), "Dummy FCAL Message");
            char text[256];
            csEventMessageToString(&ev, text, sizeof text, 1);
            if (strncmp(text, "No interpret", 12) != 0) printf("Class %2d, Code %3d   ==>   %s", cls, code, text);
        }
    }
    return 0;
}

int csSrvcMakeSenseString(const CsEventMessage* msg, char* buf) {
    Text t;
    senseDisplay(msg, t);
    const char* s = t.str();
    size_t n = strlen(s);
    memcpy(buf, s, n + 1);
    return (int)n;
}

const char* csMonthToASCII(int month) {
    static const char* const names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    return (month >= 1 && month <= 12) ? names[month - 1] : "Unknown";
}

int csSrvcStrnCpy(char* dst, const char* src, int size) {
    if (!dst || size < 1) return 0;
    int n = 0;
    if (src)
        while (n < size - 1 && src[n]) {
            dst[n] = src[n];
            n++;
        }
    dst[n] = '\0';
    return n;
}

void csEtimeShow(void) {
    char text[64];
    ticksToStr((UINT32)tickGet(), text);
    printf("Elapsed time since reset: %s\n", text);
}

void csUt(void) { csEtimeShow(); }

}  // extern "C"
