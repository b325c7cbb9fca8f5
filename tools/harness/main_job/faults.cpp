#include "tools/harness/main_job/faults.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "platform/win32/wire.h"
#include "sim/board/hdlc.h"
#include "tools/harness/rig/driver_view.h"
#include "tools/harness/rig/management.h"
#include "tools/harness/serve/device_server.h"

namespace rig {

namespace {

namespace fs = std::filesystem;
using plat::ms;

constexpr uint64_t kRecoveryLimitMs = 30000;
constexpr uint64_t kSettleMs = 1000;  // data on the recovered calls before the checks
// After the checks, for the row's last packets to complete and the calls the fault ended
// to finish clearing.
constexpr uint64_t kRowEndLimitMs = 2000;
constexpr uint64_t kDWindowMs = 3000;  // a D-channel fault's window, from the first frame it meets

struct Snapshot {
    CallCounters calls;
    DataCounters data;
    PacketCounters packets;
    std::vector<uint32_t> connected;
    std::vector<unsigned> connected_line;  // the line of each connected call
    std::vector<uint64_t> line_connected;  // calls connected so far, by line
    size_t violations = 0;
};

Snapshot take(MainJob& job)
{
    Snapshot s;
    if (Traffic* t = job.traffic()) {
        s.calls = t->total_calls();
        s.data = t->total_data();
        s.packets = t->packets();
        s.connected = t->connected_ids();
        for (uint32_t id : s.connected) s.connected_line.push_back(t->call_line(id));
        for (const auto& l : t->lines()) s.line_connected.push_back(l.calls.connected);
    }
    s.violations = job.rig().host.violations().size();
    return s;
}

std::vector<unsigned> isdn_lines(MainJob& job)
{
    std::vector<unsigned> lines;
    for (unsigned n = 0; n < sim::kMaxLines; n++)
        if (job.far_ends().isdn[n] != nullptr) lines.push_back(n);
    return lines;
}

// The processors the driver runs, by "socket/processor".
std::vector<std::string> running_processors(MainJob& job)
{
    std::vector<std::string> running;
    for (const ProcessorView& p : view_driver(job.adapter()).processors)
        if (p.running) running.push_back(std::to_string(p.socket) + "/" + std::to_string(p.processor));
    return running;
}

// A processor still loading its firmware or being reset: its pumps take no call yet.
bool processors_booting(MainJob& job) { return view_driver(job.adapter()).processors_booting(); }

// Lines whose layer 2 is not up at both ends: the network may still hold a link the
// adapter's stack lost with a reset.
std::vector<unsigned> layer2_down(MainJob& job)
{
    std::vector<unsigned> down;
    const DriverView driver = view_driver(job.adapter());
    for (unsigned n : isdn_lines(job)) {
        const bool adapter_up = n < driver.lines.size() && driver.lines[n].layer2 == LineView::Layer2::Established;
        if (!job.far_ends().isdn[n]->link_up() || !adapter_up) down.push_back(n);
    }
    return down;
}

size_t pool_bytes(MainJob& job)
{
    size_t n = 0;
    for (const auto& [p, len] : job.rig().host.allocations) n += len;
    return n;
}

// A management client that sends its request and closes its socket before the reply.
void close_in_mid_request(MainJob& job, std::vector<std::string>& problems)
{
    namespace wire = vornet::wire;
    char tmpl[] = "/tmp/vornet-fault-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        problems.push_back("no temporary directory for the device server");
        return;
    }
    const fs::path root(tmpl);
    {
        DeviceServer server(job.rig(), root);
        server.service();
        auto connect = [&]() {
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, (root / "VORNET1").c_str(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        auto request = [](uint32_t kind, bool with_record) {
            const uint32_t out = with_record ? kManagementRecordSize : 0;
            wire::RequestHeader h{wire::kRequestMagic, kind, kManagementIoctl, with_record ? 4u : 0u, out};
            std::vector<uint8_t> d(sizeof h + h.input_length + out, 0);
            std::memcpy(d.data(), &h, sizeof h);
            if (with_record) {
                std::memcpy(d.data() + sizeof h, &kManagementOid, 4);
                const std::vector<uint8_t> r = management_record({});
                std::memcpy(d.data() + sizeof h + 4, r.data(), r.size());
            }
            return d;
        };
        auto send = [](int fd, const std::vector<uint8_t>& d) {
            return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == ssize_t(d.size());
        };
        // The client opens the device, sends a request and goes before its reply.
        int fd = connect();
        if (fd < 0) {
            problems.push_back("the adapter's device socket is not there");
        } else {
            send(fd, request(wire::kCreate, false));
            server.service();
            send(fd, request(wire::kDeviceControl, true));
            ::close(fd);
            server.service();
            job.run_for(100);
            server.service();
        }
        // Another client is served whole.
        fd = connect();
        bool served = false;
        if (fd >= 0) {
            send(fd, request(wire::kCreate, false));
            server.service();
            send(fd, request(wire::kDeviceControl, true));
            server.service();
            std::vector<uint8_t> reply(sizeof(wire::ReplyHeader) + kManagementRecordSize + 64);
            ssize_t n;
            do {
                n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
                if (n >= ssize_t(sizeof(wire::ReplyHeader))) {
                    wire::ReplyHeader h{};
                    std::memcpy(&h, reply.data(), sizeof h);
                    served = h.magic == wire::kReplyMagic && h.status == 0 && h.information == kManagementRecordSize;
                }
            } while (n > 0);
            ::close(fd);
            server.service();
        }
        if (!served) problems.push_back("a management request after the closed one was not served");
    }
    std::error_code ec;
    fs::remove_all(root, ec);
}

// A command to a pump of a modem processor through the management service: the first
// pump that takes one; false when every pump is busy with an event of its own.
bool ask_pump(MainJob& job, unsigned socket, unsigned processor, const std::function<void(const std::string&)>& problem)
{
    if (job.adapter() == nullptr) {
        problem("no adapter to ask");
        return false;
    }
    for (uint32_t pump = 0; pump < sim::ModemSocket::kMaxPumps; pump++) {
        ManagementRequest r;
        r.cls = kManagementClassWrite;
        r.action = kManagementWriteCsmCommand;
        r.args = {socket, processor, pump, 1 /* a command class */, 0, 0};
        r.data = "AT\r";
        const std::optional<uint32_t> status = send_management(job.rig().host.ndis(), job.adapter(), r);
        if (!status) {
            problem("the management request to the processor was refused");
            return false;
        }
        if (*status == kManagementPending || *status == kManagementOk) return true;
    }
    return false;
}

}  // namespace

namespace {

// The calls a plan that makes its calls again keeps up at once: its calls per line on
// every line that carries calls and can make them (0 for another plan: no count to wait for).
size_t calls_due(MainJob& job)
{
    if (!job.options().plan.repeat || job.traffic() == nullptr) return 0;
    size_t due = 0;
    for (const LineTraffic& l : job.traffic()->lines())
        if (l.carries_calls && l.calls_blocked.empty()) due += l.calls_planned;
    return due;
}

}  // namespace

size_t warm_up(MainJob& job, uint64_t limit_ms, const std::atomic<bool>* stop, bool every_call)
{
    plat::Host& h = job.rig().host;
    const plat::VTime limit = h.now() + ms(limit_ms);
    size_t last = 0;
    plat::VTime since = h.now();
    while (h.now() < limit && job.traffic() != nullptr && (stop == nullptr || !stop->load())) {
        job.run_for(100);
        const size_t n = job.traffic()->connected_calls();
        if (n != last || !layer2_down(job).empty() || processors_booting(job)) {
            last = n;
            since = h.now();
        } else if (n > 0 && n == job.traffic()->active_calls() && h.now() - since >= ms(1500) &&
                   (job.options().plan.full_load ? job.traffic()->idle_channels() == 0 : !every_call || n >= calls_due(job))) {
            break;
        }
    }
    return last;
}

namespace {

// One fault under way: what held when it began, what its injection left for the checks,
// and the row it fills.
struct FaultRun {
    FaultRun(MainJob& j, FaultKind kind, uint64_t s, uint64_t o) : job(j), h(j.rig().host), card(*j.card()), seed(s), owed(o)
    {
        row.fault = fault_name(kind);
    }

