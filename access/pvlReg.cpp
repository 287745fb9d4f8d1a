// Host registration, expiry and in-band access rights: the registration
// states, the watch task "pvlWatch%d" that takes silent hosts offline, the
// four in-band rights of a host record and the stored default of new hosts
// (option 1 of producer "PVLMod").
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

const char* const regStates[] = {"Offline", "Online", "Registered", "Periodic", "Idle", "Shutdown", "Unknown"};

CnfProducer producer() { return pvlPCode; }

// Changes only the flag bits under mask, so the enable and disable calls can touch one right and
// leave the others. The file is written before the mutex is given back, so no other holder's
// change comes between the edit and the write.
int rightsSet(int index, UINT32 bits, UINT32 mask) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || pvlPerMutex == nullptr) {
        csLogMsg(pvlPCode, "ID Get: Bad host index");
        return -1;
    }
    semTake(pvlPerMutex, WAIT_FOREVER);
    if (!pvlRecUsed(r)) {
        semGive(pvlPerMutex);
        csLogMsg(pvlPCode, "ID Get: Bad host index");
        return -1;
    }
    r->flags = (r->flags & ~mask) | (bits & mask);
    pvlMarkFile(2);
    pvlFileWrite();
    semGive(pvlPerMutex);
    return 0;
}

// Bits 0 and 1 are the read rights, bits 2 and 3 the write rights, Self first in each pair: 5
// prints read and write for Self and neither for 3rd Party.
void rightsPrint(int v) {
    printf("Read Access:  \n");
    printf("Self:  %i, 3rd Party:  %i\n", (v & 1) ? 1 : 0, (v & 2) ? 1 : 0);
    printf("Write Access: \n");
    printf("Self:  %i, 3rd Party:  %i\n", (v & 4) ? 1 : 0, (v & 8) ? 1 : 0);
}

}  // namespace

int pvlOptionSetFn(CnfProducer*, int optId, void* buf, int len) {
    if (optId != 1) return -1;
    // A value that cannot be stored, such as one shorter than four bytes, is passed over and the
    // current default stays; the return is 1 all the same.
    if (buf != nullptr && len >= 4 && pvlOptMutex != nullptr && pvlDefaultInband != nullptr) {
        semTake(pvlOptMutex, WAIT_FOREVER);
        *pvlDefaultInband = bfGetBe32(buf);
        semGive(pvlOptMutex);
    }
    return 1;
}

extern "C" {

const char* pvlRegStateToString(UINT32 v) {
    // k ends as the position of the highest set bit, counted from 1: 0 gives Offline, 4 takes
    // three shifts and gives Periodic, and 0x20 or more stops at 6, Unknown.
    int k = 0;
    while (v != 0 && k < 6) v >>= 1, k++;
    return regStates[k];
}

int pvlRegister(int index, int type, int minutes) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || pvlPerMutex == nullptr) {
        csLogMsg(pvlPCode, "Registration ERROR: (%d,%d,%d) S=%02x\n", index, type, minutes, 0xFF);
        return -1;
    }
    PvlBothGuard lock;
    PvlOnlineRecord* o = r->online;
    if (!pvlRecUsed(r) || o == nullptr) {
        csLogMsg(pvlPCode, "Registration ERROR: (%d,%d,%d) S=%02x\n", index, type, minutes, 0xFF);
        return -1;
    }
    UINT32 now = (UINT32)tickGet();
    switch (o->regState) {
        case PVL_REG_ONLINE:
        case PVL_REG_REGISTERED:
            if (type != 1) {
                csLogMsg(pvlPCode, "Registration ERROR: (%d,%d,%d) S=%02x\n", index, type, minutes, o->regState);
                return -1;
            }
            // Without a period the host does not expire, since pvlWatchOnce() passes over this
            // state.
            if (minutes <= 0) {
                o->regState = PVL_REG_REGISTERED, o->period = 0, o->tick = 0;
            } else {
                o->regState = PVL_REG_PERIODIC;
                // One unit of minutes is 3600 ticks, and one more unit is added: 2 gives 10800
                // ticks.
                o->period = (UINT32)(minutes + 1) * 3600u;
                o->tick = now;
            }
            break;
        // A repeat call is only a sign of life here: type and minutes are ignored and the period
        // already set stays. A host in shutdown remains so, but its expiry moves later.
        case PVL_REG_PERIODIC:
        case PVL_REG_SHUTDOWN: o->tick = now; break;
        case PVL_REG_IDLE:
            o->regState = PVL_REG_PERIODIC;
            o->tick = now;
            break;
        case 0:
            csLogMsg(pvlPCode, "Registration ERROR: (%d,%d,%d) S=%02x\n", index, type, minutes, 0);
            return -1;
        default: break;
    }
    return 0;
}

int pvlDeReg(int index, int, int minutes) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || !pvlRecUsed(r) || pvlPerMutex == nullptr) return 0;
    PvlBothGuard lock;
    PvlOnlineRecord* o = r->online;
    if (o == nullptr) return -1;
    o->regState = PVL_REG_SHUTDOWN;
    // No extra unit is added here, unlike in pvlRegister(): 2 gives 7200 ticks. Without minutes
    // the registered period stays, and a host that had none gets 10800.
    if (minutes > 0)
        o->period = (UINT32)minutes * 3600u;
    else if (o->period == 0)
        o->period = 10800;
    return 0;
}

