// The ISDN network side's data link: layer 1 as the line reports it, the frames it sends
// (with the faults put on them) and takes in, TEI management, and the multiple-frame
// procedures of LAPD on SAPI 0.
#include "sim/far/isdn_network_link.h"

#include <algorithm>

namespace sim {

namespace {

// Sequence numbers run modulo 128, and this also folds negative differences back into range. For
// example, mod(2 - 126) is 4, and mod(130) is 2.
uint8_t mod(int v) { return uint8_t(((v % 128) + 128) % 128); }

// Layer 1 counts as up only with signal and framing present and no AIS. Any one of these failing
// takes it down.
bool layer1_up(const LineCondition& c) { return c.signal && c.framed && !c.ais; }

}  // namespace

// Gives the name used in Layer2 log events. "?" is only reached for a value outside the five
// states.
const char* l2_state_name(L2State s)
{
    switch (s) {
    case L2State::Released: return "released";
    case L2State::AwaitingEstablishment: return "awaiting establishment";
    case L2State::AwaitingRelease: return "awaiting release";
    case L2State::Established: return "multiple frame established";
    case L2State::TimerRecovery: return "timer recovery";
    }
    return "?";
}

// ---------------------------------------------------------------------------------
// The line, frames in and out

IsdnNetworkLink::IsdnNetworkLink(plat::Host& host, Line& line, const IsdnNetworkConfig& cfg, IsdnCounters& counters,
                                 IsdnLog& log)
    : host_(host),
      line_(line),
      cfg_(cfg),
      counters_(counters),
      log_(log),
      mask_(cfg.d_channel_mask != 0 ? cfg.d_channel_mask : 1u << (cfg.e1 ? 16 : 24)),
      layer1_up_(layer1_up(line.condition()))
{
    // If the line is already up at construction, the keep-up timer starts here. Otherwise
    // line_condition arms it when layer 1 comes up.
    if (layer1_up_) arm_keep_up(cfg_.keep_link_up);
}

// All four timers are stopped, because their callbacks capture this object.
IsdnNetworkLink::~IsdnNetworkLink()
{
    t200_.stop(host_.sched);
    t203_.stop(host_.sched);
    keep_up_.stop(host_.sched);
    flush_timer_.stop(host_.sched);
}

// Layer 1: frames go out and come in only while it is up; losing it releases the link.
void IsdnNetworkLink::line_condition()
{
    // Only a change of layer 1 acts. Repeated reports of the same condition do nothing.
    const bool up = layer1_up(line_.condition());
    if (up == layer1_up_) return;
    layer1_up_ = up;
    note(up ? "layer 1 up" : "layer 1 lost");
    if (up) arm_keep_up(cfg_.keep_link_up);
    if (!up) {
        // Frames still waiting out their turnaround are dropped with the line, and the user is
        // told of the release only if layer 2 was not already released.
        out_.clear();
        flush_timer_.stop(host_.sched);
        if (l2_ != L2State::Released) {
            set_l2(L2State::Released);
            released("layer 1 lost");
        }
    }
}

void IsdnNetworkLink::send_frame(std::vector<uint8_t> frame)
{
    // With layer 1 down a frame is dropped before it is counted, logged or captured.
    if (!layer1_up_) return;
    ++counters_.frames_out;
    log_.emit({IsdnEvent::Kind::FrameOut, 0, {}, {}, l2_, {}, {}, frame});
    if (pcap_ != nullptr) pcap_->write(host_.now(), true, frame, pcap_interface_);
    // The control octet's low bit is 0 only for I-frames. Frames shorter than four octets are
    // never treated as I-frames, so a fault marked i_frames_only skips them.
    bool i_frame = frame.size() >= 4 && (frame[2] & 1) == 0;
    // Only the first applicable fault is used, and it is consumed, so each queued fault hits
    // exactly one frame.
    auto f = std::find_if(faults_.begin(), faults_.end(), [i_frame](const Fault& x) { return i_frame || !x.i_frames_only; });
    if (f == faults_.end()) {
        deliver(std::move(frame));
    } else {
        FrameFault fault = f->fault;
        faults_.erase(f);
        switch (fault) {
        case FrameFault::Drop: note("fault: frame dropped"); break;
        case FrameFault::Duplicate:
            note("fault: frame duplicated");
            deliver(frame);
            deliver(std::move(frame));
            break;
        case FrameFault::Reorder:
            note("fault: frame held back");
            held_ = std::move(frame);
            return;  // goes out behind the next one
        case FrameFault::Runt:
            note("fault: frame cut to two octets");
            frame.resize(2);
            deliver(std::move(frame));
            break;
        }
    }
    // A frame held back by Reorder goes out right after the next frame that is delivered, or after
    // the next dropped one.
    if (held_) {
        auto h = std::move(*held_);
        held_.reset();
        deliver(std::move(h));
    }
}

void IsdnNetworkLink::deliver(std::vector<uint8_t> frame)
{
    // Each frame becomes due one turnaround after it is sent. A flush timer that is already
    // running is left alone, because flush re-arms itself for whatever remains.
    out_.push_back({host_.now() + cfg_.turnaround, std::move(frame)});
    if (!flush_timer_.running(host_.sched)) flush_timer_.start(host_.sched, cfg_.turnaround, [this] { flush(); });
}

void IsdnNetworkLink::withhold_acknowledgement(bool on)
{
    // Switching withholding on freezes the N(R) at the current V(R). Asking for it again while it
    // is already on keeps the first frozen value.
    if (on && !withhold_) given_nr_ = vr_;
    withhold_ = on;
}

// The N(R) a frame carries: V(R), unless acknowledgements are withheld; the answer to
// a poll always gives V(R) and ends the withholding.
uint8_t IsdnNetworkLink::nr_to_send(bool poll_answer)
{
    if (poll_answer && withhold_) {
        withhold_ = false;
        note("poll answered: acknowledgements no longer withheld");
    }
    if (!withhold_) given_nr_ = vr_;
    return given_nr_;
}

void IsdnNetworkLink::flush()
{
    // The scan stops at the first frame not yet due. Frames that are due go to the adapter in the
    // order they were queued, and the timer is re-armed for the oldest one that remains.
    size_t n = 0;
    while (n < out_.size() && out_[n].due <= host_.now()) n++;
    std::vector<Out> due(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.begin() + long(n)));
    out_.erase(out_.begin(), out_.begin() + long(n));
    if (!out_.empty()) flush_timer_.start(host_.sched, out_.front().due - host_.now(), [this] { flush(); });
    for (auto& o : due) line_.frame_to_adapter(mask_, o.frame);
}

