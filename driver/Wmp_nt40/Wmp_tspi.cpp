// The NDIS TAPI provider: the OID_TAPI_* dispatchers with their length checks, the
// provider's initialise and shutdown, the line and call requests, the line-state and
// call-state handlers that turn events into NDIS_STATUS_TAPI_INDICATION records, the
// adapter reset of the TAPI state, and the 70-second call timer of each Link.
//
// Owns the TAPI fields of every Link and the adapter's DeviceIDBase, OpenLineCount and
// ProviderInfo. AdapterSpinLock guards all of it: the miniport's request handlers and
// call control hold it when they call in; the call timer takes it itself.
//
// Nothing in a request is trusted: every handle is looked up (and must name a Link
// that TAPI owns; a call handle, the Link's latest call), every device ID is looked up,
// and every size and offset is checked against both the LINE_* structure's ulTotalSize
// and the buffer NDIS gave.
#include "driver/Wmp_nt40/Wmp_tspi.h"

#include <cstddef>
#include <cstring>

#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/Wmp_nt40/Wmp_wspi.h"

// The line-state bits GetDevCaps reports in ulLineStates; the value is kept as it stands and used
// nowhere else in these requests.
#define TAPI_LINE_STATES_SUPPORTED 0x40ECE
// The call mask clears the transfer, the call and the NDIS link but keeps the Link acquired; the
// all mask adds LINK_RELEASE, which close and shutdown use when the Link must also be given back.
#define TAPI_DISCONNECT_MASK_CALL (TERMINATE_TRANSFER | TERMINATE_CALL | LINK_DOWN)
#define TAPI_DISCONNECT_MASK_ALL (TAPI_DISCONNECT_MASK_CALL | LINK_RELEASE)

// ---- helpers ----

static ULONG TapiLinksInUse(Adapter* ThisAdapter)
{
    // Counts the Links in use across the configured groups; a NumberOfGroups above MAX_GROUPS is
    // clamped, so only the first MAX_GROUPS entries of LinksPerGroup are summed.
    ULONG n = 0;
    for (ULONG g = 0; g < ThisAdapter->NumberOfGroups && g < MAX_GROUPS; g++) n += ThisAdapter->LinksPerGroup[g];
    return n;
}

static BOOLEAN TapiOwned(const Link* ThisLink) { return ThisLink->CurrentOwner == OWNER_TELEPHONY_SUBSYSTEM; }

// A line handle names a Link in use of this adapter that TAPI owns: TAPI never holds a
// handle of any other Link.
static Link* TapiLinkFromHandle(Adapter* ThisAdapter, ULONG Handle)
{
    Link* ThisLink = LinkFromLineHandle(ThisAdapter, Handle);
    // A handle of a Link held by any other owner gives NULL, so the caller answers INVALLINEHANDLE
    // (or INVALCALLHANDLE) and touches nothing.
    if (ThisLink == NULL || !TapiOwned(ThisLink)) return NULL;
    return ThisLink;
}

// A call handle names such a Link, and the last call TAPI was given on it. TAPI may
// drop or close a call long after its far end cleared it, when the next call already
// rings the Link: a request naming the earlier call touches nothing.
static Link* TapiLinkFromCallHandle(Adapter* ThisAdapter, ULONG Handle)
{
    Link* ThisLink = LinkFromCallHandle(ThisAdapter, Handle);
    if (ThisLink == NULL || !TapiOwned(ThisLink)) return NULL;
    return ThisLink;
}

static BOOLEAN TapiCallIdle(const Link* ThisLink)
{
    // A disconnected call still counts as idle here: it no longer holds the Link for a new
    // make-call, though TAPI may not have closed it yet.
    return ThisLink->CallState == LINECALLSTATE_IDLE || ThisLink->CallState == LINECALLSTATE_DISCONNECTED;
}

// TRUE when Size bytes at Offset lie inside a block of Length bytes.
static BOOLEAN TapiInside(ULONG Offset, ULONG Size, ULONG Length) { return Offset <= Length && Size <= Length - Offset; }

// The bytes of a LINE_* structure at StructOffset that may be written: its ulTotalSize,
// but never beyond the buffer.
static ULONG TapiRoom(ULONG TotalSize, ULONG StructOffset, ULONG BufferLength)
{
    // Requires StructOffset <= BufferLength, which the dispatcher's minimum length assures. For
    // example, ulTotalSize 1000 at offset 12 of a 500-byte buffer gives 488, and ulTotalSize 200
    // gives 200.
    ULONG room = BufferLength - StructOffset;
    return TotalSize < room ? TotalSize : room;
}

static void TapiIndicate(Adapter* ThisAdapter, NDIS_TAPI_EVENT* Event)
{
    // The event goes up as a status indication with its own size; the complete call follows each
    // one, so every event is delivered alone.
    NdisMIndicateStatus(ThisAdapter->MiniportAdapterHandle, NDIS_STATUS_TAPI_INDICATION, Event, sizeof *Event);
    NdisMIndicateStatusComplete(ThisAdapter->MiniportAdapterHandle);
}

// A cancel that misses leaves the callback due: it still runs, but finds the timer
// disarmed and does nothing; CallTimerQueued stays set until it has run.
void TapiCancelCallTimer(Link* ThisLink)
{
    // MiniportTimerFunction is NULL only for a timer never initialised, and cancelling one would
    // be meaningless.
    if (ThisLink->CallTimer.MiniportTimerFunction == NULL) return;  // a Link not in use has none
    BOOLEAN cancelled;
    // Armed is cleared before the cancel so that a callback already due, which this cancel cannot
    // stop, finds it clear under the lock and returns.
    ThisLink->CallTimerArmed = 0;
    NdisMCancelTimer(&ThisLink->CallTimer, &cancelled);
    if (cancelled) ThisLink->CallTimerQueued = 0;
}

void TapiArmCallTimer(Link* ThisLink)
{
    if (ThisLink->CallTimer.MiniportTimerFunction == NULL) return;
    // Queued is set before the timer is started, so the halt wait sees a pending callback from the
    // moment it can fire; calling this again while armed simply restarts the countdown.
    ThisLink->CallTimerArmed = 1;
    ThisLink->CallTimerQueued = 1;
    NdisMSetTimer(&ThisLink->CallTimer, CALL_TIMEOUT);
}

