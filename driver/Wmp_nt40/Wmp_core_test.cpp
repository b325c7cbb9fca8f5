// The driver core on the simulated board: initialisation and its failures, halt,
// sends, the main loop, reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "driver/Wmp_nt40/Wmp_shel.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

using plat::FaultInjector;

namespace {

// Fixture for each core test: it loads the default simulated configuration before the test, and
// its helpers check that the driver holds nothing and find error-log entries by code and last
// value.
class CoreTest : public rig::BoardTest<> {
public:
    void SetUp() override
    {
        std::string e;
        // A failed load aborts the test and prints the loader's error text from e.
        ASSERT_TRUE(load(&e)) << e;
    }

    // The default of instance 1 matches the single board and adapter of the default configuration.
    std::string key(unsigned instance = 1) { return r.parameters_key(instance); }

    // All four host resource counters must be zero: heap allocations, mapped I/O ranges, physical
    // memory blocks and interrupt connections.
    void expect_nothing_held()
    {
        EXPECT_EQ(r.host.allocations.size(), 0u);
        EXPECT_EQ(r.host.io.mapped(), 0u);
        EXPECT_EQ(r.host.phys.blocks(), 0u);
        EXPECT_EQ(r.host.irq.connections(), 0u);
    }

    // Returns the first log entry whose code matches and whose last value equals sub, or nullptr
    // if none does. Entries with no values are skipped, so back() is never called on an empty
    // vector.
    const plat::ErrorLogEntry* entry_with_subcode(uint32_t code, uint32_t sub)
    {
        for (const auto& e : r.host.error_log)
            if (e.code == code && !e.values.empty() && e.values.back() == sub) return &e;
        return nullptr;
    }
};

TEST_F(CoreTest, DefaultBoardInitialisesAndHaltsClean)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->NumberOfGroups, 1u);
    EXPECT_EQ(a->NumberOfLines, 1u);
    EXPECT_EQ(a->InstanceNumber, 1);
    EXPECT_EQ(a->LinksPerGroup[0], 23u);  // ISDN on T1
    EXPECT_EQ(a->SocketCount, 5u);
    EXPECT_EQ(a->Socket[4].ProcessorCount, 2u);
    EXPECT_STREQ(a->NdisWanInfo[0][1].LineAddress, "5551001");
    // Index 23 lies one past the 23 links in use (0 to 22), so that link gets no line address.
    EXPECT_EQ(a->NdisWanInfo[0][23].LineAddress[0], 0);
    EXPECT_EQ(a->SharedMemorySize, 676864u);
    // The framers were released from hardware reset and each line's LED shows "down".
    EXPECT_FALSE(r.boards[0]->framers_in_hw_reset());
    EXPECT_EQ(r.boards[0]->led(0), 1);
    ASSERT_NE(entry_with_subcode(0xC0001393, 29), nullptr);  // no firmware file

    // Three simulated seconds let the main loop and its timers run many times before the halt.
    r.host.run_for(plat::ms(3000));
    halt();
    expect_nothing_held();
    EXPECT_FALSE(r.host.ndis().wrapper_open());
    EXPECT_FALSE(r.boards[0]->irq_enabled());
}

TEST_F(CoreTest, FirmwareImageIsCopiedAndAnOversizedOneIsRefused)
{
    std::vector<uint8_t> image(5000);
    // Multiplying by 7 and truncating to a byte gives a non-constant pattern, so memcmp also
    // catches a copy made at the wrong offset.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
    firmware(image);
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->CSMCodeSize, 5000u);
    EXPECT_EQ(0, memcmp(a->CSMCode, image.data(), image.size()));
    halt();

    r.host.error_log.clear();
    // One byte more than the image area: initialisation still succeeds, but the image is dropped
    // (CSMCodeSize 0) and the refusal is logged.
    firmware(std::vector<uint8_t>(CSM_IMAGE_AREA_SIZE + 1, 0x55));
    // The halt above closed the wrapper, so the driver is loaded again before start initialises a
    // new adapter.
    ASSERT_EQ(r.load_driver(), 0);
    a = start();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->CSMCodeSize, 0u);
    EXPECT_NE(entry_with_subcode(0xC0001391, 37), nullptr);
    halt();
    expect_nothing_held();
}

