// The transaction engine's steps and residuals, and the status and sense
// functions, called from the test task as a device handler's parse would.
#include <gtest/gtest.h>

#include <errno.h>

#include "core/amem.h"
#include "pf/mem.h"
#include "routing/fixture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

// A complete read. When data has moved, the engine is expected to join the two host parts into one
// step that carries both data and status.
constexpr UINT32 kRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                         XACT_SEND_STATUS_TO_HOST;

// The nexus starts without a pending unit attention or valid sense, so the flags and sense a test
// finds come from its own calls.
struct Engine : testing::Test {
    ktest::AsTask self{10};
    Host h;
    Device d;
    ITL* itl;
    void SetUp() override {
        vcmMaxSno = 16;
        ASSERT_EQ(vcmPoolCreate(), 0);
        itl = nexus(h, d);
        settleUa(itl);
    }
};

// Leak checks compare two readings for equality, so whatever is allocated between them must also
// be released between them.
unsigned long freeBytes() {
    MEM_PART_STATS st{};
    memPartInfoGet(memSysPartId, &st);
    return st.numBytesFree;
}

}  // namespace

// What reaches the host for a READ whose device moves part, all or an
// impossible amount of the data.
TEST_F(Engine, ReadResiduals) {
    // devResidual is what the device reports as not moved. The residual for the host is counted
    // from xferLen, the announced length, and not from len: asking for 4096 of 8192 with nothing
    // left over still gives 8192 - 4096 = 4096. A device residual of 9000 for 8192 bytes is cut to
    // 8192, which makes done 0. With no data moved, the data flag is dropped and the status goes
    // alone.
    struct {
        const char* what;
        int xferLen, len, devResidual, devStatus;
        std::vector<std::tuple<UINT32, int, int>> steps;  // flags, length, residual
        int done;
    } cases[] = {
        {"half of 8192", 8192, 8192, 4096, 0, {{XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, 4096, 4096}}, 4096},
        {"all of it", 8192, 8192, 0, 0, {{XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, 8192, 0}}, 8192},
        {"less asked than announced", 8192, 4096, 0, 0, {{XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, 4096, 4096}},
         4096},
        {"residual beyond the buffer", 8192, 8192, 9000, 0,
         {{XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, 8192, 8192}}, 0},
        {"check condition, no data", 512, 512, 512, 2, {{XACT_SEND_STATUS_TO_HOST, 0, 512}}, 0},
    };
    for (auto& c : cases) {
        h.steps.clear();
        // The lambda refers to this round's c, so it has to be set again on each pass.
        d.entry = [&](XACT* x) {
            x->residual = c.devResidual;
            return c.devStatus;
        };
        SNO* sno = command(itl, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 1);
        // command() does not set xferLen; Device::handler copies it from hostLen, and here the
        // test takes that role.
        sno->xferLen = c.xferLen;
        // With a null buffer the engine takes one of its own for the duration of the call. The
        // device's status comes back as the result, CHECK CONDITION included.
        EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 10, kRead, nullptr, c.len, 0, 30), c.devStatus) << c.what;
        ASSERT_EQ(h.steps.size(), c.steps.size()) << c.what;
        for (size_t i = 0; i < c.steps.size(); i++) {
            EXPECT_EQ(h.steps[i].flags, std::get<0>(c.steps[i])) << c.what;
            EXPECT_EQ(h.steps[i].length, std::get<1>(c.steps[i])) << c.what;  // a status alone moves nothing
            EXPECT_EQ(h.steps[i].residual, std::get<2>(c.steps[i])) << c.what;
            EXPECT_EQ(h.steps[i].status, c.devStatus) << c.what;
        }
        EXPECT_EQ(sno->done, c.done) << c.what;
        vcmFreeSno(sno);
    }
}

TEST_F(Engine, HostDataThenDeviceWithImmediateStatus) {
    SNO* sno = command(itl, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 4);
    // hostEntry copies these bytes into the engine's buffer during the data step, and the device
    // entry must then find the same 512 bytes there.
    h.fromHost.assign(512, 0x5A);
    std::vector<UINT8> seen;
    d.entry = [&](XACT* x) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        seen.assign(b, b + x->length);
        x->residual = 0;
        return 0;
    };
    // The residual of the host step is xferLen minus done, here 100 - 200 = -100. A negative value
    // tells of an excess and must not be cut to 0.
    sno->xferLen = 100;
    sno->done = 200;  // the host sent more than it announced
    int r = vcmCmdEntry(sno, sno->cdb, 10,
                        XACT_GET_DATA_FROM_HOST | XACT_SEND_STATUS_IMMED | XACT_SEND_CDB_TO_TARGET |
                            XACT_SEND_DATA_TO_TARGET | XACT_SEND_STATUS_TO_HOST,
                        nullptr, 512, 0, 30);
    EXPECT_EQ(r, 0);
    // The immediate flag moves the status forward into the data request, so the final status flag
    // must not cause a second host step after the device has run.
    ASSERT_EQ(h.steps.size(), 1u);  // the status went with the data request
    EXPECT_EQ(h.steps[0].flags, XACT_GET_DATA_FROM_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED);
    EXPECT_EQ(h.steps[0].residual, -100);
    EXPECT_EQ(seen, std::vector<UINT8>(512, 0x5A));
}

