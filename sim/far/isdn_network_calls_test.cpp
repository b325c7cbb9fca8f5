// The ISDN network side's calls in the switch variants: offered and placed calls frame by
// frame, the answer policies, channel choice, error answers, clearing and its timers,
// calls routed back to the adapter and their B-channel bytes, restarts, and the calls
// asked after or cleared when the link fails.
#include "sim/far/isdn_network_test_bench.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace isdn_bench;
using sim::NetState;
using sim::SwitchVariant;
using q931::MsgType;

// An incoming call on channel 3 from offer to clearing, every frame as on the line.
TEST(IsdnNetworkCalls, IncomingCallFrameByFrame)
{
    Bench b;
    b.user("00 01 7F");
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});

    auto key = b.net.offer_call(3, "5551234", "2125550000", q931::Bearer::speech(false));
    ASSERT_TRUE(key);
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{show(hex("02 01 00 00 08 02 00 01 05 04 03 80 90 A2 18 03 A9 83 83 "
                                                          "6C 0C 21 83 '2125550000' 70 08 C1 '5551234'"))})
        << "SETUP: speech, channel 3 exclusive, national calling and subscriber called number";
    EXPECT_EQ(b.net.channel_state(3), NetState::CallPresent);

    b.user("00 01 00 02 08 02 80 01 01");  // ALERTING, acknowledging the SETUP
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 01 02 "});
    EXPECT_EQ(b.net.channel_state(3), NetState::CallReceived);

    b.user("00 01 02 02 08 02 80 01 07 18 03 A9 83 83");  // CONNECT
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 02 04 08 02 00 01 0F "}) << "CONNECT ACKNOWLEDGE";
    EXPECT_EQ(b.net.channel_state(3), NetState::Active);
    b.user("02 01 01 04");  // RR

    b.user("00 01 04 04 08 02 80 01 45 08 02 80 90");  // DISCONNECT, normal clearing
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 04 06 08 02 00 01 4D 08 02 82 90 "}) << "RELEASE";
    EXPECT_EQ(b.net.channel_state(3), NetState::ReleaseRequest);

    b.user("00 01 06 06 08 02 80 01 5A");  // RELEASE COMPLETE
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 01 08 "});
    EXPECT_EQ(b.net.channel_state(3), NetState::Null);
    EXPECT_TRUE(b.net.calls().empty());
    EXPECT_EQ(b.net.counters().malformed + b.net.counters().bad_messages, 0u);

    // The log carries decoded messages and the call's states in order.
    std::vector<NetState> states;
    std::vector<std::string> in;
    for (const auto& e : b.net.log()) {
        if (e.kind == sim::IsdnEvent::Kind::CallState) states.push_back(e.state);
        if (e.kind == sim::IsdnEvent::Kind::MessageIn) {
            in.push_back(q931::message_name(e.message->type));
            EXPECT_EQ(e.describe(), q931::dump(*e.message)) << "a message is dumped when read";
        }
    }
    EXPECT_EQ(states, (std::vector<NetState>{NetState::CallPresent, NetState::CallReceived, NetState::Active,
                                             NetState::ReleaseRequest, NetState::Null}));
    EXPECT_EQ(in, (std::vector<std::string>{"ALERTING", "CONNECT", "DISCONNECT", "RELEASE COMPLETE"}));
}

// What each variant puts in the SETUP it offers.
TEST(IsdnNetworkCalls, OfferedSetupFollowsTheVariant)
{
    struct Case {
        SwitchVariant v;
        bool exclusive;
        uint8_t called_type;
        bool display;
        bool sending_complete;
    };
    const Case cases[] = {
        {SwitchVariant::Ess5, true, 0x21, false, false},
        {SwitchVariant::Ni1, true, 0x21, false, false},
        {SwitchVariant::Dms100, true, 0x21, true, false},
        {SwitchVariant::EuroIsdn, false, 0x01, false, true},
        {SwitchVariant::Vn4, false, 0x01, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::variant_profile(c.v).name);
        sim::IsdnNetworkConfig cfg;
        cfg.variant = c.v;
        cfg.e1 = c.v == SwitchVariant::EuroIsdn || c.v == SwitchVariant::Vn4;
        Bench b(cfg);
        b.up();
        ASSERT_TRUE(b.net.offer_call(17, "2125551234", "7035550000", q931::Bearer::speech(cfg.e1)));
        auto ms = b.messages();
        ASSERT_EQ(ms.size(), 1u);
        const q931::Message& m = ms[0];
        EXPECT_EQ(m.channel, (q931::ChannelId{c.exclusive, false, 17}));
        EXPECT_EQ(m.bearer->layer1, cfg.e1 ? 3 : 2) << "A-law on E1, mu-law on T1";
        EXPECT_EQ(m.called->type_plan, c.called_type);
        EXPECT_EQ(m.display.has_value(), c.display);
        EXPECT_EQ(m.sending_complete, c.sending_complete);
        EXPECT_LE(q931::encode(m).size(), 76u) << "fits the user side's I-frame limit";
    }
}

