// The work the driver and the simulator do, in exact counts: register accesses, driver
// entries and scheduler events, and the driver's own work counts (timers started and run
// by its pools, packet-ring entries whose descriptor it examined, ISDN event-queue
// positions its searches of the queue read), per simulated second (or per ISDN call),
// held to a stored budget. The driver keeps its counts only in a tree built with the
// tests (VORNET_WORK_COUNTS). The counts do not depend
// on the machine or the build and repeat exactly, so the budget is tight: a change that
// makes the road do more work fails it, and one that does less (or stops the road
// working) fails it too until the budget is taken again. The figures are only taken from
// a road that did its work: every call of the plan up, its frames verified both ways,
// nothing refused, lost or corrupt. Work none of these counts (a loop of its own, how far
// a timer pool's walks go) shows only in instructions: bench/instr_budget.py holds them
// in a Release tree (ctest -L instructions).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/far/isdn_network.h"
#include "sim/far/q931.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

std::string config(const std::string& name)
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Work {
    uint64_t accesses = 0, entries = 0, events = 0, timers = 0, ring_entries = 0, isdn_slots = 0, frames_verified = 0;
};

Work counts(rig::MainJob& job)
{
    plat::Host& h = job.rig().host;
    const rig::DriverWork d = rig::view_work(job.adapter());
    return {h.ndis().register_accesses,
            h.ndis().driver_entries,
            h.sched.events_run(),
            d.timer_starts_and_runs,
            d.ring_entries_examined,
            d.isdn_event_slots,
            job.traffic() ? job.traffic()->total_data().frames_verified : 0};
}

Work operator-(const Work& a, const Work& b)
{
    return {a.accesses - b.accesses,         a.entries - b.entries,       a.events - b.events,
            a.timers - b.timers,             a.ring_entries - b.ring_entries, a.isdn_slots - b.isdn_slots,
            a.frames_verified - b.frames_verified};
}

Work per(const Work& w, unsigned n)
{
    return {w.accesses / n,     w.entries / n,    w.events / n,         w.timers / n,
            w.ring_entries / n, w.isdn_slots / n, w.frames_verified / n};
}

// The data road of the whole run did its work: frames crossed, each verified, none
// refused, lost or corrupt.
void expect_data_road_worked(const rig::DataCounters& d)
{
    EXPECT_GT(d.frames_verified, 0u) << "frames verified";
    EXPECT_EQ(d.sends_refused, 0u) << "sends refused";
    EXPECT_EQ(d.bytes_lost, 0u) << "bytes lost";
    EXPECT_EQ(d.frames_corrupt, 0u) << "frames corrupt";
    EXPECT_EQ(d.frames_received, d.frames_verified) << "every frame received verified";
}

// Per simulated second over `seconds` once the run has settled (lines up, processors
// booted, every call of the plan connected).
Work per_second(const std::string& config_text, bool traffic, bool full_load, size_t calls_up, unsigned seconds)
{
    rig::MainJob job;
    rig::RunOptions o;
    if (!config_text.empty()) o.config_text = config_text;
    o.firmware = sim::fw::default_image();
    o.traffic = traffic;
    o.plan.full_load = full_load;
    o.port_calls = false;  // a steady load: the COM ports' calls come and go
    std::string e;
    EXPECT_TRUE(job.start(o, &e)) << e;
    if (!e.empty()) return {};
    plat::Host& h = job.rig().host;
    h.run_for(plat::ms(30000));  // the modem calls wait out the pumps' boot after line-up
    if (traffic) {
        EXPECT_EQ(job.traffic()->connected_calls(), calls_up) << "every call of the plan up";
    }
    const Work before = counts(job);
    h.run_for(plat::ms(1000) * seconds);
    const Work w = counts(job) - before;
    if (traffic) {
        EXPECT_EQ(job.traffic()->connected_calls(), calls_up) << "and still up";
        expect_data_road_worked(job.traffic()->total_data());
    }
    const rig::Summary end = job.finish();
    EXPECT_TRUE(end.halted_clean) << rig::to_table(end);
    if (traffic) expect_data_road_worked(end.data);
    return per(w, seconds);
}

