// The ISDN network side: its codecs, its LAPD procedures against a user side played
// here as raw frames, call handling in the switch variants, and its pcap output.
#include "sim/far/isdn_network.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::IsdnNetworkSide;
using sim::NetState;
using sim::SwitchVariant;
namespace q931 = sim::q931;
namespace lapd = sim::lapd;
using q931::MsgType;

// "08 02 80 01 0F" -> bytes; '...' quotes IA5 text.
Bytes hex(const std::string& s)
{
    // Walks the string once: a space is skipped, a quote copies the text up to the next quote as
    // raw octets, and anything else is read as two hex digits. For example "70 02 80 '1'" gives 70
    // 02 80 31. Every hex value must be written as exactly two digits, as every octet string in
    // these tests is.
    Bytes b;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            i++;
        } else if (s[i] == '\'') {
            size_t e = s.find('\'', i + 1);
            b.insert(b.end(), s.begin() + long(i) + 1, s.begin() + long(e));
            i = e + 1;
        } else {
            b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return b;
}

// Formats each octet as two upper-case hex digits and a space, so {0x00, 0x01, 0x73} becomes "00
// 01 73 ". The trailing space is why every expected frame string in the tests ends with one.
std::string show(const Bytes& b)
{
    std::string s;
    // Three characters and the terminator fill the buffer exactly.
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

// The first vector is taken by value and grown, so calls chain as cat(cat(x, y), z) without a
// named temporary.
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------------
// Codec

// One sample value per element of the table: a message with every element its row
// allows must survive encode and decode unchanged.
void fill(q931::Message& m, uint8_t id)
{
    // Each branch sets one field of the message. An identifier with no branch fails the current
    // test, so a table row that gains an element needs a sample here before the round trip can
    // pass.
    switch (id) {
    case q931::ie::kBearer: m.bearer = q931::Bearer::rate56(); break;
    case q931::ie::kCause: m.cause = q931::Cause{0x02, 17, {0x01}}; break;
    case q931::ie::kCallState: m.call_state = 10; break;
    case q931::ie::kChannelId: m.channel = q931::ChannelId{true, false, 23}; break;
    case q931::ie::kProgress: m.progress = q931::Progress{0x02, 8}; break;
    case q931::ie::kDisplay: m.display = "Alice 5551234"; break;
    case q931::ie::kCalling: m.calling = q931::PartyNumber{0x21, 0x03, "2125550000"}; break;
    case q931::ie::kCalled: m.called = q931::PartyNumber{0x41, std::nullopt, "5551234"}; break;
    case q931::ie::kRestart: m.restart_class = 7; break;
    case q931::ie::kSendingComplete: m.sending_complete = true; break;
    default: FAIL() << "no sample for element " << int(id);
    }
}

TEST(Q931Codec, EveryMessageRoundTripsWithEveryElementItAllows)
{
    // Every row is built with all the elements it allows. It must then pass check, encode, and
    // decode back to an equal message that reports nothing missing, invalid or unexpected.
    for (const q931::MessageRow& row : q931::message_table()) {
        SCOPED_TRACE(row.name);
        // Reference 0x1234 needs two octets, so the header is discriminator, length 2, two
        // reference octets and the type. That is five octets, which is why the element scan below
        // starts at offset 5.
        q931::Message m = q931::make(MsgType(row.type), 0x1234, true);
        for (const auto& a : row.ies) fill(m, a.id);
        EXPECT_TRUE(q931::check(m).ok());
        Bytes b = q931::encode(m);
        q931::Decoded d = q931::decode(b);
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d.known_type);
        EXPECT_TRUE(d.missing.empty() && d.invalid.empty() && d.unexpected.empty()) << show(b);
        EXPECT_EQ(d.msg, m) << q931::dump(d.msg);
        // Elements in ascending order of identifier: a scanning receiver may stop early.
        uint8_t last = 0;
        // An octet with bit 8 set is a single-octet element and moves the scan by one. Any other
        // is identifier, length and contents, so a length octet of 2 moves the scan 4 octets.
        for (size_t i = 5; i < b.size(); i += (b[i] & 0x80) ? 1 : 2 + b[i + 1]) {
            EXPECT_GT(b[i], last) << show(b);
            last = b[i];
        }
    }
}

// Octets as the adapter's user side builds them, and as the network must send them.
TEST(Q931Codec, KnownOctetsDecodeAndEncodeAsOnTheLine)
{
    struct Case {
        const char* name;
        const char* octets;
        q931::Message msg;
    };
    // Copies the message, lets the lambda set its elements and returns the copy, so each case's
    // expected message is built inline in the array initializer.
    auto with = [](q931::Message m, auto&& f) {
        f(m);
        return m;
    };
    const Case cases[] = {
        {"user SETUP, speech on T1, preferred channel 5", "08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 70 08 80 '5551234'",
         with(q931::make(MsgType::Setup, 5, false), [](auto& m) {
             m.bearer = q931::Bearer::speech(false);
             m.channel = q931::ChannelId{false, false, 5};
             m.called = q931::PartyNumber{0x00, std::nullopt, "5551234"};
         })},
        {"56 kbit/s bearer", "08 02 00 05 05 04 04 89 90 21 8F 18 03 A9 83 81",
         with(q931::make(MsgType::Setup, 5, false), [](auto& m) {
             m.bearer = q931::Bearer::rate56();
             m.channel = q931::ChannelId{true, false, 1};
         })},
        {"user DISCONNECT", "08 02 80 01 45 08 02 80 90",
         with(q931::make(MsgType::Disconnect, 1, true), [](auto& m) { m.cause = q931::Cause{0x00, 16, {}}; })},
        {"user STATUS", "08 02 80 01 7D 08 02 80 9E 14 01 0A",
         with(q931::make(MsgType::Status, 1, true), [](auto& m) {
             m.cause = q931::Cause{0x00, 30, {}};
             m.call_state = 10;
         })},
        {"RESTART of all interfaces, global reference", "08 02 00 00 46 79 01 87",
         with(q931::make(MsgType::Restart, 0, false), [](auto& m) { m.restart_class = 7; })},
        {"calling number with presentation", "08 02 00 01 05 04 02 88 90 18 03 A9 83 97 6C 04 21 83 '12'",
         with(q931::make(MsgType::Setup, 1, false), [](auto& m) {
             m.bearer = q931::Bearer::unrestricted64();
             m.channel = q931::ChannelId{true, false, 23};
             m.calling = q931::PartyNumber{0x21, 0x03, "12"};
         })},
    };
    // Both directions are checked per case. Decoding the octets must give the expected message
    // with no invalid or missing elements, and encoding that message must reproduce the very same
    // octets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q931::Decoded d = q931::decode(hex(c.octets));
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d.invalid.empty() && d.missing.empty());
        EXPECT_EQ(d.msg, c.msg) << q931::dump(d.msg);
        // Compared as strings so that a mismatch prints both octet sequences in readable hex.
        EXPECT_EQ(show(q931::encode(c.msg)), show(hex(c.octets)));
    }
}

