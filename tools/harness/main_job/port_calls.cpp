#include "tools/harness/main_job/port_calls.h"

#include "sim/board/csm.h"
#include "sim/board/tsswitch.h"
#include "tools/harness/main_job/report.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/serial_codes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace rig {

namespace {

constexpr plat::VTime kTick = plat::ms(10);
constexpr plat::VTime kReopenAfter = plat::ms(1000);
constexpr plat::VTime kGuard = plat::ms(1100);      // the escape's quiet before and after "+++"
constexpr plat::VTime kDtrDown = plat::ms(500);     // a recovery's DTR drop
constexpr uint32_t kReadLength = 512;
constexpr size_t kMaxWrites = 8;  // blocks in the driver before the next is written
constexpr unsigned kMaxPortsPerLine = 2;
constexpr uint32_t kDcd = 0x80;   // the modem status register's carrier detect

constexpr const char* kDialPrefix = "559";
constexpr const char* kCallerPrefix = "416900";

// The data's bytes: no '+' (the escape), no CR or LF (the result codes), no flow control.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof kAlphabet == 65);

// Byte k of a call's data in one direction (0: port to far end, 1: far end to port): a mix
// of the three, from the alphabet's first half at even k and its second half at odd k.
// Two neighbouring bytes always differ, so a byte lost, repeated or swapped shows at once;
// and a few bytes tell the call, direction and place they belong to (a stream that is one
// sequence shifted per call would match another call's at some other place).
uint8_t pattern(uint32_t call, int dir, uint64_t k)
{
    uint64_t h = ((uint64_t(call) << 33) ^ (uint64_t(dir) << 32) ^ k) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    return uint8_t(kAlphabet[((h >> 59) & 31) | ((k & 1) << 5)]);
}

constexpr size_t kNamingBytes = 8;    // bytes that name their stream (40 bits of the mix)
constexpr unsigned kCallsBack = 8;    // earlier calls whose bytes are looked for
constexpr uint64_t kOtherReach = 16384;  // and how far into their streams

const char* stream_name(int dir) { return dir == 0 ? "port to far end" : "far end to port"; }

// The first place from `from` on where `bytes` are call `call`'s data in direction `dir`;
// -1 when none.
int64_t find_in_stream(uint32_t call, int dir, uint64_t from, uint64_t until, const uint8_t* bytes, size_t n)
{
    for (uint64_t k = from; k < until; k++) {
        size_t i = 0;
        while (i < n && bytes[i] == pattern(call, dir, k + i)) i++;
        if (i == n) return int64_t(k);
    }
    return -1;
}

std::string four_digits(uint32_t id)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04u", id % 10000);
    return b;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

bool is_port_call(const sim::CallInfo& call)
{
    return call.called.rfind(kDialPrefix, 0) == 0 || call.calling.rfind(kCallerPrefix, 0) == 0;
}

void PortCallDirection::add(const PortCallDirection& o)
{
    sent += o.sent;
    verified += o.verified;
    changed += o.changed;
    lost += o.lost;
}

void PortCallCounters::add(const PortCallCounters& o)
{
    made += o.made;
    answered += o.answered;
    connected += o.connected;
    hung_up += o.hung_up;
    no_carrier += o.no_carrier;
    failed += o.failed;
    to_far.add(o.to_far);
    from_far.add(o.from_far);
}

// One direction of a call's data as its receiving end checked it, byte by byte: a byte
// out of its place is held with those after it until they show what happened (one byte
// changed, bytes lost before them, or the stream lost its place; then what arrives is
// looked for in the stream until its place is found again).
struct Stream {
    uint64_t sent = 0;
    uint64_t next = 0;      // the place of the byte expected next
    uint64_t verified = 0;  // arrived in their place unchanged
    uint64_t changed = 0;   // arrived in their place changed
    bool lost_place = false;  // what arrives is not at `next`: looked for further on
    std::vector<uint8_t> held;
    struct Problem {
        uint64_t at, to;  // the bytes' places, [at, to)
        std::string what;
        What kind;  // Lost, Changed, Duplicated or OutOfOrder
    };
    std::vector<Problem> problems;  // every one, for the judge
    // When the bytes went: (the first byte of a block, its time), in order.
    std::vector<std::pair<uint64_t, plat::VTime>> sent_at;
    uint64_t lost() const { return sent - std::min(sent, verified + changed); }
};

namespace {

constexpr size_t kMaxNamed = 4;  // problems named per reason (all of them are judged)

std::string arrived_as(const Stream& s, uint8_t b, uint8_t expected)
{
    char what[96];
    std::snprintf(what, sizeof what, "byte %llu of the %llu sent arrived as 0x%02X, not 0x%02X", (unsigned long long)s.next,
                  (unsigned long long)s.sent, b, expected);
    return what;
}

// Whose bytes came where call `call`'s stream `dir` expected its byte s.next (`bytes`, `n`
// of them from the wrong one on): this stream's again, the call's own data the other way
// (come back), or an earlier call's. Empty when too few bytes came to tell, or they are
// none of these. `finding`: duplicated (this stream's again), out of order (another
// stream's), or else changed.
std::string whose(uint32_t call, int dir, const Stream& s, uint64_t other_sent, const uint8_t* bytes, size_t n, What& finding)
{
    finding = What::Changed;
    if (n < kNamingBytes) return {};
    n = kNamingBytes;
    char b[160];
    if (int64_t k = find_in_stream(call, dir, 0, s.next, bytes, n); k >= 0) {
        std::snprintf(b, sizeof b, "; they are this stream's bytes %lld on again", (long long)k);
        finding = What::Duplicated;
        return b;
    }
    finding = What::OutOfOrder;
    if (int64_t k = find_in_stream(call, 1 - dir, 0, other_sent, bytes, n); k >= 0) {
        std::snprintf(b, sizeof b, "; they are the call's own bytes %lld on the other way (%s)", (long long)k,
                      stream_name(1 - dir));
        return b;
    }
    for (uint32_t back = 1; back <= kCallsBack; back++) {
        const uint32_t earlier = (call + 9999 - back - 1) % 9999 + 1;  // the numbers wrap after 9999
        for (int d = 0; d < 2; d++)
            if (int64_t k = find_in_stream(earlier, d, 0, kOtherReach, bytes, n); k >= 0) {
                std::snprintf(b, sizeof b, "; they are bytes %lld on of call %u (%s)", (long long)k, earlier, stream_name(d));
                return b;
            }
    }
    finding = What::Changed;
    return {};
}

void note(Stream& s, uint64_t at, uint64_t to, const std::string& what, What kind)
{
    s.problems.push_back({at, std::max(to, at + 1), what, kind});
}

// What the held bytes show (the first of them is out of place at s.next).
void settle(Stream& s, uint32_t call, int dir, uint64_t other_sent)
{
    if (s.held.empty() || s.lost_place) return;
    const uint8_t* h = s.held.data();
    const size_t n = s.held.size();
    const uint8_t expected = pattern(call, dir, s.next);
    auto in_place = [&](uint64_t k, size_t from) {
        for (size_t i = from; i < n; i++)
            if (k + i >= s.sent || h[i] != pattern(call, dir, k + i)) return false;
        return true;
    };
    if (n >= 2 && in_place(s.next, 1)) {  // one byte changed, those after it in their places
        char what[64];
        std::snprintf(what, sizeof what, "byte %llu changed: arrived as 0x%02X, not 0x%02X", (unsigned long long)s.next, h[0],
                      expected);
        note(s, s.next, s.next + 1, what, What::Changed);
        s.changed++;
        s.verified += n - 1;
        s.next += n;
    } else if (int64_t k = n >= kNamingBytes ? find_in_stream(call, dir, s.next + 1, s.sent, h, n) : -1; k >= 0) {
        char what[96];
        std::snprintf(what, sizeof what, "; they are this stream's bytes %lld on (%llu lost before them)", (long long)k,
                      (unsigned long long)(uint64_t(k) - s.next));
        note(s, s.next, uint64_t(k), arrived_as(s, h[0], expected) + what, What::Lost);
        s.verified += n;
        s.next = uint64_t(k) + n;
    } else {
        What finding = What::Changed;
        const std::string from = whose(call, dir, s, other_sent, h, n, finding);
        note(s, s.next, s.next + 1, arrived_as(s, h[0], expected) + from, finding);
        s.lost_place = true;  // the bytes from here on are looked for further on
    }
    s.held.clear();
}

// The stream lost its place: what arrives is looked for from `next` on, a few bytes at a
// time; found, the bytes before it never arrived in their place.
void find_place(Stream& s, uint32_t call, int dir)
{
    if (s.held.size() < kNamingBytes) return;
    const int64_t k = find_in_stream(call, dir, s.next, s.sent, s.held.data(), s.held.size());
    if (k >= 0) {
        note(s, s.next, uint64_t(k),
             "bytes " + std::to_string(s.next) + " to " + std::to_string(uint64_t(k) - 1) +
                 " not found in their place (the stream found again from byte " + std::to_string(k) + " on)",
             What::Lost);
        s.verified += s.held.size();
        s.next = uint64_t(k) + s.held.size();
        s.lost_place = false;
    }
    s.held.clear();
}

// A byte that arrived in call `call`'s stream `dir`.
void check(Stream& s, uint32_t call, int dir, uint64_t other_sent, uint8_t b)
{
    if (s.lost_place) {
        s.held.push_back(b);
        find_place(s, call, dir);
        return;
    }
    if (s.held.empty() && s.next < s.sent && b == pattern(call, dir, s.next)) {
        s.next++;
        s.verified++;
        return;
    }
    s.held.push_back(b);
    if (s.held.size() > kNamingBytes) settle(s, call, dir, other_sent);
}

}  // namespace

std::string port_calls_row(unsigned line, const PortCallLine& ports, bool stopped_by_signal)
{
    const PortCallCounters& c = ports.counts;
    std::string names;
    for (const auto& p : ports.ports) names += (names.empty() ? "" : ", ") + p;
    char b[512];
    std::snprintf(b, sizeof b,
                  "line %u, COM ports' own calls (%s, as the ports saw them): %llu dialled, %llu answered, %llu connected,"
                  " %llu hung up, %llu NO CARRIER at the far end's clearing, %llu failed; bytes port to far end %llu sent,"
                  " %llu verified, %llu changed, %llu lost; far end to port %llu sent, %llu verified, %llu changed, %llu lost",
                  line, names.c_str(), (unsigned long long)c.made, (unsigned long long)c.answered,
                  (unsigned long long)c.connected, (unsigned long long)c.hung_up, (unsigned long long)c.no_carrier,
                  (unsigned long long)c.failed, (unsigned long long)c.to_far.sent, (unsigned long long)c.to_far.verified,
                  (unsigned long long)c.to_far.changed, (unsigned long long)c.to_far.lost, (unsigned long long)c.from_far.sent,
                  (unsigned long long)c.from_far.verified, (unsigned long long)c.from_far.changed,
                  (unsigned long long)c.from_far.lost);
    std::string row = b;
    if (ports.made < ports.asked)
        row += "; " + std::to_string(ports.made) + " of the " + std::to_string(ports.asked) + " calls asked for (--calls " +
               std::to_string(ports.asked / std::max<size_t>(ports.ports.size(), 1)) + " on each of its " +
               std::to_string(ports.ports.size()) + " ports) made" +
               (stopped_by_signal ? " before SIGINT or SIGTERM ended the run" : ": the run's length (--run-ms) left no time for more");
    return row;
}

std::string port_calls_json(const PortCallLine& ports)
{
    const PortCallCounters& c = ports.counts;
    auto dir = [](const PortCallDirection& d) {
        return "{\"sent\": " + std::to_string(d.sent) + ", \"verified\": " + std::to_string(d.verified) +
               ", \"changed\": " + std::to_string(d.changed) + ", \"lost\": " + std::to_string(d.lost) + "}";
    };
    std::string o = "{\"ports\": [";
    for (size_t i = 0; i < ports.ports.size(); i++) o += (i ? ", " : "") + json_string(ports.ports[i]);
    o += "], \"dialled\": " + std::to_string(c.made) + ", \"answered\": " + std::to_string(c.answered) +
         ", \"connected\": " + std::to_string(c.connected) + ", \"hung_up\": " + std::to_string(c.hung_up) +
         ", \"no_carrier\": " + std::to_string(c.no_carrier) + ", \"failed\": " + std::to_string(c.failed) +
         ", \"port_to_far\": " + dir(c.to_far) + ", \"far_to_port\": " + dir(c.from_far) + "}";
    return o;
}

struct PortCalls::Call {
    uint32_t id = 0;
    plat::VTime started = 0;
    bool dialled = true;
    std::string number;  // the number dialled, or the port's own
    unsigned channel = 0;
    std::optional<sim::CallKey> key;
    uint64_t serial = 0;  // the network's record of it: an adapter started again reuses references
    bool connected = false, escaped = false;
    plat::VTime hold_end = 0, next_block = 0;
    Stream to_far, from_far;
    std::string write_refused;  // the first write of data the port refused
    plat::VTime refused_at = 0;
    plat::VTime let_go_at = 0;  // the network let go of the call, or its modem was reset, while the port held it up
    bool reset = false;         // its modem was reset
    // The modem processor carrying it (as the driver has it), and its resets at the CONNECT.
    int socket = -1;
    unsigned processor = 0;
    uint32_t resets = 0;
    // The board's pumps seen in a call on the call's channel while it was set up, its own
    // among them: a pump whose processor stopped answering keeps its last call's time
    // slot, and the line's signal on it, from the pump the driver gave the new call.
    std::vector<Place> on_channel;
};

namespace {
// The network's call under the call's reference, when it is still the same call.
std::optional<sim::CallInfo> same_call(sim::IsdnNetworkSide* net, const std::optional<sim::CallKey>& key, uint64_t serial)
{
    if (net == nullptr || !key) return std::nullopt;
    auto info = net->call(*key);
    if (!info || info->serial != serial) return std::nullopt;
    return info;
}
}  // namespace

struct PortCalls::Port {
    enum class State {
        Closed,       // opened when next_open comes
        Init,         // "ATE0" written, waiting for OK
        Idle,         // between calls
        Dialling,     // "ATD" written, waiting for CONNECT
        Offered,      // the far end calls the port, waiting for RING
        Answering,    // "ATA" written, waiting for CONNECT
        Data,         // data both ways until the hold ends
        Drain,        // sending stopped, the last bytes landing
        Quiet,        // the escape's guard before "+++"
        Escape,       // "+++" written, waiting for OK
        HangUp,       // "ATH" written, waiting for OK
        FarClearing,  // the far end hung up and cleared, waiting for NO CARRIER
        Carrier,      // the modem status asked: DCD must be down, the network's call gone
        Recovering,   // DTR dropped after a failure
    };
    std::string com;
    unsigned line = 0, link = 0;
    std::string number;  // its directory number
    bool dials = true;   // the first port of a line dials, the second answers
    bool alternates = false;  // the line's only port: dials and answers in turn
    plat::nt::HANDLE handle = plat::nt::INVALID_HANDLE_VALUE;
    plat::VTime next_open = 0;
    plat::VTime closed_at = 0;  // since when it has been closed (its start, at first)
    bool open_failure_told = false;
    std::unique_ptr<plat::nt::Request> read, status;
    std::vector<std::unique_ptr<plat::nt::Request>> pending;  // writes and controls
    State state = State::Closed;
    plat::VTime until = 0;  // the state's deadline (or, idle, the next call's start)
    bool hung_up = false;   // Carrier: after the port's own hang-up (else the far end's)
    std::string text;       // result codes read
    bool data_mode = false;  // what the port reads is the call's data, up to a CR
    std::unique_ptr<Call> call;
    unsigned calls = 0;
    PortCallCounters counts;
    State seen = State::Closed;  // the state since `since`: the step's start
    plat::VTime since = 0;
    Place step_place;  // where the step began: its pump then (a step is judged on it and on its pump at its end)
    // The pump of its last call: the port's modem until it takes another (a step between
    // calls, its recovery after a failed one, is judged on it too).
    Place call_place;
};

struct PortCalls::FarLine {
    std::unique_ptr<sim::ModemPeer> modem;
};

PortCalls::PortCalls(plat::Host& host, sim::Card& card, const FarEnds& far, const std::string& service, const PortCallPlan& plan)
    : host_(host), card_(card), far_(far), plan_(plan), next_id_(std::max(plan.first_call_id, 1u))
{
    const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters";
    auto dword = [&](const std::string& name, uint32_t otherwise) { return host_.registry.get_dword(key, name).value_or(otherwise); };
    // The ports are numbered line by line from AsyncPortNumbersStartAt, each on the Link
    // of its index.
    uint32_t com = dword("AsyncPortNumbersStartAt", 5);
    far_lines_.resize(card.line_count());
    for (unsigned n = 0; n < card.line_count(); n++) {
        const unsigned count = dword("AsyncPorts_" + std::to_string(n), 0);
        const bool used = std::find(plan_.lines.begin(), plan_.lines.end(), n) != plan_.lines.end() &&
                          n < far_.isdn.size() && far_.isdn[n] != nullptr;
        for (unsigned i = 0; i < count; i++, com++) {
            if (!used || i >= kMaxPortsPerLine) continue;
            auto p = std::make_unique<Port>();
            p->com = "COM" + std::to_string(com);
            p->line = n;
            p->link = i;
            char name[48];
            std::snprintf(name, sizeof name, "Line_%u.DirectoryNumber_%02u", n, i);
            p->number = host_.registry.get_sz(key, name).value_or("");
            p->dials = i == 0;
            p->alternates = count == 1;
            p->closed_at = host_.now();
            ports_.push_back(std::move(p));
        }
        if (used && count > 0) {
            auto fl = std::make_unique<FarLine>();
            fl->modem = std::make_unique<sim::ModemPeer>(host_.sched, card.line(n));
            fl->modem->set_received_limit(16);  // its data go to the check
            fl->modem->follow(*far_.isdn[n], [](const sim::CallInfo& c) { return is_port_call(c); });
            fl->modem->on_data([this, n](unsigned ch, const std::vector<uint8_t>& bytes) { far_data(n, ch, bytes); });
            far_lines_[n] = std::move(fl);
        }
    }
    tick_event_ = host_.sched.after(kTick, [this] { tick(); });
}

PortCalls::~PortCalls()
{
    host_.sched.cancel(tick_event_);
    for (auto& p : ports_) close(*p);
}

sim::ModemPeer* PortCalls::far_modem(unsigned line)
{
    return line < far_lines_.size() && far_lines_[line] ? far_lines_[line]->modem.get() : nullptr;
}

std::vector<PortCallLine> PortCalls::lines() const
{
    std::vector<PortCallLine> out(far_lines_.size());
    for (const auto& p : ports_) {
        PortCallLine& l = out[p->line];
        l.present = true;
        l.ports.push_back(p->com);
        l.counts.add(p->counts);
        l.asked += plan_.calls_per_port;
        l.made += p->calls;
    }
    return out;
}

PortCallCounters PortCalls::total() const
{
    PortCallCounters t;
    for (const auto& p : ports_) t.add(p->counts);
    return t;
}

size_t PortCalls::active() const
{
    size_t n = 0;
    for (const auto& p : ports_) n += p->call != nullptr;
    return n;
}

unsigned PortCalls::ports_open(unsigned line) const
{
    unsigned n = 0;
    for (const auto& p : ports_) n += p->line == line && p->handle != plat::nt::INVALID_HANDLE_VALUE;
    return n;
}

PortCalls::PortAt PortCalls::port_at(unsigned line, unsigned link) const
{
    for (const auto& p : ports_)
        if (p->line == line && p->link == link) return {true, p->handle != plat::nt::INVALID_HANDLE_VALUE, p->call != nullptr};
    return {};
}

std::optional<std::pair<unsigned, unsigned>> PortCalls::call_processor(unsigned line, unsigned link) const
{
    for (const auto& p : ports_)
        if (p->line == line && p->link == link && p->call && p->call->connected && p->call->socket >= 0)
            return std::pair<unsigned, unsigned>(unsigned(p->call->socket), p->call->processor);
    return std::nullopt;
}

std::string PortCalls::where(const Port& p) const
{
    return p.com + " (line " + std::to_string(p.line) + ", Link " + std::to_string(p.link) + ")";
}

std::string PortCalls::where(const Port& p, const Call& c) const
{
    return where(p) + ", call " + std::to_string(c.id) + " (" + (c.dialled ? "dialled " : "answered, to ") + c.number + ")";
}

// The place of a port's failure: its line, the pump of its call (or, where its call has
// none known, the pump the driver has on its Link now).
Place PortCalls::place(const Port& p, const Call* c) const
{
    Place at;
    at.line = p.line;
    at.port = true;
    at.kind = kPortCallKind;
    if (c != nullptr) at.call = c->id;
    if (c != nullptr && c->socket >= 0) {
        at.socket = c->socket;
        at.processor = int(c->processor);
        return at;
    }
    const plat::ndis::Adapter* adapter = nullptr;
    for (const auto& a : host_.ndis().adapters())
        if (!a->halted) adapter = a.get();
    const DriverView view = view_driver(adapter);
    const ProcessorView* proc = nullptr;
    if (const PumpView* pump = view.pump_on(p.line, p.link, &proc); pump != nullptr && proc != nullptr) {
        at.socket = int(proc->socket);
        at.processor = int(proc->processor);
        at.pump = int(pump->number);
    }
    return at;
}

// A step (or a call's) of the port that ran from `from` until now went wrong: put to the
// judge on the pump it had at the step's start and the one it has now.
bool PortCalls::excused(const Port& p, const Call* c, What what, plat::VTime from) const
{
    Finding f{what, place(p, c), from, host_.now()};
    if (judge_->excused(f)) return true;
    std::vector<const Place*> others{&p.step_place, c == nullptr ? &p.call_place : nullptr};
    if (c != nullptr)
        for (const Place& h : c->on_channel) others.push_back(&h);
    for (const Place* other : others) {
        if (other == nullptr || other->socket < 0) continue;
        f.where.socket = other->socket;
        f.where.processor = other->processor;
        f.where.pump = other->pump;
        if (judge_->excused(f)) return true;
    }
    return false;
}

void PortCalls::fail(const Port& p, const std::string& why, What what, plat::VTime from, const Call* c)
{
    failures_.push_back({why, p.line, from, host_.now(), excused(p, c, what, from)});
}

Verdict PortCalls::findings() const
{
    Verdict v;
    for (const auto& f : failures_)
        if (!f.in_fault_window) v.fail(f.why);
    return v;
}

std::vector<std::string> PortCalls::failures() const
{
    std::vector<std::string> out;
    for (const auto& f : failures_) out.push_back(f.why);
    return out;
}

void PortCalls::stop()
{
    stopping_ = true;
    for (auto& p : ports_)
        if (p->call && p->state == Port::State::Data) p->call->hold_end = host_.now();
}

void PortCalls::finish(plat::VTime limit, const std::function<void()>& between)
{
    stop();
    const plat::VTime end = host_.now() + limit;
    while (active() > 0 && host_.now() < end) {
        host_.run_for(kTick);
        if (between) between();
    }
    host_.sched.cancel(tick_event_);
    tick_event_ = 0;
    for (auto& p : ports_) {
        if (p->call) end_call(*p, true, "not ended by the end of the run");
        close(*p);
    }
}

void PortCalls::abandon()
{
    for (auto& p : ports_) {
        if (p->call && same_call(far_.isdn[p->line], p->call->key, p->call->serial)) far_.isdn[p->line]->clear_call(*p->call->key);
        p->call.reset();
        close(*p);
    }
}

void PortCalls::close(Port& p)
{
    if (p.handle != plat::nt::INVALID_HANDLE_VALUE) {
        client_.CancelIo(p.handle);
        client_.CloseHandle(p.handle);
    }
    p.handle = plat::nt::INVALID_HANDLE_VALUE;
    p.read.reset();
    p.status.reset();
    p.pending.clear();
    p.state = Port::State::Closed;
    p.text.clear();
    p.data_mode = false;
    p.next_open = host_.now() + kReopenAfter;
    p.closed_at = host_.now();
}

void PortCalls::ioctl(Port& p, uint32_t code, const std::vector<uint8_t>& in, uint32_t out_length)
{
    if (auto r = client_.start_ioctl(p.handle, code, in, out_length); r && !r->done()) p.pending.push_back(std::move(r));
}

bool PortCalls::write(Port& p, const std::string& text)
{
    auto w = client_.start_write(p.handle, std::vector<uint8_t>(text.begin(), text.end()));
    if (!w) return false;
    const bool ok = !w->done() || (NT_SUCCESS(w->status()) && w->information() == text.size());
    if (!w->done()) p.pending.push_back(std::move(w));
    return ok;
}

// As an application opens its port: found in the device map, opened, reads that return
// what came within 20 ms, DTR and RTS up, the modem's echo off.
void PortCalls::open(Port& p)
{
    p.next_open = host_.now() + kReopenAfter;
    bool listed = false;
    for (const auto& name : host_.registry.value_names(kSerialComm))
        listed = listed || host_.registry.get_sz(kSerialComm, name).value_or("") == p.com;
    NTSTATUS why = 0;
    if (listed) {
        p.handle = client_.CreateFile("\\\\.\\" + p.com);
        why = client_.last_status();
    }
    if (p.handle == plat::nt::INVALID_HANDLE_VALUE) {
        if (!p.open_failure_told && host_.now() >= p.closed_at + plan_.open_limit) {
            p.open_failure_told = true;
            p.counts.failed++;
            fail(p, where(p) + ": " +
                 (listed ? "not opened in " + std::to_string(plan_.open_limit / 1'000'000) + " s (status " + hex(uint32_t(why)) + ")"
                         : "not in the device map"),
                 What::Refused, p.closed_at);
        }
        return;
    }
    SERIAL_TIMEOUTS t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0};
    std::vector<uint8_t> in(sizeof t);
    std::memcpy(in.data(), &t, sizeof t);
    ioctl(p, IOCTL_SERIAL_SET_TIMEOUTS, in);
    ioctl(p, IOCTL_SERIAL_SET_DTR);
    ioctl(p, IOCTL_SERIAL_SET_RTS);
    turn_echo_off(p);
    p.open_failure_told = false;
}

