// Adapter initialisation (parameters, firmware image, board scan, signalling stacks,
// PCI resources, object graph, bring-up start, interrupts, main loop) and halt.
// Both run at passive level; NDIS runs one of them at a time for this driver.
#include <cstring>

#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/Wmp_nt40/Wmp_params.h"
#include "driver/Wmp_nt40/Wmp_shel.h"
#include "driver/Wmp_nt40/Wmp_tspi.h"
#include "driver/Wmp_nt40/ser_init.h"

// Driver-wide: adapters that found their board, the boards they own, the instance
// numbers in use.
static UCHAR MyAdapterCount;
// One bit per PCI slot: slot n is bit n, so slot 5 is 0x20. InitializeHdlr sets the bit once a
// board is accepted, and ReleaseAdapter clears it. ScanForBoard skips set bits, so two adapters
// never take the same board. There are 32 bits because the scan covers slots 0 to 31.
static ULONG ClaimedSlots;      // bit per PCI slot
// InstanceNumber 1 is bit 0x1 and InstanceNumber 32 is bit 0x80000000. AllocateInstanceNumber sets
// the bit and ReleaseAdapter clears it.
static ULONG InstancesInUse;    // bit n-1 for InstanceNumber n

// Only zeroes the counters and masks here and in the other modules. It frees nothing that an
// adapter still holds.
void WmpResetGlobals(void)
{
    MyAdapterCount = 0;
    ClaimedSlots = 0;
    InstancesInUse = 0;
    LinkHandlesReset();
    TraceResetTick();
    ser_ResetGlobals();
    DimmResetGlobals();
}

// Error-log locations: where in this file a failure was detected.
enum {
    // Counting up from 1, LOC_CONFIG is 2 and LOC_SERIAL_NAMES is 11. Each error-log entry carries
    // one of these just before its sub-code.
    LOC_MEDIA = 1,
    LOC_CONFIG,
    LOC_ALLOC,
    LOC_FIRMWARE,
    LOC_SCAN,
    LOC_FUNCTION1,
    LOC_LINES,
    LOC_STACK,
    LOC_INTERRUPT,
    LOC_RESOURCES,
    LOC_SERIAL_NAMES
};

// Named sub-codes; the other sub-codes (1 to 35) are written inline at the call that logs them.
#define SUB_CODE_LINES_BEYOND_GROUPS 36
#define SUB_CODE_FIRMWARE_TOO_LARGE 37

// Six UTF-16 characters plus the terminator, which is why the string's Length is 12 bytes and its
// MaximumLength is 14.
static const WCHAR FirmwareFileName[] = u"armcsm";

// Copies the firmware file into a->CSMCode and records its size. No failure here stops
// initialisation: open (29), map (30) and too-large (37) are only logged, and CSMCodeSize then
// keeps the 0 it got when the record was zeroed.
static void LoadFirmware(Adapter* a, NDIS_HANDLE handle)
{
    NDIS_STATUS status;
    NDIS_HANDLE file;
    UINT length;
    PVOID image;
    NDIS_STRING name;
    name.Buffer = (PWSTR)FirmwareFileName;
    name.Length = 12;
    name.MaximumLength = 14;

    // NdisHighestAddress() is passed as the highest physical address the caller accepts.
    NdisOpenFile(&status, &file, &length, &name, NdisHighestAddress());
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER, 4, status, MODULE_NUMBER,
                               LOC_FIRMWARE, 29);
        return;
    }
    NdisMapFile(&status, &image, file);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 4, status, MODULE_NUMBER, LOC_FIRMWARE, 30);
        // The mapping failed, so there is nothing to unmap; only the open file is closed.
        NdisCloseFile(file);
        return;
    }
    if (length > CSM_IMAGE_AREA_SIZE) {
        // Refused like a missing file: the image area holds 1 MiB.
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 4, length, MODULE_NUMBER,
                               LOC_FIRMWARE, SUB_CODE_FIRMWARE_TOO_LARGE);
    } else {
        NdisMoveMemory(a->CSMCode, image, length);
        a->CSMCodeSize = length;
    }
    // The view is unmapped before the file is closed, on both the copy path and the too-large
    // path.
    NdisUnmapFile(file);
    NdisCloseFile(file);
}

