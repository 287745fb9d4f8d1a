// The edition (firmware mode): derived once at start-up from the OEM and
// model fields of the current vital product data record, with the product,
// firmware and OEM names that go with it.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

extern int firmwareMode;  // -1 until derived; -1 or 2..13 after
extern char firmwareName[33];
extern char oemName[17];
extern char productNameLong[256];
extern char productNameShort[32];

void initFirmwareMode(void);
int getFirmwareMode(void);
char* getFirmwareName(void);
char* getProductNameLong(void);
char* getProductNameShort(void);
// The mode the rule gives for an OEM and a model field (-1 when it leaves
// the mode unset).
int firmwareModeFor(const char* oem, const char* model);

PF_END_DECLS
