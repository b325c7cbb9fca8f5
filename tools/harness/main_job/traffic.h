// The calls and data the main job puts on a board's lines, playing both ends: the far
// end of each line (through its ISDN network side or robbed-bit far end, and the line's
// B channels) and the adapter's owner as NDISWAN and TAPI are: it opens the lines'
// Links through the TAPI provider, places, answers, drops and closes calls with its
// OID_TAPI_* requests, follows them by its indications, and sends and receives through
// the NDIS WAN paths with the link handle and context of each line-up.
//
// Each call is one of a few kinds; a kind says who offers the call, who answers and how
// it is cleared. Once a call is connected both ends send frames carrying a pattern of
// (call, direction, sequence) that the other end checks. Each frame sent ends as one of:
// verified (arrived once, whole, in its turn), out of order (arrived whole after a later
// one), corrupt (arrived changed), lost (never arrived: counted once it is 64 frames
// behind the newest arrived, or when its call ends), discarded at the drop (completed by
// the driver as it emptied the call's send ring when the call went down) or handed back
// unsent; a frame arriving again is a duplicate. A call ends as an owner ends it: it
// stops sending, waits for its sends to complete and for the other end's last frames (at
// most the drain time), then clears. A call is good only when every frame it sent arrived
// once, in order, whole; what went wrong with it that the run's judge does not excuse (by
// its own time and place: see Judge) is a finding of the run, naming the line, call,
// direction, first sequence and the call's state then.
//
// Everything runs on the host's clock from one periodic tick; nothing is kept per frame
// once it is checked, so memory stays flat however long the run.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/host.h"
#include "platform/ndis/ndis_host.h"
#include "platform/ndis/tapi_client.h"
#include "sim/board/card.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "sim/far/robbed_bit.h"
#include "sim/far/socket_peer.h"
#include "tools/harness/main_job/judge.h"
#include "tools/harness/main_job/verdict.h"
#include "tools/harness/rig/rig.h"
#include "tools/harness/serve/telephony.h"

