// Call control against a scripted line stack on the simulated board: the routing of
// offered calls by bearer, owner and line, the numbers read from the call object, the
// dial-string modifiers, the steps of RSS_Disconnect by mask, the connect counters, the
// out-of-service path, placing calls, the pump callbacks and the loop-back message.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "driver/Common/RSS_BChIntf.h"
#include "driver/Common/RSS_CallCtl_ext.h"
#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "sim/board/hdlc.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

// ---- a scripted stack on group 0: call objects inside its own instance ----

struct FakeCall {
    // Points back at the instance holding this call (set in SetUp); the driver takes a call object
    // as the stack's only when it lies inside the instance registered for group 0, which is why
    // all calls live in FakeInstance.
    void* Stack;
    // Returned for CTL_CALL_CHANNEL; SetUp makes it equal to the call's index, so Calls[ch] is the
    // call on B channel ch unless a test overwrites it.
    ULONG Channel;
    // Byte 0 is the digit count and the digits follow with no terminator, so at most 63 digits
    // fit; FakeControl reports the count from byte 0 and the digits' offset as the byte after it.
    UCHAR Called[64];   // length byte, digits
    // Same layout as Called; only this field's digit offset can be moved by
    // g_digits_offset_override.
    UCHAR Calling[64];
};
struct FakeInstance {
    // One call per Link of the group; FakeAllocCall hands out Calls[Index + 1], so a call placed
    // on Link 5 gets Calls[6].
    FakeCall Calls[MAX_LINKS_PER_GROUP];
};

// One CallRequest as the driver made it, with the length-prefixed number turned into a plain
// string ("" when the driver passed none).
struct Request {
    UCHAR primitive;
    PVOID call;
    std::string number;
    UCHAR value;
    ULONG flag;
};

// Set in SetUp to the running test's instance; FakeAllocCall reads it because the stack callbacks
// are plain functions with no fixture to reach.
FakeInstance* g_inst;
// Every CallRequest in the order made; tests clear it just before the step whose requests they
// count.
std::vector<Request> g_requests;
// When TRUE, FakeAllocCall returns NULL, which the placing test uses as "no free channel".
BOOLEAN g_alloc_fails;
// Acted on only for REQUEST_SETUP, and only while set; tests put it back to NULL themselves.
Link* g_refuse_setup_of;  // the stack refuses this Link's SETUP and lets go of the call
// Applies to the calling number alone; since 0 means "no override", an offset of 0 cannot be
// scripted.
ULONG g_digits_offset_override;  // 0: the true offset

// Answers the driver's queries the way a stack's Control does: constants, and per-call values for
// a non-NULL call object; anything else is CONTROL_UNKNOWN.
ULONG FakeControl(ULONG Kind, ULONG Id, PVOID Object, ULONG)
{
    // Only per-channel handling is claimed (1); every other constant, the instance size included,
    // comes back unknown.
    if (Kind == CTL_KIND_CONST) return Id == CTL_PER_CHANNEL_HANDLING ? 1 : CONTROL_UNKNOWN;
    if (Kind != CTL_KIND_CALL || Object == NULL) return CONTROL_UNKNOWN;
    FakeCall* c = (FakeCall*)Object;
    switch (Id) {
    case CTL_CALL_CHANNEL: return c->Channel;
    case CTL_CALLED_NUMBER_LENGTH: return c->Called[0];
    // An offset from the start of the call object, not a pointer: the driver reads the digits at
    // call + offset, so an offset can be made to run outside the instance.
    case CTL_CALLED_NUMBER: return offsetof(FakeCall, Called) + 1;
    case CTL_CALLING_NUMBER_LENGTH: return c->Calling[0];
    // Example: with the override at 0x7FFFFFF0 the digits would lie far past the instance, which
    // the number test expects to yield an empty calling number.
    case CTL_CALLING_NUMBER: return g_digits_offset_override ? g_digits_offset_override : offsetof(FakeCall, Calling) + 1;
    default: return CONTROL_UNKNOWN;
    }
}

// Records the request and, for a SETUP with g_refuse_setup_of set, acts as a stack that refuses it
// at once.
void FakeCallRequest(UCHAR Primitive, PVOID Call, PUCHAR Number, UCHAR Value, ULONG Flag)
{
    // Number[0] is the count, e.g. {3,'9','1','1'} becomes "911"; a NULL number becomes "".
    std::string n = Number ? std::string((const char*)Number + 1, Number[0]) : "";
    g_requests.push_back({Primitive, Call, n, Value, Flag});
    // Clears the Link's B channel inside the request, so when CallRequest returns the driver finds
    // ThisBChannel NULL; the placing and pump tests check the Link is then left idle.
    if (Primitive == REQUEST_SETUP && g_refuse_setup_of != NULL) RSS_ClearLinkBChannel(g_refuse_setup_of);
}

// Gives each Link index the call one past it; NULL when the test scripts allocation to fail.
PVOID FakeAllocCall(PVOID, Link*, ULONG Index)
{
    if (g_alloc_fails) return NULL;
    return &g_inst->Calls[Index + 1];
}

// Writes the count byte then the digits, with no terminator; callers pass at most 45 digits, well
// within a 64-byte field.
void SetNumber(UCHAR* field, const std::string& digits)
{
    field[0] = UCHAR(digits.size());
    std::memcpy(field + 1, digits.data(), digits.size());
}

// Boots the simulated board, then swaps group 0's signalling stack for the scripted one for the
// test's length and puts the real one back in TearDown.
class CallCtl : public rig::BoardTest<> {
public:
    Adapter* a = nullptr;
    FakeInstance inst{};
    // The real stack's instance, size and operations, restored whole in TearDown so later tests
    // see the board as it booted.
    PVOID saved_stack = nullptr;
    ULONG saved_size = 0;
    SGNL_PROTOCOL_OPS saved_ops{};
    // Deques keep earlier packets and payloads at fixed addresses while more are pushed, which
    // matters because the driver holds a packet's address until it completes it.
    std::deque<NDIS_WAN_PACKET> packets;
    std::deque<std::vector<uint8_t>> payloads;

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(load(&e)) << e;
        ASSERT_NE(a = up(), nullptr);
        // Bring-up needs simulated time; 500 ms is what SetUp allows before requiring
        // BringUpCompleted.
        r.host.run_for(plat::ms(500));
        ASSERT_EQ(a->BringUpCompleted, 1);
        // These globals outlive a test, so each is reset before the scripted stack can be called.
        g_inst = &inst;
        g_requests.clear();
        g_alloc_fails = FALSE;
        g_refuse_setup_of = NULL;
        g_digits_offset_override = 0;
        // Every call knows its instance and channel, so offered(index, owner, ch) binds a call
        // that reports channel ch.
        for (ULONG c = 0; c < MAX_LINKS_PER_GROUP; c++) {
            inst.Calls[c].Stack = &inst;
            inst.Calls[c].Channel = c;
        }
        // The swap is made under AdapterSpinLock, the lock every call-control entry point is
        // called with.
        locked([&] {
            saved_stack = a->ThisSgnlStack[0];
            saved_size = a->SgnlStackSize[0];
            saved_ops = a->SgnlProtocolOps[0];
            a->ThisSgnlStack[0] = &inst;
            // The driver bounds digit offsets by this size; the number test relies on it to reject
            // offsets at or past the instance's end.
            a->SgnlStackSize[0] = sizeof inst;
            a->SgnlProtocolOps[0].Control = FakeControl;
            a->SgnlProtocolOps[0].CallRequest = FakeCallRequest;
            a->SgnlProtocolOps[0].AllocCall = FakeAllocCall;
            // Nothing of the line reaches the scripted stack but what a test gives it.
            a->SgnlProtocolOps[0].Layer1Indication = [](Adapter*, PVOID, ULONG, ULONG) {};
            // Refuses every frame, so nothing the driver tries to send on the D channel reaches
            // the scripted stack.
            a->SgnlProtocolOps[0].PutFrame = [](PVOID, PUCHAR, ULONG) -> BOOLEAN { return FALSE; };
        });
    }
    void TearDown() override
    {
        // a is still null when SetUp failed before up(); then there is no stack to restore.
        if (a != nullptr)
            locked([&] {
                a->ThisSgnlStack[0] = saved_stack;
                a->SgnlStackSize[0] = saved_size;
                a->SgnlProtocolOps[0] = saved_ops;
            });
        finish();
    }
    // Runs fn with the adapter lock held, as the driver's entry points require.
    void locked(const std::function<void()>& fn) { rig::with_adapter_lock(a, fn); }
    // Link `index` of group 0 with owner `owner` and the offered call of B channel `ch` bound.
    Link* offered(ULONG index, ULONG owner, ULONG ch)
    {
        // Link index of group 0; the B channel is bound by pointer, so the Link's own number and
        // the channel need not match.
        Link* l = &a->NdisWanInfo[0][index];
        l->CurrentOwner = owner;
        l->ThisBChannel = &inst.Calls[ch];
        return l;
    }
    // A connected direct-path call: offered, answered by the driver, data path open.
    Link* connected(ULONG index, ULONG ch)
    {
        Link* l = nullptr;
        locked([&] {
            // Answered by the driver as 64K unrestricted data, which the routing test shows sends
            // a SETUP_RESPONSE.
            l = offered(index, OWNER_DRIVER, ch);
            IncomingCallIndHdlr(a, l, INFO_TRANSFER_CAPS_UNRESTRICTED_64K);
            ConnectHdlr(l);
        });
        // The data path opens one timer tick after ConnectHdlr; 50 ms covers that tick so the Link
        // is ACTIVE on return.
        r.host.run_for(plat::ms(50));
        // Drops the answer's SETUP_RESPONSE so a test counts only the requests its own steps
        // cause.
        g_requests.clear();
        return l;
    }
    // The receive map byte of a line time slot of group 0.
    UCHAR slot_byte(ULONG slot) const
    {
        // Four slot bytes per 32-bit word, lowest byte first: slot 9 is word 2 (offset 8), shifted
        // right by 8 bits.
        ULONG w = *(const ULONG*)(a->SharedMem.GroupAreas.Virtual + BT847X_AREA_RX_TSMAP + 4 * (slot / 4));
        return UCHAR(w >> (8 * (slot % 4)));
    }
    NDIS_STATUS send(Link* l, std::vector<uint8_t> f)
    {
        payloads.push_back(std::move(f));
        packets.emplace_back();
        NDIS_WAN_PACKET& p = packets.back();
        // Zeroed so no field but the buffer and length carries a value the driver could act on.
        std::memset(&p, 0, sizeof p);
        p.CurrentBuffer = payloads.back().data();
        p.CurrentLength = ULONG(payloads.back().size());
        // PENDING when the packet is queued on the Link's ring; FAILURE once the transfer has
        // ended.
        return r.host.ndis().send(na, l->LinkHandle, &p);
    }
};

