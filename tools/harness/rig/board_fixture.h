// The adapter tests' one board: a rig whose adapter, once the test is done with it, is
// halted and checked for what the driver left behind (pools, mapped registers, shared
// memory) and for any misuse the platform saw. A test either holds a `rig::Board` or
// derives its fixture from `rig::BoardTest<>` (`rig::BoardTest<testing::TestWithParam<T>>`
// for a table); either way the checks run, in the fixture's tear-down or at the latest
// when the board goes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/ndis/ndis_host.h"
#include "platform/nt/io.h"
#include "tools/harness/rig/rig.h"

namespace rig {

// Once the adapters are halted: nothing the driver took from the host is left, and the
// platform saw no misuse.
inline void expect_nothing_left(const Rig& r)
{
    EXPECT_EQ(r.leaked_allocations(), 0u) << "pool allocations left after the halt";
    EXPECT_EQ(r.leaked_mappings(), 0u) << "register mappings left after the halt";
    EXPECT_EQ(r.leaked_shared_memory(), 0u) << "shared memory left after the halt";
    EXPECT_EQ(plat_nt_pool_blocks(), 0u) << "paged pool left after the halt";
    for (const auto& v : r.host.violations()) ADD_FAILURE() << "platform misuse: " << v;
}

class Board {
public:
    Rig r;
    plat::ndis::Adapter* na = nullptr;

    Board() = default;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    virtual ~Board() { finish(); }

    // The usual start: a configuration (the embedded one unless given) in the registry
    // and the driver loaded. The test changes the registry before `up`.
    bool load(std::string* error, const std::string& config = kDefaultConfig)
    {
        if (!r.load_config(config, error)) return false;
        if (r.load_driver() == 0) return true;
        *error = "the driver did not load";
        return false;
    }
    // A board for instance 1 with `sockets` modem sockets, and its adapter initialised;
    // nullptr when the adapter did not come up.
    Adapter* up(unsigned sockets = 4)
    {
        r.add_board_for(1, sockets);
        na = r.initialize(1);
        return a();
    }
    Adapter* a() const { return Rig::driver_adapter(na); }
    // Halts every adapter still up (the test's and any other it started).
    void halt()
    {
        for (auto& x : r.host.ndis().adapters())
            if (x->initialised && !x->halted) r.halt(x.get());
        na = nullptr;
    }
    // Halts the adapter and runs the checks; the first call does it, later ones nothing.
    void finish()
    {
        if (finished_) return;
        finished_ = true;
        halt();
        expect_nothing_left(r);
    }

private:
    bool finished_ = false;
};

template <class Base = ::testing::Test>
class BoardTest : public Base, public Board {
protected:
    void TearDown() override { finish(); }
};

}  // namespace rig