TEST(Q931Codec, MalformedMessagesAreReportedNotTrusted)
{
    using F = q931::Decoded::Fatal;
    struct Case {
        const char* name;
        const char* octets;
        F fatal;
        std::vector<uint8_t> invalid, missing;
        // Count of elements kept aside in msg.others; zero unless a case sets it.
        size_t others = 0;
    };
    // Fatal cases stop at the header. The rest decode but list invalid and missing element
    // identifiers. For example, a cause whose length runs past the end of a STATUS is listed as
    // invalid, and also as missing along with the absent call state 0x14.
    const Case cases[] = {
        {"empty", "", F::TooShort, {}, {}},
        {"two octets", "08 02", F::TooShort, {}, {}},
        {"reference longer than the message", "08 02 00", F::TooShort, {}, {}},
        {"no message type", "08 02 00 01", F::TooShort, {}, {}},
        {"other discriminator", "09 02 00 01 05", F::BadDiscriminator, {}, {}},
        {"reference length 3", "08 03 00 00 01 05", F::BadCallReference, {}, {}},
        {"reference octet with upper nibble", "08 12 00 01 05", F::BadCallReference, {}, {}},
        {"element past the end", "08 02 80 01 7D 08 05 80 90", F::None, {0x08}, {0x08, 0x14}},
        {"element length octet missing", "08 02 80 01 45 08", F::None, {0x08}, {0x08}},
        {"cause with one octet", "08 02 80 01 45 08 01 80", F::None, {0x08}, {}},
        {"bearer with one octet", "08 02 00 01 05 04 01 80 18 03 A9 83 81", F::None, {0x04}, {}},
        {"channel in basic-rate form", "08 02 00 01 05 04 02 88 90 18 01 81", F::None, {0x18}, {}},
        {"channel number missing", "08 02 00 01 05 04 02 88 90 18 02 A9 83", F::None, {0x18}, {}},
        {"restart class 3", "08 02 00 00 46 79 01 83", F::None, {0x79}, {}},
        {"status without call state", "08 02 80 01 7D 08 02 80 9E", F::None, {}, {0x14}},
        {"unknown element kept aside", "08 02 80 01 45 08 02 80 90 7E 02 01 02", F::None, {}, {}, 1},
        {"code set 6 after a locking shift", "08 02 80 01 45 08 02 80 90 96 28 02 41 42", F::None, {}, {}, 1},
        {"octet after the called number (VN4 user side)", "08 02 00 01 05 04 02 88 90 18 03 A9 83 81 70 02 80 '1' 80",
         F::None, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q931::Decoded d = q931::decode(hex(c.octets));
        EXPECT_EQ(d.fatal, c.fatal);
        // Only the fatal outcome is compared for a message that could not be parsed; its element
        // lists are not checked.
        if (c.fatal != F::None) continue;
        EXPECT_EQ(d.invalid, c.invalid);
        EXPECT_EQ(d.missing, c.missing);
        EXPECT_EQ(d.msg.others.size(), c.others);
    }
}

// ---------------------------------------------------------------------------------
// A network side on a line, with the user side played here.

struct Bench {
    // host supplies the scheduler (host.sched) and the clock that run_for advances. The line
    // carries frames both ways between the network side and the adapter.
    plat::Host host;
    sim::Line line{0};
    IsdnNetworkSide net;
    std::vector<Bytes> sent;  // frames to the adapter, oldest first
    std::vector<std::pair<uint32_t, Bytes>> bearer;  // frames to the adapter on B channels
    uint8_t ns = 0, nr = 0;   // the user side's V(S) and V(R)
    bool answer_enquiries = true;  // as a live user side: RR response, F = 1, to a poll

    // net is built from the bench's own host and line, so those members must be declared before
    // it, as they are. Otherwise it would receive unconstructed objects.
    explicit Bench(sim::IsdnNetworkConfig cfg = {}) : net(host, line, cfg)
    {
        // Every frame the network puts on the line lands here. Frames whose mask misses the D
        // channel are kept as bearer traffic; the rest must be on the D channel alone.
        line.on_frame_to_adapter([this](uint32_t mask, const Bytes& f) {
            if ((mask & net.d_channel_mask()) == 0) {
                bearer.push_back({mask, f});
                return;
            }
            EXPECT_EQ(mask, net.d_channel_mask());
            auto p = lapd::parse(f);
            // A poll (an S-frame command with P set) is answered as a live user would, with an RR
            // response carrying the bench's nr, and is kept out of sent. Tests that expect exact
            // frame lists therefore never see idle-link enquiries unless they turn
            // answer_enquiries off. The answer is scheduled on the host 100 units later, so it
            // arrives only when the host runs.
            if (answer_enquiries && p && p->kind == lapd::Frame::Kind::S && p->cr && p->pf) {
                host.sched.after(100, [this] {
                    line.frame_from_adapter(net.d_channel_mask(), lapd::build_s(0, true, 0, lapd::SType::Rr, nr, true));
                });
                return;
            }
            sent.push_back(f);
        });
    }
    // Feeds one frame from the adapter on the D channel, then runs the host for settle (1 ms by
    // default). The network's immediate answers are therefore in sent on return.
    void user(const Bytes& frame, plat::VTime settle = plat::ms(1))
    {
        line.frame_from_adapter(net.d_channel_mask(), frame);
        host.run_for(settle);
    }
    void user(const std::string& frame) { user(hex(frame)); }
    std::vector<std::string> take()
    {
        std::vector<std::string> v;
        for (auto& f : sent) v.push_back(show(f));
        sent.clear();
        return v;
    }
    // Sets the link up from the user side and insists on exactly the UA. The sequence variables
    // restart at 0 because establishing the link resets them on both sides.
    void up()
    {
        user("00 01 7F");
        ASSERT_EQ(take(), std::vector<std::string>{"00 01 73 "});
        ns = nr = 0;
    }
    // The user sends a Q.931 message in sequence, acknowledging what it has.
    void send(const std::string& message)
    {
        // Builds a user I-frame by hand: address 00 01, then N(S) and N(R), each shifted left one
        // bit. For example ns = 2 and nr = 1 give control octets 04 02; ns then wraps modulo 128,
        // as LAPD numbering does.
        Bytes f = cat({0x00, 0x01, uint8_t(ns << 1), uint8_t(nr << 1)}, hex(message));
        ns = uint8_t((ns + 1) % 128);
        user(f);
    }
    // The messages the network sent since the last look; I-frames are acknowledged.
    std::vector<q931::Message> messages(bool ack = true)
    {
        // Runs 1 ms first so that frames scheduled just now are also collected.
        host.run_for(plat::ms(1));
        std::vector<q931::Message> out;
        // The frames are moved out before user() below can add more. sent is cleared again at the
        // end, so anything the network sends in reply to the RR is discarded. Tests that must see
        // every I-frame call messages(false) and acknowledge on their own.
        auto frames = std::move(sent);
        sent.clear();
        for (const Bytes& f : frames) {
            auto p = lapd::parse(f);
            if (!p || p->kind != lapd::Frame::Kind::I) continue;
            // Each I-frame must carry the N(S) the user expects next; nr then moves past it,
            // modulo 128.
            EXPECT_EQ(p->ns, nr) << "in sequence";
            nr = uint8_t((p->ns + 1) % 128);
            q931::Decoded d = q931::decode(p->info);
            EXPECT_TRUE(d.ok() && d.invalid.empty() && d.missing.empty()) << show(p->info);
            out.push_back(d.msg);
        }
        // One RR response for the whole batch acknowledges every I-frame up to nr.
        if (ack && !out.empty()) user(lapd::build_s(0, true, 0, lapd::SType::Rr, nr, false));
        sent.clear();
        return out;
    }
};

std::vector<std::string> names(const std::vector<q931::Message>& ms)
{
    std::vector<std::string> v;
    for (auto& m : ms) v.push_back(q931::message_name(m.type));
    return v;
}

// ---------------------------------------------------------------------------------
// LAPD

TEST(IsdnNetworkLapd, AnswersSabmeAndAssignsItsTei)
{
    Bench b;
    EXPECT_EQ(b.net.d_channel_mask(), 1u << 24) << "T1: the D channel is time slot 24";
    // Octets 12 34 are the request's reference, and the assignment must echo it.
    b.user("FC FF 03 0F 12 34 01 FF");  // identity request, any TEI
    EXPECT_EQ(b.take(), std::vector<std::string>{"FE FF 03 0F 12 34 02 01 "}) << "identity assigned, TEI 0";
    b.user("00 01 7F");
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "}) << "UA, F = 1, as a response";
    // After UA the link is established. A DISC answered by UA releases it, and an RR command with
    // P set while released draws DM with F = 1.
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
    b.user("00 01 53");  // DISC
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Released);
    b.user("00 01 01 01");  // RR command with P while released
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 1F "}) << "DM, F = 1";
}

