// PCI configuration access of the board support: the library is fed with
// the board's read and write routines (mechanism 0), which keep each access
// whole; functions are found by identity or class.
#pragma once

#include "pf/types.h"

#define PCI_MECHANISM_0 0
#define PCI_MAX_BUS 255
#define PCI_MAX_DEV 32
#define PCI_MAX_FUNC 8

// Standard configuration registers.
#define PCI_CFG_VENDOR_ID 0x00
#define PCI_CFG_DEVICE_ID 0x02
#define PCI_CFG_COMMAND 0x04
#define PCI_CFG_STATUS 0x06
#define PCI_CFG_REVISION 0x08
#define PCI_CFG_PROGRAMMING_IF 0x09
#define PCI_CFG_SUBCLASS 0x0A
#define PCI_CFG_CLASS 0x0B
#define PCI_CFG_CACHE_LINE_SIZE 0x0C
#define PCI_CFG_LATENCY_TIMER 0x0D
#define PCI_CFG_HEADER_TYPE 0x0E
#define PCI_CFG_BIST 0x0F
#define PCI_CFG_BASE_ADDRESS_0 0x10
#define PCI_CFG_SUB_VENDER_ID 0x2C
#define PCI_CFG_SUB_SYSTEM_ID 0x2E
#define PCI_CFG_EXPANSION_ROM 0x30
#define PCI_CFG_DEV_INT_LINE 0x3C
#define PCI_CFG_DEV_INT_PIN 0x3D
#define PCI_CFG_PRIMARY_BUS 0x18
#define PCI_CFG_SECONDARY_BUS 0x19
#define PCI_CFG_SUBORDINATE_BUS 0x1A
#define PCI_CFG_IO_BASE 0x1C
#define PCI_CFG_MEM_BASE 0x20
#define PCI_CFG_PRE_MEM_BASE 0x24
#define PCI_CFG_BRIDGE_CONTROL 0x3E

#define PCI_CMD_IO_ENABLE 0x0001
#define PCI_CMD_MEM_ENABLE 0x0002
#define PCI_CMD_MASTER_ENABLE 0x0004
#define PCI_HEADER_MULTI_FUNC 0x80
#define PCI_HEADER_PCI_PCI 0x01

// The board's access routines: width 1, 2 or 4; 0 or -1.
typedef STATUS (*PCI_CFG_READ_RTN)(int bus, int dev, int func, int offset, int width, void* pResult);
typedef STATUS (*PCI_CFG_WRITE_RTN)(int bus, int dev, int func, int offset, int width, UINT32 value);

PF_BEGIN_DECLS

// OK once the library has been initialised, ERROR before.
extern STATUS pciLibInitStatus;

// Mechanism 0: addr0 the read routine, addr1 the write routine, addr2 the
// special-cycle routine (unused). OK, or ERROR (EINVAL) for another
// mechanism or a missing routine.
STATUS pciConfigLibInit(int mechanism, ULONG addr0, ULONG addr1, ULONG addr2);

// Every access: OK, or ERROR when the library is not initialised, the
// position or offset is out of range, the offset is not aligned to the
// width, or the board's routine fails. Task or interrupt level.
STATUS pciConfigInByte(int bus, int dev, int func, int offset, UINT8* pData);
STATUS pciConfigInWord(int bus, int dev, int func, int offset, UINT16* pData);
STATUS pciConfigInLong(int bus, int dev, int func, int offset, UINT32* pData);
STATUS pciConfigOutByte(int bus, int dev, int func, int offset, UINT8 data);
STATUS pciConfigOutWord(int bus, int dev, int func, int offset, UINT16 data);
STATUS pciConfigOutLong(int bus, int dev, int func, int offset, UINT32 data);
STATUS pciConfigModifyLong(int bus, int dev, int func, int offset, UINT32 mask, UINT32 data);
STATUS pciConfigModifyWord(int bus, int dev, int func, int offset, UINT16 mask, UINT16 data);
STATUS pciConfigModifyByte(int bus, int dev, int func, int offset, UINT8 mask, UINT8 data);
// The index-th function with the identity / class (class, subclass and
// programming interface in the low 24 bits), buses 0 to 4 searched.
STATUS pciFindDevice(int vendorId, int deviceId, int index, int* pBus, int* pDev, int* pFunc);
STATUS pciFindClass(int classCode, int index, int* pBus, int* pDev, int* pFunc);

PF_END_DECLS
