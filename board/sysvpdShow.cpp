// The show commands of the vital product data.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "board/firmwareMode.h"
#include "board/sysvpd.h"

namespace {

// The record to show: the caller's, or the current one read here (then
// *owned is set and the caller frees it).
const char* recordFor(const char* rec, char** owned) {
    *owned = nullptr;
    if (rec) return rec;
    *owned = sysVpdGet(nullptr);
    return *owned;
}

int revisionNumber() {
    int off = getVpdOffset();
    return off >= 0 ? off / VPD_REC_SIZE + 1 : 0;
}

// A fixed-width field as a terminated text for showOrNa.
void naLine(const char* fmt, const char* field, int width) {
    char text[72];
    int n = 0;
    while (n < width && n < (int)sizeof text - 1) {
        text[n] = field[n];
        n++;
    }
    text[n] = 0;
    showOrNa(fmt, text);
}

}  // namespace

extern "C" {

void showOrNa(const char* fmt, const char* field) {
    printf(fmt, field && isalnum((unsigned char)field[0]) ? field : "n/a");
}

void sysVpdShowBusId(const char* p) { printf("  Bus Id            %.2s%c%.2s%c%c\n", p, p[2], p + 3, p[5], p[6]); }

void sysVpdShowProcBd(const char* b) {
    printf("  -------- Processor Board VPD --------\n");
    printf("  Name              %.16s\n", b + 0);
    printf("  S/N               %.16s\n", b + 16);
    printf("  HCO               %.16s\n", b + 32);
    printf("  Flash Megs        %.16s\n", b + 48);
    printf("  Dram Megs         %.16s\n", b + 64);
    printf("  Sys Ram           %.16s\n", b + 80);
    printf("  NV RAM            %.16s\n", b + 96);
    printf("  CPU               %.16s\n", b + 112);
    printf("  IO Devices        %.4s\n", b + 128);
}

void sysVpdShowIoFix(const char* b) {
    naLine("  IO Class          %.16s\n", b + 0, 16);
    naLine("  IO Type           %.16s\n", b + 16, 16);
    naLine("  IO Mfg            %.16s\n", b + 32, 16);
    naLine("  Device Index      %.4s\n", b + 48, 4);
    naLine("  IO Class Enum     %.4s\n", b + 52, 4);
    naLine("  IO Type Enum      %.4s\n", b + 56, 4);
    naLine("  Label Index       %.4s\n", b + 60, 4);
    sysVpdShowBusId(b + 64);
}

void sysVpdShowOptions(const char* b) {
    printf("  -------- IO Option Card VPD --------\n");
    naLine("  IO Class           %.16s\n", b + 0, 16);
    naLine("  IO Type            %.16s\n", b + 16, 16);
    naLine("  IO Mfg             %.16s\n", b + 32, 16);
    naLine("  S/N                %.16s\n", b + 48, 16);
    naLine("  HCO                %.16s\n", b + 64, 16);
    naLine("  Device Index       %.4s\n", b + 80, 4);
    naLine("  IO Class Enum      %.4s\n", b + 84, 4);
    naLine("  IO Type Enum       %.4s\n", b + 88, 4);
    naLine("  Slot Index         %.4s\n", b + 92, 4);
    sysVpdShowBusId(b + 96);
    naLine("  Device Data        %.64s\n", b + 104, 64);
}

void sysVpdShowRS232(const char* b) {
    printf("  -------- RS232 VPD --------\n");
    naLine("  IO Class           %.16s\n", b + 0, 16);
    naLine("  IO Type            %.16s\n", b + 16, 16);
    naLine("  IO Mfg             %.16s\n", b + 32, 16);
    naLine("  S/N                %.16s\n", b + 48, 16);
    naLine("  HCO                %.16s\n", b + 64, 16);
    naLine("  Device Index       %.4s\n", b + 80, 4);
    naLine("  IO Class Enum      %.4s\n", b + 84, 4);
    naLine("  IO Type Enum       %.4s\n", b + 88, 4);
    naLine("  Baud               %.16s\n", b + 92, 16);
    naLine("  Flow               %.8s\n", b + 108, 8);
}

STATUS sysVpdShowBase(const char* rec) {
    char* owned;
    const char* r = recordFor(rec, &owned);
    if (!r) return ERROR;
    printf("\n  ******** VPD Base Rev. %d ********\n\n", revisionNumber());
    int mode = getFirmwareMode();
    bool oemFirst = mode == 5 || mode == 10 || mode == 13;
    if (oemFirst) printf("  OEM                %.16s\n", r + VPD_OEM_OFF);
    printf("  Name               %.16s\n", r + VPD_NAME_OFF);
    printf("  Mfg                %.16s\n", r + VPD_MFG_OFF);
    if (!oemFirst) printf("  OEM                %.16s\n", r + VPD_OEM_OFF);
    const char* d = r + VPD_DATE_OFF;
    printf("  Manufacture Date   %.3s %.2s %.2s%c%.2s%c%.2s %.4s\n", d + 2, d, d + 10, d[9], d + 12, d[9], d + 14,
           d + 5);
    printf("  UID                %.32s\n", r + VPD_UID_OFF);
    printf("  S/N                %.16s\n", r + VPD_SN_OFF);
    printf("  Assy HCO           %.16s\n", r + VPD_ASSY_HCO_OFF);
    printf("  RID Tag            %.16s\n", r + VPD_RID_OFF);
    printf("  Firmware ID        %.32s\n", r + VPD_FW_ID_OFF);
    printf("  FirmwareVend       %.16s\n", r + VPD_FW_VEND_OFF);
    printf("  Config File Sys    %.16s\n", r + VPD_CFG_FS_OFF);
    printf("  Code File Sys      %.16s\n", r + VPD_CODE_FS_OFF);
    free(owned);
    return OK;
}

STATUS sysVpdShowABoard(const char* rec) {
    char* owned;
    const char* r = recordFor(rec, &owned);
    if (!r) return ERROR;
    printf("\n  ******** A BOARD ********\n\n");
    sysVpdShowProcBd(r + VPD_ABOARD_OFF);
    printf("  -------- Ethernet VPD --------\n");
    sysVpdShowIoFix(r + VPD_ETH_OFF);
    printf("  -------- FC 1 VPD --------\n");
    sysVpdShowIoFix(r + VPD_FC1_OFF);
    printf("  -------- FC 2 VPD --------\n");
    sysVpdShowIoFix(r + VPD_FC2_OFF);
    sysVpdShowOptions(r + VPD_OPT1_OFF);
    sysVpdShowOptions(r + VPD_OPT2_OFF);
    sysVpdShowRS232(r + VPD_RS1_OFF);
    sysVpdShowRS232(r + VPD_RS2_OFF);
    free(owned);
    return OK;
}

STATUS sysVpdShowBBoard(const char* rec) {
    char* owned;
    const char* r = recordFor(rec, &owned);
    if (!r) return ERROR;
    printf("\n  ******** B BOARD ********\n\n");
    sysVpdShowProcBd(r + VPD_BBOARD_OFF);
    static const int scsi[4] = {VPD_SCSI1_OFF, VPD_SCSI2_OFF, VPD_SCSI3_OFF, VPD_SCSI4_OFF};
    for (int k = 0; k < 4; k++) {
        printf("  -------- SCSI %d VPD --------\n", k + 1);
        sysVpdShowIoFix(r + scsi[k]);
    }
    free(owned);
    return OK;
}

STATUS sysVpdShowAll(void) {
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    printf("\n===[ Vital Product Data ]===\n");
    sysVpdShowBase(rec);
    sysVpdShowABoard(rec);
    sysVpdShowBBoard(rec);
    free(rec);
    return OK;
}

STATUS sysVpdShow(int which) {
    char* rec = sysVpdGet(nullptr);
    if (!rec) return ERROR;
    if (which == 1) {
        sysVpdShowABoard(rec);
    } else if (which == 2) {
        sysVpdShowBBoard(rec);
    } else {
        sysVpdShowBase(rec);
        const char* a = rec + VPD_ABOARD_OFF;
        const char* b = rec + VPD_BBOARD_OFF;
        printf("\n");
        printf("  A Board Name       %.16s\n", a + 0);
        printf("  A Board S/N        %.16s\n", a + 16);
        printf("  A Board HCO        %.16s\n", a + 32);
        printf("\n");
        printf("  B Board Name       %.16s\n", b + 0);
        printf("  B Board S/N        %.16s\n", b + 16);
        printf("  B Board HCO        %.16s\n", b + 32);
        printf("\n");
    }
    free(rec);
    return OK;
}

}  // extern "C"