ULONG TapiLineName(Adapter* ThisAdapter, ULONG DeviceId, CHAR* Name)
{
    // The suffix holds " Channel:" (9 bytes) plus at most 10 digits of a ULONG, so 24 bytes is
    // enough.
    CHAR suffix[24];
    ULONG digits = 0, n = DeviceId;
    CHAR rev[10];
    // The digits are produced least significant first into rev, then reversed into suffix. For
    // example, DeviceId 37 gives rev "73", then suffix " Channel:37" with suffixLength 11.
    do {
        rev[digits++] = (CHAR)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    std::memcpy(suffix, " Channel:", 9);
    for (ULONG i = 0; i < digits; i++) suffix[9 + i] = rev[digits - 1 - i];
    ULONG suffixLength = 9 + digits;

    // Only the adapter name is trimmed, so the channel number is always kept whole. Name must hold
    // TAPI_LINE_NAME_MAX + 1 bytes for the terminating NUL. The returned length excludes that NUL.
    ULONG nameLength = (ULONG)strnlen(ThisAdapter->DeviceName, DEVICE_NAME_SIZE);
    if (nameLength + suffixLength > TAPI_LINE_NAME_MAX) nameLength = TAPI_LINE_NAME_MAX - suffixLength;
    std::memcpy(Name, ThisAdapter->DeviceName, nameLength);
    std::memcpy(Name + nameLength, suffix, suffixLength);
    Name[nameLength + suffixLength] = 0;
    return nameLength + suffixLength;
}

// ---- line-state and call-state handlers ----

void TapiCallStateHandler(Adapter* ThisAdapter, Link* ThisLink, ULONG CallState, ULONG CallStateMode)
{
    if (ThisAdapter == NULL || ThisLink == NULL) return;
    // Every state change stops the call timer first. Only OFFERING and ACCEPTED start it again
    // here, so leaving those states cancels a pending no-answer timeout.
    TapiCancelCallTimer(ThisLink);
    switch (CallState) {
    // Returning to idle ends the call, so the next LINEDEVSTATE_RINGING counts from 1 again and
    // raises a new LINE_NEWCALL.
    case LINECALLSTATE_IDLE: ThisLink->RingCount = 0; break;
    case LINECALLSTATE_OFFERING:
    case LINECALLSTATE_ACCEPTED: TapiArmCallTimer(ThisLink); break;
    // Reaching CONNECTED brings the NDIS link up through LinkLineUp before TAPI hears of the
    // state.
    case LINECALLSTATE_CONNECTED: LinkLineUp(ThisLink); break;
    case LINECALLSTATE_DISCONNECTED:
        // Every disconnection tells why, so a later call never reports an earlier one's mode.
        ThisLink->DisconnectMode = CallStateMode != 0 ? CallStateMode : LINEDISCONNECTMODE_UNKNOWN;
        // ThisLink->CallState still holds the previous state here, because it is updated only
        // after the switch. An already idle or disconnected Link is cleared only when it has
        // TransferCaps 0 and still holds a B-channel.
        if (ThisLink->CallState == 0 || TapiCallIdle(ThisLink)) {
            // Already cleared, but a modem call may still hold its call object.
            if (ThisLink->TransferCaps == 0 && ThisLink->ThisBChannel != NULL)
                RSS_Disconnect(ThisLink, TAPI_DISCONNECT_MASK_CALL);
        } else {
            RSS_Disconnect(ThisLink, TAPI_DISCONNECT_MASK_CALL);
        }
        break;
    default: break;
    }
    // The switch above runs even for a repeated state, so a repeat still re-arms the timer or
    // records a new disconnect mode. Only the indication to TAPI is suppressed for a repeat.
    if (CallState == ThisLink->CallState) return;
    ThisLink->CallState = CallState;
    // TAPI hears only the states it enabled in CallStatesEnabled, and only while it owns the Link.
    // The event carries TAPI's htCall and the Link's current media mode.
    if ((CallState & ThisLink->CallStatesEnabled) != 0 && TapiOwned(ThisLink)) {
        NDIS_TAPI_EVENT event = {ThisLink->OwnerContext, ThisLink->htCall, LINE_CALLSTATE,
                                 CallState,             CallStateMode,     ThisLink->MediaMode};
        TapiIndicate(ThisAdapter, &event);
    }
}

void TapiLineDevStateHandler(Adapter* ThisAdapter, Link* ThisLink, ULONG DeviceState)
{
    if (ThisAdapter == NULL || ThisLink == NULL) return;
    // param2 and param3 become the event's extra parameters; callState stays 0 when the device
    // event implies no call-state change.
    ULONG param2 = 0, param3 = 0, callState = 0, mode = 0;
    switch (DeviceState) {
    case LINEDEVSTATE_RINGING:
        // Each ring carries a ring count. For example, the third ring indicates
        // LINEDEVSTATE_RINGING with param2 1 and param3 3, and only the first ring (count 1) leads
        // to OFFERING.
        param2 = 1;
        ThisLink->RingCount++;
        param3 = ThisLink->RingCount;
        if (ThisLink->RingCount == 1) callState = LINECALLSTATE_OFFERING;
        break;
    case LINEDEVSTATE_CONNECTED: callState = LINECALLSTATE_CONNECTED; break;
    case LINEDEVSTATE_DISCONNECTED:
        // Disconnection is reported for a call that is still up, or for a TransferCaps-0 call
        // still holding its B-channel, which matches the cleanup in TapiCallStateHandler.
        if (!TapiCallIdle(ThisLink) || (ThisLink->TransferCaps == 0 && ThisLink->ThisBChannel != NULL)) {
            callState = LINECALLSTATE_DISCONNECTED;
            mode = LINEDISCONNECTMODE_NORMAL;
        }
        break;
    case LINEDEVSTATE_OPEN:
        // OpenLineCount goes up on each open and down on each close; the close never takes it
        // below zero.
        ThisAdapter->OpenLineCount++;
        callState = LINECALLSTATE_IDLE;
        break;
    case LINEDEVSTATE_CLOSE:
        if (ThisAdapter->OpenLineCount != 0) ThisAdapter->OpenLineCount--;
        callState = LINECALLSTATE_IDLE;
        break;
    default: break;
    }
    // The raw device state is recorded before any indication, so handlers reached from here see
    // the new LineState.
    ThisLink->LineState = DeviceState;

    // LINE_NEWCALL is sent before LINE_LINEDEVSTATE and before the OFFERING call state, so TAPI
    // already has its htCall when the call-state event names it.
    if (callState == LINECALLSTATE_OFFERING && TapiOwned(ThisLink)) {
        // The new call takes the Link's next generation for its handle; TAPI answers
        // with its own handle of the call, in ulParam2.
        ThisLink->CallGeneration = LinkNextCallGeneration(ThisLink->CallGeneration);
        NDIS_TAPI_EVENT event = {ThisLink->OwnerContext, 0, LINE_NEWCALL,
                                 LinkCallHandle(ThisLink, ThisLink->CallGeneration), 0, 0};
        TapiIndicate(ThisAdapter, &event);
        // TAPI writes its own call handle into the event buffer during the indication. If it
        // writes nothing, the initial 0 is kept.
        ThisLink->htCall = event.ulParam2;
    }
    if ((DeviceState & ThisLink->LineStatesEnabled) != 0 && TapiOwned(ThisLink)) {
        // A close is never indicated, even when enabled, because TAPI has already closed the line.
        if (DeviceState == LINEDEVSTATE_CLOSE) {
            RSS_TRACE("NO TAPI Indication, LINEDEVSTATE_CLOSE\n");
        } else {
            NDIS_TAPI_EVENT event = {ThisLink->OwnerContext, ThisLink->htCall, LINE_LINEDEVSTATE,
                                     DeviceState,            param2,           param3};
            TapiIndicate(ThisAdapter, &event);
        }
    }
    // The call state is applied last, after the line events, and with the mode chosen above
    // (NORMAL for a disconnection, 0 otherwise).
    if (callState != 0) TapiCallStateHandler(ThisAdapter, ThisLink, callState, mode);
}

void TapiResetHandler(Adapter* ThisAdapter)
{
    // Each Link in use is driven through a device disconnection, which clears any live call and
    // reports DISCONNECTED to TAPI where TAPI enabled it.
    for (ULONG g = 0; g < ThisAdapter->NumberOfGroups && g < MAX_GROUPS; g++)
        for (ULONG l = 0; l < ThisAdapter->LinksPerGroup[g] && l < MAX_LINKS_PER_GROUP; l++)
            TapiLineDevStateHandler(ThisAdapter, &ThisAdapter->NdisWanInfo[g][l], LINEDEVSTATE_DISCONNECTED);
}

static BOOLEAN TapiCallTimerStillDue(Adapter* ThisAdapter)
{
    // Every slot up to MAX_LINKS_PER_GROUP is scanned, not just those in use; slots never armed
    // keep Queued clear and do not hold the wait.
    for (ULONG g = 0; g < ThisAdapter->NumberOfGroups && g < MAX_GROUPS; g++)
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++)
            if (ThisAdapter->NdisWanInfo[g][l].CallTimerQueued) return TRUE;
    return FALSE;
}

