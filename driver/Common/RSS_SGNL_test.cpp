// The signalling contract and call control's small services: the order of both entry
// tables, the Control answers the driver relies on, the leased line, the D-channel send
// ring, the line LED, the simulated call services, Link binding and time slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/RSS_BChIntf.h"
#include "driver/Common/RSS_SGNL.h"
#include "driver/Common/RSS_init.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

// Copies a function pointer's bytes into a void pointer so table slots, which the tests compare as
// raw pointers, can be matched against named functions. A direct cast from a function pointer to
// void* is not allowed, hence the memcpy. The static_assert refuses any pointer type whose size
// differs from a data pointer's.
template <class F>
void* Addr(F f)
{
    void* p;
    static_assert(sizeof f == sizeof p);
    std::memcpy(&p, &f, sizeof p);
    return p;
}

// Views a table struct as N consecutive pointers and compares each one with the expected address,
// naming the slot on a mismatch. The static_assert stops compilation when the table's size is not
// exactly N pointers. For example, a fifteenth slot added to RSS_INTERFACE_TABLE breaks the
// fourteen-entry test at build time rather than passing it unnoticed.
template <class Table, size_t N>
void ExpectSlots(const Table& t, const void* const (&expected)[N], const char* const (&names)[N])
{
    static_assert(sizeof(Table) == N * sizeof(void*));
    void* slots[N];
    std::memcpy(slots, &t, sizeof t);
    for (size_t i = 0; i < N; i++) EXPECT_EQ(slots[i], expected[i]) << "slot " << i << " should be " << names[i];
}

// ---- the two tables ----

TEST(SignallingContract, InterfaceTableHoldsTheFourteenCallbacksInSlotOrder)
{
    RSS_INTERFACE_TABLE t;
    // Zeroed first, so a slot that RSS_FillInterfaceTable leaves unset reads as null and fails,
    // instead of holding leftover stack bytes.
    std::memset(&t, 0, sizeof t);
    RSS_FillInterfaceTable(&t);
    // The order here is the slot order of RSS_INTERFACE_TABLE. Moving an entry in one place
    // without the other fails the test.
    const void* const expected[] = {
        Addr(&OutOfService),           Addr(&RSS_IsTxQueueFull),     Addr(&SendLy2Frame),
        Addr(&GoToConnectedState),     Addr(&RSS_GetGroupLink31),    Addr(&GetLinkAssignedToBChannel),
        Addr(&RSS_SetLinkBChannel),    Addr(&RSS_ClearLinkBChannel), Addr(&ConnectHdlr),
        Addr(&DisconnectHdlr),         Addr(&IncomingCallIndHdlr),   Addr(&RSS_SetLinkDisconnectFlag),
        Addr(&RSS_SetLed),             Addr(&RSS_PrintLink),
    };
    const char* const names[] = {"OutOfService", "RSS_IsTxQueueFull", "SendLy2Frame", "GoToConnectedState",
                                 "RSS_GetGroupLink31", "GetLinkAssignedToBChannel", "RSS_SetLinkBChannel",
                                 "RSS_ClearLinkBChannel", "ConnectHdlr", "DisconnectHdlr", "IncomingCallIndHdlr",
                                 "RSS_SetLinkDisconnectFlag", "RSS_SetLed", "RSS_PrintLink"};
    ExpectSlots(t, expected, names);
}

// A leased line: entries that do nothing, Control 0xFFFF to everything, no calls, frames
// accepted and dropped; the frame and management entries are the robbed-bit stack's.
TEST(LeasedLine, EveryEntryDoesNothingAndControlAnswersUnknown)
{
    SGNL_PROTOCOL_OPS ops;
    // Zeroed, so an entry LeasedLineGetOps leaves empty shows up as null in the check at 191.
    std::memset(&ops, 0, sizeof ops);
    LeasedLineGetOps(&ops);
    void* slots[SGNL_OPS_SLOTS];
    std::memcpy(slots, &ops, sizeof ops);
    for (void* s : slots) EXPECT_NE(s, nullptr);
    // Slots 2 and 6 are the frame and management entries. The leased line shares them with the
    // robbed-bit stack rather than supplying its own.
    EXPECT_EQ(slots[2], Addr(&RbsStackPutFrame));
    EXPECT_EQ(slots[6], Addr(&RbsStackManagementRequest));

    // A 0xFFFF-byte zeroed instance, the size the leased line reports. It is compared again at 214
    // to show that no entry writes to it.
    std::vector<UCHAR> instance(0xFFFF, 0);
    int call = 0;
    // The kind runs up to and including CTL_NUM_KINDS, one value past the last real kind. Every
    // kind and identifier pair, with and without an instance, must answer CONTROL_UNKNOWN.
    for (ULONG kind = 0; kind <= CTL_NUM_KINDS; kind++)
        for (ULONG id = 0; id <= 0x60; id++) {
            ASSERT_EQ(ops.Control(kind, id, instance.data(), 7), (ULONG)CONTROL_UNKNOWN) << kind << "," << id;
            ASSERT_EQ(ops.Control(kind, id, NULL, 0), (ULONG)CONTROL_UNKNOWN) << kind << "," << id;
        }
    // The leased line gives one answer to everything, and that answer doubles as its instance
    // size. The driver therefore allocates a 65,535-byte block for it, as
    // LeasedLineInitialisesAndHaltsClean also checks.
    EXPECT_EQ(ops.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0), 65535u);

    Link link{};
    UCHAR frame[] = {3, 1, 2, 3};
    UCHAR number[] = {2, '1', '2'};
    ops.SetAdapter(instance.data(), NULL);
    ops.Layer1Indication(NULL, instance.data(), 0, LAYER1_ACTIVATED);
    EXPECT_TRUE(ops.PutFrame(instance.data(), frame, sizeof frame));
    // No call object is ever created, so a leased line cannot bind a Link to a call.
    EXPECT_EQ(ops.AllocCall(instance.data(), &link, 0), nullptr);
    ops.CallRequest(REQUEST_SETUP, &call, number, 1, 0);
    ops.CallRequest(REQUEST_DISCONNECT, NULL, NULL, NORMALCALLCLEARING, 0);
    ops.ManagementRequest(MGMT_TEST_CALL, instance.data(), 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(std::vector<UCHAR>(0xFFFF, 0), instance) << "the instance is a block nothing uses";
    // The setup request writes nothing through its call pointer.
    EXPECT_EQ(call, 0);
}

