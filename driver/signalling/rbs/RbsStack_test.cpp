// The robbed-bit stack on its own: an instance driven through its seven entries, the
// far end's bits handed in as the framer hands them, call control's upcalls recorded.
#include "driver/signalling/rbs/RbsStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Wmp_nt40/Wmp_link.h"

namespace {

constexpr ULONG kLine = 2;
const ULONG U = CONTROL_UNKNOWN;

// ---- recorded upcalls ----

struct Fixture;
Fixture* g_f;
std::vector<std::string> g_up;
Link g_links[32];
bool g_links_free = true;
PVOID g_answer_from_offer = nullptr;  // set: IncomingCallIndHdlr answers at once
std::function<void()> g_on_incoming;  // set: run by IncomingCallIndHdlr after it records

ULONG Idx(Link* l) { return (ULONG)(l - g_links); }
void Rec(const std::string& s) { g_up.push_back(s); }
std::string Str(const char* what, ULONG a) { return std::string(what) + "(" + std::to_string(a) + ")"; }

void FakeOutOfService(Adapter*, ULONG line, ULONG ch) { Rec(Str("oos", line * 100 + ch)); }
Link* FakeGetLink(Adapter*, PVOID call, ULONG group, PUCHAR number, ULONG channel)
{
    Rec(Str("getlink", group * 100 + channel));
    if (number != NULL || !g_links_free || channel == 0 || channel > 32) return NULL;
    g_links[channel - 1].ThisBChannel = call;
    return &g_links[channel - 1];
}
void FakeClearLink(Link* l)
{
    Rec(Str("clearlink", Idx(l)));
    l->ThisBChannel = NULL;
}
void FakeConnect(Link* l) { Rec(Str("connect", Idx(l))); }
void FakeDisconnect(Link* l) { Rec(Str("disconnect", Idx(l))); }
void FakeIncoming(Adapter*, Link* l, ULONG bearer)
{
    Rec(Str("incoming", Idx(l) * 10 + bearer));
    if (g_answer_from_offer) RbsStackCallRequest(REQUEST_SETUP_RESPONSE, l->ThisBChannel, NULL, 0, 0);
    if (g_on_incoming) g_on_incoming();
}
void FakeLed(Adapter*, ULONG line, ULONG mask, ULONG on) { Rec(Str("led", line * 1000 + mask * 2 + on)); }

std::string Joined(size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < g_up.size(); i++) s += (s.empty() ? "" : " ") + g_up[i];
    return s;
}

// ---- the fixture: one instance set up as the adapter sets it up ----

struct Fixture {
    std::unique_ptr<RBS_STACK> s{new RBS_STACK()};
    SGNL_PROTOCOL_OPS ops{};
    alignas(8) char adapter_stand_in[8]{};

    Adapter* adapter() { return reinterpret_cast<Adapter*>(adapter_stand_in); }

    explicit Fixture(ULONG protocol, ULONG e1 = 0, ULONG type = 0, ULONG call_type = 0, ULONG wink = 1)
    {
        g_f = this;
        g_up.clear();
        std::memset(g_links, 0, sizeof g_links);
        g_links_free = true;
        g_answer_from_offer = nullptr;
        g_on_incoming = nullptr;
        RbsStackGetOps(&ops);
        RSS_INTERFACE_TABLE& t = s->Upcalls;
        t.OutOfService = FakeOutOfService;
        t.GetLinkAssignedToBChannel = FakeGetLink;
        t.RSS_ClearLinkBChannel = FakeClearLink;
        t.ConnectHdlr = FakeConnect;
        t.DisconnectHdlr = FakeDisconnect;
        t.IncomingCallIndHdlr = FakeIncoming;
        t.RSS_SetLed = FakeLed;
        ops.SetAdapter(s.get(), adapter());
        set(CTL_LINE_INDEX, kLine);
        set(CTL_E1_FLAG, e1);
        set(CTL_INIT_TIMER_POOL, 0);
        set(CTL_RESET, 0);
        set(CTL_RBS_TYPE, type);
        set(CTL_RBS_CALL_TYPE, call_type);
        set(CTL_RBS_PROTOCOL, protocol);
        set(CTL_RBS_WINK_DURATION, wink);
        set(CTL_START_TICK, 0);
        if (s->Mode == RBS_MODE_TIMER) set(CTL_TICK, RBS_FIRST_TICK_MS - s->Timing[RBS_T_PERIOD]);
    }
    ULONG set(ULONG id, ULONG arg) { return ops.Control(CTL_KIND_SET, id, s.get(), arg); }
    ULONG get(ULONG id, ULONG arg = 0) { return ops.Control(CTL_KIND_GET, id, s.get(), arg); }
    // Layer 1 up; the LED upcall is forgotten (the layer-1 test checks it).
    void up()
    {
        ops.Layer1Indication(adapter(), s.get(), kLine, LAYER1_ACTIVATED);
        g_up.clear();
    }
    void down() { ops.Layer1Indication(adapter(), s.get(), kLine, LAYER1_DEACTIVATED); }
    // The framer hands the far end's bits in before every step.
    ULONG bits[32]{};
    void far(ULONG ch, ULONG b) { bits[ch] = b; }
    void step(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            for (ULONG k = 0; k < 32; k++) set(CTL_RX_SIGNALLING_BITS, (k << 8) | bits[k]);
            if (s->Mode == RBS_MODE_TIMER)
                ops.Control(CTL_KIND_ACTION, CTL_TICK, s.get(), s->Timing[RBS_T_PERIOD]);
            else
                set(CTL_TICK, 0);
            steps++;
        }
    }
    int steps = 0;
    ULONG tx(ULONG ch) { return get(CTL_TX_SIGNALLING_BITS, ch); }
    ULONG state(ULONG ch) { return get(CTL_CHANNEL_STATE, ch); }
    // A channel record, its histories brought up to date.
    RBS_CHANNEL* ch(ULONG k)
    {
        RbsStackSyncHistories(s.get());
        return &s->Channel[k];
    }
    ULONG t(ULONG position) { return s->Timing[position]; }
    // Steps until cond holds (at most limit); the number taken, or -1.
    template <class F>
    int until(F cond, int limit = 20000)
    {
        for (int i = 0; i <= limit; i++) {
            if (cond()) return i;
            step();
        }
        return -1;
    }
    void request(UCHAR primitive, PVOID call, UCHAR value = 0) { ops.CallRequest(primitive, call, NULL, value, 0); }
    // Steps, recording the transmit bits of a channel after each.
    std::vector<ULONG> tx_trace(ULONG k, int n)
    {
        std::vector<ULONG> v;
        for (int i = 0; i < n; i++) {
            step();
            v.push_back(tx(k));
        }
        return v;
    }
};

