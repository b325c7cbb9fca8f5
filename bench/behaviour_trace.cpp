// What the driver and the board do, and what their owner sees, as fingerprint lines a
// faster or mended build is compared against:
//   behaviour_trace [--seconds-file FILE] [--write FILE | --check FILE]
// runs fixed stretches from power-on, each in phases, and prints one line per phase and
// aspect, "<stretch>/<phase> <aspect>: <figures>":
//   four      the four-line board at full load: 30 s, then the wind-down
//   default   the default board with its default calls: 30 s, then the wind-down
//   calls     ten one-second windows, each with one ISDN data call offered, answered by a
//             Link the driver owns and cleared
//   e1-rbs    the four-line board with its robbed-bit line made E1, default calls
//   dms-vn4   the four-line board with DMS-100 on line 0 and VN4 on line 1, default calls
//   faults    the four-line board at full load: warm-up, NDIS's hang check resetting the
//             adapter, a loss of signal, the wind-down
//   soak      the E1 robbed-bit board, calls made again as they end: warm-up, 60 s of
//             soak seed 3, the wind-down
// The aspects of each phase: every register access (when, where, how wide, what value,
// read or write); the robbed bits the adapter sends on each line, sampled every
// millisecond; the frames the adapter puts on its lines and those the far ends put to it;
// what the owner is handed (each frame indicated up with its link and time, in order;
// each send completion with its status and frame; each TAPI event and each line-up,
// line-down and fragment indication with its record); the clock at the phase's end.
// Each stretch adds its D-channel capture and the main job's accounting (calls and data
// by line, packets, the halt), and each fault its row.
// Every figure is a count and an FNV-1a hash of values the simulation fixes (times are
// virtual, addresses are offsets in the board's windows, no pointer is hashed), so a
// build of any type or compiler prints the same lines.
// --write FILE keeps the lines in FILE; --check FILE compares them with FILE's (lines
// starting with '#' are comments) and names each line that changed, is missing or is
// new, answering 1 when one did. With --seconds-file the register hash of every
// simulated second goes to FILE too, to find the first second that differs.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "driver/Wmp_nt40/Wmp_link.h"
#include "sim/far/isdn_network.h"
#include "sim/far/q931.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/faults.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

// FNV-1a, 64 bits.
struct Hash {
    uint64_t h = 1469598103934665603ull;
    void add(const void* p, size_t n)
    {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    }
    template <class T> void add(const T& v) { add(&v, sizeof v); }
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, f, again);
    va_end(again);
    return s;
}

std::string hex(uint64_t h) { return fmt("%016" PRIx64, h); }

// One phase's figures.
struct Aspects {
    Hash registers, robbed, to_far, from_far, received, completions, tapi, link_status;
    uint64_t register_count = 0, robbed_samples = 0;
    uint64_t to_far_frames = 0, to_far_bytes = 0, from_far_frames = 0, from_far_bytes = 0;
    uint64_t received_frames = 0, received_bytes = 0;
    uint64_t completed = 0, completed_failed = 0;
    uint64_t tapi_events = 0, line_ups = 0, line_downs = 0, other_status = 0;
};

// Watches a started main job through its edges: the register window, the lines' wire,
// NDIS's upcalls (chained behind whatever the job installed) and the robbed bits sent.
class Tap : public plat::IoSpace::Observer, public std::enable_shared_from_this<Tap> {
public:
    Tap(rig::MainJob& job, std::vector<std::string>* seconds) : job_(job), host_(job.rig().host), seconds_(seconds) {}