// Where vcmCmdEntryOffset differs: the offset, internal commands, the device
// step after a host-side CHECK CONDITION and the device reset's effect on
// the reservation.
TEST_F(Engine, OffsetVariantDifferences) {
    d.entry = [&](XACT* x) {
        x->residual = 0;
        return 0;
    };
    SNO* sno = command(itl, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 1);
    // For an internal command vcmCmdEntry drops the data step to the host and leaves just the
    // status, while vcmCmdEntryOffset still sends the data and passes the offset on.
    sno->flags |= SNO_FLAG_INTERNAL;
    EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 10, kRead, nullptr, 64, 0, 30), 0);
    EXPECT_EQ(h.steps.back().flags, XACT_SEND_STATUS_TO_HOST);  // no data to the host
    h.steps.clear();
    EXPECT_EQ(vcmCmdEntryOffset(sno, sno->cdb, 10, kRead, nullptr, 64, 4096, 0, 30), 0);
    EXPECT_EQ(h.steps.back().flags, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(h.steps.back().offset, 4096u);
    sno->flags &= ~SNO_FLAG_INTERNAL;

    for (bool offset : {false, true}) {
        // The host's data step now answers 2. vcmCmdEntry stops there and returns the 2 without
        // calling the device. vcmCmdEntryOffset goes on, so the device sees one CDB and its own
        // status 0 is the result.
        h.entryResult = 2;
        d.cdbs.clear();
        UINT32 fl = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET;
        int r = offset ? vcmCmdEntryOffset(sno, sno->cdb, 10, fl, nullptr, 16, 0, 0, 30)
                       : vcmCmdEntry(sno, sno->cdb, 10, fl, nullptr, 16, 0, 30);
        EXPECT_EQ(d.cdbs.size(), offset ? 1u : 0u) << offset;
        EXPECT_EQ(r, offset ? 0 : 2) << offset;
        h.entryResult = 0;
    }

    for (bool offset : {false, true}) {
        // Set again in each round because the vcmCmdEntry round clears it. Sense 6 29/02 with
        // status 2 tells of a device reset, after which vcmCmdEntry drops the reservation and
        // vcmCmdEntryOffset leaves it in place.
        d.tdev.ResvITL = d.tdev.reservingITL = itl;
        d.entry = [&](XACT* x) {
            ITL* n = x->itl;
            memset(n->sense, 0, 18);
            n->sense[2] = 6;
            n->sense[12] = 0x29;
            n->sense[13] = 0x02;
            return 2;
        };
        int r = offset ? vcmCmdEntryOffset(sno, sno->cdb, 10, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 0, 30)
                       : vcmCmdEntry(sno, sno->cdb, 10, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 30);
        EXPECT_EQ(r, 2);
        EXPECT_EQ(d.tdev.ResvITL, offset ? itl : nullptr) << offset;
    }
}

TEST_F(Engine, NacaBitOnForwardedCdbs) {
    // A device with this flag gets 04h set in the last CDB byte, byte 5 of a 6-byte CDB, although
    // the command was built with 0 there. The second half sends the same CDB to the plain device,
    // which must see it unchanged. devEntry copies the CDB when called, so cdbs holds what the
    // device was given.
    Device naca(0, TDEV_CTRL_SCSI, TDEV_INFO_NACA);
    ITL* n = nexus(h, naca);
    SNO* sno = command(n, {0x00, 0, 0, 0, 0, 0}, 1);
    EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 30), 0);
    ASSERT_EQ(naca.cdbs.size(), 1u);
    EXPECT_EQ(naca.cdbs[0][5], 0x04);
    SNO* plain = command(itl, {0x00, 0, 0, 0, 0, 0}, 2);
    vcmCmdEntry(plain, plain->cdb, 6, XACT_SEND_CDB_TO_TARGET, nullptr, 0, 0, 30);
    EXPECT_EQ(d.cdbs.back()[5], 0x00);
}

