// The machine the driver runs on: one virtual clock, the interrupt controller, the
// PCI bus, register windows, physical memory for DMA, the registry, a files root,
// the error log, the trace sink and fault injection. One Host exists at a time; the
// platform calls of the driver reach it through Host::current().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/devices.h"
#include "platform/host/scheduler.h"
#include "platform/registry/registry.h"

namespace plat {

namespace ndis { class NdisState; }

// Interrupt request levels as the driver sees them.
enum : uint8_t { kPassiveLevel = 0, kDispatchLevel = 2, kDeviceLevel = 5, kHighLevel = 31 };

// The level at which an interrupt of the given bus level is served and synchronised
// with: as on a PC, a lower bus level is a higher priority. Always in
// [kDeviceLevel + 1, kHighLevel - 1].
inline uint8_t interrupt_irql(uint32_t bus_level) { return static_cast<uint8_t>(kHighLevel - 1 - bus_level % 25); }

class FaultInjector {
public:
    enum Point {
        Alloc,         // NdisAllocateMemory
        SharedMemory,  // NdisMAllocateSharedMemory
        MapIo,         // NdisMMapIoSpace
        MapRegisters,  // NdisMAllocateMapRegisters
        PciRead,       // NdisReadPciSlotInformation answers short
        PciWrite,      // NdisWritePciSlotInformation answers short
        PciAssign,     // NdisMPciAssignResources
        FileOpen,      // NdisOpenFile
        FileMap,       // NdisMapFile
        Interrupt,     // NdisMRegisterInterrupt
        Config,        // NdisOpenConfiguration
        Wrapper,       // NdisInitializeWrapper leaves the handle 0
        Register,      // NdisMRegisterMiniport answers NDIS_STATUS_FAILURE
        kCount
    };
    // The n-th call from now (1 = the next one) of that kind fails.
    void fail_at(Point p, uint64_t n);
    void fail_always(Point p, bool on) { always_[p] = on; }
    bool should_fail(Point p);          // counts one call
    uint64_t calls(Point p) const { return calls_[p]; }
    void reset();

private:
    uint64_t calls_[kCount] = {};
    uint64_t fail_on_[kCount] = {};
    bool always_[kCount] = {};
};

struct ErrorLogEntry {
    uint32_t code = 0;
    std::vector<uint32_t> values;
};

class TraceSink {
public:
    void write(const std::string& text);  // pieces are joined into lines
    const std::vector<std::string>& lines() const { return lines_; }
    bool contains(const std::string& needle) const;
    void clear() { lines_.clear(); partial_.clear(); }
    bool echo = false;  // also print each completed line to stderr
    bool keep = true;   // keep completed lines for lines() and contains()
    size_t limit = 100000;  // lines kept at most; the oldest half goes when it is reached
    // Whether a line written now goes anywhere: when not, callers need not format it.
    bool wanted() const { return echo || keep; }

private:
    std::vector<std::string> lines_;
    std::string partial_;
};

// Shared, level-sensitive interrupt lines. A line is asserted while any of its
// sources holds it. Connected service routines run at device level, at once when the
// current level allows, else as soon as the level drops below device level.
class InterruptController {
public:
    using Isr = std::function<bool()>;  // answers whether it claimed the interrupt
    int connect(uint32_t vector, Isr isr);
    void disconnect(int id);
    void set_level(uint32_t vector, const void* source, bool asserted);
    bool asserted(uint32_t vector) const;
    size_t connections() const { return isrs_.size(); }
    uint64_t unclaimed(uint32_t vector) const;
    // Runs the service routines of asserted lines, when a line may want them.
    void deliver()
    {
        if (changed_) serve();
    }

private:
    void serve();
    struct Line {
        std::vector<const void*> sources;
        bool quiet = false;  // last delivery went unclaimed; wait for a level change
        uint64_t unclaimed = 0;
    };
    std::map<uint32_t, Line> lines_;
    std::map<int, std::pair<uint32_t, Isr>> isrs_;
    int next_id_ = 1;
    bool delivering_ = false;
    // A line was asserted or a routine connected since the last round of delivery began:
    // until then a round that served nothing would serve nothing again.
    bool changed_ = false;
};

// Register windows: mapped addresses lie in a reserved range that faults when touched
// directly; register accessors decode them to a device and an offset.
class IoSpace {
public:
    IoSpace();
    ~IoSpace();
    void claim(uint64_t phys, uint32_t length, MmioDevice* device);
    void release(MmioDevice* device);
    void* map(uint64_t phys, uint32_t length);  // nullptr when nothing is there
    bool unmap(void* va, uint32_t length);
    struct Decoded {
        MmioDevice* device = nullptr;  // nullptr: no device claims that physical range
        uint32_t offset = 0;
        bool window = false;           // the access lies wholly inside a mapped window
    };
    static constexpr unsigned kWindowShift = 20;  // 1 MiB per slot of the reserved range
    static constexpr size_t kSlots = 256;
    static constexpr unsigned kRouteShift = 11;
    static constexpr uintptr_t kRoutePage = uintptr_t(1) << kRouteShift;
    static constexpr size_t kPages = kSlots << (kWindowShift - kRouteShift);
    Decoded decode(const volatile void* address, unsigned width) const
    {
        if (const Route* r = route(address, width)) return {r->device, r->offset(address), true};
        return decode_slow(offset_of(address), width);
    }
    // Where the accesses inside one 2 KiB page of the reserved range go, once a window
    // holding the whole page is mapped there and an access has filled it: the device
    // its claim's device routes them to (or that device), and what to add to an
    // address (modulo 2^32) for its offset there. Emptied whenever a claim, a mapping or
    // a bus's routes change (mmio_routes_changed).
    struct Route {
        MmioDevice* device = nullptr;  // nullptr: not filled
        uint32_t delta = 0;
        uint32_t offset(const volatile void* address) const
        {
            return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)) + delta;
        }
    };
    // The filled route of an access that stays inside its page; nullptr otherwise, and
    // decode_slow() answers. The range starts on a page boundary, so the page of the
    // address is the page of the range.
    const Route* route(const volatile void* address, unsigned width) const
    {
        const uintptr_t a = reinterpret_cast<uintptr_t>(address);
        const uintptr_t page = (a >> kRouteShift) - first_page_;  // past kPages when outside the range
        if (page >= kPages) return nullptr;
        const Route* r = &routes_[page];
        if (r->device == nullptr || (a & (kRoutePage - 1)) > kRoutePage - width) return nullptr;
        return r;
    }
    Decoded decode_slow(uintptr_t at, unsigned width) const;
    // Every route is stale: a device behind a bus was fitted, replaced or taken away.
    void forget_routes();
    size_t mapped() const { return windows_.size(); }
    bool in_reserved_range(const volatile void* address) const;
    // Told of every register access the accessors make (a behaviour probe: the same run
    // must make the same accesses); null unless set.
    struct Observer {
        virtual void access(uintptr_t at, unsigned width, uint32_t value, bool write) = 0;
        virtual ~Observer() = default;
    };
    Observer* observer = nullptr;
    uintptr_t offset_of(const volatile void* address) const
    {
        return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
    }

