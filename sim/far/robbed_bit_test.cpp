// The robbed-bit far end as a caller and a line: a seizure nobody answers is given up
// after its abandon time, as a caller who hears no answer hangs up; a loss of the line's
// signal ends every call on it at once; an answered call is not given up.
#include "sim/far/robbed_bit.h"

#include <gtest/gtest.h>

namespace {

using Far = sim::RobbedBitFarEnd;

struct Case {
    const char* name;
    Far::Protocol protocol;
    bool adapter_answers;  // the adapter winks (wink start) and goes off-hook
    bool signal_lost;      // the line loses its signal 2 s after the seizure
    Far::State at_end;
    Far::Event last;
};

class RobbedBitCaller : public ::testing::TestWithParam<Case> {};

TEST_P(RobbedBitCaller, GivesUpOrKeepsItsSeizureAsARealOneWould)
{
    const Case& k = GetParam();
    plat::Scheduler sched;
    sim::Line line(3);
    Far::Timing timing;
    timing.abandon = plat::ms(10000);
    Far far(sched, line, k.protocol, timing);
    constexpr unsigned ch = 5;
    ASSERT_TRUE(far.seize(ch));
    EXPECT_EQ(line.rx_robbed[ch], Far::kOffHook);
    if (k.adapter_answers) {
        if (k.protocol == Far::Protocol::Wink) {
            sched.run_for(plat::ms(100));
            line.tx_robbed[ch] = Far::kOffHook;  // the wink
            sched.run_for(plat::ms(200));
            line.tx_robbed[ch] = Far::kOnHook;
            sched.run_for(plat::ms(200));
        }
        line.tx_robbed[ch] = Far::kOffHook;
        sched.run_for(plat::ms(200));
        ASSERT_EQ(far.state(ch), Far::State::Connected);
    }
    if (k.signal_lost) {
        sched.run_for(plat::ms(2000));
        line.take_down();
    }
    sched.run_for(plat::ms(9000));
    const bool seized = far.state(ch) != Far::State::Idle;
    EXPECT_TRUE(seized || k.signal_lost || k.adapter_answers) << "not given up before its time";
    sched.run_for(plat::ms(2000));
    EXPECT_EQ(far.state(ch), k.at_end);
    ASSERT_FALSE(far.log().empty());
    EXPECT_EQ(far.log().back().event, k.last);
    if (k.at_end == Far::State::Idle) {
        EXPECT_EQ(line.rx_robbed[ch], Far::kOnHook) << "on-hook once the call is given up";
        if (!k.signal_lost) {
            EXPECT_FALSE(far.seizable(ch)) << "the switch's guard runs after it";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobbedBitCaller,
    ::testing::Values(Case{"ImmediateUnanswered", Far::Protocol::Immediate, false, false, Far::State::Idle, Far::Event::Abandoned},
                      Case{"WinkNeverWinked", Far::Protocol::Wink, false, false, Far::State::Idle, Far::Event::Abandoned},
                      Case{"ImmediateAnswered", Far::Protocol::Immediate, true, false, Far::State::Connected,
                           Far::Event::AdapterAnswered},
                      Case{"WinkAnswered", Far::Protocol::Wink, true, false, Far::State::Connected, Far::Event::AdapterAnswered},
                      Case{"UnansweredSignalLost", Far::Protocol::Immediate, false, true, Far::State::Idle, Far::Event::SignalLost},
                      Case{"ConnectedSignalLost", Far::Protocol::EarAndMouth, true, true, Far::State::Idle, Far::Event::SignalLost}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
