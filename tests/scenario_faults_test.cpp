// Faults in the middle of calls under full load on the four-line board: after each, no
// platform misuse, every NDIS packet completed exactly once, no half-open call, layer 2
// and every call back, nothing leaked at the halt (a halt with calls up is one of the
// faults). Then the mends the faults found, each on its own: a reset of the adapter with
// calls up, a bring-up whose HDLC acknowledgements are lost, lost acknowledgements again
// and again while calls are re-made, a reset after a line's link was re-established again
// and again; and a short seeded soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Common/RSS_init.h"
#include "driver/signalling/isdn/IsdnStack.h"
#include "sim/board/hdlc.h"
#include "sim/far/isdn_network.h"
#include "sim/firmware/firmware.h"
#include "tests/shipped_config.h"
#include "tools/harness/main_job/faults.h"

namespace {

std::string four_line_config()
{
    std::ifstream in(std::string(VORNET_SOURCE_DIR) + "/configs/four-line.reg", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The four-line board at full load with every call up (the traffic's on every B channel:
// no COM port's calls, which come and go).
struct LoadedJob {
    rig::MainJob job;
    size_t calls = 0;
    explicit LoadedJob(const std::string& config)
    {
        rig::RunOptions o;
        o.config_text = config;
        o.plan.full_load = true;
        o.port_calls = false;
        std::string e;
        EXPECT_TRUE(job.start(o, &e)) << e;
        calls = rig::warm_up(job);
    }
};

// The run's halt left nothing of the host's behind, the platform saw no misuse all run
// and every packet was completed once (the main job makes the board fixture's checks).
void expect_halted_clean(const rig::Summary& s) { EXPECT_TRUE(s.halted_clean) << rig::to_table(s); }
void expect_clean_halt(rig::MainJob& job) { expect_halted_clean(job.finish()); }

class FaultUnderLoad : public ::testing::TestWithParam<rig::FaultInfo> {};

TEST_P(FaultUnderLoad, EveryPacketCompletedOnceNoHalfOpenCallAndFullRecovery)
{
    LoadedJob l(four_line_config());
    ASSERT_EQ(l.calls, 100u) << "23 + 23 + 30 + 24 B channels, every one carrying a call";
    rig::FaultRow row = rig::run_fault(l.job, GetParam().kind, 1);
    SCOPED_TRACE(rig::fault_table({row}));
    EXPECT_TRUE(row.problems.empty());
    EXPECT_EQ(row.calls_before, 100u);
    EXPECT_EQ(row.packets_uncompleted, 0u);
    EXPECT_GT(row.packets_completed, 0u) << "data flowed through the fault";
    EXPECT_EQ(row.calls_recovered, row.calls_dropped) << "every dropped call was replaced";
    expect_clean_halt(l.job);
}

INSTANTIATE_TEST_SUITE_P(FourLineBoard, FaultUnderLoad, ::testing::ValuesIn(rig::fault_list()),
                         [](const ::testing::TestParamInfo<rig::FaultInfo>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p != 0; p++)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                             return n;
                         });

// The faults that drop calls say so; those that leave them alone drop none.
TEST(FaultTable, DroppedCallsFollowTheFault)
{
    LoadedJob l(four_line_config());
    std::vector<rig::FaultRow> rows;
    for (auto k : {rig::FaultKind::ModemSilent, rig::FaultKind::SignalLoss, rig::FaultKind::DFramesDropped})
        rows.push_back(rig::run_fault(l.job, k, 2));
    const std::string table = rig::fault_table(rows);
    SCOPED_TRACE(table);
    EXPECT_EQ(rows[0].calls_dropped, 0u) << "no call runs through a modem processor";
    EXPECT_EQ(rows[1].where, "line 2");
    EXPECT_EQ(rows[1].calls_dropped, 30u) << "every call of the E1 line that lost its signal";
    EXPECT_EQ(rows[2].calls_dropped, 0u) << "layer 2 rides out lost frames";
    EXPECT_NE(table.find("fault          where             calls  dropped  recovered"), std::string::npos);
    EXPECT_EQ(table.find("FAILED"), std::string::npos);
    expect_clean_halt(l.job);
}

// Calls an earlier fault left down are owed by the next rows until they are back: a row
// is ok only when every call up before it is up after it; a row with no call up is not
// counted as ok.
TEST(FaultTable, CallsLeftDownStayOwedAndARowWithoutCallsIsNotExercised)
{
    LoadedJob l(four_line_config());
    std::vector<rig::FaultRow> rows;
    rows.push_back(rig::run_fault(l.job, rig::FaultKind::SocketClosed, 0, 3));
    rig::run_next_fault(l.job, rig::FaultKind::SocketClosed, rows);  // still owes them
    rows.push_back(rig::run_fault(l.job, rig::FaultKind::SocketClosed, 0));
    rig::FaultRow idle;
    idle.fault = "signal-loss";
    idle.where = "line 0";
    idle.exercised = false;
    rows.push_back(idle);
    const std::string table = rig::fault_table(rows);
    SCOPED_TRACE(table);
    EXPECT_EQ(rows[0].calls_before, 103u);
    EXPECT_EQ(rows[0].calls_missing, 3u);
    ASSERT_EQ(rows[0].problems.size(), 1u);
    EXPECT_EQ(rows[0].problems[0], "calls did not come back: 100 of 103 connected (3 left down by an earlier fault)");
    ASSERT_EQ(rows[1].problems.size(), 1u) << "a list of faults carries what a row left down to the next";
    EXPECT_EQ(rows[1].problems[0], rows[0].problems[0]);
    EXPECT_TRUE(rows[2].problems.empty());
    EXPECT_NE(table.find("FAILED\n"), std::string::npos);
    EXPECT_NE(table.find("  ok\n"), std::string::npos);
    EXPECT_NE(table.find("  not exercised\n"), std::string::npos);
    expect_clean_halt(l.job);
}

// After a halt and a new start the summary still counts the calls and data from before.
TEST(FaultTable, TheSummaryCountsTheWholeRunAcrossARestart)
{
    LoadedJob l(four_line_config());
    const rig::CallCounters calls_before = l.job.traffic()->total_calls();
    const uint64_t verified_before = l.job.traffic()->total_data().bytes_verified;
    ASSERT_GT(verified_before, 0u);
    rig::FaultRow row = rig::run_fault(l.job, rig::FaultKind::HaltWithCallsUp, 0);
    SCOPED_TRACE(rig::fault_table({row}));
    EXPECT_TRUE(row.problems.empty());
    const rig::CallCounters calls_since = l.job.traffic()->total_calls();
    const uint64_t verified_since = l.job.traffic()->total_data().bytes_verified;
    rig::Summary s = l.job.finish();
    expect_halted_clean(s);
    EXPECT_GE(s.data.bytes_verified, verified_before + verified_since);
    EXPECT_GE(s.calls.connected, calls_before.connected + calls_since.connected);
    EXPECT_GE(s.calls.dropped, 100u) << "the calls the halt took";
    uint64_t by_line = 0;
    for (const auto& line : s.lines) by_line += line.data.bytes_verified;
    EXPECT_EQ(by_line, s.data.bytes_verified);
}

// The adapter started again reuses the call references of the calls the network still
// clears (it gave the halted adapter DISCONNECT, unanswered): the halt's row lasts until
// the network has let every call of the halted adapter go, so a new call meeting one of
// them is the halt's.
TEST(FaultTable, AHaltsRowLastsUntilTheNetworkHasLetGoOfTheHaltedAdaptersCalls)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.firmware = sim::fw::default_image();
    o.plan.repeat = true;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    ASSERT_GT(rig::warm_up(job), 0u);
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    std::vector<uint64_t> before;
    for (const auto& c : net->calls()) before.push_back(c.serial);
    ASSERT_FALSE(before.empty());
    // The far end hangs up as the adapter halts: its DISCONNECT is never answered.
    ASSERT_TRUE(net->clear_call(net->calls().front().key));
    rig::FaultRow row = rig::run_fault(job, rig::FaultKind::HaltWithCallsUp, 0);
    EXPECT_TRUE(row.problems.empty()) << rig::fault_table({row});
    for (const auto& c : net->calls())
        EXPECT_EQ(std::find(before.begin(), before.end(), c.serial), before.end())
            << "the network still holds a call from before the halt on channel " << c.channel;
    rig::Summary s = job.finish();
    EXPECT_TRUE(s.verdict.ok()) << s.verdict.text();
}

// ---- the table's figures ----

// A fault run as vornet-sim makes it: each fault in turn once the calls are up, then the
// wind-down. Every row's figures add up: its completed packets are of its own packets,
// every one completed, and the rows' bytes lost are the run's, line by line.
struct FaultRun {
    const char* name;
    const char* config;  // under configs/
    bool full_load;
    std::vector<rig::FaultKind> faults;  // empty: every one
};

class FaultRowsAddUp : public ::testing::TestWithParam<FaultRun> {};

TEST_P(FaultRowsAddUp, CompletedArePacketsOfTheRowAndTheRowsBytesLostAreTheLineTotals)
{
    const FaultRun& run = GetParam();
    rig::MainJob job;
    rig::RunOptions o;
    o.config_text = read_config(run.config);
    o.firmware = sim::fw::default_image();
    o.plan.full_load = run.full_load;
    o.plan.repeat = true;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    ASSERT_GT(rig::warm_up(job), 0u);
    std::vector<rig::FaultKind> kinds = run.faults;
    if (kinds.empty())
        for (const auto& f : rig::fault_list()) kinds.push_back(f.kind);
    std::vector<rig::FaultRow> rows;
    for (auto k : kinds) rig::run_next_fault(job, k, rows);
    rig::Summary s = job.finish();
    expect_halted_clean(s);
    const std::string table = rig::fault_table(rows) + rig::fault_bytes_note(rows, s.data.bytes_lost);
    SCOPED_TRACE(table);

    uint64_t rows_lost = 0, lines_lost = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fault);
        EXPECT_GT(r.packets_handed, 0u) << "data flowed through the fault";
        EXPECT_LE(r.packets_completed, r.packets_handed);
        EXPECT_EQ(r.packets_handed - std::min(r.packets_handed, r.packets_completed), r.packets_uncompleted);
        EXPECT_EQ(r.packets_uncompleted, 0u) << "every packet of the row completed";
        EXPECT_LE(r.calls_dropped, r.calls_before) << "dropped: of the calls up when the fault began";
        rows_lost += r.bytes_lost;
    }
    for (const auto& l : s.lines) lines_lost += l.data.bytes_lost;
    EXPECT_EQ(lines_lost, s.data.bytes_lost);
    EXPECT_EQ(rows_lost, lines_lost) << "nothing lost outside the faults: before, between or after them";
    EXPECT_NE(table.find(", outside them (before the first fault, between faults, in the wind-down) 0\n"), std::string::npos);
    EXPECT_TRUE(s.packet_faults.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FaultRowsAddUp,
    ::testing::Values(FaultRun{"DefaultBoardEveryFault", "default.reg", false, {}},
                      FaultRun{"FourLineFullLoadEveryFault", "four-line.reg", true, {}},
                      // Its recovered calls lose their first frames: counted in its row, not
                      // when the calls end in the wind-down.
                      FaultRun{"FourLineFullLoadLostAcknowledgements", "four-line.reg", true, {rig::FaultKind::HdlcAcksLost}},
                      FaultRun{"E1RobbedBitEveryFault", "e1-robbed-bit.reg", false, {}}),
    [](const ::testing::TestParamInfo<FaultRun>& i) { return std::string(i.param.name); });

// The table's columns and totals, in text and in JSON alike.
TEST(FaultTable, TotalsAndTheBytesLostOutsideTheRowsAreSpelledOut)
{
    rig::FaultRow a, b;
    a.fault = "signal-loss";
    a.where = "line 1";
    a.packets_handed = 100;
    a.packets_completed = 97;
    a.packets_uncompleted = 3;
    a.bytes_lost = 320;
    b.fault = "halt";
    b.where = "adapter";
    b.packets_handed = 50;
    b.packets_completed = 50;
    b.bytes_lost = 640;
    const std::string table = rig::fault_table({a, b});
    EXPECT_NE(table.find("packets  completed uncompleted bytes lost  result\n"), std::string::npos) << table;
    EXPECT_NE(table.find("signal-loss    line 1                0        0          0        100         97           3        320  ok\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("all rows                                                          150        147           3        960\n"),
              std::string::npos)
        << table;
    EXPECT_EQ(rig::fault_bytes_note({a, b}, 1000),
              "bytes lost in the whole run (the line table's): 1000; in the rows above 960, outside them (before the "
              "first fault, between faults, in the wind-down) 40\n");
    const std::string json = rig::fault_table_json({a, b});
    EXPECT_NE(json.find("\"packets\": 100, \"completed\": 97, \"uncompleted\": 3, \"bytes_lost\": 320"), std::string::npos)
        << json;
    EXPECT_EQ(rig::fault_totals_json({a, b}, 1000),
              "\"faults_total\": {\"packets\": 150, \"completed\": 147, \"uncompleted\": 3, \"bytes_lost\": 960}, "
              "\"bytes_lost_outside_faults\": 40");
}

// A row whose fault met nothing says so in the table and in JSON alike: "ok" alone would
// count it as a fault survived.
TEST(FaultTable, ARowThatInjectedNothingSaysSoInJsonToo)
{
    struct Case {
        bool exercised;
        const char* problem;
        const char* result;
        const char* json;
    };
    const Case cases[] = {
        {true, nullptr, "  ok\n", "\"ok\": true, \"exercised\": true"},
        {false, nullptr, "  not exercised\n", "\"ok\": true, \"exercised\": false"},
        {false, "layer 2 did not come back", "  FAILED\n", "\"ok\": false, \"exercised\": false"},
        {true, "layer 2 did not come back", "  FAILED\n", "\"ok\": false, \"exercised\": true"},
    };
    for (const Case& c : cases) {
        rig::FaultRow r;
        r.fault = "d-dropped";
        r.where = "line 0";
        r.exercised = c.exercised;
        if (c.problem != nullptr) r.problems.push_back(c.problem);
        const std::string table = rig::fault_table({r}), json = rig::fault_table_json({r});
        SCOPED_TRACE(table + json);
        EXPECT_NE(table.find(c.result), std::string::npos);
        EXPECT_NE(json.find(c.json), std::string::npos);
    }
}

// A reset with calls up forgets them in the driver: the network must not keep them.
TEST(FaultMends, AResetWithCallsUpRestartsTheirChannelsAtTheNetwork)
{
    LoadedJob l(four_line_config());
    sim::IsdnNetworkSide* net = l.job.far_ends().isdn[0];
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->calls().size(), 23u);
    size_t restarts = 0;
    net->on_event([&](const sim::IsdnEvent& e) {
        if (e.kind == sim::IsdnEvent::Kind::Note && e.text.find("cleared: RESTART from the user") != std::string::npos) restarts++;
    });
    Adapter* a = rig::Rig::driver_adapter(l.job.adapter());
    rig::with_adapter_lock(a, [a] { a->AdapterFailed = 1; });
    // The hang check resets; the stack asks for its link once layer 1 is back.
    l.job.run_for(25000);
    EXPECT_EQ(restarts, 23u) << "each channel whose call the reset forgot";
    EXPECT_GT(l.job.traffic()->connected_calls(), 90u) << "new calls on the restarted channels";
    expect_clean_halt(l.job);
}

// Lost acknowledgements of the HDLC controller's initialisation requests: the bring-up
// fails instead of stopping, and the hang check's reset brings the adapter up.
TEST(FaultMends, ABringUpWhoseAcknowledgementsAreLostIsResetByTheHangCheck)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.traffic = false;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    plat::Host& h = job.rig().host;
    h.run_for(plat::ms(2000));
    Adapter* a = rig::Rig::driver_adapter(job.adapter());
    ASSERT_EQ(a->DataInterfaceUp, 1u);
    const uint64_t resets = job.adapter()->resets;

