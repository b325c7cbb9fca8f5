// A COM port's call cleared while the HDLC controller loses the acknowledgements of the
// channel stops, and the port dials again at once: the new call's channel is started
// behind the requests whose acknowledgements never came. On the four-line board's ISDN
// lines, a T1 and an E1 one, with a far modem on each line's speech calls. An application
// talks to its port as a terminal program does; the board and the far ends are looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "platform/nt/win32.h"
#include "sim/board/hdlc.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tests/port_fixture.h"
#include "tests/port_reads.h"
#include "tools/harness/rig/rig.h"

namespace {

using plat::nt::HANDLE;
using plat::nt::INVALID_HANDLE_VALUE;

class PortAfterLostAcks : public IsdnPortBoard<> {
protected:
    sim::IsdnNetworkSide& net_of(unsigned line) { return *far.isdn[line]; }
    // The line's first port: the board's ports are numbered from COM5, two a line.
    static std::string com_of(unsigned line) { return "\\\\.\\COM" + std::to_string(5 + 2 * line); }
    std::optional<sim::CallInfo> call_to(unsigned line, const std::string& called)
    {
        for (const auto& c : net_of(line).calls())
            if (c.called == called && c.state != sim::NetState::Null) return c;
        return std::nullopt;
    }
    // ATD and the answer's CONNECT line; the call as the network holds it.
    std::optional<sim::CallInfo> dial(HANDLE h, unsigned line, const std::string& number)
    {
        type(h, "ATD" + number + "\r");
        std::string got = read_until(h, "CONNECT", plat::ms(10000));
        EXPECT_NE(got.find("\r\nCONNECT"), std::string::npos) << got;
        read_until(h, "\r\n", plat::ms(200));
        return call_to(line, number);
    }
    // What the port reads within `limit`, or until `count` bytes have come.
    std::string read_bytes(HANDLE h, size_t count, plat::VTime limit)
    {
        std::string got;
        char buf[512];
        for (plat::VTime end = r.host.now() + limit; r.host.now() < end && got.size() < count;) {
            uint32_t n = 0;
            if (!client.ReadFile(h, buf, sizeof buf, &n)) break;
            got.append(buf, n);
        }
        return got;
    }
};

std::string pattern(size_t n, char first)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += char(first + i % 23 + (i / 23 % 3));
    return s;
}

