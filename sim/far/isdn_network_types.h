// What the ISDN network side's data link and call side share, and what it shows its
// users: the configuration and the switch variants' profiles, the layer-2 and call
// states, the call records and the answer policy, the faults put on frames, the
// counters, the events and the event log both layers write, and the one-shot timer both
// run on the host's scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/history.h"
#include "platform/host/host.h"
#include "sim/far/q931.h"

namespace sim {

enum class SwitchVariant : uint8_t { Ess5 = 1, Ni1 = 2, Dms100 = 3, EuroIsdn = 4, Vn4 = 5 };

// What a variant changes in what the network sends; data, read by the call handling.
struct VariantProfile {
    SwitchVariant variant;
    const char* name;
    uint8_t incompatible_state_cause;  // cause in STATUS for a message the call state does not take
    bool exclusive_channel;            // SETUP towards the user names its channel exclusive
    bool call_proceeding;              // a SETUP from the user is answered first by CALL PROCEEDING
    bool may_change_channel;           // a busy preferred channel is replaced by a free one (else cause 44)
    bool progress_in_alerting;         // ALERTING of a speech call carries progress indicator 8
    bool progress_in_disconnect;       // DISCONNECT towards the user carries progress indicator 8
    bool display_calling;              // SETUP carries the calling number in a display element
    bool north_american_numbers;       // 10 / 7 digits typed national / subscriber, E.164 plan
    bool sending_complete;             // SETUP towards the user carries sending complete
};
const VariantProfile& variant_profile(SwitchVariant v);

// Network call states (Q.931 N-states).
enum class NetState : uint8_t {
    Null = 0,
    CallInitiated = 1,
    OutgoingProceeding = 3,
    CallDelivered = 4,
    CallPresent = 6,
    CallReceived = 7,
    ConnectRequest = 8,
    IncomingProceeding = 9,
    Active = 10,
    DisconnectRequest = 11,
    DisconnectIndication = 12,
    ReleaseRequest = 19,
};
const char* net_state_name(NetState s);

enum class L2State : uint8_t { Released = 4, AwaitingEstablishment = 5, AwaitingRelease = 6, Established = 7, TimerRecovery = 8 };
const char* l2_state_name(L2State s);

struct CallKey {
    uint16_t ref = 0;
    bool user_originated = false;  // the adapter allocated the reference
    auto operator<=>(const CallKey&) const = default;
};

struct CallInfo {
    CallKey key;
    unsigned channel = 0;
    NetState state = NetState::Null;
    std::string called, calling;
    q931::Bearer bearer;
    uint8_t last_cause = 0;         // last cause received from the user (0: none)
    bool connect_acknowledged = false;
    bool routed_back = false;       // one leg of a call from the adapter to one of its own numbers
    uint64_t serial = 0;            // the network's count of calls when it made this one's record
};

// What the network does with a call the adapter places.
struct AnswerPolicy {
    enum class Action {
        Connect,  // [CALL PROCEEDING], ALERTING, CONNECT
        NoAnswer, // [CALL PROCEEDING], ALERTING, then DISCONNECT cause 19
        Busy,     // [CALL PROCEEDING], DISCONNECT cause 17
        Reject,   // RELEASE COMPLETE with `cause`
        Manual,   // nothing; the test calls proceed/alert/connect/reject
    } action = Action::Connect;
    plat::VTime alert_after = plat::ms(20);
    plat::VTime connect_after = plat::ms(100);
    plat::VTime no_answer_after = plat::ms(30000);
    uint8_t cause = q931::cause::kCallRejected;
};

struct IsdnNetworkConfig {
    SwitchVariant variant = SwitchVariant::Ess5;
    bool e1 = false;
    uint32_t d_channel_mask = 0;  // 0: time slot 24 (T1) or 16 (E1)
    uint8_t tei = 0;
    unsigned k = 7;
    unsigned n200 = 3;
    plat::VTime t200 = plat::ms(1000);
    plat::VTime t203 = plat::ms(10000);
    plat::VTime t303 = plat::ms(4000);
    plat::VTime t305 = plat::ms(30000);
    plat::VTime t308 = plat::ms(4000);
    plat::VTime t316 = plat::ms(120000);
    plat::VTime turnaround = 0;  // from deciding to send a frame to its delivery on the line
    // Not 0: the network keeps its link up as a switch does, with SABME whenever layer 1
    // is up and the link released, and again this long after each attempt that failed.
    plat::VTime keep_link_up = 0;
    // ALERTING and CONNECT towards the user repeat the call's bearer capability.
    bool bearer_in_answers = false;
    // Identity requests go unanswered: the network addresses `tei` and waits for the
    // user's SABME on it, as a primary-rate switch with a fixed TEI does.
    bool ignore_identity_requests = false;
    // The adapter's own directory numbers on this line. A call the adapter places to
    // one of them is routed back: the network offers it to the adapter on a free
    // channel (calling number: the caller's), passes the alerting and the answer on to
    // the caller, carries the B-channel bytes between the two channels while both legs
    // are active, and clears each leg when the other clears.
    std::vector<std::string> adapter_numbers;
};

// A fault put on the next frame the network sends (of the kind asked for).
enum class FrameFault : uint8_t {
    Drop,       // never reaches the line
    Duplicate,  // reaches it twice
    Reorder,    // reaches it after the frame sent next
    Runt,       // only its first two octets reach it
};

struct IsdnCounters {
    uint64_t frames_in = 0, frames_out = 0;
    uint64_t malformed = 0;       // frames that do not parse, or break the procedure
    uint64_t ignored = 0;         // other SAPI or TEI, or not expected in the state
    uint64_t i_in = 0, i_out = 0, retransmitted = 0;
    uint64_t rr_in = 0, rnr_in = 0, rej_in = 0, rej_out = 0, frmr_in = 0;
    uint64_t t200_expiries = 0, reestablishments = 0;
    uint64_t messages_in = 0, messages_out = 0, bad_messages = 0;
    uint64_t identity_requests = 0;
    // Calls to the adapter's own numbers routed back to it, and those the adapter answered.
    uint64_t routed_back = 0, routed_back_connected = 0;
};

struct IsdnEvent {
    enum class Kind { FrameIn, FrameOut, Malformed, Layer2, MessageIn, MessageOut, CallState, Note } kind;
    plat::VTime time = 0;
    std::string text;
    std::optional<q931::Message> message;  // MessageIn / MessageOut
    L2State l2 = L2State::Released;        // Layer2
    std::optional<CallKey> call;           // CallState (and messages of a call)
    NetState state = NetState::Null;       // CallState
    std::vector<uint8_t> frame = {};       // FrameIn / FrameOut: the frame, formatted only when read
    // The event as text: its text; a frame's kind, fields and octets in hex, a message's
    // dump (formatted here, when read, not when the event is logged).
    std::string describe() const;
};

// Up to `max` octets in hex, as the log shows frames and messages.
std::string hex_bytes(const std::vector<uint8_t>& b, size_t max = 24);

// The events both layers log, bounded: at the limit the older half goes. Each is
// stamped with the host's time and shown to the observers as it is logged.
class IsdnLog {
public:
    explicit IsdnLog(plat::Host& host) : host_(host) {}
    void emit(IsdnEvent e)
    {
        e.time = host_.now();
        plat::push_bounded(events_, std::move(e), limit_);
        for (auto& o : observers_) o(events_.back());
    }
    void note(const std::string& text, L2State l2) { emit({IsdnEvent::Kind::Note, 0, text, {}, l2, {}, {}}); }
    const std::vector<IsdnEvent>& events() const { return events_; }
    void clear() { events_.clear(); }
    void set_limit(size_t events) { limit_ = events; }
    void observe(std::function<void(const IsdnEvent&)> fn) { observers_.push_back(std::move(fn)); }

private:
    plat::Host& host_;
    std::vector<IsdnEvent> events_;
    size_t limit_ = plat::kHistoryLimit;
    std::vector<std::function<void(const IsdnEvent&)>> observers_;
};

// A one-shot timer on the host's scheduler: starting it again or stopping it cancels the
// event it has pending.
struct IsdnTimer {
    plat::Scheduler::EventId id = 0;
    void start(plat::Scheduler& sched, plat::VTime dt, std::function<void()> fn)
    {
        stop(sched);
        id = sched.after(dt, std::move(fn));
    }
    void stop(plat::Scheduler& sched)
    {
        if (id != 0) sched.cancel(id);
        id = 0;
    }
    bool running(const plat::Scheduler& sched) const { return id != 0 && sched.pending(id); }
};

}  // namespace sim
