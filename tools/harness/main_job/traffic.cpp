#include "tools/harness/main_job/traffic.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include "platform/ndis/ndistapi.h"
#include "tools/harness/main_job/installed.h"
#include "tools/harness/rig/driver_view.h"

namespace rig {

namespace {

constexpr plat::VTime kTick = plat::ms(10);
constexpr plat::VTime kInUseSettle = plat::ms(1000);  // how long a closed call's Link may still be in use
constexpr plat::VTime kTrunkGuard = plat::ms(31000);  // a robbed-bit channel's rest after a call, at most
constexpr uint8_t kMagic = 0xA5;
constexpr size_t kHeader = 8;  // magic, direction, call id (2), sequence (4)
// Network-side events kept between ticks: nobody reads them here, and a log of calls
// held for minutes would otherwise grow its storage step by step.
constexpr size_t kKeepFarLog = 256;
// The owner cannot see the modem processors boot: a line's first modem call waits this
// long after the line came up.
constexpr plat::VTime kPumpWait = plat::ms(20000);
// After the driver refused a modem call (its pumps may be starting again, after a reset),
// the line's next one waits this long: a caller told "busy" tries again a little later.
constexpr plat::VTime kModemRetry = plat::ms(1000);
constexpr unsigned kModemRate = 33600;
constexpr char kStatisticsRequest[] = "AT&V1&V2\r";
constexpr size_t kKeepClearedIds = 512;  // calls cleared by plan (and dropped), remembered for the fault checks
constexpr size_t kCallKinds = size_t(CallKind::PeerSpeech) + 1;
constexpr NDIS_OID kOidWanGetInfo = 0x04010107;  // OID_WAN_GET_INFO

// Byte i of a frame's payload is (pattern base + i) modulo 256.
uint8_t pattern_base(uint32_t id, uint32_t seq) { return uint8_t(seq * 7u + id * 13u); }

// Byte i of a frame's payload is uint8_t(base + i): the pattern from position i is a
// stretch of this ramp, starting at uint8_t(base + i), for up to 256 bytes.
struct Ramp {
    uint8_t bytes[512];
    Ramp()
    {
        for (unsigned k = 0; k < sizeof bytes; k++) bytes[k] = uint8_t(k);
    }
};
const Ramp kRamp;

void fill_pattern(uint8_t* p, size_t from, size_t to, uint8_t base)
{
    for (size_t i = from; i < to;) {
        size_t n = std::min<size_t>(to - i, 256);
        std::memcpy(p + i, kRamp.bytes + uint8_t(base + i), n);
        i += n;
    }
}

bool has_pattern(const uint8_t* p, size_t from, size_t to, uint8_t base)
{
    for (size_t i = from; i < to;) {
        size_t n = std::min<size_t>(to - i, 256);
        if (std::memcmp(p + i, kRamp.bytes + uint8_t(base + i), n) != 0) return false;
        i += n;
    }
    return true;
}

// A modem call's pump as the driver has it; nullptr when it has none. Read for the check
// of its statistics at its hang-up, never to steer the calls.
struct PumpAt {
    const ProcessorView* processor = nullptr;
    const PumpView* pump = nullptr;
};
PumpAt pump_of_link(const DriverView& v, unsigned n, unsigned i)
{
    for (const ProcessorView& p : v.processors)
        for (const PumpView& q : p.pumps)
            if (q.line == int(n) && q.link == int(i)) return {&p, &q};
    return {};
}

// Whether every figure of a modem's statistics text ("LINE STATISTICS p.i ......... hex")
// reads zero (or it has none).
bool statistics_all_zero(const std::string& text)
{
    static const std::string kFigure = "LINE STATISTICS ", kDots = "......... ";
    for (size_t at = text.find(kFigure); at != std::string::npos; at = text.find(kFigure, at + 1)) {
        const size_t dots = text.find(kDots, at);
        if (dots == std::string::npos) break;
        const size_t from = dots + kDots.size();
        const size_t to = text.find('\r', from);
        for (size_t i = from; i < std::min(to, text.size()); i++)
            if (text[i] != '0') return false;
    }
    return true;
}

// A Q.931 cause as "cause 17 (user busy)", its meaning where it is one calls commonly end with.
std::string cause_named(uint8_t cause)
{
    static const std::pair<uint8_t, const char*> kMeanings[] = {
        {1, "unallocated number"},         {16, "normal call clearing"},
        {17, "user busy"},                 {18, "no user responding"},
        {19, "no answer from user"},       {21, "call rejected"},
        {27, "destination out of order"},  {28, "invalid number format"},
        {31, "normal, unspecified"},       {34, "no circuit/channel available"},
        {38, "network out of order"},      {41, "temporary failure"},
        {44, "requested circuit/channel not available"}, {47, "resource unavailable, unspecified"},
        {81, "invalid call reference value"}, {88, "incompatible destination"},
        {96, "mandatory information element is missing"}, {100, "invalid information element contents"},
        {101, "message not compatible with call state"}, {102, "recovery on timer expiry"},
    };
    std::string text = "cause " + std::to_string(cause);
    for (const auto& [value, meaning] : kMeanings)
        if (value == cause) text += std::string(" (") + meaning + ")";
    return text;
}

const LinkView* link_of(const LineView& line, unsigned i) { return i < line.links.size() ? &line.links[i] : nullptr; }

}  // namespace

const char* call_kind_name(CallKind kind)
{
    switch (kind) {
    case CallKind::IsdnIncoming: return "ISDN data, from the network";
    case CallKind::IsdnOutgoing: return "ISDN data, to the network";
    case CallKind::RobbedBitIncoming: return "robbed-bit data, from the far end";
    case CallKind::RobbedBitOutgoing: return "robbed-bit data, to the far end";
    case CallKind::ModemIncoming: return "modem, from the network, on a pump";
    case CallKind::PeerIncoming: return "ISDN data, from the outside program";
    case CallKind::PeerOutgoing: return "ISDN data, to the outside program";
    case CallKind::PeerSpeech: return "speech, from the outside program";
    }
    return "?";
}

namespace {

// Each record's counters, listed once for adding and taking away.
constexpr uint64_t CallCounters::*kCallCounters[] = {
    &CallCounters::offered, &CallCounters::answered, &CallCounters::connected, &CallCounters::cleared,
    &CallCounters::failed,  &CallCounters::dropped,  &CallCounters::stuck,     &CallCounters::untold,
};
constexpr uint64_t PacketCounters::*kPacketCounters[] = {
    &PacketCounters::handed, &PacketCounters::completed, &PacketCounters::completed_twice, &PacketCounters::unknown,
};
constexpr uint64_t DataCounters::*kDataCounters[] = {
    &DataCounters::frames_sent,    &DataCounters::frames_received, &DataCounters::frames_verified,
    &DataCounters::bytes_sent,     &DataCounters::bytes_received,  &DataCounters::bytes_verified,
    &DataCounters::bytes_lost,     &DataCounters::frames_corrupt,  &DataCounters::sends_refused,
    &DataCounters::frames_lost,    &DataCounters::frames_duplicated, &DataCounters::frames_out_of_order,
    &DataCounters::frames_discarded, &DataCounters::bytes_discarded,
};

// What can go wrong with a call's frames one way, as counted and named.
enum Finding { kLost, kCorrupt, kDuplicated, kOutOfOrder, kRefused, kHeld, kFindings };
constexpr What kFindingWhat[kFindings] = {What::Lost, What::Changed, What::Duplicated, What::OutOfOrder, What::Refused, What::Held};
const char* const kFindingName[kFindings] = {"lost", "corrupt", "duplicated", "out of order", "refused (sends)",
                                             "held (sends the driver left uncompleted past the drain time)"};
constexpr unsigned kWindow = 64;  // frames behind the newest arrived a late one may still come
// The send times kept per direction: those of the frames not yet judged, and twice the
// window behind; a direction nothing arrives on keeps at most this many.
constexpr size_t kKeepSendTimes = 65536;

template <class Record, size_t N>
void add_counters(Record& to, const Record& o, uint64_t Record::*const (&counters)[N])
{
    for (auto c : counters) to.*c += o.*c;
}

template <class Record, size_t N>
void subtract_counters(Record& to, const Record& o, uint64_t Record::*const (&counters)[N])
{
    for (auto c : counters) to.*c -= o.*c;
}

}  // namespace

void CallCounters::add(const CallCounters& o) { add_counters(*this, o, kCallCounters); }
void CallCounters::subtract(const CallCounters& o) { subtract_counters(*this, o, kCallCounters); }
void PacketCounters::add(const PacketCounters& o) { add_counters(*this, o, kPacketCounters); }
void PacketCounters::subtract(const PacketCounters& o) { subtract_counters(*this, o, kPacketCounters); }
void DataCounters::add(const DataCounters& o) { add_counters(*this, o, kDataCounters); }
void DataCounters::subtract(const DataCounters& o) { subtract_counters(*this, o, kDataCounters); }

const char* direction_name(int dir) { return dir == kToFar ? "from the owner to the far end" : "from the far end to the owner"; }

namespace {

// The figures of a statistics report, in order: each "NAME....... VALUE" line's name and value.
std::vector<std::pair<std::string, std::string>> statistics_figures(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> figures;
    auto trim = [](const std::string& t) {
        const size_t from = t.find_first_not_of(' ');
        return from == std::string::npos ? std::string() : t.substr(from, t.find_last_not_of(' ') + 1 - from);
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t dots = line.find("..");
        if (dots == std::string::npos) continue;
        const size_t value = line.find_first_not_of('.', dots);
        figures.emplace_back(trim(line.substr(0, dots)), value == std::string::npos ? std::string() : trim(line.substr(value)));
    }
    return figures;
}

}  // namespace

std::string statistics_difference(const std::string& read, const std::string& answered)
{
    const auto held = statistics_figures(read), said = statistics_figures(answered);
    std::vector<std::string> differ;
    auto named = [](const auto& figures, const std::string& name) {
        return std::find_if(figures.begin(), figures.end(), [&](const auto& f) { return f.first == name; });
    };
    for (const auto& f : said) {
        const auto it = named(held, f.first);
        if (it == held.end())
            differ.push_back(f.first + " is missing (the modem answered " + f.second + ")");
        else if (it->second != f.second)
            differ.push_back(f.first + " reads " + it->second + " where the modem answered " + f.second);
    }
    for (const auto& f : held)
        if (named(said, f.first) == said.end()) differ.push_back(f.first + " (" + f.second + ") is none the modem answered");
    if (differ.empty()) return {};
    return differ.front() +
           (differ.size() > 1 ? " (and " + std::to_string(differ.size() - 1) + " more figure(s) differ)" : std::string());
}

struct Traffic::Call {
    enum class State { Offered, Connected, Draining, Clearing } state = State::Offered;
    uint32_t id = 0;
    CallKind kind = CallKind::IsdnIncoming;
    unsigned line = 0;
    unsigned channel = 0;  // 0: not known yet (a call TAPI places)
    unsigned link = 0;
    sim::CallKey key{};
    bool have_key = false;
    // The network's state of the call of that key: read once the key is known, then as the
    // network tells each state its calls enter (net_call_state).
    sim::NetState net_state = sim::NetState::Null;
    uint8_t net_cause = 0;  // the last cause the adapter gave the network for it (0: none)
    uint8_t far_cause = 0;  // the cause the network cleared it with, before the adapter gave one (0: none)
    std::string dialled;
    plat::VTime started = 0, connected_at = 0, clearing_at = 0;
    plat::VTime interval = 0, next_send = 0;
    // TAPI's side: the provider's and TAPI's handles of the call, and what it indicated.
    HDRV_CALL hd_call = 0;
    HTAPI_CALL ht_call = 0;
    bool tapi_connected = false;
    bool told = false;      // the provider reported the call disconnected (or idle)
    bool hung_up = false;   // TAPI dropped and closed the call
    // NDISWAN's side: the link handle and context of the call's line-up.
    NDIS_WAN_LINK_HANDLE link_handle = 0, context = 0;
    bool failed = false;
    bool pump = false;            // a modem call's pump, from its connection (until it is done)
    uint64_t pump_text_before = 0;  // bytes the host had sent that pump before the connection
    unsigned pump_socket = 0, pump_csm = 0, pump_number = 0;
    bool dropped = false;  // ended by a fault, not by the plan
    bool plan_ended = false;  // its plan began its clearing (its hold ran out, or its program cleared it)
    bool clear_again = false;  // the network's clearing asked while its link was down: asked again once up
    bool pump_known = false;  // its pump (pump_socket ...) read at its connection
    bool judged = false;   // its data has been judged
    bool fault_met = false;    // a fault's window reached it while it was clearing (its clearing may take longer)
    // Each direction (Direction): the sender's next sequence, and what the receiver saw.
    struct Way {
        uint32_t next_seq = 0;
        uint32_t expect = 0;  // one past the newest sequence arrived
        uint64_t seen = ~0ull;  // bit k: sequence expect-1-k arrived (none before 0 was sent)
        uint64_t sent_bytes = 0, received_bytes = 0, verified_bytes = 0;
        // Findings on its frames: the run's, and those a fault's window excused (the judge's).
        uint64_t count[kFindings] = {};
        uint32_t first[kFindings] = {};        // the sequence of the first of each finding
        const char* state[kFindings] = {};     // the call's state then
        uint64_t excused[kFindings] = {};
        // When each frame from sent_base on was sent (for the judge): trimmed behind the
        // frames still to be judged.
        std::deque<plat::VTime> sent_at;
        uint32_t sent_base = 0;
        std::vector<uint32_t> unsent;   // handed back by the driver: never sent
        std::vector<uint32_t> emptied;  // completed once the call went down: emptied from its send ring
        unsigned in_driver = 0;         // sends pending in the driver
        plat::VTime window_full_at = 0;  // the send window has been full since (0: it is not)
        bool held_noted = false;         // ... and that was noted
    } way[2];
    unsigned send_window = 1;  // sends it may have pending in the driver, as NDISWAN keeps them
    bool placing = false;  // TAPI placed it and the network has not named its channel yet (still being set up)
    // From the network: the adapter refused it for glare (cause 44 while its own SETUP naming
    // the channel, which reached the network after this call's, was pending).
    bool glare = false;
    uint64_t round = 0;    // the tick's round of steps it was made in
};

struct Traffic::LineState {
    std::vector<unsigned> channels;  // B channels calls may use
    std::vector<bool> channel_busy;  // by channel number
    std::vector<bool> link_busy;     // by Link index
    // By Link index: when its last call was let go of, and until when a make-call the
    // driver refused as in use (its B channel still being released) waits.
    std::vector<plat::VTime> link_freed_at, link_rest_until;
    std::vector<HDRV_LINE> hd_line;  // by Link index: the open TAPI line (0: not open)
    unsigned port_links = 0;         // Links 0 .. port_links-1 are the COM ports'
    plat::VTime modem_retry_at = 0;  // no modem call before this (the driver refused one)
    unsigned started = 0;
    plat::VTime next_start = 0, first_start = 0;
    unsigned turn = 0;  // the next kind, in turn: from the network, to the network, modem
    bool holds_links = false;  // the traffic opens the line's Links (a plan with calls)
    bool places_robbed_bit_calls = false;  // robbed bit, immediate start: TAPI places calls too
    // Robbed bit: TAPI was offered a call on the line since it last came up. The driver tells
    // its owners nothing else of the trunk's service (its stack takes several seconds after
    // the framer's synchronisation before it seizes), so TAPI places calls only after that.
    bool trunk_in_service = false;
    // Kept with the calls (add_call, set_channel, stop_placing, remove_call):
    std::vector<std::vector<Call*>> on_channel = std::vector<std::vector<Call*>>(33);  // by channel: its calls, by id
    std::array<unsigned, kCallKinds> of_kind{};  // the line's calls of each kind
    unsigned placing = 0;  // its calls TAPI placed whose channel the network has not named yet
    // By channel: when the network last received a SETUP of the adapter's naming it (0: never).
    std::array<plat::VTime, 33> adapter_setup_at{};
};

struct Traffic::Packet {
    NDIS_WAN_PACKET p{};
    std::vector<uint8_t> data;
    uint32_t call = 0, seq = 0;
    uint32_t window = 0;  // the packet window it was handed in (0: none)
    bool in_driver = false;
};

namespace {

// TAPI's handle of a line: its line and Link.
HTAPI_LINE line_handle(unsigned n, unsigned i) { return 0x4C000000u | (n << 8) | i; }
bool line_of(HTAPI_LINE h, unsigned* n, unsigned* i)
{
    if ((h & 0xFFFF0000u) != 0x4C000000u) return false;
    *n = (h >> 8) & 0xFF;
    *i = h & 0xFF;
    return true;
}

}  // namespace

// NDISWAN's part of the status chain: after the link context is given, the line-ups and
// line-downs of this adapter's links.
struct Traffic::StatusHook {
    std::weak_ptr<Traffic*> traffic;
    std::function<void(plat::ndis::Adapter&, NDIS_STATUS, void*, UINT)> previous;
    void operator()(plat::ndis::Adapter& a, NDIS_STATUS status, void* buffer, UINT size) const
    {
        if (previous) previous(a, status, buffer, size);
        auto t = traffic.lock();
        if (!t || &a != (*t)->na_) return;
        if (status == NDIS_STATUS_WAN_LINE_UP && size >= sizeof(NDIS_MAC_LINE_UP))
            (*t)->line_up(*static_cast<const NDIS_MAC_LINE_UP*>(buffer));
        if (status == NDIS_STATUS_WAN_LINE_DOWN && size >= sizeof(NDIS_MAC_LINE_DOWN)) {
            const auto* down = static_cast<const NDIS_MAC_LINE_DOWN*>(buffer);
            for (auto it = (*t)->line_ups_.begin(); it != (*t)->line_ups_.end(); ++it)
                if (it->second.context == down->NdisLinkContext) {
                    (*t)->line_ups_.erase(it);
                    break;
                }
        }
    }
};

Traffic::Traffic(plat::Host& host, plat::ndis::Adapter* na, sim::Card& card, const FarEnds& far, const TrafficPlan& plan,
                 Telephony* telephony)
    : host_(host), na_(na), card_(card), far_(far), plan_(plan), next_id_(std::max(plan.first_call_id, 1u))
{
    auto& ndis = host_.ndis();
    tapi_ = telephony != nullptr ? std::make_unique<TapiApplication>(*telephony) : std::make_unique<TapiApplication>(ndis, na_);
    previous_on_status_ = ndis.on_status;
    ndis.on_status = StatusHook{self_, previous_on_status_};
    const unsigned n_lines = card.line_count();
    lines_.resize(n_lines);
    // The lines as the owner installed them: each line's Links (the TAPI provider's line
    // devices, line after line), the COM ports' Links among them, and its modem pumps.
    const std::vector<InstalledLine> installed = installed_lines(host_.registry, na_->instance);
    firmware_ = firmware_installed(host_.files_root);
    std::vector<unsigned> links(n_lines, 0);
    for (unsigned n = 0; n < n_lines && n < installed.size(); n++) links[n] = installed[n].links;
    bool opening = false;
    for (unsigned n = 0; n < n_lines; n++) {
        auto ls = std::make_unique<LineState>();
        ls->port_links = n < installed.size() ? installed[n].port_links : 0;
        ls->places_robbed_bit_calls = n < installed.size() && installed[n].places_robbed_bit_calls;
        ls->link_busy.assign(links[n], false);
        ls->link_freed_at.assign(links[n], 0);
        ls->link_rest_until.assign(links[n], 0);
        ls->hd_line.assign(links[n], 0);
        ls->channel_busy.assign(33, false);
        if (far_.isdn[n] != nullptr) {
            for (unsigned ch = 1; ch < 32; ch++)
                if (far_.isdn[n]->is_bearer_channel(ch)) ls->channels.push_back(ch);
        } else if (far_.robbed_bit[n] != nullptr) {
            for (unsigned ch = 1; ch <= 24 && ch <= links[n]; ch++) ls->channels.push_back(ch);
        } else if (far_.peer[n] != nullptr) {
            for (unsigned ch = 1; ch < 32; ch++)
                if (far_.peer[n]->is_bearer_channel(ch)) ls->channels.push_back(ch);
        }
        const bool quiet = (plan_.quiet_lines >> n & 1) != 0;
        lines_[n].carries_calls = !ls->channels.empty() && links[n] > 0 && !quiet;
        // Asked for where none can start: the summary says why.
        if (quiet && !plan_.full_load) lines_[n].calls_planned = plan_.calls_per_line;
        // A line that carries calls has its Links opened through TAPI, which answers what
        // is offered and places and drops its own calls. A plan of no calls leaves the
        // Links free for the applications and the serial ports, but not an outside
        // program's: what it offers is answered whatever the plan places.
        if (lines_[n].carries_calls && (plan_.full_load || plan_.calls_per_line > 0 || far_.peer[n] != nullptr)) {
            ls->holds_links = true;
            opening = true;
            lines_[n].calls_planned = plan_.full_load ? 0 : plan_.calls_per_line;
            const bool ports_keep = plan_.leave_port_links && (plan_.port_lines >> n & 1);
            const unsigned left = links[n] - std::min(links[n], ls->port_links);
            if (ports_keep && left == 0)
                lines_[n].calls_blocked = "every Link of the line is a COM port's (AsyncPorts_" + std::to_string(n) + " is " +
                                          std::to_string(installed[n].ports_asked) + "), none is left for them";
            else if (ports_keep && left < lines_[n].calls_planned) {
                lines_[n].links_for_calls = left;
                lines_[n].calls_limited = "only " + std::to_string(left) + " of the line's " + std::to_string(links[n]) +
                                          " Links " + (left == 1 ? "is" : "are") + " left for calls after its COM ports (AsyncPorts_" +
                                          std::to_string(n) + " is " + std::to_string(installed[n].ports_asked) +
                                          "): the calls took " + (left == 1 ? "it" : "them") + " in turn";
            }
        }
        if (lines_[n].carries_calls && far_.isdn[n] != nullptr && plan_.modem_calls) {
            modems_.resize(n_lines);
            modems_[n] = std::make_unique<sim::ModemPeer>(host_.sched, card.line(n));
            modems_[n]->follow(*far_.isdn[n], plan_.far_modem_takes);
            modems_[n]->on_data([this, n](unsigned ch, const std::vector<uint8_t>& bytes) { modem_received(n, ch, bytes); });
            lines_[n].pumps = n < installed.size() ? installed[n].pumps : 0;
        }
        std::weak_ptr<bool> alive = alive_;
        card.line(n).on_frame_from_adapter([this, alive, n](uint32_t channels, const std::vector<uint8_t>& f) {
            if (!alive.expired()) far_received(n, channels, f);
        });
        if (far_.isdn[n] != nullptr)
            far_.isdn[n]->on_event([this, alive, n](const sim::IsdnEvent& e) {
                if (alive.expired() || !e.call) return;
                if (e.kind == sim::IsdnEvent::Kind::CallState) net_call_state(n, *e.call, e.state);
                using sim::q931::MsgType;
                // The adapter's SETUP and the channel it names (preferred or exclusive).
                if (e.kind == sim::IsdnEvent::Kind::MessageIn && e.message && MsgType(e.message->type) == MsgType::Setup &&
                    e.call->user_originated && e.message->channel && e.message->channel->channel &&
                    *e.message->channel->channel < state_[n]->adapter_setup_at.size())
                    state_[n]->adapter_setup_at[*e.message->channel->channel] = e.time;
                if ((e.kind == sim::IsdnEvent::Kind::MessageIn || e.kind == sim::IsdnEvent::Kind::MessageOut) && e.message &&
                    e.message->cause)
                    for (auto& [id, c] : calls_) {
                        if (c->line != n || !c->have_key || !(c->key == *e.call)) continue;
                        const uint8_t cause = e.message->cause->value;
                        const auto type = MsgType(e.message->type);
                        const bool clearing = type == MsgType::Disconnect || type == MsgType::Release || type == MsgType::ReleaseComplete;
                        // The network's cause counts where it cleared first, not in answer to the adapter's.
                        if (e.kind == sim::IsdnEvent::Kind::MessageIn) c->net_cause = cause;
                        // Refused for the channel while the adapter's SETUP naming it crossed
                        // this call's: glare, which the protocol resolves so.
                        if (e.kind == sim::IsdnEvent::Kind::MessageIn && type == MsgType::ReleaseComplete &&
                            cause == sim::q931::cause::kChannelUnavailable && c->hd_call == 0 &&
                            c->state == Call::State::Offered && c->channel < state_[n]->adapter_setup_at.size()) {
                            const plat::VTime setup = state_[n]->adapter_setup_at[c->channel];
                            c->glare = setup != 0 && setup >= c->started;
                        }
                        else if (clearing && c->net_cause == 0 && c->far_cause == 0) c->far_cause = cause;
                    }
            });
        state_.push_back(std::move(ls));
    }
    // TAPI's device IDs of this adapter's lines begin at 0 (one adapter), as the
    // telephony service numbers them. A provider that reports other line devices than the
    // installed lines have cannot be told apart line by line: none is opened.
    ULONG devices = 0;
    if (opening && tapi_->initialize(0, &devices) == NDIS_STATUS_SUCCESS) {
        ULONG device = 0;
        const ULONG installed_devices = std::accumulate(links.begin(), links.end(), ULONG(0));
        if (devices != installed_devices) {
            findings_.fail("TAPI reports " + std::to_string(devices) + " line devices, the installed lines have " +
                           std::to_string(installed_devices) + " B channels: no line opened");
            opening = false;
        }
        for (unsigned n = 0; n < n_lines && opening; n++) {
            LineState& ls = *state_[n];
            for (unsigned i = 0; i < links[n]; i++, device++) {
                if (!ls.holds_links || (plan_.leave_port_links && i < ls.port_links && (plan_.port_lines >> n & 1))) continue;
                HDRV_LINE hd = 0;
                if (tapi_->open(device, line_handle(n, i), &hd) == NDIS_STATUS_SUCCESS) ls.hd_line[i] = hd;
            }
        }
    }
    // What the driver indicates is handled by the hooks as it comes: NDIS need not keep it.
    was_recording_ = std::exchange(na_->recording, false);
    // NDISWAN keeps no more sends pending on a link than its line-up's send window, or
    // than the adapter's MaxTransmit where that is 0.
    NDIS_WAN_INFO info{};
    ULONG written = 0, needed = 0;
    if (ndis.query(na_, kOidWanGetInfo, &info, sizeof info, &written, &needed) == NDIS_STATUS_SUCCESS)
        max_transmit_ = std::max<ULONG>(info.MaxTransmit, 1);
    ndis.on_receive = [this](plat::ndis::Adapter& a, const plat::ndis::Receive& r) {
        if (&a == na_) ndis_received(r);
    };
    ndis.on_send_complete = [this](plat::ndis::Adapter& a, const plat::ndis::SendCompletion& s) {
        if (&a == na_) ndis_send_done(s);
    };
    tick_event_ = host_.sched.after(kTick, [this] { tick(); });
}

Traffic::~Traffic()
{
    *alive_ = false;
    host_.sched.cancel(tick_event_);
    auto& ndis = host_.ndis();
    ndis.on_receive = nullptr;
    ndis.on_send_complete = nullptr;
    na_->recording = was_recording_;
    // The lines go back as TAPI closes them, while the adapter runs.
    if (na_->initialised && !na_->halted && !na_->halting)
        for (auto& ls : state_)
            for (HDRV_LINE& hd : ls->hd_line)
                if (hd != 0) tapi_->close(std::exchange(hd, 0));
    const StatusHook* last = ndis.on_status.target<StatusHook>();
    if (last != nullptr && last->traffic.lock() == self_) ndis.on_status = previous_on_status_;
    self_.reset();
    tapi_.reset();
}

size_t Traffic::lines_open() const
{
    size_t n = 0;
    for (const auto& ls : state_)
        for (HDRV_LINE hd : ls->hd_line) n += hd != 0;
    return n;
}

std::string Traffic::directory_number(unsigned line, unsigned index) const
{
    char name[48];
    std::snprintf(name, sizeof name, "Line_%u.DirectoryNumber_%02u", line, index);
    const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + na_->service + "\\Parameters";
    return host_.registry.get_sz(key, name).value_or("");
}

// Whether the far end can call on the line, as the far end itself knows it: the ISDN
// network has its data link up, the robbed-bit far end a signal on the line. What the
// adapter then fails to do with a call is that call's failure. An outside program's
// line is as the adapter's stack answers (the program is not ours to ask).
bool Traffic::line_ready(unsigned n) const
{
    if (far_.isdn[n] != nullptr) return far_.isdn[n]->link_up();
    // Read from the view: the driver tells its owners nothing of its D channel's layer 2
    // (no LINEDEVSTATE_INSERVICE or OUTOFSERVICE, no NDIS status), and the program is not ours.
    if (far_.peer[n] != nullptr) return view_line_layers(na_, n).layer2 == LineView::Layer2::Established;
    if (far_.robbed_bit[n] != nullptr) {
        const sim::LineCondition& c = card_.line(n).condition();
        return c.signal && c.framed && !c.ais;
    }
    return false;
}

void Traffic::tick()
{
    tick_event_ = host_.sched.after(kTick, [this] { tick(); });
    take_indications();
    for (unsigned n = 0; n < state_.size(); n++)
        if (far_.peer[n] != nullptr && state_[n]->holds_links) take_peer_offers(n);
    for (unsigned n = 0; n < lines_.size(); n++)
        if (lines_[n].carries_calls && !stopping_) start_calls(n, *state_[n]);
    // A step may end the call it steps (and no other); a call an outside program offers
    // meanwhile is stepped from the next tick on.
    const uint64_t round = ++round_;
    for (auto it = calls_.begin(); it != calls_.end();) {
        Call& c = *(it++)->second;
        if (c.round < round) step(c);
    }
    // The far ends' logs are bounded.
    for (auto* net : far_.isdn)
        if (net != nullptr && net->log().size() > kKeepFarLog) net->clear_log();
}

void Traffic::start_calls(unsigned n, LineState& ls)
{
    const plat::VTime now = host_.now();
    if (far_.robbed_bit[n] != nullptr && !line_ready(n)) ls.trunk_in_service = false;
    if (!ls.holds_links || now < ls.next_start || !line_ready(n)) return;
    // Until the network has seen the channel of a call TAPI places, no other call starts
    // on the line: the two could take the same channel.
    if (ls.placing > 0) return;
    const bool full = plan_.full_load;
    if (!full && plan_.repeat) {
        unsigned on_line = 0;
        for (size_t k = 0; k < kCallKinds; k++)
            if (CallKind(k) != CallKind::PeerIncoming && CallKind(k) != CallKind::PeerSpeech) on_line += ls.of_kind[k];
        if (on_line >= plan_.calls_per_line) return;
    } else if (!full && ls.started >= plan_.calls_per_line) {
        return;
    }
    if (ls.next_start == 0) {  // the line has just come up: let it settle
        ls.next_start = now + plat::ms(500);
        ls.first_start = ls.next_start;
        return;
    }
    // Every channel busy under full load: no call can start (a robbed-bit, ISDN or modem
    // call each needs a free channel). After the pumps' boot wait the next try is as after
    // a failed start; before it, an ISDN line whose modem calls have their largest share
    // waits for a free channel as below.
    if (full && far_.peer[n] == nullptr &&
        std::all_of(ls.channels.begin(), ls.channels.end(), [&](unsigned ch) { return bool(ls.channel_busy[ch]); })) {
        if (now >= ls.first_start + kPumpWait) {
            ls.next_start = now + plat::ms(20);
            return;
        }
        if (far_.isdn[n] != nullptr && ls.of_kind[size_t(CallKind::ModemIncoming)] >= std::max<size_t>(1, ls.channels.size() / 4))
            return;
    }
    // Modem calls go where the line was installed with pumps, once its processors have had
    // their boot wait (or, under full load, until its share of channels carries modem
    // calls) and while the owner's book has a pump free. One the book lets go and the
    // driver does not take is that call's failure.
    const unsigned pumps = firmware_ ? lines_[n].pumps : 0;
    const bool booting = now < ls.first_start + kPumpWait || now < ls.modem_retry_at;
    CallKind kind = far_.peer[n] != nullptr ? CallKind::PeerOutgoing : CallKind::RobbedBitIncoming;
    if (far_.isdn[n] != nullptr && full) {
        const unsigned modem_calls = ls.of_kind[size_t(CallKind::ModemIncoming)];
        const unsigned share = std::min<unsigned>(pumps, std::max<size_t>(1, ls.channels.size() / 4));
        // One modem call at a time is being set up: the next waits until the adapter has
        // rung TAPI for it (or refused it).
        const bool waiting = modem_calls < share && (booting || modem_call_unrung(n));
        if (modem_calls < share && !waiting && free_pumps(n) > 0) {
            kind = CallKind::ModemIncoming;
        } else {
            // While the modem calls wait their share of channels is kept; after that,
            // pumps its COM ports hold leave the channels to data calls.
            size_t free_channels = 0;
            for (unsigned ch : ls.channels) free_channels += !ls.channel_busy[ch];
            if (waiting && free_channels <= share - std::min(share, modem_calls)) return;
            kind = ls.turn % 2 ? CallKind::IsdnOutgoing : CallKind::IsdnIncoming;
        }
    } else if (far_.isdn[n] != nullptr) {
        static constexpr CallKind kTurns[3] = {CallKind::IsdnIncoming, CallKind::IsdnOutgoing, CallKind::ModemIncoming};
        kind = kTurns[ls.turn % (pumps > 0 ? 3 : 2)];
        if (kind == CallKind::ModemIncoming) {
            if (booting) return;  // try again next tick
            if (free_pumps(n) == 0) kind = CallKind::IsdnIncoming;  // its own calls and ports hold them all
        }
    }
    if (far_.robbed_bit[n] != nullptr) {
        kind = robbed_bit_kind(ls);
        // Until the trunk offers TAPI a call again the far end takes the placed call's
        // turn: its seizure is what tells the owner the trunk is back in service.
        if (kind == CallKind::RobbedBitOutgoing && !ls.trunk_in_service) kind = CallKind::RobbedBitIncoming;
    }
    if (start_call(n, ls, kind)) {
        ls.started++;
        ls.turn++;
        lines_[n].calls_started = ls.started;
    }
    ls.next_start = now + (full ? plat::ms(20) : plan_.spacing);
}

// A robbed-bit line's calls: from the far end, and, where the start protocol places
// calls, in turn to it.
CallKind Traffic::robbed_bit_kind(const LineState& ls) const
{
    return ls.places_robbed_bit_calls && ls.turn % 2 ? CallKind::RobbedBitOutgoing : CallKind::RobbedBitIncoming;
}

// Whether a modem call of the line is offered and TAPI not yet rung for it: until the
// adapter takes it (or refuses it), the line's next modem call waits.
bool Traffic::modem_call_unrung(unsigned n) const
{
    if (state_[n]->of_kind[size_t(CallKind::ModemIncoming)] == 0) return false;
    for (const auto& here : state_[n]->on_channel)
        for (const Call* c : here)
            if (c->kind == CallKind::ModemIncoming && c->state == Call::State::Offered && c->hd_call == 0) return true;
    return false;
}

// The line's pumps as the owner's book has them: those it was installed with, less one
// for each of its own modem calls (from the offer until the call is done, its pump back
// asleep) and one for each COM port its port application has open.
unsigned Traffic::free_pumps(unsigned n) const
{
    unsigned held = state_[n]->of_kind[size_t(CallKind::ModemIncoming)];
    if (plan_.port_pumps) held += plan_.port_pumps(n);
    return lines_[n].pumps - std::min(held, lines_[n].pumps);
}

bool Traffic::start_call(unsigned n, LineState& ls, CallKind kind)
{
    // A free channel and a free Link, paired where both are free. The driver takes the
    // lowest free channel for the calls TAPI places; the far end offers from the highest.
    int channel = -1, link = -1;
    for (auto it = ls.channels.rbegin(); it != ls.channels.rend() && kind != CallKind::PeerOutgoing; ++it) {
        const unsigned ch = *it;
        if (forced_channel_ > 0 && ch != unsigned(forced_channel_)) continue;
        if (ls.channel_busy[ch] && forced_channel_ <= 0) continue;
        if (far_.isdn[n] != nullptr && far_.isdn[n]->channel_state(ch) != sim::NetState::Null) continue;
        if (far_.robbed_bit[n] != nullptr && !far_.robbed_bit[n]->seizable(ch)) continue;
        channel = int(ch);
        break;
    }
    if (channel < 0 && kind != CallKind::PeerOutgoing) return false;  // a peer's channel is the peer's choice
    // Free as the owner's own book has it: a Link the driver still holds fails the call.
    auto link_free = [&](unsigned i) {
        return i < ls.link_busy.size() && !ls.link_busy[i] && ls.hd_line[i] != 0 && host_.now() >= ls.link_rest_until[i];
    };
    if (kind == CallKind::RobbedBitIncoming || kind == CallKind::RobbedBitOutgoing) {
        // Either end seizes the trunk's channel let go longest ago, as a switch picks its
        // trunks: a channel rests after a call (the adapter's idle guard, up to some 30 s)
        // before a seizure of it, from either end, is taken.
        channel = -1;
        for (unsigned ch : ls.channels) {
            if (ls.channel_busy[ch] || !far_.robbed_bit[n]->seizable(ch) || ch == 0 || !link_free(ch - 1)) continue;
            if (channel < 0 || ls.link_freed_at[ch - 1] < ls.link_freed_at[unsigned(channel) - 1]) channel = int(ch);
        }
        if (channel < 0) return false;
    }
    if (channel > 0 && link_free(unsigned(channel) - 1)) {
        link = channel - 1;
    } else if (kind != CallKind::RobbedBitIncoming && kind != CallKind::RobbedBitOutgoing) {
        // A robbed-bit call is on the Link of its channel, either way.
        for (unsigned i = 0; i < ls.link_busy.size() && link < 0; i++)
            if (link_free(i)) link = int(i);
    }
    if (link < 0) return false;

    auto c = std::make_unique<Call>();
    c->id = next_id_++ & 0xFFFF;
    if (c->id == 0) c->id = next_id_++ & 0xFFFF;
    c->kind = kind;
    c->line = n;
    c->link = unsigned(link);
    c->started = host_.now();
    const bool robbed_bit = kind == CallKind::RobbedBitIncoming || kind == CallKind::RobbedBitOutgoing;
    const unsigned rate = robbed_bit ? 56000 : kind == CallKind::ModemIncoming ? kModemRate : 64000;
    c->interval = plan_.full_load ? plat::VTime(plan_.frame_bytes) * 8 * 1'000'000 / rate : plan_.frame_interval;
    bool ok = false;
    std::string why;
    switch (kind) {
    case CallKind::IsdnIncoming:
    case CallKind::ModemIncoming: {
        c->channel = unsigned(channel);
        char calling[16];
        std::snprintf(calling, sizeof calling, "41655%05u", c->id % 100000);
        auto key = far_.isdn[n]->offer_call(c->channel, directory_number(n, c->link), calling,
                                            kind == CallKind::ModemIncoming ? sim::q931::Bearer::speech(false)
                                                                            : sim::q931::Bearer::unrestricted64());
        if (key) {
            c->key = *key;
            c->have_key = true;
            const auto info = far_.isdn[n]->call(*key);
            c->net_state = info ? info->state : sim::NetState::Null;
            ok = true;
        } else {
            why = "the network could not offer it";
        }
        break;
    }
    case CallKind::IsdnOutgoing:
    case CallKind::PeerOutgoing: {
        char number[16];
        std::snprintf(number, sizeof number, "6%u%05u", n, c->id % 100000);
        c->dialled = number;
        c->ht_call = next_htcall_++;
        plat::ndis::TapiCallParams params;  // unrestricted digital, 64 kbit/s
        const NDIS_STATUS s = tapi_->make_call(ls.hd_line[c->link], c->ht_call, c->dialled, &params, &c->hd_call);
        // Just after a call is closed the driver may still be releasing its B channel and
        // refuse a new one as in use: a dialler tries that Link again a little later. Past
        // kInUseSettle the refusal is the call's failure.
        if (s == NDIS_STATUS_TAPI_INUSE && host_.now() < ls.link_freed_at[c->link] + kInUseSettle) {
            ls.link_rest_until[c->link] = host_.now() + kTick * 5;
            return false;
        }
        ok = s == NDIS_STATUS_SUCCESS;
        if (ok) {
            by_htcall_[c->ht_call] = c->id;
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "TAPI's make-call refused (status 0x%08X)", unsigned(s));
            why = text;
        }
        break;
    }
    case CallKind::PeerIncoming:
    case CallKind::PeerSpeech: break;  // taken from TAPI's new calls, never started here
    case CallKind::RobbedBitIncoming:
        c->channel = unsigned(channel);
        ok = far_.robbed_bit[n]->seize(c->channel);
        if (!ok) why = "the far end could not seize its channel";
        break;
    case CallKind::RobbedBitOutgoing:
        c->channel = unsigned(channel);
        if (!place_robbed_bit_call(*c, ls, &ok, &why)) return false;
        break;
    }
    lines_[n].calls.offered++;
    lines_[n].by_kind[kind].offered++;
    if (!ok) {
        fail(*c, why, What::Refused, c->started);
        return true;  // the attempt counts as one of the line's calls
    }
    if (c->channel != 0) ls.channel_busy[c->channel] = true;
    ls.link_busy[c->link] = true;
    add_call(std::move(c));
    if (kind == CallKind::IsdnOutgoing && cross_line_ == int(n)) {
        // The test's crossing: a call from the network at once, while the adapter's SETUP
        // is on its way, on the channel the driver takes (the lowest free) or the one given.
        cross_line_ = -1;
        int lowest = -1;
        for (unsigned ch : ls.channels)
            if (lowest < 0 && !ls.channel_busy[ch] && far_.isdn[n]->channel_state(ch) == sim::NetState::Null) lowest = int(ch);
        forced_channel_ = cross_channel_ != 0 ? int(cross_channel_) : lowest;
        if (forced_channel_ > 0) start_call(n, ls, CallKind::IsdnIncoming);
        forced_channel_ = -1;
    }
    return true;
}

