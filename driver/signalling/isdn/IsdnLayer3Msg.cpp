// ISDN layer 3 messages: the table of information elements (identifier, name, dump,
// receive and transmit function), the table of messages with the elements each
// carries (mandatory ones marked) and the states it is compatible with, and the walks
// over both that decode received messages and build the ones the call states send.
// Handlers never pick octets apart themselves. Runs under AdapterSpinLock, held by
// every caller.
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "driver/signalling/Trace.h"
#include "driver/signalling/isdn/IsdnStack.h"

// Returned by a transmit function when its IE does not fit in the room left; it differs from 0,
// which means the IE is left out, and IsdnBuildMessage gives up the whole message on it.
#define IE_NO_ROOM 0xFFFFFFFFu

// ---- dump functions ----

static ULONG DumpHex(const UCHAR* c, ULONG n, char* out, ULONG size)
{
    // Each octet takes three characters; the w + 4 < size test stops before an entry that would
    // leave no room for the terminator. Example: size 10 holds two entries, since w goes 0, 3, 6
    // and 6 + 4 is not below 10.
    ULONG w = 0;
    for (ULONG i = 0; i < n && w + 4 < size; i++) w += (ULONG)std::snprintf(out + w, size - w, " %02X", c[i]);
    return w;
}

static ULONG DumpDigits(const UCHAR* c, ULONG n, char* out, ULONG size)
{
    // The loop below stops on the octet with bit 8 set, so the digits start one past it; if no
    // octet has bit 8 set, no digits are shown.
    ULONG w = 0, i = 0;
    while (i < n && !(c[i] & 0x80)) i++;  // octet 3 and its extension
    // The opening quote is written only when at least three bytes are free; otherwise w stays 0.
    if (size > 2) w += (ULONG)std::snprintf(out, size, " \"");
    // Non-printable octets show as '?'; w + 3 < size keeps room for the closing quote and the
    // terminator.
    for (i++; i < n && w + 3 < size; i++) out[w++] = (c[i] >= 0x20 && c[i] < 0x7F) ? (char)c[i] : '?';
    if (w + 2 < size) out[w++] = '"';
    if (w < size) out[w] = 0;
    return w;
}

static ULONG DumpCause(const UCHAR* c, ULONG n, char* out, ULONG size)
{
    // The cause value is at index 1, or at index 2 when octet 3 has bit 8 clear and is followed by
    // 3a; an IE too short for that index is shown as hex instead.
    ULONG i = (n > 0 && !(c[0] & 0x80)) ? 2 : 1;
    if (i >= n) return DumpHex(c, n, out, size);
    return (ULONG)std::snprintf(out, size, " cause 0x%02X", c[i] & 0x7F);
}

// ---- receive functions: check the contents and take what the stack uses ----

static BOOLEAN RxChangeStatus(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    // Accepts one octet with bit 8 set, bits 6-4 clear and a low three-bit value of 0 to 2, which
    // becomes ChangeStatus. Example: 0x81 gives 1, while 0x83 fails.
    if (n < 1 || !(c[0] & 0x80) || (c[0] & 0x38) != 0 || (c[0] & 0x07) > 2) return FALSE;
    m->ChangeStatus = c[0] & 0x07;
    return TRUE;
}

static BOOLEAN RxBearer(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 2) return FALSE;
    // itc is the low five bits of octet 3 and mode is bits 7-6 of octet 4; only the listed values
    // pass.
    UCHAR itc = c[0] & 0x1F, mode = (c[1] >> 5) & 3;
    if (itc != 0 && itc != 8 && itc != 9 && itc != 0x10 && itc != 0x11 && itc != 0x18) return FALSE;
    if (mode != 0 && mode != 2) return FALSE;
    ULONG i = 1;
    while (i < n && !(c[i] & 0x80)) i++;  // octet 4 and its extensions
    // Steps past the octet that ended octet 4's group, so i points at the optional octet 5.
    i++;
    UCHAR l1 = 0, rate = 0xFF;
    // Octet 5 is recognised by bits 7-6 being 01; its low five bits must be 1 to 3, and when bit 8
    // is clear the next octet's low five bits give the rate.
    if (i < n && (c[i] & 0x60) == 0x20) {
        l1 = c[i] & 0x1F;
        if (l1 < 1 || l1 > 3) return FALSE;
        if (!(c[i] & 0x80) && i + 1 < n) rate = c[i + 1] & 0x1F;
    }
    // rate stays 0xFF when no rate octet was present, which exempts these combinations from the
    // limit.
    if (((itc == 8 && l1 == 1) || (itc == 0x10 && (l1 == 2 || l1 == 3))) && rate != 0xFF && rate >= 16) return FALSE;
    // Maps to the codes TxBearer takes: 0 builds its speech IE, 2 the four-octet one, and any
    // other code the two-octet one; 0xFF marks a bearer this stack does not map.
    switch (itc) {
    case 8: m->BearerCode = rate == 0x0F ? 2 : 1; break;
    case 9: m->BearerCode = 2; break;
    case 0x10: m->BearerCode = 0; break;
    case 0: m->BearerCode = (l1 == 2 || l1 == 3) ? 0 : 0xFF; break;
    default: m->BearerCode = 0xFF; break;
    }
    return TRUE;
}