// The length byte is cast to UCHAR so a count above 127 is not taken as negative.
std::string Num(const CHAR* field) { return std::string(field + 1, size_t((UCHAR)field[0])); }

// ---- routing of offered calls ----

TEST_F(CallCtl, OfferedCallsAreRoutedByBearerLineAndOwner)
{
    // Left: neither rung nor refused; the call stays with the stack until it is cleared.
    enum Outcome { Rung, Answered, Busy, Left };
    // bearer goes to IncomingCallIndHdlr, through_csm to ISDNthroughCSM, protocol to Link 3's
    // directory-number channel protocol; speed is the LinkSpeed expected afterwards.
    struct Case {
        const char* what;
        ULONG bearer, through_csm, owner, protocol;
        ULONG speed;
        Outcome outcome;
        ULONG channel = 4;  // what the stack reports as the call's channel
    };
    // Cases named "no pump" expect BUSY because no pump could be reserved for the call; the last
    // case reports CONTROL_UNKNOWN as the call's channel.
    const Case cases[] = {
        {"64K data to TAPI rings", 1, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Rung},
        {"56K data", 2, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 56000, Rung},
        {"3.1 kHz audio is direct without modems", 3, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Rung},
        {"3.1 kHz audio through modems: no pump", 3, 1, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Busy},
        {"speech needs a pump", 0, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Busy},
        {"data through modems: no pump", 1, 1, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Busy},
        {"driver answers 64K with tones", 4, 0, OWNER_DRIVER, 0, 64000, Answered},
        {"driver answers video", 5, 0, OWNER_DRIVER, 3, 64000, Answered},
        {"nobody owns the Link", 1, 0, OWNER_NONE, 0, 64000, Left},
        {"the D channel's owner takes no calls", 1, 0, OWNER_SIGNALLING_STACK, 0, 64000, Left},
        {"serial port without its pump", 1, 0, OWNER_VOVIZ4EZ, 0, 64000, Busy},
        {"unknown bearer", 6, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 0, Left},
        {"huge bearer", 0xFFFFFFFF, 0, OWNER_DRIVER, 0, 0, Left},
        {"bad channel protocol", 1, 0, OWNER_DRIVER, 4, 64000, Left},
        {"speech on no channel the stack names", 0, 0, OWNER_TELEPHONY_SUBSYSTEM, 0, 64000, Left, CONTROL_UNKNOWN},
    };
    // Every case reuses Link 3 and call 4, so the loop resets what an earlier case left on them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_requests.clear();
        Link* l = nullptr;
        // Snapshot so the group counter can be checked to rise by exactly one per offered call.
        CALL_STATS group = a->GroupCallStats[0];
        locked([&] {
            a->ISDNthroughCSM[0] = c.through_csm;
            a->DirectoryNumberChProtocol[0][3] = c.protocol;
            l = offered(3, c.owner, 4);
            inst.Calls[4].Channel = c.channel;
            // A stale disconnect flag and ended transfer from an earlier call; the handler must
            // clear TransferTerminated (checked below).
            l->DisconnectFlag = 1;  // left from an earlier call
            l->TransferTerminated = 1;
            // Zeroed so IncomingInd and RingCount can be checked as exact counts.
            l->LinkCallStats = CALL_STATS{};
            l->RingCount = 0;
            IncomingCallIndHdlr(a, l, c.bearer);
            // Put back after the handler so the CONTROL_UNKNOWN case does not leak into later
            // cases.
            inst.Calls[4].Channel = 4;
        });
        // Speed, bearer and the offered-call counters are recorded for every outcome, Left
        // included.
        EXPECT_EQ(l->LinkSpeed, c.speed);
        EXPECT_EQ(l->TransferCaps, c.bearer);
        EXPECT_EQ(l->TransferTerminated, 0);
        EXPECT_EQ(l->LinkCallStats.IncomingInd, 1u);
        EXPECT_EQ(a->GroupCallStats[0].IncomingInd, group.IncomingInd + 1);
        switch (c.outcome) {
        case Rung:
            // Rung: TAPI is left to decide, so the stack gets nothing and one ring is counted.
            EXPECT_TRUE(g_requests.empty());
            EXPECT_EQ(l->RingCount, 1u);
            break;
        case Left:
            EXPECT_TRUE(g_requests.empty());
            EXPECT_EQ(l->RingCount, 0u);
            // Left calls must not hold a pump either.
            EXPECT_EQ(l->ThisPump, nullptr);
            break;
        case Answered:
            ASSERT_EQ(g_requests.size(), 1u);
            EXPECT_EQ(g_requests[0].primitive, REQUEST_SETUP_RESPONSE);
            // The driver's answer is counted as an answer request on the Link.
            EXPECT_EQ(l->LinkCallStats.AnswerRequests, 1u);
            break;
        case Busy:
            ASSERT_EQ(g_requests.size(), 1u);
            EXPECT_EQ(g_requests[0].primitive, REQUEST_DISCONNECT);
            // BUSY goes on the offered call object itself, with flag 0 because the call is still
            // up at the stack.
            EXPECT_EQ(g_requests[0].call, &inst.Calls[4]);
            EXPECT_EQ(g_requests[0].value, BUSY);
            EXPECT_EQ(g_requests[0].flag, 0u) << "a fresh call is cleared at the stack";
            break;
        }
    }
    // Undoes the per-case configuration so other tests see group 0 as booted.
    locked([&] {
        a->ISDNthroughCSM[0] = 0;
        a->DirectoryNumberChProtocol[0][3] = 0;
    });
}

