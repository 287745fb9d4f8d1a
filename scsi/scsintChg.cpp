// Medium changers (see scsintCont.h). Moves and element initialisation may
// keep their routing task for up to ten minutes.
#include <stdio.h>

#include "core/byteOrder.h"
#include "routing/cdblog.h"
#include "scsi/scsicomm.h"
#include "scsi/scsint.h"
#include "scsi/scsintCont.h"
#include "scsi/scsintTape.h"

// Sets up medium changers and routes their host commands. scsintChangerSetup finds a quirk row by
// vendor and then by product, keeps its flags in t_info and installs scsintChgParse. Each command
// must then pass the CDB check and the unit attention check before dispatch sends it to the device
// with its own length and time-out, or leaves it to scsicommParse. The command log gets an entry
// at the start and another at whichever exit is taken.
int scsintChgDebug = 0;

namespace {

constexpr UINT32 kRowFlagsKept = ~0x80u;  // no NormACA bit for changers

// The row without a pattern ends a product table and is the fallback. scsintChangerSetup uses the
// row it gets without a null test, so a new table needs such a row too.
const SvlProductRow kor_changers[] = {
    {"07Q", "Trevant", 0x07, kor7QXXSetup},
    {nullptr, nullptr, 0, nullptr},
};
const SvlProductRow quantum_changers[] = {
    {"TZ Media Changer", "DLT4500 Mini-Library", 0x01, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const SvlProductRow exabyte_changers[] = {
    {"EXB-210", "EXB 210 Library", 0x01, nullptr},
    {"EXB-220", "EXB 220 Library", 0x01, nullptr},
    {nullptr, "Exabyte Library", 0x01, nullptr},
};
const SvlProductRow morv_changers[] = {
    {"MX-904T-FC", "Morv Tessor-K40", 0x04000001, nullptr},
    {nullptr, "Morv Library", 0x04000001, nullptr},
};
const SvlProductRow ovra_changers[] = {
    {"Tessor-K40", "OVRA Tessor-K40", 0x04000001, nullptr},
    {nullptr, "OVRA Library", 0x04000001, nullptr},
};
const SvlProductRow generic_changers[] = {{nullptr, "Generic SCSI Changer", 0x01, nullptr}};

// A command let through another nexus's reservation goes under the
// channel's alternate initiator id.
void altIdWhenLetThrough(SNO* sno) {
    if (sno->flags & SNO_FLAG_RESERVED) sno->flags |= SNO_FLAG_ALT_HOST_ID;
}

int step(SNO* sno, int cdbLen, UINT32 flags, int len, int timeout) {
    // Only commands that bring data from the host announce a transfer length here; the others
    // leave xferLen as it was.
    if (flags & XACT_GET_DATA_FROM_HOST) sno->xferLen = len;
    return vcmCmdEntry(sno, sno->cdb, cdbLen, flags, scsintHostBuf(sno, len), len, 0, timeout);
}

int noData(SNO* sno, int cdbLen, int timeout) { return step(sno, cdbLen, SVL_NO_DATA_THROUGH, 0, timeout); }

int dispatch(SNO* sno) {
    UINT8* c = sno->cdb;
    // Bit 0 of CDB byte 1 selects element reservation in RESERVE and RELEASE; without it both go
    // to the common parse.
    bool element = c[1] & 0x01;
    switch (c[0]) {
        case 0x00: case 0x03: case 0x12: case 0x1E:
            altIdWhenLetThrough(sno);
            return scsicommParse(sno);
        case 0x06: case 0xC0: return step(sno, 6, SVL_WRITE_THROUGH, c[4], 200);
        case 0x07: return noData(sno, 6, 600);
        case 0x16: {
            if (!element) return scsicommParse(sno);
            // The element list length is in bytes 3 and 4: 00h 10h gives a 16-byte write. An empty
            // list must go as a command without data.
            int n = bfGetBe16(c + 3);
            return n != 0 ? step(sno, 6, SVL_WRITE_THROUGH, n, 200) : noData(sno, 6, 200);
        }
        case 0x17:
            altIdWhenLetThrough(sno);
            return element ? noData(sno, 6, 200) : scsicommParse(sno);
        case 0x20: case 0x2B: case 0xE7: return noData(sno, 10, 600);
        case 0xA5: case 0xA6: return noData(sno, 12, 600);
        case 0xB6: return step(sno, 12, SVL_WRITE_THROUGH, bfGetBe16(c + 8), 600);
        default: return scsicommParse(sno);
    }
}

}  // namespace

// Patterns are padded with blanks to the eight bytes of the INQUIRY vendor field. The last row,
// without a pattern, takes vendors that no other row names.
const SvlVendorRow changer_svl[] = {
    {"KOR     ", kor_changers},   {"QUANTUM ", quantum_changers}, {"Quantum ", quantum_changers},
    {"EXABYTE ", exabyte_changers}, {"MORV    ", morv_changers},  {"OVRA    ", ovra_changers},
    {nullptr, generic_changers},
};

extern "C" {

int scsintChangerSetup(TDEV* t) {
    if (scsintChgDebug > 0) printf("chg: %8.8s %16.16s\n", t->inquiry + 8, t->inquiry + 16);
    const SvlVendorRow* v = svlVendor(changer_svl, t);
    if (scsintChgDebug > 0) {
        if (v->pattern != nullptr) {
            printf("Vendor %s\n", v->pattern);
        } else {
            printf("Chg: Vendor Unknown\n");
        }
    }
    const SvlProductRow* row = svlProduct(v, t);
    // The flags are stored before the row's setup runs, so that function can still change them.
    t->t_info = row->flags & kRowFlagsKept;
    t->ops.parse = scsintChgParse;
    t->ops.fastParse = nullptr;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = svlNoIdentify;
    t->ops.devShow = scsintChgShow;
    // A row without its own setup gets nullfunc, which leaves the operation callable.
    if (row->setup == nullptr) {
        t->ops.setup = PF_FUNC(nullfunc);
        return 0;
    }
    t->ops.setup = PF_FUNC(row->setup);
    return row->setup(t);
}

int scsintChgParse(SNO* sno) {
    UINT8 op = sno->cdb[0];
    cleLog(sno, 0);
    if (scsintChgDebug > 1) vcmCdbShow(sno);
    // E7h is a vendor opcode, so its CDB length of 10 is given to the check; dispatch sends it
    // with the same length.
    if ((op == 0xE7 ? vcmCdbCheckVU(sno, 10) : vcmCdbCheck(sno)) != 0) {
        vcmSendStatus(sno, 2);
        cleLog(sno, 2);
        return 2;
    }
    // A nonzero result is itself the status to return, and the command does not reach the device.
    int ua = vcmCheckUa(sno->itl, sno, op);
    if (ua != 0) {
        vcmSendStatus(sno, ua);
        cleLog(sno, 2);
        return ua;
    }
    int r = op >= 0xE8 ? scsicommParse(sno) : dispatch(sno);
    if (r > 0 && scsintChgDebug > 1) printf("chg: %d\n", r);
    cleLog(sno, 1);
    return r;
}

int scsintChgShow(TDEV* t) {
    printf("Changer: flags %xh", (unsigned)t->t_info);
    return 0;
}

}  // extern "C"
