// The SIOP target-mode driver: the controller record of a target-mode
// channel, its command buffers (CBUF) with the table the target SCRIPTS
// program works with, and the operations the SCSI host side calls.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

struct TarCtrl;
struct CBUF;

// A LUN handler: called with (argument, event, cbuf); events 0 and 4 a new
// command (4: E8h/EAh with the link bit), 2 target reset, 3 LUN reset, 5
// abort task set, 6 abort task. Interrupt level or the driver's task; must
// not block.
typedef int (*TarHandler)(void* argument, int event, struct CBUF* cbuf);
typedef void (*CbufCallback)(struct CBUF* cbuf);

// Buffer states.
enum { CMD_STATE_NULL = 0, CMD_FREE = 1, CMD_ULP = 2, CMD_SCRIPTS = 3, CMD_ABORT = 4 };

// Requests (table REQ byte) and responses (RESP byte).
enum {
    TAR_REQ_ADMIN = 0x00, TAR_REQ_DATA_IN = 0x01, TAR_REQ_DATA_OUT = 0x02, TAR_REQ_STATUS = 0x04,
    TAR_REQ_ODD_WIDE = 0x20, TAR_REQ_REJECT = 0x40, TAR_REQ_LINKED = 0x80,
};

// The SCRIPT's table of a buffer (DSA), little-endian words.
enum {
    TT_SCID = 0, TT_SXFER = 1, TT_SDID = 2, TT_SCNTL3 = 3, TT_IDENT = 8, TT_TAGTYPE = 9, TT_TAG = 10, TT_IDS = 11,
    TT_INDEX = 12, TT_REQ = 13, TT_RESP = 14, TT_STATE = 15, TT_ADMIN = 16, TT_ST = 24, TT_MSG_OUT = 32,
    TT_CMD = 40, TT_SYNC = 48, TT_WIDE = 56, TT_PPR = 64, TT_NEG_IN = 72, TT_MSG_IN = 80, TT_DATA = 88,
    TT_SIZE = 96,
};

#define TAR_CBUF_POOL_SIZE 255
#define TAR_ADMIN_INDEX 255
#define TAR_EVENTS 32

struct CBUF {
    UINT32 unused[2];
    struct TarCtrl* ctrl;
    int index;             // 1-255
    int state;             // CMD_*
    UINT8 cdb[16];
    UINT8 status;          // SCSI status to send
    int timeout;
    SEM_ID sem;            // binary, created empty
    CbufCallback callback;  // when the SCRIPT has answered a request
    int result;            // 0 done, 1 aborted, 2 failed
    UINT8 msgOut[2];       // message bytes from the initiator
    UINT8 ext[6];          // extended message parameters
    UINT8 negIn[8];        // negotiation reply
    UINT8 msgIn;
    UINT8 pad[3];
    UINT8 table[TT_SIZE];  // the SCRIPT's table (4-byte aligned)
    UINT32 events[TAR_EVENTS];
    int eventCount;
    SNO sno;               // the host side's command object
};

struct TarIdRec {
    TarHandler handler[64];
    void* argument[64];
    UINT8 zero0, sxfer, zero1, scntl3;
    UINT32 zero[2];
};

// Rings of buffer indexes (in I/O memory; the SCRIPT reads and writes them).
struct TarRing {
    UINT8 rd, wr;
    UINT8 idx[256];
    UINT8 pad[2];
};

struct TarOps {
    int (*addDevice)(struct TarCtrl* ctrl, int id, int lun, TarHandler handler, void* argument);
    int (*remDevice)(struct TarCtrl* ctrl, int id, int lun);
    int (*data_in_and_status)(struct CBUF* cbuf, void* buffer, int length, int status);
    int (*data_in)(struct CBUF* cbuf, void* buffer, int length);
    int (*data_out_and_status)(struct CBUF* cbuf, void* buffer, int length, int status);
    int (*data_out)(struct CBUF* cbuf, void* buffer, int length);
    int (*GetLinkedCDB)(struct CBUF* cbuf, void* buffer, int length);
    int (*status)(struct CBUF* cbuf, int status);
    int (*FreeCBuf)(struct CBUF* cbuf);
    int (*InvalType)(struct CBUF* cbuf);
    int (*Show)(struct TarCtrl* ctrl);
    int (*sync_negotiate)(struct CBUF* cbuf);
    int (*par_prot_negotiate)(struct CBUF* cbuf);
    int (*init_siop)(struct TarCtrl* ctrl);
    int (*send_reset)(struct TarCtrl* ctrl);
};