TEST_F(Engine, RefusalsFailuresAndTheFinalStatus) {
    SNO* sno = command(itl, {0x00, 0, 0, 0, 0, 0}, 1);
    // Aborted or cancelled: no entry is called.
    for (int k = 0; k < 2; k++) {
        if (k == 0) sno->flags |= SNO_FLAG_ABORT;
        if (k == 1) itl->flags |= ITL_FLAG_CANCELLED;
        // Cleared first so that ECANCELED can come from this call alone. Both flags are taken back
        // at the end of the pass, so the second pass tests the cancelled nexus without the abort.
        errno = 0;
        EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, 30),
                  -1);
        EXPECT_EQ(errno, ECANCELED);
        sno->flags &= ~SNO_FLAG_ABORT;
        itl->flags &= ~ITL_FLAG_CANCELLED;
    }
    EXPECT_TRUE(d.cdbs.empty());
    EXPECT_TRUE(h.steps.empty());
    // The device cannot be reached.
    d.entry = [](XACT*) { return errno = EIO, -1; };
    // The device entry sets errno and returns -1 through the comma operator; both must reach the
    // caller unchanged, and no status may hide them.
    errno = 0;
    EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, 30), -1);
    EXPECT_EQ(errno, EIO);
    // Only the status failed: it counts as sent.
    d.entry = nullptr;
    // The device step succeeds and the host step that carries the status alone fails. The result
    // is 255 rather than -1, which the caller can hand to vcmSendStatus.
    h.entryResult = 7;
    EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 6, XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, 30), 255);
    EXPECT_EQ(errno, EIO);
    h.entryResult = 0;
    h.steps.clear();
    // 255 passes through without a host step, so a handler that forwards the engine's result does
    // not send a second status. A real status such as 08h goes out and returns 0.
    EXPECT_EQ(vcmSendStatus(sno, 255), 255);
    EXPECT_TRUE(h.steps.empty());
    EXPECT_EQ(vcmSendStatus(sno, 0x08), 0);
    EXPECT_EQ(h.lastStatus(), 0x08);
}

// A buffer the engine takes for the call is given back on every return,
// the refused CDB address included.
TEST_F(Engine, OwnBufferFreedOnEveryReturn) {
    SNO* sno = command(itl, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 1);
    UINT8* low = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_SYSTEM));  // no controller reaches it
    low[0] = 0x28;
    // Read after the SNO and the low CDB are allocated, so neither counts in the comparison at the
    // end.
    unsigned long before = freeBytes();
    // Each round leaves by four ways: refused CDB address, abort, failed host step and success.
    // One 65536-byte buffer kept on any of them would make the last reading lower than the first.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(vcmCmdEntry(sno, low, 10, kRead, nullptr, 65536, 0, 30), -1);
        sno->flags |= SNO_FLAG_ABORT;
        EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 10, kRead, nullptr, 65536, 0, 30), -1);
        sno->flags &= ~SNO_FLAG_ABORT;
        // The failing host step carries data as well as status here, so the result is -1 and not
        // the 255 of a lost status.
        h.entryResult = 9;
        EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 10, kRead, nullptr, 65536, 0, 30), -1);
        h.entryResult = 0;
        EXPECT_EQ(vcmCmdEntry(sno, sno->cdb, 10, kRead, nullptr, 65536, 0, 30), 0);
    }
    EXPECT_EQ(freeBytes(), before);
}

