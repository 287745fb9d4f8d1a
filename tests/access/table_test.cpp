// Access-control start-up and its file: a new file installs the logged-in
// hosts, the stored table comes back whole with its indexes, the previous
// version is converted, short, refused and missing files, the temporary
// file of a cut rewrite, and the lock-free decisions in every state.
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/capture.h"

using Access = ac::Fixture;
using ac::portNames;

namespace {

UINT32 be32(const std::string& s, size_t at) { return bfGetBe32(s.data() + at); }

TEST_F(Access, NewFileInstallsLoggedInHostsWithTheirPortsLunsAndWritesTheFile) {
    presentAt(1, 0);
    presentAt(3, 1);
    login(4, 0x21000000, 0xAA);
    login(5, 0, 0, false);  // its name comes from the port database
    portNames[5] = {0x21000000, 0xBB};
    ASSERT_EQ(0, pvlFileCreate());
    ASSERT_EQ(0, start());
    EXPECT_EQ((UINT32)PVL_STATE_ACTIVE, pvlState);
    ASSERT_EQ(1, pvlInitFind(0x21000000, 0xAA));
    ASSERT_EQ(2, pvlInitFind(0x21000000, 0xBB));
    for (int i = 1; i <= 2; i++) {
        PvlHostRecord* r = pvlRec(i);
        EXPECT_STREQ("unknown", r->name);
        EXPECT_EQ(PVL_FLAG_PORTNAME | ((UINT32)PVL_DEFAULT_INBAND << 22), r->flags);
        for (int n = 0; n < 256; n++) {
            bool want = n == 0 || n == 1 || n == 3;  // its port's LUNs and the control LUN
            EXPECT_EQ(want ? 1 : 0, r->access[n]) << n;
            EXPECT_EQ(want ? n : 0xFFFF, r->map[n]) << n;
        }
    }
    std::string f = file();
    ASSERT_EQ((size_t)PVL_HDR_SIZE + 2 * PVL_REC_SIZE, f.size());
    EXPECT_EQ(PVL_MAGIC, be32(f, 0));
    EXPECT_EQ(2u, be32(f, 4));
    EXPECT_EQ(1u, be32(f, 8));  // the change word as it stood when written
    EXPECT_EQ(1u, be32(f, 12));
    EXPECT_EQ(PVL_MAGIC, be32(f, 16));
    // The record as stored: big-endian words and map entries.
    EXPECT_EQ(0x21000000u, be32(f, 256));
    EXPECT_EQ(0xAAu, be32(f, 260));
    EXPECT_EQ("unknown", f.substr(256 + 24, 7));
    EXPECT_EQ(std::string("\x00\x03", 2), f.substr(256 + 388 + 6, 2));
    EXPECT_EQ(std::string("\xff\xff", 2), f.substr(256 + 388 + 4, 2));
    // Both hosts online, bound through the fast path at their own numbers.
    EXPECT_EQ(3, pvlFastAccessGet(0x21000000, 0xBB, 3));
    EXPECT_EQ(-1, pvlFastAccessGet(0x21000000, 0xBB, 2));
    EXPECT_EQ(-2, pvlFastAccessGet(0x21000000, 0xCC, 3));
}

TEST_F(Access, StoredHostsKeepTheirIndexesAcrossDeletesAndRestarts) {
    put("config/iac.pif", header(PVL_MAGIC, 0, 0));
    EXPECT_EQ(-7, pvlFileWrite());  // nothing is written before start-up
    ASSERT_EQ(0, start());
    for (UINT32 k = 1; k <= 7; k++) ASSERT_EQ((int)k, pvlInitAdd(0x20000000, k));
    for (int k = 2; k <= 6; k++) ASSERT_EQ(0, pvlInitDelete(k));
    ASSERT_EQ(0, pvlNameSet(7, "seventh  \t"));
    ASSERT_EQ(0, pvlFileFlush());
    std::string shown = ktest::captured([] { pvlFileShow(); });
    EXPECT_NE(std::string::npos, shown.find("State = 2, Hosts = 7, Writes = ")) << shown;
    EXPECT_NE(std::string::npos, shown.find("  Name:      'seventh'\n")) << shown;
    EXPECT_EQ(2, ktest::count(shown, "  WWN:  ")) << shown;  // the two used records only
    // Read back as the next start reads it.
    memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
    ASSERT_EQ(0, pvlFileRead());
    EXPECT_EQ(1, pvlInitFind(0x20000000, 1));
    EXPECT_EQ(7, pvlInitFind(0x20000000, 7));
    EXPECT_STREQ("seventh", pvlRec(7)->name);
    EXPECT_FALSE(pvlRecUsed(pvlRec(2)));
    EXPECT_EQ(0, pvlNodeNameConversion);  // free slots hold no node names
}

TEST_F(Access, PreviousVersionIsConvertedAndRewrittenWith904ByteRecords) {
    std::string f = header(PVL_MAGIC_V2, 3, 0, 10);
    for (UINT32 k = 1; k <= 3; k++) f += record(0x20000000, k, {0, (int)k}, PVL_REC_SIZE_V2);
    put("config/iac.pif", f);
    ASSERT_EQ(0, start());
    EXPECT_EQ(1, epvlFeatureEnabled);
    std::string g = file();
    ASSERT_EQ((size_t)PVL_HDR_SIZE + 3 * PVL_REC_SIZE, g.size());
    EXPECT_EQ(PVL_MAGIC, be32(g, 0));
    EXPECT_EQ(PVL_MAGIC, be32(g, 16));
    EXPECT_EQ(12u, be32(g, 12));
    EXPECT_EQ(-2, pvlFastAccessGet(0x20000000, 2, 2));  // offline until they log in
    EXPECT_EQ(2, pvlRec(2)->map[2]);
    EXPECT_EQ(0xFFFF, pvlRec(2)->map[1]);
}

TEST_F(Access, ShortFileLoadsWhatIsThereAndIsRewrittenWithItsCount) {
    std::string f = header(PVL_MAGIC, 5, 0);
    for (UINT32 k = 1; k <= 4; k++) f += record(0x20000000, k, {0});
    put("config/iac.pif", f);
    ASSERT_EQ(0, start());
    EXPECT_EQ(4u, be32(file(), 4));
    EXPECT_EQ(4, pvlInitFind(0x20000000, 4));
}

// A host named twice: the first record stands, the repeat is dropped
// (deleting the first cannot bring the repeat's rights into force), and the
// file as it was is kept aside before it is rewritten.
TEST_F(Access, ARepeatedHostNameLoadsOnceAndTheFileIsKept) {
    std::string f = header(PVL_MAGIC, 3, 0) + record(0x210000e0, 0x8b000002, {0, 1}) + record(0x20000000, 7, {0}) +
                    record(0x210000e0, 0x8b000002, {0, 1, 2, 3});
    put("config/iac.pif", f);
    ASSERT_EQ(0, start());
    EXPECT_EQ(1, pvlInitFind(0x210000e0, 0x8b000002));
    EXPECT_EQ(2, pvlInitFind(0x20000000, 7));
    EXPECT_FALSE(pvlRecUsed(pvlRec(3)));
    EXPECT_EQ(0, pvlRec(1)->access[2]);
    EXPECT_EQ(f, get("config/iacbad0.pif"));
    std::string now = file();
    EXPECT_EQ(2u, be32(now, 4));
    ASSERT_EQ(0, pvlInitDelete(1));
    EXPECT_EQ(0, pvlInitFind(0x210000e0, 0x8b000002));
}

TEST_F(Access, RefusedFilesAreKeptAndTheTableGoesOnFromAValidHeader) {
    for (UINT32 bad : {0xFACADE01u, PVL_MAGIC}) {
        std::string f = header(bad, bad == PVL_MAGIC ? 129 : 1, 0) + record(0x20000000, 1, {0});
        put(bad == PVL_MAGIC ? "config/iac.pif" : "config/iacbad0.pif", f);
    }
    std::string refused = file();
    ASSERT_EQ(0, start());
    EXPECT_EQ((UINT32)PVL_STATE_ACTIVE, pvlState);
    // The earlier refused file stays; this one is kept beside it.
    EXPECT_EQ(0xFACADE01u, be32(get("config/iacbad0.pif"), 0));
    EXPECT_EQ(refused, get("config/iacbad1.pif"));
    ASSERT_EQ(1, pvlInitAdd(0x20000000, 9));
    ASSERT_EQ(0, pvlFileFlush());
    memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
    ASSERT_EQ(0, pvlFileRead());
    EXPECT_EQ(1, pvlInitFind(0x20000000, 9));
}

TEST_F(Access, MissingFileFailsClosedAndWhatIsWrittenReadsBack) {
    Fcinit* b = login(4, 0x21000000, 0xAA);
    presentAt(2, 0);
    std::string out = ktest::captured([&] { EXPECT_EQ(-1, start()); });
    EXPECT_NE(std::string::npos, out.find("access control did not start")) << out;
    // The operator is told how hosts get their disks.
    EXPECT_NE(std::string::npos, out.find("log them in, run pvlFileCreate and restart")) << out;
    EXPECT_EQ((UINT32)PVL_STATE_STARTING, pvlState);
    // A host that comes in is installed without access and reaches only the
    // control LUN.
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, b, 0, 1));
    EXPECT_EQ(0, pvlFastAccessGet(0x21000000, 0xAA, 0));
    EXPECT_EQ(-1, pvlFastAccessGet(0x21000000, 0xAA, 2));
    ASSERT_EQ(0, pvlFileFlush());
    std::string f = file();
    EXPECT_EQ(PVL_MAGIC, be32(f, 0));
    EXPECT_EQ(PVL_MAGIC, be32(f, 16));
    memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
    ASSERT_EQ(0, pvlFileRead());
    EXPECT_EQ(1, pvlInitFind(0x21000000, 0xAA));
}