// The modem in command state: its echo turned off before the port's next call.
void PortCalls::turn_echo_off(Port& p)
{
    p.text.clear();
    p.data_mode = false;
    write(p, "ATE0\r");
    p.state = Port::State::Init;
    p.until = host_.now() + plan_.reply_limit;
}

void PortCalls::tick()
{
    tick_event_ = host_.sched.after(kTick, [this] { tick(); });
    for (auto& p : ports_) {
        serve_io(*p);
        if (p->state != p->seen) {
            p->seen = p->state;
            p->since = host_.now();
            if (p->state != Port::State::Closed && p->state != Port::State::Idle) p->step_place = place(*p, p->call.get());
        }
        if (p->call && !p->call->connected &&
            (p->state == Port::State::Dialling || p->state == Port::State::Offered || p->state == Port::State::Answering))
            note_channel_holders(*p, *p->call);
        step(*p);
    }
}

// The pumps of the line's sockets in a call on the time slot of the call's channel (for a
// dial, the channel the network gave it, once it has).
void PortCalls::note_channel_holders(const Port& p, Call& c)
{
    unsigned channel = c.channel;
    if (channel == 0 && c.dialled)
        for (const auto& info : far_.isdn[p.line]->calls())
            if (info.called == c.number && !info.routed_back) channel = info.channel;
    if (channel == 0 || !card_.bus_slot_channel) return;
    for (unsigned s = 0; s < sim::kMaxSockets; s++) {
        const sim::ModemSocket* m = card_.modem(s);
        if (m == nullptr || m->group() != p.line) continue;
        for (unsigned proc = 0; proc < m->processors(); proc++)
            for (unsigned pump = 0; pump < sim::ModemSocket::kMaxPumps; pump++) {
                if (m->call(proc, pump) == sim::ModemSocket::Call::None || m->call_slot(proc, pump) < 0) continue;
                const int bus = card_.tsswitch().bus_slot(p.line, unsigned(m->call_slot(proc, pump)));
                if (bus < 0 || card_.bus_slot_channel(p.line, unsigned(bus)) != int(channel)) continue;
                const bool known = std::any_of(c.on_channel.begin(), c.on_channel.end(), [&](const Place& h) {
                    return h.socket == int(s) && h.processor == int(proc) && h.pump == int(pump);
                });
                if (known) continue;
                Place h;
                h.line = p.line;
                h.port = true;
                h.kind = kPortCallKind;
                h.call = c.id;
                h.socket = int(s);
                h.processor = int(proc);
                h.pump = int(pump);
                c.on_channel.push_back(h);
            }
    }
}