// Finds the first unclaimed board in slot order. Returns its slot, or -1.
static LONG ScanForBoard(Adapter* a, NDIS_HANDLE handle, PUCHAR header)
{
    for (ULONG slot = 0; slot < 32; slot++) {
        // A short read of a slot is skipped without a log entry, so an empty or unreadable slot
        // does not end the scan.
        if (NdisReadPciSlotInformation(handle, slot, 0, header, PCI_HEADER_SIZE) < PCI_HEADER_SIZE) continue;
        // The vendor and device IDs are little-endian words at offsets 0 and 2 of the header.
        USHORT vendor = (USHORT)(header[0] | (header[1] << 8));
        USHORT device = (USHORT)(header[2] | (header[3] << 8));
        if (vendor != ADAPTER_VENDOR_ID) continue;
        if (device != ADAPTER_DEVICE_4LINE && device != ADAPTER_DEVICE_1LINE) {
            // A board of this vendor with an unknown device ID gets a three-value entry (adapter
            // count, device ID, 33) and the scan goes on.
            NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_BAD_VERSION, 3, (ULONG)MyAdapterCount, (ULONG)device, 33);
            continue;
        }
        if (ClaimedSlots & (1u << slot)) continue;
        (void)a;
        // header still holds this slot's function-0 header. InitializeHdlr reads the device ID
        // from it and copies it into PciFunctionZero.
        return (LONG)slot;
    }
    return -1;
}

// Hands out the lowest free number from 1 to 32. It returns 0 once all 32 bits are set.
static UCHAR AllocateInstanceNumber(void)
{
    for (UCHAR n = 1; n <= 32; n++) {
        if (!(InstancesInUse & (1u << (n - 1)))) {
            InstancesInUse |= 1u << (n - 1);
            return n;
        }
    }
    return 0;
}

// Releases whatever initialisation or the adapter's life acquired, as marked in the
// record. The timer must already be stopped.
static void ReleaseAdapter(Adapter* a, BOOLEAN Registered)
{
    ULONG g;
    TapiHaltHandler(a);  // no call timer may run on the freed record
    // Each resource is released only if its flag or pointer marks it as held, and the mark is
    // cleared afterwards. This lets the same code undo a partly built record (FailInitialisation)
    // and a complete one (HaltHdlr).
    if (a->PriIntRegistered) {
        NdisMDeregisterInterrupt(&a->PriInterrupt);
        a->PriIntRegistered = 0;
    }
    if (a->SecIntRegistered) {
        NdisMDeregisterInterrupt(&a->SecInterrupt);
        a->SecIntRegistered = 0;
    }
    if (a->SharedMemoryVirtual != NULL) {
        // Uses the same size, cache flag and addresses that WmpAssignResources passed to
        // NdisMAllocateSharedMemory.
        NdisMFreeSharedMemory(a->MiniportAdapterHandle, a->SharedMemorySize, FALSE, a->SharedMemoryVirtual,
                              a->SharedMemoryPhysical);
        a->SharedMemoryVirtual = NULL;
    }
    if (a->MapRegAllocated) {
        NdisMFreeMapRegisters(a->MiniportAdapterHandle);
        a->MapRegAllocated = 0;
    }
    if (a->VirtualAddressBAR0 != NULL) {
        NdisMUnmapIoSpace(a->MiniportAdapterHandle, a->VirtualAddressBAR0, REGISTER_WINDOW_SIZE);
        a->VirtualAddressBAR0 = NULL;
    }
    if (a->VirtualAddressBAR1 != NULL) {
        NdisMUnmapIoSpace(a->MiniportAdapterHandle, a->VirtualAddressBAR1, REGISTER_WINDOW_SIZE);
        a->VirtualAddressBAR1 = NULL;
    }
    // Walks all MAX_GROUPS entries, not just NumberOfGroups. Entries never allocated are NULL
    // because the record was zeroed and a failed allocation is set back to NULL.
    for (g = 0; g < MAX_GROUPS; g++) {
        if (a->ThisSgnlStack[g] != NULL) {
            NdisFreeMemory(a->ThisSgnlStack[g], a->SgnlStackSize[g], 0);
            a->ThisSgnlStack[g] = NULL;
        }
    }
    // TRUE only from HaltHdlr. The shutdown handler is registered as the last step of a successful
    // initialisation, so FailInitialisation passes FALSE.
    if (Registered) NdisMDeregisterAdapterShutdownHandler(a->MiniportAdapterHandle);
    LinkHandlesUnregister(a);
    // A non-zero InstanceNumber shows that InitializeHdlr took a count, a slot bit and an instance
    // bit. All three are returned together, and zeroing the number keeps a second call from
    // returning them twice. The & 0x1F strips the function bit that WmpAssignResources may have
    // left in SlotNumber: 0x23 still clears bit 3.
    if (a->InstanceNumber != 0) {
        InstancesInUse &= ~(1u << (a->InstanceNumber - 1));
        ClaimedSlots &= ~(1u << (a->SlotNumber & 0x1F));
        MyAdapterCount--;
        a->InstanceNumber = 0;
    }
}