void IsdnNetworkLink::send_u(lapd::UType type, bool command, bool pf)
{
    // Every U-frame on SAPI 0 is built with the configured TEI.
    send_frame(lapd::build_u(lapd::kSapiCallControl, command, cfg_.tei, type, pf));
}

void IsdnNetworkLink::send_s(lapd::SType type, bool command, bool pf)
{
    if (type == lapd::SType::Rej) ++counters_.rej_out;
    // A response with F=1 is the answer to a poll, so it always carries V(R) and ends any
    // withholding.
    send_frame(lapd::build_s(lapd::kSapiCallControl, command, cfg_.tei, type, nr_to_send(!command && pf), pf));
}

void IsdnNetworkLink::receive(const std::vector<uint8_t>& bytes)
{
    // Frames are counted and captured even while layer 1 is down. They are then counted as
    // ignored.
    ++counters_.frames_in;
    if (pcap_ != nullptr) pcap_->write(host_.now(), false, bytes, pcap_interface_);
    if (!layer1_up_) {
        ++counters_.ignored;
        return;
    }
    std::string why;
    auto f = lapd::parse(bytes, &why);
    if (!f) {
        ++counters_.malformed;
        log_.emit({IsdnEvent::Kind::Malformed, 0, why + ": " + hex_bytes(bytes), {}, l2_, {}, {}});
        // A frame for this link with a bad control field or length breaks the
        // multiple-frame procedure: re-establish.
        bool ours = bytes.size() >= 3 && (bytes[0] >> 2) == lapd::kSapiCallControl && (bytes[1] >> 1) == cfg_.tei &&
                    (bytes[0] & 1) == 0 && (bytes[1] & 1) == 1;
        // The frame counts as this link's only when SAPI, TEI and both address extension bits
        // match: the first octet's EA bit must be 0 and the second's 1. Only then, and only while
        // the link is up, does it force re-establishment.
        if (ours && up()) reestablish("frame error");
        return;
    }
    log_.emit({IsdnEvent::Kind::FrameIn, 0, {}, {}, l2_, {}, {}, bytes});
    if (f->sapi == lapd::kSapiManagement) {
        tei_management(*f);
        return;
    }
    if (f->sapi != lapd::kSapiCallControl || f->tei != cfg_.tei) {
        ++counters_.ignored;
        return;
    }
    switch (f->kind) {
    case lapd::Frame::Kind::I: on_i(*f); break;
    case lapd::Frame::Kind::S: on_s(*f); break;
    case lapd::Frame::Kind::U: on_u(*f); break;
    }
    // The layer above has what the frame carried once the frame is taken; its answers
    // may carry the acknowledgement.
    while (!delivered_.empty()) {
        auto info = std::move(delivered_.front());
        delivered_.erase(delivered_.begin());
        // Received information is handed up only after the frame's own procedure has run. Any
        // answers the user queues can then go out in try_send_i and carry the acknowledgement.
        user_->link_message(info);
    }
    try_send_i();
    // A separate RR or RNR is sent only if no I-frame went out carrying the N(R), and only when
    // neither withholding nor piggyback_ is set.
    if (ack_pending_ && up() && !withhold_ && !piggyback_) {
        ack_pending_ = false;
        send_s(own_busy_ ? lapd::SType::Rnr : lapd::SType::Rr, false, false);
    }
}

