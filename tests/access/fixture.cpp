/*
 * Gives the access tests a simulated controller with hosts, devices and commands, and records what
 * the tested code does with them. SetUp must run first; login and presentAt then add hosts and
 * devices, start runs pvlInitialize, and command builds a request that signal passes to
 * pvlFcCmdSignal. The C functions at the end replace driver calls: they answer from the shared
 * maps and log submitted and returned commands in shared vectors, where a test can check them.
 */
#include "fixture.h"

#include <stdlib.h>
#include <string.h>

#include "core/fastLst.h"
#include "support/ktest.h"

namespace ac {

// Global because the C replacement functions have no Fixture to reach; they look devices up here
// by LUN.
std::map<int, TDEV*> devices;
std::vector<SNO*> submitted;
// The result __wrap_vcmCmd gives for each command; set it before signalling to simulate a refusal.
int vcmResult = 0;
std::vector<SNO*> handedBack;
std::vector<int> statuses;
std::vector<UINT8> toHost, fromHost;
std::map<int, std::pair<UINT32, UINT32>> portNames;
std::map<int, std::pair<UINT32, UINT32>> nodeNames;

namespace {

// Plays the host's side of a transfer. The flags are tested separately, so one transaction can
// carry both data and status.
int idevEntry(XACT* x) {
    auto* b = static_cast<UINT8*>(x->buffer);
    if ((x->flags & XACT_SEND_DATA_TO_HOST) && b != nullptr) toHost.insert(toHost.end(), b, b + x->length);
    if ((x->flags & XACT_GET_DATA_FROM_HOST) && b != nullptr) {
        // Copies no more than the test supplied and reports the shortfall: 8 bytes for a 512-byte
        // request leave a residual of 504. fromHost is not consumed, so the next transfer starts
        // at its beginning again.
        int n = (int)fromHost.size() < x->length ? (int)fromHost.size() : x->length;
        memcpy(b, fromHost.data(), (size_t)n);
        x->residual = x->length - n;
    }
    if (x->flags & XACT_SEND_STATUS_TO_HOST) statuses.push_back(x->status);
    return 0;
}

int idevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* hi, UINT32* lo, int* hostType) {
    // login points the handle at the host entry, so this works only for hosts created there.
    Fcinit* b = static_cast<Fcinit*>(idev->handle);
    *type = IDEV_TYPE_FC, *chan = 1, *id = (int)b->loopId, *hostType = 0;
    *hi = b->portNameHi, *lo = b->portNameLo;
    return 0;
}

int idevDone(SNO* sno) { return fctIdevDone(sno); }

}  // namespace

void Fixture::SetUp() {
    NvfsTest::SetUp();
    CNFinit(nullptr);
    scsiScanning = 0;  // the channels' scans have ended
    // Requests and the controller in I/O space, as the driver allocates them.
    sctrl = static_cast<Sctrl*>(calloc(1, sizeof(Sctrl)));
    owned.push_back(sctrl);
    sctrl->index = 0;
    fctCtrls[0] = sctrl;
    for (int k = 0; k < 8; k++) tdevs[k].DeviceType = 0, tdevs[k].CtrlType = TDEV_CTRL_FC;
    // fctItlInit returns this device for a LUN with nothing behind it, and the control type marks
    // it as invalid.
    sctrl->invalTdev.CtrlType = TDEV_CTRL_INVALID;
}

void Fixture::TearDown() {
    // Cleared before the memory is freed, so that the table does not keep a pointer to a released
    // controller.
    fctCtrls[0] = nullptr;
    for (void* p : owned) free(p);
    NvfsTest::TearDown();
}

// With known false the name is left out of the host entry but still goes into portNames, so the
// tested code can learn it only by asking for it. Loop ids that differ by a multiple of
// FCT_MAX_HOSTS share one entry.
Fcinit* Fixture::login(int loopId, UINT32 hi, UINT32 lo, bool known) {
    Fcinit* b = &sctrl->hosts[loopId % FCT_MAX_HOSTS];
    b->state = 1;
    b->loopId = (UINT32)loopId;
    if (known) b->portNameHi = hi, b->portNameLo = lo;
    b->idev.handle = b;
    b->idev.ops.entry = idevEntry;
    b->idev.ops.done = idevDone;
    b->idev.ops.getInfo = idevGetInfo;
    sctrl->hostByLoopId[loopId] = b;
    portNames[loopId] = {hi, lo};
    return b;
}

void Fixture::presentAt(int lun, int k) {
    devices[lun] = &tdevs[k];
    // LUNs beyond the controller's table are entered in devices only, so fctItlInit gives the
    // invalid device for them.
    if (lun < FCT_MAX_DEVIDS) sctrl->tdevByDevId[lun] = &tdevs[k];
}

int Fixture::start() {
    int rc = pvlInitialize();
    ktest::settle();
    return rc;
}

