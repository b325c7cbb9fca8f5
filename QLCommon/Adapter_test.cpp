// The adapter: its modems numbered over the board's modules, processors and pumps; the
// status snapshot read into the line, channels and modems; the firmware update; and
// every adapter of a full management pool getting its channels.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QLCommon/Adapter.h"
#include "QLCommon/LineInterface.h"
#include "QLCommon/Modem.h"
#include "QLCommon/mthrd.h"
#include "QLCommon/objects_fixture.h"
#include "QLCommon/snapshot_tree.h"

namespace fs = std::filesystem;

namespace {

TEST(ModemShape, ModemsAreNumberedOverTheBoardsModulesProcessorsAndPumps)
{
    CModemShape board;
    // Modules are {group, pump counts per processor}: 6 + 24 + 0 + 6 = 36 modems, and module 2,
    // which has no processors, takes up no numbers.
    board.Modules = {{0, {3, 3}}, {1, {12, 12}}, {1, {}}, {2, {6}}};
    EXPECT_EQ(board.ModemCount(), 36u);
    // Module 1's first modem is index 6, after module 0's two processors of three pumps;
    // FirstModem(3) is 30 because module 2 adds nothing.
    EXPECT_EQ(board.FirstModem(1), 6u);
    EXPECT_EQ(board.FirstModem(3), 30u);
    struct Case {
        uint32_t modem, module, processor, pump;
    } const cases[] = {{1, 0, 0, 0}, {4, 0, 1, 0}, {6, 0, 1, 2}, {7, 1, 0, 0}, {18, 1, 0, 11},
                       {19, 1, 1, 0}, {30, 1, 1, 11}, {31, 3, 0, 0}, {36, 3, 0, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modem);
        ModemAddress a{};
        ASSERT_TRUE(board.AddressOf(c.modem, &a));
        EXPECT_EQ(a.Module, c.module);
        EXPECT_EQ(a.Processor, c.processor);
        EXPECT_EQ(a.Pump, c.pump);
        // Each address goes back to the same number, checking that NumberOf inverts AddressOf.
        EXPECT_EQ(board.NumberOf(c.module, c.processor, c.pump), c.modem);
    }
    ModemAddress a{};
    EXPECT_FALSE(board.AddressOf(0, &a));
    // 0 and one past the 36th modem name nothing.
    EXPECT_FALSE(board.AddressOf(37, &a));
    EXPECT_EQ(board.NumberOf(0, 0, 3), 0u) << "no fourth pump";
    EXPECT_EQ(board.NumberOf(0, 2, 0), 0u) << "no third processor";
    EXPECT_EQ(board.NumberOf(2, 0, 0), 0u) << "a module without processors";
    EXPECT_EQ(board.NumberOf(4, 0, 0), 0u) << "no fifth module";
}

struct Counter : CObserver {
    std::atomic<int> count{0};
    // Counts notifications, to check that an unchanged snapshot tells nobody.
    void Update(CSubject*, SubjectHint) override { count++; }
};

// The T1 line's objects (channel 24 is its D channel); modules of two processors of three
// pumps unless a shape is given.
struct Tree : SnapshotTree {
    Tree(uint32_t channelCount, uint32_t modules) : SnapshotTree(channelCount, 24, SnapshotShape(modules, 2, 3)) {}
    Tree(uint32_t channelCount, CModemShape boardShape) : SnapshotTree(channelCount, 24, std::move(boardShape)) {}
};

// Snapshot words: head, 32 channel entries, then per module two words and six modems.
struct Snapshot {
    std::vector<uint32_t> w;
    Snapshot(uint32_t protocol, uint32_t layer1, uint32_t layer2) : w{protocol, layer1, layer2} {}
    // Items are given as raw words (id, length, data); the 0 that ends the entry is added here.
    Snapshot& entry(uint32_t state, std::vector<uint32_t> items = {})
    {
        w.push_back(state);
        w.insert(w.end(), items.begin(), items.end());
        w.push_back(0);
        return *this;
    }
    Snapshot& bare(uint32_t state)
    {
        w.push_back(state);
        return *this;
    }
    Snapshot& module(uint32_t a, uint32_t b)
    {
        w.push_back(a);
        w.push_back(b);
        return *this;
    }
};

Snapshot IsdnSnapshot()
{
    // Protocol 1 with layer words 9 and 4, which the test expects to show as "Layer Up".
    Snapshot s(1, 9, 4);
    for (uint32_t k = 0; k < 32; k++) {
        if (k == 3)
            s.entry(10, {3, 3, 0, 0, 1});  // pump 0, processor 0, module 1: modem 7
        else if (k == 5)
            s.entry(11);
        else
            s.entry(1);
    }
    // Module 0's two words, then its six modem entries.
    s.module(4, 1);
    // The owner item carries 2 and the line item 5, which modem 1 shows as "Idle: Com5".
    s.entry(2, {1, 1, 2, 2, 1, 5});  // owned by COM5
    // An owner item of 0, which modem 2 shows as "Idle: Unallocated".
    s.entry(2, {1, 1, 0});
    for (int i = 0; i < 4; i++) s.entry(1);
    s.module(4, 1);
    s.entry(6, {1, 1, 1, 2, 1, 3, 4, 1, 3});  // ISDN line 3 on B channel 3
    for (int i = 0; i < 5; i++) s.entry(9);
    return s;
}

TEST(StatusSnapshot, IsdnItemsReachTheLineChannelsAndModems)
{
    // 24 channels and two modules of two processors of three pumps, 12 modems in all.
    Tree t(24, 2);
    Counter lineObserver, channelObserver;
    t.li.Attach(&lineObserver);
    // channels[2] is channel 3, which takes snapshot entry 3.
    t.channels[2]->Attach(&channelObserver);
    Snapshot s = IsdnSnapshot();
    std::vector<uint8_t> b = Bytes(s.w);
    ASSERT_TRUE(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets));
    EXPECT_EQ(t.li.GetLayer1StateText(), "Layer Up");
    EXPECT_EQ(t.li.GetLayer2StateText(), "Layer Up");
    EXPECT_EQ(t.channel(3), "Connected on Modem 7");
    EXPECT_EQ(t.channel(5), "Disconnecting");
    EXPECT_EQ(t.channel(1), "Idle");
    // Channel 24 is the D channel, whatever state word its entry carried.
    EXPECT_EQ(t.channel(24), "D-Channel");
    EXPECT_EQ(t.modem(1), "Idle: Com5");
    EXPECT_EQ(t.modem(2), "Idle: Unallocated");
    EXPECT_EQ(t.modem(7), "Connected on B-Channel 3: ISDN3");
    EXPECT_EQ(t.modem(8), "Out Of Service: Unallocated");
    // Module 1's two words land at index 1 of the arrays.
    EXPECT_EQ(t.wordA[1], 4u);
    EXPECT_EQ(t.wordB[1], 1u);
    EXPECT_EQ(lineObserver.count, 1);
    int channelNotes = channelObserver.count;
    EXPECT_GE(channelNotes, 1);
    // The same snapshot again changes nothing and tells nobody.
    ASSERT_TRUE(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets));
    EXPECT_EQ(lineObserver.count, 1);
    EXPECT_EQ(channelObserver.count, channelNotes);
    t.li.Detach(&lineObserver);
    t.channels[2]->Detach(&channelObserver);
}

