// WRITE BUFFER, READ BUFFER, MAINTENANCE IN and OUT and the vendor reboot
// of the command-and-control LUN; df and rmmm.
#include "routing/bnxccBuf.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "board/bnx.h"
#include "board/filesys.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/util.h"
#include "mgmt/fwload.h"
#include "mgmt/writebuf.h"
#include "pf/ios.h"
#include "pf/log.h"
#include "pf/reboot.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/comctl.h"
#include "routing/maplib.h"
#include "routing/soip.h"

extern "C" {

// Carries out the control LUN's commands for firmware loading, backup reading, host registration
// and access lists, and reboot. bnxccParse calls the handlers, which check the sender's rights
// before they touch anything, move data through vcmCmdEntry or bnxccSendData and leave the host
// records to the pvl functions. Firmware loading and backup reading can span several commands, so
// their progress is kept in globals, each set under its own mutex. df and rmmm stand apart as
// console helpers.
UINT8* swbBuffer = nullptr;
// The nexus whose container is partly loaded, or null. It outlives a single command, and other
// hosts get BUSY while it is set and the container is unfinished.
ITL* swbOwner = nullptr;
SEM_ID swbMutex = nullptr;
// 1 while a backup file made for a host is being read in pieces, 0 when the next READ BUFFER must
// create a new one.
int bnxccRBFileState = 0;
const char* backupFile = "bnxconf.bak";

}  // extern "C"

namespace {

const int kGood = 0, kCheck = 2, kBusy = 8;
SEM_ID rbMutex = nullptr;

// Creates the mutex on first use. Creation happens outside the interrupt lock, so two tasks can
// both find null and both create one; the second look under the lock lets the first stay and
// deletes the other, and both callers get the same mutex.
SEM_ID mutexOf(SEM_ID* m) {
    int key = fastIntLock();
    if (*m == nullptr) {
        fastIntUnlock(key);
        SEM_ID s = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
        key = fastIntLock();
        if (*m == nullptr)
            *m = s;
        else
            semDelete(s);
    }
    fastIntUnlock(key);
    return *m;
}

// Holds the mutex for the scope, so the many early returns of the handlers below cannot leave it
// taken.
struct Guard {
    SEM_ID s;
    explicit Guard(SEM_ID m) : s(m) { semTake(s, WAIT_FOREVER); }
    ~Guard() { semGive(s); }
};


// The requester's host index (0 when it has no record).
// A host side that cannot say who sent the command leaves no value unset:
// type -1 (none), port 0, name 0.
int requester(SNO* sno, int* itype, int* port, UINT32* hi, UINT32* lo) {
    int id, ht;
    if (vcmGetInitiatorInfo(sno->itl->idev, itype, port, &id, hi, lo, &ht) != 0) {
        *itype = -1;
        *port = 0;
        *hi = *lo = 0;
        return 0;
    }
    return pvlInitFind(*hi, *lo);
}

// The management right of loading, backup reading and rebooting: a host
// with no record has no rights, except SCSI over IP clients when their
// setting grants it.
bool mayManage(SNO* sno) {
    if ((sno->itl->flags & ITL_FLAG_SOIP) && soipInbandManage) return true;
    int t, p;
    UINT32 hi, lo;
    int index = requester(sno, &t, &p, &hi, &lo);
    return index > 0 && (pvlHostInbandAccessGet(index, 0) & PVL_INBAND_MANAGE) == PVL_INBAND_MANAGE;
}

// The longest parameter list of a MAINTENANCE OUT sub-code: a whole host
// record with its registration data, or a host's name and one entry for
// every LUN (10 bytes each in an access list, 18 in a map).
UINT32 maintOutLimit(int sub) {
    if (sub == 4) return 12 + PVL_LUNS * 10;
    if (sub == 8) return 12 + PVL_LUNS * 18;
    // 156 is the two length bytes plus L = 154, the longest record form that bnxccMaintOutParse
    // knows.
    return 156;
}

int refuse(SNO* sno) {
    vcmIllReq(sno, 0x20, 0x02, 1, 0, -1);  // access denied - no access rights
    return kCheck;
}

// Puts the loader back to the start of a container and drops the owner, so after a failure any
// host with the right can begin again.
void swbReset() {
    swbNextId = 0;
    swbStarting = 1;
    swbLast = 0;
    swbOwner = nullptr;
}

}  // namespace

