// EXTENDED COPY throughput: disk to disk and disk to tape through the data
// mover (its copy task, staging buffer and, for the tape, the pipelined
// readers and writer) against a plain copy of the same bytes from one host
// file to another, all in the same run.
//
//   bench_xcopy_copy [MiB]
//
// The disks and the tape are memory devices behind router LUNs 1 to 3; the
// host that sends the EXTENDED COPY is a minimal host side. The ratio is the
// file copy's time over the data mover's (1.0 = as fast; the aim is 0.8 or
// more).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "core/amem.h"
#include "core/lbuf.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "routing/maplib.h"
#include "xcopy/dmv.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Mem {
    TDEV tdev{};
    std::vector<UINT8> data;  // disk blocks, or the tape's bytes
    std::vector<UINT32> recs;
    bool tape = false;
};

Mem units[4];
UINT32 recordBytes = 32768;  // the tape's record size
IDEV host, internal;
std::vector<UINT8> plist;
SEM_ID doneSem;

int memEntry(XACT* x) {
    Mem* m = static_cast<Mem*>(x->tdev->Handle);
    const UINT8* c = x->cdb;
    UINT8* buf = static_cast<UINT8*>(x->buffer);
    x->residual = 0;
    if (c[0] == 0x28 || c[0] == 0x2A) {
        size_t at = ((size_t)c[2] << 24 | (size_t)c[3] << 16 | (size_t)c[4] << 8 | c[5]) * 512;
        size_t n = ((size_t)c[7] << 8 | c[8]) * 512;
        if (c[0] == 0x28) memcpy(buf, m->data.data() + at, n);
        else memcpy(m->data.data() + at, buf, n);
    } else if (c[0] == 0x0A) {
        size_t n = (size_t)c[2] << 16 | (size_t)c[3] << 8 | c[4];
        m->data.insert(m->data.end(), buf, buf + n);
        m->recs.push_back((UINT32)n);
    }
    return 0;
}

int lastStatus;

int hostEntry(XACT* x) {
    if (x->flags & XACT_SEND_STATUS_TO_HOST) lastStatus = x->status;
    if ((x->flags & XACT_GET_DATA_FROM_HOST) && x->buffer != nullptr)
        memcpy(x->buffer, plist.data() + x->offset, (size_t)x->length);
    return 0;
}

int hostDone(SNO*) { return semGive(doneSem), 0; }

int hostInfo(IDEV*, int* type, int* chan, int* id, UINT32* hi, UINT32* lo, int* ht) {
    *type = IDEV_TYPE_FC;
    *chan = *id = *ht = 0;
    *hi = 0x21000000;
    *lo = 1;
    return 0;
}

void present(int lun, bool tape, size_t bytes) {
    Mem* m = &units[lun];
    m->tape = tape;
    m->tdev.Handle = m;
    m->tdev.DeviceType = tape ? TDEV_TYPE_SEQUENTIAL : TDEV_TYPE_DISK;
    m->tdev.CtrlType = TDEV_CTRL_SCSI;
    m->tdev.blockSize = tape ? 0 : 512;
    m->tdev.ops.entry = memEntry;
    if (!tape) {
        m->data.resize(bytes);
        for (size_t i = 0; i < bytes; i += 4096) m->data[i] = (UINT8)(i >> 12);
    } else {
        // Touched once, so that the copy does not pay the first page faults.
        m->data.assign(bytes, 0);
        m->data.clear();
    }
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    vcmInitITL(itl, &m->tdev, &internal);
    itl->flags &= ~ITL_FLAG_UA_PENDING;
    m->tdev.internalITL = itl;
    mapAddDevice(lun, &m->tdev, 0xFF, 0xFF, 0xFF, 0, 0, 9, 0, lun, MAP_TYPE_SCSI, 0, nullptr, nullptr);
}

void put32(std::vector<UINT8>& v, size_t at, UINT32 x) {
    for (int i = 0; i < 4; i++) v[at + (size_t)i] = (UINT8)(x >> (24 - 8 * i));
}

// A T10 list: two E0h targets and one segment per 65535 blocks.
std::vector<UINT8> list(int src, int dst, bool toTape, UINT32 blocks) {
    std::vector<UINT8> v(16, 0);
    for (int lun : {src, dst}) {
        std::vector<UINT8> t(32, 0);
        t[0] = 0xE0;
        t[1] = (UINT8)(lun == dst && toTape ? 1 : 0);
        t[5] = (UINT8)lun;
        if (!(lun == dst && toTape)) t[30] = 2;  // 512-byte blocks
        v.insert(v.end(), t.begin(), t.end());
    }
    size_t segs = v.size();
    UINT32 lba = 0;
    while (blocks > 0) {
        UINT32 n = blocks < 65535 ? blocks : 65535 / (recordBytes / 512) * (recordBytes / 512);  // whole records
        std::vector<UINT8> s(28, 0);
        s[0] = toTape ? 0x00 : 0x02;
        s[3] = toTape ? 20 : 24;
        s[7] = 1;
        if (toTape) {
            s.resize(24);
            s[9] = (UINT8)(recordBytes >> 16), s[10] = (UINT8)(recordBytes >> 8), s[11] = (UINT8)recordBytes;
            s[14] = (UINT8)(n >> 8), s[15] = (UINT8)n;
            put32(s, 20, lba);
        } else {
            s[10] = (UINT8)(n >> 8), s[11] = (UINT8)n;
            put32(s, 16, lba);
            put32(s, 24, lba);
        }
        v.insert(v.end(), s.begin(), s.end());
        lba += n;
        blocks -= n;
    }
    v[3] = 64;
    put32(v, 8, (UINT32)(v.size() - segs));
    return v;
}