// SCRIPT addresses kept by the driver.
enum { TA_CONTINUE, TA_SDTR, TA_WDTR, TA_PPR, TA_FAULT, TA_TM, TA_START, TA_IMMED, TA_COUNT };

// The leading fields, to termState, are laid out as the initiator
// controller's, which discovery and management read without knowing the
// kind of a channel's controller.
struct TarCtrl {
    UINT32 pciLocation;   // bus in bits 16-23
    UINT32 producer;      // chan << 16 | 0x120
    int chan;
    UINT32 hostId;        // the channel's id option, 7 when none (shown to management)
    INT32 altId;          // -1
    UINT32 word0;
    UINT8 maxTarget, maxLun, wide, maxOffset, speed, width;  // width 8 or 16
    UINT8 flags;          // bit 0 target mode, bit 5 termination off
    UINT8 busType;
    UINT8 termState;
    int chipType;         // 1010, or a 53C896
    int (*show)(struct TarCtrl* ctrl);
    struct TarOps ops;
    UINT32 regs;
    struct TarIdRec ids[16];
    UINT32 enabledIds;
    UINT32 scriptAddr;    // in on-chip RAM
    volatile UINT32 resetPending;
    int differential;
    UINT32 cmdTable[256];   // little-endian table addresses
    struct CBUF* cbufs[256];
    int cbufCount;
    SEM_ID adminSem;
    struct TarRing freeRing;
    int freeCount;
    struct TarRing inRing;
    struct TarRing outRing;
    UINT32 addr[TA_COUNT];
    // The transfer agreement with each host, by the SCSI id it selected and
    // its own id: a host's commands move at what that host negotiated. The
    // id records above keep the last agreement made under each id.
    struct {
        UINT8 sxfer, scntl3;
    } agreed[16][16];
    int restartIndex;     // the buffer whose data phase the host had sent again,
    int restarts;         // and how often (bounded by TAR_PHASE_RESTARTS)
};

// How often one command's data phase is sent again for the host's
// INITIATOR DETECTED ERROR or MESSAGE PARITY ERROR before the bus is reset.
#define TAR_PHASE_RESTARTS 3

PF_BEGIN_DECLS

extern struct TarCtrl* stSiopList[17];
extern const char* tar896TaskName;
extern int tar896TaskPriority, tar896TaskOptions, tar896TaskStackSize;
extern int scsiBurstDepth;

// ---- the controller (tar875.cpp)
// Creates a target-mode controller (I/O memory, its task, its interrupt);
// NULL with errno. Task level.
struct TarCtrl* tar896CtrlCreate(UINT32 regBase, UINT32* pciLocation, int channel, int speed, int offset,
                                 int wide);