TEST(IsdnNetworkLapd, E1LineUsesTimeSlot16)
{
    // Only the e1 flag differs from the default bench, which otherwise runs as T1.
    sim::IsdnNetworkConfig e1;
    e1.e1 = true;
    Bench c(e1);
    EXPECT_EQ(c.net.d_channel_mask(), 1u << 16) << "E1: time slot 16";
    // A SABME on time slot 24, the T1 D channel, must draw nothing on an E1 line whose D channel
    // is slot 16.
    c.line.frame_from_adapter(1u << 24, hex("00 01 7F"));
    c.host.run_for(plat::ms(1));
    EXPECT_TRUE(c.sent.empty()) << "frames on other channels are not the D channel's";
}

TEST(IsdnNetworkLapd, EstablishesItselfOnRequest)
{
    Bench b;
    // The SABME appears only once the host runs. The network uses address 02 01 as a command where
    // the user's commands used 00 01, and the UA sent back in 02 01 completes establishment.
    b.net.establish();
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 7F "}) << "SABME, P = 1, as a command";
    b.user("02 01 73");  // UA, F = 1
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
}

// A frame's log entry keeps the frame; it is put into words only when read.
TEST(IsdnNetworkLapd, FrameEventsKeepTheirOctetsAndDescribeThemWhenRead)
{
    // One SABME gives two frame events, the SABME in and the UA out, in that order. Each has empty
    // text until describe() formats the kept octets after the frame's name.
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
    // With a limit of 8, a hundred iterations each logging a DISC in and a DM out must leave the
    // log non-empty but never above 8 entries.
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
    // The bench only answers S-frame polls, so nothing answers the SABMEs here.
    Bench quiet;
    quiet.net.establish();
    // 3.5 s covers the first SABME and its three repeats while the link still waits. The next
    // expiry, before 4.5 s, releases it without a fifth SABME.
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
    // Nine messages against a window of seven: only N(S) 0 to 6 go out, each with control octets
    // N(S) << 1 and 00. For example, the fifth frame reads 02 01 08 00, and the last two wait in
    // the queue.
    for (int i = 0; i < 9; i++) b.net.send_message(q931::make(MsgType::StatusEnquiry, uint16_t(i + 1), false));
    b.host.run_for(plat::ms(1));
    auto out = b.take();
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(out[i].substr(0, 12), show({0x02, 0x01, uint8_t(i << 1), 0x00}));
    b.user("02 01 01 06");  // RR response N(R) = 3
    out = b.take();
    // N(R) 3 frees three places but only two frames wait, so N(S) 7 (0E) and 8 (10) go out. V(A)
    // becomes 3 and V(S) 9.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(0, 12), "02 01 0E 00 ");
    EXPECT_EQ(out[1].substr(0, 12), "02 01 10 00 ");
    EXPECT_EQ(b.net.va(), 3);
    EXPECT_EQ(b.net.vs(), 9);
    b.user("02 01 01 12");  // N(R) = 9: all acknowledged, T200 stops
    // Five quiet seconds show that T200 stopped once V(A) reached V(S), and no frame was counted
    // as retransmitted.
    b.host.run_for(plat::ms(5000));
    EXPECT_TRUE(b.take().empty()) << "nothing repeated once acknowledged";
    EXPECT_EQ(b.net.counters().retransmitted, 0u);
}

