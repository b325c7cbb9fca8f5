/*
 * Simulates the far end of a robbed-bit trunk as a state machine for each channel, driven from
 * three sides: the actions seize, answer and clear; a sampler that debounces the adapter's bits;
 * and the line's condition callback. sample() reruns every `sample` period and reads tx_robbed. It
 * turns lasting changes into adapter_changed() calls and checks timeouts through check_timed(),
 * while send() writes our bits into rx_robbed. Every event passes through note(), which logs it
 * and then calls advance_script(). A running script therefore moves on in the same call that
 * recorded the event it was waiting for.
 */
#include "sim/far/robbed_bit.h"
#include "platform/host/history.h"

#include <sstream>

namespace sim {

const char* RobbedBitFarEnd::name(Event e)
{
    switch (e) {
    case Event::Seized: return "Seized";
    case Event::Winked: return "Winked";
    case Event::Answered: return "Answered";
    case Event::Cleared: return "Cleared";
    case Event::Abandoned: return "Abandoned";
    case Event::SignalLost: return "SignalLost";
    case Event::AdapterSeized: return "AdapterSeized";
    case Event::AdapterWink: return "AdapterWink";
    case Event::AdapterAnswered: return "AdapterAnswered";
    case Event::AdapterCleared: return "AdapterCleared";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

RobbedBitFarEnd::RobbedBitFarEnd(plat::Scheduler& sched, Line& line, Protocol protocol, Timing timing)
    : sched_(sched), line_(line), protocol_(protocol), timing_(timing), self_(std::make_shared<RobbedBitFarEnd*>(this))
{
    // The listener holds only a weak pointer, and the destructor resets self_ first, so a
    // condition change after destruction does nothing.
    std::weak_ptr<RobbedBitFarEnd*> weak = self_;
    line_.on_condition([weak] {
        if (auto s = weak.lock()) (*s)->on_condition();
    });
    for (unsigned k = 0; k < kChannels; k++) {
        send(k, false);
        // The debounce clocks start at construction, so the first `hit` window counts from here.
        ch_[k].raw_since = ch_[k].level_since = sched_.now();
    }
    // Only one sample event is pending at a time: each sample() schedules the next, and the
    // destructor cancels it.
    sample_event_ = sched_.after(timing_.sample, [this] { sample(); });
}

RobbedBitFarEnd::~RobbedBitFarEnd()
{
    self_.reset();
    sched_.cancel(sample_event_);
    sched_.cancel(pause_event_);
    for (auto& c : ch_) sched_.cancel(c.wink_event);
}

void RobbedBitFarEnd::note(unsigned k, Event e)
{
    // Logging comes before advance_script() so that an Await step finds this record.
    plat::push_bounded(log_, Record{sched_.now(), k, e});
    advance_script();
}

size_t RobbedBitFarEnd::count(unsigned channel, Event e) const
{
    size_t n = 0;
    for (const auto& r : log_) n += r.channel == channel && r.event == e;
    return n;
}

plat::VTime RobbedBitFarEnd::first(unsigned channel, Event e, plat::VTime from) const
{
    for (const auto& r : log_)
        if (r.channel == channel && r.event == e && r.time >= from) return r.time;
    return 0;
}

// ---- actions ----

bool RobbedBitFarEnd::seizable(unsigned k) const
{
    if (k >= kChannels || ch_[k].state != State::Idle) return false;
    // guarded is false until a call has cleared, so a fresh channel can be seized at once.
    // Example: idle_guard of 11000 ms and a clear at 5 s make the channel seizable from 16 s.
    return !ch_[k].guarded || sched_.now() - ch_[k].idle_since >= timing_.idle_guard;
}

void RobbedBitFarEnd::to_idle(Channel& c)
{
    c.state = State::Idle;
    c.guarded = true;
    c.idle_since = sched_.now();
}

bool RobbedBitFarEnd::seize(unsigned k)
{
    if (!seizable(k)) return false;
    send(k, true);
    // Wink start waits in Calling for the adapter's wink; the other protocols await the answer
    // directly.
    ch_[k].state = protocol_ == Protocol::Wink ? State::Calling : State::AwaitAnswer;
    ch_[k].wink_seen_off = false;
    ch_[k].seized_at = sched_.now();
    note(k, Event::Seized);
    return true;
}

bool RobbedBitFarEnd::answer(unsigned k)
{
    if (k >= kChannels || ch_[k].state != State::Called) return false;
    // Cancelled so a pending wink callback cannot drive the bits after the answer.
    sched_.cancel(ch_[k].wink_event);
    ch_[k].wink_event = 0;
    send(k, true);
    ch_[k].state = State::Connected;
    note(k, Event::Answered);
    return true;
}

bool RobbedBitFarEnd::clear(unsigned k)
{
    if (k >= kChannels || ch_[k].state == State::Idle || ch_[k].state == State::Clearing) return false;
    sched_.cancel(ch_[k].wink_event);
    ch_[k].wink_event = 0;
    send(k, false);
    // While the adapter is still off-hook, the channel waits in Clearing for its on-hook;
    // otherwise it goes idle at once.
    if (ch_[k].level_off) ch_[k].state = State::Clearing;
    else to_idle(ch_[k]);
    note(k, Event::Cleared);
    return true;
}

void RobbedBitFarEnd::start_wink(unsigned k)
{
    // Two timers: off-hook after wink_delay, then on-hook after wink_length unless answered
    // meanwhile. With the defaults, the wink runs from 100 ms to 300 ms after the seizure was
    // recognised.
    ch_[k].wink_event = sched_.after(timing_.wink_delay, [this, k] {
        if (ch_[k].state != State::Called) return;
        send(k, true);
        note(k, Event::Winked);
        ch_[k].wink_event = sched_.after(timing_.wink_length, [this, k] {
            ch_[k].wink_event = 0;
            if (ch_[k].state == State::Called) send(k, false);
        });
    });
}

// ---- watching the adapter ----

void RobbedBitFarEnd::sample()
{
    plat::VTime now = sched_.now();
    for (unsigned k = 0; k < kChannels; k++) {
        Channel& c = ch_[k];
        // Only the low four bits (A, B, C, D) are compared.
        uint8_t bits = line_.tx_robbed[k] & 0x0F;
        // Only the two hook patterns count; anything else keeps the last judgement.
        if (bits == kOffHook || bits == kOnHook) {
            bool off = bits == kOffHook;
            if (off != c.raw_off) {
                c.raw_off = off;
                c.raw_since = now;
            }
        }
        // The level follows the raw bits only once they have held for `hit`, and level_since takes
        // the moment of the raw change. Example: raw goes off at 10 ms with a hit of 20 ms, so the
        // level flips at the 30 ms sample with level_since at 10 ms.
        if (c.raw_off != c.level_off && now - c.raw_since >= timing_.hit) {
            c.level_off = c.raw_off;
            c.level_since = c.raw_since;
            adapter_changed(k, c.level_off);
        }
        check_timed(k, now);
    }
    sample_event_ = sched_.after(timing_.sample, [this] { sample(); });
}

void RobbedBitFarEnd::adapter_changed(unsigned k, bool off)
{
    Channel& c = ch_[k];
    switch (c.state) {
    case State::Idle:
        // An on-hook on an idle channel changes nothing.
        if (!off) break;
        c.state = State::Called;
        note(k, Event::AdapterSeized);
        if (protocol_ == Protocol::Wink) start_wink(k);
        break;
    case State::Calling:  // wink start: off-hook begins the wink, on-hook ends it
        if (off) {
            c.wink_seen_off = true;
        } else if (c.wink_seen_off) {
            c.state = State::AwaitAnswer;
            note(k, Event::AdapterWink);
        }
        break;
    case State::AwaitAnswer:
        if (!off) break;
        c.state = State::Connected;
        note(k, Event::AdapterAnswered);
        break;
    case State::Clearing:
        if (off) break;
        to_idle(c);
        note(k, Event::AdapterCleared);
        break;
    case State::Called:
    case State::Connected: break;  // an on-hook counts once it has lasted clear_hold
    }
}

// A loss of signal ends every call on the line: ours and the adapter's go idle, on-hook.
void RobbedBitFarEnd::on_condition()
{
    // Only a loss acts; the signal's return leaves every channel as it is.
    if (line_.condition().signal) return;
    for (unsigned k = 0; k < kChannels; k++) {
        Channel& c = ch_[k];
        // Idle channels get no SignalLost record.
        if (c.state == State::Idle) continue;
        sched_.cancel(c.wink_event);
        c.wink_event = 0;
        send(k, false);
        to_idle(c);
        note(k, Event::SignalLost);
    }
}

void RobbedBitFarEnd::check_timed(unsigned k, plat::VTime now)
{
    Channel& c = ch_[k];
    switch (c.state) {
    case State::Calling:
    case State::AwaitAnswer:
        // abandon counts from seized_at, both before and after a wink; 0 turns it off.
        if (timing_.abandon != 0 && now - c.seized_at >= timing_.abandon) {
            send(k, false);
            to_idle(c);
            note(k, Event::Abandoned);
            return;
        }
        // Strictly longer than wink_max: a pulse of exactly wink_max can still be a wink.
        if (c.state == State::Calling && c.level_off && now - c.level_since > timing_.wink_max) {
            // An off-hook too long for a wink: the adapter answered without winking.
            c.state = State::Connected;
            note(k, Event::AdapterAnswered);
        }
        return;
    case State::Called:
    case State::Connected:
        // clear_hold counts from level_since, the start of the on-hook. On a Called channel, this
        // means the adapter has withdrawn its seizure before our answer.
        if (!c.level_off && now - c.level_since >= timing_.clear_hold) {
            sched_.cancel(c.wink_event);
            c.wink_event = 0;
            send(k, false);
            to_idle(c);
            note(k, Event::AdapterCleared);
        }
        return;
    case State::Idle:
    case State::Clearing:
        return;
    }
}

// ---- script ----

void RobbedBitFarEnd::run(std::vector<Step> script)
{
    // A pause or deadline left from an earlier script must not resume this one.
    sched_.cancel(pause_event_);
    script_ = std::move(script);
    script_pos_ = 0;
    failure_.clear();
    step_began_ = sched_.now();
    advance_script();
}

void RobbedBitFarEnd::advance_script()
{
    while (script_pos_ < script_.size() && failure_.empty()) {
        const Step& s = script_[script_pos_];
        std::ostringstream why;
        why << "step " << script_pos_ << " on channel " << s.channel << ": ";
        switch (s.kind) {
        case Step::Seize:
        case Step::Answer:
        case Step::Clear: {
            // The action's own note re-enters here; move on first.
            Step::Kind kind = s.kind;
            unsigned channel = s.channel;
            script_pos_++;
            step_began_ = sched_.now();
            // A successful action's note has already run the following steps through a nested
            // advance_script(), so this call returns instead of looping again. A refused action
            // logs nothing, and the failure stops the script.
            bool ok = kind == Step::Seize ? seize(channel) : kind == Step::Answer ? answer(channel) : clear(channel);
            if (!ok) {
                why << "the action is not possible in this state";
                failure_ = why.str();
            }
            return;
        }
        case Step::Pause:
            // A timer is already scheduled, and re-entries from note() must not add another.
            if (pause_event_ != 0 && sched_.pending(pause_event_)) return;
            // The pause counts from step_began_. For example, 500 ms from a step begun at 2 s
            // schedules the timer at 2.5 s.
            if (sched_.now() - step_began_ < s.time) {
                pause_event_ = sched_.at(step_began_ + s.time, [this] {
                    pause_event_ = 0;
                    advance_script();
                });
                return;
            }
            break;
        case Step::Await:
            // Only records at or after step_began_ count, so an earlier occurrence does not
            // satisfy the step.
            if (first(s.channel, s.event, step_began_) == 0) {
                if (sched_.now() - step_began_ >= s.time) {
                    why << "no " << name(s.event) << " within " << s.time / 1000 << " ms";
                    failure_ = why.str();
                    return;
                }
                // A single deadline timer serves every re-entry while the event is awaited.
                if (pause_event_ == 0 || !sched_.pending(pause_event_))
                    pause_event_ = sched_.at(step_began_ + s.time, [this] {
                        pause_event_ = 0;
                        advance_script();
                    });
                return;
            }
            // The event arrived before the deadline, so its timer is no longer needed.
            sched_.cancel(pause_event_);
            pause_event_ = 0;
            break;
        }
        // Pause and Await reach here once finished; the next step's time counts from now.
        script_pos_++;
        step_began_ = sched_.now();
    }
}

}  // namespace sim
