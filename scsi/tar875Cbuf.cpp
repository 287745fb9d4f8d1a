// Target-mode command buffers: registration, the host side's data and
// status requests, return to the free ring, the answers to SDTR, WDTR and
// PPR, the per-command event log and the target driver's shell commands.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/csSrvc.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"
#include "scsi/tar875.h"

namespace {

constexpr int SCNTL3 = 0x03, SXFER = 0x05, ISTAT = 0x14;

// One row of the synchronous table. scntl3 and sxfer are the register values for chips other than
// the 1010, and scntl3_1010 is the SCNTL3 value for a 1010, which takes no SXFER bits from the
// table.
struct SyncRow {
    UINT8 period, scntl3, sxfer, scntl3_1010;
};
// The rows must stay in rising order of period, because syncValues takes the first row that is not
// faster than the one asked for. The last row, 255, matches whatever a period byte can hold. The
// sxfer values leave the low five bits clear for an offset up to 31, and the scntl3 values leave
// bit 3 clear for the wide bit, so both can simply be ORed in.
constexpr SyncRow gSync896Table[16] = {
    {10, 0x97, 0x00, 0x10}, {11, 0xA7, 0x00, 0x20}, {12, 0x97, 0x80, 0x30}, {13, 0xB7, 0x00, 0x30},
    {15, 0xB7, 0x20, 0x40}, {18, 0xB7, 0x40, 0x40}, {24, 0xB7, 0x80, 0x50}, {25, 0x57, 0x00, 0x50},
    {31, 0x57, 0x20, 0x60}, {43, 0x57, 0x60, 0x70}, {49, 0x57, 0x80, 0x70}, {50, 0x77, 0x00, 0x70},
    {62, 0x77, 0x20, 0x70}, {75, 0x77, 0x40, 0x70}, {84, 0x67, 0xA0, 0x70}, {255, 0x77, 0xE0, 0x70},
};

struct EventText {
    UINT8 code;
    const char* text;
};
// Texts for the top byte of an event word. showEvents stops at the entry whose text is null, so
// new entries go before it.
constexpr EventText lEvents[] = {
    {0x10, "SendCmd No Disc"},
    {0x20, "SendCmd Disc Allowed - Send to outList"},
    {0x30, "Handle Response - Command Received"},
    {0x31, "Handle Response - Response Received"},
    {0x32, "Handle Response - Invalid Event"},
    {0x38, "Handle Response - Command Tag"},
    {0x39, "Target Reset"},
    {0x3A, "LUN Reset"},
    {0x3B, "Abort Task Set"},
    {0x3C, "Target Reset"},
    {0x40, "data_in_and_status"},
    {0x50, "data_in"},
    {0x60, "data_out_and_status"},
    {0x70, "data_out"},
    {0x80, "status"},
    {0x90, "tar875CmdCallback"},
    {0xA0, "tar875CmdWait"},
    {0xB1, "Send Command to Driver - Normal"},
    {0xB2, "Send Command to Driver - Unconfigured LUN"},
    {0xB3, "Send Command to Driver - Unconfigured ID"},
    {0xC0, "GetLinkedCDB"},
    {0xE0, "CMD BUF Free"},
    {0xF1, "Callback for Response"},
    {0xF2, "Calling callback due to BUS RESET"},
    {0xF3, "Calling callback due to BUS RESET"},
    {0xF4, "State set to ULP due to BUS RESET"},
    {0xFF, "reportNoCallback"},
    {0, nullptr},
};

bool is1010(const TarCtrl* c) { return c->chipType == 1010; }

void ledOn(CBUF* c) { sysScsiTargLedOn(c->ctrl->chan); }
void ledOff(CBUF* c) { sysScsiTargLedOff(c->ctrl->chan); }

// Status 10h and 14h (INTERMEDIATE) keep the connection for a linked CDB.
void statusInto(CBUF* c, int status, UINT8* req) {
    // The table's TT_ST entry has pointed at this byte since tar875CreateCBuf, so storing the
    // status here is enough for the SCRIPT to send it.
    c->status = (UINT8)status;
    if (status == 0x10 || status == 0x14) {
        *req |= TAR_REQ_LINKED;
        // The linked mark goes both into the request byte, which is rewritten for each request,
        // and into the table's state byte, which outlasts this request.
        c->table[TT_STATE] |= 0x80;
    }
}

// An odd byte count on a 16-bit bus leaves half of the last word unused, so the SCRIPT is told of
// it. Bit 3 of SCNTL3 is the wide bit: 5 bytes at SCNTL3 9Fh give true, at 97h false.
bool oddWide(CBUF* c, int length) { return (length & 1) && (c->table[TT_SCNTL3] & 0x08); }

// Common path of the data and status requests. Everything the SCRIPT reads must be in the table
// before tar875SendCmd hands the buffer over; after that the table belongs to the SCRIPT until it
// answers.
int request(CBUF* c, UINT32 event, UINT8 req, void* buffer, int length) {
    logEvent(c, event);
    ledOn(c);
    // A status request has neither direction bit and passes a null buffer, so the data entry is
    // left alone and no bus address is formed from null.
    if (req & (TAR_REQ_DATA_IN | TAR_REQ_DATA_OUT)) tarEntrySet(c, TT_DATA, (UINT32)length, snBusAddr(buffer));
    c->table[TT_REQ] = req;
    int r = tar875SendCmd(c);
    // The LED is lit for the hand-over, not for the transfer, which may still be running when this
    // returns.
    ledOff(c);
    return r;
}

// Negotiated period and offset into SCNTL3/SXFER by the synchronous table.
void syncValues(TarCtrl* t, int period, int offset, UINT8 wideBit, UINT8 base, UINT8* scntl3, UINT8* sxfer) {
    // Offset 0 means asynchronous transfer: no table row applies and the caller's base value
    // supplies the rest of SCNTL3.
    if (offset == 0) {
        *sxfer = 0;
        *scntl3 = (UINT8)(wideBit | base);
    } else {
        // Rounds the period up to the next row, so the chip does not run faster than the host
        // asked. Period 20 with offset 15 on a wide bus picks row 24: SCNTL3 becomes B7h | 08h =
        // BFh and SXFER 80h | 0Fh = 8Fh. On a 1010 the same request gives 58h and 0Fh.
        const SyncRow* row = &gSync896Table[15];
        for (const SyncRow& r : gSync896Table)
            if (r.period >= period) {
                row = &r;
                break;
            }
        *scntl3 = (UINT8)(wideBit | (is1010(t) ? row->scntl3_1010 : row->scntl3));
        *sxfer = (UINT8)(is1010(t) ? offset : (row->sxfer | offset));
    }
    if (!is1010(t) && period < 25) *scntl3 |= 0x80;
}

// Sends the n bytes already placed in negIn and resumes the SCRIPT at the entry for that kind of
// reply. The restart has to come last: from then on the SCRIPT may fetch the reply and go on with
// the connection, so registers and agreement must be settled before the call.
void negReply(CBUF* c, int n, int addrSlot) {
    TarCtrl* t = c->ctrl;
    tarEntrySet(c, TT_NEG_IN, (UINT32)n, snBusAddr(c->negIn));
    tarSetDsp(t, t->addr[addrSlot]);
}

}  // namespace