void PortCalls::serve_io(Port& p)
{
    if (p.handle == plat::nt::INVALID_HANDLE_VALUE) return;
    for (auto it = p.pending.begin(); it != p.pending.end();) {
        plat::nt::Request& r = **it;
        if (!r.done()) {
            ++it;
            continue;
        }
        if (r.irp.Stack.MajorFunction == IRP_MJ_WRITE && (!NT_SUCCESS(r.status()) || r.information() < r.buffer.size()) && p.call &&
            p.call->write_refused.empty()) {
            p.call->write_refused = "a write of " + std::to_string(r.buffer.size()) + " bytes ended with status " +
                                    hex(uint32_t(r.status())) + " after " + std::to_string(r.information());
            p.call->refused_at = host_.now();
        }
        it = p.pending.erase(it);
    }
    if (p.read && p.read->done()) {
        const NTSTATUS status = p.read->status();
        const std::vector<uint8_t> bytes = p.read->output();
        p.read.reset();
        take_port_bytes(p, bytes);
        if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {  // the port went away
            if (p.call) end_call(p, true, "the port's read failed with status " + hex(uint32_t(status)));
            close(p);
            return;
        }
    }
    if (!p.read) p.read = client_.start_read(p.handle, kReadLength);
}

// What the port read: in command state result codes; on line the call's data, checked
// byte by byte, until a CR begins a result code.
void PortCalls::take_port_bytes(Port& p, const std::vector<uint8_t>& bytes)
{
    for (size_t at = 0; at < bytes.size(); at++) {
        const uint8_t b = bytes[at];
        if (p.data_mode && b != '\r' && b != '\n') {
            if (p.call) check(p.call->from_far, p.call->id, 1, p.call->to_far.sent, b);
            continue;
        }
        p.data_mode = false;
        p.text.push_back(char(b));
        // "CONNECT <speed>" ended: the call's data follow.
        if ((p.state == Port::State::Dialling || p.state == Port::State::Answering) && b == '\n' && contains(p.text, "CONNECT"))
            p.data_mode = true;
    }
}

