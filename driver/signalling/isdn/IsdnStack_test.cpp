// The ISDN PRI stack driven directly: a test instance, a fake RSS_INTERFACE_TABLE that
// records the upcalls and captures the frames handed to SendLy2Frame, and frames from
// the network written as byte arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/signalling/isdn/IsdnStack.h"

namespace {

typedef std::vector<UCHAR> Bytes;

// Everything the fake upcalls record or are told to answer, one per fixture: frames sent with
// their length byte stripped, upcall names in call order, LED (mask, on) pairs, and the answers
// FTxFull and FAssign give back. The upcalls take no context argument, so they reach it through R.
struct Recorder {
    std::vector<Bytes> sent;
    std::vector<std::string> calls;
    // What FTxFull answers for the D-channel Link; false lets every frame out.
    bool txFull = false;
    // The Link FAssign returns for an offered call; the call tests set L(4) before offering, and
    // it stays null otherwise.
    Link* boundLink = nullptr;
    PVOID boundCall = nullptr;
    // Bearer code FIncoming last received; 0xFF until an offer reaches call control.
    ULONG bearer = 0xFF;
    std::vector<std::pair<ULONG, ULONG>> leds;
    PVOID answerFrom = nullptr;  // IncomingCallIndHdlr answers at once when set
    // The fixture's ops table, through which FIncoming answers from inside the upcall; Make points
    // it at the fixture's own.
    SGNL_PROTOCOL_OPS* ops = nullptr;
};
// The Recorder of the running fixture: Make sets it before the stack is built and TearDown clears
// it. Every fake upcall dereferences it, so the stack may make upcalls only while a fixture runs.
Recorder* R;
// Forty 64-byte, 16-aligned blocks whose addresses are the Link and Adapter pointers handed to the
// stack; the fakes only compare these addresses and never read or write through them.
alignas(16) unsigned char LinkMemory[40][64];
// Link i is block i: L(31) is the D-channel Link FLink31 hands out, L(2) the Link placed calls
// use, and L(4) the Link offered calls are bound to.
Link* L(int i) { return (Link*)LinkMemory[i]; }
// The Adapter pointer is the last block, apart from every Link the tests use.
Adapter* const TheAdapter = (Adapter*)LinkMemory[39];

// Logs the channel by number, e.g. "OutOfService 1", so tests can count it per channel.
void FOutOfService(Adapter*, ULONG, ULONG ch) { R->calls.push_back("OutOfService " + std::to_string(ch)); }
BOOLEAN FTxFull(Link*) { return R->txFull; }
// Frames arrive as a length byte followed by that many octets (f[0] == n is checked). The octets
// after the length byte are kept, and every frame is accepted.
BOOLEAN FSend(Link* l, PVOID, PUCHAR f, UCHAR n)
{
    EXPECT_EQ(l, L(31)) << "frames go out on the D-channel Link";
    EXPECT_EQ(f[0], n);
    R->sent.push_back(Bytes(f + 1, f + 1 + n));
    return TRUE;
}
// Any Link but L(31) is logged under another name, so a test expecting "GoToConnectedState" also
// proves it was the D-channel Link.
void FGoConnected(Link* l) { R->calls.push_back(l == L(31) ? "GoToConnectedState" : "GoToConnectedState?"); }
Link* FLink31(Adapter*, ULONG) { return L(31); }
// Keeps the call object the stack offers and returns boundLink as the Link the call is tied to.
Link* FAssign(Adapter*, PVOID call, ULONG, PUCHAR, ULONG) { R->boundCall = call; return R->boundLink; }
void FSetB(Link*, PVOID) { R->calls.push_back("SetLinkBChannel"); }
void FClearB(Link*) { R->calls.push_back("ClearLinkBChannel"); }
void FConnect(Link*) { R->calls.push_back("ConnectHdlr"); }
void FDisconnect(Link*) { R->calls.push_back("DisconnectHdlr"); }
void FIncoming(Adapter*, Link*, ULONG bearer)
{
    R->bearer = bearer;
    R->calls.push_back("IncomingCallIndHdlr");
    // Re-enters the stack's CallRequest from within the offer upcall when answerFrom is set;
    // AnswerGivenInsideTheOfferIsTakenAtOnce relies on this.
    if (R->answerFrom) R->ops->CallRequest(REQUEST_SETUP_RESPONSE, R->answerFrom, NULL, 0, 0);
}
void FDiscFlag(Link*) { R->calls.push_back("SetLinkDisconnectFlag"); }
// Each LED change as (mask, on). In the tests below, 0xE0 follows layer 1 and 0xC0 the layer-2
// link.
void FLed(Adapter*, ULONG, ULONG mask, ULONG on) { R->leds.push_back({mask, on}); }
void FPrint(Link*) {}

// Q.931 message helpers (network side: calls it originated carry flag 0).
Bytes Msg(UCHAR type, USHORT cr, bool ourCall, Bytes ies = {})
{
    // Sized first (GCC 12 at -O3 warns falsely of an overrun when inserting into a short vector).
    Bytes m(5 + ies.size());
    // Header with a two-octet call reference: discriminator 0x08, length 2, flag ORed into the
    // high octet. Msg(MT_ALERTING, 0x55, true) gives 08 02 80 55 01. cr must stay below 0x8000, or
    // its top bit would read as the flag.
    const UCHAR head[5] = {0x08, 0x02, (UCHAR)((ourCall ? 0x80 : 0) | (cr >> 8)), (UCHAR)cr, type};
    std::memcpy(m.data(), head, sizeof head);
    if (!ies.empty()) std::memcpy(m.data() + 5, ies.data(), ies.size());
    return m;
}

// One stack instance in mem, sized by the stack's own answer to CTL_INSTANCE_SIZE and driven
// through the ops table the stack fills in.
struct Isdn : testing::Test {
    Recorder rec;
    SGNL_PROTOCOL_OPS ops{};
    Bytes mem;
    ISDN_STACK* s = nullptr;
    // NetI advances it modulo 128. Tests set it back to 0 after the network's SABME, since a link
    // established anew starts again at N(S) = 0.
    UCHAR netVS = 0;  // N(S) of the network's next I-frame
    UCHAR ourAcked = 0;

    void SetUp() override { Make(1, 1); }
    void TearDown() override { R = nullptr; }

    void Make(ULONG e1, ULONG variant)
    {
        R = &rec;
        rec = Recorder();
        rec.ops = &ops;
        IsdnStackGetOps(&ops);
        ULONG size = ops.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0);
        // mem is sized by this answer, and later tests count on the instance ending exactly at
        // mem's end.
        EXPECT_EQ(size, sizeof(ISDN_STACK));
        mem.assign(size, 0);
        s = (ISDN_STACK*)mem.data();
        // Positional: the fakes must follow RSS_INTERFACE_TABLE's own member order.
        s->Upcalls = RSS_INTERFACE_TABLE{FOutOfService, FTxFull, FSend, FGoConnected, FLink31, FAssign, FSetB,
                                         FClearB, FConnect, FDisconnect, FIncoming, FDiscFlag, FLed, FPrint};
        ops.SetAdapter(s, TheAdapter);
        Ctl(CTL_KIND_SET, CTL_LINE_INDEX, 0);
        Ctl(CTL_KIND_SET, CTL_E1_FLAG, e1);
        Ctl(CTL_KIND_SET, CTL_SWITCH_VARIANT, variant);
        Ctl(CTL_KIND_SET, CTL_L2_WINDOW, 7);
        Ctl(CTL_KIND_ACTION, CTL_INIT_TIMER_POOL, 0);
        Ctl(CTL_KIND_ACTION, CTL_RESET, 0);
        Ctl(CTL_KIND_ACTION, CTL_START_TICK, 0);
        netVS = 0;
    }
    ULONG Ctl(ULONG kind, ULONG id, ULONG arg) { return ops.Control(kind, id, s, arg); }
    // Drives the stack's tick 20 ms at a time. ms is rounded up to whole ticks, so Run(50) runs
    // three ticks, 60 ms.
    void Run(ULONG ms)
    {
        for (ULONG t = 0; t < ms; t += ISDN_TICK_MS) Ctl(CTL_KIND_ACTION, CTL_TICK, ISDN_TICK_MS);
    }
    // The network acknowledges every I-frame as it arrives and answers every poll.
    void RunAcked(ULONG ms)
    {
        // After each tick, the frames sent during it are answered as by a network that
        // acknowledges at once. A poll gets an RR response with F = 1; otherwise any
        // unacknowledged I-frame gets an RR response with F = 0. N(R) is read from V(S): with V(S)
        // = 3, a poll is answered 00 01 01 07.
        for (ULONG t = 0; t < ms; t += ISDN_TICK_MS) {
            size_t seen = rec.sent.size();
            Ctl(CTL_KIND_ACTION, CTL_TICK, ISDN_TICK_MS);
            bool poll = false;
            for (size_t i = seen; i < rec.sent.size(); i++) {
                const Bytes& f = rec.sent[i];
                // A poll from us: four octets, first address octet 0x00 (our command), control low
                // bits 01 (an S-frame) and the P bit in the last octet.
                poll |= f.size() == 4 && f[0] == 0x00 && (f[2] & 3) == 1 && (f[3] & 1);
            }
            if (poll)
                Put({0x00, 0x01, 0x01, (UCHAR)(s->L2.VS << 1 | 1)});
            else if (s->L2.VA != s->L2.VS)
                Put({0x00, 0x01, 0x01, (UCHAR)(s->L2.VS << 1)});
        }
    }
    // The stack's verdict: FALSE for a frame refused on arrival, as the tests show before layer 1
    // settles, beyond 254 octets, or with 49 frames already waiting.
    BOOLEAN Put(Bytes f) { return ops.PutFrame(s, f.data(), (ULONG)f.size()); }
    // The network answers the stack's identity request with TEI `tei`.
    void AssignTei(UCHAR tei)
    {
        // The answer must carry the reference number the stack last sent. FE FF 03 0F is SAPI 63,
        // TEI 127, UI, management entity; message 02 (identity assigned) follows with Ai = tei <<
        // 1 | 1, so TEI 5 is 0x0B. The 100 ms let the stack take it and send its SABME.
        USHORT ri = s->L2.TeiReference;
        ASSERT_TRUE(Put({0xFE, 0xFF, 0x03, 0x0F, (UCHAR)(ri >> 8), (UCHAR)ri, 0x02, (UCHAR)(tei << 1 | 1)}));
        Run(100);
    }
    void Layer1Up()
    {
        // Then 120 ms: past the 100 ms layer-1 settling time, during which PutFrame refuses every
        // frame.
        ops.Layer1Indication(TheAdapter, s, 0, LAYER1_ACTIVATED);
        Run(120);
    }
    // Layer 1 up and the network establishes the link.
    void Up()
    {
        Layer1Up();
        // The network's SABME with P = 1 on TEI 0 (02 01 7F), taken although no TEI is assigned.
        ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));
        Run(60);
        ASSERT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
        ASSERT_FALSE(rec.sent.empty());
        EXPECT_EQ(rec.sent.back(), (Bytes{0x02, 0x01, 0x73})) << "UA, F = 1";
        // Cleared so tests see only what follows the link's establishment.
        rec.sent.clear();
    }
    // An I-frame from the network that acknowledges everything we sent.
    void NetI(const Bytes& m)
    {
        // N(S) comes from netVS and N(R) equals the stack's V(S), so every I-frame we sent is
        // acknowledged; the first after Up is 02 01 00 00. The 100 ms let layer 2 take it, layer 3
        // answer, and the answer go out.
        Bytes f = {0x02, 0x01, (UCHAR)(netVS << 1), (UCHAR)(s->L2.VS << 1)};
        f.insert(f.end(), m.begin(), m.end());
        netVS = (netVS + 1) % 128;
        ASSERT_TRUE(Put(f));
        Run(100);
    }
    // Layer-3 messages we sent since the last call (I-frames only).
    std::vector<Bytes> Sent()
    {
        std::vector<Bytes> out;
        // I-frames we sent are those with first octet 0x00 (our command) and control bit 1 clear;
        // their four header octets are dropped. Every recorded frame, S and U frames too, is
        // cleared afterwards.
        for (const Bytes& f : rec.sent)
            if (f.size() >= 4 && f[0] == 0x00 && (f[2] & 1) == 0) out.push_back(Bytes(f.begin() + 4, f.end()));
        rec.sent.clear();
        return out;
    }
    size_t Count(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& c : rec.calls) n += c == name;
        return n;
    }
    // Call records are indexed by time slot, so Call(5) is the record of channel 5.
    ISDN_CALL* Call(ULONG ch) { return &s->Calls[ch]; }
};

// Finds an IE in a built message (two-octet call reference).
Bytes Ie(const Bytes& m, UCHAR id)
{
    // Walks from offset 5, so it suits only messages with a two-octet call reference. A
    // single-octet IE (bit 8 set) is one octet; any other is returned as id, length and contents,
    // cut at the message's end. Empty when the IE is absent or its length octet is missing.
    for (size_t p = 5; p < m.size();) {
        if (m[p] & 0x80) {
            if (m[p] == id) return {m[p]};
            p++;
            continue;
        }
        if (p + 1 >= m.size()) break;
        if (m[p] == id) return Bytes(m.begin() + p, m.begin() + std::min(m.size(), p + 2 + m[p + 1]));
        p += 2 + m[p + 1];
    }
    return {};
}

