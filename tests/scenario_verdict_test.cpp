// The main job's one verdict: a fault put on the adapter's edges fails the run with a
// reason that names it, on every shipped configuration; a clean run passes, and
// vornet-sim says so in its status and last line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ndis/ndistapi.h"
#include "sim/board/csm.h"
#include "sim/firmware/firmware.h"
#include "tools/harness/main_job/faults.h"
#include "tools/harness/main_job/main_job.h"
#include "tools/harness/rig/driver_view.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> shipped_configs()
{
    std::vector<fs::path> configs;
    for (const auto& e : fs::directory_iterator(fs::path(VORNET_SOURCE_DIR) / "configs"))
        if (e.path().extension() == ".reg") configs.push_back(e.path());
    std::sort(configs.begin(), configs.end());
    return configs;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path shipped(const char* name) { return fs::path(VORNET_SOURCE_DIR) / "configs" / name; }

// The main job's options for a run on `config` with the default firmware.
rig::RunOptions options_for(const fs::path& config)
{
    rig::RunOptions o;
    o.firmware = sim::fw::default_image();
    o.config_text = read_text(config);
    return o;
}

::testing::AssertionResult started(rig::MainJob& job, const rig::RunOptions& o)
{
    std::string e;
    if (!job.start(o, &e)) return ::testing::AssertionFailure() << e;
    return ::testing::AssertionSuccess();
}

// Starts `job` on `config` with each call made again once ended, as --fault and --soak
// make their calls.
::testing::AssertionResult start_repeating(rig::MainJob& job, const fs::path& config,
                                           unsigned calls_per_line = rig::RunOptions().plan.calls_per_line)
{
    rig::RunOptions o = options_for(config);
    o.plan.repeat = true;
    o.plan.calls_per_line = calls_per_line;
    return started(job, o);
}

using plat::ndis::NdisState;
using plat::ndis::Receive;

// A fault on the owner's edge of the adapter, put on once the job has started.
struct Injection {
    const char* name;
    const char* reason;  // what the verdict's reason says
    std::function<void(NdisState&)> inject;
    std::function<void(sim::Card&)> on_board;  // or on the board
    unsigned calls = 2;  // per line: the third is a modem call where the line has pumps
    uint64_t run_ms = 6000;
    bool a_halt_clears_it = false;  // what it leaves is gone once the adapter is halted and started again
    // Put on just before a fault row, it is found within the row's span (a frame lost is
    // found frames later, a call's statistics and a stranded Link once the call ends).
    bool in_the_row = true;
    // Every frame sent ends one way only. Not where TAPI never hears that the far end
    // cleared: frames of the call that arrive again then are counted corrupt beside their
    // first, verified arrival.
    bool accounted = true;
};

void PrintTo(const Injection& i, std::ostream* o) { *o << i.name; }

// The nth frame indicated to the owner (from 1), and what becomes of it.
std::function<std::vector<Receive>(const Receive&)> at_frame(unsigned nth, std::function<std::vector<Receive>(const Receive&)> fault)
{
    auto seen = std::make_shared<unsigned>(0);
    return [=](const Receive& r) { return ++*seen == nth ? fault(r) : std::vector<Receive>{r}; };
}

// From TAPI's nth drop of a call (from 1) on, the drops and the calls' closes never reach
// the driver: the first of those calls the driver does not clear by itself (one TAPI
// placed) keeps its Link.
std::function<void(NdisState&)> strand_link(unsigned nth)
{
    return [nth](NdisState& n) {
        auto drops = std::make_shared<unsigned>(0);
        auto swallowed = std::make_shared<std::vector<HDRV_CALL>>();
        n.test_swallow_set = [=](NDIS_OID oid, const void* buffer, ULONG) {
            if (oid == OID_TAPI_DROP && ++*drops >= nth) {
                swallowed->push_back(static_cast<const NDIS_TAPI_DROP*>(buffer)->hdCall);
                return true;
            }
            if (oid == OID_TAPI_CLOSE_CALL)
                return std::find(swallowed->begin(), swallowed->end(), static_cast<const NDIS_TAPI_CLOSE_CALL*>(buffer)->hdCall) !=
                       swallowed->end();
            return false;
        };
    };
}

const Injection kInjections[] = {
    {"DropAFrame", "frame(s) lost",
     [](NdisState& n) { n.test_receive_fault = at_frame(5, [](const Receive&) { return std::vector<Receive>{}; }); }, nullptr,
     2, 6000, false, false},
    {"DuplicateAFrame", "frame(s) duplicated",
     [](NdisState& n) { n.test_receive_fault = at_frame(5, [](const Receive& r) { return std::vector<Receive>{r, r}; }); }, nullptr},
    {"SwapTwoFrames", "frame(s) out of order",
     [](NdisState& n) {
         // The 5th frame is held back until the next frame of its link has been handed on.
         auto seen = std::make_shared<unsigned>(0);
         auto held = std::make_shared<std::vector<Receive>>();
         n.test_receive_fault = [=](const Receive& r) {
             if (++*seen == 5) {
                 held->push_back(r);
                 return std::vector<Receive>{};
             }
             if (!held->empty() && held->front().link_context == r.link_context) {
                 std::vector<Receive> out{r, held->front()};
                 held->clear();
                 return out;
             }
             return std::vector<Receive>{r};
         };
     },
     nullptr},
    // Each call's newest frame never sent, and completed with success as its link goes
    // down: the last frame of every call the owner ended never arrived.
    {"HoldEachCallsLastFrame", "frame(s) lost",
     [](NdisState& n) { n.test_hold_send = [](NDIS_WAN_LINK_HANDLE, const NDIS_WAN_PACKET&) { return true; }; }, nullptr, 2, 6000,
     false, false},
    // The same, as the owner sees it at the end of its drain: its last send still
    // uncompleted, completed by the drop alone.
    {"HoldEachCallsLastCompletion", "frame(s) held (sends the driver left uncompleted past the drain time)",
     [](NdisState& n) { n.test_hold_send = [](NDIS_WAN_LINK_HANDLE, const NDIS_WAN_PACKET&) { return true; }; }, nullptr, 2, 6000,
     false, false},
    {"RefuseASend", "refused",
     [](NdisState& n) {
         auto sends = std::make_shared<unsigned>(0);
         n.test_refuse_send = [=](NDIS_WAN_LINK_HANDLE, const NDIS_WAN_PACKET&) { return ++*sends == 5; };
     },
     nullptr},
    {"NeverIndicateACallsData", "from the far end to the owner",
     [](NdisState& n) {
         auto victim = std::make_shared<NDIS_WAN_LINK_HANDLE>(0);
         n.test_receive_fault = [=](const Receive& r) {
             if (*victim == 0) *victim = r.link_context;
             return r.link_context == *victim ? std::vector<Receive>{} : std::vector<Receive>{r};
         };
     },
     nullptr, 2, 6000, false, false},
    // (A halt ends every call untold: its own row names them.)
    {"HideACallsEnd", "TAPI was never told it ended",
     [](NdisState& n) {
         // No call's end reaches TAPI: the calls the far end clears are never told ended.
         n.test_hide_status = [](NDIS_STATUS status, const void* buffer, UINT size) {
             if (status != NDIS_STATUS_TAPI_INDICATION || size < sizeof(NDIS_TAPI_EVENT)) return false;
             const auto* e = static_cast<const NDIS_TAPI_EVENT*>(buffer);
             return e->ulMsg == LINE_CALLSTATE &&
                    (e->ulParam1 == LINECALLSTATE_DISCONNECTED || e->ulParam1 == LINECALLSTATE_IDLE);
         };
     },
     nullptr, 2, 8000, true, false, false},
    {"StrandALink", "stranded at the end", strand_link(1), nullptr, 2, 14000, true, false},
    {"ZeroACallsStatistics", "statistics read at its hang-up are all zero", nullptr,
     [](sim::Card& card) {
         for (unsigned k = 0; k < sim::kMaxSockets; k++)
             if (sim::ModemSocket* m = card.modem(k)) m->test_zero_statistics = true;
     },
     3, 32000, false, false},
    // The driver waits 10 s for the figures, then resets the pump's channel: the call clears.
    {"StatisticsWithoutFigures", "its statistics were not read at its hang-up", nullptr,
     [](sim::Card& card) {
         for (unsigned k = 0; k < sim::kMaxSockets; k++)
             if (sim::ModemSocket* m = card.modem(k)) m->test_statistics_without_figures = true;
     },
     3, 50000, false, false},
    {"StrandAPump", "still holds line", nullptr,
     [](sim::Card& card) {
         for (unsigned k = 0; k < sim::kMaxSockets; k++)
             if (sim::ModemSocket* m = card.modem(k)) m->test_keep_channel_after_call = true;
     },
     3, 32000, false, false},
    // The processors run, but no pump ever finishes its reset, so the driver has none to
    // give a modem call while the owner's book (the installed modules, less its own calls
    // and ports) has them all free: the modem call fails with its reason, never turned
    // quietly into a data call.
    {"NoPumpTakesAModemCall", "(modem, from the network, on a pump) at", nullptr,
     [](sim::Card& card) {
         constexpr uint8_t kChannelReset = 0x3B;  // the host's reset of a pump, never answered
         for (unsigned k = 0; k < sim::kMaxSockets; k++)
             if (sim::ModemSocket* m = card.modem(k))
                 for (unsigned c = 0; c < m->processors(); c++) m->ignore_code(c, kChannelReset, true);
     },
     3, 45000, false, false},
    // One byte far into a COM port's call arrives changed.
    {"ChangeAPortsByte", "1 changed (byte 3000 changed: arrived as 0x", nullptr,
     [](sim::Card& card) {
         for (unsigned k = 0; k < sim::kMaxSockets; k++)
             if (sim::ModemSocket* m = card.modem(k)) m->test_change_byte_to_host = 3000;
     },
     2, 20000, true, false},
};

// Every frame sent one way ended as one of: verified, lost, corrupt, out of order or
// discarded at the drop (a duplicate is a frame arriving again, not one sent).
void expect_every_frame_accounted_for(const rig::Summary& s)
{
    for (const auto& l : s.lines)
        for (int dir = 0; dir < 2; dir++) {
            SCOPED_TRACE("line " + std::to_string(l.line) + ", " + rig::direction_name(dir));
            const rig::DataCounters& w = l.way[dir];
            EXPECT_EQ(w.frames_sent, w.frames_verified + w.frames_lost + w.frames_corrupt + w.frames_out_of_order + w.frames_discarded);
            EXPECT_EQ(w.frames_received, w.frames_verified + w.frames_corrupt + w.frames_out_of_order + w.frames_duplicated);
        }
}

rig::Summary short_run(const fs::path& config, const Injection* f)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.firmware = sim::fw::default_image();
    o.config_text = read_text(config);
    o.plan.calls_per_line = f != nullptr ? f->calls : 2;
    o.run_ms = f != nullptr ? f->run_ms : 6000;
    std::string e;
    EXPECT_TRUE(job.start(o, &e)) << e;
    if (f != nullptr && f->inject) f->inject(job.rig().host.ndis());
    if (f != nullptr && f->on_board) f->on_board(*job.card());
    job.run();
    return job.finish();
}

