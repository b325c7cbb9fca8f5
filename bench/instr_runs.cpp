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
#include <fstream>
#include <sstream>
#include <string>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

std::string four_line()
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/four-line.reg");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A data call on every B channel of the four-line board: 23 + 23 + 30 + 24.
constexpr unsigned kFourLineCalls = 100;

// The exact counts beside the instructions: the driver's entries and register accesses,
// the scheduler's events, and the driver's own work statistics.
struct Counts {
    uint64_t entries, accesses, events, timer_entries, ring_entries;
};
Counts counts(rig::MainJob& job)
{
    plat::Host& h = job.rig().host;
    const rig::DriverWork w = rig::view_work(job.adapter());
    return {h.ndis().driver_entries, h.ndis().register_accesses, h.sched.events_run(), w.timer_entries_visited,
            w.ring_entries_examined};
}
void print_counts(const Counts& a, const Counts& b)
{
    std::printf("driver_entries %llu\nregister_accesses %llu\nscheduler_events %llu\ntimer_entries_visited %llu\n"
                "ring_entries_examined %llu\n",
                (unsigned long long)(b.entries - a.entries), (unsigned long long)(b.accesses - a.accesses),
                (unsigned long long)(b.events - a.events), (unsigned long long)(b.timer_entries - a.timer_entries),
                (unsigned long long)(b.ring_entries - a.ring_entries));
}

int failed(const std::string& why)
{
    std::fprintf(stderr, "instr_runs: %s; no figure taken\n", why.c_str());
    return 1;
}

// What went wrong with the data of a run (empty when nothing did): every frame received
// verified, none refused, lost or corrupt.
std::string data_problem(const rig::DataCounters& d)
{
    std::ostringstream s;
    if (d.sends_refused != 0) s << d.sends_refused << " sends refused; ";
    if (d.bytes_lost != 0) s << d.bytes_lost << " bytes lost; ";
    if (d.frames_corrupt != 0) s << d.frames_corrupt << " frames corrupt; ";
    if (d.frames_received != d.frames_verified)
        s << d.frames_verified << " of " << d.frames_received << " frames received verified; ";
    std::string r = s.str();
    if (r.size() >= 2) r.resize(r.size() - 2);
    return r;
}

int full_load(unsigned seconds)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.config_text = four_line();
    o.firmware = sim::fw::default_image();
    o.plan.full_load = true;
    o.port_calls = false;  // a steady load: the COM ports' calls come and go
    std::string e;
    if (!job.start(o, &e)) return failed(e);
    plat::Host& h = job.rig().host;
    h.run_for(plat::ms(30000));  // as main_job_bench: every call connected, modem calls too (after their boot wait)
    const unsigned up_before = job.traffic() ? unsigned(job.traffic()->connected_calls()) : 0u;
    const rig::DataCounters d0 = job.traffic() ? job.traffic()->total_data() : rig::DataCounters{};
    const Counts c0 = counts(job);
    INSTR_START();
    h.run_for(plat::ms(1000) * seconds);
    INSTR_STOP();
    const Counts c1 = counts(job);
    const unsigned up_after = job.traffic() ? unsigned(job.traffic()->connected_calls()) : 0u;
    const rig::DataCounters d = job.traffic() ? job.traffic()->total_data() : rig::DataCounters{};
    const uint64_t verified = d.frames_verified - d0.frames_verified;
    const rig::Summary end = job.finish();
    if (up_before < kFourLineCalls || up_after < kFourLineCalls) {
        return failed(std::to_string(up_before) + " and " + std::to_string(up_after) + " of " +
                      std::to_string(kFourLineCalls) + " calls up at full load");
    }
    if (verified == 0) return failed("no frame verified in the stretch");
    if (std::string p = data_problem(d); !p.empty()) return failed("by the stretch's end: " + p);
    if (std::string p = data_problem(end.data); !p.empty()) return failed("over the run: " + p);
    if (!end.halted_clean) return failed("the halt was not clean");
    std::printf("calls_up_before %u\ncalls_up %u\nframes_verified %llu\n", up_before, up_after,
                (unsigned long long)verified);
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