bool Traffic::offer_now(unsigned line, unsigned channel)
{
    if (line >= state_.size() || far_.isdn[line] == nullptr) return false;
    forced_channel_ = int(channel);
    const bool started = start_call(line, *state_[line], CallKind::IsdnIncoming);
    forced_channel_ = -1;
    return started;
}

// TAPI places a data call on the Link of the channel (the robbed-bit stack seizes the
// Link's own channel), at the trunk's 56 kbit/s. False: a refusal of a Link just let go
// of, tried again later; otherwise `ok` and, refused, `why`.
bool Traffic::place_robbed_bit_call(Call& c, LineState& ls, bool* ok, std::string* why)
{
    char number[16];
    std::snprintf(number, sizeof number, "7%u%05u", c.line, c.id % 100000);
    c.dialled = number;
    c.ht_call = next_htcall_++;
    plat::ndis::TapiCallParams params;
    params.min_rate = params.max_rate = 56000;
    const NDIS_STATUS s = tapi_->make_call(ls.hd_line[c.link], c.ht_call, c.dialled, &params, &c.hd_call);
    if (s == NDIS_STATUS_TAPI_INUSE && host_.now() < ls.link_freed_at[c.link] + kInUseSettle) {
        ls.link_rest_until[c.link] = host_.now() + kTick * 5;
        return false;
    }
    // A channel of a trunk in service refused within its guard after its last call: the
    // dialler tries another channel, or this one later.
    if (s != NDIS_STATUS_SUCCESS && ls.trunk_in_service && ls.link_freed_at[c.link] != 0 &&
        host_.now() < ls.link_freed_at[c.link] + kTrunkGuard) {
        ls.link_rest_until[c.link] = ls.link_freed_at[c.link] + kTrunkGuard;
        return false;
    }
    *ok = s == NDIS_STATUS_SUCCESS;
    if (*ok) {
        by_htcall_[c.ht_call] = c.id;
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "TAPI's make-call refused (status 0x%08X)", unsigned(s));
        *why = text;
        ls.trunk_in_service = false;  // (after a reset, say) until the trunk offers a call again
    }
    return true;
}

