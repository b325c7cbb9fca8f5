// The driver's modems: AT commands and answers with their addresses and the driver's
// status, out of service, the monitors ended before the transport goes, the states and
// their texts, and the call history.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QLCommon/IOCTLMethod.h"
#include "QLCommon/Modem.h"
#include "QLCommon/objects_fixture.h"

namespace {

class ModemRequests : public ::testing::Test {
public:
    Root root;
    Boxes boxes;
    // Guards `seen` and `status`, which both the device callback and the test's `answer` and
    // `last` touch.
    std::mutex lock;
    std::vector<BackdoorRequest> seen;
    uint32_t status = 0;
    std::string response;
    std::unique_ptr<FakeDevice> device;
    std::unique_ptr<CIOCTLMethod> transport;

    // The fake device records each request and answers it with the current status; for class 0,
    // action 33 it also copies `response` into the reply data and puts its length in the first
    // segment.
    void SetUp() override
    {
        device = std::make_unique<FakeDevice>(root.dir, "VORNET0", [this](BackdoorRequest& r) {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(r);
            r.Status = status;
            if (r.Class == 0 && r.Action == 33) {
                std::memcpy(r.Data, response.data(), response.size());
                r.Segment[0].Length = (uint32_t)response.size();
            }
        });
        // The transport opens the name the fake device was made under, behind the Win32 device
        // prefix.
        transport = std::make_unique<CIOCTLMethod>("\\\\.\\VORNET0");
    }
    void answer(uint32_t s)
    {
        std::lock_guard<std::mutex> g(lock);
        status = s;
    }
    BackdoorRequest last()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.back();
    }
};

TEST_F(ModemRequests, AtCommandCarriesItsTextAndAddressAndTheDriversStatusDecides)
{
    // Modem 12 sits at address {1, 1, 2}: the request carries those three parts in Arg[0..2] with
    // Arg[3] zero, not the modem number.
    CRockyModem modem(transport.get(), 12, nullptr, ModemAddress{1, 1, 2});
    EXPECT_EQ(RunOne(&modem, new CSendATCommandMessage(12, "ATI3")), MSG_DONE);
    BackdoorRequest r = last();
    EXPECT_EQ(r.Class, 5u);
    EXPECT_EQ(r.Action, 5u);
    EXPECT_EQ(r.Arg[0], 1u);
    EXPECT_EQ(r.Arg[1], 1u);
    EXPECT_EQ(r.Arg[2], 2u);
    EXPECT_EQ(r.Arg[3], 0u);
    EXPECT_EQ(r.Segment[0].Offset, 84u);
    // A length of 5 is "ATI3" plus the carriage return; the data also holds a zero byte after it,
    // so six bytes are compared.
    EXPECT_EQ(r.Segment[0].Length, 5u);
    EXPECT_EQ(std::string((const char*)r.Data, 6), std::string("ATI3\r\0", 6));

    answer(0xF0000003);  // no such pump
    EXPECT_EQ(RunOne(&modem, new CSendATCommandMessage(12, "ATZ")), MSG_FAILED);
    EXPECT_EQ(RunOne(&modem, new COOSMessage(1)), MSG_FAILED) << "out of service refused by the driver";
    // A refused out-of-service leaves the modem's flag unchanged, so the flag follows what the
    // driver took, not what was asked.
    EXPECT_FALSE(modem.IsOutOfService());
    answer(0);
    EXPECT_EQ(RunOne(&modem, new COOSMessage(1)), MSG_DONE);
    EXPECT_EQ(last().Class, 2u);
    EXPECT_EQ(last().Action, 9u);
    EXPECT_TRUE(modem.IsOutOfService()) << "the menu shows it checked";
    EXPECT_EQ(RunOne(&modem, new COOSMessage(0)), MSG_DONE);
    EXPECT_EQ(last().Class, 2u);
    EXPECT_EQ(last().Action, 8u) << "back into service: the pump is reset";
    EXPECT_FALSE(modem.IsOutOfService());

    // The overlong command and modem 0 are refused before any request reaches the device, so the
    // request count stays where it was.
    int before = device->Requests();
    EXPECT_EQ(RunOne(&modem, new CSendATCommandMessage(12, std::string(16384, 'A'))), MSG_FAILED)
        << "a command that does not fit with its carriage return";
    EXPECT_EQ(RunOne(&modem, new CSendATCommandMessage(0, "AT")), MSG_FAILED) << "modem 0 names no pump";
    EXPECT_EQ(device->Requests(), before);
    EXPECT_TRUE(boxes.taken().empty());
}

