// Glare on an immediate-start robbed-bit trunk, through TAPI: on the four-line board's
// T1 robbed-bit line and on the E1 robbed-bit board's, each set to immediate start. A
// call on channel c ends; within the adapter's guard after it (some 30 s, longer than
// the far end's own) the far end seizes c again. From then on TAPI tries, every adapter
// tick, to place a call on c's Link, as a dialler picking the channel let go longest
// ago would. The seizure waiting on c must be offered to TAPI as the far end's call, and
// TAPI's call must never be placed on c: the far end's off-hook there is its seizure,
// not an answer. TAPI then places its call on another idle channel; both calls connect,
// each on its own channel, and each call's frames reach the far end on its own channel.
// Driven only through the owners' edges: OID_TAPI_* requests, NDIS WAN sends, the far
// end's own actions.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ndis/tapi_client.h"
#include "sim/far/robbed_bit.h"
#include "tests/tapi_line_fixture.h"
#include "tests/wan_sends.h"
#include "tools/harness/rig/driver_view.h"

// Found by argument-dependent lookup: BoardLine is of the global namespace.
[[maybe_unused]] static void PrintTo(const BoardLine& c, std::ostream* os) { *os << c.name; }

namespace {

using Far = sim::RobbedBitFarEnd;
using Frame = std::vector<uint8_t>;

constexpr unsigned kGlare = 12;  // the channel both ends want
constexpr unsigned kOther = 13;  // an idle channel
constexpr plat::VTime kTick = plat::ms(10);  // the adapter timer's period (TimerResolution)
constexpr plat::VTime kGuardLimit = plat::ms(40000);  // past the adapter's guard after a call

const BoardLine kGlareLines[] = {{"RobbedBit", "four-line.reg", 3}, {"E1RobbedBit", "e1-robbed-bit.reg", 3}};

class RbsGlare : public TapiLineBoard<BoardLine, kGlare> {
public:
    struct Line {
        HDRV_LINE hd = 0;
        HTAPI_LINE ht = 0;
    };
    Line lines[2];  // the lines of kGlare's Link and of kOther's
    HTAPI_CALL next_ht_call = 0x500;

    Far& robbed_bit() { return *far.robbed_bit[line()]; }

    // Immediate start (RBSProtocol 0) on the test's line, its far end too.
    void configure() override { parameter("RBSProtocol_" + std::to_string(line()), 0); }

    void open_lines()
    {
        const unsigned channels[] = {kGlare, kOther};
        for (int i = 0; i < 2; i++) {
            lines[i].ht = 0x100 + channels[i] - 1;
            ASSERT_EQ(tapi->open(device_id(channels[i] - 1), lines[i].ht, &lines[i].hd), NDIS_STATUS_SUCCESS);
        }
    }
    ULONG last_state(HTAPI_CALL ht) const
    {
        const auto states = tapi->call_states(ht);
        return states.empty() ? 0 : states.back();
    }
    bool connected(HTAPI_CALL ht) const { return last_state(ht) == LINECALLSTATE_CONNECTED; }

