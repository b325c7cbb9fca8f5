// vornet-sim: the vornet driver on a simulated board, with what is at the far end of
// its lines and calls carrying checked data on them. Loads a configuration, puts the
// board on the bus, loads and initialises the driver, runs in virtual time (or paced to
// the wall clock when serving or talking to an outside peer), winds the calls down,
// halts, and reports.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/win32/hive.h"
#include "sim/firmware/firmware.h"
#include "sim/serial/serial_modem.h"
#include "tools/harness/serve/device_server.h"
#include "tools/harness/main_job/faults.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/serve/pty_bridge.h"

namespace {

const char* const kUsage =
    "usage: vornet-sim [options]\n"
    "  --config FILE.reg   adapter configuration (REGEDIT4); default: the embedded one\n"
    "  --firmware FILE     modem-processor firmware image; default: a built one\n"
    "  --run-ms N          virtual milliseconds to run before winding down (default 30000)\n"
    "  --line N:KIND       what is at the far end of line N: none (no signal), isdn, rbs,\n"
    "                      leased, peer:PATH (an outside program on a SOCK_SEQPACKET socket)\n"
    "  --peer N:PATH       the same as --line N:peer:PATH\n"
    "  --pcap FILE         write every D-channel frame as pcap (LINUX_LAPD)\n"
    "  --calls N           calls per line (default 4); 0: none, and the lines' Links stay\n"
    "                      free for TAPI and the serial ports (a peer line's still answer)\n"
    "  --load full         a data call on every B channel of every line, at line rate\n"
    "                      (not with --calls)\n"
    "  --fault NAME        once the calls are up, inject a fault and check the calls, packets\n"
    "                      and recovery after it (repeatable; \"all\": every one in turn);\n"
    "                      prints the fault table; status 1 when one broke an invariant;\n"
    "                      the run lasts --run-ms at least, longer where the faults need it\n"
    "  --soak SEED         for --run-ms, faults drawn at random from SEED, each checked;\n"
    "                      prints the fault table and the driver's memory\n"
    "  --serve             run paced to the wall clock until SIGINT or SIGTERM (needs --root)\n"
    "  --root DIR          the run's directory: registry.reg, C/WINNT/system32/drivers/armcsm,\n"
    "                      one socket per adapter device for the applet, and one per serial\n"
    "                      modem port the hive's zelCOM key lists; a hive or firmware file\n"
    "                      already there is used unless --config or --firmware is given\n"
    "  --com-pty DIR       every COM port on a pseudo-terminal, linked as DIR/COMn (paced)\n"
    "  --trace             print the driver's trace lines\n"
    "  --json              print the summary as one JSON object\n"
    "The summary ends in the run's verdict: \"verdict: ok\", or \"verdict: FAILED: \" and every\n"
    "reason (in --json, \"verdict\"). Status 0: the verdict is ok; 1: it failed, or the adapter\n"
    "or its modem processors did not start; 2: an option, file or root it cannot use.\n"
    "Ctrl-C (SIGINT) or SIGTERM winds any run down and reports it. A run a person ends by hand\n"
    "(--serve, --com-pty, --peer) is judged on what it did; a batch run (plain, --fault,\n"
    "--soak) stopped so before its --run-ms and its faults fails, saying what it was short of.\n";

// A usage error: the message, then the usage text.
int fail(const std::string& message)
{
    std::fprintf(stderr, "vornet-sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Input that cannot be used (a file, a socket path, a root in use): the message alone.
int refuse(const std::string& message)
{
    std::fprintf(stderr, "vornet-sim: %s\n", message.c_str());
    return 2;
}

// One simulator serves a root: a second on the same root would take over its sockets and
// remove them when it ends. The lock lasts as long as the process.
bool lock_root(const std::string& root, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        *error = "cannot make the root " + root + ": " + ec.message();
        return false;
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open the root " + root + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? root + " is served by another vornet-sim already"
                                      : "cannot lock the root " + root + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and with it the lock
}

// obj with more members: "{...}" and ", \"k\": v" give "{..., \"k\": v}".
std::string with_members(const std::string& obj, const std::string& members)
{
    return obj.substr(0, obj.size() - 1) + ", " + members + "}";
}

bool read_file(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

bool number(const std::string& v, unsigned long long most, unsigned long long& out)
{
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 12) return false;
    out = std::strtoull(v.c_str(), nullptr, 10);
    return out <= most;
}

// C:\WINNT\system32\drivers\armcsm under the root, its names matched without regard to
// case; empty where some part of it is not there.
std::filesystem::path find_armcsm(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path file = root / rig::kSystemDrive;
    for (const char* part : {"WINNT", "system32", "drivers", "armcsm"}) {
        fs::path found;
        for (fs::directory_iterator it(file, ec), end; !ec && it != end; it.increment(ec))
            if (strcasecmp(it->path().filename().c_str(), part) == 0) found = it->path();
        if (found.empty()) return {};
        file = found;
    }
    return file;
}

// A root the run would refuse is refused before anything is written under it.
bool check_root(const std::string& root, std::string* error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path armcsm = find_armcsm(root);
    if (!armcsm.empty() && fs::is_directory(armcsm, ec)) {
        *error = armcsm.string() + " is a directory: the driver opens its firmware image there as a file";
        return false;
    }
    return true;
}

// A run's root that already holds a hive or a firmware file (one setup or the applet
// wrote, or an earlier run left) boots with them; what it lacks comes from the options.
bool adopt_root(rig::RunOptions& opt, bool config_given, std::string* error)
{
    namespace fs = std::filesystem;
    const fs::path root(opt.root);
    std::error_code ec;
    if (!config_given && fs::exists(plat::win32::hive_file(root), ec)) {
        plat::reg::Registry hive;
        if (!plat::win32::read_hive(root, hive, error)) return false;
        opt.config_text = hive.save_reg();
        opt.hive_in_root = true;
    }
    if (!opt.firmware) {
        const fs::path file = find_armcsm(root);
        if (file.empty()) return true;
        std::string image, why;
        if (fs::is_directory(file, ec)) {
            *error = file.string() + " is a directory: the driver opens its firmware image there as a file";
            return false;
        }
        if (fs::is_regular_file(file, ec) && read_file(file.string(), image)) {
            opt.firmware = std::vector<uint8_t>(image.begin(), image.end());
            // The root's file may be the applet's to replace: a warning, and the run goes on.
            if (!sim::fw::check_image(*opt.firmware, &why))
                std::fprintf(stderr, "vornet-sim: warning: %s is no modem-processor firmware image (%s): the processors will not run\n",
                             file.c_str(), why.c_str());
        }
    }
    return true;
}

// Modem processors that never ran end the run in failure, on standard error as well as
// in the summary (which --json keeps to standard output).
void report_processors(const rig::Summary& summary)
{
    std::cout.flush();
    if (!summary.processors_error.empty()) std::fprintf(stderr, "vornet-sim: error: %s\n", summary.processors_error.c_str());
}

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// What the command line asks for.
struct Args {
    rig::RunOptions opt;
    std::string config_path, com_pty_dir;
    bool json = false, serve = false, run_ms_given = false, calls_given = false;
    std::vector<rig::FaultKind> faults;
    std::optional<uint64_t> soak_seed;
    std::map<unsigned, std::string> line_given;  // the --line or --peer option that set each line

    bool fault_run() const { return !faults.empty() || soak_seed; }
    // A run a person ends (Ctrl-C) rather than its --run-ms: its option; null for a batch run.
    const char* by_hand() const
    {
        if (serve) return "--serve";
        if (!com_pty_dir.empty()) return "--com-pty";
        for (const auto& [n, l] : opt.lines)
            if (l.kind == rig::Rig::FarKind::Peer) return "--peer";
        return nullptr;
    }
};

// Reads the options into `a`. Answers the exit status where the run ends here: --help, or
// an option it cannot use.
std::optional<int> parse_args(int argc, char** argv, Args& a)
{
    rig::RunOptions& opt = a.opt;
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        std::string v;
        auto value = [&]() {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        unsigned long long n = 0;
        if (o == "--config") {
            if (!value()) return fail("--config needs a file");
            a.config_path = v;
        } else if (o == "--firmware") {
            if (!value()) return fail("--firmware needs a file");
            std::string image, why;
            std::error_code ec;
            if (std::filesystem::is_directory(v, ec)) return refuse("--firmware " + v + " is a directory, not a firmware image file");
            if (!std::filesystem::is_regular_file(v, ec) || !read_file(v, image)) return refuse("cannot read " + v + " as a file");
            opt.firmware = std::vector<uint8_t>(image.begin(), image.end());
            // A file no modem processor would load is refused now, not found out in the run.
            if (!sim::fw::check_image(*opt.firmware, &why)) return refuse(v + " is no modem-processor firmware image: " + why);
        } else if (o == "--run-ms") {
            if (!value() || !number(v, 86'400'000ULL, n) || n == 0)
                return fail("--run-ms needs a number of milliseconds from 1 to 86400000");
            opt.run_ms = n;
            a.run_ms_given = true;
        } else if (o == "--line" || o == "--peer") {
            if (!value()) return fail(o + " needs N:" + (o == "--line" ? "KIND" : "PATH"));
            if (o == "--peer") {
                size_t colon = v.find(':');
                if (colon == std::string::npos) return fail("--peer needs N:PATH, not \"" + v + "\"");
                v = v.substr(0, colon) + ":peer:" + v.substr(colon + 1);
            }
            unsigned line = 0;
            rig::LineChoice choice;
            std::string why;
            if (!rig::parse_line_choice(v, line, choice, &why)) return fail(why);
            // The last one given counts: an earlier one for the same line is named.
            if (auto given = a.line_given.find(line); given != a.line_given.end())
                std::fprintf(stderr, "vornet-sim: warning: line %u: %s replaces %s given before it\n", line,
                             (o + " " + argv[i]).c_str(), given->second.c_str());
            a.line_given[line] = o + " " + argv[i];
            opt.lines[line] = choice;
        } else if (o == "--pcap") {
            if (!value() || v.empty()) return fail("--pcap needs a file");
            opt.pcap_path = v;
        } else if (o == "--calls") {
            if (!value() || !number(v, 10000, n)) return fail("--calls needs a number of calls per line up to 10000");
            opt.plan.calls_per_line = unsigned(n);
            a.calls_given = true;
        } else if (o == "--load") {
            if (!value() || v != "full") return fail("--load takes \"full\"");
            opt.plan.full_load = true;
        } else if (o == "--fault") {
            if (!value()) return fail("--fault needs a name");
            rig::FaultKind k;
            if (v == "all") {
                for (const auto& f : rig::fault_list()) a.faults.push_back(f.kind);
            } else if (rig::parse_fault(v, k)) {
                a.faults.push_back(k);
            } else {
                std::string names;
                for (const auto& f : rig::fault_list()) names += std::string(names.empty() ? "" : ", ") + f.name;
                return fail("--fault \"" + v + "\" is none of all, " + names);
            }
        } else if (o == "--soak") {
            if (!value() || !number(v, ~0ULL, n)) return fail("--soak needs a seed (a number)");
            a.soak_seed = n;
        } else if (o == "--serve") {
            a.serve = true;
        } else if (o == "--root") {
            if (!value() || v.empty()) return fail("--root needs a directory");
            opt.root = v;
        } else if (o == "--com-pty") {
            if (!value() || v.empty()) return fail("--com-pty needs a directory");
            a.com_pty_dir = v;
        } else if (o == "--trace") {
            opt.trace = true;
        } else if (o == "--json") {
            a.json = true;
        } else if (o == "--help" || o == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs("faults --fault takes:\n", stdout);
            for (const auto& f : rig::fault_list()) std::printf("  %-17s %s\n", f.name, f.what);
            return 0;
        } else {
            return fail("unknown option " + o);
        }
    }
    return std::nullopt;
}

// Options that do not go together; a configuration, a COM-port directory or a root the
// run cannot use. Reads the configuration file, locks a served root and takes what the
// root holds.
std::optional<int> check_args(Args& a)
{
    rig::RunOptions& opt = a.opt;
    if (a.serve && opt.root.empty()) return fail("--serve needs --root DIR");
    if (!a.serve && !opt.root.empty()) return fail("--root is the directory a --serve run keeps its files in: give --serve too");
    if (a.serve && a.run_ms_given) return fail("--run-ms does not end a --serve run: it runs until SIGINT or SIGTERM");
    if (opt.plan.full_load && a.calls_given)
        return fail("--load full puts a call on every channel for the whole run: not with --calls");
    // An outside program keeps the wall clock's time: a fault run would be over before it could act.
    const bool peer = std::any_of(opt.lines.begin(), opt.lines.end(),
                                  [](const auto& l) { return l.second.kind == rig::Rig::FarKind::Peer; });
    if (a.fault_run() && (a.serve || !a.com_pty_dir.empty() || peer))
        return fail("--fault and --soak run in virtual time: not with --serve, --com-pty or --peer");
    if (std::error_code ec; !a.config_path.empty() && std::filesystem::is_directory(a.config_path, ec))
        return refuse("--config " + a.config_path + " is a directory, not a .reg file");
    if (!a.config_path.empty() && !read_file(a.config_path, opt.config_text))
        return refuse("cannot read " + a.config_path + ": " + std::strerror(errno));
    opt.config_file = a.config_path;
    if (!a.config_path.empty()) {
        // The adapter's key and its device name, named with the file that lacks them.
        plat::reg::Registry hive;
        const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VORNET1\\Parameters";
        if (hive.load_reg(opt.config_text).ok) {
            if (!hive.key_exists(key)) return refuse(a.config_path + ": no key [" + key + "]: the adapter has no configuration");
            if (hive.get_sz(key, "DeviceName").value_or("").empty())
                return refuse(a.config_path + ": [" + key + "]: DeviceName missing or empty");
        }
    }
    if (std::string why; !a.com_pty_dir.empty() && !rig::PtyBridge::dir_usable(a.com_pty_dir, &why)) return refuse("--com-pty: " + why);
    if (std::string why; !opt.root.empty() && !check_root(opt.root, &why)) return refuse(why);
    if (a.serve) {
        std::string why;
        if (!lock_root(opt.root, &why)) return refuse(why);
    }
    if (!opt.root.empty()) {
        std::string why;
        if (!adopt_root(opt, !a.config_path.empty(), &why)) return refuse(why);
    }
    return std::nullopt;
}

// What the run's mode implies for its options.
void complete_options(Args& a)
{
    rig::RunOptions& opt = a.opt;
    opt.progress = isatty(STDERR_FILENO) == 1;
    opt.notices = true;
    if (!opt.firmware) opt.firmware = sim::fw::default_image();
    if (a.fault_run()) opt.plan.repeat = true;  // the faults find calls to hit
    if (!a.com_pty_dir.empty()) {
        opt.paced = true;
        opt.plan.leave_port_links = true;  // the traffic keeps off the COM ports' Links
    }
}

// What serves the job's devices to outside programs: the adapters' devices and the
// serial modem ports for the applet's processes, the COM ports on pseudo-terminals.
struct Outside {
    std::unique_ptr<rig::DeviceServer> server;
    std::unique_ptr<sim::serial::SerialModemAdapter> modems;
    std::unique_ptr<rig::PtyBridge> ptys;
};

// Serving: the adapters' devices for the applet's processes, and the machine's restart;
// the serial-attached modem adapter's ports the hive lists. Answers the exit status where
// a port cannot be served.
std::optional<int> serve_devices(rig::MainJob& job, const Args& a, Outside& out)
{
    const rig::RunOptions& opt = a.opt;
    out.server = std::make_unique<rig::DeviceServer>(job.rig(), opt.root, job.telephony());
    out.server->on_restart = [&job] {
        std::string why;
        if (!job.restart(&why)) std::fprintf(stderr, "vornet-sim: restart failed: %s\n", why.c_str());
    };
    rig::DeviceServer* s = out.server.get();
    job.pollers().add([s] { s->service(); }, s->fd());
    // Read under the hive's lock, as every other reader of the run's hive does.
    plat::reg::Registry hive;
    std::vector<std::string> ports;
    std::string ignored, error;
    if (plat::win32::read_hive(opt.root, hive, &ignored)) ports = sim::serial::SerialModemAdapter::listed_ports(hive);
    if (!ports.empty()) {
        out.modems = std::make_unique<sim::serial::SerialModemAdapter>(opt.root);
        for (const auto& p : ports)
            if (!out.modems->add_port(p, &error)) return refuse("serial modem port: " + error);
        if (!out.modems->start(&error)) return refuse("serial modem adapter: " + error);
        std::fprintf(stderr, "vornet-sim: %zu serial modem port(s)\n", ports.size());
    }
    return std::nullopt;
}

// Every COM port on a pseudo-terminal, each named as it is made.
std::optional<int> bridge_com_ports(rig::MainJob& job, const Args& a, Outside& out)
{
    std::string error;
    out.ptys = std::make_unique<rig::PtyBridge>(job.rig().host, a.com_pty_dir);
    if (!out.ptys->start(&error)) return refuse("--com-pty: " + error);
    // With --json standard output is the one object (which lists them too).
    for (const auto& p : out.ptys->ports())
        std::fprintf(a.json ? stderr : stdout, "%s -> %s\n", p->com.c_str(), p->terminal.c_str());
    std::fflush(a.json ? stderr : stdout);
    out.ptys->on_ready = [](const rig::PtyBridge::Port& p) {
        std::fprintf(stderr, "vornet-sim: %s is ready: its modem takes AT commands\n", p.com.c_str());
    };
    rig::PtyBridge* b = out.ptys.get();
    job.pollers().add([b] { b->poll(); });
    return std::nullopt;
}

// What the faults (and the soak) found.
struct FaultFindings {
    std::vector<rig::FaultRow> rows;
    bool sound = true;                  // no row nor the soak found a problem
    std::optional<rig::SoakResult> soak;
};

// Once the calls are up: the soak, then the faults named, in turn; a --run-ms longer
// than the faults' recoveries runs on after them.
FaultFindings inject_faults(rig::MainJob& job, const Args& a)
{
    FaultFindings found;
    job.measured([&] {
        const plat::VTime run_start = job.rig().host.now();
        rig::warm_up(job, 40000, &g_stop);
        if (a.soak_seed) {
            found.soak = rig::soak(job, a.opt.run_ms, *a.soak_seed, &g_stop);
            found.rows = found.soak->rows;
            found.sound = found.soak->problems.empty() &&
                          std::all_of(found.rows.begin(), found.rows.end(), [](const rig::FaultRow& r) { return r.sound(); });
        }
        for (auto k : a.faults) {
            if (g_stop) break;
            found.sound = rig::run_next_fault(job, k, found.rows).sound() && found.sound;
        }
        const plat::VTime run_end = run_start + plat::ms(a.opt.run_ms);
        if (!a.soak_seed && !g_stop && job.rig().host.now() < run_end)
            job.run_for((run_end - job.rig().host.now()) / 1000, &g_stop);
    });
    return found;
}

// The soak's own members of the JSON summary: its seed, the driver's memory, its problems.
std::string soak_json(const rig::SoakResult& r, uint64_t seed)
{
    std::string problems;
    for (const auto& p : r.memory_problems) problems += (problems.empty() ? "" : ", ") + rig::json_string(p);
    return "\"soak\": {\"seed\": " + std::to_string(seed) + ", \"driver_memory_bytes\": {\"start\": " +
           std::to_string(r.memory_start) + ", \"peak\": " + std::to_string(r.memory_peak) + ", \"end\": " +
           std::to_string(r.memory_end) + "}, \"problems\": [" + problems + "]}";
}

// The soak's lines of the table report: the driver's memory and its problems.
std::string soak_text(const rig::SoakResult& r)
{
    std::string text = "driver memory: " + std::to_string(r.memory_start) + " bytes at the start, " +
                       std::to_string(r.memory_peak) + " at most, " + std::to_string(r.memory_end) + " at the end\n";
    for (const auto& p : r.memory_problems) text += p + "\n";
    return text;
}

void report_faults(const rig::Summary& summary, const FaultFindings& found, const Args& a, bool stopped, const std::string& note)
{
    const bool sound = found.sound && summary.halted_clean && summary.violations.empty() && summary.processors_error.empty();
    if (a.json) {
        std::string members = "\"faults\": " + rig::fault_table_json(found.rows) + ", " +
                              rig::fault_totals_json(found.rows, summary.data.bytes_lost) +
                              ", \"faults_sound\": " + (sound ? "true" : "false") +
                              ", \"stopped_by_signal\": " + (stopped ? "true" : "false");
        if (found.soak) members += ", " + soak_json(*found.soak, *a.soak_seed);
        std::cout << with_members(rig::to_json(summary), members) << "\n";
        return;
    }
    std::cout << rig::to_table(summary) << "\n"
              << rig::fault_table(found.rows) << rig::fault_bytes_note(found.rows, summary.data.bytes_lost)
              << (found.soak ? soak_text(*found.soak) : std::string());
    if (stopped) std::cout << "stopped by SIGINT or SIGTERM: the rows above are the faults done by then\n";
    if (!note.empty()) std::cout << note << "\n";
    if (!summary.initialised)
        std::cout << "the adapter did not initialise at the end: there was nothing to halt\n";
    else if (!summary.halted_clean)
        std::cout << "the halt was not clean: something leaked or the platform was misused\n";
    std::cout << summary.verdict.text();
}

// What a signal that reached the run says of it: a batch run's failure when it came before
// the run's work was done, else a note (answered) the report prints. `stop` says where it
// found the run.
std::string signal_reached(rig::Summary& s, const Args& a, rig::SignalStop stop)
{
    s.stopped_by_signal = false;
    if (!g_stop) return {};
    stop.ended_at = s.simulated_seconds;
    stop.run_ms = a.opt.run_ms;
    stop.fault_run = a.fault_run();
    stop.by_hand = a.by_hand();
    const rig::SignalNote note = rig::signal_note(stop);
    s.stopped_by_signal = note.cut_short;
    if (!note.fails) return note.text;
    s.verdict.fail(note.text);
    return {};
}

// A fault run or soak: the faults, the wind-down and the report. Every row's problem
// fails the run, and so does the soak's own (the driver's memory).
int run_faults(rig::MainJob& job, const Args& a)
{
    const FaultFindings found = inject_faults(job, a);
    rig::SignalStop stop;
    stop.run_done = !g_stop;  // a signal from now on comes in the wind-down
    stop.stopped_at = double(job.rig().host.now()) / 1e6;
    stop.faults_asked = a.faults.size();
    stop.faults_finished = std::min(found.rows.size() - (found.soak ? found.soak->rows.size() : 0), a.faults.size());
    // A soak's faults are done once its --run-ms has run.
    stop.faults_done = found.soak ? stop.run_done || stop.stopped_at * 1000.0 + 0.5 >= double(a.opt.run_ms)
                                  : found.rows.size() >= a.faults.size();
    for (const auto& r : found.rows)
        for (const auto& p : r.problems) job.verdict().fail("fault " + r.fault + " (" + r.where + "): " + p);
    if (found.soak)
        for (const auto& p : found.soak->memory_problems) job.verdict().fail(p);
    rig::Summary summary = job.finish();
    const std::string note = signal_reached(summary, a, stop);
    // Data the line table lost beyond what the rows account for was lost outside every
    // fault's window, whatever call it was of.
    uint64_t in_rows = 0;
    for (const auto& r : found.rows) in_rows += r.bytes_lost;
    if (summary.data.bytes_lost > in_rows)
        summary.verdict.fail(std::to_string(summary.data.bytes_lost - in_rows) +
                             " bytes lost outside every fault's window (before the first fault, between faults or in the "
                             "wind-down; the line table says on which lines)");
    report_faults(summary, found, a, summary.stopped_by_signal, note);
    report_processors(summary);
    return summary.verdict.ok() ? 0 : 1;
}

// A plain run (or a served one, until a signal): the run, the wind-down and the report.
int run_plain(rig::MainJob& job, const Args& a, Outside& out)
{
    if (a.serve) std::fprintf(stderr, "vornet-sim: serving in %s until SIGINT or SIGTERM\n", a.opt.root.c_str());
    job.run(&g_stop, !a.serve);  // serving ends only on a signal
    rig::SignalStop stop;
    stop.run_done = !g_stop || a.serve;
    stop.stopped_at = double(job.rig().host.now()) / 1e6;
    stop.faults_done = true;
    std::string com_ports;  // as --json lists them: the ports are gone after stop()
    if (out.ptys)
        for (const auto& p : out.ptys->ports())
            com_ports += (com_ports.empty() ? "" : ", ") + std::string("{\"port\": ") + rig::json_string(p->com) +
                         ", \"terminal\": " + rig::json_string(p->terminal) + ", \"link\": " + rig::json_string(p->link) + "}";
    if (out.ptys) out.ptys->stop();
    out.modems.reset();
    out.server.reset();
    rig::Summary summary = job.finish();
    // A served run ends so: its signal says nothing.
    const std::string note = a.serve ? std::string() : signal_reached(summary, a, stop);
    if (a.serve) summary.stopped_by_signal = g_stop;

    if (a.json) {
        std::string json = rig::to_json(summary);
        if (out.ptys) json = with_members(json, "\"com_ports\": [" + com_ports + "]");
        std::cout << json << "\n";
    } else {
        std::cout << rig::to_table(summary) << "\n" << (note.empty() ? "" : note + "\n") << summary.verdict.text();
    }
    report_processors(summary);
    return summary.verdict.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Args a;
    if (auto status = parse_args(argc, argv, a)) return *status;
    if (auto status = check_args(a)) return *status;
    complete_options(a);

    // Ctrl-C (or SIGTERM) ends any run early: wound down, reported (a fault run with the
    // rows done by then), its sockets and links removed.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    rig::MainJob job;
    std::string error;
    // Each message names what it is about: the configuration's its file, the root's the root.
    if (!job.start(a.opt, &error)) return refuse(error);
    Outside out;
    if (a.serve)
        if (auto status = serve_devices(job, a, out)) return *status;
    if (!a.com_pty_dir.empty())
        if (auto status = bridge_com_ports(job, a, out)) return *status;
    if (a.fault_run()) return run_faults(job, a);
    return run_plain(job, a, out);
}
