// The control LUN's buffer and maintenance commands: WRITE BUFFER in 64 KiB
// pieces with one container at a time, READ BUFFER of the backup to its
// end, the in-band rights table, MAINTENANCE OUT's length checks, and the
// management right of loading, backup and reboot.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/nvfs.h"
#include "routing/bnxcc.h"
#include "mgmt/fwload.h"
#include "routing/bnxccBuf.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "support/capture.h"

using namespace rt;

namespace {

std::map<UINT32, int> hostIndex;  // port name low word -> host index
std::map<int, int> rights;        // host index -> in-band rights
std::vector<int> wbChunks;        // what the loader was handed, per call
int wbFailAfter = -1;             // the loader fails after this many bytes
int wbTotal = 0;
std::string backupText;
std::vector<std::string> pvlCalls;
std::string nvfsDir;  // the host folder behind /nvfs

}  // namespace

extern "C" {

// Access control as these tests script it (the firmware's calls are
// wrapped, see build.cmake).
int __wrap_pvlInitFind(UINT32, UINT32 lo) {
    auto it = hostIndex.find(lo);
    return it == hostIndex.end() ? 0 : it->second;
}
int __wrap_pvlHostInbandAccessGet(int index, int) { return rights.count(index) ? rights[index] : 0; }
int __wrap_pvlValidateHost(int index, UINT32, UINT32) { return index >= 1 && index <= 8 ? 0 : -1; }
int __wrap_pvlInitOnline(int) { return 1; }
int __wrap_pvlDeReg(int index, int, int minutes) { return pvlCalls.push_back("dereg " + std::to_string(index) + " " + std::to_string(minutes)), 0; }
int __wrap_pvlRegister(int index, int withData, int minutes) {
    return pvlCalls.push_back("reg " + std::to_string(index) + " " + std::to_string(withData) + " " +
                              std::to_string(minutes)),
           0;
}
int __wrap_pvlSetInitAccess(int index, const UINT8*, int len) {
    return pvlCalls.push_back("access " + std::to_string(index) + " " + std::to_string(len)), 0;
}
int __wrap_pvlFileFlush(void) { return 0; }

int __wrap_bnxccProcessWbFile(SNO* sno, char*, int len, FILE*) {
    wbChunks.push_back(len);
    if (wbFailAfter >= 0 && wbTotal + len > wbFailAfter) return fwLoadHwError(sno, 0x83, 1, 0), -1;
    wbTotal += len;
    swbStarting = 0;
    return len;
}

int __wrap_backupFiles(const char* name, FILE*) {
    ktest::writeFile(nvfsDir + "/" + name, backupText);
    return 0;
}

}  // extern "C"

namespace {

struct Buf : nvfs::NvfsTest {
    Buf() : NvfsTest(10) {}
    Host a, b;
    ITL *ia = nullptr, *ib = nullptr;
    void SetUp() override {
        NvfsTest::SetUp();
        nvfsDir = dir_;
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        ASSERT_EQ(0, bnxccInit());
        a.wwnLo = 1, b.wwnLo = 2;
        hostIndex = {{1, 1}, {2, 2}};
        rights = {{1, 0xF}, {2, 0}};
        for (auto [h, i] : {std::pair{&a, &ia}, std::pair{&b, &ib}}) {
            *i = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
            vcmInitITL(*i, bnxCCTdev, &h->idev);
            settleUa(*i);
        }
        wbChunks.clear();
        wbTotal = 0;
        wbFailAfter = -1;
        pvlCalls.clear();
        swbStarting = 1;
        swbOwner = nullptr;
    }
    std::vector<UINT8> run(Host& h, ITL* itl, const std::vector<UINT8>& cdb, int hostLen = 0) {
        h.toHost.clear();
        SNO* sno = command(itl, {0}, 1);
        memcpy(sno->cdb, cdb.data(), cdb.size());
        sno->cdbLen = (UINT8)cdb.size();
        sno->hostLen = hostLen;
        ktest::captured([&] {
            vcmCmd(sno);
            ktest::settle();
        });
        return h.toHost;
    }
};

std::vector<UINT8> wb(int mode, int len) {
    return {0x3B, (UINT8)mode, 0, 0, 0, 0, (UINT8)(len >> 16), (UINT8)(len >> 8), (UINT8)len, 0};
}

}  // namespace

