// Closing a call the far end has already cleared, while another call of the same line
// streams frames: on an ISDN line and a robbed-bit line of the four-line board and of the
// E1 robbed-bit board (T1 and E1 of each). Two calls
// come in and TAPI answers both: the live one on channel c (Link c - 1), the other on
// channel c + 1 (Link c, whose own index is the live call's channel). The far end clears
// the second; TAPI drops it and, at a moment taken across one transmit tick of the live
// call, closes it. Every frame NDISWAN hands the live call reaches the far end once, in
// order and whole, and every send is completed once as sent. Driven only through the
// owners' edges: OID_TAPI_* requests, NDIS WAN sends, the far ends' own actions.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ndis/tapi_client.h"
#include "sim/far/isdn_network.h"
#include "sim/far/robbed_bit.h"
#include "tests/shipped_config.h"
#include "tests/tapi_line_fixture.h"
#include "tests/wan_sends.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

namespace {

using Frame = std::vector<uint8_t>;
constexpr unsigned kChannel = 18;  // the live call's channel; the cleared call is on the next
constexpr int kFrames = 12;
constexpr size_t kFrameBytes = 80;
constexpr plat::VTime kPace = plat::ms(20);  // one frame every 20 ms: the ring never fills
constexpr plat::VTime kTick = plat::ms(10);  // the adapter timer's period (TimerResolution)

struct CloseCase {
    std::string name;
    std::string config;
    unsigned line;        // an ISDN or a robbed-bit line of the board
    plat::VTime offset;   // after the send that starts the live call's transmit background
};

class CloseClearedCall : public TapiLineBoard<CloseCase, kChannel> {
public:
    struct Call {
        HDRV_LINE hd_line = 0;
        HTAPI_LINE ht_line = 0;
        plat::ndis::TapiOfferedCall offered;
        NDIS_WAN_LINK_HANDLE link = 0;
        std::optional<sim::CallKey> key;  // ISDN
        unsigned channel = 0;
    };

    bool connected(const Call& c) const
    {
        auto states = tapi->call_states(c.offered.htCall);
        return !states.empty() && states.back() == LINECALLSTATE_CONNECTED;
    }

    // The far end calls on `channel`; TAPI, with the line of its Link open, answers. The
    // Link is channel - 1's unless `link` names another (ISDN: the call's number is its).
    void incoming(unsigned channel, Call* c, bool open = true, int link = -1)
    {
        const unsigned index = link < 0 ? channel - 1 : unsigned(link);
        c->channel = channel;
        c->ht_line = 0x100 + index;
        if (open) {
            ASSERT_EQ(tapi->open(device_id(index), c->ht_line, &c->hd_line), NDIS_STATUS_SUCCESS);
        }
        if (isdn()) {
            char dn[16];
            std::snprintf(dn, sizeof dn, "55%u%04u", line(), index);
            c->key = far.isdn[line()]->offer_call(channel, dn, "4165550199", sim::q931::Bearer::unrestricted64());
            ASSERT_TRUE(c->key);
        } else {
            ASSERT_TRUE(far.robbed_bit[line()]->seize(channel));
        }
        std::optional<plat::ndis::TapiOfferedCall> offered;
        ASSERT_TRUE(run_until([&] { return (offered = tapi->take_offered(c->ht_line)).has_value(); }, plat::ms(15000)));
        c->offered = *offered;
        ASSERT_EQ(tapi->answer(c->offered.hdCall), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(run_until([&] { return connected(*c); }, plat::ms(3000)));
        ASSERT_EQ(tapi->ndis_link(c->offered.hdCall, &c->link), NDIS_STATUS_SUCCESS);
        std::optional<rig::LinkView> l = rig::view_link(na, line(), index);
        ASSERT_TRUE(l && l->bound);
        ASSERT_EQ(l->call_channel, int(channel));
    }

    // The far end clears the call; TAPI hears it and drops the call (not yet closed).
    void far_clears(const Call& c)
    {
        if (isdn())
            ASSERT_TRUE(far.isdn[line()]->clear_call(*c.key));
        else
            ASSERT_TRUE(far.robbed_bit[line()]->clear(c.channel));
        ASSERT_TRUE(run_until([&] { return tapi->call_states(c.offered.htCall).back() == LINECALLSTATE_DISCONNECTED; },
                              plat::ms(3000)));
        ASSERT_EQ(tapi->drop(c.offered.hdCall), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(run_until([&] { return !rig::view_link(na, line(), c.channel - 1)->bound; }, plat::ms(3000)))
            << "the clearing lets go of the call's channel";
    }

    static Frame frame(int seq) { return numbered_frame(seq, kFrameBytes); }
    void send(NDIS_WAN_LINK_HANDLE link, const Frame& f) { sends.send(r.host.ndis(), na, link, f); }
};

TEST_P(CloseClearedCall, TheLiveCallOnTheChannelOfTheClosedLinksIndexSendsEveryFrame)
{
    Call live, cleared;
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel, &live));
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel + 1, &cleared));
    ASSERT_NO_FATAL_FAILURE(far_clears(cleared));

    // The live call streams; the cleared call's close lands `offset` after the send of
    // frame 4, which starts the transmit background that hands that frame over.
    std::vector<Frame> sent;
    for (int seq = 1; seq <= kFrames; seq++) {
        sent.push_back(frame(seq));
        send(live.link, sent.back());
        if (seq == 4) {
            r.host.run_for(GetParam().offset);
            ASSERT_EQ(tapi->close_call(cleared.offered.hdCall), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(tapi->call_states(cleared.offered.htCall).back(), ULONG(LINECALLSTATE_IDLE));
            r.host.run_for(kPace - GetParam().offset);
        } else {
            r.host.run_for(kPace);
        }
    }
    run_until([&] { return at_far_end.size() >= size_t(kFrames); }, plat::ms(2000));
    r.host.run_for(plat::ms(100));  // nothing more arrives

    // Each frame's sequence number as the far end got it; 0 for one not whole.
    std::vector<int> got, want;
    for (const Frame& f : at_far_end) got.push_back(f.size() == kFrameBytes && f == frame(f[0]) ? f[0] : 0);
    for (int seq = 1; seq <= kFrames; seq++) want.push_back(seq);
    EXPECT_EQ(got, want) << "every frame once, in order, whole";
    sends.expect_each_taken_and_completed_once(na);
    EXPECT_TRUE(connected(live));
    EXPECT_EQ(tapi->drop(live.offered.hdCall), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close_call(live.offered.hdCall), NDIS_STATUS_SUCCESS);
}

