// The work the driver and the simulator do, in exact counts: register accesses, driver
// entries and scheduler events per simulated second (or per ISDN call), held to a stored
// budget with a quarter to spare. The counts do not depend on the machine or the build,
// so a case fails only when a change makes the road do more work (or stops it working:
// less than half the budget's figure is a broken road, not a saving).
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

namespace {

std::string config(const std::string& name)
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Work {
    uint64_t accesses = 0, entries = 0, events = 0;
};

Work counts(plat::Host& h) { return {h.ndis().register_accesses, h.ndis().driver_entries, h.sched.events_run()}; }

Work operator-(const Work& a, const Work& b) { return {a.accesses - b.accesses, a.entries - b.entries, a.events - b.events}; }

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
    h.run_for(plat::ms(14000));
    if (traffic) {
        EXPECT_EQ(job.traffic()->connected_calls(), calls_up) << "every call of the plan up";
    }
    const Work before = counts(h);
    h.run_for(plat::ms(1000) * seconds);
    Work w = counts(h) - before;
    if (traffic) {
        EXPECT_EQ(job.traffic()->connected_calls(), calls_up) << "and still up";
    }
    const rig::Summary end = job.finish();
    EXPECT_TRUE(end.halted_clean) << rig::to_table(end);
    return {w.accesses / seconds, w.entries / seconds, w.events / seconds};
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
    Work before = counts(h);
    h.run_for(plat::ms(1000));
    const Work idle = counts(h) - before;
    before = counts(h);
    const plat::VTime start = h.now();
    auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
    EXPECT_TRUE(rig::run_until(h, [&] { return l->ChannelState == CHANNEL_STATE_ACTIVE; }, plat::ms(500)))
        << "the call connected";
    if (key) net->clear_call(*key);
    EXPECT_TRUE(rig::run_until(h, [&] { return l->ThisBChannel == nullptr; }, plat::ms(500))) << "and cleared";
    h.run_until(start + plat::ms(1000));
    const Work call = counts(h) - before;
    const rig::Summary end = job.finish();
    EXPECT_TRUE(end.halted_clean) << rig::to_table(end);
    return call - idle;
}

TEST(WorkBudget, RegisterAccessesEntriesAndEventsStayWithinTheirBudget)
{
    struct Case {
        const char* name;
        std::function<Work()> measure;
        Work budget;  // as measured when the budget was set
    };
    const Case cases[] = {
        {"default board idle, per simulated second", [] { return per_second("", false, false, 0, 2); },
         {8045, 100, 1102}},
        {"four-line board at full load, per simulated second",
         [] { return per_second(config("four-line.reg"), true, true, 100, 2); }, {137373, 5213, 7321}},
        {"one T1 at full load, per simulated second", [] { return per_second("", true, true, 23, 2); },
         {8044, 1132, 2235}},
        {"one ISDN call set up, connected and cleared", per_isdn_call, {25, 6, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Work w = c.measure();
        std::printf("%s: %llu register accesses, %llu driver entries, %llu scheduler events\n", c.name,
                    (unsigned long long)w.accesses, (unsigned long long)w.entries, (unsigned long long)w.events);
        const std::pair<const char*, std::pair<uint64_t, uint64_t>> figures[] = {
            {"register accesses", {w.accesses, c.budget.accesses}},
            {"driver entries", {w.entries, c.budget.entries}},
            {"scheduler events", {w.events, c.budget.events}},
        };
        for (const auto& [what, f] : figures) {
            const auto [now, budget] = f;
            EXPECT_LE(now, budget + budget / 4) << what << ": budget " << budget;
            EXPECT_GE(now, budget / 2) << what << ": budget " << budget;
        }
    }
}

}  // namespace