    MainJob& job;
    plat::Host& h;
    sim::Card& card;
    const uint64_t seed;  // picks the line or processor it hits
    const uint64_t owed;  // calls an earlier fault left down
    FaultRow row;
    uint64_t judged_by = 0;  // the judge's window of the row
    Snapshot before;
    uint32_t window = 0;  // the row's packets: those handed to the driver from its start to its checks
    std::vector<unsigned> isdn;
    std::vector<std::string> processors_before;
    std::map<unsigned, uint64_t> before_on_line;  // calls up when it began, by line
    // Calls up before the fault that their own plan cleared meanwhile need not come back.
    size_t cleared_by_plan = 0;
    std::map<unsigned, uint64_t> cleared_on_line;

    // What the old traffic showed when a halt took it away.
    bool halted = false;
    uint64_t dropped_at_halt = 0;
    Snapshot at_halt;
    size_t outstanding_at_halt = 0;
    PacketCounters window_at_halt;  // those of the traffic a halt took away
    // The calls the halted adapter placed, as the network held them: by line, number.
    std::map<std::pair<unsigned, std::string>, sim::CallInfo> placed_at_halt;
    // Every call the network held at the halt, by line: the adapter started again knows
    // none of them and reuses their call references, so the fault lasts until the network
    // has let them all go (a call in clearing goes only by the network's timers).
    std::map<unsigned, std::vector<sim::CallInfo>> held_at_halt;

    // A silenced processor, for its reset to be awaited.
    sim::ModemSocket* silenced = nullptr;
    unsigned silenced_processor = 0;
    uint32_t processor_resets = 0;  // the silenced processor's, when it was silenced
    bool asked = false;             // the silenced processor is one the driver talks to
    uint64_t adapter_resets = 0;    // the adapter's, before the hang check's reset

    void problem(const std::string& p) { row.problems.push_back(p); }

    void count_cleared()
    {
        if (Traffic* t = job.traffic())
            for (size_t i = 0; i < before.connected.size(); i++)
                if (t->cleared_by_plan(before.connected[i])) {
                    cleared_by_plan++;
                    cleared_on_line[before.connected_line[i]]++;
                }
    }

    // Of the calls up when it began, those it ended (calls connected since are not the row's).
    uint64_t dropped_of_before() const
    {
        uint64_t n = 0;
        if (Traffic* t = job.traffic())
            for (uint32_t id : before.connected) n += t->dropped_by_fault(id);
        return n;
    }

    // The calls back on line n: the calls of before still up and the calls connected on
    // the line since (one of them may have been cleared by its plan and be being made again).
    uint64_t back_on(unsigned n, const std::vector<uint32_t>& up) const
    {
        Traffic* t = job.traffic();
        if (t == nullptr || n >= t->lines().size()) return 0;
        const uint64_t connected = t->lines()[n].calls.connected;
        uint64_t back = connected - (halted || n >= before.line_connected.size() ? 0 : std::min(connected, before.line_connected[n]));
        for (size_t i = 0; i < before.connected.size() && !halted; i++)
            back += before.connected_line[i] == n && std::find(up.begin(), up.end(), before.connected[i]) != up.end();
        return back;
    }

    // The lines that did not get back the calls up on them before (less those their plan
    // cleared). Line -> (due, back).
    std::map<unsigned, std::pair<uint64_t, uint64_t>> line_short()
    {
        std::map<unsigned, std::pair<uint64_t, uint64_t>> lines;
        Traffic* t = job.traffic();
        const std::vector<uint32_t> up = t != nullptr ? t->connected_ids() : std::vector<uint32_t>{};
        for (const auto& [n, was] : before_on_line) {
            const uint64_t due = was - std::min(was, cleared_on_line[n]);
            const uint64_t back = back_on(n, up);
            if (back < due) lines[n] = {due, back};
        }
        return lines;
    }

    uint64_t due() const { return row.calls_before - std::min<uint64_t>(row.calls_before, cleared_by_plan); }

