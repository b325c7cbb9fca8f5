// The robbed-bit T1/E1 signalling stack (SignallingProtocol 0): one instance per line,
// 32 channel records, the received and transmitted A, B, C, D bits, the debounce, the
// per-channel call machine and its timing sets. Reached through SGNL_PROTOCOL_OPS;
// reports through the RSS_INTERFACE_TABLE it keeps at the start of its instance.
// Runs under AdapterSpinLock (adapter timer DPC, framer interrupt DPC, call control);
// takes no lock of its own.
#pragma once

#include "driver/signalling/TmrPool.h"
#include "driver/signalling/Sgnl.h"

#define RBS_CHANNELS 32
#define RBS_T1_CHANNELS 24        // channels 1..24 on a T1 line
#define RBS_TIMER_ENTRIES 15
#define RBS_HISTORY_ENTRIES 32
#define RBS_TIMING_POSITIONS 7
#define RBS_COUNTERS 6            // one per timing position 1..6
#define RBS_TIMER_ID_BASE 3       // the machine-step timer is line + 3
#define RBS_FIRST_TICK_MS 1000    // the first machine step after the tick is started

// Modes: who runs the machine step.
#define RBS_MODE_FRAMER 3         // nothing runs it
#define RBS_MODE_FRAMER_INT 4     // the framer's receive-multiframe interrupt, Control(1, 6)
#define RBS_MODE_TIMER 5          // the stack's own pool timer

// RBSProtocol values and the channel protocols they select.
#define RBS_SETTING_IMMEDIATE 0   // "Immediat"
#define RBS_SETTING_WINK 1        // "Wink"
#define RBS_SETTING_EAR_MOUTH 2   // "Ear&Mouth"
#define RBS_PROTOCOL_NONE 2       // never stepped, stays idle
#define RBS_PROTOCOL_IMMEDIATE 3
#define RBS_PROTOCOL_WINK 4
#define RBS_PROTOCOL_EAR_MOUTH 7

// Timing-set positions.
#define RBS_T_PERIOD 0            // pool period in ms (mode 5)
#define RBS_T_ANSWER_DELAY 1
#define RBS_T_WINK 2
#define RBS_T_AFTER_WINK 3
#define RBS_T_ANSWER_WAIT 4
#define RBS_T_CLEAR_GUARD 5
#define RBS_T_IDLE_GUARD 6

// Equal received samples before the bits become stable.
#define RBS_DEBOUNCE_FRAMER_INT 6
#define RBS_DEBOUNCE_TIMER 2

// Layer-1 state.
#define RBS_L1_RESET 4
#define RBS_L1_DOWN 5
#define RBS_L1_UP 6

// Received state of a channel (default mapping) and transmit state.
#define RBS_RX_RESET 2
#define RBS_RX_OTHER 3
#define RBS_RX_ON_HOOK 4
#define RBS_RX_OFF_HOOK 5
#define RBS_TX_RESET 2
#define RBS_TX_ON_HOOK 4
#define RBS_TX_OFF_HOOK 5
#define RBS_BITS_ON_HOOK 0x0
#define RBS_BITS_OFF_HOOK 0xF
#define RBS_BITS_MASK 0xF
#define RBS_HISTORY_A_BIT 0x8

// Signalling types (RBSType non-zero / zero).
#define RBS_TYPE_SET 2
#define RBS_TYPE_DEFAULT 9

// Call type (RBSCallType 1) and the bearer code it offers.
#define RBS_CALL_TYPE_ISDN 1
#define RBS_CALL_TYPE_ANALOG 0
#define RBS_BEARER_ISDN 2
#define RBS_BEARER_ANALOG 0

// Channel states. 12 to 15 carry an outgoing call (the adapter seizes the trunk).
#define RBS_CH_IDLE 2
#define RBS_CH_ANSWER_DELAY 8
#define RBS_CH_ANSWER_DELAY_2 9
#define RBS_CH_WINK 10
#define RBS_CH_AFTER_WINK 11
#define RBS_CH_RESERVED 12        // AllocCall done, REQUEST_SETUP not yet
#define RBS_CH_OUT_WAIT_WINK 13   // seizure sent (wink start), waiting for the far end's wink
#define RBS_CH_OUT_WINK 14        // the far end's wink is on
#define RBS_CH_OUT_WAIT_ANSWER 15 // waiting for the far end to go off-hook
#define RBS_CH_OFFERED 16
#define RBS_CH_FAR_CLEARED 17
#define RBS_CH_CONNECTED 18
#define RBS_CH_GUARD 19
#define RBS_CH_GUARD_2 20
#define RBS_CH_FIRST_STATE RBS_CH_IDLE
#define RBS_CH_LAST_STATE RBS_CH_GUARD_2