void Traffic::count(Call& c, uint64_t CallCounters::*field)
{
    lines_[c.line].calls.*field += 1;
    lines_[c.line].by_kind[c.kind].*field += 1;
}

// A failed call, counted once, with its first reason.
void Traffic::count_failed(Call& c, const std::string& why)
{
    if (c.failed) return;
    c.failed = true;
    count(c, &CallCounters::failed);
    lines_[c.line].failures[std::string(call_kind_name(c.kind)) + ": " + why]++;
}

// A call failed: counted, and put to the judge as what went wrong over `since` to now; a
// finding of the run unless a fault's window excuses it.
void Traffic::fail(Call& c, const std::string& why, What what, plat::VTime since)
{
    count_failed(c, why);
    if (!excused(c, what, since, host_.now())) find(c, why);
}

// A call's place for the judge: its line, kind and id; a modem call's pump once known.
Place Traffic::place(const Call& c, int dir, uint64_t from, uint64_t to) const
{
    Place p;
    p.line = c.line;
    p.kind = call_kind_bit(c.kind);
    p.call = c.id;
    p.dir = dir;
    p.from = from;
    p.to = to;
    if (c.pump_known) {
        p.socket = int(c.pump_socket);
        p.processor = int(c.pump_csm);
        p.pump = int(c.pump_number);
    }
    return p;
}