void PortCalls::far_data(unsigned line, unsigned channel, const std::vector<uint8_t>& bytes)
{
    for (auto& p : ports_) {
        if (p->line != line || !p->call || !p->call->connected || p->call->channel != channel) continue;
        Call& c = *p->call;
        for (const uint8_t b : bytes)
            if (!c.escaped || b != '+') check(c.to_far, c.id, 0, c.from_far.sent, b);  // the escape reaches the far end as data
        return;
    }
}

void PortCalls::start_call(Port& p)
{
    sim::IsdnNetworkSide* net = far_.isdn[p.line];
    auto c = std::make_unique<Call>();
    c->id = next_id_;
    c->started = host_.now();
    c->dialled = p.alternates ? p.calls % 2 == 0 : p.dials;
    const plat::VTime now = host_.now();
    if (c->dialled) {
        c->number = kDialPrefix + four_digits(c->id);
        p.text.clear();
        if (!write(p, "ATD" + c->number + "\r")) return;
        p.counts.made++;
        p.state = Port::State::Dialling;
        p.until = now + plan_.answer_limit;
    } else {
        // The far end calls the port's number on a free channel, from the highest down.
        unsigned channel = 0;
        for (unsigned ch = 31; ch >= 1 && channel == 0; ch--)
            if (net->is_bearer_channel(ch) && net->channel_state(ch) == sim::NetState::Null) channel = ch;
        std::optional<sim::CallKey> key;
        if (channel != 0) key = net->offer_call(channel, p.number, kCallerPrefix + four_digits(c->id), sim::q931::Bearer::speech(false));
        if (!key) {
            p.until = now + plat::ms(200);  // no channel free now
            return;
        }
        c->number = p.number;
        c->channel = channel;
        c->key = key;
        if (auto info = net->call(*key)) c->serial = info->serial;
        p.text.clear();
        p.state = Port::State::Offered;
        p.until = now + plan_.reply_limit;
    }
    next_id_ = next_id_ % 9999 + 1;
    p.call = std::move(c);
}

