// Options of the Fibre Channel driver: the general producer "fcG_0" and the
// port producers "fc_%d", their set function, the operator commands that
// read and change them, and the host-type table.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/sysvpd.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "fc/fcIsp.h"
#include "pf/log.h"
#include "pf/task.h"

// Changes driver options by storing them under a configuration producer and copying accepted
// values into the port's FcCtrl. The operator commands check the port and mostly the value, then
// store packs the number into four big-endian bytes for setCNF. fcSetOpt is the receiving side: it
// unpacks the bytes, checks them with fcOptValid and sets the field, or sets a global for the
// general producer at index 0. Host types travel as numbers, and one table turns names into
// numbers and back.
struct HostLabel {
    const char* name;
    int type;
};

// Order matters. fcHostLookup takes the first row that matches, and fcHostStr shows the first name
// of a type, so a port set to "linux" is displayed as "solaris", both being type 3. The row with
// the negative type ends both searches and must stay last.
const HostLabel hostLabels[] = {
    {"unknown", 0}, {"nt", 1},        {"windows", 1},  {"zol", 2},    {"solaris", 3},      {"sun", 3},
    {"hp-ux", 4},   {"hpux", 4},      {"netware", 5},  {"gateway", 6}, {"switch", 7},      {"generic", 8},
    {"unisys", 9},  {"kt900", 10},    {"kt/900", 10},  {"zs900", 10}, {"zs/900", 10},      {"autosense/nt", 11},
    {"linux", 3},   {"tqx-4", 6},     {"mx-904t-fc", 6}, {"ovra kxr", 6}, {"", -1},
};

namespace {

// True means the port number is out of range and the message and usage text have been printed. It
// does not tell whether a controller exists; callers still test fcCtrlOf.
bool badPort(int ispId, const char* usage) {
    if (ispId >= 1 && ispId <= FC_MAX_CTRLS) return false;
    printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
    printf("%s", usage);
    return true;
}

// The bytes are in the order getInt reads back in fcSetOpt, so 512 goes out as 00 00 02 00. setCNF
// gets a copy of the producer, which keeps the controller's own one out of its reach. Callers take
// 0 as stored.
int store(FcCtrl* c, int optId, int value) {
    UINT8 buf[4];
    bfPutBe32(buf, (UINT32)value);
    CnfProducer p = c->producer;
    return setCNF(&p, optId, buf, sizeof buf);
}

// Port 1 owns bit 10 (0x400), port 2 bit 11 (0x800), well above the four channel bits that
// setFcScsiChanMask changes.
UINT32 ownBit(int ispId) { return 1u << (ispId + 9); }

// The second range is the first with 0x10 added: 17, 18 and 19 are 1, 2 and 3 with that bit set.
bool modeOk(int m) { return (m >= 1 && m <= 3) || (m >= 17 && m <= 19); }

// Option 12: two names as "xx:xx:...;xx:..." into the record's names.
void wwnOption(FcCtrl* c, const char* text, int len) {
    char work[40] = {};
    int n = len < 48 ? len : 48, o = 0;
    for (int i = 0; i < n && o < 40; i++) {
        // Every twelve characters hold four bytes as text, "50:00:00:01:", and become eight digits
        // and a zero, nine characters in all. Separators are dropped by position alone, so a colon
        // and a semicolon count the same.
        if (i % 12 == 11) work[o++] = 0;
        else if (i % 3 != 2) work[o++] = text[i];
    }
    UINT32 w[4];
    // Group k starts at 9 * k; groups 0 and 1 make the node name, 2 and 3 the port name. Text that
    // ends early leaves zeros, so a single name sets the port name to zero.
    for (int k = 0; k < 4; k++) {
        char part[9] = {};
        memcpy(part, work + 9 * k, 8);
        w[k] = (UINT32)strtoul(part, nullptr, 16);
    }
    for (int k = 0; k < 8; k++) {
        c->nodeName[k] = (UINT8)(w[k / 4] >> (24 - 8 * (k % 4)));
        c->portName[k] = (UINT8)(w[2 + k / 4] >> (24 - 8 * (k % 4)));
    }
}

}  // namespace