// Every place initialisation acquires something: fail it, and the failure is logged
// and nothing stays allocated, mapped or connected.
TEST_F(CoreTest, FailureAtEveryAcquisitionIsLoggedAndReleasesEverything)
{
    fit();
    struct Case {
        FaultInjector::Point point;
        uint32_t code;
        uint32_t sub;  // 0: any
    };
    // A code of 0 means the first failed call has no known log code, so only the fact that
    // something was logged is checked.
    const Case cases[] = {
        {FaultInjector::Config, 0xC0001391, 2},      {FaultInjector::PciAssign, 0xC0001389, 10},
        {FaultInjector::MapRegisters, 0xC0001389, 24}, {FaultInjector::MapIo, 0xC0001389, 25},
        {FaultInjector::SharedMemory, 0xC0001389, 27}, {FaultInjector::Interrupt, 0xC000138C, 8},
        {FaultInjector::Alloc, 0xC0001389, 0},       {FaultInjector::PciRead, 0, 0},
        {FaultInjector::PciWrite, 0, 0},  // the command register may already be set from an earlier case
    };
    for (const Case& c : cases) {
        // Fails the nth call of this kind, for each n in turn. Once initialisation succeeds, n has
        // passed the last such call that initialisation makes (or one it tolerates), and the loop
        // moves to the next point.
        for (uint64_t n = 1; n < 400; n++) {
            SCOPED_TRACE(testing::Message() << "fault point " << c.point << " at call " << n);
            r.host.error_log.clear();
            r.host.faults.reset();
            r.host.faults.fail_at(c.point, n);
            plat::ndis::Adapter* got = r.initialize(1);
            if (got != nullptr) {
                if (c.code != 0) {
                    // For points with a known code the first call is fatal, so success at n = 1 is
                    // an error.
                    EXPECT_GT(n, 1u) << "the first call of this kind must fail initialisation";
                }
                r.halt(got);
                // The halt closes the wrapper, so the driver is reloaded to leave it ready for the
                // next case.
                ASSERT_EQ(r.load_driver(), 0);
                expect_nothing_held();
                break;
            }
            ASSERT_FALSE(r.host.error_log.empty());
            // Only a failure at the first call has a known code and subcode. A later call may fail
            // in a different step with a different entry.
            if (c.code != 0 && n == 1) {
                EXPECT_EQ(r.host.error_log.back().code, c.code);
                if (c.sub != 0) {
                    EXPECT_EQ(r.host.error_log.back().values.back(), c.sub);
                }
            }
            // A partial initialisation must undo everything it acquired before the failing call.
            expect_nothing_held();
        }
    }
}