bool Traffic::excused(const Call& c, What what, plat::VTime from, plat::VTime to, int dir, uint64_t first, uint64_t end) const
{
    return judge_->excused(rig::Finding{what, place(c, dir, first, end), from, std::max(from, to)});
}

bool Traffic::fault_reaches(const Call& c) const { return judge_->on(c.line, call_kind_bit(c.kind), host_.now()); }

// When frame `seq` of the call went one way (the oldest kept, or now, where not kept).
plat::VTime Traffic::sent_at(const Call& c, int dir, uint32_t seq) const
{
    const Call::Way& w = c.way[dir];
    if (w.sent_at.empty()) return host_.now();
    if (seq < w.sent_base) return w.sent_at.front();
    if (seq - w.sent_base >= w.sent_at.size()) return host_.now();
    return w.sent_at[seq - w.sent_base];
}

// A frame of the call has gone one way (its sequence next_seq): its time is kept.
void Traffic::sent(Call& c, int dir)
{
    Call::Way& w = c.way[dir];
    if (w.sent_at.empty()) w.sent_base = w.next_seq;
    w.sent_at.push_back(host_.now());
    const uint32_t keep_from = w.expect > 2 * kWindow ? w.expect - 2 * kWindow : 0;
    while (!w.sent_at.empty() && (w.sent_base < keep_from || w.sent_at.size() > kKeepSendTimes)) {
        w.sent_at.pop_front();
        w.sent_base++;
    }
}

