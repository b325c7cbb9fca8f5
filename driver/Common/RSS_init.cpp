// Board tables, the adapter's object graph, the board latches, and the adapter reset
// with its bring-up chain. Everything here runs under AdapterSpinLock, except
// BuildAdapterGraph (passive level, before the adapter is live) and the latch writes
// that synchronise with the interrupt instead.
#include "driver/Common/RSS_init.h"

#include <cstring>

#include "driver/Common/RSS_shell.h"

const BOARD_TYPE BoardTypeTable[NUM_BOARD_TYPES] = {
    // 0: no board
    {{0, 0, 0, 0}, {0}, {0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0x0, 0x0, 0, 0, 0},
    // 1
    {{2, 2, 2, 2},
     {0x0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000},
     {0, 0, 1, 1, 2, 2, 3, 3},
     {0x8000, 0xB000, 0xC000, 0xD000},
     {0, 0, 0, 0},
     {0xA000, 0xA000, 0xA000, 0xA000},
     0x1, 0x1, 16, 1, 8},
    // 2
    {{2, 2, 2, 2},
     {0x0, 0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000, 0x7000},
     {0, 0, 1, 1, 2, 2, 3, 3},
     {0x8000, 0xB000, 0xC000, 0xD000},
     {0, 0, 0, 0},
     {0xA000, 0xA000, 0xA000, 0xA000},
     0x6, 0xEF, 32, 4, 8},
    // 3
    {{0, 0, 0, 0}, {0}, {0}, {0x8000, 0xB000, 0xC000, 0xD000}, {0, 0, 0, 0},
     {0xA000, 0xA000, 0xA000, 0xA000}, 0x6, 0xEF, 0, 4, 0},
    // 4: the default, one line and five sockets
    {{5, 0, 0, 0},
     {0x0, 0x1000, 0x2000, 0x3000, 0x4000, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x8000, 0x9000, 0xC000, 0xD000},
     {0xC, 0x30, 0, 0},
     {0xA000, 0xA000, 0xA000, 0xA000},
     0x1, 0xFD, 24, 1, 5},
    // 5
    {{4, 0, 0, 0},
     {0x6000, 0x8000, 0xA000, 0xC000, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0},
     {0x0, 0x1000, 0x2000, 0x3000},
     {0x3, 0xC, 0x30, 0xC0},
     {0x5000, 0x4000, 0x5800, 0x5000},
     0x3, 0xFE, 32, 4, 4},
    // 6
    {{2, 2, 0, 0},
     {0x6000, 0xA000, 0x8000, 0xC000, 0, 0, 0, 0},
     {0, 0, 1, 1, 0, 0, 0, 0},
     {0x0, 0x1000, 0x2000, 0x3000},
     {0x3, 0xC, 0x30, 0xC0},
     {0x5000, 0x4000, 0x5800, 0x5000},
     0x3, 0xFE, 32, 4, 4},
    // 7
    {{1, 1, 1, 1},
     {0x6000, 0x8000, 0xA000, 0xC000, 0, 0, 0, 0},
     {0, 1, 2, 3, 0, 0, 0, 0},
     {0x0, 0x1000, 0x2000, 0x3000},
     {0x3, 0xC, 0x30, 0xC0},
     {0x5000, 0x4000, 0x5800, 0x5000},
     0x3, 0xFE, 32, 4, 4},
};

const MODULE_TYPE ModuleTypeTable[NUM_MODULE_TYPES] = {
    {0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0},
    {64, 128, 1, 3, 12, 0, 10, 1},      {64, 128, 1, 6, 24, 0, 10, 1},      {64, 128, 1, 12, 48, 0, 10, 1},
    {64, 128, 2, 3, 12, 0, 10, 1},      {64, 128, 2, 6, 24, 0, 10, 1},      {64, 128, 2, 12, 48, 0, 10, 1},
    {64, 128, 1, 3, 12, 1, 1, 1},       {64, 128, 1, 6, 24, 1, 1, 1},       {64, 128, 1, 12, 48, 1, 1, 1},
    {64, 128, 2, 3, 12, 1, 1, 1},       {64, 128, 2, 6, 24, 1, 1, 1},       {64, 128, 2, 12, 48, 1, 1, 1},
    {4096, 2048, 1, 3, 12, 0, 10, 1},   {4096, 2048, 1, 6, 24, 0, 10, 1},   {4096, 2048, 1, 12, 48, 0, 10, 1},
    {4096, 2048, 2, 3, 12, 0, 10, 1},   {4096, 2048, 2, 6, 24, 0, 10, 1},   {4096, 2048, 2, 12, 48, 0, 10, 1},
    {4096, 2048, 1, 3, 12, 1, 10, 1},   {4096, 2048, 1, 6, 24, 1, 10, 1},   {4096, 2048, 1, 12, 48, 1, 10, 1},
    {4096, 2048, 2, 3, 12, 1, 10, 1},   {4096, 2048, 2, 6, 24, 1, 10, 1},   {4096, 2048, 2, 12, 48, 1, 10, 1},
};

// ---- object graph ----

static PUCHAR Bar1Word(Adapter* ThisAdapter, ULONG WordOffset) { return ThisAdapter->VirtualAddressBAR1 + 4 * WordOffset; }

// The physical address is the low 32 bits of the shared block plus Offset, matching
// SHARED_REGION's 32-bit Physical field; the virtual address moves by the same byte offset, so
// both views of a region always refer to the same bytes.
static void FillSharedRegion(SHARED_REGION* Region, Adapter* ThisAdapter, ULONG Offset)
{
    Region->Physical = ThisAdapter->SharedMemoryPhysical.u.LowPart + Offset;
    Region->Virtual = ThisAdapter->SharedMemoryVirtual + Offset;
}

// AdapterID must be below NUM_BOARD_TYPES because it indexes the table unchecked. NumberOfGroups,
// SgnlProtocolOps and ThisSgnlStack must already be set, since step 7 queries each group's
// signalling stack. The function returns TRUE on every path.
BOOLEAN BuildAdapterGraph(Adapter* ThisAdapter)
{
    const BOARD_TYPE* row = &BoardTypeTable[ThisAdapter->AdapterID];
    ULONG g, j;
    ULONG groups = ThisAdapter->NumberOfGroups;

    // 1. Shared-memory regions, and the HDLC controller's view of them.
    ULONG offset = 0;
    // Regions are packed back to back. With two groups: GroupAreas at 0, IntQueue at 0x1000,
    // TxDescriptors at 0x2000, RxDescriptors at 0x3800, TxBuffers at 0x9800 and RxBuffers at
    // 0x49800. The whole layout needs groups * SHARED_PER_GROUP + SHARED_INT_QUEUE_SIZE bytes,
    // which SharedMemorySize must cover.
    FillSharedRegion(&ThisAdapter->SharedMem.GroupAreas, ThisAdapter, offset);
    offset += groups * SHARED_GROUP_AREA_SIZE;
    FillSharedRegion(&ThisAdapter->SharedMem.IntQueue, ThisAdapter, offset);
    offset += SHARED_INT_QUEUE_SIZE;
    FillSharedRegion(&ThisAdapter->SharedMem.TxDescriptors, ThisAdapter, offset);
    offset += groups * SHARED_TX_DESC_SIZE;
    FillSharedRegion(&ThisAdapter->SharedMem.RxDescriptors, ThisAdapter, offset);
    offset += groups * SHARED_RX_DESC_SIZE;
    FillSharedRegion(&ThisAdapter->SharedMem.TxBuffers, ThisAdapter, offset);
    offset += groups * SHARED_TX_BUF_SIZE;
    FillSharedRegion(&ThisAdapter->SharedMem.RxBuffers, ThisAdapter, offset);

    // The HDLC controller gets its registers in BAR0, plus both addresses of the group areas and
    // the interrupt queue: physical for the device, virtual for the driver.
    Bt847xDevice* hdlc = &ThisAdapter->Bt847x;
    hdlc->RegBase = ThisAdapter->VirtualAddressBAR0;
    hdlc->GroupAreaPhysical = ThisAdapter->SharedMem.GroupAreas.Physical;
    hdlc->GroupAreaVirtual = ThisAdapter->SharedMem.GroupAreas.Virtual;
    hdlc->IntQueuePhysical = ThisAdapter->SharedMem.IntQueue.Physical;
    hdlc->IntQueueVirtual = (PULONG)ThisAdapter->SharedMem.IntQueue.Virtual;

    // 2-4. Per-group values, socket windows, lines, latches.
    for (g = 0; g < MAX_GROUPS; g++) {
        ThisAdapter->SocketsPerGroup[g] = row->SocketsPerGroup[g];
        // Table windows count 32-bit words, not bytes. For example, board row 4 has
        // FramerWindow[1] = 0x9000, which gives BAR1 + 0x24000.
        ThisAdapter->FramerBase[g] = Bar1Word(ThisAdapter, row->FramerWindow[g]);
        ThisAdapter->LedBits[g] = row->LedBits[g];
    }
    ThisAdapter->NumberOfLines = row->Lines;
    // On rows 1 to 4, all four Latch entries are the same word. That is why the LED and reset
    // changes below go through LatchIrqImage on those boards. Rows 5 to 7 have separate LED and
    // reset latches.
    ThisAdapter->LatchIrq = (volatile ULONG*)Bar1Word(ThisAdapter, row->Latch[0]);
    ThisAdapter->LatchLed = (volatile ULONG*)Bar1Word(ThisAdapter, row->Latch[1]);
    ThisAdapter->LatchRst = (volatile ULONG*)Bar1Word(ThisAdapter, row->Latch[2]);
    ThisAdapter->Latch4 = (volatile ULONG*)Bar1Word(ThisAdapter, row->Latch[3]);
    ThisAdapter->IrqLatchBits = row->IrqBits;
    ThisAdapter->ResetBits = row->ResetBits;
    ThisAdapter->SocketCount = row->Sockets;

    // 5. Back pointers.
    hdlc->ThisAdapter = ThisAdapter;
    // Only the framers of real lines get their back pointer and register base; FramerBase was
    // filled for every group slot above.
    for (g = 0; g < ThisAdapter->NumberOfLines; g++) {
        ThisAdapter->Framer[g].ThisAdapter = ThisAdapter;
        ThisAdapter->Framer[g].RegBase = ThisAdapter->FramerBase[g];
    }

    // 6. WAN information answered to NDISWAN.
    NDIS_WAN_INFO* wan = &ThisAdapter->WanInfo;
    wan->MaxFrameSize = 2014;
    wan->MaxTransmit = 2;
    wan->HeaderPadding = 0;
    wan->TailPadding = 0;
    wan->Endpoints = 128;
    wan->MemoryFlags = 0;
    // Setting all 64 bits leaves NDIS free to place memory at any physical address.
    wan->HighestAcceptableAddress.QuadPart = -1;
    wan->FramingBits = 0x80000F00;
    wan->DesiredACCM = 0;

    // 7. Links in use per group: the line's number of B channels, at most the group's size.
    for (g = 0; g < groups; g++) {
        // Each group's link count comes from its signalling stack and is capped at
        // MAX_LINKS_PER_GROUP, so LinksPerGroup never exceeds the link array's width.
        ULONG n = ThisAdapter->SgnlProtocolOps[g].Control(CTL_KIND_GET, CTL_NUM_B_CHANNELS, ThisAdapter->ThisSgnlStack[g], 0);
        ThisAdapter->LinksPerGroup[g] = n > MAX_LINKS_PER_GROUP ? MAX_LINKS_PER_GROUP : n;
    }

    // 8. Modem sockets.
    for (g = 0; g < groups; g++) {
        for (j = 0; j < ThisAdapter->SocketsPerGroup[g]; j++) {
            // Sockets are numbered group by group. On row 6, SocketsPerGroup is {2, 2}, so group 1
            // gives k = 2 and 3, and SocketGroup[2] = 1. The numbering stays contiguous because
            // every row's groups with sockets share one count. The k >= 8 test keeps k inside the
            // 8-entry SocketWindow and SocketGroup arrays.
            ULONG k = j + g * ThisAdapter->SocketsPerGroup[g];
            if (k >= MAX_SOCKETS || k >= 8) continue;
            // Each socket's timeslot offset is its position in the group times the row's step. On
            // row 4 (step 24), the socket at j = 2 starts at 48.
            InitDimm(&ThisAdapter->Socket[k], ThisAdapter, k, row->SocketGroup[k], Bar1Word(ThisAdapter, row->SocketWindow[k]),
                     j * row->TimeslotStep);
        }
    }

    // 9-11.
    ThisAdapter->DoCsmReset = 1;
    // The timer pool must exist before InitializeLinks, and ResetAdapter repeats the same pair in
    // the same order.
    TmrInit(&ThisAdapter->AdapterTimerPool, ThisAdapter->AdapterTimerEntries, ADAPTER_TIMER_ENTRIES);
    InitializeLinks(ThisAdapter);
    return TRUE;
}

// ---- latches ----
//
// Every read-modify-write of an image, the ISR's mask and restore among them, runs
// under the latch lock (AdapterSyncWithInterrupts) so that none can interleave.

typedef struct _LATCH_OP {
    // Line is read only by the LED operation and Value only by the reset and LED operations; the
    // interrupt operations ignore both.
    Adapter* ThisAdapter;
    ULONG Line;
    ULONG Value;
} LATCH_OP;

static void LatchWrite(volatile ULONG* Latch, ULONG Value) { WRITE_REGISTER_ULONG(Latch, Value); }

// The IRQ bits are written cleared before they are set, even when the image already has them. On
// row 4 (IrqBits 0x1) with image 0x0D, this writes 0x0C and then 0x0D.
static BOOLEAN LatchIrqOnSync(PVOID Context)
{
    Adapter* a = ((LATCH_OP*)Context)->ThisAdapter;
    LatchWrite(a->LatchIrq, a->LatchIrqImage & ~a->IrqLatchBits);
    a->LatchIrqImage |= a->IrqLatchBits;
    LatchWrite(a->LatchIrq, a->LatchIrqImage);
    return TRUE;
}

static BOOLEAN LatchIrqOffSync(PVOID Context)
{
    Adapter* a = ((LATCH_OP*)Context)->ThisAdapter;
    LatchWrite(a->LatchIrq, a->LatchIrqImage & ~a->IrqLatchBits);
    a->LatchIrqImage &= ~a->IrqLatchBits;
    return TRUE;
}

// A nonzero Value keeps only the ResetBits bits; zero sets every bit outside them. On row 4
// (ResetBits 0xFD), active clears bit 1 and bits 8 to 31, and inactive sets them. Board rows
// outside 1 to 7 write nothing.
static BOOLEAN LatchHwResetSync(PVOID Context)
{
    LATCH_OP* op = (LATCH_OP*)Context;
    Adapter* a = op->ThisAdapter;
    ULONG id = a->AdapterID;
    if (id >= 1 && id <= 4) {
        // Rows 1 to 4 keep reset on the IRQ latch, so the IRQ bits are written cleared before the
        // new image, which carries whatever IRQ bits the image holds.
        LatchWrite(a->LatchIrq, a->LatchIrqImage & ~a->IrqLatchBits);
        if (op->Value)
            a->LatchIrqImage &= a->ResetBits;
        else
            a->LatchIrqImage |= ~a->ResetBits;
        LatchWrite(a->LatchIrq, a->LatchIrqImage);
    } else if (id >= 5 && id <= 7) {
        if (op->Value)
            a->LatchRstImage &= a->ResetBits;
        else
            a->LatchRstImage |= ~a->ResetBits;
        LatchWrite(a->LatchRst, a->LatchRstImage);
    }
    return TRUE;
}

static BOOLEAN LatchLedSync(PVOID Context)
{
    LATCH_OP* op = (LATCH_OP*)Context;
    Adapter* a = op->ThisAdapter;
    ULONG id = a->AdapterID;
    // Line must be below MAX_LINES; AdapterSetLatchLed checks this before coming here.
    ULONG bits = a->LedBits[op->Line];
    if (id >= 1 && id <= 4) {
        ULONG shift = 2 * op->Line + 2;
        LatchWrite(a->LatchIrq, a->LatchIrqImage & ~a->IrqLatchBits);
        a->LatchIrqImage = (a->LatchIrqImage & ~bits) | ((op->Value << shift) & (3u << shift) & bits);
        LatchWrite(a->LatchIrq, a->LatchIrqImage);
    } else if (id >= 5 && id <= 7) {
        ULONG shift = 2 * op->Line;
        a->LatchLedImage = (a->LatchLedImage & ~bits) | ((op->Value << shift) & (3u << shift) & bits);
        LatchWrite(a->LatchLed, a->LatchLedImage);
    }
    return TRUE;
}

// The operation record lives on this stack frame and is handed to AdapterSyncWithInterrupts
// together with the step to run.
static void LatchRun(Adapter* ThisAdapter, PNDIS_SYNCHRONIZE_FUNCTION Fn, ULONG Line, ULONG Value)
{
    LATCH_OP op = {ThisAdapter, Line, Value};
    AdapterSyncWithInterrupts(ThisAdapter, Fn, &op);
}

// These two change only the latch and its image. IrqEnabled is left as it is, unlike
// AdapterEnableLatchIRQ and AdapterDisableLatchIRQ.
void AdapterSetLatchIRQ_ON(Adapter* ThisAdapter) { LatchRun(ThisAdapter, LatchIrqOnSync, 0, 0); }
void AdapterSetLatchIRQ_OFF(Adapter* ThisAdapter) { LatchRun(ThisAdapter, LatchIrqOffSync, 0, 0); }

static BOOLEAN LatchIrqEnableSync(PVOID Context)
{
    ((LATCH_OP*)Context)->ThisAdapter->IrqEnabled = 1;
    // The flag is set inside the same synchronised call, before the latch write.
    return LatchIrqOnSync(Context);
}

static BOOLEAN LatchIrqDisableSync(PVOID Context)
{
    ((LATCH_OP*)Context)->ThisAdapter->IrqEnabled = 0;
    return LatchIrqOffSync(Context);
}

// IrqEnabled changes in the same step as the latch, so that no enable handler sees
// one without the other.
void AdapterEnableLatchIRQ(Adapter* ThisAdapter) { LatchRun(ThisAdapter, LatchIrqEnableSync, 0, 0); }
void AdapterDisableLatchIRQ(Adapter* ThisAdapter) { LatchRun(ThisAdapter, LatchIrqDisableSync, 0, 0); }

void AdapterSetLatchBT8370_HWRESET(Adapter* ThisAdapter, BOOLEAN Active)
{
    // Active maps to Value 1, which clears the bits outside ResetBits; inactive maps to 0, which
    // sets them.
    LatchRun(ThisAdapter, LatchHwResetSync, 0, Active ? 1 : 0);
}

void AdapterSetLatchLed(Adapter* ThisAdapter, ULONG Line, ULONG Value)
{
    // This bound keeps LatchLedSync's LedBits index in range; out-of-range lines are dropped
    // silently.
    if (Line >= MAX_LINES) return;
    LatchRun(ThisAdapter, LatchLedSync, Line, Value);
}

// ---- reset and bring-up chain ----

static BOOLEAN LatchClearSync(PVOID Context)
{
    Adapter* a = ((LATCH_OP*)Context)->ThisAdapter;
    // Clearing IrqEnabled together with the images means no handler sees interrupts enabled while
    // the latch is zero.
    a->IrqEnabled = 0;
    a->LatchIrqImage = 0;
    LatchWrite(a->LatchIrq, 0);
    a->LatchRstImage = 0;
    LatchWrite(a->LatchRst, 0);
    a->Latch4Image = 0;
    LatchWrite(a->Latch4, 0);
    a->LatchLedImage = 0;
    LatchWrite(a->LatchLed, 0);
    return TRUE;
}

// Order matters. The HDLC global configuration comes first, then every latch and image is zeroed
// with interrupts off. Timers and links are rebuilt before each line's signalling stack is reset
// and given its robbed-bit parameters; the timer pool is initialised before the stack reset. Last
// comes the framer release.
void ResetAdapter(Adapter* ThisAdapter)
{
    ULONG n;
    Bt847xInitGlobalCfgReg(&ThisAdapter->Bt847x);
    LatchRun(ThisAdapter, LatchClearSync, 0, 0);
    ThisAdapter->AdapterFailed = 0;
    ThisAdapter->DataInterfaceUp = 0;
    TapiResetHandler(ThisAdapter);
    TmrInit(&ThisAdapter->AdapterTimerPool, ThisAdapter->AdapterTimerEntries, ADAPTER_TIMER_ENTRIES);
    InitializeLinks(ThisAdapter);
    for (n = 0; n < ThisAdapter->NumberOfLines; n++) {
        SGNL_CONTROL control = ThisAdapter->SgnlProtocolOps[n].Control;
        PVOID stack = ThisAdapter->ThisSgnlStack[n];
        ThisAdapter->LineUp[n] = 0;
        ThisAdapter->QStackTickCount[n] = 0;
        Bt8370DefineOperationalMode(&ThisAdapter->Framer[n], n, 0);
        // The stack's timer pool is initialised before CTL_RESET, and the robbed-bit settings
        // follow the reset so it does not discard them.
        control(CTL_KIND_ACTION, CTL_INIT_TIMER_POOL, stack, 0);
        control(CTL_KIND_ACTION, CTL_RESET, stack, 0);
        control(CTL_KIND_ACTION, CTL_RBS_TYPE, stack, ThisAdapter->RBSType[n]);
        control(CTL_KIND_ACTION, CTL_RBS_CALL_TYPE, stack, ThisAdapter->RBSCallType[n]);
        control(CTL_KIND_ACTION, CTL_RBS_PROTOCOL, stack, ThisAdapter->RBSProtocol[n]);
        control(CTL_KIND_ACTION, CTL_RBS_WINK_DURATION, stack, ThisAdapter->RBSWinkDuration[n]);
        AdapterSetLatchLed(ThisAdapter, n, 1);
    }
    // With lines present, the reset latch is released and framer 0's initialisation starts the
    // chain. With no lines, the line-interface step runs at once.
    if (ThisAdapter->NumberOfLines > 0) {
        AdapterSetLatchBT8370_HWRESET(ThisAdapter, FALSE);
        Bt8370Initialize(&ThisAdapter->Framer[0], 0);
    } else {
        AdapterLineInterfaceInitDone(ThisAdapter);
    }
    ThisAdapter->StatusEventIndication = 0;
    ThisAdapter->PumpStatusIndication = 0;
}

void AdapterLineInterfaceInitDone(Adapter* ThisAdapter)
{
    ThisAdapter->AdapterFailed = 0;
    // Framer validity is checked only when lines exist. Bt847xInitialize runs only if this check
    // passes, so a failed board never starts its HDLC controller.
    if (ThisAdapter->NumberOfLines > 0 && !Bt8370DevicesCheckValidity(ThisAdapter)) ThisAdapter->AdapterFailed = 1;
    if (ThisAdapter->AdapterFailed == 0) Bt847xInitialize(&ThisAdapter->Bt847x);
}

void AdapterDataInterfaceInitFailed(Adapter* ThisAdapter)
{
    ThisAdapter->AdapterFailed = 1;
    // DataInterfaceUp drops together with the failure flag, so the two never disagree after a
    // failed bring-up.
    ThisAdapter->DataInterfaceUp = 0;
}

BOOLEAN AdapterDataInterfaceInitDone(PVOID Context)
{
    Adapter* ThisAdapter = (Adapter*)Context;
    ULONG g, l, n, s, c;
    for (g = 0; g < ThisAdapter->NumberOfGroups; g++) {
        SGNL_CONTROL control = ThisAdapter->SgnlProtocolOps[g].Control;
        // Every link slot up to MAX_LINKS_PER_GROUP gets its packet rings, not just the
        // LinksPerGroup in use.
        for (l = 0; l < MAX_LINKS_PER_GROUP; l++) {
            Link* ThisLink = &ThisAdapter->NdisWanInfo[g][l];
            InitChTxPackets(ThisLink);
            InitChRxPackets(ThisLink);
            // Link index 31 becomes the D channel, owned by the signalling stack, only when the
            // group's protocol reports one. That query passes no stack, because it asks for a
            // protocol constant.
            if (ThisLink->Index == 31 && control(CTL_KIND_CONST, CTL_HAS_D_CHANNEL, NULL, 0) == 1) {
                ThisLink->IsDChannelLink = 1;
                ThisLink->CurrentOwner = OWNER_SIGNALLING_STACK;
            }
        }
    }
    for (n = 0; n < ThisAdapter->NumberOfLines; n++) {
        Bt8370StartBackground(&ThisAdapter->Framer[n]);
        ThisAdapter->SgnlProtocolOps[n].Control(CTL_KIND_ACTION, CTL_START_TICK, ThisAdapter->ThisSgnlStack[n], 0);
    }
    // Every processor of every socket gets a CSM reset request before any socket's timer is
    // started.
    for (s = 0; s < ThisAdapter->SocketCount && s < MAX_SOCKETS; s++)
        for (c = 0; c < ThisAdapter->Socket[s].ProcessorCount; c++) DimmRequestCsmReset(&ThisAdapter->Socket[s], c);
    for (s = 0; s < ThisAdapter->SocketCount && s < MAX_SOCKETS; s++) DimmStartTimer(&ThisAdapter->Socket[s]);
    ThisAdapter->DataInterfaceUp = 1;
    // BringUpCompleted is set only here, and ResetAdapter leaves it set. So port devices are
    // created on the first bring-up and not again after later resets.
    if (!ThisAdapter->BringUpCompleted) {
        ThisAdapter->BringUpCompleted = 1;
        ser_CreatePortDevices(WmpDriverObject(), ThisAdapter);
    }
    return TRUE;
}