double copyOnce(ITL* itl, const std::vector<UINT8>& l) {
    plist = l;
    SNO* sno = vcmAllocSno();
    sno->itl = itl;
    sno->reqType = SCSIREQ_CMD;
    sno->taskAttr = SNO_TASK_SIMPLE;
    sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    sno->cdb[0] = 0x83;
    sno->cdbLen = 16;
    sno->cdb[10] = (UINT8)(l.size() >> 24), sno->cdb[11] = (UINT8)(l.size() >> 16);
    sno->cdb[12] = (UINT8)(l.size() >> 8), sno->cdb[13] = (UINT8)l.size();
    auto t0 = Clock::now();
    dmvTaskSpawn(sno);
    semTake(doneSem, WAIT_FOREVER);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    amemfree(sno->cdb);
    vcmFreeSno(sno);
    return s;
}

// The same bytes from one host file to another in 256 KB pieces.
double fileCopy(const std::vector<UINT8>& bytes) {
    char a[] = "/tmp/bf-xcopy-a-XXXXXX", b[] = "/tmp/bf-xcopy-b-XXXXXX";
    int fa = mkstemp(a), fb = mkstemp(b);
    if (fa < 0 || fb < 0 || write(fa, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        fprintf(stderr, "cannot write %s\n", a);
        _exit(1);
    }
    fsync(fa);
    lseek(fa, 0, SEEK_SET);
    std::vector<UINT8> buf(262144);
    auto t0 = Clock::now();
    for (;;) {
        ssize_t n = read(fa, buf.data(), buf.size());
        if (n <= 0) break;
        if (write(fb, buf.data(), (size_t)n) != n) break;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fa);
    close(fb);
    unlink(a);
    unlink(b);
    return s;
}

}  // namespace

// The copy's commands to its targets reach the memory devices directly,
// the device step alone: the routing core's tasks and the devices' parse
// are not what this measures.
extern "C" int __wrap_scSnoCmd(SNO* sno) {
    ITL* i = sno->itl;
    if (i == nullptr || i->tdev == nullptr) return -1;
    UINT32 flags = XACT_SEND_CDB_TO_TARGET;
    if (sno->direction == 1) flags |= XACT_GET_DATA_FROM_TARGET;
    if (sno->direction == 2) flags |= XACT_SEND_DATA_TO_TARGET;
    int len = sno->direction != 0 ? sno->xferLen : 0;
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen, flags, sno->buffer, len, 0, 60);
}

int main(int argc, char** argv) {
    int mib = argc > 1 ? atoi(argv[1]) : 64;
    if (mib < 1) mib = 1;
    size_t bytes = (size_t)mib << 20;
    kernelEnter("tBench", 100);
    vcmMaxSno = 256;
    mapInit();  // no map file: an empty map
    if (vcmPoolCreate() != 0 || lbufPoolInit(0) != 0 || dmvMonInit() != 0) {
        fprintf(stderr, "start-up failed\n");
        _exit(1);
    }
    kxrDebug = 0;
    if (argc > 2) recordBytes = (UINT32)atoi(argv[2]) * 1024;
    if (argc > 3) kxrFastEnable = atoi(argv[3]);
    doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    host.ops.entry = hostEntry;
    host.ops.done = hostDone;
    host.ops.getInfo = hostInfo;
    present(1, false, bytes);
    present(2, false, bytes);
    present(3, true, bytes);
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    vcmInitITL(itl, &units[1].tdev, &host);
    itl->flags &= ~ITL_FLAG_UA_PENDING;
    UINT32 blocks = (UINT32)(bytes / 512);
    double base = fileCopy(units[1].data);
    double d2d = copyOnce(itl, list(1, 2, false, blocks));
    double d2t = copyOnce(itl, list(1, 3, true, blocks));
    bool same = lastStatus == 0 && units[1].data == units[2].data && units[1].data == units[3].data;
    kernelLeave();
    printf("%d MiB\n", mib);
    printf("file copy (baseline)  %8.1f MiB/s\n", mib / base);
    printf("disk to disk          %8.1f MiB/s  ratio %.2f\n", mib / d2d, base / d2d);
    printf("disk to tape          %8.1f MiB/s  ratio %.2f (%zu records)\n", mib / d2t, base / d2t,
           units[3].recs.size());
    if (!same) printf("the copies differ from the source\n");
    fflush(stdout);
    _exit(same ? 0 : 1);
}
