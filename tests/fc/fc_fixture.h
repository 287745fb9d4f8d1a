// What the controller-model tests share: a controller on PCI and a small
// driver that works it as the router's driver will (mailboxes through the
// registers, rings in board RAM through the PCI alias), with the world and
// the units behind it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "hw/bus.h"
#include "hw/fc/isp.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"

// Works a modelled PCI controller through its registers and through rings in board RAM, so that a
// test reads like driver code. make creates the chip and must come before any register access;
// bringUp then loads firmware and hands over the rings. From there mbox and request put work in,
// while service polls the chip and sorts what it finds into mailbox results, events and responses.
// drain leaves the rings alone until bringUp sets rings, and TearDown destroys controllers and
// units after each test.
class FcTest : public ::testing::Test {
protected:
    HwIsp* isp = nullptr;
    bool is2300 = false;
    std::vector<UINT16> events;                 // asynchronous events seen
    std::vector<std::vector<UINT8>> responses;  // response entries taken
    UINT16 reqIn = 0, rspOut = 0;
    bool rings = false;  // INITIALIZE FIRMWARE gave the chip its rings

    void TearDown() override {
        hwIspDestroyAll();
        hwLuDestroyAll();
    }

    // RAM the chip reaches: addresses in the PCI alias, like the driver's.
    static UINT32 ram(UINT32 off) { return hwRamLow() + 0x100000 + off; }
    static UINT32 bus(UINT32 off) { return HW_PCI_ALIAS_BASE + (ram(off) - 0); }
    static UINT8* ptr(UINT32 off) { return (UINT8*)hwPhysPtr(ram(off)); }
    // 256 entries of 64 bytes take 0x4000 bytes, so this ring ends exactly where the response ring
    // starts at 0x14000.
    static UINT32 reqRing() { return 0x10000; }
    static UINT32 rspRing() { return 0x14000; }

    void make(const char* kind, int dev = 7) {
        ASSERT_EQ(hwRamInit(FALSE), OK);
        ASSERT_EQ(hwPciInit(), OK);
        ASSERT_NE(hwPciCreateKind(0, dev, 0, kind, nullptr), nullptr);
        isp = hwIspAt(0);
        ASSERT_NE(isp, nullptr);
        is2300 = hwIspChip(isp) == HW_ISP2300 || hwIspChip(isp) == HW_ISP2310;
        wr(0x08, 0x8008);
    }
    UINT16 rd(UINT32 off) { return (UINT16)hwIspRegRead(isp, off, 2); }
    void wr(UINT32 off, UINT16 v) { hwIspRegWrite(isp, off, v, 2); }
    // On the older chips the mailboxes lie in two blocks: mailbox 7 is at 0x1E and mailbox 8 at
    // 0xE0. The 2300 family has them in one run from 0x40, so mailbox 8 is at 0x50.
    UINT32 mbReg(int k) const { return is2300 ? 0x40 + 2 * k : k < 8 ? 0x10 + 2 * k : 0xE0 + 2 * (k - 8); }

