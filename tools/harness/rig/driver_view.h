// What only the driver holds, as plain figures: its lines, Links, modem processors and
// call counters, read from its records under the adapter's spin lock at one instant.
// Taking a view never writes a record nor calls a routine that changes state; the
// main job, the report and the serving side read the driver only through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::ndis {
struct Adapter;
}

namespace rig {

// The driver's call counters (of a line, or summed over the adapter).
struct DriverCallCounts {
    uint64_t dial_requests = 0;    // calls placed through the driver
    uint64_t answer_requests = 0;  // calls answered through it
    uint64_t offered = 0;          // incoming calls it indicated
    uint64_t connected = 0;        // connections it indicated
    void add(const DriverCallCounts& o)
    {
        dial_requests += o.dial_requests;
        answer_requests += o.answer_requests;
        offered += o.offered;
        connected += o.connected;
    }
    bool operator==(const DriverCallCounts&) const = default;
};

// Who owns a Link.
enum class LinkOwner { None, Telephony, AsyncPort, Driver, Stack, Other };
const char* link_owner_name(LinkOwner owner);

// One B-channel Link of a line.
struct LinkView {
    unsigned index = 0;
    LinkOwner owner = LinkOwner::None;
    bool bound = false;           // bound to a call of the line's stack (a B channel)
    bool active = false;          // its channel is active (data may flow)
    bool loopback = false;        // its channel is in loop-back
    bool async_port = false;      // a COM port holds it
    bool d_channel = false;       // the line's D-channel Link
    bool outgoing = false;        // its call was placed by the driver
    bool transfer_terminated = false;  // sends on it are refused until its next call
    bool pump = false;            // a modem pump is bound to it
    int call_channel = -1;        // the call's channel as the stack answers; -1 when not bound or unknown
    uint64_t offered = 0;         // calls offered on it, as the driver counts them
    bool operator==(const LinkView&) const = default;
};

// One line: its signalling, layers and Links as the driver has them.
struct LineView {
    unsigned line = 0;
    uint32_t signalling_protocol = 0;  // the line's SignallingProtocol (0 robbed-bit, 1-5 ISDN, 6 leased)
    bool isdn = false;
    bool layer1_up = false;            // as the framer last reported it
    bool line_up = false;              // the driver counts the line up: calls may be placed on it
    bool stack_settled = false;        // ISDN: the stack has let layer 1 settle and passes frames
    enum class Layer2 { None, Released, Established };
    Layer2 layer2 = Layer2::None;      // ISDN: as the stack's Control entry answers
    DriverCallCounts calls;
    std::vector<LinkView> links;       // the line's Links, by index
    size_t links_bound() const;
    // The Link whose call is on `channel`; nullptr when none.
    const LinkView* link_on_channel(unsigned channel) const;
    bool operator==(const LineView&) const = default;
};

// One pump of a modem processor.
struct PumpView {
    unsigned number = 0;
    std::string state;         // "PUMP_SLEEP", "PUMP_ON_LINE", ...
    bool free = false;         // asleep with no call bound: takes the next one
    int line = -1, link = -1;  // the Link it is bound to; -1 when none
    std::string statistics;    // the statistics text read at its last hang-up
    uint64_t good_calls = 0, failed_calls = 0;
    bool operator==(const PumpView&) const = default;
};

// One modem processor of a socket.
struct ProcessorView {
    unsigned socket = 0, processor = 0;
    unsigned line = 0;  // the line (group) its socket serves
    std::string state;  // the driver's state name, e.g. "CSM_RUNNING"
    bool running = false;
    bool booting = false;  // loading its firmware or being reset (neither running nor given up)
    unsigned pump_count = 0;
    std::vector<PumpView> pumps;
    bool operator==(const ProcessorView&) const = default;
};

struct DriverView {
    bool present = false;           // the adapter is initialised and has its driver context
    bool brought_up = false;        // the first bring-up of the data interface has run
    bool data_interface_up = false;
    bool failed = false;            // the driver has marked the adapter failed (the hang check's answer)
    unsigned open_lines = 0;        // TAPI lines the provider has open
    std::vector<LineView> lines;
    std::vector<ProcessorView> processors;
    DriverCallCounts calls;         // over every group
    // Links of every line held by `owner`.
    size_t links_owned_by(LinkOwner owner) const;
    // The pump bound to Link `link` of line `line` (and its processor); nullptr when none.
    const PumpView* pump_on(unsigned line, unsigned link, const ProcessorView** processor = nullptr) const;
    unsigned processors_running() const;
    bool processors_booting() const;
    bool operator==(const DriverView&) const = default;
};

// A line's layers alone, as its LineView has them: the narrower read for a question
// about them only (whether the line may carry a call now), without the line's Links.
struct LineLayers {
    bool layer1_up = false;
    bool line_up = false;  // the driver counts the line up: calls may be placed on it
    bool stack_settled = false;
    LineView::Layer2 layer2 = LineView::Layer2::None;
    bool operator==(const LineLayers&) const = default;
};

// The modem pumps of a line's processors, counted as the whole view shows them: all of
// them, those on running processors, and those of these free to take a call.
struct LinePumps {
    unsigned pumps = 0, running = 0, free = 0;
    bool operator==(const LinePumps&) const = default;
};

// One pump as the whole view shows it, with whether its processor runs.
struct PumpPlace {
    PumpView pump;
    bool processor_running = false;
    bool operator==(const PumpPlace&) const = default;
};

// Work the driver has done since it loaded, over every adapter it runs: its own work
// counts, kept only in a build that measures them (VORNET_WORK_COUNTS, the trees built
// with the tests); elsewhere `kept` is false and the counts are zero.
struct DriverWork {
    bool kept = false;
    uint64_t timer_starts_and_runs = 0;  // timers started in its pools, and callbacks their ticks ran
    uint64_t ring_entries_examined = 0;  // packet-ring entries whose descriptor it looked at
    uint64_t isdn_event_slots = 0;       // ISDN event-queue positions its searches of the queue read
    bool operator==(const DriverWork&) const = default;
};

// The driver's figures for an adapter (nullptr or not initialised: an empty view). May be
// taken from an upcall the driver makes (a TAPI or WAN indication), which holds its lock.
DriverView view_driver(const plat::ndis::Adapter* adapter);
// The driver's work counts (zero when the adapter has no driver context).
DriverWork view_work(const plat::ndis::Adapter* adapter);
// Only line n (its Links included); a default LineView when there is none.
LineView view_line(const plat::ndis::Adapter* adapter, unsigned n);
// Only the layers of line n; default ones when there is none.
LineLayers view_line_layers(const plat::ndis::Adapter* adapter, unsigned n);
// Only Link i of line n, as view_line shows it; nullopt when there is none.
std::optional<LinkView> view_link(const plat::ndis::Adapter* adapter, unsigned n, unsigned i);
// Only the counts of line n's pumps.
LinePumps view_line_pumps(const plat::ndis::Adapter* adapter, unsigned n);
// Only pump `number` of a socket's processor; nullopt when there is none.
std::optional<PumpPlace> view_pump(const plat::ndis::Adapter* adapter, unsigned socket, unsigned processor, unsigned number);

}  // namespace rig
