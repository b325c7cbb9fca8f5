// The machine's telephony service with several applications on the default board, the
// ISDN network side on line 0: the applications share one provider open of a line; an
// offered call goes to the first owner of the line alone, and each call's states to the
// application that owns it alone; an application closing its line drops its own calls and
// leaves the provider's line open for the others; the last one out closes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "platform/ndis/tapi_client.h"
#include "sim/far/isdn_network.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"
#include "tools/harness/serve/telephony.h"

namespace {

using plat::ndis::TapiEvent;

class TelephonyTest : public rig::BoardTest<> {
public:
    Adapter* a = nullptr;
    std::unique_ptr<sim::IsdnNetworkSide> net;  // destroyed before the rig's boards
    std::unique_ptr<rig::Telephony> telephony;

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(load(&e)) << e;
        fit();
        net = std::make_unique<sim::IsdnNetworkSide>(r.host, card->line(0), sim::IsdnNetworkConfig{});
        ASSERT_NE(a = start(), nullptr);
        ASSERT_TRUE(run_until([&] { return a->BringUpCompleted == 1; }, plat::ms(1000)));
        if (!run_until([&] { return net->link_up(); }, plat::ms(3000))) net->establish();
        ASSERT_TRUE(run_until([&] { return net->link_up() && a->LineUp[0] == 1; }, plat::ms(3000)));
        telephony = std::make_unique<rig::Telephony>(r.host.ndis());
    }
    void TearDown() override
    {
        telephony.reset();
        finish();
    }
    bool run_until(const std::function<bool()>& done, plat::VTime limit) { return rig::run_until(r.host, done, limit); }
    unsigned open_lines() const { return rig::view_driver(na).open_lines; }
    bool net_idle() const
    {
        for (const auto& c : net->calls())
            if (c.state != sim::NetState::Null) return false;
        return true;
    }
};

// The states an application was told of a call, by its own handle of it.
std::vector<ULONG> states(const rig::TapiApplication& app, HTAPI_CALL ht)
{
    std::vector<ULONG> s;
    for (const TapiEvent& e : app.events())
        if (e.msg == LINE_CALLSTATE && e.htCall == ht) s.push_back(e.param1);
    return s;
}
size_t calls_told(const rig::TapiApplication& app)
{
    size_t n = 0;
    for (const TapiEvent& e : app.events()) n += e.msg == LINE_CALLSTATE || e.msg == LINE_NEWCALL;
    return n;
}

