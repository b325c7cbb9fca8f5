// The I/O manager and kernel services of io.h on the host: names, devices, requests,
// cancellation, timers and DPCs as host events, pool and device-map registry writes.
// All state belongs to the current host and is dropped when it is torn down.
#include "platform/nt/io.h"

#include <cstring>
#include <map>
#include <string>

#include "platform/host/host.h"
#include "platform/ndis/ndis_host.h"

using plat::Host;

namespace {

// Per-host state of these services, rebuilt by io() whenever the current host changes.
struct IoState {
    Host* host = nullptr;
    // Only named devices appear here; unnamed ones are tracked only in alive.
    std::map<std::string, PDEVICE_OBJECT> devices;  // "\Device\..." -> device
    std::map<std::string, std::string> links;       // "\DosDevices\..." -> "\Device\..."
    // Every device created and not yet deleted, mapped to the block that holds the object and its
    // extension.
    std::map<PDEVICE_OBJECT, uint8_t*> alive;       // device -> its allocation
    // Each live pool allocation and its size; ExFreePool checks frees against it.
    std::map<void*, size_t> pool;
    KSPIN_LOCK cancel_lock{};
};

IoState g_io;

// Frees every device block and pool allocation still live, so pointers into them must not be used
// after teardown or a host switch.
void drop_state()
{
    for (auto& entry : g_io.alive) delete[] entry.second;
    for (auto& entry : g_io.pool) delete[] static_cast<uint8_t*>(entry.first);
    g_io.alive.clear();
    g_io.pool.clear();
    g_io.devices.clear();
    g_io.links.clear();
    g_io.host = nullptr;
}

IoState& io()
{
    Host& h = Host::current();
    // On first use under a new host, state left from an earlier host is freed, the cancel lock is
    // reinitialised, and teardown of the new host frees the state again.
    if (g_io.host != &h) {
        drop_state();
        g_io.host = &h;
        KeInitializeSpinLock(&g_io.cancel_lock);
        h.on_teardown([] { drop_state(); });
    }
    return g_io;
}

std::string to_text(const UNICODE_STRING* s)
{
    std::string out;
    if (s == nullptr || s->Buffer == nullptr) return out;
    // Length counts bytes, so it is halved; each WCHAR is narrowed to char by truncation.
    for (USHORT i = 0; i < s->Length / 2; i++) out.push_back(static_cast<char>(s->Buffer[i]));
    return out;
}

std::string to_text(PCWSTR s)
{
    std::string out;
    while (s != nullptr && *s != 0) out.push_back(static_cast<char>(*s++));
    return out;
}

}  // namespace

// ---- lists ----

void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
// Lists are circular with the head as sentinel, so an empty list is a head pointing at itself.
BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }

void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e)
{
    e->Flink = h;
    e->Blink = h->Blink;
    h->Blink->Flink = e;
    h->Blink = e;
}

void RemoveEntryList(PLIST_ENTRY e)
{
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
    // The removed entry is left linked to itself, so removing it again changes nothing.
    e->Flink = e->Blink = e;
}

PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h)
{
    // On an empty list this returns the head itself.
    PLIST_ENTRY e = h->Flink;
    RemoveEntryList(e);
    return e;
}

PLIST_ENTRY RemoveTailList(PLIST_ENTRY h)
{
    PLIST_ENTRY e = h->Blink;
    RemoveEntryList(e);
    return e;
}

// ---- requests ----

void IoMarkIrpPending(PIRP Irp) { Irp->PendingReturned = TRUE; }

void IoCompleteRequest(PIRP Irp, CHAR PriorityBoost)
{
    Host& h = Host::current();
    // A second completion is reported and otherwise ignored; the two problems checked below are
    // reported, but the request is still completed.
    if (Irp->Completed) {
        h.violation("a request completed twice");
        return;
    }
    if (Irp->CancelRoutine != nullptr) h.violation("a request completed with its cancel routine set");
    if (Irp->IoStatus.Status == STATUS_PENDING) h.violation("a request completed with STATUS_PENDING");
    Irp->Completed = TRUE;
    Irp->PriorityBoost = PriorityBoost;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    // Returns the previous routine, which is how IoCancelIrp claims it.
    PDRIVER_CANCEL old = Irp->CancelRoutine;
    Irp->CancelRoutine = CancelRoutine;
    return old;
}

