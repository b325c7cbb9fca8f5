// Virtual clock and event scheduler. Events run in order of time, then of insertion.
// Nothing runs on its own thread: run_for / run_until advance the clock event by event.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace plat {

using VTime = uint64_t;  // microseconds of virtual time

constexpr VTime ms(uint64_t n) { return n * 1000; }

class Scheduler {
public:
    using EventId = uint64_t;
    using Fn = std::function<void()>;

    VTime now() const { return now_; }

    EventId at(VTime t, Fn fn);                    // t before now runs at now
    EventId after(VTime dt, Fn fn) { return at(now_ + dt, std::move(fn)); }
    bool cancel(EventId id);                       // false when not pending
    bool pending(EventId id) const { return slot_of(id) != nullptr; }
    size_t size() const { return live_; }
    uint64_t events_run() const { return events_run_; }  // since the scheduler was made
    VTime next_time() const;                       // UINT64_MAX when empty

    bool run_next();                               // false when empty
    void run_until(VTime t);                       // every event at or before t; clock ends at t
    void run_for(VTime dt) { run_until(now_ + dt); }
    // Runs events due now (time <= now) only.
    void run_due();

    // Real-time pacing: virtual time advances no faster than factor x wall time (0 = off).
    void set_pacing(double factor) { pacing_ = factor; }
    double pacing() const { return pacing_; }

    void clear();

private:
    // The queue is a binary heap of (time, order) entries naming slots; an event's function
    // lives in its slot until it runs or is cancelled. An id is the slot's number and its
    // use count, so an id of an event that has run or been cancelled names nothing.
    // A cancelled event's heap entry is dropped when it comes to the top (or when such
    // entries outnumber the pending ones).
    struct Entry {
        VTime t;
        uint64_t seq;
        uint32_t slot, use;
    };
    struct Slot {
        uint32_t use = 0;
        bool queued = false;
        Fn fn;
    };
    static bool later(const Entry& a, const Entry& b) { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
    const Slot* slot_of(EventId id) const;
    bool stale(const Entry& e) const { return !slots_[e.slot].queued || slots_[e.slot].use != e.use; }
    void drop_stale_top() const;
    void free_slot(uint32_t slot);
    void pace_to(VTime t);
    mutable std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    size_t live_ = 0;
    VTime now_ = 0;
    uint64_t seq_ = 0;
    uint64_t events_run_ = 0;
    double pacing_ = 0;
    int64_t wall_origin_ns_ = -1;
    VTime virt_origin_ = 0;
};

}  // namespace plat
