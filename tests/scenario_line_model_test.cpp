// The line hardware models against what the driver programmed: a framer set up for
// another kind of line never comes into frame.
#include <gtest/gtest.h>

#include <string>

#include "driver/Common/RSS_init.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/rig.h"

namespace {

TEST(LineModelScenario, LayerOneComesUpOnlyWhenTheFramerMatchesTheLine)
{
    struct Case {
        const char* name;
        uint32_t line_mode;  // what the driver is configured for
        bool far_end_t1;     // what the far end sends
        bool up;
    };
    const Case cases[] = {
        {"T1 on T1", 0, true, true},
        {"T1 on E1", 0, false, false},
        {"E1 on E1", 1, false, true},
        {"E1 on T1", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Board board;
        std::string e;
        ASSERT_TRUE(board.load(&e)) << e;
        board.parameter("LineMode_0", c.line_mode);
        board.parameter("FramingFormat_0", c.line_mode == 1 ? 4 : 3);
        sim::Card& card = board.fit();
        card.line(0).set_format({c.far_end_t1, 0});
        Adapter* a = board.start();
        ASSERT_NE(a, nullptr);
        board.r.host.run_for(plat::ms(3000));
        EXPECT_EQ(a->Framer[0].bL1Up != 0, c.up);
        EXPECT_EQ(card.framer(0)->peek(sim::Framer::kRcr0) & 0x01, 0x01) << "the driver enabled the receive framer";
        board.finish();
    }
}

}  // namespace