    job.card()->hdlc().knobs.lose_acks = 2;
    rig::with_adapter_lock(a, [&] { ResetAdapter(a); });
    h.run_for(plat::ms(1000));
    EXPECT_EQ(a->DataInterfaceUp, 0u) << "the global initialisation was never acknowledged";
    EXPECT_EQ(a->AdapterFailed, 0u) << "not yet given up";
    // Each bring-up loses one acknowledgement, fails, and is reset by the next hang check.
    h.run_for(plat::ms(12000));
    EXPECT_EQ(job.card()->hdlc().stats().acks_lost, 2u);
    EXPECT_EQ(job.adapter()->resets, resets + 2) << "the hang check found the adapter failed twice";
    EXPECT_EQ(a->DataInterfaceUp, 1u) << "and its reset brought it up";
    EXPECT_EQ(a->AdapterFailed, 0u);
    expect_clean_halt(job);
}

// Lost acknowledgements while calls are re-made, again and again: a receive activation
// that runs late must not set the receiver and the driver's ring out of step.
TEST(FaultMends, RepeatedLostAcknowledgementsKeepReceivedFramesInOrder)
{
    LoadedJob l(four_line_config());
    std::vector<rig::FaultRow> rows;
    for (int i = 0; i < 3; i++) rows.push_back(rig::run_fault(l.job, rig::FaultKind::HdlcAcksLost, 0));
    SCOPED_TRACE(rig::fault_table(rows));
    for (const auto& r : rows) {
        EXPECT_TRUE(r.problems.empty());
        EXPECT_EQ(r.calls_recovered, 3u);
    }
    EXPECT_EQ(l.job.traffic()->total_data().frames_corrupt, 0u);
    expect_clean_halt(l.job);
}

