// The port's view of the other ports: direct reads of the controller's port
// database and names, and the node-identification (RNID) data the
// controller returns to the fabric.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "fc/fcIsp.h"
#include "pf/log.h"
#include "pf/shell.h"
#include "pf/intr.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// Asks the controller for data about other ports by mailbox command, mostly by passing the bus
// address of a buffer for it to fill. Buffers for this come from ioCalloc and are freed on the way
// out by the call that allocated them. Where the driver's own portTable is read for a listing or a
// search, the port's scanSem is held so that a scan cannot change entries meanwhile. The show
// commands sit on top of the read calls and decode raw bytes: port database numbers are
// little-endian, RNID numbers big-endian, and names in the name lists are stored last byte first.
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

// A buffer given must hold 128 bytes that the controller can reach. With a null buffer the call
// allocates one, dumps the first 88 bytes as 44 two-byte units and frees it, so the result is on
// the console only.
int fcPortDatabaseGet(int ispId, int loopId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !fcLoopIdOk(loopId)) return -1;
    UINT8* db = buf;
    bool own = false;
    if (db == nullptr) {
        db = static_cast<UINT8*>(ioCalloc(1, 128));
        if (db == nullptr) return -1;
        own = true;
    } else if (!fcInIoSpace(db)) {
        // This is a message only; the command is still sent with the buffer's bus address.
        logMsg("%s: pDB-%08x not in iospace\n", (int)(intptr_t) "fcPortDatabaseGet", (int)(intptr_t)db);
    }
    UINT32 a = fcBusAddr(db);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x01, 0x64);
    // The loop id goes in the high byte of the register: id 5 is sent as 0x0500.
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    // Mailbox registers are 16 bits wide, so the address is sent in halves: 0x01234560 as 0x0123
    // and 0x4560.
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    int rc = fcSendMailboxCommand(c, &b, 0) == FC_MBOX_OK ? 0 : -1;
    if (own) {
        if (rc == 0) d(db, 44, 2);
        ioFree(db);
    }
    return rc;
}

int fcRNIDGet(int ispId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    if (buf != nullptr) return rnidMailbox(c, 0x5A, buf) == FC_MBOX_OK ? 0 : -1;
    // No buffer: the data is shown and let go.
    UINT8* own = static_cast<UINT8*>(ioCalloc(1, 52));
    if (own == nullptr) return -1;
    int rc = rnidMailbox(c, 0x5A, own) == FC_MBOX_OK ? 0 : -1;
    // Twenty-six two-byte units are the whole 52-byte block.
    if (rc == 0) d(own, 26, 2);
    ioFree(own);
    return rc;
}

// The buffer holds the full 52 bytes to send. Returns -1 for a bad argument and 1 when the mailbox
// command fails.
int fcRNIDSet(int ispId, UINT8* buf) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || buf == nullptr) return -1;
    return rnidMailbox(c, 0x59, buf) == FC_MBOX_OK ? 0 : 1;
}

// Builds the port's identification from its names, port number and IP address and hands it to the
// controller. The present data is read first because bytes 24 to 27 and 48 to 51 are not set here
// and must go back as they were.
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
    // Two big-endian numbers, as fcRNIDShow prints them: IP version 1 and UDP port 161.
    r[28] = 0;
    r[29] = 1;
    r[30] = 0;
    r[31] = 161;
    // The address field is 16 bytes with the four numbers at its end. Only the first 12 are
    // cleared, so without an address from gateAddrGet bytes 44 to 47 keep what the controller
    // returned.
    memset(r + 32, 0, 12);
    char text[20] = {};
    if (gateAddrGet(text, sizeof text) == 0) {
        // The address's numbers into bytes 44..47; a missing one keeps its byte.
        const char* p = text;
        r[44] = (UINT8)strtoul(p, nullptr, 10);
        for (int k = 1; k < 4; k++) {
            p = strchr(p, '.');
            if (p == nullptr) break;
            p++;
            if (*p >= '0' && *p <= '9') r[44 + k] = (UINT8)strtoul(p, nullptr, 10);
        }
    }
    int rc = fcRNIDSet(ispId, r);
    ioFree(r);
    return rc;
}