// The network takes the line out of service while the call has frames queued: the call's
// B channel goes before any transfer stop has run on its Link. TAPI drops and closes it;
// every send is completed once, and the next call on the channel sends every frame.
class CloseAfterOutOfService : public CloseClearedCall {};

TEST_P(CloseAfterOutOfService, TheNextCallOnTheChannelSendsEveryFrame)
{
    Call first;
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel, &first));
    for (int seq = 1; seq <= 4; seq++) send(first.link, frame(seq));
    card->line(line()).take_down();
    ASSERT_TRUE(run_until([&] { return tapi->call_states(first.offered.htCall).back() == LINECALLSTATE_DISCONNECTED; },
                          plat::ms(3000)));
    EXPECT_FALSE(rig::view_link(na, line(), kChannel - 1)->bound);
    EXPECT_EQ(tapi->drop(first.offered.hdCall), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close_call(first.offered.hdCall), NDIS_STATUS_SUCCESS);
    r.host.run_for(plat::ms(100));
    auto done = WanSends::completions(na);
    for (size_t i = 0; i < sends.packets.size(); i++)
        EXPECT_EQ(done[&sends.packets[i]].size(), sends.answers[i] == NDIS_STATUS_PENDING ? 1u : 0u) << "send " << i + 1;
    EXPECT_EQ(sends.answers[0], NDIS_STATUS_PENDING);
    at_far_end.clear();

    card->line(line()).bring_up();
    ASSERT_TRUE(run_until([&] { return rig::view_line_layers(na, line()).line_up; }, plat::ms(12000)));
    if (isdn()) {
        sim::IsdnNetworkSide* net = far.isdn[line()];
        if (!run_until([&] { return net->link_up(); }, plat::ms(3000))) net->establish();
        ASSERT_TRUE(run_until([&] { return net->link_up(); }, plat::ms(3000)));
    }
    r.host.run_for(plat::ms(isdn() ? 2000 : 12000));  // past a robbed-bit channel's idle guard
    EXPECT_TRUE(at_far_end.empty()) << "the channel sends nothing between its calls";
    const size_t before = sends.packets.size();
    Call next;
    next.hd_line = first.hd_line;
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel, &next, false));
    for (int seq = 1; seq <= kFrames; seq++) {
        send(next.link, frame(seq));
        r.host.run_for(kPace);
    }
    run_until([&] { return at_far_end.size() >= size_t(kFrames); }, plat::ms(2000));
    r.host.run_for(plat::ms(100));
    std::vector<int> got, want;
    for (const Frame& f : at_far_end) got.push_back(f.size() == kFrameBytes && f == frame(f[0]) ? f[0] : 0);
    for (int seq = 1; seq <= kFrames; seq++) want.push_back(seq);
    EXPECT_EQ(got, want) << "the next call's frames, once, in order, whole";
    sends.expect_each_taken_and_completed_once(na, before);
}