private:
    struct Claim { uint64_t phys; uint32_t length; MmioDevice* device; };
    struct Window {
        uintptr_t va;
        uint32_t length;
        uint64_t phys;
        // The claim every access inside the window decodes to, when one claim holds the
        // whole window and no claim before it reaches into it; else the claims are scanned.
        MmioDevice* device = nullptr;
        uint64_t device_offset = 0;  // of the window's start in that claim
    };
    void resolve(Window& w);
    void forget_routes(const Window& w);
    std::vector<Claim> claims_;
    std::map<uintptr_t, Window> windows_;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    uintptr_t first_page_ = 0;  // the page number of base_
    std::vector<const Window*> slot_window_;  // per slot, the window lying in it (decode without a tree walk)
    // Per page of the reserved range, its route; only pages wholly inside a window whose
    // device is set are ever filled. Reserved like the range itself: only the pages of
    // the table that mapped windows' routes lie in take memory.
    Route* routes_ = nullptr;
};

// Host memory with physical addresses below 4 GiB, for DMA.
class PhysMemory {
public:
    struct Block {
        uint8_t* virt = nullptr;
        uint64_t phys = 0;
        size_t size = 0;
    };
    ~PhysMemory();
    Block allocate(size_t size);
    bool free(void* virt, size_t size);
    // nullptr when not all inside one block. Each block lies alone on the MiBs it spans:
    // the MiB of the address names the block.
    uint8_t* to_virt(uint64_t phys, size_t length) const
    {
        const uint64_t mib = (phys - kBase) >> 20;  // past the table's end when below kBase
        if (mib < by_mib_.size()) {
            if (const Block* b = by_mib_[mib]) {
                const uint64_t off = phys - b->phys;
                if (off > b->size || length > b->size - off) return nullptr;
                return b->virt + off;
            }
        }
        return to_virt_slow(phys, length);
    }
    size_t blocks() const { return blocks_.size(); }
    // Raised by every free: a translation taken before is stale once it changes.
    uint64_t generation() const { return generation_; }

