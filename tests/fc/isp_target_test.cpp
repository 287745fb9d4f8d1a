// Target mode: a host's commands reach the router as ATIO2 entries only
// within the credits ENABLE LUN and MODIFY LUN gave; CTIO2s move the data
// and the status; immediate notifies within their own credits.
#include <unistd.h>

#include "fc_fixture.h"

namespace {

class FcTarget : public FcTest {
protected:
    HwFcHost* host = nullptr;
    void SetUp() override {
        make("isp2300");
        host = hwFcHostAdd(0, 0x2000000000000099ull, 0x2100000000000099ull, 0xE8);
        bringUp();
        ASSERT_EQ(hwFcHostLogin(host), OK);
    }
    HwFcExchange* send(UINT8 op, UINT32 dl, bool write = false, const void* out = nullptr, int lun = 0,
                       bool flat = false) {
        HwFcCommand c{};
        c.lun[0] = flat ? 0x40 : 0;
        c.lun[1] = (UINT8)lun;
        c.cdb[0] = op;
        c.fcpDl = dl;
        c.write = write;
        c.out = out;
        c.taskAttr = 2;
        HwFcExchange* x = hwFcHostCommand(host, &c);
        serviceAll();
        return x;
    }
    // A CTIO2 for the exchange: data to or from the host, and status.
    void ctio(const std::vector<UINT8>& atio, UINT16 flags, UINT32 off, UINT32 len, UINT32 addr, UINT16 sw = 0,
              UINT32 resid = 0, UINT32 handle = 0x5000, UINT16 timeoutSec = 0) {
        std::vector<UINT8> e(64, 0);
        e[0] = 0x17;
        e[1] = 1;
        put32(&e[4], handle);
        e[9] = atio[9];
        e[10] = atio[10];
        e[11] = atio[11];
        e[12] = (UINT8)(flags | 0x0100);
        e[13] = (UINT8)((flags | 0x0100) >> 8);
        e[16] = (UINT8)timeoutSec;
        e[17] = (UINT8)(timeoutSec >> 8);
        e[18] = len ? 1 : 0;
        put32(&e[20], off);
        put32(&e[24], resid);
        e[34] = (UINT8)sw;
        e[35] = (UINT8)(sw >> 8);
        put32(&e[36], len);
        put32(&e[40], addr);
        put32(&e[44], len);
        request(e);
    }
};

TEST_F(FcTarget, CommandsOnlyWithinCreditsAndCreditBackOnGoodStatus) {
    // Before ENABLE LUN nothing is posted.
    HwFcExchange* a = send(0x28, 4096);
    EXPECT_TRUE(take(0x16).empty());
    enableLun(2, 1);
    send(0x2A, 512, true, std::vector<UINT8>(512, 0x5A).data(), 5, true);
    HwFcExchange* c = send(0x00, 0);
    auto atios = take(0x16);
    ASSERT_EQ(atios.size(), 2u);  // a and b; c waits for a credit
    EXPECT_EQ(hwFcExchangeState(c), HW_FC_X_WAITING);
    const auto& e = atios[0];
    EXPECT_EQ(e[9], hwFcHostLoopId(host));
    EXPECT_EQ(get16(&e[10]), hwFcExchangeRxId(a));
    EXPECT_EQ(e[17] & 7, 2);   // ordered
    EXPECT_EQ(e[19], 0x02);    // the host reads
    EXPECT_EQ(e[20], 0x28);
    EXPECT_EQ(get32(&e[36]), 4096u);
    EXPECT_EQ(get16(&e[40]), 0);
    EXPECT_EQ(atios[1][19], 0x01);               // the host writes
    EXPECT_EQ(get16(&atios[1][40]), 0x4005);     // flat LUN 5: the word as a number
    // Data without status gives no credit back.
    memset(ptr(0x2000), 0xA5, 1024);
    ctio(atios[0], 0x0040, 0, 1024, bus(0x2000));
    auto done = take(0x17);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get16(&done[0][14]), 1);
    EXPECT_EQ(get32(&done[0][4]), 0x5000u);  // the handle comes back unchanged
    EXPECT_TRUE(take(0x16).empty());
    // Status with residual under: the credit comes back and c is posted.
    ctio(atios[0], 0x8000, 0, 0, 0, 0x0800, 3072, 0x5001);
    ASSERT_EQ(take(0x17).size(), 1u);
    EXPECT_EQ(hwFcExchangeState(a), HW_FC_X_DONE);
    UINT16 flags;
    UINT32 resid, n;
    EXPECT_EQ(hwFcExchangeStatus(a, &flags, &resid, nullptr, nullptr), 0);
    EXPECT_EQ(flags, 0x0800);
    EXPECT_EQ(resid, 3072u);
    const UINT8* d = hwFcExchangeData(a, &n);
    EXPECT_EQ(n, 1024u);
    EXPECT_EQ(d[1023], 0xA5);
    EXPECT_EQ(take(0x16).size(), 1u);
    EXPECT_EQ(hwFcExchangeState(c), HW_FC_X_POSTED);
    // Write data: the host had 512 bytes, the CTIO2 asks 1024: residual 512.
    ctio(atios[1], 0x0080, 0, 1024, bus(0x3000));
    done = take(0x17);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get32(&done[0][24]), 512u);
    EXPECT_EQ(ptr(0x3000)[511], 0x5A);
    // A failed status CTIO2 (unknown RX_ID) returns no credit.
    int cmds;
    hwIspCredits(isp, &cmds, nullptr);
    std::vector<UINT8> bogus(atios[1]);
    bogus[10] = 0xEE;
    ctio(bogus, 0x8000, 0, 0, 0);
    EXPECT_EQ(get16(&take(0x17)[0][14]), 8);
    int after;
    hwIspCredits(isp, &after, nullptr);
    EXPECT_EQ(after, cmds);
    // MODIFY LUN adds credits.
    std::vector<UINT8> m(64, 0);
    m[0] = 0x0C;
    m[10] = 1;
    m[18] = 3;
    request(m);
    ASSERT_EQ(take(0x0C).size(), 1u);
    hwIspCredits(isp, &after, nullptr);
    EXPECT_EQ(after, cmds + 3);
    hwFcExchangeFree(a);
}