TEST(IsdnNetworkCalls, OfferIsRefusedWhereItCannotBePlaced)
{
    {
        Bench t1;
        t1.up();
        EXPECT_FALSE(t1.net.offer_call(24, "1", "2", q931::Bearer::speech(false))) << "the D channel";
        EXPECT_FALSE(t1.net.offer_call(0, "1", "2", q931::Bearer::speech(false)));
        EXPECT_TRUE(t1.net.offer_call(23, "1", "2", q931::Bearer::speech(false)));
        EXPECT_FALSE(t1.net.offer_call(23, "1", "2", q931::Bearer::speech(false))) << "channel in use";
    }
    Bench down;
    EXPECT_FALSE(down.net.offer_call(1, "1", "2", q931::Bearer::speech(false))) << "layer 2 released";
}

// A call the adapter places, answered by each policy, in the variants that differ.
TEST(IsdnNetworkCalls, OutgoingCallAnsweredByPolicy)
{
    using Act = sim::AnswerPolicy::Action;
    struct Case {
        SwitchVariant v;
        Act action;
        std::vector<std::string> answers;
        bool alerting_progress;
        uint8_t cause;  // of the clearing message, 0: none
        NetState end;
    };
    const Case cases[] = {
        {SwitchVariant::Ess5, Act::Connect, {"CALL PROCEEDING", "ALERTING", "CONNECT"}, false, 0, NetState::Active},
        {SwitchVariant::Ni1, Act::Connect, {"CALL PROCEEDING", "ALERTING", "CONNECT"}, true, 0, NetState::Active},
        {SwitchVariant::Dms100, Act::Connect, {"CALL PROCEEDING", "ALERTING", "CONNECT"}, true, 0, NetState::Active},
        {SwitchVariant::EuroIsdn, Act::Connect, {"CALL PROCEEDING", "ALERTING", "CONNECT"}, false, 0, NetState::Active},
        {SwitchVariant::Ess5, Act::Busy, {"CALL PROCEEDING", "DISCONNECT"}, false, 17, NetState::DisconnectIndication},
        {SwitchVariant::Ess5, Act::NoAnswer, {"CALL PROCEEDING", "ALERTING", "DISCONNECT"}, false, 19,
         NetState::DisconnectIndication},
        {SwitchVariant::Vn4, Act::Reject, {"RELEASE COMPLETE"}, false, 21, NetState::Null},
        {SwitchVariant::Ess5, Act::Manual, {}, false, 0, NetState::CallInitiated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::variant_profile(c.v).name) + " policy " + std::to_string(int(c.action)));
        sim::IsdnNetworkConfig cfg;
        cfg.variant = c.v;
        Bench b(cfg);
        sim::AnswerPolicy p;
        p.action = c.action;
        p.no_answer_after = plat::ms(1000);
        b.net.set_answer_policy(p);
        b.up();
        b.send("08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 70 08 C1 '5551234'");
        std::vector<q931::Message> got;
        for (int i = 0; i < 12; i++) {
            b.host.run_for(plat::ms(100));
            for (auto& m : b.messages()) got.push_back(m);
        }
        EXPECT_EQ(names(got), c.answers);
        for (const auto& m : got) {
            EXPECT_EQ(m.cr, 5);
            EXPECT_TRUE(m.cr_flag) << "answers carry the flag of a user reference";
        }
        if (!got.empty() && got[0].type != uint8_t(MsgType::ReleaseComplete)) {
            EXPECT_EQ(got[0].channel, (q931::ChannelId{true, false, 5})) << "the first answer names the channel";
        }
        for (const auto& m : got) {
            if (m.type == uint8_t(MsgType::Alerting)) {
                EXPECT_EQ(m.progress.has_value(), c.alerting_progress);
            }
            if (m.cause) {
                EXPECT_EQ(m.cause->value, c.cause);
            }
        }
        EXPECT_EQ(b.net.channel_state(5), c.end);
        auto call = b.net.call({5, true});
        if (c.end != NetState::Null) {
            ASSERT_TRUE(call);
            EXPECT_EQ(call->called, "5551234");
        }
    }
}

