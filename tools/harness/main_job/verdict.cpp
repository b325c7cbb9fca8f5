/*
 * Keeps a run's failures as a tally. Each fail() counts one failure and merges it, by exact text,
 * into a bounded list of distinct reasons; past that bound only a count grows. add() folds another
 * verdict in, and text() and json() both render the same list.
 */
#include "tools/harness/main_job/verdict.h"

#include "tools/harness/main_job/report.h"

namespace rig {

void Verdict::fail(const std::string& reason)
{
    failures_++;
    for (Reason& r : reasons_)
        if (r.text == reason) {
            r.times++;
            return;
        }
    // Only a text not yet held reaches here. At kKeep distinct reasons it is only counted, since
    // failures_ has already risen.
    if (reasons_.size() < kKeep) reasons_.push_back({reason, 1});
    else left_out_++;
}

void Verdict::add(const Verdict& o)
{
    // Replaying each reason `times` times through fail() merges equal texts and still respects
    // kKeep. o's left-out failures carry no text, so they go straight into both counts.
    for (const Reason& r : o.reasons_)
        for (uint64_t k = 0; k < r.times; k++) fail(r.text);
    failures_ += o.left_out_;
    left_out_ += o.left_out_;
}

std::string Verdict::text() const
{
    if (ok()) return "verdict: ok\n";
    std::string t = "verdict: FAILED";
    for (size_t i = 0; i < reasons_.size(); i++) {
        const Reason& r = reasons_[i];
        // A reason seen twice renders as "x (2 times)". The first reason follows ": ", later ones
        // follow "; ".
        t += (i ? "; " : ": ") + r.text + (r.times > 1 ? " (" + std::to_string(r.times) + " times)" : std::string());
    }
    if (left_out_ != 0) t += "; and " + std::to_string(left_out_) + " more";
    return t + "\n";
}

std::string Verdict::json() const
{
    std::string j = std::string("{\"ok\": ") + (ok() ? "true" : "false") + ", \"reasons\": [";
    for (size_t i = 0; i < reasons_.size(); i++) {
        const Reason& r = reasons_[i];
        j += (i ? ", " : "") + json_string(r.times > 1 ? r.text + " (" + std::to_string(r.times) + " times)" : r.text);
    }
    return j + "], \"reasons_left_out\": " + std::to_string(left_out_) + "}";
}

}  // namespace rig