TEST_F(FcTarget, DataBeyondFcpDlIsAnOverrunAndMode2StatusCarriesSense) {
    enableLun(4, 4);
    HwFcExchange* x = send(0x08, 512);
    auto at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    ctio(at[0], 0x0040, 0, 1024, bus(0x2000));
    EXPECT_EQ(get16(&take(0x17)[0][14]), HW_ISP_CS_DATA_OVERRUN);
    UINT32 n;
    hwFcExchangeData(x, &n);
    EXPECT_EQ(n, 512u);
    // FCP_RSP in memory (mode 2): CHECK CONDITION with 18 bytes of sense.
    UINT8* r = ptr(0x4000);
    memset(r, 0, 64);
    r[10] = 0x02;
    r[11] = 0x02;
    r[19] = 18;
    r[24] = 0x70;
    r[26] = 0x05;
    r[36] = 0x24;
    ctio(at[0], 0x80C2, 0, 42, bus(0x4000));
    ASSERT_EQ(get16(&take(0x17)[0][14]), 1);
    UINT8 sense[96];
    int sl;
    EXPECT_EQ(hwFcExchangeStatus(x, nullptr, nullptr, sense, &sl), 2);
    EXPECT_EQ(sl, 18);
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x24);
}

TEST_F(FcTarget, NotifiesWithinTheirCreditsAbortTaskManagementSrrLogout) {
    enableLun(4, 1);
    HwFcExchange* x = send(0x28, 4096);
    ASSERT_EQ(take(0x16).size(), 1u);
    UINT8 lun[8] = {0, 0};
    ASSERT_EQ(hwFcHostTaskMgmt(host, lun, 0x10), OK);   // LUN RESET
    ASSERT_EQ(hwFcHostAbort(host, x), OK);              // ABTS: no credit left yet
    serviceAll();
    auto nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x36);
    EXPECT_EQ(get16(&nt[0][18]), 0x1000);
    // The acknowledge gives the credit back: the ABTS follows.
    std::vector<UINT8> ack(nt[0]);
    ack[0] = 0x0E;
    request(ack);
    EXPECT_EQ(take(0x0E).size(), 1u);
    nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x20);
    EXPECT_EQ(get16(&nt[0][20]), hwFcExchangeRxId(x));
    ack = nt[0];
    ack[0] = 0x0E;
    request(ack);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_ABORTED);
    // SRR: the router's answer reaches the host.
    HwFcExchange* y = send(0x28, 4096);
    auto at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    ASSERT_EQ(hwFcHostSrr(host, y, 0x800), OK);
    serviceAll();
    nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x45);
    EXPECT_EQ(get16(&nt[0][24]), 0x800);
    ack = nt[0];
    ack[0] = 0x0E;
    ack[30] = 1;  // reject
    request(ack);
    EXPECT_EQ(hwFcHostSrrAnswer(host), 1);
    // Logout: notify 29h and the exchange ends.
    ASSERT_EQ(hwFcHostLogout(host), OK);
    serviceAll();
    nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x29);
    EXPECT_EQ(hwFcExchangeState(y), HW_FC_X_ABORTED);
    EXPECT_EQ(hwFcHostCommand(host, nullptr), nullptr);
}