// The size matches the allocation in InitializeHdlr.
static void FreeAdapterRecord(Adapter* a) { NdisFreeMemory(a, sizeof(Adapter), 0); }

// Initialisation failed after the adapter owned something: give it all back.
static NDIS_STATUS FailInitialisation(Adapter* a)
{
    // FALSE because no failure path here runs after the shutdown handler is registered.
    ReleaseAdapter(a, FALSE);
    FreeAdapterRecord(a);
    return NDIS_STATUS_FAILURE;
}

// Registers a shared, level-sensitive interrupt and asks for the ISR to be called. *Registered
// becomes 1 only on success, so ReleaseAdapter deregisters only the interrupts that were
// connected. The entry logs status, vector and sub-code 8 or 9.
static BOOLEAN ConnectInterrupt(Adapter* a, PNDIS_MINIPORT_INTERRUPT Interrupt, ULONG Vector, ULONG Level,
                                ULONG SubCode, PUCHAR Registered)
{
    *Registered = 0;
    NDIS_STATUS status = NdisMRegisterInterrupt(Interrupt, a->MiniportAdapterHandle, Vector, Level, TRUE, TRUE,
                                                NdisInterruptLevelSensitive);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(a->MiniportAdapterHandle, NDIS_ERROR_CODE_INTERRUPT_CONNECT, 5, status, Vector,
                               MODULE_NUMBER, LOC_INTERRUPT, SubCode);
        return FALSE;
    }
    *Registered = 1;
    return TRUE;
}