// What the driver core, the HDLC side and the binding code ask of the ISDN and
// robbed-bit placeholders must be the contract's answers.
TEST(StackPlaceholders, ControlAnswersFollowTheContract)
{
    SGNL_PROTOCOL_OPS isdn, rbs;
    IsdnStackGetOps(&isdn);
    RbsStackGetOps(&rbs);
    const ULONG U = CONTROL_UNKNOWN;
    // Runs once as T1 (e1 0) and once as E1 (e1 1). Each pass sizes fresh instances from the
    // stacks' own CTL_INSTANCE_SIZE answers and sets CTL_E1_FLAG in them.
    for (ULONG e1 = 0; e1 <= 1; e1++) {
        std::vector<UCHAR> si(isdn.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0));
        std::vector<UCHAR> sr(rbs.Control(CTL_KIND_CONST, CTL_INSTANCE_SIZE, NULL, 0));
        ASSERT_GT(si.size(), 0u);
        ASSERT_GT(sr.size(), 0u);
        isdn.Control(CTL_KIND_SET, CTL_E1_FLAG, si.data(), e1);
        rbs.Control(CTL_KIND_SET, CTL_E1_FLAG, sr.data(), e1);
        struct Case {
            ULONG kind, id, isdn, rbs;
        };
        // The expected ISDN and robbed-bit answers for each query. For example, T1 ISDN reports 23
        // B channels with the D channel on slot 24, and E1 reports 30 with slot 16. Robbed bit has
        // no D channel and reports 24 or 32 channels.
        const Case cases[] = {
            {CTL_KIND_CONST, CTL_HAS_D_CHANNEL, 1, 0},
            {CTL_KIND_CONST, CTL_TIMESLOT_MAP_MODE, 0, 5},
            {CTL_KIND_CONST, CTL_PER_CHANNEL_HANDLING, 1, 1},
            {CTL_KIND_CONST, CTL_CONST_4B, 5, U},
            {CTL_KIND_CONST, CTL_CONST_4C, 80, U},
            {CTL_KIND_CONST, CTL_NUM_STACK_COUNTERS, 13, U},
            {CTL_KIND_CONST, CTL_COUNTERS_PER_CHANNEL, 24, U},
            {CTL_KIND_CONST, CTL_EVENT_LOG_ENTRIES, 400, U},
            {CTL_KIND_CONST, CTL_EVENT_LOG_ENTRY_SIZE, 100, U},
            {CTL_KIND_CONST, 0x50, U, U},
            {CTL_KIND_CONST, CTL_NUM_B_CHANNELS, U, U},  // reads the instance: no object, no answer
            {CTL_KIND_GET, CTL_NUM_B_CHANNELS, e1 ? 30u : 23u, e1 ? 32u : 24u},
            {CTL_KIND_GET, CTL_D_CHANNEL_TIMESLOT, e1 ? 16u : 24u, U},
            {CTL_KIND_GET, CTL_FIRST_B_CHANNEL, e1 ? 0u : 1u, U},
            {CTL_KIND_GET, CTL_LAST_B_CHANNEL, e1 ? 31u : 23u, U},
            {CTL_KIND_GET, CTL_IS_E1, e1, e1},
            {CTL_KIND_SET, CTL_POLL_QUESTION, 0, 0},
            {CTL_KIND_GET, CTL_HAS_D_CHANNEL, 1, 0},  // the identifier, not the kind, selects
            {CTL_KIND_GET, 0x20, U, U},
            {CTL_NUM_KINDS, CTL_HAS_D_CHANNEL, U, U},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "E1 " << e1 << " kind " << c.kind << " id 0x" << std::hex << c.id);
            // Constant queries get a null object, because constants must not read the instance.
            // That is why CTL_NUM_B_CHANNELS, which does read it, answers unknown under
            // CTL_KIND_CONST.
            EXPECT_EQ(isdn.Control(c.kind, c.id, c.kind == CTL_KIND_CONST ? NULL : si.data(), 0), c.isdn);
            EXPECT_EQ(rbs.Control(c.kind, c.id, c.kind == CTL_KIND_CONST ? NULL : sr.data(), 0), c.rbs);
        }
        // For each kind from ACTION to CALL, a null object must give unknown. This holds even for
        // an identifier that has a constant answer.
        for (ULONG kind = CTL_KIND_ACTION; kind <= CTL_KIND_CALL; kind++) {
            EXPECT_EQ(isdn.Control(kind, CTL_NUM_B_CHANNELS, NULL, 0), U) << "missing object, kind " << kind;
            EXPECT_EQ(rbs.Control(kind, CTL_HAS_D_CHANNEL, NULL, 0), U) << "missing object, kind " << kind;
        }
    }
}

