// The engineering page takes out of service the pump, or the whole modem processor,
// that serves an open COM port's dial or call, or resets the pump, on the four-line
// board's ISDN line with a far modem answering the line's speech calls. The request
// reaches the driver as the page sends it, through the management request of the
// adapter. The port must end the call as a modem ends one whose carrier is lost: NO
// CARRIER within seconds, its carrier detect down (a pending wait on EV_RLSD ends), and
// the network holds no call. The pump or processor stays out of service (a reset pump
// comes back); the port keeps its handle and its Link, takes another pump, and its next
// dial connects and carries data both ways. A modem call TAPI placed on the line is told
// it ended in the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/RSS_DVSP.h"
#include "driver/Wmp_nt40/ser_init.h"
#include "platform/ndis/tapi_client.h"
#include "platform/nt/win32.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tests/port_fixture.h"
#include "tests/port_reads.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/management.h"
#include "tools/harness/rig/rig.h"

namespace {

using plat::nt::HANDLE;
using plat::nt::INVALID_HANDLE_VALUE;

constexpr unsigned kLine = 0;  // the board's ISDN line
constexpr unsigned kLink = 0;  // the port's Link
const std::string kNoCarrier = "\r\nNO CARRIER\r\n";

enum class Stage { Dialling, Connected, Escaped };
enum class Taken { Pump, Processor, PumpReset };  // out of service, or the pump's reset
void PrintTo(Taken t, std::ostream* os)
{
    *os << (t == Taken::Pump ? "pump" : t == Taken::Processor ? "processor" : "pump reset");
}

struct Case {
    const char* name;
    Taken taken;
    Stage stage;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Where a pump is: socket, processor and pump, as the page addresses it.
struct Where {
    unsigned socket = 0, processor = 0, pump = 0;
    bool operator==(const Where&) const = default;
};

template <class Param>
class OutOfServiceBoard : public IsdnPortBoard<::testing::TestWithParam<Param>> {
protected:
    bool no_call_up()
    {
        for (const auto& c : this->net().calls())
            if (c.state != sim::NetState::Null) return false;
        return true;
    }
    std::optional<Where> pump_of(unsigned link)
    {
        const rig::ProcessorView* processor = nullptr;
        const rig::DriverView view = rig::view_driver(this->na);
        const rig::PumpView* pump = view.pump_on(kLine, link, &processor);
        if (pump == nullptr || processor == nullptr) return std::nullopt;
        return Where{processor->socket, processor->processor, pump->number};
    }
    // The page's "Out of Service" on the pump or on its processor, or the pump's "Reset".
    void take_out_of_service(Taken taken, const Where& w)
    {
        rig::ManagementRequest request;
        request.cls = BACKDOOR_CLASS_START;
        if (taken != Taken::Processor) {
            request.action = taken == Taken::Pump ? BACKDOOR_START_PUMP_OUT_OF_SERVICE : BACKDOOR_START_PUMP_RESET;
            request.args = {w.socket, w.processor, w.pump};
        } else {
            request.action = BACKDOOR_START_CSM_OUT_OF_SERVICE;
            request.args = {w.socket, w.processor};
        }
        const std::optional<uint32_t> status = rig::send_management(this->r.host.ndis(), this->na, request);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, uint32_t(BACKDOOR_STATUS_OK));
    }
    // What was taken out of service is still out of service; a reset pump is back.
    void still_out_of_service(Taken taken, const Where& w)
    {
        if (taken == Taken::PumpReset) {
            EXPECT_TRUE(rig::run_until(this->r.host, [&] {
                const rig::DriverView v = rig::view_driver(this->na);
                for (const auto& p : v.processors)
                    if (p.socket == w.socket && p.processor == w.processor && w.pump < p.pumps.size())
                        return p.pumps[w.pump].state != "PUMP_OUT_OF_SERVICE" &&
                               p.pumps[w.pump].state != "PUMP_NEED_RESET";
                return false;
            }, plat::ms(5000))) << "the reset pump is back in service";
            return;
        }
        const rig::DriverView view = rig::view_driver(this->na);
        const rig::ProcessorView* p = nullptr;
        for (const auto& candidate : view.processors)
            if (candidate.socket == w.socket && candidate.processor == w.processor) p = &candidate;
        ASSERT_NE(p, nullptr);
        if (taken == Taken::Processor) {
            EXPECT_EQ(p->state, "CSM_DEAD");
            for (const auto& pump : p->pumps) EXPECT_EQ(pump.link, -1) << "pump " << pump.number << " serves nothing";
            return;
        }
        EXPECT_TRUE(p->running) << "the pump's processor runs on";
        ASSERT_LT(w.pump, p->pumps.size());
        EXPECT_EQ(p->pumps[w.pump].state, "PUMP_OUT_OF_SERVICE");
        EXPECT_EQ(p->pumps[w.pump].link, -1);
    }
};

class PortOutOfService : public OutOfServiceBoard<Case> {
protected:
    std::optional<sim::CallInfo> call_to(const std::string& number)
    {
        for (const auto& c : net().calls())
            if (c.called == number) return c;
        return std::nullopt;
    }
    std::optional<Where> port_pump() { return pump_of(kLink); }
};

TEST_P(PortOutOfService, ThePortsCallEndsWithNoCarrierAndItsNextDialConnects)
{
    const Case& c = GetParam();
    HANDLE h = open(com());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::hex << client.last_status();
    type(h, "AT\r");
    ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");

    // The dial: the far end rings and never answers, or answers.
    sim::AnswerPolicy policy;
    if (c.stage == Stage::Dialling) policy.action = sim::AnswerPolicy::Action::Manual;
    net().set_answer_policy(policy);
    const std::string first = "5550140", next = "5550141";
    type(h, "ATD" + first + "\r");
    if (c.stage == Stage::Dialling) {
        ASSERT_TRUE(rig::run_until(r.host, [&] { return call_to(first).has_value(); }, plat::ms(3000)));
        ASSERT_TRUE(net().proceed(call_to(first)->key));
        ASSERT_TRUE(net().alert(call_to(first)->key));
        ASSERT_EQ(read_until(h, "CONNECT", plat::ms(1000)), "ATD" + first + "\r") << "still waiting for the answer";
    } else {
        const std::string got = read_until(h, "CONNECT", plat::ms(10000));
        ASSERT_NE(got.find("\r\nCONNECT"), std::string::npos) << got;
        read_until(h, "\r\n", plat::ms(200));
        ASSERT_TRUE(carrier(h));
        if (c.stage == Stage::Escaped) {
            r.host.run_for(plat::ms(1100));
            type(h, "+++");
            ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "\r\nOK\r\n");
            ASSERT_TRUE(carrier(h)) << "the call is still up";
        }
    }
    const std::optional<Where> taken = port_pump();
    ASSERT_TRUE(taken.has_value()) << "the port has its pump";

