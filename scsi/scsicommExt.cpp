// Weak defaults of the data mover's copy commands (see scsicomm.h): until
// it is linked in, EXTENDED COPY and RECEIVE COPY RESULTS are refused as
// invalid operation codes.
#include "scsi/scsicomm.h"

extern "C" {

__attribute__((weak)) int dmvTaskSpawn(SNO* sno) {
    vcmIllReq(sno, 0x20, 0x00, 1, 0, -1);
    return 2;
}

__attribute__((weak)) int dmvReceiveCopyResults(SNO* sno) {
    vcmIllReq(sno, 0x20, 0x00, 1, 0, -1);
    return 2;
}

}  // extern "C"
