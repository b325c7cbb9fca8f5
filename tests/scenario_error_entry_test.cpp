// An over-run or under-run entry from the HDLC controller for a channel no call holds,
// while the call of the Link whose index is that channel streams frames on its own
// channel: on an ISDN and a robbed-bit line of the four-line board and of the E1
// robbed-bit board (T1 and E1 of each). The far end calls on channel c, answered on Link
// c - 1; the controller reports an error on channel c - 1. The live call's frames, both
// ways, arrive once, in order and whole; the entry is counted and not acted on. The same
// error on the call's own channel is still acted on: the channel is re-activated. Driven
// through the owners' edges (OID_TAPI_* requests, NDIS WAN sends, the far ends) and the
// controller model's fault hook.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/Common/Bt847x.h"
#include "driver/Common/RSS_init.h"
#include "platform/ndis/tapi_client.h"
#include "sim/board/hdlc.h"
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
using sim::HdlcController;
constexpr unsigned kChannel = 18;           // the live call's channel, on Link kChannel - 1
constexpr unsigned kUnheld = kChannel - 1;  // the channel of the error entry: no call holds it
constexpr int kFrames = 6;
constexpr size_t kFrameBytes = 80;
constexpr plat::VTime kPace = plat::ms(20);

struct ErrorCase {
    std::string name;
    std::string config;
    unsigned line;
    bool transmit;  // an under-run of the transmitter, else an over-run of the receiver
    HdlcController::Error error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorEntry : public TapiLineBoard<ErrorCase, kChannel> {
public:
    const ErrorCase& param() const { return GetParam(); }
    HdlcController& hdlc() { return card->hdlc(); }

    // The far end calls on kChannel; TAPI opens Link kChannel - 1's line and answers.
    NDIS_WAN_LINK_HANDLE answer_live_call(plat::ndis::TapiOfferedCall* offered)
    {
        const unsigned index = kChannel - 1;
        HDRV_LINE hd_line = 0;
        const HTAPI_LINE ht_line = 0x100 + index;
        EXPECT_EQ(tapi->open(device_id(index), ht_line, &hd_line), NDIS_STATUS_SUCCESS);
        if (isdn()) {
            char dn[16];
            std::snprintf(dn, sizeof dn, "55%u%04u", line(), index);
            EXPECT_TRUE(far.isdn[line()]->offer_call(kChannel, dn, "4165550199", sim::q931::Bearer::unrestricted64()));
        } else {
            EXPECT_TRUE(far.robbed_bit[line()]->seize(kChannel));
        }
        std::optional<plat::ndis::TapiOfferedCall> o;
        if (!run_until([&] { return (o = tapi->take_offered(ht_line)).has_value(); }, plat::ms(15000))) return 0;
        *offered = *o;
        EXPECT_EQ(tapi->answer(o->hdCall), NDIS_STATUS_SUCCESS);
        if (!run_until([&] { return tapi->call_states(o->htCall).back() == ULONG(LINECALLSTATE_CONNECTED); },
                       plat::ms(3000)))
            return 0;
        NDIS_WAN_LINK_HANDLE link = 0;
        EXPECT_EQ(tapi->ndis_link(o->hdCall, &link), NDIS_STATUS_SUCCESS);
        return link;
    }

    static Frame frame(int seq) { return numbered_frame(seq, kFrameBytes); }
    // One frame each way on the live call.
    void exchange(NDIS_WAN_LINK_HANDLE link, int seq)
    {
        sends.send(r.host.ndis(), na, link, frame(seq));
        card->line(line()).frame_to_adapter(1u << kChannel, frame(seq));
    }
    // Sequence numbers as they arrived; 0 for a frame not whole.
    static std::vector<int> numbers(const std::vector<Frame>& frames)
    {
        std::vector<int> out;
        for (const Frame& f : frames) out.push_back(f.size() == kFrameBytes && f == frame(f[0]) ? f[0] : 0);
        return out;
    }
    std::vector<Frame> heard() const
    {
        std::vector<Frame> out;
        for (const auto& rx : na->receives) out.push_back(rx.data);
        return out;
    }
    ULONG unheld_errors()
    {
        ULONG n = 0;
        rig::with_adapter_lock(a, [&] { n = a->Bt847x.IntErrorsOnUnheldChannel; });
        return n;
    }
    // Service requests the controller executed for the live call's channel since `from`.
    size_t requests_on_live_channel(size_t from) const
    {
        size_t n = 0;
        const auto& done = card->hdlc().executed();
        for (size_t i = from; i < done.size(); i++)
            if (done[i].group == line() && (done[i].word & 0x1F) == kChannel) n++;
        return n;
    }
};

TEST_P(ErrorEntry, ForAChannelNoCallHoldsLeavesTheCallOfTheLinkOfThatIndexWhole)
{
    plat::ndis::TapiOfferedCall offered;
    const NDIS_WAN_LINK_HANDLE live = answer_live_call(&offered);
    ASSERT_NE(live, 0u);
    const rig::LineView v = rig::view_line(na, line());
    ASSERT_EQ(v.link_on_channel(kChannel), &v.links[kUnheld]) << "the live call is on the Link whose index is the entry's";
    ASSERT_EQ(v.link_on_channel(kUnheld), nullptr);
    na->receives.clear();

    std::vector<int> want;
    for (int seq = 1; seq <= kFrames; seq++) want.push_back(seq);
    for (int seq = 1; seq <= 4; seq++) {
        exchange(live, seq);
        r.host.run_for(kPace);
    }
    // Frames 5 and 6 land in the rings, unread and unsent, when the entry comes.
    const ULONG unheld0 = unheld_errors();
    const size_t requests0 = hdlc().executed().size();
    exchange(live, 5);
    exchange(live, 6);
    hdlc().post_error(param().transmit, line(), kUnheld, param().error);
    run_until([&] { return at_far_end.size() >= size_t(kFrames) && na->receives.size() >= size_t(kFrames); },
              plat::ms(1000));
    r.host.run_for(plat::ms(100));  // nothing more arrives
    EXPECT_EQ(numbers(at_far_end), want) << "to the far end: every frame once, in order, whole";
    EXPECT_EQ(numbers(heard()), want) << "to NDIS: every frame once, in order, whole";
    sends.expect_each_taken_and_completed_once(na);
    EXPECT_EQ(unheld_errors(), unheld0 + 1) << "the entry is counted";
    EXPECT_EQ(requests_on_live_channel(requests0), 0u) << "the live call's channel is not touched";

    // The same error on the call's own channel is acted on: the channel is re-activated,
    // and the call goes on.
    const size_t requests1 = hdlc().executed().size();
    hdlc().post_error(param().transmit, line(), kChannel, param().error);
    r.host.run_for(plat::ms(50));
    EXPECT_EQ(unheld_errors(), unheld0 + 1);
    ASSERT_EQ(requests_on_live_channel(requests1), 1u);
    const uint32_t word = hdlc().executed().back().word;
    EXPECT_EQ(word, BT847X_SRQ_OP(BT847X_OP_ACTIVATE) | (param().transmit ? BT847X_SRQ_TRANSMIT : 0) | kChannel);
    exchange(live, 7);
    r.host.run_for(plat::ms(100));
    ASSERT_FALSE(at_far_end.empty());
    ASSERT_FALSE(na->receives.empty());
    EXPECT_EQ(numbers({at_far_end.back()}), std::vector<int>{7});
    EXPECT_EQ(numbers({na->receives.back().data}), std::vector<int>{7});
    EXPECT_EQ(tapi->drop(offered.hdCall), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tapi->close_call(offered.hdCall), NDIS_STATUS_SUCCESS);
}

// An ISDN and a robbed-bit line of each board, T1 and E1, as the shipped configurations
// have them; each with a receive over-run and a transmit under-run (either error the
// transmitter reports).
std::vector<ErrorCase> Cases()
{
    struct Kind {
        const char* name;
        bool transmit;
        HdlcController::Error error;
    };
    constexpr Kind kKinds[] = {{"OverRun", false, HdlcController::kErrOnr},
                               {"UnderRun", true, HdlcController::kErrOnr},
                               {"BufferError", true, HdlcController::kErrBuff}};
    std::vector<ErrorCase> cases;
    for (const BoardLine& l : kBoardLines)
        for (const Kind& k : kKinds) cases.push_back({std::string(l.name) + k.name, l.config, l.line, k.transmit, k.error});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<ErrorCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(EachLine, ErrorEntry, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