// ---- the table

UINT32 tarTableAddr(CBUF* c) { return snBusAddr(c->table); }

// A table entry is eight bytes, the count first and the bus address four bytes on. TT_DATA at 88
// thus has its count at 88 and its address at 92, which ends the 96-byte table.
void tarEntrySet(CBUF* c, int off, UINT32 count, UINT32 addr) {
    snPut32(c->table + off, count);
    snPut32(c->table + off + 4, addr);
}

UINT32 tarEntryCount(CBUF* c, int off) { return snGet32(c->table + off); }

// ---- registration

int tar875CreateCBuf(TarCtrl* t, CBUF* c) {
    if (t->cbufCount >= TAR_CBUF_POOL_SIZE) {
        printf("freeIndex > TAR_CBUF_POOL_SIZE\n");
        return -1;
    }
    if (!c) {
        printf("tar875CreateCBuf: NULL cp\n");
        return -1;
    }
    // A semaphore the buffer already has is kept. If none can be created, the return comes before
    // cbufCount moves, so no index is used up.
    if (!c->sem) c->sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!c->sem) return -1;
    // Counting before use makes the indexes run from 1 to 255 and leaves slot 0 of cbufs and
    // cmdTable unfilled.
    int idx = ++t->cbufCount;
    c->ctrl = t;
    c->index = idx;
    memset(c->table, 0, sizeof c->table);
    c->table[TT_INDEX] = (UINT8)idx;
    tarEntrySet(c, TT_ST, 1, snBusAddr(&c->status));
    tarEntrySet(c, TT_MSG_OUT, 1, snBusAddr(c->msgOut));
    tarEntrySet(c, TT_CMD, 0, snBusAddr(c->cdb));
    // The three negotiation entries share ext and differ in length, since just one such message is
    // taken in at a time: SDTR leaves period and offset there, WDTR the width, and PPR five bytes
    // with the period first, the offset third and the width fourth.
    tarEntrySet(c, TT_SYNC, 2, snBusAddr(c->ext));
    tarEntrySet(c, TT_WIDE, 1, snBusAddr(c->ext));
    tarEntrySet(c, TT_PPR, 5, snBusAddr(c->ext));
    t->cbufs[idx] = c;
    // The table address must be in cmdTable before the index enters the free ring, because the
    // SCRIPT finds a buffer through its index.
    snPut32(reinterpret_cast<UINT8*>(&t->cmdTable[idx]), tarTableAddr(c));
    c->state = CMD_FREE;
    // Index 255 is the administrative buffer and stays out of the ring, so the SCRIPT cannot pick
    // it for a host's command.
    if (idx < TAR_ADMIN_INDEX) {
        int key = intLock();
        t->freeRing.idx[t->freeRing.wr] = (UINT8)idx;
        // The write index is a byte and the ring has 256 slots, so it wraps by itself from 255 to
        // 0. At most 254 buffers circulate, so a full ring cannot be mistaken for an empty one.
        t->freeRing.wr++;
        t->freeCount++;
        intUnlock(key);
    }
    return 0;
}