static BOOLEAN RxCause(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 2) return FALSE;
    // Example: contents 0x80 0x90 give i = 1 and CauseValue 0x10; 0x00 0x80 0x90 give i = 2 and
    // the same cause.
    ULONG i = (c[0] & 0x80) ? 1 : 2;  // after octet 3, and 3a when octet 3 is extended
    if (i >= n) return FALSE;
    m->HasCause = 1;
    m->CauseValue = c[i] & 0x7F;
    return TRUE;
}

// The contents are not kept; only an empty IE fails.
static BOOLEAN RxNotEmpty(ISDN_STACK*, ISDN_RX_MSG*, const UCHAR*, ULONG n) { return n >= 1; }

static BOOLEAN RxCallState(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 1) return FALSE;
    // Only the low six bits are kept, the same width TxCallState writes.
    m->CallState = c[0] & 0x3F;
    return TRUE;
}

static BOOLEAN RxChannel(ISDN_STACK* s, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 1) return FALSE;
    UCHAR o3 = c[0];
    if (!(o3 & 0x20) || (o3 & 0x04)) return FALSE;  // primary rate, not the D channel
    ULONG i = 1;
    // The interface identifier octets are skipped through the one with bit 8 set, so i then points
    // at octet 3.2.
    if (o3 & 0x40) {  // interface identifier
        while (i < n && !(c[i] & 0x80)) i++;
        i++;
    }
    m->ChannelExclusive = (o3 & 0x08) ? 1 : 0;
    m->HasChannel = 0;
    // Both outcomes succeed but leave HasChannel 0; ChannelExclusive is still set from octet 3.
    if ((o3 & 0x03) != 1) return TRUE;  // no channel, or any channel
    // Octet 3.2 must have bit 5 clear and be followed by the channel number octet. Example: 0xA9
    // 0x83 0x85, as TxChannel builds it, gives an exclusive channel 5, provided IsdnIsBChannel
    // accepts 5.
    if (i + 1 >= n || (c[i] & 0x10)) return FALSE;  // channel number coding only, no slot map
    UCHAR ch = c[i + 1] & 0x7F;
    if (!IsdnIsBChannel(s, ch)) return FALSE;
    m->HasChannel = 1;
    m->Channel = ch;
    return TRUE;
}

static BOOLEAN RxProgress(ISDN_STACK* s, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 2) return FALSE;
    UCHAR d = c[1] & 0x7F;
    // The descriptor is octet 4's low seven bits; value 10 passes only when Profile[31] is 1.
    if (d != 1 && d != 2 && d != 3 && d != 8 && !(d == 10 && s->Profile[31] == 1)) return FALSE;
    m->ProgressDesc = d;
    return TRUE;
}

static BOOLEAN RxCalling(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 1) return FALSE;
    ULONG i = (c[0] & 0x80) ? 1 : 2;  // octet 3a only when octet 3 is extended
    // i == n passes with no digits, for example a single octet 0x81; a lone octet with bit 8 clear
    // gives i = 2 and fails.
    if (i > n) return FALSE;
    ULONG digits = n - i;
    // The digits are not copied: CallingDigits points into the received message. A number longer
    // than ISDN_NUMBER_MAX is clipped rather than rejected.
    m->CallingDigits = c + i;
    m->CallingLen = (UCHAR)(digits > ISDN_NUMBER_MAX ? ISDN_NUMBER_MAX : digits);
    return TRUE;
}

static BOOLEAN RxCalled(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    // The digits follow octet 3 with no check for an octet 3a, and a number longer than
    // ISDN_NUMBER_MAX rejects the IE, unlike the calling number, which is clipped.
    if (n < 1 || n - 1 > ISDN_NUMBER_MAX) return FALSE;
    m->CalledDigits = c + 1;
    m->CalledLen = (UCHAR)(n - 1);
    return TRUE;
}

static BOOLEAN RxRestart(ISDN_STACK*, ISDN_RX_MSG* m, const UCHAR* c, ULONG n)
{
    if (n < 1) return FALSE;
    m->RestartClass = c[0] & 0x7F;
    return TRUE;
}

static BOOLEAN RxSingle(ISDN_STACK*, ISDN_RX_MSG*, const UCHAR*, ULONG) { return TRUE; }

// ---- transmit functions: octets written, 0 when the IE is not sent ----

static ULONG Put(UCHAR* out, ULONG room, const UCHAR* ie, ULONG n)
{
    // The copy is all or nothing: a short room writes no octet.
    if (n > room) return IE_NO_ROOM;
    std::memcpy(out, ie, n);
    return n;
}

static ULONG TxChangeStatus(ISDN_STACK*, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    const UCHAR ie[] = {IE_CHANGE_STATUS, 1, (UCHAR)(0x80 | a->ChangeStatus)};
    return Put(out, room, ie, sizeof ie);
}

