// The network side of an ISDN primary-rate line, as the far end of a simulated Line:
// LAPD (Q.921) on SAPI 0 with the network's C/R sense, TEI management answers, and a
// Q.931 network side for the five switch variants, scripted by tests. It speaks to the
// adapter only through D-channel frames on the line, and carries the B-channel bytes of
// the calls it routes back to the adapter.
//
// IsdnNetworkSide puts the parts together on the line and is what the harness and the
// tests drive: the data link (isdn_network_link.h: frames, sequence numbers, timers, TEI
// management, the faults put on frames sent), the call side above it
// (isdn_network_calls.h: calls, channels, the answers, calls routed back), the event log
// and counters they share (isdn_network_types.h), and the capture (lapd_pcap.h).
// Everything it sends or receives goes to the event log with its decoded elements, and
// optionally to a LINUX_LAPD pcap file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/far/isdn_network_calls.h"
#include "sim/far/isdn_network_link.h"
#include "sim/far/isdn_network_types.h"
#include "sim/far/lapd_pcap.h"
#include "sim/far/line.h"
#include "sim/far/q931.h"

namespace sim {

class IsdnNetworkSide {
public:
    IsdnNetworkSide(plat::Host& host, Line& line, IsdnNetworkConfig config = {});
    ~IsdnNetworkSide();
    IsdnNetworkSide(const IsdnNetworkSide&) = delete;
    IsdnNetworkSide& operator=(const IsdnNetworkSide&) = delete;

    const IsdnNetworkConfig& config() const { return cfg_; }
    const VariantProfile& profile() const { return calls_.profile(); }
    uint32_t d_channel_mask() const { return link_.d_channel_mask(); }
    bool is_bearer_channel(unsigned channel) const { return calls_.is_bearer_channel(channel); }

    // Layer 2.
    L2State l2_state() const { return link_.state(); }
    bool link_up() const { return link_.up(); }
    void establish() { link_.establish(); }                            // SABME
    void release() { link_.release(); }                                // DISC
    void set_receiver_busy(bool busy) { link_.set_receiver_busy(busy); }  // RNR while busy
    // Faults on frames sent, each for the next frame that is an I-frame (or any frame).
    void inject(FrameFault fault, bool i_frames_only = true) { link_.inject(fault, i_frames_only); }
    size_t faults_pending() const { return link_.faults_pending(); }
    void clear_faults() { link_.clear_faults(); }  // those no frame has met yet
    // While set, received I-frames are not acknowledged: no RR, and the network's
    // I-frames carry the N(R) last given; a poll is answered with the true V(R), which
    // ends the withholding.
    void withhold_acknowledgement(bool on) { link_.withhold_acknowledgement(on); }
    // While set, received I-frames are acknowledged only in the N(R) of the network's
    // next I-frame (or the answer to a poll), never by an RR of their own.
    void acknowledge_by_piggyback(bool on) { link_.acknowledge_by_piggyback(on); }
    uint8_t vs() const { return link_.vs(); }
    uint8_t va() const { return link_.va(); }
    uint8_t vr() const { return link_.vr(); }

    // Layer 3 scripting. Results are false / nullopt when the link is down or the call
    // or channel does not fit.
    std::optional<CallKey> offer_call(unsigned channel, const std::string& called, const std::string& calling,
                                      const q931::Bearer& bearer)
    {
        return calls_.offer_call(channel, called, calling, bearer);
    }
    bool clear_call(CallKey key, uint8_t cause = q931::cause::kNormalClearing) { return calls_.clear_call(key, cause); }
    bool clear_channel(unsigned channel, uint8_t cause = q931::cause::kNormalClearing)
    {
        return calls_.clear_channel(channel, cause);
    }
    bool restart(unsigned channel) { return calls_.restart(channel); }  // RESTART of one channel (class 0)
    bool restart_all_of(uint8_t cls) { return calls_.restart_all_of(cls); }
    bool restart_all() { return calls_.restart_all(); }              // RESTART of all interfaces (class 7)
    bool restart_interface() { return calls_.restart_interface(); }  // RESTART of this interface (class 6, no channel)
    // None while the link still holds one for the call.
    bool status_enquiry(CallKey key) { return calls_.status_enquiry(key); }
    bool proceed(CallKey key) { return calls_.proceed(key); }
    bool alert(CallKey key) { return calls_.alert(key); }
    bool connect(CallKey key) { return calls_.connect(key); }
    bool reject(CallKey key, uint8_t cause) { return calls_.reject(key, cause); }
    // As is, for tests of the adapter's error paths.
    bool send_message(const q931::Message& m) { return calls_.send_message(m); }

    void set_answer_policy(const AnswerPolicy& p) { calls_.set_answer_policy(p); }
    void set_answer_policy(std::function<AnswerPolicy(const CallInfo&)> fn) { calls_.set_answer_policy(std::move(fn)); }

    std::vector<CallInfo> calls() const { return calls_.calls(); }
    std::optional<CallInfo> call(CallKey key) const { return calls_.call(key); }
    std::optional<CallInfo> call_on_channel(unsigned channel) const { return calls_.call_on_channel(channel); }
    NetState channel_state(unsigned channel) const { return calls_.channel_state(channel); }
    bool restart_pending() const { return calls_.restart_pending(); }

    // Observation.
    // The events, bounded: at the limit the older half goes.
    const std::vector<IsdnEvent>& log() const { return log_.events(); }
    void clear_log() { log_.clear(); }
    void set_log_limit(size_t events) { log_.set_limit(events); }
    void on_event(std::function<void(const IsdnEvent&)> fn) { log_.observe(std::move(fn)); }
    const IsdnCounters& counters() const { return counters_; }
    // Calls routed back to the adapter with both legs active now (a call, not its two legs).
    unsigned routed_back_up() const { return calls_.routed_back_up(); }
    void set_pcap(LapdPcapWriter* writer, uint32_t interface = 0) { link_.set_pcap(writer, interface); }

private:
    void from_line(uint32_t channels, const std::vector<uint8_t>& frame);

    Line& line_;
    IsdnNetworkConfig cfg_;
    IsdnCounters counters_;
    IsdnLog log_;
    IsdnNetworkLink link_;
    IsdnNetworkCalls calls_;
    std::shared_ptr<IsdnNetworkSide*> self_;
};

}  // namespace sim
