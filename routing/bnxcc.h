// The command-and-control LUN: the router's own SCSI device (a storage
// array controller, controller type internal) with its INQUIRY data and
// vital product data pages, REPORT LUNS, REQUEST SENSE and asynchronous
// event notification of device map changes; the router-wide "system"
// options with the product-type table that names the router.
#pragma once

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define BNX_PRODUCT_ROWS 14
#define BNX_PRODUCT_DEFAULT 2  // built-in row; also the row of an edition without a row (-1)

typedef struct {
    UINT32 code;
    char vendor[8];
    char product[16];
    char productInval[16];
} BnxProduct;

PF_BEGIN_DECLS

extern const BnxProduct bnxProduct[BNX_PRODUCT_ROWS + 1];
extern int bnxProductType;
extern char inqVendorName[9], inqProductName[17], inqProductNameInval[17];
extern int bnxNoCC, bnxCCLun, bnxcc_id, bnxcc_lun, bnxccDevType, bnxccDebug;
extern TDEV* bnxCCTdev;
extern CnfProducer bnxSysProducer;
extern int scsintAllowEarlyStatus, scsintAllowAcceleration, amemRunMemPoolTests, bnxHpMode, bnxFcMaxAccept;
extern int doInquiryScanOnReset, firmwareLoadMode, scsiScanTime, scsiScanCount, invalidDeviceType;
extern int stEnableAllSCSITargets;
extern char timehostname[129];

// ---- the control LUN (task level)
int bnxccInit(void);
int bnxccParse(SNO* sno);
// Sends min(n, alloc) bytes of buf with GOOD (GOOD alone when that is 0),
// the residual being what alloc asks beyond; the status. Task level.
int bnxccSendData(SNO* sno, const void* buf, int n, UINT32 alloc);
int bnxccInquiryData(SNO* sno, UINT8* buf);
// CDB decoder of the control LUN's INQUIRY: the page it asks for, or -1
// (field *bad of the CDB is wrong). Pure.
int bnxccInquiryPage(const UINT8* cdb, int cdbLen, int* bad);
int inqPage83(SNO* sno, UINT8* buf);
int bnxccReportLuns(SNO* sno);
int bnxccReloadInqNames(void);
// Makes /ffs the current directory before file loads; 0 or -1.
int bnxccFwLoadCheck(int x);
int bnxccEnableAEN(SNO* sno);
int bnxccDisableAEN(ITL* itl);
ITL* bnxccGetAenItl(ITL* itl);
void bnxccAenChange(CsEventMessage* msg, void* arg);
int bnxccAenShow(void);
int bnxccRequestSense(SNO* sno);
int sprintFwareRev(char* buf);
int tRev(int major, int minor, int sub);

// ---- "system" options
int systemOptSet(CnfProducer* producer, int id, void* buf, int len);
int systemRegister(void);
int logCCChange(void);
int setProductStrings(void);
int setProductType(int type);
int resetProductType(void);
int displayProductType(int type);
int showProductType(void);
int checkSkipTolk(void);
int checkTimeHost(char** host);
int tzSet(const char* zone);
int setBnxCC(int mode);
int enableCC(void);
int disableCC(int mode);
int setBnxCCLun(int lun);
int setTimeHost(const char* name);
int ghostIOSet(int ticks);
int ghostIOShow(void);
int invalidDeviceTypeSet(int type);
int invalidDeviceTypeShow(void);
int gatewayMode(int on);
int setSkipTolk(int on);
int setAllowEarlyWriteStatus(int on);
int setTapeAcceleration(int on);
int setNettime(int on);
int setTimeSyncPeriod(int minutes);
int setMemSnooper(int on);
int dataScrubberEnable(void);
int dataScrubberDisable(void);
int setHpMode(int mode);
int setFcMaxAccept(int n);
int setScanAfterReset(int on);
int firmwareLoadModeSet(int mode);
int setScsiScanTime(int minutes);
int getScsiScanTime(void);
int setEnableAllScsiTargets(int on);
int showTimeHost(void);
int sysConfigShow(void);

// ---- neighbours (defined by their owners)
// Fibre Channel: the node and port names of a port; 0 or -1.
int fcPortNamesGet(int port, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo);
// Common SCSI command layer: EXTENDED COPY and RECEIVE COPY RESULTS (and
// their vendor forms) of the control LUN, and the KT900 host page E0h
// (its bytes after the header, at most max).
int scsiCmdParse(SNO* sno);
int kt900PageE0(SNO* sno, UINT8* buf, int max);
// Parallel SCSI host side: all target ids presented again.
int stStartDevices(void);

PF_END_DECLS