void PortCalls::send_data(Port& p)
{
    Call& c = *p.call;
    const plat::VTime now = host_.now();
    if (now < c.next_block) return;
    c.next_block = now + plan_.block_interval;
    // From the port, while the driver has room for it.
    if (p.pending.size() < kMaxWrites) {
        std::string block(plan_.block_bytes, '\0');
        for (size_t k = 0; k < block.size(); k++) block[k] = char(pattern(c.id, 0, c.to_far.sent + k));
        if (write(p, block)) {
            c.to_far.sent_at.push_back({c.to_far.sent, now});
            c.to_far.sent += block.size();
        } else if (c.write_refused.empty()) {
            c.write_refused = "a write of " + std::to_string(block.size()) + " bytes was refused at once";
            c.refused_at = now;
        }
    }
    // From the far modem; the bytes its line loses (a test's fault) count as sent.
    sim::ModemPeer* far = far_modem(p.line);
    if (far == nullptr || far->state(c.channel) != sim::ModemPeer::State::Connected) return;
    std::vector<uint8_t> block;
    block.reserve(plan_.block_bytes);
    for (size_t k = 0; k < plan_.block_bytes; k++) {
        if (lose_far_bytes_ > 0) {
            lose_far_bytes_--;
            continue;
        }
        if (other_way_bytes_ > 0) {
            other_way_bytes_--;
            block.push_back(pattern(c.id, 0, c.from_far.sent + k));
            continue;
        }
        block.push_back(pattern(c.id, 1, c.from_far.sent + k));
    }
    if (block.empty() || far->send(c.channel, block)) {
        c.from_far.sent_at.push_back({c.from_far.sent, now});
        c.from_far.sent += plan_.block_bytes;
    }
}

