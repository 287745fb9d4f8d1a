// Tape and changer selection and operations on the devices of router LUNs,
// through internal commands on their internal nexus.
#include "mgmt/tapetest.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/util.h"
#include "core/lbuf.h"
#include "mgmt/hlthChk.h"
#include "mgmt/tcode.h"
#include "pf/task.h"
#include "pf/ios.h"
#include "pf/tick.h"
#include "pf/tty.h"

extern "C" {

// tape_index and tape_itl are set together by select; the index is stored even when no nexus is
// found, and tape_itl is then null. Code that sends a tape command tests tape_itl, not the index.
int tape_index = -1;
ITL* tape_itl = nullptr;
// A negative index means no changer was ever chosen. select then adopts the tape's own nexus as
// the changer, so one selection can serve both kinds of operation.
int chg_index = -1;
ITL* chg_itl = nullptr;
// Zero stands for variable-length blocks, anything else for the fixed block length in bytes.
// tapeWrite and tapeRead choose their path by it, and rw6 multiplies block counts by it.
int tape_block_size = 0;
// Element addresses of the import and export slots used by operations 102 and 103. The 31 holds
// until tapeElemStat finds an element flagged for import or export and stores its address here.
int tape_import = 31;
int tape_export = 31;
// Shared data area of TAPE_BUF_SIZE bytes, allocated by the first selection and kept afterwards.
// Mode data, inquiry data, element status and test blocks pass through it, so its contents last
// just until the next command that uses it.
UINT8* buf_1 = nullptr;

// Codes 0 to 15 go to the tape drive, 100 to 104 to the changer; tapeCmd and tapeCmdOn rely on
// these ranges. The negative opcode ends the loops in mt and tapeCmdHelp, so it must stay last.
const TapeOp tape_op_list[] = {
    {0, "weof", "write <count> end-of-file records"},
    {1, "fsf", "forward space over <count> file marks"},
    {2, "bsf", "backward space over <count> file marks (1/2\" only )"},
    {3, "fsr", "forward space <count> inter-record gaps"},
    {4, "bsr", "backward space <count> inter-record gaps"},
    {5, "rew", "rewind"},
    {6, "offl", "rewind and put the drive offline"},
    {7, "nop", "no operation, sets status only"},
    {8, "reten", "retension the tape (cartridge tape only)"},
    {9, "erase", "erase the entire tape"},
    {10, "eom", "position to end of media"},
    {11, "nbsf", "backward space file to BOF"},
    {12, "load", "Load media"},
    {13, "unload", "Unload media"},
    {14, "lock", "Prevent media removal"},
    {15, "unlock", "Allow media removal"},
    {100, "store", "Store from drive to loaction <count>"},
    {101, "fetch", "Load from loaction <count> to drive"},
    {102, "import", "Import tape in to location <count>"},
    {103, "export", "Export tape from location <count>"},
    {104, "move", "Move from <src> to <dest>"},
    {-1, "", ""},
};

// Indexed by the SCSI element type code, 1 to 4 in a status page; tapeElemStat checks that range
// before it looks up a name.
const char* const elemTypes[] = {"All", "Medium Transport Element", "Storage Element", "Import/Export Element",
                                 "Data Transfer Element"};

}  // extern "C"

namespace {

constexpr int kDirIn = 1, kDirOut = 2;
constexpr int kSenseLen = 252;

SEM_ID tapeMutex;
ITL* lastItl;  // the nexus of the last command, whose sense is asked

// Sends a command and notes its nexus first, so that a following tapeSenseCheck asks the same
// device. Gives 0 for good status, a SCSI status such as 2 (check condition) or 8 (busy), or a
// negative code. The note is shared, hence the lock must cover both the command and its sense
// request.
int cmd(ITL* itl, const UINT8* cdb, int len, void* buf, int n, int dir) {
    lastItl = itl;
    return tcodeCmd(itl, cdb, len, buf, n, dir, tcodeTimeout);
}

// The guard of a command on the shared state.
struct Guard {
    // Remembers whether the lock was obtained, so that the destructor does not give back a
    // semaphore this task did not take.
    bool held;
    Guard() : held(tapeLock() == 0) {}
    ~Guard() {
        if (held) tapeUnlock();
    }
};

// Allocates buf_1 on the first call and just confirms it on later ones, so repeated selections
// reuse the same memory.
bool haveBuffer() {
    if (buf_1) return true;
    buf_1 = static_cast<UINT8*>(ioMalloc(TAPE_BUF_SIZE));
    if (!buf_1) perror("ioMalloc");
    return buf_1 != nullptr;
}

// The status report of the selections' MODE SENSE.
int modeSenseStatus(int r) {
    switch (r) {
    case -2: printf("tape_MS: No SCSI Status Returned\n"); return -1;
    case -1: perror("scSnoCmd"); return -1;
    case 2: printf("Check Status returned\n"); return tapeSenseCheck();
    case 8: printf("BUSY status Returned - Try Later\n"); return -1;
    case 0x18: printf("Reservation Conflict - Try Later\n"); return -1;
    default: printf("%d returned by vcmCmdEntry\n", r); return -1;
    }
}

// Selects the drive, reads its mode parameters, then writes them back with buffered mode and the
// wanted block length. The pair is tried up to three times, so a condition a device reports once,
// such as a unit attention, need not end the selection.
int select(int index, int fixed, bool setFixed) {
    tape_index = index;
    tape_itl = t_itlGet(index);
    if (!tape_itl) {
        printf("No device\n");
        return -1;
    }
    if (!haveBuffer()) return -1;
    int result = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        // MODE SENSE(6) for 12 bytes: a 4-byte header and one 8-byte block descriptor, the same
        // layout that MODE SELECT sends back below.
        static const UINT8 sense[6] = {0x1A, 0, 0, 0, 0x0C, 0};
        memset(buf_1, 0, 12);
        int r = cmd(tape_itl, sense, 6, buf_1, 12, kDirIn);
        if (r != 0) {
            result = modeSenseStatus(r);
            continue;
        }
        // The buffered mode sits in bits 4 to 6 of the device-specific byte. The mask drops bit 7,
        // write protect: 0x90 >> 4 is 9, and 9 & 7 gives 1, Buffered.
        int mode = buf_1[2] >> 4 & 7;
        if (mode == 0) printf("Non-Buffered  ");
        else if (mode == 1) printf("Buffered  ");
        else if (mode == 2) printf("Dual-Host Buffered  ");
        else printf("Mode %02xh  ", buf_1[2]);
        printf("Medium %02xh  ", buf_1[1]);
        printf("Density %02xh  ", buf_1[4]);
        // Block length is a 24-bit big-endian number at the end of the descriptor: bytes 00 02 00
        // mean 512.
        int len = buf_1[9] << 16 | buf_1[10] << 8 | buf_1[11];
        UINT32 size = setFixed ? (UINT32)fixed : 0;
        if (setFixed) {
            printf("Block Length %d ", len);
            printf("Setting to Buffered and Block Size of %d bytes\n", fixed);
        } else {
            printf("Block Length %d (reset to 0)\n", len);
        }
        tape_block_size = (int)size;
        // The sense reply is edited in place. The length and medium type bytes are cleared for the
        // select, 0x10 asks for buffered mode 1, and the descriptor length and density code go
        // back as the drive reported them.
        buf_1[0] = buf_1[1] = 0;
        buf_1[2] = 0x10;
        buf_1[9] = (UINT8)(size >> 16);
        buf_1[10] = (UINT8)(size >> 8);
        buf_1[11] = (UINT8)size;
        // MODE SELECT(6) with the page format bit; its parameter length of 12 must match the byte
        // count given to cmd.
        static const UINT8 select6[6] = {0x15, 0x10, 0, 0, 0x0C, 0};
        r = cmd(tape_itl, select6, 6, buf_1, 12, kDirOut);
        if (r == 0) {
            result = 0;
            break;
        }
        result = r == 2 ? tapeSenseCheck() : -1;
    }
    // Reached once a nexus and a buffer were found, even if the mode commands failed. A changer
    // picked earlier through chgSet is left alone, since its index is then no longer negative.
    if (chg_index < 0) {
        chg_index = index;
        chg_itl = tape_itl;
    }
    return result;
}