// Returns 1 for a value the port may take. Options 3, 4, 6 and 12 pass with any value here;
// fcSetOpt checks the mode of option 6 itself.
int fcOptValid(UINT32, int optId, int v) {
    switch (optId) {
        case 0: return (v >= 0 && v <= 125) || v == 255;
        case 2: return 0;
        case 7: return v >= 0 && v <= 3;
        case 9: return v >= 0 && v <= 2;
        case 11: return v >= -1 && v <= FC_LOOP_DOWN_MAX;  // -1 off; the monitor counts quarter seconds in 32 bits
        case 1: return v == 512 || v == 1024 || v == 2048;
        case 3:
        case 4:
        case 6:
        case 12: return 1;
        default: return 0;
    }
}

// Returns 1 when the option is taken and -1 when it is refused. Option 12 carries text, so it
// skips the four-byte length test and goes through the range check with a value of 0.
int fcSetOpt(CnfProducer* producer, int optId, void* buf, int len) {
    UINT32 inst = CNF_INDEX(*producer);
    if (optId != 12 && (buf == nullptr || len < 4)) return -1;  // numbers are four bytes
    if (optId == 12 && buf == nullptr) return -1;
    int v = optId == 12 ? 0 : getInt(buf, len);
    // Index 0 is the general producer, which has no controller behind it. It knows options 8 and
    // 10 only, and both go to globals shared by all ports.
    if (inst == 0) {
        if (optId == 8 && v >= 0 && v <= 255) {
            fcinPvlRegInterval = v;
            return 1;
        }
        if (optId == 10 && v >= 0 && v <= 1) {
            sysNodeNameMode = v;
            return 1;
        }
        return -1;
    }
    FcCtrl* c = fcCtrlOf((int)inst);
    if (c == nullptr) return -1;
    if (optId == 2 || optId == 5 || optId == 8 || optId == 10 || optId > 12 || optId < 0) {
        logMsg("fcOptSet: Bogus option ID 0x%x\n", optId);
        return -1;
    }
    if (!fcOptValid(c->chipType, optId, v)) return -1;
    switch (optId) {
        case 0: c->hardId = (UINT8)v; break;
        case 1: c->frameSize = (UINT16)v; break;
        // The port's own bit is forced on, whatever mask was stored.
        case 3: c->chanMask = (UINT32)v | ownBit((int)inst); break;
        case 4: c->hostType = (UINT8)v; break;
        case 6:
            // A mode outside modeOk leaves the configured one in place, and the call still returns
            // 1.
            if (modeOk(v)) c->portModeCfg = (UINT32)v;
            break;
        case 7: c->connType = (UINT32)v; break;
        case 9: c->speed = (UINT32)v; break;
        case 11: c->loopDownSecs = (UINT32)v; break;
        case 12: wwnOption(c, static_cast<const char*>(buf), len); break;
        default: break;
    }
    return 1;
}


