// The disk fast path's decisions at interrupt level, the router's PERSISTENT
// RESERVE IN answer, the status step of a failed fast command and the end of
// an aborted one at its own host side.
#include "fixture.h"
#include "scsi/scsit.h"
#include "scsi/scsintFast.h"

namespace {

// Commands built here go straight to the fast-path functions under test, and the fixture keeps
// ownership of them: each SNO stays in snos until TearDown frees it. A test that lets the host
// side finish a command must therefore keep that side from freeing it as well.
class DiskFast : public DiskTest {
protected:
    SNO* cmd(std::initializer_list<UINT8> cdb, ITL* on = nullptr) {
        SNO* s = rt::command(on != nullptr ? on : itl, cdb, ++tag);
        snos.push_back(s);
        return s;
    }
    void TearDown() override {
        for (SNO* s : snos) vcmFreeSno(s);
    }
    std::vector<SNO*> snos;
};

TEST_F(DiskFast, DecisionsForTheOtherCommands) {
    // The last three columns are checked only where result is 0; in the refused cases, result -1,
    // their zeros are fillers. Direction is 1 where the disk returns data, as for the 96 bytes of
    // INQUIRY or the 8 of READ CAPACITY.
    struct Case {
        std::vector<UINT8> cdb;
        int result;
        int cdbLen, direction, length;
    } cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, 0, 6, 0, 0},
        {{0x1E, 0, 0, 0, 1, 0}, 0, 6, 0, 0},
        {{0x12, 0, 0, 0, 96, 0x04}, 0, 6, 1, 96},  // NACA stays fast
        {{0x12, 0, 0, 0, 96, 0x01}, -1, 0, 0, 0},  // LINK does not
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 10, 1, 8},
        {{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 10, 0, 0},
        {{0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, -1, 0, 0, 0},  // FLAG
        {{0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 10, 0, 0},
        {{0x37, 0, 0, 0, 0, 0, 0, 0, 4, 0}, -1, 0, 0, 0},
        {{0x1A, 0, 0, 0, 4, 0}, -1, 0, 0, 0},
        {{0x5A, 0, 0, 0, 0, 0, 0, 0, 4, 0}, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SNO* s = cmd({});
        memcpy(s->cdb, c.cdb.data(), c.cdb.size());
        // A marker value, so that the 0 expected below proves the parse wrote the field.
        s->fastKind = 9;
        EXPECT_EQ(scsintdiskFastParseOther(s), c.result) << std::hex << (int)c.cdb[0];
        if (c.result != 0) continue;
        EXPECT_EQ(s->cdbLen, c.cdbLen);
        EXPECT_EQ(s->direction, c.direction);
        EXPECT_EQ(s->xferLen, c.length);
        EXPECT_EQ(s->fastKind, 0);
    }
}

TEST_F(DiskFast, ReserveFromASecondHost) {
    rt::Host other;
    ITL* second = rt::nexus(other, d);
    EXPECT_EQ(scsintdiskFastParseOther(cmd({0x16, 0, 0, 0, 0, 0})), 0);
    // From here the first host holds the reservation. The second host's plain RESERVE then gets
    // 0x18, RESERVATION CONFLICT, as the function's result, which is neither the 0 of an accepted
    // command nor the -1 of a refused one.
    d.tdev.ResvITL = itl;
    EXPECT_EQ(scsintdiskFastParseOther(cmd({0x16, 0, 0, 0, 0, 0})), 0);  // the holder again
    EXPECT_EQ(scsintdiskFastParseOther(cmd({0x16, 0, 0, 0, 0, 0}, second)), 0x18);
    EXPECT_EQ(scsintdiskFastParseOther(cmd({0x16, 0x01, 0, 0, 0, 0}, second)), -1);  // on behalf of another
    // The holder is unchanged, but with localRsv set the same RESERVE gives -1 instead of the
    // conflict status.
    d.tdev.localRsv = 1;
    EXPECT_EQ(scsintdiskFastParseOther(cmd({0x16, 0, 0, 0, 0, 0}, second)), -1);
}

// A finished request with fixed-format sense: key in byte 2, ASC and ASCQ in bytes 12 and 13, and
// an additional length of 10, so 18 bytes in all. senseBuf points into the object itself, so a
// copy would still refer to the original's sense, and the object must outlive the command's use of
// it.
struct FailedCcb {
    CCB ccb{};
    UINT8 sense[200]{};
    FailedCcb(UINT8 status, int key = 0, int asc = 0, int ascq = 0) {
        ccb.status = status;
        ccb.done = CCB_C_STATUS;
        ccb.length = 4096;
        ccb.senseBuf = sense;
        sense[0] = 0x70;
        sense[2] = (UINT8)key;
        sense[7] = 10;
        sense[12] = (UINT8)asc;
        sense[13] = (UINT8)ascq;
    }
};

TEST_F(DiskFast, StatusStepOfAFailedCommand) {
    struct Case {
        UINT8 status;
        int key, asc, ascq;
        UINT8 control;
        UINT8 hostStatus;
        bool reservationKept;
    } cases[] = {
        {0x02, 6, 0x29, 0x02, 0, 0x02, false},  // a bus reset ends the reservation
        {0x02, 3, 0x11, 0x00, 0, 0x02, true},
        {0x30, 0, 0, 0, 0x00, 0x08, true},      // ACA ACTIVE without NACA: BUSY
        {0x30, 0, 0, 0, 0x04, 0x30, true},
        {0x08, 0, 0, 0, 0, 0x08, true},
    };
    for (const Case& c : cases) {
        // Set again for each case, because the bus reset case clears ResvITL.
        d.tdev.ResvITL = d.tdev.reservingITL = itl;
        FailedCcb f(c.status, c.key, c.asc, c.ascq);
        SNO* s = cmd({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0});
        s->control = c.control;
        s->done = 99;
        XACT* x = &s->xact;
        // Result 0 means the command goes on: x has been turned into a status step without data,
        // whose completion is scsintDiskFastAccessDone2. An aborted command gives 1 instead.
        EXPECT_EQ(scsiFastDoneError(&f.ccb, s, x), 0);
        EXPECT_EQ(x->status, c.hostStatus);
        EXPECT_EQ(x->flags, XACT_SEND_STATUS_TO_HOST);
        EXPECT_EQ(x->length, 0);
        EXPECT_EQ(x->timeout, 4u);
        EXPECT_EQ(x->completion, reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastAccessDone2));
        EXPECT_EQ(s->done, 0);
        EXPECT_EQ(d.tdev.ResvITL == itl, c.reservationKept) << (int)c.status << " " << c.asc;
        if (c.status == 0x02) {
            // The step refers to the request's own sense buffer by pointer, while the nexus must
            // hold the same sense too: the first case reads back as "6 29/02".
            EXPECT_EQ(x->senseBuf, f.sense);
            EXPECT_TRUE(itl->flags & ITL_FLAG_SENSE_VALID);
            char want[16];
            snprintf(want, sizeof want, "%x %02x/%02x", c.key, c.asc, c.ascq);
            EXPECT_EQ(sense(), want);
        }
        rt::settleUa(itl);
    }
    // No status at all (the request timed out): ABORTED COMMAND 08h/84h.
    FailedCcb t(0xFF);
    // Overrides the CCB_C_STATUS set by the constructor. The 0xFF must not reach the host as a
    // status; the command still ends with 0x02.
    t.ccb.done = CCB_C_TIMEOUT;
    SNO* s = cmd({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0});
    EXPECT_EQ(scsiFastDoneError(&t.ccb, s, &s->xact), 0);
    EXPECT_EQ(s->xact.status, 0x02);
    EXPECT_EQ(sense(), "b 08/84");
}

// An aborted fast command gives its buffer back, leaves the active list and
// is finished by the host side it came from.
TEST_F(DiskFast, AnAbortedCommandEndsAtItsOwnHostSide) {
    // 16 blocks of 512 bytes make the 8192 bytes that xferLen and the buffer are given below.
    SNO* s = cmd({0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0});
    s->xferLen = 8192;
    s->xact.buffer = lbufPoolGet(8192);
    ASSERT_NE(s->xact.buffer, nullptr);
    // Counted after the buffer was taken, so one more free buffer at the end proves it went back
    // to this pool.
    int freeBefore = lbufPool[LBUF_POOL_C].free;
    s->flags |= SNO_FLAG_ACTIVE | SNO_FLAG_ACTION_TDEV;
    lstAdd(&itl->activeList, &s->link);
    // The host side must leave the SNO alone, since its fields are read after the abort and
    // TearDown frees it.
    h.freeOnDone = false;
    EXPECT_EQ(scsintDiskFastAccessAbort(nullptr, s), 0);
    EXPECT_EQ(h.done, std::vector<UINT32>{s->tag});
    EXPECT_EQ(lstCount(&itl->activeList), 0);
    EXPECT_FALSE(s->flags & (SNO_FLAG_ACTIVE | SNO_FLAG_ACTION_TDEV));
    EXPECT_EQ(s->xact.buffer, nullptr);
    EXPECT_EQ(lbufPool[LBUF_POOL_C].free, freeBefore + 1);

    // The abort seen at completion takes the same way.
    SNO* a = cmd({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    // The abort flag wins over the MEDIUM ERROR in the CCB: the result is 1 and the host side has
    // already finished the command, so no status step follows.
    a->flags |= SNO_FLAG_ABORT;
    FailedCcb f(0x02, 3, 0x11, 0);
    EXPECT_EQ(scsiFastDoneError(&f.ccb, a, &a->xact), 1);
    EXPECT_EQ(h.done.back(), a->tag);
}

class DiskPrIn : public DiskFast {
protected:
    void SetUp() override {
        DiskFast::SetUp();
        d.tdev.t_info |= DISK_INFO_PRES_IN;
    }
    // Clears what the host received before, so the checks see one answer only. The allocation
    // length goes big-endian into CDB bytes 7 and 8: 8192 becomes 0x20, 0x00.
    int prin(int action, int alloc) {
        h.toHost.clear();
        h.steps.clear();
        return parse({0x5E, (UINT8)action, 0, 0, 0, 0, 0, (UINT8)(alloc >> 8), (UINT8)alloc, 0});
    }
};

TEST_F(DiskPrIn, KeysAndReservationsAsTheyStand) {
    DiskPr* pr = scsintDiskPr(&d.tdev);
    pr->generation = 0x01020304;
    EXPECT_EQ(prin(0, 100), 0);
    EXPECT_EQ(h.toHost, (std::vector<UINT8>{1, 2, 3, 4, 0, 0, 0, 0}));
    // An allocation length of 4 cuts the eight-byte header after the generation, and the shortened
    // answer leaves no residual.
    EXPECT_EQ(prin(0, 4), 0);
    EXPECT_EQ(h.toHost, (std::vector<UINT8>{1, 2, 3, 4}));
    EXPECT_EQ(h.steps.back().residual, 0);

    // 600 keys would need 8 + 4800 bytes, while 499 fill 4000 exactly. The vector gets its full
    // size first because the list links point into its elements, which must not move.
    std::vector<DiskPrKey> keys(600);
    for (size_t k = 0; k < keys.size(); k++) {
        memset(keys[k].key, 0, 8);
        bfPutBe32(keys[k].key + 4, (UINT32)k + 1);
        lstAdd(&pr->keys, &keys[k].node);
    }
    DiskPrReservation rsv{};
    memcpy(rsv.key, "\0\0\0\0\0\0\0\x2A", 8);
    rsv.scopeAddress = 0x11223344;
    lstAdd(&pr->reservations, &rsv.node);

    EXPECT_EQ(prin(0, 8192), 0);
    ASSERT_EQ(h.toHost.size(), 8u + 499 * 8);  // the answer stays within 4000 bytes
    // The length field counts the keys sent, 499 * 8 = 3992, not all 600 registered.
    EXPECT_EQ(bfGetBe32(h.toHost.data() + 4), 499u * 8);
    EXPECT_EQ(bfGetBe32(h.toHost.data() + 12), 1u);
    EXPECT_EQ(bfGetBe32(h.toHost.data() + 8 + 498 * 8 + 4), 499u);

    EXPECT_EQ(prin(1, 100), 0);
    std::vector<UINT8> want = {1, 2, 3, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
    EXPECT_EQ(h.toHost, want);

    EXPECT_EQ(prin(2, 100), 2);
    EXPECT_EQ(sense(), "5 24/00");
    // 0xCC is 0x80 (field pointer valid) + 0x40 (error in the CDB) + 0x08 (bit pointer valid) +
    // bit number 4.
    EXPECT_EQ(itl->sense[15], 0xCC);  // field pointer: CDB byte 1, bit 4
    EXPECT_EQ(bfGetBe16(itl->sense + 16), 1);
    // The linked nodes live in this function's locals, so the lists are emptied before those go
    // out of scope.
    lstInit(&pr->keys);
    lstInit(&pr->reservations);
}

}  // namespace