// One direction of the call's data, judged: every byte sent arrived once, in its place and
// unchanged; each problem is put to the judge by the bytes it covers, a range split where
// their sending crosses a window's edge. What no window excuses is one failure of the
// run; what windows excuse, another, the fault's.
void PortCalls::judge_stream(const Port& p, const Call& c, int dir, Stream& s, std::vector<PortCallFailure>& out)
{
    if (s.problems.empty()) return;
    // A byte is due once the last bytes of a call have had their time to land.
    const plat::VTime allowance = plan_.drain_limit + plan_.block_interval;
    std::vector<std::string> run, fault;
    plat::VTime first_run = 0;
    for (const Stream::Problem& k : s.problems) {
        Finding f{k.kind, place(p, &c), 0, 0};
        f.where.dir = dir;
        f.where.from = k.at;
        f.where.to = k.to;
        const std::vector<Judge::Part> parts = judge_->split(f, s.sent_at, allowance);
        const bool any_run = std::any_of(parts.begin(), parts.end(), [](const Judge::Part& x) { return !x.excused; });
        const bool any_fault = std::any_of(parts.begin(), parts.end(), [](const Judge::Part& x) { return x.excused; });
        const auto by = std::find_if(parts.begin(), parts.end(), [](const Judge::Part& x) { return x.excused; });
        const std::string in_window = by != parts.end() ? " [in the window of " + by->by + "]" : std::string();
        if (!any_run) {
            fault.push_back(k.what + in_window);
            continue;
        }
        std::string text = k.what;
        if (any_fault) {
            // Split: the part no window holds is named by its bytes and when they went.
            for (const Judge::Part& x : parts)
                if (!x.excused) {
                    char b[160];
                    if (x.to - x.from == 1)
                        std::snprintf(b, sizeof b, " [byte %llu of them, sent at %.2f s, outside every fault's window]",
                                      (unsigned long long)x.from, double(x.sent) / 1e6);
                    else
                        std::snprintf(b, sizeof b, " [bytes %llu to %llu of them, sent from %.2f s, outside every fault's window]",
                                      (unsigned long long)x.from, (unsigned long long)(x.to - 1), double(x.sent) / 1e6);
                    text += b;
                }
            fault.push_back(k.what + " [in part" + (by != parts.end() ? ", in the window of " + by->by : std::string()) + "]");
        }
        if (run.empty()) first_run = sent_time(s.sent_at, k.at, c.started);
        run.push_back(text);
    }
    auto reason = [&](const std::vector<std::string>& problems, bool excused) {
        std::string r = where(p, c) + ", " + stream_name(dir) + ": " + std::to_string(s.verified) + " of " +
                        std::to_string(s.sent) + " bytes verified, " + std::to_string(s.lost()) + " lost";
        if (s.changed != 0) r += ", " + std::to_string(s.changed) + " changed";
        for (size_t i = 0; i < problems.size() && i < kMaxNamed; i++) r += (i == 0 ? " (" : "; ") + problems[i];
        if (problems.size() > kMaxNamed) r += "; and " + std::to_string(problems.size() - kMaxNamed) + " more";
        r += ")";
        if (excused) r += " in a fault's window";
        out.push_back({r, p.line, excused ? c.started : first_run, host_.now(), excused});
    };
    if (!run.empty()) reason(run, false);
    if (!fault.empty()) reason(fault, true);
}

