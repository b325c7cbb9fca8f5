// Read and write paths of the virtual serial ports: the read queue served by the
// port's 10 ms kernel timer with the standard total time-outs, the 1024-byte receive
// ring the modem side fills, the write queue moved by the modem side in command-mode
// FIFO blocks or data-mode frames, and the network-mode data backgrounds of a
// port-owned Link. Ring indexes, queues and current requests under PortLock; the
// modem side and every path that reaches the mailbox or the transmit ring hold
// AdapterSpinLock first; cancel flags under the cancel spin lock.
#include <cstring>

#include "driver/Common/Bt847x.h"
#include "driver/Common/MDM_CSM.h"
#include "driver/Common/RSS_PKTH.h"
#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_ring.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/Wmp_nt40/ser_init.h"

// The device extension of each port device is its AsyncPort record; every entry point in this file
// reaches the port through it.
#define SER_PORT(d) ((AsyncPort*)(d)->DeviceExtension)
// A fax connection never moves more than 64 bytes of a write per block, whatever the mode's own
// block limit is.
#define SER_FAX_BLOCK 64
// CTS hysteresis for writes: CTS drops while 1024 or more bytes of the current write remain and
// rises again only at 64 or fewer; between the two it keeps its state, so it does not toggle on
// every block.
#define SER_CTS_DROP_LEFT 1024
#define SER_CTS_RAISE_LEFT 64
#define SER_MAXULONG 0xFFFFFFFFu

// Room for received bytes: behind what the ring holds and the modem text held back.
static ULONG ser_RingFree(const AsyncPort* p)
{
    // Held modem text counts as used because it must enter the ring before any newer byte. Example
    // with the 1024-byte ring: 1000 bytes stored and 30 held give 1030 used, so the room is 0
    // rather than a wrapped value.
    ULONG used = p->Rx.ByteCount + p->HeldTextCount;
    return used < READ_BUFFER_SIZE ? READ_BUFFER_SIZE - used : 0;
}

// Logs one transfer: at most SER_MONITOR_MAX_DATA bytes, printable ASCII as characters and others
// as two hex digits in brackets, then the full Count. Bytes past FirstLength come from Second, so
// a read that crossed the ring's end prints in order.
static void ser_TraceData(const char* Arrow, const UCHAR* First, ULONG FirstLength, const UCHAR* Second, ULONG Count)
{
    RSS_LOG("%s ", Arrow);
    for (ULONG i = 0; i < Count && i < SER_MONITOR_MAX_DATA; i++) {
        UCHAR c = i < FirstLength ? First[i] : Second[i - FirstLength];
        if (c >= 0x20 && c <= 0x7E) RSS_LOG_MORE("%c", c);
        else RSS_LOG_MORE("[%2.2x]", c);
    }
    RSS_LOG_MORE("(%ld)\n", (long)Count);
}

// ---- read path ----

static NTSTATUS ser_Enqueue(PDEVICE_OBJECT DeviceObject, PIRP Irp, PLIST_ENTRY Queue)
{
    // Queues a read or write for its worker. The request is marked pending before it becomes
    // visible on the queue, since a worker or the cancel routine may complete it as soon as the
    // locks drop. The cancel routine is set and the request linked in one step, under PortLock and
    // then the cancel spin lock.
    AsyncPort* p = SER_PORT(DeviceObject);
    KIRQL irql, cancelIrql;
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    irql = KfAcquireSpinLock(&p->PortLock);
    IoAcquireCancelSpinLock(&cancelIrql);
    IoSetCancelRoutine(Irp, ser_CancelQueuedIrp);
    InsertTailList(Queue, &Irp->ListEntry);
    IoReleaseCancelSpinLock(cancelIrql);
    KfReleaseSpinLock(&p->PortLock, irql);
    // One reference is dropped here; the other goes with RemoveReferenceAndCompleteRequest when a
    // worker or the cancel routine finishes the request. This is the same pair the refused and
    // empty paths release at once.
    RemoveReference(DeviceObject);
    return STATUS_PENDING;
}

// A request the port cannot serve is refused before it is queued.
static BOOLEAN ser_RefuseTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length, NTSTATUS* Status)
{
    AsyncPort* p = SER_PORT(DeviceObject);
    if (p->OpenCount == 0) *Status = STATUS_INVALID_DEVICE_REQUEST;  // no open handle: nothing serves it
    else if (Length > 0 && Irp->SystemBuffer == NULL) *Status = STATUS_INVALID_PARAMETER;
    else return FALSE;
    Irp->IoStatus.Information = 0;
    RemoveReferenceAndCompleteRequest(DeviceObject, Irp, *Status);
    RemoveReference(DeviceObject);
    return TRUE;
}

// A transfer of no bytes has nothing to wait for: it completes at once with success.
static BOOLEAN ser_CompleteEmptyTransfer(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Length)
{
    if (Length != 0) return FALSE;
    Irp->IoStatus.Information = 0;
    RemoveReferenceAndCompleteRequest(DeviceObject, Irp, STATUS_SUCCESS);
    RemoveReference(DeviceObject);
    return TRUE;
}