// ---- requests of the host side

int tar875_data_in_and_status(CBUF* c, void* buffer, int length, int status) {
    // With no data to move this turns into a plain status request, and the event log shows it as
    // one.
    if (length == 0) return tar875_status(c, status);
    UINT8 req = TAR_REQ_DATA_IN | TAR_REQ_STATUS;
    statusInto(c, status, &req);
    if (oddWide(c, length)) req |= TAR_REQ_ODD_WIDE;
    // Event words carry their code in the top byte and the length in the low 24 bits: 4096 bytes
    // are logged as 40001000h.
    return request(c, 0x40000000u | ((UINT32)length & 0xFFFFFF), req, buffer, length);
}

int tar875_data_in(CBUF* c, void* buffer, int length) {
    // Nothing goes to the SCRIPT for an empty transfer. The callback runs here, before the call
    // returns, so the caller must be ready for it; the buffer is not touched afterwards, since the
    // callback may have freed it.
    if (length == 0) {
        c->result = 0;
        if (c->callback) c->callback(c);
        return 0;
    }
    UINT8 req = TAR_REQ_DATA_IN;
    if (oddWide(c, length)) req |= TAR_REQ_ODD_WIDE;
    return request(c, 0x50000000u | ((UINT32)length & 0xFFFFFF), req, buffer, length);
}

int tar875_data_out_and_status(CBUF* c, void* buffer, int length, int status) {
    if (length == 0) return tar875_status(c, status);
    UINT8 req = TAR_REQ_DATA_OUT | TAR_REQ_STATUS;
    statusInto(c, status, &req);
    return request(c, 0x60000000u | ((UINT32)length & 0xFFFFFF), req, buffer, length);
}

int tar875_data_out(CBUF* c, void* buffer, int length) {
    // As in tar875_data_in, an empty transfer completes at once through the callback, inside this
    // call.
    if (length == 0) {
        c->result = 0;
        if (c->callback) c->callback(c);
        return 0;
    }
    return request(c, 0x70000000u | ((UINT32)length & 0xFFFFFF), TAR_REQ_DATA_OUT, buffer, length);
}

// Fetches the next CDB of a linked chain into the caller's buffer. It points the command entry,
// not the data entry, at that buffer and therefore does not go through request(). The buffer must
// stay valid until the SCRIPT has answered; tar875FreeCBuf points the entry back at cdb.
int tar875_GetLinkedCDB(CBUF* c, void* buffer, int length) {
    tarEntrySet(c, TT_CMD, (UINT32)length, snBusAddr(buffer));
    c->table[TT_STATE] &= (UINT8)~0x01;
    UINT8 req = TAR_REQ_LINKED;
    if (oddWide(c, length)) req |= TAR_REQ_ODD_WIDE;
    logEvent(c, 0xC0000000u | ((UINT32)length & 0xFFFFFF));
    ledOn(c);
    c->table[TT_REQ] = req;
    int r = tar875SendCmd(c);
    ledOff(c);
    return r;
}

