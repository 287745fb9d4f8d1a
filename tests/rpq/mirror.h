// Mirrors of memory disks behind the routing core: each member is a disk of
// 512-byte blocks held in memory, reached through its own internal nexus;
// router LUN 0 carries the router's own EXTENDED COPY to the data mover.
// Hosts reach the virtual disk through the routing core's test host side.
#pragma once

#include <memory>
#include <vector>

#include "fixture.h"
#include "routing/fixture.h"
#include "support/ktest.h"

namespace rq {

struct RamDisk {
    rt::Device dev;
    std::vector<UINT8> data;
    std::vector<std::vector<UINT8>> cdbs;
    int failNext = 0;  // answer CHECK CONDITION with this sense so many times
    UINT8 failKey = 3, failAsc = 0x11;
    bool dead = false;  // every command: NOT READY
    int copyDelay = 0;  // ticks each write of the copy manager (tag 0) takes
    int hostDelay = 0;  // ticks each command of a host (tagged) takes
    bool holdWrites = false;  // a host's writes wait at the disk while set
    int held = 0;             // host writes that waited here
    UINT8 sense[18]{};
    UINT32 bs;  // block size
    // A disk of this many blocks; held is how many of them keep data (all
    // when 0): commands beyond are refused as out of range.
    RamDisk(int lun, UINT32 blocks, UINT32 blockSize = 512, UINT32 held = 0);
    int entry(XACT* x);
    int check(XACT* x, UINT8 key, UINT8 asc, UINT8 ascq = 0);
    int count(UINT8 opcode) const;
};

struct Mirror : Fixture {
    rt::Host h;
    rt::Device lun0{TDEV_TYPE_DISK};
    std::vector<std::unique_ptr<RamDisk>> rams;
    ITL* itl = nullptr;  // the host's nexus to the virtual disk
    UINT32 tag = 0;
    void SetUp() override;
    void TearDown() override;
    RamDisk& ram(int lun, UINT32 blocks, UINT32 blockSize = 512, UINT32 held = 0);
    // Virtual disk 1 of members at these LUNs, every member synchronised.
    RpqDevice* mirror(const std::vector<int>& luns, UINT32 blocks, UINT32 blockSize = 512, UINT32 held = 0);
    // One host command on the virtual disk; its status.
    int cmd(std::vector<UINT8> cdb, const std::vector<UINT8>& out = {}, int hostLen = -1);
    int write10(UINT32 lba, const std::vector<UINT8>& data);
    int read10(UINT32 lba, UINT32 blocks);
    std::string sense() const { return rt::senseOf(itl); }
    // Events of this code posted so far.
    std::vector<std::vector<UINT32>> posted(int code) const;
    // Lets the monitor and its synchronisation run until they rest.
    void settleSync(RpqDevice* d);
};

std::vector<UINT8> pattern(size_t n, UINT8 seed);

}  // namespace rq