// ---- the frame ----

TEST_F(Isdn, ControlAnswersAndChannelStatesFollowTheLine)
{
    // T1 has 23 B channels and the D channel in slot 24. E1 has 30, the D channel in 16, and slot
    // 0 (0xFD) for framing. On T1, slot 0 answers 0xFF, a slot that is no B channel. Slot 32 lies
    // past the 32 slots.
    for (ULONG e1 : {0u, 1u}) {
        Make(e1, 1);
        SCOPED_TRACE(e1 ? "E1" : "T1");
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_NUM_B_CHANNELS, 0), e1 ? 30u : 23u);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_D_CHANNEL_TIMESLOT, 0), e1 ? 16u : 24u);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_CHANNEL_STATE, 0), e1 ? 0xFDu : 0xFFu);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_CHANNEL_STATE, e1 ? 16 : 24), 0xFEu);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_CHANNEL_STATE, 5), 0u);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_CHANNEL_STATE, 32), (ULONG)CONTROL_UNKNOWN);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 1u);
        EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_IS_E1, 0), e1);
    }
    // Addresses are offsets into the instance.
    EXPECT_EQ((UCHAR*)s + Ctl(CTL_KIND_GET, CTL_STACK_COUNTERS, 0), (UCHAR*)s->StackCounters);
    EXPECT_EQ((UCHAR*)s + Ctl(CTL_KIND_GET, CTL_CHANNEL_COUNTERS, 0), (UCHAR*)s->ChannelCounters);
    EXPECT_EQ((UCHAR*)s + Ctl(CTL_KIND_GET, CTL_EVENT_LOG, 0), (UCHAR*)s->EventLog);
    // The call kind takes a call record as its object: Call(7) answers channel 7, while no object
    // answers unknown.
    EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, Call(7), 0), 7u);
    EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, NULL, 0), (ULONG)CONTROL_UNKNOWN);
    EXPECT_EQ(ops.Control(CTL_KIND_CONST, CTL_EVENT_LOG_ENTRIES, NULL, 0), 400u);
    EXPECT_EQ(ops.Control(CTL_KIND_CONST, CTL_HAS_D_CHANNEL, NULL, 0), 1u);
    EXPECT_EQ(ops.Control(CTL_KIND_CONST, CTL_D_CHANNEL_TIMESLOT, NULL, 0), (ULONG)CONTROL_UNKNOWN) << "not a constant";
    EXPECT_EQ(ops.Control(CTL_KIND_GET, CTL_D_CHANNEL_TIMESLOT, NULL, 0), (ULONG)CONTROL_UNKNOWN) << "no instance";
    EXPECT_EQ(ops.Control(CTL_KIND_GET, CTL_HAS_D_CHANNEL, s, 0), 1u) << "constants answer for the instance too";
    // The tick runs the stack's pool under any kind of the instance, never as a constant.
    const struct {
        ULONG kind;
        bool instance;
        ULONG advance;
    } ticks[] = {{CTL_KIND_ACTION, true, 20}, {CTL_KIND_SET, true, 20}, {CTL_KIND_GET, true, 20},
                 {CTL_KIND_CONST, true, 0},   {CTL_NUM_KINDS, true, 0}, {CTL_KIND_ACTION, false, 0}};
    // Every CTL_TICK answers unknown. Only the action, set and get kinds on the instance move the
    // pool's clock, by the 20 passed.
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.kind);
        ULONG now = TmrNow(&s->Pool);
        EXPECT_EQ(ops.Control(t.kind, CTL_TICK, t.instance ? s : NULL, 20), (ULONG)CONTROL_UNKNOWN);
        EXPECT_EQ(TmrNow(&s->Pool) - now, t.advance);
        // The framer's questions, asked alongside, are answered no for the instance, and not at all otherwise.
        for (ULONG q : {CTL_POLL_QUESTION, CTL_FRAMER_INT_QUESTION, CTL_FRAMER_QUESTION, CTL_TX_SIGNALLING_BITS})
            EXPECT_EQ(ops.Control(t.kind, q, t.instance ? s : NULL, 0), t.advance ? 0u : (ULONG)CONTROL_UNKNOWN) << q;
        // Under the instance's kinds, the fresh released instance reports layer-2 state 1.
        EXPECT_EQ(ops.Control(t.kind, CTL_L2_STATE, t.instance ? s : NULL, 0), t.advance ? 1u : (ULONG)CONTROL_UNKNOWN);
    }
}

// The first address from p on where a call record could lie.
unsigned char* Aligned(unsigned char* p)
{
    // Rounds p up to the call record's alignment. With alignment 8 and p ending in 3, it adds (8 -
    // 3) % 8 = 5; an aligned p gets 0.
    return p + (alignof(ISDN_CALL) - (ULONG_PTR)p % alignof(ISDN_CALL)) % alignof(ISDN_CALL);
}

// A call object is taken only where it is one of the instance's records: an image of a
// record (its stack and channel) anywhere else is refused by both entries that take one.
TEST_F(Isdn, ImagesOfCallRecordsAreRefusedAsCallObjects)
{
    // A buffer outside the instance that takes a record's image.
    alignas(ISDN_CALL) static unsigned char outside[sizeof(ISDN_CALL)];
    const struct {
        const char* where;
        unsigned char* (*at)(Isdn* t);
    } cases[] = {
        {"outside the instance", [](Isdn*) { return outside; }},
        {"in the event log", [](Isdn* t) { return Aligned(t->s->EventLog[10]); }},
        {"across two records", [](Isdn* t) { return Aligned((unsigned char*)t->Call(20) + sizeof(ISDN_CALL) / 2); }},
        {"eight bytes into a record", [](Isdn* t) { return (unsigned char*)t->Call(20) + 8; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // Channel 20 is the record the last two places overlap, 21 the one after it, and 5 one
        // elsewhere.
        for (UCHAR channel : {(UCHAR)5, (UCHAR)20, (UCHAR)21}) {
            Make(1, 1);
            unsigned char* at = c.at(this);
            ISDN_CALL image;
            // The image copies a real record, its Stack pointer included, with Cause set to 0x11,
            // so any write of the release's cause 0x22 into it shows.
            std::memcpy(&image, Call(channel), sizeof image);
            image.Cause = 0x11;
            std::memcpy(at, &image, sizeof image);
            EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, at, 0), (ULONG)CONTROL_UNKNOWN);
            EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALLING_NUMBER_LENGTH, at, 0), (ULONG)CONTROL_UNKNOWN);
            // A release request on the image must leave it alone.
            ops.CallRequest(REQUEST_RELEASE, at, NULL, 0x22, 0);
            std::memcpy(&image, at, sizeof image);
            EXPECT_EQ(image.Cause, 0x11) << "the image was taken as a record";
        }
    }
    // The instance's own records are still taken, slots 0 and 31 too, though neither carries
    // calls.
    for (ULONG ch : {0u, 5u, 31u}) EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, Call(ch), 0), ch);
}

// A call object in the instance's last octets, naming the instance as its stack, is
// refused having read no more of it than its stack (the instance is sized exactly, so a
// read of its channel past the end is caught).
TEST_F(Isdn, CallObjectAtTheEndOfTheInstanceIsRefusedReadingOnlyItsStack)
{
    // mem's end then lies on a call record's alignment, so `at` is an aligned address.
    static_assert(sizeof(ISDN_STACK) % alignof(ISDN_CALL) == 0);
    // One pointer back holds only the Stack field. Two hold Stack and ThisLink, with Channel and
    // the rest past the instance's end.
    for (ULONG back : {(ULONG)sizeof(PVOID), 2 * (ULONG)sizeof(PVOID)}) {
        SCOPED_TRACE(back);
        Make(1, 1);
        unsigned char* at = mem.data() + mem.size() - back;
        // Writes the instance's own address as the object's Stack field.
        std::memcpy(at, &s, sizeof s);
        EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, at, 0), (ULONG)CONTROL_UNKNOWN);
        EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALLED_NUMBER_LENGTH, at, 0), (ULONG)CONTROL_UNKNOWN);
        // Must return having read nothing past the instance.
        ops.CallRequest(REQUEST_RELEASE, at, NULL, 0x22, 0);
    }
}

TEST_F(Isdn, VariantProfilesAreCopiedBySwitchVariant)
{
    const struct {
        ULONG variant;
        UCHAR b0, b1, b25, b33;
    } cases[] = {{1, 0x62, 1, 0x66, 0}, {2, 0x65, 1, 0, 0}, {3, 0x65, 0, 0x10, 0}, {4, 0x65, 1, 0x10, 1},
                 {5, 0x65, 1, 0x10, 1}, {9, 0x65, 1, 0x10, 1}};
    for (const auto& c : cases) {
        // No Make between cases: setting the variant copies its profile at once. Variant 9,
        // outside 1 to 5, gets the same bytes as 4 and 5.
        Ctl(CTL_KIND_SET, CTL_SWITCH_VARIANT, c.variant);
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(s->Profile[0], c.b0);
        EXPECT_EQ(s->Profile[1], c.b1);
        EXPECT_EQ(s->Profile[25], c.b25);
        EXPECT_EQ(s->Profile[33], c.b33);
    }
}

TEST_F(Isdn, PutFrameRefusesBeforeSettlingOversizedAndAFullRing)
{
    // Layer 1 up: the D-channel Link goes to connected state, LED mask 0xE0 turns on, and
    // LOG_L1_UP is the first log entry.
    ops.Layer1Indication(TheAdapter, s, 0, LAYER1_ACTIVATED);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"GoToConnectedState"}));
    EXPECT_EQ(rec.leds.back(), (std::pair<ULONG, ULONG>{0xE0, 1}));
    EXPECT_EQ(s->EventLog[0][0], LOG_L1_UP);
    EXPECT_FALSE(Put({0x02, 0x01, 0x7F})) << "before the 100 ms settling time";
    // One 100 ms tick ends settling.
    Ctl(CTL_KIND_ACTION, CTL_TICK, 100);
    Bytes big(255, 0);
    // 255 octets is one more than ISDN_MAX_FRAME; the 254 that follow are taken.
    EXPECT_FALSE(Put(big));
    big.resize(254);
    EXPECT_TRUE(Put(big));
    // With the 254-octet frame, these make 49 waiting frames (ISDN_RX_RING_MAX_WAITING), as many
    // as the 50-slot ring takes.
    for (int i = 1; i < 49; i++) EXPECT_TRUE(Put({0x02, 0x03, 0x01, 0x00})) << i;
    EXPECT_FALSE(Put({0x02, 0x03, 0x01, 0x00})) << "the 50th waiting frame";
    // A tick consumes exactly one frame, freeing room for one more.
    Run(20);
    EXPECT_TRUE(Put({0x02, 0x03, 0x01, 0x00})) << "one frame taken per tick";

    rec.calls.clear();
    ops.Layer1Indication(TheAdapter, s, 0, LAYER1_DEACTIVATED);
    // Layer 1 down makes 32 upcalls in all, with channels 0 and 31 among those taken out of
    // service.
    EXPECT_EQ(Count("OutOfService 0") + Count("OutOfService 31"), 2u);
    EXPECT_EQ(rec.calls.size(), 32u);
    EXPECT_EQ(rec.leds.back(), (std::pair<ULONG, ULONG>{0xE0, 0}));
    EXPECT_FALSE(Put({0x02, 0x01, 0x7F}));
}

TEST_F(Isdn, EventLogWrapsAndKeepsTheEndMarkerAfterTheNewest)
{
    // 401 entries into 400: the last lands in entry 0 and the index moves to 1.
    for (int i = 0; i < 401; i++) IsdnLog(s, (UCHAR)(1 + i % 3), NULL, 0);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_EVENT_LOG_INDEX, 0), 1u);
    // The end marker goes in the entry after the newest.
    EXPECT_EQ(s->EventLog[1][0], LOG_END_MARKER);
    Bytes data(150, 0xAB);
    // 150 data bytes are cut to the entry's 99 (ISDN_EVENT_LOG_DATA), after the code byte.
    IsdnLog(s, 0x0D, data.data(), (ULONG)data.size());
    EXPECT_EQ(s->EventLog[1][99], 0xAB) << "99 data bytes kept";
    EXPECT_EQ(s->EventLog[2][0], LOG_END_MARKER) << "no overrun into the next entry";
}