namespace {


// Fetches one name in the mailbox registers themselves, with no buffer. A loop id out of range
// gives FC_MBOX_NOT_SENT without a command, and name8 is written only on success.
UINT32 nameMailbox(FcCtrl* c, int loopId, int which, UINT8* name8) {
    if (!fcLoopIdOk(loopId)) return FC_MBOX_NOT_SENT;
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0xCF, 0x6A);
    fcMbSet(&b, 1, (UINT32)loopId << 8 | (UINT32)which);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    if (st != FC_MBOX_OK) return st;
    // The name comes back in registers 3, 2, 7 and 6, in that order, each with its earlier byte in
    // the high half.
    const int order[4] = {3, 2, 7, 6};
    for (int k = 0; k < 4; k++) {
        UINT16 v = fcMbGet(&b, order[k]);
        name8[2 * k] = (UINT8)(v >> 8);
        name8[2 * k + 1] = (UINT8)v;
    }
    return st;
}

}  // namespace

// Takes the name from bytes 20 to 27 of the port database rather than through nameMailbox, because
// the same read also refreshes prli3 in the port's table.
int fcPortNameGet(int ispId, int loopId, UINT8* name8) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || !fcLoopIdOk(loopId) || name8 == nullptr) return -1;
    UINT8* db = static_cast<UINT8*>(ioCalloc(1, 128));
    if (db == nullptr) return -1;
    int rc = fcPortDatabaseGet(ispId, loopId, db);
    if (rc == 0) {
        memcpy(name8, db + 20, 8);
        if (c->portTable) c->portTable[loopId].prli3 = fcLe16(db + 78);
    }
    ioFree(db);
    return rc;
}

int fcNodeNameGet(int ispId, int loopId, UINT8* name8) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || name8 == nullptr) return -1;
    return nameMailbox(c, loopId, 1, name8) == FC_MBOX_OK ? 0 : -1;
}

// Fills buf with entries of ten bytes: an eight-byte name, last byte first, then the loop id in
// little-endian order. The callers here pass room for 256 entries.
int fcPortOrNodeNameListGet(int ispId, UINT8* buf, int* count, int nodeNames) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || buf == nullptr) return -1;
    UINT32 a = fcBusAddr(buf);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x03, 0x75);
    fcMbSet(&b, 1, nodeNames ? 3 : 2);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    if (fcSendMailboxCommand(c, &b, 0) != FC_MBOX_OK) return -1;
    // Register 1 returns the length in bytes, so 40 means four entries.
    if (count) *count = fcMbGet(&b, 1) / 10;
    return 0;
}