TEST(StatusSnapshot, RepliesOfEveryShapeAreReadWithinTheirWords)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint32_t>()> words;
        bool whole;
        std::function<void(Tree&)> check;
    } cases[] = {
        {"robbed-bit line: bare channel words, then the modules",
         [] {
             Snapshot s(0, 9, 4);
             // Bare states per channel: 18 on 3, 13 on 5, 65535 on 7, 2 elsewhere.
             for (uint32_t k = 0; k < 32; k++) s.bare(k == 3 ? 18 : k == 5 ? 13 : k == 7 ? 65535 : 2);
             // Module 0's first modem carries channel item 7, so it shows B-Channel 7.
             s.module(4, 1).entry(6, {4, 1, 7});
             for (int i = 0; i < 5; i++) s.entry(1);
             s.module(4, 1);
             for (int i = 0; i < 6; i++) s.entry(1);
             return s.w;
         },
         true,
         [](Tree& t) {
             // The channel's stored state comes from the bare word 18, not that word itself.
             EXPECT_EQ((int)t.channels[2]->GetRecord().State, 6);
             EXPECT_EQ(t.channel(5), "Disconnecting");
             EXPECT_EQ(t.channel(7), "Idle");
             EXPECT_EQ(t.modem(1), "Connected on B-Channel 7");
             EXPECT_EQ(t.modem(2), "Idle: Unallocated");
         }},
        {"truncated inside the channel entries",
         [] {
             std::vector<uint32_t> w = IsdnSnapshot().w;
             // Head 3 words, entries 0 to 2 at two words each, then entry 3's state: the parse
             // fails reading its first item id. Channel 3 keeps its starting state and no modem is
             // touched.
             w.resize(3 + 2 * 3 + 1);  // channels 0 to 2 whole, channel 3's state only
             return w;
         },
         false,
         [](Tree& t) {
             EXPECT_EQ(t.channel(2), "Idle");
             EXPECT_EQ(t.channel(3), "Out Of Service");
             EXPECT_EQ(t.modem(1), "Out Of Service: Unallocated");
         }},
        {"an item of length 65535",
         [] {
             Snapshot s(1, 9, 4);
             // Entries 0 and 1 are whole; entry 2's pump item claims 65535 words with only four
             // left.
             s.entry(1).entry(10);
             s.w.insert(s.w.end(), {10, 3, 65535, 1, 2, 3, 0});
             return s.w;
         },
         false, [](Tree& t) { EXPECT_EQ(t.channel(1), "Connected") << "its entry named no modem"; }},
        {"only the head", [] { return std::vector<uint32_t>{1, 9}; }, false,
         [](Tree& t) { EXPECT_EQ(t.li.GetLayer1StateText(), "Layer Down"); }},
        {"leased line: channel states stay",
         [] {
             // Protocol 6: state 10 on every channel leaves the channels as they were.
             Snapshot s(6, 9, 4);
             for (uint32_t k = 0; k < 32; k++) s.entry(10);
             s.module(4, 1);
             for (int i = 0; i < 6; i++) s.entry(6);
             s.module(4, 1);
             for (int i = 0; i < 6; i++) s.entry(6);
             return s.w;
         },
         true,
         [](Tree& t) {
             EXPECT_EQ(t.channel(3), "Out Of Service");
             // Modem 12 has state 6 and no channel item, so no channel is shown.
             EXPECT_EQ(t.modem(12), "Connected") << "no channel named: none shown";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t(24, 2);
        std::vector<uint8_t> b = Bytes(c.words());
        // The return value must say whether the reply was whole.
        EXPECT_EQ(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets), c.whole);
        c.check(t);
    }
}