// Run lengths of a trace: "0x6 Fx79 0x12".
std::string Runs(const std::vector<ULONG>& v)
{
    std::ostringstream o;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) j++;
        o << (i ? " " : "") << std::hex << std::uppercase << v[i] << std::dec << "x" << (j - i);
        i = j;
    }
    return o.str();
}

// ---- Control ----

// The instance size the stack reports, which the robbed-bit state reply shows and the
// adapter allocates: a field added to the instance (a cache beside the channel records,
// say) changes it.
TEST(RbsControl, ReportsTheInstanceSizeOfItsRecord)
{
    if (sizeof(void*) != 8) GTEST_SKIP() << "the figure is a 64-bit host's";
    SGNL_PROTOCOL_OPS ops{};
    RbsStackGetOps(&ops);
    EXPECT_EQ(ops.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0), 11968u);
}

TEST(RbsControl, AnswersFollowTheContractOnT1AndE1)
{
    for (ULONG e1 = 0; e1 <= 1; e1++) {
        Fixture f(RBS_SETTING_WINK, e1);
        struct Case {
            ULONG kind, id, arg, expect;
        };
        const Case before[] = {
            {CTL_KIND_CONST, CTL_INSTANCE_SIZE, 0, (ULONG)sizeof(RBS_STACK)},
            {CTL_KIND_CONST, CTL_TIMESLOT_MAP_MODE, 0, 5},
            {CTL_KIND_CONST, CTL_HAS_D_CHANNEL, 0, 0},
            {CTL_KIND_CONST, CTL_PER_CHANNEL_HANDLING, 0, 1},
            {CTL_KIND_GET, CTL_NUM_B_CHANNELS, 0, e1 ? 32u : 24u},
            {CTL_KIND_GET, CTL_IS_E1, 0, e1},
            {CTL_KIND_GET, CTL_LAYER1_UP, 0, 0},
            {CTL_KIND_GET, CTL_POLL_QUESTION, 0, 0},
            {CTL_KIND_GET, CTL_FRAMER_INT_QUESTION, 0, 1},
            {CTL_KIND_GET, CTL_FRAMER_QUESTION, 0, 0},
            {CTL_KIND_GET, CTL_CHANNEL_STATE, 1, U},  // layer 1 not up
            {CTL_KIND_GET, CTL_TX_SIGNALLING_BITS, 1, 0},
        };
        for (const Case& c : before) {
            SCOPED_TRACE(testing::Message() << "E1 " << e1 << " id 0x" << std::hex << c.id);
            EXPECT_EQ(f.ops.Control(c.kind, c.id, c.kind == CTL_KIND_CONST ? NULL : f.s.get(), c.arg), c.expect);
        }
        f.up();
        const ULONG unknown[] = {CTL_SWITCH_VARIANT, CTL_L2_WINDOW, CTL_STACK_SETTING, CTL_STACK_COUNTERS,
                                 CTL_CHANNEL_COUNTERS, CTL_D_CHANNEL_TIMESLOT, CTL_FIRST_B_CHANNEL, CTL_LAST_B_CHANNEL,
                                 CTL_L2_STATE, CTL_EVENT_LOG, CTL_EVENT_LOG_INDEX, 0x20, 0x60};
        for (ULONG id : unknown) EXPECT_EQ(f.get(id, 0), U) << std::hex << id;
        for (ULONG id = CTL_NUM_STACK_COUNTERS; id <= CTL_CONST_4C; id++)
            EXPECT_EQ(f.ops.Control(CTL_KIND_CONST, id, NULL, 0), U) << std::hex << id;
        EXPECT_EQ(f.get(CTL_LAYER1_UP), 1u);
        EXPECT_EQ(f.get(CTL_CHANNEL_STATE, 1), (ULONG)RBS_CH_IDLE);
        EXPECT_EQ(f.get(CTL_CHANNEL_STATE, 0), e1 ? (ULONG)RBS_CH_IDLE : U);
        EXPECT_EQ(f.get(CTL_CHANNEL_STATE, 31), e1 ? (ULONG)RBS_CH_IDLE : U);
        EXPECT_EQ(f.get(CTL_CHANNEL_STATE, 32), U);
        EXPECT_EQ(f.s->InstanceSize, (ULONG)sizeof(RBS_STACK));
        for (const RBS_CHANNEL& c : f.s->Channel) EXPECT_EQ(c.Line, kLine);
        EXPECT_EQ(f.set(CTL_LINE_INDEX, MAX_GROUPS), U) << "no such line";
        EXPECT_EQ(f.s->Line, kLine);
        // Missing object, unknown kind.
        for (ULONG kind = CTL_KIND_ACTION; kind <= CTL_KIND_CALL; kind++)
            EXPECT_EQ(f.ops.Control(kind, CTL_NUM_B_CHANNELS, NULL, 0), U);
        EXPECT_EQ(f.ops.Control(CTL_NUM_KINDS, CTL_HAS_D_CHANNEL, f.s.get(), 0), U);
    }
}

TEST(RbsControl, CallQuestionsReadOnlyOurChannelRecords)
{
    Fixture f(RBS_SETTING_IMMEDIATE);
    RBS_CHANNEL* c = f.ch(7);
    EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, c, 0), 7u);
    EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_CALLED_NUMBER_LENGTH, c, 0), 1u);
    EXPECT_STREQ((const char*)c + f.ops.Control(CTL_KIND_CALL, CTL_CALLED_NUMBER, c, 0), "1") << "offset in the call";
    EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_CALLING_NUMBER_LENGTH, c, 0), 1u);
    EXPECT_STREQ((const char*)c + f.ops.Control(CTL_KIND_CALL, CTL_CALLING_NUMBER, c, 0), "0");
    EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_HAS_D_CHANNEL, c, 0), 0u);
    EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_NUM_B_CHANNELS, c, 0), U) << "an instance question on a call";
    EXPECT_EQ(f.ops.Control(CTL_KIND_GET, CTL_CALL_CHANNEL, f.s.get(), 0), U) << "a call question on the instance";
    PUCHAR called = RbsStackCallNumber(c, CTL_CALLED_NUMBER);
    ASSERT_NE(called, nullptr);
    EXPECT_STREQ((const char*)called, "1");
    EXPECT_STREQ((const char*)RbsStackCallNumber(c, CTL_CALLING_NUMBER), "0");
    EXPECT_EQ(RbsStackCallNumber(c, CTL_CALL_CHANNEL), nullptr);
    // Something that is not one of this stack's channel records.
    std::vector<UCHAR> foreign(sizeof(RBS_CHANNEL), 0);
    RBS_CHANNEL shifted = *c;
    shifted.ChannelNumber = 8;
    for (PVOID o : {(PVOID)foreign.data(), (PVOID)&shifted}) {
        EXPECT_EQ(f.ops.Control(CTL_KIND_CALL, CTL_CALL_CHANNEL, o, 0), U);
        EXPECT_EQ(RbsStackCallNumber(o, CTL_CALLED_NUMBER), nullptr);
    }
}