// Stopping a call's timer drops the expiry it already queued, and no other event, wherever
// in the ring the queue lies.
TEST_F(Isdn, StoppingACallTimerDropsOnlyThatCallsQueuedExpiry)
{
    // The codes the pool posts on expiry come from the instance's TimerEvent table.
    const ULONG t9 = s->TimerEvent[ISDN_TMR_T9], t4 = s->TimerEvent[ISDN_TMR_T4];
    // Starting at 254, the four posts take positions 254, 255, 0 and 1, so the last lies past the
    // ring's end; starting at 255, the ring wraps after the first post.
    for (ULONG start : {0u, 100u, 254u, 255u}) {
        SCOPED_TRACE("queue starting at " + std::to_string(start));
        // Empties the queue by hand, to place it anywhere in the ring.
        std::memset(s->Events, 0, sizeof s->Events);
        s->EventRead = s->EventWrite = start;
        s->EventCount = 0;
        // Expiries as the pool posts them: call 5's T9 twice (the second past the ring's
        // end when the queue starts near it), call 6's T9, call 5's T4.
        ASSERT_TRUE(IsdnPostEvent(s, t9, Call(5), 0));
        ASSERT_TRUE(IsdnPostEvent(s, t9, Call(6), 0));
        ASSERT_TRUE(IsdnPostEvent(s, t4, Call(5), 0));
        ASSERT_TRUE(IsdnPostEvent(s, t9, Call(5), 0));
        IsdnTimerStop(s, ISDN_TMR_T9, Call(5));
        std::vector<std::pair<ULONG, ISDN_CALL*>> left;
        // Walks EventCount positions from the start, purged ones included, and keeps those still
        // in use.
        for (ULONG n = 0; n < s->EventCount; n++) {
            const ISDN_EVENT& e = s->Events[(start + n) % ISDN_EVENT_QUEUE_SIZE];
            if (e.InUse) left.push_back({e.Code, e.Call});
        }
        EXPECT_EQ(left, (std::vector<std::pair<ULONG, ISDN_CALL*>>{{t9, Call(6)}, {t4, Call(5)}}));
        EXPECT_EQ(s->EventCount, 4u) << "purged positions stay in the ring until read";
    }
}

// The expiries wait in the queue while layer 3 declines to run them (the transmit store is
// full): each run takes them out and puts them back at the tail, past the ring's end. Stopping
// a call's timer then still finds its expiry, and only its own.
TEST_F(Isdn, StoppingACallTimerDropsItsExpiryAfterRunsPutItBack)
{
    const ULONG t9 = s->TimerEvent[ISDN_TMR_T9];
    // The queue starts at 250, so putting expiries back at the tail soon passes 255.
    std::memset(s->Events, 0, sizeof s->Events);
    s->EventRead = s->EventWrite = 250;
    s->EventCount = 0;
    s->QueuedExpiries = 0;
    ASSERT_TRUE(IsdnPostEvent(s, t9, Call(5), 0));
    ASSERT_TRUE(IsdnPostEvent(s, 0x21, NULL, 0));  // of no class: run and dropped
    ASSERT_TRUE(IsdnPostEvent(s, t9, Call(6), 0));
    // A full transmit store makes layer 3 decline the expiries, and each run puts them back.
    s->L2.TxFull = 1;
    for (int run = 0; run < 5; run++) IsdnRunEvents(s);  // the ring wraps under the declined expiries
    ASSERT_EQ(s->EventCount, 2u) << "the two expiries wait";
    IsdnTimerStop(s, ISDN_TMR_T9, Call(5));
    std::vector<ISDN_CALL*> left;
    // Walks from the read position, where the runs left it.
    for (ULONG n = 0, i = s->EventRead; n < s->EventCount; n++, i = (i + 1) % ISDN_EVENT_QUEUE_SIZE)
        if (s->Events[i].InUse) left.push_back(s->Events[i].Call);
    EXPECT_EQ(left, (std::vector<ISDN_CALL*>{Call(6)}));
    IsdnTimerStop(s, ISDN_TMR_T9, Call(6));
    left.clear();
    for (ULONG n = 0, i = s->EventRead; n < s->EventCount; n++, i = (i + 1) % ISDN_EVENT_QUEUE_SIZE)
        if (s->Events[i].InUse) left.push_back(s->Events[i].Call);
    EXPECT_TRUE(left.empty());
    // Opens the store again for the rest of the fixture.
    s->L2.TxFull = 0;
}

// ---- LAPD ----

TEST_F(Isdn, TimerThreeAsksForATeiThenSabmeOnItAndUaBringsTheLinkUp)
{
    Layer1Up();
    // Together with Layer1Up's 120 ms, this makes 60 020 ms with no frame; the next 200 ms bring
    // the first identity request.
    Run(59900);
    EXPECT_TRUE(rec.sent.empty());
    Run(200);
    ASSERT_EQ(rec.sent.size(), 1u);
    // FC FF 03 0F is SAPI 63 as our command, TEI 127, UI, management entity. Then come reference
    // 0x0001, message 01 (identity request) and Ai 0xFF.
    EXPECT_EQ(rec.sent[0], (Bytes{0xFC, 0xFF, 0x03, 0x0F, 0x00, 0x01, 0x01, 0xFF})) << "identity request, any TEI";
    rec.sent.clear();
    Run(1500);
    EXPECT_TRUE(rec.sent.empty()) << "nothing until the network answers";
    AssignTei(5);
    ASSERT_EQ(rec.sent.size(), 1u);
    // SABME with P = 1 to TEI 5: 0x0B = 5 << 1 | 1.
    EXPECT_EQ(rec.sent[0], (Bytes{0x00, 0x0B, 0x7F})) << "SABME on TEI 5";
    ASSERT_TRUE(Put({0x00, 0x0B, 0x73}));  // UA, F = 1
    Run(40);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
    // The link coming up turns LED mask 0xC0 on.
    EXPECT_EQ(rec.leds.back(), (std::pair<ULONG, ULONG>{0xC0, 1}));
}

TEST_F(Isdn, UnansweredSabmeIsRepeatedN200TimesThenTheLinkIsReleased)
{
    Layer1Up();
    // Past the 60 s wait for the identity request, then TEI 0 is assigned.
    Run(60100);
    AssignTei(0);
    // 5 s covers the first SABME, three repetitions on T200, and the release after the last.
    Run(5000);
    size_t sabmes = 0;
    for (const Bytes& f : rec.sent) sabmes += f == Bytes{0x00, 0x01, 0x7F};
    EXPECT_EQ(sabmes, 4u) << "first SABME and N200 = 3 repetitions";
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 1u);
    EXPECT_EQ(rec.leds.back(), (std::pair<ULONG, ULONG>{0xC0, 0}));
}

TEST_F(Isdn, WindowOfSevenHoldsTheEighthFrameUntilAcknowledged)
{
    Up();
    // Eight STATUS messages queued on call 1 with cause 0x1E.
    for (int i = 0; i < 8; i++) ASSERT_TRUE(IsdnSendMessage(s, Call(1), MT_STATUS, 0x1E));
    Run(400);
    auto m = Sent();
    EXPECT_EQ(m.size(), 7u);
    // RR response acknowledging N(S) 0, which frees one place in the window for the eighth.
    ASSERT_TRUE(Put({0x00, 0x01, 0x01, 0x02}));  // RR response N(R) = 1
    Run(60);
    rec.sent.clear();
    Run(60);
    // N(R) = 8 (0x10 = 8 << 1) acknowledges all eight.
    ASSERT_TRUE(Put({0x00, 0x01, 0x01, 0x10}));  // N(R) = 8
    Run(100);
    EXPECT_EQ(s->L2.VS, 8);
    EXPECT_EQ(s->L2.VA, 8);
}

TEST_F(Isdn, SequenceNumbersWrapFrom127To0)
{
    Up();
    // Each round, our STATUS goes out and is acknowledged by RR with N(R) = V(S). Then the
    // network's STATUS ENQUIRY is answered by another STATUS, so two of our I-frames go out per
    // round.
    for (int i = 0; i < 130; i++) {
        ASSERT_TRUE(IsdnSendMessage(s, Call(1), MT_STATUS, 0x1E));
        Run(20);
        UCHAR nr = s->L2.VS;
        ASSERT_TRUE(Put({0x00, 0x01, 0x01, (UCHAR)(nr << 1)}));
        NetI(Msg(MT_STATUS_ENQUIRY, 0x7777, false));  // answered by STATUS for an unknown call
        Run(40);
    }
    // 130 network I-frames leave V(R) at 130 mod 128 = 2.
    EXPECT_EQ(s->L2.VR, 130 % 128);
    // 260 of ours leave V(S) at 260 mod 128 = 4.
    EXPECT_LT(s->L2.VS, 20);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
}

TEST_F(Isdn, T200ExpiryEnquiresAndTheAnswerRetransmitsFromNr)
{
    Up();
    ASSERT_TRUE(IsdnSendMessage(s, Call(1), MT_STATUS, 0x1E));
    Run(20);
    auto first = rec.sent;
    ASSERT_EQ(first.size(), 1u);
    rec.sent.clear();
    // About a second with no acknowledgement lets T200 expire.
    Run(1060);
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent[0], (Bytes{0x00, 0x01, 0x01, 0x01})) << "RR command, P = 1";
    rec.sent.clear();
    ASSERT_TRUE(Put({0x00, 0x01, 0x01, 0x01}));  // RR response F = 1, N(R) = 0
    Run(60);
    ASSERT_FALSE(rec.sent.empty());
    // Control octet 0x00 is N(S) = 0, the frame at V(A) sent again.
    EXPECT_EQ(rec.sent[0][2], 0x00) << "the I-frame again with N(S) = 0";
    EXPECT_EQ(Bytes(rec.sent[0].begin() + 4, rec.sent[0].end()), Bytes(first[0].begin() + 4, first[0].end()));
}

TEST_F(Isdn, RejRetransmitsFromItsNr)
{
    Up();
    // N(S) 0, 1 and 2 go out.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(IsdnSendMessage(s, Call(1), MT_STATUS, 0x1E));
    Run(100);
    rec.sent.clear();
    ASSERT_TRUE(Put({0x00, 0x01, 0x09, 0x02}));  // REJ response N(R) = 1
    Run(100);
    std::vector<UCHAR> ns;
    for (const Bytes& f : rec.sent)
        if (f[0] == 0x00 && (f[2] & 1) == 0) ns.push_back(f[2] >> 1);
    // The frames from N(R) = 1 on are sent again: 1 and 2.
    EXPECT_EQ(ns, (std::vector<UCHAR>{1, 2}));
    EXPECT_EQ(s->StackCounters[CNT_REJ_RECEIVED], 1u);
}

TEST_F(Isdn, OutOfSequenceIFrameGetsOneRejAndPollIsAnswered)
{
    Up();
    Bytes m = Msg(MT_STATUS_ENQUIRY, 0x1234, false);
    Bytes f = {0x02, 0x01, 0x02, 0x00};  // N(S) = 1 while V(R) = 0
    f.insert(f.end(), m.begin(), m.end());
    ASSERT_TRUE(Put(f));
    Run(40);
    // The same frame again finds a REJ already out and draws no second one.
    ASSERT_TRUE(Put(f));
    Run(40);
    size_t rejs = 0;
    for (const Bytes& x : rec.sent) rejs += x.size() == 4 && x[2] == 0x09;
    EXPECT_EQ(rejs, 1u);
    // Neither copy reached layer 3.
    EXPECT_EQ(s->L2.VR, 0);
    rec.sent.clear();
    ASSERT_TRUE(Put({0x02, 0x01, 0x01, 0x01}));  // RR command P = 1
    Run(40);
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent[0], (Bytes{0x02, 0x01, 0x01, 0x01})) << "RR response F = 1";
}

