// The four-line board at full load as the bench programs run it (bench/instr_runs counts
// its instructions, bench/main_job_bench its CPU time), and what makes a stretch of it a
// figure: every call up before and after, frames verified in it, none refused, lost or
// corrupt by its end nor over the run, and a clean halt.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/main_job.h"

namespace bench {

// A data call on every B channel of the four-line board: 23 + 23 + 30 + 24.
constexpr unsigned kFourLineCalls = 100;

inline std::string four_line()
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/four-line.reg");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The main job's options for the board at full load.
inline rig::RunOptions full_load_options()
{
    rig::RunOptions o;
    o.config_text = four_line();
    o.firmware = sim::fw::default_image();
    o.plan.full_load = true;
    o.port_calls = false;  // a steady load: the COM ports' calls come and go
    return o;
}

// What went wrong with the data of a run (empty when nothing did): every frame received
// verified, none refused, lost or corrupt.
inline std::string data_problem(const rig::DataCounters& d)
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

inline unsigned calls_up(rig::MainJob& job) { return job.traffic() ? unsigned(job.traffic()->connected_calls()) : 0u; }
inline rig::DataCounters data(rig::MainJob& job) { return job.traffic() ? job.traffic()->total_data() : rig::DataCounters{}; }

// A stretch of the running board: taken where it begins, judged where it ends.
struct FullLoadStretch {
    unsigned up_before = 0;
    rig::DataCounters data_before;
    unsigned up_after = 0;
    uint64_t frames_verified = 0;  // in the stretch

    explicit FullLoadStretch(rig::MainJob& job) : up_before(calls_up(job)), data_before(data(job)) {}

    // Ends the run (job.finish()); why the stretch is no figure, empty when it is one.
    std::string end(rig::MainJob& job)
    {
        up_after = calls_up(job);
        const rig::DataCounters d = data(job);
        frames_verified = d.frames_verified - data_before.frames_verified;
        const rig::Summary summary = job.finish();
        if (up_before < kFourLineCalls || up_after < kFourLineCalls) {
            return std::to_string(up_before) + " and " + std::to_string(up_after) + " of " +
                   std::to_string(kFourLineCalls) + " calls up at full load";
        }
        if (frames_verified == 0) return "no frame verified in the stretch";
        if (std::string p = data_problem(d); !p.empty()) return "by the stretch's end: " + p;
        if (std::string p = data_problem(summary.data); !p.empty()) return "over the run: " + p;
        if (!summary.halted_clean) return "the halt was not clean";
        return "";
    }
};

}  // namespace bench
