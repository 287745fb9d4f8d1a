// State of the Fibre Channel controller models and their worlds (shared by
// the files of hw/fc; nothing here is seen outside).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "hw/fc/isp.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"

namespace hwfc {

constexpr int RING = 256;    // entries per ring
constexpr int ENTRY = 64;    // bytes per entry
constexpr int NO_LOOP_ID = 126;

// One remote port seen by the controller: a device (units behind it) or a
// host initiator.
struct Node {
    int port = 0;
    bool host = false;
    UINT64 nodeName = 0, portName = 0;
    UINT32 portId = 0;       // 24-bit address (a loop port: its AL_PA)
    int loopId = -1;         // as the controller numbers it (-1 none yet)
    bool loggedIn = false;   // the controller logged in (devices), or the host logged in
    UINT16 prli3 = 0;        // PRLI service parameters word 3
    int targetId = -1;       // devices: their units' target id on "fc.N"
    bool router = false;     // answers page C0h
    bool local = true;       // on the port's own loop (not behind the fabric)
    int srrAnswer = -1;      // hosts: the router's answer to their last SRR
    bool wantLogin = false;  // hosts: log in again whenever the link comes up
    bool stalled = false;    // hosts: take no frames (no buffer credit given)
    // Downstream routers: host registrations accepted, and the last full one.
    int regFull = 0, regShort = 0, regMinutes = -1;
    UINT8 regData[108]{};
    bool regRefuse = false;  // answer every registration with ILLEGAL REQUEST
};

// A command of a host, from FCP_CMND to FCP_RSP.
struct Exchange {
    struct HwFcHost* host = nullptr;
    HwFcCommand cmd{};
    UINT16 rxId = 0;
    HwFcExchangeState state = HW_FC_X_WAITING;
    std::vector<UINT8> out;       // data the host sends
    std::vector<UINT8> in;        // data the host received (by relative offset)
    int status = -1;
    UINT16 rspFlags = 0;
    UINT32 residual = 0;
    UINT8 sense[96]{};
    int senseLen = 0;
    UINT8 rspInfo[8]{};
    int rspInfoLen = 0;
    long long deadline = 0;       // ms on the model clock (0 none)
    bool freed = false;           // the test let go (the chip may still hold it)
    bool aborting = false;        // ABTS sent, waiting for the router's acknowledge
    UINT32 highest = 0;           // bytes moved so far (highest offset reached)
};

// An initiator-mode command the chip holds for a device (type 0x11 entry).
struct Initiated {
    struct Isp* isp = nullptr;
    UINT8 entry[ENTRY]{};
    HwLuTask task{};
    long long deadline = 0;
    bool active = false;
    bool timedOut = false;        // the chip answered already; the unit still holds the task
    UINT32 moved = 0;
    bool routerAnswer = false;    // answered by the router page, no unit task
};

struct Isp {
    UINT32 chip = HW_ISP2200;
    bool is2300 = false;
    int port = 0;
    HwPciFunc* fn = nullptr;
    int uicSource = -1;
    UINT32 memBase = 0, ioBase = 0;   // claimed windows (0 none)
    bool intLevel = false;

    // registers
    UINT16 ctrlStatus = 0, intCtrl = 0, sema = 0, fpmDiag = 0, nvReg = 0;
    UINT16 gpioData = 0, gpioEnable = 0, reg0xE0 = 0;
    UINT16 bpmCtrl = 0;      // buffer pool manager control (frame buffer module)
    UINT16 plainReg[128]{};  // registers with no behaviour here (flash, DMA and module banks a dump reads), by offset / 2
    UINT16 mbIn[32]{};    // written by the host
    UINT16 mbOut[32]{};   // read by the host
    bool riscReset = false, riscPaused = false, hostInt = false, riscInt = false;
    UINT32 hostStatus = 0;  // 2300 family
    int postReads = 0;      // reads of mailbox 0 still showing the self test

    // ROM and firmware
    bool firmware = false;
    std::vector<UINT16> ram;   // RISC RAM (words)
    UINT16 dumpReg[9][32]{};  // registers 0x80..0xBE (banks 0..7 and the plain set)
    UINT32 loadStart = 0, loadEnd = 0;
    int fwState = 0;       // 0 config wait .. 3 ready
    bool initialised = false;
    UINT16 fwOptions = 0, addOptions = 0, specialOptions = 0, frameSize = 0, hardAddr = 0;
    UINT8 nodeName[8]{}, portName[8]{};
    UINT32 reqRing = 0, rspRing = 0;
    UINT16 reqIn = 0, reqOut = 0, rspIn = 0, rspOut = 0;
    int dataRate = 2;      // DATA RATE set mode: 0 1G, 1 2G, 2 auto
    UINT8 rnid[52]{};

    // link
    bool linkUp = false;
    int loopId = NO_LOOP_ID;
    UINT8 alpa = 0;
    UINT32 portId = 0;
    int topology = 0;      // 0 loop, 1 fabric loop, 2 p2p, 3 fabric p2p
    UINT32 linkFailures = 0, syncLoss = 0, signalLoss = 0, invalidWords = 0;

    // events waiting for the mailbox registers (2100/2200) or host status
    struct Event { UINT16 mb[32]; bool completion; };
    std::deque<Event> events;
    bool mbPending = false;    // a completion or event is in the mailboxes