TEST_F(ModemRequests, AtResponseIsCutAtSixtyFourCharactersAndARefusalGivesNothing)
{
    CRockyModem modem(transport.get(), 7, nullptr, ModemAddress{1, 0, 0});
    // The fake device returns 100 bytes, and the modem keeps only the first 64.
    response = std::string(100, 'R');
    auto* get = new CGetATResponseMessage(7, "stale");
    struct Keep : CObserver {
        std::string text;
        // The observer copies the response inside Update, the only time it may read the message.
        void Update(CSubject* s, SubjectHint) override { text = static_cast<CGetATResponseMessage*>(s)->m_Response; }
    } keep;
    get->Attach(&keep);
    EXPECT_EQ(RunOne(&modem, get), MSG_DONE);
    EXPECT_EQ(keep.text, std::string(64, 'R'));
    EXPECT_EQ(last().Arg[0], 1u);
    EXPECT_EQ(last().Arg[1], 0u);
    EXPECT_EQ(last().Arg[2], 0u);

    response = "OK\r\n";
    answer(0xF0000003);
    auto* refused = new CGetATResponseMessage(7, "stale");
    // The same observer can be attached again because the first completion let it go.
    refused->Attach(&keep);
    EXPECT_EQ(RunOne(&modem, refused), MSG_FAILED);
    // The refusal empties the response instead of leaving "stale" in place.
    EXPECT_EQ(keep.text, "");
}