// Passive level, with the main loop stopped: a callback whose cancel missed is waited
// out, so that none runs on the freed record.
void TapiHaltHandler(Adapter* ThisAdapter)
{
    // All slots are cancelled; those whose timer was never initialised return at once in
    // TapiCancelCallTimer.
    for (ULONG g = 0; g < ThisAdapter->NumberOfGroups && g < MAX_GROUPS; g++)
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) TapiCancelCallTimer(&ThisAdapter->NdisWanInfo[g][l]);
    // NdisMSleep takes microseconds, so the wait polls at most 100 times, 1 ms apart, for about
    // 100 ms in all before giving up.
    for (int wait = 0; TapiCallTimerStillDue(ThisAdapter) && wait < 100; wait++) NdisMSleep(1000);
}

void TapiCallTimerHandler(PVOID, PVOID FunctionContext, PVOID, PVOID)
{
    // The timer was set up with its Link as the context. The callback takes AdapterSpinLock
    // itself, since it is not called from a request that already holds it.
    Link* ThisLink = (Link*)FunctionContext;
    if (ThisLink == NULL || ThisLink->ThisAdapter == NULL) return;
    Adapter* a = ThisLink->ThisAdapter;
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    // Queued is cleared before anything else, so TapiHaltHandler's wait ends even when the
    // callback finds nothing to do.
    ThisLink->CallTimerQueued = 0;
    if (!ThisLink->CallTimerArmed || a->Halting) {  // cancelled after it fell due
        NdisReleaseSpinLock(&a->AdapterSpinLock);
        return;
    }
    // The timer is one-shot: it is disarmed before acting, and a handler called below may arm it
    // again.
    ThisLink->CallTimerArmed = 0;
    switch (ThisLink->CallState) {
    case LINECALLSTATE_OFFERING:
    case LINECALLSTATE_ACCEPTED:
        RSS_TRACE("TapiCallTimerHandler: no answer, Link[%lu][%lu]\n", (unsigned long)ThisLink->GroupID,
                  (unsigned long)ThisLink->Index);
        // An unanswered offered or accepted call is failed toward NDISWAN as a timeout first, then
        // reported disconnected with NOANSWER. The call-state handler then clears it through
        // RSS_Disconnect.
        ThisLink->DisconnectMode = LINEDISCONNECTMODE_NOANSWER;
        LinkFragment(ThisLink, WAN_ERROR_TIMEOUT);
        TapiCallStateHandler(a, ThisLink, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER);
        break;
    case LINECALLSTATE_DIALING:
        RSS_TRACE("TapiCallTimerHandler: unreachable, Link[%lu][%lu]\n", (unsigned long)ThisLink->GroupID,
                  (unsigned long)ThisLink->Index);
        // A dialing call that never connected is reported UNREACHABLE. Every other state, DIALTONE
        // included, is left unchanged when the timer expires.
        ThisLink->DisconnectMode = LINEDISCONNECTMODE_UNREACHABLE;
        TapiCallStateHandler(a, ThisLink, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNREACHABLE);
        break;
    default: break;
    }
    NdisReleaseSpinLock(&a->AdapterSpinLock);
}

// ---- provider ----