    // target mode
    bool lunEnabled = false;
    int cmdCredit = 0, notifyCredit = 0;
    std::deque<Exchange*> atioWait;            // commands held for a credit
    std::deque<std::vector<UINT8>> notifyWait;  // notifies held for a credit
    std::vector<Exchange*> exchanges;          // posted, by rx id
    UINT16 nextRxId = 1;
    struct Late { std::vector<UINT8> entry; long long at; };
    std::deque<Late> lateCtio;                 // CTIO2 completions held by the fault
    std::deque<Late> heldCtio;                 // CTIO2s waiting for a stalled host (at: time-out, 0 none)
    std::deque<std::vector<UINT8>> backlog;    // answers waiting for room in the response ring
    bool nsRegistered = false;                 // the port is in the name server

    // initiator mode
    std::vector<Initiated*> initiated;

    UINT32 mbCount[256]{};  // mailbox commands taken, by code

    // faults
    bool stuckMbox = false, ringFull = false;
    bool noCmdTimer = false;
    bool romStuck = false;  // the self test never ends
    int stuckReg = -1;      // a register offset that reads all ones (-1 none)
    int abortCmds = 0;
    UINT32 cmdCount = 0;
    int badEntry = 0, lateMs = 0, loopbackErrors = 0;
    int ctioStatus = 0;  // the next data CTIO2's completion status (0 none)

    // GPIO module and its serial-ID EEPROM (I2C)
    int modDef = 6, txFault = 0, los = 0;
    UINT8 gbicRom[128]{};
    int sclPrev = 1, sdaPrev = 1;
    int i2cState = 0, i2cNext = 0, i2cBits = 0, i2cByte = 0, i2cAddr = 0, i2cTx = 0;
    bool i2cFirst = false, i2cMasterAck = false;
    int sdaOut = 1;

    // NVRAM EEPROM (Microwire)
    UINT16 nvram[128]{};
    int nvClkPrev = 0, nvBits = 0, nvOut = 1;
    UINT32 nvCmd = 0;
    bool nvWriteEnabled = false;
    int nvReadLeft = 0;
    UINT16 nvData = 0;
};

struct World {
    std::recursive_mutex m;
    std::condition_variable_any cv;
    Isp* isp[2]{};
    struct PortCfg {
        int topology = 0;   // 0 loop, 1 fabric, 2 point-to-point
        int domain = 1, area = 0;
        bool loopback = false;
        int corruptAt = -1;  // the loop-back byte that comes back inverted
    } cfg[2];
    std::vector<Node*> nodes;
    bool timerRunning = false;
};

World& world();
long long nowMs();

// isp.cpp
void raiseMailbox(Isp& s, const UINT16* out);  // completion: the 32 outgoing mailboxes
void postEvent(Isp& s, UINT16 mb0, UINT16 mb1 = 0, UINT16 mb2 = 0, UINT16 mb3 = 0);
void updateInt(Isp& s);
void responseUpdate(Isp& s);
// isp_mbox.cpp
void mailboxCommand(Isp& s);
void linkBringUp(Isp& s, bool lip);
void linkDown(Isp& s);
// isp_ring.cpp
void requestRing(Isp& s);
bool postResponse(Isp& s, const UINT8* entry);
void targetDrain(Isp& s);
void ringReset(Isp& s);
void timerStart();
void exchangesLost(Isp& s, bool reset);
void lipNotify(Isp& s);
// isp_serial.cpp
void gpioChanged(Isp& s);
UINT16 gpioRead(Isp& s);
void nvramWrite(Isp& s, UINT16 v);
UINT16 nvramRead(Isp& s);
// fc_world.cpp
const UINT8* alpaTable();         // loop id 0..126 to AL_PA
int loopIdOfAlpa(UINT8 alpa);
Node* nodeAtLoopId(int port, int loopId);
void worldLinkUp(Isp& s);         // assigns addresses and loop ids
int nameServer(Isp& s, const UINT8* req, int reqWords, UINT32 rspAddr, int rspWords);
int fabricLogin(Isp& s, int loopId, UINT32 portId, UINT16* mb1, UINT16* mb2);
void portDatabase(Isp& s, Node* n, UINT8* db);
HwLuTarget* nodeTarget(Node* n);
bool routerInquiry(Node* n, const UINT8* cdb, UINT8* buf, UINT32* len);
// MAINTENANCE OUT 18h to a downstream router: its status and sense in t.
bool routerRegistration(Node* n, const UINT8* cdb, UINT32 segAddr, UINT32 segLen, HwLuTask* t);

inline void put16(UINT8* p, UINT32 v) { p[0] = (UINT8)v; p[1] = (UINT8)(v >> 8); }
inline void put32(UINT8* p, UINT32 v) { put16(p, v); put16(p + 2, v >> 16); }
inline UINT16 get16(const UINT8* p) { return (UINT16)(p[0] | p[1] << 8); }
inline UINT32 get32(const UINT8* p) { return get16(p) | (UINT32)get16(p + 2) << 16; }
inline void putName(UINT8* p, UINT64 n) { for (int k = 0; k < 8; k++) p[k] = (UINT8)(n >> (56 - 8 * k)); }
inline UINT64 getName(const UINT8* p) { UINT64 n = 0; for (int k = 0; k < 8; k++) n = n << 8 | p[k]; return n; }

}  // namespace hwfc

struct HwIsp : hwfc::Isp {};
struct HwFcHost : hwfc::Node {};
struct HwFcExchange : hwfc::Exchange {};
