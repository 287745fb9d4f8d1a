// The rear-panel picture.
#include "board/showbox.h"

#include <string.h>

extern "C" {

const char sbBareBox[SB_SIZE + 1] =
    " Back  _________________________________________      \n"
    "      /                                        /|     \n"
    "     /                                        / |     \n"
    "    /                                        /  |     \n"
    "   /                                        /   |     \n"
    "  /========================================/    |     \n"
    "  |        FC1                 FC2         |    |     \n"
    "  |                                        |    /     \n"
    "  |                                        |   /      \n"
    "  |                                        |  /       \n"
    "  |  SCSI1     SCSI2     SCSI3     SCSI4   | /        \n"
    "  |________________________________________|/  Front  \n";
static_assert(sizeof sbBareBox == SB_SIZE + 1, "the picture is 12 rows of 54 characters");

char sbPopBox[SB_SIZE + 1];

const char* const fcOptionType[FC_MEDIA_MAX + 1] = {
    "Unknown", "FCCu", "FCOSW",    "FCOLW",    "DFCSW", "DFCLW", "FLDSW", "FLDLW",      "SW",         "LW",      "LW1300HP",
    "LW1550HP", "HSSDC", "DB9C", "SW-2", "LW-2", "LW1300HP-2", "LW1550HP-2", "HSSDC-2", "DB9C-2", "NoGBIC",
};
const char* const fcOptionLegend[FC_MEDIA_MAX + 1] = {
    "Unknown = Unknown Media",
    "FCCu = FibreChannel - Copper",
    "FCOSW = FibreChannel - Optical - Short Wave",
    "FCOLW = FibreChannel - Optical - Long Wave",
    "DFCSW = Dual FibreChannel Optical Short Wave",
    "DFCLW = Dual FibreChannel Optical Long Wace",
    "FLDSW = Long Distance - Optical - Short Wave",
    "FLDLW = Long Distance - Optical - Long Wave",
    "SW = Short Wave - One GB",
    "LW = 1300 nm Long Wave - One GB",
    "LW1300HP = 1300 nm Long Wave - High Power - One GB",
    "LW1550HP = 1500 nm Long Wave - High Power - One GB",
    "HSSDC = Copper - High Speed Serial Data Connector - One GB",
    "DB9C = Copper - DB 9 Connector - One GB",
    "SW-2 = Short Wave - Two GB",
    "LW-2 = 1300 nm Long Wave - Two GB",
    "LW1300HP-2 = 1300 nm Long Wave - High Power - Two GB",
    "LW1550HP-2 = 1550 nm Long Wave - High Power - Two GB",
    "HSSDC-2 = Copper - High Speed Serial Data Connector - Two GB",
    "DB9C-2 = Copper - DB9 Connector - Two GB",
    "NoGBIC = GBIC not present",
};
const char* const scsiIoBoard[6] = {"", "HVD", "HVDT", "SE", "SET", "LVDT"};
const char* const scsiChanLegend[6] = {
    "",
    "HVD = SCSI High Voltage Differential ",
    "HVDT = SCSI High Voltage Differential - Terminated",
    "SE = SCSI Single Ended",
    "SET = SCSI Single Ended - Terminated",
    "LVDT = SCSI Low Voltage Differential - Terminated",
};

const char* dynaLegend[SB_LEGEND_MAX];
const char* fcMap[2];

// The controllers, until the drivers are in the image.
__attribute__((weak)) int fcCtrlMediaCode(void*) { return 0; }
__attribute__((weak)) int scsiCtrlIoBoardType(void*) { return 0; }

}  // extern "C"

namespace {

constexpr int kFcRow = 7;
constexpr int kFcAnchor[2] = {11, 31};
constexpr int kScsiRow = 9;
constexpr int kScsiAnchor[4] = {7, 17, 27, 37};

// Writes "[" text "]" into row at column col, text cut to max characters;
// nothing leaves the row's text.
void place(int row, int col, const char* text, int max) {
    int n = (int)strlen(text);
    if (n > max) n = max;
    char* rowStart = sbPopBox + row * (SB_COLS + 1);
    if (col < 1) col = 1;
    if (col + n + 1 > SB_COLS) return;
    rowStart[col - 1] = '[';
    memcpy(rowStart + col, text, (size_t)n);
    rowStart[col + n] = ']';
}

}  // namespace

extern "C" {

char* strins(char* dst, const char* src, int count) {
    if (!dst || !src) return dst ? dst : (char*)src;
    for (int k = 0; k < count && dst[k] && src[k]; k++) dst[k] = src[k];
    return dst;
}

const char* plusDynaLegend(const char* line) {
    if (!line) return nullptr;
    for (int k = 0; k < SB_LEGEND_MAX; k++) {
        if (!dynaLegend[k]) {
            dynaLegend[k] = line;
            return line;
        }
        if (!strcmp(dynaLegend[k], line)) return nullptr;
    }
    return nullptr;
}

int showDynaLegend(FILE* fp) {
    if (!fp) fp = stdout;
    for (int k = 0; k < SB_LEGEND_MAX && dynaLegend[k]; k++) fprintf(fp, " %s\n", dynaLegend[k]);
    return 0;
}

int fcGetCable(int index) {
    void* ctrl = fcCtrlGet(index);
    if (!ctrl) return -1;
    int code = fcCtrlMediaCode(ctrl);
    return (code < 0 || code > FC_MEDIA_MAX) ? 0 : code;
}

const char* fcGetOptionType(int index) {
    int code = fcGetCable(index);
    return code < 0 ? nullptr : fcOptionType[code];
}

const char* getFCType(int port) {
    if (port != 1 && port != 2) return nullptr;
    int code = fcGetCable(port - 1);
    if (code < 0) return nullptr;
    fcMap[port - 1] = fcOptionType[code];
    plusDynaLegend(fcOptionLegend[code]);
    return fcMap[port - 1];
}

const char* getScsiType(int chan) {
    void* ctrl = sysScsiCtrlGet(chan);
    if (!ctrl) return nullptr;
    int type = scsiCtrlIoBoardType(ctrl);
    if (type < 0 || type > 5) type = 0;
    if (scsiChanLegend[type][0]) plusDynaLegend(scsiChanLegend[type]);
    return scsiIoBoard[type];
}

int fshowBox(FILE* fp) {
    if (!fp) fp = stdout;
    memcpy(sbPopBox, sbBareBox, sizeof sbPopBox);
    for (int chan = 1; chan <= 4; chan++) {
        const char* type = getScsiType(chan);
        if (!type || !type[0]) continue;
        int n = (int)strlen(type);
        if (n > 4) n = 4;
        place(kScsiRow, kScsiAnchor[chan - 1] - (n - 1) / 2, type, 4);
    }
    for (int port = 1; port <= 2; port++) {
        const char* type = getFCType(port);
        if (!type) continue;
        int n = (int)strlen(type);
        place(kFcRow, kFcAnchor[port - 1] - (n - 3) / 2, type, n);
    }
    fprintf(fp, "%s", sbPopBox);
    fprintf(fp, "\n");
    showDynaLegend(fp);
    fprintf(fp, "\n");
    return 0;
}

int showBox(void) {
    memset(dynaLegend, 0, sizeof dynaLegend);
    return fshowBox(nullptr);
}

}  // extern "C"