void PortCalls::end_call(Port& p, bool failed, const std::string& why, What what)
{
    Call& c = *p.call;
    if (c.socket >= 0) p.call_place = place(p, &c);
    std::vector<PortCallFailure> found;
    // A failed step: judged over the step's span, on the call's pump; a call dropped, at its
    // end (the network letting go of it, or NO CARRIER), not over the step it ended in.
    const plat::VTime judged_from = what != What::Dropped ? p.since : c.let_go_at != 0 ? c.let_go_at : host_.now();
    if (failed) found.push_back({where(p, c) + ": " + why, p.line, p.since, host_.now(), excused(p, &c, what, judged_from)});
    // The data, judged whatever ended the call.
    if (c.connected) {
        const struct {
            Stream& s;
            PortCallDirection& d;
            int dir;
        } dirs[] = {{c.to_far, p.counts.to_far, 0}, {c.from_far, p.counts.from_far, 1}};
        for (const auto& d : dirs) {
            Stream& s = d.s;
            settle(s, c.id, d.dir, d.dir == 0 ? c.from_far.sent : c.to_far.sent);
            if (s.next < s.sent)
                note(s, s.next, s.sent, "bytes " + std::to_string(s.next) + " to " + std::to_string(s.sent - 1) + " never arrived",
                     What::Lost);
            d.d.sent += s.sent;
            d.d.verified += s.verified;
            d.d.changed += s.changed;
            d.d.lost += s.lost();
            judge_stream(p, c, d.dir, s, found);
        }
        if (!c.write_refused.empty()) {
            const bool excused = judge_->excused(Finding{What::Refused, place(p, &c), c.refused_at, c.refused_at});
            found.push_back({where(p, c) + ", port to far end: " + c.write_refused, p.line, c.refused_at, c.refused_at, excused});
        }
    }
    if (!found.empty()) {
        p.counts.failed++;
        failures_.insert(failures_.end(), found.begin(), found.end());
    }
    // A call the network still holds is cleared from its side, and the far modem leaves it.
    if (c.key) {
        auto info = same_call(far_.isdn[p.line], c.key, c.serial);
        if (info && info->state != sim::NetState::Null) far_.isdn[p.line]->clear_call(*c.key);
    }
    p.call.reset();
    p.calls++;
    p.data_mode = false;
    p.text.clear();
    p.until = host_.now() + plan_.spacing;
    p.state = Port::State::Idle;
    if (!found.empty() && p.handle != plat::nt::INVALID_HANDLE_VALUE) recover(p);
}

// The network let go of a call the port holds up: its modem tells the port, NO CARRIER
// or its carrier (DCD) down, within kTellLimit, in a fault's window too. True when the
// call has ended here.
bool PortCalls::check_told(Port& p)
{
    Call& c = *p.call;
    const plat::VTime now = host_.now();
    if (c.let_go_at == 0) {
        sim::ModemSocket* m = c.socket >= 0 ? card_.modem(unsigned(c.socket)) : nullptr;
        c.reset = m != nullptr && m->resets(c.processor) != c.resets;
        auto info = same_call(far_.isdn[p.line], c.key, c.serial);
        if (!c.reset && info && info->state == sim::NetState::Active) return false;
        c.let_go_at = now;
    }
    if (now < c.let_go_at + kTellLimit) return false;
    if (!p.status) {
        p.status = client_.start_ioctl(p.handle, IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(uint32_t));
        if (p.status) return false;
    }
    if (p.status && !p.status->done() && now < c.let_go_at + kTellLimit + plan_.reply_limit) return false;
    uint32_t msr = kDcd;
    if (p.status && p.status->done() && NT_SUCCESS(p.status->status())) {
        const auto out = p.status->output();
        if (out.size() >= sizeof msr) std::memcpy(&msr, out.data(), sizeof msr);
    }
    p.status.reset();
    if ((msr & kDcd) == 0) {
        end_call(p, true, "its carrier (DCD) fell while the call was up, with no NO CARRIER", What::Dropped);
        return true;
    }
    char b[160];
    std::snprintf(b, sizeof b, "%s at %.1f s and the port heard neither NO CARRIER nor its carrier (DCD) fall within %llu s",
                  c.reset ? "its modem processor was reset" : "the network let go of the call", double(c.let_go_at) / 1e6,
                  (unsigned long long)(kTellLimit / 1'000'000));
    end_call(p, true, b, What::NotTold);
    return true;
}

// The processor whose pump the driver bound to the port's Link for the call.
void PortCalls::find_pump(const Port& p, Call& c)
{
    const plat::ndis::Adapter* adapter = nullptr;
    for (const auto& a : host_.ndis().adapters())
        if (!a->halted) adapter = a.get();
    const DriverView view = view_driver(adapter);
    const ProcessorView* proc = nullptr;
    if (view.pump_on(p.line, p.link, &proc) == nullptr || proc == nullptr) return;
    if (sim::ModemSocket* m = card_.modem(proc->socket)) {
        c.socket = int(proc->socket);
        c.processor = proc->processor;
        c.resets = m->resets(proc->processor);
    }
}

// After a failure the port drops DTR (the modem hangs up whatever it was doing), raises
// it again and turns the echo off again.
void PortCalls::recover(Port& p)
{
    ioctl(p, IOCTL_SERIAL_CLR_DTR);
    p.state = Port::State::Recovering;
    p.until = host_.now() + kDtrDown;
}

bool PortCalls::late(const Port& p) const
{
    return host_.now() >= p.until;
}

void PortCalls::step(Port& p)
{
    using S = Port::State;
    // Each state's work on a tick of its port.
    static constexpr struct {
        S state;
        void (PortCalls::*run)(Port&);
    } kSteps[] = {
        {S::Closed, &PortCalls::step_closed},
        {S::Recovering, &PortCalls::step_recovering},
        {S::Init, &PortCalls::step_init},
        {S::Idle, &PortCalls::step_idle},
        {S::Dialling, &PortCalls::step_connecting},
        {S::Answering, &PortCalls::step_connecting},
        {S::Offered, &PortCalls::step_offered},
        {S::Data, &PortCalls::step_data},
        {S::Drain, &PortCalls::step_drain},
        {S::Quiet, &PortCalls::step_quiet},
        {S::Escape, &PortCalls::step_escape},
        {S::HangUp, &PortCalls::step_hanging_up},
        {S::FarClearing, &PortCalls::step_hanging_up},
        {S::Carrier, &PortCalls::step_carrier},
    };
    for (const auto& row : kSteps)
        if (row.state == p.state) return (this->*row.run)(p);
}

void PortCalls::step_closed(Port& p)
{
    if (host_.now() >= p.next_open) open(p);
}

void PortCalls::step_recovering(Port& p)
{
    if (!late(p)) return;
    ioctl(p, IOCTL_SERIAL_SET_DTR);
    turn_echo_off(p);
}

void PortCalls::step_init(Port& p)
{
    if (contains(p.text, "OK")) {
        p.text.clear();
        p.state = Port::State::Idle;
        p.until = host_.now();
    } else if (late(p)) {
        p.counts.failed++;
        fail(p, where(p) + ": no OK to ATE0 within " + std::to_string(plan_.reply_limit / 1000) + " ms", What::Refused, p.since);
        recover(p);
    }
}

void PortCalls::step_idle(Port& p)
{
    if (stopping_ || !late(p) || (plan_.calls_per_port != 0 && p.calls >= plan_.calls_per_port)) return;
    if (!far_.isdn[p.line]->link_up()) return;  // the network's D channel is not up: nothing can be called
    start_call(p);
}