static ULONG TxBearer(ISDN_STACK* s, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    // Fixed octet strings per bearer code; only the speech one depends on the line type (IsE1).
    static const UCHAR speechT1[] = {IE_BEARER, 3, 0x80, 0x90, 0xA2};
    static const UCHAR speechE1[] = {IE_BEARER, 3, 0x80, 0x90, 0xA3};
    static const UCHAR digital64[] = {IE_BEARER, 2, 0x88, 0x90};
    static const UCHAR digital56[] = {IE_BEARER, 4, 0x89, 0x90, 0x21, 0x8F};
    switch (a->BearerCode) {
    case 0: return s->IsE1 ? Put(out, room, speechE1, sizeof speechE1) : Put(out, room, speechT1, sizeof speechT1);
    case 2: return Put(out, room, digital56, sizeof digital56);
    default: return Put(out, room, digital64, sizeof digital64);
    }
}

static ULONG TxCause(ISDN_STACK*, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    // Cause 0 leaves the IE out, even in messages whose table row marks the cause mandatory,
    // because building never checks that mark; for example RELEASE COMPLETE built with Cause 0
    // carries no IE.
    if (a->Cause == 0) return 0;
    const UCHAR ie[] = {IE_CAUSE, 2, 0x80, (UCHAR)(0x80 | (a->Cause & 0x7F))};
    return Put(out, room, ie, sizeof ie);
}

static ULONG TxCallState(ISDN_STACK*, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    const UCHAR ie[] = {IE_CALL_STATE, 1, (UCHAR)(a->CallState & 0x3F)};
    return Put(out, room, ie, sizeof ie);
}

static ULONG TxChannel(ISDN_STACK*, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    // Channel 0xFF leaves the IE out. The octet 3 values 0xA9 and 0xA1 differ only in bit 4, which
    // RxChannel reads as exclusive.
    if (a->Channel == 0xFF) return 0;
    const UCHAR ie[] = {IE_CHANNEL_ID, 3, (UCHAR)(a->Exclusive ? 0xA9 : 0xA1), 0x83, (UCHAR)(0x80 | a->Channel)};
    return Put(out, room, ie, sizeof ie);
}

static ULONG TxCalled(ISDN_STACK* s, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    // Number is length-prefixed: Number[0] is the digit count and the digits follow it.
    if (a->Number == NULL || a->Number[0] == 0) return 0;
    ULONG n = a->Number[0];
    BOOLEAN trailer = s->Variant == 5;
    // The room is checked here because this function writes into out directly instead of using
    // Put.
    if (2 + 1 + n + (trailer ? 1 : 0) > room) return IE_NO_ROOM;
    UCHAR o3 = 0x80;
    // Example: seven digits with Profile[33] 0 and Variant other than 5 need room 10 and write the
    // identifier, length 8, octet 0xC1 and the digits, returning 10.
    if (s->Profile[33] == 0 && n == 7) o3 = 0xC1;
    if (s->Profile[33] == 0 && n == 10) o3 = 0xA1;
    out[0] = IE_CALLED_NUMBER;
    out[1] = (UCHAR)(n + 1);
    out[2] = o3;
    std::memcpy(out + 3, a->Number + 1, n);
    // Variant 5 adds the trailing 0x80 octet, counted in the return value but not in out[1].
    if (trailer) out[3 + n] = 0x80;  // outside the IE length
    return 3 + n + (trailer ? 1 : 0);
}

static ULONG TxRestart(ISDN_STACK*, const ISDN_TX_ARGS* a, UCHAR* out, ULONG room)
{
    const UCHAR ie[] = {IE_RESTART, 1, (UCHAR)(0x80 | a->RestartClass)};
    return Put(out, room, ie, sizeof ie);
}

static ULONG TxSendingComplete(ISDN_STACK*, const ISDN_TX_ARGS*, UCHAR* out, ULONG room)
{
    const UCHAR ie[] = {IE_SENDING_COMPLETE};
    return Put(out, room, ie, sizeof ie);
}

// ---- the two tables ----

constexpr ISDN_IE_DEF IsdnIeTable[] = {
    {IE_CHANGE_STATUS, "Change status", DumpHex, RxChangeStatus, TxChangeStatus},
    {IE_BEARER, "Bearer capability", DumpHex, RxBearer, TxBearer},
    {IE_CAUSE, "Cause", DumpCause, RxCause, TxCause},
    {IE_CALL_IDENTITY, "Call identity", DumpHex, RxNotEmpty, NULL},
    {IE_CALL_STATE, "Call state", DumpHex, RxCallState, TxCallState},
    {IE_CHANNEL_ID, "Channel identification", DumpHex, RxChannel, TxChannel},
    {IE_PROGRESS, "Progress indicator", DumpHex, RxProgress, NULL},
    {IE_NOTIFICATION, "Notification indicator", DumpHex, RxNotEmpty, NULL},
    {IE_CALLING_NUMBER, "Calling party number", DumpDigits, RxCalling, NULL},
    {IE_CALLED_NUMBER, "Called party number", DumpDigits, RxCalled, TxCalled},
    {IE_RESTART, "Restart indicator", DumpHex, RxRestart, TxRestart},
    {IE_SENDING_COMPLETE, "Sending complete", DumpHex, RxSingle, TxSendingComplete},
};
const ULONG IsdnIeTableSize = sizeof IsdnIeTable / sizeof IsdnIeTable[0];
// The parser records each IE it accepts as one bit of the 32-bit Seen mask, indexed by table row.
static_assert(sizeof IsdnIeTable / sizeof IsdnIeTable[0] <= 32, "Seen holds one bit per row");

