// The Fibre Channel world behind each controller port: a private loop, a
// loop with a fabric (FL_Port) or a point-to-point link to a switch; AL_PAs
// and loop ids; the fabric's name server (registration, GAN walk); fabric
// login at loop ids 130 to 254; port databases; and the devices whose
// logical units sit on bus "fc.N".
#include <algorithm>
#include <cstring>

#include "hw/bus.h"
#include "hw/fc/isp_priv.h"

namespace hwfc {

namespace {

// Loop id 0..126 to AL_PA (126: the FL_Port at 00h), in the order FC-AL
// numbers them.
constexpr UINT8 kAlpa[127] = {
    0xEF, 0xE8, 0xE4, 0xE2, 0xE1, 0xE0, 0xDC, 0xDA, 0xD9, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xCE, 0xCD, 0xCC,
    0xCB, 0xCA, 0xC9, 0xC7, 0xC6, 0xC5, 0xC3, 0xBC, 0xBA, 0xB9, 0xB6, 0xB5, 0xB4, 0xB3, 0xB2, 0xB1, 0xAE, 0xAD,
    0xAC, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA5, 0xA3, 0x9F, 0x9E, 0x9D, 0x9B, 0x98, 0x97, 0x90, 0x8F, 0x88, 0x84,
    0x82, 0x81, 0x80, 0x7C, 0x7A, 0x79, 0x76, 0x75, 0x74, 0x73, 0x72, 0x71, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69,
    0x67, 0x66, 0x65, 0x63, 0x5C, 0x5A, 0x59, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51, 0x4E, 0x4D, 0x4C, 0x4B, 0x4A,
    0x49, 0x47, 0x46, 0x45, 0x43, 0x3C, 0x3A, 0x39, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x2E, 0x2D, 0x2C, 0x2B,
    0x2A, 0x29, 0x27, 0x26, 0x25, 0x23, 0x1F, 0x1E, 0x1D, 0x1B, 0x18, 0x17, 0x10, 0x0F, 0x08, 0x04, 0x02, 0x01,
    0x00,
};

UINT32 fabricBase(int port) {
    const World::PortCfg& c = world().cfg[port];
    return (UINT32)(c.domain & 0xFF) << 16 | (UINT32)(c.area & 0xFF) << 8;
}

// What the name server lists: every port behind the fabric and the public
// ports of the loop, and the router's port once it registered.
struct NsEntry {
    UINT32 id;
    UINT64 node, portName;
};

std::vector<NsEntry> directory(Isp& s) {
    World& w = world();
    std::vector<NsEntry> d;
    UINT32 base = fabricBase(s.port);
    for (Node* n : w.nodes)
        if (n->port == s.port) d.push_back({n->local ? base | (n->portId & 0xFF) : n->portId, n->nodeName, n->portName});
    if (s.nsRegistered) d.push_back({s.portId, getName(s.nodeName), getName(s.portName)});
    std::sort(d.begin(), d.end(), [](const NsEntry& a, const NsEntry& b) { return a.id < b.id; });
    return d;
}

UINT64 reversedName(const UINT8* p) {
    UINT64 n = 0;
    for (int k = 7; k >= 0; k--) n = n << 8 | p[k];
    return n;
}

void putBe24(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 16);
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)v;
}

}  // namespace

const UINT8* alpaTable() { return kAlpa; }

int loopIdOfAlpa(UINT8 alpa) {
    for (int k = 0; k < 127; k++)
        if (kAlpa[k] == alpa) return k;
    return -1;
}

Node* nodeAtLoopId(int port, int loopId) {
    for (Node* n : world().nodes)
        if (n->port == port && n->loopId == loopId && loopId >= 0) return n;
    return nullptr;
}

HwLuTarget* nodeTarget(Node* n) {
    if (!n || n->host || n->targetId < 0) return nullptr;
    char bus[HW_LU_NAME_LEN];
    snprintf(bus, sizeof bus, "fc.%d", n->port);
    return hwLuTargetFind(bus, n->targetId);
}

// Addresses after a loop initialisation: the router's own, and the loop
// ids of the ports on the loop (the firmware logs into them itself).
void worldLinkUp(Isp& s) {
    World& w = world();
    int topo = w.cfg[s.port].topology;
    if (topo == 2) {  // point-to-point to a switch: an N_Port on an F_Port
        s.topology = 3;
        s.alpa = 0;
        s.loopId = 0;
        s.portId = fabricBase(s.port) | 0x01;
    } else {
        bool used[127] = {};
        if (topo == 1) used[126] = true;
        for (Node* n : w.nodes)
            if (n->port == s.port && n->local) {
                int id = loopIdOfAlpa((UINT8)n->portId);
                if (id >= 0) used[id] = true;
            }
        int mine = -1;
        if ((s.fwOptions & 1) && s.hardAddr < 126 && !used[s.hardAddr]) mine = s.hardAddr;
        for (int k = 0; mine < 0 && k < 126; k++)
            if (!used[k]) mine = k;
        s.loopId = mine < 0 ? NO_LOOP_ID : mine;
        s.alpa = mine < 0 ? 0 : kAlpa[mine];
        s.topology = topo == 1 ? 1 : 0;
        s.portId = topo == 1 ? fabricBase(s.port) | s.alpa : s.alpa;
    }
    for (Node* n : w.nodes) {
        if (n->port != s.port) continue;
        if (n->host) {
            // Hosts log in again after every loop initialisation.
            n->loggedIn = n->wantLogin;
            if (!n->wantLogin) n->loopId = -1;  // not on the link until it logs in
            else if (n->local) n->loopId = loopIdOfAlpa((UINT8)n->portId);
            for (int id = 130; n->wantLogin && !n->local && n->loopId < 130 && id <= 254; id++)
                if (!nodeAtLoopId(n->port, id)) n->loopId = id;
            continue;
        }
        if (n->local && topo != 2) {
            n->loopId = loopIdOfAlpa((UINT8)n->portId);
            n->loggedIn = n->loopId >= 0;
        } else {
            n->loopId = -1;  // fabric ports wait for LOGIN FABRIC PORT
            n->loggedIn = false;
        }
    }
}