// Runs the numbered steps in order. Failures before the counts are taken at step 8 free only the
// record. Later failures go through FailInitialisation, which undoes whatever the record marks as
// held. The first parameter is not used.
NDIS_STATUS InitializeHdlr(PNDIS_STATUS, PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                           NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext)
{
    NDIS_HANDLE handle = MiniportAdapterHandle;
    NDIS_STATUS status;
    NDIS_HANDLE config;
    Adapter* a;
    UINT i;
    ULONG g;
    UCHAR header[PCI_HEADER_SIZE];

    // 1. Media.
    for (i = 0; i < MediumArraySize; i++)
        if (MediumArray[i] == NdisMediumWan) break;
    // No WAN entry among the offered media; the number of offered media is logged.
    if (i == MediumArraySize) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 4, (ULONG)MediumArraySize,
                               MODULE_NUMBER, LOC_MEDIA, 1);
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *SelectedMediumIndex = i;

    // 2-4. Configuration and parameters.
    NdisOpenConfiguration(&status, &config, WrapperConfigurationContext);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 4, status, MODULE_NUMBER, LOC_CONFIG, 2);
        return NDIS_STATUS_FAILURE;
    }
    // The record allocation is the first allocation made by initialisation, which is why its
    // failure carries sub-code 3.
    status = NdisAllocateMemory((PVOID*)&a, sizeof(Adapter), 0, NdisHighestAddress());
    if (status != NDIS_STATUS_SUCCESS) {
        NdisCloseConfiguration(config);
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 4, status, MODULE_NUMBER, LOC_ALLOC, 3);
        return NDIS_STATUS_FAILURE;
    }
    // Zeroing is required: ReleaseAdapter reads NULL pointers and zero flags as "not held", and
    // CSMCodeSize stays 0 without an image.
    NdisZeroMemory(a, sizeof(Adapter));
    // A failure here only frees the record, since no driver-wide count has been taken yet.
    if (!WmpReadParameters(a, config, handle)) {
        NdisCloseConfiguration(config);
        FreeAdapterRecord(a);
        return NDIS_STATUS_FAILURE;
    }
    NdisCloseConfiguration(config);

    // 5. Firmware image.
    LoadFirmware(a, handle);

    // 6-7. The board: the first one in slot order that no other adapter owns.
    LONG slot = ScanForBoard(a, handle, header);
    // No unclaimed board of a known type in any slot gives sub-code 6.
    if (slot < 0) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 4, (ULONG)NDIS_STATUS_FAILURE, MODULE_NUMBER,
                               LOC_SCAN, 6);
        FreeAdapterRecord(a);
        return NDIS_STATUS_FAILURE;
    }
    a->SlotNumber = (ULONG)slot;
    // Slot number in the low five bits plus 0x20 addresses function 1. WmpAssignResources uses the
    // same encoding. A short read gives sub-code 7.
    if (NdisReadPciSlotInformation(handle, ((ULONG)slot & 0x1F) | 0x20, 0, a->PciFunctionOne, PCI_HEADER_SIZE) <
        PCI_HEADER_SIZE) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 4, (ULONG)NDIS_STATUS_FAILURE, MODULE_NUMBER,
                               LOC_FUNCTION1, 7);
        FreeAdapterRecord(a);
        return NDIS_STATUS_FAILURE;
    }

    // 8. Groups, instance, handles, headers.
    USHORT device = (USHORT)(header[2] | (header[3] << 8));
    // The four-line device ID gives four groups. The only other ID ScanForBoard accepts gives one
    // group.
    a->NumberOfGroups = device == ADAPTER_DEVICE_4LINE ? 4 : 1;
    // AdapterID indexes BoardTypeTable. For example, a table entry of four lines on the one-line
    // device (one group) is refused with sub-code 36.
    if (BoardTypeTable[a->AdapterID].Lines > a->NumberOfGroups) {
        // Every line needs a group of the board; refuse rather than run lines without a stack.
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 4, BoardTypeTable[a->AdapterID].Lines,
                               MODULE_NUMBER, LOC_LINES, SUB_CODE_LINES_BEYOND_GROUPS);
        FreeAdapterRecord(a);
        return NDIS_STATUS_FAILURE;
    }
    // From here the adapter holds driver-wide counts, so every failure must go through
    // FailInitialisation to give them back.
    MyAdapterCount++;
    a->InstanceNumber = AllocateInstanceNumber();
    ClaimedSlots |= 1u << slot;
    a->MiniportAdapterHandle = handle;
    NdisMoveMemory(a->PciFunctionZero, header, PCI_HEADER_SIZE);
    // One SHARED_PER_GROUP block per group plus the interrupt queue. WmpAssignResources allocates
    // this size, and ReleaseAdapter frees the same size.
    a->SharedMemorySize = a->NumberOfGroups * SHARED_PER_GROUP + SHARED_INT_QUEUE_SIZE;

    // 9. Signalling stacks.
    for (g = 0; g < a->NumberOfGroups; g++) {
        SGNL_PROTOCOL_OPS* ops = &a->SgnlProtocolOps[g];
        // Protocol 0 selects the RBS stack, 6 the leased-line stack, and any other value the ISDN
        // stack.
        if (a->SignallingProtocol[g] == 0)
            RbsStackGetOps(ops);
        else if (a->SignallingProtocol[g] == 6)
            LeasedLineGetOps(ops);
        else
            IsdnStackGetOps(ops);
        // Each stack reports the size of its own instance through its ops table, and that much
        // memory is allocated for it.
        ULONG size = ops->Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0);
        status = NdisAllocateMemory(&a->ThisSgnlStack[g], size, 0, NdisHighestAddress());
        if (status != NDIS_STATUS_SUCCESS) {
            // Left NULL so ReleaseAdapter skips this group. Sub-code 31 marks the stack
            // allocation.
            a->ThisSgnlStack[g] = NULL;
            NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 4, status, MODULE_NUMBER, LOC_STACK, 31);
            return FailInitialisation(a);
        }
        // Kept so NdisFreeMemory in ReleaseAdapter is given the allocated size.
        a->SgnlStackSize[g] = size;
        NdisZeroMemory(a->ThisSgnlStack[g], size);
        PVOID stack = a->ThisSgnlStack[g];
        ops->Control(CTL_KIND_SET, CTL_FILL_INTERFACE_TABLE, stack, 0);
        ops->SetAdapter(stack, a);
        ops->Control(CTL_KIND_SET, CTL_LINE_INDEX, stack, g);
        ops->Control(CTL_KIND_SET, CTL_E1_FLAG, stack, a->LineMode[g]);
        ops->Control(CTL_KIND_SET, CTL_SWITCH_VARIANT, stack, a->SignallingProtocol[g]);
        ops->Control(CTL_KIND_SET, CTL_L2_WINDOW, stack, a->WindowSize[g]);
    }

    // 10-11. Resources and object graph.
    LinkHandlesRegister(a);
    // The link handles are registered before anything can fail, because ReleaseAdapter unregisters
    // them unconditionally. The object graph is built only if resource assignment succeeded.
    if (!WmpAssignResources(a) || !BuildAdapterGraph(a)) return FailInitialisation(a);
    for (g = 0; g < MAX_LINES; g++) {
        // Async ports are capped at the group's link count, for example 8 becomes 4 when the group
        // has 4 links. Lines beyond NumberOfGroups get 0 async ports.
        ULONG links = g < a->NumberOfGroups ? a->LinksPerGroup[g] : 0;
        if (a->AsyncPorts[g] > links) a->AsyncPorts[g] = links;
    }

    // 12-14. Serial-port values, then the bring-up chain (it moves once the timer runs).
    // Ports left out of SERIALCOMM are never offered to applications: a name buffer
    // that cannot be allocated fails initialisation like a parameter's key text.
    BOOLEAN noNameBuffer = FALSE;
    ser_WriteSerialCommValues(a, &noNameBuffer);
    if (noNameBuffer) {
        // This entry carries three values and no status, unlike the other allocation failures.
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 3, MODULE_NUMBER, LOC_SERIAL_NAMES, 35);
        return FailInitialisation(a);
    }
    // Stored so that HaltHdlr, on the last adapter, can terminate the wrapper.
    a->NdisWrapperHandle = WmpWrapperHandle();
    // The adapter spin lock was allocated inside WmpAssignResources, so ResetAdapter can only be
    // called under it after step 10.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    ResetAdapter(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);

    // 15. Interrupts: the HDLC controller's function, then the board's.
    if (!ConnectInterrupt(a, &a->PriInterrupt, a->PriIntVector, a->PriIntLevel, 8, &a->PriIntRegistered) ||
        !ConnectInterrupt(a, &a->SecInterrupt, a->SecIntVector, a->SecIntLevel, 9, &a->SecIntRegistered))
        return FailInitialisation(a);

    // 16-17. Main loop and shutdown handler.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    // The main loop is armed only after both interrupts are connected, and under the same lock
    // that ResetAdapter ran under.
    AdapterArmTimer(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);
    // Registered last, which is why every failure path above may pass FALSE to ReleaseAdapter.
    NdisMRegisterAdapterShutdownHandler(handle, a, ShutdownHdlr);
    return NDIS_STATUS_SUCCESS;
}