// Acknowledgements lost as the COM ports' modem calls end (the main job's fault run on
// the default board): the requests queued behind the lost one (the ports' channel stops
// and their next calls' starts) must not wait for another call's connect to go on, or
// the next calls run on channels left as the last ones had them and their blocks arrive
// out of order.
TEST(FaultMends, PortCallsAfterLostAcknowledgementsCarryEveryByteOnceInOrder)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.config_text = read_config("default.reg");
    o.firmware = sim::fw::default_image();
    o.plan.repeat = true;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    const plat::VTime start = job.rig().host.now();
    rig::warm_up(job);
    std::vector<rig::FaultRow> rows;
    EXPECT_TRUE(rig::run_next_fault(job, rig::FaultKind::HdlcAcksLost, rows).sound()) << rig::fault_table(rows);
    const plat::VTime end = start + plat::ms(30000);
    if (job.rig().host.now() < end) job.run_for((end - job.rig().host.now()) / 1000);
    const rig::Summary s = job.finish();
    EXPECT_TRUE(s.verdict.ok()) << s.verdict.text();
    uint64_t connected = 0;
    for (const auto& line : s.lines) connected += line.port_calls.counts.connected;
    EXPECT_GE(connected, 6u) << "the ports' calls after the fault were made";
}

// A line's link re-established again and again with every call up (the adapter reports
// frame errors, as when D-channel frames arrive cut short), then a reset of the adapter:
// the network's answers to the adapter's RESTARTs and new calls must not wait behind a
// pile of enquiries about the calls, so every call comes back and none is left half-open.
TEST(FaultMends, AResetAfterAStormOfReestablishmentsBringsEveryCallBackWithNoneHalfOpen)
{
    LoadedJob l(four_line_config());
    sim::IsdnNetworkSide* net = l.job.far_ends().isdn[2];
    ASSERT_NE(net, nullptr);
    size_t reestablished = 0;
    net->on_event([&](const sim::IsdnEvent& e) {
        if (e.kind == sim::IsdnEvent::Kind::Note && e.text.rfind("re-establishing", 0) == 0) reestablished++;
    });
    for (int i = 0; i < 15; i++) {
        // DM, F = 0, from the adapter's side of the link: the network sets the link up again.
        l.job.card()->line(2).frame_from_adapter(net->d_channel_mask(), {0x02, 0x01, 0x0F});
        l.job.run_for(200);
    }
    EXPECT_GE(reestablished, 15u);
    rig::FaultRow row = rig::run_fault(l.job, rig::FaultKind::HangCheckReset, 0);
    SCOPED_TRACE(rig::fault_table({row}));
    EXPECT_TRUE(row.problems.empty());
    EXPECT_EQ(row.calls_recovered, row.calls_dropped);
    expect_clean_halt(l.job);
}