TEST(IsdnNetworkCalls, ChannelChoiceForTheAdaptersSetup)
{
    struct Case {
        const char* name;
        SwitchVariant v;
        bool e1;
        const char* channel_ie;
        std::string answer;
        uint8_t value;  // channel in the answer, or cause of RELEASE COMPLETE
    };
    // channel 5 is busy with an offered call in each case
    const Case cases[] = {
        {"free preferred channel", SwitchVariant::Ess5, false, "18 03 A1 83 86", "CALL PROCEEDING", 6},
        {"busy preferred channel moves", SwitchVariant::Ess5, false, "18 03 A1 83 85", "CALL PROCEEDING", 1},
        {"busy preferred channel, DMS100 keeps it", SwitchVariant::Dms100, false, "18 03 A1 83 85", "RELEASE COMPLETE", 44},
        {"busy exclusive channel", SwitchVariant::Ess5, false, "18 03 A9 83 85", "RELEASE COMPLETE", 44},
        {"any channel", SwitchVariant::Ess5, false, "18 01 A3", "CALL PROCEEDING", 1},
        {"T1 D channel", SwitchVariant::Ess5, false, "18 03 A9 83 98", "RELEASE COMPLETE", 82},
        {"E1 D channel", SwitchVariant::EuroIsdn, true, "18 03 A9 83 90", "RELEASE COMPLETE", 82},
        {"E1 channel 31", SwitchVariant::EuroIsdn, true, "18 03 A9 83 9F", "CALL PROCEEDING", 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::IsdnNetworkConfig cfg;
        cfg.variant = c.v;
        cfg.e1 = c.e1;
        Bench b(cfg);
        sim::AnswerPolicy manual;
        manual.action = sim::AnswerPolicy::Action::Manual;
        b.net.set_answer_policy(manual);
        b.up();
        ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(c.e1)));
        b.messages();
        b.send(std::string("08 02 00 07 05 04 03 80 90 A2 ") + c.channel_ie);
        b.net.proceed({7, true});
        b.host.run_for(plat::ms(1));
        auto got = b.messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(q931::message_name(got[0].type), c.answer);
        if (c.answer == "CALL PROCEEDING") {
            EXPECT_EQ(got[0].channel, (q931::ChannelId{true, false, c.value}));
            EXPECT_EQ(b.net.channel_state(c.value), NetState::OutgoingProceeding);
        } else {
            EXPECT_EQ(got[0].cause->value, c.value);
            EXPECT_FALSE(b.net.call({7, true}));
        }
    }
}

