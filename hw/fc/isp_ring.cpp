// The request and response rings of the ISP controller: the entries the
// driver sends (marker, enable and modify LUN, notify acknowledge, CTIO2,
// command type 2) and what the chip answers, the target-mode credits that
// bound the ATIO2 and immediate-notify entries, initiator commands run on
// the Fibre Channel devices' units, and the chip's own time-outs.
#include <cstring>
#include <thread>

#include "hw/bus.h"
#include "hw/fc/isp_priv.h"

namespace hwfc {

namespace {

// One slot stays empty so that equal indexes can only mean an empty ring. With rspOut at 0 and
// rspIn at 255, (255 + 1) % 256 is 0, so the ring counts as full with 255 entries in it.
bool ringRoom(const Isp& s) { return (UINT16)((s.rspIn + 1) % RING) != s.rspOut; }

// Once one answer waits in the backlog, later ones queue behind it even if the ring has room
// again, so the driver gets them in order. targetDrain retries the backlog from the front.
void putEntry(Isp& s, std::vector<UINT8> e) {
    if (!s.backlog.empty() || !postResponse(s, e.data())) s.backlog.push_back(std::move(e));
}

// Finds posted exchanges only. A command still in atioWait has an rx id but is not found here.
Exchange* exchangeOf(Isp& s, UINT16 rxId) {
    for (Exchange* x : s.exchanges)
        if (x->rxId == rxId) return x;
    return nullptr;
}

// Takes x off the posted list and wakes hwFcExchangeWait. If the test has already let go of x it
// is deleted here, so callers must not touch x afterwards, and loops that end exchanges walk a
// copy of the list.
void exchangeEnd(Isp& s, Exchange* x, HwFcExchangeState st) {
    for (size_t k = 0; k < s.exchanges.size(); k++)
        if (s.exchanges[k] == x) s.exchanges.erase(s.exchanges.begin() + (long)k);
    x->state = st;
    if (x->freed) delete static_cast<HwFcExchange*>(x);
    world().cv.notify_all();
}

// Queues an immediate notify rather than posting it directly: targetDrain sends it when a notify
// credit, ring room and the link allow. The loop id is taken from the host now, so the host may
// log out before the entry goes out.
void notifyEntry(Isp& s, const Node* h, UINT16 lunWord, UINT16 status, UINT16 taskFlags, UINT16 rxId,
                 UINT32 relOff, UINT16 srrWord) {
    std::vector<UINT8> e(ENTRY, 0);
    e[0] = 0x0D;
    e[1] = 1;
    e[9] = (UINT8)h->loopId;
    put16(&e[10], lunWord);
    put16(&e[16], status);
    put16(&e[18], taskFlags);
    put16(&e[20], rxId);
    // The 32-bit offset is split into two words, low word first: 0x00012000 gives 0x2000 at byte
    // 24 and 0x0001 at byte 26.
    put16(&e[24], relOff & 0xFFFF);
    put16(&e[26], relOff >> 16);
    put16(&e[30], srrWord);
    put16(&e[62], rxId);  // the host's OX_ID: the model uses the same number
    s.notifyWait.push_back(std::move(e));
    targetDrain(s);
}

// Only the first two of the LUN bytes count, high byte first: 0x00 0x05 becomes 0x0005.
UINT16 lunWordOf(const UINT8* lun) { return (UINT16)(lun[0] << 8 | lun[1]); }

// ---- CTIO2

void ctioHold(Isp& s, const UINT8* e) {
    // The entry gives its time-out in seconds and the model clock runs in ms: 30 becomes now +
    // 30000. Zero means no limit, and tick then leaves the entry alone.
    UINT16 tmo = get16(e + 16);
    s.heldCtio.push_back({std::vector<UINT8>(e, e + ENTRY), tmo ? nowMs() + 1000LL * tmo : 0});
    if (tmo) timerStart();
}

// A held CTIO2 answered without moving anything: the whole transfer is
// left over.
void ctioAnswer(Isp& s, const std::vector<UINT8>& e, UINT16 cs) {
    std::vector<UINT8> r(e);
    put16(&r[14], cs);
    put32(&r[24], get32(&r[36]));
    putEntry(s, std::move(r));
}

// Lets ctio queue a new CTIO2 behind one already held for the same exchange, since running it
// first would put data or status out of order.
bool heldFor(const Isp& s, UINT16 rxId) {
    for (const auto& h : s.heldCtio)
        if (get16(&h.entry[10]) == rxId) return true;
    return false;
}

// Answers the held CTIO2s of one exchange, or of every exchange of a host.
void heldEnd(Isp& s, const Exchange* only, const Node* host, UINT16 cs) {
    for (size_t k = 0; k < s.heldCtio.size();) {
        Exchange* x = exchangeOf(s, get16(&s.heldCtio[k].entry[10]));
        if (x && (x == only || (host && x->host == host))) {
            ctioAnswer(s, s.heldCtio[k].entry, cs);
            s.heldCtio.erase(s.heldCtio.begin() + (long)k);
        } else {
            k++;
        }
    }
}

void ctio(Isp& s, UINT8* e) {
    UINT16 flags = get16(e + 12);
    Exchange* x = exchangeOf(s, get16(e + 10));
    // A host that takes no frames holds the CTIO2, and every later one of
    // the same exchange behind it.
    if (x && !x->aborting && x->host->loggedIn && (x->host->stalled || heldFor(s, x->rxId))) {
        // Aborted exchanges and logged-out hosts do not come here: their CTIO2s are answered at
        // once below with the matching error status.
        ctioHold(s, e);
        return;
    }
    UINT16 cs = HW_ISP_CS_CTIO_OK;
    UINT32 xfer = get32(e + 36), segAddr = get32(e + 40), segLen = get32(e + 44), rel = get32(e + 20);
    UINT32 residual = 0;
    if (!x || x->aborting || !x->host->loggedIn) {
        cs = !x ? 0x0008 : x->aborting ? HW_ISP_CS_ABORTED : HW_ISP_CS_PORT_LOGGED_OUT;  // invalid RX_ID
    } else if ((flags & 0x0002) && (flags & 0x8000)) {
        // Status mode 2: the FCP_RSP is in memory as it goes on the wire.
        UINT8 rsp[24 + 256] = {};
        // The copy is bounded by the local buffer, 24 header bytes plus 256. Bytes that were not
        // read stay zero, so a short segment yields zero fields.
        UINT32 n = segLen < sizeof rsp ? segLen : (UINT32)sizeof rsp;
        if (hwDmaRead(segAddr, rsp, n) != OK) cs = HW_ISP_CS_ABORTED;
        else {
            x->rspFlags = (UINT16)(rsp[10] << 8);
            x->status = rsp[11];
            // Fields of the FCP_RSP are big-endian, as on the wire, unlike the entry fields that
            // get16 and get32 read.
            x->residual = (UINT32)rsp[12] << 24 | rsp[13] << 16 | rsp[14] << 8 | rsp[15];
            UINT32 sl = (UINT32)rsp[18] << 8 | rsp[19], rl = (UINT32)rsp[22] << 8 | rsp[23];
            // The two length fields count only when their valid bits are set in the flags byte:
            // 0x02 for sense data, 0x01 for response information.
            if (!(rsp[10] & 0x02)) sl = 0;
            if (!(rsp[10] & 0x01)) rl = 0;
            if (sl > sizeof x->sense) sl = sizeof x->sense;
            // Sense data follows the response information, so its length is cut to what was really
            // read. With n = 50 and rl = 8, at most 50 - 24 - 8 = 18 sense bytes are kept.
            if (24 + rl + sl > n) sl = n > 24 + rl ? n - 24 - rl : 0;
            memcpy(x->sense, rsp + 24 + rl, sl);
            x->senseLen = (int)sl;
            // Only the first 8 bytes of response information are stored, while the full rl above
            // still decides where the sense data begins.
            UINT32 il = rl < sizeof x->rspInfo ? rl : (UINT32)sizeof x->rspInfo;
            if (24 + il > n) il = n > 24 ? n - 24 : 0;
            memcpy(x->rspInfo, rsp + 24, il);
            x->rspInfoLen = (int)il;
        }
    } else if (flags & 0x00C0) {
        // Bit 0x0040 moves data to the host. With 0x0080 alone the router fetches the host's write
        // data. With both set the transfer takes the first path.
        bool toHost = flags & 0x0040;
        UINT32 n = segLen < xfer ? segLen : xfer;
        if (toHost) {
            // The sum is made in 64 bits so that a large offset cannot wrap past the check. For
            // FCP_DL 512, offset 0 and n = 1024 the status is an overrun, yet the first 512 bytes
            // still move; an offset at or past FCP_DL moves none.
            if ((UINT64)rel + n > x->cmd.fcpDl) {
                cs = HW_ISP_CS_DATA_OVERRUN;  // the host's FCP_DL bounds the data
                n = rel < x->cmd.fcpDl ? x->cmd.fcpDl - rel : 0;
            }
            if (x->in.size() < rel + n) x->in.resize(rel + n);
            if (n && hwDmaRead(segAddr, x->in.data() + rel, n) != OK) cs = HW_ISP_CS_ABORTED;
        } else {
            // x->out is the host's data as hwFcHostCommand copied it. Asking for more than it
            // holds moves what is there.
            UINT32 have = rel < x->out.size() ? (UINT32)x->out.size() - rel : 0;
            UINT32 m = n < have ? n : have;
            if (m && hwDmaWrite(segAddr, x->out.data() + rel, m) != OK) cs = HW_ISP_CS_ABORTED;
            // Measured against the transfer length, not the segment: xfer 4096 with 1024 bytes
            // moved leaves 3072.
            residual = xfer - m;
            n = m;
        }
        if (rel + n > x->highest) x->highest = rel + n;
        // The injected status is used up by one data CTIO2 that would otherwise have succeeded; an
        // entry that failed by itself leaves it pending for the next.
        if (s.ctioStatus && cs == HW_ISP_CS_CTIO_OK && (flags & 0x00C0) != 0x00C0) {
            cs = (UINT16)s.ctioStatus;
            s.ctioStatus = 0;
        }
    }
    // Status carried in the entry itself. This is no else branch of the data move, because one
    // CTIO2 may carry data and status together. If the data move failed, no status reaches the
    // host.
    if (x && cs == HW_ISP_CS_CTIO_OK && (flags & 0x8000) && !(flags & 0x0002)) {
        UINT16 sw = get16(e + 34);
        x->status = sw & 0xFF;
        // Of the upper status bits only 0x0800 and 0x0400 are kept: a word of 0x0802 gives status
        // 0x02 and flags 0x0800.
        x->rspFlags = sw & 0x0C00 ? (UINT16)((sw & 0x0800 ? 0x0800 : 0) | (sw & 0x0400 ? 0x0400 : 0)) : 0;
        x->residual = get32(e + 24);
        x->senseLen = 0;
        x->rspInfoLen = 0;
    }
    std::vector<UINT8> r(e, e + ENTRY);
    put16(&r[14], cs);
    put32(&r[24], residual);
    if (flags & 0x8000) {
        // Only a good status gives the credit back and ends the exchange. After a failed one the
        // exchange stays posted, so a further CTIO2 with the same rx id still finds it.
        if (cs == HW_ISP_CS_CTIO_OK) {
            s.cmdCredit++;  // the command's resource comes back with its good status
            if (x) exchangeEnd(s, x, HW_FC_X_DONE);
        }
    }
    // Only the completion entry is late. The data has moved and the exchange may already have
    // ended, so the host can see its status before the driver sees this answer.
    if (s.lateMs > 0) {
        timerStart();
        s.lateCtio.push_back({r, nowMs() + s.lateMs});
        return;
    }
    putEntry(s, std::move(r));
}

// ---- initiator commands (type 2) on the devices' units

void initiatedReady(HwLuTask* t);
// The table through which the unit calls back when a task can go on; command2 puts it in each task
// it submits.
const HwLuPortOps initiatedOps = {initiatedReady};

// Builds and posts the status entry but does not free the command; callers do that next. Only a
// COMPLETE status carries SCSI status, sense and residual, the others leave these at zero.
void initiatedDone(Isp& s, Initiated* c, UINT16 cs) {
    std::vector<UINT8> r(ENTRY, 0);
    r[0] = 0x03;
    r[1] = 1;
    memcpy(&r[4], c->entry + 4, 4);  // the handle comes back as it was sent
    UINT16 sw = 0;
    UINT32 total = get32(c->entry + 36);
    if (cs == HW_ISP_CS_COMPLETE) {
        sw = (UINT16)(c->task.status & 0xFF);
        if (c->task.senseLen) {
            sw |= 0x0200;
            // The full sense length is reported, but at most 32 bytes fit: the sense area starts
            // at byte 32 of a 64-byte entry.
            put16(&r[18], (UINT16)c->task.senseLen);
            memcpy(&r[32], c->task.sense, c->task.senseLen < 32 ? c->task.senseLen : 32);
        }
        // Fewer bytes than requested is an underrun: 4096 asked and 512 moved sets 0x0800 with a
        // residual of 3584.
        if (c->moved < total) {
            sw |= 0x0800;
            put32(&r[20], total - c->moved);
        }
    }
    put16(&r[8], sw);
    put16(&r[10], cs);
    // Keeps tick from timing out a command that has been answered.
    c->active = false;
    putEntry(s, std::move(r));
}

void initiatedFree(Isp& s, Initiated* c) {
    for (size_t k = 0; k < s.initiated.size(); k++)
        if (s.initiated[k] == c) s.initiated.erase(s.initiated.begin() + (long)k);
    delete c;
}

// Moves the task on as far as it goes without waiting.
void initiatedRun(Isp& s, Initiated* c) {
    UINT32 segAddr = get32(c->entry + 40), segLen = get32(c->entry + 44);
    UINT8 buf[4096];
    for (;;) {
        HwLuTask& t = c->task;
        switch (t.phase) {
            case HW_LU_DATA_IN: {
                UINT32 room = segLen > c->moved ? segLen - c->moved : 0;
                UINT32 n = t.left < sizeof buf ? t.left : (UINT32)sizeof buf;
                UINT32 got = hwLuDataIn(&t, buf, n);
                UINT32 keep = got < room ? got : room;  // past the buffer: dropped, an overrun
                if (keep) hwDmaWrite(segAddr + c->moved, buf, keep);
                c->moved += keep;
                // Nothing to read yet: the unit's ready callback resumes from c->moved.
                if (!got) return;
                break;
            }
            case HW_LU_DATA_OUT: {
                UINT32 have = segLen > c->moved ? segLen - c->moved : 0;
                UINT32 n = t.left < sizeof buf ? t.left : (UINT32)sizeof buf;
                if (n > have) n = have;
                // A unit that wants 1024 bytes while the segment holds 512 gets 512 from memory
                // and then zeros. The zeros are not added to c->moved, so the status entry still
                // shows the residual.
                if (n == 0) {  // the initiator has no more: fill with zeros
                    memset(buf, 0, sizeof buf);
                    n = t.left < sizeof buf ? t.left : (UINT32)sizeof buf;
                    hwLuDataOut(&t, buf, n);
                    break;
                }
                hwDmaRead(segAddr + c->moved, buf, n);
                UINT32 took = hwLuDataOut(&t, buf, n);
                c->moved += took;
                if (!took) return;
                break;
            }
            case HW_LU_STATUS:
                // The answer reads status and sense out of the task, so it is built before
                // hwLuFinish. Freeing comes last because the task lives inside c. A command that
                // timed out was answered before and gets no second entry.
                if (!c->timedOut) initiatedDone(s, c, HW_ISP_CS_COMPLETE);
                hwLuFinish(&t);
                initiatedFree(s, c);
                return;
            case HW_LU_ABORTED:
                if (!c->timedOut) initiatedDone(s, c, HW_ISP_CS_CMD_ABORTED);
                initiatedFree(s, c);
                return;
            case HW_LU_QUEUED:
            case HW_LU_WAITING:
                return;
        }
    }
}

// Runs on whatever thread the unit calls from, hence the lock. The mutex is recursive, so a
// callback made while this thread is already inside the model does not block.
void initiatedReady(HwLuTask* t) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    auto* c = static_cast<Initiated*>(t->port);
    initiatedRun(*c->isp, c);
}

// A device port without units answers as a target without LUNs: INQUIRY
// with qualifier 3, anything else LOGICAL UNIT NOT SUPPORTED.
void emptyTarget(Isp& s, Initiated* c) {
    const UINT8* cdb = c->entry + 20;
    if (cdb[0] == 0x12 && !(cdb[1] & 1)) {
        // 0x7F is qualifier 3 with device type 1Fh, and 31 is the additional length, 36 bytes less
        // the first 5. The reply is cut to the smallest of the CDB's allocation length, 36 and the
        // segment.
        UINT8 inq[36] = {0x7F, 0, 5, 2, 31};
        UINT32 n = cdb[4] < sizeof inq ? cdb[4] : (UINT32)sizeof inq, seg = get32(c->entry + 44);
        if (n > seg) n = seg;
        hwDmaWrite(get32(c->entry + 40), inq, n);
        c->moved = n;
        c->task.status = HW_LU_GOOD;
    } else {
        c->task.status = HW_LU_CHECK_CONDITION;
        // Fixed-format sense: 10 further bytes follow the length byte, and code 0x25 is LOGICAL
        // UNIT NOT SUPPORTED.
        UINT8 sense[HW_LU_SENSE_LEN] = {0x70, 0, HW_LU_ILLEGAL_REQUEST, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x25, 0};
        memcpy(c->task.sense, sense, sizeof sense);
        c->task.senseLen = sizeof sense;
    }
    initiatedDone(s, c, HW_ISP_CS_COMPLETE);
    initiatedFree(s, c);
}

void command2(Isp& s, const UINT8* e) {
    auto* c = new Initiated;
    c->isp = &s;
    memcpy(c->entry, e, ENTRY);
    c->active = true;
    s.initiated.push_back(c);
    s.cmdCount++;
    // A positive count ends that many commands, so 2 fails the next two. A negative count is not
    // decremented and fails commands until it is changed.
    if (s.abortCmds != 0) {  // fault: recovery below the chip ends the command
        if (s.abortCmds > 0) s.abortCmds--;
        initiatedDone(s, c, HW_ISP_CS_CMD_ABORTED);
        initiatedFree(s, c);
        return;
    }
    Node* n = nodeAtLoopId(s.port, e[9]);
    // A target is looked up only for a device the controller is logged in to. A null tg with such
    // a node means a port without units, which the next test sorts out from an absent or
    // logged-out port.
    HwLuTarget* tg = n && !n->host && n->loggedIn ? nodeTarget(n) : nullptr;
    if (s.linkUp && !tg && n && !n->host && n->loggedIn) {
        emptyTarget(s, c);
        return;
    }
    if (!s.linkUp || !tg) {
        initiatedDone(s, c, !s.linkUp ? HW_ISP_CS_PORT_UNAVAILABLE : HW_ISP_CS_PORT_LOGGED_OUT);
        initiatedFree(s, c);
        return;
    }
    UINT16 flags = get16(e + 12);
    HwLuTask& t = c->task;
    // The port number plus one goes above the address, so two controllers with the same address
    // stay distinct initiators: port 0 with address 0xEF gives 0x1000000EF.
    t.initiator = (UINT64)(s.port + 1) << 32 | s.portId;
    static UINT32 tags;
    // One counter serves both controllers. Together with LUN and initiator the tag picks out the
    // task when it has to be aborted.
    t.tag = ++tags;
    t.attr = (flags & 0x0002) ? HW_LU_HEAD_OF_QUEUE : (flags & 0x0004) ? HW_LU_ORDERED : HW_LU_SIMPLE;
    t.lun = get16(e + 10) & 0xFF;
    memcpy(t.cdb, e + 20, 16);
    t.cdbLen = 16;
    t.expected = get32(e + 36);
    t.ops = &initiatedOps;
    t.port = c;
    UINT16 tmo = get16(e + 16);
    // tick answers the command once this passes; zero means no limit.
    c->deadline = tmo ? nowMs() + 1000LL * tmo : 0;
    if (tmo) timerStart();
    // A router of the router's kind answers its own INQUIRY pages.
    UINT8 page[64];
    UINT32 plen = 0;
    if (n->router && routerInquiry(n, t.cdb, page, &plen)) {
        UINT32 segLen = get32(e + 44), m = plen < segLen ? plen : segLen;
        hwDmaWrite(get32(e + 40), page, m);
        c->moved = m;
        t.status = HW_LU_GOOD;
        initiatedDone(s, c, HW_ISP_CS_COMPLETE);
        initiatedFree(s, c);
        return;
    }
    if (n->router && routerRegistration(n, t.cdb, get32(e + 40), get32(e + 44), &t)) {
        c->moved = t.moved;
        initiatedDone(s, c, HW_ISP_CS_COMPLETE);
        initiatedFree(s, c);
        return;
    }
    // A unit that finishes at once is answered within this call. Otherwise the command stays in
    // s.initiated until initiatedReady moves it on.
    hwLuSubmit(tg, &t);
    initiatedRun(s, c);
}

void request(Isp& s, UINT8* e) {
    // The answer starts as a copy of the request, so fields not changed below, such as the handle,
    // go back as they came.
    std::vector<UINT8> r(e, e + ENTRY);
    switch (e[0]) {
        case 0x04:  // marker: nothing is in flight in the model after an abort
            return;
        case 0x0B:  // enable LUN: the credits are set
            // The credits are replaced here, while modify LUN adds to them. The answer goes out
            // before the drain so that it precedes commands released by the new credits.
            s.lunEnabled = true;
            s.cmdCredit = e[18];
            s.notifyCredit = e[19];
            r[16] = 1;
            putEntry(s, std::move(r));
            targetDrain(s);
            return;
        case 0x0C:  // modify LUN: operator 1 adds to the credits
            // Before an enable there are no credits to change: the answer carries status 0x04 and
            // nothing is added.
            if (!s.lunEnabled) r[16] = 0x04;
            else {
                if (e[10] & 1) {
                    s.cmdCredit += e[18];
                    s.notifyCredit += e[19];
                }
                r[16] = 1;
            }
            putEntry(s, std::move(r));
            targetDrain(s);
            return;
        case 0x0E: {  // notify acknowledge: a notify credit comes back
            s.notifyCredit++;
            UINT16 st = get16(e + 16);
            Node* h = nodeAtLoopId(s.port, e[9]);
            // Kept on the host for hwFcHostSrrAnswer.
            if (st == 0x0045 && h && h->host) h->srrAnswer = get16(e + 30);
            if (st == 0x0020) {
                // Acknowledging an abort is what finally ends the exchange. Its held CTIO2s are
                // answered first, while the rx id can still be found, and an exchange that tick
                // timed out keeps TIMEOUT as its end state. Without a pending abort the
                // acknowledge only returns the credit.
                Exchange* x = exchangeOf(s, get16(e + 20));
                if (x && x->aborting) heldEnd(s, x, nullptr, HW_ISP_CS_ABORTED);
                if (x && x->aborting) exchangeEnd(s, x, x->state == HW_FC_X_TIMEOUT ? HW_FC_X_TIMEOUT : HW_FC_X_ABORTED);
            }
            r[3] = 0;
            putEntry(s, std::move(r));
            targetDrain(s);
            return;
        }
        case 0x17:  // CTIO2
            ctio(s, e);
            // A good status has returned a command credit, so a waiting command may go out now.
            targetDrain(s);
            return;
        case 0x11:  // command type 2
            command2(s, e);
            return;
        default:
            hwUnimp("isp", "request entry type 0x%02X", e[0]);
            r[3] = 0x04;  // invalid entry type
            putEntry(s, std::move(r));
            return;
    }
}

void tick() {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    long long now = nowMs();
    for (Isp* s : w.isp) {
        if (!s) continue;
        // Only the front is looked at, so a completion never overtakes one queued before it.
        while (!s->lateCtio.empty() && s->lateCtio.front().at <= now) {
            putEntry(*s, s->lateCtio.front().entry);
            s->lateCtio.pop_front();
        }
        // CTIO2 time-outs: a held CTIO2 whose host did not take its frames
        // in time completes with nothing moved.
        for (size_t k = 0; k < s->heldCtio.size();) {
            if (s->heldCtio[k].at && s->heldCtio[k].at <= now) {
                ctioAnswer(*s, s->heldCtio[k].entry, HW_ISP_CS_TIMEOUT);
                s->heldCtio.erase(s->heldCtio.begin() + (long)k);
            } else {
                k++;
            }
        }
        // Chip-enforced command time-outs: the firmware answers and the
        // device's task is aborted.
        std::vector<Initiated*> due;
        for (Initiated* c : s->initiated)
            if (c->active && !c->timedOut && c->deadline && c->deadline <= now && !s->noCmdTimer) due.push_back(c);
        for (Initiated* c : due) {
            // Set before the abort, so that when the unit reports the task as ended the command is
            // freed without a second answer.
            c->timedOut = true;
            initiatedDone(*s, c, HW_ISP_CS_CMD_TIMEOUT);
            Node* n = nodeAtLoopId(s->port, c->entry[9]);
            HwLuTarget* tg = n ? nodeTarget(n) : nullptr;
            if (tg) hwLuAbortTask(tg, c->task.lun, c->task.initiator, c->task.tag);
        }
        // Hosts that give up on a command abort it.
        std::vector<Exchange*> late;
        for (Exchange* x : s->exchanges)
            if (x->deadline && x->deadline <= now && !x->aborting) late.push_back(x);
        for (Exchange* x : late) {
            x->deadline = 0;
            x->aborting = true;
            // Waiters see TIMEOUT at once, although the exchange stays posted until the router
            // acknowledges the abort. Clearing the deadline keeps it from expiring again.
            x->state = HW_FC_X_TIMEOUT;
            notifyEntry(*s, x->host, lunWordOf(x->cmd.lun), 0x0020, 0, x->rxId, 0, 0);
        }
        // These commands never got a credit, so the router knows nothing of them and they are
        // dropped without a notify.
        for (size_t k = 0; k < s->atioWait.size();) {
            Exchange* x = s->atioWait[k];
            if (x->deadline && x->deadline <= now) {
                s->atioWait.erase(s->atioWait.begin() + (long)k);
                x->state = HW_FC_X_TIMEOUT;
                if (x->freed) delete static_cast<HwFcExchange*>(x);
            } else {
                k++;
            }
        }
    }
    w.cv.notify_all();
}

}  // namespace

