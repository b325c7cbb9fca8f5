// Modem sockets: layout, the socket timer with its watchdog, the free-pump choice, the
// processor's status indication and the management accessors. Runs under
// AdapterSpinLock (socket timer in the adapter pool; every other caller holds it).
#include "driver/Common/MDM_DIMM.h"

#include <cstring>

#include "driver/Common/RSS_init.h"
#include "driver/Common/RSS_shell.h"

// Driver-wide values of the modem side.
static ULONG DimmSeed = 1;
// Shared by every adapter: the socket, processor and pump of the pump FindFreePump last chose in
// rotation. Each starts at -1, so the first key compared is DimmPumpKey(-1,-1,-1) = -111 and the
// first candidate wins.
static LONG LastSocket = -1, LastCsm = -1, LastPump = -1;

void DimmResetGlobals(void)
{
    DimmSeed = 1;
    LastSocket = LastCsm = LastPump = -1;
}

ULONG GetModuleType(Adapter* ThisAdapter, ULONG SocketIndex)
{
    return SocketIndex < MAX_SOCKETS ? ThisAdapter->ModuleID[SocketIndex] : 0;
}

BOOLEAN InitDimm(DimmSocket* Socket, Adapter* ThisAdapter, ULONG SocketIndex, ULONG Group, PUCHAR Window,
                 ULONG TimeslotBase)
{
    // An ID outside the table falls back to row 0, so every socket gets a row. The row supplies
    // presence, stride, processor and pump counts, variant, second window and timer period.
    ULONG type = GetModuleType(ThisAdapter, SocketIndex);
    if (type >= NUM_MODULE_TYPES) type = 0;
    const MODULE_TYPE* row = &ModuleTypeTable[type];
    Socket->ThisAdapter = ThisAdapter;
    Socket->ModuleID = type;
    Socket->Present = row->Present;
    Socket->Group = Group;
    Socket->SocketIndex = SocketIndex;
    Socket->Window = Window;
    // The table's stride is in 4-byte units. For example, a stride of 0x40 gives 0x100 bytes, and
    // processor 2's window then starts at Window + 0x200.
    Socket->ProcessorStride = 4 * row->Stride;
    // The count is clamped so the loop below never builds past the Csms array.
    Socket->ProcessorCount = row->Processors > MAX_CSMS_PER_SOCKET ? MAX_CSMS_PER_SOCKET : row->Processors;
    Socket->TimerPeriod = row->TimerPeriod;
    for (ULONG c = 0; c < Socket->ProcessorCount; c++)
        BuildCsmGraph(&Socket->Csms[c], Socket, ThisAdapter, Group, Window + c * Socket->ProcessorStride, TimeslotBase,
                      row->Pumps, c, row->Variant, 4 * row->SecondWindow);
    return TRUE;
}

BOOLEAN DimmStartTimer(DimmSocket* Socket)
{
    // Only a socket whose row marks it present (Present == 1) gets a timer; any other returns
    // FALSE.
    if (Socket->Present != 1) return FALSE;
    Adapter* a = Socket->ThisAdapter;
    TmrClear(&a->AdapterTimerPool, (ULONG_PTR)Socket, Socket->SocketIndex);  // a second bring-up keeps one timer
    // The entry is keyed by the socket's address and its index, the same pair that
    // TmrRestartRunning reloads from the handler.
    return TmrStart(&a->AdapterTimerPool, (ULONG_PTR)Socket, Socket->SocketIndex, Socket->TimerPeriod, DimmTimerHdlr,
                    Socket);
}