NTSTATUS ser_MJ_READ(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    // Requests that ser_DispatchToNdis takes are finished by it with its status. The request is
    // accepted before any check because the refusal and empty paths release references.
    if (ser_DispatchToNdis(DeviceObject, Irp, &status)) return status;
    status = ser_AcceptRequest(DeviceObject, Irp);
    if (status != STATUS_SUCCESS) return status;
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    if (ser_RefuseTransfer(DeviceObject, Irp, length, &status) || ser_CompleteEmptyTransfer(DeviceObject, Irp, length))
        return status;
    // Reads are not started here: the port's 10 ms read timer calls ReadIrpWorker, which takes the
    // queue head, so even a read whose data already waits completes at the next tick.
    return ser_Enqueue(DeviceObject, Irp, &SER_PORT(DeviceObject)->ReadQueue);
}

void ser_StartReadTimer(AsyncPort* ThisAsyncPort)
{
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: 10 ms × 10000 = 100000 units. The timer
    // fires once; ReadTimerRoutine re-arms it.
    due.QuadPart = -(int64_t)SER_READ_TICK_MS * 10000;
    KeSetTimer(&ThisAsyncPort->ReadTimer, due, &ThisAsyncPort->ReadTimerDpc);
}

void ser_ReadTimerTick(AsyncPort* ThisAsyncPort)
{
    // Time counts only while a total time-out applies, in 10 ms steps; ReadIrpWorker sets
    // ReadElapsed to 0 when a read becomes current.
    if (ThisAsyncPort->ReadTotalTimeout != 0) ThisAsyncPort->ReadElapsed += SER_READ_TICK_MS;
}

void ser_ResetReadElapsed(PDEVICE_OBJECT DeviceObject) { SER_PORT(DeviceObject)->ReadElapsed = 0; }

BOOLEAN ser_ReadTimedOut(AsyncPort* ThisAsyncPort)
{
    // Strictly greater: with a total of 100 ms the read times out on the 11th tick, when
    // ReadElapsed reaches 110. A total of 0 never times out.
    return ThisAsyncPort->ReadTotalTimeout > 0 && ThisAsyncPort->ReadElapsed > ThisAsyncPort->ReadTotalTimeout;
}

// Turns the client's three read time-outs into one total in milliseconds for the current read;
// ReadLength must already hold that read's length. The values are copied under PortLock and the
// total is computed outside it.
void ser_SetReadTimeouts(AsyncPort* ThisAsyncPort)
{
    KIRQL irql = KfAcquireSpinLock(&ThisAsyncPort->PortLock);
    ULONG i = ThisAsyncPort->Timeouts.ReadIntervalTimeout;
    ULONG m = ThisAsyncPort->Timeouts.ReadTotalTimeoutMultiplier;
    ULONG k = ThisAsyncPort->Timeouts.ReadTotalTimeoutConstant;
    KfReleaseSpinLock(&ThisAsyncPort->PortLock, irql);
    ULONG total;
    // Example: interval MAXULONG, multiplier 5, constant 50 and a 10-byte read give 10 × 5 + 50 =
    // 100 ms. A MAXULONG multiplier gives just the constant; a MAXULONG constant, or both zero,
    // give 0, meaning no total time-out.
    if (i == SER_MAXULONG) {
        if (k == SER_MAXULONG) total = 0;
        else if (m == SER_MAXULONG) total = k;
        else if (m == 0 && k == 0) total = 0;
        else total = ThisAsyncPort->ReadLength * m + k;
    } else {
        // With any other interval the total is length × multiplier + constant, or 0 when both are
        // zero; the interval value itself never decides when a read completes.
        total = (m != 0 || k != 0) ? ThisAsyncPort->ReadLength * m + k : 0;
    }
    ThisAsyncPort->ReadTotalTimeout = total;
}

// Receive flow control: announce space to the modem once 128 bytes are free again.
// The pump's flag belongs to the modem side: AdapterSpinLock, then PortLock for the ring.
static void ser_AnnounceReceiveSpace(AsyncPort* p)
{
    // Reverses the stop ser_ReceiveModemData sets: once at least 128 bytes are free,
    // ReceiveAllowed becomes TRUE and the pump's DataRequested FALSE. It acts only on that change,
    // so repeated calls while space stays free do nothing.
    Adapter* a = p->ThisAdapter;
    if (a == NULL) return;
    // AdapterSpinLock comes first, so the caller must hold neither lock; this is why
    // TryToSatisfyRead calls here only after releasing PortLock.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    Link* l = p->ThisLink;
    Pump* pump = l != NULL ? l->ThisPump : NULL;
    if (pump != NULL && ser_RingFree(p) >= SER_RX_SPACE_BLOCK && !p->Rx.ReceiveAllowed) {
        p->Rx.ReceiveAllowed = TRUE;
        pump->DataRequested = FALSE;
        RSS_LOG("ser:HostReadyForReceiveData is FALSE\n");
    }
    KfReleaseSpinLock(&p->PortLock, irql);
    NdisReleaseSpinLock(&a->AdapterSpinLock);
}

