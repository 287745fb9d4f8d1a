// A disk on the routing core's test device: an image of blocks that READ and
// WRITE of every CDB size move, READ CAPACITY from a script of answers, a
// caching mode page, and pieces that fail with MEDIUM ERROR where a test
// asks; every command the disk received is noted with its LBA and blocks.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/fixture.h"
#include "scsi/scsintDisk.h"
#include "support/ktest.h"

struct DiskCmd {
    std::vector<UINT8> cdb;
    UINT32 lba = 0, blocks = 0;
    std::vector<UINT8> dataOut;
    UINT32 attr = 0;
};

struct DiskModel {
    UINT32 blockSize = 512;
    UINT32 blocks = 16384;
    std::vector<UINT8> image;
    std::deque<int> capAnswers;   // statuses READ CAPACITY gives before GOOD
    std::set<UINT32> badLbas;     // a READ or WRITE piece that starts here fails
    std::vector<UINT8> cachePage = {0x08, 0x12, 0x04, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0x80, 0x03, 0, 0, 0, 0, 0, 0};
    int modeSenseStatus = 0;      // CHECK CONDITION: no such page
    std::vector<DiskCmd> seen;

    void size(UINT32 bs, UINT32 n) {
        blockSize = bs;
        blocks = n;
        image.assign((size_t)bs * n, 0);
        for (size_t k = 0; k < image.size(); k++) image[k] = (UINT8)(k * 7 + k / 4093);
    }
    int entry(XACT* x);
    std::vector<DiskCmd> ofOp(UINT8 op) const {
        std::vector<DiskCmd> out;
        for (const DiskCmd& c : seen)
            if (c.cdb[0] == op) out.push_back(c);
        return out;
    }
};

class DiskTest : public testing::Test {
protected:
    ktest::AsTask self{200};
    rt::Host h;
    rt::Device d{TDEV_TYPE_DISK, TDEV_CTRL_SCSI};
    DiskModel disk;
    ITL* itl = nullptr;
    UINT32 tag = 0;

    void SetUp() override;
    void identity(const char* vendor, const char* product) {
        memcpy(d.tdev.inquiry + 8, vendor, 8);
        memcpy(d.tdev.inquiry + 16, product, 16);
    }
    // Runs fn in a task while the clock steps (for what waits ticks).
    void run(std::function<void()> fn, int ticks = 3000) { ktest::stepped(std::move(fn), ticks); }
    // One host command through the disk parse: its result.
    int parse(std::initializer_list<UINT8> cdb, int hostLen = 0, UINT32 flags = 0);
    std::string sense() const { return rt::senseOf(itl); }
};