// Lost acknowledgements delay the connect chains of the calls made again meanwhile: the
// one request outstanding at the controller waits for its 500 ms fallback, so the new
// calls' receivers start late. TAPI hears of the connection only once both directions
// run, and the far end sends from then on, so that costs nothing: the calls made again
// lose nothing, and calls cleared and made again with the acknowledgements back lose
// nothing either (no ring or descriptor kept back).
TEST(FaultMends, CallsMadeAgainUnderLostAcknowledgementsLoseNothing)
{
    LoadedJob l(four_line_config());
    rig::Traffic& t = *l.job.traffic();
    rig::FaultRow row = rig::run_fault(l.job, rig::FaultKind::HdlcAcksLost, 0);
    SCOPED_TRACE(rig::fault_table({row}));
    ASSERT_TRUE(row.problems.empty());
    ASSERT_EQ(row.calls_recovered, 3u);
    EXPECT_EQ(row.bytes_lost, 0u) << "no frame is sent before TAPI is told the call is connected";
    const uint64_t lost = t.total_data().bytes_lost;
    l.job.run_for(2000);
    EXPECT_EQ(t.total_data().bytes_lost, lost) << "the calls made again run clean once their receivers run";

    sim::IsdnNetworkSide* net = l.job.far_ends().isdn[0];
    std::vector<sim::CallKey> keys;
    for (const auto& c : net->calls())
        if (c.state == sim::NetState::Active && keys.size() < 3) keys.push_back(c.key);
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& k : keys) ASSERT_TRUE(net->clear_call(k));
    l.job.run_for(500);
    for (int i = 0; i < 100 && t.connected_calls() < 100; i++) l.job.run_for(100);
    ASSERT_EQ(t.connected_calls(), 100u);
    l.job.run_for(1000);
    EXPECT_EQ(t.total_data().bytes_lost, lost) << "calls made again with the acknowledgements back lose nothing";
    EXPECT_EQ(t.total_data().frames_corrupt, 0u);
    expect_clean_halt(l.job);
}

