// The SCSI board's serial EEPROM: two wires on general-purpose pins of a
// SIOP (GPIO0 data, GPIO1 clock), bit, byte, page and buffer access, and
// the board's vital product record with its shows and writes.
#pragma once

#include "pf/types.h"

// The EEPROM contents: the board's vital product data.
enum {
    SCSI_VPD_NAME = 0, SCSI_VPD_NAME_LEN = 16,
    SCSI_VPD_SER = 16, SCSI_VPD_SER_LEN = 32,
    SCSI_VPD_HCO = 48, SCSI_VPD_HCO_LEN = 16,
    SCSI_VPD_MFG = 64, SCSI_VPD_MFG_LEN = 32,
    SCSI_VPD_PAD = 96, SCSI_VPD_PAD_LEN = 30,
    SCSI_VPD_CHKSUM = 126,  // big-endian
    SCSI_VPD_SIZE = 128,
};

// The pins while the EEPROM has them (I/O memory).
struct NvscCtx {
    UINT32 gpreg;              // register addresses
    UINT32 gpcntl;
    UINT32 shift;              // outgoing pattern, incoming bits
    UINT8 savedGpreg, savedGpcntl;
    UINT8 gpreg_, gpcntl_;     // working copies
};

PF_BEGIN_DECLS

// Takes the pins; NULL when GPIO2 is not an input or without memory. Does not block.
NvscCtx* nvscLock(UINT32 regBase);
// Takes the pins (retrying every 2 ticks, at most 100 times) and frees a
// stuck bus; NULL when the pins never came free. Blocks.
NvscCtx* nvscInit(UINT32 regBase);
// Gives the pins back as they were found and frees the context.
void nvscUnlock(NvscCtx* c);
void nvscSetClock(NvscCtx* c, int value);
void nvscSetBit(NvscCtx* c, int bit);
int nvscReadBits(NvscCtx* c);
void nvscClock(NvscCtx* c);
void nvscStart(NvscCtx* c);
void nvscStop(NvscCtx* c);
// One byte: mode 0 writes it (returns the acknowledge bit, 0 = acknowledged),
// 1 reads and acknowledges, 0xFF reads without acknowledging.
int nvscCrank(NvscCtx* c, UINT8* byte, int mode);
int nvscWr(NvscCtx* c, UINT8* byte);
int nvscRd(NvscCtx* c, UINT8* byte);
int nvscRdLast(NvscCtx* c, UINT8* byte);
int nvscStartDev(NvscCtx* c, int devBits);
int nvscSetAddr(NvscCtx* c, int addr);
int nvscPoll(NvscCtx* c);
int nvscRdByte(NvscCtx* c, int addr, UINT8* byte);
int nvscWrByte(NvscCtx* c, int addr, UINT8* byte);
int nvscWrPage(NvscCtx* c, int addr, UINT8* bytes);
int nvscRdBuff(NvscCtx* c, UINT8* buf);
int nvscWrBuff(NvscCtx* c, UINT8* buf);
int nvscChksum(UINT8* buf, int check);
int nvscRead(UINT32 regBase, UINT8* buf);
int nvscWrite(UINT32 regBase, UINT8* buf);
int scsiGetVpd(UINT32 regBase, char* name, int nameLen, char* ser, int serLen, char* hco, int hcoLen, char* mfg,
               int mfgLen);
int scsiShowVpd(UINT32 regBase);
int scsiSetVpd(UINT32 regBase, const char* name, const char* ser, const char* hco, const char* mfg);
void nsDelay(int ns);

PF_END_DECLS