// Answers to messages that do not fit: an offered call (reference 1, channel 3) is in
// call present when each arrives.
TEST(IsdnNetworkCalls, ErrorAnswersFollowTheCallState)
{
    struct Case {
        const char* name;
        SwitchVariant v;
        const char* message;
        std::string answer;  // empty: none
        uint8_t cause;
        std::optional<uint8_t> call_state;  // in a STATUS answer
        NetState after;
    };
    const Case cases[] = {
        {"unknown reference", SwitchVariant::Ess5, "08 02 00 55 07", "RELEASE COMPLETE", 81, {}, NetState::CallPresent},
        {"RELEASE for unknown reference", SwitchVariant::Ess5, "08 02 00 55 4D 08 02 80 90", "RELEASE COMPLETE", 81, {},
         NetState::CallPresent},
        {"RELEASE COMPLETE for unknown reference", SwitchVariant::Ess5, "08 02 00 55 5A", "", 0, {}, NetState::CallPresent},
        {"not compatible, 5ESS", SwitchVariant::Ess5, "08 02 80 01 0F", "STATUS", 0x62, 6, NetState::CallPresent},
        {"not compatible, NI-1", SwitchVariant::Ni1, "08 02 80 01 0F", "STATUS", 0x65, 6, NetState::CallPresent},
        {"status enquiry", SwitchVariant::Ess5, "08 02 80 01 75", "STATUS", 30, 6, NetState::CallPresent},
        {"status enquiry, unknown reference", SwitchVariant::Ess5, "08 02 00 09 75", "STATUS", 30, 0, NetState::CallPresent},
        {"unknown message type", SwitchVariant::Ess5, "08 02 80 01 33", "STATUS", 97, 6, NetState::CallPresent},
        {"STATUS without call state", SwitchVariant::Ess5, "08 02 80 01 7D 08 02 80 9E", "STATUS", 96, 6,
         NetState::CallPresent},
        {"STATUS with a bad cause", SwitchVariant::Ess5, "08 02 80 01 7D 08 01 80 14 01 07", "STATUS", 100, 6,
         NetState::CallPresent},
        {"STATUS of the null state", SwitchVariant::Ess5, "08 02 80 01 7D 08 02 80 9E 14 01 00", "", 0, {}, NetState::Null},
        {"DISCONNECT without cause", SwitchVariant::Ess5, "08 02 80 01 45", "RELEASE", 96, {}, NetState::ReleaseRequest},
        {"RELEASE", SwitchVariant::Ess5, "08 02 80 01 4D 08 02 80 90", "RELEASE COMPLETE", 0, {}, NetState::Null},
        {"refused by RELEASE COMPLETE", SwitchVariant::Ess5, "08 02 80 01 5A 08 02 80 D8", "", 0, {}, NetState::Null},
        {"too short to be a message", SwitchVariant::Ess5, "08 02 80", "", 0, {}, NetState::CallPresent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::IsdnNetworkConfig cfg;
        cfg.variant = c.v;
        Bench b(cfg);
        b.up();
        ASSERT_TRUE(b.net.offer_call(3, "1", "2", q931::Bearer::speech(false)));
        b.messages();
        b.send(c.message);
        auto got = b.messages();
        if (c.answer.empty()) {
            EXPECT_TRUE(got.empty()) << names(got)[0];
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(q931::message_name(got[0].type), c.answer);
            EXPECT_EQ(got[0].cause ? got[0].cause->value : 0, c.cause);
            EXPECT_EQ(got[0].call_state, c.call_state);
        }
        EXPECT_EQ(b.net.channel_state(3), c.after);
    }
}

TEST(IsdnNetworkCalls, NetworkClearingAndItsTimers)
{
    Bench b;
    b.up();
    auto key = b.net.offer_call(3, "1", "2", q931::Bearer::unrestricted64());
    b.messages();
    b.send("08 02 80 01 07");  // CONNECT
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"CONNECT ACKNOWLEDGE"});
    ASSERT_TRUE(b.net.clear_channel(3, 31));
    auto got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"DISCONNECT"});
    EXPECT_EQ(got[0].cause->value, 31);
    EXPECT_TRUE(got[0].progress) << "5ESS: in-band tones follow";
    EXPECT_FALSE(b.net.clear_call(*key)) << "already clearing";
    b.host.run_for(plat::ms(30000));
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"RELEASE"}) << "T305";
    b.host.run_for(plat::ms(4000));
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"RELEASE"}) << "T308, once";
    b.host.run_for(plat::ms(4000));
    EXPECT_TRUE(b.messages().empty());
    EXPECT_EQ(b.net.channel_state(3), NetState::Null);

    // A SETUP without answer: sent again at T303, then given up.
    ASSERT_TRUE(b.net.offer_call(4, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    b.host.run_for(plat::ms(4000));
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"SETUP"});
    b.host.run_for(plat::ms(4000));
    got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"RELEASE COMPLETE"});
    EXPECT_EQ(got[0].cause->value, 102);
    EXPECT_EQ(b.net.channel_state(4), NetState::Null);
}

