// The main job's modem calls through the COM ports: an application on the ports dials and
// answers, the data cross both ways whole, the port hangs up or hears NO CARRIER when
// the far end clears, and the summary's ports row counts it all from the ports' side.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/csm.h"
#include "sim/board/tsswitch.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/faults.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

std::string shipped(const std::string& name)
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

rig::RunOptions options(const std::string& config, unsigned calls, bool full_load)
{
    rig::RunOptions o;
    o.config_text = shipped(config);
    o.firmware = sim::fw::default_image();
    o.plan.calls_per_line = calls;
    o.plan.full_load = full_load;
    o.plan.hold = plat::ms(2000);
    return o;
}

// The default board with one COM port, which dials and answers in turn (one call at a
// time, each held 8 s), run until its first call has been up a moment.
void start_with_one_port(rig::MainJob& job)
{
    rig::RunOptions o = options("default.reg", 1, false);
    const size_t at = o.config_text.find("\"AsyncPorts_0\"=dword:00000002");
    ASSERT_NE(at, std::string::npos);
    o.config_text.replace(at, 29, "\"AsyncPorts_0\"=dword:00000001");
    o.plan.hold = plat::ms(8000);
    std::string error;
    ASSERT_TRUE(job.start(o, &error)) << error;
    ASSERT_TRUE(rig::run_until(
        job.rig().host, [&] { return job.port_calls() != nullptr && job.port_calls()->total().connected > 0; },
        plat::ms(30000)));
    job.run_for(300);
}

// A fault's window laid over `lines` from now, as a fault row opens it: of the kind's row
// of the fault table, or (none) one that can cause anything, with `recovery` after its
// injection. Answers its id.
uint64_t open_window(rig::MainJob& job, uint32_t lines, std::optional<rig::FaultKind> kind = std::nullopt,
                     plat::VTime recovery = 0)
{
    if (kind) return rig::open_fault_window(job, *kind, lines);
    rig::Reach reach;
    reach.lines = lines;
    reach.kinds = rig::kEveryCallKind;
    return job.judge().open("any", reach, ~0u, ~0u, {recovery, recovery, recovery}, job.rig().host.now());
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

// Each shipped configuration: the ports of every ISDN line dial and answer, and the
// traffic beside them (on the other Links, with its own modem calls) is whole too.
TEST(PortCalls, EveryShippedConfigurationCallsThroughItsPorts)
{
    struct Case {
        const char* config;
        unsigned calls;
        bool full_load;
        std::vector<unsigned> lines;  // those whose ports call
        std::vector<std::string> ports;  // the first line's
    };
    const Case cases[] = {
        {"default.reg", 1, false, {0}, {"COM5", "COM6"}},
        {"four-line.reg", 1, false, {0, 1, 2}, {"COM5", "COM6"}},
        {"default.reg", 0, true, {0}, {"COM5", "COM6"}},
        {"four-line.reg", 0, false, {}, {}},  // --calls 0: no calls, every Link free
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.full_load ? " full load" : ", calls " + std::to_string(c.calls)));
        rig::MainJob job;
        rig::RunOptions o = options(c.config, c.calls, c.full_load);
        o.run_ms = 20000;
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        job.run();
        EXPECT_EQ(job.port_calls() != nullptr, !c.lines.empty());
        rig::Summary s = job.finish();
        const std::string table = rig::to_table(s);
        EXPECT_TRUE(s.halted_clean) << table;
        EXPECT_TRUE(s.port_call_failures.empty()) << joined(s.port_call_failures);
        EXPECT_EQ(s.calls.failed, 0u) << table;
        EXPECT_EQ(s.data.bytes_lost, 0u) << table;
        for (const auto& l : s.lines) {
            SCOPED_TRACE("line " + std::to_string(l.line));
            const bool calls = std::find(c.lines.begin(), c.lines.end(), l.line) != c.lines.end();
            EXPECT_EQ(l.port_calls.present, calls);
            if (!calls) continue;
            const rig::PortCallCounters& p = l.port_calls.counts;
            if (l.line == 0) {
                EXPECT_EQ(l.port_calls.ports, c.ports);
            }
            EXPECT_GE(p.made, 1u);
            EXPECT_GE(p.answered, 1u);
            EXPECT_EQ(p.connected, p.made + p.answered);
            EXPECT_EQ(p.hung_up, p.made);
            EXPECT_EQ(p.no_carrier, p.answered);
            EXPECT_EQ(p.failed, 0u);
            for (const rig::PortCallDirection* d : {&p.to_far, &p.from_far}) {
                EXPECT_GT(d->sent, 0u);
                EXPECT_EQ(d->verified, d->sent);
                EXPECT_EQ(d->lost, 0u);
            }
            EXPECT_NE(table.find("line " + std::to_string(l.line) + ", COM ports' own calls (" + l.port_calls.ports[0]), std::string::npos)
                << table;
        }
        if (!c.lines.empty()) {
            const std::string json = rig::to_json(s);
            EXPECT_NE(json.find("\"port_calls\": {\"ports\": [\"COM5\", \"COM6\"], \"dialled\": "), std::string::npos) << json;
            EXPECT_NE(json.find("\"port_call_failures\": []"), std::string::npos) << json;
        }
    }
}

