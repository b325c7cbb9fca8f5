// The ISDN network side's call side: Q.931 as the network has it in the five switch
// variants, above the data link (IsdnNetworkLink), which hands it the messages the user
// sends and carries the ones it sends.
//
// One record per call (key: call reference and which side allocated it), network call
// states N0..N19, and the call holding each B channel indexed by channel. Received
// messages run through a table of (states, message) rows; the calls the adapter places
// are answered by an answer policy, or routed back to the adapter when they are to one
// of its own numbers, whose two legs it bridges on the B channels. Tests script the rest:
// offering, clearing, restarting, the answers one by one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/far/isdn_network_link.h"
#include "sim/far/isdn_network_types.h"
#include "sim/far/line.h"
#include "sim/far/q931.h"

namespace sim {

class IsdnNetworkCalls final : public IsdnLinkUser {
public:
    IsdnNetworkCalls(plat::Host& host, Line& line, const IsdnNetworkConfig& cfg, IsdnNetworkLink& link,
                     IsdnCounters& counters, IsdnLog& log);
    ~IsdnNetworkCalls();
    IsdnNetworkCalls(const IsdnNetworkCalls&) = delete;
    IsdnNetworkCalls& operator=(const IsdnNetworkCalls&) = delete;

    const VariantProfile& profile() const { return *profile_; }
    bool is_bearer_channel(unsigned channel) const;

    // From the data link.
    void link_message(const std::vector<uint8_t>& info) override;
    void link_established(bool after_failure) override;
    void link_released() override;

    // B-channel frames from the adapter: those of a call routed back cross to its other leg.
    void bridge(uint32_t channels, const std::vector<uint8_t>& frame);

    // Scripting (see IsdnNetworkSide).
    std::optional<CallKey> offer_call(unsigned channel, const std::string& called, const std::string& calling,
                                      const q931::Bearer& bearer);
    bool clear_call(CallKey key, uint8_t cause);
    bool clear_channel(unsigned channel, uint8_t cause);
    bool restart(unsigned channel);
    bool restart_all_of(uint8_t cls);
    bool restart_all();
    bool restart_interface();
    bool status_enquiry(CallKey key);
    bool proceed(CallKey key);
    bool alert(CallKey key);
    bool connect(CallKey key);
    bool reject(CallKey key, uint8_t cause);
    bool send_message(const q931::Message& m);
    void set_answer_policy(const AnswerPolicy& p)
    {
        policy_ = p;
        policy_fn_ = nullptr;
    }
    void set_answer_policy(std::function<AnswerPolicy(const CallInfo&)> fn) { policy_fn_ = std::move(fn); }

    std::vector<CallInfo> calls() const;
    std::optional<CallInfo> call(CallKey key) const;
    std::optional<CallInfo> call_on_channel(unsigned channel) const;
    NetState channel_state(unsigned channel) const;
    bool restart_pending() const { return restart_.active; }
    unsigned routed_back_up() const;

private:
    struct Call {
        CallInfo info;
        IsdnTimer timer;         // T303 / T305 / T308, whichever the state runs
        unsigned expiries = 0;
        IsdnTimer policy_timer;  // scripted answer steps
        bool first_answer_sent = false;
        uint8_t clear_cause = q931::cause::kNormalClearing;
        std::optional<CallKey> other_leg;  // a call routed back to the adapter
    };
    using Handler = void (IsdnNetworkCalls::*)(Call&, const q931::Decoded&);
    struct Row {
        uint32_t states;  // bit n: NetState n
        q931::MsgType type;
        Handler handler;
    };
    static const Row kRows[];

    bool queue_message(const q931::Message& m);

    // records and sending
    Call* find(CallKey key);
    Call& add_call(CallKey key, unsigned channel);  // a new record, on a channel no call holds
    Call* find_channel(unsigned channel);
    int free_channel() const;
    void set_state(Call& c, NetState s);
    void drop(Call& c, const char* why);
    q931::Message msg_for(const Call& c, q931::MsgType type) const;
    bool send_call(Call& c, q931::Message m);
    void send_release_complete(CallKey key, uint8_t cause);
    void send_status(Call* c, CallKey key, uint8_t cause);
    void send_disconnect(Call& c, uint8_t cause);
    void send_release(Call& c, uint8_t cause);
    void send_setup(Call& c);
    void t303_expired(CallKey key);
    q931::PartyNumber number(const std::string& digits, bool calling) const;

    // received messages
    void on_unknown_reference(const q931::Decoded& d);
    void on_setup(const q931::Decoded& d);
    void on_global(const q931::Decoded& d);
    void run_policy(Call& c);
    bool route_back(Call& c);
    void clear_other_leg(Call& c, uint8_t cause);
    void schedule_step(Call& c, plat::VTime at, std::function<void(Call&)> step);

    // message handlers (rows of kRows)
    void h_proceeding(Call& c, const q931::Decoded& d);
    void h_alerting(Call& c, const q931::Decoded& d);
    void h_connect(Call& c, const q931::Decoded& d);
    void h_connect_ack(Call& c, const q931::Decoded& d);
    void h_progress(Call& c, const q931::Decoded& d);
    void h_disconnect(Call& c, const q931::Decoded& d);
    void h_release(Call& c, const q931::Decoded& d);
    void h_release_in_release(Call& c, const q931::Decoded& d);
    void h_release_complete(Call& c, const q931::Decoded& d);
    void h_status_enquiry(Call& c, const q931::Decoded& d);
    void h_status(Call& c, const q931::Decoded& d);
    void h_information(Call& c, const q931::Decoded& d);
    void h_ignore(Call& c, const q931::Decoded& d);

    void note(const std::string& text) { log_.note(text, link_.state()); }

    plat::Host& host_;
    Line& line_;
    const IsdnNetworkConfig& cfg_;
    IsdnNetworkLink& link_;
    IsdnCounters& counters_;
    IsdnLog& log_;
    const VariantProfile* profile_;

    std::map<CallKey, Call> calls_;
    std::array<Call*, 32> on_channel_{};  // the call holding each channel (one at a time)
    uint16_t next_ref_ = 1;
    uint64_t serial_ = 0;  // records made
    AnswerPolicy policy_;
    std::function<AnswerPolicy(const CallInfo&)> policy_fn_;
    struct RestartState {
        bool active = false;
        std::optional<unsigned> channel;
        uint8_t cls = 0;
        unsigned expiries = 0;
        IsdnTimer timer;
    } restart_;
};

}  // namespace sim
