// The SCSI-over-IP service: a host side on TCP port 52787. Each request is
// 22 bytes (a two-byte LUN address and a 20-byte CDB); each answer is a
// 40-byte header, with the data of a transfer after it or the client's data
// read after it. One IDEV serves the whole service, one nexus each router
// LUN 0..255 (kept in step with the device map's events) and one the
// command-and-control LUN.
#pragma once

#include "core/csSrvc.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define SOIP_PORT 52787
#define SOIP_REQ_SIZE 22
#define SOIP_CDB_SIZE 20
#define SOIP_HDR_SIZE 40
#define SOIP_SENSE_MAX 32
#define SOIP_LUNS 256

// Answer kinds (header byte 1).
#define SOIP_KIND_STATUS 0x01
#define SOIP_KIND_SENSE 0x03
#define SOIP_KIND_DATA_IN 0x10   // data to the client follows
#define SOIP_KIND_DATA_OUT 0x20  // the client must now send data

// Result word of a request that has had no status yet.
#define SOIP_NO_STATUS (-2)

// A request's LUN address, decoded.
enum { SOIP_ADDR_CC = 0, SOIP_ADDR_PERIPHERAL = 1, SOIP_ADDR_LOGICAL = 2, SOIP_ADDR_BAD_CC = 3,
       SOIP_ADDR_UNSUPPORTED = 4 };
typedef struct {
    int method;          // SOIP_ADDR_*
    UINT8 a, b;          // the two address bytes
    int lun;             // peripheral: router LUN
    int bus, target, unit;  // logical unit addressing
} SoipAddr;

PF_BEGIN_DECLS

extern ITL* soipItl[SOIP_LUNS];
extern ITL* bnxCCItl;
extern IDEV soipIdev;
extern int soipDebug;
extern int soipTaskId;
extern int soipConnections;
// Connections served at once (a client beyond them is closed at accept);
// soipSessions counts those open.
extern int soipMaxSessions;
extern int soipSessions;
// Seconds a client may take to send the data a command asks for, or to take
// an answer, before the command ends and the connection with it.
extern int soipPeerTimeout;
// Peers served: a list of addresses or subnets (a.b.c.d or a.b.c.d/bits,
// separated by blanks or commas), and "subnet" for the router's own subnet.
extern char soipAllowedPeers[256];
// Non-zero grants the peers served the control LUN's in-band management
// right (loading, backup reading, rebooting); factory value 0: a SCSI over
// IP client is a host without an access record and has no such right.
extern int soipInbandManage;

int soipInit(void);
void soipTargetEventNotify(CsEventMessage* msg, void* arg);
int soipIdevEntry(XACT* xact);
int soipIdevDone(SNO* sno);
int soipGetLuns(SNO* sno, void* buf, int len, int mode);
int soipWait(SNO* sno, int ticks);
int soipSnoCmd(SNO* sno);
int soipTask(void);
int soipServiceTask(int connection);

// ---- pure parts of the wire format
// Decodes the two address bytes of a request; the method.
int soipParseAddr(const UINT8* req, SoipAddr* out);
// Builds a 40-byte answer header.
void soipHeader(UINT8* hdr, int status, int kind, UINT32 length, const UINT8* sense, int senseLen);
// The 16-byte sense of a LUN without nexus, into sense.
void soipNoLunSense(UINT8* sense, UINT8 a, UINT8 b);
// TRUE when the peer address (network order) is one the setting allows.
// mask/addr: the router's own interface (network order; 0 when unknown).
BOOL soipPeerMatch(const char* allowed, UINT32 peer, UINT32 ownAddr, UINT32 ownMask);
BOOL soipPeerAllowed(UINT32 peer);

PF_END_DECLS