TEST(SignallingContract, UpcallRowsAndManagementCausesAreIndexedByTheirCode)
{
    // Each code in the upcall range has a row whose Code equals the code used to look it up. One
    // code below and one above the range return null.
    for (ULONG code = UPCALL_FIRST; code <= UPCALL_LAST; code++) {
        ASSERT_NE(SgnlUpcall(code), nullptr);
        EXPECT_EQ(SgnlUpcall(code)->Code, code);
    }
    EXPECT_EQ(SgnlUpcall(UPCALL_FIRST - 1), nullptr);
    EXPECT_EQ(SgnlUpcall(UPCALL_LAST + 1), nullptr);
    EXPECT_EQ(SgnlUpcall(0x9E)->Effect, UPCALL_INCOMING_CALL);
    EXPECT_EQ(SgnlUpcall(0x9D)->Quiet, 0);
    EXPECT_EQ(SgnlUpcall(0x91)->Quiet, 0);

    // Management causes indexed by position. Unlisted or out-of-range indexes, such as 13 and
    // 0xFFFFFFFF, fall back to 0x10. For example, index 2 gives BUSY.
    const std::pair<ULONG, UCHAR> causes[] = {{0, 0x06}, {1, 0x10}, {2, BUSY},  {3, NOANSWER}, {4, CALLREJECTED},
                                             {8, 0x58}, {12, 0x65}, {13, 0x10}, {0xFFFFFFFF, 0x10}};
    for (auto [index, cause] : causes) EXPECT_EQ(SgnlManagementCause(index), cause) << "index " << index;
}

// ---- the D-channel send ring ----

TEST(SendLy2Frame, QueuesFromTheSecondByteUntilTheRingIsFull)
{
    Link link{};
    // A two-entry ring. Entry 0 is primed with Word4 0xAA and InFlight 1 so the test can see that
    // queuing clears both fields.
    link.NumTxPackets = 2;
    link.TxPackets[0].Word4 = 0xAA;
    link.TxPackets[0].InFlight = 1;
    UCHAR frame1[] = {5, 0x02, 0x01, 0x7F, 0x01, 0x00};
    UCHAR frame2[] = {3, 0x00, 0x01, 0x01};
    UCHAR frame3[] = {0};
    int owner;

    EXPECT_FALSE(RSS_IsTxQueueFull(&link));
    // The entry records the owner as Packet and Data as frame1 + 1, skipping the first byte.
    // Length is the argument 5, not frame1[0].
    ASSERT_TRUE(SendLy2Frame(&link, &owner, frame1, 5));
    const TX_PACKET& e = link.TxPackets[0];
    EXPECT_EQ(e.Packet, &owner);
    EXPECT_EQ(e.Data, frame1 + 1);
    EXPECT_EQ(e.Length, 5u);
    EXPECT_EQ(e.Word4, 0u);
    EXPECT_EQ(e.InFlight, 0);
    EXPECT_EQ(link.WriteTxPacketIdx, 1u);
    EXPECT_EQ(link.Stats.TxFramesQueued, 1u);

    // The second frame fills entry 1. The write index then wraps to 0 while entry 0 is still
    // uncompleted, so the ring reports full.
    ASSERT_TRUE(SendLy2Frame(&link, &owner, frame2, 3));
    EXPECT_EQ(link.WriteTxPacketIdx, 0u) << "the write index wraps at the number of entries";
    EXPECT_TRUE(RSS_IsTxQueueFull(&link));

    // A full ring refuses the frame and leaves entry 0 and the queued count untouched.
    EXPECT_FALSE(SendLy2Frame(&link, &owner, frame3, 0)) << "a third frame before any completion";
    EXPECT_EQ(link.TxPackets[0].Data, frame1 + 1);
    EXPECT_EQ(link.Stats.TxFramesQueued, 2u);

    // Completing one entry frees entry 0. A zero-length frame is then accepted, with Data one past
    // frame3, which holds only its length byte.
    LinkTxRingNoteCompleted(&link);
    EXPECT_FALSE(RSS_IsTxQueueFull(&link));
    EXPECT_TRUE(SendLy2Frame(&link, &owner, frame3, 0)) << "a length of 0 is accepted";
    EXPECT_EQ(link.TxPackets[0].Data, frame3 + 1);
    EXPECT_EQ(link.TxPackets[0].Length, 0u);

    // A null Link or frame is refused. A null Link also reports full, so a caller that checks
    // fullness first sends nothing.
    EXPECT_FALSE(SendLy2Frame(NULL, &owner, frame1, 5));
    EXPECT_FALSE(SendLy2Frame(&link, &owner, NULL, 5));
    EXPECT_TRUE(RSS_IsTxQueueFull(NULL));
}