TEST_F(Isdn, MalformedFramesNeverReachLayer3)
{
    // logged is the code of the frame's own log entry; relinks says whether an error procedure is
    // logged after it.
    struct Case {
        const char* name;
        Bytes frame;
        UCHAR logged;     // event-log code of the frame, 0: none
        bool relinks;     // the error procedure re-establishes
    };
    Bytes longI = {0x02, 0x01, 0x00, 0x00};
    // Four header octets and 77 message octets: one past L2_MAX_RX_IFRAME.
    longI.resize(81, 0x08);
    // In order: cut to two octets; too long; N(R) 5 (0x0A >> 1) while V(S) is 0; an S-frame with a
    // fifth octet; TEI 2 (0x05 >> 1); SAPI 16 (0x42 >> 2); and first address octet with its
    // extension bit set. The first four are logged and re-establish the link. The last three draw
    // no error procedure.
    const Case cases[] = {
        {"two bytes", {0x02, 0x01}, LOG_SHORT_FRAME, true},
        {"I-frame of 81 bytes", longI, LOG_I_RECEIVED, true},
        {"N(R) beyond V(S)", {0x02, 0x01, 0x00, 0x0A, 0x08, 0x02, 0x00, 0x01, 0x75}, LOG_I_RECEIVED, true},
        {"RR of five bytes", {0x02, 0x01, 0x01, 0x00, 0x00}, LOG_SU_RECEIVED, true},
        {"other TEI", {0x02, 0x05, 0x00, 0x00, 0x08, 0x02, 0x00, 0x01, 0x75}, 0, false},
        {"SAPI 16", {0x42, 0x01, 0x00, 0x00, 0x08, 0x02, 0x00, 0x01, 0x75}, 0, false},
        {"bad address extension", {0x03, 0x01, 0x00, 0x00}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(1, 1);
        Up();
        // The log position before the frame, where its own entry lands.
        ULONG log = s->EventLogIndex;
        ASSERT_TRUE(Put(c.frame));
        Run(60);
        EXPECT_EQ(s->L2.VR, 0) << "nothing passed to layer 3";
        EXPECT_TRUE(Sent().empty()) << "no layer-3 answer";
        if (c.logged) { EXPECT_EQ(s->EventLog[log][0], c.logged); }
        bool sabme = false;
        // 60 more ms let the error procedure run.
        Run(60);
        for (ULONG i = log; i < s->EventLogIndex; i++) sabme |= s->EventLog[i][0] == LOG_L2_ERROR;
        EXPECT_EQ(sabme, c.relinks);
    }
}

TEST_F(Isdn, TeiManagementFrameBecomesUpperEventWhateverTheTei)
{
    Up();
    // Clears TeiAssigned and opens a TEI procedure with reference 0x1234 by hand, so the answer
    // below matches a running request.
    s->L2.TeiAssigned = 0;
    s->L2.Flags |= L2F_TEI_PROCEDURE;
    s->L2.TeiReference = 0x1234;
    ASSERT_TRUE(Put({0xFE, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x02, 0x0B}));  // identity assigned, TEI 5
    Run(60);
    EXPECT_EQ(s->L2.Tei, 5);
    EXPECT_TRUE(s->L2.TeiAssigned);
}

TEST_F(Isdn, IFrameOfExactlyTheLimitIsStoredWithoutTouchingItsNeighbours)
{
    // STATUS ENQUIRY for an unknown call, padded with an element the stack skips to
    // the 80-byte limit; its last octet is not zero.
    Bytes m = Msg(MT_STATUS_ENQUIRY, 0x1234, false, {0x7E, 69});
    // 5 header octets plus IE 7E with length 69, whose contents are filled 0xEE, make 76. The
    // I-frame's 4 header octets bring it to exactly 80.
    m.resize(76, 0xEE);
    // Slot 0, and slot 15, the last, whose next slot is slot 0 again.
    for (ULONG first : {0u, ULONG(L2_RX_SLOTS - 1)}) {
        SCOPED_TRACE(first);
        Make(1, 1);
        Up();
        // Sets by hand the receive-store slot taken next.
        s->L2.RxIndex = first;
        netVS = 0;
        Bytes f = {0x02, 0x01, 0x00, 0x00};
        f.insert(f.end(), m.begin(), m.end());
        ASSERT_EQ(f.size(), size_t(L2_MAX_RX_IFRAME));
        ASSERT_TRUE(Put(f));
        Run(100);
        EXPECT_EQ(s->L2.VR, 1) << "taken for layer 3";
        // Its length byte stays as the zeroed instance left it.
        EXPECT_EQ(s->L2.RxStore[(first + 1) % L2_RX_SLOTS][0], 0) << "the next slot's length byte";
        // Layer 3 handed every slot back after decoding.
        for (ULONG k = 0; k < L2_RX_SLOTS; k++) EXPECT_EQ(s->L2.RxBusy[k], 0) << "slot " << k;
        auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][4], MT_STATUS) << "the whole message was decoded";
    }
}

// Every length a frame may have is copied octet for octet, reading nothing past the
// source (sized exactly, so an over-read is caught) and writing nothing past the copy.
TEST(IsdnCopy, CopiesEveryLengthExactlyAndNothingBeyond)
{
    // 0 to 255 takes every branch: 1, 2 to 3, 4 to 7, 8 to 15, and 16 on, multiples of 16
    // included. For 20, the loop copies octets 0 to 15 and the tail 4 to 19.
    for (ULONG n = 0; n <= ISDN_RX_RING_SLOT_SIZE; n++) {
        SCOPED_TRACE(n);
        Bytes in(n);
        for (ULONG i = 0; i < n; i++) in[i] = (UCHAR)(i * 7 + 1);
        // 16 guard octets of 0xEE on each side catch any write outside the copy.
        Bytes out(n + 32, 0xEE);
        IsdnCopy(out.data() + 16, in.data(), n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(16, 0xEE)) << "before the copy";
        EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 16 + n), in);
        EXPECT_EQ(Bytes(out.begin() + 16 + n, out.end()), Bytes(16, 0xEE)) << "after the copy";
    }
}

// The store takes an I-frame of any length whole: every octet in place, nothing of the
// slot past it or of the next slot written.
TEST_F(Isdn, IFramesOfEveryLengthAreStoredWhole)
{
    // Lengths on either side of IsdnCopy's 8, 16, 32 and 48 boundaries, up to the 80-octet limit.
    for (ULONG length : {4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 79u, 80u}) {
        SCOPED_TRACE(length);
        Make(1, 1);
        Up();
        const ULONG slot = s->L2.RxIndex;
        // Every slot filled with 0xEE, so any octet written beyond the frame shows.
        std::memset(s->L2.RxStore, 0xEE, sizeof s->L2.RxStore);
        // In sequence: N(S) = V(R) and N(R) = V(S).
        Bytes f = {0x02, 0x01, (UCHAR)(s->L2.VR << 1), (UCHAR)(s->L2.VS << 1)};
        for (ULONG i = 4; i < length; i++) f.push_back((UCHAR)(0x10 + i));
        // Called directly, with no tick to run layer 3, so the slot stays marked busy.
        IsdnL2Receive(s, f.data(), (ULONG)f.size());
        ASSERT_EQ(s->L2.RxBusy[slot], 1) << "taken for layer 3";
        // Length byte first, then the frame whole, header included.
        EXPECT_EQ(s->L2.RxStore[slot][0], length);
        EXPECT_EQ(Bytes(s->L2.RxStore[slot] + 1, s->L2.RxStore[slot] + 1 + length), f);
        for (ULONG i = 1 + length; i < L2_RX_SLOT_SIZE; i++) EXPECT_EQ(s->L2.RxStore[slot][i], 0xEE) << "octet " << i;
        EXPECT_EQ(s->L2.RxStore[(slot + 1) % L2_RX_SLOTS][0], 0xEE) << "the next slot";
    }
}

TEST_F(Isdn, FrameForTeiZeroIsTakenWhenNoTeiIsAssigned)
{
    Layer1Up();
    EXPECT_FALSE(s->L2.TeiAssigned);
    ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));  // SABME, TEI 0
    Run(40);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
    // UA with F = 1, answered on TEI 0.
    EXPECT_EQ(rec.sent.back(), (Bytes{0x02, 0x01, 0x73}));
    // Identity removed: the link drops; the network's next SABME on TEI 0 brings it back.
    rec.sent.clear();
    // Identity remove (06) naming TEI 0 (Ai 0x01).
    ASSERT_TRUE(Put({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x06, 0x01}));
    Run(40);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 1u);
    EXPECT_FALSE(s->L2.TeiAssigned);
    ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));
    Run(40);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent.back(), (Bytes{0x02, 0x01, 0x73}));
    // A frame for another TEI is still not taken.
    Make(1, 1);
    Layer1Up();
    // A SABME for TEI 2 (0x05 >> 1) gets no answer and assigns nothing.
    ASSERT_TRUE(Put({0x02, 0x05, 0x7F}));
    Run(40);
    EXPECT_FALSE(s->L2.TeiAssigned);
    EXPECT_TRUE(rec.sent.empty());
}

TEST_F(Isdn, FrameErrorIsAnsweredByFrmrBeforeTheLinkIsEstablishedAgain)
{
    Up();
    ASSERT_TRUE(Put({0x02, 0x01, 0x01, 0x00, 0x00}));  // RR of five bytes
    Run(100);
    ASSERT_GE(rec.sent.size(), 2u);
    // Our FRMR as a response (address 02 01, control 0x87) with five information octets, followed
    // by our SABME with P = 1.
    EXPECT_EQ(rec.sent[0], (Bytes{0x02, 0x01, 0x87, 0x01, 0x00, 0x00, 0x00, 0x01})) << "FRMR with its five bytes";
    EXPECT_EQ(rec.sent[1], (Bytes{0x00, 0x01, 0x7F})) << "then SABME";
}

// After the FRMR both ends establish at once: each answers the other's SABME with UA and
// the link stays multiple-frame established (the UA to ours is only reported). Frames
// flow both ways, the network's poll is answered RR, not DM, and T203 polls as usual.
TEST_F(Isdn, CrossingSabmesAfterAFrameErrorLeaveTheLinkEstablished)
{
    Up();
    ASSERT_TRUE(Put({0x02, 0x01}));  // a frame cut to two octets
    Run(100);
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(rec.sent[0][2], 0x87) << "FRMR";
    EXPECT_EQ(rec.sent[1], (Bytes{0x00, 0x01, 0x7F})) << "then SABME, P = 1";
    rec.sent.clear();
    ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));  // the network's SABME, crossing ours
    Run(40);
    ASSERT_TRUE(Put({0x00, 0x01, 0x73}));  // its UA to ours
    Run(40);
    EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0x02, 0x01, 0x73}})) << "UA, F = 1, and nothing else";
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
    rec.sent.clear();

    NetI(Msg(MT_STATUS_ENQUIRY, 0x7777, false));
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_STATUS);
    // RR command with P = 1, acknowledging everything we sent.
    ASSERT_TRUE(Put({0x02, 0x01, 0x01, (UCHAR)(s->L2.VS << 1 | 1)}));  // RR command, P = 1
    Run(40);
    EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0x02, 0x01, 0x01, 0x03}})) << "RR response, F = 1, N(R) = 1";
    rec.sent.clear();
    // 10.1 s with no traffic lets T203 expire.
    Run(10100);
    EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0x00, 0x01, 0x01, 0x03}})) << "T203: RR command, P = 1";
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
}

TEST_F(Isdn, UnexpectedUaIsReportedAndDiscWhileEstablishingIsAnsweredDm)
{
    Up();
    ULONG log = s->EventLogIndex;
    ASSERT_TRUE(Put({0x00, 0x01, 0x73}));  // UA, F = 1, in the established state
    Run(100);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
    EXPECT_TRUE(rec.sent.empty()) << "no FRMR, no SABME";
    bool reported = false;
    for (ULONG i = log; i < s->EventLogIndex; i++) reported |= s->EventLog[i][0] == LOG_L2_ERROR;
    EXPECT_TRUE(reported);

    Make(1, 1);
    Layer1Up();
    // Past the identity request: TEI 0 is assigned, and our SABME waits for its UA.
    Run(60100);
    AssignTei(0);
    ASSERT_EQ(rec.sent.back(), (Bytes{0x00, 0x01, 0x7F}));
    rec.sent.clear();
    ASSERT_TRUE(Put({0x02, 0x01, 0x53}));  // DISC, P = 1
    Run(40);
    ASSERT_EQ(rec.sent.size(), 1u);
    EXPECT_EQ(rec.sent[0], (Bytes{0x02, 0x01, 0x1F})) << "DM, F = 1";
    // The DM does not end establishment: layer 3 still sees awaiting establishment, and the UA
    // that follows completes it.
    EXPECT_EQ(s->L2.L3State, (ULONG)L2_AWAITING_ESTABLISHMENT);
    ASSERT_TRUE(Put({0x00, 0x01, 0x73}));
    Run(40);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 4u);
}

// ---- layer 3 messages ----

TEST_F(Isdn, BuiltMessagesDecodeBackThroughTheIeTable)
{
    // Record 3 with reference 0x0123 and flag 0x80, the flag the network puts in its messages; the
    // messages we build for it carry flag 0.
    ISDN_CALL* c = Call(3);
    c->CallRef = 0x0123;
    c->CallRefLen = 2;
    c->CallRefFlag = 0x80;
    // State 10, which STATUS reports.
    c->State = 10;
    c->OutNumber[0] = 4;
    std::memcpy(c->OutNumber + 1, "5551", 4);
    struct Case {
        UCHAR type, cause, bearer;
    } cases[] = {{MT_SETUP, 0, 0},  {MT_SETUP, 0, 1},      {MT_SETUP, 0, 2}, {MT_CONNECT, 0, 1},
                 {MT_ALERTING, 0, 1}, {MT_DISCONNECT, 0x11, 1}, {MT_RELEASE, 0x10, 1}, {MT_RELEASE_COMPLETE, 0x51, 1},
                 {MT_STATUS, 0x1E, 1}, {MT_CONNECT_ACK, 0, 1}, {MT_INFORMATION, 0, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << (int)k.type << " bearer " << (int)k.bearer);
        ISDN_TX_ARGS a;
        // Bearer codes 0, 1 and 2 for SETUP; 1 for the others.
        c->BearerCode = k.bearer;
        IsdnArgsForCall(s, c, k.type, &a);
        a.Cause = k.cause;
        UCHAR out[64];
        // Room L2_MAX_MESSAGE = 40 - 1 - 4 = 35, what a transmit slot holds, not the array's 64.
        ULONG n = IsdnBuildMessage(s, &a, out, L2_MAX_MESSAGE);
        ASSERT_GT(n, 4u);
        ISDN_RX_MSG m;
        UCHAR err;
        ASSERT_TRUE(IsdnParseMessage(s, out, n, &m, &err));
        EXPECT_EQ(err, 0);
        EXPECT_EQ(m.Type, k.type);
        EXPECT_EQ(m.CrValue, 0x0123);
        EXPECT_EQ(m.CrFlag, 0x00) << "we originated the call";
        if (k.cause) { EXPECT_EQ(m.CauseValue, k.cause); }
        if (k.type == MT_SETUP) {
            EXPECT_EQ(m.BearerCode, k.bearer);
            EXPECT_TRUE(m.HasChannel);
            // SETUP names the record's own slot as preferred, not exclusive.
            EXPECT_EQ(m.Channel, 3);
            EXPECT_FALSE(m.ChannelExclusive);
            ASSERT_EQ(m.CalledLen, 4);
            EXPECT_EQ(std::string((const char*)m.CalledDigits, 4), "5551");
        }
        if (k.type == MT_STATUS) { EXPECT_EQ(m.CallState, 10); }
        // CONNECT and ALERTING name the channel exclusively.
        if (k.type == MT_CONNECT || k.type == MT_ALERTING) { EXPECT_TRUE(m.ChannelExclusive); }
    }
}