// ---- halt ----

void HaltHdlr(NDIS_HANDLE MiniportAdapterContext)
{
    // A NULL context returns without doing anything.
    Adapter* a = (Adapter*)MiniportAdapterContext;
    BOOLEAN cancelled;
    if (a == NULL) return;

    // Silence the board; from here no timer run re-arms and no deferred handler unmasks.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    a->Halting = 1;
    a->IrqEnabled = 0;
    // Interrupts are latched off under the lock, in the same critical section that sets Halting.
    AdapterSetLatchIRQ_OFF(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);

    // Stop the main loop. A run that is already due still happens: wait it out.
    if (a->TimerInitialised) {
        // If the cancel fails, a run is already queued. The loop polls TimerArmed up to 100 times,
        // sleeping TimerResolution milliseconds each time (NdisMSleep takes microseconds). With a
        // resolution of 10, the wait lasts at most about one second.
        NdisMCancelTimer(&a->AdapterTimer, &cancelled);
        if (cancelled) a->TimerArmed = 0;
        for (int wait = 0; a->TimerArmed && wait < 100; wait++) NdisMSleep(a->TimerResolution * 1000);
    }

    // The serial ports let go of the record before it goes; the main loop no longer runs.
    ser_WithdrawPorts(WmpDriverObject(), a);

    // The HDLC controller must no longer reach the shared memory; packets NDIS handed
    // over and that were never sent are completed.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    // The controller is stopped before the transmit rings of every link in every group are flushed
    // with failure status, all under the lock.
    Bt847xStop(&a->Bt847x);
    for (ULONG g = 0; g < a->NumberOfGroups; g++)
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) PktFlushTxRing(&a->NdisWanInfo[g][l], NDIS_STATUS_FAILURE);
    PktCompleteSends(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);

    // TRUE because a halted adapter completed initialisation, so its shutdown handler is
    // registered.
    ReleaseAdapter(a, TRUE);
    // ReleaseAdapter has already decremented MyAdapterCount, so 0 means this was the last adapter.
    // The record is freed only after its wrapper handle has been read.
    if (MyAdapterCount == 0 && a->NdisWrapperHandle != NULL) NdisTerminateWrapper(a->NdisWrapperHandle, NULL);
    FreeAdapterRecord(a);
}