TEST(SendLy2Frame, RefusesARingWithoutEntriesOrWithItsIndexOutside)
{
    UCHAR frame[] = {1, 0x55};
    // A ring with no entries, or with its write index equal to NumTxPackets (outside 0..1),
    // refuses the frame without counting it.
    Link none{};
    EXPECT_FALSE(SendLy2Frame(&none, NULL, frame, 1));
    Link stray{};
    stray.NumTxPackets = 2;
    stray.WriteTxPacketIdx = 2;
    EXPECT_FALSE(SendLy2Frame(&stray, NULL, frame, 1));
    EXPECT_EQ(stray.Stats.TxFramesQueued, 0u);
}

// ---- binding: a small adapter with a fake stack whose call objects name a channel ----

struct FakeCall {
    // Stands in for a stack call object. FakeControl answers CTL_CALL_CHANNEL with its channel.
    void* stack;
    ULONG channel;
};

// The D-channel slot FakeControl reports. The tests change it between calls to show that
// GetLinkTimeslot asks the stack each time.
ULONG g_dchannel_slot = 24;

// Answers only three queries: CTL_HAS_D_CHANNEL as the constant 1, the D-channel slot, and a
// call's channel. The last two need an object. Everything else, including any query with a null
// object, is unknown.
ULONG FakeControl(ULONG Kind, ULONG Id, PVOID Object, ULONG)
{
    if (Kind == CTL_KIND_CONST && Id == CTL_HAS_D_CHANNEL) return 1;
    if (Object == NULL) return CONTROL_UNKNOWN;
    if (Kind == CTL_KIND_GET && Id == CTL_D_CHANNEL_TIMESLOT) return g_dchannel_slot;
    if (Kind == CTL_KIND_CALL && Id == CTL_CALL_CHANNEL) return static_cast<FakeCall*>(Object)->channel;
    return CONTROL_UNKNOWN;
}

// Two groups with four Links in use each, every Link owned by the telephony subsystem. calls[l]
// sits on channel l + 1, so Link l's own call is on a channel one higher than its index. offered
// is the call being routed, on channel 0.
class Binding : public ::testing::Test {
public:
    std::unique_ptr<Adapter> a = std::make_unique<Adapter>();
    int stack = 0;
    FakeCall calls[MAX_LINKS_PER_GROUP];
    FakeCall offered{&stack, 0};

    void SetUp() override
    {
        a->NumberOfGroups = 2;
        for (ULONG g = 0; g < MAX_GROUPS; g++) {
            a->SgnlProtocolOps[g].Control = FakeControl;
            a->ThisSgnlStack[g] = &stack;
            a->LinksPerGroup[g] = 4;
            for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) {
                Link* link = &a->NdisWanInfo[g][l];
                link->ThisAdapter = a.get();
                link->GroupID = g;
                link->Index = l;
                link->CurrentOwner = OWNER_TELEPHONY_SUBSYSTEM;
            }
        }
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) calls[l] = {&stack, l + 1};
    }

    void SetDn(ULONG link, const char* digits)
    {
        // Writes a directory number of group 0 as a count and its digits, with the rest zeroed, so
        // an empty string gives a DN of no digits.
        DIRECTORY_NUMBER* dn = &a->DirectoryNumber[0][link];
        std::memset(dn, 0, sizeof *dn);
        dn->Count = (UCHAR)std::strlen(digits);
        std::memcpy(dn->Digits, digits, dn->Count);
    }

    // Binding calls[link] is what makes the Link count as taken.
    void Busy(ULONG link) { a->NdisWanInfo[0][link].ThisBChannel = &calls[link]; }
};