// Bit n of a row's state mask stands for call state n; 0xFFFFFFFF sets every bit and NONE sets
// none.
#define S(n) (1u << (n))
#define M IEF_MANDATORY
#define RX 2  // taken when received, never built
#define NONE 0u
// Each row's IE list is in the order the message is built, and its first entry with Id 0 ends it.
// The row order must match the types listed in MsgRowOf, and the two maintenance rows must stay at
// indices 25 and 26.
constexpr ISDN_MSG_DEF IsdnMsgTable[] = {
    {PD_Q931, MT_ALERTING, "ALERTING", S(1) | S(2) | S(3), {{IE_BEARER, RX}, {IE_CHANNEL_ID, 0}, {IE_PROGRESS, RX}}},
    {PD_Q931, MT_CALL_PROCEEDING, "CALL PROCEEDING", S(1) | S(2), {{IE_BEARER, RX}, {IE_CHANNEL_ID, 0}}},
    {PD_Q931, MT_PROGRESS, "PROGRESS", S(2) | S(3), {{IE_BEARER, RX}, {IE_CAUSE, RX}, {IE_PROGRESS, M | RX}}},
    {PD_Q931, MT_SETUP, "SETUP", S(0),
     {{IE_SENDING_COMPLETE, RX}, {IE_BEARER, M}, {IE_CHANNEL_ID, M}, {IE_PROGRESS, RX}, {IE_CALLING_NUMBER, RX},
      {IE_CALLED_NUMBER, 0}}},
    {PD_Q931, MT_CONNECT, "CONNECT", S(2) | S(3) | S(4), {{IE_BEARER, RX}, {IE_CHANNEL_ID, 0}, {IE_PROGRESS, RX}}},
    {PD_Q931, MT_SETUP_ACK, "SETUP ACKNOWLEDGE", S(1), {{IE_CHANNEL_ID, RX}, {IE_PROGRESS, RX}}},
    {PD_Q931, MT_CONNECT_ACK, "CONNECT ACKNOWLEDGE", S(8), {}},
    {PD_Q931, MT_DISCONNECT, "DISCONNECT", S(2) | S(3) | S(4) | S(7) | S(8) | S(9) | S(10) | S(11),
     {{IE_CAUSE, M}, {IE_PROGRESS, RX}}},
    {PD_Q931, MT_RESTART, "RESTART", NONE, {{IE_CHANNEL_ID, 0}, {IE_RESTART, M}}},
    {PD_Q931, MT_RELEASE, "RELEASE",
     S(0) | S(2) | S(3) | S(4) | S(7) | S(8) | S(9) | S(10) | S(11) | S(12) | S(19), {{IE_CAUSE, M}}},
    {PD_Q931, MT_RESTART_ACK, "RESTART ACKNOWLEDGE", NONE, {{IE_CHANNEL_ID, 0}, {IE_RESTART, M}}},
    {PD_Q931, MT_RELEASE_COMPLETE, "RELEASE COMPLETE", 0xFFFFFFFFu, {{IE_CAUSE, 0}}},
    {PD_Q931, MT_NOTIFY, "NOTIFY", S(10) | S(11), {{IE_BEARER, RX}, {IE_NOTIFICATION, M | RX}}},
    {PD_Q931, MT_STATUS_ENQUIRY, "STATUS ENQUIRY", 0xFFFFFFFFu, {}},
    {PD_Q931, MT_INFORMATION, "INFORMATION",
     S(0) | S(2) | S(3) | S(4) | S(6) | S(7) | S(8) | S(9) | S(10) | S(11) | S(12) | S(19),
     {{IE_SENDING_COMPLETE, RX}, {IE_CAUSE, RX}, {IE_CALLED_NUMBER, 0}}},
    {PD_Q931, MT_STATUS, "STATUS", 0xFFFFFFFFu & ~S(0), {{IE_CAUSE, M}, {IE_CALL_STATE, M}}},
    // Recognised, answered as not supported.
    {PD_Q931, 0x20, "USER INFORMATION", NONE, {}},
    {PD_Q931, 0x21, "SUSPEND REJECT", NONE, {}},
    {PD_Q931, 0x22, "RESUME REJECT", NONE, {}},
    {PD_Q931, 0x25, "SUSPEND", NONE, {}},
    {PD_Q931, 0x26, "RESUME", NONE, {}},
    {PD_Q931, 0x2D, "SUSPEND ACKNOWLEDGE", NONE, {}},
    {PD_Q931, 0x2E, "RESUME ACKNOWLEDGE", NONE, {}},
    {PD_Q931, 0x60, "SEGMENT", NONE, {}},
    {PD_Q931, 0x79, "CONGESTION CONTROL", NONE, {}},
    // Maintenance (discriminator 03).
    {PD_MAINTENANCE, MT_SERVICE, "SERVICE", NONE, {{IE_CHANGE_STATUS, M}, {IE_CHANNEL_ID, M}}},
    {PD_MAINTENANCE, MT_SERVICE_ACK, "SERVICE ACKNOWLEDGE", NONE, {{IE_CHANGE_STATUS, M}, {IE_CHANNEL_ID, M}}},
};
const ULONG IsdnMsgTableSize = sizeof IsdnMsgTable / sizeof IsdnMsgTable[0];
#undef S
#undef M
#undef NONE

