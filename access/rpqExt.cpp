// Weak stand-ins of what the mirrored disks call in neighbours (see
// rpqExt.h and rpq.h); each owner's own definition takes their place.
#include "access/rpq.h"
#include "access/rpqExt.h"

extern "C" {


// The mirroring engine, verify, format, cache synchronisation and the
// monitor need the router's own commands to the members, which are not
// here yet: until then no member I/O is done, and each such command ends
// with HARDWARE ERROR 3Eh/01h (no member could do the I/O), never GOOD.
namespace {
int noMemberIo(SNO* sno) {
    vcmHwError(sno, 0x3E, 0x01, 0);
    return 2;
}
}  // namespace
__attribute__((weak)) int rpqRead(SNO* sno, ITL*, TDEV*, UINT32, UINT32, UINT32, int) { return noMemberIo(sno); }
__attribute__((weak)) int rpqWrite(SNO* sno, ITL*, TDEV*, UINT32, UINT32, UINT32, int) { return noMemberIo(sno); }
__attribute__((weak)) int rpqVerify(SNO* sno, ITL*, TDEV*, UINT32, UINT32, UINT32, int, int) {
    return noMemberIo(sno);
}
__attribute__((weak)) int vDiskFormat(SNO* sno) { return noMemberIo(sno); }
__attribute__((weak)) int rpqSyncCache(SNO* sno) { return noMemberIo(sno); }
__attribute__((weak)) int rpqMonTaskSpawn(RpqDevice*) { return 0; }
__attribute__((weak)) int rpqMonTaskStop(RpqDevice*) { return 0; }

}  // extern "C"