// Bytes the far end's line loses on a port's call: the call fails, and its reason names
// the port, the line, the call and the direction.
TEST(PortCalls, BytesLostOnTheWayAreAFailureNamingPortLineCallAndDirection)
{
    rig::MainJob job;
    rig::RunOptions o = options("default.reg", 1, false);
    std::string error;
    ASSERT_TRUE(job.start(o, &error)) << error;
    rig::Rig& r = job.rig();
    ASSERT_NE(job.port_calls(), nullptr);
    ASSERT_TRUE(rig::run_until(r.host, [&] { return job.port_calls()->total().connected > 0; }, plat::ms(30000)));
    const plat::VTime lost_at = r.host.now();
    job.port_calls()->lose_far_bytes(3);
    job.run_for(3000);
    rig::Summary s = job.finish();
    const rig::PortCallCounters& p = s.lines.at(0).port_calls.counts;
    EXPECT_EQ(p.failed, 1u);
    // The bytes after them are checked in their places: only the 3 are lost.
    EXPECT_EQ(p.from_far.lost, 3u);
    EXPECT_EQ(p.from_far.verified, p.from_far.sent - 3);
    EXPECT_EQ(p.to_far.lost, 0u);
    ASSERT_EQ(s.port_call_failures.size(), 1u) << joined(s.port_call_failures);
    // Where and when, as the judge had it: the bytes lost went once the loss was put on,
    // and were found later.
    const auto& records = job.port_calls()->failure_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].why, s.port_call_failures[0]);
    EXPECT_EQ(records[0].line, 0u);
    EXPECT_GE(records[0].from, lost_at);
    EXPECT_GT(records[0].at, records[0].from);
    const std::string& why = s.port_call_failures[0];
    EXPECT_NE(why.find("(line 0, Link "), std::string::npos) << why;
    EXPECT_EQ(why.rfind("COM", 0), 0u) << why;
    EXPECT_NE(why.find(", call "), std::string::npos) << why;
    EXPECT_NE(why.find("far end to port: "), std::string::npos) << why;
    EXPECT_NE(why.find(" lost (byte "), std::string::npos) << why;
    // The bytes that came in place of the lost ones are named: this stream's, 3 bytes on.
    EXPECT_NE(why.find("; they are this stream's bytes "), std::string::npos) << why;
    EXPECT_NE(why.find(" on (3 lost before them))"), std::string::npos) << why;
    EXPECT_NE(rig::to_table(s).find("COM port call failed: " + why), std::string::npos);
}

void set_on_every_socket(rig::MainJob& job, const std::function<void(sim::ModemSocket&)>& set)
{
    for (unsigned k = 0; k < sim::kMaxSockets; k++)
        if (sim::ModemSocket* m = job.card()->modem(k)) set(*m);
}

