// Vendor and product quirk rows of the CD/DVD, changer and optical
// handlers, looked up with a plain prefix compare of each pattern over its
// own length against the INQUIRY vendor (bytes 8-15) and product (bytes
// 16-31) fields; the first row that matches wins, and each list ends in a
// row without pattern that applies to everything else. Also the step flag
// combinations these handlers pass commands through with.
#pragma once

#include <string.h>

#include "routing/vcm.h"

typedef int (*SvlSetup)(TDEV* tdev);

typedef struct {
    const char* pattern;      // NULL ends the table: the vendor's other products
    const char* description;  // informative only
    UINT32 flags;             // device flags
    SvlSetup setup;           // NULL for none
} SvlProductRow;

typedef struct {
    const char* pattern;  // NULL ends the list: its table serves other vendors
    const SvlProductRow* products;
} SvlVendorRow;

#define SVL_READ_THROUGH \
    (XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET)
#define SVL_WRITE_THROUGH \
    (XACT_GET_DATA_FROM_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET)
#define SVL_NO_DATA_THROUGH (XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET)

inline bool svlPrefix(const char* pattern, const UINT8* field) {
    return strncmp(pattern, reinterpret_cast<const char*>(field), strlen(pattern)) == 0;
}

// The vendor row the INQUIRY vendor field reaches (the end row when none matches).
inline const SvlVendorRow* svlVendor(const SvlVendorRow* list, const TDEV* t) {
    while (list->pattern != nullptr && !svlPrefix(list->pattern, t->inquiry + 8)) list++;
    return list;
}

inline const SvlProductRow* svlProduct(const SvlVendorRow* vendor, const TDEV* t) {
    const SvlProductRow* p = vendor->products;
    while (p->pattern != nullptr && !svlPrefix(p->pattern, t->inquiry + 16)) p++;
    return p;
}

// The identify operation of devices that cannot identify themselves
// (fails with ENOTSUP).
inline int svlNoIdentify(TDEV*, int, int, int, int, int, int, int) { return badfunc(); }