// Returns false when the rings are not set up, the ring is full or the DMA write fails; rspIn then
// stays where it was and the caller may try again.
bool postResponse(Isp& s, const UINT8* entry) {
    if (!s.initialised || !ringRoom(s)) return false;
    UINT8 e[ENTRY];
    memcpy(e, entry, ENTRY);
    if (s.badEntry) {
        e[3] = (UINT8)s.badEntry;  // fault: the chip marks this entry bad
        s.badEntry = 0;
    }
    if (hwDmaWrite(s.rspRing + (UINT32)s.rspIn * ENTRY, e, ENTRY) != OK) return false;
    // The index moves only after the entry is in memory, otherwise the driver could read a stale
    // slot.
    s.rspIn = (UINT16)((s.rspIn + 1) % RING);
    responseUpdate(s);
    return true;
}

}  // namespace hwfc

UINT32 hwIspMailboxCount(const HwIsp* isp, int cmd) { return isp->mbCount[cmd & 0xFF]; }

UINT32 hwIspCommandCount(const HwIsp* isp) {
    std::lock_guard<std::recursive_mutex> lk(hwfc::world().m);
    return isp->cmdCount;
}

// Goes straight to the ring, ahead of any answers in the backlog, and is not queued when it fails.
STATUS hwIspPostResponse(HwIsp* isp, const UINT8* entry) {
    std::lock_guard<std::recursive_mutex> lk(hwfc::world().m);
    return hwfc::postResponse(*isp, entry) ? OK : ERROR;
}

