// The ISDN network side's data link: LAPD (Q.921) on SAPI 0 with the network's C/R
// sense and TEI management answers on SAPI 63. Every D-channel frame in and out passes
// here: counted, logged, captured, and on the way out met by the faults tests put on it
// and held for the line's turnaround.
//
// A multiple-frame link with V(S), V(A), V(R), window k, T200/N200 and T203 on the
// host's virtual clock; SABME either way, DISC/DM, RR/RNR/REJ, timer recovery. Frames it
// cannot parse are counted and dropped; never trusted. Tests can make it withhold its
// acknowledgements until polled, or give them only inside its own I-frames.
//
// The call side above it sees only IsdnLinkUser: the information of each in-sequence
// I-frame, the link set up and the link released. It hands messages down with send(),
// once takes_messages() says the link will carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/host.h"
#include "sim/far/isdn_network_types.h"
#include "sim/far/lapd_pcap.h"
#include "sim/far/line.h"
#include "sim/far/q931.h"

namespace sim {

// What the data link tells the layer above it.
class IsdnLinkUser {
public:
    // The information of an I-frame taken in sequence; the link answers it with its
    // acknowledgement after the layer above has had it, so that an answer sent from
    // here carries it.
    virtual void link_message(const std::vector<uint8_t>& info) = 0;
    // The link is set up (a UA to the network's SABME, or the user's SABME taken).
    // after_failure: set up again after a failure of the link or over a link the user
    // no longer held, so the user may have lost its calls.
    virtual void link_established(bool after_failure) = 0;
    // The link is released: nothing more goes out until it is set up again.
    virtual void link_released() = 0;

protected:
    ~IsdnLinkUser() = default;
};

class IsdnNetworkLink {
public:
    IsdnNetworkLink(plat::Host& host, Line& line, const IsdnNetworkConfig& cfg, IsdnCounters& counters, IsdnLog& log);
    ~IsdnNetworkLink();
    IsdnNetworkLink(const IsdnNetworkLink&) = delete;
    IsdnNetworkLink& operator=(const IsdnNetworkLink&) = delete;

    void set_user(IsdnLinkUser* user) { user_ = user; }
    uint32_t d_channel_mask() const { return mask_; }

    // The line: its condition changed; a frame on the D channel.
    void line_condition();
    void receive(const std::vector<uint8_t>& frame);
    void set_pcap(LapdPcapWriter* writer, uint32_t interface)
    {
        pcap_ = writer;
        pcap_interface_ = interface;
    }

    L2State state() const { return l2_; }
    bool up() const { return l2_ == L2State::Established || l2_ == L2State::TimerRecovery; }
    void establish();                   // SABME
    void release();                     // DISC
    void set_receiver_busy(bool busy);  // RNR while busy
    uint8_t vs() const { return vs_; }
    uint8_t va() const { return va_; }
    uint8_t vr() const { return vr_; }

    // Faults and acknowledgement habits (see IsdnNetworkSide).
    void inject(FrameFault fault, bool i_frames_only) { faults_.push_back({fault, i_frames_only}); }
    size_t faults_pending() const { return faults_.size(); }
    void clear_faults() { faults_.clear(); }
    void withhold_acknowledgement(bool on);
    void acknowledge_by_piggyback(bool on) { piggyback_ = on; }

    // For the layer above: whether a message handed down now is queued (the link is up
    // or being set up), the message's information queued for an I-frame, and whether
    // the link still holds that information, waiting for the window or unacknowledged.
    bool takes_messages() const { return l2_ != L2State::Released && l2_ != L2State::AwaitingRelease; }
    void send(std::vector<uint8_t> info);
    bool holds(const std::vector<uint8_t>& info) const;

private:
    // frames
    void send_frame(std::vector<uint8_t> frame);
    void deliver(std::vector<uint8_t> frame);
    void flush();
    uint8_t nr_to_send(bool poll_answer);
    void send_u(lapd::UType type, bool command, bool pf);
    void send_s(lapd::SType type, bool command, bool pf);
    void tei_management(const lapd::Frame& f);

    // procedures
    void set_l2(L2State s);
    void start_t200();
    void start_t203();
    void on_u(const lapd::Frame& f);
    void on_s(const lapd::Frame& f);
    void on_i(const lapd::Frame& f);
    bool sequenced_frame_taken(const lapd::Frame& f, bool poll);
    bool nr_valid(uint8_t nr) const;
    void acknowledge(uint8_t nr);
    void ack_in_established(uint8_t nr);
    void reset_variables();
    void reestablish(const char* why);
    void t200_expired();
    void t203_expired();
    void enquiry();
    void try_send_i();
    void established();
    void released(const char* why);
    void arm_keep_up(plat::VTime after);

    void note(const std::string& text) { log_.note(text, l2_); }

    plat::Host& host_;
    Line& line_;
    const IsdnNetworkConfig& cfg_;
    IsdnCounters& counters_;
    IsdnLog& log_;
    IsdnLinkUser* user_ = nullptr;
    uint32_t mask_;

    L2State l2_ = L2State::Released;
    uint8_t vs_ = 0, va_ = 0, vr_ = 0;
    unsigned rc_ = 0;
    bool peer_busy_ = false, own_busy_ = false, reject_ = false, ack_pending_ = false;
    IsdnTimer t200_, t203_, keep_up_;
    std::vector<std::vector<uint8_t>> unacked_;    // I-frame information from V(A) on
    std::vector<std::vector<uint8_t>> pending_;    // waiting for the window
    std::vector<std::vector<uint8_t>> delivered_;  // in-sequence information for the layer above
    bool layer1_up_ = true;
    bool withhold_ = false, piggyback_ = false;
    bool after_failure_ = false;  // being set up again after a failure of the link
    uint8_t given_nr_ = 0;        // the N(R) last sent
    struct Fault {
        FrameFault fault;
        bool i_frames_only;
    };
    std::vector<Fault> faults_;
    std::optional<std::vector<uint8_t>> held_;  // a reordered frame, sent after the next one

    // output, each frame due a turnaround after it is sent
    struct Out {
        plat::VTime due;
        std::vector<uint8_t> frame;
    };
    std::vector<Out> out_;
    IsdnTimer flush_timer_;

    LapdPcapWriter* pcap_ = nullptr;
    uint32_t pcap_interface_ = 0;
};

}  // namespace sim
