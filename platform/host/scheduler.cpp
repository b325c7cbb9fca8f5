/*
 * Runs queued callables in order of virtual time, then of insertion, so a simulated clock can
 * drive code without threads. Each function lives in a reusable slot; entries naming a slot go
 * into a binary heap, or, when they are for the current time, into a plain FIFO (`due_`).
 * `front()` compares the two heads, and `run_next_by` pops the earlier one, frees its slot,
 * optionally sleeps for pacing, advances `now_` and calls the function. Cancelling frees the slot
 * and bumps its use count, so its entries go stale; stale entries are skipped at the fronts or
 * swept out once they pile up. Pacing maps virtual microseconds to steady-clock nanoseconds from
 * an origin taken at the first paced step.
 */
#include "platform/host/scheduler.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace plat {

Scheduler::EventId Scheduler::at(VTime t, Fn fn)
{
    // Clamping keeps the clock from going back: an event for the past runs at now, after every
    // event already queued for now.
    if (t < now_) t = now_;
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = uint32_t(slots_.size());
        slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.queued = true;
    s.fn = std::move(fn);
    ++live_;
    // seq_ breaks ties so that entries with equal times run in insertion order. use records the
    // slot's generation so that a later stale() check can tell whether the slot has since been
    // freed or reused.
    const Entry e{t, seq_++, slot, s.use};
    // due_ stays ordered without heap work because every entry pushed here has time now_ and a
    // rising seq.
    if (t == now_) {
        due_.push_back(e);
    } else {
        heap_.push_back(e);
        std::push_heap(heap_.begin(), heap_.end(), Later{});
    }
    // The id packs use into the upper 32 bits and the slot into the lower, plus one so that 0
    // never names an event. For example, slot 5 at use 2 gives (2<<32 | 5) + 1.
    return (EventId(s.use) << 32 | slot) + 1;
}

const Scheduler::Slot* Scheduler::slot_of(EventId id) const
{
    if (id == 0) return nullptr;
    const uint64_t slot = (id - 1) & 0xFFFFFFFF;
    if (slot >= slots_.size()) return nullptr;
    const Slot& s = slots_[slot];
    // A use mismatch means the slot was freed, and perhaps refilled, after this id was handed out.
    return s.queued && s.use == uint32_t((id - 1) >> 32) ? &s : nullptr;
}

void Scheduler::free_slot(uint32_t slot)
{
    Slot& s = slots_[slot];
    s.queued = false;
    s.fn.reset();
    // Bumping use makes every outstanding id and queue entry for this slot stale.
    ++s.use;
    free_.push_back(slot);
    --live_;
}

bool Scheduler::cancel(EventId id)
{
    if (slot_of(id) == nullptr) return false;
    free_slot(uint32_t((id - 1) & 0xFFFFFFFF));
    // Cancelled entries are dropped from the fronts as they come; when they reach a
    // quarter of the pending ones the queues are rebuilt without them.
    if (heap_.size() + due_.size() - due_head_ > live_ + live_ / 4 + 4) {
        // With live_ at 8, this sweep runs once more than 8 + 2 + 4 = 14 entries are still queued.
        std::erase_if(heap_, [this](const Entry& e) { return stale(e); });
        std::make_heap(heap_.begin(), heap_.end(), Later{});
        // Entries before due_head_ were already consumed, so they are cut off before the stale
        // scan.
        due_.erase(due_.begin(), due_.begin() + ptrdiff_t(due_head_));
        due_head_ = 0;
        std::erase_if(due_, [this](const Entry& e) { return stale(e); });
    }
    return true;
}

void Scheduler::drop_stale_top() const
{
    while (!heap_.empty() && stale(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
    while (due_head_ < due_.size() && stale(due_[due_head_])) ++due_head_;
    // Resetting once drained keeps due_ from growing forever with consumed entries.
    if (due_head_ == due_.size()) {
        due_.clear();
        due_head_ = 0;
    }
}

const Scheduler::Entry* Scheduler::front() const
{
    drop_stale_top();
    const Entry* h = heap_.empty() ? nullptr : &heap_.front();
    const Entry* d = due_head_ < due_.size() ? &due_[due_head_] : nullptr;
    if (h == nullptr || d == nullptr) return h != nullptr ? h : d;
    // Later(h, d) is true when h runs after d, so d is the earlier entry; at equal times seq
    // decides.
    return Later{}(*h, *d) ? d : h;
}

void Scheduler::pop_front(const Entry* e)
{
    // front() returns a pointer into one of the two queues, so anything that is not the heap top
    // is due_'s head.
    if (heap_.empty() || e != &heap_.front()) {
        ++due_head_;
        return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
}

VTime Scheduler::next_time() const
{
    const Entry* e = front();
    return e == nullptr ? UINT64_MAX : e->t;
}

bool Scheduler::run_next() { return run_next_by(UINT64_MAX); }

bool Scheduler::run_next_by(VTime t)
{
    const Entry* next = front();
    if (next == nullptr || next->t > t) return false;
    const Entry e = *next;
    pop_front(next);
    // The function is moved out before free_slot resets the slot, and it is called only after the
    // clock is updated. The callback may therefore schedule or cancel events, even into this same
    // slot.
    Fn fn = std::move(slots_[e.slot].fn);
    free_slot(e.slot);
    // With pacing off, the wall origin is forgotten, so turning pacing on later starts a fresh
    // origin instead of sleeping for virtual time that passed meanwhile.
    if (pacing_ > 0) pace_to(e.t);
    else wall_origin_ns_ = -1;
    now_ = e.t;
    ++events_run_;
    fn();
    return true;
}

void Scheduler::run_until(VTime t)
{
    while (run_next_by(t)) {
    }
    // After the queue drains up to t, the clock still ends at t even when no event fell there.
    if (t > now_) {
        pace_to(t);
        now_ = t;
    }
}

void Scheduler::run_due()
{
    while (run_next_by(now_)) {
    }
}

void Scheduler::clear()
{
    heap_.clear();
    due_.clear();
    due_head_ = 0;
    // Only the queues and slots are emptied; now_ and events_run_ keep their values. Freeing bumps
    // use, so old ids stop being pending.
    for (uint32_t i = 0; i < slots_.size(); i++)
        if (slots_[i].queued) free_slot(i);
}

void Scheduler::pace_to(VTime t)
{
    if (pacing_ <= 0) {
        wall_origin_ns_ = -1;
        return;
    }
    using namespace std::chrono;
    int64_t wall = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    if (wall_origin_ns_ < 0) {
        wall_origin_ns_ = wall;
        virt_origin_ = now_;
    }
    // For example, factor 2 and 1000 µs of virtual time since the origin give 500000 ns, so
    // virtual time runs twice as fast as wall time.
    double due_ns = static_cast<double>(t - virt_origin_) * 1000.0 / pacing_;
    int64_t wait = wall_origin_ns_ + static_cast<int64_t>(due_ns) - wall;
    // When already behind schedule, nothing sleeps, and no attempt is made to catch up.
    if (wait > 0) std::this_thread::sleep_for(nanoseconds(wait));
}

}  // namespace plat