// The remote ports logged in on the port, in loop ID order: those the
// firmware holds a login of (the devices and routers the port's scans
// keep, and the hosts that logged in to its target side), each from the
// port's table or, when the scans do not keep it, from the port database.
// Without the firmware's list, the port's table as it stands. Entries of
// five words: node name, port name, port id.
int fcLoginListGet(int ispId, int* count, UINT32* buf) {
    // buf is not checked and gets five words for each entry; room for 256 entries, 1280 words,
    // covers every loop id. Returns -2 when a scan keeps the semaphore for more than five seconds,
    // and -1 for other failures.
    FcCtrl* c = fcCtrlOf(ispId);
    if (count) *count = 0;
    if (c == nullptr || c->portTable == nullptr) return -1;
    if (semTake(c->scanSem, 5 * sysClkRateGet()) != OK) return errnoGet() == S_objLib_OBJ_TIMEOUT ? -2 : -1;
    UINT8* names = static_cast<UINT8*>(ioCalloc(256, 10));
    UINT8* db = static_cast<UINT8*>(ioCalloc(1, 128));
    bool held[256] = {};
    int logins = 0;
    // If either buffer is missing or the command fails, the list is built from the port's table
    // alone. A true value also means that db is there for the reads below.
    bool fromFirmware = names && db && fcPortOrNodeNameListGet(ispId, names, &logins, 0) == 0;
    for (int k = 0; fromFirmware && k < logins && k < 256; k++) {
        int id = fcLe16(names + 10 * k + 8);
        // Marking ids rather than copying entries puts the output in loop id order and makes a
        // repeated id count once.
        if (id >= 0 && id < 256) held[id] = true;
    }
    int n = 0;
    for (int id = 0; id < 256; id++) {
        if (id == c->loopId) continue;
        const FcPortEntry& e = c->portTable[id];
        // The next free place; it is kept only when n is raised, so a skipped id leaves no gap.
        UINT32* o = buf + 5 * n;
        if (fromFirmware && !held[id]) continue;
        // A nonzero port id marks a table entry that is filled in. For any other id the firmware
        // holds, the port database is read, and an id whose read fails is left out.
        if (e.portId != 0) {
            o[0] = e.nodeHi;
            o[1] = e.nodeLo;
            o[2] = e.portHi;
            o[3] = e.portLo;
            o[4] = e.portId;
        } else if (!fromFirmware || fcPortDatabaseGet(ispId, id, db) != 0) {
            continue;
        } else {
            o[0] = bfGetBe32(db + 12);
            o[1] = bfGetBe32(db + 16);
            o[2] = bfGetBe32(db + 20);
            o[3] = bfGetBe32(db + 24);
            UINT32 w = fcLe32(db + 8);
            // The two halves of the little-endian word are swapped and the top byte dropped: bytes
            // 01 00 EF 02 read as 0x02EF0001 and give port id 0x0102EF.
            o[4] = (w >> 16 | w << 16) & 0xFFFFFF;
        }
        n++;
    }
    if (names) ioFree(names);
    if (db) ioFree(db);
    semGive(c->scanSem);
    if (count) *count = n;
    return 0;
}

// Searches the controllers in order and stops at the first entry with this node name. Since it
// waits for each scanSem without limit, it refuses to run at interrupt level. With either output
// pointer null it only tells whether the node is known.
int fcNodeNameToPortName(UINT32 nodeHi, UINT32 nodeLo, UINT32* portHi, UINT32* portLo) {
    if (intContext()) return -1;
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        FcCtrl* c = fcCtrlOf(p);
        if (c == nullptr || c->portTable == nullptr) continue;
        semTake(c->scanSem, WAIT_FOREVER);
        for (int id = 0; id <= 254; id++) {
            // Ids 126 to 129 are left out of the search, as they are in fcNodeInfoShow.
            if (id >= 126 && id < 130) continue;
            const FcPortEntry& e = c->portTable[id];
            // Both bits, 0x4000 and 0x0001, must be set; fcNodeInfoShow lists an entry with 0x4000
            // alone.
            if ((e.flags & 0x4001) != 0x4001 || e.nodeHi != nodeHi || e.nodeLo != nodeLo) continue;
            if (portHi && portLo) {
                *portHi = e.portHi;
                *portLo = e.portLo;
            }
            semGive(c->scanSem);
            return 0;
        }
        semGive(c->scanSem);
    }
    return -1;
}

// The index counts from 0, unlike the ispId of the other calls, which starts at 1.
FcCtrl* fcSuperCtrlGet(int index) { return index >= 0 && index < FC_MAX_CTRLS ? fcSupCtrls[index] : nullptr; }