TEST_F(Binding, OfferedCallTakesTheLinkByDirectoryNumberOrChannel)
{
    struct Case {
        const char* name;
        std::vector<const char*> dns;  // DN(0), DN(1), ...; the rest empty
        std::vector<ULONG> busy;
        ULONG comPortLink;             // a Link owned by a COM port; 99 none
        const char* called;            // nullptr: no number
        ULONG lengthOrChannel;         // 0: the called number's length
        int expected;                  // Link index, -1 none
    };
    // Trace of the first case: DN 0 "12" matches the last two digits of "5512", so Link 0 wins
    // before DN 1. In the channel-mode cases, channel c selects Link c − 1, so channel 5 gives
    // Link 4 and channel 31 gives Link 30.
    const Case cases[] = {
        {"suffix match on the shorter DN first", {"12", "5512", "", ""}, {}, 99, "5512", 0, 0},
        {"the longer DN when the first is busy", {"12", "5512", "", ""}, {0}, 99, "5512", 0, 1},
        {"only the last digits of a short number count", {"5512", "", "", ""}, {}, 99, "12", 0, 0},
        {"a differing last digit is no match", {"5512", "99", "", ""}, {}, 99, "5513", 0, 2},
        {"all DNs empty: the first free Link", {"", "", "", ""}, {0}, 99, "5512", 0, 1},
        {"all matching busy and no empty DN: none", {"12", "5512", "77", "88"}, {0, 1}, 99, "5512", 0, -1},
        {"an empty DN busy is passed over", {"12", "", "", "9"}, {1}, 99, "34", 0, 2},
        {"a called number of no digits matches no DN", {"12", "", "", "9"}, {}, 99, "", 0, 1},
        {"DN links of any owner", {"12", "", "", ""}, {}, 0, "12", 0, 0},
        {"channel mode: the channel's Link", {}, {}, 99, nullptr, 5, 4},
        {"channel mode: a COM port's Link is not taken", {}, {}, 4, nullptr, 5, -1},
        {"channel mode: a busy Link is not taken", {}, {4}, 99, nullptr, 5, -1},
        {"channel mode: channel 0", {}, {}, 99, nullptr, 0, -1},
        {"channel 31 is the last of channel mode", {}, {}, 99, nullptr, 31, 30},
        {"no number, no channel: the first free Link of any owner", {}, {0}, 1, nullptr, 0xFF, 1},
        {"no number, no channel, all busy: none", {}, {0, 1, 2, 3}, 99, nullptr, 32, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is rerun to restore owners for each case. Bindings are cleared separately at 430,
        // because SetUp leaves ThisBChannel alone.
        SetUp();
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) {
            SetDn(l, l < c.dns.size() ? c.dns[l] : "");
            a->NdisWanInfo[0][l].ThisBChannel = NULL;
        }
        for (ULONG l : c.busy) Busy(l);
        if (c.comPortLink != 99) a->NdisWanInfo[0][c.comPortLink].CurrentOwner = OWNER_VOVIZ4EZ;
        // The stack passes a pointer to the LAST digit of a number in a buffer of its own.
        UCHAR buffer[40] = {};
        PUCHAR last = NULL;
        ULONG arg = c.lengthOrChannel;
        // The digits go at buffer[1..m] and last points at the final digit. The fifth argument
        // becomes the number's length. Without a number it holds the case's channel, or a value
        // such as 0xFF or 32 for neither.
        if (c.called != nullptr) {
            ULONG m = (ULONG)std::strlen(c.called);
            std::memcpy(buffer + 1, c.called, m);
            last = buffer + m;  // buffer[0] stands for the length byte
            arg = m;
        }
        Link* got = GetLinkAssignedToBChannel(a.get(), &offered, 0, last, arg);
        if (c.expected < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_EQ(got, &a->NdisWanInfo[0][c.expected]);
            EXPECT_EQ(got->ThisBChannel, &offered);
        }
        // Only the returned Link may end up bound to the offered call.
        for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) {
            Link* link = &a->NdisWanInfo[0][l];
            if (link != got) {
                EXPECT_NE(link->ThisBChannel, &offered) << "Link " << l << " bound as well";
            }
        }
    }
}

TEST_F(Binding, OnlyTheGroupsLinksInUseAreOffered)
{
    // A stack that sizes its group beyond 32 Links must not reach into the next group.
    a->LinksPerGroup[0] = 0xFFFF;
    for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) {
        SetDn(l, "");
        Busy(l);
    }
    EXPECT_EQ(GetLinkAssignedToBChannel(a.get(), &offered, 0, NULL, 0xFF), nullptr);
    UCHAR number[] = {'1'};
    EXPECT_EQ(GetLinkAssignedToBChannel(a.get(), &offered, 0, number, 1), nullptr);
    EXPECT_EQ(a->NdisWanInfo[1][0].ThisBChannel, nullptr);
    // Group 2 lies beyond NumberOfGroups 2 and is refused, as is a null adapter.
    EXPECT_EQ(GetLinkAssignedToBChannel(a.get(), &offered, 2, NULL, 0xFF), nullptr) << "group beyond the adapter's";
    EXPECT_EQ(GetLinkAssignedToBChannel(NULL, &offered, 0, NULL, 0xFF), nullptr);
}

