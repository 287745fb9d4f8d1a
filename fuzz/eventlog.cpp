// The event log file: opened as at start-up, its newest records and its
// oldest read back and shown as the shell's dumps show them, one record
// written, and the log shut down again.
#include <cstring>

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "support/fuzzBoard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    const std::string& dir = fuzz::nvfsUp();
    if (!up) {
        up = true;
        CNFinit(nullptr);
    }
    fuzz::hostWrite(dir + "/log/logfile", data, size);
    if (loggerSrvcInit() != 0) return 0;
    static CsEventMessage recs[8];
    loggerGetTail(recs, 8);
    int got = 0;
    loggerGetRecords(1, 2, recs, &got);
    int n = loggerGetRecordCount();
    loggerGetChronologicalRecord(recs, n, nullptr);
    loggerGetPhysicalRecord(recs, n > 0 ? n - 1 : 0, nullptr);
    // The shell's dumps: every record's text from its class, code and data.
    loggerDump(1, n < 16 ? n : 16);
    loggerDumpCurrent(99);
    CsEventMessage m;
    memset(&m, 0, sizeof m);
    loggerWriteNextRecord(&m);
    loggerSrvcShutDown();
    return 0;
}
