// What the main job reports: the adapter as the driver shows it, the calls and data as
// the main job's ends saw them, as a table for a reader or as one JSON object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "tools/harness/main_job/port_calls.h"
#include "tools/harness/main_job/traffic.h"
#include "tools/harness/main_job/verdict.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/rig.h"

namespace rig {

// What the main job reports: a readable table or one JSON object of the same facts.
struct Summary {
    bool initialised = false;
    bool data_interface_up = false;  // as the adapter is now, not whether it ever came up
    bool halted_clean = false;
    double simulated_seconds = 0;
    std::vector<plat::ErrorLogEntry> error_log;
    struct Line {
        unsigned line = 0;
        std::string signalling;
        std::string layer1;  // "up" or "down", as the framer last reported it to the line's stack
        std::string layer2;  // ISDN: "established" or "released", as the line's stack answers
        long calls_connected = -1;  // the driver's count of connections; -1: not observed
        std::string far_end;        // what is at the far end
        std::string far_end_mismatch;  // why the far end cannot call on the line's signalling, if it cannot
        bool carries_calls = false;
        CallCounters calls;         // as the main job's ends saw them
        DataCounters data;
        DataCounters way[2];        // data by direction (Direction)
        unsigned pumps = 0;               // modem pumps wired to the line
        uint64_t statistics_read = 0;     // modem calls whose statistics were read at hang-up
        unsigned calls_planned = 0, calls_started = 0;  // the plan's calls and those started
        std::string calls_blocked;  // why none of them could start, where that was known from the start
        // The Links left for them after the line's COM ports, where fewer than asked for
        // (0: not so), and that said: a limit once as many calls started.
        unsigned links_for_calls = 0;
        std::string calls_limited;
        // AsyncPorts_<n> as installed, where it asks for more COM ports than the line has
        // Links (the driver makes one for each Link); 0 where it does not.
        uint32_t ports_beyond_links = 0;
        unsigned links = 0;
        unsigned installed_pumps = 0;  // the pumps of the modules that serve the line, as installed
        // An outside program on the line's D channel, and what its socket carried.
        struct Peer {
            bool present = false;
            std::string path;
            uint64_t connections = 0, to_peer = 0, from_peer = 0;
            uint64_t dropped = 0;           // frames for it while none was connected (or its socket was full)
            uint64_t refused = 0;           // datagrams shorter than 2 or longer than 4096 octets
            uint64_t programs_refused = 0;  // programs that connected while another one was
            uint64_t echoed = 0;            // B-channel frames the far end sent back
        } peer;
        // Modem calls the COM ports made on the line, as the far modem answering them saw them.
        struct ComPorts {
            bool present = false;
            uint64_t calls = 0, connected = 0;  // calls the far modem was put on; those it connected on
            uint64_t up = 0;                    // of them, those still up at the end
            // Calls from one port to another's number, routed back by the network: made,
            // answered, still up at the end.
            uint64_t between_ports = 0, between_ports_connected = 0, between_ports_up = 0;
        } com_ports;
        PortCallLine port_calls;  // the modem calls of the application on the line's COM ports
    };
    std::vector<Line> lines;
    struct Processor {
        unsigned socket = 0, processor = 0, pumps = 0;
        std::string state;  // the driver's Csm state name, e.g. "CSM_RUNNING"
    };
    std::vector<Processor> processors;
    // Set when every modem processor is short of running when it should long be running:
    // which, and in what state.
    std::string processors_error;
    bool stopped_by_signal = false;  // the run ended on SIGINT or SIGTERM, not at its length
    // The driver's call counters over all groups; -1: not observed.
    long calls_offered = -1, calls_answered = -1, calls_connected = -1;
    // The main job's own count of calls and data, all lines.
    CallCounters calls;
    std::map<CallKind, CallCounters> calls_by_kind;
    FailureReasons call_failures;  // "line N, <kind>: <why>" with how many calls failed so
    FailureReasons call_glare;     // "line N, <kind>" with how many calls it refused for glare
    uint64_t modem_statistics_read = 0;
    DataCounters data;
    size_t leaked_allocations = 0;
    size_t leaked_mappings = 0;
    std::vector<std::string> packet_faults;  // NDIS packets not completed exactly once
    std::vector<std::string> port_call_failures;  // the COM ports' application's, each naming port, line, call
    std::vector<std::string> violations;
    // The driver's work over the run (not its start or wind-down), counted exactly: calls
    // into its entry points, and the register accesses it made inside them.
    struct DriverWork {
        double simulated_seconds = 0;
        uint64_t entries = 0, register_accesses = 0;
        double per_simulated_second(uint64_t n) const { return simulated_seconds > 0 ? double(n) / simulated_seconds : 0; }
    } driver_work;
    // The run's one verdict, with every reason it failed.
    Verdict verdict;
};

// Takes in what the running adapter shows (its driver's view); call before halt.
void observe_adapter(const DriverView& driver, Summary& summary);
// Copies the main job's call and data counters in, line by line.
void observe_traffic(const Traffic& traffic, Summary& summary);
std::string to_json(const Summary& summary);
// A JSON string of s: quoted, with what JSON escapes escaped.
std::string json_string(const std::string& s);
// The summary as a table for a reader: lines, modem processors, calls, data, error log.
std::string to_table(const Summary& summary);
// Where SIGINT or SIGTERM found a run.
struct SignalStop {
    double stopped_at = 0;  // simulated seconds when the run stopped for it (before the wind-down)
    double ended_at = 0;    // ... and when its wind-down ended
    uint64_t run_ms = 0;
    bool fault_run = false;    // --fault or --soak
    bool faults_done = false;  // every fault it asked for had its row (a soak: its --run-ms ran out)
    size_t faults_asked = 0, faults_finished = 0;  // --fault's faults: asked for, rows done (0 asked: none named)
    bool run_done = false;     // the signal came in the wind-down, its work done
    const char* by_hand = nullptr;  // a run a person ends: its option ("--com-pty", "--peer"); null: a batch run
};
// What a run SIGINT or SIGTERM reached says of it. A batch run stopped before its work was
// done (its --run-ms, and its faults for a fault run) stopped short of it: that fails it,
// naming what it was short of. A run a person ends by hand ends so: a note, and the verdict
// its checks'. A signal in the wind-down, which runs to its end and makes every check
// whatever the signal: a note too.
struct SignalNote {
    std::string text;
    bool fails = false;
    bool cut_short = false;  // it ended the run before its work was done
};
SignalNote signal_note(const SignalStop& stop);
// Loadable firmware has every modem processor running well within this time of the
// adapter's start (about 8 s).
constexpr plat::VTime kProcessorBootLimit = plat::ms(20000);
// The error when no modem processor is running `since_start` after the adapter started,
// past kProcessorBootLimit: the processors by state; "" otherwise (none fitted, one
// running, or still in time).
std::string processors_short_of_running(const std::vector<Summary::Processor>& processors, plat::VTime since_start);
// What an error-log entry means: its code's name and its sub-code's failure.
std::string error_log_meaning(const plat::ErrorLogEntry& entry);

}  // namespace rig