// ---- PCI resources ----

#define PCI_COMMAND_OFFSET 4
// Standard PCI command-register bits: memory space (bit 1), bus master (bit 2) and SERR enable
// (bit 8).
#define PCI_MEMORY_SPACE 0x0002
#define PCI_BUS_MASTER 0x0004
#define PCI_SERR_ENABLE 0x0100

// Writes five values: status, a second value (a slot, a function number 1 or 2, a command word or
// a size), the module, LOC_RESOURCES and the sub-code.
static void LogResourceFailure(Adapter* a, ULONG SubCode, ULONG Status, ULONG Second)
{
    NdisWriteErrorLogEntry(a->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 5, Status, Second, MODULE_NUMBER,
                           LOC_RESOURCES, SubCode);
}

// The command register is the little-endian word at offset 4.
static USHORT CommandWord(const UCHAR* Header) { return (USHORT)(Header[PCI_COMMAND_OFFSET] | (Header[PCI_COMMAND_OFFSET + 1] << 8)); }

// Makes sure a function's command register has Required set. Sub-codes: write, read-back, still clear.
static BOOLEAN EnsureCommandBits(Adapter* a, PUCHAR Header, USHORT Required, USHORT OrIn, ULONG WriteCode,
                                 ULONG ReadCode, ULONG StillCode)
{
    // Does nothing if the required bits are already set. Otherwise it writes the word with OrIn
    // added, rereads the whole header and checks again. Example: 0x0002 with all three bits
    // required is written as 0x0106; a read-back of 0x0006 logs StillCode with 0x0006 as the
    // second value.
    USHORT command = CommandWord(Header);
    if ((command & Required) == Required) return TRUE;
    command |= OrIn;
    // Writes to a->SlotNumber, so the caller must first set the function bit for function 1.
    if (NdisWritePciSlotInformation(a->MiniportAdapterHandle, a->SlotNumber, PCI_COMMAND_OFFSET, &command, 2) != 2) {
        LogResourceFailure(a, WriteCode, NDIS_STATUS_FAILURE, a->SlotNumber);
        return FALSE;
    }
    if (NdisReadPciSlotInformation(a->MiniportAdapterHandle, a->SlotNumber, 0, Header, PCI_HEADER_SIZE) < PCI_HEADER_SIZE) {
        LogResourceFailure(a, ReadCode, NDIS_STATUS_FAILURE, a->SlotNumber);
        return FALSE;
    }
    command = CommandWord(Header);
    if ((command & Required) != Required) {
        LogResourceFailure(a, StillCode, NDIS_STATUS_FAILURE, command);
        return FALSE;
    }
    return TRUE;
}

static PCM_PARTIAL_RESOURCE_DESCRIPTOR FirstOfType(PNDIS_RESOURCE_LIST List, UCHAR Type)
{
    // A NULL list, or one with no descriptor of the type, yields NULL.
    for (ULONG i = 0; List != NULL && i < List->Count; i++)
        if (List->PartialDescriptors[i].Type == Type) return &List->PartialDescriptors[i];
    return NULL;
}

static NDIS_ERROR_CODE MapErrorCode(NDIS_STATUS Status)
{
    if (Status == NDIS_STATUS_RESOURCES) return NDIS_ERROR_CODE_OUT_OF_RESOURCES;
    if (Status == NDIS_STATUS_RESOURCE_CONFLICT) return NDIS_ERROR_CODE_RESOURCE_CONFLICT;
    return NDIS_ERROR_CODE_INVALID_VALUE_FROM_ADAPTER;
}