// io() is called each time so the lock belongs to the current host.
void IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KfAcquireSpinLock(&io().cancel_lock); }
void IoReleaseCancelSpinLock(KIRQL Irql) { KfReleaseSpinLock(&io().cancel_lock, Irql); }

// ---- devices and names ----

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject)
{
    IoState& s = io();
    *DeviceObject = nullptr;
    if (s.host->irql() != plat::kPassiveLevel) s.host->violation("IoCreateDevice above passive level");
    std::string name = to_text(DeviceName);
    // Unnamed devices never collide.
    if (!name.empty() && s.devices.count(name)) return STATUS_OBJECT_NAME_COLLISION;
    size_t size = sizeof(DEVICE_OBJECT) + DeviceExtensionSize;
    // One zeroed block holds the object followed by its extension; a zero extension size gives a
    // null DeviceExtension.
    auto* block = new uint8_t[size];
    std::memset(block, 0, size);
    auto* d = reinterpret_cast<PDEVICE_OBJECT>(block);
    d->DriverObject = DriverObject;
    d->DeviceType = DeviceType;
    d->Characteristics = DeviceCharacteristics;
    d->Flags = DO_DEVICE_INITIALIZING;
    d->DeviceExtension = DeviceExtensionSize ? block + sizeof(DEVICE_OBJECT) : nullptr;
    // New devices go to the front of the driver's device list.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    s.alive[d] = block;
    if (!name.empty()) s.devices[name] = d;
    *DeviceObject = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT d)
{
    IoState& s = io();
    auto it = s.alive.find(d);
    if (it == s.alive.end()) {
        s.host->violation("IoDeleteDevice of a device that does not exist");
        return;
    }
    // Walking through pointers to the links unlinks the head and inner entries alike.
    for (PDEVICE_OBJECT* p = &d->DriverObject->DeviceObject; *p != nullptr; p = &(*p)->NextDevice)
        if (*p == d) {
            *p = d->NextDevice;
            break;
        }
    // Every name bound to the device is removed; symbolic links to those names remain and then
    // resolve to nothing.
    for (auto n = s.devices.begin(); n != s.devices.end();)
        n = n->second == d ? s.devices.erase(n) : std::next(n);
    delete[] it->second;
    s.alive.erase(it);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    IoState& s = io();
    if (s.host->irql() != plat::kPassiveLevel) s.host->violation("IoCreateSymbolicLink above passive level");
    std::string link = to_text(SymbolicLinkName);
    if (s.links.count(link)) return STATUS_OBJECT_NAME_COLLISION;
    s.links[link] = to_text(DeviceName);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    // erase returns the number of entries removed, which is zero for an unknown link.
    return io().links.erase(to_text(SymbolicLinkName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

PDEVICE_OBJECT plat_nt_find_device(const char* Name)
{
    IoState& s = io();
    std::string name = Name;
    // Only one level of symbolic link is followed before the device lookup.
    auto l = s.links.find(name);
    if (l != s.links.end()) name = l->second;
    auto d = s.devices.find(name);
    return d == s.devices.end() ? nullptr : d->second;
}

size_t plat_nt_devices() { return io().alive.size(); }
size_t plat_nt_pool_blocks() { return io().pool.size(); }

// ---- interlocked, events ----

LONG InterlockedIncrement(PLONG a) { return ++*a; }
LONG InterlockedDecrement(PLONG a) { return --*a; }

void KeInitializeEvent(PKEVENT e, EVENT_TYPE, BOOLEAN state) { e->Signalled = state ? 1 : 0; }
// Returns the previous state; nothing here resets the event, waits included.
LONG KeSetEvent(PKEVENT e, LONG, BOOLEAN)
{
    LONG old = e->Signalled;
    e->Signalled = 1;
    return old;
}
LONG KeReadStateEvent(PKEVENT e) { return e->Signalled; }

NTSTATUS KeWaitForSingleObject(PVOID Object, ULONG, ULONG, BOOLEAN, PLARGE_INTEGER Timeout)
{
    Host& h = *io().host;
    auto* e = static_cast<PKEVENT>(Object);
    if (h.irql() != plat::kPassiveLevel) {
        h.violation("KeWaitForSingleObject above passive level");
        return STATUS_TIMEOUT;
    }
    // Timeouts are relative and negative, in 100 ns units: -10000 sets the end 1000 time units
    // after now once divided by 10; a null Timeout waits without limit.
    plat::VTime end = Timeout == nullptr ? UINT64_MAX : h.now() + static_cast<plat::VTime>(-Timeout->QuadPart) / 10;
    // Rather than block, the wait runs scheduled host events one at a time until one of them
    // signals the event.
    while (!e->Signalled) {
        plat::VTime next = h.sched.next_time();
        // With nothing scheduled nothing can signal; a wait without a timeout is also reported.
        if (next == UINT64_MAX) {
            if (Timeout == nullptr) h.violation("a wait for an event that nothing can signal");
            return STATUS_TIMEOUT;
        }
        // When the next event lies past the deadline, time advances only to the deadline.
        if (next > end) {
            h.run_until(end);
            return STATUS_TIMEOUT;
        }
        h.sched.run_next();
    }
    return STATUS_SUCCESS;
}

// ---- DPCs and timers ----

namespace {

void run_dpc(PKDPC dpc, PVOID a1, PVOID a2)
{
    Host& h = Host::current();
    // Cleared before the routine runs so that the routine may queue the same DPC again.
    dpc->QueuedEvent = 0;
    uint8_t old = h.raise_irql(plat::kDispatchLevel);
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
    h.lower_irql(old);
}

}  // namespace

void KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE Routine, PVOID Context)
{
    Dpc->DeferredRoutine = Routine;
    Dpc->DeferredContext = Context;
    Dpc->QueuedEvent = 0;
}

BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID a1, PVOID a2)
{
    // A DPC already queued is not queued twice, and its first arguments are kept.
    if (Dpc->QueuedEvent != 0) return FALSE;
    // Scheduled with no delay, so it runs on a later scheduler turn rather than inside this call.
    Dpc->QueuedEvent = io().host->sched.after(0, [Dpc, a1, a2] { run_dpc(Dpc, a1, a2); });
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC Dpc)
{
    if (Dpc->QueuedEvent == 0) return FALSE;
    io().host->sched.cancel(Dpc->QueuedEvent);
    Dpc->QueuedEvent = 0;
    return TRUE;
}

void KeInitializeTimer(PKTIMER Timer)
{
    Timer->Event = 0;
    Timer->Dpc = nullptr;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    IoState& s = io();
    // Re-arming cancels any pending expiry first; the result tells whether one was pending.
    BOOLEAN was = KeCancelTimer(Timer);
    // Positive due times are absolute and are refused; zero counts as relative and fires on the
    // next scheduler turn.
    if (DueTime.QuadPart > 0) {
        s.host->violation("KeSetTimer with an absolute time");
        return was;
    }
    plat::VTime us = static_cast<plat::VTime>(-DueTime.QuadPart) / 10;
    Timer->Dpc = Dpc;
    Timer->Event = s.host->sched.after(us, [Timer] {
        // Cleared before the DPC runs so the DPC may set the timer again.
        Timer->Event = 0;
        if (Timer->Dpc != nullptr) run_dpc(Timer->Dpc, nullptr, nullptr);
    });
    return was;
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    if (Timer->Event == 0) return FALSE;
    io().host->sched.cancel(Timer->Event);
    Timer->Event = 0;
    return TRUE;
}

// ---- pool and work items ----

PVOID ExAllocatePoolWithTag(POOL_TYPE, size_t n, ULONG)
{
    IoState& s = io();
    // A zero size or an injected allocation fault gives null.
    if (n == 0 || s.host->faults.should_fail(plat::FaultInjector::Alloc)) return nullptr;
    auto* p = new uint8_t[n];
    // Memory is filled with a fixed non-zero byte rather than zeroed.
    std::memset(p, 0xA5, n);
    s.pool[p] = n;
    return p;
}

void ExFreePool(PVOID p)
{
    IoState& s = io();
    // Freeing memory not in the pool map, a second free included, is reported and changes nothing.
    if (!s.pool.erase(p)) {
        s.host->violation("ExFreePool of memory that was not allocated");
        return;
    }
    delete[] static_cast<uint8_t*>(p);
}

void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter)
{
    Item->WorkerRoutine = Routine;
    Item->Parameter = Parameter;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM Item, WORK_QUEUE_TYPE)
{
    // Routine and parameter are copied when queued, so later changes to the item do not affect
    // this run.
    PWORKER_THREAD_ROUTINE routine = Item->WorkerRoutine;
    PVOID parameter = Item->Parameter;
    io().host->sched.after(0, [routine, parameter] {
        Host& h = Host::current();
        if (h.irql() != plat::kPassiveLevel) h.violation("work item run above passive level");
        routine(parameter);
    });
}