// The table's row of each identifier plus one (0: none), from the identifiers in the
// table's order (a test walks the table to hold the two together).
static constexpr auto IeRowOf = [] {
    // These identifiers must be in IsdnIeTable's order; rows stores the row plus one so the
    // default 0 can mean unknown.
    const UCHAR ids[] = {IE_CHANGE_STATUS, IE_BEARER,      IE_CAUSE,          IE_CALL_IDENTITY,
                         IE_CALL_STATE,    IE_CHANNEL_ID,  IE_PROGRESS,       IE_NOTIFICATION,
                         IE_CALLING_NUMBER, IE_CALLED_NUMBER, IE_RESTART,     IE_SENDING_COMPLETE};
    std::array<UCHAR, 256> rows{};
    // A duplicate identifier would keep only its last row.
    for (ULONG i = 0; i < sizeof ids; i++) rows[ids[i]] = (UCHAR)(i + 1);
    return rows;
}();

const ISDN_IE_DEF* IsdnFindIeDef(UCHAR Id)
{
    // Any UCHAR is a valid index into the 256 entries, so unknown identifiers need no range check.
    ULONG row = IeRowOf[Id];
    return row == 0 ? NULL : &IsdnIeTable[row - 1];
}

// The table's row of an identifier; 0xFFFFFFFF for none.
static ULONG IeRow(UCHAR Id) { return (ULONG)IeRowOf[Id] - 1; }

// The table's row of each Q.931 message type plus one (0: none), from the types in the
// table's order (a test walks the table to hold the two together); the two maintenance
// messages follow them.
static constexpr auto MsgRowOf = [] {
    // The 25 types fill table indices 0 to 24, which is why the maintenance rows come right after
    // them at 25 and 26.
    const UCHAR types[] = {MT_ALERTING, MT_CALL_PROCEEDING, MT_PROGRESS,       MT_SETUP,          MT_CONNECT,
                           MT_SETUP_ACK, MT_CONNECT_ACK,    MT_DISCONNECT,     MT_RESTART,        MT_RELEASE,
                           MT_RESTART_ACK, MT_RELEASE_COMPLETE, MT_NOTIFY,     MT_STATUS_ENQUIRY, MT_INFORMATION,
                           MT_STATUS,   0x20, 0x21, 0x22, 0x25, 0x26, 0x2D, 0x2E, 0x60, 0x79};
    std::array<UCHAR, 256> rows{};
    for (ULONG i = 0; i < sizeof types; i++) rows[types[i]] = (UCHAR)(i + 1);
    return rows;
}();
// Fixed indices of the two maintenance rows; moving a row in IsdnMsgTable means changing these.
#define MSG_ROW_SERVICE 25
#define MSG_ROW_SERVICE_ACK 26

const ISDN_MSG_DEF* IsdnFindMsgDef(UCHAR Pd, UCHAR Type)
{
    // Q.931 types use the lookup array; maintenance messages are matched by type alone, and any
    // other discriminator has no definition.
    if (Pd == PD_Q931) {
        ULONG row = MsgRowOf[Type];
        return row == 0 ? NULL : &IsdnMsgTable[row - 1];
    }
    if (Pd != PD_MAINTENANCE) return NULL;
    if (Type == MT_SERVICE) return &IsdnMsgTable[MSG_ROW_SERVICE];
    if (Type == MT_SERVICE_ACK) return &IsdnMsgTable[MSG_ROW_SERVICE_ACK];
    return NULL;
}

// Of each message of the table, the transmit functions of the IEs built into it, in the
// message's order, up to the first empty one: the IEs before its end mark that are not
// taken on receipt only and whose table row has a transmit function.
static constexpr auto MsgTransmitters = [] {
    // Built at compile time; the extra slot per row keeps a NULL terminator even when all
    // ISDN_MSG_MAX_IES entries transmit. Example: SETUP yields TxBearer, TxChannel and TxCalled,
    // since its other entries are marked RX.
    std::array<std::array<ISDN_IE_TRANSMIT, ISDN_MSG_MAX_IES + 1>, sizeof IsdnMsgTable / sizeof IsdnMsgTable[0]> fns{};
    for (ULONG row = 0; row < fns.size(); row++) {
        ULONG n = 0;
        for (const ISDN_MSG_IE& ie : IsdnMsgTable[row].Ies) {
            if (ie.Id == 0) break;
            if (ie.Flags & RX) continue;
            ULONG ieRow = IeRowOf[ie.Id];
            // Entries with no transmit function, such as the calling number, are skipped.
            if (ieRow == 0 || IsdnIeTable[ieRow - 1].Transmit == NULL) continue;
            fns[row][n++] = IsdnIeTable[ieRow - 1].Transmit;
        }
    }
    return fns;
}();

