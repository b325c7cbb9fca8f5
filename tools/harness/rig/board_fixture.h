// The adapter tests' one board: a rig whose adapter, once the test is done with it, is
// halted and checked for what the driver left behind (pools, mapped registers, shared
// memory, paged pool) and for any misuse the platform saw. A test either holds a
// `rig::Board` or derives its fixture from `rig::BoardTest<>`
// (`rig::BoardTest<testing::TestWithParam<T>>` for a table); either way the checks run, in
// the fixture's tear-down or at the latest when the board goes.
//
// The usual start, each step optional past `load`:
//
//     ASSERT_TRUE(load(&e)) << e;   // the configuration in the registry, the driver loaded
//     parameter("AsyncPorts_0", 2); // registry changes
//     firmware();                   // the modem processors' image file
//     fit();                        // the board the configuration describes (far ends, knobs)
//     ASSERT_NE(start(), nullptr);  // its adapter initialised (`up()`: fit and start)
//     ASSERT_TRUE(boot());          // its modem processors running, their pumps free
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis/ndis_host.h"
#include "platform/nt/io.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/nothing_left.h"
#include "tools/harness/rig/rig.h"

namespace rig {

// Once the adapters are halted: nothing the driver took from the host is left, and the
// platform saw no misuse (nothing_left.h).
inline void expect_nothing_left(const Rig& r) { expect_nothing_left(r.host); }

class Board {
public:
    // The PCI slot the board is fitted in unless a test says otherwise.
    static constexpr uint32_t kSlot = 4;

    Rig r;
    sim::Card* card = nullptr;  // the board `fit` fitted
    plat::ndis::Adapter* na = nullptr;

    Board() = default;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    virtual ~Board() { Board::finish(); }

    // A configuration (the embedded one unless given) in the registry and the driver
    // loaded; false with the reason. The test changes the registry after it, before `fit`.
    bool load(std::string* error, const std::string& config = kDefaultConfig)
    {
        if (!r.load_config(config, error)) return false;
        if (r.load_driver() == 0) return true;
        *error = "the driver did not load";
        return false;
    }
    // A DWORD value of instance 1's Parameters key (after `load`, before `fit`).
    void parameter(const std::string& name, uint32_t value) { r.host.registry.set_dword(r.parameters_key(1), name, value); }
    // The modem processors' image, as the file the driver opens (before `start`).
    void firmware(const std::vector<uint8_t>& image = sim::fw::default_image()) { r.set_firmware(image); }
    // The board of instance 1 as its configuration describes it, in PCI slot `slot`; the
    // test puts far ends on it or turns its knobs before `start`.
    sim::Card& fit(uint32_t slot = kSlot)
    {
        card = &r.add_board_for(1, slot);
        return *card;
    }
    // Initialises the adapter of instance 1; nullptr when it did not come up.
    Adapter* start()
    {
        na = r.initialize(1);
        return a();
    }
    // `fit` and `start`.
    Adapter* up(uint32_t slot = kSlot)
    {
        fit(slot);
        return start();
    }
    // Runs the board for the modem processors' boot (right after `start`: loadable
    // firmware has them all running in about 8 s) and says whether every processor of
    // the adapter then runs its firmware with every pump free. A fixed time, so that what
    // a test does next always meets the board at the same moment.
    static constexpr plat::VTime kBootTime = plat::ms(12000);
    bool boot()
    {
        r.host.run_for(kBootTime);
        const DriverView v = view_driver(na);
        if (v.processors.empty() || v.processors_running() != v.processors.size()) return false;
        for (const ProcessorView& p : v.processors)
            for (const PumpView& pump : p.pumps)
                if (!pump.free) return false;
        return true;
    }
    Adapter* a() const { return Rig::driver_adapter(na); }
    // Halts every adapter still up (the test's and any other it started).
    void halt()
    {
        for (auto& x : r.host.ndis().adapters())
            if (x->initialised && !x->halted) r.halt(x.get());
        na = nullptr;
    }
    // Halts the adapters and runs the checks; the first call does it, later ones nothing.
    // A board that serves other parts first stops them here.
    virtual void finish()
    {
        if (finished_) return;
        finished_ = true;
        halt();
        expect_nothing_left(r);
    }

private:
    bool finished_ = false;
};

// A test fixture with its board (`B`: `Board` or one derived from it).
template <class Base = ::testing::Test, class B = Board>
class BoardTest : public Base, public B {
protected:
    void TearDown() override { this->finish(); }
};

}  // namespace rig
