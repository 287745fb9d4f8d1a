// What the SCSI tests share: one SIOP function on the PCI bus with its
// windows mapped, programs loaded into its RAM, buffers in processor RAM,
// logical units behind target ports on its bus.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"
#include "hw/scsi_bus.h"
#include "hw/scsi_port.h"
#include "hw/siop.h"
#include "scripts.h"

// The two wires through the chip's pins.
class Wires {
public:
    explicit Wires(HwSiop* s) : s(s) {
        hwSiopRegWrite(s, SIOP_GPCNTL, (r(SIOP_GPCNTL) & 0xF9) | 0x01, 1);
        hwSiopRegWrite(s, SIOP_GPREG, (r(SIOP_GPREG) & 0xFE) | 0x02, 1);
    }
    void scl(int v) { hwSiopRegWrite(s, SIOP_GPREG, (r(SIOP_GPREG) & ~3) | (v ? 2 : 0), 1); }
    void sda(int v) { hwSiopRegWrite(s, SIOP_GPCNTL, (r(SIOP_GPCNTL) & ~1) | (v ? 1 : 0), 1); }
    int lines() { return r(SIOP_GPREG) & 3; }
    int clockBit(int out) {
        scl(0);
        sda(out);
        scl(1);
        return lines() & 1;
    }
    void start() {
        if (lines() == 2) scl(0);
        sda(1);
        scl(1);
        sda(0);
    }
    void stop() {
        if (lines() == 3) scl(0);
        sda(0);
        scl(1);
        sda(1);
    }
    // Returns the acknowledge bit (0: acknowledged).
    int write(UINT8 b) {
        for (int k = 7; k >= 0; k--) clockBit((b >> k) & 1);
        int ack = clockBit(1);
        scl(0);
        return ack;
    }
    UINT8 read(bool ack) {
        int v = 0;
        for (int k = 0; k < 8; k++) v = v << 1 | clockBit(1);
        clockBit(ack ? 0 : 1);
        scl(0);
        return (UINT8)v;
    }
    int poll() {
        start();
        int a = write(0xA0);
        stop();
        return a;
    }

private:
    UINT8 r(int off) { return (UINT8)hwSiopRegRead(s, off, 1); }
    HwSiop* s;
};


class SiopTest : public ::testing::Test {
protected:
    static constexpr UINT32 REG = 0x80100000, RAMB = 0x80200000;

    void SetUp() override {
        ASSERT_EQ(hwRamInit(FALSE), OK);
        ASSERT_EQ(hwPciInit(), OK);
        ASSERT_NE(hwPciCreateKind(0, 5, 0, "sym53c896", nullptr), nullptr);
        s = hwSiopFind(0, 5, 0);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(hwSiopMap(s, REG, RAMB), OK);
        mem = hwRamLow() + 0x00100000;
        bus = hwSiopBus(s);
        w8(SIOP_SCID, 0x40 | 7);  // id 7, answers reselection
        w8(SIOP_RESPID0, 0x80);
        w8(SIOP_STIME0, 0x0C);    // selection time-out on
    }
    void TearDown() override { hwLuDestroyAll(); }

    UINT8 r8(int off) { return (UINT8)hwSiopRegRead(s, off, 1); }
    UINT32 r32(int off) { return hwSiopRegRead(s, off, 4); }
    void w8(int off, UINT8 v) { hwSiopRegWrite(s, off, v, 1); }
    void w32(int off, UINT32 v) { hwSiopRegWrite(s, off, v, 4); }

    // Processor RAM: the host pointer of a bus address.
    UINT8* host(UINT32 a) { return static_cast<UINT8*>(hwPhysPtr(a & ~0x08000000u)); }
    void put32(UINT32 a, UINT32 v) { hwLePut(host(a), v, 4); }
    UINT32 get32(UINT32 a) { return hwLeGet(host(a), 4); }

    // Loads the program into the chip's RAM at offset 0 and starts it at
    // the label (DSP write).
    void load(scripts::Program& p, const std::map<std::string, UINT32>& syms = {}) {
        std::vector<uint32_t> w = p.image(RAMB, syms);
        for (size_t k = 0; k < w.size(); k++) hwLePut(hwSiopRam(s) + 4 * k, w[k], 4);
        prog = &p;
    }
    void start(const std::string& label = "") {
        UINT32 off = label.empty() ? 0 : prog->labels.at(label);
        w32(SIOP_DSP, RAMB + off);
        ASSERT_TRUE(hwSiopSettle(s, 5000));
    }
    // Runs a program from its start; returns DSTAT (read, so cleared).
    UINT8 run(scripts::Program& p, const std::map<std::string, UINT32>& syms = {}) {
        load(p, syms);
        start();
        return r8(SIOP_DSTAT);
    }

    HwLu* unit(HwLuKind kind, int id, const char* product) {
        HwLuConfig c;
        memset(&c, 0, sizeof c);
        c.kind = kind;
        snprintf(c.id.vendor, sizeof c.id.vendor, "BFTEST");
        snprintf(c.id.product, sizeof c.id.product, "%s", product);
        snprintf(c.id.revision, sizeof c.id.revision, "0001");
        snprintf(c.id.serial, sizeof c.id.serial, "SN%d", id);
        c.id.ansi = 3;
        c.id.cmdque = 1;
        c.id.wbus16 = 1;
        c.id.sync = 1;
        c.id.linked = 1;
        c.id.type = kind == HW_LU_TAPE ? HW_LU_TYPE_TAPE : HW_LU_TYPE_DISK;
        c.id.removable = kind == HW_LU_TAPE;
        c.loaded = 1;
        if (kind == HW_LU_DISK) {
            c.blockSize = 512;
            c.blocks = 4096;
        } else {
            c.blocks = 8192;
        }
        HwLu* lu = hwLuCreate("scsi.test", id, 0, &c, "");
        EXPECT_NE(lu, nullptr);
        return lu;
    }

    HwSiop* s = nullptr;
    HwScsiBus* bus = nullptr;
    UINT32 mem = 0;
    scripts::Program* prog = nullptr;
};
