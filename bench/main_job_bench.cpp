// The main job's costs, each measured in this run (scripts/bench.sh counts the same
// stretches' instructions, by area, with bench/instr_runs):
//   whole process: the four-line board with a data call on every B channel, simulated
//     seconds per CPU second of the whole process (models, far ends, traffic, driver),
//     with the driver's entries and register accesses per simulated second;
//   ISDN call: the process's CPU for one data call offered, answered, connected and
//     cleared by the network, above what the same stretch of time costs idle.
// The timer-pool tick is in timer_pool_bench.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "bench/full_load.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"

namespace {

int64_t cpu_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Four lines at full load; after the calls are up, one simulated second per iteration.
// Beside the process's CPU time, the driver's work in exact counts (entries, register
// accesses). A stretch that did not do its work (checked as bench/instr_runs checks it:
// every call up before and after, frames verified, none refused, lost or corrupt, a clean
// halt) is an error, not a figure.
void BM_FullLoadFourLines(benchmark::State& state)
{
    rig::MainJob job;
    std::string e;
    if (!job.start(bench::full_load_options(), &e)) {
        state.SkipWithError(e.c_str());
        return;
    }
    plat::Host& h = job.rig().host;
    h.run_for(plat::ms(30000));  // lines up, processors booted, every call connected (modem calls too, after their boot wait)
    bench::FullLoadStretch stretch(job);
    if (stretch.up_before < bench::kFourLineCalls) {
        state.SkipWithError(("only " + std::to_string(stretch.up_before) + " calls up at full load").c_str());
        job.finish();
        return;
    }
    auto& ndis = h.ndis();
    const uint64_t entries0 = ndis.driver_entries, accesses0 = ndis.register_accesses;
    const plat::VTime step = plat::ms(1000);
    uint64_t sim_us = 0;
    int64_t process_ns = 0;
    for (auto _ : state) {
        int64_t t0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        h.run_for(step);
        process_ns += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - t0;
        sim_us += step;
    }
    const uint64_t entries = ndis.driver_entries - entries0, accesses = ndis.register_accesses - accesses0;
    if (std::string why = stretch.end(job); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const double sim_s = double(sim_us) / 1e6;
    state.counters["calls_up"] = double(stretch.up_after);
    state.counters["frames_verified"] = double(stretch.frames_verified);
    state.counters["sim_s_per_cpu_s"] = sim_s / (double(process_ns) / 1e9);
    state.counters["driver_entries_per_sim_s"] = double(entries) / sim_s;
    state.counters["register_accesses_per_sim_s"] = double(accesses) / sim_s;
}
BENCHMARK(BM_FullLoadFourLines)->Unit(benchmark::kMillisecond)->Iterations(30);

// One ISDN data call: offered by the network, answered by a Link the driver owns,
// connected, cleared by the network; no data. The process's CPU above the same stretch
// idle; a call that did not connect and clear is an error, not a figure.
void BM_IsdnCallSetupAndClear(benchmark::State& state)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.traffic = false;
    std::string e;
    if (!job.start(o, &e)) {
        state.SkipWithError(e.c_str());
        return;
    }
    plat::Host& h = job.rig().host;
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    Adapter* a = rig::Rig::driver_adapter(job.adapter());
    rig::run_until(h, [&] { return net->link_up(); }, plat::ms(5000));
    Link* l = nullptr;
    rig::with_adapter_lock(a, [&] { l = LinkAcquire(a, 0, 0, 2, OWNER_DRIVER); });
    const plat::VTime window = plat::ms(1000);
    int64_t call_ns = 0, idle_ns = 0;
    unsigned connected = 0, cleared = 0;
    for (auto _ : state) {
        // The same stretch idle, then with a call in it.
        int64_t t0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        h.run_for(window);
        idle_ns += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - t0;
        t0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        const plat::VTime start = h.now();
        auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
        rig::run_until(h, [&] { return l->ChannelState == CHANNEL_STATE_ACTIVE; }, plat::ms(500));
        if (l->ChannelState == CHANNEL_STATE_ACTIVE) connected++;
        if (key) net->clear_call(*key);
        rig::run_until(h, [&] { return l->ThisBChannel == nullptr; }, plat::ms(500));
        if (l->ThisBChannel == nullptr) cleared++;
        h.run_until(start + window);
        call_ns += cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - t0;
    }
    job.finish();
    if (connected != state.iterations() || cleared != state.iterations()) {
        state.SkipWithError((std::to_string(connected) + " of " + std::to_string(state.iterations()) +
                             " calls connected, " + std::to_string(cleared) + " cleared")
                                .c_str());
        return;
    }
    state.counters["calls_connected"] = double(connected);
    state.counters["process_us_per_call"] = (double(call_ns) - double(idle_ns)) / 1e3 / double(state.iterations());
}
BENCHMARK(BM_IsdnCallSetupAndClear)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
