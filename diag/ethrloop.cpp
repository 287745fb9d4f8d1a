// The Ethernet loop-back test. The interface is put into loop-back and full
// duplex and the receive hook installed only while frames are on the way;
// afterwards the interface flags, the controller's mode and the hook list are
// as the test found them. The hook takes only the test's own frames: both
// addresses the station address, the test's type and length.
#include "diag/ethrloop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/nvram.h"
#include "diag/diagtop.h"
#include "pf/hwio.h"
#include "pf/ifLib.h"
#include "pf/intr.h"
#include "pf/muxLib.h"
#include "pf/task.h"

// Sends frames to the station's own address and checks that they come back unchanged. elTestPacket
// builds one frame, sets elCtrl.status to 1 and polls it until elCheckData, called through the
// receive hook, has judged the returning frame. A status of 0 means good or idle, 1 means waiting,
// and higher values are error bits. elInit must have succeeded before attach is called, because
// attach reads the interface pointer that elInit stores.
ElCtrl elCtrl;
int elInitFlag = 0;
// Counted in clock ticks, since the wait loop delays one tick per round.
int elTestTimeout = 150;
UINT32 elTPCount = 0;
ElHookNode* etherHooks = nullptr;

namespace {

constexpr int kHeader = 14;
constexpr UINT16 kTestType = 0x0800;
char kIfName[] = "korEmac0";
char kDrvName[] = "korEmac";

// What the test changed while it runs, to put back afterwards.
struct Attached {
    bool on;
    short flags;
    UINT32 mode;
} attached;

bool attach() {
    // Only the caller that gets true may call detach. elTest attaches once around its frames, so
    // the attach inside elTestPacket then returns false and the set-up stays in place between
    // frames.
    if (attached.on) return false;
    // Flags and mode are saved before the calls below change them, because detach restores from
    // these copies.
    attached.flags = elCtrl.ifp->if_flags;
    attached.mode = sysInLong(EMAC_MODE_REG);
    if (etherInputHookAdd(reinterpret_cast<FUNCPTR>(elCheckData), kDrvName, 0) != OK) return false;
    emacFullDuplex(1);
    ifFlagChange(kIfName, IFF_LOOPBACK, TRUE);
    attached.on = true;
    return true;
}

void detach() {
    etherInputHookDelete(reinterpret_cast<FUNCPTR>(elCheckData), kDrvName, 0);
    ifFlagChange(kIfName, IFF_LOOPBACK, (attached.flags & IFF_LOOPBACK) != 0);
    sysOutLong(EMAC_MODE_REG, attached.mode);
    attached.on = false;
}

// Pattern byte i: the words hold their own address plus a step per word,
// stored most significant byte first.
void fillPattern(UINT8* buf, int size) {
    UINT32 a = (UINT32)(uintptr_t)buf;
    for (int k = 0; k < size / 4; k++) {
        // With the buffer at 0x00100000 the first word is 0x01120304 and the second 0x02130405.
        // Neighbouring words therefore differ in the pattern, which exposes shifted data.
        UINT32 w = a + 0x01020304u + (UINT32)k * 0x01010101u;
        buf[4 * k] = (UINT8)(w >> 24);
        buf[4 * k + 1] = (UINT8)(w >> 16);
        buf[4 * k + 2] = (UINT8)(w >> 8);
        buf[4 * k + 3] = (UINT8)w;
    }
}

void recordError(UINT32 bit) {
    // Clearing bit 0 ends the wait in elTestPacket: a status of 1 with error bit 4 becomes 4.
    elCtrl.status = (elCtrl.status | bit) & ~1u;
    elCtrl.errors++;
}

}  // namespace

STATUS emacAddrGet(UINT8* buf) {
    buf[0] = 0x02;
    buf[1] = 0x5A;
    buf[2] = 0x17;
    return sysNvRamGet(reinterpret_cast<char*>(buf + 3), 3, 256);
}

int emacFullDuplex(int on) {
    UINT32 v = sysInLong(EMAC_MODE_REG);
    // The register is read first so that its other mode bits survive the change.
    sysOutLong(EMAC_MODE_REG, on ? v | EMAC_MODE_FULL_DUPLEX : v & ~EMAC_MODE_FULL_DUPLEX);
    return 0;
}

int elInit(void) {
    if (elInitFlag) return 0;
    elCtrl.pattern = static_cast<UINT8*>(malloc(4096));
    if (!elCtrl.pattern) {
        printf("elInit malloc error\n");
        return -1;
    }
    elCtrl.ifp = ifunit(kIfName);
    if (!elCtrl.ifp) {
        printf("ifunit error\n");
        // The flag is still 0 here, so a later call starts again from the allocation; freeing the
        // buffer keeps that from losing memory.
        free(elCtrl.pattern);
        elCtrl.pattern = nullptr;
        return -1;
    }
    emacAddrGet(elCtrl.dst);
    // Source and destination are equal, so the looped frame is addressed to this station.
    memcpy(elCtrl.src, elCtrl.dst, 6);
    elCtrl.type = 0;
    elCtrl.patternSize = 4096;
    fillPattern(elCtrl.pattern, 4096);
    elCtrl.status = elCtrl.iterations = elCtrl.errors = 0;
    elInitFlag = 1;
    return 0;
}