namespace hwfc {

void requestRing(Isp& s) {
    // While the ringFull fault is on, requests stay in the ring unread and reqOut stands still.
    if (!s.initialised || s.ringFull) return;
    while (s.reqOut != s.reqIn) {
        UINT8 e[ENTRY];
        if (hwDmaRead(s.reqRing + (UINT32)s.reqOut * ENTRY, e, ENTRY) != OK) {
            // reqOut has not moved, so the next call reads the same entry again.
            postEvent(s, 0x8003);  // request transfer error
            return;
        }
        s.reqOut = (UINT16)((s.reqOut + 1) % RING);
        request(s, e);
        // Handling an entry can end in the chip being reset, after which the ring addresses no
        // longer hold.
        if (!s.initialised) return;
    }
}

// Answers waiting for room first, then new commands and notifies within
// the credits the router gave.
void targetDrain(Isp& s) {
    while (!s.backlog.empty() && postResponse(s, s.backlog.front().data())) s.backlog.pop_front();
    // New work waits until every older answer is out, and for an enabled LUN and a link.
    if (!s.backlog.empty() || !s.lunEnabled || !s.linkUp) return;
    // Ring room is tested before a credit is taken, so a full ring costs none. Notifies go ahead
    // of commands.
    while (s.notifyCredit > 0 && !s.notifyWait.empty() && ringRoom(s)) {
        s.notifyCredit--;
        postResponse(s, s.notifyWait.front().data());
        s.notifyWait.pop_front();
    }
    while (s.cmdCredit > 0 && !s.atioWait.empty() && ringRoom(s)) {
        Exchange* x = s.atioWait.front();
        s.atioWait.pop_front();
        s.cmdCredit--;
        UINT8 e[ENTRY] = {};
        e[0] = 0x16;
        e[1] = 1;
        // Rx id 5 gives handle 0x80000005.
        put32(e + 4, 0x80000000u | x->rxId);  // the firmware's own handle
        e[9] = (UINT8)x->host->loopId;
        put16(e + 10, x->rxId);
        put16(e + 14, 0x003D);  // CDB received
        e[17] = (UINT8)(x->cmd.taskAttr & 7);
        e[18] = (UINT8)x->cmd.taskMgmt;
        // The direction bits are 0x01 for a write, 0x02 for a read and none when FCP_DL is zero.
        e[19] = x->cmd.fcpDl == 0 ? 0 : x->cmd.write ? 0x01 : 0x02;
        memcpy(e + 20, x->cmd.cdb, 16);
        put32(e + 36, x->cmd.fcpDl);
        put16(e + 40, lunWordOf(x->cmd.lun));
        x->state = HW_FC_X_POSTED;
        // Listed before the entry is posted, so the router's first CTIO2 finds the exchange.
        s.exchanges.push_back(x);
        postResponse(s, e);
    }
}

void ringReset(Isp& s) {
    s.backlog.clear();
    s.lateCtio.clear();
    s.heldCtio.clear();
}

// A LIP on the loop while hosts have exchanges with the router: each such
// host is told by an immediate notify "LIP reset" (0Eh) with its loop id.
// Its exchanges stay open.
void lipNotify(Isp& s) {
    // Remembers who was told, as a host with several open exchanges gets one notify only.
    std::vector<const Node*> told;
    for (Exchange* x : s.exchanges) {
        const Node* h = x->host;
        bool seen = false;
        for (const Node* t : told) seen = seen || t == h;
        if (seen || !h->loggedIn) continue;
        told.push_back(h);
        notifyEntry(s, h, 0, 0x000E, 0, 0, 0, 0);
    }
}

// The link went down or the chip was reset: the hosts' exchanges end, the
// devices' commands are answered (link down) or forgotten (reset).
void exchangesLost(Isp& s, bool reset) {
    World& w = world();
    // Walks a copy, since exchangeEnd erases from the list and may delete x.
    for (Exchange* x : std::vector<Exchange*>(s.exchanges)) exchangeEnd(s, x, HW_FC_X_ABORTED);
    for (Exchange* x : s.atioWait) {
        x->state = HW_FC_X_ABORTED;
        if (x->freed) delete static_cast<HwFcExchange*>(x);
    }
    s.atioWait.clear();
    s.notifyWait.clear();
    // ctioAnswer needs only the stored entry, so this works although the exchanges are gone.
    if (!reset)
        for (const auto& h : s.heldCtio) ctioAnswer(s, h.entry, HW_ISP_CS_PORT_UNAVAILABLE);
    s.heldCtio.clear();
    for (Node* n : w.nodes)
        if (n->port == s.port && n->host) n->loggedIn = false;
    for (Initiated* c : std::vector<Initiated*>(s.initiated)) {
        if (c->active && !c->timedOut && !reset) initiatedDone(s, c, HW_ISP_CS_PORT_UNAVAILABLE);
        // Set before the abort, so the unit's callback frees the command silently.
        c->timedOut = true;  // nothing more is reported for it
        Node* n = nodeAtLoopId(s.port, c->entry[9]);
        HwLuTarget* tg = n ? nodeTarget(n) : nullptr;
        if (tg && c->task.lu) hwLuAbortTask(tg, c->task.lun, c->task.initiator, c->task.tag);
    }
    if (reset) ringReset(s);
    w.cv.notify_all();
}

// The first caller starts one detached thread that runs for the life of the process; later calls
// return at once. Deadlines are checked about every 10 ms, so they expire slightly late.
void timerStart() {
    World& w = world();
    if (w.timerRunning) return;
    w.timerRunning = true;
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tick();
        }
    }).detach();
}

