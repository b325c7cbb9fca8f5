/*
 * Models a multichannel HDLC controller behind a memory-mapped register window. Register accesses
 * go through a small handler table onto per-group storage. Service-request writes queue requests,
 * and scheduled events carry them out one at a time, posting acknowledgements into an interrupt
 * queue in host memory; the interrupt line follows whether that queue holds unacknowledged
 * entries. Transmit channels are polled on a timer that walks their descriptor rings and hands
 * finished frames to a sink. Received frames are taken in as arrivals and delivered in order into
 * receive descriptors. Every scheduled callback checks a weak reference to alive_, and frame
 * buffers are recycled through a spare pool.
 */
#include "sim/board/hdlc.h"
#include "platform/host/history.h"

#include <cstring>

#include "sim/board/card.h"

namespace sim {

namespace {
// Descriptor status bit 31. On transmit it is set while the controller owns the descriptor and is
// cleared once the descriptor is sent. On receive, a set bit means the host holds it, and the
// controller sets it again on each descriptor it fills.
constexpr uint32_t kOwner = 1u << 31;
// Status bit 29 marks the last descriptor of a frame. On transmit it closes the frame gathered in
// partial; on receive every filled descriptor carries it, since each frame goes into one
// descriptor.
constexpr uint32_t kEom = 1u << 29;
// Low 14 bits of status: the length to send, or a receive buffer's size and then the length
// written back; at most 16383 bytes.
constexpr uint32_t kLenMask = 0x3FFF;
// Keeps one poll's work finite on a long ring of owned descriptors; what remains is sent on the
// next poll.
constexpr uint32_t kMaxWalk = 64;  // descriptors one poll of one channel looks at, at most
}  // namespace

// Registers that differ from storage; everything else in a group window is storage.
const HdlcController::RegHandler HdlcController::kHandlers[] = {
    {kRegSrq, false, &HdlcController::read_storage, &HdlcController::write_srq},
    {kRegIntStatus, true, &HdlcController::read_int_status, &HdlcController::write_int_ack},
    {kRegGlobalCfg, true, &HdlcController::read_global_cfg, &HdlcController::write_storage},
};

HdlcController::HdlcController(plat::Host& host, Card& card) : host_(host), card_(card) {}

HdlcController::~HdlcController()
{
    // Tracked events are cancelled outright; post_error's untracked events rely on alive_, which
    // expires with this object. The card is told to drop the line only if it is asserted.
    host_.sched.cancel(request_event_);
    host_.sched.cancel(poll_event_);
    host_.sched.cancel(drain_event_);
    for (const Arrival& a : arrivals_) host_.sched.cancel(a.event);
    if (irq_) card_.request_irq(0, this, false);
}

// ---- register access ----

uint32_t HdlcController::mmio_read(uint32_t offset, unsigned width)
{
    // Only aligned 32-bit reads are served; anything else reads all ones and is counted.
    if (width != 4 || (offset & 3) != 0) {
        ++stats_.narrow_accesses;
        return 0xFFFFFFFFu;
    }
    // Offsets past the four group windows (0x2000 and up) are kept sparsely; one never written
    // reads 0.
    if (offset >= kGroups * kGroupWindow) {
        auto it = outside_.find(offset);
        return it == outside_.end() ? 0 : it->second;
    }
    // For example, offset 0x80C gives group 1, offset 0x00C. Interrupt status is group-0-only, so
    // this read falls through to plain storage.
    uint32_t group = offset / kGroupWindow, off = offset % kGroupWindow;
    for (const RegHandler& h : kHandlers)
        if (h.offset == off && (!h.group0_only || group == 0)) return (this->*h.read)(group, off);
    return read_storage(group, off);
}

void HdlcController::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
    // Recorded before any check, so narrow and out-of-range writes appear in the log too.
    plat::push_bounded(writes_, Write{host_.now(), offset, value});
    if (width != 4 || (offset & 3) != 0) {
        ++stats_.narrow_accesses;
        return;
    }
    if (offset >= kGroups * kGroupWindow) {
        outside_[offset] = value;
        return;
    }
    uint32_t group = offset / kGroupWindow, off = offset % kGroupWindow;
    // The first handler whose offset matches, and whose group too for group-0-only registers,
    // takes the write; the same offset in groups 1-3 falls through to storage.
    for (const RegHandler& h : kHandlers)
        if (h.offset == off && (!h.group0_only || group == 0)) return (this->*h.write)(group, off, value);
    write_storage(group, off, value);
}