// The line goes out of service under a call and comes back before TAPI has closed it;
// the network offers a call of another Link on the same channel. The old call's Link,
// which no longer holds the channel, neither takes the new call's frames nor disturbs
// its sends, before its close and after.
class ChannelTakenBeforeTheClose : public CloseClearedCall {};

TEST_P(ChannelTakenBeforeTheClose, TheNewCallOnTheChannelSendsAndReceivesEveryFrame)
{
    Call old;
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel, &old));
    for (int seq = 1; seq <= 2; seq++) send(old.link, frame(seq));
    card->line(line()).take_down();
    ASSERT_TRUE(run_until([&] { return tapi->call_states(old.offered.htCall).back() == LINECALLSTATE_DISCONNECTED; },
                          plat::ms(3000)));
    card->line(line()).bring_up();
    ASSERT_TRUE(run_until([&] { return rig::view_line_layers(na, line()).line_up; }, plat::ms(12000)));
    sim::IsdnNetworkSide* net = far.isdn[line()];
    if (!run_until([&] { return net->link_up(); }, plat::ms(3000))) net->establish();
    ASSERT_TRUE(run_until([&] { return net->link_up(); }, plat::ms(3000)));
    r.host.run_for(plat::ms(2000));  // the adapter's restarts of the line's channels are over

    Call next;
    ASSERT_NO_FATAL_FAILURE(incoming(kChannel, &next, true, 5));
    at_far_end.clear();
    na->receives.clear();
    const size_t before = sends.packets.size();
    for (int seq = 1; seq <= kFrames; seq++) {
        send(next.link, frame(seq));
        card->line(line()).frame_to_adapter(1u << kChannel, frame(100 + seq));
        if (seq == kFrames / 2) {
            EXPECT_EQ(tapi->drop(old.offered.hdCall), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(tapi->close_call(old.offered.hdCall), NDIS_STATUS_SUCCESS);
        }
        r.host.run_for(kPace);
    }
    run_until([&] { return at_far_end.size() >= size_t(kFrames); }, plat::ms(2000));
    r.host.run_for(plat::ms(100));
    std::vector<int> got, want, heard, said;
    for (const Frame& f : at_far_end) got.push_back(f.size() == kFrameBytes && f == frame(f[0]) ? f[0] : 0);
    for (const auto& rx : na->receives)
        if (rx.data.size() == kFrameBytes) heard.push_back(rx.data == frame(rx.data[0]) ? rx.data[0] : 0);
    for (int seq = 1; seq <= kFrames; seq++) {
        want.push_back(seq);
        said.push_back(100 + seq);
    }
    EXPECT_EQ(got, want) << "the new call's frames to the far end";
    EXPECT_EQ(heard, said) << "the far end's frames to the new call";
    sends.expect_each_taken_and_completed_once(na, before);
    auto status = WanSends::completions(na);
    for (size_t i = 0; i < before; i++)
        EXPECT_EQ(status[&sends.packets[i]].size(), sends.answers[i] == NDIS_STATUS_PENDING ? 1u : 0u) << "old send " << i + 1;
}

// The close at every millisecond across one tick of the adapter timer, which runs the
// transmit background, on each line.
std::vector<CloseCase> Cases()
{
    std::vector<CloseCase> cases;
    for (const BoardLine& l : kBoardLines)
        for (plat::VTime t = 0; t <= kTick; t += plat::ms(1))
            cases.push_back({l.name + std::to_string(t / 1000) + "ms", l.config, l.line, t});
    return cases;
}

std::vector<CloseCase> LineCases()
{
    std::vector<CloseCase> cases;
    for (const BoardLine& l : kBoardLines) cases.push_back({l.name, l.config, l.line, 0});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<CloseCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(AcrossOneTransmitTick, CloseClearedCall, ::testing::ValuesIn(Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(EachLine, CloseAfterOutOfService, ::testing::ValuesIn(LineCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(IsdnLines, ChannelTakenBeforeTheClose,
                         ::testing::Values(CloseCase{"Isdn", "four-line.reg", 0, 0}, CloseCase{"E1Isdn", "e1-robbed-bit.reg", 2, 0}),
                         CaseName);

}  // namespace