int fcPortModeSet(int ispId, int mode) {
    if (badPort(ispId, "USAGE: fcPortModeSet [ispId] [requestedMode]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !modeOk(mode)) return -1;
    // An unchanged mode is not stored again and logs no restart message.
    if ((UINT32)mode == c->portModeCfg) return 0;
    int rc = store(c, 6, mode);
    if (rc == 0) csLogMsg(c->producer, "Port Mode changed to %d; restart needed", mode);
    return rc;
}

int fcPortModeGet(int ispId) {
    if (badPort(ispId, "USAGE: fcPortModeGet [ispId]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    // A 2100 reports the mode without bit 0x10, so a configured 17 reads as 1.
    return (int)(c->chipType == FC_ISP2100 ? c->portModeCfg & ~0x10u : c->portModeCfg);
}

int fcConnTypeSet(int ispId, int type) {
    if (badPort(ispId, "USAGE: fcConnTypeSet [ispId] [requestedType]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || type < 0 || type > 3) return -1;
    if ((UINT32)type == c->connType) return 0;
    int rc = store(c, 7, type);
    // On a 2100 the type is stored without the message, and fcConnTypeGet reports 0 there whatever
    // is configured.
    if (rc == 0 && c->chipType != FC_ISP2100)
        csLogMsg(c->producer, "Connection Type changed to %d; restart needed", type);
    return rc;
}

int fcConnTypeGet(int ispId) {
    if (badPort(ispId, "USAGE: fcConnTypeGet [ispId]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    return c->chipType == FC_ISP2100 ? 0 : (int)c->connType;
}

// Works on a 2300 only, with speeds 0 to 2. A result of -1 is a refusal before anything is stored;
// 1 means the option was stored but the controller did not take the mailbox command.
int fcFibreSpeedSet(int ispId, int speed) {
    if (badPort(ispId, "USAGE: fcFibreSpeedSet [ispId] [requestedSpeed]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !fcIs2300(c) || speed < 0 || speed > 2) return -1;
    if (speed == 2 && c->gbicType == 1) {
        csLogMsg(c->producer, "Prevented 2 Gbps speed with 1 Gbps GBIC");
        return -1;
    }
    if ((UINT32)speed == c->speed) return 0;
    int rc = store(c, 9, speed);
    if (rc != 0) return rc;
    // The controller numbers the speeds differently: option value 0 is sent as 2, 1 as 0 and 2 as
    // 1.
    static const UINT16 mode[3] = {2, 0, 1};
    MailboxCmd b;
    fcMbInit(&b, 0x07, 0x01, 0x5D);
    fcMbSet(&b, 1, 1);
    fcMbSet(&b, 2, mode[speed]);
    return fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : 1;
}

int fcFibreSpeedGet(int ispId) {
    if (badPort(ispId, "USAGE: fcFibreSpeedGet [ispId]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    return c ? (int)c->speed : -1;
}

int fcLoopDownTimerSet(int ispId, int secs) {
    if (badPort(ispId, "USAGE: fcLoopDownTimerSet [ispId] [loopDownTimer (secs)]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    int rc = store(c, 11, secs);
    // A value of -1 is kept as 0xFFFFFFFF and comes back as -1 from fcLoopDownTimerGet, the same
    // result that call gives for a port without a controller.
    if (rc == 0) c->loopDownSecs = (UINT32)secs;
    return rc;
}

int fcLoopDownTimerGet(int ispId) {
    if (badPort(ispId, "USAGE: fcLoopDownTimerGet [ispId]\n")) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    return c ? (int)c->loopDownSecs : -1;
}

// A loop id of 0 to 125, or 255 for a soft one; -1 (EINVAL) for any other
// value, a port without a controller or a value not stored.
int setFcHardId(int ispId, int id) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !fcOptValid(c->chipType, 0, id)) {
        errnoSet(EINVAL);
        return -1;
    }
    return store(c, 0, id) == 0 ? id : -1;
}

// A frame size of 512, 1024 or 2048 bytes; -1 as setFcHardId.
int setFcFrameSize(int ispId, int size) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !fcOptValid(c->chipType, 1, size)) {
        errnoSet(EINVAL);
        return -1;
    }
    return store(c, 1, size) == 0 ? size : -1;
}

int setFcReportOverrun(int ispId, int flag) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c) store(c, 2, flag);
    return flag;
}

// Returns the type given, whether or not it was stored; setHost is the call that reports a failed
// store.
int setFcHostType(int ispId, int type) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c) store(c, 4, type);
    return type;
}

UINT32 setFcChanMask(int ispId, UINT32 mask) {
    FcCtrl* c = fcCtrlOf(ispId);
    mask |= ownBit(ispId);
    if (c) store(c, 3, (int)mask);
    return mask;
}

// Reads the stored option rather than the controller's copy. Without a controller or a stored
// value the answer is the port's own bit alone, with no channel masked.
UINT32 getFcChanMask(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    UINT8 buf[4];
    int len = sizeof buf;
    if (c) {
        CnfProducer p = c->producer;
        if (CNFget(&p, 3, buf, &len) > 0) return (UINT32)getInt(buf, len);
    }
    return ownBit(ispId);
}

// A set bit blocks a channel and a clear bit allows it: blocking channel 3 sets bit 2 (0x4). The
// failures -2 for a bad channel and -1 for no controller come back as large unsigned values.
UINT32 setFcScsiChanMask(int ispId, int chan, int allow) {
    if (chan < 1 || chan > 4) return (UINT32)-2;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return (UINT32)-1;
    // Each call starts from the controller's current mask, so several calls in a row add up only
    // because a stored mask reaches chanMask through fcSetOpt.
    UINT32 m = c->chanMask;
    if (allow) m &= ~(1u << (chan - 1));
    else m |= 1u << (chan - 1);
    store(c, 3, (int)m);
    return m;
}

// Port 1 keeps channels 1 and 3 and every other port 2 and 4. The low four bits become 0xA on port
// 1 and 0x5 on the others.
int setFcSplit(void) {
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        if (!fcCtrlOf(p)) continue;
        bool one = p == 1;
        setFcScsiChanMask(p, 1, one);
        setFcScsiChanMask(p, 3, one);
        setFcScsiChanMask(p, 2, !one);
        setFcScsiChanMask(p, 4, !one);
    }
    return 0;
}

int setFcNormal(void) {
    for (int p = 1; p <= FC_MAX_CTRLS; p++)
        if (fcCtrlOf(p))
            for (int ch = 1; ch <= 4; ch++) setFcScsiChanMask(p, ch, 1);
    return 0;
}

int fcPvlRegIntervalGet(void) { return fcinPvlRegInterval; }

// Returns the interval from before the call, not a result. Only 0 to 255 is taken by fcSetOpt, so
// fcPvlRegIntervalGet shows whether the change was made.
int fcPvlRegIntervalSet(int minutes) {
    int before = fcinPvlRegInterval;
    UINT8 buf[4];
    bfPutBe32(buf, (UINT32)minutes);
    CnfProducer p = CNF_PRODUCER(5, 0);
    setCNF(&p, 8, buf, sizeof buf);
    return before;
}

int fcHostLookup(const char* name) {
    if (name == nullptr || strlen(name) < 2) return -1;
    size_t n = strlen(name);
    for (const HostLabel& h : hostLabels) {
        if (h.type < 0) return -1;
        size_t m = strlen(h.name);
        // Only the shorter length is compared, ignoring case, so "win" finds "windows" and
        // "solaris10" finds "solaris". The two-letter minimum keeps a single letter from matching
        // the first row that begins with it.
        if (strncasecmp(name, h.name, n < m ? n : m) == 0) return h.type;
    }
    return -1;
}

const char* fcHostStr(int type) {
    for (const HostLabel& h : hostLabels) {
        if (h.type < 0) return nullptr;
        if (h.type == type) return h.name;
    }
    return nullptr;
}

int setHost(int ispId, const char* name) {
    int t = fcHostLookup(name);
    // Type 7, "switch", is in the table for display but cannot be set here.
    if (t < 0 || t == 7) {
        errnoSet(EINVAL);
        return -1;
    }
    // A type that could not be stored is no success.
    int r = 0;
    // An ispId of 0 or less sets every port that has a controller. A failure on one port does not
    // stop the others, but makes the result -1.
    for (int p = 1; p <= FC_MAX_CTRLS; p++)
        if ((ispId <= 0 || p == ispId) && fcCtrlOf(p) && store(fcCtrlOf(p), 4, t) != 0) r = -1;
    return r;
}

int hostTypeStrGet(int ispId, char* buf, int len) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    const char* s = fcHostStr(c->hostType);
    if (s == nullptr) return -1;
    strncpy(buf, s, (size_t)len);
    return 0;
}

int hostTypeShow(void) {
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        FcCtrl* c = fcCtrlOf(p);
        if (c == nullptr) continue;
        const char* s = fcHostStr(c->hostType);
        printf("FC %d: Type %d - %s\n", p, c->hostType, s ? s : "");
    }
    return 0;
}
