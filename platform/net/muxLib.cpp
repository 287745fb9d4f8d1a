// The MUX with its END devices, the on-chip Ethernet's END driver and the
// Ethernet input hooks and raw output. Frames received from a wire reach
// the input hooks in the network task "tNetTask".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bus.h"
#include "hw/emac.h"
#include "pf/hwio.h"
#include "pf/ifLib.h"
#include "pf/intr.h"
#include "pf/msgq.h"
#include "pf/muxLib.h"
#include "pf/stdio.h"
#include "pf/task.h"

// The board support's station address of a unit (board code); without it
// the unit gets the maker's prefix and zeros.
extern "C" int sysLanKorEmacEnetAddrGet(void* drvCtrl, UINT8* addr) __attribute__((weak));

extern "C" int netTask(int, int, int, int, int, int, int, int, int, int);

namespace {

END_OBJ* endList = nullptr;

// Entries are called in the order they were added. The unit counts only when a driver name is
// given.
struct Hook {
    Hook* next;
    FUNCPTR rtn;
    char name[END_NAME_MAX];  // "" any driver
    int unit;
};
Hook* hooks = nullptr;

// One queue message. It carries the device pointer, so the network task knows which interface the
// frame belongs to.
struct RxFrame {
    END_OBJ* end;
    int len;
    UINT8 data[END_FRAME_MAX];
};

MSG_Q_ID rxQ = nullptr;
int netTaskId = 0;

// Kept static so that a full frame doesn't burden the network task's stack; that task is its only
// user.
RxFrame netTaskFrame;  // the network task's receive buffer


// One queue and one task serve all devices. The first device start creates them, and later starts
// find rxQ set and return at once.
STATUS netTaskStart() {
    if (rxQ) return OK;
    rxQ = msgQCreate(32, sizeof(RxFrame), MSG_Q_FIFO);
    if (!rxQ) return ERROR;
    netTaskId = taskSpawn("tNetTask", 50, 0, 10000, PF_FUNC(netTask));
    return netTaskId == ERROR ? ERROR : OK;
}

// The on-chip Ethernet's END driver. The board support reads the leading
// unit and PHY address fields of the record (pEthDrvCtrl).
struct KorEmacCtrl {
    int unit;
    int phyAddr;
    char params[END_INIT_STR_MAX];
    END_OBJ end;
};

// The PHY address: field 10 of "unit:base:tx0:tx1:rx:vector:level:memBase:
// memSize:flags:phy:align" (1 when the string has none).
int loadStringPhy(const char* s) {
    // Counts colons, so the leading unit is field 0 and the PHY address follows the tenth colon.
    // An empty field there reads as 0, not as the default 1.
    int field = 0;
    for (const char* p = s; *p; p++)
        if (*p == ':' && ++field == 10) return atoi(p + 1);
    return 1;
}

STATUS emacStart(END_OBJ* end) {
    // The controller takes the station address in its address registers
    // (when the board has the controller's model).
    if (hwRegClaimed(HW_EMAC_BASE + EMAC_IAHR)) {
        const UINT8* m = end->enetAddr;
        // The first two bytes go into the high register and the other four into the low one:
        // 02:5A:17:00:00:00 is written as 0x025A and 0x17000000.
        sysOutLong(HW_EMAC_BASE + EMAC_IAHR, (UINT32)m[0] << 8 | m[1]);
        sysOutLong(HW_EMAC_BASE + EMAC_IALR, (UINT32)m[2] << 24 | (UINT32)m[3] << 16 | (UINT32)m[4] << 8 | m[5]);
    }
    end->started = TRUE;
    return netTaskStart();
}

STATUS emacStop(END_OBJ* end) {
    end->started = FALSE;
    return OK;
}

STATUS emacSend(END_OBJ* end, const UINT8* frame, int len) {
    if (!end->started) {
        errno = ENETDOWN;
        return ERROR;
    }
    // With the loop-back connector a sent frame comes back through the normal receive path, and
    // hooks see it later in the network task, not within this call.
    if (end->wireLoop) endRcvFrame(end, frame, len);
    return OK;
}

// The END_OBJ lies inside the KorEmacCtrl that drvCtrl points to, so this frees the device too;
// the caller must not touch it afterwards.
STATUS emacUnload(END_OBJ* end) {
    free(end->drvCtrl);
    return OK;
}

const END_OPS emacOps = {emacStart, emacStop, emacSend, emacUnload};

}  // namespace

