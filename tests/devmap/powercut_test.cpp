// A power cut at every point of a device map rewrite on the NVRAM's /nvfs:
// the next start reads either the old map or the new one, whole.
#include <fcntl.h>
#include <unistd.h>

#include "board/filesys.h"
#include "board/nvram.h"
#include "hw/powercut.h"
#include "routing/maplib.h"
#include "storefix.h"

using namespace storefix;

namespace {

// Each start runs in its own child, so what a child learns comes back through its exit status or
// files in dir_, while the NVRAM state file carries the map from one start to the next.
class MapCut : public StoreTest {
   protected:
    std::string stateFile() const { return dir_ + "/" HW_NVRAM_STATE_FILE; }
    // Overwrites in place without truncating. A failed open is caught too, as pwrite on -1 returns
    // -1.
    void restore(const std::string& bytes) {
        int fd = ::open(stateFile().c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), 0));
        ::close(fd);
    }
    static void start() {
        output([] { sysNvmemInit(0); });
        mapDatabase = nullptr;
        mapDevTableMutex = mapDevMapMutex = nullptr;
        output([] { mapInit(); });
    }
    // The records as "devId:tId" words.
    static std::string records() {
        std::string s;
        // Device d is bit d % 32 of word d / 32, so device 40 is bit 8 of word 1.
        for (int d = 0; d < MAP_MAX_DEVS; d++)
            if ((devIdBitMap[d / 32] >> (d % 32)) & 1u)
                s += std::to_string(d) + ":" + std::to_string(mapDatabase[d].tId) + " ";
        return s;
    }
};

TEST_F(MapCut, ARewriteCutAnywhereLeavesTheOldMapOrTheNew) {
    static TDEV dev[40];
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  start();
                  for (int i = 0; i < 40; i++)
                      if (mapScsiDev(1 + i / 16, i % 16, 0, 0, 0, &dev[i]) != 0) return 1;
                  return mapNumMaps == 40 ? 0 : 2;
              }));
    const std::string base = slurp(stateFile());
    std::string oldMap, newMap;
    // The rewrite under test: record 7 dropped.
    auto rewrite = [&] { mapRemoveDatabaseEntry(7); };
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  start();
                  std::ofstream(dir_ + "/old") << records();
                  // Taken after start(), so the difference counts the rewrite's writes alone.
                  UINT32 w0 = hwPowerWrites();
                  rewrite();
                  std::ofstream(dir_ + "/count") << hwPowerWrites() - w0;
                  std::ofstream(dir_ + "/new") << records();
                  return 0;
              }));
    oldMap = slurp(dir_ + "/old");
    newMap = slurp(dir_ + "/new");
    // Equal maps would let every later comparison pass without proving anything.
    ASSERT_NE(oldMap, newMap);
    const long total = std::stol(slurp(dir_ + "/count"));
    ASSERT_GT(total, 3);
    const long steps = total - 1 < 150 ? total - 1 : 150;  // every write, or 150 spread over them
    for (long step = 0; step <= steps; step++) {
        // Spreads the cuts evenly from 0 to total - 1: a total of 301 gives 150 steps and k = 0,
        // 2, 4 up to 300.
        long k = steps > 0 ? step * (total - 1) / steps : 0;
        // The previous round's cut changed the file, so each round begins from the same 40-record
        // image.
        restore(base);
        int st = inChild([&] {
            asTask();
            start();
            // Armed only after start(), to match how total was counted.
            hwPowerCutAfter((UINT32)k, nullptr);
            rewrite();
            return 0;
        });
        // A status of 0 would mean the rewrite finished uncut.
        ASSERT_EQ(HW_POWER_CUT_STATUS, st) << "cut at write " << k;
        int rc = inChild([&] {
            asTask();
            start();
            std::string got = records();
            // Saved before the comparison so that a failure can print it.
            std::ofstream(dir_ + "/got") << got;
            return got == oldMap || got == newMap ? 0 : 1;
        });
        EXPECT_EQ(0, rc) << "cut at write " << k << " of " << total << ": " << slurp(dir_ + "/got");
    }
}

}  // namespace
