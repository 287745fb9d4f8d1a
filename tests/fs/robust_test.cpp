// What the volume keeps when it runs out of room, and when the power goes
// while it writes: every write cut short at any block leaves a volume that
// mounts, with everything synchronised before still there.
#include <functional>
#include <map>
#include <set>

#include "fs/fsfix.h"

using namespace fsfix;

namespace {

TEST_F(FsTest, AFullVolumeFailsWithNoSpaceAndLosesNothingWritten) {
    makeVolume("/full", 1020);
    std::string a = pattern(100000, 1);
    ASSERT_TRUE(put("/full/first", a));
    int fd = pf_open("/full/filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk = pattern(7000, 2);
    std::string written;
    for (;;) {
        errno = 0;
        ssize_t n = pf_write(fd, chunk.data(), chunk.size());
        if (n > 0) written.append(chunk, 0, (size_t)n);
        if (n != (ssize_t)chunk.size()) {
            EXPECT_EQ(ENOSPC, errno);
            break;
        }
    }
    EXPECT_EQ(-1, pf_write(fd, "x", 1));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(0, pf_close(fd));
    uint32_t free = 1;
    int root = pf_open("/full", O_RDONLY, 0);
    pf_ioctl(root, FIONFREE, (int)(intptr_t)&free);
    EXPECT_EQ(0u, free);
    EXPECT_GT(written.size(), 400000u);
    EXPECT_EQ(a, get("/full/first"));
    EXPECT_EQ(written, get("/full/filler"));
    EXPECT_EQ(-1, pf_mkdir("/full/more", 0777));
    EXPECT_EQ(ENOSPC, errno);
    ASSERT_TRUE(put("/full/empty", ""));  // entries need no clusters
    std::string img = image(), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;

    // Room comes back with a removal.
    ASSERT_EQ(0, pf_remove("/full/first"));
    pf_ioctl(root, FIONFREE, (int)(intptr_t)&free);
    EXPECT_GE(free, 100000u);
    ASSERT_TRUE(put("/full/filler", chunk, O_WRONLY | O_APPEND));
    EXPECT_EQ(written + chunk, get("/full/filler"));
    pf_close(root);
    img = image();
    EXPECT_EQ(0, fsck(img, &out)) << out;
}

// A RAM disk that logs every block written once armed, so the disk can be
// rebuilt as it stood after any number of block writes.
struct CutDev {
    BLK_DEV blk;
    std::vector<char> mem;
    bool armed = false;
    std::vector<std::pair<ULONG, std::string>> log;

    static int rd(CutDev* d, int start, int n, char* buf) {
        memcpy(buf, &d->mem[(size_t)start * 512], (size_t)n * 512);
        return OK;
    }
    static int wr(CutDev* d, int start, int n, char* buf) {
        for (int k = 0; k < n; k++) {
            if (d->armed) d->log.emplace_back(start + k, std::string(buf + k * 512, 512));
            memcpy(&d->mem[(size_t)(start + k) * 512], buf + k * 512, 512);
        }
        return OK;
    }
    explicit CutDev(int nBlocks) : mem((size_t)nBlocks * 512, 0) {
        memset(&blk, 0, sizeof blk);
        blk.bd_blkRd = PF_FUNC(rd);
        blk.bd_blkWrt = PF_FUNC(wr);
        blk.bd_nBlocks = nBlocks;
        blk.bd_bytesPerBlk = 512;
        blk.bd_blksPerTrack = nBlocks;
        blk.bd_nHeads = 1;
        blk.bd_retry = 1;
        blk.bd_mode = O_RDWR;
        blk.bd_readyChanged = TRUE;
    }
};

enum Mode { WRITE_BACK, WRITE_THROUGH, NO_CACHE };

class PowerCut : public FsTest, public testing::WithParamInterface<Mode> {};

TEST_P(PowerCut, EveryCutLeavesAMountableVolumeWithItsSynchronisedFiles) {
    const int nBlocks = 1020;
    CutDev dev(nBlocks);
    void* below = &dev.blk;
    if (GetParam() != NO_CACHE) {
        CBIO_DEV_ID c = dcacheDevCreate(&dev.blk, nullptr, 16384, (char*)"cut");
        ASSERT_NE(nullptr, c);
        if (GetParam() == WRITE_THROUGH) {
            ASSERT_EQ(OK, dcacheDevTune(c, 0, 0, 0, 0));
        }
        below = c;
    }
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/v", below, 20, 0));
    ASSERT_EQ(OK, dosFsVolFormat((void*)"/v", 0, nullptr));

    // What is on the volume before the power cuts start, and stays.
    std::map<std::string, std::string> state;
    auto keep = [&](const std::string& p, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
        ASSERT_TRUE(put(p, data, flags)) << p;
        if (flags & O_APPEND) {
            state[p] += data;
        } else {
            state[p] = data;
        }
    };
    ASSERT_EQ(0, pf_mkdir("/v/config", 0777));
    ASSERT_EQ(0, pf_mkdir("/v/log", 0777));
    ASSERT_EQ(0, pf_mkdir("/v/keep", 0777));
    keep("/v/config/device.map", pattern(1000, 1));
    keep("/v/old file.txt", pattern(5000, 2));
    keep("/v/log/logfile", pattern(192, 3));
    keep("/v/keep/untouched.bin", pattern(30000, 4));
    keep("/v/config/Options.cnf", pattern(3000, 5));
    std::vector<char> base = dev.mem;
    const std::map<std::string, std::string> initial = state;
    dev.armed = true;

    // The work whose every block write may be the last: each step records
    // the state it leaves, how far the log was when it returned, and the
    // paths it changes.
    struct Step {
        size_t logEnd;
        std::map<std::string, std::string> state;
        std::set<std::string> touches;
    };
    std::vector<Step> steps;
    auto done = [&](std::set<std::string> touched) { steps.push_back({dev.log.size(), state, touched}); };

    keep("/v/config/Options.cnf", pattern(2500, 6));
    done({"/v/config/Options.cnf"});
    for (int k = 0; k < 6; k++) {
        int fd = pf_open("/v/log/logfile", O_WRONLY | O_APPEND, 0);
        ASSERT_GE(fd, 0);
        std::string rec = pattern(64, 10 + k);
        ASSERT_EQ(64, pf_write(fd, rec.data(), 64));
        ASSERT_EQ(0, pf_ioctl(fd, FIOSYNC, 0));
        state["/v/log/logfile"] += rec;
        done({"/v/log/logfile"});
        pf_close(fd);
    }
    ASSERT_EQ(0, pf_rename("/v/config/device.map", "/v/config/device.bak"));
    state["/v/config/device.bak"] = state["/v/config/device.map"];
    state.erase("/v/config/device.map");
    done({"/v/config/device.map", "/v/config/device.bak"});
    ASSERT_EQ(0, pf_remove("/v/old file.txt"));
    state.erase("/v/old file.txt");
    done({"/v/old file.txt"});
    ASSERT_EQ(0, pf_mkdir("/v/Saved Configurations", 0777));
    done({});
    keep("/v/Saved Configurations/config1.tar", pattern(20000, 7));
    done({"/v/Saved Configurations/config1.tar"});
    {
        int fd = pf_open("/v/config/Options.cnf", O_WRONLY, 0);
        ASSERT_EQ(0, pf_ftruncate(fd, 700));
        pf_close(fd);
        state["/v/config/Options.cnf"].resize(700);
        done({"/v/config/Options.cnf"});
    }
    keep("/v/a rather long name for a short-lived file", pattern(3000, 8));
    ASSERT_EQ(0, pf_remove("/v/a rather long name for a short-lived file"));
    state.erase("/v/a rather long name for a short-lived file");
    done({"/v/a rather long name for a short-lived file"});
    keep("/v/log/logfile", pattern(100, 9), O_WRONLY | O_APPEND);
    done({"/v/log/logfile"});
    size_t total = dev.log.size();
    ASSERT_GT(total, 20u);

    // Rebuild the disk as it stood after each number of writes and mount it.
    CutDev after(nBlocks);
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/after", &after.blk, 20, 0));
    for (size_t cut = 0; cut <= total; cut++) {
        after.mem = base;
        for (size_t k = 0; k < cut; k++)
            memcpy(&after.mem[(size_t)dev.log[k].first * 512], dev.log[k].second.data(), 512);
        after.blk.bd_readyChanged = TRUE;
        // The last step done before the cut, and the one the cut fell into.
        size_t k = 0;
        while (k < steps.size() && steps[k].logEnd <= cut) k++;
        const std::map<std::string, std::string>& expect = k == 0 ? initial : steps[k - 1].state;
        std::set<std::string> unsure = k < steps.size() ? steps[k].touches : std::set<std::string>{};
        ASSERT_FALSE(list("/after").empty()) << "cut after " << cut << " of " << total << " writes";
        for (const auto& [path, data] : expect) {
            if (unsure.count(path)) continue;
            EXPECT_EQ(data, get("/after" + path.substr(2))) << path << ", cut after " << cut << " writes";
        }
        // The check finds no chain that runs into free clusters and no lost
        // cluster; sizes out of step with their chains, and a renamed file
        // under both names, only where the cut fell; the second allocation
        // table may lag the first.
        testing::internal::CaptureStdout();
        dosFsChkDsk((char*)"/after", DOS_CHK_ONLY | DOS_CHK_VERB_1);
        std::istringstream report(testing::internal::GetCapturedStdout());
        for (std::string line; std::getline(report, line);) {
            bool inStep = line.find(" needs ") != std::string::npos || line.find("used twice") != std::string::npos;
            // Clusters a cut left allocated to no file were reclaimed at the
            // mount.
            bool allowed = line.find("differs from the first") != std::string::npos ||
                           line.find("check found") != std::string::npos;
            for (const std::string& p : unsure)
                if (inStep && line.find(": " + p.substr(2) + ": ") != std::string::npos) allowed = true;
            EXPECT_TRUE(allowed) << line << ", cut after " << cut << " writes";
        }
        // The volume goes on working.
        ASSERT_TRUE(put("/after/keep/written after the cut", pattern(2000, 50))) << cut;
        EXPECT_EQ(pattern(2000, 50), get("/after/keep/written after the cut")) << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(CacheModes, PowerCut, testing::Values(WRITE_BACK, WRITE_THROUGH, NO_CACHE),
                         [](const testing::TestParamInfo<Mode>& i) {
                             return i.param == WRITE_BACK ? "WriteBack" : i.param == WRITE_THROUGH ? "WriteThrough"
                                                                                                   : "NoCache";
                         });

}  // namespace

namespace {

// What a power cut leaves of a change: the disk as it stood before, with
// the change's block writes up to one, and that one done as far as a byte
// (the NVRAM takes a block a byte at a time, in order). check runs on each
// with the volume /cut mounted anew, then fsck.fat must find nothing to
// mend but a second allocation table a block behind the first (which the
// tools take the first for).
class CutTest : public FsTest {
   protected:
    static constexpr int kBlocks = 1020;
    CutDev dev_{kBlocks};
    std::vector<char> base_;

    void SetUp() override {
        FsTest::SetUp();
        ASSERT_EQ(OK, dosFsDevCreate((char*)"/rp", &dev_.blk, 20, 0));
        ASSERT_EQ(OK, dosFsVolFormat((void*)"/rp", 0, nullptr));
    }
    void arm() {
        base_ = dev_.mem;
        dev_.armed = true;
    }
    void everyCut(const std::function<void()>& check) {
        const size_t total = dev_.log.size();
        ASSERT_GT(total, 3u);
        std::string img = tempFile(), clean;
        std::ofstream(img, std::ios::binary).write(base_.data(), (std::streamsize)base_.size());
        ASSERT_EQ(0, fsck(img, &clean)) << clean;
        auto benign = [&](const std::string& report) {
            std::istringstream in(report);
            for (std::string line; std::getline(in, line);)
                if (line != "FATs differ but appear to be intact." && line != "  Using first FAT." &&
                    line != "Leaving filesystem unchanged." && line.find(" files, ") == std::string::npos &&
                    clean.find(line) == std::string::npos)
                    return false;
            return true;
        };
        CutDev after(kBlocks);
        ASSERT_EQ(OK, dosFsDevCreate((char*)"/cut", &after.blk, 20, DOS_CHK_NONE | DOS_CHK_VERB_SILENT));
        for (size_t cut = 0; cut < total; cut++) {
            for (size_t torn = 0; torn < 512; torn += 16) {
                SCOPED_TRACE("cut in write " + std::to_string(cut) + " of " + std::to_string(total) +
                             " after byte " + std::to_string(torn));
                after.mem = base_;
                for (size_t k = 0; k < cut; k++)
                    memcpy(&after.mem[(size_t)dev_.log[k].first * 512], dev_.log[k].second.data(), 512);
                memcpy(&after.mem[(size_t)dev_.log[cut].first * 512], dev_.log[cut].second.data(), torn);
                after.blk.bd_readyChanged = TRUE;
                check();
                std::ofstream(img, std::ios::binary).write(after.mem.data(), (std::streamsize)after.mem.size());
                std::string report;
                int rc = fsck(img, &report);
                EXPECT_TRUE(rc == 0 || (rc == 1 && benign(report))) << report;
                if (testing::Test::HasFailure()) return;
            }
        }
        ASSERT_EQ(OK, dosFsVolUnmount((char*)"/cut"));
    }
};

// A stored file replaced as the firmware replaces its records: the new
// content written to a work file, the file removed, the work file renamed.
// After the next mount one of the two names opens whole, with the old
// content or the new, and the start's own recovery (the work file goes
// when the file is there) loses nothing.
TEST_F(CutTest, AFileReplacedThroughARemoveAndARenameKeepsOneWholeCopy) {
    ASSERT_EQ(0, pf_mkdir("/rp/config", 0777));
    const std::string old = pattern(460, 1), now = pattern(528, 2);
    ASSERT_TRUE(put("/rp/config/keep.dat", pattern(900, 3)));
    ASSERT_TRUE(put("/rp/config/rpqtemp.pif", pattern(300, 4)));
    ASSERT_EQ(0, pf_remove("/rp/config/rpqtemp.pif"));
    ASSERT_TRUE(put("/rp/config/rpq.pif", old));
    ASSERT_TRUE(put("/rp/config/rpqtemp.pif", now));
    arm();
    ASSERT_EQ(0, pf_remove("/rp/config/rpq.pif"));
    ASSERT_EQ(0, pf_rename("/rp/config/rpqtemp.pif", "/rp/config/rpq.pif"));
    ASSERT_EQ(now, get("/rp/config/rpq.pif"));
    everyCut([&] {
        std::string file = get("/cut/config/rpq.pif"), work = get("/cut/config/rpqtemp.pif");
        bool fileWhole = file == old || file == now;
        EXPECT_TRUE(fileWhole || (file[0] == '<' && work == now)) << file.size() << " " << work.size();
        if (fileWhole) {
            pf_remove("/cut/config/rpqtemp.pif");
            EXPECT_EQ(file, get("/cut/config/rpq.pif"));
        }
        EXPECT_EQ(pattern(900, 3), get("/cut/config/keep.dat"));
    });
}

// A directory moved to another one under a long name: after the next
// mount it is in one place or the other, with its files, and its ".."
// names the directory that holds it.
TEST_F(CutTest, ADirectoryMovedByARenameIsInOnePlaceWithItsFiles) {
    ASSERT_EQ(0, pf_mkdir("/rp/from", 0777));
    ASSERT_EQ(0, pf_mkdir("/rp/to", 0777));
    ASSERT_EQ(0, pf_mkdir("/rp/from/saved configurations", 0777));
    const std::string data = pattern(3000, 5);
    ASSERT_TRUE(put("/rp/from/saved configurations/config1.tar", data));
    arm();
    ASSERT_EQ(0, pf_rename("/rp/from/saved configurations", "/rp/to/the saved configurations"));
    everyCut([&] {
        std::string a = get("/cut/from/saved configurations/config1.tar");
        std::string b = get("/cut/to/the saved configurations/config1.tar");
        EXPECT_TRUE((a == data && b[0] == '<') || (b == data && a[0] == '<')) << a.size() << " " << b.size();
    });
}

// A volume as a cut leaves it between the two halves of a rename, made by
// hand: a second entry (its fields the first one's) on the chain of a file,
// and a long-name slot of no entry behind it. The mount keeps the name met
// first, frees the rest, and the host's tools find a clean volume.
TEST_F(FsTest, TheMountKeepsOneOfTwoNamesOfAChainAndFreesStraySlots) {
    makeVolume("/mv", 1020);
    ASSERT_EQ(0, pf_mkdir("/mv/config", 0777));
    const std::string data = pattern(1500, 6);
    ASSERT_TRUE(put("/mv/config/rpqtemp.pif", data));
    ASSERT_EQ(OK, dosFsVolUnmount((char*)"/mv"));
    char* mem = ramDevMemory(blk_);
    const size_t size = blk_->bd_nBlocks * blk_->bd_bytesPerBlk;
    char* e = static_cast<char*>(memmem(mem, size, "RPQTEMP PIF", 11));
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(0, e[32]);  // the directory ends behind it
    memcpy(e + 32, e, 32);
    memcpy(e + 32, "RPQ     PIF", 11);
    memcpy(e + 64, e - 32, 32);  // its long-name slot, naming nothing there
    blk_->bd_readyChanged = TRUE;
    std::string report;
    EXPECT_EQ(1, fsck(image(), &report)) << "the hand-made fault is one the tools see";
    EXPECT_EQ(data, get("/mv/config/rpqtemp.pif"));
    EXPECT_EQ("<" + std::to_string(ENOENT) + ">", get("/mv/config/rpq.pif"));
    EXPECT_EQ((std::vector<std::string>{".", "..", "rpqtemp.pif"}), list("/mv/config"));
    ASSERT_EQ(OK, dosFsVolUnmount((char*)"/mv"));
    EXPECT_EQ(0, fsck(image(), &report)) << report;
}

}  // namespace