// Builds a request with the command entry 20 bytes in. Both allocations go into owned and are
// freed by TearDown, so the test must not free them.
SNO* Fixture::command(int loopId, int lunField, UINT8 op, UINT16 tag) {
    SNO* sno = static_cast<SNO*>(calloc(1, sizeof(SNO)));
    UINT8* req = static_cast<UINT8*>(calloc(1, 128));
    owned.push_back(sno);
    owned.push_back(req);
    req[4] = 0;  // channel
    req[5] = 1;  // held by the router
    UINT8* e = req + 20;
    e[9] = (UINT8)loopId;
    // Multi-byte fields of the entry are low byte first: tag 0x1234 is stored as 34 12. The LUN
    // below follows the same order.
    e[10] = (UINT8)tag, e[11] = (UINT8)(tag >> 8);
    e[14] = 0x3D;
    e[19] = 2;  // read data
    e[20] = op;
    e[21] = 0xE5;
    e[36] = 0x00, e[37] = 0x02;  // 512 bytes
    e[40] = (UINT8)lunField, e[41] = (UINT8)(lunField >> 8);
    // Pointers travel as 32-bit words and are cast back in fctIdevDone, so the allocations must
    // lie at addresses that fit.
    sno->idev_data[0] = (UINT32)(uintptr_t)sctrl;
    sno->idev_data[1] = (UINT32)(uintptr_t)req;
    return sno;
}

void Fixture::signal(SNO* sno) {
    pvlFcCmdSignal(sno);
    ktest::settle();
}

// Fields are big-endian and the rest is zero. The caller chooses the first magic, while the second
// at offset 16 is fixed, so a test can spoil the first alone.
std::string Fixture::header(UINT32 magic, UINT32 hosts, UINT32 state, UINT32 writes, UINT32 active) {
    std::string h(PVL_HDR_SIZE, '\0');
    auto* p = reinterpret_cast<UINT8*>(h.data());
    bfPutBe32(p, magic);
    bfPutBe32(p + 4, hosts);
    bfPutBe32(p + 8, state);
    bfPutBe32(p + 12, writes);
    bfPutBe32(p + 16, PVL_MAGIC);
    bfPutBe32(p + 48, active);
    return h;
}

// Encodes one host record and returns its first size bytes, so a smaller size gives a shortened
// record; size must not exceed PVL_REC_SIZE. The name has to fit its field, as strcpy does not
// check.
std::string Fixture::record(UINT32 hi, UINT32 lo, const std::vector<int>& luns, int size, const char* name) {
    PvlHostRecord r{};
    r.wwnHi = hi, r.wwnLo = lo;
    r.flags = PVL_FLAG_PORTNAME | (5u << PVL_INBAND_SHIFT);
    strcpy(r.name, name);
    strcpy(r.deviceId, "unknown");
    strcpy(r.hostType, "unknown");
    // Every LUN starts unmapped; the listed ones are then allowed and mapped to their own number.
    for (int n = 0; n < PVL_LUNS; n++) r.map[n] = PVL_UNMAPPED;
    for (int l : luns) r.access[l] = 1, r.map[l] = (UINT16)l;
    UINT8 out[PVL_REC_SIZE];
    pvlRecEncode(&r, out);
    return std::string(reinterpret_cast<char*>(out), (size_t)size);
}

}  // namespace ac

extern "C" {

void* __wrap_mapGetDeviceFromSsaLun(int lun) {
    auto it = ac::devices.find(lun);
    return it == ac::devices.end() ? nullptr : it->second;
}

int __wrap_vcmCmd(SNO* sno) {
    // Only records the command; nothing here completes it.
    ac::submitted.push_back(sno);
    return ac::vcmResult;
}

Fcinit* fctGetInitiator(Sctrl* sctrl, int loopId, int) { return loopId >= 0 && loopId < 256 ? sctrl->hostByLoopId[loopId] : nullptr; }

// Does not return null: a LUN out of range or without a device gets the controller's invalid
// device, and the link is still flagged valid.
TDEV* fctItlInit(Sctrl* sctrl, ITL* itl, IDEV* idev, int lun, Fcinit*) {
    TDEV* t = lun >= 0 && lun < FCT_MAX_DEVIDS ? sctrl->tdevByDevId[lun] : nullptr;
    if (t == nullptr) t = &sctrl->invalTdev;
    itl->tdev = t;
    itl->idev = idev;
    itl->flags = ITL_FLAG_VALID | ITL_FLAG_FC;
    return t;
}

// Accepts a request once: byte 5 goes from 1 to 0, so a second return gives -1. Each call is
// logged before that check, which lets a test see repeated returns too.
int fctIdevDone(SNO* sno) {
    UINT8* req = reinterpret_cast<UINT8*>((uintptr_t)sno->idev_data[1]);
    ac::handedBack.push_back(sno);
    if (req == nullptr || reinterpret_cast<uintptr_t>(req) < 0x02000000u || req[5] != 1) return -1;
    req[5] = 0;
    return 0;
}

// Writes the name as 8 bytes, high word first. An unknown loop id gives -1 and leaves the buffer
// unchanged.
int __wrap_fcPortNameGet(int, int loopId, UINT8* buf) {
    auto it = ac::portNames.find(loopId);
    if (it == ac::portNames.end()) return -1;
    bfPutBe32(buf, it->second.first);
    bfPutBe32(buf + 4, it->second.second);
    return 0;
}

// login does not fill nodeNames, so this fails until the test adds an entry.
int __wrap_fcNodeNameGet(int, int loopId, UINT8* buf) {
    auto it = ac::nodeNames.find(loopId);
    if (it == ac::nodeNames.end()) return -1;
    bfPutBe32(buf, it->second.first);
    bfPutBe32(buf + 4, it->second.second);
    return 0;
}

}  // extern "C"