// The controller of a host's port while the host is logged in, else NULL
// with errno ENOTCONN. The caller holds the world's lock.
Isp* actingIsp(HwFcHost* h) {
    Isp* s = world().isp[h->port];
    if (!s || !h->loggedIn) {
        errno = ENOTCONN;
        return nullptr;
    }
    return s;
}

}  // namespace hwfc

using namespace hwfc;

extern "C" {

HwFcHost* hwFcHostAdd(int port, UINT64 nodeName, UINT64 portName, UINT32 addr) {
    if (port < 0 || port > 1) return nullptr;
    std::lock_guard<std::recursive_mutex> lk(world().m);
    auto* h = new HwFcHost;
    h->port = port;
    h->host = true;
    h->nodeName = nodeName;
    h->portName = portName;
    // An address that fits in one byte is a bare AL_PA on the port's own loop: 0xEF is local,
    // 0x010200 lies behind the fabric.
    h->local = addr < 0x100;
    h->portId = addr;
    h->prli3 = 0x0022;  // initiator function, read XFER_RDY disabled
    world().nodes.push_back(h);
    return h;
}

void hwIspNames(const HwIsp* isp, UINT64* nodeName, UINT64* portName) {
    const Isp* s = static_cast<const Isp*>(isp);
    std::lock_guard<std::recursive_mutex> lk(world().m);
    UINT64 n = 0, p = 0;
    for (int k = 0; k < 8; k++) {
        n = n << 8 | s->nodeName[k];
        p = p << 8 | s->portName[k];
    }
    *nodeName = n;
    *portName = p;
}

HwFcHost* hwFcHostFind(int port, UINT64 portName) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    for (Node* n : world().nodes)
        if (n->host && n->port == port && n->portName == portName) return static_cast<HwFcHost*>(n);
    return nullptr;
}