// Initialises the chip, loads the program and starts it; 0, -1 for NULL.
int tar896CtrlInit(struct TarCtrl* ctrl);
int tar896_init_siop(struct TarCtrl* ctrl);
// The interrupt routine: the number of causes handled.
int tar875Intr(struct TarCtrl* ctrl);
void tar875Task(struct TarCtrl* ctrl);
void tar875HandleResponse(struct TarCtrl* ctrl, struct CBUF* cbuf);
// Registers a LUN handler (tells the SCRIPT the id; blocks on the
// administrative buffer); 0 or -1.
int tar875AddDevice(struct TarCtrl* ctrl, int id, int lun, TarHandler handler, void* argument);
int tar875RemDevice(struct TarCtrl* ctrl, int id, int lun);
int tar875CheckDevice(struct TarCtrl* ctrl, int id, int lun);
// Hands a buffer's request to the SCRIPT: 0, -2 bus reset pending, -3 aborted.
int tar875SendCmd(struct CBUF* cbuf);
int tar875_target_reset(struct CBUF* cbuf);
int tar875_lun_reset(struct CBUF* cbuf);
int tar875_abort_task_set(struct CBUF* cbuf);
int tar875_abort_task(struct CBUF* cbuf);
int tar875_bus_reset(struct TarCtrl* ctrl);
int tar875_send_reset(struct TarCtrl* ctrl);
int tar875_illegal_instr(struct TarCtrl* ctrl);
struct CBUF* tarGetAdminCmd(struct TarCtrl* ctrl);
int tarFreeAdminCmd(struct CBUF* cbuf);
void tar875CmdCallback(struct CBUF* cbuf);
int tar875CmdWait(struct CBUF* cbuf);
int tar875ShowCtrl(struct TarCtrl* ctrl);
int tar875Show(struct TarCtrl* ctrl);
// The chip register dump of both drivers' shows, from the register base.
int siopRegDump(UINT32 regs);
// The host side's periodic nexus check (task "stItlCheck").
void stCheckItl(void);

// ---- command buffers (tar875Cbuf.cpp)
int tar875CreateCBuf(struct TarCtrl* ctrl, struct CBUF* cbuf);
int tar875_data_in_and_status(struct CBUF* cbuf, void* buffer, int length, int status);
int tar875_data_in(struct CBUF* cbuf, void* buffer, int length);
int tar875_data_out_and_status(struct CBUF* cbuf, void* buffer, int length, int status);
int tar875_data_out(struct CBUF* cbuf, void* buffer, int length);
int tar875_GetLinkedCDB(struct CBUF* cbuf, void* buffer, int length);
int tar875_status(struct CBUF* cbuf, int status);
int tar875FreeCBuf(struct CBUF* cbuf);
int tar875InvalType(struct CBUF* cbuf);
int tar896_sync_negotiate(struct CBUF* cbuf);
int tar896_par_prot_negotiate(struct CBUF* cbuf);
int tar875_wide_negotiate(struct CBUF* cbuf);
void logEvent(struct CBUF* cbuf, UINT32 word);
int showEvents(struct CBUF* cbuf);
void reportNoCallback(struct TarCtrl* ctrl, struct CBUF* cbuf, int code);
void ireport(void);
int tarShow(int chan, int a2, int a3, int a4, int a5, int a6);
int tarShowCmd(int chan, int index);
int tarDump(int chan, int registers);
int tarShowTarget(int chan, int id);
int tarChanShow(int chan, int a2, int a3, int a4, int a5, int a6);

// Table helpers shared by the driver's files.
UINT32 tarTableAddr(struct CBUF* cbuf);
void tarEntrySet(struct CBUF* cbuf, int off, UINT32 count, UINT32 addr);
UINT32 tarEntryCount(struct CBUF* cbuf, int off);
// Starts the SCRIPT at a RAM address.
void tarSetDsp(struct TarCtrl* ctrl, UINT32 addr);
// Answers the host's last message with MESSAGE REJECT and goes on with the
// connection.
void tarRejectMessage(struct CBUF* c);
// The id byte: SCSI id (selected as) and the initiator.
inline int tarCbufId(const struct CBUF* c) { return c->table[TT_IDS] >> 4; }
inline int tarCbufInitiator(const struct CBUF* c) { return c->table[TT_IDS] & 0x0F; }
inline int tarCbufLun(const struct CBUF* c) { return c->table[TT_IDENT] & 0x3F; }
// Sets the agreement of every host under SCSI id `id` (-1: every id) and
// the id records to sxfer and scntl3.
void tarAgreedReset(struct TarCtrl* t, int id, UINT8 sxfer, UINT8 scntl3);

PF_END_DECLS