static void ser_RingStore(AsyncPort* p, const UCHAR* Data, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        // No bounds check: callers never pass more than the free room, so WriteIndex wrapping
        // modulo the ring size never overwrites unread bytes.
        p->Rx.Data[p->Rx.WriteIndex] = Data[i];
        p->Rx.WriteIndex = (p->Rx.WriteIndex + 1) % READ_BUFFER_SIZE;
    }
    p->Rx.ByteCount += Count;
}

// Moves the modem text held back into the ring as far as the reads made room
// (PortLock held).
static void ser_RingTakeHeldText(AsyncPort* p)
{
    // Room here leaves the held text out, since that is what moves in. The count is kept as a
    // UCHAR, and what stays held shifts to the front so its oldest byte goes first next time.
    ULONG room = READ_BUFFER_SIZE - p->Rx.ByteCount;
    ULONG n = p->HeldTextCount < room ? p->HeldTextCount : room;
    if (n == 0) return;
    ser_RingStore(p, p->HeldText, n);
    p->HeldTextCount = (UCHAR)(p->HeldTextCount - n);
    std::memmove(p->HeldText, p->HeldText + n, p->HeldTextCount);
}

// Appends received bytes to the ring (PortLock held), after the modem text held back;
// never more than it has room for.
static ULONG ser_RingPut(AsyncPort* p, const UCHAR* Data, ULONG Count)
{
    // Held text goes in first and stays ahead of newer bytes. If some remains, the ring is now
    // full and ser_RingFree returns 0, so none of Data overtakes it. The return value is what was
    // stored; the rest is the caller's to drop.
    ser_RingTakeHeldText(p);
    ULONG n = Count < ser_RingFree(p) ? Count : ser_RingFree(p);
    ser_RingStore(p, Data, n);
    return n;
}

// Raises a port event toward the client's wait; the change bits a completed wait
// consumed leave the pump's image. AdapterSpinLock held.
static void ser_RaisePortEvent(AsyncPort* p, ULONG Event)
{
    p->PortEvents |= Event;
    Link* l = p->ThisLink;
    Pump* pump = l != NULL ? l->ThisPump : NULL;
    // ser_HandleModemUpdate returns the change bits still wanted; the line-state high nibble is
    // always kept. Example: keep 0x01 leaves MSR & 0xF1, clearing DDSR, TERI and DDCD while DCTS
    // stays.
    ULONG keep = ser_HandleModemUpdate(p->DeviceObject);
    if (pump != NULL) pump->ModemStatusRegister &= (UCHAR)(keep | 0xF0);
}

void ser_PutModemText(AsyncPort* ThisAsyncPort, const char* Text)
{
    // Text must be NUL-terminated. Example: 40 bytes with room for 10 in the ring: 10 go in, up to
    // 30 wait in HeldText as far as it has room, and any rest is dropped and logged.
    ULONG count = (ULONG)std::strlen(Text);
    KIRQL irql = KfAcquireSpinLock(&ThisAsyncPort->PortLock);
    ULONG n = ser_RingPut(ThisAsyncPort, (const UCHAR*)Text, count);
    // What the ring has no room for waits for the application's reads.
    AsyncPort* p = ThisAsyncPort;
    ULONG held = count - n;
    if (held > sizeof p->HeldText - p->HeldTextCount) held = sizeof p->HeldText - p->HeldTextCount;
    std::memcpy(p->HeldText + p->HeldTextCount, Text + n, held);
    p->HeldTextCount = (UCHAR)(p->HeldTextCount + held);
    KfReleaseSpinLock(&ThisAsyncPort->PortLock, irql);
    if (n + held < count) RSS_LOG("ser:receive ring full, %d bytes dropped\n", (int)(count - n - held));
}

void ser_ModemAnswers(PVOID Device, const char* Text)
{
    AsyncPort* p = ser_PortOf(Device);
    // Modem text is ignored when no handle is open or the port is being removed. The event is
    // raised after PortLock is released, because ser_RaisePortEvent needs AdapterSpinLock, which
    // the lock order puts first.
    if (p == NULL || p->OpenCount == 0 || p->Removing) return;
    ser_PutModemText(p, Text);
    ser_RaisePortEvent(p, SER_PE_RXCHAR);
}

