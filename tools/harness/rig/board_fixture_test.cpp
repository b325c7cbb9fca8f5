// The one board fixture's own checks: a board the test leaves clean passes, and each
// thing the driver could leave behind after its halt (pool memory, a register mapping,
// shared memory, paged pool), a misuse the platform saw, or an adapter still up, is
// caught by the board's finish.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/Common/RSS_init.h"
#include "tools/harness/rig/board_fixture.h"

namespace {

// EXPECT_NONFATAL_FAILURE takes no locals: the board under test is reached through this.
rig::Board* g_board = nullptr;

TEST(BoardFixture, ABoardBroughtUpAndHaltedCleanlyPasses)
{
    rig::Board b;
    std::string e;
    ASSERT_TRUE(b.load(&e)) << e;
    ASSERT_NE(b.up(), nullptr);
    b.r.host.run_for(plat::ms(500));
    b.finish();
    EXPECT_TRUE(b.r.host.ndis().adapters().front()->halted);
}

struct Case {
    const char* name;
    // Leaves something behind on a board that is up; the returned function takes it
    // back once the check has run.
    std::function<std::function<void()>(rig::Board&)> leave;
    const char* message;  // what the failure says
};

const Case kCases[] = {
    {"pool memory",
     [](rig::Board& b) {
         static int marker;
         b.r.host.allocations[&marker] = 4;
         return std::function<void()>([&b] { b.r.host.allocations.erase(&marker); });
     },
     "pool allocations left after the halt"},
    {"a register mapping",
     [](rig::Board& b) {
         Adapter* a = b.a();
         void* va = b.r.host.io.map(a->PhysicalAddressBAR0, 0x100);
         EXPECT_NE(va, nullptr);
         return std::function<void()>([&b, va] { b.r.host.io.unmap(va, 0x100); });
     },
     "register mappings left after the halt"},
    {"shared memory",
     [](rig::Board& b) {
         plat::PhysMemory::Block m = b.r.host.phys.allocate(0x1000);
         return std::function<void()>([&b, m] { b.r.host.phys.free(m.virt, m.size); });
     },
     "shared memory left after the halt"},
    {"paged pool",
     [](rig::Board&) {
         PVOID p = ExAllocatePoolWithTag(PagedPool, 16, 0);
         return std::function<void()>([p] { ExFreePool(p); });
     },
     "paged pool left after the halt"},
    {"a misuse the platform saw",
     [](rig::Board& b) {
         b.r.host.violation("probe: a lock released twice");
         return std::function<void()>([&b] { b.r.host.clear_violations(); });
     },
     "platform misuse: probe: a lock released twice"},
};

class BoardFixtureCatches : public ::testing::TestWithParam<Case> {};

TEST_P(BoardFixtureCatches, WhatTheHaltLeftBehind)
{
    const Case& c = GetParam();
    rig::Board b;
    std::string e;
    ASSERT_TRUE(b.load(&e)) << e;
    ASSERT_NE(b.up(), nullptr);
    b.r.host.run_for(plat::ms(500));
    std::function<void()> take_back = c.leave(b);
    g_board = &b;
    EXPECT_NONFATAL_FAILURE(g_board->finish(), c.message);
    g_board = nullptr;
    take_back();
}

INSTANTIATE_TEST_SUITE_P(Leaks, BoardFixtureCatches, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p != 0; p++)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                             return n;
                         });

// Every adapter still up is halted, not only the one the board brought up: a second
// instance started by the test is halted and its resources checked too.
TEST(BoardFixture, HaltsEveryAdapterStillUp)
{
    rig::Board b;
    std::string e;
    ASSERT_TRUE(b.load(&e)) << e;
    std::string second = rig::kDefaultConfig;
    second.replace(second.find("VORNET1"), 7, "VORNET2");
    ASSERT_TRUE(b.r.load_config(second, &e)) << e;
    ASSERT_NE(b.up(), nullptr);
    b.r.add_board_for(2, 14);
    ASSERT_NE(b.r.initialize(2), nullptr);
    b.r.host.run_for(plat::ms(500));
    b.finish();
    for (const auto& x : b.r.host.ndis().adapters()) EXPECT_TRUE(x->halted);
}

}  // namespace