    static constexpr uint64_t kBase = 0x10000000;
    static constexpr uint64_t kTop = 0xE0000000;  // PCI memory space starts here

private:
    uint8_t* to_virt_slow(uint64_t phys, size_t length) const;
    std::map<uint64_t, Block> blocks_;  // by physical address
    std::vector<const Block*> by_mib_;  // per MiB of the physical range, the block spanning it
    uint64_t next_phys_ = kBase;
    uint64_t generation_ = 1;
};

class PciBus {
public:
    // slot as the configuration calls take it: device | function << 5
    void attach(uint32_t slot, PciFunction* function);
    void detach(PciFunction* function);
    PciFunction* at(uint32_t slot) const;
    uint64_t allocate_mmio(uint32_t length);  // aligned to its length
    uint32_t allocate_vector();

private:
    std::map<uint32_t, PciFunction*> functions_;
    uint64_t next_mmio_ = 0xE0000000;
    uint32_t next_vector_ = 16;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host& current()
    {
        if (current_ == nullptr) no_host();
        return *current_;
    }
    static Host* current_or_null() { return current_; }

    Scheduler sched;
    FaultInjector faults;
    InterruptController irq;
    IoSpace io;
    PhysMemory phys;
    PciBus pci;
    reg::Registry registry;
    std::filesystem::path files_root;
    std::vector<ErrorLogEntry> error_log;
    TraceSink trace;
    ndis::NdisState& ndis() { return *ndis_; }

    void run_for(VTime dt) { sched.run_for(dt); }
    void run_until(VTime t) { sched.run_until(t); }
    VTime now() const { return sched.now(); }

    // Execution level. Lowering below device level delivers pending interrupts.
    uint8_t irql() const { return irql_; }
    uint8_t raise_irql(uint8_t level)
    {
        const uint8_t old = irql_;
        if (level < irql_) [[unlikely]]
            violation_of_irql("raising the interrupt level to below the current one");
        irql_ = level;
        return old;
    }
    void lower_irql(uint8_t level)
    {
        if (level > irql_) [[unlikely]]
            violation_of_irql("lowering the interrupt level to above the current one");
        irql_ = level;
        if (irql_ < kDeviceLevel) irq.deliver();
    }
    // Changes to another processor's level (and back): no delivery, no check.
    uint8_t switch_processor_irql(uint8_t level)
    {
        uint8_t old = irql_;
        irql_ = level;
        return old;
    }

    // Misuse of the platform by the driver: recorded, and a test fails on it.
    void violation(const std::string& what);
    const std::vector<std::string>& violations() const { return violations_; }
    void clear_violations() { violations_.clear(); }

    // Outstanding pool allocations (NdisAllocateMemory) by address and length.
    std::map<const void*, size_t> allocations;

    // Run when the host is torn down (for example to reset a driver's globals).
    void on_teardown(std::function<void()> fn) { teardown_.push_back(std::move(fn)); }

private:
    [[noreturn]] static void no_host();
    [[gnu::cold, gnu::noinline]] void violation_of_irql(const char* what);
    static Host* current_;  // the one Host alive
    std::unique_ptr<ndis::NdisState> ndis_;
    uint8_t irql_ = kPassiveLevel;
    std::vector<std::string> violations_;
    std::vector<std::function<void()>> teardown_;
};

}  // namespace plat