TEST_F(CallCtl, MissingAdapterLinkOrCallObjectSendsNothing)
{
    // Link 3 starts this test with no call bound.
    Link* l = &a->NdisWanInfo[0][3];
    locked([&] {
        l->CurrentOwner = OWNER_DRIVER;
        // A NULL adapter or Link must return without sending or counting anything.
        IncomingCallIndHdlr(NULL, l, 1);
        IncomingCallIndHdlr(a, NULL, 1);
        IncomingCallIndHdlr(a, l, 1);  // no call object
        // A call object that is not the stack's is never handed to it.
        FakeCall foreign{};
        foreign.Channel = 4;
        l->ThisBChannel = &foreign;
        IncomingCallIndHdlr(a, l, 1);
        RSS_Disconnect(l, TERMINATE_CALL);
        // Unbound before foreign leaves scope.
        l->ThisBChannel = NULL;
    });
    EXPECT_TRUE(g_requests.empty());
    // Not even the offered-call counter moves for a rejected call object.
    EXPECT_EQ(l->LinkCallStats.IncomingInd, 0u);
}

TEST_F(CallCtl, ComPortLinkHandsTheCallToItsPump)
{
    // Pump and port are locals, so they are unbound from the Link inside the same locked block.
    Pump pump{};
    int port = 0;
    Link* l = nullptr;
    locked([&] {
        l = offered(3, OWNER_VOVIZ4EZ_ALT, 4);
        l->ThisPump = &pump;
        l->ThisAsyncPort = &port;
        IncomingCallIndHdlr(a, l, INFO_TRANSFER_CAPS_UNRESTRICTED_64K);
        l->ThisPump = NULL;
        l->ThisAsyncPort = NULL;
    });
    // A COM port's call is reported at 33600 whatever bearer it came with.
    EXPECT_EQ(l->LinkSpeed, 33600u);
    EXPECT_TRUE(g_requests.empty()) << "the port's modem learns of the call";
}

// A COM port's connected call: its pump goes on the call's time slot only once the
// controller has started the channel's receiver, or the start's acknowledgement is given
// up as lost; a channel the controller cannot be asked to start ends the call at the
// pump (NO CARRIER) and at the stack.
TEST_F(CallCtl, ComPortCallGoesToItsPumpOnceItsChannelIsStarted)
{
    enum class Controller { Answers, LosesTheStartsAcknowledgement, Refuses };
    struct Case {
        const char* name;
        Controller controller;
        // Time is split so the pump can be checked still untold at not_yet and told by told_by.
        plat::VTime not_yet, told_by;  // the pump is not told at not_yet, told by told_by (0: never)
    } cases[] = {
        {"acknowledged", Controller::Answers, 0, plat::ms(10)},
        {"both starts' acknowledgements lost", Controller::LosesTheStartsAcknowledgement, plat::ms(900), plat::ms(1100)},
        {"the controller refuses", Controller::Refuses, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pump pump{};
        // Pump_Ev_None marks that no event has been given to the pump yet.
        pump.PumpEvent = Pump_Ev_None;
        pump.PumpDataTS = 100;  // off the line's slots
        int port = 0;
        Link* l = nullptr;
        g_requests.clear();
        // The simulated controller drops the next two acknowledgements, so only the driver's
        // fallback can move the chain on.
        if (c.controller == Controller::LosesTheStartsAcknowledgement) card->hdlc().knobs.lose_acks = 2;
        // Marks the controller's command count so the checks look only at commands this case
        // issued.
        const size_t executed0 = card->hdlc().executed().size();
        locked([&] {
            l = offered(3, OWNER_VOVIZ4EZ, 4);
            l->ThisPump = &pump;
            l->ThisAsyncPort = &port;
            // A stopped controller cannot be asked to start the channel, which the handler must
            // treat as the call's end.
            if (c.controller == Controller::Refuses) Bt847xStop(&a->Bt847x);
            ConnectHdlr(l);
            // Checked under the lock right after ConnectHdlr: the pump is never told
            // synchronously.
            EXPECT_NE(pump.PumpEvent, ULONG(Host_Ev_EnableTimeSlot)) << "before the controller started the channel";
        });
        if (c.told_by != 0) {
            r.host.run_for(c.not_yet);
            EXPECT_EQ(pump.PumpEvent, ULONG(Pump_Ev_None));
            r.host.run_for(c.told_by - c.not_yet);
            EXPECT_EQ(pump.PumpEvent, ULONG(Host_Ev_EnableTimeSlot));
            // The second command from the mark is the receiver's start; its encoding is taken from
            // the simulator as given.
            ASSERT_GE(card->hdlc().executed().size(), executed0 + 2);
            EXPECT_EQ(card->hdlc().executed()[executed0 + 1].word, 0x804u) << "the receiver started";
            // Both directions of group 0 channel 4 must be active before the pump goes on the
            // slot.
            EXPECT_TRUE(card->hdlc().channel_active(false, 0, 4));
            EXPECT_TRUE(card->hdlc().channel_active(true, 0, 4));
            EXPECT_TRUE(g_requests.empty());
        } else {
            // On refusal the pump is told the channel went, the stack gets one DISCONNECT and the
            // Link is idle.
            EXPECT_EQ(pump.PumpEvent, ULONG(Host_Ev_ChannelDisconnected)) << "the modem hangs up";
            ASSERT_EQ(g_requests.size(), 1u);
            EXPECT_EQ(g_requests[0].primitive, REQUEST_DISCONNECT);
            EXPECT_EQ(l->ChannelState, ULONG(CHANNEL_STATE_IDLE));
        }
        // Resets everything the case bound, the pump and port being locals of this iteration.
        locked([&] {
            l->ThisPump = NULL;
            l->ThisAsyncPort = NULL;
            l->ThisBChannel = NULL;
            l->ClearedBChannel = NULL;
            l->ChannelState = CHANNEL_STATE_IDLE;
        });
        // The knob is shared with later cases and tests, so it is reset each round.
        card->hdlc().knobs.lose_acks = 0;
        // The controller is never restarted here, so no case may follow the refusing one.
        if (c.controller == Controller::Refuses) break;  // the last case: the controller stays stopped
    }
}

TEST_F(CallCtl, BackToBackReceiveTestKeepsItsChannelProtocol)
{
    Link* l = nullptr;
    locked([&] {
        l = offered(3, OWNER_TELEPHONY_SUBSYSTEM, 4);
        // A preset protocol that a normal offered call would replace with the directory number's.
        l->ChannelProtocol = CHANNEL_PROTOCOL_V110;
        l->InboundBackToBack = 1;
        IncomingCallIndHdlr(a, l, 1);
        l->InboundBackToBack = 0;
    });
    // With InboundBackToBack set the handler keeps the Link's own channel protocol.
    EXPECT_EQ(l->ChannelProtocol, (ULONG)CHANNEL_PROTOCOL_V110);
}

TEST_F(CallCtl, NumbersAreReadFromTheCallObjectAndChecked)
{
    struct Case {
        const char* what;
        std::string calling;
        ULONG offset;  // 0: the true one
        std::string expected;
    };
    // 45 digits: six of them go before 39 threes in the "longer" case, and only the last 39 are
    // kept.
    const std::string longest(45, '7');
    const Case cases[] = {
        {"digits", "4165550199", 0, "4165550199"},
        {"star and hash dial", "*67#", 0, "*67#"},
        {"empty", "", 0, ""},
        {"longer than a Link holds keeps the last 39", longest.substr(0, 6) + std::string(39, '3'), 0, std::string(39, '3')},
        {"a byte that is no digit", "55A1", 0, ""},
        {"a byte that is no digit after four digits", "5551A34", 0, ""},
        {"a byte that is no digit last, after eight digits", "555123456*X", 0, ""},
        {"nine digits", "555123456", 0, "555123456"},
        {"offset beyond the instance", "123", 0x7FFFFFF0, ""},
        {"offset at the end of the instance", "123", ULONG(sizeof(FakeInstance) - offsetof(FakeInstance, Calls[4]) - 1), ""},
    };
    // Each case sets the calling number and override; the called number is always "5551003" and
    // must read back unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNumber(inst.Calls[4].Calling, c.calling);
        SetNumber(inst.Calls[4].Called, "5551003");
        // The "end of the instance" offset points call 4's digits at the instance's last byte, so
        // three digits would run past it.
        g_digits_offset_override = c.offset;
        Link* l = nullptr;
        locked([&] {
            l = offered(3, OWNER_TELEPHONY_SUBSYSTEM, 4);
            // Filled with 'x' so an empty number only passes if the handler writes a zero length
            // byte.
            std::memset(l->CallingNumber, 'x', sizeof l->CallingNumber);
            IncomingCallIndHdlr(a, l, 1);
        });
        EXPECT_EQ(Num(l->CallingNumber), c.expected);
        EXPECT_EQ(Num(l->CalledNumber), "5551003");
    }
    // Reset so later tests read the calling number at its true offset.
    g_digits_offset_override = 0;
    // The robbed-bit stack's numbers through the same reading.
    SGNL_PROTOCOL_OPS rbs;
    RbsStackGetOps(&rbs);
    // Unlike the scripted stack, the robbed-bit stack answers CTL_INSTANCE_SIZE with a value.
    EXPECT_NE(rbs.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0), (ULONG)CONTROL_UNKNOWN);
}