// A channel shows the modem its latest entry names; a data call, whose entry names
// none, shows no modem, also on a channel a modem served before.
TEST(StatusSnapshot, AChannelShowsTheModemItsEntryNamesAndNoneWithoutOne)
{
    auto snapshot = [](std::vector<uint32_t> items) {
        Snapshot s(1, 9, 4);
        // Only entry 3, which is channel 3, carries the items under test; every other entry is
        // state 1 alone.
        for (uint32_t k = 0; k < 32; k++) k == 3 ? s.entry(10, items) : s.entry(1);
        for (int m = 0; m < 2; m++) {
            s.module(4, 1);
            for (int i = 0; i < 6; i++) s.entry(1);
        }
        return Bytes(s.w);
    };
    struct Case {
        const char* name;
        // The snapshots are parsed in order on one tree, so a later one must replace what an
        // earlier one set.
        std::vector<std::vector<uint32_t>> items;  // of channel 3, one list per snapshot
        const char* shown;
    } const cases[] = {
        {"a data call", {{}}, "Connected"},
        {"a modem call", {{3, 3, 2, 1, 0}}, "Connected on Modem 6"},
        {"a data call after a modem call", {{3, 3, 2, 1, 0}, {}}, "Connected"},
        {"another modem call", {{3, 3, 2, 1, 0}, {3, 3, 0, 0, 1}}, "Connected on Modem 7"},
        {"a pump the board does not have", {{3, 3, 3, 0, 0}}, "Connected"},
        {"a module the board does not have", {{3, 3, 0, 0, 7}}, "Connected"},
        {"a pump item too short", {{3, 2, 0, 0}}, "Connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t(24, 2);
        for (const auto& items : c.items) {
            std::vector<uint8_t> b = snapshot(items);
            ASSERT_TRUE(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets));
        }
        EXPECT_EQ(t.channel(3), c.shown);
    }
}