// One byte the far end sends changed in its place, far into a port's call: the bytes
// after it are in their places, so the call names the byte and counts it changed, none
// lost. A fault's window excuses it only where it covers that byte on that call: its
// line, from its start to its end (or its recovery after its injection).
TEST(PortCalls, AChangedByteIsNamedAndFailsTheRunUnlessAFaultsWindowCoversIt)
{
    constexpr uint64_t kByte = 4000;
    using rig::FaultKind;
    const struct {
        const char* name;
        uint32_t lines;       // the fault's, put on at the first CONNECT (0: none)
        int64_t off_after_ms;  // the fault over that long on (its window closed)
        int64_t recovery_ms;   // or: its injection over at once, its recovery that long (-1: not this way)
        bool run_fails;
        // The fault's kind, for what it can cause on the call's bytes (none: anything).
        std::optional<FaultKind> kind = std::nullopt;
    } cases[] = {
        {"no fault", 0, 0, -1, true},
        {"on the port's line, over a second in", 1u << 0, 1000, -1, true},
        {"on the port's line through the call", 1u << 0, 12000, -1, false},
        {"on another line through the call", 1u << 1, 12000, -1, true},
        {"on the port's line, its recovery covering the byte", 1u << 0, -1, 9000, false},
        {"on the port's line, its recovery over before the byte", 1u << 0, -1, 1000, true},
        // Only a processor (or the adapter) reset or silenced under the call changes its bytes.
        {"modem-silent through the call", 1u << 0, 12000, -1, false, FaultKind::ModemSilent},
        {"d-double through the call", 1u << 0, 12000, -1, true, FaultKind::DFramesDoubled},
        {"d-drop through the call", 1u << 0, 12000, -1, true, FaultKind::DFramesDropped},
        {"signal-loss through the call", 1u << 0, 12000, -1, true, FaultKind::SignalLoss},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        rig::RunOptions o = options("default.reg", 1, false);
        o.plan.hold = plat::ms(6000);
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        rig::Rig& r = job.rig();
        set_on_every_socket(job, [&](sim::ModemSocket& m) { m.test_change_byte_to_host = kByte; });
        ASSERT_TRUE(rig::run_until(
            r.host, [&] { return job.port_calls() != nullptr && job.port_calls()->total().connected > 0; }, plat::ms(30000)));
        rig::Judge& judge = job.judge();
        const uint64_t window =
            c.lines != 0 ? open_window(job, c.lines, c.kind, plat::ms(uint64_t(std::max<int64_t>(c.recovery_ms, 0)))) : 0;
        if (c.recovery_ms >= 0) judge.injected(window, r.host.now());
        if (c.off_after_ms > 0) {
            job.run_for(uint64_t(c.off_after_ms));
            judge.close(window, r.host.now());
        }
        job.run_for(12000);
        judge.close(window, r.host.now());
        rig::Summary s = job.finish();
        const rig::PortCallCounters& p = s.lines.at(0).port_calls.counts;
        EXPECT_EQ(p.from_far.changed, 1u) << rig::to_table(s);
        EXPECT_EQ(p.from_far.lost, 0u);
        EXPECT_EQ(p.from_far.verified, p.from_far.sent - 1);
        EXPECT_EQ(p.to_far.verified, p.to_far.sent);
        ASSERT_EQ(s.port_call_failures.size(), 1u) << joined(s.port_call_failures);
        const std::string& why = s.port_call_failures[0];
        EXPECT_EQ(why.rfind("COM", 0), 0u) << why;
        EXPECT_NE(why.find("(line 0, Link "), std::string::npos) << why;
        EXPECT_NE(why.find(", call "), std::string::npos) << why;
        EXPECT_NE(why.find(", far end to port: "), std::string::npos) << why;
        EXPECT_NE(why.find(" bytes verified, 0 lost, 1 changed (byte 4000 changed: arrived as 0x"), std::string::npos) << why;
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text();
    }
}