// A call to one of the adapter's own numbers comes back to it as an offered call on
// another channel; the adapter's answers on that leg pass to the caller's leg, and a
// clearing of either leg clears the other.
TEST(IsdnNetworkCalls, ACallToTheAdaptersOwnNumberIsOfferedBackToIt)
{
    sim::IsdnNetworkConfig cfg;
    cfg.adapter_numbers = {"5550001", "5551234"};
    Bench b(cfg);
    b.up();
    b.send("08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 6C 04 81 '100' 70 08 C1 '5551234'");
    auto got = b.messages();
    ASSERT_EQ(names(got), (std::vector<std::string>{"CALL PROCEEDING", "SETUP"}));
    const q931::Message offer = got[1];
    EXPECT_FALSE(offer.cr_flag) << "a reference of the network's";
    ASSERT_TRUE(offer.channel && offer.channel->channel);
    EXPECT_NE(*offer.channel->channel, 5u);
    ASSERT_TRUE(offer.called && offer.calling);
    EXPECT_EQ(offer.called->digits, "5551234");
    EXPECT_EQ(offer.calling->digits, "100");
    ASSERT_EQ(b.net.calls().size(), 2u);
    for (const auto& c : b.net.calls()) EXPECT_TRUE(c.routed_back);
    auto on_offer = [&](const char* type_and_rest) {
        char m[64];
        std::snprintf(m, sizeof m, "08 02 %02X %02X %s", 0x80 | (offer.cr >> 8), offer.cr & 0xFF, type_and_rest);
        b.send(m);
    };
    on_offer("01");  // ALERTING
    got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"ALERTING"});
    EXPECT_EQ(got[0].cr, 5);
    EXPECT_EQ(b.net.counters().routed_back, 1u);
    EXPECT_EQ(b.net.counters().routed_back_connected, 0u);
    EXPECT_EQ(b.net.routed_back_up(), 0u) << "ringing is not up";
    on_offer("07");  // CONNECT
    got = b.messages();
    ASSERT_EQ(names(got), (std::vector<std::string>{"CONNECT ACKNOWLEDGE", "CONNECT"}));
    EXPECT_EQ(got[1].cr, 5);
    EXPECT_EQ(b.net.channel_state(5), NetState::Active);
    EXPECT_EQ(b.net.channel_state(*offer.channel->channel), NetState::Active);
    EXPECT_EQ(b.net.counters().routed_back_connected, 1u);
    EXPECT_EQ(b.net.routed_back_up(), 1u) << "one call, on two legs";

    b.send("08 02 00 05 45 08 02 80 90");  // the caller's DISCONNECT
    got = b.messages();
    ASSERT_EQ(names(got), (std::vector<std::string>{"DISCONNECT", "RELEASE"}));
    EXPECT_EQ(got[0].cr, offer.cr);
    EXPECT_EQ(got[0].cause->value, 16);
    EXPECT_EQ(got[1].cr, 5);
    EXPECT_EQ(b.net.routed_back_up(), 0u) << "a call being cleared is not up";
    EXPECT_EQ(b.net.counters().routed_back, 1u);

    // A number that is not the adapter's goes by the answer policy.
    b.send("08 02 00 06 05 04 03 80 90 A2 18 03 A1 83 86 70 08 C1 '5559999'");
    got = b.messages();
    EXPECT_EQ(names(got), std::vector<std::string>{"CALL PROCEEDING"});
}