uint32_t HdlcController::read_storage(uint32_t group, uint32_t offset) { return reg(group, offset); }
void HdlcController::write_storage(uint32_t group, uint32_t offset, uint32_t value)
{
    reg(group, offset) = value;
    // Any write from 0x200 up to 0x47F bumps map_generation_, so the switch side rereads the maps.
    if (offset >= kRegTxMap && offset < kRegRxMap + kSlots) ++map_generation_;
}

bool HdlcController::clock_active(unsigned group) const
{
    // Clocks show inactive when forced off, before the required number of soft resets, or when the
    // card supplies no framer_clock callback.
    if (group >= kGroups || knobs.clocks_never || stats_.soft_resets < knobs.resets_before_clocks) return false;
    return card_.framer_clock && card_.framer_clock(group);
}

uint32_t HdlcController::read_global_cfg(uint32_t group, uint32_t offset)
{
    // Bits 16-23 come only from the clocks, never from what was written. For example, with only
    // group 1 clocked, bits 17 and 21 are set.
    uint32_t v = reg(group, offset) & ~0x00FF0000u;
    for (uint32_t g = 0; g < kGroups; g++)
        if (clock_active(g)) v |= (1u << (16 + g)) | (1u << (20 + g));
    return v;
}

uint32_t HdlcController::read_int_status(uint32_t, uint32_t) { return q_.count & 0x7FFF; }

// The driver acknowledges up to an index: what lies between the last acknowledged index
// and it is free again. With the queue full both indexes are equal and all is taken.
void HdlcController::write_int_ack(uint32_t, uint32_t, uint32_t value)
{
    if (!q_.valid) return;
    // The acknowledged index sits in bits 16-30; an index beyond the queue changes nothing and is
    // counted.
    uint32_t idx = (value >> 16) & 0x7FFF;
    if (idx >= q_.entries) {
        ++stats_.bad_acks;
        return;
    }
    // Worked example: with 8 entries, last index 2 and new index 5, three entries are freed. With
    // the queue full the driver writes the same index again, the difference is 0, and the next
    // line turns it into all 8.
    uint32_t acked = (idx + q_.entries - q_.ack_idx) % q_.entries;
    if (acked == 0 && q_.count == q_.entries) acked = q_.entries;
    // An index claiming more than is outstanding frees only what is outstanding, and the
    // acknowledgement is counted as bad.
    if (acked > q_.count) {
        ++stats_.bad_acks;
        acked = q_.count;
    }
    q_.count -= acked;
    q_.ack_idx = idx;
    // Held-back entries follow in the controller's own time, not inside the acknowledging
    // write: the host reads what the queue holds before they land behind it.
    if (!q_.backlog.empty() && (drain_event_ == 0 || !host_.sched.pending(drain_event_))) {
        std::weak_ptr<int> alive = alive_;
        drain_event_ = host_.sched.after(knobs.entry_delay, [this, alive] {
            if (alive.expired()) return;
            while (!q_.backlog.empty() && q_.count < q_.entries) {
                uint32_t e = q_.backlog.front();
                q_.backlog.pop_front();
                post(e);
            }
        });
    }
    // Lowers the line once the count reaches 0.
    update_irq();
}

void HdlcController::write_srq(uint32_t group, uint32_t offset, uint32_t value)
{
    // The word is stored first, so reading the register returns the last request written.
    reg(group, offset) = value;
    // Bits 8-12 hold the operation. A soft reset acts at once, with no ack_delay and no
    // acknowledgement entry.
    if (((value >> 8) & 0x1F) == kSoftReset) {
        soft_reset();
        return;
    }
    // The driver may have one request outstanding at a time; a second one is carried out
    // after the first, but counted.
    if (!requests_.empty()) ++stats_.requests_overlapped;
    requests_.push_back({group, value});
    // A new event is scheduled only when none is pending. A pending one, including a late
    // acknowledgement, picks this request up when it finishes.
    if (request_event_ == 0 || !host_.sched.pending(request_event_)) schedule_request();
}