STATUS hwFcHostLogin(HwFcHost* h) {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    Isp* s = w.isp[h->port];
    if (!s || !s->linkUp) {
        errno = ENETDOWN;
        return ERROR;
    }
    if (h->loggedIn) return OK;
    if (h->local) {
        h->loopId = loopIdOfAlpa((UINT8)h->portId);
    } else if (h->loopId < 130) {
        // Fabric hosts take the first free id from 130 to 254. A host that already has one from an
        // earlier login keeps it.
        h->loopId = -1;
        for (int id = 130; id <= 254 && h->loopId < 0; id++)
            if (!nodeAtLoopId(h->port, id)) h->loopId = id;
    }
    if (h->loopId < 0) {
        errno = ENOSPC;
        return ERROR;
    }
    h->loggedIn = true;
    h->wantLogin = true;
    // Sent for a new login only; a host already logged in returned above.
    postEvent(*s, 0x8014);  // port database changed
    return OK;
}

STATUS hwFcHostLogout(HwFcHost* h) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp* s = actingIsp(h);
    if (!s) return ERROR;
    notifyEntry(*s, h, 0, 0x0029, 0, 0, 0, 0);  // port logout
    // Has to precede the loop below, because held CTIO2s are matched to the host through its
    // posted exchanges.
    heldEnd(*s, nullptr, h, HW_ISP_CS_PORT_LOGGED_OUT);
    h->loggedIn = false;
    // An explicit logout also cancels the login that would follow the next link up.
    h->wantLogin = false;
    for (Exchange* x : std::vector<Exchange*>(s->exchanges))
        if (x->host == h) exchangeEnd(*s, x, HW_FC_X_ABORTED);
    return OK;
}