TEST(RbsControl, SettingsChooseProtocolModeAndTiming)
{
    struct Case {
        ULONG protocol, wink;
        ULONG channel_protocol, mode;
        ULONG timing[7];
    };
    const Case cases[] = {
        {0, 1, RBS_PROTOCOL_IMMEDIATE, 5, {90, 0, 7, 0, 166, 165, 333}},
        {0, 2, RBS_PROTOCOL_IMMEDIATE, 5, {90, 0, 12, 0, 166, 165, 333}},
        {0, 0, RBS_PROTOCOL_IMMEDIATE, 5, {90, 0, 6, 0, 166, 165, 333}},
        {1, 1, RBS_PROTOCOL_WINK, 4, {3, 6, 79, 12, 1666, 1665, 3333}},
        {1, 2, RBS_PROTOCOL_WINK, 4, {3, 6, 132, 12, 1666, 1665, 3333}},
        {2, 7, RBS_PROTOCOL_EAR_MOUTH, 4, {3, 6, 65, 12, 1666, 1665, 3333}},
        {3, 1, RBS_PROTOCOL_NONE, 5, {90, 0, 7, 0, 166, 165, 333}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "RBSProtocol " << c.protocol << " RBSWinkDuration " << c.wink);
        Fixture f(c.protocol, 0, 1, 1, c.wink);
        EXPECT_EQ(f.s->Mode, c.mode);
        EXPECT_EQ(f.s->TimingValid, 1u);
        for (int p = 0; p < 7; p++) EXPECT_EQ(f.s->Timing[p], c.timing[p]) << "position " << p;
        for (ULONG k = 0; k < 32; k++) {
            bool on = k >= 1 && k <= 24;
            EXPECT_EQ(f.ch(k)->Enabled, on ? 1 : 0) << k;
            EXPECT_EQ(f.ch(k)->Protocol, on ? c.channel_protocol : (ULONG)RBS_PROTOCOL_EAR_MOUTH) << k;
            EXPECT_EQ(f.ch(k)->SignallingType, on ? (ULONG)RBS_TYPE_SET : (ULONG)RBS_TYPE_DEFAULT) << k;
            EXPECT_EQ(f.ch(k)->CallType, on ? RBS_CALL_TYPE_ISDN : RBS_CALL_TYPE_ANALOG) << k;
        }
    }
}

// What the framer hands in is checked: channel and bit range, layer 1, enabled channel.
TEST(RbsControl, ReceivedBitsAreCheckedBeforeTheyAreStored)
{
    Fixture f(RBS_SETTING_EAR_MOUTH);
    EXPECT_EQ(f.set(CTL_RX_SIGNALLING_BITS, (5 << 8) | 0xF), U) << "layer 1 down";
    f.up();
    struct Case {
        ULONG arg;
        bool stored;
    };
    const Case cases[] = {
        {(5 << 8) | 0xF, true}, {(5 << 8) | 0x1F, false}, {(32 << 8) | 0xF, false},
        {0x10000 | (5 << 8) | 0xF, false}, {(0 << 8) | 0xF, false}, {(25 << 8) | 0xF, false}, {(24 << 8) | 0x5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "argument 0x" << std::hex << c.arg);
        RBS_BITS before[32];
        std::memcpy(before, f.s->RxBits, sizeof before);
        EXPECT_EQ(f.set(CTL_RX_SIGNALLING_BITS, c.arg), c.stored ? 0u : U);
        EXPECT_EQ(std::memcmp(before, f.s->RxBits, sizeof before) != 0, c.stored);
    }
    EXPECT_EQ(f.get(CTL_TX_SIGNALLING_BITS, 40), 0u) << "never more than the bits";
}

// ---- debounce ----

// A run of off-hook samples shorter than the debounce never reaches the machine.
TEST(RbsDebounce, OnlyARunOfEqualSamplesIsTaken)
{
    struct Case {
        ULONG protocol;
        int samples;
        bool seized;
    };
    const Case cases[] = {
        {RBS_SETTING_EAR_MOUTH, 5, false}, {RBS_SETTING_EAR_MOUTH, 6, true},
        {RBS_SETTING_IMMEDIATE, 1, false}, {RBS_SETTING_IMMEDIATE, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << ", " << c.samples << " samples");
        Fixture f(c.protocol);
        f.up();
        f.far(3, 0xF);
        f.step(c.samples);
        f.far(3, 0x0);
        f.step(20);
        EXPECT_EQ(Joined().find("incoming") != std::string::npos, c.seized) << Joined();
    }
}

TEST(RbsDebounce, ReceivedStateFollowsTheSignallingType)
{
    struct Case {
        ULONG type, bits, state;
    };
    const Case cases[] = {
        {RBS_TYPE_DEFAULT, 0x0, RBS_RX_ON_HOOK}, {RBS_TYPE_DEFAULT, 0xF, RBS_RX_OFF_HOOK}, {RBS_TYPE_SET, 0x5, RBS_RX_OTHER},
        {3, 0x5, RBS_RX_ON_HOOK},  {13, 0xF, RBS_RX_OFF_HOOK}, {12, 0x0, RBS_RX_OTHER},
        {8, 0xA, 0xA},             {5, 0x5, 0x5},               {10, 0xF, RBS_RX_OFF_HOOK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " bits " << c.bits);
        Fixture f(3);  // channels never stepped: only the debounce runs
        f.up();
        f.ch(4)->SignallingType = c.type;
        f.far(4, c.bits == 0 ? 0xF : 0);  // start from something else
        f.step(4);
        f.far(4, c.bits);
        f.step(4);
        EXPECT_EQ(f.ch(4)->RxState, c.state);
        EXPECT_EQ(f.ch(4)->RxChanged, 1);
    }
}