// Steps every processor of the socket once per tick through download, code loaded, running and
// reset, keyed on its State, then reloads its own timer entry.
BOOLEAN DimmTimerHdlr(PVOID Context)
{
    DimmSocket* Socket = (DimmSocket*)Context;
    for (ULONG c = 0; c < Socket->ProcessorCount; c++) {
        Csm* ThisCsm = &Socket->Csms[c];
        ULONG p;
        switch (ThisCsm->State) {
        case CSM_DOWNLOAD:
            // The pumps are reinitialised before the download starts, so the loaded processor
            // begins with fresh pump state.
            for (p = 0; p < ThisCsm->PumpCount; p++) PumpInitialize(&ThisCsm->Pumps[p]);
            StartCodeDownLoad(ThisCsm);
            break;
        case CSM_CODE_LOADED:
            // Polling begins only at the tick after the load, with the watchdog and stable-run
            // counts cleared and the FIFO set up.
            ThisCsm->State = CSM_RUNNING;
            ThisCsm->PollsWithoutAck = 0;
            ThisCsm->RunningPolls = 0;
            ThisCsm->DownloadOnly = 0;
            CSMInitFIFO(ThisCsm);
            break;
        case CSM_RUNNING:
            // A processor with past resets must run DIMM_STABLE_RUN_MS without a new one to clear
            // its count. With a 10 ms period that is 60000 / 10 = 6000 polls; a zero period is
            // divided as 1.
            if (ThisCsm->ResetAttempts != 0 &&
                ++ThisCsm->RunningPolls >= DIMM_STABLE_RUN_MS / (Socket->TimerPeriod ? Socket->TimerPeriod : 1))
                ThisCsm->ResetAttempts = 0;
            DimmPollCsm(ThisCsm, 1);
            break;
        case CSM_NEED_RESET:
            // Every pump's call is dropped and the pump taken out of service before the reset, so
            // no pump holds a call across it.
            for (p = 0; p < ThisCsm->PumpCount; p++) {
                PumpDropCall(&ThisCsm->Pumps[p]);  // while the pump still shows the call it held
                ThisCsm->Pumps[p].PumpState = PUMP_OUT_OF_SERVICE;
            }
            // Up to DIMM_MAX_RESET_ATTEMPTS (6) resets are tried; the next request leaves the
            // processor CSM_DEAD. DimmRequestCsmReset, which also zeroes the count, can bring it
            // back.
            if (ThisCsm->ResetAttempts < DIMM_MAX_RESET_ATTEMPTS) {
                ThisCsm->ResetAttempts++;
                StartCsmReset(ThisCsm);
                ThisCsm->State = CSM_RESETTING;
            } else {
                RSS_LOG("@@@@CSM left dead after %d resets { G:%d, D:%d, C:%d }\n", (int)ThisCsm->ResetAttempts,
                        (int)ThisCsm->Group, (int)Socket->SocketIndex, (int)c);
                ThisCsm->State = CSM_DEAD;
            }
            break;
        default:  // downloading, resetting, dead: the boot steps run on their own timers
            break;
        }
    }
    // Runs as the timer's callback: its own entry is reloaded.
    TmrRestartRunning(&Socket->ThisAdapter->AdapterTimerPool, (ULONG_PTR)Socket, Socket->SocketIndex, Socket->TimerPeriod);
    return FALSE;
}

// A pump whose link has either of these owners is stepped by the network-mode handler instead of
// the pump's own poll.
static BOOLEAN PumpNetworkOwned(Pump* ThisPump)
{
    Link* l = ThisPump->ThisLink;
    return l != NULL && (l->CurrentOwner == OWNER_VOVIZ4EZ || l->CurrentOwner == OWNER_VOVIZ4EZ_ALT);
}