TEST_F(Binding, SlotsBindUnbindAndMarkALink)
{
    Link* l = &a->NdisWanInfo[1][3];
    RSS_SetLinkBChannel(l, &offered);
    EXPECT_EQ(l->ThisBChannel, &offered);
    RSS_ClearLinkBChannel(l);
    EXPECT_EQ(l->ThisBChannel, nullptr);
    RSS_SetLinkDisconnectFlag(l);
    EXPECT_EQ(l->DisconnectFlag, 1);
    // Each slot function accepts a null Link and does nothing with it.
    RSS_SetLinkBChannel(NULL, &offered);
    RSS_ClearLinkBChannel(NULL);
    RSS_SetLinkDisconnectFlag(NULL);
    RSS_PrintLink(NULL);
    // Group 2 is answered although the adapter has two groups. Only MAX_GROUPS itself is refused.
    EXPECT_EQ(RSS_GetGroupLink31(a.get(), 2), &a->NdisWanInfo[2][31]);
    EXPECT_EQ(RSS_GetGroupLink31(a.get(), MAX_GROUPS), nullptr);
}

TEST_F(Binding, LinkTimeslotComesFromTheStackForTheDChannelAndCalls)
{
    Link* d = &a->NdisWanInfo[0][31];
    // A D-channel Link's slot comes from the stack on every call, so changing g_dchannel_slot
    // changes the answer.
    d->IsDChannelLink = 1;
    g_dchannel_slot = 16;
    EXPECT_EQ(GetLinkTimeslot(d), 16u);
    g_dchannel_slot = 24;
    EXPECT_EQ(GetLinkTimeslot(d), 24u);

    Link* b = &a->NdisWanInfo[0][2];
    // With no call bound, a B Link's slot is its index. With a call, it is the call's channel,
    // here 17.
    EXPECT_EQ(GetLinkTimeslot(b), 2u) << "no call: the Link's index";
    FakeCall call{&stack, 17};
    b->ThisBChannel = &call;
    EXPECT_EQ(GetLinkTimeslot(b), 17u);
    EXPECT_EQ(GetLinkTimeslot(NULL), (ULONG)CONTROL_UNKNOWN);

    // The Link whose call is on a channel; the highest index when several are.
    FakeCall nine{&stack, 9};
    // Links 3 and 7 share channel 9, and the higher index, 7, is returned.
    a->NdisWanInfo[0][3].ThisBChannel = &nine;
    a->NdisWanInfo[0][7].ThisBChannel = &nine;
    EXPECT_EQ(GetLinkByTimeslot(a.get(), 0, 9), &a->NdisWanInfo[0][7]);
    EXPECT_EQ(GetLinkByTimeslot(a.get(), 0, 17), b);
    EXPECT_EQ(GetLinkByTimeslot(a.get(), 0, 5), nullptr) << "Link 5 has no call on it";
    EXPECT_EQ(GetLinkByTimeslot(a.get(), 1, 9), nullptr) << "other group";
    EXPECT_EQ(GetLinkByTimeslot(a.get(), 3, 9), nullptr) << "group beyond the adapter's";
}

// Every Link position of a group is found by its call's channel: alone in the group,
// among every other Link holding a call, and below a higher Link on the same channel
// (which wins). A walk that passes over any position, or any group of positions, fails.
TEST_F(Binding, EveryLinkPositionIsFoundByItsChannel)
{
    // Channel 40 is above every channel in calls (1 to 32), so only the Links placed on it match.
    constexpr ULONG kChannel = 40;  // a channel no other call of the table is on
    FakeCall shared{&stack, kChannel};
    const struct {
        const char* name;
        bool othersBusy;   // every other Link holds a call on its own channel
        bool higherShares; // the Link above holds a call on the same channel
    } cases[] = {
        {"alone", false, false}, {"among busy Links", true, false}, {"below a Link on its channel", false, true}};
    for (const auto& c : cases) {
        for (ULONG n = 0; n < MAX_LINKS_PER_GROUP; n++) {
            SCOPED_TRACE(std::string(c.name) + ", Link " + std::to_string(n));
            for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++)
                a->NdisWanInfo[0][l].ThisBChannel = c.othersBusy ? &calls[l] : NULL;
            FakeCall mine{&stack, kChannel};
            a->NdisWanInfo[0][n].ThisBChannel = &mine;
            // Link 31 has no Link above it, so in that arrangement it is expected itself.
            const bool above = c.higherShares && n + 1 < MAX_LINKS_PER_GROUP;
            if (above) a->NdisWanInfo[0][n + 1].ThisBChannel = &shared;
            EXPECT_EQ(GetLinkByTimeslot(a.get(), 0, kChannel), &a->NdisWanInfo[0][above ? n + 1 : n]);
            EXPECT_EQ(GetLinkByTimeslot(a.get(), 1, kChannel), nullptr) << "another group's Links";
            if (c.othersBusy) {
                for (ULONG l = 0; l < MAX_LINKS_PER_GROUP; l++) {
                    if (l != n) {
                        // With the others busy, each other Link l must be found by its own
                        // channel, l + 1.
                        ASSERT_EQ(GetLinkByTimeslot(a.get(), 0, l + 1), &a->NdisWanInfo[0][l]) << "Link " << l;
                    }
                }
            }
        }
    }
}