static BOOLEAN MsgCarries(const ISDN_MSG_DEF* d, UCHAR Id)
{
    // All ISDN_MSG_MAX_IES entries are looked at, past the end mark too; callers pass only real
    // identifiers.
    for (const ISDN_MSG_IE& ie : d->Ies)
        if (ie.Id == Id) return TRUE;
    return FALSE;
}

// ---- building ----

ULONG IsdnBuildMessage(ISDN_STACK* s, const ISDN_TX_ARGS* a, UCHAR* Out, ULONG Room)
{
    const ISDN_MSG_DEF* d = IsdnFindMsgDef(a->Pd, a->Type);
    // Room must hold the discriminator, the length octet, up to two reference octets and the type;
    // an unknown message or a reference over two octets gives 0.
    if (d == NULL || a->CrLen > 2 || Room < 3u + a->CrLen) return 0;
    ULONG pos = 0;
    Out[pos++] = a->Pd;
    Out[pos++] = a->CrLen;
    if (a->CrLen == 2) {
        // Example: CrFlag 0x80 and CrValue 0x0123 give the octets 0x81 and 0x23.
        Out[pos++] = (UCHAR)(a->CrFlag | ((a->CrValue >> 8) & 0x7F));
        Out[pos++] = (UCHAR)a->CrValue;
    } else if (a->CrLen == 1) {
        Out[pos++] = (UCHAR)(a->CrFlag | (a->CrValue & 0x7F));
    }
    Out[pos++] = a->Type;
    // The row index of d selects its precomputed transmitter list.
    for (const ISDN_IE_TRANSMIT* tx = MsgTransmitters[(ULONG)(d - IsdnMsgTable)].data(); *tx != NULL; tx++) {
        ULONG n = (*tx)(s, a, Out + pos, Room - pos);
        // One IE that does not fit fails the whole message; a 0 return just adds nothing.
        if (n == IE_NO_ROOM) return 0;
        pos += n;
    }
    return pos;
}

void IsdnArgsForCall(ISDN_STACK* s, ISDN_CALL* c, UCHAR Type, ISDN_TX_ARGS* a)
{
    // Zeroing leaves Cause 0, so the cause IE is left out unless the caller sets it.
    std::memset(a, 0, sizeof *a);
    a->Pd = PD_Q931;
    a->Type = Type;
    // A call with no stored reference length is given two octets.
    a->CrLen = c->CallRefLen ? c->CallRefLen : 2;
    // The reference flag sent is the call's stored flag with bit 8 flipped.
    a->CrFlag = (UCHAR)(c->CallRefFlag ^ 0x80);
    a->CrValue = c->CallRef;
    a->Channel = c->Channel;
    // Only SETUP takes the call's exclusive setting; every other message marks the channel
    // exclusive.
    a->Exclusive = Type == MT_SETUP ? c->Exclusive : 1;
    a->BearerCode = c->BearerCode;
    a->CallState = c->State;
    // INFORMATION sends CalledNumber when that has digits; every other case uses OutNumber.
    a->Number = Type == MT_INFORMATION && c->CalledNumber[0] ? c->CalledNumber : c->OutNumber;
    (void)s;
}

BOOLEAN IsdnSendArgs(ISDN_STACK* s, ISDN_TX_ARGS* a)
{
    UCHAR* slot = IsdnL2MessageSlot(s);
    if (slot == NULL) {
        RSS_TRACE("IsdnSendArgs: transmit store full, message 0x%02X not sent\n", a->Type);
        return FALSE;
    }
    // The message is built after the first 1 + L2_HEADER octets of the slot; a build failure
    // returns FALSE without queuing it.
    ULONG n = IsdnBuildMessage(s, a, slot + 1 + L2_HEADER, L2_MAX_MESSAGE);
    if (n == 0) {
        RSS_TRACE("IsdnSendArgs: message 0x%02X does not fit\n", a->Type);
        return FALSE;
    }
    // The dump is built only when tracing is on, from the octets just built.
    if (RssTraceEnabled) {
        char text[200];
        IsdnDumpMessage(slot + 1 + L2_HEADER, n, text, sizeof text);
        RSS_TRACE("IsdnSend: Line %lu%s\n", (unsigned long)s->Line, text);
    }
    // The bound check keeps the no-channel value 0xFF out of the counter array.
    if (a->Type == MT_SETUP && a->Pd == PD_Q931 && a->Channel < ISDN_NUM_SLOTS)
        s->ChannelCounters[a->Channel][CHCNT_SETUP_SENT]++;
    IsdnL2QueueMessage(s, n);
    return TRUE;
}

