/*
 * Simulates a far-end modem on each of 32 B channels, speaking to the adapter only through line
 * frames whose first byte is the signal kind, followed by a speed or by data. A channel goes from
 * Off to Listening when a far end puts it on: directly, by following network call states, or by
 * polling the robbed-bit far end every 10 ms. It goes from Listening to Connected after a delayed
 * reply to a carrier it heard. Frames from the line fan out to every channel in their mask that is
 * not Off, and heard acts on each kind. Callbacks given to the line and the network hold a weak
 * pointer to self_, which the destructor resets, so they do nothing once the peer is gone. One
 * spare buffer is reused for data frames sent and heard.
 */
#include "sim/far/modem_peer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "sim/far/isdn_network.h"
#include "sim/far/robbed_bit.h"

namespace sim {

namespace modem_line {

// The speed goes low byte first: 33600 (0x8340) gives 40 83 00 00 after the kind.
std::vector<uint8_t> carrier(Kind kind, uint32_t speed)
{
    return {uint8_t(kind), uint8_t(speed), uint8_t(speed >> 8), uint8_t(speed >> 16), uint8_t(speed >> 24)};
}

// Empty input gives a one-byte frame; heard accepts it, but echo skips it.
std::vector<uint8_t> data(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> f(1 + bytes.size());
    f[0] = kData;
    std::copy(bytes.begin(), bytes.end(), f.begin() + 1);
    return f;
}

std::vector<uint8_t> carrier_off() { return {kCarrierOff}; }

// A carrier offering speed 0 reads the same as a non-carrier, and heard ignores it.
uint32_t speed_of(const std::vector<uint8_t>& f)
{
    if (f.size() != 5 || (f[0] != kAnswerTone && f[0] != kCallingCarrier)) return 0;
    return uint32_t(f[1]) | uint32_t(f[2]) << 8 | uint32_t(f[3]) << 16 | uint32_t(f[4]) << 24;
}

}  // namespace modem_line

// The line callback captures a weak pointer to self_, so frames arriving after destruction are
// dropped before `this` is used.
ModemPeer::ModemPeer(plat::Scheduler& sched, Line& line, Config config)
    : sched_(sched), line_(line), cfg_(config), self_(std::make_shared<ModemPeer*>(this))
{
    line_.on_frame_from_adapter([alive = std::weak_ptr<ModemPeer*>(self_), this](uint32_t channels, const std::vector<uint8_t>& f) {
        if (!alive.expired()) from_line(channels, f);
    });
}

ModemPeer::~ModemPeer()
{
    // Reset first so every weak pointer held by callbacks expires; then pending replies and the
    // poll are cancelled.
    self_.reset();
    for (auto& c : ch_) cancel(c);
    if (watch_) sched_.cancel(watch_);
}

void ModemPeer::cancel(Channel& c)
{
    if (c.reply) sched_.cancel(c.reply);
    c.reply = 0;
}

// Only from Off, so calls counts put-ons, not repeats on a channel already on.
void ModemPeer::put_on(unsigned channel)
{
    Channel& c = ch_.at(channel);
    if (c.state != State::Off) return;
    c.state = State::Listening;
    c.calls++;
    c.connected_this_call = false;
}

void ModemPeer::take_off(unsigned channel)
{
    Channel& c = ch_.at(channel);
    // A pending reply is cancelled so a carrier heard just before cannot connect the channel
    // later; speed and counters are kept.
    cancel(c);
    c.state = State::Off;
    c.calling = false;
}

void ModemPeer::follow(IsdnNetworkSide& net, std::function<bool(const CallInfo&)> which)
{
    std::weak_ptr<ModemPeer*> weak = self_;
    // Each follow call keeps its own map of the calls it put the modem on, owned by the callback;
    // only those are taken off.
    auto active = std::make_shared<std::map<CallKey, unsigned>>();
    IsdnNetworkSide* n = &net;
    net.on_event([weak, active, n, which](const IsdnEvent& e) {
        auto s = weak.lock();
        if (!s || e.kind != IsdnEvent::Kind::CallState || !e.call) return;
        if (e.state == NetState::Active) {
            auto info = n->call(*e.call);
            // A call the network routes back to the adapter has the adapter at both ends.
            if (!info || info->channel >= kChannels || info->routed_back || (which && !which(*info))) return;
            (*active)[*e.call] = info->channel;
            (*s)->put_on(info->channel);
            return;
        }
        // Any other state event for a followed call means it left Active: off the channel, and
        // forgotten.
        auto it = active->find(*e.call);
        if (it == active->end()) return;
        (*s)->take_off(it->second);
        active->erase(it);
    });
}

void ModemPeer::follow(RobbedBitFarEnd& far_end)
{
    // One far end is watched: a second call replaces it, and the poll is armed only once.
    robbed_bit_ = &far_end;
    if (!watch_) watch_robbed_bit();
}

void ModemPeer::watch_robbed_bit()
{
    // Matches each channel to its robbed-bit state, then re-arms; watch_ holds the pending event
    // for the destructor.
    watch_ = sched_.after(plat::ms(10), [this] {
        watch_ = 0;
        for (unsigned k = 0; k < kChannels; ++k) {
            bool up = robbed_bit_->state(k) == RobbedBitFarEnd::State::Connected;
            if (up && ch_[k].state == State::Off) put_on(k);
            if (!up && ch_[k].state != State::Off) take_off(k);
        }
        watch_robbed_bit();
    });
}

void ModemPeer::originate(unsigned channel)
{
    Channel& c = ch_.at(channel);
    // put_on does nothing on a channel already on, yet the calling carrier is still sent; calling
    // lets an answer tone connect even when cfg_.answers is false.
    put_on(channel);
    c.calling = true;
    to_line(channel, modem_line::carrier(modem_line::kCallingCarrier, cfg_.speed));
}

bool ModemPeer::hang_up(unsigned channel)
{
    Channel& c = ch_.at(channel);
    if (c.state != State::Connected) return false;
    // Back to Listening, not Off: the channel stays on the call and may connect again.
    c.state = State::Listening;
    c.calling = false;
    to_line(channel, modem_line::carrier_off());
    return true;
}

bool ModemPeer::send(unsigned channel, const std::vector<uint8_t>& bytes)
{
    if (ch_.at(channel).state != State::Connected) return false;
    std::vector<uint8_t> f = take_buffer();
    f.push_back(modem_line::kData);
    f.insert(f.end(), bytes.begin(), bytes.end());
    to_line(channel, f);
    give_back(std::move(f));
    return true;
}

// A buffer kept from an earlier frame (one in use stays with its user: a frame sent or
// heard may lead to another before it is given back).
std::vector<uint8_t> ModemPeer::take_buffer()
{
    // The swap leaves spare_ empty, so a nested take during to_line or the sink gets a fresh
    // vector.
    std::vector<uint8_t> b;
    b.swap(spare_);
    return b;
}

void ModemPeer::give_back(std::vector<uint8_t>&& buffer)
{
    // Clearing keeps the capacity; the swap drops whatever spare_ held.
    buffer.clear();
    spare_.swap(buffer);
}

void ModemPeer::from_line(uint32_t channels, const std::vector<uint8_t>& frame)
{
    if (frame.empty()) return;
    static_assert(kChannels == 32);
    // Clearing the lowest set bit each round visits channels lowest first: mask 0b1010 gives 1,
    // then 3.
    for (uint32_t rest = channels; rest != 0; rest &= rest - 1) {
        const unsigned k = unsigned(std::countr_zero(rest));
        if (ch_[k].state != State::Off) heard(k, frame);
    }
}

// What the modem on channel k hears from the adapter's modem.
void ModemPeer::heard(unsigned k, const std::vector<uint8_t>& frame)
{
    Channel& c = ch_[k];
    uint32_t offered = modem_line::speed_of(frame);
    switch (frame[0]) {
    case modem_line::kAnswerTone:
    case modem_line::kCallingCarrier: {
        if (offered == 0) return;
        // The adapter's modem answers our call, or calls us.
        bool they_call = frame[0] == modem_line::kCallingCarrier;
        // A repeated carrier while connected or while a reply is pending schedules no second
        // reply.
        if (c.state == State::Connected || c.reply != 0) return;
        if (they_call && !cfg_.answers) return;
        if (!they_call && !c.calling && !cfg_.answers) return;
        // The adapter offering 56000 against our 33600 connects at 33600.
        uint32_t speed = std::min(offered, cfg_.speed);
        // The reply sends the other carrier (answer tone to a calling carrier, and the reverse);
        // connects counts each connection, calls_connected once per put-on.
        c.reply = sched_.after(cfg_.reply_after, [this, k, they_call, speed] {
            Channel& ch = ch_[k];
            ch.reply = 0;
            if (ch.state == State::Off) return;
            to_line(k, modem_line::carrier(they_call ? modem_line::kAnswerTone : modem_line::kCallingCarrier, speed));
            ch.state = State::Connected;
            ch.speed = speed;
            ch.connects++;
            if (!ch.connected_this_call) ch.calls_connected++;
            ch.connected_this_call = true;
        });
        return;
    }
    case modem_line::kData:
        if (c.state != State::Connected) return;
        // The sink sees a reused buffer that is valid only during its call; without a sink, frames
        // are kept, bounded.
        if (data_sink_) {
            std::vector<uint8_t> bytes = take_buffer();
            bytes.assign(frame.begin() + 1, frame.end());
            data_sink_(k, bytes);
            give_back(std::move(bytes));
        } else plat::push_bounded(c.received, std::vector<uint8_t>(frame.begin() + 1, frame.end()), received_limit_);
        // The echo is the whole frame, kind byte included.
        if (cfg_.echo && frame.size() > 1) to_line(k, frame);
        return;
    case modem_line::kCarrierOff:
        // A hangup counts only when connected; a channel still on stays on as Listening.
        cancel(c);
        if (c.state == State::Connected) c.hangups_heard++;
        if (c.state != State::Off) c.state = State::Listening;
        c.calling = false;
        return;
    default:
        return;
    }
}

}  // namespace sim