// Assigns one PCI function's resources and reads its header again.
static BOOLEAN ClaimFunction(Adapter* a, PNDIS_RESOURCE_LIST* List, PUCHAR Header, ULONG AssignCode, ULONG ReadCode)
{
    // The assignment fills *List, which TakeInterrupt and TakeWindow read later. The header is
    // then reread so the stored copy shows the function after assignment.
    NDIS_STATUS status = NdisMPciAssignResources(a->MiniportAdapterHandle, a->SlotNumber, List);
    if (status != NDIS_STATUS_SUCCESS) {
        LogResourceFailure(a, AssignCode, status, a->SlotNumber);
        return FALSE;
    }
    if (NdisReadPciSlotInformation(a->MiniportAdapterHandle, a->SlotNumber, 0, Header, PCI_HEADER_SIZE) < PCI_HEADER_SIZE) {
        LogResourceFailure(a, ReadCode, NDIS_STATUS_FAILURE, a->SlotNumber);
        return FALSE;
    }
    return TRUE;
}

// The first interrupt of a function's resources; Which (1 or 2) names the function in the log.
static BOOLEAN TakeInterrupt(Adapter* a, PNDIS_RESOURCE_LIST List, PULONG Vector, PULONG Level, ULONG SubCode, ULONG Which)
{
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = FirstOfType(List, CmResourceTypeInterrupt);
    // A missing descriptor and vector 0 are both refused. The log's second value is the function
    // number.
    if (d == NULL || d->u.Interrupt.Vector == 0) {
        LogResourceFailure(a, SubCode, NDIS_STATUS_FAILURE, Which);
        return FALSE;
    }
    *Vector = d->u.Interrupt.Vector;
    *Level = d->u.Interrupt.Level;
    return TRUE;
}

// The start of the first memory range of a function's resources.
static BOOLEAN TakeWindow(Adapter* a, PNDIS_RESOURCE_LIST List, PULONG Physical, ULONG SubCode, ULONG Which)
{
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = FirstOfType(List, CmResourceTypeMemory);
    // Only the low 32 bits of the start are used, and a start of 0 counts as missing.
    if (d == NULL || d->u.Memory.Start.u.LowPart == 0) {
        LogResourceFailure(a, SubCode, NDIS_STATUS_FAILURE, Which);
        return FALSE;
    }
    *Physical = d->u.Memory.Start.u.LowPart;
    return TRUE;
}

static BOOLEAN MapWindow(Adapter* a, ULONG Physical, PUCHAR* Virtual, ULONG SubCode)
{
    NDIS_PHYSICAL_ADDRESS phys;
    phys.QuadPart = Physical;
    NDIS_STATUS status = NdisMMapIoSpace((PVOID*)Virtual, a->MiniportAdapterHandle, phys, REGISTER_WINDOW_SIZE);
    if (status != NDIS_STATUS_SUCCESS) {
        *Virtual = NULL;
        NdisWriteErrorLogEntry(a->MiniportAdapterHandle, MapErrorCode(status), 5, status, Physical, MODULE_NUMBER,
                               LOC_RESOURCES, SubCode);
        return FALSE;
    }
    return TRUE;
}