// Modules of every shape the board's tables hold (no processor; one or two of 3, 6 or
// 12 pumps), mixed on one board: each module's entries are read in step and every
// modem, and the channel a pump serves, is named by the board's own numbering.
TEST(StatusSnapshot, ModulesOfEveryShapeAreReadInStepAndTheirModemsNumberedByTheBoard)
{
    for (uint32_t processors : {0u, 1u, 2u})
        for (uint32_t pumps : {3u, 6u, 12u}) {
            // With no processors the pump count does not matter, so only one of those cases runs.
            if (processors == 0 && pumps != 3)
                continue;  // no processor: one shape
            SCOPED_TRACE(std::to_string(processors) + " x " + std::to_string(pumps));
            // Module 0 of two processors of three pumps, module 1 of the shape, module 2 of six.
            CModemShape shape = SnapshotShape(1, 2, 3);
            shape.Modules.push_back(CModuleShape{0, std::vector<uint32_t>(processors, pumps)});
            shape.Modules.push_back(CModuleShape{0, {6}});
            Tree t(24, shape);
            // For example, 2 processors of 12 pumps give 6 + 24 + 6 = 36 modems.
            uint32_t total = 6 + processors * pumps + 6;
            ASSERT_EQ(t.modems.size(), total);

            Snapshot s(1, 9, 4);
            // Channel 5: the last pump of module 1 when it has one, else module 2's first.
            std::vector<uint32_t> pump = processors != 0 ? std::vector<uint32_t>{3, 3, pumps - 1, processors - 1, 1}
                                                         : std::vector<uint32_t>{3, 3, 0, 0, 2};
            for (uint32_t k = 0; k < 32; k++) k == 5 ? s.entry(10, pump) : s.entry(1);
            uint32_t n = 0;
            for (uint32_t m = 0; m < 3; m++) {
                // Module 1's first word encodes its shape, so a misread would show in wordA[1].
                s.module(m == 1 ? 100 + processors * pumps : 4, 1);
                // Each modem gets its own channel 1 + n % 23, so a shifted entry would show the
                // wrong channel.
                for (uint32_t i = 0; i < shape.Modules[m].ModemCount(); i++, n++) s.entry(6, {4, 1, 1 + n % 23});
            }
            std::vector<uint8_t> b = Bytes(s.w);
            ASSERT_TRUE(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets));
            for (uint32_t i = 0; i < total; i++)
                EXPECT_EQ(t.modem(i + 1), "Connected on B-Channel " + std::to_string(1 + i % 23)) << "modem " << i + 1;
            // Module 1's last modem, or with no processors module 2's first, modem 6 + 0 + 1.
            const uint32_t served = processors != 0 ? 6 + processors * pumps : 6 + processors * pumps + 1;
            EXPECT_EQ(t.channel(5), "Connected on Modem " + std::to_string(served));
            EXPECT_EQ(t.wordA[1], 100 + processors * pumps);
            // Module 2's word is read only if every module 1 entry was consumed.
            EXPECT_EQ(t.wordA[2], 4u) << "the module after it read in step";
        }
}

TEST(StatusSnapshot, WithoutChannelObjectsTheEntriesAreReadAndDropped)
{
    // No channel objects and no line interface: channel entries must still be read, so the modem
    // entries after them line up.
    Tree t(0, 2);
    t.targets.LineInterface = nullptr;
    std::vector<uint8_t> b = Bytes(IsdnSnapshot().w);
    ASSERT_TRUE(ParseStatusSnapshot(CReplyReader(b.data(), b.size()), t.targets));
    EXPECT_EQ(t.modem(1), "Idle: Com5");
    EXPECT_EQ(t.modem(7), "Connected on B-Channel 3: ISDN3");
}

TEST_F(Discovery, TheFirmwareUpdateCopiesAndAnswersACodePerOutcome)
{
    CVX2430Adapter* first = adapter(0);
    std::ofstream(root.dir / "C" / "fw.bin") << "new firmware";
    struct Case {
        const char* source;
        uint32_t driverFile;
        int32_t code, status;
        const char* file;
    } cases[] = {
        {"C:\\fw.bin", 0, 0, MSG_DONE, "armcsm"},
        {"C:\\WINNT\\SYSTEM32\\drivers\\ARMCSM", 0, 1, MSG_FAILED, "armcsm"},
        {"C:\\fw.bin", 1, 0, MSG_DONE, "vornet.sys"},
        {"C:\\none.bin", 1, 2, MSG_FAILED, "vornet.sys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        struct Result : CObserver {
            std::mutex lock;
            std::condition_variable cv;
            // -9 marks "not yet told", since every real code and status differs from it.
            int32_t code = -9, status = -9;
            void Update(CSubject* s, SubjectHint) override
            {
                std::lock_guard<std::mutex> g(lock);
                // The subject is the message that was pushed with this observer.
                auto* m = static_cast<CVX2430Adapter::CUpdateModemCodeMessage*>(s);
                code = m->m_Result;
                status = m->GetStatus();
                cv.notify_all();
            }
        } result;
        first->PushWithObserver(new CVX2430Adapter::CUpdateModemCodeMessage(c.source, c.driverFile), &result);
        std::unique_lock<std::mutex> g(result.lock);
        // Waits up to 10 seconds for the worker to complete the message.
        ASSERT_TRUE(result.cv.wait_for(g, std::chrono::seconds(10), [&] { return result.status != -9; }));
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(root.read(fs::path("C") / "WINNT" / "system32" / "drivers" / c.file), "new firmware");
    }
}