TEST(IsdnNetworkLapd, TimerRecoveryEnquiresThenRetransmitsFromNr)
{
    Bench b;
    // With enquiries unanswered, the network's polls are recorded in sent, so the test can see
    // them and answer them itself.
    b.answer_enquiries = false;
    b.up();
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 1, false));
    b.host.run_for(plat::ms(1));
    auto first = b.take();
    ASSERT_EQ(first.size(), 1u);
    // A second without acknowledgement expires T200. The network enters timer recovery and polls
    // with an RR command, P = 1, and N(R) 0, since it has received no I-frame.
    b.host.run_for(plat::ms(1000));
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 01 01 "}) << "T200: RR command, P = 1";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::TimerRecovery);
    b.user("02 01 01 01");  // RR response, F = 1, N(R) = 0: the frame was lost
    EXPECT_EQ(b.take(), first) << "the I-frame again, same N(S)";
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Established);
    // RR with N(R) 1 (0x02) acknowledges the retransmitted frame, so the next five seconds stay
    // quiet.
    b.user("02 01 01 02");
    b.host.run_for(plat::ms(5000));
    EXPECT_TRUE(b.take().empty());

    // Unanswered enquiries: N200 of them, then the link is set up again.
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 2, false));
    // 4001 ms covers the I-frame at once and four T200 expiries: three unanswered polls at indices
    // 1 to 3, then a SABME at index 4 once the N200th poll goes unanswered.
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
        // Answering with CONNECT leaves channel 3 active and the network's V(R) at 1. This is why
        // the T203 poll below reads 01 03: N(R) 1 shifted, plus P.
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
        // Saved so that the ignored F = 1 case can show that the DM changed nothing.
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
        // The new link restarts both sides' numbering, so the bench's counters are reset before
        // reading the enquiry.
        b.ns = b.nr = 0;
        EXPECT_EQ(names(b.messages()), std::vector<std::string>{"STATUS ENQUIRY"}) << "the call held is asked after";
        // Re-establishing the link does not end the call; it stays active while its enquiry is
        // outstanding.
        EXPECT_EQ(b.net.channel_state(3), NetState::Active);
    }
}

TEST(IsdnNetworkLapd, ReceiveSequenceRejectAndBusyConditions)
{
    Bench b;
    b.up();
    b.user("00 01 02 00 08 02 00 09 75");  // N(S) = 1 while V(R) = 0
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 09 00 "}) << "REJ response, N(R) = 0";
    // While the reject condition set by the first REJ lasts, another out-of-sequence frame is
    // discarded silently.
    b.user("00 01 04 00 08 02 00 09 75");  // still out of sequence: no second REJ
    EXPECT_TRUE(b.take().empty());
    // N(S) 0 with P set in the second control octet is accepted and V(R) becomes 1. The RR
    // response with F = 1 comes first, followed by the STATUS owed for the enquiry on reference 9,
    // which already carries N(R) 1.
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
    // While the user signals receiver busy, the enquiry stays queued. The RR response with N(R) 1
    // below clears the busy condition and lets it go.
    b.net.send_message(q931::make(MsgType::StatusEnquiry, 1, false));
    b.host.run_for(plat::ms(1));
    EXPECT_TRUE(b.take().empty());
    b.user("02 01 01 02");
    ASSERT_EQ(b.take().size(), 1u);

    // A REJ from the user: sent again from its N(R).
    b.user("02 01 09 02");  // REJ N(R) = 1
    // The REJ asks for everything from N(S) 1, so the enquiry just sent goes again as 02 01 02 02
    // and counts as one retransmission.
    out = b.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(0, 12), "02 01 02 02 ");
    EXPECT_EQ(b.net.counters().retransmitted, 1u);
}