// A monitor whose thread uses the transport until it is stopped.
struct BusyMonitor : CModemMonitor {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool>* ended;
    explicit BusyMonitor(std::atomic<bool>* e) : ended(e) {}
    bool Start(CIOCTLMethod* t, uint32_t, const ModemAddress&) override
    {
        // Each pass takes the transport's lock and writes into its request record, so a thread
        // still running after the transport is deleted would write into freed memory.
        thread = std::thread([this, t] {
            while (!stop) {
                t->Lock();
                t->m_pRequest->Class = 12;
                t->Unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            *ended = true;
        });
        return true;
    }
    void Stop() override
    {
        // Stop sets the flag and joins, so `ended` is set before Stop returns; a second Stop finds
        // the thread not joinable and does nothing.
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    std::string GetLogFileName() override { return "mon.log"; }
    ~BusyMonitor() override { Stop(); }
};

TEST(ModemMonitors, DeletingAMonitoringModemEndsItsMonitorsBeforeTheTransportGoes)
{
    Root root;
    std::atomic<bool> armEnded{false}, driverEnded{false};
    // Each kind gets its own BusyMonitor with its own ended flag, so the test sees the ARM and the
    // driver monitor stop separately.
    CRockyModem::SetMonitorFactory([&](int kind) -> CModemMonitor* {
        return new BusyMonitor(kind == MONITOR_ARM ? &armEnded : &driverEnded);
    });
    auto* transport = new CIOCTLMethod("\\\\.\\VORNET0");
    auto* modem = new CRockyModem(transport, 1, nullptr, ModemAddress{});
    modem->SetMonitoring(true);
    EXPECT_TRUE(modem->IsMonitoring());
    // Gives both threads time to start using the transport before the modem goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flags read true right after this only if deleting the modem stopped and joined both
    // monitor threads.
    delete modem;
    EXPECT_TRUE(armEnded);
    EXPECT_TRUE(driverEnded);
    delete transport;  // no monitor thread may touch it now
    // Clearing the factory keeps modems made later from starting monitor threads.
    CRockyModem::SetMonitorFactory(nullptr);
}

TEST(StateMapping, ModemStatesAndTheirTexts)
{
    // Each case puts a snapshot state and owner kind in and gets back the state GetModemState
    // shows and the view text.
    struct Case {
        uint32_t state, owner;
        uint32_t shown;
        const char* text;
    } cases[] = {
        {1, 0, 2, "Idle: Unallocated"},     {3, 2, 9, "Idle: Com5"},
        {4, 1, 3, "Connecting on B-Channel 4: ISDN5"}, {5, 0, 3, "Connecting on B-Channel 4"},
        {6, 2, 4, "Connected on B-Channel 4: Com5"},  {7, 0, 8, "Disconnecting on B-Channel 4"},
        {8, 3, 8, "Disconnecting on B-Channel 4"},    {0, 0, 5, "Out Of Service: Unallocated"},
        {9, 2, 5, "Out Of Service: Unallocated"},
    };
    for (const Case& c : cases) {
        // A null transport is enough, as only the snapshot setters and readers run.
        CRockyModem modem(nullptr, 1, nullptr, ModemAddress{});
        uint32_t owner[1] = {c.owner}, line[1] = {5}, channel[1] = {4};
        modem.SetStatusItem(1, 1, owner);
        modem.SetStatusItem(2, 1, line);
        modem.SetStatusItem(4, 1, channel);
        modem.SetState(c.state);
        EXPECT_EQ(modem.GetModemState(), c.shown) << c.state;
        EXPECT_EQ(modem.GetViewText(), c.text) << c.state;
    }
    // A modem the snapshot has never touched shows out of service, and its display name carries
    // its number, 4.
    CRockyModem fresh(nullptr, 4, nullptr, ModemAddress{});
    EXPECT_EQ(fresh.GetViewText(), "Out Of Service: Unallocated");
    EXPECT_EQ(fresh.GetDisplayName(), "Rocky Modem(4)");
}


TEST(CallHistory, TheEleventhCallReplacesTheOldestAndIndexZeroIsTheNewest)
{
    CRockyModem modem(nullptr, 1, nullptr, ModemAddress{});
    const uint32_t kEndTime = 0x00028001;  // class 2, call record, field 1
    // With no call started, EndCall records nothing.
    modem.EndCall(5);
    EXPECT_EQ(modem.CallCount(), 0u) << "no call in progress";
    // Calls 1 to 11 end at 1001 to 1011; only call 3 sets field 22 of the last-call record, to 47.
    for (uint32_t i = 1; i <= 11; i++) {
        modem.StartCall();
        modem.m_LastCall.m_Record.Field[22] = i == 3 ? 47 : 0;
        modem.EndCall(1000 + i);
    }
    // The history holds ten calls, so call 1 (end 1001) has been dropped.
    EXPECT_EQ(modem.CallCount(), 10u);
    struct Case {
        int32_t index;
        uint32_t endTime;  // 0: none
    } cases[] = {{0, 1011}, {1, 1010}, {9, 1002}, {10, 0}, {-1, 0}};
    for (const Case& c : cases) {
        auto* p = static_cast<uint32_t*>(modem.GetItemptr2(kEndTime, c.index, 0));
        if (c.endTime == 0) {
            EXPECT_EQ(p, nullptr) << c.index;
        } else {
            ASSERT_NE(p, nullptr) << c.index;
            EXPECT_EQ(*p, c.endTime) << c.index;
        }
    }
    EXPECT_EQ(modem.GetItemptr2(0x00038001, 0, 0), nullptr) << "only class 2 reaches the history";
    // Field 3 of the newest call reads 1 even though that call set field 22 to 0.
    auto* completed = static_cast<uint32_t*>(modem.GetItemptr2(0x00028003, 0, 0));
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(*completed, 1u);
    // Statistics counted every call; one was successful (47, counted also in field 3).
    EXPECT_EQ(modem.m_CallStatistics.m_Record.Field[2], 0xFFFFFFFFu + 11);
    EXPECT_EQ(modem.m_CallStatistics.m_Record.Field[1], 0xFFFFFFFFu + 1);
    EXPECT_EQ(modem.m_CallStatistics.m_Record.Field[3], 0xFFFFFFFFu + 1);
}

}  // namespace