TEST_F(FcTarget, FaultsRingFullBadEntryLateCompletionAndHostTimeout) {
    enableLun(4, 4);
    // A request ring kept full: the chip takes nothing until released.
    HwFcExchange* x = send(0x28, 512);
    auto at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    hwIspFault(isp, HW_ISP_FAULT_RING_FULL, 1);
    ctio(at[0], 0x8000, 0, 0, 0);
    EXPECT_TRUE(take(0x17).empty());
    EXPECT_EQ(rd(0x12), (UINT16)(reqIn - 1));
    hwIspFault(isp, HW_ISP_FAULT_RING_FULL, 0);
    serviceAll();
    EXPECT_EQ(take(0x17).size(), 1u);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    // A bad response entry: entry status set on the next one.
    hwIspFault(isp, HW_ISP_FAULT_BAD_RESPONSE, 0x02);
    x = send(0x28, 512);
    at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0][3], 0x02);
    // A late completion: the CTIO2's answer comes after the wait.
    hwIspFault(isp, HW_ISP_FAULT_LATE_CTIO, 200);
    ctio(at[0], 0x8000, 0, 0, 0);
    EXPECT_TRUE(take(0x17).empty());
    for (int k = 0; k < 100 && responses.empty(); k++) {
        usleep(10000);
        serviceAll();
    }
    EXPECT_EQ(take(0x17).size(), 1u);
    hwIspFault(isp, HW_ISP_FAULT_NONE, 0);
    // A host that gets no answer gives up and aborts.
    HwFcCommand c{};
    c.cdb[0] = 0x00;
    c.timeoutMs = 50;
    HwFcExchange* y = hwFcHostCommand(host, &c);
    serviceAll();
    ASSERT_EQ(take(0x16).size(), 1u);
    EXPECT_EQ(hwFcExchangeWait(y, 2000), HW_FC_X_TIMEOUT);
    serviceAll();
    auto nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x20);
    // Loop down ends the host's exchanges; when the loop is back the host
    // logs in again and its commands flow.
    HwFcExchange* z = send(0x00, 0);
    ASSERT_EQ(take(0x16).size(), 1u);
    hwIspFault(isp, HW_ISP_FAULT_LOOP_DOWN, 1);
    EXPECT_EQ(hwFcExchangeState(z), HW_FC_X_ABORTED);
    EXPECT_EQ(hwFcHostCommand(host, &c), nullptr);
    hwIspFault(isp, HW_ISP_FAULT_LOOP_DOWN, 0);
    serviceAll();
    ASSERT_NE(send(0x00, 0), nullptr);
    EXPECT_EQ(take(0x16).size(), 1u);
}

TEST_F(FcTarget, LipDuringExchangesPostsLipResetNotifyAndTheExchangesGoOn) {
    enableLun(4, 1);
    HwFcHost* other = hwFcHostAdd(0, 0x2000000000000098ull, 0x2100000000000098ull, 0xE4);
    ASSERT_EQ(hwFcHostLogin(other), OK);
    // Without exchanges a LIP tells no one.
    ASSERT_EQ(mbox({{0, 0x62}}), 0x4000);
    serviceAll();
    EXPECT_TRUE(take(0x0D).empty());
    HwFcExchange* a = send(0x28, 512);
    HwFcExchange* b = send(0x00, 0);
    auto at = take(0x16);
    ASSERT_EQ(at.size(), 2u);
    // The other host has an exchange too: each host is told once, within
    // the one notify credit, then after the acknowledge.
    HwFcCommand c{};
    HwFcExchange* o = hwFcHostCommand(other, &c);
    serviceAll();
    auto ao = take(0x16);
    ASSERT_EQ(ao.size(), 1u);
    events.clear();
    ASSERT_EQ(mbox({{0, 0x62}}), 0x4000);
    serviceAll();
    EXPECT_TRUE(sawEvent(0x8010));
    auto nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x0E);
    EXPECT_EQ(nt[0][9], hwFcHostLoopId(host));
    std::vector<UINT8> ack(nt[0]);
    ack[0] = 0x0E;
    ack[12] = 0x20;  // clear the LIP reset
    request(ack);
    EXPECT_EQ(take(0x0E).size(), 1u);
    nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(get16(&nt[0][16]), 0x0E);
    EXPECT_EQ(nt[0][9], hwFcHostLoopId(other));
    // The exchanges survive the LIP: their status still reaches the hosts.
    EXPECT_EQ(hwFcExchangeState(a), HW_FC_X_POSTED);
    ctio(at[0], 0x8040, 0, 512, bus(0x20000));
    ctio(at[1], 0x8000, 0, 0, 0);
    ctio(ao[0], 0x8000, 0, 0, 0);
    auto done = take(0x17);
    ASSERT_EQ(done.size(), 3u);
    for (auto& d : done) EXPECT_EQ(get16(&d[14]), HW_ISP_CS_CTIO_OK);
    EXPECT_EQ(hwFcExchangeState(a), HW_FC_X_DONE);
    EXPECT_EQ(hwFcExchangeState(b), HW_FC_X_DONE);
    EXPECT_EQ(hwFcExchangeState(o), HW_FC_X_DONE);
}