void ser_ReceiveModemData(PVOID Device, Pump* ThisPump, const UCHAR* Data, ULONG Count)
{
    AsyncPort* p = ser_PortOf(Device);
    if (p == NULL || p->OpenCount == 0) return;
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    ULONG n = ser_RingPut(p, Data, Count);
    // Fewer than 128 free bytes stop receiving: ReceiveAllowed goes off and the pump's
    // DataRequested on, until ser_AnnounceReceiveSpace reverses both. Example: 950 bytes stored
    // and none held leave 74 free, so receiving stops.
    BOOLEAN full = ser_RingFree(p) < SER_RX_SPACE_BLOCK;
    p->Rx.ReceiveAllowed = full ? 0 : 1;
    KfReleaseSpinLock(&p->PortLock, irql);
    if (n < Count) RSS_LOG("ser:receive ring full, %d bytes dropped\n", (int)(Count - n));
    ThisPump->DataRequested = full ? 1 : 0;
    // The event is raised only when bytes were actually stored; bytes beyond the room are lost.
    if (n > 0) ser_RaisePortEvent(p, SER_PE_RXCHAR);
}

// Serves the current read once. A cancelled request completes as cancelled. Stored bytes complete
// it with as many as there are, up to its length. An expired total time-out completes it with
// STATUS_TIMEOUT and 0 bytes. Otherwise it stays current for the next tick. Each completion
// happens after PortLock is released.
void TryToSatisfyRead(AsyncPort* ThisAsyncPort)
{
    AsyncPort* p = ThisAsyncPort;
    PDEVICE_OBJECT d = p->DeviceObject;
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    PIRP irp = p->CurrentReadIrp;
    if (irp == NULL) {
        RSS_LOG("ser:Current Read IRP is NULL\n");
        KfReleaseSpinLock(&p->PortLock, irql);
        ser_AnnounceReceiveSpace(p);
        return;
    }
    KIRQL cancelIrql;
    // The cancel flag is read under the cancel spin lock nested inside PortLock, the fixed lock
    // order.
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN cancelled = irp->Cancel;
    IoReleaseCancelSpinLock(cancelIrql);
    if (cancelled) {
        RSS_LOG("ser:Read IRP Canceled\n");
        p->CurrentReadIrp = NULL;
        KfReleaseSpinLock(&p->PortLock, irql);
        irp->IoStatus.Information = 0;
        RemoveReferenceAndCompleteRequest(d, irp, STATUS_CANCELLED);
        return;
    }
    if (p->Rx.ByteCount > 0) {
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        ULONG n = length < p->Rx.ByteCount ? length : p->Rx.ByteCount;
        PUCHAR out = (PUCHAR)irp->SystemBuffer;
        ULONG first = n, second = 0;
        // The copy splits at the ring's end. Example: ReadBufferOut 1000 and n 50 give 24 bytes
        // from the end, then 26 from the start, and ReadBufferOut becomes 26.
        if (p->ReadBufferOut + n > READ_BUFFER_SIZE) {
            first = READ_BUFFER_SIZE - p->ReadBufferOut;
            second = n - first;
        }
        if (n > 0) {
            std::memcpy(out, p->Rx.Data + p->ReadBufferOut, first);
            if (second > 0) std::memcpy(out + first, p->Rx.Data, second);
            ser_MonitorRecord(p, second > 0 ? SER_MON_READ_SPLIT : SER_MON_READ, n, p->Rx.Data + p->ReadBufferOut,
                              first, p->Rx.Data, second);
            ser_TraceData("-->", p->Rx.Data + p->ReadBufferOut, first, p->Rx.Data, n);
        }
        p->Rx.ByteCount -= n;
        p->ReadBufferOut = (p->ReadBufferOut + n) % READ_BUFFER_SIZE;
        // Room freed by the read first takes the modem text held back, so that text reaches the
        // application before later received bytes.
        ser_RingTakeHeldText(p);
        irp->IoStatus.Information = n;
        p->CurrentReadIrp = NULL;
        KfReleaseSpinLock(&p->PortLock, irql);
        RemoveReferenceAndCompleteRequest(d, irp, STATUS_SUCCESS);
        RSS_LOG("ser:Read IRP handled\n");
        ser_AnnounceReceiveSpace(p);
        return;
    }
    RSS_LOG("ser:No bytes to read\n");
    if (ser_ReadTimedOut(p)) {
        RSS_LOG("ser:Read IRP timed out\n");
        p->CurrentReadIrp = NULL;
        p->ReadElapsed = 0;
        KfReleaseSpinLock(&p->PortLock, irql);
        irp->IoStatus.Information = 0;
        RemoveReferenceAndCompleteRequest(d, irp, STATUS_TIMEOUT);
        return;
    }
    KfReleaseSpinLock(&p->PortLock, irql);
    ser_AnnounceReceiveSpace(p);
}

void ReadIrpWorker(PDEVICE_OBJECT DeviceObject)
{
    AsyncPort* p = SER_PORT(DeviceObject);
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    // Queued reads are taken while none is current, and ser_TakeForWork leaves a cancelled one to
    // its cancel routine. When TryToSatisfyRead completes the new read at once, CurrentReadIrp is
    // NULL again and the loop takes the next, so queued reads drain while data lasts.
    while (p->CurrentReadIrp == NULL && !IsListEmpty(&p->ReadQueue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&p->ReadQueue), IRP, ListEntry);
        if (!ser_TakeForWork(irp)) continue;
        p->CurrentReadIrp = irp;
        p->ReadElapsed = 0;
        // PortLock is dropped before TryToSatisfyRead, which takes it itself, and is retaken
        // before the queue is looked at again.
        KfReleaseSpinLock(&p->PortLock, irql);
        p->ReadLength = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        ser_SetReadTimeouts(p);
        RSS_LOG("ReadIrpWorker: calling TryToSatisfyRead\n");
        TryToSatisfyRead(p);
        irql = KfAcquireSpinLock(&p->PortLock);
    }
    KfReleaseSpinLock(&p->PortLock, irql);
}