BOOL elCheckData(struct ifnet*, char* frame, int len) {
    const UINT8* f = reinterpret_cast<const UINT8*>(frame);
    // The length is tested first, so the bytes read below are known to be inside the frame. FALSE
    // leaves a foreign frame to the normal receive path, while TRUE at the end marks it as
    // consumed.
    if (len < kHeader + EL_PAYLOAD || memcmp(f, elCtrl.dst, 6) != 0 ||
        memcmp(f + 6, elCtrl.src, 6) != 0 || f[12] != (kTestType >> 8) || f[13] != (kTestType & 0xFF))
        return FALSE;
    int n = f[kHeader];
    // The number comes from the received frame and must be in range before it selects a part of
    // the pattern.
    if (n < 1 || n > EL_FRAMES_MAX) {
        recordError(4);
        return FALSE;
    }
    if (memcmp(f + kHeader + 1, elCtrl.pattern + (n - 1) * 256, EL_PAYLOAD - 1) != 0) {
        recordError(8);
        return FALSE;
    }
    elCtrl.status = 0;
    return TRUE;
}

int elTestPacket(int n) {
    elTPCount++;
    if (n < 1 || n > EL_FRAMES_MAX) {
        printf("elSendData index error\n");
        return -1;
    }
    if (elInit() != 0) return -1;
    bool mine = attach();
    elCtrl.type = kTestType;
    UINT8 hdr[kHeader];
    memcpy(hdr, elCtrl.dst, 6);
    memcpy(hdr + 6, elCtrl.src, 6);
    hdr[12] = (UINT8)(kTestType >> 8);
    hdr[13] = (UINT8)kTestType;
    static UINT8 payload[EL_PAYLOAD];
    payload[0] = (UINT8)n;
    // Each frame carries its own slice of the pattern: frame 1 starts at offset 0 and frame 12 at
    // 2816. elCheckData finds the same slice through the number in the first payload byte.
    memcpy(payload + 1, elCtrl.pattern + (n - 1) * 256, EL_PAYLOAD - 1);
    int key = intLock();
    // The status has to be 1 before the frame is sent, because the looped frame may arrive before
    // etherOutput returns. Setting it afterwards would overwrite the verdict and end in a timeout.
    elCtrl.status = 1;
    elCtrl.iterations++;
    intUnlock(key);
    int result = 0;
    if (etherOutput(elCtrl.ifp, reinterpret_cast<struct ether_header*>(hdr), reinterpret_cast<char*>(payload),
                    EL_PAYLOAD) != OK) {
        if (!silentTest) printf("etherOutput error\n");
        elCtrl.status = 0;
        result = -1;
    } else {
        int waited = 0;
        while (elCtrl.status == 1 && waited < elTestTimeout) {
            taskDelay(1);
            waited++;
        }
        key = intLock();
        // Read again under the lock, so a frame that arrives just as the wait runs out is still
        // accepted. Errors of 2 and above were already counted by recordError; only the timeout is
        // counted here.
        UINT32 st = elCtrl.status;
        if (st == 1) {
            elCtrl.status = 0;  // late frames are no longer awaited
            elCtrl.errors++;
        }
        intUnlock(key);
        if (st == 1) {
            if (!silentTest) printf("Ethernet timeout error\n");
            result = -1;
        } else if (st >= 2) {
            if (!silentTest) printf("Ethernet error 0x%x\n", (unsigned)st);
            result = -1;
        }
    }
    if (mine) detach();
    return result;
}

int elTest(void) {
    if (!silentTest) printf("\n==== Testing Ethernet ====\n");
    if (elInit() != 0) {
        printf("elTest init error\n");
        return -1;
    }
    if (!silentTest) printf("Init complete.\n");
    bool mine = attach();
    taskDelay(2);
    // The counters are cleared after the set-up, so the report covers only the frames of this run.
    elCtrl.errors = elCtrl.iterations = 0;
    for (int n = 1; n <= 12; n++) elTestPacket(n);
    if (mine) detach();
    if (elCtrl.errors) {
        printf("Ethernet test reported %d errors out of %d iterations\n", (int)elCtrl.errors, (int)elCtrl.iterations);
        return (int)elCtrl.errors;
    }
    printf("Ethernet OK\n");
    return 0;
}

int elDone(void) { return 0; }

int elPacketShow(char* frame) {
    const UINT8* f = reinterpret_cast<const UINT8*>(frame);
    printf("dest: %x.%x.%x.%x.%x.%x   ", f[0], f[1], f[2], f[3], f[4], f[5]);
    printf("src: %x.%x.%x.%x.%x.%x  type: %x\n", f[6], f[7], f[8], f[9], f[10], f[11], (unsigned)(f[12] << 8 | f[13]));
    printf("... \n");
    return 0;
}

int elHookTest(struct ifnet*, char* frame) {
    printf("elHookTest\n");
    // elPacketShow returns 0, which as a hook result leaves the frame to the normal receive path.
    return elPacketShow(frame);
}

int elTestHook(void) { return etherInputHookAdd(reinterpret_cast<FUNCPTR>(elHookTest), kDrvName, 0); }

int etherLBHook(int value) {
    ElHookNode* n = static_cast<ElHookNode*>(malloc(sizeof(ElHookNode)));
    if (!n) return -1;
    n->value = value;
    // The node is allocated and filled before interrupts are locked, so the lock covers only the
    // two pointer changes. New nodes go to the head, so the latest comes first.
    int key = intLock();
    n->next = etherHooks;
    etherHooks = n;
    intUnlock(key);
    return 0;
}