// History entries: bit 15 valid, bit 14 the sampled bit, bits 0-13 the run length.
#define RBS_HISTORY_VALID 0x8000
#define RBS_HISTORY_BIT 0x4000
#define RBS_HISTORY_RUN_MASK 0x3FFF
#define RBS_HISTORY_PENDING_MAX 0x10000000  // steps counted before they are written

typedef struct _RBS_STACK RBS_STACK;

// Per channel: the call object handed to call control (its first field is the owning
// instance).
typedef struct _RBS_CHANNEL {
    RBS_STACK* ThisStack;
    UCHAR Enabled;
    ULONG State;
    UCHAR AnswerRequested;          // REQUEST_SETUP_RESPONSE
    UCHAR ClearRequested;           // REQUEST_DISCONNECT
    // The histories lag the steps by the stack's HistoryPending samples: read them after
    // RbsStackSyncHistories.
    USHORT RxHistory[RBS_HISTORY_ENTRIES];
    ULONG RxHistoryPos;
    USHORT TxHistory[RBS_HISTORY_ENTRIES];
    ULONG TxHistoryPos;
    USHORT StateHistory[RBS_HISTORY_ENTRIES];
    ULONG StateHistoryPos;
    Link* ThisLink;                 // NULL when free
    ULONG ChannelNumber;
    ULONG Line;
    UCHAR CallType;
    UCHAR Outgoing;
    ULONG ProtocolWord;             // 3 after reset; nothing reads it
    ULONG Protocol;                 // RBS_PROTOCOL_*
    ULONG Counter[RBS_COUNTERS];    // Counter[p - 1] counts timing position p
    ULONG SignallingType;
    UCHAR ResetMark;                // 1 after reset
    ULONG RxState;
    UCHAR RxChanged;
    ULONG TxState;
    UCHAR ClearingPending;          // the far end cleared a call no Link carried
    UCHAR CalledNumber[2];          // "1": a robbed-bit call carries no number
    UCHAR CallingNumber[2];         // "0"
} RBS_CHANNEL;

// Received bits of one channel, and its transmit bits (first word only).
typedef struct _RBS_BITS {
    ULONG Latest;
    ULONG Previous;
    ULONG RunCount;
    ULONG Stable;
    ULONG Reported;
} RBS_BITS;

struct _RBS_STACK {
    RSS_INTERFACE_TABLE Upcalls;
    TmrPool Pool;
    TmrEntry PoolEntries[RBS_TIMER_ENTRIES];
    Adapter* ThisAdapter;
    ULONG Line;
    ULONG InstanceSize;
    ULONG E1;
    ULONG Mode;
    ULONG Timing[RBS_TIMING_POSITIONS];
    ULONG TimingValid;
    ULONG PeriodCount;
    ULONG PeriodLength;
    ULONG PeriodElapsed;
    ULONG Layer1State;
    ULONG AnyChannelChanged;
    // Steps whose samples of the enabled channels' A bits are not yet in their histories
    // (RbsStackSyncHistories): a sample changes nothing but a run while the bits stay.
    ULONG HistoryPending;
    RBS_CHANNEL Channel[RBS_CHANNELS];
    RBS_BITS RxBits[RBS_CHANNELS];
    RBS_BITS TxBits[RBS_CHANNELS];
    UCHAR Halt;
    // TRUE: the steps take every sample at the channel's turn, without batching: the plain
    // shape the batched histories are checked against. FALSE (always, in the driver). Beside
    // the halt flag, in what was its word: the instance keeps its size.
    BOOLEAN HistoriesPlain;
    // Bit k: channel k's received bits may still move through the debounce. A settled
    // channel (its bits stable and reported) is passed over until new bits are taken.
    ULONG RxUnsettled;
};