// Inbound messages are handled first. When the processor has taken the last outbound message, each
// pump gets one step; otherwise the acknowledge watchdog counts this poll.
void DimmPollCsm(Csm* ThisCsm, UCHAR CountFlag)
{
    csm_InboundMsgHdlr(ThisCsm);
    if (ThisCsm->State != CSM_RUNNING) return;  // the message asked for a reset
    if (CsmLatchStatus(ThisCsm) & CSM_CS_OUTBOUND_TAKEN) {
        ThisCsm->PollsWithoutAck = 0;
        // The count, set when the processor is built and at most CSM_MAX_PUMPS, is read
        // once; so are the status registers' addresses (the window is set when the
        // processor is built, before its timer runs).
        const ULONG count = ThisCsm->PumpCount;
        // A processor with no pumps returns here, so it is never reset for stalled pumps.
        if (count == 0) return;
        volatile USHORT* const status = CsmRegister(ThisCsm, CSM_REG_CONTROL_STATUS);
        volatile USHORT* const fifoStatus = CsmRegister(ThisCsm, CSM_REG_FIFO_STATUS);
        // The pumps from a random one round to the one before it, walked by pointer.
        Pump* const pumps = ThisCsm->Pumps;
        Pump* const end = pumps + count;
        // For example, with 4 pumps and DimmRandom() % 4 == 2 the order is 2, 3, 0, 1, so no pump
        // is always served first.
        Pump* pump = &pumps[DimmRandom() % count];
        ULONG stalled = 0;
        for (ULONG left = count; left != 0; left--) {
            // The status is re-latched before each pump, since the previous pump's step may have
            // posted a message. A pump skipped because the slot is still full is not counted as
            // stalled.
            if (CsmLatchStatusAt(ThisCsm, status) & CSM_CS_OUTBOUND_TAKEN) {
                BOOLEAN stepped = PumpNetworkOwned(pump) ? csm_NtwrkModeHdlr(ThisCsm, (ULONG)(pump - pumps), CountFlag)
                                                         : PumpPollAt(ThisCsm, pump, CountFlag, fifoStatus);
                if (!stepped) stalled++;
            }
            if (++pump == end) pump = pumps;
        }
        // A reset is raised only when every pump was stepped and every step returned FALSE; its
        // reset count then starts from 0.
        if (stalled == count) {
            ThisCsm->State = CSM_NEED_RESET;
            ThisCsm->ResetAttempts = 0;
        }
        return;
    }
    if (!CountFlag) return;
    // The test is equality, not >=, so the timeout fires once, at the 500th poll without an
    // acknowledge; the state change then stops this processor's polling.
    if (++ThisCsm->PollsWithoutAck == DIMM_ACK_WATCHDOG_POLLS) {
        ULONG socket = ThisCsm->ThisSocket ? ThisCsm->ThisSocket->SocketIndex : 0;
        RSS_LOG("@@@@Error:CSM doesn't ack the last Outbound message since 5s { G:%d, D:%d, C:%d }\n",
                (int)ThisCsm->Group, (int)socket, (int)ThisCsm->Index);
        DimmIndicateStatus(ThisCsm, DEVSPECIFIC_CSM_TIMEOUT, ThisCsm->Index, ThisCsm->Group);
        ThisCsm->State = CSM_NEED_RESET;
    }
}

// A reset of the adapter restarts the processor afresh: its count of resets is for its
// own failures, which would otherwise add up over the adapter's resets until it is left dead.
BOOLEAN DimmRequestCsmReset(DimmSocket* Socket, ULONG Processor)
{
    // An out-of-range processor returns FALSE and nothing changes; the reset itself is started by
    // the socket timer's next tick.
    if (Processor >= Socket->ProcessorCount) return FALSE;
    Socket->Csms[Processor].State = CSM_NEED_RESET;
    Socket->Csms[Processor].ResetAttempts = 0;
    return TRUE;
}

ULONG DimmRandom(void)
{
    // A linear congruential step on the shared seed. The result is bits 16 to 30 of the new seed,
    // so it is always 0 to 32767.
    DimmSeed = DimmSeed * 1103515245u + 12345u;
    return (DimmSeed >> 16) & 0x7FFF;
}

// ---- free pump ----

typedef struct _DIMM_CANDIDATE {
    LONG SocketIndex, ProcessorIndex, PumpNumber;
    Pump* ThisPump;
} DIMM_CANDIDATE;

// Folds a position into one comparable number: socket 1, processor 2, pump 3 gives 123.
static LONG DimmPumpKey(LONG Socket, LONG Processor, LONG PumpNumber) { return Socket * 100 + Processor * 10 + PumpNumber; }

