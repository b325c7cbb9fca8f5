/*
 * Implements the simulated host's services: one-shot and always-on fault points, a line-buffered
 * trace, level-triggered interrupt delivery, register windows that map physical ranges onto device
 * models, a physical memory allocator and a PCI bus. Host is a process-wide singleton kept in
 * current_, which is how mmio_routes_changed and interrupt delivery find the live host and its
 * IRQL. IoSpace keeps claims (physical range to device) apart from windows (mapped address to
 * physical range). Every claim change re-resolves each window. decode_slow then fills a per-page
 * route cache that forget_routes clears. Misuse is recorded as a violation and printed, not
 * aborted.
 */
#include "platform/host/host.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/ndis/ndis_host.h"

namespace plat {

// ---- fault injection ----

void FaultInjector::fail_at(Point p, uint64_t n)
{
    // fail_on_ holds an absolute call count: with 3 calls made and n = 2, the 5th call fails; n =
    // 0 disarms the point.
    fail_on_[p] = n == 0 ? 0 : calls_[p] + n;
}

bool FaultInjector::should_fail(Point p)
{
    // Counting comes first, so every call advances the count fail_at measures from, including
    // calls that fail because always_ is set.
    ++calls_[p];
    if (always_[p]) return true;
    // One-shot: clearing fail_on_ lets later calls pass until the point is armed again.
    if (fail_on_[p] != 0 && calls_[p] == fail_on_[p]) {
        fail_on_[p] = 0;
        return true;
    }
    return false;
}

void FaultInjector::reset()
{
    for (int i = 0; i < kCount; ++i) {
        calls_[i] = 0;
        fail_on_[i] = 0;
        always_[i] = false;
    }
}

// ---- trace ----

void TraceSink::write(const std::string& text)
{
    // A line without its newline waits in partial_ for a later write, so echo and keep only ever
    // see whole lines.
    for (char c : text) {
        if (c == '\n') {
            if (echo) std::fprintf(stderr, "%s\n", partial_.c_str());
            if (keep) {
                // When full, the older half goes in one erase, e.g. limit 1000 keeps the newest
                // 500 lines, so trimming is not one erase per line.
                if (lines_.size() >= limit) lines_.erase(lines_.begin(), lines_.begin() + std::ptrdiff_t(lines_.size() / 2));
                lines_.push_back(std::move(partial_));
            }
            partial_.clear();
        } else {
            partial_ += c;
        }
    }
}

bool TraceSink::contains(const std::string& needle) const
{
    for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    // The unfinished line is searched too, so text written without a final newline is still found.
    return partial_.find(needle) != std::string::npos;
}

// ---- interrupts ----

int InterruptController::connect(uint32_t vector, Isr isr)
{
    // Ids only grow, so disconnecting a stale id cannot remove another handler.
    int id = next_id_++;
    isrs_.emplace(id, std::make_pair(vector, std::move(isr)));
    // A new handler gets a chance at a line that went quiet because nobody claimed it.
    lines_[vector].quiet = false;
    changed_ = true;
    deliver();
    return id;
}

void InterruptController::disconnect(int id)
{
    isrs_.erase(id);
}

void InterruptController::set_level(uint32_t vector, const void* source, bool asserted)
{
    Line& line = lines_[vector];
    // Sources act as a set: a source asserting twice is held once, and deasserting a source not on
    // the line changes nothing.
    auto it = std::find(line.sources.begin(), line.sources.end(), source);
    bool was = !line.sources.empty();
    bool joined = asserted && it == line.sources.end();
    if (joined) line.sources.push_back(source);
    if (!asserted && it != line.sources.end()) line.sources.erase(it);
    bool now = !line.sources.empty();
    if (was != now || joined) line.quiet = false;  // a source joining a quiet line is new work
    // Only an asserted line leads to delivery; deasserting never runs handlers.
    if (now) {
        changed_ = true;
        deliver();
    }
}

bool InterruptController::asserted(uint32_t vector) const
{
    auto it = lines_.find(vector);
    return it != lines_.end() && !it->second.sources.empty();
}

uint64_t InterruptController::unclaimed(uint32_t vector) const
{
    auto it = lines_.find(vector);
    return it == lines_.end() ? 0 : it->second.unclaimed;
}

void InterruptController::serve()
{
    Host* host = Host::current_or_null();
    // Returns without running handlers when there is no host, when called again from inside a
    // handler, or at device level or above.
    if (host == nullptr || delivering_ || host->irql() >= kDeviceLevel) return;
    delivering_ = true;
    // Rounds repeat while any handler claims, at most 64, so a line that stays asserted after
    // being claimed ends as a violation instead of looping forever.
    for (int round = 0; round < 64; ++round) {
        changed_ = false;
        bool served = false;
        for (auto& [vector, line] : lines_) {
            if (line.sources.empty() || line.quiet) continue;
            // Handlers are copied out first, so one that connects or disconnects does not upset
            // the walk over isrs_.
            std::vector<Isr> isrs;
            for (auto& [id, entry] : isrs_)
                if (entry.first == vector) isrs.push_back(entry.second);
            if (isrs.empty()) continue;
            uint8_t old = host->raise_irql(kDeviceLevel);
            bool claimed = false;
            // Every handler on a shared vector runs, not just the first that claims.
            for (auto& isr : isrs) claimed |= isr();
            host->lower_irql(old);
            if (!claimed) {
                // An unclaimed line is skipped until a source joins, its level changes or a
                // handler connects; unclaimed counts these.
                line.quiet = true;
                ++line.unclaimed;
            } else {
                served = true;
            }
        }
        if (!served) {
            delivering_ = false;
            return;
        }
    }
    delivering_ = false;
    changed_ = true;  // still asserted: the next delivery tries again
    host->violation("interrupt storm: a claimed interrupt line stays asserted");
}

// ---- register windows ----

namespace {
constexpr size_t kWindowSlot = size_t(1) << IoSpace::kWindowShift;
constexpr size_t kIoReserve = IoSpace::kSlots * kWindowSlot;
constexpr size_t kRoutesSize = IoSpace::kPages * sizeof(IoSpace::Route);

// Address space only: a page takes memory once it is written.
void* reserve(size_t size, int protection, const char* what)
{
    // The window range is PROT_NONE and only supplies addresses; the route table is read-write and
    // starts zero-filled.
    void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror(what);
        std::abort();
    }
    return p;
}
}  // namespace