static_assert(sizeof(RBS_BITS) == 20);
static_assert(offsetof(RBS_STACK, Upcalls) == 0, "the interface table opens the instance");
static_assert(offsetof(RBS_CHANNEL, ThisStack) == 0, "a call object opens with its stack");

// The seven entries.
void RbsStackSetAdapter(PVOID Stack, Adapter* ThisAdapter);
void RbsStackLayer1Indication(Adapter* ThisAdapter, PVOID Stack, ULONG Line, ULONG State);
ULONG RbsStackQueryParam(ULONG Kind, ULONG Id, PVOID Object, ULONG Argument);
PVOID RbsStackAllocCall(PVOID Stack, Link* ThisLink, ULONG LinkIndex);
void RbsStackCallRequest(UCHAR Primitive, PVOID CallObject, PUCHAR Number, UCHAR Value, ULONG Flag);
// RbsStackPutFrame and RbsStackManagementRequest are declared in Sgnl.h (the leased
// line shares them).

// The machine step; pool-timer callback in mode 5 (context the instance).
BOOLEAN RbsStackTimerHdlr(PVOID Context);
// Mode 4: the framer's receive-multiframe interrupt runs the step (CTL_FRAMER_INT_QUESTION,
// and CTL_TICK steps it).
inline BOOLEAN RbsStackStepsOnMultiframe(const RBS_STACK* Stack) { return Stack->Mode == RBS_MODE_FRAMER_INT; }

// Writes the steps' pending samples into every enabled channel's received and transmit
// histories; whoever reads the histories calls it first. Inside the stack, every change
// of a channel's bits goes through RbsSetBits or RbsClearBits, which do so before it, as
// do clearing the histories and changing the enabled channels.
void RbsStackSyncHistories(RBS_STACK* Stack);

// The framer's bit exchange, channel by channel as it walks its registers, taking as
// CTL_RX_SIGNALLING_BITS and answering as CTL_TX_SIGNALLING_BITS do: nothing is taken or
// sent while layer 1 is down (RbsStackExchangesBits FALSE) or for a channel the line
// does not enable; a channel takes the 4 bits it received and sends its bits (0:
// nothing). Taking the bits does not change those a channel sends. Inline: the exchange
// runs for every channel twice a multiframe; new bits (the rare case) are taken out of line.
inline BOOLEAN RbsStackExchangesBits(const RBS_STACK* Stack) { return Stack->Layer1State == RBS_L1_UP; }
void RbsStackNewRxBits(RBS_STACK* Stack, ULONG Channel, UCHAR Bits);
// The channels a line enables, bit k for channel k: all on E1, 1 to 24 on T1.
constexpr ULONG RbsLineChannels(ULONG E1) { return E1 ? 0xFFFFFFFFu : ((1u << RBS_T1_CHANNELS) - 1) << 1; }
// Bit k: Channel[k].Enabled, without reading the channel records (no field of its own:
// the instance keeps its size). RbsIdentifyChannels, the only writer, enables the line's
// channels and runs again whenever the E1 flag changes; before its first run no record
// names the stack, and none is enabled.
inline ULONG RbsStackEnabledMask(const RBS_STACK* Stack)
{
    return Stack->Channel[0].ThisStack != NULL ? RbsLineChannels(Stack->E1) : 0;
}
inline UCHAR RbsStackExchangeBits(RBS_STACK* Stack, ULONG Channel, UCHAR Bits)
{
    if (Channel >= RBS_CHANNELS || !(RbsStackEnabledMask(Stack) >> Channel & 1)) return 0;
    if (Bits <= RBS_BITS_MASK && Stack->RxBits[Channel].Latest != Bits) RbsStackNewRxBits(Stack, Channel, Bits);
    return (UCHAR)Stack->TxBits[Channel].Latest;
}

// The NUL-terminated one-digit number of a call (CTL_CALLED_NUMBER or
// CTL_CALLING_NUMBER), kept in its channel record; NULL for anything else. Control
// answers, as the ISDN stack does, the byte offset of the digits inside the call object
// (an address does not fit its 32-bit answer on a 64-bit host).
PUCHAR RbsStackCallNumber(PVOID CallObject, ULONG Id);
