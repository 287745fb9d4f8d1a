// What the logical-unit tests share: a unit made from a configuration,
// commands run on it from a buffer, and a port that records its ready
// callbacks.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hw/scsi/lu.h"

struct LuResult {
    int status;
    UINT8 sense[HW_LU_SENSE_LEN];
    std::vector<UINT8> data;
    int key() const { return sense[2] & 0x0F; }
    int asc() const { return sense[12]; }
    int ascq() const { return sense[13]; }
    UINT32 info() const {
        return (UINT32)sense[3] << 24 | (UINT32)sense[4] << 16 | (UINT32)sense[5] << 8 | sense[6];
    }
    // The sense-key specific field pointer (SKSV set), or -1.
    int fieldByte() const { return sense[15] & 0x80 ? (sense[16] << 8 | sense[17]) : -1; }
    bool inCdb() const { return sense[15] & 0x40; }
};

class LuTest : public ::testing::Test {
protected:
    void TearDown() override { hwLuDestroyAll(); }

    static HwLuConfig config(HwLuKind kind, const char* vendor = "BFTEST", const char* product = "UNIT") {
        HwLuConfig c;
        memset(&c, 0, sizeof c);
        c.kind = kind;
        snprintf(c.id.vendor, sizeof c.id.vendor, "%s", vendor);
        snprintf(c.id.product, sizeof c.id.product, "%s", product);
        snprintf(c.id.revision, sizeof c.id.revision, "0001");
        snprintf(c.id.serial, sizeof c.id.serial, "SN0001");
        c.id.ansi = 3;
        c.id.cmdque = 1;
        static const int types[] = {HW_LU_TYPE_DISK,  HW_LU_TYPE_TAPE,    HW_LU_TYPE_CHANGER,   HW_LU_TYPE_CDROM,
                                    HW_LU_TYPE_OPTICAL, HW_LU_TYPE_WORM, HW_LU_TYPE_PROCESSOR, HW_LU_TYPE_ARRAY};
        c.id.type = types[kind];
        c.id.removable = kind == HW_LU_TAPE || kind == HW_LU_CDROM || kind == HW_LU_OPTICAL || kind == HW_LU_WORM;
        c.loaded = 1;
        return c;
    }
    HwLu* make(const HwLuConfig& c, int id = 1, int lun = 0, const char* bus = "scsi.0") {
        HwLu* lu = hwLuCreate(bus, id, lun, &c, state.c_str());
        EXPECT_NE(lu, nullptr) << strerror(errno);
        tg = hwLuTargetFind(bus, id);
        return lu;
    }
    // Runs a command; n data-out bytes from out, or up to n data-in bytes.
    LuResult run(std::vector<UINT8> cdb, UINT32 n = 0, const void* out = nullptr, UINT64 initiator = 7,
                 int lun = 0) {
        LuResult r;
        r.data.assign(n, 0);
        if (out) memcpy(r.data.data(), out, n);
        UINT32 moved = 0;
        r.status = hwLuRun(tg, lun, initiator, cdb.data(), (int)cdb.size(), r.data.data(), n, r.sense, &moved);
        if (!out) r.data.resize(moved);
        return r;
    }
    // Clears the power-on unit attention of an initiator.
    void clearUa(UINT64 initiator = 7, int lun = 0) {
        for (int i = 0; i < 8; i++)
            if (run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, initiator, lun).status == HW_LU_GOOD) return;
    }
    HwLuTarget* tg = nullptr;
    std::string state = "";
};

static inline std::vector<UINT8> cdb10(UINT8 op, UINT32 lba, UINT16 n, UINT8 b1 = 0) {
    return {op, b1, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, (UINT8)(n >> 8),
            (UINT8)n, 0};
}