int hwFcHostLoopId(const HwFcHost* h) { return h->loopId; }

HwFcExchange* hwFcHostCommand(HwFcHost* h, const HwFcCommand* c) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp* s = actingIsp(h);
    if (!s) return nullptr;
    auto* x = new HwFcExchange;
    x->host = h;
    x->cmd = *c;
    // The write data is copied and the pointer cleared, so the caller's buffer is not needed after
    // this call.
    if (c->write && c->out) x->out.assign((const UINT8*)c->out, (const UINT8*)c->out + c->fcpDl);
    x->cmd.out = nullptr;
    do {
        // Ids run from 1 to 0xFFFE and then start again at 1; those of posted exchanges are
        // skipped.
        x->rxId = s->nextRxId++;
        if (s->nextRxId == 0xFFFF) s->nextRxId = 1;
    } while (exchangeOf(*s, x->rxId));
    x->deadline = c->timeoutMs ? nowMs() + c->timeoutMs : 0;
    if (c->timeoutMs) timerStart();
    s->atioWait.push_back(x);
    // With a credit at hand the command is posted before this returns, otherwise it stays WAITING.
    targetDrain(*s);
    return x;
}

HwFcExchangeState hwFcExchangeState(const HwFcExchange* x) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return x->state;
}

// The pointer leads into the exchange's own buffer: it goes stale when more data makes the buffer
// grow or the exchange is freed.
const UINT8* hwFcExchangeData(const HwFcExchange* x, UINT32* len) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (len) *len = (UINT32)x->in.size();
    return x->in.data();
}