TEST_F(Buf, WriteBufferInPiecesOneContainerAtATime) {
    a.fromHost.assign(65536, 0x5A);
    run(a, ia, wb(5, 200000), 200000);
    EXPECT_EQ(0, a.lastStatus());
    EXPECT_EQ((std::vector<int>{65536, 65536, 65536, 3392}), wbChunks);
    // The container is not finished: another host's stream must wait.
    rights[2] = 0xF;
    run(b, ib, wb(5, 1000), 1000);
    EXPECT_EQ(8, b.lastStatus());
    // A failure resets the loader for the next container.
    wbFailAfter = wbTotal + 10;
    run(a, ia, wb(7, 100), 100);
    EXPECT_EQ("4 83/01", senseOf(ia));
    EXPECT_EQ(1, swbStarting);
    run(b, ib, wb(5, 0), 0);
    EXPECT_EQ(0, b.lastStatus());
    // Mode 4: ILLEGAL REQUEST on byte 1 bit 2.
    run(a, ia, wb(4, 10), 10);
    EXPECT_EQ("5 24/00", senseOf(ia));
    EXPECT_EQ(0xCA, ia->sense[15]);
    EXPECT_EQ(1, ia->sense[17]);
    // Without the management right, or without a record: refused.
    rights[2] = 0x7;
    run(b, ib, wb(5, 10), 10);
    EXPECT_EQ("5 20/02", senseOf(ib));
    hostIndex.erase(2);
    run(b, ib, wb(5, 10), 10);
    EXPECT_EQ("5 20/02", senseOf(ib));
    run(b, ib, {0xC0, 0, 0, 0, 0, 0});
    EXPECT_EQ("5 20/02", senseOf(ib));
}