// Sets ThisLink->ThisPump to a sleeping, unbound pump whose socket serves Line and whose processor
// is running, or to NULL with FALSE. Binding the pump is left to the caller.
BOOLEAN FindFreePump(Adapter* ThisAdapter, Link* ThisLink, ULONG Line)
{
    DIMM_CANDIDATE list[DIMM_MAX_CANDIDATES];
    ULONG n = 0, chosen = 0;
    // A pump's three data slots lie between two channels' slots of the 8.192 bus; on a
    // port that runs one slot per channel they would be other calls' line channels.
    if (!Bt847xFourSlotsPerChannel(ThisAdapter, Line)) {
        RSS_TRACE("FindFreePump: line %lu runs no modem slots\n", (unsigned long)Line);
        ThisLink->ThisPump = NULL;
        return FALSE;
    }
    // Candidates are gathered in socket, processor, pump order, at most DIMM_MAX_CANDIDATES (240);
    // pumps past that limit are not considered.
    for (ULONG s = 0; s < ThisAdapter->SocketCount && s < MAX_SOCKETS; s++) {
        DimmSocket* socket = &ThisAdapter->Socket[s];
        if (socket->Present != 1 || socket->Group != Line) continue;
        for (ULONG c = 0; c < socket->ProcessorCount; c++) {
            Csm* csm = &socket->Csms[c];
            if (csm->State != CSM_RUNNING) continue;
            for (ULONG p = 0; p < csm->PumpCount && n < DIMM_MAX_CANDIDATES; p++) {
                Pump* pump = &csm->Pumps[p];
                if (pump->PumpState != PUMP_SLEEP || pump->ThisLink != NULL) continue;
                RSS_TRACE("added modem at socket = %d, csm = %d, = %d\n", (int)s, (int)c, (int)p);
                list[n++] = {(LONG)s, (LONG)c, (LONG)p, pump};
            }
        }
    }
    if (n == 0) {
        ThisLink->ThisPump = NULL;
        return FALSE;
    }
    // With ModemRouting 0 the pick rotates: the first candidate whose key exceeds the last one
    // wins, else chosen stays 0 and the rotation wraps. For example, last 123 with candidates 112,
    // 121, 201 picks 201. Other routing takes the first candidate and keeps the last-chosen
    // values.
    if (Line < MAX_LINES && ThisAdapter->ModemRouting[Line] == 0) {
        LONG last = DimmPumpKey(LastSocket, LastCsm, LastPump);
        for (ULONG i = 0; i < n; i++)
            if (DimmPumpKey(list[i].SocketIndex, list[i].ProcessorIndex, list[i].PumpNumber) > last) {
                chosen = i;
                break;
            }
        LastSocket = list[chosen].SocketIndex;
        LastCsm = list[chosen].ProcessorIndex;
        LastPump = list[chosen].PumpNumber;
    }
    ThisLink->ThisPump = list[chosen].ThisPump;
    return TRUE;
}

// ---- status indication ----

typedef struct _DIMM_TAPI_EVENT {  // the NDIS TAPI event record
    ULONG htLine;
    ULONG htCall;
    ULONG ulMsg;
    ULONG ulParam1;
    ULONG ulParam2;
    ULONG ulParam3;
} DIMM_TAPI_EVENT;
// Six ULONGs; the size passed to NdisMIndicateStatus is this struct's.
static_assert(sizeof(DIMM_TAPI_EVENT) == 24);
#define LINE_DEVSPECIFIC 4

