// The port's view of the other ports: direct reads of the controller's port
// database and names, and the node-identification (RNID) data the
// controller returns to the fabric.
#include <string.h>

#include "core/amem.h"
#include "fc/fcIsp.h"
#include "pf/log.h"
#include "pf/stdio.h"

namespace {

UINT32 rnidMailbox(FcCtrl* c, UINT16 cmd, void* buf) {
    UINT32 a = fcBusAddr(buf);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x01, cmd);
    fcMbSet(&b, 1, 52);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    return fcSendMailboxCommand(c, &b, 0);
}

}  // namespace

int fcPortDatabaseGet(int ispId, int loopId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    UINT8* db = buf;
    bool own = false;
    if (db == nullptr) {
        db = static_cast<UINT8*>(ioCalloc(1, 128));
        if (db == nullptr) return -1;
        own = true;
    } else if (!fcInIoSpace(db)) {
        logMsg("%s: pDB-%08x not in iospace\n", (int)(intptr_t) "fcPortDatabaseGet", (int)(intptr_t)db);
    }
    UINT32 a = fcBusAddr(db);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x01, 0x64);
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    int rc = fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : -1;
    if (own) ioFree(db);
    return rc;
}

int fcRNIDGet(int ispId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || buf == nullptr) return -1;
    return rnidMailbox(c, 0x5A, buf) == FC_MBOX_OK ? 0 : -1;
}

int fcRNIDSet(int ispId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || buf == nullptr) return -1;
    return rnidMailbox(c, 0x59, buf) == FC_MBOX_OK ? 0 : 1;
}

int fcRNIDSetValue(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return -1;
    }
    UINT8* r = static_cast<UINT8*>(ioCalloc(1, 52));
    if (r == nullptr) return -1;
    if (fcRNIDGet(ispId, r) != 0) {
        ioFree(r);
        return -1;
    }
    memcpy(r, c->portName, 8);
    memcpy(r + 8, c->nodeName, 8);
    const UINT8 unit[4] = {0, 0, 0, 5};
    memcpy(r + 16, unit, 4);
    const UINT8 phys[4] = {0, 0, 0, (UINT8)ispId};
    memcpy(r + 20, phys, 4);
    r[28] = 0;
    r[29] = 1;
    r[30] = 0;
    r[31] = 161;
    memset(r + 32, 0, 12);
    int rc = fcRNIDSet(ispId, r);
    ioFree(r);
    return rc;
}