    // TAPI places a data call at the trunk's 56 kbit/s on `l`; the provider's status.
    NDIS_STATUS place(const Line& l, HTAPI_CALL ht, HDRV_CALL* hd)
    {
        plat::ndis::TapiCallParams params;
        params.min_rate = params.max_rate = 56000;
        return tapi->make_call(l.hd, ht, "5550100", &params, hd);
    }
    // The far end's seizure of `channel`, offered to TAPI on `l` and answered.
    void answer_offered(const Line& l, unsigned channel, plat::ndis::TapiOfferedCall* call)
    {
        std::optional<plat::ndis::TapiOfferedCall> o;
        ASSERT_TRUE(run_until([&] { return (o = tapi->take_offered(l.ht)).has_value(); }, plat::ms(15000)));
        *call = *o;
        ASSERT_EQ(tapi->answer(call->hdCall), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(run_until([&] { return connected(call->htCall); }, plat::ms(3000)));
        ASSERT_TRUE(run_until([&] { return robbed_bit().state(channel) == Far::State::Connected; }, plat::ms(3000)));
    }
    int channel_of(unsigned index) const
    {
        const std::optional<rig::LinkView> v = rig::view_link(na, line(), index);
        return v && v->bound ? v->call_channel : -1;
    }
};

TEST_P(RbsGlare, ASeizureWaitingAtTheGuardsEndIsOfferedAndNoCallIsPlacedOnItsChannel)
{
    ASSERT_NO_FATAL_FAILURE(open_lines());
    Far& fe = robbed_bit();

    // A first call on kGlare: the far end calls, TAPI answers, then drops and closes it.
    ASSERT_TRUE(fe.seize(kGlare));
    plat::ndis::TapiOfferedCall first;
    ASSERT_NO_FATAL_FAILURE(answer_offered(lines[0], kGlare, &first));
    ASSERT_EQ(tapi->drop(first.hdCall), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tapi->close_call(first.hdCall), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(run_until([&] { return fe.state(kGlare) == Far::State::Idle; }, plat::ms(3000)));

    // Once its own guard is over, the far end seizes kGlare again: within the adapter's
    // guard, which holds the seizure back.
    ASSERT_TRUE(run_until([&] { return fe.seizable(kGlare); }, plat::ms(15000)));
    fe.clear_log();
    ASSERT_TRUE(fe.seize(kGlare));
    r.host.run_for(plat::ms(1000));
    ASSERT_FALSE(tapi->take_offered(lines[0].ht).has_value()) << "offered within the adapter's guard";

    // Every tick until the seizure is offered, TAPI tries to place a call on kGlare.
    std::optional<plat::ndis::TapiOfferedCall> offered;
    std::vector<NDIS_STATUS> refusals;
    HDRV_CALL placed_hd = 0;
    const HTAPI_CALL placed_ht = next_ht_call++;
    bool placed = false;
    for (plat::VTime t = 0; t < kGuardLimit && !placed; t += kTick) {
        if ((offered = tapi->take_offered(lines[0].ht)).has_value()) break;
        const NDIS_STATUS s = place(lines[0], placed_ht, &placed_hd);
        if (s == NDIS_STATUS_SUCCESS)
            placed = true;
        else
            refusals.push_back(s);
        r.host.run_for(kTick);
    }
    ASSERT_FALSE(placed) << "TAPI's call was placed on the channel the far end holds seized, after " << refusals.size()
                         << " refusals";
    ASSERT_TRUE(offered.has_value()) << "neither offered nor placed by the guard's end";
    ASSERT_FALSE(refusals.empty());
    for (NDIS_STATUS s : refusals) EXPECT_EQ(s, NDIS_STATUS_TAPI_INVALADDRESS);
    EXPECT_EQ(fe.count(kGlare, Far::Event::AdapterAnswered), 0u) << "the far end's call is answered only by TAPI";

    // TAPI places its call on kOther; the far end answers it there. TAPI answers the far
    // end's call on kGlare.
    HDRV_CALL out_hd = 0;
    const HTAPI_CALL out_ht = next_ht_call++;
    ASSERT_EQ(place(lines[1], out_ht, &out_hd), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(run_until([&] { return fe.state(kOther) == Far::State::Called; }, plat::ms(3000)));
    ASSERT_TRUE(fe.answer(kOther));
    ASSERT_TRUE(run_until([&] { return connected(out_ht); }, plat::ms(3000)));
    ASSERT_EQ(tapi->answer(offered->hdCall), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(run_until([&] { return connected(offered->htCall); }, plat::ms(3000)));
    ASSERT_TRUE(run_until([&] { return fe.state(kGlare) == Far::State::Connected; }, plat::ms(3000)));
    r.host.run_for(plat::ms(1000));

    // Each call on its own channel, both ends agreeing.
    EXPECT_EQ(channel_of(kGlare - 1), int(kGlare));
    EXPECT_EQ(channel_of(kOther - 1), int(kOther));
    EXPECT_EQ(fe.count(kGlare, Far::Event::AdapterSeized), 0u) << "the adapter never seized kGlare";
    EXPECT_EQ(fe.count(kGlare, Far::Event::AdapterAnswered), 1u);
    EXPECT_EQ(fe.count(kOther, Far::Event::AdapterSeized), 1u);
    EXPECT_EQ(fe.state(kOther), Far::State::Connected);
    EXPECT_TRUE(connected(offered->htCall));
    EXPECT_TRUE(connected(out_ht));

    // Each call's frames reach the far end on its own channel (kGlare is watched).
    NDIS_WAN_LINK_HANDLE glare_link = 0, other_link = 0;
    ASSERT_EQ(tapi->ndis_link(offered->hdCall, &glare_link), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tapi->ndis_link(out_hd, &other_link), NDIS_STATUS_SUCCESS);
    at_far_end.clear();
    const Frame on_glare = numbered_frame(1, 60), on_other = numbered_frame(2, 60);
    sends.send(r.host.ndis(), na, other_link, on_other);
    sends.send(r.host.ndis(), na, glare_link, on_glare);
    run_until([&] { return !at_far_end.empty(); }, plat::ms(1000));
    r.host.run_for(plat::ms(200));
    EXPECT_EQ(at_far_end, std::vector<Frame>{on_glare});

    for (HDRV_CALL hd : {offered->hdCall, out_hd}) {
        EXPECT_EQ(tapi->drop(hd), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(tapi->close_call(hd), NDIS_STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, RbsGlare, ::testing::ValuesIn(kGlareLines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