int hwFcExchangeStatus(const HwFcExchange* x, UINT16* flags, UINT32* residual, UINT8* sense, int* senseLen) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (flags) *flags = x->rspFlags;
    if (residual) *residual = x->residual;
    // The caller's buffer needs room for up to 96 bytes. The returned status is -1 until one has
    // arrived.
    if (sense) memcpy(sense, x->sense, (size_t)x->senseLen);
    if (senseLen) *senseLen = x->senseLen;
    return x->status;
}

int hwFcExchangeRspInfo(const HwFcExchange* x, UINT8* info) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (info) memcpy(info, x->rspInfo, (size_t)x->rspInfoLen);
    return x->rspInfoLen;
}

UINT16 hwFcExchangeRxId(const HwFcExchange* x) { return x->rxId; }

int hwFcExchangeWait(HwFcExchange* x, int ms) {
    World& w = world();
    std::unique_lock<std::recursive_mutex> lk(w.m);
    // A fixed end time, so wake-ups meant for other exchanges do not lengthen the wait. When it
    // passes, the state returned is still WAITING or POSTED.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (x->state == HW_FC_X_WAITING || x->state == HW_FC_X_POSTED)
        if (w.cv.wait_until(lk, until) == std::cv_status::timeout) break;
    return x->state;
}