void portDatabase(Isp& s, Node* n, UINT8* db) {
    memset(db, 0, 128);
    UINT32 id = n ? (n->local && s.topology == 1 ? fabricBase(s.port) | (n->portId & 0xFF) : n->portId) : s.portId;
    db[0] = 0x02;   // hard address valid
    db[2] = 6;      // logged in, process login done
    db[3] = 6;
    put32(db + 4, id & 0xFF);
    put32(db + 8, (id & 0xFFFF) << 16 | id >> 16);
    if (n) {
        putName(db + 12, n->nodeName);
        putName(db + 20, n->portName);
    } else {
        memcpy(db + 12, s.nodeName, 8);
        memcpy(db + 20, s.portName, 8);
    }
    put16(db + 28, 16);
    db[32] = 8;
    put16(db + 46, 0x8800);  // continuously increasing offset, N_Port
    put16(db + 54, s.frameSize ? s.frameSize : 2048);
    put16(db + 74, 20);
    put16(db + 76, 0x2100);  // FCP, establish image pair
    put16(db + 78, n ? n->prli3 : (UINT16)((s.fwOptions & 0x10 ? 0x10 : 0) | (s.fwOptions & 0x20 ? 0 : 0x20)));
    put16(db + 80, (UINT16)(n ? n->loopId : s.loopId));
}

// One name-server request (CT over the SNS interface); the mailbox status.
int nameServer(Isp& s, const UINT8* req, int reqWords, UINT32 rspAddr, int rspWords) {
    (void)reqWords;
    World& w = world();
    if (w.cfg[s.port].topology == 0) return HW_ISP_MB_COMMAND_ERROR;  // no fabric
    UINT16 code = get16(req + 16);
    UINT32 param = get32(req + 24) & 0xFFFFFF;
    std::vector<UINT8> rsp((size_t)rspWords * 2, 0);
    if (rsp.size() < 16) return HW_ISP_MB_PARAMETER_ERROR;
    UINT8* r = rsp.data();
    r[0] = 1;      // CT revision
    r[4] = 0xFC;   // directory service
    r[5] = 0x02;   // name server
    bool ok = true;
    switch (code) {
        case 0x0217:  // RFT_ID
        case 0x0213:  // RNN_ID
        case 0x0212:  // RPN_ID
            if (param != s.portId) ok = false;
            else if (code == 0x0213) ok = reversedName(req + 28) == getName(s.nodeName);
            else if (code == 0x0212) {
                ok = reversedName(req + 28) == getName(s.portName);
                if (ok) s.nsRegistered = true;
            }
            break;
        case 0x0100: {  // GAN: the port after the given id, wrapping round
            std::vector<NsEntry> d = directory(s);
            if (d.empty() || rsp.size() < 292) {
                ok = false;
                break;
            }
            const NsEntry* e = &d[0];
            for (const NsEntry& x : d)
                if (x.id > param) {
                    e = &x;
                    break;
                }
            r[16] = 0x01;  // N_Port
            putBe24(r + 17, e->id);
            putName(r + 20, e->portName);
            putName(r + 284, e->node);
            break;
        }
        default: ok = false; break;
    }
    r[8] = 0x80;
    r[9] = ok ? 0x02 : 0x01;  // accept or reject
    if (!ok) r[13] = 0x09;    // unable to perform
    if (hwDmaWrite(rspAddr, rsp.data(), (UINT32)rsp.size()) != OK) return HW_ISP_MB_COMMAND_ERROR;
    return HW_ISP_MB_OK;
}

