// The application start: every subsystem of the data path in an order in
// which each finds what it needs, the reboot banner, the Ethernet check and
// the restart trap once the scans are over.
#include "scsi/appInit.h"

#include <stdio.h>
#include <string.h>

#include "board/bnx.h"
#include "board/firmwareMode.h"
#include "board/nvram.h"
#include "board/uprintf.h"
#include "core/cache.h"
#include "core/csSrvc.h"
#include "pf/bootlib.h"
#include "pf/reboot.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "routing/soip.h"
#include "routing/vcm.h"
#include "scsi/appInitExt.h"
#include "scsi/scsiinit.h"
#include "scsi/scsint.h"
#include "scsi/scsintScan.h"
#include "snmp/ctlrMib.h"
#include "snmp/fcMgmtMib.h"
#include "snmp/snmpTraps.h"

namespace {

// Holds an answer only once etherKnown is set; until then its zero means nothing.
int etherAnswer;
bool etherKnown;

constexpr int kTrapWaits = 40;

void identity() {
    snprintf(inqVendorName, sizeof inqVendorName, "%s", "VARNELTH");
    bool tiramon = getFirmwareMode() == 1;
    // The product names are padded with blanks to 16 characters, the width of the INQUIRY product
    // field.
    snprintf(inqProductName, sizeof inqProductName, "%s", tiramon ? "Tiramon         " : "Halvex          ");
    snprintf(inqProductNameInval, sizeof inqProductNameInval, "%s",
             tiramon ? "Tiramon Invl    " : "Halvex Invl     ");
}

}  // namespace

int goingDown(int) {
    uprintf(getFirmwareMode() == 5 ? "\n *** REBOOT KOR QUORBIT MODULE ***\n\n" : "\n *** REBOOT ***\n\n");
    return 0;
}

int checkEtherEnable(void) {
    if (etherKnown) return etherAnswer;
    char line[BOOT_LINE_SIZE + 1];
    BOOT_PARAMS bp;
    char* end = sysBootLineGet(line) == OK ? bootStringToStruct(line, &bp) : nullptr;
    // The parse must reach the end of the line, so trailing text counts as failure. A failure
    // returns 0 but is not remembered, and the next call tries again.
    if (end == nullptr || *end != 0) {
        printf("Could not get boot parameters\n");
        return 0;
    }
    // Only the first seven characters of the device name count, so a unit number may follow. The
    // address must also be neither empty nor start with a blank.
    etherAnswer = strncmp(bp.bootDev, "korEmac", 7) == 0 && bp.ead[0] != 0 && bp.ead[0] != ' ' ? 1 : 0;
    if (etherAnswer == 0) {
        csLogMsg(0, "Ethernet not configured");
        printf("Ethernet not configured\n");
    }
    etherKnown = true;
    return etherAnswer;
}

int sendRestartTrapTask(void) {
    // Each pass sleeps one second, as sysClkRateGet gives the ticks per second. After 40 passes
    // the trap goes out even if a scan is still running.
    for (int k = 0; k < kTrapWaits && (scsiScanning != 0 || fcScanning != 0 || rpqScanning > 0); k++)
        taskDelay(sysClkRateGet());
    sendRestartTrap();
    return 0;
}

int appInit(void) {
    identity();
    rebootHookAdd(PF_FUNC(goingDown));
    memset(scsintCtrls, 0, sizeof scsintCtrls);
    bnxccFwLoadCheck(1);
    if (!runningMfgTest) {
        cleInit();
        vcmInit();
        mapInit();
        pvlInitialize();
    }
    dmvMonInit();
    // Cleared first, so the semaphore exists only for map states 0 and 1 and stays null otherwise.
    // It is created full, which lets the first taker through at once. A failed creation is
    // reported, but the start goes on.
    scsitStartSema = nullptr;
    if (mapGetState() == 0 || mapGetState() == 1) {
        scsitStartSema = semBCreate(SEM_Q_FIFO, SEM_FULL);
        if (scsitStartSema == nullptr) uprintf("appInit: Error creating semaphore for sequential SCSI scan!\n");
    }
    // Asked once, so that the network start here and the SNMP start further down follow the same
    // answer.
    bool ether = checkEtherEnable() == 1;
    if (ether) soipInit();
    fcInit();
    fctargInit();
    fctargEnable();
    scsiInit();
    stStart();
    if (!runningMfgTest) {
        if (!targ_no_cc_task) bnxccInit();
        for (int chan = 1; chan <= SCT_MAX_CHAN; chan++) scsintInitChannel(chan);
    }
    stStartDevices();
    // From here on, slow work runs in tasks of its own, and appInit does not wait for it to
    // finish.
    taskSpawn("fcinInit", 100, 0, 8192, PF_FUNC(fcinInit));
    bnx_is_ready();
    setPrompt();
    setup_cache();
    taskSpawn("rpqInit", 100, 0, 8192, PF_FUNC(rpqInitialize));
    if (!runningMfgTest && ether) {
        // The SNMP parts come up before the task that ends by sending the restart trap.
        snmpCtlrInit();
        varnelithFcMgmtInit();
        taskSpawn("tRstTrp", 100, 0, 8192, PF_FUNC(sendRestartTrapTask));
        snmpTrapsReady = 1;
    }
    taskSpawn("sScan", 100, 0, 8192, PF_FUNC(scsiRescanTask));
    // The caller gets the result of this last spawn only; the results of the earlier ones are not
    // checked.
    return taskSpawn("sWatch", 100, 0, 8192, PF_FUNC(scsiScanningWatchTask));
}