// A D-channel fault on a fully loaded line, whose link is idle but for a poll every
// T203: the fault's window is held until a frame meets it, so it lands on the poll (or on
// the network's answer to the adapter's poll) and the row exercises it. On a T1 and on
// the E1 line, a single runt, runts for the window (the poll and its repeats), a dropped
// and a duplicated frame: no call dropped, the link up at both ends, none half-open, and
// no fault left for a frame after the row.
class DChannelFaultOnThePoll : public ::testing::TestWithParam<unsigned> {};

TEST_P(DChannelFaultOnThePoll, LandsOnTheIdleLinksPollAndLeavesEveryCallUp)
{
    const unsigned line = GetParam();
    struct Case {
        const char* name;
        std::optional<rig::FaultKind> row;  // none: one runt put on the network's next frame
    };
    const Case cases[] = {
        {"runt", std::nullopt},
        {"repeated runts", rig::FaultKind::DFramesCorrupted},
        {"drop", rig::FaultKind::DFramesDropped},
        {"duplicate", rig::FaultKind::DFramesDoubled},
    };
    // Frames faulted (when, and what frame) and the network's last frame sent: they
    // outlive the job, whose network tells of each.
    std::vector<std::pair<plat::VTime, std::string>> faulted;
    std::string last_out;
    LoadedJob l(four_line_config());
    ASSERT_EQ(l.calls, 100u);
    Adapter* a = rig::Rig::driver_adapter(l.job.adapter());
    plat::Host& h = l.job.rig().host;
    l.job.run_for(12000);  // the link idle: every call up, nothing but polls
    {
        sim::IsdnNetworkSide* net = l.job.far_ends().isdn[line];
        ASSERT_NE(net, nullptr);
        net->on_event([&faulted, &last_out](const sim::IsdnEvent& e) {
            if (e.kind == sim::IsdnEvent::Kind::FrameOut) last_out = e.describe();
            if (e.kind == sim::IsdnEvent::Kind::Note && e.text.rfind("fault:", 0) == 0) faulted.push_back({e.time, last_out});
        });
        auto both_up = [&] {
            ULONG state = 0;
            rig::with_adapter_lock(a, [&] {
                state = a->SgnlProtocolOps[line].Control(CTL_KIND_GET, CTL_L2_STATE, a->ThisSgnlStack[line], 0);
            });
            return state == L2_ESTABLISHED && net->link_up();
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            faulted.clear();
            const rig::CallCounters calls = l.job.traffic()->total_calls();
            if (c.row) {
                rig::FaultRow row = rig::run_fault(l.job, *c.row, line);
                SCOPED_TRACE(rig::fault_table({row}));
                EXPECT_EQ(row.where, "line " + std::to_string(line));
                EXPECT_TRUE(row.exercised) << "a frame met the fault";
                EXPECT_TRUE(row.problems.empty());
                EXPECT_EQ(row.calls_dropped, 0u);
            } else {
                net->inject(sim::FrameFault::Runt, false);
                EXPECT_TRUE(rig::run_until(h, [&] { return net->faults_pending() == 0; }, plat::ms(12000)));
                l.job.run_for(5000);
            }
            ASSERT_FALSE(faulted.empty()) << "the fault met no frame";
            EXPECT_EQ(faulted.front().second.rfind("RR ", 0), 0u) << "the idle link's poll or its answer, not " << faulted.front().second;
            EXPECT_NE(faulted.front().second.find("P/F"), std::string::npos) << faulted.front().second;
            const plat::VTime row_end = h.now();
            l.job.run_for(11000);  // past the next poll: the link is idle again for the next case
            for (const auto& [t, frame] : faulted) EXPECT_LE(t, row_end) << "faulted after the row: " << frame;
            const rig::CallCounters after = l.job.traffic()->total_calls();
            EXPECT_EQ(after.dropped, calls.dropped) << "no call dropped";
            EXPECT_EQ(after.stuck, calls.stuck) << "none half-open";
            EXPECT_EQ(l.job.traffic()->connected_calls(), 100u);
            EXPECT_TRUE(both_up()) << "layer 2 up at both ends";
            EXPECT_EQ(net->faults_pending(), 0u);
        }
    }
    expect_clean_halt(l.job);
}