// ---- reset, requests ----

void HdlcController::soft_reset()
{
    ++stats_.soft_resets;
    // Clears group state, the queue with its backlog, waiting requests and events. Arrivals
    // already taken in stay, and with every receiver now inactive they count as unrouted.
    // update_irq then lowers the line, because the queue is no longer valid.
    for (Group& g : groups_) g = Group{};
    q_ = Queue{};
    requests_.clear();
    host_.sched.cancel(request_event_);
    host_.sched.cancel(poll_event_);
    host_.sched.cancel(drain_event_);
    request_event_ = poll_event_ = drain_event_ = 0;
    for (uint32_t g = 0; g < kGroups; g++)
        for (uint32_t n = 0; n < 32; n++) reg(g, kRegTxMap + 4 * n) = reg(g, kRegRxMap + 4 * n) = 0;
    ++map_generation_;
    update_irq();
}

void HdlcController::schedule_request()
{
    std::weak_ptr<int> alive = alive_;
    // Each event carries out one request and then schedules the next, so requests run ack_delay
    // apart in write order.
    request_event_ = host_.sched.after(knobs.ack_delay, [this, alive] {
        if (alive.expired() || requests_.empty()) return;
        Request r = requests_.front();
        requests_.pop_front();
        const plat::VTime late = execute(r);
        if (late > 0) {
            // Busy until the acknowledgement is written: the next request waits for it.
            request_event_ = host_.sched.after(late, [this, alive] {
                if (alive.expired()) return;
                post(late_ack_);
                if (!requests_.empty()) schedule_request();
            });
            return;
        }
        if (!requests_.empty()) schedule_request();
    });
}

plat::VTime HdlcController::execute(const Request& r)
{
    plat::push_bounded(executed_, r);
    // Request word layout: channel in bits 0-4, direction in bit 5 (set = transmit), operation in
    // bits 8-12.
    uint32_t op = (r.word >> 8) & 0x1F, channel = r.word & 0x1F;
    bool transmit = (r.word >> 5) & 1;
    uint32_t error = kErrNone;
    switch (op) {
    case kNop: break;
    case kGlobalInit: error = global_init(); break;
    case kGroupInit: error = group_init(r.group); break;
    case kActivate: error = activate(r.group, channel, transmit); break;
    case kDeactivate: {
        // Deactivation drops the channel's half-gathered frame; it touches no shared memory and
        // cannot fail.
        Channel& ch = transmit ? groups_[r.group].tx[channel] : groups_[r.group].rx[channel];
        ch.active = false;
        ch.partial.clear();
        break;
    }
    default: error = kErrProt; break;
    }
    // Lost and late acknowledgements are decided after the operation has taken effect, so the
    // driver sees the state change without the entry, or before it.
    if (knobs.lose_acks > 0) {
        --knobs.lose_acks;
        ++stats_.acks_lost;
        return 0;
    }
    const uint32_t ack = entry(transmit, r.group, channel, kEventSack, error);
    if (knobs.late_acks > 0 && knobs.late_ack_delay > 0) {
        --knobs.late_acks;
        ++stats_.acks_late;
        late_ack_ = ack;
        return knobs.late_ack_delay;
    }
    post(ack);
    return 0;
}

uint32_t HdlcController::global_init()
{
    uint32_t addr = 0, len = 0;
    // The queue is reset before the area is read, so a failed initialisation leaves no queue and
    // later entries are dropped. area(0) is group 0's descriptor pointer, and no protection window
    // applies to it.
    q_ = Queue{};
    if (!read32(-1, area(0) + kAreaQueueAddr, addr) || !read32(-1, area(0) + kAreaQueueLen, len)) {
        ++stats_.dma_faults;
        update_irq();
        return kErrBuff;
    }
    // The length field holds the entry count minus one. For example, 255 gives 256 entries, so
    // 1024 bytes must map.
    uint32_t entries = (len & 0x7FFF) + 1;
    if (dma(-1, addr, size_t(entries) * 4) == nullptr) {
        ++stats_.dma_faults;
        update_irq();
        return kErrBuff;
    }
    q_.valid = true;
    q_.phys = addr;
    q_.entries = entries;
    update_irq();
    return kErrNone;
}