int tar875_status(CBUF* c, int status) {
    UINT8 req = TAR_REQ_STATUS;
    statusInto(c, status, &req);
    return request(c, 0x80000000u | ((UINT32)status & 0xFF), req, nullptr, 0);
}

int tar875FreeCBuf(CBUF* c) {
    if (!c || !c->ctrl) return -1;
    TarCtrl* t = c->ctrl;
    int key = intLock();
    // Only a buffer held by the host side or aborted may be freed. In CMD_SCRIPTS the SCRIPT still
    // works with the table, and CMD_FREE means a second free, which would put the index into the
    // ring twice. Test and change share one interrupt lock, so two callers cannot both pass.
    if (c->state != CMD_ULP && c->state != CMD_ABORT) {
        intUnlock(key);
        return -1;
    }
    logEvent(c, 0xE0000000u);
    c->state = CMD_FREE;
    // The command entry is reset before the index is published, because a linked command may have
    // left it pointing at a caller's buffer.
    tarEntrySet(c, TT_CMD, 0, snBusAddr(c->cdb));
    // The administrative buffer is just marked free; it has no place in the ring.
    if (c->index != TAR_ADMIN_INDEX) {
        t->freeRing.idx[t->freeRing.wr] = (UINT8)c->index;
        t->freeRing.wr++;
    }
    intUnlock(key);
    return 0;
}

// The first INQUIRY byte for a LUN without a device. 3Fh says that a device could be there, 7Fh
// that none is supported. With devices at LUNs 0 and 5, LUN 3 gets 3Fh because 5 lies above it,
// and LUN 6 gets 7Fh. A non-null argument is the mark of a registered LUN, and an id without LUN 0
// counts as empty.
int tar875InvalType(CBUF* c) {
    TarCtrl* t = c->ctrl;
    const TarIdRec& r = t->ids[tarCbufId(c)];
    if (!r.argument[0]) return 0x7F;
    for (int l = tarCbufLun(c) + 1; l < 64; l++)
        if (r.argument[l]) return 0x3F;
    return 0x7F;
}

// ---- negotiation as target

void tarAgreedReset(TarCtrl* t, int id, UINT8 sxfer, UINT8 scntl3) {
    for (int i = 0; i < 16; i++) {
        // A negative id passes over this filter and so selects all sixteen. Tables of buffers
        // already in use are not changed here; they keep the values they were given.
        if (id >= 0 && i != id) continue;
        t->ids[i].sxfer = sxfer, t->ids[i].scntl3 = scntl3;
        for (auto& a : t->agreed[i]) a.sxfer = sxfer, a.scntl3 = scntl3;
    }
}

int tar896_sync_negotiate(CBUF* c) {
    TarCtrl* t = c->ctrl;
    TarIdRec& r = t->ids[tarCbufId(c)];
    // The agreement belongs to the pair of our id and the host, so hosts with different speeds do
    // not disturb each other.
    auto& a = t->agreed[tarCbufId(c)][tarCbufInitiator(c)];
    int period = c->ext[0], offset = c->ext[1];
    // What the host asks for is brought within the chip's limits, and the reply carries the
    // result. Period 8 with offset 64 is answered with period 10 and offset 31, the bytes 01 03 01
    // 0A 1F. Offset 0 means asynchronous, and the period is then answered as 0.
    if (offset > 31) offset = 31;
    // SDTR does not negotiate the width, so the wide bit of the present agreement is carried over.
    UINT8 wideBit = a.scntl3 & 0x08;
    UINT8 scntl3, sxfer;
    if (offset == 0) period = 0;
    else if (period < 10) period = 10;
    syncValues(t, period, offset, wideBit, 0x77, &scntl3, &sxfer);
    r.scntl3 = a.scntl3 = scntl3;
    r.sxfer = a.sxfer = sxfer;
    // The table is updated as well as the chip. The registers serve the connection that is open
    // now, the table the later times this buffer is taken up again.
    c->table[TT_SCNTL3] = scntl3;
    c->table[TT_SXFER] = sxfer;
    sysOutByte(t->regs + SCNTL3, scntl3);
    sysOutByte(t->regs + SXFER, sxfer);
    const UINT8 reply[5] = {0x01, 0x03, 0x01, (UINT8)period, (UINT8)offset};
    memcpy(c->negIn, reply, 5);
    negReply(c, 5, TA_SDTR);
    return 0;
}