// The first adapter's device goes (its socket and connections close): the user is told
// once and the adapter polls no more, while the other adapter goes on. Once the device is
// back, the user's refresh opens it again and the polls reach it, at once and by the timer.
TEST_F(Discovery, AGoneDeviceIsToldOnceAndPolledAgainAfterARefresh)
{
    CVX2430Adapter* first = adapter(0);
    CVX2430Adapter* other = adapter(1);
    auto waitFor = [](const std::function<bool()>& done, int seconds) {
        for (int i = 0; i < seconds * 100 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    std::vector<std::string> shown;
    auto box = [&] {
        for (std::string& t : boxes.taken()) shown.push_back(std::move(t));
        return !shown.empty();
    };
    uint64_t polls = first->PushedCount();
    // While the device is there, the timer keeps queueing polls.
    ASSERT_TRUE(waitFor([&] { return first->PushedCount() > polls; }, 10)) << "polled while the device is there";

    // Dropping the fake device makes the first adapter's device go.
    zero.reset();
    ASSERT_TRUE(waitFor(box, 10));
    EXPECT_TRUE(first->GetIoctl()->IsDeviceGone());
    polls = first->PushedCount();
    const uint64_t otherPolls = other->PushedCount();
    // Two periods of the poll later.
    waitFor([] { return false; }, 5);
    box();
    // Exactly one box: the gone device is reported once, not once per tick.
    EXPECT_EQ(shown, std::vector<std::string>{"GetLastErrors returns 1167"});
    EXPECT_EQ(first->PushedCount(), polls) << "a gone device is polled";
    EXPECT_GT(other->PushedCount(), otherPolls) << "the other adapter's device is there";
    // No device answers yet, so the refresh fails and queues no poll.
    EXPECT_FALSE(first->RefreshDevice()) << "nothing serves the device yet";
    EXPECT_EQ(first->PushedCount(), polls);

    // The old entry is removed so the new fake device can take its name.
    fs::remove(root.dir / "VORNET0");
    zero = std::make_unique<FakeDevice>(root.dir, "VORNET0", [](BackdoorRequest& r) { Answer(r, 2); });
    EXPECT_TRUE(first->RefreshDevice());
    EXPECT_FALSE(first->GetIoctl()->IsDeviceGone());
    // At least two requests reach the new device: the refresh's poll and a timer's.
    EXPECT_TRUE(waitFor([&] { return zero->Requests() >= 2; }, 10)) << "the refresh's poll and the timer's";
    EXPECT_GE(first->PushedCount(), polls + 2);
    box();
    // Coming back raises no further box.
    EXPECT_EQ(shown.size(), 1u);
}

// As many adapters as the pool has workers: each one's initialisation lets its worker go
// while its line interface reads the setup on another, so every adapter gets its channels.
TEST(ManyAdapters, EveryAdapterOfAFullPoolGetsItsChannels)
{
    // One adapter per pool worker: a worker blocked waiting for a setup read would leave none
    // free, so every initialisation must return without waiting.
    constexpr int kAdapters = CManagementThread::kWorkers;
    std::string hive = "REGEDIT4\n\n";
    for (int i = 0; i < kAdapters; i++)
        hive += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET" + std::to_string(i) +
                "\\Parameters]\n\"LineMode_0\"=dword:00000000\n";
    Root root(hive);
    Boxes boxes;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    for (int i = 0; i < kAdapters; i++)
        devices.push_back(std::make_unique<FakeDevice>(root.dir, "VORNET" + std::to_string(i),
                                                       [](BackdoorRequest& r) { Discovery::Answer(r, 1); }));
    ASSERT_TRUE(smem_Open(1));
    ASSERT_EQ(GAgent->GetAdapters().size(), (size_t)kAdapters);
    for (int i = 0; i < kAdapters; i++) {
        SCOPED_TRACE(i);
        auto* a = dynamic_cast<CVX2430Adapter*>(GAgent->GetAdapters()[(size_t)i]);
        ASSERT_NE(a, nullptr);
        // The event is set in BuildChannels, so its being set shows the channel build ran for this
        // adapter.
        EXPECT_EQ(WaitForSingleObject(a->GetInitialisedEvent(), 10000), WAIT_OBJECT_0);
        EXPECT_EQ(a->GetChannelCount(), 24u);
        // Six modems, from the shape the fake device answers.
        EXPECT_EQ(a->GetModemCount(), 6u);
    }
    smem_Close();
    // No adapter raised a box during start-up or close.
    EXPECT_TRUE(boxes.taken().empty());
}

}  // namespace