// ---- incoming calls ----

// The far end seizes: immediate start stays on-hook and offers; wink start sends
// on-hook for position 1, off-hook for position 2 (the wink), on-hook for position 3,
// then offers; E&M offers at once and answers on-hook for position 1, then off-hook
// for good: its wink is not ended by an on-hook after it. The far end then clears,
// call control releases, the guard returns to idle.
TEST(RbsIncoming, SeizureOfferAnswerAndFarEndClearing)
{
    struct Case {
        ULONG protocol;
        const char* before_offer;  // transmit runs from the seizure to the offer
        const char* after_answer;  // transmit runs from the answer until connected
        std::vector<ULONG> states;  // the state history of the call
    };
    const Case cases[] = {
        {RBS_SETTING_IMMEDIATE, "", "Fx1", {16, 18, 17, 19, 2}},
        {RBS_SETTING_WINK, "0x6 Fx79 0x12", "Fx1", {8, 9, 10, 11, 16, 18, 17, 19, 2}},
        {RBS_SETTING_EAR_MOUTH, "", "0x7 Fx91", {16, 8, 9, 10, 11, 18, 17, 19, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol);
        Fixture f(c.protocol, 0, 0, 0, 1);
        f.up();
        const ULONG k = 12;
        f.far(k, 0xF);
        ASSERT_NE(f.until([&] { return f.ch(k)->State != RBS_CH_IDLE; }), -1);
        std::vector<ULONG> trace;
        while (Joined().find("incoming") == std::string::npos && trace.size() < 500) {
            f.step();
            trace.push_back(f.tx(k));
        }
        EXPECT_EQ(Runs(trace), c.before_offer);
        EXPECT_EQ(Joined(), "getlink(212) incoming(110)") << "Link 11 of line 2, analog";
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_OFFERED);
        EXPECT_EQ(f.tx(k), 0u);

        f.request(REQUEST_SETUP_RESPONSE, f.ch(k));
        EXPECT_EQ(g_up.back(), "connect(11)");
        trace.clear();
        while (f.state(k) != RBS_CH_CONNECTED && trace.size() < 500) {
            f.step();
            trace.push_back(f.tx(k));
        }
        EXPECT_EQ(Runs(trace), c.after_answer);
        f.step(50);
        EXPECT_EQ(f.tx(k), 0xFu);

        size_t mark = g_up.size();
        f.far(k, 0x0);
        ASSERT_NE(f.until([&] { return g_up.size() > mark; }), -1);
        EXPECT_EQ(Joined(mark), "disconnect(11)");
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_FAR_CLEARED);
        f.request(REQUEST_DISCONNECT, f.ch(k), NORMALCALLCLEARING);
        EXPECT_EQ(Joined(mark), "disconnect(11) clearlink(11)");
        f.step();
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_GUARD);
        EXPECT_EQ(f.tx(k), 0u);
        EXPECT_EQ(f.until([&] { return f.state(k) == RBS_CH_IDLE; }), (int)f.t(RBS_T_IDLE_GUARD));
        std::vector<ULONG> states;
        for (ULONG i = 0; i < f.ch(k)->StateHistoryPos; i++) states.push_back(f.ch(k)->StateHistory[i] & 0x7FFF);
        EXPECT_EQ(states, c.states) << "cleared at the seizure, then every new state";

        // The next seizure is offered afresh: no answer left over from this call.
        mark = g_up.size();
        f.far(k, 0xF);
        ASSERT_NE(f.until([&] { return f.state(k) == RBS_CH_OFFERED; }), -1);
        f.step(20);
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_OFFERED);
        EXPECT_EQ(Joined(mark), "getlink(212) incoming(110)");
    }
}

