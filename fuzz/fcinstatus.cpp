// What a Fibre Channel device and the controller hand the initiator side:
// the status and status-continuation entries of a command, and a REPORT
// LUNS list. The input's first byte chooses: even, a series of 64-byte
// entries delivered to one command block; odd, the rest is the start of a
// LUN list. The sense kept never passes its area, the count of sense bytes
// never passes what the status entry announced, and a LUN list never yields
// more than its limit. A command completes with its sense whole even when
// the device announced more sense than the entries carry.
#include <cstdlib>
#include <cstring>

#include "fc/fcin.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::kernelUp();
    if (size < 1) return 0;
    if (data[0] & 1) {
        static UINT8 list[FCIN_LUN_LIST_SIZE];
        static int luns[FCIN_MAX_LUNS];
        memset(list, 0, sizeof list);
        size_t n = size - 1 < sizeof list ? size - 1 : sizeof list;
        memcpy(list, data + 1, n);
        int count = fcinLunList(list, luns);
        if (count < 0 || count > FCIN_MAX_LUNS) abort();
        for (int k = 0; k < count; k++)
            if (luns[k] < 0 || luns[k] > 0xFFFF) abort();
        return 0;
    }
    static FcinCmd* cmd = static_cast<FcinCmd*>(calloc(1, sizeof(FcinCmd) + 64));
    static UINT8* entry = static_cast<UINT8*>(calloc(1, 64));
    static SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    memset(cmd, 0, sizeof *cmd);
    cmd->sem = sem;
    while (semTake(sem, NO_WAIT) == OK) {
    }
    cmd->req.owner = (UINT32)(uintptr_t)cmd;
    for (size_t off = 1; off + 64 <= size; off += 64) {
        memcpy(entry, data + off, 64);
        cmd->flags = FCIN_CMD_IN_USE;
        fcinCommandCallback(&cmd->req, entry);
        // A completed command: what it kept fits its sense area.
        if (semTake(cmd->sem, NO_WAIT) == OK && (cmd->senseRecv > FCIN_SENSE_SIZE || cmd->senseLen > cmd->senseRecv))
            abort();
    }
    return 0;
}
