// A board from a shipped configuration with one line's far end up and TAPI initialized,
// for tests that take calls on that line through TAPI. The case names the configuration
// (`config`) and the line (`line`).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/tapi_client.h"
#include "sim/far/isdn_network.h"
#include "sim/far/robbed_bit.h"
#include "tests/shipped_config.h"
#include "tests/wan_sends.h"
#include "tools/harness/rig/board_fixture.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

// An ISDN and a robbed-bit line of each board, T1 and E1, as the shipped configurations
// have them.
struct BoardLine {
    const char* name;
    const char* config;
    unsigned line;
};
inline constexpr BoardLine kBoardLines[] = {{"Isdn", "four-line.reg", 0},
                                            {"RobbedBit", "four-line.reg", 3},
                                            {"E1Isdn", "e1-robbed-bit.reg", 2},
                                            {"E1RobbedBit", "e1-robbed-bit.reg", 3}};

// What the adapter sends on the line's channel `Watched` is kept in `at_far_end`.
template <class Case, unsigned Watched>
class TapiLineBoard : public rig::BoardTest<::testing::TestWithParam<Case>> {
public:
    static constexpr ULONG kBase = 200;  // TAPI's first device ID
    Adapter* a = nullptr;
    rig::FarEnds far;
    std::unique_ptr<plat::ndis::TapiClient> tapi;
    std::vector<std::vector<uint8_t>> at_far_end;  // in arrival order
    WanSends sends;

    unsigned line() const { return this->GetParam().line; }
    bool isdn() const { return far.isdn[line()] != nullptr; }

    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(this->load(&e, read_config(this->GetParam().config))) << e;
        configure();
        this->fit();
        far = this->r.attach_far_ends(*this->card, 1);
        this->card->line(line()).on_frame_from_adapter([this](uint32_t mask, const std::vector<uint8_t>& f) {
            if (mask == 1u << Watched) at_far_end.push_back(f);
        });
        ASSERT_NE(a = this->start(), nullptr);
        tapi = std::make_unique<plat::ndis::TapiClient>(this->r.host.ndis(), this->na);
        ASSERT_TRUE(run_until([&] { return rig::view_line_layers(this->na, line()).line_up; }, plat::ms(12000)));
        if (isdn()) {
            sim::IsdnNetworkSide* net = far.isdn[line()];
            if (!run_until([&] { return net->link_up(); }, plat::ms(3000))) net->establish();
            ASSERT_TRUE(run_until([&] { return net->link_up(); }, plat::ms(3000)));
        }
        ASSERT_EQ(tapi->initialize(kBase), NDIS_STATUS_SUCCESS);
    }
    // Registry changes of the test, after the configuration is loaded and before the board
    // and its far ends are fitted.
    virtual void configure() {}
    void TearDown() override
    {
        tapi.reset();
        this->finish();
    }
    bool run_until(const std::function<bool()>& done, plat::VTime limit) { return rig::run_until(this->r.host, done, limit); }

    // The TAPI device ID of Link `index` of the test's line.
    ULONG device_id(unsigned index) const
    {
        const rig::DriverView v = rig::view_driver(this->na);
        ULONG id = kBase;
        for (unsigned g = 0; g < line(); g++) id += ULONG(v.lines[g].links.size());
        return id + index;
    }
};