void ReadTimerRoutine(PKDPC, PVOID Context, PVOID, PVOID)
{
    AsyncPort* p = (AsyncPort*)Context;
    // One tick counts time, serves the current read, starts the next queued one and runs
    // ser_RebindAfterReset. The timer is re-armed only while a handle is open and the port is not
    // being removed, so after the last close the chain stops.
    ser_ReadTimerTick(p);
    TryToSatisfyRead(p);
    ReadIrpWorker(p->DeviceObject);
    ser_RebindAfterReset(p);
    if (p->OpenCount > 0 && !p->Removing) ser_StartReadTimer(p);
}

// ---- write path ----

NTSTATUS ser_MJ_WRITE(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    if (ser_DispatchToNdis(DeviceObject, Irp, &status)) return status;
    status = ser_AcceptRequest(DeviceObject, Irp);
    if (status != STATUS_SUCCESS) return status;
    AsyncPort* p = SER_PORT(DeviceObject);
    RSS_LOG("ser:ser_MJ_WRITE DeviceObject=%lx\n", (unsigned long)(ULONG_PTR)DeviceObject);
    RSS_LOG("ser:\tGroupID %d ; Index = %d\n", (int)p->GroupID, (int)p->Index);
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    if (ser_RefuseTransfer(DeviceObject, Irp, length, &status) || ser_CompleteEmptyTransfer(DeviceObject, Irp, length))
        return status;
    // Writes are not started here: WriteIrpWorker takes them when the modem side reports that the
    // pump can take data.
    return ser_Enqueue(DeviceObject, Irp, &p->WriteQueue);
}

void ser_SendBlock(AsyncPort* ThisAsyncPort, PUCHAR Data, ULONG Length, BOOLEAN CountMoved)
{
    // The port must have a Link, since it is used without a check; nothing is sent without a pump
    // or for zero bytes.
    Link* l = ThisAsyncPort->ThisLink;
    Pump* pump = l->ThisPump;
    if (pump == NULL || Length == 0) return;
    if (pump->OnLineData != 0 && NTWRK_TxBlocked(l)) {
        RSS_LOG("ser:SendBlock: transmit ring full, %d bytes dropped\n", (int)Length);
        return;  // only the immediate character gets here: the write path waits instead
    }
    if (pump->OnLineData == 0) {
        Csm* csm = pump->ThisCsm;
        // CountMoved FALSE leaves WriteBytesMoved alone, for bytes that are not part of the
        // current write.
        if (CountMoved) ThisAsyncPort->WriteBytesMoved += Length;
        if (csm != NULL) {
            CsmWriteFifoData(csm, Data, Length);
            CSMSendOutboundMsg(csm, CSM_MSG_WORD3(MSG_FIFODAT, pump->PumpNumber), (USHORT)Length, 0, 0);
        }
        // After a FIFO block the pump is marked not ready, so the next block waits until the modem
        // side reports readiness again and calls WriteIrpWorker.
        pump->PumpReadyForReceiveData = FALSE;
        RSS_LOG("PumpReadyForReceiveData is FALSE\n");
        return;
    }
    ULONG slots = PktTxRingSlots(l);
    if (slots == 0) return;
    // In data mode an out-of-range write index restarts at slot 0, and TxQueuedCount stops at
    // 0xFFFFFFFF instead of wrapping.
    if (l->DriverWriteTxPacketIdx >= slots) l->DriverWriteTxPacketIdx = 0;
    TX_PACKET* e = &l->TxPackets[l->DriverWriteTxPacketIdx];
    if (CountMoved) ThisAsyncPort->WriteBytesMoved += Length;
    if (l->TxQueuedCount != 0xFFFFFFFF) l->TxQueuedCount++;
    e->Packet = NULL;
    e->Data = Data;
    e->Length = Length;
    e->Word4 = 0;
    e->InFlight = 1;
    l->DriverWriteTxPacketIdx = PktNextIdx(l->DriverWriteTxPacketIdx, slots);
    l->WriteTxPacketIdx = l->DriverWriteTxPacketIdx;
    if (!Bt847xCopyTxFrame(&l->ThisAdapter->Bt847x, e, 0)) e->InFlight = 0;
    e->Data = NULL;  // copied: the client's buffer goes back with its request
}

