/*
 * Keeps the run's fault windows in one list and applies the one rule to each finding. A window
 * opens with all three ends open; injected() sets each end still open to now plus its recovery,
 * and close() ends what is still open at now. excuse() answers the first window, in opening order,
 * that holds a finding's time, reaches its place and can cause its kind. split() cuts a data range
 * at the entries of its send times, judges each piece on its own and merges neighbours judged
 * alike. name() and on() only describe or steer, and never excuse.
 */
#include "tools/harness/main_job/judge.h"

#include <algorithm>
#include <cstdio>

namespace rig {

const char* what_name(What w)
{
    switch (w) {
    case What::Lost: return "lost";
    case What::Changed: return "changed";
    case What::Duplicated: return "duplicated";
    case What::OutOfOrder: return "out of order";
    case What::Refused: return "refused";
    case What::Held: return "held";
    case What::Dropped: return "dropped";
    case What::NotTold: return "not told";
    case What::StatisticsWrong: return "statistics wrong";
    case What::Stranded: return "stranded";
    }
    return "?";
}

bool FaultWindow::reaches(const Place& p) const
{
    // A line of 32 or more has no bit in the mask, so nothing reaches it.
    if (p.line >= 32 || (reach.lines >> p.line & 1) == 0) return false;
    // A port's own step (outside a call) is reached by what reaches its modem calls.
    const uint32_t kind = p.kind != 0 ? p.kind : p.port ? kPortCallKind : 0;
    if (kind != 0 && (reach.kinds & kind) == 0) return false;
    if (reach.every_processor) return true;
    // A fault on one processor reaches only what runs on it; a call of a kind it reaches
    // whose pump is not known (not yet bound) may be on it.
    if (p.socket < 0) return true;
    return std::find(reach.processors.begin(), reach.processors.end(),
                     std::pair<unsigned, unsigned>(unsigned(p.socket), unsigned(p.processor))) != reach.processors.end();
}

uint64_t Judge::open(const std::string& fault, const Reach& reach, uint32_t calls_cause, uint32_t ports_cause,
                     const Recovery& recovery, plat::VTime now)
{
    // Only windows already ended are dropped: one whose last end is 20 s is forgotten once now
    // passes 620 s. Open windows are always kept.
    std::erase_if(windows_, [&](const FaultWindow& w) {
        return w.to != FaultWindow::kOpen && std::max({w.to, w.calls_to, w.data_to}) + kKeep < now;
    });
    FaultWindow w;
    w.id = next_id_++;
    w.fault = fault;
    w.reach = reach;
    w.calls_cause = calls_cause;
    w.ports_cause = ports_cause;
    w.recovery = recovery;
    w.from = now;
    windows_.push_back(std::move(w));
    return windows_.back().id;
}

FaultWindow* Judge::find(uint64_t id)
{
    for (FaultWindow& w : windows_)
        if (w.id == id) return &w;
    return nullptr;
}

void Judge::reach_processors(uint64_t id, std::vector<std::pair<unsigned, unsigned>> processors)
{
    if (FaultWindow* w = find(id)) {
        w->reach.every_processor = false;
        w->reach.processors = std::move(processors);
    }
}

void Judge::injected(uint64_t id, plat::VTime now)
{
    if (FaultWindow* w = find(id)) {
        // Only ends still open are set, so a second call to injected() keeps the first times.
        if (w->to == FaultWindow::kOpen) w->to = now + w->recovery.steps;
        if (w->calls_to == FaultWindow::kOpen) w->calls_to = now + w->recovery.calls;
        if (w->data_to == FaultWindow::kOpen) w->data_to = now + w->recovery.data;
    }
}

void Judge::close(uint64_t id, plat::VTime now)
{
    if (FaultWindow* w = find(id)) {
        if (w->to == FaultWindow::kOpen) w->to = now;
        if (w->calls_to == FaultWindow::kOpen) w->calls_to = now;
        if (w->data_to == FaultWindow::kOpen) w->data_to = now;
    }
}

const FaultWindow* Judge::excuse(const Finding& f) const
{
    // Overlapping windows are tried in opening order, and the first that passes all three tests
    // names the excuse.
    for (const FaultWindow& w : windows_)
        if (w.holds(f.from, f.to, f.what) && w.reaches(f.where) && w.causes(f)) return &w;
    return nullptr;
}

plat::VTime sent_time(const std::vector<std::pair<uint64_t, plat::VTime>>& sent, uint64_t k, plat::VTime otherwise)
{
    // upper_bound finds the first entry starting after k, and the entry before it is k's. With
    // entries (0, 8 s) and (96, 8.1 s), k = 100 gives 8.1 s. A k before every entry takes the
    // front's time.
    auto it = std::upper_bound(sent.begin(), sent.end(), k,
                               [](uint64_t unit, const std::pair<uint64_t, plat::VTime>& e) { return unit < e.first; });
    if (it == sent.begin()) return sent.empty() ? otherwise : sent.front().second;
    return std::prev(it)->second;
}

std::vector<Judge::Part> Judge::split(const Finding& f, const std::vector<std::pair<uint64_t, plat::VTime>>& sent,
                                      plat::VTime allowance) const
{
    std::vector<Part> parts;
    uint64_t k = f.where.from;
    while (k < f.where.to) {
        // The units sent together with k: up to the next entry.
        auto next = std::upper_bound(sent.begin(), sent.end(), k,
                                     [](uint64_t unit, const std::pair<uint64_t, plat::VTime>& e) { return unit < e.first; });
        // Each piece runs from k to the next entry's first unit, or to the range's end: with
        // entries at 0 and 96, the range [50, 200) splits into [50, 96) and [96, 200).
        const uint64_t end = next == sent.end() ? f.where.to : std::min(f.where.to, next->first);
        const plat::VTime t = sent_time(sent, k, f.from);
        Finding unit = f;
        unit.where.from = k;
        unit.where.to = end;
        unit.from = t;
        unit.to = t + allowance;
        const FaultWindow* by = excuse(unit);
        const bool excused = by != nullptr;
        // When pieces merge, the part keeps the window name of its first piece.
        if (!parts.empty() && parts.back().excused == excused && parts.back().to == k) parts.back().to = end;
        else parts.push_back({k, end, t, excused, by != nullptr ? name(*by) : std::string()});
        k = end;
    }
    return parts;
}

std::string Judge::name(const FaultWindow& w)
{
    char b[96];
    // Any end still open makes the maximum kOpen, which prints as "from". Times are divided by 1e6
    // to print seconds.
    const plat::VTime end = std::max({w.to, w.calls_to, w.data_to});
    if (end == FaultWindow::kOpen) std::snprintf(b, sizeof b, " (from %.1f s)", double(w.from) / 1e6);
    else std::snprintf(b, sizeof b, " (%.1f s to %.1f s)", double(w.from) / 1e6, double(end) / 1e6);
    return w.fault + b;
}

bool Judge::on(unsigned line, uint32_t kind, plat::VTime now) const
{
    // Dropped tests the window's calls end. A kind of 0 matches a window of any kind.
    for (const FaultWindow& w : windows_)
        if (w.holds(now, now, What::Dropped) && (w.reach.lines >> line & 1) != 0 && (kind == 0 || (w.reach.kinds & kind) != 0)) return true;
    return false;
}

}  // namespace rig
