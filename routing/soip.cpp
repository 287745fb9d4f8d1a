// The SCSI-over-IP service: the listening task, one task per connection,
// the IDEV operations that move a command's data and status over the
// connection, and the nexus table kept in step with the device map.
#include "routing/soip.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "pf/ifLib.h"
#include "pf/stdio.h"
#include "pf/sem.h"
#include "pf/sockLib.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"

ITL* soipItl[SOIP_LUNS];
ITL* bnxCCItl = nullptr;
IDEV soipIdev;
int soipDebug = 0;
int soipTaskId = -1;
int soipConnections = 0;
int soipSessions = 0;
int soipMaxSessions = 16;
int soipPeerTimeout = 30;
char soipAllowedPeers[256] = "127.0.0.1 subnet";
int soipInbandManage = 0;

namespace {

int soipEventHandle = -1;

// What one connection's commands share with the routing task that carries
// them: the CHECK CONDITION sense taken with the status, so that the client
// gets its own command's sense and no other's, and the mark that a read or
// write of the client failed and the stream is out of step.
struct SoipConn {
    int fd;
    SEM_ID sem;
    bool broken;
    UINT32 taken;  // bytes of the command's data the client has sent so far
    int senseLen;  // -1: no CHECK CONDITION sense taken
    UINT8 sense[SOIP_SENSE_MAX];
};

SoipConn* connCtx(SNO* sno) { return reinterpret_cast<SoipConn*>((uintptr_t)sno->idev_data[3]); }

void markBroken(SNO* sno) {
    SoipConn* c = connCtx(sno);
    if (c != nullptr) c->broken = true;
}

// Both directions of a connection give up on a client that neither sends
// nor takes data for soipPeerTimeout seconds; only the wait for the next
// request goes on without limit.
void setPeerTimeouts(int fd) {
    struct timeval tv = {soipPeerTimeout > 0 ? soipPeerTimeout : 30, 0};
    pf_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    pf_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool timedOut() { return errno == EWOULDBLOCK || errno == EAGAIN; }

// The IDEV's empty operations (what the default nullfunc does).
int soipNullOpt(IDEV*, void*) { return nullfunc(); }
int soipNullRsv(SNO*) { return nullfunc(); }

// A SOIP nexus's host words: [0] connections using it, [1] non-zero once the
// device map has withdrawn it (freed when the last user lets it go).
ITL* nexusNew(TDEV* tdev, bool markNoDevice) {
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    if (itl == nullptr) return nullptr;
    vcmInitITL(itl, tdev, &soipIdev);
    itl->flags &= ~ITL_FLAG_UA_PENDING;
    itl->flags |= ITL_FLAG_SOIP;
    // The service has no fast entry of its own: its slot holds the failing
    // default, so the fast path is never offered.
    if (soipIdev.ops.fastEntry == nullptr || soipIdev.ops.fastEntry == PF_FUNC(badfunc))
        itl->flags |= ITL_FLAG_SLOW_ONLY;
    if (markNoDevice && tdev != nullptr && tdev->DeviceType == TDEV_TYPE_NONE) itl->flags |= ITL_FLAG_NO_DEVICE;
    return itl;
}

// Takes the nexus of a slot for one command; NULL when there is none.
ITL* nexusHold(int slot) {
    UINT32 key = fastIntLock();
    ITL* itl = soipItl[slot];
    if (itl != nullptr) itl->hostWords[0]++;
    fastIntUnlock(key);
    return itl;
}

void nexusRelease(ITL* itl) {
    if (itl == nullptr || itl == bnxCCItl) return;
    UINT32 key = fastIntLock();
    bool last = --itl->hostWords[0] == 0 && itl->hostWords[1] != 0;
    fastIntUnlock(key);
    if (last) amemfree(itl);
}

// Reads or writes exactly n bytes; FALSE on failure, end of stream or a
// time-out of the socket.
bool recvAll(int fd, void* buf, int n) {
    UINT8* p = static_cast<UINT8*>(buf);
    while (n > 0) {
        ssize_t r = pf_recv(fd, p, (size_t)n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (int)r;
    }
    return true;
}

// Reads n bytes of the client's data and keeps none.
bool dropBytes(int fd, UINT32 n) {
    UINT8 sink[256];
    while (n > 0) {
        int k = n < sizeof sink ? (int)n : (int)sizeof sink;
        if (!recvAll(fd, sink, k)) return false;
        n -= (UINT32)k;
    }
    return true;
}

bool sendAll(int fd, const void* buf, int n) {
    const UINT8* p = static_cast<const UINT8*>(buf);
    while (n > 0) {
        ssize_t r = pf_send(fd, p, (size_t)n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (int)r;
    }
    return true;
}

// Sends the pieces in order as one stream write, so an answer's header, data
// and status leave in as few segments as the stream allows.
bool sendPieces(int fd, struct iovec* iov, int n) {
    while (n > 0) {
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)n;
        ssize_t r = pf_sendmsg(fd, &m, 0);
        if (r <= 0) return false;
        while (n > 0 && (size_t)r >= iov->iov_len) {
            r -= (ssize_t)iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<UINT8*>(iov->iov_base) + r;
            iov->iov_len -= (size_t)r;
        }
    }
    return true;
}

// The next request: an idle client is waited for as long as it stays
// connected; a time-out within the request ends the connection.
bool recvRequest(int fd, UINT8* req) {
    int got = 0;
    while (got < SOIP_REQ_SIZE) {
        ssize_t r = pf_recv(fd, req + got, (size_t)(SOIP_REQ_SIZE - got), 0);
        if (r < 0 && got == 0 && timedOut()) continue;
        if (r <= 0) return false;
        got += (int)r;
    }
    return true;
}

bool sendHeader(int fd, int status, int kind, UINT32 length, const UINT8* sense, int senseLen) {
    UINT8 hdr[SOIP_HDR_SIZE];
    soipHeader(hdr, status, kind, length, sense, senseLen);
    return sendAll(fd, hdr, SOIP_HDR_SIZE);
}

int connOf(SNO* sno) { return (int)sno->idev_data[2]; }

// The sense of a CHECK CONDITION being sent, taken from the nexus into the
// connection's own keeping and marked delivered on the nexus in one step.
void takeSense(SNO* sno) {
    SoipConn* c = connCtx(sno);
    ITL* itl = sno->itl;
    if (c == nullptr || itl == nullptr) return;
    UINT32 key = fastIntLock();
    int n = (itl->flags & ITL_FLAG_SENSE_VALID) ? (int)itl->senseLen : 0;
    if (n > SOIP_SENSE_MAX) n = SOIP_SENSE_MAX;
    if (n < 0) n = 0;
    memcpy(c->sense, itl->sense, (size_t)n);
    c->senseLen = n;
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    fastIntUnlock(key);
}

// The control LUN's nexus, made on first use while its TDEV exists.
ITL* ccNexus() {
    if (bnxCCItl == nullptr && bnxCCTdev != nullptr) bnxCCItl = nexusNew(bnxCCTdev, false);
    return bnxCCItl;
}

// Every nexus of the service whose device is tdev, under the fast lock.
template <class Fn>
void eachNexusOf(const TDEV* tdev, Fn fn) {
    UINT32 key = fastIntLock();
    for (int i = 0; i < SOIP_LUNS; i++)
        if (soipItl[i] != nullptr && soipItl[i]->tdev == tdev) fn(soipItl[i]);
    fastIntUnlock(key);
}

}  // namespace

void soipPostUa(ITL* from) {
    eachNexusOf(from->tdev, [from](ITL* itl) {
        if (itl != from) itl->flags |= ITL_FLAG_UA_PENDING;
    });
}

void soipClearUaAca(ITL* from) {
    eachNexusOf(from->tdev, [](ITL* itl) {
        itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_SENSE_REPEAT);
    });
}

namespace {

// The slot whose nexus has tdev as its device; -1 when none.
int slotOfTdev(const void* tdev) {
    for (int i = 0; i < SOIP_LUNS; i++)
        if (soipItl[i] != nullptr && soipItl[i]->tdev == tdev) return i;
    return -1;
}

UINT32 parseIp(const char* s, int len) {
    char t[20];
    if (len <= 0 || len >= (int)sizeof t) return 0xFFFFFFFFu;
    memcpy(t, s, (size_t)len);
    t[len] = 0;
    struct in_addr a;
    if (pf_inet_aton(t, &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

}  // namespace

extern "C" {

int soipParseAddr(const UINT8* req, SoipAddr* out) {
    memset(out, 0, sizeof *out);
    out->a = req[0];
    out->b = req[1];
    if (req[0] == 0x01) out->method = req[1] == 0 ? SOIP_ADDR_CC : SOIP_ADDR_BAD_CC;
    else if ((req[0] & 0xC0) == 0x00) out->method = SOIP_ADDR_PERIPHERAL, out->lun = req[1];
    else if ((req[0] & 0xC0) == 0x80) {
        out->method = SOIP_ADDR_LOGICAL;
        out->bus = req[1] >> 5;
        out->target = req[0] & 0x3F;
        out->unit = req[1] & 0x1F;
    } else out->method = SOIP_ADDR_UNSUPPORTED;
    return out->method;
}

void soipHeader(UINT8* hdr, int status, int kind, UINT32 length, const UINT8* sense, int senseLen) {
    memset(hdr, 0, SOIP_HDR_SIZE);
    hdr[1] = (UINT8)kind;
    if (kind == SOIP_KIND_STATUS || kind == SOIP_KIND_SENSE) hdr[0] = (UINT8)status;
    if (kind == SOIP_KIND_SENSE) {
        if (senseLen > SOIP_SENSE_MAX) senseLen = SOIP_SENSE_MAX;
        if (senseLen < 0) senseLen = 0;
        hdr[2] = (UINT8)senseLen;
        if (sense != nullptr) memcpy(hdr + 8, sense, (size_t)senseLen);
    } else if (kind == SOIP_KIND_DATA_IN || kind == SOIP_KIND_DATA_OUT) {
        bfPutBe32(hdr + 8, length);
    }
}

void soipNoLunSense(UINT8* s, UINT8 a, UINT8 b) {
    memset(s, 0, 16);
    s[0] = 0x70;
    s[2] = 5;    // ILLEGAL REQUEST
    s[7] = 8;    // additional length
    s[10] = a;   // command-specific information, third and fourth bytes
    s[11] = b;
    s[12] = 0x25;  // logical unit not supported
}

BOOL soipPeerMatch(const char* allowed, UINT32 peer, UINT32 ownAddr, UINT32 ownMask) {
    if (allowed == nullptr) return FALSE;
    const char* p = allowed;
    while (*p != 0) {
        while (*p == ' ' || *p == ',' || *p == '\t') p++;
        const char* start = p;
        while (*p != 0 && *p != ' ' && *p != ',' && *p != '\t') p++;
        int len = (int)(p - start);
        if (len == 0) continue;
        if (len == 6 && strncmp(start, "subnet", 6) == 0) {
            if (ownAddr != 0 && ownMask != 0 && (peer & ownMask) == (ownAddr & ownMask)) return TRUE;
            continue;
        }
        const char* slash = static_cast<const char*>(memchr(start, '/', (size_t)len));
        int ipLen = slash != nullptr ? (int)(slash - start) : len;
        UINT32 net = parseIp(start, ipLen);
        if (net == 0xFFFFFFFFu) continue;
        UINT32 mask = 0xFFFFFFFFu;
        if (slash != nullptr) {
            int bits = 0, digits = 0;
            for (const char* q = slash + 1; q < p; q++, digits++) {
                if (*q < '0' || *q > '9') { digits = -1; break; }
                bits = bits * 10 + (*q - '0');
                if (bits > 32) break;
            }
            if (digits <= 0 || bits > 32) continue;
            mask = bits == 0 ? 0 : pf_htonl(0xFFFFFFFFu << (32 - bits));
        }
        if ((peer & mask) == (net & mask)) return TRUE;
    }
    return FALSE;
}

BOOL soipPeerAllowed(UINT32 peer) {
    char ip[20] = {0};
    UINT32 own = 0, mask = 0;
    int m = 0;
    if (ifAddrGet(const_cast<char*>("korEmac0"), ip) == OK) own = parseIp(ip, (int)strnlen(ip, 16));
    if (own == 0xFFFFFFFFu) own = 0;
    if (ifMaskGet(const_cast<char*>("korEmac0"), &m) == OK) mask = pf_htonl((UINT32)m);
    return soipPeerMatch(soipAllowedPeers, peer, own, mask);
}

int soipInit(void) {
    memset(soipItl, 0, sizeof soipItl);
    memset(&soipIdev, 0, sizeof soipIdev);
    soipIdev.handle = nullptr;
    soipIdev.ops.entry = soipIdevEntry;
    soipIdev.ops.fastEntry = PF_FUNC(badfunc);
    soipIdev.ops.done = soipIdevDone;
    soipIdev.ops.scsiOpt = soipNullOpt;
    soipIdev.ops.getLuns = soipGetLuns;
    soipIdev.ops.clearRsv = soipNullRsv;
    // Devices presented before the service started get their nexus now.
    for (int lun = 0; lun < SOIP_LUNS && lun < MAP_MAX_DEVS; lun++) {
        MapDevice* e = mapDevTable[lun].linked;
        if (e != nullptr && e->inUse && e->handle != nullptr && e->devId == lun)
            soipItl[lun] = nexusNew(static_cast<TDEV*>(e->handle), true);
    }
    csRegEventNotify(MAP_EVCLASS, CS_ANY, soipTargetEventNotify, nullptr, CS_NOTIFY_ASAP, &soipEventHandle);
    int tid = taskSpawn("soipd", 80, 0, 4096, PF_FUNC(soipTask));
    if (tid == -1) {
        printf("soipInit: taskSpawn\n");
        return -1;
    }
    soipTaskId = tid;
    return tid;
}

void soipTargetEventNotify(CsEventMessage* msg, void*) {
    int code = msg->evCode.get();
    UINT32 lun = csEvWord(msg, 0);
    if (lun >= SOIP_LUNS) return;
    if (code == MAP_EV_PRESENTED) {
        TDEV* tdev = reinterpret_cast<TDEV*>((uintptr_t)csEvWord(msg, 1));
        if (soipItl[lun] != nullptr || tdev == nullptr) return;
        ITL* itl = nexusNew(tdev, true);
        UINT32 key = fastIntLock();
        if (soipItl[lun] == nullptr) soipItl[lun] = itl, itl = nullptr;
        fastIntUnlock(key);
        if (itl != nullptr) amemfree(itl);
    } else if (code == MAP_EV_WITHDRAWN) {
        // Only the device the event names leaves the slot: a device already
        // presented there in its place stays.
        void* gone = reinterpret_cast<void*>((uintptr_t)csEvWord(msg, 1));
        UINT32 key = fastIntLock();
        ITL* itl = soipItl[lun];
        if (itl != nullptr && gone != nullptr && itl->tdev != gone) itl = nullptr;
        if (itl != nullptr) soipItl[lun] = nullptr;
        bool now = itl != nullptr && itl->hostWords[0] == 0;
        if (itl != nullptr && !now) itl->hostWords[1] = 1;  // the last user frees it
        fastIntUnlock(key);
        if (now) amemfree(itl);
    }
}

int soipIdevEntry(XACT* xact) {
    SNO* sno = xact->sno;
    int fd = connOf(sno);
    INT32* result = reinterpret_cast<INT32*>(&sno->idev_data[1]);
    UINT32 f = xact->flags;
    bool status = (f & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED)) != 0;
    // A CHECK CONDITION's sense header is sent by the connection task, with
    // the sense taken here: the nexus is shared by every connection to the
    // LUN, and its sense is this command's only until its next command.
    bool statusHeader = status && xact->status != 2;
    // Once a read or write of the client failed, nothing more goes to it:
    // a client that takes nothing holds the routing task no longer.
    SoipConn* conn = connCtx(sno);
    if (conn != nullptr && conn->broken) return *result = -1, -1;
    if (status && xact->status == 2) takeSense(sno);
    UINT8 dataHdr[SOIP_HDR_SIZE], statusHdr[SOIP_HDR_SIZE];
    struct iovec iov[3];
    int n = 0;
    if (statusHeader) soipHeader(statusHdr, xact->status, SOIP_KIND_STATUS, 0, nullptr, 0);
    if ((f & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST)) && xact->length > 0) {
        bool in = (f & XACT_GET_DATA_FROM_HOST) != 0;
        // The client sends its data in order: a piece asked for past what
        // it has sent so far takes the bytes before it too, and drops them.
        UINT32 skip = in && conn != nullptr && xact->offset > conn->taken ? xact->offset - conn->taken : 0;
        soipHeader(dataHdr, 0, in ? SOIP_KIND_DATA_OUT : SOIP_KIND_DATA_IN, skip + (UINT32)xact->length, nullptr,
                   0);
        iov[n++] = {dataHdr, SOIP_HDR_SIZE};
        if (in) {
            if (!sendPieces(fd, iov, n)) return markBroken(sno), *result = -1, -1;
            n = 0;
            if (!dropBytes(fd, skip) || !recvAll(fd, xact->buffer, xact->length))
                return printf("fioRead\n"), markBroken(sno), *result = -1, -1;
            if (conn != nullptr) conn->taken += skip + (UINT32)xact->length;
        } else {
            // The data and the status after it go out in one write.
            iov[n++] = {xact->buffer, (size_t)xact->length};
            if (statusHeader) iov[n++] = {statusHdr, SOIP_HDR_SIZE};
            if (!sendPieces(fd, iov, n)) {
                printf("soip: write\n");
                markBroken(sno);
                return *result = -1, -1;
            }
            if (status) *result = xact->status;
            return 0;
        }
    }
    if (status) {
        *result = xact->status;
        if (statusHeader && !sendAll(fd, statusHdr, SOIP_HDR_SIZE)) return markBroken(sno), *result = -1, -1;
    }
    return 0;
}

int soipIdevDone(SNO* sno) {
    semGive(reinterpret_cast<SEM_ID>((uintptr_t)sno->idev_data[0]));
    return 0;
}

int soipGetLuns(SNO*, void* out, int size, int mode) {
    UINT8* buf = static_cast<UINT8*>(out);
    int n = 0;
    for (int slot = 0; slot < SOIP_LUNS; slot++) {
        ITL* itl = soipItl[slot];
        if (itl == nullptr || itl->tdev == nullptr) continue;
        if (8 + 8 * (n + 1) > size) break;
        UINT8* e = buf + 8 + 8 * n;
        memset(e, 0, 8);
        e[0] = 0x00;
        e[1] = (UINT8)slot;
        if (mode == 2) e[0] = 0x40;
        if (mode == 1) {
            int chan = 0, id = 0, lun = 0;
            UINT32 hi, lo;
            TDEV* t = itl->tdev;
            if (vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo) == 0) {
                if (t->CtrlType == TDEV_CTRL_SCSI) {
                    e[0] = (UINT8)(0x80 | id);
                    e[1] = (UINT8)(lun | chan << 5);
                } else if (t->CtrlType == TDEV_CTRL_SSA || t->CtrlType == TDEV_CTRL_FC) {
                    if (id <= 31) {
                        e[0] = (UINT8)(0xA0 | id);
                        e[1] = (UINT8)(lun | chan << 5);
                    } else {
                        e[0] = 0x40;
                    }
                }
            }
        }
        n++;
    }
    if (size >= 8) {
        bfPutBe32(buf, (UINT32)(8 * n));
        memset(buf + 4, 0, 4);
    }
    return 8 * n + 8;
}

int soipWait(SNO* sno, int ticks) {
    semTake(reinterpret_cast<SEM_ID>((uintptr_t)sno->idev_data[0]), ticks);
    return 0;
}

int soipSnoCmd(SNO* sno) {
    sno->idev_data[1] = (UINT32)SOIP_NO_STATUS;
    // Submitted and waited for with no switch in between: the routing task
    // takes the command once this task waits, and this task comes back
    // behind the other connections of its priority, by when its client's
    // next request has usually come, instead of running again before them
    // only to find nothing to read.
    taskLock();
    int r = vcmCmd(sno);
    if (r == -1) {
        taskUnlock();
        printf("soip: vcmCmd\n");
        return -1;
    }
    if (r != 0) return taskUnlock(), r;  // a status returned at once
    soipWait(sno, WAIT_FOREVER);
    taskUnlock();
    return (INT32)sno->idev_data[1];
}

int soipTask(void) {
    int s = pf_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return printf("soip: socket\n"), -1;
    int one = 1;
    pf_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = pf_htons(SOIP_PORT);
    a.sin_addr.s_addr = INADDR_ANY;
    if (pf_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return printf("soip: bind\n"), pf_close(s), -1;
    if (pf_listen(s, 4) != 0) return printf("soip: listen\n"), pf_close(s), -1;
    bool told = false;
    for (;;) {
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int c = pf_accept(s, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (c < 0) {
            // Out of descriptors or buffers for the moment: the service
            // stays, and takes the connection once they come back.
            if (!told) printf("soip: accept\n");
            told = true;
            taskDelay(sysClkRateGet() / 4 > 0 ? sysClkRateGet() / 4 : 1);
            continue;
        }
        told = false;
        char text[INET_ADDR_LEN];
        inet_ntoa_b(peer.sin_addr, text);
        if (!soipPeerAllowed(peer.sin_addr.s_addr)) {
            printf("soip: connection from %s refused\n", text);
            csLogMsg(0, "soip: refused %s", text);
            pf_close(c);
            continue;
        }
        // The descriptors the service may hold are bounded, so that the
        // other services always have theirs.
        UINT32 key = fastIntLock();
        bool full = soipMaxSessions > 0 && soipSessions >= soipMaxSessions;
        if (!full) soipSessions++;
        fastIntUnlock(key);
        if (full) {
            printf("soip: connection from %s refused, %d connections\n", text, soipMaxSessions);
            pf_close(c);
            continue;
        }
        // Each answer goes out in a few writes (header, data, status):
        // without this the peer's delayed acknowledgement holds every one.
        int nodelay = 1;
        pf_setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        setPeerTimeouts(c);
        char name[16];
        snprintf(name, sizeof name, "soip%d", soipConnections++);
        if (taskSpawn(name, 100, 0, 10000, PF_FUNC(soipServiceTask), c) == -1) {
            printf("soipTask: taskSpawn\n");
            pf_close(c);
            key = fastIntLock();
            soipSessions--;
            fastIntUnlock(key);
        }
    }
}

namespace {

// A CDB whose control byte asks for NACA: the client has no way to clear
// an ACA (no CLEAR ACA, no ACA task attribute), and the nexus is every
// client's; such a command is refused without reaching the nexus. Fills the
// ILLEGAL REQUEST sense pointing at the bit; FALSE for any other CDB.
bool nacaRefused(const UINT8* cdb, UINT8* sense) {
    int pos = vcmControlPosition(cdb[0]);
    if (pos < 0 || !(cdb[pos] & 0x04)) return false;
    memset(sense, 0, 18);
    sense[0] = 0x70;
    sense[2] = 5;
    sense[7] = 10;
    sense[12] = 0x24;
    sense[15] = 0xCA;  // SKSV, in the CDB, bit 2
    sense[17] = (UINT8)pos;
    return true;
}

void serveConnection(SoipConn* conn, UINT8* req) {
    int fd = conn->fd;
    while (recvRequest(fd, req)) {
        SoipAddr ad;
        int slot = -1;
        ITL* itl = nullptr;
        switch (soipParseAddr(req, &ad)) {
        case SOIP_ADDR_BAD_CC:
            printf("Invlaid LUN Requested %02x%02xh\n", 1, ad.b);
            return;
        case SOIP_ADDR_CC:
            itl = ccNexus();
            break;
        case SOIP_ADDR_PERIPHERAL:
            slot = ad.lun;
            break;
        case SOIP_ADDR_LOGICAL: {
            void* dev = mapFindScsiDev(ad.bus, ad.target, ad.unit);
            if (dev == nullptr) {
                printf("No Device %d.%d.%d\n", ad.bus, ad.target, ad.unit);
                return;
            }
            slot = slotOfTdev(dev);
            if (slot < 0) {
                printf("Invalid Lun %d\n", SOIP_LUNS);
                return;
            }
            break;
        }
        default:
            printf("Unknown Address or Method (%02xh/%02xh)\n", ad.a, ad.b);
            return;
        }
        if (soipDebug > 1) printf("LUN %02x%02xh\n", ad.a, ad.b);
        if (slot >= 0) itl = nexusHold(slot);
        if (itl == nullptr) {
            if (soipDebug > 0) printf("No ITL for LUN %d\n", slot);
            UINT8 sense[16];
            soipNoLunSense(sense, ad.a, ad.b);
            if (!sendHeader(fd, 2, SOIP_KIND_SENSE, 0, sense, 16)) return;
            continue;
        }
        UINT8 naca[18];
        if (nacaRefused(req + 2, naca)) {
            nexusRelease(itl);
            if (!sendHeader(fd, 2, SOIP_KIND_SENSE, 0, naca, 18)) return;
            continue;
        }
        SNO* sno = vcmAllocSno();
        if (sno == nullptr) {
            printf("Failed to alloc SNO\n");
            nexusRelease(itl);
            return;
        }
        sno->itl = itl;
        sno->reqType = SCSIREQ_CMD;
        sno->tag = 0;
        sno->taskAttr = SNO_TASK_SIMPLE;
        sno->cdb = req + 2;
        sno->cdbLen = SOIP_CDB_SIZE;
        sno->buffer = nullptr;
        semTake(conn->sem, NO_WAIT);  // nothing left over from the last command
        conn->senseLen = -1;
        conn->taken = 0;
        sno->idev_data[0] = (UINT32)(uintptr_t)conn->sem;
        sno->idev_data[1] = (UINT32)SOIP_NO_STATUS;
        sno->idev_data[2] = (UINT32)fd;
        sno->idev_data[3] = (UINT32)(uintptr_t)conn;
        if (soipDebug > 0) vcmCdbShow(sno);
        bool immediate = false;
        int r = soipSnoCmd(sno);
        if (r != -1 && r != SOIP_NO_STATUS && r != 2 && (INT32)sno->idev_data[1] == SOIP_NO_STATUS) {
            immediate = true;  // precheck status or ACA ACTIVE, returned at once
        }
        if (r == 2 && conn->senseLen < 0) takeSense(sno);  // a CHECK CONDITION returned at once
        if (conn->broken) {
            // A read or write of the client failed or timed out: the stream
            // is out of step and the connection ends.
        } else if (immediate) {
            sendHeader(fd, r, SOIP_KIND_STATUS, 0, nullptr, 0);
        } else if (r == -1) {
            printf("soip: soipSnoCmd\n");
        } else if (r == SOIP_NO_STATUS) {
            // No status was ever sent (the command was aborted): the client
            // still gets an answer, ABORTED COMMAND.
            if (soipDebug > 0) printf("No status Returned\n");
            UINT8 sense[18] = {0x70, 0, 0x0B, 0, 0, 0, 0, 10};
            sendHeader(fd, 2, SOIP_KIND_SENSE, 0, sense, 18);
        } else if (r == 2) {
            int n = conn->senseLen > 0 ? conn->senseLen : 0;
            if (n > 0) {
                if (soipDebug > 0) printf("sense %02x/%02x/%02x\n", conn->sense[2] & 0xF, conn->sense[12], conn->sense[13]);
                sendHeader(fd, 2, SOIP_KIND_SENSE, 0, conn->sense, n);
                vcmPostSense(sno, itl->tdev, conn->sense, n);
                vcmPostUa(itl, conn->sense, n);
            } else {
                sendHeader(fd, 2, SOIP_KIND_STATUS, 0, nullptr, 0);
            }
        }
        vcmFreeSno(sno);
        nexusRelease(itl);
        if (conn->broken) return;
    }
}

}  // namespace

int soipServiceTask(int fd) {
    UINT8* req = static_cast<UINT8*>(amemcalloc(1, SOIP_REQ_SIZE, AMEM_IO));
    // The connection's commands run one at a time: one completion semaphore
    // serves them all.
    SEM_ID sem = req != nullptr ? semBCreate(SEM_Q_FIFO, SEM_EMPTY) : nullptr;
    if (sem != nullptr) {
        SoipConn conn;
        memset(&conn, 0, sizeof conn);
        conn.fd = fd;
        conn.sem = sem;
        conn.senseLen = -1;
        serveConnection(&conn, req);
        semDelete(sem);
        if (conn.broken) {
            // What is still queued for a client that stopped taking it is
            // dropped with the connection, not kept for it.
            struct linger l = {1, 0};
            pf_setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    if (req != nullptr) amemfree(req);
    pf_close(fd);
    UINT32 key = fastIntLock();
    if (soipSessions > 0) soipSessions--;
    fastIntUnlock(key);
    return 0;
}

}  // extern "C"