// ---- on the simulated board ----

class OnBoard : public rig::BoardTest<> {
public:

    // The default board with these parameters changed.
    Adapter* up(const std::vector<std::pair<std::string, uint32_t>>& values = {})
    {
        // Loads the default board and applies the named parameters before bringing it up. A failed
        // load is reported with its message.
        std::string e;
        EXPECT_TRUE(load(&e)) << e;
        for (const auto& [name, value] : values) parameter(name, value);
        return rig::Board::up();
    }

    void TearDown() override
    {
        // Tracing is switched off before the board finishes, so one test's tracing does not reach
        // the next.
        RssTraceEnabled = FALSE;
        finish();
    }
};

TEST_F(OnBoard, LedAndLineUpFollowTheLayerReports)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    struct Step {
        ULONG line, mask, on;
        int led;
        UCHAR lineUp;
    };
    // Expected LED value and LineUp after each report. Layer 1 up leaves LED 0 and LineUp 0, data
    // link up gives 2 and 1, and physical down gives 1 and 0. Other codes and lines this board
    // lacks change nothing.
    const Step steps[] = {
        {0, LED_MASK_PHYSICAL, 1, 0, 0},   // layer 1 up: LineUp stays 0 until layer 2
        {0, LED_MASK_DATA_LINK, 1, 2, 1},  // data link up
        {0, LED_MASK_PHYSICAL, 1, 0, 1},   // layer 1 report again: LineUp unchanged
        {0, LED_MASK_DATA_LINK, 0, 0, 0},  // data link released
        {0, LED_MASK_DATA_LINK, 1, 2, 1},
        {0, LED_MASK_PHYSICAL, 0, 1, 0},   // line down
        {0, 0x80, 1, 1, 0},                // another code: nothing
        {1, LED_MASK_DATA_LINK, 1, 1, 0},  // no such line on this board: nothing
        {MAX_LINES, LED_MASK_DATA_LINK, 1, 1, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "line " << s.line << " mask 0x" << std::hex << s.mask << " on " << s.on);
        // Held around the call, as call control requires AdapterSpinLock.
        NdisAcquireSpinLock(&a->AdapterSpinLock);
        RSS_SetLed(a, s.line, s.mask, s.on);
        NdisReleaseSpinLock(&a->AdapterSpinLock);
        EXPECT_EQ(r.boards[0]->led(0), s.led);
        EXPECT_EQ(a->LineUp[0], s.lineUp);
        EXPECT_EQ(a->LineUp[1], 0);
    }
}

TEST_F(OnBoard, SimulatedCallServicesRunOnceOnTheirLinkTimers)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    // Tracing on, so the trace lines counted at 625 are written.
    RssTraceEnabled = TRUE;
    Link* l = &a->NdisWanInfo[0][4];
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    // Both timers are on Link 4 and due one adapter tick later. Running three ticks shows each
    // fires once and is not restarted.
    ASSERT_TRUE(TmrStart(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_BACKDOOR_INCOMING_CALL, a->TimerResolution,
                         BackdoorIncomingCall, l));
    ASSERT_TRUE(TmrStart(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_BACKDOOR_DISCONNECT, a->TimerResolution,
                         BackdoorDisconnect, l));
    NdisReleaseSpinLock(&a->AdapterSpinLock);
    r.host.run_for(plat::ms(3 * a->TimerResolution));
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_BACKDOOR_INCOMING_CALL));
    EXPECT_FALSE(TmrIsRunning(&a->AdapterTimerPool, (ULONG_PTR)l, LINK_TMR_BACKDOOR_DISCONNECT));
    // No call is bound to the Link: the offer stops at the missing call object, the
    // disconnection tells the (absent) owner.
    size_t incoming = 0, disconnect = 0;
    for (const auto& line : r.host.trace.lines()) {
        incoming += line.find("IncomingCallIndHdlr: Entry") != std::string::npos;
        disconnect += line.find("IndicateCallDisConnected2Owner[0][4]") != std::string::npos;
    }
    EXPECT_EQ(incoming, 1u) << "a speech call offered once";
    EXPECT_EQ(disconnect, 1u);
    // 2 is DISCONNECT_CAUSE_NETWORK, set by the simulated disconnection.
    EXPECT_EQ(l->DisconnectCause, 2u);
}