TEST_F(TelephonyTest, ApplicationsShareALineAndEachIsToldOfItsOwnCallsOnly)
{
    const ULONG kDevice = 4;  // directory number 5551004, channel 5
    rig::TapiApplication watcher(*telephony), first(*telephony), second(*telephony);
    ULONG lines = 0;
    ASSERT_EQ(watcher.initialize(0, &lines), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lines, 23u);
    ASSERT_EQ(first.initialize(0, &lines), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(second.initialize(0, &lines), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(telephony->applications(), 3u);

    // The watcher opens first, without call privileges: offers pass it by.
    HDRV_LINE w = 0, l1 = 0, l2 = 0;
    ASSERT_EQ(watcher.open(kDevice, 0xA0, &w, false), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(first.open(kDevice, 0xA1, &l1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(second.open(kDevice, 0xA2, &l2), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(open_lines(), 1u) << "one provider open for three applications";
    EXPECT_EQ(telephony->lines_open(), 1u);

    // A far-end call: offered to the first owner alone, under its own line handle.
    auto key = net->offer_call(kDevice + 1, "5551004", "4165550199", sim::q931::Bearer::unrestricted64());
    ASSERT_TRUE(key);
    std::optional<plat::ndis::TapiOfferedCall> offered;
    ASSERT_TRUE(run_until([&] { return (offered = first.take_offered(0xA1)).has_value(); }, plat::ms(1000)));
    EXPECT_FALSE(second.take_offered(0xA2));
    EXPECT_FALSE(watcher.take_offered(0xA0));
    EXPECT_EQ(calls_told(second), 0u);
    EXPECT_EQ(calls_told(watcher), 0u);
    ASSERT_EQ(first.answer(offered->hdCall), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(run_until([&] {
        const auto s = states(first, offered->htCall);
        return !s.empty() && s.back() == LINECALLSTATE_CONNECTED;
    }, plat::ms(3000)));
    EXPECT_EQ(calls_told(second), 0u);
    EXPECT_EQ(calls_told(watcher), 0u);
    EXPECT_EQ(second.answer(offered->hdCall), NDIS_STATUS_TAPI_INVALCALLHANDLE) << "not its call";
    EXPECT_EQ(second.drop(offered->hdCall), NDIS_STATUS_TAPI_INVALCALLHANDLE);

    // The first closes its line: its call is dropped and closed, the line stays open.
    ASSERT_EQ(first.close(l1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(first.close(l1), NDIS_STATUS_TAPI_INVALLINEHANDLE);
    ASSERT_TRUE(run_until([&] { return net_idle(); }, plat::ms(3000)));
    EXPECT_EQ(open_lines(), 1u);
    EXPECT_EQ(rig::view_line(na, 0).links[kDevice].owner, rig::LinkOwner::Telephony);

    // The second places a call on the shared line: its states come to it alone.
    first.clear_events();
    watcher.clear_events();
    HDRV_CALL placed = 0;
    ASSERT_EQ(second.make_call(l2, 0xCA11, "5552000", nullptr, &placed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(states(second, 0xCA11), (std::vector<ULONG>{LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING}));
    ASSERT_TRUE(run_until([&] { return states(second, 0xCA11).back() == LINECALLSTATE_CONNECTED; }, plat::ms(3000)));
    EXPECT_EQ(calls_told(first), 0u);
    EXPECT_EQ(calls_told(watcher), 0u);
    EXPECT_EQ(first.make_call(l1, 0xCA12, "5552001", nullptr, nullptr), NDIS_STATUS_TAPI_INVALLINEHANDLE);

    // Leaving with the call up drops and closes it; the watcher keeps the line open.
    second.shutdown();
    EXPECT_FALSE(second.current());
    ASSERT_TRUE(run_until([&] { return net_idle(); }, plat::ms(3000)));
    EXPECT_EQ(open_lines(), 1u);
    EXPECT_EQ(telephony->applications(), 2u);
    ASSERT_EQ(watcher.close(w), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(open_lines(), 0u) << "closed with the last of them";
    EXPECT_EQ(rig::view_line(na, 0).links[kDevice].owner, rig::LinkOwner::None);
    first.shutdown();
    watcher.shutdown();
    EXPECT_EQ(telephony->applications(), 0u);
    EXPECT_EQ(telephony->device_count(), 0u) << "the providers are shut down with the last application";
}

// A halted adapter takes the providers with it: the applications are let go of, their
// requests refused, and one that starts again finds the adapter that runs now.
TEST_F(TelephonyTest, AHaltLetsEveryApplicationGoAndTheyStartAgainOnTheNewAdapter)
{
    rig::TapiApplication app(*telephony);
    ASSERT_EQ(app.initialize(0), NDIS_STATUS_SUCCESS);
    HDRV_LINE l = 0;
    ASSERT_EQ(app.open(2, 0xB0, &l), NDIS_STATUS_SUCCESS);
    r.halt(na);
    na = nullptr;
    if (!r.host.ndis().wrapper_open()) {
        ASSERT_EQ(r.load_driver(), 0);  // as a restart of the machine
    }
    ASSERT_NE(na = r.initialize(1), nullptr);
    EXPECT_EQ(app.make_call(l, 0xCA21, "5552000", nullptr, nullptr), NDIS_STATUS_TAPI_INVALLINEHANDLE);
    EXPECT_FALSE(app.current());
    EXPECT_EQ(telephony->applications(), 0u);
    ULONG lines = 0;
    ASSERT_EQ(app.initialize(0, &lines), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lines, 23u);
    ASSERT_EQ(app.open(2, 0xB0, &l), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(open_lines(), 1u);
    app.shutdown();
    EXPECT_EQ(open_lines(), 0u);
}

}  // namespace
