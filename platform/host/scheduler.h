// Virtual clock and event scheduler. Events run in order of time, then of insertion.
// Nothing runs on its own thread: run_for / run_until advance the clock event by event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace plat {

using VTime = uint64_t;  // microseconds of virtual time

constexpr VTime ms(uint64_t n) { return n * 1000; }

// The function of an event: any callable taking nothing, moved in. One that fits (an
// event's lambda holds a few pointers, a weak_ptr, perhaps a frame) is kept inside, so
// that scheduling it allocates nothing; a larger one is kept on the heap.
class EventFn {
public:
    EventFn() noexcept = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, EventFn> && std::is_invocable_v<std::remove_cvref_t<F>&>)
    EventFn(F&& f)  // NOLINT: implicit, as std::function's
    {
        using D = std::remove_cvref_t<F>;
        if constexpr (kFits<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &kInside<D>;
        } else {
            *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
            ops_ = &kOnHeap<D>;
        }
    }
    EventFn(EventFn&& o) noexcept { take(o); }
    EventFn& operator=(EventFn&& o) noexcept
    {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    EventFn(const EventFn&) = delete;
    EventFn& operator=(const EventFn&) = delete;
    ~EventFn() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }
    void reset() noexcept
    {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(buf_);
    }

private:
    static constexpr size_t kInsideBytes = 64;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static constexpr bool kFits = sizeof(D) <= kInsideBytes && alignof(D) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<D>;
    template <class D>
    static constexpr Ops kInside = {
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* to, void* from) noexcept {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); },
    };
    template <class D>
    static constexpr Ops kOnHeap = {
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* to, void* from) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) noexcept { delete *static_cast<D**>(p); },
    };
    void take(EventFn& o) noexcept
    {
        if (o.ops_ == nullptr) return;
        o.ops_->move(buf_, o.buf_);
        ops_ = std::exchange(o.ops_, nullptr);
    }
    alignas(std::max_align_t) unsigned char buf_[kInsideBytes];
    const Ops* ops_ = nullptr;
};

class Scheduler {
public:
    using EventId = uint64_t;
    using Fn = EventFn;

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
    // An event made for now (most are: after(0), a frame handed on) is queued in `due_`
    // instead, in order: it runs after every event already queued for now and before any
    // later one, so the earlier of the two fronts is always the next event.
    // A cancelled event's entry is dropped when it comes to the front (or when such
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
    // The heap's order: the entry that runs later sinks.
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
    };
    const Slot* slot_of(EventId id) const;
    bool stale(const Entry& e) const { return !slots_[e.slot].queued || slots_[e.slot].use != e.use; }
    void drop_stale_top() const;
    // The next event's entry, stale ones dropped; nullptr when none is queued.
    const Entry* front() const;
    void pop_front(const Entry* e);
    void free_slot(uint32_t slot);
    // Runs the next event if it is due by t; false when none is.
    bool run_next_by(VTime t);
    void pace_to(VTime t);
    mutable std::vector<Entry> heap_;
    mutable std::vector<Entry> due_;  // from due_head_ on
    mutable size_t due_head_ = 0;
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