namespace rig {

enum class CallKind {
    IsdnIncoming,       // the network offers a data call; TAPI answers; the network clears
    IsdnOutgoing,       // TAPI places a data call; the network answers; TAPI drops it
    RobbedBitIncoming,  // the far end seizes a channel; TAPI answers; the far end clears
    RobbedBitOutgoing,  // TAPI places a call (immediate start); the far end answers; TAPI drops it
    ModemIncoming,      // the network offers a speech call from a modem; a pump takes it and TAPI answers; the network clears
    PeerIncoming,       // an outside program offers a data call; TAPI answers; either end clears
    PeerOutgoing,       // TAPI places a data call to an outside program; either end clears
    PeerSpeech,         // an outside program offers a speech call; TAPI answers what is rung; either end clears
};
const char* call_kind_name(CallKind kind);
constexpr uint32_t call_kind_bit(CallKind kind) { return 1u << unsigned(kind); }
constexpr uint32_t kAllCallKinds = ~0u;

struct TrafficPlan {
    unsigned calls_per_line = 4;  // a call a fault ended is made again in its place
    bool full_load = false;             // a call on every B channel of every line for the whole run
    bool repeat = false;  // calls_per_line calls at a time for the whole run, each made again once ended
    plat::VTime hold = plat::ms(6000);  // from connection to the start of clearing
    plat::VTime spacing = plat::ms(1500);  // between the starts of a line's calls
    plat::VTime drain = plat::ms(2000);    // at most, from the end of sending to the clearing
    plat::VTime answer_limit = plat::ms(8000);  // a call not connected by then has failed
    // A call a fault ended that neither end has cleared by then is half-open. The network
    // notices a silent adapter only by its own polls (T203, then N200 x T200).
    plat::VTime fault_clear_limit = plat::ms(30000);
    size_t frame_bytes = 160;
    plat::VTime frame_interval = plat::ms(100);  // per call and direction; full load: line rate
    bool leave_port_links = false;  // Links that have a COM port stay free for the port
    uint32_t port_lines = ~0u;      // with leave_port_links: the lines it holds for (bit n: line n)
    bool modem_calls = true;  // modem calls on the ISDN lines that have pumps
    uint32_t quiet_lines = 0;  // lines whose far end their configuration does not speak to: no calls (bit n: line n)
    // The pumps the main job's COM-port application holds on a line: one for each port it
    // has open (empty: none). The traffic's modem calls share the line's pumps with them.
    std::function<unsigned(unsigned line)> port_pumps;
    std::function<bool(const sim::CallInfo&)> far_modem_takes;  // the calls its far modem takes (empty: all)
    // The first call's id. The numbers the driver dials carry it, and a call it places is
    // known at the network by that number: a traffic that follows another (after a halt)
    // numbers on, so none of its calls shares a number with a call the network still holds.
    uint32_t first_call_id = 1;
};

struct CallCounters {
    uint64_t offered = 0, answered = 0, connected = 0, cleared = 0, failed = 0;
    uint64_t dropped = 0;  // connected, then ended by neither end's plan (a fault)
    uint64_t stuck = 0;    // would not clear: one end still held it at the limit (half-open)
    uint64_t untold = 0;   // TAPI's call connected and ended without the driver telling TAPI
    void add(const CallCounters& o);
    void subtract(const CallCounters& o);
};

// Why calls failed, by reason (a reason a text of its own), with how many.
using FailureReasons = std::map<std::string, uint64_t>;

struct DataCounters {
    uint64_t frames_sent = 0, frames_received = 0, frames_verified = 0;
    uint64_t bytes_sent = 0, bytes_received = 0, bytes_verified = 0;
    uint64_t bytes_lost = 0;       // sent and never received (see above for when it is counted)
    uint64_t frames_corrupt = 0;   // arrived changed, or naming no call
    uint64_t sends_refused = 0;    // the driver refused an NDIS send, or handed it back unsent
    uint64_t frames_lost = 0, frames_duplicated = 0, frames_out_of_order = 0;
    uint64_t frames_discarded = 0, bytes_discarded = 0;  // emptied from the send ring at the call's drop
    void add(const DataCounters& o);
    void subtract(const DataCounters& o);
};

// NDIS packets handed to the driver and what became of them.
struct PacketCounters {
    uint64_t handed = 0;           // sends the driver took (pending or done at once)
    uint64_t completed = 0;        // completed once, as they must be
    uint64_t completed_twice = 0;  // completed again after their completion
    uint64_t unknown = 0;          // completions of packets never handed over
    void add(const PacketCounters& o);
    void subtract(const PacketCounters& o);
};

enum Direction { kToFar = 0, kToOwner = 1 };
const char* direction_name(int dir);  // "from the owner to the far end", ...

// Where statistics the driver read at a modem call's hang-up (`read`) differ from what the
// modem answered (`answered`), figure by figure ("NAME....... VALUE" lines): the first
// figure that differs, and how many more do; "" when every figure is the same.
std::string statistics_difference(const std::string& read, const std::string& answered);

struct LineTraffic {
    CallCounters calls;
    DataCounters data;
    DataCounters way[2];  // data by direction (Direction)
    std::map<CallKind, CallCounters> by_kind;
    FailureReasons failures;
    // Calls from the network the adapter refused for glare: its own SETUP for a call TAPI
    // placed, naming the channel, crossed the network's (the protocol's resolution, no
    // failure), by kind.
    FailureReasons glare;
    bool carries_calls = false;  // the line has a far end that calls
    unsigned pumps = 0;          // the line's modem pumps as installed (modem calls go to them)
    uint64_t statistics_read = 0;  // modem calls whose statistics the driver read at hang-up
    unsigned calls_planned = 0;    // the plan's calls for the line (0: full load or none)
    unsigned calls_started = 0;    // those started (the run's end may come first)
    std::string calls_blocked;     // why none of them can start, where that is known from the start
    unsigned links_for_calls = 0;  // the Links left for them after its COM ports, where fewer (0: not so)
    std::string calls_limited;     // that said
};

class Traffic {
public:
    // telephony: the machine's telephony service the traffic is an application of, its
    // lines shared with the others; none: it has the adapter's TAPI provider to itself.
    Traffic(plat::Host& host, plat::ndis::Adapter* na, sim::Card& card, const FarEnds& far, const TrafficPlan& plan,
            Telephony* telephony = nullptr);
    // Closes the lines it opened while the adapter runs.
    ~Traffic();
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // Stops starting calls and sending, lets what is in flight land, clears every call
    // and waits for the clearing (at most `limit` of virtual time), running `between`
    // after each tick (what must go on meanwhile: an outside program's socket).
    void finish(plat::VTime limit = plat::ms(15000), const std::function<void()>& between = {});
    bool finished() const { return active_calls() == 0 && stopping_; }