// Moves the next block of the current write, starting at WriteBytesMoved, and returns TRUE only
// once all of Length has moved. ser_SendBlock advances WriteBytesMoved, so a block refused for
// lack of a pump or a transmit slot moves nothing and is tried again on a later call.
BOOLEAN ProcessWriteBytes(AsyncPort* ThisAsyncPort, PUCHAR Buffer, ULONG Length)
{
    AsyncPort* p = ThisAsyncPort;
    Link* l = p->ThisLink;
    Pump* pump = l->ThisPump;
    if (pump == NULL) return FALSE;  // the call was cleared: the write waits
    ULONG remaining = Length - p->WriteBytesMoved;
    if (pump->PumpFaxConnection) {
        RSS_LOG("ser:ProcessWriteBytes Fax Connection\n");
        if (remaining > SER_FAX_BLOCK) remaining = SER_FAX_BLOCK;
    }
    PUCHAR from = Buffer + p->WriteBytesMoved;
    if (pump->OnLineData != 0 && NTWRK_TxBlocked(l)) return FALSE;  // no free transmit slot yet
    if (remaining > 0) {
        ser_MonitorRecord(p, SER_MON_WRITE, remaining, from, remaining, NULL, 0);
        ser_TraceData("<--", from, remaining, NULL, remaining);
        ULONG n;
        if (pump->OnLineData == 0) {
            // The pump announced the largest block it takes (0: it named no limit).
            ULONG block = pump->DataReqWord2 != 0 && pump->DataReqWord2 < FIFO_DATA_BLOCK_SIZE ? pump->DataReqWord2
                                                                                              : FIFO_DATA_BLOCK_SIZE;
            // Example: a pump that named no limit gets FIFO_DATA_BLOCK_SIZE; one that named a
            // smaller size gets that. DataReqWord2 is then overwritten with the size actually
            // sent.
            n = remaining < block ? remaining : block;
            pump->DataReqWord2 = n;
            RSS_LOG("ser:ProcessWriteBytes OutboundBlockLength %d bytes (%d bytes moved)\n", (int)n,
                     (int)p->WriteBytesMoved);
        } else {
            // Example: 3000 bytes with TxPacketSize 256 send 256; 2744 are left, which is at least
            // 1024, so CTS drops.
            n = remaining < l->TxPacketSize ? remaining : l->TxPacketSize;
            RSS_LOG("ser:ProcessWriteBytes TxMsgLen %d bytes (%d bytes moved)\n", (int)n, (int)p->WriteBytesMoved);
        }
        ser_SendBlock(p, from, n, TRUE);
    }
    ULONG left = Length - p->WriteBytesMoved;
    if (left >= SER_CTS_DROP_LEFT) ser_DropCts(p->DeviceObject);
    else if (left <= SER_CTS_RAISE_LEFT) ser_RaiseCts(p->DeviceObject);
    if (p->WriteBytesMoved == Length) {
        ser_RaiseCts(p->DeviceObject);
        return TRUE;
    }
    return FALSE;
}

static void ser_CompleteWrite(AsyncPort* p, PIRP Irp, NTSTATUS Status, ULONG Information)
{
    Irp->IoStatus.Information = Information;
    RemoveReferenceAndCompleteRequest(p->DeviceObject, Irp, Status);
}

void ser_ContinueCurrentWrite(PDEVICE_OBJECT DeviceObject)
{
    AsyncPort* p = SER_PORT(DeviceObject);
    // ProcessWriteBytes runs under PortLock; the caller must already hold AdapterSpinLock, as
    // ser_SendBlock requires.
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    PIRP irp = p->CurrentWriteIrp;
    if (irp == NULL) {
        KfReleaseSpinLock(&p->PortLock, irql);
        return;
    }
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN cancelled = irp->Cancel;
    IoReleaseCancelSpinLock(cancelIrql);
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // A cancelled write completes with 0 bytes reported even if some blocks were already sent; a
    // finished one reports its full length.
    if (cancelled || ProcessWriteBytes(p, (PUCHAR)irp->SystemBuffer, length)) {
        p->CurrentWriteIrp = NULL;
        p->WriteBytesMoved = 0;
        KfReleaseSpinLock(&p->PortLock, irql);
        ser_CompleteWrite(p, irp, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS, cancelled ? 0 : length);
        return;
    }
    KfReleaseSpinLock(&p->PortLock, irql);
}

