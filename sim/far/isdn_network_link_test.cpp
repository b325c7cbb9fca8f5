// The ISDN network side's data link against a user side played as raw frames: TEI
// assignment, establishment and release, the window, timer recovery, sequence errors,
// malformed frames, and the faults and acknowledgement habits tests put on it.
#include "sim/far/isdn_network_test_bench.h"

#include <gtest/gtest.h>

namespace {

using namespace isdn_bench;
using sim::NetState;
using q931::MsgType;

TEST(IsdnNetworkLapd, AnswersSabmeAndAssignsItsTei)
{
    Bench b;
    EXPECT_EQ(b.net.d_channel_mask(), 1u << 24) << "T1: the D channel is time slot 24";
    b.user("FC FF 03 0F 12 34 01 FF");  // identity request, any TEI
    EXPECT_EQ(b.take(), std::vector<std::string>{"FE FF 03 0F 12 34 02 01 "}) << "identity assigned, TEI 0";
    b.user("00 01 7F");
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "}) << "UA, F = 1, as a response";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
    b.user("00 01 53");  // DISC
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Released);
    b.user("00 01 01 01");  // RR command with P while released
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 1F "}) << "DM, F = 1";
}

TEST(IsdnNetworkLapd, E1LineUsesTimeSlot16)
{
    sim::IsdnNetworkConfig e1;
    e1.e1 = true;
    Bench c(e1);
    EXPECT_EQ(c.net.d_channel_mask(), 1u << 16) << "E1: time slot 16";
    c.line.frame_from_adapter(1u << 24, hex("00 01 7F"));
    c.host.run_for(plat::ms(1));
    EXPECT_TRUE(c.sent.empty()) << "frames on other channels are not the D channel's";
}

TEST(IsdnNetworkLapd, EstablishesItselfOnRequest)
{
    Bench b;
    b.net.establish();
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 7F "}) << "SABME, P = 1, as a command";
    b.user("02 01 73");  // UA, F = 1
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
}

// A frame's log entry keeps the frame; it is put into words only when read.
TEST(IsdnNetworkLapd, FrameEventsKeepTheirOctetsAndDescribeThemWhenRead)
{
    Bench b;
    b.user("00 01 7F");  // SABME, P = 1
    b.take();
    std::vector<std::string> frames;
    for (const auto& e : b.net.log())
        if (e.kind == sim::IsdnEvent::Kind::FrameIn || e.kind == sim::IsdnEvent::Kind::FrameOut) {
            EXPECT_TRUE(e.text.empty()) << "nothing formatted while nobody reads";
            frames.push_back(e.describe());
        }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rfind("SABME", 0), 0u) << frames[0];
    EXPECT_NE(frames[0].find(": 00 01 7F"), std::string::npos) << frames[0];
    EXPECT_EQ(frames[1].rfind("UA", 0), 0u) << frames[1];
    EXPECT_NE(frames[1].find(": 00 01 73"), std::string::npos) << frames[1];
}

// The event log is bounded: a long run keeps its newest events only.
TEST(IsdnNetworkLapd, EventLogIsBounded)
{
    Bench b;
    b.net.set_log_limit(8);
    size_t most = 0;
    for (int i = 0; i < 100; i++) {
        b.user("00 01 53");  // DISC while released: DM
        b.take();
        most = std::max(most, b.net.log().size());
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, 8u);
}

TEST(IsdnNetworkLapd, UnansweredSabmeGivesUpAfterN200)
{
    Bench quiet;
    quiet.net.establish();
    quiet.host.run_for(plat::ms(3500));
    EXPECT_EQ(quiet.take().size(), 4u) << "first SABME and three repeats a T200 apart";
    EXPECT_EQ(quiet.net.l2_state(), sim::L2State::AwaitingEstablishment);
    quiet.host.run_for(plat::ms(1000));
    EXPECT_EQ(quiet.net.l2_state(), sim::L2State::Released);
    EXPECT_TRUE(quiet.take().empty());
}