extern "C" {

// A load can also run without a SCSI command. With a null sno there is no host to tell, and the
// call returns 0.
int fwLoadHwError(SNO* sno, int asc, int ascq, int fru) { return sno != nullptr ? vcmHwError(sno, asc, ascq, fru) : 0; }

int fwLoadIllReq(SNO* sno, int asc, int ascq, int inCdb, int field, int bit) {
    return sno != nullptr ? vcmIllReq(sno, asc, ascq, inCdb, field, bit) : 0;
}

// One command may carry part of a container, a whole one, or the end of one and the start of the
// next. The data is fetched in chunks into one shared buffer, which is why the mutex is held
// throughout, and status goes out once, after the last chunk.
int bnxccWriteBuffer(SNO* sno) {
    const UINT8* c = sno->cdb;
    int mode = c[1] & 7;
    int len = c[6] << 16 | c[7] << 8 | c[8];
    printf("WB: Length %d ID %02xh Mode %d\n", len, c[2], mode);
    if (mode != 5 && mode != 7) {
        printf("Bad Buffer Mode %dh\n", mode);
        vcmIllReq(sno, 0x24, 0, 1, 1, 2);
        return kCheck;
    }
    if (!mayManage(sno)) return refuse(sno);
    Guard g(mutexOf(&swbMutex));
    // One container at a time: another host's half-loaded container keeps
    // the loader until it ends or fails.
    if (swbOwner != nullptr && swbOwner != sno->itl && !swbStarting) {
        vcmSendStatus(sno, kBusy);
        return kBusy;
    }
    // Allocated on the first load and kept for later ones.
    if (swbBuffer == nullptr) swbBuffer = static_cast<UINT8*>(amemalloc(SWB_CHUNK, AMEM_IO));
    if (swbBuffer == nullptr) {
        vcmHwError(sno, 0x83, 0x07, 0);
        return kCheck;
    }
    sno->xferLen = len;
    bool failed = false;
    for (int off = 0; off < len && !failed;) {
        int chunk = len - off <= 65535 ? len - off : SWB_CHUNK;
        if (vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, swbBuffer, chunk, (UINT32)off, 0, 30) != 0) {
            vcmHwError(sno, 0x83, 0x08, 0);
            failed = true;
            break;
        }
        // Ownership is taken only once data has arrived, so a first transfer that fails does not
        // lock other hosts out.
        swbOwner = sno->itl;
        UINT8* p = swbBuffer;
        int left = chunk;
        while (left > 0) {
            // The loader returns how many bytes it used, and the loop offers it the rest. A
            // negative result fails the command; 0 ends this chunk.
            int r = bnxccProcessWbFile(sno, reinterpret_cast<char*>(p), left, stdout);
            if (r < 0) {
                failed = true;
                break;
            }
            if (r == 0) break;
            if (r > left) r = left;
            p += r;
            left -= r;
            if (swbLast) {
                swbStarting = 1;
                swbLast = 0;
                swbOwner = nullptr;
                // The payload is padded with zeros to a multiple of 256.
                int pad = (int)imgPadLength((UINT32)swbFileLength);
                int skip = pad < left ? pad : left;
                p += skip;
                left -= skip;
            }
        }
        off += chunk;
    }
    if (failed) {
        swbReset();
        return kCheck;
    }
    // swbStarting still set means that no container is open, so the loader is released. Otherwise
    // the owner stays set and this host goes on with its next command.
    if (swbStarting) swbOwner = nullptr;
    vcmSendStatus(sno, kGood);
    return kGood;
}