// TEI management: identity requests are answered with the configured TEI, unless the
// network is told to ignore them.
void IsdnNetworkLink::tei_management(const lapd::Frame& f)
{
    const auto& in = f.info;
    // Only a UI-frame to the group TEI is accepted here. It needs at least five information octets
    // and 0x0F as its first octet.
    if (f.kind != lapd::Frame::Kind::U || f.u != uint8_t(lapd::UType::Ui) || f.tei != lapd::kTeiGroup ||
        in.size() < 5 || in[0] != 0x0F) {
        ++counters_.malformed;
        log_.emit({IsdnEvent::Kind::Malformed, 0, "TEI management frame not understood", {}, l2_, {}, {}});
        return;
    }
    uint8_t type = in[3];
    if (type == 1) {  // identity request
        ++counters_.identity_requests;
        if (cfg_.ignore_identity_requests) {
            note("TEI identity request ignored");
            return;
        }
        // The answer echoes octets 1 and 2 of the request. The TEI is shifted left with its
        // extension bit set.
        std::vector<uint8_t> ans = {0x0F, in[1], in[2], 0x02, uint8_t(cfg_.tei << 1 | 1)};
        note("TEI " + std::to_string(cfg_.tei) + " assigned");
        send_frame(lapd::build_u(lapd::kSapiManagement, true, lapd::kTeiGroup, lapd::UType::Ui, false, ans));
    } else if (type == 5) {
        note("TEI check response, TEI " + std::to_string(in[4] >> 1));
    } else {
        ++counters_.ignored;
        note("TEI management message " + std::to_string(type) + " ignored");
    }
}

// ---------------------------------------------------------------------------------
// The multiple-frame procedures