uint32_t HdlcController::group_init(uint32_t group)
{
    // The whole 0x800-byte area must map before anything is read from it; on failure the group's
    // state is left unchanged.
    uint8_t* a = dma(-1, area(group), kAreaSize);
    if (a == nullptr) {
        ++stats_.dma_faults;
        return kErrBuff;
    }
    auto word = [a](uint32_t off) {
        uint32_t v;
        std::memcpy(&v, a + off, 4);
        return v;
    };
    Group& g = groups_[group];
    for (uint32_t n = 0; n < 32; n++) {
        reg(group, kRegTxMap + 4 * n) = word(kAreaTxMap + 4 * n);
        reg(group, kRegRxMap + 4 * n) = word(kAreaRxMap + 4 * n);
    }
    ++map_generation_;
    for (uint32_t c = 0; c < kChannels; c++) {
        g.tx_cfg[c] = word(kAreaTxCfg + 4 * c);
        g.rx_cfg[c] = word(kAreaRxCfg + 4 * c);
    }
    g.port_mode = word(kAreaPortCfg) & 7;
    uint32_t prot = word(kAreaMemProt);
    // Limits count MiB. For example, prot 0x00030001 gives the window [0x100000, 0x400000), and
    // prot 0 disables it.
    g.window_lo = uint64_t(prot & 0xFFF) << 20;
    // Both limits count MiB; the upper one names the last MiB the window covers.
    g.window_hi = prot == 0 ? 0 : (uint64_t((prot >> 16) & 0xFFF) + 1) << 20;
    // A changed window may exclude a cached descriptor, so each transmit channel finds its place
    // again on its next walk.
    for (Channel& ch : g.tx) ch.idle_at = nullptr;  // found through the window as it was
    g.initialised = true;
    return kErrNone;
}

uint32_t HdlcController::activate(uint32_t group, uint32_t channel, bool transmit)
{
    Group& g = groups_[group];
    // Requires group_init. The channel's first descriptor address is read from the group area's
    // transmit or receive message table, 4 bytes per channel. Only transmit channels start the
    // poll; receivers wait for frames.
    if (!g.initialised) return kErrProt;
    uint32_t first = 0;
    if (!read32(-1, area(group) + (transmit ? kAreaTxMsg : kAreaRxMsg) + 4 * channel, first)) {
        ++stats_.dma_faults;
        return kErrBuff;
    }
    Channel& ch = transmit ? g.tx[channel] : g.rx[channel];
    ch.active = true;
    ch.current = first;
    ch.idle_at = nullptr;
    ch.partial.clear();
    if (transmit) schedule_poll();
    return kErrNone;
}

// ---- interrupt queue ----

uint32_t HdlcController::entry(bool transmit, uint32_t group, uint32_t channel, uint32_t event, uint32_t error)
{
    // Entry layout, worked through: an acknowledgement for group 2, transmit channel 5 without
    // error is 0x80000000 | 0x40000000 | 0x05000000 | 0x00100000 = 0xC5100000.
    return (transmit ? 1u << 31 : 0) | (group & 3) << 29 | (channel & 0x1F) << 24 | (event & 0xF) << 20 |
           (error & 0xF) << 16;
}

void HdlcController::post_error(bool transmit, unsigned group, unsigned channel, Error error)
{
    // Out-of-range channels are ignored. The entry is posted from its own zero-delay event, not
    // inside the caller.
    if (group >= kGroups || channel >= kChannels) return;
    std::weak_ptr<int> alive = alive_;
    const uint32_t e = entry(transmit, group, channel, kEventNone, error);
    host_.sched.after(0, [this, alive, e] {
        if (!alive.expired()) post(e);
    });
}

// A full queue holds entries back until the driver acknowledges space, up to the
// backlog's limit (a driver that never acknowledges would grow it without end).
void HdlcController::post(uint32_t e)
{
    if (!q_.valid) {
        ++stats_.entries_dropped;
        return;
    }
    if (q_.count >= q_.entries) {
        if (q_.backlog.size() >= knobs.backlog_limit) {
            ++stats_.entries_lost;
            return;
        }
        q_.backlog.push_back(e);
        return;
    }
    // A failed write loses the entry, leaving write_idx and count unchanged.
    if (!write32(-1, q_.phys + uint64_t(q_.write_idx) * 4, e)) {
        ++stats_.dma_faults;
        return;
    }
    q_.write_idx = (q_.write_idx + 1) % q_.entries;
    ++q_.count;
    ++stats_.entries_written;
    update_irq();
}