// The B-channel bytes of a call routed back to the adapter cross between its two legs'
// channels while both are active, and only then; once the legs are gone their channels
// carry nothing across until another call routed back takes them.
TEST(IsdnNetworkCalls, BytesCrossBetweenTheLegsOfACallRoutedBackWhileBothAreActive)
{
    sim::IsdnNetworkConfig cfg;
    cfg.adapter_numbers = {"5551234"};
    Bench b(cfg);
    b.up();
    unsigned other = 0;
    uint16_t offer_cr = 0;
    auto on_offer = [&](const char* type_and_rest) {
        char m[64];
        std::snprintf(m, sizeof m, "08 02 %02X %02X %s", 0x80 | (offer_cr >> 8), offer_cr & 0xFF, type_and_rest);
        b.send(m);
    };
    auto route_back = [&] {
        b.send("08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 6C 04 81 '100' 70 08 C1 '5551234'");
        auto got = b.messages();
        ASSERT_EQ(names(got), (std::vector<std::string>{"CALL PROCEEDING", "SETUP"}));
        ASSERT_TRUE(got[1].channel && got[1].channel->channel);
        other = *got[1].channel->channel;
        offer_cr = got[1].cr;
    };
    auto crossing = [&](unsigned from) {
        b.bearer.clear();
        b.line.frame_from_adapter(1u << from, {0x11, uint8_t(from)});
        return b.bearer;
    };
    using Crossed = std::vector<std::pair<uint32_t, Bytes>>;

    route_back();
    EXPECT_EQ(crossing(5), Crossed{}) << "ringing: nothing crosses";
    on_offer("07");  // CONNECT
    b.messages();
    EXPECT_EQ(crossing(5), (Crossed{{1u << other, {0x11, 5}}}));
    EXPECT_EQ(crossing(other), (Crossed{{1u << 5, {0x11, uint8_t(other)}}}));

    b.send("08 02 00 05 45 08 02 80 90");  // the caller's DISCONNECT
    b.messages();
    EXPECT_EQ(crossing(5), Crossed{}) << "clearing: nothing crosses";
    b.send("08 02 00 05 5A");  // RELEASE COMPLETE from the caller
    on_offer("4D");            // RELEASE on the adapter's leg
    b.messages();
    EXPECT_TRUE(b.net.calls().empty());
    EXPECT_EQ(crossing(5), Crossed{});
    EXPECT_EQ(crossing(other), Crossed{});

    route_back();
    on_offer("07");
    b.messages();
    EXPECT_EQ(crossing(5), (Crossed{{1u << other, {0x11, 5}}})) << "the channels' new calls";
}

TEST(IsdnNetworkCalls, RestartBothWays)
{
    Bench b;
    b.up();
    ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    ASSERT_TRUE(b.net.restart(5));
    b.host.run_for(plat::ms(1));
    auto f = lapd::parse(b.sent.at(0));
    EXPECT_EQ(show(f->info), show(hex("08 02 00 00 46 18 03 A9 83 85 79 01 80")));
    b.messages();
    EXPECT_EQ(b.net.channel_state(5), NetState::Null) << "the channel's call is gone";
    EXPECT_TRUE(b.net.restart_pending());
    b.send("08 02 80 00 4E 18 03 A9 83 85 79 01 80");
    EXPECT_FALSE(b.net.restart_pending());

    // From the user: every call dropped, acknowledged with the same elements.
    ASSERT_TRUE(b.net.offer_call(6, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    b.send("08 02 00 00 46 79 01 87");
    auto got = b.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(show(q931::encode(got[0])), show(hex("08 02 80 00 4E 79 01 87")));
    EXPECT_TRUE(b.net.calls().empty());
}

TEST(IsdnNetworkCalls, LosingTheLinkClearsCalls)
{
    Bench b;
    b.up();
    ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    b.user("00 01 53");  // DISC
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Released);
    EXPECT_TRUE(b.net.calls().empty());

    b.up();
    ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    b.line.take_down();
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Released);
    EXPECT_TRUE(b.net.calls().empty());
    b.user("00 01 7F");
    EXPECT_TRUE(b.take().empty()) << "no frames without layer 1";
    b.line.bring_up();
    b.up();
}

// After a failure of its link the network asks after each active call. A link that
// fails again and again before the enquiries are out must not queue them once more each
// time: once the link holds, every call is asked once, and a later failure asks again.
TEST(IsdnNetworkCalls, ReestablishmentsDoNotPileUpEnquiries)
{
    Bench b;
    b.up();
    constexpr unsigned kCalls = 10;  // more than the window of 7 takes at once
    for (unsigned ch = 1; ch <= kCalls; ch++) {
        auto key = b.net.offer_call(ch, "1", "2", q931::Bearer::speech(false));
        ASSERT_TRUE(key);
        b.messages();
        char connect[40];
        std::snprintf(connect, sizeof connect, "08 02 80 %02X 07", key->ref);
        b.send(connect);
        b.messages();
        ASSERT_EQ(b.net.channel_state(ch), NetState::Active);
    }
    auto link_fails = [&] {
        b.user("02 01 0F");  // DM, F = 0, in multiple-frame operation: the network sets the link up again
        b.user("02 01 73");  // UA to its SABME
        b.ns = b.nr = 0;
    };
    // Asked after: the enquiries each call gets once the user acknowledges what comes.
    auto asked = [&] {
        std::map<uint16_t, unsigned> n;
        for (auto got = b.messages(false); !got.empty(); got = b.messages(false)) {
            for (const auto& m : got)
                if (m.type == uint8_t(MsgType::StatusEnquiry)) n[m.cr]++;
            b.user(lapd::build_s(0, true, 0, lapd::SType::Rr, b.nr, false));
        }
        return n;
    };
    // Each failure comes before the user has acknowledged anything: the frames sent are
    // lost with the link, the rest wait in the queue.
    for (int i = 0; i < 6; i++) {
        link_fails();
        b.sent.clear();
    }
    link_fails();
    auto n = asked();
    EXPECT_EQ(n.size(), kCalls);
    for (const auto& [ref, times] : n) EXPECT_EQ(times, 1u) << "call " << ref;

    link_fails();
    n = asked();
    EXPECT_EQ(n.size(), kCalls) << "the enquiries are out: the next failure asks again";
    for (const auto& [ref, times] : n) EXPECT_EQ(times, 1u) << "call " << ref;
}

