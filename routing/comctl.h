// Mode pages of the command-and-control LUN (MODE SENSE and MODE SELECT),
// the device information record of MAINTENANCE IN, and the SSA web map
// shows.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

#define COMCTL_HOST_FC 0x10  // host flags: a Fibre Channel host; bits 0-3 its port

PF_BEGIN_DECLS

extern int comctl_debug;
extern UINT16 comctl_host_id_mask;
extern int comctl_led_control;

int bnxccModeSense(SNO* sno);
int bnxccModeSelect(SNO* sno);
int comctlModeSelect(SNO* sno, UINT8* data, int cdbByte1, int pagesLength, int pagesOffset);
// The page walk of MODE SELECT over the pages of a parameter list: 0 when
// all are acceptable (*led gets page 0's mask << 8 | its LED byte, -1 when
// there is no page 0), else 1 with *errOffset the parameter byte at fault. Pure.
int comctlSelectWalk(const UINT8* data, int len, int offset, int flags, int* errOffset, int* led);
int comctl_mode_sense(UINT8* buf, int page, int pc, int flags, int* length, int space);
int comctl_page_0(UINT8* buf, int pc);
int comctl_page_2(UINT8* buf, int pc);
int comctl_page_18(UINT8* buf, int pc);
int comctl_page_19(UINT8* buf, int pc);
int comctl_page_20(UINT8* buf, int pc, int flags);
int comctl_page_21(UINT8* buf, int pc, int flags, int space);
int comctl_page_23(UINT8* buf, int pc, int space);
int comctlHostFlags(SNO* sno);
int comctlGetLunInfo(IDEV* idev, int lun, UINT8* buf, int max);
int zrn_sdi_fixup_web_map(UINT32* map);
int showWebmap(int adapter, int fixup);
int showWebs(void);

// ---- neighbours (defined by their owners)
int sniaCopyModeSense(UINT8* buf, int pc);                          // data mover's page 0Eh; bytes
int scsintModePage22(UINT8* buf, int pc, int flags, int space);     // SCSI host assignment page; bytes
void* ssaCtrlGet(int adapter);                                      // NULL when none
int ssaGetWebMap(int adapter, UINT32* buf, int size, int* count, int* length);  // 0 or -1
int ssaGetPmcSlot(int index);                                      // PMC slot 1..3 of adapter index, or -1
int comctlChannelCounts(int* scsiInit, int* scsiTarget, int* ssa);  // channels fitted

PF_END_DECLS