// LOGIN FABRIC PORT of the port at portId, at loopId.
int fabricLogin(Isp& s, int loopId, UINT32 portId, UINT16* mb1, UINT16* mb2) {
    if (loopId < 130 || loopId > 254) return HW_ISP_MB_PARAMETER_ERROR;
    if (world().cfg[s.port].topology == 0) return HW_ISP_MB_COMMAND_ERROR;
    Node* at = nodeAtLoopId(s.port, loopId);
    UINT32 base = fabricBase(s.port);
    Node* n = nullptr;
    for (Node* x : world().nodes)
        if (x->port == s.port && (x->local ? base | (x->portId & 0xFF) : x->portId) == portId) n = x;
    if (at && at != n) {
        UINT32 id = at->local ? base | (at->portId & 0xFF) : at->portId;
        *mb1 = (UINT16)(id >> 16);
        *mb2 = (UINT16)id;
        return HW_ISP_MB_LOOP_ID_USED;
    }
    if (!n) return HW_ISP_MB_COMMAND_ERROR;  // nobody answers PLOGI
    if (n->loopId >= 0 && n->loopId != loopId) {
        *mb1 = (UINT16)n->loopId;
        return HW_ISP_MB_PORT_ID_USED;
    }
    if (n->host && !n->loggedIn) return HW_ISP_MB_COMMAND_ERROR;
    n->loopId = loopId;
    n->loggedIn = true;
    *mb1 = n->host && s.chip != HW_ISP2100 ? 1 : 0;
    return HW_ISP_MB_OK;
}

// INQUIRY of a downstream router: page 00h lists C0h, page C0h names it.
bool routerInquiry(Node* n, const UINT8* cdb, UINT8* buf, UINT32* len) {
    (void)n;
    if (cdb[0] != 0x12 || !(cdb[1] & 1)) return false;
    UINT32 alloc = (UINT32)cdb[3] << 8 | cdb[4];
    UINT8 p[64] = {};
    UINT32 n2 = 0;
    if (cdb[2] == 0x00) {
        const UINT8 pages[] = {0x00, 0x80, 0x83, 0xC0};
        p[1] = 0x00;
        p[3] = sizeof pages;
        memcpy(p + 4, pages, sizeof pages);
        n2 = 4 + sizeof pages;
    } else if (cdb[2] == 0xC0) {
        p[1] = 0xC0;
        p[3] = 56;
        memcpy(p + 4, "VARNELTH", 8);
        n2 = 60;
    } else {
        return false;
    }
    *len = n2 < alloc ? n2 : alloc;
    memcpy(buf, p, *len);
    return true;
}

}  // namespace hwfc

using namespace hwfc;

extern "C" {

STATUS hwFcPortConfig(int port, const char* topology, int domain, int area, int loopback) {
    if (port < 0 || port > 1) {
        errno = EINVAL;
        return ERROR;
    }
    int t = !strcmp(topology, "loop") ? 0 : !strcmp(topology, "fabric") ? 1 : !strcmp(topology, "point-to-point") ? 2 : -1;
    if (t < 0 || domain < 1 || domain > 239 || area < 0 || area > 255) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::recursive_mutex> lk(world().m);
    World::PortCfg& c = world().cfg[port];
    c.topology = t;
    c.domain = domain;
    c.area = area;
    c.loopback = loopback != 0;
    return OK;
}

STATUS hwFcLoopbackCorrupt(int port, int offset) {
    if (port < 0 || port > 1 || offset < -1 || offset > 0x1FFFF) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::recursive_mutex> lk(world().m);
    world().cfg[port].corruptAt = offset;
    return OK;
}

STATUS hwFcDeviceAdd(int port, int targetId, UINT64 nodeName, UINT64 portName, UINT32 addr, int router) {
    if (port < 0 || port > 1 || targetId < 0 || targetId > 255) {
        errno = EINVAL;
        return ERROR;
    }
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    bool local = addr < 0x100;
    if (local && loopIdOfAlpa((UINT8)addr) < 0) {
        errno = EINVAL;
        return ERROR;
    }
    for (Node* n : w.nodes)
        if (n->port == port && (n->portId == addr || (!n->host && n->targetId == targetId))) {
            errno = EEXIST;
            return ERROR;
        }
    auto* n = new Node;
    n->port = port;
    n->nodeName = nodeName;
    n->portName = portName;
    n->portId = addr;
    n->local = local;
    n->targetId = targetId;
    n->router = router != 0;
    n->prli3 = 0x0012;  // target function, read XFER_RDY disabled
    w.nodes.push_back(n);
    Isp* s = w.isp[port];
    if (s && s->linkUp) {
        if (local && w.cfg[port].topology != 2) {
            // A new port on the loop: the loop initialises again.
            s->linkUp = false;
            linkBringUp(*s, true);
        } else {
            postEvent(*s, 0x8015);  // RSCN: the fabric's directory changed
        }
    }
    return OK;
}

STATUS hwFcDeviceRemove(int port, int targetId) {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    for (size_t k = 0; k < w.nodes.size(); k++) {
        Node* n = w.nodes[k];
        if (n->port != port || n->host || n->targetId != targetId) continue;
        w.nodes.erase(w.nodes.begin() + (long)k);
        Isp* s = w.isp[port];
        bool local = n->local;
        delete n;
        if (s && s->linkUp) {
            if (local && w.cfg[port].topology != 2) {
                s->linkUp = false;
                linkBringUp(*s, true);
            } else {
                postEvent(*s, 0x8015);
            }
        }
        return OK;
    }
    errno = ENOENT;
    return ERROR;
}

}  // extern "C"