    const std::vector<LineTraffic>& lines() const { return lines_; }
    CallCounters total_calls() const;
    uint64_t total_statistics_read() const;
    DataCounters total_data() const;
    const PacketCounters& packets() const { return packet_counts_; }
    size_t packets_outstanding() const { return packets_outstanding_; }
    // A window of packets: those handed to the driver from its opening until it is closed
    // (or another opened), counted with what became of them whenever that happens, so a
    // window's completed packets are always of its own handed ones. Answers its number.
    uint32_t open_packet_window();
    void close_packet_window() { window_ = 0; }
    PacketCounters packet_window(uint32_t window) const;
    // The judge of what goes wrong (the run's fault windows): each finding on a call, its
    // frames and its statistics is put to it as it is found, with its own time and place;
    // what it does not excuse is a finding of the run. None given: nothing is excused. A
    // call clearing while a window reaches it is given the time a call a fault ended has
    // to clear, not the answer limit.
    void set_judge(const Judge* judge) { judge_ = judge != nullptr ? judge : &no_faults_; }
    // Calls a fault ended that are still clearing (their loss is counted once they end).
    size_t dropped_calls_clearing() const;
    size_t active_calls() const;
    size_t connected_calls() const;
    // The line of a call this traffic holds (~0u when it holds none of that id).
    unsigned call_line(uint32_t id) const;
    // Whether a call this traffic holds is on that line's Link (in any state).
    bool call_on_link(unsigned line, unsigned link) const;
    // Test knob: the next call TAPI places on the ISDN line is crossed by a data call from
    // the network offered at once, while the adapter's SETUP is on its way: on the channel
    // the driver takes for it (the lowest free: glare), or on `channel` where given.
    void cross_next_placed_call(unsigned line, unsigned channel = 0)
    {
        cross_line_ = int(line);
        cross_channel_ = channel;
    }
    // Test knob: a data call from the network on that channel of the ISDN line, now, once
    // the network has it free (its own book aside; false: none could be started there).
    bool offer_now(unsigned line, unsigned channel);
    // The far modem of a line whose modem calls this traffic makes (nullptr: none).
    sim::ModemPeer* far_modem(unsigned line) { return line < modems_.size() ? modems_[line].get() : nullptr; }
    // Channels of the lines that carry calls with no call on them.
    size_t idle_channels() const;
    // Calls connected now, by call id.
    std::vector<uint32_t> connected_ids() const;
    // Whether the call of that id ended cleared by its own plan, not by a fault (of the
    // last calls ended), or is being cleared by its plan now.
    bool cleared_by_plan(uint32_t id) const;
    // Whether the call of that id was connected and then ended by a fault (of the last
    // calls so ended).
    bool dropped_by_fault(uint32_t id) const;
    // The id the next call gets: where a traffic following this one starts.
    uint32_t next_call_id() const { return next_id_; }
    // Takes in what the TAPI provider indicated since the last look (call states, new calls).
    void take_indications();
    // The lines this traffic holds open through TAPI.
    size_t lines_open() const;
    // Stops sending and starting calls, and forgets the calls without clearing them: the
    // adapter is going (its halt clears what it holds). The far end's callers still waiting
    // for an answer hang up. Counts what was sent and never received as lost.
    void abandon();
    // Problems seen with the calls the driver holds: a Link bound to a call that no call
    // of this traffic is on (naming which end still holds it). Empty when sound.
    // With ports_closed (the ports' application has closed its ports, at the end of the run)
    // the COM ports' Links are looked at too.
    std::vector<std::string> check_links(bool ports_closed = false);
    // What went wrong that the judge did not excuse (see set_judge): calls that failed or
    // were dropped, frames lost, corrupt, duplicated or out of order, sends refused or held,
    // statistics unread, each naming its line, call and direction. Findings of a call's
    // frames come once it has ended.
    const Verdict& findings() const { return findings_; }
    // Frames found lost, corrupt, duplicated or out of order, and sends refused or held, that
    // the judge did not excuse so far: counted as they are found, before their call ends.
    uint64_t frames_beyond_faults() const { return frames_beyond_faults_; }

private:
    struct Call;
    struct LineState;
    void tick();
    void start_calls(unsigned line, LineState& ls);
    bool start_call(unsigned line, LineState& ls, CallKind kind);
    CallKind robbed_bit_kind(const LineState& ls) const;
    bool place_robbed_bit_call(Call& c, LineState& ls, bool* ok, std::string* why);
    void step(Call& c);
    Call& add_call(std::unique_ptr<Call> c);
    void remove_call(Call& c);
    void set_channel(Call& c, unsigned channel);
    void stop_placing(Call& c);
    void step_peer(Call& c);
    void new_call(const plat::ndis::TapiEvent& e);
    void take_peer_offers(unsigned line);
    void call_state(const plat::ndis::TapiEvent& e);
    void net_call_state(unsigned line, sim::CallKey key, sim::NetState state);
    void line_up(const NDIS_MAC_LINE_UP& up);
    void hang_up(Call& c);
    void fail(Call& c, const std::string& why, What what, plat::VTime since);
    void count_failed(Call& c, const std::string& why);
    void find(const Call& c, const std::string& why);
    Place place(const Call& c, int dir = -1, uint64_t from = 0, uint64_t to = 0) const;
    bool excused(const Call& c, What what, plat::VTime from, plat::VTime to, int dir = -1, uint64_t first = 0, uint64_t end = 0) const;
    plat::VTime sent_at(const Call& c, int dir, uint32_t seq) const;
    void sent(Call& c, int dir);
    void judge_data(Call& c);
    void judge_frames(Call& c);
    bool landed(const Call& c) const;
    void drained(Call& c);
    void connected(Call& c);
    void begin_clearing(Call& c);
    void done(Call& c, bool failed);
    void send_frames(Call& c);
    void send_to_far(Call& c);
    void send_from_ndis(Call& c);
    void far_received(unsigned line, uint32_t channels, const std::vector<uint8_t>& frame);
    void modem_received(unsigned line, unsigned channel, const std::vector<uint8_t>& bytes);
    unsigned free_pumps(unsigned line) const;
    bool modem_call_unrung(unsigned line) const;
    bool pump_done(Call& c);
    void ndis_received(const plat::ndis::Receive& r);
    void ndis_send_done(const plat::ndis::SendCompletion& s);
    bool line_ready(unsigned line) const;
    bool still_up(const Call& c) const;
    // A frame of the call into f (its buffer kept: the frames of a run are all one size).
    void frame(const Call& c, bool to_far, uint32_t seq, std::vector<uint8_t>& f) const;
    bool check(Call& c, bool to_far, const std::vector<uint8_t>& f);
    void advance(Call& c, int dir, uint32_t to);
    void count_missing(Call& c, int dir, uint32_t seq);
    void count_rest_lost(Call& c);
    void note(Call& c, int dir, int finding, uint32_t seq, uint64_t frames = 1);
    std::string call_name(const Call& c) const;
    void count(Call& c, uint64_t CallCounters::*field);
    std::string directory_number(unsigned line, unsigned index) const;