void IsdnNetworkLink::set_l2(L2State s)
{
    // A state change is logged only when the state actually differs.
    if (s == l2_) return;
    l2_ = s;
    log_.emit({IsdnEvent::Kind::Layer2, 0, l2_state_name(s), {}, s, {}, {}});
}

void IsdnNetworkLink::start_t200()
{
    t200_.start(host_.sched, cfg_.t200, [this] { t200_expired(); });
}

void IsdnNetworkLink::start_t203()
{
    t203_.start(host_.sched, cfg_.t203, [this] { t203_expired(); });
}

void IsdnNetworkLink::reset_variables()
{
    // Queued pending_ messages survive this, so they go out once the link is set up again.
    // Unacknowledged frames are dropped.
    vs_ = va_ = vr_ = given_nr_ = 0;
    peer_busy_ = reject_ = ack_pending_ = false;
    unacked_.clear();
}

void IsdnNetworkLink::establish()
{
    // This acts only from released with layer 1 up. rc_ counts the SABME retries that t200_expired
    // makes.
    if (!layer1_up_ || l2_ != L2State::Released) return;
    reset_variables();
    rc_ = 0;
    send_u(lapd::UType::Sabme, true, true);
    start_t200();
    set_l2(L2State::AwaitingEstablishment);
}

void IsdnNetworkLink::release()
{
    if (!up()) return;
    rc_ = 0;
    t203_.stop(host_.sched);
    // Both queues are emptied before the DISC, so nothing queued is sent after a release.
    unacked_.clear();
    pending_.clear();
    send_u(lapd::UType::Disc, true, true);
    start_t200();
    set_l2(L2State::AwaitingRelease);
}

void IsdnNetworkLink::set_receiver_busy(bool busy)
{
    // A change is announced with an RR or RNR response only while the link is up. Otherwise it
    // just takes effect on later answers.
    if (busy == own_busy_) return;
    own_busy_ = busy;
    if (up()) send_s(busy ? lapd::SType::Rnr : lapd::SType::Rr, false, false);
}

void IsdnNetworkLink::reestablish(const char* why)
{
    ++counters_.reestablishments;
    note(std::string("re-establishing: ") + why);
    // This marks the next establishment as following a failure, so the user is told to ask after
    // its calls. It can run again while already awaiting establishment.
    after_failure_ = true;
    reset_variables();
    rc_ = 0;
    t203_.stop(host_.sched);
    send_u(lapd::UType::Sabme, true, true);
    start_t200();
    set_l2(L2State::AwaitingEstablishment);
}

void IsdnNetworkLink::established()
{
    t200_.stop(host_.sched);
    start_t203();
    set_l2(L2State::Established);
    // The flag is read and cleared before the callback, so each failure is reported to the user
    // once.
    const bool after_failure = after_failure_;
    after_failure_ = false;
    user_->link_established(after_failure);
}

void IsdnNetworkLink::arm_keep_up(plat::VTime after)
{
    // A keep_link_up of zero disables the timer. Otherwise each expiry re-arms it, and it sets up
    // the link only when released with layer 1 up.
    if (cfg_.keep_link_up == 0) return;
    keep_up_.start(host_.sched, after, [this] {
        if (!layer1_up_) return;
        if (l2_ == L2State::Released) establish();
        arm_keep_up(cfg_.keep_link_up);
    });
}

void IsdnNetworkLink::released(const char* why)
{
    // Callers set the released state before calling this. Queued and received information is
    // discarded before the user is told.
    note(std::string("layer 2 released: ") + why);
    t200_.stop(host_.sched);
    t203_.stop(host_.sched);
    unacked_.clear();
    pending_.clear();
    delivered_.clear();
    user_->link_released();
}

// N(R) must lie between V(A) and the highest N(S) sent.
bool IsdnNetworkLink::nr_valid(uint8_t nr) const { return mod(nr - va_) <= unacked_.size(); }

