// A second dial on a COM port whose Link still holds a call, on the four-line board's
// ISDN line with its modem processors booted: the dial is answered ERROR at once, the
// call the port holds stays as it was, and what the port says next is true at the
// network and belongs to the dial that was placed. An application talks to its port as a
// terminal program does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/ser_init.h"
#include "platform/nt/win32.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tests/port_fixture.h"
#include "tests/port_reads.h"
#include "tests/shipped_config.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

namespace {

using plat::nt::HANDLE;
using plat::nt::INVALID_HANDLE_VALUE;

// What the port holds when its application dials another number, and what it does next.
enum class Held { Connected, Dialling, Ringing, Cleared };
enum class Then { HangUp, BackOnLine, DialTimesOut, FirstAnswers, Answer, Nothing };
struct Case {
    const char* name;
    Held held;
    Then then;
    unsigned second_after_s = 0;  // from the first dial (or the offer) to the second ATD
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SecondDial : public IsdnPortBoard<::testing::TestWithParam<Case>> {
protected:
    std::optional<sim::CallInfo> call_to(const std::string& number)
    {
        for (const auto& c : net().calls())
            if (c.called == number) return c;
        return std::nullopt;
    }
    bool no_call_up()
    {
        for (const auto& c : net().calls())
            if (c.state != sim::NetState::Null) return false;
        return true;
    }
    // The state of the pump that serves the port's Link, as the driver has it.
    std::string pump_state()
    {
        const rig::DriverView v = rig::view_driver(na);
        const rig::PumpView* p = v.pump_on(kIsdnLine, 0);
        return p != nullptr ? p->state : std::string();
    }
    // From data state to command state: the escape after a guard time.
    void escape(HANDLE h)
    {
        r.host.run_for(plat::ms(1100));
        type(h, "+++");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "\r\nOK\r\n");
    }
    // Dials `number` and waits for its CONNECT line, in data state after it.
    bool connect(HANDLE h, const std::string& number)
    {
        type(h, "ATD" + number + "\r");
        std::string got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << "dial " << number << ": " << got;
        read_until(h, "\r\n", plat::ms(200));
        return got.find("\r\nCONNECT") != std::string::npos;
    }
};

// The port holds a call when its application dials another number: a connected call it
// left for command state, a dial the far end has not answered, or a call offered to it.
// The refused dial is answered ERROR at once, places no call and leaves the held one as it
// was at the network and in the driver; then ATH clears it (its OK is true at the
// network), ATO goes back to it, the first dial's time-out ends it with NO CARRIER, the
// far end answers the first dial (its CONNECT and its data come after the ERROR), or ATA
// answers the offered call (as the answering modem: the far modem only originates). A
// call the far end has cleared, whose release the network is slow to finish, is no call
// of the port's any more: the dial fails at once with NO CARRIER. Either way the same
// open port dials again and connects.
TEST_P(SecondDial, ADialWhileThePortHoldsACallLeavesThatCallAndThePortDialsAgain)
{
    const Case& c = GetParam();
    sim::AnswerPolicy policy;
    if (c.held == Held::Dialling) {
        policy.action = sim::AnswerPolicy::Action::NoAnswer;
        policy.no_answer_after = plat::ms(ASYNC_DIAL_TIMEOUT_MS * 3);  // the adapter gives up first
        if (c.then == Then::FirstAnswers) policy.action = sim::AnswerPolicy::Action::Manual;
    }
    net().set_answer_policy(policy);
    HANDLE h = open(com());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::hex << client.last_status();
    type(h, "AT\r");
    ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");

    const std::string first = "5550130", second = "5550131", again = "5550132";
    const plat::VTime dialled = r.host.now();
    std::optional<sim::CallKey> offered;
    switch (c.held) {
    case Held::Connected:
        ASSERT_TRUE(connect(h, first));
        escape(h);
        break;
    case Held::Dialling:
        type(h, "ATD" + first + "\r");
        if (c.then == Then::FirstAnswers) {
            ASSERT_TRUE(rig::run_until(r.host, [&] { return call_to(first).has_value(); }, plat::ms(3000)));
            ASSERT_TRUE(net().proceed(call_to(first)->key));
            ASSERT_TRUE(net().alert(call_to(first)->key));
        }
        ASSERT_TRUE(rig::run_until(r.host, [&] {
            auto call = call_to(first);
            return call && call->state == sim::NetState::CallDelivered;
        }, plat::ms(3000))) << "the far end rings";
        EXPECT_EQ(read_until(h, "\r", plat::ms(1000)), "ATD" + first + "\r");
        break;
    case Held::Ringing:
        far_modem(false);
        offered = net().offer_call(3, "5500000", first, sim::q931::Bearer::speech(false));
        ASSERT_TRUE(offered.has_value());
        ASSERT_EQ(read_until(h, "RING\r\n", plat::ms(3000)), "\r\nRING\r\n");
        ASSERT_TRUE(rig::run_until(r.host, [&] {
            auto call = net().call(*offered);
            return call && call->state == sim::NetState::CallReceived;
        }, plat::ms(3000))) << "the port's side alerts";
        break;
    case Held::Cleared: {
        // The far end clears the connected call; the first frame of the network's after
        // the port's NO CARRIER is lost, so the call's release waits for its resending.
        ASSERT_TRUE(connect(h, first));
        const std::optional<sim::CallInfo> call = call_to(first);
        ASSERT_TRUE(call.has_value());
        ASSERT_TRUE(net().clear_call(call->key));
        ASSERT_EQ(read_until(h, "NO CARRIER\r\n", plat::ms(5000)), "\r\nNO CARRIER\r\n");
        net().inject(sim::FrameFault::Drop);
        break;
    }
    }
    const std::optional<sim::CallInfo> held = offered ? net().call(*offered) : call_to(first);
    ASSERT_TRUE(held.has_value());
    const std::string state = pump_state();
    const std::optional<rig::LinkView> link = rig::view_link(na, kIsdnLine, 0);
    ASSERT_TRUE(link.has_value() && link->bound) << "the Link holds the call's channel when the port dials";
    if (c.second_after_s != 0) {
        r.host.run_for(dialled + plat::ms(c.second_after_s * 1000) - r.host.now());
        EXPECT_EQ(read_until(h, "\r", plat::ms(100)), "") << "the held call has nothing to say yet";
        ASSERT_EQ(net().call(held->key)->state, held->state);
    }

    type(h, "ATD" + second + "\r");
    if (c.held == Held::Cleared) {
        EXPECT_EQ(read_until(h, "NO CARRIER\r\n", plat::ms(1000)), "ATD" + second + "\r\r\nNO CARRIER\r\n")
            << "the port's call has ended: the dial fails at once";
        EXPECT_FALSE(call_to(second).has_value()) << "no call placed to the second number";
        EXPECT_TRUE(rig::run_until(r.host, [&] {
            const std::optional<rig::LinkView> v = rig::view_link(na, kIsdnLine, 0);
            return v && !v->bound && no_call_up();
        }, plat::ms(10000))) << "the cleared call is released";
    } else {
        const plat::VTime typed = r.host.now();
        EXPECT_EQ(read_until(h, "ERROR\r\n", plat::ms(3000)), "ATD" + second + "\r\r\nERROR\r\n")
            << "the refused dial's result";
        EXPECT_LE(r.host.now() - typed, plat::ms(500)) << "at once";
        EXPECT_EQ(read_until(h, "\r\n", plat::ms(3000)), "") << "the modem keeps the call it holds";
        EXPECT_FALSE(call_to(second).has_value()) << "no call placed to the second number";
        std::optional<sim::CallInfo> now = net().call(held->key);
        ASSERT_TRUE(now.has_value()) << "the held call is up at the network";
        EXPECT_EQ(now->state, held->state);
        EXPECT_EQ(pump_state(), state);
        EXPECT_EQ(rig::view_link(na, kIsdnLine, 0), link);
    }

    switch (c.then) {
    case Then::HangUp:
        type(h, "ATH\r");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)))
            << "ATH's OK: the network holds no call of the port";
        break;
    case Then::BackOnLine: {
        type(h, "ATO\r");
        std::string got = read_until(h, "CONNECT", plat::ms(3000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << got;
        read_until(h, "\r\n", plat::ms(200));
        const std::string hello = "the first call still";
        ASSERT_TRUE(peer->send(held->channel, std::vector<uint8_t>(hello.begin(), hello.end())));
        EXPECT_EQ(read_until(h, hello, plat::ms(3000)), hello) << "back on the first call";
        escape(h);
        type(h, "ATH\r");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        break;
    }
    case Then::DialTimesOut: {
        std::string got = read_until(h, "NO CARRIER\r\n", plat::ms(ASYNC_DIAL_TIMEOUT_MS + 10000));
        EXPECT_NE(got.find("\r\nNO CARRIER\r\n"), std::string::npos) << "the first dial's time-out: " << got;
        EXPECT_GE(r.host.now() - dialled, plat::ms(ASYNC_DIAL_TIMEOUT_MS));
        EXPECT_LE(r.host.now() - dialled, plat::ms(ASYNC_DIAL_TIMEOUT_MS + 5000));
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)))
            << "NO CARRIER: the network holds no call of the port";
        break;
    }
    case Then::FirstAnswers: {
        ASSERT_TRUE(net().connect(held->key));
        std::string got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_EQ(got.rfind("\r\nCONNECT", 0), 0u) << "the first dial's result, nothing before it: " << got;
        read_until(h, "\r\n", plat::ms(200));
        const std::string hello = "the first number's call";
        ASSERT_TRUE(peer->send(held->channel, std::vector<uint8_t>(hello.begin(), hello.end())));
        EXPECT_EQ(read_until(h, hello, plat::ms(3000)), hello) << "the call connected is the first number's";
        EXPECT_FALSE(call_to(second).has_value()) << "the second number was never called";
        escape(h);
        type(h, "ATH\r");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        break;
    }
    case Then::Answer: {
        type(h, "ATA\r");
        ASSERT_TRUE(rig::run_until(r.host, [&] {
            auto call = net().call(held->key);
            return call && call->state == sim::NetState::Active;
        }, plat::ms(5000))) << "the offered call is answered";
        peer->originate(held->channel);
        std::string got = read_until(h, "CONNECT", plat::ms(40000));
        ASSERT_NE(got.find("\r\nCONNECT"), std::string::npos) << "the port's modem answers the caller's: " << got;
        read_until(h, "\r\n", plat::ms(200));
        const std::string hello = "the offered call";
        ASSERT_TRUE(peer->send(held->channel, std::vector<uint8_t>(hello.begin(), hello.end())));
        EXPECT_EQ(read_until(h, hello, plat::ms(3000)), hello);
        escape(h);
        type(h, "ATH\r");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        far_modem(true);
        break;
    }
    case Then::Nothing:
        break;
    }

    net().set_answer_policy(sim::AnswerPolicy{});
    ASSERT_TRUE(connect(h, again)) << "the same open port dials again";
    EXPECT_TRUE(call_to(again).has_value());
    escape(h);
    type(h, "ATH\r");
    EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
    EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
    EXPECT_TRUE(client.CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(Held, SecondDial,
                         ::testing::Values(Case{"ConnectedThenATH", Held::Connected, Then::HangUp},
                                           Case{"ConnectedThenATO", Held::Connected, Then::BackOnLine},
                                           Case{"FirstDialNotYetAnswered", Held::Dialling, Then::DialTimesOut},
                                           Case{"FirstDialAnsweredAfterTheSecond", Held::Dialling,
                                                Then::FirstAnswers, 30},
                                           Case{"FirstDialNeverAnsweredSecondLate", Held::Dialling,
                                                Then::DialTimesOut, 30},
                                           Case{"RingingThenATA", Held::Ringing, Then::Answer},
                                           Case{"ClearedByTheFarEndReleaseLate", Held::Cleared, Then::Nothing}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
