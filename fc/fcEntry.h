// The 64-byte entries of the ISP controllers' request and response rings:
// the offset of every field the router writes or reads. All 16- and 32-bit
// fields are little-endian and are reached with fcLe16/fcLe32 and
// fcPutLe16/fcPutLe32 (fcIsp.h); fields not named here are sent as 0.
#pragma once

#include "fc/fcIsp.h"

// Common head: FC_E_TYPE, FC_E_COUNT, FC_E_SYS, FC_E_STATUS, FC_E_HANDLE (fcIsp.h).

// Command, type 2 (0x11), to the chip.
#define FC_CMD_LOOP_ID 9
#define FC_CMD_LUN 10
#define FC_CMD_FLAGS 12           // 0x0008 simple, 0x0002 head of queue, 0x0004 ordered, 0x0020 read, 0x0040 write
#define FC_CMD_TIMEOUT 16
#define FC_CMD_SEG_COUNT 18
#define FC_CMD_CDB 20             // 16 bytes
#define FC_CMD_TOTAL 36
#define FC_CMD_SEG0_ADDR 40
#define FC_CMD_SEG0_LEN 44

// Status (0x03), from the chip.
#define FC_ST_SCSI_STATUS 8       // status byte; 0x0100 response valid, 0x0200 sense valid, 0x0400 over, 0x0800 under
#define FC_ST_COMPLETION 10
#define FC_ST_FLAGS 12
#define FC_ST_RSP_LEN 16
#define FC_ST_SENSE_LEN 18
#define FC_ST_RESIDUAL 20
#define FC_ST_RSP_INFO 24         // 8 bytes
#define FC_ST_SENSE 32            // first 32 sense bytes
#define FC_CS_DMA_ERROR 0x0002    // completion status (status and continue target I/O entries): the transfer failed
#define FC_STC_SENSE 4            // status continuation (0x10): the next 60 sense bytes

// Marker (0x04), to the chip (48 bytes copied).
#define FC_MK_LOOP_ID 9
#define FC_MK_MODIFIER 10         // 0 the given loop id and LUN, 2 everything
#define FC_MK_FLAGS 11
#define FC_MK_SEQUENCE 12
#define FC_MK_LUN 14

// Enable LUN (0x0B) and modify LUN (0x0C), both ways.
#define FC_EL_OPERATORS 10        // modify LUN: 1 adds the counts
#define FC_EL_STATUS 16           // from the chip: 1 done
#define FC_EL_CMD_COUNT 18
#define FC_EL_NOTIFY_COUNT 19
#define FC_EL_TIMEOUT 22

// Accept target I/O, type 2 (0x16), from the chip.
#define FC_AT_LOOP_ID 9
#define FC_AT_RX_ID 10
#define FC_AT_STATUS 14
#define FC_AT_TASK_CODES 17
#define FC_AT_TASK_FLAGS 18
#define FC_AT_EXEC_CODES 19       // 0x01 the host writes, 0x02 the host reads
#define FC_AT_CDB 20
#define FC_AT_FCP_DL 36
#define FC_AT_LUN 40

// Continue target I/O, type 2 (0x17), both ways.
#define FC_CT_LOOP_ID 9
#define FC_CT_RX_ID 10
#define FC_CT_FLAGS 12            // 0x0040 to the host, 0x0080 from the host, 0x0100 driver, 0x8000 send status
#define FC_CT_COMPLETION 14
#define FC_CT_TIMEOUT 16
#define FC_CT_SEG_COUNT 18
#define FC_CT_REL_OFFSET 20
#define FC_CT_RESIDUAL 24
#define FC_CT_SCSI_STATUS 34      // 0x0200 sense valid, 0x0400 over, 0x0800 under, 0x1000 confirm
#define FC_CT_TRANSFER 36
#define FC_CT_SEG_ADDR 40
#define FC_CT_SEG_LEN 44

// Immediate notify (0x0D), from the chip, and its notify acknowledge (0x0E).
#define FC_IN_LOOP_ID 9
#define FC_IN_LUN 10
#define FC_IN_STATUS 16           // 0x000E LIP reset, 0x0045 SRR, ...
#define FC_IN_TASK_FLAGS 18
#define FC_IN_RX_ID 20
#define FC_IN_SRR_OFFSET_LO 24
#define FC_IN_SRR_OFFSET_HI 26
#define FC_IN_SRR_WORD 30
#define FC_IN_OX_ID 62
#define FC_NA_FLAGS 12            // 0x0020 clear LIP reset, 0x0010 response code given
#define FC_NA_RESPONSE 14
#define FC_NA_SRR_ANSWER 30       // 0 accept, 1 reject
#define FC_NA_REJECT_REASON 32
#define FC_NA_REJECT_EXPLAIN 35