INSTANTIATE_TEST_SUITE_P(FourLineBoard, DChannelFaultOnThePoll, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return i.param == 0 ? std::string("T1Line0") : std::string("E1Line2");
                         });

// Calls turning over at the default load: two calls on the line, each held 2 s and then
// left draining longer than a row's recovery limit, so that at no instant after the fault
// are both up for the checks' settling time. A call its plan is clearing is not owed, and
// a call is back once another has connected in its place, even if that one is being
// cleared by its plan by the time the row checks.
struct TurnoverCase {
    const char* name;
    rig::FaultKind kind;
};

class CallsTurningOver : public ::testing::TestWithParam<TurnoverCase> {};

TEST_P(CallsTurningOver, CallsClearedOrReplacedByTheirPlanAreNotCountedMissing)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.firmware = sim::fw::default_image();
    o.plan.repeat = true;
    o.plan.modem_calls = false;
    o.plan.calls_per_line = 2;
    o.plan.hold = plat::ms(2000);
    o.plan.drain = plat::ms(40000);
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    for (int i = 0; i < 3000 && job.traffic()->connected_calls() < 2; i++) job.run_for(10);
    ASSERT_EQ(job.traffic()->connected_calls(), 2u);
    rig::FaultRow row = rig::run_fault(job, GetParam().kind, 0);
    SCOPED_TRACE(rig::fault_table({row}));
    EXPECT_EQ(row.calls_before, 2u);
    EXPECT_EQ(row.calls_missing, 0u);
    EXPECT_TRUE(row.problems.empty());
    expect_clean_halt(job);
}