// ---- dial-string modifiers ----

TEST_F(CallCtl, DialStringModifiersSetTheNumberAndTheCallType)
{
    // dial is the string given; digits is what must land in CalledNumber, and caps, speed and
    // protocol the Link's call type afterwards.
    struct Case {
        std::string dial;
        std::string digits;
        ULONG caps, speed, protocol;
    };
    // Preset before each case: 64K unrestricted, V.120; a string without letters keeps it.
    const Case cases[] = {
        {"I5551234", "5551234", 1, 64000, 0},
        {"5551234R", "5551234", 2, 56000, 0},
        {"555,1234", "5551234", 1, 64000, 2},
        {"IR5551234", "5551234", 2, 56000, 0},
        {"iR5551234m", "5551234", 0, 64000, 0},
        {"V5551234", "5551234", 0, 64000, 1},
        {"r 555 12", "55512", 2, 56000, 0},
        {std::string(45, '1'), "", 1, 64000, 2},  // never shortened: no number at all
        {std::string(40, '1'), "", 1, 64000, 2},
        {std::string(39, '1'), std::string(39, '1'), 1, 64000, 2},
        {std::string(39, '2') + "R", std::string(39, '2'), 1, 64000, 2},
        {std::string(39, '2') + "R3", "", 1, 64000, 2},
        {"", "", 1, 64000, 2},
        {"IRM-#*", "", 0, 64000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("dial \"" + c.dial + "\"");
        // Link 6 is preset each round so a string without letters can be seen to keep the call
        // type.
        Link* l = &a->NdisWanInfo[0][6];
        ULONG n = 0;
        locked([&] {
            l->TransferCaps = 1;
            l->LinkSpeed = 64000;
            l->ChannelProtocol = CHANNEL_PROTOCOL_V120;
            // Returns the number of digits stored in CalledNumber.
            n = DecodeCallModifiers(l, (const UCHAR*)c.dial.data(), ULONG(c.dial.size()));
        });
        EXPECT_EQ(n, c.digits.size());
        EXPECT_EQ(Num(l->CalledNumber), c.digits);
        EXPECT_EQ(l->TransferCaps, c.caps);
        EXPECT_EQ(l->LinkSpeed, c.speed);
        EXPECT_EQ(l->ChannelProtocol, c.protocol);
    }
    // Only the given length is read.
    Link* l = &a->NdisWanInfo[0][6];
    locked([&] {
        l->TransferCaps = 1;
        // A length of 3 reads "123" only; the R past it must not change the call type.
        EXPECT_EQ(DecodeCallModifiers(l, (const UCHAR*)"12345R", 3), 3u);
    });
    EXPECT_EQ(l->TransferCaps, 1u);
    locked([&] {
        // A NULL string or Link returns 0.
        EXPECT_EQ(DecodeCallModifiers(l, NULL, 9), 0u);
        EXPECT_EQ(DecodeCallModifiers(NULL, (const UCHAR*)"1", 1), 0u);
    });
}

// ---- placing and answering ----

TEST_F(CallCtl, PlacedCallsGoToTheStackOrWaitForAPump)
{
    // result is RSS_MakeCall's return; setup says whether a SETUP reaches the stack; outgoing is
    // the Link's OutgoingCall afterwards.
    struct Case {
        const char* what;
        ULONG owner, caps, through_csm;
        BOOLEAN alloc_fails;
        BOOLEAN result;
        bool setup;
        UCHAR outgoing;
        bool refused = false;  // the stack refuses the SETUP inside the request
    };
    // Calls needing a pump fail with none reserved; a failed allocation keeps OutgoingCall 1 but
    // returns FALSE; a refused SETUP is sent yet leaves OutgoingCall 0.
    const Case cases[] = {
        {"TAPI 64K data", OWNER_TELEPHONY_SUBSYSTEM, 1, 0, FALSE, TRUE, true, 1},
        {"TAPI 56K data", OWNER_TELEPHONY_SUBSYSTEM, 2, 0, FALSE, TRUE, true, 1},
        {"TAPI modem call: no pump", OWNER_TELEPHONY_SUBSYSTEM, 0, 0, FALSE, FALSE, false, 0},
        {"TAPI data through modems: no pump", OWNER_TELEPHONY_SUBSYSTEM, 1, 1, FALSE, FALSE, false, 0},
        {"serial port dials at once", OWNER_VOVIZ4EZ, 0, 0, FALSE, TRUE, true, 1},
        {"no free channel", OWNER_TELEPHONY_SUBSYSTEM, 1, 0, TRUE, FALSE, false, 1},
        {"unknown call type", OWNER_TELEPHONY_SUBSYSTEM, 5, 0, FALSE, FALSE, false, 0},
        {"the stack refuses the SETUP", OWNER_TELEPHONY_SUBSYSTEM, 1, 0, FALSE, FALSE, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_requests.clear();
        g_alloc_fails = c.alloc_fails;
        // Link 5 throughout, so FakeAllocCall gives it Calls[6].
        Link* l = &a->NdisWanInfo[0][5];
        g_refuse_setup_of = c.refused ? l : NULL;
        BOOLEAN result = FALSE;
        ULONG dials = 0;
        locked([&] {
            a->ISDNthroughCSM[0] = c.through_csm;
            l->CurrentOwner = c.owner;
            l->ThisBChannel = NULL;
            l->OutgoingCall = 0;
            // A cause left from an earlier call, which a sent SETUP must reset to 0.
            l->DisconnectCause = DISCONNECT_CAUSE_NETWORK;
            l->TransferCaps = c.caps;
            dials = l->LinkCallStats.DialRequests;
            SetNumber((UCHAR*)l->CalledNumber, "5551212");
            result = RSS_MakeCall(l);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(l->OutgoingCall, c.outgoing);
        // Only known call types (caps 0 to 2) count a dial request, even when no SETUP follows.
        EXPECT_EQ(l->LinkCallStats.DialRequests, dials + (c.caps <= 2 ? 1u : 0u));
        ASSERT_EQ(g_requests.size(), c.setup ? 1u : 0u);
        if (c.setup) {
            EXPECT_EQ(g_requests[0].primitive, REQUEST_SETUP);
            EXPECT_EQ(g_requests[0].call, &inst.Calls[6]);
            EXPECT_EQ(g_requests[0].number, "5551212");
            // The SETUP carries the call's transfer capability as its value.
            EXPECT_EQ(g_requests[0].value, c.caps);
            EXPECT_EQ(Num(l->CallingNumber), "5551005") << "the Link's directory number";
            EXPECT_EQ(l->DisconnectCause, 0u);
        }
        if (c.refused) {
            EXPECT_EQ(l->ThisBChannel, nullptr) << "the Link is left idle";
        }
    }
    g_refuse_setup_of = NULL;
    locked([&] {
        a->ISDNthroughCSM[0] = 0;
        a->NdisWanInfo[0][5].CurrentOwner = OWNER_NONE;
        // NULL Links are refused by both placing and answering.
        EXPECT_FALSE(RSS_MakeCall(NULL));
        EXPECT_FALSE(RSS_AnswerCall(NULL));
    });
}

// The called number of a placed call is one trace line, as the calling number of an
// offered one is: one prefix, then the digits each with a space after it. Every line the
// placing writes begins with its prefix and carries no other.
TEST_F(CallCtl, APlacedCallsNumberIsTracedAsOneLine)
{
    Link* l = &a->NdisWanInfo[0][5];
    r.host.trace.clear();
    // The trace switch is global, so it is saved and put back before any assertion can end the
    // test.
    const BOOLEAN tracing = RssTraceEnabled;
    RssTraceEnabled = TRUE;
    BOOLEAN placed = FALSE;
    locked([&] {
        l->CurrentOwner = OWNER_TELEPHONY_SUBSYSTEM;
        l->ThisBChannel = NULL;
        l->TransferCaps = INFO_TRANSFER_CAPS_UNRESTRICTED_64K;
        SetNumber((UCHAR*)l->CalledNumber, "5551212");
        placed = RSS_MakeCall(l);
    });
    RssTraceEnabled = tracing;
    ASSERT_TRUE(placed);
    const std::regex prefix(R"(\[\d+\]<[A-Za-z0-9_]+\.cpp:\d+>)");
    size_t numbers = 0;
    for (const std::string& line : r.host.trace.lines()) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_search(line, prefix, std::regex_constants::match_continuous)) << "no prefix first";
        EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), prefix), std::sregex_iterator()), 1);
        if (line.find("CalledNumber:") == std::string::npos) continue;
        numbers++;
        // The number line comes from RSS_SGNL.cpp and spells each digit with a trailing space,
        // "5551212" giving "5 5 5 1 2 1 2 ".
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+\]<RSS_SGNL\.cpp:\d+>CalledNumber:5 5 5 1 2 1 2 )")));
    }
    EXPECT_EQ(numbers, 1u);
}

