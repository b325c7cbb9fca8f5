// Modem calls made and answered by an application on the adapter's COM ports, as a
// Win32 program makes them: it finds its port in the device map, opens it, raises DTR,
// turns the modem's echo off ("ATE0"), and then, on each port, one call after another:
//
//   dialling   "ATD<number>", "CONNECT", data both ways for the hold, a second's quiet,
//              "+++", "OK", "ATH", "OK": the port hung up, its carrier (DCD) is down;
//   answering  the far end calls the port's directory number: "RING", "ATA", "CONNECT",
//              data both ways, then the far modem drops its carrier and the network
//              clears the call: "NO CARRIER", DCD down.
//
// The first port of a line dials and the second answers (a line with one port does both
// in turn). The far end is a modem of its own on each ISDN line, put on the calls whose
// numbers mark them as the ports' (is_port_call); the main job's other far modem takes
// the others. Everything the ports' side counts comes from what the port answers: its
// result codes, its modem status and the bytes it reads. The data are a stream of bytes
// of a pattern per call and direction that the receiving end checks byte by byte: a call
// is good only when every byte each end sent arrived once, in order and unchanged.
//
// Runs on the host's clock from one periodic tick, with overlapped requests only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/nt/win32.h"
#include "sim/board/card.h"
#include "sim/far/isdn_network.h"
#include "sim/far/modem_peer.h"
#include "tools/harness/main_job/judge.h"
#include "tools/harness/main_job/verdict.h"
#include "tools/harness/rig/rig.h"

namespace rig {

struct PortCallPlan {
    std::vector<unsigned> lines;     // the lines whose ports make calls (ISDN, with pumps)
    unsigned calls_per_port = 0;     // 0: one after another until the run winds down
    plat::VTime hold = plat::ms(6000);      // data both ways, from CONNECT
    plat::VTime spacing = plat::ms(1500);   // from a port's call ending to its next
    size_t block_bytes = 96;                // written per block, each way
    plat::VTime block_interval = plat::ms(100);
    plat::VTime drain_limit = plat::ms(2000);   // for the last bytes each way, after sending stops
    plat::VTime answer_limit = plat::ms(15000);  // from the dial (or the offer) to CONNECT
    plat::VTime reply_limit = plat::ms(5000);    // for "OK", "RING" or "NO CARRIER"
    plat::VTime open_limit = plat::ms(40000);    // a port not opened by then has failed
    uint32_t first_call_id = 1;
};

// Whether the network's call is one of the ports' calls: dialled to a "559" number, or
// offered from a "416900" one.
bool is_port_call(const sim::CallInfo& call);

struct PortCallDirection {
    // Bytes; changed: arrived in their place, but changed; lost: sent and never arrived.
    uint64_t sent = 0, verified = 0, changed = 0, lost = 0;
    void add(const PortCallDirection& o);
};

struct PortCallCounters {
    uint64_t made = 0;        // dialled by a port
    uint64_t answered = 0;    // a port rang and answered ("ATA")
    uint64_t connected = 0;   // "CONNECT" read on the port
    uint64_t hung_up = 0;     // "+++", "ATH", "OK" and the carrier down
    uint64_t no_carrier = 0;  // "NO CARRIER" read when the far end cleared, the carrier down
    uint64_t failed = 0;      // calls (or ports) that did not do all of their part
    PortCallDirection to_far, from_far;  // port to far end, far end to port
    void add(const PortCallCounters& o);
};

// A failure with where and when: the line, and the span of the step it ended (from the
// step's start to the failure; a port's opening from its closing; a call's data: from its
// start), and whether the judge excused it (a fault's, not the run's).
struct PortCallFailure {
    std::string why;
    unsigned line = 0;
    plat::VTime from = 0, at = 0;
    bool in_fault_window = false;
};

// A line's ports and their calls.
struct PortCallLine {
    bool present = false;
    std::vector<std::string> ports;  // "COM5"...
    PortCallCounters counts;
    unsigned asked = 0, made = 0;  // calls its ports were to make (0: as many as the run has room for), and made
};

// The ports' row of a line for the summary's table (one line of text, no line break),
// and its JSON object. Calls its ports did not make are put down to the signal that ended
// the run (`stopped_by_signal`: a served run's end among them), else to its length.
std::string port_calls_row(unsigned line, const PortCallLine& ports, bool stopped_by_signal);
std::string port_calls_json(const PortCallLine& ports);

struct Stream;  // one direction of a port call's data, as its receiving end checked it

class PortCalls {
public:
    PortCalls(plat::Host& host, sim::Card& card, const FarEnds& far, const std::string& service, const PortCallPlan& plan);
    // Closes the ports still open.
    ~PortCalls();
    PortCalls(const PortCalls&) = delete;
    PortCalls& operator=(const PortCalls&) = delete;

    // No call starts from now on; a call with data flowing ends its hold now.
    void stop();
    // Stops, runs the clock until every port's call has ended (at most `limit`), running
    // `between` after each step, then closes the ports. A call not ended by then fails.
    void finish(plat::VTime limit = plat::ms(15000), const std::function<void()>& between = {});
    // Closes every port at once (the adapter is about to halt): a call in progress ends
    // unjudged. The ports open again, and call again, once the adapter is back.
    void abandon();