INSTANTIATE_TEST_SUITE_P(DefaultBoard, CallsTurningOver,
                         ::testing::Values(TurnoverCase{"SocketClosed", rig::FaultKind::SocketClosed},
                                           TurnoverCase{"Halt", rig::FaultKind::HaltWithCallsUp}),
                         [](const ::testing::TestParamInfo<TurnoverCase>& i) { return std::string(i.param.name); });

// ---- the seeded soak ----

TEST(Soak, AFewSimulatedMinutesOfRandomFaultsKeepEveryInvariantAndFlatMemory)
{
    LoadedJob l(four_line_config());
    rig::SoakResult r = rig::soak(l.job, 90000, 7);
    SCOPED_TRACE(rig::fault_table(r.rows));
    EXPECT_GE(r.rows.size(), 4u);
    for (const auto& p : r.problems) ADD_FAILURE() << p;
    EXPECT_LE(r.memory_peak, r.memory_start + r.memory_start / 10) << "the driver's memory stays flat";
    expect_clean_halt(l.job);
}

// The default board at its default load, as `vornet-sim --soak SEED` runs it. Seed 3 cuts
// the network's DISCONNECT of a call short and resets the link again and again under the
// calls; seed 11 has the far end hang up while the network's link is being established
// again, so the network clears towards the adapter once it is up; seed 44 halts the
// adapter while the network offers a call, whose caller hangs up rather than have the
// adapter started again answer it.
TEST(Soak, DefaultLoadSeedsWhoseFaultsMeetCallsBeingClearedKeepEveryInvariant)
{
    for (uint64_t seed : {3, 11, 44}) {
        SCOPED_TRACE(seed);
        rig::MainJob job;
        rig::RunOptions o;
        o.firmware = sim::fw::default_image();
        o.plan.repeat = true;
        std::string e;
        ASSERT_TRUE(job.start(o, &e)) << e;
        ASSERT_GT(rig::warm_up(job), 0u);
        rig::SoakResult r = rig::soak(job, 60000, seed);
        SCOPED_TRACE(rig::fault_table(r.rows));
        for (const auto& p : r.problems) ADD_FAILURE() << p;
        expect_clean_halt(job);
    }
}

}  // namespace