// ---- connect ----

TEST_F(CallCtl, ConnectedCallsCountByTypeAndSpeed)
{
    struct Case {
        ULONG caps, speed;
        size_t counter;  // index in CALL_STATS, or ConnectInd alone
    };
    // CALL_STATS is treated as an array of 4-byte counters; ind is ConnectInd's index, which every
    // connect raises.
    const size_t ind = offsetof(CALL_STATS, ConnectInd) / 4;
    // Modem calls (caps 0) bin by speed: above 33600, 14401 to 33600, exactly 300, and everything
    // else up to 14400 (299 included); caps 5 raises ConnectInd alone.
    const Case cases[] = {
        {1, 64000, offsetof(CALL_STATS, Connect64K) / 4},     {2, 56000, offsetof(CALL_STATS, Connect56K) / 4},
        {0, 33600, offsetof(CALL_STATS, ConnectTo33600) / 4}, {0, 33601, offsetof(CALL_STATS, ConnectAbove33600) / 4},
        {0, 14401, offsetof(CALL_STATS, ConnectTo33600) / 4}, {0, 14400, offsetof(CALL_STATS, ConnectTo14400) / 4},
        {0, 300, offsetof(CALL_STATS, ConnectAt300) / 4},     {0, 299, offsetof(CALL_STATS, ConnectTo14400) / 4},
        {5, 64000, ind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "caps " << c.caps << " speed " << c.speed);
        Link* l = &a->NdisWanInfo[0][8];
        CALL_STATS before = a->GroupCallStats[0];
        locked([&] {
            // Only the Link's counters are zeroed; the group's are compared against the snapshot.
            l->LinkCallStats = CALL_STATS{};
            l->TransferCaps = c.caps;
            l->LinkSpeed = c.speed;
            IndicateCallConnected2Owner(l);
        });
        const ULONG* link = (const ULONG*)&l->LinkCallStats;
        const ULONG* group = (const ULONG*)&a->GroupCallStats[0];
        const ULONG* was = (const ULONG*)&before;
        // Every counter is checked, so a connect that raised any other counter would fail.
        for (size_t i = 0; i < sizeof(CALL_STATS) / 4; i++) {
            ULONG want = (i == ind || i == c.counter) ? 1 : 0;
            EXPECT_EQ(link[i], want) << "counter " << i;
            EXPECT_EQ(group[i], was[i] + want) << "group counter " << i;
        }
    }
}

TEST_F(CallCtl, DirectCallConnectsOneTickLaterOnItsBChannelSlot)
{
    Link* l = nullptr;
    locked([&] {
        l = offered(3, OWNER_TELEPHONY_SUBSYSTEM, 4);
        IncomingCallIndHdlr(a, l, 1);
        ConnectHdlr(l);
    });
    // The line time slot of the Link's B channel; the receive map holds 32 slots.
    const ULONG slot = Bt847xBChannelToTimeslot(l);
    ASSERT_LT(slot, 32u);
    EXPECT_EQ(slot_byte(slot), BT847X_SLOT_BYTE(BT847X_SLOT_MODE_64K, 4)) << "B channel 4's slot to HDLC channel 4";
    // ConnectHdlr only arms the connect timer; the Link stays idle until that tick runs.
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_CONNECT));
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    // After the tick the channel is active, the connect is counted and both backgrounds run.
    r.host.run_for(plat::ms(50));
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_ACTIVE);
    EXPECT_EQ(l->LinkCallStats.ConnectInd, 1u);
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_RX_BACKGROUND));
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_TX_BACKGROUND));

    // A modem call whose pump cannot take it: rejected and reported; no path opened.
    g_requests.clear();
    Link* m = nullptr;
    locked([&] {
        // A modem call (caps 0) on Link 9 with no pump to hand it to.
        m = offered(9, OWNER_TELEPHONY_SUBSYSTEM, 10);
        m->TransferCaps = 0;
        ConnectHdlr(m);
    });
    ASSERT_GE(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].primitive, REQUEST_DISCONNECT);
    // The call is rejected at the stack with CALLREJECTED and the connect timer is never armed.
    EXPECT_EQ(g_requests[0].value, CALLREJECTED);
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)m, LINK_TMR_CONNECT));
    // No call object, or an owner nobody routes for: nothing opens.
    locked([&] {
        Link* n = &a->NdisWanInfo[0][11];
        n->CurrentOwner = OWNER_TELEPHONY_SUBSYSTEM;
        // Link 11 has no call object, so nothing opens.
        ConnectHdlr(n);
        EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)n, LINK_TMR_CONNECT));
        // A call bound to a Link nobody owns opens nothing either.
        Link* o = offered(12, OWNER_NONE, 13);
        ConnectHdlr(o);
        EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)o, LINK_TMR_CONNECT));
    });
}

// The connect chain's fallback gives up on an acknowledgement 500 ms after the controller
// was given the request, not after the chain queued it: a request written late (the one
// ahead of it was slow to be answered) is waited for its full 500 ms, and no longer.
TEST_F(CallCtl, TheConnectFallbackForcesTheAcknowledgement500MsAfterTheRequestsWrite)
{
    sim::HdlcController& hdlc = card->hdlc();
    // One tick of the adapter's timer; the fallback is checked to within a tick either side.
    const plat::VTime tick = plat::ms(a->TimerResolution);
    ASSERT_GT(tick, 0u);
    Link* l = nullptr;
    // The request ahead of the chain's is answered after 400 ms; the chain's, not for 2 s.
    hdlc.knobs.ack_delay = plat::ms(400);
    locked([&] {
        // A NOP queued ahead of the chain, so the chain's first request is written only after the
        // NOP is answered at 400 ms.
        ASSERT_TRUE(Bt847xRequestService(&a->Bt847x, BT847X_SRQ_OP(BT847X_OP_NOP) | BT847X_SRQ_TRANSMIT, 0, NULL, NULL));
        l = offered(5, OWNER_DRIVER, 6);
        IncomingCallIndHdlr(a, l, INFO_TRANSFER_CAPS_UNRESTRICTED_64K);
        ConnectHdlr(l);  // the chain queues the receiver's stop a tick later
    });
    // The chain's own request gets no acknowledgement for 2 s, so only the fallback can end its
    // wait.
    hdlc.knobs.ack_delay = plat::ms(2000);
    // True while the chain's receiver-stop step still waits for its acknowledgement on l.
    auto waiting = [&] { return Bt847xRequestPending(&a->Bt847x, GoToConnectedStateRxStopped, l) == TRUE; };
    r.host.run_for(plat::ms(100));
    ASSERT_TRUE(waiting()) << "the chain's request waits behind the one ahead";
    const size_t mark = hdlc.writes().size();
    // The receiver's stop as written to the service request register: the deactivate operation
    // with the Link's time slot.
    const uint32_t stop = BT847X_SRQ_OP(BT847X_OP_DEACTIVATE) | GetLinkTimeslot(l);
    auto written = [&](plat::VTime* at) {
        for (size_t i = mark; i < hdlc.writes().size(); i++) {
            const auto& w = hdlc.writes()[i];
            // Matches the register in any group's window, by offset within the window.
            if (w.offset % sim::HdlcController::kGroupWindow == sim::HdlcController::kRegSrq && w.value == stop) {
                *at = w.time;
                return true;
            }
        }
        return false;
    };
    plat::VTime at = 0;
    // Steps 1 ms at a time so the write's time is known to the millisecond.
    for (int ms = 0; ms < 1000 && !written(&at); ms++) r.host.run_for(plat::ms(1));
    ASSERT_TRUE(written(&at)) << "the receiver's stop is given to the controller";
    // The write must be the one just seen, not an older one.
    ASSERT_GE(at, r.host.now() - plat::ms(1));
    // The deadline counts from the write, so the 400 ms spent behind the NOP does not shorten it.
    const plat::VTime due = at + plat::ms(SACK_FALLBACK_MS);
    // One tick short of the deadline the wait must still stand, with no forced acknowledgement.
    r.host.run_for(due - tick - r.host.now());
    EXPECT_TRUE(waiting()) << "given up on less than 500 ms after its write";
    EXPECT_EQ(l->ForcedSackCount, 0u);
    // Two ticks later the fallback has forced exactly one acknowledgement.
    r.host.run_for(2 * tick);
    EXPECT_FALSE(waiting()) << "not given up on within a tick of 500 ms after its write";
    EXPECT_EQ(l->ForcedSackCount, 1u);
    // Restores the acknowledgement delay for the rest of the fixture.
    hdlc.knobs.ack_delay = 20;
}