TEST_F(Access, ATemporaryFileLeftByACutIsTakenOnlyInPlaceOfTheFile) {
    std::string whole = header(PVL_MAGIC, 1, 0) + record(0x20000000, 5, {0});
    put("config/iactemp.pif", whole);
    ASSERT_EQ(0, start());
    EXPECT_EQ(1, pvlInitFind(0x20000000, 5));
    EXPECT_FALSE(exists("config/iactemp.pif"));
    // Beside the file, a temporary file is a rewrite that never ended.
    put("config/iactemp.pif", whole.substr(0, 300));
    memset(pvlPerTab, 0, PVL_MAX_HOSTS * sizeof *pvlPerTab);
    ASSERT_EQ(0, pvlFileRead());
    EXPECT_EQ(1, pvlInitFind(0x20000000, 5));
    EXPECT_FALSE(exists("config/iactemp.pif"));
}

TEST_F(Access, DecisionsByStateAndMode) {
    Fcinit* b = login(4, 0x21000000, 0xAA);
    put("config/iac.pif", header(PVL_MAGIC, 0, 0));
    ASSERT_EQ(0, start());
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, b, 0, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 3, 700));
    ASSERT_EQ(0, pvlAccessSet(1, 5, 5, 1));
    EXPECT_EQ(-1, pvlFastAccessGet(0x21000000, 0xAA, 5));  // not applied yet
    ASSERT_EQ(0, pvlAccessApply());
    struct Case {
        UINT32 state;
        int mapping, lun, want;
    } cases[] = {
        {PVL_STATE_ACTIVE, 1, 3, 700}, {PVL_STATE_ACTIVE, 1, 5, 5},   {PVL_STATE_ACTIVE, 1, 4, -1},
        {PVL_STATE_ACTIVE, 1, 256, -1}, {PVL_STATE_ACTIVE, 0, 3, 3},  {PVL_STATE_ACTIVE, 0, 4, -1},
        {PVL_STATE_INACTIVE, 1, 4, 4}, {PVL_STATE_INACTIVE, 1, 300, 300}, {PVL_STATE_STARTING, 1, 3, -1},
        {PVL_STATE_STARTING, 1, 0, 0},
    };
    for (const Case& c : cases) {
        pvlState = c.state;
        epvlFeatureEnabled = c.mapping;
        EXPECT_EQ(c.want, pvlFastAccessGet(0x21000000, 0xAA, c.lun)) << c.state << " " << c.mapping << " " << c.lun;
    }
    pvlState = PVL_STATE_ACTIVE;
    epvlFeatureEnabled = 1;
    EXPECT_EQ(700, pvlAccessGet(0x21000000, 0xAA, 3));
    EXPECT_EQ(700, pvlInitAccessGet(1, 3));
    EXPECT_EQ(-2, pvlInitAccessGet(2, 3));
    EXPECT_EQ(1, pvlOnlineFCInitFind(0x21000000, 0xAA));
    EXPECT_EQ(&b->itl[256], pvlGetItl(1, 256));
    EXPECT_EQ(nullptr, pvlGetItl(1, 257));
    // Switching state writes the file once and makes bound nexuses decide again.
    b->itl[3].flags = ITL_FLAG_VALID;
    UINT32 writes = be32(file(), 12);
    pvlInactiveSet();
    EXPECT_NE(0u, b->itl[3].flags & ITL_FLAG_LOGGED_OUT);
    std::string again = ktest::captured([] { pvlInactiveSet(); });
    EXPECT_EQ("PVL: Already Inactive.\n", again);
    EXPECT_EQ(writes + 1, be32(file(), 12));
    EXPECT_EQ(1u, be32(file(), 48));
}

TEST_F(Access, FullTablesRefuseInstalls) {
    put("config/iac.pif", header(PVL_MAGIC, 0, 0));
    ASSERT_EQ(0, start());
    for (UINT32 k = 1; k <= 128; k++) ASSERT_EQ(0, pvlInitInstall(0x20000000, k, PVL_IF_SCSI, (void*)-1, 0, 0));
    EXPECT_EQ(-1, pvlInitInstall(0x20000000, 999, PVL_IF_SCSI, (void*)-1, 0, 0));
    // An installed host brought online again keeps its record.
    ASSERT_EQ(0, pvlNameSet(9, "nine"));
    ASSERT_EQ(0, pvlInitOffline(9));
    ASSERT_EQ(0, pvlInitInstall(0x20000000, 9, PVL_IF_SCSI, (void*)-1, 0, 0));
    EXPECT_STREQ("nine", pvlRec(9)->name);
    EXPECT_TRUE(pvlInitOnline(9));
}

}  // namespace