// Mode 3 reports the size of the backup, mode 2 reads from it at the offset in the CDB. The first
// command of either mode creates the file, and later ones reuse it, so a host reading in pieces
// sees one consistent copy. The file is removed once its end has been read or a read fails.
int bnxccReadBuffer(SNO* sno) {
    const UINT8* c = sno->cdb;
    int mode = c[1];
    int alloc = c[6] << 16 | c[7] << 8 | c[8];
    if (mode != 2 && mode != 3) {
        printf("Bad Buffer Mode %dh\n", mode);
        return vcmIllReq(sno, 0x24, 0, 1, 1, -1), kCheck;
    }
    if (c[2] != 0) {
        printf("Bad Buffer ID %dh\n", c[2]);
        return vcmIllReq(sno, 0x24, 0, 1, 2, -1), kCheck;
    }
    if (alloc > RB_MAX_ALLOC) {
        printf("Illegal Allocation Length %dh\n", alloc);
        return vcmIllReq(sno, 0x24, 0, 1, 8, -1), kCheck;
    }
    // The backup holds the user file: only a host that may manage the
    // router reads it.
    if (!mayManage(sno)) return refuse(sno);
    Guard g(mutexOf(&rbMutex));
    char path[64];
    snprintf(path, sizeof path, "/nvfs/%s", backupFile);
    if (bnxccRBFileState == 0) {
        if (backupFiles(backupFile, stdout) != 0) {
            printf("Failed to create Backup file\n");
            return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
        }
        bnxccRBFileState = 1;
    }
    struct stat st;
    // If the file has gone since the last command, the state returns to 0 so that the next command
    // makes a new one.
    if (stat(path, &st) != 0) {
        bnxccRBFileState = 0;
        return vcmHwError(sno, 0x55, 0, 0), kCheck;
    }
    int size = (int)st.st_size;
    UINT8* buf = alloc > 0 ? static_cast<UINT8*>(amemalloc(alloc, AMEM_IO)) : nullptr;
    if (alloc > 0 && buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    int result = kGood;
    if (mode == 3) {
        // The size goes out in three bytes, high byte first: 0x012345 becomes 01 23 45.
        UINT8 d[4] = {15, (UINT8)(size >> 16), (UINT8)(size >> 8), (UINT8)size};
        result = bnxccSendData(sno, d, 4, alloc);
    } else {
        int off = c[3] << 16 | c[4] << 8 | c[5];
        // The last piece is shorter. With 10000 bytes read 4096 at a time, the read at offset 8192
        // wants 1808. An offset equal to the size wants 0, which is not an error.
        int want = size - off < alloc ? size - off : alloc;
        FILE* f = fopen(path, "r");
        if (f == nullptr || off > size || fseek(f, off, SEEK_SET) != 0) {
            if (f) fclose(f);
            bnxccRBFileState = 0;
            result = (vcmHwError(sno, 0x55, 0, 0), kCheck);
        } else {
            int got = want > 0 ? (int)fread(buf, 1, (size_t)want, f) : 0;
            fclose(f);
            if (want > 0 && got <= 0) {
                printf("Read Failed (%d)\n", got);
                bnxccRBFileState = 0;
                result = (vcmHwError(sno, 0x55, 0, 0), kCheck);
            } else {
                if (got < want) printf("Short Read - %d Bytes\n", got);
                // Reaching the end finishes the backup: in the example 8192 + 1808 is 10000, so
                // the state drops to 0 and the file is removed below. A host that stops earlier
                // leaves it in place for the next reader.
                if (off + got >= size) bnxccRBFileState = 0;
                result = bnxccSendData(sno, buf, got, alloc);
            }
        }
    }
    if (bnxccRBFileState == 0) remove(path);
    if (buf) amemfree(buf);
    return result;
}

// Returns 0 when the rights r allow the request, else the CDB byte to blame: 1 for an unknown
// action, 2 for an unknown sub-code or a missing right. Every requested bit has to be present.
// With r = 0x1 a host may read its own access list (sub 4, own set), but for another host's list
// 0x2 is needed and the result is 2.
int bnxccMainRightCheck(int opcode, int action, int sub, int own, int r) {
    auto need = [&](int bits) { return (r & bits) == bits ? 0 : 2; };
    if (opcode == 0xA3) {
        if (action == 0x18) {
            switch (sub) {
                case 1: return 0;
                case 2: return need(0x1 | 0x2);
                case 3: return need(0x2);
                case 4: case 5: return need(own ? 0x1 : 0x2);
                default: return 2;
            }
        }
        if (action == 0x19) {
            switch (sub) {
                case 0: case 1: return need(0x1 | 0x2);
                case 2: return need(0x2);
                case 3: return need(0x1);
                default: return 2;
            }
        }
        return 1;
    }
    if (opcode == 0xA4 && action == 0x18) {
        switch (sub) {
            case 0: case 1: return 0;
            case 3: case 5: case 6: case 7: return need(0x8);
            // Changing a host's lists takes 0x4 for the host's own entry and 0x8 for another's.
            case 4: case 8: return need(own ? 0x4 : 0x8);
            default: return 2;
        }
    }
    return 1;
}

// On refusal it has already answered through vcmIllReq, so callers just return CHECK. A host with
// no record has r = 0 and own = 0, which leaves it only the sub-codes that need no right, such as
// registering itself.
int bnxccMainAccessLevel(SNO* sno) {
    const UINT8* c = sno->cdb;
    int t, p;
    UINT32 hi, lo;
    int index = requester(sno, &t, &p, &hi, &lo);
    int r = index > 0 ? pvlHostInbandAccessGet(index, 0) : 0;
    int own = index > 0 && (c[4] << 8 | c[5]) == index;
    if (c[0] != 0xA3 && c[0] != 0xA4) return vcmIllReq(sno, 0x20, 0, 1, 0, -1), 2;
    int bad = bnxccMainRightCheck(c[0], c[1] & 0x1F, c[2], own, r);
    if (bad != 0) return vcmIllReq(sno, 0x24, 0, 1, bad, -1), 2;
    return 0;
}

// Checks the list against the bytes that really arrived, not the length the CDB announced. An
// empty list is valid and leaves present at 0; the caller decides whether that is allowed. On -1,
// *field is the offset in the data to report.
int bnxccMaintOutParse(const UINT8* d, int received, int sub, MaintOutData* out, int* field) {
    memset(out, 0, sizeof *out);
    *field = 0;
    if (d == nullptr || received <= 0) return 0;
    out->present = 1;
    if (received < 2) return *field = 0, -1;
    out->L = d[0] << 8 | d[1];
    // The lengths the host states must lie inside what it sent.
    if (out->L + 2 > received) return *field = 0, -1;
    out->minutes = out->L >= 1 ? d[2] : 0;
    // 108 is the 12-byte head plus three 32-byte texts, at 12, 44 and 76. fullRecord in
    // bnxccMaintenanceOut reads all three, so it may be used only when this is set.
    out->full = out->L + 2 >= 108;
    if (out->full) {
        out->nameHi = bfGetBe32(d + 4);
        out->nameLo = bfGetBe32(d + 8);
    }
    out->extra = out->L == 154;
    if ((sub == 4 || sub == 8)) {
        // The host's name in bytes 4-11, then entries up to the end that
        // L gives (the list handlers take (L - 10) / entry size of them).
        if (received < 12) return *field = 0, -1;
        out->nameHi = bfGetBe32(d + 4);
        out->nameLo = bfGetBe32(d + 8);
    }
    return 0;
}

int bnxccMaintenanceOut(SNO* sno) {
    if (bnxccMainAccessLevel(sno) != 0) return kCheck;
    const UINT8* c = sno->cdb;
    int action = c[1] & 0x1F, sub = c[2];
    if (action == 0x1A) {
        bnxIdDisplay(sub == 255 ? -1 : sub * 60);
        return vcmSendStatus(sno, kGood), kGood;
    }
    if (action != 0x18) return vcmIllReq(sno, 0x24, 0, 1, 1, -1), kCheck;
    UINT32 given = bfGetBe32(c + 6);
    // Nothing longer than the largest list a sub-code takes is accepted,
    // before anything is allocated for it.
    if (given > maintOutLimit(sub)) return vcmIllReq(sno, 0x24, 0, 1, 6, -1), kCheck;
    int plen = (int)given;
    UINT8* data = nullptr;
    int received = 0;
    if (plen > 0) {
        data = static_cast<UINT8*>(amemcalloc(1, plen, AMEM_IO));
        if (data == nullptr) {
            printf("bnxccMaintenanceOut: amemalloc");
            return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
        }
        sno->xferLen = plen;
        if (vcmCmdEntry(sno, nullptr, 12, XACT_GET_DATA_FROM_HOST, data, plen, 0, 30) != 0) {
            printf("PVL Registration: can't get registration\n data\n");
            amemfree(data);
            return vcmCmdAborted(sno, 0x05, 0, 0), kCheck;
        }
        // Bytes the host announced but did not send are left out, so the parser refuses a list
        // that claims to be longer than its data.
        received = plen - (sno->xact.residual > 0 ? sno->xact.residual : 0);
    }
    MaintOutData m;
    int field;
    int st = kGood;
    // Frees the parameter data on each way out from here on, so later returns in this function
    // must go through it.
    auto done = [&](int s) {
        if (data) amemfree(data);
        return s;
    };
    if (bnxccMaintOutParse(data, received, sub, &m, &field) != 0)
        return done((vcmIllReq(sno, 0x26, 0, 0, field, -1), kCheck));
    int itype, port;
    UINT32 hi, lo;
    int index = 0;
    if (sub == 0 || sub == 1) {
        index = requester(sno, &itype, &port, &hi, &lo);
        // A parallel SCSI host may have no record yet, or one that is not online. It is installed
        // first and looked up again, so that it can register like the others.
        if (itype == IDEV_TYPE_SCSI && (index <= 0 || !pvlInitOnline(index))) {
            pvlInitInstall(hi, lo, PVL_IF_SCSI, reinterpret_cast<void*>(-1), port - 1, 0);
            index = pvlInitFind(hi, lo);
        }
        if (index <= 0) return done((vcmIllReq(sno, 0x25, 0, 1, 0, -1), kCheck));
    } else if (sub != 2 && sub != 6) {
        index = c[4] << 8 | c[5];
        // These sub-codes act on the host given in CDB bytes 4 and 5. For sub 4 the name in the
        // data is checked as well, so a list meant for one host is not stored under another's
        // index.
        if (pvlValidateHost(index, sub == 4 ? m.nameHi : 0, sub == 4 ? m.nameLo : 0) != 0)
            return done((vcmIllReq(sno, 0x24, 0, 1, 4, -1), kCheck));
    }
    // The texts fill their 32 bytes without a terminator, hence the copy into 33. text is reused
    // for each, so the log line has to stay right after the name, before the device id overwrites
    // it.
    auto fullRecord = [&](int ix) {
        char text[33];
        memcpy(text, data + 12, 32), text[32] = 0;
        pvlTypeSet(ix, text);
        memcpy(text, data + 44, 32), text[32] = 0;
        pvlNameSet(ix, text);
        csLogMsg(bnxSysProducer, "PVL Registration: '%s' host index %d\n", text, ix);
        memcpy(text, data + 76, 32), text[32] = 0;
        pvlDevIdSet(ix, text);
        pvlFileFlush();
        pvlRegister(ix, 1, m.minutes);
        if (m.extra) pvlNewRegData(ix, data + 108);
    };
    switch (sub) {
        case 0: pvlDeReg(index, 0, m.present && m.L != 0 ? m.minutes : 0); break;
        case 1:
        case 3:
            // There are three forms: no data registers without a period, a short list gives only
            // the minutes, and a full one also replaces the host's texts.
            if (!m.present) {
                pvlRegister(index, 0, 0);
            } else if (!m.full) {
                if (m.L < 1) return done((vcmIllReq(sno, 0x24, 0, 1, 6, -1), kCheck));
                pvlRegister(index, 1, m.minutes);
            } else {
                fullRecord(index);
            }
            break;
        case 6:
            if (!m.present) break;
            if (!m.full) {
                pvlRegister(0, 1, m.minutes);
                break;
            }
            // The host is named by the data, not the CDB, and gets a record if it has none. An
            // all-zero name is refused with field 4, where the name starts in the data.
            index = m.nameHi == 0 && m.nameLo == 0 ? 0 : pvlInitAdd(m.nameHi, m.nameLo);
            if (index <= 0) return done((vcmIllReq(sno, 0x26, 0, 0, 4, -1), kCheck));
            fullRecord(index);
            break;
        case 4:
        case 8:
            if (m.present) {
                // The entries start after the 12-byte head, but L is passed whole; the functions
                // called work out the number of entries from it.
                int r = sub == 4 ? pvlSetInitAccess(index, data + 12, m.L) : pvlSetInitMap(index, data + 12, m.L);
                if (r == -1) return done((vcmIllReq(sno, 0x24, 0, 1, 4, -1), kCheck));
            }
            pvlFileFlush();
            break;
        case 5:
            if (m.present) return done((vcmIllReq(sno, 0x24, 0, 1, 6, -1), kCheck));
            pvlInitOffline(index);
            pvlFileFlush();
            break;
        case 7:
            if (m.present) return done((vcmIllReq(sno, 0x24, 0, 1, 6, -1), kCheck));
            if (pvlInitDelete(index) == -1) return done((vcmIllReq(sno, 0x24, 0, 1, 4, -1), kCheck));
            pvlFileFlush();
            break;
        default: return done((vcmIllReq(sno, 0x24, 0, 1, 2, -1), kCheck));
    }
    vcmSendStatus(sno, st);
    return done(st);
}

// Each branch leaves either a length in n or an error in asc and fld, and the end of the function
// answers once from those. A negative n without its own error is reported as 0x24 at byte 2.
int bnxccMaintenanceIn(SNO* sno) {
    if (bnxccMainAccessLevel(sno) != 0) return kCheck;
    const UINT8* c = sno->cdb;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 2048, AMEM_IO));
    if (buf == nullptr) {
        printf("bnxccMaintIn: amemalloc fails\n");
        return vcmHwError(sno, 0x80, 0x20, 0), kCheck;
    }
    int action = c[1] & 0x1F, sub = c[2];
    UINT32 alloc = bfGetBe32(c + 6);
    int limit = alloc < 2048 ? (int)alloc : 2048;
    // The same two CDB bytes are a host index for action 0x18, a LUN or device number for 0x19.
    int hostIx = c[4] << 8 | c[5];
    int itype, port;
    UINT32 hi, lo;
    int self = requester(sno, &itype, &port, &hi, &lo);
    int n = -1, asc = 0, fld = 0;
    if (action == 0x18) {
        if ((sub == 3 || sub == 4 || sub == 5) && pvlValidateHost(hostIx, 0, 0) != 0) {
            asc = 0x24, fld = 4;
        } else {
            switch (sub) {
                case 1:
                    if (self <= 0)
                        asc = 0x25;
                    else
                        n = pvlInitiatorIdGet(self, buf, limit);
                    break;
                case 3: n = pvlInitiatorIdGet(hostIx, buf, limit); break;
                case 2:
                    if (alloc < 32)
                        asc = 0x24, fld = 6;
                    else
                        n = pvlAllInitiatorIdGet(buf, limit);
                    break;
                case 4: n = pvlMainInInitAccessGet(hostIx, buf, limit); break;
                case 5:
                    n = pvlMainInInitMapGet(hostIx, buf, limit);
                    printf("Length was %i\n", n);
                    break;
                default: asc = 0x24, fld = 2; break;
            }
        }
    } else if (action == 0x19) {
        switch (sub) {
            case 0:
            case 3: {
                int lun = hostIx;
                // Sub 3 takes the LUN as the asking host sees it and translates it through that
                // host's map while mapping is active. 65535 means no entry, and the number is then
                // used as given; sub 0 does no translation.
                if (sub == 3 && pvlState == PVL_STATE_ACTIVE && epvlFeatureEnabled) {
                    int t = pvlAccessGet(hi, lo, lun);
                    if (t != 65535) lun = t;
                }
                n = comctlGetLunInfo(sno->itl->idev, lun, buf, limit);
                if (n == 0) asc = 0x25, n = -1;
                else if (n < 0) asc = 0x24, fld = 4;
                break;
            }
            case 1:
                if (alloc < 16)
                    asc = 0x24, fld = 6;
                else
                    n = pvlAllLunGet(buf, limit);
                break;
            case 2:
                n = pvlMainInReportDev(hostIx, buf, limit);
                if (n < 0) asc = 0x24, fld = 6;
                break;
            default: asc = 0x24, fld = 2; break;
        }
    } else {
        asc = 0x24, fld = 1;
    }
    int st;
    if (asc != 0 || n < 0) {
        if (asc == 0) asc = 0x24, fld = 2;
        vcmIllReq(sno, asc, 0, 1, fld, -1);
        st = kCheck;
        if (comctl_debug > 1) printf("bnxccMaintIn: Status %d\n", st);
    } else {
        if (n > 2048) n = 2048;
        // Odd lengths are rounded up, 37 to 38, and the extra byte is zero if the call left it
        // alone, since the buffer was cleared. The cap comes first: as 2048 is even, rounding
        // cannot pass the end of the buffer.
        if (n & 1) n++;
        st = bnxccSendData(sno, buf, n, alloc);
    }
    amemfree(buf);
    return st;
}