// ---- clearing ----

TEST_F(CallCtl, DisconnectMaskSelectsItsSteps)
{
    struct Case {
        ULONG mask;
        // Which of the four steps the mask should cause: end the transfer, clear the call at the
        // stack, take the NDIS line down, release the Link.
        bool transfer_ended, call_cleared, line_down, released;
    };
    const Case cases[] = {
        {0, false, false, false, false},
        {TERMINATE_TRANSFER, true, false, false, false},
        {TERMINATE_TRANSFER | TERMINATE_CALL, true, true, false, false},
        {TERMINATE_TRANSFER | TERMINATE_CALL | LINK_DOWN, true, true, true, false},
        {LINK_RELEASE, false, false, false, true},
        {LINK_DOWN | LINK_RELEASE, false, false, true, true},
        {TERMINATE_TRANSFER | TERMINATE_CALL | LINK_DOWN | LINK_RELEASE, true, true, true, true},
    };
    // Each case takes a fresh Link and B channel, index and index + 1: Links 3 to 15, channels 4
    // to 16.
    ULONG index = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
        Link* l = connected(index, index + 1);
        size_t downs = na->indications.size();
        locked([&] {
            l->NdisLinkContext = 0x5500 + index;
            // Passed to the stack as the DISCONNECT's flag.
            l->DisconnectFlag = 1;
            RSS_Disconnect(l, c.mask);
        });
        // The slot is freed even for mask 0; here a B channel's slot number equals its channel.
        EXPECT_EQ(slot_byte(index + 1), BT847X_SLOT_IDLE) << "the time slot goes whatever the mask";
        EXPECT_EQ(l->ChannelState, c.transfer_ended ? CHANNEL_STATE_IDLE : CHANNEL_STATE_ACTIVE);
        EXPECT_EQ(l->TransferTerminated, c.transfer_ended ? 1 : 0);
        EXPECT_EQ(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_TX_BACKGROUND), !c.transfer_ended);
        // Clearing the call zeroes the speed; ending the transfer alone keeps 64000.
        EXPECT_EQ(l->LinkSpeed, c.call_cleared ? 0u : 64000u);
        ASSERT_EQ(g_requests.size(), c.call_cleared ? 1u : 0u);
        if (c.call_cleared) {
            EXPECT_EQ(g_requests[0].primitive, REQUEST_DISCONNECT);
            EXPECT_EQ(g_requests[0].value, NORMALCALLCLEARING);
            EXPECT_EQ(g_requests[0].flag, 1u) << "the Link's disconnect flag";
        }
        EXPECT_EQ(na->indications.size() - downs, c.line_down ? 1u : 0u);
        if (c.line_down) {
            EXPECT_EQ(na->indications.back().status, NDIS_STATUS_WAN_LINE_DOWN);
        }
        EXPECT_EQ(l->CurrentOwner, c.released ? (ULONG)OWNER_NONE : (ULONG)OWNER_DRIVER);
        // The NDIS context is dropped by LINK_DOWN or LINK_RELEASE and kept otherwise.
        EXPECT_EQ(l->NdisLinkContext, (c.line_down || c.released) ? 0u : 0x5500u + index);
        locked([&] {
            // Ends whatever transfer a case left running before its Link is unbound.
            RSS_Disconnect(l, TERMINATE_TRANSFER);
            l->ThisBChannel = NULL;
            l->NdisLinkContext = 0;
        });
        index += 2;
    }
    // A NULL Link with bits no step knows must return quietly.
    locked([&] { RSS_Disconnect(NULL, 0xF000); });
}

TEST_F(CallCtl, EndingTheTransferHandsBackEveryQueuedPacketOnceInRingOrder)
{
    locked([&] { a->DirectoryNumberChProtocol[0][3] = CHANNEL_PROTOCOL_RTP; });  // a ring of 8
    Link* l = connected(3, 4);
    // The RTP protocol gives the Link a ring of 8 transmit entries.
    ASSERT_EQ(l->NumTxPackets, 8u);
    locked([&] { l->NdisLinkContext = 0x6603; });
    ASSERT_EQ(send(l, {1}), NDIS_STATUS_PENDING);
    ASSERT_EQ(send(l, {2}), NDIS_STATUS_PENDING);
    r.host.run_for(plat::ms(40));
    // The first two packets are sent and completed, moving the read index to 2.
    ASSERT_EQ(na->send_completions.size(), 2u);
    ASSERT_EQ(l->ReadTxPacketIdx, 2u);
    // Three more queued and not yet sent.
    for (uint8_t b : {3, 4, 5}) ASSERT_EQ(send(l, {b}), NDIS_STATUS_PENDING);
    // The three queued packets are handed back at once, inside RSS_Disconnect.
    locked([&] { RSS_Disconnect(l, TERMINATE_TRANSFER); });
    ASSERT_EQ(na->send_completions.size(), 5u);
    for (size_t i = 2; i < 5; i++) {
        // Completions follow ring order from the read index: packets 2, 3 and 4.
        EXPECT_EQ(na->send_completions[i].packet, &packets[i]) << "ring order from the completion index";
        EXPECT_EQ(na->send_completions[i].status, NDIS_STATUS_FAILURE) << "never sent";
    }
    EXPECT_EQ(LinkTxRingOccupancy(l), 0u);
    EXPECT_EQ(send(l, {6}), NDIS_STATUS_FAILURE) << "sends are refused after the transfer ended";
    r.host.run_for(plat::ms(40));
    // Running on must not complete any packet a second time.
    EXPECT_EQ(na->send_completions.size(), 5u) << "nothing twice";
    locked([&] {
        a->DirectoryNumberChProtocol[0][3] = 0;
        l->ThisBChannel = NULL;
    });
}

// A packet anywhere in the array is handed back, inside the ring or past a ring that
// shrank, and on a Link whose ring count is 0; a Link holding none hands back nothing.
TEST_F(CallCtl, EndingTheTransferFindsAPacketWhereverTheArrayHoldsIt)
{
    const struct {
        ULONG ring, at;  // ring count, and the entry holding the packet (MAX_TX_PACKETS: none)
    } cases[] = {{8, 5}, {8, 0}, {4, 7}, {4, 4}, {0, 3}, {8, MAX_TX_PACKETS}, {0, MAX_TX_PACKETS}};
    // One packet, placed in turn at each case's entry.
    packets.resize(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ring << " packet at " << c.at);
        Link* l = connected(3, 4);
        size_t before = na->send_completions.size();
        locked([&] {
            l->NdisLinkContext = 0x6603;
            // Forces a ring count, even 0, and a read index of 2, so the packet can sit inside the
            // ring, before the read index or past the ring's end.
            l->NumTxPackets = c.ring;
            l->ReadTxPacketIdx = 2;
            if (c.at < MAX_TX_PACKETS) l->TxPackets[c.at].Packet = &packets[0];
            RSS_Disconnect(l, TERMINATE_TRANSFER);
        });
        ASSERT_EQ(na->send_completions.size() - before, c.at < MAX_TX_PACKETS ? 1u : 0u);
        if (c.at < MAX_TX_PACKETS) {
            EXPECT_EQ(na->send_completions.back().packet, &packets[0]);
            EXPECT_EQ(na->send_completions.back().status, NDIS_STATUS_FAILURE) << "never sent";
        }
        // Every entry is emptied and the read index reset, whatever the ring count was.
        for (const TX_PACKET& e : l->TxPackets) EXPECT_EQ(e.Packet, nullptr);
        EXPECT_EQ(l->ReadTxPacketIdx, 0u);
        locked([&] { l->ThisBChannel = NULL; });
    }
}