// Reads the node names and the port names as two lists and joins them by position. If a list
// cannot be read, both are empty or their lengths differ, no table is printed and the result is 0.
int fcNodesShow(int ispId) {
    if (fcCtrlCount == 0) return printf("No Fibre Channel Controllers are installed\n");
    FcCtrl* c = fcCtrlOf(ispId);
    if (ispId < 1 || ispId > FC_MAX_CTRLS || c == nullptr) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcNodesShow [ispId]\n");
    }
    UINT8* nodes = static_cast<UINT8*>(ioCalloc(256, 10));
    UINT8* ports = static_cast<UINT8*>(ioCalloc(256, 10));
    int nn = 0, np = 0, r = 0;
    if (nodes && ports && fcPortOrNodeNameListGet(ispId, nodes, &nn, 1) == 0 &&
        fcPortOrNodeNameListGet(ispId, ports, &np, 0) == 0 && nn == np && nn > 0) {
        printf("-------------------------------------------------\n");
        printf(" Loop :       Node        :       Port \n");
        printf("  Id  :       Name        :       Name \n");
        printf("-------------------------------------------------\n");
        for (int k = 0; k < nn && k < 256; k++) {
            const UINT8* a = nodes + 10 * k;
            const UINT8* b = ports + 10 * k;
            // The name bytes are printed from 7 down to 0 because the list holds them reversed;
            // the loop id comes from the node list.
            r = printf("  %3d : %02x%02x%02x%02x.%02x%02x%02x%02x : %02x%02x%02x%02x.%02x%02x%02x%02x\n", fcLe16(a + 8),
                       a[7], a[6], a[5], a[4], a[3], a[2], a[1], a[0], b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0]);
        }
    }
    if (nodes) ioFree(nodes);
    if (ports) ioFree(ports);
    return r;
}

// An ispId of 0 shows all controllers. The data comes from the driver's table, so no mailbox
// command is sent.
int fcNodeInfoShow(int ispId) {
    if (ispId < 0 || ispId > FC_MAX_CTRLS) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcNodeInfoShow [ispId]\n");
    }
    int r = 0;
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        FcCtrl* c = fcCtrlOf(p);
        if (c == nullptr || (ispId && ispId != p)) continue;
        printf("---------------------------------------------------------------\n");
        printf("             Fibre Channel Controller %d\n", p);
        printf("---------------------------------------------------------------\n");
        printf(" Loop : Node :       Node        :       Port        :  Port\n");
        printf("  Id  : Type :       Name        :       Name        :   ID\n");
        printf("---------------------------------------------------------------\n");
        // After three seconds the scan is taken to be still running; this controller gets a line
        // saying so and the loop goes on to the next.
        if (semTake(c->scanSem, 3 * sysClkRateGet()) != OK) {
            r = printf(" -------------     DEVICE SCAN IN PROGRESS     -------------- \n");
            continue;
        }
        int shown = 0;
        for (int id = 0; c->portTable && id <= 254; id++) {
            if (id >= 126 && id < 130) continue;
            const FcPortEntry& e = c->portTable[id];
            if (!(e.flags & 0x4000)) continue;
            r = printf(" %3d  : %04x : %08x.%08x : %08x.%08x : %06x\n", id, e.flags & 0xFFF, e.nodeHi, e.nodeLo, e.portHi,
                       e.portLo, e.portId);
            shown++;
        }
        semGive(c->scanSem);
        if (!shown) r = printf(" --------------------     NO ENTRIES     -------------------- \n");
    }
    return r;
}