// The order lets the notice be posted while the event services still run, then stops them, and
// only then syncs the files, so that what the shutdown writes is included. The delays give each
// stage time to finish.
int bnxccReboot(int hard) {
    CsEventMessage m;
    csEvInit(&m, bnxSysProducer, CS_EVCLASS_NOTICE, 13);
    if (csPostEvent(&m) != 0) printf("csPostEvent\n");
    if (csSrvcShutDown(0) != 0) printf("csSrvcShutDown\n");
    taskDelay(60);
    printf("fileSysSync returns %d\n", (int)fileSysSync());
    taskDelay(120);
    if (hard)
        reset();
    else
        reboot(0);
    return 0;
}

int bnxccVendorReboot(SNO* sno) {
    if (!mayManage(sno)) return refuse(sno);
    // GOOD is sent first, because the router cannot answer once the restart has begun. Bit 0 of
    // CDB byte 1 selects the hard reset.
    vcmSendStatus(sno, kGood);
    return bnxccReboot(sno->cdb[1] & 1);
}

// Returns the free bytes of /nvfs as its value instead of printing them, or -1 when the volume
// cannot be opened or queried.
int df(void) {
    struct statfs s;
    int fd = open("/nvfs", O_RDONLY, 0);
    int r = fd >= 0 ? ioctl(fd, FIOFSTATFSGET, (int)(intptr_t)&s) : -1;
    if (fd >= 0) close(fd);
    if (r != 0) {
        printf("Statfs failed\n");
        return -1;
    }
    return (int)(s.f_bfree * s.f_bsize);
}

// Goes through the current directory and asks about each name. Only 'y' removes it; any other key
// keeps it, and a negative result from consoleKey repeats the question. A failed removal is
// reported and the walk goes on.
int rmmm(void) {
    DIR* d = opendir(".");
    if (d == nullptr) {
        printf("opendir: \".\": %s\n", strerror(errno));
        return -1;
    }
    struct dirent* e;
    while ((e = readdir(d)) != nullptr) {
        // Skips "." and "..", and with them any other name that starts with a dot.
        if (e->d_name[0] == '.') continue;
        int k;
        do {
            char prompt[sizeof e->d_name + 16];
            snprintf(prompt, sizeof prompt, "Remove \"%s\" ? ", e->d_name);
            k = consoleKey(stdout, prompt, -1);
        } while (k < 0);
        printf("\n");
        if (k == 'y') {
            printf("Removing \"%s\"\n", e->d_name);
            if (remove(e->d_name) != 0) printf("remove: \"%s\": %s\n", e->d_name, strerror(errno));
        }
    }
    closedir(d);
    return 0;
}

}  // extern "C"