// Lookups by identifier and by message type land on the table's own rows, and only there.
TEST_F(Isdn, IeAndMessageLookupsFindEveryTableRow)
{
    for (ULONG i = 0; i < IsdnIeTableSize; i++) {
        SCOPED_TRACE(IsdnIeTable[i].Name);
        EXPECT_EQ(IsdnFindIeDef(IsdnIeTable[i].Id), &IsdnIeTable[i]);
    }
    for (ULONG i = 0; i < IsdnMsgTableSize; i++) {
        SCOPED_TRACE(IsdnMsgTable[i].Name);
        EXPECT_EQ(IsdnFindMsgDef(IsdnMsgTable[i].Pd, IsdnMsgTable[i].Type), &IsdnMsgTable[i]);
    }
    ULONG ies = 0, q931 = 0, maintenance = 0;
    // Every identifier and every type is tried, so a lookup for anything outside the table must
    // find no row.
    for (ULONG id = 0; id < 256; id++) ies += IsdnFindIeDef((UCHAR)id) != NULL;
    for (ULONG t = 0; t < 256; t++) {
        q931 += IsdnFindMsgDef(PD_Q931, (UCHAR)t) != NULL;
        maintenance += IsdnFindMsgDef(PD_MAINTENANCE, (UCHAR)t) != NULL;
        // Discriminator 0x41 matches no row for any type.
        EXPECT_EQ(IsdnFindMsgDef(0x41, (UCHAR)t), nullptr);
    }
    EXPECT_EQ(ies, IsdnIeTableSize);
    EXPECT_EQ(q931 + maintenance, IsdnMsgTableSize);
    // Two rows carry the maintenance discriminator 03.
    EXPECT_EQ(maintenance, 2u);
}

// Every message of the table is built with the IEs its row names for building, in the
// row's order: those before its end mark, not marked as taken on receipt only, whose IE
// row can build them. Arguments are chosen so that every such IE is built.
TEST_F(Isdn, EveryMessageIsBuiltWithTheIesItsRowNames)
{
    const UCHAR receiptOnly = 2;  // the message table's mark of an IE it never builds
    // Length byte 3, then three digits.
    const UCHAR number[] = {3, '5', '5', '1'};
    for (ULONG r = 0; r < IsdnMsgTableSize; r++) {
        const ISDN_MSG_DEF& d = IsdnMsgTable[r];
        SCOPED_TRACE(d.Name);
        // Zeroed, then every field an IE may need is given a non-zero value.
        ISDN_TX_ARGS a{};
        a.Pd = d.Pd;
        a.Type = d.Type;
        a.Cause = 0x10;
        a.Channel = 5;
        a.Exclusive = 1;
        a.BearerCode = 1;
        a.CrLen = 2;
        a.CrValue = 7;
        a.Number = number;
        UCHAR out[L2_MAX_MESSAGE];
        ULONG n = IsdnBuildMessage(s, &a, out, sizeof out);
        ASSERT_GE(n, 5u);
        Bytes built, expected;
        // Collects each built IE's identifier from offset 5 on: one octet for those with bit 8
        // set, and id, length and contents for the others.
        for (ULONG p = 5; p < n; p += (out[p] & 0x80) ? 1 : 2 + out[p + 1]) built.push_back(out[p]);
        for (const ISDN_MSG_IE& ie : d.Ies) {
            if (ie.Id == 0) break;
            const ISDN_IE_DEF* def = IsdnFindIeDef(ie.Id);
            if (!(ie.Flags & receiptOnly) && def != NULL && def->Transmit != NULL) expected.push_back(ie.Id);
        }
        EXPECT_EQ(built, expected);
    }
}

TEST_F(Isdn, CalledNumberCodingFollowsTheVariant)
{
    const struct {
        ULONG variant;
        const char* digits;
        Bytes ie;
    } cases[] = {
        {1, "5551234", {0x70, 0x08, 0xC1, '5', '5', '5', '1', '2', '3', '4'}},
        {1, "6135551234", {0x70, 0x0B, 0xA1, '6', '1', '3', '5', '5', '5', '1', '2', '3', '4'}},
        {4, "6135551234", {0x70, 0x0B, 0x80, '6', '1', '3', '5', '5', '5', '1', '2', '3', '4'}},
        {5, "123", {0x70, 0x04, 0x80, '1', '2', '3', 0x80}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.digits);
        // A fresh instance per case, since the variant sets the profile the coding follows.
        Make(1, k.variant);
        ISDN_CALL* c = Call(2);
        c->OutNumber[0] = (UCHAR)std::strlen(k.digits);
        std::memcpy(c->OutNumber + 1, k.digits, c->OutNumber[0]);
        ISDN_TX_ARGS a;
        IsdnArgsForCall(s, c, MT_SETUP, &a);
        UCHAR out[64];
        ULONG n = IsdnBuildMessage(s, &a, out, L2_MAX_MESSAGE);
        ASSERT_GT(n, 0u);
        Bytes m(out, out + n);
        // The called-number IE, with whatever the variant puts after it, is the message's tail.
        // Variant 1 gives octet 3 as 0xC1 for seven digits and 0xA1 for ten; variant 4 gives 0x80;
        // variant 5 leaves one octet 0x80 after the IE.
        size_t at = m.size() - k.ie.size();
        EXPECT_EQ(Bytes(m.begin() + at, m.end()), k.ie);
    }
}

TEST_F(Isdn, MalformedMessagesAreDroppedOrAnsweredAsTheRulesSay)
{
    struct Case {
        const char* name;
        Bytes msg;
        UCHAR answerType;  // 0: no answer
        UCHAR cause;
    };
    // Bearer capability 04 02 88 90.
    const Bytes bc = {0x04, 0x02, 0x88, 0x90};
    auto setup = [&](Bytes chan) {
        Bytes ies = bc;
        ies.insert(ies.end(), chan.begin(), chan.end());
        return Msg(MT_SETUP, 0x21, false, ies);
    };
    // The four header cases draw no answer. The rest draw RELEASE COMPLETE: 0x60 with no bearer;
    // 0x64 for channel 16 (0x90, the E1 D channel), channel 40 (0xA8), a length running past the
    // end, or an unknown capability; 0x58 for the video bearer; 0x51 for the empty cause and for
    // ALERTING of an unknown call; 0x10 for RELEASE of an unknown call.
    const Case cases[] = {
        {"header cut short", {0x08, 0x02, 0x00}, 0, 0},
        {"call reference of 3 octets", {0x08, 0x03, 0x00, 0x00, 0x01, 0x05}, 0, 0},
        {"call reference length with upper nibble", {0x08, 0x12, 0x00, 0x01, 0x05}, 0, 0},
        {"discriminator 09", {0x09, 0x02, 0x00, 0x01, 0x05}, 0, 0},
        {"SETUP without bearer", Msg(MT_SETUP, 0x21, false, {0x18, 0x03, 0xA9, 0x83, 0x85}), MT_RELEASE_COMPLETE, 0x60},
        {"SETUP for the D channel", setup({0x18, 0x03, 0xA9, 0x83, 0x90}), MT_RELEASE_COMPLETE, 0x64},
        {"SETUP for channel 40", setup({0x18, 0x03, 0xA9, 0x83, 0xA8}), MT_RELEASE_COMPLETE, 0x64},
        {"SETUP whose IE runs past the end", setup({0x18, 0x09, 0xA9, 0x83}), MT_RELEASE_COMPLETE, 0x64},
        {"SETUP with unknown capability", Msg(MT_SETUP, 0x21, false, {0x04, 0x02, 0x8A, 0x90, 0x18, 0x03, 0xA9, 0x83, 0x85}),
         MT_RELEASE_COMPLETE, 0x64},
        {"SETUP with misplaced-free video bearer", Msg(MT_SETUP, 0x21, false, {0x04, 0x02, 0x98, 0x90, 0x18, 0x03, 0xA9, 0x83, 0x85}),
         MT_RELEASE_COMPLETE, 0x58},
        {"cause with octet 3a but no value", Msg(MT_DISCONNECT, 0x21, false, {0x08, 0x02, 0x00, 0x80}), MT_RELEASE_COMPLETE, 0x51},
        {"ALERTING for an unknown call", Msg(MT_ALERTING, 0x55, true), MT_RELEASE_COMPLETE, 0x51},
        {"RELEASE for an unknown call", Msg(MT_RELEASE, 0x55, true, {0x08, 0x02, 0x80, 0x90}), MT_RELEASE_COMPLETE, 0x10},
        {"RELEASE COMPLETE for an unknown call", Msg(MT_RELEASE_COMPLETE, 0x55, true), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(1, 1);
        // Offers would be bound to L(4); no case may get as far as offering the call.
        rec.boundLink = L(4);
        Up();
        NetI(c.msg);
        auto out = Sent();
        if (c.answerType == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0][4], c.answerType);
            Bytes cause = Ie(out[0], IE_CAUSE);
            ASSERT_EQ(cause.size(), 4u);
            EXPECT_EQ(cause[3], 0x80 | c.cause);
            EXPECT_EQ(out[0][2] & 0x80, (c.msg[2] & 0x80) ^ 0x80) << "answer carries the flag of the other side";
        }
        EXPECT_EQ(Count("IncomingCallIndHdlr"), 0u);
    }
}

// ---- call states ----

struct IsdnCall : Isdn {
    // Bearer 04 03 80 90 A3; channel 18 03 A9 83 85, naming channel 5 exclusively; calling number
    // 6C 06 00 80 '5551'; called number 70 05 80 '1234'.
    const Bytes setupIes = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x03, 0xA9, 0x83, 0x85, 0x6C, 0x06, 0x00, 0x80, '5',
                            '5', '5', '1', 0x70, 0x05, 0x80, '1', '2', '3', '4'};
    void Offer()
    {
        rec.boundLink = L(4);
        Up();
        // SETUP with call reference 0x21 and the network's flag 0.
        NetI(Msg(MT_SETUP, 0x21, false, setupIes));
    }
    // The link up and a call placed on link 2 with SETUP: the call.
    PVOID Placed()
    {
        Up();
        // The last argument 1 is the Link index. On E1, the record given is Call(1), the first
        // free B channel.
        PVOID call = ops.AllocCall(s, L(2), 1);
        // No number. Argument 1 is the choice OutgoingCallRunsFromSetupToConnect shows built as
        // bearer 04 02 88 90.
        ops.CallRequest(REQUEST_SETUP, call, NULL, 1, 0);
        return call;
    }
    // How many of the messages sent are of `type`.
    static size_t Messages(const std::vector<Bytes>& out, UCHAR type)
    {
        size_t n = 0;
        // Octet 4 is the message type after a two-octet reference.
        for (const Bytes& m : out) n += m[4] == type;
        return n;
    }
    // An offered call answered and acknowledged: active (state 10), nothing left to send.
    void Answered()
    {
        // A fresh instance each time, so loops may call it once per case.
        Make(1, 1);
        Offer();
        ops.CallRequest(REQUEST_SETUP_RESPONSE, Call(5), NULL, 0, 0);
        Run(40);
        // CONNECT ACKNOWLEDGE moves the answered call from state 8 to 10.
        NetI(Msg(MT_CONNECT_ACK, 0x21, false));
        ASSERT_EQ(Call(5)->State, 10);
        // Drops the ALERTING and CONNECT already sent.
        Sent();
    }
};

