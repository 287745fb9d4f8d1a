// The mirrored-disk file and start-up: what a file gives the table, what
// is rewritten, and what is never overwritten.
#include <sys/stat.h>

#include "fixture.h"

using rq::Fixture;

namespace {

const UINT32 kSynced = RPQ_M_VALID | RPQ_M_SYNCED | RPQ_M_READ_OK;
const UINT32 kPrimary = kSynced | RPQ_M_PRIMARY;

UINT32 word(const std::string& s, size_t off) { return bfGetBe32(reinterpret_cast<const UINT8*>(s.data()) + off); }

using RpqFile = Fixture;

TEST_F(RpqFile, ShortFileWithBadAndDuplicateIdsLoadsTheGoodRecordsAndIsRewrittenWithTheirCount) {
    present(3, 0, 1000);
    present(4, 1, 1000);
    // Six promised: id 1, a free record, id 17, id 1 again, id 2; the sixth
    // is missing.
    put("config/rpq.pif", header(6, 0, 9) + record(1, {{3, kPrimary}}, 1000, 512) + record(0, {}) +
                              record(17, {{3, kPrimary}}) + record(1, {{4, kPrimary}}, 1000, 512) +
                              record(2, {{4, kPrimary}}, 1000, 512));
    start();
    EXPECT_EQ(RPQ_STATE_RUNNING, rpqState);
    EXPECT_EQ(1u, rpqPerTab[0].id);
    EXPECT_EQ(3u, rpqPerTab[0].members[0].lun);  // the first record of id 1 stands
    EXPECT_EQ(2u, rpqPerTab[1].id);
    for (int i = 2; i < RPQ_MAX_DEVS; i++) EXPECT_EQ(0u, rpqPerTab[i].id);
    std::string f = file();
    ASSERT_EQ((size_t)RPQ_HDR_SIZE + 2 * RPQ_REC_SIZE, f.size());
    EXPECT_EQ(RPQ_MAGIC, word(f, 0));
    EXPECT_EQ(2u, word(f, 4));
    EXPECT_EQ(10u, word(f, 12));
    EXPECT_EQ(RPQ_MAGIC, word(f, 16));
    EXPECT_EQ(f.substr(RPQ_HDR_SIZE, RPQ_REC_SIZE), record(1, {{3, kPrimary}}, 1000, 512));
    EXPECT_FALSE(exists("config/rpqtemp.pif"));
}

TEST_F(RpqFile, RefusedFilesAreKeptAsideAndAnEmptyOneKeepsMirroringOn) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"other magic", header(1, 0, 0, 0xFACADE02u) + record(1, {{3, kPrimary}})},
        {"17 records", header(17) + record(1, {{3, kPrimary}})},
        {"short header", header(1).substr(0, 100)},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rpqState = RPQ_STATE_NONE;
        rpqPerTabMutex = nullptr;
        put("config/rpq.pif", c.bytes);
        start();
        EXPECT_EQ(0u, rpqPerTab[0].id);
        EXPECT_EQ(0u, rpqFileHeader.w[RPQ_HDR_STATE]);
        // The refused file is kept as it was, and an empty one takes its
        // place: the next start finds mirroring on.
        EXPECT_EQ(c.bytes, get("config/rpqbad" + std::to_string(k) + ".pif"));
        EXPECT_EQ(0u, word(file(), 4));
        EXPECT_EQ(RPQ_MAGIC, word(file(), 0));
        rpqState = RPQ_STATE_NONE;
        rpqPerTabMutex = nullptr;
        start();
        EXPECT_EQ(RPQ_STATE_RUNNING, rpqState);
        // A disk created now is written to that file.
        rpqPerTab[4].id = 5;
        rpqFileChanged();
        EXPECT_EQ(0, rpqFileFlush());
        EXPECT_EQ(c.bytes, get("config/rpqbad" + std::to_string(k++) + ".pif"));
        EXPECT_EQ(1u, word(file(), 4));
    }
}

TEST_F(RpqFile, MissingFileLeavesTheTableAllocatedUntilOneIsCreated) {
    start();
    EXPECT_EQ(RPQ_STATE_ALLOCATED, rpqState);
    EXPECT_EQ(RPQ_FILE_MISSING, rpqFileHeader.w[RPQ_HDR_STATE]);
    EXPECT_FALSE(exists("config/rpq.pif"));
    EXPECT_EQ(0, rpqFileCreate());
    EXPECT_EQ(header(0, 0xFFFFFFFFu), file());
    // The next start takes the new file and writes it once.
    rpqState = RPQ_STATE_NONE;
    rpqPerTabMutex = nullptr;
    start();
    EXPECT_EQ(RPQ_STATE_RUNNING, rpqState);
    EXPECT_EQ(header(0, 1, 1), file());
}

TEST_F(RpqFile, AFailedWriteLeavesTheOldFileAndATemporaryFileStandsInOnlyForAMissingOne) {
    present(3, 0, 1000);
    std::string old = header(1, 0, 3) + record(1, {{3, kPrimary}}, 1000, 512);
    put("config/rpq.pif", old);
    start();
    EXPECT_EQ(old, file());  // nothing changed: not rewritten
    ASSERT_EQ(RPQ_STATE_RUNNING, rpqState);
    ::mkdir(host("config/rpqtemp.pif").c_str(), 0777);
    rpqPerTab[1].id = 2;
    rpqFileChanged();
    EXPECT_EQ(-1, rpqFileWrite());
    EXPECT_EQ(old, file());
    EXPECT_NE(0u, rpqFileHeader.w[RPQ_HDR_STATE]);  // tried again at the next flush
    ::rmdir(host("config/rpqtemp.pif").c_str());
    EXPECT_EQ(0, rpqFileFlush());
    EXPECT_EQ(2u, word(file(), 4));

    // A cut after the file was removed: the whole temporary file takes its
    // place at the next start; beside the file it is dropped.
    std::string next = file();
    ::rename(host("config/rpq.pif").c_str(), host("config/rpqtemp.pif").c_str());
    EXPECT_EQ(0, rpqFileRead());
    EXPECT_EQ(next, file());
    put("config/rpqtemp.pif", header(0));
    EXPECT_EQ(0, rpqFileRead());
    EXPECT_FALSE(exists("config/rpqtemp.pif"));
    EXPECT_EQ(next, file());
}

TEST_F(RpqFile, WritesBeforeStartUpAreRefused) {
    EXPECT_EQ(-7, rpqFileWrite());
    EXPECT_EQ(-7, rpqPerTabLoad());
    EXPECT_FALSE(exists("config/rpq.pif"));
}

}  // namespace