// The network lets go of a port's connected call: its modem tells the port (NO CARRIER,
// its carrier down). A modem that tells it nothing leaves the port holding a call that is
// gone, and that fails the run even in a fault's window, where the call's failing is the
// fault's.
TEST(PortCalls, APortNotToldThatItsCallWentFailsTheRunEvenInAFaultsWindow)
{
    for (bool told : {true, false}) {
        SCOPED_TRACE(told ? "told" : "not told");
        rig::MainJob job;
        rig::RunOptions o = options("default.reg", 1, false);
        o.plan.hold = plat::ms(8000);
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        rig::Rig& r = job.rig();
        sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
        ASSERT_NE(net, nullptr);
        ASSERT_TRUE(rig::run_until(
            r.host, [&] { return job.port_calls() != nullptr && job.port_calls()->total().connected > 0; }, plat::ms(30000)));
        job.run_for(1000);
        if (!told) set_on_every_socket(job, [](sim::ModemSocket& m) { m.test_mute_call_end = true; });
        // A fault that ends calls (the adapter reset under them) on the port's line.
        const uint64_t window = open_window(job, 1u << 0, rig::FaultKind::HangCheckReset);
        bool cleared = false;
        for (const sim::CallInfo& c : net->calls())
            if (!cleared && rig::is_port_call(c) && c.state == sim::NetState::Active) cleared = net->clear_call(c.key);
        ASSERT_TRUE(cleared);
        job.run_for(8000);
        job.judge().close(window, r.host.now());
        rig::Summary s = job.finish();
        EXPECT_FALSE(s.port_call_failures.empty());
        EXPECT_EQ(s.verdict.ok(), told) << s.verdict.text() << joined(s.port_call_failures);
        if (!told) {
            EXPECT_NE(s.verdict.text().find("the network let go of the call at "), std::string::npos) << s.verdict.text();
            EXPECT_NE(s.verdict.text().find(" and the port heard neither NO CARRIER nor its carrier (DCD) fall within 3 s"),
                      std::string::npos)
                << s.verdict.text();
        }
    }
}

// The far end hangs up as planned and the network lets go of the call, but the port's
// modem never says NO CARRIER: the port was not told, and no fault's window excuses that,
// not even one of a fault that resets every processor under the call.
TEST(PortCalls, ANoCarrierWithheldAtThePlannedClearingFailsTheRunEvenInAFaultsWindow)
{
    for (bool window : {false, true}) {
        SCOPED_TRACE(window ? "in a hang-check reset's window" : "no fault");
        rig::MainJob job;
        rig::RunOptions o = options("default.reg", 1, false);
        o.run_ms = 20000;
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        set_on_every_socket(job, [](sim::ModemSocket& m) { m.test_mute_call_end = true; });
        if (window) rig::open_fault_window(job, rig::FaultKind::HangCheckReset, 1u << 0);
        job.run();
        rig::Summary s = job.finish();
        ASSERT_FALSE(s.verdict.ok()) << joined(s.port_call_failures);
        EXPECT_NE(s.verdict.text().find("COM6 (line 0, Link 1), call "), std::string::npos) << s.verdict.text();
        EXPECT_NE(s.verdict.text().find("no NO CARRIER when the far end cleared: the network let go of the call at "),
                  std::string::npos)
            << s.verdict.text();
    }
}