// Calls that end before they are connected, or end from this side, always reach call
// control once when it had the call, and always bring the channel back on-hook and idle.
TEST(RbsIncoming, EveryWayOfEndingACallReturnsTheChannelToIdle)
{
    struct Case {
        const char* name;
        ULONG protocol;
        void (*act)(Fixture&, ULONG k);
        const char* upcalls;  // after the offer
    };
    const Case cases[] = {
        {"nobody answers", RBS_SETTING_IMMEDIATE,
         [](Fixture& f, ULONG k) { EXPECT_EQ(f.until([&] { return f.state(k) == RBS_CH_GUARD_2; }), (int)f.t(RBS_T_ANSWER_WAIT)); },
         "disconnect(4) clearlink(4)"},
        {"far end abandons the offer", RBS_SETTING_WINK,
         [](Fixture& f, ULONG k) {
             f.far(k, 0);
             f.until([&] { return f.state(k) == RBS_CH_GUARD; });
         },
         "disconnect(4) clearlink(4)"},
        {"call control rejects the offer", RBS_SETTING_EAR_MOUTH,
         [](Fixture& f, ULONG k) {
             f.request(REQUEST_DISCONNECT, f.ch(k), BUSY);
             f.step();
         },
         "clearlink(4)"},
        {"call control clears the connected call", RBS_SETTING_IMMEDIATE,
         [](Fixture& f, ULONG k) {
             f.request(REQUEST_SETUP_RESPONSE, f.ch(k));
             f.step(5);
             EXPECT_EQ(f.tx(k), 0xFu);
             f.request(REQUEST_DISCONNECT, f.ch(k), NORMALCALLCLEARING);
             f.step();
             EXPECT_EQ(f.tx(k), 0u) << "on-hook at the next step";
         },
         "connect(4) clearlink(4)"},
        {"far end clears, call control never releases", RBS_SETTING_WINK,
         [](Fixture& f, ULONG k) {
             f.request(REQUEST_SETUP_RESPONSE, f.ch(k));
             f.step(5);
             f.far(k, 0);
             f.until([&] { return f.state(k) == RBS_CH_FAR_CLEARED; });
             EXPECT_EQ(f.until([&] { return f.state(k) == RBS_CH_GUARD_2; }), (int)f.t(RBS_T_CLEAR_GUARD));
         },
         "connect(4) disconnect(4) clearlink(4)"},
        {"answered from inside the offer", RBS_SETTING_EAR_MOUTH,
         [](Fixture& f, ULONG k) {
             f.until([&] { return f.state(k) == RBS_CH_CONNECTED; });
             EXPECT_EQ(f.tx(k), 0xFu);
             f.request(REQUEST_DISCONNECT, f.ch(k), NORMALCALLCLEARING);
             f.step();
         },
         "connect(4) clearlink(4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.protocol);
        f.up();
        const ULONG k = 5;
        if (std::string(c.name) == "answered from inside the offer") g_answer_from_offer = f.ch(k);
        f.far(k, 0xF);
        ASSERT_NE(f.until([&] { return f.state(k) == RBS_CH_OFFERED; }), -1);
        ASSERT_GE(g_up.size(), 2u);
        ASSERT_EQ(g_up[0] + " " + g_up[1], "getlink(205) incoming(40)");
        size_t mark = 2;
        c.act(f, k);
        EXPECT_TRUE(f.state(k) == RBS_CH_GUARD || f.state(k) == RBS_CH_GUARD_2) << f.state(k);
        EXPECT_EQ(f.tx(k), 0u);
        EXPECT_EQ(f.until([&] { return f.state(k) == RBS_CH_IDLE; }), (int)f.t(RBS_T_IDLE_GUARD));
        f.step();
        EXPECT_EQ(Joined(mark), c.upcalls) << "the Link is released once, by call control or by the idle channel";
        EXPECT_EQ(g_links[4].ThisBChannel, nullptr);
        EXPECT_EQ(f.ch(k)->ThisLink, nullptr);
    }
}

TEST(RbsIncoming, ASeizureNobodyTakesIsNotOfferedAndCallTypeGivesTheBearer)
{
    Fixture f(RBS_SETTING_IMMEDIATE, 0, 0, 1);
    f.up();
    g_links_free = false;
    f.far(3, 0xF);
    f.step(5);
    EXPECT_EQ(Joined(), "getlink(203)");
    EXPECT_EQ(f.state(3), (ULONG)RBS_CH_OFFERED);
    f.request(REQUEST_SETUP_RESPONSE, f.ch(3));
    f.step(5);
    EXPECT_EQ(f.tx(3), 0u) << "nothing to answer without a Link";
    g_links_free = true;
    f.far(4, 0xF);
    f.step(5);
    EXPECT_EQ(Joined(), "getlink(203) getlink(204) incoming(32)") << "RBSCallType 1: bearer 2";
}

// ---- outgoing calls ----

TEST(RbsOutgoing, SeizeWinkAnswerAndClear)
{
    struct Case {
        ULONG protocol;
        bool wink;
    };
    for (const Case c : {Case{RBS_SETTING_IMMEDIATE, false}, Case{RBS_SETTING_WINK, true}, Case{RBS_SETTING_EAR_MOUTH, false}}) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol);
        Fixture f(c.protocol);
        f.up();
        const ULONG index = 9, k = index + 1;
        PVOID call = f.ops.AllocCall(f.s.get(), &g_links[index], index);
        ASSERT_EQ(call, f.ch(k));
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_RESERVED);
        f.step(3);
        EXPECT_EQ(f.ch(k)->ThisLink, &g_links[index]) << "an allocated channel keeps its Link";
        EXPECT_EQ(f.tx(k), 0u);
        f.request(REQUEST_SETUP, call);
        EXPECT_EQ(f.tx(k), 0xFu) << "seized at once";
        std::vector<ULONG> trace = f.tx_trace(k, 20);
        if (c.wink) {
            f.far(k, 0xF);
            auto more = f.tx_trace(k, 60);
            trace.insert(trace.end(), more.begin(), more.end());
            EXPECT_EQ(Joined(), "") << "a wink is no answer";
            f.far(k, 0x0);
            more = f.tx_trace(k, 20);
            trace.insert(trace.end(), more.begin(), more.end());
            EXPECT_EQ(f.state(k), (ULONG)RBS_CH_OUT_WAIT_ANSWER);
        }
        f.far(k, 0xF);
        ASSERT_NE(f.until([&] { return !g_up.empty(); }), -1);
        EXPECT_EQ(Joined(), "connect(9)") << "the far end's answer, not an incoming call";
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_CONNECTED);
        auto more = f.tx_trace(k, 20);
        trace.insert(trace.end(), more.begin(), more.end());
        EXPECT_EQ(Runs(trace), "Fx" + std::to_string(trace.size())) << "off-hook without a gap";

        // Far end clears: reported; call control releases; on-hook; idle.
        f.far(k, 0x0);
        ASSERT_NE(f.until([&] { return g_up.size() == 2; }), -1);
        EXPECT_EQ(g_up.back(), "disconnect(9)");
        f.request(REQUEST_DISCONNECT, call, NORMALCALLCLEARING);
        EXPECT_EQ(f.tx(k), 0u) << "an outgoing call goes on-hook at once";
        EXPECT_NE(f.until([&] { return f.state(k) == RBS_CH_IDLE; }), -1);
        EXPECT_EQ(Joined(), "connect(9) disconnect(9) clearlink(9)");
    }
}

TEST(RbsOutgoing, AWinkStartTrunkThatNeverWinksIsCleared)
{
    Fixture f(RBS_SETTING_WINK);
    f.up();
    PVOID call = f.ops.AllocCall(f.s.get(), &g_links[0], 0);
    f.request(REQUEST_SETUP, call);
    EXPECT_EQ(f.until([&] { return f.state(1) == RBS_CH_GUARD_2; }), (int)f.t(RBS_T_ANSWER_WAIT));
    EXPECT_EQ(Joined(), "disconnect(0)");
    EXPECT_EQ(f.tx(1), 0u);
}

TEST(RbsOutgoing, AllocCallTakesOnlyAFreeEnabledChannelWhileLayerOneIsUp)
{
    Fixture f(RBS_SETTING_EAR_MOUTH);
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[0], 0), nullptr) << "layer 1 not up";
    f.up();
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[23], 23), f.ch(24));
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[24], 24), nullptr) << "channel 25 of a T1";
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[0], 31), nullptr) << "no channel 32";
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[0], 0xFFFFFFFF), nullptr);
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), NULL, 0), nullptr);
    EXPECT_EQ(f.ops.AllocCall(NULL, &g_links[0], 0), nullptr);
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[23], 23), nullptr) << "taken";
    f.far(2, 0xF);
    f.step(8);
    EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[1], 1), nullptr) << "offered";
    // A seizure on a reserved channel waits; releasing it before REQUEST_SETUP sends nothing.
    f.far(24, 0xF);
    f.step(8);
    EXPECT_EQ(f.state(24), (ULONG)RBS_CH_RESERVED);
    f.request(REQUEST_DISCONNECT, f.ch(24), NORMALCALLCLEARING);
    f.step();
    EXPECT_EQ(f.state(24), (ULONG)RBS_CH_IDLE);
    EXPECT_EQ(f.tx(24), 0u);
    EXPECT_EQ(f.ch(24)->ThisLink, nullptr);
    f.step();
    EXPECT_EQ(f.state(24), (ULONG)RBS_CH_OFFERED) << "the far end, still off-hook, is offered the free channel";
}

