// Fixture of the data mover's tests: a host on the routing core's test host
// side, memory disks and record tapes behind router LUNs with internal
// nexuses, and builders of EXTENDED COPY parameter lists in both formats.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "routing/fixture.h"
#include "support/ktest.h"
#include "xcopy/dmv.h"

namespace xc {

// A disk held in memory (512-byte blocks unless told), or a tape of records.
struct Unit {
    rt::Device dev;
    rt::Host internal;          // the router's own host side
    std::vector<UINT8> disk;
    std::vector<std::vector<UINT8>> records;
    size_t pos = 0;             // next record
    int lun = 0;
    int failNext = 0;           // answer CHECK CONDITION this many times
    UINT8 failKey = 3, failAsc = 0x11;
    int busyNext = 0;
    int failRead = 0;           // the READ(10) of this number (1 first) fails
    int reads = 0;
    std::vector<std::vector<UINT8>> cdbs;
    UINT8 sense[18]{};
    UINT32 bs = 512;
    UINT32 iliInfo = 0;         // INFORMATION of a short record, when not 0
    int writeDelay = 0;         // ticks each WRITE(6) takes
    std::string iden;           // an ASCII T10 vendor identification in page 83h
    // Presented at router LUN lun unless mapped is false (the test maps it).
    Unit(bool tape, int lun, UINT32 blocks, UINT32 blockSize = 512, bool mapped = true);
    int entry(XACT* x);
    void check(XACT* x, UINT8 key, UINT8 asc, UINT8 flags = 0, UINT32 info = 0);
};

struct Copy : testing::Test {
    ktest::AsTask self{10};
    rt::Host h;
    ITL* itl = nullptr;
    std::vector<std::unique_ptr<Unit>> units;
    UINT32 tag = 0;
    void SetUp() override;
    Unit& disk(int lun, UINT32 blocks = 4096, UINT32 blockSize = 512);
    Unit& tape(int lun);
    // Runs one EXTENDED COPY (83h) with this parameter list; the status.
    int run(const std::vector<UINT8>& list, ITL* on = nullptr);
    int runCdb(const std::vector<UINT8>& cdb, const std::vector<UINT8>& list, ITL* on = nullptr);
    // RECEIVE COPY RESULTS; the data that reached the host.
    std::vector<UINT8> rcr(int action, int listId, UINT32 alloc, int* status = nullptr, ITL* on = nullptr);
    std::string sense() const;  // "key asc/ascq"
    UINT32 field() const;       // sense-key-specific field pointer
};

// Parameter lists.
struct List {
    bool t10;
    UINT8 id = 1, flags = 0;
    std::vector<UINT8> targets, segments, inlineData;
    explicit List(bool t10) : t10(t10) {}
    // E0h descriptor naming router LUN lun with a zero name.
    List& lunTarget(int lun, UINT8 type, UINT8 devFlags, UINT32 blockLen);
    List& seg(std::vector<UINT8> s);
    std::vector<UINT8> bytes() const;
};

// Look-ups of a router LUN's internal nexus by the copy.
extern int itlLookups;

void be16(std::vector<UINT8>& v, size_t at, UINT32 x);
void be32(std::vector<UINT8>& v, size_t at, UINT32 x);
// Segment descriptors of both formats (the code picks the layout).
std::vector<UINT8> blockToBlock(bool t10, int s, int d, UINT32 blocks, UINT32 srcLba, UINT32 dstLba, UINT8 flags = 0);
std::vector<UINT8> blockToStream(bool t10, int s, int d, UINT32 blocks, UINT32 lba, UINT32 xfer, UINT8 flags = 0);
std::vector<UINT8> streamToBlock(bool t10, int s, int d, UINT32 blocks, UINT32 lba, UINT32 xfer, UINT8 flags = 0);
std::vector<UINT8> streamToDiscard(bool t10, int code, int s, UINT32 bytes, UINT32 xfer);

}  // namespace xc