// SCSI fields are big-endian whatever the processor's order: 300 is stored as 01 2C.
void put16(UINT8* p, int v) {
    p[0] = (UINT8)(v >> 8);
    p[1] = (UINT8)v;
}

// Turns a command status into an operation result: 0 for good, the result of tapeSenseCheck after
// a check condition, and 1 for other outcomes, so busy and a missing status look alike to the
// caller.
int opResult(int r) { return r == 0 ? 0 : r == 2 ? tapeSenseCheck() : 1; }

int tapeCmdLocked(int op, int count, int addr, int trans);

// Sends a prepared 6-byte command that has no data phase, hence the zero length and direction.
int runTape(const UINT8* cdb) {
    if (!tape_itl) {
        printf("No tape drive selected\n");
        return -1;
    }
    return opResult(cmd(tape_itl, cdb, 6, buf_1, 0, 0));
}

// MOVE MEDIUM, with transport, source and destination element addresses at bytes 2, 4 and 6. For
// move(0, 16, 3) bytes 4 to 7 are 00 10 00 03; transport 0 asks for the changer's default arm.
int move(int transport, int source, int dest) {
    if (!chg_itl) {
        printf("No changer selected\n");
        return -1;
    }
    UINT8 cdb[12] = {0xA5};
    put16(cdb + 2, transport);
    put16(cdb + 4, source);
    put16(cdb + 6, dest);
    return opResult(cmd(chg_itl, cdb, 12, nullptr, 0, 0));
}

// Builds the command for one operation, with the lock already held by the caller. Tape cases fill
// c and fall out to runTape; changer cases return through move. For operation 104, count is the
// source, addr the destination and trans the transport element.
int tapeCmdLocked(int op, int count, int addr, int trans) {
    UINT8 c[6] = {};
    // SPACE takes a signed 24-bit count, and code picks blocks (0) or filemarks (1). Going back,
    // the count is negated in two's complement: 3 becomes FF FF FD. Going forward, the count is
    // held in the last byte, which covers 0 to 255.
    auto space = [&](int code, int n, bool back) {
        c[0] = 0x11;
        c[1] = (UINT8)code;
        UINT32 v = back ? (UINT32)(-n) & 0xFFFFFF : (UINT32)(n & 0xFF);
        if (back) {
            c[2] = (UINT8)(v >> 16);
            c[3] = (UINT8)(v >> 8);
        }
        c[4] = (UINT8)v;
    };
    // LOAD UNLOAD tells its variants apart by byte 4: bit 0 loads, bit 1 retensions. Operations 6
    // and 13 both pass 0 and so send the same command.
    auto loadUnload = [&](int b4) {
        c[0] = 0x1B;
        c[4] = (UINT8)b4;
    };
    switch (op) {
    case 0: printf("mt: Write %d filemarks\n", count); c[0] = 0x10; c[4] = (UINT8)count; break;
    case 1: printf("mt: Forward space %d filemarks\n", count); space(1, count, false); break;
    case 2: printf("mt: Backward space %d filemarks\n", count); space(1, count, true); break;
    case 3: printf("mt: Forward space %d records\n", count); space(0, count, false); break;
    case 4: printf("mt: Backward space %d records\n", count); space(0, count, true); break;
    case 5: printf("mt: Rewind\n"); c[0] = 0x01; break;
    case 6: printf("mt: Offline\n"); loadUnload(0); break;
    // Succeeds without contacting the device, matching the shortcut in tapeCmd for when nothing is
    // selected.
    case 7: return 0;
    case 8: printf("mt: Retention\n"); loadUnload(2); break;
    // A nonzero count sets the LONG bit, which erases the rest of the tape; with count 0 the drive
    // does a short erase.
    case 9: printf("mt: Erase\n"); c[0] = 0x19; c[1] = count ? 1 : 0; break;
    case 10: printf("mt: EOM\n"); loadUnload(4); break;
    case 11: {
        printf("mt: Back to beginning of file\n");
        // Goes back over the filemark before the current file, then forward over that same mark,
        // which leaves the tape at the file's first block. If the first step reports a failure the
        // forward step is skipped.
        int r = tapeCmdLocked(2, 1, 0, 0);
        return r == 0 ? tapeCmdLocked(1, 1, 0, 0) : r;
    }
    case 12: printf("mt: Load\n"); loadUnload(1); break;
    case 13: printf("mt: Unload\n"); loadUnload(0); break;
    case 14: printf("mt: Lock\n"); c[0] = 0x1E; c[4] = 1; break;
    case 15: printf("mt: Unlock\n"); c[0] = 0x1E; break;
    // Element 16 is taken as the drive's address here and in operation 101. A changer that numbers
    // its drive otherwise needs operation 104 with explicit addresses.
    case 100: printf("mc: Store tape to location %d\n", count); return move(0, 16, count);
    case 101: printf("mc: Load tape from location %d\n", count); return move(0, count, 16);
    case 102: printf("mc: Import tape to location %d\n", count); return move(0, tape_import & 0xFF, count);
    case 103: printf("mc: Export tape from location %d\n", count); return move(0, count, tape_export & 0xFF);
    case 104: printf("mc: Move tape from %d to %d\n", count, addr); return move(trans, count, addr);
    default: printf("mt: unknown %d\n", op); return -1;
    }
    return runTape(c);
}

}  // namespace