// A finding of the run on the call, as of now.
void Traffic::find(const Call& c, const std::string& why)
{
    char at[32];
    std::snprintf(at, sizeof at, " at %.1f s", double(host_.now()) / 1e6);
    findings_.fail((c.id != 0 ? call_name(c) : "line " + std::to_string(c.line) + " (" + call_kind_name(c.kind) + ")") + at + ": " + why);
}


// TAPI is offered a call on one of its lines (LINE_NEWCALL): the call the far end was
// told to make there is answered; an outside program's call is taken as it comes; any
// other is refused (dropped and closed).
void Traffic::new_call(const plat::ndis::TapiEvent& e)
{
    tapi_->take_offered(e.htLine);
    const HDRV_CALL hd = e.param1;
    const HTAPI_CALL ht = e.param2;
    unsigned n = 0, i = 0;
    Call* c = nullptr;
    if (line_of(e.htLine, &n, &i) && n < state_.size() && i < state_[n]->hd_line.size() && state_[n]->hd_line[i] != 0) {
        for (auto& [id, call] : calls_)
            if (call->line == n && call->link == i && call->state == Call::State::Offered && call->hd_call == 0 &&
                (call->kind == CallKind::IsdnIncoming || call->kind == CallKind::ModemIncoming ||
                 call->kind == CallKind::RobbedBitIncoming))
                c = call.get();
        if (c == nullptr && far_.peer[n] != nullptr && !state_[n]->link_busy[i] && !stopping_) {
            auto p = std::make_unique<Call>();
            p->id = next_id_++ & 0xFFFF;
            if (p->id == 0) p->id = next_id_++ & 0xFFFF;
            // Speech or data as the program's SETUP on the Link's channel asked. The channel is
            // read from the view: TAPI's call info gives every call but an RTP one the data
            // bearer mode and no channel, so nothing TAPI tells ties the call to its SETUP.
            const LineView line = view_line(na_, n);
            const sim::SocketPeer::Offer* offer =
                link_of(line, i) != nullptr && link_of(line, i)->call_channel > 0
                    ? far_.peer[n]->offer_on(unsigned(link_of(line, i)->call_channel))
                    : nullptr;
            p->kind = offer != nullptr && offer->bearer == 0 ? CallKind::PeerSpeech : CallKind::PeerIncoming;
            p->line = n;
            p->link = i;
            p->started = host_.now();
            p->interval = plan_.full_load ? plat::VTime(plan_.frame_bytes) * 8 * 1'000'000 / 64000 : plan_.frame_interval;
            lines_[n].calls.offered++;
            lines_[n].by_kind[p->kind].offered++;
            state_[n]->link_busy[i] = true;
            c = &add_call(std::move(p));
        }
    }
    if (c == nullptr) {
        tapi_->drop(hd);
        tapi_->close_call(hd);
        return;
    }
    c->hd_call = hd;
    c->ht_call = ht;
    by_htcall_[ht] = c->id;
    if (c->kind == CallKind::RobbedBitIncoming) state_[n]->trunk_in_service = true;
    tapi_->answer(hd);
}

// SETUPs of an outside program the adapter refused: offered and failed calls of the
// line, by kind, with the adapter's cause (TAPI never heard of them).
void Traffic::take_peer_offers(unsigned n)
{
    for (const sim::SocketPeer::Offer& o : far_.peer[n]->take_offers()) {
        if (o.outcome != sim::SocketPeer::Offer::Outcome::Refused) continue;
        Call c;
        c.line = n;
        c.kind = o.bearer == 0 ? CallKind::PeerSpeech : CallKind::PeerIncoming;
        lines_[n].calls.offered++;
        lines_[n].by_kind[c.kind].offered++;
        char why[96];
        if (o.cause != 0) std::snprintf(why, sizeof why, "refused by the adapter, cause %u", unsigned(o.cause));
        else std::snprintf(why, sizeof why, "refused by the adapter, no cause given");
        fail(c, why, What::Refused, host_.now());
    }
}

void Traffic::call_state(const plat::ndis::TapiEvent& e)
{
    auto it = by_htcall_.find(e.htCall);
    if (it == by_htcall_.end()) return;
    auto c = calls_.find(it->second);
    if (c == calls_.end()) return;
    if (e.param1 == LINECALLSTATE_CONNECTED) c->second->tapi_connected = true;
    if (e.param1 == LINECALLSTATE_DISCONNECTED || e.param1 == LINECALLSTATE_IDLE) c->second->told = true;
}

// The network tells each state a call of its enters (Null as it forgets the call): the
// calls of the line with that key follow it.
void Traffic::net_call_state(unsigned n, sim::CallKey key, sim::NetState state)
{
    for (auto& [id, c] : calls_)
        if (c->line == n && c->have_key && c->key == key) c->net_state = state;
}

void Traffic::line_up(const NDIS_MAC_LINE_UP& up)
{
    line_ups_[up.NdisLinkHandle] = {up.NdisLinkContext, up.SendWindow != 0 ? unsigned(up.SendWindow) : max_transmit_};
}

void Traffic::take_indications()
{
    if (!tapi_) return;
    // Requests made while handling an event may indicate more: take them in turn.
    while (!tapi_->events().empty()) {
        const std::vector<plat::ndis::TapiEvent> events = tapi_->events();
        tapi_->clear_events();
        for (const auto& e : events) {
            if (e.msg == LINE_NEWCALL) new_call(e);
            else if (e.msg == LINE_CALLSTATE) call_state(e);
        }
    }
}

// TAPI lets go of a call: drop, then close (once).
void Traffic::hang_up(Call& c)
{
    if (c.hung_up || c.hd_call == 0) return;
    c.hung_up = true;
    tapi_->drop(c.hd_call);
    tapi_->close_call(c.hd_call);
}

// A call with an outside program: its progress is read from TAPI alone (the program is
// not ours to ask); the far end of its channel echoes, so what the owner sends comes back.
void Traffic::step_peer(Call& c)
{
    const plat::VTime now = host_.now();
    const bool active = c.tapi_connected && !c.told;
    switch (c.state) {
    case Call::State::Offered:
        if (active) {
            connected(c);
        } else if (c.told) {  // refused or cleared by the program before connecting
            fail(c, "cleared before it connected", What::Refused, c.started);
            begin_clearing(c);
        } else if (now - c.started > plan_.answer_limit) {
            fail(c, "not connected in time", What::Refused, c.started);
            begin_clearing(c);
        }
        break;
    case Call::State::Connected:
    case Call::State::Draining:
        if (!active) {  // the program cleared it: its own plan, no fault
            judge_data(c);
            c.plan_ended = true;
            c.state = Call::State::Clearing;
            c.clearing_at = now;
            hang_up(c);
            break;
        }
        if (c.state == Call::State::Draining) {
            if (now >= c.clearing_at || landed(c)) {
                drained(c);
                begin_clearing(c);
            }
        } else if (stopping_ || (!plan_.full_load && now - c.connected_at >= plan_.hold)) {
            c.plan_ended = !stopping_;
            c.state = Call::State::Draining;
            c.clearing_at = now + plan_.drain;
        } else {
            send_frames(c);
        }
        break;
    case Call::State::Clearing:
        if (c.hung_up) {
            if (!c.failed) count(c, &CallCounters::cleared);
            done(c, false);
        } else if (now - c.clearing_at > plan_.answer_limit) {
            fail(c, "would not clear", What::Stranded, c.clearing_at);
            count(c, &CallCounters::stuck);
            done(c, true);
        }
        break;
    }
}