// A port's failure is the fault's only while a fault reaching its line is on or its
// recovery runs: losses long after the fault fail the run's verdict even where the port
// has made no whole call since; one while the fault is on does not.
TEST(PortCalls, AFailureIsExcusedOnlyWhileAFaultOnItsLineOrItsRecoveryRuns)
{
    const struct {
        const char* name;
        bool fault_on_at_loss;
        plat::VTime after_fault_ms;  // from the fault's end to the loss
        bool run_fails;
    } cases[] = {
        {"during the fault", true, 0, false},
        {"long after the fault", false, 40000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        rig::RunOptions o = options("default.reg", 2, false);
        o.plan.repeat = true;
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        rig::Rig& r = job.rig();
        ASSERT_TRUE(rig::run_until(
            r.host, [&] { return job.port_calls() != nullptr && job.port_calls()->total().connected > 0; }, plat::ms(30000)));
        rig::PortCalls* ports = job.port_calls();
        const uint64_t window = open_window(job, 1u << 0);
        if (!c.fault_on_at_loss) {
            job.run_for(1000);
            job.judge().close(window, r.host.now());
            // Every call from the fault's end on loses the far end's bytes: no port of the
            // line makes a whole call again.
            ports->lose_far_bytes(uint64_t(1) << 40);
            job.run_for(uint64_t(c.after_fault_ms));
        }
        ports->lose_far_bytes(3);
        job.run_for(3000);
        if (c.fault_on_at_loss) job.judge().close(window, r.host.now());
        rig::Summary s = job.finish();
        EXPECT_FALSE(s.port_call_failures.empty());
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text();
    }
}

// The adapter halted and the machine restarted (the driver loaded again): the ports
// open again and their calls go on. A dial may still meet a call the network holds from
// before the restart; only the ports' opening and their calls going on are judged here.
TEST(PortCalls, ThePortsCallAgainAfterARestart)
{
    rig::MainJob job;
    rig::RunOptions o = options("default.reg", 0, false);
    o.plan.repeat = true;
    o.plan.calls_per_line = 2;
    std::string error;
    ASSERT_TRUE(job.start(o, &error)) << error;
    job.run_for(16000);
    ASSERT_NE(job.port_calls(), nullptr);
    const uint64_t before = job.port_calls()->total().connected;
    EXPECT_GT(before, 0u);
    ASSERT_TRUE(job.restart(&error)) << error;
    job.run_for(25000);
    rig::Summary s = job.finish();
    const rig::PortCallCounters& p = s.lines.at(0).port_calls.counts;
    EXPECT_GT(p.connected, before + 2) << rig::to_table(s);
    for (const auto& why : s.port_call_failures) EXPECT_EQ(why.find("not opened"), std::string::npos) << why;
    EXPECT_TRUE(s.halted_clean);
}

// The landings of a port call's bytes through a real run: each problem on a stream is
// judged by when its bytes went, however many came before it and whatever the stream
// went through. A silent processor (its window: every processor, or one) excuses what it
// can cause inside its window only: not a fifth loss after four excused ones, not a loss
// after the stream lost its place inside the window, not a byte changed on a call carried
// by another processor of the line.
TEST(PortCalls, EachProblemOfAStreamIsJudgedByItsOwnTimeAndProcessor)
{
    enum class Then { Nothing, LoseAfter, ChangeAByte };
    const struct {
        const char* name;
        unsigned losses_inside;    // 3 bytes each, 300 ms apart, in the window
        uint64_t other_way_inside;  // bytes of the call's other way in the window: the stream loses its place
        Then then;                  // after the window (and 1 s)
        bool other_processor;       // the window on another processor than the call's
        bool run_fails;
    } cases[] = {
        {"four losses in a window, a fifth in it", 5, 0, Then::Nothing, false, false},
        {"four losses in a window, then one after it", 4, 0, Then::LoseAfter, false, true},
        {"its place lost in a window, found again", 0, 16, Then::Nothing, false, false},
        {"its place lost in a window, then 3 bytes lost after it", 0, 16, Then::LoseAfter, false, true},
        {"a byte changed on the call's processor in its window", 0, 0, Then::ChangeAByte, false, false},
        {"a byte changed while another processor of the line is silent", 0, 0, Then::ChangeAByte, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        ASSERT_NO_FATAL_FAILURE(start_with_one_port(job));
        rig::Rig& r = job.rig();
        rig::PortCalls* ports = job.port_calls();
        const auto processor = ports->call_processor(0, 0);
        ASSERT_TRUE(processor);
        std::vector<std::pair<unsigned, unsigned>> silent{*processor};
        if (c.other_processor) silent[0].second ^= 1;
        // A byte the pump hands on changed, 2 s of data on.
        if (c.then == Then::ChangeAByte)
            for (unsigned k = 0; k < sim::kMaxSockets; k++)
                if (sim::ModemSocket* m = job.card()->modem(k)) m->test_change_byte_to_host = ports->total().from_far.sent + 2000;
        const uint64_t window = rig::open_fault_window(job, rig::FaultKind::ModemSilent, 1u << 0, &silent);
        for (unsigned i = 0; i < c.losses_inside; i++) {
            ports->lose_far_bytes(3);
            job.run_for(300);
        }
        if (c.other_way_inside != 0) ports->send_far_bytes_of_the_other_way(c.other_way_inside);
        job.run_for(c.then == Then::ChangeAByte ? 3000 : 500);
        job.judge().close(window, r.host.now());
        job.run_for(1000);
        if (c.then == Then::LoseAfter) ports->lose_far_bytes(3);
        job.run_for(8000);
        rig::Summary s = job.finish();
        EXPECT_FALSE(s.port_call_failures.empty()) << rig::to_table(s);
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text() << joined(s.port_call_failures);
        if (c.run_fails) {
            EXPECT_NE(s.verdict.text().find("COM5 (line 0, Link 0), call "), std::string::npos) << s.verdict.text();
            EXPECT_NE(s.verdict.text().find(", far end to port: "), std::string::npos) << s.verdict.text();
        }
    }
}

// A pump whose processor stopped answering keeps its last call's time slot, and the line's
// signal on it: a call the far end then makes on that channel to a port whose pump is on
// another processor gets no carrier ("ATA" answered "NO CARRIER"). That is the silent
// processor's doing, inside its window, where its pump holds the call's channel; a window
// on a processor with no pump on the channel excuses nothing.
TEST(PortCalls, AnAnswerLostToAPumpKeptOnItsChannelIsExcusedOnlyByThatPumpsProcessor)
{
    const struct {
        const char* name;
        bool holder_silent;  // the window on the processor of the pump kept on the channel, else on another
        bool run_fails;
    } cases[] = {
        {"the processor of the pump on the channel silent", true, false},
        {"another processor silent", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        rig::RunOptions o = options("default.reg", 1, false);
        o.plan.repeat = true;
        std::string error;
        ASSERT_TRUE(job.start(o, &error)) << error;
        rig::Rig& r = job.rig();
        ASSERT_TRUE(rig::run_until(
            r.host, [&] { return job.port_calls() != nullptr && job.port_calls()->call_processor(0, 1).has_value(); },
            plat::ms(30000)));
        rig::PortCalls* ports = job.port_calls();
        // The answering port's processor (the board's first, whose pumps the line's signal
        // reaches first) stops answering: the driver resets it and the ports take pumps of
        // other processors. All of that inside its own window.
        const std::pair<unsigned, unsigned> first = *ports->call_processor(0, 1);
        ASSERT_EQ(first, (std::pair<unsigned, unsigned>(0, 0)));
        sim::ModemSocket* m = job.card()->modem(first.first);
        ASSERT_NE(m, nullptr);
        std::vector<std::pair<unsigned, unsigned>> silenced{first};
        const uint64_t reset_window = rig::open_fault_window(job, rig::FaultKind::ModemSilent, 1u << 0, &silenced);
        const uint32_t resets = m->resets(first.second);
        m->stall_at(first.second, 1);
        ASSERT_TRUE(rig::run_until(r.host, [&] { return m->resets(first.second) != resets; }, plat::ms(60000)));
        job.run_for(25000);
        job.judge().close(reset_window, r.host.now());
        job.run_for(15000);
        // COM6's calls now go on a pump of another processor.
        ASSERT_TRUE(rig::run_until(r.host, [&] { return ports->call_processor(0, 1).has_value(); }, plat::ms(30000)));
        const std::pair<unsigned, unsigned> port_processor = *ports->call_processor(0, 1);
        ASSERT_NE(port_processor, first);
        ASSERT_TRUE(rig::run_until(r.host, [&] { return !ports->port_at(0, 1).in_call; }, plat::ms(30000)));
        // As the far end offers COM6 its next call, a free pump of the first processor
        // keeps a call on the time slot of that call's channel.
        sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
        unsigned channel = 0;
        ASSERT_TRUE(rig::run_until(
            r.host,
            [&] {
                for (const auto& info : net->calls())
                    if (info.called == "5551001" && info.state == sim::NetState::CallPresent) channel = info.channel;
                return channel != 0;
            },
            plat::ms(30000)));
        int slot = -1;
        for (unsigned k = 0; k < 128 && slot < 0; k++) {
            const int bus = job.card()->tsswitch().bus_slot(0, k);
            if (bus >= 0 && job.card()->bus_slot_channel(0, unsigned(bus)) == int(channel)) slot = int(k);
        }
        ASSERT_GE(slot, 0);
        const rig::DriverView view = rig::view_driver(job.adapter());
        int free_pump = -1;
        for (const rig::ProcessorView& pv : view.processors)
            if (pv.socket == first.first && pv.processor == first.second)
                for (const rig::PumpView& pump : pv.pumps)
                    if (pump.free && free_pump < 0) free_pump = int(pump.number);
        ASSERT_GE(free_pump, 0);
        m->test_hold_slot(first.second, unsigned(free_pump), slot);
        std::vector<std::pair<unsigned, unsigned>> silent{first};
        if (!c.holder_silent) silent[0] = {4, 1};  // a processor carrying neither
        ASSERT_NE(silent[0], port_processor);
        const uint64_t window = rig::open_fault_window(job, rig::FaultKind::ModemSilent, 1u << 0, &silent);
        ASSERT_TRUE(rig::run_until(
            r.host,
            [&] {
                for (const auto& why : ports->failures())
                    if (why.find("ATA answered \"NO CARRIER\"") != std::string::npos) return true;
                return false;
            },
            plat::ms(30000)));
        m->test_hold_slot(first.second, unsigned(free_pump), -1);
        job.judge().close(window, r.host.now());
        job.run_for(12000);
        rig::Summary s = job.finish();
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text() << joined(s.port_call_failures);
        if (c.run_fails) {
            EXPECT_NE(s.verdict.text().find("COM6 (line 0, Link 1), call "), std::string::npos) << s.verdict.text();
        }
    }
}

}  // namespace

namespace {

// A port's call the network ends while its data flow is judged by the time it ended,
// not by the span of the step it ended in: a window that opened and closed earlier in
// the call's data excuses nothing.
TEST(PortCalls, ACallTheNetworkEndsAfterAWindowItsDataMetFailsTheRun)
{
    for (bool window : {false, true}) {
        SCOPED_TRACE(window ? "after a signal loss's window the call's data met" : "no fault");
        rig::MainJob job;
        ASSERT_NO_FATAL_FAILURE(start_with_one_port(job));
        rig::Rig& r = job.rig();
        if (window) {
            const uint64_t id = open_window(job, 1u << 0, rig::FaultKind::SignalLoss);
            job.run_for(500);
            job.judge().close(id, r.host.now());
        }
        job.run_for(3000);
        sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
        size_t cleared = 0;
        for (const auto& c : net->calls())
            if (c.state == sim::NetState::Active && (c.called.rfind("559", 0) == 0 || c.calling.rfind("416900", 0) == 0) &&
                net->clear_call(c.key))
                cleared++;
        ASSERT_EQ(cleared, 1u);
        job.run_for(6000);
        rig::Summary s = job.finish();
        EXPECT_FALSE(s.verdict.ok()) << joined(s.port_call_failures);
        EXPECT_NE(s.verdict.text().find("COM5 (line 0, Link 0), call 1 (dialled 5590001): NO CARRIER while the call was up"),
                  std::string::npos)
            << s.verdict.text();
    }
}

}  // namespace
