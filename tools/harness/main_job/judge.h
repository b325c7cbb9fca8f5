// The verdict's one judge: whether a finding of the run is a fault's doing. It owns the
// run's fault windows (one per fault row: its span, the recovery its kind needs, its reach
// and what its kind can cause) and the one rule every finding goes through, frames and
// calls of the traffic, the COM ports' steps and bytes, pumps and statistics alike:
//
//   a finding is excused only where some window holds its time, that window's reach holds
//   its place and the window's kind can cause it.
//
// A range of data (frames, bytes) is judged unit by unit by when each was sent and when it
// was due, so a range that runs past a window is split there and the part outside is a
// finding. Nothing is marked on a call or a stream: a window ends, and with it every excuse
// it gives. Nothing caps what is judged; only the texts printed are capped by their users.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host.h"

namespace rig {

// What went wrong.
enum class What : uint8_t {
    Lost,             // data sent and never arrived (or a call whose data never crossed)
    Changed,          // data arrived changed
    Duplicated,       // data arrived twice
    OutOfOrder,       // data arrived after later data, or another stream's in its place
    Refused,          // a send, a call or a port's step the driver did not carry out
    Held,             // sends left uncompleted in the driver past the owner's drain
    Dropped,          // a connected call ended by neither end's plan
    NotTold,          // a call's end never told its owner (TAPI, or the port: NO CARRIER)
    StatisticsWrong,  // a modem call's statistics not read at its hang-up, or read all zero
    Stranded,         // a call that would not clear, a Link or a pump left held
};
constexpr uint32_t what_bit(What w) { return 1u << unsigned(w); }
const char* what_name(What w);
constexpr uint32_t kDataFindings =
    what_bit(What::Lost) | what_bit(What::Changed) | what_bit(What::Duplicated) | what_bit(What::OutOfOrder);
constexpr bool is_data(What w) { return (kDataFindings & what_bit(w)) != 0; }

// The kinds of call a place may be (a mask): the traffic's CallKind bits (call_kind_bit)
// below this, and a COM port's modem call.
constexpr uint32_t kPortCallKind = 1u << 16;
constexpr uint32_t kEveryCallKind = ~0u;

// Where: a line; a modem or COM-port call's pump (its processor, -1 while not known); the
// call and its kind (kind 0: a port's own step, outside a call); the direction (-1: none);
// the range of frames or bytes [from, to).
struct Place {
    unsigned line = 0;
    int socket = -1, processor = -1, pump = -1;
    uint32_t kind = 0;
    bool port = false;  // a COM port's (its bytes and steps), else the traffic's (frames and calls)
    uint32_t call = 0;
    int dir = -1;
    uint64_t from = 0, to = 0;
};

// One finding. `from`..`to`: when. For data, when the first unit was sent and when it
// was due (sent, plus the time it has to land); for a step or a call, the span it ran
// over; for an event, its time twice.
struct Finding {
    What what = What::Lost;
    Place where;
    plat::VTime from = 0, to = 0;
};

// The lines, processors and calls a fault reaches.
struct Reach {
    uint32_t lines = 0;                                  // bit n: line n
    bool every_processor = true;                         // else only `processors`
    std::vector<std::pair<unsigned, unsigned>> processors;  // (socket, processor)
    uint32_t kinds = 0;                                  // call_kind_bit | kPortCallKind
};

// How long after a fault's injection (and the driver's remedy) its effects may still show:
// on steps (a call's or a port's step refused or not carried out: a call placed or a dial
// may meet what the network still holds), on calls (a connected call dropped, told late,
// left held or its statistics unread), and on data, sent up to then.
struct Recovery {
    plat::VTime steps = 0, calls = 0, data = 0;
};

// One fault row's window.
struct FaultWindow {
    static constexpr plat::VTime kOpen = ~plat::VTime(0);
    uint64_t id = 0;
    std::string fault;
    Reach reach;
    uint32_t calls_cause = 0;  // what_bit of what it can cause on the traffic's calls and frames
    uint32_t ports_cause = 0;  // ... and on the COM ports' steps and bytes
    Recovery recovery;
    plat::VTime from = 0;
    plat::VTime to = kOpen;        // steps: the injection's end + recovery.steps
    plat::VTime calls_to = kOpen;  // calls: the injection's end + recovery.calls
    plat::VTime data_to = kOpen;   // data sent up to then: the injection's end + recovery.data
    plat::VTime end(What w) const { return is_data(w) ? data_to : w == What::Refused ? to : calls_to; }
    bool holds(plat::VTime t_from, plat::VTime t_to, What w) const { return t_from <= end(w) && t_to >= from; }
    bool reaches(const Place& p) const;
    bool causes(const Finding& f) const
    {
        return ((f.where.port ? ports_cause : calls_cause) & what_bit(f.what)) != 0;
    }
};

class Judge {
public:
    // A fault row begins: its window opens (until injected() and its recovery, or close()).
    // Answers the window's id.
    uint64_t open(const std::string& fault, const Reach& reach, uint32_t calls_cause, uint32_t ports_cause,
                  const Recovery& recovery, plat::VTime now);
    // The fault acts on these processors only (a silent processor, once picked).
    void reach_processors(uint64_t id, std::vector<std::pair<unsigned, unsigned>> processors);
    // The fault's injection and remedy are over: its window lasts its recovery more.
    void injected(uint64_t id, plat::VTime now);
    // The row is over: a window still open ends now.
    void close(uint64_t id, plat::VTime now);

    // The one rule: the window that excuses the finding, or nullptr.
    const FaultWindow* excuse(const Finding& f) const;
    bool excused(const Finding& f) const { return excuse(f) != nullptr; }

    // A range of data units [f.where.from, f.where.to) judged unit by unit: `sent` gives
    // the times units were sent, (first unit, time) in order (a unit was sent at the time
    // of the last entry at or before it); each is due `allowance` after. Answers the
    // range in parts, consecutive units judged alike together.
    struct Part {
        uint64_t from, to;
        plat::VTime sent;  // the first unit's
        bool excused;
        std::string by;  // the window that excused it: "fault (from s to s)"
    };
    // A window as a reason names it: "hdlc-acks (10.2 s to 15.2 s)".
    static std::string name(const FaultWindow& w);
    std::vector<Part> split(const Finding& f, const std::vector<std::pair<uint64_t, plat::VTime>>& sent,
                            plat::VTime allowance) const;

    // Whether a window reaching the line's calls of `kind` holds the time `now` (steering
    // only: how long a clearing may take; never an excuse).
    bool on(unsigned line, uint32_t kind, plat::VTime now) const;
    const std::vector<FaultWindow>& windows() const { return windows_; }

    // Windows ended longer ago than this are forgotten: a finding comes within seconds.
    static constexpr plat::VTime kKeep = plat::ms(600000);

private:
    FaultWindow* find(uint64_t id);
    std::vector<FaultWindow> windows_;
    uint64_t next_id_ = 1;
};

// The time of unit `k` of a stream sent as `sent` (see Judge::split); `otherwise` when none.
plat::VTime sent_time(const std::vector<std::pair<uint64_t, plat::VTime>>& sent, uint64_t k, plat::VTime otherwise);

}  // namespace rig