// Dialling or Answering: waiting for CONNECT.
void PortCalls::step_connecting(Port& p)
{
    Call& c = *p.call;
    if (contains(p.text, "CONNECT") && p.data_mode) {
        p.counts.connected++;
        c.connected = true;
        if (c.dialled) {
            for (const auto& info : far_.isdn[p.line]->calls())
                if (info.called == c.number && !info.routed_back) {
                    c.channel = info.channel;
                    c.key = info.key;
                    c.serial = info.serial;
                }
            if (!c.key) return end_call(p, true, "CONNECT, but the network has no call to " + c.number);
        }
        find_pump(p, c);
        p.text.clear();
        p.state = Port::State::Data;
        c.hold_end = host_.now() + (stopping_ ? 0 : plan_.hold);
        c.next_block = host_.now();
    } else if (contains(p.text, "NO CARRIER") || contains(p.text, "BUSY") || contains(p.text, "ERROR") ||
               contains(p.text, "NO DIALTONE")) {
        std::string said = p.text;
        said.erase(std::remove_if(said.begin(), said.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), said.end());
        end_call(p, true, std::string(p.state == Port::State::Dialling ? "the dial" : "ATA") + " answered \"" + said + "\"");
    } else if (late(p)) {
        end_call(p, true, "no CONNECT within " + std::to_string(plan_.answer_limit / 1'000'000) + " s");
    }
}

void PortCalls::step_offered(Port& p)
{
    if (contains(p.text, "RING")) {
        p.text.clear();
        write(p, "ATA\r");
        p.counts.answered++;
        p.state = Port::State::Answering;
        p.until = host_.now() + plan_.answer_limit;
    } else if (late(p)) {
        end_call(p, true, "no RING within " + std::to_string(plan_.reply_limit / 1'000'000) + " s of the far end's call");
    }
}

// True when the call ended here: NO CARRIER, or the network let go of it.
bool PortCalls::call_lost(Port& p)
{
    if (contains(p.text, "NO CARRIER")) {
        end_call(p, true, "NO CARRIER while the call was up", What::Dropped);
        return true;
    }
    return check_told(p);
}

void PortCalls::step_data(Port& p)
{
    if (call_lost(p)) return;
    send_data(p);
    if (host_.now() >= p.call->hold_end) {
        p.state = Port::State::Drain;
        p.until = host_.now() + plan_.drain_limit;
    }
}

void PortCalls::step_drain(Port& p)
{
    if (call_lost(p)) return;
    Call& c = *p.call;
    if ((c.to_far.verified < c.to_far.sent || c.from_far.verified < c.from_far.sent) && !late(p)) return;
    if (c.dialled) {
        p.state = Port::State::Quiet;
        p.until = host_.now() + kGuard;
        return;
    }
    // The far end hangs up: its modem drops the carrier, the network clears.
    sim::IsdnNetworkSide* net = far_.isdn[p.line];
    if (sim::ModemPeer* far = far_modem(p.line)) far->hang_up(c.channel);
    if (same_call(net, c.key, c.serial)) net->clear_call(*c.key);
    p.state = Port::State::FarClearing;
    p.until = host_.now() + plan_.reply_limit;
}

void PortCalls::step_quiet(Port& p)
{
    if (check_told(p) || !late(p)) return;
    // What the port reads from the escape on is its modem's answer, not the call's data.
    p.call->escaped = true;
    p.data_mode = false;
    p.text.clear();
    write(p, "+++");
    p.state = Port::State::Escape;
    p.until = host_.now() + kGuard + plan_.reply_limit;
}

void PortCalls::step_escape(Port& p)
{
    if (call_lost(p)) return;
    if (contains(p.text, "OK")) {
        p.text.clear();
        write(p, "ATH\r");
        p.state = Port::State::HangUp;
        p.until = host_.now() + plan_.reply_limit;
    } else if (late(p)) {
        end_call(p, true, "no OK to the escape (\"+++\")");
    }
}

// HangUp waits for OK to ATH, FarClearing for NO CARRIER; then the modem status is asked.
void PortCalls::step_hanging_up(Port& p)
{
    const bool hang_up = p.state == Port::State::HangUp;
    if (contains(p.text, hang_up ? "OK" : "NO CARRIER")) {
        p.hung_up = hang_up;
        p.status = client_.start_ioctl(p.handle, IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(uint32_t));
        p.state = Port::State::Carrier;
        p.until = host_.now() + plan_.reply_limit;
    } else if (hang_up) {
        if (late(p)) end_call(p, true, "no OK to ATH");
    } else {
        // The far end's planned clearing: once the network has let go of the call (the
        // driver answered its clearing), the port is owed NO CARRIER within kTellLimit.
        Call& c = *p.call;
        const plat::VTime now = host_.now();
        auto info = same_call(far_.isdn[p.line], c.key, c.serial);
        if (c.let_go_at == 0 && (!info || info->state == sim::NetState::Null)) c.let_go_at = now;
        if (c.let_go_at != 0 && now >= c.let_go_at + kTellLimit && late(p)) {
            char b[160];
            std::snprintf(b, sizeof b,
                          "no NO CARRIER when the far end cleared: the network let go of the call at %.1f s and the port "
                          "was not told within %llu s",
                          double(c.let_go_at) / 1e6, (unsigned long long)(kTellLimit / 1'000'000));
            end_call(p, true, b, What::NotTold);
        } else if (c.let_go_at == 0 && late(p)) {
            end_call(p, true, "no NO CARRIER when the far end cleared (the network still holds the call)");
        }
    }
}

void PortCalls::step_carrier(Port& p)
{
    Call& c = *p.call;
    if (!p.status || !p.status->done()) {
        if (late(p)) end_call(p, true, "the modem status was not answered");
        return;
    }
    uint32_t msr = 0;
    const auto out = p.status->output();
    std::memcpy(&msr, out.data(), std::min(out.size(), sizeof msr));
    if (!NT_SUCCESS(p.status->status()) || out.size() < sizeof msr) {
        const NTSTATUS refused = p.status->status();
        p.status.reset();
        return end_call(p, true, "the modem status was refused (status " + hex(uint32_t(refused)) + ")");
    }
    if (msr & kDcd) {
        p.status.reset();
        return end_call(p, true, std::string("the carrier (DCD) still up after ") + (p.hung_up ? "the hang-up" : "NO CARRIER"));
    }
    // Down at the port; the call ends once the network has let go of it too.
    auto info = same_call(far_.isdn[p.line], c.key, c.serial);
    if (info && info->state != sim::NetState::Null) {
        if (late(p)) end_call(p, true, "the network still holds the call after the port's " + std::string(p.hung_up ? "hang-up" : "NO CARRIER"));
        return;
    }
    p.status.reset();
    (p.hung_up ? p.counts.hung_up : p.counts.no_carrier)++;
    end_call(p, false, "");
}

}  // namespace rig