    void attach(const std::string& stretch)
    {
        stretch_ = stretch;
        host_.io.observer = this;
        std::weak_ptr<Tap> self = weak_from_this();
        auto& ndis = host_.ndis();
        ndis.on_status = StatusTap{self, ndis.on_status};
        wrap_upcalls();
        sim::Card* card = job_.card();
        for (unsigned n = 0; n < card->line_count(); n++) {
            card->line(n).on_frame_from_adapter([self, n](uint32_t channels, const std::vector<uint8_t>& f) {
                if (auto t = self.lock()) t->wire(t->a_.to_far, t->a_.to_far_frames, t->a_.to_far_bytes, n, channels, f);
            });
            card->line(n).on_frame_to_adapter([self, n](uint32_t channels, const std::vector<uint8_t>& f) {
                if (auto t = self.lock()) t->wire(t->a_.from_far, t->a_.from_far_frames, t->a_.from_far_bytes, n, channels, f);
            });
        }
    }
    // Ends the phase under way (its lines into `out`) and begins `phase`; sampling the
    // robbed bits while `sample` is set.
    void phase(const std::string& phase, bool sample, std::vector<std::string>& out)
    {
        end(out);
        phase_ = phase;
        if (sample) sample_next();
    }
    void end(std::vector<std::string>& out)
    {
        host_.sched.cancel(std::exchange(sample_event_, 0));
        if (phase_.empty()) return;
        const std::string w = stretch_ + "/" + phase_;
        out.push_back(fmt("%s registers: %" PRIu64 " accesses %s", w.c_str(), a_.register_count, hex(a_.registers.h).c_str()));
        out.push_back(fmt("%s robbed-bits: %" PRIu64 " samples %s", w.c_str(), a_.robbed_samples, hex(a_.robbed.h).c_str()));
        out.push_back(fmt("%s wire-to-far: %" PRIu64 " frames %" PRIu64 " bytes %s", w.c_str(), a_.to_far_frames,
                          a_.to_far_bytes, hex(a_.to_far.h).c_str()));
        out.push_back(fmt("%s wire-from-far: %" PRIu64 " frames %" PRIu64 " bytes %s", w.c_str(), a_.from_far_frames,
                          a_.from_far_bytes, hex(a_.from_far.h).c_str()));
        out.push_back(fmt("%s owner-receives: %" PRIu64 " frames %" PRIu64 " bytes %s", w.c_str(), a_.received_frames,
                          a_.received_bytes, hex(a_.received.h).c_str()));
        out.push_back(fmt("%s owner-send-completions: %" PRIu64 " (%" PRIu64 " not successful) %s", w.c_str(), a_.completed,
                          a_.completed_failed, hex(a_.completions.h).c_str()));
        out.push_back(fmt("%s owner-tapi-events: %" PRIu64 " %s", w.c_str(), a_.tapi_events, hex(a_.tapi.h).c_str()));
        out.push_back(fmt("%s owner-link-status: %" PRIu64 " line-ups %" PRIu64 " line-downs %" PRIu64 " other %s", w.c_str(),
                          a_.line_ups, a_.line_downs, a_.other_status, hex(a_.link_status.h).c_str()));
        out.push_back(fmt("%s clock: %.3f s", w.c_str(), double(host_.now()) / 1e6));
        a_ = Aspects{};
        phase_.clear();
    }
    // Stops watching: the job is about to go.
    void detach()
    {
        host_.sched.cancel(std::exchange(sample_event_, 0));
        flush_second();
        if (host_.io.observer == this) host_.io.observer = nullptr;
    }

    void access(uintptr_t at, unsigned width, uint32_t value, bool write) override
    {
        const uint64_t t = host_.now();
        while (t / 1000000ull > current_second_) flush_second();
        const uint64_t rec[4] = {t, at, (uint64_t(width) << 1) | (write ? 1 : 0), value};
        a_.registers.add(rec, sizeof rec);
        second_.add(rec, sizeof rec);
        a_.register_count++;
    }

private:
    // A link in NdisState::on_status: what it followed, then this tap while it lives. The
    // record is hashed as the owners left it (the link context and TAPI's call handle
    // written back).
    struct StatusTap {
        std::weak_ptr<Tap> tap;
        std::function<void(plat::ndis::Adapter&, NDIS_STATUS, void*, UINT)> previous;
        void operator()(plat::ndis::Adapter& a, NDIS_STATUS status, void* buffer, UINT size) const
        {
            if (previous) previous(a, status, buffer, size);
            if (auto t = tap.lock()) t->status(status, buffer, size);
        }
    };
    struct ReceiveTap {
        std::weak_ptr<Tap> tap;
        std::function<void(plat::ndis::Adapter&, const plat::ndis::Receive&)> previous;
        void operator()(plat::ndis::Adapter& a, const plat::ndis::Receive& r) const
        {
            if (auto t = tap.lock()) t->received(r);
            if (previous) previous(a, r);
        }
    };
    struct CompletionTap {
        std::weak_ptr<Tap> tap;
        std::function<void(plat::ndis::Adapter&, const plat::ndis::SendCompletion&)> previous;
        void operator()(plat::ndis::Adapter& a, const plat::ndis::SendCompletion& s) const
        {
            if (auto t = tap.lock()) t->completed(s);
            if (previous) previous(a, s);
        }
    };

