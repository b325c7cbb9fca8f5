// A run's one verdict: ok, or failed with every reason. Any part of a run may add a
// reason (the traffic, the end-of-run checks, the fault rows, the COM ports); the run's
// status, its summary's last line and its JSON all come from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rig {

class Verdict {
public:
    // Adds a reason the run failed. A reason given again is counted with the first; past
    // kKeep distinct reasons only their number is kept, so a long run's memory stays flat.
    void fail(const std::string& reason);
    void add(const Verdict& o);
    bool ok() const { return failures_ == 0; }
    uint64_t failures() const { return failures_; }
    struct Reason {
        std::string text;
        uint64_t times = 0;
    };
    const std::vector<Reason>& reasons() const { return reasons_; }
    uint64_t reasons_left_out() const { return left_out_; }
    // One line: "verdict: ok", or "verdict: FAILED: " and the reasons, "; " between them.
    std::string text() const;
    // {"ok": true|false, "reasons": ["...", ...], "reasons_left_out": N}
    std::string json() const;

    static constexpr size_t kKeep = 64;

private:
    std::vector<Reason> reasons_;
    uint64_t failures_ = 0, left_out_ = 0;
};

}  // namespace rig
