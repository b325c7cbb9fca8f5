// The serial port record: the device extension of one virtual serial port, read by the
// modems' side (the port's COM number, its receive ring) and owned by the ports
// themselves, driver/Wmp_nt40/ser_*.cpp (ser_init.h). Lock order everywhere:
// AdapterSpinLock, then the port's PortLock, then the cancel spin lock.
#pragma once

#include "platform/nt/io.h"

#include "driver/Common/MDM_PUMP_ext.h"
#include "driver/Common/RSS_types.h"

#define SER_MAJOR_COUNT (IRP_MJ_MAXIMUM_FUNCTION + 1)
#define SER_MONITOR_RING_SIZE 512

typedef struct _SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS;
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);

// The port data monitor: a wire format copied byte for byte by the management service.
typedef struct _SER_DATA_MONITOR {
    ULONG WriteIndex;
    ULONG WrapCount;
    UCHAR Ring[SER_MONITOR_RING_SIZE];
} SER_DATA_MONITOR;
static_assert(sizeof(SER_DATA_MONITOR) == 520);

// The receive ring is the modem side's SER_RX_RING: Rx.Data is the read buffer,
// Rx.WriteIndex the next free byte, Rx.ByteCount the bytes held and Rx.ReceiveAllowed
// whether receive space has been announced to the modem.
typedef struct _AsyncPort {
    PDEVICE_OBJECT DeviceObject;
    Adapter* ThisAdapter;
    Link* ThisLink;
    ULONG ComNumber;
    ULONG GroupID;
    ULONG Index;
    PDRIVER_UNLOAD SavedDriverUnload;
    PDRIVER_DISPATCH SavedMajorFunction[SER_MAJOR_COUNT];
    KSPIN_LOCK PortLock;
    LONG ReferenceCount;
    ULONG OpenCount;
    BOOLEAN Removing;
    BOOLEAN AcceptingRequests;
    KEVENT RemoveEvent;
    KTIMER ReadTimer;
    KDPC ReadTimerDpc;
    PIRP CurrentReadIrp;
    LIST_ENTRY ReadQueue;
    PIRP CurrentWriteIrp;
    ULONG WriteBytesMoved;
    LIST_ENTRY WriteQueue;
    PIRP CurrentWaitIrp;
    ULONG WaitMask;
    PULONG IrpMaskLocation;
    ULONG HistoryMask;
    ULONG ReadTotalTimeout;
    SERIAL_TIMEOUTS Timeouts;
    ULONG ReadElapsed;
    ULONG ReadLength;
    ULONG ReadBufferOut;
    ULONG ModemControl;
    ULONG PortEvents;
    SER_RX_RING Rx;
    UCHAR RTSOnSent;   // network-mode receive flow control: the last RTS state requested
    UCHAR RTSOffSent;  // in this call (both 0 at open and while no call runs)
    UCHAR RaisedDeltas;  // change bits of the pump's modem-status image already raised as events
    BOOLEAN RebindPump;  // the adapter was reset while the port was open: it takes a new pump
    Pump* BoundPump;     // the pump the port bound last; its own while it names the port's Link
    UCHAR HeldText[16];  // modem text the full receive ring had no room for yet
    UCHAR HeldTextCount;
    SER_DATA_MONITOR DataMonitor;
} AsyncPort;
