// The router's own commands through the disk handler: reads and writes
// above one piece, as the operator's tRd and tWr and sendScsiCdb send
// them, move every piece to and from its place in the caller's buffer.
#include <cstdlib>

#include "fixture.h"
#include "mgmt/tcode.h"
#include "scsi/scCmd.h"

namespace {

constexpr int kLun = 7;

class DiskInternal : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        d.tdev.blocks = disk.blocks - 1;
        d.tdev.blockSize = disk.blockSize;
        rt::present(kLun, &d.tdev);
    }
    std::vector<UINT8> imageAt(UINT32 lba, UINT32 bytes) const {
        auto b = disk.image.begin() + (long)lba * disk.blockSize;
        return std::vector<UINT8>(b, b + bytes);
    }
};

TEST_F(DiskInternal, TransfersAboveOnePieceReachTheirPlaceInTheCallersBuffer) {
    struct Case {
        int blocks;
        const char* pieces;
    } const cases[] = {
        {4200, "28/4096@100 08/104@4196"},      // a short second piece
        {8192, "28/4096@100 28/4096@4196"},     // two whole ones
        {300, "28/300@100"},                    // one piece
    };
    for (const Case& c : cases) {
        UINT32 bytes = (UINT32)c.blocks * 512;
        // The shell's buffer lies outside I/O memory.
        std::vector<char> buf(bytes, 0x11);
        int r = -100;
        disk.seen.clear();
        run([&] { r = tRd(kLun, 100, c.blocks, buf.data()); });
        EXPECT_EQ(r, 0) << c.pieces;
        std::string seen;
        for (const DiskCmd& cmd : disk.seen) {
            char b[48];
            snprintf(b, sizeof b, "%s%02X/%u@%u", seen.empty() ? "" : " ", cmd.cdb[0], cmd.blocks, cmd.lba);
            seen += b;
        }
        EXPECT_EQ(seen, c.pieces);
        EXPECT_TRUE(memcmp(buf.data(), imageAt(100, bytes).data(), bytes) == 0) << c.pieces;

        for (UINT32 k = 0; k < bytes; k++) buf[k] = (char)(k * 13 + k / 511 + c.blocks);
        run([&] { r = tWr(kLun, 8000, c.blocks, buf.data()); });
        EXPECT_EQ(r, 0) << c.pieces;
        EXPECT_TRUE(memcmp(buf.data(), imageAt(8000, bytes).data(), bytes) == 0) << c.pieces;
    }

    // A caller of sendScsiCdb learns that the whole read came.
    const UINT32 bytes = 4200 * 512;
    UINT8* io = static_cast<UINT8*>(ioMalloc((int)bytes));
    ASSERT_NE(io, nullptr);
    memset(io, 0, bytes);
    UINT8 cdb[16] = {0x28, 0, 0, 0, 0x1F, 0x40, 0, 0x10, 0x68, 0};  // 4200 blocks at 8000
    int r = -100, resid = -1;
    run([&] { r = sendScsiCdb(&d.tdev, cdb, io, (int)bytes, &resid); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resid, 0);
    EXPECT_TRUE(memcmp(io, imageAt(8000, bytes).data(), bytes) == 0);
    ioFree(io);
}

}  // namespace
