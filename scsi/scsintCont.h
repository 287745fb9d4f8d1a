// The handlers of processor devices and storage array controllers (types
// 3 and 12: every command the router does not answer itself is passed
// through with a buffer of the length its CDB gives) and of medium changers
// (type 8: the quirk rows, and the changer commands passed through with
// long time-outs; the rest goes to the common parse).
#pragma once

#include "scsi/scsintSvl.h"

#define TDEV_TYPE_PROCESSOR 3
#define TDEV_TYPE_CHANGER 8
#define TDEV_TYPE_ARRAY_CTRL 12

PF_BEGIN_DECLS

extern const SvlVendorRow changer_svl[];
extern int scsintContDebug;
extern int scsintChgDebug;

int scsintControllerSetup(TDEV* tdev);
int scsintContParse(SNO* sno);
int scsintContShow(TDEV* tdev);
int scsintProcShow(TDEV* tdev);

int scsintChangerSetup(TDEV* tdev);
int scsintChgParse(SNO* sno);
int scsintChgShow(TDEV* tdev);

PF_END_DECLS