// Glare: a channel the far end holds seized is not taken for an outgoing call, whether its
// seizure came during the guard after a call and waits at the guard's end, or its bits are
// still on their way through the debounce. The seizure is offered; a glitch that goes
// leaves the channel free.
TEST(RbsOutgoing, AChannelTheFarEndHoldsSeizedIsNotAllocated)
{
    for (ULONG protocol : {RBS_SETTING_IMMEDIATE, RBS_SETTING_WINK, RBS_SETTING_EAR_MOUTH}) {
        SCOPED_TRACE(testing::Message() << "protocol " << protocol);
        Fixture f(protocol);
        f.up();
        const ULONG index = 6, k = index + 1;

        // A call placed and cleared at once: the channel guards before idle.
        PVOID call = f.ops.AllocCall(f.s.get(), &g_links[index], index);
        ASSERT_EQ(call, f.ch(k));
        f.request(REQUEST_SETUP, call);
        f.request(REQUEST_DISCONNECT, call, NORMALCALLCLEARING);
        f.step();
        ASSERT_EQ(f.state(k), (ULONG)RBS_CH_GUARD);
        g_up.clear();

        // The far end seizes within the guard; the channel turns idle with the seizure
        // waiting, and is refused until the next step offers it.
        f.step(5);
        f.far(k, 0xF);
        ASSERT_NE(f.until([&] { return f.state(k) == RBS_CH_IDLE; }), -1);
        EXPECT_EQ(Joined(), "") << "nothing offered within the guard";
        EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[index], index), nullptr) << "the far end's seizure waits";
        EXPECT_EQ(f.state(k), (ULONG)RBS_CH_IDLE);
        EXPECT_EQ(f.tx(k), 0u) << "no seizure of ours";
        ASSERT_NE(f.until([&] { return f.state(k) == RBS_CH_OFFERED; }, 200), -1);
        EXPECT_EQ(Joined(), "getlink(207) incoming(60)") << "offered as the far end's call, bearer 0";
        EXPECT_EQ(f.ch(k)->Outgoing, 0u);

        // Another channel: the far end's off-hook taken from the framer, not yet debounced.
        const ULONG j = 12;
        f.set(CTL_RX_SIGNALLING_BITS, (j << 8) | 0xF);
        EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[j - 1], j - 1), nullptr) << "seized bits on their way";
        f.far(j, 0x0);  // a glitch: gone again
        f.step(10);
        EXPECT_EQ(f.ops.AllocCall(f.s.get(), &g_links[j - 1], j - 1), f.ch(j)) << "free once the bits are on-hook";
    }
}

// Primitives with something that is not a call object, or out of their state, do nothing.
TEST(RbsOutgoing, PrimitivesOutOfPlaceChangeNothing)
{
    Fixture f(RBS_SETTING_IMMEDIATE);
    f.up();
    std::vector<UCHAR> foreign(sizeof(RBS_CHANNEL), 0);
    for (UCHAR p : {(UCHAR)REQUEST_SETUP, (UCHAR)REQUEST_SETUP_RESPONSE, (UCHAR)REQUEST_DISCONNECT, (UCHAR)REQUEST_RELEASE}) {
        f.request(p, NULL);
        f.request(p, foreign.data());
    }
    f.request(REQUEST_SETUP, f.ch(3));            // not allocated
    f.request(REQUEST_SETUP_RESPONSE, f.ch(3));   // not offered
    f.request(REQUEST_DISCONNECT, f.ch(3));       // idle
    f.step(3);
    EXPECT_EQ(Joined(), "");
    EXPECT_EQ(f.state(3), (ULONG)RBS_CH_IDLE);
    EXPECT_EQ(f.tx(3), 0u);
    EXPECT_EQ(f.ch(3)->ClearRequested, 0) << "no clear left waiting for the next call";
}

// ---- layer 1, ticks, histories ----

TEST(RbsLayer1, UpLightsTheLineDownTearsEveryCallDown)
{
    Fixture f(RBS_SETTING_IMMEDIATE);
    f.ops.Layer1Indication(f.adapter(), f.s.get(), kLine, LAYER1_ACTIVATED);
    EXPECT_EQ(Joined(), "led(2385)") << "line 2, mask 0xC0, on";
    f.far(6, 0xF);
    f.step(3);
    f.request(REQUEST_SETUP_RESPONSE, f.ch(6));
    f.step(2);
    ASSERT_EQ(f.state(6), (ULONG)RBS_CH_CONNECTED);
    g_up.clear();
    f.down();
    std::string expect;
    for (ULONG k = 1; k <= 24; k++) expect += "oos(" + std::to_string(200 + k) + ") ";
    EXPECT_EQ(Joined(), expect + "clearlink(5) led(2448)") << "mask 0xE0, off";
    EXPECT_EQ(f.get(CTL_LAYER1_UP), 0u);
    EXPECT_EQ(f.ch(6)->State, (ULONG)RBS_CH_IDLE);
    EXPECT_EQ(f.s->TxBits[6].Latest, 0u);
    EXPECT_EQ(f.tx(6), 0u);
    // While down the far end's bits are ignored; back up, a seizure is seen afresh.
    g_up.clear();
    f.step(10);
    EXPECT_EQ(Joined(), "");
    f.ops.Layer1Indication(f.adapter(), f.s.get(), kLine, LAYER1_ACTIVATED);
    f.step(5);
    EXPECT_EQ(Joined(), "led(2385) getlink(206) incoming(50)");
}