// Claims function 0, then function 1, then takes interrupts and windows, checks that the windows
// do not overlap, and gets map registers, mappings, shared memory, the timer and the locks. Any
// failure returns FALSE and leaves what was taken marked in the record for ReleaseAdapter.
// Sub-codes run from 10 to 28, plus 32.
BOOLEAN WmpAssignResources(Adapter* a)
{
    NDIS_HANDLE handle = a->MiniportAdapterHandle;
    NDIS_STATUS status;
    // Masked in case SlotNumber already carries the function-1 bit.
    ULONG slot = a->SlotNumber & 0x1F;

    // Declares a bus-master PCI device, with the record as its context.
    NdisMSetAttributes(handle, a, TRUE, NdisInterfacePci);

    // Function 0: the HDLC controller.
    a->SlotNumber = slot;
    // Function 0 needs memory space, bus master and SERR enabled. Its sub-codes are assign 10,
    // reread 11, write 12, read-back 13 and still-clear 14.
    if (!ClaimFunction(a, &a->PriResources, a->PciFunctionZero, 10, 11) ||
        !EnsureCommandBits(a, a->PciFunctionZero, PCI_MEMORY_SPACE | PCI_BUS_MASTER | PCI_SERR_ENABLE,
                           PCI_MEMORY_SPACE | PCI_BUS_MASTER | PCI_SERR_ENABLE, 12, 13, 14))
        return FALSE;

    // Function 1: the board's local bus.
    a->SlotNumber = slot | 0x20;
    // Function 1 needs only memory space. Its sub-codes are assign 15, reread 16, write 18,
    // read-back 17 and still-clear 19.
    if (!ClaimFunction(a, &a->SecResources, a->PciFunctionOne, 15, 16) ||
        !EnsureCommandBits(a, a->PciFunctionOne, PCI_MEMORY_SPACE, PCI_MEMORY_SPACE, 18, 17, 19))
        return FALSE;
    // The plain slot is restored for the rest of the adapter's life. An early return above leaves
    // the 0x20 bit set, which ReleaseAdapter masks off.
    a->SlotNumber = slot;

    // Interrupts and register windows.
    if (!TakeInterrupt(a, a->PriResources, &a->PriIntVector, &a->PriIntLevel, 20, 1) ||
        !TakeInterrupt(a, a->SecResources, &a->SecIntVector, &a->SecIntLevel, 21, 2) ||
        !TakeWindow(a, a->PriResources, &a->PhysicalAddressBAR0, 22, 1) ||
        !TakeWindow(a, a->SecResources, &a->PhysicalAddressBAR1, 23, 2))
        return FALSE;
    // Two identical window bases are refused with sub-code 28, and both bases are logged.
    if (a->PhysicalAddressBAR0 == a->PhysicalAddressBAR1) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 6, NDIS_STATUS_FAILURE, a->PhysicalAddressBAR0,
                               a->PhysicalAddressBAR1, MODULE_NUMBER, LOC_RESOURCES, 28);
        return FALSE;
    }
    // Absolute distance between the bases, so order does not matter: BAR0 0x200000 with BAR1
    // 0x100000 gives 0x100000.
    ULONG distance = a->PhysicalAddressBAR0 > a->PhysicalAddressBAR1 ? a->PhysicalAddressBAR0 - a->PhysicalAddressBAR1
                                                                     : a->PhysicalAddressBAR1 - a->PhysicalAddressBAR0;
    // Bases closer than one window size would overlap. Bases exactly REGISTER_WINDOW_SIZE apart
    // pass, in either order.
    if (distance < REGISTER_WINDOW_SIZE) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 6, NDIS_STATUS_FAILURE, a->PhysicalAddressBAR0,
                               a->PhysicalAddressBAR1, MODULE_NUMBER, LOC_RESOURCES, 32);
        return FALSE;
    }

    // Map registers.
    a->MapRegAllocated = 0;
    // DMA channel 0, 32-bit addresses, one map register, and a largest mapping of 1024 bytes.
    status = NdisMAllocateMapRegisters(handle, 0, TRUE, 1, 1024);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 4, status, MODULE_NUMBER, LOC_RESOURCES, 24);
        return FALSE;
    }
    a->MapRegAllocated = 1;

    // Register windows.
    if (!MapWindow(a, a->PhysicalAddressBAR0, &a->VirtualAddressBAR0, 25) ||
        !MapWindow(a, a->PhysicalAddressBAR1, &a->VirtualAddressBAR1, 26))
        return FALSE;

    // Shared memory.
    a->SharedMemoryVirtual = NULL;
    a->SharedMemoryPhysical.QuadPart = 0;
    NdisMAllocateSharedMemory(handle, a->SharedMemorySize, FALSE, (PVOID*)&a->SharedMemoryVirtual,
                              &a->SharedMemoryPhysical);
    if (a->SharedMemoryVirtual == NULL) {
        LogResourceFailure(a, 27, NDIS_STATUS_RESOURCES, a->SharedMemorySize);
        return FALSE;
    }
    NdisZeroMemory(a->SharedMemoryVirtual, a->SharedMemorySize);

    // TimerInitialised lets HaltHdlr cancel only a timer that exists.
    NdisMInitializeTimer(&a->AdapterTimer, handle, MiniportTimerFunction, a);
    a->TimerInitialised = 1;
    NdisAllocateSpinLock(&a->AdapterSpinLock);
    KeInitializeSpinLock(&a->LatchSpinLock);
    return TRUE;
}
