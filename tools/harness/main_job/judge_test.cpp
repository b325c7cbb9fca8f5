// The verdict's one rule over hand-made findings and the fault table's own rows: a
// finding is excused only where a row's window holds its time, the row reaches its place
// and the row's kind can cause it. One table of landings: each kind of finding inside a
// reaching row's window, after it on the same call, between two rows, on another processor
// of the row's line, on another line, after four excused problems on its stream, and after
// its stream broke inside a window.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/harness/main_job/faults.h"
#include "tools/harness/main_job/judge.h"
#include "tools/harness/main_job/traffic.h"

namespace {

using plat::ms;
using plat::VTime;
using rig::FaultKind;
using rig::Finding;
using rig::What;

constexpr VTime kDue = ms(2100);  // a unit of data is due this long after it went
constexpr unsigned kLine = 0, kOtherLine = 1;
constexpr std::pair<unsigned, unsigned> kProcessor{0, 0}, kOtherProcessor{0, 1};

// A kind of finding: how it is made at a time (a data unit sent then, due kDue after; an
// event then), the row of the fault table that reaches it, and whether it has a stream
// (a range of frames or bytes judged unit by unit).
struct Kind {
    const char* name;
    FaultKind reaching;     // a row whose reach holds it
    bool on_a_processor;    // the row acts on the finding's processor
    bool caused;            // and its kind can cause it
    bool stream;            // it lies on a stream of a call's sends, frames or bytes
    // After its stream broke: how it lands (0: no stream to break; a range: judged unit by
    // unit, split where the window ends; else one finding of its own).
    enum { kNoBreak, kOne, kRange } after_break;
    std::function<Finding(VTime at, unsigned line, std::pair<unsigned, unsigned> processor)> make;
};

Finding traffic_call(What what, VTime at, unsigned line, rig::CallKind kind, int dir = -1)
{
    Finding f;
    f.what = what;
    f.where.line = line;
    f.where.kind = rig::call_kind_bit(kind);
    f.where.call = 7;
    f.where.dir = dir;
    f.from = at;
    f.to = rig::is_data(what) ? at + kDue : at;
    return f;
}

Finding on_pump(Finding f, std::pair<unsigned, unsigned> processor)
{
    f.where.socket = int(processor.first);
    f.where.processor = int(processor.second);
    return f;
}

Finding port_call(What what, VTime at, unsigned line, std::pair<unsigned, unsigned> processor)
{
    Finding f;
    f.what = what;
    f.where.line = line;
    f.where.port = true;
    f.where.kind = rig::kPortCallKind;
    f.where.call = 4;
    f.where.dir = 1;
    f.from = at;
    f.to = rig::is_data(what) ? at + kDue : at;
    return on_pump(f, processor);
}

const Kind kKinds[] = {
    {"call dropped", FaultKind::SignalLoss, false, true, false, Kind::kNoBreak,
     [](VTime at, unsigned line, auto) { return traffic_call(What::Dropped, at, line, rig::CallKind::IsdnIncoming); }},
    {"frame lost", FaultKind::DFramesDropped, false, true, true, Kind::kRange,
     [](VTime at, unsigned line, auto) { return traffic_call(What::Lost, at, line, rig::CallKind::IsdnOutgoing, 0); }},
    {"port byte changed", FaultKind::ModemSilent, true, true, true, Kind::kOne,
     [](VTime at, unsigned line, auto p) { return port_call(What::Changed, at, line, p); }},
    {"port bytes lost", FaultKind::SignalLoss, false, true, true, Kind::kRange,
     [](VTime at, unsigned line, auto p) { return port_call(What::Lost, at, line, p); }},
    // No fault excuses a port left untold of its call's end: not even one that reaches it.
    {"NO CARRIER withheld at the planned clearing", FaultKind::HangCheckReset, false, false, false, Kind::kNoBreak,
     [](VTime at, unsigned line, auto p) { return port_call(What::NotTold, at, line, p); }},
    // Nor one whose TAPI call's end was never told: a fault that ends calls ends them told.
    {"TAPI not told its call ended", FaultKind::SignalLoss, false, false, false, Kind::kNoBreak,
     [](VTime at, unsigned line, auto) { return traffic_call(What::NotTold, at, line, rig::CallKind::IsdnIncoming); }},
    {"statistics wrong", FaultKind::ModemSilent, true, true, false, Kind::kNoBreak,
     [](VTime at, unsigned line, auto p) {
         return on_pump(traffic_call(What::StatisticsWrong, at, line, rig::CallKind::ModemIncoming), p);
     }},
    {"a completion held", FaultKind::HdlcAcksLost, false, true, true, Kind::kNoBreak,
     [](VTime at, unsigned line, auto) { return traffic_call(What::Held, at, line, rig::CallKind::IsdnIncoming, 0); }},
};

enum class Landing {
    InsideAReachingWindow,
    SameCallAfterTheWindow,
    BetweenTwoRows,
    AnotherProcessorOfTheLine,
    AnotherLine,
    AfterFourExcusedOnTheStream,
    AfterTheStreamBrokeInAWindow,
};
const char* landing_name(Landing l)
{
    switch (l) {
    case Landing::InsideAReachingWindow: return "inside a reaching row's window";
    case Landing::SameCallAfterTheWindow: return "on the same call after that window";
    case Landing::BetweenTwoRows: return "between two rows on a call that met the first";
    case Landing::AnotherProcessorOfTheLine: return "on another processor of the row's line";
    case Landing::AnotherLine: return "on another line";
    case Landing::AfterFourExcusedOnTheStream: return "after four excused problems on the same stream";
    case Landing::AfterTheStreamBrokeInAWindow: return "after a stream broken inside a window";
    }
    return "?";
}

constexpr VTime kRowAt = ms(10000), kInjected = ms(12000);

// The row of `kind` on `lines` (on `processor` where it acts on one), its injection over at kInjected.
uint64_t row(rig::Judge& judge, const Kind& k, uint32_t lines, VTime at, std::pair<unsigned, unsigned> processor = kProcessor)
{
    const std::vector<std::pair<unsigned, unsigned>> one{processor};
    const uint64_t id = rig::open_fault_window(judge, k.reaching, lines, at, k.on_a_processor ? &one : nullptr);
    judge.injected(id, at + (kInjected - kRowAt));
    return id;
}

// The first time after the window at which nothing it excuses can land: past the end of
// its recovery (and for data, past the last unit it holds, and that unit's due time).
VTime after(const rig::Judge& judge, uint64_t id)
{
    for (const rig::FaultWindow& w : judge.windows())
        if (w.id == id) return std::max({w.to, w.calls_to, w.data_to}) + ms(1000);
    return 0;
}

// Whether the landing's finding (the last one, where it makes several) is excused; nullopt
// where the landing makes no sense for the kind.
std::optional<bool> land(const Kind& k, Landing where)
{
    rig::Judge judge;
    const uint32_t line_bit = 1u << kLine;
    switch (where) {
    case Landing::InsideAReachingWindow: {
        row(judge, k, line_bit, kRowAt);
        return judge.excused(k.make(kRowAt + ms(1000), kLine, kProcessor));
    }
    case Landing::SameCallAfterTheWindow: {
        const uint64_t id = row(judge, k, line_bit, kRowAt);
        return judge.excused(k.make(after(judge, id), kLine, kProcessor));
    }
    case Landing::BetweenTwoRows: {
        const uint64_t first = row(judge, k, line_bit, kRowAt);
        const VTime between = after(judge, first);
        row(judge, k, line_bit, between + ms(20000));
        EXPECT_TRUE(!k.caused || judge.excused(k.make(kRowAt + ms(500), kLine, kProcessor))) << "the call met the first row";
        return judge.excused(k.make(between, kLine, kProcessor));
    }
    case Landing::AnotherProcessorOfTheLine: {
        // A fault acting on one processor of the line: the row's silent processor is
        // another than the finding's pump (a data call has none, and is not reached).
        const std::vector<std::pair<unsigned, unsigned>> other{kOtherProcessor};
        const uint64_t id = rig::open_fault_window(judge, FaultKind::ModemSilent, line_bit, kRowAt, &other);
        judge.injected(id, kInjected);
        return judge.excused(k.make(kRowAt + ms(1000), kLine, kProcessor));
    }
    case Landing::AnotherLine: {
        row(judge, k, 1u << kOtherLine, kRowAt);
        return judge.excused(k.make(kRowAt + ms(1000), kLine, kProcessor));
    }
    case Landing::AfterFourExcusedOnTheStream: {
        if (!k.stream) return std::nullopt;
        const uint64_t id = row(judge, k, line_bit, kRowAt);
        for (int i = 0; i < 4; i++) {
            Finding f = k.make(kRowAt + ms(300) * VTime(i), kLine, kProcessor);
            f.where.from = uint64_t(i) * 100;
            f.where.to = f.where.from + 3;
            EXPECT_EQ(judge.excused(f), k.caused) << "problem " << i;
        }
        Finding fifth = k.make(after(judge, id), kLine, kProcessor);
        fifth.where.from = 5000;
        fifth.where.to = 5003;
        return judge.excused(fifth);
    }
    case Landing::AfterTheStreamBrokeInAWindow: {
        // What the stream lost from its break inside the window on is one range; the part
        // sent after the window is judged by itself.
        if (k.after_break == Kind::kNoBreak) return std::nullopt;
        const uint64_t id = row(judge, k, line_bit, kRowAt);
        const VTime late = after(judge, id);
        if (k.after_break == Kind::kOne) return judge.excused(k.make(late, kLine, kProcessor));
        Finding broken = k.make(kRowAt + ms(500), kLine, kProcessor);
        broken.where.from = 500;
        broken.where.to = 11520;
        // 96 units every 100 ms from the call's start at 8 s.
        std::vector<std::pair<uint64_t, VTime>> sent;
        for (uint64_t u = 0; u < 11520; u += 96) sent.push_back({u, ms(8000) + u / 96 * ms(100)});
        const std::vector<rig::Judge::Part> parts = judge.split(broken, sent, kDue);
        EXPECT_GE(parts.size(), k.caused ? 2u : 1u);
        if (k.caused) {
            EXPECT_TRUE(parts.front().excused);
        }
        // The units sent after the window: a finding of the run.
        const uint64_t unit_late = (late - ms(8000)) / ms(100) * 96;
        for (const auto& p : parts)
            if (p.from <= unit_late && unit_late < p.to) return p.excused;
        ADD_FAILURE() << "no part holds unit " << unit_late;
        return true;
    }
    }
    return std::nullopt;
}

TEST(Judge, EachFindingIsExcusedOnlyInsideAReachingRowsWindowWhereItsKindCanCauseIt)
{
    for (const Kind& k : kKinds)
        for (Landing where : {Landing::InsideAReachingWindow, Landing::SameCallAfterTheWindow, Landing::BetweenTwoRows,
                              Landing::AnotherProcessorOfTheLine, Landing::AnotherLine, Landing::AfterFourExcusedOnTheStream,
                              Landing::AfterTheStreamBrokeInAWindow}) {
            SCOPED_TRACE(std::string(k.name) + ", " + landing_name(where));
            const std::optional<bool> excused = land(k, where);
            if (!excused) continue;
            EXPECT_EQ(*excused, where == Landing::InsideAReachingWindow && k.caused);
        }
}

}  // namespace

// Lost acknowledgements hold up the controller's requests: a port call they end loses what
// was on its way, but the pump of a call goes on its time slot only once its channel runs,
// so none of its bytes arrives changed, twice or out of order.
TEST(Judge, LostAcknowledgementsExcuseAPortsLostBytesButNoneOutOfPlace)
{
    for (What what : {What::Lost, What::Changed, What::Duplicated, What::OutOfOrder}) {
        rig::Judge judge;
        const uint64_t id = rig::open_fault_window(judge, FaultKind::HdlcAcksLost, 1u << kLine, kRowAt, nullptr);
        judge.injected(id, kInjected);
        EXPECT_EQ(judge.excused(port_call(what, kRowAt + ms(1000), kLine, kProcessor)), what == What::Lost)
            << rig::what_name(what);
    }
}