// Called by the modem side with AdapterSpinLock held when the pump can take data.
void WriteIrpWorker(PVOID Device)
{
    AsyncPort* p = ser_PortOf(Device);
    if (p == NULL || p->OpenCount == 0) return;
    Pump* pump = p->ThisLink->ThisPump;
    // The mode is taken once at entry; the pump is read again after each request, since it may be
    // gone by then.
    BOOLEAN commandMode = pump == NULL || pump->OnLineData == 0;
    BOOLEAN hadCurrent = p->CurrentWriteIrp != NULL;
    ser_ContinueCurrentWrite(p->DeviceObject);
    // In command mode one call moves at most one FIFO block: the pump announces
    // readiness again before it takes the next.
    if (commandMode && hadCurrent) return;
    KIRQL irql = KfAcquireSpinLock(&p->PortLock);
    while (!IsListEmpty(&p->WriteQueue) && p->CurrentWriteIrp == NULL) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&p->WriteQueue), IRP, ListEntry);
        if (!ser_TakeForWork(irp)) {
            RSS_LOG("ser:WriteIrpWorker: IRP cancelled!!\n");
            continue;
        }
        p->CurrentWriteIrp = irp;
        p->WriteBytesMoved = 0;
        RSS_LOG("ser:WriteIrpWorker: Before ProcessWriteBytes\n");
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        // Without a pump a new write stays current with nothing moved; ser_ContinueCurrentWrite
        // sends it once a pump is back.
        BOOLEAN moved = length == 0 || p->ThisLink->ThisPump == NULL
                            ? length == 0
                            : ProcessWriteBytes(p, (PUCHAR)irp->SystemBuffer, length);
        if (moved) {
            RSS_LOG("ser:WriteIrpWorker: Managed to copy all bytes\n");
            p->CurrentWriteIrp = NULL;
            p->WriteBytesMoved = 0;
            KfReleaseSpinLock(&p->PortLock, irql);
            ser_CompleteWrite(p, irp, STATUS_SUCCESS, length);
            irql = KfAcquireSpinLock(&p->PortLock);
        }
        if (commandMode && length > 0) break;  // one block per readiness of the pump
        pump = p->ThisLink->ThisPump;
        // In data mode the loop goes on to the next queued write only while the pump's ModemStatus
        // shows CTS.
        if (pump == NULL || !(pump->ModemStatus & MODEM_STATUS_CTS)) {
            RSS_LOG("ser:WriteIrpWorker: CTS == 0\n");
            break;
        }
    }
    KfReleaseSpinLock(&p->PortLock, irql);
}

// ---- network-mode data backgrounds (the modem step, AdapterSpinLock held) ----

static AsyncPort* ser_NtwrkPort(Link* ThisLink, const char* Who)
{
    // Finds the port behind a Link for the backgrounds. The result is NULL, with a log naming the
    // caller, when the Link, pump, port or extension is missing, and also when the channel is
    // idle.
    if (ThisLink == NULL) {
        RSS_LOG("%s: ThisLink=NULL !\n", Who);
        return NULL;
    }
    if (ThisLink->ThisPump == NULL) {
        RSS_LOG("%s: ThisLink->ThisPump=NULL !\n", Who);
        return NULL;
    }
    if (ThisLink->ThisAsyncPort == NULL) {
        RSS_LOG("%s: ThisLink->ThisAsyncPort=NULL !\n", Who);
        return NULL;
    }
    AsyncPort* p = ser_PortOf(ThisLink->ThisAsyncPort);
    if (p == NULL) {
        RSS_LOG("%s: ThisLink->ThisAsyncPort->DeviceExtension=NULL !\n", Who);
        return NULL;
    }
    if (ThisLink->ChannelState == CHANNEL_STATE_IDLE) {
        // Between calls: the next call starts its receive flow control afresh.
        p->RTSOnSent = 0;
        p->RTSOffSent = 0;
        return NULL;
    }
    return p;
}

static void ser_NtwrkFlowControl(AsyncPort* p, Link* l, ULONG FullBuffers)
{
    Pump* pump = l->ThisPump;
    ULONG threshold;
    // RTS flow control on the receive descriptors applies only with 8 or 32 messages per channel,
    // with thresholds 4 and 28; other sizes leave RTS alone.
    if (l->RxMsgPerCh == 8) threshold = 4;
    else if (l->RxMsgPerCh == 32) threshold = 28;
    else return;
    // RTS goes off when more than the threshold are full and back on only when none are, and the
    // two flags keep each change from being signalled twice. Example with 32 messages: 29 full
    // stop the far end, and it resumes only at 0.
    if (FullBuffers > threshold && p->RTSOffSent != 1) {
        pump->DteSignals &= (USHORT)~DTE_SIGNAL_RTS;
        pump->DteSignalsChanged = 1;
        p->RTSOnSent = 0;
        p->RTSOffSent = 1;
    } else if (FullBuffers == 0 && p->RTSOnSent != 1) {
        pump->DteSignals |= DTE_SIGNAL_RTS;
        pump->DteSignalsChanged = 1;
        p->RTSOnSent = 1;
        p->RTSOffSent = 0;
    }
}

