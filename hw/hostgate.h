// The board's host gate: a TCP service on the host's loopback address
// through which a program outside the board drives the host initiators on
// the board's wires (a parallel SCSI initiator, Fibre Channel hosts, SSA
// hosts) and the storage units' fault injectors, so that system tests and
// operators reach the router as real hosts would.
//
// Board description:
//   [gate]
//   port = 9100        host port on 127.0.0.1 (none: no gate)
//
// The protocol: one request line (ASCII, at most 255 characters, ended by
// LF), one answer line "OK ..." or "ERR <text>". Numbers are decimal or
// 0x-prefixed hexadecimal.
//   scsi <bus> <id>                     a parallel SCSI initiator at id on
//                                       "scsi.N"                -> OK <h>
//   fc <port> <node> <port-name> <addr> a Fibre Channel host (the one the
//                                       description names with that port
//                                       name, else a new one)   -> OK <h>
//   ssa <adapter> <uid-hi> <uid-lo> <ret> <node>
//                                       an SSA host              -> OK <h>
//   ssadev <adapter> <id> add <uid-hi> <uid-lo>
//   ssadev <adapter> <id> remove
//                    an SSA device (its units: bus "ssa.N", that id) joins
//                    or leaves the adapter's web; the adapter announces it
//   login <h>        FC: PLOGI and PRLI; SSA: Query Node; SCSI: nothing
//   logout <h>       FC: LOGO
//   reset <h>        SCSI: bus reset; FC: target reset; SSA: device reset
//   cmd <h> <target> <lun> <attr> <dir> <len> <cdb-hex> [<timeout-ms>]
//       [tag=<n>] [msgs=<hex>]
//                    attr simple, ordered, head, untagged; dir in, out or
//                    none; with out, <len> bytes follow the line. Answer:
//                    "OK <status> <in-bytes> <sense-hex or ->", then the
//                    in-bytes. target is the SCSI id on a parallel bus and
//                    is ignored on FC and SSA.
//                    Parallel SCSI only: tag= gives the queue tag (else the
//                    host numbers its tags itself), msgs= the messages sent
//                    after IDENTIFY and the tag (negotiation, task
//                    management); a CDB of "-" (dir none, length 0) makes a
//                    message-only connection. The answer line of a parallel
//                    command ends with " msgin=<hex>": every message byte
//                    the target sent ("-" none); a status of -1: none came.
//   fault <bus> <id> <lun> check <key> <asc> <ascq> [<opcode> [<count>]]
//   fault <bus> <id> <lun> status <status> [<opcode> [<count>]]
//   fault <bus> <id> <lun> slow <ms> [<opcode> [<count>]]
//                    the answer comes ms milliseconds late
//   fault <bus> <id> <lun> hang|reset|drop|dropreset [<opcode> [<count>]]
//   fault <bus> <id> <lun> medium <lba>
//   fault <bus> <id> <lun> clear
//                    the injector of unit bus:id:lun ("scsi.0", "fc.1" ...)
//   fcdev add <port> <id> <node> <port-name> <addr>
//   fcdev remove <port> <id>
//                    a device port of units "fc.<port>" id joins or leaves
//                    the port's loop or fabric
//   fclink <port> down|up
//                    the port's link goes down (loop broken) or comes back
//   fcport <port>    the names the router gave the port's controller
//                                       -> OK <node-name> <port-name>
//   power           the writes that have reached the NVRAM and flash chips
//                                       -> OK <writes>
//   powercut <n>     the power goes after n more such writes: the board
//                    stops at once, as a board does whose power is cut
//   quit
#pragma once

#include "pf/types.h"

#define HW_GATE_LINE_MAX 256
#define HW_GATE_DATA_MAX (16u << 20)

enum HwGateOp {
    HW_GATE_SCSI = 1,
    HW_GATE_FC,
    HW_GATE_SSA,
    HW_GATE_LOGIN,
    HW_GATE_LOGOUT,
    HW_GATE_RESET,
    HW_GATE_CMD,
    HW_GATE_FAULT,
    HW_GATE_QUIT,
    HW_GATE_FCDEV_ADD,
    HW_GATE_FCDEV_REMOVE,
    HW_GATE_FCLINK,
    HW_GATE_FCPORT,
    HW_GATE_SSA_DEVICE,
    HW_GATE_POWER,
    HW_GATE_POWERCUT,
};

enum HwGateDir { HW_GATE_NONE = 0, HW_GATE_IN, HW_GATE_OUT };
enum HwGateAttr { HW_GATE_SIMPLE = 0, HW_GATE_ORDERED, HW_GATE_HEAD, HW_GATE_UNTAGGED };

// A request as parsed.
struct HwGateReq {
    int op;                 // HwGateOp
    char bus[16];           // scsi, fault
    int host;               // login, logout, reset, cmd
    int port, id, lun;      // fc port / ssa adapter; scsi id, cmd target, fault id; lun
    UINT64 name[2];         // fc node and port names
    UINT32 addr;            // fc address; ssa return address
    UINT32 uid[2];          // ssa, ssadev
    int add;                // ssadev: 1 add, 0 remove
    int node;               // ssa node byte; fclink: 1 down, 0 up
    int attr, dir;          // cmd
    UINT32 len;
    UINT8 cdb[16];
    int cdbLen;
    int timeoutMs;
    int fault;              // HwLuFaultKind, 0 clear
    int key, asc, ascq, status, opcode, count;
    UINT64 lba;
    int delayMs;            // slow
    int tag;                // cmd: queue tag, -1 the host's own
    UINT8 msgs[32];         // cmd: messages after IDENTIFY and tag
    int msgsLen;
};

PF_BEGIN_DECLS

// Parses one request line (without its LF). 0, or -1 with the reason in err.
STATUS hwGateParse(const char* line, struct HwGateReq* r, char* err, int errLen);
// Starts the service on 127.0.0.1:port (idempotent); -1 with a message on
// standard error when the port cannot be had.
STATUS hwGateStart(int port);

PF_END_DECLS