TEST_F(IsdnCall, IncomingCallIsOfferedAnsweredAndConnected)
{
    Offer();
    EXPECT_EQ(Count("IncomingCallIndHdlr"), 1u);
    EXPECT_EQ(rec.bearer, 0u) << "speech, A-law";
    EXPECT_EQ(rec.boundCall, Call(5));
    // The offered call waits in state 7.
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_CHANNEL_STATE, 5), 7u);
    EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALLED_NUMBER_LENGTH, Call(5), 0), 4u);
    // CTL_CALLED_NUMBER answers an offset inside the call record, not an address.
    EXPECT_EQ(std::string((char*)Call(5) + ops.Control(CTL_KIND_CALL, CTL_CALLED_NUMBER, Call(5), 0), 4), "1234");
    EXPECT_EQ(std::string((char*)Call(5) + ops.Control(CTL_KIND_CALL, CTL_CALLING_NUMBER, Call(5), 0), 4), "5551");
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    // ALERTING with our flag 0x80 and the offer's channel IE repeated.
    EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x80, 0x21, MT_ALERTING, 0x18, 0x03, 0xA9, 0x83, 0x85}));

    ops.CallRequest(REQUEST_SETUP_RESPONSE, Call(5), NULL, 0, 0);
    Run(40);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_CONNECT);
    EXPECT_EQ(Call(5)->State, 8);
    NetI(Msg(MT_CONNECT_ACK, 0x21, false));
    EXPECT_EQ(Call(5)->State, 10);
    EXPECT_EQ(Count("ConnectHdlr"), 1u);

    // STATUS ENQUIRY in the active state.
    NetI(Msg(MT_STATUS_ENQUIRY, 0x21, false));
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    // Cause 0x1E, 0x9E with the extension bit; the call-state IE reports 10.
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x9E}));
    EXPECT_EQ(Ie(out[0], IE_CALL_STATE), (Bytes{0x14, 0x01, 10}));
    // The enquiry's cause is the STATUS's alone: the RELEASE carries the network's.
    NetI(Msg(MT_DISCONNECT, 0x21, false, {0x08, 0x02, 0x80, 0x80 | BUSY}));
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE);
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | BUSY}));
}

TEST_F(IsdnCall, AnswerGivenInsideTheOfferIsTakenAtOnce)
{
    // The answer is given from inside IncomingCallIndHdlr.
    rec.answerFrom = Call(5);
    Offer();
    auto out = Sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][4], MT_ALERTING);
    EXPECT_EQ(out[1][4], MT_CONNECT);
    EXPECT_EQ(Call(5)->State, 8);
}

TEST_F(IsdnCall, UnacknowledgedConnectIsClearedWithCause66AfterOneRepeatWhereTheProfileSays)
{
    for (ULONG variant : {1u, 2u}) {
        SCOPED_TRACE(variant);
        Make(1, variant);
        Offer();
        Sent();
        ops.CallRequest(REQUEST_SETUP_RESPONSE, Call(5), NULL, 0, 0);
        // 4.3 s with every frame acknowledged: in variant 1, the T313 expiry repeats CONNECT; in
        // variant 2, it clears the call.
        RunAcked(4300);
        auto out = Sent();
        const size_t connects = Messages(out, MT_CONNECT);
        EXPECT_EQ(connects, variant == 1 ? 2u : 1u);
        if (variant == 1) {
            // Variant 1's second expiry clears it.
            RunAcked(4300);
            out = Sent();
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()[4], MT_DISCONNECT);
        // 0xE6 = 0x80 | 0x66, recovery on timer expiry.
        EXPECT_EQ(Ie(out.back(), IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0xE6}));
        EXPECT_EQ(Count("DisconnectHdlr"), 1u);
        EXPECT_EQ(Count("ConnectHdlr"), 0u);
        // DISCONNECT sent: state 11.
        EXPECT_EQ(Call(5)->State, 11);
    }
}

TEST_F(IsdnCall, NetworkClearingReachesDisconnectHdlrAndReleasesTheChannel)
{
    ASSERT_NO_FATAL_FAILURE(Answered());
    // Cause 0x90: value 0x10 with the extension bit.
    NetI(Msg(MT_DISCONNECT, 0x21, false, {0x08, 0x02, 0x80, 0x90}));
    EXPECT_EQ(Count("SetLinkDisconnectFlag"), 1u);
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE);
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x90}));
    // RELEASE sent: state 19.
    EXPECT_EQ(Call(5)->State, 19);
    NetI(Msg(MT_RELEASE_COMPLETE, 0x21, false));
    EXPECT_EQ(Call(5)->State, 0);
    // The record lets go of its Link once cleared.
    EXPECT_EQ(Call(5)->ThisLink, nullptr);
    EXPECT_EQ(Count("ClearLinkBChannel"), 1u);
}

// A reset of the link may have lost the network's clearing of a call: the active call is
// asked after; one the network still holds stays, one it answers with the null state is
// cleared at the adapter too.
TEST_F(IsdnCall, ALinkResetByTheNetworkAsksAfterTheActiveCall)
{
    for (UCHAR networkState : {UCHAR(10), UCHAR(0)}) {
        SCOPED_TRACE(int(networkState));
        ASSERT_NO_FATAL_FAILURE(Answered());
        ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));  // SABME while established
        // The SABME restarts the network's N(S) at 0.
        netVS = 0;
        Run(100);
        auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        // The active call's reference 0x21 with our flag, a STATUS ENQUIRY with no IE.
        EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x80, 0x21, MT_STATUS_ENQUIRY}));
        // The network's STATUS gives the state it holds: 10 keeps the call; 0 clears it at the
        // adapter too.
        NetI(Msg(MT_STATUS, 0x21, false, {0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, networkState}));
        EXPECT_EQ(Call(5)->State, networkState);
        EXPECT_EQ(Count("ClearLinkBChannel"), networkState == 0 ? 1u : 0u);
        EXPECT_TRUE(Sent().empty()) << "nothing more is said about the call";
    }
}

// The link reset again and again before the network acknowledged the enquiry: the store
// keeps that one and sends it again after each reset, and no second joins it, so nothing
// said of the calls later waits behind a heap of enquiries. Once it was acknowledged, the
// next reset asks again.
TEST_F(IsdnCall, ALinkResetAgainBeforeTheEnquiryIsAcknowledgedAsksOnce)
{
    ASSERT_NO_FATAL_FAILURE(Answered());
    const std::vector<Bytes> enquiry = {{0x08, 0x02, 0x80, 0x21, MT_STATUS_ENQUIRY}};
    for (int reset = 0; reset < 4; reset++) {
        SCOPED_TRACE(reset);
        ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));  // SABME while established
        netVS = 0;
        Run(100);
        // The same single enquiry after each reset: kept in the store and sent again, with none
        // added.
        EXPECT_EQ(Sent(), enquiry);
    }
    // NetI's N(R) acknowledges the enquiry along with delivering the STATUS.
    NetI(Msg(MT_STATUS, 0x21, false, {0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 10}));
    EXPECT_EQ(Call(5)->State, 10);
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(Put({0x02, 0x01, 0x7F}));
    netVS = 0;
    Run(100);
    EXPECT_EQ(Sent(), enquiry);
}

TEST_F(IsdnCall, DisconnectCauseDefaultsAndZeroCause)
{
    const struct {
        Bytes ies;
        UCHAR cause;
    } cases[] = {{{}, 0x60}, {{0x08, 0x02, 0x80, 0x80}, 0x64}};
    // With no cause IE, the RELEASE carries 0x60. With a cause IE whose value is 0 (octet 0x80),
    // it carries 0x64.
    for (const auto& k : cases) {
        ASSERT_NO_FATAL_FAILURE(Answered());
        NetI(Msg(MT_DISCONNECT, 0x21, false, k.ies));
        auto out = Sent();
        if (k.ies.empty()) {
            ASSERT_EQ(out.size(), 1u) << "missing mandatory cause: STATUS is not sent for clearing messages";
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()[4], MT_RELEASE);
        EXPECT_EQ(Ie(out.back(), IE_CAUSE)[3], 0x80 | k.cause);
    }
}

TEST_F(IsdnCall, OutgoingCallRunsFromSetupToConnect)
{
    Up();
    PVOID call = ops.AllocCall(s, L(2), 1);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call, Call(1)) << "first free B channel on E1";
    UCHAR number[] = {4, '7', '7', '0', '1'};
    // Number 7701 with bearer choice 1.
    ops.CallRequest(REQUEST_SETUP, call, number, 1, 0);
    Run(40);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    // Reference 1 with our flag 0; bearer 04 02 88 90; channel IE A1 83 81, slot 1 not exclusive;
    // called number 70 05 80 '7701'.
    EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x00, 0x01, MT_SETUP, 0x04, 0x02, 0x88, 0x90, 0x18, 0x03, 0xA1, 0x83, 0x81,
                             0x70, 0x05, 0x80, '7', '7', '0', '1'}));
    EXPECT_EQ(s->ChannelCounters[1][CHCNT_SETUP_SENT], 1u);
    // Answers to a call we placed carry the network's flag 0x80.
    NetI(Msg(MT_CALL_PROCEEDING, 1, true, {0x18, 0x03, 0xA9, 0x83, 0x81}));
    EXPECT_EQ(Call(1)->State, 3);
    NetI(Msg(MT_ALERTING, 1, true));
    EXPECT_EQ(Call(1)->State, 4);
    NetI(Msg(MT_CONNECT, 1, true));
    EXPECT_EQ(Call(1)->State, 10);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x00, 0x01, MT_CONNECT_ACK}));
    EXPECT_EQ(Count("ConnectHdlr"), 1u);

    // Local clearing.
    ops.CallRequest(REQUEST_DISCONNECT, call, NULL, CALLREJECTED, 1);
    Run(40);
    EXPECT_TRUE(Sent().empty()) << "disconnect flag 1: nothing";
    // With flag 0, a DISCONNECT with cause BUSY goes out.
    ops.CallRequest(REQUEST_DISCONNECT, call, NULL, BUSY, 0);
    Run(40);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_DISCONNECT);
    EXPECT_EQ(Ie(out[0], IE_CAUSE)[3], 0x80 | BUSY);
    // RELEASE from the network is answered RELEASE COMPLETE, and the record is freed.
    NetI(Msg(MT_RELEASE, 1, true, {0x08, 0x02, 0x80, 0x90}));
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE_COMPLETE);
    EXPECT_EQ(Call(1)->State, 0);
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
}

TEST_F(IsdnCall, FirstAnswerOnAnotherChannelMovesTheCall)
{
    Placed();
    Run(40);
    Sent();
    rec.calls.clear();
    // CALL PROCEEDING names channel 9 (0x89 & 0x7F), not the SETUP's 1.
    NetI(Msg(MT_CALL_PROCEEDING, 1, true, {0x18, 0x03, 0xA9, 0x83, 0x89}));
    EXPECT_EQ(Call(9)->State, 3);
    EXPECT_EQ(Call(9)->ThisLink, L(2));
    EXPECT_EQ(Call(1)->State, 0);
    EXPECT_EQ(Call(1)->ThisLink, nullptr);
    // The Link is given its new B channel once.
    EXPECT_EQ(Count("SetLinkBChannel"), 1u);
    EXPECT_EQ(Count("ClearLinkBChannel"), 0u) << "the old record lets go of the Link without touching it";
    // Both records stay call objects of their own slots.
    EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, Call(9), 0), 9u);
    EXPECT_EQ(ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, Call(1), 0), 1u);
    // The call reference moved with the call: the network's next message reaches it on its
    // new channel, and the old record answers to it no more.
    EXPECT_EQ(IsdnFindCallByRef(s, 0x80, 1), Call(9));
    NetI(Msg(MT_CONNECT, 1, true));
    EXPECT_EQ(Call(9)->State, 10);
    // The old record no longer holds a call reference.
    EXPECT_EQ(Call(1)->CallRefSet, 0);
    // Once cleared, the reference names no call.
    NetI(Msg(MT_RELEASE, 1, true, {0x08, 0x02, 0x80, 0x90}));
    EXPECT_EQ(Call(9)->State, 0);
    EXPECT_EQ(IsdnFindCallByRef(s, 0x80, 1), nullptr);
}

TEST_F(IsdnCall, UnansweredSetupIsSentTwiceThenReportedCleared)
{
    Placed();
    // 8.5 s: SETUP, once more after the first T303 expiry, then clearing after the second. Variant
    // 1 reports it by RELEASE COMPLETE with cause 0x66.
    RunAcked(8500);
    auto out = Sent();
    const size_t setups = Messages(out, MT_SETUP);
    EXPECT_EQ(setups, 2u);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back()[4], MT_RELEASE_COMPLETE) << "variant 1: profile word 3 is 1";
    EXPECT_EQ(Ie(out.back(), IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | 0x66}));
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
    EXPECT_EQ(Call(1)->State, 0);
}