void IsdnNetworkLink::acknowledge(uint8_t nr)
{
    // The number of frames acknowledged is the distance from V(A) to N(R). For example, with V(A)
    // 126 and N(R) 2, four frames leave unacked_.
    unsigned n = mod(nr - va_);
    unacked_.erase(unacked_.begin(), unacked_.begin() + long(std::min<size_t>(n, unacked_.size())));
    // If a REJ rewound V(S) behind the new N(R), V(S) moves up to it.
    if (mod(vs_ - va_) < n) vs_ = nr;
    va_ = nr;
}

void IsdnNetworkLink::ack_in_established(uint8_t nr)
{
    // While the peer is busy, the timers set by RNR handling are left as they are.
    if (peer_busy_) {
        acknowledge(nr);
    } else if (nr == vs_) {
        acknowledge(nr);
        t200_.stop(host_.sched);
        start_t203();
    } else if (nr != va_) {
        acknowledge(nr);
        start_t200();
    }
}

void IsdnNetworkLink::on_u(const lapd::Frame& f)
{
    // The user's commands carry C/R 0, so the sense is the inverse of the bit.
    bool command = !f.cr;  // the user sends commands with C/R 0
    using U = lapd::UType;
    switch (U(f.u)) {
    case U::Sabme:
        if (!command) break;
        // A SABME while our DISC is out is refused with DM. A SABME while our own SABME is out is
        // a collision, and the UA completes it.
        if (l2_ == L2State::AwaitingRelease) {
            send_u(U::Dm, false, f.pf);
        } else if (l2_ == L2State::AwaitingEstablishment) {
            send_u(U::Ua, false, f.pf);  // both sides asked: the UA to ours completes it
        } else {
            if (l2_ != L2State::Released) {
                // The user may have lost its calls with the link (an adapter started again).
                note("link re-established by the user");
                after_failure_ = true;
            }
            send_u(U::Ua, false, f.pf);
            reset_variables();
            established();
        }
        return;
    case U::Disc:
        if (!command) break;
        if (l2_ == L2State::Released || l2_ == L2State::AwaitingEstablishment) {
            send_u(U::Dm, false, f.pf);
        } else if (l2_ == L2State::AwaitingRelease) {
            send_u(U::Ua, false, f.pf);
        } else {
            send_u(U::Ua, false, f.pf);
            set_l2(L2State::Released);
            released("DISC from the user");
        }
        return;
    case U::Ua:
        // A UA is accepted only as a response with F=1, and only in the two awaiting states.
        if (command || !f.pf) break;
        if (l2_ == L2State::AwaitingEstablishment) {
            reset_variables();
            established();
            return;
        }
        if (l2_ == L2State::AwaitingRelease) {
            set_l2(L2State::Released);
            released("UA to DISC");
            return;
        }
        break;
    case U::Dm:
        if (command) break;
        // A DM with F=1 ends our SABME or DISC attempt. A DM with F=0 while the link is up forces
        // re-establishment.
        if (f.pf && (l2_ == L2State::AwaitingEstablishment || l2_ == L2State::AwaitingRelease)) {
            set_l2(L2State::Released);
            released("DM from the user");
            return;
        }
        if (!f.pf && up()) {
            reestablish("DM in multiple-frame operation");
            return;
        }
        // The answer to our enquiry is DM: the user no longer has the link (an adapter
        // started again), so it is set up afresh rather than asked again until N200.
        if (f.pf && l2_ == L2State::TimerRecovery) {
            reestablish("DM answered the enquiry");
            return;
        }
        break;
    case U::Frmr:
        ++counters_.frmr_in;
        if (up()) {
            reestablish("FRMR from the user");
            return;
        }
        break;
    case U::Ui:
        note("UI on SAPI 0: " + hex_bytes(f.info));
        break;
    case U::Xid: break;
    }
    // Every case that breaks out of the switch is counted as ignored, including UI and XID.
    ++counters_.ignored;
}