    // The application waits for the carrier to change and for the modem's next bytes.
    CallEndWatch watch;
    ASSERT_NO_FATAL_FAILURE(watch_call_end(h, &watch));

    ASSERT_NO_FATAL_FAILURE(take_out_of_service(c.taken, *taken));

    EXPECT_EQ(heard_call_end(h, watch, c.stage != Stage::Dialling), kNoCarrier) << "told the call is over";
    EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(10000))) << "the network let the call go";
    ASSERT_NO_FATAL_FAILURE(still_out_of_service(c.taken, *taken));

    // The port keeps its handle and its Link, takes another pump in command state (a
    // reset pump may be the next free one) and dials again; the call connects and carries
    // data both ways.
    type(h, "AT\r");
    std::string got = read_until(h, "OK\r\n", plat::ms(30000));
    EXPECT_EQ(got, "AT\r\r\nOK\r\n") << "the modem takes AT again";
    net().set_answer_policy(sim::AnswerPolicy{});
    type(h, "ATD" + next + "\r");
    got = read_until(h, "CONNECT", plat::ms(10000));
    ASSERT_NE(got.find("\r\nCONNECT"), std::string::npos) << "the next dial connects: " << got;
    EXPECT_EQ(got.find("NO CARRIER"), std::string::npos) << "told once: " << got;
    read_until(h, "\r\n", plat::ms(200));
    const std::optional<Where> now = port_pump();
    ASSERT_TRUE(now.has_value());
    if (c.taken != Taken::PumpReset) {
        EXPECT_FALSE(*now == *taken) << "another pump serves the port";
    }
    if (c.taken == Taken::Processor) {
        EXPECT_FALSE(now->socket == taken->socket && now->processor == taken->processor) << "on another processor";
    }
    const std::optional<sim::CallInfo> call = call_to(next);
    ASSERT_TRUE(call.has_value());
    const std::string down = "from the far modem", up = "from the application";
    ASSERT_TRUE(peer->send(call->channel, std::vector<uint8_t>(down.begin(), down.end())));
    EXPECT_EQ(read_until(h, down, plat::ms(3000)), down);
    type(h, up);
    std::string heard;
    EXPECT_TRUE(rig::run_until(r.host, [&] {
        heard.clear();
        for (const auto& frame : peer->received(call->channel)) heard.append(frame.begin(), frame.end());
        return heard.find(up) != std::string::npos;
    }, plat::ms(3000))) << "the far modem heard: " << heard;
    ASSERT_NO_FATAL_FAILURE(still_out_of_service(c.taken, *taken));

    r.host.run_for(plat::ms(1100));
    type(h, "+++");
    EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "\r\nOK\r\n");
    type(h, "ATH\r");
    EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "ATH\r\r\nOK\r\n");
    EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
    EXPECT_TRUE(client.CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(
    Taken, PortOutOfService,
    ::testing::Values(Case{"PumpWhileDialling", Taken::Pump, Stage::Dialling},
                      Case{"PumpWhileConnected", Taken::Pump, Stage::Connected},
                      Case{"PumpWhileEscaped", Taken::Pump, Stage::Escaped},
                      Case{"ProcessorWhileDialling", Taken::Processor, Stage::Dialling},
                      Case{"ProcessorWhileConnected", Taken::Processor, Stage::Connected},
                      Case{"ProcessorWhileEscaped", Taken::Processor, Stage::Escaped},
                      Case{"PumpResetWhileDialling", Taken::PumpReset, Stage::Dialling},
                      Case{"PumpResetWhileConnected", Taken::PumpReset, Stage::Connected},
                      Case{"PumpResetWhileEscaped", Taken::PumpReset, Stage::Escaped}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A modem call TAPI placed on one of the line's Links (no COM port's): the far modem
// answers, the call is connected, then its pump or the pump's processor is taken out of
// service, or the pump is reset. TAPI is told the call ended, the network holds no call,
// and TAPI's next modem call on the line connects (on another pump, but for the reset
// one).
class TapiModemOutOfService : public OutOfServiceBoard<Taken> {
protected:
    static constexpr ULONG kBase = 200;  // TAPI's first device ID
    static constexpr unsigned kTapiLink = 6;
    std::unique_ptr<plat::ndis::TapiClient> tapi;

    void TearDown() override
    {
        tapi.reset();
        OutOfServiceBoard<Taken>::TearDown();
    }
    bool reaches(HTAPI_CALL ht, ULONG state, plat::VTime limit)
    {
        return rig::run_until(r.host, [&] {
            const std::vector<ULONG> states = tapi->call_states(ht);
            return !states.empty() && states.back() == state;
        }, limit);
    }
    // A modem call to `number` on line hd, connected; its TAPI handle is ht.
    HDRV_CALL connected_modem_call(HDRV_LINE hd, HTAPI_CALL ht, const std::string& number)
    {
        plat::ndis::TapiCallParams p;
        p.bearer_mode = LINEBEARERMODE_VOICE;
        p.media_mode = LINEMEDIAMODE_UNKNOWN;
        HDRV_CALL call = 0;
        EXPECT_EQ(tapi->make_call(hd, ht, number, &p, &call), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(reaches(ht, LINECALLSTATE_CONNECTED, plat::ms(15000))) << "the far modem answered";
        return call;
    }
};

TEST_P(TapiModemOutOfService, TapisModemCallIsToldItEndedAndTheNextConnects)
{
    const Taken taken = GetParam();
    tapi = std::make_unique<plat::ndis::TapiClient>(r.host.ndis(), na);
    ASSERT_EQ(tapi->initialize(kBase), NDIS_STATUS_SUCCESS);
    HDRV_LINE hd = 0;
    ASSERT_EQ(tapi->open(kBase + kTapiLink, 0x66, &hd), NDIS_STATUS_SUCCESS);
    const HDRV_CALL first = connected_modem_call(hd, 0x77, "5554000");
    ASSERT_FALSE(HasFailure());
    const std::optional<Where> where = pump_of(kTapiLink);
    ASSERT_TRUE(where.has_value()) << "the call has its pump";

    ASSERT_NO_FATAL_FAILURE(take_out_of_service(taken, *where));
    EXPECT_TRUE(reaches(0x77, LINECALLSTATE_DISCONNECTED, plat::ms(5000))) << "TAPI is told the call ended";
    EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(10000))) << "the network let the call go";
    EXPECT_EQ(tapi->drop(first), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close_call(first), NDIS_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(still_out_of_service(taken, *where));

    const HDRV_CALL next = connected_modem_call(hd, 0x78, "5554001");
    const std::optional<Where> now = pump_of(kTapiLink);
    ASSERT_TRUE(now.has_value());
    if (taken != Taken::PumpReset) {
        EXPECT_FALSE(*now == *where) << "another pump serves the call";
        ASSERT_NO_FATAL_FAILURE(still_out_of_service(taken, *where));
    }
    EXPECT_EQ(tapi->drop(next), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
    EXPECT_EQ(tapi->close_call(next), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close(hd), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->shutdown(), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Taken, TapiModemOutOfService,
                         ::testing::Values(Taken::Pump, Taken::Processor, Taken::PumpReset),
                         [](const ::testing::TestParamInfo<Taken>& i) {
                             return std::string(i.param == Taken::Pump        ? "Pump"
                                                : i.param == Taken::Processor ? "Processor"
                                                                              : "PumpReset");
                         });

}  // namespace