TEST_F(CoreTest, SecondInterruptAndSecondWindowFailuresRelease)
{
    fit();
    struct Case {
        FaultInjector::Point point;
        uint32_t code, sub, second;
    };
    const Case cases[] = {{FaultInjector::Interrupt, 0xC000138C, 9, 0}, {FaultInjector::MapIo, 0xC0001389, 26, 0},
                          {FaultInjector::PciAssign, 0xC0001389, 15, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fault point " << c.point);
        r.host.error_log.clear();
        r.host.faults.reset();
        // Only the second call of each kind fails, so the first interrupt, window or PCI
        // assignment is already held and must be released on the way out.
        r.host.faults.fail_at(c.point, 2);
        EXPECT_EQ(r.initialize(1), nullptr);
        ASSERT_FALSE(r.host.error_log.empty());
        EXPECT_EQ(r.host.error_log.back().code, c.code);
        EXPECT_EQ(r.host.error_log.back().values.back(), c.sub);
        expect_nothing_held();
    }
}

TEST_F(CoreTest, RefusedConfigurations)
{
    struct Case {
        const char* name;
        std::function<void(CoreTest&)> setup;
        uint32_t code, sub;
    };
    const Case cases[] = {
        {"no DeviceName", [](CoreTest& t) { t.r.host.registry.delete_value(t.key(), "DeviceName"); }, 0xC0001393, 4},
        {"no board", [](CoreTest& t) { t.r.boards.clear(); }, 0xC000138B, 6},
        {"four lines on a one-line board",
         [](CoreTest& t) {
             t.r.boards.clear();
             // The third argument is the slot, as the SlotNumber checks in the two-board test
             // show.
             sim::BoardConfig c = sim::board_config_from_registry(t.r.host.registry, 1, 4);
             // AdapterID 7 asks for the four-line board, as in the two-board test, while the
             // simulated board reports the one-line device ID.
             t.r.host.registry.set_dword(t.key(), "AdapterID", 7);
             c.device_id = sim::kDeviceOneLine;
             t.r.add_board(c);
         },
         0xC0001391, 36},
        {"function 1 missing",
         [](CoreTest& t) {
             t.r.boards.clear();
             sim::BoardConfig c = sim::board_config_from_registry(t.r.host.registry, 1, 4);
             c.function1_absent = true;
             t.r.add_board(c);
         },
         0xC000138B, 7},
        {"command bits stuck",
         [](CoreTest& t) {
             t.r.boards.clear();
             sim::BoardConfig c = sim::board_config_from_registry(t.r.host.registry, 1, 4);
             // One command bit reads back as clear whatever the driver writes, so enabling the
             // device cannot be confirmed.
             c.command_stuck_clear[0] = 0x0004;
             t.r.add_board(c);
         },
         0xC0001389, 14},
        {"equal windows",
         [](CoreTest& t) {
             t.r.boards.clear();
             sim::BoardConfig c = sim::board_config_from_registry(t.r.host.registry, 1, 4);
             // An offset of 0 puts the second window at the same address as the first.
             c.bar1_offset = 0;
             t.r.add_board(c);
         },
         0xC0001389, 28},
        {"windows too close",
         [](CoreTest& t) {
             t.r.boards.clear();
             sim::BoardConfig c = sim::board_config_from_registry(t.r.host.registry, 1, 4);
             // Places the second window 0x80000 bytes below the first, which the driver refuses as
             // too close.
             c.bar1_offset = -0x80000;
             t.r.add_board(c);
         },
         0xC0001389, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly loaded default configuration, which restores registry
        // values that an earlier case deleted or changed. The setup then installs its own board,
        // or none.
        r.boards.clear();
        std::string e;
        ASSERT_TRUE(r.load_config(rig::kDefaultConfig, &e));
        fit();
        r.host.error_log.clear();
        c.setup(*this);
        EXPECT_EQ(r.initialize(1), nullptr);
        EXPECT_NE(entry_with_subcode(c.code, c.sub), nullptr);
        expect_nothing_held();
    }
}

TEST_F(CoreTest, MediumWithoutWanIsRefused)
{
    fit();
    // Offers only 802.3 and 802.5, with no WAN medium, so initialisation must refuse, log exactly
    // one entry and hold nothing.
    EXPECT_EQ(r.host.ndis().initialize(1, {NdisMedium802_3, NdisMedium802_5}), nullptr);
    EXPECT_EQ(r.host.ndis().last_init_status(), NDIS_STATUS_UNSUPPORTED_MEDIA);
    ASSERT_EQ(r.host.error_log.size(), 1u);
    EXPECT_EQ(r.host.error_log[0].values, (std::vector<uint32_t>{2, 7, 1, 1}));
    expect_nothing_held();
}

TEST_F(CoreTest, TwoBoardsHaltAndReinitialiseKeepsBoardsAndInstancesApart)
{
    // A foreign device of the same vendor before both boards only adds an entry.
    sim::BoardConfig other;
    other.slot = 2;
    other.device_id = 0x1234;
    r.add_board(other);
    // This board, at slot 9, is the four-line device matching AdapterID 7 in instance 1's
    // registry.
    sim::BoardConfig four = sim::board_config_from_registry(r.host.registry, 1, 9);
    r.host.registry.set_dword(key(1), "AdapterID", 7);
    four.device_id = sim::kDeviceFourLine;
    four.adapter_id = 7;
    r.add_board(four);
    std::string e;
    std::string config2 = rig::kDefaultConfig;
    // Instance 2's configuration is the default with its name changed, so both instances have
    // their own parameters key.
    config2.replace(config2.find("VORNET1"), 7, "VORNET2");
    ASSERT_TRUE(r.load_config(config2, &e)) << e;
    // A one-line board at slot 14 for instance 2.
    r.add_board(sim::board_config_from_registry(r.host.registry, 2, 14));

    plat::ndis::Adapter* first = r.initialize(1);
    plat::ndis::Adapter* second = r.initialize(2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Adapter* a1 = rig::Rig::driver_adapter(first);
    Adapter* a2 = rig::Rig::driver_adapter(second);
    EXPECT_EQ(a1->SlotNumber, 9u);
    EXPECT_EQ(a1->NumberOfGroups, 4u);
    EXPECT_EQ(a2->SlotNumber, 14u);
    EXPECT_EQ(a2->NumberOfGroups, 1u);
    EXPECT_EQ(a2->InstanceNumber, 2);
    // Checks the entry that the foreign device added.
    EXPECT_NE(entry_with_subcode(0xC000138E, 33), nullptr);

    r.host.run_for(plat::ms(500));
    r.halt(first);
    // Halting one adapter while another still runs must not close the shared wrapper.
    EXPECT_TRUE(r.host.ndis().wrapper_open()) << "the wrapper belongs to the last adapter's halt";
    first = r.initialize(1);
    ASSERT_NE(first, nullptr);
    a1 = rig::Rig::driver_adapter(first);
    EXPECT_EQ(a1->SlotNumber, 9u) << "the re-initialised adapter must not take the running adapter's board";
    EXPECT_EQ(a1->InstanceNumber, 1);
    r.host.run_for(plat::ms(500));
    r.halt(second);
    r.halt(first);
    EXPECT_FALSE(r.host.ndis().wrapper_open());
    expect_nothing_held();
}

TEST_F(CoreTest, HaltWaitsOutAMainLoopRunThatIsAlreadyDue)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    // Runs 95 ms, so that a main loop run is pending when halt cancels the timer.
    r.host.run_for(plat::ms(95));
    // The host's next timer cancel will report failure, as if the run were already due, and halt
    // must wait that run out.
    r.host.ndis().cancel_misses_next = true;
    halt();  // the due run must not re-arm, nor run on the freed record
    // The flag is consumed, which shows that halt did try to cancel the timer.
    EXPECT_FALSE(r.host.ndis().cancel_misses_next);
    // A further 100 ms shows that no re-armed run fires after the halt.
    r.host.run_for(plat::ms(100));
    expect_nothing_held();
}

TEST_F(CoreTest, AsyncPortsAreBoundedByTheLinksOfTheLine)
{
    // 100 exceeds the 23 links of the line and is clamped to 23. Group 2 does not exist on a
    // one-line board, so its 5 becomes 0.
    r.host.registry.set_dword(key(), "AsyncPorts_0", 100);
    r.host.registry.set_dword(key(), "AsyncPorts_2", 5);
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->AsyncPorts[0], 23u);
    EXPECT_EQ(a->AsyncPorts[2], 0u);  // no such group on a one-line board
    halt();
}

// ---- sends ----

class SendTest : public CoreTest {
protected:
    // Each send test runs on an initialised adapter with link 3 of group 0 forced active and a
    // frame buffer filled with 0x42.
    void SetUp() override
    {
        CoreTest::SetUp();
        a = up();
        ASSERT_NE(a, nullptr);
        link = &a->NdisWanInfo[0][3];
        link->ChannelState = CHANNEL_STATE_ACTIVE;
        std::memset(data, 0x42, sizeof data);
    }
    void TearDown() override
    {
        CoreTest::TearDown();
    }
    // Queues a zeroed packet in the deque; a deque keeps element addresses stable as more are
    // added, so the driver's stored pointers stay valid. with_packet false passes a null packet
    // instead.
    NDIS_STATUS send(NDIS_WAN_LINK_HANDLE h, ULONG length, bool with_packet = true)
    {
        packets.emplace_back();
        NDIS_WAN_PACKET& p = packets.back();
        std::memset(&p, 0, sizeof p);
        p.CurrentBuffer = data_of_next;
        p.CurrentLength = length;
        return r.host.ndis().send(na, h, with_packet ? &p : nullptr);
    }
    Adapter* a = nullptr;
    Link* link = nullptr;
    UCHAR data[4096];
    PUCHAR data_of_next = data;  // the frame buffer of the next send
    std::deque<NDIS_WAN_PACKET> packets;
};

TEST_F(SendTest, RefusalsLeaveTheRingUntouched)
{
    NDIS_WAN_LINK_HANDLE h = link->LinkHandle;
    struct Case {
        const char* name;
        std::function<void()> setup;
        NDIS_WAN_LINK_HANDLE handle;
        ULONG length;
        bool packet;
        NDIS_STATUS expect;
    };
    // Each case breaks one precondition of a send. Lengths of 1 to 2046 are accepted elsewhere, so
    // 0 and 2047 are the limits on either side.
    const Case cases[] = {
        {"no packet", [] {}, h, 100, false, NDIS_STATUS_FAILURE},
        {"made-up handle", [] {}, 0x12345678, 100, true, NDIS_STATUS_FAILURE},
        {"handle of a link not in use", [] {}, a->NdisWanInfo[0][30].LinkHandle, 100, true, NDIS_STATUS_FAILURE},
        {"empty frame", [] {}, h, 0, true, NDIS_STATUS_FAILURE},
        {"over-long frame", [] {}, h, 2047, true, NDIS_STATUS_FAILURE},
        {"no frame buffer", [this] { data_of_next = nullptr; }, h, 100, true, NDIS_STATUS_FAILURE},
        {"frame longer than the link's buffers", [this] { link->TxPacketSize = 512; }, h, 600, true, NDIS_STATUS_FAILURE},
        {"inactive channel", [this] { link->ChannelState = CHANNEL_STATE_IDLE; }, h, 100, true, NDIS_STATUS_FAILURE},
        {"transfer terminated", [this] { link->TransferTerminated = 1; }, h, 100, true, NDIS_STATUS_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the link state each time, since earlier setups change it.
        link->ChannelState = CHANNEL_STATE_ACTIVE;
        link->TransferTerminated = 0;
        link->TxPacketSize = 2048;
        data_of_next = data;
        c.setup();
        EXPECT_EQ(send(c.handle, c.length, c.packet), c.expect);
        // A refused send must not move the write index or count a queued frame.
        EXPECT_EQ(link->WriteTxPacketIdx, 0u);
        EXPECT_EQ(link->Stats.TxFramesQueued, 0u);
    }
}

TEST_F(SendTest, QueuesUntilTheRingIsFullAndWraps)
{
    // 2046 bytes is the longest accepted frame.
    EXPECT_EQ(send(link->LinkHandle, 2046), NDIS_STATUS_PENDING);
    EXPECT_EQ(link->WriteTxPacketIdx, 1u);
    EXPECT_EQ(send(link->LinkHandle, 1), NDIS_STATUS_PENDING);
    // The write index wraps from 1 back to 0 after two sends, so this link's ring holds two
    // packets.
    EXPECT_EQ(link->WriteTxPacketIdx, 0u);
    // With both entries in flight the ring is full; the send is refused with NDIS_STATUS_RESOURCES
    // and the index stays put.
    EXPECT_EQ(send(link->LinkHandle, 1), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(link->WriteTxPacketIdx, 0u);
    EXPECT_EQ(link->TxPackets[0].Length, 2046u);
    EXPECT_EQ(link->TxPackets[0].Packet, &packets[0]);
    // Noting one completion frees one entry, so the next send is accepted again.
    LinkTxRingNoteCompleted(link);
    EXPECT_EQ(send(link->LinkHandle, 1), NDIS_STATUS_PENDING);
}

TEST_F(SendTest, HaltCompletesPacketsNeverSent)
{
    ASSERT_EQ(send(link->LinkHandle, 100), NDIS_STATUS_PENDING);
    plat::ndis::Adapter* adapter = na;
    halt();
    na = nullptr;
    // The queued packet was never handed to the board; halt completes it with NDIS_STATUS_FAILURE
    // so NDIS gets it back.
    ASSERT_EQ(adapter->send_completions.size(), 1u);
    EXPECT_EQ(adapter->send_completions[0].packet, &packets[0]);
    EXPECT_EQ(adapter->send_completions[0].status, NDIS_STATUS_FAILURE);
}

TEST_F(SendTest, AnotherAdaptersHandleIsRefused)
{
    // A zeroed adapter with one group: a valid handle from another adapter must still find no link
    // in it.
    Adapter other{};
    other.NumberOfGroups = 1;
    EXPECT_EQ(LinkFromHandle(&other, link->LinkHandle), nullptr);
    EXPECT_EQ(LinkFromHandle(a, link->LinkHandle), link);
}

TEST_F(SendTest, ForgedHandlesNameNoLink)
{
    const NDIS_WAN_LINK_HANDLE h = link->LinkHandle;
    // The handle fields these cases exercise are: link index in bits 0-4, group in bits 5-7, slot
    // in bits 8-15 (nonzero), bits 16-23 zero, and a tag in bits 24-31.
    const NDIS_WAN_LINK_HANDLE slot = h & 0xFF00u;
    ASSERT_NE(slot, 0u);
    // Groups 1 to 7 are then all absent, which the group cases rely on.
    ASSERT_EQ(a->NumberOfGroups, 1u);
    struct Case {
        const char* name;
        NDIS_WAN_LINK_HANDLE handle;
    } const cases[] = {
        {"another tag", (h & 0x0000FFFFu) | 0x4D000000u},
        {"bits 16-23 set", h | 0x00010000u},
        {"slot 0", h & ~0xFF00u},
        {"slot past the table", (h & ~0xFF00u) | (33u << 8)},
        {"slot 255", h | 0xFF00u},
        {"group the adapter lacks", h | (1u << 5)},
        {"last group bits", h | (7u << 5)},
        {"link past those in use", (h & ~0x1Fu) | a->LinksPerGroup[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LinkFromHandle(a, c.handle), nullptr);
        EXPECT_EQ(send(c.handle, 100), NDIS_STATUS_FAILURE);
    }
    // None of the forged sends touched the ring.
    EXPECT_EQ(link->WriteTxPacketIdx, 0u);
    EXPECT_EQ(LinkFromHandle(nullptr, h), nullptr);
    // The last link in use and the first one are found.
    const ULONG last = a->LinksPerGroup[0] - 1;
    EXPECT_EQ(LinkFromHandle(a, (h & ~0x1Fu) | last), &a->NdisWanInfo[0][last]);
    EXPECT_EQ(LinkFromHandle(a, h & ~0x1Fu), &a->NdisWanInfo[0][0]);
}

TEST(LinkRing, OccupancySurvivesCounterWrap)
{
    // All counters start at their maximum, so two queued notes wrap the queued count past zero
    // while the completed count has not wrapped.
    Link l{};
    l.NumTxPackets = 2;
    l.TxQueuedCount = 0xFFFFFFFF;
    l.TxCompletedCount = 0xFFFFFFFF;
    l.Stats.TxFramesQueued = 0xFFFFFFFF;
    l.Stats.NumSendCompleteInd = 0xFFFFFFFF;
    EXPECT_FALSE(LinkTxRingFull(&l));
    LinkTxRingNoteQueued(&l);
    LinkTxRingNoteQueued(&l);
    // Two in flight equals NumTxPackets, so the ring is full despite the wrap.
    EXPECT_TRUE(LinkTxRingFull(&l));
    LinkTxRingNoteCompleted(&l);
    EXPECT_FALSE(LinkTxRingFull(&l));
    EXPECT_EQ(l.Stats.TxFramesQueued, 0xFFFFFFFFu);  // the statistic saturates
}

// ---- main loop and reset ----

ULONG g_ticks[4];
// Only index 0 is used. These are globals because the control hook is a plain function pointer
// with no context to record into.
ULONG g_tick_ms[4];
SGNL_CONTROL g_real_control;

// Counts each tick action and sums its Argument as milliseconds, then forwards every call to the
// saved hook so the stack behaves as usual.
ULONG RecordingControl(ULONG Kind, ULONG Id, PVOID Object, ULONG Argument)
{
    if (Kind == CTL_KIND_ACTION && Id == CTL_TICK) {
        g_ticks[0]++;
        g_tick_ms[0] += Argument;
    }
    return g_real_control(Kind, Id, Object, Argument);
}

TEST_F(CoreTest, IsdnStackIsTickedEveryMultiplierRuns)
{
    r.host.registry.set_dword(key(), "QStackMultiplier_0", 2);
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    g_ticks[0] = g_tick_ms[0] = 0;
    g_real_control = a->SgnlProtocolOps[0].Control;
    a->SgnlProtocolOps[0].Control = RecordingControl;
    r.host.run_for(plat::ms(1000));
    // With multiplier 2, one second gives 50 ticks summing to 1000 ms, so each tick reports 20 ms.
    EXPECT_EQ(g_ticks[0], 50u);
    EXPECT_EQ(g_tick_ms[0], 1000u);
    // Restores the real hook before halt, so the stack is shut down through its own control.
    a->SgnlProtocolOps[0].Control = g_real_control;
    halt();
}

TEST_F(CoreTest, HangCheckResetsAFailedAdapterOnly)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    // 2100 ms covers at least one hang check on a healthy adapter.
    r.host.run_for(plat::ms(2100));
    EXPECT_EQ(na->resets, 0u) << "a healthy adapter is left alone";
    // A failed bring-up: the hang check reports it and the reset re-runs the chain,
    // which starts with every latch cleared.
    a->AdapterFailed = 1;
    // Records how many latch writes already exist, so only the reset's writes are inspected.
    size_t writes = r.boards[0]->latch_writes().size();
    r.host.run_for(plat::ms(2000));
    EXPECT_EQ(na->resets, 1u);
    const auto& log = r.boards[0]->latch_writes();
    // The re-run chain must write a cleared latch value at some point after the flag was set.
    EXPECT_TRUE(std::any_of(log.begin() + writes, log.end(), [](const auto& w) { return w.value == 0; }));
    halt();
}

TEST_F(CoreTest, UnclaimedInterruptLeavesTheLatchAsItWas)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    // The latch IRQ is enabled under the adapter spin lock, the same lock the test at the end of
    // the file takes.
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    AdapterEnableLatchIRQ(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);
    ULONG image = a->LatchIrqImage;
    int source = 0;
    // Raises an interrupt from source 0 that the driver does not claim; the driver must leave its
    // latch image and the board mask untouched.
    r.boards[0]->request_irq(0, &source, true);
    EXPECT_EQ(a->LatchIrqImage, image);
    EXPECT_TRUE(r.boards[0]->irq_enabled());
    // The unclaimed interrupt is counted on the adapter's vector when the board sits at slot 4,
    // and on vector 0 otherwise.
    EXPECT_EQ(r.host.irq.unclaimed(r.boards[0]->config().slot == 4 ? a->PriIntVector : 0), 1u);
    // Drops the request before halt.
    r.boards[0]->request_irq(0, &source, false);
    halt();
}

TEST_F(CoreTest, LeasedLineGroupUsesAllLinksOfTheGroup)
{
    // With this signalling protocol the group takes all 32 links and the stack size is set to
    // 0xFFFF.
    r.host.registry.set_dword(key(), "SignallingProtocol_0", 6);
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->LinksPerGroup[0], 32u);
    EXPECT_EQ(a->SgnlStackSize[0], 0xFFFFu);
    r.host.run_for(plat::ms(200));
    halt();
    expect_nothing_held();
}

}  // namespace

namespace {

// Shutdown masks the board and clears IrqEnabled, so that a deferred handler still
// queued cannot unmask the board again through the enable handler.
TEST_F(CoreTest, ShutdownMasksTheBoardForGood)
{
    Adapter* a = up();
    ASSERT_NE(a, nullptr);
    NdisAcquireSpinLock(&a->AdapterSpinLock);
    AdapterEnableLatchIRQ(a);
    NdisReleaseSpinLock(&a->AdapterSpinLock);
    ASSERT_TRUE(r.boards[0]->irq_enabled());

    r.host.ndis().shutdown(na);
    EXPECT_FALSE(r.boards[0]->irq_enabled());
    EXPECT_EQ(a->IrqEnabled, 0);
    // The enable handler runs at device IRQL, as NDIS calls it, and must leave the board masked
    // once IrqEnabled is clear.
    uint8_t old = r.host.raise_irql(plat::kDeviceLevel);
    EnableInterruptHdlr(a);  // as NDIS does after a deferred handler
    r.host.lower_irql(old);
    EXPECT_FALSE(r.boards[0]->irq_enabled());
    halt();
}

}  // namespace