TEST(IsdnNetworkLapd, SequenceNumbersWrapAt128)
{
    Bench b;
    b.up();
    // Each message is acknowledged at once with N(R) (i + 1) mod 128, so the window never fills.
    // N(S) runs 0 to 127 and then 0 and 1, and V(A) ends at 130 mod 128 = 2 with no
    // re-establishment along the way.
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
    // Frames that cannot be addressed to this link are only counted. These are ones too short for
    // an address, with wrong extension bits, or TEI management frames. Frames addressed to the
    // link but broken in their control field or length are counted too, and make the network set
    // the link up again with a SABME.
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
        // In the N(R) case, 0x0A is N(R) 5 while V(S) is still 0 after up(), so the
        // acknowledgement refers to frames never sent.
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
    // A fixed seed makes the 4000 frames the same on every run.
    uint32_t seed = 12345;
    // A linear congruential step; the octet returned is bits 16 to 23 of the new seed.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
    for (int i = 0; i < 4000; i++) {
        // Lengths 0 to 39, so empty and too-short frames occur as well.
        Bytes f(rnd() % 40);
        for (auto& x : f) x = rnd();
        // On even iterations the address is forced to 00 01 or 02 01 (bit 2 random), so most
        // frames reach the link procedures instead of failing on their address.
        if (f.size() >= 2 && i % 2 == 0) f[0] = uint8_t(rnd() & 0x02), f[1] = 0x01;  // mostly ours
        // Every fourth iteration is also an I-frame with N(S) from the bench's counter and a Q.931
        // discriminator as its first information octet. b.ns wraps at 256, but the shift and the
        // cast to an octet keep only its low seven bits, that is N(S) modulo 128.
        if (f.size() >= 5 && i % 4 == 0) f[2] = uint8_t(b.ns++ << 1), f[4] = 0x08;   // I-frames with Q.931
        // Settle times of 0 to 299 ms let timers expire between frames.
        b.user(f, plat::ms(rnd() % 300));
        // A SABME every 50 frames brings the link back into operation, whatever the random frames
        // left it in.
        if (i % 50 == 0) b.user("00 01 7F");
        // Whatever the network sent in reply must parse as LAPD, and any I-frame among it must
        // decode as Q.931.
        for (const Bytes& out : b.sent) {
            auto p = lapd::parse(out);
            ASSERT_TRUE(p) << show(out);
            if (p->kind == lapd::Frame::Kind::I) {
                EXPECT_TRUE(q931::decode(p->info).ok());
            }
        }
        b.sent.clear();
    }
    // The 81 beyond the 4000 random frames matches the SABMEs fed in: one in up() and 80 at i = 0,
    // 50, ..., 3950.
    EXPECT_EQ(b.net.counters().frames_in, 4000u + 81u);
    EXPECT_GT(b.net.counters().malformed, 0u);
}

// ---------------------------------------------------------------------------------
// Calls

