// The stretches scripts/bench.sh counts instructions of under callgrind (started with
// --instr-atstart=no; only the stretch itself is instrumented, bring-up is not), and the
// test of the instruction budget holds:
//   full N    the four-line board with a data call on every B channel: N simulated seconds
//             once every call is up;
//   calls N   N one-second windows, each with one ISDN data call offered by the network,
//             answered by a Link the driver owns, connected and cleared by the network;
//   idle N    the same N windows without the call (what `calls` costs apart from the call).
// A stretch that did its work prints what it did and the exact counts of the stretch, and
// ends with status 0. One that did not (a call not up, not connected or not cleared; at
// full load a frame not verified, a send refused, a byte lost or corrupt; an unclean halt)
// prints no figure: it says why on stderr and ends with status 1, so a figure of a broken
// road is never taken.
// Without valgrind's headers the stretches run uninstrumented and the figures are not taken.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define INSTR_START() CALLGRIND_START_INSTRUMENTATION
#define INSTR_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define INSTR_START() ((void)0)
#define INSTR_STOP() ((void)0)
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/full_load.h"
#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

// The exact counts beside the instructions: the driver's entries and register accesses,
// the scheduler's events, and the driver's own work counts where it keeps them (a tree
// built with the tests: the plain Release build whose instructions are counted does not).
struct Counts {
    uint64_t entries, accesses, events;
    rig::DriverWork work;
};
Counts counts(rig::MainJob& job)
{
    plat::Host& h = job.rig().host;
    return {h.ndis().driver_entries, h.ndis().register_accesses, h.sched.events_run(), rig::view_work(job.adapter())};
}
void print_counts(const Counts& a, const Counts& b)
{
    auto line = [](const char* name, uint64_t before, uint64_t after) {
        std::printf("%s %llu\n", name, (unsigned long long)(after - before));
    };
    line("driver_entries", a.entries, b.entries);
    line("register_accesses", a.accesses, b.accesses);
    line("scheduler_events", a.events, b.events);
    if (!b.work.kept) return;
    line("timer_starts_and_runs", a.work.timer_starts_and_runs, b.work.timer_starts_and_runs);
    line("ring_entries_examined", a.work.ring_entries_examined, b.work.ring_entries_examined);
    line("isdn_event_slots", a.work.isdn_event_slots, b.work.isdn_event_slots);
}

int failed(const std::string& why)
{
    std::fprintf(stderr, "instr_runs: %s; no figure taken\n", why.c_str());
    return 1;
}

int full_load(unsigned seconds)
{
    rig::MainJob job;
    std::string e;
    if (!job.start(bench::full_load_options(), &e)) return failed(e);
    plat::Host& h = job.rig().host;
    h.run_for(plat::ms(30000));  // as main_job_bench: every call connected, modem calls too (after their boot wait)
    bench::FullLoadStretch stretch(job);
    const Counts c0 = counts(job);
    INSTR_START();
    h.run_for(plat::ms(1000) * seconds);
    INSTR_STOP();
    const Counts c1 = counts(job);
    if (std::string why = stretch.end(job); !why.empty()) return failed(why);
    std::printf("calls_up_before %u\ncalls_up %u\nframes_verified %llu\n", stretch.up_before, stretch.up_after,
                (unsigned long long)stretch.frames_verified);
    print_counts(c0, c1);
    return 0;
}

int isdn_calls(unsigned windows, bool with_call)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.traffic = false;
    std::string e;
    if (!job.start(o, &e)) return failed(e);
    plat::Host& h = job.rig().host;
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    Adapter* a = rig::Rig::driver_adapter(job.adapter());
    rig::run_until(h, [&] { return net->link_up(); }, plat::ms(5000));
    Link* l = nullptr;
    rig::with_adapter_lock(a, [&] { l = LinkAcquire(a, 0, 0, 2, OWNER_DRIVER); });
    h.run_for(plat::ms(1000));
    unsigned connected = 0, cleared = 0;
    const Counts c0 = counts(job);
    INSTR_START();
    for (unsigned i = 0; i < windows; i++) {
        const plat::VTime start = h.now();
        if (with_call) {
            auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
            rig::run_until(h, [&] { return l->ChannelState == CHANNEL_STATE_ACTIVE; }, plat::ms(500));
            if (l->ChannelState == CHANNEL_STATE_ACTIVE) connected++;
            if (key) net->clear_call(*key);
            rig::run_until(h, [&] { return l->ThisBChannel == nullptr; }, plat::ms(500));
            if (l->ThisBChannel == nullptr) cleared++;
        }
        h.run_until(start + plat::ms(1000));
    }
    INSTR_STOP();
    const Counts c1 = counts(job);
    const rig::Summary end = job.finish();
    const unsigned expect = with_call ? windows : 0;
    if (connected != expect || cleared != expect) {
        return failed(std::to_string(connected) + " calls connected and " + std::to_string(cleared) + " cleared of " +
                      std::to_string(expect));
    }
    if (!end.halted_clean) return failed("the halt was not clean");
    std::printf("connected %u\ncleared %u\n", connected, cleared);
    print_counts(c0, c1);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned n = argc == 3 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 0;
    if (argc == 3 && n > 0 && n <= 3600) {
        if (std::strcmp(argv[1], "full") == 0) return full_load(n);
        if (std::strcmp(argv[1], "calls") == 0) return isdn_calls(n, true);
        if (std::strcmp(argv[1], "idle") == 0) return isdn_calls(n, false);
    }
    std::fprintf(stderr, "usage: instr_runs full|calls|idle N\n");
    return 2;
}