IoSpace::IoSpace()
{
    base_ = static_cast<uint8_t*>(reserve(kIoReserve, PROT_NONE, "reserving register window range"));
    size_ = kIoReserve;
    first_page_ = reinterpret_cast<uintptr_t>(base_) >> kRouteShift;  // mmap gives whole pages
    slot_window_.assign(kSlots, nullptr);
    // Zero-filled: no route filled.
    routes_ = static_cast<Route*>(reserve(kRoutesSize, PROT_READ | PROT_WRITE, "reserving register window routes"));
}

IoSpace::~IoSpace()
{
    munmap(base_, size_);
    munmap(routes_, kRoutesSize);
}

void IoSpace::claim(uint64_t phys, uint32_t length, MmioDevice* device)
{
    // Releasing first keeps one claim per device, so claiming again moves it.
    release(device);
    claims_.push_back({phys, length, device});
    for (auto& [va, w] : windows_) resolve(w);
}

void IoSpace::release(MmioDevice* device)
{
    claims_.erase(std::remove_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.device == device; }),
                  claims_.end());
    for (auto& [va, w] : windows_) resolve(w);
}

void IoSpace::resolve(Window& w)
{
    w.device = nullptr;
    w.device_offset = 0;
    forget_routes(w);
    for (const Claim& c : claims_) {
        // Ranges are half-open: a claim ending at 0x2000 and a window starting at 0x2000 do not
        // overlap.
        const bool overlaps = c.phys < w.phys + w.length && w.phys < c.phys + c.length;
        if (!overlaps) continue;
        // Only a claim holding the whole window binds its device; a partial overlap leaves device
        // null, and decode_slow then searches claims on each access.
        if (w.phys >= c.phys && w.phys + w.length <= c.phys + c.length) {
            w.device = c.device;
            w.device_offset = w.phys - c.phys;
        }
        return;  // the first claim reaching into the window decides
    }
}

// The window's whole pages; a page cut by its end is never filled, so needs no clearing.
void IoSpace::forget_routes(const Window& w)
{
    const size_t first = offset_of(reinterpret_cast<const void*>(w.va)) >> kRouteShift;
    // Only whole pages are counted: a window of one and a half pages clears one route.
    std::fill(routes_ + first, routes_ + first + (w.length >> kRouteShift), Route{});
}

void IoSpace::forget_routes()
{
    for (const auto& [va, w] : windows_) forget_routes(w);
}

void* IoSpace::map(uint64_t phys, uint32_t length)
{
    if (length == 0) return nullptr;
    // Lengths round up to whole slots, taken first-fit from the start of the reserve.
    size_t need = (length + kWindowSlot - 1) / kWindowSlot;
    for (size_t i = 0; i + need <= kSlots; ++i) {
        bool free = true;
        for (size_t j = 0; j < need && free; ++j) free = slot_window_[i + j] == nullptr;
        if (!free) continue;
        uintptr_t va = reinterpret_cast<uintptr_t>(base_) + i * kWindowSlot;
        Window* w = &(windows_[va] = Window{va, length, phys, nullptr, 0});
        resolve(*w);
        for (size_t j = 0; j < need; ++j) slot_window_[i + j] = w;
        return reinterpret_cast<void*>(va);
    }
    return nullptr;
}

