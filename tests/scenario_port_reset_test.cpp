// A reset takes the modem from under an open COM port's dial or call: NDIS's hang check
// resetting the adapter, or a reset of the modem processor whose pump serves the port.
// On the four-line board's ISDN line, with a far modem answering the line's speech
// calls, an application talks to its port as a terminal program does: it dials, and
// waits for the answer, or is connected and blocked on a read, or has escaped to the
// modem's command state with the call still up. The port must end the call as a modem
// ends one whose carrier is lost: NO CARRIER within seconds, its carrier detect down
// (a pending wait on EV_RLSD ends, the modem status shows it), and what the application
// writes afterwards never comes back before that NO CARRIER as if the far end had sent
// it. The port keeps its handle and its Link, takes a fresh pump in command state and
// dials again. Driven only through the COM port's requests, the far ends and the board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/MDM_CSM.h"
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

constexpr unsigned kLine = 0;  // the board's ISDN line
constexpr unsigned kLink = 0;  // the port's Link
const std::string kNoCarrier = "\r\nNO CARRIER\r\n";
// Written after the reset: no AT command, so a modem in command state only echoes it.
const std::string kAfter = "bytes for the far end\r";

enum class Stage { Dialling, Connected, Escaped };
enum class Reset { HangCheck, Processor };

struct Case {
    const char* name;
    Stage stage;
    Reset reset;
};