// block must hold at least 48 bytes, as no length is passed; its first four are not read.
int pvlNewRegData(int index, const UINT8* block) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr || block == nullptr || pvlPerMutex == nullptr || !pvlRecUsed(r) || r->online == nullptr) {
        csLogMsg(pvlPCode, "Registration ERROR: (%d)\n", index);
        return -1;
    }
    PvlBothGuard lock;
    PvlOnlineRecord* o = r->online;
    // Asked again under the guard, because the host may have gone offline since the first test.
    if (o == nullptr) return -1;
    memcpy(o->regAddr, block + 4, 4);
    o->regWord1 = bfGetBe32(block + 8);
    o->regWord2 = bfGetBe32(block + 12);
    memcpy(o->regText, block + 16, 32);
    o->regText[32] = 0;
    pvlStringTrim(o->regText, 32);
    return 0;
}

void pvlWatchOnce(UINT32 now) {
    if (pvlDynTab == nullptr || pvlPerMutex == nullptr) return;
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        UINT32 hi = 0, lo = 0;
        bool expire = false;
        {
            // Taken anew for each slot, so other tasks can get at the tables during a pass. The
            // continue statements below release it too.
            PvlBothGuard lock;
            PvlOnlineRecord* o = &pvlDynTab[i];
            if ((o->wwnHi == 0 && o->wwnLo == 0) ||
                !(o->regState & (PVL_REG_PERIODIC | PVL_REG_IDLE | PVL_REG_SHUTDOWN)))
                continue;
            // A tick later than now means the counter has wrapped, and the host counts as silent.
            // Otherwise tick 1000 with period 7200 runs out at 8200.
            bool out = o->tick > now || now - o->tick >= o->period;
            if (!out) continue;
            // The first missed period only makes the host idle and restarts the clock. It goes
            // offline after a second one unless pvlRegister() brings it back to periodic, which
            // leaves the period as it was.
            if (o->regState == PVL_REG_PERIODIC) {
                o->regState = PVL_REG_IDLE;
                o->tick = now;
                continue;
            }
            hi = o->wwnHi, lo = o->wwnLo, expire = true;
            int index = pvlInitFind(hi, lo);
            if (index >= 1 && index <= PVL_MAX_HOSTS)
                pvlInitOffline(index);
            else
                csLogMsg(pvlPCode, "Host not Online %08x:%08x\n", hi, lo);
        }
        (void)expire;
    }
}

int pvlWatchTask(void) {
    for (;;) {
        taskDelay(3600);
        pvlWatchOnce((UINT32)tickGet());
    }
    return 0;
}

int pvlHostInbandAccessSet(int index, int rights) {
    return rightsSet(index, ((UINT32)rights & 0xF) << PVL_INBAND_SHIFT, PVL_INBAND_MASK);
}

int pvlHostInbandAccessGet(int index, int print) {
    PvlHostRecord* r = pvlRec(index);
    if (index < 1 || index > PVL_MAX_HOSTS) {
        if (print) printf("index %i is not valid\n", index);
        return -1;
    }
    if (r == nullptr || !pvlRecUsed(r)) {
        if (print) printf("The index %i is not valid\n", index);
        return -1;
    }
    int v = (int)((r->flags & PVL_INBAND_MASK) >> PVL_INBAND_SHIFT);
    if (print) rightsPrint(v);
    return v;
}

// Bit 24 is the one pvlHostDevsShow() prints as the w of Self; the other three rights stay as they
// are.
int pvlHostInbandEnable(int index) { return rightsSet(index, 1u << 24, 1u << 24); }
int pvlHostInbandDisable(int index) { return rightsSet(index, 0, 1u << 24); }

int pvlDefaultInbandAccessSet(int rights) {
    CnfProducer p = producer();
    UINT8 v[4];
    bfPutBe32(v, (UINT32)rights);
    return setCNF(&p, 1, v, 4);
}

int pvlDefaultInbandAccessGet(int print) {
    CnfProducer p = producer();
    UINT8 v[4];
    int len = 4;
    // Anything but a full four-byte value, such as an option not yet stored, gives the built-in
    // default.
    int r = CNFget(&p, 1, v, &len) == 4 ? (int)bfGetBe32(v) : PVL_DEFAULT_INBAND;
    if (print) rightsPrint(r);
    return r;
}

int pvlOptionSet(UINT32* producer, int option, void* buf, int len) { return pvlOptionSetFn(producer, option, buf, len); }

void pvlOptionPtrDefault(int which) {
    // The value in memory is reset whatever which says; the stored option is removed only for 1 or
    // -1.
    if (pvlOptMutex != nullptr && pvlDefaultInband != nullptr) {
        semTake(pvlOptMutex, WAIT_FOREVER);
        *pvlDefaultInband = PVL_DEFAULT_INBAND;
        semGive(pvlOptMutex);
    }
    if (which == -1 || which == 1) {
        CnfProducer p = producer();
        remCNF(&p, 1);
    }
}

int xfqHostInbandAccessSet(int index, int rights) { return pvlHostInbandAccessSet(index, rights); }
int xfqHostInbandAccessGet(int index, int print) { return pvlHostInbandAccessGet(index, print); }
int xfqHostInbandEnable(int index) { return pvlHostInbandEnable(index); }
int xfqHostInbandDisable(int index) { return pvlHostInbandDisable(index); }
int xfqDefaultInbandAccessSet(int rights) { return pvlDefaultInbandAccessSet(rights); }
int xfqDefaultInbandAccessGet(int print) { return pvlDefaultInbandAccessGet(print); }

}  // extern "C"