void DimmIndicateOnLink(Adapter* ThisAdapter, Link* ThisLink, ULONG Code, ULONG ValueA, ULONG ValueB)
{
    if (ThisLink == NULL) ThisLink = &ThisAdapter->NdisWanInfo[0][0];
    if (ThisLink->CurrentOwner != OWNER_TELEPHONY_SUBSYSTEM) return;
    // The link's OwnerContext goes in htLine and its call handle in htCall; Code and the two
    // values ride in ulParam1 to ulParam3.
    DIMM_TAPI_EVENT event = {ThisLink->OwnerContext, ThisLink->htCall, LINE_DEVSPECIFIC, Code, ValueA, ValueB};
    NdisMIndicateStatus(ThisAdapter->MiniportAdapterHandle, NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
}

void DimmIndicateStatus(Csm* ThisCsm, ULONG Code, ULONG ValueA, ULONG ValueB)
{
    // A processor's status always goes to the adapter's first link, so the provider hears it only
    // when it owns that link.
    DimmIndicateOnLink(ThisCsm->ThisAdapter, NULL, Code, ValueA, ValueB);
}

// ---- management accessors ----

static Csm* DimmCsm(DimmSocket* Socket, ULONG Processor)
{
    // Returns NULL for a NULL socket or a processor index at or past ProcessorCount; every
    // accessor below relies on this check.
    return Socket != NULL && Processor < Socket->ProcessorCount ? &Socket->Csms[Processor] : NULL;
}

static Pump* DimmPump(DimmSocket* Socket, ULONG Processor, ULONG PumpIndex)
{
    Csm* c = DimmCsm(Socket, Processor);
    return c != NULL && PumpIndex < c->PumpCount ? &c->Pumps[PumpIndex] : NULL;
}

// Writes 9 words, then the pump's CALL_STATS at Info + 9, so Info must hold both. Returns -1 on a
// bad index or a NULL Info, 0 otherwise.
LONG GetPumpInfo(DimmSocket* Socket, ULONG Processor, ULONG PumpIndex, PULONG Info)
{
    Pump* p = DimmPump(Socket, Processor, PumpIndex);
    if (p == NULL || Info == NULL) return -1;
    ULONG head[9] = {p->PumpNumber, p->PumpState, p->ResetAttempts, p->GoodCalls, p->FailedCalls,
                     p->TimeSlot,   p->PumpDataTS, p->GoodCalls,    p->FailedCalls};
    std::memcpy(Info, head, sizeof head);
    std::memcpy(Info + 9, &p->PumpCallStats, sizeof p->PumpCallStats);
    return 0;
}

ULONG GetPumpCount(DimmSocket* Socket, ULONG Processor)
{
    Csm* c = DimmCsm(Socket, Processor);
    // DIMM_BAD_INDEX marks a bad index, since 0 is a valid count.
    return c == NULL ? DIMM_BAD_INDEX : c->PumpCount;
}

ULONG GetPumpState(DimmSocket* Socket, ULONG Processor, ULONG PumpIndex)
{
    Pump* p = DimmPump(Socket, Processor, PumpIndex);
    return p == NULL ? DIMM_BAD_INDEX : p->PumpState;
}

Link* GetPumpLink(DimmSocket* Socket, ULONG Processor, ULONG PumpIndex, PULONG Owner, PULONG ComNumber)
{
    // The outputs are zeroed before any check, so a bad index or an unbound pump leaves both at 0.
    if (Owner != NULL) *Owner = 0;
    if (ComNumber != NULL) *ComNumber = 0;
    Pump* p = DimmPump(Socket, Processor, PumpIndex);
    if (p == NULL || Owner == NULL || ComNumber == NULL || p->ThisLink == NULL) return NULL;
    *Owner = p->ThisLink->CurrentOwner;
    AsyncPort* port = ser_PortOf(p->ThisLink->ThisAsyncPort);  // the port's device object
    if (port != NULL) *ComNumber = port->ComNumber;
    return p->ThisLink;
}

// Same layout as GetPumpInfo: 9 words, then CALL_STATS at Info + 9. The third word is the register
// address cast to ULONG and the sixth is always 0.
LONG GetCsmInfo(DimmSocket* Socket, ULONG Processor, PULONG Info)
{
    Csm* c = DimmCsm(Socket, Processor);
    if (c == NULL || Info == NULL) return -1;
    ULONG head[9] = {c->Group,     c->Index, (ULONG)(ULONG_PTR)c->Registers, c->PumpCount, c->State, 0,
                     c->ResetAttempts, c->GoodCalls, c->FailedCalls};
    std::memcpy(Info, head, sizeof head);
    std::memcpy(Info + 9, &c->CallStats, sizeof c->CallStats);
    return 0;
}

ULONG GetCsmState(DimmSocket* Socket, ULONG Processor)
{
    Csm* c = DimmCsm(Socket, Processor);
    return c == NULL ? DIMM_BAD_INDEX : c->State;
}