namespace {

void nameLine(const char* label, const UINT8* n) {
    printf("%s%02x%02x%02x%02x.%02x%02x%02x%02x\n", label, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}

}  // namespace

// Reads a fresh copy of the database from the controller and prints it field by field. Every
// failed read, whatever its cause, is reported as an invalid loop id.
int fcPortDbShow(int ispId, int loopId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (ispId < 1 || ispId > FC_MAX_CTRLS || c == nullptr) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcPortDbShow [ispId] [loopId]\n");
    }
    UINT8* db = static_cast<UINT8*>(ioCalloc(1, 128));
    if (db == nullptr) return -1;
    if (fcPortDatabaseGet(ispId, loopId, db) != 0) {
        ioFree(db);
        return printf("Invalid Loop Id %d (valid: %d -- %d)\n", loopId, 0, 254);
    }
    printf("\nPort Database for FCAL Controller %d, Loop ID %d\n\n", ispId, loopId);
    printf("  Options -------------- 0x%02x\n", db[0]);
    printf("  Control -------------- 0x%02x\n", db[1]);
    printf("  Master State --------- 0x%02x\n", db[2]);
    printf("  Slave State ---------- 0x%02x\n", db[3]);
    // The hard address is shown only when bit 1 of the options byte is set.
    if (db[0] & 2) printf("  Hard Address --------- 0x%08x\n", fcLe32(db + 4));
    UINT32 w = fcLe32(db + 8);
    // The same swap of halves as in fcLoginListGet turns the stored word into the 24-bit port id.
    printf("  Port ID -------------- 0x%06x\n", (w >> 16 | w << 16) & 0xFFFFFF);
    nameLine("  Node Name ------------ ", db + 12);
    nameLine("  Port Name ------------ ", db + 20);
    printf("  Execution Throttle --- %d\n", fcLe16(db + 28));
    printf("  Execution Count ------ %d\n", fcLe16(db + 30));
    printf("  Retry Count ---------- %d\n", db[32]);
    printf("  Resource Allocation -- %d\n", fcLe16(db + 34));
    printf("  Current Allocation --- %d\n", fcLe16(db + 36));
    printf("  Queue Head ----------- %d\n", fcLe16(db + 38));
    printf("  Queue Tail ----------- %d\n", fcLe16(db + 40));
    printf("  Common Features ------ 0x%04x\n", fcLe16(db + 46));
    printf("  Initiator/Recipient -- 0x%04x\n", fcLe16(db + 52));
    printf("  Receive Data Size ---- %d\n", fcLe16(db + 54));
    printf("  Port Retry Timer ----- %d\n", fcLe16(db + 68));
    printf("  Frame Count ---------- %d\n", fcLe16(db + 72));
    printf("  PRLI Payload Length -- %d\n", fcLe16(db + 74));
    printf("  PRLI Svc Param Word 0  0x%04x\n", fcLe16(db + 76));
    printf("  PRLI Svc Param Word 3  0x%04x\n", fcLe16(db + 78));
    int r = printf("  Loop ID -------------- %d\n", fcLe16(db + 80));
    ioFree(db);
    return r;
}

// Prints the block that fcRNIDSetValue fills in, at the same offsets, so a change to the layout
// must be made in both.
int fcRNIDShow(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (ispId < 1 || ispId > FC_MAX_CTRLS || c == nullptr)
        return printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
    UINT8* r = static_cast<UINT8*>(ioCalloc(1, 52));
    if (r == nullptr) return -1;
    if (fcRNIDGet(ispId, r) != 0) {
        ioFree(r);
        return -1;
    }
    printf("\nRNID Parameters for FCAL Controller %d\n\n", ispId);
    nameLine("  Port Name------------------- 0x", r);
    nameLine("  Node Name------------------- 0x", r + 8);
    printf("  Unit Type ------------------ %u\n", bfGetBe32(r + 16));
    printf("  Physical Port Number ------- %u\n", bfGetBe32(r + 20));
    printf("  Attached Nodes ------------- %u\n", bfGetBe32(r + 24));
    printf("  IP Version ----------------- %u\n", (UINT32)(r[28] << 8 | r[29]));
    printf("  UDP Port ------------------- %u\n", (UINT32)(r[30] << 8 | r[31]));
    printf("  IP Address ----------------- %u.%u.%u.%u\n", r[44], r[45], r[46], r[47]);
    int n = printf("  Topology Discovery Flags --- 0x%04x\n", (UINT32)(r[50] << 8 | r[51]));
    ioFree(r);
    return n;
}
