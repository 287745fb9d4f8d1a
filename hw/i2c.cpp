// Model of the processor's on-chip I2C master and its bus (see i2c.h).
#include "hw/i2c.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "hw/bus.h"
#include "hw/uic.h"
#include "pf/tick.h"

namespace {

constexpr int LOG_MAX = 256;

struct Dev {
    const HwI2cDevOps* ops = nullptr;
    void* ctx = nullptr;
    char name[24] = "";
};

struct Master {
    std::mutex m;
    bool claimed = false;
    UINT8 buf[4] = {};
    int nbuf = 0;
    UINT8 lmadr = 0, hmadr = 0, cntl = 0, mdcntl = 0, sts = 0, extsts = 0;
    UINT8 lsadr = 0, hsadr = 0, clkdiv = 0, intrmsk = 0, xfrcnt = 0, xtcntlss = 0, directcntl = 0;
    // A chained transfer keeps the bus: the device addressed and the direction.
    int held = -1;
    bool heldRead = false;
    bool stall = false;
    ULONG ticks = 0;
    int rate = 60;
    Dev devs[128];
    std::deque<HwI2cXfer> log;
};

Master& M = *new Master;

UINT8 stsLocked() {
    UINT8 s = M.sts & (UINT8)~(I2C_STS_MDBF | I2C_STS_MDBS | I2C_STS_ERR);
    if (M.extsts & 0x07) s |= I2C_STS_ERR;  // until the extended status is cleared
    if (M.nbuf > 0) s |= I2C_STS_MDBS;
    if (M.nbuf == 4) s |= I2C_STS_MDBF;
    return s;
}

void lineLocked() {
    bool on = (M.mdcntl & I2C_MDCNTL_EINT) && (M.intrmsk & 0x0F) && (M.sts & I2C_STS_IRQA);
    hwUicInput(HW_I2C_UIC_SOURCE, on ? 1 : 0);
}

UINT8 pop() {
    UINT8 b = M.buf[0];
    for (int k = 1; k < M.nbuf; k++) M.buf[k - 1] = M.buf[k];
    M.nbuf--;
    return b;
}

void push(UINT8 b) {
    if (M.nbuf < 4) M.buf[M.nbuf++] = b;
}

// Ends the held bus with a stop condition.
void releaseLocked() {
    if (M.held >= 0) {
        Dev& d = M.devs[M.held];
        if (d.ops && d.ops->stop) d.ops->stop(d.ctx);
        M.held = -1;
        M.sts |= I2C_STS_SCMP;
    }
}

void resetLocked() {
    releaseLocked();
    M.nbuf = 0;
    M.lmadr = M.hmadr = M.cntl = M.mdcntl = M.sts = M.extsts = 0;
    M.lsadr = M.hsadr = M.clkdiv = M.intrmsk = M.xfrcnt = 0;
    M.directcntl = 0x0F;
    lineLocked();
}

void logLocked(const HwI2cXfer& x) {
    if ((int)M.log.size() >= LOG_MAX) M.log.pop_front();
    M.log.push_back(x);
}

// One transfer as the control register asks for it.
void transferLocked() {
    int count = ((M.cntl & I2C_CNTL_TCT) >> 4) + 1;
    bool read = M.cntl & I2C_CNTL_READ;
    bool chain = M.cntl & I2C_CNTL_CHT;
    int addr = (M.lmadr >> 1) & 0x7F;
    if (M.cntl & 0x08) hwUnimp("i2c", "10-bit addressing");
    M.sts &= (UINT8)~I2C_STS_PT;
    HwI2cXfer x = {(UINT8)addr, (UINT8)read, (UINT8)count, 0, (UINT8)chain, 0, 1};
    Dev& d = M.devs[addr];
    bool ok = true;
    if (!(M.held == addr && M.heldRead == read)) {
        // A new transaction, or a repeated start in the other direction.
        if (M.held >= 0 && M.held != addr) releaseLocked();
        x.addressed = 1;
        if (!d.ops || d.ops->start(d.ctx, read ? 1 : 0) != 0) {
            M.extsts |= I2C_EXTSTS_XFRA;
            ok = false;
        }
    }
    int moved = 0;
    if (ok && read) {
        if (M.nbuf) M.nbuf = 0;  // data left unread is lost
        for (; moved < count; moved++) push(d.ops->read(d.ctx));
    } else if (ok) {
        for (; moved < count; moved++) {
            if (M.nbuf == 0 || d.ops->write(d.ctx, pop()) != 0) {
                M.extsts |= I2C_EXTSTS_ICT;
                ok = false;
                break;
            }
        }
    }
    M.xfrcnt = (UINT8)moved;
    x.moved = (UINT8)moved;
    x.ok = ok;
    if (!ok) {
        // The master ends a failed transfer with a stop.
        if (d.ops) M.held = addr;
        releaseLocked();
    } else if (chain) {
        M.held = addr;
        M.heldRead = read;
    } else {
        M.held = addr;
        releaseLocked();
    }
    M.sts |= I2C_STS_IRQA;
    logLocked(x);
    lineLocked();
}

UINT32 regRead(void*, UINT32 off, int width) {
    if (width != 1) {
        hwUnimp("i2c", "%d-byte access at offset 0x%02x", width, off);
        return 0xFFFFFFFFu;
    }
    std::lock_guard<std::mutex> lk(M.m);
    switch (off) {
        case I2C_MDBUF: return M.nbuf ? pop() : 0;
        case I2C_LMADR: return M.lmadr;
        case I2C_HMADR: return M.hmadr;
        case I2C_CNTL: return M.cntl;
        case I2C_MDCNTL: return M.mdcntl;
        case I2C_STS: return stsLocked();
        case I2C_EXTSTS: return M.extsts;
        case I2C_LSADR: return M.lsadr;
        case I2C_HSADR: return M.hsadr;
        case I2C_CLKDIV: return M.clkdiv;
        case I2C_INTRMSK: return M.intrmsk;
        case I2C_XFRCNT: return M.xfrcnt;
        case I2C_XTCNTLSS: return M.xtcntlss;
        case I2C_DIRECTCNTL: return M.directcntl;
    }
    hwUnimp("i2c", "register 0x%02x", off);
    return 0;
}

void regWrite(void*, UINT32 off, UINT32 value, int width) {
    if (width != 1) {
        hwUnimp("i2c", "%d-byte access at offset 0x%02x", width, off);
        return;
    }
    UINT8 v = (UINT8)value;
    // Devices keep time by the tick count: sampled before the lock, since
    // reading it is a preemption point.
    ULONG now = 0;
    int rate = 0;
    bool starts = off == I2C_CNTL && (v & I2C_CNTL_PT) && !(v & I2C_CNTL_HMT);
    if (starts) {
        now = tickGet();
        rate = sysClkRateGet();
    }
    std::lock_guard<std::mutex> lk(M.m);
    if ((M.xtcntlss & 0x01) && off != I2C_XTCNTLSS) return;  // held in soft reset
    switch (off) {
        case I2C_MDBUF:
            if (M.nbuf == 4) hwUnimp("i2c", "a write to a full data buffer (dropped)");
            push(v);
            break;
        case I2C_LMADR: M.lmadr = v; break;
        case I2C_HMADR: M.hmadr = v; break;
        case I2C_CNTL:
            M.cntl = v;
            if (v & I2C_CNTL_HMT) {
                releaseLocked();
                M.sts &= (UINT8)~I2C_STS_PT;
            } else if (v & I2C_CNTL_PT) {
                M.ticks = now;
                M.rate = rate > 0 ? rate : 60;
                if (M.stall)
                    M.sts |= I2C_STS_PT;
                else
                    transferLocked();
            }
            break;
        case I2C_MDCNTL:
            if (v & I2C_MDCNTL_FMDB) M.nbuf = 0;
            if (v & I2C_MDCNTL_EUBS) releaseLocked();
            M.mdcntl = v & (UINT8)~I2C_MDCNTL_FMDB;
            lineLocked();
            break;
        case I2C_STS:
            M.sts &= (UINT8)~(v & (I2C_STS_IRQA | I2C_STS_SCMP));
            lineLocked();
            break;
        case I2C_EXTSTS: M.extsts &= (UINT8)~(v & 0x8F); break;
        case I2C_LSADR: M.lsadr = v; break;
        case I2C_HSADR: M.hsadr = v; break;
        case I2C_CLKDIV: M.clkdiv = v; break;
        case I2C_INTRMSK:
            M.intrmsk = v;
            lineLocked();
            break;
        case I2C_XFRCNT: M.xfrcnt = v; break;
        case I2C_XTCNTLSS:
            if (v & 0x01) resetLocked();
            M.xtcntlss = v;
            break;
        case I2C_DIRECTCNTL: M.directcntl = (UINT8)((v & 0x0C) | 0x03); break;
        default: hwUnimp("i2c", "register 0x%02x", off);
    }
}

}  // namespace

