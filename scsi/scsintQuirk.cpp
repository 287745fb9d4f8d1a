// Quirk lookup shared by the device-type setups, and the disk rows.
#include "scsi/scsintQuirk.h"

#include <string.h>

#include "core/util.h"
#include "scsi/scsintDisk.h"

namespace {

// Finds the quirk row of a device in two steps: the INQUIRY vendor field picks a product table,
// then the product field picks a row of that table. Both steps go through rowMatches, which
// compares over the pattern's length but not past the field, so a short pattern works as a prefix
// and the unterminated field is not read beyond its end. As the first match wins, the order of the
// rows is part of the data.
bool rowMatches(const char* pattern, const UINT8* field, int fieldLen) {
    int n = (int)strlen(pattern);
    if (n > fieldLen) n = fieldLen;
    return patternMatch(pattern, reinterpret_cast<const char*>(field), n) != 0;
}

const DevQuirkProduct seagate_disks[] = {
    {"ST34555", "Hawk 4XL - 4.55 GB", 0, nullptr},
    {"ST34529", "Medalist Pro - 4.55 GB", 0, nullptr},
    {"ST36530", "Medalist Pro - 6.5 GB", 0, nullptr},
    {"ST39140", "Medalist Pro - 9.1 GB", 0, nullptr},
    {"ST32272", "Barracuda 4XL - 2.26 GB", 0, nullptr},
    {"ST34572", "Barracuda 4XL - 4.55 GB", 0, nullptr},
    {"ST34361", "Barracuda 4LP - 4.3 GB FC", 0, nullptr},
    {"ST19171", "Barracuda 9 - 9.1 GB", 0, nullptr},
    {"ST19171FC", "Barracuda 9 - 9.1 GB", 0, nullptr},
    {"ST34573", "Barracuda 9LP - 4.55 GB", 0, nullptr},
    {"ST39173", "Barracuda 9LP - 9.19 GB", 0, nullptr},
    {"ST118273", "Barracuda 18 - 18.2 GB", 0, nullptr},
    {"ST34501", "Cheetah 4LP - 4.55 GB", 0, nullptr},
    {"ST34501FC", "Cheetah 4LP - 4.55 GB", 0, nullptr},
    {"ST34502", "Cheetah 9LP - 4.55 GB", 0, nullptr},
    {"ST39102", "Cheetah 9LP - 9.1 GB", 0, nullptr},
    {"ST19101", "Cheetah 9 - 9.1 GB", 0, nullptr},
    {"ST19101FC", "Cheetah 9 - 9.1 GB", 0, nullptr},
    {"ST118202", "Cheetah 9 - 9.1 GB", 0, nullptr},
    {"ST423451", "Elite 23 - 23 GB", 0, nullptr},
    {"ST446452", "Elite 47 - 47 GB", 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
const DevQuirkProduct immix_disks[] = {
    {"StDock", "Storage Dock 440", 1, nullptr},
    {"STDOcK", "Storage Dock 440", 1, nullptr},
    {"StorageDock", "Storage Dock 440", 1, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// The closing row has a set-up function too, so a Quantum disk that is neither XP3 nor VIKING
// still gets targ_setup_quantum.
const DevQuirkProduct quantum_disks[] = {
    {"XP3", "Atlas 2", 0, targ_setup_atlas2},
    {"VIKING", "Viking", 0, targ_setup_quantum},
    {nullptr, "Other Quantum", 0, targ_setup_quantum},
};
// The longer patterns must stand first: below Q6T1, the Q6T1E row would not be reached and its
// DISK_INFO_NO_ABORT would be lost.
const DevQuirkProduct kor_disks[] = {
    {"Q6T1B", "Q6T1 B", 0, targSetupQ6T1},
    {"Q6T1E", "Q6T1 E", DISK_INFO_NO_ABORT, targSetupQ6T1},
    {"Q6T1", "Q6T1", 0, targSetupQ6T1},
    {nullptr, nullptr, 0, nullptr},
};
const DevQuirkProduct wd_disks[] = {
    {"WDE9100", "Enterprise 9", 0, nullptr},
    {"ENTERPRISE", "Enterprise 2", 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// The closing row repeats the flag, so it holds for other ECCS products as well.
const DevQuirkProduct eccs_disks[] = {
    {"SYNCHRONIX", "Syncronix", DISK_INFO_PRES_IN, nullptr},
    {nullptr, nullptr, DISK_INFO_PRES_IN, nullptr},
};
const DevQuirkProduct hp_disks[] = {
    {"OP-A*", "XP Array", 0, hpXPArraySetup},
    {"OP-B*", "XP Array", 0, hpXPArraySetup},
    {"OP-C*", "XP Array", 0, hpXPArraySetup},
    {"OPEN-*", "XP Array", 0, hpXPArraySetup},
    {"6Z20-3A", "XP Array", 0, hpXPArraySetup},
    {"6Z20-3B", "XP Array", 0, hpXPArraySetup},
    {"6Z10-KB", "XP Array", 0, hpXPArraySetup},
    {"DISK-SUBSYSTEM", "XP Array", 0, hpXPArraySetup},
    {nullptr, nullptr, 0, nullptr},
};
const DevQuirkProduct generic_disks[] = {{nullptr, "Generic SCSI Disk", 0, nullptr}};

}  // namespace

extern "C" {

// Names padded to eight characters must fill the whole vendor field, so KORKT900 needs a row
// besides the padded KOR.
const DevQuirkTable svl[] = {
    {"SEAGATE ", seagate_disks}, {"IMMIX   ", immix_disks}, {"QUANTUM ", quantum_disks},
    {"KOR     ", kor_disks},     {"KORKT900", kor_disks},   {"WDIGTL", wd_disks},
    {"ECCS", eccs_disks},        {"HP      ", hp_disks},    {nullptr, generic_disks},
};

// Reads inquiry up to byte 31. A vendor match is final: a Seagate product not listed gets the
// closing row of seagate_disks, not the generic row.
const DevQuirkProduct* scsintQuirkLookup(const DevQuirkTable* list, const UINT8* inquiry) {
    const DevQuirkTable* v = list;
    while (v->pattern != nullptr && !rowMatches(v->pattern, inquiry + 8, 8)) v++;
    // Product XP34550 of vendor QUANTUM stops at the XP3 row, for example.
    const DevQuirkProduct* p = v->products;
    while (p->pattern != nullptr && !rowMatches(p->pattern, inquiry + 16, 16)) p++;
    return p;
}

}  // extern "C"