extern "C" {

// Creates the mutex on first use. The second test, made with task switching off, keeps two first
// callers from each creating one; the test before it spares later calls the taskLock. The mutex
// must be given back by the task that took it.
int tapeLock(void) {
    if (!tapeMutex) {
        taskLock();
        if (!tapeMutex) tapeMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
        taskUnlock();
    }
    return tapeMutex && semTake(tapeMutex, WAIT_FOREVER) == OK ? 0 : -1;
}

void tapeUnlock(void) {
    if (tapeMutex) semGive(tapeMutex);
}

// Fetches and prints the sense data of the last command sent through cmd. Call it before another
// such command, or the answer concerns a different one. The result is what scsiPrintSense gives,
// which rw6 and ttInq use as the count not transferred, or -1 when no command was sent yet, memory
// ran out or the request failed.
int tapeSenseCheck(void) {
    if (!lastItl) return -1;
    UINT8* sense = static_cast<UINT8*>(amemalloc(kSenseLen, AMEM_IO));
    if (!sense) {
        perror("amemalloc");
        return -1;
    }
    memset(sense, 0, kSenseLen);
    int r = testReqSense(lastItl, sense, kSenseLen);
    int residue = r == 0 ? scsiPrintSense(sense) : -1;
    amemfree(sense);
    return residue;
}

// Selects with block length 0, that is variable-length blocks, so later transfers give their size
// in bytes.
int tapeSet(int index) {
    Guard g;
    return select(index, 0, false);
}

// The limit is that of the 24-bit block length field in the mode descriptor. An out-of-range size
// is refused before the current selection is touched.
int tapeSetFixed(int index, int size) {
    if (size < 0 || size > 0xFFFFFF) return -1;
    Guard g;
    return select(index, size, true);
}

// Sends nothing to the device; it just looks up the nexus. The buffer is obtained here as well
// because tapeCmd and tapeElemStat refuse to run without it, even if no tape was ever selected.
int chgSet(int index) {
    Guard g;
    chg_index = index;
    chg_itl = t_itlGet(index);
    if (!chg_itl) {
        printf("No device\n");
        return -1;
    }
    return haveBuffer() ? 0 : -1;
}

int tapeCmd(int op, int count, int addr, int trans) {
    Guard g;
    // Checks the nexus that the operation's range will use. Operation 7 still succeeds with no
    // device, and unknown codes pass on to tapeCmdLocked, which reports them.
    if (!buf_1 || (op < 100 && !tape_itl) || (op >= 100 && op <= 104 && !chg_itl)) {
        if (op == 7) return 0;
        if ((op >= 0 && op <= 15) || (op >= 100 && op <= 104)) {
            printf("No device selected\n");
            return -1;
        }
    }
    return tapeCmdLocked(op, count, addr, trans);
}

// Looks for an exact name and hands its code to tapeCmd, which takes the lock. A null name matches
// nothing and ends as an invalid opcode.
int mt(char* name, int count, int addr, int trans) {
    for (const TapeOp* o = tape_op_list; o->opcode >= 0; o++) {
        if (name && strcmp(name, o->name) == 0) return tapeCmd(o->opcode, count, addr, trans);
    }
    printf("Invalid Opcode\n");
    return -1;
}

// Polls with TEST UNIT READY up to five times. A unit attention just uses up a try, a drive that
// wants an initializing command is sent a load, and any other condition ends the poll with -1, as
// does running out of tries.
int tape_make_ready(void) {
    Guard g;
    if (!tape_itl) {
        printf("No device selected\n");
        return -1;
    }
    for (int k = 0; k < 5; k++) {
        static const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
        // This command bypasses cmd to use its own short timeout, so the nexus has to be noted by
        // hand.
        lastItl = tape_itl;
        // A second at most; a command still out then keeps its own SNO.
        int r = tcodeCmd(tape_itl, tur, 6, nullptr, 0, 0, 1);
        if (r == 0) return 0;
        if (r != 2) {
            printf("Status %d in Make Ready\n", r);
            return -1;
        }
        UINT8* sense = static_cast<UINT8*>(amemalloc(kSenseLen, AMEM_IO));
        if (!sense) {
            perror("amemalloc");
            return -1;
        }
        memset(sense, 0, kSenseLen);
        int st = testReqSense(tape_itl, sense, kSenseLen);
        if (st == 0) scsiPrintSense(sense);
        // The bytes are copied out because the sense buffer is freed before they are judged. key
        // has the flag bits masked off, while b2 keeps the whole byte.
        int b2 = sense[2], key = sense[2] & 0x0F, asc = sense[12], ascq = sense[13];
        amemfree(sense);
        // Sense 02/04/02 means not ready, initializing command required. The load is sent and its
        // result ignored, as the next TEST UNIT READY shows whether it helped.
        if (st == 0 && b2 == 2 && asc == 0x04 && ascq == 0x02) {
            tapeCmdLocked(12, 0, 0, 0);
            continue;
        }
        if (st == 0 && key == 6) continue;
        printf("Sense %02xh/%02xh/%02xh\n", key, asc, ascq);
        return -1;
    }
    return -1;
}

namespace {

// READ ELEMENT STATUS into buf; byte6 carries the device identifier flag.
int readElements(UINT8* buf, int len, int type, int start, int count, int byte6) {
    if (!buf || len < 0) return -1;
    if (!chg_itl) {
        printf("No changer selected\n");
        return -1;
    }
    int n = len > TAPE_BUF_SIZE ? TAPE_BUF_SIZE : len;
    // One byte is allocated for a zero length, so that the request does not depend on what
    // ioMalloc does with 0.
    UINT8* io = static_cast<UINT8*>(ioMalloc(n > 0 ? n : 1));
    if (!io) {
        perror("ioMalloc");
        return -1;
    }
    memset(io, 0, (size_t)(n > 0 ? n : 1));
    UINT8 cdb[12] = {0xB8, (UINT8)type};
    put16(cdb + 2, start);
    put16(cdb + 4, count);
    cdb[7] = (UINT8)(n >> 16);
    cdb[8] = (UINT8)(n >> 8);
    cdb[9] = (UINT8)n;
    cdb[6] = (UINT8)byte6;
    int r = cmd(chg_itl, cdb, 12, io, n, kDirIn);
    if (r == 0) memcpy(buf, io, (size_t)n);
    ioFree(io);
    return r;
}

}  // namespace

int sendRES(UINT8* buf, int len, int type, int start, int count) {
    return readElements(buf, len, type, start, count, 0);
}

int sendRESIds(UINT8* buf, int len, int type, int start, int count) {
    return readElements(buf, len, type, start, count, 0x01);
}

// Runs one tape operation on another device without changing the selection: tape_itl is swapped
// while the lock is held and put back afterwards, null included. Changer codes are refused because
// they would go to chg_itl instead.
int tapeCmdOn(int index, int op, int count) {
    Guard g;
    if (op < 0 || op > 15) {
        printf("mt: unknown %d\n", op);
        return -1;
    }
    ITL* itl = t_itlGet(index);
    if (!itl) {
        printf("No device\n");
        return -1;
    }
    if (!haveBuffer()) return -1;
    ITL* kept = tape_itl;
    tape_itl = itl;
    int r = tapeCmdLocked(op, count, 0, 0);
    tape_itl = kept;
    return r;
}

// Reads the status of the changer's elements, prints a line for each descriptor read and learns
// the import and export addresses on the way. Returns the number of lines shown, 0 when the
// changer reports no elements, or -1 on failure.
int tapeElemStat(void) {
    Guard g;
    if (!chg_itl || !buf_1) {
        printf("No changer selected\n");
        return -1;
    }
    int r = -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        // READ ELEMENT STATUS for every type from address 0, up to 512 elements (02 00) in at most
        // 2048 bytes (00 08 00).
        static const UINT8 res[12] = {0xB8, 0, 0, 0, 0x02, 0, 0, 0, 0x08, 0, 0, 0};
        memset(buf_1, 0, TAPE_BUF_SIZE);
        r = cmd(chg_itl, res, 12, buf_1, TAPE_BUF_SIZE, kDirIn);
        if (r == 0) break;
    }
    if (r == 2) {
        tapeSenseCheck();
        return -1;
    }
    if (r != 0) {
        printf("Status %02xh returned\n", r);
        return -1;
    }
    const UINT8* d = buf_1;
    // The 8-byte header gives the first element address, the element count and the byte count of
    // the pages that follow, the last as a 24-bit number.
    int first = d[0] << 8 | d[1], count = d[2] << 8 | d[3];
    int bytes = d[5] << 16 | d[6] << 8 | d[7];
    printf("First %d, Elements %d, Length %d\n", first, count, bytes);
    if (count == 0) {
        printf("No Elements\n");
        return 0;
    }
    int end = 8 + bytes;
    // The device's byte count may exceed what the buffer holds, so the walk is bounded by the
    // smaller of the two.
    if (end > TAPE_BUF_SIZE) end = TAPE_BUF_SIZE;
    int shown = 0;
    // Pages follow one another, each an 8-byte header and then descriptors of dlen bytes. With
    // dlen 16 and pbytes 64, the page at 8 has descriptors at 16, 32, 48 and 64, and the next page
    // starts at 80.
    for (int page = 8; page + 8 <= end;) {
        int type = d[page];
        int dlen = d[page + 2] << 8 | d[page + 3];
        int pbytes = d[page + 5] << 16 | d[page + 6] << 8 | d[page + 7];
        if (type >= 1 && type <= 4) printf("%s\n", elemTypes[type]);
        else printf("Type %d\n", type);
        int pend = page + 8 + pbytes;
        if (pend > end) pend = end;
        // The loop below reads up to x[11], so a descriptor needs at least 12 bytes. The test also
        // stops a zero dlen from looping forever.
        if (dlen < 12) break;  // descriptors too short to read
        for (int e = page + 8; e + dlen <= pend; e += dlen) {
            const UINT8* x = d + e;
            int addr = x[0] << 8 | x[1];
            printf("  %d ", addr);
            printf(x[2] & 1 ? "Full  " : "Empty ");
            // Bits 0x10 and 0x20 mark an element that allows export or import. If several carry
            // the flag, the last one read is kept.
            if (x[2] & 0x10) tape_export = addr;
            if (x[2] & 0x20) tape_import = addr;
            if (x[2] & 0x04) printf("Exeption: Sense %02xh/%02xh ", x[4], x[5]);
            if (x[9] & 0x08) printf("Source %d ", x[10] << 8 | x[11]);
            if (type == 4) printf("SCSI Flags %02xh ID %02xh ", x[6], x[7]);
            printf("\n");
            shown++;
        }
        page += 8 + pbytes;
        if (pbytes <= 0) break;
    }
    return shown;
}