int tar896_par_prot_negotiate(CBUF* c) {
    TarCtrl* t = c->ctrl;
    TarIdRec& r = t->ids[tarCbufId(c)];
    auto& a = t->agreed[tarCbufId(c)][tarCbufInitiator(c)];
    // Unlike SDTR, PPR sets the width as well, so it replaces an earlier wide agreement instead of
    // keeping it. A width code above 1 is answered as 0, which is 8 bits.
    int period = c->ext[0], offset = c->ext[2], width = c->ext[3] < 2 ? c->ext[3] : 0;
    if (offset > 31) offset = 31;
    if (offset == 0) period = 0;
    else if (period < 10) period = 10;
    UINT8 wideBit = width == 1 ? 0x08 : 0;
    UINT8 scntl3, sxfer;
    syncValues(t, period, offset, wideBit, 0x77, &scntl3, &sxfer);
    r.scntl3 = a.scntl3 = scntl3;
    r.sxfer = a.sxfer = sxfer;
    c->table[TT_SCNTL3] = scntl3;
    c->table[TT_SXFER] = sxfer;
    sysOutByte(t->regs + SCNTL3, scntl3);
    sysOutByte(t->regs + SXFER, sxfer);
    // The last byte holds the protocol options. It is answered with 0 whatever the host sent, so
    // none of them is agreed.
    const UINT8 reply[8] = {0x01, 0x06, 0x04, (UINT8)period, 0, (UINT8)offset, (UINT8)width, 0};
    memcpy(c->negIn, reply, 8);
    negReply(c, 8, TA_PPR);
    return 0;
}

int tar875_wide_negotiate(CBUF* c) {
    TarCtrl* t = c->ctrl;
    TarIdRec& r = t->ids[tarCbufId(c)];
    auto& a = t->agreed[tarCbufId(c)][tarCbufInitiator(c)];
    int e = c->ext[0];
    if (e >= 3) {
        // MESSAGE REJECT goes out at once, before the host's next message
        // or the command; the request bit alone would wait for a data or
        // status request and be overwritten by it.
        tarRejectMessage(c);
        return 0;
    }
    // Code 0 stays at 8 bits, and codes 1 and 2 both get 16 bits, answered as 1. An agreement of
    // 97h becomes 9Fh for wide, and 9Fh goes back to 97h for narrow.
    int w = e == 0 ? 0 : 1;
    // Starts from this host's own agreement and not from the id record, which may hold what
    // another host negotiated last.
    r.scntl3 = a.scntl3 = (UINT8)(w ? (a.scntl3 | 0x08) : (a.scntl3 & ~0x08));
    // A width negotiation ends the synchronous agreement, so transfers are asynchronous until the
    // host sends SDTR again.
    r.sxfer = a.sxfer = 0;
    c->table[TT_SCNTL3] = r.scntl3;
    c->table[TT_SXFER] = 0;
    sysOutByte(t->regs + SXFER, 0);
    sysOutByte(t->regs + SCNTL3, r.scntl3);
    const UINT8 reply[4] = {0x01, 0x02, 0x03, (UINT8)w};
    memcpy(c->negIn, reply, 4);
    negReply(c, 4, TA_WDTR);
    return 0;
}

// ---- event log

void logEvent(CBUF* c, UINT32 word) {
    int key = intLock();
    // The first 32 events are kept and later ones dropped, so the start of a command's history
    // survives. The lock keeps interrupt-level and task-level writers from taking the same slot.
    if (c->eventCount < TAR_EVENTS) c->events[c->eventCount++] = word;
    intUnlock(key);
}

int showEvents(CBUF* c) {
    if (!c) {
        errno = EINVAL;
        return -1;
    }
    int n = c->eventCount;
    if (n == 0) {
        printf("No Events\n");
        return 0;
    }
    if (n > TAR_EVENTS) {
        printf("Event Count too high (%d)\n", n);
        n = TAR_EVENTS;
    }
    for (int k = 0; k < n; k++) {
        printf("%d: %08xh: ", k, c->events[k]);
        for (const EventText* e = lEvents; e->text; e++)
            if (e->code == c->events[k] >> 24) printf("%s", e->text);
        printf("\n");
    }
    return 0;
}