TEST_F(Buf, ReadBufferToTheEndRemovesTheBackup) {
    backupText = std::string(5000, 'c');
    auto d = run(a, ia, {0x3C, 3, 0, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ((std::vector<UINT8>{15, 0, 0x13, 0x88}), d);
    EXPECT_TRUE(exists("bnxconf.bak"));
    d = run(a, ia, {0x3C, 2, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    EXPECT_EQ(4096u, d.size());
    EXPECT_EQ(1, bnxccRBFileState);
    d = run(a, ia, {0x3C, 2, 0, 0, 0x10, 0, 0, 0x10, 0, 0}, 4096);
    EXPECT_EQ(904u, d.size());
    EXPECT_EQ(0, a.lastStatus());
    EXPECT_FALSE(exists("bnxconf.bak"));
    EXPECT_EQ(0, bnxccRBFileState);
    // At the end exactly: GOOD, nothing, removed; past it: HARDWARE ERROR 55h.
    run(a, ia, {0x3C, 2, 0, 0, 0x13, 0x88, 0, 0, 16, 0}, 16);
    EXPECT_EQ(0, a.lastStatus());
    EXPECT_FALSE(exists("bnxconf.bak"));
    run(a, ia, {0x3C, 2, 0, 0, 0x20, 0, 0, 0, 16, 0}, 16);
    EXPECT_EQ("4 55/00", senseOf(ia));
    run(a, ia, {0x3C, 2, 0, 0x10, 0, 1, 0, 0, 16, 0}, 16);  // allocation 1048577
    run(a, ia, {0x3C, 2, 0, 0, 0, 0, 0x10, 0, 1, 0}, 16);
    EXPECT_EQ("5 24/00", senseOf(ia));
    EXPECT_EQ(8, ia->sense[17]);
    // The backup holds the user file: a host without the right reads nothing.
    run(b, ib, {0x3C, 3, 0, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ("5 20/02", senseOf(ib));
    EXPECT_FALSE(exists("bnxconf.bak"));
}

TEST_F(Buf, InBandRightsTable) {
    struct Case {
        int op, action, sub, own, rights, result;
    } cases[] = {
        {0xA3, 0x18, 1, 0, 0, 0},   {0xA3, 0x18, 2, 0, 0x1, 2}, {0xA3, 0x18, 2, 0, 0x3, 0},
        {0xA3, 0x18, 3, 0, 0x2, 0}, {0xA3, 0x18, 4, 1, 0x1, 0}, {0xA3, 0x18, 4, 0, 0x1, 2},
        {0xA3, 0x18, 4, 0, 0x2, 0}, {0xA3, 0x18, 6, 0, 0xF, 2}, {0xA3, 0x19, 0, 0, 0x3, 0},
        {0xA3, 0x19, 2, 0, 0x1, 2}, {0xA3, 0x19, 3, 0, 0x1, 0}, {0xA3, 0x17, 1, 0, 0xF, 1},
        {0xA4, 0x18, 0, 0, 0, 0},   {0xA4, 0x18, 2, 0, 0xF, 2}, {0xA4, 0x18, 3, 0, 0x4, 2},
        {0xA4, 0x18, 7, 0, 0x8, 0}, {0xA4, 0x18, 8, 1, 0x4, 0}, {0xA4, 0x18, 8, 0, 0x4, 2},
        {0xA4, 0x18, 9, 0, 0xF, 2}, {0xA4, 0x1A, 1, 0, 0xF, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, bnxccMainRightCheck(c.op, c.action, c.sub, c.own, c.rights))
            << std::hex << c.op << " " << c.action << " " << c.sub << " rights " << c.rights;
    // Through the command: another host's access list needs right 0x8.
    b.fromHost = {0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    run(b, ib, {0xA4, 0x18, 4, 0, 0, 1, 0, 0, 0, 14, 0, 0}, 14);
    EXPECT_EQ("5 24/00", senseOf(ib));
    EXPECT_EQ(2, ib->sense[17]);
    EXPECT_TRUE(pvlCalls.empty());
}

TEST_F(Buf, MaintenanceOutChecksTheHostsLengths) {
    // Deregistration of the requester itself.
    a.fromHost = {0, 1, 5};
    run(a, ia, {0xA4, 0x18, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}, 3);
    EXPECT_EQ(0, a.lastStatus());
    EXPECT_EQ((std::vector<std::string>{"dereg 1 5"}), pvlCalls);
    pvlCalls.clear();
    struct Case {
        const char* what;
        std::vector<UINT8> data;
        int sub, index;
        int status;
    } cases[] = {
        {"access list inside the data", {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 4, 2, 0},
        {"access list longer than the data", {0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, 4, 2, 2},
        // One 10-byte entry after the name: L is 20, the list 22 bytes.
        {"access list of L + 2 bytes", {0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}, 4, 3, 0},
        {"access list without the host's name", {0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 2, 2},
        {"full record claimed, short data", {0, 106, 9, 0, 0, 0, 0, 0}, 3, 2, 2},
        {"short registration", {0, 1, 9}, 3, 2, 0},
    };
    for (const Case& c : cases) {
        a.fromHost = c.data;
        run(a, ia, {0xA4, 0x18, (UINT8)c.sub, 0, 0, (UINT8)c.index, 0, 0, 0, (UINT8)c.data.size(), 0, 0},
            (int)c.data.size());
        EXPECT_EQ(c.status, a.lastStatus()) << c.what;
        if (c.status == 2) {
            EXPECT_EQ("5 26/00", senseOf(ia)) << c.what;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"access 2 4", "access 3 20", "reg 2 1 9"}), pvlCalls);
    MaintOutData m;
    int field = -1;
    const UINT8 one[1] = {0};
    EXPECT_EQ(-1, bnxccMaintOutParse(one, 1, 1, &m, &field));
    EXPECT_EQ(0, bnxccMaintOutParse(nullptr, 0, 1, &m, &field));
    EXPECT_EQ(0, m.present);
}

// The lengths of the maintenance commands are unsigned: a parameter list
// longer than any a sub-code takes is refused before anything is taken for
// it, and an allocation length of 80000000h or more is a large one, not a
// negative one.
TEST_F(Buf, MaintenanceLengthsAreUnsignedAndBounded) {
    struct Case {
        const char* what;
        UINT8 sub;
        UINT32 length;
    } refused[] = {
        {"16 MiB deregistration", 0, 0x01000000u},
        {"registration past the whole record", 1, 157},
        {"access list past one entry per LUN", 4, 12 + 256 * 10 + 1},
        {"map past one entry per LUN", 8, 12 + 256 * 18 + 1},
        {"top bit set", 1, 0x80000000u},
    };
    for (const Case& c : refused) {
        a.fromHost.assign(16, 0);
        UINT32 n = c.length;
        run(a, ia, {0xA4, 0x18, c.sub, 0, 0, 2, (UINT8)(n >> 24), (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0, 0},
            16);
        EXPECT_EQ(2, a.lastStatus()) << c.what;
        EXPECT_EQ("5 24/00", senseOf(ia)) << c.what;
        EXPECT_EQ(6, ia->sense[17]) << c.what;  // the parameter list length
        EXPECT_TRUE(pvlCalls.empty()) << c.what;
    }
    // MAINTENANCE IN: the same answer for FFFFFFFFh as for 2048.
    for (std::vector<UINT8> cdb : {std::vector<UINT8>{0xA3, 0x19, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 0},
                                   std::vector<UINT8>{0xA3, 0x19, 1, 0, 0, 0, 0, 0, 0x08, 0x00, 0, 0}}) {
        std::vector<UINT8> small = run(a, ia, cdb, 4096);
        EXPECT_EQ(0, a.lastStatus()) << (int)cdb[2];
        cdb[6] = cdb[7] = cdb[8] = cdb[9] = 0xFF;
        EXPECT_EQ(small, run(a, ia, cdb, 4096)) << (int)cdb[2];
        EXPECT_EQ(0, a.lastStatus()) << (int)cdb[2];
        EXPECT_FALSE(small.empty()) << (int)cdb[2];
    }
}

// A host side that cannot name the sender: no record, nothing installed.
TEST_F(Buf, RegistrationWithoutTheSendersNameFindsNoRecord) {
    a.idev.ops.getInfo = nullptr;
    a.fromHost = {0, 1, 5};
    run(a, ia, {0xA4, 0x18, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0}, 3);
    EXPECT_EQ(2, a.lastStatus());
    EXPECT_EQ("5 25/00", senseOf(ia));
    EXPECT_TRUE(pvlCalls.empty());
}