TEST(RbsTick, ModeFiveStepsOnItsPoolTimerModeFourOnEachFramerTick)
{
    Fixture f(RBS_SETTING_IMMEDIATE);  // started, and ticked to 90 ms before its first step
    auto steps = [&] { return f.ch(1)->TxHistory[0] & RBS_HISTORY_RUN_MASK; };
    EXPECT_TRUE(TmrIsRunning(&f.s->Pool, (ULONG_PTR)f.s.get(), kLine + RBS_TIMER_ID_BASE));
    f.set(CTL_TICK, 89);
    EXPECT_EQ(steps(), 0) << "the first step comes 1000 ms after the start";
    f.set(CTL_TICK, 1);
    EXPECT_EQ(steps(), 1);
    f.set(CTL_TICK, 89);
    EXPECT_EQ(steps(), 1);
    f.set(CTL_TICK, 1);
    EXPECT_EQ(steps(), 2) << "then every 90 ms";

    Fixture g(RBS_SETTING_WINK);
    EXPECT_FALSE(TmrIsRunning(&g.s->Pool, (ULONG_PTR)g.s.get(), kLine + RBS_TIMER_ID_BASE)) << "no timer in mode 4";
    g.set(CTL_TICK, 0);
    g.set(CTL_TICK, 12345);
    EXPECT_EQ(g.ch(1)->TxHistory[0] & RBS_HISTORY_RUN_MASK, 2) << "one step per framer tick";
    g.s->Mode = RBS_MODE_FRAMER;
    g.set(CTL_TICK, 0);
    EXPECT_EQ(g.ch(1)->TxHistory[0] & RBS_HISTORY_RUN_MASK, 2) << "mode 3: nothing";
    EXPECT_EQ(g.get(CTL_FRAMER_QUESTION), 1u);
}

TEST(RbsHistory, RunsOfTheABitFillThirtyTwoEntriesAndSplitLongRuns)
{
    Fixture f(3);  // protocol none: no call clears the histories
    f.up();
    for (int i = 0; i < 40; i++) {
        f.far(1, i % 2 ? 0x8 : 0x7);
        f.far(2, 0x8);
        f.step();
    }
    EXPECT_EQ(f.ch(1)->RxHistoryPos, 32u);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(f.ch(1)->RxHistory[i], RBS_HISTORY_VALID | (i % 2 ? RBS_HISTORY_BIT : 0) | 1) << i;
    f.step(RBS_HISTORY_RUN_MASK);
    EXPECT_EQ(f.ch(2)->RxHistoryPos, 2u);
    EXPECT_EQ(f.ch(2)->RxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_BIT | RBS_HISTORY_RUN_MASK);
    EXPECT_EQ(f.ch(2)->RxHistory[1], RBS_HISTORY_VALID | RBS_HISTORY_BIT | 40);
    EXPECT_EQ(f.ch(2)->TxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_RUN_MASK);
}

// The steps' samples are batched and written when bits change or the histories are
// read: read after any number of quiet steps, across far-end bit changes, calls both
// ways (a call clears them), an outgoing call cleared from inside another channel's step
// (before and after that channel's turn) and from outside a step, and a run longer than
// one entry holds, they are those of the plain shape, every sample taken at its
// channel's turn.
TEST(RbsHistory, BatchedTheyMatchSamplesTakenOneAtATime)
{
    Fixture lazy(RBS_SETTING_IMMEDIATE), eager(RBS_SETTING_IMMEDIATE);
    eager.s->HistoriesPlain = TRUE;
    for (Fixture* f : {&lazy, &eager}) f->up();
    g_answer_from_offer = &lazy;  // a seizure is answered at once
    auto both = [&](auto&& what) {
        for (Fixture* f : {&lazy, &eager}) {
            g_f = f;
            what(*f);
        }
    };
    auto run = [&](int n) {
        for (int i = 0; i < n; i++) both([&](Fixture& f) { f.step(); });
    };
    // Channel records as call objects, without bringing the histories up to date.
    auto call = [](Fixture& f, ULONG k) { return &f.s->Channel[k]; };
    auto dial = [&](Fixture& f, ULONG k) {
        ASSERT_EQ(f.ops.AllocCall(f.s.get(), &g_links[k - 1], k - 1), call(f, k));
        f.request(REQUEST_SETUP, call(f, k));
    };
    both([](Fixture& f) { f.far(3, 0x8); });
    run(7);
    both([&](Fixture& f) { dial(f, 2); dial(f, 9); dial(f, 12); });
    run(5);
    // Channel 5's seizure clears channel 9's call while channel 5 steps (channel 9's turn
    // is still to come) and channel 2's (its turn is past).
    g_on_incoming = [&] {
        g_f->request(REQUEST_DISCONNECT, call(*g_f, 9));
        g_f->request(REQUEST_DISCONNECT, call(*g_f, 2));
    };
    both([](Fixture& f) { f.far(3, 0x0); f.far(5, 0xF); });
    run(40);
    g_on_incoming = nullptr;
    both([&](Fixture& f) { f.request(REQUEST_DISCONNECT, call(f, 12)); });
    run(10);
    both([](Fixture& f) { f.far(5, 0x0); f.far(10, 0x8); });
    run(RBS_HISTORY_RUN_MASK + 300);
    both([](Fixture& f) { f.far(10, 0x0); });
    run(3);
    // Layer 1 goes down with a call up, after quiet steps, and comes back: the channels'
    // bits are cleared and on-hook sent, the samples of the steps before kept.
    both([](Fixture& f) { f.far(14, 0xF); });
    run(8);
    EXPECT_EQ(lazy.state(14), (ULONG)RBS_CH_CONNECTED);
    both([](Fixture& f) { f.down(); f.far(14, 0x0); });
    run(4);
    both([](Fixture& f) { f.up(); });
    run(5);
    g_f = &lazy;
    for (ULONG k = 1; k <= RBS_T1_CHANNELS; k++) {
        SCOPED_TRACE(k);
        const RBS_CHANNEL* a = lazy.ch(k);
        const RBS_CHANNEL* b = &eager.s->Channel[k];
        EXPECT_EQ(a->RxHistoryPos, b->RxHistoryPos);
        EXPECT_EQ(a->TxHistoryPos, b->TxHistoryPos);
        EXPECT_EQ(0, std::memcmp(a->RxHistory, b->RxHistory, sizeof a->RxHistory));
        EXPECT_EQ(0, std::memcmp(a->TxHistory, b->TxHistory, sizeof a->TxHistory));
        EXPECT_EQ(0, std::memcmp(a->StateHistory, b->StateHistory, sizeof a->StateHistory));
    }
    EXPECT_GT(lazy.ch(5)->TxHistoryPos, 1u) << "the seizure was answered: the transmit bits changed";
    EXPECT_EQ(lazy.ch(9)->TxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_BIT | 7)
        << "off-hook from the dial (5 steps) through the seizure's debounce (2 steps)";
    EXPECT_EQ(lazy.ch(9)->TxHistory[1] & RBS_HISTORY_BIT, 0) << "on-hook from the seizure's step on";
    EXPECT_EQ(lazy.ch(2)->TxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_BIT | 8)
        << "off-hook through the seizure's step too: channel 2 had sampled it before the clear";
    EXPECT_EQ(eager.s->HistoryPending, 0u) << "the plain shape counts nothing";
    EXPECT_EQ(lazy.ch(10)->RxHistoryPos, 4u) << "off, on for a run longer than an entry holds, off";
    EXPECT_EQ(lazy.ch(14)->RxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_BIT | 5)
        << "off-hook received from the seizure's step (its call clears the histories) to layer 1 going down";
    EXPECT_EQ(lazy.ch(14)->RxHistory[1], RBS_HISTORY_VALID | 9) << "cleared while down (4 steps) and after (5)";
    const RBS_CHANNEL* c14 = lazy.ch(14);
    EXPECT_EQ(c14->TxHistory[c14->TxHistoryPos - 1], RBS_HISTORY_VALID | 9) << "on-hook sent from layer 1 going down";
}