extern "C" {

STATUS hwI2cInit(void) {
    std::lock_guard<std::mutex> lk(M.m);
    if (M.claimed) return OK;
    if (hwRegClaim(HW_I2C_BASE, 0x20, HW_BIG_ENDIAN, regRead, regWrite, nullptr, "i2c") != OK) return ERROR;
    M.claimed = true;
    resetLocked();
    return OK;
}

STATUS hwI2cAttach(int addr, const HwI2cDevOps* ops, void* ctx, const char* name) {
    if (addr < 0 || addr > 127 || !ops || !ops->start || !ops->write || !ops->read) return ERROR;
    std::lock_guard<std::mutex> lk(M.m);
    Dev& d = M.devs[addr];
    if (M.held == addr) M.held = -1;
    d.ops = ops;
    d.ctx = ctx;
    snprintf(d.name, sizeof d.name, "%s", name ? name : "?");
    return OK;
}

void hwI2cDetach(int addr) {
    if (addr < 0 || addr > 127) return;
    std::lock_guard<std::mutex> lk(M.m);
    if (M.held == addr) M.held = -1;
    M.devs[addr] = Dev{};
}

ULONG hwI2cTicks(void) { return M.ticks; }
int hwI2cClkRate(void) { return M.rate; }

int hwI2cLog(HwI2cXfer* out, int max) {
    std::lock_guard<std::mutex> lk(M.m);
    int n = 0;
    for (const HwI2cXfer& x : M.log)
        if (n < max) out[n++] = x;
    M.log.clear();
    return n;
}

void hwI2cStall(BOOL on) {
    std::lock_guard<std::mutex> lk(M.m);
    M.stall = on != 0;
    if (!M.stall) M.sts &= (UINT8)~I2C_STS_PT;
}

}  // extern "C"
