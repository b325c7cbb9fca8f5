// The shell's Link table: Links handed to their owners and taken back, NDIS WAN status
// indications, TAPI handle and device-ID lookups and the link handles. The record is
// driver/Common/RSS_link.h. All of it runs under AdapterSpinLock.
#pragma once

#include "driver/Common/RSS_link.h"
#include "driver/Common/RSS_shell.h"
#include "driver/Common/RSS_types.h"

// InitializeLinks, LinkRelease and LinkLineDown are declared in RSS_shell.h, where call
// control finds them.
Link* LinkAcquire(Adapter* ThisAdapter, ULONG OwnerContext, ULONG Group, ULONG LinkIndex, ULONG Owner);

// NDIS WAN status indications of a Link (made with AdapterSpinLock held).
void LinkLineUp(Link* ThisLink);
void LinkFragment(Link* ThisLink, ULONG Errors);
#define WAN_ERROR_TIMEOUT 0x10

// Lookups of TAPI handles and device IDs; NULL for anything but a Link in use of this
// adapter. The TAPI device ID of a Link is DeviceIDBase + LinkDeviceIndex.
Link* LinkFromLineHandle(Adapter* ThisAdapter, ULONG Handle);
// A TAPI call handle: the Link's handle with a call generation (1 to 2047) in the bits
// the Link's handle leaves 0. Only the handle of the Link's CallGeneration names the
// Link; that of an earlier (or a later) call, and the Link's own handle, name nothing.
// LinkNextCallGeneration: the generation after Generation, skipping 0.
USHORT LinkNextCallGeneration(ULONG Generation);
ULONG LinkCallHandle(const Link* ThisLink, ULONG Generation);
Link* LinkFromCallHandle(Adapter* ThisAdapter, ULONG Handle);
Link* LinkFromDeviceId(Adapter* ThisAdapter, ULONG DeviceId);
ULONG LinkDeviceIndex(Adapter* ThisAdapter, Link* ThisLink);

// Link handles: 32-bit values that name a Link of one adapter.
void LinkHandlesRegister(Adapter* ThisAdapter);
void LinkHandlesUnregister(Adapter* ThisAdapter);
Link* LinkFromHandle(Adapter* ThisAdapter, NDIS_WAN_LINK_HANDLE Handle);
void LinkHandlesReset(void);