    // The job's traffic sets NDIS's receive and completion hooks when it is made (again
    // after a restart): this tap goes in front of them whenever they are not its own.
    void wrap_upcalls()
    {
        auto& ndis = host_.ndis();
        if (ndis.on_receive && ndis.on_receive.target<ReceiveTap>() == nullptr)
            ndis.on_receive = ReceiveTap{weak_from_this(), ndis.on_receive};
        if (ndis.on_send_complete && ndis.on_send_complete.target<CompletionTap>() == nullptr)
            ndis.on_send_complete = CompletionTap{weak_from_this(), ndis.on_send_complete};
    }
    void sample_next()
    {
        sample_event_ = host_.sched.after(plat::ms(1), [this] {
            sample_event_ = 0;
            sim::Card* card = job_.card();
            for (unsigned i = 0; i < card->line_count(); i++) a_.robbed.add(card->line(i).tx_robbed);
            a_.robbed_samples++;
            wrap_upcalls();
            sample_next();
        });
    }
    void wire(Hash& h, uint64_t& frames, uint64_t& bytes, unsigned line, uint32_t channels, const std::vector<uint8_t>& f)
    {
        const uint64_t rec[3] = {host_.now(), line, channels};
        h.add(rec, sizeof rec);
        h.add(f.data(), f.size());
        frames++;
        bytes += f.size();
    }
    void status(NDIS_STATUS status, const void* buffer, UINT size)
    {
        Hash& h = status == NDIS_STATUS_TAPI_INDICATION ? a_.tapi : a_.link_status;
        if (status == NDIS_STATUS_TAPI_INDICATION)
            a_.tapi_events++;
        else if (status == NDIS_STATUS_WAN_LINE_UP)
            a_.line_ups++;
        else if (status == NDIS_STATUS_WAN_LINE_DOWN)
            a_.line_downs++;
        else
            a_.other_status++;
        const uint64_t rec[3] = {host_.now(), status, size};
        h.add(rec, sizeof rec);
        if (buffer != nullptr) h.add(buffer, size);
    }
    void received(const plat::ndis::Receive& r)
    {
        const uint64_t rec[3] = {host_.now(), r.link_context, r.data.size()};
        a_.received.add(rec, sizeof rec);
        a_.received.add(r.data.data(), r.data.size());
        a_.received_frames++;
        a_.received_bytes += r.data.size();
    }
    void completed(const plat::ndis::SendCompletion& s)
    {
        const uint64_t length = s.packet != nullptr ? s.packet->CurrentLength : 0;
        const uint64_t rec[3] = {host_.now(), s.status, length};
        a_.completions.add(rec, sizeof rec);
        if (s.packet != nullptr && s.packet->CurrentBuffer != nullptr) a_.completions.add(s.packet->CurrentBuffer, length);
        a_.completed++;
        if (s.status != NDIS_STATUS_SUCCESS) a_.completed_failed++;
    }
    void flush_second()
    {
        if (seconds_)
            seconds_->push_back(stretch_ + " " + std::to_string(current_second_) + " " + hex(second_.h));
        second_ = Hash{};
        current_second_++;
    }