void Traffic::step(Call& c)
{
    if (c.kind == CallKind::PeerIncoming || c.kind == CallKind::PeerOutgoing || c.kind == CallKind::PeerSpeech) return step_peer(c);
    const plat::VTime now = host_.now();
    sim::IsdnNetworkSide* net = far_.isdn[c.line];
    sim::RobbedBitFarEnd* rb = far_.robbed_bit[c.line];
    switch (c.state) {
    case Call::State::Offered: {
        bool up = false;
        if (c.kind == CallKind::IsdnOutgoing && !c.have_key) {
            for (const auto& info : net->calls())
                if (info.key.user_originated && info.called == c.dialled) {
                    c.key = info.key;
                    c.have_key = true;
                    c.net_state = info.state;
                    set_channel(c, info.channel);
                    if (c.channel < state_[c.line]->channel_busy.size()) state_[c.line]->channel_busy[c.channel] = true;
                }
            if (c.have_key) stop_placing(c);
        }
        if (net != nullptr && c.have_key) {
            up = c.net_state == sim::NetState::Active;
        } else if (rb != nullptr) {
            // The adapter's seizure of a call TAPI placed: the far end answers (off-hook).
            if (c.kind == CallKind::RobbedBitOutgoing && rb->state(c.channel) == sim::RobbedBitFarEnd::State::Called)
                rb->answer(c.channel);
            up = rb->state(c.channel) == sim::RobbedBitFarEnd::State::Connected;
        }
        // On line: the far modem heard the pump's carrier (TAPI's connection says the pump
        // heard the far modem's).
        if (c.kind == CallKind::ModemIncoming) up = up && modems_[c.line]->state(c.channel) == sim::ModemPeer::State::Connected;
        if (up && c.tapi_connected && !c.told && c.channel != 0) {
            connected(c);
        } else if (c.hd_call == 0 && c.have_key && c.net_state == sim::NetState::Null &&
                   (c.kind == CallKind::IsdnIncoming || c.kind == CallKind::ModemIncoming)) {
            // The network's call is gone before TAPI was offered it: the adapter refused it
            // (a modem call for want of a pump, "user busy").
            char why[96];
            if (c.net_cause != 0)
                std::snprintf(why, sizeof why, "refused by the adapter before TAPI was offered it, cause %u", unsigned(c.net_cause));
            else
                std::snprintf(why, sizeof why, "gone at the network before TAPI was offered it");
            if (c.glare && c.net_cause == sim::q931::cause::kChannelUnavailable) {
                lines_[c.line].glare[call_kind_name(c.kind)]++;
            } else {
                fail(c, why, What::Refused, c.started);
            }
            begin_clearing(c);
            if (c.kind == CallKind::ModemIncoming) state_[c.line]->modem_retry_at = now + kModemRetry;
        } else if (c.told && c.hd_call != 0) {
            // The provider ended it before it connected (no pump, a reset, its timer; the
            // network refusing a placed call, named with its cause).
            fail(c,
                 c.far_cause != 0 ? "TAPI was told it ended before it connected: the network cleared it, " +
                                        cause_named(c.far_cause)
                                  : std::string("TAPI was told it ended before it connected"),
                 What::Refused, c.started);
            begin_clearing(c);
        } else if (now - c.started > plan_.answer_limit) {
            // A call still being set up when the run ends is given its time to connect:
            // the end of the run is no failure of the call.
            const bool placed = c.kind == CallKind::IsdnOutgoing || c.kind == CallKind::RobbedBitOutgoing;
            fail(c, c.hd_call == 0 && !placed ? "never offered to TAPI" : "not connected in time", What::Refused, c.started);
            begin_clearing(c);
        }
        break;
    }
    case Call::State::Connected:
    case Call::State::Draining:
        if (!still_up(c)) {
            // Ended under the call by one end or the other: the other must follow. Only the
            // owner ends its calls: a call dropped where no fault's window reaches it failed.
            // (A call a fault's window excuses is counted dropped, not failed.)
            if (!excused(c, What::Dropped, now - std::min(now, kTick), now)) {
                const std::string why = c.told ? "TAPI was told it ended while connected" : "the far end cleared it while connected";
                count_failed(c, why);
                find(c, why);
            }
            c.dropped = true;
            count_dropped(c);
            c.state = Call::State::Clearing;
            c.clearing_at = now;
            break;
        }
        if (c.state == Call::State::Draining) {
            if (now >= c.clearing_at || landed(c)) {
                drained(c);
                begin_clearing(c);
            }
            break;
        }
        if (stopping_ || (!plan_.full_load && now - c.connected_at >= plan_.hold)) {
            c.plan_ended = !stopping_;
            c.state = Call::State::Draining;
            c.clearing_at = now + plan_.drain;
        } else {
            send_frames(c);
        }
        break;
    case Call::State::Clearing: {
        bool far_idle = true;
        c.fault_met = c.fault_met || fault_reaches(c);
        if (net != nullptr && c.have_key) {
            // The far end hung up while the network's link was being established again: the
            // network clears towards the adapter once the link is up.
            if (c.clear_again && net->link_up()) {
                c.clear_again = false;
                net->clear_call(c.key);
            }
            far_idle = c.net_state == sim::NetState::Null;
        } else if (rb != nullptr && c.channel != 0) {
            far_idle = rb->state(c.channel) == sim::RobbedBitFarEnd::State::Idle;
        }
        // TAPI, told of the far end's clearing, drops and closes the call; one the
        // provider never reported ended is closed all the same once the far end is idle.
        if (c.told || (far_idle && now - c.clearing_at >= plat::ms(2000))) {
            if (!c.told && c.tapi_connected) {
                count(c, &CallCounters::untold);
                fail(c, "TAPI was never told it ended (closed once the far end had been idle 2 s)", What::NotTold, c.clearing_at);
            }
            c.told = true;
            hang_up(c);
        }
        if (far_idle && (c.hung_up || c.hd_call == 0) && pump_done(c)) {
            if (!c.failed && !c.glare) count(c, &CallCounters::cleared);
            done(c, false);
        } else if (now - c.clearing_at > clear_limit(c)) {
            fail(c, "would not clear", What::Stranded, c.clearing_at);
            count(c, &CallCounters::stuck);
            done(c, true);
        }
        break;
    }
    }
}

// How long a clearing call may take: a fault's may wait for the network's own timers; a
// modem call's pump, for its statistics (the driver gives their answer 1000 of its polls,
// 10 s, before it resets the pump's channel).
plat::VTime Traffic::clear_limit(const Call& c) const
{
    if (c.dropped || c.fault_met) return plan_.fault_clear_limit;
    return c.pump ? std::max(plan_.answer_limit, kStatisticsWait) : plan_.answer_limit;
}

void Traffic::connected(Call& c)
{
    stop_placing(c);
    count(c, &CallCounters::answered);
    count(c, &CallCounters::connected);
    c.state = Call::State::Connected;
    c.connected_at = host_.now();
    c.next_send = c.connected_at;
    // NDISWAN's link: the handle TAPI names for the call, and the context of its line-up.
    NDIS_WAN_LINK_HANDLE handle = 0;
    if (tapi_->ndis_link(c.hd_call, &handle) == NDIS_STATUS_SUCCESS) {
        c.link_handle = handle;
        auto up = line_ups_.find(handle);
        if (up != line_ups_.end()) {
            c.context = up->second.context;
            c.send_window = up->second.send_window;
        }
    }
    if (c.context != 0) by_context_[c.context] = &c;
    if (c.kind == CallKind::ModemIncoming) {
        // Its pump, from the view: for the check of its statistics at its hang-up only.
        const DriverView v = view_driver(na_);
        const PumpAt p = pump_of_link(v, c.line, c.link);
        c.pump = p.pump != nullptr;
        c.pump_known = c.pump;
        if (c.pump) {
            c.pump_socket = p.processor->socket;
            c.pump_csm = p.processor->processor;
            c.pump_number = p.pump->number;
            c.pump_text_before = card_.modem(c.pump_socket)->text_total_from_host(c.pump_csm, c.pump_number);
        }
    }
}

// A modem call's pump is done once it has left the call: hung up, its statistics read
// (what the driver holds is what the modem answered to the request made for this call).
bool Traffic::pump_done(Call& c)
{
    if (!c.pump) return true;
    const std::optional<PumpPlace> p = view_pump(na_, c.pump_socket, c.pump_csm, c.pump_number);
    if (!p) return true;
    // Still with the call, or hanging up; one whose processor went down meanwhile reads no
    // statistics, and is done too.
    if ((p->pump.line == int(c.line) && p->pump.link == int(c.link)) ||
        (p->pump.line < 0 && p->pump.state != "PUMP_SLEEP" && p->processor_running))
        return false;
    sim::ModemSocket& model = *card_.modem(c.pump_socket);
    // What the host sent the pump since the connection (the model keeps the last of it).
    const std::string text = model.text_from_host(c.pump_csm, c.pump_number);
    const uint64_t since = model.text_total_from_host(c.pump_csm, c.pump_number) - c.pump_text_before;
    const size_t from = since < text.size() ? text.size() - size_t(since) : 0;
    const bool asked = text.find(kStatisticsRequest, from) != std::string::npos;
    const std::string answered = model.statistics_text(c.pump_number);
    const bool read = asked && p->pump.statistics == answered;
    if (read) lines_[c.line].statistics_read++;
    c.pump = false;
    // Figures the driver read, every one zero, are read all zero whatever the modem's text is now.
    const bool zero = asked && p->pump.statistics.find("LINE STATISTICS ") != std::string::npos &&
                      statistics_all_zero(p->pump.statistics);
    std::string why;
    const std::string differ = asked ? statistics_difference(p->pump.statistics, answered) : std::string();
    if (zero || (read && statistics_all_zero(p->pump.statistics)))
        why = "connected, but its statistics read at its hang-up are all zero";
    else if (!read && asked && p->pump.statistics.find("LINE STATISTICS ") != std::string::npos && !differ.empty())
        why = "connected, and its statistics were read at its hang-up, but they differ from the modem's answer: " + differ;
    else if (!read)
        why = "connected, but its statistics were not read at its hang-up";
    // Judged over its hang-up: from its clearing (or its drop) to now, on its pump's
    // processor. A call a fault's window excuses is not counted failed for it.
    if (!why.empty() && !excused(c, What::StatisticsWrong, c.clearing_at, host_.now())) {
        count_failed(c, why);
        find(c, why);
    }
    return true;
}

void Traffic::begin_clearing(Call& c)
{
    stop_placing(c);
    judge_data(c);
    c.state = Call::State::Clearing;
    c.clearing_at = host_.now();
    switch (c.kind) {
    case CallKind::IsdnIncoming:
    case CallKind::ModemIncoming:
        if (c.have_key) c.clear_again = !far_.isdn[c.line]->clear_call(c.key) && !far_.isdn[c.line]->link_up();
        if (c.hd_call != 0 && c.state == Call::State::Clearing && !c.tapi_connected) hang_up(c);
        break;
    case CallKind::IsdnOutgoing:
    case CallKind::PeerIncoming:
    case CallKind::PeerOutgoing:
    case CallKind::PeerSpeech: hang_up(c); break;
    case CallKind::RobbedBitIncoming:
        far_.robbed_bit[c.line]->clear(c.channel);
        if (c.hd_call != 0 && !c.tapi_connected) hang_up(c);
        break;
    case CallKind::RobbedBitOutgoing: hang_up(c); break;
    }
}

// A connected call whose data did not cross both ways has failed (a call a fault ended
// is counted as dropped instead).
void Traffic::judge_data(Call& c)
{
    if (c.judged || c.connected_at == 0 || c.dropped) return;
    c.judged = true;
    const bool held = c.connected_at != 0 && (stopping_ ? false : host_.now() - c.connected_at >= plan_.hold);
    static const char* const kWay[2] = {"from the owner to the far end", "from the far end to the owner"};
    // An outside program's channels echo: what the owner sent is what comes back.
    const bool echoed = c.kind == CallKind::PeerIncoming || c.kind == CallKind::PeerOutgoing || c.kind == CallKind::PeerSpeech;
    for (int dir = 0; dir < (echoed ? 1 : 2); dir++) {
        const Call::Way& w = c.way[dir];
        const uint64_t refused = w.count[kRefused] + w.excused[kRefused];
        const bool tried = w.sent_bytes > 0 || (dir == 0 && refused > 0) || held;
        if (!tried || w.verified_bytes > 0) continue;
        if (dir == 0 && refused > 0) fail(c, "connected, but the driver refused every send on it", What::Refused, c.connected_at);
        else fail(c, std::string("connected, but no data crossed ") + kWay[dir], What::Lost, c.connected_at);
        return;
    }
}

bool Traffic::still_up(const Call& c) const
{
    if (!c.tapi_connected || c.told) return false;
    if (far_.isdn[c.line] != nullptr && c.have_key) return c.net_state == sim::NetState::Active;
    if (sim::RobbedBitFarEnd* rb = far_.robbed_bit[c.line]; rb != nullptr)
        return rb->state(c.channel) == sim::RobbedBitFarEnd::State::Connected;
    return true;
}

void Traffic::done(Call& c, bool stuck)
{
    take_indications();
    judge_data(c);
    count_rest_lost(c);
    judge_frames(c);
    LineState& ls = *state_[c.line];
    if (!c.dropped && !c.failed && !stuck) {
        cleared_ids_.push_back(c.id);
        if (cleared_ids_.size() > kKeepClearedIds) cleared_ids_.pop_front();
    }
    // A call a fault ended is made again, so the line makes the calls of its plan.
    if (c.dropped && !plan_.full_load && ls.started > 0) ls.started--;
    // A call that would not clear keeps its channel and Link out of use.
    if (!stuck) {
        if (c.channel < ls.channel_busy.size()) ls.channel_busy[c.channel] = false;
        ls.link_busy[c.link] = false;
        ls.link_freed_at[c.link] = host_.now();
    }
    remove_call(c);
}