class PortReset : public IsdnPortBoard<> {
protected:
    // Reads give what is there or wait 20 ms for a first byte; with `block`, a read
    // waits for its first byte however long it takes.
    void set_timeouts(HANDLE h, bool block)
    {
        SERIAL_TIMEOUTS t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
        if (block) t = {0, 0, 0, 0, 0};
        uint32_t n = 0;
        EXPECT_TRUE(client.DeviceIoControl(h, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n));
    }
    // Opened with DTR raised and reads that give what is there, the modem answering AT.
    void open_in_command_state(HANDLE* h)
    {
        *h = open(com());
        ASSERT_NE(*h, INVALID_HANDLE_VALUE) << std::hex << client.last_status();
        type(*h, "AT\r");
        ASSERT_EQ(read_until(*h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");
    }
    std::optional<sim::CallKey> network_call(const std::string& called)
    {
        for (const auto& c : net().calls())
            if (c.called == called) return c.key;
        return std::nullopt;
    }
    bool no_call_up()
    {
        for (const auto& c : net().calls())
            if (c.state != sim::NetState::Null) return false;
        return true;
    }
    void cause(Reset reset)
    {
        if (reset == Reset::HangCheck) {
            const uint64_t resets = na->resets;
            rig::with_adapter_lock(a(), [&] { a()->AdapterFailed = 1; });  // what a failed bring-up leaves
            ASSERT_TRUE(rig::run_until(r.host, [&] { return na->resets != resets; }, plat::ms(3000)));
            return;
        }
        const rig::ProcessorView* processor = nullptr;
        const rig::DriverView view = rig::view_driver(na);
        ASSERT_NE(view.pump_on(kLine, kLink, &processor), nullptr);
        ASSERT_NE(processor, nullptr);
        const unsigned socket = processor->socket, index = processor->processor;
        // The processor asks for its own reset.
        card->modem(socket)->send_to_host(index, {0, 0, 0, uint16_t(MSG_CHRESET << 8)});
        ASSERT_TRUE(rig::run_until(r.host, [&] {
            const rig::DriverView v = rig::view_driver(na);
            for (const auto& p : v.processors)
                if (p.socket == socket && p.processor == index) return !p.running;
            return false;
        }, plat::ms(1000)));
    }
};

TEST_F(PortReset, APortWhoseDialOrCallAResetEndedHearsNoCarrierAndDialsAgain)
{
    const Case cases[] = {
        {"dialling, hang-check reset", Stage::Dialling, Reset::HangCheck},
        {"connected with a read pending, hang-check reset", Stage::Connected, Reset::HangCheck},
        {"escaped, hang-check reset", Stage::Escaped, Reset::HangCheck},
        {"dialling, processor reset", Stage::Dialling, Reset::Processor},
        {"connected with a read pending, processor reset", Stage::Connected, Reset::Processor},
        {"escaped, processor reset", Stage::Escaped, Reset::Processor},
    };
    // The lines' processors serve the port in turn, so each case has a pump of its own.
    rig::with_adapter_lock(a(), [&] { a()->ModemRouting[kLine] = 1; });
    int number = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_NO_FATAL_FAILURE(open_in_command_state(&h));

        // The dial: the far end rings and never answers, or answers.
        sim::AnswerPolicy policy;
        if (c.stage == Stage::Dialling) policy.action = sim::AnswerPolicy::Action::Manual;
        net().set_answer_policy(policy);
        const std::string called = "55502" + std::to_string(number++);
        type(h, "ATD" + called + "\r");
        if (c.stage == Stage::Dialling) {
            std::optional<sim::CallKey> key;
            ASSERT_TRUE(rig::run_until(r.host, [&] { return (key = network_call(called)).has_value(); }, plat::ms(3000)));
            ASSERT_TRUE(net().proceed(*key));
            ASSERT_TRUE(net().alert(*key));
            const std::string got = read_until(h, "CONNECT", plat::ms(1000));
            ASSERT_EQ(got, "ATD" + called + "\r") << "still waiting for the answer";
        } else {
            std::string got = read_until(h, "CONNECT", plat::ms(10000));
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

        // The application waits for the carrier to change and for the modem's next bytes.
        CallEndWatch watch;
        ASSERT_NO_FATAL_FAILURE(watch_call_end(h, &watch));

        cause(c.reset);
        if (HasFatalFailure()) return;

        // NO CARRIER ends the pending read within seconds; the carrier falls.
        std::string said = heard_call_end(h, watch, c.stage != Stage::Dialling);
        EXPECT_NE(said.find(kNoCarrier), std::string::npos) << "told the call is over: " << said;

        // What the application writes now is no call data: it never comes back before
        // the NO CARRIER, and no CONNECT follows.
        type(h, kAfter);
        said += read_until(h, kAfter, plat::ms(30000));
        const size_t told = said.find(kNoCarrier), echoed = said.find(kAfter);
        EXPECT_NE(told, std::string::npos) << said;
        if (echoed != std::string::npos) {
            EXPECT_LT(told, echoed) << "the application's own bytes came back as the call's: " << said;
        }
        EXPECT_EQ(said.find("CONNECT"), std::string::npos) << said;
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(10000)))
            << "the network let the call go";

        // The port keeps its handle and its Link, has a fresh pump in command state and
        // dials again.
        type(h, "AT\r");
        std::string got = read_until(h, "OK\r\n", plat::ms(30000));
        EXPECT_NE(got.find("AT\r\r\nOK\r\n"), std::string::npos) << "the modem takes AT again: " << got;
        said += got;
        size_t told_times = 0;
        for (size_t at = said.find(kNoCarrier); at != std::string::npos; at = said.find(kNoCarrier, at + 1)) told_times++;
        EXPECT_EQ(told_times, 1u) << "told once: " << said;
        const auto link = rig::view_link(na, kLine, kLink);
        ASSERT_TRUE(link.has_value());
        EXPECT_TRUE(link->async_port && link->pump) << "the port's Link has its pump";
        net().set_answer_policy(sim::AnswerPolicy{});
        type(h, "ATD55502" + std::to_string(number++) + "\r");
        got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << "the next dial connects: " << got;
        EXPECT_EQ(got.find("NO CARRIER"), std::string::npos) << "told once: " << got;
        EXPECT_TRUE(client.CloseHandle(h));
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        r.host.run_for(plat::ms(500));
    }
}

// The call's own bytes at the reset, either way: the application's write still going
// to the modem, or the modem's bytes the application has not read yet.
enum class Held { Writing, RingNearlyFull, RingFull };

struct HeldCase {
    const char* name;
    Held held;
    size_t bytes;  // written by the application, or sent by the far modem
    Reset reset;
};

