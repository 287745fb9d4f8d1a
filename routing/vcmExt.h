// What the routing core calls in its neighbours: the parallel SCSI request
// block waits and internal nexus, the Fibre Channel target side's unit
// attention posting and its own port names, access control's waiting
// commands and online hosts, the data mover's copies, and the device map's
// lookups (defined by the map itself). Each is its owner's: the initiator
// layer (scsi/scsint, scsi/scCmd), the target side (fc/), access control
// (access/) and the data mover (xcopy/).
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

PF_BEGIN_DECLS

// Parallel SCSI: withdraws the nexus's SNOs waiting for a request block
// (mode 0 the one with tag, 1 all), each continued with no block. Fast
// interrupt lock held, never blocks.
void sctAbort(ITL* itl, int mode, UINT32 tag);
// The router's own nexus to the device, created on first use (never twice).
ITL* scItlGet(TDEV* tdev);
// Data mover: marks the nexus's copies aborted (all, or the one with tag).
// Fast interrupt lock held, never blocks.
int dmvItlAbort(ITL* itl, int all, UINT32 tag);
// Access control (access/pvl.h): ends the nexus's commands waiting for an
// access decision; the index 1..128 of the online Fibre Channel host with
// that port name (0 when none); that online host's nexus for a LUN, 0 when
// none.
int pvlClearQueue(ITL* itl);
int pvlOnlineFCInitFind(UINT32 hi, UINT32 lo);
ITL* pvlGetItl(int index, int lun);
// Fibre Channel target side: queues a unit attention with itl as owner and
// flags the device's other nexuses; 1, or 0 without device or queue.
int fcPostUa(ITL* itl, UINT8* sense, int len);
// Empties the device's queue and clears flags 0xB on the device's nexuses;
// 0.
int fcClearUaAca(ITL* itl);
// The same for the nexuses of the SCSI-over-IP service and of the parallel
// SCSI host channels: a unit attention queued with itl as owner flags the
// device's other nexuses there; a clear drops their flags 0xB.
void soipPostUa(ITL* itl);
void soipClearUaAca(ITL* itl);
void stPostUa(ITL* itl);
void stClearUaAca(ITL* itl);
// Non-zero when the port name is the router's own.
int isThirdPartyGateway(UINT32 hi, UINT32 lo);
// Device map (routing/maplib.h): the device handle (its TDEV) of a router
// LUN 0..2047, NULL when none; the router LUN of a handle, -1 when none.
void* mapGetDeviceFromSsaLun(int devId);
int mapGetDevLunByHandle(void* handle);

PF_END_DECLS