static NDIS_STATUS TapiProviderInitialize(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_PROVIDER_INITIALIZE* r = (NDIS_TAPI_PROVIDER_INITIALIZE*)Request;
    // DeviceIDBase is the first TAPI device ID of this adapter; GetDevCaps subtracts it and GetID
    // and GetCallInfo add it back to a Link's index.
    ThisAdapter->DeviceIDBase = r->ulDeviceIDBase;
    // One TAPI line device is offered per Link in use.
    r->ulNumLineDevs = TapiLinksInUse(ThisAdapter);
    r->ulProviderID = ThisAdapter->LinkHandleSlot;  // names the adapter among the driver's
    RSS_TRACE("TapiProviderInitialize: DeviceIDBase %lu, %lu lines\n", (unsigned long)r->ulDeviceIDBase,
              (unsigned long)r->ulNumLineDevs);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiProviderShutdown(Adapter* ThisAdapter, PUCHAR, ULONG, PULONG)
{
    for (ULONG g = 0; g < ThisAdapter->NumberOfGroups && g < MAX_GROUPS; g++) {
        for (ULONG l = 0; l < ThisAdapter->LinksPerGroup[g] && l < MAX_LINKS_PER_GROUP; l++) {
            Link* ThisLink = &ThisAdapter->NdisWanInfo[g][l];
            // Only Links TAPI holds are touched; Links of other owners keep their calls.
            if (!TapiOwned(ThisLink)) continue;
            TapiCancelCallTimer(ThisLink);  // the released Link has no TAPI call left to time
            // An earlier cause is kept; only a Link without one is marked as dropped by TAPI,
            // before RSS_Disconnect reads it.
            if (ThisLink->DisconnectCause == DISCONNECT_CAUSE_NONE) ThisLink->DisconnectCause = DISCONNECT_CAUSE_TAPI_DROP;
            // An idle Link needs only its NDIS link taken down and released; any other state also
            // clears the transfer and the call.
            RSS_Disconnect(ThisLink, ThisLink->CallState == LINECALLSTATE_IDLE ? (LINK_DOWN | LINK_RELEASE)
                                                                                : TAPI_DISCONNECT_MASK_ALL);
        }
    }
    // The count is reset directly, because shutdown sends no LINEDEVSTATE_CLOSE for each line.
    ThisAdapter->OpenLineCount = 0;
    return NDIS_STATUS_SUCCESS;
}

// ---- line requests ----

static NDIS_STATUS TapiGetDevCaps(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG)
{
    NDIS_TAPI_GET_DEV_CAPS* r = (NDIS_TAPI_GET_DEV_CAPS*)Request;
    Link* ThisLink = LinkFromDeviceId(ThisAdapter, r->ulDeviceID);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_NODRIVER;
    LINE_DEV_CAPS* caps = &r->LineDevCaps;
    // The writable size is limited by both ulTotalSize and the NDIS buffer, measured from where
    // LineDevCaps starts in the request.
    ULONG room = TapiRoom(caps->ulTotalSize, offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps), Length);
    PUCHAR base = (PUCHAR)caps;

    // The same 13-byte provider-info block is copied into the adapter on every call and reported
    // as it stands.
    static const UCHAR providerInfo[13] = {'I', 'S', 'D', 'N', 0, 'V', 'O', 'R', 'N', 'E', 'T', 0, 0};
    std::memcpy(ThisAdapter->ProviderInfo, providerInfo, sizeof providerInfo);
    ThisAdapter->ProviderInfoLength = sizeof providerInfo;
    CHAR name[TAPI_LINE_NAME_MAX + 1];
    // nameSize counts the terminating NUL, which is copied into the caps with the name.
    ULONG nameSize = TapiLineName(ThisAdapter, r->ulDeviceID, name) + 1;
    RSS_TRACE("TapiGetDevCaps <%s> \n", name);

    // ulNeededSize counts every part while ulUsedSize counts only those written. A part is written
    // only if the running total still fits, so the name cannot fit when the provider info did not.
    // For example, with room of sizeof(LINE_DEV_CAPS) + 13, the provider info is written and the
    // name is not, and ulNeededSize still reports the full size for a retry.
    caps->ulNeededSize = caps->ulUsedSize = sizeof(LINE_DEV_CAPS);
    caps->ulProviderInfoSize = caps->ulProviderInfoOffset = 0;
    caps->ulLineNameSize = caps->ulLineNameOffset = 0;
    caps->ulNeededSize += ThisAdapter->ProviderInfoLength;
    if (caps->ulNeededSize <= room) {
        caps->ulProviderInfoSize = ThisAdapter->ProviderInfoLength;
        caps->ulProviderInfoOffset = caps->ulUsedSize;
        std::memcpy(base + caps->ulUsedSize, ThisAdapter->ProviderInfo, ThisAdapter->ProviderInfoLength);
        caps->ulUsedSize += ThisAdapter->ProviderInfoLength;
    }
    caps->ulNeededSize += nameSize;
    if (caps->ulNeededSize <= room) {
        caps->ulLineNameSize = nameSize;
        caps->ulLineNameOffset = caps->ulUsedSize;
        std::memcpy(base + caps->ulUsedSize, name, nameSize);
        caps->ulUsedSize += nameSize;
    }
    // The permanent line ID is the Link's index relative to DeviceIDBase, so it does not depend on
    // where TAPI placed this adapter's IDs.
    caps->ulPermanentLineID = r->ulDeviceID - ThisAdapter->DeviceIDBase;
    caps->ulStringFormat = STRINGFORMAT_ASCII;
    caps->ulAddressModes = 3;
    caps->ulNumAddresses = 1;
    caps->ulBearerModes = LINEBEARERMODE_DATA;
    caps->ulMaxRate = 64000;
    // The fixed fields below are written whatever room is left; the dispatcher's minimum length
    // assures that the whole LINE_DEV_CAPS structure lies in the buffer.
    caps->ulMediaModes = ThisLink->MediaModesSupported;
    caps->ulDevCapFlags = 0x20;
    caps->ulMaxNumActiveCalls = 1;
    caps->ulAnswerMode = 2;
    caps->ulRingModes = 1;
    caps->ulLineStates = TAPI_LINE_STATES_SUPPORTED;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiOpen(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_OPEN* r = (NDIS_TAPI_OPEN*)Request;
    Link* ThisLink = LinkFromDeviceId(ThisAdapter, r->ulDeviceID);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_NODRIVER;
    // Acquiring fails when the Link is already held, and TAPI is told the line is ALLOCATED. On
    // success TAPI's htLine is stored with the Link.
    if (LinkAcquire(ThisAdapter, r->htLine, ThisLink->GroupID, ThisLink->Index, OWNER_TELEPHONY_SUBSYSTEM) == NULL)
        return NDIS_STATUS_TAPI_ALLOCATED;
    // The Link's own handle goes back as hdLine; every later line request is looked up by it
    // through TapiLinkFromHandle.
    r->hdLine = ThisLink->LinkHandle;
    // The open raises OpenLineCount and brings the call state to IDLE.
    TapiLineDevStateHandler(ThisAdapter, ThisLink, LINEDEVSTATE_OPEN);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiClose(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_CLOSE* r = (NDIS_TAPI_CLOSE*)Request;
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) {
        RSS_TRACE(" INVALLINEHANDLE\n");
        return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    }
    // Closing drops the call: one still up is cleared toward the network and NDISWAN
    // before the Link is given back, so no call or NDIS link is left without an owner.
    BOOLEAN callUp = !TapiCallIdle(ThisLink);
    // The cause is set before RSS_Disconnect so that clearing reports a drop by TAPI unless an
    // earlier cause exists.
    if (ThisLink->DisconnectCause == DISCONNECT_CAUSE_NONE) ThisLink->DisconnectCause = DISCONNECT_CAUSE_TAPI_DROP;
    TapiLineDevStateHandler(ThisAdapter, ThisLink, LINEDEVSTATE_CLOSE);
    // A line with no call is only released; a line with a call up is also cleared toward the
    // network and NDISWAN.
    RSS_Disconnect(ThisLink, callUp ? TAPI_DISCONNECT_MASK_ALL : LINK_RELEASE);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetExtensionID(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_EXTENSION_ID* r = (NDIS_TAPI_GET_EXTENSION_ID*)Request;
    if (LinkFromDeviceId(ThisAdapter, r->ulDeviceID) == NULL) return NDIS_STATUS_TAPI_NODRIVER;
    // An all-zero extension ID is returned for every known device.
    NdisZeroMemory(&r->LineExtensionID, sizeof r->LineExtensionID);
    return NDIS_STATUS_SUCCESS;
}

// TRUE when the Size bytes of Text (up to a NUL) equal Class, without regard to case.
static BOOLEAN TapiClassIs(const UCHAR* Text, ULONG Size, const char* Class)
{
    // The text ends at its first NUL or at Size, whichever comes first. For example, "NDIS"
    // followed by a NUL with Size 5 gives n 4. Class must be lowercase, since only Text is folded.
    ULONG n = 0;
    while (n < Size && Text[n] != 0) n++;
    if (n != std::strlen(Class)) return FALSE;
    for (ULONG i = 0; i < n; i++) {
        UCHAR c = Text[i];
        if (c >= 'A' && c <= 'Z') c = (UCHAR)(c - 'A' + 'a');
        if (c != (UCHAR)Class[i]) return FALSE;
    }
    return TRUE;
}

static NDIS_STATUS TapiGetID(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG)
{
    NDIS_TAPI_GET_ID* r = (NDIS_TAPI_GET_ID*)Request;
    BOOLEAN ndis = FALSE;
    // The class string must lie inside the request buffer before it is read; an out-of-range
    // offset fails both tests and gives INVALDEVICECLASS.
    if (TapiInside(r->ulDeviceClassOffset, r->ulDeviceClassSize, Length) &&
        TapiClassIs(Request + r->ulDeviceClassOffset, r->ulDeviceClassSize, "ndis")) {
        ndis = TRUE;
    } else if (!TapiInside(r->ulDeviceClassOffset, r->ulDeviceClassSize, Length) ||
               !TapiClassIs(Request + r->ulDeviceClassOffset, r->ulDeviceClassSize, "tapi/line")) {
        RSS_TRACE("*** INVALID DEVICE CLASS ***\n");
        return NDIS_STATUS_TAPI_INVALDEVICECLASS;
    }
    Link* ThisLink;
    // The selector decides which handle names the Link: the line handle for LINE and ADDRESS (only
    // address 0 exists), and the call handle for CALL.
    switch (r->ulSelect) {
    case LINECALLSELECT_LINE:
        if ((ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine)) == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
        break;
    case LINECALLSELECT_ADDRESS:
        if ((ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine)) == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
        if (r->ulAddressID != 0) return NDIS_STATUS_TAPI_INVALADDRESSID;
        break;
    case LINECALLSELECT_CALL:
        if ((ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall)) == NULL)
            return NDIS_STATUS_TAPI_INVALCALLHANDLE;
        break;
    default: return NDIS_STATUS_FAILURE;
    }
    VAR_STRING* v = &r->DeviceID;
    ULONG room = TapiRoom(v->ulTotalSize, offsetof(NDIS_TAPI_GET_ID, DeviceID), Length);
    PUCHAR value = (PUCHAR)v + sizeof(VAR_STRING);
    // When room is short, only ulNeededSize and ulUsedSize (the header alone) are set and the
    // request still succeeds, so TAPI can retry with a larger buffer.
    v->ulUsedSize = sizeof(VAR_STRING);
    if (ndis) {
        // The ndis class returns 9 bytes: the Link's 4-byte handle, then "isdn" with its NUL.
        v->ulNeededSize = sizeof(VAR_STRING) + 9;
        if (v->ulNeededSize <= room) {
            ULONG handle = ThisLink->LinkHandle;
            std::memcpy(value, &handle, 4);
            std::memcpy(value + 4, "isdn", 5);
            v->ulStringFormat = STRINGFORMAT_BINARY;
            v->ulStringSize = 9;
            v->ulStringOffset = sizeof(VAR_STRING);
            v->ulUsedSize += 9;
        }
    } else {
        // The tapi/line class returns the 4-byte device ID, DeviceIDBase plus the Link's index.
        v->ulNeededSize = sizeof(VAR_STRING) + 4;
        if (v->ulNeededSize <= room) {
            ULONG id = ThisAdapter->DeviceIDBase + LinkDeviceIndex(ThisAdapter, ThisLink);
            std::memcpy(value, &id, 4);
            v->ulStringFormat = STRINGFORMAT_BINARY;
            v->ulStringSize = 4;
            v->ulStringOffset = sizeof(VAR_STRING);
            v->ulUsedSize += 4;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetLineDevStatus(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_LINE_DEV_STATUS* r = (NDIS_TAPI_GET_LINE_DEV_STATUS*)Request;
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    LINE_DEV_STATUS* s = &r->LineDevStatus;
    // The status has no variable part, so the used and needed sizes are both the fixed size.
    s->ulNeededSize = s->ulUsedSize = sizeof(LINE_DEV_STATUS);
    // Only IDLE counts as no active call; a disconnected call TAPI has not closed still counts as
    // one.
    s->ulNumActiveCalls = ThisLink->CallState == LINECALLSTATE_IDLE ? 0 : 1;
    s->ulLineFeatures = 8;
    s->ulRingMode = 0;
    s->ulDevStatusFlags = 5;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiSetStatusMessages(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_SET_STATUS_MESSAGES* r = (NDIS_TAPI_SET_STATUS_MESSAGES*)Request;
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    // Both masks are checked before either is stored, so a refused request leaves the enabled
    // states as they were.
    if ((r->ulLineStates & ~ThisLink->LineStatesSupported) != 0) return NDIS_STATUS_TAPI_INVALLINESTATE;
    if ((r->ulAddressStates & ~ThisLink->AddressStatesSupported) != 0) return NDIS_STATUS_TAPI_INVALADDRESSSTATE;
    // LineStatesEnabled decides which LINE_LINEDEVSTATE events TapiLineDevStateHandler sends.
    ThisLink->LineStatesEnabled = r->ulLineStates;
    ThisLink->AddressStatesEnabled = r->ulAddressStates;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetAddressCaps(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG)
{
    NDIS_TAPI_GET_ADDRESS_CAPS* r = (NDIS_TAPI_GET_ADDRESS_CAPS*)Request;
    if (r->ulAddressID != 0) return NDIS_STATUS_TAPI_INVALADDRESSID;
    // Only extension version 0 or 0x10000 is accepted.
    if (r->ulExtVersion != 0 && r->ulExtVersion != 0x10000) return NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION;
    Link* ThisLink = LinkFromDeviceId(ThisAdapter, r->ulDeviceID);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_NODRIVER;
    LINE_ADDRESS_CAPS* caps = &r->LineAddressCaps;
    ULONG room = TapiRoom(caps->ulTotalSize, offsetof(NDIS_TAPI_GET_ADDRESS_CAPS, LineAddressCaps), Length);
    // The structure is zeroed but its ulTotalSize is kept. The zeroing covers only the fixed part,
    // which the minimum length places inside the buffer.
    ULONG total = caps->ulTotalSize;
    NdisZeroMemory(caps, sizeof *caps);
    caps->ulTotalSize = total;
    // The address length is capped at LINE_ADDRESS_SIZE - 1, and 1 is added for the NUL. For
    // example, the address "1234" gives addressSize 5 and ulNeededSize of the fixed size plus 5.
    ULONG addressSize = (ULONG)strnlen(ThisLink->LineAddress, LINE_ADDRESS_SIZE - 1) + 1;
    caps->ulUsedSize = sizeof(LINE_ADDRESS_CAPS);
    caps->ulNeededSize = sizeof(LINE_ADDRESS_CAPS) + addressSize;
    if (caps->ulNeededSize <= room) {
        PUCHAR dest = (PUCHAR)caps + caps->ulUsedSize;
        std::memcpy(dest, ThisLink->LineAddress, addressSize - 1);
        dest[addressSize - 1] = 0;
        caps->ulAddressSize = addressSize;
        caps->ulAddressOffset = caps->ulUsedSize;
        caps->ulUsedSize += addressSize;
    }
    caps->ulLineDeviceID = r->ulDeviceID;
    caps->ulAddressSharing = 1;
    caps->ulAddressStates = ThisLink->AddressStatesSupported;
    caps->ulCallStates = ThisLink->CallStatesSupported;
    caps->ulDialToneModes = 0x20;
    caps->ulBusyModes = 8;
    caps->ulSpecialInfo = 0x10;
    caps->ulDisconnectModes = 0x63;
    caps->ulMaxNumActiveCalls = 1;
    caps->ulAddrCapFlags = 0x20;
    caps->ulCallFeatures = 0xC4;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetAddressStatus(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_ADDRESS_STATUS* r = (NDIS_TAPI_GET_ADDRESS_STATUS*)Request;
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    if (r->ulAddressID != 0) return NDIS_STATUS_TAPI_INVALADDRESSID;
    LINE_ADDRESS_STATUS* s = &r->LineAddressStatus;
    // Only IDLE counts as free; every other state reports one call in use and active.
    BOOLEAN idle = ThisLink->CallState == LINECALLSTATE_IDLE;
    s->ulNeededSize = s->ulUsedSize = sizeof(LINE_ADDRESS_STATUS);
    s->ulNumInUse = s->ulNumActiveCalls = idle ? 0 : 1;
    s->ulAddressFeatures = idle ? 2 : 0;
    s->ulNumRingsNoAnswer = 999;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetAddressID(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_ADDRESS_ID* r = (NDIS_TAPI_GET_ADDRESS_ID*)Request;
    if (TapiLinkFromHandle(ThisAdapter, r->hdLine) == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    // Only dialable addresses are accepted, and one of LINE_ADDRESS_SIZE bytes or more is refused.
    // Every accepted address maps to address 0.
    if (r->ulAddressMode != LINEADDRESSMODE_DIALABLEADDR) return NDIS_STATUS_FAILURE;
    if (r->ulAddressSize >= LINE_ADDRESS_SIZE) return NDIS_STATUS_TAPI_RESOURCEUNAVAIL;
    r->ulAddressID = 0;
    return NDIS_STATUS_SUCCESS;
}

// CONDITIONAL_MEDIA_DETECTION and SET_DEFAULT_MEDIA_DETECTION: hdLine, then the modes.
static NDIS_STATUS TapiSetMediaDetection(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION* r = (NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION*)Request;
    // Both structures must place ulMediaModes at the same offset so that one handler can read
    // either request through one type.
    static_assert(offsetof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION, ulMediaModes) ==
                  offsetof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION, ulMediaModes));
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    ThisLink->MediaModesMonitored = r->ulMediaModes;
    return NDIS_STATUS_SUCCESS;
}

// ---- call requests ----

// The fields a make-call writes before it knows whether the call is placed: its own, and
// those call control writes before its channel or the stack refuses the call (the
// direction, the clearing's cause and flag, the calling number, the rings' geometry and
// the count of the pumps the call moved through).
// A disconnected call TAPI has not closed keeps them all when the call is refused; its
// close reports them.
#define TAPI_PLACED_CALL_FIELDS(X)                                                                              \
    X(htCall) X(LinkSpeed) X(ChannelProtocol) X(TransferCaps) X(CalledNumber) X(CallingNumber) X(OutgoingCall) \
    X(DisconnectCause) X(DisconnectFlag) X(TxPacketSize) X(NumTxPackets) X(RxPacketSize) X(RxMsgPerCh)         \
    X(PumpAllocateAttempts)

// Each as the Link declares it.
typedef struct _TAPI_PLACED_CALL {
// A single field list builds both the record and its offset table, so a field added to
// TAPI_PLACED_CALL_FIELDS is kept and restored with no other change.
#define TAPI_PLACED_DECLARE(f) decltype(Link::f) f;
    TAPI_PLACED_CALL_FIELDS(TAPI_PLACED_DECLARE)
#undef TAPI_PLACED_DECLARE
} TAPI_PLACED_CALL;

// Where each lies in the Link and in the record: keeping walks the list one way,
// restoring the other.
typedef struct _TAPI_PLACED_FIELD {
    ULONG InLink;
    ULONG InKept;
    ULONG Size;
} TAPI_PLACED_FIELD;

// Each entry gives the field's offset in Link, its offset in TAPI_PLACED_CALL, and its size.
static const TAPI_PLACED_FIELD TapiPlacedCallFields[] = {
#define TAPI_PLACED_PLACE(f) {offsetof(Link, f), offsetof(TAPI_PLACED_CALL, f), sizeof(TAPI_PLACED_CALL::f)},
    TAPI_PLACED_CALL_FIELDS(TAPI_PLACED_PLACE)
#undef TAPI_PLACED_PLACE
};
#define TAPI_PLACED_FIELD_COUNT (sizeof(TapiPlacedCallFields) / sizeof(TapiPlacedCallFields[0]))

static void TapiKeepPlacedCall(const Link* ThisLink, TAPI_PLACED_CALL* Kept)
{
    // Each field is copied byte for byte, in list order, from the Link into the record.
    for (ULONG i = 0; i < TAPI_PLACED_FIELD_COUNT; i++) {
        const TAPI_PLACED_FIELD* f = &TapiPlacedCallFields[i];
        NdisMoveMemory((PUCHAR)Kept + f->InKept, (const UCHAR*)ThisLink + f->InLink, f->Size);
    }
}

static void TapiRestorePlacedCall(Link* ThisLink, const TAPI_PLACED_CALL* Kept)
{
    // The same copy runs in reverse, putting every kept field back into the Link.
    for (ULONG i = 0; i < TAPI_PLACED_FIELD_COUNT; i++) {
        const TAPI_PLACED_FIELD* f = &TapiPlacedCallFields[i];
        NdisMoveMemory((PUCHAR)ThisLink + f->InLink, (const UCHAR*)Kept + f->InKept, f->Size);
    }
}

static NDIS_STATUS TapiMakeCall(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG)
{
    NDIS_TAPI_MAKE_CALL* r = (NDIS_TAPI_MAKE_CALL*)Request;
    RSS_TRACE("TapiMakeCall:Entry\n");
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    // A make-call needs the Link's line to be up; a GroupID outside LineUp is refused in the same
    // way.
    if (ThisLink->GroupID >= MAX_LINES || ThisAdapter->LineUp[ThisLink->GroupID] == 0)
        return NDIS_STATUS_TAPI_CALLUNAVAIL;
    // A call TAPI was never offered (it rang before the line was opened) or one still
    // being cleared holds the Link as much as TAPI's own.
    if (!TapiCallIdle(ThisLink) || ThisLink->ThisBChannel != NULL) return NDIS_STATUS_TAPI_INUSE;

    // What a refusal puts back: a disconnected call TAPI has not closed keeps its own.
    TAPI_PLACED_CALL kept;
    // The fields are saved before anything is written, so every refusal below can put the Link
    // back as it was.
    TapiKeepPlacedCall(ThisLink, &kept);
    // With default call parameters, the previous call's speed, protocol and transfer caps stay as
    // they were.
    if (r->bUseDefaultLineCallParams != 1) {
        const LINE_CALL_PARAMS* p = &r->LineCallParams;
        RSS_TRACE("\t ulBearerMode=%x   ulMediaMode=%x\n", (unsigned)p->ulBearerMode, (unsigned)p->ulMediaMode);
        RSS_TRACE("\t ulMinRate=%d   ulMaxRate=%d\n", (int)p->ulMinRate, (int)p->ulMaxRate);
        ThisLink->LinkSpeed = 64000;
        if (p->ulBearerMode == LINEBEARERMODE_VOICE) {
            ThisLink->ChannelProtocol = CHANNEL_PROTOCOL_RTP;
            ThisLink->TransferCaps = 0;
        } else {
            ThisLink->ChannelProtocol = CHANNEL_PROTOCOL_V42;
            ThisLink->TransferCaps = INFO_TRANSFER_CAPS_UNRESTRICTED_64K;
            // A data call runs at 64000 unrestricted unless both rates are 56000. For example, a
            // minimum and maximum of 56000 give restricted 56K caps at LinkSpeed 56000, while a
            // minimum of 56000 with a maximum of 64000 stays at 64000.
            if (p->ulMinRate == 56000 && p->ulMaxRate == 56000) {
                ThisLink->TransferCaps = INFO_TRANSFER_CAPS_RESTRICTED_56K;
                ThisLink->LinkSpeed = 56000;
            }
        }
    }
    // The call's handle is of the Link's next generation, which it takes once placed:
    // until then a disconnected call TAPI has not closed keeps its handle.
    ThisLink->htCall = r->htCall;
    // The handle returned to TAPI already carries the next generation. CallGeneration is advanced
    // only after the call is placed, so a refused call leaves the old call's handle valid.
    USHORT generation = LinkNextCallGeneration(ThisLink->CallGeneration);
    r->hdCall = LinkCallHandle(ThisLink, generation);

    // The destination must be non-empty and inside the buffer. Its last byte, taken to be the NUL,
    // is not passed to DecodeCallModifiers. A zero from the decoder or a failed RSS_MakeCall
    // refuses the call as well.
    if (r->ulDestAddressSize == 0 || !TapiInside(r->ulDestAddressOffset, r->ulDestAddressSize, Length) ||
        DecodeCallModifiers(ThisLink, Request + r->ulDestAddressOffset, r->ulDestAddressSize - 1) == 0 ||
        !RSS_MakeCall(ThisLink)) {
        TapiRestorePlacedCall(ThisLink, &kept);
        return NDIS_STATUS_TAPI_INVALADDRESS;
    }
    ThisLink->CallGeneration = generation;

    // DIALTONE is reported with mode 1. Data calls (TransferCaps non-zero) then move on to
    // DIALING; calls with TransferCaps 0 stay at DIALTONE.
    TapiCallStateHandler(ThisAdapter, ThisLink, LINECALLSTATE_DIALTONE, 1);
    if (ThisLink->TransferCaps != 0) TapiCallStateHandler(ThisAdapter, ThisLink, LINECALLSTATE_DIALING, 0);
    // The timer is armed last, because each TapiCallStateHandler call above cancels it.
    TapiArmCallTimer(ThisLink);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiAnswer(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_ANSWER* r = (NDIS_TAPI_ANSWER*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    // Answering moves the call to ACCEPTED, which starts a fresh no-answer timeout that runs until
    // CONNECTED or the timer expires.
    RSS_AnswerCall(ThisLink);
    TapiCallStateHandler(ThisAdapter, ThisLink, LINECALLSTATE_ACCEPTED, 0);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiDrop(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_DROP* r = (NDIS_TAPI_DROP*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    if (ThisLink->DisconnectCause == DISCONNECT_CAUSE_NONE) ThisLink->DisconnectCause = DISCONNECT_CAUSE_TAPI_DROP;
    // The disconnect goes through TapiCallStateHandler, which clears a call still up with
    // RSS_Disconnect and reports NORMAL.
    TapiCallStateHandler(ThisAdapter, ThisLink, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
    ThisLink->TransferTerminated = 0;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiCloseCall(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_CLOSE_CALL* r = (NDIS_TAPI_CLOSE_CALL*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    if (ThisLink->DisconnectCause == DISCONNECT_CAUSE_NONE) ThisLink->DisconnectCause = DISCONNECT_CAUSE_TAPI_DROP;
    // The call is cleared before it is made IDLE. IDLE then resets RingCount and stops the timer.
    RSS_Disconnect(ThisLink, TAPI_DISCONNECT_MASK_CALL);
    TapiCallStateHandler(ThisAdapter, ThisLink, LINECALLSTATE_IDLE, 0);
    ThisLink->TransferTerminated = 0;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetCallAddressID(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_CALL_ADDRESS_ID* r = (NDIS_TAPI_GET_CALL_ADDRESS_ID*)Request;
    if (TapiLinkFromCallHandle(ThisAdapter, r->hdCall) == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    r->ulAddressID = 0;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetCallInfo(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_CALL_INFO* r = (NDIS_TAPI_GET_CALL_INFO*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    LINE_CALL_INFO* info = &r->LineCallInfo;
    info->ulNeededSize = info->ulUsedSize = sizeof(LINE_CALL_INFO);
    info->hLine = ThisLink->LinkHandle;
    info->ulLineDeviceID = ThisAdapter->DeviceIDBase + LinkDeviceIndex(ThisAdapter, ThisLink);
    info->ulAddressID = 0;
    // The bearer mode is derived from the channel protocol, so only RTP reports voice.
    info->ulBearerMode = ThisLink->ChannelProtocol == CHANNEL_PROTOCOL_RTP ? LINEBEARERMODE_VOICE : LINEBEARERMODE_DATA;
    info->ulRate = ThisLink->LinkSpeed;
    info->ulMediaMode = ThisLink->MediaModesMonitored;
    info->ulCallParamFlags = 2;
    // ulCallStates reports the states TAPI enabled rather than those the Link supports.
    info->ulCallStates = ThisLink->CallStatesEnabled;
    RSS_TRACE("%d,CallStatesMask:%0x, MediaModesMask:%0x, TransferRate:%d\n", (int)info->ulLineDeviceID,
              (unsigned)info->ulCallStates, (unsigned)info->ulMediaMode, (int)info->ulRate);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiGetCallStatus(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_GET_CALL_STATUS* r = (NDIS_TAPI_GET_CALL_STATUS*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    LINE_CALL_STATUS* s = &r->LineCallStatus;
    s->ulNeededSize = s->ulUsedSize = sizeof(LINE_CALL_STATUS);
    s->ulCallPrivilege = LINECALLPRIVILEGE_OWNER;
    s->ulCallState = ThisLink->CallState;
    // DIALTONE and BUSY report mode 1; DISCONNECTED reports the mode the last disconnection
    // recorded.
    if (ThisLink->CallState == LINECALLSTATE_DIALTONE || ThisLink->CallState == LINECALLSTATE_BUSY)
        s->ulCallStateMode = 1;
    else if (ThisLink->CallState == LINECALLSTATE_DISCONNECTED)
        s->ulCallStateMode = ThisLink->DisconnectMode;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiSetMediaMode(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    NDIS_TAPI_SET_MEDIA_MODE* r = (NDIS_TAPI_SET_MEDIA_MODE*)Request;
    Link* ThisLink = TapiLinkFromCallHandle(ThisAdapter, r->hdCall);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALCALLHANDLE;
    ThisLink->MediaModesMonitored = r->ulMediaMode;
    return NDIS_STATUS_SUCCESS;
}

// ACCEPT, SET_APP_SPECIFIC and SET_CALL_PARAMS: hdCall follows ulRequestID in each.
static NDIS_STATUS TapiCheckCallHandle(Adapter* ThisAdapter, PUCHAR Request, ULONG, PULONG)
{
    ULONG hdCall;
    // The handle is copied at byte offset 4, so the read does not depend on the buffer's
    // alignment.
    std::memcpy(&hdCall, Request + 4, 4);
    return TapiLinkFromCallHandle(ThisAdapter, hdCall) == NULL ? NDIS_STATUS_TAPI_INVALCALLHANDLE : NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS TapiDevSpecific(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG BytesNeeded)
{
    NDIS_TAPI_DEV_SPECIFIC* r = (NDIS_TAPI_DEV_SPECIFIC*)Request;
    Link* ThisLink = TapiLinkFromHandle(ThisAdapter, r->hdLine);
    if (ThisLink == NULL) return NDIS_STATUS_TAPI_INVALLINEHANDLE;
    // The management record must be whole inside the request, header at least.
    // A record shorter than its header is malformed whatever the buffer holds.
    if (r->ulParamsSize < sizeof(BACKDOOR_REQUEST_HEADER)) return NDIS_STATUS_INVALID_DATA;
    // The room is what the buffer holds after the fixed head of the request, where the record
    // begins.
    ULONG room = Length - offsetof(NDIS_TAPI_DEV_SPECIFIC, Params);
    if (r->ulParamsSize > room) {
        ULONG head = offsetof(NDIS_TAPI_DEV_SPECIFIC, Params);
        // A size no buffer can hold asks for the most a length can say.
        *BytesNeeded = r->ulParamsSize > 0xFFFFFFFFu - head ? 0xFFFFFFFFu : head + r->ulParamsSize;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    BACKDOOR_REQUEST_HEADER* b = (BACKDOOR_REQUEST_HEADER*)r->Params;
    switch (b->Class) {
    case BACKDOOR_CLASS_LINE_ADDRESS:
        // An address query is answered here with the Link's group and index, without forwarding
        // the record.
        b->Arg[0] = ThisLink->GroupID;
        b->Arg[1] = ThisLink->Index;
        break;
    case BACKDOOR_CLASS_PUMP_DATA_IN:
    case BACKDOOR_CLASS_PUMP_DATA_OUT: {
        Pump* p = ThisLink->ThisPump;
        // A pump request needs the whole chain from pump to CSM to socket. When any link is
        // missing, the record's own status says so, it is not forwarded, and the request still
        // succeeds.
        if (p == NULL || p->ThisCsm == NULL || p->ThisCsm->ThisSocket == NULL) {
            b->Status = BACKDOOR_STATUS_NO_OBJECT;
            break;
        }
        // The socket, CSM and pump numbers are filled in before the record is forwarded, so the
        // handler receiving it learns which pump the Link uses.
        b->Arg[0] = p->ThisCsm->ThisSocket->SocketIndex;
        b->Arg[1] = p->ThisCsm->Index;
        b->Arg[2] = p->PumpNumber;
        RSS_BackdoorRequest(ThisAdapter, r->Params, r->ulParamsSize);
        break;
    }
    default: RSS_BackdoorRequest(ThisAdapter, r->Params, r->ulParamsSize); break;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- dispatchers ----

typedef NDIS_STATUS (*TAPI_HANDLER)(Adapter* ThisAdapter, PUCHAR Request, ULONG Length, PULONG BytesNeeded);

// Each row pairs an OID with the least buffer its request structure needs and the handler that
// serves it.
typedef struct _TAPI_OID_ROW {
    NDIS_OID Oid;
    ULONG MinimumLength;
    TAPI_HANDLER Handler;
} TAPI_OID_ROW;

// Query OIDs return data in the caller's buffer; the set table holds the OIDs that only act.
static const TAPI_OID_ROW TapiQueryTable[] = {
    {OID_TAPI_DEV_SPECIFIC, NDIS_TAPI_DEV_SPECIFIC_SIZE, TapiDevSpecific},
    {OID_TAPI_GET_ADDRESS_CAPS, sizeof(NDIS_TAPI_GET_ADDRESS_CAPS), TapiGetAddressCaps},
    {OID_TAPI_GET_ADDRESS_ID, NDIS_TAPI_GET_ADDRESS_ID_SIZE, TapiGetAddressID},
    {OID_TAPI_GET_ADDRESS_STATUS, sizeof(NDIS_TAPI_GET_ADDRESS_STATUS), TapiGetAddressStatus},
    {OID_TAPI_GET_CALL_ADDRESS_ID, sizeof(NDIS_TAPI_GET_CALL_ADDRESS_ID), TapiGetCallAddressID},
    {OID_TAPI_GET_CALL_INFO, sizeof(NDIS_TAPI_GET_CALL_INFO), TapiGetCallInfo},
    {OID_TAPI_GET_CALL_STATUS, sizeof(NDIS_TAPI_GET_CALL_STATUS), TapiGetCallStatus},
    {OID_TAPI_GET_DEV_CAPS, sizeof(NDIS_TAPI_GET_DEV_CAPS), TapiGetDevCaps},
    {OID_TAPI_GET_EXTENSION_ID, sizeof(NDIS_TAPI_GET_EXTENSION_ID), TapiGetExtensionID},
    {OID_TAPI_GET_ID, sizeof(NDIS_TAPI_GET_ID), TapiGetID},
    {OID_TAPI_GET_LINE_DEV_STATUS, sizeof(NDIS_TAPI_GET_LINE_DEV_STATUS), TapiGetLineDevStatus},
    {OID_TAPI_MAKE_CALL, sizeof(NDIS_TAPI_MAKE_CALL), TapiMakeCall},
    {OID_TAPI_OPEN, sizeof(NDIS_TAPI_OPEN), TapiOpen},
    {OID_TAPI_PROVIDER_INITIALIZE, sizeof(NDIS_TAPI_PROVIDER_INITIALIZE), TapiProviderInitialize},
};

static const TAPI_OID_ROW TapiSetTable[] = {
    {OID_TAPI_ACCEPT, NDIS_TAPI_ACCEPT_SIZE, TapiCheckCallHandle},
    {OID_TAPI_ANSWER, NDIS_TAPI_ACCEPT_SIZE, TapiAnswer},
    {OID_TAPI_CLOSE, sizeof(NDIS_TAPI_CLOSE), TapiClose},
    {OID_TAPI_CLOSE_CALL, sizeof(NDIS_TAPI_CLOSE_CALL), TapiCloseCall},
    {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, sizeof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION), TapiSetMediaDetection},
    {OID_TAPI_DROP, NDIS_TAPI_ACCEPT_SIZE, TapiDrop},
    {OID_TAPI_PROVIDER_SHUTDOWN, sizeof(NDIS_TAPI_PROVIDER_SHUTDOWN), TapiProviderShutdown},
    {OID_TAPI_SET_APP_SPECIFIC, sizeof(NDIS_TAPI_SET_APP_SPECIFIC), TapiCheckCallHandle},
    {OID_TAPI_SET_CALL_PARAMS, sizeof(NDIS_TAPI_SET_CALL_PARAMS), TapiCheckCallHandle},
    {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, sizeof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION), TapiSetMediaDetection},
    {OID_TAPI_SET_MEDIA_MODE, sizeof(NDIS_TAPI_SET_MEDIA_MODE), TapiSetMediaMode},
    {OID_TAPI_SET_STATUS_MESSAGES, sizeof(NDIS_TAPI_SET_STATUS_MESSAGES), TapiSetStatusMessages},
};

// One dispatch for both directions; BytesDone is bytes written (query) or read (set).
static NDIS_STATUS TapiDispatch(const TAPI_OID_ROW* Table, ULONG Rows, Adapter* ThisAdapter, NDIS_OID Oid,
                                PVOID InformationBuffer, ULONG InformationBufferLength, PULONG BytesDone,
                                PULONG BytesNeeded)
{
    *BytesDone = 0;
    *BytesNeeded = 0;
    // OIDs outside the TAPI range are refused as invalid before either table is searched.
    if (Oid < OID_TAPI_FIRST || Oid > OID_TAPI_LAST) return NDIS_STATUS_INVALID_OID;
    const TAPI_OID_ROW* row = NULL;
    // The whole table is scanned; each OID appears once, so at most one row matches.
    for (ULONG i = 0; i < Rows; i++)
        if (Table[i].Oid == Oid) row = &Table[i];
    if (row == NULL) {
        RSS_TRACE("OPERATION UNAVAILABLE\n");
        return NDIS_STATUS_TAPI_OPERATIONUNAVAIL;
    }
    // A NULL buffer counts as length 0, so it fails the length check and asks for the row's
    // minimum.
    ULONG length = InformationBuffer == NULL ? 0 : InformationBufferLength;
    // The buffer must hold at least the fixed request before any handler reads it; handlers rely
    // on this when they read the fixed fields without their own check.
    if (length < row->MinimumLength) {
        *BytesNeeded = row->MinimumLength;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG needed = 0;
    NDIS_STATUS status = row->Handler(ThisAdapter, (PUCHAR)InformationBuffer, length, &needed);
    // When a handler reports a short buffer, its own needed size is passed up and no bytes count
    // as done.
    if (status == NDIS_STATUS_INVALID_LENGTH) {
        *BytesNeeded = needed;
        return status;
    }
    *BytesDone = length;
    return status;
}

NDIS_STATUS TAPIQueryInformationHdlr(Adapter* ThisAdapter, NDIS_OID Oid, PVOID InformationBuffer,
                                     ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded)
{
    // For a query, BytesDone is reported as BytesWritten.
    return TapiDispatch(TapiQueryTable, sizeof TapiQueryTable / sizeof TapiQueryTable[0], ThisAdapter, Oid,
                        InformationBuffer, InformationBufferLength, BytesWritten, BytesNeeded);
}

NDIS_STATUS TAPISetInformationHdlr(Adapter* ThisAdapter, NDIS_OID Oid, PVOID InformationBuffer,
                                   ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded)
{
    NDIS_STATUS status = TapiDispatch(TapiSetTable, sizeof TapiSetTable / sizeof TapiSetTable[0], ThisAdapter, Oid,
                                      InformationBuffer, InformationBufferLength, BytesRead, BytesNeeded);
    // A set that was served reads the whole buffer.
    if (status != NDIS_STATUS_INVALID_LENGTH && status != NDIS_STATUS_INVALID_OID &&
        status != NDIS_STATUS_TAPI_OPERATIONUNAVAIL)
        *BytesNeeded = *BytesRead;
    return status;
}