// Fixed-format sense: 0x70, or 0xF0 once INFORMATION is non-zero.
TEST_F(Engine, SenseForms) {
    // In the first case CBh is C0h with 08h for a valid bit number and 3 as that number, followed
    // by field 1. Bit -1 leaves out the bit part and gives C0h. Field 0 with bit 0 gives no field
    // pointer at all. The first eight CDB bytes land in sense bytes 3 to 6 and 8 to 11, so the
    // READ's opcode 28h makes INFORMATION non-zero and turns 70h into F0h.
    struct {
        std::initializer_list<UINT8> cdb;
        int field, bit;
        std::vector<UINT8> sense;
    } cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, 1, 3,
         {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0xCB, 0x00, 0x01}},
        {{0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, 2, -1,
         {0xF0, 0, 5, 0x28, 0, 0, 0, 10, 0x10, 0, 0, 0, 0x24, 0, 0, 0xC0, 0x00, 0x02}},
        {{0x00, 0, 0, 0, 0, 0}, 0, 0, {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        SNO* sno = command(itl, c.cdb, 1);
        h.steps.clear();
        // vcmIllReq sends the CHECK CONDITION itself, so its caller must not send another status.
        // The 0 it returns is not the SCSI status.
        EXPECT_EQ(vcmIllReq(sno, 0x24, 0, 1, c.field, c.bit), 0);
        EXPECT_EQ(std::vector<UINT8>(itl->sense, itl->sense + 18), c.sense);
        EXPECT_EQ(itl->senseLen, 18u);
        EXPECT_NE(itl->flags & ITL_FLAG_SENSE_VALID, 0u);
        EXPECT_EQ(h.lastStatus(), 2);
        vcmFreeSno(sno);
    }
    SNO* sno = command(itl, {0x00, 0, 0, 0, 0, 0}, 1);
    // The last argument lands in sense byte 14, and the key is 4. vcmCmdAborted below uses key Bh.
    vcmHwError(sno, 0x80, 0x20, 7);
    EXPECT_EQ(std::vector<UINT8>(itl->sense, itl->sense + 18),
              (std::vector<UINT8>{0x70, 0, 4, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x80, 0x20, 7, 0, 0, 0}));
    vcmCmdAborted(sno, 0x08, 0x00, 0);
    EXPECT_EQ(senseOf(itl), "b 08/00");
    // Key 0 writes the bytes, nothing else.
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    itl->senseLen = 0;
    vcmLoadSense(sno, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(itl->flags & ITL_FLAG_SENSE_VALID, 0u);
    EXPECT_EQ(itl->senseLen, 0u);
    // NACA in the saved control byte starts ACA; key 6 is posted as a unit attention.
    sno->control = 0x04;
    // This post happens before the second nexus exists. The flag found on that nexus right after
    // its creation is therefore the one a new nexus starts with; it is settled, and the post is
    // repeated to show that it reaches another nexus of the device.
    vcmLoadSense(sno, 6, 0, 0, 0x2A, 0x01, 0, 0);
    EXPECT_NE(itl->flags & ITL_FLAG_ACA, 0u);
    Host other;
    ITL* o = nexus(other, d);
    EXPECT_EQ(o->flags & ITL_FLAG_UA_PENDING, ITL_FLAG_UA_PENDING);
    settleUa(o);
    vcmLoadSense(sno, 6, 0, 0, 0x2A, 0x01, 0, 0);
    EXPECT_NE(o->flags & ITL_FLAG_UA_PENDING, 0u);
}

TEST_F(Engine, DefaultResponseOperations) {
    // The answer to a task management request goes out as a response step, not as a SCSI status.
    SNO* sno = request(itl, SCSIREQ_CLEAR_ACA, 3);
    itl->flags |= ITL_FLAG_ACA;
    EXPECT_EQ(vcmClearACA(sno), 0);
    EXPECT_EQ(itl->flags & ITL_FLAG_ACA, 0u);
    ASSERT_EQ(h.steps.size(), 1u);
    EXPECT_EQ(h.steps[0].flags, XACT_SEND_RESPONSE_TO_HOST);
}

TEST_F(Engine, WriteThrough) {
    SNO* sno = command(itl, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1);
    h.fromHost.assign(512, 0xC3);
    std::vector<UINT8> seen;
    d.entry = [&](XACT* x) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        seen.assign(b, b + x->length);
        x->residual = 0;
        return 0;
    };
    std::vector<UINT8> buf(512);
    EXPECT_EQ(vcmCmdWrite(sno, sno->cdb, 10, buf.data(), 512, 30), 0);
    EXPECT_EQ(seen, std::vector<UINT8>(512, 0xC3));
    // Without the immediate flag the status waits for the device: the first step just fetches
    // data, and the second follows once the device has taken it.
    ASSERT_EQ(h.steps.size(), 2u);
    EXPECT_EQ(h.steps[0].flags, XACT_GET_DATA_FROM_HOST);
    EXPECT_EQ(h.steps[1].flags, XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(h.steps[1].residual, 0);
    // The 2 from the data step becomes -1 with EIO here, whereas vcmCmdEntry hands the same 2 back
    // as its result.
    h.entryResult = 2;  // the host side failed the data step
    errno = 0;
    EXPECT_EQ(vcmCmdWrite(sno, sno->cdb, 10, buf.data(), 512, 30), -1);
    EXPECT_EQ(errno, EIO);
}

// What the core attached to a TDEV goes with vcmTdevPreFree.
TEST_F(Engine, TdevPreFreeReleasesLogQueueAndInternalNexus) {
    // Read before the Device is built, so the queue and the log that its constructor allocates are
    // part of the balance, as is the internal nexus added below.
    unsigned long before = freeBytes();
    Device* e = new Device;
    e->tdev.internalITL = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    EXPECT_EQ(vcmTdevPreFree(&e->tdev), 0);
    EXPECT_EQ(e->tdev.CLE, nullptr);
    EXPECT_EQ(e->tdev.UaQueue, nullptr);
    EXPECT_EQ(e->tdev.internalITL, nullptr);
    delete e;
    EXPECT_EQ(freeBytes(), before);
}