Traffic::Call& Traffic::add_call(std::unique_ptr<Call> p)
{
    // An id comes round again only after 65535 calls; one still held by it goes.
    if (auto old = calls_.find(p->id); old != calls_.end()) remove_call(*old->second);
    Call& c = *p;
    LineState& ls = *state_[c.line];
    c.round = round_;
    ls.of_kind[size_t(c.kind)]++;
    c.placing = c.kind == CallKind::IsdnOutgoing && !c.have_key && c.state == Call::State::Offered;
    ls.placing += c.placing;
    calls_[c.id] = std::move(p);
    const unsigned channel = std::exchange(c.channel, 0);
    set_channel(c, channel);
    return c;
}

// A call's channel, kept in its line's index of the calls on each channel.
void Traffic::set_channel(Call& c, unsigned channel)
{
    auto& on = state_[c.line]->on_channel;
    if (c.channel != 0 && c.channel < on.size()) std::erase(on[c.channel], &c);
    c.channel = channel;
    if (channel == 0 || channel >= on.size()) return;
    auto& here = on[channel];
    here.insert(std::lower_bound(here.begin(), here.end(), c.id, [](const Call* k, uint32_t id) { return k->id < id; }), &c);
}

void Traffic::stop_placing(Call& c)
{
    if (!c.placing) return;
    c.placing = false;
    state_[c.line]->placing--;
}

void Traffic::remove_call(Call& c)
{
    LineState& ls = *state_[c.line];
    ls.of_kind[size_t(c.kind)]--;
    stop_placing(c);
    set_channel(c, 0);
    by_context_.erase(c.context);
    by_htcall_.erase(c.ht_call);
    calls_.erase(c.id);
}

void Traffic::frame(const Call& c, bool to_far, uint32_t seq, std::vector<uint8_t>& f) const
{
    f.resize(std::max(plan_.frame_bytes, kHeader));
    const uint8_t header[kHeader] = {kMagic,           uint8_t(to_far ? 0 : 1), uint8_t(c.id >> 8), uint8_t(c.id),
                                     uint8_t(seq >> 24), uint8_t(seq >> 16),     uint8_t(seq >> 8),  uint8_t(seq)};
    std::memcpy(f.data(), header, kHeader);
    fill_pattern(f.data(), kHeader, f.size(), pattern_base(c.id, seq));
}

std::string Traffic::call_name(const Call& c) const
{
    return "line " + std::to_string(c.line) + ", call " + std::to_string(c.id) + " (" + call_kind_name(c.kind) + ")";
}

namespace {

const char* state_name(int state, bool told)
{
    static const char* const kNames[2][4] = {
        {"offered", "connected", "draining", "clearing"},
        {"offered, TAPI told it ended", "connected, TAPI told it ended", "draining, TAPI told it ended", "clearing, TAPI told it ended"},
    };
    return kNames[told ? 1 : 0][state & 3];
}

}  // namespace

// A finding on the call's frames one way: counted on the call, its line and direction.
void Traffic::note(Call& c, int dir, int finding, uint32_t seq, uint64_t frames)
{
    Call::Way& w = c.way[dir];
    // Judged by when the frame went and when it was due; refused sends as they are
    // refused; held ones over the time they were held.
    const plat::VTime now = host_.now();
    plat::VTime from = now, to = now;
    if (finding == kHeld) {
        from = sent_at(c, dir, seq);
    } else if (finding != kRefused) {
        from = sent_at(c, dir, seq);
        to = from + plan_.drain + c.interval;
    }
    const uint64_t n = frames == uint64_t(-1) ? 1 : frames;
    uint64_t* counts = excused(c, kFindingWhat[finding], from, to, dir, seq, seq + n) ? w.excused : w.count;
    // A lost frame that came after all is taken back from where it was counted.
    if (frames == uint64_t(-1) && counts[finding] == 0) counts = counts == w.count ? w.excused : w.count;
    if (frames == uint64_t(-1) && counts[finding] == 0) return;
    if (counts == w.count && w.count[finding] == 0) {
        w.first[finding] = seq;
        w.state[finding] = state_name(int(c.state), c.told);
    }
    counts[finding] += frames;
    if (counts == w.count) frames_beyond_faults_ += frames;  // (a lost frame that came after all takes one back)
    const uint64_t size = std::max(plan_.frame_bytes, kHeader);
    for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[dir]}) {
        switch (finding) {
        case kLost:
            d->frames_lost += frames;
            d->bytes_lost += frames * size;
            break;
        case kCorrupt: d->frames_corrupt += frames; break;
        case kDuplicated: d->frames_duplicated += frames; break;
        case kOutOfOrder: d->frames_out_of_order += frames; break;
        case kRefused: d->sends_refused += frames; break;
        }
    }
}

// A frame that never arrived: handed back unsent (nothing), emptied from the send ring at
// the call's drop (discarded), or lost.
void Traffic::count_missing(Call& c, int dir, uint32_t seq)
{
    Call::Way& w = c.way[dir];
    if (auto it = std::find(w.unsent.begin(), w.unsent.end(), seq); it != w.unsent.end()) {
        w.unsent.erase(it);
        return;
    }
    if (auto it = std::find(w.emptied.begin(), w.emptied.end(), seq); it != w.emptied.end()) {
        w.emptied.erase(it);
        // Only a drop the owner did not make may empty the ring: the owner ends its calls
        // once its sends have completed, so a frame of one it ended never arrived.
        if (!c.dropped) {
            note(c, dir, kLost, seq);
            return;
        }
        const uint64_t size = std::max(plan_.frame_bytes, kHeader);
        for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[dir]}) {
            d->frames_discarded++;
            d->bytes_discarded += size;
        }
        return;
    }
    note(c, dir, kLost, seq);
}

// The newest sequence arrived moves on to `to`: a frame falling out of the window unseen
// did not arrive.
void Traffic::advance(Call& c, int dir, uint32_t to)
{
    Call::Way& w = c.way[dir];
    while (w.expect < to) {
        if ((w.seen >> 63 & 1) == 0) count_missing(c, dir, w.expect - kWindow);
        w.seen <<= 1;
        w.expect++;
    }
}

bool Traffic::check(Call& c, bool to_far, const std::vector<uint8_t>& f)
{
    const int dir = to_far ? kToFar : kToOwner;
    Call::Way& w = c.way[dir];
    for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[dir]}) {
        d->frames_received++;
        d->bytes_received += f.size();
    }
    w.received_bytes += f.size();
    const uint32_t seq = f.size() >= kHeader ? uint32_t(f[4]) << 24 | uint32_t(f[5]) << 16 | uint32_t(f[6]) << 8 | f[7] : 0;
    // A frame naming no call, or a frame its call never sent, is corrupt.
    if (f.size() < kHeader || f[0] != kMagic || f[1] != (to_far ? 0 : 1) || ((f[2] << 8) | f[3]) != int(c.id) ||
        seq >= w.next_seq) {
        note(c, dir, kCorrupt, w.expect);
        return false;
    }
    const size_t size = std::max(plan_.frame_bytes, kHeader);
    const bool whole = f.size() == size && has_pattern(f.data(), kHeader, f.size(), pattern_base(c.id, seq));
    int finding = whole ? -1 : kCorrupt;
    if (seq >= w.expect) {
        // In its turn, or after a gap (the frames of the gap may still come).
        advance(c, dir, seq + 1);
        w.seen |= 1;
    } else if (const uint32_t k = w.expect - 1 - seq; k < kWindow) {
        if (w.seen >> k & 1) finding = kDuplicated;
        else if (whole) finding = kOutOfOrder;
        w.seen |= uint64_t(1) << k;
    } else {
        // Counted lost already: it came, late.
        note(c, dir, kLost, seq, uint64_t(-1));
        if (whole) finding = kOutOfOrder;
    }
    if (finding >= 0) {
        note(c, dir, finding, seq);
        return false;
    }
    for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[dir]}) {
        d->frames_verified++;
        d->bytes_verified += f.size();
    }
    w.verified_bytes += f.size();
    return true;
}

// At a call's end, every frame it sent that has not arrived.
void Traffic::count_rest_lost(Call& c)
{
    for (int dir = 0; dir < 2; dir++) {
        Call::Way& w = c.way[dir];
        advance(c, dir, w.next_seq);
        for (unsigned k = kWindow; k-- > 0;)  // oldest first
            if ((w.seen >> k & 1) == 0 && w.expect >= k + 1) count_missing(c, dir, w.expect - 1 - k);
        w.seen = ~0ull;
    }
}

// The owner's drain is over: sends the driver still holds uncompleted were held past it
// (whatever completes them later, the drop among them), once a time the window fills.
void Traffic::drained(Call& c)
{
    Call::Way& w = c.way[kToFar];
    if (w.in_driver == 0 || w.held_noted) return;
    note(c, kToFar, kHeld, w.next_seq - w.in_driver, w.in_driver);
    w.held_noted = true;
}

// Both ways' frames arrived and the driver completed the owner's sends: the call may clear.
bool Traffic::landed(const Call& c) const
{
    for (const Call::Way& w : c.way)
        if (w.in_driver != 0 || w.expect < w.next_seq) return false;
    return true;
}

// A call that has ended: whatever went wrong with its frames that no fault may have caused
// fails it, a finding of the run for each way and kind.
void Traffic::judge_frames(Call& c)
{
    if (c.connected_at == 0) return;
    bool bad = false;
    for (int dir = 0; dir < 2; dir++) {
        const Call::Way& w = c.way[dir];
        for (int k = 0; k < kFindings; k++) {
            if (w.count[k] == 0) continue;
            bad = true;
            findings_.fail(call_name(c) + ", " + direction_name(dir) + ": " + std::to_string(w.count[k]) + " frame(s) " +
                           kFindingName[k] + ", the first sequence " + std::to_string(w.first[k]) + " (the call " +
                           w.state[k] + ")");
        }
    }
    if (bad) count_failed(c, "connected, but not every frame arrived once, in order and whole");
}

void Traffic::send_frames(Call& c)
{
    const plat::VTime now = host_.now();
    // At most a tick's worth at once, so a late tick does not burst.
    const bool echoed = c.kind == CallKind::PeerIncoming || c.kind == CallKind::PeerOutgoing || c.kind == CallKind::PeerSpeech;
    for (int k = 0; k < 4 && now >= c.next_send; k++) {
        if (!echoed) send_to_far(c);
        send_from_ndis(c);
        c.next_send += c.interval;
    }
    if (now >= c.next_send) c.next_send = now + c.interval;
}

void Traffic::send_to_far(Call& c)
{
    std::vector<uint8_t>& f = to_far_;
    frame(c, false, c.way[kToOwner].next_seq, f);
    if (c.kind == CallKind::ModemIncoming && !modems_[c.line]->send(c.channel, f)) return;
    sent(c, kToOwner);
    c.way[kToOwner].next_seq++;
    for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[kToOwner]}) {
        d->frames_sent++;
        d->bytes_sent += f.size();
    }
    c.way[kToOwner].sent_bytes += f.size();
    if (c.kind != CallKind::ModemIncoming) card_.line(c.line).frame_to_adapter(1u << c.channel, f);
}

Traffic::Packet* Traffic::new_packet()
{
    constexpr size_t kSpareDepth = 1024;
    if (spare_.size() > kSpareDepth) {
        Packet* p = spare_.front();
        spare_.pop_front();
        return p;
    }
    auto pk = std::make_unique<Packet>();
    Packet* p = pk.get();
    packets_[&p->p] = std::move(pk);
    return p;
}