TEST_F(CallCtl, EndingTheDChannelsTransferCompletesNothingToNdis)
{
    // Link 31 of the group carries the D channel.
    Link* d = RSS_GetGroupLink31(a, 0);
    ASSERT_EQ(d->IsDChannelLink, 1);
    locked([&] { GoToConnectedState(d); });
    r.host.run_for(plat::ms(50));
    ASSERT_EQ(d->ChannelState, (ULONG)CHANNEL_STATE_ACTIVE);
    UCHAR frame[] = {3, 0x02, 0x01, 0x7F};
    locked([&] {
        // A 3-byte layer-2 frame with a context that is no NDIS packet.
        ASSERT_TRUE(SendLy2Frame(d, (PVOID)1, frame, 3));
        RSS_Disconnect(d, TERMINATE_TRANSFER);
    });
    EXPECT_EQ(d->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    // The D channel's transfer ends without TransferTerminated being set.
    EXPECT_EQ(d->TransferTerminated, 0);
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)d, LINK_TMR_RX_BACKGROUND));
    // Its queued frame is dropped without any NDIS send completion.
    EXPECT_TRUE(na->send_completions.empty());
    EXPECT_EQ(LinkTxRingOccupancy(d), 0u);
}

TEST_F(CallCtl, NetworkClearingTellsTheOwner)
{
    // The driver's own call: transfer and call end (0x3000), the Link is kept; the NDIS
    // line is not the driver's to take down.
    Link* l = connected(3, 4);
    locked([&] {
        l->NdisLinkContext = 0x4403;
        RSS_SetLinkDisconnectFlag(l);
        // The network cleared the call; for a driver-owned Link the transfer and call end but the
        // Link and its NDIS context stay.
        DisconnectHdlr(l);
    });
    EXPECT_EQ(l->DisconnectCause, (ULONG)DISCONNECT_CAUSE_NETWORK);
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    EXPECT_EQ(l->TransferTerminated, 1);
    EXPECT_EQ(l->NdisLinkContext, 0x4403u);
    locked([&] { l->NdisLinkContext = 0; });
    EXPECT_EQ(l->CurrentOwner, (ULONG)OWNER_DRIVER);
    ASSERT_EQ(g_requests.size(), 1u);
    // The DISCONNECT carries the Link's disconnect flag, set just before by
    // RSS_SetLinkDisconnectFlag.
    EXPECT_EQ(g_requests[0].flag, 1u) << "the network already cleared it";

    // A TAPI call: TAPI is told and decides; the data path is its to end.
    g_requests.clear();
    Link* t = nullptr;
    locked([&] {
        t = offered(5, OWNER_TELEPHONY_SUBSYSTEM, 6);
        // A cause already set must not be replaced by the network cause.
        t->DisconnectCause = DISCONNECT_CAUSE_PUMP_FAILURE;
        DisconnectHdlr(t);
    });
    EXPECT_EQ(t->DisconnectCause, (ULONG)DISCONNECT_CAUSE_PUMP_FAILURE) << "an earlier cause stays";
    // For a TAPI Link nothing is sent to the stack; TAPI is told and clears the call itself.
    EXPECT_TRUE(g_requests.empty());

    // A serial port's call without its pump is handled (nothing to clear here).
    locked([&] {
        Link* s = offered(7, OWNER_VOVIZ4EZ, 8);
        // TRUE for a serial port's Link without a pump; FALSE for the TAPI Link.
        EXPECT_TRUE(DisconnectLinkChannel(s));
        EXPECT_FALSE(DisconnectLinkChannel(t));
    });
}

TEST_F(CallCtl, ChannelOutOfServiceEndsOnlyTheCallOnIt)
{
    Link* l = connected(3, 4);
    Link* other = connected(5, 6);
    locked([&] { OutOfService(a, 0, 4); });
    EXPECT_EQ(l->ThisBChannel, nullptr);
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    // Any request sent carries flag 1, the stack tearing down its own call.
    for (const Request& q : g_requests) EXPECT_EQ(q.flag, 1u) << "the stack tears its call down itself";
    EXPECT_NE(other->ThisBChannel, nullptr);
    EXPECT_EQ(other->ChannelState, (ULONG)CHANNEL_STATE_ACTIVE);
    locked([&] {
        // No call on the channel, no such line, a channel out of range and a NULL adapter all
        // leave the other call alone.
        OutOfService(a, 0, 20);   // no call there
        OutOfService(a, 7, 4);    // no such line
        OutOfService(a, 0, 99);   // no such channel
        OutOfService(NULL, 0, 4);
    });
    EXPECT_NE(other->ThisBChannel, nullptr);
    locked([&] {
        // Ends the second call's transfer before it is unbound.
        RSS_Disconnect(other, TERMINATE_TRANSFER);
        other->ThisBChannel = NULL;
    });
}