// What the application wrote of the call and the modem had not taken when a reset ended
// it is dropped with the call: the write ends and none of it reaches the next pump as
// commands. NO CARRIER comes whole after what the application had still to read of the
// call, however full the receive ring; the port then takes AT and dials again.
TEST_F(PortReset, TheCallsBytesAtTheResetNeitherReachTheNextPumpNorCrowdOutNoCarrier)
{
    const HeldCase cases[] = {
        {"150 KB being written, hang-check reset", Held::Writing, 150000, Reset::HangCheck},
        {"150 KB being written, processor reset", Held::Writing, 150000, Reset::Processor},
        {"1,015 bytes unread, hang-check reset", Held::RingNearlyFull, 1015, Reset::HangCheck},
        {"1,015 bytes unread, processor reset", Held::RingNearlyFull, 1015, Reset::Processor},
        {"a full ring unread, hang-check reset", Held::RingFull, 3000, Reset::HangCheck},
        {"a full ring unread, processor reset", Held::RingFull, 3000, Reset::Processor},
    };
    rig::with_adapter_lock(a(), [&] { a()->ModemRouting[kLine] = 1; });
    int number = 10;
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_NO_FATAL_FAILURE(open_in_command_state(&h));
        net().set_answer_policy(sim::AnswerPolicy{});
        const std::string called = "55503" + std::to_string(number++);
        type(h, "ATD" + called + "\r");
        std::string got = read_until(h, "CONNECT", plat::ms(10000));
        ASSERT_NE(got.find("\r\nCONNECT"), std::string::npos) << got;
        read_until(h, "\r\n", plat::ms(200));

        std::unique_ptr<plat::nt::Request> write;
        if (c.held == Held::Writing) {
            write = client.start_write(h, std::vector<uint8_t>(c.bytes, 'x'));
            r.host.run_for(plat::ms(200));
            ASSERT_FALSE(write->done()) << "the write is still going at the reset";
        } else {
            unsigned channel = 0;
            for (const auto& call : net().calls())
                if (call.called == called && call.state != sim::NetState::Null) channel = call.channel;
            ASSERT_NE(channel, 0u);
            ASSERT_TRUE(peer->send(channel, std::vector<uint8_t>(c.bytes, 'd')));
            r.host.run_for(plat::ms(3000));
        }

        cause(c.reset);
        if (HasFatalFailure()) return;
        r.host.run_for(plat::ms(3000));

        std::string said;
        if (write) {
            EXPECT_TRUE(client.wait(*write, plat::ms(10000))) << "the write ended with the call";
            if (!write->done()) {
                client.CancelIo(h);
                ASSERT_TRUE(client.wait(*write, plat::ms(1000)));
            } else {
                EXPECT_EQ(write->status(), STATUS_CANCELLED);
                EXPECT_EQ(write->information(), 0u);
            }
            said = read_until(h, "\x01", plat::ms(3000));
            EXPECT_TRUE(said == kNoCarrier) << "none of the write came back: " << said.size() << " bytes, "
                                            << std::count(said.begin(), said.end(), 'x') << " of them 'x'";
        } else {
            said = read_until(h, kNoCarrier, plat::ms(3000));
            const size_t kept = std::min(c.bytes, size_t(1024));
            EXPECT_TRUE(said == std::string(kept, 'd') + kNoCarrier)
                << "what was unread, then NO CARRIER whole: " << said.size() << " bytes, ends "
                << said.substr(said.size() > 20 ? said.size() - 20 : 0);
        }
        EXPECT_FALSE(carrier(h));
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(10000)));

        type(h, "AT\r");
        got = read_until(h, "OK\r\n", plat::ms(30000));
        EXPECT_EQ(got, "AT\r\r\nOK\r\n") << "the modem takes AT again";
        type(h, "ATD55503" + std::to_string(number++) + "\r");
        got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << "the next dial connects: " << got;
        EXPECT_TRUE(client.CloseHandle(h));
        EXPECT_TRUE(rig::run_until(r.host, [&] { return no_call_up(); }, plat::ms(5000)));
        r.host.run_for(plat::ms(500));
    }
}

}  // namespace