void HdlcController::update_irq()
{
    // The line is a level: high while the queue is programmed and holds unacknowledged entries.
    // The card is told only on a change.
    bool want = q_.valid && q_.count > 0;
    if (want == irq_) return;
    irq_ = want;
    card_.request_irq(0, this, want);
}

// Channel configuration bits 3-8 mask the events EOB, EOM, EOP, CHABT, CHIC and FREC.
bool HdlcController::event_masked(uint32_t cfg, uint32_t event) const
{
    // Event 2 (EOB) tests bit 3 and event 3 (EOM) bit 4, up to event 7 at bit 8; events 0 and 1
    // are never masked.
    return event >= kEventEob && event <= 7 && (cfg >> (event + 1)) & 1;
}

// ---- shared memory ----

uint8_t* HdlcController::dma(int group, uint64_t phys, size_t length)
{
    // A negative group skips the window; the group areas and the queue are reached this way. A
    // window whose hi is 0 allows any address.
    if (group >= 0) {
        const Group& g = groups_[group];
        // For example, with the window [1 MiB, 4 MiB), a 12-byte read at 0x3FFFF8 would end at
        // 0x400004 and is refused.
        if (g.window_hi != 0 && (phys < g.window_lo || phys + length > g.window_hi)) return nullptr;
    }
    return host_.phys.to_virt(phys, length);
}

bool HdlcController::read32(int group, uint64_t phys, uint32_t& value)
{
    uint8_t* p = dma(group, phys, 4);
    if (p == nullptr) return false;
    std::memcpy(&value, p, 4);
    return true;
}

bool HdlcController::write32(int group, uint64_t phys, uint32_t value)
{
    uint8_t* p = dma(group, phys, 4);
    if (p == nullptr) return false;
    std::memcpy(p, &value, 4);
    return true;
}

// ---- transmit ----

void HdlcController::schedule_poll()
{
    // At most one poll event is pending at a time.
    if (poll_event_ != 0 && host_.sched.pending(poll_event_)) return;
    std::weak_ptr<int> alive = alive_;
    poll_event_ = host_.sched.after(knobs.poll_interval, [this, alive] {
        if (!alive.expired()) poll();
    });
}

void HdlcController::poll()
{
    // any keeps polling while some transmit channel stays active, including one with nothing to
    // send. When none is active, polling stops until an activation restarts it.
    bool any = false;
    // Must run before nothing_to_send reads a cached pointer, because freed memory would leave
    // idle_at pointing at memory no longer mapped.
    forget_idle_if_memory_changed();
    for (uint32_t g = 0; g < kGroups; g++)
        for (uint32_t c = 0; c < kChannels; c++) {
            Channel& ch = groups_[g].tx[c];
            if (!ch.active) continue;
            if (nothing_to_send(ch)) {
                any = true;
                continue;
            }
            walk_transmit(g, c);
            forget_idle_if_memory_changed();  // what took the frames may have freed memory
            any = any || ch.active;
        }
    if (any) schedule_poll();
}

// The descriptor a poll found still the host's is read where it lay.
bool HdlcController::nothing_to_send(const Channel& ch) const
{
    // With no cached place, the channel must be walked to find out.
    if (ch.idle_at == nullptr) return false;
    uint32_t status = 0;
    std::memcpy(&status, ch.idle_at, 4);
    return !(status & kOwner);
}

// A translation is stale once host memory was freed: every channel's idle place is
// found again by its next walk.
void HdlcController::forget_idle_if_memory_changed()
{
    // The host memory generation changes when memory is freed; a match means every cached idle_at
    // still holds.
    if (idle_memory_ == host_.phys.generation()) return;
    idle_memory_ = host_.phys.generation();
    for (Group& g : groups_)
        for (Channel& ch : g.tx) ch.idle_at = nullptr;
}

