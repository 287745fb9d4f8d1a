// The diagnostics module's entry points: diagInit announces the module and
// prepares the tests; checkall runs the whole board test; the other
// commands select single tests. Every command runs in the calling shell
// task; the module starts no task of its own.
#include "diag/diagtop.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "board/showbox.h"
#include "board/sysLib.h"
#include "core/csSrvc.h"
#include "diag/ethrloop.h"
#include "diag/fcLoop.h"
#include "fc/fcIsp.h"
#include "diag/lb.h"
#include "pf/task.h"

// Runs the board's tests on request, prints the verdicts and hands back a code that is 0 for
// success. checkall joins the results of its tests with OR, so a failure makes the total non-zero
// while the later tests still run. It shares fcPorts with fcTest, and the edition read from
// getFirmwareMode decides which Fibre Channel indexes are tried. copyList stands apart from the
// tests and copies the files named in a text list between two directories.
const char diagvaneVers[] = "2.03";
UINT32 silentTest = 0;

namespace {

constexpr int kNameMax = 15, kPathMax = 127;

// Port indexes tried: 1 in edition 1, 3 in every other (the unknown one too).
int fcIndexes() { return getFirmwareMode() == 1 ? 1 : 3; }

int fcPorts() {
    int r = 0;
    for (int i = 0; i < fcIndexes(); i++) {
        // A port counts as present when either controller i or controller i + 3 exists. An absent
        // port is skipped and does not count as a failure.
        if (!fcCtrlGet(i) && !fcCtrlGet(i + 3)) continue;
        // Reached only when three indexes are tried. A controller found at index 2 or 5 makes the
        // result a failure without a loop test.
        if (i == 2) {
            printf("Unrecognized FC Channel:  %d\n\n", i);
            r |= -1;
            continue;
        }
        int s = fcTestLoop(i, 5);
        printf("Fibre Channel Port %d returns %s\n", i + 1, s ? "FAILED" : "PASSED");
        r |= s;
    }
    return r;
}

// Copies one file; 0 or -1.
int fileCopy(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    if (!in) return -1;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return -1;
    }
    char buf[1024];
    int r = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            r = -1;
            break;
        }
    // fread returns 0 at the end of the file and on an error alike, so the stream is asked which
    // it was.
    if (ferror(in)) r = -1;
    fclose(in);
    // Closing writes out what stdio still holds, so a full device may show up only here.
    if (fclose(out) != 0) r = -1;
    return r;
}

}  // namespace

int diagInit(void) {
    csLogMsg(DIAG_PRODUCER, "Diagnostics vers %s", diagvaneVers);
    printf("==============================");
    printf("\n  Diagnostics Version %s\n\n", diagvaneVers);
    printf("==============================");
    printf("\n");
    // The single bar makes both preparations run even when the first returns non-zero.
    return scsiNewInit() | fcTestInit();
}

int fcTest(void) {
    printf("\n==== Testing FibreChannel ====\n");
    return fcPorts();
}

int fcSlotTest(int port) {
    if (port != 1 && port != 2) {
        printf("Unrecognized FC Channel:  %d\n\n", port);
        return -1;
    }
    // Ports are numbered from 1 for the operator and from 0 for the test, so port 2 tests index 1.
    int r = fcTestLoop(port - 1, 5);
    printf("Fibre Channel Port %d returns %s\n", port, r ? "FAILED" : "PASSED");
    return r;
}

int fcChannelTest(int index) {
    bool ok = getFirmwareMode() == 1 ? (index == 0 || index == 3) : (index >= 0 && index <= 5);
    if (!ok) {
        printf("Bad controller index\n");
        return -1;
    }
    FcCtrl* ctrl = fcCtrlGet(index);
    UINT32 state = 0;
    // The order matters: a missing controller ends the check before it is queried, and state is
    // looked at only after a successful query.
    bool pass = ctrl && fcGetFirmwareState(ctrl, &state) == 0 && state == 3;
    printf("Fibre Channel in slot %d returns %s \n", index + 1, pass ? "PASSED" : "FAILED");
    return pass ? 0 : -1;
}

int scsiTest(void) {
    printf("\n==== Testing SCSI ====\n");
    return scsiLoopStatus();
}

int checkall(void) {
    showBox();
    int r = 0;
    taskDelay(10);
    printf("\n==== Testing SCSI ====\n");
    r |= scsiLoopStatus();
    taskDelay(10);
    printf("\n==== Testing FibreChannel ====\n");
    r |= fcPorts();
    taskDelay(10);
    r |= elTest();
    taskDelay(10);
    r |= ddfTest();
    taskDelay(10);
    return r;
}

int fcData(int n) { return fcNvShow(n + 5, nullptr); }

int copyList(const char* srcDir, const char* dstDir, const char* list) {
    printf("Opening list %s\n", list ? list : "");
    FILE* f = list ? fopen(list, "r") : nullptr;
    if (!f) {
        printf("Cannot open file list\n");
        return -1;
    }
    int r = 0;
    bool failed = false;
    char name[kNameMax + 1];
    for (;;) {
        // The next whitespace-separated name; a longer one than a name of
        // the list may be is counted as a failed copy.
        int c;
        while ((c = fgetc(f)) != EOF && isspace(c)) {
        }
        if (c == EOF) break;
        int n = 0;
        bool tooLong = false;
        // Reading goes on past the 15th character, so the rest of a long name is consumed and not
        // taken for the next name.
        for (; c != EOF && !isspace(c); c = fgetc(f)) {
            if (n < kNameMax) name[n++] = (char)c;
            else tooLong = true;
        }
        name[n] = 0;
        char from[kPathMax + 1], to[kPathMax + 1];
        int a = snprintf(from, sizeof from, "%s/%s", srcDir ? srcDir : "", name);
        int b = snprintf(to, sizeof to, "%s/%s", dstDir ? dstDir : "", name);
        printf("   copying \"%s\" to \"%s\" - ", from, to);
        // snprintf returns the length the full path would have, so a value above 127 means the
        // path was cut. Such a file is not opened.
        int s = (tooLong || a > kPathMax || b > kPathMax) ? -1 : fileCopy(from, to);
        printf(s ? "ERROR\n" : "ok\n");
        if (s) failed = true;
        r |= s;
    }
    if (failed) printf("** copy error(s) **\n");
    fclose(f);
    return r;
}

int ffsCopy(void) { return -1; }
