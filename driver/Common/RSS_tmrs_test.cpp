// Timer pools: each case scripts starts, ticks and the calls its callbacks make, then
// checks how often each callback fired, what the calls answered and every entry of the
// pool, so a wrong field, a wrong index or a leftover entry shows as well.
#include "driver/Common/RSS_tmrs.h"
#include "driver/signalling/WorkCount.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr ULONG kEntries = 4;
constexpr int kProbes = 4;
constexpr int kFree = -1;

struct Harness;

// One callback: counts its calls and runs its script, if any; otherwise answers result.
struct Probe {
    Harness* owner = nullptr;
    int fired = 0;
    BOOLEAN result = TRUE;
    std::function<BOOLEAN(Harness&)> onFire;
};

struct Harness {
    TmrPool pool{};
    TmrEntry entries[kEntries]{};
    Probe probes[kProbes];
    std::vector<int> got;  // answers of the pool calls a case records

    Harness()
    {
        TmrInit(&pool, entries, kEntries);
        for (Probe& p : probes) p.owner = this;
    }

    static BOOLEAN Fire(PVOID context)
    {
        Probe* p = static_cast<Probe*>(context);
        p->fired++;
        return p->onFire ? p->onFire(*p->owner) : p->result;
    }

    BOOLEAN Start(int probe, ULONG_PTR key1, ULONG key2, ULONG ms)
    {
        return TmrStart(&pool, key1, key2, ms, Fire, &probes[probe]);
    }

    std::array<int, kProbes> Fired() const
    {
        std::array<int, kProbes> f{};
        for (int i = 0; i < kProbes; ++i) f[i] = probes[i].fired;
        return f;
    }
};

// Expected content of one entry: the probe it calls (kFree: the entry is all zero).
struct Slot {
    int probe;
    ULONG remaining;
    ULONG_PTR key1;
    ULONG key2;
    ULONG restarts;
};
const Slot kFreeSlot{kFree, 0, 0, 0, 0};

struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::vector<ULONG> ticks;                           // elapsed ms of each tick
    std::vector<std::array<int, kProbes>> fired;        // fire counts after each tick
    std::function<void(Harness&)> after;                // calls made once the ticks are done
    std::vector<int> got;
    std::array<Slot, kEntries> slots;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Probe p's callback runs body and then answers result.
void OnFire(Harness& h, int p, BOOLEAN result, std::function<void(Harness&)> body)
{
    h.probes[p].onFire = [result, body](Harness& hh) {
        body(hh);
        return result;
    };
}

