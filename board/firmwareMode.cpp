// The edition: which maker's names the unit reports, from the OEM and model
// fields of its vital product data.
#include "board/firmwareMode.h"

#include <cstdlib>
#include <cstring>

#include "board/sysvpd.h"

extern "C" {

int firmwareMode = -1;
char firmwareName[33] = "";
char oemName[17] = "";
char productNameLong[256] = "";
char productNameShort[32] = "";

}  // extern "C"

namespace {

bool startsWith(const char* field, const char* text) { return strncmp(field, text, strlen(text)) == 0; }

struct ModelRule {
    const char* model;  // "" matches any model; NULL ends the list
    int mode;           // -1 leaves the mode as it is
};

struct OemRule {
    const char* oem;
    ModelRule models[6];  // the first match wins
};

const OemRule rules[] = {
    {"OVRA", {{"KXRQ75", 7}, {"TQX4", 2}, {"KXR", 2}, {"ZRNQ70", 11}, {"", -1}}},
    {"MORV", {{"TQX4", 3}, {"MX904", 3}, {"MX-904", 3}, {"KXRQ75", 8}, {"ZRNQ70", 12}, {"", -1}}},
    {"TALVRES", {{"TQX4", 4}, {"", 9}}},
    {"KOR", {{"Kelvane", 5}, {"KXRQ75", 10}, {"ZRNQ70", 13}, {"", -1}}},
};

struct Names {
    const char* longName;
    const char* shortName;
};

Names namesFor(int mode) {
    switch (mode) {
        case 0:
            return {"Gateway 7q00", "K7q00"};
        case 1:
            return {"Router 7q00", "T7q00"};
        case 3:
        case 8:
        case 12:
            return {"MX-904T-FC", "MX-904T-FC"};
        case 5:
        case 10:
        case 13:
            return {"Quorbit Module", "Kelvane"};
        case 6:
        case 11:
            return {"Varnelith Q70", "Q70"};
        case 7:
        case 9:
            return {"KXR Q75", "Q75"};
        default:
            return {"Tessor Kestrix", "Tessor KXR"};
    }
}

// A fixed field as a text without its trailing blanks and tabs.
void trimmedCopy(char* dst, const char* field, int width) {
    memcpy(dst, field, (size_t)width);
    dst[width] = 0;
    for (int k = (int)strlen(dst) - 1; k >= 0 && (dst[k] == ' ' || dst[k] == '\t'); k--) dst[k] = 0;
}

void copyName(char* dst, size_t size, const char* text) {
    strncpy(dst, text, size - 1);
    dst[size - 1] = 0;
}

}  // namespace

extern "C" {

int firmwareModeFor(const char* oem, const char* model) {
    for (const OemRule& r : rules) {
        if (!startsWith(oem, r.oem)) continue;
        for (const ModelRule& m : r.models)
            if (m.model && startsWith(model, m.model)) return m.mode;
        return -1;
    }
    return 6;
}

void initFirmwareMode(void) {
    char* rec = sysVpdGet(nullptr);
    if (!rec) return;
    char oem[17], model[17];
    memcpy(oem, rec + VPD_OEM_OFF, 16);
    oem[16] = 0;
    memcpy(model, rec + VPD_NAME_OFF, 16);
    model[16] = 0;
    int mode = firmwareModeFor(oem, model);
    if (mode != -1) firmwareMode = mode;
    trimmedCopy(firmwareName, rec + VPD_FW_ID_OFF, 32);
    trimmedCopy(oemName, rec + VPD_OEM_OFF, 16);
    free(rec);
    Names n = namesFor(firmwareMode);
    copyName(productNameLong, sizeof productNameLong, n.longName);
    copyName(productNameShort, sizeof productNameShort, n.shortName);
}

int getFirmwareMode(void) { return firmwareMode; }
char* getFirmwareName(void) { return firmwareName; }
char* getProductNameLong(void) { return productNameLong; }
char* getProductNameShort(void) { return productNameShort; }

}  // extern "C"