TEST_F(FcTarget, Ctio2TimeOutWhenTheHostTakesNoData) {
    enableLun(4, 4);
    memset(ptr(0x20000), 0x5A, 4096);
    // A stalled host: the CTIO2 waits and ends by its time-out, nothing
    // moved and no credit back; the status CTIO2 behind it waits too.
    HwFcExchange* x = send(0x28, 4096);
    auto at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    int cmds = 0;
    hwIspCredits(isp, &cmds, nullptr);
    hwFcHostStall(host, 1);
    ctio(at[0], 0x0040, 0, 4096, bus(0x20000), 0, 0, 0x5001, 1);
    ctio(at[0], 0x8000, 0, 0, 0, 0, 0, 0x5002, 0);
    EXPECT_TRUE(take(0x17).empty());
    std::vector<std::vector<UINT8>> done;
    for (int k = 0; k < 300 && done.empty(); k++) {
        usleep(10000);
        serviceAll();
        done = take(0x17);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get32(&done[0][4]), 0x5001u);
    EXPECT_EQ(get16(&done[0][14]), HW_ISP_CS_TIMEOUT);
    EXPECT_EQ(get32(&done[0][24]), 4096u);
    UINT32 got = 0;
    hwFcExchangeData(x, &got);
    EXPECT_EQ(got, 0u);
    // Taking frames again lets the waiting status go: the exchange ends.
    hwFcHostStall(host, 0);
    serviceAll();
    done = take(0x17);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get32(&done[0][4]), 0x5002u);
    EXPECT_EQ(get16(&done[0][14]), HW_ISP_CS_CTIO_OK);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    int after = 0;
    hwIspCredits(isp, &after, nullptr);
    EXPECT_EQ(after, cmds + 1);
    // A CTIO2 without a time-out waits as long as the host stalls, and a
    // host that recovers in time gets its data.
    x = send(0x28, 4096);
    at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    hwFcHostStall(host, 1);
    ctio(at[0], 0x8040, 0, 4096, bus(0x20000), 0, 0, 0x5003, 0);
    usleep(50000);
    serviceAll();
    EXPECT_TRUE(take(0x17).empty());
    hwFcHostStall(host, 0);
    serviceAll();
    done = take(0x17);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get16(&done[0][14]), HW_ISP_CS_CTIO_OK);
    const UINT8* data = hwFcExchangeData(x, &got);
    ASSERT_EQ(got, 4096u);
    EXPECT_EQ(data[4095], 0x5A);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    // An exchange the host aborts answers its waiting CTIO2 as aborted once
    // the router acknowledges the ABTS.
    x = send(0x28, 4096);
    at = take(0x16);
    ASSERT_EQ(at.size(), 1u);
    hwFcHostStall(host, 1);
    ctio(at[0], 0x8040, 0, 4096, bus(0x20000), 0, 0, 0x5004, 0);
    ASSERT_EQ(hwFcHostAbort(host, x), OK);
    serviceAll();
    auto nt = take(0x0D);
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_TRUE(take(0x17).empty());
    nt[0][0] = 0x0E;
    request(nt[0]);
    done = take(0x17);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(get16(&done[0][14]), HW_ISP_CS_ABORTED);
    EXPECT_EQ(hwFcExchangeState(x), HW_FC_X_ABORTED);
    hwFcHostStall(host, 0);
}

}  // namespace