extern "C" int netTask(int, int, int, int, int, int, int, int, int, int) {
    RxFrame* f = &netTaskFrame;
    for (;;) {
        if (msgQReceive(rxQ, (char*)f, sizeof(RxFrame), WAIT_FOREVER) < 0) continue;
        END_OBJ* end = f->end;
        bool consumed = false;
        // The lock keeps etherInputHookAdd and etherInputHookDelete from changing the list during
        // the walk. The hooks themselves run inside it.
        int key = intLock();
        // The first hook that returns nonzero takes the frame and ends the walk. A device with no
        // interface attached has none of its frames offered, since hooks are handed the ifp.
        for (Hook* h = hooks; h && !consumed; h = h->next)
            if ((!h->name[0] || (strcmp(h->name, end->devName) == 0 && h->unit == end->unit)) && end->ifp)
                consumed = ((ETHER_INPUT_HOOK)(void*)h->rtn)(end->ifp, (char*)f->data, f->len) != FALSE;
        intUnlock(key);
        // Counted whether or not a hook took the frame.
        if (end->ifp) end->ifp->if_ipackets++;
        // IP runs over host sockets: a frame no hook takes ends here.
    }
    return 0;
}

extern "C" {

void* pEthDrvCtrl = nullptr;

END_OBJ* korEmacEndLoad(char* initString, void* /*bsp*/) {
    if (!initString) return nullptr;
    // An empty string asks for the driver's name: it is written into the caller's buffer and null
    // is returned, which is no failure here. muxDevLoad makes this call first, then a second one
    // with the real string.
    if (!initString[0]) {
        strcpy(initString, "korEmac");
        return nullptr;
    }
    KorEmacCtrl* c = (KorEmacCtrl*)calloc(1, sizeof(KorEmacCtrl));
    if (!c) return nullptr;
    c->unit = atoi(initString);
    c->phyAddr = loadStringPhy(initString);
    const char* colon = strchr(initString, ':');
    // Keeps what follows the unit: "0:a:b" is stored as "a:b", and a string without a colon leaves
    // it empty.
    snprintf(c->params, sizeof c->params, "%s", colon ? colon + 1 : "");
    END_OBJ* e = &c->end;
    strcpy(e->devName, "korEmac");
    e->unit = c->unit;
    e->ops = &emacOps;
    e->drvCtrl = c;
    e->wireLoop = hwEmacWireLoop();
    const UINT8 prefix[6] = {0x02, 0x5A, 0x17, 0, 0, 0};
    memcpy(e->enetAddr, prefix, 6);
    if (c->unit == 0) pEthDrvCtrl = c;
    // The function is a weak symbol, null when no board code supplies it. If it reports failure
    // the default is copied again, as it may have written part of an address.
    if (sysLanKorEmacEnetAddrGet && sysLanKorEmacEnetAddrGet(c, e->enetAddr) != 0)
        memcpy(e->enetAddr, prefix, 6);
    return e;
}

void* muxDevLoad(int unit, END_LOAD_FUNC endLoad, char* initString, BOOL, void* bsp) {
    if (!endLoad) {
        errno = EINVAL;
        return nullptr;
    }
    char name[END_INIT_STR_MAX] = "";
    // Learns the driver's name before anything is allocated, so a name and unit already loaded are
    // refused without creating a device.
    endLoad(name, bsp);
    if (!name[0] || endFindByName(name, unit)) {
        errno = EEXIST;
        return nullptr;
    }
    char init[END_INIT_STR_MAX];
    // The unit is put in front of the caller's string: unit 0 with "a:b" becomes "0:a:b". The
    // driver reads its unit from there.
    snprintf(init, sizeof init, "%d:%s", unit, initString ? initString : "");
    END_OBJ* e = endLoad(init, bsp);
    if (!e) return nullptr;
    e->unit = unit;
    e->next = nullptr;
    END_OBJ** tail = &endList;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return e;
}

STATUS muxDevStart(void* cookie) {
    END_OBJ* e = (END_OBJ*)cookie;
    if (!e) {
        errno = EINVAL;
        return ERROR;
    }
    // IFF_RUNNING is set only after the driver has started; a failed start leaves the interface
    // flags as they were.
    if (e->ops->start(e) != OK) return ERROR;
    if (e->ifp) e->ifp->if_flags |= IFF_RUNNING;
    return OK;
}

STATUS muxDevStop(void* cookie) {
    END_OBJ* e = (END_OBJ*)cookie;
    if (!e) {
        errno = EINVAL;
        return ERROR;
    }
    if (e->ifp) e->ifp->if_flags &= ~IFF_RUNNING;
    return e->ops->stop(e);
}

STATUS muxDevUnload(char* name, int unit) {
    for (END_OBJ** p = &endList; *p; p = &(*p)->next)
        if (strcmp((*p)->devName, name) == 0 && (*p)->unit == unit) {
            END_OBJ* e = *p;
            // Must come before the unlinking, because ipDetach finds the device by name in
            // endList.
            if (e->ifp) ipDetach(unit, name);
            *p = e->next;
            if (e->started) e->ops->stop(e);
            // Compared while the record still exists, so the board support isn't left with a
            // pointer to memory that unload frees.
            if (pEthDrvCtrl == e->drvCtrl) pEthDrvCtrl = nullptr;
            return e->ops->unload(e);
        }
    errno = ENODEV;
    return ERROR;
}

END_OBJ* endFindByName(char* name, int unit) {
    if (!name) return nullptr;
    for (END_OBJ* e = endList; e; e = e->next)
        if (strcmp(e->devName, name) == 0 && e->unit == unit) return e;
    return nullptr;
}

void muxShow(void) {
    for (END_OBJ* e = endList; e; e = e->next) {
        const UINT8* m = e->enetAddr;
        pf_printf("Device: %s Unit: %d %s\n", e->devName, e->unit, e->started ? "started" : "stopped");
        pf_printf("  Station address %02x:%02x:%02x:%02x:%02x:%02x%s\n", m[0], m[1], m[2], m[3], m[4], m[5],
                  e->wireLoop ? ", loop-back connector" : "");
    }
}

// Takes the driver's record, as published in pEthDrvCtrl, not the END_OBJ. A running device is
// stopped first, and the attached interface's flags are replaced as a whole.
STATUS korEmacRestart(void* drvCtrl, int ifFlags) {
    KorEmacCtrl* c = (KorEmacCtrl*)drvCtrl;
    if (!c) {
        errno = EINVAL;
        return ERROR;
    }
    END_OBJ* e = &c->end;
    if (e->started) e->ops->stop(e);
    if (e->ops->start(e) != OK) return ERROR;
    if (e->ifp) e->ifp->if_flags = (short)ifFlags;
    return OK;
}

STATUS endWireLoopSet(char* name, int unit, BOOL loop) {
    END_OBJ* e = endFindByName(name, unit);
    if (!e) {
        errno = ENODEV;
        return ERROR;
    }
    e->wireLoop = loop;
    return OK;
}

STATUS etherInputHookAdd(FUNCPTR hook, char* pName, int unit) {
    if (!hook) {
        errno = EINVAL;
        return ERROR;
    }
    Hook* h = (Hook*)calloc(1, sizeof(Hook));
    if (!h) {
        errno = ENOMEM;
        return ERROR;
    }
    h->rtn = hook;
    // A null name is stored as the empty string, which matches every driver.
    snprintf(h->name, sizeof h->name, "%s", pName ? pName : "");
    h->unit = unit;
    // The entry is complete before the lock is taken, so only the walk and the linking hold
    // interrupts off.
    int key = intLock();
    Hook** tail = &hooks;
    while (*tail) tail = &(*tail)->next;
    *tail = h;
    intUnlock(key);
    return OK;
}

STATUS etherInputHookDelete(FUNCPTR hook, char* pName, int unit) {
    const char* n = pName ? pName : "";
    int key = intLock();
    // Name and unit must be given as they were at the add; with no driver name the unit is
    // ignored. Only the first match goes, so a hook added twice needs two deletes.
    for (Hook** p = &hooks; *p; p = &(*p)->next)
        if ((*p)->rtn == hook && strcmp((*p)->name, n) == 0 && (!*n || (*p)->unit == unit)) {
            Hook* h = *p;
            *p = h->next;
            intUnlock(key);
            // Once unlinked the entry can't be found from the list, so it is freed with interrupts
            // enabled again.
            free(h);
            return OK;
        }
    intUnlock(key);
    errno = EINVAL;
    return ERROR;
}

STATUS etherOutput(struct ifnet* ifp, struct ether_header* header, char* data, int dataLength) {
    if (!ifp || !ifp->if_end || !header || dataLength < 0 || (dataLength && !data)) {
        errno = EINVAL;
        return ERROR;
    }
    // The limit covers the header as well: 1500 data bytes after a 14-byte Ethernet header make a
    // frame of 1514.
    int len = (int)sizeof(ether_header) + dataLength;
    if (len > END_FRAME_MAX) {
        errno = EMSGSIZE;
        return ERROR;
    }
    UINT8 frame[END_FRAME_MAX];
    memcpy(frame, header, sizeof(ether_header));
    if (dataLength) memcpy(frame + sizeof(ether_header), data, (size_t)dataLength);
    END_OBJ* e = ifp->if_end;
    // The device must be started and the interface up. From here on failures count as output
    // errors, while the argument and size errors above don't.
    if (!e->started || !(ifp->if_flags & IFF_UP)) {
        ifp->if_oerrors++;
        errno = ENETDOWN;
        return ERROR;
    }
    if (e->ops->send(e, frame, len) != OK) {
        ifp->if_oerrors++;
        return ERROR;
    }
    ifp->if_opackets++;
    return OK;
}

void endRcvFrame(END_OBJ* end, const UINT8* frame, int len) {
    // Frames arriving before the first device start are dropped, as there is no queue yet. The
    // length check also protects the copy into the fixed buffer.
    if (!end || !rxQ || len <= 0 || len > END_FRAME_MAX) return;
    RxFrame f;
    f.end = end;
    f.len = len;
    memcpy(f.data, frame, (size_t)len);
    // Doesn't wait: when 32 frames are already queued the new one is lost and counted as an input
    // error, so a sender on a looped device isn't blocked.
    if (msgQSend(rxQ, (char*)&f, sizeof f, NO_WAIT, MSG_PRI_NORMAL) != OK && end->ifp) end->ifp->if_ierrors++;
}

}  // extern "C"