namespace rig {
void PrintTo(const FaultInfo& f, std::ostream* o) { *o << f.name; }
}  // namespace rig

// The robbed-bit line of immediate start, where TAPI places every other call, loses its
// signal again and again: after each loss the trunk is out of service to the owner until
// it offers a call again, so the far end's calls take the placed calls' turns, and the
// line's calls come back every time (none stops for good) and go on after the last.
TEST(FaultMends, ImmediateStartLineCallsComeBackAfterEachSignalLoss)
{
    std::string text = four_line_config();
    const std::string at = "\"RBSCallType_3\"=dword:00000001\n";
    ASSERT_NE(text.find(at), std::string::npos);
    text.insert(text.find(at) + at.size(), "\"RBSProtocol_3\"=dword:00000000\n");
    rig::MainJob job;
    rig::RunOptions o;
    o.config_text = text;
    o.firmware = sim::fw::default_image();
    o.plan.repeat = true;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    rig::warm_up(job, 40000);
    for (uint64_t seed : {3, 7, 11, 15}) {
        SCOPED_TRACE(seed);
        rig::FaultRow row = rig::run_fault(job, rig::FaultKind::SignalLoss, seed);
        SCOPED_TRACE(rig::fault_table({row}));
        ASSERT_EQ(row.where, "line 3");
        EXPECT_TRUE(row.sound());
        job.run_for(15000);
    }
    const rig::CallCounters before = job.traffic()->lines()[3].calls;
    job.run_for(40000);
    rig::Summary s = job.finish();
    expect_halted_clean(s);
    EXPECT_GT(s.lines[3].calls.connected, before.connected + 2) << "the line's calls go on";
    EXPECT_GT(s.calls_by_kind[rig::CallKind::RobbedBitOutgoing].connected, 0u);
    EXPECT_TRUE(s.verdict.ok()) << rig::to_table(s);
}

// A channel the far end cleared is seized again only once the adapter's own idle guard
// (about 10 s on a wink-start line) has run out: a switch that seizes sooner waits on a
// channel the adapter still guards, and its call is not offered in time. After a reset
// with calls up, the far end makes its calls again at once on the channels just cleared.
TEST(FaultMends, RobbedBitCallsMadeAgainAfterAResetAreAllOffered)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.config_text = four_line_config();
    o.firmware = sim::fw::default_image();
    o.plan.repeat = true;
    std::string e;
    ASSERT_TRUE(job.start(o, &e)) << e;
    rig::warm_up(job, 40000);
    std::vector<rig::FaultRow> rows;
    rig::run_next_fault(job, rig::FaultKind::HangCheckReset, rows);
    job.run_for(20000);
    rig::Summary s = job.finish();
    expect_halted_clean(s);
    EXPECT_GT(s.lines[3].calls.offered, 8u);
    for (const auto& [why, n] : s.call_failures) ADD_FAILURE() << n << " x " << why;
    EXPECT_EQ(s.lines[3].calls.failed, 0u);
}