// ---- counted strings ----

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s)
{
    size_t n = 0;
    while (s != nullptr && s[n] != 0) n++;
    // Sizes are in bytes: with Length 4 and MaximumLength 8, appending "ab" gives Length 8, which
    // leaves no room for a terminator, so none is written.
    if (d->Length + n * 2 > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(reinterpret_cast<uint8_t*>(d->Buffer) + d->Length, s, n * 2);
    d->Length = static_cast<USHORT>(d->Length + n * 2);
    if (d->Length + 2 <= d->MaximumLength) d->Buffer[d->Length / 2] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PUNICODE_STRING s)
{
    // Same rule as above: the terminator is written only when two more bytes fit.
    if (d->Length + s->Length > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(reinterpret_cast<uint8_t*>(d->Buffer) + d->Length, s->Buffer, s->Length);
    d->Length = static_cast<USHORT>(d->Length + s->Length);
    if (d->Length + 2 <= d->MaximumLength) d->Buffer[d->Length / 2] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING s)
{
    if (Base != 10) return STATUS_INVALID_PARAMETER;
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%u", Value);
    // Needs room for the digits plus a terminator: 123 needs 3 * 2 + 2 = 8 bytes.
    if (n * 2 + 2 > s->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    for (int i = 0; i < n; i++) s->Buffer[i] = static_cast<WCHAR>(digits[i]);
    s->Buffer[n] = 0;
    s->Length = static_cast<USHORT>(n * 2);
    return STATUS_SUCCESS;
}

// ---- registry ----

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    IoState& s = io();
    if (s.host->irql() != plat::kPassiveLevel) s.host->violation("RtlWriteRegistryValue above passive level");
    // Only REG_SZ values relative to the device map are accepted.
    if (RelativeTo != RTL_REGISTRY_DEVICEMAP || ValueType != REG_SZ || ValueData == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string key = "HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\" + to_text(Path);
    std::string text;
    auto* w = static_cast<const WCHAR*>(ValueData);
    // The value stops at its first NUL or after ValueLength bytes, each WCHAR narrowed to char.
    for (ULONG i = 0; i < ValueLength / 2 && w[i] != 0; i++) text.push_back(static_cast<char>(w[i]));
    s.host->registry.set_sz(key, to_text(ValueName), text);
    return STATUS_SUCCESS;
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    // Taking the routine under the cancel lock lets it run at most once; an IRP without a routine
    // is only marked cancelled.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // With a routine, the cancel lock stays held; as in the kernel, the routine gets CancelIrql to
    // release it with IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    // The routine runs inside an NdisState::DriverEntryScope on the current host's NDIS state.
    plat::ndis::NdisState::DriverEntryScope driver(Host::current().ndis());
    routine(Irp->Stack.DeviceObject, Irp);
    return TRUE;
}