    // Takes whatever the chip signals: events, a completion (into out), the ring.
    bool service(UINT16* out = nullptr) {
        bool completed = false;
        drain();
        if (is2300) {
            // One 32-bit read gives the signal flag and its code in the low half and, for code
            // 0x12, the event number in the high half.
            UINT32 hs = hwIspRegRead(isp, 0x18, 4);
            if (hs & 0x8000) {
                int code = hs & 0xFF;
                if (code == 0x01 || code == 0x10) {
                    if (out)
                        for (int k = 0; k < 32; k++) out[k] = rd(mbReg(k));
                    completed = true;
                    wr(0x0C, 0);
                } else if (code == 0x12) {
                    events.push_back((UINT16)(hs >> 16));
                }
                wr(0xC0, 0x7000);
            }
        } else {
            if (rd(0x0C) & 1) {
                UINT16 mb0 = rd(0x10);
                // Bit 0x4000 tells a command status such as 0x4006 from an event such as 0x8015.
                if (mb0 & 0x4000) {
                    if (out)
                        for (int k = 0; k < 24; k++) out[k] = k < 8 || hwIspChip(isp) != HW_ISP2100 ? rd(mbReg(k)) : 0;
                    completed = true;
                } else {
                    events.push_back(mb0);
                }
                wr(0x0C, 0);
            }
            wr(0xC0, 0x7000);
        }
        drain();
        return completed;
    }
    // A mailbox command: {register, value} pairs, mailbox 0 first. Returns the status.
    UINT16 mbox(std::vector<std::pair<int, UINT16>> in, UINT16* out = nullptr) {
        // service stores up to 32 mailboxes, so a caller's own array needs 32 entries too.
        UINT16 local[32] = {};
        if (!out) out = local;
        for (auto& p : in) wr(mbReg(p.first), p.second);
        wr(0xC0, 0x5000);
        for (int k = 0; k < 50; k++)
            if (service(out)) {
                // Further signals are taken without out, so the answer already stored there is not
                // overwritten.
                while (service()) {
                }
                for (int j = 0; j < 8; j++) service();
                return out[0];
            }
        return 0xFFFF;  // no answer
    }
    void serviceAll() {
        for (int k = 0; k < 20; k++) service();
    }

    // A firmware image: n words from the load address whose words sum to 0.
    UINT32 image(UINT32 n) {
        UINT16 sum = 0;
        UINT8* p = ptr(0x40000);
        for (UINT32 k = 0; k + 1 < n; k++) {
            UINT16 w = (UINT16)(k * 7 + 3);
            p[2 * k] = (UINT8)w;
            p[2 * k + 1] = (UINT8)(w >> 8);
            sum = (UINT16)(sum + w);
        }
        // Negating the 16-bit sum makes the total wrap to 0: for n = 3 the words are 3, 10 and
        // 0xFFF3.
        UINT16 last = (UINT16)-sum;
        p[2 * (n - 1)] = (UINT8)last;
        p[2 * (n - 1) + 1] = (UINT8)(last >> 8);
        return ram(0x40000);  // the image by its plain address
    }
    UINT16 loadAddr() const { return is2300 ? 0x0800 : 0x1000; }

    // The driver's bring-up: self test, register test, load, verify, start, ICB.
    void bringUp(UINT16 options = 0x4106 | 0x8000 | 0x10, int hard = -1) {
        for (int k = 0; k < 10 && rd(mbReg(0)); k++) {
        }
        ASSERT_EQ(rd(mbReg(0)), 0);
        UINT32 img = image(4000);
        ASSERT_EQ(mbox({{0, 0x01}, {1, loadAddr()}, {2, (UINT16)(img >> 16)}, {3, (UINT16)img}, {4, 4000}}),
                  0x4000);
        ASSERT_EQ(mbox({{0, 0x07}, {1, loadAddr()}}), 0x4000);
        ASSERT_EQ(mbox({{0, 0x02}, {1, loadAddr()}}), 0x4000);
        UINT8* icb = ptr(0x200);
        memset(icb, 0, 96);
        icb[0] = 1;
        // A hard address goes into byte 20 and also sets option bit 0, which turns the default
        // 0xC116 into 0xC117.
        if (hard >= 0) options |= 1;
        icb[2] = (UINT8)options;
        icb[3] = (UINT8)(options >> 8);
        icb[4] = 0x00; icb[5] = 0x08;  // 2048
        const UINT8 pn[8] = {0x20, 0x01, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x01};
        const UINT8 nn[8] = {0x10, 0x00, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x01};
        memcpy(icb + 12, pn, 8);
        memcpy(icb + 24, nn, 8);
        if (hard >= 0) icb[20] = (UINT8)hard;
        // Both lengths are 0x0100, low byte first: 256 entries, the modulus at which request and
        // drain wrap.
        icb[36] = 0x00; icb[37] = 1;
        icb[38] = 0x00; icb[39] = 1;
        put32(icb + 40, bus(reqRing()));
        put32(icb + 48, bus(rspRing()));
        icb[65] = 0x80;
        UINT32 a = bus(0x200);
        ASSERT_EQ(mbox({{0, 0x60}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}), 0x4000);
        // The test's indexes restart with the chip's new rings. rings turns true only now, because
        // drain would otherwise read pointers of rings the chip does not have yet.
        reqIn = rspOut = 0;
        rings = true;
        serviceAll();
    }
    static void put32(UINT8* p, UINT32 v) {
        for (int k = 0; k < 4; k++) p[k] = (UINT8)(v >> (8 * k));
    }
    // The cast keeps a top byte of 0x80 or more, as in 0xCAFE0001, from being shifted into the
    // sign of an int.
    static UINT32 get32(const UINT8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (UINT32)p[3] << 24; }
    static UINT16 get16(const UINT8* p) { return (UINT16)(p[0] | p[1] << 8); }