int tapeCmdHelp(void) {
    printf("tapeCmd(cmd, count)\n");
    printf("mt(\"str\", count )\n");
    printf("cmd str\n");
    for (const TapeOp* o = tape_op_list; o->opcode >= 0; o++) printf("%3d %6.6s - %s\n", o->opcode, o->name, o->help);
    return 0;
}

int mtHelp(void) { return tapeCmdHelp(); }

}  // extern "C"

// ---- tape data, inquiry and display

extern "C" {

// Block size of the current variable-length test. writeRec, checkRec and rateLine read it, so it
// must be set, and the buffer sized to it, before they are called.
int buf_size = 0;

}  // extern "C"

namespace {

// Largest value of the 24-bit length field in READ(6) and WRITE(6).
constexpr int kMaxTransfer = 0xFFFFFF;

// READ(6) or WRITE(6) of len bytes through buf; fixed: count blocks.
int rw6(char* buf, int n, int dir, bool fixed) {
    if (!tape_itl) {
        printf("No tape Selected\n");
        errno = EIO;
        return -1;
    }
    if (n < 0 || n > kMaxTransfer) {
        errno = EINVAL;
        return -1;
    }
    // Multiplied in 64 bits so that a large request is refused instead of wrapping: 70000 blocks
    // of 65536 bytes are 4587520000, beyond INT_MAX.
    long long want = fixed ? (long long)n * tape_block_size : n;
    if (want < 0 || want > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    int bytes = (int)want;
    UINT8 cdb[6] = {(UINT8)(dir ? 0x0A : 0x08), (UINT8)(fixed ? 1 : 0), (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0};
    int r = cmd(tape_itl, cdb, 6, buf, bytes, dir ? kDirOut : kDirIn);
    int result;
    if (r == 0) {
        result = bytes;
    } else if (r == 2) {
        int residue = tapeSenseCheck();
        // The residue is in the units of the command, blocks when fixed and bytes otherwise.
        // Asking for 32768 bytes with a residue of 31744 gives 1024; asking for 10 blocks of 512
        // with a residue of 3 gives 7 * 512 = 3584.
        result = residue < 0 ? residue : fixed ? (n - residue) * tape_block_size : n - residue;
    } else if (r == -2) {
        printf("tapeRw: No SCSI Status Returned\n");
        result = -1;
    } else {
        printf("Status %02xh returned\n", r);
        result = -1;
    }
    if (result != bytes) errno = EIO;
    return result;
}

// A transfer buffer of size bytes: buf_1 when it fits, else one of its own.
char* transferBuffer(int size, bool* own) {
    *own = size > TAPE_BUF_SIZE;
    // Callers must free the result just when own is set, since buf_1 stays in use. They also check
    // for null, which covers both a failed allocation and a buf_1 not yet allocated.
    if (!*own) return reinterpret_cast<char*>(buf_1);
    char* b = static_cast<char*>(ioMalloc(size));
    if (!b) perror("ioMalloc");
    return b;
}

// Whole kilobytes and seconds: 100 blocks of 32768 bytes count as 3200 Kbytes. A run of less than
// a second prints -1 as its rate, which avoids a division by zero.
void rateLine(int blocks, time_t start) {
    int kbytes = buf_size / 1024 * blocks;
    long secs = (long)(time(nullptr) - start);
    printf("%d Kbytes in %d seconds: %d KBPS\n", kbytes, (int)secs, secs > 0 ? (int)(kbytes / secs) : -1);
}

// tapeWriteFixed and tapeReadFixed work in buf_1, so the whole transfer, blocks times block
// length, has to fit there.
int fixedFits(int count) {
    if (count < 0 || (long long)count * tape_block_size > TAPE_BUF_SIZE) {
        printf("Transfer of %d blocks does not fit the %d-byte buffer\n", count, TAPE_BUF_SIZE);
        return 0;
    }
    return 1;
}

void hexDump(const UINT8* p, int n) {
    for (int k = 0; k < n; k++) {
        if (k % 8 == 0) printf("%s%02xh: ", k ? "\n" : "", k);
        printf("%02xh ", p[k]);
    }
    printf("\n");
}

// Asks for 36 bytes, the standard inquiry data up to the end of the revision field, or for one
// vital product data page if evpd is set. Returns 0 when the data was printed, or after a check
// condition the bytes received.
int ttInq(int evpd, int page, ITL* itl) {
    if (!itl || !buf_1) {
        printf("No device selected\n");
        return -1;
    }
    UINT8 cdb[6] = {0x12, (UINT8)(evpd ? 1 : 0), (UINT8)page, 0, 36, 0};
    memset(buf_1, 0, 36);
    int r = cmd(itl, cdb, 6, buf_1, 36, kDirIn);
    if (r == 2) {
        int residue = tapeSenseCheck();
        return residue < 0 ? residue : 36 - residue;
    }
    if (r != 0) {
        printf("Status %02xh returned\n", r);
        return -1;
    }
    const UINT8* d = buf_1;
    printf("inq_dtype:   %02xh\n", d[0]);
    if (!evpd) {
        printf("inq_rmb_dtm: %02xh\n", d[1]);
        printf("inq_version: %02xh\n", d[2]);
        printf("inq_rdf:     %02xh\n", d[3]);
        printf("inq_len:     %02xh\n", d[4]);
        printf("inq_options: %02xh\n", d[7]);
        printf("inq_vid:    \"%8.8s\"\n", reinterpret_cast<const char*>(d + 8));
        printf("inq_pid:    \"%16.16s\"\n", reinterpret_cast<const char*>(d + 16));
        printf("inq_rev:    \"%4.4s\"\n", reinterpret_cast<const char*>(d + 32));
        return 0;
    }
    printf("EVPD Page %02xh : ", d[1]);
    int plen = d[3] < 32 ? d[3] : 32;  // of the 36 bytes read
    if (d[1] == 0) {
        printf("Supported Pages: ");
        if (plen == 0) printf("None\n");
        for (int k = 0; k < plen; k++) printf("%02xh ", d[4 + k]);
        if (plen) printf("\n");
    } else if ((d[1] >= 1 && d[1] <= 0x7F) || d[1] == 0x82) {
        printf(d[1] == 0x82 ? "Operating Definition\n" : "\n");
        // The text starts after a 5-byte prefix, leaving 31 of the 36 bytes. Zero bytes separate
        // strings and print as line ends. What the page holds past the text is dumped in hex: with
        // plen 20 and tlen 10, that is 9 bytes from offset 15.
        int tlen = d[4] < 31 ? d[4] : 31;
        for (int k = 0; k < tlen; k++) printf("%c", d[5 + k] ? d[5 + k] : '\n');
        printf("\n");
        if (5 + tlen < 4 + plen) hexDump(d + 5 + tlen, 4 + plen - 5 - tlen);
    } else {
        printf("\n");
        hexDump(d + 4, plen);
    }
    return 0;
}

}  // namespace

extern "C" {

int tapeRw(char* buf, int size, int dir) {
    if (!buf) return -1;
    Guard g;
    return rw6(buf, size, dir, false);
}

// count is in blocks, so the caller's buffer must hold count times tape_block_size bytes.
int tapeRwF(char* buf, int count, int dir) {
    if (!buf) return -1;
    Guard g;
    return rw6(buf, count, dir, true);
}

int tapeWriteFixed(int count) {
    Guard g;
    // Without a selected tape this call moves nothing; it has rw6 print its message and set errno.
    if (!buf_1 || !tape_itl) return rw6(nullptr, 0, 1, true);
    if (!fixedFits(count)) return -1;
    rw6(reinterpret_cast<char*>(buf_1), count, 1, true);
    return 0;
}

int tapeReadFixed(int count) {
    Guard g;
    if (!buf_1 || !tape_itl) return rw6(nullptr, 0, 0, true);
    if (!fixedFits(count)) return -1;
    rw6(reinterpret_cast<char*>(buf_1), count, 0, true);
    return 0;
}

int tapeWrite(int count, int size) {
    // In fixed mode size is ignored and the block length of the selection applies. This branch
    // comes before the Guard because tapeWriteFixed takes the lock itself.
    if (tape_block_size) return tapeWriteFixed(count) == 0 ? 0 : -1;
    Guard g;
    if (!tape_itl) return rw6(nullptr, 0, 1, false);
    buf_size = size > 0 ? size : 32768;
    if (buf_size > kMaxTransfer) return -1;
    bool own;
    char* b = transferBuffer(buf_size, &own);
    if (!b) return -1;
    memset(b, 0, (size_t)buf_size);
    if (count == 0) printf("Write to End Of Tape\n");
    time_t start = time(nullptr);
    int blocks = 0;
    // A count of 0 writes until a block does not go out whole, normally at the end of the tape.
    // The first byte carries the block number modulo 256, so block 257 is tagged 1.
    while (count == 0 || blocks < count) {
        b[0] = (char)blocks;
        if (rw6(b, buf_size, 1, false) != buf_size) break;
        blocks++;
    }
    rateLine(blocks, start);
    // Two filemarks in a row are the customary sign of the end of recorded data.
    tapeCmdLocked(0, 2, 0, 0);
    printf("Done\n");
    if (own) ioFree(b);
    return blocks;
}

int tapeRead(int count, int size) {
    if (tape_block_size) return tapeReadFixed(count) == 0 ? 0 : -1;
    Guard g;
    if (!tape_itl) return rw6(nullptr, 0, 0, false);
    buf_size = size > 0 ? size : 32768;
    if (buf_size > kMaxTransfer) return -1;
    bool own;
    char* b = transferBuffer(buf_size, &own);
    if (!b) return -1;
    if (count == 0) printf("Read to End Of Tape\n");
    time_t start = time(nullptr);
    int blocks = 0;
    while (count == 0 || blocks < count) {
        int n = rw6(b, buf_size, 0, false);
        // Zero means a filemark was met, so reading stops there as well as on an error, even with
        // count 0. A shorter block is reported and still counted.
        if (n <= 0) break;
        if (n != buf_size) printf("%d bytes returned\n", n);
        blocks++;
    }
    rateLine(blocks, start);
    if (own) ioFree(b);
    return blocks;
}

int tapeInq(int evpd, int page) {
    Guard g;
    return ttInq(evpd, page, tape_itl);
}

int chgInq(int evpd, int page) {
    Guard g;
    return ttInq(evpd, page, chg_itl);
}

int tapeDisp(char* format, int a1, int a2, int a3, int a4, int a5, int a6) {
    Guard g;
    if (!tape_itl) {
        printf("No tape Selected\n");
        return -1;
    }
    char text[64] = {};
    // The operator's format with its integer arguments; a format asking for
    // anything but integers and characters is shown as it is.
    bool ints = true;
    // Checks the format before snprintf uses it with integer arguments. From each percent sign p
    // moves over flags and width to the conversion: "%02d" lands on d and passes, while "%s", a
    // precision or a length modifier fails. The break keeps p from stepping past the end of a
    // string that finishes in a bare percent sign.
    for (const char* p = format ? format : ""; *p && ints; p++) {
        if (*p != '%') continue;
        p += strspn(p + 1, "-+ #0123456789") + 1;
        ints = *p && strchr("diuxXc%", *p);
        if (!*p) break;
    }
    if (ints)
        snprintf(text, sizeof text, format ? format : "", a1, a2, a3, a4, a5, a6);
    else
        snprintf(text, sizeof text, "%s", format);
    // An 8-byte header and 16 characters of text, 24 in total as the command's length byte 0x18
    // says. Longer text is cut and shorter text is followed by zeros.
    UINT8* p = static_cast<UINT8*>(ioMalloc(24));
    if (!p) {
        perror("ioMalloc");
        return -1;
    }
    memset(p, 0, 24);
    p[1] = 0x10;
    p[7] = 0x10;
    memcpy(p + 8, text, strnlen(text, 16));
    static const UINT8 c0[6] = {0xC0, 0, 0, 0, 0x18, 0};
    int r = cmd(tape_itl, c0, 6, p, 24, kDirOut);
    ioFree(p);
    return r;
}

int quantumEp(int useTape) {
    int lun = useTape ? tape_index : chg_index;
    UINT8* b = static_cast<UINT8*>(ioCalloc(1, 10240));
    if (!b) {
        perror("ioCalloc");
        return -1;
    }
    int r = tModeSense(lun, 0x3E, reinterpret_cast<char*>(b), 10240, 1);
    if (r == 0) {
        int sdl = b[0] << 8 | b[1], bdl = b[6] << 8 | b[7];
        int rem = sdl - (bdl + 3);
        printf("SDL %d, BDL %d, Remaining %d\n", sdl, bdl, rem);
        // Keeps the printing inside the 10240-byte buffer whatever lengths the device reports; a
        // negative remainder prints nothing.
        if (rem > 10240 - (bdl + 6)) rem = 10240 - (bdl + 6);
        for (int k = 0; k < rem; k++) printf("%c", b[bdl + 6 + k]);
        printf("\n");
    }
    ioFree(b);
    return r;
}

int setCompression(int index, int value) {
    char* b = static_cast<char*>(ioCalloc(1, 512));
    if (!b) {
        perror("ioCalloc");
        return -1;
    }
    // Its result is ignored: the command gives a pending unit attention the chance to be reported
    // here instead of failing the mode sense.
    tTur(index);
    int r = tModeSense(index, 0x10, b, 28, 1);
    if (r != 0) {
        printf("tModeSense fails for device %d\n", index);
    } else if ((UINT8)b[12] != 0x10) {
        printf("Bad data on Mode Sense\n");
        r = -1;
    } else {
        b[0] = 0;
        b[1] = 0;
        b[2] = 0x10;
        b[3] = 0x08;
        b[12] = 0x10;
        // Offset 26 is byte 14 of the device configuration page, the compression selection. The
        // other page bytes go back as they were read.
        b[26] = (char)value;
        r = tModeSelect(index, b, 28, 0);
        if (r != 0) printf("Mode Select fails for device %d", index);
    }
    ioFree(b);
    return r;
}

int dsp(const char* buf, int len) {
    if (!buf || len < 0) return 0;
    for (int k = 0; k < len; k++) printf("%c", buf[k]);
    printf("\n");
    return len;
}

int tapeHelp(void) {
    static const char* const lines[] = {
        "Tape Test commands:\n",
        "tapeSet(index)               - Set Tape Device\n",
        "tapeWrite(count, block_size) - Write <count> blocks of <block_size> bytes\n",
        "tapeRead(count, block_size)  - Read <count> blocks of <block_size> bytes\n",
        "tapeTest(buf_size)           - Run motion and write/read test\n",
        "tapeRw(buf, size, dir)       - R/W from <buf> for <size> bytes\n",
        "                               dir is O_RDONLY or OWRONLY \n",
        "tapeDisp(str )               - Display <str> on front panel (Kor 7Q41 only)\n",
        "tapeInq(evpd, page)          - Issue an Inquiry\n",
        "tapeCmd(command, count, addr, trans)  - See tapeCmdHelp\n",
        "mt(str, count, addr, trans )          - See mtHelp\n",
        "startTWT(count, size, luns... - Up to 6 luns may be used\n",
        "startTRT(count, size, luns... - Up to 6 luns may be used\n",
    };
    for (const char* l : lines) printf("%s", l);
    return 0;
}

}  // extern "C"

// ---- record, compare and speed tests

extern "C" {

// Run flag shared by the speed tasks. A task that finishes its loop clears it, which stops the
// others too, so that their figures cover about the same period; clearing it by hand ends a run
// early.
int tapeSpeedGo = 0;
// One buffer per device, so that tasks running together do not share data. They are obtained by
// the first run and kept for later ones.
char* Tbuf[7];  // slots 1 to 6

}  // extern "C"

namespace {

constexpr int kSpeedBuf = 2097152;

// Tags each record with its number in the first byte. It goes on after a failed write, so one
// error does not leave out the remaining records.
bool writeRec(char* b, int first, int last) {
    printf("Write records %d through %d\n", first, last);
    bool ok = true;
    for (int id = first; id <= last; id++) {
        b[0] = (char)id;
        if (rw6(b, buf_size, 1, false) != buf_size) {
            printf("writeRec: Error ");
            ok = false;
        }
    }
    return ok;
}

// 0 when record id reads back (id 0: the filemark), else 1.
int checkRec(char* b, int id) {
    printf("read block for ID %d\n", id);
    // Clears the tag left by an earlier record, so that a read which delivers nothing new cannot
    // pass as a match.
    b[0] = 0;
    int n = rw6(b, buf_size, 0, false);
    if (n < 0) {
        perror("checkRec:");
        return 1;
    }
    if (n == 0) {
        if (id == 0) return 0;
        printf("Read returns no data\n");
        return 1;
    }
    if ((UINT8)b[0] != (UINT8)id) {
        printf("check failed; should be %d is %d\n", id, (UINT8)b[0]);
        return 1;
    }
    return 0;
}

// Task arguments are integers, so the buffer address travels as one and is turned back into a
// pointer here.
int speedTask(int lun, int count, int size, int write, int buffer) {
    return tapeSpeedTest(lun, count, size, write, reinterpret_cast<char*>(static_cast<intptr_t>(buffer)));
}

// Obtains the buffers, makes every named device ready and rewinds it, waits for the operator, and
// then starts one task per device, so that they begin together. A zero in luns means an unused
// place. Returns 0 when started, 1 when the operator quits, -1 on failure.
int startSpeed(int count, int size, const int* luns, bool write) {
    if (size > kSpeedBuf || size <= 0) {
        printf("Max Size is %d\n", kSpeedBuf);
        return -1;
    }
    for (int k = 1; k <= 6; k++) {
        if (Tbuf[k]) continue;
        Tbuf[k] = static_cast<char*>(lbufPoolGet(kSpeedBuf));
        if (!Tbuf[k]) {
            printf("Buffer allocations failed\n");
            return -1;
        }
        memset(Tbuf[k], 0, kSpeedBuf);
    }
    if (write) tapeSpeedGo = 1;
    for (int k = 0; k < 6; k++) {
        if (!luns[k]) continue;
        // Selects variable-length blocks, which the commands of tapeSpeedTest rely on. The last
        // device prepared remains the selected one.
        tapeSet(luns[k]);
        if (tape_make_ready() != 0) {
            printf("Could not make dev %d ready\n", luns[k]);
            return -1;
        }
        if (tapeCmd(5, 0, 0, 0) != 0) {
            printf("Could not Rewind dev %d\n", luns[k]);
            return -1;
        }
    }
    if (pollWait() != 0) return 1;
    // The flag must be set before the tasks are spawned, or their loops would end at once.
    if (!write) tapeSpeedGo = 1;
    for (int k = 0; k < 6; k++) {
        if (!luns[k]) continue;
        char name[16];
        snprintf(name, sizeof name, "TW%d", luns[k]);
        taskSpawn(name, 20, 0, 8192, PF_FUNC(speedTask), luns[k], count, size, write ? 1 : 0,
                  (int)(intptr_t)Tbuf[k + 1]);
    }
    return 0;
}

}  // namespace

extern "C" {

// Writes numbered records and checks positioning by the number read back. Returns 2 when the test
// cannot start, otherwise the result of the last check; earlier mismatches show in the printed
// output.
int tapeTest(int bufSize) {
    Guard g;
    if (!tape_itl) {
        printf("No tape Selected\n");
        return 2;
    }
    buf_size = bufSize > 0 ? bufSize : 32768;
    if (buf_size > kMaxTransfer) return 2;
    bool own;
    char* b = transferBuffer(buf_size, &own);
    if (!b) return 2;
    tapeCmdLocked(5, 0, 0, 0);
    // The layout for the checks below is records 1 to 10, a filemark, records 11 to 20 and two
    // filemarks.
    writeRec(b, 1, 10);
    tapeCmdLocked(0, 1, 0, 0);
    writeRec(b, 11, 20);
    tapeCmdLocked(0, 2, 0, 0);
    tapeCmdLocked(5, 0, 0, 0);
    checkRec(b, 1);
    tapeCmdLocked(5, 0, 0, 0);
    tapeCmdLocked(3, 4, 0, 0);
    checkRec(b, 5);
    writeRec(b, 6, 6);
    // After the write the tape is at its end of data: the space fails,
    // BLANK CHECK being the sound tape's answer, whatever code says it.
    if (tapeCmdLocked(3, 1, 0, 0) != 0) {
        // The write ended the tape's data there: what followed record 6 is
        // written again, so that the rest finds the layout it checks.
        printf("FSR failed after write\n");
        writeRec(b, 7, 10);
        tapeCmdLocked(0, 1, 0, 0);
        writeRec(b, 11, 20);
        tapeCmdLocked(0, 2, 0, 0);
        tapeCmdLocked(5, 0, 0, 0);
        // Spacing over records 1 to 5 leaves the tape just before record 6, the same place the
        // other branch reaches.
        tapeCmdLocked(3, 5, 0, 0);
    } else {
        // The space succeeded and passed record 7, so two records back is the start of record 6.
        tapeCmdLocked(4, 2, 0, 0);
    }
    checkRec(b, 6);
    // Record 6 was just read, so one back is its start and three more back is the start of record
    // 3.
    tapeCmdLocked(4, 1, 0, 0);
    tapeCmdLocked(4, 3, 0, 0);
    checkRec(b, 3);
    tapeCmdLocked(1, 1, 0, 0);
    checkRec(b, 11);
    // Going back over the filemark stops on its near side, so the next read meets the mark itself
    // (id 0) and the one after that record 11.
    tapeCmdLocked(2, 1, 0, 0);
    checkRec(b, 0);
    checkRec(b, 11);
    tapeCmdLocked(5, 0, 0, 0);
    tapeCmdLocked(1, 1, 0, 0);
    tapeCmdLocked(3, 3, 0, 0);
    checkRec(b, 14);
    // Returns to just after record 10 and writes over the filemark. The tape then holds records 1
    // to 10 and 21 to 30 with no mark between them, which the final pass reads in one sweep.
    tapeCmdLocked(2, 1, 0, 0);
    writeRec(b, 21, 30);
    tapeCmdLocked(5, 0, 0, 0);
    for (int id = 1; id <= 10; id++) checkRec(b, id);
    for (int id = 21; id <= 29; id++) checkRec(b, id);
    int r = checkRec(b, 30);
    if (own) ioFree(b);
    return r;
}

// Writes a pattern in fixed blocks, reads it back and returns the number of 16-bit words that
// differ, or -1 if the test could not run. The size must be even because the comparison goes by
// words. The drive is left in fixed mode.
int tapeRwTest(int blockSize, int count) {
    if (blockSize == 0) blockSize = 1024;
    if (blockSize & 1) {
        printf("blockSize must be EVEN\n");
        return -1;
    }
    if (count <= 0 || blockSize < 0 || (long long)count * blockSize > kSpeedBuf) return -1;
    // Done before the Guard, since tapeSetFixed takes the lock itself.
    if (tapeSetFixed(tape_index, blockSize) != 0) {
        printf("tapeSetFixed fails for size %d\n", blockSize);
        return -1;
    }
    Guard g;
    int size = count * blockSize;
    UINT8* out = static_cast<UINT8*>(lbufPoolGet(size));
    UINT8* in = out ? static_cast<UINT8*>(lbufPoolGet(size)) : nullptr;
    if (!out || !in) {
        if (out) lbufPoolFree(out, size);
        return -1;
    }
    // Each word holds its own index, high byte first: word 258 puts 01 02 at offsets 516 and 517.
    // The pattern repeats after 65536 words.
    for (int k = 0; k < size / 2; k++) {
        out[2 * k] = (UINT8)(k >> 8);
        out[2 * k + 1] = (UINT8)k;
    }
    // Zeroed so that data which does not arrive shows up as differences instead of old memory
    // contents.
    memset(in, 0, (size_t)size);
    tapeCmdLocked(5, 0, 0, 0);
    rw6(reinterpret_cast<char*>(out), count, 1, true);
    tapeCmdLocked(5, 0, 0, 0);
    rw6(reinterpret_cast<char*>(in), count, 0, true);
    tapeCmdLocked(5, 0, 0, 0);
    int diffs = 0;
    for (int k = 0; k < size / 2; k++) {
        INT16 w = (INT16)(out[2 * k] << 8 | out[2 * k + 1]), r = (INT16)(in[2 * k] << 8 | in[2 * k + 1]);
        if (w != r) {
            printf("%d: Wrote %04xh - Read %04xh\n", 2 * k, w, r);
            diffs++;
        }
    }
    lbufPoolFree(in, size);
    lbufPoolFree(out, size);
    return diffs;
}

int pollWait(void) {
    int key = consoleKey(stdout, "Strike any key to continue (or q to quit): ", OPT_TERMINAL);
    // No key, or an error, counts as consent to continue; just q or Q gives -1.
    char c = key < 0 ? 0 : (char)key;
    printf("%c\n", c);
    return c == 'q' || c == 'Q' ? -1 : 0;
}

int startTWT(int count, int size, int l1, int l2, int l3, int l4, int l5, int l6) {
    const int luns[6] = {l1, l2, l3, l4, l5, l6};
    return startSpeed(count, size, luns, true);
}

int startTRT(int count, int size, int l1, int l2, int l3, int l4, int l5, int l6) {
    const int luns[6] = {l1, l2, l3, l4, l5, l6};
    return startSpeed(count, size, luns, false);
}

// Body of one speed task, for one device. It uses neither the lock nor cmd: tasks must overlap to
// load several drives at once, and the shared note of the last nexus would be of no use to them.
// Returns the blocks transferred.
int tapeSpeedTest(int lun, int count, int size, int write, char* buffer) {
    ITL* itl = t_itlGet(lun);
    if (!itl) {
        printf("No ITL for %d\n", lun);
        return 0;
    }
    if (!buffer || size <= 0 || size > kSpeedBuf) return 0;
    if (count == 0) count = 0x7FFFFFF0;
    UINT8 cdb[6] = {(UINT8)(write ? 0x0A : 0x08), 0, (UINT8)(size >> 16), (UINT8)(size >> 8), (UINT8)size, 0};
    time_t start = time(nullptr);
    int blocks = 0;
    while (tapeSpeedGo && blocks < count) {
        bfPutBe32(buffer, (UINT32)blocks);
        // The block number is stamped at the start and again at offset 4096, provided the second
        // 4-byte stamp fits, hence 4100. When reading, the incoming data replaces the stamps.
        if (size >= 4100) bfPutBe32(buffer + 4096, (UINT32)blocks);
        int r = tcodeCmd(itl, cdb, 6, buffer, size, write ? kDirOut : kDirIn, tcodeTimeout);
        if (r == 0) {
            blocks++;
            continue;
        }
        if (r == 2) {
            UINT8* sb = static_cast<UINT8*>(ioMalloc(64));
            if (sb) {
                memset(sb, 0, 64);
                // Asks this task's own nexus directly, since tapeSenseCheck would use the shared
                // one.
                testReqSense(itl, sb, 32);
                for (int k = 0; k < 32; k++) printf("%02x ", sb[k]);
                printf("\n");
                ioFree(sb);
            }
        } else if (r == -2) {
            printf("tape write %d: No SCSI Status Returned\n", lun);
        } else {
            printf("Dev %d, Status %02xh returned\n", lun, r);
        }
        break;
    }
    // Reached after the last block, a failure or a stop; clearing the flag here ends the other
    // tasks' loops as well.
    tapeSpeedGo = 0;
    long secs = (long)(time(nullptr) - start);
    long long kbytes = (long long)(size / 1024) * blocks;
    printf("%d: %lld Kbytes in %d seconds: %d KBPS\n", lun, kbytes, (int)secs, secs > 0 ? (int)(kbytes / secs) : -1);
    static const UINT8 rewind[6] = {0x01, 0, 0, 0, 0, 0};
    tcodeCmd(itl, rewind, 6, nullptr, 0, 0, tcodeTimeout);
    printf("%d: Done\n", lun);
    return blocks;
}

}  // extern "C"
