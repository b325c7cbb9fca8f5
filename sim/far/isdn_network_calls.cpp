// The ISDN network side's call side: the switch variants' profiles, the call records and
// their channels, the messages it sends, the scripted steps, and the table of the
// messages it takes in with their handlers.
#include "sim/far/isdn_network_calls.h"

#include <algorithm>
#include <bit>

namespace sim {

using q931::MsgType;
namespace cause = q931::cause;

namespace {

// variant, name, STATUS cause, exclusive, CALL PROCEEDING, change channel, PI in ALERTING,
// PI in DISCONNECT, display, North American numbers, sending complete
const VariantProfile kProfiles[] = {
    {SwitchVariant::Ess5, "5ESS", 0x62, true, true, true, false, true, false, true, false},
    {SwitchVariant::Ni1, "NI-1", 0x65, true, true, true, true, true, false, true, false},
    {SwitchVariant::Dms100, "DMS100", 0x65, true, true, false, true, true, true, true, false},
    {SwitchVariant::EuroIsdn, "Euro ISDN", 0x65, false, true, true, false, false, false, false, true},
    {SwitchVariant::Vn4, "VN4", 0x65, false, true, true, false, false, false, false, true},
};

// Gives a state's bit in a Row's states mask. The NetState values must stay below 32 for the shift
// to be defined; for example, a state whose value is 10 gives 1u << 10, which is 0x400.
constexpr uint32_t bit(NetState s) { return 1u << unsigned(s); }
// Matches every state, Null included. Rows using it must come after any narrower row for the same
// message, because the first matching row wins.
constexpr uint32_t kAllStates = ~0u;

// Only these two bearer capability values count as speech. The result decides only whether
// ALERTING carries a progress indicator.
bool is_speech(const q931::Bearer& b) { return b.capability == 0x00 || b.capability == 0x10; }

}  // namespace

// Searches the five profiles in order and falls back to index 3 for a variant not in the table.
// The returned reference always points into static storage, so profile_ can keep it for the
// object's lifetime.
const VariantProfile& variant_profile(SwitchVariant v)
{
    for (const VariantProfile& p : kProfiles)
        if (p.variant == v) return p;
    return kProfiles[3];  // any other value: Euro ISDN
}

// Gives the names used in state-change log events. The return after the switch covers a value that
// matches no enumerator.
const char* net_state_name(NetState s)
{
    switch (s) {
    case NetState::Null: return "N0 null";
    case NetState::CallInitiated: return "N1 call initiated";
    case NetState::OutgoingProceeding: return "N3 outgoing call proceeding";
    case NetState::CallDelivered: return "N4 call delivered";
    case NetState::CallPresent: return "N6 call present";
    case NetState::CallReceived: return "N7 call received";
    case NetState::ConnectRequest: return "N8 connect request";
    case NetState::IncomingProceeding: return "N9 incoming call proceeding";
    case NetState::Active: return "N10 active";
    case NetState::DisconnectRequest: return "N11 disconnect request";
    case NetState::DisconnectIndication: return "N12 disconnect indication";
    case NetState::ReleaseRequest: return "N19 release request";
    }
    return "N?";
}

// Only references to the collaborators are stored, so each must outlive this object. The profile
// is resolved once from cfg.variant; a later change to cfg_.variant does not change profile_.
IsdnNetworkCalls::IsdnNetworkCalls(plat::Host& host, Line& line, const IsdnNetworkConfig& cfg, IsdnNetworkLink& link,
                                   IsdnCounters& counters, IsdnLog& log)
    : host_(host),
      line_(line),
      cfg_(cfg),
      link_(link),
      counters_(counters),
      log_(log),
      profile_(&variant_profile(cfg.variant))
{
}

// Stops every pending timer so that no callback capturing this can fire after destruction. The
// call records themselves go with the map.
IsdnNetworkCalls::~IsdnNetworkCalls()
{
    restart_.timer.stop(host_.sched);
    for (auto& [k, c] : calls_) {
        c.timer.stop(host_.sched);
        c.policy_timer.stop(host_.sched);
    }
}

bool IsdnNetworkCalls::is_bearer_channel(unsigned ch) const
{
    // E1 carries bearers on 1..31 with timeslot 16 excluded; otherwise the bearers are 1..23.
    // Channel 0 is never a bearer, so on_channel_[0] stays null.
    if (cfg_.e1) return ch >= 1 && ch <= 31 && ch != 16;
    return ch >= 1 && ch <= 23;
}

// ---------------------------------------------------------------------------------
// The data link below

bool IsdnNetworkCalls::queue_message(const q931::Message& m)
{
    // While the link refuses, the message is dropped, not buffered. Callers that ignore the result
    // still make their state change, so a call can advance without its message leaving.
    if (!link_.takes_messages()) {
        note("not sent, layer 2 down: " + q931::dump(m));
        return false;
    }
    // Only messages actually handed to the link are counted; refused ones are only noted.
    ++counters_.messages_out;
    IsdnEvent e{IsdnEvent::Kind::MessageOut, 0, {}, m, link_.state(), {}, {}};
    // A call key is attached only for a non-global reference, using the flag as sent.
    if (!m.global()) e.call = CallKey{m.cr, m.cr_flag};
    log_.emit(e);
    link_.send(q931::encode(m));
    return true;
}

// Runs on every layer-2 establishment, but only a re-establishment after a failure triggers
// enquiries, and only for calls in the Active state.
void IsdnNetworkCalls::link_established(bool after_failure)
{
    // After a failure of the link the user may have lost its calls: each is asked after
    // (Q.931 5.8.9); a user that no longer knows one answers so, and the call is cleared.
    if (!after_failure) return;
    // The keys are gathered before anything is sent, so the loop over calls_ finishes before the
    // enquiries go out.
    std::vector<CallKey> keys;
    for (const auto& [key, c] : calls_)
        if (c.info.state == NetState::Active) keys.push_back(key);
    for (const auto& key : keys) status_enquiry(key);
}

void IsdnNetworkCalls::link_released()
{
    // Abandons any pending restart and every call record. drop erases one record per pass, and
    // begin() is read again each time, so the loop ends once the map is empty.
    restart_.timer.stop(host_.sched);
    restart_.active = false;
    while (!calls_.empty()) drop(calls_.begin()->second, "layer 2 released");
}

// ---------------------------------------------------------------------------------
// Records and sending

IsdnNetworkCalls::Call* IsdnNetworkCalls::find(CallKey key)
{
    // The pointer stays valid until that key is erased. Timer callbacks therefore capture the key
    // and look the record up again rather than keeping the pointer.
    auto it = calls_.find(key);
    return it == calls_.end() ? nullptr : &it->second;
}

// The channel must be free and the key new. on_channel_.at throws for a channel of 32 or more.
// serial numbers each record made, starting at 1.
IsdnNetworkCalls::Call& IsdnNetworkCalls::add_call(CallKey key, unsigned channel)
{
    Call& c = calls_[key];
    c.info.key = key;
    c.info.channel = channel;
    c.info.serial = ++serial_;
    on_channel_.at(channel) = &c;
    return c;
}

IsdnNetworkCalls::Call* IsdnNetworkCalls::find_channel(unsigned channel)
{
    // The lookup is bounds-checked: a channel out of range reads as free (null), so callers pair
    // this with is_bearer_channel.
    return channel < on_channel_.size() ? on_channel_[channel] : nullptr;
}

// Returns the lowest free bearer channel. For example, on a T1 with calls on 1 and 2 it returns 3.
// It returns -1 once all 23 (or 30 on E1) are held.
int IsdnNetworkCalls::free_channel() const
{
    for (unsigned ch = 1; ch <= (cfg_.e1 ? 31u : 23u); ch++)
        if (is_bearer_channel(ch) && on_channel_[ch] == nullptr) return int(ch);
    return -1;
}

void IsdnNetworkCalls::set_state(Call& c, NetState s)
{
    // A repeated state emits no event, so the log shows only transitions.
    if (c.info.state == s) return;
    c.info.state = s;
    IsdnEvent e{IsdnEvent::Kind::CallState, 0, std::string("channel ") + std::to_string(c.info.channel) + ": " + net_state_name(s), {}, link_.state(), c.info.key, s};
    log_.emit(e);
}

// The order matters. The other leg is cleared first, while other_leg is still set; the timers stop
// so no callback fires for an erased key; the Null event is logged; the channel slot is freed only
// if it still points at this record. The map erase destroys c, so c must not be touched after it.
void IsdnNetworkCalls::drop(Call& c, const char* why)
{
    // The other leg gets the cause the user gave, or normal clearing if none was recorded.
    clear_other_leg(c, c.info.last_cause != 0 ? c.info.last_cause : cause::kNormalClearing);
    c.timer.stop(host_.sched);
    c.policy_timer.stop(host_.sched);
    note(std::string("call on channel ") + std::to_string(c.info.channel) + " cleared: " + why);
    set_state(c, NetState::Null);
    if (c.info.channel < on_channel_.size() && on_channel_[c.info.channel] == &c) on_channel_[c.info.channel] = nullptr;
    calls_.erase(c.info.key);
}

q931::Message IsdnNetworkCalls::msg_for(const Call& c, MsgType type) const
{
    // The network's messages carry flag 1 for a reference the user allocated.
    return q931::make(type, c.info.key.ref, c.info.key.user_originated);
}

// This is the single path for per-call sends. The Call is unused; the result says whether the link
// took the message.
bool IsdnNetworkCalls::send_call(Call&, q931::Message m) { return queue_message(m); }

void IsdnNetworkCalls::send_release_complete(CallKey key, uint8_t value)
{
    q931::Message m = q931::make(MsgType::ReleaseComplete, key.ref, key.user_originated);
    // A value of 0 means no cause IE. h_release uses this for a plain RELEASE COMPLETE.
    if (value != 0) m.cause = q931::Cause{0x02, value, {}};
    queue_message(m);
}

void IsdnNetworkCalls::send_status(Call* c, CallKey key, uint8_t value)
{
    q931::Message m = q931::make(MsgType::Status, key.ref, key.user_originated);
    m.cause = q931::Cause{0x02, value, {}};
    // A null c means there is no record, and the STATUS then reports the null state. This is used
    // for unknown and global references.
    m.call_state = uint8_t(c != nullptr ? c->info.state : NetState::Null);
    queue_message(m);
}

// Network-side clearing: DISCONNECT, then state N12, then T305. When T305 expires, a RELEASE goes
// out with the same cause, but only if the record still exists.
void IsdnNetworkCalls::send_disconnect(Call& c, uint8_t value)
{
    q931::Message m = msg_for(c, MsgType::Disconnect);
    m.cause = q931::Cause{0x02, value, {}};
    if (profile_->progress_in_disconnect) m.progress = q931::Progress{0x02, 8};
    c.clear_cause = value;
    // Cancels any scripted answer step, so a pending policy step cannot fire on a call that is
    // clearing.
    c.policy_timer.stop(host_.sched);
    send_call(c, m);
    set_state(c, NetState::DisconnectIndication);
    // Resets the count so that the T308 retries that follow start from zero.
    c.expiries = 0;
    CallKey key = c.info.key;
    c.timer.start(host_.sched, cfg_.t305, [this, key] {
        if (Call* c = find(key)) send_release(*c, c->clear_cause);
    });
}

// Handles T308 retries. On entry from another state expiries resets to 0. The first expiry resends
// RELEASE (expiries becomes 1) and stays in N19, so there is no reset; the second expiry makes
// expiries 2 and drops the call.
void IsdnNetworkCalls::send_release(Call& c, uint8_t value)
{
    q931::Message m = msg_for(c, MsgType::Release);
    m.cause = q931::Cause{0x02, value, {}};
    c.clear_cause = value;
    c.policy_timer.stop(host_.sched);
    send_call(c, m);
    if (c.info.state != NetState::ReleaseRequest) c.expiries = 0;
    set_state(c, NetState::ReleaseRequest);
    CallKey key = c.info.key;
    c.timer.start(host_.sched, cfg_.t308, [this, key] {
        Call* c = find(key);
        if (c == nullptr) return;
        if (++c->expiries < 2) {
            send_release(*c, c->clear_cause);
        } else {
            drop(*c, "no answer to RELEASE");
        }
    });
}

// The type and plan depend on digit count only for variants with North American numbering: 10
// digits is national and 7 is subscriber. Any other length, such as 11, stays unknown/E.164.
q931::PartyNumber IsdnNetworkCalls::number(const std::string& digits, bool calling) const
{
    q931::PartyNumber n;
    n.type_plan = 0x01;  // unknown type, E.164 plan
    if (profile_->north_american_numbers && digits.size() == 10) n.type_plan = 0x21;  // national
    if (profile_->north_american_numbers && digits.size() == 7) n.type_plan = 0x41;   // subscriber
    if (calling) n.presentation = 0x03;  // presentation allowed, network provided
    n.digits = digits;
    return n;
}

// ---------------------------------------------------------------------------------
// Scripting

std::optional<CallKey> IsdnNetworkCalls::offer_call(unsigned channel, const std::string& called,
                                                    const std::string& calling, const q931::Bearer& bearer)
{
    // Refuses when layer 2 is not up, when the channel is not a bearer, or when the channel is
    // already held.
    if (!link_.up() || !is_bearer_channel(channel) || find_channel(channel) != nullptr) return std::nullopt;
    // Skips reference 0 and references already used by a network-originated call, trying at most
    // 32767 times. The value wraps from 32767 to 32767 % 32767 + 1 = 1.
    for (int tries = 0; tries < 32767 && (next_ref_ == 0 || find({next_ref_, false}) != nullptr); tries++)
        next_ref_ = uint16_t(next_ref_ % 32767 + 1);
    CallKey key{next_ref_, false};
    // Moves past the chosen reference so the next offer starts after it.
    next_ref_ = uint16_t(next_ref_ % 32767 + 1);
    Call& c = add_call(key, channel);
    c.info.called = called;
    c.info.calling = calling;
    c.info.bearer = bearer;
    // SETUP goes out before the state change to N6, so the log shows the message first. T303 then
    // waits for the user's answer.
    send_setup(c);
    set_state(c, NetState::CallPresent);
    c.timer.start(host_.sched, cfg_.t303, [this, key] { t303_expired(key); });
    return key;
}

void IsdnNetworkCalls::send_setup(Call& c)
{
    q931::Message m = msg_for(c, MsgType::Setup);
    m.bearer = c.info.bearer;
    // The profile decides whether the offered channel is exclusive. The IEs and the display are
    // added only when they have digits.
    m.channel = q931::ChannelId{profile_->exclusive_channel, false, uint8_t(c.info.channel)};
    if (!c.info.calling.empty()) m.calling = number(c.info.calling, true);
    if (!c.info.called.empty()) m.called = number(c.info.called, false);
    if (profile_->display_calling && !c.info.calling.empty()) m.display = c.info.calling;
    m.sending_complete = profile_->sending_complete;
    send_call(c, m);
}

// T303: SETUP once more, then give the call up.
void IsdnNetworkCalls::t303_expired(CallKey key)
{
    // Uses the same expiries counter as T305/T308, and a fresh record starts it at 0. The first
    // expiry resends SETUP and restarts T303. The second sends RELEASE COMPLETE with the
    // timer-recovery cause and drops the call.
    Call* c = find(key);
    if (c == nullptr) return;
    if (++c->expiries < 2) {
        note("T303: SETUP again");
        send_setup(*c);
        c->timer.start(host_.sched, cfg_.t303, [this, key] { t303_expired(key); });
    } else {
        send_release_complete(key, cause::kTimerRecovery);
        drop(*c, "no answer to SETUP");
    }
}

// Refuses for an unknown key, when the link is down, or for a call already clearing or null. A
// user call still in N1 is refused with RELEASE COMPLETE at once; every other state is cleared
// with DISCONNECT.
bool IsdnNetworkCalls::clear_call(CallKey key, uint8_t value)
{
    Call* c = find(key);
    if (c == nullptr || !link_.up()) return false;
    switch (c->info.state) {
    case NetState::Null:
    case NetState::DisconnectIndication:
    case NetState::ReleaseRequest: return false;
    case NetState::CallInitiated:
        send_release_complete(key, value);
        drop(*c, "refused");
        return true;
    default: send_disconnect(*c, value); return true;
    }
}

bool IsdnNetworkCalls::clear_channel(unsigned channel, uint8_t value)
{
    Call* c = find_channel(channel);
    // If no call holds the channel, the result is false without calling clear_call.
    return c != nullptr && clear_call(c->info.key, value);
}

bool IsdnNetworkCalls::proceed(CallKey key)
{
    Call* c = find(key);
    // Only a user-originated call in N1 can proceed. The channel is always sent as exclusive here.
    // first_answer_sent keeps a later ALERTING or CONNECT from repeating the channel IE.
    if (c == nullptr || c->info.state != NetState::CallInitiated) return false;
    q931::Message m = msg_for(*c, MsgType::CallProceeding);
    m.channel = q931::ChannelId{true, false, uint8_t(c->info.channel)};
    c->first_answer_sent = true;
    send_call(*c, m);
    set_state(*c, NetState::OutgoingProceeding);
    return true;
}

bool IsdnNetworkCalls::alert(CallKey key)
{
    Call* c = find(key);
    // Allowed from N1 or N3. h_alerting also calls this for the caller leg of a call routed back.
    if (c == nullptr || (c->info.state != NetState::CallInitiated && c->info.state != NetState::OutgoingProceeding))
        return false;
    q931::Message m = msg_for(*c, MsgType::Alerting);
    if (!c->first_answer_sent) m.channel = q931::ChannelId{true, false, uint8_t(c->info.channel)};
    if (cfg_.bearer_in_answers) m.bearer = c->info.bearer;
    // Adds a progress indicator only for variants that send one in ALERTING, and only for speech
    // bearers.
    if (profile_->progress_in_alerting && is_speech(c->info.bearer)) m.progress = q931::Progress{0x02, 8};
    c->first_answer_sent = true;
    send_call(*c, m);
    set_state(*c, NetState::CallDelivered);
    return true;
}

bool IsdnNetworkCalls::connect(CallKey key)
{
    Call* c = find(key);
    if (c == nullptr) return false;
    NetState s = c->info.state;
    // Allowed from N1, N3 or N4. Pending answer-policy steps are cancelled because the call is now
    // answered. h_connect uses this for the caller leg of a call routed back.
    if (s != NetState::CallInitiated && s != NetState::OutgoingProceeding && s != NetState::CallDelivered) return false;
    q931::Message m = msg_for(*c, MsgType::Connect);
    if (!c->first_answer_sent) m.channel = q931::ChannelId{true, false, uint8_t(c->info.channel)};
    if (cfg_.bearer_in_answers) m.bearer = c->info.bearer;
    c->first_answer_sent = true;
    c->policy_timer.stop(host_.sched);
    send_call(*c, m);
    set_state(*c, NetState::Active);
    return true;
}

// Same as clear_call: a call in N1 gets RELEASE COMPLETE, and later states get DISCONNECT.
bool IsdnNetworkCalls::reject(CallKey key, uint8_t value) { return clear_call(key, value); }

bool IsdnNetworkCalls::status_enquiry(CallKey key)
{
    Call* c = find(key);
    if (c == nullptr) return false;
    // One request for a call's state at a time (Q.931 5.8.10): an enquiry the link still
    // holds, waiting to be sent or unacknowledged since the link was last set up, is not
    // queued again. A link re-established again and again asks after its calls each
    // time; the enquiries would otherwise pile up ahead of every other message, and a
    // RESTART ACKNOWLEDGE or an answer to a SETUP wait behind them.
    const q931::Message m = msg_for(*c, MsgType::StatusEnquiry);
    // The encoded bytes are compared, so any identical enquiry for the same reference matches. The
    // result is true because an enquiry is already outstanding.
    if (link_.holds(q931::encode(m))) return true;
    return send_call(*c, m);
}

// Passes a raw message through for tests; no call record is touched.
bool IsdnNetworkCalls::send_message(const q931::Message& m) { return queue_message(m); }

// Sends a single-channel RESTART (class 0 plus the channel) after dropping any call on that
// channel locally. The first T316 expiry resends the message. The second timer's expiry clears
// restart_.active and only notes the failure.
bool IsdnNetworkCalls::restart(unsigned channel)
{
    if (!link_.up() || !is_bearer_channel(channel)) return false;
    if (Call* c = find_channel(channel)) drop(*c, "RESTART");
    q931::Message m = q931::make(MsgType::Restart, 0, false);
    m.channel = q931::ChannelId{true, false, uint8_t(channel)};
    m.restart_class = 0;
    restart_.channel = channel;
    restart_.cls = 0;
    restart_.expiries = 0;
    restart_.active = true;
    queue_message(m);
    // The callback captures the message by value, so the resend is identical to the original.
    restart_.timer.start(host_.sched, cfg_.t316, [this, m] {
        if (++restart_.expiries < 2) {
            queue_message(m);
            restart_.timer.start(host_.sched, cfg_.t316, [this] {
                restart_.active = false;
                note("RESTART not acknowledged");
            });
        }
    });
    return true;
}

// Both whole-restart forms go through restart_all_of with their own restart class value, and that
// value is kept in restart_.cls.
bool IsdnNetworkCalls::restart_all() { return restart_all_of(7); }

bool IsdnNetworkCalls::restart_interface() { return restart_all_of(6); }

// Every record is dropped before the RESTART is sent. Because drop clears a routed-back other leg
// through clear_call, a DISCONNECT may still go out for that leg. After one T316 the message is
// resent; after the second, the restart is given up.
bool IsdnNetworkCalls::restart_all_of(uint8_t cls)
{
    if (!link_.up()) return false;
    while (!calls_.empty()) drop(calls_.begin()->second, "RESTART");
    q931::Message m = q931::make(MsgType::Restart, 0, false);
    m.restart_class = cls;
    restart_.channel.reset();
    restart_.cls = cls;
    restart_.expiries = 0;
    restart_.active = true;
    queue_message(m);
    restart_.timer.start(host_.sched, cfg_.t316, [this, m] {
        queue_message(m);
        restart_.timer.start(host_.sched, cfg_.t316, [this] {
            restart_.active = false;
            note("RESTART not acknowledged");
        });
    });
    return true;
}

// Returns copies of every call's info, ordered by CallKey because calls_ is a std::map.
std::vector<CallInfo> IsdnNetworkCalls::calls() const
{
    std::vector<CallInfo> v;
    for (const auto& [k, c] : calls_) v.push_back(c.info);
    return v;
}

std::optional<CallInfo> IsdnNetworkCalls::call(CallKey key) const
{
    auto it = calls_.find(key);
    if (it == calls_.end()) return std::nullopt;
    return it->second.info;
}

std::optional<CallInfo> IsdnNetworkCalls::call_on_channel(unsigned channel) const
{
    // Returns nullopt for a channel of 32 or more, or for a free channel.
    if (channel >= on_channel_.size() || on_channel_[channel] == nullptr) return std::nullopt;
    return on_channel_[channel]->info;
}

NetState IsdnNetworkCalls::channel_state(unsigned channel) const
{
    auto c = call_on_channel(channel);
    // A free channel reads as Null.
    return c ? c->state : NetState::Null;
}

// ---------------------------------------------------------------------------------
// Received messages

// (states, message) -> handler; the first row whose states hold the call's state runs.
// A message with no row is not compatible with the call state: STATUS with the
// variant's cause.
const IsdnNetworkCalls::Row IsdnNetworkCalls::kRows[] = {
    {bit(NetState::CallPresent), MsgType::CallProceeding, &IsdnNetworkCalls::h_proceeding},
    {bit(NetState::CallPresent) | bit(NetState::IncomingProceeding), MsgType::Alerting, &IsdnNetworkCalls::h_alerting},
    {bit(NetState::CallPresent) | bit(NetState::IncomingProceeding) | bit(NetState::CallReceived), MsgType::Connect,
     &IsdnNetworkCalls::h_connect},
    {bit(NetState::Active), MsgType::ConnectAcknowledge, &IsdnNetworkCalls::h_connect_ack},
    {bit(NetState::CallPresent) | bit(NetState::IncomingProceeding) | bit(NetState::CallReceived), MsgType::Progress,
     &IsdnNetworkCalls::h_progress},
    {bit(NetState::CallInitiated), MsgType::Setup, &IsdnNetworkCalls::h_ignore},  // the user's T303 repeat
    {bit(NetState::ReleaseRequest), MsgType::Disconnect, &IsdnNetworkCalls::h_ignore},
    {kAllStates & ~bit(NetState::Null), MsgType::Disconnect, &IsdnNetworkCalls::h_disconnect},
    {bit(NetState::ReleaseRequest), MsgType::Release, &IsdnNetworkCalls::h_release_in_release},
    {kAllStates, MsgType::Release, &IsdnNetworkCalls::h_release},
    {kAllStates, MsgType::ReleaseComplete, &IsdnNetworkCalls::h_release_complete},
    {kAllStates, MsgType::StatusEnquiry, &IsdnNetworkCalls::h_status_enquiry},
    {kAllStates, MsgType::Status, &IsdnNetworkCalls::h_status},
    {kAllStates, MsgType::Information, &IsdnNetworkCalls::h_information},
};

// Entry point for every message from the data link. A malformed message is counted, logged and
// dropped with no reply. A dummy reference is ignored. A global reference goes to on_global. An
// unknown reference opens a call only for SETUP with flag 0. For a known call, an unknown type or
// bad mandatory IEs get STATUS; everything else goes through kRows.
void IsdnNetworkCalls::link_message(const std::vector<uint8_t>& info)
{
    ++counters_.messages_in;
    q931::Decoded d = q931::decode(info);
    if (!d.ok()) {
        ++counters_.bad_messages;
        log_.emit({IsdnEvent::Kind::Malformed, 0, "message dropped: " + hex_bytes(info), {}, link_.state(), {}, {}});
        return;
    }
    const q931::Message& m = d.msg;
    IsdnEvent e{IsdnEvent::Kind::MessageIn, 0, {}, m, link_.state(), {}, {}};
    // The flag is inverted: the user sends flag 0 for a reference it allocated, which gives
    // user_originated true. The same number on one of the network's own calls arrives with flag 1,
    // so the two reference spaces never collide.
    CallKey key{m.cr, !m.cr_flag};  // flag 0: the user allocated the reference
    if (!m.global() && m.cr_length > 0) e.call = key;
    log_.emit(e);
    if (m.cr_length == 0) {
        note("dummy call reference ignored");
        return;
    }
    if (m.global()) {
        on_global(d);
        return;
    }
    Call* c = find(key);
    if (c == nullptr) {
        // A SETUP with flag 1 goes to on_unknown_reference, which only notes it.
        if (m.type == uint8_t(MsgType::Setup) && !m.cr_flag) {
            on_setup(d);
        } else {
            on_unknown_reference(d);
        }
        return;
    }
    if (!d.known_type) {
        send_status(c, key, cause::kMessageTypeUnknown);
        return;
    }
    // A mandatory IE of this message type that appears in d.invalid sets bad_mandatory.
    const q931::MessageRow* row = q931::find_message(m.type);
    bool bad_mandatory = false;
    for (const auto& a : row->ies)
        if (a.mandatory && std::find(d.invalid.begin(), d.invalid.end(), a.id) != d.invalid.end()) bad_mandatory = true;
    // Clearing messages are handled even with missing or bad IEs, so the user can always tear a
    // call down. h_disconnect supplies a cause when none arrived.
    bool clearing = m.type == uint8_t(MsgType::Disconnect) || m.type == uint8_t(MsgType::Release) ||
                    m.type == uint8_t(MsgType::ReleaseComplete);
    if ((!d.missing.empty() || bad_mandatory) && !clearing) {
        // Missing IEs take precedence: any missing mandatory IE gives the mandatory-missing cause,
        // and otherwise the cause is invalid contents.
        send_status(c, key, d.missing.empty() ? cause::kInvalidContents : cause::kMandatoryMissing);
        return;
    }
    // The first matching row wins. For example, DISCONNECT in N19 hits the h_ignore row before the
    // general DISCONNECT row.
    for (const Row& r : kRows) {
        if (uint8_t(r.type) == m.type && (r.states >> unsigned(c->info.state) & 1)) {
            (this->*r.handler)(*c, d);
            return;
        }
    }
    // No row matched, so the message is incompatible with the state and the reply is STATUS with
    // the variant's cause.
    send_status(c, key, profile_->incompatible_state_cause);
}

void IsdnNetworkCalls::on_unknown_reference(const q931::Decoded& d)
{
    const q931::Message& m = d.msg;
    CallKey key{m.cr, !m.cr_flag};
    // RELEASE COMPLETE is never answered. A STATUS gets RELEASE COMPLETE only if it reports a
    // non-null state. STATUS ENQUIRY gets a null-state STATUS. Anything else gets RELEASE COMPLETE
    // with the invalid-call-reference cause.
    switch (MsgType(m.type)) {
    case MsgType::ReleaseComplete: return;
    case MsgType::Setup: note("SETUP with the flag of a network reference ignored"); return;
    case MsgType::Status:
        if (m.call_state && *m.call_state != 0) send_release_complete(key, cause::kNotCompatibleWithState);
        return;
    case MsgType::StatusEnquiry: send_status(nullptr, key, cause::kStatusEnquiryResponse); return;
    default: send_release_complete(key, cause::kInvalidCallReference); return;
    }
}

// Checks run in order: bearer present and valid, channel IE valid, then the choice of channel. The
// key is marked user-originated because the user allocated the reference.
void IsdnNetworkCalls::on_setup(const q931::Decoded& d)
{
    const q931::Message& m = d.msg;
    CallKey key{m.cr, true};
    auto bad = [&](uint8_t id) { return std::find(d.invalid.begin(), d.invalid.end(), id) != d.invalid.end(); };
    if (!m.bearer || bad(q931::ie::kBearer)) {
        send_release_complete(key, m.bearer || bad(q931::ie::kBearer) ? cause::kInvalidContents : cause::kMandatoryMissing);
        return;
    }
    if (bad(q931::ie::kChannelId)) {
        send_release_complete(key, cause::kInvalidContents);
        return;
    }
    int ch = -1;
    // A requested channel that does not exist is refused. A free one is taken. A busy one is
    // refused if it was exclusive or the variant cannot change channels; otherwise the lowest free
    // channel is used, for example 1 if channel 5 was preferred and busy.
    if (m.channel && m.channel->channel) {  // no channel identification: any channel
        unsigned want = *m.channel->channel;
        if (!is_bearer_channel(want)) {
            send_release_complete(key, 82);  // identified channel does not exist
            return;
        }
        if (find_channel(want) == nullptr) {
            ch = int(want);
        } else if (m.channel->exclusive || !profile_->may_change_channel) {
            send_release_complete(key, cause::kChannelUnavailable);
            return;
        }
    }
    if (ch < 0) ch = free_channel();
    if (ch < 0) {
        send_release_complete(key, cause::kNoCircuit);
        return;
    }
    Call& c = add_call(key, unsigned(ch));
    c.info.bearer = *m.bearer;
    if (m.called) c.info.called = m.called->digits;
    if (m.calling) c.info.calling = m.calling->digits;
    // The call enters N1 before routing. If route_back handles the call, the answer policy does
    // not run.
    set_state(c, NetState::CallInitiated);
    if (route_back(c)) return;
    run_policy(c);
}

// A call to one of the adapter's own numbers: offered back to the adapter on a free
// channel. No free channel (or no link): the caller hears "no circuit".
bool IsdnNetworkCalls::route_back(Call& c)
{
    const auto& own = cfg_.adapter_numbers;
    // Applies only when the called number exactly equals one of the configured adapter numbers.
    if (c.info.called.empty() || std::find(own.begin(), own.end(), c.info.called) == own.end()) return false;
    // Sends CALL PROCEEDING before looking for a channel, for variants that use it.
    if (profile_->call_proceeding) proceed(c.info.key);
    // The caller's record already holds its channel, so the channel offered back is a different
    // one.
    int ch = free_channel();
    std::optional<CallKey> back;
    if (ch >= 0) back = offer_call(unsigned(ch), c.info.called, c.info.calling, c.info.bearer);
    // The caller is looked up again by key; if its record no longer exists, there is nothing left
    // to do.
    Call* caller = find(c.info.key);
    if (caller == nullptr) return true;
    if (!back) {
        note("call to the adapter's own number " + c.info.called + ": no channel to offer it on");
        send_disconnect(*caller, cause::kNoCircuit);
        return true;
    }
    // Fetches the record that offer_call just made.
    Call& called = calls_[*back];
    note("call to the adapter's own number " + c.info.called + " routed back on channel " + std::to_string(ch));
    // The legs point at each other, so clearing either one clears the other through
    // clear_other_leg.
    caller->other_leg = *back;
    called.other_leg = caller->info.key;
    caller->info.routed_back = called.info.routed_back = true;
    counters_.routed_back++;
    return true;
}

// One leg is cleared: the other is cleared towards the adapter too (once).
void IsdnNetworkCalls::clear_other_leg(Call& c, uint8_t value)
{
    if (!c.other_leg) return;
    CallKey key = *c.other_leg;
    // Both links are reset before clear_call. When clearing the other leg reaches clear_other_leg
    // again, it finds no link and stops, so the clearing does not bounce back.
    c.other_leg.reset();
    Call* other = find(key);
    if (other == nullptr) return;
    other->other_leg.reset();
    // clear_call picks RELEASE COMPLETE or DISCONNECT by the other leg's state, and does nothing
    // if that leg is already clearing or the link is down.
    clear_call(key, value);
}

unsigned IsdnNetworkCalls::routed_back_up() const
{
    unsigned legs = 0;
    for (const auto& [key, c] : calls_) {
        if (!c.other_leg || c.info.state != NetState::Active) continue;
        const auto other = calls_.find(*c.other_leg);
        if (other != calls_.end() && other->second.info.state == NetState::Active) legs++;
    }
    // Each active pair is counted once from each leg, so the total is halved: two active pairs
    // give 4 legs, which gives 2.
    return legs / 2;
}

// The B-channel bytes of a call routed back cross from one leg's channel to the other's
// while both legs are active (a frame on several channels: in the order of the channels).
void IsdnNetworkCalls::bridge(uint32_t channels, const std::vector<uint8_t>& frame)
{
    // Visits the set bits lowest first: rest &= rest - 1 clears the lowest bit and countr_zero
    // gives its index. For example, 0b1010 visits channel 1, then channel 3. A frame crosses only
    // when both legs are Active.
    for (uint32_t rest = channels; rest != 0; rest &= rest - 1) {
        const Call* c = on_channel_[unsigned(std::countr_zero(rest))];
        if (c == nullptr || !c->other_leg || c->info.state != NetState::Active) continue;
        const Call* other = find(*c->other_leg);
        if (other == nullptr || other->info.state != NetState::Active || other->info.channel >= 32) continue;
        // Sends one single-bit channel mask per forwarded frame. The guard above keeps the shift
        // below 32.
        line_.frame_to_adapter(1u << other->info.channel, frame);
    }
}

void IsdnNetworkCalls::schedule_step(Call& c, plat::VTime dt, std::function<void(Call&)> step)
{
    CallKey key = c.info.key;
    // Each call has one policy timer, so a new step replaces any pending one. A step runs only if
    // the record still exists, and it gets the record found fresh.
    c.policy_timer.start(host_.sched, dt, [this, key, step] {
        if (Call* c = find(key)) step(*c);
    });
}

void IsdnNetworkCalls::run_policy(Call& c)
{
    // A per-call policy function, when set, overrides the fixed policy. Manual leaves the answers
    // to scripting. Reject answers with RELEASE COMPLETE carrying the policy cause.
    AnswerPolicy p = policy_fn_ ? policy_fn_(c.info) : policy_;
    using Act = AnswerPolicy::Action;
    if (p.action == Act::Manual) return;
    if (p.action == Act::Reject) {
        send_release_complete(c.info.key, p.cause);
        drop(c, "rejected by policy");
        return;
    }
    if (profile_->call_proceeding) proceed(c.info.key);
    switch (p.action) {
    case Act::Connect:
        // Alerts after alert_after, then connects after the remaining time. With alert_after 2 and
        // connect_after 5, alerting happens at 2 and connecting at 5. If connect_after is no more
        // than alert_after, the delay is 0 and the call connects right after alerting.
        schedule_step(c, p.alert_after, [this, p](Call& c) {
            alert(c.info.key);
            schedule_step(c, p.connect_after > p.alert_after ? p.connect_after - p.alert_after : 0,
                          [this](Call& c) { connect(c.info.key); });
        });
        break;
    case Act::NoAnswer:
        schedule_step(c, p.alert_after, [this, p](Call& c) {
            alert(c.info.key);
            // Unlike connect_after, no_answer_after counts from the alert and not from the SETUP.
            schedule_step(c, p.no_answer_after, [this](Call& c) { send_disconnect(c, cause::kNoAnswer); });
        });
        break;
    case Act::Busy:
        // Busy sends DISCONNECT with user busy after alert_after, with no alerting first.
        schedule_step(c, p.alert_after, [this](Call& c) { send_disconnect(c, cause::kUserBusy); });
        break;
    default: break;
    }
}

void IsdnNetworkCalls::on_global(const q931::Decoded& d)
{
    const q931::Message& m = d.msg;
    if (m.type == uint8_t(MsgType::Restart) && !m.cr_flag) {
        // A RESTART with no class gives the mandatory-missing cause. A class-0 RESTART with no
        // channel gives invalid contents.
        if (!m.restart_class || (m.restart_class == 0 && !(m.channel && m.channel->channel))) {
            send_status(nullptr, {0, true}, m.restart_class ? cause::kMandatoryMissing : cause::kInvalidContents);
            return;
        }
        // Class 0 drops only the call on the named channel; any other class drops every call. The
        // acknowledgement echoes the channel and class.
        if (*m.restart_class == 0) {
            if (Call* c = find_channel(*m.channel->channel)) drop(*c, "RESTART from the user");
        } else {
            while (!calls_.empty()) drop(calls_.begin()->second, "RESTART from the user");
        }
        q931::Message ack = q931::make(MsgType::RestartAcknowledge, 0, true);
        ack.channel = m.channel;
        ack.restart_class = m.restart_class;
        queue_message(ack);
        return;
    }
    if (m.type == uint8_t(MsgType::RestartAcknowledge)) {
        // An acknowledgement stops the network's T316 only while a restart is pending.
        if (restart_.active) {
            restart_.timer.stop(host_.sched);
            restart_.active = false;
            note("RESTART acknowledged");
        } else {
            note("RESTART ACKNOWLEDGE without a RESTART");
        }
        return;
    }
    // Any other global message except STATUS is answered with STATUS and the
    // invalid-call-reference cause. A STATUS is never answered.
    if (m.type != uint8_t(MsgType::Status)) send_status(nullptr, {0, !m.cr_flag}, cause::kInvalidCallReference);
}

void IsdnNetworkCalls::h_proceeding(Call& c, const q931::Decoded&)
{
    // Stops T303 and moves to N9. No timer is restarted here.
    c.timer.stop(host_.sched);
    set_state(c, NetState::IncomingProceeding);
}

void IsdnNetworkCalls::h_alerting(Call& c, const q931::Decoded&)
{
    c.timer.stop(host_.sched);
    set_state(c, NetState::CallReceived);
    // For the callee leg of a call routed back, the caller leg is alerted too.
    if (c.other_leg) alert(*c.other_leg);
}

void IsdnNetworkCalls::h_connect(Call& c, const q931::Decoded&)
{
    // The CONNECT is acknowledged at once and the call becomes Active. For a call routed back, the
    // caller leg is then connected.
    c.timer.stop(host_.sched);
    send_call(c, msg_for(c, MsgType::ConnectAcknowledge));
    set_state(c, NetState::Active);
    if (c.other_leg) {
        counters_.routed_back_connected++;  // only the leg offered to the adapter is answered
        connect(*c.other_leg);
    }
}

// Only records the acknowledgement; the state does not change.
void IsdnNetworkCalls::h_connect_ack(Call& c, const q931::Decoded&) { c.info.connect_acknowledged = true; }

// PROGRESS stops T303 and leaves the state unchanged.
void IsdnNetworkCalls::h_progress(Call& c, const q931::Decoded&) { c.timer.stop(host_.sched); }

void IsdnNetworkCalls::h_disconnect(Call& c, const q931::Decoded& d)
{
    // When no cause arrived, the mandatory-missing cause is used. The other leg is cleared before
    // the RELEASE is sent.
    uint8_t value = d.msg.cause ? d.msg.cause->value : cause::kMandatoryMissing;
    c.info.last_cause = value;
    clear_other_leg(c, value);
    send_release(c, value);
}

void IsdnNetworkCalls::h_release(Call& c, const q931::Decoded& d)
{
    // The user's cause is kept so that drop passes it on to any other leg. The reply is a RELEASE
    // COMPLETE without a cause.
    if (d.msg.cause) c.info.last_cause = d.msg.cause->value;
    send_release_complete(c.info.key, 0);
    drop(c, "RELEASE from the user");
}

void IsdnNetworkCalls::h_release_in_release(Call& c, const q931::Decoded& d)
{
    // Both sides sent RELEASE, so the record goes without a RELEASE COMPLETE.
    if (d.msg.cause) c.info.last_cause = d.msg.cause->value;
    drop(c, "RELEASE collision");
}

void IsdnNetworkCalls::h_release_complete(Call& c, const q931::Decoded& d)
{
    // The user's cause is kept for the other leg's clearing.
    if (d.msg.cause) c.info.last_cause = d.msg.cause->value;
    drop(c, "RELEASE COMPLETE from the user");
}

void IsdnNetworkCalls::h_status_enquiry(Call& c, const q931::Decoded&)
{
    // The reply reports this call's current network state.
    send_status(&c, c.info.key, cause::kStatusEnquiryResponse);
}

void IsdnNetworkCalls::h_status(Call& c, const q931::Decoded& d)
{
    if (d.msg.cause) c.info.last_cause = d.msg.cause->value;
    // A user reporting the null state ends the call. Any other mismatch is only noted, and the
    // states are not reconciled.
    if (d.msg.call_state && *d.msg.call_state == 0) {
        drop(c, "the user reports the null state");
        return;
    }
    note("STATUS: user state " + std::to_string(d.msg.call_state.value_or(0)) + ", ours " + net_state_name(c.info.state));
}

void IsdnNetworkCalls::h_information(Call& c, const q931::Decoded& d)
{
    // Overlap digits are appended: "12" followed by INFORMATION carrying "34" gives "1234".
    // Routing and the answer policy have already run and are not repeated.
    if (d.msg.called) c.info.called += d.msg.called->digits;
}

// Serves table rows whose messages are accepted without any effect.
void IsdnNetworkCalls::h_ignore(Call&, const q931::Decoded&) {}

}  // namespace sim