    // Puts one request entry into the ring and moves the in-pointer.
    void request(const std::vector<UINT8>& e) {
        std::vector<UINT8> full(e);
        full.resize(64, 0);
        // The entry must be complete in RAM before the in-pointer write below shows it to the
        // chip.
        memcpy(ptr(reqRing() + 64u * reqIn), full.data(), 64);
        reqIn = (UINT16)((reqIn + 1) % 256);
        wr(is2300 ? 0x10 : 0x18, reqIn);
        serviceAll();
    }
    void drain() {
        if (!rings) return;
        // On the older chips offset 0x1A gives the in-pointer when read and takes the out-pointer
        // when written.
        UINT16 in = rd(is2300 ? 0x14 : 0x1A);
        while (rspOut != in) {
            UINT8* e = ptr(rspRing() + 64u * rspOut);
            // Copied before the out-pointer moves, since that hands the slot back to the chip.
            responses.emplace_back(e, e + 64);
            rspOut = (UINT16)((rspOut + 1) % 256);
            wr(is2300 ? 0x16 : 0x1A, rspOut);
            in = rd(is2300 ? 0x14 : 0x1A);
        }
    }
    // Response entries of one type taken so far (and forgets them).
    std::vector<std::vector<UINT8>> take(int type) {
        // Entries of other types stay in responses in their order, so a later take can still find
        // them.
        std::vector<std::vector<UINT8>> r, keep;
        for (auto& e : responses) (e[0] == type ? r : keep).push_back(e);
        responses = keep;
        return r;
    }
    bool sawEvent(UINT16 e) const {
        for (UINT16 x : events)
            if (x == e) return true;
        return false;
    }
    void enableLun(int cmds, int notifies) {
        std::vector<UINT8> e(64, 0);
        e[0] = 0x0B;
        e[1] = 1;
        e[18] = (UINT8)cmds;
        e[19] = (UINT8)notifies;
        put32(&e[4], 0x1234);
        request(e);
        auto r = take(0x0B);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][16], 1);
    }
    static HwLuConfig disk() {
        HwLuConfig c;
        memset(&c, 0, sizeof c);
        c.kind = HW_LU_DISK;
        snprintf(c.id.vendor, sizeof c.id.vendor, "BFTEST");
        snprintf(c.id.product, sizeof c.id.product, "FCDISK");
        snprintf(c.id.revision, sizeof c.id.revision, "0001");
        snprintf(c.id.serial, sizeof c.id.serial, "FC0001");
        c.id.ansi = 5;
        c.id.cmdque = 1;
        c.id.type = HW_LU_TYPE_DISK;
        c.blockSize = 512;
        // 2048 blocks of 512 bytes make 1 MiB, and READ CAPACITY therefore reports 2047 as the
        // last block.
        c.blocks = 2048;
        c.loaded = 1;
        return c;
    }
};