TEST_F(OnBoard, DChannelSlotIsProgrammedInBothMapsOfItsLine)
{
    Adapter* a = up({{"AdapterID", 7}});  // four lines
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->NumberOfGroups, 4u);
    struct Case {
        const char* name;
        ULONG line, lineMode, busMode;
        void (*getOps)(SGNL_PROTOCOL_OPS*);
        int word, byte;  // -1: nothing written
        ULONG value;
    };
    // For example, an E1 line on bus mode 2 gets 0x90 in byte 3 of word 3. The robbed-bit and
    // leased-line stacks have no D channel, so nothing is written.
    const Case cases[] = {
        {"E1, bus mode 2: the port runs 2.048", 0, 1, 2, IsdnStackGetOps, 3, 3, 0x90},
        {"T1, bus mode 5: the port runs 1.544", 1, 0, 5, IsdnStackGetOps, 5, 3, 0x98},
        {"T1, bus mode 0", 1, 0, 0, IsdnStackGetOps, 5, 3, 0x98},
        {"E1, bus mode 5", 2, 1, 5, IsdnStackGetOps, 16, 0, 0x90},
        {"T1, bus mode 2", 3, 0, 2, IsdnStackGetOps, 24, 0, 0x98},
        {"E1, bus mode 1", 2, 1, 1, IsdnStackGetOps, 3, 3, 0x90},
        {"robbed bit: no D channel", 1, 0, 0, RbsStackGetOps, -1, -1, 0},
        {"leased line: no D channel", 3, 1, 2, LeasedLineGetOps, -1, -1, 0},
    };
    // Each line has a 0x800-byte block. Its two maps start at 0x200 and 0x400, with one 32-bit
    // word per slot, both in the registers and in the descriptor area.
    auto reg = [&](ULONG line, ULONG map, ULONG word) {
        return (volatile ULONG*)(a->VirtualAddressBAR0 + line * 0x800 + map + 4 * word);
    };
    auto area = [&](ULONG line, ULONG map, ULONG word) {
        return (PULONG)(a->SharedMem.GroupAreas.Virtual + line * 0x800 + map + 4 * word);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every word of both maps holds a distinct pattern beforehand.
        for (ULONG map : {0x200u, 0x400u})
            for (ULONG w = 0; w < 32; w++) {
                // The pattern differs for every word and map, so a write to the wrong word, map or
                // copy is caught.
                ULONG pattern = 0x01020304u * (w + 1) ^ map;
                WRITE_REGISTER_ULONG(reg(c.line, map, w), pattern);
                *area(c.line, map, w) = pattern;
            }
        a->LineMode[c.line] = c.lineMode;
        a->SystemBusMode[c.line] = c.busMode;
        SGNL_PROTOCOL_OPS keep = a->SgnlProtocolOps[c.line];
        c.getOps(&a->SgnlProtocolOps[c.line]);
        NdisAcquireSpinLock(&a->AdapterSpinLock);
        SetupTimeslotForDChannel(a, c.line);
        NdisReleaseSpinLock(&a->AdapterSpinLock);
        // The board's own stack is restored so later cases and teardown use it.
        a->SgnlProtocolOps[c.line] = keep;
        for (ULONG map : {0x200u, 0x400u})
            for (ULONG w = 0; w < 32; w++) {
                ULONG expected = 0x01020304u * (w + 1) ^ map;
                // Only byte c.byte of word c.word takes c.value. A case with word −1 matches no
                // word, so every pattern must survive.
                if ((int)w == c.word) expected = (expected & ~(0xFFu << (8 * c.byte))) | (c.value << (8 * c.byte));
                EXPECT_EQ(READ_REGISTER_ULONG(reg(c.line, map, w)), expected) << "register map 0x" << std::hex << map << " word " << std::dec << w;
                EXPECT_EQ(*area(c.line, map, w), expected) << "descriptor-area map 0x" << std::hex << map << " word " << std::dec << w;
            }
    }
    EXPECT_EQ(GetDChannelTimeslot(a, 0), 16u);
    EXPECT_EQ(GetDChannelTimeslot(a, 1), 24u);
}

// A leased line initialises with all 32 Links of its group (the stack's 0xFFFF answer
// clamped), an unused 65,535-byte instance, no D-channel Link, and halts clean.
TEST_F(OnBoard, LeasedLineInitialisesAndHaltsClean)
{
    Adapter* a = up({{"SignallingProtocol_0", 6}});
    ASSERT_NE(a, nullptr);
    // The stack's 0xFFFF Link count is clamped to the 32 Links a group holds.
    EXPECT_EQ(a->LinksPerGroup[0], 32u);
    ASSERT_EQ(a->SgnlStackSize[0], 0xFFFFu);
    const UCHAR* block = static_cast<const UCHAR*>(a->ThisSgnlStack[0]);
    EXPECT_EQ(std::vector<UCHAR>(block, block + 0xFFFF), std::vector<UCHAR>(0xFFFF, 0));
    EXPECT_EQ(r.boards[0]->led(0), 1) << "the line shows down after the reset";

    // Three seconds of ticks. No D-channel Link appears, Link 31 is not claimed by the signalling
    // stack, the instance stays zero and the adapter is never reset.
    r.host.run_for(plat::ms(3000));
    EXPECT_EQ(a->NdisWanInfo[0][31].IsDChannelLink, 0);
    EXPECT_NE(a->NdisWanInfo[0][31].CurrentOwner, (ULONG)OWNER_SIGNALLING_STACK);
    EXPECT_EQ(std::vector<UCHAR>(block, block + 0xFFFF), std::vector<UCHAR>(0xFFFF, 0)) << "nothing uses the instance";
    EXPECT_EQ(na->resets, 0u);
}

}  // namespace