// An incoming call on channel 3 from offer to clearing, every frame as on the line.
TEST(IsdnNetworkCalls, IncomingCallFrameByFrame)
{
    Bench b;
    b.user("00 01 7F");
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});

    // The offer is the network's first I-frame, so it carries N(S) 0 and N(R) 0 on reference 1.
    auto key = b.net.offer_call(3, "5551234", "2125550000", q931::Bearer::speech(false));
    ASSERT_TRUE(key);
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{show(hex("02 01 00 00 08 02 00 01 05 04 03 80 90 A2 18 03 A9 83 83 "
                                                          "6C 0C 21 83 '2125550000' 70 08 C1 '5551234'"))})
        << "SETUP: speech, channel 3 exclusive, national calling and subscriber called number";
    EXPECT_EQ(b.net.channel_state(3), NetState::CallPresent);

    b.user("00 01 00 02 08 02 80 01 01");  // ALERTING, acknowledging the SETUP
    // The network has no I-frame to carry its acknowledgement of the ALERTING, so it sends an RR
    // response with N(R) 1.
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 01 02 "});
    EXPECT_EQ(b.net.channel_state(3), NetState::CallReceived);

    b.user("00 01 02 02 08 02 80 01 07 18 03 A9 83 83");  // CONNECT
    // CONNECT ACKNOWLEDGE carries N(S) 1 and N(R) 2, acknowledging the CONNECT itself, so no
    // separate RR is sent.
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 02 04 08 02 00 01 0F "}) << "CONNECT ACKNOWLEDGE";
    EXPECT_EQ(b.net.channel_state(3), NetState::Active);
    // Acknowledging N(S) 1 so nothing is left waiting on T200 before the clearing.
    b.user("02 01 01 04");  // RR

    // The network answers the user's DISCONNECT directly with RELEASE, entering release request,
    // rather than sending a DISCONNECT of its own.
    b.user("00 01 04 04 08 02 80 01 45 08 02 80 90");  // DISCONNECT, normal clearing
    EXPECT_EQ(b.take(), std::vector<std::string>{"02 01 04 06 08 02 00 01 4D 08 02 82 90 "}) << "RELEASE";
    EXPECT_EQ(b.net.channel_state(3), NetState::ReleaseRequest);

    // RELEASE COMPLETE ends the call: only an RR goes back, channel 3 returns to null and the call
    // list empties.
    b.user("00 01 06 06 08 02 80 01 5A");  // RELEASE COMPLETE
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 01 08 "});
    EXPECT_EQ(b.net.channel_state(3), NetState::Null);
    EXPECT_TRUE(b.net.calls().empty());
    EXPECT_EQ(b.net.counters().malformed + b.net.counters().bad_messages, 0u);

    // The log carries decoded messages and the call's states in order.
    std::vector<NetState> states;
    // CallState events give the states in the order they were entered. MessageIn events keep the
    // decoded message, which describe() dumps only when read.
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
        // The two European variants run on E1, where the offered speech bearer must be A-law.
        cfg.e1 = c.v == SwitchVariant::EuroIsdn || c.v == SwitchVariant::Vn4;
        Bench b(cfg);
        b.up();
        // Channel 17 exists as a bearer channel on both T1 and E1.
        ASSERT_TRUE(b.net.offer_call(17, "2125551234", "7035550000", q931::Bearer::speech(cfg.e1)));
        auto ms = b.messages();
        ASSERT_EQ(ms.size(), 1u);
        const q931::Message& m = ms[0];
        // Per variant, the channel is exclusive or preferred, the called number's type octet is
        // 0x21 or 0x01, and display and sending complete are present or absent.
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
        // On this T1 bench channel 24, the D channel, and channel 0 are refused. Channel 23 is
        // accepted once, and offering it again fails while its call exists.
        Bench t1;
        t1.up();
        EXPECT_FALSE(t1.net.offer_call(24, "1", "2", q931::Bearer::speech(false))) << "the D channel";
        EXPECT_FALSE(t1.net.offer_call(0, "1", "2", q931::Bearer::speech(false)));
        EXPECT_TRUE(t1.net.offer_call(23, "1", "2", q931::Bearer::speech(false)));
        EXPECT_FALSE(t1.net.offer_call(23, "1", "2", q931::Bearer::speech(false))) << "channel in use";
    }
    // A bench whose link was never set up refuses every offer.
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
        // One second lets the NoAnswer policy give up within the 1.2 s the loop below watches.
        p.no_answer_after = plat::ms(1000);
        b.net.set_answer_policy(p);
        b.up();
        // The adapter's SETUP uses reference 5 and prefers channel 5. Every answer must carry
        // reference 5 with the flag set, and the first, unless it is a refusal, must name channel
        // 5 as exclusive.
        b.send("08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 70 08 C1 '5551234'");
        std::vector<q931::Message> got;
        // Twelve steps of 100 ms, each collecting and acknowledging what came, gather answers
        // spread out in time in order.
        for (int i = 0; i < 12; i++) {
            b.host.run_for(plat::ms(100));
            for (auto& m : b.messages()) got.push_back(m);
        }
        EXPECT_EQ(names(got), c.answers);
        for (const auto& m : got) {
            EXPECT_EQ(m.cr, 5);
            EXPECT_TRUE(m.cr_flag) << "answers carry the flag of a user reference";
        }
        // RELEASE COMPLETE refuses the call outright, so it is the one first answer not required
        // to name a channel.
        if (!got.empty() && got[0].type != uint8_t(MsgType::ReleaseComplete)) {
            EXPECT_EQ(got[0].channel, (q931::ChannelId{true, false, 5})) << "the first answer names the channel";
        }
        for (const auto& m : got) {
            if (m.type == uint8_t(MsgType::Alerting)) {
                EXPECT_EQ(m.progress.has_value(), c.alerting_progress);
            }
            // Only the clearing messages carry a cause here, and each must carry the case's cause.
            if (m.cause) {
                EXPECT_EQ(m.cause->value, c.cause);
            }
        }
        EXPECT_EQ(b.net.channel_state(5), c.end);
        // Looked up by reference 5 with the user's flag. A call that ended in null may no longer
        // exist, so it is only checked otherwise.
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
        // The manual policy keeps the network silent until proceed() is called, so exactly one
        // answer follows.
        b.net.set_answer_policy(manual);
        b.up();
        // Channel 5 is taken by an offered call before the adapter's SETUP on reference 7 arrives.
        ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(c.e1)));
        b.messages();
        // The case's channel element finishes the SETUP: preferred, exclusive or any channel, per
        // the case name.
        b.send(std::string("08 02 00 07 05 04 03 80 90 A2 ") + c.channel_ie);
        b.net.proceed({7, true});
        b.host.run_for(plat::ms(1));
        auto got = b.messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(q931::message_name(got[0].type), c.answer);
        // The value column is a channel when the call proceeds: it is named as exclusive and
        // enters outgoing call proceeding. It is a cause when RELEASE COMPLETE refuses the call,
        // after which the call is gone.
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
        // Every case starts fresh with an offer on channel 3, reference 1, in call present.
        // Messages with 80 01 refer to it, while 00 55 and 00 09 refer to no call.
        ASSERT_TRUE(b.net.offer_call(3, "1", "2", q931::Bearer::speech(false)));
        b.messages();
        b.send(c.message);
        auto got = b.messages();
        if (c.answer.empty()) {
            // names(got)[0] is only formatted when the expectation fails, that is when got holds
            // at least one message. With no answer expected, the call state checked below shows
            // the effect.
            EXPECT_TRUE(got.empty()) << names(got)[0];
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(q931::message_name(got[0].type), c.answer);
            // An answer without a cause compares as 0, matching cases whose answer carries none.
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
    // Reference 1 on channel 3 with an unrestricted bearer, connected by the CONNECT below.
    auto key = b.net.offer_call(3, "1", "2", q931::Bearer::unrestricted64());
    b.messages();
    b.send("08 02 80 01 07");  // CONNECT
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"CONNECT ACKNOWLEDGE"});
    // clear_channel sends DISCONNECT with cause 31. clear_call on the same call then fails because
    // clearing has begun.
    ASSERT_TRUE(b.net.clear_channel(3, 31));
    auto got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"DISCONNECT"});
    EXPECT_EQ(got[0].cause->value, 31);
    EXPECT_TRUE(got[0].progress) << "5ESS: in-band tones follow";
    EXPECT_FALSE(b.net.clear_call(*key)) << "already clearing";
    // With the user silent, T305 expires within 30 s and the network sends RELEASE. T308 repeats
    // the RELEASE once after about 4 s, and after 4 s more the call drops to null without another
    // message.
    b.host.run_for(plat::ms(30000));
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"RELEASE"}) << "T305";
    b.host.run_for(plat::ms(4000));
    EXPECT_EQ(names(b.messages()), std::vector<std::string>{"RELEASE"}) << "T308, once";
    b.host.run_for(plat::ms(4000));
    EXPECT_TRUE(b.messages().empty());
    EXPECT_EQ(b.net.channel_state(3), NetState::Null);

    // A SETUP without answer: sent again at T303, then given up.
    ASSERT_TRUE(b.net.offer_call(4, "1", "2", q931::Bearer::speech(false)));
    // The offer on channel 4 goes unanswered. Its SETUP is repeated once after about 4 s, then the
    // call is refused with RELEASE COMPLETE, cause 102, and the channel returns to null.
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
    // The adapter calls 5551234, one of its own numbers, on reference 5 with calling number 100.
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
    // Both legs are in the call list, each marked routed_back.
    ASSERT_EQ(b.net.calls().size(), 2u);
    for (const auto& c : b.net.calls()) EXPECT_TRUE(c.routed_back);
    // Builds a user message on the offered leg, with the flag 0x80 ORed into the high reference
    // octet. For example, reference 2 gives 08 02 80 02; the 64-octet buffer fits the short
    // type-and-element strings used here.
    auto on_offer = [&](const char* type_and_rest) {
        char m[64];
        std::snprintf(m, sizeof m, "08 02 %02X %02X %s", 0x80 | (offer.cr >> 8), offer.cr & 0xFF, type_and_rest);
        b.send(m);
    };
    // ALERTING on the adapter's leg is passed to the caller's leg on reference 5. The call counts
    // as routed back but not connected, and ringing is not yet up.
    on_offer("01");  // ALERTING
    got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"ALERTING"});
    EXPECT_EQ(got[0].cr, 5);
    EXPECT_EQ(b.net.counters().routed_back, 1u);
    EXPECT_EQ(b.net.counters().routed_back_connected, 0u);
    EXPECT_EQ(b.net.routed_back_up(), 0u) << "ringing is not up";
    // CONNECT on the adapter's leg is acknowledged there and passed on as CONNECT to the caller.
    // Both channels become active, and one call counts as up though it has two legs.
    on_offer("07");  // CONNECT
    got = b.messages();
    ASSERT_EQ(names(got), (std::vector<std::string>{"CONNECT ACKNOWLEDGE", "CONNECT"}));
    EXPECT_EQ(got[1].cr, 5);
    EXPECT_EQ(b.net.channel_state(5), NetState::Active);
    EXPECT_EQ(b.net.channel_state(*offer.channel->channel), NetState::Active);
    EXPECT_EQ(b.net.counters().routed_back_connected, 1u);
    EXPECT_EQ(b.net.routed_back_up(), 1u) << "one call, on two legs";

    // The caller's DISCONNECT is passed as DISCONNECT with cause 16 to the adapter's leg, while
    // the caller's own leg gets RELEASE. A call being cleared no longer counts as up.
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
    // 5559999 is not in adapter_numbers, so the policy answers with CALL PROCEEDING and no SETUP
    // comes back.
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
    // Places the call to the adapter's own number and records the offered leg's channel and
    // reference for on_offer. An ASSERT in this lambda returns only from the lambda.
    auto route_back = [&] {
        b.send("08 02 00 05 05 04 03 80 90 A2 18 03 A1 83 85 6C 04 81 '100' 70 08 C1 '5551234'");
        auto got = b.messages();
        ASSERT_EQ(names(got), (std::vector<std::string>{"CALL PROCEEDING", "SETUP"}));
        ASSERT_TRUE(got[1].channel && got[1].channel->channel);
        other = *got[1].channel->channel;
        offer_cr = got[1].cr;
    };
    // Sends two octets from the adapter on channel from, the second naming that channel, and
    // returns what reached the adapter on B channels. An entry {1u << other, {0x11, 5}} means the
    // octets sent on channel 5 arrived on other.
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
    // Both legs are ended, RELEASE COMPLETE on the caller's and RELEASE on the adapter's. The call
    // list empties and neither channel passes bytes any more.
    b.send("08 02 00 05 5A");  // RELEASE COMPLETE from the caller
    on_offer("4D");            // RELEASE on the adapter's leg
    b.messages();
    EXPECT_TRUE(b.net.calls().empty());
    EXPECT_EQ(crossing(5), Crossed{});
    EXPECT_EQ(crossing(other), Crossed{});

    // A new call routed back and connected makes bytes cross again, between the channels of the
    // new pair.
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
    // restart(5) drops the call on channel 5 at once and sends RESTART on the global reference,
    // naming channel 5. restart_pending stays true until the user's RESTART ACKNOWLEDGE arrives on
    // the flagged global reference.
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
    // A user RESTART with class 87 drops the call on channel 6. It is acknowledged with the same
    // restart element on the global reference with the flag set.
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
    // DISC from the user releases layer 2, and that alone clears every call.
    b.user("00 01 53");  // DISC
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 73 "});
    EXPECT_EQ(b.net.l2_state(), sim::L2State::Released);
    EXPECT_TRUE(b.net.calls().empty());

    b.up();
    ASSERT_TRUE(b.net.offer_call(5, "1", "2", q931::Bearer::speech(false)));
    b.messages();
    // Losing layer 1 releases layer 2 and clears calls without sending any frame. While the line
    // is down even a SABME draws no answer; after bring_up the link can be set up again.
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
        // key->ref gives each offer's reference, so the CONNECT carries it with the flag set
        // without assuming the numbers.
        std::snprintf(connect, sizeof connect, "08 02 80 %02X 07", key->ref);
        b.send(connect);
        b.messages();
        ASSERT_EQ(b.net.channel_state(ch), NetState::Active);
    }
    // DM with F = 0 sends the network back to establishment with a SABME. The UA completes it, and
    // both sides restart their numbering.
    auto link_fails = [&] {
        b.user("02 01 0F");  // DM, F = 0, in multiple-frame operation: the network sets the link up again
        b.user("02 01 73");  // UA to its SABME
        b.ns = b.nr = 0;
    };
    // Asked after: the enquiries each call gets once the user acknowledges what comes.
    auto asked = [&] {
        // messages(false) leaves acknowledging to this loop, because messages() discards what the
        // network sends after its own RR. Here each RR at the current nr releases the next window
        // of up to seven frames until nothing new comes.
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
        // Six failures in a row, each throwing away the frames sent since the last one as lost
        // with the link. The enquiries not yet sent stay queued.
        link_fails();
        b.sent.clear();
    }
    link_fails();
    auto n = asked();
    // Ten distinct references, each asked exactly once after seven failures, show that no failure
    // queued the enquiries a second time.
    EXPECT_EQ(n.size(), kCalls);
    for (const auto& [ref, times] : n) EXPECT_EQ(times, 1u) << "call " << ref;

    // With every enquiry delivered, a new failure starts a fresh round, again one enquiry per
    // call.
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

    // A SABME over the established link draws UA with F = 1 first and then the enquiry as an
    // I-frame. The UA is checked to come first and removed before the I-frames are read.
    b.user("00 01 7F");  // SABME
    ASSERT_FALSE(b.sent.empty());
    EXPECT_EQ(show(b.sent.front()), "00 01 73 ") << "UA, F = 1";
    b.sent.erase(b.sent.begin());
    b.ns = b.nr = 0;
    auto got = b.messages();
    ASSERT_EQ(names(got), std::vector<std::string>{"STATUS ENQUIRY"});
    EXPECT_EQ(got[0].cr, 1u);
    // A STATUS reporting call state 0 says the user knows no such call, so the network clears it
    // to null.
    b.send("08 02 80 01 7D 08 02 80 9E 14 01 00");  // STATUS: cause 30, call state 0
    b.messages();
    EXPECT_EQ(b.net.channel_state(3), NetState::Null) << "the user no longer knows the call";
}