bool IoSpace::unmap(void* va, uint32_t length)
{
    auto it = windows_.find(reinterpret_cast<uintptr_t>(va));
    // Only the exact address and length that were mapped are accepted; anything else fails and
    // leaves the window in place.
    if (it == windows_.end() || it->second.length != length) return false;
    forget_routes(it->second);
    size_t first = (it->first - reinterpret_cast<uintptr_t>(base_)) / kWindowSlot;
    size_t need = (length + kWindowSlot - 1) / kWindowSlot;
    for (size_t j = 0; j < need; ++j) slot_window_[first + j] = nullptr;
    windows_.erase(it);
    return true;
}

bool IoSpace::in_reserved_range(const volatile void* address) const
{
    auto a = reinterpret_cast<uintptr_t>(address);
    return a >= reinterpret_cast<uintptr_t>(base_) && a < reinterpret_cast<uintptr_t>(base_) + size_;
}

void mmio_routes_changed()
{
    if (Host* h = Host::current_or_null()) h->io.forget_routes();
}

// Windows start on slot boundaries and lie in the slots they take: the slot of the
// address names the only window it can be in.
IoSpace::Decoded IoSpace::decode_slow(uintptr_t at, unsigned width) const
{
    // at is an offset from base_, not an address.
    if (at >= size_) return {};
    const Window* w = slot_window_[at >> kWindowShift];
    if (w == nullptr) return {};
    const uintptr_t off = at - (w->va - reinterpret_cast<uintptr_t>(base_));
    // An access that runs past the window's end decodes to nothing.
    if (off + width > w->length) return {};
    if (w->device != nullptr) {
        const uint32_t there = static_cast<uint32_t>(w->device_offset + off);
        const uintptr_t in_page = off & (kRoutePage - 1);
        // Across a page's end, or in a page the window's end cuts: the claim's device.
        if (in_page + width > kRoutePage || off - in_page + kRoutePage > w->length) return {w->device, there, true};
        // Fill the page's route, then answer from it.
        const uint32_t page = there - static_cast<uint32_t>(in_page);
        uint32_t routed = 0;
        // The device may hand the whole page to a device behind it; otherwise the claim's device
        // serves it at the page's own offset.
        MmioDevice* d = w->device->route(page, kRoutePage, &routed);
        if (d == nullptr) {
            d = w->device;
            routed = page;
        }
        Route& r = routes_[at >> kRouteShift];
        r.device = d;
        const uintptr_t address = reinterpret_cast<uintptr_t>(base_) + at;
        // address + delta gives the device offset for any access in the page. For example, a page
        // at base+0x3000 routed to 0x40 sends an access at base+0x3010 to 0x50, with uint32
        // wrap-around.
        r.delta = routed - static_cast<uint32_t>(address - in_page);
        return {r.device, routed + static_cast<uint32_t>(in_page), true};
    }
    // With no device bound to the whole window, each access looks up its physical address in the
    // claims. If none matches, the access still decodes, with a null device.
    uint64_t phys = w->phys + off;
    for (const Claim& c : claims_)
        if (phys >= c.phys && phys + width <= c.phys + c.length)
            return {c.device, static_cast<uint32_t>(phys - c.phys), true};
    return {nullptr, 0, true};
}

// ---- physical memory ----

PhysMemory::~PhysMemory()
{
    for (auto& [phys, b] : blocks_) std::free(b.virt);
}

namespace {
constexpr uint64_t kPhysBase = PhysMemory::kBase;
constexpr uint64_t kPhysTop = PhysMemory::kTop;
// A span of 1 byte becomes 0x100000, and one of 0x100001 becomes 0x200000.
uint64_t phys_span(size_t size) { return (size + 0xFFFFF) & ~uint64_t(0xFFFFF); }  // each block on its own MiB
}