// Whether an S- or I-frame goes on to the procedure: outside multiple-frame operation
// it is ignored (a poll while released is answered by DM), and an N(R) out of range sets
// the link up again.
bool IsdnNetworkLink::sequenced_frame_taken(const lapd::Frame& f, bool poll)
{
    if (!up()) {
        // Only a poll received while released is answered, with DM F=1. In the awaiting states the
        // frame is silently dropped.
        if (l2_ == L2State::Released && poll) send_u(lapd::UType::Dm, false, true);
        ++counters_.ignored;
        return false;
    }
    if (!nr_valid(f.nr)) {
        ++counters_.malformed;
        reestablish("N(R) error");
        return false;
    }
    return true;
}

void IsdnNetworkLink::on_s(const lapd::Frame& f)
{
    bool command = !f.cr;
    // The S-frame counters run before the frame is checked, so ignored frames are counted too.
    if (f.s == lapd::SType::Rr) ++counters_.rr_in;
    if (f.s == lapd::SType::Rnr) ++counters_.rnr_in;
    if (f.s == lapd::SType::Rej) ++counters_.rej_in;
    if (!sequenced_frame_taken(f, command && f.pf)) return;
    // Every accepted S-frame sets the peer's busy state: RNR marks it busy, and RR or REJ clears
    // it.
    peer_busy_ = f.s == lapd::SType::Rnr;
    if (command && f.pf) send_s(own_busy_ ? lapd::SType::Rnr : lapd::SType::Rr, false, true);
    if (l2_ == L2State::Established) {
        if (!command && f.pf) note("unsolicited F=1");
        if (f.s == lapd::SType::Rej) {
            acknowledge(f.nr);
            // Rewinding V(S) to N(R) makes try_send_i resend from unacked_[0].
            vs_ = f.nr;  // send again from N(R)
            t200_.stop(host_.sched);
            start_t203();
        } else if (f.s == lapd::SType::Rnr) {
            acknowledge(f.nr);
            // While the peer is busy, T200 replaces T203 so the peer keeps being polled.
            t203_.stop(host_.sched);
            if (!t200_.running(host_.sched)) start_t200();
        } else {
            ack_in_established(f.nr);
        }
        return;
    }
    // timer recovery: only a response with F = 1 ends it
    acknowledge(f.nr);
    if (!command && f.pf) {
        t200_.stop(host_.sched);
        // V(S) is rewound to N(R), so frames still unacknowledged are sent again once the link is
        // established.
        vs_ = f.nr;
        if (peer_busy_) {
            set_l2(L2State::Established);
            start_t200();
        } else {
            start_t203();  // established again, T203 running
            set_l2(L2State::Established);
        }
    }
}

void IsdnNetworkLink::on_i(const lapd::Frame& f)
{
    // An I-frame with a response C/R is counted as malformed. Its N(R) is not processed.
    if (f.cr) {  // I-frames are commands; from the user C/R is 0
        ++counters_.malformed;
        note("I-frame with the C/R bit of a response");
        return;
    }
    ++counters_.i_in;
    if (!sequenced_frame_taken(f, f.pf)) return;
    // While our receiver is busy, the frame is discarded without advancing V(R). Only a poll gets
    // an answer, an RNR with F=1.
    if (own_busy_) {
        if (f.pf) send_s(lapd::SType::Rnr, false, true);
    } else if (f.ns == vr_) {
        vr_ = mod(vr_ + 1);
        reject_ = false;
        delivered_.push_back(f.info);
        if (f.pf) {
            send_s(lapd::SType::Rr, false, true);
        } else {
            // Without a poll the acknowledgement is deferred until receive has passed the
            // information up.
            ack_pending_ = true;
        }
    } else if (reject_) {
        // After one REJ, later out-of-sequence frames are dropped. Only a poll gets an answer
        // until the expected frame arrives.
        if (f.pf) send_s(lapd::SType::Rr, false, true);
    } else {
        reject_ = true;
        send_s(lapd::SType::Rej, false, f.pf);
    }
    // The acknowledgement is processed whichever branch took the frame.
    if (l2_ == L2State::Established) {
        ack_in_established(f.nr);
    } else {
        acknowledge(f.nr);
    }
}