void Traffic::release(Packet* p)
{
    p->in_driver = false;
    spare_.push_back(p);
}

void Traffic::send_from_ndis(Call& c)
{
    Call::Way& w = c.way[kToFar];
    // The window full, NDISWAN sends nothing more until a send completes. Full past the
    // drain time, the driver holds them: a finding (once a time it fills).
    if (w.in_driver >= c.send_window) {
        const plat::VTime now = host_.now();
        if (w.window_full_at == 0) w.window_full_at = now;
        if (!w.held_noted && now - w.window_full_at > plan_.drain) {
            note(c, kToFar, kHeld, w.next_seq - w.in_driver, w.in_driver);
            w.held_noted = true;
        }
        return;
    }
    Packet* pk = new_packet();
    frame(c, true, w.next_seq, pk->data);
    pk->call = c.id;
    pk->seq = w.next_seq;
    pk->window = window_;
    pk->p = NDIS_WAN_PACKET{};
    pk->p.CurrentBuffer = pk->data.data();
    pk->p.CurrentLength = ULONG(pk->data.size());
    pk->in_driver = true;
    packets_outstanding_++;
    const size_t size = pk->data.size();
    NDIS_STATUS s = host_.ndis().send(na_, c.link_handle, &pk->p);
    if (s == NDIS_STATUS_PENDING || s == NDIS_STATUS_SUCCESS) {
        packet_counts_.handed++;
        if (window_ != 0) windows_[window_].handed++;
        sent(c, kToFar);
        w.next_seq++;
        for (DataCounters* d : {&lines_[c.line].data, &lines_[c.line].way[kToFar]}) {
            d->frames_sent++;
            d->bytes_sent += size;
        }
        w.sent_bytes += size;
        if (s == NDIS_STATUS_PENDING) w.in_driver++;
        if (s == NDIS_STATUS_SUCCESS) {
            packet_counts_.completed++;
            if (window_ != 0) windows_[window_].completed++;
            packets_outstanding_--;
            release(pk);
        }
    } else {
        note(c, kToFar, kRefused, w.next_seq);
        packets_outstanding_--;
        release(pk);
    }
}

void Traffic::far_received(unsigned line, uint32_t channels, const std::vector<uint8_t>& f)
{
    // The call on the channel the frame names; a call that ended in its setup may still
    // be counted out on a channel the driver has given to a newer one. A frame of no call
    // on the channel is checked against the first there, and counts as corrupt.
    const bool one_channel = channels != 0 && (channels & (channels - 1)) == 0;
    if (line >= state_.size() || !one_channel) return;
    const std::vector<Call*>& here = state_[line]->on_channel[std::countr_zero(channels)];
    if (here.empty()) return;
    const int named = f.size() >= kHeader ? (f[2] << 8) | f[3] : -1;
    Call* on_channel = here.front();
    for (Call* c : here)
        if (int(c->id) == named) on_channel = c;
    if (on_channel->state == Call::State::Offered || on_channel->kind == CallKind::ModemIncoming) return;  // modem: the far modem's
    check(*on_channel, true, f);
}

void Traffic::modem_received(unsigned line, unsigned channel, const std::vector<uint8_t>& bytes)
{
    if (line >= state_.size() || channel >= state_[line]->on_channel.size()) return;
    for (Call* c : state_[line]->on_channel[channel]) {
        if (c->kind != CallKind::ModemIncoming) continue;
        if (c->state != Call::State::Offered) check(*c, true, bytes);
        return;
    }
}

void Traffic::ndis_received(const plat::ndis::Receive& r)
{
    auto it = by_context_.find(r.link_context);
    if (it == by_context_.end()) return;
    Call& c = *it->second;
    // A call with an outside program hears back what its owner sent: the echo.
    const CallKind k = c.kind;
    check(c, k == CallKind::PeerIncoming || k == CallKind::PeerOutgoing || k == CallKind::PeerSpeech, r.data);
}

void Traffic::ndis_send_done(const plat::ndis::SendCompletion& s)
{
    auto it = packets_.find(s.packet);
    if (it == packets_.end()) {
        packet_counts_.unknown++;
        if (window_ != 0) windows_[window_].unknown++;
        return;
    }
    Packet& pk = *it->second;
    if (!pk.in_driver) {
        packet_counts_.completed_twice++;
        if (pk.window != 0) windows_[pk.window].completed_twice++;
        return;
    }
    packet_counts_.completed++;
    if (pk.window != 0) windows_[pk.window].completed++;
    packets_outstanding_--;
    if (auto c = calls_.find(pk.call); c != calls_.end()) {
        Call& call = *c->second;
        Call::Way& w = call.way[kToFar];
        w.in_driver -= std::min(w.in_driver, 1u);
        w.window_full_at = 0;
        w.held_noted = false;
        if (s.status != NDIS_STATUS_SUCCESS) {
            // Handed back unsent: not lost, not sent; one already counted lost was not.
            const size_t size = pk.data.size();
            for (DataCounters* d : {&lines_[call.line].data, &lines_[call.line].way[kToFar]}) {
                d->frames_sent--;
                d->bytes_sent -= size;
            }
            w.sent_bytes -= size;
            note(call, kToFar, kRefused, pk.seq);
            if (pk.seq + kWindow < w.expect && w.count[kLost] + w.excused[kLost] > 0) note(call, kToFar, kLost, pk.seq, uint64_t(-1));
            else w.unsent.push_back(pk.seq);
        } else if (call.told || call.state == Call::State::Clearing) {
            // Completed once the call went down: the driver emptied its send ring.
            w.emptied.push_back(pk.seq);
        }
    }
    release(it->second.get());
}

void Traffic::finish(plat::VTime limit, const std::function<void()>& between)
{
    stopping_ = true;
    const plat::VTime end = host_.now() + limit;
    while (!calls_.empty() && host_.now() < end) {
        host_.run_for(kTick);
        if (between) between();
    }
}

CallCounters Traffic::total_calls() const
{
    CallCounters t;
    for (const auto& l : lines_) t.add(l.calls);
    return t;
}

DataCounters Traffic::total_data() const
{
    DataCounters t;
    for (const auto& l : lines_) t.add(l.data);
    return t;
}

size_t Traffic::active_calls() const { return calls_.size(); }

uint32_t Traffic::open_packet_window()
{
    window_ = ++last_window_;
    windows_[window_] = {};
    return window_;
}

PacketCounters Traffic::packet_window(uint32_t window) const
{
    auto it = windows_.find(window);
    return it != windows_.end() ? it->second : PacketCounters{};
}

size_t Traffic::dropped_calls_clearing() const
{
    size_t n = 0;
    for (const auto& [id, c] : calls_) n += c->dropped && c->state == Call::State::Clearing;
    return n;
}

bool Traffic::cleared_by_plan(uint32_t id) const
{
    // One still draining or clearing at its plan's word counts from then on, so long as
    // neither a fault nor a failure overtakes its clearing.
    auto it = calls_.find(id);
    if (it != calls_.end()) return it->second->plan_ended && !it->second->dropped && !it->second->failed;
    return std::find(cleared_ids_.begin(), cleared_ids_.end(), id) != cleared_ids_.end();
}

void Traffic::count_dropped(Call& c)
{
    count(c, &CallCounters::dropped);
    dropped_ids_.push_back(c.id);
    if (dropped_ids_.size() > kKeepClearedIds) dropped_ids_.pop_front();
}

bool Traffic::dropped_by_fault(uint32_t id) const
{
    return std::find(dropped_ids_.begin(), dropped_ids_.end(), id) != dropped_ids_.end();
}

uint64_t Traffic::total_statistics_read() const
{
    uint64_t n = 0;
    for (const auto& l : lines_) n += l.statistics_read;
    return n;
}

size_t Traffic::idle_channels() const
{
    size_t idle = 0;
    for (unsigned n = 0; n < state_.size(); n++)
        if (lines_[n].carries_calls)
            for (unsigned ch : state_[n]->channels) idle += !state_[n]->channel_busy[ch];
    return idle;
}

std::vector<uint32_t> Traffic::connected_ids() const
{
    std::vector<uint32_t> ids;
    for (const auto& [id, c] : calls_)
        if (c->state == Call::State::Connected) ids.push_back(id);
    return ids;
}

void Traffic::abandon()
{
    stopping_ = true;
    host_.sched.cancel(tick_event_);
    tick_event_ = 0;
    take_indications();
    for (auto& [id, c] : calls_) {
        if (c->state == Call::State::Connected || c->state == Call::State::Draining) count_dropped(*c);
        // A caller still waiting for the adapter to answer hangs up: nobody is left to
        // take its call should it be offered again.
        if (c->state == Call::State::Offered) {
            if (c->have_key && (c->kind == CallKind::IsdnIncoming || c->kind == CallKind::ModemIncoming))
                far_.isdn[c->line]->clear_call(c->key);
            if (c->kind == CallKind::RobbedBitIncoming) far_.robbed_bit[c->line]->clear(c->channel);
        }
        count_rest_lost(*c);
        judge_frames(*c);
    }
    calls_.clear();
    by_context_.clear();
    by_htcall_.clear();
    for (auto& ls : state_) {
        for (auto& here : ls->on_channel) here.clear();
        ls->of_kind = {};
        ls->placing = 0;
    }
}

// A check at the end (and after a fault), not steering: it reads the driver's view.
std::vector<std::string> Traffic::check_links(bool ports_closed)
{
    std::vector<std::string> problems;
    for (unsigned n = 0; n < lines_.size(); n++) {
        if (!lines_[n].carries_calls) continue;
        struct Held {
            unsigned link, channel;
            bool port;
        };
        std::vector<Held> held;
        for (const LinkView& l : view_line(na_, n).links)
            if (l.bound && !l.d_channel &&
                (ports_closed || !(plan_.leave_port_links && l.async_port && (plan_.port_lines >> n & 1))))  // an open port's Link is the port's
                held.push_back({l.index, l.call_channel < 0 ? 0u : unsigned(l.call_channel), l.async_port});
        for (auto [i, channel, port] : held) {
            bool known = false;
            for (const auto& [id, c] : calls_) known = known || (c->line == n && c->link == i);
            if (known) continue;
            // Which end strands it: the far end still making a call on the channel, or
            // the driver alone.
            std::string end = "the driver alone holds it";
            if (sim::IsdnNetworkSide* net = far_.isdn[n]; net != nullptr && channel < 32 &&
                                                           net->channel_state(channel) != sim::NetState::Null)
                end = "the network still holds a call on the channel";
            if (sim::RobbedBitFarEnd* rb = far_.robbed_bit[n]; rb != nullptr && channel < sim::RobbedBitFarEnd::kChannels &&
                                                               rb->state(channel) != sim::RobbedBitFarEnd::State::Idle)
                end = "the far end still seizes the channel";
            problems.push_back("line " + std::to_string(n) + " Link " + std::to_string(i) + (port ? " (a COM port's)" : "") +
                               " is bound to a call on channel " + std::to_string(channel) + " that the traffic is not making: " + end);
        }
    }
    return problems;
}

size_t Traffic::connected_calls() const
{
    size_t n = 0;
    for (const auto& [id, c] : calls_) n += c->state == Call::State::Connected;
    return n;
}

unsigned Traffic::call_line(uint32_t id) const
{
    auto it = calls_.find(id);
    return it != calls_.end() ? it->second->line : ~0u;
}

bool Traffic::call_on_link(unsigned line, unsigned link) const
{
    for (const auto& [id, c] : calls_)
        if (c->line == line && c->link == link) return true;
    return false;
}

}  // namespace rig