PhysMemory::Block PhysMemory::allocate(size_t size)
{
    // A zero size, or one larger than the whole range, fails at once, which also bounds the search
    // loop.
    if (size == 0 || phys_span(size) > kPhysTop - kPhysBase) return {};
    // The first free range at or after next_phys_, wrapping once.
    uint64_t span = phys_span(size);
    uint64_t at = next_phys_;
    for (bool wrapped = false;;) {
        if (at + span > kPhysTop) {
            if (wrapped) return {};
            wrapped = true;
            at = kPhysBase;
        }
        auto it = blocks_.lower_bound(at);
        if (it != blocks_.begin()) {
            auto prev = std::prev(it);
            uint64_t end = prev->first + phys_span(prev->second.size);
            // A block before the candidate that reaches past it moves the candidate to that
            // block's end.
            if (end > at) {
                at = end;
                continue;
            }
        }
        // A block starting inside the candidate span moves the candidate past that block.
        if (it != blocks_.end() && it->first < at + span) {
            at = it->first + phys_span(it->second.size);
            continue;
        }
        break;
    }
    // Host memory rounds to 4 KiB because aligned_alloc needs a multiple of its alignment; the
    // physical span stays in whole MiB.
    size_t rounded = (size + 4095) & ~size_t(4095);
    void* p = std::aligned_alloc(4096, rounded);
    if (p == nullptr) return {};
    Block b{static_cast<uint8_t*>(p), at, size};
    next_phys_ = at + span;
    const Block* kept = &(blocks_[b.phys] = b);
    // by_mib_ is made on first use, with one entry per MiB of the range pointing at the block that
    // covers it.
    if (by_mib_.empty()) by_mib_.assign((kPhysTop - kPhysBase) >> 20, nullptr);
    for (uint64_t m = (at - kPhysBase) >> 20, n = span >> 20; n > 0; ++m, --n) by_mib_[m] = kept;
    return b;
}

bool PhysMemory::free(void* virt, size_t size)
{
    // Blocks are found by virtual address; a size mismatch refuses the free and keeps the block.
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (it->second.virt == virt) {
            if (it->second.size != size) return false;
            for (uint64_t m = (it->first - kPhysBase) >> 20, n = phys_span(size) >> 20; n > 0; ++m, --n)
                by_mib_[m] = nullptr;
            std::free(it->second.virt);
            blocks_.erase(it);
            ++generation_;
            return true;
        }
    }
    return false;
}

uint8_t* PhysMemory::to_virt_slow(uint64_t phys, size_t length) const
{
    // upper_bound, then a step back, finds the last block starting at or below phys.
    auto it = blocks_.upper_bound(phys);
    if (it == blocks_.begin()) return nullptr;
    --it;
    const Block& b = it->second;
    uint64_t off = phys - b.phys;
    // off is checked before b.size - off so the subtraction cannot wrap; the range must fit the
    // requested size, not the MiB span.
    if (off > b.size || length > b.size - off) return nullptr;
    return b.virt + (phys - b.phys);
}

// ---- PCI bus ----

void PciBus::attach(uint32_t slot, PciFunction* function)
{
    // A second attach to a slot replaces the function there.
    functions_[slot] = function;
}

void PciBus::detach(PciFunction* function)
{
    // Removes the function from every slot it was attached to.
    for (auto it = functions_.begin(); it != functions_.end();) {
        if (it->second == function)
            it = functions_.erase(it);
        else
            ++it;
    }
}

PciFunction* PciBus::at(uint32_t slot) const
{
    auto it = functions_.find(slot);
    return it == functions_.end() ? nullptr : it->second;
}

uint64_t PciBus::allocate_mmio(uint32_t length)
{
    // Each range is aligned to its own length, at least 4 KiB: with next_mmio_ 0x1100 and length
    // 0x2000, base is 0x2000 and next_mmio_ becomes 0x4000.
    uint64_t align = length < 0x1000 ? 0x1000 : length;
    uint64_t base = (next_mmio_ + align - 1) & ~(align - 1);
    next_mmio_ = base + length;
    return base;
}

uint32_t PciBus::allocate_vector()
{
    // Vectors are handed out in order and never reused.
    return next_vector_++;
}

// ---- host ----

Host* Host::current_ = nullptr;

Host::Host()
{
    // current_ is the single host that mmio_routes_changed and interrupt delivery reach, so a
    // second host aborts.
    if (current_ != nullptr) {
        std::fprintf(stderr, "only one Host may exist at a time\n");
        std::abort();
    }
    current_ = this;
    ndis_ = std::make_unique<ndis::NdisState>(*this);
}

Host::~Host()
{
    // Teardown callbacks run first, while the scheduler, NDIS state and current_ are still in
    // place.
    for (auto& fn : teardown_) fn();
    sched.clear();
    ndis_.reset();
    current_ = nullptr;
}

void Host::no_host()
{
    std::fprintf(stderr, "no Host\n");
    std::abort();
}

void Host::violation_of_irql(const char* what)
{
    violation(what);
}

void Host::violation(const std::string& what)
{
    // Violations are kept rather than fatal; callers inspect violations() afterwards, as the fuzz
    // targets do.
    violations_.push_back(what);
    std::fprintf(stderr, "platform misuse: %s\n", what.c_str());
}

}  // namespace plat