void IsdnNetworkLink::enquiry()
{
    // The enquiry is a command with P=1, and each one restarts T200.
    send_s(own_busy_ ? lapd::SType::Rnr : lapd::SType::Rr, true, true);
    start_t200();
}

void IsdnNetworkLink::t200_expired()
{
    ++counters_.t200_expiries;
    switch (l2_) {
    case L2State::AwaitingEstablishment:
    case L2State::AwaitingRelease:
        // In the awaiting states the SABME or DISC is resent up to N200 times before the link is
        // given up.
        if (rc_ < cfg_.n200) {
            rc_++;
            bool sabme = l2_ == L2State::AwaitingEstablishment;
            send_u(sabme ? lapd::UType::Sabme : lapd::UType::Disc, true, true);
            start_t200();
        } else {
            set_l2(L2State::Released);
            released("N200 retries unanswered");
        }
        break;
    case L2State::Established:
        // Leaving established via T200 counts the first enquiry as one. Recovery then
        // re-establishes once rc_ reaches N200.
        rc_ = 0;
        enquiry();
        rc_++;
        set_l2(L2State::TimerRecovery);
        break;
    case L2State::TimerRecovery:
        if (rc_ >= cfg_.n200) {
            reestablish("N200 enquiries unanswered");
        } else {
            enquiry();
            rc_++;
        }
        break;
    case L2State::Released: break;
    }
}

void IsdnNetworkLink::t203_expired()
{
    if (l2_ != L2State::Established) return;
    // Entered through T203, the count starts at zero, since this enquiry is not counted.
    rc_ = 0;
    enquiry();
    set_l2(L2State::TimerRecovery);
}

void IsdnNetworkLink::try_send_i()
{
    while (l2_ == L2State::Established && !peer_busy_) {
        // idx is the number of frames sent since V(A). When it is below unacked_.size(), V(S) was
        // rewound and the frame is resent.
        size_t idx = mod(vs_ - va_);
        const std::vector<uint8_t>* info;
        if (idx < unacked_.size()) {
            ++counters_.retransmitted;
            info = &unacked_[idx];
        } else {
            // A new message leaves pending_ only while fewer than k frames are outstanding. For
            // example, with k 7 and 10 messages queued, 7 go out and the rest wait for
            // acknowledgements.
            if (pending_.empty() || idx >= cfg_.k) break;
            unacked_.push_back(std::move(pending_.front()));
            pending_.erase(pending_.begin());
            info = &unacked_.back();
        }
        ++counters_.i_out;
        send_frame(lapd::build_i(lapd::kSapiCallControl, true, cfg_.tei, vs_, nr_to_send(false), false, *info));
        vs_ = mod(vs_ + 1);
        // Each I-frame carries N(R), which covers any pending acknowledgement.
        ack_pending_ = false;
        if (!t200_.running(host_.sched)) {
            t203_.stop(host_.sched);
            start_t200();
        }
    }
}

void IsdnNetworkLink::send(std::vector<uint8_t> info)
{
    // Messages are queued even while the link is down. They go out once it is established.
    pending_.push_back(std::move(info));
    try_send_i();
}

bool IsdnNetworkLink::holds(const std::vector<uint8_t>& info) const
{
    // This compares message contents, so it reports whether an equal message is still queued or
    // unacknowledged.
    auto held = [&](const std::vector<std::vector<uint8_t>>& q) { return std::find(q.begin(), q.end(), info) != q.end(); };
    return held(pending_) || held(unacked_);
}

}  // namespace sim