void NTWRK_RxBackGround(Link* ThisLink)
{
    AsyncPort* p = ser_NtwrkPort(ThisLink, "NTWRK_RxBackGround");
    if (p == NULL) return;
    Link* l = ThisLink;
    ULONG count = PktRxRingSlots(l);
    if (count == 0 || l->ReadRxPacketIdx >= count) return;
    ULONG full = 0;
    // The first pass counts, for flow control only, every slot with the owner bit set, going from
    // the read index round the whole ring.
    for (ULONG n = 0, i = l->ReadRxPacketIdx; n < count; n++, i = PktNextIdx(i, count))
        if (PktStatusOwner(PktDescrStatus(l->RxPackets[i].Descriptor))) full++;
    ser_NtwrkFlowControl(p, l, full);

    // The second pass takes frames in ring order and stops at the first slot without the owner
    // bit.
    for (ULONG n = 0; n < count; n++) {
        RX_PACKET* e = &l->RxPackets[l->ReadRxPacketIdx];
        ULONG status = PktDescrStatus(e->Descriptor);
        if (!PktStatusOwner(status)) {
            RSS_LOG("Rx buffer %d, Oops, we are not the owner\n", (int)l->ReadRxPacketIdx);
            break;
        }
        ULONG code = PktRxStatusCode(l, status);
        ULONG length = PktStatusLength(status);
        // A frame the read ring can never hold whole would block the receive ring for
        // good: it is dropped as too long as well.
        if (code == IRQERROR_NONE && length > READ_BUFFER_SIZE) code = IRQERROR_LNG;
        if (code == IRQERROR_NONE) {
            PUCHAR frame = PktRxFrameAddress(l, e->Index);
            KIRQL irql = KfAcquireSpinLock(&p->PortLock);
            // A frame that does not fit ends the pass without recycling its descriptor or moving
            // the index, so it is tried again next time, once reads have freed room; later frames
            // wait behind it.
            if (ser_RingFree(p) < length) {
                ULONG held = p->Rx.ByteCount;
                KfReleaseSpinLock(&p->PortLock, irql);
                RSS_LOG("No Space in the Read buffer");
                RSS_LOG_MORE("READ_BUFFER_SIZE: %d BytesInReadBuffer %ld ThisMsg->Descr.RxBuffStat.DLEN %ld\n",
                         READ_BUFFER_SIZE, (long)held, (long)length);
                break;
            }
            if (frame != NULL) ser_RingPut(p, frame, length);
            KfReleaseSpinLock(&p->PortLock, irql);
        }
        // Error frames are counted and recycled without reaching the ring.
        LinkCountRxStatus(l, code);
        if (code == IRQERROR_NONE) {
            // Here bit 29 alone counts, whatever the Link's B-channel protocol.
            PktRxTakeGood(l, e, status, FALSE);
            PktCount(&l->Stats.RxFramesDelivered);
            ser_RaisePortEvent(p, SER_PE_RXCHAR);
        }
        Bt847xRecycleRxDescr(e->Descriptor, l->RxPacketSize);
        l->ReadRxPacketIdx = PktNextIdx(l->ReadRxPacketIdx, count);
    }
}

// Reclaims sent frames in ring order from ReadTxPacketIdx, stopping at a slot that has no
// descriptor, still has its owner bit set, or is not in flight.
void NTWRK_TxBackGround(Link* ThisLink)
{
    AsyncPort* p = ser_NtwrkPort(ThisLink, "NTWRK_TxBackGround");
    if (p == NULL) return;
    Link* l = ThisLink;
    ULONG slots = PktTxRingSlots(l);
    if (slots == 0 || l->ReadTxPacketIdx >= slots) return;
    for (ULONG n = 0; n < slots; n++) {
        TX_PACKET* e = &l->TxPackets[l->ReadTxPacketIdx];
        if (e->Descriptor == NULL || PktStatusOwner(PktDescrStatus(e->Descriptor)) || !e->InFlight) break;
        e->InFlight = 0;
        PktCount(&l->Stats.NumSendCompleteInd);
        PktAdd(&l->Stats.TxByteCount, e->Length);
        // TxCompletedCount never passes TxQueuedCount; NTWRK_TxBlocked uses their difference.
        if (l->TxCompletedCount != l->TxQueuedCount) l->TxCompletedCount++;
        l->ReadTxPacketIdx = PktNextIdx(l->ReadTxPacketIdx, slots);
        // TXEMPTY is raised when the read index catches up with the driver's write index, that is,
        // when every queued frame has been reclaimed.
        if (l->ReadTxPacketIdx == l->DriverWriteTxPacketIdx) ser_RaisePortEvent(p, SER_PE_TXEMPTY);
    }
}

BOOLEAN NTWRK_TxBlocked(Link* ThisLink)
{
    if (ThisLink == NULL) return TRUE;
    ULONG slots = PktTxRingSlots(ThisLink);
    if (slots == 0 || ThisLink->DriverWriteTxPacketIdx >= slots) return TRUE;
    // Outstanding frames are queued minus completed. Example: 8 slots, 10 queued and 2 completed
    // give 8 ≥ 8, so writing blocks even if the next slot looks free.
    if (ThisLink->TxQueuedCount - ThisLink->TxCompletedCount >= slots) return TRUE;
    TX_PACKET* e = &ThisLink->TxPackets[ThisLink->DriverWriteTxPacketIdx];
    // The next write slot must be neither in flight nor have its descriptor's owner bit set.
    if (e->InFlight) return TRUE;
    return PktStatusOwner(PktDescrStatus(e->Descriptor));
}
