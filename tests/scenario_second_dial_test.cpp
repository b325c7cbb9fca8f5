// A second dial on a COM port whose Link still holds a call, on the four-line board's
// ISDN line with its modem processors booted: the call the port holds stays as it was,
// and what the port says next is true at the network. An application talks to its port
// as a terminal program does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/MDM_CSM.h"
#include "driver/Common/MDM_DIMM.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/ser_init.h"
#include "platform/nt/win32.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tests/port_reads.h"
#include "tests/shipped_config.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

namespace {

using plat::nt::HANDLE;
using plat::nt::INVALID_HANDLE_VALUE;

class SecondDial : public rig::BoardTest<> {
protected:
    static constexpr unsigned kIsdnLine = 0;
    rig::FarEnds far;
    std::unique_ptr<sim::ModemPeer> peer;  // the far modem on the ISDN line's speech calls
    plat::nt::Win32Client client;

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(load(&e, read_config("four-line.reg"))) << e;
        firmware();
        far = r.attach_far_ends(fit(), 1);
        ASSERT_NE(far.isdn[kIsdnLine], nullptr);
        peer = std::make_unique<sim::ModemPeer>(r.host.sched, card->line(kIsdnLine));
        peer->follow(*far.isdn[kIsdnLine]);
        ASSERT_NE(start(), nullptr);
        r.host.run_for(plat::ms(15000));
        ASSERT_TRUE(rig::run_until(r.host, [&] { return net().link_up(); }, plat::ms(5000)));
    }
    void TearDown() override
    {
        r.host.run_for(plat::ms(100));
        halt();
        peer.reset();
        finish();
    }
    sim::IsdnNetworkSide& net() { return *far.isdn[kIsdnLine]; }
    std::string com()
    {
        const Link& l = a()->NdisWanInfo[kIsdnLine][0];
        return "\\\\.\\COM" + std::to_string(ser_PortOf(l.ThisAsyncPort)->ComNumber);
    }
    HANDLE open(const std::string& name)
    {
        HANDLE h = client.CreateFile(name);
        if (h == INVALID_HANDLE_VALUE) return h;
        SERIAL_TIMEOUTS t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
        uint32_t n = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n));
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, &n));
        return h;
    }
    void type(HANDLE h, const std::string& s)
    {
        uint32_t n = 0;
        EXPECT_TRUE(client.WriteFile(h, s.data(), uint32_t(s.size()), &n));
        EXPECT_EQ(n, s.size());
    }
    std::string read_until(HANDLE h, const std::string& want, plat::VTime limit)
    {
        return read_port_until(r.host, client, h, want, limit);
    }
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
};

// The port holds a connected call it left for command state, or a dial the far end has
// not answered, when its application dials another number. The refused dial places no
// call and leaves the held one as it was at the network and in the driver; then ATH
// clears it (its OK is true at the network), ATO goes back to it, or the first dial's
// time-out ends it with NO CARRIER. Either way the same open port dials again and
// connects.
TEST_F(SecondDial, ADialWhileThePortHoldsACallLeavesThatCallAndThePortDialsAgain)
{
    enum class Then { HangUp, BackOnLine, DialTimesOut };
    struct Case {
        const char* name;
        Then then;
    } cases[] = {{"connected, then ATH", Then::HangUp},
                 {"connected, then ATO", Then::BackOnLine},
                 {"first dial not yet answered", Then::DialTimesOut}};
    const std::string port = com();
    int next = 30;
    auto number = [&] { return "55501" + std::to_string(next++); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool connect = c.then != Then::DialTimesOut;
        sim::AnswerPolicy policy;
        if (!connect) {
            policy.action = sim::AnswerPolicy::Action::NoAnswer;
            policy.no_answer_after = plat::ms(ASYNC_DIAL_TIMEOUT_MS * 3);  // the adapter gives up first
        }
        net().set_answer_policy(policy);
        HANDLE h = open(port);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::hex << client.last_status();
        type(h, "AT\r");
        ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");

        const std::string first = number(), second = number();
        const plat::VTime dialled = r.host.now();
        type(h, "ATD" + first + "\r");
        if (connect) {
            std::string got = read_until(h, "CONNECT", plat::ms(10000));
            ASSERT_NE(got.find("\r\nCONNECT"), std::string::npos) << got;
            read_until(h, "\r\n", plat::ms(200));
            escape(h);
        } else {
            ASSERT_TRUE(rig::run_until(r.host, [&] {
                auto call = call_to(first);
                return call && call->state == sim::NetState::CallDelivered;
            }, plat::ms(3000))) << "the far end rings";
            EXPECT_EQ(read_until(h, "\r", plat::ms(1000)), "ATD" + first + "\r");
        }
        const std::optional<sim::CallInfo> held = call_to(first);
        ASSERT_TRUE(held.has_value());
        const std::string state = pump_state();
        const std::optional<rig::LinkView> link = rig::view_link(na, kIsdnLine, 0);
        ASSERT_TRUE(link.has_value() && link->bound);

        type(h, "ATD" + second + "\r");
        std::string said = read_until(h, "NO CARRIER", plat::ms(3000));
        EXPECT_EQ(said, "ATD" + second + "\r") << "the modem keeps the call it holds";
        EXPECT_FALSE(call_to(second).has_value()) << "no call placed to the second number";
        std::optional<sim::CallInfo> now = call_to(first);
        ASSERT_TRUE(now.has_value()) << "the held call is up at the network";
        EXPECT_EQ(now->key, held->key);
        EXPECT_EQ(now->state, held->state);
        EXPECT_EQ(pump_state(), state);
        EXPECT_EQ(rig::view_link(na, kIsdnLine, 0), link);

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
        }

        net().set_answer_policy(sim::AnswerPolicy{});
        const std::string again = number();
        type(h, "ATD" + again + "\r");
        std::string got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << "the same open port dials again: " << got;
        read_until(h, "\r\n", plat::ms(200));
        EXPECT_TRUE(call_to(again).has_value());
        escape(h);
        type(h, "ATH\r");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        EXPECT_TRUE(client.CloseHandle(h));
        r.host.run_for(plat::ms(500));
    }
}

}  // namespace
