// What the main job reports: the adapter as the driver shows it, the calls and data as
// the main job's ends saw them, as a table for a reader or as one JSON object.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "tools/harness/main_job/report.h"

namespace rig {

void observe_adapter(const DriverView& d, Summary& s)
{
    // When the driver is not present the summary keeps every value it already held, including the
    // driver's call counters; negative ones print as null in the JSON and as "not read" in the
    // table.
    if (!d.present) return;
    s.data_interface_up = d.data_interface_up;
    // The old list is moved out so that the new one is built in the driver's order. Each line
    // starts from the old entry at the index of its line number, which keeps fields that other
    // observers set, such as the traffic counters.
    std::vector<Summary::Line> old = std::move(s.lines);
    s.lines.clear();
    for (const LineView& v : d.lines) {
        Summary::Line line = v.line < old.size() ? old[v.line] : Summary::Line{};
        line.line = v.line;
        line.signalling = signalling_name(v.signalling_protocol);
        line.layer1 = v.layer1_up ? "up" : "down";
        // Any other layer 2 state leaves the text empty. The JSON prints that as null and the
        // table prints "-", except on leased-line and robbed-bit lines, where both print n/a.
        line.layer2 = v.layer2 == LineView::Layer2::Established ? "established"
                      : v.layer2 == LineView::Layer2::Released  ? "released"
                                                                : "";
        line.calls_connected = long(v.calls.connected);
        s.lines.push_back(line);
    }
    s.calls_offered = long(d.calls.offered);
    s.calls_answered = long(d.calls.answer_requests);
    s.calls_connected = long(d.calls.connected);
    // The processor list is replaced whole on each observation, so a processor the driver no
    // longer lists disappears from the report.
    s.processors.clear();
    for (const ProcessorView& p : d.processors) s.processors.push_back({p.socket, p.processor, p.pump_count, p.state});
}

void observe_traffic(const Traffic& t, Summary& s)
{
    // Per-line traffic is indexed by line number. The summary's line n is taken to be line n here,
    // whatever order observe_adapter left it in.
    const auto& lines = t.lines();
    // The list only grows. Lines beyond the traffic's count keep what observe_adapter gave them.
    if (s.lines.size() < lines.size()) s.lines.resize(lines.size());
    // All totals and keyed maps are cleared before they are summed again from the lines. Calling
    // this twice therefore replaces the figures instead of doubling them.
    s.calls = {};
    s.data = {};
    s.calls_by_kind.clear();
    s.call_failures.clear();
    s.call_glare.clear();
    s.modem_statistics_read = t.total_statistics_read();
    for (size_t n = 0; n < lines.size(); n++) {
        s.lines[n].line = unsigned(n);
        s.lines[n].carries_calls = lines[n].carries_calls;
        s.lines[n].calls = lines[n].calls;
        s.lines[n].data = lines[n].data;
        for (int dir = 0; dir < 2; dir++) s.lines[n].way[dir] = lines[n].way[dir];
        s.lines[n].pumps = lines[n].pumps;
        s.lines[n].statistics_read = lines[n].statistics_read;
        s.lines[n].calls_planned = lines[n].calls_planned;
        s.lines[n].calls_started = lines[n].calls_started;
        s.lines[n].calls_blocked = lines[n].calls_blocked;
        s.lines[n].links_for_calls = lines[n].links_for_calls;
        s.lines[n].calls_limited = lines[n].calls_limited;
        s.calls.add(lines[n].calls);
        s.data.add(lines[n].data);
        for (const auto& [kind, c] : lines[n].by_kind) s.calls_by_kind[kind].add(c);
        for (const auto& [why, k] : lines[n].failures) s.call_failures["line " + std::to_string(n) + ", " + why] += k;
        for (const auto& [kind, k] : lines[n].glare) s.call_glare["line " + std::to_string(n) + ", " + kind] += k;
    }
}

namespace {

// Pairs an error log code with the name error_log_meaning prints for it.
struct CodeName {
    uint32_t code;
    const char* name;
};
// Searched linearly by error_log_meaning. A code not in this table reads "unknown code".
const CodeName kCodes[] = {
    {0xC0001388, "RESOURCE_CONFLICT"},     {0xC0001389, "OUT_OF_RESOURCES"},
    {0xC000138A, "HARDWARE_FAILURE"},      {0xC000138B, "ADAPTER_NOT_FOUND"},
    {0xC000138C, "INTERRUPT_CONNECT"},     {0xC000138D, "DRIVER_FAILURE"},
    {0xC000138E, "BAD_VERSION"},           {0xC0001391, "UNSUPPORTED_CONFIGURATION"},
    {0xC0001392, "INVALID_VALUE_FROM_ADAPTER"}, {0xC0001393, "MISSING_CONFIGURATION_PARAMETER"},
};

// The failure each sub-code (the entry's last value) names.
const char* const kSubCodes[] = {
    /* 0 */ nullptr,
    /* 1 */ "no WAN medium among the media offered",
    /* 2 */ "the configuration cannot be opened",
    /* 3 */ "the adapter record cannot be allocated",
    /* 4 */ "DeviceName missing or empty",
    /* 5 */ "AddressList missing or empty",
    /* 6 */ "no board for this instance in slots 0 to 31",
    /* 7 */ "function 1's configuration space cannot be read",
    /* 8 */ "the primary interrupt cannot be registered",
    /* 9 */ "the secondary interrupt cannot be registered",
    /* 10 */ "function 0's resources cannot be assigned",
    /* 11 */ "function 0's configuration header cannot be read",
    /* 12 */ "function 0's command register cannot be written",
    /* 13 */ "function 0's header cannot be read again",
    /* 14 */ "function 0 does not enable memory, bus master and SERR",
    /* 15 */ "function 1's resources cannot be assigned",
    /* 16 */ "function 1's configuration header cannot be read",
    /* 17 */ "function 1's header cannot be read again",
    /* 18 */ "function 1's command register cannot be written",
    /* 19 */ "function 1 does not enable memory space",
    /* 20 */ "no primary interrupt among the resources",
    /* 21 */ "no secondary interrupt among the resources",
    /* 22 */ "no register window for function 0",
    /* 23 */ "no register window for function 1",
    /* 24 */ "the map register cannot be allocated",
    /* 25 */ "register window 0 cannot be mapped",
    /* 26 */ "register window 1 cannot be mapped",
    /* 27 */ "the shared memory cannot be allocated",
    /* 28 */ "both register windows at one address",
    /* 29 */ "the firmware file cannot be opened (modem processors will not boot)",
    /* 30 */ "the firmware file cannot be mapped",
    /* 31 */ "a signalling stack instance cannot be allocated",
    /* 32 */ "the register windows overlap",
    /* 33 */ "another device of the vendor on the bus (skipped)",
    /* 34 */ nullptr,
    /* 35 */ "the text of a key name cannot be allocated",
};

std::string num(uint64_t v) { return std::to_string(v); }

std::string quote(const std::string& s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (uint8_t(c) < 0x20) {
            char b[8];
            // The check above means c is non-negative here, so the char promoted to int prints as
            // its code.
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
            continue;
        }
        o += c;
    }
    return o + "\"";
}

// Always ten characters, such as 0x0000002A for 42: eight upper-case digits after 0x, which fits
// the 16-byte buffer with room for the terminator.
std::string hex32(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string calls_json(const CallCounters& c)
{
    return "{\"offered\": " + num(c.offered) + ", \"answered\": " + num(c.answered) + ", \"connected\": " +
           num(c.connected) + ", \"cleared\": " + num(c.cleared) + ", \"failed\": " + num(c.failed) + "}";
}

// The JSON names for frames_discarded and bytes_discarded carry "_at_drop". Readers of the JSON
// must use those keys, not the field names.
std::string data_json(const DataCounters& d)
{
    return "{\"frames_sent\": " + num(d.frames_sent) + ", \"frames_received\": " + num(d.frames_received) +
           ", \"frames_verified\": " + num(d.frames_verified) + ", \"bytes_sent\": " + num(d.bytes_sent) +
           ", \"bytes_received\": " + num(d.bytes_received) + ", \"bytes_verified\": " + num(d.bytes_verified) +
           ", \"bytes_lost\": " + num(d.bytes_lost) + ", \"frames_corrupt\": " + num(d.frames_corrupt) +
           ", \"sends_refused\": " + num(d.sends_refused) + ", \"frames_lost\": " + num(d.frames_lost) +
           ", \"frames_duplicated\": " + num(d.frames_duplicated) + ", \"frames_out_of_order\": " + num(d.frames_out_of_order) +
           ", \"frames_discarded_at_drop\": " + num(d.frames_discarded) + ", \"bytes_discarded_at_drop\": " + num(d.bytes_discarded) +
           "}";
}

// A negative count means the value was not read, and the JSON prints null. It is used for the
// driver's counters, which stay negative when the adapter did not initialise.
std::string count(long v) { return v < 0 ? "null" : std::to_string(v); }

}  // namespace

// Writes the note for a run that SIGINT or SIGTERM ended, in one of three forms. A stop in the
// wind-down returns both flags false, a stop of a run named by by_hand returns only the second
// flag true, and a stop short of its work returns both true.
SignalNote signal_note(const SignalStop& stop)
{
    char text[300];
    const auto run_ms = (unsigned long long)stop.run_ms;
    // Its work is done once it has run its --run-ms and its faults: a signal that came as it
    // finished came, in effect, in the wind-down.
    const bool short_of_run = stop.stopped_at * 1000.0 + 0.5 < double(stop.run_ms);
    // A stop is treated as wind-down if the run had finished, or if it had reached its --run-ms
    // and either had no faults to run or had run them all.
    if (stop.run_done || (!short_of_run && (!stop.fault_run || stop.faults_done))) {
        std::snprintf(text, sizeof text,
                      "SIGINT or SIGTERM came in the wind-down, after its --run-ms %llu%s: the wind-down ran to its end at %.1f "
                      "simulated seconds, every check with it",
                      run_ms, stop.fault_run ? " and its faults" : "", stop.ended_at);
        return {text, false, false};
    }
    // by_hand names a kind of run that ends on a signal as a matter of course. Its text is put
    // into the note, and the run is judged on what it had done.
    if (stop.by_hand != nullptr) {
        std::snprintf(text, sizeof text,
                      "ended by SIGINT or SIGTERM at %.1f simulated seconds, before its --run-ms %llu, as a %s run ends: "
                      "judged on what it did",
                      stop.stopped_at, run_ms, stop.by_hand);
        return {text, false, true};
    }
    // What it was short of: its --run-ms, its faults, or both.
    char faults[64] = "its faults";
    // With no count of faults asked for, the text stays the bare "its faults" and gives no "n of
    // m".
    if (stop.faults_asked != 0)
        std::snprintf(faults, sizeof faults, "its faults (%zu of %zu done)", stop.faults_finished, stop.faults_asked);
    // The last two %s choose the tail. For a fault run short of its time with 2 of 5 faults done,
    // the tail reads " and its faults (2 of 5 done)". With its faults done it reads " (its faults
    // done)", and without faults it is empty.
    if (!short_of_run)
        std::snprintf(text, sizeof text, "stopped by SIGINT or SIGTERM at %.1f simulated seconds, past its --run-ms %llu but before %s",
                      stop.stopped_at, run_ms, faults);
    else
        std::snprintf(text, sizeof text, "stopped by SIGINT or SIGTERM at %.1f simulated seconds, before its --run-ms %llu%s%s",
                      stop.stopped_at, run_ms, !stop.fault_run ? "" : stop.faults_done ? " (its faults done)" : " and ",
                      stop.fault_run && !stop.faults_done ? faults : "");
    return {text, true, true};
}

// Gives other files the same quoting that the JSON output here uses.
std::string json_string(const std::string& s) { return quote(s); }

std::string processors_short_of_running(const std::vector<Summary::Processor>& processors, plat::VTime since_start)
{
    // Before the bring-up has put them into reset the driver holds them as dead.
    if (processors.empty() || since_start < kProcessorBootLimit) return "";
    // Processors are grouped by state. Because std::map sorts by key, the states appear in
    // alphabetical order in the text.
    std::map<std::string, std::string> by_state;
    for (const auto& p : processors) {
        // A single processor in CSM_RUNNING is enough to clear the whole report: the text names a
        // failure only when no processor runs.
        if (p.state == "CSM_RUNNING") return "";
        std::string& names = by_state[p.state];
        // Names are socket/processor pairs joined by commas: processors 0/1 and 1/0 in one state
        // read "0/1, 1/0".
        names += (names.empty() ? "" : ", ") + std::to_string(p.socket) + "/" + std::to_string(p.processor);
    }
    char after[64];
    std::snprintf(after, sizeof after, "%.1f", double(since_start) / 1e6);
    std::string text = std::string("no modem processor is running ") + after +
                       " s after the adapter started (the firmware image did not boot on any): processors";
    bool first = true;
    for (const auto& [state, names] : by_state) {
        text += std::string(first ? " " : "; ") + names + " (socket/processor) " + state;
        first = false;
    }
    return text;
}

// The name comes from kCodes and the last logged value picks the sub-code text. For values ending
// in 6, the result is the code's name followed by ", sub-code 6: no board for this instance in
// slots 0 to 31".
std::string error_log_meaning(const plat::ErrorLogEntry& e)
{
    std::string name = "unknown code";
    // The loop does not stop at the first match, so if a code appeared twice the later entry's
    // name would be used.
    for (const auto& c : kCodes)
        if (c.code == e.code) name = c.name;
    // An entry with no values has no sub-code to look up, so only the name is returned.
    if (e.values.empty()) return name;
    uint32_t sub = e.values.back();
    // Sub-codes beyond the table, and entries 0 and 34, which hold nullptr, print "unknown
    // sub-code".
    const char* what = sub < std::size(kSubCodes) ? kSubCodes[sub] : nullptr;
    return name + ", sub-code " + std::to_string(sub) + ": " + (what != nullptr ? what : "unknown sub-code");
}

// Builds the whole report as one JSON object in a fixed order: adapter, lines, processors, calls,
// maps, driver counters, data, leaks, work, misuse, port call failures, and the verdict last.
std::string to_json(const Summary& s)
{
    std::ostringstream o;
    o << "{\"adapter\": {\"initialised\": " << (s.initialised ? "true" : "false")
      << ", \"data_interface_up\": " << (s.data_interface_up ? "true" : "false")
      << ", \"halted_clean\": " << (s.halted_clean ? "true" : "false") << ", \"error_log\": [";
    for (size_t i = 0; i < s.error_log.size(); i++) {
        if (i) o << ", ";
        // The code is a quoted hex string so that it reads as it was logged. The values are
        // written as plain decimal numbers.
        o << "{\"code\": " << quote(hex32(s.error_log[i].code)) << ", \"values\": [";
        for (size_t j = 0; j < s.error_log[i].values.size(); j++) o << (j ? ", " : "") << s.error_log[i].values[j];
        o << "], \"meaning\": " << quote(error_log_meaning(s.error_log[i])) << "}";
    }
    o << "]}, \"simulated_seconds\": " << s.simulated_seconds << ", \"lines\": [";
    for (size_t i = 0; i < s.lines.size(); i++) {
        const auto& l = s.lines[i];
        // On these two signalling kinds layer 2 is reported as "n/a", never as null or a state.
        // line_cells keeps the same rule for the table.
        const bool l2_na = l.signalling == "leased line" || l.signalling == "robbed-bit";
        o << (i ? ", " : "") << "{\"line\": " << l.line << ", \"signalling\": " << quote(l.signalling)
          << ", \"layer1\": " << (l.layer1.empty() ? "null" : quote(l.layer1)) << ", \"layer2\": "
          << (l2_na ? "\"n/a\"" : l.layer2.empty() ? "null" : quote(l.layer2))
          << ", \"far_end\": " << quote(l.far_end) << ", \"driver_connections\": " << count(l.calls_connected)
          << ", \"calls\": " << calls_json(l.calls) << ", \"data\": " << data_json(l.data)
          << ", \"data_to_far_end\": " << data_json(l.way[kToFar]) << ", \"data_to_owner\": " << data_json(l.way[kToOwner])
          << ", \"pumps\": " << l.pumps
          << ", \"modem_statistics_read\": " << l.statistics_read;
        // The outside program, port_calls and com_port_calls objects are only present for lines
        // that have them, so readers must allow for their absence.
        if (l.peer.present) {
            const auto& p = l.peer;
            o << ", \"outside_program\": {\"socket\": " << quote(p.path) << ", \"connections\": " << p.connections
              << ", \"frames_to_it\": " << p.to_peer << ", \"frames_from_it\": " << p.from_peer
              << ", \"frames_dropped\": " << p.dropped << ", \"datagrams_refused\": " << p.refused
              << ", \"programs_refused\": " << p.programs_refused << ", \"b_channel_frames_echoed\": " << p.echoed << "}";
        }
        if (l.port_calls.present) o << ", \"port_calls\": " << port_calls_json(l.port_calls);
        if (l.com_ports.present)
            o << ", \"com_port_calls\": {\"calls\": " << l.com_ports.calls << ", \"connected\": " << l.com_ports.connected
              << ", \"up\": " << l.com_ports.up << ", \"between_ports\": " << l.com_ports.between_ports
              << ", \"between_ports_connected\": " << l.com_ports.between_ports_connected
              << ", \"between_ports_up\": " << l.com_ports.between_ports_up << "}";
        o << "}";
    }
    o << "], \"modem_processors\": [";
    for (size_t i = 0; i < s.processors.size(); i++) {
        const auto& p = s.processors[i];
        o << (i ? ", " : "") << "{\"socket\": " << p.socket << ", \"processor\": " << p.processor
          << ", \"state\": " << (p.state.empty() ? "null" : quote(p.state)) << ", \"pumps\": " << p.pumps << "}";
    }
    o << "]";
    if (!s.processors_error.empty()) o << ", \"modem_processors_error\": " << quote(s.processors_error);
    o << ", \"calls\": " << calls_json(s.calls) << ", \"calls_by_kind\": {";
    bool first = true;
    for (const auto& [kind, c] : s.calls_by_kind) {
        o << (first ? "" : ", ") << quote(call_kind_name(kind)) << ": " << calls_json(c);
        first = false;
    }
    // The ModemIncoming counters are repeated as modem_calls. Without that kind, zero counters are
    // written, so the key is always present.
    auto modem = s.calls_by_kind.find(CallKind::ModemIncoming);
    o << "}, \"call_failures\": {";
    first = true;
    for (const auto& [why, k] : s.call_failures) {
        o << (first ? "" : ", ") << quote(why) << ": " << k;
        first = false;
    }
    o << "}, \"call_glare\": {";
    first = true;
    for (const auto& [where, k] : s.call_glare) {
        o << (first ? "" : ", ") << quote(where) << ": " << k;
        first = false;
    }
    o << "}, \"modem_calls\": " << calls_json(modem != s.calls_by_kind.end() ? modem->second : CallCounters{})
      << ", \"modem_statistics_read\": " << s.modem_statistics_read << ", \"driver_calls\": {\"offered\": " << count(s.calls_offered) << ", \"answered\": " << count(s.calls_answered)
      << ", \"connected\": " << count(s.calls_connected) << "}"
      << ", \"data\": " << data_json(s.data) << ", \"leaks\": {\"allocations\": " << s.leaked_allocations
      << ", \"mappings\": " << s.leaked_mappings << "}, \"driver_work\": {\"simulated_seconds\": "
      << s.driver_work.simulated_seconds << ", \"entries\": " << s.driver_work.entries
      << ", \"register_accesses\": " << s.driver_work.register_accesses << "}, \"platform_misuse\": [";
    for (size_t i = 0; i < s.violations.size(); i++) o << (i ? ", " : "") << quote(s.violations[i]);
    o << "], \"port_call_failures\": [";
    for (size_t i = 0; i < s.port_call_failures.size(); i++) o << (i ? ", " : "") << quote(s.port_call_failures[i]);
    o << "], \"verdict\": " << s.verdict.json() << "}";
    return o.str();
}

namespace {

// The cells of a line's row: its calls and data, or only what it is when it has no calls.
std::vector<std::string> line_cells(const Summary::Line& l)
{
    const bool l2_na = l.signalling == "leased line" || l.signalling == "robbed-bit";
    std::vector<std::string> cells{std::to_string(l.line), l.signalling, l.far_end, l.layer1,
                                   l2_na ? "n/a" : l.layer2.empty() ? "-" : l.layer2};
    // A line without calls gets six cells. line_row pads just those six, so its row stops after
    // the "(no calls)" column.
    if (!l.carries_calls) {
        cells.push_back("(no calls)");
        return cells;
    }
    for (uint64_t n : {l.calls.offered, l.calls.answered, l.calls.connected, l.calls.cleared, l.calls.failed,
                       l.data.bytes_sent, l.data.bytes_verified, l.data.bytes_lost})
        cells.push_back(std::to_string(n));
    return cells;
}

// A row of the lines table, its heading's too: as many cells as it has.
std::string line_row(const std::vector<std::string>& cells)
{
    // One width per heading column, thirteen in all. A positive width pads on the left and a
    // negative one on the right: "5" under width 7 gets six spaces before it, and "up" under -5
    // gets three after it.
    static constexpr int kWidths[] = {-4, -11, -24, -5, -11, 7, 6, 6, 6, 6, 12, 12, 8};  // negative: left-aligned
    std::string row;
    // Cells past the thirteenth are dropped. A cell longer than its width is not cut, so the
    // columns after it shift right.
    for (size_t i = 0; i < cells.size() && i < std::size(kWidths); i++) {
        const size_t width = size_t(std::abs(kWidths[i]));
        const size_t pad = width > cells[i].size() ? width - cells[i].size() : 0;
        if (i != 0) row += ' ';
        if (kWidths[i] > 0) row.append(pad, ' ');
        row += cells[i];
        if (kWidths[i] < 0) row.append(pad, ' ');
    }
    row += '\n';
    return row;
}

// A row of the calls table: a kind's calls, or all of them.
std::string calls_row(const char* name, const CallCounters& c)
{
    // The widths match the heading written by to_table. A kind name longer than 36 characters
    // widens only its own row.
    char b[160];
    std::snprintf(b, sizeof b, "%-36s %7llu %6llu %6llu %6llu %6llu\n", name, (unsigned long long)c.offered,
                  (unsigned long long)c.answered, (unsigned long long)c.connected, (unsigned long long)c.cleared,
                  (unsigned long long)c.failed);
    return b;
}

}  // namespace

std::string to_table(const Summary& s)
{
    std::ostringstream o;
    // One buffer serves every formatted line below. snprintf cuts anything longer than 511
    // characters.
    char b[512];
    // An adapter that did not come up has no halt to judge: the run failed before it.
    if (s.initialised)
        std::snprintf(b, sizeof b, "adapter: initialised, data interface %s, halt %s; %.1f simulated seconds\n\n",
                      s.data_interface_up ? "up" : "down", s.halted_clean ? "clean" : "NOT clean", s.simulated_seconds);
    else
        std::snprintf(b, sizeof b,
                      "adapter: FAILED: it did not initialise (see the error log), so there was nothing to halt; "
                      "%.1f simulated seconds\n\n",
                      s.simulated_seconds);
    o << b;
    o << line_row({"line", "signalling", "far end", "L1", "L2", "offered", "answ", "conn", "clear", "failed", "bytes sent",
                   "verified", "lost"});
    for (const auto& l : s.lines) o << line_row(line_cells(l));
    if (s.lines.empty()) o << "(none: the adapter did not initialise)\n";
    // This runs only for lines that started fewer calls than --calls asked for. The first matching
    // reason is printed, checked in order: far-end mismatch, blocked calls, no program connected,
    // layer 2 down, a signal, the Link limit, and otherwise the run's length.
    for (const auto& l : s.lines)
        if (l.calls_planned > l.calls_started) {
            o << "line " << l.line << ": " << l.calls_started << " of the " << l.calls_planned << " calls asked for (--calls) started";
            if (!l.far_end_mismatch.empty())
                o << "; none can: " << l.far_end_mismatch << "\n";
            else if (!l.calls_blocked.empty())
                o << "; none can: " << l.calls_blocked << "\n";
            else if (l.peer.present && l.peer.connections == 0)
                o << "; no program connected on " << l.peer.path << "\n";
            else if (l.peer.present && l.layer2 != "established")
                o << "; layer 2 with the outside program was not up at the end (" << (l.layer2.empty() ? "-" : l.layer2)
                  << ")\n";
            else if (s.stopped_by_signal)
                o << " before SIGINT or SIGTERM ended the run\n";
            else if (l.links_for_calls != 0 && l.calls_started >= l.links_for_calls)
                o << "; " << l.calls_limited << "\n";
            else
                o << "; the run's length (--run-ms) left no time for more\n";
        }
    for (const auto& l : s.lines) {
        if (!l.peer.present) continue;
        const auto& p = l.peer;
        o << "line " << l.line << ", outside program on " << p.path << ": " << p.connections << " connection(s), "
          << p.programs_refused << " more refused while one was connected; D-channel frames: " << p.to_peer
          << " to it, " << p.from_peer << " from it, " << p.dropped << " dropped (none connected, or its socket full), "
          << p.refused << " datagrams refused (shorter than 2 or longer than 4096 octets); " << p.echoed
          << " B-channel frames echoed back\n";
    }
    // Reports an AsyncPorts setting larger than the line's Links. The driver makes only as many
    // COM ports as there are Links.
    for (const auto& l : s.lines)
        if (l.ports_beyond_links != 0)
            o << "line " << l.line << ": AsyncPorts_" << l.line << " is " << l.ports_beyond_links << ", more than the line's "
              << l.links << " Links: the driver makes " << l.links << " COM ports\n";
    for (const auto& l : s.lines)
        if (l.port_calls.present) o << port_calls_row(l.line, l.port_calls, s.stopped_by_signal) << "\n";
    for (const auto& f : s.port_call_failures) o << "  COM port call failed: " << f << "\n";
    for (const auto& l : s.lines)
        if (l.com_ports.present)
            o << "line " << l.line << ", COM ports: " << l.com_ports.calls << " modem call(s) to the far modem, "
              << l.com_ports.connected << " of them connected, " << l.com_ports.up << " up at the end; "
              << l.com_ports.between_ports << " between two COM ports, " << l.com_ports.between_ports_connected
              << " of them connected, " << l.com_ports.between_ports_up << " up at the end"
              << " (not in the table above, which counts the main job's own calls)\n";
    o << "\n";
    // An empty list means none fitted on an initialised adapter. Otherwise it is put down to the
    // adapter not initialising.
    if (s.processors.empty()) {
        o << (s.initialised ? "modem processors: none fitted\n" : "modem processors: none (the adapter did not initialise)\n");
    } else {
        o << "socket processor pumps state\n";
        for (const auto& p : s.processors) {
            std::snprintf(b, sizeof b, "%6u %9u %5u %s\n", p.socket, p.processor, p.pumps, p.state.c_str());
            o << b;
        }
    }
    if (!s.processors_error.empty()) o << "ERROR: " << s.processors_error << "\n";
    o << "\ncalls by kind                        offered   answ   conn  clear failed\n";
    for (const auto& [kind, c] : s.calls_by_kind) o << calls_row(call_kind_name(kind), c);
    o << calls_row("all calls", s.calls);
    for (const auto& [why, k] : s.call_failures) o << "  failed: " << k << " x " << why << "\n";
    for (const auto& [where, k] : s.call_glare) o << "  refused for glare with a placed call: " << k << " x " << where << "\n";
    unsigned pumps = 0;
    for (const auto& l : s.lines) pumps += l.pumps;
    auto modem = s.calls_by_kind.find(CallKind::ModemIncoming);
    // With ModemIncoming counters present, they are printed. Otherwise the line says why there are
    // none: the COM ports took the modems, pumps existed but saw no calls, or the lines carried no
    // pumps at all.
    if (modem != s.calls_by_kind.end()) {
        std::snprintf(b, sizeof b,
                      "modem calls: %llu offered, %llu connected on pumps, %llu cleared, %llu failed;"
                      " statistics read at hang-up of %llu\n",
                      (unsigned long long)modem->second.offered, (unsigned long long)modem->second.connected,
                      (unsigned long long)modem->second.cleared, (unsigned long long)modem->second.failed,
                      (unsigned long long)s.modem_statistics_read);
        o << b;
    } else if (std::any_of(s.lines.begin(), s.lines.end(), [](const Summary::Line& l) { return l.com_ports.present; })) {
        o << "modem calls of the main job's own: none (it leaves the modems to the COM ports: their calls are above)\n";
    } else if (pumps != 0) {
        o << "modem calls: none\n";
    } else {
        // The main job's modem calls come from an ISDN network, on a line with calls.
        std::string why;
        for (const auto& l : s.lines) {
            if (l.installed_pumps == 0) continue;
            why += why.empty() ? " (" : "; ";
            why += "line " + std::to_string(l.line) + " has pumps, but " +
                   (l.far_end.rfind("ISDN network", 0) == 0 ? std::string("makes no calls")
                                                            : "its far end is " + l.far_end + ", not an ISDN network");
        }
        o << "modem calls: none" << (why.empty() ? " (no line with calls has modem pumps)" : why + ")") << "\n";
    }
    const auto& d = s.data;
    std::snprintf(b, sizeof b,
                  "\ndata: %llu frames sent, %llu received, %llu verified; %llu bytes sent, %llu verified, %llu lost;"
                  " %llu frames corrupt, %llu sends refused (NDIS sends the driver refused or handed back unsent)\n",
                  (unsigned long long)d.frames_sent, (unsigned long long)d.frames_received,
                  (unsigned long long)d.frames_verified, (unsigned long long)d.bytes_sent,
                  (unsigned long long)d.bytes_verified, (unsigned long long)d.bytes_lost,
                  (unsigned long long)d.frames_corrupt, (unsigned long long)d.sends_refused);
    o << b;
    // Each way apart, all lines: every frame sent ends as one of these.
    for (int dir = 0; dir < 2; dir++) {
        DataCounters w;
        for (const auto& l : s.lines) w.add(l.way[dir]);
        std::snprintf(b, sizeof b,
                      "  %-30s frames: %llu sent, %llu verified, %llu lost, %llu corrupt, %llu duplicated, %llu out of order,"
                      " %llu discarded at the drop\n",
                      direction_name(dir), (unsigned long long)w.frames_sent, (unsigned long long)w.frames_verified,
                      (unsigned long long)w.frames_lost, (unsigned long long)w.frames_corrupt,
                      (unsigned long long)w.frames_duplicated, (unsigned long long)w.frames_out_of_order,
                      (unsigned long long)w.frames_discarded);
        o << b;
    }
    // A negative offered count marks counters that were never read, the same test count() uses in
    // the JSON.
    if (s.calls_offered < 0) {
        o << "driver's counters: not read (the adapter did not initialise)\n";
    } else {
        std::snprintf(b, sizeof b,
                      "driver's counters (calls to the adapter only, since the adapter last started): %ld offered, %ld answered;"
                      " connections both ways: %ld\n",
                      s.calls_offered, s.calls_answered, s.calls_connected);
        o << b;
    }
    // The heading says "empty" when there are no entries. Otherwise the entries follow, one
    // indented row each.
    o << "\nerror log: " << (s.error_log.empty() ? "empty" : "") << "\n";
    for (const auto& e : s.error_log) {
        o << "  " << error_log_meaning(e) << "  (code " << hex32(e.code) << ", values";
        for (auto v : e.values) o << ' ' << v;
        o << ")\n";
    }
    for (const auto& v : s.violations) o << "platform misuse: " << v << "\n";
    for (const auto& p : s.packet_faults) o << "packets: " << p << "\n";
    std::snprintf(b, sizeof b, "leaks: %zu allocations, %zu mappings\n", s.leaked_allocations, s.leaked_mappings);
    o << b;
    const auto& w = s.driver_work;
    // Driver work is printed only when simulated time was recorded, so the per-second rates have a
    // span to divide by.
    if (w.simulated_seconds > 0) {
        std::snprintf(b, sizeof b,
                      "driver work: %llu entries, %llu register accesses (%.0f and %.0f per simulated second)\n",
                      (unsigned long long)w.entries, (unsigned long long)w.register_accesses,
                      w.per_simulated_second(w.entries), w.per_simulated_second(w.register_accesses));
        o << b;
    }
    return o.str();
}

}  // namespace rig