TEST_F(IsdnCall, OverlongNumberIsRefusedNotOverrun)
{
    // 19 digits do not fit the message beside a 56K bearer; 20 do not fit the record.
    for (UCHAR digits : {19, 20}) {
        SCOPED_TRACE(digits);
        Make(1, 1);
        Up();
        PVOID call = ops.AllocCall(s, L(2), 1);
        UCHAR number[1 + 40];
        number[0] = digits;
        std::memset(number + 1, '9', digits);
        // Argument 2 is the 56K bearer choice. With 19 digits, the header (5), channel IE (5) and
        // called IE (22: id, length, one octet, 19 digits) use 32 of the 35 octets, too few left
        // for the bearer. 20 digits exceed the record's ISDN_OUT_NUMBER_MAX of 19.
        ops.CallRequest(REQUEST_SETUP, call, number, 2, 0);
        Run(40);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(Count("DisconnectHdlr"), 0u) << "refused inside the request: the caller answers for it";
        // Refused inside the request: the Link's B channel is cleared and the record freed, with
        // no DisconnectHdlr.
        EXPECT_EQ(Count("ClearLinkBChannel"), 1u);
        EXPECT_EQ(Call(1)->State, 0);
        EXPECT_EQ(Call(1)->ThisLink, nullptr);
    }
    // Refused later, from the event queue (the store was full when it was asked for):
    // the refusal reaches call control by the upcall.
    Make(1, 1);
    Up();
    PVOID call = ops.AllocCall(s, L(2), 1);
    UCHAR number[1 + 19];
    number[0] = 19;
    std::memset(number + 1, '9', 19);
    // A full store makes the request wait in the queue. Once the store is open, the run refuses it
    // and reports by DisconnectHdlr.
    s->L2.TxFull = 1;
    ops.CallRequest(REQUEST_SETUP, call, number, 2, 0);
    EXPECT_EQ(Call(1)->ThisLink, L(2)) << "waits in the queue";
    s->L2.TxFull = 0;
    Run(40);
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
    EXPECT_EQ(Call(1)->State, 0);
}

TEST_F(IsdnCall, IncompatibleMessageIsAnsweredByStatusWithTheVariantsCause)
{
    for (ULONG variant : {1u, 2u}) {
        Make(1, variant);
        Offer();
        Sent();
        NetI(Msg(MT_CONNECT_ACK, 0x21, false));  // state 7: not compatible
        auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][4], MT_STATUS);
        // Variant 1 answers cause 0x62, variant 2 cause 0x65.
        EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, (UCHAR)(0x80 | (variant == 1 ? 0x62 : 0x65))}));
    }
}

TEST_F(IsdnCall, LayerTwoLossClearsEveryCall)
{
    Offer();
    Sent();
    // DISC with P = 1 from the network releases the link.
    ASSERT_TRUE(Put({0x02, 0x01, 0x53}));  // DISC
    Run(60);
    // The offered call is cleared and reported.
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
    EXPECT_EQ(Call(5)->State, 0);
    EXPECT_EQ(Ctl(CTL_KIND_GET, CTL_L2_STATE, 0), 1u);
}

TEST_F(IsdnCall, QuietFlagKeepsTheOfferFromCallControl)
{
    rec.boundLink = L(4);
    Up();
    // With quiet set, offers stay in the stack and are not passed to call control.
    ops.ManagementRequest(MGMT_SET_QUIET, s, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    NetI(Msg(MT_SETUP, 0x21, false, setupIes));
    EXPECT_EQ(Count("IncomingCallIndHdlr"), 0u);
    EXPECT_EQ(Call(5)->State, 7) << "the call stays in the stack";
}

TEST_F(IsdnCall, RestartResetsTheChannelAndIsAcknowledged)
{
    Offer();
    Sent();
    // RESTART with dummy reference 0 and flag 0, channel 5 exclusive, and restart indicator 0x80
    // (class 0, the indicated channel).
    NetI({0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x18, 0x03, 0xA9, 0x83, 0x85, 0x79, 0x01, 0x80});
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    // Acknowledged with our flag, repeating the channel and the indicator.
    EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x80, 0x00, MT_RESTART_ACK, 0x18, 0x03, 0xA9, 0x83, 0x85, 0x79, 0x01, 0x80}));
    EXPECT_EQ(Call(5)->State, 0);
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
}

TEST_F(IsdnCall, LayerOneComingUpAgainClearsTheCallsBeforeTheReset)
{
    Offer();
    rec.calls.clear();
    // A second LAYER1_ACTIVATED while a call is offered.
    ops.Layer1Indication(TheAdapter, s, 0, LAYER1_ACTIVATED);
    // The call is cleared through the adapter before the D-channel Link goes to connected state.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"SetLinkDisconnectFlag", "DisconnectHdlr", "ClearLinkBChannel",
                                                   "GoToConnectedState"}));
    EXPECT_EQ(Call(5)->State, 0);
    EXPECT_EQ(Call(5)->ThisLink, nullptr);
}

TEST_F(IsdnCall, BearerCapabilityIsTakenInTheAnswersToOurSetup)
{
    const Bytes bearer = {0x04, 0x02, 0x88, 0x90};
    const Bytes channel = {0x18, 0x03, 0xA9, 0x83, 0x81};
    // Progress IE 1E 02 82 88.
    const Bytes progress = {0x1E, 0x02, 0x82, 0x88};
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::pair<UCHAR, Bytes>> answers;
        UCHAR state;
    } cases[] = {
        {"CALL PROCEEDING", {{MT_CALL_PROCEEDING, with(bearer, channel)}}, 3},
        {"then PROGRESS", {{MT_CALL_PROCEEDING, channel}, {MT_PROGRESS, with(bearer, progress)}}, 4},
        {"ALERTING", {{MT_ALERTING, with(bearer, channel)}}, 4},
        {"CONNECT", {{MT_CONNECT, with(bearer, channel)}}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(1, 1);
        Placed();
        Run(40);
        Sent();
        // Each answer comes from the network on reference 1 with flag 0x80.
        for (const auto& [type, ies] : c.answers) NetI(Msg(type, 1, true, ies));
        EXPECT_EQ(Call(1)->State, c.state);
        for (const Bytes& m : Sent()) EXPECT_NE(m[4], MT_STATUS) << "no element is misplaced";
    }
}

TEST_F(IsdnCall, RestartOfTheInterfaceWithoutChannelClearsEveryCall)
{
    // Restart classes 6 and 7 (indicators 0x86 and 0x87) with no channel IE.
    for (UCHAR cls : {6, 7}) {
        SCOPED_TRACE(cls);
        Make(1, 1);
        Offer();
        // An offered call on channel 5 and a placed one on channel 1.
        PVOID call = ops.AllocCall(s, L(2), 1);
        ops.CallRequest(REQUEST_SETUP, call, NULL, 1, 0);
        Run(40);
        Sent();
        rec.calls.clear();
        NetI({0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x79, 0x01, (UCHAR)(0x80 | cls)});
        auto out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x80, 0x00, MT_RESTART_ACK, 0x79, 0x01, (UCHAR)(0x80 | cls)}));
        EXPECT_EQ(Call(5)->State, 0);
        EXPECT_EQ(Call(1)->State, 0);
        // Both calls are cleared and reported.
        EXPECT_EQ(Count("DisconnectHdlr"), 2u);
        EXPECT_EQ(Count("ClearLinkBChannel"), 2u);
    }
    // Class 0 without a channel names nothing: no acknowledgement, the call stays.
    Make(1, 1);
    Offer();
    Sent();
    // Class 0 (0x80) with no channel IE.
    NetI({0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x79, 0x01, 0x80});
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Call(5)->State, 7);
}

// After T313 (timer 9) the call is cleared by the stack; what follows on the wire
// carries Q.931 causes only, and T308 (timer 7) twice ends in RESTART of the channel.
TEST_F(IsdnCall, ClearingAfterTimersCarriesOnlyQ931CausesAndEndsInRestart)
{
    // Variant 2: a single T313 expiry clears the call.
    Make(1, 2);
    Offer();
    Sent();
    ops.CallRequest(REQUEST_SETUP_RESPONSE, Call(5), NULL, 0, 0);
    RunAcked(4100);
    auto out = Sent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back()[4], MT_DISCONNECT);
    EXPECT_EQ(Ie(out.back(), IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | 0x66}));
    RunAcked(30000);  // T305
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE);
    // After T305, the RELEASE carries cause 0x90 (value 0x10).
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x90}));
    RunAcked(4000);  // T308
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE);
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | 0x66})) << "recovery on timer expiry, never 1";
    RunAcked(4000);  // T308 again
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    // The second T308 expiry sends RESTART of channel 5 with the dummy reference, flag 0 and class
    // 0.
    EXPECT_EQ(out[0], (Bytes{0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x18, 0x03, 0xA9, 0x83, 0x85, 0x79, 0x01, 0x80}));
    EXPECT_EQ(Call(5)->State, 0);
    EXPECT_EQ(Call(5)->ThisLink, nullptr);
}

TEST_F(IsdnCall, SecondDisconnectRequestWhileClearingChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Answered());
    // A DISCONNECT with cause CALLREJECTED.
    ops.CallRequest(REQUEST_DISCONNECT, Call(5), NULL, CALLREJECTED, 0);
    RunAcked(20000);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | CALLREJECTED}));
    // A second request, with another cause, while the call clears.
    ops.CallRequest(REQUEST_DISCONNECT, Call(5), NULL, NORMALCALLCLEARING, 0);
    RunAcked(10100);
    out = Sent();
    ASSERT_EQ(out.size(), 1u) << "no second DISCONNECT; T305 runs from the first";
    EXPECT_EQ(out[0][4], MT_RELEASE);
    EXPECT_EQ(Call(5)->State, 19);
}

TEST_F(IsdnCall, ClearingInStatesTwoToFourFollowsTheNetwork)
{
    struct Case {
        const char* name;
        UCHAR answer;  // brings the call to its state
        UCHAR state;
        UCHAR clearing;  // from the network
        UCHAR reply;     // what we send
    };
    // DISCONNECT in state 2, 3 or 4 is answered RELEASE; RELEASE is answered RELEASE COMPLETE;
    // RELEASE COMPLETE gets no answer.
    const Case cases[] = {
        {"overlap sending, DISCONNECT", MT_SETUP_ACK, 2, MT_DISCONNECT, MT_RELEASE},
        {"proceeding, DISCONNECT", MT_CALL_PROCEEDING, 3, MT_DISCONNECT, MT_RELEASE},
        {"delivered, DISCONNECT", MT_ALERTING, 4, MT_DISCONNECT, MT_RELEASE},
        {"proceeding, RELEASE", MT_CALL_PROCEEDING, 3, MT_RELEASE, MT_RELEASE_COMPLETE},
        {"delivered, RELEASE COMPLETE", MT_ALERTING, 4, MT_RELEASE_COMPLETE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(1, 1);
        Placed();
        Run(40);
        Sent();
        // The answer names channel 1, the SETUP's own.
        NetI(Msg(c.answer, 1, true, {0x18, 0x03, 0xA9, 0x83, 0x81}));
        ASSERT_EQ(Call(1)->State, c.state);
        NetI(Msg(c.clearing, 1, true, {0x08, 0x02, 0x80, 0x80 | BUSY}));
        Run(40);
        auto out = Sent();
        EXPECT_EQ(Count("DisconnectHdlr"), 1u);
        if (c.reply == 0) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(Call(1)->State, 0);
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][4], c.reply);
        if (c.reply == MT_RELEASE) {
            // The call holds its cause from the SETUP: the network's is not taken.
            EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x90}));
            EXPECT_EQ(Call(1)->State, 19);
        } else {
            EXPECT_EQ(Call(1)->State, 0);
        }
    }
}

TEST_F(IsdnCall, ClearCollisionEndsWithoutAThirdMessage)
{
    ASSERT_NO_FATAL_FAILURE(Answered());
    // Both sides send DISCONNECT at once: ours goes out, then the network's arrives.
    ops.CallRequest(REQUEST_DISCONNECT, Call(5), NULL, NORMALCALLCLEARING, 0);
    Run(40);
    ASSERT_EQ(Sent().size(), 1u);
    // The network's DISCONNECT crosses ours and is answered RELEASE.
    NetI(Msg(MT_DISCONNECT, 0x21, false, {0x08, 0x02, 0x80, 0x90}));
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_RELEASE);
    EXPECT_EQ(Call(5)->State, 19);
    // And the RELEASEs cross: the network's RELEASE ends the call, nothing more is sent.
    NetI(Msg(MT_RELEASE, 0x21, false, {0x08, 0x02, 0x80, 0x90}));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Call(5)->State, 0);
    EXPECT_EQ(Count("DisconnectHdlr"), 1u);
}

TEST_F(IsdnCall, SecondSetupExpiryTellsTheOwnerOnceInEveryVariant)
{
    struct Case {
        ULONG variant;
        bool releaseComplete;  // else the channel is taken out of service
        UCHAR cause;
    };
    // Variants 1 and 3 send RELEASE COMPLETE with causes 0x66 and 0x10. Variants 2, 4 and 5 take
    // channel 1 out of service instead.
    const Case cases[] = {{1, true, 0x66}, {2, false, 0}, {3, true, 0x10}, {4, false, 0}, {5, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Make(1, c.variant);
        Placed();
        // 8.1 s: two SETUPs and two T303 expiries.
        RunAcked(8100);
        auto out = Sent();
        const size_t setups = Messages(out, MT_SETUP);
        EXPECT_EQ(setups, 2u);
        EXPECT_EQ(Count("DisconnectHdlr"), 1u);
        EXPECT_EQ(Call(1)->State, 0);
        EXPECT_EQ(Call(1)->ThisLink, nullptr);
        if (c.releaseComplete) {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back()[4], MT_RELEASE_COMPLETE);
            EXPECT_EQ(Ie(out.back(), IE_CAUSE), (Bytes{0x08, 0x02, 0x80, (UCHAR)(0x80 | c.cause)}));
            EXPECT_EQ(Count("OutOfService 1"), 0u);
        } else {
            // The last message sent stays the second SETUP.
            EXPECT_EQ(out.back()[4], MT_SETUP);
            ASSERT_EQ(Count("OutOfService 1"), 1u);
            // Out of service only once the Link has let go of the call.
            auto clear = std::find(rec.calls.begin(), rec.calls.end(), "ClearLinkBChannel");
            auto oos = std::find(rec.calls.begin(), rec.calls.end(), "OutOfService 1");
            EXPECT_LT(clear - rec.calls.begin(), oos - rec.calls.begin());
        }
    }
}