// Sends what the channel's descriptors hold, stopping at the first one the controller
// does not own; each one sent goes back to the host (owner bit cleared).
void HdlcController::walk_transmit(uint32_t group, uint32_t channel)
{
    Group& g = groups_[group];
    Channel& ch = g.tx[channel];
    const uint32_t cfg = g.tx_cfg[channel];
    for (uint32_t n = 0; n < kMaxWalk && ch.active; n++) {
        uint32_t status = 0, buffer = 0, next = 0;
        // The descriptor's three words in one translation when they lie in one block.
        uint8_t* d = dma(int(group), ch.current, 12);
        if (d != nullptr) {
            std::memcpy(&status, d, 4);
            std::memcpy(&buffer, d + 4, 4);
            std::memcpy(&next, d + 8, 4);
        } else if (!read32(int(group), ch.current, status) || !read32(int(group), ch.current + 4, buffer) ||
                   !read32(int(group), ch.current + 8, next)) {
            ++stats_.dma_faults;
            ch.active = false;
            post(entry(true, group, channel, kEventNone, kErrBuff));
            return;
        }
        if (!(status & kOwner)) {
            // Only a single-translation pointer is cached; after fallback reads, the next poll
            // walks again.
            if (d != nullptr) ch.idle_at = d;
            return;
        }
        // An injected underrun hits the first owned descriptor, leaves it owned, and drops the
        // partial frame.
        if (knobs.underruns > 0) {
            --knobs.underruns;
            ++stats_.underruns;
            ch.active = false;
            ch.partial.clear();
            post(entry(true, group, channel, kEventNone, kErrOnr));
            return;
        }
        uint32_t length = status & kLenMask;
        uint8_t* data = dma(int(group), buffer, length);
        if (data == nullptr) {
            ++stats_.dma_faults;
            ch.active = false;
            post(entry(true, group, channel, kEventNone, kErrBuff));
            return;
        }
        // Data gathers across descriptors until one carries the end-of-message bit.
        ch.partial.insert(ch.partial.end(), data, data + length);
        const uint32_t done = status & ~kOwner;
        // The status goes back with only the owner bit cleared, keeping the length and flags.
        if (d != nullptr) std::memcpy(d, &done, 4);
        else write32(int(group), ch.current, done);
        ch.current = next;
        ch.idle_at = nullptr;
        uint32_t event = kEventEob;
        if (status & kEom) {
            event = kEventEom;
            ++stats_.frames_sent;
            // The frame leaves in its own buffer; the channel gathers the next one in a spare.
            std::vector<uint8_t> frame = take_buffer();
            // After the swap, partial holds the spare buffer and frame holds the finished data.
            frame.swap(ch.partial);
            if (tx_sink_) tx_sink_(group, channel, frame);
            give_back(std::move(frame));
        }
        if (!event_masked(cfg, event)) post(entry(true, group, channel, event, kErrNone));
    }
}

// ---- receive ----