// One ISDN data call offered by the network, answered by a Link the driver owns,
// connected and cleared, less the same second idle.
Work per_isdn_call()
{
    rig::MainJob job;
    rig::RunOptions o;
    o.traffic = false;
    std::string e;
    EXPECT_TRUE(job.start(o, &e)) << e;
    if (!e.empty()) return {};
    plat::Host& h = job.rig().host;
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    Adapter* a = rig::Rig::driver_adapter(job.adapter());
    EXPECT_TRUE(rig::run_until(h, [&] { return net->link_up(); }, plat::ms(5000)));
    Link* l = nullptr;
    rig::with_adapter_lock(a, [&] { l = LinkAcquire(a, 0, 0, 2, OWNER_DRIVER); });
    h.run_for(plat::ms(1000));
    Work before = counts(job);
    h.run_for(plat::ms(1000));
    const Work idle = counts(job) - before;
    before = counts(job);
    const plat::VTime start = h.now();
    auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
    EXPECT_TRUE(rig::run_until(h, [&] { return l->ChannelState == CHANNEL_STATE_ACTIVE; }, plat::ms(500)))
        << "the call connected";
    if (key) net->clear_call(*key);
    EXPECT_TRUE(rig::run_until(h, [&] { return l->ThisBChannel == nullptr; }, plat::ms(500))) << "and cleared";
    h.run_until(start + plat::ms(1000));
    const Work call = counts(job) - before;
    const rig::Summary end = job.finish();
    EXPECT_TRUE(end.halted_clean) << rig::to_table(end);
    return call - idle;
}

TEST(WorkBudget, WorkCountsStayAtTheirBudget)
{
#ifndef VORNET_WORK_COUNTS
    GTEST_SKIP() << "the driver keeps no work counts in this tree (VORNET_WORK_COUNTS is off)";
#endif
    struct Case {
        const char* name;
        std::function<Work()> measure;
        Work budget;  // as measured when the budget was set
    };
    const Case cases[] = {
        {"default board idle, per simulated second", [] { return per_second("", false, false, 0, 2); },
         {8044, 100, 1102, 794, 400, 0, 0}},
        {"four-line board at full load, per simulated second",
         [] { return per_second(config("four-line.reg"), true, true, 100, 2); },
         {137192, 5206, 7314, 21325, 50104, 0, 8904}},
        {"one T1 at full load, per simulated second", [] { return per_second("", true, true, 23, 2); },
         {8045, 1131, 2233, 5395, 11663, 0, 2063}},
        {"one ISDN call set up, connected and cleared", per_isdn_call, {25, 6, 15, 14, 16, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Work w = c.measure();
        std::printf("%s: {%llu, %llu, %llu, %llu, %llu, %llu, %llu} (register accesses, driver entries, scheduler "
                    "events, timers started and run, ring entries examined, ISDN event-queue positions read, frames "
                    "verified)\n",
                    c.name, (unsigned long long)w.accesses, (unsigned long long)w.entries,
                    (unsigned long long)w.events, (unsigned long long)w.timers, (unsigned long long)w.ring_entries,
                    (unsigned long long)w.isdn_slots, (unsigned long long)w.frames_verified);
        const std::pair<const char*, std::pair<uint64_t, uint64_t>> figures[] = {
            {"register accesses", {w.accesses, c.budget.accesses}},
            {"driver entries", {w.entries, c.budget.entries}},
            {"scheduler events", {w.events, c.budget.events}},
            {"timers started and run", {w.timers, c.budget.timers}},
            {"ring entries examined", {w.ring_entries, c.budget.ring_entries}},
            {"ISDN event-queue positions read", {w.isdn_slots, c.budget.isdn_slots}},
            {"frames verified", {w.frames_verified, c.budget.frames_verified}},
        };
        for (const auto& [what, f] : figures) {
            const auto [now, budget] = f;
            EXPECT_LE(now, budget + budget / 50 + 1) << what << ": budget " << budget;
            EXPECT_GE(now + budget / 50 + 1, budget) << what << ": budget " << budget;
        }
    }
}

}  // namespace