// The cause is the only field that differs from IsdnArgsForCall's defaults.
BOOLEAN IsdnSendMessage(ISDN_STACK* s, ISDN_CALL* c, UCHAR Type, UCHAR Cause)
{
    ISDN_TX_ARGS a;
    IsdnArgsForCall(s, c, Type, &a);
    a.Cause = Cause;
    return IsdnSendArgs(s, &a);
}

// ---- decoding ----

// Only records of B channels ever take a call reference (the reset clears them all); the
// records holding one are those of CallRefChannels, looked at from the lowest channel up.
ISDN_CALL* IsdnFindCallByRef(ISDN_STACK* s, UCHAR Flag, USHORT Value)
{
    // Each pass clears the lowest set bit and countr_zero gives its channel. Example:
    // CallRefChannels 0b10100 looks at channel 2, then 4; the first match is returned.
    for (ULONG held = s->CallRefChannels; held != 0; held &= held - 1) {
        ULONG ch = (ULONG)std::countr_zero(held);
        // Set bits outside FirstB to LastB, or at the D channel slot, are skipped.
        if (ch < s->FirstB || ch > s->LastB || ch == s->DChannelSlot) continue;
        ISDN_CALL* c = &s->Calls[ch];
        if (c->CallRefFlag == Flag && c->CallRef == Value) return c;
    }
    return NULL;
}

// Walks the IEs: single-octet IEs by their whole octet, variable-length ones by id.
// Only variable-length ids are in ascending order, so only they end the search.
BOOLEAN IsdnFindIe(const ISDN_RX_MSG* m, UCHAR Id, ULONG* Pos, ULONG* Len)
{
    ULONG pos = m->IeStart;
    while (pos < m->Length) {
        UCHAR id = m->Msg[pos];
        if (id & 0x80) {
            if (id == Id) {
                *Pos = pos;
                *Len = 1;
                return TRUE;
            }
            pos++;
            continue;
        }
        // A length octet missing at the end ends the search.
        if (pos + 1 >= m->Length) return FALSE;
        ULONG n = m->Msg[pos + 1];
        if (id == Id) {
            // An IE found but cut short counts as absent.
            if (pos + 2 + n > m->Length) return FALSE;
            *Pos = pos;
            *Len = 2 + n;
            return TRUE;
        }
        // When searching for a single-octet identifier the whole list is walked, since those can
        // appear anywhere.
        if (!(Id & 0x80) && id > Id) return FALSE;
        pos += 2 + n;
    }
    return FALSE;
}

ULONG IsdnRemoveIe(UCHAR* Msg, ULONG Length, ULONG IeStart, UCHAR Id)
{
    // A temporary message record lets IsdnFindIe do the search; only the first occurrence is
    // removed.
    ISDN_RX_MSG m;
    std::memset(&m, 0, sizeof m);
    m.Msg = Msg;
    m.Length = Length;
    m.IeStart = IeStart;
    ULONG pos, n;
    // An absent IE leaves the buffer and length unchanged; otherwise the tail moves left over it
    // and the length shrinks by the IE's size.
    if (!IsdnFindIe(&m, Id, &pos, &n)) return Length;
    std::memmove(Msg + pos, Msg + pos + n, Length - pos - n);
    return Length - n;
}

#define PARSE_DROP 0
#define PARSE_OK 1
#define PARSE_ERROR 2

