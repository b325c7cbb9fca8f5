// The D channel's codecs: Q.931 messages with every element each may carry, known
// octets both ways, and malformed messages reported, never trusted.
#include "sim/far/isdn_network_test_bench.h"

#include <gtest/gtest.h>

namespace {

using namespace isdn_bench;
using q931::MsgType;

// One sample value per element of the table: a message with every element its row
// allows must survive encode and decode unchanged.
void fill(q931::Message& m, uint8_t id)
{
    // Each element id in the table needs a case here; one without a sample fails the test.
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
    for (const q931::MessageRow& row : q931::message_table()) {
        SCOPED_TRACE(row.name);
        // A message of the row's type, with every element the row lists filled in below.
        q931::Message m = q931::make(MsgType(row.type), 0x1234, true);
        for (const auto& a : row.ies) fill(m, a.id);
        // check must accept it before encoding, so a failure here points at the sample or the
        // table, not the codec.
        EXPECT_TRUE(q931::check(m).ok());
        Bytes b = q931::encode(m);
        q931::Decoded d = q931::decode(b);
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d.known_type);
        // A full message must decode with nothing missing, invalid or unexpected, and equal to
        // what was encoded.
        EXPECT_TRUE(d.missing.empty() && d.invalid.empty() && d.unexpected.empty()) << show(b);
        EXPECT_EQ(d.msg, m) << q931::dump(d.msg);
        // Elements in ascending order of identifier: a scanning receiver may stop early.
        uint8_t last = 0;
        // Elements start after the discriminator, the reference length, two reference octets and
        // the type. An octet with bit 8 set is a one-octet element; otherwise identifier, length
        // and contents, so an element 08 of length 02 advances 4.
        for (size_t i = 5; i < b.size(); i += (b[i] & 0x80) ? 1 : 2 + b[i + 1]) {
            // Strictly greater also catches an element encoded twice.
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
    // Copies the message, applies the setter and returns it, so each case is built inside the
    // const array.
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
    // Each case goes both ways: the octets decode to the message, and the message encodes to the
    // same octets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q931::Decoded d = q931::decode(hex(c.octets));
        ASSERT_TRUE(d.ok());
        // Unexpected elements are not checked here, unlike in the round trip.
        EXPECT_TRUE(d.invalid.empty() && d.missing.empty());
        EXPECT_EQ(d.msg, c.msg) << q931::dump(d.msg);
        EXPECT_EQ(show(q931::encode(c.msg)), show(hex(c.octets)));
    }
}

TEST(Q931Codec, MalformedMessagesAreReportedNotTrusted)
{
    using F = q931::Decoded::Fatal;
    // others defaults to 0, so a case giving five fields expects nothing kept aside.
    struct Case {
        const char* name;
        const char* octets;
        F fatal;
        std::vector<uint8_t> invalid, missing;
        size_t others = 0;
    };
    // Fatal cases fail in the header: too few octets, a discriminator other than 08, reference
    // length 3, or a reference octet with upper-nibble bits. In the rest, an element overrunning
    // the end is invalid and also missing, along with a mandatory element it hides. Unknown
    // elements, code-set-6 elements after a locking shift and a stray octet after the called
    // number land in others.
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
        // For a fatal result, the element lists are not compared.
        if (c.fatal != F::None) continue;
        EXPECT_EQ(d.invalid, c.invalid);
        EXPECT_EQ(d.missing, c.missing);
        // Elements kept aside, not rejected, are counted in others.
        EXPECT_EQ(d.msg.others.size(), c.others);
    }
}

}  // namespace