// The acknowledgements of the cleared call's channel stops are lost; the port dials again
// at once. The new call carries every byte once and in order both ways, its escape is
// answered, and the cleared call's channel is stopped.
TEST_F(PortAfterLostAcks, ACallDialledRightAfterLostAcknowledgementsCarriesEveryByteOnceAndInOrder)
{
    struct Case {
        const char* name;
        unsigned line;
    } cases[] = {{"T1", kIsdnLine}, {"E1", 2}};
    sim::HdlcController& hdlc = card->hdlc();
    int number = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(far.isdn[c.line], nullptr);
        ASSERT_TRUE(rig::run_until(r.host, [&] { return net_of(c.line).link_up(); }, plat::ms(5000)));
        sim::ModemPeer modem(r.host.sched, card->line(c.line));
        modem.follow(net_of(c.line));
        HANDLE h = open(com_of(c.line));
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::hex << client.last_status();
        type(h, "AT\r");
        ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");
        const std::string first = "55503" + std::to_string(number++);
        std::optional<sim::CallInfo> old = dial(h, c.line, first);
        ASSERT_TRUE(old.has_value());
        ASSERT_TRUE(hdlc.channel_active(false, c.line, old->channel)) << "the call's receiver runs";

        // The network clears the call; the controller loses the next three acknowledgements.
        const uint64_t lost0 = hdlc.stats().acks_lost;
        const size_t mark = hdlc.executed().size();
        hdlc.knobs.lose_acks = 3;
        ASSERT_TRUE(net_of(c.line).clear_call(old->key));
        std::string got = read_until(h, "NO CARRIER\r\n", plat::ms(5000));
        ASSERT_NE(got.find("\r\nNO CARRIER\r\n"), std::string::npos) << got;
        const std::string second = "55503" + std::to_string(number++);
        std::optional<sim::CallInfo> now = dial(h, c.line, second);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(hdlc.stats().acks_lost, lost0 + 3) << "the acknowledgements were lost meanwhile";
        hdlc.knobs.lose_acks = 0;
        // The controller stopped both directions of the cleared call's channel before
        // anything started it again.
        std::vector<uint32_t> words;
        for (size_t i = mark; i < hdlc.executed().size(); i++)
            if (hdlc.executed()[i].group == c.line && (hdlc.executed()[i].word & 0x1F) == old->channel)
                words.push_back(hdlc.executed()[i].word & 0xFFF);
        const uint32_t stops[] = {0x900 | old->channel, 0x920 | old->channel};
        for (uint32_t stop : stops) {
            auto at = std::find(words.begin(), words.end(), stop);
            EXPECT_NE(at, words.end()) << std::hex << "stop 0x" << stop << " never carried out";
            EXPECT_EQ(std::find(words.begin(), at, 0x800 | (stop & 0x3F)), at) << std::hex << "started before 0x" << stop;
        }

        // Every byte once and in order, both ways, from the moment the call connects.
        const std::string out = pattern(3000, 'A'), in = pattern(3000, 'a');
        type(h, out);
        ASSERT_TRUE(modem.send(now->channel, std::vector<uint8_t>(in.begin(), in.end())));
        const std::string read = read_bytes(h, in.size(), plat::ms(15000));
        EXPECT_TRUE(read == in) << "far end to port: " << read.size() << " of " << in.size() << " bytes";
        r.host.run_for(plat::ms(2000));
        std::string heard;
        for (const auto& f : modem.received(now->channel)) heard.append(f.begin(), f.end());
        EXPECT_TRUE(heard == out) << "port to far end: " << heard.size() << " of " << out.size() << " bytes";

        // The modem takes its escape, and the cleared call's channel has stopped.
        r.host.run_for(plat::ms(1100));
        type(h, "+++");
        EXPECT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "\r\nOK\r\n");
        if (old->channel != now->channel) {
            EXPECT_FALSE(hdlc.channel_active(false, c.line, old->channel)) << "the cleared call's receiver";
            EXPECT_FALSE(hdlc.channel_active(true, c.line, old->channel)) << "the cleared call's transmitter";
        }
        type(h, "ATH\r");
        EXPECT_NE(read_until(h, "OK\r\n", plat::ms(5000)).find("OK\r\n"), std::string::npos);
        EXPECT_TRUE(client.CloseHandle(h));
        r.host.run_for(plat::ms(3000));
        EXPECT_FALSE(call_to(c.line, second).has_value()) << "the call was cleared at the network";
    }
}

// A port's call the line's loss of signal takes away (the stack lets go of the call before
// the port hears of it): the port hears NO CARRIER and both directions of the call's
// channel are stopped.
TEST_F(PortAfterLostAcks, APortCallItsLineLostHasItsChannelStopped)
{
    HANDLE h = open(com_of(kIsdnLine));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    type(h, "AT\r");
    ASSERT_EQ(read_until(h, "OK\r\n", plat::ms(3000)), "AT\r\r\nOK\r\n");
    std::optional<sim::CallInfo> call = dial(h, kIsdnLine, "5550390");
    ASSERT_TRUE(call.has_value());
    sim::HdlcController& hdlc = card->hdlc();
    ASSERT_TRUE(hdlc.channel_active(false, kIsdnLine, call->channel));
    ASSERT_TRUE(hdlc.channel_active(true, kIsdnLine, call->channel));
    card->line(kIsdnLine).take_down();
    const std::string got = read_until(h, "NO CARRIER\r\n", plat::ms(5000));
    EXPECT_NE(got.find("\r\nNO CARRIER\r\n"), std::string::npos) << got;
    r.host.run_for(plat::ms(500));
    EXPECT_FALSE(hdlc.channel_active(false, kIsdnLine, call->channel)) << "the call's receiver still runs";
    EXPECT_FALSE(hdlc.channel_active(true, kIsdnLine, call->channel)) << "the call's transmitter still runs";
    card->line(kIsdnLine).bring_up();
    ASSERT_TRUE(rig::run_until(r.host, [&] { return net().link_up(); }, plat::ms(20000)));
    EXPECT_TRUE(client.CloseHandle(h));
}

}  // namespace