TEST(Verdict, ACleanShortRunOfEveryShippedConfigurationIsOk)
{
    for (const fs::path& config : shipped_configs()) {
        SCOPED_TRACE(config.filename().string());
        // Long enough for a modem call on the lines with pumps (the owner gives the pumps
        // their boot wait after line-up), its statistics checked too.
        const Injection clean{"Clean", "", nullptr, nullptr, 3, 32000};
        const rig::Summary s = short_run(config, &clean);
        EXPECT_EQ(s.data.bytes_verified, s.data.bytes_sent);
        expect_every_frame_accounted_for(s);
        EXPECT_TRUE(s.verdict.ok()) << s.verdict.text() << rig::to_table(s);
        EXPECT_NE(rig::to_json(s).find("\"verdict\": {\"ok\": true, \"reasons\": []"), std::string::npos);
    }
}

class InjectedFault : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFault, FailsTheRunWithItsReasonOnEveryShippedConfiguration)
{
    const Injection& f = GetParam();
    for (const fs::path& config : shipped_configs()) {
        SCOPED_TRACE(config.filename().string());
        const rig::Summary s = short_run(config, &f);
        ASSERT_FALSE(s.verdict.ok()) << rig::to_table(s);
        if (f.accounted) expect_every_frame_accounted_for(s);
        const auto& reasons = s.verdict.reasons();
        const auto named = std::find_if(reasons.begin(), reasons.end(),
                                        [&](const rig::Verdict::Reason& r) { return r.text.find(f.reason) != std::string::npos; });
        ASSERT_NE(named, reasons.end()) << s.verdict.text();
        EXPECT_NE(named->text.find("line "), std::string::npos) << named->text;
        const std::string json = rig::to_json(s);
        EXPECT_NE(json.find("\"verdict\": {\"ok\": false"), std::string::npos);
        EXPECT_NE(s.verdict.text().find("verdict: FAILED: "), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(OnTheOwnersEdge, InjectedFault, ::testing::ValuesIn(kInjections),
                         [](const ::testing::TestParamInfo<Injection>& i) { return std::string(i.param.name); });

// The same rows landing where faults are being checked, outside what those faults can
// reach: inside the span of a fault row whose fault reaches no line (a management
// client's socket closed); in a soak whose first fault (a line's signal lost) is on
// another line; and in a soak whose first fault (the adapter halted with calls up) later
// meets the very calls the row hit. A fault excuses only what it could cause on the lines
// it reaches, from its start to its end, so each still fails the run with its reason.
enum class Landing { InAFaultRowsSpan, InASoakOnAnotherLine, InASoakBeforeAHalt };
const char* landing_name(Landing where)
{
    switch (where) {
    case Landing::InAFaultRowsSpan: return "in a fault row's span";
    case Landing::InASoakOnAnotherLine: return "in a soak, its fault on another line";
    case Landing::InASoakBeforeAHalt: return "in a soak, before a halt";
    }
    return "?";
}

rig::Summary landed_run(const Injection& f, Landing where, std::vector<rig::FaultRow>* rows)
{
    rig::MainJob job;
    rig::RunOptions o;
    o.firmware = sim::fw::default_image();
    o.config_text = read_text(fs::path(VORNET_SOURCE_DIR) / "configs" / "four-line.reg");
    o.plan.repeat = true;  // as --fault and --soak make their calls
    o.plan.calls_per_line = f.calls;
    std::string e;
    EXPECT_TRUE(job.start(o, &e)) << e;
    if (where == Landing::InAFaultRowsSpan) {
        job.run_for(3000);  // calls up and data flowing when the row begins
        if (f.inject) f.inject(job.rig().host.ndis());
        if (f.on_board) f.on_board(*job.card());
        const rig::FaultRow row = rig::run_fault(job, rig::FaultKind::SocketClosed, 1);
        for (const auto& p : row.problems) job.verdict().fail("fault " + row.fault + " (" + row.where + "): " + p);
        rows->push_back(row);
        job.run_for(f.run_ms);
    } else {
        job.run_for(3000);  // data flowing before the soak's first fault
        if (f.inject) f.inject(job.rig().host.ndis());
        if (f.on_board) f.on_board(*job.card());
        // Seeds whose first fault, a few seconds on, is as named.
        const uint64_t seed = where == Landing::InASoakOnAnotherLine ? 18 : 3;
        const rig::SoakResult r = rig::soak(job, f.run_ms, seed);
        EXPECT_FALSE(r.rows.empty());
        EXPECT_EQ(r.rows.front().fault, where == Landing::InASoakOnAnotherLine ? "signal-loss" : "halt");
        for (const auto& p : r.problems) job.verdict().fail(p);
        *rows = r.rows;
    }
    return job.finish();
}

class InjectedFaultElsewhere : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFaultElsewhere, InAFaultRowsSpanAndInASoakStillFailsTheRunWithItsReason)
{
    const Injection& f = GetParam();
    for (Landing where : {Landing::InAFaultRowsSpan, Landing::InASoakOnAnotherLine, Landing::InASoakBeforeAHalt}) {
        if (where == Landing::InASoakBeforeAHalt && f.a_halt_clears_it) continue;
        SCOPED_TRACE(landing_name(where));
        std::vector<rig::FaultRow> rows;
        const rig::Summary s = landed_run(f, where, &rows);
        ASSERT_FALSE(s.verdict.ok()) << rig::to_table(s);
        if (f.accounted) expect_every_frame_accounted_for(s);
        const auto& reasons = s.verdict.reasons();
        EXPECT_NE(std::find_if(reasons.begin(), reasons.end(),
                               [&](const rig::Verdict::Reason& r) { return r.text.find(f.reason) != std::string::npos; }),
                  reasons.end())
            << s.verdict.text() << rig::to_table(s);
        // Met in a row's span, beyond what its fault reaches: the row is not sound either.
        if (where == Landing::InAFaultRowsSpan && f.in_the_row) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_FALSE(rows[0].sound()) << rig::fault_table(rows);
            EXPECT_NE(rig::fault_table(rows).find("FAILED\n    beyond the fault's reach: "), std::string::npos)
                << rig::fault_table(rows);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OnTheOwnersEdge, InjectedFaultElsewhere, ::testing::ValuesIn(kInjections),
                         [](const ::testing::TestParamInfo<Injection>& i) { return std::string(i.param.name); });

// A Link the driver strands early in a run: the call on it fails with its reason (the owner
// goes by what TAPI and the far end tell it, not by the driver's records), and the end of
// the run names the Link.
TEST(Verdict, ALinkTheDriverStrandsEarlyFailsItsCallAndIsNamedAtTheEnd)
{
    const fs::path config = fs::path(VORNET_SOURCE_DIR) / "configs" / "default.reg";
    // The second call the owner drops is its first placed one (the network clears the first).
    const Injection longer{"StrandALinkEarly", "", strand_link(2), nullptr, 8, 30000};
    const rig::Summary s = short_run(config, &longer);
    ASSERT_FALSE(s.verdict.ok());
    EXPECT_GE(s.calls.failed, 1u) << rig::to_table(s);
    EXPECT_NE(s.verdict.text().find("stranded at the end: line 0 Link "), std::string::npos) << s.verdict.text();
}

// A fault that ends calls: what it lost is counted in its row, every frame is accounted
// for, and nothing outside its window fails the run.
TEST(Verdict, FaultsThatEndCallsCountTheirLossesInTheirRowsOnly)
{
    for (rig::FaultKind kind : {rig::FaultKind::SignalLoss, rig::FaultKind::HaltWithCallsUp, rig::FaultKind::HangCheckReset}) {
        SCOPED_TRACE(rig::fault_name(kind));
        rig::MainJob job;
        rig::RunOptions o;
        o.firmware = sim::fw::default_image();
        o.config_text = read_text(fs::path(VORNET_SOURCE_DIR) / "configs" / "four-line.reg");
        o.plan.repeat = true;
        o.plan.calls_per_line = 3;
        std::string e;
        ASSERT_TRUE(job.start(o, &e)) << e;
        rig::warm_up(job);
        const rig::FaultRow row = rig::run_fault(job, kind, 1);
        for (const auto& p : row.problems) job.verdict().fail(p);
        job.run_for(3000);
        const rig::Summary s = job.finish();
        EXPECT_TRUE(s.verdict.ok()) << s.verdict.text() << rig::fault_table({row});
        expect_every_frame_accounted_for(s);
        EXPECT_EQ(s.data.bytes_lost, row.bytes_lost) << rig::fault_table({row});
    }
}

// A fault excuses only what it can cause on the calls it reaches: frames arriving twice
// while a modem processor is silent (on data calls it cannot reach, and on modem calls,
// whose frames it can lose but not repeat) fail its row and the run, naming line, call
// and direction.
TEST(Verdict, FramesDuplicatedWhileAModemProcessorIsSilentAreBeyondItsReach)
{
    rig::MainJob job;
    ASSERT_TRUE(start_repeating(job, shipped("default.reg"), 3));
    rig::warm_up(job);
    job.run_for(5000);  // every line's calls up
    auto seen = std::make_shared<unsigned>(0);
    job.rig().host.ndis().test_receive_fault = [=](const Receive& r) {
        return ++*seen % 10 == 0 ? std::vector<Receive>{r, r} : std::vector<Receive>{r};
    };
    const rig::FaultRow row = rig::run_fault(job, rig::FaultKind::ModemSilent, 1);
    job.rig().host.ndis().test_receive_fault = nullptr;
    job.run_for(3000);
    const rig::Summary s = job.finish();
    EXPECT_FALSE(row.sound()) << rig::fault_table({row});
    EXPECT_NE(rig::fault_table({row}).find("beyond the fault's reach: "), std::string::npos) << rig::fault_table({row});
    ASSERT_FALSE(s.verdict.ok()) << rig::fault_table({row});
    const auto& reasons = s.verdict.reasons();
    const auto named = std::find_if(reasons.begin(), reasons.end(), [](const rig::Verdict::Reason& r) {
        return r.text.find("(ISDN data, ") != std::string::npos && r.text.find("frame(s) duplicated") != std::string::npos;
    });
    ASSERT_NE(named, reasons.end()) << s.verdict.text();
    EXPECT_NE(named->text.find("line 0, call "), std::string::npos) << named->text;
    EXPECT_NE(named->text.find("from the far end to the owner"), std::string::npos) << named->text;
}

// A pump kept at its hang-up, before a fault row: the row's checks after its recovery name
// it (a later halt would take it back before the end of the run).
TEST(Verdict, APumpKeptAtItsHangUpFailsTheNextFaultRow)
{
    rig::MainJob job;
    ASSERT_TRUE(start_repeating(job, shipped("default.reg"), 3));
    for (unsigned k = 0; k < sim::kMaxSockets; k++)
        if (sim::ModemSocket* m = job.card()->modem(k)) m->test_keep_channel_after_call = true;
    job.run_for(50000);  // a modem call made and hung up
    const rig::FaultRow row = rig::run_fault(job, rig::FaultKind::SocketClosed, 1);
    job.finish();
    ASSERT_FALSE(row.sound()) << rig::fault_table({row});
    EXPECT_NE(rig::fault_table({row}).find(" still holds line 0 Link "), std::string::npos) << rig::fault_table({row});
}

// The modems answer their statistics with every figure zero until the driver has read one
// such answer, and with figures after: the call whose statistics the driver read all zero
// is told so, not as statistics never read.
TEST(Verdict, StatisticsTheDriverReadAllZeroAreToldSo)
{
    rig::MainJob job;
    rig::RunOptions o = options_for(shipped("default.reg"));
    o.plan.calls_per_line = 3;
    o.run_ms = 32000;
    ASSERT_TRUE(started(job, o));
    auto set_zero = [&](bool zero) {
        for (unsigned k = 0; k < sim::kMaxSockets; k++)
            if (sim::ModemSocket* m = job.card()->modem(k)) m->test_zero_statistics = zero;
    };
    set_zero(true);
    auto read_zero = [&] {
        for (const rig::ProcessorView& p : rig::view_driver(job.adapter()).processors)
            for (const rig::PumpView& q : p.pumps)
                if (q.statistics.find("LINE STATISTICS ") != std::string::npos) return true;
        return false;
    };
    for (uint64_t t = 0; t < o.run_ms && !read_zero(); t++) job.run_for(1);
    ASSERT_TRUE(read_zero()) << "a modem call hung up";
    set_zero(false);
    const rig::Summary s = job.finish();
    EXPECT_NE(s.verdict.text().find("its statistics read at its hang-up are all zero"), std::string::npos) << s.verdict.text();
    EXPECT_EQ(s.verdict.text().find("its statistics were not read"), std::string::npos) << s.verdict.text();
}

// The modems answer their statistics with figures until the driver has read one such
// answer, and all zero after: the driver's figures are not the modem's answer at the
// call's hang-up, and the call is told so by the figure that differs, not as statistics
// never read.
TEST(Verdict, StatisticsTheDriverReadThatAreNotTheModemsAreNamedByTheirFigure)
{
    rig::MainJob job;
    rig::RunOptions o = options_for(shipped("default.reg"));
    o.plan.calls_per_line = 3;
    o.run_ms = 32000;
    ASSERT_TRUE(started(job, o));
    auto read_figures = [&] {
        for (const rig::ProcessorView& p : rig::view_driver(job.adapter()).processors)
            for (const rig::PumpView& q : p.pumps)
                if (q.statistics.find("LINE STATISTICS ") != std::string::npos) return true;
        return false;
    };
    for (uint64_t t = 0; t < o.run_ms && !read_figures(); t++) job.run_for(1);
    ASSERT_TRUE(read_figures()) << "a modem call hung up";
    for (unsigned k = 0; k < sim::kMaxSockets; k++)
        if (sim::ModemSocket* m = job.card()->modem(k)) m->test_zero_statistics = true;
    const rig::Summary s = job.finish();
    const std::string text = s.verdict.text();
    const size_t at = text.find("connected, and its statistics were read at its hang-up, but they differ from the modem's "
                                "answer: LINE STATISTICS ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(" where the modem answered 00000000", at), std::string::npos) << text;
    EXPECT_EQ(text.find("its statistics were not read"), std::string::npos) << text;
}

// A soak of the one-line board at the default load, as vornet-sim --soak runs it: its
// first fault comes once the calls are up, and meets them.
TEST(Verdict, ASoaksFirstFaultMeetsItsCallsUp)
{
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rig::MainJob job;
        ASSERT_TRUE(start_repeating(job, shipped("default.reg")));
        rig::warm_up(job, 40000);
        const rig::SoakResult r = rig::soak(job, 6000, seed);
        job.finish();
        ASSERT_FALSE(r.rows.empty());
        EXPECT_GT(r.rows.front().calls_before, 0u) << rig::fault_table(r.rows);
        EXPECT_TRUE(r.rows.front().exercised) << rig::fault_table(r.rows);
    }
}

// A fault that comes while a restart has taken every call waits for them to be back: on
// the default board this seed's halt leaves no call up for the next two rows.
TEST(Verdict, EveryRowOfASoakMeetsCallsAfterARestartTookThemAll)
{
    rig::MainJob job;
    ASSERT_TRUE(start_repeating(job, shipped("default.reg")));
    const rig::SoakResult r = rig::soak(job, 300000, 24);
    job.finish();
    ASSERT_GT(r.rows.size(), 20u);
    for (const rig::FaultRow& row : r.rows) {
        EXPECT_TRUE(row.exercised) << rig::fault_table(r.rows);
    }
}

// Soaks whose end meets a COM port's last call being cleared (its port closed, the network's
// and the driver's clearing in flight): the Link is free a few milliseconds on, not
// stranded. Run as `vornet-sim --soak SEED --run-ms N` runs them.
TEST(Verdict, ASoakEndingWhileAPortsCallIsClearedLeavesNoLinkStranded)
{
    struct Case {
        const char* config;
        uint64_t seed;
    };
    for (const Case& c : {Case{"default.reg", 51}, Case{"four-line.reg", 13}}) {
        SCOPED_TRACE(std::string(c.config) + ", seed " + std::to_string(c.seed));
        rig::MainJob job;
        rig::RunOptions o = options_for(shipped(c.config));
        o.plan.repeat = true;
        o.run_ms = 20000;
        ASSERT_TRUE(started(job, o));
        rig::warm_up(job, 40000);
        const rig::SoakResult r = rig::soak(job, o.run_ms, c.seed);
        for (const auto& p : r.problems) job.verdict().fail(p);
        const rig::Summary s = job.finish();
        EXPECT_TRUE(s.verdict.ok()) << s.verdict.text() << rig::fault_table(r.rows);
    }
}

// The network clears a connected call of the owner's with no fault on (as a driver that
// let go of its calls would end them): the call failed, and the verdict names it.
TEST(Verdict, AConnectedCallTheFarEndClearsWithNoFaultOnFailsTheRun)
{
    rig::MainJob job;
    rig::RunOptions o = options_for(shipped("default.reg"));
    o.plan.calls_per_line = 2;
    o.run_ms = 12000;
    ASSERT_TRUE(started(job, o));
    sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
    ASSERT_NE(net, nullptr);
    bool cleared = false;
    for (uint64_t ms = 0; ms < o.run_ms && !cleared; ms += 100) {
        job.run_for(100);
        for (const sim::CallInfo& c : net->calls())
            if (!cleared && c.state == sim::NetState::Active) cleared = net->clear_call(c.key);
    }
    ASSERT_TRUE(cleared) << "a call connected";
    job.run_for(3000);
    const rig::Summary s = job.finish();
    EXPECT_FALSE(s.verdict.ok());
    EXPECT_NE(s.verdict.text().find("the far end cleared it while connected"), std::string::npos) << s.verdict.text();
}

// Glare: a call from the network offered while a SETUP of the adapter's naming its channel
// is on its way is refused with cause 44, as the protocol resolves glare: counted as such,
// no failure. A cause-44 refusal of a call on a channel no SETUP of the adapter's named
// (the adapter's crossing SETUP naming another) fails the run, naming the line and call.
TEST(Verdict, ACallRefusedForGlareIsNoFailureButOneRefusedOnAChannelNoSetupNamedIs)
{
    const struct {
        const char* name;
        bool crossing;  // else offered once the adapter's SETUP has reached the network
        bool run_fails;
    } cases[] = {
        {"crossing a SETUP of the adapter's naming its channel", true, false},
        {"offered after the adapter's SETUP reached the network", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        rig::RunOptions o = options_for(shipped("default.reg"));
        o.plan.calls_per_line = 6;
        o.run_ms = 20000;
        ASSERT_TRUE(started(job, o));
        ASSERT_NE(job.traffic(), nullptr);
        if (c.crossing) {
            job.traffic()->cross_next_placed_call(0);
            job.run_for(o.run_ms);
        } else {
            // The network leaves the adapter's SETUP unanswered (it moved that call off the
            // channel the glare took); once the glare is over it offers a call on the
            // channel that SETUP named: nothing crosses it, and the adapter refuses it all
            // the same.
            sim::IsdnNetworkSide* net = job.far_ends().isdn[0];
            sim::AnswerPolicy manual;
            manual.action = sim::AnswerPolicy::Action::Manual;
            net->set_answer_policy(manual);
            job.traffic()->cross_next_placed_call(0);
            ASSERT_TRUE(rig::run_until(
                job.rig().host, [&] { return !job.traffic()->lines().at(0).glare.empty(); }, plat::ms(o.run_ms)));
            bool offered = false;
            for (unsigned ch = 1; ch < 32 && !offered; ch++)
                if (net->is_bearer_channel(ch) && net->channel_state(ch) == sim::NetState::Null) offered = job.traffic()->offer_now(0, ch);
            ASSERT_TRUE(offered);
            job.run_for(5000);
        }
        const rig::Summary s = job.finish();
        uint64_t glare = 0;
        for (const auto& [where, k] : s.call_glare) glare += k;
        EXPECT_EQ(glare, 1u) << rig::to_table(s);  // the crossing, either way
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text();
        if (c.run_fails) {
            EXPECT_NE(s.verdict.text().find("(ISDN data, from the network) at "), std::string::npos) << s.verdict.text();
        }
        if (c.run_fails) {
            EXPECT_NE(s.verdict.text().find("refused by the adapter before TAPI was offered it, cause 44"), std::string::npos)
                << s.verdict.text();
        }
    }
}

// The driver tells the owner a connected data call ended (as it indicates a call its line
// lost), no fault of the run's having ended it: the call failed, named by line and call,
// unless a window of a fault that ends such calls on its line holds the time. A window
// that has closed, one on another line, or one of a fault that reaches no data call
// (a silent processor) excuses nothing.
TEST(Verdict, ACallTheDriverDropsIsExcusedOnlyInsideAReachingFaultsWindow)
{
    const struct {
        const char* name;
        std::optional<rig::FaultKind> kind;  // the window's (none: no window)
        uint32_t lines;
        bool closed_before;  // the window closed before the call connected
        bool run_fails;
        bool met_call = false;  // the window opened and closed while the call was up, before its drop
    } cases[] = {
        {"no fault", std::nullopt, 0, false, true},
        {"inside a signal loss's window on its line", rig::FaultKind::SignalLoss, 1u << 0, false, false},
        {"after that window", rig::FaultKind::SignalLoss, 1u << 0, true, true},
        {"after a window the connected call met", rig::FaultKind::SignalLoss, 1u << 0, false, true, true},
        {"inside a window on another line", rig::FaultKind::SignalLoss, 1u << 1, false, true},
        {"inside a silent processor's window", rig::FaultKind::ModemSilent, 1u << 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::MainJob job;
        rig::RunOptions o = options_for(shipped("default.reg"));
        o.plan.calls_per_line = 1;
        o.plan.modem_calls = false;
        o.port_calls = false;
        o.run_ms = 9000;
        ASSERT_TRUE(started(job, o));
        // The first call to connect is told ended 5 s into the run, while it carries data.
        job.rig().host.ndis().test_drop_connected_call(job.rig().host.now() + plat::ms(5000), 1);
        uint64_t window = 0;
        if (c.met_call) {
            const plat::VTime limit = job.rig().host.now() + plat::ms(4000);
            while (job.traffic()->connected_calls() == 0 && job.rig().host.now() < limit) job.run_for(50);
            ASSERT_GT(job.traffic()->connected_calls(), 0u);
        }
        if (c.kind) window = rig::open_fault_window(job, *c.kind, c.lines);
        if (c.closed_before || c.met_call) {
            job.run_for(300);
            job.judge().close(window, job.rig().host.now());
        }
        job.run();
        const rig::Summary s = job.finish();
        EXPECT_EQ(s.calls.dropped, 1u) << rig::to_table(s);
        EXPECT_EQ(!s.verdict.ok(), c.run_fails) << s.verdict.text();
        if (c.run_fails) {
            EXPECT_NE(s.verdict.text().find("line 0, call 1 (ISDN data, from the network) at "), std::string::npos) << s.verdict.text();
        }
        EXPECT_EQ(s.verdict.text().find("TAPI was told it ended while connected") != std::string::npos, c.run_fails)
            << s.verdict.text();
    }
}

// A frame lost on a connected call after a fault's window the call met (opened and closed
// while it carried data) is judged by when it went: a finding of the run.
TEST(Verdict, AFrameLostAfterAWindowItsCallMetFailsTheRun)
{
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "lost after the window" : "lost inside the window");
        rig::MainJob job;
        rig::RunOptions o = options_for(shipped("default.reg"));
        o.plan.calls_per_line = 1;
        o.plan.modem_calls = false;
        o.port_calls = false;
        o.run_ms = 12000;
        ASSERT_TRUE(started(job, o));
        const plat::VTime limit = job.rig().host.now() + plat::ms(4000);
        while (job.traffic()->connected_calls() == 0 && job.rig().host.now() < limit) job.run_for(50);
        ASSERT_GT(job.traffic()->connected_calls(), 0u);
        job.run_for(500);
        const uint64_t window = rig::open_fault_window(job, rig::FaultKind::SignalLoss, 1u << 0);
        if (after) {
            job.run_for(300);
            job.judge().close(window, job.rig().host.now());
            job.run_for(4000);
        }
        job.rig().host.ndis().test_receive_fault = at_frame(1, [](const Receive&) { return std::vector<Receive>{}; });
        job.run_for(300);
        if (!after) job.judge().close(window, job.rig().host.now());
        job.run();
        const rig::Summary s = job.finish();
        EXPECT_EQ(s.lines.at(0).data.frames_lost, 1u) << rig::to_table(s);
        EXPECT_EQ(!s.verdict.ok(), after) << s.verdict.text();
        if (after) {
            EXPECT_NE(s.verdict.text().find("line 0, call 1 (ISDN data, from the network), from the far end to the owner: 1 frame(s) lost"),
                      std::string::npos)
                << s.verdict.text();
        }
    }
}

// Every fault in turn, as `vornet-sim --fault all` runs them, on every shipped
// configuration: each row sound and the run's verdict ok. A port whose call a fault ended
// unheard writes its escape to a modem in command state, which may echo it: what the port
// reads from its escape on is the modem's answer, never the call's data (no '+' is).
TEST(Verdict, EveryFaultInTurnOnEveryShippedConfigurationIsOkAndTakesNoPortsEscapeForData)
{
    for (const fs::path& config : shipped_configs()) {
        SCOPED_TRACE(config.filename().string());
        rig::MainJob job;
        ASSERT_TRUE(start_repeating(job, config));
        rig::warm_up(job);
        std::vector<rig::FaultRow> rows;
        for (const rig::FaultInfo& f : rig::fault_list()) rig::run_next_fault(job, f.kind, rows);
        for (const auto& r : rows)
            for (const auto& p : r.problems) job.verdict().fail(p);
        rig::Summary s = job.finish();
        for (const auto& r : rows) EXPECT_TRUE(r.sound()) << rig::fault_table(rows);
        EXPECT_TRUE(s.verdict.ok()) << s.verdict.text();
        for (const auto& why : s.port_call_failures) EXPECT_EQ(why.find("arrived as 0x2B"), std::string::npos) << why;
    }
}

// As a user runs it: a clean run's status is 0 and its last line says so.
TEST(Verdict, vornetSimSaysVerdictOkAndExitsZeroAfterACleanRun)
{
    const std::string command = std::string(VORNET_SIM) + " --run-ms 4000 --calls 2 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    ASSERT_GE(out.size(), 13u);
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "verdict: ok\n") << out;
}

// A batch run stopped by a signal before its length says so in its verdict and its status;
// a run a person ends by hand (its COM ports on terminals) is judged on what it did.
TEST(Verdict, vornetSimStoppedByASignalFailsABatchRunNotOneEndedByHand)
{
    struct Case {
        const char* signal;
        const char* options;
        const char* says;
        int status;
    };
    const char* const stopped = "verdict: FAILED: stopped by SIGINT or SIGTERM at ";
    const std::string ptys = (fs::temp_directory_path() / ("vornet-sigpty-" + std::to_string(getpid()))).string();
    const std::string com_pty = "--com-pty " + ptys;
    for (const Case& c : {Case{"INT", "--calls 2", stopped, 1}, Case{"TERM", "--calls 2", stopped, 1},
                          Case{"INT", "--soak 1", stopped, 1}, Case{"TERM", "--fault all", stopped, 1},
                          Case{"INT", com_pty.c_str(), "as a --com-pty run ends: judged on what it did\nverdict: ok\n", 0}}) {
        SCOPED_TRACE(std::string(c.signal) + " " + c.options);
        // Once it catches both signals (SigCgt bits 2 and 15), and a moment on: far into the
        // run, and short of its end.
        const std::string command =
            "sh -c '" + std::string(VORNET_SIM) + " --run-ms 86400000 " + c.options +
            " 2>/dev/null & pid=$!; for i in $(seq 200); do m=$(awk \"/SigCgt/{print \\$2}\" /proc/$pid/status); "
            "[ $(( 0x$m & 0x4002 )) = $(( 0x4002 )) ] && break; sleep 0.1; done; sleep 0.5; kill -" +
            c.signal + " $pid; wait $pid; echo status $?'";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("\nstatus " + std::to_string(c.status) + "\n"), std::string::npos) << out;
    }
    fs::remove_all(ptys);
}

// Statistics the driver read at a modem call's hang-up that are not what the modem answered
// are named by the figure that differs, not called unread.
TEST(Verdict, StatisticsReadButWrongNameTheFigureThatDiffers)
{
    auto report = [](const std::vector<std::pair<const char*, const char*>>& figures) {
        std::string t = "\r\nTERMINATION REASON.......... LOCAL REQUEST\r\n";
        for (const auto& [name, value] : figures) t += std::string(name) + " ......... " + value + "\r\n";
        return t + "\r\nOK\r\n";
    };
    const std::string answered = report({{"LINE STATISTICS 3.0", "00008340"}, {"LINE STATISTICS 3.1", "00000000"}});
    const struct {
        const char* name;
        std::string read;
        const char* difference;
    } cases[] = {
        {"the same", answered, ""},
        {"one figure", report({{"LINE STATISTICS 3.0", "00000000"}, {"LINE STATISTICS 3.1", "00000000"}}),
         "LINE STATISTICS 3.0 reads 00000000 where the modem answered 00008340"},
        {"two figures", report({{"LINE STATISTICS 3.0", "00000001"}, {"LINE STATISTICS 3.1", "00000002"}}),
         "LINE STATISTICS 3.0 reads 00000001 where the modem answered 00008340 (and 1 more figure(s) differ)"},
        {"a figure missing", report({{"LINE STATISTICS 3.0", "00008340"}}),
         "LINE STATISTICS 3.1 is missing (the modem answered 00000000)"},
        {"another pump's", report({{"LINE STATISTICS 3.0", "00008340"}, {"LINE STATISTICS 3.1", "00000000"},
                                   {"LINE STATISTICS 4.0", "00008340"}}),
         "LINE STATISTICS 4.0 (00008340) is none the modem answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig::statistics_difference(c.read, answered), c.difference);
    }
}

// A signal before a batch run's --run-ms (and its faults) fails the run, saying what it cut
// short; one in its wind-down, which runs whole, after its work, says so and fails nothing;
// a run a person ends by hand ends so, and is judged on what it did.
TEST(Verdict, ASignalInTheWindDownSaysTheRunsWorkWasDone)
{
    const struct {
        const char* name;
        double stopped_at;
        bool fault_run, faults_done;
        size_t faults_asked, faults_finished;
        bool run_done;
        const char* by_hand;
        const char* text;
        bool fails;
    } cases[] = {
        {"before the run's length", 12.5, false, true, 0, 0, false, nullptr,
         "stopped by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000", true},
        {"in a soak", 12.5, true, false, 0, 0, false, nullptr,
         "stopped by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000 and its faults", true},
        {"in the faults", 12.5, true, false, 13, 2, false, nullptr,
         "stopped by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000 and its faults (2 of 13 done)",
         true},
        {"in the faults, past the run's length", 356.5, true, false, 13, 9, false, nullptr,
         "stopped by SIGINT or SIGTERM at 356.5 simulated seconds, past its --run-ms 300000 but before its faults (9 of 13 "
         "done)",
         true},
        {"after the faults, before the run's length", 12.5, true, true, 13, 13, false, nullptr,
         "stopped by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000 (its faults done)", true},
        // As the run ended its work: its length run, its faults done.
        {"as the faults ended, past the run's length", 356.5, true, true, 13, 13, false, nullptr,
         "SIGINT or SIGTERM came in the wind-down, after its --run-ms 300000 and its faults: the wind-down ran to its end at "
         "302.5 simulated seconds, every check with it",
         false},
        {"as the run's length ended", 300.0, false, true, 0, 0, false, nullptr,
         "SIGINT or SIGTERM came in the wind-down, after its --run-ms 300000: the wind-down ran to its end at 302.5 simulated "
         "seconds, every check with it",
         false},
        {"in the wind-down", 300.0, false, true, 0, 0, true, nullptr,
         "SIGINT or SIGTERM came in the wind-down, after its --run-ms 300000: the wind-down ran to its end at 302.5 simulated "
         "seconds, every check with it",
         false},
        {"in a fault run's wind-down", 300.0, true, true, 13, 13, true, nullptr,
         "SIGINT or SIGTERM came in the wind-down, after its --run-ms 300000 and its faults: the wind-down ran to its end at "
         "302.5 simulated seconds, every check with it",
         false},
        {"a COM-port run ended by hand", 12.5, false, true, 0, 0, false, "--com-pty",
         "ended by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000, as a --com-pty run ends: judged "
         "on what it did",
         false},
        {"an outside program's run ended by hand", 12.5, false, true, 0, 0, false, "--peer",
         "ended by SIGINT or SIGTERM at 12.5 simulated seconds, before its --run-ms 300000, as a --peer run ends: judged on "
         "what it did",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::SignalStop stop;
        stop.stopped_at = c.stopped_at;
        stop.ended_at = 302.5;
        stop.run_ms = 300000;
        stop.fault_run = c.fault_run;
        stop.faults_done = c.faults_done;
        stop.faults_asked = c.faults_asked;
        stop.faults_finished = c.faults_finished;
        stop.run_done = c.run_done;
        stop.by_hand = c.by_hand;
        const rig::SignalNote note = rig::signal_note(stop);
        EXPECT_EQ(note.text, c.text);
        EXPECT_EQ(note.fails, c.fails);
        EXPECT_EQ(note.cut_short, c.fails || c.by_hand != nullptr);
    }
}

// Every Link of a line a COM port's: the calls asked for cannot start, and the run fails
// naming why; more ports asked for than the line has Links is told with its value. One
// Link left for the calls: they take it in turn, and the summary says so, not the run's
// length.
TEST(Verdict, APortCountThatLeavesNoLinkForTheCallsFailsTheRunNamingIt)
{
    struct Case {
        uint32_t ports;
        const char* reason;  // in the verdict (nullptr: the run is ok)
        const char* note;    // in the summary (nullptr: none)
    };
    const Case cases[] = {
        {23, "line 0: 0 of the 4 calls asked for (--calls) started: every Link of the line is a COM port's (AsyncPorts_0 is 23)",
         nullptr},
        {64, "line 0: 0 of the 4 calls asked for (--calls) started: every Link of the line is a COM port's (AsyncPorts_0 is 64)",
         "line 0: AsyncPorts_0 is 64, more than the line's 23 Links: the driver makes 23 COM ports\n"},
        {22, nullptr,
         " of the 4 calls asked for (--calls) started; only 1 of the line's 23 Links is left for calls after its COM ports "
         "(AsyncPorts_0 is 22): the calls took it in turn\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports);
        std::string config = read_text(fs::path(VORNET_SOURCE_DIR) / "configs" / "default.reg");
        char value[40];
        std::snprintf(value, sizeof value, "\"AsyncPorts_0\"=dword:%08x", c.ports);
        const size_t at = config.find("\"AsyncPorts_0\"=dword:00000002");
        ASSERT_NE(at, std::string::npos);
        config.replace(at, std::strlen(value), value);
        rig::MainJob job;
        rig::RunOptions o;
        o.firmware = sim::fw::default_image();
        o.config_text = config;
        o.plan.calls_per_line = 4;
        o.run_ms = 12000;
        std::string e;
        ASSERT_TRUE(job.start(o, &e)) << e;
        job.run();
        const rig::Summary s = job.finish();
        if (c.reason != nullptr) {
            EXPECT_NE(s.verdict.text().find(c.reason), std::string::npos) << s.verdict.text() << rig::to_table(s);
        } else {
            EXPECT_TRUE(s.verdict.ok()) << s.verdict.text() << rig::to_table(s);
        }
        EXPECT_EQ(rig::to_table(s).find("(--calls) started; the run's length"), std::string::npos) << rig::to_table(s);
        if (c.note != nullptr) {
            EXPECT_NE(rig::to_table(s).find(c.note), std::string::npos) << rig::to_table(s);
        }
    }
}

}  // namespace