// A user that establishes the link again over the established one may have lost its
// calls with it (an adapter started afresh): each active call is asked after, and one the
// user answers with the null state is cleared. A link established from released asks
// nothing (up() sees the UA alone).
TEST(IsdnNetworkCalls, ALinkEstablishedAgainByTheUserAsksAfterTheActiveCalls)
{
    Bench b;
    b.up();
    ASSERT_TRUE(b.net.offer_call(3, "5551234", "2125550000", q931::Bearer::unrestricted64()));
    b.messages();
    b.send("08 02 80 01 07 18 03 A9 83 83");  // CONNECT
    ASSERT_EQ(names(b.messages()), std::vector<std::string>{"CONNECT ACKNOWLEDGE"});
    ASSERT_EQ(b.net.channel_state(3), NetState::Active);

    b.user("00 01 7F");  // SABME
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(show(b.sent.front()), "00 01 73 ") << "UA, F = 1";
    b.sent.erase(b.sent.begin());
    b.ns = b.nr = 0;
    auto got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"STATUS ENQUIRY"});
    EXPECT_EQ(got[0].cr, 1u);
    b.send("08 02 80 01 7D 08 02 80 9E 14 01 00");  // STATUS: cause 30, call state 0
    b.messages();
    EXPECT_EQ(b.net.channel_state(3), NetState::Null) << "the user no longer knows the call";
}


TEST(IsdnNetworkFaults, BearerInAnswersRestartOfTheInterfaceAndALongCallReference)
{
    sim::IsdnNetworkConfig cfg;
    cfg.bearer_in_answers = true;
    Bench b(cfg);
    b.up();
    b.net.set_answer_policy(sim::AnswerPolicy{sim::AnswerPolicy::Action::Connect, plat::ms(10), plat::ms(20)});
    b.send("08 02 00 01 05 04 02 88 90 18 03 A1 83 81 70 04 80 '5' '5' '5'");  // SETUP
    b.host.run_for(plat::ms(50));
    auto m = b.messages();
    ASSERT_EQ(names(m), (std::vector<std::string>{"CALL PROCEEDING", "ALERTING", "CONNECT"}));
    EXPECT_FALSE(m[0].bearer) << "CALL PROCEEDING as before";
    for (size_t i : {1u, 2u}) {
        ASSERT_TRUE(m[i].bearer);
        EXPECT_EQ(*m[i].bearer, q931::Bearer::unrestricted64());
    }
    EXPECT_TRUE(q931::check(m[1]).ok());

    ASSERT_TRUE(b.net.restart_interface());
    m = b.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, uint8_t(q931::MsgType::Restart));
    EXPECT_EQ(m[0].restart_class, 6);
    EXPECT_FALSE(m[0].channel) << "the whole interface";
    EXPECT_TRUE(b.net.calls().empty());
    b.send("08 02 80 00 4E 79 01 86");  // RESTART ACKNOWLEDGE
    EXPECT_FALSE(b.net.restart_pending());

    q931::Message longer = q931::make(q931::MsgType::StatusEnquiry, 0x0102, false);
    longer.cr_length = 3;
    EXPECT_EQ(q931::encode(longer), (Bytes{0x08, 0x03, 0x00, 0x01, 0x02, 0x75}));
    longer.cr_flag = true;
    EXPECT_EQ(q931::encode(longer), (Bytes{0x08, 0x03, 0x80, 0x01, 0x02, 0x75}));
}

}  // namespace