STATUS hwFcHostAbort(HwFcHost* h, HwFcExchange* x) {
    World& w = world();
    std::lock_guard<std::recursive_mutex> lk(w.m);
    Isp* s = w.isp[h->port];
    if (!s) return ERROR;
    for (size_t k = 0; k < s->atioWait.size(); k++)
        if (s->atioWait[k] == x) {  // never reached the router
            s->atioWait.erase(s->atioWait.begin() + (long)k);
            x->state = HW_FC_X_ABORTED;
            return OK;
        }
    if (x->state != HW_FC_X_POSTED || x->aborting) {
        errno = ENOENT;
        return ERROR;
    }
    // The state stays POSTED, and a waiter keeps waiting, until the router acknowledges the
    // notify.
    x->aborting = true;
    notifyEntry(*s, h, lunWordOf(x->cmd.lun), 0x0020, 0, x->rxId, 0, 0);  // ABTS received
    return OK;
}

STATUS hwFcHostTaskMgmt(HwFcHost* h, const UINT8* lun, int flags) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp* s = actingIsp(h);
    if (!s) return ERROR;
    // The flags travel in the high byte of their word: 0x10 becomes 0x1000.
    notifyEntry(*s, h, lunWordOf(lun), 0x0036, (UINT16)((flags & 0xFF) << 8), 0, 0, 0);
    return OK;
}

STATUS hwFcHostSrr(HwFcHost* h, HwFcExchange* x, UINT32 relOffset) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Isp* s = actingIsp(h);
    if (!s || x->state != HW_FC_X_POSTED) {
        errno = ENOTCONN;
        return ERROR;
    }
    // Cleared before the notify goes out, so -1 means that the router has not answered this SRR
    // yet.
    h->srrAnswer = -1;
    notifyEntry(*s, h, lunWordOf(x->cmd.lun), 0x0045, 0, x->rxId, relOffset, x->rxId);
    return OK;
}

void hwFcHostStall(HwFcHost* h, int on) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    h->stalled = on != 0;
    Isp* s = world().isp[h->port];
    if (on || !s) return;
    // The host takes frames again: its waiting CTIO2s run in order.
    std::deque<Isp::Late> held;
    // The queue has to be emptied first: ctio holds an entry again if it finds another of the same
    // exchange in it. Other hosts' entries go back in their old order.
    held.swap(s->heldCtio);
    for (auto& e : held) {
        Exchange* x = exchangeOf(*s, get16(&e.entry[10]));
        if (x && x->host != h) s->heldCtio.push_back(std::move(e));
        else ctio(*s, e.entry.data());
    }
    // The CTIO2s just run may have returned command credits.
    targetDrain(*s);
}

int hwFcHostSrrAnswer(const HwFcHost* h) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return h->srrAnswer;
}

void hwFcExchangeFree(HwFcExchange* x) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    if (x->state == HW_FC_X_POSTED || x->state == HW_FC_X_WAITING ||
        (x->state == HW_FC_X_TIMEOUT && x->aborting)) {
        // Deleting it now would leave a dangling pointer in the controller's lists. The mark
        // passes ownership to the model, and exchangeEnd, for one, deletes it on removal. Either
        // way the caller must not use x again.
        x->freed = true;  // the chip still holds it
        return;
    }
    delete x;
}

}  // extern "C"
