// Vendor and product quirk tables of the device-type handlers: a vendor
// list whose rows name a product table, ended by a row without pattern whose
// table is the default for every other vendor; a product table whose rows
// give a description, the TDEV flags and a set-up function, ended by a row
// without pattern that stands for the vendor's other products. Patterns are
// compared over their own length with the INQUIRY vendor (8 bytes) and
// product (16 bytes) fields, "?" matching any one character and "*" the
// rest; the first row that matches wins.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

typedef struct {
    const char* pattern;      // NULL ends the table
    const char* description;  // informative, may be NULL
    UINT32 flags;             // the TDEV's t_info
    int (*setup)(TDEV* tdev); // NULL for none
} DevQuirkProduct;

typedef struct {
    const char* pattern;  // NULL ends the list: its table is the default
    const DevQuirkProduct* products;
} DevQuirkTable;

PF_BEGIN_DECLS

// The row for the INQUIRY data: always a row of the list (at worst the
// default table's closing row).
const DevQuirkProduct* scsintQuirkLookup(const DevQuirkTable* list, const UINT8* inquiry);

PF_END_DECLS