TEST_F(CallCtl, ChannelOutOfServiceEndsAPortsCallAtItsModem)
{
    // A COM port hears of its call's end only from its modem: the line going out of
    // service under the call must end it there, with nothing left to clear at the stack.
    struct Case {
        const char* name;
        ULONG owner;
        bool cleared_by_port;  // the port already asked the stack to clear the call
        ULONG event;           // the pump's pending event afterwards
    } cases[] = {
        {"port's call", OWNER_VOVIZ4EZ, false, Host_Ev_ChannelDisconnected},
        {"second port kind", OWNER_VOVIZ4EZ_ALT, false, Host_Ev_ChannelDisconnected},
        {"already cleared by the port", OWNER_VOVIZ4EZ, true, Pump_Ev_None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pump pump{};
        // The pump holds no time slot, so only its pending event shows what it was told.
        pump.PumpDataTS = BT847X_NO_TIMESLOT;
        pump.PumpEvent = Pump_Ev_None;
        int port = 0;
        Link* l = nullptr;
        g_requests.clear();
        locked([&] {
            l = offered(3, c.owner, 4);
            l->ThisPump = &pump;
            l->ThisAsyncPort = &port;
            l->ChannelState = CHANNEL_STATE_ACTIVE;
            l->DisconnectCause = DISCONNECT_CAUSE_NONE;
            // Marks the port's own clearing request as already made for this call object.
            if (c.cleared_by_port) l->ClearedBChannel = l->ThisBChannel;
            OutOfService(a, 0, 4);
        });
        // The pump hears of the lost channel unless the port had already cleared the call.
        EXPECT_EQ(pump.PumpEvent, c.event);
        EXPECT_EQ(l->ThisBChannel, nullptr);
        // Both the bound and the cleared call object go with the channel.
        EXPECT_EQ(l->ClearedBChannel, nullptr);
        EXPECT_TRUE(g_requests.empty()) << "the stack tears its call down itself";
        if (!c.cleared_by_port) {
            // Only a call not yet cleared is marked idle with the network as its cause.
            EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
            EXPECT_EQ(l->DisconnectCause, (ULONG)DISCONNECT_CAUSE_NETWORK);
        }
        // The pump and port are locals, so they are unbound before the next round.
        locked([&] {
            l->ThisPump = NULL;
            l->ThisAsyncPort = NULL;
            l->CurrentOwner = OWNER_NONE;
            l->ChannelState = CHANNEL_STATE_IDLE;
        });
    }
}

// ---- pump callbacks ----

TEST_F(CallCtl, PumpCallbacksSendTheSetupRingOrEndTheCall)
{
    // An outgoing modem call whose pump is ready: exactly one SETUP.
    Link* l = nullptr;
    locked([&] {
        l = offered(3, OWNER_TELEPHONY_SUBSYSTEM, 4);
        l->OutgoingCall = 1;
        l->TransferCaps = 0;
        SetNumber((UCHAR*)l->CalledNumber, "911");
        // A ready pump on an outgoing modem call sends exactly one SETUP, value 0 for a modem
        // call.
        PUMP_ReadyHdlr(l);
    });
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].primitive, REQUEST_SETUP);
    EXPECT_EQ(g_requests[0].number, "911");
    EXPECT_EQ(g_requests[0].value, 0);

    // A SETUP the stack refuses when the pump is ready ends the call there.
    g_requests.clear();
    locked([&] {
        l->DisconnectCause = DISCONNECT_CAUSE_NONE;
        // The stack refuses the SETUP this time, clearing the Link's call object inside the
        // request.
        g_refuse_setup_of = l;
        PUMP_ReadyHdlr(l);
        g_refuse_setup_of = NULL;
    });
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(l->ThisBChannel, nullptr);
    // The owner is told of the ended call, which sets the network cause.
    EXPECT_EQ(l->DisconnectCause, (ULONG)DISCONNECT_CAUSE_NETWORK) << "the owner was told of the cleared call";
    // Rebinds call 4 for the cause and reconnect checks below.
    locked([&] { l->ThisBChannel = &inst.Calls[4]; });

    // An offered call gone before its pump was ready: the driver never answers it.
    g_requests.clear();
    locked([&] {
        Link* d = &a->NdisWanInfo[0][5];
        d->CurrentOwner = OWNER_DRIVER;
        d->OutgoingCall = 0;
        // Link 5 has no call object, so a ready pump sends nothing.
        PUMP_ReadyHdlr(d);
        // Still there: rung, and the driver answers.
        d->ThisBChannel = &inst.Calls[6];
        // Once Calls[6] is bound, the driver-owned Link answers with a SETUP_RESPONSE.
        PUMP_ReadyHdlr(d);
    });
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].primitive, REQUEST_SETUP_RESPONSE);

    // Causes: a failed pump is cause 3 unless an earlier cause stands.
    struct Case {
        // The cause before, whether PumpNotReadyHdlr runs first, and the cause expected after
        // PumpDisconnectHdlr.
        ULONG before;
        bool not_ready_first;
        ULONG after;
    };
    // Cause 0 becomes 3 with or without a not-ready first; cause 2 stays 2.
    for (const Case& c : {Case{0, false, 3}, Case{0, true, 3}, Case{2, false, 2}}) {
        locked([&] {
            l->DisconnectCause = c.before;
            l->OutgoingCall = 1;
            if (c.not_ready_first) PumpNotReadyHdlr(l);
            PumpDisconnectHdlr(l);
        });
        EXPECT_EQ(l->DisconnectCause, c.after);
    }
    // The modem's connect opens the data path at the next tick.
    locked([&] { PumpReconnectHdlr(l); });
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_CONNECT));
    r.host.run_for(plat::ms(50));
    locked([&] {
        // Ends the opened transfer and unbinds both Links used here.
        RSS_Disconnect(l, TERMINATE_TRANSFER);
        l->ThisBChannel = NULL;
        a->NdisWanInfo[0][5].ThisBChannel = NULL;
    });
}

// ---- loop-back ----

TEST_F(CallCtl, LoopBackMessageIsBuiltFromItsPattern)
{
    // 112 characters plus the terminating NUL, so text[i % 113] cycles through 113 bytes ending in
    // the NUL.
    static const char text[] =
        "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 1234567890\r\nthe quick brown fox jumps over the lazy dog 1234567890\r\n";
    // Two 8-byte patterns that modes 1 and 2 repeat.
    const uint8_t p1[8] = {0x00, 0x00, 0xFF, 0xFF, 0x0F, 0x0F, 0xF0, 0xF0};
    const uint8_t p2[8] = {0xAA, 0xAA, 0x55, 0x55, 0xA5, 0xA5, 0x5A, 0x5A};
    struct Case {
        ULONG mode, length;
        UCHAR value;
        ULONG expected_length;
        std::function<uint8_t(size_t)> byte;
    };
    // Example: byte 113 of a long text message wraps back to 'T'.
    auto txt = [&](size_t i) { return uint8_t(text[i % 113]); };
    // Modes 0 and 3 repeat the text, 5 repeats the given value, 6 repeats 0x80; a length of 0 or
    // above 2000 gives 2000 bytes.
    const Case cases[] = {
        {0, 113, 0, 113, txt},
        {0, 50, 0, 50, txt},
        {1, 100, 0, 100, [&](size_t i) { return p1[i % 8]; }},
        {2, 16, 0, 16, [&](size_t i) { return p2[i % 8]; }},
        {5, 7, 0x3C, 7, [](size_t) { return uint8_t(0x3C); }},
        {6, 12, 0, 12, [](size_t) { return uint8_t(0x80); }},
        {3, 200, 0, 200, txt},
        {0, 0, 0, 2000, txt},
        {0, 2000, 0, 2000, txt},
        {1, 5000, 0, 2000, [&](size_t i) { return p1[i % 8]; }},
    };
    // Link 10 is reused; each case rebuilds the whole message.
    Link* l = &a->NdisWanInfo[0][10];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length);
        locked([&] { InitLoopBackMessage(l, c.mode, c.value, c.length); });
        EXPECT_EQ(l->LoopBackMode, c.mode);
        ASSERT_EQ(l->LoopBackMessageLength, c.expected_length);
        // Every byte of the message is compared, up to the length the Link reports.
        for (size_t i = 0; i < c.expected_length; i++) ASSERT_EQ(l->LoopBackMessage[i], c.byte(i)) << "byte " << i;
    }
}

TEST_F(CallCtl, LoopBackTestRunsOnTheLinksOwnSlotAndRefusesALiveCall)
{
    Link* busy = nullptr;
    locked([&] {
        busy = offered(3, OWNER_TELEPHONY_SUBSYSTEM, 4);
        // Link 3 holds an offered call, so the test must not take it.
        GoToLoopBackState(busy, 1);
    });
    r.host.run_for(plat::ms(50));
    EXPECT_EQ(busy->ChannelState, (ULONG)CHANNEL_STATE_IDLE) << "a call's Link is not taken for a test";
    // The call stays bound to the Link.
    EXPECT_NE(busy->ThisBChannel, nullptr);

    // A Link with no slot of its own: nothing starts.
    Link* l = &a->NdisWanInfo[0][2];
    locked([&] {
        InitLoopBackMessage(l, 1, 0, 64);
        GoToLoopBackState(l, 1);
    });
    r.host.run_for(plat::ms(100));
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    // Without a slot no background starts.
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_RX_BACKGROUND));

    // Given a slot, the chain runs through every acknowledgement to both backgrounds,
    // and the transmit background sends test frames on it.
    const ULONG kSlot = 9;
    // Assigns group 0's slot 9 to Link 2's channel, the slot the loop runs on.
    locked([&] { a->Bt847x.TxTimeslotAssign[0][kSlot] = 2; });
    locked([&] { GoToLoopBackState(l, 1); });
    // Right after the call the Link is still idle: each step of the chain waits for its
    // acknowledgement.
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE) << "each step waits for its acknowledgement";
    r.host.run_for(plat::ms(300));
    ASSERT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_LOOPBACK);
    // A loop-back Link runs with no call object.
    EXPECT_EQ(l->ThisBChannel, nullptr);
    EXPECT_EQ(l->LoopBackVerify, 1);
    // The slot's receive byte loops it to the Link's channel; the value is taken as the map gives
    // it.
    EXPECT_EQ(slot_byte(kSlot), 0x82) << "the slot loops to the Link's channel";
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_RX_BACKGROUND));
    EXPECT_TRUE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_TX_BACKGROUND));
    // Test frames are queued and every one received so far matched.
    EXPECT_GT(l->Stats.TxFramesQueued, 0u);
    EXPECT_EQ(l->Stats.RxLpbMismatched, 0u);
    // Ending the transfer stops the loop and its transmit background.
    locked([&] { RSS_Disconnect(l, TERMINATE_TRANSFER); });
    EXPECT_EQ(l->ChannelState, (ULONG)CHANNEL_STATE_IDLE);
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_TX_BACKGROUND));
    locked([&] {
        Bt847xSetupTimeslotForLoopback(l, 0);
        // -1 leaves slot 9 unassigned again, and the call Link is unbound.
        a->Bt847x.TxTimeslotAssign[0][kSlot] = -1;
        busy->ThisBChannel = NULL;
    });
}

}  // namespace