// ---------------------------------------------------------------------------------
// pcap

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
        // One fault is armed and used by the next I-frame. Of the two SETUPs with N(S) 0 and 1,
        // Drop loses the first, Duplicate sends it twice and Reorder swaps the pair; the pending
        // count then returns to 0.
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
    // The runt fault is armed, then receiver busy is set, which makes the network send a frame.
    // Only its two address octets, 00 01, reach the user.
    b.net.inject(FF::Runt, false);
    b.net.set_receiver_busy(true);
    b.host.run_for(plat::ms(1));
    EXPECT_EQ(b.take(), std::vector<std::string>{"00 01 "});
}

TEST(IsdnNetworkFaults, WithheldAcknowledgementIsGivenOnAPoll)
{
    Bench b;
    b.up();
    // With acknowledgement withheld, the user's SETUP with N(S) 0 gets no RR. Any I-frame the
    // network sends within 50 ms still carries N(R) 0.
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
    // The poll ended the withholding, so the next I-frame carries N(R) 1.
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
    // No RR of its own is sent in this mode. The STATUS answering the first enquiry carries its
    // acknowledgement, and the RELEASE COMPLETE, which draws no answer, waits for the next
    // I-frame.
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

TEST(IsdnNetworkFaults, BearerInAnswersRestartOfTheInterfaceAndALongCallReference)
{
    sim::IsdnNetworkConfig cfg;
    // With this option, ALERTING and CONNECT carry the bearer of the SETUP they answer (04 02 88
    // 90, decoded earlier as unrestricted 64 kbit/s), while CALL PROCEEDING carries none. The
    // ALERTING so built must still pass check.
    cfg.bearer_in_answers = true;
    Bench b(cfg);
    b.up();
    // The policy connects with two short times, so all three answers arrive within the 50 ms run.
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

    // restart_interface sends RESTART with class 6 and no channel element and drops every call.
    // restart_pending clears on an acknowledgement carrying the same class.
    ASSERT_TRUE(b.net.restart_interface());
    m = b.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, uint8_t(q931::MsgType::Restart));
    EXPECT_EQ(m[0].restart_class, 6);
    EXPECT_FALSE(m[0].channel) << "the whole interface";
    EXPECT_TRUE(b.net.calls().empty());
    b.send("08 02 80 00 4E 79 01 86");  // RESTART ACKNOWLEDGE
    EXPECT_FALSE(b.net.restart_pending());

    // With a three-octet reference the length octet is 3 and the value 0x0102 fills two octets
    // after the first, whose top bit is the flag. Setting cr_flag changes only that octet, from 00
    // to 80.
    q931::Message longer = q931::make(q931::MsgType::StatusEnquiry, 0x0102, false);
    longer.cr_length = 3;
    EXPECT_EQ(q931::encode(longer), (Bytes{0x08, 0x03, 0x00, 0x01, 0x02, 0x75}));
    longer.cr_flag = true;
    EXPECT_EQ(q931::encode(longer), (Bytes{0x08, 0x03, 0x80, 0x01, 0x02, 0x75}));
}