std::vector<Case> Cases()
{
    return {
        {"ExpiresWhenRemainingReachesElapsed",
         [](Harness& h) {
             h.Start(0, 1, 1, 20);
             h.Start(1, 1, 2, 25);
         },
         {10, 10, 10},
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}},
         nullptr,
         {},
         {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"CountsDownByElapsed",
         [](Harness& h) {
             h.Start(0, 1, 1, 20);
             h.Start(1, 1, 2, 25);
         },
         {7},
         {{0, 0, 0, 0}},
         nullptr,
         {},
         {Slot{0, 13, 1, 1, 0}, Slot{1, 18, 1, 2, 0}, kFreeSlot, kFreeSlot}},

        {"ZeroMsFiresOnNextTick",
         [](Harness& h) { h.got.push_back(h.Start(0, 1, 1, 0)); },
         {10},
         {{1, 0, 0, 0}},
         nullptr,
         {TRUE},
         {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot}},

        // Only exactly TRUE frees the entry; anything else keeps it, unchanged, due again.
        {"KeptEntryFiresEveryTick",
         [](Harness& h) {
             h.Start(0, 1, 1, 5);
             h.probes[0].result = FALSE;
             h.Start(1, 1, 2, 0);
             h.probes[1].result = 2;
         },
         {10, 10, 10},
         {{1, 1, 0, 0}, {2, 2, 0, 0}, {3, 3, 0, 0}},
         nullptr,
         {},
         {Slot{0, 5, 1, 1, 0}, Slot{1, 0, 1, 2, 0}, kFreeSlot, kFreeSlot}},

        {"FullPoolRefusesAndChangesNothing",
         [](Harness& h) {
             for (int i = 0; i < kProbes; ++i) h.Start(i, 1, i + 1, 10 * (i + 1));
             TmrRestart(&h.pool, 1, 2, 7);
             h.got.push_back(h.Start(0, 2, 1, 0));
         },
         {},
         {},
         nullptr,
         {FALSE},
         {Slot{0, 10, 1, 1, 0}, Slot{1, 7, 1, 2, 1}, Slot{2, 30, 1, 3, 0}, Slot{3, 40, 1, 4, 0}}},

        {"LowestFreeEntryReused",
         [](Harness& h) {
             h.Start(0, 1, 1, 10);
             h.Start(1, 1, 2, 10);
             h.Start(2, 1, 3, 10);
             h.got.push_back(TmrClear(&h.pool, 1, 2));
             h.got.push_back(TmrClear(&h.pool, 1, 2));
             h.Start(3, 2, 1, 50);
         },
         {},
         {},
         nullptr,
         {TRUE, FALSE},
         {Slot{0, 10, 1, 1, 0}, Slot{3, 50, 2, 1, 0}, Slot{2, 10, 1, 3, 0}, kFreeSlot}},

        // Lookups take the lowest-index match.
        {"DuplicateKeysLowestIndexFirst",
         [](Harness& h) {
             h.Start(0, 1, 1, 10);
             h.Start(1, 1, 1, 20);
             h.got.push_back(TmrRestart(&h.pool, 1, 1, 30));
             h.got.push_back(TmrGetCount(&h.pool, 1, 1));
             h.got.push_back(TmrClear(&h.pool, 1, 1));
             h.got.push_back(TmrGetCount(&h.pool, 1, 1));
         },
         {},
         {},
         nullptr,
         {TRUE, 1, TRUE, 0},
         {kFreeSlot, Slot{1, 20, 1, 1, 0}, kFreeSlot, kFreeSlot}},

        {"AbsentTimer",
         [](Harness& h) {
             h.Start(0, 1, 1, 10);
             h.got.push_back(TmrClear(&h.pool, 1, 2));
             h.got.push_back(TmrRestart(&h.pool, 2, 1, 5));
             h.got.push_back(TmrGetCount(&h.pool, 2, 1));
             h.got.push_back(TmrIsRunning(&h.pool, 2, 1));
             h.got.push_back(TmrClearAllOfOwner(&h.pool, 2));
         },
         {},
         {},
         nullptr,
         {FALSE, FALSE, 0, FALSE, FALSE},
         {Slot{0, 10, 1, 1, 0}, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"ClearOwnKeysInsideCallbackRefused",
         [](Harness& h) {
             h.Start(0, 1, 1, 0);
             OnFire(h, 0, FALSE, [](Harness& hh) { hh.got.push_back(TmrClear(&hh.pool, 1, 1)); });
         },
         {10},
         {{1, 0, 0, 0}},
         nullptr,
         {FALSE},
         {Slot{0, 0, 1, 1, 0}, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"ClearOwnKeysInsideCallbackFreesLowerDuplicate",
         [](Harness& h) {
             h.Start(0, 1, 1, 100);
             h.Start(1, 1, 1, 0);
             OnFire(h, 1, FALSE, [](Harness& hh) { hh.got.push_back(TmrClear(&hh.pool, 1, 1)); });
         },
         {10},
         {{0, 1, 0, 0}},
         nullptr,
         {TRUE},
         {kFreeSlot, Slot{1, 0, 1, 1, 0}, kFreeSlot, kFreeSlot}},

        {"ClearOwnKeysInsideCallbackFreesHigherDuplicate",
         [](Harness& h) {
             h.Start(0, 1, 1, 0);
             h.Start(1, 1, 1, 0);
             OnFire(h, 0, TRUE, [](Harness& hh) { hh.got.push_back(TmrClear(&hh.pool, 1, 1)); });
         },
         {10},
         {{1, 0, 0, 0}},
         nullptr,
         {TRUE},
         {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot}},

        // Outside a tick nothing is protected: the entry that fired last clears.
        {"LastFiredEntryClearsAfterTick",
         [](Harness& h) {
             h.Start(0, 1, 1, 100);
             h.Start(1, 1, 2, 0);
             h.probes[1].result = FALSE;
         },
         {10},
         {{0, 1, 0, 0}},
         [](Harness& h) {
             h.got.push_back(TmrClear(&h.pool, 1, 2));
             h.got.push_back(TmrClearAllOfOwner(&h.pool, 1));
         },
         {TRUE, TRUE},
         {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"RestartInsideCallbackReloadsAndCounts",
         [](Harness& h) {
             h.Start(0, 1, 1, 0);
             OnFire(h, 0, FALSE, [](Harness& hh) {
                 hh.got.push_back(TmrRestart(&hh.pool, 1, 1, 30));
                 hh.got.push_back(TmrGetCount(&hh.pool, 1, 1));
             });
         },
         {10, 10, 10, 10},
         {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}},
         nullptr,
         {TRUE, 1, TRUE, 2},
         {Slot{0, 30, 1, 1, 2}, kFreeSlot, kFreeSlot, kFreeSlot}},

        // An expired entry that was kept runs while its remaining time is not 0.
        {"IsRunningOnExpiredKeptEntry",
         [](Harness& h) {
             h.Start(0, 1, 1, 5);
             h.Start(1, 1, 2, 0);
             h.probes[0].result = FALSE;
             h.probes[1].result = FALSE;
             h.Start(2, 1, 3, 15);
         },
         {10},
         {{1, 1, 0, 0}},
         [](Harness& h) {
             h.got.push_back(TmrIsRunning(&h.pool, 1, 1));
             h.got.push_back(TmrIsRunning(&h.pool, 1, 2));
             h.got.push_back(TmrIsRunning(&h.pool, 1, 3));
         },
         {TRUE, FALSE, TRUE},
         {Slot{0, 5, 1, 1, 0}, Slot{1, 0, 1, 2, 0}, Slot{2, 5, 1, 3, 0}, kFreeSlot}},

        // Entries a callback starts above itself are reached in the same tick.
        {"StartedAboveRunsSameTick",
         [](Harness& h) {
             h.Start(0, 1, 1, 0);
             OnFire(h, 0, TRUE, [](Harness& hh) {
                 hh.Start(1, 1, 2, 0);
                 hh.Start(2, 1, 3, 25);
             });
         },
         {10},
         {{1, 1, 0, 0}},
         nullptr,
         {},
         {kFreeSlot, kFreeSlot, Slot{2, 15, 1, 3, 0}, kFreeSlot}},

        // ... and those it starts below wait for the next tick.
        {"StartedBelowWaitsForNextTick",
         [](Harness& h) {
             h.Start(0, 1, 1, 100);
             h.Start(1, 1, 2, 0);
             OnFire(h, 1, TRUE, [](Harness& hh) {
                 TmrClear(&hh.pool, 1, 1);
                 hh.Start(2, 1, 3, 0);
             });
         },
         {10},
         {{0, 1, 0, 0}},
         nullptr,
         {},
         {Slot{2, 0, 1, 3, 0}, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"FreedAboveIsSkipped",
         [](Harness& h) {
             h.Start(0, 1, 1, 0);
             h.Start(1, 2, 1, 0);
             h.Start(2, 2, 2, 0);
             OnFire(h, 0, TRUE, [](Harness& hh) {
                 hh.got.push_back(TmrClear(&hh.pool, 2, 1));
                 hh.got.push_back(TmrClearAllOfOwner(&hh.pool, 2));
             });
         },
         {10},
         {{1, 0, 0, 0}},
         nullptr,
         {TRUE, TRUE},
         {kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot}},

        {"ClearAllOfOwnerSparesRunningEntry",
         [](Harness& h) {
             h.Start(0, 7, 1, 100);
             h.Start(1, 7, 2, 0);
             h.Start(2, 8, 1, 0);
             h.Start(3, 7, 3, 0);
             OnFire(h, 1, FALSE, [](Harness& hh) { hh.got.push_back(TmrClearAllOfOwner(&hh.pool, 7)); });
         },
         {10, 10},
         {{0, 1, 1, 0}, {0, 2, 1, 0}},
         nullptr,
         {TRUE, FALSE},
         {kFreeSlot, Slot{1, 0, 7, 2, 0}, kFreeSlot, kFreeSlot}},
    };
}

class TmrPoolRules : public testing::TestWithParam<Case> {};

TEST_P(TmrPoolRules, FiresAnswersAndEntries)
{
    const Case& c = GetParam();
    Harness h;
    c.setup(h);
    for (size_t t = 0; t < c.ticks.size(); ++t) {
        TmrTick(&h.pool, c.ticks[t]);
        EXPECT_EQ(h.Fired(), c.fired[t]) << "after tick " << t + 1;
    }
    if (c.after) c.after(h);
    EXPECT_EQ(h.got, c.got);
    for (ULONG i = 0; i < kEntries; ++i) {
        const TmrEntry& e = h.entries[i];
        const Slot& s = c.slots[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        if (s.probe == kFree) {
            EXPECT_EQ(e.Callback, nullptr);
            EXPECT_EQ(e.Context, nullptr);
        } else {
            EXPECT_EQ(e.Callback, &Harness::Fire);
            EXPECT_EQ(e.Context, &h.probes[s.probe]);
        }
        EXPECT_EQ(e.Remaining, s.remaining);
        EXPECT_EQ(e.Key1, s.key1);
        EXPECT_EQ(e.Key2, s.key2);
        EXPECT_EQ(e.RestartCount, s.restarts);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TmrPoolRules, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A callback that rebuilds the pool (an adapter reset) ends the tick's pass: the timers
// it starts afterwards belong to the new pool, including the one that reuses the
// running index, and the entries above it are no longer walked.
TEST(TmrPoolReinit, TimersStartedAfterReinitInsideCallbackSurviveTick)
{
    Harness h;
    h.Start(0, 1, 1, 100);
    h.Start(1, 1, 2, 0);
    h.Start(2, 1, 3, 0);
    OnFire(h, 1, TRUE, [](Harness& hh) {
        TmrInit(&hh.pool, hh.entries, kEntries);
        hh.got.push_back(hh.Start(2, 5, 1, 0));  // index 0
        hh.got.push_back(hh.Start(3, 5, 2, 0));  // index 1, the running index
        hh.got.push_back(hh.Start(0, 5, 3, 0));  // index 2, above the running index
    });

    TmrTick(&h.pool, 10);
    EXPECT_EQ(h.Fired(), (std::array<int, kProbes>{0, 1, 0, 0}));
    EXPECT_EQ(h.got, (std::vector<int>{TRUE, TRUE, TRUE}));
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(h.entries[i].Callback, &Harness::Fire) << "entry " << i;
        EXPECT_EQ(h.entries[i].Key1, 5u) << "entry " << i;
        EXPECT_EQ(h.entries[i].Key2, i + 1) << "entry " << i;
    }
    EXPECT_EQ(h.entries[3].Callback, nullptr);

    // The tick left no running index behind: the new timer at index 1 clears.
    EXPECT_TRUE(TmrClear(&h.pool, 5, 2));

    TmrTick(&h.pool, 10);
    EXPECT_EQ(h.Fired(), (std::array<int, kProbes>{1, 1, 1, 0}));
    for (const TmrEntry& e : h.entries) EXPECT_EQ(e.Callback, nullptr);
}

// A callback that keeps its own timer going reloads its running entry; outside a tick,
// or for another timer's keys, the pool is searched as by TmrRestart.
// Clearing every timer of two keys in one pass: the others stay, a running one stays, and
// the pool's top comes down past what was cleared at its end.
TEST(TmrPoolClearEvery, ClearsEachTimerOfTheKeysButARunningOne)
{
    Harness h;
    h.Start(0, 7, 1, 100);  // index 0
    h.Start(1, 7, 2, 100);  // index 1
    h.Start(2, 7, 1, 100);  // index 2: the keys twice
    EXPECT_TRUE(TmrClearEvery(&h.pool, 7, 1));
    EXPECT_EQ(h.entries[0].Callback, nullptr);
    EXPECT_NE(h.entries[1].Callback, nullptr) << "other keys stay";
    EXPECT_EQ(h.entries[2].Callback, nullptr);
    EXPECT_EQ(h.pool.Top, 2u) << "top comes down past the cleared end";
    EXPECT_FALSE(TmrClearEvery(&h.pool, 7, 1)) << "none left";

    // From inside its own callback the running entry is not cleared; another of the keys is.
    h.Start(0, 8, 5, 0);   // index 0: runs now
    h.Start(3, 8, 5, 50);  // index 2
    OnFire(h, 0, TRUE, [](Harness& hh) { hh.got.push_back(TmrClearEvery(&hh.pool, 8, 5)); });
    TmrTick(&h.pool, 10);
    EXPECT_EQ(h.got, (std::vector<int>{TRUE}));
    EXPECT_EQ(h.entries[2].Callback, nullptr);
    EXPECT_EQ(h.Fired(), (std::array<int, kProbes>{1, 0, 0, 0}));
}

TEST(TmrPoolRestartRunning, ReloadsTheRunningEntryElseSearches)
{
    Harness h;
    h.Start(0, 7, 1, 0);   // index 0
    h.Start(1, 7, 2, 0);   // index 1: keeps itself going
    h.Start(2, 7, 3, 50);  // index 2
    OnFire(h, 1, FALSE, [](Harness& hh) {
        hh.got.push_back(TmrRestartRunning(&hh.pool, 7, 2, 30));
        hh.got.push_back(TmrRestartRunning(&hh.pool, 7, 3, 80));  // another timer: found by search
        hh.got.push_back(TmrRestartRunning(&hh.pool, 7, 9, 80));  // no such timer
    });
    TmrTick(&h.pool, 10);
    EXPECT_EQ(h.got, (std::vector<int>{TRUE, TRUE, FALSE}));
    EXPECT_EQ(h.entries[1].Remaining, 30u);
    EXPECT_EQ(h.entries[1].RestartCount, 1u);
    EXPECT_EQ(h.entries[2].Remaining, 80u - 10u) << "reloaded, then ticked";
    EXPECT_EQ(h.entries[2].RestartCount, 1u);
    EXPECT_EQ(h.entries[0].Callback, nullptr) << "the first one ended";

    TmrTick(&h.pool, 20);
    EXPECT_EQ(h.Fired(), (std::array<int, kProbes>{1, 1, 0, 0})) << "reloaded to 30 ms: not yet due";
    TmrTick(&h.pool, 10);
    EXPECT_EQ(h.Fired(), (std::array<int, kProbes>{1, 2, 0, 0}));

    // Outside a tick there is no running entry: the search finds it.
    EXPECT_TRUE(TmrRestartRunning(&h.pool, 7, 2, 500));
    EXPECT_EQ(h.entries[1].Remaining, 500u);
    EXPECT_FALSE(TmrRestartRunning(&h.pool, 8, 2, 500));
}

// A pool's time is the milliseconds it has ticked: its callbacks see their own tick in
// it, and a rebuild does not turn it back.
TEST(TmrPoolNow, CountsTheMillisecondsTickedThroughARebuild)
{
    Harness h;
    ULONG seen = 0;
    h.Start(0, 1, 1, 20);
    h.probes[0].onFire = [&seen](Harness& hh) {
        seen = TmrNow(&hh.pool);
        return TRUE;
    };
    TmrTick(&h.pool, 10);
    TmrTick(&h.pool, 10);
    EXPECT_EQ(seen, 20u);
    TmrInit(&h.pool, h.entries, kEntries);
    EXPECT_EQ(TmrNow(&h.pool), 20u);
    TmrTick(&h.pool, 15);
    EXPECT_EQ(TmrNow(&h.pool), 35u);
}

struct FileNameCase {
    const char* path;
    size_t nameAt;  // offset of the expected result within path
};

void PrintTo(const FileNameCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class TraceFileNameTest : public testing::TestWithParam<FileNameCase> {};

TEST_P(TraceFileNameTest, PointsAfterLastSeparator)
{
    const FileNameCase& c = GetParam();
    EXPECT_EQ(TraceFileName(c.path), c.path + c.nameAt) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Paths, TraceFileNameTest,
                         testing::Values(FileNameCase{"d:\\vornet\\driver\\Common\\RSS_tmrs.c", 24},
                                         FileNameCase{"\\RSS_tmrs.c", 1},
                                         FileNameCase{"RSS_tmrs.c", 0},
                                         FileNameCase{"Common\\", 7},
                                         FileNameCase{"", 0},
                                         FileNameCase{"driver/Common/RSS_tmrs.cpp", 14},
                                         FileNameCase{"d:\\src/Common\\RSS_tmrs.c", 14}));

#ifdef VORNET_WORK_COUNTS
// The pools' work count (the tests' budget of the driver's work holds it) is the same
// whatever order the same timers were started in, in a pool with holes: where the timers
// land, and so how far the starts' and ticks' walks go, is not counted.
TEST(TmrPoolWorkCount, SameWhateverOrderTheTimersStarted)
{
    constexpr ULONG kPool = 128, kHoles = 40, kLong = 40, kShort = 20;
    static TmrEntry entries[kPool];
    auto once = [](PVOID) -> BOOLEAN { return TRUE; };
    auto counted = [&](bool shortFirst) {
        TmrPool pool{};
        TmrInit(&pool, entries, kPool);
        const uint64_t before = WorkCounts.TimerStartsAndRuns;
        for (ULONG k = 0; k < kHoles; k++) TmrStart(&pool, 1, k, 60000, once, nullptr);
        for (ULONG k = 0; k < kHoles; k += 2) TmrClear(&pool, 1, k);
        auto startLong = [&] {
            for (ULONG k = 0; k < kLong; k++) TmrStart(&pool, 2, k, 60000, once, nullptr);
        };
        auto startShort = [&] {
            for (ULONG k = 0; k < kShort; k++) TmrStart(&pool, 3, k, 10 + 10 * (k % 4), once, nullptr);
        };
        if (shortFirst) {
            startShort();
            startLong();
        } else {
            startLong();
            startShort();
        }
        for (int t = 0; t < 10; t++) TmrTick(&pool, 10);
        return WorkCounts.TimerStartsAndRuns - before;
    };
    const uint64_t longFirst = counted(false);
    EXPECT_EQ(longFirst, uint64_t(kHoles + kLong + kShort + kShort));  // every start, each short timer's run
    EXPECT_EQ(counted(true), longFirst);
}
#endif

// The counter counts ticks of every pool, not milliseconds, and a tick's callbacks
// already see that tick counted.
TEST(TraceTickTest, CountsTicksOfAllPools)
{
    TraceResetTick();
    Harness a;
    Harness b;
    TmrEntry none[1]{};
    TmrPool empty{};
    TmrInit(&empty, none, 0);

    ULONG seen = 0;
    a.Start(0, 1, 1, 0);
    a.probes[0].onFire = [&seen](Harness&) {
        seen = TraceTick();
        return TRUE;
    };

    TmrTick(&a.pool, 1000);
    TmrTick(&b.pool, 10);
    TmrTick(&empty, 10);
    TmrTick(&a.pool, 10);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(TraceTick(), 4u);

    TraceResetTick();
    EXPECT_EQ(TraceTick(), 0u);
}

// The pool against a plain model of its rules (every search a walk from index 0, the lowest
// index first), under a long run of starts, clears, restarts, queries and ticks whose
// callbacks start, clear and restart timers themselves. Many owners share the pool's owner
// buckets and some timers have their keys twice, so a bucket or a free-entry mark kept
// wrong shows as a different answer, a different entry or a different callback run.
namespace model {

struct Entry {
    int timer = -1;  // the model's timer number; -1: free
    ULONG remaining = 0;
    ULONG_PTR key1 = 0;
    ULONG key2 = 0;
    ULONG restarts = 0;
};

constexpr ULONG kCount = 96;

struct Pool {
    std::vector<Entry> e = std::vector<Entry>(kCount);
    LONG running = -1;

    LONG Find(ULONG_PTR k1, ULONG k2, LONG skip) const
    {
        for (ULONG i = 0; i < kCount; i++)
            if (e[i].timer >= 0 && e[i].key1 == k1 && e[i].key2 == k2 && (LONG)i != skip) return (LONG)i;
        return -1;
    }
    LONG Start(int timer, ULONG_PTR k1, ULONG k2, ULONG ms)
    {
        for (ULONG i = 0; i < kCount; i++)
            if (e[i].timer < 0) {
                e[i] = Entry{timer, ms, k1, k2, 0};
                return (LONG)i;
            }
        return -1;
    }
    BOOLEAN Clear(ULONG_PTR k1, ULONG k2)
    {
        LONG i = Find(k1, k2, running);
        if (i < 0) return FALSE;
        e[i] = Entry{};
        return TRUE;
    }
    BOOLEAN ClearEvery(ULONG_PTR k1, ULONG k2)
    {
        BOOLEAN any = FALSE;
        LONG i;
        while ((i = Find(k1, k2, running)) >= 0) {
            e[i] = Entry{};
            any = TRUE;
        }
        return any;
    }
    BOOLEAN ClearAllOfOwner(ULONG_PTR k1)
    {
        BOOLEAN any = FALSE;
        for (ULONG i = 0; i < kCount; i++)
            if (e[i].timer >= 0 && e[i].key1 == k1 && (LONG)i != running) {
                e[i] = Entry{};
                any = TRUE;
            }
        return any;
    }
    BOOLEAN Restart(ULONG_PTR k1, ULONG k2, ULONG ms)
    {
        LONG i = Find(k1, k2, -1);
        if (i < 0) return FALSE;
        e[i].remaining = ms;
        e[i].restarts++;
        return TRUE;
    }
};

// A small deterministic generator: the run is the same on every machine.
struct Random {
    uint32_t x = 2463534242u;
    uint32_t Next(uint32_t n)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    }
};

// Owners as the driver's are: objects at addresses some hundreds of bytes apart.
ULONG_PTR Owner(uint32_t n) { return 0x10000 + (ULONG_PTR)n * 320; }

// What one timer's callback does, the same for the pool and the model.
struct Action {
    int op;  // 0 nothing, 1 start, 2 clear, 3 restart, 4 clear every, 5 clear all of the owner,
             // 6 clear repeated
    ULONG_PTR key1;
    ULONG key2;
    ULONG ms;
    BOOLEAN result;  // the callback's answer: TRUE ends the timer
};

struct Run {
    TmrPool pool{};
    TmrEntry entries[kCount]{};
    Pool model;
    std::vector<Action> actions;  // by timer number
    std::vector<int> firedPool, firedModel;
    std::vector<int> answersPool, answersModel;
    int timers = 0;
    Random rnd;

    struct Ctx {
        Run* run;
        int timer;
    };
    std::vector<Ctx*> contexts;
    ~Run()
    {
        for (Ctx* c : contexts) delete c;
    }

    Action Draw()
    {
        Action a{};
        a.op = (int)rnd.Next(7);
        a.key1 = Owner(rnd.Next(24));
        a.key2 = rnd.Next(3);
        a.ms = 10 * rnd.Next(4);
        a.result = rnd.Next(4) == 0 ? FALSE : TRUE;
        return a;
    }

    static BOOLEAN FirePool(PVOID context)
    {
        Ctx* c = (Ctx*)context;
        c->run->firedPool.push_back(c->timer);
        const Action a = c->run->actions[c->timer];
        c->run->DoPool(a, c->timer);
        return a.result;
    }

    int NewTimer(const Action& parent)
    {
        (void)parent;
        actions.push_back(Draw());
        contexts.push_back(new Ctx{this, timers});
        return timers++;
    }

    // An operation on the pool; its answer is recorded. Timer numbers of starts are the
    // same in both (drawn once, in the pool's run, and replayed on the model).
    std::vector<int> startedByPool;
    void DoPool(const Action& a, int)
    {
        switch (a.op) {
        case 1: {
            int t = NewTimer(a);
            startedByPool.push_back(t);
            answersPool.push_back(TmrStart(&pool, a.key1, a.key2, a.ms, FirePool, contexts[t]));
            break;
        }
        case 2: answersPool.push_back(TmrClear(&pool, a.key1, a.key2)); break;
        case 3: answersPool.push_back(TmrRestart(&pool, a.key1, a.key2, a.ms)); break;
        case 4: answersPool.push_back(TmrClearEvery(&pool, a.key1, a.key2)); break;
        case 5: answersPool.push_back(TmrClearAllOfOwner(&pool, a.key1)); break;
        case 6: answersPool.push_back(TmrClearRepeated(&pool, a.key1, a.key2)); break;
        default: break;
        }
    }
    size_t replayed = 0;
    void DoModel(const Action& a)
    {
        switch (a.op) {
        case 1: answersModel.push_back(model.Start(startedByPool[replayed++], a.key1, a.key2, a.ms) >= 0); break;
        case 2: answersModel.push_back(model.Clear(a.key1, a.key2)); break;
        case 3: answersModel.push_back(model.Restart(a.key1, a.key2, a.ms)); break;
        case 4: answersModel.push_back(model.ClearEvery(a.key1, a.key2)); break;
        case 5: answersModel.push_back(model.ClearAllOfOwner(a.key1)); break;
        case 6: answersModel.push_back(model.ClearEvery(a.key1, a.key2)); break;  // TmrClear until none
        default: break;
        }
    }
    void TickModel(ULONG elapsed)
    {
        for (ULONG i = 0; i < kCount; i++) {
            Entry& x = model.e[i];
            if (x.timer < 0) continue;
            if (x.remaining > elapsed) {
                x.remaining -= elapsed;
                continue;
            }
            model.running = (LONG)i;
            int t = x.timer;
            firedModel.push_back(t);
            DoModel(actions[t]);
            if (actions[t].result == TRUE) model.e[i] = Entry{};
        }
        model.running = -1;
    }

    void Compare(const std::string& when)
    {
        ASSERT_EQ(answersPool, answersModel) << when;
        ASSERT_EQ(firedPool, firedModel) << when;
        // Between ticks the searches' bounds are exact: Top one past the last entry in use,
        // and no free entry below FirstFree.
        ULONG top = 0, firstFree = kCount;
        for (ULONG i = 0; i < kCount; i++) {
            if (model.e[i].timer >= 0) top = i + 1;
            if (model.e[i].timer < 0 && firstFree == kCount) firstFree = i;
        }
        ASSERT_EQ(pool.Top, top) << when;
        ASSERT_LE(pool.FirstFree, firstFree) << when;
        for (ULONG i = 0; i < kCount; i++) {
            const TmrEntry& p = entries[i];
            const Entry& m = model.e[i];
            SCOPED_TRACE(when + ", entry " + std::to_string(i));
            ASSERT_EQ(p.Callback != NULL, m.timer >= 0);
            if (m.timer >= 0) {
                ASSERT_EQ(((Ctx*)p.Context)->timer, m.timer);
            }
            ASSERT_EQ(p.Remaining, m.remaining);
            ASSERT_EQ(p.Key1, m.key1);
            ASSERT_EQ(p.Key2, m.key2);
            ASSERT_EQ(p.RestartCount, m.restarts);
            ASSERT_EQ(TmrGetCount(&pool, p.Key1, p.Key2),
                      m.timer < 0 ? 0u : model.e[model.Find(m.key1, m.key2, -1)].restarts);
        }
    }
};

}  // namespace model

TEST(TmrPoolModel, EveryAnswerEntryAndCallbackAsThePlainRulesHaveThem)
{
    model::Run r;
    TmrInit(&r.pool, r.entries, model::kCount);
    for (int step = 0; step < 4000; step++) {
        const std::string when = "step " + std::to_string(step);
        if (r.rnd.Next(5) == 0) {
            ULONG elapsed = 10 * (1 + r.rnd.Next(2));
            TmrTick(&r.pool, elapsed);
            r.TickModel(elapsed);
        } else {
            model::Action a = r.Draw();
            if (a.op == 0) a.op = 1;  // outside a tick: start rather than nothing
            r.DoPool(a, -1);
            r.DoModel(a);
        }
        r.Compare(when);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(r.firedPool.size(), 500u) << "the run fires timers";
}

}  // namespace