void reportNoCallback(TarCtrl* t, CBUF* c, int code) {
    logEvent(c, 0xFF000000u | (UINT32)code);
    csLogMsg(t->producer, "ID %d LUN %d No Callback", tarCbufId(c), tarCbufLun(c));
    // tar875FreeCBuf refuses a buffer in CMD_SCRIPTS, so the state goes back to the host side
    // first; otherwise the buffer would be lost to the free ring. Call this only when the SCRIPT
    // has finished with the buffer.
    if (c->state == CMD_SCRIPTS) c->state = CMD_ULP;
    tar875FreeCBuf(c);
}

void ireport(void) {}

// ---- shell commands

namespace {
// Channels count from 1 to 16; a number outside that range gives null just like a channel without
// a controller, so the commands need one check.
TarCtrl* ctrlOf(int chan) { return chan >= 1 && chan <= 16 ? stSiopList[chan] : nullptr; }
}  // namespace

int tarShow(int chan, int, int, int, int, int) {
    TarCtrl* t = ctrlOf(chan);
    if (!t) {
        printf("No Target Controller found\n");
        return -1;
    }
    return t->show ? t->show(t) : 0;
}

int tar875ShowCtrl(TarCtrl* t) {
    if (!t) {
        errno = EINVAL;
        return -1;
    }
    printf("tar875: \n");
    bool any = false;
    for (int id = 0; id < 16; id++) {
        const TarIdRec& r = t->ids[id];
        // An id is listed only when LUN 0 has an argument, the same test as in tar875InvalType.
        if (!r.argument[0]) continue;
        if (!any) printf("ID SCNTL3 SYNC  LUNS\n--------------------\n");
        any = true;
        printf("%2d %02xh    %02xh    ", id, r.scntl3, r.sxfer);
        for (int l = 0; l < 64; l++)
            if (r.argument[l]) printf("%d ", l);
        printf("\n");
    }
    if (!any) printf("No Configured Devices\n");
    return 0;
}

int tarShowCmd(int chan, int index) {
    TarCtrl* t = ctrlOf(chan);
    if (!t) {
        printf("No Target Controller found\n");
        return -1;
    }
    if (index < 0 || index > 255) {
        printf("Invalid Index %d\n", index);
        return -1;
    }
    // Index 0 passes the range test above, but tar875CreateCBuf fills the slots from 1 up.
    CBUF* c = t->cbufs[index];
    if (!c) {
        printf("Null Command at Index %d\n", index);
        return -1;
    }
    const UINT8* tb = c->table;
    printf("Command %d: %p Index %d State %d\n", index, (void*)c, c->index, c->state);
    printf("SCSI CTRL %p\n", (void*)c->ctrl);
    printf("CDB       %02x %02x %02x %02x %02x %02x\n", c->cdb[0], c->cdb[1], c->cdb[2], c->cdb[3], c->cdb[4],
           c->cdb[5]);
    printf("SCSI Status %02xh\n", c->status);
    printf("Timeout     %d\n", c->timeout);
    printf("MSG OUT     %02x %02x\n", c->msgOut[0], c->msgOut[1]);
    printf("EXT OUT     %02x %02x %02x %02x %02x %02x\n", c->ext[0], c->ext[1], c->ext[2], c->ext[3], c->ext[4],
           c->ext[5]);
    printf("NEG IN     %02x %02x %02x %02x %02x %02x\n", c->negIn[0], c->negIn[1], c->negIn[2], c->negIn[3],
           c->negIn[4], c->negIn[5]);
    printf("MSG IN      %02x\n", c->msgIn);
    printf("Tables  %p\n", (const void*)tb);
    printf("SI SCID %d SDID %d XFER %02xh SCNTL3 %02xh\n", tb[TT_SCID] & 0x0F, tb[TT_SDID], tb[TT_SXFER],
           tb[TT_SCNTL3]);
    printf("FLAGS ID %02xh TagType %02xh Tag %02xh ids %02xh\n", tb[TT_IDENT], tb[TT_TAGTYPE], tb[TT_TAG],
           tb[TT_IDS]);
    printf("FLAGS IDX %d REQ %02xh RESP %02xh STATE %02xh\n", tb[TT_INDEX], tb[TT_REQ], tb[TT_RESP], tb[TT_STATE]);
    printf("ADMIN OPCODE %02xh ( %02xh %02xh %02xh %02xh )\n", tb[TT_ADMIN], tb[TT_ADMIN + 1], tb[TT_ADMIN + 2],
           tb[TT_ADMIN + 3], tb[TT_ADMIN + 4]);
    static const struct {
        const char* fmt;
        int off;
    } entries[] = {
        {"ST       0x%08lx -  %ld \n", TT_ST},     {"MSG_OUT  0x%08lx -  %ld \n", TT_MSG_OUT},
        {"CMD      0x%08lx -  %ld \n", TT_CMD},    {"SYNC     0x%08lx -  %ld \n", TT_SYNC},
        {"WIDE     0x%08lx -  %ld \n", TT_WIDE},   {"NEG IN   0x%08lx -  %ld \n", TT_NEG_IN},
        {"MSG IN   0x%08lx -  %ld \n", TT_MSG_IN}, {"DATA     0x%08lx -  %ld \n", TT_DATA},
    };
    for (const auto& e : entries)
        printf(e.fmt, (unsigned long)snGet32(tb + e.off + 4), (long)snGet32(tb + e.off));
    return showEvents(c);
}