    // Per line of the board (present where its ports make calls).
    std::vector<PortCallLine> lines() const;
    PortCallCounters total() const;
    // Every failure, each naming the port, line, call and direction where it has them.
    std::vector<std::string> failures() const;
    const std::vector<PortCallFailure>& failure_records() const { return failures_; }
    static constexpr plat::VTime kTellLimit = plat::ms(3000);  // for NO CARRIER once the network let go
    // The judge of what goes wrong (the run's fault windows). A failure of a port's step
    // (a result code, a reply, its opening) is put to it over the step's span, on the
    // port's line and its call's pump (and on each pump of the board seen in a call on the
    // call's channel while it was set up: one whose processor stopped answering keeps the
    // channel's signal from the new call's pump); a call's bytes one by one, by when each was sent
    // and was due, so a range of bytes lost past a window is split there: a byte changed,
    // lost or out of place that no window excuses fails the run, naming port, call,
    // direction and bytes. A call the network (or a reset) let go of while the port held
    // it up, or at the far end's planned clearing, whose port heard neither NO CARRIER nor
    // its carrier fall within kTellLimit, was not told: no fault excuses that. None given:
    // nothing is excused.
    void set_judge(const Judge* judge) { judge_ = judge != nullptr ? judge : &no_faults_; }
    // The failures no fault met, for the run's verdict.
    Verdict findings() const;
    // Calls in progress on the ports.
    size_t active() const;
    // The ports it has open on a line: each holds one of the line's pumps while open.
    unsigned ports_open(unsigned line) const;
    // The port on a line's Link, if any: whether it is open (holding a pump) and whether a
    // call of it is in progress (the Link bound to it).
    struct PortAt {
        bool port = false, open = false, in_call = false;
    };
    PortAt port_at(unsigned line, unsigned link) const;
    uint32_t next_call_id() const { return next_id_; }
    // The far modem of a line the ports call on (nullptr: none).
    sim::ModemPeer* far_modem(unsigned line);

    // Test-only: the far end's line loses the next `bytes` bytes its modem would send.
    void lose_far_bytes(uint64_t bytes) { lose_far_bytes_ += bytes; }
    // Test only: the next `bytes` bytes the far end's modem sends are the call's own bytes
    // of the other way (the port's stream loses its place).
    void send_far_bytes_of_the_other_way(uint64_t bytes) { other_way_bytes_ += bytes; }
    // The modem processor carrying the port's call on a line's Link, as it was at the
    // call's CONNECT (socket, processor); none while no call is connected there.
    std::optional<std::pair<unsigned, unsigned>> call_processor(unsigned line, unsigned link) const;

private:
    struct Port;
    struct Call;
    struct FarLine;
    void tick();
    void step(Port& p);
    void step_closed(Port& p);
    void turn_echo_off(Port& p);
    void step_recovering(Port& p);
    void step_init(Port& p);
    void step_idle(Port& p);
    void step_connecting(Port& p);
    void step_offered(Port& p);
    void step_data(Port& p);
    void step_drain(Port& p);
    void step_quiet(Port& p);
    void step_escape(Port& p);
    void step_hanging_up(Port& p);
    void step_carrier(Port& p);
    bool call_lost(Port& p);
    bool late(const Port& p) const;
    void open(Port& p);
    void close(Port& p);
    void serve_io(Port& p);
    void take_port_bytes(Port& p, const std::vector<uint8_t>& bytes);
    void far_data(unsigned line, unsigned channel, const std::vector<uint8_t>& bytes);
    bool write(Port& p, const std::string& text);
    void ioctl(Port& p, uint32_t code, const std::vector<uint8_t>& in = {}, uint32_t out_length = 0);
    void start_call(Port& p);
    void send_data(Port& p);
    void end_call(Port& p, bool failed, const std::string& why, What what = What::Refused);
    bool check_told(Port& p);
    void recover(Port& p);
    std::string where(const Port& p) const;
    std::string where(const Port& p, const Call& c) const;
    void fail(const Port& p, const std::string& why, What what, plat::VTime from, const Call* c = nullptr);
    Place place(const Port& p, const Call* c) const;
    bool excused(const Port& p, const Call* c, What what, plat::VTime from) const;
    void note_channel_holders(const Port& p, Call& c);

    void find_pump(const Port& p, Call& c);
    plat::Host& host_;
    sim::Card& card_;
    FarEnds far_;
    PortCallPlan plan_;
    plat::nt::Win32Client client_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<std::unique_ptr<FarLine>> far_lines_;  // by line
    std::vector<PortCallFailure> failures_;
    Judge no_faults_;
    const Judge* judge_ = &no_faults_;
    void judge_stream(const Port& p, const Call& c, int dir, Stream& s, std::vector<PortCallFailure>& out);
    uint32_t next_id_;
    bool stopping_ = false;
    uint64_t lose_far_bytes_ = 0;
    uint64_t other_way_bytes_ = 0;
    plat::Scheduler::EventId tick_event_ = 0;
};

}  // namespace rig