// Header, call reference and every IE: contents checked by the table's receive
// functions. FALSE drops the message; an error for the error rule leaves its cause.
BOOLEAN IsdnParseMessage(ISDN_STACK* s, const UCHAR* Msg, ULONG Length, ISDN_RX_MSG* m, UCHAR* ErrorCause)
{
    std::memset(m, 0, sizeof *m);
    *ErrorCause = 0;
    m->Msg = Msg;
    m->Length = Length;
    // 0xFF means no bearer until RxBearer maps one.
    m->BearerCode = 0xFF;
    if (Length < 3) return FALSE;
    m->Pd = Msg[0];
    // The maintenance discriminator is accepted only when Profile[2] is 1.
    if (m->Pd != PD_Q931 && !(m->Pd == PD_MAINTENANCE && s->Profile[2] == 1)) return FALSE;
    UCHAR crlen = Msg[1];
    if (crlen > 15 || crlen > 2) return FALSE;  // upper nibble set, or longer than this stack keeps
    if (Length < 3u + crlen) return FALSE;      // header cut short
    m->CrLen = crlen;
    if (crlen == 0) {
        m->CrKind = CR_DUMMY;
    } else {
        m->CrFlag = Msg[2] & 0x80;
        m->CrValue = crlen == 2 ? (USHORT)(((Msg[2] & 0x7F) << 8) | Msg[3]) : (USHORT)(Msg[2] & 0x7F);
        // Example: a two-octet reference 0x81 0x23 gives flag 0x80 and value 0x0123; length 0 is a
        // dummy reference, value 0 a global one.
        m->CrKind = m->CrValue == 0 ? CR_GLOBAL : CR_NORMAL;
    }
    m->Type = Msg[2 + crlen];
    m->IeStart = 3 + crlen;
    const ISDN_MSG_DEF* d = IsdnFindMsgDef(m->Pd, m->Type);
    m->Def = d;
    // An unknown Q.931 type is still parsed with Def NULL, so IE checks that need a definition are
    // skipped; an unknown maintenance type is dropped.
    if (m->Pd == PD_MAINTENANCE && d == NULL) return FALSE;

    ULONG pos = m->IeStart;
    while (pos < Length) {
        UCHAR id = Msg[pos];
        if (id & 0x80) {
            if ((id & 0xF0) == 0x90) {  // shift: a locking shift ends codeset 0; a non-locking one covers the next IE
                if (!(id & 0x08)) break;
                pos++;
                // The IE after a non-locking shift is skipped whole, whether single-octet or
                // variable-length, without a receive call.
                if (pos < Length && !(Msg[pos] & 0x80)) pos += (pos + 1 < Length) ? 2u + Msg[pos + 1] : 1u;
                else pos++;
                continue;
            }
            // Single-octet IEs are marked seen without a receive call; an unknown one gives row
            // 0xFFFFFFFF and is ignored.
            ULONG row = IeRow(id);
            if (row < 32) m->Seen |= 1u << row;
            pos++;
            continue;
        }
        if (pos + 1 >= Length || pos + 2 + Msg[pos + 1] > Length) {
            // Every check sets the cause only while it is still 0, so the first error found is the
            // one reported.
            if (*ErrorCause == 0) *ErrorCause = 0x64;  // IE runs past the message
            break;
        }
        ULONG n = Msg[pos + 1];
        ULONG row = IeRow(id);
        if (row < IsdnIeTableSize) {
            const ISDN_IE_DEF* def = &IsdnIeTable[row];
            // A bearer or cause in a message whose row does not list it is misplaced, as is a
            // cause in INFORMATION unless Profile[30] is 1; a misplaced IE goes to no receive
            // function and is not marked seen.
            BOOLEAN misplaced = d != NULL && ((id == IE_BEARER && !MsgCarries(d, IE_BEARER)) ||
                                              (id == IE_CAUSE && (!MsgCarries(d, IE_CAUSE) ||
                                                                  (m->Type == MT_INFORMATION && s->Profile[30] != 1))));
            if (misplaced) {
                if (*ErrorCause == 0) *ErrorCause = 0x60;
            } else if (!def->Receive(s, m, Msg + pos + 2, n)) {
                // A rejected IE is not marked seen, so a mandatory one that fails here is reported
                // by this cause, not by the mandatory check.
                if (*ErrorCause == 0) *ErrorCause = 0x64;
            } else {
                m->Seen |= 1u << row;
            }
        } else if ((id & 0xF0) == 0) {
            if (*ErrorCause == 0) *ErrorCause = 0x60;  // unrecognised, comprehension required
        }
        pos += 2 + n;
    }
    // The mandatory check runs only when no error was found so far.
    if (d != NULL && *ErrorCause == 0)
        for (const ISDN_MSG_IE& ie : d->Ies) {
            if (ie.Id == 0) break;
            if ((ie.Flags & IEF_MANDATORY) && !(m->Seen & (1u << IeRow(ie.Id)))) {
                *ErrorCause = 0x60;
                break;
            }
        }
    // TRUE even with an error cause; callers tell errors apart by ErrorCause.
    return TRUE;
}

ULONG IsdnDumpMessage(const UCHAR* Msg, ULONG Length, char* Out, ULONG OutSize)
{
    if (OutSize == 0) return 0;
    Out[0] = 0;
    // The same header limits as the parser, but any discriminator is dumped, and a message the
    // table lacks shows as unknown.
    if (Length < 3 || Msg[1] > 2 || Length < 3u + Msg[1]) return 0;
    ULONG ies = 3u + Msg[1];
    const ISDN_MSG_DEF* d = IsdnFindMsgDef(Msg[0], Msg[ies - 1]);
    ULONG w = (ULONG)std::snprintf(Out, OutSize, " %s", d ? d->Name : "unknown message");
    ULONG pos = ies;
    // w + 8 < OutSize stops the walk when too little room is left for another item.
    while (pos < Length && w + 8 < OutSize) {
        UCHAR id = Msg[pos];
        const ISDN_IE_DEF* def = IsdnFindIeDef(id);
        if (id & 0x80) {
            w += (ULONG)std::snprintf(Out + w, OutSize - w, " [%s]", def ? def->Name : "single octet");
            pos++;
            continue;
        }
        // An IE cut short ends the dump.
        if (pos + 1 >= Length || pos + 2 + Msg[pos + 1] > Length) break;
        ULONG n = Msg[pos + 1];
        w += (ULONG)std::snprintf(Out + w, OutSize - w, " [%s:", def ? def->Name : "IE");
        // Two bytes are held back for the closing bracket and the terminator.
        if (w + 8 < OutSize) w += (def ? def->Dump : DumpHex)(Msg + pos + 2, n, Out + w, OutSize - w - 2);
        if (w + 2 < OutSize) {
            Out[w++] = ']';
            Out[w] = 0;
        }
        pos += 2 + n;
    }
    return w;
}