std::vector<uint8_t> HdlcController::take_buffer()
{
    // An empty pool yields a fresh empty vector.
    if (spare_.empty()) return {};
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

void HdlcController::give_back(std::vector<uint8_t>&& buffer)
{
    // Cleared buffers keep their capacity for reuse. At most 64 are kept; extras are freed.
    constexpr size_t kSpares = 64;
    buffer.clear();
    if (spare_.size() < kSpares) spare_.push_back(std::move(buffer));
}

void HdlcController::receive(unsigned group, unsigned channel, const std::vector<uint8_t>& frame)
{
    if (group >= kGroups || channel >= kChannels) return;
    Arrival& a = arrivals_.emplace_back();
    a.seq = ++arrival_seq_;
    a.group = group;
    a.channel = channel;
    a.frame = take_buffer();
    a.frame.assign(frame.begin(), frame.end());
    const uint64_t seq = a.seq;
    // Zero delay: the frame is copied now but delivered from the scheduler, and seq names which
    // arrival this event belongs to.
    a.event = host_.sched.after(0, [this, seq] { deliver_next(seq); });
}

// Each arrival's event delivers it; they run in the order the frames came. An arrival
// whose event never ran (the scheduler cleared) is dropped when a later one's runs.
void HdlcController::deliver_next(uint64_t seq)
{
    // Older arrivals still waiting had their events lost, so they are recycled and removed before
    // this one is found at the front.
    while (!arrivals_.empty() && arrivals_.front().seq < seq) {
        give_back(std::move(arrivals_.front().frame));
        arrivals_.pop_front();
    }
    if (arrivals_.empty() || arrivals_.front().seq != seq) return;
    Arrival a = std::move(arrivals_.front());
    arrivals_.pop_front();
    deliver(a.group, a.channel, a.frame);
    give_back(std::move(a.frame));
}

void HdlcController::deliver(unsigned group, unsigned channel, const std::vector<uint8_t>& frame)
{
    Group& g = groups_[group];
    Channel& ch = g.rx[channel];
    if (!ch.active) {
        ++stats_.frames_unrouted;
        return;
    }
    RxFault fault = RxFault::None;
    // One injected fault is used up per frame that reaches an active receiver; unrouted frames use
    // none.
    if (!knobs.rx_faults.empty()) {
        fault = knobs.rx_faults.front();
        knobs.rx_faults.pop_front();
    }
    uint32_t status = 0, buffer = 0, next = 0;
    // The descriptor's three words in one translation when they lie in one block.
    uint8_t* d = dma(int(group), ch.current, 12);
    if (d != nullptr) {
        std::memcpy(&status, d, 4);
        std::memcpy(&buffer, d + 4, 4);
        std::memcpy(&next, d + 8, 4);
    } else if (!read32(int(group), ch.current, status) || !read32(int(group), ch.current + 4, buffer)) {
        ++stats_.dma_faults;
        ch.active = false;
        post(entry(false, group, channel, kEventNone, kErrBuff));
        return;
    } else {
        read32(int(group), ch.current + 8, next);
    }
    // A descriptor the host still holds is never written: the frame is lost, the
    // receiver stops and reports the over-run.
    if (fault == RxFault::Overrun || (status & kOwner)) {
        ++stats_.overruns;
        ch.active = false;
        post(entry(false, group, channel, kEventNone, kErrOnr));
        return;
    }
    uint32_t size = status & kLenMask;
    uint32_t length = uint32_t(frame.size());
    uint32_t code = fault == RxFault::BadFcs ? kErrFcs : fault == RxFault::Abort ? kErrAbort : kErrNone;
    // For example, a 300-byte frame into a 256-byte buffer writes 256 bytes and reports kErrLong,
    // which replaces any injected FCS or abort code.
    if (length > size) {
        length = size;
        code = kErrLong;
    }
    uint8_t* data = dma(int(group), buffer, length);
    if (data == nullptr) {
        ++stats_.dma_faults;
        ch.active = false;
        post(entry(false, group, channel, kEventNone, kErrBuff));
        return;
    }
    if (length > 0) std::memcpy(data, frame.data(), length);
    // Filled status: owner bit set, handing it back to the host; EOM; the error code from bit 16;
    // the length in bits 0-13.
    const uint32_t filled = kOwner | kEom | code << 16 | (length & kLenMask);
    if (d != nullptr) std::memcpy(d, &filled, 4);
    else write32(int(group), ch.current, filled);
    ch.current = next;
    ++stats_.frames_received;
    // Errors always post. A clean frame posts EOM unless the receiver's configuration masks it.
    if (code != kErrNone || !event_masked(g.rx_cfg[channel], kEventEom)) post(entry(false, group, channel, kEventEom, code));
}

// ---- what the switch reads ----

uint8_t HdlcController::map_byte(bool transmit, unsigned group, unsigned slot) const
{
    if (group >= kGroups || slot >= kSlots) return 0;
    // For example, slot 5 reads word 1 of the map, and the next line takes byte 1 (bits 8-15).
    uint32_t word = regs_[(group * kGroupWindow + (transmit ? kRegTxMap : kRegRxMap) + 4 * (slot / 4)) / 4];
    return uint8_t(word >> (8 * (slot % 4)));
}

bool HdlcController::channel_active(bool transmit, unsigned group, unsigned channel) const
{
    if (group >= kGroups || channel >= kChannels) return false;
    return transmit ? groups_[group].tx[channel].active : groups_[group].rx[channel].active;
}

}  // namespace sim