TEST_F(IsdnCall, CallReferenceCounterWrapsTo1)
{
    Up();
    // The next reference given is 32767 (0x7FFF), the largest below a two-octet reference's flag
    // bit; the one after wraps to 1.
    s->CallRefCounter = 32767;
    for (USHORT expect : {32767, 1}) {
        PVOID call = ops.AllocCall(s, L(2), 1);
        ops.CallRequest(REQUEST_SETUP, call, NULL, 1, 0);
        EXPECT_EQ(((ISDN_CALL*)call)->CallRef, expect);
    }
}

}  // namespace

// The layer-3 test messages of the management requests: the call reference comes as
// length and value, the restart indicator and the bearer choice as the page's indexes.
TEST_F(IsdnCall, ManagementTestMessagesFindTheCallAndCodeTheChoices)
{
    Offer();
    Sent();
    // A1 is the reference length 2 and A2 the value 0x21, which finds the offered call; it is
    // answered with CONNECT.
    ops.ManagementRequest(MGMT_TEST_ANSWER, s, 2, 0x21, 0, 0, 0, 0, 0, 0, 0);
    RunAcked(100);
    auto out = Sent();
    ASSERT_EQ(out.size(), 1u) << "the offered call, found by its two-octet reference";
    EXPECT_EQ(out[0][4], MT_CONNECT);
    EXPECT_EQ(Call(5)->State, 8);
    // Length 0 gives a dummy reference.
    ops.ManagementRequest(MGMT_TEST_ANSWER, s, 0, 0x21, 0, 0, 0, 0, 0, 0, 0);
    RunAcked(100);
    EXPECT_TRUE(Sent().empty()) << "a dummy reference names no call";
    // Third argument 2 gives the cause BUSY.
    ops.ManagementRequest(MGMT_TEST_DISCONNECT, s, 2, 0x21, 2, 0, 0, 0, 0, 0, 0);
    RunAcked(100);
    out = Sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][4], MT_DISCONNECT);
    EXPECT_EQ(Ie(out[0], IE_CAUSE), (Bytes{0x08, 0x02, 0x80, 0x80 | BUSY}));

    // Restart indicator: the indicated channel, the interface, every interface.
    const struct {
        ULONG indicator;
        Bytes restart;
    } restarts[] = {
        {0, {0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x18, 0x03, 0xA9, 0x83, 0x87, 0x79, 0x01, 0x80}},
        {1, {0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x18, 0x03, 0xA9, 0x83, 0x87, 0x79, 0x01, 0x86}},
        {2, {0x08, 0x02, 0x00, 0x00, MT_RESTART, 0x79, 0x01, 0x87}},
    };
    for (const auto& r : restarts) {
        SCOPED_TRACE(r.indicator);
        // Channel 7; indicators 0, 1 and 2 give 0x80, 0x86 and 0x87, the last with no channel IE.
        ops.ManagementRequest(MGMT_SEND_RESTART, s, 0, 7, r.indicator, 0, 0, 0, 0, 0, 0);
        RunAcked(100);
        out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], r.restart);
    }
    // Channel 16, the E1 D channel.
    ops.ManagementRequest(MGMT_SEND_RESTART, s, 0, 16, 0, 0, 0, 0, 0, 0, 0);
    RunAcked(100);
    EXPECT_TRUE(Sent().empty()) << "the D channel is no channel to restart";

    // Bearer choice: 64k, 56k, speech µ-law, speech A-law.
    const UCHAR bearers[] = {0x88, 0x89, 0x80, 0x80};
    for (ULONG choice = 0; choice < 4; choice++) {
        SCOPED_TRACE(choice);
        // The choice goes in the fourth argument and picks the bearer's octet 3: 0x88, 0x89, 0x80
        // or 0x80.
        ops.ManagementRequest(MGMT_TEST_CALL, s, 10 + choice, 0, 0, choice, 2, 5, 6, 0, 0);
        RunAcked(100);
        out = Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][4], MT_SETUP);
        Bytes bearer = Ie(out[0], IE_BEARER);
        ASSERT_GE(bearer.size(), 3u);
        EXPECT_EQ(bearer[2], bearers[choice]);
    }
}

// The network's RESTART ACKNOWLEDGE of our RESTART ends the exchange: nothing answers it.
TEST_F(IsdnCall, RestartAcknowledgeOfOurRestartIsTakenQuietly)
{
    Offer();
    Sent();
    // Our RESTART of channel 7, class 0.
    ops.ManagementRequest(MGMT_SEND_RESTART, s, 0, 7, 0, 0, 0, 0, 0, 0, 0);
    RunAcked(100);
    ASSERT_EQ(Sent().size(), 1u);
    // The acknowledgement names channel 7 and class 0, like our RESTART.
    NetI({0x08, 0x02, 0x80, 0x00, MT_RESTART_ACK, 0x18, 0x03, 0xA9, 0x83, 0x87, 0x79, 0x01, 0x80});
    RunAcked(100);
    EXPECT_TRUE(Sent().empty()) << "no STATUS, no RELEASE COMPLETE";
    EXPECT_EQ(Call(5)->State, 7) << "the offered call on another channel is untouched";
    EXPECT_EQ(Count("DisconnectHdlr"), 0u);
}

namespace {

// ---- the one Control entry ----

// Every (kind, id) through the stack's one Control entry, with each object the kind may
// come with, on a released T1 line and an established E1 line: each question has one
// answer, and the tick runs the instance's pool only under the instance's kinds. Each
// question is asked of the same instance as it was before the first (its setters and
// actions change it).
TEST_F(Isdn, EveryControlQuestionOfEveryKindHasItsOneAnswer)
{
    const ULONG U = CONTROL_UNKNOWN;
    const ULONG arg = 16;  // the argument of every question: the E1 D channel's slot, a T1 B channel
    std::vector<ULONG> ids;
    // Every id from 0 to 0x50, plus 0x100 and 0xFFFFFFFF beyond them all.
    for (ULONG id = 0; id <= 0x50; id++) ids.push_back(id);
    ids.push_back(0x100);
    ids.push_back(0xFFFFFFFF);
    for (bool e1 : {false, true}) {
        Make(e1, 1);
        if (e1) {
            ASSERT_NO_FATAL_FAILURE(Up());
        }
        SCOPED_TRACE(e1 ? "E1, link established" : "T1, link released");
        ISDN_CALL* call = Call(7);
        const UCHAR called[] = {3, '4', '5', '6'}, calling[] = {2, '7', '8'};
        std::memcpy(call->CalledNumber, called, sizeof called);
        std::memcpy(call->CallingNumber, calling, sizeof calling);
        Ctl(CTL_KIND_SET, CTL_STACK_SETTING, 2);  // an entry in the event log
        ASSERT_NE(s->EventLogIndex, 0u);
        // Offsets from the instance and from the call record, the form the address answers take.
        auto at = [&](const void* field) { return ULONG((const UCHAR*)field - (const UCHAR*)s); };
        auto in_call = [&](const void* field) { return ULONG((const UCHAR*)field - (const UCHAR*)call); };
        // The instance's kinds (action, set, get) on the instance.
        const std::map<ULONG, ULONG> instance = {
            {CTL_RESET, U},
            {CTL_START_TICK, U},
            {CTL_TICK, U},
            {CTL_INIT_TIMER_POOL, U},
            {CTL_FILL_INTERFACE_TABLE, 0},
            {CTL_LINE_INDEX, 0},
            {CTL_E1_FLAG, 0},
            {CTL_SWITCH_VARIANT, 0},
            {CTL_L2_WINDOW, 0},
            {CTL_STACK_SETTING, 0},
            {CTL_NUM_B_CHANNELS, e1 ? 30u : 23u},
            {CTL_POLL_QUESTION, 0},
            {CTL_FRAMER_INT_QUESTION, 0},
            {CTL_FRAMER_QUESTION, 0},
            {CTL_TX_SIGNALLING_BITS, 0},
            {CTL_STACK_COUNTERS, at(s->StackCounters)},
            {CTL_CHANNEL_COUNTERS, at(s->ChannelCounters)},
            {CTL_D_CHANNEL_TIMESLOT, e1 ? 16u : 24u},
            {CTL_CHANNEL_STATE, e1 ? 0xFEu : 0u},  // of channel 16
            {CTL_FIRST_B_CHANNEL, e1 ? 0u : 1u},
            {CTL_LAST_B_CHANNEL, e1 ? 31u : 23u},
            {CTL_L2_STATE, e1 ? 4u : 1u},
            {CTL_EVENT_LOG, at(s->EventLog)},
            {CTL_EVENT_LOG_INDEX, s->EventLogIndex},
            {CTL_IS_E1, e1 ? 1u : 0u},
        };
        // The constant kind with any object, and the instance's kinds on the instance.
        const std::map<ULONG, ULONG> constants = {
            {CTL_INSTANCE_SIZE, ULONG(sizeof(ISDN_STACK))},
            {CTL_NUM_STACK_COUNTERS, 13},
            {CTL_COUNTERS_PER_CHANNEL, 24},
            {CTL_EVENT_LOG_ENTRIES, 400},
            {CTL_EVENT_LOG_ENTRY_SIZE, 100},
            {CTL_CONST_4B, 5},
            {CTL_CONST_4C, 80},
            {CTL_TIMESLOT_MAP_MODE, 0},
            {CTL_HAS_D_CHANNEL, 1},
            {CTL_PER_CHANNEL_HANDLING, 1},
        };
        // The call kind on one of the instance's call records.
        const std::map<ULONG, ULONG> of_call = {
            {CTL_CALL_CHANNEL, 7},
            {CTL_CALLED_NUMBER_LENGTH, 3},
            {CTL_CALLED_NUMBER, in_call(call->CalledNumber + 1)},
            {CTL_CALLING_NUMBER_LENGTH, 2},
            {CTL_CALLING_NUMBER, in_call(call->CallingNumber + 1)},
        };
        struct Asked {
            ULONG kind;
            const char* object_name;
            PVOID object;
        };
        // Each kind with each object it may meet: the instance, none, and a call record for the
        // call kind. CTL_NUM_KINDS and 0xFFFFFFFF are no kind.
        const Asked asked[] = {
            {CTL_KIND_ACTION, "instance", s}, {CTL_KIND_ACTION, "none", nullptr}, {CTL_KIND_SET, "instance", s},
            {CTL_KIND_SET, "none", nullptr},  {CTL_KIND_GET, "instance", s},      {CTL_KIND_GET, "none", nullptr},
            {CTL_KIND_CALL, "call", call},    {CTL_KIND_CALL, "instance", s},     {CTL_KIND_CALL, "none", nullptr},
            {CTL_KIND_CONST, "none", nullptr}, {CTL_KIND_CONST, "instance", s},   {CTL_NUM_KINDS, "instance", s},
            {CTL_NUM_KINDS, "none", nullptr}, {0xFFFFFFFF, "instance", s},
        };
        // The instance as it stands before any question.
        const Bytes before = mem;
        for (const Asked& q : asked) {
            // The action, set and get kinds on the instance are the instance's own.
            const bool on_instance = q.kind <= CTL_KIND_GET && q.object == s;
            for (ULONG id : ids) {
                // Restored before every question, so no change from a setter or action reaches the
                // next; s still points into mem.
                std::memcpy(mem.data(), before.data(), before.size());
                ULONG want = U, advance = 0;
                auto take = [&](const std::map<ULONG, ULONG>& answers) {
                    auto it = answers.find(id);
                    if (it != answers.end()) want = it->second;
                };
                // Constants answer under the constant kind with any object, and under the
                // instance's kinds on the instance.
                if (q.kind == CTL_KIND_CONST || on_instance) take(constants);
                if (on_instance) take(instance);
                if (q.kind == CTL_KIND_CALL && q.object == call) take(of_call);
                // Only the tick on the instance moves the pool's clock, by the argument, 16.
                if (on_instance && id == CTL_TICK) advance = arg;
                const ULONG now = TmrNow(&s->Pool);
                EXPECT_EQ(ops.Control(q.kind, id, q.object, arg), want)
                    << "kind " << q.kind << " on " << q.object_name << ", id 0x" << std::hex << id;
                EXPECT_EQ(TmrNow(&s->Pool) - now, advance)
                    << "the tick, kind " << q.kind << " on " << q.object_name << ", id 0x" << std::hex << id;
            }
        }
    }
}

}  // namespace