// A quiet stretch long enough to wrap the count of pending steps is written at the step
// that brings the count to its limit, every sample in its place.
TEST(RbsHistory, AQuietStretchIsWrittenBeforeItsCountCouldWrap)
{
    Fixture f(3);  // protocol none: no call clears the histories
    f.up();
    f.far(1, 0x8);
    f.step();
    f.s->HistoryPending = RBS_HISTORY_PENDING_MAX - 2;  // as after that many quiet steps
    f.step();
    EXPECT_EQ(f.s->HistoryPending, RBS_HISTORY_PENDING_MAX - 1u);
    f.step();
    EXPECT_EQ(f.s->HistoryPending, 0u) << "written at the limit";
    const RBS_CHANNEL* ch = f.ch(1);
    ASSERT_EQ(ch->RxHistoryPos, (ULONG)RBS_HISTORY_ENTRIES);
    for (ULONG e = 0; e < RBS_HISTORY_ENTRIES; e++)
        EXPECT_EQ(ch->RxHistory[e], RBS_HISTORY_VALID | RBS_HISTORY_BIT | RBS_HISTORY_RUN_MASK) << e;
}

// The line's kind changes after quiet steps: a channel keeps the samples of the steps it
// was enabled for, whichever way the change goes (E1 enables channels 0 and 25 to 31,
// T1 does not).
TEST(RbsHistory, AChangeOfLineKindKeepsTheStepsEachChannelWasEnabledFor)
{
    const struct {
        const char* name;
        ULONG e1_before, e1_after;
    } cases[] = {{"E1 to T1", 1, 0}, {"T1 to E1", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3, c.e1_before);  // protocol none: no call clears the histories
        f.up();
        for (ULONG k = 0; k < 32; k++) f.far(k, 0x8);
        f.step(5);
        f.set(CTL_E1_FLAG, c.e1_after);
        for (ULONG k : {0u, 1u, 24u, 25u, 31u}) {
            SCOPED_TRACE(k);
            const RBS_CHANNEL* ch = f.ch(k);
            const bool was_enabled = c.e1_before == 1 || (k >= 1 && k <= 24);
            if (was_enabled) {
                EXPECT_EQ(ch->RxHistoryPos, 1u);
                EXPECT_EQ(ch->RxHistory[0], RBS_HISTORY_VALID | RBS_HISTORY_BIT | 5);
                EXPECT_EQ(ch->TxHistory[0], RBS_HISTORY_VALID | 5);
            } else {
                EXPECT_EQ(ch->RxHistoryPos, 0u) << "not enabled for any of the steps";
                EXPECT_EQ(ch->TxHistoryPos, 0u);
            }
        }
    }
}

// The framer's exchange takes and sends bits on exactly the channels the line enables
// now, after any change of line kind, as Control does.
TEST(RbsExchange, FollowsTheEnabledChannelsThroughAChangeOfLineKind)
{
    const struct {
        const char* name;
        ULONG e1_before, e1_after;
    } cases[] = {{"E1 to T1", 1, 0}, {"T1 to E1", 0, 1}, {"T1 kept", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3, c.e1_before);
        f.up();
        f.set(CTL_E1_FLAG, c.e1_after);
        for (ULONG k = 0; k < 32; k++) {
            SCOPED_TRACE(k);
            const bool enabled = c.e1_after == 1 || (k >= 1 && k <= 24);
            ASSERT_EQ(f.s->Channel[k].Enabled, enabled ? 1 : 0);
            f.s->TxBits[k].Latest = 0xF0 | k % 16;
            EXPECT_EQ(RbsStackExchangeBits(f.s.get(), k, 0x6), enabled ? (UCHAR)(0xF0 | k % 16) : 0);
            EXPECT_EQ(f.s->RxBits[k].Latest, enabled ? 0x6u : 0u);
            EXPECT_EQ(f.tx(k), enabled ? 0xF0 | k % 16 : 0u) << "as Control answers";
        }
    }
}

// Before the stack has named its channels (a zeroed instance) the exchange enables none,
// as the zeroed channel records say, whatever the E1 flag.
TEST(RbsExchange, EnablesNoChannelBeforeTheChannelsAreNamed)
{
    for (ULONG e1 = 0; e1 <= 1; e1++) {
        SCOPED_TRACE(e1);
        std::unique_ptr<RBS_STACK> s{new RBS_STACK()};
        s->E1 = e1;
        s->Layer1State = RBS_L1_UP;
        s->TxBits[1].Latest = 0x5;
        EXPECT_EQ(RbsStackExchangeBits(s.get(), 1, 0x6), 0);
        EXPECT_EQ(s->RxBits[1].Latest, 0u);
    }
}

TEST(RbsEntries, FramesAreAcceptedAndDroppedAndManagementIsIgnored)
{
    Fixture f(RBS_SETTING_WINK);
    std::vector<UCHAR> before((UCHAR*)f.s.get(), (UCHAR*)f.s.get() + sizeof(RBS_STACK));
    UCHAR frame[] = {2, 1, 2};
    EXPECT_TRUE(f.ops.PutFrame(f.s.get(), frame, sizeof frame));
    f.ops.ManagementRequest(MGMT_TEST_CALL, f.s.get(), 1, 2, 3, 4, 5, 6, 7, 8, 9);
    f.ops.SetAdapter(f.s.get(), NULL);
    EXPECT_EQ(std::vector<UCHAR>((UCHAR*)f.s.get(), (UCHAR*)f.s.get() + sizeof(RBS_STACK)), before);
}

}  // namespace
