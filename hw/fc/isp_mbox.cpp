// The mailbox commands of the ISP controller: those its ROM answers (register
// test, RAM load, checksum, start, RAM dumps) and those of the running
// firmware, each with the registers it returns; and the link bring-up that
// INITIALIZE FIRMWARE and LIP start.
#include <cstring>

#include "hw/bus.h"
#include "hw/fc/isp_priv.h"

namespace hwfc {

namespace {

// Answers one mailbox command by switching on the code in mailbox 0 and editing a copy of the
// input registers, so a register that no case sets goes back as the driver wrote it. The load
// cases fill s.ram and track the loaded range; checksum and execute test that range, and execute
// sets s.firmware, which opens the firmware's commands. INITIALIZE FIRMWARE then takes the ring
// addresses and names from board memory, and linkBringUp raises the link that many later commands
// require. Cases normally leave through one common exit that stores the status and raises the
// answer; those that post events after their answer raise it themselves and return.
struct FwVersion {
    UINT16 major, minor, sub, loadAddr;
};

// The load address matters beyond reporting: EXECUTE FIRMWARE refuses an image that was not loaded
// exactly there, 0x0800 on the ISP2300 family and 0x1000 on the others.
FwVersion versionOf(const Isp& s) {
    if (s.chip == HW_ISP2100) return {1, 19, 6, 0x1000};
    if (s.is2300) return {3, 0, 33, 0x0800};
    return {2, 1, 24, 0x1000};
}

// The high word comes first: 0x0012, 0x3400 gives 0x00123400. Most commands pass mailboxes 2, 3 in
// that order, but ABORT COMMAND and the loop-back pass theirs swapped, because there the
// lower-numbered register holds the low word.
UINT32 addr32(UINT16 hi, UINT16 lo) { return (UINT32)hi << 16 | lo; }

// Words of RISC RAM moved to or from board memory (little-endian words).
bool ramToMemory(Isp& s, UINT32 risc, UINT32 phys, UINT32 words) {
    // False covers both a range beyond the RAM and a failed DMA, so the dump commands answer
    // either one with a parameter error.
    if (risc + words > s.ram.size()) return false;
    std::vector<UINT8> b(words * 2);
    for (UINT32 k = 0; k < words; k++) put16(&b[2 * k], s.ram[risc + k]);
    return hwDmaWrite(phys, b.data(), (UINT32)b.size()) == OK;
}

// Registers the chip has. The common exit of mailboxCommand clears the answer from this index on.
int mbxCount(const Isp& s) { return s.is2300 ? 32 : s.chip == HW_ISP2100 ? 8 : 24; }

// INITIALIZE FIRMWARE: the 96-byte control block.
UINT16 initFirmware(Isp& s, UINT32 icbAddr) {
    UINT8 icb[96];
    if (hwDmaRead(icbAddr, icb, sizeof icb) != OK) return HW_ISP_MB_COMMAND_ERROR;
    // All checks come before the first assignment, so a refused control block leaves the previous
    // settings and rings in force.
    if (icb[0] != 1) return HW_ISP_MB_PARAMETER_ERROR;
    UINT16 reqLen = get16(icb + 36), rspLen = get16(icb + 38);
    if (reqLen != RING || rspLen != RING) {
        hwUnimp("isp", "ring lengths other than 256 (%u, %u)", reqLen, rspLen);
        return HW_ISP_MB_PARAMETER_ERROR;
    }
    s.fwOptions = get16(icb + 2);
    s.frameSize = get16(icb + 4);
    memcpy(s.portName, icb + 12, 8);
    s.hardAddr = get16(icb + 20);
    memcpy(s.nodeName, icb + 24, 8);
    s.reqRing = get32(icb + 40);
    s.rspRing = get32(icb + 48);
    s.addOptions = get16(icb + 64);
    s.specialOptions = get16(icb + 68);
    // Both rings start empty at index 0. LUN enabling and the command and notify credits are
    // dropped too, so the driver has to enable and supply them again after every initialization.
    s.reqIn = s.reqOut = s.rspIn = s.rspOut = 0;
    s.initialised = true;
    s.lunEnabled = false;
    s.cmdCredit = s.notifyCredit = 0;
    return HW_ISP_MB_OK;
}

// SEND SNS: the name server's answer.
UINT16 sendSns(Isp& s, UINT16 words, UINT32 reqAddr) {
    // The upper bound is the buffer: 64 words fill its 128 bytes. A shorter request leaves the
    // rest zero.
    if (words < 12 || words > 64) return HW_ISP_MB_PARAMETER_ERROR;
    UINT8 req[128] = {};
    if (hwDmaRead(reqAddr, req, (UINT32)words * 2) != OK) return HW_ISP_MB_COMMAND_ERROR;
    return (UINT16)nameServer(s, req, words, get32(req + 4), get16(req));
}

}  // namespace

// The link comes up: LIP, addresses, LOOP UP, and a port database change.
void linkBringUp(Isp& s, bool lip) {
    World& w = world();
    if (!s.initialised || s.fn == nullptr) return;
    // Bit 4 counts only when it is both enabled as an output and set; a data bit without its
    // enable bit does not hold the link down.
    if (s.is2300 && (s.gpioData & s.gpioEnable & 0x10)) return;  // transmitter off
    if (lip) postEvent(s, 0x8010);  // LIP occurred
    worldLinkUp(s);
    // The state is set before the loop-up and database events go out, so a driver that reacts to
    // them with GET FIRMWARE STATE or GET ADAPTER LOOP ID finds the link up. Targets are drained
    // last, after those events.
    s.linkUp = true;
    s.fwState = 3;
    int topo = w.cfg[s.port].topology;
    if (topo == 2) {
        postEvent(s, 0x8030);         // point-to-point
        postEvent(s, 0x8036, 1);      // connection mode: point-to-point
    }
    postEvent(s, 0x8011);                 // loop up
    postEvent(s, 0x8014);                 // port database changed
    targetDrain(s);
}

void linkDown(Isp& s) {
    // A second call while the link is down does nothing, so syncLoss counts transitions and the
    // loop-down event is not repeated.
    if (!s.linkUp) return;
    s.linkUp = false;
    s.fwState = 4;  // sync lost
    s.syncLoss++;
    s.loopId = NO_LOOP_ID;
    exchangesLost(s, false);
    postEvent(s, 0x8012);  // loop down
}

void mailboxCommand(Isp& s) {
    UINT16* in = s.mbIn;
    UINT16 o[32];
    // Starting from the input makes echoing the default; MAILBOX REGISTER TEST relies on it and
    // has no code of its own.
    memcpy(o, s.mbIn, sizeof o);
    UINT16 st = HW_ISP_MB_OK;
    UINT16 cmd = in[0];
    // The mask keeps the index within 256 entries, so codes that share a low byte share a counter.
    s.mbCount[cmd & 0xFF]++;
    FwVersion v = versionOf(s);
    World& w = world();
    bool fw = s.firmware;
    switch (cmd) {
        case 0x06:  // MAILBOX REGISTER TEST: the registers come back as written
            break;
        case 0x01:  // LOAD RAM (ROM): words by DMA from the image's address
        case 0x0B: {  // LOAD RAM extended
            UINT32 risc = in[1], src = addr32(in[2], in[3]), n = in[4];
            if (cmd == 0x0B) risc |= (UINT32)in[8] << 16;
            std::vector<UINT8> b(n * 2);
            // Loading is refused once firmware runs, and the range is checked before the copy so
            // that nothing is written past the RAM. A count of 0 skips the DMA and succeeds.
            if (fw || risc + n > s.ram.size()) { st = HW_ISP_MB_PARAMETER_ERROR; break; }
            if (n && hwDmaRead(src, b.data(), (UINT32)b.size()) != OK) { st = HW_ISP_MB_COMMAND_ERROR; break; }
            for (UINT32 k = 0; k < n; k++) s.ram[risc + k] = get16(&b[2 * k]);
            // A load that continues the last one extends it (the ISP2200A
            // loads in pieces).
            if (risc == s.loadEnd && s.loadEnd > s.loadStart) s.loadEnd = risc + n;
            else {
                s.loadStart = risc;
                s.loadEnd = risc + n;
            }
            break;
        }
        case 0x07: {  // VERIFY CHECKSUM over the image loaded at mailbox 1
            if (fw) { st = HW_ISP_MB_INVALID; break; }
            UINT16 sum = 0;
            // The checksum runs over exactly what was loaded, so mailbox 1 must name the start of
            // the range. An empty range is refused as well.
            if (in[1] != s.loadStart || s.loadEnd <= s.loadStart) { st = HW_ISP_MB_PARAMETER_ERROR; break; }
            for (UINT32 k = s.loadStart; k < s.loadEnd; k++) sum = (UINT16)(sum + s.ram[k]);
            // The sum wraps at 16 bits: words 0x1234 and 0xEDCC add up to 0. A sum of 0x0005
            // returns 0x0005 and 0xFFFB along with the error status.
            o[1] = sum;
            o[2] = (UINT16)-sum;
            if (sum != 0) st = HW_ISP_MB_INTERFACE_ERROR;  // the image's words sum to 0
            break;
        }
        case 0x02:  // EXECUTE FIRMWARE
            if (fw) { st = HW_ISP_MB_INVALID; break; }
            // Three things must agree: the address asked for, the chip's load address and the
            // start of the loaded range, which must not be empty.
            if (in[1] != v.loadAddr || s.loadStart != v.loadAddr || s.loadEnd <= s.loadStart) {
                st = HW_ISP_MB_PARAMETER_ERROR;
                break;
            }
            s.firmware = true;
            s.fwState = 0;  // configuration wait
            break;
        case 0x03:  // DUMP RAM
        case 0x0A:  // DUMP RISC RAM
        case 0x0C: {  // DUMP RISC RAM, extended address
            // The dumps do not look at fw, so they are answered both before and after the firmware
            // starts.
            UINT32 risc = in[1] | (cmd == 0x0C ? (UINT32)in[8] << 16 : 0);
            if (!ramToMemory(s, risc, addr32(in[2], in[3]), in[4])) st = HW_ISP_MB_PARAMETER_ERROR;
            break;
        }
        case 0x08:  // ABOUT FIRMWARE
            if (!fw) { st = HW_ISP_MB_INVALID; break; }
            o[1] = v.major;
            o[2] = v.minor;
            o[3] = v.sub;
            break;
        default:
            if (!fw) {
                st = HW_ISP_MB_INVALID;
                break;
            }
            switch (cmd) {
                case 0x38:  // SET FIRMWARE OPTIONS
                    break;
                case 0x60:  // INITIALIZE FIRMWARE
                    st = initFirmware(s, addr32(in[2], in[3]));
                    o[4] = 0;
                    o[5] = 0;
                    if (st == HW_ISP_MB_OK) {
                        // The answer has to go out before the LIP and loop-up events of the
                        // bring-up. The return then skips the common exit, which would raise a
                        // second answer for the same command.
                        raiseMailbox(s, [&] { o[0] = st; return o; }());
                        linkBringUp(s, true);
                        return;
                    }
                    break;
                case 0x69:  // GET FIRMWARE STATE
                    // The values set here are 0 after EXECUTE FIRMWARE, 3 once the link is up and
                    // 4 after it was lost.
                    o[1] = (UINT16)s.fwState;
                    o[2] = 0;
                    break;
                case 0x20:  // GET ADAPTER LOOP ID
                    if (!s.linkUp) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    o[1] = (UINT16)s.loopId;
                    // The 24-bit port id is split low word first: 0x010200 returns 0x0200 in
                    // mailbox 2 and 0x0001 in mailbox 3.
                    o[2] = (UINT16)(s.portId & 0xFFFF);
                    o[3] = (UINT16)(s.portId >> 16);
                    o[6] = (UINT16)s.topology;
                    break;
                case 0x62:  // INITIATE LIP
                    if (!s.initialised) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    o[0] = st;
                    raiseMailbox(s, o);
                    // With the link down the command still succeeds but starts nothing. Otherwise
                    // linkUp is cleared directly rather than through linkDown, so no sync loss is
                    // counted and no loop-down event is posted before the link comes up again.
                    if (s.linkUp) {
                        lipNotify(s);
                        s.linkUp = false;
                        linkBringUp(s, true);
                    }
                    return;
                case 0x6C:  // INITIATE LIP RESET
                    if (!s.linkUp) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    o[0] = st;
                    raiseMailbox(s, o);
                    exchangesLost(s, true);
                    // The event carries mailbox 1 if its high byte is non-zero, otherwise FFh with
                    // the low byte: 0x8100 stays 0x8100, 0x0005 becomes 0xFF05. The link stays up,
                    // so no bring-up follows.
                    postEvent(s, 0x8013, (UINT16)(in[1] & 0xFF00 ? in[1] : 0xFF00 | (in[1] & 0xFF)));
                    return;
                case 0x63: {  // GET AL_PA POSITION MAP: count, then the AL_PAs
                    if (!s.linkUp) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    UINT8 map[128] = {};
                    int n = 0;
                    // A point-to-point port has no loop positions and returns a count of 0. On a
                    // fabric loop with own AL_PA 01h and one device at E8h the map begins 03 00 01
                    // E8. Nodes whose port id exceeds one byte are not on the loop and are left
                    // out; the limit of 127 keeps the last entry at byte 127.
                    if (w.cfg[s.port].topology != 2) {
                        if (w.cfg[s.port].topology == 1) map[1 + n++] = 0x00;  // the FL_Port
                        map[1 + n++] = s.alpa;
                        for (Node* nd : w.nodes)
                            if (nd->port == s.port && (nd->portId >> 8) == 0 && nd->loopId >= 0 && n < 127)
                                map[1 + n++] = (UINT8)nd->portId;
                    }
                    map[0] = (UINT8)n;
                    if (hwDmaWrite(addr32(in[2], in[3]), map, sizeof map) != OK) st = HW_ISP_MB_COMMAND_ERROR;
                    break;
                }
                case 0x64: {  // GET PORT DATABASE
                    int id = in[1] >> 8;
                    Node* n = nodeAtLoopId(s.port, id);
                    UINT8 db[128] = {};
                    // The controller's own loop id is answered too, with a null node standing for
                    // the port itself. Another id needs a node that is logged in.
                    if (id == s.loopId && s.linkUp) portDatabase(s, nullptr, db);
                    else if (n && n->loggedIn) portDatabase(s, n, db);
                    else { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    if (hwDmaWrite(addr32(in[2], in[3]), db, sizeof db) != OK) st = HW_ISP_MB_COMMAND_ERROR;
                    break;
                }
                case 0x6A: {  // GET PORT NAME: the name in mailboxes 2, 3, 6, 7
                    int id = in[1] >> 8;
                    Node* n = nodeAtLoopId(s.port, id);
                    if (!n || !n->loggedIn) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    UINT8 nm[8];
                    // Bit 0 of mailbox 1 selects the node name. Name bytes 0-1 go to mailbox 3,
                    // 2-3 to 2, 4-5 to 7 and 6-7 to 6, so each register pair holds its high word
                    // in the higher-numbered register.
                    putName(nm, (in[1] & 1) ? n->nodeName : n->portName);
                    o[3] = (UINT16)(nm[0] << 8 | nm[1]);
                    o[2] = (UINT16)(nm[2] << 8 | nm[3]);
                    o[7] = (UINT16)(nm[4] << 8 | nm[5]);
                    o[6] = (UINT16)(nm[6] << 8 | nm[7]);
                    break;
                }
                case 0x75: {  // GET PORT/NODE NAME LIST: 10-byte entries
                    std::vector<UINT8> list;
                    for (Node* n : w.nodes) {
                        if (n->port != s.port || !n->loggedIn || n->loopId < 0) continue;
                        UINT8 e[10], nm[8];
                        putName(nm, in[1] == 3 ? n->nodeName : n->portName);
                        // The name goes out in the reverse of putName's byte order, followed by
                        // the loop id in two bytes.
                        for (int k = 0; k < 8; k++) e[k] = nm[7 - k];
                        put16(e + 8, (UINT16)n->loopId);
                        list.insert(list.end(), e, e + 10);
                    }
                    if (!list.empty() && hwDmaWrite(addr32(in[2], in[3]), list.data(), (UINT32)list.size()) != OK)
                        st = HW_ISP_MB_COMMAND_ERROR;
                    // The length is in bytes, not entries: three logged-in ports return 30. With
                    // none, no DMA is done and 0 is returned with good status.
                    o[1] = (UINT16)list.size();
                    break;
                }
                case 0x6B: {  // GET LINK STATUS: six counters, of a port that is there
                    int id = in[1] >> 8;
                    Node* n = nodeAtLoopId(s.port, id);
                    // The id only decides whether the command is answered. The counters written
                    // are this controller's own, whichever port is named.
                    if (!(id == s.loopId && s.linkUp) && !(n && n->loggedIn)) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    UINT8 b[24] = {};
                    put32(b, s.linkFailures);
                    put32(b + 4, s.syncLoss);
                    put32(b + 8, s.signalLoss);
                    put32(b + 12, 0);
                    put32(b + 16, s.invalidWords);
                    put32(b + 20, 0);
                    if (hwDmaWrite(addr32(in[2], in[3]), b, sizeof b) != OK) st = HW_ISP_MB_COMMAND_ERROR;
                    break;
                }
                case 0x42:  // GET RESOURCE COUNTS: command and notify resources
                    o[1] = (UINT16)s.cmdCredit;
                    o[2] = (UINT16)s.notifyCredit;
                    break;
                case 0x59:  // SET RNID PARAMETERS
                case 0x5A: {  // GET RNID PARAMETERS
                    // The count is capped at the size of s.rnid, so a longer request moves only
                    // that much and still succeeds.
                    UINT32 n = in[1] < sizeof s.rnid ? in[1] : sizeof s.rnid;
                    STATUS r = cmd == 0x59 ? hwDmaRead(addr32(in[2], in[3]), s.rnid, n)
                                           : hwDmaWrite(addr32(in[2], in[3]), s.rnid, n);
                    if (r != OK) st = HW_ISP_MB_COMMAND_ERROR;
                    break;
                }
                case 0x5D:  // DATA RATE (ISP2300 family)
                    if (!s.is2300) { st = HW_ISP_MB_INVALID; break; }
                    // A query returns 0 for setting 0 and 1 for settings 1 and 2. Setting a rate
                    // only stores it; the link is not restarted.
                    if (in[1] == 0) o[1] = s.dataRate == 0 ? 0 : 1;  // current: 2 Gbps unless set to 1
                    else if (in[1] == 1 && in[2] <= 2) s.dataRate = in[2];
                    else st = HW_ISP_MB_PARAMETER_ERROR;
                    break;
                case 0x6E:  // SEND SNS
                    if (!s.linkUp) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    st = sendSns(s, in[1], addr32(in[2], in[3]));
                    break;
                case 0x6F: {  // LOGIN FABRIC PORT
                    if (!s.linkUp) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    UINT16 r1 = 0, r2 = 0;
                    // The loop id is the high byte of mailbox 1; the port id is the low byte of
                    // mailbox 2 above mailbox 3, so 0x0001 and 0x0200 name port 0x010200.
                    st = (UINT16)fabricLogin(s, in[1] >> 8, (UINT32)(in[2] & 0xFF) << 16 | in[3], &r1, &r2);
                    o[1] = r1;
                    o[2] = r2;
                    break;
                }
                case 0x71: {  // LOGOUT FABRIC PORT
                    Node* n = nodeAtLoopId(s.port, in[1] >> 8);
                    // Only a device with a fabric loop id (130 and up) is logged out, and losing
                    // its id also takes it out of the name list. An unknown id, a host or a loop
                    // device is left alone, and the command still succeeds.
                    if (n && !n->host && n->loopId >= 130) {
                        n->loggedIn = false;
                        n->loopId = -1;
                    }
                    break;
                }
                case 0x15: {  // ABORT COMMAND: the command handle in 2, 3
                    UINT32 handle = addr32(in[3], in[2]);
                    bool found = false;
                    for (Initiated* c : s.initiated)
                        if (c->active && get32(c->entry + 4) == handle) {
                            found = true;
                            hwLuAbortTask(nodeTarget(nodeAtLoopId(s.port, in[1] >> 8)), c->task.lun,
                                          c->task.initiator, c->task.tag);
                        }
                    if (!found) st = HW_ISP_MB_COMMAND_ERROR;
                    break;
                }
                case 0x16:    // ABORT DEVICE
                case 0x7E: {  // LUN RESET
                    Node* n = nodeAtLoopId(s.port, in[1] >> 8);
                    HwLuTarget* tg = n ? nodeTarget(n) : nullptr;
                    if (!tg || !n->loggedIn) { st = HW_ISP_MB_COMMAND_ERROR; break; }
                    // The units know this controller as an initiator by its port id, which tells
                    // them whose task set to abort.
                    UINT64 me = s.portId;
                    if (cmd == 0x16) hwLuAbortTaskSet(tg, in[2] & 0xFF, me);
                    else hwLuLunReset(tg, in[2] & 0xFF, me);
                    break;
                }
                case 0x45: {  // DIAGNOSTIC LOOP BACK: extended 10-19 give length and buffers
                    // The length has 17 bits: mailbox 10 at 0 with bit 0 of mailbox 11 set means
                    // 65536 bytes.
                    UINT32 len = in[10] | (UINT32)(in[11] & 1) << 16;
                    UINT32 src = addr32(in[15], in[14]), dst = addr32(in[17], in[16]);
                    o[1] = o[2] = o[3] = 0;
                    // A missing plug is reported ahead of injected errors, and both ahead of a bad
                    // length; in neither case is any data moved.
                    if (!w.cfg[s.port].loopback) { st = HW_ISP_MB_LOOPBACK_NOT_LOOP; break; }
                    if (s.loopbackErrors) {
                        o[1] = o[2] = o[3] = (UINT16)s.loopbackErrors;
                        st = HW_ISP_MB_LOOPBACK_ERRORS;
                        break;
                    }
                    if (len == 0 || len > 0x20000) { st = HW_ISP_MB_PARAMETER_ERROR; break; }
                    std::vector<UINT8> b(len);
                    int bad = w.cfg[s.port].corruptAt;
                    if (hwDmaRead(src, b.data(), len) != OK) {
                        st = HW_ISP_MB_COMMAND_ERROR;
                        break;
                    }
                    // Inverting one byte, such as 5Ah to A5h, leaves the status good, so the
                    // driver finds the corruption only by comparing the buffers.
                    if (bad >= 0 && (UINT32)bad < len) b[bad] ^= 0xFF;
                    if (hwDmaWrite(dst, b.data(), len) != OK) st = HW_ISP_MB_COMMAND_ERROR;
                    o[22] = (UINT16)(len & 0xFFFF);
                    o[23] = 1;
                    break;
                }
                default:
                    hwUnimp("isp", "mailbox command 0x%02X", cmd);
                    st = HW_ISP_MB_INVALID;
                    break;
            }
    }
    // Registers the chip does not have read 0 instead of echoing the input. The status goes in
    // last, replacing the command code that the copy still holds in mailbox 0.
    for (int k = mbxCount(s); k < 32; k++) o[k] = 0;
    o[0] = st;
    raiseMailbox(s, o);
}

}  // namespace hwfc