    rig::MainJob& job_;
    plat::Host& host_;
    std::vector<std::string>* seconds_;
    std::string stretch_, phase_;
    Aspects a_;
    Hash second_;
    uint64_t current_second_ = 0;
    plat::Scheduler::EventId sample_event_ = 0;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string source_config(const char* name) { return read_file(std::string(VORNET_SOURCE_DIR) + "/configs/" + name); }

// The configuration with the dword value `name` set; empty when it has no such value.
std::string with_dword(std::string text, const std::string& name, uint32_t value)
{
    const std::string key = "\"" + name + "\"=dword:";
    const size_t at = text.find(key);
    if (at == std::string::npos || at + key.size() + 8 > text.size()) return {};
    text.replace(at + key.size(), 8, fmt("%08x", value));
    return text;
}

// The four-line board with its robbed-bit line (3) made E1.
std::string e1_robbed_bit_config()
{
    std::string c = source_config("four-line.reg");
    for (auto [name, value] : {std::pair{"LineMode_3", 1u}, {"FramingFormat_3", 4u}, {"LineCode_3", 2u}})
        if (!c.empty()) c = with_dword(c, name, value);
    return c;
}

std::string dms_vn4_config()
{
    std::string c = with_dword(source_config("four-line.reg"), "SignallingProtocol_0", 3);
    return c.empty() ? c : with_dword(c, "SignallingProtocol_1", 5);
}

void accounting(const std::string& stretch, const rig::Summary& s, std::vector<std::string>& out)
{
    auto calls = [](const rig::CallCounters& c) {
        return fmt("calls offered %" PRIu64 " answered %" PRIu64 " connected %" PRIu64 " cleared %" PRIu64 " failed %" PRIu64
                   " dropped %" PRIu64 " stuck %" PRIu64 " untold %" PRIu64,
                   c.offered, c.answered, c.connected, c.cleared, c.failed, c.dropped, c.stuck, c.untold);
    };
    auto data = [](const rig::DataCounters& d) {
        return fmt("frames sent %" PRIu64 " received %" PRIu64 " verified %" PRIu64 " corrupt %" PRIu64 "; bytes sent %" PRIu64
                   " verified %" PRIu64 " lost %" PRIu64 "; sends refused %" PRIu64,
                   d.frames_sent, d.frames_received, d.frames_verified, d.frames_corrupt, d.bytes_sent, d.bytes_verified,
                   d.bytes_lost, d.sends_refused);
    };
    for (const auto& l : s.lines) {
        if (!l.carries_calls) continue;
        out.push_back(fmt("%s/line%u accounting: %s; %s", stretch.c_str(), l.line, calls(l.calls).c_str(), data(l.data).c_str()));
    }
    std::string failures;
    for (const auto& [why, n] : s.call_failures) failures += fmt("; %s x%" PRIu64, why.c_str(), n);
    out.push_back(fmt("%s/all accounting: %s%s", stretch.c_str(), calls(s.calls).c_str(), failures.c_str()));
    out.push_back(fmt("%s/all halt: initialised %d clean %d; leaked %zu allocations %zu mappings; %zu packet faults; "
                      "%zu violations; driver calls offered %ld answered %ld connected %ld",
                      stretch.c_str(), s.initialised, s.halted_clean, s.leaked_allocations, s.leaked_mappings,
                      s.packet_faults.size(), s.violations.size(), s.calls_offered, s.calls_answered, s.calls_connected));
}

std::string fault_row(const rig::FaultRow& r)
{
    std::string problems;
    for (const auto& p : r.problems) problems += "; " + p;
    return fmt("%s at %s, exercised %d: calls before %" PRIu64 " dropped %" PRIu64 " recovered %" PRIu64 " missing %" PRIu64
               "; packets handed %" PRIu64 " completed %" PRIu64 " uncompleted %" PRIu64 "; bytes lost %" PRIu64 "%s",
               r.fault.c_str(), r.where.c_str(), r.exercised, r.calls_before, r.calls_dropped, r.calls_recovered,
               r.calls_missing, r.packets_handed, r.packets_completed, r.packets_uncompleted, r.bytes_lost, problems.c_str());
}

struct Stretch {
    std::string name;
    std::string config;  // empty: the default board
    bool full_load = false;
    bool repeat = false;
    bool traffic = true;
    bool firmware = true;  // the modem processors' firmware is there to load
};

// Starts the stretch's job with its tap and capture, runs `body` (which names the
// phases), winds the job down as the last phase and adds the capture and the accounting.
bool run_stretch(const Stretch& st, std::vector<std::string>* seconds, std::vector<std::string>& out,
                 const std::function<bool(rig::MainJob&, Tap&, std::vector<std::string>&)>& body)
{
    const std::string pcap = "/tmp/behaviour_trace." + std::to_string(::getpid()) + "." + st.name + ".pcap";
    bool ok = true;
    {
        rig::MainJob job;
        rig::RunOptions o;
        if (!st.config.empty()) o.config_text = st.config;
        if (st.firmware) o.firmware = sim::fw::default_image();
        o.traffic = st.traffic;
        o.plan.full_load = st.full_load;
        o.plan.repeat = st.repeat;
        o.port_calls = false;  // the stretches as they were fingerprinted
        o.pcap_path = pcap;
        std::string e;
        if (!job.start(o, &e)) {
            std::fprintf(stderr, "behaviour_trace: %s: %s\n", st.name.c_str(), e.c_str());
            return false;
        }
        auto tap = std::make_shared<Tap>(job, seconds);
        tap->attach(st.name);
        ok = body(job, *tap, out);
        tap->phase("wind-down", false, out);
        const rig::Summary s = job.finish();
        tap->end(out);
        tap->detach();
        if (st.traffic) accounting(st.name, s, out);
    }
    const std::string cap = read_file(pcap);
    std::remove(pcap.c_str());
    Hash ph;
    ph.add(cap.data(), cap.size());
    out.push_back(fmt("%s d-channel-capture: %zu bytes %s", st.name.c_str(), cap.size(), hex(ph.h).c_str()));
    return ok;
}

bool run_for(rig::MainJob& job, Tap& tap, const char* phase, uint64_t ms, std::vector<std::string>& out)
{
    tap.phase(phase, true, out);
    plat::Host& h = job.rig().host;
    h.run_until(h.now() + plat::ms(ms));
    return true;
}

bool isdn_calls(rig::MainJob& job, Tap& tap, std::vector<std::string>& out)
{
    tap.phase("windows", false, out);
    plat::Host& h = job.rig().host;
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    plat::ndis::Adapter* na = job.adapter();
    Adapter* a = rig::Rig::driver_adapter(na);
    rig::run_until(h, [&] { return net->link_up(); }, plat::ms(5000));
    constexpr unsigned kLink = 2;
    Link* l = nullptr;
    rig::with_adapter_lock(a, [&] { l = LinkAcquire(a, 0, 0, kLink, OWNER_DRIVER); });
    if (l == nullptr) {
        std::fprintf(stderr, "behaviour_trace: calls: Link %u of line 0 not acquired\n", kLink);
        return false;
    }
    auto active = [&] { return rig::view_link(na, 0, kLink).value_or(rig::LinkView{}).active; };
    auto bound = [&] { return rig::view_link(na, 0, kLink).value_or(rig::LinkView{}).bound; };
    h.run_for(plat::ms(1000));
    unsigned connected = 0;
    for (unsigned i = 0; i < 10; i++) {
        const plat::VTime start = h.now();
        auto key = net->offer_call(3, "5551002", "4165550199", sim::q931::Bearer::unrestricted64());
        rig::run_until(h, active, plat::ms(500));
        if (active()) connected++;
        if (key) net->clear_call(*key);
        rig::run_until(h, [&] { return !bound(); }, plat::ms(500));
        h.run_until(start + plat::ms(1000));
    }
    out.push_back(fmt("calls/windows connected: %u of 10", connected));
    return true;
}

bool faults(rig::MainJob& job, Tap& tap, std::vector<std::string>& out)
{
    tap.phase("warm-up", true, out);
    out.push_back(fmt("faults/warm-up calls-up: %zu", rig::warm_up(job)));
    std::vector<rig::FaultRow> rows;
    for (auto kind : {rig::FaultKind::HangCheckReset, rig::FaultKind::SignalLoss}) {
        const std::string name = rig::fault_name(kind);
        tap.phase(name, true, out);
        const rig::FaultRow& r = rig::run_next_fault(job, kind, rows);
        out.push_back("faults/" + name + " fault-row: " + fault_row(r));
    }
    return true;
}

bool soak(rig::MainJob& job, Tap& tap, std::vector<std::string>& out)
{
    tap.phase("warm-up", true, out);
    out.push_back(fmt("soak/warm-up calls-up: %zu", rig::warm_up(job)));
    tap.phase("seed3", true, out);
    const rig::SoakResult r = rig::soak(job, 60000, 3);
    for (size_t i = 0; i < r.rows.size(); i++) out.push_back(fmt("soak/seed3 fault-row-%02zu: ", i + 1) + fault_row(r.rows[i]));
    std::string problems;
    for (const auto& p : r.problems) problems += "; " + p;
    out.push_back(fmt("soak/seed3 problems: %zu%s", r.problems.size(), problems.c_str()));
    return true;
}

// The key of a line: what comes before its first ": ".
std::string key_of(const std::string& line)
{
    const size_t c = line.find(": ");
    return c == std::string::npos ? line : line.substr(0, c);
}

// Compares the lines with the file's; names each difference. Answers whether they match.
bool check(const std::vector<std::string>& got, const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "behaviour_trace: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<std::string> want;
    std::map<std::string, std::string> want_by_key, got_by_key;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        want.push_back(line);
        want_by_key[key_of(line)] = line;
    }
    for (const auto& line : got) got_by_key[key_of(line)] = line;
    unsigned differences = 0;
    for (const auto& line : want) {
        auto it = got_by_key.find(key_of(line));
        if (it == got_by_key.end()) {
            std::printf("missing:  %s\n", line.c_str());
            differences++;
        } else if (it->second != line) {
            std::printf("changed:  %s\n  expected %s\n  now      %s\n", key_of(line).c_str(), line.c_str(), it->second.c_str());
            differences++;
        }
    }
    for (const auto& line : got)
        if (want_by_key.count(key_of(line)) == 0) {
            std::printf("new:      %s\n", line.c_str());
            differences++;
        }
    if (differences == 0)
        std::printf("behaviour unchanged: %zu lines as in %s\n", got.size(), path.c_str());
    else
        std::printf("%u line(s) differ from %s\n", differences, path.c_str());
    return differences == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string seconds_file, write_file, check_file;
    for (int i = 1; i < argc; i++) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--seconds-file") == 0 && has_value) {
            seconds_file = argv[++i];
        } else if (std::strcmp(argv[i], "--write") == 0 && has_value) {
            write_file = argv[++i];
        } else if (std::strcmp(argv[i], "--check") == 0 && has_value) {
            check_file = argv[++i];
        } else {
            std::fprintf(stderr, "usage: behaviour_trace [--seconds-file FILE] [--write FILE | --check FILE]\n");
            return 2;
        }
    }
    if (!write_file.empty() && !check_file.empty()) {
        std::fprintf(stderr, "behaviour_trace: --write and --check are one or the other\n");
        return 2;
    }
    const std::string four_line = source_config("four-line.reg");
    const std::string e1 = e1_robbed_bit_config(), dms_vn4 = dms_vn4_config();
    if (four_line.empty() || e1.empty() || dms_vn4.empty()) {
        std::fprintf(stderr, "behaviour_trace: configs/four-line.reg missing or without the values changed\n");
        return 2;
    }
    std::vector<std::string> seconds, out;
    std::vector<std::string>* sec = seconds_file.empty() ? nullptr : &seconds;
    auto thirty = [](rig::MainJob& job, Tap& tap, std::vector<std::string>& o) { return run_for(job, tap, "30s", 30000, o); };
    bool ok = true;
    ok = run_stretch({"four", four_line, true}, sec, out, thirty) && ok;
    ok = run_stretch({"default", "", false}, sec, out, thirty) && ok;
    ok = run_stretch({"calls", "", false, false, false, false}, sec, out, isdn_calls) && ok;
    ok = run_stretch({"e1-rbs", e1, false}, sec, out, thirty) && ok;
    ok = run_stretch({"dms-vn4", dms_vn4, false}, sec, out, thirty) && ok;
    ok = run_stretch({"faults", four_line, true, true}, sec, out, faults) && ok;
    ok = run_stretch({"soak", e1, false, true}, sec, out, soak) && ok;
    if (!seconds_file.empty()) {
        std::ofstream f(seconds_file);
        for (auto& line : seconds) f << line << '\n';
    }
    if (!ok) std::fprintf(stderr, "behaviour_trace: a stretch did not do its work (the lines are printed all the same)\n");
    if (!write_file.empty()) {
        std::ofstream f(write_file);
        f << "# What bench/behaviour_trace prints (one line per stretch, phase and aspect). Regenerate\n"
             "# with scripts/behaviour-check.sh --write; compare with scripts/behaviour-check.sh.\n";
        for (auto& line : out) f << line << '\n';
        if (!f) {
            std::fprintf(stderr, "behaviour_trace: cannot write %s\n", write_file.c_str());
            return 2;
        }
        std::printf("%zu lines written to %s\n", out.size(), write_file.c_str());
        return ok ? 0 : 1;
    }
    if (!check_file.empty()) return check(out, check_file) && ok ? 0 : 1;
    for (auto& line : out) std::printf("%s\n", line.c_str());
    return ok ? 0 : 1;
}