TEST(IsdnNetworkLapd, WindowHoldsTheEighthFrameUntilAcknowledged)
{
    Bench b;
    b.up();
    for (int i = 0; i < 9; i++) b.net.send_message(q931::make(MsgType::StatusEnquiry, uint16_t(i + 1), false));
    b.host.run_for(plat::ms(1));
    auto out = b.take();
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(out[i].substr(0, 12), show({0x02, 0x01, uint8_t(i << 1), 0x00}));
    b.user("02 01 01 06");  // RR response N(R) = 3
    out = b.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 12), "02 01 0E 00 ");
    EXPECT_EQ(out[1].substr(0, 12), "02 01 10 00 ");
    EXPECT_EQ(b.net.va(), 3);
    EXPECT_EQ(b.net.vs(), 9);
    b.user("02 01 01 12");  // N(R) = 9: all acknowledged, T200 stops
    b.host.run_for(plat::ms(5000));
    EXPECT_TRUE(b.take().empty()) << "nothing repeated once acknowledged";
    EXPECT_EQ(b.net.counters().retransmitted, 0u);
}

TEST(IsdnNetworkLapd, TimerRecoveryEnquiresThenRetransmitsFromNr)
{
    Bench b;
    b.answer_enquiries = false;
    b.up();
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 1, false));
    b.host.run_for(plat::ms(1));
    auto first = b.take();
    ASSERT_EQ(first.size(), 1u);
    b.host.run_for(plat::ms(1000));
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 01 01 "}) << "T200: RR command, P = 1";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::TimerRecovery);
    b.user("02 01 01 01");  // RR response, F = 1, N(R) = 0: the frame was lost
    EXPECT_EQ(b.take(), first) << "the I-frame again, same N(S)";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
    b.user("02 01 01 02");
    b.host.run_for(plat::ms(5000));
    EXPECT_TRUE(b.take().empty());

    // Unanswered enquiries: N200 of them, then the link is set up again.
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 2, false));
    b.host.run_for(plat::ms(4001));
    auto out = b.take();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "02 01 01 01 ") << "RR command, P = 1, N(R) = V(R) = 0";
    EXPECT_EQ(out[3], "02 01 01 01 ");
    EXPECT_EQ(out[4], "02 01 7F ") << "SABME after N200 enquiries";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::AwaitingEstablishment);
}

// DM from the user in multiple-frame operation, as Q.921 has it: outside timer recovery
// only F = 0 sets the link up again (an unsolicited F = 1 is reported, nothing else); in
// timer recovery DM is the answer to the network's enquiry either way (a user that
// started afresh and holds no link), and the network sets the link up at once, not after
// N200 more enquiries. Once the user takes it, the call the network holds is asked after.
TEST(IsdnNetworkLapd, DmFromTheUserSetsTheLinkUpAgainAsQ921Says)
{
    struct Case {
        const char* name;
        bool in_timer_recovery;
        const char* dm;
        bool establishes;
    };
    const Case cases[] = {
        {"established, DM F=0", false, "02 01 0F", true},
        {"established, DM F=1", false, "02 01 1F", false},
        {"timer recovery, DM F=0", true, "02 01 0F", true},
        {"timer recovery, DM F=1", true, "02 01 1F", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.answer_enquiries = false;
        b.up();
        auto key = b.net.offer_call(3, "5551234", "2125550000", q931::Bearer::unrestricted64());
        ASSERT_TRUE(key);
        b.messages();
        b.send("08 02 80 01 07 18 03 A9 83 83");  // CONNECT
        ASSERT_EQ(names(b.messages()), std::vector<std::string>{"CONNECT ACKNOWLEDGE"});
        if (c.in_timer_recovery) {
            b.host.run_for(plat::ms(10000));  // T203: the idle link is polled
            ASSERT_EQ(b.take(), std::vector<std::string>{"02 01 01 03 "}) << "RR command, P = 1";
            ASSERT_EQ(b.net.l2_state(), sim::L2State::TimerRecovery);
        }
        const auto state = b.net.l2_state();
        b.user(c.dm);
        if (!c.establishes) {
            EXPECT_TRUE(b.take().empty());
            EXPECT_EQ(b.net.l2_state(), state);
            continue;
        }
        EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 7F "}) << "SABME at once";
        EXPECT_EQ(b.net.l2_state(), sim::L2State::AwaitingEstablishment);
        b.user("02 01 73");  // UA, F = 1
        EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
        b.ns = b.nr = 0;
        EXPECT_EQ(names(b.messages()), std::vector<std::string>{"STATUS ENQUIRY"}) << "the call held is asked after";
        EXPECT_EQ(b.net.channel_state(3), NetState::Active);
    }
}

TEST(IsdnNetworkLapd, ReceiveSequenceRejectAndBusyConditions)
{
    Bench b;
    b.up();
    b.user("00 01 02 00 08 02 00 09 75");  // N(S) = 1 while V(R) = 0
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 09 00 "}) << "REJ response, N(R) = 0";
    b.user("00 01 04 00 08 02 00 09 75");  // still out of sequence: no second REJ
    EXPECT_TRUE(b.take().empty());
    b.user("00 01 00 01 08 02 00 09 75");  // N(S) = 0 with P: taken
    auto out = b.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "00 01 01 03 ") << "RR response, F = 1, N(R) = 1";
    EXPECT_EQ(out[1], "02 01 00 02 08 02 80 09 7D 08 02 82 9E 14 01 00 ")
        << "STATUS of the null state for the enquiry, acknowledging it";
    EXPECT_EQ(b.net.vr(), 1);
    EXPECT_EQ(b.net.counters().rej_out, 1u);

    // The user's receiver busy holds I-frames back; RR lets them go.
    b.user("02 01 05 02");  // RNR response, N(R) = 1
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 1, false));
    b.host.run_for(plat::ms(1));
    EXPECT_TRUE(b.take().empty());
    b.user("02 01 01 02");
    ASSERT_EQ(b.take().size(), 1u);

    // A REJ from the user: sent again from its N(R).
    b.user("02 01 09 02");  // REJ N(R) = 1
    out = b.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 12), "02 01 02 02 ");
    EXPECT_EQ(b.net.counters().retransmitted, 1u);
}