    // Calls of before neither back nor cleared by their plan.
    uint64_t missing()
    {
        Traffic* t = job.traffic();
        if (!halted) {
            cleared_by_plan = 0;
            cleared_on_line.clear();
            count_cleared();
        }
        // A call is back once a call connected in its place, even if that one has since
        // been cleared by its plan: calls turning over are seldom all up at one instant.
        const std::vector<uint32_t> up = t != nullptr ? t->connected_ids() : std::vector<uint32_t>{};
        uint64_t back = 0;
        for (unsigned n = 0; t != nullptr && n < t->lines().size(); n++) back += back_on(n, up);
        // Line by line too: new calls on the other lines do not stand in for a dead one.
        uint64_t short_of_lines = 0;
        for (const auto& [n, was] : line_short()) short_of_lines += was.first - was.second;
        return std::max<uint64_t>(due() > back ? due() - back : 0, short_of_lines);
    }

    // Every ISDN line's layer 2, the processors that ran, every call back.
    bool recovered()
    {
        if (missing() != 0 || !layer2_down(job).empty()) return false;
        return running_processors(job).size() >= processors_before.size();
    }
};

// The lines a fault can reach, as the traffic and the COM ports' application take them:
// every line (the adapter, its controller, a processor), a line's own (its signal, its D
// channel), or none (a management client's socket).
uint32_t all_lines(const FaultRun&) { return ~0u; }
uint32_t no_line(const FaultRun&) { return 0; }
uint32_t signal_line(const FaultRun& r) { return 1u << unsigned(r.seed % r.card.line_count()); }
uint32_t d_channel_line(const FaultRun& r) { return r.isdn.empty() ? ~0u : 1u << r.isdn[r.seed % r.isdn.size()]; }

// The processor stops answering from its next message on. An idle one is not talked to
// and its silence not noticed: a management client asks a pump of it something, as the
// applet does; where every pump is busy with an event of its own, a processor the driver
// talks to by itself is taken instead.
void silence_processor(FaultRun& r)
{
    std::vector<std::pair<unsigned, unsigned>> procs;
    for (unsigned s = 0; s < sim::kMaxSockets; s++)
        if (sim::ModemSocket* m = r.card.modem(s))
            for (unsigned c = 0; c < m->processors(); c++) procs.push_back({s, c});
    if (procs.empty()) {
        r.row.where = "no processor";
        r.row.exercised = false;
        return;
    }
    auto talked_to = [&](size_t i) {
        const plat::VTime since = r.h.now();
        r.job.run_for(500);
        for (const auto& msg : r.card.modem(procs[i].first)->messages())
            if (msg.processor == procs[i].second && msg.running && msg.time >= since) return true;
        return false;
    };
    auto problem = [&](const std::string& p) { r.problem(p); };
    size_t pick = r.seed % procs.size();
    for (size_t k = 0; k < procs.size() && !r.asked; k++) {
        const size_t i = (r.seed + k) % procs.size();
        if (ask_pump(r.job, procs[i].first, procs[i].second, problem)) {
            pick = i;
            r.asked = true;
        }
    }
    for (size_t k = 0; k < procs.size() && !r.asked; k++) {
        const size_t i = (r.seed + k) % procs.size();
        if (talked_to(i)) {
            pick = i;
            r.asked = true;
        }
    }
    auto [s, c] = procs[pick];
    r.row.where = "processor " + std::to_string(s) + "/" + std::to_string(c);
    r.silenced = r.card.modem(s);
    r.silenced_processor = c;
    r.job.judge().reach_processors(r.judged_by, {{s, c}});
    r.processor_resets = r.silenced->resets(c);
    r.silenced->stall_at(c, 1);
    r.job.run_for(2000);
}

// It answers again only once the driver has noticed and reset it.
void await_processor_reset(FaultRun& r)
{
    if (r.silenced == nullptr) return;
    sim::ModemSocket* m = r.silenced;
    const unsigned c = r.silenced_processor;
    const plat::VTime limit = r.h.now() + ms(kRecoveryLimitMs);
    while (r.asked && m->resets(c) == r.processor_resets && r.h.now() < limit) r.job.run_for(100);
    if (m->resets(c) == r.processor_resets && r.asked) r.problem("the silent processor was never reset");
    if (!r.asked) r.row.where += " (idle)";
    r.row.exercised = r.asked;
}

void lose_signal(FaultRun& r)
{
    const unsigned n = unsigned(r.seed % r.card.line_count());
    r.row.where = "line " + std::to_string(n);
    r.card.line(n).take_down();
    r.job.run_for(2000);
    r.card.line(n).bring_up();
}

// The window lasts 3 s from the first frame the fault meets: a fully loaded link is idle
// but for the network's poll, a T203 apart, and is held open for it (a poll and a retry at
// most). The fault ends with its window, so none is left for a frame after the checks
// have begun. A window no frame crossed exercised nothing.
void fault_d_frames(FaultRun& r, sim::FrameFault f)
{
    if (r.isdn.empty()) {
        r.row.where = "no D channel";
        r.row.exercised = false;
        return;
    }
    const unsigned n = r.isdn[r.seed % r.isdn.size()];
    r.row.where = "line " + std::to_string(n);
    sim::IsdnNetworkSide* net = r.job.far_ends().isdn[n];
    const plat::VTime hold_until = r.h.now() + net->config().t203 + net->config().t200 + ms(1000);
    std::optional<plat::VTime> met;
    bool injected = false;
    for (;;) {
        if (net->faults_pending() == 0) {
            if (injected && !met) met = r.h.now();
            if (met && r.h.now() >= *met + ms(kDWindowMs)) break;
            net->inject(f, false);
            injected = true;
        }
        if (met ? r.h.now() >= *met + ms(kDWindowMs) : r.h.now() >= hold_until) break;
        r.job.run_for(100);
    }
    if (!met) r.row.exercised = false;
    net->clear_faults();
}
void drop_d_frames(FaultRun& r) { fault_d_frames(r, sim::FrameFault::Drop); }
void double_d_frames(FaultRun& r) { fault_d_frames(r, sim::FrameFault::Duplicate); }
void cut_d_frames(FaultRun& r) { fault_d_frames(r, sim::FrameFault::Runt); }

// Calls end and start again meanwhile, so channels are deactivated and activated.
void lose_hdlc_acks(FaultRun& r)
{
    r.row.where = "controller";
    r.card.hdlc().knobs.lose_acks = 3;
    if (!r.isdn.empty()) {
        sim::IsdnNetworkSide* net = r.job.far_ends().isdn[r.isdn[r.seed % r.isdn.size()]];
        std::vector<sim::CallKey> keys;
        for (const auto& c : net->calls())
            if (c.state == sim::NetState::Active && keys.size() < 3) keys.push_back(c.key);
        for (const auto& k : keys) net->clear_call(k);
    }
    r.job.run_for(2000);
    r.card.hdlc().knobs.lose_acks = 0;
}

// The adapter reset (a management request) on a controller whose clocks never show: the
// driver gives up on its data interface and marks the adapter failed, which the hang
// check finds. The clocks are back before it resets the adapter.
void fail_adapter(FaultRun& r)
{
    r.row.where = "adapter";
    r.adapter_resets = r.job.adapter() != nullptr ? r.job.adapter()->resets : 0;
    r.card.hdlc().knobs.clocks_never = true;
    ManagementRequest init;
    init.cls = kManagementClassInit;
    init.action = kManagementInitAdapter;
    if (!send_management(r.h.ndis(), r.job.adapter(), init)) r.problem("the management request to reset the adapter was refused");
    const plat::VTime give_up = r.h.now() + ms(1000);
    bool failed = false;
    while (r.h.now() < give_up && !(failed = view_driver(r.job.adapter()).failed)) r.job.run_for(10);
    r.card.hdlc().knobs.clocks_never = false;
    if (!failed) r.problem("the driver did not fail the adapter when its controller's clocks never came");
}

void await_hang_check_reset(FaultRun& r)
{
    r.job.run_for(r.h.ndis().hang_check_period / 1000 + 500);
    if (r.job.adapter() != nullptr && r.job.adapter()->resets == r.adapter_resets) r.problem("the hang check did not reset the adapter");
}

// What the old traffic showed when the halt took it away, and what the halt left.
void record_halt(FaultRun& r)
{
    MainJob& job = r.job;
    r.halted = true;
    r.count_cleared();
    r.at_halt = take(job);
    r.dropped_at_halt = r.dropped_of_before();
    for (unsigned n : r.isdn)
        for (const auto& c : job.far_ends().isdn[n]->calls()) {
            if (c.key.user_originated) r.placed_at_halt[{n, c.called}] = c;
            r.held_at_halt[n].push_back(c);
        }
    if (job.traffic() != nullptr) {
        r.outstanding_at_halt = job.traffic()->packets_outstanding();
        r.window_at_halt = job.traffic()->packet_window(r.window);
    }
    if (!job.rig().host.allocations.empty())
        r.problem(std::to_string(job.rig().host.allocations.size()) + " allocation(s) left after the halt");
    if (job.rig().leaked_mappings() + job.rig().leaked_shared_memory() != 0) r.problem("mappings or shared memory left after the halt");
}

void halt_and_restart(FaultRun& r)
{
    MainJob& job = r.job;
    r.row.where = "adapter";
    if (job.traffic() != nullptr) job.traffic()->abandon();
    job.on_halted = [&r] { record_halt(r); };
    std::string why;
    if (!job.restart(&why)) r.problem("the adapter did not start again: " + why);
    job.on_halted = nullptr;
    if (job.traffic() != nullptr) r.window = job.traffic()->open_packet_window();
}

void close_socket(FaultRun& r)
{
    r.row.where = "VORNET1";
    close_in_mid_request(r.job, r.row.problems);
}

// A fault, one row of the table: its name; its reach (the lines, whether it acts on one
// processor only, the calls of those lines by kind: call_kind_bit, kPortCallKind); what
// it can cause on the traffic's calls and frames and on the COM ports' steps and bytes
// (what_bit); the recovery its kind needs after its injection (and the driver's remedy):
// on steps (a call placed or a port's dial refused or not carried out), on connected calls
// (dropped, told late, left held, their statistics unread), and on data sent up to then
// (Recovery); how it is injected (the
// clock run through it), and the driver's own remedy awaited and checked before the
// calls' recovery, where it has one. The judge decides every finding by these columns.
// Drawn by the soak from this order.
struct Fault {
    FaultInfo info;
    uint32_t (*lines)(const FaultRun&);
    bool one_processor;  // it acts on one modem processor (picked as it is injected)
    uint32_t kinds;
    uint32_t calls_cause;
    uint32_t ports_cause;
    Recovery recovery;
    void (*inject)(FaultRun&);
    void (*remedy)(FaultRun&);
};

constexpr uint32_t W(What w) { return what_bit(w); }
// Calls a fault ends or keeps from connecting fail or clear late; nothing a fault here
// does makes a frame arrive twice or after a later one. The owner is told of every call
// that ends: only a halt, which takes the adapter and its calls away whole, tells it
// nothing of them.
constexpr uint32_t kCallsEnd = W(What::Refused) | W(What::Dropped) | W(What::Stranded);
constexpr uint32_t kLoses = kCallsEnd | W(What::Lost) | W(What::Refused) | W(What::Held);
constexpr uint32_t kLosesAndCuts = kLoses | W(What::Changed);
// ... and where it takes a modem's processor (or its carrier) from under a call, the
// call's statistics may not be read at its hang-up.
constexpr uint32_t kLosesModems = kLosesAndCuts | W(What::StatisticsWrong);
// A port call's steps a fault may fail or its call end; its bytes: a call a fault ends, or
// whose carrier it cuts, loses what was on its way; only a modem processor (or the
// adapter) reset or silenced under the call may hand on its bytes changed, twice or out of
// their order. A port whose call went is told, in any window: no fault excuses that.
constexpr uint32_t kPortSteps = W(What::Refused) | W(What::Dropped);
constexpr uint32_t kBytesLost = kPortSteps | W(What::Lost);
constexpr uint32_t kBytesAny = kPortSteps | kDataFindings;
// A call's data: the bytes on their way at the fault's end land within the time the last
// bytes of a call have to land, whatever the fault.
constexpr plat::VTime kData = ms(3000);

const Fault kFaults[] = {
    // A silent processor reaches the calls on its pumps: the modem calls and the COM
    // ports' calls. The port's modem is gone until its processor has loaded its firmware
    // again; the port is told its call ended, drops DTR and turns the echo off again.
    {{FaultKind::ModemSilent, "modem-silent", "a modem processor stops answering until its reset"}, all_lines, true,
     call_kind_bit(CallKind::ModemIncoming) | kPortCallKind, kLosesModems, kBytesAny, {ms(15000), ms(3000), kData}, silence_processor,
     await_processor_reset},
    // The carrier goes with the signal: the modems retrain or hang up. The calls the line
    // lost clear (the carrier gone, NO CARRIER at the port) and layer 2 comes back.
    {{FaultKind::SignalLoss, "signal-loss", "a line loses its signal for 2 s"}, signal_line, false, kEveryCallKind,
     kLosesModems, kBytesLost, {ms(5000), ms(5000), kData}, lose_signal, nullptr},
    // Calls the D channel's faults end lose what was on its way; their data never cross it.
    {{FaultKind::DFramesDropped, "d-drop", "D-channel frames from the network dropped for 3 s"}, d_channel_line, false,
     kEveryCallKind, kLoses, kBytesLost, {ms(3000), ms(3000), kData}, drop_d_frames, nullptr},
    {{FaultKind::DFramesDoubled, "d-double", "D-channel frames from the network duplicated for 3 s"}, d_channel_line, false,
     kEveryCallKind, kLoses, kBytesLost, {ms(3000), ms(3000), kData}, double_d_frames, nullptr},
    {{FaultKind::DFramesCorrupted, "d-corrupt", "D-channel frames from the network cut short for 3 s"}, d_channel_line, false,
     kEveryCallKind, kLoses, kBytesLost, {ms(3000), ms(3000), kData}, cut_d_frames, nullptr},
    // The controller's requests wait on a lost acknowledgement until the driver gives it up
    // (500 ms each): a call cleared meanwhile loses what was on its way, and a connected
    // call it ends, it ends within a second of its end. A port call's pump goes on its
    // time slot only once its channel runs: nothing arrives changed, twice or out of order.
    {{FaultKind::HdlcAcksLost, "hdlc-acks", "HDLC service-request acknowledgements lost"}, all_lines, false, kEveryCallKind,
     kLoses, kBytesLost, {ms(3000), ms(1000), kData}, lose_hdlc_acks, nullptr},
    // Every processor reset; and the network lets go of the calls the adapter lost only by
    // its timers (T305, and T308 twice): a dial meets them meanwhile, and a new call on a
    // reference it still holds may be cleared with the old one.
    {{FaultKind::HangCheckReset, "hang-reset", "NDIS's hang check resets the adapter"}, all_lines, false, kEveryCallKind,
     kLosesModems, kBytesAny, {ms(40000), ms(10000), kData}, fail_adapter, await_hang_check_reset},
    // The same; the old calls' data are judged at the halt, and the new calls' are the run's.
    {{FaultKind::HaltWithCallsUp, "halt", "the adapter halted with calls up and sends queued, then started"}, all_lines, false,
     kEveryCallKind, kLosesModems | W(What::NotTold), kBytesAny, {ms(40000), ms(10000), 0}, halt_and_restart, nullptr},
    {{FaultKind::SocketClosed, "socket-closed", "a management client's socket closed in mid-request"}, no_line, false, 0, 0, 0,
     {}, close_socket, nullptr},
};

const Fault* find_fault(FaultKind kind)
{
    for (const Fault& f : kFaults)
        if (f.info.kind == kind) return &f;
    return nullptr;
}

// What held when the fault began; the traffic and the COM ports told which lines it reaches.
void begin(FaultRun& r, const Fault* fault)
{
    MainJob& job = r.job;
    r.before = take(job);
    r.window = job.traffic() != nullptr ? job.traffic()->open_packet_window() : 0;
    r.isdn = isdn_lines(job);
    if (fault != nullptr) {
        Reach reach;
        reach.lines = fault->lines(r);
        reach.every_processor = !fault->one_processor;  // one: none until it is picked
        reach.kinds = fault->kinds;
        r.judged_by = job.judge().open(fault->info.name, reach, fault->calls_cause, fault->ports_cause, fault->recovery, r.h.now());
    }
    r.processors_before = running_processors(job);
    r.row.calls_before = r.before.connected.size() + r.owed;
}

// Recovery: every ISDN line's layer 2, the processors that ran, every call back. A link
// still recovering may be re-established once more after it: the checks wait for a state
// that holds over the settling time.
void await_recovery(FaultRun& r)
{
    const plat::VTime limit = r.h.now() + ms(kRecoveryLimitMs);
    for (unsigned n : r.before.connected_line) r.before_on_line[n]++;
    for (;;) {
        while (r.h.now() < limit && !r.recovered()) r.job.run_for(100);
        r.job.run_for(kSettleMs);
        if (r.recovered() || r.h.now() >= limit) break;
    }
}

// The calls of the halted adapter the network still holds, by line.
std::map<unsigned, size_t> still_held(FaultRun& r)
{
    std::map<unsigned, size_t> held;
    for (const auto& [n, old] : r.held_at_halt)
        for (const auto& c : r.job.far_ends().isdn[n]->calls())
            for (const auto& o : old)
                if (o.serial == c.serial) held[n]++;
    return held;
}

// After a halt, until the network has let go of every call of the halted adapter: a new
// call on a reference it still holds fails, and that is the halt's doing. Clearing takes
// T305 and T308 twice at most.
void await_far_end_let_go(FaultRun& r)
{
    if (!r.halted || r.isdn.empty()) return;
    const sim::IsdnNetworkConfig& cfg = r.job.far_ends().isdn[r.isdn.front()]->config();
    const plat::VTime limit = r.h.now() + cfg.t305 + 2 * cfg.t308 + ms(kSettleMs);
    while (r.h.now() < limit && !still_held(r).empty()) r.job.run_for(100);
    for (const auto& [n, k] : still_held(r))
        r.problem("line " + std::to_string(n) + ": the network still holds " + std::to_string(k) +
                  " call(s) of the halted adapter");
}

// What the owner and the COM ports' application let go of that the driver still holds:
// Links bound to a call nobody makes (the traffic's, and the ports' Links whose port has
// no call in progress), and pumps bound to a Link that neither a call of the traffic nor
// an open port holds.
std::vector<std::string> stranded(MainJob& job)
{
    Traffic* t = job.traffic();
    if (t == nullptr || job.adapter() == nullptr) return {};
    std::vector<std::string> problems = t->check_links();
    const PortCalls* ports = job.port_calls();
    auto port_at = [&](unsigned n, unsigned i) { return ports != nullptr ? ports->port_at(n, i) : PortCalls::PortAt{}; };
    const DriverView v = view_driver(job.adapter());
    if (ports != nullptr && job.options().plan.leave_port_links)
        for (const LineView& line : v.lines)
            for (const LinkView& l : line.links)
                if (l.bound && !l.d_channel && l.async_port && port_at(line.line, l.index).port &&
                    !port_at(line.line, l.index).in_call && !t->call_on_link(line.line, l.index))
                    problems.push_back("line " + std::to_string(line.line) + " Link " + std::to_string(l.index) +
                                       " (a COM port's) is bound to a call on channel " + std::to_string(l.call_channel) +
                                       " while its port makes none");
    for (const ProcessorView& p : v.processors)
        for (const PumpView& q : p.pumps)
            if (q.line >= 0 && !t->call_on_link(unsigned(q.line), unsigned(q.link)) &&
                !port_at(unsigned(q.line), unsigned(q.link)).open)
                problems.push_back("modem processor " + std::to_string(p.socket) + "/" + std::to_string(p.processor) + " pump " +
                                   std::to_string(q.number) + " still holds line " + std::to_string(q.line) + " Link " +
                                   std::to_string(q.link) + " (" + q.state + ") that no call or open port holds");
    return problems;
}

// A Link bound to a call the traffic is not making may be one the network is still
// letting go of by its timers (a SETUP or DISCONNECT the fault lost: T303 twice, or T305
// and T308 twice): the fault's doing while they run. Stranded only if it outlasts them.
void await_links_let_go(FaultRun& r)
{
    Traffic* t = r.job.traffic();
    if (t == nullptr || r.isdn.empty()) return;
    const sim::IsdnNetworkConfig& cfg = r.job.far_ends().isdn[r.isdn.front()]->config();
    const plat::VTime limit = r.h.now() + std::max(2 * cfg.t303, cfg.t305 + 2 * cfg.t308) + ms(kSettleMs);
    while (r.h.now() < limit && !t->check_links().empty()) r.job.run_for(100);
}

// The row ends once the packets handed during it are completed and the calls the fault
// ended have cleared, so that what they lost is counted in it.
void end_row(FaultRun& r)
{
    Traffic* t = r.job.traffic();
    if (t == nullptr) return;
    t->close_packet_window();
    const plat::VTime end = r.h.now() + ms(kRowEndLimitMs);
    auto open = [&] {
        const PacketCounters p = t->packet_window(r.window);
        return p.completed < p.handed || t->dropped_calls_clearing() != 0;
    };
    while (r.h.now() < end && open()) r.job.run_for(10);
}

// The counters over the whole fault, and the problems they show.
void count_and_check(FaultRun& r)
{
    MainJob& job = r.job;
    FaultRow& row = r.row;
    const Snapshot now = take(job);
    // Counters of the traffic that ran over the whole fault; after a halt, the old
    // traffic's until the halt, and the new one's since.
    Snapshot from = r.before;
    auto since = [](auto counters, const auto& start) {
        counters.subtract(start);
        return counters;
    };
    const Snapshot& end = r.halted ? r.at_halt : now;
    CallCounters calls = since(end.calls, r.before.calls);
    DataCounters data = since(end.data, r.before.data);
    PacketCounters packets = since(end.packets, r.before.packets);
    if (r.halted) {
        calls.add(now.calls);
        data.add(now.data);
        packets.add(now.packets);
        from = Snapshot{};
    }

    size_t survivors = 0;
    for (uint32_t id : now.connected)
        if (std::find(from.connected.begin(), from.connected.end(), id) != from.connected.end()) survivors++;
    row.calls_dropped = r.halted ? r.dropped_at_halt : r.dropped_of_before();
    row.calls_recovered = now.connected.size() - survivors;
    PacketCounters in_row = job.traffic() != nullptr ? job.traffic()->packet_window(r.window) : PacketCounters{};
    if (r.halted) in_row.add(r.window_at_halt);
    row.packets_handed = in_row.handed;
    row.packets_completed = in_row.completed;
    row.packets_uncompleted = in_row.handed - in_row.completed;
    row.bytes_lost = data.bytes_lost;

    if (r.outstanding_at_halt != 0) r.problem(std::to_string(r.outstanding_at_halt) + " packet(s) never completed by the halt");
    if (packets.completed_twice != 0) r.problem(std::to_string(packets.completed_twice) + " packet(s) completed twice");
    if (packets.unknown != 0) r.problem(std::to_string(packets.unknown) + " completion(s) of packets never sent");
    if (calls.stuck != 0) r.problem(std::to_string(calls.stuck) + " call(s) half-open: one end never cleared");
    if (calls.untold != 0) r.problem(std::to_string(calls.untold) + " call(s) ended without the line down told to their owner");
    if (data.frames_corrupt != 0) r.problem(std::to_string(data.frames_corrupt) + " frame(s) arrived changed or out of order");
    if (job.traffic() != nullptr) {
        // A clearing in flight (the network has sent its RELEASE COMPLETE, the driver takes
        // it in at its next D-channel service) holds its Link a few milliseconds more: a
        // Link is stranded only when it is still held half a second on.
        const plat::VTime settle = r.h.now() + plat::ms(500);
        while (r.h.now() < settle && !stranded(job).empty()) r.job.run_for(50);
        for (auto& p : stranded(job)) r.problem(p);
    }
    row.calls_missing = r.missing();
    if (row.calls_missing != 0) {
        r.problem("calls did not come back: " + std::to_string(job.traffic() ? job.traffic()->connected_calls() : 0) + " of " +
                  std::to_string(r.due()) + " connected" +
                  (r.owed != 0 ? " (" + std::to_string(r.owed) + " left down by an earlier fault)" : std::string()));
        for (const auto& [n, c] : r.line_short())
            r.problem("line " + std::to_string(n) + ": " + std::to_string(c.second) + " of " + std::to_string(c.first) +
                      " calls back");
    }
    if (row.calls_before == 0) row.exercised = false;
    // A call placed after the halt under the number of one the network held then could be
    // taken for it.
    for (unsigned n : r.isdn)
        for (const auto& c : job.far_ends().isdn[n]->calls()) {
            auto it = r.placed_at_halt.find({n, c.called});
            if (c.key.user_originated && it != r.placed_at_halt.end() && (it->second.key != c.key || it->second.channel != c.channel))
                r.problem("line " + std::to_string(n) + ": a new call dialled " + c.called + ", the number of a call placed before the halt");
        }
    for (unsigned n : layer2_down(job)) r.problem("line " + std::to_string(n) + ": layer 2 did not come back");
    if (running_processors(job).size() < r.processors_before.size())
        r.problem("modem processors running: " + std::to_string(running_processors(job).size()) + " of " +
                  std::to_string(r.processors_before.size()));
    const auto& v = r.h.violations();
    for (size_t i = std::min(r.before.violations, v.size()); i < v.size(); i++) r.problem("platform misuse: " + v[i]);
}

}  // namespace

FaultRow run_fault(MainJob& job, FaultKind kind, uint64_t seed, uint64_t owed)
{
    FaultRun run(job, kind, seed, owed);
    const Fault* fault = find_fault(kind);
    // The run's findings so far: those that come during the row are the row's too.
    const Traffic* traffic = job.traffic();
    const size_t traffic_found = traffic != nullptr ? traffic->findings().reasons().size() : 0;
    const uint64_t frames_found = traffic != nullptr ? traffic->frames_beyond_faults() : 0;
    const size_t ports_found = job.port_calls() != nullptr ? job.port_calls()->findings().reasons().size() : 0;
    begin(run, fault);
    if (fault != nullptr) fault->inject(run);
    if (fault != nullptr && fault->remedy != nullptr) fault->remedy(run);
    job.judge().injected(run.judged_by, run.h.now());
    await_recovery(run);
    await_far_end_let_go(run);
    await_links_let_go(run);
    end_row(run);
    count_and_check(run);
    if (const Traffic* t = job.traffic()) {
        const auto& found = t->findings().reasons();
        for (size_t i = t == traffic ? traffic_found : 0; i < found.size(); i++) run.row.beyond_fault.push_back(found[i].text);
        const uint64_t frames = t->frames_beyond_faults() - (t == traffic ? frames_found : 0);
        if (frames > 0)
            run.row.beyond_fault.push_back(std::to_string(frames) +
                                           " frame(s) lost, corrupt, duplicated or out of order, or sends refused (the "
                                           "run's verdict names their calls once they have ended)");
    }
    if (const PortCalls* p = job.port_calls()) {
        const Verdict found = p->findings();
        for (size_t i = ports_found; i < found.reasons().size(); i++) run.row.beyond_fault.push_back(found.reasons()[i].text);
    }
    job.judge().close(run.judged_by, run.h.now());
    return run.row;
}

const std::vector<FaultInfo>& fault_list()
{
    static const std::vector<FaultInfo> list = [] {
        std::vector<FaultInfo> l;
        for (const Fault& f : kFaults) l.push_back(f.info);
        return l;
    }();
    return list;
}

bool parse_fault(const std::string& name, FaultKind& kind)
{
    for (const Fault& f : kFaults)
        if (name == f.info.name) {
            kind = f.info.kind;
            return true;
        }
    return false;
}

const char* fault_name(FaultKind kind)
{
    for (const Fault& f : kFaults)
        if (f.info.kind == kind) return f.info.name;
    return "?";
}

uint64_t open_fault_window(Judge& judge, FaultKind kind, uint32_t lines, plat::VTime now,
                           const std::vector<std::pair<unsigned, unsigned>>* processors)
{
    const Fault* f = find_fault(kind);
    if (f == nullptr) return 0;
    Reach reach;
    reach.lines = lines;
    reach.kinds = f->kinds;
    if (processors != nullptr) {
        reach.every_processor = false;
        reach.processors = *processors;
    }
    return judge.open(f->info.name, reach, f->calls_cause, f->ports_cause, f->recovery, now);
}

uint64_t open_fault_window(MainJob& job, FaultKind kind, uint32_t lines, const std::vector<std::pair<unsigned, unsigned>>* processors)
{
    return open_fault_window(job.judge(), kind, lines, job.rig().host.now(), processors);
}

Recovery fault_recovery(FaultKind kind)
{
    const Fault* f = find_fault(kind);
    return f != nullptr ? f->recovery : Recovery{};
}

const FaultRow& run_next_fault(MainJob& job, FaultKind kind, std::vector<FaultRow>& rows)
{
    const uint64_t owed = rows.empty() ? 0 : rows.back().calls_missing;
    rows.push_back(run_fault(job, kind, rows.size(), owed));
    return rows.back();
}

namespace {

FaultRow row_totals(const std::vector<FaultRow>& rows)
{
    FaultRow t;
    for (const auto& r : rows) {
        t.packets_handed += r.packets_handed;
        t.packets_completed += r.packets_completed;
        t.packets_uncompleted += r.packets_uncompleted;
        t.bytes_lost += r.bytes_lost;
    }
    return t;
}

}  // namespace

std::string fault_table(const std::vector<FaultRow>& rows)
{
    std::ostringstream o;
    char line[256];
    std::snprintf(line, sizeof line, "%-14s %-14s %8s %8s %10s %10s %10s %11s %10s  %s\n", "fault", "where", "calls", "dropped",
                  "recovered", "packets", "completed", "uncompleted", "bytes lost", "result");
    o << line;
    for (const auto& r : rows) {
        std::snprintf(line, sizeof line, "%-14s %-14s %8llu %8llu %10llu %10llu %10llu %11llu %10llu  %s\n", r.fault.c_str(),
                      r.where.c_str(), (unsigned long long)r.calls_before, (unsigned long long)r.calls_dropped,
                      (unsigned long long)r.calls_recovered, (unsigned long long)r.packets_handed,
                      (unsigned long long)r.packets_completed, (unsigned long long)r.packets_uncompleted,
                      (unsigned long long)r.bytes_lost, !r.sound() ? "FAILED" : r.exercised ? "ok" : "not exercised");
        o << line;
        for (const auto& p : r.problems) o << "    " << p << "\n";
        for (const auto& p : r.beyond_fault) o << "    beyond the fault's reach: " << p << "\n";
    }
    const FaultRow t = row_totals(rows);
    std::snprintf(line, sizeof line, "%-14s %-14s %8s %8s %10s %10llu %10llu %11llu %10llu\n", "all rows", "", "", "", "",
                  (unsigned long long)t.packets_handed, (unsigned long long)t.packets_completed,
                  (unsigned long long)t.packets_uncompleted, (unsigned long long)t.bytes_lost);
    o << line;
    o << "calls: connected when the fault began (with those an earlier fault left down); dropped: of the calls\n"
         "connected then, those it ended (so never more than calls); recovered: new calls connected in their\n"
         "place. packets: NDIS packets handed to the driver from the fault's start to the checks after its\n"
         "recovery; completed: of those, completed once by the row's end\n"
         "(it waits up to " << kRowEndLimitMs / 1000 << " s for the last ones); uncompleted: packets - completed, never completed by then.\n"
         "bytes lost: data the calls sent either way that never arrived, lost from the fault's start to the row's\n"
         "end (counted when a later frame of its call arrived, or the call ended; the packets carrying it may\n"
         "have been completed: lost on the line or in the adapter).\n";
    return o.str();
}

std::string fault_table_json(const std::vector<FaultRow>& rows)
{
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < rows.size(); i++) {
        const auto& r = rows[i];
        o << (i ? ", " : "") << "{\"fault\": " << json_string(r.fault) << ", \"where\": " << json_string(r.where)
          << ", \"calls\": " << r.calls_before << ", \"dropped\": " << r.calls_dropped
          << ", \"recovered\": " << r.calls_recovered << ", \"packets\": " << r.packets_handed
          << ", \"completed\": " << r.packets_completed << ", \"uncompleted\": " << r.packets_uncompleted
          << ", \"bytes_lost\": " << r.bytes_lost << ", \"ok\": " << (r.sound() ? "true" : "false")
          << ", \"exercised\": " << (r.exercised ? "true" : "false")
          << ", \"problems\": [";
        for (size_t j = 0; j < r.problems.size(); j++) o << (j ? ", " : "") << json_string(r.problems[j]);
        o << "], \"beyond_fault\": [";
        for (size_t j = 0; j < r.beyond_fault.size(); j++) o << (j ? ", " : "") << json_string(r.beyond_fault[j]);
        o << "]}";
    }
    o << "]";
    return o.str();
}

std::string fault_bytes_note(const std::vector<FaultRow>& rows, uint64_t run_bytes_lost)
{
    const uint64_t in_rows = row_totals(rows).bytes_lost;
    return "bytes lost in the whole run (the line table's): " + std::to_string(run_bytes_lost) + "; in the rows above " +
           std::to_string(in_rows) + ", outside them (before the first fault, between faults, in the wind-down) " +
           std::to_string(run_bytes_lost - std::min(run_bytes_lost, in_rows)) + "\n";
}

std::string fault_totals_json(const std::vector<FaultRow>& rows, uint64_t run_bytes_lost)
{
    const FaultRow t = row_totals(rows);
    return "\"faults_total\": {\"packets\": " + std::to_string(t.packets_handed) + ", \"completed\": " +
           std::to_string(t.packets_completed) + ", \"uncompleted\": " + std::to_string(t.packets_uncompleted) +
           ", \"bytes_lost\": " + std::to_string(t.bytes_lost) + "}, \"bytes_lost_outside_faults\": " +
           std::to_string(run_bytes_lost - std::min(run_bytes_lost, t.bytes_lost));
}

SoakResult soak(MainJob& job, uint64_t simulated_ms, uint64_t seed, const std::atomic<bool>* stop)
{
    SoakResult res;
    plat::Host& h = job.rig().host;
    std::mt19937_64 rng(seed);
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    // Its first fault meets the calls: every line's calls are up.
    warm_up(job, 40000, stop, true);
    const plat::VTime end = h.now() + ms(simulated_ms);
    res.memory_start = res.memory_peak = pool_bytes(job);
    // A line short of its calls outside any fault's reach: a spaced plan that repeats its
    // calls connects new ones on every line all along, so a line that connects none for
    // kStarved has stopped (a fault's row gets its calls back before it ends).
    constexpr plat::VTime kStarved = ms(40000);
    const RunOptions& o = job.options();
    std::vector<std::pair<uint64_t, plat::VTime>> grew;  // by line: calls connected, when that last grew
    std::vector<std::string> starved;
    auto watch_lines = [&] {
        Traffic* t = job.traffic();
        if (t == nullptr || o.plan.full_load || !o.plan.repeat) return;
        const auto& lines = t->lines();
        grew.resize(lines.size(), {~0ull, h.now()});
        for (size_t n = 0; n < lines.size(); n++) {
            if (!lines[n].carries_calls || grew[n].second == 0) continue;
            if (lines[n].calls.connected != grew[n].first) {
                grew[n] = {lines[n].calls.connected, h.now()};
            } else if (h.now() - grew[n].second > kStarved) {
                char text[96];
                std::snprintf(text, sizeof text, "line %zu: no call connected from %.1f s to %.1f s", n,
                              double(grew[n].second) / double(ms(1000)), double(h.now()) / double(ms(1000)));
                starved.push_back(text);
                grew[n].second = 0;  // told once
            }
        }
    };
    while (h.now() < end && !stopped()) {
        job.run_for(1000 + rng() % 4000, stop);
        watch_lines();
        // A fault meets calls: after a restart took them all, wait until they are back.
        if (job.traffic() != nullptr && job.traffic()->connected_calls() == 0 && h.now() < end) warm_up(job, 40000, stop);
        if (h.now() >= end || stopped()) break;
        const Fault& f = kFaults[rng() % std::size(kFaults)];
        const uint64_t owed = res.rows.empty() ? 0 : res.rows.back().calls_missing;
        res.rows.push_back(run_fault(job, f.info.kind, rng(), owed));
        watch_lines();
        const size_t bytes = pool_bytes(job);
        res.memory_peak = std::max(res.memory_peak, bytes);
        // Flat: after each recovery the driver holds what it held with the same calls up.
        if (bytes > res.memory_start + res.memory_start / 10)
            res.memory_problems.push_back("after " + res.rows.back().fault + " the driver holds " + std::to_string(bytes) +
                                          " bytes, " + std::to_string(res.memory_start) + " at the start");
    }
    res.memory_end = pool_bytes(job);
    res.problems = res.memory_problems;
    for (const auto& r : res.rows)
        for (const auto& p : r.problems) res.problems.push_back(r.fault + " (" + r.where + "): " + p);
    res.problems.insert(res.problems.end(), starved.begin(), starved.end());
    return res;
}

}  // namespace rig
