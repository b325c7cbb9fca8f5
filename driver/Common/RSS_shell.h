// What call control, the line hardware and the modems call of the miniport shell above
// them (driver/Wmp_nt40/): declared here, on their own floor, and implemented in the
// shell's module named at each group, whose header includes this one. The serial ports'
// side of the modem data path is in MDM_PUMP_ext.h.
#pragma once

#include "driver/Common/RSS_types.h"
#include "driver/Common/ser_port.h"
#include "platform/ndis/ndistapi.h"  // the LINEDEVSTATE_* and LINECALLSTATE_* values

// ---- the miniport (Wmp_shel.cpp) ----
// Runs Function synchronised with every registered interrupt of the adapter (directly
// while none is registered).
BOOLEAN AdapterSyncWithInterrupts(Adapter* ThisAdapter, PNDIS_SYNCHRONIZE_FUNCTION Function, PVOID Context);
// The latch lock behind AdapterSyncWithInterrupts, for the ISR and the HDLC controller's
// queue snapshot: raises to HIGH_LEVEL.
KIRQL AdapterLatchLock(Adapter* ThisAdapter);
void AdapterLatchUnlock(Adapter* ThisAdapter, KIRQL OldIrql);
PDRIVER_OBJECT WmpDriverObject(void);

// ---- the Link table (Wmp_link.cpp) ----
void InitializeLinks(Adapter* ThisAdapter);
void LinkRelease(Link* ThisLink, ULONG Owner);
// NDIS WAN line-down of a Link (made with AdapterSpinLock held).
void LinkLineDown(Link* ThisLink);

// ---- the TAPI provider (Wmp_tspi.cpp) ----
// A device state of the Link's line (ringing, connected, disconnected, open, close).
void TapiLineDevStateHandler(Adapter* ThisAdapter, Link* ThisLink, ULONG DeviceState);
// The Link's call enters CallState; indicated as LINE_CALLSTATE when it changes.
void TapiCallStateHandler(Adapter* ThisAdapter, Link* ThisLink, ULONG CallState, ULONG CallStateMode);
// Every in-use line reported disconnected (adapter reset, before the Links are cleared).
void TapiResetHandler(Adapter* ThisAdapter);

// ---- the serial ports (ser_init.cpp, ser_shel.cpp) ----
NTSTATUS ser_CreatePortDevices(PDRIVER_OBJECT DriverObject, Adapter* ThisAdapter);
AsyncPort* ser_PortOf(PVOID DeviceObject);  // NULL for NULL or a device that is not a port
// The serial port bound to a Link is told its link was re-initialised or lost its
// pump; TRUE: the port is open and keeps the Link.
BOOLEAN ser_LinkReset(PVOID AsyncPort);