TEST(IsdnNetworkLapd, SequenceNumbersWrapAt128)
{
    Bench b;
    b.up();
    for (int i = 0; i < 130; i++) {
        b.net.send_message(q931::make(MsgType::StatusEnquiry, 1, false));
        b.host.run_for(plat::ms(1));
        auto f = lapd::parse(b.sent.back());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->ns, i % 128);
        b.user(lapd::build_s(0, true, 0, lapd::SType::Rr, uint8_t((i + 1) % 128), false));
        b.sent.clear();
    }
    EXPECT_EQ(b.net.va(), 2);
    EXPECT_EQ(b.net.counters().reestablishments, 0u);
}

TEST(IsdnNetworkLapd, MalformedFramesAreCountedNeverTrusted)
{
    struct Case {
        const char* name;
        const char* frame;
        bool reestablish;  // addressed to the link, so the procedure restarts
    };
    const Case cases[] = {
        {"empty", "", false},
        {"one octet", "00", false},
        {"two octets", "00 01", false},
        {"address extension bit in octet 1", "01 01 7F", false},
        {"no address extension bit in octet 2", "00 00 7F", false},
        {"supervisory frame of 3 octets", "00 01 01", true},
        {"supervisory frame of 5 octets", "00 01 01 02 03", true},
        {"undefined supervisory frame", "00 01 0D 00", true},
        {"SABME with information", "00 01 7F 00", true},
        {"undefined unnumbered frame", "00 01 FF", true},
        {"I-frame of 3 octets", "00 01 00", true},
        {"N(R) beyond V(S)", "02 01 01 0A", true},
        {"TEI management too short", "FC FF 03 0F 00", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.up();
        b.user(c.frame);
        EXPECT_EQ(b.net.counters().malformed, 1u);
        EXPECT_EQ(b.take(), c.reestablish ? std::vector<std::string>{"02 01 7F "} : std::vector<std::string>{});
    }
}

// Any octets at all: counted, and everything the network sends still parses.
TEST(IsdnNetworkLapd, SurvivesRandomFrames)
{
    Bench b;
    b.up();
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
    for (int i = 0; i < 4000; i++) {
        Bytes f(rnd() % 40);
        for (auto& x : f) x = rnd();
        if (f.size() >= 2 && i % 2 == 0) f[0] = uint8_t(rnd() & 0x02), f[1] = 0x01;  // mostly ours
        if (f.size() >= 5 && i % 4 == 0) f[2] = uint8_t(b.ns++ << 1), f[4] = 0x08;   // I-frames with Q.931
        b.user(f, plat::ms(rnd() % 300));
        if (i % 50 == 0) b.user("00 01 7F");
        for (const Bytes& out : b.sent) {
            auto p = lapd::parse(out);
            ASSERT_TRUE(p) << show(out);
            if (p->kind == lapd::Frame::Kind::I) {
                EXPECT_TRUE(q931::decode(p->info).ok());
            }
        }
        b.sent.clear();
    }
    EXPECT_EQ(b.net.counters().frames_in, 4000u + 81u);
    EXPECT_GT(b.net.counters().malformed, 0u);
}


// ---------------------------------------------------------------------------------
// Faults

TEST(IsdnNetworkFaults, FramesAreDroppedDuplicatedReorderedOrCut)
{
    using FF = sim::FrameFault;
    struct Case {
        const char* name;
        FF fault;
        std::vector<uint8_t> ns;  // N(S) of the I-frames reaching the user, in order
    };
    const Case cases[] = {
        {"drop", FF::Drop, {1}},
        {"duplicate", FF::Duplicate, {0, 0, 1}},
        {"reorder", FF::Reorder, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.up();
        b.net.inject(c.fault);
        EXPECT_EQ(b.net.faults_pending(), 1u);
        b.net.offer_call(3, "100", "200", q931::Bearer::unrestricted64());
        b.net.offer_call(4, "101", "200", q931::Bearer::unrestricted64());
        b.host.run_for(plat::ms(1));
        std::vector<uint8_t> ns;
        for (const Bytes& f : b.sent)
            if (auto p = lapd::parse(f); p && p->kind == lapd::Frame::Kind::I) ns.push_back(p->ns);
        EXPECT_EQ(ns, c.ns);
        EXPECT_EQ(b.net.faults_pending(), 0u);
    }
    // A runt: only the address reaches the line; S- and U-frames pass unless asked for.
    Bench b;
    b.up();
    b.net.inject(FF::Runt, false);
    b.net.set_receiver_busy(true);
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 "});
}

TEST(IsdnNetworkFaults, WithheldAcknowledgementIsGivenOnAPoll)
{
    Bench b;
    b.up();
    b.net.withhold_acknowledgement(true);
    b.send("08 02 00 01 05 04 02 88 90 18 03 A1 83 81 70 04 80 '5' '5' '5'");  // SETUP
    b.host.run_for(plat::ms(50));
    for (const Bytes& f : b.sent) {
        auto p = lapd::parse(f);
        ASSERT_TRUE(p);
        EXPECT_NE(p->kind, lapd::Frame::Kind::S) << "no RR";
        if (p->kind == lapd::Frame::Kind::I) { EXPECT_EQ(p->nr, 0) << "the SETUP is not acknowledged"; }
    }
    b.sent.clear();
    b.user("00 01 01 01");  // RR command, P = 1: the user enquires
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 01 03 "}) << "RR response, F = 1, N(R) = 1";
    b.net.offer_call(5, "100", "200", q931::Bearer::unrestricted64());
    b.host.run_for(plat::ms(1));
    auto p = lapd::parse(b.sent.back());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nr, 1) << "withholding ended with the poll";
}

TEST(IsdnNetworkFaults, PiggyBackedAcknowledgementWaitsForTheNextIFrame)
{
    Bench b;
    b.up();
    b.net.acknowledge_by_piggyback(true);
    b.send("08 02 00 07 75");  // STATUS ENQUIRY, unknown call: answered by STATUS
    auto m = b.messages(false);
    ASSERT_EQ(m.size(), 1u);
    b.send("08 02 00 07 5A");  // RELEASE COMPLETE, unknown call: no answer
    b.host.run_for(plat::ms(50));
    EXPECT_TRUE(b.sent.empty()) << "no RR of its own";
    b.net.offer_call(5, "100", "200", q931::Bearer::unrestricted64());
    b.host.run_for(plat::ms(1));
    ASSERT_EQ(b.sent.size(), 1u);
    auto p = lapd::parse(b.sent[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, lapd::Frame::Kind::I);
    EXPECT_EQ(p->nr, 2) << "both frames acknowledged in the SETUP";
}

}  // namespace