int tarDump(int chan, int registers) {
    TarCtrl* t = ctrlOf(chan);
    // The target-mode flag is among the leading fields shared with the initiator's record. It is
    // tested before the rings are read, since they exist only in a target controller.
    if (!t || !(t->flags & 0x01)) return -2;
    if (t->show) t->show(t);
    printf("Free Next: %d %d \n", t->freeRing.rd, t->freeRing.wr);
    printf("In   Next: %d %d \n", t->inRing.rd, t->inRing.wr);
    printf("Out  Next: %d %d \n", t->outRing.rd, t->outRing.wr);
    // The low byte of the register printed below as SCRATCHH (5Ch + 4 * 6 = 74h) holds the index
    // of the SCRIPT's current buffer. That buffer is left out of the list and shown under its own
    // heading; 0 and the administrative index are not shown there.
    int cur = sysInByte(t->regs + 0x74);
    for (int k = 1; k < TAR_ADMIN_INDEX; k++)
        if (k != cur && t->cbufs[k] && t->cbufs[k]->state != CMD_FREE) tarShowCmd(chan, k);
    printf("---- Current ----\n");
    if (cur >= 1 && cur < TAR_ADMIN_INDEX && t->cbufs[cur]) tarShowCmd(chan, cur);
    if (registers) {
        printf("ISTAT   %02xh\n", sysInByte(t->regs + ISTAT));
        UINT32 dsp = sysPciInLong(t->regs + 0x2C);
        // The second number is the offset from the start of the loaded program, which can be
        // looked up in a SCRIPTS listing whatever the load address.
        printf("DSP     %08xh - %08xh\n", dsp, dsp - t->scriptAddr);
        printf("DSA     %08xh\n", sysPciInLong(t->regs + 0x10));
        printf("DBC     %08xh\n", sysPciInLong(t->regs + 0x24));
        printf("SCNTL3  %08xh\n", sysInByte(t->regs + SCNTL3));
        printf("SXFER   %08xh\n", sysInByte(t->regs + SXFER));
        static const char* const names[] = {"SCRATCHB %08xh\n", "SCRATCHC %08xh\n", "SCRATCHD %08xh\n",
                                            "SCRATCHE %08xh\n", "SCRATCHF %08xh\n", "SCRATCHG %08xh\n",
                                            "SCRATCHH %08xh\n", "SCRATCHI %08xh\n", "SCRATCHJ %08xh\n"};
        for (int k = 0; k < 9; k++) printf(names[k], sysPciInLong(t->regs + 0x5C + 4 * (UINT32)k));
    }
    return 0;
}

int tarShowTarget(int chan, int id) {
    TarCtrl* t = ctrlOf(chan);
    if (!t || id < 0 || id > 15) {
        printf("No Target Controller found\n");
        return -1;
    }
    printf("\nTarget ID %d\n", id);
    // These are the id record's values, the last agreement made under this id by any host, and not
    // the agreement of each host.
    printf("  scntl3 %02xh, sync %02xh\n", t->ids[id].scntl3, t->ids[id].sxfer);
    return 0;
}

int tarChanShow(int chan, int, int, int, int, int) {
    TarCtrl* t = ctrlOf(chan);
    if (!t) {
        printf("No device\n");
        return -1;
    }
    if (!t->ops.Show) {
        printf("Not a Target Channel (or no show funciton)\n");
        return -1;
    }
    return t->ops.Show(t);
}
