#include "tools/harness/main_job/main_job.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/registry/hive_file.h"
#include "sim/board/csm.h"
#include "sim/board/hdlc.h"
#include "sim/board/tsswitch.h"
#include "tools/harness/main_job/installed.h"
#include "tools/harness/rig/left_behind.h"

namespace rig {

namespace {

int64_t wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr size_t kKeepProcessorMessages = 4096;
constexpr size_t kKeepModemFrames = 16;

bool write_file(const std::filesystem::path& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

bool refuse(std::string* error, const std::string& why)
{
    if (error != nullptr) *error = why;
    return false;
}

}  // namespace

bool parse_line_choice(const std::string& text, unsigned& line, LineChoice& choice, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return fail("--line needs N:none|isdn|rbs|leased|peer:PATH, not \"" + text + "\"");
    const std::string n = text.substr(0, colon), kind = text.substr(colon + 1);
    if (n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos)
        return fail("--line: \"" + n + "\" is not a line number");
    line = unsigned(std::stoul(n));
    choice = {};
    if (kind == "none") choice.kind = Rig::FarKind::None;
    else if (kind == "isdn") choice.kind = Rig::FarKind::Isdn;
    else if (kind == "rbs") choice.kind = Rig::FarKind::RobbedBit;
    else if (kind == "leased") choice.kind = Rig::FarKind::Leased;
    else if (kind.rfind("peer:", 0) == 0 && kind.size() > 5) {
        choice.kind = Rig::FarKind::Peer;
        choice.peer_path = kind.substr(5);
    } else {
        return fail("--line " + n + ": \"" + kind + "\" is none of none, isdn, rbs, leased, peer:PATH");
    }
    return true;
}

MainJob::MainJob() = default;

MainJob::~MainJob()
{
    // The far ends and peers hold the rig's lines: they go first; traffic before the adapter.
    port_calls_.reset();
    traffic_.reset();
    telephony_.reset();
    peers_.clear();
    modems_.clear();
    rig_.reset();
}

bool MainJob::start(const RunOptions& options, std::string* error)
{
    opt_ = options;
    rig_ = std::make_unique<Rig>();
    Rig& r = *rig_;
    // Serving: the traffic is one application of the machine's telephony service among others.
    if (!opt_.root.empty()) telephony_ = std::make_unique<Telephony>(r.host.ndis());
    if (!read_configuration(error) || !place_files(error)) return false;
    r.host.trace.echo = opt_.trace;
    r.host.trace.keep = false;  // nobody reads the lines back
    set_driver_trace(opt_.trace);
    std::vector<Rig::FarKind> kinds;
    if (!attach_far_ends(kinds, error)) return false;
    add_far_modems();
    if (!listen_for_peers(error) || !open_pcap(error)) return false;
    name_far_ends(kinds);
    if (r.load_driver() != 0)
        return refuse(error, "the driver did not load" + (opt_.config_file.empty() ? std::string() : " with " + opt_.config_file));
    violations_before_ = r.host.violations().size();
    // Every way of running (run(), or a fault run's run_for()) shows progress from here.
    wall_start_ns_ = last_progress_ns_ = wall_ns();
    progress_v0_ = r.host.now();
    return bring_up(error);
}

// The configuration, from the options or the root's hive: loaded, and refused where it
// names a board or module type no table has.
bool MainJob::read_configuration(std::string* error)
{
    Rig& r = *rig_;
    std::string why;
    // Served from the root's own hive: read now under its lock, and left as it stands.
    std::string text = opt_.config_text;
    std::string source = opt_.config_file.empty() ? "configuration" : opt_.config_file + ": configuration";
    if (opt_.hive_in_root && !opt_.root.empty()) {
        plat::reg::HiveLock lock(opt_.root, false);
        if (!lock.held()) return refuse(error, lock.why());
        if (!plat::reg::read_hive_text(opt_.root, &text, &why)) return refuse(error, why);
        source = plat::reg::hive_path(opt_.root).string();
    }
    if (!r.load_config(text, &why)) return refuse(error, source + ": " + why);
    // Every line of a whole .reg ends with a line break: text that stops inside a line was cut short.
    if (!text.empty() && text.back() != '\n')
        return refuse(error, source + ": line " + std::to_string(std::count(text.begin(), text.end(), '\n') + 1) +
                             ": the text ends inside this line: cut short");
    // A board type no table has would run as the default board or as none.
    if (auto id = r.host.registry.get_value(r.parameters_key(1), "AdapterID")) {
        std::string shown = id->type == plat::reg::Type::Dword ? std::to_string(id->dword) : id->sz;
        const bool known = shown.size() == 1 && shown[0] >= '1' && shown[0] < char('0' + sim::kBoardTypes);
        if (id->type != plat::reg::Type::Dword && id->type != plat::reg::Type::Sz) shown = "of another type";
        if (!known)
            return refuse(error, source + ": AdapterID " + shown + " names no board type: 1 to " +
                                 std::to_string(sim::kBoardTypes - 1));
    }
    // So would a socket's module type no table has.
    for (unsigned k = 0; k < 10; k++) {
        const std::string name = "ModuleID_" + std::to_string(k);
        auto id = r.host.registry.get_value(r.parameters_key(1), name);
        if (!id) continue;
        std::string shown = id->type == plat::reg::Type::Dword ? std::to_string(id->dword) : id->sz;
        if (id->type != plat::reg::Type::Dword && id->type != plat::reg::Type::Sz) shown = "of another type";
        const bool digits = id->type == plat::reg::Type::Sz && !id->sz.empty() && id->sz.size() < 3 &&
                            id->sz.find_first_not_of("0123456789") == std::string::npos;
        const bool known = id->type == plat::reg::Type::Dword ? id->dword < sim::kModuleTypes
                                                              : digits && std::stoul(id->sz) < sim::kModuleTypes;
        if (!known)
            return refuse(error, source + ": " + name + " " + shown + " names no module type: 0 to " +
                                 std::to_string(sim::kModuleTypes - 1));
    }
    return true;
}

// The firmware as given; serving, the root's hive, firmware and driver file too.
bool MainJob::place_files(std::string* error)
{
    Rig& r = *rig_;
    std::string why;
    if (!opt_.root.empty()) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path root(opt_.root);
        // Refused before anything is written: a refused run leaves the root as it was.
        const fs::path armcsm = root / kDriversFolder / "armcsm";
        if (fs::is_directory(armcsm, ec))
            return refuse(error, armcsm.string() + " is a directory: the driver opens its firmware image there as a file");
        fs::create_directories(root / kDriversFolder, ec);
        if (ec) return refuse(error, "cannot make " + (root / kDriversFolder).string() + ": " + ec.message());
        // Through the hive's lock, whole: a reader or a writer of another process never
        // finds it empty or half written.
        if (!opt_.hive_in_root && !plat::reg::replace_hive(root, r.host.registry, &why)) return refuse(error, why);
        if (opt_.firmware && !write_file(armcsm, opt_.firmware->data(), opt_.firmware->size()))
            return refuse(error, "cannot write the firmware file under " + root.string());
        // The installed driver's file, for what reads its version: its version resource.
        const std::string image = driver_file_image();
        if (!write_file(root / kDriversFolder / "vornet.sys", image.data(), image.size()))
            return refuse(error, "cannot write the driver's file under " + root.string());
        r.host.files_root = root / kDriversFolder;
    } else if (opt_.firmware) {
        r.set_firmware(*opt_.firmware);
    }
    return true;
}

// The signalling protocols the driver takes (SignallingProtocol_<n>), and the one it runs
// where none is set or the value is out of that range.
constexpr uint32_t kMaxProtocol = 6;
constexpr uint32_t kDriverProtocol = 1;  // 5ESS

// The board and each line's far end, as --line asks; `kinds` says what each line has.
bool MainJob::attach_far_ends(std::vector<Rig::FarKind>& kinds, std::string* error)
{
    Rig& r = *rig_;
    card_ = &r.add_board_for(1, 4);
    kinds.assign(card_->line_count(), Rig::FarKind::Default);
    for (const auto& [n, c] : opt_.lines) {
        if (n >= card_->line_count())
            return refuse(error, "--line " + std::to_string(n) + ": the board has " + std::to_string(card_->line_count()) + " line(s)");
        kinds[n] = c.kind;
    }
    // A far end the line's configuration does not speak to is named: the run goes on, but
    // such a line carries no calls. A signalling protocol no stack has is named too: the
    // driver refuses the value and runs its default, 5ESS (as when none is set), and so
    // does the line's far end.
    far_mismatch_.assign(card_->line_count(), std::string());
    for (unsigned n = 0; n < card_->line_count(); n++) {
        const std::string name = "SignallingProtocol_" + std::to_string(n);
        const uint32_t configured = sim::read_parameter(r.host.registry, r.parameters_key(1), name, kDriverProtocol, ~0u);
        const uint32_t protocol = configured > kMaxProtocol ? kDriverProtocol : configured;
        const bool isdn = protocol >= 1 && protocol <= 5;
        if (configured != protocol) {
            if (kinds[n] == Rig::FarKind::Default) kinds[n] = Rig::FarKind::Isdn;
            if (opt_.notices)
                std::fprintf(stderr,
                             "vornet-sim: warning: line %u: %s %u names no signalling stack (0 to %u): the driver runs its "
                             "default, %s\n",
                             n, name.c_str(), configured, kMaxProtocol, signalling_name(protocol).c_str());
        }
        const Rig::FarKind k = kinds[n];
        std::string why;
        if ((k == Rig::FarKind::Isdn || k == Rig::FarKind::Peer) && !isdn)
            why = "an ISDN far end on a line configured for " + signalling_name(protocol);
        else if (k == Rig::FarKind::RobbedBit && protocol != 0)
            why = "a robbed-bit far end on a line configured for " + signalling_name(protocol);
        else if (k == Rig::FarKind::Leased && protocol != 6)
            why = "a leased-line far end on a line configured for " + signalling_name(protocol);
        far_mismatch_[n] = why;
        if (!why.empty() && opt_.notices) std::fprintf(stderr, "vornet-sim: warning: line %u: %s: no calls\n", n, why.c_str());
    }
    far_ = r.attach_far_ends(*card_, 1, kinds);
    // The processors' messages are looked back on only over the last moments (the fault
    // checks): a short history keeps a long run's memory flat.
    for (int s = 0; s < sim::kMaxSockets; s++)
        if (sim::ModemSocket* m = card_->modem(unsigned(s))) m->set_history_limit(kKeepProcessorMessages);
    return true;
}

void MainJob::add_far_modems()
{
    Rig& r = *rig_;
    // COM ports in use: a far modem per ISDN line answers their calls, echoing, and the
    // traffic makes no modem calls of its own (two far modems would take one call).
    modems_.resize(card_->line_count());
    port_calls_on_ = opt_.port_calls && opt_.traffic && !opt_.plan.leave_port_links && (opt_.plan.full_load || opt_.plan.calls_per_line > 0);
    if (opt_.plan.leave_port_links) opt_.plan.modem_calls = false;
    for (unsigned n = 0; n < card_->line_count(); n++) {
        if (far_.isdn[n] == nullptr || !opt_.plan.leave_port_links) continue;
        sim::ModemPeer::Config mc;
        mc.echo = true;
        modems_[n] = std::make_unique<sim::ModemPeer>(r.host.sched, card_->line(n), mc);
        modems_[n]->set_received_limit(kKeepModemFrames);  // echoed; nobody reads them
        modems_[n]->follow(*far_.isdn[n], [](const sim::CallInfo& c) {
            return c.bearer.capability == 0x00 || c.bearer.capability == 0x10;  // speech, 3.1 kHz audio
        });
    }
}

// A socket for each line's outside program (--peer).
bool MainJob::listen_for_peers(std::string* error)
{
    Rig& r = *rig_;
    std::string why;
    peers_.resize(card_->line_count());
    peer_layer2_.assign(card_->line_count(), -1);
    for (const auto& [n, c] : opt_.lines) {
        if (c.kind != Rig::FarKind::Peer) continue;
        const bool e1 = r.host.registry.get_dword(r.parameters_key(1), "LineMode_" + std::to_string(n)).value_or(0) == 1;
        auto peer = std::make_unique<sim::SocketPeer>(r.host.sched, card_->line(n), e1 ? 1u << 16 : 1u << 24);
        if (!peer->listen(c.peer_path, &why)) return refuse(error, "--peer " + std::to_string(n) + ": " + why);
        sim::SocketPeer* p = peer.get();
        // A program is taken on once the adapter's D channel can hear it; until then what
        // it sends waits in its socket.
        const unsigned line = n;  // a structured binding is not captured by every compiler
        p->set_ready([this, line] { return peer_line_ready(line); });
        if (opt_.notices) {
            p->on_notice([line](const std::string& text) { std::fprintf(stderr, "vornet-sim: line %u: %s\n", line, text.c_str()); });
            std::fprintf(stderr, "vornet-sim: line %u: listening on %s for the network side's program\n", n, c.peer_path.c_str());
        }
        pollers_.add([p] { p->poll(); }, std::function<int()>([p] { return p->fd(); }));
        peers_[n] = std::move(peer);
        far_.peer[n] = p;
        opt_.paced = true;
    }
    if (opt_.notices && std::any_of(peers_.begin(), peers_.end(), [](const auto& p) { return bool(p); }))
        pollers_.add([this] { watch_peer_lines(); });
    return true;
}

bool MainJob::open_pcap(std::string* error)
{
    if (opt_.pcap_path.empty()) return true;
    // pcapng, one interface per line named after it: a line's frames apart by interface.
    pcap_ = std::make_unique<sim::LapdPcapWriter>();
    std::vector<std::string> names;
    for (unsigned n = 0; n < card_->line_count(); n++) names.push_back("line " + std::to_string(n));
    if (!pcap_->open(opt_.pcap_path, names)) {
        const int e = errno;
        std::error_code ec;
        return refuse(error, "cannot write " + opt_.pcap_path + ": " +
                             (std::filesystem::is_directory(opt_.pcap_path, ec) ? "it is a directory" : std::strerror(e)));
    }
    for (unsigned n = 0; n < card_->line_count(); n++) {
        if (far_.isdn[n] != nullptr) far_.isdn[n]->set_pcap(pcap_.get(), n);
        if (peers_[n]) peers_[n]->set_pcap(pcap_.get(), n);
    }
    return true;
}

void MainJob::name_far_ends(const std::vector<Rig::FarKind>& kinds)
{
    far_names_.assign(card_->line_count(), "nothing (leased)");
    for (unsigned n = 0; n < card_->line_count(); n++) {
        if (far_.isdn[n] != nullptr) far_names_[n] = std::string("ISDN network ") + far_.isdn[n]->profile().name;
        else if (far_.robbed_bit[n] != nullptr) far_names_[n] = "robbed-bit far end";
        else if (peers_[n]) far_names_[n] = "outside peer";
        else if (kinds[n] == Rig::FarKind::None) far_names_[n] = "none (no signal)";
    }
}

bool MainJob::bring_up(std::string* error)
{
    na_ = rig_->initialize(1);
    adapter_started_ = rig_->host.now();
    summary_.initialised = na_ != nullptr;
    if (na_ == nullptr) {
        if (error != nullptr) *error = "the adapter did not initialise";
        return true;  // reported in the summary, with the error log
    }
    if (opt_.traffic) {
        TrafficPlan plan = opt_.plan;
        plan.first_call_id = next_call_id_;
        if (port_calls_on_ && !port_plan_) port_plan_ = port_call_plan();
        if (port_plan_ && !port_plan_->lines.empty()) {  // the ports' Links and calls are the ports' application's
            plan.leave_port_links = true;
            plan.port_lines = 0;
            for (unsigned n : port_plan_->lines) plan.port_lines |= 1u << n;
            plan.far_modem_takes = [](const sim::CallInfo& c) { return !is_port_call(c); };
        }
        plan.port_pumps = [this](unsigned n) { return port_calls_ ? port_calls_->ports_open(n) : 0u; };
        for (unsigned n = 0; n < far_mismatch_.size() && n < 32; n++)
            if (!far_mismatch_[n].empty()) plan.quiet_lines |= 1u << n;
        traffic_ = std::make_unique<Traffic>(rig_->host, na_, *card_, far_, plan, telephony_.get());
        traffic_->set_judge(&judge_);
        if (port_plan_ && !port_plan_->lines.empty() && !port_calls_) {
            port_calls_ = std::make_unique<PortCalls>(rig_->host, *card_, far_, na_->service, *port_plan_);
            port_calls_->set_judge(&judge_);
        }
    }
    return true;
}

// The ports' application calls on the ISDN lines whose ports have pumps to take them, as
// the adapter was installed.
PortCallPlan MainJob::port_call_plan() const
{
    PortCallPlan plan;
    const std::vector<InstalledLine> installed = installed_lines(rig_->host.registry, 1);
    for (unsigned n = 0; n < card_->line_count() && n < installed.size(); n++)
        if (far_.isdn[n] != nullptr && far_mismatch_[n].empty() && installed[n].port_links > 0 && installed[n].pumps > 0)
            plan.lines.push_back(n);
    if (!opt_.plan.full_load && !opt_.plan.repeat) plan.calls_per_port = opt_.plan.calls_per_line;
    plan.hold = opt_.plan.hold;
    plan.spacing = opt_.plan.spacing;
    return plan;
}

bool MainJob::restart(std::string* error)
{
    Rig& r = *rig_;
    if (port_calls_) port_calls_->abandon();  // the ports open and call again once the adapter is back
    if (na_ != nullptr) r.halt(na_);  // completes what the driver held before the traffic goes
    na_ = nullptr;
    if (on_halted) on_halted();
    // The network may still hold the halted adapter's calls: the new ones get other numbers.
    if (traffic_) {
        next_call_id_ = traffic_->next_call_id();
        const auto& lines = traffic_->lines();
        if (earlier_.size() < lines.size()) earlier_.resize(lines.size());
        for (size_t n = 0; n < lines.size(); n++) {
            earlier_[n].calls.add(lines[n].calls);
            earlier_[n].data.add(lines[n].data);
            for (int dir = 0; dir < 2; dir++) earlier_[n].way[dir].add(lines[n].way[dir]);
            for (const auto& [kind, c] : lines[n].by_kind) earlier_[n].by_kind[kind].add(c);
            for (const auto& [why, k] : lines[n].failures) earlier_[n].failures[why] += k;
            for (const auto& [kind, k] : lines[n].glare) earlier_[n].glare[kind] += k;
            earlier_[n].statistics_read += lines[n].statistics_read;
        }
        earlier_findings_.add(traffic_->findings());
    }
    traffic_.reset();
    r.host.registry.clear();
    plat::reg::LoadResult loaded;
    if (!opt_.root.empty()) {
        std::string text, why;
        {
            plat::reg::HiveLock lock(opt_.root, false);
            if (!lock.held() || !plat::reg::read_hive_text(opt_.root, &text, &why)) {
                if (error != nullptr) *error = lock.held() ? why : lock.why();
                return false;
            }
        }
        loaded = r.host.registry.load_reg(text);
    } else {
        loaded = r.host.registry.load_reg(opt_.config_text);
    }
    if (!loaded.ok) {
        if (error != nullptr)
            *error = (opt_.root.empty() ? std::string("configuration") : plat::reg::hive_path(opt_.root).string()) + ": line " +
                     std::to_string(loaded.line) + ": " + loaded.message;
        return false;
    }
    // As after a restart of the machine the driver is loaded again (its last halt closed
    // its wrapper); the firmware file is read again by its initialisation.
    if (!r.host.ndis().wrapper_open()) {
        // The old one is unloaded first: its devices (the COM ports) go with it.
        DRIVER_OBJECT& driver = r.host.ndis().driver_object();
        if (driver.DriverUnload != nullptr) driver.DriverUnload(&driver);
        if (r.load_driver() != 0) {
            if (error != nullptr) *error = "the driver did not load";
            return false;
        }
    }
    bring_up(error);
    return na_ != nullptr;
}

void MainJob::run(const std::atomic<bool>* stop, bool bounded)
{
    wall_start_ns_ = last_progress_ns_ = wall_ns();
    progress_v0_ = rig_->host.now();
    progress_unbounded_ = stop != nullptr && !bounded;
    measured([&] {
        if (opt_.paced || (stop != nullptr && !bounded)) run_paced(stop, bounded || stop == nullptr);
        else run_fixed(plat::ms(opt_.run_ms), stop);
    });
}

void MainJob::measured(const std::function<void()>& fn)
{
    auto& ndis = rig_->host.ndis();
    const plat::VTime v0 = rig_->host.now();
    const uint64_t entries0 = ndis.driver_entries, accesses0 = ndis.register_accesses;
    fn();
    progress(true);
    auto& d = summary_.driver_work;
    d.simulated_seconds += double(rig_->host.now() - v0) / 1e6;
    d.entries += ndis.driver_entries - entries0;
    d.register_accesses += ndis.register_accesses - accesses0;
}

void MainJob::run_for(uint64_t ms, const std::atomic<bool>* stop) { run_fixed(plat::ms(ms), stop); }

void MainJob::run_fixed(plat::VTime length, const std::atomic<bool>* stop)
{
    const plat::VTime end = rig_->host.now() + length;
    while (rig_->host.now() < end && (stop == nullptr || !stop->load())) {
        rig_->host.run_until(std::min(end, rig_->host.now() + plat::ms(100)));
        trim();
        pollers_.run();
        progress(false);
    }
}

void MainJob::run_paced(const std::atomic<bool>* stop, bool bounded)
{
    plat::Host& h = rig_->host;
    const plat::VTime v0 = h.now();
    const int64_t w0 = wall_ns();
    const plat::VTime end = v0 + plat::ms(opt_.run_ms);
    for (;;) {
        if ((stop != nullptr && stop->load()) || (bounded && h.now() >= end)) break;
        plat::VTime target = v0 + plat::VTime((wall_ns() - w0) / 1000);
        if (bounded) target = std::min(target, end);
        if (target > h.now()) h.run_until(target);
        trim();
        pollers_.run();
        progress(false);
        // Sleep until the next event is due on the wall clock, or input comes, at most 5 ms.
        const plat::VTime next = h.sched.next_time();
        const plat::VTime now_v = v0 + plat::VTime((wall_ns() - w0) / 1000);
        plat::VTime wait = next > now_v ? next - now_v : 0;
        pollers_.wait(std::chrono::microseconds(std::min<plat::VTime>(wait, 5000)));
    }
}

void MainJob::trim()
{
    // Nobody reads the models' register-write and request logs nor the robbed-bit far
    // ends' records in a run of the main job: kept, they would grow with every call
    // made until their limits, long after the run has settled.
    for (unsigned n = 0; n < card_->line_count(); n++) {
        if (sim::Framer* f = card_->framer(n)) f->clear_writes();
        if (n < far_.robbed_bit.size() && far_.robbed_bit[n] != nullptr) far_.robbed_bit[n]->clear_log();
    }
    card_->hdlc().clear_writes();
    card_->hdlc().clear_executed();
    card_->clear_latch_writes();
}

void MainJob::progress(bool final)
{
    if (!opt_.progress) return;
    const int64_t now = wall_ns();
    if (final) {
        if (progress_shown_) std::fputc('\n', stderr);
        progress_shown_ = false;
        return;
    }
    if (now - wall_start_ns_ < 2'000'000'000LL || now - last_progress_ns_ < 250'000'000LL) return;
    last_progress_ns_ = now;
    progress_shown_ = true;
    std::fprintf(stderr, "\r%s   ", progress_text().c_str());
    std::fflush(stderr);
}

std::string MainJob::progress_text() const
{
    const int64_t now = wall_ns();
    unsigned up = 0, lines = 0;
    const DriverView driver = view_driver(na_);
    lines = unsigned(driver.lines.size());
    for (const LineView& l : driver.lines) up += l.layer1_up ? 1 : 0;
    CallCounters c;
    DataCounters d;
    if (traffic_) {
        c = traffic_->total_calls();
        d = traffic_->total_data();
    }
    // Of the run's length, and the wall time left at the pace so far (serving has no end).
    char of[64] = "";
    if (progress_unbounded_) {
        std::snprintf(of, sizeof of, " (serving)");
    } else if (now > wall_start_ns_ && rig_->host.now() > progress_v0_) {
        const double done = double(rig_->host.now() - progress_v0_), total = double(plat::ms(opt_.run_ms));
        const double left_s = std::max(0.0, total - done) / done * double(now - wall_start_ns_) / 1e9;
        std::snprintf(of, sizeof of, " of %.0f, about %.0f s left", total / 1e6, left_s);
    }
    char text[256];
    std::snprintf(text, sizeof text, "%8.1f s simulated%s, lines up %u/%u, calls %llu connected of %llu offered, %llu bytes verified",
                  double(rig_->host.now() - progress_v0_) / 1e6, of, up, lines, (unsigned long long)c.connected,
                  (unsigned long long)c.offered, (unsigned long long)d.bytes_verified);
    return text;
}

void MainJob::observe(Summary& s)
{
    observe_adapter(view_driver(na_), s);
    if (traffic_) observe_traffic(*traffic_, s);
    for (size_t n = 0; n < earlier_.size() && n < s.lines.size(); n++) {
        const LineTraffic& e = earlier_[n];
        s.lines[n].calls.add(e.calls);
        s.lines[n].data.add(e.data);
        for (int dir = 0; dir < 2; dir++) s.lines[n].way[dir].add(e.way[dir]);
        s.lines[n].statistics_read += e.statistics_read;
        s.calls.add(e.calls);
        s.data.add(e.data);
        for (const auto& [kind, c] : e.by_kind) s.calls_by_kind[kind].add(c);
        for (const auto& [why, k] : e.failures) s.call_failures["line " + std::to_string(n) + ", " + why] += k;
        for (const auto& [kind, k] : e.glare) s.call_glare["line " + std::to_string(n) + ", " + kind] += k;
        s.modem_statistics_read += e.statistics_read;
    }
    if (port_calls_) {
        const std::vector<PortCallLine> ports = port_calls_->lines();
        for (size_t n = 0; n < s.lines.size() && n < ports.size(); n++) s.lines[n].port_calls = ports[n];
        s.port_call_failures = port_calls_->failures();
    }
    for (size_t n = 0; n < s.lines.size() && n < far_names_.size(); n++) s.lines[n].far_end = far_names_[n];
    for (size_t n = 0; n < s.lines.size() && n < far_mismatch_.size(); n++) s.lines[n].far_end_mismatch = far_mismatch_[n];
    const std::vector<InstalledLine> installed = installed_lines(rig_->host.registry, 1);
    for (size_t n = 0; n < s.lines.size() && n < installed.size(); n++) {
        s.lines[n].links = installed[n].links;
        s.lines[n].installed_pumps = installed[n].pumps;
        if (installed[n].ports_asked > installed[n].links) s.lines[n].ports_beyond_links = installed[n].ports_asked;
    }
    for (size_t n = 0; n < s.lines.size() && n < peers_.size(); n++) {
        if (!peers_[n]) continue;
        const auto& c = peers_[n]->counters();
        auto& p = s.lines[n].peer;
        p.present = true;
        p.path = peers_[n]->path();
        p.connections = c.connections;
        p.to_peer = c.to_peer;
        p.from_peer = c.from_peer;
        p.dropped = c.dropped;
        p.refused = c.refused;
        p.programs_refused = c.programs_refused;
        p.echoed = c.echoed;
    }
    for (size_t n = 0; n < s.lines.size() && n < modems_.size(); n++) {
        if (!modems_[n]) continue;
        auto& c = s.lines[n].com_ports;
        c = {};
        c.present = true;
        for (unsigned ch = 0; ch < sim::ModemPeer::kChannels; ch++) {
            c.calls += modems_[n]->calls(ch);
            c.connected += modems_[n]->calls_connected(ch);
        }
        c.up = modems_[n]->calls_up();
        if (const sim::IsdnNetworkSide* net = far_.isdn[n]) {
            c.between_ports = net->counters().routed_back;
            c.between_ports_connected = net->counters().routed_back_connected;
            c.between_ports_up = net->routed_back_up();
        }
    }
}

// The run's verdict: every reason given, and what the summary shows went wrong.
void MainJob::conclude(Summary& s)
{
    Verdict v;
    if (!s.initialised) v.fail("the adapter did not initialise (see the error log)");
    if (!s.processors_error.empty()) v.fail(s.processors_error);
    for (const auto& l : s.lines)
        if (!l.calls_blocked.empty() && l.calls_started < l.calls_planned)
            v.fail("line " + std::to_string(l.line) + ": " + std::to_string(l.calls_started) + " of the " +
                   std::to_string(l.calls_planned) + " calls asked for (--calls) started: " + l.calls_blocked);
    v.add(earlier_findings_);
    v.add(verdict_);
    for (const std::string& p : s.packet_faults) v.fail("NDIS packets: " + p);
    for (const std::string& m : s.violations) v.fail("platform misuse: " + m);
    if (s.leaked_allocations + s.leaked_mappings != 0)
        v.fail("leaked at the halt: " + std::to_string(s.leaked_allocations) + " allocation(s), " +
               std::to_string(s.leaked_mappings) + " mapping(s)");
    if (s.initialised && !s.halted_clean) v.fail("the halt was not clean");
    s.verdict = v;
}

// The adapter's D channel on a line hears frames once the adapter is up with layer 1, its
// ISDN stack has let layer 1 settle, and its controller receives on the channel's slot.
bool MainJob::peer_line_ready(unsigned n) const
{
    const DriverView driver = view_driver(na_);
    if (!driver.brought_up || n >= driver.lines.size()) return false;
    const LineView& line = driver.lines[n];
    if (!line.layer1_up || !line.isdn || !line.stack_settled) return false;
    return n < peers_.size() && peers_[n] && card_->tsswitch().reaches_controller(n, peers_[n]->d_channel_mask());
}

// Tells when layer 2 of a peer's line comes up or goes down: calls are made and taken
// only while it is up.
void MainJob::watch_peer_lines()
{
    for (unsigned n = 0; n < peers_.size(); n++) {
        if (!peers_[n]) continue;
        const LineView line = view_line(na_, n);
        if (line.layer2 == LineView::Layer2::None) continue;
        const int state = int(line.layer2);
        const bool up = line.layer2 == LineView::Layer2::Established, was = peer_layer2_[n] == int(LineView::Layer2::Established);
        if (peer_layer2_[n] != -1 && up != was)
            std::fprintf(stderr, "vornet-sim: line %u: layer 2 %s\n", n, up ? "established: calls both ways from now" : "released");
        else if (peer_layer2_[n] == -1 && up)
            std::fprintf(stderr, "vornet-sim: line %u: layer 2 established: calls both ways from now\n", n);
        peer_layer2_[n] = state;
    }
}

Summary MainJob::finish()
{
    Summary s = summary_;
    Rig& r = *rig_;
    bool halted = false;
    if (na_ != nullptr) {
        // An outside program clears its side of the calls meanwhile, in its own time.
        if (port_calls_) port_calls_->stop();
        if (traffic_ && opt_.paced)
            traffic_->finish(plat::ms(10000), [this] {
                pollers_.run();
                pollers_.wait(std::chrono::microseconds(10000));
            });
        else if (traffic_)
            traffic_->finish();
        if (port_calls_) port_calls_->finish(plat::ms(15000), opt_.paced ? std::function<void()>([this] { pollers_.run(); }) : nullptr);
        observe(s);
        // What the owner let go of must be free again: no Link bound to a call nobody
        // makes, no pump with a line. A paced run's outside programs (the applet's calls,
        // the COM ports', a peer's) may hold theirs until the end.
        if (traffic_) {
            if (traffic_->active_calls() != 0) {
                verdict_.fail(std::to_string(traffic_->active_calls()) + " call(s) still not cleared at the end of the run");
                // The owner gives them up as the adapter goes: what they sent and nobody
                // received is lost, and what the driver still holds of them is stranded.
                traffic_->abandon();
                observe_traffic(*traffic_, s);
            }
            // The ports' application has closed its ports: their Links are free again too
            // (an outside program's ports, with --com-pty, may still be open).
            // A clearing in flight (a port's last call, cleared by the network as its port
            // closed: the driver takes the RELEASE COMPLETE in at its next D-channel
            // service) holds its Link a few milliseconds more: stranded only when it is
            // still held half a second on.
            if (!opt_.paced) {
                const bool ports_closed = !opt_.plan.leave_port_links;
                const plat::VTime settle = r.host.now() + plat::ms(500);
                while (r.host.now() < settle && !traffic_->check_links(ports_closed).empty()) r.host.run_for(plat::ms(50));
                for (const std::string& p : traffic_->check_links(ports_closed)) verdict_.fail("stranded at the end: " + p);
            }
        }
        if (!opt_.paced && !opt_.plan.leave_port_links)
            for (const ProcessorView& p : view_driver(na_).processors)
                for (const PumpView& q : p.pumps)
                    if (q.line >= 0)
                        verdict_.fail("stranded at the end: modem processor " + std::to_string(p.socket) + "/" +
                                      std::to_string(p.processor) + " pump " + std::to_string(q.number) + " still holds line " +
                                      std::to_string(q.line) + " Link " + std::to_string(q.link) + " (" + q.state + ")");
        s.processors_error = processors_short_of_running(s.processors, r.host.now() - adapter_started_);
        r.halt(na_);
        na_ = nullptr;
        halted = true;
    }
    // Every NDIS packet the driver took is completed once, by the halt at the latest.
    if (traffic_) {
        const PacketCounters& p = traffic_->packets();
        if (traffic_->packets_outstanding() != 0)
            s.packet_faults.push_back(std::to_string(traffic_->packets_outstanding()) + " NDIS packet(s) never completed");
        if (p.completed_twice != 0) s.packet_faults.push_back(std::to_string(p.completed_twice) + " NDIS packet(s) completed twice");
        if (p.unknown != 0) s.packet_faults.push_back(std::to_string(p.unknown) + " completion(s) of packets never sent");
    }
    if (traffic_) verdict_.add(traffic_->findings());
    if (port_calls_) verdict_.add(port_calls_->findings());
    traffic_.reset();
    s.simulated_seconds = double(r.host.now()) / 1e6;
    s.error_log = r.host.error_log;
    s.leaked_allocations = r.leaked_allocations();
    s.leaked_mappings = r.leaked_mappings() + r.leaked_shared_memory();
    // Clean: halted with nothing of the host's left and no misuse of the platform all run
    // (the board fixture's checks), and every packet completed once.
    s.halted_clean = halted && s.packet_faults.empty() && left_behind(r.host, violations_before_).empty();
    const auto& v = r.host.violations();
    s.violations.assign(v.begin() + std::min(v.size(), violations_before_), v.end());
    conclude(s);
    return s;
}

}  // namespace rig