    plat::Host& host_;
    plat::ndis::Adapter* na_;
    std::unique_ptr<TapiApplication> tapi_;
    // NDISWAN's side of the line-ups: the link context and send window of each link handle while it is up.
    struct LineUp {
        NDIS_WAN_LINK_HANDLE context = 0;
        unsigned send_window = 1;  // the sends NDISWAN keeps pending on the link at most
    };
    std::map<NDIS_WAN_LINK_HANDLE, LineUp> line_ups_;
    unsigned max_transmit_ = 1;  // the adapter's MaxTransmit (a line-up's send window when that is 0)
    std::function<void(plat::ndis::Adapter&, NDIS_STATUS, void*, UINT)> previous_on_status_;
    bool was_recording_ = true;  // NDIS kept the adapter's indications before this traffic
    struct StatusHook;
    std::shared_ptr<Traffic*> self_ = std::make_shared<Traffic*>(this);
    std::map<HTAPI_CALL, uint32_t> by_htcall_;  // TAPI's handle of a call, to its id
    HTAPI_CALL next_htcall_ = 0x4F000001;
    int cross_line_ = -1;  // cross_next_placed_call
    unsigned cross_channel_ = 0;
    int forced_channel_ = -1;  // the channel a call from the network is offered on (the crossing)
    sim::Card& card_;
    FarEnds far_;
    TrafficPlan plan_;
    std::vector<LineTraffic> lines_;
    std::vector<std::unique_ptr<LineState>> state_;
    std::vector<std::unique_ptr<sim::ModemPeer>> modems_;  // the far modems, by line
    bool firmware_ = false;  // the processors' firmware is installed: the pumps can run
    std::map<uint32_t, std::unique_ptr<Call>> calls_;  // by call id
    uint64_t round_ = 0;  // the ticks' rounds of steps
    std::vector<uint8_t> to_far_;  // the frame send_to_far is sending
    std::unordered_map<NDIS_WAN_LINK_HANDLE, Call*> by_context_;  // the link context of a connected call's line-up
    struct Packet;
    // Every packet made, in the driver or spare; spare ones are reused oldest first once
    // enough have gathered, so a late second completion is still recognised.
    std::unordered_map<const void*, std::unique_ptr<Packet>> packets_;
    std::deque<Packet*> spare_;
    PacketCounters packet_counts_;
    size_t packets_outstanding_ = 0;
    uint32_t window_ = 0, last_window_ = 0;  // the window packets are handed in (0: none)
    std::map<uint32_t, PacketCounters> windows_;
    Packet* new_packet();
    void release(Packet* p);
    uint32_t next_id_;
    std::deque<uint32_t> cleared_ids_;  // the last calls cleared by their plan, oldest first
    std::deque<uint32_t> dropped_ids_;  // the last calls a fault ended, oldest first
    void count_dropped(Call& c);
    bool stopping_ = false;
    Judge no_faults_;
    const Judge* judge_ = &no_faults_;
    bool fault_reaches(const Call& c) const;
    Verdict findings_;
    uint64_t frames_beyond_faults_ = 0;
    static constexpr plat::VTime kStatisticsWait = plat::ms(12000);
    plat::VTime clear_limit(const Call& c) const;
    plat::Scheduler::EventId tick_event_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rig
