// The host gate: request parsing, the service's connections, and the
// wires' host operations (see hw/hostgate.h).
#include "hw/hostgate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hw/fc/isp.h"
#include "hw/powercut.h"
#include "hw/scsi/lu.h"
#include "hw/scsi_host.h"
#include "hw/siop.h"
#include "hw/ssa/ssa.h"

namespace {

// ---- parsing

struct Words {
    const char* w[16];
    char store[HW_GATE_LINE_MAX];
    int n = 0;
};

bool split(const char* line, Words& ws) {
    size_t len = strlen(line);
    if (len >= sizeof ws.store) return false;
    memcpy(ws.store, line, len + 1);
    char* save = nullptr;
    for (char* t = strtok_r(ws.store, " \t\r", &save); t; t = strtok_r(nullptr, " \t\r", &save)) {
        if (ws.n == 16) return false;
        ws.w[ws.n++] = t;
    }
    return true;
}

bool number(const char* s, UINT64 max, UINT64* v) {
    if (!s || !*s || *s == '-' || *s == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s, &end, 0);
    if (errno || *end || x > max) return false;
    *v = x;
    return true;
}

template <typename T>
bool num(const char* s, UINT64 max, T* out) {
    UINT64 v;
    if (!number(s, max, &v)) return false;
    *out = (T)v;
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool busName(const char* s, char* out, size_t n) {
    int k = -1;
    char tail = 0;
    if (strlen(s) >= n) return false;
    if (sscanf(s, "scsi.%d%c", &k, &tail) != 1 && sscanf(s, "fc.%d%c", &k, &tail) != 1 &&
        sscanf(s, "ssa.%d%c", &k, &tail) != 1)
        return false;
    if (k < 0 || k > 15) return false;
    snprintf(out, n, "%s", s);
    return true;
}

int fail(char* err, int errLen, const char* what) {
    if (err && errLen > 0) snprintf(err, (size_t)errLen, "%s", what);
    return ERROR;
}

int parseFault(const Words& ws, HwGateReq* r, char* err, int errLen) {
    if (ws.n < 5) return fail(err, errLen, "fault <bus> <id> <lun> <kind> ...");
    if (!busName(ws.w[1], r->bus, sizeof r->bus)) return fail(err, errLen, "bad bus (scsi.N, fc.N or ssa.N)");
    if (!num(ws.w[2], 255, &r->id) || !num(ws.w[3], 7, &r->lun)) return fail(err, errLen, "bad id or lun");
    const char* k = ws.w[4];
    int at = 5;
    r->opcode = -1;
    if (!strcmp(k, "clear")) {
        r->fault = HW_LU_FAULT_NONE;
        return ws.n == 5 ? OK : fail(err, errLen, "clear takes nothing more");
    }
    if (!strcmp(k, "check")) {
        r->fault = HW_LU_FAULT_CHECK;
        if (ws.n < 8 || !num(ws.w[5], 15, &r->key) || !num(ws.w[6], 255, &r->asc) || !num(ws.w[7], 255, &r->ascq))
            return fail(err, errLen, "check <key> <asc> <ascq>");
        at = 8;
    } else if (!strcmp(k, "status")) {
        r->fault = HW_LU_FAULT_STATUS;
        if (ws.n < 6 || !num(ws.w[5], 255, &r->status)) return fail(err, errLen, "status <status>");
        at = 6;
    } else if (!strcmp(k, "slow")) {
        r->fault = HW_LU_FAULT_SLOW;
        if (ws.n < 6 || !num(ws.w[5], 3600000, &r->delayMs)) return fail(err, errLen, "slow <ms>");
        at = 6;
    } else if (!strcmp(k, "hang")) {
        r->fault = HW_LU_FAULT_HANG;
    } else if (!strcmp(k, "reset")) {
        r->fault = HW_LU_FAULT_RESET;
    } else if (!strcmp(k, "drop")) {
        r->fault = HW_LU_FAULT_DROP;
    } else if (!strcmp(k, "dropreset")) {
        r->fault = HW_LU_FAULT_DROP_RESET;
    } else if (!strcmp(k, "medium")) {
        r->fault = HW_LU_FAULT_MEDIUM;
        if (ws.n != 6 || !num(ws.w[5], ~0ull, &r->lba)) return fail(err, errLen, "medium <lba>");
        return OK;
    } else {
        return fail(err, errLen, "fault kinds: check, status, slow, hang, reset, drop, dropreset, medium, clear");
    }
    if (ws.n > at && !num(ws.w[at], 255, &r->opcode)) return fail(err, errLen, "bad operation code");
    if (ws.n > at + 1 && !num(ws.w[at + 1], 1000000, &r->count)) return fail(err, errLen, "bad count");
    if (ws.n > at + 2) return fail(err, errLen, "too many words");
    return OK;
}

bool hexBytes(const char* h, UINT8* out, int max, int* len) {
    size_t n = strlen(h);
    if (n == 0 || n % 2 || n > (size_t)max * 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        int a = hexDigit(h[i]), b = hexDigit(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out[i / 2] = (UINT8)(a << 4 | b);
    }
    *len = (int)(n / 2);
    return true;
}

int parseCmd(const Words& ws, HwGateReq* r, char* err, int errLen) {
    if (ws.n < 8) return fail(err, errLen, "cmd <h> <target> <lun> <attr> <dir> <len> <cdb> [<ms>] [tag=<n>] [msgs=<hex>]");
    if (!num(ws.w[1], 1000000, &r->host) || !num(ws.w[2], 255, &r->id) || !num(ws.w[3], 16383, &r->lun))
        return fail(err, errLen, "bad host, target or lun");
    static const char* const attrs[] = {"simple", "ordered", "head", "untagged"};
    r->attr = -1;
    for (int a = 0; a < 4; a++)
        if (!strcmp(ws.w[4], attrs[a])) r->attr = a;
    if (r->attr < 0) return fail(err, errLen, "attr is simple, ordered, head or untagged");
    static const char* const dirs[] = {"none", "in", "out"};
    r->dir = -1;
    for (int d = 0; d < 3; d++)
        if (!strcmp(ws.w[5], dirs[d])) r->dir = d;
    if (r->dir < 0) return fail(err, errLen, "dir is in, out or none");
    if (!num(ws.w[6], HW_GATE_DATA_MAX, &r->len)) return fail(err, errLen, "bad length (at most 16 MiB)");
    if (r->dir == HW_GATE_NONE && r->len) return fail(err, errLen, "no data with dir none");
    if (!strcmp(ws.w[7], "-")) {
        if (r->dir != HW_GATE_NONE) return fail(err, errLen, "a message-only connection moves no data");
        r->cdbLen = 0;
    } else if (!hexBytes(ws.w[7], r->cdb, 16, &r->cdbLen)) {
        return fail(err, errLen, "the CDB is 1 to 16 bytes in hexadecimal");
    }
    r->timeoutMs = 30000;
    r->tag = -1;
    int at = 8;
    if (ws.n > at && !strchr(ws.w[at], '=')) {
        if (!num(ws.w[at], 3600000, &r->timeoutMs)) return fail(err, errLen, "bad time-out");
        at++;
    }
    bool tagSeen = false, msgsSeen = false;
    for (; at < ws.n; at++) {
        const char* w = ws.w[at];
        if (!strncmp(w, "tag=", 4) && !tagSeen) {
            tagSeen = true;
            if (!num(w + 4, 255, &r->tag)) return fail(err, errLen, "tag= takes 0 to 255");
        } else if (!strncmp(w, "msgs=", 5) && !msgsSeen) {
            msgsSeen = true;
            if (!hexBytes(w + 5, r->msgs, (int)sizeof r->msgs, &r->msgsLen))
                return fail(err, errLen, "msgs= takes 1 to 32 bytes in hexadecimal");
        } else {
            return fail(err, errLen, "after the time-out: tag=<n> and msgs=<hex>, each once");
        }
    }
    if (r->cdbLen == 0 && r->msgsLen == 0) return fail(err, errLen, "a message-only connection needs msgs=");
    return OK;
}

// ---- hosts

struct GateHost {
    int wire;  // HW_GATE_SCSI, _FC, _SSA
    HwScsiHost* scsi = nullptr;
    HwFcHost* fc = nullptr;
    HwSsaHost* ssa = nullptr;
    std::mutex start;          // one selection at a time from this host
    std::atomic<int> tag{0};
    int users = 0;             // requests serving it now (under hostsLock)
    bool released = false;     // its connection has ended: no more requests
};

std::mutex hostsLock;
std::vector<std::unique_ptr<GateHost>> hosts;

// A host for the time of one request; empty when there is none or its
// connection has ended.
class HostUse {
   public:
    explicit HostUse(int h) {
        std::lock_guard<std::mutex> lk(hostsLock);
        GateHost* g = h >= 1 && h <= (int)hosts.size() ? hosts[(size_t)h - 1].get() : nullptr;
        if (g && !g->released) {
            g->users++;
            g_ = g;
        }
    }
    ~HostUse() {
        std::lock_guard<std::mutex> lk(hostsLock);
        if (g_) g_->users--;
    }
    HostUse(const HostUse&) = delete;
    HostUse& operator=(const HostUse&) = delete;
    GateHost* get() const { return g_; }

   private:
    GateHost* g_ = nullptr;
};

int addHost(std::unique_ptr<GateHost> g) {
    std::lock_guard<std::mutex> lk(hostsLock);
    hosts.push_back(std::move(g));
    return (int)hosts.size();
}

HwScsiBus* scsiBus(const char* name) {
    for (int i = 0; HwSiop* s = hwSiopAt(i); i++)
        if (!strcmp(hwSiopBusName(s), name)) return hwSiopBus(s);
    return nullptr;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Answer {
    std::string line;             // without LF
    std::vector<UINT8> data;      // follows the line
};

std::string hex(const UINT8* p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

void ok(Answer& a, int status, const UINT8* data, UINT32 n, const UINT8* sense, int senseLen) {
    a.line = "OK " + std::to_string(status) + " " + std::to_string(n) + " " + hex(sense, senseLen);
    a.data.assign(data, data + n);
}

void scsiCmd(GateHost* g, const HwGateReq& r, const std::vector<UINT8>& out, Answer& a) {
    // The command block and its buffers stay with the host until it is
    // done; a command that never ends keeps them.
    auto* c = new HwScsiHostCmd{};
    auto* in = new std::vector<UINT8>(r.dir == HW_GATE_IN ? r.len : 0);
    auto* o = new std::vector<UINT8>(out);
    c->target = r.id;
    c->lun = r.lun;
    c->atn = c->identify = c->disc = TRUE;
    static const int tagMsg[] = {0x20, 0x22, 0x21, 0};
    c->tagMsg = tagMsg[r.attr];
    c->tag = !c->tagMsg ? 0 : r.tag >= 0 ? r.tag : (g->tag++ & 0xFF);
    memcpy(c->msgs, r.msgs, (size_t)r.msgsLen);
    c->msgsLen = r.msgsLen;
    memcpy(c->cdb, r.cdb, (size_t)r.cdbLen);
    c->cdbLen = r.cdbLen;
    c->out = o->data();
    c->outLen = (UINT32)o->size();
    c->in = in->data();
    c->inMax = (UINT32)in->size();
    {
        std::lock_guard<std::mutex> lk(g->start);
        hwScsiHostStart(g->scsi, c);
    }
    for (int t = 0; t < r.timeoutMs && (c->state == HW_SCSI_HOST_ACTIVE || c->state == HW_SCSI_HOST_DISCONNECTED);
         t++)
        sleepMs(1);
    int st = c->state;
    if (st == HW_SCSI_HOST_ACTIVE || st == HW_SCSI_HOST_DISCONNECTED) {
        a.line = "ERR no answer";
        return;
    }
    if (st == HW_SCSI_HOST_NO_TARGET)
        a.line = "ERR selection time-out";
    else if (st == HW_SCSI_HOST_LOST)
        a.line = "ERR lost";
    else if (st == HW_SCSI_HOST_ABORTED)
        a.line = "ERR aborted";
    else
        ok(a, c->status, c->in, c->inLen, nullptr, 0);
    if (st == HW_SCSI_HOST_DONE) a.line += " msgin=" + hex(c->msgIn, c->msgInLen);
    delete c;
    delete in;
    delete o;
}

void fcCmd(GateHost* g, const HwGateReq& r, const std::vector<UINT8>& out, Answer& a) {
    HwFcCommand c{};
    if (r.lun < 256) {
        c.lun[1] = (UINT8)r.lun;
    } else {
        c.lun[0] = (UINT8)(0x40 | r.lun >> 8);
        c.lun[1] = (UINT8)r.lun;
    }
    static const int attr[] = {0, 2, 1, 5};
    c.taskAttr = attr[r.attr];
    memcpy(c.cdb, r.cdb, (size_t)r.cdbLen);
    c.fcpDl = r.len;
    c.write = r.dir == HW_GATE_OUT;
    c.out = c.write ? out.data() : nullptr;
    c.timeoutMs = r.timeoutMs;
    HwFcExchange* x = hwFcHostCommand(g->fc, &c);
    if (!x) {
        a.line = errno == ENOTCONN ? "ERR not logged in" : "ERR not sent";
        return;
    }
    hwFcExchangeWait(x, r.timeoutMs + 1000);
    switch (hwFcExchangeState(x)) {
        case HW_FC_X_DONE: {
            UINT16 flags = 0;
            UINT32 resid = 0, n = 0;
            UINT8 sense[96];
            int senseLen = 0;
            int st = hwFcExchangeStatus(x, &flags, &resid, sense, &senseLen);
            const UINT8* d = hwFcExchangeData(x, &n);
            if (r.dir != HW_GATE_IN) n = 0;
            ok(a, st, d, n, sense, senseLen > 96 ? 96 : senseLen);
            break;
        }
        case HW_FC_X_ABORTED: a.line = "ERR aborted"; break;
        case HW_FC_X_TIMEOUT: a.line = "ERR time-out"; break;
        default:
            // Still with the router: the host gives up on it.
            hwFcHostAbort(g->fc, x);
            a.line = "ERR no answer";
            return;
    }
    hwFcExchangeFree(x);
}

void ssaCmd(GateHost* g, const HwGateReq& r, const std::vector<UINT8>& out, Answer& a, int function = 0x10) {
    HwSsaCommand c{};
    c.function = function;
    c.lun = r.lun;
    static const int attr[] = {3, 0, 1, 3};
    c.attr = attr[r.attr];
    memcpy(c.cdb, r.cdb, (size_t)r.cdbLen);
    c.length = r.len;
    c.write = r.dir == HW_GATE_OUT;
    c.out = c.write ? out.data() : nullptr;
    HwSsaExchange* x = hwSsaHostCommand(g->ssa, &c);
    if (!x) {
        a.line = "ERR not sent";
        return;
    }
    for (int t = 0; t < r.timeoutMs && hwSsaExchangeState(x) != HW_SSA_X_DONE; t++) sleepMs(1);
    if (hwSsaExchangeState(x) != HW_SSA_X_DONE) {
        a.line = "ERR no answer";
        return;  // the exchange stays with the adapter
    }
    int code = 0;
    int st = hwSsaExchangeStatus(x, &code);
    UINT32 n = 0;
    const UINT8* d = hwSsaExchangeData(x, &n);
    if (r.dir != HW_GATE_IN) n = 0;
    if (n > r.len) n = r.len;
    ok(a, st, d, n, nullptr, 0);
    hwSsaExchangeFree(x);
}

void faultSet(const HwGateReq& r, Answer& a) {
    HwLuTarget* t = hwLuTargetFind(r.bus, r.id);
    HwLu* lu = t ? hwLuAt(t, r.lun) : nullptr;
    if (!lu) {
        a.line = "ERR no such unit";
        return;
    }
    if (r.fault == HW_LU_FAULT_NONE) {
        hwLuFaultClear(lu);
        a.line = "OK";
        return;
    }
    HwLuFault f{};
    f.kind = (HwLuFaultKind)r.fault;
    f.opcode = r.fault == HW_LU_FAULT_MEDIUM ? -1 : r.opcode;
    f.count = r.count;
    f.status = r.status;
    f.key = r.key;
    f.asc = r.asc;
    f.ascq = r.ascq;
    f.lba = r.lba;
    f.delayMs = r.delayMs;
    a.line = hwLuFaultSet(lu, &f) == 0 ? "OK" : "ERR the unit holds eight faults";
}

// A parallel host lives as long as the connection that made it (other
// connections may use it meanwhile): once the last request on it is over it
// leaves the bus, so that the next session can take its id.
void releaseScsiHost(int h) {
    GateHost* g;
    {
        std::lock_guard<std::mutex> lk(hostsLock);
        g = hosts[(size_t)h - 1].get();
        g->released = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(hostsLock);
            if (g->users == 0) break;
        }
        sleepMs(1);
    }
    hwScsiHostDestroy(g->scsi);
    g->scsi = nullptr;
}

void serve(const HwGateReq& r, const std::vector<UINT8>& out, Answer& a, std::vector<int>& made) {
    switch (r.op) {
        case HW_GATE_SCSI: {
            HwScsiBus* b = scsiBus(r.bus);
            HwScsiHost* h = b ? hwScsiHostCreate(b, r.id) : nullptr;
            // A session that has just ended may still be giving the id back.
            for (int t = 0; b && !h && t < 2000; t += 10) {
                sleepMs(10);
                h = hwScsiHostCreate(b, r.id);
            }
            if (!h) {
                a.line = b ? "ERR the id is taken" : "ERR no such SCSI channel";
                return;
            }
            auto g = std::make_unique<GateHost>();
            g->wire = HW_GATE_SCSI;
            g->scsi = h;
            int n = addHost(std::move(g));
            made.push_back(n);
            a.line = "OK " + std::to_string(n);
            return;
        }
        case HW_GATE_FC: {
            HwFcHost* h = hwFcHostFind(r.port, r.name[1]);
            if (!h) h = hwFcHostAdd(r.port, r.name[0], r.name[1], r.addr);
            if (!h) {
                a.line = "ERR no such FC port";
                return;
            }
            {
                std::lock_guard<std::mutex> lk(hostsLock);
                for (size_t k = 0; k < hosts.size(); k++)
                    if (hosts[k]->fc == h) {
                        a.line = "OK " + std::to_string(k + 1);
                        return;
                    }
            }
            auto g = std::make_unique<GateHost>();
            g->wire = HW_GATE_FC;
            g->fc = h;
            a.line = "OK " + std::to_string(addHost(std::move(g)));
            return;
        }
        case HW_GATE_SSA: {
            HwSsaHost* h = hwSsaAt(r.port) ? hwSsaHostAdd(r.port, r.uid[0], r.uid[1], r.addr, (UINT8)r.node) : nullptr;
            if (!h) {
                a.line = "ERR no such SSA adapter";
                return;
            }
            auto g = std::make_unique<GateHost>();
            g->wire = HW_GATE_SSA;
            g->ssa = h;
            a.line = "OK " + std::to_string(addHost(std::move(g)));
            return;
        }
        default: break;
    }
    if (r.op == HW_GATE_FAULT) return faultSet(r, a);
    if (r.op == HW_GATE_FCDEV_ADD || r.op == HW_GATE_FCDEV_REMOVE) {
        STATUS st = r.op == HW_GATE_FCDEV_ADD ? hwFcDeviceAdd(r.port, r.id, r.name[0], r.name[1], r.addr, 0)
                                              : hwFcDeviceRemove(r.port, r.id);
        a.line = st == OK ? "OK" : "ERR refused";
        return;
    }
    if (r.op == HW_GATE_FCLINK || r.op == HW_GATE_FCPORT) {
        HwIsp* isp = hwIspAt(r.port);
        if (!isp) {
            a.line = "ERR no such FC port";
            return;
        }
        if (r.op == HW_GATE_FCLINK) {
            hwIspFault(isp, HW_ISP_FAULT_LOOP_DOWN, r.node);
            a.line = "OK";
            return;
        }
        UINT64 node = 0, port = 0;
        hwIspNames(isp, &node, &port);
        char b[64];
        snprintf(b, sizeof b, "OK 0x%016llx 0x%016llx", (unsigned long long)node, (unsigned long long)port);
        a.line = b;
        return;
    }
    if (r.op == HW_GATE_POWER) {
        a.line = "OK " + std::to_string(hwPowerWrites());
        return;
    }
    if (r.op == HW_GATE_POWERCUT) {
        hwPowerCutAfter(r.len, nullptr);
        a.line = "OK";
        return;
    }
    if (r.op == HW_GATE_SSA_DEVICE) {
        if (!hwSsaAt(r.port)) {
            a.line = "ERR no such SSA adapter";
            return;
        }
        STATUS st = r.add ? hwSsaDeviceAdd(r.port, r.id, r.uid[0], r.uid[1]) : hwSsaDeviceRemove(r.port, r.id);
        a.line = st == OK ? "OK" : r.add ? "ERR the device is on the web" : "ERR no such device";
        return;
    }
    HostUse use(r.host);
    GateHost* g = use.get();
    if (!g) {
        a.line = "ERR no such host";
        return;
    }
    switch (r.op) {
        case HW_GATE_LOGIN:
            if (g->wire == HW_GATE_FC) {
                if (hwFcHostLogin(g->fc) != OK) {
                    a.line = errno == ENOSPC ? "ERR no loop id left" : "ERR link down";
                    return;
                }
                a.line = "OK " + std::to_string(hwFcHostLoopId(g->fc));
                return;
            }
            if (g->wire == HW_GATE_SSA) hwSsaHostQueryNode(g->ssa);
            a.line = "OK";
            return;
        case HW_GATE_LOGOUT:
            if (g->wire != HW_GATE_FC) {
                a.line = "ERR not an FC host";
                return;
            }
            a.line = hwFcHostLogout(g->fc) == OK ? "OK" : "ERR not logged in";
            return;
        case HW_GATE_RESET:
            if (g->wire == HW_GATE_SCSI) {
                hwScsiHostReset(g->scsi);
                a.line = "OK";
            } else if (g->wire == HW_GATE_FC) {
                UINT8 lun[8] = {};
                a.line = hwFcHostTaskMgmt(g->fc, lun, 0x20) == OK ? "OK" : "ERR not logged in";
            } else {
                HwGateReq z = r;
                z.dir = HW_GATE_NONE;
                z.len = 0;
                z.cdbLen = 0;
                z.timeoutMs = 30000;  // as long as a command's answer is waited for
                ssaCmd(g, z, out, a, 0x33);
            }
            return;
        case HW_GATE_CMD:
            if (g->wire == HW_GATE_SCSI) return scsiCmd(g, r, out, a);
            if (g->wire == HW_GATE_FC) return fcCmd(g, r, out, a);
            return ssaCmd(g, r, out, a);
        default: a.line = "ERR unknown request";
    }
}

// ---- connections

struct Conn {
    int fd;
    std::vector<char> buf;
    size_t at = 0;
    bool fill() {
        char b[65536];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        buf.erase(buf.begin(), buf.begin() + (long)at);
        at = 0;
        buf.insert(buf.end(), b, b + n);
        return true;
    }
    // A line without its LF; false at the end or when it is too long.
    bool line(std::string& s, bool& tooLong) {
        tooLong = false;
        for (;;) {
            for (size_t k = at; k < buf.size(); k++)
                if (buf[k] == '\n') {
                    s.assign(&buf[at], k - at);
                    at = k + 1;
                    tooLong = s.size() >= HW_GATE_LINE_MAX;
                    return true;
                }
            if (buf.size() - at >= HW_GATE_LINE_MAX) {
                tooLong = true;
                return false;
            }
            if (!fill()) return false;
        }
    }
    bool bytes(std::vector<UINT8>& v, size_t n) {
        while (buf.size() - at < n)
            if (!fill()) return false;
        v.assign(buf.begin() + (long)at, buf.begin() + (long)(at + n));
        at += n;
        return true;
    }
    bool send(const void* p, size_t n) {
        const char* c = (const char*)p;
        while (n) {
            ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            c += k;
            n -= (size_t)k;
        }
        return true;
    }
};

void connection(int fd) {
    Conn c{fd, {}, 0};
    std::vector<int> made;  // the parallel hosts this connection made
    std::string line;
    bool tooLong = false;
    while (c.line(line, tooLong)) {
        Answer a;
        HwGateReq r{};
        char err[128];
        std::vector<UINT8> out;
        if (tooLong) {
            a.line = "ERR the line is too long";
        } else if (hwGateParse(line.c_str(), &r, err, sizeof err) != OK) {
            a.line = std::string("ERR ") + err;
        } else if (r.op == HW_GATE_QUIT) {
            break;
        } else {
            if (r.op == HW_GATE_CMD && r.dir == HW_GATE_OUT && !c.bytes(out, r.len)) break;
            serve(r, out, a, made);
        }
        a.line += "\n";
        if (!c.send(a.line.data(), a.line.size()) || (!a.data.empty() && !c.send(a.data.data(), a.data.size())))
            break;
    }
    if (tooLong) c.send("ERR the line is too long\n", 25);
    close(fd);
    for (int h : made) releaseScsiHost(h);
}

std::mutex startLock;
int listening = -1;

}  // namespace

extern "C" {

STATUS hwGateParse(const char* line, HwGateReq* r, char* err, int errLen) {
    memset(r, 0, sizeof *r);
    Words ws;
    if (!line || !split(line, ws)) return fail(err, errLen, "the line is too long");
    if (ws.n == 0) return fail(err, errLen, "empty request");
    const char* v = ws.w[0];
    if (!strcmp(v, "quit")) {
        r->op = HW_GATE_QUIT;
        return ws.n == 1 ? OK : fail(err, errLen, "quit takes nothing more");
    }
    if (!strcmp(v, "scsi")) {
        r->op = HW_GATE_SCSI;
        if (ws.n != 3 || !busName(ws.w[1], r->bus, sizeof r->bus) || strncmp(r->bus, "scsi.", 5) ||
            !num(ws.w[2], 15, &r->id))
            return fail(err, errLen, "scsi <scsi.N> <id 0-15>");
        return OK;
    }
    if (!strcmp(v, "fc")) {
        r->op = HW_GATE_FC;
        if (ws.n != 5 || !num(ws.w[1], 1, &r->port) || !num(ws.w[2], ~0ull, &r->name[0]) ||
            !num(ws.w[3], ~0ull, &r->name[1]) || !num(ws.w[4], 0xFFFFFF, &r->addr))
            return fail(err, errLen, "fc <port 0-1> <node name> <port name> <address>");
        return OK;
    }
    if (!strcmp(v, "ssa")) {
        r->op = HW_GATE_SSA;
        if (ws.n != 6 || !num(ws.w[1], 2, &r->port) || !num(ws.w[2], 0xFFFF, &r->uid[0]) ||
            !num(ws.w[3], 0xFFFFFFFF, &r->uid[1]) || !num(ws.w[4], 0xFFFFFFFF, &r->addr) ||
            !num(ws.w[5], 255, &r->node))
            return fail(err, errLen, "ssa <adapter 0-2> <uid high> <uid low> <return address> <node>");
        return OK;
    }
    if (!strcmp(v, "power") || !strcmp(v, "powercut")) {
        r->op = v[5] ? HW_GATE_POWERCUT : HW_GATE_POWER;
        if (r->op == HW_GATE_POWER ? ws.n == 1 : ws.n == 2 && num(ws.w[1], 0xFFFFFFFF, &r->len)) return OK;
        return fail(err, errLen, "power | powercut <writes>");
    }
    if (!strcmp(v, "ssadev")) {
        r->op = HW_GATE_SSA_DEVICE;
        r->add = ws.n == 6 && !strcmp(ws.w[3], "add");
        bool remove = ws.n == 4 && !strcmp(ws.w[3], "remove");
        if ((!r->add && !remove) || !num(ws.w[1], 2, &r->port) || !num(ws.w[2], 255, &r->id) ||
            (r->add && (!num(ws.w[4], 0xFFFF, &r->uid[0]) || !num(ws.w[5], 0xFFFFFFFF, &r->uid[1]))))
            return fail(err, errLen, "ssadev <adapter 0-2> <id> add <uid high> <uid low> | remove");
        return OK;
    }
    static const struct { const char* name; int op; } hostOps[] = {
        {"login", HW_GATE_LOGIN}, {"logout", HW_GATE_LOGOUT}, {"reset", HW_GATE_RESET}};
    for (auto& h : hostOps)
        if (!strcmp(v, h.name)) {
            r->op = h.op;
            if (ws.n != 2 || !num(ws.w[1], 1000000, &r->host)) return fail(err, errLen, "<verb> <host>");
            return OK;
        }
    if (!strcmp(v, "fcdev")) {
        if (ws.n == 7 && !strcmp(ws.w[1], "add")) {
            r->op = HW_GATE_FCDEV_ADD;
            if (num(ws.w[2], 1, &r->port) && num(ws.w[3], 255, &r->id) && num(ws.w[4], ~0ull, &r->name[0]) &&
                num(ws.w[5], ~0ull, &r->name[1]) && num(ws.w[6], 0xFFFFFF, &r->addr))
                return OK;
        } else if (ws.n == 4 && !strcmp(ws.w[1], "remove")) {
            r->op = HW_GATE_FCDEV_REMOVE;
            if (num(ws.w[2], 1, &r->port) && num(ws.w[3], 255, &r->id)) return OK;
        }
        return fail(err, errLen, "fcdev add <port> <id> <node> <port name> <address> | fcdev remove <port> <id>");
    }
    if (!strcmp(v, "fclink")) {
        r->op = HW_GATE_FCLINK;
        if (ws.n == 3 && num(ws.w[1], 1, &r->port) && (!strcmp(ws.w[2], "down") || !strcmp(ws.w[2], "up"))) {
            r->node = !strcmp(ws.w[2], "down");
            return OK;
        }
        return fail(err, errLen, "fclink <port 0-1> down|up");
    }
    if (!strcmp(v, "fcport")) {
        r->op = HW_GATE_FCPORT;
        if (ws.n == 2 && num(ws.w[1], 1, &r->port)) return OK;
        return fail(err, errLen, "fcport <port 0-1>");
    }
    if (!strcmp(v, "cmd")) {
        r->op = HW_GATE_CMD;
        return parseCmd(ws, r, err, errLen);
    }
    if (!strcmp(v, "fault")) {
        r->op = HW_GATE_FAULT;
        return parseFault(ws, r, err, errLen);
    }
    return fail(err, errLen, "unknown request");
}

STATUS hwGateStart(int port) {
    std::lock_guard<std::mutex> lk(startLock);
    if (listening >= 0) return OK;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0) {
        fprintf(stderr, "gate: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        if (s >= 0) close(s);
        return ERROR;
    }
    listening = s;
    std::thread([s] {
        for (;;) {
            int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread(connection, c).detach();
        }
    }).detach();
    return OK;
}

}  // extern "C"
