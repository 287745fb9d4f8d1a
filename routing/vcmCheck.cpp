// The checks a device handler asks of the routing core before it carries a
// command out: the CDB's opcode group and control byte, and the ACA and
// unit-attention answers a nexus owes its host; posting and clearing of
// unit attentions.
#include <string.h>

#include "core/fastLst.h"
#include "pf/log.h"
#include "routing/uaQueue.h"
#include "routing/vcm.h"
#include "routing/vcmExt.h"

namespace {

constexpr int kIllegalRequest = 0x05;
constexpr UINT8 kNaca = 0x04;

// The control byte's position by opcode group; -1 for groups 3 and 7.
int controlPosition(UINT8 opcode) {
    switch (opcode >> 5) {
        case 0: return 5;
        case 1:
        case 2: return 9;
        case 4: return 15;
        case 5:
        case 6: return 11;
        default: return -1;
    }
}

int loadIllegal(SNO* sno, int asc, UINT32 sks) {
    vcmLoadSense(sno, kIllegalRequest, 0, 0, asc, 0, 0, sks);
    return 2;
}

int checkAt(SNO* sno, int pos, UINT8 mask) {
    if (pos < 0) {
        sno->control = 0;
        return loadIllegal(sno, 0x20, 0xC00000u);
    }
    if ((sno->flags & (SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE)) == (SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE)) {
        sno->control = 0;
        return loadIllegal(sno, 0x26, 0xC00000u | (UINT32)pos);
    }
    UINT8 control = sno->cdb[pos];
    sno->control = control;
    if (control & mask) {
        int bit = vcmLowestBit(control & mask);
        return loadIllegal(sno, 0x24, 0xC80000u | ((UINT32)bit << 16) | (UINT32)pos);
    }
    return 0;
}

// Flag changes of a nexus that interrupt level may flag at the same time.
void itlClear(ITL* itl, UINT32 bits) {
    UINT32 key = fastIntLock();
    itl->flags &= ~bits;
    fastIntUnlock(key);
}

// A CDB outside I/O memory is reported; without a CDB there is no command.
bool cdbPresent(SNO* sno, const char* who) {
    if (reinterpret_cast<uintptr_t>(sno->cdb) < VCM_IO_SPACE_START)
        logMsg("%s: sno(%08x)->iopb(%08x) is not in iospace\n", (int)who, (int)(uintptr_t)sno,
               (int)(uintptr_t)sno->cdb);
    if (sno->cdb != nullptr) return true;
    sno->control = 0;
    loadIllegal(sno, 0x20, 0xC00000u);
    return false;
}

}  // namespace

extern "C" {

int vcmControlPosition(UINT8 opcode) { return controlPosition(opcode); }

int vcmCdbCheck(SNO* sno) {
    if (!cdbPresent(sno, "vcmCdbCheck")) return 2;
    return checkAt(sno, controlPosition(sno->cdb[0]), 0x3B);
}

int vcmCdbCheckVU(SNO* sno, int cdbLen) {
    if (!cdbPresent(sno, "vcmCdbCheckVU")) return 2;
    UINT8 opcode = sno->cdb[0];
    int group = opcode >> 5;
    int pos = controlPosition(opcode);
    // A length no CDB has (none, or past its 16 bytes) is no command.
    if (group == 3 || group == 4 || group == 7) pos = cdbLen > 0 && cdbLen <= 16 ? cdbLen - 1 : -1;
    return checkAt(sno, pos, 0xFB);
}

int vcmCheckUa(ITL* itl, SNO* sno, int opcode) {
    UINT32 flags = itl->flags;
    bool naca = (sno->control & kNaca) != 0;
    if ((flags & ITL_FLAG_ACA) && sno->taskAttr != SNO_TASK_ACA) return naca ? 0x30 : 0x08;

    if (flags & ITL_FLAG_UA_PENDING) {
        if (opcode == 0x12 || opcode == 0xA0) return 0;
        TDEV* tdev = itl->tdev;
        UaQueue* q = tdev != nullptr ? static_cast<UaQueue*>(tdev->UaQueue) : nullptr;
        if (uaQGet(q, itl->sense, UAQ_SENSE_LEN, itl, &itl->uaIndex) != 0) {
            // Nothing queued for this nexus: power on, reset or bus device reset.
            memset(itl->sense, 0, 18);
            itl->sense[0] = 0x70;
            itl->sense[2] = 0x06;
            itl->sense[7] = 10;
            itl->sense[12] = 0x29;
            if (tdev != nullptr && tdev->ops.postSense != nullptr) tdev->ops.postSense(sno, tdev, itl->sense, 18);
        }
        // What the entry holds, no more: its own length, within the bytes
        // copied (18 for the reset sense made here).
        UINT32 len = (UINT32)itl->sense[7] + 8;
        itl->senseLen = len < UAQ_SENSE_LEN ? len : UAQ_SENSE_LEN;
        // The look for a further entry and the flag change are one step, so
        // that a unit attention posted from interrupt level is not lost.
        UINT32 key = fastIntLock();
        int seq = itl->uaIndex;
        bool more = uaQPending(q, itl, &seq) != nullptr;
        itl->flags |= ITL_FLAG_SENSE_VALID | (naca ? ITL_FLAG_ACA : 0);
        if (!more) itl->flags &= ~ITL_FLAG_UA_PENDING;
        fastIntUnlock(key);
        return opcode == 0x03 ? 0 : 2;
    }

    if (opcode != 0x03) {
        // Stale sense is dropped by the next command, unless it is to repeat.
        if (flags & ITL_FLAG_SENSE_REPEAT)
            itlClear(itl, ITL_FLAG_SENSE_REPEAT);
        else
            itlClear(itl, ITL_FLAG_SENSE_VALID);
    }
    return 0;
}

// The queue is the device's, whichever host side a nexus belongs to: every
// host side's nexuses of the device hear of it.
int vcmPostUa(ITL* itl, UINT8* sense, int len) {
    if (sense == nullptr || (sense[2] & 0x0F) != 6) return 0;
    int r = fcPostUa(itl, sense, len);
    if (r) {
        soipPostUa(itl);
        stPostUa(itl);
    }
    return r;
}

int vcmClearUaAca(ITL* itl) {
    int r = fcClearUaAca(itl);
    if (itl != nullptr && itl->tdev != nullptr) {
        soipClearUaAca(itl);
        stClearUaAca(itl);
    }
    return r;
}

}  // extern "C"
