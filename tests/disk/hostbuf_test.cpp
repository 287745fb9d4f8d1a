// A host side's own 4 KB pool buffer on the SNO: every handler moves a
// longer transfer through memory that holds it, and the host still gets (or
// the device still receives) every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/amem.h"
#include "handler_fixture.h"
#include "scsi/scsicomm.h"
#include "scsi/scsintCd.h"
#include "scsi/scsintOpt.h"
#include "scsi/scsintTape.h"

// Twelve commands go straight to five parse functions, on one device whose type and block size are
// rewritten for each table row. The device's entry hook plays the target: it fills reads with a
// known byte sequence, keeps what a write delivers, and notes the pool size behind the buffer it
// was given. After each command the test checks those notes for room enough, then compares the
// bytes at the receiving end. The small buffer belongs to the test throughout, so a handler may
// use it but has to leave it on the SNO.
extern "C" int scsintChgParse(SNO* sno);

namespace {

struct Moved {
    void* buf;
    int length;
    int cap;  // what the buffer holds: its pool size, 0 for other memory
};

// The k / 251 term keeps the bytes from repeating every 256, which k * 29 alone would do. Byte 0
// is 3, byte 256 is 4 and byte 4096 is 19, so data that wraps or restarts at 4 KB shows up.
UINT8 pattern(size_t k) { return (UINT8)(k * 29 + k / 251 + 3); }

class HostBuffer : public HandlerTest {
protected:
    std::vector<Moved> moved;
    std::vector<UINT8> toDevice;

    void SetUp() override {
        HandlerTest::SetUp();
        // One device call per transfer is assumed both ways: the pattern restarts at byte 0 on
        // each call, and assign replaces what an earlier call delivered.
        d.entry = [this](XACT* x) {
            moved.push_back({x->buffer, x->length, lbufPoolSizeOf(x->buffer)});
            UINT8* b = static_cast<UINT8*>(x->buffer);
            if (x->flags & XACT_GET_DATA_FROM_TARGET)
                for (int k = 0; k < x->length; k++) b[k] = pattern((size_t)k);
            if (x->flags & XACT_SEND_DATA_TO_TARGET) toDevice.assign(b, b + x->length);
            x->residual = 0;
            return 0;
        };
    }
};

TEST_F(HostBuffer, ALongerTransferNeverGoesIntoTheHostSidesSmallBuffer) {
    // bytes must agree with the length in the CDB, and has to exceed 4096 for the row to mean
    // anything. CD READ(10) asks for 16 blocks of 2048, which is 32768; tape WRITE(6) carries 00
    // 40 00, which is 16384.
    struct Case {
        const char* name;
        UINT32 type;
        UINT32 blockSize;
        int (*parse)(SNO*);
        std::vector<UINT8> cdb;
        int bytes;
        bool toHost;
    } cases[] = {
        {"RECEIVE DIAGNOSTIC", 0, 512, scsicommParse, {0x1C, 0x01, 0, 0x20, 0x00, 0}, 8192, true},
        {"SEND DIAGNOSTIC", 0, 512, scsicommParse, {0x1D, 0x10, 0, 0x20, 0x00, 0}, 8192, false},
        {"READ BUFFER", 0, 512, scsicommParse, {0x3C, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0}, 65536, true},
        {"LOG SELECT", 0, 512, scsicommParse, {0x4C, 0x00, 0, 0, 0, 0, 0, 0x20, 0x00, 0}, 8192, false},
        {"CD READ(10)", 5, 2048, scsintCdParse, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 32768, true},
        {"optical READ(10)", 7, 512, scsintoptParse, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 8192, true},
        {"optical READ DEFECT DATA", 7, 512, scsintoptParse, {0x37, 0x18, 0, 0, 0, 0, 0, 0x20, 0x00, 0}, 8192, true},
        {"changer SEND VOLUME TAG", 8, 0, scsintChgParse, {0xB6, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0, 0}, 8192, false},
        {"changer RESERVE element list", 8, 0, scsintChgParse, {0x16, 0x01, 0, 0x40, 0x00, 0}, 16384, false},
        {"tape READ(6)", 1, 0, scsintTapeParse, {0x08, 0x00, 0x01, 0x00, 0x00, 0}, 65536, true},
        {"tape WRITE(6)", 1, 0, scsintTapeParse, {0x0A, 0x00, 0x00, 0x40, 0x00, 0}, 16384, false},
        {"tape SEND VOLUME TAG", 1, 0, scsintTapeParse, {0xB6, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0, 0}, 8192, false},
    };
    void* small = lbufPoolGet(4096);
    ASSERT_NE(small, nullptr);
    // A larger pool buffer could hold the 8192-byte rows, and the test would then prove nothing.
    ASSERT_EQ(lbufPoolSizeOf(small), 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.tdev.DeviceType = c.type;
        d.tdev.blockSize = c.blockSize;
        d.tdev.blocks = 100000;
        moved.clear();
        toDevice.clear();
        h.toHost.clear();
        h.fromHost.resize((size_t)c.bytes);
        // Shifted by one from the device's bytes: the host's data starts with 32, the device's
        // with 3, so the two directions can't be confused.
        for (size_t k = 0; k < h.fromHost.size(); k++) h.fromHost[k] = pattern(k + 1);
        memset(small, 0xEE, 4096);
        SNO* sno = rt::command(itl, {}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        sno->cdbLen = (UINT8)c.cdb.size();
        sno->hostLen = c.bytes;
        sno->buffer = small;
        c.parse(sno);
        EXPECT_EQ(sno->buffer, small);
        vcmFreeSno(sno);
        // Without a device call the loop below would pass with nothing checked.
        ASSERT_FALSE(moved.empty());
        for (const Moved& m : moved) {
            if (m.length <= 0) continue;
            EXPECT_TRUE(m.cap == 0 || m.cap >= m.length) << m.length << " bytes into a buffer of " << m.cap;
        }
        if (c.toHost) {
            ASSERT_EQ(h.toHost.size(), (size_t)c.bytes);
            for (int k = 0; k < c.bytes; k++)
                if (h.toHost[(size_t)k] != pattern((size_t)k)) {
                    // One report is enough; a shifted transfer could otherwise give tens of
                    // thousands.
                    ADD_FAILURE() << "byte " << k;
                    break;
                }
        } else {
            EXPECT_TRUE(toDevice == h.fromHost);
        }
    }
    lbufPoolFree(small, 4096);
}

}  // namespace