TEST(LapdPcap, HeaderAndRecordLayout)
{
    // The 24-octet file header is fixed, so it is built without a writer and pinned octet for
    // octet.
    EXPECT_EQ(show(sim::LapdPcapWriter::file_header()),
              show(hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 B1 00 00 00")));
    // A record is a 16-octet header (seconds, microseconds, captured and original length,
    // little-endian), then a 16-octet pseudo-header, then the frame. For example, 1500001 us gives
    // seconds 1 and microseconds 500001 (0x07A121), and both lengths are 16 + 3 = 19.
    EXPECT_EQ(show(sim::LapdPcapWriter::record(1500001, true, hex("00 01 73"))),
              show(hex("01 00 00 00 21 A1 07 00 13 00 00 00 13 00 00 00 "  // 1.500001 s, 19 octets
                       "00 04 00 00 00 01 01 00 00 00 00 00 00 00 00 30 00 01 73")));
    // Octet 17 is the second octet of the pseudo-header after the 16-octet record header. It reads
    // 04 for a sent frame, as above, and 00 for a received one.
    EXPECT_EQ(sim::LapdPcapWriter::record(0, false, {0x02})[17], 0x00) << "packet type 0: received";

    // The process id keeps runs in parallel from writing the same temporary file.
    auto path = std::filesystem::temp_directory_path() / ("isdnnet-" + std::to_string(::getpid()) + ".pcap");
    {
        // This block ends both the writer and the bench before the file is read back.
        sim::LapdPcapWriter w;
        ASSERT_TRUE(w.open(path.string()));
        Bench b;
        b.net.set_pcap(&w);
        // Two milliseconds of running give the SABME and its UA the timestamp 2000 us. The SABME
        // from the adapter is recorded as received and the UA as sent.
        b.host.run_for(plat::ms(2));
        b.user("00 01 7F");
        // Detached before the block ends, so the network holds no pointer to the writer
        // afterwards.
        b.net.set_pcap(nullptr);
    }
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes want = cat(cat(sim::LapdPcapWriter::file_header(), sim::LapdPcapWriter::record(2000, false, hex("00 01 7F"))),
                     sim::LapdPcapWriter::record(2000, true, hex("00 01 73")));
    EXPECT_EQ(show(file), show(want));
    // The temporary file is removed only when the test reaches this line.
    std::filesystem::remove(path);
}

}  // namespace
